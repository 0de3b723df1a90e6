// AVX2 form of the codec's block prediction: two rows of the block in each register, with the
// SSE2 form's 16-bit arithmetic, so it gives the plain form's result.
//
// The file is compiled for the baseline processor; every function here is marked VTL_AVX2 and
// file-local, and the prediction is reached only through the routine table InstallRoutines
// fills when the processor and the operating system support AVX2.
#include <immintrin.h>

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

struct Taps2Set {
  __m256i t0, t1;
  VTL_AVX2 explicit Taps2Set(int frac)
      : t0(_mm256_set1_epi16(static_cast<int16_t>(128 - 16 * frac))),
        t1(_mm256_set1_epi16(static_cast<int16_t>(16 * frac))) {}
};

VTL_AVX2 inline __m256i Taps2(__m256i a, __m256i b, const Taps2Set& t) {
  const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(a, t.t0), _mm256_mullo_epi16(b, t.t1));
  return _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(64)), 7);
}

struct Taps4Set {
  __m256i t0, t1, t2, t3;
  VTL_AVX2 explicit Taps4Set(const int16_t* B)
      : t0(_mm256_set1_epi16(B[0])), t1(_mm256_set1_epi16(B[1])), t2(_mm256_set1_epi16(B[2])),
        t3(_mm256_set1_epi16(B[3])) {}
};

// The four-tap filter in 16-bit lanes, exact for the reason the SSE2 form's is: every table's
// sum of products of pixels lies within -8160..40800, so the wrapped sum plus 8256 read
// unsigned is the true one plus 8256.
VTL_AVX2 inline __m256i Taps4(__m256i a, __m256i b, __m256i c, __m256i d, const Taps4Set& t) {
  const __m256i s = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, t.t0), _mm256_mullo_epi16(b, t.t1)),
                                     _mm256_add_epi16(_mm256_mullo_epi16(c, t.t2), _mm256_mullo_epi16(d, t.t3)));
  const __m256i q =
      _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(8256)), 7), _mm256_set1_epi16(64));
  return _mm256_min_epi16(_mm256_max_epi16(q, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// The horizontal four-tap filter of rows s and s + pitch.
VTL_AVX2 inline __m256i Horizontal4(const uint8_t* s, long pitch, const Taps4Set& t) {
  const __m256i x = TwoRows16(s - 1, pitch);
  return Taps4(Window<0>(x), Window<1>(x), Window<2>(x), Window<3>(x), t);
}

VTL_AVX2 inline __m256i Horizontal2(const uint8_t* s, long pitch, const Taps2Set& t) {
  const __m256i x = TwoRows16(s, pitch);
  return Taps2(Window<0>(x), Window<1>(x), t);
}

VTL_AVX2 void PredictBlockAvx2(const uint8_t* p1, const uint8_t* p2, int16_t* out, int pitch, int xf, int yf,
                               int bicubic, int set) {
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  if (set < 0 || set > 16) set = 16;
  __m256i* o = reinterpret_cast<__m256i*>(out);
  const long P = pitch;
  if (d == 1) {
    if (!bicubic) {
      const Taps2Set t(xf);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Horizontal2(p + 2 * r * P, P, t));
    } else {
      const Taps4Set t(kBicubicTaps + (set * 8 + xf) * 4);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Horizontal4(p + 2 * r * P, P, t));
    }
    return;
  }
  if (d == P) {
    // Each row once as 16-bit lanes (w), then the pairs of neighbouring rows (v[k]: w[k] and
    // w[k + 1]).
    __m128i w[11];
    __m256i v[10];
    if (!bicubic) {
#pragma GCC unroll 9
      for (int k = 0; k < 9; ++k) w[k] = Row8(p + k * P);
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) v[k] = Pair(w[k], w[k + 1]);
      const Taps2Set t(yf);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Taps2(v[2 * r], v[2 * r + 1], t));
    } else {
#pragma GCC unroll 11
      for (int k = 0; k < 11; ++k) w[k] = Row8(p + (k - 1) * P);
#pragma GCC unroll 10
      for (int k = 0; k < 10; ++k) v[k] = Pair(w[k], w[k + 1]);
      const Taps4Set t(kBicubicTaps + (set * 8 + yf) * 4);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r)
        _mm256_storeu_si256(o + r, Taps4(v[2 * r], v[2 * r + 1], v[2 * r + 2], v[2 * r + 3], t));
    }
    return;
  }
  if (d == P + 1 || d == P - 1) {
    if (d == P - 1) p -= 1;
    // The horizontal pass's rows in even pairs (e[k]: rows 2k and 2k + 1) and the odd pairs
    // between them; the last even pair repeats its one row that is needed.
    if (!bicubic) {
      const Taps2Set th(xf), tv(yf);
      __m256i e[5];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) e[k] = Horizontal2(p + 2 * k * P, P, th);
      e[4] = Horizontal2(p + 8 * P, 0, th);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Taps2(e[r], OddPair(e[r], e[r + 1]), tv));
    } else {
      const Taps4Set th(kBicubicTaps + (set * 8 + xf) * 4), tv(kBicubicTaps + (set * 8 + yf) * 4);
      __m256i e[6];
#pragma GCC unroll 5
      for (int k = 0; k < 5; ++k) e[k] = Horizontal4(p + (2 * k - 1) * P, P, th);
      e[5] = Horizontal4(p + 9 * P, 0, th);
      __m256i odd[5];
#pragma GCC unroll 5
      for (int k = 0; k < 5; ++k) odd[k] = OddPair(e[k], e[k + 1]);
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) _mm256_storeu_si256(o + r, Taps4(e[r], odd[r], e[r + 1], odd[r + 1], tv));
    }
  }
  // Any other pointer pair: nothing is written.
}

}  // namespace

void InstallDspAvx2(DspRoutines* d) { d->PredictBlock = PredictBlockAvx2; }

}  // namespace vtl::vp6
