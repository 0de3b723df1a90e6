// A log sink that keeps every line, split by where it would go.
#pragma once

#include <string>
#include <vector>

#include "engine/log_sink.h"

namespace vtl::engine::testing {

struct RecordingLog : LogSink {
  std::vector<std::wstring> lines;  // session log (and console, headless)
  std::vector<std::wstring> file;   // log file only
  void WriteLogLine(const std::wstring& text) override { lines.push_back(text); }
  void WriteLogFile(const std::wstring& text) override { file.push_back(text); }
};

}  // namespace vtl::engine::testing
