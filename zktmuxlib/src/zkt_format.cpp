/*
 * Builds the byte sequences of a ZKT file and writes them to a stream. The free functions turn
 * codec parameters, times and payloads into header fields and tag bodies; the file writer wraps
 * such bodies with tag headers and trailing sizes. Begin must come first, because it reserves the
 * metadata object and remembers its place. WriteTag then appends at the tracked position, and
 * FinishMetadata goes back to overwrite the reserved object with one of exactly the same size. The
 * timing helpers work in 100 ns units, and the large products are formed in 128 bits.
 */
#include "zktmux/zkt_format.h"

#include <cmath>
#include <cstring>

namespace vtl::zktmux::zkt {

// Thirteen bytes: signature, version 1, flags, the header length 9 as a big-endian 32-bit number,
// then four zero bytes. Those last four are the previous-tag size in front of the first tag and
// are not counted in the 9.
std::array<BYTE, kFileHeaderSize> FileHeader(bool has_audio, bool has_video) {
  return {'Z', 'K', 'T', 1, static_cast<BYTE>((has_audio ? kHeaderFlagAudio : 0) | (has_video ? kHeaderFlagVideo : 0)),
          0,   0,   0,   9, 0,
          0,   0,   0};
}

// Sizes and times are big-endian, but the time is split: its low 24 bits come first and its top
// byte follows in out[7]. A time of 0x01020304 is stored as 02 03 04 01. Only 24 bits of data_size
// are kept, so the size has to be limited before the call, as Begin and WriteTag do with
// kMaxDataSize.
void TagHeader(BYTE out[kTagHeaderSize], BYTE type, uint32_t data_size, uint32_t time_ms) {
  out[0] = type;
  out[1] = static_cast<BYTE>(data_size >> 16);
  out[2] = static_cast<BYTE>(data_size >> 8);
  out[3] = static_cast<BYTE>(data_size);
  out[4] = static_cast<BYTE>(time_ms >> 16);
  out[5] = static_cast<BYTE>(time_ms >> 8);
  out[6] = static_cast<BYTE>(time_ms);
  out[7] = static_cast<BYTE>(time_ms >> 24);
  out[8] = out[9] = out[10] = 0;
}

// Drops the fraction of a millisecond and keeps the low 32 bits, so the result wraps after about
// 49.7 days. A negative time wraps as well: -10000 gives 0xFFFFFFFF, where AudioTimeMs would give
// 0.
uint32_t VideoTimeMs(REFERENCE_TIME t) { return static_cast<uint32_t>(static_cast<uint64_t>(t / 10000)); }

uint32_t AudioTimeMs(REFERENCE_TIME t) {
  double ms = static_cast<double>(t) * 0.0001;
  if (!(ms > 0)) return 0;
  // Converting a double beyond the range of uint32_t is undefined in C++, so large times stop at
  // the maximum here and negative ones at zero above.
  if (ms >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(ms);
}

// Several codes share one codec id, so the mapping can't be reversed. An unknown code yields
// kCodecNone rather than an error.
int VideoCodecIdFromFourcc(uint32_t fourcc) {
  switch (fourcc) {
    case MakeFourcc('Z', 'K', 'T', '1'):
    case MakeFourcc('Z', 'K', 'T', '2'): return kCodecH263;
    case MakeFourcc('Z', 'K', 'T', '3'): return kCodecScreen;
    case MakeFourcc('Z', 'K', 'T', '4'):
    case MakeFourcc('V', 'P', '6', '0'):
    case MakeFourcc('V', 'P', '6', '1'):
    case MakeFourcc('V', 'P', '6', '2'): return kCodecVp6;
    case MakeFourcc('Z', 'K', 'T', '5'): return kCodecVp6Alpha;
    case MakeFourcc('Z', 'K', 'T', '7'): return kCodecAvc;
    default: return kCodecNone;
  }
}

// Packs the padding up to the next multiple of 16, columns in the high nibble and rows in the low
// one. For 360x270 the remainders are 8 and 14, so the paddings are 8 and 2 and the result is
// 0x82. Each padding is at most 15 and fits its nibble; a zero or negative dimension counts as no
// padding.
BYTE SizeAdjustment(LONG width, LONG height) {
  BYTE cols = (width > 0 && width % 16 != 0) ? static_cast<BYTE>(16 - width % 16) : 0;
  BYTE rows = (height > 0 && height % 16 != 0) ? static_cast<BYTE>(16 - height % 16) : 0;
  return static_cast<BYTE>((cols << 4) | rows);
}

// Writes the prefix into the room directly in front of the payload, so the frame itself is not
// copied. The caller must own prefix_room writable bytes before data; the returned pointer is the
// start of the whole body. Null means there was no data or too little room, and nothing was
// written.
BYTE* PutVideoPrefix(BYTE* data, size_t prefix_room, int codec_id, bool key, BYTE size_adjustment) {
  size_t need = VideoPrefixSize(codec_id);
  if (!data || prefix_room < need) return nullptr;
  BYTE* body = data - need;
  body[0] = VideoFlags(codec_id, key);
  // Only a two-byte prefix carries the size adjustment. For other sizes just the flags byte is set
  // here.
  if (need == 2) body[1] = size_adjustment;
  return body;
}

// Marked as a key frame, with packet type 0 for the configuration and a composition time of zero
// in the three bytes after it. The decoder record follows unchanged; without one the body is just
// these five bytes.
std::vector<BYTE> AvcSequenceHeaderBody(const BYTE* record, size_t length) {
  std::vector<BYTE> body{VideoFlags(kCodecAvc, true), 0x00, 0x00, 0x00, 0x00};
  if (record && length) body.insert(body.end(), record, record + length);
  return body;
}

// Builds the first byte of an audio body: format in the high four bits, then two bits of rate, one
// for 16-bit samples and one for stereo. MP3 at 44100 Hz, 16 bits, stereo gives 0x20 | 0x0C | 0x02
// | 0x01 = 0x2F. A combination the byte can't express returns nullopt.
std::optional<BYTE> AudioFlags(const AudioParams& p) {
  BYTE flags = 0;
  switch (p.codec) {
    case AudioCodec::Pcm: flags = 0x00; break;
    case AudioCodec::Mp3: flags = 0x20; break;
    case AudioCodec::Aac: flags = 0xA0; break;
    case AudioCodec::Nellymoser: flags = p.samples_per_sec == 8000 ? 0x50 : 0x60; break;
  }
  // The rate bits are fixed for AAC whatever samples_per_sec says, so any AAC rate passes.
  if (p.codec == AudioCodec::Aac) {
    flags |= 0x0C;
  } else {
    switch (p.samples_per_sec) {
      case 5512: break;
      case 8000:
        // The two rate bits have no value for 8000 Hz. MP3 and Nellymoser are still accepted with
        // the bits left at zero; for Nellymoser the separate format code 0x50 already tells the
        // rate.
        if (p.codec != AudioCodec::Mp3 && p.codec != AudioCodec::Nellymoser) return std::nullopt;
        break;
      case 11025: flags |= 0x04; break;
      case 22050: flags |= 0x08; break;
      case 44100: flags |= 0x0C; break;
      default: return std::nullopt;
    }
  }
  switch (p.bits_per_sample) {
    case 16: flags |= 0x02; break;
    case 8: break;
    // Compressed formats may leave the sample size at zero and are then marked as 16-bit. PCM has
    // to state it, since its bytes can't be read without it.
    case 0:
      if (p.codec == AudioCodec::Pcm) return std::nullopt;
      flags |= 0x02;
      break;
    default: return std::nullopt;
  }
  switch (p.channels) {
    case 2:
      if (p.codec == AudioCodec::Nellymoser) return std::nullopt;
      flags |= 0x01;
      break;
    case 1:
      // AAC carries the stereo bit even for one channel, so mono and stereo AAC give the same
      // byte.
      if (p.codec == AudioCodec::Aac) flags |= 0x01;
      break;
    default: return std::nullopt;
  }
  return flags;
}

uint32_t NellymoserFramesPerTag(uint32_t rate) {
  if (rate == 5512 || rate == 8000 || rate == 11025) return 1;
  if (rate == 22050) return 2;
  return 4;
}

// The second byte tells the two AAC bodies apart: 0x00 here for the configuration, 0x01 in
// AacFrameBody for a raw frame. MP3 bodies have no such byte.
std::vector<BYTE> AacSequenceHeaderBody(BYTE flags, const BYTE* asc, size_t length) {
  std::vector<BYTE> body{flags, 0x00};
  if (asc && length) body.insert(body.end(), asc, asc + length);
  return body;
}

std::vector<BYTE> AacFrameBody(BYTE flags, const BYTE* frame, size_t length) {
  std::vector<BYTE> body;
  body.reserve(length + 2);
  body.push_back(flags);
  body.push_back(0x01);
  if (frame && length) body.insert(body.end(), frame, frame + length);
  return body;
}

std::vector<BYTE> Mp3FrameBody(BYTE flags, const BYTE* frame, size_t length) {
  std::vector<BYTE> body;
  body.reserve(length + 1);
  body.push_back(flags);
  if (frame && length) body.insert(body.end(), frame, frame + length);
  return body;
}

// The event name followed by the object. Begin adds the same name itself, so it must be given the
// serialized object alone and not this result.
std::string OnMetaDataBody(const ZktScriptObject& metadata) {
  std::string body(reinterpret_cast<const char*>(kOnMetaDataName), sizeof(kOnMetaDataName));
  metadata.AppendTo(body);
  return body;
}

std::string OnFIBody(const char* timecode) {
  // The length is given explicitly because the second byte is zero, which would end a C string.
  // The bytes are a string marker, the 16-bit length 4 and the name.
  std::string body("\x02\x00\x04onFI", 7);
  ComPtr<ZktScriptObject> obj;
  if (SUCCEEDED(ZktScriptObject::Create(obj.put()))) {
    obj->SetString("tc", timecode ? timecode : "");
    obj->AppendTo(body);
  }
  return body;
}

// The result has 25 characters for every input, newline included, because each field is forced to
// a fixed width. An all-zero tm gives "Sun Jan 00 00:00:00 1900".
std::string FormatCreationDate(const std::tm& t) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The remainder keeps the sign in C++, so 7 is added and the remainder taken again: -1 becomes
  // 6. The table index therefore stays in range for any input.
  int wday = (t.tm_wday % 7 + 7) % 7;
  int mon = (t.tm_mon % 12 + 12) % 12;
  long year = static_cast<long>(t.tm_year) + 1900;
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  auto two = [](int v) {
    v = v < 0 ? 0 : (v > 99 ? 99 : v);
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  };
  std::string y = std::to_string(year);
  while (y.size() < 4) y.insert(y.begin(), '0');
  return std::string(kDays[wday]) + ' ' + kMonths[mon] + ' ' + two(t.tm_mday) + ' ' + two(t.tm_hour) + ':' +
         two(t.tm_min) + ':' + two(t.tm_sec) + ' ' + y + '\n';
}

std::string CreationDateNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatCreationDate(local);
}

