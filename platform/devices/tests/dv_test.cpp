// The DV camera stand-in through the platform's splitter and decoder: frame counts, timing,
// the sound inside the frames, the display sizes, the camera's fixed format, signal standard
// and timecode, and frames the filters cannot read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "devices/builtin.h"
#include "devices/dv.h"
#include "dshow/dshow.h"
#include "devices_testing/waiting_sink.h"

using namespace vtl::dshow;
using namespace vtl::devices;
using vtl::devices_testing::WaitingSink;
using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::Received;

namespace {

constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;

// The number of the 29.97 frames-per-second frame that starts at `start`.
long FrameAt(REFERENCE_TIME start) {
  return static_cast<long>((start * 30000 + kUnitsPerSecond / 2 * 1001) / (kUnitsPerSecond * 1001));
}

ComPtr<IBaseFilter> Camera() {
  ComPtr<IBaseFilter> f;
  ComPtr<ICreateDevEnum> devenum;
  EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC, IID_ICreateDevEnum, devenum.put_void()),
            S_OK);
  ComPtr<IEnumMoniker> e;
  EXPECT_EQ(devenum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e.put(), 0), S_OK);
  ComPtr<IMoniker> m;
  while (e && e->Next(1, m.put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
    VARIANT v{};
    v.vt = VT_BSTR;
    const bool named = bag && bag->Read(L"FriendlyName", &v, nullptr) == S_OK &&
                       std::wstring(v.bstrVal) == kDvCameraName;
    VariantClear(&v);
    if (named) {
      EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void()), S_OK);
      return f;
    }
  }
  ADD_FAILURE() << "the DV camera is not listed";
  return f;
}

ComPtr<IBaseFilter> Create(const GUID& clsid) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

template <class I>
ComPtr<I> Query(IUnknown* u, REFIID iid) {
  ComPtr<I> p;
  if (u) u->QueryInterface(iid, p.put_void());
  return p;
}

LONG Dropped(IBaseFilter* f) {
  LONG n = -1;
  auto d = Query<IAMDroppedFrames>(f, IID_IAMDroppedFrames);
  if (d) d->GetNumDropped(&n);
  return n;
}

// Camera pin "1" -> splitter -> decoder -> video sink; splitter audio -> audio sink.
struct DvGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IBaseFilter> camera = Camera();
  ComPtr<IBaseFilter> splitter = Create(CLSID_DVSplitter);
  ComPtr<IBaseFilter> decoder = Create(CLSID_DVVideoCodec);
  WaitingSink* video = new WaitingSink(MEDIATYPE_Video);
  ComPtr<IBaseFilter> video_ref{video, false};
  WaitingSink* audio = new WaitingSink(MEDIATYPE_Audio);
  ComPtr<IBaseFilter> audio_ref{audio, false};

  explicit DvGraph(int32_t resolution = DVRESOLUTION_FULL) {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
    graph->QueryInterface(IID_IMediaControl, control.put_void());
    EXPECT_EQ(graph->AddFilter(camera.get(), L"SOURCE"), S_OK);
    EXPECT_EQ(graph->AddFilter(splitter.get(), L"dvSplit"), S_OK);
    EXPECT_EQ(graph->AddFilter(decoder.get(), L"DV Video Decoder"), S_OK);
    EXPECT_EQ(graph->AddFilter(video, L"Video"), S_OK);
    EXPECT_EQ(graph->AddFilter(audio, L"Audio"), S_OK);
    EXPECT_EQ(graph->Connect(PinNamed(camera.get(), L"1").get(), PinNamed(splitter.get(), L"Input").get()), S_OK);
    EXPECT_EQ(graph->ConnectDirect(PinNamed(splitter.get(), L"DVVidOut0").get(),
                                   PinNamed(decoder.get(), L"Input").get(), nullptr),
              S_OK);
    auto dec = Query<IIPDVDec>(decoder.get(), IID_IIPDVDec);
    EXPECT_EQ(dec->put_IPDisplay(resolution), S_OK);
    EXPECT_EQ(graph->ConnectDirect(PinNamed(decoder.get(), L"Output").get(), &video->in_, nullptr), S_OK);
    EXPECT_EQ(graph->ConnectDirect(PinNamed(splitter.get(), L"AudOut00").get(), &audio->in_, nullptr), S_OK);
  }
  ~DvGraph() {
    if (control) control->Stop();
  }
};

