// SSE2 and AVX2 forms of the coding quantiser with both outputs (quantizer.h).
#include <immintrin.h>

#include "encoder/quantizer.h"
#include "encoder/quantizer_sse2.h"

namespace vtl::vp6 {

namespace {

// Both outputs cleared with eight vector stores each. (The compiler would otherwise turn the
// stores of a known zero into a loop of narrower general-register stores; the empty asm hides
// the value from it.)
inline void Clear64Pair(int16_t* a, int16_t* b) {
  __m128i zero = _mm_setzero_si128();
  asm("" : "+x"(zero));
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 8 * i), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * i), zero);
  }
}

// The quantiser's walk over the candidates, shared by the SSE2 and AVX2 forms: Candidates
// gives the mask of the positions outside the narrowest dead zone (DeadZoneCandidatesSse2's),
// Clear zeroes both outputs.
template <uint64_t (*Candidates)(const QuantiserRecord*, const int16_t*), void (*Clear)(int16_t*, int16_t*)>
__attribute__((always_inline)) inline uint64_t QuantizeBothWith(const QuantiserRecord* q, const int16_t* c, int16_t* zz,
                                                                int16_t* nat, uint32_t* nonzero) {
  // Only the candidates outside the narrowest dead zone are walked, in zigzag order, against
  // the zone of their run, and only their magnitudes are formed.
  uint64_t candidates = Candidates(q, c) & ~uint64_t{1};
  Clear(zz, nat);
  uint64_t mask = 0;
  const int v = c[0];
  int last = -1;  // zigzag index of the last position outside its dead zone (-1: none yet)
  if (v >= q->dc_zero_bin || v <= -q->dc_zero_bin) {
    const int l = ((v < 0 ? -v : v) + q->dc_rounding) * q->dc_multiplier >> 16;
    zz[0] = nat[0] = static_cast<int16_t>(v < 0 ? -l : l);
    last = 0;
    if (l) {
      mask = 1;
      if (nonzero) nonzero[0]++;
    }
  }
  for (uint64_t inZigzag = InZigzagOrder(candidates); inZigzag; inZigzag &= inZigzag - 1) {
    const int k = __builtin_ctzll(inZigzag);
    const int r = k - last - 1;
    const int n = kZigzag[k];
    const int x = c[n];
    const int a = x < 0 ? -x : x;
    if (a < q->ac_zero_bin_by_run[r > 63 ? 63 : r]) continue;
    last = k;
    const int l = QuantisedMagnitude(q, a);
    if (!l) continue;
    zz[k] = nat[n] = static_cast<int16_t>(x < 0 ? -l : l);
    mask |= uint64_t{1} << k;
    if (nonzero) nonzero[k]++;
  }
  return mask;
}

#define VTL_AVX2 __attribute__((target("avx2")))

// The AVX2 forms of the first step and of the clearing: 32 coefficients and 32 bytes a step.
VTL_AVX2 inline uint64_t DeadZoneCandidatesAvx2(const QuantiserRecord* q, const int16_t* c) {
  const __m256i below = _mm256_set1_epi16(static_cast<int16_t>(q->ac_zero_bin_by_run[0] - 1));
  uint64_t candidates = 0;
#pragma GCC unroll 2
  for (int i = 0; i < 64; i += 32) {
    // |v| with -32768 left negative, as the SSE2 form's max(v, -v) leaves it.
    const __m256i a0 = _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
    const __m256i a1 = _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i + 16)));
    // The pack interleaves the 128-bit halves; the permutation puts the bytes back in order.
    const __m256i m = _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_cmpgt_epi16(a0, below), _mm256_cmpgt_epi16(a1, below)), 0xd8);
    candidates |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m))) << i;
  }
  return candidates;
}

VTL_AVX2 inline void Clear64PairAvx2(int16_t* a, int16_t* b) {
  __m256i zero = _mm256_setzero_si256();
  asm("" : "+x"(zero));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 16 * i), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 16 * i), zero);
  }
}

}  // namespace

uint64_t QuantizeBlockBothSse2(const QuantiserRecord* q, const int16_t* c, int16_t* zz, int16_t* nat, int /*block*/,
                               uint32_t* nonzero) {
  return QuantizeBothWith<DeadZoneCandidatesSse2, Clear64Pair>(q, c, zz, nat, nonzero);
}

VTL_AVX2 uint64_t QuantizeBlockBothAvx2(const QuantiserRecord* q, const int16_t* c, int16_t* zz, int16_t* nat,
                                        int /*block*/, uint32_t* nonzero) {
  return QuantizeBothWith<DeadZoneCandidatesAvx2, Clear64PairAvx2>(q, c, zz, nat, nonzero);
}

}  // namespace vtl::vp6
