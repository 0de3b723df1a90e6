// The encoder's SIMD routines against their plain forms: forward transform, coding quantiser
// (levels and non-zero counts), residual forming, the block-matching measures and the
// sub-pixel prediction, on the inputs the encoder produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/dsp.h"
#include "cpu/cpu.h"
#include "common/tables.h"
#include "common/frame.h"
#include "encoder/enc_dsp.h"
#include "encoder/quantizer.h"

namespace vtl::vp6 {
namespace {

class EncoderSimd : public ::testing::Test {
 protected:
  void SetUp() override {
    InitVp6();
    if (!(vtl::cpu::Detected() & vtl::cpu::kSse2)) GTEST_SKIP() << "no SSE2";
  }
};

// The SIMD sets by name, for the traces of tests that run several.
const char* SetName(const EncoderDsp* set) {
  return set == &Sse2EncoderDsp()     ? "SSE2"
         : set == &Avx2EncoderDsp()   ? "AVX2"
         : set == &Avx512EncoderDsp() ? "AVX-512"
                                      : "plain";
}

// The SSE2 form's result into simd, after checking that the AVX2 form (where the processor has
// it) gives the same, and that every set's two-block transform gives each block what the
// one-block form gives (the block beside it is its mirror image, so that the two differ).
void TransformBoth(const int16_t* residual, int16_t* plain, int16_t* simd) {
  int16_t a[64], b[64], c[64], avx2[64];
  std::memcpy(a, residual, sizeof(a));
  std::memcpy(b, residual, sizeof(b));
  std::memcpy(c, residual, sizeof(c));
  ForwardTransformPlain(a, plain);
  ForwardTransformSse2(b, simd);
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) {
    Avx2EncoderDsp().fdct_block(c, avx2);
    EXPECT_EQ(0, std::memcmp(avx2, simd, sizeof(avx2))) << "AVX2 transform";
  }
  int16_t mirror[64], mirrored[64];
  for (int k = 0; k < 64; ++k) mirror[k] = residual[(k & ~7) + 7 - (k & 7)];
  std::memcpy(a, mirror, sizeof(a));
  ForwardTransformPlain(a, mirrored);
  std::vector<const EncoderDsp*> sets = {&PlainEncoderDsp(), &Sse2EncoderDsp()};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) sets.push_back(&Avx2EncoderDsp());
  if (vtl::cpu::Detected() & vtl::cpu::kAvx512) sets.push_back(&Avx512EncoderDsp());
  for (const EncoderDsp* set : sets) {
    int16_t out0[64], out1[64];
    std::memcpy(a, residual, sizeof(a));
    std::memcpy(b, mirror, sizeof(b));
    set->FdctPair(a, b, out0, out1);
    EXPECT_EQ(0, std::memcmp(out0, plain, sizeof(out0))) << "first block of the pair";
    EXPECT_EQ(0, std::memcmp(out1, mirrored, sizeof(out1))) << "second block of the pair";
  }
}

// The basis patterns at full amplitude drive each coefficient, and so the 16-bit sums of the
// SIMD form, to their extremes; random blocks cover the truncation of negative products.
TEST_F(EncoderSimd, ForwardTransformMatchesPlainOnEveryResidualRange) {
  std::vector<std::vector<int16_t>> blocks;
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v)
      for (int sign : {1, -1}) {
        std::vector<int16_t> blk(64);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            double c = std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
            blk[y * 8 + x] = static_cast<int16_t>(c >= 0 ? 255 * sign : -255 * sign);
          }
        blocks.push_back(blk);
      }
  std::mt19937 rng(7);
  for (int amp : {1, 3, 20, 255})
    for (int i = 0; i < 3000; ++i) {
      std::uniform_int_distribution<int> d(-amp, amp);
      std::vector<int16_t> blk(64);
      for (auto& x : blk) x = static_cast<int16_t>(d(rng));
      blocks.push_back(blk);
    }
  for (size_t i = 0; i < blocks.size(); ++i) {
    int16_t p[64], s[64];
    TransformBoth(blocks[i].data(), p, s);
    ASSERT_EQ(0, std::memcmp(p, s, sizeof(p))) << "block " << i;
  }
}

TEST_F(EncoderSimd, ForwardTransformFlatBlocks) {
  struct Case {
    int16_t value;
    int16_t dc;
  } cases[] = {{1, 31}, {255, 8157}, {-255, -8157}, {0, 0}};
  for (const auto& c : cases) {
    int16_t in[64], p[64], s[64];
    for (auto& x : in) x = c.value;
    TransformBoth(in, p, s);
    EXPECT_EQ(s[0], c.dc) << c.value;
    for (int k = 1; k < 64; ++k) ASSERT_EQ(s[k], 0) << c.value << " at " << k;
    EXPECT_EQ(0, std::memcmp(p, s, sizeof(p)));
  }
}

// Levels and non-zero counts of both quantisers agree at every index on transformed residuals
// of every size, from near-flat blocks (long zero runs) to full-range ones.
TEST_F(EncoderSimd, QuantiserMatchesPlainAtEveryIndex) {
  std::mt19937 rng(11);
  std::vector<std::vector<int16_t>> coefs;
  for (int amp : {2, 8, 40, 120, 255})
    for (int i = 0; i < 250; ++i) {
      std::uniform_int_distribution<int> d(-amp, amp);
      int16_t res[64], c[64];
      int bias = std::uniform_int_distribution<int>(-255 + amp, 255 - amp)(rng);
      for (auto& x : res) x = static_cast<int16_t>(bias + d(rng));
      ForwardTransformPlain(res, c);
      coefs.emplace_back(c, c + 64);
    }
  const EncoderDsp& simd = Sse2EncoderDsp();
  const EncoderDsp& plain = PlainEncoderDsp();
  for (int q = 0; q < 64; ++q) {
    QuantiserRecord rec;
    rec.QIndex = q;
    update_quantizer(&rec);
    uint32_t nzp[64] = {}, nzs[64] = {};
    for (size_t i = 0; i < coefs.size(); ++i) {
      int16_t a[64], b[64], an[64], bn[64];
      int block = static_cast<int>(i % 6);
      const uint64_t am = plain.quantize_block(&rec, coefs[i].data(), a, an, block, nzp);
      const uint64_t bm = simd.quantize_block(&rec, coefs[i].data(), b, bn, block, nzs);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "q " << q << " block " << i;
      ASSERT_EQ(0, std::memcmp(an, bn, sizeof(an))) << "q " << q << " block " << i;
      ASSERT_EQ(am, bm) << "q " << q << " block " << i;
    }
    ASSERT_EQ(0, std::memcmp(nzp, nzs, sizeof(nzp))) << "q " << q;
  }
}

