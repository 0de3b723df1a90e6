// The process's one logger: every line the program has to say, whoever says it, is written here
// at a level, and goes to the sinks that take that level. A sink takes a range of levels.
//
// From the start the process's logger has two sinks: the terminal (standard output) takes the
// console level, and the debugger lines are kept in memory (the newest 64), since the platform
// has no debugger channel. The session log (win/log_sink.h) is the sink of the file-text,
// detail and info levels while it lives; with no sink for a level, a line of that level costs
// one atomic load.
//
// Texts are UTF-8 and passed on unchanged: a line carries its own line end where it has one.
// Thread-safe. A sink is called without the logger's lock held, so a sink may write to the
// logger again (the session log echoes its lines on the terminal); it must serialise its own
// writes. This library links nothing else of the platform, so every module may use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vtl::win {

enum class LogLevel : int {
  kDebug = 0,  // debugger output: traces for a developer, never shown to an operator
  kFileText,   // text for the session log file as it is, without a time stamp (the graph dump)
  kDetail,     // the session log file only (the failed calls of the graph steps)
  kInfo,       // a session-log line: the file and, headless, its echo on the terminal
  kConsole,    // what the program prints on its terminal (usage, command answers)
};

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(LogLevel level, std::string_view text) = 0;
};

// A sink that hands each line to a function.
class LogFunction : public LogOutput {
 public:
  explicit LogFunction(std::function<void(LogLevel, std::string_view)> f) : f_(std::move(f)) {}
  void Write(LogLevel level, std::string_view text) override { f_(level, text); }

 private:
  std::function<void(LogLevel, std::string_view)> f_;
};

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process's logger, with the terminal and the debugger sinks.
  static Logger& Process();

  static constexpr size_t kMaxOutputs = 16;
  // `out` takes the levels from `lowest` to `highest`; not owned: it stays valid until removed.
  // A sink added again while it is in (by each of two owners) still takes each line once, with
  // the range it was first added with, and stays until it is removed as often as it was added.
  // False for an empty range or when the logger already has kMaxOutputs sinks.
  bool Add(LogOutput* out, LogLevel lowest, LogLevel highest);
  // The last removal returns once no line is being written to `out` any more (writes into other
  // sinks are not waited for). Never from inside `out`'s own Write.
  void Remove(LogOutput* out);
  // Some sink takes `level`: callers skip formatting a line that nobody reads.
  bool Takes(LogLevel level) const { return (mask_.load(std::memory_order_relaxed) & Bit(level)) != 0; }
  void Write(LogLevel level, std::string_view text);

 private:
  struct Entry {
    LogOutput* out;
    LogLevel lowest, highest;
    int added = 1;         // Add calls not yet matched by a Remove
    int writers = 0;       // writes into this sink in progress outside the lock
    bool removed = false;  // takes no new line; erased once its writers are done
  };
  static uint32_t Bit(LogLevel level) { return 1u << static_cast<int>(level); }
  void UpdateMaskLocked();

  std::atomic<uint32_t> mask_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<Entry> entries_;  // stable: a write holds its entries across the calls
};

// The process's logger.
inline void Log(LogLevel level, std::string_view text) { Logger::Process().Write(level, text); }
inline bool LogTakes(LogLevel level) { return Logger::Process().Takes(level); }

// Adds a sink to the process's logger for the life of this object.
class ScopedLogOutput {
 public:
  ScopedLogOutput(LogOutput* out, LogLevel lowest, LogLevel highest) : out_(out) {
    Logger::Process().Add(out_, lowest, highest);
  }
  ~ScopedLogOutput() { Logger::Process().Remove(out_); }
  ScopedLogOutput(const ScopedLogOutput&) = delete;
  ScopedLogOutput& operator=(const ScopedLogOutput&) = delete;

 private:
  LogOutput* out_;
};

// The debugger lines the process's logger has kept, oldest first (at most the newest 64).
std::vector<std::string> DebuggerLines();

}  // namespace vtl::win
