// The multiplexer filter and its pins: the base pin with its enumerators and connection
// points, the two input pins and the output pin "stream" that interleaves the samples by time
// and writes the ZKT tags.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "dshow/enumerator.h"
#include "dshow/filter_root.h"
#include "dshow/method_lists.h"
#include "dshow/scoped_lock.h"
#include "filterkit/allocator.h"
#include "filterkit/diagnostics.h"
#include "filterkit/media_type.h"
#include "zktmux/script_object.h"
#include "zktmux/zkm_writer.h"
#include "zktmux/zkt_format.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::zktmux {

class ZktMuxFilter;
class ZktMuxPin;
class Outpin;
class Publisher;

// Debugger output of the fan-outs: the process's logger at the debug level.
void OutputDebugStringW(const wchar_t* text);
// The debugger lines the logger keeps (the newest 64), for tests; valid until the next call on
// this thread.
const std::vector<std::wstring>& DebugOutputForTests();

// How the multiplexer's enumerators answer: Next(0) is refused before anything else, Next
// without a fetched counter hands out one item, unfilled entries are nulled, and Skip answers
// S_FALSE whenever it leaves the position at the end.
inline constexpr vtl::dshow::EnumAnswers kZktEnumAnswers{vtl::dshow::ZeroCount::kInvalidFirst, true,
                                                         vtl::dshow::Unfilled::kNulled, vtl::dshow::SkipFalse::kAtEnd};

// A connection point of a multiplexer pin: a map from cookie to counted sink.
class ZktConnectionPoint final : public IConnectionPoint {
 public:
  ZktConnectionPoint(ZktMuxPin* owner, const IID& iid) : owner_(owner), iid_(iid) {}
  ~ZktConnectionPoint();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** out) override;

  // A counted copy of the sinks in cookie order; callers walk it so that a sink may unadvise
  // itself (or another) during a callback.
  std::vector<ComPtr<IUnknown>> Snapshot();
  // Calls f on every sink of the snapshot; a sink that throws ends the walk.
  template <class I, class F>
  void apply(F f, const wchar_t* where) {
    auto sinks = Snapshot();
    try {
      for (auto& s : sinks) f(static_cast<I*>(s.get()));
    } catch (...) {
      OutputDebugStringW(where);
    }
  }

  const std::map<DWORD, ComPtr<IUnknown>>& sinks() const { return m_sinks; }
  ZktMuxPin* owner() const { return owner_; }

 private:
  // Changes of the map hold the filter mutex and this lock; a snapshot needs only this lock,
  // so that a thread without the filter mutex (the ZKM closing thread) can raise events while
  // another thread holds the filter mutex and waits for it.
  std::mutex sinks_mutex_;
  ZktMuxPin* owner_;
  IID iid_;
  std::map<DWORD, ComPtr<IUnknown>> m_sinks;
  DWORD m_key = 0;
};

// What the multiplexer answers on the root: a Win32 mutex as the filter lock, a fixed set of
// pins walked under it; Next(0) is refused after the array pointer, Next without a fetched
// counter hands out one pin, unfilled entries are nulled and Skip answers S_FALSE whenever it
// leaves the position at the end; QueryVendorInfo checks its pointer; ReceiveConnection on a
// connected pin answers VFW_E_ALREADY_CONNECTED whoever offers it; ConnectionMediaType
// answers VFW_E_NO_TYPES while the pin holds no type.
struct ZktMuxFamily : vtl::dshow::FamilyDefaults {
  using Mutex = HANDLE;
  using LockPolicy = vtl::dshow::LockPolicy<HANDLE>;
  static constexpr vtl::dshow::EnumAnswers kPinAnswers{vtl::dshow::ZeroCount::kInvalid, true,
                                                       vtl::dshow::Unfilled::kNulled, vtl::dshow::SkipFalse::kAtEnd};
  static constexpr bool kLockedPinWalk = true;
  static constexpr bool kCheckedVendorInfo = true;
  static constexpr bool kSamePeerNotImpl = false;
  static constexpr HRESULT kNoTypeAnswer = VFW_E_NO_TYPES;
};

