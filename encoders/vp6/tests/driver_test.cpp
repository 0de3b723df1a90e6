// The codec driver: instance opening, the settings record in both forms, the derived rate
// parameters, the compress path for several input formats checked against libavcodec, the
// alpha packing, the preview picture and a live bit-rate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "avdecode.h"
#include "driver_calls.h"
#include "decoder/decoder.h"
#include "decoder/registry.h"
#include "driver/vp6_driver.h"
#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr uint32_t kVP62 = Fourcc('V', 'P', '6', '2');

using test::CloseDriver;
using test::Header;
using test::OpenDriver;
using test::Send;

// The record the encoder filter sends by default.
VP6EncoderSettings FilterDefaults(int w, int h, int kbps = 300) {
  VP6EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  s.Fourcc = kVP62;
  s.Kind = 1;
  s.Width = w;
  s.Height = h;
  s.TargetBitRate = kbps;
  s.Quality = 45;
  s.FrameRate = 30000;
  s.FrameRateBase = 1000;
  s.KeyFrameFrequency = 360;
  s.KeyFrameDataTarget = 112;
  s.AutoKeyFrameEnabled = 1;
  s.AutoKeyFrameThreshold = 70;
  s.MinimumDistanceToKeyFrame = 8;
  s.ForceKeyFrameEvery = 360;
  s.HScale = s.HRatio = s.VScale = s.VRatio = 1;
  s.QuickCompress = -999;
  s.Speed = 7;
  s.StartingBufferLevel = 200;
  s.OptimalBufferLevel = 200;
  s.DropFramesWaterMark = 20;
  s.OutputFrameRate = 30;
  s.BestAllowedQ = 4;
  s.UnderShootPct = 95;
  s.MaxAllowedDatarate = 100;
  s.MaximumBufferSize = 200;
  s.TwoPassVBREnabled = 1;
  s.TwoPassVBRBias = 70;
  s.TwoPassVBRMaxSection = 200;
  s.TwoPassVBRMinSection = 10;
  s.Mode = 1;
  s.EndUsage = 1;
  s.Sharpness = 7;
  std::strcpy(s.FirstPassFile, "vp6.fpf");
  s.DeleteFirstPassFiles = 1;
  s.AlphaTargetBitRate = kbps / 10;
  s.AlphaQuality = 54;
  s.AlphaSharpness = 5;
  s.AlphaBestAllowedQ = 4;
  s.BufferLevelUnits = 1000;
  return s;
}

TEST(Vp6Driver, OpenChoosesFourccAndRefusesOtherModes) {
  struct Case {
    uint32_t fcc, flags, want;
  } cases[] = {
      {Fourcc('v', 'p', '6', '1'), ICMODE_COMPRESS, Fourcc('V', 'P', '6', '1')},
      {Fourcc('V', 'P', '6', '0'), ICMODE_COMPRESS, Fourcc('V', 'P', '6', '0')},
      {Fourcc('X', 'Y', 'Z', 'W'), ICMODE_DECOMPRESS, kVP62},
      {kVP62, 4, 0},
  };
  for (const Case& c : cases) {
    intptr_t h = OpenDriver(c.fcc, c.flags);
    if (!c.want) {
      EXPECT_EQ(h, 0);
      CloseDriver(h);
      continue;
    }
    ASSERT_NE(h, 0);
    VP6EncoderSettings s;
    ASSERT_EQ(Send(h, ICM_GETSTATE, &s, sizeof s), ICERR_OK);
    EXPECT_EQ(s.Fourcc, c.want);
    ICINFO info{};
    EXPECT_EQ(Send(h, ICM_GETINFO, &info, sizeof info), 568);
    EXPECT_EQ(info.fccHandler, c.want);
    CloseDriver(h);
  }
  EXPECT_EQ(Vp6OpenCount(), 0);
}

TEST(Vp6Driver, MessagesWithoutInstanceOrBufferAnswerSafely) {
  EXPECT_EQ(Send(0, ICM_GETSTATE), ICERR_ERROR);
  EXPECT_EQ(Send(0, ICM_COMPRESS), ICERR_ERROR);
  intptr_t h = OpenDriver();
  EXPECT_EQ(Send(h, ICM_GETSTATE), 2160);
  uint8_t small[100];
  EXPECT_EQ(Send(h, ICM_GETSTATE, small, sizeof small), ICERR_BADSIZE);
  EXPECT_EQ(Send(h, ICM_SETSTATE, nullptr, 2060), 0);
  EXPECT_EQ(Send(h, ICM_SETSTATE, small, 4), 0);
  EXPECT_EQ(Send(h, ICM_GETINFO), 568);
  EXPECT_EQ(Send(h, ICM_ABOUT, reinterpret_cast<void*>(-1)), ICERR_OK);
  EXPECT_EQ(Send(h, 0x4999), ICERR_UNSUPPORTED);
  EXPECT_EQ(Send(h, ICM_VP6_SET_ALPHA), ICERR_BADPARAM);
  EXPECT_EQ(Send(h, ICM_COMPRESS), ICERR_BADPARAM);
  CloseDriver(h);
}

TEST(Vp6Driver, SettingsRecordRoundTrip) {
  intptr_t h = OpenDriver();
  VP6EncoderSettings in = FilterDefaults(640, 360, 512);
  in.FixedQ = 1;
  in.ErrorResilientMode = 5;  // comes back as a flag
  std::strcpy(in.SecondFile, "second");
  EXPECT_EQ(Send(h, ICM_SETSTATE, &in, sizeof in), 2056);
  VP6EncoderSettings out;
  std::memset(&out, 0xCC, sizeof out);
  ASSERT_EQ(Send(h, ICM_GETSTATE, &out, sizeof out), ICERR_OK);
  EXPECT_EQ(out.Kind, 1);
  EXPECT_EQ(out.Control, 1760);
  EXPECT_EQ(out.Width, 640);
  EXPECT_EQ(out.Height, 368);  // the aligned size
  EXPECT_EQ(out.TargetBitRate, 512);
  EXPECT_EQ(out.Quality, 45);
  EXPECT_EQ(out.FrameRate, 30);
  EXPECT_EQ(out.FrameRateBase, 1);
  EXPECT_EQ(out.FixedQ, 1);
  EXPECT_EQ(out.ErrorResilientMode, 1);
  EXPECT_EQ(out.Speed, 7);
  EXPECT_EQ(out.MaximumBufferSize, 200);
  EXPECT_EQ(out.BufferLevelUnits, 1000);
  EXPECT_STREQ(out.FirstPassFile, "vp6.fpf");
  EXPECT_STREQ(out.SecondFile, "second");
  EXPECT_EQ(out.AlphaTargetBitRate, 0);
  EXPECT_EQ(out.Reserved1768[291], 0xCC);  // only 2048 bytes from offset 8 are written

  // A record sent back in unchanged applies the same settings.
  EXPECT_EQ(Send(h, ICM_SETSTATE, &out, sizeof out), 2056);
  VP6EncoderSettings again;
  ASSERT_EQ(Send(h, ICM_GETSTATE, &again, sizeof again), ICERR_OK);
  EXPECT_EQ(std::memcmp(&out, &again, 2056), 0);

  // Short records and unknown kinds are ignored.
  VP6EncoderSettings odd = in;
  odd.TargetBitRate = 77;
  EXPECT_EQ(Send(h, ICM_SETSTATE, &odd, 8 + 1759), 0);
  odd.Kind = 3;
  EXPECT_EQ(Send(h, ICM_SETSTATE, &odd, sizeof odd), 0);
  EXPECT_EQ(Vp6InstanceConfig(h)->TargetBitRate, 512);
  CloseDriver(h);
}

// Stored records and callers' format blocks may carry any size: the extremes of the int range
// load and come back without overflowing the alignment or a height's magnitude, and a
// picture of such a size is refused.
TEST(Vp6Driver, ExtremeSizesInRecordsAndFormatsAreHandledSafely) {
  intptr_t h = OpenDriver();
  for (const auto& [width, height] : {std::pair{INT_MAX, INT_MIN}, std::pair{INT_MIN, INT_MAX}, std::pair{0, 0}}) {
    VP6EncoderSettings in = FilterDefaults(640, 360, 512);
    in.Width = width;
    in.Height = height;
    EXPECT_EQ(Send(h, ICM_SETSTATE, &in, sizeof in), 2056) << width << "x" << height;
    VP6EncoderSettings out;
    EXPECT_EQ(Send(h, ICM_GETSTATE, &out, sizeof out), ICERR_OK);
    EXPECT_EQ(out.TargetBitRate, 512);
  }
  for (int height : {INT_MIN, INT_MAX, -4081}) {
    BITMAPINFOHEADER in = Header(320, 240, Fourcc('I', '4', '2', '0'), 12);
    in.biHeight = height;
    EXPECT_EQ(Send(h, ICM_COMPRESS_QUERY, &in), ICERR_BADFORMAT) << height;
    EXPECT_EQ(Send(h, ICM_COMPRESS_BEGIN, &in), ICERR_BADFORMAT) << height;
  }
  CloseDriver(h);
}

TEST(Vp6Driver, TextFormNeedsTheDecimalFourcc) {
  intptr_t h = OpenDriver();
  VP6EncoderSettings other = FilterDefaults(320, 240);
  other.Fourcc = Fourcc('V', 'P', '6', '1');
  EXPECT_EQ(Send(h, ICM_SETSTATE, &other, sizeof other), 0);

  std::string text = std::to_string(kVP62) + " 640 50";
  for (int i = 3; i < 35; ++i) text += " " + std::to_string(i == 20 ? 25 : i == 34 ? 0 : 1);
  std::vector<char> buf(300, 0);
  std::memcpy(buf.data(), text.data(), text.size());
  EXPECT_EQ(Send(h, ICM_SETSTATE, buf.data(), static_cast<intptr_t>(buf.size())), static_cast<intptr_t>(text.size()));
  EXPECT_EQ(Vp6InstanceConfig(h)->TargetBitRate, 640);
  EXPECT_EQ(Vp6InstanceConfig(h)->Quality, 50);
  EXPECT_EQ(Vp6InstanceConfig(h)->FrameRate, 25);
  // Too short for the text form.
  EXPECT_EQ(Send(h, ICM_SETSTATE, buf.data(), 200), 0);
  CloseDriver(h);
}

