// Rate control of the encoder: the buffer model's frame dropping, the overshoot drop, the
// fixed quantiser with its key and golden boosts (checked in the decoded headers), and the
// key-frame budget that keeps streams with frequent key frames on their rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 176, kH = 144;

struct Frame {
  std::vector<uint8_t> data;
  SourcePicture pic() const {
    const uint8_t* p = data.data();
    return {p, p + kW * kH, p + kW * kH + (kW / 2) * (kH / 2), kW, kW / 2};
  }
};

Frame TestFrame(int n) {
  Frame f;
  GenerateTestFrame(kW, kH, n, &f.data);
  return f;
}

// A detailed picture panning one pixel right per frame: every macroblock moves alike, so the
// frames reuse one short vector throughout.
Frame PanFrame(int n) {
  Frame f;
  f.data.resize(kW * kH * 3 / 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int gx = x + 200 - n, gy = y;
      f.data[y * kW + x] =
          static_cast<uint8_t>(128 + 50 * std::sin(gx * 0.21) * std::cos(gy * 0.17) + ((gx / 8 + gy / 8) & 1) * 30);
    }
  std::fill(f.data.begin() + kW * kH, f.data.end(), 128);
  return f;
}

Frame NoiseFrame(uint32_t seed) {
  Frame f;
  f.data.resize(kW * kH * 3 / 2);
  for (auto& b : f.data) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return f;
}

EncoderSettings Base() {
  EncoderSettings s;
  s.Width = kW;
  s.Height = kH;
  s.FrameRate = 30;
  return s;
}

// Without a buffer model (optimal level 0) nothing is dropped, however starved the rate, and
// every inter frame aims at the plain inter budget.
TEST(RateControl, NoBufferModelNeverDropsAndKeepsThePlainTarget) {
  EncoderSettings s = Base();
  s.TargetBitRate = 20;
  s.AllowDropFrames = true;
  s.StartingBufferMs = 0;
  s.OptimalBufferMs = 0;
  s.DropFramesWaterMark = 100;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> out(100000);
  for (int i = 0; i < 20; ++i) {
    EncodedFrameInfo info;
    Frame f = TestFrame(i);
    ASSERT_GT(EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info), 0) << i;
    EXPECT_FALSE(info.Dropped);
    if (!info.Key && !info.Golden) {
      EXPECT_DOUBLE_EQ(e->ThisFrameTarget, e->InterFrameTarget) << i;
    }
  }
  DestroyEncoderInstance(&e);
}

// A buffer level below one frame's budget drops inter frames; each drop credits exactly one
// frame's budget, and coding resumes once the level has recovered.
TEST(RateControl, LowBufferDropsUntilTheLevelRecovers) {
  EncoderSettings s = Base();
  s.TargetBitRate = 100;
  s.AllowDropFrames = true;
  s.StartingBufferMs = 0;
  s.OptimalBufferMs = 1000;
  s.MaximumBufferMs = 2000;
  s.DropFramesWaterMark = 0;
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(100000);
  EncodedFrameInfo info;
  Frame f0 = TestFrame(0);
  ASSERT_GT(EncodeFrame(e, f0.pic(), out.data(), static_cast<int>(out.size()), &info), 0);
  ASSERT_TRUE(info.Key);
  ASSERT_LT(e->CappedBufferLevel, e->AvgFrameBits) << "the key frame leaves the buffer short";
  int drops = 0;
  bool resumed = false;
  for (int i = 1; i < 200 && !resumed; ++i) {
    const double before = e->BufferLevel;
    const bool shouldDrop = e->CappedBufferLevel < e->AvgFrameBits;
    Frame f = TestFrame(i);
    int n = EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info);
    ASSERT_GE(n, 0);
    EXPECT_EQ(info.Dropped, shouldDrop) << "frame " << i;
    if (info.Dropped) {
      EXPECT_EQ(n, 0);
      EXPECT_DOUBLE_EQ(e->BufferLevel, before + e->AvgFrameBits);
      ++drops;
    } else {
      resumed = true;
    }
  }
  EXPECT_GT(drops, 0);
  EXPECT_TRUE(resumed);
  DestroyEncoderInstance(&e);
}

