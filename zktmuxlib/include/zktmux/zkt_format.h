// The ZKT container: file header, tag layout, tag-body header bytes of video and audio, codec
// sequence headers, script-data bodies, the start metadata, and a tag writer over an IStream
// that reports write failures so that the multiplexer can end file output cleanly.
#pragma once

#include <array>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"
#include "dshow/ole.h"
#include "zktmux/script_object.h"

namespace vtl::zktmux::zkt {

constexpr BYTE kTagAudio = 8;
constexpr BYTE kTagVideo = 9;
constexpr BYTE kTagScript = 18;

constexpr size_t kFileHeaderSize = 13;
constexpr size_t kTagHeaderSize = 11;
constexpr size_t kTagTrailerSize = 4;
// The data size is a 24-bit field; a longer body cannot be represented as one tag.
constexpr uint32_t kMaxDataSize = 0xFFFFFF;

constexpr BYTE kHeaderFlagVideo = 0x01;
constexpr BYTE kHeaderFlagAudio = 0x04;

inline constexpr char kVersionText[] = "2.5.0.2086";

// Video codec ids of the video tag's first byte.
enum VideoCodecId : int {
  kCodecNone = 0,
  kCodecH263 = 2,
  kCodecScreen = 3,
  kCodecVp6 = 4,
  kCodecVp6Alpha = 5,
  kCodecAvc = 7
};

constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<BYTE>(a)) | (static_cast<uint32_t>(static_cast<BYTE>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<BYTE>(c)) << 16) | (static_cast<uint32_t>(static_cast<BYTE>(d)) << 24);
}

// File header: "ZKT", version 1, flags (0x04 audio, 0x01 video), header size 9, previous tag size 0.
std::array<BYTE, kFileHeaderSize> FileHeader(bool has_audio, bool has_video);

// The 11-byte tag header: type, UI24 data size, UI24 low time bits, UI8 time extension, UI24 0.
void TagHeader(BYTE out[kTagHeaderSize], BYTE type, uint32_t data_size, uint32_t time_ms);

// Millisecond time stamps. Video: the reference time divided by 10,000 (truncating toward
// zero) as an unsigned 32-bit value. Audio: reference time x 0.0001 truncated; negative and
// out-of-range times give 0 and 0xFFFFFFFF rather than an undefined conversion.
uint32_t VideoTimeMs(REFERENCE_TIME t);
uint32_t AudioTimeMs(REFERENCE_TIME t);

// --- video ---------------------------------------------------------------------------------

// Codec id for the FOURCC of a video connection, kCodecNone for one the multiplexer refuses.
int VideoCodecIdFromFourcc(uint32_t fourcc);
// Columns (high nibble) and rows (low nibble) by which the 16-aligned coded picture exceeds
// the frame size; 0 for a dimension that is already a multiple of 16 (or not positive).
BYTE SizeAdjustment(LONG width, LONG height);
// First byte of a video body: codec id | 0x10 for a key frame, | 0x20 otherwise.
constexpr BYTE VideoFlags(int codec_id, bool key) { return static_cast<BYTE>((codec_id & 0x0F) | (key ? 0x10 : 0x20)); }
// Bytes the multiplexer puts in front of an encoder sample: 1 for AVC, 2 for the others.
constexpr size_t VideoPrefixSize(int codec_id) { return codec_id == kCodecAvc ? 1 : 2; }
// Writes the video body header in front of the encoder data. `prefix_room` is how many bytes
// precede `data` in its buffer; returns the body start, or nullptr when they do not fit.
BYTE* PutVideoPrefix(BYTE* data, size_t prefix_room, int codec_id, bool key, BYTE size_adjustment);
// The AVC sequence header body: 0x17, 0x00, 0x00 0x00 0x00 and the decoder configuration record.
std::vector<BYTE> AvcSequenceHeaderBody(const BYTE* record, size_t length);

// --- audio ---------------------------------------------------------------------------------

enum class AudioCodec { Pcm, Mp3, Aac, Nellymoser };