struct RateCase {
  const char* name;
  int kbps, w, h, fps, allowDF, units, starting, quality, fixedQ;
  int wantSkip, wantClass, wantEffective;
  int64_t wantStartingBuffer;
  int wantFixedQIndex;
};

TEST(Vp6Driver, DerivedRateParameters) {
  const RateCase cases[] = {
      {"plain 300k", 300, 320, 240, 30, 0, 1, 4, 56, 0, 0, 0, 30, 4 * 307200, -1},
      {"20k drops two of three", 20, 320, 240, 30, 1, 1, 4, 56, 0, 2, 1, 10, 4 * 20480, -1},
      {"buffer in milliseconds", 300, 320, 240, 30, 0, 1000, 200, 56, 0, 0, 0, 30, 200 * 307, -1},
      {"fixed quantiser", 300, 320, 240, 30, 0, 1, 4, 45, 1, 0, 0, 30, 4 * 307200, 18},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    VP6Config cfg;
    cfg.TargetBitRate = c.kbps;
    cfg.FrameRate = c.fps;
    cfg.AllowDF = c.allowDF;
    cfg.BufferLevelUnits = c.units;
    cfg.StartingBufferLevel = c.starting;
    cfg.Quality = c.quality;
    cfg.FixedQ = c.fixedQ;
    VP6RateParameters r = DeriveRateParameters(cfg, c.w, c.h);
    EXPECT_EQ(r.FrameSkipLevel, c.wantSkip);
    EXPECT_EQ(r.EffectiveFrameRate, c.wantEffective);
    EXPECT_EQ(r.StartingBufferBits, c.wantStartingBuffer);
    EXPECT_EQ(r.FixedQIndex, c.wantFixedQIndex);
    if (c.kbps == 300) {
      EXPECT_NEAR(r.Bpp, 0.133, 0.001);
      EXPECT_EQ(r.RateClass, c.wantClass);
    } else {
      EXPECT_NEAR(r.Bpp, 0.0139, 0.0001);
    }
  }
  // Key-frame interval and inter-frame bits; a key budget above the rate leaves 1 bit.
  VP6Config cfg;
  cfg.KeyFrameFrequency = 0;
  cfg.FrameRate = 0;
  cfg.OutputFrameRate = 25;
  cfg.KeyFrameDataTarget = 100000;
  VP6RateParameters r = DeriveRateParameters(cfg, 320, 240);
  EXPECT_EQ(r.FrameRate, 25);
  EXPECT_EQ(r.KeyFrameInterval, 25);
  EXPECT_EQ(r.KeyFrameTargetBits, 300 * 1024 / 2);
  EXPECT_GT(r.InterFrameTarget, 1);

  // The largest levels at the highest rate: the sizes stop at a bound whose products with the
  // water marks stay inside 64 bits (the sanitizers catch an overflow here).
  VP6Config huge;
  huge.TargetBitRate = 1000000;
  huge.OptimalBufferLevel = huge.StartingBufferLevel = huge.MaximumBufferSize = 10000000;
  huge.DropFramesWaterMark = 1000;
  r = DeriveRateParameters(huge, 320, 240);
  EXPECT_EQ(r.OptimalBufferBits, 1000000000000000);
  EXPECT_EQ(r.DropWatermarkBits, 10 * r.OptimalBufferBits);
}

TEST(Vp6Driver, MeasuredFrameRateMovesAnEighthPerFrame) {
  double m = UpdateMeasuredFrameRate(0, true, 0, 0, 30);
  EXPECT_EQ(m, 30);
  m = UpdateMeasuredFrameRate(m, false, 0, 400000, 30);
  EXPECT_DOUBLE_EQ(m, (25 + 7 * 30.0) / 8);
  EXPECT_EQ(UpdateMeasuredFrameRate(m, false, 400000, 400000, 30), 30);
  EXPECT_EQ(UpdateMeasuredFrameRate(m, false, 400000, 300000, 30), 30);
}

// Drives a compress session frame by frame.
struct Session {
  intptr_t h = 0;
  int w, ht;
  BITMAPINFOHEADER in, out;
  std::vector<uint8_t> buffer;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> keys;
  int64_t time = 0;

  // beforeBegin runs on the open instance just before compression begins.
  Session(int width, int height, uint32_t compression, int bits, int kbps = 300, int alpha = 0,
          const std::function<void(intptr_t)>& beforeBegin = nullptr)
      : w(width), ht(height), in(Header(width, height, compression, bits)), out(Header(width, height, kVP62, 24)) {
    h = OpenDriver();
    VP6EncoderSettings s = FilterDefaults(width, height, kbps);
    EXPECT_EQ(Send(h, ICM_SETSTATE, &s, sizeof s), 2056);
    EXPECT_EQ(Send(h, ICM_VP6_SET_ALPHA, &alpha), ICERR_OK);
    EXPECT_EQ(Send(h, ICM_SETSTATE, &s, sizeof s), 2056);
    if (beforeBegin) beforeBegin(h);
    intptr_t size = Send(h, ICM_COMPRESS_GET_SIZE, &in, reinterpret_cast<intptr_t>(&out));
    EXPECT_GT(size, 0);
    buffer.assign(static_cast<size_t>(size), 0);
    EXPECT_EQ(Send(h, ICM_COMPRESS_BEGIN, &in, reinterpret_cast<intptr_t>(&out)), ICERR_OK);
  }
  ~Session() { CloseDriver(h); }

  intptr_t Encode(const std::vector<uint8_t>& pixels, bool forceKey = false) {
    uint32_t words[2] = {static_cast<uint32_t>(time), static_cast<uint32_t>(time >> 32)};
    time += 333333;
    Send(h, ICM_VP6_SET_FRAME_TIME, words);
    ICCOMPRESS ic{};
    ic.dwFlags = forceKey ? ICCOMPRESS_KEYFRAME : 0;
    ic.lpbiOutput = &out;
    ic.lpOutput = buffer.data();
    ic.lpbiInput = &in;
    ic.lpInput = const_cast<uint8_t*>(pixels.data());
    uint32_t flags = 0, ckid = 0;
    ic.lpdwFlags = &flags;
    ic.lpckid = &ckid;
    intptr_t r = Send(h, ICM_COMPRESS, &ic);
    if (r == ICERR_OK && out.biSizeImage > 0) {
      frames.emplace_back(buffer.begin(), buffer.begin() + out.biSizeImage);
      keys.push_back(flags == AVIIF_KEYFRAME);
      EXPECT_EQ(ckid, 0x0043004Bu);
    }
    return r;
  }
};

// Test picture in I420, converted to the other input layouts.
std::vector<uint8_t> I420(int w, int h, int n) {
  std::vector<uint8_t> f;
  GenerateTestFrame(w, h, n, &f);
  return f;
}

std::vector<uint8_t> ToFormat(const std::vector<uint8_t>& i420, int w, int h, uint32_t fmt) {
  const uint8_t* Y = i420.data();
  const uint8_t* U = Y + w * h;
  const uint8_t* V = U + (w / 2) * (h / 2);
  std::vector<uint8_t> o;
  if (fmt == Fourcc('Y', 'V', '1', '2')) {
    o.insert(o.end(), Y, Y + w * h);
    o.insert(o.end(), V, V + (w / 2) * (h / 2));
    o.insert(o.end(), U, U + (w / 2) * (h / 2));
  } else if (fmt == Fourcc('Y', 'U', 'Y', '2')) {
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; x += 2) {
        o.push_back(Y[r * w + x]);
        o.push_back(U[(r / 2) * (w / 2) + x / 2]);
        o.push_back(Y[r * w + x + 1]);
        o.push_back(V[(r / 2) * (w / 2) + x / 2]);
      }
  } else if (fmt == Fourcc('Y', 'V', '1', '6')) {
    o.insert(o.end(), Y, Y + w * h);
    for (const uint8_t* c : {V, U})
      for (int r = 0; r < h; ++r) o.insert(o.end(), c + (r / 2) * (w / 2), c + (r / 2) * (w / 2) + w / 2);
  } else if (fmt == Fourcc('Y', 'V', 'U', '9')) {
    o.insert(o.end(), Y, Y + w * h);
    for (const uint8_t* c : {V, U})
      for (int r = 0; r < h / 4; ++r)
        for (int x = 0; x < w / 4; ++x) o.push_back(c[(2 * r) * (w / 2) + 2 * x]);
  } else if (fmt == Fourcc('O', '2', 'Y', 'A')) {
    o.assign(static_cast<size_t>(w) * h, 200);
    o.insert(o.end(), i420.begin(), i420.end());
  } else if (fmt == 24 || fmt == 32) {
    // Grey picture from the luma, bottom-up; alpha = column index.
    const int bpp = fmt / 8, stride = (w * bpp + 3) & ~3;
    o.assign(static_cast<size_t>(stride) * h, 0);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &o[static_cast<size_t>(h - 1 - r) * stride + x * bpp];
        p[0] = p[1] = p[2] = Y[r * w + x];
        if (bpp == 4) p[3] = static_cast<uint8_t>(x);
      }
  } else {
    o = i420;
  }
  return o;
}

double LumaPsnr(const std::vector<uint8_t>& ref, const test::Picture& p, int w, int h) {
  double se = 0;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      int d = ref[r * w + x] - p.y[r * p.width + x];
      se += d * d;
    }
  return 10 * std::log10(255.0 * 255.0 * w * h / std::max(se, 1.0));
}

