// The output pin "stream": its connection to the file writer, the configuration records, the
// intake of both inputs, the interleaving by time, the tag writers, and the stream's start
// and end with the session events.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "dshow/pin_info.h"
#include "publisher.h"
#include "zktmuxpin.h"

namespace vtl::zktmux {

// Merges the two inputs into one series of tags in time order and sends it to the publisher's
// servers, the ZKM writer and the file. StreamStart copies the inputs' formats and resets the
// stream's state. The receive methods then queue samples and run the interleaver or, with a single
// input, write at once, and StreamEnd drains and closes. The queues, reference times and counters
// are shared by both inputs. The receive, flush and end-of-stream methods take no lock themselves
// and rely on the input pins holding the filter's.
VTL_DEFINE_GUID(kOutpinPage, 0x3A9A2925, 0x7B0C, 0x481A, 0xBF, 0x12, 0xA2, 0x9D, 0x14, 0x60, 0xC3, 0x15);

namespace {
// Limit in bytes for both configuration records. The constructor reserves as much, so storing a
// record does not reallocate.
constexpr size_t kConfigLimit = 1024;
constexpr const wchar_t* kApplyFault = L"Exception Caught.[void apply(func_t f)]";
}  // namespace

HANDLE Outpin::OwnPin::lock_handle() { return pin->filter()->mutex(); }

Outpin::Outpin(ZktMuxFilter* filter)
    : ZktMuxPin(filter, L"stream", PINDIR_OUTPUT, L"out"),
      own_pin_(this),
      allocator_(own_pin_),
      events_(this, IID_IZktMuxEvents),
      plc_events_(this, IID_IPlcConfigEvents) {
  stream_mt_.set(MEDIATYPE_Stream, GUID_NULL, FORMAT_None, 0, false);
  stream_mt_.bFixedSizeSamples = FALSE;
  stream_mt_.bTemporalCompression = FALSE;
  stream_mt_.lSampleSize = 0;
  ZktScriptObject::Create(m_metadata.put());
  ZktScriptObject::Create(m_cuepoints_array.put());
  publisher_ = std::make_unique<Publisher>(this);
  m_avcDecoderConfig.reserve(kConfigLimit);
  m_ascHeader.reserve(kConfigLimit);
  mp3_out_log_.open("ZktMp3Out.txt", L"", false);
  zkm_log_.open("ZKM.txt", L"", false);
  bitrate_log_.open("bitrate.txt", L"", false);
}

Outpin::~Outpin() {
  // Server connections first: their threads report into this pin until they are closed.
  publisher_.reset();
  m_video_samples.clear();
  m_audio_samples.clear();
  m_metadata = nullptr;
}

HRESULT Outpin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (QueryPinInterface(riid, ppv) == S_OK) return S_OK;
  // The last two entries belong to the publisher object rather than to this pin. It lives from the
  // constructor to the destructor, so the pointers are there for any query.
  return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                     {{IID_IZktAvcConfig, static_cast<IZktAvcConfig*>(this)},
                                      {IID_IZktAacConfig, static_cast<IZktAacConfig*>(this)},
                                      {IID_ISpecifyPropertyPages, static_cast<ISpecifyPropertyPages*>(this)},
                                      {IID_IZktFileControl, static_cast<IZktFileControl*>(this)},
                                      {IID_IZKMWriterConfig, static_cast<IZKMWriterConfig*>(this)},
                                      {IID_IZktMuxStatistics, static_cast<IZktMuxStatistics*>(this)},
                                      {IID_IZktCustomMetaData, static_cast<IZktCustomMetaData*>(this)},
                                      {IID_IZktCuePoints, static_cast<IZktCuePoints*>(this)},
                                      {IID_IPlcConfig2, publisher_->plc2()},
                                      {IID_IPlcConfig, publisher_->plc1()}});
}

// --- connection ---------------------------------------------------------------------------------

HRESULT Outpin::Connect(IPin* pin, const AM_MEDIA_TYPE* mt) {
  if (!pin) return E_POINTER;
  if (mt && mt->majortype != MEDIATYPE_Stream) return VFW_E_TYPE_NOT_ACCEPTED;
  ZktMuxFilter::lock_t l(filter_);
  if (connected_) return VFW_E_ALREADY_CONNECTED;
  if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  // The downstream pin must offer both interfaces: IMemInputPin for the allocator negotiation, and
  // IStream because the file writer works on that stream.
  ComPtr<IMemInputPin> mem;
  HRESULT hr = pin->QueryInterface(IID_IMemInputPin, mem.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IStream> stream;
  hr = pin->QueryInterface(IID_IStream, stream.put_void());
  if (FAILED(hr)) return hr;
  hr = pin->ReceiveConnection(this, &stream_mt_);
  if (FAILED(hr)) return hr;
  ComPtr<IMemAllocator> alloc;
  // The allocator of the downstream pin is preferred, and the pin's own is the fallback.
  if (FAILED(mem->GetAllocator(alloc.put())) || !alloc) alloc = ComPtr<IMemAllocator>(&allocator_);
  // GetAllocatorRequirements is optional in DirectShow, so its result is ignored. The -1 values
  // mark what it left open, and the lines below raise them to usable ones: one buffer of one byte,
  // alignment 1, prefix 0.
  ALLOCATOR_PROPERTIES props{-1, -1, -1, -1};
  mem->GetAllocatorRequirements(&props);
  if (props.cBuffers < 1) props.cBuffers = 1;
  if (props.cbBuffer < 1) props.cbBuffer = 1;
  if (props.cbAlign < 1) props.cbAlign = 1;
  if (props.cbPrefix < 0) props.cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  hr = alloc->SetProperties(&props, &actual);
  if (FAILED(hr)) return hr;
  mem->NotifyAllocator(alloc.get(), FALSE);
  m_meminput = std::move(mem);
  m_stream = std::move(stream);
  connected_ = ComPtr<IPin>(pin);
  m_connection_mt = stream_mt_;
  m_connection_mt.cbFormat = 0;
  m_connection_mt.pbFormat = nullptr;
  return S_OK;
}

void Outpin::disconnecting() {
  // The writer was built on m_stream's pointer, so it goes before the stream is released.
  file_.reset();
  m_meminput = nullptr;
  m_stream = nullptr;
}

void Outpin::disconnected() { ClearConnectionType(); }

HRESULT Outpin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT Outpin::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  // The answer is all or nothing. With room for one pin the caller gets a null entry, a count of 0
  // and S_FALSE. A null array is tolerated here, but not once the count is 2 or more.
  if (*count < 2) {
    if (pins)
      for (ULONG i = 0; i < *count; ++i) pins[i] = nullptr;
    *count = 0;
    return S_FALSE;
  }
  if (!pins) {
    *count = 0;
    return E_POINTER;
  }
  pins[0] = &filter_->video();
  pins[1] = &filter_->audio();
  // The caller receives one reference for each pin and must release both.
  pins[0]->AddRef();
  pins[1]->AddRef();
  *count = 2;
  return S_OK;
}

HRESULT Outpin::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  // An unknown id leaves p null, and that null is stored in *out before the error is returned.
  ZktConnectionPoint* p = riid == IID_IZktMuxEvents ? &events_ : riid == IID_IPlcConfigEvents ? &plc_events_ : nullptr;
  *out = p;
  if (!p) return CONNECT_E_NOCONNECTION;
  p->AddRef();
  return S_OK;
}

HRESULT Outpin::GetPages(CAUUID* pages) { return vtl::dshow::FillPages(pages, {kOutpinPage}); }

// --- configuration -----------------------------------------------------------------------------

HRESULT Outpin::SetAvcDecoderConfig(const BYTE* record, ULONG length) {
  // A null pointer with length 0 is allowed. It empties the record, after which
  // WriteAvcSequenceHeader writes nothing.
  if (length && !record) return E_POINTER;
  if (length > kConfigLimit) return E_INVALIDARG;  // the record buffer holds 1024 bytes
  ZktMuxFilter::lock_t l(filter_);
  m_avcDecoderConfig.assign(record, record + length);
  return S_OK;
}

HRESULT Outpin::SendAvcDecoderConfig() {
  ZktMuxFilter::lock_t l(filter_);
  // Does nothing if the stream is not AVC or no record is set. The caller gets S_OK in these cases
  // too.
  WriteAvcSequenceHeader();
  return S_OK;
}

