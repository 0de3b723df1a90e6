// The built-in capture filters. Each capture pin is a push source on its own thread: it waits
// for the graph clock to reach the next sample's time, fills the sample and delivers it,
// so a downstream graph sees the pacing and time stamps of a real live device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "crossbar.h"
#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "devices/test_pattern.h"
#include "dshow/base.h"
#include "filter_util.h"

namespace vtl::devices {
namespace {

using namespace vtl::dshow;

VTL_DEFINE_GUID(CLSID_TestPatternCamera, 0x5A1C7E01, 0x3B2D, 0x4E6F, 0x9A, 0x10, 0x56, 0x54, 0x4C, 0x43, 0x41, 0x4D);
VTL_DEFINE_GUID(CLSID_ToneMicrophone, 0x5A1C7E02, 0x3B2D, 0x4E6F, 0x9A, 0x10, 0x56, 0x54, 0x4C, 0x4D, 0x49, 0x43);
VTL_DEFINE_GUID(CLSID_AvCaptureDevice, 0x5A1C7E03, 0x3B2D, 0x4E6F, 0x9A, 0x10, 0x56, 0x54, 0x4C, 0x41, 0x56, 0x43);

constexpr REFERENCE_TIME kUnits = 10000000;  // 100 ns units per second
constexpr REFERENCE_TIME kDefaultFrameInterval = 333333;
constexpr REFERENCE_TIME kMinFrameInterval = 166666;  // 60 fps
constexpr REFERENCE_TIME kMaxFrameInterval = kUnits;  // 1 fps
// Frames the camera's driver holds for a thread that comes late, as a capture driver's queue of
// buffers does; the pin's allocator has as many.
constexpr LONG kDriverFrames = 4;

struct Size2 {
  int w, h;
};
constexpr Size2 kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288},  {640, 360},
                            {640, 480}, {720, 480}, {720, 576}, {1280, 720}, {1920, 1080}};
const GUID* const kVideoSubtypes[] = {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY,  &MEDIASUBTYPE_I420,
                                      &MEDIASUBTYPE_YV12, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32};
constexpr unsigned kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

struct SubtypeInfo {
  WORD bits;
  DWORD compression;
};
SubtypeInfo InfoOf(const GUID& st) {
  if (st == MEDIASUBTYPE_RGB24) return {24, 0};
  if (st == MEDIASUBTYPE_RGB32) return {32, 0};
  if (st == MEDIASUBTYPE_I420 || st == MEDIASUBTYPE_YV12) return {12, st.Data1};
  return {16, st.Data1};  // YUY2, UYVY
}
// The subtypes a camera offers, in the order of its capability list.
std::vector<GUID> OfferedSubtypes(const DeviceFaults& faults) {
  if (!faults.subtypes.empty()) return faults.subtypes;
  std::vector<GUID> all;
  for (const GUID* s : kVideoSubtypes) all.push_back(*s);
  return all;
}
bool Offers(const DeviceFaults& faults, const GUID& st) {
  const std::vector<GUID> offered = OfferedSubtypes(faults);
  return std::find(offered.begin(), offered.end(), st) != offered.end();
}
DWORD ImageSize(const GUID& st, int w, int h) {
  const SubtypeInfo i = InfoOf(st);
  if (i.bits == 24) return static_cast<DWORD>(((w * 3 + 3) & ~3) * h);
  return static_cast<DWORD>(static_cast<int64_t>(w) * h * i.bits / 8);
}

AM_MEDIA_TYPE MakeVideoType(const GUID& st, int w, int h, REFERENCE_TIME interval) {
  return MakeVideoInfoType(st, w, h, InfoOf(st).bits, InfoOf(st).compression, ImageSize(st, w, h), interval);
}

AM_MEDIA_TYPE* NewTaskType(AM_MEDIA_TYPE mt) {
  auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!p) {
    FreeMediaType(mt);
    return nullptr;
  }
  *p = mt;  // takes over the format block
  return p;
}

