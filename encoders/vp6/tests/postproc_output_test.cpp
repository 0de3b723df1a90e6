// The decoder's output picture: postprocessing levels (by hand and automatic), overlays, the
// luma clamp, enlargement to the display size, and the registry's output formats checked
// against libswscale's colour conversion.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>

#include "decoder/decoder.h"
#include "decoder/registry.h"
#include "encoder/encoder.h"
#include "stream_synth.h"

namespace vtl::vp6 {
namespace {

using Bytes = std::vector<uint8_t>;
using Stream = std::vector<Bytes>;

// The fixed seed makes equal arguments give equal streams, so a test can build its reference and
// its output from the same frames. The display size is counted in 16-pixel macroblocks: 4, 4
// stands for 64 x 64.
Stream Synth(int w, int h, int frames, int dispRows = 0, int dispCols = 0) {
  test::SynthOptions o;
  o.width = w;
  o.height = h;
  o.frames = frames;
  o.seed = 7;
  o.displayMbRows = dispRows;
  o.displayMbCols = dispCols;
  return test::SynthesizeStream(o);
}

// Owns one decoder instance for a scope. It must not be copied, because both copies would hold the
// same pointer and both would destroy it. The constructor uses EXPECT since gtest's fatal
// assertions cannot be used in constructors.
struct Dec {
  DecoderInstance* d = nullptr;
  Dec(int w, int h) { EXPECT_EQ(CreateDecoderInstance(&d, w, h), 0); }
  ~Dec() { DestroyDecoderInstance(&d); }
};

// ---- Levels -------------------------------------------------------------------------------

TEST(PostprocLevel, FromPictureSizeAndClock) {
  struct Case {
    int w, h;
    uint32_t mhz, percent, level;
  };
  // The quoted x values fit 100 * sqrt(w * h) / (0.7 * mhz): 700 x 700 at 1000 gives 100 * 700 /
  // 700 = 100, and 320 x 240 at 2000 gives 27713 / 1400 = 19.8. As x grows the level goes 6, 5, 4,
  // 8, 0. The last row shows that an empty picture takes precedence over a missing clock.
  const Case cases[] = {
      {320, 240, 2000, 70, 6},    // x = 19.8
      {1920, 1080, 1000, 70, 0},  // x = 205.7
      {1280, 720, 1000, 70, 8},   // x = 137
      {700, 700, 1000, 70, 4},    // x = 100 exactly falls to the next bound
      {595, 595, 1000, 70, 5},    // x = 85
      {320, 240, 0, 70, 0},       // no clock: infinitely slow
      {0, 0, 0, 70, 6},           // nothing to measure
  };
  for (const Case& c : cases) {
    Dec x(0, 0);
    x.d->FrameWidth = c.w;
    x.d->FrameHeight = c.h;
    x.d->CpuMhz = c.mhz;
    // Control 1 sets the percentage and picks the starting level in the same call, so the size and
    // clock must already be in the instance.
    SetDecoderControl(x.d, 1, c.percent);
    EXPECT_EQ(x.d->CurrentPostprocLevel, c.level) << c.w << "x" << c.h << " at " << c.mhz;
    EXPECT_EQ(x.d->CpuPercent, c.percent);
  }
}

TEST(PostprocLevel, ByHandSwitchesTheRuleOff) {
  Dec x(0, 0);
  x.d->FrameWidth = 1920;
  x.d->FrameHeight = 1080;
  x.d->CpuMhz = 1000;
  // A level set by hand leaves CpuPercent at 0, and with that the chooser returns the current
  // level whatever the times say. The values above 100 check that the overlay part survives as
  // well.
  for (uint32_t level : {3u, 105u, 208u}) {
    SetDecoderControl(x.d, 0, level);
    EXPECT_EQ(x.d->CpuPercent, 0u);
    x.d->LastDecodeTime = 900000;  // far over any budget
    EXPECT_EQ(ChooseAutoPostprocLevel(x.d), level);
  }
  // Value 9 is not a level but a request for the automatic rule. The level is worked out at once
  // from size and clock: 1920 x 1080 at 1000 is the x = 205.7 case above, hence 0.
  SetDecoderControl(x.d, 0, 9);  // automatic again, 70 percent
  EXPECT_EQ(x.d->CpuPercent, 70u);
  EXPECT_EQ(x.d->CurrentPostprocLevel, 0u);
}

// A frame's cost is decode time plus blit time plus the time of the postprocessing level. Between
// the low and high budgets the level is kept, so that it does not flip from frame to frame.
TEST(PostprocLevel, AutomaticRule) {
  struct Case {
    const char* name;
    uint32_t level, lastDecode, avgDecode, t6, t5, t4, t8;
    uint32_t want, avgDecodeAfter;
  };
  // Blit 2000 us throughout; budgets at 70 percent: high 21700, mid 21000, low 19600.
  const Case cases[] = {
      {"over budget: first level that fits", 6, 13500, 10000, 6000, 3000, 1000, 500, 5, 13500},
      {"over budget: nothing fits", 6, 25000, 10000, 6000, 3000, 1000, 500, 0, 25000},
      {"inside the hysteresis band", 5, 15000, 10000, 6000, 3000, 1000, 500, 5, 10000},
      {"under budget: the richest level that fits", 5, 5000, 10000, 6000, 3000, 1000, 500, 6, 10000},
      {"under budget, slow decode: the cheapest", 0, 5000, 17000, 6000, 3000, 2000, 500, 8, 17000},
  };
  // Row three costs 15000 + 3000 + 2000 = 20000, inside the band, so level 5 stays. Row four costs
  // 10000, and level 6 on the average decode time costs 10000 + 6000 + 2000 = 18000, which fits.
  // In row five levels 6, 5, 4 and 8 cost 25000, 22000, 21000 and 19500, so only 8 is left.
  for (const Case& c : cases) {
    Dec x(0, 0);
    x.d->CpuPercent = 70;
    x.d->CurrentPostprocLevel = c.level;
    x.d->LastDecodeTime = c.lastDecode;
    x.d->AvgDecodeTime = c.avgDecode;
    x.d->AvgBlitTime = 2000;
    uint32_t* T = x.d->AvgPostprocTime;
    T[6] = c.t6, T[5] = c.t5, T[4] = c.t4, T[8] = c.t8;
    EXPECT_EQ(ChooseAutoPostprocLevel(x.d), c.want) << c.name;
    // Going over budget replaces the average decode time with the last one, so the new level is
    // chosen for the current load. In the other rows the average stays as it was.
    EXPECT_EQ(x.d->AvgDecodeTime, c.avgDecodeAfter) << c.name;
  }
}

// Levels that have not run yet get estimated times, so the chooser has something to compare. The
// second call has ten times the decode time and must leave the estimates as they are, since an
// entry that is no longer zero counts as known.
TEST(PostprocLevel, UnmeasuredLevelsAreSeededOnce) {
  Dec x(0, 0);
  x.d->CpuPercent = 70;
  x.d->AvgDecodeTime = 6000;
  x.d->AvgBlitTime = 2000;
  ChooseAutoPostprocLevel(x.d);
  const uint32_t* T = x.d->AvgPostprocTime;
  EXPECT_EQ(T[6], 4000u);
  EXPECT_EQ(T[5], 4000u);
  EXPECT_EQ(T[4], 2000u);
  EXPECT_EQ(T[8], 1000u);
  x.d->AvgDecodeTime = 60000;
  ChooseAutoPostprocLevel(x.d);
  EXPECT_EQ(T[6], 4000u);
  EXPECT_EQ(T[8], 1000u);
}

// ---- Output picture -----------------------------------------------------------------------

// Luma of a picture description, tightly packed.
Bytes LumaOf(const OutputPicture& o) {
  // Rows are copied one at a time because the stride may exceed the width. The copy also lets the
  // result outlive the decoder, whose buffers the description points into.
  Bytes b;
  for (int y = 0; y < o.Height; ++y) b.insert(b.end(), o.Y + y * o.YStride, o.Y + y * o.YStride + o.Width);
  return b;
}

TEST(PostprocOutput, LevelZeroShowsTheDecodedPictureAndIgnoresTheClamp) {
  Stream s = Synth(64, 48, 2);
  Dec x(64, 48);
  SetDecoderControl(x.d, 0, 0);
  // Control 5 is the lower luma bound. Set to 100 it would lift every darker pixel if the clamp
  // ran at level 0.
  SetDecoderControl(x.d, 5, 100);
  for (const Bytes& f : s) ASSERT_EQ(DecompressFrame(x.d, f.data(), f.size()), 0);
  OutputPicture o;
  ASSERT_EQ(GetOutputFrame(x.d, &o), 0);
  // The same pointer, not just equal pixels: level 0 hands out the reference frame itself without
  // a copy.
  EXPECT_EQ(o.Y, x.d->LastFrame.YPlane);
  EXPECT_EQ(o.Width, 64);
  EXPECT_EQ(o.Height, 48);
  EXPECT_EQ(o.UVWidth, 32);
  EXPECT_EQ(x.d->AvgPostprocTime[0], 0u);
  // One pixel below 100 is enough to prove that the clamp was skipped. The synthesized picture
  // must therefore contain such pixels, which matters if the seed or size is changed.
  int below = 0;
  for (int y = 0; y < 48; ++y)
    for (int i = 0; i < 64; ++i) below += o.Y[y * o.YStride + i] < 100;
  EXPECT_GT(below, 0);
}

// Runs one frame at a level on a fresh instance (the noise sequence starts the same in each).
Bytes OutputAt(const Bytes& frame, uint32_t level, bool* referenceKept) {
  Dec x(320, 240);
  SetDecoderControl(x.d, 0, level);
  // The two controls give the luma range that the callers check: 16 is the lower bound itself,
  // while 20 is counted down from white, 255 - 20 = 235.
  SetDecoderControl(x.d, 5, 16);
  SetDecoderControl(x.d, 6, 20);
  EXPECT_EQ(DecompressFrame(x.d, frame.data(), frame.size()), 0);
  // Postprocessing must not touch the reference, or the next inter frame would be predicted from
  // altered pixels. The snapshot needs the same layout as LastFrame, because the comparison runs
  // over FrameSize raw bytes of both blocks.
  FrameBuffer before;
  EXPECT_EQ(AllocateFrameBuffer(&before, 320, 240, 48), 0);
  CopyFrame(&x.d->LastFrame, &before);
  OutputPicture o;
  EXPECT_EQ(GetOutputFrame(x.d, &o), 0);
  EXPECT_EQ(o.Y, x.d->PostprocFrame.YPlane);
  // Times are kept per base level, so an overlay level such as 204 is booked under 4.
  EXPECT_GT(x.d->AvgPostprocTime[level % 10], 0u) << level;
  *referenceKept = std::memcmp(before.Block, x.d->LastFrame.Block, static_cast<size_t>(before.FrameSize)) == 0;
  FreeFrameBuffer(&before);
  return LumaOf(o);
}

TEST(PostprocOutput, ChainsClampAndOverlays) {
  Stream s = Synth(320, 240, 1);
  bool kept = false;
  for (uint32_t level : {4u, 5u, 8u}) {
    const Bytes plain = OutputAt(s[0], level, &kept);
    EXPECT_TRUE(kept) << level;
    for (uint8_t v : plain) {
      ASSERT_GE(v, 16) << level;
      ASSERT_LE(v, 235) << level;
    }
    // The overlays run the same chain and only light pixels (white, then clamped).
    const Bytes over = OutputAt(s[0], level == 4 ? 204 : level + 100, &kept);
    EXPECT_TRUE(kept) << level;
    int lit = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
      if (over[i] == plain[i]) continue;
      // Overlay pixels are drawn white and the clamp runs afterwards, so a changed pixel must be
      // exactly 235. A pixel that was already 235 does not show up as lit.
      ASSERT_EQ(over[i], 235) << level << " at " << i;
      ++lit;
    }
    EXPECT_GT(lit, 20) << level;
  }
}

// Edge steps at 8-pixel block boundaries against steps inside blocks, along rows.
double Blockiness(const Bytes& y, int w, int h) {
  // The result is the mean step at block edges minus the mean step elsewhere, near 0 for a picture
  // without visible blocks. A 320-pixel row gives 39 edge steps and 280 inner ones. The width must
  // be above 8, or there is no edge step to divide by.
  double edge = 0, inner = 0;
  int ne = 0, ni = 0;
  for (int r = 0; r < h; ++r)
    for (int x = 1; x < w; ++x) {
      const int d = std::abs(y[r * w + x] - y[r * w + x - 1]);
      if (x % 8 == 0)
        edge += d, ++ne;
      else
        inner += d, ++ni;
    }
  return edge / ne - inner / ni;
}

double PsnrOf(const Bytes& a, const Bytes& b) {
  // The squared error is held at 1 or more so that equal pictures give a large finite value, about
  // 97 dB at 320 x 240, instead of a division by zero. Both inputs must have the same size.
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  return 10 * std::log10(255.0 * 255.0 * a.size() / std::max(se, 1.0));
}

// On a smooth picture coded with a coarse quantiser by our encoder, deblocking removes most of
// the block edges without moving the picture away from its source.
TEST(PostprocOutput, DeblockingSoftensBlockEdgesOfACoarsePicture) {
  const int w = 320, h = 240;
  // I420 with neutral chroma: 76800 luma bytes, then two planes of 19200. The luma formula stays
  // between 30 and about 214, so the cast to a byte never wraps.
  Bytes src(w * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      src[y * w + x] = static_cast<uint8_t>(90 + 60 * std::sin(x / 23.0) * std::cos(y / 31.0) + 0.2 * x);
  EncoderSettings es;
  es.Width = w;
  es.Height = h;
  es.FixedQ = true;
  es.FixedQIndex = 6;
  EncoderInstance* e = CreateEncoderInstance(es);
  ASSERT_NE(e, nullptr);
  Bytes out(w * h * 2);
  SourcePicture sp{src.data(), src.data() + w * h, src.data() + w * h + w * h / 4, w, w / 2};
  const int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), nullptr);
  // Destroyed before the assertion on n, since a failing ASSERT leaves the test at once and would
  // leak the encoder.
  DestroyEncoderInstance(&e);
  ASSERT_GT(n, 0);
  const Bytes source(src.begin(), src.begin() + w * h);
  std::map<uint32_t, Bytes> luma;
  for (uint32_t level : {0u, 4u, 8u}) {
    Dec x(w, h);
    SetDecoderControl(x.d, 0, level);
    ASSERT_EQ(DecompressFrame(x.d, out.data(), static_cast<size_t>(n)), 0);
    OutputPicture o;
    ASSERT_EQ(GetOutputFrame(x.d, &o), 0);
    luma[level] = LumaOf(o);
  }
  const double raw = Blockiness(luma[0], w, h);
  // Guards the comparison below: if the coded picture had hardly any block edges, halving them
  // would prove nothing.
  ASSERT_GT(raw, 1.0) << "the coarse picture should show its blocks";
  for (uint32_t level : {4u, 8u}) {
    EXPECT_LT(Blockiness(luma[level], w, h), raw / 2) << level;
    // Plain blurring would also lower the blockiness, so the result may lose at most 0.5 dB
    // against the source compared with the unfiltered picture.
    EXPECT_GT(PsnrOf(luma[level], source), PsnrOf(luma[0], source) - 0.5) << level;
  }
}