// The multiplexer's pins: the root's pin and connection with a name of its own and
// connection points.
class ZktMuxPin : public vtl::dshow::PinConnection<ZktMuxFamily>, public IConnectionPointContainer {
 public:
  ZktMuxPin(ZktMuxFilter* filter, const wchar_t* id, PIN_DIRECTION dir, const wchar_t* name);
  ~ZktMuxPin() override;

  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;

  virtual int PreferredMediaTypeCount() = 0;
  virtual const AM_MEDIA_TYPE* PreferredMediaType(int index) = 0;
  virtual int ConnectionPointCount() = 0;
  virtual IConnectionPoint* ConnectionPoint(int index) = 0;

  ZktMuxFilter* filter() const { return filter_; }
  bool connected() const { return is_connected(); }
  const AM_MEDIA_TYPE& connection_mt() const { return m_connection_mt; }

 protected:
  HRESULT QueryPinInterface(REFIID riid, void** ppv);
  void ClearConnectionType();
  // The root's connection hooks: the pin's name, and the connection type (no type: a
  // format size of all ones without a block).
  const std::wstring& pin_name() const override { return m_name; }
  bool has_connection_type() override;
  HRESULT copy_connection_type(AM_MEDIA_TYPE* mt) override;

  ZktMuxFilter* filter_;
  std::wstring m_name;
  AM_MEDIA_TYPE m_connection_mt{};
};

class Inpin : public ZktMuxPin,
              public IMemInputPin,
              public ISpecifyPropertyPages,
              public IAllocatorConfig,
              public vtl::filterkit::KelvoZktSDK::Allocator::pin_t {
 public:
  // The output pin's calls that take this pin's samples and stream events.
  struct StreamCalls {
    HRESULT (Outpin::*receive)(IMediaSample*);
    HRESULT (Outpin::*end_of_stream)();
    HRESULT (Outpin::*begin_flush)();
    void (Outpin::*end_flush)();
  };

  Inpin(ZktMuxFilter* filter, const wchar_t* id, const wchar_t* name, StreamCalls calls);
  ~Inpin() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ZktMuxPin::AddRef(); }
  ULONG Release() override { return ZktMuxPin::Release(); }

  HRESULT Connect(IPin* pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
  // Samples, end of stream and flushes go to the output pin under the filter lock.
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT Receive(IMediaSample* sample) override;

  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  int ConnectionPointCount() override { return 1; }
  IConnectionPoint* ConnectionPoint(int) override { return &notify_; }

  // IMemInputPin
  HRESULT GetAllocator(IMemAllocator** out) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override;
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* done) override;
  HRESULT ReceiveCanBlock() override { return S_OK; }

  HRESULT GetPages(CAUUID* pages) override;

  // At stop: decommits the pin's own allocator and the one agreed with the upstream pin.
  void Inactive();

  // IAllocatorConfig
  HRESULT SetBufferCount(LONG n) override;
  HRESULT GetBufferCount(LONG* n) override;
  HRESULT GetNegotiatedBufferCount(LONG* n) override;
  HRESULT GetOwnAllocator(IMemAllocator** out) override;
  HRESULT GetNegotiatedAllocator(IMemAllocator** out) override;
  HRESULT SetNoWait(BOOL flag) override;
  HRESULT GetNoWait(BOOL* flag) override;
  HRESULT SetTimeoutEvent(LONG code) override;
  HRESULT GetTimeoutEvent(LONG* code) override;
  HRESULT SetPeakEvent(LONG code) override;
  HRESULT GetPeakEvent(LONG* code) override;
  HRESULT SetWaitBeginEvent(LONG code) override;
  HRESULT GetWaitBeginEvent(LONG* code) override;
  HRESULT SetWaitEndEvent(LONG code) override;
  HRESULT GetWaitEndEvent(LONG* code) override;
  HRESULT SetAutoGrow(BOOL flag) override;
  HRESULT GetAutoGrow(BOOL* flag) override;
  HRESULT SetGrowEvent(LONG code) override;
  HRESULT GetGrowEvent(LONG* code) override;

  // pin_t
  ULONG add_ref() override { return AddRef(); }
  ULONG release() override { return Release(); }
  HANDLE lock_handle() override;
  void on_wait_begin(LONG outstanding) override;
  void on_wait_end() override;
  void on_timeout() override;
  void on_peak(LONG outstanding, LONG buffers) override;
  void on_grow(LONG buffers) override;

 protected:
  void ReportGraphEvent(LONG code, LONG_PTR p1, LONG_PTR p2);

  vtl::filterkit::KelvoZktSDK::Allocator allocator_;
  ComPtr<IMemAllocator> m_memalloc;
  LONG buffer_count_ = 0;
  LONG ev_timeout_ = 0, ev_peak_ = 0, ev_wait_begin_ = 0, ev_wait_end_ = 0, ev_grow_ = 0;
  ZktConnectionPoint notify_;

 private:
  const StreamCalls calls_;
};

