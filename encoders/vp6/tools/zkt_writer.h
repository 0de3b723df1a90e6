// Minimal ZKT (FLV-structured) video file writing for the VP6 encoder tool; the decoder tool
// reads files with the multiplexer's reader.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace vtl::vp6::tools {

class ZktWriter {
 public:
  // Writes the file header (video only). False with an error text when the file cannot be made.
  bool Open(const std::string& path, std::string* error);
  // One VP6 video tag (codec id 4) with the size adjustment byte.
  bool WriteVideo(const uint8_t* frame, size_t size, bool key, uint32_t ms, uint8_t adjustment);
  bool Close(std::string* error);

 private:
  std::FILE* f_ = nullptr;
  bool ok_ = true;
};

}  // namespace vtl::vp6::tools
