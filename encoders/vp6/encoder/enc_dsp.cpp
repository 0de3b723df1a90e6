#include "encoder/enc_dsp.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "common/dsp.h"
#include "common/tables.h"

namespace vtl::vp6 {

namespace {

constexpr int C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080, C7 = 12785;

// natural position -> zigzag index
struct InverseZigzag {
  uint8_t v[64];
  InverseZigzag() {
    for (int k = 0; k < 64; ++k) v[kZigzag[k]] = static_cast<uint8_t>(k);
  }
};
const InverseZigzag& InvZigzag() {
  static const InverseZigzag t;
  return t;
}

// trunc(C * v / 65536) on eight 16-bit lanes, exactly as the 32-bit form rounds: the signed
// high half of the product is the floor, and a negative product that is not a whole multiple
// of 65536 moves one up toward zero.
template <int C>
inline __m128i MulTrunc(__m128i v) {
  const __m128i c = _mm_set1_epi16(static_cast<int16_t>(C));
  __m128i hi = _mm_mulhi_epi16(v, c);
  if constexpr (C >= 32768) hi = _mm_add_epi16(hi, v);  // the constant read as signed lost 65536
  __m128i lo = _mm_mullo_epi16(v, c);
  __m128i exact = _mm_cmpeq_epi16(lo, _mm_setzero_si128());
  __m128i up = _mm_andnot_si128(exact, _mm_srai_epi16(v, 15));
  return _mm_sub_epi16(hi, up);
}

// One 8-point pass on eight independent lanes; x[k] holds input k of every lane.
inline void FdctPass(__m128i* x) {
  __m128i s07 = _mm_add_epi16(x[0], x[7]), s12 = _mm_add_epi16(x[1], x[2]);
  __m128i s34 = _mm_add_epi16(x[3], x[4]), s56 = _mm_add_epi16(x[5], x[6]);
  __m128i d07 = _mm_sub_epi16(x[0], x[7]), d12 = _mm_sub_epi16(x[1], x[2]);
  __m128i d34 = _mm_sub_epi16(x[3], x[4]), d56 = _mm_sub_epi16(x[5], x[6]);
  __m128i s0734 = _mm_add_epi16(s07, s34), s1256 = _mm_add_epi16(s12, s56);
  x[0] = MulTrunc<C4>(_mm_add_epi16(s0734, s1256));
  x[4] = MulTrunc<C4>(_mm_sub_epi16(s0734, s1256));
  __m128i dd = _mm_sub_epi16(d12, d56), ds = _mm_sub_epi16(s07, s34);
  x[2] = _mm_add_epi16(MulTrunc<C6>(dd), MulTrunc<C2>(ds));
  x[6] = _mm_sub_epi16(MulTrunc<C6>(ds), MulTrunc<C2>(dd));
  __m128i e1 = MulTrunc<C4>(_mm_sub_epi16(s12, s56)), e2 = MulTrunc<C4>(_mm_add_epi16(d12, d56));
  __m128i a = _mm_add_epi16(d07, e1);
  __m128i b = _mm_sub_epi16(_mm_setzero_si128(), _mm_add_epi16(d34, e2));
  __m128i c = _mm_sub_epi16(d07, e1), d = _mm_sub_epi16(d34, e2);
  x[1] = _mm_sub_epi16(MulTrunc<C1>(a), MulTrunc<C7>(b));
  x[7] = _mm_add_epi16(MulTrunc<C1>(b), MulTrunc<C7>(a));
  x[3] = _mm_sub_epi16(MulTrunc<C3>(c), MulTrunc<C5>(d));
  x[5] = _mm_add_epi16(MulTrunc<C3>(d), MulTrunc<C5>(c));
}

inline void Transpose8(__m128i* r) {
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

uint32_t ResidualPlain(const uint8_t* s, int pitch, const int16_t* pred, int16_t* resid) {
  uint32_t sad = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      int d = s[y * pitch + x] - pred[y * 8 + x];
      resid[y * 8 + x] = static_cast<int16_t>(d);
      sad += static_cast<uint32_t>(d < 0 ? -d : d);
    }
  return sad;
}

uint32_t ResidualSse2(const uint8_t* s, int pitch, const int16_t* pred, int16_t* resid) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int y = 0; y < 8; ++y) {
    __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + y * pitch)), zero);
    __m128i d = _mm_sub_epi16(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(resid + y * 8), d);
    acc = _mm_add_epi16(acc, _mm_max_epi16(d, _mm_sub_epi16(zero, d)));
  }
  // Each lane holds at most 8 x 255.
  __m128i s32 = _mm_madd_epi16(acc, _mm_set1_epi16(1));
  s32 = _mm_add_epi32(s32, _mm_srli_si128(s32, 8));
  s32 = _mm_add_epi32(s32, _mm_srli_si128(s32, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s32));
}

