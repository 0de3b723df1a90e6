/*
 * Writes video frames as tags of an FLV-structured file and reads such files back into memory. The
 * writer must be opened first; each tag is then built whole in a buffer and written at once. A
 * failed write is remembered in ok_, which stops further writes and makes the final close report
 * failure. The reader is independent of the writer: it loads the whole file and walks it tag by
 * tag, checking lengths before it touches the bytes.
 */
#include "zkt_file.h"

#include <cstring>

namespace vtl::vp6::tools {

namespace {
// Appends the low n bytes of v, highest first: 0x012345 with n = 3 gives 01 23 45.
void Be(std::vector<uint8_t>* b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

bool ZktWriter::Open(const std::string& path, std::string* error) {
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) {
    *error = "cannot create " + path;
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
  // The low 24 bits of the time come first and the top 8 bits follow: 0x01020304 is stored as 02
  // 03 04 01.
  Be(&t, ms & 0xffffff, 3);
  t.push_back(static_cast<uint8_t>(ms >> 24));
  Be(&t, 0, 3);
  t.push_back(static_cast<uint8_t>(((key ? 1 : 2) << 4) | 4));
  t.push_back(adjustment);
  t.insert(t.end(), frame, frame + size);
  // The tag ends with its own length, 11 header bytes plus the body: a 100-byte frame gives a body
  // of 102 and a length of 113.
  Be(&t, 11 + body, 4);
  ok_ = ok_ && std::fwrite(t.data(), 1, t.size(), f_) == t.size();
  return ok_;
}

bool ZktWriter::Close(std::string* error) {
  if (!f_) return false;
  bool ok = ok_ && std::fflush(f_) == 0;
  // The file is closed even when an earlier step failed, so the handle is not leaked.
  ok = (std::fclose(f_) == 0) && ok;
  f_ = nullptr;
  if (!ok) *error = "write failed (disk full?)";
  return ok;
}

bool ReadVideoTags(const std::string& path, std::vector<VideoTag>* tags, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  if (b.size() < 13 || !((b[0] == 'Z' && b[1] == 'K' && b[2] == 'T') || (b[0] == 'F' && b[1] == 'L' && b[2] == 'V'))) {
    *error = "not a ZKT file";
    return false;
  }
  size_t hs = (static_cast<size_t>(b[5]) << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
  if (hs < 9 || hs + 4 > b.size()) {
    *error = "bad header size";
    return false;
  }
  size_t pos = hs + 4;
  while (pos < b.size()) {
    if (b.size() - pos < 11) {
      *error = "truncated tag header at offset " + std::to_string(pos);
      return false;
    }
    int type = b[pos];
    size_t size = (static_cast<size_t>(b[pos + 1]) << 16) | (b[pos + 2] << 8) | b[pos + 3];
    uint32_t ms = (static_cast<uint32_t>(b[pos + 7]) << 24) | (b[pos + 4] << 16) | (b[pos + 5] << 8) | b[pos + 6];
    // The check above guarantees 11 bytes here, so the unsigned subtraction cannot wrap.
    if (b.size() - pos - 11 < size) {
      *error = "truncated tag body at offset " + std::to_string(pos);
      return false;
    }
    const uint8_t* body = &b[pos + 11];
    if (type == 9 && size >= 1) {
      VideoTag t;
      t.ms = ms;
      t.frameType = body[0] >> 4;
      t.codecId = body[0] & 15;
      size_t skip = (t.codecId >= 2 && t.codecId <= 5) ? 2 : 1;
      if (size >= skip) {
        if (skip == 2) t.adjustment = body[1];
        t.data.assign(body + skip, body + size);
        // Tags are appended, so those read before a damaged one stay in the list when the function
        // returns false.
        tags->push_back(std::move(t));
      }
    }
    pos += 11 + size + 4;
  }
  return true;
}

}  // namespace vtl::vp6::tools
