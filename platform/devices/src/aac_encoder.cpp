// The AAC encoder filter on libavcodec's native AAC encoder (AAC-LC).
#include "devices/aac_encoder.h"

#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "devices/device_log.h"
#include "dshow/base.h"
#include "filter_util.h"

namespace vtl::devices {
namespace {

using namespace vtl::dshow;

// Takes 16-bit PCM on one input pin, cuts it into 1024-sample frames, encodes them as raw AAC-LC
// and sends each packet downstream with its times. The pins hold no stream state and forward their
// calls to the filter, which owns the libavcodec context and the waiting samples. Settings exist
// twice: callers edit the pending copy, and Commit, allowed only while stopped, copies it to the
// one the encoder reads. The encoder is opened from the connected input type when the filter
// starts, and again after a flush. The output type is derived from the input type, so the input
// has to be connected first.
constexpr REFERENCE_TIME kUnits = 10000000;
constexpr int kFrameSamples = 1024;
constexpr int kObjectTypeLc = 2;
// The order matters: a rate's position here is the sampling-frequency index written into the
// AudioSpecificConfig, so 48000 must stay at 3 and 44100 at 4.
constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

int FrequencyIndex(DWORD rate) {
  for (int i = 0; i < static_cast<int>(std::size(kSampleRates)); ++i)
    if (static_cast<DWORD>(kSampleRates[i]) == rate) return i;
  return -1;
}

struct Parameter {
  const GUID* id;
  LONG default_value;
  // SetValue refuses anything outside these bounds, so equal bounds pin a parameter to a single
  // value.
  LONG minimum, maximum;  // the values this encoder honours
};
// SBR and PS accept 1 although the encoding stays AAC-LC; the request is only remembered, reported
// by GetLcFallback and logged at start.
const Parameter kParameters[] = {
    {&AACENC_PARAM_OUTPUT_FORMAT, 0, 0, 0}, {&AACENC_PARAM_MPEG_VERSION, 0, 0, 0},
    {&AACENC_PARAM_PROFILE, 1, 1, 1},       {&AACENC_PARAM_VBR, 0, 0, 0},
    {&AACENC_PARAM_SBR, 0, 0, 1},           {&AACENC_PARAM_PS, 0, 0, 1},
    {&AACENC_PARAM_BITRATE_INDEX, 18, 0, static_cast<LONG>(std::size(kAacBitRatesKbps)) - 1},
};
constexpr size_t kParameterCount = std::size(kParameters);
// Positions of rows in kParameters; reordering that table without changing these would make
// Settings read the wrong values.
enum : size_t { kSbr = 4, kPs = 5, kBitRate = 6 };

int ParameterIndex(const GUID* id) {
  if (!id) return -1;
  for (size_t i = 0; i < kParameterCount; ++i)
    if (*kParameters[i].id == *id) return static_cast<int>(i);
  return -1;
}

struct Settings {
  LONG values[kParameterCount];
  Settings() {
    for (size_t i = 0; i < kParameterCount; ++i) values[i] = kParameters[i].default_value;
  }
  bool lc_fallback() const { return values[kSbr] != 0 || values[kPs] != 0; }
  // The value is an index into the rate table, not a rate. SetValue's range check keeps it inside
  // the table, so there is no check here.
  LONG bit_rate() const { return kAacBitRatesKbps[values[kBitRate]] * 1000; }
};

// Gatekeeper for every use of the input format: on success the rate has a frequency index, there
// are one or two channels, and samples are 16 bits wide. `out` is written only on success.
bool ParsePcm(const AM_MEDIA_TYPE& mt, WAVEFORMATEX* out) {
  if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM) return false;
  // Two bytes less than the full structure is accepted, for PCM blocks that end before cbSize; the
  // zeroed local structure then supplies 0 for it.
  if (mt.formattype != FORMAT_WaveFormatEx || mt.cbFormat < sizeof(WAVEFORMATEX) - 2 || !mt.pbFormat) return false;
  WAVEFORMATEX wf{};
  std::memcpy(&wf, mt.pbFormat, std::min<size_t>(mt.cbFormat, sizeof(wf)));
  if (wf.wFormatTag != WAVE_FORMAT_PCM || wf.wBitsPerSample != 16 || (wf.nChannels != 1 && wf.nChannels != 2))
    return false;
  // The block align must agree with the channel count (4 bytes for stereo), because Encode steps
  // through the data by channels alone.
  if (FrequencyIndex(wf.nSamplesPerSec) < 0 || wf.nBlockAlign != wf.nChannels * 2) return false;
  *out = wf;
  return true;
}

class AacEncoder;

class AacInput : public BaseInputPin {
 public:
  explicit AacInput(AacEncoder* f);
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    WAVEFORMATEX wf;
    return mt && ParsePcm(*mt, &wf) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT OnReceive(IMediaSample* sample) override;
  HRESULT OnEndOfStream() override;
  HRESULT OnBeginFlush() override;
  HRESULT OnEndFlush() override;

