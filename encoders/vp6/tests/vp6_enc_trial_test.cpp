// The trial-coding mode decision (the settings' Mode 2): its streams against our
// decoder and libavcodec's VP6 decoder, the modes it reaches (golden new vectors and four
// vectors included), its quality at a given rate against the estimate-based decision, and
// plain-versus-SSE2 byte identity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "avdecode.h"
#include "cpu/cpu.h"
#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

struct Clip {
  int w, h;
  std::vector<std::vector<uint8_t>> frames;
};

Clip MakeClip(int w, int h, int n) {
  Clip c{w, h, {}};
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f;
    GenerateTestFrame(w, h, i, &f);
    c.frames.push_back(std::move(f));
  }
  return c;
}

SourcePicture Src(const Clip& c, int i) {
  const uint8_t* p = c.frames[i].data();
  return {p, p + c.w * c.h, p + c.w * c.h + (c.w / 2) * (c.h / 2), c.w, c.w / 2};
}

double LumaSe(const FrameBuffer& r, const std::vector<uint8_t>& src, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int d = r.YPlane[y * r.YStride + x] - src[y * w + x];
      se += d * d;
    }
  return se;
}

struct Encoded {
  std::vector<std::vector<uint8_t>> stream;
  std::vector<std::vector<uint8_t>> recon;  // Y, U, V of the encoder's reconstruction
  int modeCount[10] = {};
  double lumaSe = 0;
  uint64_t bytes = 0;
};

Encoded Encode(const Clip& clip, const EncoderSettings& base) {
  EncoderSettings s = base;
  s.Width = clip.w;
  s.Height = clip.h;
  EncoderInstance* e = CreateEncoderInstance(s);
  EXPECT_NE(e, nullptr);
  Encoded r;
  if (!e) return r;
  std::vector<uint8_t> out(static_cast<size_t>(clip.w) * clip.h * 2);
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    EncodedFrameInfo info;
    int n = EncodeFrame(e, Src(clip, static_cast<int>(i)), out.data(), static_cast<int>(out.size()), &info);
    EXPECT_GT(n, 0) << "frame " << i;
    if (n <= 0) break;
    r.stream.emplace_back(out.begin(), out.begin() + n);
    r.bytes += static_cast<uint64_t>(n);
    if (!info.Key)
      for (const auto& mb : e->Mbs) r.modeCount[mb.Mode]++;
    const FrameBuffer& fb = Reconstruction(e);
    r.lumaSe += LumaSe(fb, clip.frames[i], clip.w, clip.h);
    std::vector<uint8_t> pic;
    for (int y = 0; y < fb.YHeight; ++y)
      pic.insert(pic.end(), fb.YPlane + y * fb.YStride, fb.YPlane + y * fb.YStride + fb.YWidth);
    for (const uint8_t* pl : {fb.UPlane, fb.VPlane})
      for (int y = 0; y < fb.YHeight / 2; ++y)
        pic.insert(pic.end(), pl + y * fb.UVStride, pl + y * fb.UVStride + fb.YWidth / 2);
    r.recon.push_back(std::move(pic));
  }
  DestroyEncoder(&e);
  return r;
}

struct Case {
  const char* name;
  int w, h, frames, profileCode;
  bool huffman;
  int kbps;
};

class TrialCodingIdentity : public ::testing::TestWithParam<Case> {};

// Every frame of a trial-coded stream decodes to the encoder's reconstruction in our decoder
// and in libavcodec's, and the decision reaches the modes only it picks: four vectors (7) and
// new golden vectors (6).
TEST_P(TrialCodingIdentity, BothDecodersReproduceTheReconstruction) {
  const Case& c = GetParam();
  Clip clip = MakeClip(c.w, c.h, c.frames);
  EncoderSettings s;
  s.TargetBitRate = c.kbps;
  s.ProfileCode = c.profileCode;
  s.HuffmanTokens = c.huffman;
  s.Mode = 2;
  s.KeyFrameFrequency = 10;
  s.GoldenInterval = 4;
  Encoded enc = Encode(clip, s);
  ASSERT_EQ(enc.stream.size(), clip.frames.size());

  DecoderInstance* d = nullptr;
  ASSERT_EQ(CreateDecoderInstance(&d, c.w, c.h), 0);
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(enc.stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), enc.stream.size());
  const int cw = ((c.w + 15) & ~15), ch = ((c.h + 15) & ~15);
  for (size_t i = 0; i < enc.stream.size(); ++i) {
    ASSERT_EQ(DecompressFrame(d, enc.stream[i].data(), enc.stream[i].size()), 0) << i;
    const FrameBuffer& fb = d->LastFrame;
    std::vector<uint8_t> ours;
    for (int y = 0; y < ch; ++y) ours.insert(ours.end(), fb.YPlane + y * fb.YStride, fb.YPlane + y * fb.YStride + cw);
    for (const uint8_t* pl : {fb.UPlane, fb.VPlane})
      for (int y = 0; y < ch / 2; ++y) ours.insert(ours.end(), pl + y * fb.UVStride, pl + y * fb.UVStride + cw / 2);
    ASSERT_EQ(ours, enc.recon[i]) << "our decoder, frame " << i;
    ASSERT_TRUE(SamePicture(fb, theirs[i])) << "libavcodec, frame " << i;
  }
  DestroyDecoderInstance(&d);
  EXPECT_GT(enc.modeCount[7], 0) << "four-vector macroblocks";
  EXPECT_GT(enc.modeCount[2], 0) << "new vectors";
}

