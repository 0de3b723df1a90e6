// The psychoacoustic model: band thresholds at the coded bandwidth, the building blocks of the
// masking calculation and the perceptual entropy, and the model's set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kernels.h"
#include "layer3.h"
#include "mp3_alloc.h"
#include "mp3_testing/peer.h"
#include "mp3enc_api.h"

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

// The entropy's log2: exponent plus the 33-entry table of log2(1 + k/32) for the top five
// mantissa bits, interpolated with weights 0, 1/4, 1/2, 3/4 by the next two bits.
TEST(Mp3Psychoacoustics, FastLog2InterpolatesTheTable) {
  auto t = [](int k) { return std::log2(1.0 + k / 32.0); };
  struct Case {
    float v;
    double expect;
  } cases[] = {
      {1.0f, 0.0},
      {0.125f, -3.0},
      {std::ldexp(1.0f + 5.0f / 32.0f, 7), 7.0 + t(5)},                                       // on a table entry
      {std::ldexp(1.0f + 5.0f / 32.0f + 2.0f / 128.0f, -2), -2.0 + 0.5 * t(5) + 0.5 * t(6)},  // halfway
      {1.0f + 31.0f / 32.0f + 3.0f / 128.0f, 0.25 * t(31) + 0.75 * t(32)},                    // the last entry
      {std::ldexp(1.0f + 5.0f / 32.0f + 1.0f / 128.0f + 1.0f / 1024.0f, 3),
       3.0 + 0.75 * t(5) + 0.25 * t(6)},  // lower bits ignored
  };
  for (const Case& c : cases) EXPECT_NEAR(psy_fast_log2(c.v), c.expect, 1e-6) << c.v;
  // Between entries the table's straight line lies below the curve: not the library logarithm.
  const float v = 1.0f + 5.0f / 32.0f + 2.0f / 128.0f;
  EXPECT_GT(std::log2(v) - psy_fast_log2(v), 1e-4);
}

// One band's entropy: n L at a margin L of 3 or more, else n (0.5593573 L + 1.3219281) with
// floor(0.5593573 n + 0.5) effective lines; energies at or below the threshold give nothing.
// Powers of two keep the table's log2 exact, so the values are hand-computed.
TEST(Mp3Psychoacoustics, BandEntropyOfBothRegimes) {
  struct Case {
    float en, thr;
    int lines;
    double pe, const_part, active;
  } cases[] = {
      {0x1p20f, 0x1p16f, 10, 10 * 4.0, 10 * 20.0, 10},
      {0x1p20f, 0x1p17f, 10, 10 * 3.0, 10 * 20.0, 10},
      {0x1p20f, 0x1p19f, 10, 10 * (0.5593573 + 1.3219281), 10 * (0.5593573 * 20 + 1.3219281), 6},
      {0x1p20f, 0x1p20f, 10, 0, 0, 0},
      {0x1p20f, 0x1p21f, 10, 0, 0, 0},
      {0x1p20f, 0x1p16f, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thr);
    const BandPe b = band_pe(c.en, c.thr, c.lines);
    EXPECT_NEAR(b.pe, c.pe, 1e-4);
    EXPECT_NEAR(b.const_part, c.const_part, 1e-4);
    EXPECT_EQ(b.active, c.active);
  }
}

