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

// The reconstruction routines are the decoder's, in the set of the same flavour.
void TakeReconstruction(const DspRoutines& r, EncoderDsp* d) {
  for (int i = 0; i < 65; ++i) d->InverseTransforms[i] = r.DecoderTransforms[i];
  d->AddResidual = r.AddResidual;
  d->ReconstructFromPixels = r.CopyAddResidual;
  d->ReconstructIntra = r.ReconstructIntraBlock;
}

EncoderDsp MakePlain() {
  EncoderDsp d{};
  d.Fdct = ForwardTransformPlain;
  d.Quantize = QuantizeBlock;
  d.Residual = ResidualPlain;
  d.LoadBlock = LoadBlockPlain;
  d.Sse2 = false;
  d.Sad16x16 = Sad16x16Plain;
  d.Sad8x8 = Sad8x8Plain;
  d.DiffVariance8x8 = DiffVariance8x8Plain;
  d.MbSourceVariance = MbSourceVariancePlain;
  d.RowDifferenceEnergy = RowDifferenceEnergyPlain;
  d.FieldDifferenceEnergy = FieldDifferenceEnergyPlain;
  d.ResidualFromReference = ResidualFromReferencePlain;
  d.ResidualFrom128 = ResidualFrom128Plain;
  d.PredictBilinear8 = PredictBilinear8Plain;
  d.SubpelSad8x8 = SubpelSad8x8Plain;
  d.QuantizeNatural = QuantizeBlockNatural;
  d.CoefficientError = CoefficientError;
  d.SadPrediction8x8 = SadPrediction8x8Plain;
  d.DiffVariancePrediction8x8 = DiffVariancePrediction8x8Plain;
  d.ResidualVariance = ResidualVariancePlain;
  d.Energy = EnergyPlain;
  d.NonZeroMask = NonZeroMaskPlain;
  TakeReconstruction(PlainRoutines(), &d);
  return d;
}

EncoderDsp MakeSse2() {
  EncoderDsp d = MakePlain();
  d.Fdct = ForwardTransformSse2;
  d.Quantize = QuantizeBlockSse2;
  d.Residual = ResidualSse2;
  d.LoadBlock = LoadBlockSse2;
  d.Sse2 = true;
  d.Sad16x16 = Sad16x16Sse2;
  d.Sad8x8 = Sad8x8Sse2;
  d.DiffVariance8x8 = DiffVariance8x8Sse2;
  d.MbSourceVariance = MbSourceVarianceSse2;
  d.RowDifferenceEnergy = RowDifferenceEnergySse2;
  d.FieldDifferenceEnergy = FieldDifferenceEnergySse2;
  d.ResidualFromReference = ResidualFromReferenceSse2;
  d.ResidualFrom128 = ResidualFrom128Sse2;
  d.PredictBilinear8 = PredictBilinear8Sse2;
  d.SubpelSad8x8 = SubpelSad8x8Sse2;
  d.SadPrediction8x8 = SadPrediction8x8Sse2;
  d.DiffVariancePrediction8x8 = DiffVariancePrediction8x8Sse2;
  d.ResidualVariance = ResidualVarianceSse2;
  d.Energy = EnergySse2;
  d.NonZeroMask = NonZeroMaskSse2;
  TakeReconstruction(Sse2Routines(), &d);
  return d;
}

template <int Rows, int Cols>
uint32_t SadRows(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t t) {
  uint32_t s = start;
  for (int r = 0; r < Rows; ++r, p += pp, q += qp) {
    for (int k = 0; k < Cols; ++k) s += static_cast<uint32_t>(std::abs(p[k] - q[k]));
    if (s > t) return s;
  }
  return s;
}

// 64 x sum(x^2) - (sum x)^2 of one 8x8 block, modulo 2^32.
uint32_t BlockSpread(const uint8_t* s, int pitch) {
  uint32_t sum = 0, sq = 0;
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      uint32_t x = s[r * pitch + k];
      sum += x;
      sq += x * x;
    }
  return 64 * sq - sum * sum;
}

