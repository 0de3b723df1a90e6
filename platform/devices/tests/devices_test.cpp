// The built-in devices through the real graph runtime: enumeration, formats, pacing and
// time stamps, the drawn frame counter, the tone, and the failure variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "dshow/base.h"
#include "dshow/dshow.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "devices_testing/stepping_clock.h"

using namespace vtl::dshow;
using namespace vtl::devices;

namespace {

using vtl::devices_testing::UseSteppingClock;
using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::Received;
using vtl::dshow_testing::RecordingSink;
using vtl::dshow_testing::TestGraph;

// A graph of one device's capture pin into a recording sink.
struct Rig {
  TestGraph g;
  ComPtr<IBaseFilter> device;
  RecordingSink* sink = new RecordingSink;  // owned by sink_ref
  ComPtr<IBaseFilter> sink_ref{sink, false};

  explicit Rig(ComPtr<IBaseFilter> dev) : device(std::move(dev)) {
    EXPECT_TRUE(g.Add(device.get(), L"SOURCE"));
    EXPECT_TRUE(g.Add(sink, L"Sink"));
  }
  HRESULT Connect() { return g.graph()->ConnectDirect(PinNamed(device.get(), L"Capture").get(), &sink->in_, nullptr); }
};

ComPtr<IAMStreamConfig> ConfigOf(IBaseFilter* f) {
  ComPtr<IAMStreamConfig> c;
  PinNamed(f, L"Capture")->QueryInterface(IID_IAMStreamConfig, c.put_void());
  return c;
}

ComPtr<IBaseFilter> Make(HRESULT (*create)(const std::wstring&, IBaseFilter**), const wchar_t* name) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(create(name, f.put()), S_OK);
  return f;
}

AM_MEDIA_TYPE VideoType(const GUID& st, int w, int h, REFERENCE_TIME interval) {
  ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
  // Take a capability of the right subtype and patch its size and rate.
  auto cfg = ConfigOf(cam.get());
  int32_t n = 0, size = 0;
  cfg->GetNumberOfCapabilities(&n, &size);
  for (int i = 0; i < n; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    cfg->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps));
    if (mt->subtype == st) {
      AM_MEDIA_TYPE out = *mt;
      CoTaskMemFree(mt);
      auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(out.pbFormat);
      vih->bmiHeader.biWidth = w;
      vih->bmiHeader.biHeight = h;
      vih->AvgTimePerFrame = interval;
      const int bits = vih->bmiHeader.biBitCount;
      out.lSampleSize = vih->bmiHeader.biSizeImage = bits == 24 ? ((w * 3 + 3) & ~3) * h
                                                                : static_cast<DWORD>(w * h * bits / 8);
      return out;
    }
    DeleteMediaType(mt);
  }
  ADD_FAILURE() << "no capability with the subtype";
  return {};
}

}  // namespace

TEST(BuiltInDevices, EnumeratedByCategoryAndBoundThroughMonikers) {
  EXPECT_EQ(EnsureBuiltInDevicesRegistered(), 4);
  ComPtr<ICreateDevEnum> devenum;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC, IID_ICreateDevEnum, devenum.put_void()),
            S_OK);
  struct Case {
    const GUID* category;
    std::vector<std::wstring> names;
  } cases[] = {{&CLSID_VideoInputDeviceCategory, {kCameraName, kAvDeviceName}},
               {&CLSID_AudioInputDeviceCategory, {kMicrophoneName, kAvDeviceName}}};
  for (const auto& c : cases) {
    ComPtr<IEnumMoniker> e;
    ASSERT_EQ(devenum->CreateClassEnumerator(*c.category, e.put(), 0), S_OK);
    std::vector<std::wstring> found;
    ComPtr<IMoniker> m;
    while (e->Next(1, m.put(), nullptr) == S_OK) {
      ComPtr<IPropertyBag> bag;
      ASSERT_EQ(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
      VARIANT v{};
      v.vt = VT_BSTR;
      ASSERT_EQ(bag->Read(L"FriendlyName", &v, nullptr), S_OK);
      found.emplace_back(v.bstrVal);
      VariantClear(&v);
      ComPtr<IBaseFilter> f;
      EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void()), S_OK);
      EXPECT_TRUE(f);
    }
    for (const auto& n : c.names) EXPECT_NE(std::find(found.begin(), found.end(), n), found.end());
  }
}

