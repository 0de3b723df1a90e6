// Spatial resampling: pictures coded smaller than the source at every scaling level, the
// buffer-driven level changes at key frames, and explicit ratios through the driver. Streams
// are checked against libavcodec's VP6 decoder (coded size, identical pictures) and our own
// decoder (identical pictures, shown enlarged at the source size).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "avdecode.h"
#include "driver_calls.h"
#include "decoder/decoder.h"
#include "decoder/registry.h"
#include "driver/vp6_driver.h"
#include "encoder/encoder.h"
#include "encoder/resample.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 320, kH = 240;

std::vector<uint8_t> Picture(int n, int w = kW, int h = kH) {
  std::vector<uint8_t> f;
  GenerateTestFrame(w, h, n, &f);
  return f;
}

SourcePicture Src(const std::vector<uint8_t>& f, int w = kW, int h = kH) {
  const uint8_t* p = f.data();
  return {p, p + w * h, p + w * h + (w / 2) * (h / 2), w, w / 2};
}

test::Picture Packed(const FrameBuffer& fb) {
  test::Picture p;
  p.width = fb.YWidth;
  p.height = fb.YHeight;
  for (int y = 0; y < fb.YHeight; ++y)
    p.y.insert(p.y.end(), fb.YPlane + y * fb.YStride, fb.YPlane + y * fb.YStride + fb.YWidth);
  for (int y = 0; y < fb.YHeight / 2; ++y) {
    p.u.insert(p.u.end(), fb.UPlane + y * fb.UVStride, fb.UPlane + y * fb.UVStride + fb.YWidth / 2);
    p.v.insert(p.v.end(), fb.VPlane + y * fb.UVStride, fb.VPlane + y * fb.UVStride + fb.YWidth / 2);
  }
  return p;
}

bool Same(const test::Picture& a, const test::Picture& b) {
  return a.width == b.width && a.height == b.height && a.y == b.y && a.u == b.u && a.v == b.v;
}

double LumaPsnr(const uint8_t* y, int stride, const std::vector<uint8_t>& src, int w, int h) {
  double se = 0;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const int d = y[r * stride + x] - src[r * w + x];
      se += d * d;
    }
  return 10 * std::log10(255.0 * 255.0 * w * h / std::max(se, 1e-9));
}

EncoderSettings Resampling(int level) {
  EncoderSettings s;
  s.Width = kW;
  s.Height = kH;
  s.TargetBitRate = 600;
  s.KeyFrameFrequency = 0;  // key frames only on request
  s.AutoKeyFrames = false;
  s.AllowSpatialResampling = true;
  s.ResampleDownWaterMark = 35;
  s.ResampleUpWaterMark = 45;
  s.ScalingLevel = level;
  return s;
}

// Encodes one picture and checks the frame against our decoder run in step with it: the same
// picture at the coded size, shown at the source size exactly as the encoder's own enlarged
// reconstruction. Keeps the frame and the reconstruction for libavcodec.
struct Checked {
  EncoderInstance* e = nullptr;
  DecoderInstance* d = nullptr;
  std::vector<std::vector<uint8_t>> stream;
  std::vector<test::Picture> recon;
  std::vector<uint8_t> out = std::vector<uint8_t>(kW * kH * 2);

  explicit Checked(const EncoderSettings& s) {
    e = CreateEncoderInstance(s);
    EXPECT_EQ(CreateDecoderInstance(&d, s.Width, s.Height), 0);
    SetDecoderControl(d, 0, 0);
  }
  ~Checked() {
    DestroyEncoderInstance(&e);
    DestroyDecoderInstance(&d);
  }

