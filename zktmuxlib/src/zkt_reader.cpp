/*
 * Reads a ZKT or FLV file and describes it as text. ZktFile maps the whole file into memory;
 * ZktReader steps through such bytes, with ReadHeader first to check the header and set the
 * position, then Next for one tag at a time. A tag's body points into the mapped bytes instead of
 * being copied, so the data must outlive it. CheckTrailer compares the size stored behind a tag,
 * and the Describe functions render header and tags, with script bodies going through an AMF0
 * printer driven by a walker's callbacks.
 */
#include "zktmux/zkt_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "rtmp/amf0_walk.h"

namespace vtl::zktmux::zkt {
namespace {

namespace amf0 = vtl::rtmp::amf0;

uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t Be32(const uint8_t* p) { return amf0::LoadBe32(p); }

// Fixed width, filled from the last digit backwards. Higher digits that don't fit are dropped, so
// 0x1A2 in two digits gives "A2".
std::string Hex(uint32_t v, int digits) {
  static const char k[] = "0123456789ABCDEF";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[i] = k[v & 15];
  return s;
}

std::string NumberText(double d) {
  char buf[64];
  // Gives the shortest text that reads back as the same double, independent of the locale: 25.0
  // prints as 25. No terminating zero is written, so the end comes from r.ptr.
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
      // Bytes from 0x80 up are not escaped, so UTF-8 text stays readable. A tab becomes \x09.
      out += "\\x" + Hex(c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// The printer's view of AMF0: every value as text; a cut-off value prints "<truncated>", a
// marker it does not know "<bad marker 0xNN>", nesting past 32 levels "<too deep>", and
// each ends the text.
class Amf0Printer {
 public:
  Amf0Printer(const uint8_t* p, size_t n) : cursor_(p, n, amf0::Cursor::Short::kStay) {}

  // Prints the top-level values one after another with spaces between them, until the data ends or
  // the walker stops. The walker calls the hooks below, and they append to out_ as the values are
  // met.
  std::string Run() {
    amf0::Walker<Amf0Printer> walker(cursor_, *this);
    bool first = true;
    while (!cursor_.at_end() && !walker.stopped()) {
      if (!first) out_ += ' ';
      first = false;
      walker.Value(0);
    }
    return out_;
  }

  // The walker's hooks.
  amf0::Form FormOf(uint8_t marker) const { return amf0::StandardForm(marker); }
  int max_depth() const { return kMaxDepth; }
  bool Admit(int depth) {
    if (depth <= kMaxDepth) return true;
    out_ += "<too deep>";
    return false;
  }
  amf0::OnCut CutOff(amf0::Cut) {
    out_ += "<truncated>";
    return amf0::OnCut::kStop;
  }
  void Refused() {}
  void Bad(uint8_t marker) { out_ += "<bad marker 0x" + Hex(marker, 2) + ">"; }
  void Plain(uint8_t marker) {
    out_ += marker == amf0::kNull ? "null" : marker == amf0::kUndefined ? "undefined" : "unsupported";
  }
  void Number(double d) { out_ += NumberText(d); }
  void Boolean(uint8_t b) { out_ += b ? "true" : "false"; }
  void Text(uint8_t, std::string_view t) { AppendQuoted(out_, reinterpret_cast<const uint8_t*>(t.data()), t.size()); }
  void Date(double ms, uint16_t) { out_ += "date " + NumberText(ms); }
  void Reference(uint16_t index) { out_ += "ref " + std::to_string(index); }
  void Begin(uint8_t marker, uint32_t count, std::string_view) {
    // An ECMA array shows its declared count and is then printed like an object, for example
    // [3]{...}. The count is only shown; the end marker closes the list.
    if (marker == amf0::kEcmaArray) out_ += "[" + std::to_string(count) + "]";
    out_ += marker == amf0::kStrictArray ? '[' : '{';
    first_ = true;
  }
  amf0::Next PropertyStart() {
    // Three bytes are the least that can follow here: the end marker 00 00 09, or a two-byte name
    // length with at least one more byte.
    if (cursor_.left() < 3) {
      out_ += "<truncated>";
      return amf0::Next::kStop;
    }
    if (cursor_.ObjectEndAhead()) {
      cursor_.Take(3);
      return amf0::Next::kEndContainer;
    }
    if (!first_) out_ += ", ";
    first_ = false;
    return amf0::Next::kGoOn;
  }
  void Name(std::string_view name) {
    out_.append(name);
    out_ += ": ";
  }
  void Element(uint32_t index) {
    // Strict array elements have an index, so their commas don't depend on first_, which serves
    // named properties.
    if (index) out_ += ", ";
  }
  amf0::Next Done(uint8_t, int) { return amf0::Next::kGoOn; }
  void End(uint8_t marker) {
    out_ += marker == amf0::kStrictArray ? ']' : '}';
    first_ = false;  // a container ends inside its parent after the parent's first member
  }

 private:
  static constexpr int kMaxDepth = 32;

  amf0::Cursor cursor_;
  // One flag serves all nesting levels: Begin sets it for the new container, and End clears it
  // because the parent then has at least one member.
  bool first_ = true;
  std::string out_;
};

// An unknown id gets a generic word; DescribeTag prints the raw byte beside it, so the number is
// not lost.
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

// Any earlier mapping is released first and the fields cleared, so a failed Open leaves an empty
// object and the destructor does not unmap twice. Pointers into the earlier mapping end here.
bool ZktFile::Open(const std::string& path, std::string* error) {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may itself change errno.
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
  // mmap rejects a length of zero. An empty file therefore opens successfully with no data, and it
  // is ReadHeader that turns down an empty range.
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
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  return true;
}

// Needs at least 13 bytes for the usual header: 9 of header and the 4-byte size before the first
// tag. The fields are filled in before the signature check, so a caller can still show a rejected
// header.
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
  // The upper bound also keeps the subtraction below from wrapping. A header longer than 9 bytes
  // is allowed, and its extra part is skipped.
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

// False with an empty error is the normal end; false with a text is a damaged tag. After damage
// the position moves to the end, so the next call reports a normal end. That distinction needs a
// non-null error.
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
  // The top byte of the time is stored after the low 24 bits: 02 03 04 01 reads as 0x01020304.
  out->time_ms = Be24(h + 4) | (uint32_t{h[7]} << 24);
  out->stream_id = Be24(h + 8);
  // Compares against what remains instead of adding to the position, and the check above makes
  // sure that 11 can be subtracted.
  if (size_ - pos_ - 11 < out->data_size) {
    if (error)
      *error = "tag at offset " + std::to_string(pos_) + " claims " + std::to_string(out->data_size) + " bytes, only " +
               std::to_string(size_ - pos_ - 11) + " remain";
    pos_ = size_;
    return false;
  }
  out->body = h + 11;
  pos_ += 11 + size_t{out->data_size};
  // A tag whose trailing size is cut off is still returned, with has_prev_size false. Up to three
  // leftover bytes are skipped, which ends the walk.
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
  // The stored size covers the 11-byte tag header and the body but not itself: a body of 5 bytes
  // needs 16.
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

// One line per tag: offset, type, size and time, then details from the first body bytes, and a
// note when the trailing size is missing or wrong. Each body byte is read only after a length
// check, so empty and short bodies print fewer fields.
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
    // For 0xAF the high nibble is 10, AAC; the next two bits are 3, 44100 Hz; the last two mean
    // 16-bit and stereo.
    unsigned f = b[0] >> 4;
    static const char* kRates[4] = {"5512", "11025", "22050", "44100"};
    s += " codec=0x" + Hex(b[0], 2) + ' ' + SoundFormatName(f) + ' ' + kRates[(b[0] >> 2) & 3] +
         ((b[0] & 2) ? " 16bit" : " 8bit") + ((b[0] & 1) ? " stereo" : " mono");
    if (f == 10 && n >= 2) s += b[1] == 0 ? " seqhdr" : " raw";
  } else if (t.type == 9 && n >= 1) {
    unsigned codec = b[0] & 0x0F;
    unsigned frame = b[0] >> 4;
    s += " codec=0x" + Hex(b[0], 2) + ' ' + VideoCodecName(codec) +
         (frame == 1   ? " key"
          : frame == 2 ? " inter"
          : frame == 3 ? " disposable"
                       : " frame" + std::to_string(frame));
    if (codec == 7 && n >= 5) {
      // The composition offset is a signed 24-bit number. Moving it to the top and back extends
      // the sign, so FF FF FF becomes -1.
      int32_t cts = static_cast<int32_t>(Be24(b + 2) << 8) >> 8;
      s += b[1] == 0 ? " seqhdr" : b[1] == 1 ? " nalu" : " end";
      s += " cts=" + std::to_string(cts);
    } else if ((codec >= 2 && codec <= 5) && n >= 2) {
      s += " adjust=0x" + Hex(b[1], 2);
    }
  }
  if (t.type != 18) {
    s += " bytes=";
    // Audio, video and unknown tags show at most their first 16 bytes; ".." marks that more
    // follow.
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
