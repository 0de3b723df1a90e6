// The capture devices' formats: the video size, rate and pixel format of "SOURCE", the DV
// decoder's display size, and the audio format, buffer and input level of the audio source.
#include <array>
#include <cmath>
#include <memory>

#include "audio_caps.h"
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"

namespace vtl::engine {
namespace {

// Tried in this order; the first two are planar 4:2:0, the rest need the "YV12" converter.
const std::array<const GUID*, 6> kVideoCaptureSubtypes{&MEDIASUBTYPE_I420, &MEDIASUBTYPE_YV12,  &MEDIASUBTYPE_YUY2,
                                                       &MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32};

// Bits per pixel for the image size sums below. The planar 4:2:0 types average 12, so 640 by 480
// comes to 460800 bytes. An unlisted subtype gives 0 and thus an image size of 0, so a new entry
// in the subtype table needs a case here too.
WORD BitCount(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_YV12) return 12;
  if (subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_UYVY) return 16;
  if (subtype == MEDIASUBTYPE_RGB24) return 24;
  if (subtype == MEDIASUBTYPE_RGB32) return 32;
  return 0;
}

// No rate (0), or one too low to give an interval a REFERENCE_TIME holds, leaves the interval
// unset (0) instead of converting an infinite or huge quotient, which is undefined.
REFERENCE_TIME FrameInterval(double rate) {
  // The unit is 100 ns and the fraction is cut off: 30 frames per second give 333333.
  const double interval = 10000000.0 / rate;
  return rate > 0 && interval < 9e18 ? static_cast<REFERENCE_TIME>(interval) : 0;
}

// The stream configuration calls hand their media types over to the caller, so wrapping each one
// frees it on early returns too.
struct MediaTypeDeleter {
  void operator()(AM_MEDIA_TYPE* mt) const { vtl::dshow::DeleteMediaType(mt); }
};
using MediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeDeleter>;

// Adopts the pointer only when the call succeeded. The result can still be null with a success
// code, so callers test the pointer as well as `*hr`.
MediaTypePtr GetFormat(IAMStreamConfig* config, HRESULT* hr) {
  AM_MEDIA_TYPE* mt = nullptr;
  *hr = config->GetFormat(&mt);
  return MediaTypePtr(SUCCEEDED(*hr) ? mt : nullptr);
}

struct PcmFormat {
  DWORD rate;
  WORD channels;
  int bits;
};

// The first capability in order with the format (`*match` stays empty when none has it); 0,
// or -119 (logged) when a capability cannot be read.
HRESULT FindPcmCapability(GraphHost& host, IAMStreamConfig* config, int32_t count, int32_t size, const PcmFormat& want,
                          MediaTypePtr* match) {
  // GetStreamCaps writes its capability structure here and nothing reads it afterwards. The
  // minimum of one byte keeps `data()` pointing at real storage when the device reports size 0.
  std::vector<BYTE> caps(size > 0 ? static_cast<size_t>(size) : 1);
  for (int32_t i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* raw = nullptr;
    // An unreadable entry ends the search, whereas SetFirstFittingCapability passes over it.
    if (host.CheckFailed(config->GetStreamCaps(i, &raw, caps.data()), FailedCall::kStreamConfigGetStreamCaps))
      return kErrAudioDevice;
    // Owned before the comparison, so entries that do not match are freed at the end of their
    // turn.
    MediaTypePtr mt(raw);
    const WAVEFORMATEX* wf = mt ? WaveFormatOf(*mt) : nullptr;
    if (wf && wf->nSamplesPerSec == want.rate && wf->nChannels == want.channels && wf->wBitsPerSample == want.bits) {
      *match = std::move(mt);
      return 0;
    }
  }
  // Finding nothing is still success here. SetAudioCaptureFormat then builds the format itself,
  // while UnsupportedSampleRates lists the rate as unsupported.
  return 0;
}

// Guards the cast: another format type, a missing block or a short one yields null. The returned
// pointer lies inside the media type's own block and is valid only while that media type lives.
const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE& mt) {
  if (mt.formattype != FORMAT_VideoInfo || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

}  // namespace

// Null when the block is absent or too short, as with a bare 16-byte PCMWAVEFORMAT against the 18
// bytes needed here. The pointer borrows the block from `mt`, so it must not outlive it.
const WAVEFORMATEX* WaveFormatOf(const AM_MEDIA_TYPE& mt) {
  if (!mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX)) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
}