// The granule's entropy in coding order: active lines from the form factor (a band of equal
// lines has as many active lines as lines), the short-block offset of 125, and the sums.
TEST(Mp3Psychoacoustics, EntropyOfAGranule) {
  GranuleChannel g{};
  g.nbands = 6;
  const int bounds[7] = {0, 4, 8, 16, 24, 28, 36};
  std::copy(bounds, bounds + 7, g.bounds);
  const float level[6] = {16.0f, 0.0f, 4.0f, 64.0f, 1.0f, 256.0f};
  for (int b = 0; b < 6; ++b)
    for (int k = bounds[b]; k < bounds[b + 1]; ++k) g.xr[k] = (k % 2 ? -1.0f : 1.0f) * level[b];
  float ff[39], peak[39], en[39];
  ASSERT_EQ(pe_form_factors(ff, peak, &g), 6);
  psy_band_energies(g.xr, g.bounds, 6, en);
  for (int b = 0; b < 6; ++b) {
    const int w = bounds[b + 1] - bounds[b];
    EXPECT_FLOAT_EQ(en[b], w * level[b] * level[b]) << b;
    EXPECT_NEAR(ff[b], w * std::sqrt(level[b]), 1e-3) << b;
    EXPECT_EQ(peak[b], level[b]) << b;
  }
  // Thresholds: band 1 is silent, band 4 lies below its threshold.
  const float thr[6] = {en[0] / 16, 1e-7f, en[2] / 4, en[3] / 256, 2 * en[4], en[5] / 2};
  for (int block_type : {0, 2}) {
    SCOPED_TRACE(block_type);
    PeRecord r{};
    pe_active_lines(&r, en, thr, ff, bounds, 6, block_type);
    pe_band_entropy(&r, en, thr, 6);
    const int lines[6] = {4, 0, 8, 8, 0, 8};
    double pe = block_type == 2 ? 125.0 : 0.0, active = 0;
    for (int b = 0; b < 6; ++b) {
      EXPECT_EQ(r.n_active_lines[b], lines[b]) << b;
      const BandPe e = band_pe(en[b], thr[b], lines[b]);
      EXPECT_FLOAT_EQ(r.band_pe[b], static_cast<float>(e.pe)) << b;
      pe += e.pe;
      active += e.active;
    }
    EXPECT_EQ(r.pe_offset, block_type == 2 ? 125.0f : 0.0f);
    EXPECT_NEAR(r.pe, pe, 1e-3);
    EXPECT_EQ(r.active_lines, active);
    EXPECT_NEAR(r.band_pe[0], 4 * 4.0, 1e-4);  // 16 = 2^4 above the threshold
  }
}