struct SystemCase {
  const char* faults;
  int lines, height;
  LONG signal;
};
const SystemCase kSystems[] = {
    {"", 525, 480, ED_TRANSBASIC_SIGNAL_525_60_SD},
    {"Microsoft DV Camera and VCR: signal=625\n", 625, 576, ED_TRANSBASIC_SIGNAL_625_50_SD},
};

// The camera's pin "0" straight into a sink, which keeps the DV frames as they leave the camera.
struct CameraGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IBaseFilter> camera = Camera();
  WaitingSink* sink = new WaitingSink();
  ComPtr<IBaseFilter> sink_ref{sink, false};

  CameraGraph() {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
    graph->QueryInterface(IID_IMediaControl, control.put_void());
    EXPECT_EQ(graph->AddFilter(camera.get(), L"SOURCE"), S_OK);
    EXPECT_EQ(graph->AddFilter(sink, L"Sink"), S_OK);
    EXPECT_EQ(graph->ConnectDirect(PinNamed(camera.get(), L"0").get(), &sink->in_, nullptr), S_OK);
  }
  ~CameraGraph() {
    if (control) control->Stop();
  }
};

// One graph per signal standard, each camera made under its standard's fault description. The
// graphs run side by side, so that a test waits for the cameras' real time once, not once per
// standard.
template <class Graph>
std::vector<std::unique_ptr<Graph>> GraphPerSystem() {
  std::vector<std::unique_ptr<Graph>> graphs;
  for (const SystemCase& c : kSystems) {
    FaultFile faults(c.faults);
    graphs.push_back(std::make_unique<Graph>());
  }
  return graphs;
}

}  // namespace

TEST(DvCamera, ThroughSplitterAndDecoderFramesAndSoundMatchTheCamera) {
  const auto graphs = GraphPerSystem<DvGraph>();
  for (const auto& g : graphs) ASSERT_TRUE(SUCCEEDED(g->control->Run()));
  for (size_t k = 0; k < graphs.size(); ++k) {
    const SystemCase& c = kSystems[k];
    DvGraph& g = *graphs[k];
    SCOPED_TRACE(c.lines);
    const DvSystem& system = DvSystemFor(c.lines);
    const size_t frames = system.rate_num / system.rate_den * 3;  // three seconds
    ASSERT_TRUE(g.video->WaitForCount(frames));
    ASSERT_TRUE(g.audio->WaitForCount(frames));
    g.control->Stop();
    const std::vector<Received> video = g.video->Drain(), audio = g.audio->Drain();

    // Every frame the camera made arrives, decoded, at its own time with its own number.
    for (size_t i = 0; i < video.size(); ++i) {
      const Received& v = video[i];
      ASSERT_EQ(v.data.size(), size_t{720} * c.height * 2);
      const long n = ReadFrameCounter(MEDIASUBTYPE_YUY2, v.data.data(), 720, c.height);
      EXPECT_EQ(v.start, n * kUnitsPerSecond * system.rate_den / system.rate_num) << "frame " << i;
      EXPECT_EQ(v.stop, (n + 1) * kUnitsPerSecond * system.rate_den / system.rate_num) << "frame " << i;
      if (i > 0) {
        EXPECT_GT(v.start, video[i - 1].start);
      }
    }
    EXPECT_EQ(Dropped(g.splitter.get()), 0);
    EXPECT_EQ(Dropped(g.decoder.get()), 0);

    // The sound of each frame starts with the frame and is its share of 48 kHz: 1600 or 1602
    // samples at 29.97 frames per second (8008 in five frames), 1920 at 25.
    ASSERT_GE(audio.size(), frames);
    int64_t total = 0;
    const size_t n = std::min(audio.size(), video.size());
    for (size_t i = 0; i < n; ++i) {
      const Received& a = audio[i];
      const size_t samples = a.data.size() / 4;
      total += static_cast<int64_t>(samples);
      if (c.lines == 625) {
        EXPECT_EQ(samples, 1920u);
      } else {
        EXPECT_TRUE(samples == 1600 || samples == 1602) << samples;
      }
      EXPECT_EQ(a.start, video[i].start);
      EXPECT_EQ(a.stop - a.start, static_cast<REFERENCE_TIME>(samples) * kUnitsPerSecond / 48000);
      // The camera's tone: 440 Hz at half scale on the left channel.
      double sum = 0;
      for (size_t s = 0; s < samples; ++s) {
        int16_t left;
        std::memcpy(&left, a.data.data() + s * 4, 2);
        sum += double(left) * left;
      }
      EXPECT_NEAR(std::sqrt(sum / samples), 0.5 * 32767 / std::sqrt(2.0), 200.0);
    }
    EXPECT_NEAR(static_cast<double>(total), 48000.0 * n * system.rate_den / system.rate_num, 2.0);
  }
}