// Walks the capabilities in device order and sets the first one `fits` accepts. The result of that
// SetFormat is final: if the device refuses it, later candidates are not tried. E_FAIL means that
// nothing fitted.
HRESULT SetFirstFittingCapability(IAMStreamConfig* config, const std::function<bool(const WAVEFORMATEX&)>& fits) {
  int32_t count = 0, size = 0;
  if (HRESULT hr = config->GetNumberOfCapabilities(&count, &size); FAILED(hr)) return hr;
  std::vector<BYTE> caps(size > 0 ? static_cast<size_t>(size) : 1);
  for (int32_t i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* raw = nullptr;
    // One unreadable or empty entry does not spoil the rest of the list.
    if (FAILED(config->GetStreamCaps(i, &raw, caps.data())) || !raw) continue;
    MediaTypePtr mt(raw);
    if (const WAVEFORMATEX* wf = WaveFormatOf(*mt); wf && fits(*wf)) return config->SetFormat(mt.get());
  }
  return E_FAIL;
}

// Returns true on failure, so callers can write it directly as the condition of an early return.
// Success codes such as S_FALSE count as success and are not logged.
bool DialogMain::CheckFailed(HRESULT hr, const std::wstring& expression) {
  if (SUCCEEDED(hr)) return false;
  LogFailedCall(m_pLog, hr, expression);
  return true;
}

// Asks the device for one exact subtype and size, then reads the format back, because a driver may
// report success and keep something else. A refused SetFormat is returned without a log line,
// since SetVideoCaptureFormat goes on to its next candidate.
HRESULT GraphBuilder::SetVideoCaptureSubtype(const GUID& subtype, int width, int height, double rate) {
  ComPtr<IBaseFilter> capture;
  if (CheckFailed(FindVideoSource(capture.put()), FailedCall::kGraphBuilderFindSource)) return kErrVideoSource;
  ComPtr<IAMStreamConfig> config;
  if (CheckFailed(m_pCaptureGraphBuilder->FindInterface(nullptr, nullptr, capture.get(), IID_IAMStreamConfig,
                                                        config.put_void()),
                  FailedCall::kCaptureGraphBuilderFindInterface))
    return kErrVideoSource;
  HRESULT hr;
  // Kept so that the device can be put back if it settles on a format other than the one asked
  // for.
  MediaTypePtr previous = GetFormat(config.get(), &hr);
  if (CheckFailed(hr, FailedCall::kStreamConfigGetPreviousFormat)) return kErrVideoSource;

  VIDEOINFOHEADER vih{};
  vih.AvgTimePerFrame = FrameInterval(rate);
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = BitCount(subtype);
  vih.bmiHeader.biCompression = subtype.Data1;
  // Must follow the bit count. The sample size below takes the same value.
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * vih.bmiHeader.biBitCount / 8);
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.bFixedSizeSamples = TRUE;
  mt.bTemporalCompression = FALSE;
  mt.lSampleSize = vih.bmiHeader.biSizeImage;
  mt.formattype = FORMAT_VideoInfo;
  mt.cbFormat = sizeof vih;
  // Points at the local header, so `mt` stays a plain local: a MediaTypePtr would try to free
  // stack memory.
  mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
  const HRESULT set = config->SetFormat(&mt);
  if (FAILED(set)) return set;

  MediaTypePtr now = GetFormat(config.get(), &hr);
  if (CheckFailed(hr, FailedCall::kStreamConfigGetFormat)) return kErrVideoSource;
  const VIDEOINFOHEADER* got = now ? VideoInfo(*now) : nullptr;
  // The major type and subtype must match. Size is compared when a format block came back, and a
  // block that is not a readable VIDEOINFOHEADER counts as a mismatch. With no block at all, the
  // types alone decide.
  const bool other = !now || now->majortype != MEDIATYPE_Video || now->subtype != subtype ||
                     (now->pbFormat && (!got || got->bmiHeader.biWidth != width || got->bmiHeader.biHeight != height));
  if (other) {
    if (previous) config->SetFormat(previous.get());
    return E_FAIL;
  }
  return set;
}

