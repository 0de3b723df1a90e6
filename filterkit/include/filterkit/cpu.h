// Processor features and clock estimate for choosing pixel routine sets at run time.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// Feature mask bits: each is set only when every lower bit is set too. The bits are the
// platform's (cpu/cpu.h), whose override mask also governs detect_cpu_features.
constexpr uint32_t CPU_FEATURE_MMX = vtl::cpu::kMmx;
constexpr uint32_t CPU_FEATURE_SSE = vtl::cpu::kSse;
constexpr uint32_t CPU_FEATURE_SSE2 = vtl::cpu::kSse2;
constexpr uint32_t CPU_FEATURE_SSE3 = vtl::cpu::kSse3;
constexpr uint32_t CPU_FEATURE_BITS = 0xFu;
static_assert((vtl::cpu::kVectorSets & 0xFu) == CPU_FEATURE_BITS, "the four chained sets are the low bits");

// Probes the processor and writes bits 0..3 of *mask, keeping bits 4..31.
void cpu_features(uint32_t* mask);

// Hands out the MMX, SSE and SSE2 flags (0 or 1) of cpu_features, after the process-wide
// override mask (vtl::cpu::SetFeatureMask, VTL_CPU_MASK) has removed features; the chain rule
// holds for the result as well, so SSE2 allowed without SSE is not reported.
void detect_cpu_features(int32_t* mmx, int32_t* sse, int32_t* sse2);

// The chain rule applied to raw CPUID results; exposed so the rule can be checked
// for processors this machine is not.
uint32_t cpu_feature_bits_from_cpuid(bool has_cpuid, uint32_t max_leaf, uint32_t edx1, uint32_t ecx1);

// Estimated processor clock in MHz, rounded to the nearer of the 50 MHz and
// 200/3 MHz grids; 0 when no high-resolution counter exists. Busy-waits >= 5 ms.
int32_t measure_cpu_mhz();
// The rounding step of measure_cpu_mhz on a measured value.
uint32_t round_cpu_mhz(uint32_t measured);

// Millisecond clock (monotonic, wraps at 2^32), the counterpart of timeGetTime.
uint32_t time_get_time_ms();
