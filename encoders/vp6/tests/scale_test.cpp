// Picture scaling: fixed-ratio line routines, the reduction of source pictures and the
// enlargement of decoded pictures, with libswscale as an independent quality bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "common/scale.h"

namespace vtl::vp6 {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Line routines ------------------------------------------------------------------------

struct RowCase {
  const char* name;
  ScaleRowFn fn;
  Bytes in;
  Bytes want;
};

TEST(ScaleLines, RowRoutinesOnKnownValues) {
  const RowCase cases[] = {
      {"up 4:5 edge", ScaleRowUp4to5, {0, 0, 0, 0, 255, 255, 255, 255}, {0, 0, 0, 0, 51, 255, 255, 255, 255, 255}},
      {"up 1:2 repeats the last pixel", ScaleRowUp1to2, {10, 20}, {10, 15, 20, 20}},
      {"up 3:5 last group repeats", ScaleRowUp3to5, {0, 100, 200}, {0, 60, 120, 180, 200}},
      {"up 2:3 next group's pixel", ScaleRowUp2to3, {0, 90, 180, 180}, {0, 60, 120, 180, 180, 180}},
      {"down 5:4", ScaleRowDown5to4, {0, 4, 8, 12, 16}, {0, 5, 10, 15}},
      {"down 5:3", ScaleRowDown5to3, {0, 30, 60, 90, 120}, {0, 50, 100}},
      {"down 2:1", ScaleRowDown2to1, {1, 2, 3, 4, 5}, {1, 3, 5}},
  };
  for (const RowCase& c : cases) {
    Bytes out(c.want.size() + 4, 0xAA);
    Bytes in = c.in;
    in.resize(in.size() + 8, in.back());  // reductions may read their whole last group
    c.fn(in.data(), static_cast<int>(c.in.size()), out.data(), static_cast<int>(c.want.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.want.size()), c.want) << c.name;
    EXPECT_EQ(out[c.want.size()], 0xAA) << c.name << ": wrote past its output";
  }
}

TEST(ScaleLines, VerticalGroupRoutines) {
  // Three-tap filter around the centre row.
  const uint8_t rows[3][4] = {{0, 0, 0, 0}, {16, 16, 16, 16}, {0, 0, 0, 0}};
  uint8_t out[4];
  ScaleRowsDown2to1Filtered(rows[1], 4, out, 4, 4);
  EXPECT_EQ(out[0], 10);

  // In place 4:5, last group: r4 takes the fourth source row; other groups blend it with the
  // next group's first row at r5.
  uint8_t buf[6][2] = {{0, 0}, {100, 100}, {200, 200}, {40, 40}, {7, 7}, {240, 240}};
  uint8_t last[6][2];
  std::memcpy(last, buf, sizeof(buf));
  ScaleRowsUp4to5Last(&last[0][0], 2, 2);
  EXPECT_EQ(last[4][0], 40);
  EXPECT_EQ(last[1][0], (51 * 0 + 205 * 100 + 128) >> 8);
  ScaleRowsUp4to5(&buf[0][0], 2, 2);
  EXPECT_EQ(buf[4][0], (205 * 40 + 51 * 240 + 128) >> 8);
  EXPECT_EQ(buf[3][1], (154 * 200 + 102 * 40 + 128) >> 8);

  // 1:2 in place: the middle row is the rounded mean, the last group repeats.
  uint8_t two[3][1] = {{10}, {0}, {21}};
  ScaleRowsUp1to2(&two[0][0], 1, 1);
  EXPECT_EQ(two[1][0], 16);
  ScaleRowsUp1to2Last(&two[0][0], 1, 1);
  EXPECT_EQ(two[1][0], 10);
}

TEST(ScaleLines, GenericRoutines) {
  const uint8_t in[7] = {0, 40, 80, 120, 160, 200, 200};
  uint8_t out[5];
  ResampleLinear(in, 1, 5, out, 1, 4, 5);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{0, 50, 100, 150, 200}));

  // Down a column: the step is the pitch.
  const uint8_t col[4][3] = {{0, 9, 9}, {16, 9, 9}, {32, 9, 9}, {48, 9, 9}};
  uint8_t d[2][5] = {};
  Decimate2to1Filtered(&col[0][0], 3, &d[0][0], 5, 2);
  EXPECT_EQ(d[0][0], 0);
  EXPECT_EQ(d[1][0], 32);
  Decimate2to1(&col[0][0], 3, &d[0][1], 5, 2);
  EXPECT_EQ(d[0][1], 0);
  EXPECT_EQ(d[1][1], 32);
}

