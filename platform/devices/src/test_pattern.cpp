/*
 * Draws a numbered frame of moving colour bars under a band of black and white blocks that spell
 * the frame number in binary, in planar, packed or RGB layout. Draw checks its arguments, then has
 * Prepare build the palette and column tables, StartFrame lay out the rows for the frame number,
 * and, with grain, PrepareGrain build noisy rows for the pixel layout. Palette and tables are kept
 * between calls and rebuilt only when the brightness, size or layout they depend on changes, so
 * Prepare has to run before the other steps. Pixels are then looked up or copied in whole runs
 * instead of being computed one by one.
 */
#include "devices/test_pattern.h"

#include <algorithm>
#include <cstring>

namespace vtl::devices {
namespace {

struct PatternRgb {
  int r, g, b;
};
// Left to right in frame 0: white, yellow, cyan, green, magenta, red, blue, black.
constexpr PatternRgb kPatternBars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                        {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
// Indexes of the counter band's two colours, after the bars' 8 x 64.
constexpr uint16_t kBlack = 8 * 64, kWhite = 8 * 64 + 1;

int Clip(int v) { return std::clamp(v, 0, 255); }
// Adding 0.5 before the truncating cast rounds to nearest, so 217.865 gives 218. The clamp comes
// before the cast because converting an out-of-range double to uint8_t is undefined.
uint8_t Round(double d) { return static_cast<uint8_t>(std::clamp(d + 0.5, 0.0, 255.0)); }

}  // namespace

// Rebuilds only what changed: the palette depends on the brightness, the column tables on the
// size. Both branches reset grain_layout_, since the grain rows are made from the palette and are
// as long as the width requires; without the reset PrepareGrain would keep stale rows.
void TestPatternPainter::Prepare(int width, int height, int brightness) {
  if (!prepared_ || brightness != brightness_) {
    auto set = [&](Colour* out, PatternRgb c) {
      const double y = 0.257 * c.r + 0.504 * c.g + 0.098 * c.b + 16;
      const double u = -0.148 * c.r - 0.291 * c.g + 0.439 * c.b + 128;
      const double v = 0.439 * c.r - 0.368 * c.g - 0.071 * c.b + 128;
      *out = {Round(y),
              Round(u),
              Round(v),
              static_cast<uint8_t>(c.r),
              static_cast<uint8_t>(c.g),
              static_cast<uint8_t>(c.b)};
    };
    // Each bar has 64 noise levels at indexes bar * 64 + g. Level 32 is the bar's exact colour,
    // and the others shift all three channels by -32 to 31.
    for (int bar = 0; bar < 8; ++bar)
      for (int g = 0; g < 64; ++g) {
        const PatternRgb c = kPatternBars[bar];
        const int d = g - 32;
        // The noise is clipped before the brightness is added, so the order shows in the result:
        // 235 + 31 clips to 255, and a brightness of -20 then gives 235, not 246.
        const PatternRgb noisy{Clip(c.r + d), Clip(c.g + d), Clip(c.b + d)};
        set(&colours_[bar * 64 + g],
            {Clip(noisy.r + brightness), Clip(noisy.g + brightness), Clip(noisy.b + brightness)});
      }
    set(&colours_[kBlack], {0, 0, 0});
    set(&colours_[kWhite], {255, 255, 255});
    for (size_t i = 0; i < std::size(colours_); ++i) luma_[i] = colours_[i].y;
    brightness_ = brightness;
    grain_layout_ = Layout::None;
  }
  if (!prepared_ || width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    bar_of_.resize(static_cast<size_t>(width));
    block_of_.resize(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
      // Evaluated left to right, the integer division first picks the bar and the factor 64 then
      // turns it into the bar's first palette index. At width 640, x = 100 gives 800 / 640 = 1, so
      // index 64.
      bar_of_[x] = static_cast<uint16_t>(x * 8 / width * 64);
      block_of_[x] = static_cast<uint8_t>(x * kCounterBits / width);
    }
    row_bars_.resize(static_cast<size_t>(width));
    plain_.resize(static_cast<size_t>(width));
    counter_.resize(static_cast<size_t>(width));
    grain_layout_ = Layout::None;
  }
  prepared_ = true;
}

// Returns at once while the layout stays the same, and relies on Prepare to have cleared
// grain_layout_ after a change of colours or size. A caller that alternates between layouts pays
// for a rebuild each time.
void TestPatternPainter::PrepareGrain(Layout layout) {
  if (layout == grain_layout_) return;
  // A row at offset o reads entries o to o + width_ - 1, so the extra width_ entries let offsets
  // up to kGrainLength run on without wrapping.
  const size_t n = static_cast<size_t>(kGrainLength) + static_cast<size_t>(width_);
  for (int bar = 0; bar < 8; ++bar) {
    const Colour* c = colours_ + bar * 64;
    std::vector<uint8_t>& luma = grain_luma_[bar];
    luma.resize(n);
    for (size_t k = 0; k < n; ++k) luma[k] = c[GrainAt(static_cast<uint32_t>(k))].y;
    std::vector<uint8_t>& bytes = grain_bytes_[bar];
    switch (layout) {
      case Layout::Planar:
        grain_u_[bar].resize(n / 2);
        grain_v_[bar].resize(n / 2);
        // One chroma sample serves two columns and is taken from the even one, as in the rows
        // drawn without grain.
        for (size_t j = 0; j < n / 2; ++j) {
          const Colour& k = c[GrainAt(static_cast<uint32_t>(2 * j))];
          grain_u_[bar][j] = k.u;
          grain_v_[bar][j] = k.v;
        }
        break;
      case Layout::Yuy2:
      case Layout::Uyvy:
        bytes.resize(n / 2 * 4);
        for (size_t j = 0; j < n / 2; ++j) {
          const Colour& a = c[GrainAt(static_cast<uint32_t>(2 * j))];
          const uint8_t yb = luma[2 * j + 1];
          uint8_t* q = bytes.data() + 4 * j;
          if (layout == Layout::Uyvy) {
            q[0] = a.u, q[1] = a.y, q[2] = a.v, q[3] = yb;
          } else {
            q[0] = a.y, q[1] = a.u, q[2] = yb, q[3] = a.v;
          }
        }
        break;
      case Layout::Rgb24:
      case Layout::Rgb32: {
        const size_t bpp = layout == Layout::Rgb24 ? 3 : 4;
        bytes.resize(n * bpp);
        for (size_t k = 0; k < n; ++k) {
          const Colour& a = c[GrainAt(static_cast<uint32_t>(k))];
          uint8_t* q = bytes.data() + k * bpp;
          q[0] = a.b, q[1] = a.g, q[2] = a.r;
          if (bpp == 4) q[3] = 0xFF;
        }
        break;
      }
      case Layout::None: break;
    }
  }
  grain_layout_ = layout;
}

// Needs width_ and the column tables from Prepare. Reducing n modulo w before multiplying gives
// the same offset with small numbers: for w = 640, frame 200 gives 800 % 640 = 160.
void TestPatternPainter::StartFrame(long n) {
  const int w = width_;
  // The bars move 4 pixels a frame: this frame's row is the precomputed one rotated.
  const int off = static_cast<int>((static_cast<int64_t>(n % w) * 4) % w);
  std::copy(bar_of_.begin() + off, bar_of_.end(), row_bars_.begin());
  std::copy(bar_of_.begin(), bar_of_.begin() + off, row_bars_.begin() + (w - off));
  // Adding 32 selects the middle noise level, which is the bar's colour without noise.
  for (int x = 0; x < w; ++x) plain_[x] = static_cast<uint16_t>(row_bars_[x] + 32);
  // The leftmost block shows the highest of the kCounterBits bits and the rightmost shows bit 0.
  // For n = 5 the last three blocks are white, black, white. Higher bits of n are not shown.
  for (int x = 0; x < w; ++x) counter_[x] = ((n >> (kCounterBits - 1 - block_of_[x])) & 1) ? kWhite : kBlack;
  spans_.clear();
  // Splits the row into runs of one bar. The rotation can cut a bar in two: in frame 1 at width
  // 640 the first bar covers columns 0 to 75 and again 636 to 639, as two spans.
  for (int x = 0; x < w;) {
    int end = x + 1;
    while (end < w && row_bars_[end] == row_bars_[x]) ++end;
    spans_.push_back({x, end, row_bars_[x] / 64});
    x = end;
  }
}

// A grain row is each bar's span read from that bar's row over the noise sequence at the row's
// offset. The offset is even, so the chroma of an even position is the sequence's at an even
// index; a span that starts on an odd column takes its chroma (and a pair's first luma) from the
// bar before it, as the position that carries them does.
void TestPatternPainter::GrainPlanarRow(BYTE* luma, BYTE* u, BYTE* v, int o) const {
  for (const Span& s : spans_) {
    std::memcpy(luma + s.x0, grain_luma_[s.bar].data() + o + s.x0, static_cast<size_t>(s.x1 - s.x0));
    if (!u) continue;
    // Rounding both ends up assigns a chroma sample to the span that holds its even column. A span
    // from 3 to 6 gets only sample 2, for column 4; column 3 shares sample 1 with the span before.
    const int j0 = (s.x0 + 1) / 2, j1 = (s.x1 + 1) / 2;
    std::memcpy(u + j0, grain_u_[s.bar].data() + o / 2 + j0, static_cast<size_t>(j1 - j0));
    std::memcpy(v + j0, grain_v_[s.bar].data() + o / 2 + j0, static_cast<size_t>(j1 - j0));
  }
}

void TestPatternPainter::GrainPackedRow(BYTE* row, int o) const {
  const int second_luma = grain_layout_ == Layout::Uyvy ? 3 : 2;
  for (const Span& s : spans_) {
    const int j0 = (s.x0 + 1) / 2, j1 = (s.x1 + 1) / 2;
    // Four bytes hold two pixels, so the offset o in pixels becomes 2 * o bytes. The copy takes
    // whole pairs, including one whose second pixel already belongs to the next span.
    std::memcpy(row + 4 * j0, grain_bytes_[s.bar].data() + 2 * o + 4 * j0, 4 * static_cast<size_t>(j1 - j0));
    // The previous span has just written this pair with its own second luma, so the spans must be
    // handled left to right for this byte to replace it. For x0 = 3 in YUY2 it is byte 6 of the
    // row.
    if (s.x0 & 1)
      row[4 * (s.x0 / 2) + second_luma] = grain_luma_[s.bar][static_cast<size_t>(o) + static_cast<size_t>(s.x0)];
  }
}

void TestPatternPainter::GrainRgbRow(BYTE* row, int o, int bpp) const {
  for (const Span& s : spans_)
    std::memcpy(row + s.x0 * bpp,
                grain_bytes_[s.bar].data() + (static_cast<size_t>(o) + static_cast<size_t>(s.x0)) * bpp,
                static_cast<size_t>(s.x1 - s.x0) * bpp);
}

// Returns false, with data untouched, for a null buffer, another subtype, an odd size or one below
// 2, or a negative frame number. No buffer size is passed, so the caller must supply room for the
// whole image.
bool TestPatternPainter::Draw(const GUID& st, BYTE* data, int w, int h, long n, bool grain, int brightness) {
  const bool planar = st == MEDIASUBTYPE_I420 || st == MEDIASUBTYPE_YV12;
  const bool packed = st == MEDIASUBTYPE_YUY2 || st == MEDIASUBTYPE_UYVY;
  const bool rgb = st == MEDIASUBTYPE_RGB24 || st == MEDIASUBTYPE_RGB32;
  if (!data || !(planar || packed || rgb) || w < 2 || h < 2 || w % 2 || h % 2 || n < 0) return false;
  Prepare(w, h, brightness);
  StartFrame(n);
  if (grain)
    PrepareGrain(planar   ? Layout::Planar
                 : packed ? (st == MEDIASUBTYPE_UYVY ? Layout::Uyvy : Layout::Yuy2)
                          : (st == MEDIASUBTYPE_RGB24 ? Layout::Rgb24 : Layout::Rgb32));
  // The counter band is a sixteenth of the height but at least 8 rows: 30 rows at height 480, 8 at
  // height 64. Grain never covers it, which keeps the blocks pure black and white.
  const int band = std::max(8, h / 16);
  const Colour* c = colours_;
  // Below the counter band a grain row is drawn by the row functions; this is the rest.
  auto source = [&](int y) -> const uint16_t* { return y < band ? counter_.data() : plain_.data(); };
  auto grain_row = [&](int y) { return grain && y >= band; };
  // Row y shows what row y - step shows: the counter band's rows, and the bars' without grain.
  auto repeats = [&](int y, int step) { return y >= step && (y - step < band) == (y < band) && (y < band || !grain); };

  if (planar) {
    BYTE* yp = data;
    BYTE* p1 = data + static_cast<size_t>(w) * h;
    BYTE* p2 = p1 + static_cast<size_t>(w / 2) * (h / 2);
    // I420 stores U before V and YV12 stores V before U; the planes are otherwise the same.
    BYTE* up = st == MEDIASUBTYPE_I420 ? p1 : p2;
    BYTE* vp = st == MEDIASUBTYPE_I420 ? p2 : p1;
    const size_t cw = static_cast<size_t>(w / 2);
    for (int y = 0; y < h; ++y) {
      BYTE* row = yp + static_cast<size_t>(y) * w;
      const bool chroma = !(y & 1);
      BYTE* ur = up + static_cast<size_t>(y / 2) * cw;
      BYTE* vr = vp + static_cast<size_t>(y / 2) * cw;
      // The preceding chroma row comes from row y - 2, so an even row must match that one too. At
      // height 240 the band has 15 rows: row 16 repeats the luma of row 15, but the chroma before
      // it is row 14's, from the counter band, so row 16 is drawn afresh.
      if (repeats(y, 1) && (!chroma || repeats(y, 2))) {
        std::memcpy(row, row - w, static_cast<size_t>(w));
        if (chroma) {
          std::memcpy(ur, ur - cw, cw);
          std::memcpy(vr, vr - cw, cw);
        }
        continue;
      }
      if (grain_row(y)) {
        GrainPlanarRow(row, chroma ? ur : nullptr, chroma ? vr : nullptr, GrainOffset(y, n));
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
      if (grain_row(y)) {
        GrainPackedRow(row, GrainOffset(y, n));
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
  // RGB24 rows are padded to a multiple of 4 bytes: width 6 needs 18 bytes and takes 20. The
  // padding bytes are not written.
  const size_t stride = st == MEDIASUBTYPE_RGB24 ? static_cast<size_t>((w * 3 + 3) & ~3) : static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    BYTE* row = data + static_cast<size_t>(h - 1 - y) * stride;  // bottom-up
    if (repeats(y, 1)) {
      // With rows stored bottom-up, the row drawn just before lies one stride higher in memory.
      std::memcpy(row, row + stride, static_cast<size_t>(w) * bpp);
      continue;
    }
    if (grain_row(y)) {
      GrainRgbRow(row, GrainOffset(y, n), bpp);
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
