/*
 * Walks the chunks of a RIFF/WAVE stream up to the sample data, keeping the format met on the way,
 * and then hands out the data bytes. A successful Open leaves the file position at the first data
 * byte; Read goes on from there and counts down data_left_, which Rewind resets. The reader owns
 * its FILE and closes it on reopening or destruction. Input that cannot seek, such as a pipe, can
 * be read once but not rewound.
 */
#include "wav_reader.h"

#include <cstring>

namespace vtl_tools {

namespace {
uint32_t Le32(const unsigned char* p) {
  // The top byte is widened first: 0x80 or more shifted by 24 would overflow a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

WavReader::~WavReader() {
  if (f_) std::fclose(f_);
}

bool WavReader::ReadExact(void* dst, size_t n) {
  const size_t got = std::fread(dst, 1, n, f_);
  // A plain end of file also returns false, but only a read error sets failed_.
  if (got != n && std::ferror(f_)) failed_ = true;
  return got == n;
}

bool WavReader::Skip(uint64_t n) {
  if (n == 0) return true;
  // Seeking past the end succeeds, so the size is checked against the file first.
  const long at = std::ftell(f_);
  if (at >= 0 && std::fseek(f_, 0, SEEK_END) == 0) {
    const long end = std::ftell(f_);
    if (end < 0 || uint64_t(end - at) < n) return false;
    return std::fseek(f_, at + static_cast<long>(n), SEEK_SET) == 0;
  }
  // Without a usable position the bytes are read and thrown away.
  unsigned char buf[65536];
  while (n > 0) {
    const size_t k = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (!ReadExact(buf, k)) return false;
    n -= k;
  }
  return true;
}

WavReader::Error WavReader::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error::kOpen;
  return Open(f);
}

WavReader::Error WavReader::Open(std::FILE* f) {
  if (f_) std::fclose(f_);
  f_ = f;
  format_ = WavFormat();
  data_left_ = data_size_ = 0;
  data_start_ = -1;
  failed_ = false;
  if (!f_) return Error::kOpen;
  unsigned char head[12];
  if (!ReadExact(head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return Error::kNotWave;
  bool have_fmt = false;
  unsigned char ch[8];
  while (ReadExact(ch, 8)) {
    const uint32_t size = Le32(ch + 4);
    // Chunks are padded to an even length that the size field leaves out: size 5 takes 6 bytes.
    const uint64_t padded = uint64_t(size) + (size & 1);
    if (!std::memcmp(ch, "fmt ", 4)) {
      unsigned char body[26] = {};
      const size_t want = size < sizeof body ? size : sizeof body;
      const size_t got = std::fread(body, 1, want, f_);
      if (size < 16 || got < 16) return Error::kBrokenFmt;
      format_.format = Le16(body);
      format_.channels = Le16(body + 2);
      format_.rate = static_cast<int>(Le32(body + 4));
      format_.bits = Le16(body + 14);
      // 0xFFFE marks the extensible layout, whose real format code opens the sub-format field at
      // byte 24, hence the 26-byte body.
      if (format_.format == 0xFFFE && got >= 26) format_.format = Le16(body + 24);
      have_fmt = true;
      if (got < want || !Skip(padded - got)) break;
    } else if (!std::memcmp(ch, "data", 4)) {
      if (!have_fmt) return Error::kDataBeforeFmt;
      data_left_ = data_size_ = size;  // a file cut short keeps what it has
      data_start_ = std::ftell(f_);
      return Error::kNone;
    } else if (!Skip(padded)) {
      break;
    }
  }
  return have_fmt ? Error::kNoData : Error::kNoFmt;
}

size_t WavReader::Read(void* dst, size_t n) {
  if (!f_ || data_left_ == 0) return 0;
  if (n > data_left_) n = static_cast<size_t>(data_left_);
  const size_t got = std::fread(dst, 1, n, f_);
  if (got < n && std::ferror(f_)) failed_ = true;
  // A short read ends the data, so later calls return 0 until Rewind.
  data_left_ = got < n ? 0 : data_left_ - got;
  return got;
}

bool WavReader::Rewind() {
  if (!f_ || data_start_ < 0 || std::fseek(f_, data_start_, SEEK_SET) != 0) return false;
  data_left_ = data_size_;
  return true;
}

}  // namespace vtl_tools
