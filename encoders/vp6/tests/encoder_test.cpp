// The encoder against our decoder and libavcodec's VP6 decoder, picture quality, bit rate,
// key frames, output bounds and determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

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

Clip MakeClip(int w, int h, int n, int first = 0) {
  Clip c{w, h, {}};
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f;
    GenerateTestFrame(w, h, first + i, &f);
    c.frames.push_back(std::move(f));
  }
  return c;
}

SourcePicture Src(const Clip& c, int i) {
  const uint8_t* p = c.frames[i].data();
  return {p, p + c.w * c.h, p + c.w * c.h + (c.w / 2) * (c.h / 2), c.w, c.w / 2};
}

// The picture's visible luma rows, appended to out.
void AppendLuma(const FrameBuffer& r, std::vector<uint8_t>* out) {
  for (int y = 0; y < r.YHeight; ++y)
    out->insert(out->end(), r.YPlane + y * r.YStride, r.YPlane + y * r.YStride + r.YWidth);
}

double Psnr(const FrameBuffer& r, const std::vector<uint8_t>& src, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int d = r.YPlane[y * r.YStride + x] - src[y * w + x];
      se += d * d;
    }
  return 10 * std::log10(255.0 * 255.0 * w * h / std::max(se, 1e-9));
}

// The test sequence with heavy temporal noise on its luma (-32..31).
Clip NoisyClip(int w, int h, int n) {
  Clip clip = MakeClip(w, h, n);
  uint32_t noise = 12345;
  for (auto& f : clip.frames)
    for (int i = 0; i < w * h; ++i) {
      noise = noise * 1664525u + 1013904223u;
      f[static_cast<size_t>(i)] =
          static_cast<uint8_t>(std::clamp(f[static_cast<size_t>(i)] + int(noise >> 26) - 32, 0, 255));
    }
  return clip;
}

bool SameFrame(const FrameBuffer& a, const FrameBuffer& b) {
  for (int y = 0; y < a.YHeight; ++y)
    if (std::memcmp(a.YPlane + y * a.YStride, b.YPlane + y * b.YStride, a.YWidth)) return false;
  for (int y = 0; y < a.YHeight / 2; ++y)
    if (std::memcmp(a.UPlane + y * a.UVStride, b.UPlane + y * b.UVStride, a.YWidth / 2) ||
        std::memcmp(a.VPlane + y * a.UVStride, b.VPlane + y * b.UVStride, a.YWidth / 2))
      return false;
  return true;
}

struct IdCase {
  const char* name;
  int w, h, frames, profileCode;
  bool huffman;
  int kbps;
  int mode = 1;  // the analysis mode of the settings
  int sharpness = 0;
  int speed = 4;
};

class EncoderIdentity : public ::testing::TestWithParam<IdCase> {};

