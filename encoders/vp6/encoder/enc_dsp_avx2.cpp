// AVX2 forms of the motion search's hottest measures (the multi-site sums of absolute
// differences, the sub-pixel errors and the errors against a 16-bit prediction), of the residual
// from reference pixels and of the forward transform. Each returns exactly what
// its SSE2 form returns, the values above the threshold included (the same groups of four rows
// between the early-exit checks), so the encoder's decisions and output do not depend on the
// set it runs.
//
// The file is compiled for the baseline processor; every function here is marked VTL_AVX2 and
// file-local, so no AVX2 code can stand in for a shared inline function elsewhere, and they are
// reached only through the table installed when the processor and the operating system
// support AVX2.
#include <immintrin.h>

#include "common/dsp.h"
#include "encoder/enc_dsp.h"

#define VTL_AVX2 __attribute__((target("avx2")))

namespace vtl::vp6 {

namespace {

VTL_AVX2 inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VTL_AVX2 inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Rows p and p + pitch (16 pixels each) in the low and high halves.
VTL_AVX2 inline __m256i LoadRows16(const uint8_t* p, long pitch) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(p)), Load16(p + pitch), 1);
}

// Four 8-pixel rows: rows 0 and 2 in the low half, 1 and 3 in the high half (the order the
// filter below leaves its rows in; a sum of absolute differences does not mind it as long as
// both operands use it).
VTL_AVX2 inline __m256i LoadRows8x4(const uint8_t* p, long pitch) {
  const __m128i lo = _mm_unpacklo_epi64(Load8(p), Load8(p + 2 * pitch));
  const __m128i hi = _mm_unpacklo_epi64(Load8(p + pitch), Load8(p + 3 * pitch));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The sum of the four 64-bit lanes (sums of absolute differences, far below 2^32).
VTL_AVX2 inline uint32_t Sum4(__m256i acc) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// Every site's sum from the pairs' accumulators (Sad16Sites), one 32-bit lane each: the first
// sites of the pairs in the low half, the second ones in the high half (pair i in lane i of
// each half). A row's two 64-bit partial sums lie in the low 32 bits of their lanes (a site's
// whole sum is below 2^16).
template <int kPairs>
VTL_AVX2 inline __m256i SiteSums(const __m256i* acc) {
  const __m256i h01 = _mm256_hadd_epi32(acc[0], acc[1]);
  if constexpr (kPairs == 2)
    return _mm256_hadd_epi32(h01, h01);
  else
    return _mm256_hadd_epi32(h01, _mm256_hadd_epi32(acc[2], acc[3]));
}

// The pairs of sites 2i and 2i + 1 (Sad16Sites): the first site's pointer, the second's
// distance from it, and the pair's accumulator cleared.
template <int kPairs>
VTL_AVX2 inline void StartPairs(const uint8_t* q, const int* offsets, const uint8_t** a, long* gap, __m256i* acc) {
#pragma GCC unroll 4
  for (int i = 0; i < kPairs; ++i) {
    a[i] = q + offsets[2 * i];
    gap[i] = static_cast<long>(offsets[2 * i + 1]) - offsets[2 * i];
    acc[i] = _mm256_setzero_si256();
  }
}

// SiteSums' lanes stored in the sites' order: site 2i from lane i, site 2i + 1 from lane 4 + i.
template <int N>
VTL_AVX2 inline void StoreSiteSums(__m256i sums, uint32_t* out) {
  const __m256i ordered = _mm256_permutevar8x32_epi32(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  if constexpr (N == 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ordered);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(ordered));
}

// Sites i and i + 1 side by side in one register's halves, four rows a group: the source row
// is doubled, the two sites' rows fill the halves. After each group but the last, every site's
// sum is tested against t at once: a site whose sum passed keeps the sum it had then, a pair
// with both passed takes no further rows, and the call ends when every site has passed. The
// groups are the SSE2 form's, so the sums match it exactly.
template <int N>
VTL_AVX2 void Sad16Sites(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, uint32_t t,
                         uint32_t* out) {
  constexpr int kPairs = N / 2;
  const uint8_t* a[kPairs];
  long gap[kPairs];
  __m256i acc[kPairs];
  StartPairs<kPairs>(q, offsets, a, gap, acc);
  // The sums stay below 2^31, so a threshold above that never passes.
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(t < 0x7fffffffu ? t : 0x7fffffffu));
  __m256i passed = _mm256_setzero_si256(), kept = _mm256_setzero_si256();
  unsigned pairsLive = (1u << kPairs) - 1;
  for (int r = 0; r < 16; r += 4) {
    const __m256i s0 = _mm256_broadcastsi128_si256(Load16(p + r * pp));
    const __m256i s1 = _mm256_broadcastsi128_si256(Load16(p + (r + 1) * pp));
    const __m256i s2 = _mm256_broadcastsi128_si256(Load16(p + (r + 2) * pp));
    const __m256i s3 = _mm256_broadcastsi128_si256(Load16(p + (r + 3) * pp));
#pragma GCC unroll 4
    for (int i = 0; i < kPairs; ++i) {
      if (!(pairsLive >> i & 1)) continue;
      const uint8_t* b = a[i] + r * qp;
      const __m256i d01 =
          _mm256_add_epi64(_mm256_sad_epu8(s0, LoadRows16(b, gap[i])), _mm256_sad_epu8(s1, LoadRows16(b + qp, gap[i])));
      const __m256i d23 = _mm256_add_epi64(_mm256_sad_epu8(s2, LoadRows16(b + 2 * qp, gap[i])),
                                           _mm256_sad_epu8(s3, LoadRows16(b + 3 * qp, gap[i])));
      acc[i] = _mm256_add_epi64(acc[i], _mm256_add_epi64(d01, d23));
    }
    if (r + 4 < 16) {
      const __m256i now = SiteSums<kPairs>(acc);
      const __m256i over = _mm256_cmpgt_epi32(now, limit);
      kept = _mm256_blendv_epi8(kept, now, _mm256_andnot_si256(passed, over));
      passed = _mm256_or_si256(passed, over);
      const unsigned lanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(passed)));
      pairsLive = ~(lanes & (lanes >> 4)) & ((1u << kPairs) - 1);
      if (!pairsLive) break;
    }
  }
  const __m256i all = _mm256_blendv_epi8(SiteSums<kPairs>(acc), kept, passed);
  StoreSiteSums<N>(all, out);
}