class InpinVideo final : public Inpin {
 public:
  static constexpr size_t kFormatSize = 1128;
  static constexpr int kPreferredMediaTypeCount = 9;
  explicit InpinVideo(ZktMuxFilter* filter);

  // The type's checks and the kept format of ReceiveConnection.
  HRESULT accept_connection(IPin* pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  int PreferredMediaTypeCount() override { return kPreferredMediaTypeCount; }
  const AM_MEDIA_TYPE* PreferredMediaType(int index) override;

  int codec_id() const { return m_codec_id; }
  BYTE size_adjustment() const { return m_size_adjustment; }
  const VIDEOINFOHEADER* vih() const { return reinterpret_cast<const VIDEOINFOHEADER*>(vih_); }

 private:
  MediaType preferred_[kPreferredMediaTypeCount];
  int m_codec_id = 0;
  BYTE m_size_adjustment = 0;
  alignas(8) BYTE vih_[kFormatSize]{};
};

class InpinAudio final : public Inpin {
 public:
  static constexpr int kPreferredMediaTypeCount = 4;
  explicit InpinAudio(ZktMuxFilter* filter);

  // The type's checks and the kept format of ReceiveConnection.
  HRESULT accept_connection(IPin* pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  int PreferredMediaTypeCount() override { return kPreferredMediaTypeCount; }
  const AM_MEDIA_TYPE* PreferredMediaType(int index) override;

  BYTE audio_flags() const { return static_cast<BYTE>(m_audio_flags); }
  const WAVEFORMATEXTENSIBLE& wfext() const { return m_wfext; }
  const WAVEFORMATEX& wfx() const { return m_wfx; }
  uint32_t frames_per_tag() const { return m_frames_per_tag; }
  bool is_aac() const;
  bool is_nellymoser() const;

 private:
  MediaType preferred_[kPreferredMediaTypeCount];
  DWORD m_audio_flags = 0;
  WAVEFORMATEXTENSIBLE m_wfext{};
  // The first part of the kept format: the part every audio format has.
  WAVEFORMATEX& m_wfx = m_wfext.Format;
  uint32_t m_frames_per_tag = 1;
};

// One queued sample with the times read when it was taken.
struct QueuedSample {
  ComPtr<IMediaSample> sample;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  BYTE* data = nullptr;
  LONG length = 0;
};

class Outpin final : public ZktMuxPin,
                     public IZktAvcConfig,
                     public IZktAacConfig,
                     public ISpecifyPropertyPages,
                     public IZktFileControl,
                     public IZKMWriterConfig,
                     public IZktMuxStatistics,
                     public IZktCustomMetaData,
                     public IZktCuePoints {
 public:
  explicit Outpin(ZktMuxFilter* filter);
  ~Outpin() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ZktMuxPin::AddRef(); }
  ULONG Release() override { return ZktMuxPin::Release(); }