TEST(BuiltInDevices, MissingDeviceFailsToCreate) {
  FaultFile faults("# the microphone is unplugged\nTest Tone Microphone: missing=1\n");
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(CreateToneMicrophone(kMicrophoneName, f.put()), VFW_E_NO_CAPTURE_HARDWARE);
  EXPECT_FALSE(f);
  EXPECT_EQ(CreateTestPatternCamera(kCameraName, f.put()), S_OK);
}

TEST(BuiltInDevices, FaultFileParsing) {
  const std::string text =
      "Test Pattern Camera: fixed_size=320x240 eos_after_frames=12 bogus=1\n"
      "Test Tone Microphone: rates=22050,44100,abc stall_after_ms=100 stall_ms=50 lost_after_ms=x\n"
      "Other: missing=1\n";
  DeviceFaults cam = ParseFaults(text, kCameraName);
  EXPECT_EQ(cam.fixed_width, 320);
  EXPECT_EQ(cam.fixed_height, 240);
  EXPECT_EQ(cam.eos_after, 12);
  EXPECT_FALSE(cam.missing);
  DeviceFaults mic = ParseFaults(text, kMicrophoneName);
  EXPECT_EQ(mic.rates, (std::vector<unsigned>{22050, 44100}));
  EXPECT_EQ(mic.stall_after_ms, 100);
  EXPECT_EQ(mic.stall_ms, 50);
  EXPECT_EQ(mic.lost_after_ms, -1);  // a malformed value is ignored
  EXPECT_EQ(ParseFaults("Test Pattern Camera: fixed_size=33x7\n", kCameraName).fixed_width, 0);
}

TEST(TestPatternCamera, FormatsSetAndReadBack) {
  struct Case {
    const GUID* subtype;
    int w, h;
    REFERENCE_TIME interval;
  } cases[] = {{&MEDIASUBTYPE_YUY2, 320, 240, 333333},  {&MEDIASUBTYPE_I420, 176, 144, 400000},
               {&MEDIASUBTYPE_RGB24, 350, 200, 666666}, {&MEDIASUBTYPE_UYVY, 1280, 720, 166667},
               {&MEDIASUBTYPE_YV12, 640, 480, 1000000}, {&MEDIASUBTYPE_RGB32, 64, 48, 333333}};
  for (const auto& c : cases) {
    ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
    auto cfg = ConfigOf(cam.get());
    AM_MEDIA_TYPE mt = VideoType(*c.subtype, c.w, c.h, c.interval);
    ASSERT_EQ(cfg->SetFormat(&mt), S_OK) << c.w << "x" << c.h;
    AM_MEDIA_TYPE* back = nullptr;
    ASSERT_EQ(cfg->GetFormat(&back), S_OK);
    EXPECT_EQ(back->subtype, *c.subtype);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(back->pbFormat);
    EXPECT_EQ(vih->bmiHeader.biWidth, c.w);
    EXPECT_EQ(vih->bmiHeader.biHeight, c.h);
    EXPECT_EQ(vih->AvgTimePerFrame, c.interval);
    DeleteMediaType(back);
    FreeMediaType(mt);
  }
}