// The encoder's reconstruction, our decoder's picture and libavcodec's picture are identical.
TEST_P(EncoderIdentity, ReconstructionEqualsBothDecoders) {
  const IdCase& c = GetParam();
  Clip clip = MakeClip(c.w, c.h, c.frames);
  EncoderSettings s;
  s.Width = c.w;
  s.Height = c.h;
  s.TargetBitRate = c.kbps;
  s.ProfileCode = c.profileCode;
  s.HuffmanTokens = c.huffman;
  s.Mode = c.mode;
  s.Sharpness = c.sharpness;
  s.Speed = c.speed;
  s.KeyFrameFrequency = s.ForceKeyFrameEvery = 5;
  s.GoldenInterval = 3;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  DecoderInstance* d = nullptr;
  ASSERT_EQ(CreateDecoderInstance(&d, c.w, c.h), 0);
  std::vector<uint8_t> out(static_cast<size_t>(c.w) * c.h * 2);
  std::vector<std::vector<uint8_t>> stream;
  std::vector<FrameBuffer> recon;
  std::vector<bool> keys;
  int huffmanFrames = 0;
  // Version 8 inter frames whose prediction filter left the header defaults (the variance
  // threshold 31 and the sharpness's selection) as their motion asked.
  int filterMoved = 0;
  for (int i = 0; i < c.frames; ++i) {
    EncodedFrameInfo info;
    int n = EncodeFrame(e, Src(clip, i), out.data(), static_cast<int>(out.size()), &info);
    ASSERT_GT(n, 0);
    stream.emplace_back(out.begin(), out.begin() + n);
    keys.push_back(info.Key);
    ASSERT_EQ(DecompressFrame(d, out.data(), n), 0);
    ASSERT_TRUE(SameFrame(Reconstruction(e), d->LastFrame)) << "frame " << i;
    huffmanFrames += d->HuffmanTokens != 0;
    filterMoved += !info.Key && (d->VarianceThreshold != 31 || d->FilterSelection != c.sharpness);
    if (c.profileCode == 5 && !c.huffman && !d->HuffmanTokens) {
      EXPECT_LE(n * 8, 72000) << "frame " << i << ": large simple-profile frames take Huffman codes";
    }
  }
  if (c.profileCode == 5 && !c.huffman && c.kbps >= 10000) {
    EXPECT_GT(huffmanFrames, 0);
  }
  if (c.profileCode == 4 && c.sharpness == 7) {
    EXPECT_GT(filterMoved, 0);
  }
  // Replay through libavcodec, comparing with a second pass of our own decoder.
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), stream.size());
  DecoderInstance* d2 = nullptr;
  ASSERT_EQ(CreateDecoderInstance(&d2, c.w, c.h), 0);
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_EQ(DecompressFrame(d2, stream[i].data(), stream[i].size()), 0);
    EXPECT_EQ(theirs[i].key, keys[i]) << "frame " << i;
    ASSERT_TRUE(SamePicture(d2->LastFrame, theirs[i])) << "frame " << i;
  }
  DestroyDecoderInstance(&d2);
  DestroyDecoderInstance(&d);
  DestroyEncoderInstance(&e);
}

const IdCase kIdCases[] = {
    {"qcif_simple", 176, 144, 12, 5, false, 300},
    {"qcif_simple_huffman", 176, 144, 12, 5, true, 300},
    {"qcif_v8_profile3", 176, 144, 12, 4, false, 300},
    {"qcif_v6_profile3", 176, 144, 8, 3, false, 150},
    {"odd_size_simple", 100, 60, 8, 5, false, 200},
    {"nhd_simple", 640, 360, 4, 5, false, 800},
    {"nhd_v8_profile3", 640, 360, 4, 4, false, 800},
    // Frames far above 72000 bits: the simple profile codes their tokens with Huffman codes.
    {"nhd_simple_high_rate", 640, 360, 3, 5, false, 20000},
    {"hd_simple", 1280, 720, 2, 5, false, 2000},
    {"hd_v8_profile3", 1280, 720, 2, 4, false, 2000},
    // The fastest mode (one pass for inter frames) and the trial-coding mode, whose passes the
    // rate loop measures by their estimate before it writes the one it keeps.
    {"qcif_simple_fastest", 176, 144, 12, 5, false, 300, 0},
    {"qcif_v8_trial_coding", 176, 144, 12, 4, false, 300, 2},
    // Trial coding with the cheap decision's searches (analysis mode 3).
    {"qcif_v8_trial_cheap_searches", 176, 144, 12, 4, false, 300, 3},
    // The live streams' sharpness: the inter frames' prediction filter follows their motion.
    {"qcif_v8_sharpness7", 176, 144, 16, 4, false, 300, 1, 7},
    {"nhd_v8_sharpness7_trial", 640, 360, 6, 4, false, 800, 2, 7},
    // Above speed level 8 the decision measures on the plain prediction; the coding stays the
    // decoder's.
    {"qcif_v8_sharpness7_speed9", 176, 144, 12, 4, false, 300, 1, 7, 9},
};

