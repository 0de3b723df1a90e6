// The SBR encoder's own decisions, below the AAC stream: which frame class codes a set of
// envelope borders (and the pointer and noise borders the decoder derives from it), where
// the time grid puts its borders on clicks, which bands get an added sine, and the frequency
// band tables against the ones a decoder derives from the header. What a decoder makes of
// them is proved through ffmpeg in aac_stream_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sbr_encoder.h"

namespace sbr = vtl::aac::sbr;

namespace {

// The grids a decoder reads back from the fields FitGrid chose: the standard's border
// rules, restated here so the test does not lean on the encoder's arithmetic.
std::vector<int> BordersOf(const sbr::Grid& g) {
  const int n = g.envelopes();
  std::vector<int> b(static_cast<size_t>(n) + 1);
  if (g.frame_class == sbr::Grid::kFixFix) {
    for (int e = 0; e <= n; ++e) b[static_cast<size_t>(e)] = e * 16 / n;
    return b;
  }
  b.front() = g.frame_class == sbr::Grid::kFixVar ? 0 : g.borders.front();
  b.back() = g.frame_class == sbr::Grid::kVarFix ? 16 : g.borders.back();
  for (size_t i = 0; i < g.rel_lead.size(); ++i) b[i + 1] = b[i] + g.rel_lead[i];
  for (size_t i = 0; i < g.rel_trail.size(); ++i)
    b[static_cast<size_t>(n) - 1 - i] = b[static_cast<size_t>(n) - i] - g.rel_trail[i];
  return b;
}

int TransientOf(const sbr::Grid& g) {
  const int p = g.pointer, n = g.envelopes();
  switch (g.frame_class) {
    case sbr::Grid::kFixFix: return -1;
    case sbr::Grid::kVarFix: return p > 1 ? p - 1 : -1;
    default: return p > 0 ? n + 1 - p : -1;
  }
}

}  // namespace

TEST(SbrGrid, EachSetOfBordersGetsAClassThatCodesIt) {
  struct Case {
    std::vector<int> borders;
    int transient;
    sbr::Grid::Class expected;
    std::vector<int> noise;
  };
  const Case cases[] = {
      {{0, 8, 16}, -1, sbr::Grid::kFixFix, {0, 8, 16}},
      {{0, 4, 8, 12, 16}, -1, sbr::Grid::kFixFix, {0, 8, 16}},
      {{0, 16}, -1, sbr::Grid::kFixVar, {0, 16}},
      // A click at time slot 5: one envelope before it, two slots from it, the rest.
      {{0, 5, 7, 11, 17}, 1, sbr::Grid::kFixVar, {0, 5, 17}},
      {{0, 9, 11, 17}, 1, sbr::Grid::kFixVar, {0, 9, 17}},
      // After a frame that ended a slot into this one.
      {{1, 9, 16}, -1, sbr::Grid::kVarFix, {1, 9, 16}},
      {{2, 4, 10, 16}, 2, sbr::Grid::kVarFix, {2, 10, 16}},
      {{3, 5, 7, 11, 15, 19}, 2, sbr::Grid::kVarVar, {3, 7, 19}},
      // A transient at the trailing border (the next frame starts with it).
      {{0, 9, 17}, 2, sbr::Grid::kFixVar, {0, 9, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.borders));
    sbr::Grid g;
    ASSERT_TRUE(sbr::FitGrid(c.borders, c.transient, &g));
    EXPECT_EQ(g.frame_class, c.expected);
    EXPECT_EQ(BordersOf(g), c.borders);
    EXPECT_EQ(TransientOf(g), c.transient);
    EXPECT_EQ(g.noise, c.noise);
    for (int d : g.rel_lead) EXPECT_TRUE(d >= 2 && d <= 8 && d % 2 == 0) << d;
    for (int d : g.rel_trail) EXPECT_TRUE(d >= 2 && d <= 8 && d % 2 == 0) << d;
  }
  // Borders no class codes: two uneven envelopes on either side, too many envelopes, a
  // frame that ends too far into the next.
  sbr::Grid g;
  EXPECT_FALSE(sbr::FitGrid({0, 3, 6, 9, 16}, -1, &g));
  EXPECT_FALSE(sbr::FitGrid({1, 3, 5, 7, 9, 11, 16}, -1, &g));
  EXPECT_FALSE(sbr::FitGrid({0, 8, 20}, -1, &g));
  EXPECT_FALSE(sbr::FitGrid({4, 8, 16}, -1, &g));
}

