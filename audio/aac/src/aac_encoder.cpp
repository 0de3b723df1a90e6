// The AAC encoder filter around AacStream: AAC-LC, and HE-AAC with our own spectral band
// replication on an LC core at half the rate.
#include "aac/aac_encoder.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "aac/aac_stream.h"
#include "dshow/base.h"
#include "filterkit/frame_queue.h"
#include "win/log.h"

namespace vtl::aac {
namespace {

using namespace vtl::dshow;
using vtl::filterkit::EncoderQueuePart;
using vtl::filterkit::FrameQueue;

// Turns 16-bit PCM media samples into timed raw AAC access units by way of an AacStream. Received
// samples pass through a FrameQueue to the encoder's Encode, which feeds the stream; the stream
// calls a sink that stamps each packet and delivers it downstream. Parameters go into a pending
// set that is copied to a committed set while the filter is stopped, and the committed set decides
// both the advertised output format and how the stream is opened. Activation has to open the
// stream before samples can be encoded. At the end of the stream the queue is drained before the
// encoder, and a flush discards the queue before the stream restarts.
constexpr REFERENCE_TIME kUnits = 10000000;

struct Parameter {
  const GUID* id;
  LONG default_value;
  LONG minimum, maximum;  // the values this encoder honours
};
// The order matters: Settings::values is indexed in parallel with this table, and the enum below
// names three of its positions. A row inserted before SBR would shift kSbr, kPs and kBitRate. Rows
// whose minimum equals their maximum accept just that one value.
const Parameter kParameters[] = {
    {&AACENC_PARAM_OUTPUT_FORMAT, 0, 0, 0},
    {&AACENC_PARAM_MPEG_VERSION, 0, 0, 0},
    {&AACENC_PARAM_PROFILE, 1, 1, 1},
    {&AACENC_PARAM_VBR, 0, 0, 0},
    {&AACENC_PARAM_SBR, 0, 0, 1},
    {&AACENC_PARAM_PS, 0, 0, 1},
    {&AACENC_PARAM_BITRATE_INDEX, 18, 0, static_cast<LONG>(std::size(kAacBitRatesKbps)) - 1},
};
constexpr size_t kParameterCount = std::size(kParameters);
enum : size_t { kSbr = 4, kPs = 5, kBitRate = 6 };

// Returns the row of the parameter, or -1 for a null or unknown id, so callers have to test the
// sign before they index kParameters or values.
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
  // Parametric stereo counts as a wish for SBR even when the SBR parameter itself is 0.
  bool wants_sbr() const { return values[kSbr] != 0 || values[kPs] != 0; }
  // Indexes the table without a check, relying on SetValue to keep the index within 0 to 27. The
  // default index 18 gives 128 * 1000 = 128000 bits per second.
  LONG bit_rate() const { return kAacBitRatesKbps[values[kBitRate]] * 1000; }
  // What this input is encoded as: LC where no SBR layout serves its rate.
  AacKind kind(const WAVEFORMATEX& wf) const {
    // Parametric stereo is tested first, so it wins whether or not SBR is set as well.
    const AacKind wanted = values[kPs] != 0 ? AacKind::kHeAacPs : values[kSbr] != 0 ? AacKind::kHeAac : AacKind::kLc;
    return AacStream::Effective(wanted, static_cast<int>(wf.nSamplesPerSec), wf.nChannels, bit_rate());
  }
};

// The one gate for input formats: pin negotiation, opening the encoder and building the output
// type all go through it. The result is written only on success.
bool ParsePcm(const AM_MEDIA_TYPE& mt, WAVEFORMATEX* out) {
  if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM) return false;
  // The two bytes allowed to be absent are cbSize, which a plain 16-byte PCM format block lacks.
  // The zeroed structure below then leaves cbSize at 0, and the copy is capped so that a longer
  // block cannot overrun it.
  if (mt.formattype != FORMAT_WaveFormatEx || mt.cbFormat < sizeof(WAVEFORMATEX) - 2 || !mt.pbFormat) return false;
  WAVEFORMATEX wf{};
  std::memcpy(&wf, mt.pbFormat, std::min<size_t>(mt.cbFormat, sizeof(wf)));
  if (wf.wFormatTag != WAVE_FORMAT_PCM || wf.wBitsPerSample != 16 || (wf.nChannels != 1 && wf.nChannels != 2))
    return false;
  // The rate must have an MPEG-4 frequency index, and samples must be tightly packed: a block of 2
  // bytes for mono, 4 for stereo.
  if (AacFrequencyIndex(static_cast<int>(wf.nSamplesPerSec)) < 0 || wf.nBlockAlign != wf.nChannels * 2) return false;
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
  AacEncoder* encoder_;
};