// Tries the known subtypes in table order, then falls back to the device's current format with
// only size and rate changed. Each successful path also sets `m_bConvertToYV12`, which must agree
// with the subtype the device ended up with.
HRESULT GraphBuilder::SetVideoCaptureFormat() {
  // The page lists the sizes the device was found to take: with none, no size of the session
  // can be asked of it.
  if (SessionWindow* window = host_.window(); !settings_.m_bHeadless && window && !window->VideoSizesOffered())
    return kErrDeviceVideoSizes;
  const double rate = settings_.video_framerate();
  const VideoSize size = settings_.video_size();
  const bool deinterlace = settings_.deinterlace_enabled();
  for (size_t i = 0; i < kVideoCaptureSubtypes.size(); ++i) {
    // With deinterlacing on, I420 is held back until the others have failed, so YV12 is asked for
    // first.
    if (i == 0 && deinterlace) continue;
    const HRESULT hr = SetVideoCaptureSubtype(*kVideoCaptureSubtypes[i], size.width, size.height, rate);
    if (SUCCEEDED(hr)) {
      // Relies on the table order: indexes 0 and 1 are the planar types, and YUY2 at index 2 is
      // the first to need the converter. Reordering the table means changing this test.
      m_bConvertToYV12 = i > 1;
      return hr;
    }
  }
  if (deinterlace) {
    const HRESULT hr = SetVideoCaptureSubtype(MEDIASUBTYPE_I420, size.width, size.height, rate);
    if (SUCCEEDED(hr)) {
      m_bConvertToYV12 = false;
      return hr;
    }
  }

  // None of ours: the device's own format at the session's size and rate.
  ComPtr<IBaseFilter> capture;
  if (CheckFailed(FindVideoSource(capture.put()), FailedCall::kGraphBuilderFindSource)) return kErrVideoSource;
  ComPtr<IPin> pin;
  // FALSE accepts a pin that is already connected, and index 0 takes the first match.
  if (FAILED(m_pCaptureGraphBuilder->FindPin(capture.get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, nullptr, FALSE, 0,
                                             pin.put()))) {
    WriteLogLine(L"Could not find the selected video device");
    return kErrVideoSource;
  }
  ComPtr<IAMStreamConfig> config;
  if (CheckFailed(pin->QueryInterface(IID_IAMStreamConfig, config.put_void()), FailedCall::kPinCaptureQueryInterface))
    return kErrVideoSource;
  HRESULT hr;
  MediaTypePtr current = GetFormat(config.get(), &hr);
  if (CheckFailed(hr, FailedCall::kStreamConfigGetFormat)) return kErrVideoSource;
  // The header is about to be changed in place, so the block must first be proved to be a
  // VIDEOINFOHEADER.
  if (!current || !VideoInfo(*current)) return kErrVideoFormatUnsupported;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(current->pbFormat);
  vih->bmiHeader.biWidth = size.width;
  vih->bmiHeader.biHeight = size.height;
  vih->bmiHeader.biPlanes = 1;
  // The device's own bit count is kept, so the size follows from it: 1280 by 720 at 16 bits gives
  // 1843200 bytes.
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(size.width * size.height * vih->bmiHeader.biBitCount / 8);
  vih->AvgTimePerFrame = FrameInterval(rate);
  current->lSampleSize = vih->bmiHeader.biSizeImage;
  hr = config->SetFormat(current.get());
  // Here the flag comes from the device's subtype, as no table index is at hand.
  m_bConvertToYV12 = current->subtype != MEDIASUBTYPE_I420 && current->subtype != MEDIASUBTYPE_YV12;
  return FAILED(hr) ? kErrVideoSizeOrRate : hr;
}