TEST(SbrGrid, ClicksGetAnEnvelopeOfTheirOwnAndQuietFramesStayFixed) {
  constexpr int kRate = 44100;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(testing::Message() << channels << " ch");
    sbr::SbrEncoder enc;
    ASSERT_TRUE(enc.Configure(kRate, channels, 32000, false));
    // Faint noise with a loud click burst every 0.37 s, off the frame grid.
    constexpr int kFrames = 40, kEvery = 16317;
    std::vector<float> x(static_cast<size_t>(kFrames + 3) * sbr::kFrameSamples);
    uint32_t seed = 5;
    for (size_t i = 0; i < x.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 60;
      const size_t since = (i + kEvery / 2) % kEvery;
      x[i] = static_cast<float>(
          noise + (since < 200 ? 20000 * std::exp(-static_cast<double>(since) / 40.0) * (seed >> 31 ? 1 : -1) : 0));
    }
    const float* planes[2] = {x.data(), x.data()};
    enc.Push(planes, static_cast<int>(x.size()));
    int clicks_seen = 0;
    for (int64_t frame = 0; frame < kFrames; ++frame) {
      sbr::BitWriter w;
      enc.WriteFrame(frame, &w);
      // Clicks whose onset lies in this frame's span of time slots (128 samples each).
      const sbr::Grid& g = enc.last_grid(channels - 1);
      const int64_t from = sbr::FrameOrigin(frame) + g.borders.front() * 128;
      const int64_t to = sbr::FrameOrigin(frame) + g.borders.back() * 128;
      std::vector<int64_t> onsets;
      bool near = false;
      for (int64_t c = kEvery / 2 + 1; c < to + 1024; c += kEvery) {
        if (c >= from && c < to) onsets.push_back(c);
        near = near || (c >= from - 384 && c < to + 384);
      }
      if (!near && frame > 0) {  // the first frame starts at the noise's onset
        // A frame without a click: the fixed grid, or the variable one that picks up where
        // the last frame ended.
        EXPECT_TRUE(g.frame_class == sbr::Grid::kFixFix || g.borders.front() > 0)
            << "frame " << frame << " class " << g.frame_class;
        continue;
      }
      if (onsets.empty()) continue;
      ++clicks_seen;
      EXPECT_NE(g.frame_class, sbr::Grid::kFixFix) << "frame " << frame;
      // A border at most a slot and a half before the click and none in the slot after it.
      const double slot = static_cast<double>(onsets[0] - sbr::FrameOrigin(frame)) / 128.0;
      bool border_near = false;
      for (int b : g.borders) border_near = border_near || (b <= slot + 0.5 && b >= slot - 1.5);
      EXPECT_TRUE(border_near) << "frame " << frame << " click at slot " << slot << " borders "
                               << testing::PrintToString(g.borders);
    }
    EXPECT_GE(clicks_seen, 4);
  }
}

