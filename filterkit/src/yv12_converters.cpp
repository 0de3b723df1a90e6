/*
 * Converts pictures between YV12 and packed or planar formats, with a plain and a vector set of
 * routines whose results are not always identical. For output, routines are registered by format
 * code in a mutex-guarded table, and a lookup returns the first match. For input, four pointers
 * hold the chosen routine per format; they trap until install_to_yv12_converters has run. Colour
 * and clamp tables are built once and shared. Output routines walk the source towards lower
 * addresses when its steps are positive, so a positive destination stride reverses the row order.
 * A vertical blend for interlaced pictures stands apart from both directions.
 */
#include "filterkit/yv12_converters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "filterkit/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, where floor(x + 0.5)
// alone would give -2.
int32_t round_away(double x) { return static_cast<int32_t>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5)); }

Yv12ColourTables build_yuv_to_rgb_tables() {
  Yv12ColourTables t{};
  for (int i = 0; i < 256; ++i) {
    // Luma 16 to 235 is stretched to the full range: 16 gives 0, and 235 gives 1.164 * 219 =
    // 254.9, so 255. Codes outside it overshoot: 0 gives -19 and 255 gives 278, which is why the
    // sums are clamped later.
    t.Yt[i] = round_away(1.164 * (i - 16));
    t.Ub[i] = round_away(2.017 * (i - 128));
    t.Ug[i] = round_away(0.392 * (i - 128));
    t.Vr[i] = round_away(1.596 * (i - 128));
    t.Vg[i] = round_away(0.813 * (i - 128));
  }
  return t;
}

inline int32_t clamp8(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// The plain set's clamp tables: a colour sum clamped to 0..255 and already placed for each
// packed format (component 0 red, 1 green, 2 blue), so that a pixel is three lookups or'ed
// together. The index range covers every sum of the colour tables plus a dither value.
struct ClampTables {
  // The lowest sum is blue at y 0, u 0: -19 - 258 = -277. The highest is blue at y 255, u 255 with
  // dither 7: 278 + 256 + 7 = 541. Lookups are not range-checked, so larger coefficients or dither
  // values need wider bounds here.
  static constexpr int32_t kLow = -280;
  static constexpr int32_t kHigh = 542;
  static constexpr int32_t kSize = kHigh - kLow + 1;
  uint32_t rgb32[3][kSize];   // red << 16, green << 8, blue
  uint16_t rgb555[3][kSize];  // red >> 3 at bit 10, green >> 3 at bit 5, blue >> 3 at bit 0
  uint16_t rgb565[3][kSize];  // red >> 3 at bit 11, green >> 2 at bit 5, blue >> 3 at bit 0
};

void build_clamp_tables(ClampTables* t) {
  for (int32_t i = 0; i < ClampTables::kSize; ++i) {
    // Index i stands for the sum i + kLow, so a sum of 0 sits at index 280. A green sum of 300 is
    // clamped to 255 and stored as 31 << 5 for the 555 layout and 63 << 5 for 565.
    const auto c = static_cast<uint32_t>(clamp8(i + ClampTables::kLow));
    t->rgb32[0][i] = c << 16;
    t->rgb32[1][i] = c << 8;
    t->rgb32[2][i] = c;
    t->rgb555[0][i] = static_cast<uint16_t>((c >> 3) << 10);
    t->rgb555[1][i] = static_cast<uint16_t>((c >> 3) << 5);
    t->rgb555[2][i] = static_cast<uint16_t>(c >> 3);
    t->rgb565[0][i] = static_cast<uint16_t>((c >> 3) << 11);
    t->rgb565[1][i] = static_cast<uint16_t>((c >> 2) << 5);
    t->rgb565[2][i] = static_cast<uint16_t>(c >> 3);
  }
}

// The tables live in static storage and are filled inside the initialiser of a local static, which
// the language runs once even when several threads arrive together.
const ClampTables& clamp_tables() {
  static const ClampTables* const t = [] {
    static ClampTables tables;
    build_clamp_tables(&tables);
    return &tables;
  }();
  return *t;
}

// Each of the values 0 to 7 appears twice in the 4x4 cell, matching the 8 levels lost when a
// component drops to 5 bits. A component of 100 lies halfway between steps 12 and 13: adding 4 or
// more reaches 104 and gives 13, so half of the cells round up.
const int kDither[4][4] = {{0, 6, 1, 7}, {4, 2, 5, 3}, {1, 7, 0, 6}, {5, 3, 4, 2}};

// Walking the source picture; chroma indices are kept inside the chroma planes.
struct Walk {
  const Yv12Picture* p;
  // The chroma sizes must be at least 1 because crow and cx subtract 1 from unsigned values, and
  // zero would wrap to a huge index.
  bool usable() const { return p && p->width >= 1 && p->height >= 1 && p->chroma_width >= 1 && p->chroma_height >= 1; }
  // Row 0 is where the plane pointer points, and later rows lie at lower addresses for a positive
  // step. The cast keeps the product signed, so a negative step walks upwards in memory instead.
  const uint8_t* yrow(uint32_t r) const { return p->y - static_cast<intptr_t>(r) * p->y_step; }
  // Two luma rows share a chroma row. The minimum covers odd heights with a rounded-down chroma
  // plane: for 5 rows and 2 chroma rows, row 4 would ask for chroma row 2 and gets row 1.
  uint32_t crow(uint32_t r) const { return std::min(r / 2, p->chroma_height - 1); }
  const uint8_t* urow_at(uint32_t k, intptr_t step) const { return p->u - static_cast<intptr_t>(k) * step; }
  const uint8_t* vrow_at(uint32_t k, intptr_t step) const { return p->v - static_cast<intptr_t>(k) * step; }
  uint32_t cx(uint32_t x) const { return std::min(x / 2, p->chroma_width - 1); }
};

struct Rgb {
  // The components are not yet clamped. y carries the luma term alone, because the vector set
  // stores it in the fourth byte of a 32-bit pixel.
  int32_t r, g, b, y;
};
// For y 81, u 90, v 240 the terms are Yt 76, Vr 179, Vg 91, Ug -15 and Ub -77, so the result is
// red 255, green 76 - 91 + 15 = 0 and blue -1, which the writers clamp to 0.
inline Rgb sums(const Yv12ColourTables& t, uint8_t y, uint8_t u, uint8_t v) {
  int32_t yt = t.Yt[y];
  return {yt + t.Vr[v], yt - t.Vg[v] - t.Ug[u], yt + t.Ub[u], yt};
}

enum class Packed { Rgb32, Rgb24, Rgb555, Rgb565, Yuy2, Uyvy };

// Vector set, scalar form: clamped first, the
// dither added with saturation; the fourth byte of a 32-bit pixel holds the clamped luma.
inline void put_vector_pixel(Packed f, uint8_t* d, uint32_t x, const Rgb& s, int dither) {
  switch (f) {
    case Packed::Rgb32:
      d[4 * x + 0] = static_cast<uint8_t>(clamp8(s.b));
      d[4 * x + 1] = static_cast<uint8_t>(clamp8(s.g));
      d[4 * x + 2] = static_cast<uint8_t>(clamp8(s.r));
      d[4 * x + 3] = static_cast<uint8_t>(clamp8(s.y));
      break;
    case Packed::Rgb24:
      d[3 * x + 0] = static_cast<uint8_t>(clamp8(s.b));
      d[3 * x + 1] = static_cast<uint8_t>(clamp8(s.g));
      d[3 * x + 2] = static_cast<uint8_t>(clamp8(s.r));
      break;
    case Packed::Rgb555:
    case Packed::Rgb565: {
      // The upper limit is needed after the dither is added: 252 + 7 = 259 would shift down to 32,
      // which no longer fits 5 bits and would spill into the neighbouring field.
      const int32_t r = std::min(255, clamp8(s.r) + dither);
      const int32_t g = std::min(255, clamp8(s.g) + dither);
      const int32_t b = std::min(255, clamp8(s.b) + dither);
      uint16_t w = f == Packed::Rgb555 ? static_cast<uint16_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3))
                                       : static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
      d[2 * x] = static_cast<uint8_t>(w & 0xFF);
      d[2 * x + 1] = static_cast<uint8_t>(w >> 8);
      break;
    }
    default: break;
  }
}