  // Returns the frame's key flag; the source picture is compared with what the decoder shows.
  bool Encode(const std::vector<uint8_t>& pic, double* shownPsnr = nullptr) {
    EncodedFrameInfo info;
    const int n = EncodeFrame(e, Src(pic), out.data(), static_cast<int>(out.size()), &info);
    EXPECT_GT(n, 0);
    if (n <= 0) return false;
    stream.emplace_back(out.begin(), out.begin() + n);
    recon.push_back(Packed(Reconstruction(e)));
    EXPECT_EQ(DecompressFrame(d, out.data(), static_cast<size_t>(n)), 0);
    EXPECT_TRUE(Same(Packed(d->LastFrame), recon.back())) << "frame " << stream.size() - 1;
    OutputPicture o{};
    EXPECT_EQ(GetOutputFrame(d, &o), 0);
    EXPECT_EQ(o.Width, kW);
    EXPECT_EQ(o.Height, kH);
    const FrameBuffer* shown = DisplayReconstruction(e);
    EXPECT_NE(shown, nullptr);
    if (shown && o.Y) {
      for (int y = 0; y < kH; ++y)
        EXPECT_EQ(std::memcmp(o.Y + y * o.YStride, shown->YPlane + y * shown->YStride, kW), 0) << "row " << y;
      for (int y = 0; y < kH / 2; ++y)
        EXPECT_EQ(std::memcmp(o.U + y * o.UVStride, shown->UPlane + y * shown->UVStride, kW / 2), 0) << "row " << y;
      if (shownPsnr) *shownPsnr = LumaPsnr(o.Y, o.YStride, pic, kW, kH);
    }
    return info.Key;
  }

  // libavcodec decodes every frame at its coded size to the encoder's reconstruction.
  void ExpectLibavcodecAgrees() {
    std::vector<test::Picture> theirs;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(stream, &theirs, &err)) << err;
    ASSERT_EQ(theirs.size(), recon.size());
    for (size_t i = 0; i < recon.size(); ++i)
      EXPECT_TRUE(Same(theirs[i], recon[i])) << "frame " << i << ": " << theirs[i].width << "x" << theirs[i].height
                                             << " against " << recon[i].width << "x" << recon[i].height;
  }
};