TEST(PostprocOutput, SmallerCodedSizeIsEnlargedToTheDisplaySize) {
  // Coded 32 x 32, shown at 64 x 64: ratio 2:1 both ways.
  Stream s = Synth(32, 32, 2, 4, 4);
  Dec x(64, 64);
  SetDecoderControl(x.d, 0, 0);
  // A display size of 0 x 0 turns enlargement off, so this decoder delivers the 32 x 32 picture
  // that the enlarged one is checked against.
  Dec raw(0, 0);
  SetDecoderControl(raw.d, 0, 0);
  for (const Bytes& f : s) {
    ASSERT_EQ(DecompressFrame(x.d, f.data(), f.size()), 0);
    ASSERT_EQ(DecompressFrame(raw.d, f.data(), f.size()), 0);
    OutputPicture o, r;
    ASSERT_EQ(GetOutputFrame(x.d, &o), 0);
    ASSERT_EQ(GetOutputFrame(raw.d, &r), 0);
    EXPECT_EQ(o.Y, x.d->SourceFrame.YPlane);
    EXPECT_EQ(o.Width, 64);
    EXPECT_EQ(o.Height, 64);
    EXPECT_EQ(r.Width, 32);
    for (int y = 0; y < 32; ++y)
      for (int i = 0; i < 32; ++i) {
        // At 2:1 each source pixel lands unchanged on an even column of an even row.
        ASSERT_EQ(o.Y[2 * y * o.YStride + 2 * i], r.Y[y * r.YStride + i]) << i << "," << y;
        // Odd columns hold the mean of their two neighbours, rounded up: 10 and 13 give (10 + 13 +
        // 1) >> 1 = 12. The last column has no right neighbour and repeats itself, which the min
        // with 31 models.
        const int mid = (r.Y[y * r.YStride + i] + r.Y[y * r.YStride + std::min(i + 1, 31)] + 1) >> 1;
        ASSERT_EQ(o.Y[2 * y * o.YStride + 2 * i + 1], mid) << i << "," << y;
      }
    for (int y = 0; y < 16; ++y)
      for (int i = 0; i < 16; ++i) ASSERT_EQ(o.U[2 * y * o.UVStride + 2 * i], r.U[y * r.UVStride + i]);
  }
}

