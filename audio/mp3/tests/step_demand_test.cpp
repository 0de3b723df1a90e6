// The per-band step demands of the rate loop at the edges of their input: a band with energy
// but no allowed noise (a zero threshold, as the short file "truncated.wav" produces) asks
// for the finest step rather than an integer made of -inf.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <random>
#include <vector>

#include "quantize.h"

// The x87 build of the same function (its header declares only the SSE2 namespace).
namespace vtl::mp3::x87 {
void band_step_demands(const float* en, const float* thr, const float* form_factor, const float* max_abs, int nbands,
                       int table_len, int* demand);
void quantise_granule(int nbands, const int* bounds, const float* xr, int gain, int block_type, const int* sbg,
                      int preflag, int scale, const int* scalefac, int* ix);
}  // namespace vtl::mp3::x87

namespace {

template <void (*Demands)(const float*, const float*, const float*, const float*, int, int, int*)>
void CheckEdges() {
  struct Case {
    const char* what;
    float thr, ff;
  } cases[] = {
      {"zero threshold", 0.0f, 1.0f},
      {"negative threshold", -1.0f, 1.0f},
      {"form factor overflowed", 1e-3f, FLT_MAX * 10.0f},
  };
  const float en = 1.0f, no_peak = 0.0f;
  // The finest demand a positive threshold can give: the smallest float there is.
  const float tiny = FLT_TRUE_MIN, one = 1.0f;
  int finest_positive = 0;
  Demands(&en, &tiny, &one, &no_peak, 1, 1, &finest_positive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int demand = 0;
    Demands(&en, &c.thr, &c.ff, &no_peak, 1, 1, &demand);
    EXPECT_GE(demand, finest_positive);
    EXPECT_LE(demand, 448);
  }
}

TEST(StepDemands, ABandWithoutAllowedNoiseAsksForTheFinestStep) {
  CheckEdges<vtl::mp3::sse2::band_step_demands>();
  CheckEdges<vtl::mp3::x87::band_step_demands>();
}

}  // namespace

// The x87 build takes |x 2^(-q/4)|^(3/4) from an exponent table and a table of the top 9
// mantissa bits; the SSE2 build computes the power. Near the top of a mantissa the table's
// truncation shows in the last unit.
TEST(Mp3Quantise, X87BuildQuantisesThroughItsPowerTables) {
  const int bounds[2] = {0, 4};
  const int sbg[3] = {0, 0, 0};
  const int scalefac[39] = {};
  float xr[576] = {};
  xr[0] = 4096.0f * (1.0f + 511.99f / 512.0f);  // 2^12 (1.99998): exactly 861.07.. to the power
  xr[1] = -xr[0];
  xr[2] = 4096.0f;  // 2^9 in both builds
  xr[3] = 1.0f;
  int ix87[576], ixsse[576];
  vtl::mp3::x87::quantise_granule(1, bounds, xr, 0, 0, sbg, 0, 0, scalefac, ix87);
  vtl::mp3::sse2::quantise_granule(1, bounds, xr, 0, 0, sbg, 0, 0, scalefac, ixsse);
  EXPECT_EQ(ixsse[0], 861);
  EXPECT_EQ(ix87[0], 860);  // 2^9 x (1 + 511/512)^(3/4) + 0.4054
  EXPECT_EQ(ix87[1], -860);
  EXPECT_EQ(ix87[2], 512);
  EXPECT_EQ(ix87[3], 1);
  // Elsewhere the two builds agree within the tables' resolution: the last unit, and one more
  // per 512 of the value.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-20000.0f, 20000.0f);
  const int wide[2] = {0, 576};
  for (float& v : xr) v = d(gen);
  for (int gain : {-20, 0, 37, 100}) {
    vtl::mp3::x87::quantise_granule(1, wide, xr, gain, 0, sbg, 0, 0, scalefac, ix87);
    vtl::mp3::sse2::quantise_granule(1, wide, xr, gain, 0, sbg, 0, 0, scalefac, ixsse);
    for (int k = 0; k < 576; ++k)
      ASSERT_LE(std::abs(ix87[k] - ixsse[k]), 1 + std::abs(ixsse[k]) / 512) << "gain " << gain << " line " << k;
  }
}