// Two-slope spreading in place: rising and falling slopes, then a lone peak above both spread
// neighbours keeps at most a fifth of itself (never less than the larger neighbour).
TEST(Mp3Psychoacoustics, TwoSlopeSpreading) {
  const float up[5] = {0.0f, 0.5f, 0.5f, 0.5f, 0.5f}, down[5] = {0.25f, 0.25f, 0.25f, 0.25f, 0.0f};
  struct Case {
    const char* what;
    int n;
    std::vector<float> in, out;
  } cases[] = {
      {"upward and downward", 5, {0, 0, 100, 0, 0}, {6.25f, 25, 50, 50, 25}},
      {"a peak keeps a fifth", 5, {0, 0, 1000, 0, 0}, {62.5f, 250, 500, 500, 250}},
      {"the larger neighbour bounds the cut", 5, {0, 90, 100, 0, 0}, {22.5f, 90, 90, 50, 25}},
      {"two values: no smoothing", 2, {0, 100}, {25, 100}},
      {"one value", 1, {7}, {7}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    psy_spread_two_slope(c.n, down, up, v.data());
    for (int i = 0; i < c.n; ++i) EXPECT_FLOAT_EQ(v[i], c.out[i]) << c.what << " at " << i;
  }
}

// Bands take the partitions that end inside them, at most the n in use: count x smallest +
// 1e-7; a band that takes none gets 1e-7.
TEST(Mp3Psychoacoustics, BandThresholdsFromPartitions) {
  const int pb[7] = {0, 2, 4, 6, 8, 10, 12};
  const int sfb[4] = {0, 4, 8, 12};
  const float nb[6] = {5, 3, 8, 9, 2, 1e20f};
  struct Case {
    int n;
    float thr[3];
  } cases[] = {
      {6, {1e-7f + 2 * 3, 1e-7f + 2 * 8, 1e-7f + 2 * 2}},
      {5, {1e-7f + 2 * 3, 1e-7f + 2 * 8, 1e-7f + 1 * 2}},
      {4, {1e-7f + 2 * 3, 1e-7f + 2 * 8, 1e-7f}},
  };
  for (const Case& c : cases) {
    float thr[3];
    psy_band_thresholds(nb, pb, c.n, sfb, 3, thr);
    for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(thr[j], c.thr[j]) << c.n << " partitions, band " << j;
  }
}

TEST(Mp3Psychoacoustics, BandEnergiesAndMidSide) {
  const float l[6] = {1, 2, 3, -1, 0, 4}, r[6] = {1, -2, 1, 1, 2, 0};
  const int bounds[3] = {0, 2, 6};
  float en[2], mid[2], side[2];
  psy_band_energies(l, bounds, 2, en);
  psy_ms_band_energies(l, r, bounds, 2, mid, side);
  EXPECT_FLOAT_EQ(en[0], 5.0f);
  EXPECT_FLOAT_EQ(en[1], 26.0f);
  EXPECT_FLOAT_EQ(mid[0], (4.0f + 0.0f) / 2);
  EXPECT_FLOAT_EQ(side[0], (0.0f + 16.0f) / 2);
  EXPECT_FLOAT_EQ(mid[1], (16.0f + 0.0f + 4.0f + 16.0f) / 2);
  EXPECT_FLOAT_EQ(side[1], (4.0f + 4.0f + 4.0f + 16.0f) / 2);
}

// The rate loop's fourth roots: estimates for groups of four bands, exact for the rest, and
// zero for a zero threshold.
TEST(Mp3Psychoacoustics, ThresholdFourthRoots) {
  GranuleChannel g[2]{};
  const float thr[7] = {0.0f, 1e-7f, 1.0f, 16.0f, 1e20f, 81.0f, 3e5f};
  for (int c = 0; c < 2; ++c) {
    g[c].nbands = 7;
    for (int b = 0; b < 7; ++b) g[c].thr[b] = thr[b] * (c + 1);
  }
  float out[2][39] = {};
  psy_threshold_fourth_roots(out, g, 1, 1);
  for (int b = 0; b < 7; ++b) {
    EXPECT_NEAR(out[1][b], std::pow(2.0 * thr[b], 0.25), 2e-3 * std::pow(2.0 * thr[b], 0.25)) << b;
    EXPECT_EQ(out[0][b], 0.0f) << "channel 0 was not asked for";
  }
}

// The set-up of both models: partitions of the full model, the bands themselves for the
// estimate, and the parameters that differ between them.
TEST(Mp3Psychoacoustics, ConfigurationOfBothModels) {
  struct Case {
    int full, bit_rate, block_kind;
    int partitions, windows;
    float level_ref, tmn, nmt, gain, weight;
    int ms_energies;
  } cases[] = {
      {1, 128000, kPsyLong, 76, 1, 1e7f, 23, 7, 3, 0.0019952623f, 1},
      {1, 320000, kPsyLong, 76, 1, 1e7f, 30, 30, 2, 0.0019952623f, 1},
      {1, 128000, kPsyShort, 0, 3, 1e7f / 9, 23, 7, 3, 0.0019952623f, 1},
      {0, 128000, kPsyLong, 22, 1, 1000, 29, 8, 3, 1.0f, 1},
      {0, 256000, kPsyShort, 13, 3, 1000.0f / 9, 29, 8, 3, 1.0f, 0},
  };
  float* spreading = psy_build_spreading_table();
  ASSERT_NE(spreading, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.full << " " << c.bit_rate << " " << c.block_kind);
    PsyConfig cf{};
    cf.full_model = c.full;
    cf.ms_energies_enabled = 1;
    cf.spreading = spreading;
    ASSERT_EQ(PsyConfig::setup(c.bit_rate, 44100, 17000.0f, c.block_kind, &cf), 0);
    if (c.partitions) {
      EXPECT_EQ(cf.n_partitions, c.partitions);
    }
    if (!c.full) {
      for (int i = 0; i <= cf.n_partitions; ++i) EXPECT_EQ(cf.partition_bounds[i], cf.sfb_bounds[i]);
    }
    EXPECT_EQ(cf.n_windows, c.windows);
    EXPECT_FLOAT_EQ(cf.level_ref, c.level_ref);
    EXPECT_NEAR(cf.tmn, c.tmn, 1e-4);
    EXPECT_NEAR(cf.nmt, c.nmt, 1e-4);
    EXPECT_EQ(cf.memory_gain, c.gain);
    EXPECT_FLOAT_EQ(cf.is_balance_weight, c.weight);
    EXPECT_EQ(cf.ms_energies_enabled, c.ms_energies);
    EXPECT_EQ(cf.up_factor[0], 0.0f);
    EXPECT_EQ(cf.down_factor[cf.n_partitions - 1], 0.0f);
    // The slopes between partitions 3 and 4: 10^(-1.5 dz) upward, 10^(-3 dz) downward.
    EXPECT_NEAR(std::log10(cf.down_factor[3]), 2.0 * std::log10(cf.up_factor[4]), 1e-4);
  }
  EXPECT_EQ(PsyConfig::setup(128000, 44000, 17000.0f, kPsyLong, &*std::make_unique<PsyConfig>()), 1);
  Mp3EncAlignedRelease(spreading);
}