class AacOutput : public BaseOutputPin {
 public:
  explicit AacOutput(AacEncoder* f);
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
  // Raises the request to this filter's minimum and keeps larger values already asked for. The
  // buffer size works out as 768 * 2 + 320 = 1856 bytes.
  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    p->cBuffers = std::max<LONG>(p->cBuffers, 8);
    // The largest access unit of two channels, and an SBR payload.
    p->cbBuffer = std::max<LONG>(p->cbBuffer, 6144 / 8 * 2 + 320);
    if (p->cbAlign <= 0) p->cbAlign = 1;
  }

 private:
  AacEncoder* encoder_;
};

class AacEncoder : public BaseFilter, public IAacEncoderSettings {
 public:
  AacEncoder() : BaseFilter(CLSID_AACEncoder), input_(this), output_(this) {}
  ~AacEncoder() override {
    // Stop is called here because virtual calls still reach this class's overrides in its own
    // destructor; in the base destructor they no longer would.
    Stop();
    stream_.Close();
  }

  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAacEncoderSettings) return GetInterface(static_cast<IAacEncoderSettings*>(this), ppv);
    // The queue interface is implemented by a member rather than a base class, hence the pointer
    // to queue_part_.
    if (riid == IID_IEncoderQueue) return GetInterface(static_cast<IEncoderQueue*>(&queue_part_), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }
  bool queue_may_change() { return state() == State_Stopped; }

  // The encoder codes on a thread of its own while running (when its queue has a depth), so
  // the microphone's thread never waits for it; a block lost to a full queue is coded as
  // silence and reported downstream as an empty sample (an audio drop).
  HRESULT OnRun(REFERENCE_TIME) override {
    LONG bytes = 0;
    ALLOCATOR_PROPERTIES props{};
    // The upstream allocator's buffer size becomes the queue's block size. Without an allocator or
    // a positive size the queue is not started.
    if (IMemAllocator* up = input_.allocator(); up && SUCCEEDED(up->GetProperties(&props))) bytes = props.cbBuffer;
    queue_.set_silence_for_lost(true);
    if (bytes > 0)
      (void)queue_.start(
          bytes, 0, [this](IMediaSample* s) { return Encode(s); },
          [this](REFERENCE_TIME t0, REFERENCE_TIME t1) {
            // Gives DeliverCopy a valid address to go with the length of 0; only the times of the
            // lost block carry information.
            const BYTE none = 0;
            (void)DeliverCopy(&output_, &none, 0, t0, t1, false);
          });
    return S_OK;
  }
  void OnInactive() override { queue_.stop(); }
  FrameQueue& queue() { return queue_; }
  int GetPinCount() override { return 2; }
  // The cast gives the conditional expression a common type, since the two pin classes do not
  // convert to each other.
  BasePin* GetPin(int i) override { return i == 0 ? static_cast<BasePin*>(&input_) : i == 1 ? &output_ : nullptr; }

  HRESULT OnActive() override {
    std::lock_guard<std::recursive_mutex> l(stream_lock());
    const HRESULT hr = OpenEncoder();
    // Falling back to LC is not a failure: the line is logged and the result of opening is
    // returned unchanged.
    if (SUCCEEDED(hr) && committed_.wants_sbr() && kind_ == AacKind::kLc) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "AAC encoder: HE-AAC is not available for this input; encoding AAC-LC at %d kbit/s",
                    static_cast<int>(committed_.bit_rate() / 1000));
      vtl::win::Log(vtl::win::LogLevel::kInfo, line);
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
    return i < 0 ? E_INVALIDARG : Put(value, pending_.values[i]);
  }
  HRESULT GetParameterRange(const GUID* parameter, VARIANT* minimum, VARIANT* maximum) override {
    const int i = ParameterIndex(parameter);
    if (i < 0) return E_INVALIDARG;
    HRESULT hr = Put(minimum, kParameters[i].minimum);
    return SUCCEEDED(hr) ? Put(maximum, kParameters[i].maximum) : hr;
  }
  // Changes the pending set only, so a running encoder is not affected. The index is tested before
  // the table is read, and a value out of range leaves the stored one as it was.
  HRESULT SetValue(const GUID* parameter, VARIANT* value) override {
    const int i = ParameterIndex(parameter);
    if (!value) return E_POINTER;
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
    // Config takes the same lock again further down, which works because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    WAVEFORMATEX wf;
    if (!input_.IsConnected() || !ParsePcm(input_.media_type(), &wf)) return S_FALSE;
    uint8_t config[5];
    const ULONG length = static_cast<ULONG>(Config(wf, config));
    // The length is 2 bytes for LC and 5 with SBR. A buffer that is too small gets nothing, and
    // written stays 0.
    if (size < length) return E_INVALIDARG;
    std::memcpy(buffer, config, length);
    *written = length;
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
    *type = kAacObjectTypeLc;
    return S_OK;
  }
  HRESULT GetLcFallback(BOOL* fallback) override {
    if (!fallback) return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    WAVEFORMATEX wf{};
    // Without a usable connected input the kind cannot be worked out, and the answer is then TRUE
    // whenever the committed settings want SBR.
    const bool known = input_.IsConnected() && ParsePcm(input_.media_type(), &wf);
    *fallback = committed_.wants_sbr() && (!known || committed_.kind(wf) == AacKind::kLc) ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT Commit(const BYTE* reserved16) override {
    if (!reserved16) return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    // Checked under the filter lock, so that the committed set is replaced only in the stopped
    // state. The format and the opened stream are both derived from that set.
    if (state() != State_Stopped) return VFW_E_NOT_STOPPED;
    committed_ = pending_;
    return S_OK;
  }

  // The AudioSpecificConfig of what the committed settings encode from this input.
  int Config(const WAVEFORMATEX& wf, uint8_t out[5]) {
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    return AacStream::Config(committed_.kind(wf), static_cast<int>(wf.nSamplesPerSec), wf.nChannels, out);
  }

  // ---- streaming (stream lock held) ----
  HRESULT Encode(IMediaSample* sample) {
    if (!stream_.is_open()) return VFW_E_WRONG_STATE;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG bytes = sample->GetActualDataLength();
    // Empty samples are passed over before the time is read, so one of them cannot set the base
    // time.
    if (!data || bytes <= 0) return S_OK;
    // Only the first sample after opening or a restart supplies a time; later packet times follow
    // from the count of samples. A sample without a time makes the base 0.
    if (!started_) {
      REFERENCE_TIME start = 0, stop = 0;
      base_time_ = SUCCEEDED(sample->GetTime(&start, &stop)) ? start : 0;
      started_ = true;
    }
    // Reset so that a failure from an earlier call is not reported again. The sink overwrites it
    // with each delivery result.
    delivered_ = S_OK;
    // The length becomes frames: 4096 bytes of stereo are 4096 / 2 / 2 = 1024. A false result has
    // two causes: if delivery failed, the downstream code is returned; if delivery succeeded, the
    // encoder itself failed and E_FAIL is returned.
    if (!stream_.Encode(reinterpret_cast<const int16_t*>(data), bytes / 2 / channels_, sink_) && SUCCEEDED(delivered_))
      return E_FAIL;
    return delivered_;
  }

  // Encodes what is left, drains the encoder and passes the end of the stream on.
  HRESULT Finish() {
    stream_.Finish(sink_);
    return output_.IsConnected() ? output_.DeliverEndOfStream() : S_OK;
  }

  // Clearing started_ makes the next sample set a new base time. A stopped filter needs no restart
  // of the stream, because activation opens it afresh.
  HRESULT Restart() {
    started_ = false;
    return state() == State_Stopped || stream_.Restart() ? S_OK : E_FAIL;
  }

  // Public because the pin classes reach each other through the encoder.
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

  // Keeps the channels and rate that Encode and Deliver compute with for the whole run. The kind
  // comes from the same committed settings as Config, so stream and AudioSpecificConfig are
  // derived alike.
  HRESULT OpenEncoder() {
    started_ = false;
    WAVEFORMATEX wf;
    if (!input_.IsConnected() || !ParsePcm(input_.media_type(), &wf)) return VFW_E_NOT_CONNECTED;
    channels_ = wf.nChannels;
    rate_ = static_cast<int>(wf.nSamplesPerSec);
    kind_ = committed_.kind(wf);
    return stream_.Open(rate_, channels_, committed_.bit_rate(), kind_) ? S_OK : E_FAIL;
  }

  // Times in the input's clock: the first packet starts at the first input time.
  bool Deliver(const AacPacket& p) {
    // The start is computed from the total sample count, so rounding does not add up over packets.
    // At 48000 Hz a packet of 1024 samples lasts 1024 * 10000000 / 48000 = 213333 units of 100 ns;
    // one starting at sample 3072 begins exactly 640000 units after the base.
    const REFERENCE_TIME start = base_time_ + p.first_sample * kUnits / rate_;
    const REFERENCE_TIME stop = start + p.samples * kUnits / rate_;
    delivered_ = DeliverCopy(&output_, p.data, p.size, start, stop, false);
    // A false result tells the stream to stop delivering; Encode then picks the reason out of
    // delivered_.
    return SUCCEEDED(delivered_);
  }

  // Both sets start from the table's defaults, so the filter can run without any Commit.
  Settings pending_, committed_;
  AacStream stream_;
  AacStream::Sink sink_ = [this](const AacPacket& p) { return Deliver(p); };
  AacKind kind_ = AacKind::kLc;
  int channels_ = 2, rate_ = 48000;
  bool started_ = false;
  REFERENCE_TIME base_time_ = 0;
  HRESULT delivered_ = S_OK;
  FrameQueue queue_;
  EncoderQueuePart<AacEncoder> queue_part_{this, &queue_};
};

