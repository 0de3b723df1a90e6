// The ALSA microphone source: one capture pin over a PCM (16-bit at the rates and channel
// counts the PCM accepts, IAMBufferNegotiation), and one mixer line pin (IAMAudioInputMixer)
// per element of the card's mixer with a capture volume. Samples are stamped by count from
// the stream time at which capture started, kept to the graph clock: read no faster than it
// runs, and started again from it after samples were lost, the gap kept and logged.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "alsa_pcm.h"
#include "devices/device_controls.h"
#include "devices/real.h"
#include "filter_util.h"
#include "real_capture.h"
#include "win/log.h"
#include "win/text.h"

namespace vtl::devices {
namespace real {
namespace {

VTL_DEFINE_GUID(CLSID_AlsaSource, 0x5A1C7E11, 0x3B2D, 0x4E6F, 0x9A, 0x10, 0x41, 0x4C, 0x53, 0x41, 0x53, 0x52);

constexpr unsigned kRates[] = {48000, 44100, 32000, 22050, 16000, 11025, 8000};
constexpr WORD kBits = 16;
// How far the sample count's time may run ahead of the graph clock before reading waits for
// it. How long a PCM may hand out nothing before it has stalled, and how far the count may then
// fall behind the clock before the time meanwhile is a gap. Without a stall the count may fall
// further behind (a late thread, a device clock slower than the graph's) before it is put
// back on the clock: a capture ring holds a second, and samples still in it are not lost.
constexpr REFERENCE_TIME kClockSlack = 20 * 10000;  // 20 ms
constexpr auto kStall = std::chrono::milliseconds(200);
constexpr REFERENCE_TIME kClockLag = 200 * 10000;      // 200 ms
constexpr REFERENCE_TIME kClockBehind = 1000 * 10000;  // 1 s
// A PCM that hands out nothing for this long is taken to be gone (a pipe without a feeder).
constexpr auto kNoSamplesLimit = std::chrono::seconds(5);

AM_MEDIA_TYPE MakePcmType(unsigned rate, WORD channels) { return vtl::devices::MakePcmType(rate, channels, kBits); }

bool ReadWave(const AM_MEDIA_TYPE& mt, WAVEFORMATEX* wf) {
  if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM || mt.formattype != FORMAT_WaveFormatEx ||
      !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX) - 2)
    return false;
  *wf = WAVEFORMATEX{};
  std::memcpy(wf, mt.pbFormat, std::min<size_t>(mt.cbFormat, sizeof(*wf)));
  return true;
}

// The mixer of the card behind a PCM name ("hw:CARD=X,DEV=0" -> "hw:CARD=X"), shared by the
// filter's line pins.
class Mixer {
 public:
  explicit Mixer(const std::string& pcm) {
    std::string card = pcm;
    if (card.rfind("hw:", 0) == 0 || card.rfind("plughw:", 0) == 0) {
      card = "hw:" + card.substr(card.find(':') + 1);
      card = card.substr(0, card.find(','));
    }
    if (snd_mixer_open(&mixer_, 0) < 0) {
      mixer_ = nullptr;
      return;
    }
    if (snd_mixer_attach(mixer_, card.c_str()) < 0 || snd_mixer_selem_register(mixer_, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer_) < 0) {
      snd_mixer_close(mixer_);
      mixer_ = nullptr;
    }
  }
  ~Mixer() {
    if (mixer_) snd_mixer_close(mixer_);
  }
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // The elements with a capture volume.
  std::vector<snd_mixer_elem_t*> CaptureElements() {
    std::vector<snd_mixer_elem_t*> out;
    if (!mixer_) return out;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer_); e; e = snd_mixer_elem_next(e))
      if (snd_mixer_selem_is_active(e) && snd_mixer_selem_has_capture_volume(e)) out.push_back(e);
    return out;
  }
  std::mutex m;

 private:
  snd_mixer_t* mixer_ = nullptr;
};

