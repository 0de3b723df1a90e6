// The device variants the engine's capture steps meet: a camera behind a crossbar, a camera
// that delivers RGB24 only, and a microphone whose mixer selects between "Line" and "Mic".
// Each is asked the way the capture graph asks it, then run in a graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "devices/builtin.h"
#include "dshow/base.h"
#include "dshow/dshow.h"
#include "devices_testing/waiting_sink.h"

using namespace vtl::dshow;
using namespace vtl::devices;
using vtl::devices_testing::WaitingSink;
using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::Received;

namespace {

// REFERENCE_TIME counts 100 ns units, so this is one second: kUnits / 50 is a 20 ms frame and
// kUnits / 2 a half-second buffer.
constexpr REFERENCE_TIME kUnits = 10000000;

// Uses EXPECT because a function that returns a value cannot use ASSERT, so a failed create is
// recorded and the pointer is returned as it stands. Tests of a variant construct their FaultFile
// before they call this.
ComPtr<IBaseFilter> Make(HRESULT (*create)(const std::wstring&, IBaseFilter**), const wchar_t* name) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(create(name, f.put()), S_OK);
  return f;
}

// A graph holding the device as "SOURCE" with a capture graph builder on it, and a sink for
// its capture pin.
struct CaptureGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<ICaptureGraphBuilder2> builder;
  ComPtr<IMediaControl> control;
  ComPtr<IBaseFilter> source;
  // The plain pointer reaches what IBaseFilter lacks: WaitForCount, Take and the pin `in_`. It
  // must stay declared before `sink_ref`, which is initialised from it and owns the object;
  // members are initialised in the order they are declared.
  WaitingSink* sink;
  ComPtr<IBaseFilter> sink_ref;

  // `major` limits what the sink's pin accepts, so it has to match the major type later given to
  // Connect.
  CaptureGraph(ComPtr<IBaseFilter> device, const GUID& major)
      : source(std::move(device)), sink(new WaitingSink(major)), sink_ref(sink, false) {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                               builder.put_void()),
              S_OK);
    EXPECT_EQ(builder->SetFiltergraph(graph.get()), S_OK);
    graph->QueryInterface(IID_IMediaControl, control.put_void());
    EXPECT_EQ(graph->AddFilter(source.get(), L"SOURCE"), S_OK);
    EXPECT_EQ(graph->AddFilter(sink, L"Sink"), S_OK);
  }
  // Stops the stream while the filters are still held, which also covers a test that a failed
  // ASSERT leaves while the graph is running. `control` is null if the graph could not be created.
  ~CaptureGraph() {
    if (control) control->Stop();
  }
  // Takes the first capture output of the major type that is not yet connected. ConnectDirect puts
  // no converter between the pins, so the type the sink receives is one the device itself offers;
  // the null media type leaves the choice to the two pins.
  HRESULT Connect(const GUID& major) {
    ComPtr<IPin> out;
    HRESULT hr = builder->FindPin(source.get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &major, TRUE, 0, out.put());
    if (FAILED(hr)) return hr;
    return graph->ConnectDirect(out.get(), &sink->in_, nullptr);
  }
};

// The crossbar routing as the capture graph reads it: the input routed to each decoder output.
struct Routes {
  // -1 is a real answer, meaning that no input is routed to the output. Starting at -2 keeps an
  // output that was never found apart from one that is switched off.
  LONG video = -2, audio = -2;
  bool operator==(const Routes&) const = default;
};
// Finds the outputs by their connector type and not by a fixed index, then asks each decoder
// output for its input.
Routes ReadRoutes(IAMCrossbar* xbar) {
  Routes r;
  LONG outputs = 0, inputs = 0;
  EXPECT_EQ(xbar->get_PinCounts(&outputs, &inputs), S_OK);
  for (LONG o = 0; o < outputs; ++o) {
    LONG related = 0, type = 0;
    EXPECT_EQ(xbar->get_CrossbarPinInfo(FALSE, o, &related, &type), S_OK);
    // An output of any other type gets a null pointer and is passed over.
    LONG* routed = type == PhysConn_Video_VideoDecoder   ? &r.video
                   : type == PhysConn_Audio_AudioDecoder ? &r.audio
                                                         : nullptr;
    if (routed) {
      EXPECT_EQ(xbar->get_IsRoutedTo(o, routed), S_OK);
    }
  }
  return r;
}
// And as it sets it: each decoder output gets the chosen input; the last call's result.
HRESULT SetRoutes(IAMCrossbar* xbar, LONG video, LONG audio) {
  LONG outputs = 0, inputs = 0;
  HRESULT hr = xbar->get_PinCounts(&outputs, &inputs);
  for (LONG o = 0; o < outputs; ++o) {
    LONG related = 0, type = 0;
    hr = xbar->get_CrossbarPinInfo(FALSE, o, &related, &type);
    // The layout has the video output at 0 and the audio output at 1, so the picture is routed
    // first and the audio choice then replaces the sound that came along with it. In the other
    // order the video route would overwrite the chosen audio.
    if (type == PhysConn_Video_VideoDecoder) hr = xbar->Route(o, video);
    if (type == PhysConn_Audio_AudioDecoder) hr = xbar->Route(o, audio);
  }
  return hr;
}

