// SSE2 forms of the vertical scaling routines: eight pixels across per step in 16-bit lanes,
// the remainder of a row through the plain routine, so every length gives the plain result.
#include <emmintrin.h>

#include <cstring>

#include "common/scale.h"

namespace vtl::vp6 {

namespace {

// Interleaving with zeros widens eight pixels to 16-bit lanes, giving the weighted sums headroom.
// Exactly eight bytes are read, hence the x + 8 <= len loops.
inline __m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }
// (a x + b y + 128) >> 8 with a + b = 256: at most 65408, so unsigned 16-bit lanes suffice.
inline __m128i W(int a, __m128i x, int b, __m128i y) {
  const __m128i s = _mm_add_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(static_cast<int16_t>(a))),
                                  _mm_mullo_epi16(y, _mm_set1_epi16(static_cast<int16_t>(b))));
  // The shift must be logical, since a sum above 32767 has its top bit set. With x = 0, y = 100, a
  // = 51 and b = 205 the lane gives (20500 + 128) >> 8 = 80.
  return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(128)), 8);
}

}  // namespace

// Output row i lies at source position 0.8 i, so row 1 takes 0.2 of source row 0 and 0.8 of row 1,
// or 51 and 205 out of 256. Row 4 blends towards the next group's first row, found at row 5.
void ScaleRowsUp4to5Sse2(uint8_t* b, int p, int len) {
  int x = 0;
  for (; x + 8 <= len; x += 8) {
    uint8_t* c = b + x;
    // All sources are loaded before the first store, because rows 1 to 3 are both input and
    // output.
    const __m128i r0 = Load8(c), r1 = Load8(c + p), r2 = Load8(c + 2 * p), r3 = Load8(c + 3 * p), r5 = Load8(c + 5 * p);
    Store8(c + p, W(51, r0, 205, r1));
    Store8(c + 2 * p, W(102, r1, 154, r2));
    Store8(c + 3 * p, W(154, r2, 102, r3));
    Store8(c + 4 * p, W(205, r3, 51, r5));
  }
  if (x < len) ScaleRowsUp4to5(b + x, p, len - x);
}

void ScaleRowsUp4to5LastSse2(uint8_t* b, int p, int len) {
  int x = 0;
  for (; x + 8 <= len; x += 8) {
    uint8_t* c = b + x;
    const __m128i r0 = Load8(c), r1 = Load8(c + p), r2 = Load8(c + 2 * p), r3 = Load8(c + 3 * p);
    Store8(c + p, W(51, r0, 205, r1));
    Store8(c + 2 * p, W(102, r1, 154, r2));
    Store8(c + 3 * p, W(154, r2, 102, r3));
    // No group follows, so row 5 is not read and the last source row is repeated.
    Store8(c + 4 * p, r3);
  }
  if (x < len) ScaleRowsUp4to5Last(b + x, p, len - x);
}

// Rows 1 to 4 fall at source positions 0.6, 1.2, 1.8 and 2.4, so rows 2 and 3 both blend source
// rows 1 and 2, with mirrored weights.
void ScaleRowsUp3to5Sse2(uint8_t* b, int p, int len) {
  int x = 0;
  for (; x + 8 <= len; x += 8) {
    uint8_t* c = b + x;
    const __m128i r0 = Load8(c), r1 = Load8(c + p), r2 = Load8(c + 2 * p), r5 = Load8(c + 5 * p);
    Store8(c + p, W(102, r0, 154, r1));
    Store8(c + 2 * p, W(205, r1, 51, r2));
    Store8(c + 3 * p, W(51, r1, 205, r2));
    Store8(c + 4 * p, W(154, r2, 102, r5));
  }
  if (x < len) ScaleRowsUp3to5(b + x, p, len - x);
}

void ScaleRowsUp3to5LastSse2(uint8_t* b, int p, int len) {
  int x = 0;
  for (; x + 8 <= len; x += 8) {
    uint8_t* c = b + x;
    const __m128i r0 = Load8(c), r1 = Load8(c + p), r2 = Load8(c + 2 * p);
    Store8(c + p, W(102, r0, 154, r1));
    Store8(c + 2 * p, W(205, r1, 51, r2));
    Store8(c + 3 * p, W(51, r1, 205, r2));
    Store8(c + 4 * p, r2);
  }
  if (x < len) ScaleRowsUp3to5Last(b + x, p, len - x);
}