HRESULT Outpin::SetAudioSpecificConfig(const BYTE* config, ULONG length) {
  if (length && !config) return E_POINTER;
  if (length > kConfigLimit) return E_INVALIDARG;
  ZktMuxFilter::lock_t l(filter_);
  // The record feeds the sequence header and the AAC frame length. The length is worked out at
  // stream start and again at the first AAC frame, so a record set later does not change it within
  // the same stream.
  m_ascHeader.assign(config, config + length);
  return S_OK;
}

HRESULT Outpin::SetOutputFilename(LPCWSTR name) {
  ZktMuxFilter::lock_t l(filter_);
  // The name is read at the next StreamStart, and null or an empty name means no ZKM output.
  // Closing a ZKM writer clears it, so the next session has to set a name again.
  m_zkm_filename = name ? name : L"";
  return S_OK;
}

namespace {
// The time-code cadence is one schedule for the whole process.
vtl::zktmux::zkt::TimecodeSchedule& TimecodeMark() {
  static vtl::zktmux::zkt::TimecodeSchedule schedule;
  return schedule;
}
}  // namespace

HRESULT Outpin::SetTimecodeSource(TimecodeCallback source) {
  ZktMuxFilter::lock_t l(filter_);
  m_timecode_source = source;
  // Set even when source is null. WriteVideoHead tests both the flag and the pointer, so a null
  // source turns the time codes off.
  m_timecode_enabled = true;
  return S_OK;
}

HRESULT Outpin::SetTimecodeInterval(int64_t interval) {
  ZktMuxFilter::lock_t l(filter_);
  m_timecode_interval = interval;
  return S_OK;
}

HRESULT Outpin::SetVideoQueueLimit(double seconds) {
  // Written as a negated comparison so that NaN is refused as well, since a comparison with NaN is
  // false. The old limit stays in force.
  if (!(seconds > 0)) return S_FALSE;
  m_video_queue_limit = seconds;
  return S_OK;
}

HRESULT Outpin::SetAudioQueueLimit(double seconds) {
  if (!(seconds > 0)) return S_FALSE;
  m_audio_queue_limit = seconds;
  return S_OK;
}

// --- events ------------------------------------------------------------------------------------

void Outpin::RaiseEvent(HRESULT (IZktMuxEvents::*fn)()) {
  // The event is passed as a pointer to member, so this one method serves the parameterless events
  // and gives them the same exception text.
  events_.apply<IZktMuxEvents>([fn](IZktMuxEvents* s) { (s->*fn)(); }, kApplyFault);
}

void Outpin::RaiseStopEvents() {
  // The inputs' stop events come before the session's, so a listener hears of the session's end
  // last.
  if (m_have_audio) RaiseEvent(&IZktMuxEvents::OnAudioStopped);
  if (m_have_video) RaiseEvent(&IZktMuxEvents::OnVideoStopped);
  RaiseEvent(&IZktMuxEvents::OnSessionStopped);
}

// --- stream start / end ------------------------------------------------------------------------

void Outpin::StreamStart() {
  RaiseEvent(&IZktMuxEvents::OnSessionStarted);
  InpinVideo& v = filter_->video();
  InpinAudio& a = filter_->audio();
  m_have_video = v.connected();
  m_have_audio = a.connected();
  // Counts the inputs that have yet to end. With both connected it is 2, and the downstream pin
  // gets EndOfStream when the second one brings it to 0.
  m_eos = (m_have_video ? 1 : 0) + (m_have_audio ? 1 : 0);
  video_codec_ = m_have_video ? v.codec_id() : 0;
  m_h264CodecUsed = video_codec_ == vtl::zktmux::zkt::kCodecAvc;
  size_adjustment_ = v.size_adjustment();
  audio_flags_ = a.audio_flags();
  wfext_ = a.wfext();
  // At least 1. With 0, WriteNellymoserGroup would take no frames from the queue and write an
  // empty tag.
  frames_per_tag_ = std::max<uint32_t>(1, a.frames_per_tag());
  frame_duration_ = m_have_video ? v.vih()->AvgTimePerFrame : 0;

  m_video_samples.clear();
  m_audio_samples.clear();
  m_video_eos = m_audio_eos = false;
  m_video_flushing = m_audio_flushing = false;
  // The unset marker means that no sample of this input was taken yet. The receive methods use it
  // to recognise the first sample and do their start work once.
  m_video_reftime = m_audio_reftime = kUnset;
  m_early_losses.clear();
  m_audio_byte_offset = 0;
  m_aac_pending_samples = 0;
  aac_frame_samples_ = vtl::zktmux::zkt::AacFrameSamples(m_ascHeader.data(), m_ascHeader.size());
  m_queue_overflow = false;
  m_last_audio_start = 0;
  m_last_tag_time = 0;
  // -1 stands for "no tag yet", so TagTiming does not move a first tag at 0 ms on to 1 ms.
  m_last_video_ms = m_last_audio_ms = -1;
  file_failure_reported_ = false;
  file_end_ms_ = 0;
  m_duration = 0;
  counters_ = Counters{};
  for (vtl::zktmux::zkt::SlidingWindow* w :
       {&m_audio_bits_1s, &m_video_bits_1s, &m_frames_1s, &m_empty_frames_1s, &audio_drops_}) {
    w->Clear();
    // REFERENCE_TIME counts 100 ns units, so 10000000 is one second and the sum of such a window
    // is already a rate per second. The longer video window is not in this list and is merely
    // cleared.
    w->set_length(10000000);
  }
  m_video_bits_5s.Clear();
  m_audio_bits_peak = m_video_bits_peak = m_frames_1s_peak = 0;
  m_video_window_span = 0;

  m_interleaver = Interleaver::None;
  if (m_have_audio) {
    switch (wfext_.Format.wFormatTag) {
      case WAVE_FORMAT_PCM: m_interleaver = Interleaver::Pcm; break;
      case WAVE_FORMAT_MPEGLAYER3: m_interleaver = Interleaver::Mp3; break;
      // accept_connection lets four codecs through, so what is neither PCM, MP3 nor AAC is
      // Nellymoser here. Without audio the value stays None.
      case WAVE_FORMAT_RAW_AAC1: m_interleaver = Interleaver::Aac; break;
      default: m_interleaver = Interleaver::Nellymoser; break;
    }
  }

  // The operator's own values set before the start stay; the stream end empties the object.
  vtl::zktmux::zkt::StartMetadata sm;
  sm.has_video = m_have_video;
  if (m_have_video) {
    sm.width = v.vih()->bmiHeader.biWidth;
    sm.height = v.vih()->bmiHeader.biHeight;
    sm.avg_time_per_frame = frame_duration_;
  }
  m_creation_date = vtl::zktmux::zkt::CreationDateNow();
  sm.creation_date = m_creation_date;
  vtl::zktmux::zkt::SetStartMetadata(m_metadata.get(), sm);
  // Each stream goes through the cue points from the start again. WriteDueCuePoint moves this
  // iterator on.
  m_next_cue_point = m_cue_points.begin();
  if (m_cuepoints_array) {
    m_cuepoints_array->Clear();
    int i = 0;
    // The array's keys are the positions as text: three cue points become "0", "1" and "2".
    for (auto& [t, cue] : m_cue_points) m_cuepoints_array->SetObject(std::to_string(i++).c_str(), cue.get());
    if (!m_cue_points.empty()) m_metadata->SetObject("cuepoints", m_cuepoints_array.get());
  }

  zkm_condition_ = vtl::zktmux::zkm::ZkmCondition(m_have_video, video_codec_, m_have_audio && a.is_aac());
  m_zkm_writer.reset();
  if (zkm_condition_ && !m_zkm_filename.empty()) {
    auto w = std::make_unique<vtl::zktmux::zkm::ZkmWriter>();
    double fps = 0;
    // A frame duration of 400000 units gives 25 frames per second. An unknown duration leaves the
    // rate at 0.
    if (m_have_video && frame_duration_ > 0) fps = 10000000.0 / static_cast<double>(frame_duration_);
    // The track's nominal frame is the codec's: an AAC frame of the configured length at the
    // rate the input declares (HE-AAC's core runs at half that rate with frames twice as long).
    vtl::zktmux::zkm::AudioTrackParams ap =
        vtl::zktmux::zkm::MakeAudioTrackParams(wfext_.Format.nSamplesPerSec, wfext_.Format.nChannels,
                                               m_interleaver == Interleaver::Aac ? aac_frame_samples_ : 0);
    vtl::zktmux::zkm::VideoTrackParams vp = vtl::zktmux::zkm::MakeVideoTrackParams(
        m_have_video ? v.vih()->bmiHeader.biWidth : 0, m_have_video ? v.vih()->bmiHeader.biHeight : 0, fps);
    w->SetSink(&zkm_log_);
    // The writer is kept if Open returns 0 and it also reports itself open. Otherwise the local
    // pointer destroys it and the stream runs without ZKM output.
    if (w->Open(m_have_audio, m_have_video, 1, 1, wfext_.Format.wFormatTag == WAVE_FORMAT_MPEGLAYER3 ? 0 : 1, 0, ap, vp,
                m_zkm_filename.c_str(), 1.0, 1) == 0 &&
        w->is_open())
      m_zkm_writer = std::move(w);
  }

  file_.reset();
  if (m_stream) {
    file_ = std::make_unique<vtl::zktmux::zkt::ZktFileWriter>(m_stream.get());
    // The metadata goes in as far as it is known now. The duration is known at the end, and
    // StopFileOutput then hands the object over again through FinishMetadata.
    const HRESULT hr = file_->Begin(m_have_audio, m_have_video, m_metadata->Serialize());
    if (FAILED(hr)) FileOutputFailed(hr);
  }
  // Set last, because the end-of-stream methods and ResendCodecConfig refuse to act before it, and
  // they need the state prepared above.
  m_stream_started = true;
}

