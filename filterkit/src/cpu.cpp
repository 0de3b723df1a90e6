#include "filterkit/cpu.h"

#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define VTL_X86 1
#endif

namespace {
uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t read_tsc() {
#ifdef VTL_X86
  return __rdtsc();
#else
  return monotonic_ns();
#endif
}

uint32_t chain(uint32_t bits) {
  uint32_t out = 0;
  for (uint32_t b = 0; b < 4; ++b) {
    if (!(bits & (1u << b))) break;
    out |= 1u << b;
  }
  return out;
}
}  // namespace

uint32_t cpu_feature_bits_from_cpuid(bool has_cpuid, uint32_t max_leaf, uint32_t edx1, uint32_t ecx1) {
  return chain(vtl::cpu::FeaturesFromCpuid(has_cpuid, max_leaf, edx1, ecx1) & CPU_FEATURE_BITS);
}

void cpu_features(uint32_t* mask) {
  if (!mask) return;
  *mask = (*mask & ~CPU_FEATURE_BITS) | chain(vtl::cpu::Detected() & CPU_FEATURE_BITS);
}

void detect_cpu_features(int32_t* mmx, int32_t* sse, int32_t* sse2) {
  uint32_t mask = chain(vtl::cpu::Features() & CPU_FEATURE_BITS);
  if (mmx) *mmx = (mask & CPU_FEATURE_MMX) ? 1 : 0;
  if (sse) *sse = (mask & CPU_FEATURE_SSE) ? 1 : 0;
  if (sse2) *sse2 = (mask & CPU_FEATURE_SSE2) ? 1 : 0;
}

uint32_t time_get_time_ms() { return static_cast<uint32_t>(monotonic_ns() / 1000000ull); }

uint32_t round_cpu_mhz(uint32_t m) {
  uint32_t r50 = ((m + 25) / 50) * 50;
  uint32_t n = (3 * m + 100) / 200;
  uint32_t r66 = (200 * n) / 3;
  uint32_t d50 = r50 > m ? r50 - m : m - r50;
  uint32_t d66 = r66 > m ? r66 - m : m - r66;
  if (d50 < d66) return r50;
  return r66 == 666 ? 667 : r66;
}

int32_t measure_cpu_mhz() {
  // The monotonic clock stands in for the performance counter, at 1 GHz.
  const uint64_t freq = 1000000000ull;
  uint64_t c0 = monotonic_ns();
  uint64_t s0 = read_tsc();
  uint32_t t0 = time_get_time_ms();
  if (t0 < 0xFFFFFFFBu) {
    while (time_get_time_ms() < t0 + 5) {
    }
  }
  uint64_t c1 = monotonic_ns();
  uint64_t s1 = read_tsc();
  uint32_t ticks = static_cast<uint32_t>(s1) - static_cast<uint32_t>(s0);
  uint32_t counts = static_cast<uint32_t>(c1) - static_cast<uint32_t>(c0);
  uint32_t f = static_cast<uint32_t>(freq);
  uint32_t m = 0;
  if (counts != 0) {
    double v = static_cast<double>(ticks) * static_cast<double>(f) / static_cast<double>(counts) * 0.000001;
    m = static_cast<uint32_t>(static_cast<int64_t>(v));
  }
  return static_cast<int32_t>(round_cpu_mhz(m));
}