// A video format the camera can deliver: known subtype, VIDEOINFOHEADER, sane size and rate.
bool ParseVideoType(const AM_MEDIA_TYPE& mt, const DeviceFaults& faults, int* w, int* h, REFERENCE_TIME* interval) {
  if (mt.majortype != MEDIATYPE_Video || !Offers(faults, mt.subtype)) return false;
  if (mt.formattype != FORMAT_VideoInfo || mt.cbFormat < sizeof(VIDEOINFOHEADER) || !mt.pbFormat) return false;
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
  const int width = vih->bmiHeader.biWidth, height = BitmapRows(vih->bmiHeader.biHeight);
  if (width < 64 || height < 48 || width > 1920 || height > 1088 || width % 2 || height % 2) return false;
  if (faults.fixed_width && (width != faults.fixed_width || height != faults.fixed_height)) return false;
  REFERENCE_TIME t = vih->AvgTimePerFrame ? vih->AvgTimePerFrame : kDefaultFrameInterval;
  if (t < kMinFrameInterval || t > kMaxFrameInterval) return false;
  *w = width;
  *h = height;
  *interval = t;
  return true;
}

bool RateAllowed(const DeviceFaults& faults, unsigned rate) {
  if (faults.rates.empty()) return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
  return std::find(faults.rates.begin(), faults.rates.end(), rate) != faults.rates.end();
}

bool ParsePcmType(const AM_MEDIA_TYPE& mt, const DeviceFaults& faults, WAVEFORMATEX* out) {
  if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM) return false;
  if (mt.formattype != FORMAT_WaveFormatEx || mt.cbFormat < sizeof(WAVEFORMATEX) - 2 || !mt.pbFormat) return false;
  WAVEFORMATEX wf{};
  std::memcpy(&wf, mt.pbFormat, std::min<size_t>(mt.cbFormat, sizeof(wf)));
  if (wf.wFormatTag != WAVE_FORMAT_PCM || (wf.nChannels != 1 && wf.nChannels != 2)) return false;
  if (wf.wBitsPerSample != 8 && wf.wBitsPerSample != 16) return false;
  if (!RateAllowed(faults, wf.nSamplesPerSec)) return false;
  if (wf.nBlockAlign != wf.nChannels * wf.wBitsPerSample / 8) return false;
  if (wf.nAvgBytesPerSec != wf.nSamplesPerSec * wf.nBlockAlign) return false;
  *out = wf;
  return true;
}

// The fault schedule of one running pin: when it was started, and what happens when.
class FaultClock {
 public:
  explicit FaultClock(const DeviceFaults& f) : f_(f) {}
  void Start() {
    start_ = std::chrono::steady_clock::now();
    lost_ = false;
    stall_at_ms_ = f_.stall_after_ms;
  }
  // `count` samples were delivered: a stall after a number of them begins now.
  void Delivered(long count) {
    if (f_.stall_after_frames >= 0 && count == f_.stall_after_frames) stall_at_ms_ = ElapsedMs();
  }
  int ElapsedMs() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  bool LostNow() const { return f_.lost_after_ms >= 0 && ElapsedMs() >= f_.lost_after_ms; }
  bool InStall() const {
    if (stall_at_ms_ < 0 || f_.stall_ms <= 0) return false;
    const int e = ElapsedMs();
    return e >= stall_at_ms_ && e < stall_at_ms_ + f_.stall_ms;
  }
  bool lost_ = false;

 private:
  const DeviceFaults& f_;
  std::chrono::steady_clock::time_point start_;
  int stall_at_ms_ = -1;
};

class CaptureFilter;

// Shared part of the capture pins: category property, stream configuration, pacing.
// The pin category is "capture".
class CapturePin : public CaptureSourcePin {
 public:
  CapturePin(CaptureFilter* filter, std::wstring name, const DeviceFaults& faults);

