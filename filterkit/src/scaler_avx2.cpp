// AVX2 forms of the plane scaler's line routines: twice the SSE2 forms' width, with the same
// exact 32-bit sums, rounding, shift and saturating packs, so every form gives the plain
// routines' bytes. What does not fill a whole AVX2 step (the end of a line, the per-sample
// horizontal pass, repeating phases whose windows do not share a load) goes to the SSE2 forms.
//
// The file is compiled for the baseline processor; its functions are marked for AVX2 and
// file-local, and the set is reached only when the processor and the operating system support
// AVX2.
#include "filterkit/scaler_routines.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define VTL_AVX2 __attribute__((target("avx2")))

namespace {

// Two neighbouring weights as one 32-bit lane, in every lane.
VTL_AVX2 inline __m256i weight_pair(const int16_t* w) {
  return _mm256_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(w[1])) << 16) | static_cast<uint16_t>(w[0])));
}

VTL_AVX2 inline __m256i rounded(__m256i a) {
  return _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(16384)), 15);
}

// Thirty-two sums of sample pairs against one weight pair. `first` and `second` hold the byte
// pairs in the unpacked order of two rows interleaved: first the pairs of outputs 0-7 and
// 16-23, second those of 8-15 and 24-31 (each 128-bit half in order); the packs then leave the
// bytes in output order.
struct Sums32 {
  __m256i a[4];
  VTL_AVX2 Sums32() {
    for (auto& v : a) v = _mm256_setzero_si256();
  }
  VTL_AVX2 void add(__m256i first, __m256i second, __m256i weights) {
    const __m256i zero = _mm256_setzero_si256();
    a[0] = _mm256_add_epi32(a[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(first, zero), weights));
    a[1] = _mm256_add_epi32(a[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(first, zero), weights));
    a[2] = _mm256_add_epi32(a[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(second, zero), weights));
    a[3] = _mm256_add_epi32(a[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(second, zero), weights));
  }
  // The 32 bytes, packed half by half.
  VTL_AVX2 __m256i bytes() const {
    const __m256i lo = _mm256_packs_epi32(rounded(a[0]), rounded(a[1]));
    const __m256i hi = _mm256_packs_epi32(rounded(a[2]), rounded(a[3]));
    return _mm256_packus_epi16(lo, hi);
  }
};

VTL_AVX2 inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

VTL_AVX2 void vertical_avx2(const uint8_t* const* rows, const int16_t* w, int32_t taps, int32_t n, uint8_t* out) {
  int32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    Sums32 sums;
    for (int32_t j = 0; j < taps; j += 2) {
      const __m256i r0 = load32(rows[j] + x), r1 = load32(rows[j + 1] + x);
      // Interleaved in each half: the pairs of outputs 0-7 | 16-23, then 8-15 | 24-31.
      sums.add(_mm256_unpacklo_epi8(r0, r1), _mm256_unpackhi_epi8(r0, r1), weight_pair(w + j));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sums.bytes());
  }
  if (x < n) {
    const uint8_t* rest[64];
    for (int32_t j = 0; j < taps; ++j) rest[j] = rows[j] + x;
    sse2_scaler_routines()->vertical(rest, w, taps, n - x, out + x);
  }
}

// Output x reads line[2 x + j]: the pairs of tap pair (j, j + 1) for sixteen neighbouring
// outputs are 32 consecutive bytes. Loaded straight, a register holds the pairs of outputs 0-7
// | 8-15 and the next 16-23 | 24-31, so the packed bytes come out with their middle quarters
// swapped, which one permutation puts back.
VTL_AVX2 void halve_avx2(const uint8_t* line, const int16_t* w, int32_t taps, int32_t n, uint8_t* out) {
  int32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const uint8_t* p = line + 2 * x;
    Sums32 sums;
    for (int32_t j = 0; j < taps; j += 2) sums.add(load32(p + j), load32(p + j + 32), weight_pair(w + j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(sums.bytes(), 0xd8));
  }
  if (x < n) sse2_scaler_routines()->halve(line + 2 * x, w, taps, n - x, out + x);
}