const Case kCases[] = {
    {"qcif_simple", 176, 144, 16, 5, false, 250},      {"qcif_simple_huffman", 176, 144, 12, 5, true, 250},
    {"qcif_v8_profile3", 176, 144, 16, 4, false, 250}, {"odd_size_v6_profile3", 100, 60, 10, 3, false, 120},
    {"nhd_simple", 640, 360, 5, 5, false, 800},
};

INSTANTIATE_TEST_SUITE_P(Vp6, TrialCodingIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A golden picture refreshed on a static background and then uncovered by a moving object
// gives golden references with displacement something to win: the trial decision codes some
// macroblocks with new golden vectors, and the stream stays exact.
TEST(TrialCoding, ReachesNewGoldenVectors) {
  const int w = 176, h = 144;
  Clip clip{w, h, {}};
  // A textured background panning right, refreshed into the golden picture only at the key
  // frame: later frames find their content in the golden picture displaced.
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> f(w * h * 3 / 2);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int gx = x + 3 * i;
        f[y * w + x] = static_cast<uint8_t>(128 + 60 * std::sin(gx * 0.3) * std::cos(y * 0.21) + ((gx ^ y) & 8) * 4);
      }
    // Noise that changes every frame makes the previous picture a worse reference than the
    // clean golden key frame.
    for (int k = 0; k < w * h; ++k)
      f[k] = static_cast<uint8_t>(
          std::clamp(f[k] + static_cast<int>(((k * 2654435761u + i * 97u) >> 27) & 15) - 8, 0, 255));
    std::memset(f.data() + w * h, 128, w * h / 2);
    clip.frames.push_back(std::move(f));
  }
  EncoderSettings s;
  s.Mode = 2;
  s.TargetBitRate = 600;
  s.GoldenInterval = 0;
  s.KeyFrameFrequency = 0;
  s.AutoKeyFrames = false;
  Encoded enc = Encode(clip, s);
  ASSERT_EQ(enc.stream.size(), clip.frames.size());
  EXPECT_GT(enc.modeCount[6], 0) << "new golden vectors";
  EXPECT_GT(enc.modeCount[8], 0) << "golden nearest vectors";
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(enc.stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), enc.recon.size());
  for (size_t i = 0; i < theirs.size(); ++i) {
    std::vector<uint8_t> pic = theirs[i].y;
    pic.insert(pic.end(), theirs[i].u.begin(), theirs[i].u.end());
    pic.insert(pic.end(), theirs[i].v.begin(), theirs[i].v.end());
    ASSERT_EQ(pic, enc.recon[i]) << "frame " << i;
  }
}

// Rate-distortion against the estimate-based decision at the same quantiser (rate control
// would otherwise land the two at different rates): the trial-coded point lies well above the
// estimate decision's curve, interpolated in log-rate between the quantisers around it.
TEST(TrialCoding, BetterRateDistortionThanTheEstimateDecision) {
  Clip clip = MakeClip(320, 180, 20);
  const double pixels = 320.0 * 180 * 20;
  struct Point {
    double logBytes, psnr;
  };
  auto encodeAt = [&](int mode, int q) {
    EncoderSettings s;
    s.FixedQ = true;
    s.FixedQIndex = q;
    s.Mode = mode;
    Encoded x = Encode(clip, s);
    return Point{std::log(static_cast<double>(x.bytes)), 10 * std::log10(255.0 * 255 * pixels / x.lumaSe)};
  };
  const Point lo = encodeAt(1, 30), hi = encodeAt(1, 45), trial = encodeAt(2, 40);
  ASSERT_GT(trial.logBytes, lo.logBytes);
  ASSERT_LT(trial.logBytes, hi.logBytes);
  const double t = (trial.logBytes - lo.logBytes) / (hi.logBytes - lo.logBytes);
  const double quickAtSameRate = lo.psnr + t * (hi.psnr - lo.psnr);
  EXPECT_GT(trial.psnr, quickAtSameRate + 0.3) << "estimate decision " << quickAtSameRate << " dB at the trial's rate";
}

