/*
 * Turns the session's choices into encoder values and applies them to encoder filters found by
 * name in the graph. The plain functions copy settings out of the session and map list indexes,
 * rates and times. The GraphBuilder methods then look up the running encoder, so it must already
 * have been added under the expected name. For AAC, and for H.264 through ApplyH264Settings, a
 * description of the coded stream is also passed to the multiplexer, which is why the encoder is
 * asked first and the multiplexer told afterwards.
 */
#include "engine/encoder_settings.h"

#include <algorithm>
#include <array>
#include <cwchar>

#include "audio_caps.h"
#include "aac/aac_encoder.h"
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "filterkit/aac_config.h"
#include "h264/h264_interfaces.h"
#include "profile/options.h"
#include "vp6/vp6_interfaces.h"

namespace vtl::engine {
namespace {

constexpr std::array<int, 5> kNoiseSensitivity{0, 1, 2, 3, 6};
constexpr std::array<int, 4> kSpeed{16, 12, 8, 0};
constexpr std::array<int, 5> kDatarateWindow{500, 1000, 5000, 20000, 300000};

// An index outside the table gives the fallback and never reads past the end: with kSpeed, index 2
// gives 8, while index 4 or -1 gives the fallback.
template <size_t N>
int Pick(const std::array<int, N>& table, int index, int otherwise) {
  return index >= 0 && index < static_cast<int>(N) ? table[static_cast<size_t>(index)] : otherwise;
}

}  // namespace

// Chooses by bits per pixel, and fewer bits give a higher number. For 400 kbit/s at 320x240 and 30
// frames a second, 409600 / 30 / 320 / 240 is about 0.178, which falls below 0.2 and gives 40.
int Vp6BaseQuality(int kbps, double frame_rate, int width, int height) {
  const double bpp = kbps * 1024.0 / frame_rate / width / height;
  if (bpp < 0.03) return 62;
  if (bpp < 0.07) return 56;
  if (bpp < 0.12) return 50;
  if (bpp < 0.2) return 40;
  return 32;
}

Vp6Parameters Vp6ParametersFor(int kbps, double frame_rate, int width, int height, const Vp6Options& o) {
  Vp6Parameters p;
  p.noise_sensitivity = Pick(kNoiseSensitivity, o.noise_reduction, 0);
  p.speed = Pick(kSpeed, o.cpu_usage, 7);
  p.buffer = Pick(kDatarateWindow, o.datarate_window, 0);
  int q = Vp6BaseQuality(kbps, frame_rate, width, height);
  // Choice 2, like any value not listed, keeps the base figure. Choice 4 ignores the base
  // altogether.
  switch (o.quality) {
    case 0: q -= 20; break;
    case 1: q -= 10; break;
    case 3: q += 10; break;
    case 4: q = 63; break;
    default: break;
  }
  // Only the upper end needs a limit: base 62 with choice 3 makes 72 and is cut to 63, while the
  // lowest result, 32 less 20, is still 12.
  p.quality = std::min(q, 63);
  // The choice counts from zero, so choice 4 means five seconds: 150 frames at 30 frames a second
  // and 5000 ms. A fraction of a frame is dropped, so 29.97 gives 149.
  p.force_key_frame_every = static_cast<int>((o.keyframe + 1) * frame_rate);
  p.key_frame_interval_ms = (o.keyframe + 1) * 1000;
  return p;
}

VideoEncoderSettings VideoEncoderSettingsOf(const DialogMain& session) {
  VideoEncoderSettings v;
  v.codec = session.video_codec();
  v.kbps = session.video_datarate();
  v.frame_rate = session.video_framerate();
  const VideoSize size = session.output_video_size();
  v.width = size.width;
  v.height = size.height;
  v.vp6 = {session.vp6_keyframe_frequency(), session.vp6_quality(), session.vp6_noise_reduction(),
           session.vp6_datarate_window(), session.vp6_cpu_usage()};
  v.h264_profile = session.h264_profile();
  v.h264_level = session.h264_level();
  return v;
}

AudioEncoderSettings AudioEncoderSettingsOf(const DialogMain& session) {
  AudioEncoderSettings a;
  a.codec = session.audio_codec();
  a.kbps = session.audio_datarate();
  a.channels = session.audio_channels();
  a.sample_rate = session.audio_samplerate();
  return a;
}

// The rate must match a table entry exactly; nothing is rounded to the nearest one.
int AacBitrateIndexOf(int kbps) {
  for (size_t i = 0; i < std::size(kAacBitRatesKbps); ++i)
    if (kAacBitRatesKbps[i] == kbps) return static_cast<int>(i);
  return 7;  // 20 kbit/s
}

// Whole seconds are cut, not rounded, and hours are not wrapped into days: 3725999 ms becomes
// 1:02:05. The returned reference is the caller's own string.
std::wstring& FormatDuration(int ms, std::wstring& out) {
  wchar_t text[48];
  std::swprintf(text, std::size(text), L"%d:%02d:%02d", ms / 3600000, ms % 3600000 / 60000,
                ms % 3600000 % 60000 / 1000);
  out = text;
  return out;
}

// Gives the time of that many frames in units of 100 ns: 15 frames at 30 a second are 5000000. The
// count is widened to 64 bits before the multiplication, because 215 frames would already overflow
// 32 bits.
int64_t TimecodeInterval(int timecode_frames, double frame_rate) {
  return static_cast<int64_t>(static_cast<double>(int64_t{timecode_frames} * 10000000) / frame_rate);
}

// Codec 1 is set up as H.264 and any other value as VP6. The H.264 branch stops at the first
// refused setting and returns a code for it, whereas the VP6 branch fails only when the filter or
// its interface cannot be had.
HRESULT GraphBuilder::ChangeVideoSettings(const VideoEncoderSettings& video) {
  if (video.codec == 1) {
    ComPtr<IBaseFilter> filter;
    if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"H264 Compressor", filter.put()),
                    FailedCall::kGraphBuilderFindH264Compressor))
      return kErrVideoEncoder;
    ComPtr<IH264Compressor> h264;
    if (CheckFailed(filter->QueryInterface(IID_IH264Compressor, h264.put_void()),
                    FailedCall::kFilterH264QueryInterface))
      return kErrVideoEncoder;
    m_iEncodedWidth = video.width;
    m_iEncodedHeight = video.height;
    const int kbps = video.kbps;
    const int profile = video.h264_profile;
    // These two values end the call before any setter has run, so the encoder keeps the profile,
    // rate and level it had.
    if (profile == 78) return E_FAIL;
    const float level = video.h264_level;
    if (level == -1.0f) return E_FAIL;
    if (profile == 66 && CheckFailed(h264->set_Profile(kH264BaseProfile), FailedCall::kH264SetBaseProfile))
      return kErrH264Profile;
    if (profile == 77 && CheckFailed(h264->set_Profile(kH264MainProfile), FailedCall::kH264SetMainProfile))
      return kErrH264Profile;
    // The level is passed as ten times its value, rounded to the nearest whole number. A plain
    // cast would turn a product such as 30.99999 into 30 when 31 is meant.
    const float x = level * 10.0f;
    const float floor_x = static_cast<float>(static_cast<int>(x));
    const int int_level = static_cast<int>(x - floor_x > 0.5f ? floor_x + 1 : floor_x);
    // A bit rate above the level's maximum is refused as the encoder refuses one: the H.264
    // engine itself only checks that the rate is positive.
    const bool over_level = (profile == 66 || profile == 77) &&
                            FAILED(DialogMain::CheckH264BitRate(profile, level, kbps));
    // A rate above the level never reaches the setter, but it goes through the same CheckFailed
    // call and returns the same code as a rate the encoder itself refuses.
    if (CheckFailed(over_level ? E_FAIL : h264->set_TargetBitRate(kbps), FailedCall::kH264InterfaceSetTargetBitRate))
      return kErrH264BitRate;
    if (CheckFailed(h264->set_Level(static_cast<H264Levels>(int_level)), FailedCall::kH264InterfaceSetLevel))
      return kErrH264Level;
    if (CheckFailed(h264->set_FrameRate(video.frame_rate), FailedCall::kH264InterfaceSetFrameRate)) return E_FAIL;
    return 0;
  }

  ComPtr<IBaseFilter> filter;
  if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"VP62_ZK8 Compressor", filter.put()),
                  FailedCall::kGraphBuilderFindVp6Compressor))
    return kErrVideoEncoder;
  ComPtr<IVP62Zekt8E2> vp6;
  if (CheckFailed(filter->QueryInterface(IID_IVP62Zekt8E2, vp6.put_void()), FailedCall::kFilterVP62QueryInterface))
    return kErrVideoEncoder;
  const Vp6Parameters p = Vp6ParametersFor(video.kbps, video.frame_rate, video.width, video.height, video.vp6);
  // A value the encoder refuses leaves its previous setting; the session goes on.
  vp6->set_TargetBitRate(video.kbps);
  vp6->set_Mode(0);
  vp6->set_EndUsage(0);
  vp6->set_AllowDF(1);
  vp6->set_NoiseSensitivity(p.noise_sensitivity);
  vp6->set_Speed(p.speed);
  // One window serves as maximum, optimal and starting level, so window choice 2 sets 5000 in each
  // of the three.
  vp6->set_MaximumBufferSize(p.buffer);
  vp6->set_OptimalBufferLevel(p.buffer);
  vp6->set_StartingBufferLevel(p.buffer);
  m_iEncodedWidth = video.width;
  m_iEncodedHeight = video.height;
  vp6->set_Quality(p.quality);
  vp6->set_ForceKeyFrameEvery(p.force_key_frame_every);
  vp6->set_KeyFrameInterval(p.key_frame_interval_ms);
  return 0;
}

