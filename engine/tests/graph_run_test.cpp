// Running, stopping and dismantling the controller's graph, on the platform's graph manager
// and built-in devices; a proxy graph stands in where the platform never fails (a filter
// that refuses removal, a run that does not settle).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "devices/builtin.h"
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "forwarding_graph.h"
#include "graph_edges.h"
#include "recording_log.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {
namespace {

using testing::InAGraph;
using testing::RecordingLog;

ComPtr<IBaseFilter> Create(REFCLSID clsid) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

ComPtr<IGraphBuilder> NewGraph() {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, g.put_void()), S_OK);
  return g;
}

// Forwards to a real graph, except that it refuses to remove the filter named `refuse` (up to
// a thousand times, so a teardown that keeps retrying ends and the test can count) and, when
// `stuck`, answers Run with S_FALSE and never settles.
class ProxyGraph final : public testing::ForwardingGraph {
 public:
  ProxyGraph(ComPtr<IGraphBuilder> inner, std::wstring refuse, bool stuck)
      : ForwardingGraph(std::move(inner)), refuse_(std::move(refuse)), stuck_(stuck) {}

  // Counts the attempts that were turned down, so a test can tell one try from a loop of retries.
  int refusals = 0;
  // The timeout last passed to GetState; -1 means that nobody has asked.
  LONG wait_asked = -1;

  HRESULT RemoveFilter(IBaseFilter* f) override {
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    // QueryFilterInfo hands out a counted reference to the graph. Without this release the graph
    // would never be freed. The structure starts zeroed, so a failed query leaves nothing to
    // release.
    if (info.pGraph) info.pGraph->Release();
    if (info.achName == refuse_ && refusals < 1000) {
      ++refusals;
      return E_FAIL;
    }
    return inner_->RemoveFilter(f);
  }

  // IMediaControl of a graph whose change to running never completes.
  HRESULT Run() override { return S_FALSE; }
  HRESULT Pause() override { return S_FALSE; }
  HRESULT Stop() override { return S_OK; }
  // Answers at once whatever timeout is given, so a test of the wait does not have to sit through
  // it. The result is a success code, so SUCCEEDED alone does not show that the graph is still
  // changing state.
  HRESULT GetState(LONG timeout_ms, OAFilterState* state) override {
    wait_asked = timeout_ms;
    *state = State_Paused;
    return VFW_S_STATE_INTERMEDIATE;
  }

 private:
  bool answers_control() const override { return stuck_; }

  std::wstring refuse_;
  bool stuck_;
};

// A controller with a camera "SOURCE" feeding a null renderer through "Video Tee", and the
// tone microphone "AUDIO SOURCE" feeding another.
struct CaptureFixture {
  // Both logs are declared before dm, which is given their addresses: members are destroyed in
  // reverse order, so the controller goes first.
  RecordingLog log;
  std::wostringstream log_stream;
  DialogMain dm{&log, &log_stream};
  ComPtr<IBaseFilter> camera, tee, video_sink, microphone, audio_sink;

  explicit CaptureFixture(ComPtr<IGraphBuilder> graph = NewGraph()) {
    vtl::devices::EnsureBuiltInDevicesRegistered();
    // Set before the first Add, which puts filters into the controller's graph and not into the
    // parameter.
    dm.m_pGraphBuilder = graph;
    EXPECT_EQ(filter_instance(CLSID_VideoInputDeviceCategory, vtl::devices::kCameraName, camera.put()), S_OK);
    EXPECT_EQ(filter_instance(CLSID_AudioInputDeviceCategory, vtl::devices::kMicrophoneName, microphone.put()), S_OK);
    tee = Create(CLSID_InfTee);
    video_sink = Create(CLSID_NullRenderer);
    audio_sink = Create(CLSID_NullRenderer);
    Add(camera, kVideoSourceName);
    Add(tee, L"Video Tee");
    Add(video_sink, L"Video Renderer");
    Add(microphone, kAudioSourceName);
    Add(audio_sink, L"Audio Renderer");
    // The tee's input is connected before its output, because the tee can only offer a type it has
    // received.
    EXPECT_EQ(connect_direct(graph.get(), camera.get(), tee.get()), S_OK);
    EXPECT_EQ(connect_direct(graph.get(), tee.get(), video_sink.get()), S_OK);
    EXPECT_EQ(connect_direct(graph.get(), microphone.get(), audio_sink.get()), S_OK);
  }
  void Add(const ComPtr<IBaseFilter>& f, const wchar_t* name) {
    EXPECT_EQ(dm.m_pGraphBuilder->AddFilter(f.get(), name), S_OK);
  }
  bool Has(const wchar_t* name) {
    ComPtr<IBaseFilter> f;
    return SUCCEEDED(dm.m_pGraphBuilder->FindFilterByName(name, f.put())) && f;
  }
};

