// Monotonic clocks, local time and process times.
#pragma once

#include <string>

#include "win/types.h"

// Milliseconds of a monotonic clock (wraps after 49.7 days, as on Win32).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
DWORD timeGetTime();
// Nanosecond ticks of the monotonic clock; the frequency is 1,000,000,000.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);

// Process times: creation and exit as UTC file times, kernel and user as 100 ns durations.
// Only the current process (GetCurrentProcess(), or a handle of this process) is answered.
HANDLE GetCurrentProcess();
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);

namespace vtl::win {
// The local time formatted with strftime in the C locale (English day and month names),
// whatever the user's locale.
std::string FormatLocalTime(const char* format);
}  // namespace vtl::win