struct FormatCase {
  const char* name;
  int w, h;
  uint32_t compression;
  int bits;
  uint32_t layout;
  double minPsnr;
};

TEST(Vp6Driver, CompressedFramesDecodeWithLibavcodec) {
  const FormatCase cases[] = {
      {"I420 aligned", 320, 240, Fourcc('I', '4', '2', '0'), 12, 0, 30},
      {"YV12 unaligned", 322, 240, Fourcc('Y', 'V', '1', '2'), 12, Fourcc('Y', 'V', '1', '2'), 30},
      {"YUY2 640x360", 640, 360, Fourcc('Y', 'U', 'Y', '2'), 16, Fourcc('Y', 'U', 'Y', '2'), 28},
      {"YV16", 176, 144, Fourcc('Y', 'V', '1', '6'), 16, Fourcc('Y', 'V', '1', '6'), 30},
      {"YVU9", 176, 144, Fourcc('Y', 'V', 'U', '9'), 9, Fourcc('Y', 'V', 'U', '9'), 30},
      {"O2YA unaligned", 170, 100, Fourcc('O', '2', 'Y', 'A'), 20, Fourcc('O', '2', 'Y', 'A'), 30},
      {"RGB24 bottom-up", 176, 144, 0, 24, 24, 25},
      {"RGB32", 176, 144, 0, 32, 32, 25},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.w, c.h, c.compression, c.bits, 800);
    std::vector<std::vector<uint8_t>> sources;
    for (int i = 0; i < 12; ++i) {
      sources.push_back(I420(c.w, c.h, i));
      ASSERT_EQ(s.Encode(ToFormat(sources.back(), c.w, c.h, c.layout)), ICERR_OK);
    }
    ASSERT_EQ(s.frames.size(), 12u);
    EXPECT_TRUE(s.keys[0]);
    std::vector<test::Picture> pics;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
    ASSERT_EQ(pics.size(), 12u);
    EXPECT_EQ(pics[0].width, (c.w + 15) & ~15);
    EXPECT_EQ(pics[0].height, (c.h + 15) & ~15);
    for (size_t i = 0; i < pics.size(); ++i) EXPECT_GT(LumaPsnr(sources[i], pics[i], c.w, c.h), c.minPsnr) << i;
    if (c.layout != 24 && c.layout != 32) {
      // Chroma planes land in their own places (a swap of U and V shows here).
      const std::vector<uint8_t>& src = sources.back();
      const test::Picture& p = pics.back();
      double se[2] = {0, 0};
      for (int r = 0; r < c.h / 2; ++r)
        for (int x = 0; x < c.w / 2; ++x) {
          int du = src[c.w * c.h + r * (c.w / 2) + x] - p.u[r * (p.width / 2) + x];
          int dv = src[c.w * c.h + (c.w / 2) * (c.h / 2) + r * (c.w / 2) + x] - p.v[r * (p.width / 2) + x];
          se[0] += du * du;
          se[1] += dv * dv;
        }
      for (double e : se) EXPECT_LT(e / ((c.w / 2) * (c.h / 2)), 40.0);
    }
    if (c.w == 322) {
      // The padding repeats the last column.
      const test::Picture& p = pics.back();
      EXPECT_NEAR(p.y[10 * p.width + 335], p.y[10 * p.width + 321], 12);
    }
  }
}

TEST(Vp6Driver, CompressBeginDerivesSizeAndRefusesUnknownInput) {
  intptr_t h = OpenDriver();
  VP6EncoderSettings s = FilterDefaults(100, 100);
  s.KeyFrameFrequency = 0;
  Send(h, ICM_SETSTATE, &s, sizeof s);
  BITMAPINFOHEADER in = Header(100, 100, Fourcc('I', '4', '2', '0'), 12), out = Header(100, 100, kVP62, 24);
  ASSERT_EQ(Send(h, ICM_COMPRESS_BEGIN, &in, reinterpret_cast<intptr_t>(&out)), ICERR_OK);
  EXPECT_EQ(Vp6InstanceConfig(h)->FrameSize, 0x00700070u);
  EXPECT_EQ(Vp6InstanceConfig(h)->KeyFrameDataTarget, 44);
  EXPECT_EQ(Vp6InstanceConfig(h)->KeyFrameFrequency, 360);
  int alpha = 1;
  EXPECT_EQ(Send(h, ICM_VP6_SET_ALPHA, &alpha), ICERR_UNSUPPORTED);
  EXPECT_EQ(Send(h, ICM_COMPRESS_END), ICERR_OK);
  EXPECT_EQ(Send(h, ICM_VP6_SET_ALPHA, &alpha), ICERR_OK);

  BITMAPINFOHEADER uyvy = Header(100, 100, Fourcc('U', 'Y', 'V', 'Y'), 16);
  EXPECT_EQ(Send(h, ICM_COMPRESS_BEGIN, &uyvy, reinterpret_cast<intptr_t>(&out)), ICERR_BADFORMAT);
  BITMAPINFOHEADER wrongOut = Header(100, 100, Fourcc('V', 'P', '6', '1'), 24);
  EXPECT_EQ(Send(h, ICM_COMPRESS_QUERY, &in, reinterpret_cast<intptr_t>(&wrongOut)), ICERR_BADFORMAT);
  EXPECT_EQ(Send(h, ICM_COMPRESS_QUERY, &in), ICERR_OK);
  BITMAPINFOHEADER huge = Header(100000, 100, Fourcc('I', '4', '2', '0'), 12);
  EXPECT_EQ(Send(h, ICM_COMPRESS_BEGIN, &huge), ICERR_BADFORMAT);
  CloseDriver(h);
}

TEST(Vp6Driver, AlphaFramesCarryTheColourSizeAndTheAlphaPlane) {
  for (int bits : {24, 32}) {
    SCOPED_TRACE(bits);
    Session s(160, 96, 0, bits, 400, 1);
    // The output bound holds both frames and the size prefix.
    EXPECT_EQ(s.buffer.size(), 3 + 2 * (160u * 96 * 2 + 4096));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(s.Encode(ToFormat(I420(160, 96, i), 160, 96, bits)), ICERR_OK);
    ASSERT_EQ(s.frames.size(), 4u);
    for (const auto& f : s.frames) {
      size_t n = (size_t{f[0]} << 16) | (size_t{f[1]} << 8) | f[2];
      EXPECT_LT(3 + n, f.size());
    }
    std::vector<test::Picture> pics;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err, true)) << err;
    ASSERT_EQ(pics.size(), 4u);
    ASSERT_FALSE(pics[3].a.empty());
    const test::Picture& p = pics[3];
    if (bits == 24) {
      EXPECT_NEAR(p.a[50 * p.width + 80], 255, 3);
    } else {
      EXPECT_NEAR(p.a[50 * p.width + 20], 20, 6);
      EXPECT_NEAR(p.a[50 * p.width + 140], 140, 6);
    }
  }
}

TEST(Vp6Driver, PreviewShowsTheDecodedPicture) {
  Session s(176, 144, Fourcc('I', '4', '2', '0'), 12, 600, 1);
  BITMAPINFOHEADER rgb = Header(176, 144, 0, 32);
  std::vector<uint8_t> pix(176 * 144 * 4);
  EXPECT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &rgb, reinterpret_cast<intptr_t>(pix.data())), ICERR_ERROR);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Encode(I420(176, 144, i)), ICERR_OK);
  // Planar preview equals libavcodec's picture of the same stream.
  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err, true)) << err;
  BITMAPINFOHEADER yv12 = Header(176, 144, Fourcc('Y', 'V', '1', '2'), 12);
  std::vector<uint8_t> planar(176 * 144 * 3 / 2);
  ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &yv12, reinterpret_cast<intptr_t>(planar.data())), ICERR_OK);
  const test::Picture& last = pics.back();
  for (int r = 0; r < 144; ++r) ASSERT_EQ(std::memcmp(&planar[r * 176], &last.y[r * last.width], 176), 0) << r;
  // 32-bit output gets the alpha plane (opaque here: I420 has none).
  ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &rgb, reinterpret_cast<intptr_t>(pix.data())), ICERR_OK);
  EXPECT_NEAR(pix[4 * (70 * 176 + 88) + 3], 255, 3);
  // Bottom-up RGB: the top picture row is the last buffer row.
  BITMAPINFOHEADER rgb24 = Header(176, 144, 0, 24), rgb24td = Header(176, 144, 0, 24);
  rgb24td.biHeight = -144;
  std::vector<uint8_t> bu(176 * 3 * 144), td(176 * 3 * 144);
  ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &rgb24, reinterpret_cast<intptr_t>(bu.data())), ICERR_OK);
  ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &rgb24td, reinterpret_cast<intptr_t>(td.data())), ICERR_OK);
  EXPECT_EQ(std::memcmp(&bu[143 * 176 * 3], &td[0], 176 * 3), 0);
  // Unknown output, one the decoder does not offer (also once its decoder exists) and a wrong
  // size are refused.
  BITMAPINFOHEADER bad = Header(176, 144, Fourcc('A', 'B', 'C', 'D'), 12);
  EXPECT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &bad, reinterpret_cast<intptr_t>(pix.data())), ICERR_BADFORMAT);
  BITMAPINFOHEADER yvu9 = Header(176, 144, Fourcc('Y', 'V', 'U', '9'), 9);
  EXPECT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &yvu9, reinterpret_cast<intptr_t>(pix.data())), ICERR_BADFORMAT);
  BITMAPINFOHEADER small = Header(100, 100, 0, 32);
  EXPECT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &small, reinterpret_cast<intptr_t>(pix.data())), ICERR_BADPARAM);
}