TEST(DvCamera, DecoderDisplaySizes) {
  struct Case {
    int32_t resolution;
    int width, height;
    bool counter_readable;
  } cases[] = {{DVRESOLUTION_FULL, 720, 480, true},
               {DVRESOLUTION_HALF, 360, 240, true},
               {DVRESOLUTION_QUARTER, 180, 120, true},
               {DVRESOLUTION_DC, 88, 60, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    DvGraph g(c.resolution);
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(PinNamed(g.decoder.get(), L"Output")->ConnectionMediaType(&mt), S_OK);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_YUY2);
    EXPECT_EQ(vih->bmiHeader.biWidth, c.width);
    EXPECT_EQ(vih->bmiHeader.biHeight, c.height);
    FreeMediaType(mt);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(g.video->WaitForCount(3));
    g.control->Stop();
    for (const Received& v : g.video->Drain()) {
      ASSERT_EQ(v.data.size(), size_t(c.width) * c.height * 2);
      if (c.counter_readable) {
        EXPECT_EQ(ReadFrameCounter(MEDIASUBTYPE_YUY2, v.data.data(), c.width, c.height), FrameAt(v.start));
      }
    }
  }
  // The size is chosen before the output is connected, and only from the four sizes.
  DvGraph g;
  auto dec = Query<IIPDVDec>(g.decoder.get(), IID_IIPDVDec);
  EXPECT_EQ(dec->put_IPDisplay(DVRESOLUTION_HALF), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(dec->put_IPDisplay(DVRESOLUTION_FULL), S_OK);
  EXPECT_EQ(dec->put_IPDisplay(999), E_INVALIDARG);
  EXPECT_EQ(dec->put_IPDisplay(1004), E_INVALIDARG);
}

// The timecode is the camera's own: the frames are taken as they leave it, not decoded.
TEST(DvCamera, FixedFormatSignalStandardAndRunningTimecode) {
  const auto graphs = GraphPerSystem<CameraGraph>();
  for (size_t k = 0; k < graphs.size(); ++k) {
    const SystemCase& c = kSystems[k];
    CameraGraph& g = *graphs[k];
    SCOPED_TRACE(c.lines);
    for (const wchar_t* id : {L"0", L"1"}) {
      auto config = Query<IAMStreamConfig>(PinNamed(g.camera.get(), id).get(), IID_IAMStreamConfig);
      ASSERT_TRUE(config);
      AM_MEDIA_TYPE* mt = nullptr;
      ASSERT_EQ(config->GetFormat(&mt), S_OK);
      EXPECT_EQ(mt->majortype, MEDIATYPE_Interleaved);
      EXPECT_EQ(mt->subtype, MEDIASUBTYPE_dvsd);
      EXPECT_EQ(mt->formattype, FORMAT_DvInfo);
      EXPECT_EQ(mt->cbFormat, sizeof(DVINFO));
      EXPECT_EQ(mt->lSampleSize, static_cast<ULONG>(DvSystemFor(c.lines).frame_bytes));
      EXPECT_TRUE(FAILED(config->SetFormat(mt)));
      DeleteMediaType(mt);
    }
    auto transport = Query<IAMExtTransport>(g.camera.get(), IID_IAMExtTransport);
    ASSERT_TRUE(transport);
    LONG signal = 0;
    EXPECT_EQ(transport->GetTransportBasicParameters(ED_TRANSBASIC_INPUT_SIGNAL, &signal, nullptr), S_OK);
    EXPECT_EQ(signal, c.signal);

    auto reader = Query<IAMTimecodeReader>(g.camera.get(), IID_IAMTimecodeReader);
    ASSERT_TRUE(reader);
    TIMECODE_SAMPLE tc{};
    tc.dwFlags = ED_DEVCAP_TIMECODE_READ;
    EXPECT_TRUE(FAILED(reader->GetTimecode(&tc)));  // nothing captured yet
  }
  for (const auto& g : graphs) ASSERT_TRUE(SUCCEEDED(g->control->Run()));
  for (size_t k = 0; k < graphs.size(); ++k) {
    const SystemCase& c = kSystems[k];
    CameraGraph& g = *graphs[k];
    SCOPED_TRACE(c.lines);
    auto reader = Query<IAMTimecodeReader>(g.camera.get(), IID_IAMTimecodeReader);
    ASSERT_TRUE(reader);
    TIMECODE_SAMPLE tc{};
    tc.dwFlags = ED_DEVCAP_TIMECODE_READ;
    const int fps = c.lines == 625 ? 25 : 30;
    ASSERT_TRUE(g.sink->WaitForCount(fps + 5));
    ASSERT_EQ(reader->GetTimecode(&tc), S_OK);
    g.control->Stop();
    // BCD hh:mm:ss:ff of the newest frame, counted from the first one. The camera may run a
    // minute ahead of a starved test thread (two busy cores under a sanitizer), so the minutes
    // count too.
    const DWORD w = tc.timecode.s.dwFrames;
    const auto bcd = [w](int shift) {
      return static_cast<long>(((w >> (shift + 4)) & 0xF) * 10 + ((w >> shift) & 0xF));
    };
    const long frames = bcd(0), seconds = bcd(8), minutes = bcd(16);
    EXPECT_EQ(w >> 24, 0u);
    EXPECT_LT(frames, fps);
    EXPECT_LT(seconds, 60);
    const long number = (minutes * 60 + seconds) * fps + frames;
    EXPECT_GE(number, fps + 4);
    const DvSystem& system = DvSystemFor(c.lines);
    EXPECT_EQ(tc.qwTick, number * kUnitsPerSecond * system.rate_den / system.rate_num);
    EXPECT_EQ(tc.timecode.s.wFrameRate, c.lines == 625 ? ED_FORMAT_SMPTE_25 : ED_FORMAT_SMPTE_30);
  }
  // Neither the AV/C tape device nor its CineForm demuxer is provided.
  ComPtr<IBaseFilter> demuxer;
  EXPECT_EQ(CoCreateInstance(CLSID_CineFormDemuxer, nullptr, CLSCTX_INPROC, IID_IBaseFilter, demuxer.put_void()),
            REGDB_E_CLASSNOTREG);
}

// A run after a stop starts the stream again from its first frame, however many frames the run
// before made (a session runs its sources once for the preview and again to encode): the camera
// goes on with pictures and sound instead of failing, each picture the one of its time.
TEST(DvCamera, RunsAgainAfterAStop) {
  DvGraph g;
  auto events = Query<IMediaEvent>(g.graph.get(), IID_IMediaEvent);
  ASSERT_TRUE(events);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(g.video->WaitForCount(12));  // more frames than the camera keeps
  g.control->Stop();
  g.video->Drain();
  g.audio->Drain();

  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  HRESULT failure = S_OK;
  const auto aborted = [&] {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      if (code == EC_ERRORABORT) failure = static_cast<HRESULT>(p1);
      events->FreeEventParams(code, p1, p2);
    }
    return FAILED(failure);
  };
  const auto has = [](WaitingSink* sink, size_t n) { return sink->WaitForSamples(n, std::chrono::milliseconds(0)); };
  EXPECT_TRUE(vtl::testing::WaitUntil([&] { return aborted() || (has(g.video, 3) && has(g.audio, 3)); }));
  g.control->Stop();
  EXPECT_EQ(failure, S_OK);
  const std::vector<Received> video = g.video->Drain();
  ASSERT_GE(video.size(), 3u);
  for (const Received& v : video)
    EXPECT_EQ(ReadFrameCounter(MEDIASUBTYPE_YUY2, v.data.data(), 720, 480), FrameAt(v.start));
  EXPECT_GE(g.audio->Drain().size(), 3u);
}