// One capture element of the mixer as an input pin that never connects but carries the level.
class MixerLinePin : public MixerLinePinBase {
 public:
  MixerLinePin(BaseFilter* f, Mixer* mixer, snd_mixer_elem_t* elem)
      : MixerLinePinBase(f, ::vtl::win::FromUtf8(snd_mixer_selem_get_name(elem))), mixer_(mixer), elem_(elem) {}
  HRESULT put_Enable(BOOL e) override {
    std::lock_guard<std::mutex> l(mixer_->m);
    if (!snd_mixer_selem_has_capture_switch(elem_)) return e ? S_OK : E_NOTIMPL;
    return snd_mixer_selem_set_capture_switch_all(elem_, e ? 1 : 0) < 0 ? E_FAIL : S_OK;
  }
  HRESULT get_Enable(BOOL* e) override {
    if (!e) return E_POINTER;
    std::lock_guard<std::mutex> l(mixer_->m);
    int on = 1;
    if (snd_mixer_selem_has_capture_switch(elem_) &&
        snd_mixer_selem_get_capture_switch(elem_, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0)
      return E_FAIL;
    *e = on ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT put_MixLevel(double level) override {
    if (!(level >= 0.0 && level <= 1.0)) return E_INVALIDARG;
    std::lock_guard<std::mutex> l(mixer_->m);
    long lo = 0, hi = 0;
    if (snd_mixer_selem_get_capture_volume_range(elem_, &lo, &hi) < 0 || hi <= lo) return E_FAIL;
    const long v = lo + std::lround(level * static_cast<double>(hi - lo));
    return snd_mixer_selem_set_capture_volume_all(elem_, v) < 0 ? E_FAIL : S_OK;
  }
  HRESULT get_MixLevel(double* level) override {
    if (!level) return E_POINTER;
    std::lock_guard<std::mutex> l(mixer_->m);
    long lo = 0, hi = 0, v = 0;
    if (snd_mixer_selem_get_capture_volume_range(elem_, &lo, &hi) < 0 || hi <= lo ||
        snd_mixer_selem_get_capture_volume(elem_, SND_MIXER_SCHN_FRONT_LEFT, &v) < 0)
      return E_FAIL;
    *level = static_cast<double>(v - lo) / static_cast<double>(hi - lo);
    return S_OK;
  }

 private:
  Mixer* mixer_;
  snd_mixer_elem_t* elem_;
};

// The capture volumes of the card's mixer as the settings page's controls, each in the
// element's own range (one value for all its channels).
class MixerControls final : public ControlAccess {
 public:
  explicit MixerControls(Mixer* mixer) : mixer_(mixer) {
    for (snd_mixer_elem_t* e : mixer_->CaptureElements()) {
      long lo = 0, hi = 0;
      if (snd_mixer_selem_get_capture_volume_range(e, &lo, &hi) < 0 || hi <= lo) continue;
      long v = lo;
      snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v);
      controls_.push_back({::vtl::win::FromUtf8(snd_mixer_selem_get_name(e)), static_cast<LONG>(lo),
                           static_cast<LONG>(hi), 1, static_cast<LONG>(v)});
      elems_.push_back(e);
    }
  }
  std::vector<DeviceControl> List() override { return controls_; }
  HRESULT Get(size_t index, LONG* value) override {
    std::lock_guard<std::mutex> l(mixer_->m);
    long v = 0;
    if (snd_mixer_selem_get_capture_volume(elems_.at(index), SND_MIXER_SCHN_FRONT_LEFT, &v) < 0) return E_FAIL;
    *value = static_cast<LONG>(v);
    return S_OK;
  }
  HRESULT Set(size_t index, LONG value) override {
    std::lock_guard<std::mutex> l(mixer_->m);
    return snd_mixer_selem_set_capture_volume_all(elems_.at(index), value) < 0 ? E_FAIL : S_OK;
  }

 private:
  Mixer* mixer_;
  std::vector<DeviceControl> controls_;
  std::vector<snd_mixer_elem_t*> elems_;
};

class AlsaPin : public BufferNegotiatingPin<RealCapturePin> {
 public:
  AlsaPin(RealCaptureFilter* f, std::string pcm) : BufferNegotiatingPin(f, L"Capture"), pcm_name_(std::move(pcm)) {}
  ~AlsaPin() override { CloseDevice(); }