TEST(ScaleLines, InstalledSlotsHoldARoutineEach) {
  InstallScalerRoutines();
  const auto* slots = reinterpret_cast<void* const*>(&g_scalers);
  for (size_t i = 0; i < sizeof(ScalerSlots) / sizeof(void*); ++i) EXPECT_NE(slots[i], nullptr) << i;
  EXPECT_EQ(g_scalers.ScaleRowUp2to3, &ScaleRowUp2to3);
  EXPECT_EQ(g_scalers.ScaleRowsUp2to3Last, &ScaleRowsUp2to3Last);
}

// The SSE2 routines give the plain routines' rows at every length, multiples of 8 or not.
TEST(ScaleLines, Sse2VerticalRoutinesMatchPlain) {
  const ScalerSlots& a = PlainScalers();
  const ScalerSlots& b = Sse2Scalers();
  struct Up {
    const char* name;
    ScaleRowsUpFn plain, simd;
  };
  const Up ups[] = {
      {"4:5", a.ScaleRowsUp4to5, b.ScaleRowsUp4to5}, {"4:5 last", a.ScaleRowsUp4to5Last, b.ScaleRowsUp4to5Last},
      {"3:5", a.ScaleRowsUp3to5, b.ScaleRowsUp3to5}, {"3:5 last", a.ScaleRowsUp3to5Last, b.ScaleRowsUp3to5Last},
      {"1:2", a.ScaleRowsUp1to2, b.ScaleRowsUp1to2}, {"1:2 last", a.ScaleRowsUp1to2Last, b.ScaleRowsUp1to2Last},
      {"2:3", a.ScaleRowsUp2to3, b.ScaleRowsUp2to3}};
  struct Down {
    const char* name;
    ScaleRowsDownFn plain, simd;
  };
  const Down downs[] = {{"5:4", a.ScaleRowsDown5to4, b.ScaleRowsDown5to4},
                        {"5:3", a.ScaleRowsDown5to3, b.ScaleRowsDown5to3},
                        {"2:1", a.ScaleRowsDown2to1, b.ScaleRowsDown2to1},
                        {"2:1 filtered", a.ScaleRowsDown2to1Filtered, b.ScaleRowsDown2to1Filtered}};
  std::mt19937 rng(21);
  const int pitch = 144;
  for (int len : {1, 7, 8, 9, 15, 16, 17, 24, 31, 40, 63, 64, 100, 128}) {
    Bytes base(pitch * 8);
    for (auto& v : base) v = static_cast<uint8_t>(rng());
    for (const Up& u : ups) {
      Bytes x = base, y = base;
      u.plain(x.data() + pitch, pitch, len);
      u.simd(y.data() + pitch, pitch, len);
      ASSERT_EQ(x, y) << u.name << " length " << len;
    }
    for (const Down& d : downs) {
      Bytes x(pitch * 5, 0), y(pitch * 5, 0);
      d.plain(base.data() + pitch, pitch, x.data(), pitch, len);
      d.simd(base.data() + pitch, pitch, y.data(), pitch, len);
      ASSERT_EQ(x, y) << d.name << " length " << len;
    }
  }
}

// ---- Pictures -----------------------------------------------------------------------------

// A smooth picture with some detail: gradients, a ring and a few sharp bars.
uint8_t Pattern(int x, int y, int w, int h, int plane) {
  const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
  double v = 60 + 100 * fx + 60 * fy + 30 * std::sin(12 * std::hypot(fx - 0.5, fy - 0.5));
  if (plane == 0 && (x / 37) % 5 == 0) v += 25;
  if (plane) v = 128 + 50 * (plane == 1 ? fx - 0.5 : fy - 0.5);
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

struct Pic {
  FrameBuffer fb;
  Pic(int w, int h, int border, bool fill = true) {
    EXPECT_EQ(AllocateFrameBuffer(&fb, w, h, border), 0);
    ClearFrameBuffer(&fb);
    if (fill) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) fb.YPlane[y * fb.YStride + x] = Pattern(x, y, w, h, 0);
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
          fb.UPlane[y * fb.UVStride + x] = Pattern(x, y, w / 2, h / 2, 1);
          fb.VPlane[y * fb.UVStride + x] = Pattern(x, y, w / 2, h / 2, 2);
        }
    }
  }
  ~Pic() { FreeFrameBuffer(&fb); }
  uint8_t Y(int x, int y) const { return fb.YPlane[y * fb.YStride + x]; }
  Bytes Luma(int w, int h) const {
    Bytes b(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&b[static_cast<size_t>(y) * w], fb.YPlane + y * fb.YStride, w);
    return b;
  }
};

