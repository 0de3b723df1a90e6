#include "zktmux/zkm_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "win/output_file.h"
#include "win/text.h"
#include "zktmux/zkm_journal.h"
#include "zktmux/zkt_format.h"

namespace vtl::zktmux::zkm {

namespace {

constexpr int kVideoTrack = 0, kAudioTrack = 1, kDataTrack = 2;
constexpr uint64_t kSecondsFrom1904To1970 = 2082844800ull;
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Unsigned Exp-Golomb reader over the bytes of a NAL unit after its header.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Ue(uint32_t* v) {
    int zeros = 0;
    for (;;) {
      int b = Bit();
      if (b < 0) return false;
      if (b == 1) break;
      if (++zeros > 31) return false;
    }
    uint64_t value = 1;
    for (int i = 0; i < zeros; ++i) {
      int b = Bit();
      if (b < 0) return false;
      value = (value << 1) | static_cast<uint64_t>(b);
    }
    *v = static_cast<uint32_t>(value - 1);
    return true;
  }

 private:
  int Bit() {
    if (pos_ >= n_ * 8) return -1;
    int b = (p_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// True when the sample is a well-formed chain of 4-byte-length-prefixed NAL units.
bool NalChainIsConsistent(const uint8_t* s, uint32_t n) {
  uint64_t pos = 0;
  while (pos + 4 <= n) {
    uint64_t len = Be32(s + pos);
    if (len == 0 || pos + 4 + len > n) return false;
    pos += 4 + len;
  }
  return pos == n;
}

// Cut to the first `max` characters of UTF-8 text without splitting a character.
std::string CutCharacters(const char* text, size_t max) {
  std::string s(text);
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == max) return s.substr(0, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++chars;
  }
  return s;
}

int64_t ClampReserve(double bytes) {
  if (!(bytes > 0)) return 0;
  if (bytes > static_cast<double>(ZkmWriter::reserve_cap)) return ZkmWriter::reserve_cap;
  return static_cast<int64_t>(bytes);
}

uint64_t ToUnits(double seconds, uint32_t scale) {
  if (!(seconds > 0)) return 0;
  double v = seconds * scale;
  if (v >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

int64_t ZkmWriter::reserve_cap = 64ll << 20;
uint64_t ZkmWriter::gap_before_media_data = 0;

struct ZkmWriter::Track {
  PairTable stts{Type("stts")};
  PairTable ctts{Type("ctts")};
  SizeTable stsz;
  ChunkTable stsc;
  OffsetTable co64;
  SyncTable stss;
  uint32_t pending = 0;  // samples of the chunk being filled
  uint32_t samples = 0;
  uint32_t last_ms = 0;  // time stamp of the last sample written
  uint64_t prev_end_ms = 0;
  uint32_t remainder = 0;
  uint32_t time_scale = 1;
  uint64_t duration = 0;
  // Composition offsets (video).
  bool anchor_pending = false;
  uint32_t b_count = 0;
  uint32_t default_duration = 1000;

  TableBox* tables[6] = {&stts, &ctts, &stss, &stsc, &stsz, &co64};
  void CloseChunk() {
    if (pending) {
      stsc.Append(static_cast<uint32_t>(co64.entry_count()), pending);
      pending = 0;
    }
  }
};

bool ZkmCondition(bool has_video, int video_codec_id, bool audio_is_aac) {
  return has_video ? video_codec_id == 7 : audio_is_aac;
}

AudioTrackParams MakeAudioTrackParams(uint32_t rate, uint16_t channels, uint32_t aac_frame_samples) {
  AudioTrackParams a;
  a.channel_code = channels == 1 ? 4 : 3;
  a.sample_size = 16;
  a.sample_rate = static_cast<int32_t>(rate);
  a.time_scale = static_cast<int32_t>(rate);
  // MP3: 1152 samples a frame at 44100 Hz, 576 at the lower rates it is offered at.
  a.half_frame = aac_frame_samples ? static_cast<int32_t>(aac_frame_samples / 2) : rate == 44100 ? 576 : 288;
  a.bit_rate = 0;
  return a;
}

VideoTrackParams MakeVideoTrackParams(int32_t width, int32_t height, double frame_rate) {
  VideoTrackParams v;
  v.width = width;
  v.height = height;
  v.reserve_doubling = 0;
  double scale = frame_rate * 1000.0;
  v.time_scale = (scale >= 1.0 && scale < 2147483647.0) ? static_cast<int32_t>(scale) : 15000;
  v.sample_duration = 1000;
  return v;
}

ZkmWriter::ZkmWriter()
    : video_(std::make_unique<Track>()), audio_(std::make_unique<Track>()), data_(std::make_unique<Track>()) {}

ZkmWriter::~ZkmWriter() {
  // A writer destroyed unfinished leaves its journal, so that its file can still be recovered.
  EndJournal(false);
  if (stream_owner_) stream_owner_->Close();
}

int ZkmWriter::Fail(uint32_t code) {
  if (!error_) error_ = code;
  return static_cast<int>(error_);
}

int ZkmWriter::SetSink(void* log) {
  if (!log) return static_cast<int>(0x80004005u);  // E_FAIL
  sink_ = log;
  return 0;
}

int ZkmWriter::Open(int audio_present, int video_present, int data_present, int metadata_present, int audio_codec,
                    int video_codec_flag, const AudioTrackParams& audio, const VideoTrackParams& video,
                    const wchar_t* file_name, double duration, int time_scale) {
  (void)video_codec_flag;  // always AVC
  if (open_ || stream_owner_) return Fail(kErrOpen);
  if (!file_name) return Fail(kErrNullArgument);
  auto file = std::make_unique<Win32File>(Win32File::kCreateAlways, false);
  uint32_t r = file->Open(file_name);
  if (Failed(r)) return Fail(r);
  stream_owner_ =
      std::make_unique<BufferedOutputStream>(file.release(), 4096, BufferedOutputStream::kBigEndian, 0, true, true);
  stream_ = stream_owner_.get();

  has_audio_ = audio_present != 0;
  has_video_ = video_present != 0;
  has_data_ = data_present != 0;
  has_metadata_ = metadata_present != 0;
  audio_codec_ = audio_codec;
  movie_time_scale_ = time_scale > 0 ? static_cast<uint32_t>(time_scale) : 1;
  movie_duration_ = ToUnits(duration, movie_time_scale_);
  creation_time_ = static_cast<uint64_t>(std::time(nullptr)) + kSecondsFrom1904To1970;

  vparams_ = video;
  if (vparams_.time_scale <= 0) vparams_.time_scale = 15000;
  if (vparams_.sample_duration <= 0) vparams_.sample_duration = 1000;
  aparams_ = audio;
  if (aparams_.sample_rate <= 0) aparams_.sample_rate = 44100;
  if (aparams_.time_scale <= 0) aparams_.time_scale = aparams_.sample_rate;
  if (aparams_.half_frame <= 0) aparams_.half_frame = 576;

  // "ftyp": major brand "zkm ", minor 0, compatible "isom", "mp42", "m4v ".
  BytesBox ftyp(Type("ftyp"),
                Bytes().type(Type("zkm ")).u32(0).type(Type("isom")).type(Type("mp42")).type(Type("m4v ")).v);
  ftyp.Write(*stream_);
  if (gap_before_media_data >= 16) {
    stream_->Write32(1);
    stream_->Write(4, "free");
    stream_->Write64(gap_before_media_data);
    stream_->Seek(stream_->tell() + gap_before_media_data - 16);
  }
  mdat_.data_size = 0;
  mdat_.WriteRemembered(*stream_);

  SetUpVideo(0);
  SetUpAudio(0);
  SetUpData();
  if (stream_->Flush(false)) return Fail(stream_->error());
  // Only a regular file gets a journal and a reserve (not a device such as /dev/null).
  struct stat st {};
  if (fstat(stream_->file()->fd(), &st) == 0 && S_ISREG(st.st_mode)) {
    reserving_ = true;
    StartJournal(stream_->file()->path());
    ReserveFor(0);
  }
  if (error_) {
    EndJournal(true);  // a file that never started is nothing to recover
    return static_cast<int>(error_);
  }
  open_ = true;
  return 0;
}

// --- journal and reserve ------------------------------------------------------------------------

namespace {
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
bool IsDiskFull(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }
// Allocates [from, to) of `fd` without changing its size: 0, or the errno.
int Allocate(int fd, uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0 ? 0 : errno;
}
// Keeps `fd` allocated up to `need` at least, `step` further when the disk has it (so that this
// happens now and then, not for every sample): 0, or the errno.
int AllocateAhead(int fd, uint64_t from, uint64_t need, uint64_t step, uint64_t* reserved_end) {
  if (need <= *reserved_end) return 0;
  int e = Allocate(fd, from, need + step);
  if (e == 0) {
    *reserved_end = need + step;
  } else if (IsDiskFull(e) && (e = Allocate(fd, from, need)) == 0) {
    *reserved_end = need;  // the last of the disk
  }
  return e;
}
// A file-size limit (ulimit -f) ends the file as a full disk does, but room allocated ahead does
// not hold against it: EFBIG when `end` lies past it.
int FileSizeLimitError(uint64_t end) {
  rlimit r{};
  return getrlimit(RLIMIT_FSIZE, &r) == 0 && r.rlim_cur != RLIM_INFINITY && end > r.rlim_cur ? EFBIG : 0;
}
constexpr uint64_t kReserveStep = 4u << 20;  // the media data's reserve grows by this much at a time
constexpr uint64_t kJournalStep = 16u << 10;
}  // namespace

void ZkmWriter::StartJournal(const std::string& path) {
  journal_path_ = JournalPath(path);
  // A journal left by an earlier file of this name belongs to a file that was just replaced.
  ::unlink(journal_path_.c_str());
  journal_fd_ = vtl::win::OpenOutputFile(journal_path_.c_str(), O_WRONLY, vtl::win::IfExists::kTruncate, 0644);
  if (journal_fd_ < 0) {
    // Without a journal the file is written as before; only its recovery is lost.
    journal_path_.clear();
    return;
  }
  JournalHeader h;
  h.has_audio = has_audio_;
  h.has_video = has_video_;
  h.has_data = has_data_;
  h.audio_codec = audio_codec_ == 0 ? 0 : 1;
  h.video = vparams_;
  h.audio = aparams_;
  h.mdat_position = mdat_.position();
  h.creation_time = creation_time_;
  journal_pending_ = EncodeJournalHeader(h);
  journal_flushed_ms_ = NowMs();
  JournalFlush();
}

// The records of the last second go to the system in one write: a killed process or a crash
// loses nothing the system has. No fsync: on the streaming thread, which holds the multiplexer's
// lock, a sync can stall capture for as long as the disk takes; after a power loss recovery
// keeps the journaled samples that reached the disk.
void ZkmWriter::JournalFlush() {
  journal_flushed_ms_ = NowMs();
  if (journal_fd_ < 0 || journal_pending_.empty()) return;
  size_t done = 0;
  while (done < journal_pending_.size()) {
    ssize_t n = ::pwrite(journal_fd_, journal_pending_.data() + done, journal_pending_.size() - done,
                         static_cast<off_t>(journal_written_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && IsDiskFull(errno)) {
        disk_full_ = true;
        Fail(kErrDiskFull);
      }
      // The journal is given up (the file itself goes on); a partial record is cut off.
      if (::ftruncate(journal_fd_, static_cast<off_t>(journal_written_)) != 0) {
      }
      ::close(journal_fd_);
      journal_fd_ = -1;
      journal_pending_.clear();
      return;
    }
    done += static_cast<size_t>(n);
  }
  journal_written_ += done;
  journal_pending_.clear();
}

void ZkmWriter::EndJournal(bool remove) {
  if (journal_fd_ >= 0) {
    if (!remove) JournalFlush();
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
  }
  if (remove && !journal_path_.empty()) ::unlink(journal_path_.c_str());
  journal_pending_.clear();
}

uint64_t ZkmWriter::DataEnd() const { return mdat_.position() + 16 + mdat_.data_size; }

// An upper bound of the movie box Finish would write now (with two seconds more of each track):
// the tables' entries, the reserves of the closing set-up, and the rest (headers, sample
// descriptions, six metadata items of at most 254 characters) well within 16 KiB.
uint64_t ZkmWriter::IndexBound() const {
  uint64_t n = 16384 + avcc_.size() + asc_.size();
  for (const Track* t : {video_.get(), audio_.get(), data_.get()})
    for (const TableBox* table : t->tables) n += 64 + table->entry_count() * table->entry_size();
  const double video_s = video_->last_ms / 1000.0 + 2, audio_s = audio_->last_ms / 1000.0 + 2;
  const double x = static_cast<double>(vparams_.time_scale) / vparams_.sample_duration * video_s * 1.2;
  const double gv = vparams_.reserve_doubling == 1 ? std::floor(2 * x) : std::floor(x);
  n += static_cast<uint64_t>(ClampReserve(8 * gv) + 2 * ClampReserve(4 * gv));
  const double ga = std::floor(audio_s * aparams_.time_scale / aparams_.half_frame * 1.2);
  n += static_cast<uint64_t>(ClampReserve(4 * ga));
  const double k = 1 + std::floor(audio_s * aparams_.bit_rate * 1.2 * 0.0000125);
  n += 2 * static_cast<uint64_t>(100 + ClampReserve(8 * k) + ClampReserve(12 * k));
  return n;
}

// Before `length` bytes of media data: the file keeps allocated room for them and the movie
// box behind them (below the file-size limit too), and the journal room for its next records.
// False (the writer failed: a full disk, or a failing one) when it cannot.
bool ZkmWriter::ReserveFor(uint64_t length) {
  if (!reserving_ || replaying_) return true;
  const int fd = stream_->file()->fd();
  const uint64_t from = DataEnd();
  const uint64_t need = from + length + IndexBound();
  int e = FileSizeLimitError(need);
  if (e == 0) e = AllocateAhead(fd, from, need, kReserveStep, &reserved_end_);
  if (e == 0 && journal_fd_ >= 0)
    e = AllocateAhead(journal_fd_, journal_written_, journal_written_ + journal_pending_.size() + 4096, kJournalStep,
                      &journal_reserved_);
  if (e == 0) return true;
  if (e == EOPNOTSUPP || e == ENOSYS || e == ENODEV || e == EINVAL) {
    reserving_ = false;  // a file system that cannot allocate ahead: written as it comes
    return true;
  }
  if (!IsDiskFull(e)) {
    Fail(kErrWrite);  // the disk fails (EIO...): not said to be full
    return false;
  }
  disk_full_ = true;
  Fail(kErrDiskFull);
  return false;
}

void ZkmWriter::SetUpVideo(double seconds) {
  Track& t = *video_;
  t.time_scale = static_cast<uint32_t>(vparams_.time_scale);
  t.duration = ToUnits(seconds, t.time_scale);
  t.default_duration = static_cast<uint32_t>(vparams_.sample_duration);
  if (has_video_) {
    movie_time_scale_ = t.time_scale;
    movie_duration_ = t.duration;
  }
  double x = static_cast<double>(t.time_scale) / vparams_.sample_duration * seconds * 1.2;
  double g = vparams_.reserve_doubling == 1 ? std::floor(2 * x) : std::floor(x);
  t.stts.set_reserve(8);
  t.ctts.set_reserve(ClampReserve(8 * g));
  t.stsz.set_reserve(ClampReserve(4 * g));
  t.stss.set_reserve(ClampReserve(4 * g));
  t.stsc.set_reserve(60);
  t.co64.set_reserve(40);
}

void ZkmWriter::SetUpAudio(double seconds) {
  Track& t = *audio_;
  t.time_scale = static_cast<uint32_t>(aparams_.time_scale);
  t.duration = ToUnits(seconds, t.time_scale);
  if (has_audio_) {
    movie_time_scale_ = t.time_scale;
    movie_duration_ = t.duration;
  }
  double g = std::floor(seconds * t.time_scale / aparams_.half_frame * 1.2);
  t.stts.set_reserve(8);
  t.stsz.set_reserve(ClampReserve(4 * g));
  t.stsc.set_reserve(60);
  t.co64.set_reserve(40);
  if (has_video_) {
    double k = 1 + std::floor(seconds * aparams_.bit_rate * 1.2 * 0.0000125);
    for (Track* tr : {video_.get(), audio_.get()}) {
      tr->co64.set_reserve(ClampReserve(8 * k));
      tr->stsc.set_reserve(ClampReserve(12 * k));
    }
  }
}

void ZkmWriter::SetUpData() {
  Track& t = *data_;
  t.time_scale = 1;
  t.duration = 1;
  t.stts.set_reserve(8);
  t.stsz.set_reserve(4);
  t.stsc.set_reserve(12);
  t.co64.set_reserve(8);
}

int ZkmWriter::WriteTag(int kind, int codec_flag, const uint8_t* body, uint32_t length, uint32_t time_ms) {
  if (!open_) return 0;
  if (error_) return static_cast<int>(error_);
  if (!body || length == 0) return 0;
  int regular;
  if (kind == kVideo) {
    if (length < 2) return 0;
    regular = body[1] != 0;
  } else if (kind == kAudio) {
    if (codec_flag == 1) {
      if (length < 2) return 0;
      regular = body[1];
    } else {
      regular = codec_flag == 0 ? 1 : 0;
    }
  } else {
    regular = 0;
  }
  return AddSample(kind == kVideo ? kVideo : kind == kAudio ? kAudio : kData, body, length, regular, time_ms);
}

uint32_t ZkmWriter::TimeDelta(Track& t, uint32_t time_ms, uint32_t scale, uint32_t frame_ms) {
  uint64_t end = uint64_t{time_ms} + frame_ms;
  uint64_t dms = end > t.prev_end_ms ? end - t.prev_end_ms : 0;
  t.prev_end_ms = end;
  unsigned __int128 prod = static_cast<unsigned __int128>(dms) * scale;
  uint64_t delta = static_cast<uint64_t>(prod / 1000);
  t.remainder += static_cast<uint32_t>(prod % 1000);
  if (t.remainder >= 1000) {
    t.remainder -= 1000;
    ++delta;
  }
  return delta > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(delta);
}

// Composition offsets count in nominal frames, whatever the time since the frame before: an
// offset taken from a frame's own distance would let a frame that follows a skip be shown at
// or after the next one (frames skipped before a key frame gave two frames one presentation
// time).
void ZkmWriter::VideoIdrStep() {
  Track& t = *video_;
  const uint32_t frame = t.default_duration;
  if (t.anchor_pending && t.b_count > 0) {
    t.ctts.Append(1, frame * (t.b_count + 1));
    t.ctts.Append(t.b_count, 0);
    t.ctts.Append(1, frame);
  } else if (t.anchor_pending) {
    t.ctts.Append(2, frame);
  } else {
    t.ctts.Append(1, frame);
  }
  t.anchor_pending = false;
  t.b_count = 0;
}

void ZkmWriter::VideoPStep() {
  Track& t = *video_;
  if (t.anchor_pending) {
    t.ctts.Append(1, t.default_duration * (t.b_count + 1));
    if (t.b_count > 0) t.ctts.Append(t.b_count, 0);
  }
  t.anchor_pending = true;
  t.b_count = 0;
}

int ZkmWriter::AppendSample(Track& t, int track_index, const uint8_t* data, uint32_t length, bool rewrite_length,
                            uint32_t time_ms) {
  BufferedOutputStream& s = *stream_;
  // A file that lost its name takes nothing more: the samples would reach nobody.
  if (!replaying_ && s.file() && removal_.Removed(s.file()->fd(), s.file()->path())) return Fail(kErrRemoved);
  // Nothing of a sample is written or counted unless the room for it and the index is kept.
  if (!ReserveFor(length)) return static_cast<int>(error_);
  const uint64_t offset = replaying_ ? DataEnd() : s.tell();
  t.last_ms = time_ms;
  if (track_index != last_track_) {
    t.co64.Append(offset);
    // The chunk this track filled before is closed under its own number.
    if (t.pending) {
      t.stsc.Append(static_cast<uint32_t>(t.co64.entry_count() - 1), t.pending);
      t.pending = 0;
    }
    last_track_ = track_index;
  }
  ++t.pending;
  mdat_.data_size += length;
  if (replaying_) return 0;
  if (rewrite_length) {
    s.Write32(length - 4);
    s.Write(length - 4, data + 4);
  } else {
    s.Write(length, data);
  }
  mdat_.Rewrite(s);
  if (s.error()) return Fail(s.error());
  // The sample's bytes are with the system (the header rewrite flushed them): now the journal
  // may name it.
  if (journal_fd_ >= 0) {
    AppendSampleRecord(journal_pending_, JournalSample{static_cast<uint8_t>(track_index), length, time_ms, offset});
    if (NowMs() - journal_flushed_ms_ >= 1000) JournalFlush();
  }
  return 0;
}

int ZkmWriter::AddSample(int track, const uint8_t* body, uint32_t length, int regular, uint32_t time_ms) {
  if (!open_) return 0;
  if (error_) return static_cast<int>(error_);
  if (!body) return 0;
  if (track == kVideo) {
    if (length < 5) return 0;
    const uint8_t* s = body + 5;
    const uint32_t n = length - 5;
    if (!regular) {
      avcc_.assign(s, s + n);
      if (journal_fd_ >= 0 && n <= kMaxConfig) AppendConfigRecord(journal_pending_, 'A', s, n);
      return 0;
    }
    return AddStripped(kVideo, s, n, time_ms);
  }
  if (track == kAudio) {
    const uint32_t strip = audio_codec_ == 1 ? 2 : 1;
    if (length < strip) return 0;
    const uint8_t* s = body + strip;
    const uint32_t n = length - strip;
    if (!regular) {
      if (audio_codec_ == 1) {
        asc_.assign(s, s + n);
        if (journal_fd_ >= 0 && n <= kMaxConfig) AppendConfigRecord(journal_pending_, 'C', s, n);
      }
      return 0;
    }
    return AddStripped(kAudio, s, n, time_ms);
  }
  return AddStripped(kData, body, length, time_ms);
}

// One sample without its tag-body header, as the media data holds it (and as recovery reads
// it back from there).
int ZkmWriter::AddStripped(int track, const uint8_t* s, uint32_t n, uint32_t time_ms) {
  if (track == kVideo) {
    if (n < 5) return 0;  // no NAL unit: an empty frame is not a sample
    Track& t = *video_;
    // Find the first slice NAL when the sample is a proper chain of length-prefixed units;
    // otherwise the sample is one NAL unit whose length is rewritten.
    const bool chain = NalChainIsConsistent(s, n);
    const uint8_t* nal = s + 4;
    uint32_t nal_len = n - 4;
    if (chain) {
      for (uint32_t pos = 0; pos + 4 < n;) {
        uint32_t len = Be32(s + pos);
        int type = s[pos + 4] & 0x1F;
        if (type == 1 || type == 5) {
          nal = s + pos + 4;
          nal_len = len;
          break;
        }
        pos += 4 + len;
      }
    }
    int r = AppendSample(t, kVideoTrack, s, n, !chain, time_ms);
    if (r) return r;
    t.stsz.Append(n);
    const uint32_t number = ++t.samples;
    const uint32_t frame_ms =
        static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(vparams_.sample_duration)} * 1000 / t.time_scale);
    const uint32_t delta = TimeDelta(t, time_ms, t.time_scale, frame_ms);
    const int type = nal[0] & 0x1F;
    t.stts.Append(1, delta);
    if (type == 5) {
      VideoIdrStep();
      t.stss.Append(number);
    } else {
      uint32_t first_mb = 0, slice_type = 0;
      BitReader br(nal + 1, nal_len - 1);
      bool parsed = type == 1 && br.Ue(&first_mb) && br.Ue(&slice_type);
      if (parsed && (slice_type == 1 || slice_type == 6)) {
        ++t.b_count;  // B slice: displayed before the pending anchor
      } else {
        // P slices, and every other kind (I, SP, SI, non-slice units): a reference frame that
        // takes the anchor's place, so that every sample carries its time entries.
        VideoPStep();
      }
    }
    return 0;
  }
  if (track == kAudio) {
    if (n == 0) return 0;
    Track& t = *audio_;
    if (int r = AppendSample(t, kAudioTrack, s, n, false, time_ms)) return r;
    t.stsz.Append(n);
    ++t.samples;
    const uint32_t frame_ms =
        static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(aparams_.half_frame)} * 2000 / t.time_scale);
    const uint32_t delta = TimeDelta(t, time_ms, t.time_scale, frame_ms);
    t.stts.Append(1, delta);
    return 0;
  }
  if (n == 0) return 0;
  Track& t = *data_;
  if (int r = AppendSample(t, kDataTrack, s, n, false, time_ms)) return r;
  t.stsz.Append(n);
  ++t.samples;
  return 0;
}

int ZkmWriter::SetMetadata(const char* key, const char* value) {
  if (!key || !value) return static_cast<int>(kErrNullArgument);
  static const struct {
    const char* key;
    const char* type;
  } kItems[] = {{"author",
                 "\xA9"
                 "art"},
                {"copyright",
                 "\xA9"
                 "prt"},
                {"description", "desc"},
                {"keywords", "keyw"},
                {"rating", "rtng"},
                {"title",
                 "\xA9"
                 "nam"}};
  std::array<char, 4> type{0, 0, 0, 0};
  for (const auto& item : kItems) {
    if (std::string(key) == item.key) {
      for (int i = 0; i < 4; ++i) type[i] = item.type[i];
      break;
    }
  }
  items_.emplace_back(type, CutCharacters(value, 254));
  return 0;
}

void ZkmWriter::BuildAndWriteMovie() {
  const uint64_t now = creation_time_;
  auto times_need_v1 = [now](uint64_t duration) { return now > 0xFFFFFFFFull || duration > 0xFFFFFFFFull; };

  ContainerBox moov(Type("moov"));
  {
    const bool v1 = times_need_v1(movie_duration_);
    Bytes b;
    if (v1) {
      b.u64(now).u64(now).u32(movie_time_scale_).u64(movie_duration_);
    } else {
      b.u32(static_cast<uint32_t>(now))
          .u32(static_cast<uint32_t>(now))
          .u32(movie_time_scale_)
          .u32(static_cast<uint32_t>(movie_duration_));
    }
    b.u32(0x00010000).u16(0x0100).u16(0).u32(0).u32(0);
    for (uint32_t m : kMatrix) b.u32(m);
    b.zeros(24).u32(4);
    moov.Own(std::make_unique<BytesBox>(Type("mvhd"), b.v, true, v1 ? 1 : 0, 0));
  }

  auto add_track = [&](Track& t, int id, const char* handler, const std::string& handler_name) {
    auto* trak = moov.Own(std::make_unique<ContainerBox>(Type("trak")));
    // Track header duration in the movie's time scale.
    uint64_t tk_duration = id == 3 ? 1
                                   : static_cast<uint64_t>(static_cast<long double>(t.duration) * movie_time_scale_ /
                                                           (t.time_scale ? t.time_scale : 1));
    {
      const bool v1 = times_need_v1(tk_duration);
      Bytes b;
      if (v1) {
        b.u64(now).u64(now).u32(static_cast<uint32_t>(id)).u32(0).u64(tk_duration);
      } else {
        b.u32(static_cast<uint32_t>(now))
            .u32(static_cast<uint32_t>(now))
            .u32(static_cast<uint32_t>(id))
            .u32(0)
            .u32(static_cast<uint32_t>(tk_duration));
      }
      b.u32(0).u32(0).u16(0).u16(0).u16(id == 2 ? 0x0100 : 0).u16(0);
      for (uint32_t m : kMatrix) b.u32(m);
      uint32_t w = id == 1 ? static_cast<uint32_t>(vparams_.width) << 16 : 0;
      uint32_t h = id == 1 ? static_cast<uint32_t>(vparams_.height) << 16 : 0;
      b.u32(w).u32(h);
      trak->Own(std::make_unique<BytesBox>(Type("tkhd"), b.v, true, v1 ? 1 : 0, 1));
    }
    auto* mdia = trak->Own(std::make_unique<ContainerBox>(Type("mdia")));
    {
      const bool v1 = times_need_v1(t.duration);
      Bytes b;
      if (v1) {
        b.u64(now).u64(now).u32(t.time_scale).u64(t.duration);
      } else {
        b.u32(static_cast<uint32_t>(now))
            .u32(static_cast<uint32_t>(now))
            .u32(t.time_scale)
            .u32(static_cast<uint32_t>(t.duration));
      }
      b.u16(0x15C7).u16(0);
      mdia->Own(std::make_unique<BytesBox>(Type("mdhd"), b.v, true, v1 ? 1 : 0, 0));
    }
    {
      Bytes b;
      b.u32(0).str(handler).u32(0).u32(0).u32(0).str(handler_name).u8(0);
      mdia->Own(std::make_unique<BytesBox>(Type("hdlr"), b.v, true, 0, 0));
    }
    auto* minf = mdia->Own(std::make_unique<ContainerBox>(Type("minf")));
    minf->Own(MakeMediaHeader(id == 1 ? MediaKind::kVideo : id == 2 ? MediaKind::kSound : MediaKind::kTimedMetadata));
    {
      Bytes url;
      url.u32(12).type(Type("url ")).u32(1);
      Bytes dref;
      dref.u32(12 + 4 + 12).type(Type("dref")).u32(0).u32(1).raw(url.v);
      minf->Own(std::make_unique<BytesBox>(Type("dinf"), dref.v));
    }
    auto* stbl = minf->Own(std::make_unique<ContainerBox>(Type("stbl")));
    {
      Bytes entry;
      if (id == 1) {
        Bytes e;
        e.zeros(6)
            .u16(1)
            .u16(0)
            .u16(0)
            .zeros(12)
            .u16(static_cast<uint16_t>(vparams_.width))
            .u16(static_cast<uint16_t>(vparams_.height))
            .u32(0x00480000)
            .u32(0x00480000)
            .u32(0)
            .u16(1);
        e.u8(10).str("AVC Coding").zeros(21).u16(0x0018).u16(0xFFFF);
        if (!avcc_.empty()) e.u32(static_cast<uint32_t>(8 + avcc_.size())).type(Type("avcC")).raw(avcc_);
        entry.u32(static_cast<uint32_t>(8 + e.v.size())).type(Type("avc1")).raw(e.v);
      } else if (id == 2) {
        Bytes e;
        e.zeros(6)
            .u16(1)
            .u32(0)
            .u32(0)
            .u16(aparams_.channel_code == 4 ? 1 : 2)
            .u16(static_cast<uint16_t>(aparams_.sample_size))
            .u16(0)
            .u16(0)
            .u32(static_cast<uint32_t>(aparams_.sample_rate) << 16);
        if (audio_codec_ == 1 && !asc_.empty()) {
          const uint32_t rate =
              aparams_.bit_rate > 0 && aparams_.bit_rate < 4294967295.0 ? static_cast<uint32_t>(aparams_.bit_rate) : 0;
          Bytes dsi;
          AppendDescriptor(dsi, 5, asc_);
          Bytes dcd;
          dcd.u8(0x40).u8(0x15).u24(0x000600).u32(rate).u32(rate).raw(dsi.v);
          Bytes dcd_desc;
          AppendDescriptor(dcd_desc, 4, dcd.v);
          Bytes sl;
          AppendDescriptor(sl, 6, std::vector<uint8_t>{2});
          Bytes es;
          es.u16(0x0040).u8(0x10).raw(dcd_desc.v).raw(sl.v);
          Bytes es_desc;
          AppendDescriptor(es_desc, 3, es.v);
          e.u32(static_cast<uint32_t>(12 + es_desc.v.size())).type(Type("esds")).u32(0).raw(es_desc.v);
        }
        entry.u32(static_cast<uint32_t>(8 + e.v.size())).type(audio_codec_ == 1 ? Type("mp4a") : Type(".mp3")).raw(e.v);
      } else {
        entry.u32(16).type(Type("amf0")).zeros(6).u16(1);
      }
      stbl->Own(std::make_unique<BytesBox>(Type("stsd"), Bytes().u32(1).raw(entry.v).v, true, 0, 0));
    }
    stbl->Add(&t.stts);
    stbl->Add(&t.stsc);
    stbl->Add(&t.stsz);
    stbl->Add(&t.co64);
    if (id == 1) {
      stbl->Add(&t.ctts);
      stbl->Add(&t.stss);
    }
  };

  if (has_video_) add_track(*video_, 1, "vide", "Dravon");
  if (has_audio_)
    add_track(*audio_, 2, "soun",
              audio_codec_ == 1 ? "Dravon MP4 Sound Media Handler" : "Dravon MP3 Sound Media Handler");
  if (has_data_) add_track(*data_, 3, "meta", "Timed Metadata Handler");

  auto* udta = moov.Own(std::make_unique<ContainerBox>(Type("udta")));
  {
    // A metadata handler ("mdir") in front of the item list: readers ignore an item list
    // without one.
    Bytes b;
    b.u32(33).type(Type("hdlr")).u32(0).u32(0).type(Type("mdir")).type(Type("appl")).u32(0).u32(0).u8(0);
    Bytes ilst;
    for (const auto& [type, value] : items_) {
      const uint32_t data_size = static_cast<uint32_t>(16 + value.size());
      ilst.u32(8 + data_size).str(std::string(type.data(), 4));
      ilst.u32(data_size).type(Type("data")).u32(1).u32(0).str(value);
    }
    b.u32(static_cast<uint32_t>(8 + ilst.v.size())).type(Type("ilst")).raw(ilst.v);
    udta->Own(std::make_unique<BytesBox>(Type("meta"), b.v, true, 0, 0));
  }
  moov.Write(*stream_);
}

int ZkmWriter::Finish(double video_end, double audio_end, int) {
  if (!open_) return error_ ? static_cast<int>(error_) : 0;
  open_ = false;
  BufferedOutputStream& s = *stream_;
  if (disk_full_) {
    // The file ends with the last sample it holds, however long the session went on.
    video_end = std::min(video_end, video_->last_ms / 1000.0);
    audio_end = std::min(audio_end, audio_->last_ms / 1000.0);
  }
  if (has_video_) SetUpVideo(video_end);
  if (has_audio_) SetUpAudio(audio_end);
  // The movie lasts as long as its longest track; with audio present its time scale is the
  // audio's. At a stop the video can run past the last audio sample (on a busy machine by half
  // a second), and a movie header of the audio's length would cut that video off.
  if (has_video_ && has_audio_ && video_end > audio_end) movie_duration_ = ToUnits(video_end, movie_time_scale_);
  if (has_data_) SetUpData();
  s.Flush(false);
  audio_->CloseChunk();
  video_->CloseChunk();
  data_->CloseChunk();
  // Room for what is appended after the movie box: the pending composition anchor (at most two
  // entries) and the timed-metadata time entry.
  video_->ctts.ensure_reserve(16);
  data_->stts.ensure_reserve(8);

  s.Seek(DataEnd());
  BuildAndWriteMovie();
  const uint64_t file_end = s.tell();

  Track& v = *video_;
  if (v.anchor_pending) {
    v.ctts.Append(1, (v.b_count + 1) * v.default_duration);
    if (v.b_count > 0) v.ctts.Append(v.b_count, 0);
    v.anchor_pending = false;
    v.b_count = 0;
  }
  data_->stts.Append(data_->samples, 0);
  auto rewrite = [&s](Track& t, bool video) {
    t.stts.Rewrite(s);
    if (video) {
      t.ctts.Rewrite(s);
      t.stss.Rewrite(s);
    }
    t.stsc.Rewrite(s);
    t.stsz.Rewrite(s);
    t.co64.Rewrite(s);
  };
  if (has_video_) rewrite(v, true);
  if (has_audio_) rewrite(*audio_, false);
  if (has_data_) rewrite(*data_, false);
  s.Flush(true);
  // The file ends with the movie box: the room kept behind it is given back, and whatever a
  // recovered file held past its last whole sample is cut off. On the disk before the journal
  // goes, so that a power loss now leaves one or the other.
  bool complete = s.error() == kOk;
  struct stat st {};
  const int fd = s.file() ? s.file()->fd() : -1;
  if (complete && fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (Failed(s.file()->Truncate(file_end))) Fail(kErrTruncate);
    if (::fdatasync(fd) != 0) Fail(IsDiskFull(errno) ? kErrDiskFull : kErrWrite);
  }
  uint32_t r = stream_owner_->Close();
  if (Failed(r)) Fail(r);
  complete = complete && !Failed(r);
  EndJournal(complete);
  stream_owner_.reset();
  stream_ = nullptr;
  has_audio_ = has_video_ = has_data_ = has_metadata_ = false;
  return static_cast<int>(error_);
}

RecoveryResult ZkmWriter::RebuildIndex(const std::string& path, const Journal& j) {
  RecoveryResult result;
  auto fail = [&](const std::string& why) {
    result.message = "Could not recover the unfinished file " + path + ": " + why;
    return result;
  };
  if (open_ || stream_owner_) return fail("the writer is in use.");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("it is not a regular file.");
  auto file = std::make_unique<Win32File>(Win32File::kOpenAlways, false);
  if (Failed(file->Open(vtl::win::FromUtf8(path).c_str())))
    return fail(std::string(std::strerror(file->last_errno())) + ".");
  const uint64_t size = file->Size();
  const JournalHeader& h = j.header;
  uint8_t header[16] = {};
  static const uint8_t kMdat[8] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  if (h.mdat_position + 16 > size || Failed(file->Read(h.mdat_position, 16, header)) ||
      std::memcmp(header, kMdat, 8) != 0)
    return fail("it has no media data where its journal says.");
  stream_owner_ = std::make_unique<BufferedOutputStream>(file.release(), 4096, BufferedOutputStream::kBigEndian,
                                                         h.mdat_position, true, true);
  stream_ = stream_owner_.get();
  has_audio_ = h.has_audio;
  has_video_ = h.has_video;
  has_data_ = h.has_data;
  has_metadata_ = true;
  audio_codec_ = h.audio_codec;
  vparams_ = h.video;
  aparams_ = h.audio;
  creation_time_ = h.creation_time;
  avcc_ = j.avcc;
  asc_ = j.asc;
  mdat_.data_size = 0;
  mdat_.WriteRemembered(*stream_);  // at the journal's position: the size follows below
  SetUpVideo(0);
  SetUpAudio(0);
  SetUpData();

  // The samples the file holds whole, read back from the media data in their order.
  replaying_ = true;
  open_ = true;
  std::vector<uint8_t> sample;
  for (const JournalSample& js : j.samples) {
    if (js.offset != DataEnd() || js.offset + js.length > size) break;
    sample.resize(js.length);
    if (Failed(stream_->file()->Read(js.offset, js.length, sample.data()))) break;
    const int kind = js.track == kVideoTrack ? kVideo : js.track == kAudioTrack ? kAudio : kData;
    const uint64_t before = mdat_.data_size;
    AddStripped(kind, sample.data(), js.length, js.time_ms);
    if (mdat_.data_size != before + js.length) break;  // not a sample this writer would have written
  }
  replaying_ = false;
  result.video_samples = video_->samples;
  result.audio_samples = audio_->samples;
  const double video_end = video_->samples ? video_->last_ms / 1000.0 : 0;
  const double audio_end = audio_->samples ? audio_->last_ms / 1000.0 : 0;
  result.seconds = std::max(video_end, audio_end);
  stream_->Seek(DataEnd());
  mdat_.Rewrite(*stream_);
  const int r = Finish(video_end, audio_end, 1);
  if (r) return fail(vtl::win::ToUtf8(vtl::win::FormatC(L"its index could not be written (error %x).", r)));
  result.ok = true;
  result.message = "Recovered the unfinished file " + path + ": rebuilt its index of " +
                   std::to_string(result.video_samples) + " video and " + std::to_string(result.audio_samples) +
                   " audio samples (" + vtl::win::ToUtf8(vtl::win::FormatC(L"%.1f", result.seconds)) + " s).";
  return result;
}

int WriteSessionMetadata(ZkmWriter& writer, ZktScriptObject& metadata) {
  const std::string body = vtl::zktmux::zkt::OnMetaDataBody(metadata);
  int r = writer.WriteTag(ZkmWriter::kData, 0, reinterpret_cast<const uint8_t*>(body.data()),
                          static_cast<uint32_t>(body.size()), 0);
  if (r) return r;
  for (const char* key : {"author", "copyright", "description", "keywords", "rating", "title"}) {
    LONG type = -1;
    if (metadata.GetType(key, &type) != S_OK || type != kScriptString) continue;
    char* text = nullptr;
    if (metadata.GetString(key, &text) != S_OK) continue;
    r = writer.SetMetadata(key, text);
    CoTaskMemFree(text);
    if (r) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

void ZkmCloseThread::Start(std::unique_ptr<ZkmWriter> writer, double video_end, double audio_end, Done done) {
  Join();
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
  thread_ = std::thread([this, w = std::move(writer), video_end, audio_end, done = std::move(done)]() mutable {
    int result = w ? w->Finish(video_end, audio_end, 1) : 0;
    w.reset();
    if (done) done(result);
    std::lock_guard<std::mutex> inner(mutex_);
    --running_;
    finished_.notify_all();
  });
  worker_ = thread_.get_id();
}

void ZkmCloseThread::Join() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (std::this_thread::get_id() == worker_) {
    // Called from the close itself (its completion callback): it is ending anyway.
    if (thread_.joinable()) thread_.detach();
    return;
  }
  std::thread t = std::move(thread_);
  lock.unlock();
  if (t.joinable()) t.join();
  lock.lock();
  // A close whose thread was detached by its own callback is waited for here.
  finished_.wait(lock, [this] { return running_ == 0; });
}

bool ZkmCloseThread::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ > 0;
}

}  // namespace vtl::zktmux::zkm
