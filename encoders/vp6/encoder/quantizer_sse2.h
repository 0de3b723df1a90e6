// The SSE2 quantisers' shared first step.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "common/tables.h"
#include "encoder/quantizer.h"

namespace vtl::vp6 {

// The mask of the positions outside the narrowest dead zone, sixteen coefficients a step. Every
// other position is a dead-zone hit whatever the zero run before it, as the zone only widens
// along a run. Most blocks have none past the DC, and only the candidates' magnitudes are ever
// formed (QuantisedMagnitude).
inline uint64_t DeadZoneCandidatesSse2(const QuantiserRecord* q, const int16_t* c) {
  const __m128i below = _mm_set1_epi16(static_cast<int16_t>(q->ac_zero_bin_by_run[0] - 1));
  const __m128i zero = _mm_setzero_si128();
  uint64_t candidates = 0;
#pragma GCC unroll 4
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

// One position's quantised magnitude as the 16-bit vector arithmetic forms it, with the luma
// rounding (the chroma rounding is the same table): a 16-bit sum with the rounding and the
// unsigned high half of its product with the multiplier.
inline int QuantisedMagnitude(const QuantiserRecord* q, int a) {
  const uint32_t sum = static_cast<uint16_t>(a + q->ac_rounding_y);
  return static_cast<int>((sum * static_cast<uint16_t>(q->ac_multiplier)) >> 16);
}

// Natural position -> zigzag index. (kZigzag is constant-initialised, so it is ready before
// this table is built.)
struct NaturalToZigzag {
  uint8_t v[64];
  NaturalToZigzag() {
    for (int k = 0; k < 64; ++k) v[kZigzag[k]] = static_cast<uint8_t>(k);
  }
};
inline const NaturalToZigzag kNaturalToZigzag;

// A mask of natural positions as the mask of their zigzag indices.
inline uint64_t InZigzagOrder(uint64_t natural) {
  uint64_t zigzag = 0;
  for (; natural; natural &= natural - 1) zigzag |= uint64_t{1} << kNaturalToZigzag.v[__builtin_ctzll(natural)];
  return zigzag;
}

}  // namespace vtl::vp6