// A frame more than four times over its target while the buffer is below its optimal level
// makes the encoder drop the next inter frame, and only that one.
TEST(RateControl, FarOvershootDropsTheNextFrame) {
  EncoderSettings s = Base();
  s.TargetBitRate = 150;
  s.AllowDropFrames = true;
  s.AutoKeyFrames = false;
  s.KeyFrameFrequency = 0;
  s.StartingBufferMs = 4000;
  s.OptimalBufferMs = 5000;
  s.MaximumBufferMs = 6000;
  s.DropFramesWaterMark = 0;
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(200000);
  EncodedFrameInfo info;
  for (int i = 0; i < 6; ++i) {
    Frame f = TestFrame(i);
    ASSERT_GT(EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info), 0);
  }
  Frame noise = NoiseFrame(7);
  int n = EncodeFrame(e, noise.pic(), out.data(), static_cast<int>(out.size()), &info);
  ASSERT_GT(n, 0);
  ASSERT_FALSE(info.Key);
  ASSERT_GT(n * 8.0, 4 * e->ThisFrameTarget) << "the noise frame overshoots";
  Frame next = TestFrame(7);
  EXPECT_EQ(EncodeFrame(e, next.pic(), out.data(), static_cast<int>(out.size()), &info), 0);
  EXPECT_TRUE(info.Dropped);
  if (e->CappedBufferLevel >= e->AvgFrameBits) {
    EXPECT_GT(EncodeFrame(e, next.pic(), out.data(), static_cast<int>(out.size()), &info), 0);
    EXPECT_FALSE(info.Dropped);
  }
  DestroyEncoderInstance(&e);
}

// Under a fixed quantiser, inter frames use the index exactly; the first key frame adds the
// full key-frame boost, a periodic key frame half of it, and a golden refresh (steady panning
// content, once the interval after the key frame has run out) the golden boost. The indices
// are read back from the decoded frame headers.
TEST(RateControl, FixedQuantiserWithKeyAndGoldenBoosts) {
  struct Case {
    int fixedQ, firstKey, periodicKey, golden;
  } cases[] = {{30, 30 + 16, 30 + 8, 30 + 23}, {10, 10 + 27, 10 + 13, 10 + 28}, {63, 63, 63, 63}};
  for (const auto& c : cases) {
    EncoderSettings s = Base();
    s.FixedQ = true;
    s.FixedQIndex = c.fixedQ;
    s.KeyFrameFrequency = s.ForceKeyFrameEvery = 12;
    s.MinimumDistanceToKeyFrame = 1000;  // no scene changes
    s.OptimalBufferMs = 0;               // no target-driven golden frames
    EncoderInstance* e = CreateEncoderInstance(s);
    DecoderInstance* d = nullptr;
    ASSERT_EQ(CreateDecoderInstance(&d, kW, kH), 0);
    std::vector<uint8_t> out(200000);
    bool sawGolden = false;
    for (int i = 0; i < 14; ++i) {
      EncodedFrameInfo info;
      Frame f = PanFrame(i);
      int n = EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info);
      ASSERT_GT(n, 0);
      ASSERT_EQ(DecompressFrame(d, out.data(), n), 0);
      int want = i == 0 ? c.firstKey : (i == 12 ? c.periodicKey : (info.Golden ? c.golden : c.fixedQ));
      EXPECT_EQ(info.Key, i == 0 || i == 12) << "frame " << i;
      if (info.Golden) {
        EXPECT_GE(i, 8) << "a golden refresh waits the interval after the key frame";
      }
      EXPECT_EQ(d->QIndex, want) << "fixed " << c.fixedQ << " frame " << i;
      sawGolden |= info.Golden;
    }
    EXPECT_TRUE(sawGolden);
    DestroyDecoderInstance(&d);
    DestroyEncoderInstance(&e);
  }
}

