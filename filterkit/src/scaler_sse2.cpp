// SSE2 forms of the plane scaler's line routines. Sums are exact 32-bit integer sums (pmaddwd
// of 16-bit weights and zero-extended samples), then rounded, shifted and clamped by packing
// with saturation, which is the plain clamp to 0..255; the ends of a line go to the plain
// routines, so every length gives the plain routines' bytes.
#include "filterkit/scaler_routines.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

namespace {

// Two neighbouring weights as one 32-bit lane, for pmaddwd against sample pairs.
inline __m128i weight_pair(const int16_t* w) {
  return _mm_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(w[1])) << 16) | static_cast<uint16_t>(w[0])));
}

// Rounds, shifts and packs eight 32-bit sums (four in a, four in b) to bytes in the low half.
inline __m128i finish8(__m128i a, __m128i b) {
  const __m128i round = _mm_set1_epi32(16384);
  a = _mm_srai_epi32(_mm_add_epi32(a, round), 15);
  b = _mm_srai_epi32(_mm_add_epi32(b, round), 15);
  const __m128i words = _mm_packs_epi32(a, b);
  return _mm_packus_epi16(words, words);
}

// Sixteen sums of sample pairs against one weight pair: `first` holds the byte pairs of
// sums 0..7, `second` those of sums 8..15, each pair as two neighbouring bytes.
struct Sums16 {
  __m128i a[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  void add(__m128i first, __m128i second, __m128i weights) {
    const __m128i zero = _mm_setzero_si128();
    a[0] = _mm_add_epi32(a[0], _mm_madd_epi16(_mm_unpacklo_epi8(first, zero), weights));
    a[1] = _mm_add_epi32(a[1], _mm_madd_epi16(_mm_unpackhi_epi8(first, zero), weights));
    a[2] = _mm_add_epi32(a[2], _mm_madd_epi16(_mm_unpacklo_epi8(second, zero), weights));
    a[3] = _mm_add_epi32(a[3], _mm_madd_epi16(_mm_unpackhi_epi8(second, zero), weights));
  }
  void store(uint8_t* out) const {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), finish8(a[0], a[1]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8), finish8(a[2], a[3]));
  }
};

void vertical_sse2(const uint8_t* const* rows, const int16_t* w, int32_t taps, int32_t n, uint8_t* out) {
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    Sums16 sums;
    for (int32_t j = 0; j < taps; j += 2) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + x));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j + 1] + x));
      // Interleaved, the two rows give the sample pair of every output.
      sums.add(_mm_unpacklo_epi8(r0, r1), _mm_unpackhi_epi8(r0, r1), weight_pair(w + j));
    }
    sums.store(out + x);
  }
  if (x < n) {
    const uint8_t* rest[64];
    for (int32_t j = 0; j < taps; ++j) rest[j] = rows[j] + x;
    plain_scaler_routines().vertical(rest, w, taps, n - x, out + x);
  }
}

// The four partial sums of one sample in each of a, b, c, d, added up: one sample per lane.
inline __m128i sum_lanes(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// Partial sums of one output sample: eight taps from p against eight weights.
inline __m128i taps8_with(const uint8_t* p, __m128i w) {
  return _mm_madd_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128()),
                        w);
}
inline __m128i taps8(const uint8_t* p, const int16_t* w) {
  return taps8_with(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}

inline __m128i taps_wide(const uint8_t* p, const int16_t* w, int32_t wide) {
  __m128i a = taps8(p, w);
  for (int32_t j = 8; j < wide; j += 8) a = _mm_add_epi32(a, taps8(p + j, w + j));
  return a;
}

void horizontal_sse2(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                     int32_t wide, int32_t n, uint8_t* out) {
  int32_t x = 0;
  if (wide == 8) {
    // Filters of up to eight taps (reductions up to 2:1) in one multiply-add per sample.
    for (; x + 8 <= n; x += 8) {
      __m128i s[2];
      for (int h = 0; h < 2; ++h) {
        const int32_t b = x + 4 * h;
        s[h] = sum_lanes(taps8(line + first[b], weights + phase[b] * 8),
                         taps8(line + first[b + 1], weights + phase[b + 1] * 8),
                         taps8(line + first[b + 2], weights + phase[b + 2] * 8),
                         taps8(line + first[b + 3], weights + phase[b + 3] * 8));
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), finish8(s[0], s[1]));
    }
  } else {
    for (; x + 8 <= n; x += 8) {
      __m128i s[2];
      for (int h = 0; h < 2; ++h) {
        const int32_t b = x + 4 * h;
        s[h] = sum_lanes(taps_wide(line + first[b], weights + phase[b] * wide, wide),
                         taps_wide(line + first[b + 1], weights + phase[b + 1] * wide, wide),
                         taps_wide(line + first[b + 2], weights + phase[b + 2] * wide, wide),
                         taps_wide(line + first[b + 3], weights + phase[b + 3] * wide, wide));
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), finish8(s[0], s[1]));
    }
  }
  if (x < n) plain_scaler_routines().horizontal(line, first + x, phase + x, weights, wide, n - x, out + x);
}

