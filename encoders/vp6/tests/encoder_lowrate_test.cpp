// Rate control far below what the picture needs: a noisy picture (fresh grain in every frame, as
// a cheap camera gives) coded with the settings of a live session at rates where even the
// coarsest quantiser the quality setting allows overshoots every frame's share. The encoder must
// hold the rate with that quantiser and frame dropping: no key frame far over its budget that
// the buffer cannot absorb, as many frames as the floor's frame size affords, and every stream
// decoded by libavcodec to the encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "avdecode.h"
#include "encoder/encoder.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 320, kH = 176;
constexpr double kFps = 15;

// Eight vertical bars moving four pixels a frame under grain of +-32 that differs in every
// frame and pixel (the built-in test camera's noisy picture).
std::vector<uint8_t> GrainFrame(int n) {
  static const int kBars[8] = {235, 210, 170, 145, 106, 81, 41, 16};
  std::vector<uint8_t> f(kW * kH * 3 / 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                   static_cast<uint32_t>(n) * 83492791u;
      h *= 2654435761u;
      const int d = static_cast<int>(h >> 26) - 32;
      f[y * kW + x] = static_cast<uint8_t>(std::clamp(kBars[(x + n * 4) % kW * 8 / kW] + d, 0, 255));
    }
  for (int i = 0; i < kW * kH / 4; ++i) {
    f[kW * kH + i] = static_cast<uint8_t>(96 + (i % (kW / 2)) * 64 / (kW / 2));
    f[kW * kH * 5 / 4 + i] = static_cast<uint8_t>(160 - (i % (kW / 2)) * 64 / (kW / 2));
  }
  return f;
}

SourcePicture Pic(const std::vector<uint8_t>& f) {
  return {f.data(), f.data() + kW * kH, f.data() + kW * kH * 5 / 4, kW, kW / 2};
}

// What a live session asks for: the fastest analysis, a five-second buffer that starts full,
// frame dropping, a quality setting chosen for a much higher rate (coarsest index 13), periodic
// key frames every five seconds and scene-change key frames.
EncoderSettings Live(int kbps) {
  EncoderSettings s;
  s.Width = kW;
  s.Height = kH;
  s.TargetBitRate = kbps;
  s.FrameRate = kFps;
  s.KeyFrameFrequency = s.ForceKeyFrameEvery = 75;
  s.KeyFrameDataTarget = (kW + kH) * 2 / 10;
  s.Quality = 50;
  s.Mode = 0;
  s.AdaptiveMinQ = false;
  s.Speed = 0;
  s.Sharpness = 7;
  s.ProfileCode = 4;
  s.AutoKeyFrameThreshold = 70;
  s.MinimumDistanceToKeyFrame = 8;
  s.AllowDropFrames = true;
  s.StartingBufferMs = s.OptimalBufferMs = s.MaximumBufferMs = 5000;
  s.BestAllowedQ = 4;
  s.UnderShootPct = 95;
  s.MaxAllowedDatarate = 100;
  return s;
}

struct Coded {
  double bits = 0;  // all frames
  int frames = 0, coded = 0, keys = 0;
  // From the first frame that left the buffer under the drop watermark on: bits and frames.
  double lowBits = 0;
  int lowCoded = 0;
  std::vector<std::vector<uint8_t>> stream;
  std::vector<std::vector<uint8_t>> recon;  // tightly packed Y, U, V of each coded frame
};

Coded Encode(const EncoderSettings& s, int frames) {
  Coded r;
  EncoderInstance* e = CreateEncoderInstance(s);
  EXPECT_NE(e, nullptr);
  if (!e) return r;
  std::vector<uint8_t> out(kW * kH * 2 + 4096);
  for (int i = 0; i < frames; ++i) {
    const std::vector<uint8_t> f = GrainFrame(i);
    EncodedFrameInfo info;
    const int n = EncodeFrame(e, Pic(f), out.data(), static_cast<int>(out.size()), &info);
    EXPECT_GE(n, 0) << "frame " << i;
    ++r.frames;
    if (n <= 0) continue;
    ++r.coded;
    r.keys += info.Key;
    r.bits += n * 8.0;
    const bool low = e->CappedBufferLevel < e->OptimalBufferBits * s.DropFramesWaterMark / 100.0;
    if (low || r.lowCoded > 0) r.lowBits += n * 8.0, ++r.lowCoded;
    r.stream.emplace_back(out.begin(), out.begin() + n);
    r.recon.push_back(test::PackedPlanes(Reconstruction(e), kW, kH));
  }
  DestroyEncoderInstance(&e);
  return r;
}

