/*
 * Gives callers feature masks, per-feature flags, a millisecond clock and a clock-rate estimate,
 * all drawn from vtl::cpu.
 */
#include "filterkit/cpu.h"

// The kit's names for the platform's processor features and clock estimate.

uint32_t cpu_feature_bits_from_cpuid(bool has_cpuid, uint32_t max_leaf, uint32_t edx1, uint32_t ecx1) {
  return vtl::cpu::ChainedSets(vtl::cpu::FeaturesFromCpuid(has_cpuid, max_leaf, edx1, ecx1));
}

void cpu_features(uint32_t* mask) {
  // Clears just the CPU_FEATURE_BITS part before merging the detected sets, so a caller's bits
  // outside it are not cleared.
  if (!mask) return;
  *mask = (*mask & ~CPU_FEATURE_BITS) | vtl::cpu::ChainedSets(vtl::cpu::Detected());
}

void detect_cpu_features(int32_t* mmx, int32_t* sse, int32_t* sse2) {
  uint32_t mask = vtl::cpu::ChainedSets(vtl::cpu::Features());
  if (mmx) *mmx = (mask & CPU_FEATURE_MMX) ? 1 : 0;
  if (sse) *sse = (mask & CPU_FEATURE_SSE) ? 1 : 0;
  if (sse2) *sse2 = (mask & CPU_FEATURE_SSE2) ? 1 : 0;
}

uint32_t time_get_time_ms() { return vtl::cpu::MonotonicMs(); }

uint32_t round_cpu_mhz(uint32_t m) { return vtl::cpu::RoundMhz(m); }

int32_t measure_cpu_mhz() { return vtl::cpu::MeasureMhz(); }
