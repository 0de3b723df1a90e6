// Knobs and probes of a multiplexer made by ZktMuxCreateInstance, for tests that reach the
// filter only through its public interfaces (the end-to-end publishing tests). Each answers
// E_INVALIDARG (or nothing) when the filter is not a multiplexer.
#pragma once

#include <string>

#include "dshow/dshow.h"

namespace vtl::zktmux::testing {

// How long the publisher waits for the servers' answers to "createStream", "publish" and
// "closeStream" (5000 ms unless set).
HRESULT SetAnswerTimeout(IBaseFilter* mux, DWORD ms);
// How long an access module may take per attempt (120 s unless set).
HRESULT SetModuleTimeout(IBaseFilter* mux, DWORD ms);
// The second field of the access module's connection record of the server connection
// `key` (the test module writes there the stages it saw); empty when there is none.
std::string AccessConnectionField2(IBaseFilter* mux, DWORD key);

}  // namespace vtl::zktmux::testing