INSTANTIATE_TEST_SUITE_P(Vp6, EncoderIdentity, ::testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderQuality, FinestQuantiserIsNearlyLossless) {
  Clip clip = MakeClip(176, 144, 4);
  EncoderSettings s;
  s.Width = 176;
  s.Height = 144;
  s.FixedQ = true;
  s.FixedQIndex = 63;
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(200000);
  for (int i = 0; i < 4; ++i) {
    ASSERT_GT(EncodeFrame(e, Src(clip, i), out.data(), static_cast<int>(out.size()), nullptr), 0);
    EXPECT_GE(Psnr(Reconstruction(e), clip.frames[i], 176, 144), 45.0) << i;
  }
  DestroyEncoderInstance(&e);
}

// 800 kbit/s at 640x360: quality floor and bit-rate accuracy over frames 60 to 150.
TEST(EncoderRate, TargetRateAndQualityAt640x360) {
  const int w = 640, h = 360, n = 151;
  EncoderSettings s;
  s.Width = w;
  s.Height = h;
  s.TargetBitRate = 800;
  s.FrameRate = 30;
  s.Mode = 0;
  s.ForceKeyFrameEvery = s.KeyFrameFrequency;  // the key frames the budget counts on
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(1 << 20), pic;
  double psnr = 0;
  double bits = 0;
  for (int i = 0; i < n; ++i) {
    GenerateTestFrame(w, h, i, &pic);
    SourcePicture sp{pic.data(), pic.data() + w * h, pic.data() + w * h + (w / 2) * (h / 2), w, w / 2};
    int sz = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), nullptr);
    ASSERT_GE(sz, 0);
    psnr += Psnr(Reconstruction(e), pic, w, h);
    if (i >= 60 && i < 150) bits += sz * 8.0;
  }
  double rate = bits / 90 * 30;
  EXPECT_NEAR(rate, 800 * 1024.0, 800 * 1024.0 * 0.10);
  EXPECT_GE(psnr / n, 34.0);
  DestroyEncoderInstance(&e);
}

TEST(EncoderRate, QualityRisesWithBitRate) {
  Clip clip = MakeClip(176, 144, 40);
  double last = 0;
  for (int kbps : {60, 150, 400}) {
    EncoderSettings s;
    s.Width = 176;
    s.Height = 144;
    s.TargetBitRate = kbps;
    EncoderInstance* e = CreateEncoderInstance(s);
    std::vector<uint8_t> out(100000);
    double psnr = 0;
    for (int i = 0; i < 40; ++i) {
      ASSERT_GE(EncodeFrame(e, Src(clip, i), out.data(), static_cast<int>(out.size()), nullptr), 0);
      psnr += Psnr(Reconstruction(e), clip.frames[i], 176, 144);
    }
    EXPECT_GT(psnr / 40, last + 1.0) << kbps;
    last = psnr / 40;
    DestroyEncoderInstance(&e);
  }
}

TEST(EncoderKeyFrames, PeriodicForcedAndSceneChange) {
  Clip a = MakeClip(176, 144, 12);
  EncoderSettings s;
  s.Width = 176;
  s.Height = 144;
  s.KeyFrameFrequency = s.ForceKeyFrameEvery = 5;
  s.TargetBitRate = 800;  // the rate this clip's key and scene-cut decisions were worked out at
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(100000);
  std::vector<bool> keys;
  for (int i = 0; i < 12; ++i) {
    if (i == 7) RequestKeyFrame(e);
    EncodedFrameInfo info;
    ASSERT_GT(EncodeFrame(e, Src(a, i), out.data(), static_cast<int>(out.size()), &info), 0);
    keys.push_back(info.Key);
  }
  std::vector<bool> want = {true, false, false, false, false, true, false, true, false, false, false, false};
  EXPECT_EQ(keys, want);
  // A cut to unrelated content turns the next inter frame into a key frame.
  std::vector<uint8_t> cut(a.frames[0].size());
  for (size_t i = 0; i < cut.size(); ++i) cut[i] = static_cast<uint8_t>((i * 7919) >> 3);
  SourcePicture sp{cut.data(), cut.data() + 176 * 144, cut.data() + 176 * 144 + 88 * 72, 176, 88};
  EncodedFrameInfo info;
  ASSERT_GT(EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info), 0);
  EXPECT_TRUE(info.Key);
  // The choice of modes that found the cut coded nothing: the one pass is the key frame's.
  EXPECT_EQ(info.Passes, 1);
  DestroyEncoderInstance(&e);
}

