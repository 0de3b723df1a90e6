// SSE2 forms of the encoder's block-matching measures, residual forming, bilinear prediction,
// forward transform and quantiser, and the x86 step that installs them. Each gives the plain
// form's result; the sums of absolute differences run over the whole block without an early
// exit.
#include <emmintrin.h>

#include <cstring>

#include "common/dsp.h"
#include "common/simd_sse2.h"
#include "common/tables.h"
#include "encoder/enc_dsp.h"
#include "encoder/quantizer_sse2.h"

namespace vtl::vp6 {

namespace {

using namespace dct;

// trunc(C * v / 65536) on eight 16-bit lanes, exactly as the 32-bit form rounds: the signed
// high half of the product is the floor, and a negative product that is not a whole multiple
// of 65536 moves one up toward zero.
template <int C>
inline __m128i MulTrunc(__m128i v) {
  const __m128i c = _mm_set1_epi16(static_cast<int16_t>(C));
  __m128i hi = _mm_mulhi_epi16(v, c);
  if constexpr (C >= 32768) hi = _mm_add_epi16(hi, v);  // the constant read as signed lost 65536
  __m128i lo = _mm_mullo_epi16(v, c);
  __m128i exact = _mm_cmpeq_epi16(lo, _mm_setzero_si128());
  __m128i up = _mm_andnot_si128(exact, _mm_srai_epi16(v, 15));
  return _mm_sub_epi16(hi, up);
}

// One 8-point pass on eight independent lanes; x[k] holds input k of every lane.
inline void FdctPass(__m128i* x) {
  __m128i s07 = _mm_add_epi16(x[0], x[7]), s12 = _mm_add_epi16(x[1], x[2]);
  __m128i s34 = _mm_add_epi16(x[3], x[4]), s56 = _mm_add_epi16(x[5], x[6]);
  __m128i d07 = _mm_sub_epi16(x[0], x[7]), d12 = _mm_sub_epi16(x[1], x[2]);
  __m128i d34 = _mm_sub_epi16(x[3], x[4]), d56 = _mm_sub_epi16(x[5], x[6]);
  __m128i s0734 = _mm_add_epi16(s07, s34), s1256 = _mm_add_epi16(s12, s56);
  x[0] = MulTrunc<C4>(_mm_add_epi16(s0734, s1256));
  x[4] = MulTrunc<C4>(_mm_sub_epi16(s0734, s1256));
  __m128i dd = _mm_sub_epi16(d12, d56), ds = _mm_sub_epi16(s07, s34);
  x[2] = _mm_add_epi16(MulTrunc<C6>(dd), MulTrunc<C2>(ds));
  x[6] = _mm_sub_epi16(MulTrunc<C6>(ds), MulTrunc<C2>(dd));
  __m128i e1 = MulTrunc<C4>(_mm_sub_epi16(s12, s56)), e2 = MulTrunc<C4>(_mm_add_epi16(d12, d56));
  __m128i a = _mm_add_epi16(d07, e1);
  __m128i b = _mm_sub_epi16(_mm_setzero_si128(), _mm_add_epi16(d34, e2));
  __m128i c = _mm_sub_epi16(d07, e1), d = _mm_sub_epi16(d34, e2);
  x[1] = _mm_sub_epi16(MulTrunc<C1>(a), MulTrunc<C7>(b));
  x[7] = _mm_add_epi16(MulTrunc<C1>(b), MulTrunc<C7>(a));
  x[3] = _mm_sub_epi16(MulTrunc<C3>(c), MulTrunc<C5>(d));
  x[5] = _mm_add_epi16(MulTrunc<C3>(d), MulTrunc<C5>(c));
}

uint32_t ResidualSse2(const uint8_t* s, int pitch, const int16_t* pred, int16_t* resid) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int y = 0; y < 8; ++y) {
    __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + y * pitch)), zero);
    __m128i d = _mm_sub_epi16(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(resid + y * 8), d);
    acc = _mm_add_epi16(acc, _mm_max_epi16(d, _mm_sub_epi16(zero, d)));
  }
  // Each lane holds at most 8 x 255.
  __m128i s32 = _mm_madd_epi16(acc, _mm_set1_epi16(1));
  s32 = _mm_add_epi32(s32, _mm_srli_si128(s32, 8));
  s32 = _mm_add_epi32(s32, _mm_srli_si128(s32, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s32));
}