  HRESULT Connect(IPin* pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  VTL_OUTPUT_PIN_STREAM_CONTROL;

  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  int PreferredMediaTypeCount() override { return 1; }
  const AM_MEDIA_TYPE* PreferredMediaType(int) override { return &stream_mt_; }
  int ConnectionPointCount() override { return 2; }
  IConnectionPoint* ConnectionPoint(int index) override { return index == 0 ? &events_ : &plc_events_; }

  HRESULT SetAvcDecoderConfig(const BYTE* record, ULONG length) override;
  HRESULT SendAvcDecoderConfig() override;
  HRESULT SetAudioSpecificConfig(const BYTE* config, ULONG length) override;
  HRESULT GetPages(CAUUID* pages) override;
  HRESULT StopFileOutput(BOOL raise_events) override;
  HRESULT SetOutputFilename(LPCWSTR name) override;

  // IZktMuxStatistics
  HRESULT GetAudioBitrate(ULONG* v) override;
  HRESULT GetAudioAverageBitrate(ULONG* v) override;
  HRESULT GetAudioReserved1(ULONG* v) override;
  HRESULT GetAudioReserved2(ULONG* v) override;
  HRESULT GetAudioDuration(ULONG* v) override;
  HRESULT GetVideoBitrate(ULONG* v) override;
  HRESULT GetVideoRecentBitrate(ULONG* v) override;
  HRESULT GetVideoAverageBitrate(ULONG* v) override;
  HRESULT GetVideoFramerate(double* v) override;
  HRESULT GetVideoAverageFramerate(double* v) override;
  HRESULT GetVideoRecentDroppedFrames(ULONG* v) override;
  HRESULT GetVideoDroppedFrames(ULONG* v) override;
  HRESULT GetVideoFrameCount(ULONG* v) override;
  HRESULT GetVideoDuration(ULONG* v) override;
  HRESULT GetTotalBitrate(ULONG* v) override;
  HRESULT GetTotalAverageBitrate(ULONG* v) override;
  HRESULT GetStreamDuration(ULONG* v) override;

  // IZktCustomMetaData
  HRESULT CreateObject(ZktScriptObject** out) override;
  HRESULT SetNumber(const char* name, double value) override;
  HRESULT SetBoolean(const char* name, BOOL value) override;
  HRESULT SetStringN(const char* name, const char* bytes, ULONG length) override;
  HRESULT SetString(const char* name, const char* text) override;
  HRESULT SetObject(const char* name, ZktScriptObject* object) override;

  // IZktCuePoints
  HRESULT AddCuePoint(ZktScriptObject* object) override;

  // Time codes: the source writes the code for a stream time into a 12-byte buffer and returns
  // true, or returns false when it has none ("undefined", which is never written).
  HRESULT SetTimecodeSource(TimecodeCallback source);
  HRESULT SetTimecodeInterval(int64_t interval);

  // Queue limits in seconds: a value above 0 is kept (S_OK), else S_FALSE.
  HRESULT SetVideoQueueLimit(double seconds);
  HRESULT SetAudioQueueLimit(double seconds);

  // Called by the filter (filter mutex held).
  void StreamStart();
  void StreamEnd();
  bool stream_begun() const { return m_stream_started; }

  // Called by the input pins (filter mutex held).
  HRESULT ReceiveVideo(IMediaSample* sample);
  HRESULT ReceiveAudio(IMediaSample* sample);
  HRESULT EndOfStreamVideo();
  HRESULT EndOfStreamAudio();
  HRESULT BeginFlushVideo();
  HRESULT BeginFlushAudio();
  void EndFlushVideo() { m_video_flushing = false; }
  void EndFlushAudio() { m_audio_flushing = false; }

  double duration() const { return m_duration; }
  const std::string& creation_date() const { return m_creation_date; }

  // Counters, for the statistics interface and tests.
  struct Counters {
    uint64_t m_audio_bytes = 0, m_video_bytes = 0, m_video_tags = 0, m_empty_frames = 0;
    uint64_t audio_drops = 0;  // audio blocks lost before the multiplexer or ignored by it
  };
  const Counters& counters() const { return counters_; }
  ZktConnectionPoint& events() { return events_; }
  ZktConnectionPoint& plc_events() { return plc_events_; }
  Publisher& publisher() { return *publisher_; }
  // After a publish with the resend request set: the codec configuration records again, to
  // the publishing servers only (filter mutex held).
  void ResendCodecConfig();

 protected:
  // A disconnection closes the file and drops the downstream interfaces, connected or not.
  void disconnecting() override;
  void disconnected() override;

 private:
  enum class Interleaver { None, Pcm, Mp3, Aac, Nellymoser };
  void RaiseEvent(HRESULT (IZktMuxEvents::*fn)());
  void RaiseStopEvents();
  void RunInterleaver();
  void DrainAfterVideo();
  void WriteAllVideo();
  void WriteAllAudio();
  void DropAudioHead();
  bool AudioEarlierStep(REFERENCE_TIME vt);  // false: wait for more audio
  bool PcmReaches(REFERENCE_TIME vt);
  static double Span(const std::deque<QueuedSample>& q);

  // Tag writers.
  void WriteVideoHead();
  // A video frame's share of the statistics (bytes of its body, or the prefix alone for a lost
  // one), and for a lost frame the drop count and OnFrameDropped.
  void CountVideoFrame(REFERENCE_TIME t, uint64_t body, bool lost);
  // A lost audio block: an empty sample (the encoder's queue lost it) or one ignored after a
  // queue overflow.
  void CountAudioDrop(REFERENCE_TIME t);
  void WriteAacHead();
  void WriteMp3Head();
  void WriteNellymoserHead();
  void WriteNellymoserGroup();
  void WritePcmHead();
  void WritePcmUpTo(REFERENCE_TIME vt);
  void WriteAudioTag(REFERENCE_TIME t, const BYTE* head, size_t head_length, const BYTE* data, size_t length,
                     uint64_t counted_bytes);
  void WriteAvcSequenceHeader();
  void WriteAacSequenceHeader();
  // Late test and "lasttimestamp"; returns true when the tag is late.
  // The late test of a tag at t; a tag that is not late gets its stream's next stamp in *ms.
  bool TagTiming(REFERENCE_TIME t, uint32_t* ms, int64_t* last_ms);
  void FileTag(BYTE type, uint32_t ms, const void* head, size_t head_length, const void* data, size_t length);
  void EndFileOutput();
  // File output ends for a failure: the graph hears of it once per stream.
  void FileOutputFailed(HRESULT hr);
  void NotifyFileOutputFailed(HRESULT hr);  // tells the graph only
  bool file_failure_reported_ = false;
  // Time stamp of the last audio or video tag the ZKT file holds whole.
  uint32_t file_end_ms_ = 0;
  void WriteDueCuePoint(REFERENCE_TIME video_time);
  void UpdateDuration(REFERENCE_TIME t);

  MediaType stream_mt_;
  struct OwnPin final : vtl::filterkit::KelvoZktSDK::Allocator::pin_t {
    explicit OwnPin(Outpin* p) : pin(p) {}
    Outpin* pin;
    ULONG add_ref() override { return pin->AddRef(); }
    ULONG release() override { return pin->Release(); }
    HANDLE lock_handle() override;
  } own_pin_;
  vtl::filterkit::KelvoZktSDK::Allocator allocator_;
  ComPtr<IMemInputPin> m_meminput;
  ComPtr<IStream> m_stream;
  std::unique_ptr<vtl::zktmux::zkt::ZktFileWriter> file_;

  std::vector<BYTE> m_avcDecoderConfig;
  std::vector<BYTE> m_ascHeader;
  std::wstring m_zkm_filename;

  ZktConnectionPoint events_;
  ZktConnectionPoint plc_events_;
  std::unique_ptr<Publisher> publisher_;

  // Intake and interleaving.
  std::deque<QueuedSample> m_video_samples, m_audio_samples;
  bool m_stream_started = false;
  bool m_have_video = false, m_have_audio = false;
  bool m_video_eos = false, m_audio_eos = false;
  bool m_video_flushing = false, m_audio_flushing = false;
  int m_eos = 0;
  static constexpr REFERENCE_TIME kUnset = kNoTime;
  REFERENCE_TIME m_video_reftime = kUnset;
  REFERENCE_TIME m_audio_reftime = kUnset;
  // The times of the frames lost upstream (empty samples) that came before the first frame: an
  // encoder that gives out a frame only with the next one lets the losses after its first frame
  // overtake it. Those later than the first frame are counted when it comes; the oldest go
  // beyond kEarlyLossesKept.
  static constexpr size_t kEarlyLossesKept = 4096;
  std::deque<REFERENCE_TIME> m_early_losses;
  uint32_t m_audio_byte_offset = 0;
  int64_t m_aac_pending_samples = 0;
  // The input samples one AAC frame covers (1024, 2048 with spectral band replication), from
  // the stream's configuration when its first frame comes; fixed for the stream, so that the
  // pending count stays whole.
  uint32_t aac_frame_samples_ = 1024;
  REFERENCE_TIME m_last_audio_start = 0;
  bool m_queue_overflow = false;
  double m_video_queue_limit = 60.0, m_audio_queue_limit = 60.0;
  Interleaver m_interleaver = Interleaver::None;

  // Stream start / tag writing.
  ComPtr<ZktScriptObject> m_metadata;
  std::string m_creation_date;
  double m_duration = -1.0;
  REFERENCE_TIME m_last_tag_time = 0;
  // The last millisecond stamp written for each stream (none before its first tag): a stream's
  // stamps only go up, so that no two of its tags share one.
  int64_t m_last_video_ms = -1, m_last_audio_ms = -1;
  bool m_h264CodecUsed = false;
  int video_codec_ = 0;
  BYTE size_adjustment_ = 0;
  BYTE audio_flags_ = 0;
  WAVEFORMATEXTENSIBLE wfext_{};
  uint32_t frames_per_tag_ = 1;
  REFERENCE_TIME frame_duration_ = 0;
  Counters counters_;
  vtl::zktmux::zkt::SlidingWindow m_audio_bits_1s, m_video_bits_1s, m_video_bits_5s{50000000}, m_frames_1s,
      m_empty_frames_1s;
  // The highest one-second sums of the stream, and the time the five-second window covers.
  double m_audio_bits_peak = 0, m_video_bits_peak = 0, m_frames_1s_peak = 0;
  REFERENCE_TIME m_video_window_span = 0;
  vtl::zktmux::zkt::SlidingWindow audio_drops_;  // lost audio blocks of the last second
  std::vector<BYTE> scratch_;

  // Cue points by time; `m_next_cue_point` is the next one to write into the file;
  // `m_cuepoints_array` is refilled at each stream start and becomes the "cuepoints" property.
  std::map<REFERENCE_TIME, ComPtr<ZktScriptObject>> m_cue_points;
  std::map<REFERENCE_TIME, ComPtr<ZktScriptObject>>::iterator m_next_cue_point = m_cue_points.end();
  ComPtr<ZktScriptObject> m_cuepoints_array;

  // ZKM output: the writer of the current stream and the thread that closes it. The closer
  // is destroyed (joined) before the connection points its completion raises events on.
  bool m_timecode_enabled = false;
  TimecodeCallback m_timecode_source = nullptr;
  int64_t m_timecode_interval = 1000;

  bool zkm_condition_ = false;
  std::unique_ptr<vtl::zktmux::zkm::ZkmWriter> m_zkm_writer;
  // Diagnostics logs of the MP3 output, the ZKM writer and the bit rate: named, never enabled.
  TextLog mp3_out_log_;
  TextLog zkm_log_;
  TextLog bitrate_log_;
  std::vector<BYTE> zkm_body_;
  vtl::zktmux::zkm::ZkmCloseThread m_zkm_close_thread;
  void ZkmTag(int kind, int aac_flag, const BYTE* head, size_t head_length, const BYTE* data, size_t length,
              uint32_t ms);
};

class ZktMuxFilter final : public vtl::dshow::FilterRoot<ZktMuxFamily> {
 public:
  static HRESULT CreateInstance(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv);