  // IAMStreamConfig, on the pin's format list.
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override {
    if (!mt) return E_POINTER;
    std::lock_guard<std::mutex> l(format_m_);
    AM_MEDIA_TYPE copy{};
    if (FAILED(CopyMediaType(&copy, &format_))) return E_OUTOFMEMORY;
    *mt = NewTaskType(copy);
    return *mt ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    return mt && Accepts(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Offers the current format first, then the capabilities.
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
    if (index < 0) return E_INVALIDARG;
    if (index == 0) {
      std::lock_guard<std::mutex> l(format_m_);
      return CopyMediaType(mt, &format_);
    }
    if (index - 1 >= CapCount()) return VFW_S_NO_MORE_ITEMS;
    *mt = CapType(index - 1);
    return S_OK;
  }

  void OnThreadStart() override {
    faults_clock_.Start();
    OnStreamStart();
  }

 protected:
  virtual bool Accepts(const AM_MEDIA_TYPE& mt) = 0;
  virtual int CapCount() = 0;
  virtual AM_MEDIA_TYPE CapType(int i) = 0;
  virtual void FillCaps(int i, BYTE* caps) = 0;
  virtual void OnStreamStart() {}

  // Waits until the stream time reaches t (or the pin is asked to stop). While the fault
  // schedule says lost, posts EC_DEVICE_LOST once and never returns true again.
  bool WaitForStreamTime(REFERENCE_TIME t, REFERENCE_TIME* now);

  CaptureFilter* owner_;
  const DeviceFaults& faults_;
  FaultClock faults_clock_;
  bool stalled_ = false;  // a stall came while waiting for the stream time (the pin's thread)
  std::mutex format_m_;
  AM_MEDIA_TYPE format_{};
  long delivered_ = 0;

 public:
  HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) override;
  HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) override {
    if (!mt || !caps) return E_POINTER;
    if (index < 0 || index >= CapCount()) return S_FALSE;
    *mt = NewTaskType(CapType(index));
    if (!*mt) return E_OUTOFMEMORY;
    FillCaps(index, caps);
    return S_OK;
  }
};

class CaptureFilter : public BaseFilter {
 public:
  CaptureFilter(REFCLSID clsid, std::wstring device_name)
      : BaseFilter(clsid), device_name_(std::move(device_name)), faults_(FaultsFor(device_name_)) {}
  ~CaptureFilter() override = default;

  int GetPinCount() override { return static_cast<int>(pins_.size()); }
  BasePin* GetPin(int i) override { return i >= 0 && i < GetPinCount() ? pins_[i].get() : nullptr; }
  HRESULT OnRun(REFERENCE_TIME) override {
    for (auto& p : pins_)
      if (auto* c = dynamic_cast<CapturePin*>(p.get()); c && c->IsConnected()) {
        HRESULT hr = c->StartStreaming();
        if (FAILED(hr)) return hr;
      }
    return S_OK;
  }
  void OnInactive() override {
    for (auto& p : pins_)
      if (auto* c = dynamic_cast<CapturePin*>(p.get())) c->StopStreaming();
  }
  HRESULT PausedStateResult() override { return VFW_S_CANT_CUE; }
  const DeviceFaults& faults() const { return faults_; }

  std::vector<std::unique_ptr<BasePin>> pins_;

 private:
  std::wstring device_name_;
  DeviceFaults faults_;
};

CapturePin::CapturePin(CaptureFilter* filter, std::wstring name, const DeviceFaults& faults)
    : CaptureSourcePin(filter, std::move(name), PIN_CATEGORY_CAPTURE),
      owner_(filter),
      faults_(faults),
      faults_clock_(faults) {}

HRESULT CapturePin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!Accepts(*mt)) return VFW_E_INVALIDMEDIATYPE;
  if (owner_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  {
    std::lock_guard<std::mutex> l(format_m_);
    AM_MEDIA_TYPE copy{};
    if (FAILED(CopyMediaType(&copy, mt))) return E_OUTOFMEMORY;
    FreeMediaType(format_);
    format_ = copy;
  }
  // A connected pin takes the new format through a reconnection.
  if (IsConnected()) {
    if (FAILED(peer()->QueryAccept(mt))) return VFW_E_INVALIDMEDIATYPE;
    if (IFilterGraph* g = owner_->graph()) return g->Reconnect(this);
  }
  return S_OK;
}

HRESULT CapturePin::GetNumberOfCapabilities(int32_t* count, int32_t* size) {
  if (!count || !size) return E_POINTER;
  *count = CapCount();
  *size = dir_ == PINDIR_OUTPUT && format_.majortype == MEDIATYPE_Audio ? sizeof(AUDIO_STREAM_CONFIG_CAPS)
                                                                        : sizeof(VIDEO_STREAM_CONFIG_CAPS);
  return S_OK;
}

bool CapturePin::WaitForStreamTime(REFERENCE_TIME t, REFERENCE_TIME* now) {
  for (;;) {
    if (stop_requested()) return false;
    if (faults_clock_.lost_) {
      if (!SleepUntilStopped(20)) return false;
      continue;
    }
    if (faults_clock_.LostNow()) {
      faults_clock_.lost_ = true;
      owner_->NotifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(owner_)), 0);
      continue;
    }
    if (faults_clock_.InStall()) stalled_ = true;
    if (faults_clock_.InStall() || owner_->state() != State_Running) {
      if (!SleepUntilStopped(5)) return false;
      continue;
    }
    REFERENCE_TIME st = 0;
    if (!owner_->StreamTime(&st)) {
      if (!SleepUntilStopped(5)) return false;
      continue;
    }
    if (st >= t) {
      *now = st;
      return true;
    }
    if (!SleepTowards(t, st)) return false;
  }
}

