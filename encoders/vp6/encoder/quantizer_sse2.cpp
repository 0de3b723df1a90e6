// SSE2 form of the coding quantiser with both outputs (quantizer.h).
#include <emmintrin.h>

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

}  // namespace

uint64_t QuantizeBlockBothSse2(const QuantiserRecord* q, const int16_t* c, int16_t* zz, int16_t* nat, int /*block*/,
                               uint32_t* nonzero) {
  // Only the candidates outside the narrowest dead zone are walked, in zigzag order, against
  // the zone of their run, and only their magnitudes are formed.
  uint64_t candidates = DeadZoneCandidatesSse2(q, c) & ~uint64_t{1};
  Clear64Pair(zz, nat);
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

}  // namespace vtl::vp6