// Plain set: the clamp tables clamp and place each sum; the 16-bit formats add the dither
// value to the sums first.
inline void put_plain_pixel(const ClampTables& ct, Packed f, uint8_t* d, uint32_t x, const Rgb& s, int dither) {
  // Here the dither goes onto the unclamped sum, so results can differ from the vector set. A
  // green sum of -5 with dither 7 becomes 2 and gives 0 in 565, while put_vector_pixel clamps to 0
  // first, reaches 7 and gives 1.
  const int32_t r = s.r + dither - ClampTables::kLow;
  const int32_t g = s.g + dither - ClampTables::kLow;
  const int32_t b = s.b + dither - ClampTables::kLow;
  switch (f) {
    case Packed::Rgb32:
    case Packed::Rgb24: {
      // The 24 and 32-bit formats keep all 8 bits, so they index with the sums without dither.
      const uint32_t w = ct.rgb32[0][s.r - ClampTables::kLow] | ct.rgb32[1][s.g - ClampTables::kLow] |
                         ct.rgb32[2][s.b - ClampTables::kLow];
      uint8_t* p = f == Packed::Rgb32 ? d + 4 * x : d + 3 * x;
      p[0] = static_cast<uint8_t>(w);
      p[1] = static_cast<uint8_t>(w >> 8);
      p[2] = static_cast<uint8_t>(w >> 16);
      if (f == Packed::Rgb32) p[3] = 0;
      break;
    }
    case Packed::Rgb555:
    case Packed::Rgb565: {
      const uint16_t(*placed)[ClampTables::kSize] = f == Packed::Rgb555 ? ct.rgb555 : ct.rgb565;
      const auto w = static_cast<uint16_t>(placed[0][r] | placed[1][g] | placed[2][b]);
      d[2 * x] = static_cast<uint8_t>(w & 0xFF);
      d[2 * x + 1] = static_cast<uint8_t>(w >> 8);
      break;
    }
    default: break;
  }
}

// Plain set: groups of 4 pixels; the last width mod 4 pixels stay untouched.
void plain_rgb(Packed f, uint8_t* dst, int32_t stride, const Yv12Picture* pic) {
  Walk w{pic};
  if (!w.usable()) return;
  const Yv12ColourTables& t = yv12_colour_tables();
  const ClampTables& ct = clamp_tables();
  // A width of 354 converts 352 pixels; the destination keeps its old bytes in the last two.
  const uint32_t n = pic->width & ~3u;
  for (uint32_t r = 0; r < pic->height; ++r, dst += stride) {
    const uint8_t* y = w.yrow(r);
    const uint8_t* u = w.urow_at(w.crow(r), pic->chroma_step);
    const uint8_t* v = w.vrow_at(w.crow(r), pic->chroma_step);
    for (uint32_t x = 0; x < n; ++x) {
      uint32_t c = w.cx(x);
      put_plain_pixel(ct, f, dst, x, sums(t, y[x], u[c], v[c]), kDither[r & 3][x & 3]);
    }
  }
}