Bytes SwscaleGray(const Bytes& src, int sw, int sh, int dw, int dh) {
  SwsContext* c =
      sws_getContext(sw, sh, AV_PIX_FMT_GRAY8, dw, dh, AV_PIX_FMT_GRAY8, SWS_BILINEAR, nullptr, nullptr, nullptr);
  EXPECT_NE(c, nullptr);
  Bytes out(static_cast<size_t>(dw) * dh);
  const uint8_t* sp[1] = {src.data()};
  const int ss[1] = {sw};
  uint8_t* dp[1] = {out.data()};
  const int ds[1] = {dw};
  sws_scale(c, sp, ss, 0, sh, dp, ds);
  sws_freeContext(c);
  return out;
}

double Psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

struct DownCase {
  int sw, sh;
  ScaleRatios r;
  int ow, oh;
};

// Reduction at every ratio the encoder uses (both paths) agrees with libswscale's bilinear
// reduction to within what two different filters may differ on a smooth picture.
TEST(ScaleSource, ReductionsAgreeWithLibswscale) {
  const DownCase cases[] = {
      {640, 480, {5, 4, 5, 4}, 512, 384},  // fixed path, 96 groups of 5 rows
      {320, 240, {5, 3, 5, 3}, 192, 144}, {320, 240, {2, 1, 2, 1}, 160, 120},
      {320, 240, {5, 4, 1, 1}, 256, 240},  // generic path, horizontal only
      {320, 240, {2, 1, 5, 4}, 160, 192}, {176, 144, {5, 3, 2, 1}, 106, 72},
      {320, 240, {2, 1, 4, 3}, 160, 180},  // generic: decimation across, linear down
      {320, 240, {4, 3, 2, 1}, 240, 120},  // generic: linear across, filtered halving down
  };
  for (const DownCase& c : cases) {
    Pic src(c.sw, c.sh, 0);
    Pic dst(c.ow, c.oh, 16, false);
    Bytes scratch(static_cast<size_t>(dst.fb.YStride) * 11);
    ASSERT_EQ(ScaleSourceFrame(&src.fb, &dst.fb, scratch.data(), 9, c.r), 0);
    Bytes theirs = SwscaleGray(src.Luma(c.sw, c.sh), c.sw, c.sh, c.ow, c.oh);
    Bytes ours = dst.Luma(c.ow, c.oh);
    // Leave out the last column and row, which are replaced by their neighbours.
    Bytes a, b;
    for (int y = 0; y < c.oh - 1; ++y)
      for (int x = 0; x < c.ow - 1; ++x) {
        a.push_back(ours[y * c.ow + x]);
        b.push_back(theirs[y * c.ow + x]);
      }
    EXPECT_GT(Psnr(a, b), 30) << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh;
  }
}

// Group alignment of the fixed 5:4 path: the first output row (column) of every group is the
// group's first source row (column) unfiltered.
TEST(ScaleSource, FixedGroupsStartOnSourceRows) {
  Pic src(640, 480, 0);
  Pic dst(512, 384, 16, false);
  ASSERT_EQ(ScaleSourceFrame(&src.fb, &dst.fb, nullptr, 0, {5, 4, 5, 4}), 0);
  for (int g = 0; g < 96; ++g)
    for (int gx = 0; gx < 127; ++gx) ASSERT_EQ(dst.Y(4 * gx, 4 * g), src.Y(5 * gx, 5 * g)) << g << "," << gx;
}