TEST(TestPatternCamera, RefusesFormatsItCannotDeliver) {
  ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
  auto cfg = ConfigOf(cam.get());
  AM_MEDIA_TYPE odd = VideoType(MEDIASUBTYPE_YUY2, 321, 240, 333333);
  AM_MEDIA_TYPE fast = VideoType(MEDIASUBTYPE_YUY2, 320, 240, 10000);
  AM_MEDIA_TYPE audio{};
  audio.majortype = MEDIATYPE_Audio;
  EXPECT_EQ(cfg->SetFormat(&odd), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(cfg->SetFormat(&fast), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(cfg->SetFormat(&audio), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(cfg->SetFormat(nullptr), E_POINTER);
  // A height whose magnitude has no int value (the most negative one) is refused like any
  // other height out of range.
  AM_MEDIA_TYPE tall = VideoType(MEDIASUBTYPE_YUY2, 320, 240, 333333);
  reinterpret_cast<VIDEOINFOHEADER*>(tall.pbFormat)->bmiHeader.biHeight = INT32_MIN;
  EXPECT_EQ(cfg->SetFormat(&tall), VFW_E_INVALIDMEDIATYPE);
  FreeMediaType(tall);
  FreeMediaType(odd);
  FreeMediaType(fast);

  FaultFile faults("Test Pattern Camera: fixed_size=320x240\n");
  ComPtr<IBaseFilter> fixed = Make(CreateTestPatternCamera, kCameraName);
  auto fcfg = ConfigOf(fixed.get());
  int32_t n = 0, size = 0;
  ASSERT_EQ(fcfg->GetNumberOfCapabilities(&n, &size), S_OK);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
  for (int i = 0; i < n; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    ASSERT_EQ(fcfg->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
    EXPECT_EQ(caps.InputSize.cx, 320);
    EXPECT_EQ(caps.InputSize.cy, 240);
    DeleteMediaType(mt);
  }
  AM_MEDIA_TYPE vga = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 333333);
  AM_MEDIA_TYPE qvga = VideoType(MEDIASUBTYPE_YUY2, 320, 240, 333333);
  EXPECT_EQ(fcfg->SetFormat(&vga), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(fcfg->SetFormat(&qvga), S_OK);
  FreeMediaType(vga);
  FreeMediaType(qvga);
}

TEST(TestPatternCamera, DeliversPacedFramesWithCountersAndContiguousTimes) {
  for (const GUID* st : {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_RGB24}) {
    ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
    AM_MEDIA_TYPE mt = VideoType(*st, 160, 120, 200000);  // 50 fps
    ASSERT_EQ(ConfigOf(cam.get())->SetFormat(&mt), S_OK);
    FreeMediaType(mt);
    Rig rig(cam);
    ASSERT_EQ(rig.Connect(), S_OK);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.g.Run());
    ASSERT_TRUE(rig.sink->WaitForSamples(15));
    rig.g.Stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto frames = rig.sink->Take();
    // Paced by the clock: about 50 per second, never far ahead of real time.
    EXPECT_LE(frames.size(), static_cast<size_t>(elapsed * 50) + 2);
    EXPECT_GE(frames.size(), 15u);
    // Frames sit on the frame grid and their counters follow their times.
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].start % 200000, 0);
      if (i) {
        EXPECT_GT(frames[i].start, frames[i - 1].start);
      }
      EXPECT_EQ(frames[i].stop, frames[i].start + 200000);
      EXPECT_TRUE(frames[i].sync);
      EXPECT_EQ(ReadFrameCounter(*st, frames[i].data.data(), 160, 120), frames[i].start / 200000);
    }
  }
}

namespace {

// A test pattern camera set to a format.
ComPtr<IBaseFilter> CameraWith(const GUID& subtype, int width, int height, REFERENCE_TIME interval) {
  ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
  AM_MEDIA_TYPE mt = VideoType(subtype, width, height, interval);
  EXPECT_EQ(ConfigOf(cam.get())->SetFormat(&mt), S_OK);
  FreeMediaType(mt);
  return cam;
}

}  // namespace

// With grain the bars carry noise (an encoder cannot squeeze them to nothing) and the counter
// band stays readable; without it every row of bars has only the bars' few values.
TEST(TestPatternCamera, GrainFillsTheBarsWithDetailAndKeepsTheCounter) {
  for (bool grain : {false, true}) {
    SCOPED_TRACE(grain);
    FaultFile faults(grain ? "Test Pattern Camera: grain=1\n" : "");
    Rig rig(CameraWith(MEDIASUBTYPE_YUY2, 160, 120, 200000));
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_TRUE(rig.g.Run());
    ASSERT_TRUE(rig.sink->WaitForSamples(3));
    rig.g.Stop();
    for (const auto& frame : rig.sink->Take()) {
      EXPECT_EQ(ReadFrameCounter(MEDIASUBTYPE_YUY2, frame.data.data(), 160, 120), frame.start / 200000);
      std::set<BYTE> luma;
      const BYTE* row = frame.data.data() + 60 * 160 * 2;
      for (int x = 0; x < 160; ++x) luma.insert(row[x * 2]);
      if (grain) {
        EXPECT_GE(luma.size(), 20u);
      } else {
        EXPECT_LE(luma.size(), 8u);
      }
    }
  }
}

