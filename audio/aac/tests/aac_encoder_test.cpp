// The AAC encoder filter behind the tone microphone: its access units, written as ADTS,
// decode in ffmpeg without error at the session's rate and channels, and the tone comes back.
// HE-AAC sessions carry our SBR payload on an LC core at half the rate, and their
// AudioSpecificConfig says so; parametric stereo adds the stereo image to a mono core and SBR.
// A rate SBR does not serve is encoded and signalled as AAC-LC, with one log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "aac/aac_encoder.h"
#include "devices/builtin.h"
#include "dshow/dshow.h"
#include "devices_testing/stepping_clock.h"
#include "devices_testing/waiting_sink.h"
#include "win/log.h"

using namespace vtl::dshow;
using namespace vtl::devices;
using vtl::devices_testing::UseLongSteppingClock;
using vtl::devices_testing::WaitingSink;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::Received;

namespace {

constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

int FrequencyIndex(int rate) {
  for (int i = 0; i < 12; ++i)
    if (kSampleRates[i] == rate) return i;
  return -1;
}

AM_MEDIA_TYPE PcmType(unsigned rate, WORD channels) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = channels * 2u;
  auto* wf = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  *wf = WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * channels * 2u, static_cast<WORD>(channels * 2), 16, 0};
  mt.cbFormat = sizeof(WAVEFORMATEX);
  mt.pbFormat = reinterpret_cast<BYTE*>(wf);
  return mt;
}

