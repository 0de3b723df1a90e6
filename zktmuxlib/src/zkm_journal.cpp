/*
 * Encodes and parses the journal that lets an unfinished recording be indexed later. It is a fixed
 * header followed by sample and configuration records, with numbers stored low byte first. The
 * writer appends records as samples reach the file, and ParseJournal reads them back up to the
 * first one that is cut short or does not fit. Encoder and parser must keep the same field order
 * and widths.
 */
#include "zktmux/zkm_journal.h"

#include <cmath>
#include <cstring>

namespace vtl::zktmux::zkm {

namespace {

constexpr uint8_t kMagic[8] = {'V', 'T', 'L', 'Z', 'K', 'M', 'J', 1};

void Put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads do no bounds checks of their own: the caller must ask Has, or know the size, first. That
// also keeps pos_ at or below n_, so the subtraction in Has cannot wrap.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Has(size_t k) const { return n_ - pos_ >= k; }
  uint8_t U8() { return p_[pos_++]; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{p_[pos_ + i]} << (8 * i);
    pos_ += 4;
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() {
    // The low half is read in its own statement, which fixes the order of the two reads.
    uint64_t v = U32();
    return v | (uint64_t{U32()} << 32);
  }
  const uint8_t* Take(size_t k) {
    const uint8_t* at = p_ + pos_;
    pos_ += k;
    return at;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Accepts just 0 and 1; the output is set even when the byte is refused.
bool Flag(uint8_t b, bool* out) {
  *out = b != 0;
  return b <= 1;
}

}  // namespace

std::string JournalPath(const std::string& path) { return path + kJournalSuffix; }

// The fields add up to 8 + 4 + 40 + 24 = 76 bytes. ParseJournal reads them without further checks
// once it has compared the size with kJournalHeaderSize, so that constant must not be smaller.
std::vector<uint8_t> EncodeJournalHeader(const JournalHeader& h) {
  std::vector<uint8_t> o(kMagic, kMagic + sizeof kMagic);
  o.push_back(h.has_audio);
  o.push_back(h.has_video);
  o.push_back(h.has_data);
  o.push_back(static_cast<uint8_t>(h.audio_codec));
  for (int32_t v :
       {h.video.width, h.video.height, h.video.reserve_doubling, h.video.time_scale, h.video.sample_duration,
        h.audio.channel_code, h.audio.sample_size, h.audio.sample_rate, h.audio.time_scale, h.audio.half_frame})
    Put32(o, static_cast<uint32_t>(v));
  uint64_t rate;
  // The double is stored as its bit pattern, so it comes back exactly.
  std::memcpy(&rate, &h.audio.bit_rate, 8);
  Put64(o, rate);
  Put64(o, h.mdat_position);
  Put64(o, h.creation_time);
  return o;
}

// A record takes 18 bytes: the kind, then the 17 that ParseJournal asks for.
void AppendSampleRecord(std::vector<uint8_t>& out, const JournalSample& s) {
  out.push_back('S');
  out.push_back(s.track);
  Put32(out, s.length);
  Put32(out, s.time_ms);
  Put64(out, s.offset);
}

// The parser stops at a size above kMaxConfig, so callers check that limit before appending.
void AppendConfigRecord(std::vector<uint8_t>& out, char kind, const uint8_t* data, size_t size) {
  out.push_back(static_cast<uint8_t>(kind));
  Put32(out, static_cast<uint32_t>(size));
  out.insert(out.end(), data, data + size);
}

// False means that the header is unusable. A damaged tail still gives true, with the records
// before it kept and valid_bytes at the end of the last whole one.
bool ParseJournal(const uint8_t* data, size_t size, Journal* out) {
  *out = Journal{};
  if (!data || size < kJournalHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  Cursor c(data, size);
  c.Take(sizeof kMagic);
  JournalHeader& h = out->header;
  if (!Flag(c.U8(), &h.has_audio) || !Flag(c.U8(), &h.has_video) || !Flag(c.U8(), &h.has_data)) return false;
  h.audio_codec = c.U8();
  if (h.audio_codec > 1) return false;
  VideoTrackParams& v = h.video;
  AudioTrackParams& a = h.audio;
  for (int32_t* field : {&v.width, &v.height, &v.reserve_doubling, &v.time_scale, &v.sample_duration, &a.channel_code,
                         &a.sample_size, &a.sample_rate, &a.time_scale, &a.half_frame})
    *field = c.I32();
  const uint64_t rate = c.U64();
  std::memcpy(&a.bit_rate, &rate, 8);
  h.mdat_position = c.U64();
  h.creation_time = c.U64();
  // The values a writer gives: anything else is not this program's journal.
  const auto in = [](int32_t x, int32_t lo, int32_t hi) { return x >= lo && x <= hi; };
  // Time scales, sample duration and half frame start at 1 because the writer divides by them.
  if (!in(v.width, 0, 65535) || !in(v.height, 0, 65535) || !in(v.reserve_doubling, 0, 1) ||
      !in(v.time_scale, 1, 100000000) || !in(v.sample_duration, 1, 100000000) || !in(a.sample_size, 0, 64) ||
      !in(a.sample_rate, 1, 1000000) || !in(a.time_scale, 1, 1000000) || !in(a.half_frame, 1, 1000000) ||
      !(std::isfinite(a.bit_rate) && a.bit_rate >= 0 && a.bit_rate < 1e12) || h.mdat_position < 8 ||
      h.mdat_position > (uint64_t{1} << 60))
    return false;

  // The media data header takes 16 bytes. With the header at 28 the first sample must be at 44,
  // and if it is 100 bytes long the next must be at 144.
  uint64_t next_offset = h.mdat_position + 16;
  out->valid_bytes = c.pos();
  while (c.Has(1)) {
    const uint8_t kind = c.U8();
    if (kind == 'S') {
      if (!c.Has(17)) break;
      JournalSample s;
      s.track = c.U8();
      s.length = c.U32();
      s.time_ms = c.U32();
      s.offset = c.U64();
      // Samples follow each other in the media data, in the order they were written.
      if (s.track > 2 || s.length == 0 || s.offset != next_offset) break;
      next_offset += s.length;
      out->samples.push_back(s);
    } else if (kind == 'A' || kind == 'C') {
      if (!c.Has(4)) break;
      const uint32_t n = c.U32();
      if (n > kMaxConfig || !c.Has(n)) break;
      // A later configuration record of the same kind replaces the earlier one.
      const uint8_t* p = c.Take(n);
      (kind == 'A' ? out->avcc : out->asc).assign(p, p + n);
    } else {
      break;
    }
    out->valid_bytes = c.pos();
  }
  return true;
}

}  // namespace vtl::zktmux::zkm
