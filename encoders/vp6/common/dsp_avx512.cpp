// AVX-512 forms of the codec's block routines, where the wider registers pay; each gives the
// plain form's result.
//
// The file is compiled for the baseline processor; every function here is marked VTL_AVX512
// and file-local, and is reached only through the routine table InstallRoutines fills when
// the processor and the operating system support AVX-512 (with its byte/word and
// vector-length extensions).
#include <immintrin.h>

#include "common/dsp.h"
#include "common/tables.h"

#define VTL_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

// The compiler's own AVX-512 intrinsics (lane moves, inserts, broadcasts) pass a deliberately
// undefined merge operand that every lane overwrites; GCC reports it as maybe-uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vtl::vp6 {

namespace {

// The block prediction holds four rows in a register: each 128-bit lane is one row, 16 bytes
// of pixels as read, or the eight 16-bit results of that row.

// Rows p, p + pitch, p + 2 pitch, p + 3 pitch (16 bytes each), one a lane.
VTL_AVX512 inline __m512i FourRows(const uint8_t* p, long pitch) {
  const __m256i lo =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pitch)), 1);
  const __m256i hi =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * pitch))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * pitch)), 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Rows p, p + pitch, p + 2 pitch and the last of them again: the three rows that end a block's
// reach, without reading a row beyond it.
VTL_AVX512 inline __m512i ThreeRows(const uint8_t* p, long pitch) {
  const __m256i lo =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pitch)), 1);
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * pitch)));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Row p in every lane.
VTL_AVX512 inline __m512i OneRow(const uint8_t* p) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The rows k + 1 .. k + 4 of two registers holding rows k .. k + 3 (a) and k + 4 .. k + 7 (b);
// kRows = 2, 3 for the rows further down.
template <int kRows>
VTL_AVX512 inline __m512i RowsDown(__m512i a, __m512i b) {
  return _mm512_alignr_epi64(b, a, 2 * kRows);
}

// Bytes k, k + 1 (k = 0..7) of each lane, interleaved; kFrom shifts the window.
template <int kFrom>
VTL_AVX512 inline __m512i BytePairs(__m512i x) {
  return _mm512_shuffle_epi8(x, _mm512_maskz_broadcast_i32x4(
                                    0xffff, _mm_setr_epi8(kFrom, kFrom + 1, kFrom + 1, kFrom + 2, kFrom + 2, kFrom + 3,
                                                          kFrom + 3, kFrom + 4, kFrom + 4, kFrom + 5, kFrom + 5,
                                                          kFrom + 6, kFrom + 6, kFrom + 7, kFrom + 7, kFrom + 8)));
}

// The rounded (s + 64) >> 7 of a two-tap sum s of 0..32640 as one rounding multiply by 256.
VTL_AVX512 inline __m512i Round2(__m512i s) { return _mm512_mulhrs_epi16(s, _mm512_set1_epi16(256)); }

// The two-tap filter of pixel pairs interleaved as bytes, for a fraction other than 0 (whose
// taps fit signed bytes); the products' sum is exact in the multiply-add's saturating 16 bits.
VTL_AVX512 inline __m512i Taps2Bytes(__m512i pairs, __m512i taps) { return Round2(_mm512_maddubs_epi16(pairs, taps)); }

VTL_AVX512 inline __m512i Taps2Of(int frac) {
  return _mm512_set1_epi16(static_cast<int16_t>((16 * frac) << 8 | (128 - 16 * frac)));
}

// The two-tap filter between 16-bit rows a and b of 0..255 as a + ((b - a) 16 frac + 64) >> 7:
// a 128 taken out of the sum leaves the same quotient, and the rest, within -28560..28560,
// rounds by one rounding multiply by frac 4096 (at most 28672).
VTL_AVX512 inline __m512i Between(__m512i a, __m512i b, __m512i toward) {
  return _mm512_add_epi16(a, _mm512_mulhrs_epi16(_mm512_sub_epi16(b, a), toward));
}

