// Stereo decisions seen in encoded streams decoded by independent decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>
#include <vector>

#include "peer.h"

using namespace mp3test;

namespace {

// Frames of a stream and whether each codes M/S (mode extension bit 1).
std::vector<int> ms_flags(const std::vector<uint8_t>& mp3, std::string* err) {
  std::vector<int> flags;
  size_t pos = 0;
  for (const FrameInfo& f : parse_stream(mp3, err)) {
    flags.push_back(f.mode == 1 ? (mp3[pos + 3] >> 5) & 1 : 0);
    pos += static_cast<size_t>(f.bytes);
  }
  return flags;
}

// Left: a common noise plus its own; right: a times its own noise plus a little of the common
// one. Around a = 0.95 and a = 1.9 the M/S and L/R products of stationary granules lie close
// together, so a plain comparison flips the choice from frame to frame.
std::vector<float> correlated_noise(double a, int rate, double seconds, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 0.1);
  std::vector<float> pcm(2 * static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double s = nd(gen), l = nd(gen), r = nd(gen);
    pcm[2 * i] = static_cast<float>(s + l);
    pcm[2 * i + 1] = static_cast<float>(a * (r + 0.3 * s));
  }
  return pcm;
}

bool peers_available() { return have_tool("ffmpeg") && have_tool("mpg123"); }

TEST(StereoStream, MsChoiceNearTheThresholdRarelySwitches) {
  int near_threshold = 0;
  for (double a : {0.93, 0.95, 0.97, 0.99, 1.85, 1.9, 2.1}) {
    SCOPED_TRACE(a);
    EncodeOptions o;
    o.rate = 44100;
    o.bitrate = 128000;
    o.crc = 1;
    std::vector<uint8_t> mp3;
    ASSERT_TRUE(encode(correlated_noise(a, o.rate, 3.0, 5), o, &mp3));
    std::string err;
    std::vector<int> f = ms_flags(mp3, &err);
    ASSERT_EQ(err, "");
    int on = 0, switches = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      on += f[i];
      if (i && f[i] != f[i - 1]) ++switches;
    }
    // Without hysteresis these streams switch 15 to 60 times in 118 frames.
    EXPECT_LE(switches, 6) << on << " of " << f.size() << " frames M/S";
    if (on > static_cast<int>(f.size()) / 5 && on < static_cast<int>(f.size()) * 4 / 5) ++near_threshold;
    if (a == 0.97 && peers_available()) {
      std::vector<int16_t> d1, d2;
      std::string log;
      ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d1, &log)) << log;
      ASSERT_TRUE(decode_mpg123(mp3, 2, &d2, &log)) << log;
      ASSERT_FALSE(d1.empty());
      double se = 0, ss = 1e-9;
      for (size_t i = 0; i < std::min(d1.size(), d2.size()); ++i) {
        se += (d1[i] - d2[i]) * static_cast<double>(d1[i] - d2[i]);
        ss += static_cast<double>(d1[i]) * d1[i];
      }
      EXPECT_GT(10 * std::log10(ss / (se + 1e-9)), 60.0);
    }
  }
  // The signals really sit at the threshold: some streams mix M/S and L/R frames.
  EXPECT_GE(near_threshold, 2);
}

}  // namespace