// At index 0 the DC dead zone is 170 and the AC dead zone grows with the run of dead-zone
// hits before a coefficient: 300 right after a coded coefficient, then 330, 348, 367, 386,
// 405, 424 and 442. Each case puts a run of zeros behind a coded DC and tests the coefficient
// after it just inside and just outside its dead zone. (Right after a coded coefficient a
// value at the edge of the 300 zone still rounds to level 0; the next test covers that zone.)
TEST_F(EncoderSimd, DeadZoneWidensAlongTheZeroRun) {
  struct Case {
    int run;
    int zone;
  } cases[] = {{1, 330},  {2, 348},  {3, 367},  {7, 367},  {8, 386},  {11, 386},
               {12, 405}, {39, 405}, {40, 424}, {55, 424}, {56, 442}, {62, 442}};
  QuantiserRecord rec;
  rec.QIndex = 0;
  update_quantizer(&rec);
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()})
    for (const auto& c : cases)
      for (int sign : {1, -1}) {
        // A DC inside its dead zone starts the run at 1.
        for (int dc : {1000, 100}) {
          int run = c.run + (dc == 100 ? 1 : 0);
          int k = c.run + 1;  // zigzag index of the tested coefficient
          if (k > 63) continue;
          int zone = rec.ac_zero_bin_by_run[run];
          if (dc == 1000) {
            ASSERT_EQ(zone, c.zone);
          }
          int16_t coef[64] = {}, out[64], nat[64];
          coef[0] = static_cast<int16_t>(dc);
          coef[kZigzag[k]] = static_cast<int16_t>(sign * (zone - 1));
          dsp->quantize_block(&rec, coef, out, nat, 0, nullptr);
          EXPECT_EQ(out[k], 0) << "run " << run << " sign " << sign << (dsp->Sse2 ? " sse2" : " plain");
          coef[kZigzag[k]] = static_cast<int16_t>(sign * zone);
          dsp->quantize_block(&rec, coef, out, nat, 0, nullptr);
          EXPECT_EQ(out[k], sign) << "run " << run << " sign " << sign << (dsp->Sse2 ? " sse2" : " plain");
        }
      }
}

// A coefficient outside its dead zone ends the zero run even when it rounds to level 0, so
// the next coefficient meets the narrowest zone (300) rather than the one after a hit (330).
TEST_F(EncoderSimd, ZeroLevelOutsideTheDeadZoneEndsTheRun) {
  QuantiserRecord rec;
  rec.QIndex = 0;
  update_quantizer(&rec);
  ASSERT_EQ(rec.ac_zero_bin_by_run[0], 300);
  struct Case {
    int16_t first, second, level1, level2;
  } cases[] = {{300, 329, 0, 1}, {299, 329, 0, 0}, {-300, -329, 0, -1}, {-299, 329, 0, 0}};
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()})
    for (const auto& c : cases) {
      int16_t coef[64] = {}, out[64], nat[64];
      coef[0] = 1000;
      coef[kZigzag[1]] = c.first;
      coef[kZigzag[2]] = c.second;
      uint32_t nz[64] = {};
      dsp->quantize_block(&rec, coef, out, nat, 1, nz);
      EXPECT_EQ(out[1], c.level1) << c.first << (dsp->Sse2 ? " sse2" : " plain");
      EXPECT_EQ(out[2], c.level2) << c.first << (dsp->Sse2 ? " sse2" : " plain");
      EXPECT_EQ(nz[1], 0u);
      EXPECT_EQ(nz[2], c.level2 ? 1u : 0u);
    }
}

TEST_F(EncoderSimd, DcDeadZoneAndRoundingAtTheCoarsestIndex) {
  QuantiserRecord rec;
  rec.QIndex = 0;
  update_quantizer(&rec);
  EXPECT_EQ(rec.dc_multiplier, 349);
  struct Case {
    int16_t dc;
    int16_t level;
  } cases[] = {{170, 1}, {-170, -1}, {169, 0}, {-169, 0}, {0, 0}, {8157, 43}, {-8157, -43}};
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()})
    for (const auto& c : cases) {
      int16_t coef[64] = {}, out[64], nat[64];
      coef[0] = c.dc;
      uint32_t nz[64] = {};
      dsp->quantize_block(&rec, coef, out, nat, 4, nz);
      EXPECT_EQ(out[0], c.level) << c.dc;
      EXPECT_EQ(nz[0], c.level ? 1u : 0u);
    }
}

TEST_F(EncoderSimd, ResidualAndBlockLoadMatchPlain) {
  std::vector<const EncoderDsp*> sets = {&Sse2EncoderDsp()};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) sets.push_back(&Avx2EncoderDsp());
  if (vtl::cpu::Detected() & vtl::cpu::kAvx512) sets.push_back(&Avx512EncoderDsp());
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> px(0, 255);
  const int pitch = 37;
  std::vector<uint8_t> src(8 * pitch);
  for (int i = 0; i < 200; ++i) {
    for (auto& v : src) v = static_cast<uint8_t>(i == 1 ? 255 : px(rng));
    int16_t pred[64];
    for (auto& v : pred) v = static_cast<int16_t>(i == 0 ? 255 : (i == 1 ? 0 : px(rng)));
    int16_t ra[64], rb[64], la[64], lb[64];
    const uint32_t sa = PlainEncoderDsp().Residual(src.data(), pitch, pred, ra);
    PlainEncoderDsp().LoadBlock(src.data() + 3, pitch, la);
    EXPECT_EQ(la[9], src[3 + pitch + 1]);
    for (const EncoderDsp* set : sets) {
      SCOPED_TRACE(SetName(set));
      ASSERT_EQ(sa, set->Residual(src.data(), pitch, pred, rb));
      ASSERT_EQ(0, std::memcmp(ra, rb, sizeof(ra)));
      set->LoadBlock(src.data() + 3, pitch, lb);
      ASSERT_EQ(0, std::memcmp(la, lb, sizeof(la)));
    }
  }
}

// Pixel fields the measures meet: random, the extremes, a flat field and a checkerboard of 0
// and 255 (every difference and every square at its largest).
std::vector<uint8_t> PixelField(int kind, int size, std::mt19937* rng) {
  std::vector<uint8_t> f(size);
  std::uniform_int_distribution<int> px(0, 255), near(120, 136);
  for (int i = 0; i < size; ++i) {
    switch (kind) {
      case 0: f[i] = static_cast<uint8_t>(px(*rng)); break;
      case 1: f[i] = 0; break;
      case 2: f[i] = 255; break;
      case 3: f[i] = static_cast<uint8_t>(((i ^ (i / 61)) & 1) ? 255 : 0); break;
      default: f[i] = static_cast<uint8_t>(near(*rng)); break;
    }
  }
  return f;
}

