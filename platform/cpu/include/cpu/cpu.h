// The processor features that choose between the plain and the vector routine sets of the
// codecs and the filter kit. This is the only place that asks the processor.
//
// Override: one process-wide mask of the vector instruction sets that may be reported.
// Features() is Detected() with every set outside the mask removed. The mask starts from the
// environment variable VTL_CPU_MASK when it holds a number (C notation: VTL_CPU_MASK=0 gives
// the plain routines everywhere, 0x7 allows MMX, SSE and SSE2 but nothing later, 0x6f every
// set but AVX2 and AVX-512, 0xef every set but AVX-512), else it allows every set; tests and
// benchmarks change it with SetFeatureMask or ScopedFeatureMask. Routine
// tables are filled when a codec initialises, so a new mask applies from the next install.
// The floating-point unit is not a vector set: it is always reported as the processor has it.
#pragma once

#include <cstdint>

namespace vtl::cpu {

// Feature bits. The vector sets keep the bit order of the CPUID leaf-1 chain; the later sets
// follow the FPU's bit in the order processors gained them.
inline constexpr uint32_t kMmx = 1u << 0;
inline constexpr uint32_t kSse = 1u << 1;
inline constexpr uint32_t kSse2 = 1u << 2;
inline constexpr uint32_t kSse3 = 1u << 3;
inline constexpr uint32_t kFpu = 1u << 4;
inline constexpr uint32_t kSsse3 = 1u << 5;
inline constexpr uint32_t kSse41 = 1u << 6;
// AVX2 counts only when the operating system also saves the 256-bit registers.
inline constexpr uint32_t kAvx2 = 1u << 7;
// AVX-512 as the codecs use it: the foundation with the byte/word, doubleword/quadword and
// vector-length extensions, counted only with AVX2 and when the operating system also saves
// the mask registers and all 32 512-bit registers.
inline constexpr uint32_t kAvx512 = 1u << 8;
inline constexpr uint32_t kVectorSets = kMmx | kSse | kSse2 | kSse3 | kSsse3 | kSse41 | kAvx2 | kAvx512;

// What the processor has, read from CPUID on every call (no caching, so keep it out of inner
// loops: under a hypervisor CPUID traps): each bit as the processor reports it, without any
// rule between them. 0 on a processor without CPUID.
uint32_t Detected();
// Detected() less the vector sets the override hides: what the routine installers go by.
uint32_t Features();

// The override mask (only the vector-set bits count). SetFeatureMask returns the previous one.
uint32_t FeatureMask();
uint32_t SetFeatureMask(uint32_t allowed);

// Sets the mask for a scope and puts the previous one back at its end.
class ScopedFeatureMask {
 public:
  explicit ScopedFeatureMask(uint32_t allowed) : previous_(SetFeatureMask(allowed)) {}
  ~ScopedFeatureMask() { SetFeatureMask(previous_); }
  ScopedFeatureMask(const ScopedFeatureMask&) = delete;
  ScopedFeatureMask& operator=(const ScopedFeatureMask&) = delete;

 private:
  uint32_t previous_;
};

// The feature bits of raw CPUID results (leaf-1 EDX and ECX), so that the decoding can be
// checked for processors this machine is not. No CPUID, or a highest leaf of 0: nothing. This
// form reads the sets of leaf 1's EDX and its SSE3 bit only.
uint32_t FeaturesFromCpuid(bool has_cpuid, uint32_t max_leaf, uint32_t edx1, uint32_t ecx1);

// Every set: the above plus SSSE3 and SSE4.1 (leaf-1 ECX) and AVX2 (leaf-7 EBX, counted only
// when leaf 7 exists, leaf-1 ECX reports AVX and OSXSAVE, and the register-state mask the
// operating system enables, XCR0, holds both the SSE and the AVX state); AVX-512 (leaf-7 EBX
// F, DQ, BW and VL) only with AVX2 and XCR0's opmask and upper ZMM states too.
struct CpuidRegisters {
  bool has_cpuid = false;
  uint32_t max_leaf = 0, edx1 = 0, ecx1 = 0, ebx7 = 0;
  uint64_t xcr0 = 0;
};
uint32_t FeaturesFromRegisters(const CpuidRegisters& r);
// This processor's registers as FeaturesFromRegisters reads them.
CpuidRegisters ReadCpuidRegisters();

// Raw identification, for libraries that answer questions about the vendor and the model:
// whether the processor executes CPUID, and the four registers of one leaf (sub-leaf 0) with
// EAX returned; all zero when there is no CPUID.
bool HasCpuid();
uint32_t Cpuid(uint32_t leaf, uint32_t regs[4]);

// The chained sets MMX, SSE, SSE2, SSE3 of `features`, each kept only when every earlier one
// is there too (SSE2 allowed without SSE is not reported): what the older routine sets go by.
uint32_t ChainedSets(uint32_t features);

// Milliseconds of the monotonic clock (wraps at 2^32).
uint32_t MonotonicMs();
// Estimated processor clock in MHz (the time-stamp counter against the monotonic clock over a
// busy wait of at least 5 ms), rounded to the nearer of the 50 MHz and 200/3 MHz grids.
int32_t MeasureMhz();
// The rounding step of MeasureMhz on a measured value.
uint32_t RoundMhz(uint32_t measured);

}  // namespace vtl::cpu