TEST(PostprocOutput, CodedHeightAboveTheDisplayHeightIsCut) {
  Stream s = Synth(64, 48, 1);
  Dec x(64, 30);
  SetDecoderControl(x.d, 0, 0);
  ASSERT_EQ(DecompressFrame(x.d, s[0].data(), s[0].size()), 0);
  OutputPicture o;
  ASSERT_EQ(GetOutputFrame(x.d, &o), 0);
  // The surplus rows are cut off, not scaled down: 48 coded rows become 30, and chroma follows
  // with half of that.
  EXPECT_EQ(o.Height, 30);
  EXPECT_EQ(o.UVHeight, 15);
  EXPECT_EQ(o.Width, 64);
}

TEST(PostprocOutput, RejectedHeaderLeavesTimesAlone) {
  Stream s = Synth(64, 48, 1);
  Dec x(64, 48);
  ASSERT_EQ(DecompressFrame(x.d, s[0].data(), s[0].size()), 0);
  const uint32_t last = x.d->LastDecodeTime, avg = x.d->AvgDecodeTime;
  const int q = x.d->AvgQIndex;
  // The version sits above the low three bits of the second byte, so 9 << 3 makes a header the
  // decoder must refuse. The times and the quantiser average feed later level choices, so a
  // refused frame must not count towards them.
  const uint8_t version9[8] = {0x00, 9 << 3, 0, 8, 1, 1, 1, 1};
  EXPECT_EQ(DecompressFrame(x.d, version9, sizeof(version9)), -1);
  EXPECT_EQ(x.d->LastDecodeTime, last);
  EXPECT_EQ(x.d->AvgDecodeTime, avg);
  EXPECT_EQ(x.d->AvgQIndex, q);
}