// A later frame time moves the measured rate an eighth of the way to the frame's own, and with
// it the encoder's frame rate (the rounded rate) and its per-frame and inter-frame budgets;
// nothing else: what the frames taught the encoder (here the key-frame correction and the
// quality floor, marked) stays. An earlier time sends the rate back to the configured one and
// leaves the budgets where they are.
TEST(Vp6Driver, MeasuredFrameRateMovesOnlyTheFrameBudgets) {
  Session s(320, 240, Fourcc('I', '4', '2', '0'), 12, 300);
  ASSERT_EQ(s.Encode(I420(320, 240, 0)), ICERR_OK);
  ASSERT_EQ(s.Encode(I420(320, 240, 1)), ICERR_OK);
  EncoderInstance* e = Vp6InstanceEncoder(s.h);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Set.FrameRate, 30);
  const double bandwidth = e->TargetBandwidth, keyBits = e->KeyFrameTargetBits;
  const int interval = e->Set.KeyFrameFrequency;
  ASSERT_GT(interval, 0);
  e->KeyCorrection = 0.77;
  e->QualityQIndex = 40;
  double m = 30;
  for (int i = 2; i < 12; ++i) {
    s.time += 400000 - 333333;  // 25 frames a second from here
    ASSERT_EQ(s.Encode(I420(320, 240, i)), ICERR_OK);
    m = (25 + 7 * m) / 8;
    const double fps = std::round(m);
    SCOPED_TRACE(testing::Message() << "frame " << i << " measured " << m);
    EXPECT_EQ(e->Set.FrameRate, fps);
    EXPECT_DOUBLE_EQ(e->AvgFrameBits, bandwidth / fps);
    EXPECT_DOUBLE_EQ(e->InterFrameTarget, (bandwidth - fps * keyBits / interval) / fps);
    EXPECT_EQ(e->TargetBandwidth, bandwidth);
    EXPECT_EQ(e->KeyCorrection, 0.77);
    EXPECT_EQ(e->QualityQIndex, 40);
  }
  ASSERT_LT(std::round(m), 30);
  const double before = e->Set.FrameRate, budget = e->AvgFrameBits;
  s.time -= 3 * 333333;  // earlier than the last frame
  ASSERT_EQ(s.Encode(I420(320, 240, 12)), ICERR_OK);
  EXPECT_EQ(e->Set.FrameRate, before);
  EXPECT_EQ(e->AvgFrameBits, budget);
  EXPECT_EQ(e->KeyCorrection, 0.77);
  // The rate starts again from the configured 30: one more frame at 25 gives 29.375.
  s.time += 400000 - 333333;
  ASSERT_EQ(s.Encode(I420(320, 240, 13)), ICERR_OK);
  EXPECT_EQ(e->Set.FrameRate, 29);
  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
}

// A settings record with a new picture size resizes a running encoder: frames of the new size
// are taken from then on (the old size is refused), the stream goes on with a key frame at the
// new size, and libavcodec decodes the whole stream at both sizes.
TEST(Vp6Driver, RunningEncoderTakesANewSize) {
  Session s(176, 144, Fourcc('I', '4', '2', '0'), 12, 300);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Encode(I420(176, 144, i)), ICERR_OK);
  VP6EncoderSettings rec = FilterDefaults(320, 240, 300);
  ASSERT_EQ(Send(s.h, ICM_SETSTATE, &rec, sizeof rec), 2056);
  const EncoderInstance* e = Vp6InstanceEncoder(s.h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FrameWidth, 320);
  EXPECT_EQ(e->FrameHeight, 240);
  EXPECT_EQ(s.Encode(I420(176, 144, 3)), ICERR_BADFORMAT) << "the old size is refused";
  s.in = Header(320, 240, Fourcc('I', '4', '2', '0'), 12);
  const size_t before = s.frames.size();
  for (int i = 3; i < 8; ++i) ASSERT_EQ(s.Encode(I420(320, 240, i)), ICERR_OK);
  ASSERT_EQ(s.frames.size(), before + 5);
  EXPECT_TRUE(s.keys[before]) << "the new size starts with a key frame";
  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
  ASSERT_EQ(pics.size(), s.frames.size());
  EXPECT_EQ(pics.front().width, 176);
  EXPECT_EQ(pics.back().width, 320);
  EXPECT_EQ(pics.back().height, 240);
  // A size the encoder cannot take leaves the one in force.
  rec = FilterDefaults(5000, 240, 300);
  ASSERT_EQ(Send(s.h, ICM_SETSTATE, &rec, sizeof rec), 2056);
  EXPECT_EQ(Vp6InstanceEncoder(s.h)->FrameWidth, 320);
  EXPECT_EQ(s.Encode(I420(320, 240, 8)), ICERR_OK);
}

TEST(Vp6Driver, LiveBitRateChangeReachesTheEncoder) {
  Session s(320, 240, Fourcc('I', '4', '2', '0'), 12, 100);
  size_t low = 0, high = 0;
  for (int i = 0; i < 60; ++i) {
    if (i == 30) {
      VP6EncoderSettings rec = FilterDefaults(320, 240, 1500);
      rec.Quality = 63;
      ASSERT_EQ(Send(s.h, ICM_SETSTATE, &rec, sizeof rec), 2056);
    }
    // Noise makes the frame size follow the quantiser.
    std::vector<uint8_t> f = I420(320, 240, i);
    uint32_t seed = 12345u + static_cast<uint32_t>(i);
    for (auto& b : f) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(std::clamp(b + static_cast<int>((seed >> 16) & 15) - 8, 0, 255));
    }
    ASSERT_EQ(s.Encode(f), ICERR_OK);
    if (i >= 10 && i < 30) low += s.frames.back().size();
    if (i >= 40) high += s.frames.back().size();
  }
  EXPECT_GT(high, low * 2);
  // No key frame was needed for the change.
  EXPECT_FALSE(s.keys[30]);
  // Kind 0 with control 0 forces the next frame to a key frame.
  VP6EncoderSettings ctl = FilterDefaults(320, 240);
  ctl.Kind = 0;
  ctl.Control = 0;
  ASSERT_EQ(Send(s.h, ICM_SETSTATE, &ctl, 16), 16);
  ASSERT_EQ(s.Encode(I420(320, 240, 200)), ICERR_OK);
  EXPECT_TRUE(s.keys.back());
  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
  EXPECT_EQ(pics.size(), s.frames.size());
}

// Sends one control through a Kind 0 settings record, as the filter does.
intptr_t SendControl(intptr_t h, int code, int value) {
  VP6EncoderSettings ctl{};
  ctl.Fourcc = kVP62;
  ctl.Kind = 0;
  ctl.Control = code;
  ctl.Width = value;
  return Send(h, ICM_SETSTATE, &ctl, 16);
}

// EndUsage 1 (local playback) sets the capped data rate to 200 percent and the end-usage
// switch up to Mode 3, and from Mode 4 on 400 percent with the two-pass VBR switch too; any
// other end usage keeps the configured rate with both switches off, whatever the
// configuration's own VBR word says.
TEST(Vp6Driver, EndUsageSetsTheCappedRateAndTheVbrSwitch) {
  struct Case {
    int endUsage, mode, wantRate;
    bool wantEndUsage, wantVbr;
  } cases[] = {{1, 0, 200, true, false}, {1, 3, 200, true, false}, {1, 4, 400, true, true}, {1, 5, 400, true, true},
               {0, 0, 90, false, false}, {0, 5, 90, false, false}, {2, 4, 90, false, false}};
  for (const Case& c : cases) {
    VP6Config cfg;
    cfg.EndUsage = c.endUsage;
    cfg.Mode = c.mode;
    cfg.MaxAllowedDatarate = 90;
    cfg.TwoPassVBREnabled = 1;
    const EncoderSettings s = Vp6CoreSettings(cfg, 320, 240);
    SCOPED_TRACE(testing::Message() << "EndUsage " << c.endUsage << " Mode " << c.mode);
    EXPECT_EQ(s.MaxAllowedDatarate, c.wantRate);
    EXPECT_EQ(s.EndUsage, c.wantEndUsage ? 1 : 0);
    EXPECT_EQ(s.TwoPassVBREnabled, c.wantVbr);
  }
}