namespace {

// Delivers the given frames as fast as the graph takes them, then ends the stream.
class FrameSource : public BaseFilter {
 public:
  class Out : public PushSourcePin {
   public:
    explicit Out(FrameSource* f) : PushSourcePin(f, L"Out"), src_(f) {}
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
      return mt && MediaTypeMatches(*mt, src_->type) ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* mt) override {
      return i == 0 ? CopyMediaType(mt, &src_->type) : VFW_S_NO_MORE_ITEMS;
    }
    void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
      p->cBuffers = std::max<LONG>(p->cBuffers, 2);
      p->cbBuffer = std::max<LONG>(p->cbBuffer, 200000);
    }
    HRESULT FillBuffer(IMediaSample* s) override {
      if (sent_ >= src_->frames.size()) return S_FALSE;
      const std::vector<BYTE>& f = src_->frames[sent_];
      BYTE* p = nullptr;
      s->GetPointer(&p);
      std::memcpy(p, f.data(), f.size());
      s->SetActualDataLength(static_cast<LONG>(f.size()));
      REFERENCE_TIME t0 = static_cast<REFERENCE_TIME>(sent_) * 333667, t1 = t0 + 333667;
      s->SetTime(&t0, &t1);
      ++sent_;
      return S_OK;
    }
    void OnThreadStart() override { sent_ = 0; }

