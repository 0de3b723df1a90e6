#include "devices/test_pattern.h"

#include <algorithm>
#include <cstring>

namespace vtl::devices {
namespace {

struct PatternRgb {
  int r, g, b;
};
constexpr PatternRgb kPatternBars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
constexpr int kCounterBits = TestPatternPainter::kCounterBits;
// Indexes of the counter band's two colours, after the bars' 8 x 64.
constexpr uint16_t kBlack = 8 * 64, kWhite = 8 * 64 + 1;

int Clip(int v) { return std::clamp(v, 0, 255); }
uint8_t Round(double d) { return static_cast<uint8_t>(std::clamp(d + 0.5, 0.0, 255.0)); }

}  // namespace

void TestPatternPainter::Prepare(int width, int height, int brightness) {
  if (!prepared_ || brightness != brightness_) {
    auto set = [&](Colour* out, PatternRgb c) {
      const double y = 0.257 * c.r + 0.504 * c.g + 0.098 * c.b + 16;
      const double u = -0.148 * c.r - 0.291 * c.g + 0.439 * c.b + 128;
      const double v = 0.439 * c.r - 0.368 * c.g - 0.071 * c.b + 128;
      *out = {Round(y), Round(u), Round(v), static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
              static_cast<uint8_t>(c.b)};
    };
    for (int bar = 0; bar < 8; ++bar)
      for (int g = 0; g < 64; ++g) {
        const PatternRgb c = kPatternBars[bar];
        const int d = g - 32;
        const PatternRgb noisy{Clip(c.r + d), Clip(c.g + d), Clip(c.b + d)};
        set(&colours_[bar * 64 + g], {Clip(noisy.r + brightness), Clip(noisy.g + brightness), Clip(noisy.b + brightness)});
      }
    set(&colours_[kBlack], {0, 0, 0});
    set(&colours_[kWhite], {255, 255, 255});
    for (size_t i = 0; i < std::size(colours_); ++i) luma_[i] = colours_[i].y;
    brightness_ = brightness;
  }
  if (!prepared_ || width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    bar_of_.resize(static_cast<size_t>(width));
    x_hash_.resize(static_cast<size_t>(width));
    block_of_.resize(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
      bar_of_[x] = static_cast<uint16_t>(x * 8 / width * 64);
      x_hash_[x] = static_cast<uint32_t>(x) * 73856093u;
      block_of_[x] = static_cast<uint8_t>(x * kCounterBits / width);
    }
    row_bars_.resize(static_cast<size_t>(width));
    plain_.resize(static_cast<size_t>(width));
    grainy_.resize(static_cast<size_t>(width));
    counter_.resize(static_cast<size_t>(width));
  }
  prepared_ = true;
}

void TestPatternPainter::StartFrame(long n) {
  const int w = width_;
  // The bars move 4 pixels a frame: this frame's row is the precomputed one rotated.
  const int off = static_cast<int>((static_cast<int64_t>(n % w) * 4) % w);
  std::copy(bar_of_.begin() + off, bar_of_.end(), row_bars_.begin());
  std::copy(bar_of_.begin(), bar_of_.begin() + off, row_bars_.begin() + (w - off));
  for (int x = 0; x < w; ++x) plain_[x] = static_cast<uint16_t>(row_bars_[x] + 32);
  for (int x = 0; x < w; ++x) counter_[x] = ((n >> (kCounterBits - 1 - block_of_[x])) & 1) ? kWhite : kBlack;
  n_hash_ = static_cast<uint32_t>(n) * 83492791u;
}

const uint16_t* TestPatternPainter::GrainRow(int y) {
  const uint32_t yn = static_cast<uint32_t>(y) * 19349663u ^ n_hash_;
  const uint32_t* xh = x_hash_.data();
  const uint16_t* bars = row_bars_.data();
  uint16_t* out = grainy_.data();
  for (int x = 0; x < width_; ++x) out[x] = static_cast<uint16_t>(bars[x] + (((xh[x] ^ yn) * 2654435761u) >> 26));
  return out;
}

bool TestPatternPainter::Draw(const GUID& st, BYTE* data, int w, int h, long n, bool grain, int brightness) {
  const bool planar = st == MEDIASUBTYPE_I420 || st == MEDIASUBTYPE_YV12;
  const bool packed = st == MEDIASUBTYPE_YUY2 || st == MEDIASUBTYPE_UYVY;
  const bool rgb = st == MEDIASUBTYPE_RGB24 || st == MEDIASUBTYPE_RGB32;
  if (!data || !(planar || packed || rgb) || w < 2 || h < 2 || w % 2 || h % 2 || n < 0) return false;
  Prepare(w, h, brightness);
  StartFrame(n);
  const int band = std::max(8, h / 16);
  const Colour* c = colours_;
  auto source = [&](int y) -> const uint16_t* {
    if (y < band) return counter_.data();
    return grain ? GrainRow(y) : plain_.data();
  };
  // Row y shows what row y - step shows: the counter band's rows, and the bars' without grain.
  auto repeats = [&](int y, int step) { return y >= step && (y - step < band) == (y < band) && (y < band || !grain); };

  if (planar) {
    BYTE* yp = data;
    BYTE* p1 = data + static_cast<size_t>(w) * h;
    BYTE* p2 = p1 + static_cast<size_t>(w / 2) * (h / 2);
    BYTE* up = st == MEDIASUBTYPE_I420 ? p1 : p2;
    BYTE* vp = st == MEDIASUBTYPE_I420 ? p2 : p1;
    const size_t cw = static_cast<size_t>(w / 2);
    for (int y = 0; y < h; ++y) {
      BYTE* row = yp + static_cast<size_t>(y) * w;
      const bool chroma = !(y & 1);
      BYTE* ur = up + static_cast<size_t>(y / 2) * cw;
      BYTE* vr = vp + static_cast<size_t>(y / 2) * cw;
      if (repeats(y, 1) && (!chroma || repeats(y, 2))) {
        std::memcpy(row, row - w, static_cast<size_t>(w));
        if (chroma) {
          std::memcpy(ur, ur - cw, cw);
          std::memcpy(vr, vr - cw, cw);
        }
        continue;
      }
      const uint16_t* idx = source(y);
      for (int x = 0; x < w; ++x) row[x] = luma_[idx[x]];
      if (chroma)
        for (size_t x = 0; x < cw; ++x) {
          const Colour& k = c[idx[2 * x]];
          ur[x] = k.u;
          vr[x] = k.v;
        }
    }
    return true;
  }
  if (packed) {
    const size_t stride = static_cast<size_t>(w) * 2;
    const bool uyvy = st == MEDIASUBTYPE_UYVY;
    for (int y = 0; y < h; ++y) {
      BYTE* row = data + static_cast<size_t>(y) * stride;
      if (repeats(y, 1)) {
        std::memcpy(row, row - stride, stride);
        continue;
      }
      const uint16_t* idx = source(y);
      for (int x = 0; x < w; x += 2) {
        const Colour& a = c[idx[x]];
        const uint8_t yb = luma_[idx[x + 1]];
        BYTE* q = row + x * 2;
        if (uyvy) {
          q[0] = a.u, q[1] = a.y, q[2] = a.v, q[3] = yb;
        } else {
          q[0] = a.y, q[1] = a.u, q[2] = yb, q[3] = a.v;
        }
      }
    }
    return true;
  }
  const int bpp = st == MEDIASUBTYPE_RGB24 ? 3 : 4;
  const size_t stride = st == MEDIASUBTYPE_RGB24 ? static_cast<size_t>((w * 3 + 3) & ~3) : static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    BYTE* row = data + static_cast<size_t>(h - 1 - y) * stride;  // bottom-up
    if (repeats(y, 1)) {
      std::memcpy(row, row + stride, static_cast<size_t>(w) * bpp);
      continue;
    }
    const uint16_t* idx = source(y);
    for (int x = 0; x < w; ++x) {
      const Colour& k = c[idx[x]];
      BYTE* q = row + x * bpp;
      q[0] = k.b;
      q[1] = k.g;
      q[2] = k.r;
      if (bpp == 4) q[3] = 0xFF;
    }
  }
  return true;
}

}  // namespace vtl::devices