// Fills the object with the values known at the start. A failed setter does not stop the rest; the
// first failure is what the caller gets.
HRESULT SetStartMetadata(ZktScriptObject* md, const StartMetadata& m) {
  if (!md) return E_POINTER;
  HRESULT hr = S_OK;
  auto keep = [&hr](HRESULT r) {
    if (FAILED(r) && SUCCEEDED(hr)) hr = r;
  };
  if (m.has_video) {
    keep(md->SetNumber("width", m.width));
    keep(md->SetNumber("height", m.height));
    // Without a frame duration the property is left out rather than divided by zero. A duration of
    // 400000 gives 25 frames per second.
    if (m.avg_time_per_frame > 0)
      keep(md->SetNumber("framerate", 10000000.0 / static_cast<double>(m.avg_time_per_frame)));
  }
  // These zeros hold the places of values known only later. An AMF0 number takes the same space
  // whatever its value, which suits the equal-size check in FinishMetadata.
  keep(md->SetNumber("duration", 0));
  keep(md->SetNumber("lasttimestamp", 0));
  keep(md->SetNumber("lastkeyframetimestamp", 0));
  keep(md->SetString("creationdate", m.creation_date.c_str()));
  keep(md->SetString("vtlversion", kVersionText));
  return hr;
}

// Sample blocks needed to reach vt from audio_time, rounded up: 10 ms at 11025 Hz is 110.25 blocks
// and gives 111. The product of span and rate can exceed 64 bits, hence the wider type.
uint64_t PcmBlocksUpTo(REFERENCE_TIME vt, REFERENCE_TIME audio_time, uint32_t rate) {
  if (vt <= audio_time || rate == 0) return 0;
  const unsigned __int128 span = static_cast<unsigned __int128>(static_cast<uint64_t>(vt - audio_time)) * rate;
  return static_cast<uint64_t>((span + 9999999) / 10000000);
}

