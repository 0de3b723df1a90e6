/*
 * Checks the converters between planar YV12 pictures and packed RGB or YUV, in both directions,
 * along with the plane copies, the converter tables and the deinterlacing blend. Output is
 * compared with fixed values, with a model worked out in the test, or between the plain routines
 * (_c) and the vector ones (_mmx). Several output buffers start with a marker byte, so pixels that
 * a routine has to leave alone are checked too. Tests that register converters share a fixture
 * that restores the process-wide feature mask.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <random>
#include <vector>

#include "filterkit/cpu.h"
#include "filterkit/yv12_converters.h"
#include "ffmpeg_util.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A planar picture with w*h luma, then two (w/2)*(h/2) planes (U then V).
struct Planar {
  int w, h;
  std::vector<uint8_t> data;
  // Halving rounds down, so an odd width or height loses its last chroma column or row: 5x3 needs
  // 15 luma bytes and two chroma planes of 2x1, 19 bytes in all.
  Planar(int w_, int h_, unsigned seed)
      : w(w_), h(h_), data(random_bytes(static_cast<size_t>(w_ * h_ + 2 * (w_ / 2) * (h_ / 2)), seed)) {}
  Yv12Picture pic(bool flip = false) const {
    Yv12Picture p{};
    p.width = w, p.height = h, p.chroma_width = w / 2, p.chroma_height = h / 2;
    const uint8_t* y = data.data();
    const uint8_t* u = y + w * h;
    const uint8_t* v = u + (w / 2) * (h / 2);
    if (!flip) {
      // Rows advance by minus the step: a negative step with a pointer to the first row reads the
      // planes in memory order, top row first.
      p.y = y, p.u = u, p.v = v, p.y_step = -w, p.chroma_step = -(w / 2);
    } else {
      // The flipped view starts at the last row of each plane and walks backwards. For 4x4 the
      // luma pointer starts at byte 12 and each chroma pointer 2 bytes into its plane.
      p.y = y + (h - 1) * w, p.u = u + (h / 2 - 1) * (w / 2), p.v = v + (h / 2 - 1) * (w / 2);
      p.y_step = w, p.chroma_step = w / 2;
    }
    return p;
  }
};

class VectorSet : public ::testing::Test {
 protected:
  // The mask goes back first because the installer picks its routines by it; in the other order
  // the set chosen under a test's mask would stay in the global table for later tests.
  void TearDown() override {
    vtl::cpu::SetFeatureMask(mask_);
    install_to_yv12_converters();
  }
  const uint32_t mask_ = vtl::cpu::FeatureMask();
};

TEST(ColourTables, StudioRangeCorners) {
  const auto& t = yv12_colour_tables();
  EXPECT_EQ(t.Yt[235], 255);
  EXPECT_EQ(t.Yt[16], 0);
  struct C {
    uint8_t y, u, v, r, g, b;
  };
  for (const C& c : {C{16, 128, 128, 0, 0, 0}, C{235, 128, 128, 255, 255, 255}, C{81, 90, 240, 255, 0, 0}}) {
    // Width 4 is the smallest the plain routine converts, as it works in groups of 4 pixels. The
    // layout is 8 luma bytes, then U at 8 and 9 and V at 10 and 11.
    Planar p(4, 2, 1);
    std::fill(p.data.begin(), p.data.begin() + 8, c.y);
    p.data[8] = p.data[9] = c.u;
    p.data[10] = p.data[11] = c.v;
    Yv12Picture pic = p.pic();
    for (auto fn : {&yv12_to_rgb32_c, &yv12_to_rgb32_mmx}) {
      uint8_t out[32] = {};
      fn(out, 16, &pic);
      EXPECT_EQ(out[2], c.r);
      EXPECT_EQ(out[1], c.g);
      EXPECT_EQ(out[0], c.b);
    }
  }
}

TEST(ToYv12, RgbCornersAndBothSetsAgree) {
  uint8_t white[16], black[16];
  std::memset(white, 255, 16);
  std::memset(black, 0, 16);
  uint8_t y[4], u[1], v[1];
  rgb32_to_yv12_c(white, 2, 2, y, u, v, 8, 2);
  EXPECT_EQ(y[0], 235);
  EXPECT_EQ(u[0], 128);
  EXPECT_EQ(v[0], 128);
  rgb32_to_yv12_c(black, 2, 2, y, u, v, 8, 2);
  EXPECT_EQ(y[3], 16);
  EXPECT_EQ(u[0], 128);
  EXPECT_EQ(v[0], 128);
  for (int bpp : {3, 4}) {
    for (int w : {2, 4, 6, 37, 64, 322}) {
      const int h = 11;
      auto src = random_bytes(static_cast<size_t>(w * h * bpp), 3);
      std::vector<uint8_t> a(w * h * 4, 0), b(w * h * 4, 0);
      auto c = bpp == 4 ? &rgb32_to_yv12_c : &rgb24_to_yv12_c;
      auto m = bpp == 4 ? &rgb32_to_yv12_mmx : &rgb24_to_yv12_mmx;
      // The destination stride is one byte wider than the row. Comparing the whole zero-filled
      // buffers also shows a byte that just one of the routines writes outside the picture.
      c(src.data(), w, h, a.data(), a.data() + 2 * w * h, a.data() + 3 * w * h, w * bpp, w + 1);
      m(src.data(), w, h, b.data(), b.data() + 2 * w * h, b.data() + 3 * w * h, w * bpp, w + 1);
      EXPECT_EQ(a, b) << "bpp " << bpp << " width " << w;
    }
  }
}

// Model of the vector packed-to-YV12 routines: whole groups of 8 pixels, the rest of
// each row untouched.
void packed_model(bool yuy2, const uint8_t* s, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v, int ss, int ys) {
  // YUY2 stores Y U Y V and UYVY stores U Y V Y, so yo and co are the offsets of the first luma
  // and the U byte; the second luma and V lie 2 bytes further on.
  int yo = yuy2 ? 0 : 1, co = yuy2 ? 1 : 0;
  // Rows go in pairs, so an odd last row is left untouched. Width 366 gives 45 groups, which is
  // 180 pixel pairs, and the last 6 pixels stay as they were.
  for (int rp = 0; rp < h / 2; ++rp)
    for (int p = 0; p < (w / 8) * 4; ++p) {
      const uint8_t* a = s + 2 * rp * ss + 4 * p;
      const uint8_t* b = a + ss;
      y[2 * rp * ys + 2 * p] = a[yo];
      y[2 * rp * ys + 2 * p + 1] = a[yo + 2];
      y[(2 * rp + 1) * ys + 2 * p] = b[yo];
      y[(2 * rp + 1) * ys + 2 * p + 1] = b[yo + 2];
      // The sum is formed as int, so it can't wrap at 255, and the shift drops the half: 101 and
      // 104 give 102. Chroma rows lie half a luma stride apart.
      u[rp * (ys / 2) + p] = static_cast<uint8_t>((a[co] + b[co]) >> 1);
      v[rp * (ys / 2) + p] = static_cast<uint8_t>((a[co + 2] + b[co + 2]) >> 1);
    }
}

TEST(ToYv12, VectorPackedRoutinesEqualTheirModel) {
  for (bool yuy2 : {true, false}) {
    for (int w : {8, 16, 24, 40, 352, 360, 366, 1280}) {
      for (int h : {2, 3, 6, 17}) {
        auto src = random_bytes(static_cast<size_t>(w * 2 * h), static_cast<unsigned>(w * h));
        // Both buffers start with the same marker, so bytes outside the whole groups match only if
        // the routine leaves them alone as the model does.
        std::vector<uint8_t> a(w * h * 2, 0x5A), b(w * h * 2, 0x5A);
        auto fn = yuy2 ? &yuy2_to_yv12_mmx : &uyvy_to_yv12_mmx;
        fn(src.data(), w, h, a.data(), a.data() + w * h, a.data() + w * h + w * h / 2, w * 2, w);
        packed_model(yuy2, src.data(), w, h, b.data(), b.data() + w * h, b.data() + w * h + w * h / 2, w * 2, w);
        ASSERT_EQ(a, b) << "w=" << w << " h=" << h << " yuy2=" << yuy2;
      }
    }
  }
}

TEST(ToYv12, PlainYuy2TruncatesChromaMean) {
  // Two rows of one pixel pair: U 101 and 104 give 102.
  uint8_t src[8] = {10, 101, 20, 50, 30, 104, 40, 53};
  uint8_t y[4], u[1], v[1];
  yuy2_to_yv12_c(src, 2, 2, y, u, v, 4, 2);
  EXPECT_EQ(u[0], 102);
  // V is (50 + 53) >> 1 = 51; a mean that rounds up would give 52 here and 103 for U.
  EXPECT_EQ(v[0], 51);
  EXPECT_EQ(y[0], 10);
  EXPECT_EQ(y[3], 40);
}

// Plain RGB32 model: groups of 4, last width mod 4 pixels untouched, fourth byte 0.
TEST(OutputConverters, VectorRgb32EqualsModel) {
  const auto& t = yv12_colour_tables();
  for (int w : {2, 6, 8, 14, 16, 30, 62, 320}) {
    for (int h : {2, 4, 6}) {
      for (bool flip : {false, true}) {
        Planar p(w, h, static_cast<unsigned>(w + h));
        Yv12Picture pic = p.pic(flip);
        std::vector<uint8_t> out(w * h * 4, 0x77), plain(w * h * 4, 0x77);
        yv12_to_rgb32_mmx(out.data(), w * 4, &pic);
        yv12_to_rgb32_c(plain.data(), w * 4, &pic);
        for (int r = 0; r < h; ++r) {
          // In a flipped picture output row 0 comes from source row h - 1, and the chroma row
          // follows from the source row, not from the output row.
          int sr = flip ? h - 1 - r : r;
          for (int x = 0; x < w; ++x) {
            int yy = p.data[sr * w + x];
            int uu = p.data[w * h + (sr / 2) * (w / 2) + x / 2];
            int vv = p.data[w * h + (w / 2) * (h / 2) + (sr / 2) * (w / 2) + x / 2];
            int Y = t.Yt[yy];
            // Chroma can push a channel out of 0 to 255, hence the clamps. The fourth byte of the
            // vector set is the clamped luma, where the plain set writes 0.
            uint8_t e[4] = {static_cast<uint8_t>(std::clamp(Y + t.Ub[uu], 0, 255)),
                            static_cast<uint8_t>(std::clamp(Y - t.Vg[vv] - t.Ug[uu], 0, 255)),
                            static_cast<uint8_t>(std::clamp(Y + t.Vr[vv], 0, 255)),
                            static_cast<uint8_t>(std::clamp(Y, 0, 255))};
            const uint8_t* o = &out[(r * w + x) * 4];
            ASSERT_EQ(std::vector<uint8_t>(o, o + 4), std::vector<uint8_t>(e, e + 4))
                << w << "x" << h << " " << x << "," << r;
            const uint8_t* q = &plain[(r * w + x) * 4];
            // w & ~3 is the width rounded down to a multiple of 4: 14 gives 12, so columns 12 and
            // 13 must still hold the marker.
            if (x < (w & ~3)) {
              ASSERT_EQ(std::vector<uint8_t>(q, q + 3), std::vector<uint8_t>(e, e + 3));
              ASSERT_EQ(q[3], 0);
            } else {
              ASSERT_EQ(q[0], 0x77) << "plain set must leave the last width mod 4 pixels";
            }
          }
        }
      }
    }
  }
}

TEST(OutputConverters, PackedYuvInterpolationAndDither) {
  // Vector YUY2: rows of chroma 0, 100, 200 for a 2-wide, 6-high picture.
  Planar p(2, 6, 1);
  std::fill(p.data.begin(), p.data.end(), 0);
  uint8_t* u = p.data.data() + 12;
  u[0] = 0, u[1] = 100, u[2] = 200;
  Yv12Picture pic = p.pic();
  uint8_t out[6 * 4];
  yv12_to_yuy2_mmx(out, 4, &pic);
  // Inner rows weigh the nearer chroma row 3 to 1: row 1 is (3 * 0 + 100) / 4 = 25 and row 4 is
  // (100 + 3 * 200) / 4 = 175.
  const int expect_u[6] = {0, 25, 75, 125, 175, 200};  // first and last rows use their own chroma row
  for (int r = 0; r < 6; ++r) EXPECT_EQ(out[r * 4 + 1], expect_u[r]) << r;
  yv12_to_yuy2_c(out, 4, &pic);  // width 2: nothing (groups of 4)
  uint8_t plain[4 * 2 * 2] = {};
  Planar q(4, 2, 2);
  Yv12Picture qp = q.pic();
  yv12_to_uyvy_c(plain, 8, &qp);
  EXPECT_EQ(plain[0], q.data[8]);
  EXPECT_EQ(plain[1], q.data[0]);
  EXPECT_EQ(plain[2], q.data[10]);
  EXPECT_EQ(plain[3], q.data[1]);
  // RGB565 of a grey that sits just below a step: the dither decides.
  Planar g(4, 4, 3);
  std::fill(g.data.begin(), g.data.begin() + 16, 16 + 7);  // Yt = 8
  std::fill(g.data.begin() + 16, g.data.end(), 128);
  Yv12Picture gp = g.pic();
  uint16_t px[16];
  yv12_to_rgb565_c(reinterpret_cast<uint8_t*>(px), 8, &gp);
  EXPECT_EQ(px[0] >> 11, 1);      // 8 + 0 -> 8 >> 3 = 1
  EXPECT_EQ(px[1] >> 11, 1);      // 8 + 6 = 14 -> 1
  EXPECT_EQ(px[3] >> 11, 1);      // 15 -> 1
  EXPECT_EQ(px[4 + 0] >> 11, 1);  // 12
  yv12_to_rgb565_mmx(reinterpret_cast<uint8_t*>(px), 8, &gp);
  // Vector set takes matrix row (height - r) mod 4: row 0 uses row 0, row 1 uses row 3.
  EXPECT_EQ((px[4 + 0] >> 5) & 63, (8 + 5) >> 2);
}

TEST(OutputConverters, PlaneCopiesOrderPlanes) {
  for (uint32_t code : {YV12_OUT_I420, YV12_OUT_YV12}) {
    Planar p(6, 4, 9);
    Yv12Picture pic = p.pic();
    std::vector<uint8_t> out(6 * 4 + 2 * 3 * 2, 0);
    pic.out_plane2 = out.data() + 24;
    pic.out_plane3_offset = 6;
    (code == YV12_OUT_I420 ? yv12_to_i420_mmx : yv12_to_yv12_mmx)(out.data(), 6, &pic);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 24, p.data.begin()));
    // I420 has U first and YV12 has V first; in the source U starts at byte 24 and V at byte 30.
    const uint8_t* first = code == YV12_OUT_I420 ? &p.data[24] : &p.data[30];
    EXPECT_TRUE(std::equal(out.begin() + 24, out.begin() + 30, first));
  }
}

TEST(OutputConverters, OddSizesStayInsideThePlanes) {
  // 5x3: chroma planes of 2x1; the last pixel and row reuse the last chroma sample/row.
  for (auto fn : {&yv12_to_rgb32_c, &yv12_to_rgb24_c, &yv12_to_rgb555_c, &yv12_to_rgb565_c, &yv12_to_yuy2_c,
                  &yv12_to_uyvy_c, &yv12_to_rgb32_mmx, &yv12_to_rgb24_mmx, &yv12_to_rgb555_mmx, &yv12_to_rgb565_mmx,
                  &yv12_to_yuy2_mmx, &yv12_to_uyvy_mmx}) {
    std::vector<uint8_t> y(15, 100);
    std::vector<uint8_t> u(2, 128), v(2, 128);  // exact-size heap buffers: ASan catches over-reads
    Yv12Picture pic{5, 3, -5, 2, 1, -2, y.data(), u.data(), v.data(), nullptr, 0};
    std::vector<uint8_t> out(5 * 4 * 3);
    fn(out.data(), 20, &pic);
  }

  // What they write: an odd picture converts as the even picture one pixel wider (and one
  // chroma row taller) whose extra chroma column and row repeat the last ones: the last pixel
  // and the last row reuse the last colour sample. The chroma rows of both lie 1 + w / 2
  // apart, the step the packed routines derive from the luma step.
  struct Routine {
    Yv12OutputConverter fn;
    int bytes;  // per pixel
  } routines[] = {{&yv12_to_rgb32_c, 4},    {&yv12_to_rgb24_c, 3},    {&yv12_to_rgb555_c, 2},  {&yv12_to_rgb565_c, 2},
                  {&yv12_to_yuy2_c, 2},     {&yv12_to_uyvy_c, 2},     {&yv12_to_rgb32_mmx, 4}, {&yv12_to_rgb24_mmx, 3},
                  {&yv12_to_rgb555_mmx, 2}, {&yv12_to_rgb565_mmx, 2}, {&yv12_to_yuy2_mmx, 2},  {&yv12_to_uyvy_mmx, 2}};
  const std::pair<int, int> sizes[] = {{5, 3}, {9, 4}, {21, 5}};  // widths of 4k + 1: the plain set's groups agree
  for (auto [w, h] : sizes) {
    // For 5x3 this gives chroma of 2x1 with rows 3 bytes apart, and an even picture of 6 columns
    // with chroma 3x2. The plain set stops after 4 pixels for both widths, 5 and 6, so its output
    // can be compared too.
    const int cw = w / 2, ch = h / 2, cstride = (w + 1) / 2;
    const int W = w + 1, CW = cw + 1, CH = (h + 1) / 2;
    // Exact-size planes of the odd picture.
    std::vector<uint8_t> y = random_bytes(static_cast<size_t>(w * h), 11);
    // The last chroma row has no padding behind it: 9x4 gives 5 * 1 + 4 = 9 bytes, so reading a
    // fifth sample in that row leaves the buffer.
    std::vector<uint8_t> u = random_bytes(static_cast<size_t>(cstride * (ch - 1) + cw), 12);
    std::vector<uint8_t> v = random_bytes(u.size(), 13);
    // The even picture: luma one column wider, chroma with the last column and row repeated.
    std::vector<uint8_t> Y(static_cast<size_t>(W * h), 0), U(static_cast<size_t>(cstride * CH)), V(U.size());
    for (int r = 0; r < h; ++r) std::copy_n(&y[static_cast<size_t>(r * w)], w, &Y[static_cast<size_t>(r * W)]);
    for (int r = 0; r < CH; ++r)
      for (int c = 0; c < CW; ++c) {
        // The two limits repeat the last column and row: for 5x3, row 1 and column 2 read from row
        // 0 and column 1, index 1.
        const size_t from = static_cast<size_t>(std::min(r, ch - 1) * cstride + std::min(c, cw - 1));
        U[static_cast<size_t>(r * cstride + c)] = u[from];
        V[static_cast<size_t>(r * cstride + c)] = v[from];
      }
    const Yv12Picture odd{static_cast<uint32_t>(w),
                          static_cast<uint32_t>(h),
                          -w,
                          static_cast<uint32_t>(cw),
                          static_cast<uint32_t>(ch),
                          -cstride,
                          y.data(),
                          u.data(),
                          v.data(),
                          nullptr,
                          0};
    const Yv12Picture even{static_cast<uint32_t>(W),
                           static_cast<uint32_t>(h),
                           -W,
                           static_cast<uint32_t>(CW),
                           static_cast<uint32_t>(CH),
                           -cstride,
                           Y.data(),
                           U.data(),
                           V.data(),
                           nullptr,
                           0};
    for (size_t k = 0; k < std::size(routines); ++k) {
      const int stride = W * 4;
      std::vector<uint8_t> a(static_cast<size_t>(stride * h), 0xEE), b(a.size(), 0xEE);
      routines[k].fn(a.data(), stride, &odd);
      routines[k].fn(b.data(), stride, &even);
      for (int r = 0; r < h; ++r) {
        const auto row = static_cast<std::ptrdiff_t>(r * stride);
        EXPECT_TRUE(std::equal(a.begin() + row, a.begin() + row + w * routines[k].bytes, b.begin() + row))
            << "routine " << k << ", " << w << "x" << h << ", row " << r;
      }
      // Two untouched buffers would compare equal above, so this makes sure the routine wrote
      // something.
      EXPECT_NE(a, std::vector<uint8_t>(a.size(), 0xEE)) << "routine " << k;
    }
  }
}

// The set a registration brings follows the feature mask: into a table of the test's own, so
// the process's table keeps the set it started with.
TEST_F(VectorSet, RegistrationFollowsTheFeatureMask) {
#if defined(__x86_64__)
  {
    Yv12ConverterTable vector_table;
    register_yv12_converters(vector_table);
    EXPECT_EQ(yv12_converter_count(vector_table), 8);
    EXPECT_EQ(find_yv12_converter(YV12_OUT_RGB565, vector_table), &yv12_to_rgb565_mmx);
    EXPECT_EQ(find_yv12_converter(YV12_OUT_YV12, vector_table), &yv12_to_yv12_mmx);
  }
#endif
  // With no features allowed, a fresh table gets the plain set, which has two entries fewer: none
  // for YV12 and YVYU output. The fixture puts the mask back afterwards.
  vtl::cpu::SetFeatureMask(0);
  Yv12ConverterTable plain_table;
  register_yv12_converters(plain_table);
  EXPECT_EQ(yv12_converter_count(plain_table), 6);
  EXPECT_EQ(find_yv12_converter(YV12_OUT_YV12, plain_table), nullptr);
  EXPECT_EQ(find_yv12_converter(YV12_OUT_YVYU, plain_table), nullptr);
  EXPECT_EQ(find_yv12_converter(YV12_OUT_RGB32, plain_table), &yv12_to_rgb32_c);
  install_to_yv12_converters();
  EXPECT_EQ(to_yv12_converters.yuy2.load(), &yuy2_to_yv12_c);
}

// A codec open registers again while streaming threads look converters up: every lookup finds
// the first set's routine while the table fills up.
TEST_F(VectorSet, RegistrationRacesWithLookups) {
  Yv12ConverterTable table;
  register_yv12_converters(table);
  const Yv12OutputConverter first = find_yv12_converter(YV12_OUT_RGB32, table);
  ASSERT_NE(first, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop) {
      if (find_yv12_converter(YV12_OUT_RGB32, table) != first) ++misses;
    }
  });
  // Registering again adds entries until the table holds kEntries, so entries are being written
  // while the reader searches; the one found first has to stay in front.
  for (int i = 0; i < 2000; ++i) register_yv12_converters(table);
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(yv12_converter_count(table), Yv12ConverterTable::kEntries);
}

TEST(OutputConverters, PixelClasses) {
  EXPECT_EQ(converter_pixel_class(YV12_OUT_YVYU), 2);
  EXPECT_EQ(converter_pixel_class(YV12_OUT_RGB24), 3);
  EXPECT_EQ(converter_pixel_class(0x1234), -1);
}

TEST(Deinterlace, VectorBlendEqualsPlain) {
  EXPECT_EQ(0, 0);
  uint8_t col[3] = {0, 255, 0}, out[3];
  // A one-byte column with 255 between two zeros: weights 1, 2, 1 give 510 / 4 = 127.5, and the
  // expected 128 fixes that halves round up.
  deinterlace_blend(col, out, 1, 3, 1, 1);
  EXPECT_EQ(out[1], 128);
  // Row lengths on both sides of 16 cover rows with and without a remainder after full 16-byte
  // blocks; heights 1 and 2 have no row with neighbours on both sides.
  for (int rb : {1, 15, 16, 17, 33, 2560}) {
    for (int h : {1, 2, 3, 7}) {
      auto src = random_bytes(static_cast<size_t>(rb * h), static_cast<unsigned>(rb + h));
      std::vector<uint8_t> a(rb * h), b(rb * h);
      deinterlace_blend(src.data(), a.data(), rb, h, rb, rb);
      deinterlace_blend_c(src.data(), b.data(), rb, h, rb, rb);
      ASSERT_EQ(a, b) << rb << "x" << h;
    }
  }
}

}  // namespace
