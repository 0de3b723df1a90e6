// Golden-frame refreshes of the rate control: where they come, how large a share of the bits
// they take on steady and on fast motion, the settings that prevent them, the second pass's
// planned refreshes, and streams with refreshes decoding to the encoder's reconstruction in
// our decoder and in libavcodec's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "avdecode.h"
#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/two_pass.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 176, kH = 144;

// A textured picture panning right by `speed` pixels a frame, with a little grain that changes
// every frame (so the previous picture is not a perfect reference).
std::vector<uint8_t> PanFrame(int n, int speed) {
  std::vector<uint8_t> f(kW * kH * 3 / 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int gx = x + speed * n;
      const double v = 120 + 50 * std::sin(gx * 0.11) * std::cos(y * 0.09) + ((gx / 6 + y / 6) & 1) * 24 +
                       static_cast<int>(((static_cast<uint32_t>(x * 7 + y * 131 + n * 977) * 2654435761u) >> 28) & 3);
      f[y * kW + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      f[kW * kH + y * (kW / 2) + x] = static_cast<uint8_t>(128 + 30 * std::sin((x + speed * n / 2) * 0.2));
      f[kW * kH * 5 / 4 + y * (kW / 2) + x] = static_cast<uint8_t>(128 + 30 * std::cos(y * 0.17));
    }
  return f;
}

SourcePicture Pic(const std::vector<uint8_t>& f) {
  return {f.data(), f.data() + kW * kH, f.data() + kW * kH * 5 / 4, kW, kW / 2};
}

EncoderSettings Base() {
  EncoderSettings s;
  s.Width = kW;
  s.Height = kH;
  s.TargetBitRate = 200;
  s.KeyFrameFrequency = 0;
  s.AutoKeyFrames = false;
  return s;
}

struct Coded {
  std::vector<std::vector<uint8_t>> stream;
  std::vector<std::vector<uint8_t>> recon;  // tightly packed Y, U, V
  std::vector<bool> key, golden;
  std::vector<int> boost;  // the boost in force after each frame
};

Coded Encode(const EncoderSettings& s, int frames, int speed) {
  Coded r;
  EncoderInstance* e = CreateEncoderInstance(s);
  EXPECT_NE(e, nullptr);
  if (!e) return r;
  std::vector<uint8_t> out(200000);
  for (int i = 0; i < frames; ++i) {
    const std::vector<uint8_t> f = PanFrame(i, speed);
    EncodedFrameInfo info;
    const int n = EncodeFrame(e, Pic(f), out.data(), static_cast<int>(out.size()), &info);
    EXPECT_GT(n, 0) << "frame " << i;
    if (n <= 0) break;
    r.stream.emplace_back(out.begin(), out.begin() + n);
    r.key.push_back(info.Key);
    r.golden.push_back(info.Golden);
    r.boost.push_back(e->GoldenBoost);
    const FrameBuffer& fb = Reconstruction(e);
    std::vector<uint8_t> pic;
    for (int y = 0; y < kH; ++y) pic.insert(pic.end(), fb.YPlane + y * fb.YStride, fb.YPlane + y * fb.YStride + kW);
    for (const uint8_t* pl : {fb.UPlane, fb.VPlane})
      for (int y = 0; y < kH / 2; ++y) pic.insert(pic.end(), pl + y * fb.UVStride, pl + y * fb.UVStride + kW / 2);
    r.recon.push_back(std::move(pic));
  }
  DestroyEncoderInstance(&e);
  return r;
}

// Bytes of the golden refreshes against the average bytes of the other inter frames.
double GoldenShare(const Coded& r) {
  double golden = 0, other = 0;
  int goldens = 0, others = 0;
  for (size_t i = 0; i < r.stream.size(); ++i) {
    if (r.key[i]) continue;
    if (r.golden[i])
      golden += r.stream[i].size(), ++goldens;
    else
      other += r.stream[i].size(), ++others;
  }
  if (!goldens || !others) return 0;
  return (golden / goldens) / (other / others);
}

// On a slow, steady pan the recent frames predict well from vectors they already have, so the
// golden frame is refreshed with a boost and is coded much larger than its neighbours; on a
// pan of several pixels a frame the vectors are too long for a refresh to pay.
TEST(GoldenFrames, LargerShareOnSteadySlowMotionThanOnFastMotion) {
  const Coded slow = Encode(Base(), 40, 1);
  const Coded fast = Encode(Base(), 40, 7);
  int slowGoldens = 0, fastGoldens = 0;
  for (size_t i = 0; i < slow.golden.size(); ++i) {
    slowGoldens += slow.golden[i];
    if (slow.golden[i]) {
      EXPECT_GE(i, 8u) << "the first refresh waits the interval after the key frame";
      EXPECT_GT(slow.boost[i], 0) << "frame " << i;
    }
  }
  for (bool g : fast.golden) fastGoldens += g;
  EXPECT_GE(slowGoldens, 2);
  EXPECT_GT(GoldenShare(slow), 2.5) << slowGoldens << " refreshes";
  EXPECT_GT(GoldenShare(slow), GoldenShare(fast));
  EXPECT_EQ(fastGoldens, 0);
}

// The settings that rule refreshes out: golden frames disabled, or no buffer model to steer
// the boosted targets. The key frame still becomes the golden frame.
TEST(GoldenFrames, NoRefreshWhenDisabledOrWithoutBufferModel) {
  struct Case {
    const char* name;
    int goldenInterval, optimalMs;
  } cases[] = {{"golden frames disabled", 0, 5000}, {"no buffer model", 16, 0}};
  for (const Case& c : cases) {
    EncoderSettings s = Base();
    s.GoldenInterval = c.goldenInterval;
    s.OptimalBufferMs = c.optimalMs;
    const Coded r = Encode(s, 30, 1);
    ASSERT_EQ(r.stream.size(), 30u) << c.name;
    for (size_t i = 0; i < r.golden.size(); ++i) EXPECT_FALSE(r.golden[i]) << c.name << ", frame " << i;
  }
}

// Refreshes follow one another no closer than the interval that the motion allows (four to
// eight frames), and a key frame restarts the wait.
TEST(GoldenFrames, RefreshesKeepTheirInterval) {
  EncoderSettings s = Base();
  s.KeyFrameFrequency = s.ForceKeyFrameEvery = 30;
  s.AutoKeyFrames = true;
  s.MinimumDistanceToKeyFrame = 1000;  // periodic key frames alone
  const Coded r = Encode(s, 60, 1);
  int last = -1, gap = 0, refreshes = 0;
  for (size_t i = 0; i < r.golden.size(); ++i) {
    const int at = static_cast<int>(i);
    if (r.key[i]) {
      last = at, gap = 8;
      continue;
    }
    if (!r.golden[i]) continue;
    ++refreshes;
    EXPECT_GE(at - last, gap) << "frame " << i;
    last = at, gap = 5;
  }
  EXPECT_EQ(r.key[30], true);
  EXPECT_GE(refreshes, 4);
}

// Streams with golden refreshes, in the simple profile and in version 8 with the advanced
// profile, decode to the encoder's reconstruction in our decoder and in libavcodec's.
TEST(GoldenFrames, RefreshedStreamsDecodeToTheReconstruction) {
  for (int profileCode : {5, 4}) {
    EncoderSettings s = Base();
    s.ProfileCode = profileCode;
    s.Mode = profileCode == 5 ? 1 : 2;
    const Coded r = Encode(s, 24, 1);
    ASSERT_EQ(r.stream.size(), 24u);
    int refreshes = 0;
    for (bool g : r.golden) refreshes += g;
    EXPECT_GT(refreshes, 0) << "profile code " << profileCode;
    std::vector<test::Picture> theirs;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(r.stream, &theirs, &err)) << err;
    ASSERT_EQ(theirs.size(), r.stream.size());
    DecoderInstance* d = nullptr;
    ASSERT_EQ(CreateDecoderInstance(&d, kW, kH), 0);
    for (size_t i = 0; i < r.stream.size(); ++i) {
      ASSERT_EQ(DecompressFrame(d, r.stream[i].data(), r.stream[i].size()), 0);
      if (!r.key[i]) {
        EXPECT_EQ(d->GoldenRefresh != 0, r.golden[i]) << "frame " << i;
      }
      const FrameBuffer& fb = d->LastFrame;
      std::vector<uint8_t> ours;
      for (int y = 0; y < kH; ++y) ours.insert(ours.end(), fb.YPlane + y * fb.YStride, fb.YPlane + y * fb.YStride + kW);
      for (const uint8_t* pl : {fb.UPlane, fb.VPlane})
        for (int y = 0; y < kH / 2; ++y) ours.insert(ours.end(), pl + y * fb.UVStride, pl + y * fb.UVStride + kW / 2);
      ASSERT_EQ(ours, r.recon[i]) << "our decoder, profile code " << profileCode << ", frame " << i;
      std::vector<uint8_t> av = theirs[i].y;
      av.insert(av.end(), theirs[i].u.begin(), theirs[i].u.end());
      av.insert(av.end(), theirs[i].v.begin(), theirs[i].v.end());
      ASSERT_EQ(av, r.recon[i]) << "libavcodec, profile code " << profileCode << ", frame " << i;
    }
    DestroyDecoderInstance(&d);
  }
}