// The budget left for inter frames after key frames is computed in one unit: with a key frame
// every few frames the stream still meets its rate, also without the buffer model's
// correction (optimal level 0).
TEST(RateControl, FrequentKeyFramesStayOnRate) {
  struct Case {
    int kbps, keyEvery, optimalMs;
  } cases[] = {{200, 8, 5000}, {400, 15, 5000}, {150, 0, 5000}, {200, 8, 0}, {300, 10, 0}, {200, 4, 0}};
  for (const auto& c : cases) {
    EncoderSettings s = Base();
    s.TargetBitRate = c.kbps;
    s.KeyFrameFrequency = c.keyEvery;
    s.ForceKeyFrameEvery = c.keyEvery > 0 ? c.keyEvery : 1 << 30;
    s.OptimalBufferMs = c.optimalMs;
    EncoderInstance* e = CreateEncoderInstance(s);
    std::vector<uint8_t> out(200000);
    double bits = 0;
    const int n = 90;
    int keys = 0;
    for (int i = 0; i < n; ++i) {
      EncodedFrameInfo info;
      Frame f = TestFrame(i);
      int sz = EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info);
      ASSERT_GT(sz, 0);
      keys += info.Key;
      if (i >= 30) bits += sz * 8.0;
    }
    if (c.keyEvery) {
      EXPECT_GE(keys, n / c.keyEvery);
    } else {
      EXPECT_EQ(keys, 1);
    }
    // (The 150 kbit/s case without key frames comes out lowest: 12.6 % under its rate once the
    // DC is coded as its difference from the prediction, 11.5 % before.)
    const double rate = bits / (n - 30) * 30;
    EXPECT_NEAR(rate, c.kbps * 1024.0, c.kbps * 1024.0 * 0.13)
        << c.kbps << " kbit/s, key every " << c.keyEvery << ", optimal " << c.optimalMs;
    DestroyEncoderInstance(&e);
  }
}

// The quantiser stays between the quality floor (63 - Quality) and the ceiling set by
// BestAllowedQ (64 - BestAllowedQ), whether the rate starves the frames or floods them; key
// frames also keep to 20 .. 60.
TEST(RateControl, QuantiserStaysBetweenQualityFloorAndBestAllowedCeiling) {
  struct Case {
    const char* name;
    int rate, quality, bestAllowed, mode;
  } cases[] = {
      {"starved, floor 40", 16, 23, 0, 1},
      {"flooded, ceiling 44", 4000, 63, 20, 1},
      {"flooded, ceiling 50, fastest mode", 4000, 63, 14, 0},
      {"starved, floor 30, fastest mode", 16, 33, 0, 0},
  };
  for (const Case& c : cases) {
    EncoderSettings s = Base();
    s.TargetBitRate = c.rate;
    s.Quality = c.quality;
    s.BestAllowedQ = c.bestAllowed;
    s.Mode = c.mode;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(200000);
    const int floorQ = 63 - c.quality, ceilQ = c.bestAllowed > 1 ? 64 - c.bestAllowed : 63;
    for (int i = 0; i < 30; ++i) {
      EncodedFrameInfo info;
      Frame f = TestFrame(i);
      ASSERT_GT(EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info), 0) << c.name << " " << i;
      if (info.Key) {
        EXPECT_GE(info.QIndex, std::max(20, floorQ)) << c.name << " " << i;
        EXPECT_LE(info.QIndex, 60) << c.name << " " << i;
      } else {
        EXPECT_GE(info.QIndex, floorQ) << c.name << " " << i;
        EXPECT_LE(info.QIndex, ceilQ) << c.name << " " << i;
      }
    }
    DestroyEncoderInstance(&e);
  }
}

// The bit model's correction learns from what frames really cost: a stream far more complex
// than the model expects (noise) pushes the inter correction up, and the next frames land
// near their targets rather than repeating the miss.
TEST(RateControl, InterCorrectionLearnsFromOvershoot) {
  EncoderSettings s = Base();
  s.TargetBitRate = 3000;
  s.Mode = 1;
  s.AutoKeyFrames = false;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> out(200000);
  double lastMiss = 0;
  for (int i = 0; i < 40; ++i) {
    EncodedFrameInfo info;
    Frame f = NoiseFrame(77u + i);
    ASSERT_GT(EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info), 0) << i;
    EXPECT_GE(e->InterCorrection, 0.1);
    EXPECT_LE(e->InterCorrection, 10.0);
    if (!info.Key) lastMiss = info.Bytes * 8.0 / e->ThisFrameTarget;
  }
  EXPECT_GT(e->InterCorrection, 1.0) << "noise costs more than the model's base";
  EXPECT_GT(lastMiss, 0.5);
  EXPECT_LT(lastMiss, 1.6);
  DestroyEncoderInstance(&e);
}