VTL_AVX512 inline __m512i TowardOf(int frac) { return _mm512_set1_epi16(static_cast<int16_t>(frac * 4096)); }

struct Taps4Set {
  __m512i t0, t1, t2, t3, b01, b23;
  VTL_AVX512 explicit Taps4Set(const int16_t* B)
      : t0(_mm512_set1_epi16(B[0])),
        t1(_mm512_set1_epi16(B[1])),
        t2(_mm512_set1_epi16(B[2])),
        t3(_mm512_set1_epi16(B[3])),
        b01(_mm512_set1_epi16(static_cast<int16_t>(B[1] << 8 | (B[0] & 0xff)))),
        b23(_mm512_set1_epi16(static_cast<int16_t>(B[3] << 8 | (B[2] & 0xff)))) {}
};

// The rounded, clamped result of a four-tap sum of products s (wrapped to 16 bits): the
// shifted value is the rounded quotient plus 64, within 0..383, and a saturating subtraction
// of 64 clamps it below.
VTL_AVX512 inline __m512i Round4(__m512i s) {
  const __m512i q = _mm512_srli_epi16(_mm512_add_epi16(s, _mm512_set1_epi16(8256)), 7);
  return _mm512_min_epi16(_mm512_subs_epu16(q, _mm512_set1_epi16(64)), _mm512_set1_epi16(255));
}

// The four-tap filter in 16-bit lanes: every table's sum of products of pixels lies within
// -8160..40800, so the wrapped sum plus 8256 read unsigned is the true one plus 8256.
VTL_AVX512 inline __m512i Taps4(__m512i a, __m512i b, __m512i c, __m512i d, const Taps4Set& t) {
  return Round4(_mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(a, t.t0), _mm512_mullo_epi16(b, t.t1)),
                                 _mm512_add_epi16(_mm512_mullo_epi16(c, t.t2), _mm512_mullo_epi16(d, t.t3))));
}

// The same from byte pairs, for a fraction other than 0: every tap fits a signed byte and each
// pair's sum lies within -2040..31110, exact in the multiply-add's 16 bits.
VTL_AVX512 inline __m512i Taps4Bytes(__m512i p01, __m512i p23, const Taps4Set& t) {
  return Round4(_mm512_add_epi16(_mm512_maddubs_epi16(p01, t.b01), _mm512_maddubs_epi16(p23, t.b23)));
}

// The horizontal filters of four rows read from one pixel left of the block (four taps) or
// from the block (two taps).
VTL_AVX512 inline __m512i Horizontal4(__m512i x, const Taps4Set& t) {
  return Taps4Bytes(BytePairs<0>(x), BytePairs<2>(x), t);
}
VTL_AVX512 inline __m512i Horizontal2(__m512i x, __m512i taps) { return Taps2Bytes(BytePairs<0>(x), taps); }

// The block's rows in 32-byte stores: the routines that read a prediction read it 32 bytes at a
// time, and a load from part of a wider store waits for the store to complete.
VTL_AVX512 inline void Store(int16_t* out, __m512i lo, __m512i hi) {
  __m256i* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, _mm512_castsi512_si256(lo));
  _mm256_storeu_si256(o + 1, _mm512_extracti64x4_epi64(lo, 1));
  _mm256_storeu_si256(o + 2, _mm512_castsi512_si256(hi));
  _mm256_storeu_si256(o + 3, _mm512_extracti64x4_epi64(hi, 1));
}