TEST(EncoderBounds, NeverWritesPastTheOutputBuffer) {
  Clip clip = MakeClip(176, 144, 3);
  for (int cap : {16, 300, 2000}) {
    EncoderSettings s;
    s.Width = 176;
    s.Height = 144;
    s.FixedQ = cap != 2000;
    s.FixedQIndex = 63;
    s.TargetBitRate = 4000;
    EncoderInstance* e = CreateEncoderInstance(s);
    std::vector<uint8_t> out(cap + 64, 0xa5);
    for (int i = 0; i < 3; ++i) {
      int n = EncodeFrame(e, Src(clip, i), out.data(), cap, nullptr);
      EXPECT_LE(n, cap);
      if (cap == 2000) {
        EXPECT_GT(n, 0) << "rate control codes coarser until the frame fits";
      }
      if (cap == 16) {
        EXPECT_EQ(n, -1);
      }
      for (int k = cap; k < cap + 64; ++k) ASSERT_EQ(out[k], 0xa5) << "cap " << cap;
    }
    DestroyEncoderInstance(&e);
  }
}

std::vector<std::vector<uint8_t>> EncodeAll(const Clip& clip, int profileCode) {
  EncoderSettings s;
  s.Width = clip.w;
  s.Height = clip.h;
  s.TargetBitRate = 250;
  s.ProfileCode = profileCode;
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(200000);
  std::vector<std::vector<uint8_t>> r;
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    int n = EncodeFrame(e, Src(clip, static_cast<int>(i)), out.data(), static_cast<int>(out.size()), nullptr);
    r.emplace_back(out.begin(), out.begin() + std::max(n, 0));
  }
  DestroyEncoderInstance(&e);
  return r;
}

TEST(EncoderDeterminism, SameBytesRunToRunAndPlainVersusSse2) {
  InitVp6();
  Clip clip = MakeClip(176, 144, 8);
  const uint32_t mask = vtl::cpu::FeatureMask();
  for (int pc : {5, 4}) {
    vtl::cpu::SetFeatureMask(vtl::cpu::kVectorSets);
    InstallPredictionRoutines();
    auto a = EncodeAll(clip, pc);
    auto b = EncodeAll(clip, pc);
    vtl::cpu::SetFeatureMask(0);  // the plain forms
    InstallPredictionRoutines();
    auto c = EncodeAll(clip, pc);
    vtl::cpu::SetFeatureMask(mask);
    InstallPredictionRoutines();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
  }
}