uint32_t RowEnergy(const uint8_t* s, int pitch, int gap) {
  uint32_t e = 0;
  for (int r = 0; r < 14; ++r)
    for (int c = 0; c < 16; ++c) {
      int d = s[r * pitch + c] - s[(r + gap) * pitch + c];
      e += static_cast<uint32_t>(d * d);
    }
  return e;
}

}  // namespace

uint32_t Sad16x16Plain(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t t) {
  return SadRows<16, 16>(p, pp, q, qp, start, t);
}

uint32_t Sad8x8Plain(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t t) {
  return SadRows<8, 8>(p, pp, q, qp, start, t);
}

uint32_t DiffVariance8x8Plain(const uint8_t* p, int pp, const uint8_t* q, int qp) {
  uint32_t sum = 0, sq = 0;
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      int d = p[r * pp + k] - q[r * qp + k];
      sum += static_cast<uint32_t>(d);
      sq += static_cast<uint32_t>(d * d);
    }
  return 64 * sq - sum * sum;
}

uint32_t MbSourceVariancePlain(const uint8_t* src, int pitch) {
  return SumOfFourBlocks<BlockSpread>(src, pitch);
}

uint32_t SadPrediction8x8Plain(const uint8_t* src, int pitch, const int16_t* pred) {
  uint32_t s = 0;
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) s += static_cast<uint32_t>(std::abs(src[r * pitch + k] - pred[r * 8 + k]));
  return s;
}

uint32_t DiffVariancePrediction8x8Plain(const uint8_t* src, int pitch, const int16_t* pred) {
  uint32_t sum = 0, sq = 0;
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      const int d = src[r * pitch + k] - pred[r * 8 + k];
      sum += static_cast<uint32_t>(d);
      sq += static_cast<uint32_t>(d * d);
    }
  return 64 * sq - sum * sum;
}

uint64_t ResidualVariancePlain(const int16_t* v) {
  int64_t sum = 0, sq = 0;
  for (int i = 0; i < 64; ++i) {
    sum += v[i];
    sq += v[i] * v[i];
  }
  return static_cast<uint64_t>(64 * sq - sum * sum);
}

uint64_t EnergyPlain(const int16_t* v) {
  uint64_t sq = 0;
  for (int i = 0; i < 64; ++i) sq += static_cast<uint64_t>(v[i] * v[i]);
  return sq;
}

uint64_t NonZeroMaskPlain(const int16_t* v) {
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(v[i] != 0) << i;
  return m;
}

uint32_t RowDifferenceEnergyPlain(const uint8_t* src, int pitch) { return RowEnergy(src, pitch, 1); }
uint32_t FieldDifferenceEnergyPlain(const uint8_t* src, int pitch) { return RowEnergy(src, pitch, 2); }

uint32_t ResidualFromReferencePlain(const uint8_t* src, int sp, const uint8_t* ref, int rp, int16_t* resid) {
  uint32_t sad = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      int d = src[y * sp + x] - ref[y * rp + x];
      resid[y * 8 + x] = static_cast<int16_t>(d);
      sad += static_cast<uint32_t>(std::abs(d));
    }
  return sad;
}

uint32_t ResidualFrom128Plain(const uint8_t* src, int pitch, int16_t* resid) {
  uint32_t sad = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      int d = src[y * pitch + x] - 128;
      resid[y * 8 + x] = static_cast<int16_t>(d);
      sad += static_cast<uint32_t>(std::abs(d));
    }
  return sad;
}

