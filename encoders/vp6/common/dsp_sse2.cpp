// SSE2 forms of the codec's reconstruction, prediction, loop-filter and inverse-transform
// routines, and the x86 install step that puts them into a routine table. Each gives the plain
// form's result.
#include <emmintrin.h>

#include <cstring>

#include "common/dsp.h"
#include "common/simd_sse2.h"
#include "common/tables.h"

namespace vtl::vp6 {

namespace {

using namespace dct;

void AddResidualSse2(const int16_t* pred, const int16_t* res, uint8_t* dst, int pitch) {
  for (int r = 0; r < 8; ++r, dst += pitch) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + r * 8));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + r * 8));
    __m128i s = _mm_adds_epi16(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(s, s));
  }
}

void CopyAddResidualSse2(const uint8_t* src, int sp, const int16_t* res, uint8_t* dst, int dp) {
  const __m128i z = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r, src += sp, dst += dp) {
    __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), z);
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + r * 8));
    __m128i s = _mm_adds_epi16(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(s, s));
  }
}

void IntraReconSse2(const int16_t* res, uint8_t* dst, int pitch) {
  const __m128i k128 = _mm_set1_epi16(128);
  for (int r = 0; r < 8; ++r, dst += pitch) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + r * 8));
    __m128i s = _mm_adds_epi16(b, k128);  // saturates where the plain sum leaves 0..255 anyway
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(s, s));
  }
}

uint32_t Sad16Sse2(const uint8_t* a, int ap, const uint8_t* b, int bp, uint32_t limit) {
  uint32_t s = 0;
  for (int r = 0; r < 16; r += 4) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i, a += ap, b += bp) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
    }
    s += static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
    if (s > limit) return s;
  }
  return s;
}

// 8 outputs of one row: rnd(sum of taps x pixels), for 2 or 4 taps at byte step `step`.
inline __m128i LoadRow8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline __m128i Taps2(__m128i a, __m128i b, int t0, int t1) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(static_cast<int16_t>(t0))),
                            _mm_mullo_epi16(b, _mm_set1_epi16(static_cast<int16_t>(t1))));
  return _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16(64)), 7);
}

// The taps of one four-tap filter, each in every 16-bit lane.
struct Taps4Set {
  __m128i t0, t1, t2, t3;
  explicit Taps4Set(const int16_t* B)
      : t0(_mm_set1_epi16(B[0])), t1(_mm_set1_epi16(B[1])), t2(_mm_set1_epi16(B[2])), t3(_mm_set1_epi16(B[3])) {}
};

// Four-tap filter, rounded, shifted and clamped to 0..255, in 16-bit lanes. With pixels of
// 0..255 every table's sum of products lies within -8160..40800: more than 15 bits, but less
// than 16 bits of range, so the wrapped 16-bit sum plus 64 (rounding) plus 8192 (keeping it
// above zero), read unsigned, is the exact sum plus 8256; shifted it is the rounded quotient
// plus 64.
inline __m128i Taps4(__m128i a, __m128i b, __m128i c, __m128i d, const Taps4Set& t) {
  const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, t.t0), _mm_mullo_epi16(b, t.t1)),
                                  _mm_add_epi16(_mm_mullo_epi16(c, t.t2), _mm_mullo_epi16(d, t.t3)));
  const __m128i q = _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(8256)), 7), _mm_set1_epi16(64));
  return _mm_unpacklo_epi8(_mm_packus_epi16(q, q), _mm_setzero_si128());
}