// ---- video ------------------------------------------------------------------------------

class VideoPin : public CapturePin {
 public:
  VideoPin(CaptureFilter* f, const DeviceFaults& faults, const std::atomic<int>* brightness)
      : CapturePin(f, L"Capture", faults), brightness_(brightness) {
    const int w = faults.fixed_width ? faults.fixed_width : 640;
    const int h = faults.fixed_width ? faults.fixed_height : 480;
    format_ = MakeVideoType(OfferedSubtypes(faults).front(), w, h, kDefaultFrameInterval);
  }
  ~VideoPin() override { FreeMediaType(format_); }

  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    std::lock_guard<std::mutex> l(format_m_);
    p->cBuffers = std::max<LONG>(p->cBuffers, kDriverFrames);
    p->cbBuffer = std::max<LONG>(p->cbBuffer, static_cast<LONG>(format_.lSampleSize));
    if (p->cbAlign <= 0) p->cbAlign = 1;
  }

  HRESULT FillBuffer(IMediaSample* sample) override {
    GUID st;
    int w, h;
    REFERENCE_TIME interval;
    {
      std::lock_guard<std::mutex> l(format_m_);
      if (!ParseVideoType(mt_, faults_, &w, &h, &interval)) return VFW_E_INVALIDMEDIATYPE;
      st = mt_.subtype;
    }
    if (faults_.eos_after >= 0 && delivered_ >= faults_.eos_after) return S_FALSE;
    REFERENCE_TIME now = 0;
    stalled_ = false;
    if (!WaitForStreamTime(next_, &now)) return S_FALSE;
    // The device captures on its own clock into its driver's few buffers: a thread that comes
    // late (a busy machine) finds the frames captured meanwhile waiting there and takes them
    // at once, each with its own time; only frames beyond those buffers are lost, the oldest
    // first. A stalled device captured nothing: every frame of the stall is lost.
    const REFERENCE_TIME waiting = (now - next_) / interval + 1;
    const REFERENCE_TIME kept = stalled_ ? 1 : REFERENCE_TIME{kDriverFrames};
    if (waiting > kept) {
      const REFERENCE_TIME skipped = waiting - kept;
      frame_ += skipped;
      next_ += skipped * interval;
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const DWORD size = ImageSize(st, w, h);
    if (!data || sample->GetSize() < static_cast<LONG>(size)) return E_UNEXPECTED;
    painter_.Draw(st, data, w, h, frame_, faults_.grain, brightness_->load());
    REFERENCE_TIME start = next_, stop = next_ + interval;
    sample->SetTime(&start, &stop);
    sample->SetActualDataLength(static_cast<LONG>(size));
    sample->SetSyncPoint(TRUE);
    sample->SetDiscontinuity(delivered_ == 0 ? TRUE : FALSE);
    ++frame_;
    ++delivered_;
    faults_clock_.Delivered(delivered_);
    next_ += interval;
    return S_OK;
  }

 protected:
  bool Accepts(const AM_MEDIA_TYPE& mt) override {
    int w, h;
    REFERENCE_TIME t;
    return ParseVideoType(mt, faults_, &w, &h, &t);
  }
  int CapCount() override {
    const int sizes = faults_.fixed_width ? 1 : static_cast<int>(std::size(kSizes));
    return sizes * static_cast<int>(OfferedSubtypes(faults_).size());
  }
  Size2 CapSize(int i) {
    if (faults_.fixed_width) return {faults_.fixed_width, faults_.fixed_height};
    return kSizes[i % std::size(kSizes)];
  }
  GUID CapSubtype(int i) {
    const int sizes = faults_.fixed_width ? 1 : static_cast<int>(std::size(kSizes));
    return OfferedSubtypes(faults_)[i / sizes];
  }
  AM_MEDIA_TYPE CapType(int i) override {
    const Size2 s = CapSize(i);
    return MakeVideoType(CapSubtype(i), s.w, s.h, kDefaultFrameInterval);
  }
  void FillCaps(int i, BYTE* out) override {
    const Size2 s = CapSize(i);
    const int64_t bits = int64_t(ImageSize(CapSubtype(i), s.w, s.h)) * 8;
    const VIDEO_STREAM_CONFIG_CAPS c =
        FixedSizeVideoCaps(s.w, s.h, 2, kMinFrameInterval, kMaxFrameInterval, bits, bits * 60);
    std::memcpy(out, &c, sizeof(c));
  }
  void OnStreamStart() override {
    next_ = 0;
    frame_ = 0;
    delivered_ = 0;
  }

 private:
  const std::atomic<int>* brightness_;
  TestPatternPainter painter_;  // the streaming thread's
  REFERENCE_TIME next_ = 0;
  long frame_ = 0;
};