// Chooses the smallest decoder size whose width covers the session's. A width of 320 passes over
// 88 and 180 and stops at 360, the half size, while 720 falls through to full.
HRESULT GraphBuilder::ChangeDVSize() {
  const int width = settings_.video_size().width;
  ComPtr<IBaseFilter> decoder;
  if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"DV Video Decoder", decoder.put()),
                  FailedCall::kGraphBuilderFindDvDecoder))
    return kErrDvCamera;
  ComPtr<IIPDVDec> dv;
  if (CheckFailed(m_pCaptureGraphBuilder->FindInterface(nullptr, nullptr, decoder.get(), IID_IIPDVDec, dv.put_void()),
                  FailedCall::kCaptureGraphBuilderFindDvDecoderInterface))
    return kErrDvCamera;
  // `up_to` is inclusive, and `call` names the attempt in the log if the decoder refuses it.
  struct Choice {
    int up_to;
    int32_t resolution;
    FailedCall call;
  };
  static constexpr Choice kChoices[] = {
      {88, DVRESOLUTION_DC, FailedCall::kDvDecPutIPDisplayDc},
      {180, DVRESOLUTION_QUARTER, FailedCall::kDvDecPutIPDisplayQuarter},
      {360, DVRESOLUTION_HALF, FailedCall::kDvDecPutIPDisplayHalf},
      {INT32_MAX, DVRESOLUTION_FULL, FailedCall::kDvDecPutIPDisplayFull},
  };
  // The entries must stay in ascending order, because the first one wide enough wins. The last
  // takes whatever width remains.
  for (const Choice& c : kChoices) {
    if (width > c.up_to) continue;
    return CheckFailed(dv->put_IPDisplay(c.resolution), c.call) ? kErrDvCamera : 0;
  }
  return 0;
}

// ---- audio ----

HRESULT GraphBuilder::AudioCapabilities(IBaseFilter* source, FailedCall find_call, ComPtr<IAMStreamConfig>& config,
                                        int32_t* count, int32_t* size) {
  // `find_call` differs between callers so the log shows which operation failed. On success the
  // count and size are ready for FindPcmCapability.
  if (CheckFailed(m_pCaptureGraphBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, source,
                                                        IID_IAMStreamConfig, config.put_void()),
                  find_call))
    return kErrAudioDevice;
  if (CheckFailed(config->GetNumberOfCapabilities(count, size), FailedCall::kStreamConfigGetNumberOfCapabilities))
    return kErrAudioDevice;
  return 0;
}

