#include "cpu/cpu.h"

#include <atomic>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VTL_CPU_X86 1
#endif

namespace vtl::cpu {

namespace {

uint32_t InitialMask() {
  const char* v = std::getenv("VTL_CPU_MASK");
  if (!v || !*v) return kVectorSets;
  char* end = nullptr;
  unsigned long m = std::strtoul(v, &end, 0);
  if (*end != '\0') return kVectorSets;  // not a number: no override
  return static_cast<uint32_t>(m) & kVectorSets;
}

std::atomic<uint32_t>& Mask() {
  static std::atomic<uint32_t> mask{InitialMask()};
  return mask;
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

bool HasCpuid() {
#ifdef VTL_CPU_X86
  // x86-64 always executes CPUID; the compiler's probe flips the ID flag on 32-bit builds.
  return __get_cpuid_max(0, nullptr) != 0;
#else
  return false;
#endif
}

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

uint32_t Detected() {
  if (!HasCpuid()) return 0;
  uint32_t r[4];
  uint32_t max_leaf = Cpuid(0, r);
  if (max_leaf == 0) return 0;
  Cpuid(1, r);
  return FeaturesFromCpuid(true, max_leaf, r[3], r[2]);
}

uint32_t Features() { return Detected() & (Mask().load() | ~kVectorSets); }

uint32_t FeatureMask() { return Mask().load(); }

uint32_t SetFeatureMask(uint32_t allowed) { return Mask().exchange(allowed & kVectorSets); }

}  // namespace vtl::cpu
