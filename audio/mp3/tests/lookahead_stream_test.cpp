// The long look-ahead tuning: the sub-block analysis of the look-ahead and the transient
// offsets it gives the noise masking, the scalefactor search of the rate loop, and whole
// streams checked by ffmpeg, mpg123 and an independent frame parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "layer3.h"
#include "mp3_testing/peer.h"
#include "quantize.h"
#include "scalefactor_search.h"
#include "tuning_encode.h"

using namespace vtl::mp3;
using namespace vtl::mp3::sse2;
using namespace mp3test;

namespace {
std::vector<float> energies(float base, int loud, float loud_value) {
  std::vector<float> v(12, base);
  if (loud >= 0) v[static_cast<size_t>(loud)] = loud_value;
  return v;
}
}  // namespace

// Which sub-blocks each block type weighs, and how large a difference between them must be
// before the masking is raised.
TEST(Mp3LongLookahead, TransientOffsets) {
  struct Case {
    const char* what;
    std::vector<float> e;
    int block_type;  // 0, 1, 3 long kinds; 10 + w: short window w
    float expect, tolerance;
  } cases[] = {
      {"steady energy", energies(1e6f, -1, 0), 0, 0.0f, 0.0f},
      {"one sub-block ten times louder stays below the ratio of 3", energies(1e5f, 8, 1e6f), 0, 0.0f, 0.0f},
      {"one sub-block a hundred times louder", energies(1e5f, 8, 1e7f), 0, 10.52f, 0.05f},
      {"a click is capped at 15 dB", energies(1e5f, 8, 1e9f), 0, 15.0f, 0.0f},
      {"too quiet to matter", energies(10.0f, 8, 1e4f), 0, 0.0f, 0.0f},
      {"silence beside a loud block", energies(0.0f, 7, 1e7f), 0, 15.0f, 0.0f},
      {"a start block ignores sub-block 10", energies(1e5f, 10, 1e9f), 1, 0.0f, 0.0f},
      {"a start block weighs sub-block 9", energies(1e5f, 9, 1e9f), 1, 15.0f, 0.0f},
      {"a stop block ignores sub-block 5", energies(1e5f, 5, 1e9f), 3, 0.0f, 0.0f},
      {"a stop block weighs sub-block 3", energies(1e5f, 3, 1e9f), 3, 15.0f, 0.0f},
      {"short window 0 holds sub-block 4, capped at 10 dB", energies(1e5f, 4, 1e7f), 10, 10.0f, 0.0f},
      {"short window 2 does not hold sub-block 4", energies(1e5f, 4, 1e7f), 12, 0.0f, 0.0f},
      {"short windows ignore a steady level", energies(1e6f, -1, 0), 11, 0.0f, 0.0f},
  };
  for (const Case& k : cases) {
    const float h = k.block_type >= 10 ? transient_offset_short(k.e.data(), k.block_type - 10)
                                       : transient_offset_long(k.e.data(), k.block_type);
    EXPECT_NEAR(h, k.expect, k.tolerance) << k.what;
  }
}

// The sub-block energies come from a high-passed signal whose state carries over: a step
// puts its energy into the first sub-block only, a constant level then gives none, and every
// call moves the six newest energies to the front.
TEST(Mp3LongLookahead, SubBlockEnergiesOfTheHighPassedSignal) {
  std::vector<float> frames(2 * 576, 0.0f);
  for (size_t i = 0; i < frames.size(); i += 2) frames[i] = 1000.0f;  // channel 0 of two-value frames
  auto st = std::make_unique<PsyChannelState>();
  const float* e = st->subblock_energy;
  psy_subblock_energies(frames.data(), st.get());
  const double first = 754.8 * 754.8 / (1.0 - 0.5095 * 0.5095);
  EXPECT_NEAR(e[6], first, first * 1e-3);
  for (int k = 7; k < 12; ++k) EXPECT_LT(e[k], 1e-3f) << k;
  float newest[6];
  for (int k = 0; k < 6; ++k) newest[k] = e[6 + k];
  psy_subblock_energies(frames.data(), st.get());
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(e[k], newest[k]) << k;
    EXPECT_LT(e[6 + k], 1e-3f) << "no step at the joint of two calls";
  }
}