// The re-encode loop finds the index a content needs; the next frame of that content starts
// from the size the last one measured there, not from the bit model (which learns a quarter of
// a miss a frame), so steady content is coded once a frame after the first few.
TEST(RateControl, SteadyContentIsCodedOnceAfterTheFirstFrames) {
  struct Case {
    const char* name;
    int kbps;
    Frame (*frame)(int);
  };
  const Case cases[] = {
      {"test sequence", 200, TestFrame},
      {"panning", 150, PanFrame},
  };
  for (const Case& c : cases) {
    EncoderSettings s = Base();
    s.TargetBitRate = c.kbps;
    s.Mode = 1;
    s.AutoKeyFrames = false;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(200000);
    int recoded = 0;
    for (int i = 0; i < 40; ++i) {
      EncodedFrameInfo info;
      Frame f = c.frame(i);
      ASSERT_GT(EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info), 0) << c.name << " " << i;
      if (i >= 10) recoded += info.Passes > 1;
    }
    // Starting from the model, the panning picture codes a third of these frames again; from
    // the sizes measured, at most one in six (its low rate holds it at the coarsest indices,
    // where a frame's size still moves with the panning's detail).
    EXPECT_LE(recoded, 5) << c.name << ": frames of the last 30 coded more than once";
    DestroyEncoderInstance(&e);
  }
}

// The first index of an inter frame, from the sizes the last frames measured: an index already
// seen to fall under the lower bound is not taken when the next finer one is expected within the
// bounds (a frame under its bound is coded again); otherwise the nearer of the two around the
// target, the finer one only well under the upper bound. Measured sizes from the last three
// frames count as they are; an older one gives way to a recent neighbour's size moved by the
// ratio one frame measured between the two (kept for six frames), else to the last size
// moved by the content's step.
TEST(RateControl, FirstIndexFromMeasuredSizesAvoidsAKnownRecode) {
  struct Case {
    const char* name;
    double seen54, seen55;
    int age54, age55;  // frames since each was measured
    double up54;       // the measured ratio of 55 to 54 (0: none)
    int upAge;
    double target, low, high;
    int want;
  } cases[] = {
      {"coarser under the low bound, finer within the bounds", 17720, 58320, 0, 0, 0, 0, 39164, 24478, 58746, 55},
      {"both within the bounds, finer near the top", 17720, 58320, 0, 0, 0, 0, 39164, 14687, 58746, 54},
      {"coarser under, finer over: no index fits", 24608, 67536, 0, 0, 0, 0, 41710, 26069, 62565, 54},
      {"finer nearer the target and well under the top", 30000, 45000, 0, 0, 0, 0, 40000, 25000, 60000, 55},
      {"old measures: the last size moved by the step", 0, 0, 5, 5, 0, 0, 41000, 25000, 60000, 55},
      // The finer index's own size is too old; the recent coarser size times the steep ratio
      // a frame measured lands over the top (the step alone expects 40000).
      {"old finer size: the coarser's times their ratio", 24000, 110000, 0, 5, 4.5, 5, 41000, 25000, 60000, 54},
      {"a ratio too old counts no more", 24000, 110000, 0, 5, 4.5, 30, 41000, 25000, 60000, 55},
      // The other way: a recent finer size over the ratio puts the coarser index near the
      // target (the last size, 20000, would put it under the low bound).
      {"old coarser size: the finer's over their ratio", 0, 45000, 5, 0, 1.2, 5, 40000, 25000, 60000, 54},
      // The mode bits alone over the budget: the coarsest index, not an undefined guess.
      {"a target below nothing", 0, 0, 5, 5, 0, 0, -500, -2000, 1000, 0},
  };
  for (const Case& c : cases) {
    EncoderInstance::SizeAtIndex m;
    m.q = 54;
    m.bits = 20000;
    m.step = 2.0;
    m.frames = 40;
    m.seen[54] = c.seen54;
    m.seen[55] = c.seen55;
    m.seenIn[54] = m.frames - c.age54;
    m.seenIn[55] = m.frames - c.age55;
    if (c.up54 > 0) {
      m.up[54] = c.up54;
      m.upIn[54] = m.frames - c.upAge;
    }
    EXPECT_EQ(IndexFromLastSize(m, c.target, c.low, c.high), c.want) << c.name;
  }
}