void plain_packed_yuv(bool yuy2, uint8_t* dst, int32_t stride, const Yv12Picture* pic) {
  Walk w{pic};
  if (!w.usable()) return;
  // Rounding down to a multiple of 4 also keeps y[x + 1] inside the row, since the loop writes two
  // pixels at a time. Each pair takes one U and one V sample, and both luma rows of a pair reuse
  // the same chroma without interpolation.
  const uint32_t n = pic->width & ~3u;
  for (uint32_t r = 0; r < pic->height; ++r, dst += stride) {
    const uint8_t* y = w.yrow(r);
    const uint8_t* u = w.urow_at(w.crow(r), pic->chroma_step);
    const uint8_t* v = w.vrow_at(w.crow(r), pic->chroma_step);
    for (uint32_t x = 0; x < n; x += 2) {
      uint32_t c = w.cx(x);
      uint8_t* d = dst + 2 * x;
      if (yuy2) {
        d[0] = y[x], d[1] = u[c], d[2] = y[x + 1], d[3] = v[c];
      } else {
        d[0] = u[c], d[1] = y[x], d[2] = v[c], d[3] = y[x + 1];
      }
    }
  }
}

// Vector set, RGB outputs: every pixel; scalar part of the routines (tails, and whole
// rows where no vector code exists).
void vector_rgb_pixels(Packed f, uint8_t* d, uint32_t r, uint32_t from, uint32_t to, const uint8_t* y, const uint8_t* u,
                       const uint8_t* v, const Walk& w) {
  const Yv12ColourTables& t = yv12_colour_tables();
  // The dither row is counted from the end of the picture, unlike plain_rgb, which uses r itself:
  // with height 240, row 1 uses dither row 239 & 3 = 3. Columns follow the absolute x, so a tail
  // continues the pattern of the pixels before it.
  const int* drow = kDither[(w.p->height - r) & 3];
  for (uint32_t x = from; x < to; ++x) {
    uint32_t c = w.cx(x);
    put_vector_pixel(f, d, x, sums(t, y[x], u[c], v[c]), drow[x & 3]);
  }
}

void vector_rgb(Packed f, uint8_t* dst, int32_t stride, const Yv12Picture* pic) {
  Walk w{pic};
  if (!w.usable()) return;
  for (uint32_t r = 0; r < pic->height; ++r, dst += stride) {
    const uint8_t* y = w.yrow(r);
    const uint8_t* u = w.urow_at(w.crow(r), pic->chroma_step);
    const uint8_t* v = w.vrow_at(w.crow(r), pic->chroma_step);
    vector_rgb_pixels(f, dst, r, 0, pic->width, y, u, v, w);
  }
}

// Vector set, packed YUV outputs: chroma interpolated vertically towards the
// neighbouring chroma row, (3 * own + neighbour + 2) >> 2; chroma rows are y_step / 2 apart.
void vector_packed_yuv(bool yuy2, uint8_t* dst, int32_t stride, const Yv12Picture* pic) {
  Walk w{pic};
  if (!w.usable()) return;
  const intptr_t cstep = pic->y_step >> 1;
  const uint32_t h = pic->height;
  for (uint32_t r = 0; r < h; ++r, dst += stride) {
    const uint8_t* y = w.yrow(r);
    uint32_t c = w.crow(r);
    uint32_t n = c;
    // Odd rows lean on the next chroma row and even rows on the previous one: row 3 mixes chroma
    // rows 1 and 2, row 4 mixes 2 and 1. The first and last picture rows use their own chroma row
    // as its own neighbour, which leaves the values unchanged.
    if (r != 0 && r != h - 1) {
      if (r & 1)
        n = std::min(c + 1, pic->chroma_height - 1);
      else
        n = c == 0 ? 0 : c - 1;
    }
    const uint8_t* u0 = w.urow_at(c, cstep);
    const uint8_t* v0 = w.vrow_at(c, cstep);
    const uint8_t* u1 = w.urow_at(n, cstep);
    const uint8_t* v1 = w.vrow_at(n, cstep);
    for (uint32_t x = 0; x < pic->width; ++x) {
      uint32_t k = w.cx(x);
      // With 100 in the own row and 120 in the neighbour this gives (300 + 120 + 2) >> 2 = 105.
      uint8_t cu = static_cast<uint8_t>((3 * u0[k] + u1[k] + 2) >> 2);
      uint8_t cv = static_cast<uint8_t>((3 * v0[k] + v1[k] + 2) >> 2);
      uint8_t* d = dst + 2 * x;
      // Even pixels store U and odd pixels V, so an odd width ends with a U that has no V partner.
      uint8_t chroma = (x & 1) ? cv : cu;
      if (yuy2) {
        d[0] = y[x];
        d[1] = chroma;
      } else {
        d[0] = chroma;
        d[1] = y[x];
      }
    }
  }
}

void plane_copy(bool i420, uint8_t* dst, int32_t stride, const Yv12Picture* pic) {
  // dst receives luma only; the chroma destination comes from out_plane2 in the picture
  // description, so without it nothing is copied, not even luma.
  if (!pic || !pic->out_plane2) return;
  for (uint32_t r = 0; r < pic->height; ++r)
    std::memcpy(dst + static_cast<intptr_t>(r) * stride, pic->y - static_cast<intptr_t>(r) * pic->y_step, pic->width);
  const int32_t cstride = stride / 2;
  uint8_t* p2 = pic->out_plane2;
  uint8_t* p3 = pic->out_plane2 + pic->out_plane3_offset;
  // I420 stores U before V and YV12 the reverse. The source planes stay the same and just the two
  // destinations are swapped.
  uint8_t* udst = i420 ? p2 : p3;
  uint8_t* vdst = i420 ? p3 : p2;
  for (uint32_t r = 0; r < pic->chroma_height; ++r) {
    intptr_t so = -static_cast<intptr_t>(r) * pic->chroma_step;
    std::memcpy(udst + static_cast<intptr_t>(r) * cstride, pic->u + so, pic->chroma_width);
    std::memcpy(vdst + static_cast<intptr_t>(r) * cstride, pic->v + so, pic->chroma_width);
  }
}

int32_t add_locked(Yv12ConverterTable& t, uint32_t code, Yv12OutputConverter fn) {
  // The caller must hold the table's mutex. The entries are reset on the first add, and a full
  // table returns -1 without a change. A code may be added twice; the earlier entry stays the one
  // that lookups find.
  if (t.first_use) {
    for (int32_t i = 0; i < Yv12ConverterTable::kEntries; ++i) t.code[i] = 0xFFFFFFFFu, t.routine[i] = nullptr;
    t.first_use = false;
  }
  if (t.count >= Yv12ConverterTable::kEntries) return -1;
  t.code[t.count] = code;
  t.routine[t.count] = fn;
  ++t.count;
  return 0;
}

