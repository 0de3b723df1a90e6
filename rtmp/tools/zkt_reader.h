// Reads the tags of a ZKT file: the file header, then tags each followed by the size
// of the tag before. Broken files end with a clear error, never an over-read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rtmp_tools {

struct ZktTag {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // milliseconds, extension byte included
  std::vector<uint8_t> body;
};

class ZktReader {
 public:
  ~ZktReader() {
    if (f_) std::fclose(f_);
  }
  // signature: the three bytes the file must start with.
  bool Open(const std::string& path, std::string* error, const char* signature = "ZKT") {
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return Fail(error, "cannot open " + path);
    uint8_t h[9];
    if (std::fread(h, 1, 9, f_) != 9) return Fail(error, "file shorter than its header");
    if (h[0] != uint8_t(signature[0]) || h[1] != uint8_t(signature[1]) || h[2] != uint8_t(signature[2]))
      return Fail(error, std::string("not a ") + signature + " file");
    const uint32_t header_size = Be32(h + 5);
    if (header_size < 9) return Fail(error, "bad header size");
    if (std::fseek(f_, long(header_size) + 4, SEEK_SET) != 0) return Fail(error, "cannot seek past the header");
    return true;
  }
  // false at the end (error empty) or on a broken tag (error set).
  bool Next(ZktTag* tag, std::string* error) {
    error->clear();
    uint8_t h[11];
    const size_t n = std::fread(h, 1, 11, f_);
    if (n == 0) return false;
    if (n != 11) return Fail(error, "truncated tag header at tag " + std::to_string(count_));
    tag->type = h[0];
    const uint32_t size = (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    tag->timestamp = ((uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6]) | (uint32_t(h[7]) << 24);
    tag->body.resize(size);
    if (size && std::fread(tag->body.data(), 1, size, f_) != size)
      return Fail(error, "truncated tag body at tag " + std::to_string(count_));
    uint8_t p[4];
    if (std::fread(p, 1, 4, f_) != 4) return Fail(error, "missing previous tag size at tag " + std::to_string(count_));
    if (Be32(p) != 11 + size) return Fail(error, "previous tag size mismatch at tag " + std::to_string(count_));
    ++count_;
    return true;
  }

 private:
  static uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  static bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
  }
  std::FILE* f_ = nullptr;
  size_t count_ = 0;
};

}  // namespace rtmp_tools
