#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "filterkit/scaler.h"
#include "ffmpeg_util.h"

namespace {

// Straightforward model of the type-2 engine: positions start at 1/512 pixel and grow by
// (src << 16) / dst; taps outside the line fold onto the edge samples; each pass rounds
// and clamps to 8 bits. Row order filters vertically first, column order horizontally.
struct Model {
  int sw, sh, dw, dh, bpp;
  const Scaler2State* st;
  int filt(const std::vector<int>& line, int src, int n, int dst, int taps, const int32_t* weights) const {
    int64_t step = (static_cast<int64_t>(src) << 16) / dst;
    int64_t pos = 128 + step * n;
    int i = static_cast<int>(pos >> 16), phase = static_cast<int>((pos >> 8) & 255), half = taps / 2;
    int acc = 0;
    for (int j = 0; j < taps; ++j) acc += weights[phase * taps + j] * line[std::clamp(i - half + 1 + j, 0, src - 1)];
    return std::clamp((acc + 16384) >> 15, 0, 255);
  }
  std::vector<uint8_t> run(const std::vector<uint8_t>& src, bool row_order) const {
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * bpp);
    for (int c = 0; c < bpp; ++c) {
      if (row_order) {
        std::vector<int> tmp(static_cast<size_t>(sw) * dh);
        for (int x = 0; x < sw; ++x) {
          std::vector<int> col(sh);
          for (int y = 0; y < sh; ++y) col[y] = src[(y * sw + x) * bpp + c];
          for (int r = 0; r < dh; ++r) tmp[r * sw + x] = filt(col, sh, r, dh, st->taps_v, st->weights_v);
        }
        for (int r = 0; r < dh; ++r) {
          std::vector<int> row(tmp.begin() + r * sw, tmp.begin() + (r + 1) * sw);
          for (int x = 0; x < dw; ++x) out[(r * dw + x) * bpp + c] = static_cast<uint8_t>(filt(row, sw, x, dw, st->taps_h, st->weights_h));
        }
      } else {
        for (int x = 0; x < dw; ++x) {
          std::vector<int> col(sh);
          for (int y = 0; y < sh; ++y) {
            std::vector<int> row(sw);
            for (int k = 0; k < sw; ++k) row[k] = src[(y * sw + k) * bpp + c];
            col[y] = filt(row, sw, x, dw, st->taps_h, st->weights_h);
          }
          for (int r = 0; r < dh; ++r) out[(r * dw + x) * bpp + c] = static_cast<uint8_t>(filt(col, sh, r, dh, st->taps_v, st->weights_v));
        }
      }
    }
    return out;
  }
};

TEST(Scaler, TapsAndUnityWeights) {
  EXPECT_EQ(scaler2_taps(640, 320), 8);
  EXPECT_EQ(scaler2_taps(641, 640), 6);
  EXPECT_EQ(scaler2_taps(720, 640), 6);
  EXPECT_EQ(scaler2_taps(640, 160), 16);
  EXPECT_EQ(scaler2_taps(320, 320), 4);
  EXPECT_EQ(scaler2_taps(2, 4), 4);
  Scaler2State* s = scaler2_create(10, 10, 10, 10, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->weights_h[0], 0);
  EXPECT_EQ(s->weights_h[1], 32767);
  EXPECT_EQ(s->weights_h[2], 0);
  EXPECT_EQ(s->weights_h[3], 0);
  for (int p = 0; p < 256; ++p) {
    int sum = 0;
    for (int j = 0; j < 4; ++j) sum += s->weights_v[p * 4 + j];
    EXPECT_GE(sum, 32764);
    EXPECT_LE(sum, 32768);
  }
  scaler2_destroy(s);
}