// The measures of set S against the plain set's (see BlockMatchingMeasuresMatchPlain).
void CheckMeasuresAgainstPlain(const EncoderDsp& S) {
  const EncoderDsp& P = PlainEncoderDsp();
  constexpr int kPitch = 61, kRows = 20;
  struct Case {
    const char* name;
    std::function<void(const uint8_t* a, const uint8_t* b, uint32_t t)> check;
  };
  auto sadCheck = [](EncSadFn pf, EncSadFn sf) {
    return [pf, sf](const uint8_t* a, const uint8_t* b, uint32_t t) {
      for (uint32_t start : {0u, 77u}) {
        uint32_t full = pf(a, kPitch, b + 1, kPitch, start, UINT32_MAX);
        ASSERT_EQ(full, sf(a, kPitch, b + 1, kPitch, start, UINT32_MAX));
        uint32_t p = pf(a, kPitch, b + 1, kPitch, start, t), s = sf(a, kPitch, b + 1, kPitch, start, t);
        if (p <= t)
          ASSERT_EQ(p, s) << "t " << t;
        else
          ASSERT_TRUE(s > t && p <= s) << "t " << t;
      }
    };
  };
  // Several sites a call: each sum exact up to the threshold and above it otherwise, in both
  // forms, and the exact sums those of the single-block routine.
  auto sitesCheck = [](EncSadSitesFn pf, EncSadSitesFn sf, EncSadFn single) {
    return [pf, sf, single](const uint8_t* a, const uint8_t* b, uint32_t t) {
      const int offsets[8] = {0, 1, 2, kPitch, kPitch + 3, 2 * kPitch + 1, 3, 2 * kPitch + 2};
      for (int n : {4, 8}) {
        uint32_t full[8], p[8], s[8];
        pf(a, kPitch, b, kPitch, offsets, n, UINT32_MAX, full);
        sf(a, kPitch, b, kPitch, offsets, n, UINT32_MAX, s);
        pf(a, kPitch, b, kPitch, offsets, n, t, p);
        for (int i = 0; i < n; ++i) {
          const uint32_t exact = single(a, kPitch, b + offsets[i], kPitch, 0, UINT32_MAX);
          ASSERT_EQ(full[i], exact) << "site " << i;
          ASSERT_EQ(s[i], exact) << "site " << i;
          ASSERT_TRUE(p[i] == exact || (exact > t && p[i] > t)) << "plain, site " << i << " t " << t;
        }
        sf(a, kPitch, b, kPitch, offsets, n, t, s);
        for (int i = 0; i < n; ++i)
          ASSERT_TRUE(s[i] == full[i] || (full[i] > t && s[i] > t)) << "SSE2, site " << i << " t " << t;
      }
    };
  };
  auto measure = [](EncMacroblockMeasureFn pf, EncMacroblockMeasureFn sf) {
    return [pf, sf](const uint8_t* a, const uint8_t*, uint32_t) { ASSERT_EQ(pf(a + 3, kPitch), sf(a + 3, kPitch)); };
  };
  const Case cases[] = {
      {"sad 16x16", sadCheck(P.sad_16x16, S.sad_16x16)},
      {"sad 8x8", sadCheck(P.sad_8x8, S.sad_8x8)},
      {"sad 16x16 sites", sitesCheck(P.Sad16x16Sites, S.Sad16x16Sites, P.sad_16x16)},
      {"sad 8x8 sites", sitesCheck(P.Sad8x8Sites, S.Sad8x8Sites, P.sad_8x8)},
      {"difference variance",
       [&](const uint8_t* a, const uint8_t* b, uint32_t) {
         ASSERT_EQ(P.diff_variance_8x8(a + 5, kPitch, b, 8), S.diff_variance_8x8(a + 5, kPitch, b, 8));
       }},
      {"source variance", measure(P.mb_source_variance, S.mb_source_variance)},
      {"row difference energy", measure(P.row_difference_energy, S.row_difference_energy)},
      {"field difference energy", measure(P.field_difference_energy, S.field_difference_energy)},
      {"residual from reference",
       [&](const uint8_t* a, const uint8_t* b, uint32_t) {
         int16_t ra[64], rb[64];
         ASSERT_EQ(P.ResidualFromReference(a + 1, kPitch, b + 2, 19, ra),
                   S.ResidualFromReference(a + 1, kPitch, b + 2, 19, rb));
         ASSERT_EQ(0, std::memcmp(ra, rb, sizeof(ra)));
         ASSERT_EQ(ra[8 + 3], a[1 + kPitch + 3] - b[2 + 19 + 3]);
       }},
      {"measures against a 16-bit prediction",
       [&](const uint8_t* a, const uint8_t* b, uint32_t) {
         int16_t pred[64];
         for (int i = 0; i < 64; ++i) pred[i] = b[(i >> 3) * kPitch + (i & 7) + 2];
         ASSERT_EQ(P.SadPrediction8x8(a + 4, kPitch, pred), S.SadPrediction8x8(a + 4, kPitch, pred));
         ASSERT_EQ(P.SadPrediction8x8(a + 4, kPitch, pred), P.sad_8x8(a + 4, kPitch, b + 2, kPitch, 0, UINT32_MAX));
         ASSERT_EQ(P.DiffVariancePrediction8x8(a + 4, kPitch, pred), S.DiffVariancePrediction8x8(a + 4, kPitch, pred));
         ASSERT_EQ(P.DiffVariancePrediction8x8(a + 4, kPitch, pred), P.diff_variance_8x8(a + 4, kPitch, b + 2, kPitch));
         // Two blocks side by side, left then right; the 16x16 sum is that of the two halves.
         int16_t two[2][2][64];
         for (int k = 0; k < 4; ++k)
           for (int i = 0; i < 64; ++i)
             two[k >> 1][k & 1][i] = b[((k >> 1) * 8 + (i >> 3)) * kPitch + (k & 1) * 8 + (i & 7) + 2];
         const uint32_t top = P.SadPrediction16x8(a + 4, kPitch, two[0][0]);
         ASSERT_EQ(S.SadPrediction16x8(a + 4, kPitch, two[0][0]), top);
         ASSERT_EQ(S.SadPrediction16x8(a + 4 + 8 * kPitch, kPitch, two[1][0]),
                   P.SadPrediction16x8(a + 4 + 8 * kPitch, kPitch, two[1][0]));
         ASSERT_EQ(top + P.SadPrediction16x8(a + 4 + 8 * kPitch, kPitch, two[1][0]),
                   P.sad_16x16(a + 4, kPitch, b + 2, kPitch, 0, UINT32_MAX));
       }},
      {"residual variance, energy and non-zero mask",
       [&](const uint8_t* a, const uint8_t* b, uint32_t) {
         int16_t resid[64], coef[64], scratch[64];
         P.ResidualFromReference(a + 6, kPitch, b + 1, kPitch, resid);
         std::memcpy(scratch, resid, sizeof(scratch));
         ForwardTransformPlain(scratch, coef);
         ASSERT_EQ(P.ResidualVariance(resid), S.ResidualVariance(resid));
         for (const int16_t* v : {static_cast<const int16_t*>(resid), static_cast<const int16_t*>(coef)}) {
           ASSERT_EQ(P.Energy(v), S.Energy(v));
           ASSERT_EQ(P.NonZeroMask(v), S.NonZeroMask(v));
         }
       }},
      {"residual from 128",
       [&](const uint8_t* a, const uint8_t*, uint32_t) {
         int16_t ra[64], rb[64];
         ASSERT_EQ(P.ResidualFrom128(a + 7, kPitch, ra), S.ResidualFrom128(a + 7, kPitch, rb));
         ASSERT_EQ(0, std::memcmp(ra, rb, sizeof(ra)));
         ASSERT_EQ(ra[63], a[7 + 7 * kPitch + 7] - 128);
       }},
  };
  std::mt19937 rng(5);
  for (int ka = 0; ka < 5; ++ka)
    for (int kb = 0; kb < 5; ++kb)
      for (int rep = 0; rep < (ka == 0 || kb == 0 ? 40 : 1); ++rep) {
        auto a = PixelField(ka, kPitch * kRows, &rng), b = PixelField(kb, kPitch * kRows, &rng);
        uint32_t t = std::uniform_int_distribution<uint32_t>(0, 40000)(rng);
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(c.name) + " fields " + std::to_string(ka) + "," + std::to_string(kb));
          c.check(a.data(), b.data(), t);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
}

// Every measure of the table, SSE2, AVX2 and AVX-512 against plain, over random and extreme fields at
// odd pitches and unaligned addresses. The sums of absolute differences may differ only where
// the plain form stopped early: both then lie above the threshold.
TEST_F(EncoderSimd, BlockMatchingMeasuresMatchPlain) {
  std::vector<const EncoderDsp*> sets = {&Sse2EncoderDsp()};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) sets.push_back(&Avx2EncoderDsp());
  if (vtl::cpu::Detected() & vtl::cpu::kAvx512) sets.push_back(&Avx512EncoderDsp());
  for (const EncoderDsp* set : sets) {
    SCOPED_TRACE(SetName(set));
    CheckMeasuresAgainstPlain(*set);
    if (HasFatalFailure()) return;
  }
}

