// The ZKM file writer: an MP4-based file of the session's H.264 video, AAC or MP3 audio and a
// timed-metadata track, fed with the same tag bodies as the ZKT stream. Layout: "ftyp", "mdat"
// (64-bit size, updated after every sample so that a cut file stays well-formed), then "moov"
// at the end; the sample tables are rewritten in place after the movie box.
//
// Recoverable: beside the file the writer keeps a journal of the samples it has written (see
// zkm_journal.h), handed to the system every second and removed once the movie box is complete,
// so that a file whose writer never finished it gets its index afterwards. It also keeps disk
// space allocated behind the media data for the movie box it will need: when that space can no
// longer be extended (the disk is full), the writer takes no more samples and reports
// kErrDiskFull, and Finish still writes a complete file into the space kept. A file removed
// while it is written (its folder deleted) is noticed within a second: the log says so and the
// writer takes no more samples, reporting kErrRemoved.
//
// Every operation returns 0 on success or a negative code (the vtl::zktmux::zkm:: codes as 32-bit values):
// a file that cannot be created, and any failed write, flush or close, are reported, and once a
// write has failed every later call reports that first failure, so the multiplexer can treat it
// like a ZKT file write error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/output_file_removal.h"
#include "zktmux/buffered_output_stream.h"
#include "zktmux/zkm_boxes.h"
#include "zktmux/zkm_track_params.h"

namespace vtl::zktmux::zkm {

// The multiplexer writes a ZKM file only for AVC video (with or without audio), or for AAC
// audio without video.
bool ZkmCondition(bool has_video, int video_codec_id, bool audio_is_aac);
// Track descriptions as the multiplexer gives them: one channel is declared as one channel
// (channel code 4), 16-bit samples, time scale = rate, and half the samples of one frame: for
// AAC half of `aac_frame_samples` (512 for AAC-LC, 1024 for HE-AAC, whose frames cover 2048
// samples at the declared rate); for MP3 (`aac_frame_samples` 0) 576 at 44100 Hz, else 288.
AudioTrackParams MakeAudioTrackParams(uint32_t samples_per_sec, uint16_t channels, uint32_t aac_frame_samples);
// Time scale = frame rate x 1000 (15,000 when the rate is unknown), nominal duration 1000.
VideoTrackParams MakeVideoTrackParams(int32_t width, int32_t height, double frame_rate);

class ZkmWriter;
struct Journal;

// What a recovery did, for the log and the tool.
struct RecoveryResult {
  bool ok = false;
  std::string message;  // one line: what was rebuilt, or why not
  uint32_t video_samples = 0, audio_samples = 0;
  double seconds = 0;  // the longer track's length
};
}  // namespace vtl::zktmux::zkm
class ZktScriptObject;
namespace vtl::zktmux::zkm {

// The end of a session's metadata in a ZKM file: the onMetaData body (the 13 name bytes and the
// object) as a data sample at time 0, then the object's "author", "copyright", "description",
// "keywords", "rating" and "title" texts as metadata items. Returns the first failure.
int WriteSessionMetadata(ZkmWriter& writer, ZktScriptObject& metadata);

class ZkmWriter {
 public:
  enum Kind { kData = 0, kAudio = 1, kVideo = 2 };

  ZkmWriter();
  ~ZkmWriter();
  ZkmWriter(const ZkmWriter&) = delete;
  ZkmWriter& operator=(const ZkmWriter&) = delete;

  // Keeps the diagnostic log pointer (nothing is written to it); null gives E_FAIL.
  int SetSink(void* log);
  // Creates the file and writes "ftyp" and the "mdat" header. audio_codec 1 is AAC, 0 MP3;
  // video_codec_flag 0 selects AVC.
  int Open(int audio_present, int video_present, int data_present, int metadata_present, int audio_codec,
           int video_codec_flag, const AudioTrackParams& audio, const VideoTrackParams& video, const wchar_t* file_name,
           double duration, int time_scale);
  // A ZKT tag body of kind 1 audio, 2 video, anything else data, at `time_ms`. codec_flag 1
  // marks AAC bodies (which carry the AAC packet type). Ignored (0) unless open. Bodies too
  // short to hold their tag-body header, and empty frames, are skipped.
  int WriteTag(int kind, int codec_flag, const uint8_t* body, uint32_t length, uint32_t time_ms);
  // A tag body whose header is stripped here (AAC 2 bytes, MP3 1, video 5, data 0).
  int AddSample(int track, const uint8_t* body, uint32_t length, int regular, uint32_t time_ms);
  // "author", "copyright", "description", "keywords", "rating", "title" become the items
  // "\xA9art", "\xA9prt", "desc", "keyw", "rtng", "\xA9nam"; other keys an item of type 0.
  // Values are cut to their first 254 characters.
  int SetMetadata(const char* key, const char* value);
  // Writes the movie box and closes the file. After a full disk the track ends are those of
  // the samples written.
  int Finish(double video_end_seconds, double audio_end_seconds, int unused);
  // Recovery: gives the unfinished file at `path` the index of the samples `journal` names
  // that the file holds whole (the journal itself is left to the caller).
  RecoveryResult RebuildIndex(const std::string& path, const Journal& journal);