namespace {
// Encodes interleaved stereo samples (-1..1) through the library interface with the chosen
// model; empty on any failure.
std::vector<uint8_t> encode_with_model(std::vector<float> pcm, int full_model) {
  Mp3EncSetThreads(1);  // one thread: the kernel counters below are plain integers
  struct Reset {
    ~Reset() { Mp3EncSetThreads(0); }
  } reset;
  Mp3EncHandle* h = nullptr;
  std::vector<uint8_t> mp3;
  if (Mp3EncOpen(&h, 44100, 128000, 2, 0) || Mp3EncSetFullModel(h, full_model)) {
    Mp3EncClose(h);
    return mp3;
  }
  int per = 0;
  if (Mp3EncInit(h, &per) || Mp3EncSetFullModel(h, 1) != 1) {  // the model is fixed from now on
    Mp3EncClose(h);
    return mp3;
  }
  const int capacity = Mp3EncGetInfo(h).maxOutputBytes;
  std::vector<uint8_t> buf(static_cast<size_t>(capacity));
  bool ok = true;
  for (size_t pos = 0; ok && pos < pcm.size();) {
    int left = static_cast<int>(std::min<size_t>(4096, pcm.size() - pos)), next = 0, bytes = 0;
    const int offered = left;
    ok = Mp3EncEncode(h, pcm.data() + pos, &left, &next, capacity, buf.data(), &bytes) == 0;
    mp3.insert(mp3.end(), buf.begin(), buf.begin() + bytes);
    pos += static_cast<size_t>(offered - left);
  }
  for (int bytes = 1; ok && bytes > 0;) {
    int left = 0, next = 0;
    ok = Mp3EncEncode(h, nullptr, &left, &next, capacity, buf.data(), &bytes) == 0;
    if (ok) mp3.insert(mp3.end(), buf.begin(), buf.begin() + bytes);
  }
  Mp3EncClose(h);
  if (!ok) mp3.clear();
  return mp3;
}
}  // namespace

// The MDCT-only estimate is a set-up choice: its stream differs from the full model's, and
// both peers decode it to the input (chords with a drum-like burst: long and short blocks).
TEST(Mp3Psychoacoustics, EstimateOnlyModelEncodesAStreamThePeersDecode) {
  if (!mp3test::peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  const int n = 44100 * 2;
  std::vector<float> pcm(2 * n);
  for (int i = 0; i < n; ++i) {
    const double t = i / 44100.0;
    const double burst = (i % 22050) < 300 ? 0.3 * std::sin(2 * M_PI * 5100 * t) * std::sin(i * 12.9898) : 0.0;
    pcm[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3300 * t) + burst);
    pcm[2 * i + 1] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 554 * t) + 0.1 * std::sin(2 * M_PI * 1200 * t) + burst);
  }
  const std::vector<uint8_t> estimate = encode_with_model(pcm, 0), full = encode_with_model(pcm, 1);
  ASSERT_FALSE(estimate.empty());
  ASSERT_FALSE(full.empty());
  EXPECT_NE(estimate, full);
  for (const auto* stream : {&estimate, &full}) {
    std::vector<int16_t> decoded;
    std::string log;
    ASSERT_TRUE(mp3test::peers_decode(*stream, 2, &decoded, &log)) << log;
    ASSERT_GE(decoded.size(), pcm.size());
    for (int ch = 0; ch < 2; ++ch) {
      const mp3test::Match m = mp3test::align(pcm, decoded, 2, ch, 3000);
      EXPECT_GT(m.snr_db, 15.0) << (stream == &estimate ? "estimate" : "full model") << ", channel " << ch;
    }
  }
}