// Suggests the buffer size first, then sets the format, preferring a capability the device lists
// over one built by hand.
HRESULT GraphBuilder::SetAudioCaptureFormat(IBaseFilter* source, int bits) {
  const DWORD rate = static_cast<DWORD>(settings_.audio_samplerate());
  // Any setting other than 1 is treated as stereo, and UnsupportedSampleRates must apply the same
  // rule to test the format that is later set.
  const WORD channels = settings_.audio_channels() == 1 ? 1 : 2;
  const DWORD byte_rate = rate * channels * bits / 8;

  ComPtr<IAMBufferNegotiation> negotiation;
  if (CheckFailed(m_pCaptureGraphBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, source,
                                                        IID_IAMBufferNegotiation, negotiation.put_void()),
                  FailedCall::kCaptureGraphBuilderFindBufferNegotiation))
    return kErrAudioDevice;
  // Asks for buffers of 500 ms: 44100 Hz, stereo, 16 bits gives 88200 bytes. The product is taken
  // in 64 bits because 192000 Hz, stereo, 24 bits reaches 4608000000 before the division. The -1
  // entries leave those properties to the filter.
  ALLOCATOR_PROPERTIES ap{-1, static_cast<LONG>(static_cast<int64_t>(rate) * channels * bits * 500 / 8000), -1, -1};
  if (CheckFailed(negotiation->SuggestAllocatorProperties(&ap),
                  FailedCall::kBufferNegotiationSuggestAllocatorProperties))
    return kErrAudioDevice;

  ComPtr<IAMStreamConfig> config;
  int32_t count = 0, size = 0;
  if (HRESULT hr = AudioCapabilities(source, FailedCall::kCaptureGraphBuilderFindStreamConfigOfCaptureAudio, config,
                                     &count, &size);
      hr < 0)
    return hr;
  MediaTypePtr match;
  if (HRESULT hr = FindPcmCapability(host_, config.get(), count, size, {rate, channels, bits}, &match); hr < 0)
    return hr;
  if (match) return config->SetFormat(match.get());

  WAVEFORMATEX wf{};
  wf.wFormatTag = 1;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.nAvgBytesPerSec = byte_rate;
  wf.nBlockAlign = static_cast<WORD>(bits * channels / 8);
  wf.wBitsPerSample = static_cast<WORD>(bits);
  AM_MEDIA_TYPE amt{};
  amt.majortype = MEDIATYPE_Audio;
  amt.subtype = MEDIASUBTYPE_PCM;
  amt.bFixedSizeSamples = TRUE;
  amt.lSampleSize = wf.nBlockAlign;
  amt.formattype = FORMAT_WaveFormatEx;
  amt.cbFormat = sizeof wf;
  amt.pbFormat = reinterpret_cast<BYTE*>(&wf);
  if (CheckFailed(config->SetFormat(&amt), FailedCall::kStreamConfigSetFormat)) return kErrAudioDevice;
  HRESULT hr;
  MediaTypePtr now = GetFormat(config.get(), &hr);
  const WAVEFORMATEX* got = now ? WaveFormatOf(*now) : nullptr;
  // The byte rate read back decides. Asked for 44100 Hz, stereo, 16 bits, it must be 176400; a
  // device that stayed at 48000 Hz reports 192000 and gives an error. A failed read leaves `got`
  // null and ends the same way.
  return got && got->nAvgBytesPerSec == byte_rate ? 0 : kErrAudioDevice;
}

HRESULT GraphBuilder::FindVideoSource(IBaseFilter** out) {
  // Before the first graph (the settings page may ask that early) there is no source.
  return m_pGraphBuilder ? m_pGraphBuilder->FindFilterByName(kVideoSourceName, out) : VFW_E_NOT_FOUND;
}

HRESULT GraphBuilder::FindAudioSource(IBaseFilter** out) {
  // When one device delivers both picture and sound, the audio is looked up on the filter under
  // the video source's name. With video off, the audio name is used even if the device names
  // match.
  const bool one_device = settings_.video_enabled() && settings_.video_device_name() == settings_.audio_device_name();
  if (!m_pGraphBuilder) return VFW_E_NOT_FOUND;
  return m_pGraphBuilder->FindFilterByName(one_device ? kVideoSourceName : kAudioSourceName, out);
}