  bool is_open() const { return open_; }
  // First failure so far, 0 when none.
  int error() const { return static_cast<int>(error_); }

  // Test hooks: the cap of each table's reserve in bytes; and a "free" box of this many bytes
  // (sparse on disk) between "ftyp" and "mdat", so that tests reach 64-bit file offsets and
  // box sizes without writing gigabytes.
  static int64_t reserve_cap;
  static uint64_t gap_before_media_data;

 private:
  struct Track;
  void SetUpVideo(double seconds);
  void SetUpAudio(double seconds);
  void SetUpData();
  int AddStripped(int track, const uint8_t* s, uint32_t n, uint32_t time_ms);
  int AppendSample(Track& t, int track_index, const uint8_t* data, uint32_t length, bool rewrite_length,
                   uint32_t time_ms);
  uint64_t DataEnd() const;
  uint64_t IndexBound() const;
  bool ReserveFor(uint64_t length);
  void StartJournal(const std::string& path);
  void JournalFlush();
  void EndJournal(bool remove);
  uint32_t TimeDelta(Track& t, uint32_t time_ms, uint32_t scale, uint32_t frame_ms);
  void VideoIdrStep();
  void VideoPStep();
  void BuildAndWriteMovie();
  int Fail(uint32_t code);

  std::unique_ptr<Track> video_, audio_, data_;
  VideoTrackParams vparams_;
  AudioTrackParams aparams_;
  bool has_video_ = false, has_audio_ = false, has_data_ = false, has_metadata_ = false;
  bool open_ = false;
  int audio_codec_ = 1;
  void* sink_ = nullptr;
  BufferedOutputStream* stream_ = nullptr;
  std::unique_ptr<BufferedOutputStream> stream_owner_;
  MediaDataBox mdat_;
  int last_track_ = -1;
  uint32_t movie_time_scale_ = 1;
  uint64_t movie_duration_ = 1;
  uint64_t creation_time_ = 0;
  std::vector<uint8_t> avcc_;
  std::vector<uint8_t> asc_;
  std::vector<std::pair<std::array<char, 4>, std::string>> items_;
  uint32_t error_ = kOk;
  // Recovery replays journaled samples: tables only, nothing written to the media data.
  bool replaying_ = false;
  // Space allocated behind the media data (up to this file position) for the movie box.
  bool reserving_ = false;
  uint64_t reserved_end_ = 0;
  bool disk_full_ = false;
  vtl::win::OutputFileRemovalCheck removal_;
  // The journal: its descriptor, what was handed to the system, what waits for the next second.
  int journal_fd_ = -1;
  std::string journal_path_;
  uint64_t journal_written_ = 0, journal_reserved_ = 0;
  std::vector<uint8_t> journal_pending_;
  int64_t journal_flushed_ms_ = 0;
};

// Closes ZKM writers on a worker thread, one at a time: a new close waits for the previous one,
// and the destructor joins the last, so no writer is finished twice or outlives its owner.
class ZkmCloseThread {
 public:
  using Done = std::function<void(int result)>;
  ~ZkmCloseThread() { Join(); }
  // Takes over `writer`, calls Finish(video_end, audio_end, 1) on the worker, destroys the
  // writer and then calls `done` with Finish's result (also on the worker).
  void Start(std::unique_ptr<ZkmWriter> writer, double video_end, double audio_end, Done done);
  // Waits for the current close, if any. Do not call it while holding a lock that the
  // completion callback takes (e.g. one its event fan-out needs): the close would wait for it.
  void Join();
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::thread thread_;
  std::thread::id worker_;
  int running_ = 0;  // closes started and not yet through their completion callback
};

}  // namespace vtl::zktmux::zkm

using vtl::zktmux::zkm::ZkmWriter;