void LoadBlockSse2(const uint8_t* s, int pitch, int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * 8),
                     _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + y * pitch)), zero));
}

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Two 8-pixel rows in one register.
inline __m128i LoadPair(const uint8_t* p, int pitch) { return _mm_unpacklo_epi64(Load8(p), Load8(p + pitch)); }

inline uint32_t SumSad(__m128i acc) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

inline uint32_t SumEpi32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Sum of eight signed 16-bit lanes (each within +-32767 x 8 in total).
inline int32_t SumEpi16(__m128i v) { return static_cast<int32_t>(SumEpi32(_mm_madd_epi16(v, _mm_set1_epi16(1)))); }

// 64 x sum(x^2) - (sum x)^2 of the 8x8 block at s.
inline uint32_t BlockSpreadSse2(const uint8_t* s, int pitch) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero, sq = zero;
  for (int r = 0; r < 8; r += 2) {
    __m128i px = LoadPair(s + r * pitch, pitch);
    sum = _mm_add_epi64(sum, _mm_sad_epu8(px, zero));
    __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
    sq = _mm_add_epi32(sq, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  uint32_t s1 = SumSad(sum), s2 = SumEpi32(sq);
  return 64 * s2 - s1 * s1;
}

// Sum of (x[r][c] - x[r + gap][c])^2 for rows 0..13 and 16 columns.
inline uint32_t RowEnergySse2(const uint8_t* s, int pitch, int gap) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int r = 0; r < 14; ++r) {
    __m128i a = Load16(s + r * pitch), b = Load16(s + (r + gap) * pitch);
    __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
  }
  return SumEpi32(acc);
}

// One row of the bilinear filter on eight pixels: (a t0 + b t1 + 64) >> 7 in 16-bit lanes.
// t0 + t1 = 128, so a t0 + b t1 + 64 stays below 32768.
inline __m128i Filter(__m128i a, __m128i b, __m128i t0, __m128i t1) {
  __m128i v = _mm_add_epi16(_mm_mullo_epi16(a, t0), _mm_mullo_epi16(b, t1));
  return _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(64)), 7);
}

// The bilinear prediction as eight 16-bit rows; false when the pointers give no direction.
inline bool Bilinear8Rows(const uint8_t* p1, const uint8_t* p2, int pitch, int xf, int yf, __m128i* rows) {
  const __m128i zero = _mm_setzero_si128();
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  if (d == 1 || d == pitch) {
    const int f = d == 1 ? xf : yf, step = static_cast<int>(d);
    const __m128i t0 = _mm_set1_epi16(BilinearTaps[f][0]), t1 = _mm_set1_epi16(BilinearTaps[f][1]);
    for (int r = 0; r < 8; ++r) {
      const uint8_t* s = p + r * pitch;
      rows[r] = Filter(_mm_unpacklo_epi8(Load8(s), zero), _mm_unpacklo_epi8(Load8(s + step), zero), t0, t1);
    }
    return true;
  }
  if (d == pitch + 1 || d == pitch - 1) {
    if (d == pitch - 1) p -= 1;
    const __m128i t0 = _mm_set1_epi16(BilinearTaps[xf][0]), t1 = _mm_set1_epi16(BilinearTaps[xf][1]);
    const __m128i u0 = _mm_set1_epi16(BilinearTaps[yf][0]), u1 = _mm_set1_epi16(BilinearTaps[yf][1]);
    __m128i prev = Filter(_mm_unpacklo_epi8(Load8(p), zero), _mm_unpacklo_epi8(Load8(p + 1), zero), t0, t1);
    for (int r = 0; r < 8; ++r) {
      const uint8_t* s = p + (r + 1) * pitch;
      __m128i next = Filter(_mm_unpacklo_epi8(Load8(s), zero), _mm_unpacklo_epi8(Load8(s + 1), zero), t0, t1);
      rows[r] = Filter(prev, next, u0, u1);
      prev = next;
    }
    return true;
  }
  return false;
}

}  // namespace

uint32_t Sad16x16Sse2(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t /*t*/) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 16; ++r) acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(p + r * pp), Load16(q + r * qp)));
  return start + SumSad(acc);
}

uint32_t Sad8x8Sse2(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t /*t*/) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadPair(p + r * pp, pp), LoadPair(q + r * qp, qp)));
  return start + SumSad(acc);
}