// The exhaustive search passes over sites by bounds made of 4x4 box sums. Every set's box sums
// are the plain ones, read from no further than the area's last box (the area ends its
// allocation); every set's verdict on a row of eight sites is the plain one; and no site a
// verdict passes over has a sum of absolute differences below the cost it was given, on random,
// flat and extreme fields for both block sizes. A set's verdict on sixteen sites is the plain
// verdicts on its two eights.
TEST_F(EncoderSimd, BoxBoundsPassOverOnlySitesWhoseSumsAreNotBelowTheCost) {
  std::vector<const EncoderDsp*> sets = {&PlainEncoderDsp(), &Sse2EncoderDsp()};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) sets.push_back(&Avx2EncoderDsp());
  if (vtl::cpu::Detected() & vtl::cpu::kAvx512) sets.push_back(&Avx512EncoderDsp());
  std::mt19937 rng(53);
  for (int w : {1, 5, 8, 13, 14, 29, 75})
    for (int h : {1, 4, 9}) {
      const int pitch = w + 3;
      const auto field = PixelField(0, pitch * (h + 3), &rng);
      std::unique_ptr<uint8_t[]> area(new uint8_t[field.size()]);
      std::memcpy(area.get(), field.data(), field.size());
      std::vector<uint16_t> want(static_cast<size_t>(w * h));
      sets[0]->BoxSums4(area.get(), pitch, w, h, want.data(), w);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          unsigned sum = 0;
          for (int j = 0; j < 4; ++j)
            for (int m = 0; m < 4; ++m) sum += field[static_cast<size_t>((y + j) * pitch + x + m)];
          ASSERT_EQ(want[static_cast<size_t>(y * w + x)], sum) << "plain box " << x << "," << y;
        }
      for (const EncoderDsp* set : sets) {
        std::vector<uint16_t> got(static_cast<size_t>(w * h));
        set->BoxSums4(area.get(), pitch, w, h, got.data(), w);
        ASSERT_EQ(got, want) << "area " << w << "x" << h;
      }
    }
  constexpr int kPitch = 41, kRows = 24;
  for (int ka = 0; ka < 5; ++ka)
    for (int kb = 0; kb < 5; ++kb)
      for (int size : {8, 16}) {
        SCOPED_TRACE("fields " + std::to_string(ka) + "," + std::to_string(kb) + " size " + std::to_string(size));
        const auto src = PixelField(ka, kPitch * kRows, &rng), ref = PixelField(kb, kPitch * kRows, &rng);
        const int k = size / 4, bw = 16 + size - 4, bh = 1 + size - 4;  // sixteen sites' boxes
        std::vector<uint16_t> boxes(static_cast<size_t>(bw * bh));
        PlainEncoderDsp().BoxSums4(ref.data(), kPitch, bw, bh, boxes.data(), bw);
        uint16_t srcBoxes[16];
        for (int j = 0; j < k; ++j)
          for (int m = 0; m < k; ++m) {
            unsigned sum = 0;
            for (int y = 0; y < 4; ++y)
              for (int x = 0; x < 4; ++x) sum += src[static_cast<size_t>((4 * j + y) * kPitch + 4 * m + x)];
            srcBoxes[j * k + m] = static_cast<uint16_t>(sum);
          }
        const EncSadFn sad = size == 16 ? PlainEncoderDsp().sad_16x16 : PlainEncoderDsp().sad_8x8;
        uint32_t sums[8];
        for (int i = 0; i < 8; ++i) sums[i] = sad(src.data(), kPitch, ref.data() + i, kPitch, 0, UINT32_MAX);
        std::vector<uint32_t> ts = {0, 1, 65535, std::uniform_int_distribution<uint32_t>(0, 65535)(rng)};
        for (uint32_t v : sums) ts.insert(ts.end(), {v, v + 1, v > 0 ? v - 1 : 0});
        for (uint32_t t : ts) {
          if (t > 65535) continue;
          const unsigned plain = PlainEncoderDsp().SitesBelow(srcBoxes, k, boxes.data(), bw, t);
          for (int i = 0; i < 8; ++i) {
            if (!(plain >> i & 1)) {
              ASSERT_GE(sums[i], t) << "site " << i << " passed over below t";
            }
          }
          const unsigned plain16 = plain | PlainEncoderDsp().SitesBelow(srcBoxes, k, boxes.data() + 8, bw, t) << 8;
          for (const EncoderDsp* set : sets) {
            ASSERT_EQ(set->SitesBelow(srcBoxes, k, boxes.data(), bw, t), plain) << "t " << t;
            if (set->SitesBelow16) {
              ASSERT_EQ(set->SitesBelow16(srcBoxes, k, boxes.data(), bw, t), plain16) << "t " << t;
            }
          }
        }
        // The bound is not vacuous: a site whose sum is far above t is passed over.
        if (ka == 1 && kb == 2) {
          ASSERT_EQ(PlainEncoderDsp().SitesBelow(srcBoxes, k, boxes.data(), bw, 1000), 0u);
        }
      }
}

TEST_F(EncoderSimd, MeasuresOnKnownBlocks) {
  struct Case {
    const char* name;
    uint8_t a, b;  // flat fields
    bool checker;  // a alternates with b along each row instead
    uint32_t variance, sourceVariance, rowEnergy, fieldEnergy;
  } cases[] = {
      // d constant: 64 x 64 d^2 - (64 d)^2 = 0.
      {"flat", 200, 50, false, 0, 0, 0, 0},
      // Columns alternate 0, 255: d = +-255 in equal numbers, variance 64 x 64 x 65025; rows
      // are identical, so no row or field energy.
      {"columns", 255, 0, true, 64u * 64 * 65025, 4 * 64u * 64 * 65025 / 4, 0, 0},
  };
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()})
    for (const auto& c : cases) {
      uint8_t a[16 * 16], b[16 * 16];
      for (int i = 0; i < 256; ++i) {
        a[i] = c.checker ? ((i & 1) ? c.a : c.b) : c.a;
        b[i] = c.checker ? ((i & 1) ? c.b : c.a) : c.b;
      }
      SCOPED_TRACE(std::string(c.name) + (dsp->Sse2 ? " sse2" : " plain"));
      EXPECT_EQ(dsp->diff_variance_8x8(a, 16, b, 16), c.variance);
      EXPECT_EQ(dsp->mb_source_variance(a, 16), c.sourceVariance);
      EXPECT_EQ(dsp->row_difference_energy(a, 16), c.rowEnergy);
      EXPECT_EQ(dsp->field_difference_energy(a, 16), c.fieldEnergy);
    }
  // Values at the ends of their ranges, and a mask with its top and bottom bits set.
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()}) {
    SCOPED_TRACE(dsp->Sse2 ? "sse2" : "plain");
    int16_t v[64] = {}, r[64];
    v[0] = -8192;
    v[63] = 8192;
    v[17] = 1;
    EXPECT_EQ(dsp->Energy(v), 2ull * 8192 * 8192 + 1);
    EXPECT_EQ(dsp->NonZeroMask(v), (1ull << 63) | (1ull << 17) | 1ull);
    for (int i = 0; i < 64; ++i) r[i] = (i & 1) ? 255 : -255;
    EXPECT_EQ(dsp->ResidualVariance(r), 64ull * 64 * 65025);
    // The first 64 values make an 8x8 block (pitch 8), all 128 two side by side (pitch 16).
    int16_t pred[128];
    uint8_t src[128];
    for (int i = 0; i < 128; ++i) {
      src[i] = (i & 1) ? 255 : 0;
      pred[i] = (i & 1) ? 0 : 255;
    }
    EXPECT_EQ(dsp->SadPrediction8x8(src, 8, pred), 64u * 255);
    EXPECT_EQ(dsp->SadPrediction16x8(src, 16, pred), 128u * 255);
    EXPECT_EQ(dsp->DiffVariancePrediction8x8(src, 8, pred), 64u * 64 * 65025);
  }
  // Rows alternate 0 and 255: 14 x 16 differences of 255 one row apart, none two rows apart.
  // Row 15 is the last partner of the field measure (row 13 + 2) and is not read by the row
  // measure (row 13 + 1 is its last).
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()}) {
    uint8_t a[16 * 16];
    for (int i = 0; i < 256; ++i) a[i] = (i / 16) & 1 ? 255 : 0;
    a[15 * 16 + 4] = 17;
    EXPECT_EQ(dsp->row_difference_energy(a, 16), 14u * 16 * 65025);
    EXPECT_EQ(dsp->field_difference_energy(a, 16), 238u * 238);
  }
}