// The rate is set by choosing one of the formats the encoder offers, not by a direct setter. The
// format must match in sample rate, average bytes per second and channels.
HRESULT GraphBuilder::AudioBitRate(ICaptureGraphBuilder2* builder, const AudioEncoderSettings& audio) {
  ComPtr<IBaseFilter> encoder;
  if (HRESULT hr = m_pGraphBuilder->FindFilterByName(L"Audio Encoder", encoder.put()); FAILED(hr)) return hr;
  // Wave formats count bytes, so 128 kbit/s is looked for as 16000 bytes a second.
  const DWORD byte_rate = static_cast<DWORD>(audio.kbps) * 1000 / 8;
  ComPtr<IPin> out;
  if (HRESULT hr = builder->FindPin(encoder.get(), PINDIR_OUTPUT, nullptr, nullptr, FALSE, 0, out.put()); FAILED(hr))
    return hr;
  ComPtr<IAMStreamConfig> config;
  if (HRESULT hr = out->QueryInterface(IID_IAMStreamConfig, config.put_void()); FAILED(hr)) return hr;
  int32_t count = 0, size = 0;
  if (HRESULT hr = config->GetNumberOfCapabilities(&count, &size); FAILED(hr)) return hr;
  AM_MEDIA_TYPE* current = nullptr;
  if (HRESULT hr = config->GetFormat(&current); FAILED(hr)) return hr;
  const WAVEFORMATEX* now = current ? WaveFormatOf(*current) : nullptr;
  const DWORD rate = now ? now->nSamplesPerSec : 0;
  // The sample rate has to be copied out before this call, because now points into the block being
  // freed.
  vtl::dshow::DeleteMediaType(current);
  const WORD channels = audio.channels == 1 ? 1 : 2;
  return SetFirstFittingCapability(config.get(), [&](const WAVEFORMATEX& wf) {
    return wf.nSamplesPerSec == rate && wf.nAvgBytesPerSec == byte_rate && wf.nChannels == channels;
  });
}