TEST(SbrSines, AToneOverNoiseGetsASineInItsBandOnly) {
  constexpr int kRate = 44100;
  sbr::SbrEncoder enc;
  ASSERT_TRUE(enc.Configure(kRate, 1, 32000, false));
  const sbr::Layout& l = enc.layout();
  // The middle of a high band well above the crossover; white noise everywhere.
  const size_t band = l.high.size() / 2;
  const double hz = (l.high[band] + l.high[band + 1]) / 2.0 * kRate / 128.0;
  std::vector<float> x(12 * sbr::kFrameSamples);
  uint32_t seed = 9;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<float>((static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 2000 +
                              3000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
  }
  const float* planes[1] = {x.data()};
  enc.Push(planes, static_cast<int>(x.size()));
  for (int64_t frame = 0; frame < 10; ++frame) {
    sbr::BitWriter w;
    enc.WriteFrame(frame, &w);
    if (frame < 2) continue;
    const std::vector<bool>& sines = enc.last_sines(0);
    ASSERT_EQ(sines.size(), l.high.size() - 1);
    for (size_t n = 0; n < sines.size(); ++n) EXPECT_EQ(sines[n], n == band) << "frame " << frame << ", band " << n;
  }
}

TEST(SbrSines, PatchesCopyLowBandsBelowTheCrossover) {
  for (int rate : {22050, 32000, 44100, 48000})
    for (int bits : {12000, 24000, 48000}) {
      sbr::Layout l;
      ASSERT_TRUE(sbr::ChooseLayout(rate, bits, &l));
      const std::vector<int> src = sbr::PatchSources(l, rate);
      ASSERT_EQ(static_cast<int>(src.size()), l.k2 - l.k0);
      for (int s : src) EXPECT_TRUE(s >= 1 && s < l.k0) << rate << " Hz, " << bits << ": " << s;
    }
}

// At 44.1 and 48 kHz SBR reaches past 16.8 kHz (the 16 kHz third-octave band runs to 18
// kHz), within the decoder's limit on its width, at every rate up to 24 kbit/s a channel.
TEST(SbrLayout, ReachesPastSixteenPointEightKilohertzWithinTheWidthLimit) {
  for (int rate : {44100, 48000})
    for (int bits : {10000, 12000, 16000, 20000, 24000}) {
      sbr::Layout l;
      ASSERT_TRUE(sbr::ChooseLayout(rate, bits, &l));
      EXPECT_GE(l.k2 * rate / 128, 16800) << rate << " Hz, " << bits;
      EXPECT_LE(l.k2 - l.k0, rate == 44100 ? 35 : 32) << rate << " Hz, " << bits;
    }
}

namespace {

// The frequency band tables a decoder derives from an SBR header (ISO/IEC 14496-3, SBR
// frequency band tables), written out here from the standard's formulas so that the test
// does not share the encoder's arithmetic.
struct BandTables {
  int k0 = 0, k2 = 0;
  std::vector<int> master, high, low, noise;
};

int RoundHalfUp(double x) { return static_cast<int>(std::floor(x + 0.5)); }

// The `n` band widths of a geometric split of [a, b), narrowest first.
std::vector<int> GeometricWidths(int a, int b, int n) {
  if (n <= 0) return {};  // a span too narrow for a band
  std::vector<int> borders;
  for (int k = 0; k <= n; ++k) borders.push_back(RoundHalfUp(a * std::pow(static_cast<double>(b) / a, 1.0 * k / n)));
  std::vector<int> widths;
  for (int k = 0; k < n; ++k) widths.push_back(borders[static_cast<size_t>(k) + 1] - borders[static_cast<size_t>(k)]);
  std::sort(widths.begin(), widths.end());
  return widths;
}

std::vector<int> Accumulate(int from, const std::vector<int>& widths) {
  std::vector<int> borders{from};
  for (int w : widths) borders.push_back(borders.back() + w);
  return borders;
}

// The lowest SBR subband from bs_start_freq, at the output rates the standard's offset table
// lists (16 to 48 kHz here).
int StartBand(int rate, int start_freq) {
  static const int kOffsets[5][16] = {
      {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7},  // 16000
      {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13},   // 22050
      {-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},   // 24000
      {-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},   // 32000
      {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20},   // 44100, 48000
  };
  const int row = rate == 16000 ? 0 : rate == 22050 ? 1 : rate == 24000 ? 2 : rate == 32000 ? 3 : 4;
  const int start_min = RoundHalfUp((rate < 32000 ? 3000.0 : 4000.0) * 128 / rate);
  return start_min + kOffsets[row][start_freq];
}

// The subband SBR stops at from bs_stop_freq.
int StopBand(int rate, int stop_freq, int k0) {
  if (stop_freq == 14) return std::min(64, 2 * k0);
  if (stop_freq == 15) return std::min(64, 3 * k0);
  const int stop_min = RoundHalfUp((rate < 32000 ? 6000.0 : 8000.0) * 128 / rate);
  const std::vector<int> widths = GeometricWidths(stop_min, 64, 13);
  int k2 = stop_min;
  for (int i = 0; i < stop_freq; ++i) k2 += widths[static_cast<size_t>(i)];
  return std::min(64, k2);
}

// The master table of the logarithmic scales (bs_freq_scale 1 to 3): one region up to twice
// the start band and a second, optionally warped (bs_alter_scale), above it when the span is
// wide; the second region's narrowest band is widened to the first region's widest.
std::vector<int> MasterTable(int k0, int k2, int freq_scale, int alter_scale) {
  const int per_octave = freq_scale == 1 ? 12 : freq_scale == 2 ? 10 : 8;
  const double warp = alter_scale ? 1.3 : 1.0;
  const bool two_regions = static_cast<double>(k2) / k0 > 2.2449;
  const int k1 = two_regions ? 2 * k0 : k2;
  const int n0 = 2 * RoundHalfUp(per_octave * std::log2(static_cast<double>(k1) / k0) / 2);
  const std::vector<int> low_widths = GeometricWidths(k0, k1, n0);
  std::vector<int> master = Accumulate(k0, low_widths);
  if (two_regions) {
    const int n1 = 2 * RoundHalfUp(per_octave * std::log2(static_cast<double>(k2) / k1) / (2 * warp));
    std::vector<int> widths = GeometricWidths(k1, k2, n1);
    if (widths.front() < low_widths.back()) {
      const int change = low_widths.back() - widths.front();
      widths.front() += change;
      widths.back() -= change;
      std::sort(widths.begin(), widths.end());
    }
    const std::vector<int> upper = Accumulate(k1, widths);
    master.insert(master.end(), upper.begin() + 1, upper.end());
  }
  return master;
}

// All four tables from the header's fields.
BandTables Derive(int rate, int start_freq, int stop_freq, int xover_band, int freq_scale, int alter_scale,
                  int noise_bands) {
  BandTables t;
  t.k0 = StartBand(rate, start_freq);
  t.k2 = StopBand(rate, stop_freq, t.k0);
  t.master = MasterTable(t.k0, t.k2, freq_scale, alter_scale);
  t.high.assign(t.master.begin() + xover_band, t.master.end());
  const int n_high = static_cast<int>(t.high.size()) - 1;
  const int n_low = n_high - n_high / 2;
  const int odd = n_high % 2;
  t.low.push_back(t.high[0]);
  for (int k = 1; k <= n_low; ++k) t.low.push_back(t.high[static_cast<size_t>(2 * k - odd)]);
  const int n_q =
      noise_bands == 0 ? 1 : std::max(1, RoundHalfUp(noise_bands * std::log2(static_cast<double>(t.k2) / t.high[0])));
  int i = 0;
  t.noise.push_back(t.low[0]);
  for (int k = 1; k <= n_q; ++k) {
    i += (n_low - i) / (n_q + 1 - k);
    t.noise.push_back(t.low[static_cast<size_t>(i)]);
  }
  return t;
}

// Reads the bits of a writer's output, first bit first.
struct BitReader {
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  uint32_t Get(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i, ++at) v = v << 1 | ((bytes[at / 8] >> (7 - at % 8)) & 1);
    return v;
  }
};

}  // namespace

