// The encoding graph's failures with their exact texts (an H.264 bit rate over its level, AAC
// settings the encoder refuses, missing and refused devices), the teardown of a graph that
// failed half-way and a second build in the same process; the crop margins the filter gets;
// and the controller's smaller operations (input level, sample rates, video-format graph,
// H.264 hand-over, durations, free disk space).
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "aac/aac_encoder.h"
#include "devices/builtin.h"
#include "devices/dv.h"
#include "engine/dialog_main.h"
#include "engine/disk_space.h"
#include "engine/encoder_settings.h"
#include "engine/graph_helpers.h"
#include "engine/video_size.h"
#include "graph_edges.h"
#include "quiet_window.h"
#include "recording_log.h"
#include "engine_testing/test_tools.h"
#include "vp6_session.h"
#include "dshow_testing/wrapped_filter.h"
#include "vtl_testing/wait.h"

namespace vtl::engine {
namespace {

using testing::Connections;
using testing::Faults;
using testing::RecordingLog;

struct Session : testing::Vp6Mp3Session {
  bool Has(const wchar_t* name) {
    ComPtr<IBaseFilter> f;
    return dm.m_pGraphBuilder && SUCCEEDED(dm.m_pGraphBuilder->FindFilterByName(name, f.put()));
  }
  // Runs the built graph until the multiplexer has taken some video, then tears it down.
  void RunBriefly() {
    ASSERT_EQ(dm.RunGraph(false), 0);
    EXPECT_TRUE(WaitForFrames(5));
    EXPECT_EQ(dm.TeardownGraph(), 0);
  }
  // The mixer interface of the audio source's input pin `name`.
  ComPtr<IAMAudioInputMixer> Mixer(const wchar_t* name) {
    ComPtr<IBaseFilter> source;
    ComPtr<IPin> input;
    ComPtr<IAMAudioInputMixer> mixer;
    EXPECT_EQ(dm.FindAudioSource(source.put()), S_OK);
    if (source && SUCCEEDED(source->FindPin(name, input.put())))
      input->QueryInterface(IID_IAMAudioInputMixer, mixer.put_void());
    EXPECT_TRUE(mixer);
    return mixer;
  }
};

size_t FilterCount(IGraphBuilder* graph) {
  ComPtr<IEnumFilters> filters;
  graph->EnumFilters(filters.put());
  size_t n = 0;
  for (ComPtr<IBaseFilter> f; filters->Next(1, f.put(), nullptr) == S_OK;) ++n;
  return n;
}

TEST(GraphFailures, H264BitRateOverItsLevelIsRefusedWithTheLevelsMaximum) {
  Session s;
  EncodingProfile& p = s.dm.m_profile;
  p.m_iVideoFormat = 1;
  p.m_iWidth = 176, p.m_iHeight = 144;
  p.m_h264Settings.set_profile(66);
  p.m_h264Settings.set_level(1.0f);  // Baseline level 1 carries at most 64 kbit/s
  p.m_iVideoDataRate = 65;
  EXPECT_EQ(s.Build(), -130);
  EXPECT_EQ(s.log.file.back(), L"Failed with error 80004005:pH264Interface->set_TargetBitRate(iBitRateVideo)");
  s.dm.ReportError(-130);
  EXPECT_EQ(s.log.lines.back(),
            L"Error: Invalid H.264 Encoder Setting : The bit rate is not supported for the specified H.264 level."
            L"\n\nPlease enter a valid video bit rate (1-64).");

  // The level's maximum itself is taken, in a second build of the same process.
  p.m_iVideoDataRate = 64;
  EXPECT_EQ(s.Build(), 0);
}

// An AAC encoder that refuses the bit rate it is given; everything else is the real one's.
class RefusingAacSettings final : public IAacEncoderSettings {
 public:
  explicit RefusingAacSettings(IUnknown* owner) : owner_(owner) {}
  void set_real(IAacEncoderSettings* real) { real_ = real; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT IsSupported(const GUID* p) override { return real_->IsSupported(p); }
  HRESULT IsModifiable(const GUID* p) override { return real_->IsModifiable(p); }
  HRESULT GetDefaultValue(const GUID* p, VARIANT* v) override { return real_->GetDefaultValue(p, v); }
  HRESULT GetValue(const GUID* p, VARIANT* v) override { return real_->GetValue(p, v); }
  HRESULT GetParameterRange(const GUID* p, VARIANT* a, VARIANT* b) override {
    return real_->GetParameterRange(p, a, b);
  }
  HRESULT SetValue(const GUID* p, VARIANT* v) override {
    return p && *p == AACENC_PARAM_BITRATE_INDEX ? E_INVALIDARG : real_->SetValue(p, v);
  }
  HRESULT SetAllDefaults() override { return real_->SetAllDefaults(); }
  HRESULT GetAudioSpecificConfig(BYTE* b, ULONG n, ULONG* w) override { return real_->GetAudioSpecificConfig(b, n, w); }
  HRESULT GetBitRate(LONG* b) override { return real_->GetBitRate(b); }
  HRESULT GetObjectType(LONG* t) override { return real_->GetObjectType(t); }
  HRESULT GetLcFallback(BOOL* f) override { return real_->GetLcFallback(f); }
  HRESULT Commit(const BYTE* r) override { return real_->Commit(r); }

 private:
  IUnknown* owner_;
  IAacEncoderSettings* real_ = nullptr;
};

// The filter the graph holds: the real encoder's, answering the refusing settings.
class RefusingAacEncoder final : public vtl::testing::WrappedFilter {
 public:
  RefusingAacEncoder() : WrappedFilter(RealEncoder()) {
    real_->QueryInterface(IID_IAacEncoderSettings, real_settings_.put_void());
    settings_.set_real(real_settings_.get());
  }
  static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* f = new RefusingAacEncoder;
    const HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAacEncoderSettings) {
      *ppv = &settings_;
      AddRef();
      return S_OK;
    }
    if (AnswersFilter(riid, ppv)) return S_OK;
    return real_->QueryInterface(riid, ppv);
  }

