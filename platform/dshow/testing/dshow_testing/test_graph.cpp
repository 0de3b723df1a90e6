/*
 * Builds a filter graph for a test and reports its steps as gtest results, so that a failed
 * HRESULT becomes readable text in the test's output. The constructor creates the graph and
 * fetches its control and event interfaces; if that fails the pointers stay null, and the later
 * calls answer "no graph". A test then adds filters and connects their pins before it runs the
 * graph, and the wait takes events off the graph's queue until the wanted one, a failure or the
 * deadline comes. The functions at the end create filters for the ends of a chain.
 */
#include "dshow_testing/test_graph.h"

#include "dshow_testing/recording_sink.h"

namespace vtl::dshow_testing {

namespace {

::testing::AssertionResult Result(HRESULT hr, const char* what) {
  // Any success code passes, S_FALSE included, which Run may answer while the graph is still
  // starting.
  if (SUCCEEDED(hr)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " failed: 0x" << std::hex << static_cast<unsigned long>(hr);
}

}  // namespace

TestGraph::TestGraph() {
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph_.put_void());
  if (!graph_) return;
  graph_->QueryInterface(IID_IMediaControl, control_.put_void());
  graph_->QueryInterface(IID_IMediaEvent, events_.put_void());
}

TestGraph::~TestGraph() {
  if (control_) control_->Stop();
  // Both interfaces came from the graph by QueryInterface and hold references to it, so it could
  // not go away below while they live.
  events_.reset();
  control_.reset();
  graph_.reset();
  filters_.clear();
}

::testing::AssertionResult TestGraph::Add(IBaseFilter* filter, const wchar_t* name) {
  if (!graph_) return ::testing::AssertionFailure() << "no graph";
  if (!filter) return ::testing::AssertionFailure() << "no filter to add";
  // Kept before AddFilter is tried, so a filter the graph refuses is also held until the
  // destructor.
  filters_.emplace_back(filter);
  return Result(graph_->AddFilter(filter, name), "AddFilter");
}

::testing::AssertionResult TestGraph::Connect(IPin* out, IPin* in) {
  if (!graph_) return ::testing::AssertionFailure() << "no graph";
  if (!out || !in) return ::testing::AssertionFailure() << "a pin to connect is missing";
  return Result(graph_->ConnectDirect(out, in, nullptr), "ConnectDirect");
}

::testing::AssertionResult TestGraph::Connect(IBaseFilter* from, const wchar_t* out, IBaseFilter* to,
                                              const wchar_t* in) {
  // The temporary pin pointers live until the end of this statement, so the raw pointers stay
  // valid through the call; a null one is reported there as a missing pin.
  return Connect(PinNamed(from, out).get(), PinNamed(to, in).get());
}

::testing::AssertionResult TestGraph::Run() {
  if (!control_) return ::testing::AssertionFailure() << "no graph";
  return Result(control_->Run(), "Run");
}

::testing::AssertionResult TestGraph::WaitForEvent(LONG wanted, std::chrono::milliseconds timeout) {
  if (!events_) return ::testing::AssertionFailure() << "no graph";
  // One deadline for the whole wait: events that are passed over do not extend it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::testing::AssertionResult late = ::testing::AssertionFailure();
      if (wanted == EC_COMPLETE)
        late << "no end of stream (EC_COMPLETE)";
      else
        late << "no event " << wanted;
      return late << " within " << timeout.count() << " ms";
    }
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // Nothing came in time; the next round finds the deadline passed and reports it.
    if (events_->GetEvent(&code, &p1, &p2, static_cast<LONG>(left.count())) != S_OK) continue;
    // From here on p1 is read only as a number.
    events_->FreeEventParams(code, p1, p2);
    // Tested before the wanted code, so a failed completion is a failure even for a caller waiting
    // for EC_COMPLETE.
    if (code == EC_COMPLETE && FAILED(static_cast<HRESULT>(p1))) return Result(static_cast<HRESULT>(p1), "the stream");
    // Tested before the aborts, so a test can wait for an abort event itself.
    if (code == wanted) return ::testing::AssertionSuccess();
    if (code == EC_ERRORABORT || code == EC_USERABORT)
      return ::testing::AssertionFailure()
             << "the graph aborted (event " << code << ", 0x" << std::hex << static_cast<unsigned long>(p1) << ")";
  }
}

HRESULT TestGraph::Stop() { return control_ ? control_->Stop() : E_UNEXPECTED; }

::testing::AssertionResult TestGraph::RunToCompletion(std::chrono::milliseconds timeout) {
  ::testing::AssertionResult ran = Run();
  // Nothing is stopped here after a failed Run; the destructor does that.
  if (!ran) return ran;
  ::testing::AssertionResult done = WaitForCompletion(timeout);
  // Also reached after a time-out; the result of Stop is dropped so that the wait's answer is
  // returned.
  Stop();
  return done;
}

ComPtr<IBaseFilter> NewNullRenderer() {
  ComPtr<IBaseFilter> f;
  CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC, IID_IBaseFilter, f.put_void());
  return f;
}

ComPtr<IBaseFilter> NewFileWriter(const std::string& path) {
  ComPtr<IFileSinkFilter> sink;
  if (FAILED(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSinkFilter, sink.put_void())) ||
      FAILED(sink->SetFileName(std::wstring(path.begin(), path.end()).c_str(), nullptr)))
    return nullptr;
  ComPtr<IBaseFilter> f;
  // The second interface holds its own reference, which keeps the filter alive when sink goes.
  sink.As(IID_IBaseFilter, &f);
  return f;
}

}  // namespace vtl::dshow_testing