// Every control code a running encoder takes, each checked on the encoder it reached.
TEST(Vp6Driver, ControlCodesReachTheEncoder) {
  struct Case {
    const char* what;
    int code, value;
    std::function<void(const EncoderInstance&)> check;
  };
  const Case cases[] = {
      {"3 turns golden refreshes off", 3, 1, [](const EncoderInstance& e) { EXPECT_TRUE(e.GoldenDisabled); }},
      {"4 sets the end usage", 4, 1, [](const EncoderInstance& e) { EXPECT_EQ(e.Set.EndUsage, 1); }},
      {"5 sets the best allowed quality", 5, 9, [](const EncoderInstance& e) { EXPECT_EQ(e.Set.BestAllowedQ, 9); }},
      {"6 sets the undershoot", 6, 77, [](const EncoderInstance& e) { EXPECT_EQ(e.Set.UnderShootPct, 77); }},
      {"7 sets the capped data rate", 7, 150,
       [](const EncoderInstance& e) { EXPECT_EQ(e.Set.MaxAllowedDatarate, 150); }},
      {"8 sets the maximum buffer over the optimal one", 8, 50,
       [](const EncoderInstance& e) {
         EXPECT_DOUBLE_EQ(e.MaximumBufferBits, e.OptimalBufferBits + 0.5 * e.TargetBandwidth);
       }},
      {"253 two-pass VBR", 253, 0, [](const EncoderInstance& e) { EXPECT_FALSE(e.Set.TwoPassVBREnabled); }},
      {"254 VBR bias", 254, 33, [](const EncoderInstance& e) { EXPECT_EQ(e.Set.TwoPassVBRBias, 33); }},
      {"255 VBR maximum section", 255, 300,
       [](const EncoderInstance& e) { EXPECT_EQ(e.Set.TwoPassVBRMaxSection, 300); }},
      {"256 VBR minimum section", 256, 20, [](const EncoderInstance& e) { EXPECT_EQ(e.Set.TwoPassVBRMinSection, 20); }},
      {"an unassigned code is only remembered", 200, 42,
       [](const EncoderInstance& e) {
         EXPECT_EQ(e.Parameters[200], 42);
         EXPECT_EQ(e.HighestParameter, 200);
       }},
      {"262 requests a recovery frame", 262, 1, [](const EncoderInstance& e) { EXPECT_TRUE(e.RecoveryFrame); }},
      {"264 requests a golden refresh", 264, 1, [](const EncoderInstance& e) { EXPECT_TRUE(e.GoldenRequest); }},
      {"0 requests a key frame", 0, 0, [](const EncoderInstance& e) { EXPECT_TRUE(e.ForceKey); }},
      {"1 fixes the quantiser", 1, 45,
       [](const EncoderInstance& e) {
         EXPECT_TRUE(e.Set.FixedQ);
         EXPECT_EQ(e.Set.FixedQIndex, 18);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(176, 144, Fourcc('I', '4', '2', '0'), 12, 300);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(s.Encode(I420(176, 144, i)), ICERR_OK);
    EncoderInstance* e = Vp6InstanceEncoder(s.h);
    ASSERT_NE(e, nullptr);
    const EncoderSettings before = e->Set;
    // What the frames adapted, marked: a control sets its value and leaves these.
    e->KeyCorrection = 0.77;
    e->MinQIndex = e->QualityQIndex + 2;
    e->BufferLevel = 54321;
    ASSERT_EQ(SendControl(s.h, c.code, c.value), 16);
    c.check(*e);
    EXPECT_EQ(e->KeyCorrection, 0.77);
    EXPECT_EQ(e->MinQIndex, e->QualityQIndex + 2);
    EXPECT_EQ(e->BufferLevel, 54321);
    if (c.code >= 3 && c.code <= 257) {
      EXPECT_EQ(e->Parameters[c.code], c.value);
    }
    EXPECT_EQ(e->Set.TargetBitRate, before.TargetBitRate) << "the rest of the configuration stays";
  }
  {
    SCOPED_TRACE("260 and unknown codes change nothing");
    Session s(176, 144, Fourcc('I', '4', '2', '0'), 12, 300);
    ASSERT_EQ(s.Encode(I420(176, 144, 0)), ICERR_OK);
    const EncoderInstance* e = Vp6InstanceEncoder(s.h);
    for (int code : {260, 265, -5, 100000}) ASSERT_EQ(SendControl(s.h, code, 7), 16);
    EXPECT_EQ(e->HighestParameter, 0);
    EXPECT_FALSE(e->ForceKey || e->RecoveryFrame || e->GoldenRequest);
  }
}

// The encoder value the filter reads is the share of the picture the last analysed inter frame
// predicted: 100 less its intra macroblocks (those in the central rows the decision found
// better intra) in percent of two thirds of the frame, as the encoder's own count gives it.
TEST(Vp6Driver, EncoderValueIsThePredictedShareOfTheLastAnalysedFrame) {
  Session s(176, 144, Fourcc('I', '4', '2', '0'), 12, 400);
  const EncoderInstance* e = Vp6InstanceEncoder(s.h);
  ASSERT_NE(e, nullptr);
  const int area = (176 / 16) * (144 / 16);
  uint32_t seed = 1;
  bool belowAll = false;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> f = I420(176, 144, i);
    // From the fourth frame on a block of fresh noise in the middle, which only intra codes well.
    for (int y = 40; i >= 3 && y < 104; ++y)
      for (int x = 48; x < 128; ++x)
        f[static_cast<size_t>(y) * 176 + x] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    ASSERT_EQ(s.Encode(f), ICERR_OK);
    int32_t value = -1000;
    ASSERT_EQ(Send(s.h, ICM_VP6_GET_ENCODER_VALUE, &value), ICERR_OK);
    const int expected = 100 - static_cast<int>(e->IntraMbCount) * 100 / (2 * area / 3);
    EXPECT_EQ(value, expected) << "frame " << i;
    belowAll = belowAll || value < 100;
  }
  EXPECT_TRUE(belowAll) << "intra macroblocks lower the predicted share";
}

// What the frame requests do to the stream: a recovery frame is an inter frame predicting only
// from intra and the golden frame, a golden request refreshes the golden frame, and libavcodec
// still decodes every frame to the encoder's reconstruction.
TEST(Vp6Driver, RecoveryAndGoldenRequestsShapeTheNextFrameOnly) {
  Session s(176, 144, Fourcc('I', '4', '2', '0'), 12, 400);
  const EncoderInstance* e = Vp6InstanceEncoder(s.h);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> luma;
  auto frame = [&](int i) {
    ASSERT_EQ(s.Encode(I420(176, 144, i)), ICERR_OK);
    const FrameBuffer& r = Reconstruction(e);
    luma.clear();
    for (int y = 0; y < r.YHeight; ++y)
      luma.insert(luma.end(), r.YPlane + y * r.YStride, r.YPlane + y * r.YStride + r.YWidth);
  };
  for (int i = 0; i < 4; ++i) frame(i);
  ASSERT_EQ(SendControl(s.h, 262, 1), 16);
  frame(4);
  EXPECT_FALSE(s.keys.back()) << "a recovery frame is not a key frame";
  for (int m : {0, 2, 3, 4, 7}) EXPECT_EQ(e->ModeCounts[m], 0u) << "mode " << m << " predicts from the previous frame";
  EXPECT_FALSE(e->RecoveryFrame);
  EXPECT_FALSE(e->no_previous_reference);
  frame(5);
  EXPECT_GT(e->ModeCounts[0] + e->ModeCounts[2] + e->ModeCounts[3] + e->ModeCounts[4] + e->ModeCounts[7], 0u)
      << "the frame after it predicts from the previous frame again";

  ASSERT_EQ(SendControl(s.h, 3, 1), 16);  // no golden refresh of the encoder's own
  frame(6);
  EXPECT_NE(e->FramesSinceGolden, 1);
  ASSERT_EQ(SendControl(s.h, 264, 1), 16);
  frame(7);
  EXPECT_FALSE(s.keys.back());
  EXPECT_EQ(e->FramesSinceGolden, 1) << "the requested refresh happened";
  EXPECT_FALSE(e->GoldenRequest);
  frame(8);
  EXPECT_NE(e->FramesSinceGolden, 1);

  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
  ASSERT_EQ(pics.size(), s.frames.size());
  const test::Picture& last = pics.back();
  for (int y = 0; y < 144; ++y) ASSERT_EQ(std::memcmp(&luma[y * 176], &last.y[y * last.width], 176), 0) << "row " << y;

  EncoderStatistics st;
  EXPECT_EQ(GetEncoderStatistics(e, nullptr), 104);
  EXPECT_EQ(GetEncoderStatistics(e, &st), 104);
  uint64_t bits = 0;
  for (const auto& f : s.frames) bits += f.size() * 8;
  EXPECT_EQ(st.Frames, s.frames.size());
  EXPECT_EQ(st.KeyFrames, 1u);
  EXPECT_EQ(st.TotalBits, bits);
  EXPECT_EQ(st.FrameBits, static_cast<int32_t>(s.frames.back().size() * 8));
  EXPECT_EQ(st.LastQIndex, e->LastQIndex);
  EXPECT_DOUBLE_EQ(st.InterCorrection, e->InterCorrection);
}

// A picture given through ICM_VP6_SET_INPUT while compressing becomes both references: the
// reconstruction is that picture and the next frame of it costs little and is no key frame.
TEST(Vp6Driver, SetInputReplacesBothReferences) {
  auto run = [](bool setInput, size_t* lastSize, std::vector<uint8_t>* recon) {
    Session s(176, 144, Fourcc('I', '4', '2', '0'), 12, 400);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Encode(I420(176, 144, i)), ICERR_OK);
    const std::vector<uint8_t> other = I420(176, 144, 40);
    if (setInput) {
      ASSERT_EQ(Send(s.h, ICM_VP6_SET_INPUT, &s.in, reinterpret_cast<intptr_t>(other.data())), ICERR_OK);
      const EncoderInstance* e = Vp6InstanceEncoder(s.h);
      for (const FrameBuffer* f : {&e->LastFrame, &e->GoldenFrame}) {
        recon->clear();
        for (int y = 0; y < 144; ++y)
          recon->insert(recon->end(), f->YPlane + y * f->YStride, f->YPlane + y * f->YStride + 176);
        EXPECT_TRUE(std::equal(recon->begin(), recon->end(), other.begin()));
      }
      BITMAPINFOHEADER wrong = Header(100, 100, Fourcc('I', '4', '2', '0'), 12);
      EXPECT_EQ(Send(s.h, ICM_VP6_SET_INPUT, &wrong, reinterpret_cast<intptr_t>(other.data())), ICERR_BADFORMAT);
    }
    ASSERT_EQ(s.Encode(other), ICERR_OK);
    EXPECT_FALSE(s.keys.back());
    *lastSize = s.frames.back().size();
  };
  size_t with = 0, without = 0;
  std::vector<uint8_t> recon;
  run(true, &with, &recon);
  run(false, &without, &recon);
  EXPECT_LT(with * 3, without) << with << " bytes after the reference was set, " << without << " without";
}

// The quality floor adapts to the running inter quantiser except in the two second-pass modes
// and in the fastest analysis (whether chosen by Mode or by QuickCompress).
TEST(Vp6Driver, AdaptiveQualityFloorByModeAndAnalysis) {
  const struct {
    int mode, quick;
    bool adaptive;
  } cases[] = {{0, -999, false}, {1, -999, true}, {2, -999, true}, {3, -999, true}, {4, -999, false},
               {5, -999, false}, {1, 2, false},   {1, 0, true},    {5, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "Mode " << c.mode << " QuickCompress " << c.quick);
    VP6Config cfg;
    cfg.Mode = c.mode;
    cfg.QuickCompress = c.quick;
    EXPECT_EQ(Vp6CoreSettings(cfg, 320, 240).AdaptiveMinQ, c.adaptive);
  }
}