// Searches from the capture pin through the builder. A failure is recorded here and gives a null
// pointer, on which the calling test can stop.
ComPtr<IAMCrossbar> CrossbarOf(CaptureGraph& g) {
  ComPtr<IAMCrossbar> xbar;
  EXPECT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.get(), IID_IAMCrossbar,
                                     xbar.put_void()),
            S_OK);
  return xbar;
}

// Reads 16-bit samples low byte first, over all channels together. Widening to int before abs lets
// the lowest sample count: bytes 00 80 are -32768 and give 32768. An odd last byte is ignored, and
// empty data gives 0.
double Peak16(const std::vector<BYTE>& data) {
  int peak = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(data[i] | data[i + 1] << 8))));
  return peak;
}

}  // namespace

TEST(DeviceVariants, TheFaultFileNamesEachVariant) {
  // The subtype list holds a name the parser does not know and an empty entry between two commas;
  // both are dropped and the rest keep their order. "crossbar=yes" does not switch the crossbar
  // on, while "crossbar=1" does.
  const std::string text =
      "Test Pattern Camera: crossbar=1 subtypes=RGB24,NV12,,YUY2\n"
      "Test Tone Microphone: inputs=Line,Mic crossbar=yes\n";
  // Each call picks out the line of the device it is given, so the camera gets no inputs and the
  // microphone no subtypes.
  const DeviceFaults cam = ParseFaults(text, kCameraName);
  EXPECT_TRUE(cam.crossbar);
  EXPECT_EQ(cam.subtypes, (std::vector<GUID>{MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2}));  // unknown names dropped
  EXPECT_TRUE(cam.inputs.empty());
  const DeviceFaults mic = ParseFaults(text, kMicrophoneName);
  EXPECT_EQ(mic.inputs, (std::vector<std::wstring>{L"Line", L"Mic"}));
  EXPECT_FALSE(mic.crossbar);
  EXPECT_TRUE(mic.subtypes.empty());
}

