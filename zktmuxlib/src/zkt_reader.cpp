#include "zktmux/zkt_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "rtmp/amf0_bytes.h"

namespace vtl::zktmux::zkt {
namespace {

namespace amf0 = vtl::rtmp::amf0;

uint32_t Be16(const uint8_t* p) { return amf0::LoadBe16(p); }
uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t Be32(const uint8_t* p) { return amf0::LoadBe32(p); }

std::string Hex(uint32_t v, int digits) {
  static const char k[] = "0123456789ABCDEF";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[i] = k[v & 15];
  return s;
}

std::string Number(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, r.ptr);
}

// Printable form of script text: control bytes and quotes escaped.
void AppendQuoted(std::string& out, const uint8_t* p, size_t n) {
  out.push_back('"');
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x" + Hex(c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

class Amf0Printer {
 public:
  Amf0Printer(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  std::string Run() {
    bool first = true;
    while (pos_ < n_ && ok_) {
      if (!first) out_ += ' ';
      first = false;
      Value(0);
    }
    return out_;
  }

 private:
  static constexpr int kMaxDepth = 32;

  bool Need(size_t k) {
    if (n_ - pos_ < k) {
      out_ += "<truncated>";
      ok_ = false;
      return false;
    }
    return true;
  }

  void Key() {
    if (!Need(2)) return;
    uint32_t len = Be16(p_ + pos_);
    pos_ += 2;
    if (!Need(len)) return;
    out_.append(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    out_ += ": ";
  }

  // Pairs of (key, value) until the end marker 00 00 09.
  void Pairs(int depth) {
    bool first = true;
    while (ok_) {
      if (!Need(3)) return;
      if (std::memcmp(p_ + pos_, amf0::kObjectEndBytes, 3) == 0) {
        pos_ += 3;
        return;
      }
      if (!first) out_ += ", ";
      first = false;
      Key();
      if (!ok_) return;
      Value(depth + 1);
    }
  }

  void Value(int depth) {
    if (depth > kMaxDepth) {
      out_ += "<too deep>";
      ok_ = false;
      return;
    }
    if (!Need(1)) return;
    uint8_t marker = p_[pos_++];
    switch (marker) {
      case amf0::kNumber:
        if (!Need(8)) return;
        out_ += Number(amf0::LoadDouble(p_ + pos_));
        pos_ += 8;
        return;
      case amf0::kBoolean:
        if (!Need(1)) return;
        out_ += p_[pos_++] ? "true" : "false";
        return;
      case amf0::kString:
      case amf0::kLongString: {
        size_t lw = marker == amf0::kString ? 2 : 4;
        if (!Need(lw)) return;
        uint32_t len = lw == 2 ? Be16(p_ + pos_) : Be32(p_ + pos_);
        pos_ += lw;
        if (!Need(len)) return;
        AppendQuoted(out_, p_ + pos_, len);
        pos_ += len;
        return;
      }
      case amf0::kObject:
        out_ += '{';
        Pairs(depth);
        if (ok_) out_ += '}';
        return;
      case amf0::kNull:
        out_ += "null";
        return;
      case amf0::kUndefined:
        out_ += "undefined";
        return;
      case amf0::kReference:
        if (!Need(2)) return;
        out_ += "ref " + std::to_string(Be16(p_ + pos_));
        pos_ += 2;
        return;
      case amf0::kEcmaArray:
        if (!Need(4)) return;
        out_ += "[" + std::to_string(Be32(p_ + pos_)) + "]{";
        pos_ += 4;
        Pairs(depth);
        if (ok_) out_ += '}';
        return;
      case amf0::kStrictArray: {
        if (!Need(4)) return;
        uint32_t count = Be32(p_ + pos_);
        pos_ += 4;
        out_ += '[';
        for (uint32_t i = 0; i < count && ok_; ++i) {
          if (i) out_ += ", ";
          Value(depth + 1);
        }
        if (ok_) out_ += ']';
        return;
      }
      case amf0::kDate:
        if (!Need(10)) return;
        out_ += "date " + Number(amf0::LoadDouble(p_ + pos_));
        pos_ += 10;
        return;
      case amf0::kUnsupported:
        out_ += "unsupported";
        return;
      default:
        out_ += "<bad marker 0x" + Hex(marker, 2) + ">";
        ok_ = false;
        return;
    }
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::string out_;
};

const char* SoundFormatName(unsigned f) {
  switch (f) {
    case 0: return "PCM";
    case 1: return "ADPCM";
    case 2: return "MP3";
    case 3: return "PCM-LE";
    case 4: return "Nellymoser16k";
    case 5: return "Nellymoser8k";
    case 6: return "Nellymoser";
    case 10: return "AAC";
    case 11: return "Speex";
    default: return "format";
  }
}

const char* VideoCodecName(unsigned c) {
  switch (c) {
    case 2: return "H263";
    case 3: return "Screen";
    case 4: return "VP6";
    case 5: return "VP6A";
    case 7: return "AVC";
    default: return "codec";
  }
}

}  // namespace

ZktFile::~ZktFile() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
}

bool ZktFile::Open(const std::string& path, std::string* error) {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (error) *error = "cannot open " + path + ": " + std::strerror(e);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (error) *error = path + " is not a regular file";
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > 0) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      const int e = errno;
      close(fd);
      if (error) *error = "cannot map " + path + ": " + std::strerror(e);
      return false;
    }
    data_ = static_cast<const uint8_t*>(map);
    size_ = size;
  }
  close(fd);
  return true;
}