// Calls fn(ref, src, dir, xf, yf) over random, striped and flat reference fields of refRows
// rows and random sources of srcRows rows at a pitch, for every pointer pair direction of the
// bilinear prediction and every pair of fractions, until an assertion fails.
template <class Fn>
void ForEachBilinearCase(int pitch, int refRows, int srcRows, std::mt19937* rng, Fn fn) {
  for (int kind : {0, 3, 2}) {
    const auto ref = PixelField(kind, pitch * refRows, rng);
    const auto src = PixelField(0, pitch * srcRows, rng);
    for (int dir : {1, -1, pitch, -pitch, pitch + 1, pitch - 1, -pitch - 1, -pitch + 1})
      for (int xf = 0; xf < 8; ++xf)
        for (int yf = 0; yf < 8; ++yf) {
          fn(ref.data(), src.data(), dir, xf, yf);
          if (::testing::Test::HasFatalFailure()) return;
        }
  }
}

std::string CaseName(int dir, int xf, int yf, const EncoderDsp* dsp) {
  return "dir " + std::to_string(dir) + " fractions " + std::to_string(xf) + "," + std::to_string(yf) +
         (dsp->Sse2 ? " sse2" : " plain");
}

// The bilinear prediction of the motion search is the decoder's bilinear prediction narrowed
// to bytes, in every direction and at every fraction; the fused sub-pixel error is the sum of
// absolute differences against it.
TEST_F(EncoderSimd, BilinearPredictionIsTheDecodersAndSubpelErrorUsesIt) {
  constexpr int kPitch = 40;
  std::mt19937 rng(9);
  ForEachBilinearCase(kPitch, 14, 8, &rng, [&](const uint8_t* ref, const uint8_t* src, int dir, int xf, int yf) {
    const uint8_t* base = ref + 2 * kPitch + 2;
    int16_t want[64];
    PredictBlockPlain(base, base + dir, want, kPitch, xf, yf, 0, 14);
    for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()}) {
      SCOPED_TRACE(CaseName(dir, xf, yf, dsp));
      uint8_t got[64];
      dsp->PredictBlockBilinear8(base, base + dir, got, kPitch, xf, yf);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], want[i]) << "at " << i;
      uint32_t sad = 0;
      for (int i = 0; i < 64; ++i) sad += static_cast<uint32_t>(std::abs(src[(i / 8) * kPitch + i % 8] - got[i]));
      ASSERT_EQ(dsp->subpel_sad_8x8(src, kPitch, base, base + dir, kPitch, xf, yf, UINT32_MAX), sad);
    }
  });
  if (HasFatalFailure()) return;
  // Two pointers without a direction: nothing is predicted, and the error is the whole-pixel one.
  auto ref = PixelField(0, kPitch * 10, &rng);
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()}) {
    uint8_t out[64];
    std::memset(out, 0xAB, sizeof(out));
    dsp->PredictBlockBilinear8(ref.data(), ref.data() + 2, out, kPitch, 3, 0);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(dsp->subpel_sad_8x8(ref.data(), kPitch, ref.data(), ref.data(), kPitch, 0, 0, UINT32_MAX), 0u);
  }
}

// The macroblock's sub-pixel error is the sum of absolute differences against the decoder's
// bilinear prediction of its four blocks, in every direction and at every fraction, with an
// odd pitch and an unaligned source; below a threshold both forms give it exactly, above it
// both give a value above the threshold.
TEST_F(EncoderSimd, MacroblockSubpelErrorIsTheDecodersPredictionError) {
  constexpr int kPitch = 43;
  std::mt19937 rng(21);
  ForEachBilinearCase(kPitch, 22, 17, &rng, [&](const uint8_t* ref, const uint8_t* src, int dir, int xf, int yf) {
    const uint8_t* base = ref + 2 * kPitch + 3;
    const uint8_t* s = src + 1;
    uint32_t want = 0;
    for (int b = 0; b < 4; ++b) {
      const int off = (b >> 1) * 8 * kPitch + (b & 1) * 8;
      int16_t pred[64];
      PredictBlockPlain(base + off, base + off + dir, pred, kPitch, xf, yf, 0, 14);
      for (int i = 0; i < 64; ++i) want += static_cast<uint32_t>(std::abs(s[off + (i / 8) * kPitch + i % 8] - pred[i]));
    }
    for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()}) {
      SCOPED_TRACE(CaseName(dir, xf, yf, dsp));
      ASSERT_EQ(dsp->SubpelSad16x16(s, kPitch, base, base + dir, kPitch, xf, yf, UINT32_MAX), want);
      ASSERT_EQ(dsp->SubpelSad16x16(s, kPitch, base, base + dir, kPitch, xf, yf, want), want);
      if (want > 0) {
        ASSERT_GT(dsp->SubpelSad16x16(s, kPitch, base, base + dir, kPitch, xf, yf, want / 3), want / 3);
      }
    }
  });
}

// The AVX2 forms return exactly the SSE2 forms' values, those above the threshold included, so
// that the search decides alike whichever set runs; exact sums are also checked against the
// plain forms. Random, flat, extreme and checkerboard fields, odd pitches, unaligned blocks,
// sites on both sides of the first, thresholds from 0 to none.
class EncoderAvx2 : public ::testing::Test {
 protected:
  void SetUp() override {
    InitVp6();
    if (!(vtl::cpu::Detected() & vtl::cpu::kAvx2)) GTEST_SKIP() << "no AVX2";
  }
};