// ---- audio ------------------------------------------------------------------------------

// The microphone's mixer: its inputs with their levels and switches. The streaming thread reads
// the gain for every buffer while the application sets levels and switches at any time.
class Mixer {
 public:
  // No names: one master line, whose switch does not mute. Named inputs: a selector, whose
  // first input is enabled and whose sound comes from the enabled input only.
  // `stays_on`: an input cannot be switched off (a device without a mute).
  Mixer(const std::vector<std::wstring>& names, bool stays_on) : selector_(!names.empty()), stays_on_(stays_on) {
    if (names.empty()) inputs_.push_back({L"Master Volume", 1.0, true});
    for (const std::wstring& n : names) inputs_.push_back({n, 1.0, inputs_.empty()});
  }
  size_t size() const { return inputs_.size(); }
  bool stays_on() const { return stays_on_; }
  const std::wstring& name(size_t i) const { return inputs_[i].name; }
  void SetEnabled(size_t i, bool on) {
    std::lock_guard<std::mutex> l(m_);
    if (selector_ && on)
      for (Input& in : inputs_) in.enabled = false;
    inputs_[i].enabled = on;
  }
  bool Enabled(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return inputs_[i].enabled;
  }
  void SetLevel(size_t i, double level) {
    std::lock_guard<std::mutex> l(m_);
    inputs_[i].level = level;
  }
  double Level(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return inputs_[i].level;
  }
  double Gain() {
    std::lock_guard<std::mutex> l(m_);
    if (!selector_) return inputs_[0].level;
    for (const Input& in : inputs_)
      if (in.enabled) return in.level;
    return 0.0;
  }

 private:
  struct Input {
    std::wstring name;
    double level;
    bool enabled;
  };
  std::mutex m_;
  std::vector<Input> inputs_;
  const bool selector_;
  const bool stays_on_;
};