// Sad16Sites without the exit tests: every row of every pair, one source row a step.
template <int N>
VTL_AVX2 void Sad16SitesFull(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, uint32_t* out) {
  constexpr int kPairs = N / 2;
  const uint8_t* a[kPairs];
  long gap[kPairs];
  __m256i acc[kPairs];
  StartPairs<kPairs>(q, offsets, a, gap, acc);
#pragma GCC unroll 4
  for (int r = 0; r < 16; ++r, p += pp) {
    const __m256i s = _mm256_broadcastsi128_si256(Load16(p));
#pragma GCC unroll 4
    for (int i = 0; i < kPairs; ++i) {
      acc[i] = _mm256_add_epi64(acc[i], _mm256_sad_epu8(s, LoadRows16(a[i], gap[i])));
      a[i] += qp;
    }
  }
  StoreSiteSums<N>(SiteSums<kPairs>(acc), out);
}

// One site's full sum, two rows a register.
VTL_AVX2 uint32_t Sad16Full(const uint8_t* p, int pp, const uint8_t* q, int qp) {
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int r = 0; r < 16; r += 2, p += 2 * pp, q += 2 * qp)
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(LoadRows16(p, pp), LoadRows16(q, qp)));
  return Sum4(acc);
}

VTL_AVX2 void Sad16x16SitesFullAvx2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n,
                                    uint32_t* out) {
  if (n == 1)
    *out = Sad16Full(p, pp, q + offsets[0], qp);
  else if (n == 4)
    Sad16SitesFull<4>(p, pp, q, qp, offsets, out);
  else
    Sad16SitesFull<8>(p, pp, q, qp, offsets, out);
}

// The four blocks' sums of one site from the sums of its rows 0-7 (top) and 8-15 (bottom),
// each with the rows' left and right halves in its two 64-bit lanes (all below 2^32): into quad
// in the order top-left, top-right, bottom-left, bottom-right; returns their total.
VTL_AVX2 inline uint32_t StoreQuads(__m128i top, __m128i bottom, uint32_t* quad) {
  // 32-bit lanes TL, BL, TR, BR
  const __m128i v = _mm_or_si128(top, _mm_slli_epi64(bottom, 32));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(quad), _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0)));
  const __m128i t = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(t, _mm_srli_si128(t, 4))));
}

// The same where each register holds two rows (one a half) of the site: the halves are added.
VTL_AVX2 inline uint32_t StoreQuads(__m256i top, __m256i bottom, uint32_t* quad) {
  return StoreQuads(_mm_add_epi64(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1)),
                    _mm_add_epi64(_mm256_castsi256_si128(bottom), _mm256_extracti128_si256(bottom, 1)), quad);
}

// Full sums of sites i and i + 1 side by side, rows 0-7 and 8-15 apart: the lanes of a sum of
// absolute differences over a 16-pixel row hold its left and right halves, so the four blocks'
// sums come with the site's.
VTL_AVX2 void Sad16x16SitesQuadsAvx2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n,
                                     uint32_t* out, uint32_t (*quads)[4]) {
  for (int i = 0; i < n; i += 2) {
    const uint8_t* a = q + offsets[i];
    const long gap = static_cast<long>(offsets[i + 1]) - offsets[i];
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
      __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 8
      for (int k = 8 * h; k < 8 * h + 8; ++k)
        acc = _mm256_add_epi64(
            acc, _mm256_sad_epu8(_mm256_broadcastsi128_si256(Load16(p + k * pp)), LoadRows16(a + k * qp, gap)));
      half[h] = acc;
    }
    // Site i in the low halves, site i + 1 in the high ones.
    out[i] = StoreQuads(_mm256_castsi256_si128(half[0]), _mm256_castsi256_si128(half[1]), quads[i]);
    out[i + 1] = StoreQuads(_mm256_extracti128_si256(half[0], 1), _mm256_extracti128_si256(half[1], 1), quads[i + 1]);
  }
}

// Eight neighbouring sites of a row (offsets o, o + 1, ..., o + 7), as the exhaustive search
// asks: per row, the multiple sums of absolute differences take four source bytes against 11
// reference bytes at a time, giving 16-bit partial sums of all eight sites; the low half works
// on reference bytes 0..15 with source bytes 0..7, the high half on bytes 8..22 with source
// bytes 8..15. A site's sum is at most 16 x 16 x 255 = 65280, so 16-bit lanes hold it. The
// early-exit checks and the values they leave are the other forms'. Only the sites in live are
// wanted: the sums stop once each of them has passed t.
// The eight 16-bit sums written to out[i] where bit i of which is set, the others left as they
// are.
VTL_AVX2 inline void StoreSitesWhere(__m128i sums, unsigned which, uint32_t* out) {
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i mask = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(which)), bits), bits);
  _mm256_maskstore_epi32(reinterpret_cast<int*>(out), mask, _mm256_cvtepu16_epi32(sums));
}

VTL_AVX2 void Sad16Row8Sites(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t t, unsigned live,
                             uint32_t* out) {
  __m256i acc = _mm256_setzero_si256();
  // t + 1 as a 16-bit threshold; a t of 65280 or more is never passed.
  const bool can_pass = t < 65280;
  const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(can_pass ? t + 1 : 0));
  for (int r = 0; r < 16; r += 4) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k, p += pp, q += qp) {
      const __m256i src = _mm256_broadcastsi128_si256(Load16(p));
      // Bytes 8..22 shifted down from a load at 7, so that nothing past the last site is read.
      const __m256i ref =
          _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(q)), _mm_srli_si128(Load16(q + 7), 1), 1);
      acc = _mm256_add_epi16(acc, _mm256_mpsadbw_epu8(ref, src, 0x10));  // blocks 0 | 2, offset 0
      acc = _mm256_add_epi16(acc, _mm256_mpsadbw_epu8(ref, src, 0x3d));  // blocks 1 | 3, offset 4
    }
    if (r < 12 && can_pass) {
      const __m128i sum = _mm_add_epi16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      // sum > t where max(sum, t + 1) == sum; the lanes' masks narrowed to a bit each
      const __m128i passed = _mm_cmpeq_epi16(_mm_max_epu16(sum, limit), sum);
      const unsigned newly = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(passed, _mm_setzero_si128()))) &
                             live;
      if (newly) {
        StoreSitesWhere(sum, newly, out);
        live &= ~newly;
        if (!live) return;
      }
    }
  }
  StoreSitesWhere(_mm_add_epi16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)), live, out);
}

