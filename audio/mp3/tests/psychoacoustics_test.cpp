// The psychoacoustic model: band thresholds at the coded bandwidth, the building blocks of the
// masking calculation and the perceptual entropy, and the model's set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "layer3.h"

using namespace vtl::mp3;
using namespace vtl::mp3::sse2;

namespace {

struct ModelDeleter {
  void operator()(PsychoModel* m) const { psycho_free(m); }
};
using Model = std::unique_ptr<PsychoModel, ModelDeleter>;

Model make_model(int rate, int bit_rate, int channels, float bandwidth) {
  PsychoModel* m = nullptr;
  EXPECT_EQ(psycho_create(&m, rate, bit_rate, channels, bandwidth, 0), 0);
  return Model(m);
}

// Analyses granules of digital silence until the first one whose transform sees the input.
GranuleAnalysis silent_granule(PsychoModel* m) {
  std::vector<float> zeros(2 * 576, 0.0f);
  GranuleAnalysis a{};
  for (int g = 0; g < 4; ++g) {
    psycho_push(m, zeros.data(), 576);
    psycho_analyse_granule(m, g & 1, &a, 0);
  }
  return a;
}

}  // namespace

// In silence every partition's threshold is its threshold in quiet, so a band's threshold is
// 1e-7 + (partitions taken) x (smallest of them). The band holding the cut-off line takes only
// its partitions below the line: at 44100 Hz, band 21 has 2 partitions of 79 lines and one in
// use at 17000 Hz, band 20 four of 19 lines with two in use at 14170 Hz, band 19 three of 18
// lines with two in use at 12000 Hz. The hand values: width x 16887.8 x 10^((ATH - 70) / 10)
// with the ATH of the partition's integer Bark (30, 20 and 10/20 dB).
TEST(Mp3Psychoacoustics, ThresholdOfTheBandAtTheCutOffCountsOnlyPartitionsInUse) {
  struct Case {
    float bandwidth;
    int band;        // the band that holds the cut-off line
    int used_bands;  // bands below the cut-off line
    double thr;      // hand-computed
  } cases[] = {
      {17000.0f, 21, 22, 1e-7 + 1 * 79 * 16887.8 * 1e-4},
      {14170.0f, 20, 21, 1e-7 + 2 * 19 * 16887.8 * 1e-5},
      {12000.0f, 19, 20, 1e-7 + 2 * 18 * 16887.8 * 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bandwidth);
    Model m = make_model(44100, 128000, 1, c.bandwidth);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->conf_long.n_sfb_used, c.used_bands);
    const GranuleAnalysis a = silent_granule(m.get());
    ASSERT_EQ(a.ch[0].block_type, 0);
    EXPECT_NEAR(a.ch[0].thr[c.band], c.thr, 1e-5 * c.thr);
    for (int j = c.used_bands; j < 22; ++j) EXPECT_EQ(a.ch[0].thr[j], 1e20f) << j;
  }
}