// A frame the rate control codes again reuses the prediction and transforms of its earlier
// pass for the macroblocks that keep their mode and vectors: the bytes and the reconstruction
// are those of coding every pass afresh, in the analysis modes that code frames again, across a
// scene cut whose key frame prepares the (noise-filtered) source again, and in the profile
// whose loop filter makes the prediction follow the quantiser.
TEST(EncoderDeterminism, KeptTransformsCodeLikeFreshPasses) {
  InitVp6();
  struct Case {
    const char* name;
    int mode, noise;
    bool cut;
    int profileCode;
  } cases[] = {{"default mode", 1, 0, false, 5},
               {"trial coding", 2, 0, false, 5},
               {"noise filter and a scene cut", 1, 3, true, 5},
               {"loop-filtered profile", 1, 0, false, 4}};
  constexpr int kFrames = 10;
  Clip clip = MakeClip(176, 144, kFrames);
  std::vector<uint8_t> cut(clip.frames[0].size());
  for (size_t i = 0; i < cut.size(); ++i) cut[i] = static_cast<uint8_t>((i * 7919) >> 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes[2], recon[2];
    int passes[2] = {};
    for (int keep = 0; keep < 2; ++keep)
      for (int kbps : {30, 500}) {
        EncoderSettings s;
        s.Width = clip.w;
        s.Height = clip.h;
        s.TargetBitRate = kbps;
        s.Mode = c.mode;
        s.NoiseSensitivity = c.noise;
        s.ProfileCode = c.profileCode;
        EncoderInstance* e = CreateEncoderInstance(s);
        e->KeepTransforms = keep != 0;
        std::vector<uint8_t> out(200000);
        for (int i = 0; i < kFrames; ++i) {
          SourcePicture sp = Src(clip, i);
          if (c.cut && i == 6) sp = {cut.data(), cut.data() + 176 * 144, cut.data() + 176 * 144 + 88 * 72, 176, 88};
          EncodedFrameInfo info;
          const int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info);
          ASSERT_GT(n, 0);
          if (c.cut && i == 6) {
            EXPECT_TRUE(info.Key);
          }
          passes[keep] += info.Passes;
          bytes[keep].insert(bytes[keep].end(), out.begin(), out.begin() + n);
          AppendLuma(Reconstruction(e), &recon[keep]);
        }
        DestroyEncoderInstance(&e);
      }
    EXPECT_GT(passes[1], 2 * kFrames) << "some frame is coded more than once";
    EXPECT_EQ(passes[0], passes[1]);
    EXPECT_TRUE(bytes[0] == bytes[1]);
    EXPECT_TRUE(recon[0] == recon[1]);
  }
}

// The searches take shortcuts that must not change what they find: the exhaustive search
// starts from the cost of a vector already found good (so that the sites scanned before the
// best one stop early) and passes over sites whose box-sum bound is not below its best, and a
// step search's step or a fractional round whose sites all lie inside and are all codable
// skips the per-site tests. Each mode searches (the fastest and the
// default with step searches, the fastest and the trial-coding mode with exhaustive ones, the
// trial-coding mode on blocks too) on a wide noisy picture moving fast, whose edge macroblocks
// take the tested paths. The block searches read the sums of the sites their macroblock's
// search measured (exact where their own measure may stop above the best): the streams and
// reconstructions with each shortcut turned off must match those with all of them.
TEST(EncoderDeterminism, SearchShortcutsFindWhatTheFullSearchesFind) {
  InitVp6();
  constexpr int kFrames = 6, kW = 512, kH = 96;
  const Clip clip = NoisyClip(kW, kH, kFrames * 3);
  struct Shortcuts {
    const char* name;
    bool seed, paths, share, bound;
  } const runs[] = {{"all shortcuts", true, true, true, true},
                    {"no seed", false, true, true, true},
                    {"no untested paths", true, false, true, true},
                    {"blocks measure their own sites", true, true, false, true},
                    {"the exhaustive search measures every site", true, true, true, false}};
  constexpr int kRuns = sizeof(runs) / sizeof(runs[0]);
  struct Case {
    int mode, kbps, profileCode;
  } const cases[] = {{0, 200, 5},  {0, 1500, 5}, {1, 200, 5}, {1, 1500, 5}, {2, 200, 5},
                     {2, 1500, 5}, {0, 1500, 4}, {1, 1500, 4}};  // the last two in the profile with the loop filter
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.kbps << " kbit/s, profile code "
                                    << c.profileCode);
    std::vector<uint8_t> bytes[kRuns], recon[kRuns];
    for (int k = 0; k < kRuns; ++k) {
      EncoderSettings s;
      s.Width = kW;
      s.Height = kH;
      s.TargetBitRate = c.kbps;
      s.Mode = c.mode;
      s.ProfileCode = c.profileCode;
      EncoderInstance* e = CreateEncoderInstance(s);
      ASSERT_NE(e, nullptr);
      e->SeedExhaustiveSearch = runs[k].seed;
      e->SearchShortcuts = runs[k].paths;
      e->ShareBlockSums = runs[k].share;
      e->BoundExhaustiveSearch = runs[k].bound;
      std::vector<uint8_t> out(400000);
      for (int i = 0; i < kFrames; ++i) {
        const int n = EncodeFrame(e, Src(clip, i * 3), out.data(), static_cast<int>(out.size()), nullptr);
        ASSERT_GT(n, 0);
        bytes[k].insert(bytes[k].end(), out.begin(), out.begin() + n);
        AppendLuma(Reconstruction(e), &recon[k]);
      }
      DestroyEncoderInstance(&e);
    }
    for (int k = 1; k < kRuns; ++k) {
      SCOPED_TRACE(runs[k].name);
      EXPECT_TRUE(bytes[k] == bytes[0]);
      EXPECT_TRUE(recon[k] == recon[0]);
    }
  }
}