// 8x8 sites: one group of four rows of a site fills a register. Every site's first group is
// taken, then the second for the sites whose first did not pass t (the SSE2 form's check), so
// the sums stay in registers and only the exit test branches.
template <int N>
VTL_AVX2 void Sad8Sites(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, uint32_t t,
                        uint32_t* out) {
  const __m256i first = LoadRows8x4(p, pp), second = LoadRows8x4(p + 4 * pp, pp);
  __m256i acc[N];
  for (int i = 0; i < N; ++i) acc[i] = _mm256_sad_epu8(first, LoadRows8x4(q + offsets[i], qp));
  for (int i = 0; i < N; ++i) {
    uint32_t sum = Sum4(acc[i]);
    if (sum <= t) sum += Sum4(_mm256_sad_epu8(second, LoadRows8x4(q + offsets[i] + 4 * qp, qp)));
    out[i] = sum;
  }
}

// The bilinear filter as the SSE2 form computes it, (a t0 + b t1 + 64) >> 7 with t0 = 128 - 16f
// and t1 = 16f, taken as (a (8 - f) + b f + 4) >> 3: both are floor((a (8 - f) + b f) / 8 + 1/2)
// scaled by 16, and the smaller taps fit the byte multiply-add. `taps` holds the byte pairs
// (8 - f, f); a and b are 32 pixels each, the result their 32 filtered bytes in place.
VTL_AVX2 inline __m256i Filter32(__m256i a, __m256i b, __m256i taps) {
  const __m256i four = _mm256_set1_epi16(4);
  const __m256i lo =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), taps), four), 3);
  const __m256i hi =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), taps), four), 3);
  return _mm256_packus_epi16(lo, hi);
}

VTL_AVX2 inline __m256i Taps(int f) { return _mm256_set1_epi16(static_cast<int16_t>((8 - f) | (f << 8))); }

// One pass of the filter between a and b at fraction f: the byte average at the half.
VTL_AVX2 inline __m256i Pass(__m256i a, __m256i b, int f, __m256i taps) {
  return f == 4 ? _mm256_avg_epu8(a, b) : Filter32(a, b, taps);
}

VTL_AVX2 void Sad16x16SitesAvx2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n,
                                uint32_t t, uint32_t* out) {
  if (n == 4) return Sad16Sites<4>(p, pp, q, qp, offsets, t, out);
  // The step search's sites never span seven pixels end to end, so most calls stop at the
  // first test.
  bool row = offsets[7] == offsets[0] + 7;
  for (int i = 1; i < 7 && row; ++i) row = offsets[i] == offsets[0] + i;
  if (row)
    Sad16Row8Sites(p, pp, q + offsets[0], qp, t, 0xff, out);
  else
    Sad16Sites<8>(p, pp, q, qp, offsets, t, out);
}

VTL_AVX2 void Sad8x8SitesAvx2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                              uint32_t* out) {
  if (n == 8)
    Sad8Sites<8>(p, pp, q, qp, offsets, t, out);
  else
    Sad8Sites<4>(p, pp, q, qp, offsets, t, out);
}

// The pointer pair of a bilinear prediction: the area's top-left pixel, the pointers'
// distance, and whether it is one direction (1 or pitch), a diagonal (pitch + 1 or pitch - 1)
// or none (the whole-pixel block at r1 is measured).
struct PelPair {
  const uint8_t* p;
  long d;
  bool straight, diagonal;
};

inline PelPair Classify(const uint8_t* r1, const uint8_t* r2, int rp) {
  PelPair q{r1 < r2 ? r1 : r2, r2 > r1 ? r2 - r1 : r1 - r2, false, false};
  q.straight = q.d == 1 || q.d == rp;
  q.diagonal = q.d == rp + 1 || q.d == rp - 1;
  if (q.d == rp - 1) q.p -= 1;
  return q;
}

// The 16x16 prediction two rows at a time: emit(r, pred) gets rows r and r + 1 (r even) in a
// register's halves and returns false to stop. A pair without a direction gives the block at
// the upper pointer itself, every row (the SSE2 sum measures that block without an exit).
template <class Emit>
VTL_AVX2 inline void Predict16Rows(const uint8_t* r1, const uint8_t* r2, int rp, int xf, int yf, Emit emit) {
  const PelPair pair = Classify(r1, r2, rp);
  const uint8_t* p = pair.p;
  const long d = pair.d;
  if (pair.straight) {
    const int f = d == 1 ? xf : yf;
    const __m256i taps = Taps(f);
    for (int r = 0; r < 16; r += 2) {
      const uint8_t* s = p + r * rp;
      if (!emit(r, Pass(LoadRows16(s, rp), LoadRows16(s + d, rp), f, taps))) return;
    }
    return;
  }
  if (pair.diagonal) {
    const __m256i tx = Taps(xf), ty = Taps(yf);
    // h holds the horizontal pass of rows r and r + 1; the vertical pass pairs them with rows
    // r + 1 and r + 2.
    __m256i h = Pass(LoadRows16(p, rp), LoadRows16(p + 1, rp), xf, tx);
    for (int r = 0; r < 16; r += 2) {
      // The last step needs row 16 alone (the area read ends there): it fills both halves.
      const uint8_t* s = p + (r + 2) * rp;
      const long next_pitch = r < 14 ? rp : 0;
      const __m256i next = Pass(LoadRows16(s, next_pitch), LoadRows16(s + 1, next_pitch), xf, tx);
      const __m256i below = _mm256_permute2x128_si256(h, next, 0x21);
      if (!emit(r, Pass(h, below, yf, ty))) return;
      h = next;
    }
    return;
  }
  for (int r = 0; r < 16; r += 2) emit(r, LoadRows16(r1 + r * rp, rp));
}

// Two rows a step; the SSE2 form's checks after rows 3, 7 and 11.
VTL_AVX2 uint32_t SubpelSad16x16Avx2(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf,
                                     int yf, uint32_t t) {
  __m256i acc = _mm256_setzero_si256();
  Predict16Rows(r1, r2, rp, xf, yf, [&](int r, __m256i pred) VTL_AVX2 {
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(LoadRows16(src + r * sp, sp), pred));
    return !((r & 3) == 2 && r < 14 && Sum4(acc) > t);
  });
  return Sum4(acc);
}