namespace {

// The sites' sums side by side, four rows at a time (four rows of 16 pixels or two pairs of
// 8-pixel rows a group): each source row is loaded once for all N sites, and a site whose sum
// has passed t after a group takes no further rows.
template <int Size, int N>
void SadSites(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, uint32_t t, uint32_t* out) {
  constexpr int kLoads = Size == 16 ? 4 : 2;
  auto load = [](const uint8_t* x, int pitch, int k) {
    return Size == 16 ? Load16(x + k * pitch) : LoadPair(x + 2 * k * pitch, pitch);
  };
  __m128i acc[N];
  for (int i = 0; i < N; ++i) acc[i] = _mm_setzero_si128();
  unsigned live = (1u << N) - 1;
  for (int r = 0; r < Size && live; r += 4, p += 4 * pp, q += 4 * qp) {
    __m128i src[kLoads];
    for (int k = 0; k < kLoads; ++k) src[k] = load(p, pp, k);
    for (int i = 0; i < N; ++i) {
      if (!(live >> i & 1)) continue;
      const uint8_t* b = q + offsets[i];
      for (int k = 0; k < kLoads; ++k) acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(src[k], load(b, qp, k)));
      if (r + 4 < Size && SumSad(acc[i]) > t) live &= ~(1u << i);
    }
  }
  for (int i = 0; i < N; ++i) out[i] = SumSad(acc[i]);
}

}  // namespace

void Sad16x16SitesSse2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                       uint32_t* out) {
  if (n == 8)
    SadSites<16, 8>(p, pp, q, qp, offsets, t, out);
  else
    SadSites<16, 4>(p, pp, q, qp, offsets, t, out);
}

void Sad8x8SitesSse2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                     uint32_t* out) {
  if (n == 8)
    SadSites<8, 8>(p, pp, q, qp, offsets, t, out);
  else
    SadSites<8, 4>(p, pp, q, qp, offsets, t, out);
}

uint32_t DiffVariance8x8Sse2(const uint8_t* p, int pp, const uint8_t* q, int qp) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero, sq = zero;
  for (int r = 0; r < 8; ++r) {
    __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(Load8(p + r * pp), zero), _mm_unpacklo_epi8(Load8(q + r * qp), zero));
    sum = _mm_add_epi16(sum, d);  // each lane within +-8 x 255
    sq = _mm_add_epi32(sq, _mm_madd_epi16(d, d));
  }
  uint32_t s1 = static_cast<uint32_t>(SumEpi16(sum)), s2 = SumEpi32(sq);
  return 64 * s2 - s1 * s1;
}

void DiffVariance16x16BlocksSse2(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t* out) {
  for (int b = 0; b < 4; ++b)
    out[b] = DiffVariance8x8Sse2(p + (b >> 1) * 8 * pp + (b & 1) * 8, pp, q + (b >> 1) * 8 * qp + (b & 1) * 8, qp);
}

uint32_t MbSourceVarianceSse2(const uint8_t* src, int pitch) { return SumOfFourBlocks<BlockSpreadSse2>(src, pitch); }

uint32_t RowDifferenceEnergySse2(const uint8_t* src, int pitch) { return RowEnergySse2(src, pitch, 1); }
uint32_t FieldDifferenceEnergySse2(const uint8_t* src, int pitch) { return RowEnergySse2(src, pitch, 2); }

uint32_t ResidualFromReferenceSse2(const uint8_t* src, int sp, const uint8_t* ref, int rp, int16_t* resid) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int r = 0; r < 8; r += 2) {
    __m128i s = LoadPair(src + r * sp, sp), f = LoadPair(ref + r * rp, rp);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(resid + r * 8),
                     _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(f, zero)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(resid + r * 8 + 8),
                     _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(f, zero)));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(s, f));
  }
  return SumSad(acc);
}

uint32_t ResidualFrom128Sse2(const uint8_t* src, int pitch, int16_t* resid) {
  const __m128i zero = _mm_setzero_si128(), mid = _mm_set1_epi8(static_cast<char>(128));
  const __m128i mid16 = _mm_set1_epi16(128);
  __m128i acc = zero;
  for (int r = 0; r < 8; r += 2) {
    __m128i s = LoadPair(src + r * pitch, pitch);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(resid + r * 8), _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), mid16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(resid + r * 8 + 8), _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), mid16));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(s, mid));
  }
  return SumSad(acc);
}

