// The per-band step demands of the rate loop at the edges of their input: a band with energy
// but no allowed noise (a zero threshold, as the short file "truncated.wav" produces) asks
// for the finest step rather than an integer made of -inf.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "quantize.h"

// The x87 build of the same function (its header declares only the SSE2 namespace).
namespace vtl::mp3::x87 {
void band_step_demands(const float* en, const float* thr, const float* form_factor, const float* max_abs, int nbands,
                       int table_len, int* demand);
}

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
