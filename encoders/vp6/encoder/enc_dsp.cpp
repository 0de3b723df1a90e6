/*
 * Portable scalar routines that measure, predict, subtract and quantise 8x8 and 16x16 pixel
 * blocks, and the tables of function pointers through which they are reached. A table starts as
 * the complete plain set, and each higher level is then installed on top of the one below it. Four
 * such tables are built during static initialisation, and an accessor picks one from the flags in
 * g_dsp. Among the routines, the block sums of absolute differences rest on one row loop with an
 * early exit, and the fractional-position searches build a bilinear prediction first and then
 * measure it with the same loop.
 */
#include "encoder/enc_dsp.h"

#include <cstdlib>
#include <cstring>

#include "common/dsp.h"
#include "common/tables.h"

namespace vtl::vp6 {

namespace {

// Writes source minus prediction into a packed 8x8 array and returns the sum of absolute
// differences from the same pass, so a caller needs no second walk over the block. The prediction
// has a fixed stride of 8, whatever the source pitch is.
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

void LoadBlockPlain(const uint8_t* s, int pitch, int16_t* out) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) out[y * 8 + x] = s[y * pitch + x];
}

// The reconstruction routines are the decoder's, in the set of the same flavour.
void TakeReconstruction(const DspRoutines& r, EncoderDsp* d) {
  // Copies the whole table of 65 inverse transforms, indices 0 to 64, so it always comes from the
  // same set as the three reconstruction routines below.
  for (int i = 0; i < 65; ++i) d->InverseTransforms[i] = r.DecoderTransforms[i];
  d->AddResidual = r.AddResidual;
  d->ReconstructFromPixels = r.CopyAddResidual;
  d->ReconstructIntra = r.ReconstructIntraBlock;
}

EncoderDsp MakePlain() {
  // Value-initialised, so a member that is not assigned below is null or zero rather than
  // indeterminate.
  EncoderDsp d{};
  d.fdct_block = ForwardTransformPlain;
  d.FdctPair = FdctPairOf<ForwardTransformPlain>;
  d.quantize_block = QuantizeBlockBoth;
  d.Residual = ResidualPlain;
  d.LoadBlock = LoadBlockPlain;
  d.Sse2 = false;
  d.sad_16x16 = Sad16x16Plain;
  d.sad_8x8 = Sad8x8Plain;
  d.diff_variance_8x8 = DiffVariance8x8Plain;
  d.DiffVariance16x16Blocks = DiffVariance16x16BlocksPlain;
  d.SubpelVariance16x16Blocks = SubpelVariancesOfFourBlocks<PredictBilinear8Plain, DiffVariance8x8Plain>;
  d.mb_source_variance = MbSourceVariancePlain;
  d.row_difference_energy = RowDifferenceEnergyPlain;
  d.field_difference_energy = FieldDifferenceEnergyPlain;
  d.ResidualFromReference = ResidualFromReferencePlain;
  d.ResidualFrom128 = ResidualFrom128Plain;
  d.PredictBlockBilinear8 = PredictBilinear8Plain;
  d.subpel_sad_8x8 = SubpelSad8x8Plain;
  d.SubpelSad16x16 = SubpelSad16x16Plain;
  d.Sad16x16Sites = Sad16x16SitesPlain;
  d.Sad8x8Sites = Sad8x8SitesPlain;
  d.BoxSums4 = BoxSums4Plain;
  d.SitesBelow = SitesBelowPlain;
  d.quantize_block_natural = QuantizeBlockNatural;
  d.coefficient_error = CoefficientError;
  d.SadPrediction8x8 = SadPrediction8x8Plain;
  d.SadPrediction16x8 = SadPrediction16x8Plain;
  d.DiffVariancePrediction8x8 = DiffVariancePrediction8x8Plain;
  d.ResidualVariance = ResidualVariancePlain;
  d.Energy = EnergyPlain;
  d.NonZeroMask = NonZeroMaskPlain;
  TakeReconstruction(PlainRoutines(), &d);
  return d;
}

// Adds to start and tests the limit after each full row. Differences are never negative, so once
// the sum passes t the complete sum would too; the value returned then is only partial and is good
// for nothing but the comparison with t. A limit of 0xffffffff never triggers the exit and gives
// the exact sum.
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
  // This is 4096 times the variance of the 64 pixels, kept whole to avoid a division. With half
  // the pixels 0 and half 2, sum is 64 and sq is 128, giving 8192 - 4096 = 4096, a variance of 1.
  // For 8-bit pixels each product is at most 266342400, so neither wraps.
  return 64 * sq - sum * sum;
}

