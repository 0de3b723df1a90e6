// A main window for the controller's windowed paths that shows nothing and asks nothing: each
// call is taken and forgotten. Tests override what they watch.
#pragma once

#include <cstdint>
#include <string>

#include "engine/session_window.h"

namespace vtl::engine::testing {

struct QuietWindow : SessionWindow {
  void PostAppEvent(int, uintptr_t) override {}
  void SetSessionTimer(int, unsigned) override {}
  void KillSessionTimer(int) override {}
  void SessionRunning() override {}
  void SessionStopping() override {}
  void SessionEnded() override {}
  void SessionStarting() override {}
  void ShowStatistics() override {}
  void ShowStatus(unsigned, const std::wstring&) override {}
};

}  // namespace vtl::engine::testing