void LoadBlockPlain(const uint8_t* s, int pitch, int16_t* out) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) out[y * 8 + x] = s[y * pitch + x];
}

void LoadBlockSse2(const uint8_t* s, int pitch, int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * 8),
                     _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + y * pitch)), zero));
}

EncoderDsp MakePlain() { return EncoderDsp{ForwardTransformPlain, QuantizeBlock, ResidualPlain, LoadBlockPlain, false}; }
EncoderDsp MakeSse2() {
  return EncoderDsp{ForwardTransformSse2, QuantizeBlockSse2, ResidualSse2, LoadBlockSse2, true};
}

}  // namespace

void ForwardTransformSse2(int16_t* in, int16_t* out) {
  __m128i x[8];
  for (int r = 0; r < 8; ++r) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r * 8));
    x[r] = _mm_add_epi16(v, v);
  }
  Transpose8(x);  // x[k]: input k of every row
  FdctPass(x);    // x[k]: row result k of every row
  Transpose8(x);  // x[k]: row k of the row results, i.e. input k of every column
  FdctPass(x);    // x[k]: output row k
  for (int k = 0; k < 8; ++k) {
    // Halve toward zero.
    __m128i v = _mm_add_epi16(x[k], _mm_srli_epi16(x[k], 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * 8), _mm_srai_epi16(v, 1));
  }
}

void QuantizeBlockSse2(const QuantiserRecord* q, const int16_t* c, int16_t* out, int /*block*/, uint32_t* nonzero) {
  // All 64 magnitudes quantised at once with the luma rounding (the chroma rounding is the
  // same table), and a mask of the positions that lie outside the narrowest dead zone; every
  // other position is a dead-zone hit whatever the zero run, since the dead zone only widens
  // along a run.
  alignas(16) uint16_t mag[64];
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>(q->ac_rounding_y));
  const __m128i mult = _mm_set1_epi16(static_cast<int16_t>(q->ac_multiplier));
  const __m128i below = _mm_set1_epi16(static_cast<int16_t>(q->ac_zero_bin_by_run[0] - 1));
  uint64_t candidates = 0;
  for (int i = 0; i < 8; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i * 8));
    __m128i a = _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
    _mm_store_si128(reinterpret_cast<__m128i*>(mag + i * 8), _mm_mulhi_epu16(_mm_add_epi16(a, round), mult));
    __m128i m = _mm_cmpgt_epi16(a, below);
    candidates |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_packs_epi16(m, _mm_setzero_si128())) & 0xff) << (8 * i);
  }
  std::memset(out, 0, 64 * sizeof(int16_t));
  int v = c[0];
  int last;  // zigzag index of the last position outside its dead zone (-1: none, DC included)
  if (v >= q->dc_zero_bin) {
    out[0] = static_cast<int16_t>(((v + q->dc_rounding) * q->dc_multiplier) >> 16);
    last = 0;
  } else if (v <= -q->dc_zero_bin) {
    out[0] = static_cast<int16_t>(-(((-v + q->dc_rounding) * q->dc_multiplier) >> 16));
    last = 0;
  } else {
    last = -1;
  }
  if (nonzero && out[0]) nonzero[0]++;
  candidates &= ~uint64_t{1};
  const uint8_t* inv = InvZigzag().v;
  uint64_t zz = 0;
  while (candidates) {
    zz |= uint64_t{1} << inv[__builtin_ctzll(candidates)];
    candidates &= candidates - 1;
  }
  while (zz) {
    int k = __builtin_ctzll(zz);
    zz &= zz - 1;
    int r = k - last - 1;
    int n = kZigzag[k];
    int x = c[n];
    int a = x < 0 ? -x : x;
    if (a < q->ac_zero_bin_by_run[r > 63 ? 63 : r]) continue;
    int l = mag[n];
    out[k] = static_cast<int16_t>(x < 0 ? -l : l);
    last = k;
    if (nonzero && l) nonzero[k]++;
  }
}

const EncoderDsp& CurrentEncoderDsp() { return g_dsp.Sse2 ? Sse2EncoderDsp() : PlainEncoderDsp(); }

const EncoderDsp& PlainEncoderDsp() {
  static const EncoderDsp d = MakePlain();
  return d;
}
const EncoderDsp& Sse2EncoderDsp() {
  static const EncoderDsp d = MakeSse2();
  return d;
}

}  // namespace vtl::vp6