// A flat plane keeps its value through both passes (the weights sum to slightly less
// than unity; the sums are rounded).
TEST(Scaler, FlatPlanesKeepTheirValue) {
  const int sizes[][4] = {{16, 16, 16, 16}, {2, 2, 4, 4}, {640, 48, 320, 24}, {33, 17, 64, 40}, {100, 90, 37, 23}, {641, 9, 640, 9}};
  for (const auto& sz : sizes) {
    for (int value : {0, 1, 128, 200, 255}) {
      PpScaler* sc = nullptr;
      ASSERT_EQ(pp_scaler_create(&sc, 2, sz[0], sz[1], sz[2], sz[3], 1), 0);
      std::vector<uint8_t> in(static_cast<size_t>(sz[0]) * sz[1], static_cast<uint8_t>(value));
      std::vector<uint8_t> out(static_cast<size_t>(sz[2]) * sz[3], 7);
      ASSERT_EQ(pp_scaler_process(sc, in.data(), out.data(), sz[0], sz[2]), 0);
      for (uint8_t b : out) ASSERT_EQ(b, value) << sz[0] << "x" << sz[1] << "->" << sz[2] << "x" << sz[3];
      EXPECT_EQ(pp_scaler_destroy(&sc), 0);
      EXPECT_EQ(sc, nullptr);
    }
  }
}

TEST(Scaler, MatchesTheModelInBothPassOrders) {
  std::mt19937 rng(5);
  const int sizes[][5] = {{2, 2, 4, 4, 1},   {40, 30, 17, 11, 1}, {17, 11, 40, 30, 1}, {64, 8, 32, 16, 1},
                          {8, 64, 16, 32, 1}, {31, 7, 29, 7, 3},   {12, 12, 5, 30, 4}, {100, 3, 25, 1, 1}};
  for (const auto& sz : sizes) {
    Scaler2State* s = scaler2_create(sz[0], sz[1], sz[2], sz[3], sz[4]);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> in(static_cast<size_t>(sz[0]) * sz[1] * sz[4]);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    Model m{sz[0], sz[1], sz[2], sz[3], sz[4], s};
    std::vector<uint8_t> out(static_cast<size_t>(sz[2]) * sz[3] * sz[4]);
    scaler2_line_h(s, in.data(), out.data(), sz[0] * sz[4], sz[2] * sz[4]);
    EXPECT_EQ(out, m.run(in, true)) << sz[0] << "x" << sz[1] << "->" << sz[2] << "x" << sz[3] << " rows";
    if (s->pass == &scaler2_line_v) {  // column order keeps temporary rows only when chosen
      std::fill(out.begin(), out.end(), 0);
      scaler2_line_v(s, in.data(), out.data(), sz[0] * sz[4], sz[2] * sz[4]);
      EXPECT_EQ(out, m.run(in, false)) << sz[0] << "x" << sz[1] << "->" << sz[2] << "x" << sz[3] << " columns";
    }
    scaler2_destroy(s);
  }
}

TEST(Scaler, RefusesBadArguments) {
  PpScaler* sc = reinterpret_cast<PpScaler*>(0x1);
  EXPECT_EQ(pp_scaler_create(&sc, 2, 0, 10, 10, 10, 1), -1);
  EXPECT_EQ(sc, reinterpret_cast<PpScaler*>(0x1));
  EXPECT_EQ(pp_scaler_create(&sc, 2, 10, 10, 10, -3, 1), -1);
  EXPECT_EQ(pp_scaler_create(&sc, 3, 10, 10, 10, 10, 1), -3);
  EXPECT_EQ(sc, nullptr);
  EXPECT_EQ(pp_scaler_process(nullptr, nullptr, nullptr, 0, 0), -4);
  alignas(8) uint32_t fake[8] = {0x12345678, 2, 0, 0, 0, 0, 0, 0};
  uint8_t dst[4] = {1, 2, 3, 4};
  EXPECT_EQ(pp_scaler_process(reinterpret_cast<PpScaler*>(fake), dst, dst, 1, 1), -4);
  EXPECT_EQ(pp_scaler_process(reinterpret_cast<PpScaler*>(reinterpret_cast<char*>(fake) + 2), dst, dst, 1, 1), -4);
  EXPECT_EQ(pp_scaler_destroy(nullptr), -4);
  PpScaler* none = nullptr;
  EXPECT_EQ(pp_scaler_destroy(&none), -4);
  ASSERT_EQ(pp_scaler_create(&sc, 2, 4, 4, 2, 2, 1), 0);
  EXPECT_EQ(pp_scaler_destroy(&sc), 0);
  EXPECT_EQ(pp_scaler_destroy(&sc), -4);
}



}  // namespace