// The mixer of the audio source's first enabled input; null when there is none.
ComPtr<IAMAudioInputMixer> GraphBuilder::EnabledMixerInput(IBaseFilter* source) {
  ComPtr<IEnumPins> pins;
  if (FAILED(source->EnumPins(pins.put())) || !pins) return nullptr;
  for (ComPtr<IPin> pin; pins->Next(1, pin.put(), nullptr) == S_OK && pin;) {
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) continue;
    ComPtr<IBaseFilter> owner;
    // QueryPinInfo returns the filter with a reference added. Taking it over before the direction
    // test releases it on the `continue` path as well.
    owner.attach(info.pFilter);  // only the direction is wanted
    if (info.dir != PINDIR_INPUT) continue;
    ComPtr<IAMAudioInputMixer> mixer;
    BOOL enabled = FALSE;
    if (FAILED(pin->QueryInterface(IID_IAMAudioInputMixer, mixer.put_void())) || !mixer) continue;
    if (FAILED(mixer->get_Enable(&enabled)) || !enabled) continue;
    return mixer;
  }
  return nullptr;
}

// E_FAIL means there is no audio source, S_FALSE that the source has no enabled mixer input. The
// mixer works from 0 to 1, so 75 becomes 0.75.
HRESULT GraphBuilder::SetAudioInputLevel(int percent) {
  ComPtr<IBaseFilter> source;
  if (!m_pGraphBuilder || FAILED(FindAudioSource(source.put())) || !source) return E_FAIL;
  ComPtr<IAMAudioInputMixer> mixer = EnabledMixerInput(source.get());
  if (!mixer) return S_FALSE;
  mixer->put_MixLevel(percent / 100.0);
  return S_OK;
}

// A missing source gives S_FALSE here, not the setter's E_FAIL. `*percent` is written only when a
// level was read, so the caller should give it a value beforehand.
HRESULT GraphBuilder::GetAudioInputLevel(int* percent) {
  ComPtr<IBaseFilter> source;
  if (!m_pGraphBuilder || FAILED(FindAudioSource(source.put())) || !source) return S_FALSE;
  ComPtr<IAMAudioInputMixer> mixer = EnabledMixerInput(source.get());
  if (!mixer) return S_FALSE;
  double level = 0;
  // Rounds because a plain cast would lose a step: 0.29 * 100 comes out just under 29 and would be
  // cut to 28.
  if (SUCCEEDED(mixer->get_MixLevel(&level)) && percent) *percent = static_cast<int>(std::lround(level * 100));
  return S_OK;
}

// Reads the count once, then searches the capabilities again for each rate with the session's
// channels and the given bits. An error stops the loop, and `unsupported` may then hold only part
// of the answer.
HRESULT GraphBuilder::UnsupportedSampleRates(IBaseFilter* source, int bits, const std::vector<int>& rates,
                                             std::vector<int>& unsupported) {
  unsupported.clear();
  ComPtr<IAMStreamConfig> config;
  int32_t count = 0, size = 0;
  if (HRESULT hr =
          AudioCapabilities(source, FailedCall::kCaptureGraphBuilderFindStreamConfigOfAudio, config, &count, &size);
      hr < 0)
    return hr;
  const WORD channels = settings_.audio_channels() == 1 ? 1 : 2;
  for (int rate : rates) {
    MediaTypePtr match;
    if (HRESULT hr =
            FindPcmCapability(host_, config.get(), count, size, {static_cast<DWORD>(rate), channels, bits}, &match);
        hr < 0)
      return hr;
    if (!match) unsupported.push_back(rate);
  }
  return 0;
}

HRESULT GraphBuilder::RemoveUnsupportedSampleRates(IBaseFilter* source, int bits) {
  // The list and its selection belong to the settings page; a controller without one has no
  // entries to remove, and only the source's format interface is checked.
  SessionWindow* window = settings_.m_bHeadless ? nullptr : host_.window();
  const std::vector<int> offered = window ? window->OfferedSampleRates() : std::vector<int>{};
  std::vector<int> unsupported;
  // Runs before the page is touched, so an error leaves the offered rates as they were. With an
  // empty list, the call still reports a source whose format interface or capability count cannot
  // be had.
  if (HRESULT hr = UnsupportedSampleRates(source, bits, offered, unsupported); hr < 0) return hr;
  if (window && !unsupported.empty()) window->RemoveSampleRates(unsupported);
  return 0;
}

}  // namespace vtl::engine