  // Lists the 16-bit formats the PCM accepts, high rates first, stereo before mono; a
  // negative errno when the PCM cannot be opened or accepts none.
  int Probe() {
    CapturePcm opened;
    const int r = opened.Open(pcm_name_);
    snd_pcm_t* pcm = opened.get();
    if (r == -EBUSY) {  // in use elsewhere: it is there, its formats are not known now
      for (unsigned rate : kRates)
        for (WORD ch : {2, 1}) caps_.push_back(MakePcmType(rate, ch));
    } else if (r < 0) {
      return r;
    } else {
      snd_pcm_hw_params_t* hw;
      snd_pcm_hw_params_alloca(&hw);
      if (snd_pcm_hw_params_any(pcm, hw) >= 0 && snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0)
        for (unsigned rate : kRates)
          for (WORD ch : {2, 1})
            if (snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0 && snd_pcm_hw_params_test_channels(pcm, hw, ch) == 0)
              caps_.push_back(MakePcmType(rate, ch));
    }
    if (caps_.empty()) return -EINVAL;
    // 44.1 kHz stereo when offered, as the usual session asks, else the first.
    size_t first = 0;
    for (size_t i = 0; i < caps_.size(); ++i) {
      WAVEFORMATEX wf;
      if (ReadWave(caps_[i], &wf) && wf.nSamplesPerSec == 44100 && wf.nChannels == 2) first = i;
    }
    CopyMediaType(&format_, &caps_[first]);
    return 0;
  }

  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    WAVEFORMATEX wf{};
    ReadWave(media_type(), &wf);
    DecidePcmBuffers(wf, p);
  }