// Mean size of the inter frames coded at the coarsest index the quality setting allows: the
// least an inter frame of this picture costs, whatever the rate.
double FloorInterBits() {
  EncoderSettings s = Live(1000);
  s.FixedQ = true;
  s.FixedQIndex = 63 - s.Quality;
  s.AllowDropFrames = false;
  s.AutoKeyFrames = false;
  const Coded r = Encode(s, 30);
  EXPECT_EQ(r.keys, 1);
  return r.coded > 1 ? (r.bits - r.stream[0].size() * 8.0) / (r.coded - 1) : 0;
}

// Rates from a little above the floor's needs (about 15 frames a second of inter frames at the
// coarsest index cost some 60 kbit/s here) down to a fifth of them.
TEST(LowRate, HoldsTheRateWithTheCoarsestQuantiserAndDroppedFrames) {
  const double floorBits = FloorInterBits();
  ASSERT_GT(floorBits, 0);
  const int frames = 150;  // ten seconds
  for (int kbps : {12, 20, 35, 60}) {
    SCOPED_TRACE(kbps);
    const EncoderSettings s = Live(kbps);
    const Coded r = Encode(s, frames);
    const double rate = kbps * 1024.0, seconds = frames / kFps;
    const double keyBudget = std::min(s.KeyFrameDataTarget * 1024.0, rate / 2);
    // The fastest mode codes every frame once, a key frame at the running average's index
    // plus its boost: one may come out at the size of the coarsest key-frame index (about
    // four floor inter frames here) or more.
    const double keyAllowance = std::max(keyBudget * 14 / 8, floorBits * 4);
    // The buffer model's promise: what was sent never exceeds the rate plus the starting level,
    // save the one frame that took the level below zero (a frame is dropped only once the level
    // is under one frame's budget, and a key frame never is).
    EXPECT_LE(r.bits, rate * seconds + rate * s.StartingBufferMs / 1000.0 + keyAllowance)
        << r.bits / seconds / 1024 << " kbit/s";
    // Once the starting level is spent, the frame rate follows what the coarsest index
    // affords: key frames included, a coded frame costs on average at most twice a floor
    // inter frame.
    ASSERT_GT(r.lowCoded, 0) << "the buffer never ran low";
    EXPECT_LE(r.lowBits / r.lowCoded, 2 * floorBits)
        << r.lowCoded << " frames coded since the buffer ran low, " << r.coded << " of " << r.frames << " in all";
    std::string error;
    EXPECT_TRUE(test::DecodesToReconstruction(r.stream, r.recon, &error)) << error;
  }
}

// With a buffer model the fastest mode codes every frame in one pass, however far its first
// pass lands from the frame's bounds (at these rates the key frames land far over theirs).
TEST(LowRate, FastestModeCodesEveryFrameOnce) {
  for (int kbps : {12, 35}) {
    SCOPED_TRACE(kbps);
    EncoderInstance* e = CreateEncoderInstance(Live(kbps));
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(kW * kH * 2 + 4096);
    int coded = 0;
    for (int i = 0; i < 40; ++i) {
      EncodedFrameInfo info;
      const std::vector<uint8_t> f = GrainFrame(i);
      ASSERT_GE(EncodeFrame(e, Pic(f), out.data(), static_cast<int>(out.size()), &info), 0);
      if (info.Dropped) continue;
      ++coded;
      EXPECT_EQ(info.Passes, 1) << "frame " << i << (info.Key ? " (key)" : "");
    }
    EXPECT_GT(coded, 0);
    DestroyEncoderInstance(&e);
  }
}

}  // namespace
}  // namespace vtl::vp6
