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
      {false, 5, FPU | MMX | SSE | SSE2, 1, 0},  // no CPUID instruction
      {true, 0, FPU | MMX | SSE | SSE2, 1, 0},   // highest leaf 0
      {true, 1, FPU | MMX | SSE | SSE2, 1, kFpu | kMmx | kSse | kSse2 | kSse3},
      {true, 1, MMX | SSE2, 0, kMmx | kSse2},  // no chain between sets
      {true, 1, FPU, 1, kFpu | kSse3},
      {true, 1, ~(FPU | MMX | SSE | SSE2), ~1u, 0},  // other bits are ignored
  };
  for (const auto& c : cases)
    EXPECT_EQ(FeaturesFromCpuid(c.has_cpuid, c.max_leaf, c.edx, c.ecx), c.expected) << c.edx << " " << c.ecx;
}

// The later sets: SSSE3 and SSE4.1 from leaf 1, AVX2 only with leaf 7, AVX, OSXSAVE and the
// operating system saving both the SSE and the AVX register state; AVX-512 only with AVX2, its
// four extensions and the operating system saving the mask and ZMM registers too.
TEST(CpuDetect, DecodesTheLaterSetsAndAvx2OnlyWithTheOperatingSystemsSupport) {
  const uint32_t SSE2 = 1u << 26, SSSE3 = 1u << 9, SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28;
  const uint32_t AVX2 = 1u << 5, kAvxEcx = SSSE3 | SSE41 | OSXSAVE | AVX;
  const uint32_t AVX512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);  // F, DQ, BW, VL
  struct Case {
    CpuidRegisters r;
    uint32_t expected;
  } cases[] = {
      {{true, 7, SSE2, kAvxEcx, AVX2, 0x7}, kSse2 | kSsse3 | kSse41 | kAvx2},
      {{true, 7, SSE2, SSSE3, ~0u, 0x7}, kSse2 | kSsse3},  // no AVX, no OSXSAVE
      {{true, 7, SSE2, kAvxEcx & ~OSXSAVE, AVX2, 0x7}, kSse2 | kSsse3 | kSse41},
      {{true, 7, SSE2, kAvxEcx, AVX2, 0x3}, kSse2 | kSsse3 | kSse41},   // AVX state not saved
      {{true, 7, SSE2, kAvxEcx, AVX2, 0x5}, kSse2 | kSsse3 | kSse41},   // SSE state not saved
      {{true, 6, SSE2, kAvxEcx, AVX2, 0x7}, kSse2 | kSsse3 | kSse41},   // no leaf 7
      {{true, 7, SSE2, kAvxEcx, ~AVX2, 0x7}, kSse2 | kSsse3 | kSse41},  // no AVX2 bit
      {{true, 0, SSE2, kAvxEcx, AVX2, 0x7}, 0},
      {{true, 7, SSE2, kAvxEcx, AVX2 | AVX512, 0xe7}, kSse2 | kSsse3 | kSse41 | kAvx2 | kAvx512},
      {{true, 7, SSE2, kAvxEcx, AVX2 | AVX512, 0x67}, kSse2 | kSsse3 | kSse41 | kAvx2},  // ZMM16-31 not saved
      {{true, 7, SSE2, kAvxEcx, AVX2 | AVX512, 0xc7}, kSse2 | kSsse3 | kSse41 | kAvx2},  // opmask not saved
      {{true, 7, SSE2, kAvxEcx, AVX2 | (AVX512 & ~(1u << 30)), 0xe7}, kSse2 | kSsse3 | kSse41 | kAvx2},  // no BW
      {{true, 7, SSE2, kAvxEcx, AVX512, 0xe7}, kSse2 | kSsse3 | kSse41},         // not without AVX2
      {{true, 7, SSE2, kAvxEcx, AVX2 | AVX512, 0xe3}, kSse2 | kSsse3 | kSse41},  // AVX state not saved
      {{false, 7, SSE2, kAvxEcx, AVX2, 0x7}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FeaturesFromRegisters(c.r), c.expected)
        << c.r.max_leaf << " " << c.r.ecx1 << " " << c.r.ebx7 << " " << c.r.xcr0;
}

TEST(CpuDetect, ProbeAgreesWithTheRawRegisters) {
  uint32_t r[4];
  uint32_t max_leaf = Cpuid(0, r);
  Cpuid(1, r);
  EXPECT_EQ(Detected() & (kFpu | kMmx | kSse | kSse2 | kSse3), FeaturesFromCpuid(HasCpuid(), max_leaf, r[3], r[2]));
  EXPECT_EQ(Detected(), FeaturesFromRegisters(ReadCpuidRegisters()));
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
      SetFeatureMask(kMmx | kSse | kFpu | 0x200u);  // only vector-set bits are kept
      EXPECT_EQ(FeatureMask(), kMmx | kSse);
      EXPECT_EQ(Features(), detected & (kFpu | kMmx | kSse));
    }
    EXPECT_EQ(FeatureMask(), kVectorSets);
  }
  EXPECT_EQ(FeatureMask(), before);
}

}  // namespace