// The second pass plans its refreshes from the first pass's statistics of the frames ahead: a
// steady slow pan gets refreshes with a boost; golden frames disabled get none.
TEST(GoldenFrames, SecondPassPlansBoostedRefreshesFromTheStatistics) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vtl_golden_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "firstpass.fpf").string();
  EncoderSettings s = Base();
  s.FirstPassFile = path;
  s.PassMode = 1;
  ASSERT_EQ(Encode(s, 40, 1).stream.size(), 40u);
  for (int goldenInterval : {16, 0}) {
    s.PassMode = 2;
    s.GoldenInterval = goldenInterval;
    const Coded r = Encode(s, 40, 1);
    ASSERT_EQ(r.stream.size(), 40u);
    int refreshes = 0, boosted = 0;
    for (size_t i = 0; i < r.golden.size(); ++i) {
      refreshes += r.golden[i];
      boosted += r.golden[i] && r.boost[i] > 0;
    }
    if (goldenInterval) {
      EXPECT_GE(refreshes, 2);
      EXPECT_EQ(boosted, refreshes);
      EXPECT_GT(GoldenShare(r), 2.5);
    } else {
      EXPECT_EQ(refreshes, 0);
    }
  }
  fs::remove_all(dir);
}

// The boost's scaling by the golden frame's usage (sixteenths: 12 up to a usage of 12 percent,
// then the usage itself, 80 from 63 on) and by the average quantiser index (per mille).
TEST(GoldenFrames, BoostScalesWithUsageAndQuantiser) {
  struct Case {
    int boost, usage, avgQ, want;
  } cases[] = {
      {1600, 0, 24, 1200},                                                // 12/16 at 1000 per mille
      {1600, 12, 24, 1200},                                               // still 12
      {1600, 13, 24, 1300},                                               // from 13 on the usage itself
      {1600, 40, 24, 4000},  {1600, 62, 24, 6200}, {1600, 63, 24, 8000},  // 80 at the top entry
      {1600, 100, 24, 8000},                                              // and beyond the table
      {1600, 0, 12, 1620},                                                // 1350 per mille
      {1600, 0, 0, 1380},                                                 // 1150
      {1600, 0, 63, 0},                                                   // the coarsest index scales it away
      {1600, 0, 50, 900},                                                 // 750
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScaleGoldenBoost(c.boost, c.usage, c.avgQ), c.want) << "usage " << c.usage << ", index " << c.avgQ;
}

}  // namespace
}  // namespace vtl::vp6
