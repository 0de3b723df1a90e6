// AVX2 forms of the codec's block prediction (two rows of the block in each register, with the
// SSE2 form's 16-bit arithmetic) and of the loop filter's edges; each gives the plain form's
// result.
//
// The file is compiled for the baseline processor; every function here is marked VTL_AVX2 and
// file-local, and the prediction is reached only through the routine table InstallPredictionRoutines
// fills when the processor and the operating system support AVX2.
#include <immintrin.h>

#include <cstring>

#include "common/dsp.h"
#include "common/tables.h"

#define VTL_AVX2 __attribute__((target("avx2")))

namespace vtl::vp6 {

namespace {

// Pixels 0..15 of rows p and p + pitch as bytes, row p in the low half.
VTL_AVX2 inline __m256i TwoRows16(const uint8_t* p, long pitch) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pitch)), 1);
}

// Pixels k + shift (k = 0..7) of both rows of x as 16-bit lanes.
template <int kShift>
VTL_AVX2 inline __m256i Window(__m256i x) {
  if constexpr (kShift != 0) x = _mm256_srli_si256(x, kShift);
  return _mm256_unpacklo_epi8(x, _mm256_setzero_si256());
}

// Pixels 0..7 of row p as 16-bit lanes.
VTL_AVX2 inline __m128i Row8(const uint8_t* p) {
  return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

VTL_AVX2 inline __m256i Pair(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Rows 2k + 1 and 2k + 2 of a block whose rows 2k, 2k + 1 and 2k + 2, 2k + 3 are in e0, e1.
VTL_AVX2 inline __m256i OddPair(__m256i e0, __m256i e1) { return _mm256_permute2x128_si256(e0, e1, 0x21); }

// A two-tap filter's taps as 16-bit lanes, and (for a fraction other than 0, whose taps fit
// signed bytes) as the byte pair of a byte multiply-add.
struct Taps2Set {
  __m256i t0, t1, bytes;
  VTL_AVX2 explicit Taps2Set(int frac)
      : t0(_mm256_set1_epi16(BilinearTaps[frac][0])),
        t1(_mm256_set1_epi16(BilinearTaps[frac][1])),
        bytes(_mm256_set1_epi16(static_cast<int16_t>(BilinearTaps[frac][1] << 8 | BilinearTaps[frac][0]))) {}
};

// The rounded (s + 64) >> 7 of a two-tap sum s of 0..32640 (pixels of 0..255, taps adding up
// to 128) as one rounding multiply by 256.
VTL_AVX2 inline __m256i Round2(__m256i s) { return _mm256_mulhrs_epi16(s, _mm256_set1_epi16(256)); }

VTL_AVX2 inline __m256i Taps2(__m256i a, __m256i b, const Taps2Set& t) {
  return Round2(_mm256_add_epi16(_mm256_mullo_epi16(a, t.t0), _mm256_mullo_epi16(b, t.t1)));
}

// The two-tap filter of pixel pairs interleaved as bytes: the products' sum is exact in the
// multiply-add's saturating 16 bits.
VTL_AVX2 inline __m256i Taps2Bytes(__m256i pairs, const Taps2Set& t) {
  return Round2(_mm256_maddubs_epi16(pairs, t.bytes));
}

struct Taps4Set {
  __m256i t0, t1, t2, t3, b01, b23;
  VTL_AVX2 explicit Taps4Set(const int16_t* B)
      : t0(_mm256_set1_epi16(B[0])),
        t1(_mm256_set1_epi16(B[1])),
        t2(_mm256_set1_epi16(B[2])),
        t3(_mm256_set1_epi16(B[3])),
        b01(_mm256_set1_epi16(static_cast<int16_t>(B[1] << 8 | (B[0] & 0xff)))),
        b23(_mm256_set1_epi16(static_cast<int16_t>(B[3] << 8 | (B[2] & 0xff)))) {}
};

// The rounded, clamped result of a four-tap sum of products s (wrapped to 16 bits).
// The shifted value is the rounded quotient plus 64, within 0..383: a saturating subtraction of
// 64 clamps it below.
VTL_AVX2 inline __m256i Round4(__m256i s) {
  const __m256i q = _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(8256)), 7);
  return _mm256_min_epi16(_mm256_subs_epu16(q, _mm256_set1_epi16(64)), _mm256_set1_epi16(255));
}