TEST_F(EncoderAvx2, MultiSiteSumsAreTheSse2Sums) {
  const EncoderDsp &P = PlainEncoderDsp(), &S = Sse2EncoderDsp(), &A = Avx2EncoderDsp();
  constexpr int kPitch = 61, kRows = 40;
  // Sites around a centre 12 rows and 20 columns in: both directions, far and near.
  const int centre = 12 * kPitch + 20;
  // Scattered sites, as the step search asks, and eight neighbours of a row (the exhaustive
  // search's), which the AVX2 form measures in one sweep.
  const int scattered[8] = {0, -1, 1, -kPitch, kPitch + 3, -2 * kPitch - 9, 11 * kPitch - 20, -12 * kPitch + 17};
  const int row[8] = {-5 * kPitch - 7, -5 * kPitch - 6, -5 * kPitch - 5, -5 * kPitch - 4,
                      -5 * kPitch - 3, -5 * kPitch - 2, -5 * kPitch - 1, -5 * kPitch};
  std::mt19937 rng(31);
  for (int ka = 0; ka < 5; ++ka)
    for (int kb = 0; kb < 5; ++kb)
      for (int rep = 0; rep < 8; ++rep) {
        const auto a = PixelField(ka, kPitch * kRows, &rng), b = PixelField(kb, kPitch * kRows, &rng);
        const uint8_t* src = a.data() + 3 * kPitch + 5 + rep;
        const uint8_t* ref = b.data() + centre;
        struct Set {
          const char* name;
          EncSadSitesFn plain, sse2, avx2;
          EncSadFn single;
        } sets[] = {{"16x16", P.Sad16x16Sites, S.Sad16x16Sites, A.Sad16x16Sites, P.sad_16x16},
                    {"8x8", P.Sad8x8Sites, S.Sad8x8Sites, A.Sad8x8Sites, P.sad_8x8}};
        for (const int* offsets : {scattered, row})
          for (const Set& set : sets)
            for (int n : {4, 8}) {
              uint32_t exact[8];
              for (int i = 0; i < n; ++i) exact[i] = set.single(src, kPitch, ref + offsets[i], kPitch, 0, UINT32_MAX);
              const uint32_t ts[] = {0,
                                     exact[0],
                                     exact[0] - 1,
                                     exact[n - 1] + 1,
                                     std::uniform_int_distribution<uint32_t>(0, 60000)(rng),
                                     UINT32_MAX};
              for (uint32_t t : ts) {
                SCOPED_TRACE(std::string(set.name) + " n " + std::to_string(n) + " fields " + std::to_string(ka) + "," +
                             std::to_string(kb) + " t " + std::to_string(t));
                uint32_t s[8], v[8];
                set.sse2(src, kPitch, ref, kPitch, offsets, n, t, s);
                set.avx2(src, kPitch, ref, kPitch, offsets, n, t, v);
                for (int i = 0; i < n; ++i) {
                  ASSERT_EQ(v[i], s[i]) << "site " << i;
                  ASSERT_TRUE(v[i] == exact[i] || (exact[i] > t && v[i] > t)) << "site " << i;
                }
                set.plain(src, kPitch, ref, kPitch, offsets, n, t, s);
                for (int i = 0; i < n; ++i) {
                  if (s[i] <= t) {
                    ASSERT_EQ(v[i], s[i]) << "plain, site " << i;
                  }
                }
                // A row of eight where only some sites are wanted: each wanted one's value is
                // the one all eight give it.
                if (set.single == P.sad_16x16 && offsets == row && n == 8)
                  for (unsigned live :
                       {0x01u, 0x80u, 0x24u, 0x5au, std::uniform_int_distribution<unsigned>(1, 255)(rng)}) {
                    uint32_t w[8];
                    std::fill_n(w, 8, 0xdeadbeefu);
                    A.Sad16x16RowSites(src, kPitch, ref + row[0], kPitch, t, live, w);
                    for (int i = 0; i < 8; ++i)
                      ASSERT_EQ(w[i], live >> i & 1 ? v[i] : 0xdeadbeefu) << "live " << live << " site " << i;
                  }
              }
            }
      }
}

TEST_F(EncoderAvx2, SubpelSumsAreTheSse2Sums) {
  const EncoderDsp &S = Sse2EncoderDsp(), &A = Avx2EncoderDsp();
  constexpr int kPitch = 43;
  std::mt19937 rng(37);
  ForEachBilinearCase(kPitch, 22, 17, &rng, [&](const uint8_t* ref, const uint8_t* src, int dir, int xf, int yf) {
    const uint8_t* base = ref + 2 * kPitch + 3;
    const uint8_t* s = src + 1;
    SCOPED_TRACE("dir " + std::to_string(dir) + " fractions " + std::to_string(xf) + "," + std::to_string(yf));
    for (int size : {8, 16}) {
      const EncSubpelSadFn sse2 = size == 16 ? S.SubpelSad16x16 : S.subpel_sad_8x8;
      const EncSubpelSadFn avx2 = size == 16 ? A.SubpelSad16x16 : A.subpel_sad_8x8;
      const uint32_t exact = sse2(s, kPitch, base, base + dir, kPitch, xf, yf, UINT32_MAX);
      ASSERT_EQ(avx2(s, kPitch, base, base + dir, kPitch, xf, yf, UINT32_MAX), exact) << "size " << size;
      for (uint32_t t : {0u, exact / 3, exact / 2, exact - 1, exact})
        ASSERT_EQ(avx2(s, kPitch, base, base + dir, kPitch, xf, yf, t),
                  sse2(s, kPitch, base, base + dir, kPitch, xf, yf, t))
            << "size " << size << " t " << t;
    }
  });
  if (HasFatalFailure()) return;
  // Two pointers without a direction: the whole-pixel sum.
  const auto ref = PixelField(0, kPitch * 20, &rng), src = PixelField(0, kPitch * 20, &rng);
  for (int size : {8, 16}) {
    const EncSubpelSadFn sse2 = size == 16 ? S.SubpelSad16x16 : S.subpel_sad_8x8;
    const EncSubpelSadFn avx2 = size == 16 ? A.SubpelSad16x16 : A.subpel_sad_8x8;
    const uint8_t* r = ref.data() + kPitch + 1;
    ASSERT_EQ(avx2(src.data(), kPitch, r, r + 2, kPitch, 3, 0, UINT32_MAX),
              sse2(src.data(), kPitch, r, r + 2, kPitch, 3, 0, UINT32_MAX));
  }
}

// The reference area ends where the prediction's does (size + 1 rows and columns from the
// top-left neighbour): each block sits against the end of its own allocation, so a read past
// it is a heap overflow under the address sanitizer.
TEST_F(EncoderAvx2, SubpelSumsReadNoFurtherThanThePrediction) {
  const EncoderDsp& A = Avx2EncoderDsp();
  std::mt19937 rng(41);
  for (int size : {8, 16}) {
    const int pitch = size + 1;  // the area's own width: the last row ends the allocation
    const EncSubpelSadFn avx2 = size == 16 ? A.SubpelSad16x16 : A.subpel_sad_8x8;
    const EncSubpelSadFn plain = size == 16 ? PlainEncoderDsp().SubpelSad16x16 : PlainEncoderDsp().subpel_sad_8x8;
    const auto src = PixelField(0, size * size, &rng);
    for (int dir : {1, pitch, pitch + 1, pitch - 1}) {
      // pitch - 1 starts one column in: the area is then one pixel left of the upper pointer.
      const int first = dir == pitch - 1 ? 1 : 0;
      const size_t bytes = static_cast<size_t>(pitch) * (size + 1);
      const auto field = PixelField(0, static_cast<int>(bytes), &rng);
      std::unique_ptr<uint8_t[]> ref(new uint8_t[bytes]);
      std::memcpy(ref.get(), field.data(), bytes);
      const uint8_t* p = ref.get() + first;
      for (int f : {2, 4, 6}) {
        SCOPED_TRACE("size " + std::to_string(size) + " dir " + std::to_string(dir) + " fraction " + std::to_string(f));
        ASSERT_EQ(avx2(src.data(), size, p, p + dir, pitch, f, f, UINT32_MAX),
                  plain(src.data(), size, p, p + dir, pitch, f, f, UINT32_MAX));
      }
    }
  }
}