// Rounds down, opposite to PcmBlocksUpTo, so that the two agree: one block at 44100 Hz lasts 226
// units, and 226 units convert back to one block.
REFERENCE_TIME PcmBlocksDuration(uint64_t blocks, uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<REFERENCE_TIME>(static_cast<unsigned __int128>(blocks) * 10000000 / rate);
}

// Works from bytes, so a partial block counts in proportion. At 4 bytes a block and 44100 Hz,
// 176400 bytes give 10000000 units, one second.
REFERENCE_TIME PcmBytesDuration(uint64_t bytes, uint32_t block_align, uint32_t rate) {
  if (block_align == 0 || rate == 0) return 0;
  return static_cast<REFERENCE_TIME>(static_cast<unsigned __int128>(bytes) * 10000000 /
                                     (static_cast<uint64_t>(block_align) * rate));
}

namespace {
// MSB-first bit reader over a short configuration; reads past the end fail.
class ConfigBits {
 public:
  ConfigBits(const BYTE* p, size_t n) : p_(p), bits_(n * 8) {}
  bool Read(int count, uint32_t* v) {
    // The bound is checked before anything moves, so a failed read leaves both the position and *v
    // as they were. It also keeps pos_ at or below bits_, which left() relies on.
    if (pos_ + static_cast<size_t>(count) > bits_) return false;
    uint32_t r = 0;
    for (int i = 0; i < count; ++i, ++pos_) r = r << 1 | ((p_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    *v = r;
    return true;
  }
  size_t left() const { return bits_ - pos_; }

 private:
  const BYTE* p_;
  size_t bits_, pos_ = 0;
};

// Five bits hold the type, and 31 is an escape: six more bits follow and count from 32. An
// extension of 10 gives type 42.
bool ReadObjectType(ConfigBits& b, uint32_t* type) {
  if (!b.Read(5, type)) return false;
  if (*type != 31) return true;
  uint32_t ext = 0;
  if (!b.Read(6, &ext)) return false;
  *type = 32 + ext;
  return true;
}

// Index 15 means that an explicit 24-bit rate follows. It has to be consumed, or the fields behind
// it would be read from the wrong place.
bool SkipFrequency(ConfigBits& b) {
  uint32_t index = 0, rate = 0;
  return b.Read(4, &index) && (index != 15 || b.Read(24, &rate));
}
}  // namespace

// Samples in one decoded AAC frame, read from the AudioSpecificConfig. The bytes 12 10 hold type
// 2, frequency index 4, two channels and a clear length flag, so the answer is 1024. With spectral
// band replication (SBR) the output doubles: 2B 92 08 starts with type 5 and gives 2048. A
// configuration too short to read falls back to 1024.
uint32_t AacFrameSamples(const BYTE* asc, size_t length) {
  constexpr uint32_t kDefault = 1024;
  if (!asc || length < 2) return kDefault;
  ConfigBits b(asc, length);
  uint32_t type = 0, channels = 0;
  if (!ReadObjectType(b, &type) || !SkipFrequency(b) || !b.Read(4, &channels)) return kDefault;
  bool sbr = false;
  if (type == 5 || type == 29) {  // implicit in the object type: the core type follows
    sbr = true;
    if (!SkipFrequency(b) || !ReadObjectType(b, &type)) return kDefault;
  }
  // GASpecificConfig of the core: the frame length flag first (960 instead of 1024).
  const bool general_audio = type == 1 || type == 2 || type == 3 || type == 4 || type == 6 || type == 7 || type == 17 ||
                             (type >= 19 && type <= 23);
  uint32_t frame = kDefault;
  if (general_audio) {
    uint32_t short_frame = 0, core_coder = 0, delay = 0, extension = 0;
    if (!b.Read(1, &short_frame)) return sbr ? 2 * kDefault : kDefault;
    if (short_frame) frame = 960;
    // What follows can be walked only for the common layouts (a channel configuration, no
    // extension data); the explicit SBR extension sits behind it.
    if (!sbr && channels != 0 && type <= 4 && b.Read(1, &core_coder) && (!core_coder || b.Read(14, &delay)) &&
        b.Read(1, &extension) && !extension && b.left() >= 16) {
      uint32_t sync = 0, ext_type = 0, present = 0;
      // Looks for the sync word, object type 5 and the present bit behind the core configuration.
      // In 13 90 56 E5 A0 the first two bytes describe plain AAC, 56 E5 holds the sync word with
      // type 5, and the next bit is 1, so the frame has 2048 samples.
      if (b.Read(11, &sync) && sync == 0x2B7 && ReadObjectType(b, &ext_type) && ext_type == 5 && b.Read(1, &present))
        sbr = present != 0;
    }
  }
  return sbr ? 2 * frame : frame;
}

// Counts the AAC frames that cover the gap before vt, at least one. A gap of 100 ms at 44100 Hz is
// 4410 samples, which gives 5 frames of 1024. The optional output receives the 4410, not the
// rounded 5120.
uint64_t AacFramesBefore(REFERENCE_TIME vt, REFERENCE_TIME audio_time, uint32_t rate, uint32_t frame_samples,
                         uint64_t* samples) {
  if (frame_samples == 0) frame_samples = 1024;
  uint64_t n = 0;
  if (vt > audio_time) {
    n = static_cast<uint64_t>(static_cast<unsigned __int128>(static_cast<uint64_t>(vt - audio_time)) * rate / 10000000);
  }
  if (n == 0) n = frame_samples;
  if (samples) *samples = n;
  return (n + frame_samples - 1) / frame_samples;
}

bool TimecodeSchedule::Due(REFERENCE_TIME t, REFERENCE_TIME interval) {
  if (t == 0) {
    mark_ = 0;
    return true;
  }
  if (t > mark_ + interval) {
    // The mark advances by one interval and not to t, so late calls catch up one at a time and the
    // grid does not drift. With an interval of 10, a call at 35 while the mark is 10 moves it to
    // 20, and a call at 36 is due again. A time exactly one interval after the mark is not yet
    // due.
    mark_ += interval;
    return true;
  }
  return false;
}

// Sum of the values in the window ending at t. Only the front of the queue is tested, so times
// must not decrease. An entry exactly one window old still counts.
double SlidingWindow::Add(REFERENCE_TIME t, double value) {
  while (!entries_.empty() && entries_.front().first < t - m_window_length) {
    sum_ -= entries_.front().second;
    // Repeated adding and subtracting of doubles can leave a small negative remainder, which is
    // cut to zero.
    if (sum_ < 0) sum_ = 0;
    entries_.pop_front();
  }
  entries_.emplace_back(t, value);
  sum_ += value;
  return sum_;
}

void SlidingWindow::Clear() {
  entries_.clear();
  sum_ = 0;
}

// ---------------------------------------------------------------------------------------------

HRESULT ZktFileWriter::WriteAll(const void* p, size_t n) {
  if (!stream_) return E_POINTER;
  const BYTE* b = static_cast<const BYTE*>(p);
  while (n > 0) {
    // The stream takes a 32-bit count, so larger buffers go out in pieces of at most 1 GiB.
    ULONG chunk = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    ULONG written = 0;
    HRESULT hr = stream_->Write(b, chunk, &written);
    if (FAILED(hr)) return hr;
    // A short write counts as a failure. position_ then excludes the partial piece, so the caller
    // has to seek before writing on.
    if (written != chunk) return kShortWrite;
    b += chunk;
    n -= chunk;
    position_ += chunk;
  }
  return S_OK;
}

HRESULT ZktFileWriter::SeekTo(ULONGLONG pos) {
  if (!stream_) return E_POINTER;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(pos);
  ULARGE_INTEGER now;
  HRESULT hr = stream_->Seek(to, STREAM_SEEK_SET, &now);
  if (FAILED(hr)) return hr;
  // Updated only after a successful seek, so a failed one leaves the last known position.
  position_ = pos;
  return S_OK;
}

// Writes the file header and the metadata tag as one block from offset 0. It remembers where the
// object starts and how long it is, for FinishMetadata.
HRESULT ZktFileWriter::Begin(bool has_audio, bool has_video, const std::string& metadata_object) {
  if (metadata_object.size() + sizeof(kOnMetaDataName) > kMaxDataSize) return E_INVALIDARG;
  HRESULT hr = SeekTo(0);
  if (FAILED(hr)) return hr;
  auto header = FileHeader(has_audio, has_video);
  const uint32_t data_size = static_cast<uint32_t>(metadata_object.size() + sizeof(kOnMetaDataName));
  scratch_.clear();
  scratch_.insert(scratch_.end(), header.begin(), header.end());
  BYTE tag[kTagHeaderSize];
  TagHeader(tag, kTagScript, data_size, 0);
  scratch_.insert(scratch_.end(), tag, tag + kTagHeaderSize);
  scratch_.insert(scratch_.end(), kOnMetaDataName, kOnMetaDataName + sizeof(kOnMetaDataName));
  // The block is written from offset 0, so an offset in the buffer is also the offset in the file.
  m_metadata_pos = scratch_.size();
  m_metadata_size = metadata_object.size();
  scratch_.insert(scratch_.end(), metadata_object.begin(), metadata_object.end());
  const uint32_t prev = static_cast<uint32_t>(kTagHeaderSize + data_size);
  BYTE trailer[4] = {static_cast<BYTE>(prev >> 24), static_cast<BYTE>(prev >> 16), static_cast<BYTE>(prev >> 8),
                     static_cast<BYTE>(prev)};
  scratch_.insert(scratch_.end(), trailer, trailer + 4);
  hr = WriteAll(scratch_.data(), scratch_.size());
  if (FAILED(hr)) SeekTo(0);
  return hr;
}

HRESULT ZktFileWriter::WriteTag(BYTE type, uint32_t time_ms, const void* head, size_t head_length, const void* data,
                                size_t length) {
  if ((head_length && !head) || (length && !data)) return E_POINTER;
  const size_t body = head_length + length;
  if (body > kMaxDataSize) return E_INVALIDARG;
  // Kept so that a failed tag can be rewound and the next write starts where this one did.
  const ULONGLONG start = position_;
  BYTE header[kTagHeaderSize];
  TagHeader(header, type, static_cast<uint32_t>(body), time_ms);
  const uint32_t prev = static_cast<uint32_t>(kTagHeaderSize + body);
  const BYTE trailer[4] = {static_cast<BYTE>(prev >> 24), static_cast<BYTE>(prev >> 16), static_cast<BYTE>(prev >> 8),
                           static_cast<BYTE>(prev)};
  HRESULT hr;
  // Small tags are joined in the scratch buffer and go out in one write. Larger ones are written
  // in parts, which spares copying the payload.
  if (body <= kCoalesceLimit) {
    scratch_.resize(kTagHeaderSize + body + kTagTrailerSize);
    BYTE* p = scratch_.data();
    std::memcpy(p, header, kTagHeaderSize);
    if (head_length) std::memcpy(p + kTagHeaderSize, head, head_length);
    if (length) std::memcpy(p + kTagHeaderSize + head_length, data, length);
    std::memcpy(p + kTagHeaderSize + body, trailer, kTagTrailerSize);
    hr = WriteAll(p, scratch_.size());
  } else {
    hr = WriteAll(header, kTagHeaderSize);
    if (SUCCEEDED(hr) && head_length) hr = WriteAll(head, head_length);
    if (SUCCEEDED(hr)) hr = WriteAll(data, length);
    if (SUCCEEDED(hr)) hr = WriteAll(trailer, kTagTrailerSize);
  }
  if (FAILED(hr)) SeekTo(start);  // best effort; the caller ends file output either way
  return hr;
}

HRESULT ZktFileWriter::FinishMetadata(const std::string& metadata_object) {
  // The object is overwritten in place. A longer one would run into the tag's trailing size, and a
  // shorter one would leave old bytes inside the tag.
  if (metadata_object.size() != m_metadata_size) return E_BOUNDS_METADATA;
  const ULONGLONG end = position_;
  HRESULT hr = SeekTo(m_metadata_pos);
  if (FAILED(hr)) return hr;
  hr = WriteAll(metadata_object.data(), metadata_object.size());
  // The position is restored even when the write failed; the write error is then reported before
  // any seek error.
  HRESULT back = SeekTo(end);
  if (FAILED(hr)) return hr;
  if (FAILED(back)) return back;
  ULARGE_INTEGER size;
  size.QuadPart = end;
  // Cuts off whatever lies beyond the last complete tag, such as the rest of a failed tag that was
  // rewound.
  hr = stream_->SetSize(size);
  return hr == E_NOTIMPL ? S_OK : hr;  // a stream without SetSize already ends at `end`
}

}  // namespace vtl::zktmux::zkt