// The first pass (the horizontal one, or the vertical one alone) runs as byte multiply-adds,
// whose taps must fit signed bytes: a fraction of 0 there (a whole-pixel step, which the codec
// never asks for) goes to the plain form.
VTL_AVX512 void PredictBlockAvx512(const uint8_t* p1, const uint8_t* p2, int16_t* out, int pitch, int xf, int yf,
                                   int bicubic, int set) {
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  const long P = pitch;
  if ((d == P ? yf : xf) == 0) {
    PredictBlockPlain(p1, p2, out, pitch, xf, yf, bicubic, set);
    return;
  }
  if (set < 0 || set > 16) set = 16;
  if (d == 1) {
    if (!bicubic) {
      const __m512i t = Taps2Of(xf);
      Store(out, Horizontal2(FourRows(p, P), t), Horizontal2(FourRows(p + 4 * P, P), t));
    } else {
      const Taps4Set t(kBicubicTaps + (set * 8 + xf) * 4);
      Store(out, Horizontal4(FourRows(p - 1, P), t), Horizontal4(FourRows(p + 4 * P - 1, P), t));
    }
    return;
  }
  if (d == P) {
    if (!bicubic) {
      // Rows 0..3, 4..7 and 8; the pairs of each row and the next interleaved as bytes.
      const __m512i x0 = FourRows(p, P), x1 = FourRows(p + 4 * P, P), x2 = OneRow(p + 8 * P);
      const __m512i t = Taps2Of(yf);
      Store(out, Taps2Bytes(_mm512_unpacklo_epi8(x0, RowsDown<1>(x0, x1)), t),
            Taps2Bytes(_mm512_unpacklo_epi8(x1, RowsDown<1>(x1, x2)), t));
    } else {
      // Rows -1..2, 3..6 and 7..9, read from one pixel left as the horizontal filter reads, then
      // moved to the block's first pixel.
      const __m512i x0 = _mm512_bsrli_epi128(FourRows(p - P - 1, P), 1);
      const __m512i x1 = _mm512_bsrli_epi128(FourRows(p + 3 * P - 1, P), 1);
      const __m512i x2 = _mm512_bsrli_epi128(ThreeRows(p + 7 * P - 1, P), 1);
      const Taps4Set t(kBicubicTaps + (set * 8 + yf) * 4);
      const __m512i lo = Taps4Bytes(_mm512_unpacklo_epi8(x0, RowsDown<1>(x0, x1)),
                                    _mm512_unpacklo_epi8(RowsDown<2>(x0, x1), RowsDown<3>(x0, x1)), t);
      const __m512i hi = Taps4Bytes(_mm512_unpacklo_epi8(x1, RowsDown<1>(x1, x2)),
                                    _mm512_unpacklo_epi8(RowsDown<2>(x1, x2), RowsDown<3>(x1, x2)), t);
      Store(out, lo, hi);
    }
    return;
  }
  if (d == P + 1 || d == P - 1) {
    if (d == P - 1) p -= 1;
    if (!bicubic) {
      // The horizontal pass on rows 0..3, 4..7 and 8, then the vertical one between each row and
      // the next.
      const __m512i th = Taps2Of(xf);
      const __m512i h0 = Horizontal2(FourRows(p, P), th), h1 = Horizontal2(FourRows(p + 4 * P, P), th),
                    h2 = Horizontal2(OneRow(p + 8 * P), th);
      const __m512i tv = TowardOf(yf);
      Store(out, Between(h0, RowsDown<1>(h0, h1), tv), Between(h1, RowsDown<1>(h1, h2), tv));
    } else {
      const Taps4Set th(kBicubicTaps + (set * 8 + xf) * 4), tv(kBicubicTaps + (set * 8 + yf) * 4);
      const __m512i h0 = Horizontal4(FourRows(p - P - 1, P), th), h1 = Horizontal4(FourRows(p + 3 * P - 1, P), th),
                    h2 = Horizontal4(ThreeRows(p + 7 * P - 1, P), th);
      Store(out, Taps4(h0, RowsDown<1>(h0, h1), RowsDown<2>(h0, h1), RowsDown<3>(h0, h1), tv),
            Taps4(h1, RowsDown<1>(h1, h2), RowsDown<2>(h1, h2), RowsDown<3>(h1, h2), tv));
    }
  }
  // Any other pointer pair: nothing is written.
}

}  // namespace

void InstallDspAvx512(DspRoutines* d) { d->PredictBlock = PredictBlockAvx512; }

}  // namespace vtl::vp6