TEST(ScaleSource, PadsTheDestinationFromTheNextToLastScaledColumnAndRow) {
  Pic src(100, 60, 0);
  Pic dst(96, 64, 16, false);  // scaled 80 x 48
  ASSERT_EQ(ScaleSourceFrame(&src.fb, &dst.fb, nullptr, 0, {5, 4, 5, 4}), 0);
  for (int y = 0; y < 47; ++y)
    for (int x = 79; x < 96; ++x) ASSERT_EQ(dst.Y(x, y), dst.Y(78, y)) << x << "," << y;
  for (int y = 47; y < 64; ++y)
    for (int x = 0; x < 96; ++x) ASSERT_EQ(dst.Y(x, y), dst.Y(x, 46)) << x << "," << y;
  // Chroma the same way: 40 x 24 scaled inside 48 x 32.
  for (int y = 0; y < 32; ++y)
    EXPECT_EQ(dst.fb.UPlane[y * dst.fb.UVStride + 47], dst.fb.UPlane[std::min(y, 22) * dst.fb.UVStride + 38]);
}

// Tight, unbordered sources whose width is not a multiple of the group size and bottom-up
// sources (negative pitch): every read stays inside the rows given (checked under ASan), and a
// bottom-up source gives the same picture as the same rows top-down.
TEST(ScaleSource, StaysInsideTightAndBottomUpSources) {
  const int w = 203, h = 121;
  Bytes y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
  std::mt19937 rng(5);
  for (auto& b : y) b = static_cast<uint8_t>(rng());
  for (auto& b : u) b = static_cast<uint8_t>(rng());
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  for (ScaleRatios r : {ScaleRatios{5, 4, 5, 4}, ScaleRatios{5, 3, 5, 3}, ScaleRatios{2, 1, 2, 1},
                        ScaleRatios{5, 4, 2, 1}, ScaleRatios{4, 3, 4, 3}}) {
    FrameBuffer top{};
    top.YWidth = w, top.YHeight = h, top.YStride = w;
    top.UVWidth = w / 2, top.UVHeight = h / 2, top.UVStride = w / 2;
    top.YPlane = y.data(), top.UPlane = u.data(), top.VPlane = v.data();
    // The same rows stored bottom-up: row 0 of the picture is the last row in memory.
    Bytes yb(y.size()), ub(u.size()), vb(v.size());
    for (int r0 = 0; r0 < h; ++r0)
      std::memcpy(&yb[static_cast<size_t>(h - 1 - r0) * w], &y[static_cast<size_t>(r0) * w], w);
    for (int r0 = 0; r0 < h / 2; ++r0) {
      std::memcpy(&ub[static_cast<size_t>(h / 2 - 1 - r0) * (w / 2)], &u[static_cast<size_t>(r0) * (w / 2)], w / 2);
      std::memcpy(&vb[static_cast<size_t>(h / 2 - 1 - r0) * (w / 2)], &v[static_cast<size_t>(r0) * (w / 2)], w / 2);
    }
    FrameBuffer bottom = top;
    bottom.YStride = -w, bottom.UVStride = -(w / 2);
    bottom.YPlane = yb.data() + static_cast<size_t>(h - 1) * w;
    bottom.UPlane = ub.data() + static_cast<size_t>(h / 2 - 1) * (w / 2);
    bottom.VPlane = vb.data() + static_cast<size_t>(h / 2 - 1) * (w / 2);
    Pic a(176, 112, 16, false), b(176, 112, 16, false);
    ASSERT_EQ(ScaleSourceFrame(&top, &a.fb, nullptr, 0, r), 0);
    ASSERT_EQ(ScaleSourceFrame(&bottom, &b.fb, nullptr, 0, r), 0);
    EXPECT_EQ(a.Luma(176, 112), b.Luma(176, 112)) << r.HScale << "/" << r.HRatio;
  }
}

TEST(ScaleSource, RefusesRatiosAndSizesItCannotServe) {
  Pic src(64, 64, 0), dst(48, 48, 16, false);
  EXPECT_EQ(ScaleSourceFrame(&src.fb, &dst.fb, nullptr, 0, {0, 4, 5, 4}), -1);
  EXPECT_EQ(ScaleSourceFrame(&src.fb, &dst.fb, nullptr, 0, {5, -4, 5, 4}), -1);
  EXPECT_EQ(ScaleSourceFrame(&src.fb, &dst.fb, nullptr, 0, {1, 1, 1, 1}), -1);  // 64 does not fit in 48
}

// ---- Enlargement --------------------------------------------------------------------------

struct UpCase {
  int cw, ch;  // coded size
  ScaleRatios r;
};