// When the windows of a whole period fit in eight samples from the period's first one, a
// single load serves every output of the period: each weight row is moved to its output's
// place in the window (shifted[m]). False when they do not fit.
template <int P>  // 2 or 4
bool periodic_shared(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                     int32_t step, int32_t n, uint8_t* out, int32_t* done) {
  alignas(16) int16_t shifted[P][8];
  if (!shared_period_weights(first, phase, weights, P, shifted)) return false;
  __m128i w[P];
  for (int m = 0; m < P; ++m) w[m] = _mm_load_si128(reinterpret_cast<const __m128i*>(shifted[m]));
  const uint8_t* p = line + first[0];
  auto window = [&](int32_t g) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + g * step)), _mm_setzero_si128());
  };
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    __m128i s0, s1;
    if constexpr (P == 2) {
      const __m128i a = window(0), b = window(1), c = window(2), d = window(3);
      s0 =
          sum_lanes(_mm_madd_epi16(a, w[0]), _mm_madd_epi16(a, w[1]), _mm_madd_epi16(b, w[0]), _mm_madd_epi16(b, w[1]));
      s1 =
          sum_lanes(_mm_madd_epi16(c, w[0]), _mm_madd_epi16(c, w[1]), _mm_madd_epi16(d, w[0]), _mm_madd_epi16(d, w[1]));
    } else {
      const __m128i a = window(0), b = window(1);
      s0 =
          sum_lanes(_mm_madd_epi16(a, w[0]), _mm_madd_epi16(a, w[1]), _mm_madd_epi16(a, w[2]), _mm_madd_epi16(a, w[3]));
      s1 =
          sum_lanes(_mm_madd_epi16(b, w[0]), _mm_madd_epi16(b, w[1]), _mm_madd_epi16(b, w[2]), _mm_madd_epi16(b, w[3]));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), finish8(s0, s1));
    p += (8 / P) * step;
  }
  *done = x;
  return true;
}

// The period's weight rows stay in registers; four outputs later every pointer has moved by
// the same number of samples.
void periodic_sse2(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                   int32_t period, int32_t step, int32_t n, uint8_t* out) {
  int32_t x = 0;
  if ((period == 2 && periodic_shared<2>(line, first, phase, weights, step, n, out, &x)) ||
      (period == 4 && periodic_shared<4>(line, first, phase, weights, step, n, out, &x))) {
    // done up to x
  } else if (period == 1 || period == 2 || period == 4) {
    __m128i w[4];
    const uint8_t* p[4];
    for (int k = 0; k < 4; ++k) {
      const int32_t m = k % period;
      w[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + phase[m] * 8));
      p[k] = line + first[m] + step * (k / period);
    }
    const int32_t advance = step * (4 / period);
    for (; x + 8 <= n; x += 8) {
      const __m128i s0 =
          sum_lanes(taps8_with(p[0], w[0]), taps8_with(p[1], w[1]), taps8_with(p[2], w[2]), taps8_with(p[3], w[3]));
      const __m128i s1 = sum_lanes(taps8_with(p[0] + advance, w[0]), taps8_with(p[1] + advance, w[1]),
                                   taps8_with(p[2] + advance, w[2]), taps8_with(p[3] + advance, w[3]));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), finish8(s0, s1));
      for (int k = 0; k < 4; ++k) p[k] += 2 * advance;
    }
  }
  // x is a whole number of periods here.
  if (x < n)
    plain_scaler_routines().periodic(line + step * (x / period), first, phase, weights, period, step, n - x, out + x);
}

// Output x reads line[2 x + j]: the samples of tap pair (j, j + 1) for eight neighbouring
// outputs are sixteen consecutive bytes, already in pmaddwd's pair order once widened.
void halve_sse2(const uint8_t* line, const int16_t* w, int32_t taps, int32_t n, uint8_t* out) {
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const uint8_t* p = line + 2 * x;
    Sums16 sums;
    for (int32_t j = 0; j < taps; j += 2)
      sums.add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)),
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 16)), weight_pair(w + j));
    sums.store(out + x);
  }
  if (x < n) plain_scaler_routines().halve(line + 2 * x, w, taps, n - x, out + x);
}

const ScalerRoutines kSse2{&vertical_sse2, &horizontal_sse2, &periodic_sse2, &halve_sse2};

}  // namespace

const ScalerRoutines* sse2_scaler_routines() { return &kSse2; }

#else

const ScalerRoutines* sse2_scaler_routines() { return nullptr; }

#endif