TEST(CrossbarCamera, AnswersThePinLayoutWithPhysicalConnectorTypes) {
  {
    // The plain camera lives in a scope of its own, so its graph is gone before the fault file
    // below adds the crossbar.
    CaptureGraph plain(Make(CreateTestPatternCamera, kCameraName), MEDIATYPE_Video);
    ComPtr<IAMCrossbar> none;
    EXPECT_EQ(plain.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, plain.source.get(), IID_IAMCrossbar,
                                           none.put_void()),
              E_NOINTERFACE);
  }
  FaultFile faults("Test Pattern Camera: crossbar=1\n");
  CaptureGraph g(Make(CreateTestPatternCamera, kCameraName), MEDIATYPE_Video);
  ComPtr<IAMCrossbar> xbar = CrossbarOf(g);
  ASSERT_TRUE(xbar);
  LONG outputs = 0, inputs = 0;
  ASSERT_EQ(xbar->get_PinCounts(&outputs, &inputs), S_OK);
  EXPECT_EQ(outputs, 2);
  EXPECT_EQ(inputs, 5);
  // `related` is the index of the partner pin on the same side. Composite (1) and S-Video (2) both
  // name the line input (4) as their sound, but that input can name only one partner back, which
  // is composite.
  struct Pin {
    BOOL is_input;
    LONG index, type, related;
  } pins[] = {{FALSE, 0, 12, 1},    // video decoder out
              {FALSE, 1, 4105, 0},  // audio decoder out
              {TRUE, 0, PhysConn_Video_Tuner, 3},
              {TRUE, 1, PhysConn_Video_Composite, 4},
              {TRUE, 2, PhysConn_Video_SVideo, 4},
              {TRUE, 3, PhysConn_Audio_Tuner, 0},
              {TRUE, 4, PhysConn_Audio_Line, 1}};
  for (const Pin& p : pins) {
    // -9 is not an expected value for either field, so an answer that was never written shows up
    // as a mismatch.
    LONG related = -9, type = -9;
    EXPECT_EQ(xbar->get_CrossbarPinInfo(p.is_input, p.index, &related, &type), S_OK) << p.is_input << p.index;
    EXPECT_EQ(type, p.type) << p.is_input << p.index;
    EXPECT_EQ(related, p.related) << p.is_input << p.index;
  }
  LONG related = 0, type = 0;
  // Inputs run from 0 to 4 and outputs from 0 to 1; the index is checked against the side asked
  // for.
  EXPECT_EQ(xbar->get_CrossbarPinInfo(TRUE, 5, &related, &type), E_INVALIDARG);
  EXPECT_EQ(xbar->get_CrossbarPinInfo(FALSE, -1, &related, &type), E_INVALIDARG);
  EXPECT_EQ(xbar->get_CrossbarPinInfo(FALSE, 0, nullptr, &type), E_POINTER);
  EXPECT_EQ(xbar->get_PinCounts(nullptr, &inputs), E_POINTER);
  EXPECT_EQ(xbar->get_IsRoutedTo(0, nullptr), E_POINTER);
  EXPECT_EQ(xbar->get_IsRoutedTo(2, &related), E_INVALIDARG);

  // S_FALSE means that both pins exist but one carries picture and the other sound, as with output
  // 0 and input 3. E_INVALIDARG means an index out of range. Input -1 is allowed for an output,
  // since it stands for no input, but -2 is not.
  struct Can {
    LONG output, input;
    HRESULT expected;
  } cans[] = {{0, 0, S_OK},         {0, 2, S_OK},          {1, 3, S_OK},         {1, 4, S_OK},
              {0, 3, S_FALSE},      {1, 1, S_FALSE},       {0, -1, S_OK},        {2, 0, E_INVALIDARG},
              {0, 5, E_INVALIDARG}, {-1, 0, E_INVALIDARG}, {1, -2, E_INVALIDARG}};
  for (const Can& c : cans) EXPECT_EQ(xbar->CanRoute(c.output, c.input), c.expected) << c.output << "," << c.input;
}