void PredictBlockSse2(const uint8_t* p1, const uint8_t* p2, int16_t* out, int pitch, int xf, int yf, int bicubic,
                      int set) {
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  if (set < 0 || set > 16) set = 16;
  __m128i* o = reinterpret_cast<__m128i*>(out);
  if (d == 1 || d == pitch) {
    int frac = d == 1 ? xf : yf;
    int step = static_cast<int>(d);
    if (!bicubic) {
      for (int r = 0; r < 8; ++r) {
        const uint8_t* s = p + r * pitch;
        _mm_storeu_si128(o + r, Taps2(LoadRow8(s), LoadRow8(s + step), BilinearTaps[frac][0], BilinearTaps[frac][1]));
      }
    } else {
      const Taps4Set B(BicubicTaps + (set * 8 + frac) * 4);
      for (int r = 0; r < 8; ++r) {
        const uint8_t* s = p + r * pitch;
        _mm_storeu_si128(o + r, Taps4(LoadRow8(s - step), LoadRow8(s), LoadRow8(s + step), LoadRow8(s + 2 * step), B));
      }
    }
    return;
  }
  if (d == pitch + 1 || d == pitch - 1) {
    if (d == pitch - 1) p -= 1;
    if (!bicubic) {
      __m128i h[9];
      for (int r = 0; r < 9; ++r) {
        const uint8_t* s = p + r * pitch;
        h[r] = Taps2(LoadRow8(s), LoadRow8(s + 1), BilinearTaps[xf][0], BilinearTaps[xf][1]);
      }
      for (int r = 0; r < 8; ++r)
        _mm_storeu_si128(o + r, Taps2(h[r], h[r + 1], BilinearTaps[yf][0], BilinearTaps[yf][1]));
    } else {
      __m128i h[11];
      const Taps4Set B(BicubicTaps + (set * 8 + xf) * 4);
      for (int r = 0; r < 11; ++r) {
        const uint8_t* s = p + (r - 1) * pitch;
        h[r] = Taps4(LoadRow8(s - 1), LoadRow8(s), LoadRow8(s + 1), LoadRow8(s + 2), B);
      }
      const Taps4Set V(BicubicTaps + (set * 8 + yf) * 4);
      for (int r = 0; r < 8; ++r) _mm_storeu_si128(o + r, Taps4(h[r], h[r + 1], h[r + 2], h[r + 3], V));
    }
  }
}

// Inverse transform in 16-bit lanes with exact products: for constants above 32767 the
// signed high half plus the input equals (x * K) >> 16. Sums wrap like the plain routine's
// 16-bit stores only while no intermediate leaves the 16-bit range, so the SSE2 routine
// handles blocks whose dequantised values stay within +-2048 and hands others to the plain one.
inline __m128i MulK(__m128i x, int k) {
  if (k > 32767) return _mm_add_epi16(_mm_mulhi_epi16(x, _mm_set1_epi16(static_cast<int16_t>(k - 65536))), x);
  return _mm_mulhi_epi16(x, _mm_set1_epi16(static_cast<int16_t>(k)));
}

// The last stages of a pass from its even part (e, f, g, h) and odd part (q1 to q4).
inline void IdctPassOutputs(__m128i* x, __m128i e, __m128i f, __m128i g, __m128i h, __m128i q1, __m128i q2, __m128i q3,
                            __m128i q4) {
  __m128i r1 = _mm_sub_epi16(e, g), r2 = _mm_add_epi16(e, g), r3 = _mm_add_epi16(f, q1);
  __m128i r4 = _mm_sub_epi16(q2, h), r5 = _mm_sub_epi16(f, q1), r6 = _mm_add_epi16(q2, h);
  x[0] = _mm_add_epi16(r2, q3);
  x[1] = _mm_add_epi16(r3, r6);
  x[2] = _mm_sub_epi16(r3, r6);
  x[3] = _mm_add_epi16(r1, q4);
  x[4] = _mm_sub_epi16(r1, q4);
  x[5] = _mm_add_epi16(r5, r4);
  x[6] = _mm_sub_epi16(r5, r4);
  x[7] = _mm_sub_epi16(r2, q3);
}

inline void IdctPassSse2(__m128i* x) {
  __m128i p1 = _mm_add_epi16(MulK(x[1], C1), MulK(x[7], C7));
  __m128i p2 = _mm_sub_epi16(MulK(x[1], C7), MulK(x[7], C1));
  __m128i p3 = _mm_add_epi16(MulK(x[3], C3), MulK(x[5], C5));
  __m128i p4 = _mm_sub_epi16(MulK(x[5], C3), MulK(x[3], C5));
  __m128i q1 = MulK(_mm_sub_epi16(p1, p3), C4);
  __m128i q2 = MulK(_mm_sub_epi16(p2, p4), C4);
  __m128i q3 = _mm_add_epi16(p1, p3);
  __m128i q4 = _mm_add_epi16(p2, p4);
  __m128i e = MulK(_mm_add_epi16(x[0], x[4]), C4);
  __m128i f = MulK(_mm_sub_epi16(x[0], x[4]), C4);
  __m128i g = _mm_add_epi16(MulK(x[2], C2), MulK(x[6], C6));
  __m128i h = _mm_sub_epi16(MulK(x[2], C6), MulK(x[6], C2));
  IdctPassOutputs(x, e, f, g, h, q1, q2, q3, q4);
}

