// Waiting in tests for something to happen. A test waits for the event that says it happened,
// never for a fixed time; the time-out only catches hangs, so it is long enough for any test
// on two busy cores with sanitizers on.
#pragma once

#include <chrono>
#include <thread>

namespace vtl::testing {

inline constexpr std::chrono::milliseconds kHangTimeout{std::chrono::seconds(120)};
// The same as a count of milliseconds, for wait functions that take one.
inline constexpr int kHangTimeoutMs = static_cast<int>(kHangTimeout.count());

// Checks `done` until it holds or `timeout` passes; answers whether it held. For states that
// signal nothing a test could block on: a counter inside the code under test, another
// process's file or exit, a peer's answer on a socket.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds timeout = kHangTimeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace vtl::testing
