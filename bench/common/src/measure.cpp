/*
 * Reads this process's processor time, page faults and memory from Linux, and can pin execution to
 * one core. To get the peak of one stretch of work, call the reset before it and read the peak
 * after.
 */
#include "vtl_bench/measure.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace vtl::bench {

namespace {
// The key includes its colon; stod skips the padding and stops at the unit, so 2048 kB gives 2. A
// missing key gives 0.
double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::stod(line.substr(n)) / 1024.0;  // kB
  return 0;
}
}  // namespace

// Pid 0 means the calling thread; threads it creates later inherit the mask, so pin before
// starting them.
int pin_to_one_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  int core = sched_getcpu();
  if (core < 0 || !CPU_ISSET(core, &allowed)) {
    core = -1;
    for (int c = 0; c < CPU_SETSIZE && core < 0; ++c)
      if (CPU_ISSET(c, &allowed)) core = c;
  }
  if (core < 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0 ? core : -1;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

long minor_page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double resident_mib() { return status_mib("VmRSS:"); }
double peak_mib() { return status_mib("VmHWM:"); }

void reset_peak_memory() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace vtl::bench