  HRESULT OpenDevice() override {
    CloseDevice();
    WAVEFORMATEX wf{};
    if (!ReadWave(media_type(), &wf)) return VFW_E_TYPE_NOT_ACCEPTED;
    int r = pcm_.Open(pcm_name_);
    snd_pcm_t* pcm = pcm_.get();
    if (r < 0) {
      SetDeviceError(owner_->device_name(), "cannot open ALSA PCM \"" + pcm_name_ + "\"", -r);
      return HresultFromErrno(-r);
    }
    // Periods of a tenth of the delivered buffer (at most 20 ms), room for half a second.
    ALLOCATOR_PROPERTIES props{};
    if (allocator()) allocator()->GetProperties(&props);
    const snd_pcm_uframes_t buffer_frames = props.cbBuffer > 0 ? props.cbBuffer / wf.nBlockAlign
                                                               : wf.nSamplesPerSec / 10;
    snd_pcm_uframes_t period = std::clamp<snd_pcm_uframes_t>(buffer_frames / 10, 32, wf.nSamplesPerSec / 50);
    snd_pcm_uframes_t ring = std::max<snd_pcm_uframes_t>(wf.nSamplesPerSec / 2, buffer_frames * 2);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    const char* step = "setting the format";
    if ((r = snd_pcm_hw_params_any(pcm, hw)) >= 0 &&
        (r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) >= 0 &&
        (r = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) >= 0 &&
        (r = snd_pcm_hw_params_set_channels(pcm, hw, wf.nChannels)) >= 0 &&
        (r = snd_pcm_hw_params_set_rate(pcm, hw, wf.nSamplesPerSec, 0)) >= 0) {
      step = "setting the buffer";
      snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
      snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &ring);
      r = snd_pcm_hw_params(pcm, hw);
    }
    if (r >= 0) {
      step = "preparing";
      r = snd_pcm_prepare(pcm);
    }
    if (r < 0) {
      pcm_.Close();
      SetDeviceError(owner_->device_name(),
                     std::string(step) + " of \"" + pcm_name_ + "\" for " + std::to_string(wf.nSamplesPerSec) +
                         " Hz, " + std::to_string(wf.nChannels) + " channels, 16 bits failed",
                     -r);
      return r == -EINVAL ? VFW_E_TYPE_NOT_ACCEPTED : HresultFromErrno(-r);
    }
    wave_ = wf;
    return S_OK;
  }
  void CloseDevice() override { pcm_.Close(); }

  void OnThreadStart() override {
    position_ = 0;
    delivered_ = 0;
    tail_sent_ = false;
    discontinuity_ = true;
    resync_ = false;
    snd_pcm_start(pcm_.get());
    base_time_ = Now();
    last_samples_ = std::chrono::steady_clock::now();
    starved_ = false;
  }

  HRESULT FillBuffer(IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG block = wave_.nBlockAlign;
    const snd_pcm_uframes_t frames = sample->GetSize() / block;
    if (!data || frames == 0) return E_UNEXPECTED;
    if (resync_) Resync("capture overrun");
    // At the end of the stream only what the PCM holds now goes out, once.
    if (end_requested() && tail_sent_) return S_FALSE;
    if (end_requested()) tail_sent_ = true;
    // A PCM that hands out samples faster than they are captured (a file or a pipe behind it)
    // is read at the graph clock's pace: a buffer is read when its last sample's time has come.
    const REFERENCE_TIME due = base_time_ + (position_ + static_cast<int64_t>(frames)) * kUnits / wave_.nSamplesPerSec;
    for (REFERENCE_TIME now = 0; owner_->StreamTime(&now) && due - now > kClockSlack;)
      if (!SleepUntilStopped(static_cast<uint32_t>(std::clamp<REFERENCE_TIME>((due - now) / 10000, 1, 20)))) break;
    snd_pcm_uframes_t got = 0;
    bool before_gap = false;
    while (got < frames) {
      if (stop_requested()) return S_FALSE;
      // Never more than the PCM holds: a file PCM would make the rest up as silence.
      const long held = pcm_.HeldFrames(static_cast<size_t>(block));
      const snd_pcm_uframes_t ask = held < 0 ? frames - got : std::min<snd_pcm_uframes_t>(frames - got, held);
      const snd_pcm_sframes_t n = ask == 0 ? -EAGAIN : snd_pcm_readi(pcm_.get(), data + got * block, ask);
      if (n > 0) {
        got += static_cast<snd_pcm_uframes_t>(n);
        last_samples_ = std::chrono::steady_clock::now();
        continue;
      }
      if (n == 0 || n == -EAGAIN) {
        if (end_requested()) break;  // everything captured up to the end of the stream is read
        if (std::chrono::steady_clock::now() - last_samples_ > kNoSamplesLimit)
          return DeviceLost("ALSA PCM \"" + pcm_name_ + "\" " +
                                (delivered_ == 0 && got == 0 ? "delivered no samples" : "stopped delivering samples") +
                                " for " + std::to_string(kNoSamplesLimit.count()) + " s",
                            0);
        // The PCM stalls (nothing for a while, not just a slow trickle): what it gave goes out
        // at its time, and the gap after it stays (see below, with the next samples).
        if (std::chrono::steady_clock::now() - last_samples_ > kStall) {
          starved_ = true;
          if (got > 0) {
            before_gap = true;
            break;
          }
        }
        const bool woke = held >= 0 ? SleepUntilStopped(5) : snd_pcm_wait(pcm_.get(), 10) > 0 || SleepUntilStopped(1);
        if (!woke) return S_FALSE;
        continue;
      }
      if (n == -EPIPE || n == -ESTRPIPE) {  // overrun or suspend: the samples meanwhile are lost
        if (snd_pcm_recover(pcm_.get(), static_cast<int>(n), 1) < 0)
          return DeviceLost("capture cannot resume", static_cast<int>(-n));
        snd_pcm_start(pcm_.get());
        resync_ = true;
        if (got > 0) break;  // what came before the gap goes out on its own
        Resync("capture overrun");
        continue;
      }
      return DeviceLost("capture failed", static_cast<int>(-n));  // -ENODEV, -EBADFD, -EIO: the device is gone
    }
    if (got == 0) return S_FALSE;  // the end of the stream, with nothing left to hand out
    position_ += static_cast<int64_t>(got);
    // A count that fell behind the graph clock after a stall lost samples: it goes on from the
    // clock, so the gap stays a gap rather than shifting what follows.
    const REFERENCE_TIME end = base_time_ + position_ * kUnits / wave_.nSamplesPerSec;
    if (REFERENCE_TIME now = 0; !before_gap && owner_->StreamTime(&now)) {
      if (now - end > (starved_ ? kClockLag : kClockBehind)) {
        LogGap(starved_ ? "no samples" : "capture behind the clock", now - end);
        base_time_ += now - end;
        discontinuity_ = true;
      }
      starved_ = false;
    }
    const REFERENCE_TIME start = base_time_ + (position_ - static_cast<int64_t>(got)) * kUnits / wave_.nSamplesPerSec;
    const REFERENCE_TIME stop = base_time_ + position_ * kUnits / wave_.nSamplesPerSec;
    REFERENCE_TIME s = start, e = stop;
    sample->SetTime(&s, &e);
    sample->SetActualDataLength(static_cast<LONG>(got * block));
    sample->SetSyncPoint(TRUE);
    sample->SetDiscontinuity(discontinuity_ ? TRUE : FALSE);
    discontinuity_ = false;
    ++delivered_;
    return S_OK;
  }

 protected:
  bool Choose(const AM_MEDIA_TYPE& mt, AM_MEDIA_TYPE* chosen) override {
    WAVEFORMATEX wf;
    if (!ReadWave(mt, &wf) || wf.wFormatTag != WAVE_FORMAT_PCM || wf.wBitsPerSample != kBits) return false;
    if (wf.nBlockAlign != wf.nChannels * kBits / 8 || wf.nAvgBytesPerSec != wf.nSamplesPerSec * wf.nBlockAlign)
      return false;
    for (const AM_MEDIA_TYPE& c : caps_) {
      WAVEFORMATEX cw;
      if (ReadWave(c, &cw) && cw.nSamplesPerSec == wf.nSamplesPerSec && cw.nChannels == wf.nChannels) {
        *chosen = MakePcmType(wf.nSamplesPerSec, wf.nChannels);
        return true;
      }
    }
    return false;
  }
  void FillCaps(int i, BYTE* out) override {
    WAVEFORMATEX wf{};
    ReadWave(caps_[i], &wf);
    AUDIO_STREAM_CONFIG_CAPS c{};
    c.guid = MEDIATYPE_Audio;
    c.MinimumChannels = c.MaximumChannels = wf.nChannels;
    c.ChannelsGranularity = 1;
    c.MinimumBitsPerSample = c.MaximumBitsPerSample = kBits;
    c.BitsPerSampleGranularity = 8;
    c.MinimumSampleFrequency = c.MaximumSampleFrequency = wf.nSamplesPerSec;
    c.SampleFrequencyGranularity = 1;
    std::memcpy(out, &c, sizeof(c));
  }
  size_t CapsSize() const override { return sizeof(AUDIO_STREAM_CONFIG_CAPS); }

 private:
  // After lost samples the count goes on from the stream time now.
  void Resync(const char* why) {
    resync_ = false;
    discontinuity_ = true;
    if (const REFERENCE_TIME now = Now(); now > base_time_) {
      const int64_t at = (now - base_time_) * wave_.nSamplesPerSec / kUnits;
      if (at > position_) LogGap(why, (at - position_) * kUnits / wave_.nSamplesPerSec);
      position_ = std::max<int64_t>(position_, at);
    }
  }
  // Every gap in the capture is said in the log, with its length.
  void LogGap(const char* why, REFERENCE_TIME length) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(length) / kUnits);
    const std::string line = ::vtl::win::ToUtf8(owner_->device_name()) + ": " + why + " for " + seconds +
                             " s (ALSA PCM \"" + pcm_name_ + "\"); the recording keeps the gap";
    ::vtl::win::Log(::vtl::win::LogLevel::kInfo, line);
  }

  std::string pcm_name_;
  CapturePcm pcm_;
  bool resync_ = false;
  WAVEFORMATEX wave_{};
  REFERENCE_TIME base_time_ = 0;
  int64_t position_ = 0;
  long delivered_ = 0;
  bool discontinuity_ = true;
  bool tail_sent_ = false;
  std::chrono::steady_clock::time_point last_samples_;
  bool starved_ = false;  // the PCM stalled since the last buffer put on the clock
};