// A picture of the coded size laid out as the encoder keeps its copy (planes one after the
// other, no padding) is read where it lies, others are copied: the same frames in both
// layouts, with a jump back to the first picture among them, code to the same bytes. Each
// frame's buffer is freed as soon as it is coded, so a read of it later is caught.
TEST(EncoderDeterminism, PicturesReadInPlaceCodeLikeCopiedOnes) {
  InitVp6();
  constexpr int kFrames = 12, kW = 176, kH = 144, kPad = 24;
  const Clip clip = MakeClip(kW, kH, kFrames);
  std::vector<uint8_t> bytes[2], recon[2];
  for (int padded = 0; padded < 2; ++padded) {
    EncoderSettings s;
    s.Width = kW;
    s.Height = kH;
    s.TargetBitRate = 300;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(200000);
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t>& f = clip.frames[static_cast<size_t>(i == 7 ? 0 : i)];
      const int ys = kW + (padded ? kPad : 0), cs = kW / 2 + (padded ? kPad : 0);
      auto picture = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(ys) * kH + 2 * cs * (kH / 2));
      uint8_t* y = picture->data();
      uint8_t* u = y + ys * kH;
      uint8_t* v = u + cs * (kH / 2);
      for (int r = 0; r < kH; ++r) std::memcpy(y + r * ys, &f[static_cast<size_t>(r * kW)], kW);
      for (int r = 0; r < kH / 2; ++r) {
        std::memcpy(u + r * cs, &f[static_cast<size_t>(kW * kH + r * (kW / 2))], kW / 2);
        std::memcpy(v + r * cs, &f[static_cast<size_t>(kW * kH * 5 / 4 + r * (kW / 2))], kW / 2);
      }
      const int n = EncodeFrame(e, SourcePicture{y, u, v, ys, cs}, out.data(), static_cast<int>(out.size()), nullptr);
      picture.reset();
      ASSERT_GT(n, 0);
      bytes[padded].insert(bytes[padded].end(), out.begin(), out.begin() + n);
      AppendLuma(Reconstruction(e), &recon[padded]);
    }
    DestroyEncoderInstance(&e);
  }
  EXPECT_TRUE(bytes[0] == bytes[1]);
  EXPECT_TRUE(recon[0] == recon[1]);
}

