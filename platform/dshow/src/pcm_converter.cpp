// The "PCM" audio converter (audio compressor category): converts PCM input to the rate,
// channel count and sample size chosen through IAMStreamConfig on its output pin "Out".
// The resampling is libswresample's. Output samples carry start and stop times counted
// from the first input time, so the output length follows the output rate exactly; an input
// sample that starts away from where the count says (a device that lost samples, a stall)
// starts the count again from its own time, so a gap in the input stays a gap in the output.
#include <algorithm>
#include <array>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "dshow/base.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

// 5512 Hz (a quarter of 22050) is the lowest rate the audio encoders take.
constexpr std::array<DWORD, 9> kRates = {5512, 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr DWORD kDefaultRate = 44100;
constexpr std::array<WORD, 2> kChannels = {1, 2};
constexpr WORD kCapBits = 16;
// How far an input sample may start from where the count of the input before it ends before
// the output's time line starts again from it: more than a device's rounding, less than the
// gap filler's shortest gap.
constexpr REFERENCE_TIME kTimeSlack = 20 * 10000;  // 20 ms

struct PcmFormat {
  DWORD rate = 0;
  WORD channels = 0;
  WORD bits = 0;
  bool is_float = false;
  WORD block_align() const { return static_cast<WORD>(channels * (bits / 8)); }
};

// Reads a PCM wave format from a media type; false when it is not one we can handle.
bool ParsePcm(const AM_MEDIA_TYPE* mt, PcmFormat* f) {
  if (!mt || mt->majortype != MEDIATYPE_Audio || mt->formattype != FORMAT_WaveFormatEx) return false;
  if (!mt->pbFormat || mt->cbFormat < 16) return false;
  WAVEFORMATEX wf{};
  std::memcpy(&wf, mt->pbFormat, std::min<size_t>(mt->cbFormat, sizeof(wf)));
  if (mt->cbFormat < sizeof(WAVEFORMATEX)) wf.cbSize = 0;
  bool is_float = false;
  if (wf.wFormatTag == WAVE_FORMAT_PCM) {
  } else if (wf.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    is_float = true;
  } else if (wf.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mt->cbFormat >= sizeof(WAVEFORMATEXTENSIBLE)) {
    WAVEFORMATEXTENSIBLE ext{};
    std::memcpy(&ext, mt->pbFormat, sizeof(ext));
    if (ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
      is_float = true;
    else if (ext.SubFormat != KSDATAFORMAT_SUBTYPE_PCM)
      return false;
  } else {
    return false;
  }
  if (wf.nChannels < 1 || wf.nChannels > 8) return false;
  if (wf.nSamplesPerSec < 1000 || wf.nSamplesPerSec > 768000) return false;
  if (is_float
          ? wf.wBitsPerSample != 32
          : (wf.wBitsPerSample != 8 && wf.wBitsPerSample != 16 && wf.wBitsPerSample != 24 && wf.wBitsPerSample != 32))
    return false;
  if (wf.nBlockAlign != wf.nChannels * (wf.wBitsPerSample / 8)) return false;
  f->rate = wf.nSamplesPerSec;
  f->channels = wf.nChannels;
  f->bits = wf.wBitsPerSample;
  f->is_float = is_float;
  return true;
}

HRESULT MakePcmType(const PcmFormat& f, AM_MEDIA_TYPE* mt) {
  *mt = AM_MEDIA_TYPE{};
  auto* wf = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  if (!wf) return E_OUTOFMEMORY;
  wf->wFormatTag = WAVE_FORMAT_PCM;
  wf->nChannels = f.channels;
  wf->nSamplesPerSec = f.rate;
  wf->wBitsPerSample = f.bits;
  wf->nBlockAlign = f.block_align();
  wf->nAvgBytesPerSec = f.rate * f.block_align();
  wf->cbSize = 0;
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_PCM;
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = f.block_align();
  mt->formattype = FORMAT_WaveFormatEx;
  mt->cbFormat = sizeof(WAVEFORMATEX);
  mt->pbFormat = reinterpret_cast<BYTE*>(wf);
  return S_OK;
}

AVSampleFormat SampleFormat(const PcmFormat& f) {
  if (f.is_float) return AV_SAMPLE_FMT_FLT;
  switch (f.bits) {
    case 8: return AV_SAMPLE_FMT_U8;
    case 16: return AV_SAMPLE_FMT_S16;
    default: return AV_SAMPLE_FMT_S32;  // 24-bit is widened to 32 around the resampler
  }
}

class PcmConverter;

class ConverterInput final : public BaseInputPin {
 public:
  ConverterInput(BaseFilter* f, PcmConverter* c) : BaseInputPin(f, L"In"), conv_(c) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    PcmFormat f;
    return ParsePcm(mt, &f) ? S_OK : S_FALSE;
  }
  HRESULT OnReceive(IMediaSample* sample) override;
  HRESULT OnEndOfStream() override;
  HRESULT OnBeginFlush() override;
  HRESULT OnEndFlush() override;

 private:
  PcmConverter* conv_;
};

class ConverterOutput final : public BaseOutputPin, public IAMStreamConfig {
 public:
  ConverterOutput(BaseFilter* f, PcmConverter* c) : BaseOutputPin(f, L"Out"), conv_(c) {}

  VTL_FORWARD_IUNKNOWN(BasePin)
  HRESULT QueryPinInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    return BaseOutputPin::QueryPinInterface(riid, ppv);
  }

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
  void DecideBufferSize(ALLOCATOR_PROPERTIES* props) override {
    PcmFormat f;
    ParsePcm(&mt_, &f);
    LONG block = std::max<LONG>(1, f.block_align());
    LONG want = std::max<LONG>(block * 1024, static_cast<LONG>(f.rate) * block / 10);  // 100 ms
    props->cbBuffer = std::max(props->cbBuffer, want / block * block);
    props->cBuffers = std::max<LONG>(props->cBuffers, 4);
    props->cbAlign = std::max<LONG>(props->cbAlign, 1);
  }

  // IAMStreamConfig
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) override {
    if (!count || !size) return E_POINTER;
    *count = static_cast<int32_t>(kRates.size() * kChannels.size());
    *size = sizeof(AUDIO_STREAM_CONFIG_CAPS);
    return S_OK;
  }
  HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) override {
    if (!mt || !caps) return E_POINTER;
    *mt = nullptr;
    if (index < 0) return E_INVALIDARG;
    if (index >= static_cast<int32_t>(kRates.size() * kChannels.size())) return S_FALSE;
    PcmFormat f{kRates[index / kChannels.size()], kChannels[index % kChannels.size()], kCapBits, false};
    AM_MEDIA_TYPE t{};
    HRESULT hr = MakePcmType(f, &t);
    if (FAILED(hr)) return hr;
    *mt = CreateMediaType(&t);
    FreeMediaType(t);
    if (!*mt) return E_OUTOFMEMORY;
    AUDIO_STREAM_CONFIG_CAPS c{};
    c.guid = MEDIATYPE_Audio;
    c.MinimumChannels = c.MaximumChannels = f.channels;
    c.ChannelsGranularity = 1;
    c.MinimumBitsPerSample = c.MaximumBitsPerSample = f.bits;
    c.BitsPerSampleGranularity = 8;
    c.MinimumSampleFrequency = c.MaximumSampleFrequency = f.rate;
    c.SampleFrequencyGranularity = 1;
    std::memcpy(caps, &c, sizeof(c));
    return S_OK;
  }

  bool has_format() const { return has_format_; }
  const PcmFormat& chosen() const { return chosen_; }

 private:
  PcmConverter* conv_;
  bool has_format_ = false;
  PcmFormat chosen_;
};