// Sums squared differences between each row and the one gap rows below. Fourteen rows are used for
// either gap: with gap 2 the last pair is rows 13 and 15, which stays inside a 16-row block, and
// with gap 1 the equal number of terms keeps the two results comparable.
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

// Measures one source block against n candidate positions, each given as an offset from q. The
// limit applies to each candidate separately, so an entry of out above t may be a partial sum.
void Sad16x16SitesPlain(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                        uint32_t* out) {
  for (int i = 0; i < n; ++i) out[i] = SadRows<16, 16>(p, pp, q + offsets[i], qp, 0, t);
}

void Sad8x8SitesPlain(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                      uint32_t* out) {
  for (int i = 0; i < n; ++i) out[i] = SadRows<8, 8>(p, pp, q + offsets[i], qp, 0, t);
}

// Stores, for each of w by h positions, the sum of the 4x4 pixels whose top-left corner is there.
// The input must therefore be readable for w + 3 columns and h + 3 rows. The largest sum, 16 * 255
// = 4080, fits the 16-bit output.
void BoxSums4Plain(const uint8_t* p, int pitch, int w, int h, uint16_t* out, int op) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned sum = 0;
      for (int j = 0; j < 4; ++j)
        for (int m = 0; m < 4; ++m) sum += p[(y + j) * pitch + x + m];
      out[y * op + x] = static_cast<uint16_t>(sum);
    }
}

// Tests eight horizontally adjacent sites and returns bit i set when site i has a bound below t.
// With 4x4 box sums as input, the difference of two sums can't exceed the sum of absolute
// differences of their pixels, so bound never exceeds the true one. A clear bit thus rules the
// site out, while a set bit only means it still has to be measured.
unsigned SitesBelowPlain(const uint16_t* src, int k, const uint16_t* boxes, int op, uint32_t t) {
  unsigned below = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned bound = 0;
    // Source sums are packed k by k, one per 4x4 tile, while boxes has an entry at every pixel
    // position, hence the steps of 4 in both directions.
    for (int j = 0; j < k; ++j)
      for (int m = 0; m < k; ++m)
        bound += static_cast<unsigned>(std::abs(src[j * k + m] - boxes[4 * j * op + 4 * m + i]));
    below |= static_cast<unsigned>(bound < t) << i;
  }
  return below;
}

// Results are in raster order: bit 1 of b picks the lower pair of blocks and bit 0 the right-hand
// one.
void DiffVariance16x16BlocksPlain(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t* out) {
  for (int b = 0; b < 4; ++b)
    out[b] = DiffVariance8x8Plain(p + (b >> 1) * 8 * pp + (b & 1) * 8, pp, q + (b >> 1) * 8 * qp + (b & 1) * 8, qp);
}

uint32_t DiffVariance8x8Plain(const uint8_t* p, int pp, const uint8_t* q, int qp) {
  uint32_t sum = 0, sq = 0;
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      int d = p[r * pp + k] - q[r * qp + k];
      // A negative difference wraps in the unsigned sum, which does no harm: squaring modulo 2^32
      // gives the same result for a sum and its negative.
      sum += static_cast<uint32_t>(d);
      sq += static_cast<uint32_t>(d * d);
    }
  return 64 * sq - sum * sum;
}

uint32_t MbSourceVariancePlain(const uint8_t* src, int pitch) { return SumOfFourBlocks<BlockSpread>(src, pitch); }

uint32_t SadPrediction8x8Plain(const uint8_t* src, int pitch, const int16_t* pred) {
  uint32_t s = 0;
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) s += static_cast<uint32_t>(std::abs(src[r * pitch + k] - pred[r * 8 + k]));
  return s;
}