// Eight neighbouring sites read no further than the last site's block: the reference ends
// with it (pitch 23: 16 pixels of the first site's row plus seven steps).
TEST_F(EncoderAvx2, RowOfSitesReadsNoFurtherThanItsLastSite) {
  constexpr int kPitch = 23;
  std::mt19937 rng(43);
  const auto src = PixelField(0, 16 * 16, &rng);
  const auto field = PixelField(0, kPitch * 16, &rng);
  std::unique_ptr<uint8_t[]> ref(new uint8_t[kPitch * 16]);
  std::memcpy(ref.get(), field.data(), kPitch * 16);
  const int offsets[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  for (uint32_t t : {0u, 1000u, UINT32_MAX}) {
    uint32_t a[8], s[8];
    Avx2EncoderDsp().Sad16x16Sites(src.data(), 16, ref.get(), kPitch, offsets, 8, t, a);
    Sse2EncoderDsp().Sad16x16Sites(src.data(), 16, ref.get(), kPitch, offsets, 8, t, s);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(a[i], s[i]) << "site " << i << " t " << t;
  }
}

// The macroblock's multi-site sums with its blocks' sums beside them (the sums its block
// searches read): each site's full sum, and each block's the plain 8x8 sum at the site, for
// four and eight sites of the step patterns, a row of neighbours and far-apart sites, over
// every pair of fields; the last site's block ends the reference's allocation. The full sums
// without the blocks' (the step search's), of the sites together and of each alone, are the
// same sums.
TEST_F(EncoderAvx2, SiteSumsWithBlocksAreTheBlocksOwnSums) {
  const EncoderDsp& A = Avx2EncoderDsp();
  ASSERT_NE(A.Sad16x16SitesQuads, nullptr);
  ASSERT_NE(A.Sad16x16SitesFull, nullptr);
  constexpr int kPitch = 61;
  std::mt19937 rng(59);
  // Centre at (20, 16): steps of 8 and 1 pixels (eight and four sites), a row, scattered.
  const int c = 16 * kPitch + 20;
  const int patterns[4][8] = {
      {c - 8 * kPitch - 8, c - 8 * kPitch, c - 8 * kPitch + 8, c - 8, c + 8, c + 8 * kPitch - 8, c + 8 * kPitch,
       c + 8 * kPitch + 8},
      {c - kPitch, c - 1, c + 1, c + kPitch, 0, 0, 0, 0},
      {c, c + 1, c + 2, c + 3, c + 4, c + 5, c + 6, c + 7},
      {0, 31 * kPitch + 44, 5, 17 * kPitch + 2, 3 * kPitch + 40, 29 * kPitch, 1, 32 * kPitch + 45}};
  const int counts[4] = {8, 4, 8, 8};
  for (int ka = 0; ka < 5; ++ka)
    for (int kb = 0; kb < 5; ++kb) {
      const auto src = PixelField(ka, 16 * 16, &rng);
      const size_t bytes = static_cast<size_t>(kPitch) * 47 + 61;  // site 32 * kPitch + 45 ends it
      const auto field = PixelField(kb, static_cast<int>(bytes), &rng);
      std::unique_ptr<uint8_t[]> ref(new uint8_t[bytes]);
      std::memcpy(ref.get(), field.data(), bytes);
      for (int p = 0; p < 4; ++p) {
        uint32_t got[8], full[8], quads[8][4];
        A.Sad16x16SitesQuads(src.data(), 16, ref.get(), kPitch, patterns[p], counts[p], got, quads);
        A.Sad16x16SitesFull(src.data(), 16, ref.get(), kPitch, patterns[p], counts[p], full);
        for (int i = 0; i < counts[p]; ++i) {
          const uint8_t* q = ref.get() + patterns[p][i];
          ASSERT_EQ(got[i], Sad16x16Plain(src.data(), 16, q, kPitch, 0, UINT32_MAX))
              << "fields " << ka << "," << kb << " pattern " << p << " site " << i;
          ASSERT_EQ(full[i], got[i]) << "fields " << ka << "," << kb << " pattern " << p << " site " << i;
          uint32_t one = 0;
          A.Sad16x16SitesFull(src.data(), 16, ref.get(), kPitch, patterns[p] + i, 1, &one);
          ASSERT_EQ(one, got[i]) << "alone, fields " << ka << "," << kb << " pattern " << p << " site " << i;
          for (int b = 0; b < 4; ++b)
            ASSERT_EQ(quads[i][b], Sad8x8Plain(src.data() + (b >> 1) * 128 + (b & 1) * 8, 16,
                                               q + (b >> 1) * 8 * kPitch + (b & 1) * 8, kPitch, 0, UINT32_MAX))
                << "fields " << ka << "," << kb << " pattern " << p << " site " << i << " block " << b;
        }
      }
    }
}

// A round of the fractional search in one sweep: the eight full sums equal the plain single
// sums for both block sizes, every position of the centre within a pixel (both signs), both
// distances, over random, flat, extreme and checkerboard fields at odd pitches. The area the
// round reads ends its allocation (the pitch is the area's width), so a read past it is a
// heap overflow under the address sanitizer.
TEST_F(EncoderAvx2, FractionalRoundSweepIsTheSingleSums) {
  const EncoderDsp& A = Avx2EncoderDsp();
  struct Size {
    int size;
    EncSubpelRoundFn sweep, plain;
  } sizes[] = {{16, A.SubpelSad16x16Round, SubpelSad16x16RoundPlain}, {8, A.SubpelSad8x8Round, SubpelSad8x8RoundPlain}};
  std::mt19937 rng(47);
  for (const Size& z : sizes) {
    ASSERT_NE(z.sweep, nullptr);
    for (int kind = 0; kind < 5; ++kind)
      for (int step : {1, 2})
        for (int vy = -6; vy <= 6; ++vy)
          for (int vx = -6; vx <= 6; ++vx) {
            const int left = (vx - step) >> 2, right = ((vx + step) >> 2) + z.size;
            const int top = (vy - step) >> 2, bottom = ((vy + step) >> 2) + z.size;
            const int pitch = right - left + 1, rows = bottom - top + 1;
            // Two rows before the area keep the zero-vector pointer inside the allocation.
            const size_t bytes = static_cast<size_t>(pitch) * (rows + 2);
            const auto field = PixelField(kind, static_cast<int>(bytes), &rng);
            std::unique_ptr<uint8_t[]> area(new uint8_t[bytes]);
            std::memcpy(area.get(), field.data(), bytes);
            const uint8_t* ref = area.get() + (2 - top) * pitch - left;
            const auto src = PixelField((kind + 1) % 5, 16 * 23, &rng);  // a different field against the area
            uint32_t want[8], got[8];
            z.plain(src.data() + 3, 23, ref, pitch, vx, vy, step, want);
            z.sweep(src.data() + 3, 23, ref, pitch, vx, vy, step, got);
            for (int i = 0; i < 8; ++i)
              ASSERT_EQ(got[i], want[i]) << "size " << z.size << " field " << kind << " step " << step << " centre "
                                         << vx << "," << vy << " candidate " << i;
            if (z.size != 16) continue;
            // The macroblock's round with its blocks' sums: each block's are its own 8x8 round's.
            uint32_t quads[8][4], blockWant[4][8];
            A.SubpelSad16x16RoundQuads(src.data() + 3, 23, ref, pitch, vx, vy, step, got, quads);
            for (int b = 0; b < 4; ++b)
              SubpelSad8x8RoundPlain(src.data() + 3 + (b >> 1) * 8 * 23 + (b & 1) * 8, 23,
                                     ref + (b >> 1) * 8 * pitch + (b & 1) * 8, pitch, vx, vy, step, blockWant[b]);
            for (int i = 0; i < 8; ++i) {
              ASSERT_EQ(got[i], want[i]) << "with blocks: field " << kind << " step " << step << " centre " << vx << ","
                                         << vy << " candidate " << i;
              for (int b = 0; b < 4; ++b)
                ASSERT_EQ(quads[i][b], blockWant[b][i]) << "field " << kind << " step " << step << " centre " << vx
                                                        << "," << vy << " candidate " << i << " block " << b;
            }
          }
  }
}

// The four blocks' variances of a macroblock in one call are the single-block ones, for every
// set, over every pair of fields at odd pitches; the reference block ends its allocation.
TEST_F(EncoderSimd, FourBlockVariancesAreTheSingleBlockOnes) {
  constexpr int kPitch = 37;
  std::mt19937 rng(53);
  std::vector<const EncoderDsp*> sets = {&PlainEncoderDsp(), &Sse2EncoderDsp()};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) sets.push_back(&Avx2EncoderDsp());
  if (vtl::cpu::Detected() & vtl::cpu::kAvx512) sets.push_back(&Avx512EncoderDsp());
  for (int ka = 0; ka < 5; ++ka)
    for (int kb = 0; kb < 5; ++kb) {
      const auto src = PixelField(ka, kPitch * 17, &rng);
      // The reference's pitch is 19: its 16th row ends the allocation.
      const size_t bytes = 19 * 15 + 16;
      const auto field = PixelField(kb, static_cast<int>(bytes), &rng);
      std::unique_ptr<uint8_t[]> ref(new uint8_t[bytes]);
      std::memcpy(ref.get(), field.data(), bytes);
      const uint8_t* s = src.data() + kPitch + 3;
      uint32_t want[4];
      for (int b = 0; b < 4; ++b)
        want[b] = DiffVariance8x8Plain(s + (b >> 1) * 8 * kPitch + (b & 1) * 8, kPitch,
                                       ref.get() + (b >> 1) * 8 * 19 + (b & 1) * 8, 19);
      for (size_t i = 0; i < sets.size(); ++i) {
        uint32_t got[4];
        sets[i]->DiffVariance16x16Blocks(s, kPitch, ref.get(), 19, got);
        for (int b = 0; b < 4; ++b)
          ASSERT_EQ(got[b], want[b]) << "set " << i << " fields " << ka << "," << kb << " block " << b;
      }
    }
}