// The four-tap filter in 16-bit lanes, exact for the reason the SSE2 form's is: every table's
// sum of products of pixels lies within -8160..40800, so the wrapped sum plus 8256 read
// unsigned is the true one plus 8256.
VTL_AVX2 inline __m256i Taps4(__m256i a, __m256i b, __m256i c, __m256i d, const Taps4Set& t) {
  return Round4(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, t.t0), _mm256_mullo_epi16(b, t.t1)),
                                 _mm256_add_epi16(_mm256_mullo_epi16(c, t.t2), _mm256_mullo_epi16(d, t.t3))));
}

// The same from byte pairs: for a fraction other than 0 every tap fits a signed byte and each
// pair's sum (one tap of at most 0 beside one of at most 122) lies within -2040..31110, exact in
// the multiply-add's 16 bits; their wrapped sum is the one Taps4 forms.
VTL_AVX2 inline __m256i Taps4Bytes(__m256i p01, __m256i p23, const Taps4Set& t) {
  return Round4(_mm256_add_epi16(_mm256_maddubs_epi16(p01, t.b01), _mm256_maddubs_epi16(p23, t.b23)));
}

// Bytes k, k + 1 (k = 0..7) of each row of x, interleaved; kFrom shifts the window.
template <int kFrom>
VTL_AVX2 inline __m256i BytePairs(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(kFrom, kFrom + 1, kFrom + 1, kFrom + 2, kFrom + 2, kFrom + 3, kFrom + 3, kFrom + 4, kFrom + 4,
                          kFrom + 5, kFrom + 5, kFrom + 6, kFrom + 6, kFrom + 7, kFrom + 7, kFrom + 8, kFrom, kFrom + 1,
                          kFrom + 1, kFrom + 2, kFrom + 2, kFrom + 3, kFrom + 3, kFrom + 4, kFrom + 4, kFrom + 5,
                          kFrom + 5, kFrom + 6, kFrom + 6, kFrom + 7, kFrom + 7, kFrom + 8));
}

// The horizontal four-tap filter of rows s and s + pitch (kBytes: by byte pairs, for a fraction
// other than 0).
template <bool kBytes>
VTL_AVX2 inline __m256i Horizontal4(const uint8_t* s, long pitch, const Taps4Set& t) {
  const __m256i x = TwoRows16(s - 1, pitch);
  if constexpr (kBytes) return Taps4Bytes(BytePairs<0>(x), BytePairs<2>(x), t);
  return Taps4(Window<0>(x), Window<1>(x), Window<2>(x), Window<3>(x), t);
}

template <bool kBytes>
VTL_AVX2 inline __m256i Horizontal2(const uint8_t* s, long pitch, const Taps2Set& t) {
  const __m256i x = TwoRows16(s, pitch);
  if constexpr (kBytes) return Taps2Bytes(BytePairs<0>(x), t);
  return Taps2(Window<0>(x), Window<1>(x), t);
}