// QuickCompress (or its default from Mode) is the analysis mode of every inter frame, 3 as well:
// trial coding with the searches of the cheap decision.
TEST(Vp6Driver, QuickCompressIsTheAnalysisMode) {
  const struct {
    int mode, quick, analysis;
    bool trial;
  } cases[] = {{1, 0, 0, true},     {1, 1, 1, false},   {1, 2, 2, false},   {1, 3, 3, true},
               {0, -999, 2, false}, {2, -999, 0, true}, {3, -999, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "Mode " << c.mode << " QuickCompress " << c.quick);
    VP6Config cfg;
    cfg.Mode = c.mode;
    cfg.QuickCompress = c.quick;
    EncoderSettings set = Vp6CoreSettings(cfg, 176, 144);
    set.Clock = nullptr;
    set.PassMode = 0;
    EncoderInstance* e = CreateEncoderInstance(set);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(176 * 144 * 2 + 4096);
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> f = I420(176, 144, i);
      SourcePicture src{f.data(), f.data() + 176 * 144, f.data() + 176 * 144 * 5 / 4, 176, 88};
      ASSERT_GT(EncodeFrame(e, src, out.data(), static_cast<int>(out.size()), nullptr), 0);
    }
    EXPECT_EQ(e->analysis_mode, c.analysis);
    EXPECT_EQ(e->trial_coding, c.trial);
    // Mode 3's searches are the cheap decision's: no exhaustive block search.
    if (c.analysis == 3) {
      EXPECT_EQ(e->block_exhaustive_threshold, 1u << 28);
    }
    DestroyEncoderInstance(&e);
  }
}

// With a full buffer the floor of inter frames rises to the running inter quantiser when it
// adapts, and stays at the quality setting when it does not. A key frame leaves the best-cost
// spread even for the thresholds of the frame after it.
TEST(Vp6Driver, QualityFloorFollowsTheInterQuantiserOnlyWhenAdaptive) {
  for (bool adaptive : {true, false}) {
    SCOPED_TRACE(adaptive);
    VP6Config cfg;
    cfg.TargetBitRate = 3000;  // far more than the sequence needs: the buffer stays full
    cfg.Quality = 40;
    cfg.Mode = 1;
    cfg.FrameRate = 30;
    EncoderSettings set = Vp6CoreSettings(cfg, 176, 144);
    set.Clock = nullptr;
    set.AdaptiveMinQ = adaptive;
    EncoderInstance* e = CreateEncoderInstance(set);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(176 * 144 * 2 + 4096);
    bool rose = false;
    for (int i = 0; i < 30; ++i) {
      std::vector<uint8_t> f = I420(176, 144, i);
      SourcePicture src{f.data(), f.data() + 176 * 144, f.data() + 176 * 144 * 5 / 4, 176, 88};
      EncodedFrameInfo info;
      ASSERT_GT(EncodeFrame(e, src, out.data(), static_cast<int>(out.size()), &info), 0);
      if (i == 0) {
        const uint32_t even = static_cast<uint32_t>((176 / 8) * (144 / 8) * 3 / 2 / 4);
        for (uint32_t v : e->best_cost_histogram) ASSERT_EQ(v, even);
      }
      if (!info.Key) {
        if (!adaptive) {
          EXPECT_EQ(e->MinQIndex, e->QualityQIndex) << i;
        }
        rose |= e->MinQIndex > e->QualityQIndex;
      }
    }
    EXPECT_EQ(rose, adaptive);
    DestroyEncoderInstance(&e);
  }
}

// The planes of the encoder's reconstruction, tightly packed as the decoder helper gives them.
test::Picture ReconstructionPicture(const EncoderInstance* e) {
  const FrameBuffer& f = Reconstruction(e);
  test::Picture p;
  p.width = f.YWidth;
  p.height = f.YHeight;
  auto take = [](std::vector<uint8_t>* out, const uint8_t* plane, int stride, int w, int h) {
    for (int y = 0; y < h; ++y) out->insert(out->end(), plane + y * stride, plane + y * stride + w);
  };
  take(&p.y, f.YPlane, f.YStride, f.YWidth, f.YHeight);
  take(&p.u, f.UPlane, f.UVStride, f.UVWidth, f.UVHeight);
  take(&p.v, f.VPlane, f.UVStride, f.UVWidth, f.UVHeight);
  return p;
}

bool SamePicture(const test::Picture& a, const test::Picture& b) {
  return a.width == b.width && a.height == b.height && a.y == b.y && a.u == b.u && a.v == b.v;
}

// A wide picture (the scan choice applies from 480 columns) with a key frame in the middle,
// coded with and without error resilience. Resilient streams decode in libavcodec to our
// reconstruction byte for byte; with one inter frame lost and a recovery frame after it, the
// resilient stream is back to our reconstruction at once, the ordinary one is not.
TEST(Vp6Driver, ErrorResilientStreamsRecoverAfterALostFrame) {
  constexpr int kW = 512, kH = 288, kFrames = 26, kLost = 20;
  for (bool resilient : {true, false}) {
    SCOPED_TRACE(resilient ? "resilient" : "ordinary");
    Session s(kW, kH, Fourcc('I', '4', '2', '0'), 12, 600);
    VP6EncoderSettings rec = FilterDefaults(kW, kH, 600);
    rec.ErrorResilientMode = resilient;
    ASSERT_EQ(Send(s.h, ICM_SETSTATE, &rec, sizeof rec), 2056);
    const EncoderInstance* e = Vp6InstanceEncoder(s.h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Set.ErrorResilient, resilient);
    EXPECT_EQ(e->GoldenDisabled, resilient);
    std::vector<test::Picture> recon;
    int goldenRefreshes = 0;
    for (int i = 0; i < kFrames; ++i) {
      if (i == kLost + 1) {
        ASSERT_EQ(SendControl(s.h, 262, 1), 16);
      }
      ASSERT_EQ(s.Encode(I420(kW, kH, i), i == 12), ICERR_OK);
      ASSERT_EQ(s.frames.size(), static_cast<size_t>(i + 1));
      recon.push_back(ReconstructionPicture(e));
      goldenRefreshes += !s.keys.back() && e->FramesSinceGolden == 1;
    }
    if (resilient) {
      EXPECT_EQ(goldenRefreshes, 0);
    }
    std::vector<test::Picture> pics;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
    ASSERT_EQ(pics.size(), recon.size());
    for (size_t i = 0; i < pics.size(); ++i) ASSERT_TRUE(SamePicture(pics[i], recon[i])) << "frame " << i;

    std::vector<std::vector<uint8_t>> lossy = s.frames;
    lossy.erase(lossy.begin() + kLost);
    pics.clear();
    const bool decoded = test::DecodeWithLibavcodec(lossy, &pics, &err);
    if (resilient) {
      ASSERT_TRUE(decoded) << err;
      ASSERT_EQ(pics.size(), lossy.size());
      for (int i = kLost + 1; i < kFrames; ++i)
        EXPECT_TRUE(SamePicture(pics[i - 1], recon[i])) << "frame " << i << " after the lost frame";
    } else {
      EXPECT_FALSE(decoded && SamePicture(pics[kLost], recon[kLost + 1]))
          << "without resilience the frame after the loss cannot be in step";
    }
  }
}

// The golden-disable word (control code 3) given before compression begins reaches the
// encoder and stays through a full settings record sent while coding: the stream then carries
// no golden refresh of the encoder's own, and libavcodec still decodes it to our reconstruction.
TEST(Vp6Driver, GoldenDisableWordKeepsGoldenRefreshesOut) {
  constexpr int kW = 320, kH = 240, kFrames = 48;
  for (int word : {0, 1}) {
    SCOPED_TRACE(word ? "word set" : "word clear");
    Session s(kW, kH, Fourcc('I', '4', '2', '0'), 12, 400, 0,
              [&](intptr_t h) { ASSERT_EQ(SendControl(h, 3, word), 16); });
    const EncoderInstance* e = Vp6InstanceEncoder(s.h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GoldenDisabled, word != 0);
    DecoderInstance* d = nullptr;
    ASSERT_EQ(CreateDecoderInstance(&d, kW, kH), 0);
    std::vector<test::Picture> recon;
    int refreshes = 0;
    for (int i = 0; i < kFrames; ++i) {
      if (i == kFrames / 2) {
        const VP6EncoderSettings rec = FilterDefaults(kW, kH, 400);
        ASSERT_EQ(Send(s.h, ICM_SETSTATE, &rec, sizeof rec), 2056);
        EXPECT_EQ(e->GoldenDisabled, word != 0) << "a full record keeps the word";
      }
      ASSERT_EQ(s.Encode(I420(kW, kH, i)), ICERR_OK);
      ASSERT_EQ(s.frames.size(), static_cast<size_t>(i + 1));
      recon.push_back(ReconstructionPicture(e));
      // The refresh flag as the frame header carries it.
      ASSERT_EQ(DecompressFrame(d, s.frames.back().data(), s.frames.back().size()), 0);
      refreshes += !s.keys.back() && d->GoldenRefresh;
    }
    DestroyDecoderInstance(&d);
    if (word) {
      EXPECT_EQ(refreshes, 0);
    } else {
      EXPECT_GT(refreshes, 0) << "the sequence must call for golden refreshes to show anything";
    }
    std::vector<test::Picture> pics;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
    ASSERT_EQ(pics.size(), recon.size());
    for (size_t i = 0; i < pics.size(); ++i) ASSERT_TRUE(SamePicture(pics[i], recon[i])) << "frame " << i;
  }
}