// Content whose size nearly triples from one index to the next (54 under the frame's lower
// bound, 55 over its upper one) with a bit model that expects the target several indices finer.
// The loop steps by the sizes, not by the model: from either side of the gap it ends in two
// passes, and the guess stands where nothing is saved. A guess two indices under spends a
// pass more on its way; the first index is the one that saves it.
TEST(RateControl, FirstIndexTakesTheSideTheLoopLeavesSoonest) {
  struct Case {
    const char* name;
    uint32_t frameError;  // the model's pick for the target: 58 at 500000, 55 at 900000
    double at54;
    int guess, want;
  } cases[] = {
      {"no index fits, the model far too fine: two passes either way", 500000, 24800, 54, 54},
      {"the guess lands within the bounds", 500000, 40000, 54, 54},
      {"no index fits, the model next to the guess: two passes either way", 900000, 24800, 54, 54},
      {"a guess two under: start where the loop ends soonest", 500000, 24800, 52, 54},
  };
  const double target = 42326, low = 26454, high = 63490;
  for (const Case& c : cases) {
    EncoderInstance* e = CreateEncoderInstance(Base());
    ASSERT_NE(e, nullptr);
    e->MinQIndex = 10;
    e->MaxQIndex = 60;
    e->FrameError = c.frameError;
    e->InterCorrection = 1.0;
    EncoderInstance::SizeAtIndex m;
    m.q = 54;
    m.bits = c.at54;
    m.step = 2.7;
    m.frames = 40;
    const double sizes[] = {3527, 8862, c.at54, 75117, 202706, 500000, 1100000};
    for (int i = 0; i < 7; ++i) {
      m.seen[52 + i] = sizes[i];
      m.seenIn[52 + i] = m.frames;
    }
    EXPECT_EQ(FirstIndexForFewestPasses(e, false, m, c.guess, target, low, high, e->MinQIndex, e->MaxQIndex, 0), c.want)
        << c.name;
    EXPECT_EQ(e->InterCorrection, 1.0) << c.name << ": the course taught the model for real";
    DestroyEncoderInstance(&e);
  }
}

// A key frame whose first pass is far over its upper bound ends, in a few passes, at the index
// that stepping down one index a pass ends at: the finest whose pass keeps the bound (sizes
// grow with the index, by even or uneven steps), coded last. A first pass within the bound
// ends the loop at once; a frame over the bound even at the floor ends at the floor.
TEST(RateControl, KeyFrameIndexSearchEndsWhereSteppingDownEnds) {
  struct Case {
    const char* name;
    double at60;              // the size at index 60
    double step, stepChange;  // size ratio between neighbouring indices, and its change an index
    int start, floor, maxPasses, want;
  } cases[] = {
      {"steady steps, far over", 3.7e6, 1.17, 0, 60, 20, 5, 49},
      {"steep steps", 9e6, 1.45, 0, 60, 20, 6, 53},
      {"shallow steps", 1.2e6, 1.06, 0, 60, 20, 6, 51},
      {"steps growing towards the fine end", 5e6, 1.25, 0.01, 60, 20, 6, 49},
      {"steps shrinking towards the fine end", 5e6, 1.1, -0.01, 60, 20, 6, 46},
      {"a start just over the bound", 3.44e6, 1.2, 0, 52, 20, 3, 51},
      {"within at the first pass", 5e5, 1.2, 0, 58, 20, 1, 58},
      {"over even at the floor", 1e12, 1.1, 0, 60, 20, 8, 20},
  };
  const double high = 716800, target = 409600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> size(64);
    size[60] = c.at60;
    for (int i = 60; i < 63; ++i) size[i + 1] = size[i] * (c.step + c.stepChange * (i - 60));
    for (int i = 60; i > 0; --i) size[i - 1] = size[i] / std::max(1.01, c.step + c.stepChange * (i - 60));
    EncoderInstance* e = CreateEncoderInstance(Base());
    ASSERT_NE(e, nullptr);
    e->MinQIndex = c.floor;
    e->MaxQIndex = 60;
    KeyIndexSearch k;
    int q = c.start, passes = 0;
    for (;;) {
      ++passes;
      ASSERT_LE(passes, 16);
      const int next = NextKeyIndex(e, &k, target, q, size[q], high, c.floor);
      if (next == q) break;
      q = next;
    }
    EXPECT_EQ(q, c.want);
    EXPECT_LE(passes, c.maxPasses);
    // The index stepping down from the start ends at.
    int stepped = c.start;
    while (size[stepped] > high && stepped > c.floor) --stepped;
    EXPECT_EQ(q, stepped);
    DestroyEncoderInstance(&e);
  }
  // A bound of nothing (no budget at all) leaves no index to aim at: the floor.
  EncoderInstance* e = CreateEncoderInstance(Base());
  ASSERT_NE(e, nullptr);
  KeyIndexSearch k;
  EXPECT_EQ(NextKeyIndex(e, &k, 0, 60, 5e5, 0, 20), 20);
  DestroyEncoderInstance(&e);
}