void PredictBilinear8Sse2(const uint8_t* p1, const uint8_t* p2, uint8_t* out, int pitch, int xf, int yf) {
  __m128i rows[8];
  if (!Bilinear8Rows(p1, p2, pitch, xf, yf, rows)) return;
  for (int r = 0; r < 8; r += 2)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * 8), _mm_packus_epi16(rows[r], rows[r + 1]));
}

// Half-pixel fractions in each direction the pair gives take the byte average (as in the
// macroblock form below).
uint32_t SubpelSad8x8Sse2(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf, int yf,
                          uint32_t t) {
  const uint8_t* p = r1 < r2 ? r1 : r2;
  const long d = r2 > r1 ? r2 - r1 : r1 - r2;
  if ((d == 1 && xf == 4) || (d == rp && yf == 4)) {
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < 8; r += 2)
      acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadPair(src + r * sp, sp),
                                            _mm_avg_epu8(LoadPair(p + r * rp, rp), LoadPair(p + r * rp + d, rp))));
    return SumSad(acc);
  }
  if ((d == rp + 1 || d == rp - 1) && xf == 4 && yf == 4) {
    if (d == rp - 1) p -= 1;
    __m128i acc = _mm_setzero_si128();
    __m128i prev = _mm_avg_epu8(Load8(p), Load8(p + 1));
    for (int r = 0; r < 8; r += 2) {
      const uint8_t* s = p + (r + 1) * rp;
      const __m128i h1 = _mm_avg_epu8(Load8(s), Load8(s + 1)), h2 = _mm_avg_epu8(Load8(s + rp), Load8(s + rp + 1));
      const __m128i pred = _mm_avg_epu8(_mm_unpacklo_epi64(prev, h1), _mm_unpacklo_epi64(h1, h2));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadPair(src + r * sp, sp), pred));
      prev = h2;
    }
    return SumSad(acc);
  }
  __m128i rows[8];
  if (!Bilinear8Rows(r1, r2, rp, xf, yf, rows)) return Sad8x8Sse2(src, sp, r1, rp, 0, t);
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadPair(src + r * sp, sp), _mm_packus_epi16(rows[r], rows[r + 1])));
  return SumSad(acc);
}

// The bilinear filter of 16 pixels of a and b, as 16 bytes.
inline __m128i Filter16(__m128i a, __m128i b, __m128i t0, __m128i t1) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_packus_epi16(Filter(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), t0, t1),
                          Filter(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), t0, t1));
}

// Whole rows of 16: the second pass filters the first pass's bytes, which hold its exact
// results (every bilinear output lies in 0..255). At the half-pixel fraction the filter is
// (64 a + 64 b + 64) >> 7 = (a + b + 1) >> 1, the byte average, in each pass. The sum stops
// once it passes t after a quarter of the rows.
uint32_t SubpelSad16x16Sse2(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf, int yf,
                            uint32_t t) {
  const uint8_t* p = r1 < r2 ? r1 : r2;
  long d = r2 - r1;
  if (d < 0) d = -d;
  __m128i acc = _mm_setzero_si128();
  auto add = [&](int r, __m128i pred) { acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(src + r * sp), pred)); };
  if (d == 1 || d == rp) {
    const int f = d == 1 ? xf : yf, step = static_cast<int>(d);
    const __m128i t0 = _mm_set1_epi16(BilinearTaps[f][0]), t1 = _mm_set1_epi16(BilinearTaps[f][1]);
    for (int r = 0; r < 16; ++r) {
      const uint8_t* s = p + r * rp;
      add(r, f == 4 ? _mm_avg_epu8(Load16(s), Load16(s + step)) : Filter16(Load16(s), Load16(s + step), t0, t1));
      if ((r & 3) == 3 && r < 15 && SumSad(acc) > t) return SumSad(acc);
    }
    return SumSad(acc);
  }
  if (d == rp + 1 || d == rp - 1) {
    if (d == rp - 1) p -= 1;
    const __m128i t0 = _mm_set1_epi16(BilinearTaps[xf][0]), t1 = _mm_set1_epi16(BilinearTaps[xf][1]);
    const __m128i u0 = _mm_set1_epi16(BilinearTaps[yf][0]), u1 = _mm_set1_epi16(BilinearTaps[yf][1]);
    auto horizontal = [&](const uint8_t* s) {
      return xf == 4 ? _mm_avg_epu8(Load16(s), Load16(s + 1)) : Filter16(Load16(s), Load16(s + 1), t0, t1);
    };
    __m128i prev = horizontal(p);
    for (int r = 0; r < 16; ++r) {
      const __m128i next = horizontal(p + (r + 1) * rp);
      add(r, yf == 4 ? _mm_avg_epu8(prev, next) : Filter16(prev, next, u0, u1));
      prev = next;
      if ((r & 3) == 3 && r < 15 && SumSad(acc) > t) return SumSad(acc);
    }
    return SumSad(acc);
  }
  return Sad16x16Sse2(src, sp, r1, rp, 0, t);
}

