// The SBR encoder's own decisions, below the AAC stream: which frame class codes a set of
// envelope borders (and the pointer and noise borders the decoder derives from it), where
// the time grid puts its borders on clicks, and which bands get an added sine. What a decoder
// makes of them is proved through ffmpeg in aac_stream_test.cpp.
#include <gtest/gtest.h>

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