namespace {
// Counts the calls that reach a kernel-table entry, then runs the entry's implementation.
int g_calls[16];
KernelTable g_saved;
template <int I, auto KernelTable::*Member, typename R, typename... A>
R counted(A... a) {
  ++g_calls[I];
  return (g_saved.*Member)(a...);
}
}  // namespace

// The model's element-wise steps go through the kernel table: replacing an entry reaches the
// long and the short analyses.
TEST(Mp3Psychoacoustics, AnalysesCallTheKernelTable) {
  install_vector_kernels();
  g_saved = kernel_table;
  std::fill(std::begin(g_calls), std::end(g_calls), 0);
  kernel_table.vec_dot_f = &counted<0, &KernelTable::vec_dot_f, double, const float*, const float*, int>;
  kernel_table.vec_exp_f = &counted<1, &KernelTable::vec_exp_f, void, const float*, float*, int>;
  kernel_table.vec_clip_f = &counted<2, &KernelTable::vec_clip_f, void, float, float, const float*, float*, int>;
  kernel_table.vec_scaled_ln_f =
      &counted<3, &KernelTable::vec_scaled_ln_f, void, float, float, const float*, float*, int>;
  kernel_table.vec_copy_f_strided =
      &counted<4, &KernelTable::vec_copy_f_strided, void, const float*, int, float*, int, int>;
  kernel_table.vec_max_f = &counted<5, &KernelTable::vec_max_f, void, const float*, const float*, float*, int>;
  kernel_table.vec_fill_f = &counted<6, &KernelTable::vec_fill_f, void, float, float*, int>;
  kernel_table.vec_div_f = &counted<7, &KernelTable::vec_div_f, void, const float*, const float*, float*, int>;
  Model m = make_model(44100, 128000, 1, 16000.0f);
  ASSERT_TRUE(m);
  // A loud click after steady tone: long analyses, then short ones.
  std::vector<float> pcm(2 * 576);
  GranuleAnalysis a{};
  bool seen_short = false, seen_long = false;
  for (int g = 0; g < 8; ++g) {
    for (int i = 0; i < 576; ++i)
      pcm[2 * i] = 3000.0f * std::sin(0.05f * (576 * g + i)) + (g == 4 && i == 300 ? 30000.0f : 0.0f);
    psycho_push(m.get(), pcm.data(), 576);
    psycho_analyse_granule(m.get(), g & 1, &a, 0);
    (a.ch[0].block_type == 2 ? seen_short : seen_long) = true;
  }
  kernel_table = g_saved;
  EXPECT_TRUE(seen_short);
  EXPECT_TRUE(seen_long);
  const char* names[8] = {"vec_dot_f",          "vec_exp_f", "vec_clip_f", "vec_scaled_ln_f",
                          "vec_copy_f_strided", "vec_max_f", "vec_fill_f", "vec_div_f"};
  for (int i = 0; i < 8; ++i) EXPECT_GT(g_calls[i], 0) << names[i];
}

// The filter bank, the MDCT, the quantiser and the Huffman coder reach their copies, fills,
// window products and absolute values through the kernel table too.
TEST(Mp3Psychoacoustics, CoreModulesCallTheKernelTable) {
  install_vector_kernels();
  g_saved = kernel_table;
  std::fill(std::begin(g_calls), std::end(g_calls), 0);
  kernel_table.vec_abs_i = &counted<8, &KernelTable::vec_abs_i, void, const int*, int*, int>;
  kernel_table.vec_fill_i = &counted<9, &KernelTable::vec_fill_i, void, int, int*, int>;
  kernel_table.vec_mul_f = &counted<10, &KernelTable::vec_mul_f, void, const float*, const float*, float*, int>;
  kernel_table.vec_copy_f = &counted<11, &KernelTable::vec_copy_f, void, const float*, float*, int>;
  std::vector<float> pcm(2 * 44100 / 4);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.07f * static_cast<float>(i / 2));
  const std::vector<uint8_t> mp3 = encode_with_model(pcm, 1);
  kernel_table = g_saved;
  EXPECT_FALSE(mp3.empty());
  const char* names[4] = {"vec_abs_i", "vec_fill_i", "vec_mul_f", "vec_copy_f"};
  for (int i = 0; i < 4; ++i) EXPECT_GT(g_calls[8 + i], 0) << names[i];
}