  // Scoped hold of the filter mutex; no time-out.
  class lock_t : public vtl::dshow::ScopedLock<HANDLE> {
   public:
    explicit lock_t(ZktMuxFilter* f) : ScopedLock(f->m_hMutex) {}
  };

  // Root hooks.
  const CLSID& class_id() const override { return CLSID_ZktMux; }
  HANDLE filter_mutex() override { return m_hMutex; }
  int32_t pin_count() override { return 3; }
  vtl::dshow::PinRoot* get_pin(int32_t index) override { return index >= 0 && index < 3 ? pins_[index] : nullptr; }
  HRESULT query_filter_interface(REFIID riid, void** ppv) override;
  HRESULT start_streaming() override;
  HRESULT stop_streaming() override;
  // The filter's IEnumPins: the three pins in table order, walked live under the filter mutex.
  class ZktPinEnum;
  HRESULT new_pin_walk(IEnumPins** out) override;

  HANDLE mutex() const { return m_hMutex; }
  InpinVideo& video() { return *video_; }
  InpinAudio& audio() { return *audio_; }
  Outpin& stream() { return *stream_; }
  ZktMuxPin* pin(int i) { return pins_[i]; }

 private:
  ZktMuxFilter(LONG* module_lock, IUnknown* outer);
  ~ZktMuxFilter() override;

#define ZKTMUX_FORWARD_UNKNOWN                                                                      \
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return f->QueryInterface(riid, ppv); } \
  ULONG AddRef() override { return f->AddRef(); }                                                   \
  ULONG Release() override { return f->Release(); }