// A cut to unrelated content becomes a key frame only once the minimum distance from the last
// key frame has passed; ordinary motion never does.
TEST(RateControl, SceneChangeKeyFramesKeepTheMinimumDistance) {
  struct Case {
    int cutAt, minDistance;
    bool cut, wantKey;
  } cases[] = {
      {3, 4, true, false},
      {5, 4, true, true},
      {3, 2, true, true},
      {9, 0, false, false},
  };
  Frame cut;
  cut.data.resize(kW * kH * 3 / 2);
  for (size_t i = 0; i < cut.data.size(); ++i) cut.data[i] = static_cast<uint8_t>((i * 7919) >> 3);
  for (const Case& c : cases) {
    EncoderSettings s = Base();
    s.KeyFrameFrequency = s.ForceKeyFrameEvery = 1000;
    s.MinimumDistanceToKeyFrame = c.minDistance;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(200000);
    EncodedFrameInfo info;
    for (int i = 0; i < c.cutAt; ++i) {
      Frame f = TestFrame(i);
      ASSERT_GT(EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info), 0);
      EXPECT_EQ(info.Key, i == 0) << "frame " << i;
    }
    Frame next = c.cut ? cut : TestFrame(c.cutAt);
    ASSERT_GT(EncodeFrame(e, next.pic(), out.data(), static_cast<int>(out.size()), &info), 0);
    EXPECT_EQ(info.Key, c.wantKey) << "cut at " << c.cutAt << ", minimum distance " << c.minDistance;
    DestroyEncoderInstance(&e);
  }
}

// A capped level that drains (credited at half the budget) cuts the inter targets of a
// streaming encoder; for local playback only a plain level below zero would, so its targets
// stay at the plain inter budget.
TEST(RateControl, EndUsageChoosesWhichLevelSteersTheTargets) {
  for (int endUsage : {0, 1}) {
    EncoderSettings s = Base();
    s.TargetBitRate = 300;
    s.EndUsage = endUsage;
    s.MaxAllowedDatarate = 50;
    s.GoldenInterval = 0;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(200000);
    int cut = 0;
    for (int i = 0; i < 20; ++i) {
      EncodedFrameInfo info;
      Frame f = TestFrame(i);
      ASSERT_GT(EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info), 0) << i;
      if (info.Key) continue;
      ASSERT_LT(e->CappedBufferLevel, e->OptimalBufferBits);
      ASSERT_GE(e->BufferLevel, 0);
      if (e->ThisFrameTarget < e->InterFrameTarget) ++cut;
      if (endUsage == 1) {
        EXPECT_DOUBLE_EQ(e->ThisFrameTarget, e->InterFrameTarget) << i;
      }
    }
    if (endUsage == 0) {
      EXPECT_GE(cut, 15) << "the drained capped level lowers the targets";
    }
    DestroyEncoderInstance(&e);
  }
}

// The bit model covers the coefficient tokens only: the bits the modes and vectors are
// expected to take come off an inter frame's target before its quantiser is picked, so a
// frame expected to spend much on them is coded coarser than the same frame without.
TEST(RateControl, ModeBitsComeOffTheTargetBeforeTheQuantiserIsPicked) {
  EncoderSettings s = Base();
  s.TargetBitRate = 300;
  s.Mode = 0;  // one coding pass: the index picked first is the index coded
  s.AutoKeyFrames = false;
  s.GoldenInterval = 0;
  EncoderInstance* a = CreateEncoderInstance(s);
  EncoderInstance* b = CreateEncoderInstance(s);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> out(200000);
  EncodedFrameInfo ia, ib;
  for (int i = 0; i < 6; ++i) {
    Frame f = TestFrame(i);
    ASSERT_GT(EncodeFrame(a, f.pic(), out.data(), static_cast<int>(out.size()), &ia), 0);
    ASSERT_GT(EncodeFrame(b, f.pic(), out.data(), static_cast<int>(out.size()), &ib), 0);
    ASSERT_EQ(ia.QIndex, ib.QIndex) << "frame " << i;
  }
  a->ModeBitsEstimate = 0;
  b->ModeBitsEstimate = static_cast<uint32_t>(b->InterFrameTarget * 0.6 * 64);
  Frame f = TestFrame(6);
  ASSERT_GT(EncodeFrame(a, f.pic(), out.data(), static_cast<int>(out.size()), &ia), 0);
  ASSERT_GT(EncodeFrame(b, f.pic(), out.data(), static_cast<int>(out.size()), &ib), 0);
  EXPECT_LT(ib.QIndex, ia.QIndex);
  EXPECT_LT(ib.Bytes, ia.Bytes);
  DestroyEncoderInstance(&a);
  DestroyEncoderInstance(&b);
}

