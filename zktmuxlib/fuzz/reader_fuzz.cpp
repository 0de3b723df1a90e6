// The ZKT reader and the dump formatting over arbitrary files (what vtl-zktdump does).
#include <cstdint>
#include <string>

#include "zktmux/zkt_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtl::zktmux::zkt::ZktReader reader(data, size);
  vtl::zktmux::zkt::FileHeaderInfo header;
  std::string error;
  if (reader.ReadHeader(&header, &error)) {
    (void)vtl::zktmux::zkt::DescribeHeader(header);
    vtl::zktmux::zkt::TagInfo tag;
    while (reader.Next(&tag, &error)) (void)vtl::zktmux::zkt::DescribeTag(tag);
  }
  // Script bodies are decoded on their own too, so the AMF0 decoder sees every byte pattern.
  (void)vtl::zktmux::zkt::DescribeAmf0(data, size);
  return 0;
}
