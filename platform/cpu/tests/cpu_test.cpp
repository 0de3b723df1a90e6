#include "cpu/cpu.h"

#include <gtest/gtest.h>

namespace {

using namespace vtl::cpu;

struct CpuidCase {
  bool has_cpuid;
  uint32_t max_leaf, edx, ecx, expected;
};

TEST(CpuDetect, DecodesEachLeafOneBitOnItsOwn) {
  const uint32_t FPU = 1u, MMX = 1u << 23, SSE = 1u << 25, SSE2 = 1u << 26;
  const CpuidCase cases[] = {
      {false, 5, FPU | MMX | SSE | SSE2, 1, 0},                            // no CPUID instruction
      {true, 0, FPU | MMX | SSE | SSE2, 1, 0},                             // highest leaf 0
      {true, 1, FPU | MMX | SSE | SSE2, 1, kFpu | kMmx | kSse | kSse2 | kSse3},
      {true, 1, MMX | SSE2, 0, kMmx | kSse2},                              // no chain between sets
      {true, 1, FPU, 1, kFpu | kSse3},
      {true, 1, ~(FPU | MMX | SSE | SSE2), ~1u, 0},                        // other bits are ignored
  };
  for (const auto& c : cases)
    EXPECT_EQ(FeaturesFromCpuid(c.has_cpuid, c.max_leaf, c.edx, c.ecx), c.expected) << c.edx << " " << c.ecx;
}

TEST(CpuDetect, ProbeAgreesWithTheRawRegisters) {
  uint32_t r[4];
  uint32_t max_leaf = Cpuid(0, r);
  Cpuid(1, r);
  EXPECT_EQ(Detected(), FeaturesFromCpuid(HasCpuid(), max_leaf, r[3], r[2]));
#if defined(__x86_64__)
  // Every x86-64 processor has the FPU, MMX, SSE and SSE2.
  EXPECT_EQ(Detected() & (kFpu | kMmx | kSse | kSse2), kFpu | kMmx | kSse | kSse2);
#endif
}

TEST(CpuOverride, MaskHidesVectorSetsButNeverTheFpuAndIsRestored) {
  const uint32_t before = FeatureMask();
  const uint32_t detected = Detected();
  {
    ScopedFeatureMask all(kVectorSets);
    EXPECT_EQ(Features(), detected);
    {
      ScopedFeatureMask plain(0);
      EXPECT_EQ(FeatureMask(), 0u);
      EXPECT_EQ(Features(), detected & kFpu);
      SetFeatureMask(kMmx | kSse | kFpu | 0x100u);  // only vector-set bits are kept
      EXPECT_EQ(FeatureMask(), kMmx | kSse);
      EXPECT_EQ(Features(), detected & (kFpu | kMmx | kSse));
    }
    EXPECT_EQ(FeatureMask(), kVectorSets);
  }
  EXPECT_EQ(FeatureMask(), before);
}

}  // namespace