// Each scaling level codes the key frame and the inter frames after it at its reduced size,
// states the ratios in the header (our decoder reads them back), and the enlarged picture is
// the source again.
TEST(Vp6Resample, EveryLevelCodesReducedAndShowsAtTheSourceSize) {
  struct Case {
    int level, codedW, codedH, hScale, hRatio, vScale, vRatio;
    double minPsnr;
  } cases[] = {
      {0, 320, 240, 1, 1, 1, 1, 40},
      {1, 256, 240, 5, 4, 1, 1, 33},
      {2, 256, 192, 5, 4, 5, 4, 31},
      {3, 192, 192, 5, 3, 5, 4, 30},
      {4, 192, 144, 5, 3, 5, 3, 29},
      // 120 rows coded in 128: the decoder centres the enlarged picture, so the encoder places
      // the reduced one 4 rows down (at the top it would show 8 rows shifted, about 20 dB).
      {5, 160, 128, 2, 1, 2, 1, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    Checked run(Resampling(c.level));
    ASSERT_NE(run.e, nullptr);
    for (int i = 0; i < 5; ++i) {
      double psnr = 0;
      EXPECT_EQ(run.Encode(Picture(i), &psnr), i == 0);
      EXPECT_EQ(run.e->FrameWidth, c.codedW);
      EXPECT_EQ(run.e->FrameHeight, c.codedH);
      EXPECT_GE(psnr, c.minPsnr) << "frame " << i;
    }
    EXPECT_EQ(run.d->HScale, c.hScale);
    EXPECT_EQ(run.d->HRatio, c.hRatio);
    EXPECT_EQ(run.d->VScale, c.vScale);
    EXPECT_EQ(run.d->VRatio, c.vRatio);
    run.ExpectLibavcodecAgrees();
  }
}

// Settings applied to a running encoder: switching resampling off returns a reduced picture to
// the full size at the next key frame (not before), and a new starting level is taken at the
// next key frame.
TEST(Vp6Resample, SettingsChangedWhileRunning) {
  Checked run(Resampling(2));
  ASSERT_NE(run.e, nullptr);
  EncoderInstance* e = run.e;
  ASSERT_TRUE(run.Encode(Picture(0)));
  ASSERT_EQ(e->FrameWidth, 256);
  EncoderSettings off = Resampling(2);
  off.AllowSpatialResampling = false;
  ASSERT_EQ(ConfigureEncoder(e, off), 0);
  EXPECT_FALSE(run.Encode(Picture(1)));
  EXPECT_EQ(e->FrameWidth, 256);
  RequestKeyFrame(e);
  EXPECT_TRUE(run.Encode(Picture(2)));
  EXPECT_EQ(e->FrameWidth, 320);
  EXPECT_EQ(e->FrameHeight, 240);
  EXPECT_EQ(e->ScalingLevel, 0);

  EncoderSettings on = Resampling(4);
  ASSERT_EQ(ConfigureEncoder(e, on), 0);
  // Between the watermarks and level with the last key frame: the new level stands.
  e->BufferLevel = e->CappedBufferLevel = e->LastKeyBufferLevel = 0.4 * e->OptimalBufferBits;
  RequestKeyFrame(e);
  EXPECT_TRUE(run.Encode(Picture(3)));
  EXPECT_EQ(e->FrameWidth, 192);
  EXPECT_EQ(e->FrameHeight, 144);
  run.ExpectLibavcodecAgrees();
}

// A picture too small for a level keeps its size (and the level in force).
TEST(Vp6Resample, TooSmallAPictureIsNotReduced) {
  EncoderSettings s = Resampling(5);
  s.Width = s.Height = 6;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> pic(6 * 6 * 3 / 2, 90), out(4096);
  ASSERT_GT(
      EncodeFrame(e, SourcePicture{pic.data(), pic.data() + 36, pic.data() + 45, 6, 3}, out.data(), 4096, nullptr), 0);
  EXPECT_EQ(e->FrameWidth, 16);
  EXPECT_EQ(e->ScalingLevel, 0);
  DestroyEncoderInstance(&e);
}

class Vp6ResampleRule : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vp6resampleXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove((dir_ + "/fp").c_str());
    std::remove((dir_ + "/fp.sst").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

// The level moves only at key frames, from the capped buffer level against the watermarks
// (35 and 45 percent of the optimal level) and the level after the last key frame; the
// picture size follows only when resampling is allowed with a buffer model and outside the
// second pass.
TEST_F(Vp6ResampleRule, KeyFramesMoveTheLevelByTheBufferLevel) {
  struct Case {
    const char* name;
    int startLevel;
    double level, lastKey;  // capped buffer level and the last key frame's, in optimal levels
    int wantLevel;
    bool resized;  // the coded size follows the new level
    bool allowed = true, bufferModel = true, secondPass = false;
  } cases[] = {
      {"starved", 0, 0.2, 0.5, 1, true},
      {"starved at the smallest size", 5, 0.2, 0.5, 5, false},
      {"starved but filling since the last key frame", 2, 0.2, 0.1, 2, false},
      {"recovered", 2, 0.6, 0.5, 1, true},
      {"recovered but draining", 2, 0.6, 0.7, 2, false},
      {"above 110 percent while draining", 2, 1.2, 1.5, 1, true},
      {"recovered at the full size", 0, 0.9, 0.5, 0, false},
      {"between the watermarks", 1, 0.4, 0.4, 1, false},
      {"starved without resampling", 0, 0.2, 0.5, 1, false, false},
      {"starved without a buffer model", 0, 0.2, 0.5, 0, false, true, false},
      {"starved in the second pass", 2, 0.2, 0.5, 2, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings s = Resampling(c.startLevel);
    s.AllowSpatialResampling = c.allowed;
    if (!c.bufferModel) s.OptimalBufferMs = s.StartingBufferMs = 0;
    if (c.secondPass) {
      // A short first pass at the same settings provides the statistics.
      EncoderSettings first = s;
      first.PassMode = 1;
      first.FirstPassFile = dir_ + "/fp";
      EncoderInstance* f = CreateEncoderInstance(first);
      ASSERT_NE(f, nullptr);
      std::vector<uint8_t> out(kW * kH * 2);
      for (int i = 0; i < 4; ++i)
        ASSERT_GT(EncodeFrame(f, Src(Picture(i)), out.data(), static_cast<int>(out.size()), nullptr), 0);
      DestroyEncoderInstance(&f);
      s.PassMode = 2;
      s.FirstPassFile = first.FirstPassFile;
    }
    Checked run(s);
    ASSERT_NE(run.e, nullptr);
    EncoderInstance* e = run.e;
    ASSERT_TRUE(run.Encode(Picture(0)));
    const int startW = e->FrameWidth, startH = e->FrameHeight;
    // Only an inter frame in between: the buffer level does not move the level.
    const double O = c.bufferModel ? e->OptimalBufferBits : 1e6;
    e->BufferLevel = e->CappedBufferLevel = c.level * O;
    e->LastKeyBufferLevel = c.lastKey * O;
    EXPECT_FALSE(run.Encode(Picture(1)));
    EXPECT_EQ(e->FrameWidth, startW);
    EXPECT_EQ(e->ScalingLevel, c.startLevel * (c.bufferModel ? 1 : 0));

    e->BufferLevel = e->CappedBufferLevel = c.level * O;
    e->LastKeyBufferLevel = c.lastKey * O;
    RequestKeyFrame(e);
    EXPECT_TRUE(run.Encode(Picture(2)));
    EXPECT_EQ(e->ScalingLevel, c.wantLevel);
    int w = startW, h = startH;
    if (c.resized) {
      ASSERT_TRUE(CodedSizeFor(kW, kH, RatiosOfScalingLevel(c.wantLevel), &w, &h));
    }
    EXPECT_EQ(e->FrameWidth, w);
    EXPECT_EQ(e->FrameHeight, h);
    // The inter frames after it keep the key frame's size.
    EXPECT_FALSE(run.Encode(Picture(3)));
    EXPECT_EQ(e->FrameWidth, w);
    run.ExpectLibavcodecAgrees();
  }
}

// A stream that shrinks twice and grows again: every size change comes with a key frame, and
// the inter frames between them predict from references of their own size.
TEST(Vp6Resample, SizeChangesMidStreamDecodeEverywhere) {
  Checked run(Resampling(0));
  ASSERT_NE(run.e, nullptr);
  EncoderInstance* e = run.e;
  const double O = e->OptimalBufferBits;
  struct Step {
    double level;  // capped buffer level before a requested key frame, in optimal levels
    int wantLevel;
  } steps[] = {{0.1, 1}, {0.05, 2}, {0.9, 1}, {1.5, 0}};
  int n = 0;
  ASSERT_TRUE(run.Encode(Picture(n++)));
  for (const Step& st : steps) {
    e->BufferLevel = e->CappedBufferLevel = st.level * O;
    e->LastKeyBufferLevel = 0.5 * O;
    RequestKeyFrame(e);
    double psnr = 0;
    EXPECT_TRUE(run.Encode(Picture(n++), &psnr));
    EXPECT_EQ(e->ScalingLevel, st.wantLevel);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run.Encode(Picture(n++), &psnr));
    EXPECT_GE(psnr, 30.0);
  }
  run.ExpectLibavcodecAgrees();
  std::vector<int> widths;
  for (const auto& r : run.recon)
    if (widths.empty() || widths.back() != r.width) widths.push_back(r.width);
  EXPECT_EQ(widths, (std::vector<int>{320, 256, 320}));
}

// A scene cut found after the first coding pass turns the frame into a key frame; a starved
// buffer then shrinks it, so its source is prepared again at the new size (through the noise
// filter, restarted) before it is coded.
TEST(Vp6Resample, SceneCutKeyFrameShrinksAfterTheAnalysis) {
  EncoderSettings s = Resampling(0);
  s.AutoKeyFrames = true;
  s.AutoKeyFrameThreshold = 30;
  s.MinimumDistanceToKeyFrame = 0;
  s.NoiseSensitivity = 2;
  Checked run(s);
  ASSERT_NE(run.e, nullptr);
  EncoderInstance* e = run.e;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.Encode(Picture(i)), i == 0);
  e->BufferLevel = e->CappedBufferLevel = 0.1 * e->OptimalBufferBits;
  e->LastKeyBufferLevel = 0.5 * e->OptimalBufferBits;
  // A different picture: a textured checkerboard nothing before it predicts (a mere negative
  // keeps its flat areas predictable up to their mean).
  std::vector<uint8_t> cut = Picture(3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint32_t v = static_cast<uint32_t>(x * 73856093u) ^ static_cast<uint32_t>(y * 19349663u);
      v = (v ^ (v >> 13)) * 0x5bd1e995u;
      cut[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(60 + ((v >> 24) & 7) + 80 * ((x / 12 + y / 12) & 1));
    }
  double psnr = 0;
  EXPECT_TRUE(run.Encode(cut, &psnr)) << "the cut starts a key frame";
  EXPECT_GE(psnr, 30.0) << "the cut itself is coded, reduced";
  EXPECT_EQ(e->ScalingLevel, 1);
  EXPECT_EQ(e->FrameWidth, 256);
  EXPECT_EQ(e->FrameHeight, 240);
  // The key-frame budget shrinks with the picture's width plus height.
  EXPECT_NEAR(e->KeyFrameTargetBits, e->FullSizeKeyTarget * (256 + 240) / (320 + 240), 1.0);
  EXPECT_FALSE(run.Encode(cut));
  EXPECT_EQ(e->FrameWidth, 256);
  run.ExpectLibavcodecAgrees();
}

// ---- Explicit ratios through the driver -----------------------------------------------------

using test::CloseDriver;
using test::Header;
using test::OpenDriver;
using test::Send;

struct DriverSession {
  intptr_t h = 0;
  BITMAPINFOHEADER in = Header(kW, kH, Fourcc('I', '4', '2', '0'), 12);
  BITMAPINFOHEADER out = Header(kW, kH, Fourcc('V', 'P', '6', '2'), 24);
  std::vector<uint8_t> buffer;
  std::vector<std::vector<uint8_t>> frames;

  // setup runs on the open driver before compression begins.
  explicit DriverSession(const std::function<void(intptr_t)>& setup = {}) {
    h = OpenDriver();
    if (setup) setup(h);
    buffer.assign(static_cast<size_t>(Send(h, ICM_COMPRESS_GET_SIZE, &in, reinterpret_cast<intptr_t>(&out))), 0);
    EXPECT_EQ(Send(h, ICM_COMPRESS_BEGIN, &in, reinterpret_cast<intptr_t>(&out)), ICERR_OK);
  }
  ~DriverSession() { CloseDriver(h); }

  bool Encode(const std::vector<uint8_t>& pixels) {
    ICCOMPRESS ic{};
    ic.lpbiOutput = &out;
    ic.lpOutput = buffer.data();
    ic.lpbiInput = &in;
    ic.lpInput = const_cast<uint8_t*>(pixels.data());
    uint32_t flags = 0;
    ic.lpdwFlags = &flags;
    EXPECT_EQ(Send(h, ICM_COMPRESS, &ic), ICERR_OK);
    EXPECT_GT(out.biSizeImage, 0u);
    frames.emplace_back(buffer.begin(), buffer.begin() + out.biSizeImage);
    return flags == AVIIF_KEYFRAME;
  }
};

// With resampling allowed, the driver starts from the level that the rate per pixel calls for:
// 30 kbit/s for 320 x 240 at 30 frames per second halves both sides from the first frame on,
// and the preview still shows the frame size.
TEST(Vp6Resample, DriverStartsAtTheLevelOfTheRate) {
  DriverSession s([](intptr_t h) {
    VP6EncoderSettings rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(Send(h, ICM_GETSTATE, &rec, sizeof rec), ICERR_OK);
    rec.TargetBitRate = 30;
    rec.FrameRate = 30;
    rec.FrameRateBase = 1;
    rec.AllowSpatialResampling = 1;
    ASSERT_GT(Send(h, ICM_SETSTATE, &rec, sizeof rec), 0);
  });
  ASSERT_NE(s.h, 0);
  EXPECT_TRUE(s.Encode(Picture(0)));
  EXPECT_FALSE(s.Encode(Picture(1)));
  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
  for (const test::Picture& p : pics) {
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 128);
  }
  BITMAPINFOHEADER i420 = Header(kW, kH, Fourcc('I', '4', '2', '0'), 12);
  std::vector<uint8_t> preview(kW * kH * 3 / 2);
  ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &i420, reinterpret_cast<intptr_t>(preview.data())), ICERR_OK);
  EXPECT_GE(LumaPsnr(preview.data(), kW, Picture(1), kW, kH), 22.0);
}