bool vector_set_selected() {
  int32_t mmx = 0, sse = 0, sse2 = 0;
  detect_cpu_features(&mmx, &sse, &sse2);
  return mmx != 0;
}

// Appends the set that the processor's features select now. Entries are never taken out, so
// a lookup keeps finding the routine of the first registration whatever registers later; once
// the table is full the adds fail and change nothing, so a codec opened again and again never
// grows it past its size.
void register_locked(Yv12ConverterTable& t) {
  // The plain set has no I420 or YV12 entry, so a lookup for those codes returns null when it is
  // the set registered; callers have to handle that.
  if (vector_set_selected()) {
    add_locked(t, YV12_OUT_YV12, &yv12_to_yv12_mmx);
    add_locked(t, YV12_OUT_I420, &yv12_to_i420_mmx);
    add_locked(t, YV12_OUT_UYVY, &yv12_to_uyvy_mmx);
    add_locked(t, YV12_OUT_YUY2, &yv12_to_yuy2_mmx);
    add_locked(t, YV12_OUT_RGB555, &yv12_to_rgb555_mmx);
    add_locked(t, YV12_OUT_RGB565, &yv12_to_rgb565_mmx);
    add_locked(t, YV12_OUT_RGB24, &yv12_to_rgb24_mmx);
    add_locked(t, YV12_OUT_RGB32, &yv12_to_rgb32_mmx);
  } else {
    add_locked(t, YV12_OUT_UYVY, &yv12_to_uyvy_c);
    add_locked(t, YV12_OUT_YUY2, &yv12_to_yuy2_c);
    add_locked(t, YV12_OUT_RGB555, &yv12_to_rgb555_c);
    add_locked(t, YV12_OUT_RGB565, &yv12_to_rgb565_c);
    add_locked(t, YV12_OUT_RGB24, &yv12_to_rgb24_c);
    add_locked(t, YV12_OUT_RGB32, &yv12_to_rgb32_c);
  }
}

// Packed 4:2:2 to YV12 for one row pair, pixel pairs [from, to): luma copied, chroma the
// truncated mean of the two rows. yoff/coff: byte offsets of Y0 and of U in a pixel pair.
inline void packed_pairs(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                         int32_t from, int32_t to, int yoff, int coff) {
  for (int32_t p = from; p < to; ++p) {
    const uint8_t* a = s0 + 4 * p;
    const uint8_t* b = s1 + 4 * p;
    y0[2 * p] = a[yoff];
    y0[2 * p + 1] = a[yoff + 2];
    y1[2 * p] = b[yoff];
    y1[2 * p + 1] = b[yoff + 2];
    // The sum is halved without rounding up: 101 and 104 give 205 >> 1 = 102. The vector loop in
    // packed_to_yv12 has to match this.
    u[p] = static_cast<uint8_t>((a[coff] + b[coff]) >> 1);
    v[p] = static_cast<uint8_t>((a[coff + 2] + b[coff + 2]) >> 1);
  }
}

void packed_to_yv12(bool vector, bool yuy2, const uint8_t* src, int32_t w, int32_t h, uint8_t* y, uint8_t* u,
                    uint8_t* v, int32_t ss, int32_t ys) {
  if (!src || w < 2 || h < 2) return;
  // V follows U by two bytes and Y1 follows Y0 by two bytes in both layouts, so these two offsets
  // are enough to tell YUY2 from UYVY.
  const int yoff = yuy2 ? 0 : 1;
  const int coff = yuy2 ? 1 : 0;
  const int32_t cs = ys >> 1;
  // The vector set converts whole groups of 8 pixels: a width of 20 gives 8 pairs, or 16 pixels,
  // and the last 4 pixels stay unwritten, while the plain set converts all 10 pairs. Both skip an
  // odd last column, and the row loop skips an odd last row.
  const int32_t pairs = vector ? (w / 8) * 4 : w / 2;
  for (int32_t rp = 0; rp < h / 2; ++rp) {
    const uint8_t* s0 = src + static_cast<intptr_t>(2 * rp) * ss;
    const uint8_t* s1 = s0 + ss;
    uint8_t* y0 = y + static_cast<intptr_t>(2 * rp) * ys;
    uint8_t* y1 = y0 + ys;
    uint8_t* ur = u + static_cast<intptr_t>(rp) * cs;
    uint8_t* vr = v + static_cast<intptr_t>(rp) * cs;
    int32_t p = 0;
#if defined(__SSE2__)
    if (vector) {
      const __m128i mask = _mm_set1_epi16(0x00FF);
      const __m128i one = _mm_set1_epi8(1);
      // Each step reads 32 bytes per row. At width 24 there are 12 pairs: 8 go through here and
      // packed_pairs finishes the other 4, starting from p.
      for (; p + 8 <= pairs; p += 8) {  // 16 pixels
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * p));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * p + 16));
        __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * p));
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * p + 16));
        __m128i ya, yb, ca, cb;
        if (yuy2) {
          // Every 16-bit lane holds one luma and one chroma byte. Masking keeps the low byte and
          // shifting keeps the high one, so the lanes stay within 255 and the pack does not
          // saturate.
          ya = _mm_packus_epi16(_mm_and_si128(a0, mask), _mm_and_si128(a1, mask));
          yb = _mm_packus_epi16(_mm_and_si128(b0, mask), _mm_and_si128(b1, mask));
          ca = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
          cb = _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8));
        } else {
          ya = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
          yb = _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8));
          ca = _mm_packus_epi16(_mm_and_si128(a0, mask), _mm_and_si128(a1, mask));
          cb = _mm_packus_epi16(_mm_and_si128(b0, mask), _mm_and_si128(b1, mask));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 2 * p), ya);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 2 * p), yb);
        // Truncating mean: the rounding average minus the lost low bit.
        __m128i m = _mm_sub_epi8(_mm_avg_epu8(ca, cb), _mm_and_si128(_mm_xor_si128(ca, cb), one));
        // The means still alternate U and V, so the same mask and shift split them. Only the low 8
        // bytes are stored, exactly the 8 samples of this step; a full 16-byte store would run
        // past them.
        __m128i uu = _mm_packus_epi16(_mm_and_si128(m, mask), _mm_setzero_si128());
        __m128i vv = _mm_packus_epi16(_mm_srli_epi16(m, 8), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(ur + p), uu);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(vr + p), vv);
      }
    }