// The pass on inputs 0..3 alone, the others zero: every term of theirs in the full pass is
// exactly zero (a product of zero, a sum or difference with zero), so the outputs are the full
// pass's.
inline void IdctPass4Sse2(__m128i* x) {
  __m128i p1 = MulK(x[1], C1);
  __m128i p2 = MulK(x[1], C7);
  __m128i p3 = MulK(x[3], C3);
  __m128i p4 = _mm_sub_epi16(_mm_setzero_si128(), MulK(x[3], C5));
  __m128i q1 = MulK(_mm_sub_epi16(p1, p3), C4);
  __m128i q2 = MulK(_mm_sub_epi16(p2, p4), C4);
  __m128i q3 = _mm_add_epi16(p1, p3);
  __m128i q4 = _mm_add_epi16(p2, p4);
  __m128i e = MulK(x[0], C4);
  IdctPassOutputs(x, e, e, MulK(x[2], C2), MulK(x[2], C6), q1, q2, q3, q4);
}

void InverseTransformFullSse2(const int16_t* coef, const int16_t* dq, int16_t* out) {
  __m128i r[8];
  __m128i dqac = _mm_set1_epi16(dq[1]);
  __m128i sum = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  r[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef));
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    if (i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i * 8));
    r[i] = _mm_mullo_epi16(r[i], dqac);
  }
  r[0] = _mm_insert_epi16(r[0], static_cast<int16_t>(coef[0] * dq[0]), 0);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    // |x| as 32-bit sums of pairs (madd of the absolute values with 1).
    __m128i s = _mm_srai_epi16(r[i], 15);
    __m128i a = _mm_sub_epi16(_mm_xor_si128(r[i], s), s);  // -32768 stays negative
    __m128i lo = _mm_unpacklo_epi16(a, _mm_setzero_si128()), hi = _mm_unpackhi_epi16(a, _mm_setzero_si128());
    sum = _mm_add_epi32(sum, _mm_add_epi32(lo, hi));
  }
  (void)ones;
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
  // The 16-bit lanes hold every intermediate exactly while the block's absolute sum is small;
  // larger blocks take the 32-bit plain routine, so both give the same residuals.
  if (_mm_cvtsi128_si32(sum) > 10000) {
    InverseTransformFull(coef, dq, out);
    return;
  }
  // Rows whose values are all zero stay zero in both forms, so no per-row test is needed.
  Transpose8(r);    // columns of the natural block become lanes -> pass over rows
  IdctPassSse2(r);  // r[k] holds output k of every row's pass (lane = row)
  Transpose8(r);
  IdctPassSse2(r);  // column pass (lane = column)
  const __m128i eight = _mm_set1_epi16(8);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 8), _mm_srai_epi16(_mm_add_epi16(r[i], eight), 4));
}

// The first ten zigzag positions lie in rows 0..3 and columns 0..3 (four, three, two and one
// of them by row): both passes see inputs 0..3 only, and rows 4..7 of the first pass's
// results are zero.
void InverseTransformPartialSse2(const int16_t* coef, const int16_t* dq, int16_t* out) {
  alignas(16) static const int16_t kKeep[4][8] = {
      {-1, -1, -1, -1, 0, 0, 0, 0}, {-1, -1, -1, 0, 0, 0, 0, 0}, {-1, -1, 0, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0, 0, 0}};
  const __m128i dqac = _mm_set1_epi16(dq[1]);
  __m128i r[8];
  __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep[i]));
    r[i] = _mm_mullo_epi16(_mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(coef + i * 8)), keep), dqac);
    if (i == 0) r[0] = _mm_insert_epi16(r[0], static_cast<int16_t>(coef[0] * dq[0]), 0);
    const __m128i sg = _mm_srai_epi16(r[i], 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(r[i], sg), sg);  // -32768 stays negative
    sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(a, _mm_setzero_si128()));
  }
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
  // The same bound on the 16-bit lanes as the full routine's.
  if (_mm_cvtsi128_si32(sum) > 10000) {
    InverseTransformPartial(coef, dq, out);
    return;
  }
