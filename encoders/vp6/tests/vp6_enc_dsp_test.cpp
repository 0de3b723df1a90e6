// The encoder's SIMD routines against their plain forms: forward transform, coding quantiser
// (levels and non-zero counts) and residual forming, on the inputs the encoder produces.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/dsp.h"
#include "common/tables.h"
#include "encoder/enc_dsp.h"
#include "encoder/quantizer.h"

namespace vtl::vp6 {
namespace {

class EncoderSimd : public ::testing::Test {
 protected:
  void SetUp() override {
    InitVp6();
    if (!__builtin_cpu_supports("sse2")) GTEST_SKIP() << "no SSE2";
  }
};

void TransformBoth(const int16_t* residual, int16_t* plain, int16_t* simd) {
  int16_t a[64], b[64];
  std::memcpy(a, residual, sizeof(a));
  std::memcpy(b, residual, sizeof(b));
  ForwardTransformPlain(a, plain);
  ForwardTransformSse2(b, simd);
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
    UpdateQuantizer(&rec);
    uint32_t nzp[64] = {}, nzs[64] = {};
    for (size_t i = 0; i < coefs.size(); ++i) {
      int16_t a[64], b[64];
      int block = static_cast<int>(i % 6);
      plain.Quantize(&rec, coefs[i].data(), a, block, nzp);
      simd.Quantize(&rec, coefs[i].data(), b, block, nzs);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "q " << q << " block " << i;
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
  } cases[] = {{1, 330}, {2, 348}, {3, 367}, {7, 367}, {8, 386}, {11, 386},
               {12, 405}, {39, 405}, {40, 424}, {55, 424}, {56, 442}, {62, 442}};
  QuantiserRecord rec;
  rec.QIndex = 0;
  UpdateQuantizer(&rec);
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
          int16_t coef[64] = {}, out[64];
          coef[0] = static_cast<int16_t>(dc);
          coef[kZigzag[k]] = static_cast<int16_t>(sign * (zone - 1));
          dsp->Quantize(&rec, coef, out, 0, nullptr);
          EXPECT_EQ(out[k], 0) << "run " << run << " sign " << sign << (dsp->Sse2 ? " sse2" : " plain");
          coef[kZigzag[k]] = static_cast<int16_t>(sign * zone);
          dsp->Quantize(&rec, coef, out, 0, nullptr);
          EXPECT_EQ(out[k], sign) << "run " << run << " sign " << sign << (dsp->Sse2 ? " sse2" : " plain");
        }
      }
}

// A coefficient outside its dead zone ends the zero run even when it rounds to level 0, so
// the next coefficient meets the narrowest zone (300) rather than the one after a hit (330).
TEST_F(EncoderSimd, ZeroLevelOutsideTheDeadZoneEndsTheRun) {
  QuantiserRecord rec;
  rec.QIndex = 0;
  UpdateQuantizer(&rec);
  ASSERT_EQ(rec.ac_zero_bin_by_run[0], 300);
  struct Case {
    int16_t first, second, level1, level2;
  } cases[] = {{300, 329, 0, 1}, {299, 329, 0, 0}, {-300, -329, 0, -1}, {-299, 329, 0, 0}};
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()})
    for (const auto& c : cases) {
      int16_t coef[64] = {}, out[64];
      coef[0] = 1000;
      coef[kZigzag[1]] = c.first;
      coef[kZigzag[2]] = c.second;
      uint32_t nz[64] = {};
      dsp->Quantize(&rec, coef, out, 1, nz);
      EXPECT_EQ(out[1], c.level1) << c.first << (dsp->Sse2 ? " sse2" : " plain");
      EXPECT_EQ(out[2], c.level2) << c.first << (dsp->Sse2 ? " sse2" : " plain");
      EXPECT_EQ(nz[1], 0u);
      EXPECT_EQ(nz[2], c.level2 ? 1u : 0u);
    }
}

TEST_F(EncoderSimd, DcDeadZoneAndRoundingAtTheCoarsestIndex) {
  QuantiserRecord rec;
  rec.QIndex = 0;
  UpdateQuantizer(&rec);
  EXPECT_EQ(rec.dc_multiplier, 349);
  struct Case {
    int16_t dc;
    int16_t level;
  } cases[] = {{170, 1}, {-170, -1}, {169, 0}, {-169, 0}, {0, 0}, {8157, 43}, {-8157, -43}};
  for (const EncoderDsp* dsp : {&PlainEncoderDsp(), &Sse2EncoderDsp()})
    for (const auto& c : cases) {
      int16_t coef[64] = {}, out[64];
      coef[0] = c.dc;
      uint32_t nz[64] = {};
      dsp->Quantize(&rec, coef, out, 4, nz);
      EXPECT_EQ(out[0], c.level) << c.dc;
      EXPECT_EQ(nz[0], c.level ? 1u : 0u);
    }
}

TEST_F(EncoderSimd, ResidualAndBlockLoadMatchPlain) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> px(0, 255);
  const int pitch = 37;
  std::vector<uint8_t> src(8 * pitch);
  for (int i = 0; i < 200; ++i) {
    for (auto& v : src) v = static_cast<uint8_t>(px(rng));
    int16_t pred[64];
    for (auto& v : pred) v = static_cast<int16_t>(i == 0 ? 255 : (i == 1 ? 0 : px(rng)));
    int16_t ra[64], rb[64], la[64], lb[64];
    uint32_t sa = PlainEncoderDsp().Residual(src.data(), pitch, pred, ra);
    uint32_t sb = Sse2EncoderDsp().Residual(src.data(), pitch, pred, rb);
    ASSERT_EQ(sa, sb);
    ASSERT_EQ(0, std::memcmp(ra, rb, sizeof(ra)));
    PlainEncoderDsp().LoadBlock(src.data() + 3, pitch, la);
    Sse2EncoderDsp().LoadBlock(src.data() + 3, pitch, lb);
    ASSERT_EQ(0, std::memcmp(la, lb, sizeof(la)));
    EXPECT_EQ(la[9], src[3 + pitch + 1]);
  }
}

}  // namespace
}  // namespace vtl::vp6