void PredictBilinear8Plain(const uint8_t* p1, const uint8_t* p2, uint8_t* out, int pitch, int xf, int yf) {
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  // Taps (128 - 16f, 16f) sum to 128, so every output lies in 0..255 without a clamp.
  if (d == 1 || d == pitch) {
    const int f = d == 1 ? xf : yf, step = static_cast<int>(d);
    const int t0 = 128 - 16 * f, t1 = 16 * f;
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) {
        const uint8_t* s = p + r * pitch + k;
        out[r * 8 + k] = static_cast<uint8_t>((s[0] * t0 + s[step] * t1 + 64) >> 7);
      }
    return;
  }
  if (d == pitch + 1 || d == pitch - 1) {
    if (d == pitch - 1) p -= 1;
    int h[9][8];
    const int t0 = 128 - 16 * xf, t1 = 16 * xf;
    for (int r = 0; r < 9; ++r)
      for (int k = 0; k < 8; ++k) {
        const uint8_t* s = p + r * pitch + k;
        h[r][k] = (s[0] * t0 + s[1] * t1 + 64) >> 7;
      }
    const int u0 = 128 - 16 * yf, u1 = 16 * yf;
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) out[r * 8 + k] = static_cast<uint8_t>((h[r][k] * u0 + h[r + 1][k] * u1 + 64) >> 7);
  }
  // Any other pointer pair: nothing is written.
}

uint32_t SubpelSad8x8Plain(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf, int yf,
                           uint32_t t) {
  // A pair without a direction (the same pixel twice) predicts the whole-pixel block itself
  // rather than leaving the prediction unwritten.
  long d = r2 > r1 ? r2 - r1 : r1 - r2;
  if (d != 1 && d != rp && d != rp + 1 && d != rp - 1) return Sad8x8Plain(src, sp, r1, rp, 0, t);
  alignas(16) uint8_t pred[64];
  PredictBilinear8Plain(r1, r2, pred, rp, xf, yf);
  return Sad8x8Plain(src, sp, pred, 8, 0, t);
}

void QuantizeBlockNatural(const QuantiserRecord* q, const int16_t* c, int16_t* out, int block) {
  const int round = block < 4 ? q->ac_rounding_y : q->ac_rounding_uv;
  int v = c[0];
  int run;
  if (v >= q->dc_zero_bin) {
    out[0] = static_cast<int16_t>(((v + q->dc_rounding) * q->dc_multiplier) >> 16);
    run = 0;
  } else if (v <= -q->dc_zero_bin) {
    out[0] = static_cast<int16_t>(-(((-v + q->dc_rounding) * q->dc_multiplier) >> 16));
    run = 0;
  } else {
    out[0] = 0;
    run = 1;
  }
  for (int k = 1; k < 64; ++k) {
    const int n = kZigzag[k];
    const int x = c[n], a = x < 0 ? -x : x;
    if (a < q->ac_zero_bin_by_run[run > 63 ? 63 : run]) {
      out[n] = 0;
      ++run;
      continue;
    }
    const int l = ((a + round) * q->ac_multiplier) >> 16;
    out[n] = static_cast<int16_t>(x < 0 ? -l : l);
    run = 0;
  }
}

void CoefficientError(const int16_t* c, const int16_t* qn, const int16_t* dq, uint32_t* error) {
  int64_t d = static_cast<int64_t>(dq[0]) * qn[0] - c[0];
  uint64_t e = static_cast<uint64_t>(d * d);
  for (int n = 1; n < 64; ++n) {
    d = static_cast<int64_t>(dq[1]) * qn[n] - c[n];
    e += static_cast<uint64_t>(d * d);
  }
  *error = static_cast<uint32_t>(4 * e);
}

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

// Both sets are built when the library loads, so that reaching one costs no initialisation
// check; the codec-wide switch picks between them.
namespace {
const EncoderDsp kPlainSet = MakePlain();
const EncoderDsp kSse2Set = MakeSse2();
}  // namespace

const EncoderDsp& CurrentEncoderDsp() { return g_dsp.Sse2 ? kSse2Set : kPlainSet; }
const EncoderDsp& PlainEncoderDsp() { return kPlainSet; }
const EncoderDsp& Sse2EncoderDsp() { return kSse2Set; }

}  // namespace vtl::vp6