// One ADTS header (no CRC) in front of each raw access unit; `rate` is the core's (ADTS
// signals SBR only implicitly, by its payload).
void WriteAdts(const std::string& path, const std::vector<Received>& units, int rate, int channels) {
  std::ofstream out(path, std::ios::binary);
  for (const Received& u : units) {
    const size_t len = u.data.size() + 7;
    const BYTE h[7] = {0xFF,
                       0xF1,                                                                   // MPEG-4, no CRC
                       static_cast<BYTE>(1 << 6 | FrequencyIndex(rate) << 2 | channels >> 2),  // LC
                       static_cast<BYTE>((channels & 3) << 6 | len >> 11),
                       static_cast<BYTE>(len >> 3),
                       static_cast<BYTE>((len & 7) << 5 | 0x1F),
                       0xFC};
    out.write(reinterpret_cast<const char*>(h), 7);
    out.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
  }
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

// Signal-to-noise ratio of one channel against the best-fitting sine of the known frequency,
// over the middle of the recording (away from the encoder's start and end).
double ToneSnrDb(const std::vector<int16_t>& pcm, int channels, int channel, int rate, double frequency) {
  const size_t frames = pcm.size() / channels;
  const size_t from = rate / 4, to = frames - rate / 4;
  double s = 0, c = 0;
  for (size_t i = from; i < to; ++i) {
    const double x = pcm[i * channels + channel], w = 2 * M_PI * frequency * i / rate;
    s += x * std::sin(w);
    c += x * std::cos(w);
  }
  s *= 2.0 / (to - from);
  c *= 2.0 / (to - from);
  double signal = 0, noise = 0;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * M_PI * frequency * i / rate;
    const double fit = s * std::sin(w) + c * std::cos(w);
    signal += fit * fit;
    noise += (pcm[i * channels + channel] - fit) * (pcm[i * channels + channel] - fit);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

struct Case {
  unsigned rate;
  WORD channels;
  LONG sbr, ps, bitrate_index;
  double min_snr_db;
  bool he_aac;  // encoded as HE-AAC
};

}  // namespace

TEST(AacEncoder, OutputDecodesInFfmpegWithTheTone) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0 || std::system("ffprobe -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  std::mutex log_m;
  std::vector<std::string> log;
  vtl::win::LogFunction log_sink([&](vtl::win::LogLevel, std::string_view line) {
    std::lock_guard<std::mutex> l(log_m);
    log.emplace_back(line);
  });
  vtl::win::ScopedLogOutput log_output(&log_sink, vtl::win::LogLevel::kInfo, vtl::win::LogLevel::kInfo);
  const Case cases[] = {
      {48000, 2, 0, 0, 18, 20.0, false},  // AAC 128 kbit/s
      {44100, 1, 0, 0, 14, 20.0, false},  // AAC 64 kbit/s mono
      // HE-AAC at its own, lower, bit rates: a perceptual coder leaves more noise under a tone.
      {44100, 2, 1, 0, 16, 15.0, true},  // HE-AAC 96 kbit/s
      // The lowest rate offered, 10 kbit/s mono: the core has about 9 kbit/s at 11025 Hz.
      {22050, 1, 1, 0, 3, 6.0, true},
      {48000, 2, 1, 1, 14, 15.0, true},  // HE-AAC with parametric stereo, 64 kbit/s
      {8000, 1, 1, 0, 6, 15.0, false},   // no SBR at 8 kHz: LC at 16 kbit/s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, sbr " << c.sbr << ", ps " << c.ps);
    {
      std::lock_guard<std::mutex> l(log_m);
      log.clear();
    }
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
    ComPtr<IBaseFilter> mic, encoder;
    ASSERT_EQ(CreateToneMicrophone(kMicrophoneName, mic.put()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_AACEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, encoder.put_void()),
              S_OK);
    auto* sink = new WaitingSink(MEDIATYPE_Audio);
    ComPtr<IBaseFilter> sink_ref{sink, false};
    graph->AddFilter(mic.get(), L"AUDIO SOURCE");
    graph->AddFilter(encoder.get(), L"Audio Encoder");
    graph->AddFilter(sink, L"Mux");

    ComPtr<IAMStreamConfig> config;
    PinNamed(mic.get(), L"Capture")->QueryInterface(IID_IAMStreamConfig, config.put_void());
    AM_MEDIA_TYPE pcm = PcmType(c.rate, c.channels);
    ASSERT_EQ(config->SetFormat(&pcm), S_OK);
    FreeMediaType(pcm);
    ASSERT_EQ(
        graph->ConnectDirect(PinNamed(mic.get(), L"Capture").get(), PinNamed(encoder.get(), L"In").get(), nullptr),
        S_OK);

    // The settings in the order the engine applies them.
    ComPtr<IAacEncoderSettings> settings;
    ASSERT_EQ(encoder->QueryInterface(IID_IAacEncoderSettings, settings.put_void()), S_OK);
    const std::pair<const GUID*, LONG> values[] = {{&AACENC_PARAM_OUTPUT_FORMAT, 0},
                                                   {&AACENC_PARAM_MPEG_VERSION, 0},
                                                   {&AACENC_PARAM_PROFILE, 1},
                                                   {&AACENC_PARAM_VBR, 0},
                                                   {&AACENC_PARAM_SBR, c.sbr},
                                                   {&AACENC_PARAM_PS, c.ps},
                                                   {&AACENC_PARAM_BITRATE_INDEX, c.bitrate_index}};
    for (const auto& [id, value] : values) {
      VARIANT v{};
      v.vt = VT_I4;
      v.lVal = value;
      ASSERT_EQ(settings->SetValue(id, &v), S_OK);
    }
    const BYTE reserved[16] = {};
    ASSERT_EQ(settings->Commit(reserved), S_OK);
    ASSERT_EQ(graph->ConnectDirect(PinNamed(encoder.get(), L"Out").get(), &sink->in_, nullptr), S_OK);

    // The AudioSpecificConfig says what is encoded: the AAC-LC core, its rate (half the input's
    // under SBR), the channels; with SBR the explicit extension at the input's rate.
    BYTE asc[8] = {};
    ULONG asc_len = 0;
    ASSERT_EQ(settings->GetAudioSpecificConfig(asc, sizeof asc, &asc_len), S_OK);
    ASSERT_EQ(asc_len, c.he_aac ? 5u : 2u);
    const int core_rate = static_cast<int>(c.he_aac ? c.rate / 2 : c.rate);
    EXPECT_EQ(asc[0] >> 3, 2);                                              // object type: LC
    EXPECT_EQ((asc[0] & 7) << 1 | asc[1] >> 7, FrequencyIndex(core_rate));  // sampling-frequency index
    EXPECT_EQ((asc[1] >> 3) & 0xF, c.ps && c.he_aac ? 1 : c.channels);      // PS: one channel coded
    if (c.he_aac) {
      EXPECT_EQ(asc[2], 0x56);  // sync extension 0x2B7, object type 5 (SBR)
      EXPECT_EQ(asc[3], 0xE5);
      EXPECT_EQ(asc[4], 0x80 | FrequencyIndex(static_cast<int>(c.rate)) << 3);
    }
    AM_MEDIA_TYPE out{};
    ASSERT_EQ(PinNamed(encoder.get(), L"Out")->ConnectionMediaType(&out), S_OK);
    ASSERT_EQ(out.cbFormat, sizeof(WAVEFORMATEX) + asc_len);
    EXPECT_EQ(std::memcmp(out.pbFormat + sizeof(WAVEFORMATEX), asc, asc_len), 0);
    EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX*>(out.pbFormat)->wFormatTag, WAVE_FORMAT_RAW_AAC1);
    FreeMediaType(out);
    BOOL fallback = FALSE;
    settings->GetLcFallback(&fallback);
    EXPECT_EQ(fallback != FALSE, (c.sbr || c.ps) && !c.he_aac);

    // The tone is checked as one unbroken wave: on the system clock a busy machine that holds
    // the microphone's thread back makes it drop what it missed, as a live source does.
    ASSERT_EQ(UseLongSteppingClock(graph.get()), S_OK);
    ComPtr<IMediaControl> control;
    graph->QueryInterface(IID_IMediaControl, control.put_void());
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    const int frame = c.he_aac ? 2048 : 1024;  // input samples an access unit covers
    const size_t units = c.rate * 2 / frame;   // two seconds
    ASSERT_TRUE(sink->WaitForCount(units));
    control->Stop();
    const std::vector<Received> aus = sink->Take();
    // Units follow the source's unbroken times, one access unit apart.
    const REFERENCE_TIME step_lo = frame * 10000000LL / c.rate, step_hi = step_lo + 1;
    for (size_t i = 1; i < aus.size(); ++i) {
      const REFERENCE_TIME d = aus[i].start - aus[i - 1].start;
      EXPECT_TRUE(d >= step_lo && d <= step_hi) << "unit " << i << " comes " << d << " after the one before";
    }

    {
      std::lock_guard<std::mutex> l(log_m);
      if ((c.sbr || c.ps) && !c.he_aac) {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("AAC-LC"), std::string::npos) << log[0];
      } else {
        EXPECT_TRUE(log.empty());
      }
    }

    const std::string base = ::testing::TempDir() + "vtl_aac_" + std::to_string(::getpid());
    WriteAdts(base + ".aac", aus, core_rate, c.ps && c.he_aac ? 1 : c.channels);
    int status = 0;
    const std::string probe = RunCommand(
        "ffprobe -v error -show_entries stream=sample_rate,channels,profile -of csv=p=0 '" + base + ".aac' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << probe;
    // ADTS cannot say that no parametric stereo follows: ffmpeg decodes mono HE-AAC from it as
    // two equal channels and names it v2.
    const int decoded_channels = c.he_aac && c.channels == 1 ? 2 : c.channels;
    std::ostringstream expected;
    expected << (c.he_aac ? (c.channels == 1 || c.ps ? "HE-AACv2," : "HE-AAC,") : "LC,") << c.rate << ","
             << decoded_channels;
    EXPECT_EQ(probe.substr(0, probe.find('\n')), expected.str());
    const std::string decode = RunCommand(
        "ffmpeg -v error -xerror -y -i '" + base + ".aac' -f s16le -acodec pcm_s16le '" + base + ".raw' 2>&1", &status);
    ASSERT_EQ(status, 0) << decode;
    std::ifstream raw(base + ".raw", std::ios::binary);
    std::vector<int16_t> decoded;
    int16_t v;
    while (raw.read(reinterpret_cast<char*>(&v), 2)) decoded.push_back(v);
    std::remove((base + ".aac").c_str());
    std::remove((base + ".raw").c_str());
    ASSERT_GT(decoded.size(), size_t{c.rate} * decoded_channels);
    for (int ch = 0; ch < c.channels; ++ch)
      EXPECT_GT(ToneSnrDb(decoded, decoded_channels, ch, static_cast<int>(c.rate), 440.0 * (ch + 1)), c.min_snr_db)
          << "channel " << ch;
  }
}