TEST(TestPatternCamera, EndOfStreamAfterConfiguredFramesCompletesTheGraph) {
  FaultFile faults("Test Pattern Camera: eos_after_frames=5\n");
  Rig rig(CameraWith(MEDIASUBTYPE_YUY2, 160, 120, 166667));
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_TRUE(rig.g.Run());
  EXPECT_TRUE(rig.g.WaitForCompletion());
  EXPECT_EQ(rig.sink->Take().size(), 5u);
}

TEST(TestPatternCamera, LostDevicePostsDeviceLostAndStopsDelivering) {
  FaultFile faults("Test Pattern Camera: lost_after_ms=200\n");
  ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
  Rig rig(cam);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_TRUE(rig.g.Run());
  EXPECT_TRUE(rig.g.WaitForEvent(EC_DEVICE_LOST));
  const size_t at_loss = rig.sink->Take().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a frame that must not come
  EXPECT_EQ(rig.sink->Take().size(), at_loss);
  rig.g.Stop();  // a stop after the loss returns (the thread is not stuck)
}

// A stall after a time, or after a number of frames (here the first: the gap follows it).
TEST(TestPatternCamera, StallDropsTheFramesOfTheStall) {
  const struct {
    const char* faults;
    size_t gap_after;  // the frame the gap follows; 0: any
  } cases[] = {
      {"Test Pattern Camera: stall_after_ms=150 stall_ms=300\n", 0},
      {"Test Pattern Camera: stall_after_frames=1 stall_ms=300\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    FaultFile faults(c.faults);
    ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
    AM_MEDIA_TYPE mt = VideoType(MEDIASUBTYPE_YUY2, 160, 120, 200000);
    ASSERT_EQ(ConfigOf(cam.get())->SetFormat(&mt), S_OK);
    FreeMediaType(mt);
    Rig rig(cam);
    ASSERT_EQ(rig.Connect(), S_OK);
    // Runs until frames came again after the stall.
    ASSERT_TRUE(rig.g.Run());
    rig.sink->WaitFor([](const std::vector<Received>& got) {
      if (got.size() < 4) return false;
      for (size_t i = 1; i < got.size(); ++i)
        if (got[i].start - got[i - 1].start >= 2000000) return true;
      return false;
    });
    rig.g.Stop();
    auto frames = rig.sink->Take();
    ASSERT_GE(frames.size(), 4u);
    REFERENCE_TIME biggest_gap = 0;
    size_t gap_after = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
      if (frames[i].start - frames[i - 1].start > biggest_gap) {
        biggest_gap = frames[i].start - frames[i - 1].start;
        gap_after = i;
      }
      // The counter follows the time stamps: the dropped frames were never captured.
      EXPECT_EQ(ReadFrameCounter(MEDIASUBTYPE_YUY2, frames[i].data.data(), 160, 120), frames[i].start / 200000);
    }
    EXPECT_GE(biggest_gap, 2000000);  // at least 200 ms without frames
    if (c.gap_after) {
      EXPECT_EQ(gap_after, c.gap_after);
    }
  }
}

// The camera's thread held back (the clock jumps under it): the frames captured meanwhile wait
// in the driver's four buffers and go out at once with their own times; of a longer delay the
// frames beyond those buffers are lost, and the counter still follows the times.
TEST(TestPatternCamera, ALateThreadFindsFourFramesWaitingAndLosesTheRest) {
  // The jump comes between two readings of a wait, 5 ms apart, for a frame up to 20 ms ahead:
  // 10 intervals late the thread finds 10 or 11 frames captured.
  struct Case {
    REFERENCE_TIME late;  // in frame intervals of 20 ms
    REFERENCE_TIME min_lost, max_lost;
  } cases[] = {{0, 0, 0}, {3, 0, 0}, {10, 6, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late);
    Rig rig(CameraWith(MEDIASUBTYPE_YUY2, 160, 120, 200000));
    ASSERT_EQ(rig.Connect(), S_OK);
    // The jump comes while the thread waits for about the fifth frame.
    ASSERT_EQ(UseSteppingClock(rig.g.graph(), 5 * 200000 - 100000, c.late * 200000), S_OK);
    ASSERT_TRUE(rig.g.Run());
    ASSERT_TRUE(rig.sink->WaitForSamples(20));
    rig.g.Stop();
    const auto frames = rig.sink->Take();
    REFERENCE_TIME lost = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(ReadFrameCounter(MEDIASUBTYPE_YUY2, frames[i].data.data(), 160, 120), frames[i].start / 200000);
      if (i) lost += (frames[i].start - frames[i - 1].start) / 200000 - 1;
    }
    EXPECT_EQ(frames.front().start, 0);
    EXPECT_GE(lost, c.min_lost);
    EXPECT_LE(lost, c.max_lost);
  }
}