// Enlarging a reduced picture back: close to libswscale's bilinear enlargement of the same
// picture.
TEST(ScaleOutput, EnlargementsAgreeWithLibswscale) {
  const UpCase cases[] = {{256, 192, {5, 4, 5, 4}},
                          {192, 144, {5, 3, 5, 3}},
                          {160, 120, {2, 1, 2, 1}},
                          {160, 128, {2, 1, 5, 4}},
                          {96, 96, {3, 2, 3, 2}}};
  for (const UpCase& c : cases) {
    const int W = c.cw * c.r.HScale / c.r.HRatio, H = c.ch * c.r.VScale / c.r.VRatio;
    Pic src(c.cw, c.ch, 48);
    ExtendBorders(&src.fb);
    Pic dst(W, H, 16, false);
    ScaleOutputFrame(&src.fb, &dst.fb, W, H, 0, c.r);
    Bytes theirs = SwscaleGray(src.Luma(c.cw, c.ch), c.cw, c.ch, W, H);
    EXPECT_GT(Psnr(dst.Luma(W, H), theirs), 30) << c.cw << "x" << c.ch << " -> " << W << "x" << H;
  }
}

TEST(ScaleOutput, ModesCentreCopyAndLeaveAlone) {
  Pic src(32, 16, 48);
  Pic dst(64, 32, 16, false);
  std::memset(dst.fb.YPlane, 77, static_cast<size_t>(dst.fb.YStride) * 32);
  ScaleOutputFrame(&src.fb, &dst.fb, 64, 32, 3, {2, 1, 2, 1});
  EXPECT_EQ(dst.Y(0, 0), 77);
  EXPECT_EQ(dst.Y(40, 20), 77);
  ScaleOutputFrame(&src.fb, &dst.fb, 64, 32, 2, {2, 1, 2, 1});
  EXPECT_EQ(dst.Y(15, 7), 77);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(dst.Y(16 + x, 8 + y), src.Y(x, y));
  EXPECT_EQ(dst.fb.UPlane[4 * dst.fb.UVStride + 8], src.fb.UPlane[0]);
}

TEST(ScaleOutput, OneToOneVerticallyCopiesRows) {
  Pic src(32, 16, 48);
  Bytes out(64 * 16 + 64 * 8, 0);
  ASSERT_EQ(ScalePlaneUp(64, src.fb.YPlane, src.fb.YStride, 32, 16, out.data(), 64, 16, {2, 1, 1, 1}), 1);
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(out[y * 64], src.Y(0, y));
    EXPECT_EQ(out[y * 64 + 2], src.Y(1, y));
  }
  EXPECT_EQ(ScalePlaneUp(64, src.fb.YPlane, src.fb.YStride, 32, 16, out.data(), 64, 16, {7, 1, 1, 1}), 0);
}

// A scaled size far from the display size (a hostile or mismatched stream): nothing is written
// outside the destination (checked under ASan), and the part that lands inside is what a
// destination large enough to hold everything shows at the same place.
TEST(ScaleOutput, MismatchedSizesStayInsideAndShowTheCentre) {
  Pic src(64, 64, 48);
  ExtendBorders(&src.fb);
  struct Target {
    int w, h;
  };
  for (Target t : {Target{40, 24}, Target{24, 200}, Target{18, 18}}) {
    for (ScaleRatios r : {ScaleRatios{2, 1, 2, 1}, ScaleRatios{5, 3, 5, 4}}) {
      const int W = 64 * r.HScale / r.HRatio, H = 64 * r.VScale / r.VRatio;
      Pic big(W + 64, H + 64, 16, false), small(t.w, t.h, 16, false);
      ScaleOutputFrame(&src.fb, &big.fb, W, H, 0, r);
      ScaleOutputFrame(&src.fb, &small.fb, W, H, 0, r);
      const int bx = (W + 64 - W) / 2, by = (H + 64 - H) / 2;
      const int sx = (t.w - W) / 2, sy = (t.h - H) / 2;
      for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) {
          const int ix = x - sx, iy = y - sy;  // position inside the scaled picture
          if (ix < 0 || iy < 0 || ix >= W || iy >= H) continue;
          ASSERT_EQ(small.Y(x, y), big.Y(bx + ix, by + iy)) << t.w << "x" << t.h << " at " << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace vtl::vp6