// The four blocks' variances against a sub-pixel prediction in one call are the block-by-block
// ones (PredictBilinear8, then DiffVariance8x8), for every set, direction and fraction; a pair
// without a direction measures the block at the first pointer. Then every direction with the
// prediction's area ending its allocation (pitch 17: the area's width).
TEST_F(EncoderSimd, FourBlockSubpelVariancesAreTheBlockByBlockOnes) {
  std::vector<const EncoderDsp*> sets = {&PlainEncoderDsp(), &Sse2EncoderDsp()};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) sets.push_back(&Avx2EncoderDsp());
  if (vtl::cpu::Detected() & vtl::cpu::kAvx512) sets.push_back(&Avx512EncoderDsp());
  auto blockByBlock = [](const uint8_t* s, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf, int yf,
                         uint32_t* out) {
    for (int b = 0; b < 4; ++b) {
      const long off = (b >> 1) * 8L * rp + (b & 1) * 8, soff = (b >> 1) * 8L * sp + (b & 1) * 8;
      alignas(16) uint8_t pred[64];
      PredictBilinear8Plain(r1 + off, r2 + off, pred, rp, xf, yf);
      out[b] = DiffVariance8x8Plain(s + soff, sp, pred, 8);
    }
  };
  constexpr int kPitch = 43;
  std::mt19937 rng(59);
  ForEachBilinearCase(kPitch, 22, 17, &rng, [&](const uint8_t* ref, const uint8_t* src, int dir, int xf, int yf) {
    const uint8_t* base = ref + 2 * kPitch + 3;
    uint32_t want[4];
    blockByBlock(src + 1, kPitch, base, base + dir, kPitch, xf, yf, want);
    for (size_t i = 0; i < sets.size(); ++i) {
      uint32_t got[4];
      sets[i]->SubpelVariance16x16Blocks(src + 1, kPitch, base, base + dir, kPitch, xf, yf, got);
      for (int b = 0; b < 4; ++b)
        ASSERT_EQ(got[b], want[b]) << "set " << i << " dir " << dir << " fractions " << xf << "," << yf << " block "
                                   << b;
    }
  });
  if (HasFatalFailure()) return;
  const auto src = PixelField(0, 16 * 16, &rng);
  const auto field = PixelField(0, 17 * 17, &rng);
  std::unique_ptr<uint8_t[]> area(new uint8_t[17 * 17]);
  std::memcpy(area.get(), field.data(), 17 * 17);
  for (int dir : {0, 1, 17, 18, 16}) {
    // pitch - 1 starts one column in: the area is then one pixel left of the upper pointer.
    const uint8_t* p = area.get() + (dir == 16 ? 1 : 0);
    uint32_t want[4];
    if (dir == 0)
      DiffVariance16x16BlocksPlain(src.data(), 16, p, 17, want);
    else
      blockByBlock(src.data(), 16, p, p + dir, 17, 6, 2, want);
    for (size_t i = 0; i < sets.size(); ++i) {
      uint32_t got[4];
      sets[i]->SubpelVariance16x16Blocks(src.data(), 16, p, p + dir, 17, 6, 2, got);
      for (int b = 0; b < 4; ++b) ASSERT_EQ(got[b], want[b]) << "set " << i << " dir " << dir << " block " << b;
    }
  }
}

// The trial quantiser follows the coding quantiser's rules, in natural order; the coefficient
// error weighs each difference by four, the transform's scale.
TEST_F(EncoderSimd, TrialQuantiserAndCoefficientError) {
  std::mt19937 rng(13);
  for (int q : {0, 20, 45, 63}) {
    QuantiserRecord rec;
    rec.QIndex = q;
    update_quantizer(&rec);
    for (int i = 0; i < 200; ++i) {
      int amp = 1 + i;
      std::uniform_int_distribution<int> d(-std::min(amp, 255), std::min(amp, 255));
      int16_t res[64], c[64], zz[64], nat[64];
      for (auto& x : res) x = static_cast<int16_t>(d(rng));
      ForwardTransformPlain(res, c);
      const int block = i % 6;
      QuantizeBlock(&rec, c, zz, block);
      PlainEncoderDsp().quantize_block_natural(&rec, c, nat, block);
      for (int k = 0; k < 64; ++k) ASSERT_EQ(nat[kZigzag[k]], zz[k]) << "q " << q << " k " << k;
    }
  }
  struct Case {
    int pos, coef, level;
    uint32_t error;
  } cases[] = {{0, 0, 0, 0}, {0, 100, 1, 4 * 20 * 20}, {5, 100, 0, 4 * 100 * 100}, {5, -100, -2, 4 * 60 * 60}};
  const int16_t dq[2] = {80, 80};
  for (const auto& c : cases) {
    int16_t coef[64] = {}, qn[64] = {};
    coef[c.pos] = static_cast<int16_t>(c.coef);
    qn[c.pos] = static_cast<int16_t>(c.level);
    uint32_t err = 1;
    PlainEncoderDsp().coefficient_error(coef, qn, dq, &err);
    EXPECT_EQ(err, c.error) << c.pos << " " << c.coef;
  }
}

}  // namespace
}  // namespace vtl::vp6
