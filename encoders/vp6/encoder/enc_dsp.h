// The encoder's own table of signal-processing routines: the block-matching error measures of
// the motion search, residual forming, forward transform, quantisers, sub-pixel prediction and
// reconstruction, in a plain and an SSE2 variant. The SSE2 variants give the plain variants'
// results bit for bit on every input the encoder hands them (residuals within -255..255,
// coefficients from the transform), with one allowed difference: the SSE2 sums of absolute
// differences have no early exit and return the full sum where the plain form stops once the
// sum passes its threshold, a value above the threshold either way. Every caller only compares
// such a result with the threshold it passed, so the decisions are the same.
//
// On x86-64 every processor has SSE2, so the SSE2 set stands in for the MMX and SSE sets of
// older processors; the plain set remains for checks and for the override that forces it. The
// AVX2 set is the SSE2 set with the motion search's multi-site and sub-pixel sums, the measures
// against a 16-bit prediction, the residuals, the forward transform (one
// block, or two side by side) and the coding quantiser's first step replaced by forms that
// return exactly the SSE2 forms' values (the sums above the threshold too), chosen when the
// processor and the operating system support AVX2 and the feature mask allows it.
#pragma once
#include <cstdint>

#include "encoder/quantizer.h"

namespace vtl::vp6 {

// 64 residuals in natural order (used as scratch and left altered) -> 64 coefficients.
using EncFdctFn = void (*)(int16_t* in, int16_t* out);
// Two blocks at once, each exactly as EncFdctFn transforms it (in0 -> out0, in1 -> out1).
using EncFdctPairFn = void (*)(int16_t* in0, int16_t* in1, int16_t* out0, int16_t* out1);
// Coding quantiser: natural-order coefficients -> levels in zigzag order (for the writer) and in
// natural order (for the reconstruction's inverse transform), from one pass; returns the mask of
// the zigzag indices whose level is not zero. When nonzero is not null, nonzero[k] is increased
// for every such zigzag index k (QuantizeBlockBoth).
using EncQuantizeFn = uint64_t (*)(const QuantiserRecord* q, const int16_t* coef, int16_t* out_zigzag,
                                   int16_t* out_natural, int block, uint32_t* nonzero);
// 8x8 residual = source - 16-bit prediction; returns the sum of absolute residuals.
using EncResidualFn = uint32_t (*)(const uint8_t* src, int pitch, const int16_t* pred, int16_t* resid);
// 8x8 pixels widened to a 16-bit prediction block (pitch 8).
using EncLoadBlockFn = void (*)(const uint8_t* src, int pitch, int16_t* out);

// start + the sum of absolute differences of p and q, accumulated row by row; the plain form
// returns as soon as the sum exceeds t after a row.
using EncSadFn = uint32_t (*)(const uint8_t* p, int p_pitch, const uint8_t* q, int q_pitch, uint32_t start, uint32_t t);
// 64 x sum(d^2) - (sum d)^2 over 8x8 pixels, d = p - q, modulo 2^32.
using EncDiffVarianceFn = uint32_t (*)(const uint8_t* p, int p_pitch, const uint8_t* q, int q_pitch);
// DiffVariance8x8 of each of the four 8x8 blocks of the 16x16 block (top-left, top-right,
// bottom-left, bottom-right), into out[0..3].
using EncDiffVariance16x16BlocksFn = void (*)(const uint8_t* p, int p_pitch, const uint8_t* q, int q_pitch,
                                              uint32_t* out);
// The same against the bilinear prediction of the 16x16 block from the pointer pair r1, r2
// (PredictBilinear8's rules, for the four blocks at once); a pair without a direction measures
// the whole-pixel block at r1, as SubpelSad16x16 does.
using EncSubpelVariance16x16BlocksFn = void (*)(const uint8_t* src, int src_pitch, const uint8_t* r1, const uint8_t* r2,
                                                int ref_pitch, int xfrac, int yfrac, uint32_t* out);
// A measure of the 16x16 luma macroblock at src: the source variance (64 x sum(x^2) - (sum x)^2
// of each 8x8 block, summed), or the energy of the differences between rows one or two apart
// (rows 0 to 13, all 16 columns).
using EncMacroblockMeasureFn = uint32_t (*)(const uint8_t* src, int pitch);
// 8x8 residual = source - reference (each with its pitch); returns the sum of absolute residuals.
using EncResidualRefFn = uint32_t (*)(const uint8_t* src, int src_pitch, const uint8_t* ref, int ref_pitch,
                                      int16_t* resid);
// 8x8 residual = source - 128; returns the sum of absolute residuals.
using EncResidual128Fn = uint32_t (*)(const uint8_t* src, int pitch, int16_t* resid);
// The bilinear prediction of the decoder's block prediction with 8-bit output of pitch 8: the
// lower of p1 and p2 is the top-left pixel, their distance (1, pitch, pitch + 1 or pitch - 1)
// picks the direction, fractions in eighths. Any other distance writes nothing.
using EncPredictBilinear8Fn = void (*)(const uint8_t* p1, const uint8_t* p2, uint8_t* out, int pitch, int xfrac,
                                       int yfrac);
// Sum of absolute differences (start 0, threshold t) of 8x8 source pixels against the bilinear
// prediction of r1 and r2.
using EncSubpelSadFn = uint32_t (*)(const uint8_t* src, int src_pitch, const uint8_t* r1, const uint8_t* r2,
                                    int ref_pitch, int xfrac, int yfrac, uint32_t t);
// The same over 16x16 source pixels (the macroblock's four blocks); the plain form returns as
// soon as the sum exceeds t after a block.
using EncSubpelSad16Fn = EncSubpelSadFn;
// Sums of absolute differences of the square block at p against the blocks at q + offsets[i]
// for i < n (n is 4 or 8), into out[i]: each the exact sum when it is at most t, else a value
// above t (the plain form stops a site's sum after the row that passes t, the SSE2 form after
// a group of four rows). One call per step of a search reads the source once for all sites.
using EncSadSitesFn = void (*)(const uint8_t* p, int p_pitch, const uint8_t* q, int q_pitch, const int* offsets, int n,
                               uint32_t t, uint32_t* out);
// One round of the fractional search on a 16x16 (8x8) block: the full sums of absolute
// differences (no early exit) of the source block against the bilinear predictions (the
// decoder's, as SubpelSad16x16 and SubpelSad8x8 form them from the top-left neighbour) at the
// eight vectors around (vx, vy) at distance step, in quarter pixels, in the order (0, -1),
// (-1, 0), (1, 0), (0, 1), (-1, -1), (1, -1), (-1, 1), (1, 1) times step; a whole-pixel vector
// gives the plain sum at its block. ref is the reference at the zero vector. Reads the
// reference rows floor((vy - step) / 4) to floor((vy + step) / 4) + size and the columns
// likewise, nothing else. Sharing the filtered rows between candidates makes one call cheaper
// than eight single sums; only the AVX2 set has them (null elsewhere).
using EncSubpelRoundFn = void (*)(const uint8_t* src, int src_pitch, const uint8_t* ref, int ref_pitch, int vx, int vy,
                                  int step, uint32_t* out);
// The full sums (no early exit) of Sad16x16Sites, with the four 8x8 blocks' sums of each site
// in quads[i] (top-left, top-right, bottom-left, bottom-right: each what Sad8x8 gives for that
// block at the site). The block searches of a macroblock visit most of the sites its own search
// measured; these keep them. Only the AVX2 set has it (null elsewhere).
using EncSadSitesQuadsFn = void (*)(const uint8_t* p, int p_pitch, const uint8_t* q, int q_pitch, const int* offsets,
                                    int n, uint32_t* out, uint32_t (*quads)[4]);
// The full sums (no early exit) of Sad16x16Sites at n (1, 4 or 8) sites: each site's sum of
// absolute differences whatever its size. A search that passes over every site whose sum
// reaches its best cost, whatever the sum, decides alike on these and on Sad16x16Sites; without
// the exit tests they are cheaper where few sites pass early. Only the AVX2 set has it (null
// elsewhere).
using EncSadSitesFullFn = void (*)(const uint8_t* p, int p_pitch, const uint8_t* q, int q_pitch, const int* offsets,
                                   int n, uint32_t* out);
// Sad16x16Sites on the eight neighbouring sites of a row q, q + 1, ..., q + 7 where only those
// whose bit is set in live are wanted: each of them gets the value Sad16x16Sites gives it, the
// others are left unwritten, and the sums stop once every wanted one has passed t. Only the AVX2
// set has it (null elsewhere).
using EncSadRowSitesFn = void (*)(const uint8_t* p, int p_pitch, const uint8_t* q, int q_pitch, uint32_t t,
                                  unsigned live, uint32_t* out);
// SubpelSad16x16Round with the four 8x8 blocks' sums of each site in quads[i] (each what
// SubpelSad8x8Round gives for that block and site). Only the AVX2 set has it (null elsewhere).
using EncSubpelRoundQuadsFn = void (*)(const uint8_t* src, int src_pitch, const uint8_t* ref, int ref_pitch, int vx,
                                       int vy, int step, uint32_t* out, uint32_t (*quads)[4]);
// Sums of the 4x4 boxes whose top-left pixels lie in the w x h area at p, into out (pitch op;
// each at most 16 x 255). Reads w + 3 columns and h + 3 rows from p, nothing else; w is at most
// kMaxBoxColumns.
constexpr int kMaxBoxColumns = 240;
using EncBoxSums4Fn = void (*)(const uint8_t* p, int pitch, int w, int h, uint16_t* out, int op);
// Which of eight neighbouring sites of a row may have a sum of absolute differences below t
// (t at most 65535), for a block of k x k boxes of 4x4 pixels (k is 2 or 4): bit i is set when
// the site's bound, the sum over the boxes of |src[j k + m] - boxes[4 j op + 4 m + i]|, is below
// t (src the source block's box sums in raster order, boxes the reference's box sums of pitch op
// at the first site). No sum of absolute differences is below its bound, so a search may pass
// over a site whose bit is clear.
using EncSitesBelowFn = unsigned (*)(const uint16_t* src, int k, const uint16_t* boxes, int op, uint32_t t);
// The same verdict on sixteen neighbouring sites of a row, bit i for site i (the two rows of
// eight's verdicts side by side), from boxes of pitch op holding every box the sites reach. Only
// the AVX2 set has it (null elsewhere): one register then takes every site's bound at once.
using EncSitesBelow16Fn = EncSitesBelowFn;
// Trial quantiser: the coding quantiser's rules with natural-order output and no counts.
using EncQuantizeNaturalFn = void (*)(const QuantiserRecord* q, const int16_t* coef, int16_t* out_natural, int block);
// 4 x [(dequant[0] q[0] - c[0])^2 + sum over n = 1..63 of (dequant[1] q[n] - c[n])^2]: 64 times
// the squared pixel error of a quantised block, before rounding.
using EncCoefficientErrorFn = void (*)(const int16_t* coef, const int16_t* q_natural, const int16_t* dequant,
                                       uint32_t* error);
// Reconstruction routines shared with the decoder.
using EncInverseTransformFn = void (*)(const int16_t* coef, const int16_t* dequant, int16_t* out);
using EncAddResidualFn = void (*)(const int16_t* pred, const int16_t* residual, uint8_t* dst, int pitch);
using EncCopyAddResidualFn = void (*)(const uint8_t* src, int src_pitch, const int16_t* residual, uint8_t* dst,
                                      int dst_pitch);
using EncIntraReconFn = void (*)(const int16_t* residual, uint8_t* dst, int pitch);
// Measures of 8x8 source pixels against a 16-bit prediction (values 0..255, pitch 8): the sum
// of absolute differences, and 64 x sum(d^2) - (sum d)^2 with d = source - prediction, modulo
// 2^32.
using EncPredictionMeasureFn = uint32_t (*)(const uint8_t* src, int pitch, const int16_t* pred);
// Measures of 64 16-bit values: 64 x sum(v^2) - (sum v)^2 of a residual (values within
// -255..255), and the sum of squares (values within -8192..8192).
using EncValuesMeasureFn = uint64_t (*)(const int16_t* v);
// Bit k set when value k of 64 is not zero.
using EncNonZeroMaskFn = uint64_t (*)(const int16_t* v);

struct EncoderDsp {
  EncFdctFn fdct_block;
  EncFdctPairFn FdctPair;
  EncQuantizeFn quantize_block;
  EncResidualFn Residual;
  EncLoadBlockFn LoadBlock;
  bool Sse2;
  EncSadFn sad_16x16;
  EncSadFn sad_8x8;
  EncDiffVarianceFn diff_variance_8x8;
  EncDiffVariance16x16BlocksFn DiffVariance16x16Blocks;
  EncSubpelVariance16x16BlocksFn SubpelVariance16x16Blocks;
  EncMacroblockMeasureFn mb_source_variance;
  EncMacroblockMeasureFn row_difference_energy;
  EncMacroblockMeasureFn field_difference_energy;
  EncResidualRefFn ResidualFromReference;
  EncResidual128Fn ResidualFrom128;
  EncPredictBilinear8Fn PredictBlockBilinear8;
  EncSubpelSadFn subpel_sad_8x8;
  EncSubpelSad16Fn SubpelSad16x16;
  EncSadSitesFn Sad16x16Sites;
  EncSadSitesFn Sad8x8Sites;
  EncSubpelRoundFn SubpelSad16x16Round;
  EncSubpelRoundFn SubpelSad8x8Round;
  EncSadSitesQuadsFn Sad16x16SitesQuads;
  EncSadSitesFullFn Sad16x16SitesFull;
  EncSadRowSitesFn Sad16x16RowSites;
  EncSubpelRoundQuadsFn SubpelSad16x16RoundQuads;
  EncBoxSums4Fn BoxSums4;
  EncSitesBelowFn SitesBelow;
  EncSitesBelow16Fn SitesBelow16;
  EncQuantizeNaturalFn quantize_block_natural;
  EncCoefficientErrorFn coefficient_error;
  // Inverse transform by selector: 0 and 1 DC only, 2 to 10 the first ten zigzag positions,
  // 11 to 64 full; natural-order input with the dequantisation pair.
  EncInverseTransformFn InverseTransforms[65];
  EncAddResidualFn AddResidual;                // prediction + residual
  EncCopyAddResidualFn ReconstructFromPixels;  // reference pixels + residual (whole-pixel vectors)
  EncIntraReconFn ReconstructIntra;            // 128 + residual
  EncPredictionMeasureFn SadPrediction8x8;
  // The same over a 16x8 source: pred holds its two 8x8 blocks' predictions, left then right.
  EncPredictionMeasureFn SadPrediction16x8;
  EncPredictionMeasureFn DiffVariancePrediction8x8;
  EncValuesMeasureFn ResidualVariance;
  EncValuesMeasureFn Energy;
  EncNonZeroMaskFn NonZeroMask;
};

// Fills d with the plain routines and, over them, those of each routine level up to `level`
// (0 plain, 1 SSE2, 2 AVX2, 3 AVX-512), each level's replacing the one below where it has a
// form of its own.
void install_encoder_dsp(EncoderDsp* d, int level);
// The set matching the installed codec routines (g_dsp.Sse2): chosen once when the codec
// routines are installed, so that one switch (the platform's feature mask, read by
// InstallPredictionRoutines) selects the plain or the SIMD forms of the whole codec.
const EncoderDsp& CurrentEncoderDsp();
const EncoderDsp& PlainEncoderDsp();
const EncoderDsp& Sse2EncoderDsp();
const EncoderDsp& Avx2EncoderDsp();
const EncoderDsp& Avx512EncoderDsp();
// x86: replaces the slots that have an SSE2 form (enc_dsp_sse2.cpp); the reconstruction slots
// come from the codec's SSE2 routine set.
void InstallEncoderDspSse2(EncoderDsp* d);
// x86: replaces the slots that have an AVX2 form (enc_dsp_avx2.cpp) in the SSE2 set.
void InstallEncoderDspAvx2(EncoderDsp* d);
// x86: replaces the slots that have an AVX-512 form (enc_dsp_avx512.cpp) in the AVX2 set.
void InstallEncoderDspAvx512(EncoderDsp* d);

void ForwardTransformSse2(int16_t* in, int16_t* out);

// FdctPair of a set whose transform takes one block at a time.
template <EncFdctFn Fdct>
void FdctPairOf(int16_t* in0, int16_t* in1, int16_t* out0, int16_t* out1) {
  Fdct(in0, out0);
  Fdct(in1, out1);
}

// The sum of a measure of one 8 x 8 block over the four blocks of the 16 x 16 macroblock at src.
template <uint32_t (*Block)(const uint8_t*, int)>
inline uint32_t SumOfFourBlocks(const uint8_t* src, int pitch) {
  return Block(src, pitch) + Block(src + 8, pitch) + Block(src + 8 * pitch, pitch) + Block(src + 8 * pitch + 8, pitch);
}

// SubpelVariance16x16Blocks from a block prediction and a block variance of one set.
template <EncPredictBilinear8Fn Predict, EncDiffVarianceFn Variance>
void SubpelVariancesOfFourBlocks(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xf,
                                 int yf, uint32_t* out) {
  const long d = r2 > r1 ? r2 - r1 : r1 - r2;
  const bool directed = d == 1 || d == rp || d == rp + 1 || d == rp - 1;
  for (int b = 0; b < 4; ++b) {
    const long off = (b >> 1) * 8L * rp + (b & 1) * 8, soff = (b >> 1) * 8L * sp + (b & 1) * 8;
    if (!directed) {
      out[b] = Variance(src + soff, sp, r1 + off, rp);
      continue;
    }
    alignas(16) uint8_t pred[64];
    Predict(r1 + off, r2 + off, pred, rp, xf, yf);
    out[b] = Variance(src + soff, sp, pred, 8);
  }
}

// Plain forms of the table's routines.
uint32_t Sad16x16Plain(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t t);
uint32_t Sad8x8Plain(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t t);
void Sad16x16SitesPlain(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                        uint32_t* out);
void BoxSums4Plain(const uint8_t* p, int pitch, int w, int h, uint16_t* out, int op);
unsigned SitesBelowPlain(const uint16_t* src, int k, const uint16_t* boxes, int op, uint32_t t);
void Sad8x8SitesPlain(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                      uint32_t* out);
uint32_t DiffVariance8x8Plain(const uint8_t* p, int pp, const uint8_t* q, int qp);
void DiffVariance16x16BlocksPlain(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t* out);
uint32_t MbSourceVariancePlain(const uint8_t* src, int pitch);
uint32_t RowDifferenceEnergyPlain(const uint8_t* src, int pitch);
uint32_t FieldDifferenceEnergyPlain(const uint8_t* src, int pitch);
uint32_t ResidualFromReferencePlain(const uint8_t* src, int sp, const uint8_t* ref, int rp, int16_t* resid);
uint32_t ResidualFrom128Plain(const uint8_t* src, int pitch, int16_t* resid);
void PredictBilinear8Plain(const uint8_t* p1, const uint8_t* p2, uint8_t* out, int pitch, int xfrac, int yfrac);
uint32_t SubpelSad8x8Plain(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xfrac,
                           int yfrac, uint32_t t);
uint32_t SubpelSad16x16Plain(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xfrac,
                             int yfrac, uint32_t t);
// The round's sums candidate by candidate with the plain single sums: the reference the
// faster forms are checked against.
void SubpelSad16x16RoundPlain(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step,
                              uint32_t* out);
void SubpelSad8x8RoundPlain(const uint8_t* src, int sp, const uint8_t* ref, int rp, int vx, int vy, int step,
                            uint32_t* out);
void QuantizeBlockNatural(const QuantiserRecord* q, const int16_t* coef, int16_t* out_natural, int block);
uint32_t SadPrediction8x8Plain(const uint8_t* src, int pitch, const int16_t* pred);
uint32_t SadPrediction16x8Plain(const uint8_t* src, int pitch, const int16_t* pred);
uint32_t DiffVariancePrediction8x8Plain(const uint8_t* src, int pitch, const int16_t* pred);
uint64_t ResidualVariancePlain(const int16_t* v);
uint64_t EnergyPlain(const int16_t* v);
uint64_t NonZeroMaskPlain(const int16_t* v);
void CoefficientError(const int16_t* coef, const int16_t* q_natural, const int16_t* dequant, uint32_t* error);

// SSE2 forms (enc_dsp_sse2.cpp).
uint32_t Sad16x16Sse2(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t t);
uint32_t Sad8x8Sse2(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t start, uint32_t t);
void Sad16x16SitesSse2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                       uint32_t* out);
void Sad8x8SitesSse2(const uint8_t* p, int pp, const uint8_t* q, int qp, const int* offsets, int n, uint32_t t,
                     uint32_t* out);
