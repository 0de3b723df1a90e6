// Where the engine's lines go. The session log implements it: a log line is written to the
// log file and, headless, echoed on the console; a file line goes to the log file only.
// Library code never prints; everything it has to say passes through one of these.
#pragma once

#include <string>

namespace vtl::engine {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // A session-log line (headless, the log writer echoes it on the console).
  virtual void WriteLogLine(const std::wstring& text) = 0;
  // A line for the log file only (the failed-call lines of the graph steps).
  virtual void WriteLogFile(const std::wstring& text) = 0;
};

}  // namespace vtl::engine
