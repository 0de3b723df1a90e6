// The refined quantiser (each band's scalefactor tried one step either way against its measured
// error) and the packed Huffman counters against the plain per-table count.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "huffman.h"
#include "layer3.h"
#include "mdct.h"
#include "quantize.h"
#include "scalefactor_search.h"

using namespace vtl::mp3;
using namespace vtl::mp3::sse2;

namespace {
// Squared error of a band dequantised from ix at step q, computed independently in double.
double reference_error(const std::vector<float>& xr, const int* ix, int q) {
  double e = 0;
  for (size_t k = 0; k < xr.size(); ++k) {
    const double v = std::pow(std::abs(ix[k]), 4.0 / 3.0) * std::pow(2.0, q / 4.0);
    e += (v - std::fabs(xr[k])) * (v - std::fabs(xr[k]));
  }
  return e;
}

std::vector<float> noise_band(int n, double scale, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, scale);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(nd(gen));
  return v;
}

std::vector<float> pow34(const std::vector<float>& xr) {
  std::vector<float> y(xr.size());
  for (size_t k = 0; k < xr.size(); ++k) y[k] = std::pow(std::fabs(xr[k]), 0.75f);
  return y;
}
}  // namespace

TEST(Mp3QuantiseRefine, BandErrorMeasuresTheDequantisedBandAndFlagsOverflow) {
  const std::vector<float> xr = noise_band(32, 3000.0, 1);
  const std::vector<float> y = pow34(xr);
  for (int q : {0, 7, 30, 60}) {
    SCOPED_TRACE(q);
    std::vector<int> ix(32);
    const float e = band_error(xr.data(), y.data(), ix.data(), 32, q);
    EXPECT_NEAR(e, reference_error(xr, ix.data(), q), 1e-3 * reference_error(xr, ix.data(), q) + 1e-3);
    for (int k = 0; k < 32; ++k) {
      EXPECT_EQ(ix[k] < 0, xr[k] < 0 && ix[k] != 0);
      // Each value is the one the quantiser's 0.4054 rounding gives.
      const double exact = std::pow(std::fabs(xr[k]), 0.75) * std::pow(2.0, -3.0 * q / 16.0) + 0.4054;
      EXPECT_NEAR(std::abs(ix[k]), std::floor(exact), 1.0);
    }
  }
  // A step at which one value would reach 8192: FLT_MAX, and the values left in ix show the
  // overflow to the rate loop, with no stale lines.
  std::vector<float> big = xr;
  big[5] = 5e8f;
  const std::vector<float> yb = pow34(big);
  std::vector<int> ix(32, 77);
  EXPECT_EQ(band_error(big.data(), yb.data(), ix.data(), 32, 0), FLT_MAX);
  int peak = 0;
  for (int v : ix) peak = std::max(peak, std::abs(v));
  EXPECT_GE(peak, 8192);
  for (int k = 6; k < 32; ++k) EXPECT_LT(std::abs(ix[k]), 8192) << k;
}

// The SSE2 core works out four lines at a time but adds the error terms in line order: its
// result and values are bit for bit those of the plain float loop, for band widths that leave a
// tail and for a value too large to code inside a block of four (it stops at that line).
TEST(Mp3QuantiseRefine, BandErrorEqualsThePlainFloatLoopBitForBit) {
  struct Case {
    int n, overflow_at;
  } cases[] = {{4, -1}, {18, -1}, {33, -1}, {192, -1}, {18, 9}, {33, 30}, {33, 0}};
  const float* p43 = pow43_table();
  for (const Case& c : cases)
    for (int q : {-20, 0, 13, 47}) {
      SCOPED_TRACE(testing::Message() << "n=" << c.n << " overflow at " << c.overflow_at << " q=" << q);
      std::vector<float> xr = noise_band(c.n, 2000.0, 40 + c.n);
      if (c.overflow_at >= 0) xr[c.overflow_at] = -4e9f;
      const std::vector<float> y = pow34(xr);
      std::vector<int> want(c.n, -1), got(c.n, -2);
      const float f = quant_step_factor(q), back = dequant_step_factor(q);
      float err = 0;
      bool over = false;
      for (int k = 0; k < c.n && !over; ++k) {
        const float v = y[k] * f + 0.4054f;
        if (!(v < 8192.0f)) {
          want[k] = 16384;
          for (int j = k + 1; j < c.n; ++j) want[j] = 0;
          over = true;
          break;
        }
        const int iv = static_cast<int>(v);
        want[k] = xr[k] < 0 ? -iv : iv;
        const float d = p43[iv] * back - std::fabs(xr[k]);
        err += d * d;
      }
      const float e = band_error(xr.data(), y.data(), got.data(), c.n, q);
      EXPECT_EQ(got, want);
      if (over)
        EXPECT_EQ(e, FLT_MAX);
      else
        EXPECT_EQ(std::memcmp(&e, &err, sizeof e), 0) << e << " against " << err;
    }
}

