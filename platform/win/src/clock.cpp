/*
 * Answers Win32-shaped time calls from POSIX clocks. Tick counts and the performance counter scale
 * one monotonic reading, so setting the system date does not move them; the calendar functions
 * read the realtime clock and break it down as local time or UTC. Process times come from
 * getrusage, converted to 100 ns units and split into FILETIME halves.
 */
#include "win/clock.h"

#include <locale.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

namespace {

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void FillSystemTime(const tm& t, long ns, SYSTEMTIME* st) {
  // tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 gives 2024 and 1.
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ns / 1000000);
}

FILETIME ToFileTime(uint64_t hundred_ns) {
  return FILETIME{static_cast<DWORD>(hundred_ns), static_cast<DWORD>(hundred_ns >> 32)};
}

uint64_t TimevalTo100ns(const timeval& tv) {
  // 1 s and 500000 us give 10000000 + 5000000 = 15000000 units.
  return static_cast<uint64_t>(tv.tv_sec) * 10000000ull + static_cast<uint64_t>(tv.tv_usec) * 10ull;
}

}  // namespace

ULONGLONG GetTickCount64() { return MonotonicNs() / 1000000ull; }
// Wraps to 0 after 2^32 ms, about 49.7 days; unsigned differences of shorter spans stay right
// across the wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
DWORD timeGetTime() { return GetTickCount(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  count->QuadPart = static_cast<LONGLONG>(MonotonicNs());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  // Must match the unit of QueryPerformanceCounter, which counts nanoseconds.
  frequency->QuadPart = 1000000000;
  return TRUE;
}

void GetLocalTime(SYSTEMTIME* st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, st);
}

void GetSystemTime(SYSTEMTIME* st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, ts.tv_nsec, st);
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  // Only the pseudo-handle from GetCurrentProcess is accepted, since getrusage is asked about the
  // calling process alone.
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (creation) *creation = ToFileTime(0);
  if (exit) *exit = ToFileTime(0);
  if (kernel) *kernel = ToFileTime(TimevalTo100ns(ru.ru_stime));
  if (user) *user = ToFileTime(TimevalTo100ns(ru.ru_utime));
  return TRUE;
}

namespace vtl::win {

std::string FormatLocalTime(const char* format) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  time_t now = time(nullptr);
  tm t;
  localtime_r(&now, &t);
  char buf[512];
  // Returns 0 when the text and its NUL exceed 512 bytes, so the result is then empty, not cut
  // short.
  size_t n = strftime_l(buf, sizeof buf, format ? format : "", &t, c_locale);
  return std::string(buf, n);
}

}  // namespace vtl::win