// Pixels 0..7 of row p as bytes.
VTL_AVX2 inline __m128i Bytes8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// The vertical filter of the block at p (kBicubic: p is the row above it). Each row once as
// bytes (kBytes) or 16-bit lanes, then the pairs of neighbouring rows (v[k]: rows k and k + 1);
// as bytes, the rows of two outputs are interleaved from two such pairs.
template <bool kBytes, bool kBicubic>
VTL_AVX2 inline void Vertical(const uint8_t* p, __m256i* o, long P, const Taps2Set& t2, const Taps4Set& t4) {
  constexpr int kRowsIn = kBicubic ? 11 : 9;
  __m128i w[kRowsIn];
  __m256i v[kRowsIn - 1];
#pragma GCC unroll 11
  for (int k = 0; k < kRowsIn; ++k) w[k] = kBytes ? Bytes8(p + k * P) : Row8(p + k * P);
#pragma GCC unroll 10
  for (int k = 0; k < kRowsIn - 1; ++k) v[k] = Pair(w[k], w[k + 1]);
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    __m256i y;
    if constexpr (kBytes && kBicubic)
      y = Taps4Bytes(_mm256_unpacklo_epi8(v[2 * r], v[2 * r + 1]), _mm256_unpacklo_epi8(v[2 * r + 2], v[2 * r + 3]),
                     t4);
    else if constexpr (kBytes)
      y = Taps2Bytes(_mm256_unpacklo_epi8(v[2 * r], v[2 * r + 1]), t2);
    else if constexpr (kBicubic)
      y = Taps4(v[2 * r], v[2 * r + 1], v[2 * r + 2], v[2 * r + 3], t4);
    else
      y = Taps2(v[2 * r], v[2 * r + 1], t2);
    _mm256_storeu_si256(o + r, y);
  }
}

// kBytes: the fraction of the first (or only) pass is not 0, so its taps fit signed bytes and
// it runs as byte multiply-adds. The two-tap filter (most predictions) and the four-tap one are
// separate functions: the two-tap one needs no stack frame, which the four-tap one's many
// registers bring.
template <bool kBytes>
VTL_AVX2 void PredictTwoTapAvx2(const uint8_t* p, long d, __m256i* o, long P, int xf, int yf) {
  if (d == 1) {
    const Taps2Set t(xf);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Horizontal2<kBytes>(p + 2 * r * P, P, t));
    return;
  }
  if (d == P) {
    Vertical<kBytes, false>(p, o, P, Taps2Set(yf), Taps4Set(BicubicTaps));
    return;
  }
  if (d == P + 1 || d == P - 1) {
    if (d == P - 1) p -= 1;
    // The horizontal pass's rows in even pairs (e[k]: rows 2k and 2k + 1) and the odd pairs
    // between them; the last even pair repeats its one row that is needed.
    const Taps2Set th(xf), tv(yf);
    __m256i e[5];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) e[k] = Horizontal2<kBytes>(p + 2 * k * P, P, th);
    e[4] = Horizontal2<kBytes>(p + 8 * P, 0, th);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Taps2(e[r], OddPair(e[r], e[r + 1]), tv));
  }
  // Any other pointer pair: nothing is written.
}

template <bool kBytes>
VTL_AVX2 void PredictFourTapAvx2(const uint8_t* p, long d, __m256i* o, long P, int xf, int yf, int set) {
  if (d == 1) {
    const Taps4Set t(BicubicTaps + (set * 8 + xf) * 4);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Horizontal4<kBytes>(p + 2 * r * P, P, t));
    return;
  }
  if (d == P) {
    Vertical<kBytes, true>(p - P, o, P, Taps2Set(yf), Taps4Set(BicubicTaps + (set * 8 + yf) * 4));
    return;
  }
  if (d == P + 1 || d == P - 1) {
    if (d == P - 1) p -= 1;
    const Taps4Set th(BicubicTaps + (set * 8 + xf) * 4), tv(BicubicTaps + (set * 8 + yf) * 4);
    __m256i e[6];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) e[k] = Horizontal4<kBytes>(p + (2 * k - 1) * P, P, th);
    e[5] = Horizontal4<kBytes>(p + 9 * P, 0, th);
    __m256i odd[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) odd[k] = OddPair(e[k], e[k + 1]);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Taps4(e[r], odd[r], e[r + 1], odd[r + 1], tv));
  }
}

VTL_AVX2 void PredictBlockAvx2(const uint8_t* p1, const uint8_t* p2, int16_t* out, int pitch, int xf, int yf,
                               int bicubic, int set) {
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  __m256i* o = reinterpret_cast<__m256i*>(out);
  const long P = pitch;
  const bool bytes = (d == P ? yf : xf) != 0;
  if (!bicubic) {
    if (bytes)
      PredictTwoTapAvx2<true>(p, d, o, P, xf, yf);
    else
      PredictTwoTapAvx2<false>(p, d, o, P, xf, yf);
    return;
  }
  if (set < 0 || set > 16) set = 16;
  if (bytes)
    PredictFourTapAvx2<true>(p, d, o, P, xf, yf, set);
  else
    PredictFourTapAvx2<false>(p, d, o, P, xf, yf, set);
}