uint32_t SadPrediction8x8Sse2(const uint8_t* src, int pitch, const int16_t* pred) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < 8; y += 2) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * 8));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * 8 + 8));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_packus_epi16(p0, p1), LoadPair(src + y * pitch, pitch)));
  }
  return SumSad(acc);
}

uint32_t SadPrediction16x8Sse2(const uint8_t* src, int pitch, const int16_t* pred) {
  __m128i acc = _mm_setzero_si128();
  for (int b = 0; b < 2; ++b) {
    const uint8_t* s = src + b * 8;
    for (int y = 0; y < 8; y += 2) {
      const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + 64 * b + y * 8));
      const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + 64 * b + y * 8 + 8));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_packus_epi16(p0, p1), LoadPair(s + y * pitch, pitch)));
    }
  }
  return SumSad(acc);
}

uint32_t DiffVariancePrediction8x8Sse2(const uint8_t* src, int pitch, const int16_t* pred) {
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  __m128i sq = zero, sm = zero;
  for (int y = 0; y < 8; ++y) {
    const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(Load8(src + y * pitch), zero),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + 8 * y)));
    sq = _mm_add_epi32(sq, _mm_madd_epi16(d, d));
    sm = _mm_add_epi32(sm, _mm_madd_epi16(d, ones));
  }
  const uint32_t s2 = SumEpi32(sq), s1 = SumEpi32(sm);
  return 64u * s2 - s1 * s1;
}

uint64_t ResidualVarianceSse2(const int16_t* v) {
  __m128i sq = _mm_setzero_si128(), sm = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  for (int i = 0; i < 8; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8 * i));
    sq = _mm_add_epi32(sq, _mm_madd_epi16(x, x));
    sm = _mm_add_epi32(sm, _mm_madd_epi16(x, ones));
  }
  const int64_t s2 = static_cast<int32_t>(SumEpi32(sq)), s1 = static_cast<int32_t>(SumEpi32(sm));
  return static_cast<uint64_t>(64 * s2 - s1 * s1);
}

uint64_t EnergySse2(const int16_t* v) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int i = 0; i < 8; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8 * i));
    const __m128i sq = _mm_madd_epi16(x, x);  // pairs, each below 2^27
    acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(sq, zero), _mm_unpackhi_epi32(sq, zero)));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  return lanes[0] + lanes[1];
}

uint64_t NonZeroMaskSse2(const int16_t* v) {
  uint64_t nz = 0;
  for (int i = 0; i < 8; ++i) {
    const __m128i z =
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8 * i)), _mm_setzero_si128());
    nz |= static_cast<uint64_t>(~_mm_movemask_epi8(_mm_packs_epi16(z, z)) & 0xff) << (8 * i);
  }
  return nz;
}

void ForwardTransformSse2(int16_t* in, int16_t* out) {
  __m128i x[8];
  for (int r = 0; r < 8; ++r) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r * 8));
    x[r] = _mm_add_epi16(v, v);
  }
  Transpose8(x);  // x[k]: input k of every row
  FdctPass(x);    // x[k]: row result k of every row
  Transpose8(x);  // x[k]: row k of the row results, i.e. input k of every column
  FdctPass(x);    // x[k]: output row k
  for (int k = 0; k < 8; ++k) {
    // Halve toward zero.
    __m128i v = _mm_add_epi16(x[k], _mm_srli_epi16(x[k], 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * 8), _mm_srai_epi16(v, 1));
  }
}

