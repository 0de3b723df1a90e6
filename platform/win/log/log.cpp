#include "win/log.h"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace vtl::win {
namespace {

// The terminal: each text written whole and flushed, so lines from several threads never mix
// and a reader of a pipe sees them at once.
class TerminalOutput final : public LogOutput {
 public:
  void Write(LogLevel, std::string_view text) override {
    std::lock_guard<std::mutex> l(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The debugger: the newest lines kept for whoever looks (tests, a dump).
class DebuggerOutput final : public LogOutput {
 public:
  static constexpr size_t kKept = 64;
  void Write(LogLevel, std::string_view text) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (lines_.size() == kKept) lines_.pop_front();
    lines_.emplace_back(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mutex_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Never destroyed, like the logger: threads that outlive main's return may still write.
DebuggerOutput& Debugger() {
  static DebuggerOutput* const debugger = new DebuggerOutput;
  return *debugger;
}

}  // namespace

Logger& Logger::Process() {
  // Never destroyed: threads that outlive main's return may still write a line.
  static Logger* const process = [] {
    auto* logger = new Logger;
    static TerminalOutput* const terminal = new TerminalOutput;
    logger->Add(terminal, LogLevel::kConsole, LogLevel::kConsole);
    logger->Add(&Debugger(), LogLevel::kDebug, LogLevel::kDebug);
    return logger;
  }();
  return *process;
}

void Logger::UpdateMaskLocked() {
  uint32_t mask = 0;
  for (const Entry& e : entries_)
    if (!e.removed)
      for (int l = static_cast<int>(e.lowest); l <= static_cast<int>(e.highest); ++l) mask |= Bit(LogLevel(l));
  mask_.store(mask, std::memory_order_relaxed);
}

bool Logger::Add(LogOutput* out, LogLevel lowest, LogLevel highest) {
  if (!out || lowest > highest) return false;
  std::lock_guard<std::mutex> l(mutex_);
  for (Entry& e : entries_)
    if (e.out == out && !e.removed) {
      ++e.added;
      return true;
    }
  if (entries_.size() == kMaxOutputs) return false;
  entries_.push_back({out, lowest, highest});
  UpdateMaskLocked();
  return true;
}

void Logger::Remove(LogOutput* out) {
  std::unique_lock<std::mutex> l(mutex_);
  for (Entry& e : entries_)
    if (e.out == out && !e.removed && --e.added > 0) return;  // another owner still has it in
  for (Entry& e : entries_)
    if (e.out == out) e.removed = true;
  UpdateMaskLocked();
  // A write that took the sink before it was marked may still be in it.
  idle_.wait(l, [&] {
    return std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.out == out && e.writers; });
  });
  entries_.remove_if([&](const Entry& e) { return e.out == out && e.removed; });
}

void Logger::Write(LogLevel level, std::string_view text) {
  if (!Takes(level)) return;
  Entry* targets[kMaxOutputs];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> l(mutex_);
    for (Entry& e : entries_)
      if (!e.removed && e.lowest <= level && level <= e.highest) {
        ++e.writers;
        targets[n++] = &e;
      }
  }
  for (size_t i = 0; i < n; ++i) targets[i]->out->Write(level, text);
  if (n == 0) return;
  std::lock_guard<std::mutex> l(mutex_);
  bool done = false;
  for (size_t i = 0; i < n; ++i) done |= --targets[i]->writers == 0 && targets[i]->removed;
  if (done) idle_.notify_all();
}

std::vector<std::string> DebuggerLines() {
  Logger::Process();  // the debugger sink is in place from the first look
  return Debugger().Lines();
}

}  // namespace vtl::win