// The loop filter's change of 16 lanes: f the filter's input (the 16-bit lanes' a - d + 3 (c - b)
// before rounding), l and l2 the limit and twice it; returns the amount added to b and taken
// from c.
VTL_AVX2 inline __m256i LoopFilterChange(__m256i f, __m256i l, __m256i l2) {
  f = _mm256_srai_epi16(_mm256_add_epi16(f, _mm256_set1_epi16(4)), 3);
  const __m256i af = _mm256_abs_epi16(f);
  const __m256i t = _mm256_and_si256(af, _mm256_cmpgt_epi16(l2, af));
  const __m256i v = _mm256_sub_epi16(l, _mm256_abs_epi16(_mm256_sub_epi16(t, l)));
  return _mm256_sign_epi16(v, f);  // f = 0 gives v = 0 anyway
}

VTL_AVX2 inline int32_t Load32(const uint8_t* p) {
  int32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The four pixels around the edge (p[-2] .. p[1]) of rows r .. r + 3, one row a 32-bit lane.
VTL_AVX2 inline __m128i EdgeQuad(const uint8_t* p, long pitch) {
  __m128i x = _mm_cvtsi32_si128(Load32(p - 2));
  x = _mm_insert_epi32(x, Load32(p + pitch - 2), 1);
  x = _mm_insert_epi32(x, Load32(p + 2 * pitch - 2), 2);
  return _mm_insert_epi32(x, Load32(p + 3 * pitch - 2), 3);
}

// The vertical edge of 12 (or 8) rows without a transpose: each row's four pixels a b c d in a
// 32-bit lane, a - 3b and 3c - d by one multiply-add of bytes, their sum by one horizontal add,
// which leaves the rows in the 16-bit lanes in the order 0-3, 8-11 | 4-7, -; b and c are packed
// in the same order, and the changed pair of each row goes back as one 16-bit store.
template <int kRows>
VTL_AVX2 void FilterVerticalEdgeRowsAvx2(int q, uint8_t* p, int pitch) {
  static_assert(kRows == 8 || kRows == 12);
  const long P = pitch;
  const int L = LoopFilterLimit[q & 63];
  const __m256i y0 = Pair(EdgeQuad(p, P), EdgeQuad(p + 4 * P, P));
  const __m256i y1 = kRows == 12 ? _mm256_castsi128_si256(EdgeQuad(p + 8 * P, P)) : y0;
  const __m256i taps = _mm256_set1_epi32(static_cast<int32_t>(0xff03fd01u));  // bytes 1, -3, 3, -1
  const __m256i f = _mm256_hadd_epi16(_mm256_maddubs_epi16(y0, taps), _mm256_maddubs_epi16(y1, taps));
  const __m256i v =
      LoopFilterChange(f, _mm256_set1_epi16(static_cast<int16_t>(L)), _mm256_set1_epi16(static_cast<int16_t>(2 * L)));
  // Byte 1 (b) and byte 2 (c) of each 32-bit lane, zero-extended.
  const __m256i byteB = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1, -1, -1, 5,
                                         -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
  const __m256i byteC = _mm256_add_epi8(byteB, _mm256_set1_epi32(1));
  const __m256i b = _mm256_packus_epi32(_mm256_shuffle_epi8(y0, byteB), _mm256_shuffle_epi8(y1, byteB));
  const __m256i c = _mm256_packus_epi32(_mm256_shuffle_epi8(y0, byteC), _mm256_shuffle_epi8(y1, byteC));
  // Bytes b0..b7 c0..c7 of each half, then the pairs b c of each row.
  const __m256i bc = _mm256_packus_epi16(_mm256_add_epi16(b, v), _mm256_sub_epi16(c, v));
  const __m256i pairs = _mm256_shuffle_epi8(bc, _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                                                 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
  const __m128i lo = _mm256_castsi256_si128(pairs), hi = _mm256_extracti128_si256(pairs, 1);
  auto put = [&](int r, uint16_t w) { std::memcpy(p + r * P - 1, &w, 2); };
  put(0, static_cast<uint16_t>(_mm_extract_epi16(lo, 0)));
  put(1, static_cast<uint16_t>(_mm_extract_epi16(lo, 1)));
  put(2, static_cast<uint16_t>(_mm_extract_epi16(lo, 2)));
  put(3, static_cast<uint16_t>(_mm_extract_epi16(lo, 3)));
  put(4, static_cast<uint16_t>(_mm_extract_epi16(hi, 0)));
  put(5, static_cast<uint16_t>(_mm_extract_epi16(hi, 1)));
  put(6, static_cast<uint16_t>(_mm_extract_epi16(hi, 2)));
  put(7, static_cast<uint16_t>(_mm_extract_epi16(hi, 3)));
  if constexpr (kRows == 12) {
    put(8, static_cast<uint16_t>(_mm_extract_epi16(lo, 4)));
    put(9, static_cast<uint16_t>(_mm_extract_epi16(lo, 5)));
    put(10, static_cast<uint16_t>(_mm_extract_epi16(lo, 6)));
    put(11, static_cast<uint16_t>(_mm_extract_epi16(lo, 7)));
  }
}

// Pixels 0..15 of row p as 16-bit lanes.
VTL_AVX2 inline __m256i Row16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

VTL_AVX2 inline void Store12(uint8_t* dst, __m128i x) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), x);
  const int32_t w = _mm_extract_epi32(x, 2);
  std::memcpy(dst + 8, &w, 4);
}