TEST(GraphRun, RunsAtOnceAndTearsDownEverythingButTheMultiplexer) {
  CaptureFixture fx;
  ComPtr<IBaseFilter> mux;
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  // The multiplexer is both the controller's own member and a filter in the graph; the teardown
  // has to treat the two separately.
  fx.dm.m_pZktMuxFilter = mux;
  fx.Add(mux, L"Mux");
  EXPECT_EQ(fx.dm.RunGraph(false), 0);

  // Called while the graph is still running; no separate stop is needed first.
  EXPECT_EQ(fx.dm.TeardownGraph(), 0);
  EXPECT_FALSE(fx.dm.m_pGraphBuilder);
  EXPECT_FALSE(fx.dm.m_pCaptureGraphBuilder);
  // The controller keeps its pointer to the same multiplexer, although the loop below shows that
  // the filter has left the graph.
  EXPECT_EQ(fx.dm.m_pZktMuxFilter.get(), mux.get());
  for (IBaseFilter* f : {fx.camera.get(), fx.tee.get(), fx.video_sink.get(), fx.microphone.get(), mux.get()})
    EXPECT_FALSE(InAGraph(f));
  EXPECT_TRUE(fx.log.file.empty());
  // A second teardown finds no graph.
  EXPECT_EQ(fx.dm.TeardownGraph(), 0);
}

TEST(GraphRun, FilterThatRefusesRemovalIsNamedOnceAndTheTeardownEnds) {
  // The raw pointer stays usable beside the ComPtr, which takes over the reference the new object
  // starts with.
  auto* proxy = new ProxyGraph(NewGraph(), L"Video Tee", false);
  CaptureFixture fx(ComPtr<IGraphBuilder>(proxy, false));
  proxy->AddRef();  // kept for the count below
  EXPECT_EQ(fx.dm.TeardownGraph(), 0);

  // The teardown releases the graph, so this read depends on the extra reference taken above. One
  // refusal means that the filter was tried once and passed over; a teardown that kept retrying
  // would count up to 1000.
  EXPECT_EQ(proxy->refusals, 1);
  // 80004005 is E_FAIL, the code the proxy returned. Comparing the whole vector also rules out a
  // second entry.
  EXPECT_EQ(fx.log.file,
            std::vector<std::wstring>{L"Failed with error 80004005:m_pGraphBuilder->RemoveFilter(Video Tee)"});
  EXPECT_FALSE(fx.dm.m_pGraphBuilder);
  // The tee is not in this list because its removal was refused; the others must be out in spite
  // of that.
  for (IBaseFilter* f : {fx.camera.get(), fx.video_sink.get(), fx.microphone.get(), fx.audio_sink.get()})
    EXPECT_FALSE(InAGraph(f));
  proxy->Release();
}

TEST(GraphRun, RunThatDoesNotSettleAnswersOneAfterTheWait) {
  auto* proxy = new ProxyGraph(NewGraph(), L"", true);
  DialogMain dm(nullptr, nullptr);
  dm.m_pGraphBuilder = ComPtr<IGraphBuilder>(proxy, false);
  // Run answers S_FALSE and the state is still intermediate after the wait, which RunGraph reports
  // as 1 and not as a failure.
  EXPECT_EQ(dm.RunGraph(false), 1);
  // Read before the teardown: the controller holds the only reference to the proxy, which may be
  // gone afterwards.
  EXPECT_EQ(proxy->wait_asked, 5000);
  dm.TeardownGraph();

  DialogMain none(nullptr, nullptr);
  // A controller without a graph gives a failure code, distinct from both 0 and 1.
  EXPECT_TRUE(FAILED(none.RunGraph(false)));
}