class AudioPin : public BufferNegotiatingPin<CapturePin> {
 public:
  AudioPin(CaptureFilter* f, const DeviceFaults& faults, Mixer* mixer)
      : BufferNegotiatingPin(f, L"Capture", faults), mixer_(mixer) {
    unsigned rate = 44100;
    if (!faults.rates.empty()) rate = faults.rates.front();
    format_ = MakePcmType(rate, 2, 16);
  }
  ~AudioPin() override { FreeMediaType(format_); }

  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    WAVEFORMATEX wf{};
    {
      std::lock_guard<std::mutex> l(format_m_);
      std::memcpy(&wf, format_.pbFormat, sizeof(wf));
    }
    DecidePcmBuffers(wf, p);
  }

  HRESULT FillBuffer(IMediaSample* sample) override {
    WAVEFORMATEX wf{};
    {
      std::lock_guard<std::mutex> l(format_m_);
      if (!ParsePcmType(mt_, faults_, &wf)) return VFW_E_INVALIDMEDIATYPE;
    }
    if (faults_.eos_after >= 0 && delivered_ >= faults_.eos_after) return S_FALSE;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG size = sample->GetSize() - sample->GetSize() % wf.nBlockAlign;
    if (!data || size <= 0) return E_UNEXPECTED;
    const int64_t whole = size / wf.nBlockAlign;
    REFERENCE_TIME now = 0;
    int64_t frames = whole;
    bool resumed = false;
    for (;;) {
      // A buffer is complete when its last sample has been captured.
      if (!WaitForStreamTime((position_ + whole) * kUnits / wf.nSamplesPerSec, &now)) {
        // Asked to end the stream: the samples captured up to now still go out, once.
        if (!end_requested() || stop_requested() || tail_sent_ || !owner_->StreamTime(&now)) return S_FALSE;
        tail_sent_ = true;
        frames = std::clamp<int64_t>(now * wf.nSamplesPerSec / kUnits - position_, 0, whole);
        if (frames == 0) return S_FALSE;
        break;
      }
      // After a stall the samples meanwhile are gone: capture goes on from where the clock
      // is, and this buffer fills from there.
      const int64_t now_pos = now * wf.nSamplesPerSec / kUnits;
      if (now_pos - (position_ + whole) <= whole) break;
      position_ = now_pos;
      resumed = true;
    }
    const double level = mixer_->Gain();
    PrepareTone(wf.nSamplesPerSec);
    const size_t period = tone_[0].size();
    size_t k = static_cast<size_t>(position_ % static_cast<int64_t>(period));
    for (int64_t i = 0; i < frames; ++i, k = k + 1 == period ? 0 : k + 1) {
      for (int c = 0; c < wf.nChannels; ++c) {
        const double v = 0.5 * level * tone_[c][k];
        if (wf.wBitsPerSample == 16) {
          const int16_t s = static_cast<int16_t>(std::lround(v * 32767));
          std::memcpy(data + (i * wf.nChannels + c) * 2, &s, 2);
        } else {
          data[i * wf.nChannels + c] = static_cast<BYTE>(128 + std::lround(v * 127));
        }
      }
    }
    REFERENCE_TIME start = position_ * kUnits / wf.nSamplesPerSec;
    REFERENCE_TIME stop = (position_ + frames) * kUnits / wf.nSamplesPerSec;
    sample->SetTime(&start, &stop);
    sample->SetActualDataLength(static_cast<LONG>(frames * wf.nBlockAlign));
    sample->SetSyncPoint(TRUE);
    // The first buffer after lost samples is a discontinuity, as a real device marks it.
    sample->SetDiscontinuity(delivered_ == 0 || resumed ? TRUE : FALSE);
    position_ += frames;
    ++delivered_;
    faults_clock_.Delivered(delivered_);
    return S_OK;
  }

 protected:
  bool Accepts(const AM_MEDIA_TYPE& mt) override {
    WAVEFORMATEX wf;
    return ParsePcmType(mt, faults_, &wf);
  }
  std::vector<unsigned> Rates() {
    if (!faults_.rates.empty()) return faults_.rates;
    return {std::begin(kRates), std::end(kRates)};
  }
  // Rates from high to low, stereo before mono, 16 bits before 8.
  int CapCount() override { return static_cast<int>(Rates().size()) * 4; }
  void CapFormat(int i, unsigned* rate, WORD* ch, WORD* bits) {
    auto rates = Rates();
    std::sort(rates.rbegin(), rates.rend());
    *rate = rates[i / 4];
    *ch = (i % 4) < 2 ? 2 : 1;
    *bits = (i % 2) == 0 ? 16 : 8;
  }
  AM_MEDIA_TYPE CapType(int i) override {
    unsigned rate;
    WORD ch, bits;
    CapFormat(i, &rate, &ch, &bits);
    return MakePcmType(rate, ch, bits);
  }
  void FillCaps(int i, BYTE* out) override {
    unsigned rate;
    WORD ch, bits;
    CapFormat(i, &rate, &ch, &bits);
    AUDIO_STREAM_CONFIG_CAPS c{};
    c.guid = MEDIATYPE_Audio;
    c.MinimumChannels = 1, c.MaximumChannels = 2, c.ChannelsGranularity = 1;
    c.MinimumBitsPerSample = 8, c.MaximumBitsPerSample = 16, c.BitsPerSampleGranularity = 8;
    c.MinimumSampleFrequency = c.MaximumSampleFrequency = rate;
    c.SampleFrequencyGranularity = 1;
    std::memcpy(out, &c, sizeof(c));
  }
  void OnStreamStart() override {
    position_ = 0;
    delivered_ = 0;
    tail_sent_ = false;
  }

 private:
  // One period of each channel's tone (440 Hz left, 880 Hz right) at the stream's rate: it
  // repeats after rate / gcd(rate, 440) samples, so a sample is a look-up, not a sine.
  void PrepareTone(unsigned rate) {
    if (rate == tone_rate_) return;
    const size_t period = rate / std::gcd(rate, 440u);
    for (int c = 0; c < 2; ++c) {
      tone_[c].resize(period);
      for (size_t k = 0; k < period; ++k)
        tone_[c][k] = std::sin(2 * M_PI * 440.0 * (c + 1) * static_cast<double>(k) / rate);
    }
    tone_rate_ = rate;
  }

  Mixer* mixer_;
  std::vector<double> tone_[2];  // the streaming thread's
  unsigned tone_rate_ = 0;
  int64_t position_ = 0;
  bool tail_sent_ = false;  // the part buffer at an end of stream went out
};

