#include "filterkit/cpu.h"

#include <atomic>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define VTL_X86 1
#endif

namespace {
std::atomic<uint32_t> g_override{0};  // bit 31: enabled; bits 0..3: allowed features
constexpr uint32_t kOverrideOn = 0x80000000u;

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
  if (!has_cpuid || max_leaf == 0) return 0;
  uint32_t raw = 0;
  if (edx1 & (1u << 23)) raw |= CPU_FEATURE_MMX;
  if (edx1 & (1u << 25)) raw |= CPU_FEATURE_SSE;
  if (edx1 & (1u << 26)) raw |= CPU_FEATURE_SSE2;
  if (ecx1 & 1u) raw |= CPU_FEATURE_SSE3;
  return chain(raw);
}

void cpu_features(uint32_t* mask) {
  if (!mask) return;
  uint32_t bits = 0;
#ifdef VTL_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  // x86-64 always has CPUID; __get_cpuid_max reports 0 when the instruction is missing.
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf != 0 && __get_cpuid(1, &a, &b, &c, &d)) {
    bits = cpu_feature_bits_from_cpuid(true, max_leaf, d, c);
  }
#endif
  *mask = (*mask & ~CPU_FEATURE_BITS) | bits;
}

void set_cpu_feature_override(bool enabled, uint32_t mask) {
  g_override.store(enabled ? (kOverrideOn | (mask & CPU_FEATURE_BITS)) : 0u);
}

bool get_cpu_feature_override(uint32_t* mask) {
  uint32_t v = g_override.load();
  if (mask) *mask = v & CPU_FEATURE_BITS;
  return (v & kOverrideOn) != 0;
}

void detect_cpu_features(int32_t* mmx, int32_t* sse, int32_t* sse2) {
  uint32_t mask = 0;
  cpu_features(&mask);
  uint32_t ov = g_override.load();
  if (ov & kOverrideOn) mask = chain(mask & ov & CPU_FEATURE_BITS);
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