 private:
  // Not owned: the pin is a member of this encoder, so the pointer stays valid for the pin's life.
  AacEncoder* encoder_;
};

class AacOutput : public BaseOutputPin {
 public:
  explicit AacOutput(AacEncoder* f);
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    p->cBuffers = std::max<LONG>(p->cBuffers, 8);
    // Comes to 768 * 2 + 64 = 1600 bytes.
    p->cbBuffer = std::max<LONG>(p->cbBuffer, 6144 / 8 * 2 + 64);  // the largest access unit of two channels
    if (p->cbAlign <= 0) p->cbAlign = 1;
  }

 private:
  AacEncoder* encoder_;
};

class AacEncoder : public BaseFilter, public IAacEncoderSettings {
 public:
  AacEncoder() : BaseFilter(CLSID_AACEncoder), input_(this), output_(this) {}
  ~AacEncoder() override {
    // Stopping comes first, so the codec context is not freed while the filter is still running.
    Stop();
    CloseEncoder();
  }

  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAacEncoderSettings) return GetInterface(static_cast<IAacEncoderSettings*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }
  int GetPinCount() override { return 2; }
  BasePin* GetPin(int i) override { return i == 0 ? static_cast<BasePin*>(&input_) : i == 1 ? &output_ : nullptr; }

  HRESULT OnActive() override {
    std::lock_guard<std::recursive_mutex> l(stream_lock());
    const HRESULT hr = OpenEncoder();
    // Logged only after a successful open, so a failed start does not announce an encoding that
    // never began.
    if (SUCCEEDED(hr) && committed_.lc_fallback()) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "AAC encoder: HE-AAC (SBR) and parametric stereo are not available; encoding AAC-LC at %d kbit/s",
                    static_cast<int>(committed_.bit_rate() / 1000));
      DeviceLog(line);
    }
    return hr;
  }

  // ---- IAacEncoderSettings ----
  HRESULT IsSupported(const GUID* parameter) override { return ParameterIndex(parameter) >= 0 ? S_OK : S_FALSE; }
  HRESULT IsModifiable(const GUID* parameter) override {
    return ParameterIndex(parameter) >= 0 && state() == State_Stopped ? S_OK : S_FALSE;
  }
  HRESULT GetDefaultValue(const GUID* parameter, VARIANT* value) override {
    const int i = ParameterIndex(parameter);
    return i < 0 ? E_INVALIDARG : Put(value, kParameters[i].default_value);
  }
  HRESULT GetValue(const GUID* parameter, VARIANT* value) override {
    const int i = ParameterIndex(parameter);
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    // Reads the pending copy, so a caller sees its own SetValue before Commit; GetBitRate and
    // GetLcFallback report the committed copy instead.
    return i < 0 ? E_INVALIDARG : Put(value, pending_.values[i]);
  }
  HRESULT GetParameterRange(const GUID* parameter, VARIANT* minimum, VARIANT* maximum) override {
    const int i = ParameterIndex(parameter);
    if (i < 0) return E_INVALIDARG;
    HRESULT hr = Put(minimum, kParameters[i].minimum);
    return SUCCEEDED(hr) ? Put(maximum, kParameters[i].maximum) : hr;
  }
  HRESULT SetValue(const GUID* parameter, VARIANT* value) override {
    const int i = ParameterIndex(parameter);
    if (!value) return E_POINTER;
    // Only VT_I4 is taken; other integer variants are refused, not converted.
    if (i < 0 || value->vt != VT_I4 || value->lVal < kParameters[i].minimum || value->lVal > kParameters[i].maximum)
      return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    pending_.values[i] = value->lVal;
    return S_OK;
  }
  HRESULT SetAllDefaults() override {
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    pending_ = Settings();
    return S_OK;
  }
  HRESULT GetAudioSpecificConfig(BYTE* buffer, ULONG size, ULONG* written) override {
    if (!buffer || !written) return E_POINTER;
    *written = 0;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    WAVEFORMATEX wf;
    // S_FALSE with zero bytes written means there is no input format yet to describe.
    if (!input_.IsConnected() || !ParsePcm(input_.media_type(), &wf)) return S_FALSE;
    if (size < 2) return E_INVALIDARG;
    WriteConfig(wf, buffer);
    *written = 2;
    return S_OK;
  }
  HRESULT GetBitRate(LONG* bits) override {
    if (!bits) return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    *bits = committed_.bit_rate();
    return S_OK;
  }
  HRESULT GetObjectType(LONG* type) override {
    if (!type) return E_POINTER;
    *type = kObjectTypeLc;
    return S_OK;
  }
  HRESULT GetLcFallback(BOOL* fallback) override {
    if (!fallback) return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    *fallback = committed_.lc_fallback() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT Commit(const BYTE* reserved16) override {
    if (!reserved16) return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    if (state() != State_Stopped) return VFW_E_NOT_STOPPED;
    committed_ = pending_;
    return S_OK;
  }

  // The AudioSpecificConfig of AAC-LC: object type, sampling-frequency index, channels.
  static void WriteConfig(const WAVEFORMATEX& wf, BYTE* out) {
    // For 48 kHz stereo: 2 << 11 is 0x1000, 3 << 7 is 0x0180 and 2 << 3 is 0x0010, together
    // 0x1190, stored high byte first as 11 90. The rate must be one FrequencyIndex knows; callers
    // get theirs from ParsePcm.
    const int config = kObjectTypeLc << 11 | FrequencyIndex(wf.nSamplesPerSec) << 7 | wf.nChannels << 3;
    out[0] = static_cast<BYTE>(config >> 8);
    out[1] = static_cast<BYTE>(config & 0xFF);
  }

  // ---- streaming (stream lock held) ----
  HRESULT Encode(IMediaSample* sample) {
    if (!codec_) return VFW_E_WRONG_STATE;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG bytes = sample->GetActualDataLength();
    if (!data || bytes <= 0) return S_OK;
    // Only the first data after opening sets the base time. Testing pcm_ as well matters when that
    // first sample is shorter than a frame: fed_ is still 0 at the second one, which must not
    // replace the base.
    if (fed_ == 0 && pcm_.empty()) {
      REFERENCE_TIME start = 0, stop = 0;
      base_time_ = SUCCEEDED(sample->GetTime(&start, &stop)) ? start : 0;
    }
    const auto* s = reinterpret_cast<const int16_t*>(data);
    // Drops a trailing partial sample group so the channels stay in step: 4099 stereo bytes give
    // 2049 values, of which 2048 are kept.
    pcm_.insert(pcm_.end(), s, s + bytes / 2 - (bytes / 2) % channels_);
    const size_t frame_values = static_cast<size_t>(kFrameSamples) * channels_;
    size_t used = 0;
    HRESULT hr = S_OK;
    while (SUCCEEDED(hr) && pcm_.size() - used >= frame_values) {
      hr = EncodeFrame(pcm_.data() + used, kFrameSamples);
      used += frame_values;
    }
    // Erased once after the loop, so the remainder moves to the front a single time however many
    // frames were encoded. A frame that failed counts as used and is not retried.
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<ptrdiff_t>(used));
    return hr;
  }

  // Encodes what is left, drains the encoder and passes the end of the stream on.
  HRESULT Finish() {
    if (codec_) {
      if (!pcm_.empty()) EncodeFrame(pcm_.data(), static_cast<int>(pcm_.size() / channels_));
      pcm_.clear();
      // A null frame tells libavcodec the input has ended, so it releases the packets it was
      // holding back. The context then takes no more frames until OpenEncoder replaces it.
      if (avcodec_send_frame(codec_, nullptr) >= 0) DrainPackets();
    }
    return output_.IsConnected() ? output_.DeliverEndOfStream() : S_OK;
  }

  // Reopening discards samples held inside the codec and resets fed_, so the first sample after a
  // flush sets a new base time. When stopped, OnActive does the opening later.
  HRESULT Restart() {
    pcm_.clear();
    return state() == State_Stopped ? S_OK : OpenEncoder();
  }

  AacInput input_;
  AacOutput output_;

 private:
  static HRESULT Put(VARIANT* v, LONG value) {
    if (!v) return E_POINTER;
    VariantInit(v);
    v->vt = VT_I4;
    v->lVal = value;
    return S_OK;
  }

  void CloseEncoder() {
    // The free calls accept null and leave the pointer null, so closing twice is harmless and
    // Encode can tell a closed encoder by codec_.
    avcodec_free_context(&codec_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  HRESULT OpenEncoder() {
    CloseEncoder();
    pcm_.clear();
    fed_ = 0;
    WAVEFORMATEX wf;
    if (!input_.IsConnected() || !ParsePcm(input_.media_type(), &wf)) return VFW_E_NOT_CONNECTED;
    QuietLibav();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return VFW_E_NO_TRANSPORT;
    codec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!codec_ || !frame_ || !packet_) return E_OUTOFMEMORY;
    channels_ = wf.nChannels;
    rate_ = static_cast<int>(wf.nSamplesPerSec);
    // The native AAC encoder takes planar float only, hence the conversion in EncodeFrame.
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = rate_;
    av_channel_layout_default(&codec_->ch_layout, channels_);
    codec_->bit_rate = committed_.bit_rate();
    codec_->profile = FF_PROFILE_AAC_LOW;
    // One tick per sample, which lets fed_ serve directly as the pts.
    codec_->time_base = AVRational{1, rate_};
    // Noise substitution and intensity stereo trade a tone's accuracy for bits; keep the signal.
    av_opt_set_int(codec_->priv_data, "aac_pns", 0, 0);
    av_opt_set_int(codec_->priv_data, "aac_is", 0, 0);
    if (avcodec_open2(codec_, codec, nullptr) < 0) return E_FAIL;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = rate_;
    // Must be set before av_frame_get_buffer, which sizes the planes from it.
    frame_->nb_samples = kFrameSamples;
    if (av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
      return E_OUTOFMEMORY;
    return S_OK;
  }

  HRESULT EncodeFrame(const int16_t* pcm, int samples) {
    // The encoder may still hold a reference to the previous frame's buffer; this gives the frame
    // its own buffer before it is overwritten.
    if (av_frame_make_writable(frame_) < 0) return E_OUTOFMEMORY;
    frame_->nb_samples = samples;
    for (int c = 0; c < channels_; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->data[c]);
      // Splits interleaved values into one plane per channel and scales -32768..32767 to -1.0 up
      // to just below 1.0.
      for (int i = 0; i < samples; ++i) plane[i] = pcm[i * channels_ + c] / 32768.0f;
    }
    frame_->pts = fed_;
    fed_ += samples;
    if (avcodec_send_frame(codec_, frame_) < 0) return E_FAIL;
    return DrainPackets();
  }

  HRESULT DrainPackets() {
    HRESULT hr = S_OK;
    // A negative result ends the loop normally: the encoder wants more input or is fully drained.
    // After a failed delivery the remaining packets are still taken out and released, but not
    // sent.
    while (avcodec_receive_packet(codec_, packet_) >= 0) {
      // Times in the input's clock, shifted by the encoder's priming delay so they start at the first input time.
      REFERENCE_TIME start = base_time_ + (packet_->pts + codec_->initial_padding) * kUnits / rate_;
      // Multiplying before dividing keeps the precision: 1024 samples at 48 kHz last 1024 *
      // 10000000 / 48000 = 213333 units of 100 ns.
      REFERENCE_TIME stop = start + (packet_->duration > 0 ? packet_->duration : kFrameSamples) * kUnits / rate_;
      if (SUCCEEDED(hr)) hr = DeliverCopy(&output_, packet_->data, packet_->size, start, stop, false);
      av_packet_unref(packet_);
    }
    return hr;
  }

  // Both start from the defaults, so the filter can run without any Commit.
  Settings pending_, committed_;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Taken from the input type by OpenEncoder; the initial values only stand until then.
  int channels_ = 2, rate_ = 48000;
  // Samples per channel given to the encoder since it was opened.
  int64_t fed_ = 0;
  REFERENCE_TIME base_time_ = 0;
  // Interleaved values waiting to fill a frame.
  std::vector<int16_t> pcm_;
};