 private:
  static ComPtr<IBaseFilter> RealEncoder() {
    ComPtr<IBaseFilter> real;
    vtl::aac::CreateAacEncoder(nullptr, IID_IBaseFilter, real.put_void());
    return real;
  }
  ComPtr<IAacEncoderSettings> real_settings_;
  RefusingAacSettings settings_{this};
};

TEST(GraphFailures, AacSettingsTheEncoderRefusesEndTheBuildAndTheGraphGoesCompletely) {
  Session s;
  s.dm.m_profile.m_iAudioFormat = 2;
  s.dm.m_profile.m_iAudioDataRate = 128;
  CoRegisterClass(CLSID_AACEncoder, &RefusingAacEncoder::Create);
  const HRESULT built = s.Build();
  CoRegisterClass(CLSID_AACEncoder, &vtl::aac::CreateAacEncoder);
  EXPECT_EQ(built, -134);
  EXPECT_EQ(s.log.file.back(), L"Failed with error 80070057:ChangeAACSettings(m_pCaptureGraphBuilder)");
  s.dm.ReportError(-134);
  EXPECT_EQ(s.log.lines.back(),
            L"Error: Problem with AAC Encoder : These settings are not supported by the AAC encoder");

  // The half-built graph goes completely: no filter stays in it, the controller holds none.
  ComPtr<IGraphBuilder> graph = s.dm.m_pGraphBuilder;
  ComPtr<IBaseFilter> encoder;
  ASSERT_EQ(graph->FindFilterByName(L"Audio Encoder", encoder.put()), S_OK);
  EXPECT_GT(FilterCount(graph.get()), 5u);
  EXPECT_EQ(s.dm.TeardownGraph(), 0);
  EXPECT_EQ(FilterCount(graph.get()), 0u);
  EXPECT_FALSE(testing::InAGraph(encoder.get()));
  EXPECT_FALSE(s.dm.m_pGraphBuilder);
  EXPECT_FALSE(s.dm.m_pCaptureGraphBuilder);

  // A second build in the same process, with the real encoder, makes a session that runs.
  ASSERT_EQ(s.Build(), 0);
  s.RunBriefly();
}

TEST(GraphFailures, MissingAndRefusedDevicesEndTheBuildWithTheirMessages) {
  struct Case {
    const char* what;
    std::string faults;
    const wchar_t* audio_device;
    HRESULT code;
    std::wstring line;    // the last console and log line of the build, or empty
    std::wstring report;  // what ReportError then says
    const wchar_t* video_device = vtl::devices::kCameraName;
    bool audio_on = true;
  };
  const Case cases[] = {
      {"camera that cannot be created", "Test Pattern Camera: missing=1\n", vtl::devices::kMicrophoneName, -118,
       L"Selected Camera not working properly.",
       L"Error: Problem with video capture device. : Please verify that it is working correctly and is not already "
       L"in use."},
      {"AV/C tape device chosen for audio", "", vtl::devices::kAvcTapeDeviceName, -127, L"",
       L"Error: Audio format not supported : Audio format provided by audio capture device is not supported by this "
       L"application."},
      {"microphone that cannot be created", "Test Tone Microphone: missing=1\n", vtl::devices::kMicrophoneName, -119,
       L"Selected audio device not working properly.",
       L"Error: Problem with audio capture device. : Please verify that it is working correctly and is not already "
       L"in use."},
      // Two AV/C tape devices count as a DV pair by name alone: the graph starts from nothing,
      // and the sources then take the ordinary road.
      {"AV/C tape device for both", "", vtl::devices::kAvcTapeDeviceName, -127, L"",
       L"Error: Audio format not supported : Audio format provided by audio capture device is not supported by this "
       L"application.",
       vtl::devices::kAvcTapeDeviceName},
      {"AV/C tape device for both, audio off", "", vtl::devices::kAvcTapeDeviceName, -118,
       L"Selected Camera not working properly.",
       L"Error: Problem with video capture device. : Please verify that it is working correctly and is not already "
       L"in use.",
       vtl::devices::kAvcTapeDeviceName, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Faults faults(k.faults);
    Session s;
    s.dm.m_profile.m_strDeviceVideo = k.video_device;
    s.dm.m_profile.m_bEncodeAudio = k.audio_on;
    s.dm.m_profile.m_strDeviceAudio = k.audio_device;
    ASSERT_EQ(s.dm.BuildCaptureGraph(false), 0);
    s.dm.StopGraph();
    ComPtr<IGraphBuilder> capture_graph = s.dm.m_pGraphBuilder;  // held: its address stays its own
    EXPECT_EQ(s.dm.BuildEncodingGraph(), k.code);
    EXPECT_EQ(s.dm.m_pGraphBuilder.get() != capture_graph.get(), k.video_device == vtl::devices::kAvcTapeDeviceName);
    if (!k.line.empty()) {
      EXPECT_EQ(s.log.lines.back(), k.line);
    }
    s.dm.ReportError(k.code);
    EXPECT_EQ(s.log.lines.back(), k.report);
  }
}

TEST(GraphFailures, CameraThatRefusesTheSizeIsReportedAndLeavesNoSource) {
  Faults faults("Test Pattern Camera: fixed_size=640x480\n");
  Session s;
  EXPECT_EQ(s.dm.SetVideoCaptureFormat(), -118);  // before any graph: no "SOURCE"
  ASSERT_EQ(s.dm.BuildCaptureGraph(true), 0);
  const std::wstring report =
      L"Error: Video size or frame rate not supported : Either selected video size or framerate is not supported by "
      L"device.\n\nPlease change video size or framerate value.";
  EXPECT_NE(std::find(s.log.lines.begin(), s.log.lines.end(), report), s.log.lines.end());
  EXPECT_FALSE(s.Has(L"SOURCE"));
  s.dm.StopGraph();
  EXPECT_EQ(s.dm.BuildEncodingGraph(), -118);
}

TEST(CropStep, OddMarginsAreEvenedAndThePlanarFilterGetsEvenOnes) {
  EXPECT_EQ(EvenCropMargins({10, 11, 10, 10}), (CropMargins{10, 11, 10, 9}));
  struct Case {
    CropMargins evened, planar;
  };
  for (const Case& k : {Case{{10, 11, 10, 9}, {10, 10, 10, 10}}, Case{{9, 4, 1, 6}, {8, 4, 2, 6}},
                        Case{{1, 1, 1, 1}, {0, 0, 2, 2}}, Case{{0, 0, 0, 0}, {0, 0, 0, 0}}})
    EXPECT_EQ(PlanarCropMargins(k.evened), k.planar);

  Session s;
  EncodingProfile& p = s.dm.m_profile;
  p.m_bCrop = true;
  p.m_iCropLeft = 10, p.m_iCropTop = 11, p.m_iCropRight = 10, p.m_iCropBottom = 10;
  ASSERT_EQ(s.Build(), 0);
  LONG m[4] = {};
  ASSERT_EQ(s.dm.m_pCrop->get_crop(m), S_OK);
  EXPECT_EQ(std::vector<LONG>(m, m + 4), (std::vector<LONG>{10, 10, 10, 10}));
  EXPECT_EQ(s.dm.m_iEncodedWidth, 300);
  EXPECT_EQ(s.dm.m_iEncodedHeight, 220);
  EXPECT_TRUE(Connections(s.dm.m_pGraphBuilder.get()).count(L"Crop>VP62_ZK8 Compressor"));
}

TEST(AudioInputLevel, ReadsTheEnabledInputsLevelInPercent) {
  Session s;
  int percent = -1;
  EXPECT_EQ(s.dm.GetAudioInputLevel(&percent), S_FALSE);  // no graph yet
  EXPECT_EQ(percent, -1);
  ASSERT_EQ(s.dm.BuildCaptureGraph(false), 0);
  ASSERT_EQ(s.dm.SetAudioInputLevel(100), S_OK);
  ASSERT_EQ(s.dm.GetAudioInputLevel(&percent), S_OK);
  EXPECT_EQ(percent, 100);

  ComPtr<IAMAudioInputMixer> mixer = s.Mixer(L"Master Volume");
  ASSERT_TRUE(mixer);
  for (auto [level, expected] : {std::pair{0.333, 33}, {0.336, 34}, {0.0, 0}}) {
    mixer->put_MixLevel(level);
    ASSERT_EQ(s.dm.GetAudioInputLevel(&percent), S_OK);
    EXPECT_EQ(percent, expected) << level;
  }
}

TEST(AudioInputLevel, NoEnabledInputAnswersFalseAndLeavesTheValue) {
  Faults faults("Test Tone Microphone: inputs=Line,Mic\n");
  Session s;
  ASSERT_EQ(s.dm.BuildCaptureGraph(false), 0);
  ComPtr<IAMAudioInputMixer> mixer = s.Mixer(L"Line");
  ASSERT_TRUE(mixer);
  mixer->put_Enable(FALSE);
  int percent = 7;
  EXPECT_EQ(s.dm.GetAudioInputLevel(&percent), S_FALSE);
  EXPECT_EQ(s.dm.SetAudioInputLevel(50), S_FALSE);
  EXPECT_EQ(percent, 7);
}

TEST(SampleRates, RatesTheMicrophoneCannotCaptureAreNamed) {
  Faults faults("Test Tone Microphone: rates=44100,48000\n");
  Session s;
  ASSERT_EQ(s.dm.BuildCaptureGraph(false), 0);
  ComPtr<IBaseFilter> source;
  ASSERT_EQ(s.dm.FindAudioSource(source.put()), S_OK);
  std::vector<int> unsupported;
  EXPECT_EQ(s.dm.UnsupportedSampleRates(source.get(), 16, {11025, 22050, 44100, 48000}, unsupported), 0);
  EXPECT_EQ(unsupported, (std::vector<int>{11025, 22050}));
  // Without a settings page there is no list to thin.
  EXPECT_EQ(s.dm.RemoveUnsupportedSampleRates(source.get(), 16), 0);
  // A filter without an audio capture pin has no formats to read.
  ComPtr<IBaseFilter> camera;
  ASSERT_EQ(s.dm.m_pGraphBuilder->FindFilterByName(L"SOURCE", camera.put()), S_OK);
  EXPECT_EQ(s.dm.RemoveUnsupportedSampleRates(camera.get(), 16), -119);
}

// The main window as the controller sees it: a settings page offering sample rates and sizes,
// and the audio device's property pages; what the controller asked of it is kept.
struct PageWindow : testing::QuietWindow {
  std::vector<int> rates;
  std::vector<std::vector<int>> removed;
  bool sizes = true;
  int audio_pages = 0;
  std::vector<int> OfferedSampleRates() override { return rates; }
  void RemoveSampleRates(const std::vector<int>& r) override { removed.push_back(r); }
  bool VideoSizesOffered() override { return sizes; }
  void ShowAudioDevicePages() override { ++audio_pages; }
};

// The preview panel: counts the layouts asked of it.
struct Panel : PreviewHost {
  int layouts = 0;
  HRESULT render_input(IBaseFilter*) override { return S_OK; }
  HRESULT render_output(IBaseFilter*) override { return S_OK; }
  HRESULT render_audio_left(IBaseFilter*) override { return S_OK; }
  HRESULT render_audio_right(IBaseFilter*) override { return S_OK; }
  void UpdateLayout() override {}
  void LayoutFromStart() override { ++layouts; }
  HRESULT DrawCropOverlay(IVMRMixerBitmap*, int, int, bool, const CropValues&) override { return S_OK; }
  bool output_preview_shown() const override { return false; }
  bool session_running() const override { return false; }
  void ShowCropMargins(const CropValues&) override {}
};

// Windowed, the page's list loses the rates the microphone cannot capture when the capture
// graph takes the device.
TEST(SampleRates, TheWindowedCaptureGraphThinsThePagesList) {
  Faults faults("Test Tone Microphone: rates=44100,48000\n");
  Session s;
  PageWindow window;
  window.rates = {11025, 22050, 44100};
  s.dm.m_profile.m_bEncodeVideo = false;
  s.dm.m_bHeadless = false;
  s.dm.m_pWindow = &window;
  s.dm.BuildCaptureGraph(false);
  ASSERT_EQ(window.removed.size(), 1u);
  EXPECT_EQ(window.removed[0], (std::vector<int>{11025, 22050}));
  // A device that captures every rate on the list leaves it alone. (The windowed audio preview
  // has no panel here and took the source out: the graph is built again headless.)
  s.dm.m_bHeadless = true;
  ASSERT_EQ(s.dm.BuildCaptureGraph(false), 0);
  s.dm.m_bHeadless = false;
  window.removed.clear();
  window.rates = {44100, 48000};
  ComPtr<IBaseFilter> source;
  ASSERT_EQ(s.dm.FindAudioSource(source.put()), S_OK);
  EXPECT_EQ(s.dm.RemoveUnsupportedSampleRates(source.get(), 16), 0);
  EXPECT_TRUE(window.removed.empty());
  s.dm.m_pWindow = nullptr;
  s.dm.m_bHeadless = true;
}

// A settings page without any frame size has none to ask of the device: -135, before the
// device is asked anything.
TEST(VideoCaptureFormat, APageWithoutSizesRefusesWithItsCode) {
  Session s;
  PageWindow window;
  s.dm.m_bHeadless = false;
  s.dm.m_pWindow = &window;
  window.sizes = false;
  EXPECT_EQ(s.dm.SetVideoCaptureFormat(), -135);
  window.sizes = true;
  EXPECT_EQ(s.dm.SetVideoCaptureFormat(), -118);  // no graph: no "SOURCE"
  s.dm.ReportError(-135);
  EXPECT_EQ(s.log.lines.back(),
            L"Error: Unexpected problem encountered : Video sizes provided by the device not supported.");
  s.dm.m_pWindow = nullptr;
  s.dm.m_bHeadless = true;
}

// A device whose input cannot be switched off: the refusal is told and the device's own pages
// are opened, as they may still silence it; without the report neither happens.
TEST(AudioMute, ARefusedMuteOpensTheDevicesPagesAfterTheMessage) {
  Faults faults("Test Tone Microphone: mute=0\n");
  Session s;
  ASSERT_EQ(s.dm.BuildCaptureGraph(false), 0);
  PageWindow window;
  s.dm.m_bHeadless = false;
  s.dm.m_pWindow = &window;
  EXPECT_EQ(s.dm.MuteAudioInput(true, false), 0);
  EXPECT_EQ(window.audio_pages, 0);
  EXPECT_EQ(s.dm.MuteAudioInput(true, true), E_FAIL);
  EXPECT_EQ(s.log.lines.back(),
            L"Error: Mute functionality not supported by device : This device does not support mute functionality, "
            L"please use Device property page");
  EXPECT_EQ(window.audio_pages, 1);
  s.dm.m_pWindow = nullptr;
  s.dm.m_bHeadless = true;
}

// Running a graph asks the panel to put the preview renderers into its panes, once.
TEST(GraphRun, RunningAGraphLaysThePanelOutFromTheStart) {
  Session s;
  ASSERT_EQ(s.dm.BuildCaptureGraph(false), 0);
  s.dm.StopGraph();
  PageWindow window;
  Panel panel;
  s.dm.m_bHeadless = false;
  s.dm.m_pWindow = &window;
  s.dm.m_pPreviewHost = &panel;
  EXPECT_EQ(s.dm.RunGraph(false), 0);
  EXPECT_EQ(panel.layouts, 1);
  s.dm.m_pPreviewHost = nullptr;
  s.dm.m_pWindow = nullptr;
  s.dm.m_bHeadless = true;
}

TEST(VideoFormatGraph, HeadlessItIsTheSourceAndTheInputPreviewIntoANullRenderer) {
  struct Case {
    const char* what;
    std::string faults;
    std::vector<std::wstring> edges;
  };
  const Case cases[] = {
      {"planar camera", "", {L"SOURCE>Input RGB", L"Input RGB>Input Video Renderer"}},
      {"packed camera",
       "Test Pattern Camera: subtypes=YUY2\n",
       {L"SOURCE>YV12", L"YV12>Input RGB", L"Input RGB>Input Video Renderer"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Faults faults(k.faults);
    Session s;
    ASSERT_EQ(s.dm.BuildVideoFormatGraph(), 0);
    const auto edges = Connections(s.dm.m_pGraphBuilder.get());
    EXPECT_EQ(edges, std::set<std::wstring>(k.edges.begin(), k.edges.end()));
    EXPECT_EQ(s.dm.RunGraph(false), 0);
  }
  {
    // A camera that cannot be made leaves an empty graph and no failure.
    Faults faults("Test Pattern Camera: missing=1\n");
    Session s;
    EXPECT_EQ(s.dm.BuildVideoFormatGraph(), 0);
    EXPECT_TRUE(Connections(s.dm.m_pGraphBuilder.get()).empty());
  }
  // A size the camera refuses: the failed-call line carries the format step's own code.
  Faults faults("Test Pattern Camera: fixed_size=640x480\n");
  Session s;
  EXPECT_EQ(s.dm.BuildVideoFormatGraph(), E_FAIL);
  ASSERT_FALSE(s.log.file.empty());
  EXPECT_EQ(s.log.file.back(), L"Failed with error ffffff80:SetVideoCaptureFormat()");
}

TEST(H264Settings, ApplyAfterABitRateChangeIsSilentWithoutAGraphAndHandsTheRecordOver) {
  Session s;
  s.dm.ApplyH264Settings();  // no graph
  s.dm.m_profile.m_iVideoFormat = 1;
  ASSERT_EQ(s.Build(), 0);
  s.dm.ApplyH264Settings();
  EXPECT_TRUE(s.log.file.empty());
  s.RunBriefly();
}

TEST(Durations, HoursMinutesAndSeconds) {
  std::wstring out;
  for (auto [ms, text] : {std::pair{3723000, L"1:02:03"},
                          {59999, L"0:00:59"},
                          {0, L"0:00:00"},
                          {36000000 * 10, L"100:00:00"},
                          {-61000, L"0:-1:-1"}})
    EXPECT_EQ(FormatDuration(ms, out), text) << ms;
}

TEST(DiskSpace, CountsWhatThisUserMayStillWrite) {
  struct statvfs vfs {};
  ASSERT_EQ(statvfs("/tmp", &vfs), 0);
  double megabytes = 0;
  ASSERT_TRUE(AvailableDiskMegabytes(L"/tmp", &megabytes));
  const double available = static_cast<double>(vfs.f_bavail) * vfs.f_frsize / 1e6;
  EXPECT_NEAR(megabytes, available, 64.0);  // the volume may change a little in between
  if (vfs.f_bfree > vfs.f_bavail + 1000000 / vfs.f_frsize * 64) {
    // The reserve is large enough to tell the two counts apart.
    EXPECT_LT(megabytes, static_cast<double>(vfs.f_bfree) * vfs.f_frsize / 1e6 - 32.0);
  }
  EXPECT_EQ(DiskSpaceLow(L"/tmp"), available < kMinimumFreeMegabytes);
  EXPECT_FALSE(AvailableDiskMegabytes(L"/no/such/folder", &megabytes));
  EXPECT_FALSE(DiskSpaceLow(L"/no/such/folder"));
}

}  // namespace
}  // namespace vtl::engine
