/*
 * Checks the helpers under the filters: CPU feature detection and clock rounding, aligned
 * allocation, and the AudioSpecificConfig writer for AAC. Many of the tests run tables of inputs
 * with fixed answers. The feature tests keep three layers apart: decoding raw CPUID values,
 * probing the real processor, and detection limited by the process-wide mask.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "filterkit/aac_config.h"
#include "filterkit/aligned_memory.h"
#include "filterkit/cpu.h"
#include "ffmpeg_util.h"

namespace {

struct CpuidCase {
  bool has_cpuid;
  uint32_t max_leaf, edx, ecx, expected;
};

TEST(CpuFeatures, ChainRuleOverRawCpuid) {
  const uint32_t MMX = 1u << 23, SSE = 1u << 25, SSE2 = 1u << 26;
  // The features form a chain: one counts only if all before it are present. Bits 23 and 26
  // without 25 report just MMX, 0x1, while the full chain gives 0xF, with SSE3 taken from bit 0 of
  // ecx.
  const CpuidCase cases[] = {
      {false, 5, MMX | SSE | SSE2, 1, 0},   // no CPUID instruction
      {true, 0, MMX | SSE | SSE2, 1, 0},    // highest leaf 0
      {true, 1, MMX | SSE | SSE2, 1, 0xF},  // everything
      {true, 1, MMX | SSE2, 1, 0x1},        // SSE2 without SSE
      {true, 1, SSE | SSE2, 1, 0x0},        // SSE without MMX
      {true, 1, MMX | SSE, 1, 0x3},         // SSE3 without SSE2
      {true, 1, MMX | SSE | SSE2, 0, 0x7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpu_feature_bits_from_cpuid(c.has_cpuid, c.max_leaf, c.edx, c.ecx), c.expected) << c.edx << " " << c.ecx;
}

TEST(CpuFeatures, KeepsHighBitsAndOverrideRemovesFeatures) {
  uint32_t mask = 0xABCD0000u;
  cpu_features(&mask);
  EXPECT_EQ(mask & 0xFFFFFFF0u, 0xABCD0000u);
  int32_t mmx = -1, sse = -1, sse2 = -1;
  detect_cpu_features(&mmx, &sse, &sse2);
#if defined(__x86_64__)
  EXPECT_EQ(mmx, 1);
  EXPECT_EQ(sse2, 1);
#endif
  {
    vtl::cpu::ScopedFeatureMask allowed(CPU_FEATURE_MMX | CPU_FEATURE_SSE2);  // SSE2 without SSE is not reported
    detect_cpu_features(&mmx, &sse, &sse2);
    EXPECT_EQ(sse, 0);
    EXPECT_EQ(sse2, 0);
    vtl::cpu::SetFeatureMask(0);
    detect_cpu_features(&mmx, &sse, &sse2);
    EXPECT_EQ(mmx + sse + sse2, 0);
#if defined(__x86_64__)
    uint32_t probed = 0;  // the probe itself reports the processor, whatever the override
    cpu_features(&probed);
    EXPECT_EQ(probed & 0x7u, 0x7u);
#endif
  }
  detect_cpu_features(&mmx, &sse, &sse2);
#if defined(__x86_64__)
  EXPECT_EQ(mmx, 1);
#endif
}

TEST(CpuClock, RoundsToNearerGrid) {
  // The answers fit the nearer of the multiples of 50 and of 66 2/3: 660 is 10 from 650 but about
  // 7 from 666.7, and 2833 is 17 from 2850 but 33 from 2866.7. A tie such as 25 goes to 0.
  const uint32_t cases[][2] = {{0, 0},       {1, 0},       {24, 0},      {25, 0},      {33, 50},     {660, 667},
                               {666, 667},   {700, 700},   {733, 733},   {1066, 1066}, {1995, 2000}, {2660, 2666},
                               {2667, 2666}, {2833, 2850}, {2992, 3000}, {3192, 3200}};
  for (const auto& c : cases) EXPECT_EQ(round_cpu_mhz(c[0]), c[1]) << c[0];
}

TEST(CpuClock, MeasuresAPlausibleClock) {
  int32_t mhz = measure_cpu_mhz();
  EXPECT_GT(mhz, 100);
  EXPECT_LT(mhz, 10000);
}

TEST(AlignedMemory, AlignmentHeaderAndRelease) {
  for (int32_t align : {4, 8, 16, 32, 64, 4096}) {
    for (int32_t size : {0, 1, 7, 100, 100000}) {
      auto* p = static_cast<uint8_t*>(aligned_malloc(align, size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      // The release has to work after every byte of the block was overwritten, so its bookkeeping
      // must lie outside the block.
      std::memset(p, 0xA5, static_cast<size_t>(size));  // the whole block is usable (ASan checks)
      aligned_free(p);
    }
  }
  EXPECT_EQ(aligned_malloc(24, 10), nullptr);  // not a power of two
  EXPECT_EQ(aligned_malloc(0, 10), nullptr);
  EXPECT_EQ(aligned_malloc(32, -1), nullptr);
  aligned_free(nullptr);
}

TEST(AlignedMemory, HeaderAllocators) {
  auto* p = static_cast<uint8_t*>(calloc_with_header(10, 7));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(p[i], 0);
  aligned_free(p);
  void* q = malloc_with_header(33);
  ASSERT_NE(q, nullptr);
  std::memset(q, 1, 33);
  aligned_free(q);
  // The product is 2 to the power 32, which wraps to 0 in 32 bits; a block of that size would be
  // far too small.
  EXPECT_EQ(calloc_with_header(0x10000, 0x10000), nullptr);  // product does not fit
  EXPECT_EQ(calloc_with_header(-1, 4), nullptr);
}

struct AscCase {
  int32_t size, ot, rate, ch;
  bool sbr, ps;
  std::vector<uint8_t> bytes;
};

TEST(AacConfig, Layouts) {
  // An empty byte list means the call must return 0. A size of 4 is refused even for the plain
  // form, which takes 2 bytes; 5, the length of the SBR form, is the smallest size accepted here.
  const AscCase cases[] = {
      {1024, 2, 44100, 2, false, false, {0x12, 0x10}},
      {1024, 2, 44100, 2, true, false, {0x13, 0x90, 0x56, 0xE5, 0xA0}},
      {1024, 2, 44100, 2, true, true, {0x13, 0x88, 0x56, 0xE5, 0xA0}},
      {1024, 2, 22050, 1, false, false, {0x13, 0x88}},
      {1024, 2, 12000, 1, true, false, {0x14, 0x88}},  // no half-rate core: plain form
      {5, 2, 48000, 6, false, false, {0x11, 0xB0}},
      {4, 2, 44100, 2, false, false, {}},
      {1024, 2, 44100, 15, false, false, {}},
      {1024, 2, 44100, 0, false, false, {}},
      {1024, 32, 44100, 2, false, false, {}},
      {1024, 2, 0, 2, false, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(static_cast<size_t>(c.size), 0xEE);
    int32_t n = make_audio_specific_config(buf.data(), c.size, c.ot, c.rate, c.ch, c.sbr, c.ps);
    ASSERT_EQ(n, static_cast<int32_t>(c.bytes.size())) << c.rate << " " << c.ch;
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buf.begin()));
    // The rest of the buffer must be zero, and after a refused call that is the whole buffer.
    for (size_t i = c.bytes.size(); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << "buffer not zeroed";
  }
  EXPECT_EQ(make_audio_specific_config(nullptr, 10, 2, 44100, 2, false, false), 0);
}

TEST(AacConfig, SamplingIndexThresholds) {
  // The limits lie near the geometric mean of neighbouring standard rates: the root of 48000 *
  // 44100 is about 46009, so 46009 gives index 3 and 46008 gives 4. Anything from 9390 down to 1
  // stays at 11.
  const int32_t cases[][2] = {{96000, 0}, {92017, 0}, {92016, 1},  {44000, 4}, {47000, 3}, {46009, 3},
                              {46008, 4}, {11502, 9}, {11501, 10}, {9391, 10}, {9390, 11}, {1, 11}};
  for (const auto& c : cases) EXPECT_EQ(aac_sampling_index(c[0]), c[1]) << c[0];
}

}  // namespace