// A key frame, also one that a scene cut starts after the inter choice that found the cut,
// leaves no inter analysis behind: the fastest mode's thresholds start from an even spread of
// best costs, not from the cut's measure of the new scene against the old one.
TEST(EncoderSceneCut, KeyFrameForgetsTheInterAnalysis) {
  InitVp6();
  constexpr int kW = 176, kH = 144;
  const Clip clip = MakeClip(kW, kH, 8);
  std::vector<uint8_t> cut(clip.frames[0].size());
  for (size_t i = 0; i < cut.size(); ++i) cut[i] = static_cast<uint8_t>((i * 7919) >> 3);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    EncoderSettings s;
    s.Width = kW;
    s.Height = kH;
    s.Mode = mode;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(200000);
    EncodedFrameInfo info;
    for (int i = 0; i < 7; ++i)
      ASSERT_GT(EncodeFrame(e, Src(clip, i), out.data(), static_cast<int>(out.size()), &info), 0);
    const SourcePicture sp{cut.data(), cut.data() + kW * kH, cut.data() + kW * kH + (kW / 2) * (kH / 2), kW, kW / 2};
    ASSERT_GT(EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info), 0);
    ASSERT_TRUE(info.Key);
    for (uint32_t n : e->best_cost_histogram) EXPECT_EQ(n, e->best_cost_histogram[0]);
    DestroyEncoderInstance(&e);
  }
}

TEST(EncoderSettingsEdges, OutOfRangeValuesAreLimited) {
  EncoderSettings s;
  s.Width = 48;
  s.Height = 32;
  s.Sharpness = 10;
  s.KeyFrameFrequency = 0;
  s.FrameRate = 0;
  s.ProfileCode = 4;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  Clip clip = MakeClip(48, 32, 3);
  std::vector<uint8_t> out(50000);
  for (int i = 0; i < 3; ++i) EXPECT_GT(EncodeFrame(e, Src(clip, i), out.data(), 50000, nullptr), 0);
  DestroyEncoderInstance(&e);
  s.Width = 0;
  EXPECT_EQ(CreateEncoderInstance(s), nullptr);
}

}  // namespace
}  // namespace vtl::vp6

namespace vtl::vp6 {
namespace {

TEST(NoiseFilter, FirstFrameUnchangedThenFlickerIsSmoothed) {
  std::vector<uint8_t> hist(7 * 4);
  uint8_t a[4] = {100, 100, 200, 0};
  FilterNoise(a, 4, hist.data(), 0, 4);
  EXPECT_EQ(a[0], 100);
  uint8_t b[4] = {104, 100, 60, 255};  // small flicker, no change, large changes
  FilterNoise(b, 4, hist.data(), 1, 4);
  // (104-100)^2 >> 4 = 1: weights 13 for the six old values and 16 for the current one.
  EXPECT_EQ(b[0], ((6 * 13 * 100 + 16 * 104 + 47) * (65536 / 94)) >> 16);
  EXPECT_EQ(b[1], 100);
  EXPECT_EQ(b[2], 60);  // far from the history: kept
  EXPECT_EQ(b[3], 255);
}

TEST(NoiseFilter, EncoderWithNoiseSensitivityStaysDecodable) {
  EncoderSettings s;
  s.Width = 64;
  s.Height = 48;
  s.NoiseSensitivity = 4;
  EncoderInstance* e = CreateEncoderInstance(s);
  DecoderInstance* d = nullptr;
  CreateDecoderInstance(&d, 64, 48);
  std::vector<uint8_t> pic, out(50000);
  for (int i = 0; i < 5; ++i) {
    GenerateTestFrame(64, 48, i, &pic);
    SourcePicture sp{pic.data(), pic.data() + 64 * 48, pic.data() + 64 * 48 + 32 * 24, 64, 32};
    int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), nullptr);
    ASSERT_GT(n, 0);
    ASSERT_EQ(DecompressFrame(d, out.data(), n), 0);
    EXPECT_TRUE(SameFrame(Reconstruction(e), d->LastFrame));
  }
  DestroyDecoderInstance(&d);
  DestroyEncoderInstance(&e);
}

}  // namespace
}  // namespace vtl::vp6