// A decompress-mode instance decodes the frames of a compress session through the decoder
// registry: with postprocessing off every picture is the encoder's reconstruction, hurry-up
// frames keep the references without output, and the messages refuse what they cannot serve.
TEST(Vp6Driver, DecompressModeDecodesToTheReconstruction) {
  constexpr int kW = 176, kH = 144;
  Session s(kW, kH, Fourcc('I', '4', '2', '0'), 12, 500);
  std::vector<test::Picture> recon;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(s.Encode(I420(kW, kH, i)), ICERR_OK);
    recon.push_back(ReconstructionPicture(Vp6InstanceEncoder(s.h)));
  }
  BITMAPINFOHEADER src = Header(kW, kH, kVP62, 24), yv12 = Header(kW, kH, Fourcc('Y', 'V', '1', '2'), 12);
  EXPECT_EQ(Send(s.h, ICM_DECOMPRESS_BEGIN, &src, reinterpret_cast<intptr_t>(&yv12)), ICERR_ERROR)
      << "a compress instance does not decode";

  intptr_t h = OpenDriver(kVP62, ICMODE_DECOMPRESS);
  ASSERT_NE(h, 0);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS_GET_FORMAT, &src), 40);
  BITMAPINFOHEADER fmt{};
  ASSERT_EQ(Send(h, ICM_DECOMPRESS_GET_FORMAT, &src, reinterpret_cast<intptr_t>(&fmt)), ICERR_OK);
  EXPECT_EQ(fmt.biCompression, 0u);
  EXPECT_EQ(fmt.biBitCount, 24);
  EXPECT_EQ(fmt.biSizeImage, static_cast<uint32_t>(kW * 3 * kH));
  BITMAPINFOHEADER unknown = Header(kW, kH, Fourcc('X', 'V', 'I', 'D'), 24);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS_GET_FORMAT, &unknown), ICERR_BADFORMAT);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS_QUERY, &unknown), ICERR_BADFORMAT);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS_QUERY, &src), ICERR_OK);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS_QUERY, &src, reinterpret_cast<intptr_t>(&yv12)), ICERR_OK);
  BITMAPINFOHEADER small = Header(kW / 2, kH, Fourcc('Y', 'V', '1', '2'), 12),
                   odd = Header(kW, kH, Fourcc('A', 'B', 'C', 'D'), 12);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS_QUERY, &src, reinterpret_cast<intptr_t>(&small)), ICERR_BADPARAM);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS_QUERY, &src, reinterpret_cast<intptr_t>(&odd)), ICERR_BADPARAM);
  ICDECOMPRESSEX shifted = {0, &src, nullptr, &yv12, nullptr, 0, 0, kW, kH, 8, 0, kW, kH};
  EXPECT_EQ(Send(h, ICM_DECOMPRESSEX_QUERY, &shifted), ICERR_BADPARAM);

  std::vector<uint8_t> planar(kW * kH * 3 / 2);
  ICDECOMPRESS d{0, &src, nullptr, &yv12, planar.data(), 0};
  d.lpInput = s.frames[0].data();
  EXPECT_EQ(Send(h, ICM_DECOMPRESS, &d), ICERR_ERROR) << "no decoder before BEGIN";

  // No processor share (which would pick a postprocessing level by the clock) and level 0.
  ASSERT_EQ(Send(h, ICM_VP6_SET_DECODER_OPTION1, reinterpret_cast<const void*>(intptr_t{0})), ICERR_OK);
  ASSERT_EQ(Send(h, ICM_VP6_SET_DECODER_OPTION0, reinterpret_cast<const void*>(intptr_t{0})), ICERR_OK);
  ASSERT_EQ(Send(h, ICM_DECOMPRESS_BEGIN, &src, reinterpret_cast<intptr_t>(&yv12)), ICERR_OK);
  auto planes = [&] {
    test::Picture p;
    p.width = kW;
    p.height = kH;
    p.y.assign(planar.begin(), planar.begin() + kW * kH);
    p.v.assign(planar.begin() + kW * kH, planar.begin() + kW * kH * 5 / 4);  // YV12: V first
    p.u.assign(planar.begin() + kW * kH * 5 / 4, planar.end());
    return p;
  };
  for (size_t i = 0; i < s.frames.size(); ++i) {
    SCOPED_TRACE(i);
    d.lpInput = s.frames[i].data();
    src.biSizeImage = static_cast<uint32_t>(s.frames[i].size());
    if (i == 3) {
      // Hurry-up: decoded for the references, nothing written.
      std::fill(planar.begin(), planar.end(), 0xA5);
      d.dwFlags = 0x20000000;
      ASSERT_EQ(Send(h, ICM_DECOMPRESS, &d), ICERR_OK);
      EXPECT_TRUE(std::all_of(planar.begin(), planar.end(), [](uint8_t b) { return b == 0xA5; }));
      d.dwFlags = 0;
      continue;
    }
    ASSERT_EQ(Send(h, ICM_DECOMPRESS, &d), ICERR_OK);
    EXPECT_TRUE(SamePicture(planes(), recon[i]));
  }
  // The EX form into a bottom-up and a top-down RGB24 bitmap: the same rows, mirrored. An empty
  // source renders the last decoded picture again.
  src.biSizeImage = 0;
  BITMAPINFOHEADER rgb = Header(kW, kH, 0, 24), rgbTd = Header(kW, kH, 0, 24);
  rgbTd.biHeight = -kH;
  std::vector<uint8_t> bu(kW * 3 * kH), td(kW * 3 * kH);
  ICDECOMPRESSEX ex = {0, &src, s.frames.back().data(), &rgb, bu.data(), 0, 0, kW, kH, 0, 0, kW, kH};
  ASSERT_EQ(Send(h, ICM_DECOMPRESSEX, &ex), ICERR_OK);
  ex.lpbiDst = &rgbTd;
  ex.lpDst = td.data();
  ASSERT_EQ(Send(h, ICM_DECOMPRESSEX, &ex), ICERR_OK);
  EXPECT_EQ(std::memcmp(&bu[(kH - 1) * kW * 3], &td[0], kW * 3), 0);
  EXPECT_EQ(Send(h, ICM_DECOMPRESSEX_END), ICERR_OK);
  EXPECT_EQ(Send(h, ICM_DECOMPRESS, &d), ICERR_ERROR) << "no decoder after END";
  CloseDriver(h);
}

// A decompress-mode instance with its decoder options set, or off.
struct Decompressor {
  intptr_t h = 0;
  BITMAPINFOHEADER src, dst;
  std::vector<uint8_t> pixels;

  Decompressor(int w, int ht, const BITMAPINFOHEADER& out, intptr_t option0, intptr_t option1, int alpha = 0)
      : src(Header(w, ht, kVP62, 24)), dst(out) {
    h = OpenDriver(kVP62, ICMODE_DECOMPRESS);
    EXPECT_NE(h, 0);
    EXPECT_EQ(Send(h, ICM_VP6_SET_DECODER_OPTION1, reinterpret_cast<const void*>(option1)), ICERR_OK);
    EXPECT_EQ(Send(h, ICM_VP6_SET_DECODER_OPTION0, reinterpret_cast<const void*>(option0)), ICERR_OK);
    EXPECT_EQ(Send(h, ICM_VP6_SET_ALPHA, &alpha), ICERR_OK);
    const int bits = out.biBitCount;
    pixels.assign(static_cast<size_t>(w) * ht * bits / 8, 0);
    EXPECT_EQ(Send(h, ICM_DECOMPRESS_BEGIN, &src, reinterpret_cast<intptr_t>(&dst)), ICERR_OK);
  }
  ~Decompressor() { CloseDriver(h); }

  intptr_t Decode(const std::vector<uint8_t>& frame, uint32_t flags = 0) {
    src.biSizeImage = static_cast<uint32_t>(frame.size());
    ICDECOMPRESS d{flags, &src, const_cast<uint8_t*>(frame.data()), &dst, pixels.data(), 0};
    return Send(h, ICM_DECOMPRESS, &d);
  }

  // The YV12 output as planes.
  test::Picture Planes() const {
    const int w = dst.biWidth, ht = std::abs(dst.biHeight), y = w * ht, c = (w / 2) * (ht / 2);
    test::Picture p;
    p.width = w;
    p.height = ht;
    p.y.assign(pixels.begin(), pixels.begin() + y);
    p.v.assign(pixels.begin() + y, pixels.begin() + y + c);
    p.u.assign(pixels.begin() + y + c, pixels.begin() + y + 2 * c);
    return p;
  }
};

// The top-left w x h of a picture (chroma w / 2 x h / 2).
test::Picture Crop(const test::Picture& p, int w, int h) {
  test::Picture c;
  c.width = w;
  c.height = h;
  for (int r = 0; r < h; ++r) c.y.insert(c.y.end(), p.y.begin() + r * p.width, p.y.begin() + r * p.width + w);
  for (int r = 0; r < h / 2; ++r) {
    const int cw = p.width / 2;
    c.u.insert(c.u.end(), p.u.begin() + r * cw, p.u.begin() + r * cw + w / 2);
    c.v.insert(c.v.end(), p.v.begin() + r * cw, p.v.begin() + r * cw + w / 2);
  }
  return c;
}