#endif
    packed_pairs(s0, s1, y0, y1, ur, vr, p, pairs, yoff, coff);
  }
}

void rgb_to_yv12(int bpp, bool vector, const uint8_t* src, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v,
                 int32_t ss, int32_t ys) {
  if (!src || w < 2 || h < 2) return;
  const int32_t cs = ys >> 1;
  auto luma = [](int r, int g, int b) {
    // Fixed point with 15 fraction bits. The constant 540672 is 16 << 15 plus one half, 16384.
    // Black gives 16; white gives 28147 * 255 + 540672 = 7718157, which shifts down to 235. The
    // result therefore stays inside a byte without clamping.
    return static_cast<uint8_t>((8421 * r + 16515 * g + 3211 * b + 540672) >> 15);
  };
  for (int32_t rp = 0; rp < h / 2; ++rp) {
    const uint8_t* s0 = src + static_cast<intptr_t>(2 * rp) * ss;
    const uint8_t* s1 = s0 + ss;
    uint8_t* y0 = y + static_cast<intptr_t>(2 * rp) * ys;
    uint8_t* y1 = y0 + ys;
    uint8_t* ur = u + static_cast<intptr_t>(rp) * cs;
    uint8_t* vr = v + static_cast<intptr_t>(rp) * cs;
    int32_t p = 0;
#if defined(__SSE2__)
    // Only 4-byte pixels have a vector loop; 3-byte pixels go through the scalar loop below even
    // when vector is set.
    if (vector && bpp == 4) {
      // Two pixel pairs per step: multiply-add on 16-bit lanes with the same constants.
      const __m128i zero = _mm_setzero_si128();
      // The arguments run from the highest lane to the lowest, so in memory order the factors meet
      // blue, green, red and the fourth byte. That last factor is 0, so the fourth byte has no
      // effect.
      const __m128i kY = _mm_set_epi16(0, 8421, 16515, 3211, 0, 8421, 16515, 3211);
      const __m128i kU = _mm_set_epi16(0, -4849, -9535, 14385, 0, -4849, -9535, 14385);
      const __m128i kV = _mm_set_epi16(0, 14385, -12058, -2326, 0, 14385, -12058, -2326);
      const __m128i yoff = _mm_set1_epi32(540672), coff = _mm_set1_epi32(4210688), two = _mm_set1_epi16(2);
      // Sums the two halves of each pixel's multiply-add and gathers the four results.
      auto dot4 = [](__m128i m_lo, __m128i m_hi) {
        // Multiply-add leaves two partial sums per pixel, blue with green and red with zero.
        // Swapping neighbours and adding completes both, after which lanes 0 and 2 hold the two
        // pixels' totals and are moved together.
        __m128i a = _mm_add_epi32(m_lo, _mm_shuffle_epi32(m_lo, _MM_SHUFFLE(2, 3, 0, 1)));
        __m128i b = _mm_add_epi32(m_hi, _mm_shuffle_epi32(m_hi, _MM_SHUFFLE(2, 3, 0, 1)));
        a = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));
        b = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
        return _mm_unpacklo_epi64(a, b);
      };
      // A step covers 4 pixels, 16 bytes in each row. The bound keeps the loads inside the row and
      // leaves at most one pair for the scalar loop.
      for (; p + 2 <= w / 2; p += 2) {
        __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 8 * p));
        __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 8 * p));
        __m128i alo = _mm_unpacklo_epi8(ra, zero), ahi = _mm_unpackhi_epi8(ra, zero);
        __m128i blo = _mm_unpacklo_epi8(rb, zero), bhi = _mm_unpackhi_epi8(rb, zero);
        __m128i ya = _mm_srai_epi32(_mm_add_epi32(dot4(_mm_madd_epi16(alo, kY), _mm_madd_epi16(ahi, kY)), yoff), 15);
        __m128i yb = _mm_srai_epi32(_mm_add_epi32(dot4(_mm_madd_epi16(blo, kY), _mm_madd_epi16(bhi, kY)), yoff), 15);
        __m128i yy = _mm_packus_epi16(_mm_packs_epi32(ya, yb), zero);
        // The low 4 bytes are the upper row's luma and the next 4 the lower row's.
        int32_t y4a = _mm_cvtsi128_si32(yy), y4b = _mm_cvtsi128_si32(_mm_srli_si128(yy, 4));
        std::memcpy(y0 + 2 * p, &y4a, 4);
        std::memcpy(y1 + 2 * p, &y4b, 4);
        // 2x2 block means (sum + 2) >> 2 of every component.
        __m128i slo = _mm_add_epi16(alo, blo), shi = _mm_add_epi16(ahi, bhi);
        // The two rows are already added; shifting by 8 bytes puts the right pixel of a pair over
        // the left one, so the low half holds the sum of a 2x2 block. Sums reach at most 1020 and
        // fit 16-bit lanes.
        slo = _mm_add_epi16(slo, _mm_srli_si128(slo, 8));
        shi = _mm_add_epi16(shi, _mm_srli_si128(shi, 8));
        __m128i mean = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(slo, shi), two), 2);
        __m128i mu = _mm_madd_epi16(mean, kU), mv = _mm_madd_epi16(mean, kV);
        __m128i uv = dot4(mu, mv);  // u0 u1 v0 v1
        uv = _mm_srai_epi32(_mm_add_epi32(uv, coff), 15);
        uv = _mm_packus_epi16(_mm_packs_epi32(uv, uv), zero);
        int32_t four = _mm_cvtsi128_si32(uv);
        ur[p] = static_cast<uint8_t>(four & 0xFF);
        ur[p + 1] = static_cast<uint8_t>((four >> 8) & 0xFF);
        vr[p] = static_cast<uint8_t>((four >> 16) & 0xFF);
        vr[p + 1] = static_cast<uint8_t>((four >> 24) & 0xFF);
      }
    }