#pragma GCC unroll 8
  for (int i = 4; i < 8; ++i) r[i] = _mm_setzero_si128();
  Transpose8(r);
  IdctPass4Sse2(r);
  Transpose8(r);
  IdctPass4Sse2(r);
  const __m128i eight = _mm_set1_epi16(8);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 8), _mm_srai_epi16(_mm_add_epi16(r[i], eight), 4));
}

void InverseTransformDcSse2(const int16_t* coef, const int16_t* dq, int16_t* out) {
  int v = (coef[0] * dq[0] + 15) >> 5;
  __m128i x = _mm_set1_epi16(static_cast<int16_t>(v));
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 8), x);
}

// The loop filter's change on eight 16-bit lanes: a, b | c, d the pixels either side of the
// edge; b and c are replaced.
inline void FilterLanes(__m128i a, __m128i* b, __m128i* c, __m128i d, __m128i l, __m128i l2) {
  __m128i cb = _mm_sub_epi16(*c, *b);
  __m128i f = _mm_add_epi16(_mm_sub_epi16(a, d), _mm_add_epi16(cb, _mm_add_epi16(cb, cb)));
  f = _mm_srai_epi16(_mm_add_epi16(f, _mm_set1_epi16(4)), 3);
  __m128i sign = _mm_srai_epi16(f, 15);
  __m128i af = _mm_sub_epi16(_mm_xor_si128(f, sign), sign);
  __m128i t = _mm_and_si128(af, _mm_cmplt_epi16(af, l2));
  __m128i dd = _mm_sub_epi16(t, l);
  __m128i ds = _mm_srai_epi16(dd, 15);
  __m128i v = _mm_sub_epi16(l, _mm_sub_epi16(_mm_xor_si128(dd, ds), ds));
  v = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
  *b = _mm_add_epi16(*b, v);
  *c = _mm_sub_epi16(*c, v);
}

// Loop filter on eight 16-bit lanes at once (two calls cover the 12 positions, the second
// overlapping; positions are independent so the overlap recomputes identical values from
// unfiltered inputs by filtering a copy first).
void FilterHorizontalEdgeSse2(int q, uint8_t* p, int pitch) {
  const int L = LoopFilterLimit[q & 63];
  const __m128i z = _mm_setzero_si128();
  const __m128i l = _mm_set1_epi16(static_cast<int16_t>(L));
  const __m128i l2 = _mm_set1_epi16(static_cast<int16_t>(2 * L));
  uint8_t bres[16], cres[16];
  for (int off = 0; off < 12; off += 4) {  // offsets 0,4,8 -> columns 0..7, 4..11 (8 wide)
    if (off == 4) continue;
    __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + off - 2 * pitch)), z);
    __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + off - pitch)), z);
    __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + off)), z);
    __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + off + pitch)), z);
    FilterLanes(a, &b, &c, d, l, l2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bres + off), _mm_packus_epi16(b, b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cres + off), _mm_packus_epi16(c, c));
  }
  std::memcpy(p - pitch, bres, 12);
  std::memcpy(p, cres, 12);
}