// Four rows a step, in LoadRows8x4's order.
VTL_AVX2 uint32_t SubpelSad8x8Avx2(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf,
                                   int yf, uint32_t /*t*/) {
  const PelPair pair = Classify(r1, r2, rp);
  const uint8_t* p = pair.p;
  const long d = pair.d;
  __m256i acc = _mm256_setzero_si256();
  if (pair.straight) {
    const int f = d == 1 ? xf : yf;
    const __m256i taps = Taps(f);
    for (int r = 0; r < 8; r += 4) {
      const uint8_t* s = p + r * rp;
      const __m256i pred = Pass(LoadRows8x4(s, rp), LoadRows8x4(s + d, rp), f, taps);
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(LoadRows8x4(src + r * sp, sp), pred));
    }
    return Sum4(acc);
  }
  if (pair.diagonal) {
    const __m256i tx = Taps(xf), ty = Taps(yf);
    for (int r = 0; r < 8; r += 4) {
      const uint8_t* s = p + r * rp;
      const __m256i top = Pass(LoadRows8x4(s, rp), LoadRows8x4(s + 1, rp), xf, tx);
      const __m256i bottom = Pass(LoadRows8x4(s + rp, rp), LoadRows8x4(s + rp + 1, rp), xf, tx);
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(LoadRows8x4(src + r * sp, sp), Pass(top, bottom, yf, ty)));
    }
    return Sum4(acc);
  }
  for (int r = 0; r < 8; r += 4)
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(LoadRows8x4(src + r * sp, sp), LoadRows8x4(r1 + r * rp, rp)));
  return Sum4(acc);
}

// The filter's pass of rows a and b at fraction f (not 0), taken in pairs.
template <bool Half>
VTL_AVX2 inline __m256i PassOf(__m256i a, __m256i b, __m256i taps) {
  return Half ? _mm256_avg_epu8(a, b) : Filter32(a, b, taps);
}

// Rows of the horizontal pass (or of the pixels themselves where the column is whole) at one
// column position, 16 bytes a row, rows back to back.
template <bool Half>
VTL_AVX2 void HorizontalRows(const uint8_t* p, long pitch, int rows, __m256i taps, uint8_t* out) {
  int r = 0;
  for (; r + 1 < rows; r += 2, p += 2 * pitch)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * 16),
                        PassOf<Half>(LoadRows16(p, pitch), LoadRows16(p + 1, pitch), taps));
  if (r < rows)  // an odd last row: both halves from it, the low one kept
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * 16),
                     _mm256_castsi256_si128(PassOf<Half>(LoadRows16(p, 0), LoadRows16(p + 1, 0), taps)));
}

// The sum of the 16 source rows (pairs in s) against 16 rows of h, each passed with the row
// below it where the vector's row is fractional. Rows 0-7 and 8-15 are summed apart, their
// lanes holding the rows' left and right halves, so that with Quads the four blocks' sums go
// to quad too.
template <int Kind, bool Quads>  // Kind: 0 whole row, 1 half, 2 other fractions
VTL_AVX2 inline uint32_t SadAgainstRows(const __m256i* s, const uint8_t* h, __m256i taps, uint32_t* quad) {
  // Unrolled, with the two sums in registers of their own (an indexed pair stays in memory).
  __m256i top4 = _mm256_setzero_si256(), bottom4 = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 32 * k));
    __m256i pred = top;
    if (Kind != 0) {
      const __m256i below = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 32 * k + 16));
      pred = PassOf<Kind == 1>(top, below, taps);
    }
    const __m256i d = _mm256_sad_epu8(s[k], pred);
    if (k < 4)
      top4 = _mm256_add_epi64(top4, d);
    else
      bottom4 = _mm256_add_epi64(bottom4, d);
  }
  if constexpr (Quads) return StoreQuads(top4, bottom4, quad);
  return Sum4(_mm256_add_epi64(top4, bottom4));
}

// The eight candidates of a round take their predictions from three columns of horizontally
// filtered rows (left, centre and right of the centre vector), each computed once, and pass
// those vertically where the candidate's row is fractional: the same two passes, in the same
// order and with the same rounding, as the single sums.
// With Quads, each site's four blocks' sums go to quads too.
template <bool Quads>
VTL_AVX2 void SubpelSad16x16RoundOf(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step,
                                    uint32_t* out, uint32_t (*quads)[4]) {
  static const int kSites[8][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  const int top = (vy - step) >> 2;                // floor
  const int rows = ((vy + step) >> 2) + 17 - top;  // at most 18
  alignas(32) uint8_t h[3][18 * 16];
  for (int a = 0; a < 3; ++a) {
    const int cx = vx + (a - 1) * step, xf = (cx & 3) * 2;
    const uint8_t* p = ref + static_cast<long>(top) * rp + (cx >> 2);
    if (xf == 0) {
      for (int r = 0; r < rows; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(h[a] + r * 16), Load16(p + r * rp));
    } else if (xf == 4) {
      HorizontalRows<true>(p, rp, rows, _mm256_setzero_si256(), h[a]);
    } else {
      HorizontalRows<false>(p, rp, rows, Taps(xf), h[a]);
    }
  }
  __m256i s[8];
  for (int k = 0; k < 8; ++k) s[k] = LoadRows16(src + 2 * k * sp, sp);
  for (int i = 0; i < 8; ++i) {
    const int cy = vy + kSites[i][1] * step, yf = (cy & 3) * 2;
    const uint8_t* rowsOf = h[kSites[i][0] + 1] + ((cy >> 2) - top) * 16;
    uint32_t* const quad = Quads ? quads[i] : nullptr;
    out[i] = yf == 0   ? SadAgainstRows<0, Quads>(s, rowsOf, _mm256_setzero_si256(), quad)
             : yf == 4 ? SadAgainstRows<1, Quads>(s, rowsOf, _mm256_setzero_si256(), quad)
                       : SadAgainstRows<2, Quads>(s, rowsOf, Taps(yf), quad);
  }
}

VTL_AVX2 void SubpelSad16x16RoundAvx2(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step,
                                      uint32_t* out) {
  SubpelSad16x16RoundOf<false>(src, sp, ref, rp, vx, vy, step, out, nullptr);
}

VTL_AVX2 void SubpelSad16x16RoundQuadsAvx2(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy,
                                           int step, uint32_t* out, uint32_t (*quads)[4]) {
  SubpelSad16x16RoundOf<true>(src, sp, ref, rp, vx, vy, step, out, quads);
}

// The four blocks' variances in one pass: a row's 16 differences fill one register (left
// block in the low half, right in the high half), the sums in 16-bit lanes (eight rows of
// +-255 each) and the squares in 32-bit ones; rows 0-7 give the top pair, rows 8-15 the
// bottom pair. 64 x sum(d^2) - (sum d)^2 modulo 2^32, as the single-block forms. Without a q
// (kDifference false) the pixels of p stand for the differences.
template <bool kDifference>
VTL_AVX2 __attribute__((always_inline)) inline void Variance16x16BlocksOf(const uint8_t* p, int pp, const uint8_t* q,
                                                                          int qp, uint32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (int half = 0; half < 2; ++half) {
    __m256i sum = _mm256_setzero_si256(), sq = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r, p += pp, q += qp) {
      __m256i d = _mm256_cvtepu8_epi16(Load16(p));
      if constexpr (kDifference) d = _mm256_sub_epi16(d, _mm256_cvtepu8_epi16(Load16(q)));
      sum = _mm256_add_epi16(sum, d);
      sq = _mm256_add_epi32(sq, _mm256_madd_epi16(d, d));
    }
    // Both to 32-bit lanes, then pairwise sums down to one lane per block: lanes 0-3 of a
    // register are the left block's, 4-7 the right block's.
    const __m256i s32 = _mm256_madd_epi16(sum, ones);
    __m256i both = _mm256_hadd_epi32(s32, sq);  // per 128-bit half: s s q q
    both = _mm256_hadd_epi32(both, both);       // per half: s q s q
    const __m128i left = _mm256_castsi256_si128(both), right = _mm256_extracti128_si256(both, 1);
    const uint32_t ls = static_cast<uint32_t>(_mm_cvtsi128_si32(left));
    const uint32_t lq = static_cast<uint32_t>(_mm_extract_epi32(left, 1));
    const uint32_t rs = static_cast<uint32_t>(_mm_cvtsi128_si32(right));
    const uint32_t rq = static_cast<uint32_t>(_mm_extract_epi32(right, 1));
    out[2 * half] = 64 * lq - ls * ls;
    out[2 * half + 1] = 64 * rq - rs * rs;
  }
}

