// A media graph a test builds from filters, runs until the stream is done and tears down in
// an order that is safe on every path: the graph, and with it every connection, goes before
// any filter the test made itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dshow/dshow.h"
#include "vtl_testing/wait.h"
#include "win/com.h"

namespace vtl::dshow_testing {

using vtl::testing::kHangTimeout;

class TestGraph {
 public:
  TestGraph();
  // Stops the graph, releases it (it breaks every connection as it removes its filters),
  // then lets go of the filters it was given.
  ~TestGraph();
  TestGraph(const TestGraph&) = delete;
  TestGraph& operator=(const TestGraph&) = delete;

  IGraphBuilder* graph() const { return graph_.get(); }

  // Adds a filter under `name`; the filter is kept until the graph is gone.
  ::testing::AssertionResult Add(IBaseFilter* filter, const wchar_t* name);
  // Connects two pins directly, without a media type of the test's choosing.
  ::testing::AssertionResult Connect(IPin* out, IPin* in);
  ::testing::AssertionResult Connect(IBaseFilter* from, const wchar_t* out, IBaseFilter* to, const wchar_t* in);

  ::testing::AssertionResult Run();
  // Waits for the event `code`, passing over others. An abort event (unless it is the one
  // waited for), EC_COMPLETE with a failure, or the time-out is a failure.
  ::testing::AssertionResult WaitForEvent(LONG code, std::chrono::milliseconds timeout = kHangTimeout);
  // Waits for the graph's EC_COMPLETE: every renderer reached the end of its stream.
  ::testing::AssertionResult WaitForCompletion(std::chrono::milliseconds timeout = kHangTimeout) {
    return WaitForEvent(EC_COMPLETE, timeout);
  }
  HRESULT Stop();
  // Run, WaitForCompletion, Stop.
  ::testing::AssertionResult RunToCompletion(std::chrono::milliseconds timeout = kHangTimeout);

 private:
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IMediaControl> control_;
  ComPtr<IMediaEvent> events_;
  std::vector<ComPtr<IBaseFilter>> filters_;
};

// The platform's filters the graph tests put at the ends of their chains.
ComPtr<IBaseFilter> NewNullRenderer();
ComPtr<IBaseFilter> NewFileWriter(const std::string& path);

}  // namespace vtl::dshow_testing
