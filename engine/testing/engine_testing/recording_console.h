// The console a headless session prints its statistics block on, for tests: the last block is
// kept and can be waited on (the encoded time, the status line, any reading of the block).
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/session_host.h"
#include "vtl_testing/wait.h"
#include "win/text.h"

namespace vtl::engine::testing {

// The console the statistics block is printed on: every block is kept, and the session's
// encoded time can be waited on.
class RecordingConsole : public StatusConsole {
 public:
  bool Width(int& columns) override {
    columns = 200;
    return true;
  }
  bool ClearLines(int) override { return true; }
  bool Print(const std::wstring& text) override {
    {
      std::lock_guard<std::mutex> g(m_);
      last_ = vtl::win::ToUtf8(text);
      ++printed_;
    }
    cv_.notify_all();
    return true;
  }
  std::string Last() {
    std::lock_guard<std::mutex> g(m_);
    return last_;
  }
  // Waits until the block's current total time reaches `seconds`.
  bool WaitEncoded(int seconds) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, vtl::testing::kHangTimeout, [&] { return TotalSeconds(last_) >= seconds; });
  }
  // Waits until the block's status line holds `text`.
  bool WaitStatus(const std::string& text) {
    return WaitBlock([&](const std::string& block) { return block.find(text) != std::string::npos; });
  }
  // Blocks printed so far.
  uint64_t Printed() {
    std::lock_guard<std::mutex> g(m_);
    return printed_;
  }
  // Waits until a block printed after the first `after` satisfies `done`.
  bool WaitBlock(const std::function<bool(const std::string&)>& done, uint64_t after = 0,
                 std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] { return printed_ > after && done(last_); });
  }

 private:
  static int TotalSeconds(const std::string& block) {
    const size_t at = block.find("Total :");
    int h = 0, m = 0, s = 0;
    if (at == std::string::npos || std::sscanf(block.c_str() + at + 7, " %d:%d:%d", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::string last_;
  uint64_t printed_ = 0;
};

}  // namespace vtl::engine::testing