TEST(CrossbarCamera, RoutesAsTheCaptureGraphSetsAndReadsThemWhileDelivering) {
  FaultFile faults("Test Pattern Camera: crossbar=1\n");
  CaptureGraph g(Make(CreateTestPatternCamera, kCameraName), MEDIATYPE_Video);
  ComPtr<IAMCrossbar> xbar = CrossbarOf(g);
  ASSERT_TRUE(xbar);
  // The routing before anyone has set it: composite picture with line sound.
  EXPECT_EQ(ReadRoutes(xbar.get()), (Routes{kCrossbarCompositeIn, kCrossbarLineAudioIn}));

  ASSERT_EQ(g.Connect(MEDIATYPE_Video), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  // Waits for frames first, so that the routing below changes while the camera is streaming.
  ASSERT_TRUE(g.sink->WaitForCount(3));
  struct Case {
    LONG video, audio;
    HRESULT result;
    Routes after;
  } cases[] = {
      {kCrossbarTunerIn, kCrossbarTunerAudioIn, S_OK, {kCrossbarTunerIn, kCrossbarTunerAudioIn}},
      {kCrossbarSVideoIn, kCrossbarTunerAudioIn, S_OK, {kCrossbarSVideoIn, kCrossbarTunerAudioIn}},
      {kCrossbarCompositeIn, kCrossbarLineAudioIn, S_OK, {kCrossbarCompositeIn, kCrossbarLineAudioIn}},
      // A refused audio route leaves the audio the video input brought along.
      {kCrossbarTunerIn, kCrossbarSVideoIn, E_FAIL, {kCrossbarTunerIn, kCrossbarTunerAudioIn}},
      {-1, -1, S_OK, {-1, -1}},
  };
  // The rows build on one another, so their order matters. Row four asks for a video input as the
  // sound: the picture moves to the tuner and brings the tuner's sound, then the audio route fails
  // and that sound stays. The last row disconnects both outputs.
  for (const Case& c : cases) {
    EXPECT_EQ(SetRoutes(xbar.get(), c.video, c.audio), c.result) << c.video << "," << c.audio;
    EXPECT_EQ(ReadRoutes(xbar.get()), c.after) << c.video << "," << c.audio;
  }
  // Routing only the picture switches the sound with it.
  ASSERT_EQ(xbar->Route(kCrossbarVideoOut, kCrossbarSVideoIn), S_OK);
  // Both outputs were disconnected before this, so the line input can only have come from
  // S-Video's related pin.
  EXPECT_EQ(ReadRoutes(xbar.get()), (Routes{kCrossbarSVideoIn, kCrossbarLineAudioIn}));
  ASSERT_EQ(xbar->Route(kCrossbarVideoOut, kCrossbarTunerIn), S_OK);
  EXPECT_EQ(ReadRoutes(xbar.get()), (Routes{kCrossbarTunerIn, kCrossbarTunerAudioIn}));

  // Take returns a copy and leaves the samples in the sink, so the count goes on from here: with
  // 10 samples held, the wait is for 13.
  const size_t before = g.sink->Take().size();
  EXPECT_TRUE(g.sink->WaitForCount(before + 3));  // the camera goes on delivering
  g.control->Stop();

  // The crossbar holds its filter: it outlives every other reference.
  g.graph->RemoveFilter(g.source.get());
  // With the graph's reference and this one given up, the calls below rely on the reference that
  // `xbar` holds.
  g.source = nullptr;
  EXPECT_EQ(ReadRoutes(xbar.get()), (Routes{kCrossbarTunerIn, kCrossbarTunerAudioIn}));
  ComPtr<IBaseFilter> back;
  EXPECT_EQ(xbar->QueryInterface(IID_IBaseFilter, back.put_void()), S_OK);
}

TEST(CrossbarCamera, TheDeviceInBothCategoriesRoutesItsSoundThroughTheSameCrossbar) {
  FaultFile faults("Test AV Capture: crossbar=1\n");
  // The sink takes audio here, since it is the sound of the combined device that gets connected
  // and run.
  CaptureGraph g(Make(CreateAvCaptureDevice, kAvDeviceName), MEDIATYPE_Audio);
  ComPtr<IAMCrossbar> video_side = CrossbarOf(g), audio_side;
  ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, g.source.get(), IID_IAMCrossbar,
                                     audio_side.put_void()),
            S_OK);
  // Comparing the pointers shows that the searches by video and by audio reach one object, so a
  // route set through one is read back through the other.
  EXPECT_EQ(video_side.get(), audio_side.get());
  ASSERT_EQ(SetRoutes(video_side.get(), kCrossbarTunerIn, kCrossbarTunerAudioIn), S_OK);
  EXPECT_EQ(ReadRoutes(audio_side.get()), (Routes{kCrossbarTunerIn, kCrossbarTunerAudioIn}));
  ASSERT_EQ(g.Connect(MEDIATYPE_Audio), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  EXPECT_TRUE(g.sink->WaitForCount(2));
}

