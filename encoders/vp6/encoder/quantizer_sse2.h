// The SSE2 quantisers' shared first step.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "encoder/quantizer.h"

namespace vtl::vp6 {

// All 64 magnitudes quantised at once with the luma rounding (the chroma rounding is the same
// table) into `mag`; returns the mask of the positions outside the narrowest dead zone. Every
// other position is a dead-zone hit whatever the zero run before it, as the zone only widens
// along a run.
inline uint64_t QuantiseMagnitudesSse2(const QuantiserRecord* q, const int16_t* c, uint16_t* mag) {
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>(q->ac_rounding_y));
  const __m128i mult = _mm_set1_epi16(static_cast<int16_t>(q->ac_multiplier));
  const __m128i below = _mm_set1_epi16(static_cast<int16_t>(q->ac_zero_bin_by_run[0] - 1));
  uint64_t candidates = 0;
  for (int i = 0; i < 8; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i * 8));
    const __m128i a = _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
    _mm_store_si128(reinterpret_cast<__m128i*>(mag + i * 8), _mm_mulhi_epu16(_mm_add_epi16(a, round), mult));
    const __m128i m = _mm_cmpgt_epi16(a, below);
    candidates |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_packs_epi16(m, _mm_setzero_si128())) & 0xff) << (8 * i);
  }
  return candidates;
}

// The mask of the positions outside the narrowest dead zone alone, sixteen coefficients a step:
// most blocks have none past the DC, and their magnitudes are then never needed.
inline uint64_t DeadZoneCandidatesSse2(const QuantiserRecord* q, const int16_t* c) {
  const __m128i below = _mm_set1_epi16(static_cast<int16_t>(q->ac_zero_bin_by_run[0] - 1));
  const __m128i zero = _mm_setzero_si128();
  uint64_t candidates = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 8));
    const __m128i a0 = _mm_max_epi16(v0, _mm_sub_epi16(zero, v0));
    const __m128i a1 = _mm_max_epi16(v1, _mm_sub_epi16(zero, v1));
    const __m128i m = _mm_packs_epi16(_mm_cmpgt_epi16(a0, below), _mm_cmpgt_epi16(a1, below));
    candidates |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(m))) << i;
  }
  return candidates;
}

// One position's magnitude as QuantiseMagnitudesSse2 forms it: a 16-bit sum with the rounding
// and the unsigned high half of its product with the multiplier.
inline int QuantisedMagnitude(const QuantiserRecord* q, int a) {
  const uint32_t sum = static_cast<uint16_t>(a + q->ac_rounding_y);
  return static_cast<int>((sum * static_cast<uint16_t>(q->ac_multiplier)) >> 16);
}

}  // namespace vtl::vp6