class PcmConverter final : public BaseFilter {
 public:
  PcmConverter() : BaseFilter(CLSID_ACMWrapper), input_(this, this), output_(this, this) {}
  ~PcmConverter() override { Reset(); }

  int GetPinCount() override { return 2; }
  BasePin* GetPin(int i) override {
    if (i == 0) return &input_;
    if (i == 1) return &output_;
    return nullptr;
  }

  ConverterInput& input() { return input_; }

  // The output format when the output is not yet connected: the chosen one, else the
  // input's rate and channels at 16 bits.
  bool DefaultOutput(PcmFormat* f) {
    if (output_.has_format()) {
      *f = output_.chosen();
      return true;
    }
    PcmFormat in;
    if (!input_.IsConnected() || !ParsePcm(&input_.media_type(), &in)) return false;
    *f = PcmFormat{in.rate, in.channels, 16, false};
    return true;
  }

  HRESULT OnActive() override {
    ScopedLock s(stream_lock_);
    return Setup();
  }
  void OnInactive() override {
    ScopedLock s(stream_lock_);
    Reset();
  }

  HRESULT Process(IMediaSample* sample) {
    if (!swr_) return VFW_E_WRONG_STATE;
    if (!output_.IsConnected()) return S_OK;  // nothing to feed
    BYTE* data = nullptr;
    HRESULT hr = sample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    LONG len = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    if (timed && (!have_base_ || sample->IsDiscontinuity() == S_OK || OffTheCount(start))) {
      if (have_base_) Flush();  // a gap: what is buffered belongs before it
      base_time_ = start;
      out_frames_ = 0;
      in_frames_ = 0;
      have_base_ = true;
    }
    int frames = len / in_.block_align();
    if (frames <= 0) return S_OK;
    in_frames_ += frames;
    return Convert(data, frames);
  }