int DialogMain::MacroblockCount(int width, int height) { return EncodingProfile::MacroblockCount(width, height); }

// Profile and level must both be listed, and the level is compared as an exact float, so it has to
// be the very value the table holds. An unlisted pair fails in the same way as a rate of zero or
// one above the maximum.
HRESULT DialogMain::CheckH264BitRate(int profile, float level, int kbps) {
  for (const H264ProfileBitRates& p : kH264ProfileBitRates) {
    if (p.profile_idc != profile) continue;
    for (const H264LevelBitRate& row : *p.rates)
      if (row.level == level) return kbps > 0 && kbps <= row.max_kbps ? S_OK : E_FAIL;
  }
  return E_FAIL;
}

HRESULT DialogMain::CheckH264FrameSize(float level, int width, int height) {
  for (const H264LevelLimit& row : kH264LevelLimits)
    if (row.level == level) return MacroblockCount(width, height) <= row.max_fs ? S_OK : E_FAIL;
  return E_FAIL;
}

int DialogMain::AacBitrateIndex() const { return AacBitrateIndexOf(audio_datarate()); }

// Passes the encoder's current decoder record to the multiplexer and has it sent. It does nothing
// when there is no graph or no H.264 encoder in it. The record is set before it is sent, and it is
// freed here on either path; freeing a null pointer is harmless.
void DialogMain::ApplyH264Settings() {
  ComPtr<IBaseFilter> filter;
  ComPtr<IH264Compressor> h264;
  if (!m_pGraphBuilder || FAILED(m_pGraphBuilder->FindFilterByName(L"H264 Compressor", filter.put())) || !filter ||
      FAILED(filter->QueryInterface(IID_IH264Compressor, h264.put_void())))
    return;
  uint8_t* record = nullptr;
  uint32_t length = 0;
  h264->GetDecoderConfig(&record, &length);
  ComPtr<IPin> stream;
  ComPtr<IZktAvcConfig> avc;
  if (record && m_pZktMuxFilter && SUCCEEDED(m_pZktMuxFilter->FindPin(L"stream", stream.put())) &&
      SUCCEEDED(stream->QueryInterface(IID_IZktAvcConfig, avc.put_void()))) {
    avc->SetAvcDecoderConfig(record, length);
    avc->SendAvcDecoderConfig();
  }
  CoTaskMemFree(record);
}

