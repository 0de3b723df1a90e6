// The ZKT reader and the dump formatting over arbitrary files (what vtl-zktdump does).
#include <cstdint>
#include <string>

#include "zktmux/zkt_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkt::ZktReader reader(data, size);
  zkt::FileHeaderInfo header;
  std::string error;
  if (reader.ReadHeader(&header, &error)) {
    (void)zkt::DescribeHeader(header);
    zkt::TagInfo tag;
    while (reader.Next(&tag, &error)) (void)zkt::DescribeTag(tag);
  }
  // Script bodies are decoded on their own too, so the AMF0 decoder sees every byte pattern.
  (void)zkt::DescribeAmf0(data, size);
  return 0;
}