  // True when an input starting at `start` is not where the input counted since the base
  // ends: more than kTimeSlack either way.
  bool OffTheCount(REFERENCE_TIME start) const {
    const REFERENCE_TIME expected = base_time_ + static_cast<REFERENCE_TIME>(in_frames_ * 10000000 / in_.rate);
    return start - expected > kTimeSlack || expected - start > kTimeSlack;
  }

  HRESULT EndOfStream() {
    if (swr_ && output_.IsConnected()) {
      HRESULT hr = Flush();
      if (FAILED(hr)) return hr;
    }
    return output_.DeliverEndOfStream();
  }

  HRESULT Discard() {
    if (swr_) {
      Reset();
      return Setup();
    }
    return S_OK;
  }

  ConverterOutput& output() { return output_; }

 private:
  HRESULT Setup() {
    Reset();
    if (!input_.IsConnected() || !output_.IsConnected()) return S_OK;
    if (!ParsePcm(&input_.media_type(), &in_) || !ParsePcm(&output_.media_type(), &out_)) return VFW_E_INVALIDMEDIATYPE;
    AVChannelLayout in_layout{}, out_layout{};
    av_channel_layout_default(&in_layout, in_.channels);
    av_channel_layout_default(&out_layout, out_.channels);
    SwrContext* ctx = nullptr;
    int rc = swr_alloc_set_opts2(&ctx, &out_layout, SampleFormat(out_), static_cast<int>(out_.rate), &in_layout,
                                 SampleFormat(in_), static_cast<int>(in_.rate), 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    // Mono to stereo duplicates the channel at full level and stereo to mono averages, as a
    // capture format conversion should; other layouts use the resampler's own matrix.
    if (rc >= 0 && ctx && in_.channels != out_.channels && in_.channels <= 2 && out_.channels <= 2) {
      const double up[2] = {1.0, 1.0};
      const double down[2] = {0.5, 0.5};
      rc = swr_set_matrix(ctx, in_.channels == 1 ? up : down, in_.channels);
    }
    if (rc < 0 || !ctx || swr_init(ctx) < 0) {
      swr_free(&ctx);
      return E_FAIL;
    }
    swr_ = ctx;
    have_base_ = false;
    base_time_ = 0;
    out_frames_ = 0;
    in_frames_ = 0;
    return S_OK;
  }

  void Reset() {
    if (swr_) swr_free(&swr_);
    swr_ = nullptr;
  }

  HRESULT Convert(const BYTE* data, int frames) {
    // 24-bit input is widened to 32 bits for the resampler.
    const uint8_t* in_ptr = data;
    if (!in_.is_float && in_.bits == 24) {
      wide_.resize(static_cast<size_t>(frames) * in_.channels * 4);
      for (size_t i = 0; i < static_cast<size_t>(frames) * in_.channels; ++i) {
        const BYTE* s = data + i * 3;
        uint32_t v = (static_cast<uint32_t>(s[0]) << 8) | (static_cast<uint32_t>(s[1]) << 16) |
                     (static_cast<uint32_t>(s[2]) << 24);
        std::memcpy(&wide_[i * 4], &v, 4);
      }
      in_ptr = wide_.data();
    }
    return Drain(&in_ptr, frames);
  }

  HRESULT Flush() { return Drain(nullptr, 0); }

  // Runs the resampler on the input (null: flush) and delivers everything it produces.
  HRESULT Drain(const uint8_t** in, int in_frames) {
    int cap = swr_get_out_samples(swr_, in_frames);
    if (cap < 0) return E_FAIL;
    cap += 32;
    int out_sample_bytes = av_get_bytes_per_sample(SampleFormat(out_)) * out_.channels;
    conv_buf_.resize(static_cast<size_t>(cap) * out_sample_bytes);
    uint8_t* out_ptr = conv_buf_.data();
    int got = swr_convert(swr_, &out_ptr, cap, in, in_frames);
    if (got < 0) return E_FAIL;
    if (got == 0) return S_OK;
    const uint8_t* src = conv_buf_.data();
    size_t bytes = static_cast<size_t>(got) * out_sample_bytes;
    if (!out_.is_float && out_.bits == 24) {  // narrow 32 -> 24
      size_t n = static_cast<size_t>(got) * out_.channels;
      for (size_t i = 0; i < n; ++i) {
        uint8_t* d = conv_buf_.data() + i * 3;
        const uint8_t* s = conv_buf_.data() + i * 4;
        d[0] = s[1];
        d[1] = s[2];
        d[2] = s[3];
      }
      bytes = n * 3;
    }
    return DeliverBytes(src, bytes, got);
  }

  HRESULT DeliverBytes(const uint8_t* src, size_t bytes, int frames) {
    const size_t block = out_.block_align();
    size_t frames_left = static_cast<size_t>(frames);
    (void)bytes;
    while (frames_left > 0) {
      ComPtr<IMediaSample> s;
      HRESULT hr = output_.GetDeliveryBuffer(s.put(), nullptr, nullptr, 0);
      if (FAILED(hr)) return hr;
      BYTE* dst = nullptr;
      s->GetPointer(&dst);
      size_t room = static_cast<size_t>(s->GetSize()) / block;
      size_t n = std::min(room, frames_left);
      if (n == 0) return VFW_E_BUFFER_OVERFLOW;
      std::memcpy(dst, src, n * block);
      s->SetActualDataLength(static_cast<LONG>(n * block));
      REFERENCE_TIME t0 = base_time_ + static_cast<REFERENCE_TIME>(out_frames_ * 10000000 / out_.rate);
      REFERENCE_TIME t1 = base_time_ +
                          static_cast<REFERENCE_TIME>((out_frames_ + static_cast<int64_t>(n)) * 10000000 / out_.rate);
      s->SetTime(&t0, &t1);
      s->SetSyncPoint(TRUE);
      hr = output_.Deliver(s.get());
      s.reset();
      out_frames_ += static_cast<int64_t>(n);
      src += n * block;
      frames_left -= n;
      if (hr != S_OK) return hr;
    }
    return S_OK;
  }

  ConverterInput input_;
  ConverterOutput output_;
  SwrContext* swr_ = nullptr;
  PcmFormat in_, out_;
  bool have_base_ = false;
  REFERENCE_TIME base_time_ = 0;
  int64_t out_frames_ = 0;
  int64_t in_frames_ = 0;  // input frames taken since base_time_
  std::vector<uint8_t> wide_, conv_buf_;
};

HRESULT ConverterInput::OnReceive(IMediaSample* sample) { return conv_->Process(sample); }
HRESULT ConverterInput::OnEndOfStream() { return conv_->EndOfStream(); }
HRESULT ConverterInput::OnBeginFlush() {
  return conv_->output().IsConnected() ? conv_->output().DeliverBeginFlush() : S_OK;
}
HRESULT ConverterInput::OnEndFlush() {
  conv_->Discard();
  return conv_->output().IsConnected() ? conv_->output().DeliverEndFlush() : S_OK;
}

HRESULT ConverterOutput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  PcmFormat f;
  if (!conv_->input().IsConnected() || !ParsePcm(mt, &f) || f.is_float) return S_FALSE;
  if (!has_format_) return S_OK;
  return f.rate == chosen_.rate && f.channels == chosen_.channels && f.bits == chosen_.bits ? S_OK : S_FALSE;
}