namespace {

// Four rows' sums of 4x4 boxes: each row of the area is summed down its four rows first (eight
// columns a step, 16-bit), then across four columns.
void BoxSums4Sse2(const uint8_t* p, int pitch, int w, int h, uint16_t* out, int op) {
  alignas(16) uint16_t down[kMaxBoxColumns + 3 + 8];
  const __m128i zero = _mm_setzero_si128();
  const int cols = w + 3;
  for (int y = 0; y < h; ++y, p += pitch, out += op) {
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
      __m128i sum = zero;
      for (int j = 0; j < 4; ++j)
        sum = _mm_add_epi16(
            sum, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j * pitch + x)), zero));
      _mm_store_si128(reinterpret_cast<__m128i*>(down + x), sum);
    }
    for (; x < cols; ++x) down[x] = static_cast<uint16_t>(p[x] + p[pitch + x] + p[2 * pitch + x] + p[3 * pitch + x]);
    x = 0;
    for (; x + 8 <= w; x += 8) {
      const auto at = [&](int m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + x + m)); };
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_add_epi16(_mm_add_epi16(at(0), at(1)), _mm_add_epi16(at(2), at(3))));
    }
    for (; x < w; ++x) out[x] = static_cast<uint16_t>(down[x] + down[x + 1] + down[x + 2] + down[x + 3]);
  }
}

// |a - b| of 16-bit values as the larger of the two saturated differences (one of them is
// zero). A bound is at most 16 x 16 x 255, so the sums stay within 16 bits. Most sites the
// exhaustive search asks about are passed over, and most of those are known after the boxes'
// first row or two: the sums stop once every site's passes t.
unsigned SitesBelowSse2(const uint16_t* src, int k, const uint16_t* boxes, int op, uint32_t t) {
  __m128i bound = _mm_setzero_si128();
  // bound < t as bound <= t - 1, that is (bound saturated less t - 1) == 0; t is at least 1
  // here (no bound is below 0).
  if (t == 0) return 0;
  const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(t - 1));
  for (int j = 0; j < k; ++j) {
    for (int m = 0; m < k; ++m) {
      const __m128i a = _mm_set1_epi16(static_cast<int16_t>(src[j * k + m]));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(boxes + 4 * j * op + 4 * m));
      bound = _mm_add_epi16(bound, _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)));
    }
    const __m128i below = _mm_cmpeq_epi16(_mm_subs_epu16(bound, limit), _mm_setzero_si128());
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(below, below))) & 0xffu;
    if (!mask || j == k - 1) return mask;
  }
  return 0;
}

}  // namespace

void InstallEncoderDspSse2(EncoderDsp* d) {
  d->BoxSums4 = BoxSums4Sse2;
  d->SitesBelow = SitesBelowSse2;
  d->fdct_block = ForwardTransformSse2;
  d->FdctPair = FdctPairOf<ForwardTransformSse2>;
  d->quantize_block = QuantizeBlockBothSse2;
  d->Residual = ResidualSse2;
  d->LoadBlock = LoadBlockSse2;
  d->Sse2 = true;
  d->sad_16x16 = Sad16x16Sse2;
  d->sad_8x8 = Sad8x8Sse2;
  d->diff_variance_8x8 = DiffVariance8x8Sse2;
  d->DiffVariance16x16Blocks = DiffVariance16x16BlocksSse2;
  d->SubpelVariance16x16Blocks = SubpelVariancesOfFourBlocks<PredictBilinear8Sse2, DiffVariance8x8Sse2>;
  d->mb_source_variance = MbSourceVarianceSse2;
  d->row_difference_energy = RowDifferenceEnergySse2;
  d->field_difference_energy = FieldDifferenceEnergySse2;
  d->ResidualFromReference = ResidualFromReferenceSse2;
  d->ResidualFrom128 = ResidualFrom128Sse2;
  d->PredictBlockBilinear8 = PredictBilinear8Sse2;
  d->subpel_sad_8x8 = SubpelSad8x8Sse2;
  d->SubpelSad16x16 = SubpelSad16x16Sse2;
  d->Sad16x16Sites = Sad16x16SitesSse2;
  d->Sad8x8Sites = Sad8x8SitesSse2;
  d->SadPrediction8x8 = SadPrediction8x8Sse2;
  d->SadPrediction16x8 = SadPrediction16x8Sse2;
  d->DiffVariancePrediction8x8 = DiffVariancePrediction8x8Sse2;
  d->ResidualVariance = ResidualVarianceSse2;
  d->Energy = EnergySse2;
  d->NonZeroMask = NonZeroMaskSse2;
}

}  // namespace vtl::vp6