AacInput::AacInput(AacEncoder* f) : BaseInputPin(f, L"In"), encoder_(f) {}
HRESULT AacInput::OnReceive(IMediaSample* sample) { return encoder_->Encode(sample); }
HRESULT AacInput::OnEndOfStream() { return encoder_->Finish(); }
HRESULT AacInput::OnBeginFlush() { return encoder_->output_.IsConnected() ? encoder_->output_.DeliverBeginFlush() : S_OK; }
HRESULT AacInput::OnEndFlush() {
  // Old samples are dropped before downstream hears that the flush is over.
  encoder_->Restart();
  return encoder_->output_.IsConnected() ? encoder_->output_.DeliverEndFlush() : S_OK;
}

AacOutput::AacOutput(AacEncoder* f) : BaseOutputPin(f, L"Out"), encoder_(f) {}

HRESULT AacOutput::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
  if (index < 0) return E_INVALIDARG;
  WAVEFORMATEX in;
  if (index > 0 || !encoder_->input_.IsConnected() || !ParsePcm(encoder_->input_.media_type(), &in))
    return VFW_S_NO_MORE_ITEMS;
  *mt = AM_MEDIA_TYPE{};
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_RAW_AAC1;
  mt->formattype = FORMAT_WaveFormatEx;
  mt->bFixedSizeSamples = FALSE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = 0;
  // The two extra bytes hold the AudioSpecificConfig right behind the structure, and cbSize is set
  // to 2 to match.
  const ULONG cb = sizeof(WAVEFORMATEX) + 2;
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(cb));
  if (!block) return E_OUTOFMEMORY;
  LONG bits = 0;
  // This is the committed rate, so changed settings need a Commit before the type shows them; 128
  // kbit/s would give 16000 bytes per second.
  encoder_->GetBitRate(&bits);
  const WAVEFORMATEX wf{WAVE_FORMAT_RAW_AAC1, in.nChannels, in.nSamplesPerSec, static_cast<DWORD>(bits / 8), 1, 16, 2};
  std::memcpy(block, &wf, sizeof(wf));
  AacEncoder::WriteConfig(in, block + sizeof(WAVEFORMATEX));
  mt->cbFormat = cb;
  mt->pbFormat = block;
  return S_OK;
}

HRESULT AacOutput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  AM_MEDIA_TYPE own{};
  // Compared with S_OK because VFW_S_NO_MORE_ITEMS is also a success code, and `own` would then be
  // empty.
  if (GetMediaType(0, &own) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  const bool ok = MatchesOwnType(*mt, own);
  FreeMediaType(own);
  return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

HRESULT CreateAacEncoder(IUnknown* outer, REFIID riid, void** ppv) { return CreateFilter<AacEncoder>(outer, riid, ppv); }

}  // namespace vtl::devices