struct AudioParams {
  AudioCodec codec;
  uint32_t samples_per_sec;
  uint16_t bits_per_sample;
  uint16_t channels;
};

// The audio flags byte of a connection, or nothing when the combination is refused:
// format bits, rate bits (0x0C for AAC whatever the rate; 8000 Hz only for MP3 and
// Nellymoser), size bit (16 or 0 bits; 0 refused for PCM), channel bit (stereo refused for
// Nellymoser; always set for AAC).
std::optional<BYTE> AudioFlags(const AudioParams& p);
// Nellymoser 64-byte frames per tag by rate: 1 up to 11025 Hz, 2 at 22050 Hz, else 4.
uint32_t NellymoserFramesPerTag(uint32_t samples_per_sec);
// AAC sequence header body: flags, 0x00, AudioSpecificConfig.
std::vector<BYTE> AacSequenceHeaderBody(BYTE flags, const BYTE* asc, size_t length);
// AAC raw frame body: flags, 0x01, frame. MP3 body: flags, frame.
std::vector<BYTE> AacFrameBody(BYTE flags, const BYTE* frame, size_t length);
std::vector<BYTE> Mp3FrameBody(BYTE flags, const BYTE* frame, size_t length);

// --- script data -----------------------------------------------------------------------------

// 0x02, UI16 10, "onMetaData": the 13 bytes in front of the metadata object.
inline constexpr BYTE kOnMetaDataName[13] = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};
std::string OnMetaDataBody(const ZktScriptObject& metadata);
// 0x02, UI16 4, "onFI", then an object with the single string property "tc".
std::string OnFIBody(const char* timecode);

// "creationdate": asctime layout with a zero-padded day, English names, 24 characters and a
// line feed, whatever the process locale (e.g. "Wed Jan 02 02:03:55 1980\n").
std::string FormatCreationDate(const std::tm& local_time);
std::string CreationDateNow();

// The properties a stream start puts into the metadata object, in this order: "width",
// "height" and "framerate" (video only; framerate only for a positive frame duration),
// "duration", "lasttimestamp", "lastkeyframetimestamp" (0), "creationdate", "vtlversion".
struct StartMetadata {
  bool has_video = false;
  LONG width = 0;
  LONG height = 0;
  REFERENCE_TIME avg_time_per_frame = 0;
  std::string creation_date;
};
HRESULT SetStartMetadata(ZktScriptObject* metadata, const StartMetadata& m);

// --- timing of the audio writers and time codes -------------------------------------------

// PCM sample blocks needed to reach time `vt` from `audio_time`: ceil((vt - audio_time) x rate /
// 10^7), 0 when vt is not later. Computed in integers so that no block is lost to rounding.
uint64_t PcmBlocksUpTo(REFERENCE_TIME vt, REFERENCE_TIME audio_time, uint32_t samples_per_sec);
// Duration of `blocks` sample blocks in 100-ns units, truncated.
REFERENCE_TIME PcmBlocksDuration(uint64_t blocks, uint32_t samples_per_sec);
// Duration of `bytes` of PCM in 100-ns units, truncated (the interleaver's reach test).
REFERENCE_TIME PcmBytesDuration(uint64_t bytes, uint32_t block_align, uint32_t samples_per_sec);
// The samples one AAC frame covers at the connection's rate (the rate the encoder takes in),
// read from its AudioSpecificConfig: 1024 for AAC-LC (960 with the short frame flag), twice
// that when spectral band replication is signalled (object type 5 or 29, or the explicit
// extension 0x2B7 with sbrPresentFlag), since the core then codes half the rate. 1024 when
// the configuration is missing or cannot be read.
uint32_t AacFrameSamples(const BYTE* asc, size_t length);
// AAC frames to write before a video frame at `vt` when the head audio frame starts at
// `audio_time`, with frames of `frame_samples` samples at `samples_per_sec`:
// n = (vt - audio_time) x rate x 10^-7 truncated (one frame when that is 0), then
// ceil(n / frame_samples). Also returns n, which is compared with the pending AAC samples.
uint64_t AacFramesBefore(REFERENCE_TIME vt, REFERENCE_TIME audio_time, uint32_t samples_per_sec, uint32_t frame_samples,
                         uint64_t* samples);