bool ZktReader::ReadHeader(FileHeaderInfo* out, std::string* error) {
  if (size_ < 9) {
    if (error) *error = "file shorter than the 9-byte header";
    return false;
  }
  std::memcpy(out->signature, data_, 3);
  out->signature[3] = 0;
  out->version = data_[3];
  out->flags = data_[4];
  out->header_size = Be32(data_ + 5);
  if (std::memcmp(data_, "ZKT", 3) != 0 && std::memcmp(data_, "FLV", 3) != 0) {
    if (error) *error = "not a ZKT file (signature " + Hex(Be24(data_), 6) + ")";
    return false;
  }
  if (out->header_size < 9 || out->header_size > size_) {
    if (error) *error = "bad header size " + std::to_string(out->header_size);
    return false;
  }
  pos_ = out->header_size;
  if (size_ - pos_ < 4) {
    if (error) *error = "file ends before the first previous-tag size";
    return false;
  }
  out->first_prev_size = Be32(data_ + pos_);
  pos_ += 4;
  return true;
}

bool ZktReader::Next(TagInfo* out, std::string* error) {
  if (error) error->clear();
  if (pos_ >= size_) return false;
  if (size_ - pos_ < 11) {
    if (error) *error = "truncated tag header at offset " + std::to_string(pos_);
    pos_ = size_;
    return false;
  }
  const uint8_t* h = data_ + pos_;
  out->offset = pos_;
  out->type = h[0];
  out->data_size = Be24(h + 1);
  out->time_ms = Be24(h + 4) | (uint32_t{h[7]} << 24);
  out->stream_id = Be24(h + 8);
  if (size_ - pos_ - 11 < out->data_size) {
    if (error) *error = "tag at offset " + std::to_string(pos_) + " claims " + std::to_string(out->data_size) +
                        " bytes, only " + std::to_string(size_ - pos_ - 11) + " remain";
    pos_ = size_;
    return false;
  }
  out->body = h + 11;
  pos_ += 11 + size_t{out->data_size};
  out->has_prev_size = size_ - pos_ >= 4;
  out->prev_size = out->has_prev_size ? Be32(data_ + pos_) : 0;
  pos_ += out->has_prev_size ? 4 : size_ - pos_;
  return true;
}

bool CheckTrailer(const TagInfo& tag, std::string* error) {
  if (!tag.has_prev_size) {
    if (error) *error = "previous tag size missing after the tag at offset " + std::to_string(tag.offset);
    return false;
  }
  if (tag.prev_size != 11 + tag.data_size) {
    if (error)
      *error = "previous tag size mismatch after the tag at offset " + std::to_string(tag.offset) + ": " +
               std::to_string(tag.prev_size) + " for " + std::to_string(11 + tag.data_size);
    return false;
  }
  return true;
}

std::string DescribeAmf0(const uint8_t* data, size_t size) { return Amf0Printer(data, size).Run(); }

std::string DescribeHeader(const FileHeaderInfo& h) {
  std::string s = std::string("header signature=") + h.signature + " version=" + std::to_string(h.version) +
                  " flags=0x" + Hex(h.flags, 2);
  if (h.flags & 0x04) s += " audio";
  if (h.flags & 0x01) s += " video";
  s += " header_size=" + std::to_string(h.header_size) + " prev0=" + std::to_string(h.first_prev_size);
  return s;
}

std::string DescribeTag(const TagInfo& t) {
  std::string s = "@" + std::to_string(t.offset) + ' ';
  switch (t.type) {
    case 8: s += "audio"; break;
    case 9: s += "video"; break;
    case 18: s += "script"; break;
    default: s += "type" + std::to_string(t.type); break;
  }
  s += " size=" + std::to_string(t.data_size) + " time=" + std::to_string(t.time_ms);
  if (t.stream_id) s += " stream=" + std::to_string(t.stream_id);
  const uint8_t* b = t.body;
  const uint32_t n = t.data_size;
  if (t.type == 8 && n >= 1) {
    unsigned f = b[0] >> 4;
    static const char* kRates[4] = {"5512", "11025", "22050", "44100"};
    s += " codec=0x" + Hex(b[0], 2) + ' ' + SoundFormatName(f) + ' ' + kRates[(b[0] >> 2) & 3] +
         ((b[0] & 2) ? " 16bit" : " 8bit") + ((b[0] & 1) ? " stereo" : " mono");
    if (f == 10 && n >= 2) s += b[1] == 0 ? " seqhdr" : " raw";
  } else if (t.type == 9 && n >= 1) {
    unsigned codec = b[0] & 0x0F;
    unsigned frame = b[0] >> 4;
    s += " codec=0x" + Hex(b[0], 2) + ' ' + VideoCodecName(codec) +
         (frame == 1 ? " key" : frame == 2 ? " inter" : frame == 3 ? " disposable" : " frame" + std::to_string(frame));
    if (codec == 7 && n >= 5) {
      int32_t cts = static_cast<int32_t>(Be24(b + 2) << 8) >> 8;
      s += b[1] == 0 ? " seqhdr" : b[1] == 1 ? " nalu" : " end";
      s += " cts=" + std::to_string(cts);
    } else if ((codec >= 2 && codec <= 5) && n >= 2) {
      s += " adjust=0x" + Hex(b[1], 2);
    }
  }
  if (t.type != 18) {
    s += " bytes=";
    for (uint32_t i = 0; i < n && i < 16; ++i) s += Hex(b[i], 2);
    if (n > 16) s += "..";
  } else {
    s += ' ' + DescribeAmf0(b, n);
  }
  if (!t.has_prev_size) {
    s += " prev=<missing>";
  } else if (t.prev_size != 11 + t.data_size) {
    s += " prev=" + std::to_string(t.prev_size) + "<mismatch>";
  }
  return s;
}

}  // namespace vtl::zktmux::zkt
