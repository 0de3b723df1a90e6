// SSE2 and AVX2 forms of the coding quantiser with both outputs (quantizer.h).
#include <immintrin.h>

#include <cstring>
#include <type_traits>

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

// The DC level into both outputs (cleared before); returns the zigzag index of the last
// position outside its dead zone so far: 0, or -1 for a DC inside its own.
inline int QuantizeDc(const QuantiserRecord* q, int v, int16_t* zz, int16_t* nat, uint32_t* nonzero, uint64_t* mask) {
  if (v < q->dc_zero_bin && v > -q->dc_zero_bin) return -1;
  const int l = ((v < 0 ? -v : v) + q->dc_rounding) * q->dc_multiplier >> 16;
  zz[0] = nat[0] = static_cast<int16_t>(v < 0 ? -l : l);
  if (l) {
    *mask = 1;
    if (nonzero) nonzero[0]++;
  }
  return 0;
}

// The SSE2 form walks the candidates outside the narrowest dead zone
// (DeadZoneCandidatesSse2's) in zigzag order against the zone of their run, and forms only
// their magnitudes.
inline uint64_t QuantizeBothSse2(const QuantiserRecord* q, const int16_t* c, int16_t* zz, int16_t* nat,
                                 uint32_t* nonzero) {
  const uint64_t candidates = DeadZoneCandidatesSse2(q, c) & ~uint64_t{1};
  Clear64Pair(zz, nat);
  uint64_t mask = 0;
  int last = QuantizeDc(q, c[0], zz, nat, nonzero, &mask);
  for (uint64_t inZigzag = InZigzagOrder(candidates); inZigzag; inZigzag &= inZigzag - 1) {
    const int k = __builtin_ctzll(inZigzag);
    const int r = k - last - 1;
    const int n = kZigzag[k];
    const int x = c[n];
    const int a = x < 0 ? -x : x;
    // r is at most 63 (k 63 after a DC in its dead zone).
    if (a < q->ac_zero_bin_by_run[r]) continue;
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

// Byte shuffles that gather the AVX2 quantiser's candidate bytes into zigzag order: half h
// forms zigzag indices 32h..32h+31 as the OR of four shuffles, shuffle s taking bytes from
// source s, a 128-bit half of the packed comparisons repeated in both halves (sources 0 and 1:
// the low and high half of positions 0-31's, 2 and 3: of positions 32-63's). Within a packed
// half the bytes are positions 0-7 and 16-23 (low) or 8-15 and 24-31 (high), each plus 32 in
// sources 2 and 3. A byte with its top bit set gives zero.
struct ZigzagShuffleTable {
  __m256i v[2][4];
  ZigzagShuffleTable() {
    alignas(32) uint8_t bytes[2][4][32];
    std::memset(bytes, 0x80, sizeof(bytes));
    for (int k = 0; k < 64; ++k) {
      const int n = kZigzag[k], m = n % 32;
      const int source = (n / 32) * 2 + (m / 8) % 2;
      bytes[k / 32][source][k % 32] = static_cast<uint8_t>(m < 16 ? m % 8 : 8 + m % 8);
    }
    std::memcpy(v, bytes, sizeof(v));
  }
};
inline const ZigzagShuffleTable kZigzagShuffles;

// The AVX2 clearing: 32 bytes a step.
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
  return QuantizeBothSse2(q, c, zz, nat, nonzero);
}

// The AVX2 form, where a block has candidates past the DC, forms every position's magnitude and
// signed level at once (a few vector instructions for all 64), so that the walk over the
// candidates only compares and stores; the candidates' mask comes into zigzag order by byte shuffles (ZigzagShuffles).
VTL_AVX2 uint64_t QuantizeBlockBothAvx2(const QuantiserRecord* q, const int16_t* c, int16_t* zz, int16_t* nat,
                                        int /*block*/, uint32_t* nonzero) {
  const __m256i below = _mm256_set1_epi16(static_cast<int16_t>(q->ac_zero_bin_by_run[0] - 1));
  const __m256i rounding =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q->ac_rounding_y_x8)));
  const __m256i multiplier =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q->ac_multiplier_x8)));
  __m256i v[4], a[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * i));
    // |v| with -32768 left negative (never a candidate), as the SSE2 form's max(v, -v) leaves it.
    a[i] = _mm256_abs_epi16(v[i]);
  }
  // Bytes of positions 0-7 and 16-23 in the low half, 8-15 and 24-31 in the high half (and
  // the same 32 higher in the second).
  const __m256i packed[2] = {_mm256_packs_epi16(_mm256_cmpgt_epi16(a[0], below), _mm256_cmpgt_epi16(a[1], below)),
                             _mm256_packs_epi16(_mm256_cmpgt_epi16(a[2], below), _mm256_cmpgt_epi16(a[3], below))};
  Clear64PairAvx2(zz, nat);
  uint64_t mask = 0;
  int last = QuantizeDc(q, c[0], zz, nat, nonzero, &mask);
  // Most blocks have no candidate past the DC (its byte is the low one).
  if (!((static_cast<uint32_t>(_mm256_movemask_epi8(packed[0])) & ~1u) | _mm256_movemask_epi8(packed[1]))) return mask;
  alignas(32) int16_t magnitude[64], level[64];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(magnitude + 16 * i), a[i]);
    // QuantisedMagnitude's 16-bit sum and unsigned high product, with v's sign.
    _mm256_store_si256(reinterpret_cast<__m256i*>(level + 16 * i),
                       _mm256_sign_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(a[i], rounding), multiplier), v[i]));
  }
  const __m256i source[4] = {
      _mm256_permute2x128_si256(packed[0], packed[0], 0x00), _mm256_permute2x128_si256(packed[0], packed[0], 0x11),
      _mm256_permute2x128_si256(packed[1], packed[1], 0x00), _mm256_permute2x128_si256(packed[1], packed[1], 0x11)};
  uint64_t inZigzag = 0;
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    const __m256i* shuffle = kZigzagShuffles.v[half];
    const __m256i z = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(source[0], shuffle[0]), _mm256_shuffle_epi8(source[1], shuffle[1])),
        _mm256_or_si256(_mm256_shuffle_epi8(source[2], shuffle[2]), _mm256_shuffle_epi8(source[3], shuffle[3])));
    inZigzag |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(z))) << (32 * half);
  }
  const auto walk = [&](auto counted) VTL_AVX2 {
    for (uint64_t left = inZigzag & ~uint64_t{1}; left; left &= left - 1) {
      const int k = __builtin_ctzll(left);
      const int n = kZigzag[k];
      // The run before k is at most 63 (k 63 after a DC in its dead zone).
      if (magnitude[n] < q->ac_zero_bin_by_run[k - last - 1]) continue;
      last = k;
      const int16_t l = level[n];
      if (!l) continue;
      zz[k] = nat[n] = l;
      mask |= uint64_t{1} << k;
      if constexpr (decltype(counted)::value) nonzero[k]++;
    }
  };
  if (nonzero)
    walk(std::true_type{});
  else
    walk(std::false_type{});
  return mask;
}

}  // namespace vtl::vp6