   private:
    FrameSource* src_;
    size_t sent_ = 0;
  };
  FrameSource() : BaseFilter(GUID_NULL), out(this) {}
  ~FrameSource() override {
    out.StopStreaming();
    FreeMediaType(type);
  }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? &out : nullptr; }
  HRESULT OnRun(REFERENCE_TIME) override { return out.StartStreaming(); }
  void OnInactive() override { out.StopStreaming(); }

  AM_MEDIA_TYPE type{};
  std::vector<std::vector<BYTE>> frames;
  Out out;
};

AM_MEDIA_TYPE DvVideoType() {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_VideoInfo;
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof(*vih));
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = 720;
  vih->bmiHeader.biHeight = 480;
  vih->bmiHeader.biCompression = MEDIASUBTYPE_dvsd.Data1;
  mt.cbFormat = sizeof(VIDEOINFOHEADER);
  mt.pbFormat = reinterpret_cast<BYTE*>(vih);
  return mt;
}

// Real frames of the 525/60 camera, and of the 625/50 one, taken at the camera's pin.
std::vector<std::vector<BYTE>> CameraFrames(const char* faults, size_t count) {
  FaultFile f(faults);
  CameraGraph g;
  g.control->Run();
  EXPECT_TRUE(g.sink->WaitForCount(count));
  g.control->Stop();
  std::vector<std::vector<BYTE>> frames;
  for (Received& r : g.sink->Drain()) frames.push_back(std::move(r.data));
  frames.resize(count);
  return frames;
}

}  // namespace

TEST(DvCamera, FramesThatCannotBeReadAreDroppedAndCounted) {
  const auto good = CameraFrames("", 3);
  const auto pal = CameraFrames("Microsoft DV Camera and VCR: signal=625\n", 1);
  std::vector<BYTE> truncated(good[1].begin(), good[1].begin() + good[1].size() / 2);
  std::vector<BYTE> not_dv(good[1].size(), 0xFF);
  const std::vector<std::vector<BYTE>> stream = {good[0], truncated, not_dv, pal[0], good[2]};

  // The decoder alone, and the splitter with the decoder behind it.
  for (bool through_splitter : {false, true}) {
    SCOPED_TRACE(through_splitter ? "splitter" : "decoder");
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
    auto* source = new FrameSource();
    ComPtr<IBaseFilter> source_ref{source, false};
    AM_MEDIA_TYPE* camera_type = nullptr;
    {
      ComPtr<IBaseFilter> camera = Camera();
      Query<IAMStreamConfig>(PinNamed(camera.get(), L"1").get(), IID_IAMStreamConfig)->GetFormat(&camera_type);
    }
    ComPtr<IBaseFilter> splitter = Create(CLSID_DVSplitter), decoder = Create(CLSID_DVVideoCodec);
    auto* sink = new WaitingSink();
    ComPtr<IBaseFilter> sink_ref{sink, false};
    graph->AddFilter(source, L"Frames");
    graph->AddFilter(decoder.get(), L"DV Video Decoder");
    graph->AddFilter(sink, L"Sink");
    if (through_splitter) {
      CopyMediaType(&source->type, camera_type);
      graph->AddFilter(splitter.get(), L"dvSplit");
      ASSERT_EQ(graph->ConnectDirect(&source->out, PinNamed(splitter.get(), L"Input").get(), nullptr), S_OK);
      ASSERT_EQ(graph->ConnectDirect(PinNamed(splitter.get(), L"DVVidOut0").get(),
                                     PinNamed(decoder.get(), L"Input").get(), nullptr),
                S_OK);
    } else {
      // The video half, as the splitter hands it on.
      source->type = DvVideoType();
      ASSERT_EQ(graph->ConnectDirect(&source->out, PinNamed(decoder.get(), L"Input").get(), nullptr), S_OK);
    }
    DeleteMediaType(camera_type);
    ASSERT_EQ(graph->ConnectDirect(PinNamed(decoder.get(), L"Output").get(), &sink->in_, nullptr), S_OK);
    source->frames = stream;
    auto control = Query<IMediaControl>(graph.get(), IID_IMediaControl);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(sink->WaitForEnd());
    control->Stop();
    const auto out = sink->Drain();
    ASSERT_EQ(out.size(), 2u);  // the two good frames, at their own times
    EXPECT_EQ(out[0].start, 0);
    EXPECT_EQ(out[1].start, 4 * 333667);
    EXPECT_EQ(Dropped((through_splitter ? splitter : decoder).get()), 3);
  }
}