#else
    (void)vector;
#endif
    // Continues from p, so it handles the pair left by the vector loop, or the whole row when that
    // loop did not run.
    for (; p < w / 2; ++p) {
      const uint8_t* a = s0 + 2 * p * bpp;
      const uint8_t* b = s1 + 2 * p * bpp;
      const uint8_t* px[4] = {a, a + bpp, b, b + bpp};
      y0[2 * p] = luma(px[0][2], px[0][1], px[0][0]);
      y0[2 * p + 1] = luma(px[1][2], px[1][1], px[1][0]);
      y1[2 * p] = luma(px[2][2], px[2][1], px[2][0]);
      y1[2 * p + 1] = luma(px[3][2], px[3][1], px[3][0]);
      // The block is averaged first and converted afterwards. Index 2 is red, 1 green and 0 blue.
      // The order and rounding must match the vector loop, or the two would give different chroma.
      int rs = (px[0][2] + px[1][2] + px[2][2] + px[3][2] + 2) >> 2;
      int gs = (px[0][1] + px[1][1] + px[2][1] + px[3][1] + 2) >> 2;
      int bs = (px[0][0] + px[1][0] + px[2][0] + px[3][0] + 2) >> 2;
      // 4210688 is 128 << 15 plus one half. The factors add up to 1 in both formulas, so a grey
      // block of value g gives (g + 4210688) >> 15 = 128 for each g from 0 to 255. Pure blue 255
      // reaches a U of 240.
      ur[p] = static_cast<uint8_t>((-4849 * rs - 9535 * gs + 14385 * bs + 4210688) >> 15);
      vr[p] = static_cast<uint8_t>((14385 * rs - 12058 * gs - 2326 * bs + 4210688) >> 15);
    }
  }
}

}  // namespace

// Building inside the function lets static initialisers in other files use the tables before this
// file's own have run.
const Yv12ColourTables& yv12_colour_tables() {
  static const Yv12ColourTables t = build_yuv_to_rgb_tables();
  return t;
}

// Constant-initialised, so it exists before any static initialiser registers into it.
constinit Yv12ConverterTable yv12_converter_table;

// Adding a code that is already present returns 0 as long as there is room, but does not replace
// the routine that lookups find.
int32_t add_yv12_converter(uint32_t code, Yv12OutputConverter fn, Yv12ConverterTable& table) {
  std::lock_guard<std::mutex> lk(table.mu);
  return add_locked(table, code, fn);
}

Yv12OutputConverter find_yv12_converter(uint32_t code, Yv12ConverterTable& table) {
  std::lock_guard<std::mutex> lk(table.mu);
  // A static initialiser elsewhere may look up before this file's registration has run.
  if (&table == &yv12_converter_table && table.count == 0) {
    (void)yv12_colour_tables();
    (void)clamp_tables();
    // The mutex is already held and std::mutex is not recursive, so this has to be register_locked
    // and not register_yv12_converters. Other tables are left empty and find nothing until they
    // are registered.
    register_locked(table);
  }
  for (int32_t i = 0; i < table.count; ++i)
    if (table.code[i] == code) return table.routine[i];
  return nullptr;
}

// If an early lookup has already filled the global table, the registration at start appends the
// set once more; lookups still stop at the first copy.
void register_yv12_converters(Yv12ConverterTable& table) {
  (void)yv12_colour_tables();
  (void)clamp_tables();
  std::lock_guard<std::mutex> lk(table.mu);
  register_locked(table);
}

namespace {
// The program's first registration, before main runs.
[[maybe_unused]] const bool g_registered_at_start = (register_yv12_converters(), true);
}  // namespace

int32_t yv12_converter_count(Yv12ConverterTable& table) {
  std::lock_guard<std::mutex> lk(table.mu);
  return table.count;
}

// Gives the bytes per pixel of a packed format, and 1 for planar formats, where it matches the
// luma plane only. Unknown codes give -1, so check the result before using it as a factor.
int32_t converter_pixel_class(uint32_t code) {
  switch (code) {
    case YV12_OUT_RGB32: return 4;
    case YV12_OUT_RGB24: return 3;
    case YV12_OUT_RGB555:
    case YV12_OUT_RGB565:
    case YV12_OUT_YUY2:
    case YV12_OUT_UYVY:
    case YV12_OUT_YVYU: return 2;
    case YV12_OUT_I420:
    case YV12_OUT_YV12: return 1;
    default: return -1;
  }
}

void yv12_to_rgb32_c(uint8_t* d, int32_t s, const Yv12Picture* p) { plain_rgb(Packed::Rgb32, d, s, p); }
void yv12_to_rgb24_c(uint8_t* d, int32_t s, const Yv12Picture* p) { plain_rgb(Packed::Rgb24, d, s, p); }
void yv12_to_rgb555_c(uint8_t* d, int32_t s, const Yv12Picture* p) { plain_rgb(Packed::Rgb555, d, s, p); }
void yv12_to_rgb565_c(uint8_t* d, int32_t s, const Yv12Picture* p) { plain_rgb(Packed::Rgb565, d, s, p); }
void yv12_to_yuy2_c(uint8_t* d, int32_t s, const Yv12Picture* p) { plain_packed_yuv(true, d, s, p); }
void yv12_to_uyvy_c(uint8_t* d, int32_t s, const Yv12Picture* p) { plain_packed_yuv(false, d, s, p); }