// The simple profile codes a frame's tokens with Huffman codes when the rate loop's measure of
// the frame passes 72000 bits: in the modes that may code a frame again, the measure of the
// pass it keeps (its token estimate, within a few percent of the written size); in the fastest
// mode, which codes a frame once, the frame's lower bound, known before the frame is coded
// (0 for a key frame). The advanced profiles never do, and the setting that asks for Huffman
// tokens applies them to every simple-profile frame. The flag is read back from the decoded
// frame headers.
TEST(RateControl, HuffmanTokensForLargeSimpleProfileFrames) {
  enum Rule { kNever, kAlways, kByMeasure, kInterOnly };
  struct Case {
    const char* name;
    int profileCode, kbps, mode;
    bool forced;
    Rule rule;
    int minHuffman;  // frames expected to take Huffman codes, at least
  } cases[] = {
      {"simple, high rate", 5, 8000, 1, false, kByMeasure, 3},
      {"simple, low rate", 5, 150, 1, false, kByMeasure, 0},
      {"advanced, high rate", 4, 8000, 1, false, kNever, 0},
      {"simple, low rate, forced", 5, 150, 1, true, kAlways, 10},
      // Every inter frame's lower bound is far over the threshold: the smooth, small frames
      // take Huffman codes too; the key frames (whose bound is 0) never do.
      {"simple, fastest, high rate", 5, 20000, 0, false, kInterOnly, 7},
      // Bounds under the threshold: the noise frames, far over it, keep the boolean coder.
      {"simple, fastest, moderate rate", 5, 1500, 0, false, kNever, 0},
  };
  for (const Case& c : cases) {
    EncoderSettings s = Base();
    s.ProfileCode = c.profileCode;
    s.TargetBitRate = c.kbps;
    s.Mode = c.mode;
    s.HuffmanTokens = c.forced;
    s.KeyFrameFrequency = s.ForceKeyFrameEvery = 4;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    DecoderInstance* d = nullptr;
    ASSERT_EQ(CreateDecoderInstance(&d, kW, kH), 0);
    std::vector<uint8_t> out(200000);
    int huffman = 0, largeBool = 0;
    for (int i = 0; i < 10; ++i) {
      Frame f = NoiseFrame(100u + i);
      // Half the frames are smooth, half noise: both sides of the threshold at a high rate.
      if (i % 2) f = TestFrame(i);
      EncodedFrameInfo info;
      const int n = EncodeFrame(e, f.pic(), out.data(), static_cast<int>(out.size()), &info);
      ASSERT_GT(n, 0) << c.name << ", frame " << i;
      ASSERT_EQ(DecompressFrame(d, out.data(), n), 0) << c.name << ", frame " << i;
      const bool flagged = d->HuffmanTokens != 0;
      huffman += flagged;
      largeBool += !flagged && n * 8 > 72000;
      switch (c.rule) {
        case kNever: EXPECT_FALSE(flagged) << c.name << ", frame " << i; break;
        case kAlways: EXPECT_TRUE(flagged) << c.name << ", frame " << i; break;
        case kInterOnly: EXPECT_EQ(flagged, !info.Key) << c.name << ", frame " << i; break;
        case kByMeasure:
          if (!flagged) {
            EXPECT_LE(n * 8, 72000 * 11 / 10) << c.name << ", frame " << i << ": a large frame kept the boolean coder";
          } else {
            // Huffman codes are never much smaller than the boolean coder's output.
            EXPECT_GT(n * 8, 72000 * 9 / 10) << c.name << ", frame " << i << ": a small frame took Huffman codes";
          }
          break;
      }
    }
    EXPECT_GE(huffman, c.minHuffman) << c.name;
    if (c.rule == kByMeasure && c.kbps > 1000) {
      EXPECT_LT(huffman, 10) << c.name << ": the smooth frames stay below the threshold";
    }
    if (c.mode == 0 && c.rule == kNever) {
      EXPECT_GT(largeBool, 0) << c.name << ": the fastest mode's choice is not the frame's size";
    }
    DestroyDecoderInstance(&d);
    DestroyEncoderInstance(&e);
  }
}