VTL_AVX2 void DiffVariance16x16BlocksAvx2(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t* out) {
  Variance16x16BlocksOf<true>(p, pp, q, qp, out);
}

// The source variance is the four blocks' variances of the pixels themselves, summed (each at
// most 64 x 64 x 255^2, so the sum stays below 2^32).
VTL_AVX2 uint32_t MbSourceVarianceAvx2(const uint8_t* src, int pitch) {
  uint32_t v[4];
  Variance16x16BlocksOf<false>(src, pitch, src, 0, v);
  return v[0] + v[1] + v[2] + v[3];
}

// Two 8-pixel rows widened to 16 bits: row p in the low half, row p + pitch in the high half.
VTL_AVX2 inline __m256i WidenRows8x2(const uint8_t* p, long pitch) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(Load8(p), Load8(p + pitch)));
}

// The sum of the eight 32-bit lanes, modulo 2^32.
VTL_AVX2 inline uint32_t Sum8(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Four rows of the prediction a step: the pack of two rows pairs leaves rows 0 and 2 in the
// low half and 1 and 3 in the high half, the order LoadRows8x4 reads the source in.
VTL_AVX2 uint32_t SadPrediction8x8Avx2(const uint8_t* src, int pitch, const int16_t* pred) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0; y < 8; y += 4) {
    const __m256i p01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred + 8 * y));
    const __m256i p23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred + 8 * y + 16));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_packus_epi16(p01, p23), LoadRows8x4(src + y * pitch, pitch)));
  }
  return Sum4(acc);
}

// The two blocks' sums in one accumulator, four rows a step as above.
VTL_AVX2 uint32_t SadPrediction16x8Avx2(const uint8_t* src, int pitch, const int16_t* pred) {
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 2
  for (int b = 0; b < 2; ++b) {
    const uint8_t* s = src + b * 8;
    const int16_t* p = pred + 64 * b;
    for (int y = 0; y < 8; y += 4) {
      const __m256i p01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * y));
      const __m256i p23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * y + 16));
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_packus_epi16(p01, p23), LoadRows8x4(s + y * pitch, pitch)));
    }
  }
  return Sum4(acc);
}

// Two rows a step; the sums stay in 16-bit lanes (eight rows of +-255) until the end.
VTL_AVX2 uint32_t DiffVariancePrediction8x8Avx2(const uint8_t* src, int pitch, const int16_t* pred) {
  __m256i sum = _mm256_setzero_si256(), sq = _mm256_setzero_si256();
  for (int y = 0; y < 8; y += 2) {
    const __m256i d = _mm256_sub_epi16(WidenRows8x2(src + y * pitch, pitch),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred + 8 * y)));
    sum = _mm256_add_epi16(sum, d);
    sq = _mm256_add_epi32(sq, _mm256_madd_epi16(d, d));
  }
  const uint32_t s1 = Sum8(_mm256_madd_epi16(sum, _mm256_set1_epi16(1))), s2 = Sum8(sq);
  return 64u * s2 - s1 * s1;
}

// Source - 16-bit rows the prediction gives, two rows a step (Rows(y): rows y and y + 1); the
// absolute values add up in 16-bit lanes (four rows of at most 255 each).
template <class Rows>
VTL_AVX2 __attribute__((always_inline)) inline uint32_t ResidualOf(const uint8_t* src, int pitch, Rows rows,
                                                                   int16_t* resid) {
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int y = 0; y < 8; y += 2) {
    const __m256i d = _mm256_sub_epi16(WidenRows8x2(src + y * pitch, pitch), rows(y));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(resid + 8 * y), d);
    acc = _mm256_add_epi16(acc, _mm256_abs_epi16(d));
  }
  return Sum8(_mm256_madd_epi16(acc, _mm256_set1_epi16(1)));
}

// The reference's rows are widened as the source's are, two a step: no reordering after.
VTL_AVX2 uint32_t ResidualFromReferenceAvx2(const uint8_t* src, int sp, const uint8_t* ref, int rp, int16_t* resid) {
  return ResidualOf(
      src, sp, [&](int y) VTL_AVX2 { return WidenRows8x2(ref + y * rp, rp); }, resid);
}

VTL_AVX2 uint32_t ResidualFrom128Avx2(const uint8_t* src, int pitch, int16_t* resid) {
  const __m256i mid = _mm256_set1_epi16(128);
  return ResidualOf(
      src, pitch, [mid](int) VTL_AVX2 { return mid; }, resid);
}