// The search around an estimated scalefactor: a coarser step when it still meets the allowed
// distortion, a finer one when the estimate leaves too much noise (below the partition's
// limit), nothing for an empty band, and a step moved down to where the band's peak fits.
TEST(Mp3LongLookahead, ScalefactorSearch) {
  const float xr[6] = {900.0f, -700.0f, 520.0f, -310.0f, 150.0f, 40.0f};
  float p34[6];
  float peak = 0;
  for (int k = 0; k < 6; ++k) {
    p34[k] = std::pow(std::fabs(xr[k]), 0.75f);
    peak = std::max(peak, std::fabs(xr[k]));
  }
  const int sbg[3] = {0, 0, 0};
  auto error_at = [&](int sf, int gain) {
    int ix[6];
    return band_error(xr, p34, ix, 6, band_step(0, 3, sf, 0, gain, sbg, 0));
  };
  // A global step at which the error grows with every coarser scalefactor step around s.
  const int s = 4;
  int gain = -1;
  for (int g = 0; g < 60 && gain < 0; ++g)
    if (error_at(s + 1, g) < 0.8f * error_at(s, g) && error_at(s, g) < 0.8f * error_at(s - 1, g)) gain = g;
  ASSERT_GE(gain, 0);
  const float at_s = error_at(s, gain), coarser = error_at(s - 1, gain), finer = error_at(s + 1, gain);
  struct Case {
    const char* what;
    float allowed;
    int limit;
    int expect;
  } cases[] = {
      {"a coarser step meets the allowed distortion", coarser, 15, s - 1},
      {"the estimate is good enough", at_s, 15, s},
      {"too much noise: one step finer", finer * 0.5f, 15, s + 1},
      {"too much noise, but the partition's limit is reached", finer * 0.5f, s + 1, s},
  };
  for (const Case& k : cases) {
    int ix[6], scratch[6];
    const int got = refine_band(xr, p34, ix, scratch, 6, k.allowed, 0, 3, s, k.limit, 0, gain, sbg, 0, peak);
    EXPECT_EQ(got, k.expect) << k.what;
    // The band's values are the ones of the step chosen.
    int want[6];
    band_error(xr, p34, want, 6, band_step(0, 3, got, 0, gain, sbg, 0));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ix[i], want[i]) << k.what << ", line " << i;
  }
  int ix[6] = {1, 1, 1, 1, 1, 1}, scratch[6];
  const float zeros[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(refine_band(zeros, zeros, ix, scratch, 6, 1.0f, 0, 3, s, 15, 0, gain, sbg, 0, 0.0f), NOT_CODED);
  for (int v : ix) EXPECT_EQ(v, 0);
  // Scalefactor 15 on a global step of -20 would quantise 900 far beyond 8191: the search
  // steps back until the peak fits.
  const int got = refine_band(xr, p34, ix, scratch, 6, 1.0f, 0, 3, 15, 16, 0, -20, sbg, 0, peak);
  ASSERT_NE(got, NOT_CODED);
  EXPECT_LT(got, 15);
  for (int v : ix) EXPECT_LT(std::abs(v), 8192);
  // Below scalefactor 0 it cannot go: the value too large for the code stays in the band, so
  // that the rate loop raises the global step.
  refine_band(xr, p34, ix, scratch, 6, 1.0f, 0, 3, 15, 16, 0, -60, sbg, 0, peak);
  int largest = 0;
  for (int v : ix) largest = std::max(largest, std::abs(v));
  EXPECT_GE(largest, 8192);
}

