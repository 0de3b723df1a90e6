// Processor features and clock estimate for choosing pixel routine sets at run time.
#pragma once

#include <cstdint>

// Feature mask bits: each is set only when every lower bit is set too.
constexpr uint32_t CPU_FEATURE_MMX = 1u << 0;
constexpr uint32_t CPU_FEATURE_SSE = 1u << 1;
constexpr uint32_t CPU_FEATURE_SSE2 = 1u << 2;
constexpr uint32_t CPU_FEATURE_SSE3 = 1u << 3;
constexpr uint32_t CPU_FEATURE_BITS = 0xFu;

// Probes the processor and writes bits 0..3 of *mask, keeping bits 4..31.
void cpu_features(uint32_t* mask);

// Hands out the MMX, SSE and SSE2 flags (0 or 1) of cpu_features, after the
// process-wide override mask (when enabled) has removed features.
void detect_cpu_features(int32_t* mmx, int32_t* sse, int32_t* sse2);

// Process-wide override from the global settings: while enabled, only the features
// whose bits are set in mask are reported (a feature the processor lacks is never
// reported). Lets tests and users force the plain routine sets.
void set_cpu_feature_override(bool enabled, uint32_t mask);
bool get_cpu_feature_override(uint32_t* mask);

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