void Outpin::StreamEnd() {
  // Marking both inputs as ended keeps the interleaver from waiting for samples that can no longer
  // come. With a single input there is nothing to interleave, since each received sample was
  // written at once.
  m_video_eos = m_audio_eos = true;
  if (m_have_video && m_have_audio) RunInterleaver();
  // Whatever an interleaver could not place (samples that were waiting for a partner that
  // never came) is released here rather than kept past the stream.
  m_video_samples.clear();
  m_audio_samples.clear();
  m_aac_pending_samples = 0;
  m_metadata->SetNumber("duration", m_duration);
  if (publisher_->any_publishing()) {
    const std::string object = m_metadata->Serialize();
    // The time is the duration in whole milliseconds, with the rest cut off: 12.3456 s gives
    // 12345.
    publisher_->SendAll(static_cast<double>(static_cast<int64_t>(m_duration * 1000.0)), vtl::zktmux::zkt::kTagScript,
                        vtl::zktmux::zkt::kOnMetaDataName, sizeof vtl::zktmux::zkt::kOnMetaDataName,
                        reinterpret_cast<const BYTE*>(object.data()), object.size());
  }
  // StopFileOutput raises the stop events when it has a file or a ZKM writer to close. With
  // neither it stays silent, so they are raised here instead.
  if (!file_ && !m_zkm_writer) RaiseStopEvents();
  StopFileOutput(TRUE);
  // Cleared after StopFileOutput, which still serializes the object into the file.
  m_metadata->Clear();
  m_stream_started = false;
}

HRESULT Outpin::StopFileOutput(BOOL raise_events) {
  ZktMuxFilter::lock_t l(filter_);
  m_metadata->SetNumber("duration", m_duration);
  // A file and a ZKM writer are finished independently; the stop events follow the last of
  // them, so a session with both still reports its end exactly once.
  const bool had_file = file_ != nullptr;
  if (file_) {
    file_->FinishMetadata(m_metadata->Serialize());
    file_.reset();
    // Connect is what sets m_stream, so the next stream writes no file until the pin has been
    // connected again.
    m_stream = nullptr;
  }
  if (m_zkm_writer) {
    vtl::zktmux::zkm::WriteSessionMetadata(*m_zkm_writer, *m_metadata);
    // Turns 100 ns units into seconds: 25000000 gives 2.5. An input that is absent or has a time
    // of 0 or less gives 0.
    auto end = [](REFERENCE_TIME t, bool present) { return present && t > 0 ? static_cast<double>(t) * 1e-7 : 0.0; };
    const double video_end = end(m_video_reftime, m_have_video), audio_end = end(m_audio_reftime, m_have_audio);
    // Copied for the callback below, since a new StreamStart may have changed the members by the
    // time the close has finished.
    const bool have_audio = m_have_audio, have_video = m_have_video;
    // A failure the session already heard of (a full disk) also comes back from the close; one
    // that only the close met (the index could not be written) is said before the session ends.
    const bool reported = file_failure_reported_;
    m_zkm_close_thread.Start(std::move(m_zkm_writer), video_end, audio_end,
                             [this, raise_events, have_audio, have_video, reported](int result) {
                               if (result != 0 && !reported) NotifyFileOutputFailed(static_cast<HRESULT>(result));
                               if (!raise_events) return;
                               if (have_audio) RaiseEvent(&IZktMuxEvents::OnAudioStopped);
                               if (have_video) RaiseEvent(&IZktMuxEvents::OnVideoStopped);
                               RaiseEvent(&IZktMuxEvents::OnSessionStopped);
                             });
    m_zkm_filename.clear();
  } else if (had_file && raise_events) {
    RaiseStopEvents();
  }
  return S_OK;
}

// Drops the output without completing the metadata. A caller that wants the file's duration kept
// has to call FinishMetadata first, as FileTag does.
void Outpin::EndFileOutput() {
  file_.reset();
  m_meminput = nullptr;
  m_stream = nullptr;
}

void Outpin::FileOutputFailed(HRESULT hr) {
  // Output ends before the failure is reported, so later tags find no file. The flag limits a
  // session to one report from here and is reset by StreamStart. The servers keep getting tags.
  EndFileOutput();
  if (file_failure_reported_) return;
  file_failure_reported_ = true;
  NotifyFileOutputFailed(hr);
}

void Outpin::NotifyFileOutputFailed(HRESULT hr) {
  // Kept apart from FileOutputFailed so that the callback of the ZKM close can report an error
  // without touching the file. Outside a graph the event is dropped.
  IFilterGraph* g = filter_->graph();
  ComPtr<IMediaEventSink> sink;
  if (g && SUCCEEDED(g->QueryInterface(IID_IMediaEventSink, sink.put_void())) && sink)
    sink->Notify(EC_ZKT_FILE_OUTPUT_FAILED, hr, 0);
}

// --- intake -------------------------------------------------------------------------------------

double Outpin::Span(const std::deque<QueuedSample>& q) {
  // Seconds between the first and last start in the queue, so a single sample counts as 0: starts
  // of 0 and 30000000 give 3.0. A last start that lies before the first also gives 0.
  if (q.size() < 2) return 0;
  REFERENCE_TIME d = q.back().start - q.front().start;
  return d < 0 ? 0 : static_cast<double>(d) * 1e-7;
}

namespace {
// Reads the data pointer and a length clamped to the buffer.
bool ReadSample(IMediaSample* s, QueuedSample* e) {
  if (FAILED(s->GetPointer(&e->data))) return false;
  LONG len = s->GetActualDataLength();
  LONG size = s->GetSize();
  if (len < 0 || len > size) return false;
  e->length = len;
  // A null pointer is accepted for length 0, because an empty sample is a valid sign for a loss
  // and its data is not read.
  if (len > 0 && !e->data) return false;
  return true;
}
}  // namespace