// The preview goes through the decoder with the options switched off for the call: whatever
// options the instance holds, every preview picture is the encoder's reconstruction byte for
// byte (cut to the frame size when that is not a multiple of 16), frame after frame, because
// the options restored after one preview must not reach the next.
TEST(Vp6Driver, PreviewIsTheReconstructionWhateverTheDecoderOptions) {
  struct Case {
    const char* what;
    int w, h;
    intptr_t option0, option1;  // -1: left as opened (level 6, processor share 70)
  };
  const Case cases[] = {
      {"options as opened", 176, 144, -1, -1},
      {"deblocking", 176, 144, 4, 0},
      {"deblocking, deringing and noise", 176, 144, 6, 0},
      {"statistics overlay", 176, 144, 105, 0},
      {"unaligned size, options as opened", 170, 100, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.w, c.h, Fourcc('I', '4', '2', '0'), 12, 120, 0, [&](intptr_t h) {
      if (c.option1 >= 0) {
        ASSERT_EQ(Send(h, ICM_VP6_SET_DECODER_OPTION1, reinterpret_cast<const void*>(c.option1)), ICERR_OK);
      }
      if (c.option0 >= 0) {
        ASSERT_EQ(Send(h, ICM_VP6_SET_DECODER_OPTION0, reinterpret_cast<const void*>(c.option0)), ICERR_OK);
      }
    });
    BITMAPINFOHEADER yv12 = Header(c.w, c.h, Fourcc('Y', 'V', '1', '2'), 12);
    std::vector<uint8_t> planar(static_cast<size_t>(c.w) * c.h * 3 / 2);
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(s.Encode(I420(c.w, c.h, i)), ICERR_OK);
      ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &yv12, reinterpret_cast<intptr_t>(planar.data())), ICERR_OK);
      test::Picture shown;
      shown.width = c.w;
      shown.height = c.h;
      const size_t y = static_cast<size_t>(c.w) * c.h, q = y / 4;
      shown.y.assign(planar.begin(), planar.begin() + y);
      shown.v.assign(planar.begin() + y, planar.begin() + y + q);
      shown.u.assign(planar.begin() + y + q, planar.end());
      ASSERT_TRUE(SamePicture(shown, Crop(ReconstructionPicture(Vp6InstanceEncoder(s.h)), c.w, c.h)));
    }
    // The preview's decoder ends with compression and comes back with the next session.
    ASSERT_EQ(Send(s.h, ICM_COMPRESS_END), ICERR_OK);
    EXPECT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &yv12, reinterpret_cast<intptr_t>(planar.data())), ICERR_ERROR);
    ASSERT_EQ(Send(s.h, ICM_COMPRESS_BEGIN, &s.in, reinterpret_cast<intptr_t>(&s.out)), ICERR_OK);
    ASSERT_EQ(s.Encode(I420(c.w, c.h, 0)), ICERR_OK);
    ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &yv12, reinterpret_cast<intptr_t>(planar.data())), ICERR_OK);
  }
}

// Sum of the luma steps across the 8 x 8 block edges: what deblocking smooths.
int64_t BlockEdgeSteps(const test::Picture& p) {
  int64_t sum = 0;
  for (int r = 0; r < p.height; ++r)
    for (int x = 8; x < p.width; x += 8) sum += std::abs(p.y[r * p.width + x] - p.y[r * p.width + x - 1]);
  for (int r = 8; r < p.height; r += 8)
    for (int x = 0; x < p.width; ++x) sum += std::abs(p.y[r * p.width + x] - p.y[(r - 1) * p.width + x]);
  return sum;
}

double PicturePsnr(const test::Picture& a, const test::Picture& b) {
  double se = 0;
  for (size_t i = 0; i < a.y.size(); ++i) se += (a.y[i] - b.y[i]) * (a.y[i] - b.y[i]);
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.y.size()) / std::max(se, 1.0));
}

// Where the options are on, the decompress path postprocesses: level 0 gives libavcodec's
// pictures byte for byte, the deblocking levels (4: the adaptive filter, 8: the simple one)
// soften the block edges of a coarse stream and stay close to the decoded picture.
TEST(Vp6Driver, DecompressOptionsPostprocessThePicture) {
  constexpr int kW = 176, kH = 144, kFrames = 8;
  Session s(kW, kH, Fourcc('I', '4', '2', '0'), 12, 40);
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(s.Encode(I420(kW, kH, i)), ICERR_OK);
  ASSERT_EQ(s.frames.size(), static_cast<size_t>(kFrames));
  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err)) << err;
  for (intptr_t level : {0, 4, 8}) {
    SCOPED_TRACE(level);
    Decompressor d(kW, kH, Header(kW, kH, Fourcc('Y', 'V', '1', '2'), 12), level, 0);
    int64_t steps = 0, decodedSteps = 0;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(d.Decode(s.frames[i]), ICERR_OK);
      const test::Picture shown = d.Planes();
      if (level == 0) {
        ASSERT_TRUE(SamePicture(shown, pics[i])) << "frame " << i;
        continue;
      }
      EXPECT_FALSE(SamePicture(shown, pics[i])) << "frame " << i;
      EXPECT_GT(PicturePsnr(shown, pics[i]), 30.0) << "frame " << i;
      steps += BlockEdgeSteps(shown);
      decodedSteps += BlockEdgeSteps(pics[i]);
    }
    if (level != 0) {
      EXPECT_LT(steps, decodedSteps * 9 / 10);
    }
  }
}

// Alpha streams: the colour frame behind its 24-bit size, then the alpha frame. Decoded with
// alpha on, the colour planes are libavcodec's ("vp6a") and the fourth byte of every 32-bit
// pixel is its alpha plane, also across a hurry-up frame; the preview's fourth byte is the same
// alpha picture. A size prefix that points past the frame is refused.
TEST(Vp6Driver, AlphaStreamsDecodeAsLibavcodecDoes) {
  constexpr int kW = 160, kH = 96, kFrames = 8, kHurry = 4;
  Session s(kW, kH, BI_RGB, 32, 400, 1);
  BITMAPINFOHEADER rgb32 = Header(kW, kH, BI_RGB, 32);
  std::vector<std::vector<uint8_t>> previews;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> px = ToFormat(I420(kW, kH, i), kW, kH, 32);
    for (int r = 0; r < kH; ++r)  // alpha moving from frame to frame
      for (int x = 0; x < kW; ++x)
        px[(static_cast<size_t>(kH - 1 - r) * kW + x) * 4 + 3] = static_cast<uint8_t>(2 * x + r + 6 * i);
    ASSERT_EQ(s.Encode(px), ICERR_OK);
    previews.emplace_back(static_cast<size_t>(kW) * kH * 4);
    ASSERT_EQ(Send(s.h, ICM_VP6_DECODE_PREVIEW, &rgb32, reinterpret_cast<intptr_t>(previews.back().data())), ICERR_OK);
  }
  ASSERT_EQ(s.frames.size(), static_cast<size_t>(kFrames));
  std::vector<test::Picture> pics;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(s.frames, &pics, &err, true)) << err;
  ASSERT_EQ(pics.size(), static_cast<size_t>(kFrames));

  Decompressor colour(kW, kH, Header(kW, kH, Fourcc('Y', 'V', '1', '2'), 12), 0, 0, 1);
  Decompressor alpha(kW, kH, rgb32, 0, 0, 1);
  BITMAPINFOHEADER fmt{};
  ASSERT_EQ(Send(alpha.h, ICM_DECOMPRESS_GET_FORMAT, &alpha.src, reinterpret_cast<intptr_t>(&fmt)), ICERR_OK);
  EXPECT_EQ(fmt.biBitCount, 32);
  // Fourth byte of the picture's pixel (r, x) in a bottom-up 32-bit bitmap.
  auto alphaAt = [&](const std::vector<uint8_t>& bmp, int r, int x) {
    return bmp[(static_cast<size_t>(kH - 1 - r) * kW + x) * 4 + 3];
  };
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const test::Picture& want = pics[i];
    ASSERT_EQ(want.a.size(), static_cast<size_t>(kW) * kH);
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x)
        ASSERT_EQ(alphaAt(previews[i], r, x), want.a[r * kW + x]) << "preview " << r << "," << x;
    const uint32_t flags = i == kHurry ? 0x20000000 : 0;
    ASSERT_EQ(colour.Decode(s.frames[i], flags), ICERR_OK);
    ASSERT_EQ(alpha.Decode(s.frames[i], flags), ICERR_OK);
    if (i == kHurry) continue;
    ASSERT_TRUE(SamePicture(colour.Planes(), want));
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x) ASSERT_EQ(alphaAt(alpha.pixels, r, x), want.a[r * kW + x]) << r << "," << x;
  }
  std::vector<uint8_t> bad = s.frames.back();
  bad[0] = 0xFF;  // colour size beyond the frame
  EXPECT_EQ(alpha.Decode(bad), ICERR_BADFORMAT);
}

// A control record sent before decoding carries plain numbers: codes whose value the decoder
// would take for a pointer (the encoder binding, a picture to copy) are not handed on.
TEST(Vp6Driver, ControlRecordsHandTheDecoderNoPointers) {
  constexpr int kW = 96, kH = 64;
  Session s(kW, kH, Fourcc('I', '4', '2', '0'), 12, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(s.Encode(I420(kW, kH, i)), ICERR_OK);
  for (int code : {4, 7}) {
    SCOPED_TRACE(code);
    intptr_t h = OpenDriver(kVP62, ICMODE_DECOMPRESS);
    ASSERT_EQ(SendControl(h, code, 0x1234), 16);
    BITMAPINFOHEADER src = Header(kW, kH, kVP62, 24), yv12 = Header(kW, kH, Fourcc('Y', 'V', '1', '2'), 12);
    ASSERT_EQ(Send(h, ICM_DECOMPRESS_BEGIN, &src, reinterpret_cast<intptr_t>(&yv12)), ICERR_OK);
    std::vector<uint8_t> planar(kW * kH * 3 / 2);
    ICDECOMPRESS d{0, &src, s.frames[0].data(), &yv12, planar.data(), 0};
    src.biSizeImage = static_cast<uint32_t>(s.frames[0].size());
    EXPECT_EQ(Send(h, ICM_DECOMPRESS, &d), ICERR_OK);
    src.biSizeImage = 0;  // no new frame: the last picture again
    EXPECT_EQ(Send(h, ICM_DECOMPRESS, &d), ICERR_OK);
    CloseDriver(h);
  }
}

}  // namespace
}  // namespace vtl::vp6