// Constant-rate streams with the long look-ahead over rates, channel counts and both builds:
// clean in both decoders, frames consistent for an independent parser, and the music back at
// the reported delay with an SNR near the ordinary tuning's.
TEST(Mp3LongLookahead, StreamsDecodeCleanly) {
  struct Case {
    int rate, channels, bitrate, core;
  } cases[] = {
      {44100, 2, 128000, 1},
      {22050, 2, 56000, 2},
      {16000, 1, 32000, 1},
      // At 24 kHz decoders start long band 18 two lines apart: the two decoders must still agree.
      {24000, 2, 48000, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch, " << k.bitrate << " bit/s, core "
                                    << k.core);
    const std::vector<float> pcm = tuning_music(k.rate, k.channels, 0.7);
    EncodeOptions o;
    o.rate = k.rate;
    o.channels = k.channels;
    o.bitrate = k.bitrate;
    o.core = k.core;
    const EncodeResult plain = encode_stream(pcm, o);
    o.long_lookahead = 1;
    const EncodeResult tuned = encode_stream(pcm, o);
    ASSERT_TRUE(plain.ok && tuned.ok) << plain.error << tuned.error;
    std::string err;
    EXPECT_NEAR(stream_bit_rate(tuned.mp3, &err), k.bitrate, 0.02 * k.bitrate);
    EXPECT_TRUE(err.empty()) << err;
    if (!peers_available()) continue;
    std::string log;
    std::vector<int16_t> a, b;
    ASSERT_TRUE(peers_decode(tuned.mp3, k.channels, &a, &log)) << log;
    ASSERT_TRUE(decode_mpg123(plain.mp3, k.channels, &b, &log)) << log;
    const Match ma = align(pcm, a, k.channels, 0, 1400), mb = align(pcm, b, k.channels, 0, 1400);
    EXPECT_EQ(ma.lag, tuned.info.delay);
    EXPECT_GT(ma.snr_db, mb.snr_db - 1.5) << "plain " << mb.snr_db << " dB";
    std::vector<int16_t> f;
    ASSERT_TRUE(decode_ffmpeg(tuned.mp3, k.channels, &f, &log)) << log;
    double se = 0, ss = 1e-9;
    for (size_t i = 0; i < std::min(a.size(), f.size()); ++i) {
      se += (a[i] - f[i]) * static_cast<double>(a[i] - f[i]);
      ss += static_cast<double>(a[i]) * a[i];
    }
    EXPECT_GT(10 * std::log10(ss / (se + 1e-9)), 60.0) << "ffmpeg and mpg123 disagree";
  }
}

// The sub-block analysis runs on the analysis thread and the search on the encode thread of
// the pipeline: one and two threads give the same bytes, at a constant and an average rate.
TEST(Mp3LongLookahead, OneAndTwoThreadsGiveTheSameBytes) {
  const std::vector<float> pcm = tuning_music(44100, 2, 1.0);
  for (int average : {0, 160000}) {
    EncodeOptions o;
    o.long_lookahead = 1;
    o.vbr = average != 0;
    o.average = average;
    o.core = 1;
    o.threads = 1;
    const EncodeResult one = encode_stream(pcm, o);
    o.threads = 2;
    const EncodeResult two = encode_stream(pcm, o);
    ASSERT_TRUE(one.ok && two.ok);
    EXPECT_EQ(one.mp3, two.mp3) << "average " << average;
  }
}

// vtl-mp3enc --long-lookahead.
TEST(Mp3LongLookaheadTool, Option) {
  const ToolFiles files("lookahead", tuning_music(44100, 2, 1.0), 44100, 2);
  ASSERT_EQ(files.error, "");
  std::string log;
  ASSERT_EQ(run(files.command("-b 96 --long-lookahead"), &log), 0) << log;
  std::string err;
  const std::vector<uint8_t> mp3 = read_file(files.out);
  EXPECT_NEAR(stream_bit_rate(mp3, &err), 96000, 0.02 * 96000);
  EXPECT_TRUE(err.empty()) << err;
  if (peers_available()) {
    EXPECT_TRUE(ffmpeg_silent(mp3, &log)) << log;
  }
}
