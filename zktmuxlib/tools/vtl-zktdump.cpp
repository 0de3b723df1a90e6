// vtl-zktdump FILE.zkt: prints the file header and one line per tag (type, size, time, the
// codec byte decoded, the first body bytes, script data decoded).
#include <cstdio>
#include <string>

#include "zktmux/zkt_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vtl-zktdump FILE.zkt\n");
    return 2;
  }
  vtl::zktmux::zkt::ZktFile file;
  std::string error;
  if (!file.Open(argv[1], &error)) {
    std::fprintf(stderr, "vtl-zktdump: %s\n", error.c_str());
    return 1;
  }

  vtl::zktmux::zkt::ZktReader reader(file);
  vtl::zktmux::zkt::FileHeaderInfo header;
  int rc = 0;
  if (!reader.ReadHeader(&header, &error)) {
    std::fprintf(stderr, "vtl-zktdump: %s: %s\n", argv[1], error.c_str());
    rc = 1;
  } else {
    std::printf("%s\n", vtl::zktmux::zkt::DescribeHeader(header).c_str());
    vtl::zktmux::zkt::TagInfo tag;
    size_t count = 0;
    while (reader.Next(&tag, &error)) {
      std::printf("%s\n", vtl::zktmux::zkt::DescribeTag(tag).c_str());
      ++count;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "vtl-zktdump: %s: %s\n", argv[1], error.c_str());
      rc = 1;
    }
    std::printf("tags %zu\n", count);
  }
  return rc;
}