AacInput::AacInput(AacEncoder* f) : BaseInputPin(f, L"In"), encoder_(f) {}
HRESULT AacInput::OnReceive(IMediaSample* sample) {
  return encoder_->queue().receive(sample, [this](IMediaSample* s) { return encoder_->Encode(s); });
}
HRESULT AacInput::OnEndOfStream() {
  // Blocks still queued have to be encoded before Finish drains the encoder, or their sound would
  // come after the end of the stream.
  encoder_->queue().drain();
  return encoder_->Finish();
}
HRESULT AacInput::OnBeginFlush() {
  // Waiting blocks are dropped before the flush goes downstream, as they belong to the sound being
  // abandoned.
  encoder_->queue().discard();
  return encoder_->output_.IsConnected() ? encoder_->output_.DeliverBeginFlush() : S_OK;
}
HRESULT AacInput::OnEndFlush() {
  // The stream restarts before the end of the flush is passed on, so new samples meet an encoder
  // without old sound in it.
  encoder_->Restart();
  return encoder_->output_.IsConnected() ? encoder_->output_.DeliverEndFlush() : S_OK;
}

AacOutput::AacOutput(AacEncoder* f) : BaseOutputPin(f, L"Out"), encoder_(f) {}

// Offers a single type, derived from the connected input. On success the caller owns the format
// block and has to free it.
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
  uint8_t config[5];
  const WORD length = static_cast<WORD>(encoder_->Config(in, config));
  // The AudioSpecificConfig follows the structure directly and its length goes into cbSize: 18 + 2
  // = 20 bytes for LC, 18 + 5 = 23 with SBR.
  const ULONG cb = sizeof(WAVEFORMATEX) + length;
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(cb));
  if (!block) return E_OUTOFMEMORY;
  LONG bits = 0;
  encoder_->GetBitRate(&bits);
  // Channels and rate are those of the PCM input, also for HE-AAC, whose core runs at half the
  // rate; the AudioSpecificConfig carries the details. At 128000 bits per second the average is
  // 16000 bytes.
  const WAVEFORMATEX wf{
      WAVE_FORMAT_RAW_AAC1, in.nChannels, in.nSamplesPerSec, static_cast<DWORD>(bits / 8), 1, 16, length};
  std::memcpy(block, &wf, sizeof(wf));
  std::memcpy(block + sizeof(WAVEFORMATEX), config, length);
  // Set only once the block is filled, so a failed allocation leaves a type without a format
  // block.
  mt->cbFormat = cb;
  mt->pbFormat = block;
  return S_OK;
}

HRESULT AacOutput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  AM_MEDIA_TYPE own{};
  // Compared with S_OK rather than tested for failure, because VFW_S_NO_MORE_ITEMS, returned
  // without a usable input, is a success code.
  if (GetMediaType(0, &own) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  const bool ok = MatchesOwnType(*mt, own);
  // Releases the format block GetMediaType allocated, whether or not the types match.
  FreeMediaType(own);
  return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

HRESULT CreateAacEncoder(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::dshow::CreatePlainObject<AacEncoder>(outer, riid, ppv);
}

namespace {
// The graph creates the encoder by its class id; the archive is linked whole for this object.
CoClassRegistration g_aac_encoder(CLSID_AACEncoder, &CreateAacEncoder);
}  // namespace

}  // namespace vtl::aac