// The byte average (a + b + 1) >> 1 equals the 128/128 weighting, so nothing is widened and
// sixteen pixels go per step.
void ScaleRowsUp1to2Sse2(uint8_t* b, int p, int len) {
  int x = 0;
  for (; x + 16 <= len; x += 16) {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * p + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + p + x), _mm_avg_epu8(r0, r2));
  }
  if (x < len) ScaleRowsUp1to2(b + x, p, len - x);
}

// Output rows sit at source positions 0, 1.25, 2.5 and 3.75: a copy, a 3:1 blend, an even average
// and a 1:3 blend, each rounded.
void ScaleRowsDown5to4Sse2(const uint8_t* s, int sp, uint8_t* d, int dp, int len) {
  int x = 0;
  const __m128i two = _mm_set1_epi16(2);
  for (; x + 8 <= len; x += 8) {
    const uint8_t* c = s + x;
    const __m128i s1 = Load8(c + sp), s2 = Load8(c + 2 * sp), s3 = Load8(c + 3 * sp), s4 = Load8(c + 4 * sp);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
    const __m128i d1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s1, _mm_set1_epi16(3)), s2), two), 2);
    const __m128i d3 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s4, _mm_set1_epi16(3)), s3), two), 2);
    Store8(d + dp + x, d1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * dp + x),
                     _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 2 * sp)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 3 * sp))));
    Store8(d + 3 * dp + x, d3);
  }
  if (x < len) ScaleRowsDown5to4(s + x, sp, d + x, dp, len - x);
}

// Output rows sit at source positions 0, 5/3 and 10/3; the thirds become 85 and 171, which still
// add up to 256.
void ScaleRowsDown5to3Sse2(const uint8_t* s, int sp, uint8_t* d, int dp, int len) {
  int x = 0;
  for (; x + 8 <= len; x += 8) {
    const uint8_t* c = s + x;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
    Store8(d + dp + x, W(85, Load8(c + sp), 171, Load8(c + 2 * sp)));
    Store8(d + 2 * dp + x, W(171, Load8(c + 3 * sp), 85, Load8(c + 4 * sp)));
  }
  if (x < len) ScaleRowsDown5to3(s + x, sp, d + x, dp, len - x);
}

void ScaleRowsDown2to1FilteredSse2(const uint8_t* s, int sp, uint8_t* d, int dp, int len) {
  int x = 0;
  for (; x + 8 <= len; x += 8) {
    // The rows above and below s must be readable. The largest sum is 3 * 510 + 2550 + 8 = 4088,
    // which gives 255.
    const __m128i up = Load8(s + x - sp), mid = Load8(s + x), down = Load8(s + x + sp);
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(up, down), _mm_set1_epi16(3)),
                                      _mm_mullo_epi16(mid, _mm_set1_epi16(10)));
    Store8(d + x, _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(8)), 4));
  }
  if (x < len) ScaleRowsDown2to1Filtered(s + x, sp, d + x, dp, len - x);
}

const ScalerSlots& Sse2Scalers() {
  static const ScalerSlots k = [] {
    // Starting from the plain set keeps the plain routine in slots without an SSE2 form here, such
    // as the horizontal ones and the 2 to 3 groups.
    ScalerSlots s = PlainScalers();
    s.ScaleRowsUp4to5 = ScaleRowsUp4to5Sse2;
    s.ScaleRowsUp4to5Last = ScaleRowsUp4to5LastSse2;
    s.ScaleRowsUp3to5 = ScaleRowsUp3to5Sse2;
    s.ScaleRowsUp3to5Last = ScaleRowsUp3to5LastSse2;
    s.ScaleRowsUp1to2 = ScaleRowsUp1to2Sse2;
    s.ScaleRowsDown5to4 = ScaleRowsDown5to4Sse2;
    s.ScaleRowsDown5to3 = ScaleRowsDown5to3Sse2;
    s.ScaleRowsDown2to1Filtered = ScaleRowsDown2to1FilteredSse2;
    return s;
  }();
  return k;
}

}  // namespace vtl::vp6