// One long band of 64 noise lines at global gain 20 with scalefactor 3 (step 14): the refinement
// keeps the coarser step when its error stays within 1.25 x the allowed distortion, tries the
// finer one when even the estimate misses it, and never passes the partition's limit.
TEST(Mp3QuantiseRefine, RefineBandMovesOneStepTowardTheAllowedError) {
  const int n = 64, gain = 20, entry = 3;
  const int sbg[3] = {0, 0, 0};
  const std::vector<float> xr = noise_band(n, 2000.0, 7);
  const std::vector<float> y = pow34(xr);
  float peak = 0;
  for (float v : xr) peak = std::max(peak, std::fabs(v));
  auto error_at = [&](int sf) {
    std::vector<int> ix(n);
    return band_error(xr.data(), y.data(), ix.data(), n, band_step(0, entry, sf, 0, gain, sbg, 0));
  };
  const float e2 = error_at(2), e3 = error_at(3), e4 = error_at(4);
  ASSERT_GT(e2, e3);
  ASSERT_GT(e3, e4);
  struct Case {
    const char* name;
    float allowed;
    int limit, expect;
  } cases[] = {
      {"coarser step within 1.25 x allowed", e2, 15, 2},
      {"the estimate's step", 0.9f * e3, 15, 3},
      {"finer step when the estimate misses", 0.5f * e4, 15, 4},
      {"finer step beyond the limit", 0.5f * e4, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ix(n), scratch(n);
    const int r = refine_band(xr.data(), y.data(), ix.data(), scratch.data(), n, c.allowed, 0, entry, 3, c.limit, 0,
                              gain, sbg, 0, peak);
    EXPECT_EQ(r, c.expect);
    // ix holds the band quantised at the chosen scalefactor's step.
    std::vector<int> expect(n);
    band_error(xr.data(), y.data(), expect.data(), n, band_step(0, entry, r, 0, gain, sbg, 0));
    EXPECT_EQ(ix, expect);
  }
  // A band that every value leaves at zero from the estimate's step on is not coded.
  std::vector<float> tiny(n, 1e-3f);
  const std::vector<float> yt = pow34(tiny);
  std::vector<int> ix(n), scratch(n);
  EXPECT_EQ(
      refine_band(tiny.data(), yt.data(), ix.data(), scratch.data(), n, 1e-12f, 0, entry, 0, 15, 0, 60, sbg, 0, 1e-3f),
      NOT_CODED);
}

// With refine the global step starts below the coarsest demand (0.8 of it plus 0.2 of the mean),
// the bands that were not coded join at the global step, and every entry gets its partition's
// largest scalefactor as its limit.
TEST(Mp3QuantiseRefine, EstimateLowersTheGainAndGivesLimits) {
  static const int kMax[4] = {4, 4, 3, 3};
  int plain[39], refined[39];
  for (int i = 0; i < 22; ++i) plain[i] = i < 21 ? -40 + (i % 5) : NOT_CODED;
  plain[9] = NOT_CODED;
  for (int i = 0; i < 39; ++i) refined[i] = plain[i];
  float max_abs[39];
  for (float& m : max_abs) m = 1000.0f;
  int g0, g1, sbg[3], scale, pre, limit[39];
  estimate_scalefactors(22, 0, plain, &g0, sbg, &scale, kMax, 0, &pre);
  estimate_scalefactors(22, 0, 1, refined, &g1, sbg, &scale, kMax, 0, &pre, limit, max_abs);
  EXPECT_EQ(plain[9], NOT_CODED);
  EXPECT_NE(refined[9], NOT_CODED);
  EXPECT_LT(g1, g0);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(limit[i], i < 11 ? 15 : 7) << i;
  for (int i = 0; i < 21; ++i)
    if (refined[i] != NOT_CODED) {
      EXPECT_LE(refined[i], limit[i]) << i;
    }
}

// The packed counters give each candidate table's exact count: the table chosen for a region
// and its bits equal the best of the plain per-table counts, the first table winning a tie,
// for regions whose largest value sits at every selection row's edge and across the 78-pair
// chunks of the three-table rows.
TEST(Mp3QuantiseRefine, PackedHuffmanCountsMatchThePlainCount) {
  int bounds[23], n;
  ASSERT_EQ(Mp3EncScalefactorBands(44100, 0, bounds, &n), 0);
  static const int kRowMax[] = {1, 2, 3, 5, 7, 15, 16, 18, 22, 30, 46, 78, 142, 270, 526, 1038, 2062, 8206};
  std::mt19937 gen(3);
  AbsWork work{};
  for (int peak : kRowMax)
    for (int shape = 0; shape < 3; ++shape) {
      SCOPED_TRACE(testing::Message() << "peak " << peak << " shape " << shape);
      int ix[576] = {};
      // Long runs of the largest values, or mostly small values with rare peaks.
      const int last = shape == 0 ? 576 : 300 + static_cast<int>(gen() % 276);
      for (int i = 0; i < last; ++i) {
        int v = shape == 2 ? static_cast<int>(gen() % 3) : static_cast<int>(gen() % (peak + 1));
        if (shape == 2 && gen() % 40 == 0) v = peak;
        if (i == 7) v = peak;
        ix[i] = (gen() & 1) ? -v : v;
      }
      for (int block_type : {0, 2}) {
        int sbounds[40];
        int nb = n;
        const int* b = bounds;
        if (block_type == 2) {
          int sb[14], ns;
          ASSERT_EQ(Mp3EncScalefactorBands(44100, 2, sb, &ns), 0);
          int pos = 0, e = 0;
          for (int band = 0; band < ns; ++band)
            for (int w = 0; w < 3; ++w, ++e) {
              sbounds[e] = pos;
              pos += sb[band + 1] - sb[band];
            }
          sbounds[e] = pos;
          nb = e;
          b = sbounds;
        }
        int band_max[39] = {};
        HuffmanInfo info{};
        const int bits = count_huffman_bits(&work, ix, band_max, block_type, nb, b, &info);
        int abs_ix[576];
        for (int i = 0; i < 576; ++i) abs_ix[i] = std::abs(ix[i]);
        int line = 0, total = 0;
        for (int r = 0; r < 3; ++r) {
          const int pairs = info.region_pairs[r];
          int maxv = 0;
          for (int i = line; i < line + 2 * pairs; ++i) maxv = std::max(maxv, abs_ix[i]);
          if (pairs > 0 && maxv > 0) {
            // The candidates of the row this maximum selects, counted one by one.
            static const int kRows[19][3] = {{0},      {1},      {2, 3},   {5, 6},   {7, 8, 9}, {10, 11, 12}, {13, 15},
                                             {16, 24}, {17, 24}, {18, 24}, {19, 24}, {20, 25},  {20, 26},     {21, 27},
                                             {21, 28}, {22, 29}, {22, 30}, {23, 30}, {23, 31}};
            static const int kLimit[19] = {0,  1,  2,  3,   5,   7,   15,   16,   18,  22,
                                           30, 46, 78, 142, 270, 526, 1038, 2062, 8206};
            int row = 0;
            while (kLimit[row] < maxv) ++row;
            int best = -1, best_t = 0;
            for (int t : kRows[row]) {
              if (t == 0) break;
              const int c = count_region_bits(abs_ix + line, pairs, t);
              if (best < 0 || c < best) {
                best = c;
                best_t = t;
              }
            }
            EXPECT_EQ(info.region_bits[r], best) << "region " << r;
            EXPECT_EQ(info.table_select[r], best_t) << "region " << r;
          }
          total += info.region_bits[r];
          line += 2 * pairs;
        }
        EXPECT_EQ(bits, total + info.count1_bits);
      }
    }
}