void yv12_to_rgb32_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic) {
  Walk w{pic};
  if (!w.usable()) return;
#if defined(__SSE2__)
  // Colour sums in 32-bit lanes with exact integer forms of the rounded tables:
  // Yt = (298 y - 4641) >> 8, Ub = (16523 (u-128) + 4096) >> 13, Ug = (3211 (u-128) + 4096) >> 13,
  // Vr = (13075 (v-128) + 4096) >> 13, Vg = (1665 (v-128) + 1024) >> 11.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i c128 = _mm_set1_epi16(128);
  // Each luma value is paired with a 1, so one multiply-add computes 298 * y - 4641: the low half
  // holds the factor and the high half the offset. For y 235 that is 65389 >> 8 = 255, the same as
  // the table. The chroma constants carry their rounding term in the same way.
  const __m128i kY =
      _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(-4641)) << 16) | 298u));
  const __m128i kUb = _mm_set1_epi32(static_cast<int32_t>((4096u << 16) | 16523u));
  const __m128i kUg = _mm_set1_epi32(static_cast<int32_t>((4096u << 16) | 3211u));
  const __m128i kVr = _mm_set1_epi32(static_cast<int32_t>((4096u << 16) | 13075u));
  const __m128i kVg = _mm_set1_epi32(static_cast<int32_t>((1024u << 16) | 1665u));
  const uint32_t n8 = (pic->width / 8) * 8;
  // Vector groups must not read chroma past the plane: with an odd width the last
  // chroma sample is shared, which the scalar tail handles.
  const uint32_t vec_end = std::min(n8, (pic->chroma_width / 4) * 8);
#endif
  for (uint32_t r = 0; r < pic->height; ++r, dst += stride) {
    const uint8_t* y = w.yrow(r);
    const uint8_t* u = w.urow_at(w.crow(r), pic->chroma_step);
    const uint8_t* v = w.vrow_at(w.crow(r), pic->chroma_step);
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x < vec_end; x += 8) {
      __m128i y16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)), zero);
      int32_t u4, v4;
      // Four chroma bytes serve eight pixels; copying exactly 4 avoids reading beyond what vec_end
      // allows.
      std::memcpy(&u4, u + x / 2, 4);
      std::memcpy(&v4, v + x / 2, 4);
      __m128i u16 = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), zero), c128);
      __m128i v16 = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), zero), c128);
      // The shift is arithmetic and rounds down, which the formula relies on: y 0 gives -4641 >> 8
      // = -19, as in the table.
      __m128i ylo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y16, ones), kY), 8);
      __m128i yhi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y16, ones), kY), 8);
      __m128i up = _mm_unpacklo_epi16(u16, ones);
      __m128i vp = _mm_unpacklo_epi16(v16, ones);
      __m128i ub = _mm_srai_epi32(_mm_madd_epi16(up, kUb), 13);
      __m128i ug = _mm_srai_epi32(_mm_madd_epi16(up, kUg), 13);
      __m128i vr = _mm_srai_epi32(_mm_madd_epi16(vp, kVr), 13);
      __m128i vg = _mm_srai_epi32(_mm_madd_epi16(vp, kVg), 11);
      __m128i gc = _mm_sub_epi32(zero, _mm_add_epi32(ug, vg));
      // Unpacking a register with itself doubles every chroma term, so two neighbouring pixels get
      // the same one, as cx does in the scalar code.
      __m128i ub_lo = _mm_unpacklo_epi32(ub, ub), ub_hi = _mm_unpackhi_epi32(ub, ub);
      __m128i vr_lo = _mm_unpacklo_epi32(vr, vr), vr_hi = _mm_unpackhi_epi32(vr, vr);
      __m128i gc_lo = _mm_unpacklo_epi32(gc, gc), gc_hi = _mm_unpackhi_epi32(gc, gc);
      // The sums are far inside the 16-bit range, so this pack changes nothing. The unsigned pack
      // that follows limits them to 0..255, which does the work of clamp8.
      __m128i B = _mm_packs_epi32(_mm_add_epi32(ylo, ub_lo), _mm_add_epi32(yhi, ub_hi));
      __m128i G = _mm_packs_epi32(_mm_add_epi32(ylo, gc_lo), _mm_add_epi32(yhi, gc_hi));
      __m128i R = _mm_packs_epi32(_mm_add_epi32(ylo, vr_lo), _mm_add_epi32(yhi, vr_hi));
      __m128i A = _mm_packs_epi32(ylo, yhi);
      // Interleaving bytes gives B G and R A pairs, and interleaving those pairs gives B, G, R and
      // luma per pixel, the order put_vector_pixel writes.
      __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(B, B), _mm_packus_epi16(G, G));
      __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(R, R), _mm_packus_epi16(A, A));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_unpacklo_epi16(bg, ra));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16), _mm_unpackhi_epi16(bg, ra));
    }
#endif
    // Starts at x, so it finishes what the vector loop left, or converts the whole row when there
    // is no such loop.
    vector_rgb_pixels(Packed::Rgb32, dst, r, x, pic->width, y, u, v, w);
  }
}
void yv12_to_rgb24_mmx(uint8_t* d, int32_t s, const Yv12Picture* p) { vector_rgb(Packed::Rgb24, d, s, p); }
void yv12_to_rgb555_mmx(uint8_t* d, int32_t s, const Yv12Picture* p) { vector_rgb(Packed::Rgb555, d, s, p); }
void yv12_to_rgb565_mmx(uint8_t* d, int32_t s, const Yv12Picture* p) { vector_rgb(Packed::Rgb565, d, s, p); }
void yv12_to_yuy2_mmx(uint8_t* d, int32_t s, const Yv12Picture* p) { vector_packed_yuv(true, d, s, p); }
void yv12_to_uyvy_mmx(uint8_t* d, int32_t s, const Yv12Picture* p) { vector_packed_yuv(false, d, s, p); }
void yv12_to_i420_mmx(uint8_t* d, int32_t s, const Yv12Picture* p) { plane_copy(true, d, s, p); }
void yv12_to_yv12_mmx(uint8_t* d, int32_t s, const Yv12Picture* p) { plane_copy(false, d, s, p); }

