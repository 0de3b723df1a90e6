// A session whose graph is slow to start: Run is still changing the graph to running when the
// controller's wait ends. The session goes on (the graph does run, only later), and the log says
// that it had not reached the running state.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine_testing/session_fixture.h"

namespace vtl::engine {
namespace {

using testing::ProfileSpec;
using testing::Session;
using testing::SessionFolder;
using testing::WriteProfile;

// The platform's graph, whose IMediaControl answers Run with S_FALSE (the graph does start) and
// GetState with a transition that has not finished.
class SlowGraph final : public IGraphBuilder, public IMediaControl {
 public:
  explicit SlowGraph(ComPtr<IGraphBuilder> inner) : inner_(std::move(inner)) {
    inner_->QueryInterface(IID_IMediaControl, control_.put_void());
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
      *ppv = static_cast<IGraphBuilder*>(this);
    } else if (riid == IID_IMediaControl) {
      *ppv = static_cast<IMediaControl*>(this);
    } else {
      return inner_->QueryInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT AddFilter(IBaseFilter* f, LPCWSTR name) override { return inner_->AddFilter(f, name); }
  HRESULT RemoveFilter(IBaseFilter* f) override { return inner_->RemoveFilter(f); }
  HRESULT EnumFilters(IEnumFilters** out) override { return inner_->EnumFilters(out); }
  HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** f) override { return inner_->FindFilterByName(name, f); }
  HRESULT ConnectDirect(IPin* o, IPin* i, const AM_MEDIA_TYPE* mt) override { return inner_->ConnectDirect(o, i, mt); }
  HRESULT Reconnect(IPin* p) override { return inner_->Reconnect(p); }
  HRESULT Disconnect(IPin* p) override { return inner_->Disconnect(p); }
  HRESULT SetDefaultSyncSource() override { return inner_->SetDefaultSyncSource(); }
  HRESULT Connect(IPin* o, IPin* i) override { return inner_->Connect(o, i); }
  HRESULT Render(IPin* o) override { return inner_->Render(o); }
  HRESULT RenderFile(LPCWSTR f, LPCWSTR l) override { return inner_->RenderFile(f, l); }
  HRESULT AddSourceFilter(LPCWSTR f, LPCWSTR n, IBaseFilter** out) override {
    return inner_->AddSourceFilter(f, n, out);
  }
  HRESULT SetLogFile(DWORD_PTR f) override { return inner_->SetLogFile(f); }
  HRESULT Abort() override { return inner_->Abort(); }
  HRESULT ShouldOperationContinue() override { return inner_->ShouldOperationContinue(); }

  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT Run() override {
    const HRESULT hr = control_->Run();
    return FAILED(hr) ? hr : S_FALSE;
  }
  HRESULT Pause() override { return control_->Pause(); }
  HRESULT Stop() override { return control_->Stop(); }
  HRESULT GetState(LONG, OAFilterState* state) override {
    *state = State_Paused;
    return VFW_S_STATE_INTERMEDIATE;
  }
  HRESULT RenderFile(BSTR f) override { return control_->RenderFile(f); }
  HRESULT AddSourceFilter(BSTR f, IDispatch** out) override { return control_->AddSourceFilter(f, out); }
  HRESULT get_FilterCollection(IDispatch** out) override { return control_->get_FilterCollection(out); }
  HRESULT get_RegFilterCollection(IDispatch** out) override { return control_->get_RegFilterCollection(out); }
  HRESULT StopWhenReady() override { return control_->StopWhenReady(); }

 private:
  ~SlowGraph() = default;
  std::atomic<ULONG> refs_{1};
  ComPtr<IGraphBuilder> inner_;
  ComPtr<IMediaControl> control_;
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