// The master table over every start and stop the header can send, at each SBR output rate,
// against the standard's derivation (bs_freq_scale 2, bs_alter_scale 1, what the encoder
// uses); pairs the encoder rules out (an empty table) are skipped, and most are not.
TEST(SbrLayout, MasterTableIsTheStandardsForEveryStartAndStop) {
  for (int rate : {16000, 22050, 24000, 32000, 44100, 48000}) {
    int compared = 0;
    for (int start = 0; start < 16; ++start)
      for (int stop = 0; stop < 16; ++stop) {
        const BandTables t = Derive(rate, start, stop, 0, 2, 1, 2);
        if (t.k2 <= t.k0) continue;
        const std::vector<int> master = sbr::MasterBands(t.k0, t.k2);
        if (master.empty()) continue;
        ++compared;
        EXPECT_EQ(master, t.master) << rate << " Hz, start " << start << ", stop " << stop;
      }
    EXPECT_GT(compared, 150) << rate << " Hz";
  }
}

// The header each layout sends, read back bit by bit, gives a decoder the same master, high,
// low and noise tables the encoder estimates its envelopes and noise floors on, at every SBR
// output rate and each bit rate step a channel can get.
TEST(SbrLayout, HeaderGivesTheDecoderTheEncodersBandTables) {
  for (int rate : {16000, 22050, 24000, 32000, 44100, 48000})
    for (int bits : {10000, 14000, 20000, 28000, 40000}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << bits << " bit/s");
      sbr::SbrEncoder enc;
      ASSERT_TRUE(enc.Configure(rate, 1, bits, false));
      sbr::BitWriter w;
      enc.WriteFrame(0, &w);
      BitReader r{w.bytes()};
      ASSERT_EQ(r.Get(3), 6u);  // ID_FIL
      if (r.Get(4) == 15) r.Get(8);
      ASSERT_EQ(r.Get(4), 13u);  // EXT_SBR_DATA
      ASSERT_EQ(r.Get(1), 1u);   // the first frame carries a header
      r.Get(1);                  // bs_amp_res
      const int start = static_cast<int>(r.Get(4)), stop = static_cast<int>(r.Get(4));
      const int xover = static_cast<int>(r.Get(3));
      r.Get(2);
      const bool extra_1 = r.Get(1) != 0;
      r.Get(1);
      // Without the first extra fields a decoder takes 2, 1 and 2.
      const int freq_scale = extra_1 ? static_cast<int>(r.Get(2)) : 2;
      const int alter_scale = extra_1 ? static_cast<int>(r.Get(1)) : 1;
      const int noise_bands = extra_1 ? static_cast<int>(r.Get(2)) : 2;
      ASSERT_GT(freq_scale, 0) << "a linear master table";
      const BandTables t = Derive(rate, start, stop, xover, freq_scale, alter_scale, noise_bands);
      const sbr::Layout& l = enc.layout();
      EXPECT_EQ(l.start_freq, start);
      EXPECT_EQ(l.stop_freq, stop);
      EXPECT_EQ(l.k0, t.k0);
      EXPECT_EQ(l.k2, t.k2);
      EXPECT_EQ(sbr::MasterBands(l.k0, l.k2), t.master);
      EXPECT_EQ(l.high, t.high);
      EXPECT_EQ(l.low, t.low);
      EXPECT_EQ(l.noise, t.noise);
      EXPECT_LE(t.noise.size(), 6u) << "more than 5 noise bands";
    }
}