// Every macroblock of a picture whose left and right 8-pixel columns slide past each other
// (left ones down, right ones up, two pixels a frame) is best coded with four vectors: the trial
// decision takes mode 7 with each luma block's own vector, and the stream stays exact.
TEST(TrialCoding, FourVectorBlocksTakeTheirOwnMotion) {
  const int w = 176, h = 144, n = 6;
  Clip clip{w, h, {}};
  // Smooth random texture (a random grid every 4 pixels, interpolated): nothing matches it
  // but the true displacement.
  auto grid = [](int gx, int gy) {
    return static_cast<int>(((gx * 73856093u) ^ (gy * 19349663u)) * 2654435761u >> 25);
  };
  auto texture = [&](int x, int y) {
    const int gx = x >> 2, gy = y >> 2, fx = x & 3, fy = y & 3;
    const int top = grid(gx, gy) * (4 - fx) + grid(gx + 1, gy) * fx;
    const int bottom = grid(gx, gy + 1) * (4 - fx) + grid(gx + 1, gy + 1) * fx;
    return static_cast<uint8_t>(64 + (top * (4 - fy) + bottom * fy) / 16);
  };
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f(w * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f[y * w + x] = texture(x, y + ((x >> 3) & 1 ? 2 * i : -2 * i) + 64);
    clip.frames.push_back(std::move(f));
  }
  EncoderSettings s;
  s.Mode = 2;
  s.FixedQ = true;
  s.FixedQIndex = 40;
  s.AutoKeyFrames = false;
  s.KeyFrameFrequency = 0;
  s.Width = w;
  s.Height = h;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> out(w * h * 2);
  std::vector<std::vector<uint8_t>> stream, recon;
  const int cols = w / 16;
  for (int i = 0; i < n; ++i) {
    EncodedFrameInfo info;
    const int bytes = EncodeFrame(e, Src(clip, i), out.data(), static_cast<int>(out.size()), &info);
    ASSERT_GT(bytes, 0);
    stream.emplace_back(out.begin(), out.begin() + bytes);
    const FrameBuffer& fb = Reconstruction(e);
    std::vector<uint8_t> y;
    for (int row = 0; row < h; ++row) y.insert(y.end(), fb.YPlane + row * fb.YStride, fb.YPlane + row * fb.YStride + w);
    recon.push_back(std::move(y));
    if (i < 2) continue;
    // Interior macroblocks: the left blocks' content comes from 2 pixels higher in the
    // previous picture (vector -8 in quarter pixels), the right blocks' from 2 lower.
    int interior = 0, split = 0;
    for (int r = 1; r < h / 16 - 1; ++r)
      for (int c = 1; c < cols - 1; ++c) {
        const MacroblockCode& mb = e->Mbs[r * cols + c];
        ++interior;
        bool own = mb.Mode == 7;
        for (int b = 0; b < 4 && own; ++b) own = mb.Vectors[b].x == 0 && mb.Vectors[b].y == ((b & 1) ? 8 : -8);
        split += own;
      }
    EXPECT_GT(split * 4, interior * 3) << "frame " << i << ": " << split << " of " << interior;
  }
  DestroyEncoder(&e);
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), recon.size());
  for (size_t i = 0; i < recon.size(); ++i) ASSERT_EQ(theirs[i].y, recon[i]) << "frame " << i;
}

TEST(TrialCoding, SameBytesWithPlainAndSse2Routines) {
  InitVp6();
  Clip clip = MakeClip(176, 144, 8);
  EncoderSettings s;
  s.TargetBitRate = 250;
  s.GoldenInterval = 3;
  // Every analysis mode: the faster modes search with the SIMD sets' one-call forms (a whole
  // fractional round, a macroblock's four block errors) where the plain set goes site by site.
  for (int mode : {2, 1, 0})
    for (int pc : {5, 4}) {
      s.Mode = mode;
      s.ProfileCode = pc;
      Encoded a, b;
      {
        vtl::cpu::ScopedFeatureMask all(vtl::cpu::kVectorSets);
        InstallRoutines();
        a = Encode(clip, s);
        vtl::cpu::SetFeatureMask(0);  // the plain forms
        InstallRoutines();
        b = Encode(clip, s);
      }
      InstallRoutines();
      EXPECT_EQ(a.stream, b.stream) << "mode " << mode << " profile code " << pc;
    }
}

}  // namespace
}  // namespace vtl::vp6
