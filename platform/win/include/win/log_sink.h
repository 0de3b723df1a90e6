// Where a session's lines go. The session log implements it: a log line is written to the
// log file and, headless, echoed on the console; a file line goes to the log file only.
// Library code never prints; everything it has to say passes through the process's logger
// (win/log.h), or through one of these where it writes a session's own lines. The controller
// is the logger's sink for the detail and info levels and writes what it takes into its
// LogSink, so the devices' lines reach the session log too. It sits here, below the engine and
// the console's services, so that both can name it.
#pragma once

#include <ostream>
#include <string>

namespace vtl::win {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // A session-log line (headless, the log writer echoes it on the console).
  virtual void WriteLogLine(const std::wstring& text) = 0;
  // A line for the log file only (the failed-call lines of the graph steps).
  virtual void WriteLogFile(const std::wstring& text) = 0;
  // Opens the session log file at the given log level: the name the sink was given, or else
  // the default name in `default_folder`. A text about an earlier log moved aside is left in
  // `note`. False when no file could be opened. Sinks without a file of their own answer true.
  virtual bool OpenLogFile(const std::wstring& default_folder, int level, std::wstring& note) {
    (void)default_folder;
    (void)level;
    note.clear();
    return true;
  }
  virtual void CloseLogFile() {}
  // The name the next OpenLogFile opens (a folder chosen for the log names a new file in it).
  virtual void SetLogName(const std::wstring& name) { (void)name; }
  // The open log file as a stream (the graph dump goes there), or null.
  virtual std::wostream* LogStream() { return nullptr; }
};

}  // namespace vtl::win
