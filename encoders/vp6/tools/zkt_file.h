// Minimal ZKT (FLV-structured) video file writing and reading for the VP6 command-line tools.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

struct VideoTag {
  uint32_t ms = 0;
  int frameType = 0;  // 1 key, 2 inter
  int codecId = 0;
  uint8_t adjustment = 0;
  std::vector<uint8_t> data;  // frame data after the codec bytes
};

// Reads every video tag of a ZKT or FLV file; false with an error text for a malformed file.
bool ReadVideoTags(const std::string& path, std::vector<VideoTag>* tags, std::string* error);

}  // namespace vtl::vp6::tools