// The horizontal edge of 12 columns as 16 lanes (the SSE2 form reads the 16 bytes of each row
// too); the first 12 bytes of the two changed rows are written back.
VTL_AVX2 void FilterHorizontalEdgeAvx2(int q, uint8_t* p, int pitch) {
  const long P = pitch;
  const int L = LoopFilterLimit[q & 63];
  const __m256i a = Row16(p - 2 * P), b = Row16(p - P), c = Row16(p), d = Row16(p + P);
  const __m256i cb = _mm256_sub_epi16(c, b);
  const __m256i f = _mm256_add_epi16(_mm256_sub_epi16(a, d), _mm256_add_epi16(cb, _mm256_add_epi16(cb, cb)));
  const __m256i v =
      LoopFilterChange(f, _mm256_set1_epi16(static_cast<int16_t>(L)), _mm256_set1_epi16(static_cast<int16_t>(2 * L)));
  // Bytes b0..b7 c0..c7 | b8..b15 c8..c15, then b0..b15 | c0..c15.
  const __m256i bc =
      _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_add_epi16(b, v), _mm256_sub_epi16(c, v)), 0xd8);
  Store12(p - P, _mm256_castsi256_si128(bc));
  Store12(p, _mm256_extracti128_si256(bc, 1));
}

// Two rows a 32-byte store: the routines that read the block read it 32 bytes at a time, and
// a load from two narrower stores waits for both to complete.
VTL_AVX2 void WidenBlockAvx2(const uint8_t* src, int pitch, int16_t* out) {
  const long P = pitch;
  __m256i* o = reinterpret_cast<__m256i*>(out);
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    const uint8_t* s = src + 2 * r * P;
    const __m128i x =
        _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(Bytes8(s)), reinterpret_cast<const double*>(s + P)));
    _mm256_storeu_si256(o + r, _mm256_cvtepu8_epi16(x));
  }
}

}  // namespace

void InstallDspAvx2(DspRoutines* d) {
  d->PredictBlock = PredictBlockAvx2;
  d->FilterVerticalEdge = FilterVerticalEdgeRowsAvx2<12>;
  d->FilterVerticalEdge8 = FilterVerticalEdgeRowsAvx2<8>;
  d->FilterHorizontalEdge = FilterHorizontalEdgeAvx2;
  d->WidenBlock = WidenBlockAvx2;
}

}  // namespace vtl::vp6