class AlsaFilter : public RealCaptureFilter {
 public:
  AlsaFilter(const std::wstring& name, const std::string& pcm)
      : RealCaptureFilter(CLSID_AlsaSource, name),
        mixer_(pcm),
        controls_(static_cast<IBaseFilter*>(this), std::make_unique<MixerControls>(&mixer_)) {
    pins_.push_back(std::make_unique<AlsaPin>(this, pcm));
    for (snd_mixer_elem_t* e : mixer_.CaptureElements())
      pins_.push_back(std::make_unique<MixerLinePin>(this, &mixer_, e));
  }
  ~AlsaFilter() override { Shutdown(); }
  int Probe() { return static_cast<AlsaPin*>(pins_.front().get())->Probe(); }
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    return controls_.Answers(riid, ppv) ? S_OK : RealCaptureFilter::QueryFilterInterface(riid, ppv);
  }

 private:
  Mixer mixer_;
  DeviceControlsPart controls_;
};

}  // namespace
}  // namespace real

HRESULT CreateAlsaSource(const std::wstring& name, const std::string& pcm, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<real::AlsaFilter> f(new (std::nothrow) real::AlsaFilter(name, pcm), false);  // constructed with one reference
  if (!f) return E_OUTOFMEMORY;
  if (const int r = f->Probe(); r < 0) {
    real::SetDeviceError(name,
                         r == -EINVAL ? "ALSA PCM \"" + pcm + "\" offers no 16-bit capture format"
                                      : "cannot open ALSA PCM \"" + pcm + "\"",
                         r == -EINVAL ? 0 : -r);
    return r == -EINVAL ? VFW_E_NO_CAPTURE_HARDWARE : real::HresultFromErrno(-r);
  }
  *out = f.detach();
  return S_OK;
}

}  // namespace vtl::devices
