// A session whose graph is slow to start: Run is still changing the graph to running when the
// controller's wait ends. The session goes on (the graph does run, only later), and the log says
// that it had not reached the running state.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "engine_testing/session_fixture.h"
#include "forwarding_graph.h"

namespace vtl::engine {
namespace {

using testing::ProfileSpec;
using testing::Session;
using testing::SessionFolder;
using testing::WriteProfile;

// The platform's graph, whose IMediaControl answers Run with S_FALSE (the graph does start) and
// GetState with a transition that has not finished.
class SlowGraph final : public testing::ForwardingGraph {
 public:
  using ForwardingGraph::ForwardingGraph;

  HRESULT Run() override {
    const HRESULT hr = control_->Run();
    return FAILED(hr) ? hr : S_FALSE;
  }
  HRESULT GetState(LONG, OAFilterState* state) override {
    *state = State_Paused;
    return VFW_S_STATE_INTERMEDIATE;
  }
};

// The platform's graphs, made before the slow class takes the graph's CLSID; each one made
// while it is registered wraps the next of them.
std::mutex g_lock;
std::vector<ComPtr<IGraphBuilder>> g_graphs;

HRESULT CreateSlowGraph(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  ComPtr<IGraphBuilder> inner;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_graphs.empty()) return E_OUTOFMEMORY;
    inner = std::move(g_graphs.back());
    g_graphs.pop_back();
  }
  auto* slow = new SlowGraph(std::move(inner));
  const HRESULT hr = slow->QueryInterface(riid, ppv);
  slow->Release();
  return hr;
}

// From here on, in this test program, every graph made is slow: CLSID_FilterGraph makes the
// slow graph around one of the platform's graphs made before.
void MakeGraphsSlow() {
  for (int i = 0; i < 16; ++i) {
    ComPtr<IGraphBuilder> g;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, g.put_void()),
              S_OK);
    g_graphs.push_back(std::move(g));
  }
  CoRegisterClass(CLSID_FilterGraph, &CreateSlowGraph);
}

TEST(SlowStart, AGraphStillStartingAfterTheWaitRunsTheSession) {
  ASSERT_NO_FATAL_FAILURE(MakeGraphsSlow());
  SessionFolder folder;
  ProfileSpec spec;
  spec.file = folder.File("clip.zkt");
  Session s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.Start();
  // The file grows, or the start gave up.
  ASSERT_TRUE(vtl::testing::WaitUntil([&] {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(spec.file, ec);
    return (!ec && size > 20000) || s.ended;
  }));
  ASSERT_FALSE(s.ended.load()) << s.log.Text();
  EXPECT_TRUE(s.log.Has("The encoding graph did not reach the running state.")) << s.log.Text();
  EXPECT_TRUE(s.log.Has("Video Encoding Started ")) << s.log.Text();
  EXPECT_TRUE(s.dm->m_bRunning);
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.result.load(), S_OK) << s.log.Text();
  EXPECT_EQ(s.log.Count("Session Stopped"), 1) << s.log.Text();
}

}  // namespace
}  // namespace vtl::engine
