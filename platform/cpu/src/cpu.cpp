/*
 * Turns CPUID results into the feature bits that routine installers read, and estimates the
 * processor clock. ReadCpuidRegisters gathers the raw registers, FeaturesFromRegisters decodes
 * them without touching the processor, and Features filters the result through one process-wide
 * atomic mask. CPUID is read afresh on each query, while the mask persists between calls. The
 * clock estimate shares only the monotonic timer with MonotonicMs.
 */
#include "cpu/cpu.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define VTL_CPU_X86 1
#endif

namespace vtl::cpu {

namespace {

uint32_t InitialMask() {
  // Base 0 accepts decimal, octal and 0x forms. Trailing text such as "0x7z" leaves end short of
  // the terminator, so every set stays allowed.
  const char* v = std::getenv("VTL_CPU_MASK");
  if (!v || !*v) return kVectorSets;
  char* end = nullptr;
  unsigned long m = std::strtoul(v, &end, 0);
  if (*end != '\0') return kVectorSets;  // not a number: no override
  return static_cast<uint32_t>(m) & kVectorSets;
}

std::atomic<uint32_t>& Mask() {
  // Initialised on first use, so the environment is read once; changing the variable later has no
  // effect.
  static std::atomic<uint32_t> mask{InitialMask()};
  return mask;
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ReadTsc() {
#ifdef VTL_CPU_X86
  return __rdtsc();
#else
  return MonotonicNs();
#endif
}

}  // namespace

uint32_t FeaturesFromCpuid(bool has_cpuid, uint32_t max_leaf, uint32_t edx1, uint32_t ecx1) {
  if (!has_cpuid || max_leaf == 0) return 0;
  uint32_t f = 0;
  if (edx1 & 1u) f |= kFpu;
  if (edx1 & (1u << 23)) f |= kMmx;
  if (edx1 & (1u << 25)) f |= kSse;
  if (edx1 & (1u << 26)) f |= kSse2;
  if (ecx1 & 1u) f |= kSse3;
  return f;
}

uint32_t FeaturesFromRegisters(const CpuidRegisters& r) {
  if (!r.has_cpuid || r.max_leaf == 0) return 0;
  uint32_t f = FeaturesFromCpuid(true, r.max_leaf, r.edx1, r.ecx1);
  if (r.ecx1 & (1u << 9)) f |= kSsse3;
  if (r.ecx1 & (1u << 19)) f |= kSse41;
  const bool avx = (r.ecx1 & (1u << 28)) != 0, osxsave = (r.ecx1 & (1u << 27)) != 0;
  const bool ymm_saved = (r.xcr0 & 0x6) == 0x6;  // SSE (bit 1) and AVX (bit 2) state
  if (r.max_leaf >= 7 && avx && osxsave && ymm_saved && (r.ebx7 & (1u << 5))) f |= kAvx2;
  // F (16), DQ (17), BW (30), VL (31); opmask (5), upper halves of ZMM0-15 (6), ZMM16-31 (7).
  const uint32_t avx512_bits = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  // Testing kAvx2 in f carries over the leaf-7, OSXSAVE and YMM checks. XCR0 of 0x67 passes those
  // but gives 0x60 here, so AVX2 is reported without AVX-512.
  if ((f & kAvx2) && (r.ebx7 & avx512_bits) == avx512_bits && (r.xcr0 & 0xe0) == 0xe0) f |= kAvx512;
  return f;
}

bool HasCpuid() {
#ifdef VTL_CPU_X86
  // x86-64 always executes CPUID; the compiler's probe flips the ID flag on 32-bit builds.
  return __get_cpuid_max(0, nullptr) != 0;
#else
  return false;
#endif
}

// Leaf is not compared with the highest one; callers check that first, as ReadCpuidRegisters does
// for leaf 7.
uint32_t Cpuid(uint32_t leaf, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#ifdef VTL_CPU_X86
  if (!HasCpuid()) return 0;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, 0, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#else
  (void)leaf;
#endif
  return regs[0];
}

CpuidRegisters ReadCpuidRegisters() {
  CpuidRegisters c;
  if (!HasCpuid()) return c;
  c.has_cpuid = true;
  uint32_t r[4];
  c.max_leaf = Cpuid(0, r);
  if (c.max_leaf == 0) return c;
  Cpuid(1, r);
  c.edx1 = r[3];
  c.ecx1 = r[2];
  if (c.max_leaf >= 7) {
    Cpuid(7, r);
    c.ebx7 = r[1];
  }
#ifdef VTL_CPU_X86
  // XGETBV faults unless the operating system has enabled it, which OSXSAVE reports.
  if (c.ecx1 & (1u << 27)) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    c.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
#endif
  return c;
}

uint32_t Detected() { return FeaturesFromRegisters(ReadCpuidRegisters()); }

// OR-ing in ~kVectorSets lets the FPU bit through whatever the mask holds.
uint32_t Features() { return Detected() & (Mask().load() | ~kVectorSets); }

uint32_t FeatureMask() { return Mask().load(); }

// The exchange stores and returns the old mask in one atomic step; ScopedFeatureMask restores from
// that value.
uint32_t SetFeatureMask(uint32_t allowed) { return Mask().exchange(allowed & kVectorSets); }

uint32_t ChainedSets(uint32_t features) {
  uint32_t out = 0;
  for (uint32_t bit : {kMmx, kSse, kSse2, kSse3}) {
    // Stops at the first gap: MMX with SSE2 but no SSE yields MMX alone.
    if (!(features & bit)) break;
    out |= bit;
  }
  return out;
}

uint32_t MonotonicMs() { return static_cast<uint32_t>(MonotonicNs() / 1000000ull); }

uint32_t RoundMhz(uint32_t m) {
  uint32_t r50 = ((m + 25) / 50) * 50;
  uint32_t n = (3 * m + 100) / 200;
  uint32_t r66 = (200 * n) / 3;
  uint32_t d50 = r50 > m ? r50 - m : m - r50;
  uint32_t d66 = r66 > m ? r66 - m : m - r66;
  // A tie goes to the 200/3 grid. For 660, r50 is 650 and r66 is 666, so the result is 667; other
  // truncated values, such as 466, stay.
  if (d50 < d66) return r50;
  return r66 == 666 ? 667 : r66;
}

int32_t MeasureMhz() {
  // The monotonic clock stands in for the performance counter, at 1 GHz.
  const uint64_t freq = 1000000000ull;
  uint64_t c0 = MonotonicNs();
  uint64_t s0 = ReadTsc();
  uint32_t t0 = MonotonicMs();
  // From 0xFFFFFFFB on, t0 + 5 would wrap past 2^32, so the wait is skipped.
  if (t0 < 0xFFFFFFFBu) {
    while (MonotonicMs() < t0 + 5) {
    }
  }
  uint64_t c1 = MonotonicNs();
  uint64_t s1 = ReadTsc();
  // Unsigned subtraction stays correct when the low 32 bits wrap once between readings.
  uint32_t ticks = static_cast<uint32_t>(s1) - static_cast<uint32_t>(s0);
  uint32_t counts = static_cast<uint32_t>(c1) - static_cast<uint32_t>(c0);
  uint32_t f = static_cast<uint32_t>(freq);
  uint32_t m = 0;
  if (counts != 0) {
    // For example, 15,000,000 ticks over 5,000,000 ns gives 3000 MHz.
    double v = static_cast<double>(ticks) * static_cast<double>(f) / static_cast<double>(counts) * 0.000001;
    m = static_cast<uint32_t>(static_cast<int64_t>(v));
  }
  return static_cast<int32_t>(RoundMhz(m));
}

}  // namespace vtl::cpu