// The four partial sums of one sample in each of a, b, c, d, added up: one sample per lane,
// in each half on its own.
VTL_AVX2 inline __m256i sum_lanes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
  const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
  return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

// Eight samples at p and eight at q, widened: p's in the low half, q's in the high one.
VTL_AVX2 inline __m256i two_windows(const uint8_t* p, const uint8_t* q) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
}

// Repeating phases whose windows of a whole period fit in eight samples from the period's
// first one (the SSE2 form's shared load), sixteen outputs a step: the low halves take outputs
// 0-7, the high halves 8-15. False when the windows do not fit; *done gets the outputs
// written, a whole number of periods.
template <int P>  // 2 or 4
VTL_AVX2 bool periodic_shared(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                              int32_t step, int32_t n, uint8_t* out, int32_t* done) {
  alignas(16) int16_t shifted[P][8];
  if (!shared_period_weights(first, phase, weights, P, shifted)) return false;
  __m256i w[P];
  for (int m = 0; m < P; ++m)
    w[m] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(shifted[m])));
  const uint8_t* p = line + first[0];
  // Windows g and g + 8 / P (outputs P g.. and 8 + P g..) in a register's halves.
  const int32_t apart = (8 / P) * step;
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256i s0, s1;
    if constexpr (P == 2) {
      const __m256i a = two_windows(p, p + apart), b = two_windows(p + step, p + step + apart);
      const __m256i c = two_windows(p + 2 * step, p + 2 * step + apart);
      const __m256i d = two_windows(p + 3 * step, p + 3 * step + apart);
      s0 = sum_lanes(_mm256_madd_epi16(a, w[0]), _mm256_madd_epi16(a, w[1]), _mm256_madd_epi16(b, w[0]),
                     _mm256_madd_epi16(b, w[1]));
      s1 = sum_lanes(_mm256_madd_epi16(c, w[0]), _mm256_madd_epi16(c, w[1]), _mm256_madd_epi16(d, w[0]),
                     _mm256_madd_epi16(d, w[1]));
    } else {
      const __m256i a = two_windows(p, p + apart), b = two_windows(p + step, p + step + apart);
      s0 = sum_lanes(_mm256_madd_epi16(a, w[0]), _mm256_madd_epi16(a, w[1]), _mm256_madd_epi16(a, w[2]),
                     _mm256_madd_epi16(a, w[3]));
      s1 = sum_lanes(_mm256_madd_epi16(b, w[0]), _mm256_madd_epi16(b, w[1]), _mm256_madd_epi16(b, w[2]),
                     _mm256_madd_epi16(b, w[3]));
    }
    // Halves: outputs 0-3, 4-7 | 8-11, 12-15 as words, then bytes 0-7 | 8-15 in each half's
    // low quarter.
    const __m256i words = _mm256_packs_epi32(rounded(s0), rounded(s1));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
    p += (16 / P) * step;
  }
  *done = x;
  return true;
}

VTL_AVX2 void periodic_avx2(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                            int32_t period, int32_t step, int32_t n, uint8_t* out) {
  int32_t x = 0;  // written by a shared pass, a whole number of periods
  if (period == 2) periodic_shared<2>(line, first, phase, weights, step, n, out, &x);
  if (period == 4) periodic_shared<4>(line, first, phase, weights, step, n, out, &x);
  if (x < n)
    sse2_scaler_routines()->periodic(line + step * (x / period), first, phase, weights, period, step, n - x, out + x);
}

}  // namespace

const ScalerRoutines* avx2_scaler_routines() {
  const ScalerRoutines* sse2 = sse2_scaler_routines();
  if (!sse2) return nullptr;
  // The per-sample horizontal pass reads a window per output: the SSE2 form's.
  static const ScalerRoutines set{&vertical_avx2, sse2->horizontal, &periodic_avx2, &halve_avx2};
  return &set;
}

#else

const ScalerRoutines* avx2_scaler_routines() { return nullptr; }

#endif
