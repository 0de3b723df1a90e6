// vtl-zktdump FILE.zkt: prints the file header and one line per tag (type, size, time, the
// codec byte decoded, the first body bytes, script data decoded).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zktmux/zkt_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vtl-zktdump FILE.zkt\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "vtl-zktdump: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "vtl-zktdump: %s is not a regular file\n", argv[1]);
    close(fd);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const uint8_t* data = nullptr;
  void* map = MAP_FAILED;
  if (size > 0) {
    map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      std::fprintf(stderr, "vtl-zktdump: cannot map %s: %s\n", argv[1], std::strerror(errno));
      close(fd);
      return 1;
    }
    data = static_cast<const uint8_t*>(map);
  }
  close(fd);

  zkt::ZktReader reader(data, size);
  zkt::FileHeaderInfo header;
  std::string error;
  int rc = 0;
  if (!reader.ReadHeader(&header, &error)) {
    std::fprintf(stderr, "vtl-zktdump: %s: %s\n", argv[1], error.c_str());
    rc = 1;
  } else {
    std::printf("%s\n", zkt::DescribeHeader(header).c_str());
    zkt::TagInfo tag;
    size_t count = 0;
    while (reader.Next(&tag, &error)) {
      std::printf("%s\n", zkt::DescribeTag(tag).c_str());
      ++count;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "vtl-zktdump: %s: %s\n", argv[1], error.c_str());
      rc = 1;
    }
    std::printf("tags %zu\n", count);
  }
  if (map != MAP_FAILED) munmap(map, size);
  return rc;
}