// Every level on streams whose size changes between key frames, with a display size unrelated
// to either: the output stays inside its pictures (checked under ASan) and has the display
// size whenever the coded picture is smaller.
TEST(PostprocOutput, EveryLevelThroughSizeChanges) {
  // Stream a is coded at 48 x 32, below the 80 x 56 display, and b at 96 x 64, above it. Going a,
  // b, a makes the buffers both grow and shrink within one instance.
  Stream a = Synth(48, 32, 2, 3, 4), b = Synth(96, 64, 2, 8, 9);
  Dec x(80, 56);
  int frame = 0;
  for (const Stream* s : {&a, &b, &a}) {
    for (const Bytes& f : *s) {
      ASSERT_EQ(DecompressFrame(x.d, f.data(), f.size()), 0);
      // The level is changed after decoding, so it already applies to the GetOutputFrame call
      // below. Every third frame adds an overlay: frame 2 runs at 102 and frame 5 at 105.
      SetDecoderControl(x.d, 0, frame % 10 + (frame % 3 == 2 ? 100 : 0));
      OutputPicture o;
      ASSERT_EQ(GetOutputFrame(x.d, &o), 0);
      if (x.d->FrameWidth < 80) {
        EXPECT_EQ(o.Width, 80);
        EXPECT_EQ(o.Height, 56);
      }
      ++frame;
    }
  }
}