TEST(ToneMicrophone, DeliversTheToneWithSampleAccurateTimes) {
  ComPtr<IBaseFilter> mic = Make(CreateToneMicrophone, kMicrophoneName);
  auto cfg = ConfigOf(mic.get());
  // Use the capability list the way the engine does: pick 22050 Hz, stereo, 16 bits.
  int32_t n = 0, size = 0;
  ASSERT_EQ(cfg->GetNumberOfCapabilities(&n, &size), S_OK);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(AUDIO_STREAM_CONFIG_CAPS)));
  bool set = false;
  for (int i = 0; i < n && !set; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    AUDIO_STREAM_CONFIG_CAPS caps;
    ASSERT_EQ(cfg->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    if (wf->nSamplesPerSec == 22050 && wf->nChannels == 2 && wf->wBitsPerSample == 16) {
      EXPECT_EQ(cfg->SetFormat(mt), S_OK);
      set = true;
    }
    DeleteMediaType(mt);
  }
  ASSERT_TRUE(set);
  ComPtr<IAMBufferNegotiation> neg;
  ASSERT_EQ(PinNamed(mic.get(), L"Capture")->QueryInterface(IID_IAMBufferNegotiation, neg.put_void()), S_OK);
  ALLOCATOR_PROPERTIES ap{-1, 1102 * 4, -1, -1};  // 50 ms buffers, whole sample frames
  ASSERT_EQ(neg->SuggestAllocatorProperties(&ap), S_OK);

  Rig rig(mic);
  ASSERT_EQ(rig.Connect(), S_OK);
  // On the system clock a stall of the capture thread longer than a buffer drops the samples
  // it missed, as a real device would; this clock keeps the buffers back to back.
  ASSERT_EQ(UseSteppingClock(rig.g.graph()), S_OK);
  ASSERT_TRUE(rig.g.Run());
  rig.sink->WaitForSamples(6);
  rig.g.Stop();
  auto bufs = rig.sink->Take();
  ASSERT_GE(bufs.size(), 6u);
  std::vector<int16_t> left, right;
  REFERENCE_TIME expected_start = 0;
  for (const auto& b : bufs) {
    EXPECT_EQ(b.data.size(), 1102u * 4);
    EXPECT_EQ(b.start, expected_start);
    expected_start = b.stop;
    for (size_t i = 0; i + 3 < b.data.size(); i += 4) {
      left.push_back(static_cast<int16_t>(b.data[i] | b.data[i + 1] << 8));
      right.push_back(static_cast<int16_t>(b.data[i + 2] | b.data[i + 3] << 8));
    }
  }
  // Zero crossings give the frequency of each channel: 440 Hz left, 880 Hz right.
  auto freq = [](const std::vector<int16_t>& s) {
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return crossings / 2.0 / (s.size() / 22050.0);
  };
  EXPECT_NEAR(freq(left), 440, 5);
  EXPECT_NEAR(freq(right), 880, 5);
  // The buffers continue one tone: each sample is the tone's at its position from the start
  // (its period, 2205 samples here, spans buffers).
  for (size_t i = 0; i < left.size(); ++i) {
    const double t = static_cast<double>(i) / 22050;
    ASSERT_NEAR(left[i], 16383.5 * std::sin(2 * M_PI * 440 * t), 1.0) << i;
    ASSERT_NEAR(right[i], 16383.5 * std::sin(2 * M_PI * 880 * t), 1.0) << i;
  }
  int peak = 0;
  for (auto v : left) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_NEAR(peak, 16383, 200);
}