VTL_AVX2 uint32_t ResidualAvx2(const uint8_t* src, int pitch, const int16_t* pred, int16_t* resid) {
  return ResidualOf(
      src, pitch, [&](int y) VTL_AVX2 { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred + 8 * y)); },
      resid);
}

// Four 8-pixel rows in their natural order (rows 0 and 1 in the low half); rows from n on
// repeat row n - 1, so that nothing past the n-th row is read.
VTL_AVX2 inline __m256i LoadRows8Natural(const uint8_t* p, long pitch, int n) {
  const long o1 = n > 1 ? pitch : 0, o2 = n > 2 ? 2 * pitch : o1, o3 = n > 3 ? 3 * pitch : o2;
  const __m128i lo = _mm_unpacklo_epi64(Load8(p), Load8(p + o1));
  const __m128i hi = _mm_unpacklo_epi64(Load8(p + o2), Load8(p + o3));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The 8x8 round: rows of 8 bytes back to back, four to a register.
VTL_AVX2 void SubpelSad8x8RoundAvx2(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step,
                                    uint32_t* out) {
  static const int kSites[8][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  const int top = (vy - step) >> 2;               // floor
  const int rows = ((vy + step) >> 2) + 9 - top;  // at most 10; the stores fill whole groups of four
  alignas(32) uint8_t h[3][12 * 8];
  for (int a = 0; a < 3; ++a) {
    const int cx = vx + (a - 1) * step, xf = (cx & 3) * 2;
    const uint8_t* p = ref + static_cast<long>(top) * rp + (cx >> 2);
    const __m256i taps = Taps(xf);
    for (int r = 0; r < rows; r += 4) {
      const uint8_t* q = p + r * static_cast<long>(rp);
      const __m256i x = LoadRows8Natural(q, rp, rows - r);
      const __m256i v = xf == 0 ? x : Pass(x, LoadRows8Natural(q + 1, rp, rows - r), xf, taps);
      _mm256_store_si256(reinterpret_cast<__m256i*>(h[a] + r * 8), v);
    }
  }
  const __m256i s0 = LoadRows8Natural(src, sp, 4), s1 = LoadRows8Natural(src + 4 * sp, sp, 4);
  for (int i = 0; i < 8; ++i) {
    const int cy = vy + kSites[i][1] * step, yf = (cy & 3) * 2;
    const uint8_t* q = h[kSites[i][0] + 1] + ((cy >> 2) - top) * 8;
    __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    if (yf) {
      const __m256i taps = Taps(yf);
      p0 = Pass(p0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 8)), yf, taps);
      p1 = Pass(p1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 40)), yf, taps);
    }
    out[i] = Sum4(_mm256_add_epi64(_mm256_sad_epu8(s0, p0), _mm256_sad_epu8(s1, p1)));
  }
}

VTL_AVX2 void SubpelVariance16x16BlocksAvx2(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp,
                                            int xf, int yf, uint32_t* out) {
  alignas(32) uint8_t pred[16 * 16];
  Predict16Rows(r1, r2, rp, xf, yf, [&](int r, __m256i rows) VTL_AVX2 {
    _mm256_store_si256(reinterpret_cast<__m256i*>(pred + r * 16), rows);
    return true;
  });
  DiffVariance16x16BlocksAvx2(src, sp, pred, 16, out);
}

// The forward transform on one block (eight 128-bit rows) or on two at once (eight 256-bit
// rows, the first block in the low halves): every instruction below works within 128-bit
// halves, so the two blocks never mix and each gets exactly the one-block result.
VTL_AVX2 inline __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
VTL_AVX2 inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
VTL_AVX2 inline __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
VTL_AVX2 inline __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
VTL_AVX2 inline __m128i Abs(__m128i a) { return _mm_abs_epi16(a); }
VTL_AVX2 inline __m256i Abs(__m256i a) { return _mm256_abs_epi16(a); }
VTL_AVX2 inline __m128i Sign(__m128i a, __m128i s) { return _mm_sign_epi16(a, s); }
VTL_AVX2 inline __m256i Sign(__m256i a, __m256i s) { return _mm256_sign_epi16(a, s); }
// A multiplier in every lane, read from memory by the multiplication itself. (Seen as a
// constant, the compiler would set it up in a register with three instructions and spill it.)
template <int C>
struct Splat16 {
  alignas(32) static constexpr uint16_t v[16] = {C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C};
};
template <int C>
inline const uint16_t* SplatOf() {
  const uint16_t* p = Splat16<C>::v;
  asm("" : "+r"(p));
  return p;
}
template <int C>
VTL_AVX2 inline __m128i MulHiU(__m128i a) {
  return _mm_mulhi_epu16(a, _mm_load_si128(reinterpret_cast<const __m128i*>(SplatOf<C>())));
}
template <int C>
VTL_AVX2 inline __m256i MulHiU(__m256i a) {
  return _mm256_mulhi_epu16(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(SplatOf<C>())));
}
VTL_AVX2 inline __m128i Srli15(__m128i a) { return _mm_srli_epi16(a, 15); }
VTL_AVX2 inline __m256i Srli15(__m256i a) { return _mm256_srli_epi16(a, 15); }
VTL_AVX2 inline __m128i Srai1(__m128i a) { return _mm_srai_epi16(a, 1); }
VTL_AVX2 inline __m256i Srai1(__m256i a) { return _mm256_srai_epi16(a, 1); }
// The interleave of the low (High false) or high halves of a and b in Bits-wide elements,
// within each 128-bit half.
template <int Bits, bool High, class V>
VTL_AVX2 inline V Interleave(V a, V b) {
  if constexpr (sizeof(V) == 16) {
    if constexpr (Bits == 16)
      return High ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    else if constexpr (Bits == 32)
      return High ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    else
      return High ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
  } else {
    if constexpr (Bits == 16)
      return High ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
    else if constexpr (Bits == 32)
      return High ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
    else
      return High ? _mm256_unpackhi_epi64(a, b) : _mm256_unpacklo_epi64(a, b);
  }
}
template <int Bits, class V>
VTL_AVX2 inline V UnpackLo(V a, V b) {
  return Interleave<Bits, false>(a, b);
}
template <int Bits, class V>
VTL_AVX2 inline V UnpackHi(V a, V b) {
  return Interleave<Bits, true>(a, b);
}