// One input of the microphone's mixer: an input pin that never connects but carries the
// input's switch and level.
class MixerLinePin : public MixerLinePinBase {
 public:
  MixerLinePin(CaptureFilter* f, Mixer* mixer, size_t index)
      : MixerLinePinBase(f, mixer->name(index)), mixer_(mixer), index_(index) {}
  HRESULT put_Enable(BOOL e) override {
    if (!e && mixer_->stays_on()) return E_NOTIMPL;
    mixer_->SetEnabled(index_, e != FALSE);
    return S_OK;
  }
  HRESULT get_Enable(BOOL* e) override {
    if (!e) return E_POINTER;
    *e = mixer_->Enabled(index_) ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT put_MixLevel(double level) override {
    if (!(level >= 0.0 && level <= 1.0)) return E_INVALIDARG;
    mixer_->SetLevel(index_, level);
    return S_OK;
  }
  HRESULT get_MixLevel(double* level) override {
    if (!level) return E_POINTER;
    *level = mixer_->Level(index_);
    return S_OK;
  }

 private:
  Mixer* mixer_;
  size_t index_;
};

// The built-in devices' settings as their page shows them: the camera's brightness, then a
// level (0..100) per input of the microphone's mixer.
class BuiltinControls final : public ControlAccess {
 public:
  BuiltinControls(std::atomic<int>* brightness, Mixer* mixer) : brightness_(brightness), mixer_(mixer) {}
  std::vector<DeviceControl> List() override {
    std::vector<DeviceControl> list;
    if (brightness_) list.push_back({L"Brightness", -100, 100, 1, 0});
    if (mixer_)
      for (size_t i = 0; i < mixer_->size(); ++i) list.push_back({mixer_->name(i), 0, 100, 1, 100});
    return list;
  }
  HRESULT Get(size_t index, LONG* value) override {
    if (brightness_ && index-- == 0) {
      *value = brightness_->load();
      return S_OK;
    }
    *value = std::lround(mixer_->Level(index) * 100);
    return S_OK;
  }
  HRESULT Set(size_t index, LONG value) override {
    if (brightness_ && index-- == 0) {
      brightness_->store(value);
      return S_OK;
    }
    mixer_->SetLevel(index, value / 100.0);
    return S_OK;
  }

 private:
  std::atomic<int>* brightness_;
  Mixer* mixer_;
};

// The camera's brightness belongs to the device, as a real camera keeps its controls in its
// hardware: every filter made for the same device name shares it, so a graph built again
// (a session's start) keeps what the settings page set on the graph before.
std::atomic<int>* DeviceBrightness(const std::wstring& device) {
  // Never destroyed: a filter released late in the process's exit may still read its value.
  static std::mutex m;
  static auto* values = new std::map<std::wstring, std::unique_ptr<std::atomic<int>>>;
  std::lock_guard<std::mutex> l(m);
  auto& v = (*values)[device];
  if (!v) v = std::make_unique<std::atomic<int>>(0);
  return v.get();
}

// The camera's driver dialogs (source_dialog=1): a source dialog, which shows the camera's
// controls in the window layer's frame. Like a driver that owns the hardware while it captures,
// it opens only while the filter is stopped.
class SourceDialogs final : public IAMVfwCaptureDialogs {
 public:
  explicit SourceDialogs(BaseFilter* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  HRESULT HasDialog(int32_t dialog) override { return dialog == VfwCaptureDialog_Source ? S_OK : S_FALSE; }
  HRESULT ShowDialog(int32_t dialog, HWND owner) override {
    if (dialog != VfwCaptureDialog_Source) return E_INVALIDARG;
    if (!owner_->stopped()) return VFW_E_NOT_STOPPED;
    ComPtr<IDeviceDialogWindow> window;
    HRESULT hr = CoCreateInstance(CLSID_DeviceDialogWindow, nullptr, CLSCTX_INPROC_SERVER, IID_IDeviceDialogWindow,
                                  window.put_void());
    if (FAILED(hr)) return hr;
    return window->ShowModal(owner, kSourceDialogTitle, static_cast<IBaseFilter*>(owner_), CLSID_DeviceControlsPage);
  }
  HRESULT SendDriverMessage(int32_t, int32_t, LONG, LONG) override { return E_NOTIMPL; }

 private:
  BaseFilter* owner_;
};

class DeviceFilter : public CaptureFilter {
 public:
  DeviceFilter(REFCLSID clsid, std::wstring name, bool video, bool audio)
      : CaptureFilter(clsid, name),
        brightness_(DeviceBrightness(name)),
        mixer_(faults().inputs, faults().mute_refused),
        controls_(static_cast<IBaseFilter*>(this),
                  std::make_unique<BuiltinControls>(video ? brightness_ : nullptr, audio ? &mixer_ : nullptr)) {
    if (video) pins_.push_back(std::make_unique<VideoPin>(this, faults(), brightness_));
    if (video && faults().crossbar) crossbar_ = std::make_unique<Crossbar>(static_cast<IBaseFilter*>(this));
    if (video && faults().source_dialog) dialogs_ = std::make_unique<SourceDialogs>(this);
    if (audio) {
      pins_.push_back(std::make_unique<AudioPin>(this, faults(), &mixer_));
      for (size_t i = 0; i < mixer_.size(); ++i) pins_.push_back(std::make_unique<MixerLinePin>(this, &mixer_, i));
    }
  }
  ~DeviceFilter() override {
    Stop();
    pins_.clear();
  }

  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (crossbar_ && riid == IID_IAMCrossbar) return GetInterface(static_cast<IAMCrossbar*>(crossbar_.get()), ppv);
    if (dialogs_ && riid == IID_IAMVfwCaptureDialogs)
      return GetInterface(static_cast<IAMVfwCaptureDialogs*>(dialogs_.get()), ppv);
    if (controls_.Answers(riid, ppv)) return S_OK;
    return CaptureFilter::QueryFilterInterface(riid, ppv);
  }