TEST(ToneMicrophone, MixerLevelScalesTheToneAndRestrictedRatesAreRefused) {
  FaultFile faults("Test Tone Microphone: rates=44100\n");
  ComPtr<IBaseFilter> mic = Make(CreateToneMicrophone, kMicrophoneName);
  auto cfg = ConfigOf(mic.get());
  AM_MEDIA_TYPE* cur = nullptr;
  ASSERT_EQ(cfg->GetFormat(&cur), S_OK);
  auto* wf = reinterpret_cast<WAVEFORMATEX*>(cur->pbFormat);
  EXPECT_EQ(wf->nSamplesPerSec, 44100u);
  wf->nSamplesPerSec = 22050;
  wf->nAvgBytesPerSec = 22050 * wf->nBlockAlign;
  EXPECT_EQ(cfg->SetFormat(cur), VFW_E_INVALIDMEDIATYPE);
  DeleteMediaType(cur);

  ComPtr<IAMAudioInputMixer> mixer;
  ASSERT_EQ(PinNamed(mic.get(), L"Master Volume")->QueryInterface(IID_IAMAudioInputMixer, mixer.put_void()), S_OK);
  BOOL enabled = FALSE;
  EXPECT_EQ(mixer->get_Enable(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mixer->put_MixLevel(1.5), E_INVALIDARG);
  ASSERT_EQ(mixer->put_MixLevel(0.0), S_OK);
  Rig rig(mic);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_TRUE(rig.g.Run());
  rig.sink->WaitForSamples(1);
  rig.g.Stop();
  auto bufs = rig.sink->Take();
  ASSERT_FALSE(bufs.empty());
  for (const auto& b : bufs)
    for (BYTE v : b.data) ASSERT_EQ(v, 0);
}

TEST(AvCaptureDevice, OneFilterCarriesVideoAndAudio) {
  ComPtr<IBaseFilter> av = Make(CreateAvCaptureDevice, kAvDeviceName);
  ComPtr<ICaptureGraphBuilder2> builder;
  ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                             builder.put_void()),
            S_OK);
  for (const GUID* major : {&MEDIATYPE_Video, &MEDIATYPE_Audio}) {
    ComPtr<IAMStreamConfig> cfg;
    EXPECT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, major, av.get(), IID_IAMStreamConfig, cfg.put_void()),
              S_OK);
    ASSERT_TRUE(cfg);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(cfg->GetFormat(&mt), S_OK);
    EXPECT_EQ(mt->majortype, *major);
    DeleteMediaType(mt);
  }
}

namespace {

ComPtr<IDeviceControls> ControlsOf(IBaseFilter* f) {
  ComPtr<IDeviceControls> c;
  EXPECT_EQ(f->QueryInterface(IID_IDeviceControls, c.put_void()), S_OK);
  return c;
}

// The built-in camera's brightness belongs to the device, shared by the filters of the process:
// a test that changes a control gives every control its default again at its end.
struct DefaultsAtEnd {
  ComPtr<IDeviceControls> controls;
  ~DefaultsAtEnd() {
    std::vector<DeviceControl> list;
    controls->GetControls(&list);
    for (size_t i = 0; i < list.size(); ++i) controls->SetValue(static_cast<LONG>(i), list[i].default_value);
  }
};

// The darkest luma of a row of bars (below the counter band) of a YUY2 frame.
int DarkestBar(const Received& frame, int width) {
  const BYTE* row = frame.data.data() + 60 * width * 2;
  int darkest = 255;
  for (int x = 0; x < width; ++x) darkest = std::min<int>(darkest, row[x * 2]);
  return darkest;
}

}  // namespace

