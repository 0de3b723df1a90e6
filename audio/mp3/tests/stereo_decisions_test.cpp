// Stereo decisions: M/S hysteresis and frame hold, intensity positions and their limits, the
// conversion of positions between long and short layouts, the intensity mix seen through a
// decoder's split, and narrowing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stereo_decisions.h"

using namespace vtl::mp3::sse2;

namespace {

// One long granule with a single band below the bound: en/thr chosen so that
// log2 P_LR = lr and log2 P_MS = ms exactly (thresholds 1, the M/S threshold 1.5).
struct MsFixture {
  float en_l[22] = {}, en_r[22] = {}, thr_l[22], thr_r[22], em[22] = {}, es[22] = {};
  float xl[576] = {}, xr[576] = {};
  int bounds[23];
  MsFixture(double lr, double ms) {
    for (int i = 0; i < 22; ++i) {
      thr_l[i] = thr_r[i] = 1.0f;
      bounds[i] = 4 * i;
    }
    bounds[22] = 88;
    en_l[0] = static_cast<float>(std::exp2(lr / 2));
    en_r[0] = static_cast<float>(std::exp2(lr / 2));
    em[0] = static_cast<float>(1.5 * std::exp2(ms));
    es[0] = 1.0f;
  }
  int decide(int* previous, int granule) {
    int bound = 1;
    return stereo_ms_decide(1, en_l, en_r, em, es, xl, xr, thr_l, thr_r, previous, granule, &bound, bounds);
  }
};

TEST(StereoMsDecision, ThresholdDependsOnThePreviousDecision) {
  struct Case {
    int previous;
    double lr, ms;
    int expected;
  } cases[] = {
      {1, 20.0, 20.0, 1},  // equal products: stays on
      {0, 20.0, 20.0, 0},  // equal products: not taken
      {0, 20.0, 18.6, 1},  // below 0.94 x LR
      {0, 20.0, 19.0, 0},  // between 0.94 and 1: off stays off
      {1, 20.0, 22.6, 1},  // between 1 and 1.14: on stays on
      {1, 20.0, 23.0, 0},  // above 1.14 x LR
      {0, 0.0, 0.0, 0},    // everything masked
  };
  for (const Case& c : cases) {
    MsFixture f(c.lr, c.ms);
    int prev = c.previous;
    EXPECT_EQ(f.decide(&prev, 0), c.expected) << "previous " << c.previous << " lr " << c.lr << " ms " << c.ms;
    EXPECT_EQ(prev, c.expected);
  }
}

TEST(StereoMsDecision, HysteresisKeepsAWobblingSignalFromFlipping) {
  // M/S products that wobble 8 % around the L/R ones: a plain comparison flips every granule.
  int prev = 0, switches = 0, last = 0;
  for (int g = 0; g < 64; ++g) {
    const double ms = (g % 2 ? 1.08 : 0.92) * 30.0;
    MsFixture f(30.0, ms);
    const int d = f.decide(&prev, 0);
    if (g > 0 && d != last) ++switches;
    last = d;
  }
  EXPECT_LE(switches, 1);
  EXPECT_EQ(last, 1);
}

TEST(StereoMsDecision, SecondGranuleFollowsTheFirstAndMovesTheHysteresis) {
  int prev = 0;
  MsFixture first(20.0, 10.0);
  EXPECT_EQ(first.decide(&prev, 0), 1);
  MsFixture second(20.0, 30.0);  // on its own: L/R
  EXPECT_EQ(second.decide(&prev, 1), 1);
  EXPECT_EQ(prev, 0);
  EXPECT_FLOAT_EQ(second.em[0], second.en_l[0]);  // converted as M/S
  MsFixture off_first(20.0, 30.0);
  EXPECT_EQ(off_first.decide(&prev, 0), 0);
  MsFixture on_second(20.0, 10.0);
  EXPECT_EQ(on_second.decide(&prev, 1), 0);
  EXPECT_EQ(on_second.en_l[0], static_cast<float>(std::exp2(10.0)));  // untouched
}

TEST(StereoMsDecision, ConvertsOnlyBelowEachWindowsBound) {
  // Short granule: entries 3 i + w, 2 lines each; window bounds 2, 1, 0.
  float en_l[39], en_r[39], thr_l[39], thr_r[39], em[39], es[39], xl[78], xr[78];
  int bounds[40];
  for (int e = 0; e < 39; ++e) {
    en_l[e] = 1e6f;
    en_r[e] = 1e6f;
    em[e] = 4e6f;  // identical channels
    es[e] = 0.0f;
    thr_l[e] = 10.0f;
    thr_r[e] = 20.0f;
    bounds[e] = 2 * e;
  }
  bounds[39] = 78;
  for (int k = 0; k < 78; ++k) xl[k] = xr[k] = 1000.0f + k;
  int window_bounds[3] = {2, 1, 0};
  int prev = 0;
  ASSERT_EQ(stereo_ms_decide(3, en_l, en_r, em, es, xl, xr, thr_l, thr_r, &prev, 0, window_bounds, bounds), 1);
  for (int i = 0; i < 13; ++i)
    for (int w = 0; w < 3; ++w) {
      const int e = 3 * i + w;
      const bool converted = i < window_bounds[w];
      SCOPED_TRACE(e);
      EXPECT_EQ(thr_l[e], converted ? 15.0f : 10.0f);
      EXPECT_EQ(thr_r[e], converted ? 15.0f : 20.0f);
      EXPECT_EQ(en_l[e], converted ? 4e6f : 1e6f);
      const int k = bounds[e];
      EXPECT_NEAR(xl[k], converted ? (2000.0f + 2 * k) * 0.70710677f : 1000.0f + k, 1e-2);
      EXPECT_EQ(xr[k], converted ? 0.0f : 1000.0f + k);
    }
}

// Two channels of one long granule built from a mono band signal s: left = a s, right = b s.
struct PanFixture {
  std::vector<float> xl, xr;
  float en_l[22], en_r[22], thr_l[22], thr_r[22];
  int bounds[23];
  PanFixture(double a, double b) : xl(576), xr(576) {
    for (int i = 0; i <= 22; ++i) bounds[i] = i * 576 / 22 / 2 * 2;
    bounds[22] = 576;
    for (int k = 0; k < 576; ++k) {
      const double s = 1000.0 * std::sin(0.37 * k * k + 1.0);
      xl[k] = static_cast<float>(a * s);
      xr[k] = static_cast<float>(b * s);
    }
    for (int i = 0; i < 22; ++i) {
      double el = 0, er = 0;
      for (int k = bounds[i]; k < bounds[i + 1]; ++k) {
        el += static_cast<double>(xl[k]) * xl[k];
        er += static_cast<double>(xr[k]) * xr[k];
      }
      en_l[i] = static_cast<float>(el);
      en_r[i] = static_cast<float>(er);
      thr_l[i] = thr_r[i] = 1e3f;
    }
  }
  int positions(int version, const int* previous, int* pos, float* kl, float* kr, float* cross, int end = 21) {
    return stereo_intensity_positions(version, xl.data(), xr.data(), en_l, en_r, thr_l, thr_r, bounds, 7, end, 0, 0,
                                      0.0019952623f, pos, previous, kl, kr, cross);
  }
};

TEST(StereoIntensity, PositionsFollowThePanningWithinTheirStepLimits) {
  struct Case {
    const char* name;
    int version;
    double a, b;
    int previous, expected;
  } cases[] = {
      {"centre, MPEG-1", 0, 1.0, 1.0, 3, 3},
      {"centre, lower rates", 1, 1.0, 1.0, 0, 0},
      {"left only, MPEG-1, one step from 6", 0, 1.0, 0.0, 5, 6},
      {"right only, MPEG-1, one step from 0", 0, 0.0, 1.0, 1, 0},
      {"left only, MPEG-1, limited to one step", 0, 1.0, 0.0, 3, 4},
      {"mostly left but right not silent: never 6", 0, 1.0, 0.05, 5, 5},
      {"mostly right but left not silent: never 0", 0, 0.05, 1.0, 1, 1},
      {"lower rates: 6 dB left is s = +2", 1, 2.0, 1.0, 0, 4},
      {"lower rates: 6 dB right is s = -2", 2, 1.0, 2.0, 0, 3},
      {"lower rates: hard left limited to +4 steps", 1, 1.0, 0.0, 0, 8},
      {"lower rates: hard left stops at +7", 1, 1.0, 0.0, 10, 14},
      {"lower rates: hard right stops at -8", 2, 0.0, 1.0, 13, 15},
      {"lower rates: silence goes toward 0", 1, 0.0, 0.0, 14, 6},
      // -4 (coded 7) is never used: 12 dB right lies between -3 and -5 and takes the nearer one
      // that the step limit allows.
      {"lower rates: 12 dB right from -2 takes -5", 1, 1.0, 4.0, 3, 9},
      {"lower rates: 12 dB right from 0 takes -3", 1, 1.0, 4.0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanFixture f(c.a, c.b);
    int prev[22], pos[22];
    float kl[22], kr[22], cross[22];
    for (int& p : prev) p = c.previous;
    const int bound = f.positions(c.version, prev, pos, kl, kr, cross);
    for (int i = 7; i < 21; ++i) {
      EXPECT_EQ(pos[i], c.expected) << "band " << i;
      EXPECT_TRUE(stereo_position_usable(c.version, pos[i]));
      float gl, gr;
      stereo_position_gains(c.version, pos[i], &gl, &gr);
      EXPECT_EQ(kl[i], gl);
      EXPECT_EQ(kr[i], gr);
    }
    // A single panned source reached by its own position leaves no residual: all bands pass.
    const bool exact = (c.version == 0 && c.expected == 3 && c.a == c.b) || (c.a == 2.0 || c.b == 2.0);
    if (exact) {
      EXPECT_EQ(bound, 7);
    }
  }
}

TEST(StereoIntensity, TopBandTakesThePositionBelowAndBoundStopsAtUnmaskedResidual) {
  PanFixture f(1.0, 2.0);
  // Band 15 is anti-phase: no panning represents it, so the bound stays above it.
  for (int k = f.bounds[15]; k < f.bounds[16]; ++k) f.xr[k] = -f.xr[k];
  int prev[22] = {}, pos[22];
  float kl[22], kr[22], cross[22];
  const int bound = f.positions(1, prev, pos, kl, kr, cross, 22);
  EXPECT_EQ(bound, 16);
  EXPECT_EQ(pos[21], pos[20]);
  EXPECT_EQ(kl[21], kl[20]);
  EXPECT_LT(cross[15], 0.0f);

  // A tied band 18 takes band 17's position, and a bound that would fall between the two moves
  // above band 18: with band 17 anti-phase the bound is 18 untied, 19 tied.
  PanFixture g(1.0, 0.3);
  for (int k = g.bounds[17]; k < g.bounds[18]; ++k) g.xr[k] = -g.xr[k];
  EXPECT_EQ(g.positions(1, prev, pos, kl, kr, cross, 22), 18);
  const int tied = stereo_intensity_positions(1, g.xl.data(), g.xr.data(), g.en_l, g.en_r, g.thr_l, g.thr_r, g.bounds,
                                              7, 22, 0, 0, 0.0019952623f, pos, prev, kl, kr, cross, 18);
  EXPECT_EQ(tied, 19);
  EXPECT_EQ(pos[18], pos[17]);
  EXPECT_EQ(kr[18], kr[17]);
}

// What a decoder gives back from one coded value x of an intensity band at position p.
void decoder_split(int version, int p, double x, double* left, double* right) {
  if (version == 0) {
    const double t = std::tan(p * M_PI / 12.0);
    *left = x * t / (1.0 + t);
    *right = x / (1.0 + t);
  } else {
    const double io = std::sqrt(0.5);  // intensity_scale 1
    if (p == 0) {
      *left = *right = x;
    } else if (p & 1) {
      *left = x * std::pow(io, (p + 1) / 2);
      *right = x;
    } else {
      *left = x;
      *right = x * std::pow(io, p / 2);
    }
  }
}

TEST(StereoIntensity, CodedBandDecodesToThePanning) {
  struct Case {
    int version;
    double a, b;
  } cases[] = {{0, 1.0, 1.0}, {0, 0.5, 0.866}, {0, 0.259, 0.966}, {1, 1.0, 0.5}, {1, 0.125, 1.0}, {2, 1.0, 0.125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.a << " " << c.b);
    PanFixture f(c.a, c.b);
    const std::vector<float> l0 = f.xl, r0 = f.xr;
    int pos[22];
    float kl[22], kr[22], cross[22];
    // Start from the best position so that the step limit does not matter.
    int prev[22];
    int best = 0;
    double best_err = 1e9;
    for (int p = 0; p < stereo_position_count(c.version); ++p) {
      if (!stereo_position_usable(c.version, p)) continue;
      float gl, gr;
      stereo_position_gains(c.version, p, &gl, &gr);
      const double err = std::fabs(std::atan2(gl, gr) - std::atan2(c.a, c.b));
      if (err < best_err) {
        best_err = err;
        best = p;
      }
    }
    for (int& p : prev) p = best;
    int bound = f.positions(c.version, prev, pos, kl, kr, cross);
    ASSERT_EQ(bound, 7);
    EXPECT_EQ(pos[10], best);
    stereo_intensity_apply(c.version, f.en_l, f.en_r, f.xl.data(), f.xr.data(), f.thr_l, f.thr_r, kl, kr, cross, &bound,
                           21, f.bounds, 1);
    double el = 0, er = 0, ec = 0;
    for (int k = f.bounds[7]; k < f.bounds[21]; ++k) {
      EXPECT_EQ(f.xr[k], 0.0f);
      double l, r;
      decoder_split(c.version, pos[10], f.xl[k], &l, &r);
      el += (l - l0[k]) * (l - l0[k]) + (r - r0[k]) * (r - r0[k]);
      er += static_cast<double>(l0[k]) * l0[k] + static_cast<double>(r0[k]) * r0[k];
      ec += static_cast<double>(f.xl[k]) * f.xl[k];
    }
    EXPECT_LT(el, 1e-3 * er);  // exact positions: only rounding left
    double en = 0;
    for (int i = 7; i < 21; ++i) en += f.en_l[i];
    EXPECT_NEAR(en, ec, 1e-3 * ec);
    for (int i = 7; i < 21; ++i) EXPECT_EQ(f.en_r[i], 0.0f);
  }
}

TEST(StereoIntensity, PositionsConvertBetweenLongAndShortLayouts) {
  int long_pos[22], short_pos[13], back[22];
  // MPEG-1: long positions 0..6 rising; short band j takes the rounded mean of its range.
  for (int b = 0; b < 22; ++b) long_pos[b] = b * 6 / 21;
  stereo_convert_positions(0, 0, 1, long_pos, short_pos);
  EXPECT_EQ(short_pos[0], 0);  // bands 0..2: 0 0 0
  EXPECT_EQ(short_pos[2], 1);  // bands 5..7: 1 1 2, 4 / 3 + 0.5
  EXPECT_EQ(short_pos[12], 6);
  // Short to long: shared long bands take the mean of both short bands.
  int s[13];
  for (int j = 0; j < 13; ++j) s[j] = j % 2 ? 5 : 2;
  stereo_convert_positions(0, 1, 0, s, back);
  EXPECT_EQ(back[0], 2);
  EXPECT_EQ(back[3], 5);
  EXPECT_EQ(back[5], 3);  // shared by short bands 1 (5) and 2 (2): (5 + 2) / 2
  EXPECT_EQ(back[21], 2);
  // Lower rates: means of signed values, folded back. -3 (5) and +1 (2) share long band 3 at
  // 16 kHz and up: (-3 + 1) / 2 = -1, coded 1.
  int t[13];
  for (int j = 0; j < 13; ++j) t[j] = j == 1 ? 2 : 5;
  stereo_convert_positions(1, 1, 0, t, back);
  EXPECT_EQ(back[0], 5);
  EXPECT_EQ(back[2], 2);
  EXPECT_EQ(back[3], 2);
  EXPECT_EQ(back[4], 5);
  int u[13];
  for (int j = 0; j < 13; ++j) u[j] = j == 0 ? 5 : 2;  // -3, then +1 from band 1 on
  stereo_convert_positions(2, 1, 0, u, back);
  EXPECT_EQ(back[1], 5);
  EXPECT_EQ(back[2], 2);
  // Long to short at lower rates: bands 0 and 1 hold -1 and -2 (1 and 3): mean -1.5 + 0.5
  // truncates to -1.
  int lp[22];
  for (int b = 0; b < 22; ++b) lp[b] = 0;
  lp[0] = 1;
  lp[1] = 3;
  stereo_convert_positions(1, 0, 1, lp, short_pos);
  EXPECT_EQ(short_pos[0], 1);
  // Unchanged kind: copied.
  stereo_convert_positions(1, 0, 0, lp, back);
  EXPECT_EQ(back[1], 3);
}

TEST(StereoNarrow, WidthMixesTheChannels) {
  struct Case {
    float width, l, r, want_l, want_r;
  } cases[] = {{1.0f, 3.0f, -1.0f, 3.0f, -1.0f}, {0.0f, 3.0f, -1.0f, 1.0f, 1.0f}, {0.5f, 4.0f, 0.0f, 3.0f, 1.0f}};
  for (const Case& c : cases) {
    float l[2] = {c.l, 0.0f}, r[2] = {c.r, 0.0f};
    stereo_narrow(l, r, c.width, 2);
    EXPECT_FLOAT_EQ(l[0], c.want_l);
    EXPECT_FLOAT_EQ(r[0], c.want_r);
    EXPECT_EQ(l[1], 0.0f);
  }
}

// The narrowing control at 24 kHz and 48 kbit/s in two channels: b = 576 bits per granule and
// channel, steps of 0.1875 up and 0.015 down from 1.5. A demand of v = 30 (u = 78) is short of
// bits; v = 5 (u = 13) is not.
TEST(StereoNarrow, AttenuationFollowsTheBitShortageAndTheImageWidth) {
  struct Case {
    const char* name;
    float side, mid, demand;
    int granules;
    float fixed;
    float att;
    int k;  // gain pair of the last granule
  } cases[] = {
      {"wide and short of bits: rises by its step", 1e6f, 1e6f, 30.0f, 4, 0.0f, 1.5f + 4 * 0.1875f, 2},
      {"wide and short of bits: stops at 15", 1e6f, 1e6f, 30.0f, 200, 0.0f, 15.0f, 15},
      {"enough bits: falls by its step", 1e6f, 1e6f, 5.0f, 20, 0.0f, 1.5f - 20 * 0.015f, 1},
      // 50 dB more mid than side: the smoothed measure passes 25 dB at the seventh granule,
      // after which the attenuation falls.
      {"narrow image: rises while the measure is below 25 dB", 1e3f, 1e8f, 30.0f, 7, 0.0f, 1.5f + 6 * 0.1875f - 0.015f,
       3},
      {"fixed attenuation", 1e6f, 1e6f, 5.0f, 1, 6.0f, 6.0f, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StereoNarrowing n;
    stereo_narrowing_init(&n, 48000, 24000, 2);
    n.fixed_att = c.fixed;
    float width = 0;
    for (int g = 0; g < c.granules; ++g) width = stereo_protection(&n, c.side, c.mid, c.demand);
    EXPECT_NEAR(n.att, c.att, 1e-3);
    EXPECT_FLOAT_EQ(width, static_cast<float>(std::pow(10.0, -c.k / 40.0)));
  }
  // Switched off, the control still runs but the image is kept.
  StereoNarrowing off;
  stereo_narrowing_init(&off, 48000, 24000, 2);
  off.enabled = 0;
  EXPECT_EQ(stereo_protection(&off, 1e6f, 1e6f, 30.0f), 1.0f);
  EXPECT_GT(off.att, 1.5f);
}

}  // namespace
