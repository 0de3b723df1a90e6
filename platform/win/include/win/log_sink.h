// The session log as one of the process logger's sinks (win/log.h): it takes the file-text,
// detail and info levels. Whoever has a line for the session log writes it to the logger (the
// controller's WriteLogLine and WriteLogFile do); the sink decides what each level means for
// it: an info line goes to the log file and, headless, is echoed on the console; a detail line
// goes to the file only; file text goes into the file as it is. A sink is added to the process
// logger by its owner (the controller adds the one it is given) and never called directly
// except through the logger's Write, by code handed the sink as its destination. It sits here,
// below the engine and the console's services, so that both can name it.
#pragma once

#include <string>
#include <string_view>

#include "win/log.h"
#include "win/text.h"

namespace vtl::win {

class LogSink : public LogOutput {
 public:
  static constexpr LogLevel kLowest = LogLevel::kFileText, kHighest = LogLevel::kInfo;

  void Write(LogLevel level, std::string_view text) final {
    switch (level) {
      case LogLevel::kInfo: WriteLogLine(FromUtf8(text)); break;
      case LogLevel::kDetail: WriteLogFile(FromUtf8(text)); break;
      case LogLevel::kFileText: WriteLogText(FromUtf8(text)); break;
      default: break;
    }
  }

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
  // The level an open file takes lines at from now on (0: it takes none and stays open).
  virtual void SetLogLevel(int level) { (void)level; }
  // The name the next OpenLogFile opens (a folder chosen for the log names a new file in it).
  virtual void SetLogName(const std::wstring& name) { (void)name; }
  // A log file is open that takes file text (the graph dump).
  virtual bool IsLogFileOpen() const { return false; }

 protected:
  // A session-log line (headless, the log writer echoes it on the console).
  virtual void WriteLogLine(const std::wstring& text) = 0;
  // A line for the log file only (the failed-call lines of the graph steps).
  virtual void WriteLogFile(const std::wstring& text) = 0;
  // Text for the log file as it is.
  virtual void WriteLogText(const std::wstring& text) { (void)text; }
};

// Text at `level` into the sink a caller was handed as the destination of its lines (none:
// nothing), as the logger hands it on.
inline void WriteTo(LogSink* sink, LogLevel level, const std::wstring& text) {
  if (sink) static_cast<LogOutput*>(sink)->Write(level, ToUtf8(text));
}

}  // namespace vtl::win