// The order of the checks decides the answer. A wrong state, missing input or ended stream is an
// error and a flush gives S_FALSE. Preroll, losses and frames after an overflow are consumed with
// S_OK, and a timed frame with data goes to the queue.
HRESULT Outpin::ReceiveVideo(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (filter_->state() == State_Stopped) return VFW_E_WRONG_STATE;
  if (!m_have_video) return VFW_E_SAMPLE_REJECTED;
  if (m_video_eos) return VFW_E_SAMPLE_REJECTED_EOS;
  if (m_video_flushing) return S_FALSE;
  if (sample->IsPreroll() == S_OK) return S_OK;
  const uint64_t prefix = vtl::zktmux::zkt::VideoPrefixSize(video_codec_);
  if (m_video_reftime == kUnset && sample->GetActualDataLength() == 0) {
    // A loss before the first frame: counted when the first frame comes, if it is later.
    REFERENCE_TIME t = 0, t_stop = 0;
    if (SUCCEEDED(sample->GetTime(&t, &t_stop)) && !m_queue_overflow) {
      // When the list is full the oldest loss gives way, so the newest kEarlyLossesKept times are
      // held.
      if (m_early_losses.size() == kEarlyLossesKept) m_early_losses.pop_front();
      m_early_losses.push_back(t);
    }
    return S_OK;
  }
  // A stream has to open with a key frame, as a decoder cannot start from a difference frame.
  // Frames skipped here are not counted as lost, because the stream has not begun.
  if (m_video_reftime == kUnset && sample->IsSyncPoint() != S_OK) return S_OK;
  if (m_queue_overflow) {
    // Ignored until the next stream start, and so lost: counted like any other lost frame.
    REFERENCE_TIME t = 0, t_stop = 0;
    if (FAILED(sample->GetTime(&t, &t_stop))) t = m_video_reftime;
    CountVideoFrame(std::max<REFERENCE_TIME>(t, 0), prefix, true);
    return S_OK;
  }
  QueuedSample e;
  if (FAILED(sample->GetTime(&e.start, &e.stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (!ReadSample(sample, &e)) return E_INVALIDARG;
  // A frame that starts before 0 is moved to the interval 0 to 1, and the sample is restamped so
  // that it agrees with the queue entry.
  if (e.start < 0) {
    e.start = 0;
    e.stop = 1;
    sample->SetTime(&e.start, &e.stop);
  }
  // An empty sample stands for a frame lost upstream; it writes nothing, so it is counted as it
  // comes instead of being queued. An encoder that holds its last frame may deliver the empty
  // samples of the frames lost after it before that frame: queued, they would move the tag
  // time past it and the frame would be lost as late.
  if (e.length == 0 && m_video_reftime != kUnset) {
    CountVideoFrame(e.start, prefix, true);
    return S_OK;
  }
  if (m_video_reftime == kUnset) {
    RaiseEvent(&IZktMuxEvents::OnVideoStarted);
    // Losses that overtook this frame were frames after it: lost from the stream. Those before
    // it were before the stream began.
    for (const REFERENCE_TIME t : m_early_losses)
      if (t > e.start) CountVideoFrame(t, prefix, true);
    m_early_losses.clear();
    // The video timeline opens at 0. A first frame at 3000000 is written at 0, while the next one,
    // at 3400000, keeps its own time.
    if (e.start > 0) {
      e.start = 0;
      sample->SetTime(&e.start, &e.stop);
    }
    m_video_reftime = 0;
    // The decoder configuration has to precede the first frame, which is queued a few lines
    // further down.
    if (m_h264CodecUsed) WriteAvcSequenceHeader();
  }
  e.sample = ComPtr<IMediaSample>(sample);
  m_video_samples.push_back(std::move(e));
  // The frames already queued stay and are still written. The flag is shared by both inputs, so
  // from here on new video and new audio are counted as lost until StreamStart clears it.
  if (Span(m_video_samples) > m_video_queue_limit && !m_queue_overflow) {
    m_queue_overflow = true;
    RaiseEvent(&IZktMuxEvents::OnVideoQueueOverflow);
  }
  if (m_have_audio)
    RunInterleaver();
  else
    WriteAllVideo();
  return S_OK;
}

HRESULT Outpin::ReceiveAudio(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (filter_->state() == State_Stopped) return VFW_E_WRONG_STATE;
  if (!m_have_audio) return VFW_E_SAMPLE_REJECTED;
  if (m_audio_eos) return VFW_E_SAMPLE_REJECTED_EOS;
  if (m_audio_flushing) return S_FALSE;
  if (m_queue_overflow) {
    REFERENCE_TIME t = 0, t_stop = 0;
    // Without a time of its own, the lost block is counted at the start of the last accepted one.
    if (FAILED(sample->GetTime(&t, &t_stop))) t = m_last_audio_start;
    CountAudioDrop(t);
    return S_OK;
  }
  QueuedSample e;
  if (FAILED(sample->GetTime(&e.start, &e.stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (!ReadSample(sample, &e)) return E_INVALIDARG;
  // An empty sample stands for a block the encoder's queue lost (coded as silence in its place).
  if (e.length == 0) {
    CountAudioDrop(e.start);
    return S_OK;
  }
  audio_drops_.Add(std::max<REFERENCE_TIME>(e.start, 0), 0);  // the last second moves on
  // Whole blocks and whole frames only: the writers split PCM by blocks and count
  // Nellymoser frames of 64 bytes.
  if (m_interleaver == Interleaver::Pcm && (wfext_.Format.nBlockAlign == 0 || e.length % wfext_.Format.nBlockAlign))
    return E_INVALIDARG;
  // At 64 bytes a frame, a block of 128 bytes is two frames and one of 100 bytes is refused.
  if (m_interleaver == Interleaver::Nellymoser && (e.length == 0 || e.length % 64)) return E_INVALIDARG;
  // Keeps the starts from running backwards. After a block at 1000000, one stamped 900000 is moved
  // to 1050000 and ends at 1100000, which is 5 ms after the previous start and 5 ms long.
  if (e.start < m_last_audio_start) {
    e.start = m_last_audio_start + 50000;
    e.stop = m_last_audio_start + 100000;
    sample->SetTime(&e.start, &e.stop);
  }
  m_last_audio_start = e.start;
  const bool first = m_audio_reftime == kUnset;
  switch (m_interleaver) {
    case Interleaver::Pcm:
      if (first) {
        if (e.stop <= 0) return S_OK;
        RaiseEvent(&IZktMuxEvents::OnAudioStarted);
        m_audio_byte_offset = 0;
        // From here on the PCM clock is this start plus the duration of the blocks written. The
        // stamps of later samples no longer set it.
        m_audio_reftime = e.start;
      }
      break;
    case Interleaver::Aac:
      if (first) {
        // The configuration must stand ahead of the first AAC frame, which is not yet in the
        // queue.
        WriteAacSequenceHeader();
        m_audio_reftime = e.start;
        RaiseEvent(&IZktMuxEvents::OnAudioStarted);
        // The configuration may come after the start, as long as it comes before this frame.
        aac_frame_samples_ = vtl::zktmux::zkt::AacFrameSamples(m_ascHeader.data(), m_ascHeader.size());
      }
      // Each queued sample counts as one AAC frame: three samples with 1024 to the frame make
      // 3072. WriteAacHead and DropAudioHead take off the same amount, which keeps the figure in
      // step with the queue.
      m_aac_pending_samples += aac_frame_samples_;
      break;
    case Interleaver::Nellymoser:
    case Interleaver::Mp3:
    case Interleaver::None:
      if (first) {
        m_audio_reftime = e.start;
        RaiseEvent(&IZktMuxEvents::OnAudioStarted);
      }
      break;
  }
  e.sample = ComPtr<IMediaSample>(sample);
  m_audio_samples.push_back(std::move(e));
  if (m_have_video)
    RunInterleaver();
  else
    WriteAllAudio();
  // Checked after writing, so with video connected it measures the audio that is still waiting for
  // its place.
  if (Span(m_audio_samples) > m_audio_queue_limit && !m_queue_overflow) {
    m_queue_overflow = true;
    RaiseEvent(&IZktMuxEvents::OnAudioQueueOverflow);
  }
  return S_OK;
}

HRESULT Outpin::EndOfStreamVideo() {
  if (!m_stream_started || !m_have_video) return VFW_E_WRONG_STATE;
  if (m_video_eos) return S_FALSE;
  if (m_eos > 0) --m_eos;
  // Video that ends without a single frame gets time 0, so that DrainAfterVideo reckons its limit
  // from a real time and not from the unset marker.
  if (m_video_reftime == kUnset) m_video_reftime = 0;
  m_video_eos = true;
  RaiseEvent(&IZktMuxEvents::OnVideoStopped);
  // Audio may have been held back for the next frame. With m_video_eos set, the interleaver can
  // now place or drop it.
  if (m_have_audio) RunInterleaver();
  // m_eos reaches 0 with the last connected input, so the downstream pin does not see the end
  // while the other one is still running.
  if (m_eos == 0 && connected_) connected_->EndOfStream();
  return S_OK;
}

HRESULT Outpin::EndOfStreamAudio() {
  if (!m_stream_started || !m_have_audio) return VFW_E_WRONG_STATE;
  if (m_audio_eos) return S_FALSE;
  if (m_eos > 0) --m_eos;
  m_audio_eos = true;
  RaiseEvent(&IZktMuxEvents::OnAudioStopped);
  if (m_have_video) RunInterleaver();
  if (m_eos == 0 && connected_) connected_->EndOfStream();
  return S_OK;
}

HRESULT Outpin::BeginFlushVideo() {
  // A flush writes the queued frames instead of discarding them. The flag is set afterwards and
  // makes ReceiveVideo answer S_FALSE.
  WriteAllVideo();
  m_video_flushing = true;
  return S_OK;
}

HRESULT Outpin::BeginFlushAudio() {
  switch (m_interleaver) {
    case Interleaver::Pcm:
      while (!m_audio_samples.empty()) WritePcmHead();
      break;
    case Interleaver::Nellymoser:
      while (!m_audio_samples.empty()) WriteNellymoserHead();
      break;
    case Interleaver::Aac:
      while (!m_audio_samples.empty()) WriteAacHead();
      break;
    default: break;
  }
  m_audio_flushing = true;
  return S_OK;
}

// --- interleaving --------------------------------------------------------------------------

void Outpin::WriteAllVideo() {
  while (!m_video_samples.empty()) WriteVideoHead();
}

void Outpin::WriteAllAudio() {
  // Each of the four writers removes exactly one sample from the front, so the loop comes to an
  // end.
  while (!m_audio_samples.empty()) {
    switch (m_interleaver) {
      case Interleaver::Pcm: WritePcmHead(); break;
      case Interleaver::Aac: WriteAacHead(); break;
      case Interleaver::Nellymoser: WriteNellymoserHead(); break;
      default: WriteMp3Head(); break;
    }
  }
}

void Outpin::DropAudioHead() {
  // Takes the head out of the bookkeeping as well: its samples from the AAC total, and the PCM
  // offset, which refers to the head alone and would otherwise cut into the next sample.
  if (m_interleaver == Interleaver::Aac) m_aac_pending_samples -= aac_frame_samples_;
  if (m_interleaver == Interleaver::Pcm) m_audio_byte_offset = 0;
  m_audio_samples.pop_front();
}

// Tells whether the queued PCM runs past vt, counting from the PCM clock and leaving out the bytes
// of the head that are already written. With the clock at 0, 44100 Hz and blocks of 4 bytes, 17640
// bytes are 4410 blocks or 1000000 units: a vt of 900000 is reached, one of 1000000 is not.
bool Outpin::PcmReaches(REFERENCE_TIME vt) {
  const DWORD align = wfext_.Format.nBlockAlign, rate = wfext_.Format.nSamplesPerSec;
  REFERENCE_TIME t = m_audio_reftime;
  bool head = true;
  for (const QueuedSample& s : m_audio_samples) {
    uint64_t bytes = static_cast<uint64_t>(s.length) - (head ? m_audio_byte_offset : 0);
    head = false;
    t += vtl::zktmux::zkt::PcmBytesDuration(bytes, align, rate);
    if (t > vt) return true;
  }
  return false;
}

// Called when the audio head lies before the video frame at vt. True means that the interleaver
// may go on, false that more audio must arrive first. Once audio has ended, waiting makes no sense
// and the codecs that could wait write what they have. The audio queue must not be empty.
bool Outpin::AudioEarlierStep(REFERENCE_TIME vt) {
  switch (m_interleaver) {
    case Interleaver::Mp3: WriteMp3Head(); return true;
    case Interleaver::Aac: {
      uint64_t n = 0;
      // AAC is placed as a run. AacFramesBefore gives the number of frames to write ahead of vt
      // and, in n, the samples that must be queued before that may happen.
      const uint64_t frames = vtl::zktmux::zkt::AacFramesBefore(vt, m_audio_samples.front().start,
                                                                wfext_.Format.nSamplesPerSec, aac_frame_samples_, &n);
      if (m_aac_pending_samples >= static_cast<int64_t>(n)) {
        for (uint64_t i = 0; i < frames && !m_audio_samples.empty(); ++i) WriteAacHead();
        return true;
      }
      if (m_audio_eos) {
        // Rounds up to whole frames: 2500 pending samples at 1024 to the frame give (2500 + 1023)
        // / 1024 = 3. The max keeps a negative total from turning into a huge unsigned number.
        const uint64_t k =
            (static_cast<uint64_t>(std::max<int64_t>(m_aac_pending_samples, 0)) + aac_frame_samples_ - 1) /
            aac_frame_samples_;
        for (uint64_t i = 0; i < k && !m_audio_samples.empty(); ++i) WriteAacHead();
        return true;
      }
      return false;
    }
    case Interleaver::Nellymoser: {
      if (m_audio_eos) {
        WriteNellymoserGroup();
        return true;
      }
      uint64_t frames = 0;
      for (const QueuedSample& s : m_audio_samples) {
        frames += static_cast<uint64_t>(s.length) / 64;
        // Waits until one full tag can be made. With 4 frames to the tag and samples of 128 bytes,
        // the second sample completes it.
        if (frames >= frames_per_tag_) {
          WriteNellymoserGroup();
          return true;
        }
      }
      return false;
    }
    case Interleaver::Pcm:
      if (m_audio_eos || PcmReaches(vt)) {
        WritePcmUpTo(vt);
        return true;
      }
      return false;
    default: return false;
  }
}

// Writes the earlier of the two queue heads until one queue is empty or the audio step asks to
// wait. An empty queue must stop it, since the next sample of that input could still be the
// earlier one. Video at 0 and 400000 with MP3 at 0, 232000 and 464000 comes out as video 0, audio
// 0, audio 232000, video 400000, and the last audio block waits.
void Outpin::RunInterleaver() {
  while (!m_video_samples.empty()) {
    if (m_audio_samples.empty()) {
      if (m_audio_eos) WriteAllVideo();
      break;
    }
    const REFERENCE_TIME vt = m_video_samples.front().start;
    // A PCM head may be partly written, so its start no longer tells where the audio stands. The
    // running clock does.
    const REFERENCE_TIME at = m_interleaver == Interleaver::Pcm ? m_audio_reftime : m_audio_samples.front().start;
    // On equal times the video goes first.
    if (vt <= at) {
      WriteVideoHead();
      continue;
    }
    const size_t before = m_audio_samples.size();
    const REFERENCE_TIME before_time = m_audio_reftime;
    const uint32_t before_offset = m_audio_byte_offset;
    if (!AudioEarlierStep(vt)) break;
    // A step that placed nothing would spin: let the video go first instead.
    if (m_audio_samples.size() == before && m_audio_reftime == before_time && m_audio_byte_offset == before_offset)
      WriteVideoHead();
  }
  if (m_video_samples.empty() && m_video_eos && m_audio_reftime != kUnset && m_audio_reftime >= 0 &&
      !m_audio_samples.empty())
    DrainAfterVideo();
}

void Outpin::DrainAfterVideo() {
  // Audio may run on for one frame after the last video tag, or for half a second if the frame
  // duration is unknown. At 400000 units a frame and a last frame at 100000000, the limit is
  // 100400000.
  const REFERENCE_TIME limit = m_video_reftime + (frame_duration_ > 0 ? frame_duration_ : 5000000);
  if (m_interleaver == Interleaver::Mp3) {
    if (m_audio_samples.front().start >= limit) {
      while (!m_audio_samples.empty()) DropAudioHead();
      return;
    }
    // The first write below restamps m_audio_reftime with the head's start (below the limit).
    do {
      WriteMp3Head();
    } while (m_audio_reftime < limit && !m_audio_samples.empty());
    // MP3 blocks beyond the limit stay queued until the audio ends too. For the other codecs the
    // loop at the end of the method drops them at once.
    if (m_audio_eos)
      while (!m_audio_samples.empty()) DropAudioHead();
    return;
  }
  if (m_video_reftime >= 0) {
    while (m_audio_reftime < limit && !m_audio_samples.empty()) {
      const size_t before = m_audio_samples.size();
      const REFERENCE_TIME before_time = m_audio_reftime;
      switch (m_interleaver) {
        case Interleaver::Aac: WriteAacHead(); break;
        case Interleaver::Nellymoser: WriteNellymoserHead(); break;
        case Interleaver::Pcm: WritePcmUpTo(limit); break;
        default: break;
      }
      // Stops when a pass changed nothing, as happens with PCM when less than one block fits
      // before the limit. Without this test the loop would not end.
      if (m_audio_samples.size() == before && m_audio_reftime == before_time) break;
    }
  }
  while (!m_audio_samples.empty()) DropAudioHead();
}

// --- tag writers ---------------------------------------------------------------------------------

bool Outpin::TagTiming(REFERENCE_TIME t, uint32_t* ms, int64_t* last_ms) {
  // Lateness is judged against the last tag of either stream, the millisecond step against the
  // last tag of the same stream. If that tag went out at 33 ms and the new one also works out as
  // 33, it becomes 34. A late tag changes neither mark.
  const bool late = t < m_last_tag_time;
  if (!late) {
    m_last_tag_time = t;
    // Two tags of a stream within one millisecond: the later one goes a millisecond on.
    if (*last_ms >= 0 && *ms <= *last_ms && *last_ms < 0xFFFFFFFF) *ms = static_cast<uint32_t>(*last_ms + 1);
    *last_ms = *ms;
  }
  m_metadata->SetNumber("lasttimestamp", *ms);
  return late;
}

// Takes the maximum, so a late sample cannot shorten the duration.
void Outpin::UpdateDuration(REFERENCE_TIME t) { m_duration = std::max(m_duration, static_cast<double>(t) * 1e-7); }

void Outpin::FileTag(BYTE type, uint32_t ms, const void* head, size_t head_length, const void* data, size_t length) {
  if (!file_) return;
  HRESULT hr = file_->WriteTag(type, ms, head, head_length, data, length);
  if (SUCCEEDED(hr)) {
    // Script tags are left out, so this is the time of the last audio or video tag that reached
    // the file. It gives the duration if output breaks off.
    if (type != vtl::zktmux::zkt::kTagScript) file_end_ms_ = std::max(file_end_ms_, ms);
    return;
  }
  // A body beyond the 24-bit size field is refused before anything is written: only that tag
  // is lost. Any other failure (disk full, short write) ends file output. The file keeps what
  // it holds: the writer is back at the start of the tag it could not write, and the file ends
  // there, with its onMetaData (whose space was kept at the start, so a full disk does not
  // refuse it) giving the duration of its last whole tag, as a normal close does.
  if (hr == E_INVALIDARG) return;
  // The duration covers what the file really holds, which may be less than the stream: an end at
  // 12345 ms gives 12.345 s.
  m_metadata->SetNumber("duration", file_end_ms_ / 1000.0);
  file_->FinishMetadata(m_metadata->Serialize());
  FileOutputFailed(hr);
}

// Removes the first frame and offers it to the servers, then the ZKM writer, then the file, where
// a due cue point and a time code go ahead of it. A late frame skips these outputs but is still
// counted.
void Outpin::WriteVideoHead() {
  // e holds the reference to the media sample until the method returns. The data pointer stays
  // valid for that long, although the queue entry is gone.
  QueuedSample e = std::move(m_video_samples.front());
  m_video_samples.pop_front();
  const bool key = e.sample->IsSyncPoint() == S_OK;
  const REFERENCE_TIME t = e.start;
  m_video_reftime = t;
  uint32_t ms = vtl::zktmux::zkt::VideoTimeMs(t);
  const bool late = TagTiming(t, &ms, &m_last_video_ms);
  if (key) m_metadata->SetNumber("lastkeyframetimestamp", ms);
  const BYTE head[2] = {vtl::zktmux::zkt::VideoFlags(video_codec_, key), size_adjustment_};
  // Decides how many of the two head bytes go out. The size adjustment is sent when the codec's
  // prefix is two bytes long.
  const size_t head_length = vtl::zktmux::zkt::VideoPrefixSize(video_codec_);
  std::string timecode;
  // Due is tested last, so the schedule is not asked for frames that could not carry a time code
  // anyway.
  if (!late && e.length > 0 && m_timecode_enabled && m_timecode_source && TimecodeMark().Due(t, m_timecode_interval)) {
    // One byte more than the source may fill, so a code without a terminator stays bounded.
    char text[13] = {};
    timecode = m_timecode_source(t, text) ? std::string(text, strnlen(text, 12)) : std::string("undefined");
  }
  std::string onfi;
  // A source that gives no code leaves the text "undefined", and no script tag is made from it.
  if (!timecode.empty() && timecode != "undefined") onfi = vtl::zktmux::zkt::OnFIBody(timecode.c_str());
  if (!late && e.length > 0 && publisher_->any_publishing()) {
    // The servers get the object behind the handler name as a named data message.
    if (onfi.size() > 7) publisher_->SendOnFI(onfi.substr(7));
    publisher_->SendAll(ms, vtl::zktmux::zkt::kTagVideo, head, head_length, e.data, static_cast<size_t>(e.length));
  }
  if (!late && e.length > 0) ZkmTag(2, 0, head, head_length, e.data, static_cast<size_t>(e.length), ms);
  if (!late && file_) WriteDueCuePoint(t);
  if (!late && file_ && !onfi.empty()) FileTag(vtl::zktmux::zkt::kTagScript, ms, nullptr, 0, onfi.data(), onfi.size());
  if (!late && e.length > 0)
    FileTag(vtl::zktmux::zkt::kTagVideo, ms, head, head_length, e.data, static_cast<size_t>(e.length));
  // A frame that comes after a later tag was written is not sent or written: it is lost here.
  CountVideoFrame(t, static_cast<uint64_t>(e.length) + head_length, e.length == 0 || late);
}

void Outpin::CountAudioDrop(REFERENCE_TIME t) {
  counters_.audio_drops += 1;
  // The total above runs from the stream's start, while this window covers the last second. Times
  // below 0 are counted at 0.
  audio_drops_.Add(std::max<REFERENCE_TIME>(t, 0), 1);
}

// Counts written and lost frames alike. A lost one adds its body to the bytes and one to the tags,
// so the averages include it, and it is also entered as dropped and reported by an event.
void Outpin::CountVideoFrame(REFERENCE_TIME t, uint64_t body, bool lost) {
  counters_.m_video_bytes += body;
  counters_.m_video_tags += 1;
  m_video_bits_peak = std::max(m_video_bits_peak, m_video_bits_1s.Add(t, static_cast<double>(body * 8)));
  m_video_bits_5s.Add(t, static_cast<double>(body * 8));
  // The time that the longer window really covers. GetVideoRecentBitrate divides by it, so the
  // rate is right before the window has filled.
  m_video_window_span = t - m_video_bits_5s.oldest();
  m_frames_1s_peak = std::max(m_frames_1s_peak, m_frames_1s.Add(t, 1));
  // A good frame adds 0, which still moves the window on, so that old losses drop out of it.
  m_empty_frames_1s.Add(t, lost ? 1 : 0);
  if (lost) {
    counters_.m_empty_frames += 1;
    RaiseEvent(&IZktMuxEvents::OnFrameDropped);
  }
  UpdateDuration(t);
}

void Outpin::WriteAudioTag(REFERENCE_TIME t, const BYTE* head, size_t head_length, const BYTE* data, size_t length,
                           uint64_t counted_bytes) {
  uint32_t ms = vtl::zktmux::zkt::AudioTimeMs(t);
  const bool late = TagTiming(t, &ms, &m_last_audio_ms);
  // A late block is counted in the bytes and the bitrate although no output receives it.
  // counted_bytes comes from the caller and includes one byte on top of the data.
  counters_.m_audio_bytes += counted_bytes;
  m_audio_bits_peak = std::max(m_audio_bits_peak, m_audio_bits_1s.Add(t, static_cast<double>(counted_bytes * 8)));
  if (!late) {
    publisher_->SendAll(ms, vtl::zktmux::zkt::kTagAudio, head, head_length, data, length);
    ZkmTag(1, m_interleaver == Interleaver::Aac ? 1 : 0, head, head_length, data, length, ms);
    FileTag(vtl::zktmux::zkt::kTagAudio, ms, head, head_length, data, length);
  }
  UpdateDuration(t);
}

void Outpin::WriteAacHead() {
  QueuedSample e = std::move(m_audio_samples.front());
  m_audio_samples.pop_front();
  m_audio_reftime = e.start;
  m_aac_pending_samples -= aac_frame_samples_;
  const BYTE head[2] = {audio_flags_, 0x01};
  WriteAudioTag(e.start, head, 2, e.data, static_cast<size_t>(e.length), static_cast<uint64_t>(e.length) + 1);
}

void Outpin::WriteMp3Head() {
  QueuedSample e = std::move(m_audio_samples.front());
  m_audio_samples.pop_front();
  m_audio_reftime = e.start;
  WriteAudioTag(e.start, &audio_flags_, 1, e.data, static_cast<size_t>(e.length), static_cast<uint64_t>(e.length) + 1);
}

void Outpin::WriteNellymoserHead() {
  QueuedSample e = std::move(m_audio_samples.front());
  m_audio_samples.pop_front();
  m_audio_reftime = e.start;
  WriteAudioTag(e.start, &audio_flags_, 1, e.data, static_cast<size_t>(e.length), static_cast<uint64_t>(e.length) + 1);
}

void Outpin::WriteNellymoserGroup() {
  // Also runs at the end of the audio, when fewer frames than a full tag may be left. An empty
  // queue writes nothing.
  if (m_audio_samples.empty()) return;
  const REFERENCE_TIME t = m_audio_samples.front().start;
  m_audio_reftime = t;
  scratch_.clear();
  uint64_t frames = 0;
  // Samples are taken whole, so a tag can exceed the target: with 4 frames to the tag and 3 in
  // each sample, it gets 6. The tag keeps the first sample's time.
  while (!m_audio_samples.empty() && frames < frames_per_tag_) {
    QueuedSample& s = m_audio_samples.front();
    // The data is copied before pop_front, which gives up the queue's reference to the sample.
    scratch_.insert(scratch_.end(), s.data, s.data + s.length);
    frames += static_cast<uint64_t>(s.length) / 64;
    m_audio_samples.pop_front();
  }
  WriteAudioTag(t, &audio_flags_, 1, scratch_.data(), scratch_.size(), scratch_.size() + 1);
}

void Outpin::WritePcmHead() {
  QueuedSample e = std::move(m_audio_samples.front());
  m_audio_samples.pop_front();
  // Skips what WritePcmUpTo has already written from this sample.
  const uint32_t offset = std::min<uint32_t>(m_audio_byte_offset, static_cast<uint32_t>(e.length));
  const size_t rest = static_cast<size_t>(e.length) - offset;
  // The tag bears the time at which its data begins, so the clock is read before it is moved on
  // below.
  const REFERENCE_TIME t = m_audio_reftime;
  m_audio_byte_offset = 0;
  const DWORD align = wfext_.Format.nBlockAlign, rate = wfext_.Format.nSamplesPerSec;
  m_audio_reftime += vtl::zktmux::zkt::PcmBlocksDuration(align ? rest / align : 0, rate);
  WriteAudioTag(t, &audio_flags_, 1, e.data + offset, rest, static_cast<uint64_t>(e.length) + 1);
}

void Outpin::WritePcmUpTo(REFERENCE_TIME vt) {
  const DWORD align = wfext_.Format.nBlockAlign, rate = wfext_.Format.nSamplesPerSec;
  if (!m_have_video || vt <= m_audio_reftime || vt <= 0 || align == 0) return;
  // The number of whole blocks between the clock and vt, as bytes. From clock 0 to 1000000 at
  // 44100 Hz with blocks of 4 bytes, that is 4410 blocks or 17640 bytes.
  uint64_t want = vtl::zktmux::zkt::PcmBlocksUpTo(vt, m_audio_reftime, rate) * align;
  scratch_.clear();
  while (want > 0 && !m_audio_samples.empty()) {
    QueuedSample& s = m_audio_samples.front();
    const uint64_t avail = static_cast<uint64_t>(s.length) - m_audio_byte_offset;
    const uint64_t take = std::min(avail, want);
    scratch_.insert(scratch_.end(), s.data + m_audio_byte_offset, s.data + m_audio_byte_offset + take);
    want -= take;
    // A sample that is used up leaves the queue and the offset returns to 0. Otherwise the offset
    // marks where the next PCM tag starts within the same sample.
    if (take == avail) {
      m_audio_byte_offset = 0;
      m_audio_samples.pop_front();
    } else {
      m_audio_byte_offset += static_cast<uint32_t>(take);
    }
  }
  // Nothing fits when less than one block lies before vt. Clock and queue are then unchanged,
  // which RunInterleaver and DrainAfterVideo recognise as no progress.
  if (scratch_.empty()) return;
  const REFERENCE_TIME t = m_audio_reftime;
  // Moves on by what was written, not by what was wanted, because the queue may have run dry
  // before vt.
  m_audio_reftime += vtl::zktmux::zkt::PcmBlocksDuration(scratch_.size() / align, rate);
  WriteAudioTag(t, &audio_flags_, 1, scratch_.data(), scratch_.size(), scratch_.size() + 1);
}

void Outpin::WriteAvcSequenceHeader() {
  // Without a stored record there is nothing to send. The header goes out with time 0 and bypasses
  // TagTiming, so it does not affect the order of the frames around it.
  if (!m_h264CodecUsed || m_avcDecoderConfig.empty()) return;
  std::vector<BYTE> body =
      vtl::zktmux::zkt::AvcSequenceHeaderBody(m_avcDecoderConfig.data(), m_avcDecoderConfig.size());
  publisher_->SendAll(0, vtl::zktmux::zkt::kTagVideo, nullptr, 0, body.data(), body.size());
  // A resend after a publish is for the servers only.
  if (publisher_->codec_config_resend()) return;
  ZkmTag(2, 0, nullptr, 0, body.data(), body.size(), 0);
  FileTag(vtl::zktmux::zkt::kTagVideo, 0, nullptr, 0, body.data(), body.size());
}

void Outpin::WriteAacSequenceHeader() {
  // An empty configuration means no sequence header, and the AAC frames are written without one.
  if (m_ascHeader.empty()) return;
  std::vector<BYTE> body =
      vtl::zktmux::zkt::AacSequenceHeaderBody(audio_flags_, m_ascHeader.data(), m_ascHeader.size());
  publisher_->SendAll(0, vtl::zktmux::zkt::kTagAudio, nullptr, 0, body.data(), body.size());
  if (publisher_->codec_config_resend()) return;
  ZkmTag(1, 1, nullptr, 0, body.data(), body.size(), 0);
  FileTag(vtl::zktmux::zkt::kTagAudio, 0, nullptr, 0, body.data(), body.size());
}

void Outpin::ResendCodecConfig() {
  if (!m_stream_started) return;  // the first samples send them anyway
  // While the publisher reports a resend, both writers stop after the servers, so the file and the
  // ZKM output do not get a second header.
  if (m_h264CodecUsed) WriteAvcSequenceHeader();
  if (m_have_audio && m_interleaver == Interleaver::Aac) WriteAacSequenceHeader();
}

void Outpin::ZkmTag(int kind, int aac_flag, const BYTE* head, size_t head_length, const BYTE* data, size_t length,
                    uint32_t ms) {
  if (!m_zkm_writer || !zkm_condition_) return;
  // WriteTag takes one connected body, so head and data are joined first. The buffer is a member
  // and keeps its capacity from tag to tag.
  zkm_body_.clear();
  if (head_length) zkm_body_.insert(zkm_body_.end(), head, head + head_length);
  if (length) zkm_body_.insert(zkm_body_.end(), data, data + length);
  if (const int r =
          m_zkm_writer->WriteTag(kind, aac_flag, zkm_body_.data(), static_cast<uint32_t>(zkm_body_.size()), ms))
    FileOutputFailed(static_cast<HRESULT>(r));
}

// A cue point is written once the video reaches its time, so the file stays in time order;
// at most one per video tag.
void Outpin::WriteDueCuePoint(REFERENCE_TIME video_time) {
  // WriteVideoHead calls this while a file is open, so without one the iterator stays where it is.
  if (m_next_cue_point == m_cue_points.end() || m_next_cue_point->first > video_time) return;
  const std::string body = m_next_cue_point->second->Serialize();
  const REFERENCE_TIME t = m_next_cue_point->first;
  ++m_next_cue_point;
  // Dividing by 10000 turns 100 ns units into milliseconds: a cue point at 25000000 is written at
  // 2500.
  FileTag(vtl::zktmux::zkt::kTagScript, static_cast<uint32_t>(t / 10000), nullptr, 0, body.data(), body.size());
}

HRESULT Outpin::AddCuePoint(ZktScriptObject* object) {
  if (!object) return E_POINTER;
  LONG type = -1;
  double seconds = -1;
  // The negated test refuses NaN along with negative times. The upper bound guards the conversion
  // below: 9.2e11 s are 9.2e18 units, just under the limit of a 64-bit integer.
  if (object->GetType("time", &type) != S_OK || type != kScriptNumber || object->GetNumber("time", &seconds) != S_OK ||
      !(seconds >= 0) || seconds > 9.2e11)
    return E_INVALIDARG;
  ZktScriptObject* copy = nullptr;
  // A copy is stored, so the caller can change or release the object afterwards without altering
  // the cue point.
  if (FAILED(object->Clone(&copy)) || !copy) return E_OUTOFMEMORY;
  // The false makes the pointer take over the reference that Clone returned instead of adding
  // another.
  ComPtr<ZktScriptObject> held(copy, false);
  ZktMuxFilter::lock_t l(filter_);
  const bool at_end = m_next_cue_point == m_cue_points.end();
  const auto t = static_cast<REFERENCE_TIME>(seconds * 10000000.0);
  // The time is the key, so a second cue point at the same time replaces the first.
  auto [it, inserted] = m_cue_points.insert_or_assign(t, std::move(held));
  (void)inserted;
  // If the others had all been written, the new one becomes the next due. Otherwise the iterator
  // would stay at the end and this stream would not write it.
  if (at_end) m_next_cue_point = it;
  return S_OK;
}

// --- custom metadata ------------------------------------------------------------------------------

namespace {
bool ReservedName(const char* name) {
  static const char* const kReserved[] = {"width",        "height",     "framerate", "duration",
                                          "creationdate", "onMetadata", "cuePoints"};
  // The comparison ignores case, so "Duration" is refused as well. Otherwise an operator's value
  // could collide with one that the muxer sets itself.
  for (const char* r : kReserved)
    if (strcasecmp(name, r) == 0) return true;
  return false;
}
}  // namespace

HRESULT Outpin::CreateObject(ZktScriptObject** out) {
  if (!out) return E_POINTER;
  return ZktScriptObject::Create(out);
}

// The expansion includes the return, so it forms the whole body of each setter below. Names are
// checked before the lock is taken.
#define ZKTMUX_METADATA_SETTER(call)           \
  if (!name) return E_POINTER;                 \
  if (ReservedName(name)) return E_INVALIDARG; \
  ZktMuxFilter::lock_t l(filter_);             \
  return m_metadata->call;

HRESULT Outpin::SetNumber(const char* name, double value){
    ZKTMUX_METADATA_SETTER(SetNumber(name, value))} HRESULT Outpin::SetBoolean(const char* name, BOOL value){
    ZKTMUX_METADATA_SETTER(SetBoolean(name, value))} HRESULT Outpin::SetStringN(const char* name, const char* bytes,
                                                                                ULONG length){
    ZKTMUX_METADATA_SETTER(SetStringN(name, bytes, length))} HRESULT Outpin::SetString(const char* name,
                                                                                       const char* text){
    ZKTMUX_METADATA_SETTER(SetString(name, text))}
#undef ZKTMUX_METADATA_SETTER

HRESULT Outpin::SetObject(const char* name, ZktScriptObject* object) {
  if (!name) return E_POINTER;
  if (ReservedName(name)) return E_INVALIDARG;
  if (!object) return E_POINTER;
  ZktScriptObject* copy = nullptr;
  // The metadata gets its own copy, so later changes to the caller's object do not reach the
  // stream.
  if (FAILED(object->Clone(&copy)) || !copy) return E_OUTOFMEMORY;
  ComPtr<ZktScriptObject> held(copy, false);
  ZktMuxFilter::lock_t l(filter_);
  return m_metadata->SetObject(name, held.get());
}

// --- statistics -----------------------------------------------------------------------------------

// T names a type, which cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZKTMUX_STAT(Name, T, expr)   \
  HRESULT Outpin::Name(T* v) {       \
    if (!v) return E_POINTER;        \
    ZktMuxFilter::lock_t l(filter_); \
    *v = (expr);                     \
    return S_OK;                     \
  }
// NOLINTEND(bugprone-macro-parentheses)

namespace {
// Times before the first tag read as 0 rather than as the unset marker.
inline REFERENCE_TIME Known(REFERENCE_TIME t) { return t == kNoTime ? 0 : t; }
// 100 ns units to whole milliseconds: 25000000 gives 2500.
inline ULONG Ms(REFERENCE_TIME t) { return static_cast<ULONG>(Known(t) / 10000); }
}  // namespace

// The window covers one second, so its sum is already bits per second, and 131072 gives 128. The
// averages divide the bytes since the start by the stream time instead: the factor 80000000 is 8
// bits times 10000000 units per second. At time 0 they return 0 and so avoid a division by zero.
ZKTMUX_STAT(GetAudioBitrate, ULONG, static_cast<ULONG>(m_audio_bits_1s.sum() / 1024))
ZKTMUX_STAT(GetAudioAverageBitrate, ULONG,
            m_audio_reftime > 0 ? static_cast<ULONG>(static_cast<double>(counters_.m_audio_bytes) * 80000000.0 /
                                                     static_cast<double>(m_audio_reftime) / 1024)
                                : 0)
// The audio drops: of the last second, and since the stream started.
ZKTMUX_STAT(GetAudioReserved1, ULONG, static_cast<ULONG>(audio_drops_.sum()))
ZKTMUX_STAT(GetAudioReserved2, ULONG, static_cast<ULONG>(counters_.audio_drops))
ZKTMUX_STAT(GetAudioDuration, ULONG, Ms(m_audio_reftime))
ZKTMUX_STAT(GetVideoBitrate, ULONG, static_cast<ULONG>(static_cast<uint32_t>(m_video_bits_1s.sum()) / 1024))
ZKTMUX_STAT(GetVideoRecentBitrate, ULONG,
            m_video_window_span > 0
                ? static_cast<ULONG>(static_cast<double>(static_cast<uint32_t>(m_video_bits_5s.sum())) /
                                     (static_cast<double>(m_video_window_span) * 1e-7) / 1024)
                : 0)
ZKTMUX_STAT(GetVideoAverageBitrate, ULONG,
            m_video_reftime > 0 ? static_cast<ULONG>(static_cast<double>(counters_.m_video_bytes) /
                                                     (static_cast<double>(m_video_reftime) * 1e-7) / 128)
                                : 0)
ZKTMUX_STAT(GetVideoFramerate, double, m_video_reftime > 0 ? m_frames_1s.sum() : 0)
ZKTMUX_STAT(GetVideoAverageFramerate, double,
            m_video_reftime > 0
                ? static_cast<double>(counters_.m_video_tags) * 10000000.0 / static_cast<double>(m_video_reftime)
                : 0)
ZKTMUX_STAT(GetVideoRecentDroppedFrames, ULONG, static_cast<ULONG>(m_empty_frames_1s.sum()))
ZKTMUX_STAT(GetVideoDroppedFrames, ULONG, static_cast<ULONG>(counters_.m_empty_frames))
ZKTMUX_STAT(GetVideoFrameCount, ULONG, static_cast<ULONG>(counters_.m_video_tags))
ZKTMUX_STAT(GetVideoDuration, ULONG, Ms(m_video_reftime))
#undef ZKTMUX_STAT

HRESULT Outpin::GetTotalBitrate(ULONG* v) {
  // Each getter takes the lock for itself, so the two parts may come from slightly different
  // moments. Their results need no test, as the getters fail on a null pointer alone.
  if (!v) return E_POINTER;
  ULONG a = 0, b = 0;
  GetAudioBitrate(&a);
  GetVideoBitrate(&b);
  *v = a + b;
  return S_OK;
}
HRESULT Outpin::GetTotalAverageBitrate(ULONG* v) {
  if (!v) return E_POINTER;
  ULONG a = 0, b = 0;
  GetAudioAverageBitrate(&a);
  GetVideoAverageBitrate(&b);
  *v = a + b;
  return S_OK;
}
// The inputs run side by side, so the longer one gives the duration: 9000 ms of audio and 10000 ms
// of video make 10000.
HRESULT Outpin::GetStreamDuration(ULONG* v) {
  if (!v) return E_POINTER;
  ULONG a = 0, b = 0;
  GetAudioDuration(&a);
  GetVideoDuration(&b);
  *v = std::max(a, b);
  return S_OK;
}

}  // namespace vtl::zktmux