// The inter-frame budget is what the rate leaves after the key frames' share, or 1 bit when
// the key frames take it all (100 kbit/s at 30 frames a second with a key frame every fifth
// frame of six frames' budget each): at creation and when a measured frame rate recomputes it.
TEST(RateControl, InterFrameBudgetIsOneBitWhenKeyFramesTakeTheRate) {
  EncoderSettings s = Base();
  s.TargetBitRate = 100;
  s.FrameRate = 30;
  s.KeyFrameFrequency = 5;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->InterFrameTarget, 1);
  SetMeasuredFrameRate(e, 25);
  EXPECT_EQ(e->InterFrameTarget, 1);
  DestroyEncoderInstance(&e);
  s.KeyFrameFrequency = 60;  // a share the rate affords
  e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  EXPECT_DOUBLE_EQ(e->InterFrameTarget, (102400.0 - 30 * e->KeyFrameTargetBits / 60) / 30);
  DestroyEncoderInstance(&e);
}

// A new configuration starts the buffer model again from its starting level (the plain, the
// capped and the last key frame's level alike), whatever the frames had left in it.
TEST(RateControl, NewConfigurationRestartsTheBufferLevels) {
  EncoderSettings s = Base();
  s.TargetBitRate = 100;
  s.StartingBufferMs = 2000;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> out(200000);
  for (int i = 0; i < 10; ++i) ASSERT_GE(EncodeFrame(e, NoiseFrame(i).pic(), out.data(), 200000, nullptr), 0);
  ASSERT_NE(e->BufferLevel, 2 * 102400.0) << "the frames moved the level";
  s.TargetBitRate = 400;
  s.StartingBufferMs = 4000;
  ASSERT_EQ(ConfigureEncoder(e, s), 0);
  EXPECT_EQ(e->BufferLevel, 4 * 409600.0);
  EXPECT_EQ(e->CappedBufferLevel, 4 * 409600.0);
  EXPECT_EQ(e->LastKeyBufferLevel, 4 * 409600.0);
  DestroyEncoderInstance(&e);
}

// The control codes of single values set that value alone: the bit model's corrections, the
// quality floor and the buffer levels the frames adapted stay as they were.
TEST(RateControl, ControlsSetTheirValueAndKeepTheAdaptedState) {
  struct Case {
    int code, value;
    int EncoderSettings::*field;
    int want;
  } cases[] = {{4, 1, &EncoderSettings::EndUsage, 1},
               {5, 9, &EncoderSettings::BestAllowedQ, 9},
               {6, 80, &EncoderSettings::UnderShootPct, 80},
               {7, 250, &EncoderSettings::MaxAllowedDatarate, 250}};
  for (const Case& c : cases) {
    EncoderInstance* e = CreateEncoderInstance(Base());
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(200000);
    for (int i = 0; i < 6; ++i) ASSERT_GE(EncodeFrame(e, TestFrame(i).pic(), out.data(), 200000, nullptr), 0);
    e->KeyCorrection = 0.77;
    e->InterCorrection = 1.33;
    e->MinQIndex = e->QualityQIndex + 3;
    e->BufferLevel = 12345;
    e->CappedBufferLevel = 2345;
    ASSERT_EQ(EncoderControl(e, c.code, c.value), 0);
    EXPECT_EQ(e->Set.*c.field, c.want) << "code " << c.code;
    EXPECT_EQ(e->KeyCorrection, 0.77) << "code " << c.code;
    EXPECT_EQ(e->InterCorrection, 1.33) << "code " << c.code;
    EXPECT_EQ(e->MinQIndex, e->QualityQIndex + 3) << "code " << c.code;
    EXPECT_EQ(e->BufferLevel, 12345) << "code " << c.code;
    EXPECT_EQ(e->CappedBufferLevel, 2345) << "code " << c.code;
    DestroyEncoderInstance(&e);
  }
}

}  // namespace
}  // namespace vtl::vp6