TEST(GraphRun, DumpGoesToAnOpenLogOnlyWhenAskedAndLogging) {
  struct Case {
    bool dump;
    int level;
    bool open;
    bool written;
  };
  // The first row has all three conditions and is the only one that writes; each other row takes
  // away just one of them: the request, the log level or the open log.
  for (const Case& k : {Case{true, 1, true, true}, Case{false, 1, true, false}, Case{true, 0, true, false},
                        Case{true, 1, false, false}}) {
    SCOPED_TRACE(::testing::Message() << k.dump << k.level << k.open);
    CaptureFixture fx;
    fx.dm.m_bHeadless = true;
    fx.dm.m_profile.m_iLogLevel = k.level;
    fx.dm.m_profile.m_strName = L"Dumped preset";
    fx.dm.m_bLogOpen = k.open;
    // Whether a dump is written makes no difference to the result of the run.
    EXPECT_EQ(fx.dm.RunGraph(k.dump), 0);
    const std::wstring text = fx.log_stream.str();
    if (!k.written) {
      EXPECT_TRUE(text.empty());
    } else {
      EXPECT_EQ(text.rfind(L"\r\n\r\n" + std::wstring(58, L'=') + L"\r\n", 0), 0u);
      const size_t profile_at = text.find(L"Dumped preset");
      // The first rule ends at 62, after 4 characters of line breaks and 58 of "=", so the search
      // from there finds the next one.
      const size_t second_rule = text.find(std::wstring(58, L'='), 62);
      // The profile stands between the two rules and the graph follows the second. If the second
      // rule were missing, this check could pass, but the next one would then fail.
      EXPECT_LT(profile_at, second_rule);
      EXPECT_NE(text.find(L"Video Tee", second_rule), std::wstring::npos);
      EXPECT_EQ(text.substr(text.size() - 4), L"\r\n\r\n");
    }
    fx.dm.TeardownGraph();
  }
}

TEST(GraphRun, PreviewChainsAreRemovedByName) {
  {
    CaptureFixture fx;
    // Takes "SOURCE" along with the tee and the renderer, while the audio chain stays until
    // RemoveAudioSource is called.
    EXPECT_EQ(fx.dm.RemoveVideoPreviewChain(), 0);
    EXPECT_FALSE(fx.Has(L"Video Tee"));
    EXPECT_FALSE(fx.Has(kVideoSourceName));
    EXPECT_FALSE(fx.Has(L"Video Renderer"));
    EXPECT_TRUE(fx.Has(kAudioSourceName));
    EXPECT_EQ(fx.dm.RemoveAudioSource(), 0);
    EXPECT_FALSE(fx.Has(kAudioSourceName));
    EXPECT_FALSE(fx.Has(L"Audio Renderer"));
    fx.dm.TeardownGraph();
  }
  {
    // Without a "Video Tee", "SOURCE" and what follows it still go.
    CaptureFixture fx;
    ComPtr<IBaseFilter> tee;
    fx.dm.m_pGraphBuilder->FindFilterByName(L"Video Tee", tee.put());
    // Removing the tee also disconnects its pins, which frees the camera and the renderer for the
    // direct connection that follows.
    fx.dm.m_pGraphBuilder->RemoveFilter(tee.get());
    EXPECT_EQ(connect_direct(fx.dm.m_pGraphBuilder.get(), fx.camera.get(), fx.video_sink.get()), S_OK);
    EXPECT_EQ(fx.dm.RemoveVideoPreviewChain(), 0);
    EXPECT_FALSE(fx.Has(kVideoSourceName));
    EXPECT_FALSE(fx.Has(L"Video Renderer"));
    fx.dm.TeardownGraph();
  }
}

}  // namespace
}  // namespace vtl::engine
