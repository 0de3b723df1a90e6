// Measuring helpers of the benchmarks: one core, wall time, peak resident memory.
#pragma once

#include <chrono>

namespace vtl::bench {

// Restricts the process's calling thread, and every thread it starts afterwards, to one core:
// the one it runs on when that core is in its allowed set. Returns the core (-1 on failure).
int pin_to_one_core();

// Resident memory now and its peak since the start or the last reset_peak_memory, in MiB.
double resident_mib();
double peak_mib();
// Starts a new peak from the current resident size (Linux 4.0 and later).
void reset_peak_memory();

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor time of every thread of the process so far, in seconds: on a shared machine it
// leaves out the time other processes took from the core.
double process_cpu_seconds();
// Minor page faults of the process so far.
long minor_page_faults();

}  // namespace vtl::bench