// "HRatio HScale VRatio VScale" makes the next frame a key frame coded at those ratios; the
// frames after it stay at that size, and the preview shows the picture at the frame size.
// Ratios the reducer cannot serve are refused and change nothing.
TEST(Vp6Resample, ExplicitRatiosThroughTheDriver) {
  DriverSession s;
  ASSERT_NE(s.h, 0);
  EXPECT_TRUE(s.Encode(Picture(0)));
  EXPECT_FALSE(s.Encode(Picture(1)));
  for (const char* bad : {"0 5 4 5", "6 5 1 1", "1 17 1 1", "-4 5 4 5"})
    EXPECT_EQ(Send(s.h, ICM_VP6_SET_SCALING, bad), ICERR_BADPARAM) << bad;
  EXPECT_EQ(Send(s.h, ICM_VP6_SET_SCALING, "four numbers"), ICERR_OK);
  EXPECT_FALSE(s.Encode(Picture(2))) << "a refused request forces no key frame";

  EXPECT_EQ(Send(s.h, ICM_VP6_SET_SCALING, "3 5 1 2"), ICERR_OK);
  EXPECT_EQ(Vp6InstanceConfig(s.h)->HRatio, 3);
  EXPECT_EQ(Vp6InstanceConfig(s.h)->VScale, 2);
  EXPECT_TRUE(s.Encode(Picture(3)));
  EXPECT_FALSE(s.Encode(Picture(4)));
  EXPECT_FALSE(s.Encode(Picture(5)));

  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
  ASSERT_EQ(pics.size(), 6u);
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].width, i < 3 ? 320 : 192) << i;
    EXPECT_EQ(pics[i].height, i < 3 ? 240 : 128) << i;
  }

  // The preview is our decoder's picture of the same stream at the frame size.
  BITMAPINFOHEADER i420 = Header(kW, kH, Fourcc('I', '4', '2', '0'), 12);
  std::vector<uint8_t> preview(kW * kH * 3 / 2);
  ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &i420, reinterpret_cast<intptr_t>(preview.data())), ICERR_OK);
  DecoderInstance* d = nullptr;
  ASSERT_EQ(CreateDecoderInstance(&d, kW, kH), 0);
  SetDecoderControl(d, 0, 0);
  for (const auto& f : s.frames) ASSERT_EQ(DecompressFrame(d, f.data(), f.size()), 0);
  OutputPicture o{};
  ASSERT_EQ(GetOutputFrame(d, &o), 0);
  for (int y = 0; y < kH; ++y) ASSERT_EQ(std::memcmp(o.Y + y * o.YStride, &preview[y * kW], kW), 0) << y;
  EXPECT_GE(LumaPsnr(preview.data(), kW, Picture(5), kW, kH), 28.0);
  DestroyDecoderInstance(&d);
}

}  // namespace
}  // namespace vtl::vp6