uint32_t DiffVariance8x8Sse2(const uint8_t* p, int pp, const uint8_t* q, int qp);
void DiffVariance16x16BlocksSse2(const uint8_t* p, int pp, const uint8_t* q, int qp, uint32_t* out);
uint32_t MbSourceVarianceSse2(const uint8_t* src, int pitch);
uint32_t RowDifferenceEnergySse2(const uint8_t* src, int pitch);
uint32_t FieldDifferenceEnergySse2(const uint8_t* src, int pitch);
uint32_t ResidualFromReferenceSse2(const uint8_t* src, int sp, const uint8_t* ref, int rp, int16_t* resid);
uint32_t ResidualFrom128Sse2(const uint8_t* src, int pitch, int16_t* resid);
void PredictBilinear8Sse2(const uint8_t* p1, const uint8_t* p2, uint8_t* out, int pitch, int xfrac, int yfrac);
uint32_t SubpelSad8x8Sse2(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xfrac,
                          int yfrac, uint32_t t);
uint32_t SubpelSad16x16Sse2(const uint8_t* src, int sp, const uint8_t* r1, const uint8_t* r2, int rp, int xfrac,
                            int yfrac, uint32_t t);
uint32_t SadPrediction8x8Sse2(const uint8_t* src, int pitch, const int16_t* pred);
uint32_t SadPrediction16x8Sse2(const uint8_t* src, int pitch, const int16_t* pred);
uint32_t DiffVariancePrediction8x8Sse2(const uint8_t* src, int pitch, const int16_t* pred);
uint64_t ResidualVarianceSse2(const int16_t* v);
uint64_t EnergySse2(const int16_t* v);
uint64_t NonZeroMaskSse2(const int16_t* v);

}  // namespace vtl::vp6
