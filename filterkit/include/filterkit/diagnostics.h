// Diagnostic facilities: the CPU-usage sampler, the (inert) statistics text log and the
// codec's print hook. Nothing enables a TextLog or installs a print sink, so neither writes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "filterkit/os.h"

class TextLog {
 public:
  TextLog() = default;
  ~TextLog();
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;
  // Records the settings and leaves the log disabled; opens no file.
  bool open(const char* path, const wchar_t* title, bool line_numbers);
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool enabled() const { return enabled_; }
  const std::string& path() const { return path_; }

 private:
  void rotate();
  std::string path_;
  std::wstring title_;
  bool line_numbers_ = false;
  int32_t line_count_ = 0;
  int32_t file_counter_ = 0;
  bool enabled_ = false;
  std::ofstream out_;
  vtl::filterkit::OS::CriticalSection lock_;
};

// Process CPU usage in percent of one processor, averaged over the last four samples.
class PerformanceMonitor {
 public:
  struct Clock {
    virtual uint32_t tick_ms() = 0;
    virtual uint64_t process_time_100ns() = 0;  // kernel + user
    virtual ~Clock() = default;
  };
  PerformanceMonitor();
  explicit PerformanceMonitor(Clock* clock);  // for tests; not owned
  void open_log(const char* path);
  int32_t sample();

 private:
  Clock* clock_;
  uint32_t last_tick_ = 0;
  uint32_t last_process_time_ = 0;
  uint32_t ring_[4] = {0, 0, 0, 0};
  uint32_t counter_ = 0;
  TextLog log_;
};

// Print sink of the codec's diagnostics; none is ever installed.
struct DebugPrintSink {
  virtual void reserved() = 0;
  virtual void vprint(const char* format, va_list args) = 0;
  virtual ~DebugPrintSink() = default;
};
void debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The kit's debugger output: the filters' failure texts that no result carries. They go to the
// process's logger at the debug level, whose debugger sink keeps the newest 64 lines.
void OutputDebugStringA(const char* text);
std::vector<std::string> debug_output_lines();