// Transposes the 8x8 block(s) of 16-bit values held in r[0..7], one row per register (half).
template <class V>
VTL_AVX2 __attribute__((always_inline)) inline void TransposeRows(V* r) {
  const V a0 = UnpackLo<16>(r[0], r[1]), a1 = UnpackHi<16>(r[0], r[1]);
  const V a2 = UnpackLo<16>(r[2], r[3]), a3 = UnpackHi<16>(r[2], r[3]);
  const V a4 = UnpackLo<16>(r[4], r[5]), a5 = UnpackHi<16>(r[4], r[5]);
  const V a6 = UnpackLo<16>(r[6], r[7]), a7 = UnpackHi<16>(r[6], r[7]);
  const V b0 = UnpackLo<32>(a0, a2), b1 = UnpackHi<32>(a0, a2);
  const V b2 = UnpackLo<32>(a1, a3), b3 = UnpackHi<32>(a1, a3);
  const V b4 = UnpackLo<32>(a4, a6), b5 = UnpackHi<32>(a4, a6);
  const V b6 = UnpackLo<32>(a5, a7), b7 = UnpackHi<32>(a5, a7);
  r[0] = UnpackLo<64>(b0, b4);
  r[1] = UnpackHi<64>(b0, b4);
  r[2] = UnpackLo<64>(b1, b5);
  r[3] = UnpackHi<64>(b1, b5);
  r[4] = UnpackLo<64>(b2, b6);
  r[5] = UnpackHi<64>(b2, b6);
  r[6] = UnpackLo<64>(b3, b7);
  r[7] = UnpackHi<64>(b3, b7);
}

// The forward transform's multiplications, trunc(C * v / 65536), as the magnitude's unsigned
// high product given the sign of v: exact for every 16-bit v and constant below 65536, in
// three instructions where the SSE2 form needs six. A value multiplied by two constants takes
// its magnitude once.
template <class V>
struct Magnitude {
  V abs, sign;
};
template <class V>
VTL_AVX2 inline Magnitude<V> MagnitudeOf(V v) {
  return {Abs(v), v};
}
template <int C, class V>
VTL_AVX2 inline V MulTrunc(Magnitude<V> m) {
  return Sign(MulHiU<C>(m.abs), m.sign);
}
template <int C, class V>
VTL_AVX2 inline V MulTrunc(V v) {
  return MulTrunc<C>(MagnitudeOf(v));
}

// One 8-point pass on eight independent lanes; x[k] holds input k of every lane. The same
// arithmetic as the SSE2 pass.
template <class V>
VTL_AVX2 __attribute__((always_inline)) inline void FdctPass(V* x) {
  using namespace dct;
  const V zero{};
  const V s07 = Add(x[0], x[7]), s12 = Add(x[1], x[2]);
  const V s34 = Add(x[3], x[4]), s56 = Add(x[5], x[6]);
  const V d07 = Sub(x[0], x[7]), d12 = Sub(x[1], x[2]);
  const V d34 = Sub(x[3], x[4]), d56 = Sub(x[5], x[6]);
  const V s0734 = Add(s07, s34), s1256 = Add(s12, s56);
  x[0] = MulTrunc<C4>(Add(s0734, s1256));
  x[4] = MulTrunc<C4>(Sub(s0734, s1256));
  const Magnitude<V> dd = MagnitudeOf(Sub(d12, d56)), ds = MagnitudeOf(Sub(s07, s34));
  x[2] = Add(MulTrunc<C6>(dd), MulTrunc<C2>(ds));
  x[6] = Sub(MulTrunc<C6>(ds), MulTrunc<C2>(dd));
  const V e1 = MulTrunc<C4>(Sub(s12, s56)), e2 = MulTrunc<C4>(Add(d12, d56));
  const Magnitude<V> a = MagnitudeOf(Add(d07, e1));
  const Magnitude<V> b = MagnitudeOf(Sub(zero, Add(d34, e2)));
  const Magnitude<V> c = MagnitudeOf(Sub(d07, e1)), d = MagnitudeOf(Sub(d34, e2));
  x[1] = Sub(MulTrunc<C1>(a), MulTrunc<C7>(b));
  x[7] = Add(MulTrunc<C1>(b), MulTrunc<C7>(a));
  x[3] = Sub(MulTrunc<C3>(c), MulTrunc<C5>(d));
  x[5] = Add(MulTrunc<C3>(d), MulTrunc<C5>(c));
}

// Rows doubled, both passes, halved toward zero: x[k] in, output row k out.
template <class V>
VTL_AVX2 __attribute__((always_inline)) inline void FdctRows(V* x) {
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) x[r] = Add(x[r], x[r]);
  TransposeRows(x);  // x[k]: input k of every row
  FdctPass(x);       // x[k]: row result k of every row
  TransposeRows(x);  // x[k]: input k of every column
  FdctPass(x);       // x[k]: output row k
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) x[k] = Srai1(Add(x[k], Srli15(x[k])));
}

VTL_AVX2 void ForwardTransformAvx2(int16_t* in, int16_t* out) {
  __m128i x[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r * 8));
  FdctRows(x);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * 8), x[k]);
}

VTL_AVX2 void ForwardTransformPairAvx2(int16_t* in0, int16_t* in1, int16_t* out0, int16_t* out1) {
  __m256i x[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r)
    x[r] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in1 + r * 8),
                               reinterpret_cast<const __m128i*>(in0 + r * 8));
  FdctRows(x);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k)
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(out1 + k * 8), reinterpret_cast<__m128i*>(out0 + k * 8), x[k]);
}

// SitesBelow with two boxes of a row a step, one in each half of a register; the halves are
// added before each test.
VTL_AVX2 unsigned SitesBelowAvx2(const uint16_t* src, int k, const uint16_t* boxes, int op, uint32_t t) {
  if (t == 0) return 0;
  const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(t - 1));
  __m256i acc = _mm256_setzero_si256();
  for (int j = 0; j < k; ++j) {
    for (int m = 0; m < k; m += 2) {
      const __m256i a = _mm256_inserti128_si256(_mm256_set1_epi16(static_cast<int16_t>(src[j * k + m])),
                                                _mm_set1_epi16(static_cast<int16_t>(src[j * k + m + 1])), 1);
      const uint16_t* row = boxes + 4 * j * op + 4 * m;
      const __m256i b =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + 4), reinterpret_cast<const __m128i*>(row));
      acc = _mm256_add_epi16(acc, _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a)));
    }
    const __m128i bound = _mm_add_epi16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const __m128i below = _mm_cmpeq_epi16(_mm_subs_epu16(bound, limit), _mm_setzero_si128());
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(below, below))) & 0xffu;
    if (!mask || j == k - 1) return mask;
  }
  return 0;
}