// The four pixels around the edge of each of the 12 (or 8) rows, transposed into four columns (a
// register each, rows in its bytes), filtered as sixteen (eight) lanes and the two changed
// columns written back as one 16-bit store a row.
template <int kRows>
void FilterVerticalEdgeRowsSse2(int q, uint8_t* p, int pitch) {
  static_assert(kRows == 8 || kRows == 12);
  const int L = LoopFilterLimit[q & 63];
  const __m128i z = _mm_setzero_si128();
  auto row = [&](int r) {
    int32_t w;
    std::memcpy(&w, p + r * pitch - 2, 4);
    return _mm_cvtsi32_si128(w);
  };
  auto rows = [&](int r) {
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(row(r), row(r + 1)), _mm_unpacklo_epi32(row(r + 2), row(r + 3)));
  };
  const __m128i x0 = rows(0), x1 = rows(4), x2 = kRows == 12 ? rows(8) : z;
  const __m128i t0 = _mm_unpacklo_epi8(x0, x1), t1 = _mm_unpackhi_epi8(x0, x1);
  const __m128i t2 = _mm_unpacklo_epi8(x2, z), t3 = _mm_unpackhi_epi8(x2, z);
  const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi8(t2, t3), u3 = _mm_unpackhi_epi8(t2, t3);
  const __m128i v0 = _mm_unpacklo_epi8(u0, u1), v1 = _mm_unpackhi_epi8(u0, u1);  // rows 0-7: a b, c d
  const __m128i v2 = _mm_unpacklo_epi8(u2, u3), v3 = _mm_unpackhi_epi8(u2, u3);  // rows 8-15
  const __m128i A = _mm_unpacklo_epi64(v0, v2), B = _mm_unpackhi_epi64(v0, v2);
  const __m128i C = _mm_unpacklo_epi64(v1, v3), D = _mm_unpackhi_epi64(v1, v3);
  const __m128i l = _mm_set1_epi16(static_cast<int16_t>(L));
  const __m128i l2 = _mm_set1_epi16(static_cast<int16_t>(2 * L));
  __m128i bl = _mm_unpacklo_epi8(B, z), bh = _mm_unpackhi_epi8(B, z);
  __m128i cl = _mm_unpacklo_epi8(C, z), ch = _mm_unpackhi_epi8(C, z);
  FilterLanes(_mm_unpacklo_epi8(A, z), &bl, &cl, _mm_unpacklo_epi8(D, z), l, l2);
  if (kRows == 12) FilterLanes(_mm_unpackhi_epi8(A, z), &bh, &ch, _mm_unpackhi_epi8(D, z), l, l2);
  const __m128i nb = _mm_packus_epi16(bl, bh), nc = _mm_packus_epi16(cl, ch);
  alignas(16) uint16_t pairs[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(pairs), _mm_unpacklo_epi8(nb, nc));
  if (kRows == 12) _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 8), _mm_unpackhi_epi8(nb, nc));
#pragma GCC unroll 12
  for (int r = 0; r < kRows; ++r) std::memcpy(p + r * pitch - 1, &pairs[r], 2);
}

// The 16 samples as 16-bit lanes (the even bytes of rows 0 and 2, then of rows 4 and 6): one
// sum and one sum of squares, both exact in 32 bits.
uint32_t BlockVarianceSse2(const uint8_t* p, int pitch) {
  const __m128i even = _mm_set1_epi16(0x00ff);
  auto rows = [&](int r) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + r * pitch));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (r + 2) * pitch));
    return _mm_and_si128(_mm_unpacklo_epi64(a, b), even);
  };
  const __m128i x = rows(0), y = rows(4);
  __m128i s = _mm_madd_epi16(_mm_add_epi16(x, y), _mm_set1_epi16(1));
  __m128i q = _mm_add_epi32(_mm_madd_epi16(x, x), _mm_madd_epi16(y, y));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  q = _mm_add_epi32(q, _mm_srli_si128(q, 8));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
  q = _mm_add_epi32(q, _mm_srli_si128(q, 4));
  const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(s)), sq = static_cast<uint32_t>(_mm_cvtsi128_si32(q));
  return (16 * sq - sum * sum) >> 8;
}

void WidenBlockSse2(const uint8_t* src, int pitch, int16_t* out) {
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * 8), LoadRow8(src + r * pitch));
}

}  // namespace

void InstallDspSse2(DspRoutines* d) {
  d->FilterVerticalEdge = FilterVerticalEdgeRowsSse2<12>;
  d->FilterVerticalEdge8 = FilterVerticalEdgeRowsSse2<8>;
  d->FilterHorizontalEdge = FilterHorizontalEdgeSse2;
  d->PredictBlock = PredictBlockSse2;
  for (int i = 0; i < 65; ++i)
    d->DecoderTransforms[i] = i <= 1 ? InverseTransformDcSse2
                                     : (i <= 10 ? InverseTransformPartialSse2 : InverseTransformFullSse2);
  d->AddResidual = AddResidualSse2;
  d->CopyAddResidual = CopyAddResidualSse2;
  d->ReconstructIntraBlock = IntraReconSse2;
  d->Sad16x16 = Sad16Sse2;
  d->BlockVariance = BlockVarianceSse2;
  d->WidenBlock = WidenBlockSse2;
  d->Sse2 = true;
}

}  // namespace vtl::vp6