// Each built-in device names the one controls page and lists its own settings; values outside
// a control's range are refused before they reach the device.
TEST(BuiltInDevices, PublishTheirControlsPage) {
  struct Case {
    HRESULT (*create)(const std::wstring&, IBaseFilter**);
    const wchar_t* name;
    const char* faults;
    std::vector<std::wstring> controls;
  };
  const Case cases[] = {
      {CreateTestPatternCamera, kCameraName, "", {L"Brightness"}},
      {CreateToneMicrophone, kMicrophoneName, "", {L"Master Volume"}},
      {CreateToneMicrophone,
       kMicrophoneName,
       "Test Tone Microphone: inputs=Line,Microphone\n",
       {L"Line", L"Microphone"}},
      {CreateAvCaptureDevice, kAvDeviceName, "", {L"Brightness", L"Master Volume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    FaultFile faults(c.faults);
    ComPtr<IBaseFilter> f = Make(c.create, c.name);
    ComPtr<ISpecifyPropertyPages> specify;
    ASSERT_EQ(f->QueryInterface(IID_ISpecifyPropertyPages, specify.put_void()), S_OK);
    CAUUID pages{0, nullptr};
    ASSERT_EQ(specify->GetPages(&pages), S_OK);
    ASSERT_EQ(pages.cElems, 1u);
    EXPECT_EQ(pages.pElems[0], CLSID_DeviceControlsPage);
    CoTaskMemFree(pages.pElems);
    ComPtr<IDeviceControls> controls = ControlsOf(f.get());
    DefaultsAtEnd restore{controls};
    std::vector<DeviceControl> list;
    ASSERT_EQ(controls->GetControls(&list), S_OK);
    std::vector<std::wstring> names;
    for (const DeviceControl& d : list) names.push_back(d.name);
    EXPECT_EQ(names, c.controls);
    const LONG last = static_cast<LONG>(list.size()) - 1;
    LONG v = 0;
    EXPECT_EQ(controls->SetValue(last, list.back().max + 1), E_INVALIDARG);
    EXPECT_EQ(controls->SetValue(last + 1, 0), E_INVALIDARG);
    EXPECT_EQ(controls->GetValue(-1, &v), E_INVALIDARG);
    ASSERT_EQ(controls->SetValue(last, list.back().min), S_OK);
    ASSERT_EQ(controls->GetValue(last, &v), S_OK);
    EXPECT_EQ(v, list.back().min);
  }
}

// The microphone's level controls are its mixer's input levels in percent.
TEST(ToneMicrophone, LevelControlIsTheMixersLevel) {
  ComPtr<IBaseFilter> mic = Make(CreateToneMicrophone, kMicrophoneName);
  ComPtr<IAMAudioInputMixer> mixer;
  ASSERT_EQ(PinNamed(mic.get(), L"Master Volume")->QueryInterface(IID_IAMAudioInputMixer, mixer.put_void()), S_OK);
  ASSERT_EQ(ControlsOf(mic.get())->SetValue(0, 25), S_OK);
  double level = 0;
  ASSERT_EQ(mixer->get_MixLevel(&level), S_OK);
  EXPECT_DOUBLE_EQ(level, 0.25);
  ASSERT_EQ(mixer->put_MixLevel(0.5), S_OK);
  LONG v = 0;
  ASSERT_EQ(ControlsOf(mic.get())->GetValue(0, &v), S_OK);
  EXPECT_EQ(v, 50);
}

// A brightness set while the camera runs lifts the bars of the frames after it, and the frame
// counter stays readable.
TEST(TestPatternCamera, BrightnessChangesTheRunningPicture) {
  Rig rig(CameraWith(MEDIASUBTYPE_YUY2, 160, 120, 200000));
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_TRUE(rig.g.Run());
  ASSERT_TRUE(rig.sink->WaitForSamples(1));
  std::vector<Received> before = rig.sink->Drain();
  DefaultsAtEnd restore{ControlsOf(rig.device.get())};
  ASSERT_EQ(restore.controls->SetValue(0, 60), S_OK);
  // A frame drawn while the value changed may still come: the second one after is new.
  ASSERT_TRUE(rig.sink->WaitForSamples(2));
  rig.g.Stop();
  std::vector<Received> after = rig.sink->Drain();
  ASSERT_FALSE(before.empty());
  EXPECT_LE(DarkestBar(before.front(), 160), 31);
  EXPECT_GE(DarkestBar(after.back(), 160), 80);
  EXPECT_EQ(ReadFrameCounter(MEDIASUBTYPE_YUY2, after.back().data.data(), 160, 120), after.back().start / 200000);
  // Another filter of the same camera (a graph built again) keeps the setting.
  LONG kept = 0;
  ASSERT_EQ(ControlsOf(Make(CreateTestPatternCamera, kCameraName).get())->GetValue(0, &kept), S_OK);
  EXPECT_EQ(kept, 60);
}