// Works in a fixed order: write the values, commit them, ask what the encoder settled for, then
// describe that to the multiplexer. Both filters must already be in the graph.
HRESULT GraphBuilder::ChangeAACSettings(ICaptureGraphBuilder2* /*builder*/, const AudioEncoderSettings& audio) {
  ComPtr<IBaseFilter> encoder;
  if (HRESULT hr = m_pGraphBuilder->FindFilterByName(L"Audio Encoder", encoder.put()); FAILED(hr)) return hr;
  ComPtr<IAacEncoderSettings> settings;
  if (HRESULT hr = encoder->QueryInterface(IID_IAacEncoderSettings, settings.put_void()); FAILED(hr)) return hr;
  const bool he_aac = audio.codec == 3;
  const bool parametric_stereo = he_aac && audio.channels == 3;
  const struct {
    const GUID* parameter;
    LONG value;
  } kParameters[] = {
      {&AACENC_PARAM_OUTPUT_FORMAT, 0},
      {&AACENC_PARAM_MPEG_VERSION, 0},
      {&AACENC_PARAM_PROFILE, 1},
      {&AACENC_PARAM_VBR, 0},
      {&AACENC_PARAM_SBR, he_aac},
      {&AACENC_PARAM_PS, parametric_stereo},
      {&AACENC_PARAM_BITRATE_INDEX, AacBitrateIndexOf(audio.kbps)},
  };
  // The first refused value ends the call before Commit is reached.
  for (const auto& p : kParameters) {
    VARIANT v{};
    v.vt = VT_I4;
    v.lVal = p.value;
    if (HRESULT hr = settings->SetValue(p.parameter, &v); FAILED(hr)) return hr;
  }
  const BYTE reserved[16] = {};
  if (HRESULT hr = settings->Commit(reserved); FAILED(hr)) return hr;
  // An encoder that can only encode AAC-LC says so; the stream is then described as what it
  // carries, or no decoder could read it.
  BOOL lc_only = FALSE;
  settings->GetLcFallback(&lc_only);
  const bool sbr = he_aac && !lc_only;
  const bool ps = parametric_stereo && !lc_only;

  ComPtr<IBaseFilter> mux;
  ComPtr<IPin> stream;
  ComPtr<IZktAacConfig> aac;
  if (HRESULT hr = m_pGraphBuilder->FindFilterByName(L"Mux", mux.put()); FAILED(hr)) return hr;
  if (HRESULT hr = mux->FindPin(L"stream", stream.put()); FAILED(hr)) return hr;
  if (HRESULT hr = stream->QueryInterface(IID_IZktAacConfig, aac.put_void()); FAILED(hr)) return hr;
  uint8_t config[1024];
  // Channel choice 3 is described as 2 channels whether or not parametric stereo survived the
  // fallback; only choice 1 gives mono.
  const int channels = ps || audio.channels != 1 ? 2 : 1;
  const int32_t length = make_audio_specific_config(config, sizeof config, 2, audio.sample_rate, channels, sbr, ps);
  aac->SetAudioSpecificConfig(config, static_cast<ULONG>(length));
  return 0;
}

}  // namespace vtl::engine
