/*
 * Writes encoded VP6 frames as video tags of an FLV-structured file. Open must succeed first, as
 * it creates the file and writes the header; WriteVideo then adds one complete tag per call. The
 * first failed write is kept in ok_, so later calls write nothing and Close reports the failure
 * with the system's error text where there is one.
 */
#include "zkt_writer.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace vtl::vp6::tools {

namespace {
void Be(std::vector<uint8_t>* b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

bool ZktWriter::Open(const std::string& path, std::string* error) {
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const uint8_t hdr[13] = {'Z', 'K', 'T', 1, 0x01, 0, 0, 0, 9, 0, 0, 0, 0};
  ok_ = std::fwrite(hdr, 1, 13, f_) == 13;
  return ok_;
}

bool ZktWriter::WriteVideo(const uint8_t* frame, size_t size, bool key, uint32_t ms, uint8_t adjustment) {
  if (!f_) return false;
  std::vector<uint8_t> t;
  uint32_t body = static_cast<uint32_t>(size + 2);
  t.push_back(9);
  Be(&t, body, 3);
  Be(&t, ms & 0xffffff, 3);
  t.push_back(static_cast<uint8_t>(ms >> 24));
  Be(&t, 0, 3);
  t.push_back(static_cast<uint8_t>(((key ? 1 : 2) << 4) | 4));
  t.push_back(adjustment);
  t.insert(t.end(), frame, frame + size);
  Be(&t, 11 + body, 4);
  ok_ = ok_ && std::fwrite(t.data(), 1, t.size(), f_) == t.size();
  return ok_;
}

bool ZktWriter::Close(std::string* error) {
  if (!f_) return false;
  bool ok = ok_ && std::fflush(f_) == 0;
  // Saved before fclose, which may overwrite errno, so that the message names the earlier failure.
  const int flush_error = ok ? 0 : errno;
  ok = (std::fclose(f_) == 0) && ok;
  const int e = flush_error ? flush_error : errno;
  f_ = nullptr;
  if (!ok) *error = std::string("write failed: ") + (e ? std::strerror(e) : "unknown error");
  return ok;
}

}  // namespace vtl::vp6::tools
