/*
 * Holds a line-oriented text log and a sampler of the process's own CPU load. The sampler reads a
 * clock interface, by default one built on getrusage() and the kit's millisecond tick, and a
 * caller may supply another clock. Each sample is measured against the one before it, so the
 * sampler carries its last readings from call to call. Debug text goes to the vtl::win log.
 */
#include "filterkit/diagnostics.h"

#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "filterkit/cpu.h"
#include "win/log.h"

TextLog::~TextLog() {
  if (out_.is_open()) out_.close();
}

bool TextLog::open(const char* path, const wchar_t* title, bool line_numbers) {
  vtl::filterkit::OS::ScopedLock lk(lock_);
  if (file_counter_ == 0) {
    path_ = path ? std::string(path).substr(0, 260) : std::string();
    title_ = title ? title : L"";
    line_numbers_ = line_numbers;
  }
  enabled_ = false;
  return true;
}

void TextLog::print(const char* format, ...) {
  vtl::filterkit::OS::ScopedLock lk(lock_);
  if (!enabled_ || !out_.good() || !format) return;
  if (line_count_ > 14999) rotate();
  char msg[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  char prefix[64];
  if (line_numbers_) {
    std::snprintf(prefix, sizeof prefix, "%d: ", line_count_);
  } else {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec;
    char tbuf[32];
    ctime_r(&now, tbuf);
    // ctime_r() gives "Www Mmm dd hh:mm:ss yyyy" and a newline; keeping 19 characters drops the
    // year and the newline, and milliseconds are appended.
    std::snprintf(prefix, sizeof prefix, "%.19s.%3hu :", tbuf, static_cast<unsigned short>(ts.tv_nsec / 1000000));
  }
  std::string line = std::string(prefix) + msg;
  if (line.size() > 511) line.resize(511);  // the whole line is cut to 512 characters
  out_ << line << "\n";
  out_.flush();
  ++line_count_;
}

void TextLog::rotate() {
  if (!enabled_) return;
  std::string base = path_.size() > 4 ? path_.substr(0, path_.size() - 4) : std::string();
  char num[16];
  std::snprintf(num, sizeof num, "%05d", file_counter_++);
  out_ << "Closing file\n";
  out_.close();
  std::string next = base + num + ".txt";
  open(next.c_str(), title_.c_str(), true);
  line_count_ = 0;
}

namespace {
struct SystemClock : PerformanceMonitor::Clock {
  uint32_t tick_ms() override { return time_get_time_ms(); }
  uint64_t process_time_100ns() override {
    rusage ru{};
    // Each time fits 32 bits for about 429 seconds of processor time, then wraps; sample() takes
    // differences modulo 2^32, so a wrap between two samples does no harm.
    getrusage(RUSAGE_SELF, &ru);
    auto t100 = [](const timeval& tv) {
      return static_cast<uint64_t>(tv.tv_sec) * 10000000ull + static_cast<uint64_t>(tv.tv_usec) * 10ull;
    };
    // Kernel and user times are summed as 32-bit values, as the sampler keeps them.
    return static_cast<uint32_t>(t100(ru.ru_stime)) + static_cast<uint64_t>(static_cast<uint32_t>(t100(ru.ru_utime)));
  }
};
SystemClock g_system_clock;
}  // namespace

PerformanceMonitor::PerformanceMonitor() : clock_(&g_system_clock) {}
PerformanceMonitor::PerformanceMonitor(Clock* clock) : clock_(clock ? clock : &g_system_clock) {}

void PerformanceMonitor::open_log(const char* path) { log_.open(path, L"Performance", false); }

// Returns the mean of the last four load readings in percent. One millisecond is 10000 units of
// 100 ns, so 250 ms of processor time over 500 ms gives 2500000 / 500 / 100 = 50. Two calls within
// the same tick would divide by zero, so the later one records 0 instead.
int32_t PerformanceMonitor::sample() {
  uint32_t tick = clock_->tick_ms();
  uint32_t t = static_cast<uint32_t>(clock_->process_time_100ns());
  uint32_t s = 0;
  if (tick != last_tick_) s = ((t - last_process_time_) / (tick - last_tick_)) / 100;
  last_tick_ = tick;
  last_process_time_ = t;
  ring_[counter_ % 4] = s;
  ++counter_;
  return static_cast<int32_t>((static_cast<uint64_t>(ring_[0]) + ring_[1] + ring_[2] + ring_[3]) / 4);
}

namespace {
DebugPrintSink* g_print_sink = nullptr;
}

void debug_printf(const char* format, ...) {
  DebugPrintSink* sink = g_print_sink;
  if (!sink || !format) return;
  va_list ap;
  va_start(ap, format);
  sink->vprint(format, ap);
  va_end(ap);
}

void OutputDebugStringA(const char* text) { vtl::win::Log(vtl::win::LogLevel::kDebug, text ? text : ""); }

std::vector<std::string> debug_output_lines() { return vtl::win::DebuggerLines(); }