TEST(Rgb24Camera, OffersAndAcceptsOnlyRgb24AndDeliversIt) {
  FaultFile faults("Test Pattern Camera: subtypes=RGB24\n");
  ComPtr<IBaseFilter> cam = Make(CreateTestPatternCamera, kCameraName);
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(PinNamed(cam.get(), L"Capture")->QueryInterface(IID_IAMStreamConfig, cfg.put_void()), S_OK);

  AM_MEDIA_TYPE* current = nullptr;
  ASSERT_EQ(cfg->GetFormat(&current), S_OK);
  EXPECT_EQ(current->subtype, MEDIASUBTYPE_RGB24);
  // GetFormat allocates the type for its caller, who must free both the structure and its format
  // block.
  DeleteMediaType(current);
  int32_t count = 0, size = 0;
  ASSERT_EQ(cfg->GetNumberOfCapabilities(&count, &size), S_OK);
  ASSERT_GT(count, 0);
  for (int32_t i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(cfg->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
    EXPECT_EQ(mt->subtype, MEDIASUBTYPE_RGB24) << i;
    DeleteMediaType(mt);
  }

  // The capture format step's own request for each subtype it tries, in its order: a
  // zeroed header with the size, the bit count and the FOURCC. Only RGB24 is taken.
  struct Try {
    const GUID* subtype;
    WORD bits;
    HRESULT expected;
  } tries[] = {{&MEDIASUBTYPE_I420, 12, VFW_E_INVALIDMEDIATYPE},  {&MEDIASUBTYPE_YV12, 12, VFW_E_INVALIDMEDIATYPE},
               {&MEDIASUBTYPE_YUY2, 16, VFW_E_INVALIDMEDIATYPE},  {&MEDIASUBTYPE_UYVY, 16, VFW_E_INVALIDMEDIATYPE},
               {&MEDIASUBTYPE_RGB32, 32, VFW_E_INVALIDMEDIATYPE}, {&MEDIASUBTYPE_RGB24, 24, S_OK}};
  // RGB24 comes last and is the only one taken, so its 320x240 at 50 frames a second is the format
  // the stream below runs with.
  for (const Try& t : tries) {
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = kUnits / 50;
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = t.bits;
    // For the YUV subtypes the first field of the GUID is the FOURCC. For the RGB subtypes it is
    // just part of the GUID and not BI_RGB, and the camera has to accept RGB24 with that value in
    // place.
    vih.bmiHeader.biCompression = t.subtype->Data1;
    // At 12 bits a pixel this is 115200 bytes, at 24 bits 230400.
    vih.bmiHeader.biSizeImage = 320 * 240 * t.bits / 8;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = *t.subtype;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = vih.bmiHeader.biSizeImage;
    mt.formattype = FORMAT_VideoInfo;
    mt.cbFormat = sizeof(vih);
    // The format block is a local variable, so this type must not go through FreeMediaType.
    mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
    EXPECT_EQ(cfg->SetFormat(&mt), t.expected) << t.bits;
  }

  CaptureGraph g(cam, MEDIATYPE_Video);
  ASSERT_EQ(g.Connect(MEDIATYPE_Video), S_OK);
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(PinNamed(cam.get(), L"Capture")->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(connected.subtype, MEDIASUBTYPE_RGB24);
  FreeMediaType(connected);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(g.sink->WaitForCount(4));
  g.control->Stop();
  for (const Received& f : g.sink->Take()) {
    // A row is 960 bytes, already a multiple of four, so no padding adds to the size.
    ASSERT_EQ(f.data.size(), 320u * 240 * 3);
    // The number drawn in the picture has to agree with the time stamp: a frame that starts at
    // 600000 is number 3. Comparing with the time and not with the position in the list allows for
    // dropped frames.
    EXPECT_EQ(ReadFrameCounter(MEDIASUBTYPE_RGB24, f.data.data(), 320, 240), f.start / (kUnits / 50));
  }
}

TEST(LineMicMicrophone, SelectsOneInputAndCapturesInTheBuffersItWasAskedFor) {
  FaultFile faults("Test Tone Microphone: inputs=Line,Mic rates=44100\n");
  ComPtr<IBaseFilter> mic = Make(CreateToneMicrophone, kMicrophoneName);
  // With named inputs set, the microphone has no "Master Volume" pin.
  EXPECT_FALSE(PinNamed(mic.get(), L"Master Volume"));

  // The input pins with a mixer, in pin order, as the input level step walks them.
  std::vector<std::wstring> names;
  std::vector<ComPtr<IAMAudioInputMixer>> mixers;
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(mic->EnumPins(pins.put()), S_OK);
  ComPtr<IPin> pin;
  while (pins->Next(1, pin.put(), nullptr) == S_OK) {
    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    // QueryPinInfo adds a reference to the filter it reports, which would otherwise keep the
    // microphone alive.
    if (info.pFilter) info.pFilter->Release();
    ComPtr<IAMAudioInputMixer> m;
    if (info.dir == PINDIR_INPUT && SUCCEEDED(pin->QueryInterface(IID_IAMAudioInputMixer, m.put_void()))) {
      names.emplace_back(info.achName);
      mixers.push_back(m);
    }
  }
  ASSERT_EQ(names, (std::vector<std::wstring>{L"Line", L"Mic"}));
  // Reads the state of every input afresh. `e` starts at -1 and only an exact TRUE counts as on.
  auto enabled = [&] {
    std::vector<bool> on;
    for (auto& m : mixers) {
      BOOL e = -1;
      EXPECT_EQ(m->get_Enable(&e), S_OK);
      on.push_back(e == TRUE);
    }
    return on;
  };
  // Enabling one input turns the other off. Disabling the selected one leaves none selected, and
  // disabling one that is already off changes nothing. The last step leaves Mic selected, which
  // the first captured buffers depend on.
  struct Step {
    size_t input;
    BOOL enable;
    std::vector<bool> after;
  } steps[] = {{1, TRUE, {false, true}},
               {0, TRUE, {true, false}},
               {0, FALSE, {false, false}},
               {1, FALSE, {false, false}},
               {1, TRUE, {false, true}}};
  // Line is selected before any step.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false}));
  for (const Step& s : steps) {
    ASSERT_EQ(mixers[s.input]->put_Enable(s.enable), S_OK);
    EXPECT_EQ(enabled(), s.after) << s.input << s.enable;
  }
  // Each input keeps a level of its own.
  ASSERT_EQ(mixers[0]->put_MixLevel(1.0), S_OK);
  // Line is switched off at this point and still takes and keeps its level, which is heard once it
  // is enabled during the capture.
  ASSERT_EQ(mixers[1]->put_MixLevel(0.25), S_OK);
  double level = 0;
  EXPECT_EQ(mixers[0]->get_MixLevel(&level), S_OK);
  EXPECT_EQ(level, 1.0);
  EXPECT_EQ(mixers[1]->get_MixLevel(&level), S_OK);
  EXPECT_EQ(level, 0.25);
  EXPECT_EQ(mixers[1]->put_MixLevel(-0.1), E_INVALIDARG);

  // Half-second buffers of 44100 Hz stereo 16-bit audio: 88200 bytes each.
  CaptureGraph g(mic, MEDIATYPE_Audio);
  ComPtr<IAMBufferNegotiation> neg;
  ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, mic.get(), IID_IAMBufferNegotiation,
                                     neg.put_void()),
            S_OK);
  // Channels, bits and milliseconds are multiplied before the division by 8 bits times 1000 ms.
  // The product, 705600000, still fits a 32-bit LONG.
  const LONG bytes = 44100 * 2 * 16 * 500 / 8000;
  // -1 leaves a value to the filter, so only the buffer size is asked for. The suggestion has to
  // come before Connect, because the allocator is settled when the pins connect.
  ALLOCATOR_PROPERTIES ap{-1, bytes, -1, -1};
  ASSERT_EQ(neg->SuggestAllocatorProperties(&ap), S_OK);
  ASSERT_EQ(g.Connect(MEDIATYPE_Audio), S_OK);
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(neg->GetAllocatorProperties(&actual), S_OK);
  EXPECT_EQ(actual.cbBuffer, bytes);

  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(g.sink->WaitForCount(2));
  // The buffer being filled when the switch comes may have either level; the next has Line's.
  ASSERT_EQ(mixers[0]->put_Enable(TRUE), S_OK);
  ASSERT_TRUE(g.sink->WaitForCount(4));
  // As with the switch before, buffer 4 may be part tone and part silence; buffer 5 is the first
  // that must be silent.
  ASSERT_EQ(mixers[0]->put_Enable(FALSE), S_OK);
  ASSERT_TRUE(g.sink->WaitForCount(6));
  g.control->Stop();
  const std::vector<Received> bufs = g.sink->Take();
  // The first buffer starts at 0 and each next one where the last stopped, so a gap, an overlap or
  // a lost buffer fails the test.
  REFERENCE_TIME start = 0;
  for (const Received& b : bufs) {
    EXPECT_EQ(b.data.size(), static_cast<size_t>(bytes));
    EXPECT_EQ(b.start, start);
    EXPECT_EQ(b.stop - b.start, kUnits / 2);
    start = b.stop;
  }
  // The tone peaks at half of full scale, 16383.5, so a level of 0.25 gives about 4096. Buffers 2
  // and 4, during which the switches come, are left out of the checks.
  const double full = 0.5 * 32767;
  EXPECT_NEAR(Peak16(bufs[0].data), 0.25 * full, 3);  // Mic at a quarter
  EXPECT_NEAR(Peak16(bufs[1].data), 0.25 * full, 3);
  EXPECT_NEAR(Peak16(bufs[3].data), full, 3);  // Line at full level
  EXPECT_EQ(Peak16(bufs[5].data), 0);          // nothing enabled: silence
}