// ---- Registry output formats --------------------------------------------------------------

class RegistryOutput : public ::testing::Test {
 protected:
  // Handles can only be created for registered decoders, so each test registers on entry and
  // unregisters on exit.
  void SetUp() override { ASSERT_EQ(RegisterVp6Decoders(), 0); }
  void TearDown() override { UnregisterVp6Decoders(); }

  static constexpr uint32_t kVp62 = Fourcc('V', 'P', '6', '2');

  // Decodes the stream through a handle at level 0 into a descriptor of the given format.
  void DecodeInto(const Stream& s, uint32_t format, int w, int h, uint8_t* pixels, int ox = 0, int oy = 0) {
    DecoderHandle* hd = nullptr;
    ASSERT_EQ(CreateDecoderHandle(&hd, kVp62, kDecoderInterfaceVersion), 0);
    const int32_t rec[4] = {static_cast<int32_t>(kVp62), 64, 48, 12};
    ASSERT_EQ(Start(hd, 0, rec), 0);
    ASSERT_EQ(SetPostproc(hd, 0), 0);
    int level = -1;
    ASSERT_EQ(GetPostproc(hd, &level), 0);
    EXPECT_EQ(level, 0);
    ImageDesc* desc = nullptr;
    ASSERT_EQ(CreateImageDesc(&desc, pixels, w, h, format, kDecoderInterfaceVersion), 0);
    ASSERT_EQ(SetOutputFormat(hd, format), 0);
    for (const Bytes& f : s) {
      ASSERT_EQ(SetSource(hd, f.data(), static_cast<int32_t>(f.size())), 0);
      ASSERT_EQ(SetOutputOffset(hd, 0, ox, oy), 0);
      ASSERT_EQ(Decompress(hd, desc), 0);
    }
    ReleaseImageDesc(desc);
    DestroyDecoderHandle(hd);
  }