// The time-code schedule: due at time 0 (which resets the mark to 0), and afterwards whenever
// t is later than mark + interval, the mark then advancing by one interval (not to t), so that
// after a gap the following frames are due until the mark catches up.
class TimecodeSchedule {
 public:
  bool Due(REFERENCE_TIME t, REFERENCE_TIME interval);
  REFERENCE_TIME mark() const { return mark_; }

 private:
  REFERENCE_TIME mark_ = 0;
};

// --- statistics windows ----------------------------------------------------------------------

// A FIFO of (time, value) entries with a running sum over the last `length` 100-ns units.
class SlidingWindow {
 public:
  explicit SlidingWindow(REFERENCE_TIME length = 10000000) : m_window_length(length) {}
  void set_length(REFERENCE_TIME length) { m_window_length = length; }
  // Drops entries older than t - length, then appends (t, value). Returns the new sum.
  double Add(REFERENCE_TIME t, double value);
  void Clear();
  double sum() const { return sum_; }
  // The time of the oldest entry left (0 when empty).
  REFERENCE_TIME oldest() const { return entries_.empty() ? 0 : entries_.front().first; }

 private:
  REFERENCE_TIME m_window_length;
  std::deque<std::pair<REFERENCE_TIME, double>> entries_;
  double sum_ = 0;
};

// --- file writing ------------------------------------------------------------------------------

// Writes a ZKT file through an IStream. Each tag goes out as one write when the body is up to
// kCoalesceLimit bytes (header, body and trailer assembled in a reused buffer), else as three.
// A failing or short write moves the stream back to the start of the tag and is returned, so
// the caller can end file output; nothing of a failed tag stays counted in the position.
class ZktFileWriter {
 public:
  static constexpr size_t kCoalesceLimit = 1 << 20;
  // Short writes are reported with this code.
  static constexpr HRESULT kShortWrite = STG_E_MEDIUMFULL;

  explicit ZktFileWriter(IStream* stream) : stream_(stream) {}

  // File header, then the onMetaData tag at offset 13 with time stamp 0 whose body is
  // `kOnMetaDataName` and the serialised metadata as it stands at the start. Writing the
  // object now (rather than leaving a hole) keeps the file readable if the end never comes.
  HRESULT Begin(bool has_audio, bool has_video, const std::string& metadata_object);
  // One tag of `type` with body = head (may be empty) followed by data.
  HRESULT WriteTag(BYTE type, uint32_t time_ms, const void* data, size_t length) {
    return WriteTag(type, time_ms, nullptr, 0, data, length);
  }
  HRESULT WriteTag(BYTE type, uint32_t time_ms, const void* head, size_t head_length, const void* data, size_t length);
  // Rewrites the onMetaData object in its reserved space, moves back and sets the stream size
  // there. The object must serialise to the length it had at the start: a different length
  // cannot fit and is refused with E_BOUNDS_METADATA, leaving the start object in place.
  static constexpr HRESULT E_BOUNDS_METADATA = static_cast<HRESULT>(0x8007007Au);  // insufficient buffer
  HRESULT FinishMetadata(const std::string& metadata_object);

  ULONGLONG position() const { return position_; }
  ULONGLONG metadata_pos() const { return m_metadata_pos; }
  size_t metadata_size() const { return m_metadata_size; }

 private:
  HRESULT WriteAll(const void* p, size_t n);
  HRESULT SeekTo(ULONGLONG pos);

  IStream* stream_;
  ULONGLONG position_ = 0;
  ULONGLONG m_metadata_pos = 0;
  size_t m_metadata_size = 0;
  std::vector<BYTE> scratch_;
};

}  // namespace vtl::zktmux::zkt