  struct Meta final : IZktMetaData {
    ZktMuxFilter* f;
    ZKTMUX_FORWARD_UNKNOWN
    HRESULT GetDuration(double* v) override;
    HRESULT GetWidth(double* v) override;
    HRESULT GetHeight(double* v) override;
    HRESULT GetFramerate(double* v) override;
    HRESULT Reserved1(double*) override { return S_FALSE; }
    HRESULT Reserved2(double*) override { return S_FALSE; }
    HRESULT GetCreationDate(BSTR* text) override;
  };
  struct Pages final : ISpecifyPropertyPages {
    ZktMuxFilter* f;
    ZKTMUX_FORWARD_UNKNOWN
    HRESULT GetPages(CAUUID* pages) override;
  };
  struct Seeking final : IMediaSeeking {
    ZktMuxFilter* f;
    ZKTMUX_FORWARD_UNKNOWN
    HRESULT GetCapabilities(DWORD* caps) override;
    HRESULT CheckCapabilities(DWORD* caps) override;
    HRESULT IsFormatSupported(const GUID* format) override;
    HRESULT QueryPreferredFormat(GUID* format) override;
    HRESULT GetTimeFormat(GUID* format) override;
    HRESULT IsUsingTimeFormat(const GUID* format) override;
    HRESULT SetTimeFormat(const GUID* format) override;
    HRESULT GetDuration(LONGLONG* duration) override;
    HRESULT GetStopPosition(LONGLONG* stop) override;
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                              const GUID* source_format) override;
    HRESULT SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) override;
    HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
    HRESULT SetRate(double rate) override;
    HRESULT GetRate(double* rate) override;
    HRESULT GetPreroll(LONGLONG* preroll) override;
    ComPtr<IMediaSeeking> Upstream(Inpin& pin);
    ComPtr<IMediaSeeking> First();
  };
#undef ZKTMUX_FORWARD_UNKNOWN

  Meta meta_;
  Pages pages_;
  Seeking seeking_;
  HANDLE m_hMutex;
  std::unique_ptr<InpinVideo> video_;
  std::unique_ptr<InpinAudio> audio_;
  std::unique_ptr<Outpin> stream_;
  ZktMuxPin* pins_[3];
};

class ZktMuxFilter::ZktPinEnum final : public PinWalk<ZktMuxFilter::ZktPinEnum> {
 public:
  explicit ZktPinEnum(ZktMuxFilter* filter) : Enumerator(filter) {}
};

}  // namespace vtl::zktmux