void rgb32_to_yv12_c(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                     int32_t ys) {
  rgb_to_yv12(4, false, s, w, h, y, u, v, ss, ys);
}
void rgb24_to_yv12_c(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                     int32_t ys) {
  rgb_to_yv12(3, false, s, w, h, y, u, v, ss, ys);
}
void uyvy_to_yv12_c(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                    int32_t ys) {
  packed_to_yv12(false, false, s, w, h, y, u, v, ss, ys);
}
void yuy2_to_yv12_c(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                    int32_t ys) {
  packed_to_yv12(false, true, s, w, h, y, u, v, ss, ys);
}
// The RGB formulas are exact integer arithmetic, so the vector routines give the same
// bytes as the plain ones.
void rgb32_to_yv12_mmx(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                       int32_t ys) {
  rgb_to_yv12(4, true, s, w, h, y, u, v, ss, ys);
}
void rgb24_to_yv12_mmx(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                       int32_t ys) {
  rgb_to_yv12(3, true, s, w, h, y, u, v, ss, ys);
}
void uyvy_to_yv12_mmx(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                      int32_t ys) {
  packed_to_yv12(true, false, s, w, h, y, u, v, ss, ys);
}
void yuy2_to_yv12_mmx(const uint8_t* s, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v, int32_t ss,
                      int32_t ys) {
  packed_to_yv12(true, true, s, w, h, y, u, v, ss, ys);
}

// Stops the program at once if a picture is converted before install_to_yv12_converters has run,
// instead of returning with planes that were never written.
void unset_converter_trap(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t) {
  __builtin_trap();
}

ToYv12Converters to_yv12_converters{
    {&unset_converter_trap}, {&unset_converter_trap}, {&unset_converter_trap}, {&unset_converter_trap}};

// Any of the three features selects the vector routines here, while the output table looks at the
// MMX flag alone. The pointers are stored one by one, so a caller running at the same time can
// still meet the trap for a format not yet stored.
int32_t install_to_yv12_converters() {
  int32_t mmx = 0, sse = 0, sse2 = 0;
  detect_cpu_features(&mmx, &sse, &sse2);
  bool vec = mmx || sse || sse2;
  to_yv12_converters.rgb32.store(vec ? &rgb32_to_yv12_mmx : &rgb32_to_yv12_c);
  to_yv12_converters.rgb24.store(vec ? &rgb24_to_yv12_mmx : &rgb24_to_yv12_c);
  to_yv12_converters.uyvy.store(vec ? &uyvy_to_yv12_mmx : &uyvy_to_yv12_c);
  to_yv12_converters.yuy2.store(vec ? &yuy2_to_yv12_mmx : &yuy2_to_yv12_c);
  return 0;
}

// Blends each row with the rows above and below in the ratio 1:2:1: the values 0, 100, 0 give (200
// + 2) >> 2 = 50. The first and last rows lack a neighbour and are copied. src and dst must not
// overlap, because row r reads row r - 1 of the source after that row's output has been written.
void deinterlace_blend_c(const uint8_t* src, uint8_t* dst, int32_t row_bytes, int32_t height, int32_t ss, int32_t ds) {
  if (!src || !dst || row_bytes <= 0 || height <= 0) return;
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* c = src + static_cast<intptr_t>(r) * ss;
    uint8_t* d = dst + static_cast<intptr_t>(r) * ds;
    if (r == 0 || r == height - 1) {
      std::memcpy(d, c, static_cast<size_t>(row_bytes));
      continue;
    }
    const uint8_t* a = c - ss;
    const uint8_t* b = c + ss;
    for (int32_t x = 0; x < row_bytes; ++x) d[x] = static_cast<uint8_t>((a[x] + 2 * c[x] + b[x] + 2) >> 2);
  }
}

void deinterlace_blend(const uint8_t* src, uint8_t* dst, int32_t row_bytes, int32_t height, int32_t ss, int32_t ds) {
#if defined(__SSE2__)
  int32_t mmx = 0, sse = 0, sse2 = 0;
  detect_cpu_features(&mmx, &sse, &sse2);
  // The plain version repeats the argument checks, so falling back before them is fine.
  if (!mmx) return deinterlace_blend_c(src, dst, row_bytes, height, ss, ds);
  if (!src || !dst || row_bytes <= 0 || height <= 0) return;
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* c = src + static_cast<intptr_t>(r) * ss;
    uint8_t* d = dst + static_cast<intptr_t>(r) * ds;
    if (r == 0 || r == height - 1) {
      std::memcpy(d, c, static_cast<size_t>(row_bytes));
      continue;
    }
    const uint8_t* a = c - ss;
    const uint8_t* b = c + ss;
    int32_t x = 0;
    // Only whole groups of 16 bytes are taken here, which keeps the loads inside the row; for 20
    // bytes the last 4 go through the loop below.
    for (; x + 16 <= row_bytes; x += 16) {
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
      __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
      // The bytes are widened to 16 bits because the sum reaches 4 * 255 + 2 = 1022. After the
      // shift the values are at most 255, so the pack does not clip and the result equals the
      // scalar formula.
      __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                                 _mm_add_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(vc, zero), 1), two));
      __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)),
                                 _mm_add_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(vc, zero), 1), two));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                       _mm_packus_epi16(_mm_srai_epi16(lo, 2), _mm_srai_epi16(hi, 2)));
    }
    for (; x < row_bytes; ++x) d[x] = static_cast<uint8_t>((a[x] + 2 * c[x] + b[x] + 2) >> 2);
  }
#else
  deinterlace_blend_c(src, dst, row_bytes, height, ss, ds);
#endif
}