 private:
  std::atomic<int>* brightness_;
  Mixer mixer_;
  DeviceControlsPart controls_;
  std::unique_ptr<Crossbar> crossbar_;
  std::unique_ptr<SourceDialogs> dialogs_;
};

HRESULT Create(REFCLSID clsid, const std::wstring& name, bool video, bool audio, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (FaultsFor(name).missing) return VFW_E_NO_CAPTURE_HARDWARE;
  auto* f = new (std::nothrow) DeviceFilter(clsid, name, video, audio);
  if (!f) return E_OUTOFMEMORY;
  *out = f;  // constructed with one reference
  return S_OK;
}

}  // namespace

HRESULT CreateTestPatternCamera(const std::wstring& name, IBaseFilter** out) {
  return Create(CLSID_TestPatternCamera, name, true, false, out);
}
HRESULT CreateToneMicrophone(const std::wstring& name, IBaseFilter** out) {
  return Create(CLSID_ToneMicrophone, name, false, true, out);
}
HRESULT CreateAvCaptureDevice(const std::wstring& name, IBaseFilter** out) {
  return Create(CLSID_AvCaptureDevice, name, true, true, out);
}

long ReadFrameCounter(const GUID& subtype, const BYTE* data, int width, int height) {
  if (!data || width < TestPatternPainter::kCounterBits * 2 || height < 16) return -1;
  const int y = std::max(8, height / 16) / 2;  // middle of the counter band
  long n = 0;
  for (int b = 0; b < TestPatternPainter::kCounterBits; ++b) {
    const int x = (2 * b + 1) * width / (2 * TestPatternPainter::kCounterBits);  // block centre
    int luma;
    if (subtype == MEDIASUBTYPE_YUY2) {
      luma = data[static_cast<size_t>(y) * width * 2 + x * 2];
    } else if (subtype == MEDIASUBTYPE_UYVY) {
      luma = data[static_cast<size_t>(y) * width * 2 + x * 2 + 1];
    } else if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_YV12) {
      luma = data[static_cast<size_t>(y) * width + x];
    } else if (subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB32) {
      const int bpp = subtype == MEDIASUBTYPE_RGB24 ? 3 : 4;
      const int stride = subtype == MEDIASUBTYPE_RGB24 ? ((width * 3 + 3) & ~3) : width * 4;
      luma = data[static_cast<size_t>(height - 1 - y) * stride + x * bpp + 1];
    } else {
      return -1;
    }
    n = (n << 1) | (luma > 128 ? 1 : 0);
  }
  return n;
}

}  // namespace vtl::devices