// The two predictions lie one after the other as packed 8x8 blocks, so the right half starts at
// pred + 64, not at pred + 8.
uint32_t SadPrediction16x8Plain(const uint8_t* src, int pitch, const int16_t* pred) {
  return SadPrediction8x8Plain(src, pitch, pred) + SadPrediction8x8Plain(src + 8, pitch, pred + 64);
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
  // Sums are 64-bit because full-range 16-bit residuals would overflow 32 bits: one square alone
  // can reach 2^30.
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
  // Bit i stands for v[i] in the order the array is stored; the cast before the shift is needed
  // for positions from 32 up.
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

// The distance between the two pointers, not their order, selects the filter: 1 is horizontal,
// pitch is vertical, and pitch + 1 or pitch - 1 is diagonal. For a straight direction only the
// matching fraction is used and the other is ignored. With f = 4 the taps are 64 and 64, so pixels
// 10 and 13 give (640 + 832 + 64) >> 7 = 12.
void PredictBilinear8Plain(const uint8_t* p1, const uint8_t* p2, uint8_t* out, int pitch, int xf, int yf) {
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  // Taps (128 - 16f, 16f) sum to 128, so every output lies in 0..255 without a clamp.
  if (d == 1 || d == pitch) {
    const int f = d == 1 ? xf : yf, step = static_cast<int>(d);
    const int t0 = BilinearTaps[f][0], t1 = BilinearTaps[f][1];
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) {
        const uint8_t* s = p + r * pitch + k;
        out[r * 8 + k] = static_cast<uint8_t>((s[0] * t0 + s[step] * t1 + 64) >> 7);
      }
    return;
  }
  if (d == pitch + 1 || d == pitch - 1) {
    // At distance pitch - 1 the lower address is the top-right pixel of the 2x2 neighbourhood, so
    // one step left reaches the top-left one that the filter starts from.
    if (d == pitch - 1) p -= 1;
    // Nine rows, because the vertical pass blends each of the eight output rows with the one
    // below. The first pass already rounds back to pixel range, so a replacement must round at
    // both stages to give identical output.
    int h[9][8];
    const int t0 = BilinearTaps[xf][0], t1 = BilinearTaps[xf][1];
    for (int r = 0; r < 9; ++r)
      for (int k = 0; k < 8; ++k) {
        const uint8_t* s = p + r * pitch + k;
        h[r][k] = (s[0] * t0 + s[1] * t1 + 64) >> 7;
      }
    const int u0 = BilinearTaps[yf][0], u1 = BilinearTaps[yf][1];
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
  // These distances must stay the same as those PredictBilinear8Plain accepts, or pred would be
  // measured while still zero.
  if (d != 1 && d != rp && d != rp + 1 && d != rp - 1) return Sad8x8Plain(src, sp, r1, rp, 0, t);
  alignas(16) uint8_t pred[64] = {};  // filled whole: every pair left here has a direction
  PredictBilinear8Plain(r1, r2, pred, rp, xf, yf);
  return Sad8x8Plain(src, sp, pred, 8, 0, t);
}

uint32_t SubpelSad16x16Plain(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf, int yf,
                             uint32_t t) {
  uint32_t sum = 0;
  for (int b = 0; b < 4; ++b) {
    const long off = (b >> 1) * 8L * rp + (b & 1) * 8, soff = (b >> 1) * 8L * sp + (b & 1) * 8;
    // Both reference pointers move by the same offset, which keeps their distance and so the
    // filter direction. Each block is summed without a limit and t is tested only between blocks,
    // so a result above t may cover fewer than four.
    sum += SubpelSad8x8Plain(src + soff, sp, r1 + off, r2 + off, rp, xf, yf, 0xffffffffu);
    if (sum > t) return sum;
  }
  return sum;
}

namespace {

// Measures the eight neighbours of a vector at distance step, all in quarter pixels, and writes
// exact sums because no limit is passed.
template <EncSadFn Whole, EncSubpelSadFn Fractional>
void SubpelRoundPlain(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step, uint32_t* out) {
  // The order of the sites fixes the order of out: the four straight neighbours come first, then
  // the diagonals.
  static const int kSites[8][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (int i = 0; i < 8; ++i) {
    const int cx = vx + kSites[i][0] * step, cy = vy + kSites[i][1] * step;
    // floor: the top-left neighbour of the prediction
    const uint8_t* p1 = ref + static_cast<long>(cy >> 2) * rp + (cx >> 2);
    // The low two bits remain a non-negative fraction for negative vectors: cx = -1 gives whole
    // pixel -1 and fraction 3, that is -1 + 3/4. The pointers are equal only when both fractions
    // are zero. Doubling turns quarters into the eighths that index the taps.
    const uint8_t* p2 = p1 + ((cx & 3) ? 1 : 0) + ((cy & 3) ? rp : 0);
    out[i] = p1 == p2 ? Whole(src, sp, p1, rp, 0, 0xffffffffu)
                      : Fractional(src, sp, p1, p2, rp, (cx & 3) * 2, (cy & 3) * 2, 0xffffffffu);
  }
}

}  // namespace

void SubpelSad16x16RoundPlain(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step,
                              uint32_t* out) {
  SubpelRoundPlain<Sad16x16Plain, SubpelSad16x16Plain>(src, sp, ref, rp, vx, vy, step, out);
}

void SubpelSad8x8RoundPlain(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step,
                            uint32_t* out) {
  SubpelRoundPlain<Sad8x8Plain, SubpelSad8x8Plain>(src, sp, ref, rp, vx, vy, step, out);
}

// Visits coefficients in zigzag order but reads and writes them at their natural positions. The
// zero threshold for each AC coefficient depends on run, the number of coefficients zeroed since
// the last one that passed its threshold, so the loop can't be reordered.
void QuantizeBlockNatural(const QuantiserRecord* q, const int16_t* c, int16_t* out, int block) {
  const int round = block < 4 ? q->ac_rounding_y : q->ac_rounding_uv;
  int v = c[0];
  int run;
  if (v >= q->dc_zero_bin) {
    out[0] = static_cast<int16_t>(((v + q->dc_rounding) * q->dc_multiplier) >> 16);
    run = 0;
  } else if (v <= -q->dc_zero_bin) {
    // The magnitude is quantised and the sign put back afterwards; shifting a negative product
    // directly would round away from zero.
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
    // With a = 100, a rounding of 10 and a multiplier of 6554, this is 720940 >> 16 = 11. The run
    // restarts below even if the level comes out as 0, since it follows the threshold test and not
    // the level.
    const int l = ((a + round) * q->ac_multiplier) >> 16;
    out[n] = static_cast<int16_t>(x < 0 ? -l : l);
    run = 0;
  }
}

// Sums the squared differences between dequantised levels and the original coefficients. dq[0]
// scales the first coefficient and dq[1] all others, so both arrays must share one order with the
// DC value first. The total is built in 64 bits, and four times it is stored as its low 32 bits.
void CoefficientError(const int16_t* c, const int16_t* qn, const int16_t* dq, uint32_t* error) {
  int64_t d = static_cast<int64_t>(dq[0]) * qn[0] - c[0];
  uint64_t e = static_cast<uint64_t>(d * d);
  for (int n = 1; n < 64; ++n) {
    d = static_cast<int64_t>(dq[1]) * qn[n] - c[n];
    e += static_cast<uint64_t>(d * d);
  }
  *error = static_cast<uint32_t>(4 * e);
}

void install_encoder_dsp(EncoderDsp* d, int level) {
  *d = MakePlain();
  // Levels are cumulative and the order matters: the plain assignment replaces the whole
  // structure, so it has to come first, and an entry a higher installer leaves alone keeps its
  // routine from below. The level is taken as given, with no check of what the processor supports.
  if (level < 1) return;
  InstallEncoderDspSse2(d);
  TakeReconstruction(Sse2Routines(), d);
  if (level < 2) return;
  InstallEncoderDspAvx2(d);
  if (level < 3) return;
  InstallEncoderDspAvx512(d);
}

// Every level's set is built when the library loads, so that reaching one costs no
// initialisation check; the codec-wide switch picks between them.
namespace {
EncoderDsp SetOfLevel(int level) {
  EncoderDsp d;
  install_encoder_dsp(&d, level);
  return d;
}
// All four sets are built on every machine, so an installer must not itself execute instructions
// of the level it installs.
const EncoderDsp kPlainSet = SetOfLevel(0);
const EncoderDsp kSse2Set = SetOfLevel(1);
const EncoderDsp kAvx2Set = SetOfLevel(2);
const EncoderDsp kAvx512Set = SetOfLevel(3);
}  // namespace

const EncoderDsp& CurrentEncoderDsp() {
  // The highest flag that is set wins. The flags are read on each call, so a later change to g_dsp
  // takes effect at the next call, while a reference obtained earlier still names its old set.
  return g_dsp.Avx512 ? kAvx512Set : g_dsp.Avx2 ? kAvx2Set : g_dsp.Sse2 ? kSse2Set : kPlainSet;
}
const EncoderDsp& PlainEncoderDsp() { return kPlainSet; }
const EncoderDsp& Sse2EncoderDsp() { return kSse2Set; }
const EncoderDsp& Avx2EncoderDsp() { return kAvx2Set; }
const EncoderDsp& Avx512EncoderDsp() { return kAvx512Set; }

}  // namespace vtl::vp6