  // The last picture of the stream as decoded without postprocessing, tightly packed I420.
  static Bytes Reference(const Stream& s) {
    // EXPECT is used throughout because gtest's fatal assertions need a function returning void.
    // The result is 4608 bytes: 3072 of Y, then 768 each of U and V.
    Dec x(0, 0);
    SetDecoderControl(x.d, 0, 0);
    for (const Bytes& f : s) EXPECT_EQ(DecompressFrame(x.d, f.data(), f.size()), 0);
    OutputPicture o;
    EXPECT_EQ(GetOutputFrame(x.d, &o), 0);
    Bytes out;
    for (int y = 0; y < 48; ++y) out.insert(out.end(), o.Y + y * o.YStride, o.Y + y * o.YStride + 64);
    for (const uint8_t* p : {o.U, o.V})
      for (int y = 0; y < 24; ++y) out.insert(out.end(), p + y * o.UVStride, p + y * o.UVStride + 32);
    return out;
  }

  // Converts the reference picture with libswscale for comparison. Source and target sizes are
  // equal and point sampling is used, so this is a colour conversion without smoothing. The bpp
  // argument is in bytes and must match fmt, as it sets both the row length and the buffer size.
  static Bytes SwscaleRgb(const Bytes& i420, AVPixelFormat fmt, int bpp) {
    SwsContext* c = sws_getContext(64, 48, AV_PIX_FMT_YUV420P, 64, 48, fmt, SWS_POINT | SWS_ACCURATE_RND, nullptr,
                                   nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    Bytes out(64 * 48 * bpp);
    const uint8_t* sp[3] = {i420.data(), i420.data() + 64 * 48, i420.data() + 64 * 48 + 32 * 24};
    const int ss[3] = {64, 32, 32};
    uint8_t* dp[1] = {out.data()};
    const int ds[1] = {64 * bpp};
    sws_scale(c, sp, ss, 0, 48, dp, ds);
    sws_freeContext(c);
    return out;
  }
};

TEST_F(RegistryOutput, OffersEveryFormatThatHasAConverter) {
  const int32_t rec[4] = {static_cast<int32_t>(kVp62), 64, 48, 12};
  for (uint32_t code : {Fourcc('Y', 'V', '1', '2'), Fourcc('I', '4', '2', '0'), Fourcc('Y', 'U', 'Y', '2'),
                        Fourcc('U', 'Y', 'V', 'Y'), 0x8888u, 0x888u, 0x555u, 0x565u})
    EXPECT_EQ(QueryOutputFormat(rec, code, kDecoderInterfaceVersion), 0) << std::hex << code;
  EXPECT_EQ(QueryOutputFormat(rec, Fourcc('Y', 'V', 'Y', 'U'), kDecoderInterfaceVersion), -10);
}

// Without the vector set the kit has no planar converters. The converter table keeps the set
// the process registered first, so this runs in a process started with the vector set hidden
// from its first registration on.
constexpr const char* kPlainChild = "VTL_REGISTRY_PLAIN_CHILD";

TEST_F(RegistryOutput, ChildWithoutTheVectorSetRefusesPlanarOutput) {
  // In a normal run the vector set is present and these expectations would not hold. The variable
  // is set only by the parent test below.
  if (!std::getenv(kPlainChild)) GTEST_SKIP() << "runs in the child process only";
  const int32_t rec[4] = {static_cast<int32_t>(kVp62), 64, 48, 12};
  EXPECT_EQ(QueryOutputFormat(rec, Fourcc('Y', 'V', '1', '2'), kDecoderInterfaceVersion), -10);
  EXPECT_EQ(QueryOutputFormat(rec, 0x8888u, kDecoderInterfaceVersion), 0);
  DecoderHandle* hd = nullptr;
  ASSERT_EQ(CreateDecoderHandle(&hd, kVp62, kDecoderInterfaceVersion), 0);
  ASSERT_EQ(Start(hd, 0, rec), 0);
  Stream s = Synth(64, 48, 1);
  Bytes pixels(64 * 48 * 2);
  ImageDesc* desc = nullptr;
  ASSERT_EQ(CreateImageDesc(&desc, pixels.data(), 64, 48, Fourcc('Y', 'V', '1', '2'), kDecoderInterfaceVersion), 0);
  // Selecting YV12 succeeds even with no converter for it; the refusal comes from Decompress. A
  // code that is not a known format, such as RGBA here, is refused right when it is selected.
  EXPECT_EQ(SetOutputFormat(hd, Fourcc('Y', 'V', '1', '2')), 0);
  SetSource(hd, s[0].data(), static_cast<int32_t>(s[0].size()));
  EXPECT_EQ(Decompress(hd, desc), -7);
  EXPECT_EQ(SetOutputFormat(hd, Fourcc('R', 'G', 'B', 'A')), -7);
  ReleaseImageDesc(desc);
  DestroyDecoderHandle(hd);
}

TEST_F(RegistryOutput, WithoutTheVectorSetPlanarOutputIsRefused) {
  char self[4096];
  // readlink does not terminate the string, so one byte of the buffer is held back for the zero
  // written below.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  // The mask has to be in the environment before the child starts, as its first registration fixes
  // the converter set. The marker variable is just as necessary: without it the child would skip
  // its test and still exit with 0. The filter must follow any renaming of the child test.
  const std::string cmd = std::string("VTL_CPU_MASK=0 ") + kPlainChild + "=1 '" + self +
                          "' --gtest_filter=RegistryOutput.ChildWithoutTheVectorSetRefusesPlanarOutput >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistryOutput, Rgb32AgreesWithLibswscaleInBothRowOrders) {
  Stream s = Synth(64, 48, 2);
  const Bytes ref = Reference(s);
  const Bytes theirs = SwscaleRgb(ref, AV_PIX_FMT_BGRA, 4);
  Bytes topDown(64 * 48 * 4), bottomUp(64 * 48 * 4);
  // For RGB a negative height means top-down rows and a positive one bottom-up, so row y of one
  // buffer must equal row 47 - y of the other.
  DecodeInto(s, 0x8888, 64, -48, topDown.data());
  DecodeInto(s, 0x8888, 64, 48, bottomUp.data());
  int worst = 0;
  for (int y = 0; y < 48; ++y)
    for (int i = 0; i < 64; ++i)
      for (int c = 0; c < 3; ++c) {
        const int ours = topDown[(y * 64 + i) * 4 + c];
        // Only blue, green and red are compared; the fourth byte is left out. Up to 3 steps of
        // difference are allowed for rounding between the two converters, while the two row orders
        // must match exactly.
        worst = std::max(worst, std::abs(ours - theirs[(y * 64 + i) * 4 + c]));
        ASSERT_EQ(bottomUp[((47 - y) * 64 + i) * 4 + c], ours) << i << "," << y;
      }
  EXPECT_LE(worst, 3);
}

TEST_F(RegistryOutput, Rgb24RowsArePaddedAndOffsetsRespected) {
  Stream s = Synth(64, 48, 1);
  const Bytes ref = Reference(s);
  const Bytes theirs = SwscaleRgb(ref, AV_PIX_FMT_BGR24, 3);
  // A 50-pixel-wide top-down target (rows of 152 bytes, two of them padding), picture placed at
  // (6, 4): only the 44 x 44 area from there is written.
  const int W = 50, H = 48, pitch = 152;
  // The fill value marks bytes that nobody wrote, so any write into the padding or outside the
  // picture area shows up.
  Bytes pixels(static_cast<size_t>(pitch) * H, 0x5A);
  DecodeInto(s, 0x888, W, -H, pixels.data(), 6, 4);
  for (int y = 0; y < H; ++y)
    for (int b = 0; b < pitch; ++b) {
      const int px = b / 3;
      // Bytes 150 and 151 of a row give px = 50 and so count as outside. The first byte inside is
      // byte 18 of row 4, which maps to source pixel (0, 0).
      const bool inside = y >= 4 && px >= 6 && px < W && b < 3 * W;
      if (!inside) {
        ASSERT_EQ(pixels[y * pitch + b], 0x5A) << "byte " << b << " of row " << y;
        continue;
      }
      const int sy = y - 4, sx = px - 6, c = b % 3;
      ASSERT_LE(std::abs(pixels[y * pitch + b] - theirs[(sy * 64 + sx) * 3 + c]), 3) << sx << "," << sy;
    }
}

TEST_F(RegistryOutput, PlanarAndPackedYuv) {
  Stream s = Synth(64, 48, 2);
  const Bytes ref = Reference(s);
  Bytes i420(64 * 48 * 3 / 2), yv12(i420.size()), yuy2(64 * 48 * 2);
  DecodeInto(s, Fourcc('I', '4', '2', '0'), 64, 48, i420.data());
  DecodeInto(s, Fourcc('Y', 'V', '1', '2'), 64, 48, yv12.data());
  DecodeInto(s, Fourcc('Y', 'U', 'Y', '2'), 64, 48, yuy2.data());
  // The YUV formats come out top-down with a positive height, unlike RGB, so I420 must equal the
  // reference byte for byte.
  EXPECT_EQ(i420, ref);
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + 64 * 48, yv12.begin()));
  // YV12 stores V before U, so the reference's U plane at 3072 must turn up at 3840.
  EXPECT_TRUE(std::equal(ref.begin() + 64 * 48, ref.begin() + 64 * 48 + 32 * 24, yv12.begin() + 64 * 48 + 32 * 24));
  // YUY2 has luma in the even bytes, so pixel i of a row is found at byte 2 * i.
  for (int y = 0; y < 48; ++y)
    for (int i = 0; i < 64; ++i) ASSERT_EQ(yuy2[(y * 64 + i) * 2], ref[y * 64 + i]);
}

}  // namespace
}  // namespace vtl::vp6
