// The processor features that choose between the plain and the vector routine sets of the
// codecs and the filter kit. This is the only place that asks the processor.
//
// Override: one process-wide mask of the vector instruction sets that may be reported.
// Features() is Detected() with every set outside the mask removed. The mask starts from the
// environment variable VTL_CPU_MASK when it holds a number (C notation: VTL_CPU_MASK=0 gives
// the plain routines everywhere, 0x7 allows MMX, SSE and SSE2 but not SSE3), else it allows
// every set; tests and benchmarks change it with SetFeatureMask or ScopedFeatureMask. Routine
// tables are filled when a codec initialises, so a new mask applies from the next install.
// The floating-point unit is not a vector set: it is always reported as the processor has it.
#pragma once

#include <cstdint>

namespace vtl::cpu {

// Feature bits. The vector sets keep the bit order of the CPUID leaf-1 chain.
inline constexpr uint32_t kMmx = 1u << 0;
inline constexpr uint32_t kSse = 1u << 1;
inline constexpr uint32_t kSse2 = 1u << 2;
inline constexpr uint32_t kSse3 = 1u << 3;
inline constexpr uint32_t kVectorSets = kMmx | kSse | kSse2 | kSse3;
inline constexpr uint32_t kFpu = 1u << 4;

// What the processor has, read from CPUID on every call (the probe is cheap): each bit as the
// processor reports it, without any rule between them. 0 on a processor without CPUID.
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
// checked for processors this machine is not. No CPUID, or a highest leaf of 0: nothing.
uint32_t FeaturesFromCpuid(bool has_cpuid, uint32_t max_leaf, uint32_t edx1, uint32_t ecx1);

// Raw identification, for libraries that answer questions about the vendor and the model:
// whether the processor executes CPUID, and the four registers of one leaf (sub-leaf 0) with
// EAX returned; all zero when there is no CPUID.
bool HasCpuid();
uint32_t Cpuid(uint32_t leaf, uint32_t regs[4]);

}  // namespace vtl::cpu