// BoxSums4 sixteen columns a step: each row of the area summed down its four rows, then across
// four columns. Where a pass is at least sixteen columns wide its last step overlaps the one
// before it (writing the same sums again) instead of finishing column by column; narrower
// areas take eight columns a step, then single columns.
VTL_AVX2 void BoxSums4Avx2(const uint8_t* p, int pitch, int w, int h, uint16_t* out, int op) {
  alignas(32) uint16_t down[kMaxBoxColumns + 3 + 16];
  const int cols = w + 3;
  const auto row16 = [&](int x) VTL_AVX2 { return _mm256_cvtepu8_epi16(Load16(p + x)); };
  const auto row8 = [&](int x) VTL_AVX2 { return _mm_cvtepu8_epi16(Load8(p + x)); };
  const auto down16 = [&](int x) VTL_AVX2 {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(down + x),
                        _mm256_add_epi16(_mm256_add_epi16(row16(x), row16(x + pitch)),
                                         _mm256_add_epi16(row16(x + 2 * pitch), row16(x + 3 * pitch))));
  };
  const auto across16 = [&](int x) VTL_AVX2 {
    const auto at = [&](int m) VTL_AVX2 { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(down + x + m)); };
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_add_epi16(_mm256_add_epi16(at(0), at(1)), _mm256_add_epi16(at(2), at(3))));
  };
  for (int y = 0; y < h; ++y, p += pitch, out += op) {
    int x = 0;
    for (; x + 16 <= cols; x += 16) down16(x);
    if (x < cols && cols >= 16) {
      down16(cols - 16);
      x = cols;
    }
    for (; x + 8 <= cols; x += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(down + x),
                       _mm_add_epi16(_mm_add_epi16(row8(x), row8(x + pitch)),
                                     _mm_add_epi16(row8(x + 2 * pitch), row8(x + 3 * pitch))));
    for (; x < cols; ++x) down[x] = static_cast<uint16_t>(p[x] + p[pitch + x] + p[2 * pitch + x] + p[3 * pitch + x]);
    x = 0;
    for (; x + 16 <= w; x += 16) across16(x);
    if (x < w && w >= 16) {
      across16(w - 16);
      x = w;
    }
    for (; x + 8 <= w; x += 8) {
      const auto at = [&](int m) VTL_AVX2 { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + x + m)); };
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_add_epi16(_mm_add_epi16(at(0), at(1)), _mm_add_epi16(at(2), at(3))));
    }
    for (; x < w; ++x) out[x] = static_cast<uint16_t>(down[x] + down[x + 1] + down[x + 2] + down[x + 3]);
  }
}

// SitesBelow over sixteen sites, one in each 16-bit lane: a box a step, the block's size known.
// A box sum is at most 16 x 255, so the signed difference of two and its magnitude are exact,
// and the bound (at most 16 x 16 x 255) fits the unsigned lane. The bound only grows, so a test
// on part of the boxes that finds no site below t gives the verdict of all of them; the larger
// block tests once, after half of its boxes.
template <int k>
VTL_AVX2 unsigned SitesBelow16Of(const uint16_t* src, const uint16_t* boxes, int op, uint32_t t) {
  if (t == 0) return 0;
  const __m256i limit = _mm256_set1_epi16(static_cast<int16_t>(t - 1));
  const auto verdict = [&](__m256i bound) VTL_AVX2 {
    const __m256i below = _mm256_cmpeq_epi16(_mm256_subs_epu16(bound, limit), _mm256_setzero_si256());
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(below, below))) & 0x00ff00ffu;
  };
  __m256i bound = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int j = 0; j < k; ++j) {
#pragma GCC unroll 4
    for (int m = 0; m < k; ++m) {
      const __m256i a = _mm256_set1_epi16(static_cast<int16_t>(src[j * k + m]));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(boxes + 4 * j * op + 4 * m));
      bound = _mm256_add_epi16(bound, _mm256_abs_epi16(_mm256_sub_epi16(a, b)));
    }
    if (k == 4 && j == 1 && !verdict(bound)) return 0;
  }
  // The packed lanes' bits: sites 0-7 in bits 0-7, sites 8-15 in bits 16-23.
  const unsigned mask = verdict(bound);
  return (mask & 0xffu) | (mask >> 8);
}

VTL_AVX2 unsigned SitesBelow16Avx2(const uint16_t* src, int k, const uint16_t* boxes, int op, uint32_t t) {
  return k == 4 ? SitesBelow16Of<4>(src, boxes, op, t) : SitesBelow16Of<2>(src, boxes, op, t);
}

}  // namespace

void InstallEncoderDspAvx2(EncoderDsp* d) {
  d->SitesBelow = SitesBelowAvx2;
  d->SitesBelow16 = SitesBelow16Avx2;
  d->BoxSums4 = BoxSums4Avx2;
  d->fdct_block = ForwardTransformAvx2;
  d->FdctPair = ForwardTransformPairAvx2;
  d->quantize_block = QuantizeBlockBothAvx2;
  d->SubpelVariance16x16Blocks = SubpelVariance16x16BlocksAvx2;
  d->SubpelSad8x8Round = SubpelSad8x8RoundAvx2;
  d->DiffVariance16x16Blocks = DiffVariance16x16BlocksAvx2;
  d->SubpelSad16x16Round = SubpelSad16x16RoundAvx2;
  d->Sad16x16Sites = Sad16x16SitesAvx2;
  d->Sad8x8Sites = Sad8x8SitesAvx2;
  d->Sad16x16SitesQuads = Sad16x16SitesQuadsAvx2;
  d->Sad16x16SitesFull = Sad16x16SitesFullAvx2;
  d->Sad16x16RowSites = Sad16Row8Sites;
  d->SubpelSad16x16RoundQuads = SubpelSad16x16RoundQuadsAvx2;
  d->SubpelSad16x16 = SubpelSad16x16Avx2;
  d->subpel_sad_8x8 = SubpelSad8x8Avx2;
  d->SadPrediction8x8 = SadPrediction8x8Avx2;
  d->SadPrediction16x8 = SadPrediction16x8Avx2;
  d->DiffVariancePrediction8x8 = DiffVariancePrediction8x8Avx2;
  d->ResidualFromReference = ResidualFromReferenceAvx2;
  d->ResidualFrom128 = ResidualFrom128Avx2;
  d->Residual = ResidualAvx2;
  d->mb_source_variance = MbSourceVarianceAvx2;
}

}  // namespace vtl::vp6