TEST(AacEncoder, RefusesValuesItCannotHonour) {
  ComPtr<IAacEncoderSettings> settings;
  ASSERT_EQ(
      CoCreateInstance(CLSID_AACEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IAacEncoderSettings, settings.put_void()),
      S_OK);
  struct Case {
    const GUID* id;
    VARTYPE vt;
    LONG value;
    HRESULT expected;
  } cases[] = {
      {&AACENC_PARAM_BITRATE_INDEX, VT_I4, 27, S_OK},
      {&AACENC_PARAM_BITRATE_INDEX, VT_I4, 28, E_INVALIDARG},
      {&AACENC_PARAM_BITRATE_INDEX, VT_I4, -1, E_INVALIDARG},
      {&AACENC_PARAM_PROFILE, VT_I4, 0, E_INVALIDARG},
      {&AACENC_PARAM_OUTPUT_FORMAT, VT_I4, 1, E_INVALIDARG},
      {&AACENC_PARAM_SBR, VT_BSTR, 1, E_INVALIDARG},
      {&CLSID_AACEncoder, VT_I4, 0, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    VARIANT v{};
    v.vt = c.vt;
    v.lVal = c.value;
    EXPECT_EQ(settings->SetValue(c.id, &v), c.expected) << c.value;
  }
  // A stored value counts only once committed.
  LONG bits = 0;
  ASSERT_EQ(settings->GetBitRate(&bits), S_OK);
  EXPECT_EQ(bits, 128000);
  const BYTE reserved[16] = {};
  ASSERT_EQ(settings->Commit(reserved), S_OK);
  ASSERT_EQ(settings->GetBitRate(&bits), S_OK);
  EXPECT_EQ(bits, 1024000);
}