HRESULT ConverterOutput::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
  PcmFormat f;
  if (index != 0 || !conv_->DefaultOutput(&f)) return VFW_S_NO_MORE_ITEMS;
  return MakePcmType(f, mt);
}

HRESULT ConverterOutput::SetFormat(AM_MEDIA_TYPE* mt) {
  PcmFormat old;
  bool had = false;
  {
    ScopedLock l(filter_->filter_lock());
    if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!mt) {  // back to the default: follow the input
      has_format_ = false;
      return S_OK;
    }
    PcmFormat f;
    if (!ParsePcm(mt, &f) || f.is_float) return VFW_E_INVALIDMEDIATYPE;
    old = chosen_;
    had = has_format_;
    if (IsConnected()) {
      AM_MEDIA_TYPE t{};
      HRESULT hr = MakePcmType(f, &t);
      if (FAILED(hr)) return hr;
      bool same = MediaTypesEqual(t, mt_);
      HRESULT accept = same ? S_OK : connected_->QueryAccept(&t);
      FreeMediaType(t);
      if (accept != S_OK) return VFW_E_INVALIDMEDIATYPE;
      chosen_ = f;
      has_format_ = true;
      if (same) return S_OK;
    } else {
      chosen_ = f;
      has_format_ = true;
      return S_OK;
    }
  }
  // The graph reconnects the output with the new type; it takes its own lock, so ours is
  // released first.
  IFilterGraph* graph = filter_->graph();
  HRESULT hr = graph ? graph->Reconnect(this) : VFW_E_NOT_IN_GRAPH;
  if (FAILED(hr)) {
    ScopedLock l(filter_->filter_lock());
    chosen_ = old;
    has_format_ = had;
  }
  return hr;
}

HRESULT ConverterOutput::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  ScopedLock l(filter_->filter_lock());
  *mt = nullptr;
  if (IsConnected()) {
    *mt = CreateMediaType(&mt_);
    return *mt ? S_OK : E_OUTOFMEMORY;
  }
  PcmFormat f;
  if (!conv_->DefaultOutput(&f)) f = PcmFormat{kDefaultRate, 2, kCapBits, false};
  AM_MEDIA_TYPE t{};
  HRESULT hr = MakePcmType(f, &t);
  if (FAILED(hr)) return hr;
  *mt = CreateMediaType(&t);
  FreeMediaType(t);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CreatePcmConverter(IUnknown* outer, REFIID riid, void** ppv) {
  return CreatePlainObject<PcmConverter>(outer, riid, ppv);
}

}  // namespace vtl::dshow
