// Reading ZKT (and FLV) files, for the dump tool, the other command-line tools and the tests:
// the file header, the tags one by one with every field checked against the bytes available,
// and AMF0 script data decoded to text. The input is untrusted: nothing here reads outside the
// given bytes or recurses unbounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtl::zktmux::zkt {

struct FileHeaderInfo {
  char signature[4] = {0, 0, 0, 0};
  uint8_t version = 0;
  uint8_t flags = 0;
  uint32_t header_size = 0;
  uint32_t first_prev_size = 0;
};

struct TagInfo {
  uint64_t offset = 0;  // file offset of the tag header
  uint8_t type = 0;
  uint32_t data_size = 0;
  uint32_t time_ms = 0;  // 32-bit time: extension byte in the high bits
  uint32_t stream_id = 0;
  const uint8_t* body = nullptr;
  uint32_t prev_size = 0;
  bool has_prev_size = false;  // false when the file ends inside the trailer
};

// A whole file mapped read-only, for a reader over its bytes; an empty file has no bytes.
class ZktFile {
 public:
  ZktFile() = default;
  ~ZktFile();
  ZktFile(const ZktFile&) = delete;
  ZktFile& operator=(const ZktFile&) = delete;

  // False with a message naming the path when the file cannot be opened, is not a regular
  // file or cannot be mapped.
  bool Open(const std::string& path, std::string* error);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class ZktReader {
 public:
  ZktReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ZktReader(const ZktFile& file) : ZktReader(file.data(), file.size()) {}

  // Reads the header; false with a message when the file is too short or not a ZKT file.
  bool ReadHeader(FileHeaderInfo* out, std::string* error);
  // Reads the next tag; false at the end (error empty) or on a truncated tag (error set).
  bool Next(TagInfo* out, std::string* error);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// For callers that refuse a damaged file rather than describe it: false with a message when
// the previous-tag size after `tag` is missing or is not 11 + its data size.
bool CheckTrailer(const TagInfo& tag, std::string* error);

// One AMF0 value sequence as text, e.g. "onMetaData" {duration: 0, creationdate: "..."}.
// Malformed input ends the text with "<truncated>" or "<bad marker 0x..>".
std::string DescribeAmf0(const uint8_t* data, size_t size);

// One line for a tag: offset, type, size, time, the decoded body header and the first bytes,
// and, for script data, the decoded AMF0 values.
std::string DescribeTag(const TagInfo& tag);
std::string DescribeHeader(const FileHeaderInfo& header);

}  // namespace vtl::zktmux::zkt
