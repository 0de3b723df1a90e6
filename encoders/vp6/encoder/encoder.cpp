#include "encoder/encoder.h"
#include "encoder/resample.h"

#include "encoder/enc_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <array>
#include <climits>
#include <new>


namespace vtl::vp6 {

namespace {

constexpr int kSearchMargin = 40;  // integer displacements keep the block this far inside the border
// Frames whose tokens are estimated under this many bits (nearly all header, modes and
// probability updates) do not move the written-per-estimate ratio.
constexpr uint32_t kMinEstimateForRatio = 2000;
// Simple-profile frames over this size code their tokens with Huffman codes.
constexpr double kHuffmanFrameBits = 72000;

struct ProbSnapshot {
  uint8_t DcProbs[2][11], DcContextProbs[2][3][5], AcProbs[2][3][6][11], RunProbs[2][14], BandTable[64], Scan[64],
      IdctSelector[64], ModeStats[3][10][2], SameProb[3][10], ModeTree[3][10][9];
  VectorProbSet VectorProbs[2];
  WriterState W;
};

// The fields a coding pass changes, each with its place in the snapshot: f(field, saved). The
// instance may be const (saving), or the snapshot (restoring).
template <class Instance, class Snapshot, class F>
void ForEachPassField(Instance* e, Snapshot* s, F f) {
  f(e->DcProbs, s->DcProbs);
  f(e->DcContextProbs, s->DcContextProbs);
  f(e->AcProbs, s->AcProbs);
  f(e->RunProbs, s->RunProbs);
  f(e->BandTable, s->BandTable);
  f(e->Scan, s->Scan);
  f(e->IdctSelector, s->IdctSelector);
  f(e->ModeStats, s->ModeStats);
  f(e->SameProb, s->SameProb);
  f(e->ModeTree, s->ModeTree);
  f(e->VectorProbs, s->VectorProbs);
  f(e->Writer.SentFilterMode, s->W.SentFilterMode);
  f(e->Writer.SentVariance, s->W.SentVariance);
  f(e->Writer.SentMaxVector, s->W.SentMaxVector);
  f(e->Writer.SentSelection, s->W.SentSelection);
  f(e->Writer.VecCounts, s->W.VecCounts);
  f(e->Writer.VecIdeal, s->W.VecIdeal);
}

void Save(const EncoderInstance* e, ProbSnapshot* s) {
  ForEachPassField(e, s, [](const auto& field, auto& saved) {
    static_assert(sizeof field == sizeof saved);
    std::memcpy(&saved, &field, sizeof saved);
  });
}

void Restore(EncoderInstance* e, const ProbSnapshot* s) {
  ForEachPassField(e, s, [](auto& field, const auto& saved) {
    static_assert(sizeof field == sizeof saved);
    std::memcpy(&field, &saved, sizeof field);
  });
}

uint32_t ModeBits(const CodecState* s, int prev, int mode, int ctx) {
  // Cost in 1/256 bit of the decisions that code `mode` after `prev` in context `ctx`.
  auto c = [](int bit, int p) { return bit ? COST[255 - p] : COST[p]; };
  if (mode == prev) return c(1, s->SameProb[ctx][prev]);
  uint32_t b = c(0, s->SameProb[ctx][prev]);
  const uint8_t* t = s->ModeTree[ctx][prev];
  switch (mode) {
    case 0: return b + c(0, t[0]) + c(0, t[1]) + c(0, t[3]);
    case 2: return b + c(0, t[0]) + c(0, t[1]) + c(1, t[3]);
    case 3: return b + c(0, t[0]) + c(1, t[1]) + c(0, t[4]);
    case 4: return b + c(0, t[0]) + c(1, t[1]) + c(1, t[4]);
    case 1: return b + c(1, t[0]) + c(0, t[2]) + c(0, t[5]);
    case 7: return b + c(1, t[0]) + c(0, t[2]) + c(1, t[5]);
    case 5: return b + c(1, t[0]) + c(1, t[2]) + c(0, t[6]) + c(0, t[7]);
    case 6: return b + c(1, t[0]) + c(1, t[2]) + c(0, t[6]) + c(1, t[7]);
    case 8: return b + c(1, t[0]) + c(1, t[2]) + c(1, t[6]) + c(0, t[8]);
    default: return b + c(1, t[0]) + c(1, t[2]) + c(1, t[6]) + c(1, t[8]);
  }
}

struct FrameTools {
  std::vector<uint32_t> vecCost[2];  // 1/256 bit, index delta + 255
  double lambda = 1.0;               // SAD units per bit
  int searchRange = 16;
  int subpel = 2;                    // 0 none, 1 half, 2 quarter
  bool crossOnly = false;            // sub-pixel steps only along the axes
  bool golden = true;                // evaluate golden-frame modes
  bool earlyExit = false;            // keep mode 0 for macroblocks that already match
  bool trial = false;                // choose modes by trial coding
  // Stages of the motion searches: eight or four sites a whole-pixel step, and the half- and
  // quarter-pixel rounds.
  bool eightPoint = true, halfPel = true, quarterPel = true;
  // The frame may be coded more than once: the coding passes keep their transforms.
  bool keepTransforms = false;
  // The pass codes the modes and vectors the frame's first pass chose (a pass the rate loop
  // codes again) instead of choosing them.
  bool keepDecisions = false;
  // The pass chooses the modes and vectors of an inter frame and codes nothing.
  bool decideOnly = false;
};

void ApplyHeaderFields(EncoderInstance* e, const FrameParams& p) {
  e->FrameType = p.Key ? 0 : 1;
  e->QIndex = p.QIndex;
  e->Version = p.Version;
  e->Profile = p.Profile;
  if (!p.Key) e->LoopFilter = p.Profile ? p.LoopFilter : 0;
  if (p.Profile == 0) {
    e->FilterMode = 0;
    e->FilterSelection = 14;
  } else {
    e->FilterMode = p.FilterMode;
    e->VarianceThreshold = p.Version <= 7 ? p.VarianceThreshold << 5 : p.VarianceThreshold;
    e->MaxVectorLength = p.MaxVectorLength;
    e->FilterSelection = p.Version > 7 ? p.FilterSelection : 16;
  }
  if (p.Key) {
    // The scan and the probabilities start from their key-frame defaults (the writer repeats
    // this; the coding pass needs the scan first).
    std::memcpy(e->BandTable, kDefaultBandTable, 64);
    BuildScanOrder(e);
  }
  {
    uint8_t scan[64];
    BuildScanTables(p.Bands && !p.Key ? p.Bands : e->BandTable, e->Version, scan, e->CodingSelector,
                    e->CodingInvScan);
  }
  if (e->DequantBuiltFor != p.QIndex) BuildDequantisationTable(e);
  e->Quant.QIndex = p.QIndex;
  UpdateQuantizer(&e->Quant);
}

inline const uint8_t* SrcY(const EncoderInstance* e) { return e->SourcePlanes; }
inline const uint8_t* SrcU(const EncoderInstance* e) { return e->SourcePlanes + e->FrameWidth * e->FrameHeight; }
inline const uint8_t* SrcV(const EncoderInstance* e) {
  return e->SourcePlanes + e->FrameWidth * e->FrameHeight * 5 / 4;
}

bool IntegerSafe(const EncoderInstance* e, int x, int y, int dx, int dy) {
  return x + dx >= -kSearchMargin && y + dy >= -kSearchMargin && x + dx + 16 <= e->FrameWidth + kSearchMargin &&
         y + dy + 16 <= e->FrameHeight + kSearchMargin;
}

// The reference pixels of a sub-pixel luma prediction that the encoder's bilinear routines form
// exactly as the decoder's prediction does: the simple profile (bilinear luma filter, no loop
// filter) and a read area (size + 1 pixels square from the top-left neighbour) inside the
// replicated border. Fills the two source pointers and the fractions in eighths; false when
// the decoder's own prediction is needed.
struct SubpelSource {
  const uint8_t *p1, *p2;
  int pitch, xf, yf;
};

// DirectSubpel on a known reference frame, for a fractional vector in the simple profile.
inline bool DirectSubpelIn(const FrameBuffer& fb, int x, int y, int size, MotionVector v, SubpelSource* out) {
  const int x0 = x + (v.x >> 2), y0 = y + (v.y >> 2);  // floor: the top-left neighbour
  if (x0 < -fb.Border || y0 < -fb.Border || x0 + size + 1 > fb.YWidth + fb.Border ||
      y0 + size + 1 > fb.YHeight + fb.Border)
    return false;
  out->pitch = fb.YStride;
  out->p1 = fb.YPlane + y0 * fb.YStride + x0;
  out->p2 = out->p1 + ((v.x & 3) ? 1 : 0) + ((v.y & 3) ? fb.YStride : 0);
  out->xf = (v.x & 3) * 2;
  out->yf = (v.y & 3) * 2;
  return true;
}

bool DirectSubpel(const EncoderInstance* e, int ref, int x, int y, int size, MotionVector v, SubpelSource* out) {
  if (e->Profile != 0 || !((v.x | v.y) & 3)) return false;
  return DirectSubpelIn(ref == 2 ? e->GoldenFrame : e->LastFrame, x, y, size, v, out);
}

// Sum of absolute differences of the luma macroblock predicted with vector v from ref.
uint32_t LumaError(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t limit) {
  const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
  const uint8_t* src = SrcY(e) + r * 16 * e->FrameWidth + c * 16;
  const EncoderDsp& dsp = CurrentEncoderDsp();
  bool filtered = e->Profile != 0 && e->LoopFilter != 0;
  if (!(v.x & 3) && !(v.y & 3) && !filtered && IntegerSafe(e, c * 16, r * 16, v.x >> 2, v.y >> 2)) {
    const uint8_t* p = fb.YPlane + (r * 16 + v.y / 4) * fb.YStride + c * 16 + v.x / 4;
    return dsp.Sad16x16(src, e->FrameWidth, p, fb.YStride, 0, limit);
  }
  SubpelSource sub;
  if (DirectSubpel(e, ref, c * 16, r * 16, 16, v, &sub))
    return dsp.SubpelSad16x16(src, e->FrameWidth, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, limit);
  int16_t pred[64];
  uint32_t sad = 0;
  for (int b = 0; b < 4; ++b) {
    PredictInterBlock(e, ref, r, c, b, v, pred);
    sad += dsp.SadPrediction8x8(src + (b >> 1) * 8 * e->FrameWidth + (b & 1) * 8, e->FrameWidth, pred);
    if (sad > limit) return sad;
  }
  return sad;
}

// The macroblock's source variance: for each 8x8 luma block 64 x sum(x^2) - (sum x)^2, summed.
uint32_t IntraError(const EncoderInstance* e, int r, int c) {
  return CurrentEncoderDsp().MbSourceVariance(SrcY(e) + r * 16 * e->FrameWidth + c * 16, e->FrameWidth);
}

alignas(16) const int16_t kFlat128[64] = {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                           128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                           128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                           128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                           128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};

// The reference pixels of block b where a decoder's prediction reads them as they lie: a
// whole-pixel vector without the loop filter, inside the bordered reference (its border
// replicates the edges, which is what the decoder's clamped fetch reads). Null otherwise.
const uint8_t* DirectBlockPixels(const EncoderInstance* e, int ref, int r, int c, int b, MotionVector v, int* pitch) {
  const int shift = b < 4 ? 2 : 3, mask = b < 4 ? 3 : 7;
  if ((v.x & mask) || (v.y & mask) || (e->Profile != 0 && e->LoopFilter != 0)) return nullptr;
  const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
  int bx, by;
  BlockPosition(e, r, c, b, &bx, &by);
  const int x = bx + v.x / (1 << shift), y = by + v.y / (1 << shift);
  const int w = b < 4 ? fb.YWidth : fb.YWidth / 2, h = b < 4 ? fb.YHeight : fb.YHeight / 2;
  const int border = b < 4 ? fb.Border : fb.Border / 2;
  if (x < -border || y < -border || x + 8 > w + border || y + 8 > h + border) return nullptr;
  const uint8_t* plane = b < 4 ? fb.YPlane : (b == 4 ? fb.UPlane : fb.VPlane);
  *pitch = b < 4 ? fb.YStride : fb.UVStride;
  return plane + y * *pitch + x;
}

// Inter prediction of block b: the reference pixels themselves where DirectBlockPixels finds
// them, the decoder's own prediction otherwise.
void PredictBlockFor(EncoderInstance* e, const EncoderDsp& dsp, int ref, int r, int c, int b, MotionVector v,
                     int16_t* out) {
  int pitch;
  if (const uint8_t* px = DirectBlockPixels(e, ref, r, c, b, v, &pitch)) {
    dsp.LoadBlock(px, pitch, out);
    return;
  }
  PredictInterBlock(e, ref, r, c, b, v, out);
}

// Codes one macroblock with the chosen mode: prediction, residual, transform, quantiser,
// levels for the writer and reconstruction into NewFrame. Gives in *lumaVariance (unless null)
// the summed luma block variance of the residual.
// With a memo (tm), a macroblock coded earlier in this frame with the same mode and vectors
// takes its prediction, SADs and transforms from it; otherwise the memo is filled for later
// passes.
void CodeMacroblock(EncoderInstance* e, const EncoderDsp& dsp, int r, int c, MacroblockCode* mb,
                    uint64_t* lumaVariance, TransformMemo* tm, bool key) {
  int ref = kRefOfMode[mb->Mode];
  MotionVector bv[6];
  if (mb->Mode == 7) {
    for (int b = 0; b < 4; ++b) bv[b] = mb->Vectors[b];
    bv[4] = bv[5] = ChromaVectorOf4V(mb->Vectors);
  } else {
    for (auto& v : bv) v = (mb->Mode == 0 || mb->Mode == 5 || mb->Mode == 1) ? MotionVector{} : mb->Vectors[0];
  }
  const bool reuse = tm && tm->Stamp == e->SearchStamp && tm->Key == key && tm->Mode == mb->Mode &&
                     std::equal(bv, bv + 4, tm->Vectors);
  if (tm && !reuse) {
    tm->Stamp = e->SearchStamp;
    tm->Key = key;
    tm->Mode = mb->Mode;
    std::copy_n(bv, 4, tm->Vectors);
    tm->HaveCoef = 0;
  }
  // The levels in both orders from one quantiser pass (the plain form with the plain routines).
  const auto quantize = dsp.Sse2 ? QuantizeBlockBothSse2 : QuantizeBlockBoth;
  uint64_t variance = 0;
  alignas(16) int16_t ownPred[6][64], ownCoef[6][64], resid[6][64], nat[64], residual[6][64];
  int16_t(*pred)[64] = tm ? tm->Pred : ownPred;
  int16_t(*coef)[64] = tm ? tm->Coef : ownCoef;
  // Residuals first, then the transforms two blocks at a time, then quantiser and
  // reconstruction block by block.
  bool zeroBlock[6];
  int toTransform[6], transforms = 0;
  // Without a memo to fill, a block predicted from the reference's own pixels forms its
  // residual and its reconstruction from them, with no copy of the prediction between.
  const uint8_t* direct[6] = {};
  int directPitch[6] = {};
  for (int b = 0; b < 6; ++b) {
    const uint8_t* s;
    int pitch;
    if (b < 4) {
      pitch = e->FrameWidth;
      s = SrcY(e) + (r * 16 + (b >> 1) * 8) * pitch + c * 16 + (b & 1) * 8;
    } else {
      pitch = e->FrameWidth / 2;
      s = (b == 4 ? SrcU(e) : SrcV(e)) + r * 8 * pitch + c * 8;
    }
    const int16_t* p = ref != 0 ? pred[b] : kFlat128;
    uint32_t bsad;
    if (reuse) {
      bsad = tm->Sad[b];
    } else {
      if (ref != 0 && !tm) direct[b] = DirectBlockPixels(e, ref, r, c, b, bv[b], &directPitch[b]);
      if (direct[b]) {
        bsad = dsp.ResidualFromReference(s, pitch, direct[b], directPitch[b], resid[b]);
      } else if (ref != 0) {
        PredictBlockFor(e, dsp, ref, r, c, b, bv[b], pred[b]);
        bsad = dsp.Residual(s, pitch, p, resid[b]);
      } else {
        bsad = dsp.ResidualFrom128(s, pitch, resid[b]);
      }
      if (b < 4 && lumaVariance) variance += dsp.ResidualVariance(resid[b]);
      if (tm) tm->Sad[b] = bsad;
    }
    e->CountedBlocks++;
    // No coefficient of the transform exceeds the block's absolute sum (plus rounding), so a
    // block whose sum stays below every dead zone quantises to zero without transforming it.
    zeroBlock[b] =
        bsad + 16 < static_cast<uint32_t>(std::min(e->Quant.dc_zero_bin, e->Quant.ac_zero_bin_by_run[0]));
    if (zeroBlock[b] || (tm && (tm->HaveCoef >> b & 1))) continue;
    // A block the memo's pass left untransformed (it quantised to zero there) forms its
    // residual again.
    if (reuse) dsp.Residual(s, pitch, p, resid[b]);
    toTransform[transforms++] = b;
    if (tm) tm->HaveCoef = static_cast<uint8_t>(tm->HaveCoef | 1 << b);
  }
  for (int i = 0; i + 1 < transforms; i += 2) {
    const int b0 = toTransform[i], b1 = toTransform[i + 1];
    dsp.FdctPair(resid[b0], resid[b1], coef[b0], coef[b1]);
  }
  if (transforms & 1) dsp.Fdct(resid[toTransform[transforms - 1]], coef[toTransform[transforms - 1]]);
  for (int b = 0; b < 6; ++b) {
    int16_t* lv = mb->Levels[b];
    if (zeroBlock[b]) {
      std::memset(lv, 0, sizeof(mb->Levels[b]));
      std::memset(residual[b], 0, sizeof(residual[b]));
      continue;
    }
    // Reconstruction as a decoder does it: natural-order levels and the inverse transform
    // the decoder picks, by the scan's selector at the block's end-of-block coding index (63
    // when the last level sits at index 63; 1 for a block with no level past the DC).
    uint64_t nz = quantize(&e->Quant, coef[b], lv, nat, b, e->NonZeroCounts);
    int last = 0;
    for (; nz; nz &= nz - 1) last = std::max<int>(last, e->CodingInvScan[__builtin_ctzll(nz)]);
    const int selector = e->CodingSelector[std::min(last + 1, 63)];
    dsp.InverseTransforms[selector](nat, e->Dequant, residual[b]);
  }
  if (tm) {
    if (reuse) variance = tm->LumaVariance;
    else tm->LumaVariance = variance;
  }
  if (lumaVariance) *lumaVariance = variance;
  for (int b = 0; b < 6; ++b) {
    int bx, by;
    BlockPosition(e, r, c, b, &bx, &by);
    FrameBuffer& fb = e->NewFrame;
    uint8_t* plane = b < 4 ? fb.YPlane : (b == 4 ? fb.UPlane : fb.VPlane);
    const int pitch = b < 4 ? fb.YStride : fb.UVStride;
    uint8_t* d = plane + by * pitch + bx;
    if (ref == 0)
      dsp.ReconstructIntra(residual[b], d, pitch);
    else if (direct[b])
      dsp.ReconstructFromPixels(direct[b], directPitch[b], residual[b], d, pitch);
    else
      dsp.AddResidual(pred[b], residual[b], d, pitch);
  }
}

// ---------------------------------------------------------------------------------------------
// Trial-coding mode decision: every serious candidate of a macroblock is predicted,
// transformed, quantised and costed in bits with the token probabilities in force; its
// distortion is measured in the transform domain. The lowest rate-distortion cost wins.

// RD_Q, RD_RATIO and VECTOR_BONUS: the rate multiplier by quantiser index and by the share of
// new vectors in the last frame, and the allowance that favours new vectors when few are used.
const uint16_t kRdQ[64] = {700, 650, 600, 550, 450, 450, 400, 375, 350, 325, 300, 275, 250, 225, 200, 190,
                           180, 170, 160, 151, 142, 134, 126, 119, 112, 106, 100, 95,  90,  85,  80,  75,
                           70,  66,  62,  58,  54,  50,  47,  44,  41,  38,  35,  33,  31,  29,  27,  25,
                           23,  21,  19,  17,  15,  13,  11,  9,   7,   5,   3,   2,   3,   1,   1,   1};
const uint16_t kRdRatio[10] = {120, 125, 130, 140, 150, 165, 180, 195, 200, 220};
const uint8_t kVectorBonus[11] = {36, 15, 12, 4, 3, 2, 1, 0, 0, 0, 0};
// Candidates whose cheap estimate exceeds the best one by more than this factor are not
// trial-coded.
constexpr double kTrialGate = 2.0;
inline int RdDiv(int q) { return q == 63 ? 4 : (q == 60 || q == 62) ? 2 : 1; }

inline int TokenOfLevel(int v) {
  int a = v < 0 ? -v : v;
  if (a <= 4) return a;
  if (a <= 6) return 5;
  if (a <= 10) return 6;
  if (a <= 18) return 7;
  if (a <= 34) return 8;
  if (a <= 66) return 9;
  return 10;
}

inline uint32_t Branch(int bit, int p) { return bit ? COST[255 - p] : COST[p]; }

// Bits (1/256) of token 1..10 below the first node, raw bits included.
uint32_t NonZeroTokenCost(const uint8_t* p, const uint8_t* p5, int tok) {
  uint32_t c;
  if (tok == 1) {
    c = Branch(0, p[2]);
  } else if (tok <= 4) {
    c = Branch(1, p[2]) + Branch(0, p[3]);
    c += tok == 2 ? Branch(0, p[4]) : Branch(1, p[4]) + Branch(tok == 4, p5[5]);
  } else {
    c = Branch(1, p[2]) + Branch(1, p[3]);
    if (tok <= 6) c += Branch(0, p5[6]) + Branch(tok == 6, p5[7]);
    else if (tok <= 8) c += Branch(1, p5[6]) + Branch(0, p5[8]) + Branch(tok == 8, p5[9]);
    else c += Branch(1, p5[6]) + Branch(1, p5[8]) + Branch(tok == 10, p5[10]);
  }
  return c + 256u * kExtraBits[tok];
}

struct TrialTokenCosts {
  uint32_t dc[2][3][12];      // plane group, non-zero neighbour count, token
  uint32_t ac[2][3][6][12];   // plane group, context, band, token (a zero without its run)
  uint32_t acAfterZero[2][6][12];  // a non-zero token right after a zero run (first node implied)
  uint32_t run[2][64];        // zero run of length r, by run group
};

void BuildTrialCosts(const CodecState* s, TrialTokenCosts* tc) {
  for (int g = 0; g < 2; ++g) {
    for (int n = 0; n < 3; ++n) {
      const uint8_t* p = s->DcContextProbs[g][n];
      const uint8_t* p5 = s->DcProbs[g];
      tc->dc[g][n][0] = Branch(0, p[0]);
      for (int t = 1; t <= 10; ++t) tc->dc[g][n][t] = Branch(1, p[0]) + NonZeroTokenCost(p, p5, t);
      tc->dc[g][n][11] = tc->dc[g][n][0];
    }
    for (int ctx = 0; ctx < 3; ++ctx)
      for (int band = 0; band < 6; ++band) {
        const uint8_t* p = s->AcProbs[g][ctx][band];
        tc->ac[g][ctx][band][0] = Branch(0, p[0]) + Branch(1, p[1]);
        tc->ac[g][ctx][band][11] = Branch(0, p[0]) + Branch(0, p[1]);
        for (int t = 1; t <= 10; ++t) {
          uint32_t below = NonZeroTokenCost(p, p, t);
          tc->ac[g][ctx][band][t] = Branch(1, p[0]) + below;
          if (ctx == 0) tc->acAfterZero[g][band][t] = below;
        }
      }
    const uint8_t* R = s->RunProbs[g];
    for (int r = 1; r < 64; ++r) {
      uint32_t c;
      if (r <= 8) {
        int x = r - 1;
        if (x < 4) c = Branch(0, R[0]) + (x < 2 ? Branch(0, R[1]) + Branch(x, R[2]) : Branch(1, R[1]) + Branch(x - 2, R[3]));
        else
          c = Branch(1, R[0]) + Branch(0, R[4]) +
              (x < 6 ? Branch(0, R[5]) + Branch(x - 4, R[6]) : Branch(1, R[5]) + Branch(x - 6, R[7]));
      } else {
        c = Branch(1, R[0]) + Branch(1, R[4]);
        for (int b = 0; b < 6; ++b) c += Branch(((r - 9) >> b) & 1, R[8 + b]);
      }
      tc->run[g][r] = c;
    }
    tc->run[g][0] = 0;
  }
}

// Token bits (1/256) of a zigzag-order block in the frame's scan (invScan: zigzag index ->
// coding index), with the DC difference to its prediction coded in DC context nz.
uint32_t TrialBlockBits(const TrialTokenCosts& tc, const uint8_t* invScan, const int16_t* lv, uint64_t nzMask,
                        int dcDiff, int g, int nz) {
  int dt = TokenOfLevel(dcDiff);
  uint32_t bits = tc.dc[g][nz][dt];
  int ctx = kContextOf[dt];
  // Non-zero AC levels by coding index.
  uint64_t coded = 0;
  for (uint64_t m = nzMask & ~uint64_t{1}; m; m &= m - 1) coded |= uint64_t{1} << invScan[__builtin_ctzll(m)];
  int16_t byIndex[64];
  for (uint64_t m = nzMask & ~uint64_t{1}; m; m &= m - 1) {
    int z = __builtin_ctzll(m);
    byIndex[invScan[z]] = lv[z];
  }
  int last = 0;
  while (coded) {
    int i = __builtin_ctzll(coded);
    coded &= coded - 1;
    int t = TokenOfLevel(byIndex[i]);
    if (i > last + 1) {
      bits += tc.ac[g][ctx][kBand[last + 1]][0] + tc.run[last + 1 >= 6][i - last - 1] + tc.acAfterZero[g][kBand[i]][t];
    } else {
      bits += tc.ac[g][ctx][kBand[i]][t];
    }
    ctx = kContextOf[t];
    last = i;
  }
  if (last < 63) bits += tc.ac[g][ctx][kBand[last + 1]][11];
  return bits;
}

// The DC prediction records one macroblock reads and writes: the two luma and the two chroma
// above records of its column, the four left records and the last DC of each plane and
// reference.
struct DcState {
  DcContext above[4];  // luma left, luma right, U, V
  DcContext left[4];
  int16_t lastDc[3][3];
};

void LoadDcState(const EncoderInstance* e, int c, DcState* d) {
  d->above[0] = e->AboveY[2 * c + 4];
  d->above[1] = e->AboveY[2 * c + 5];
  d->above[2] = e->AboveU[c + 4];
  d->above[3] = e->AboveV[c + 4];
  for (int i = 0; i < 4; ++i) d->left[i] = e->Left[i];
  std::memcpy(d->lastDc, e->LastDc, sizeof(d->lastDc));
}

void StoreDcState(EncoderInstance* e, int c, const DcState& d) {
  e->AboveY[2 * c + 4] = d.above[0];
  e->AboveY[2 * c + 5] = d.above[1];
  e->AboveU[c + 4] = d.above[2];
  e->AboveV[c + 4] = d.above[3];
  for (int i = 0; i < 4; ++i) e->Left[i] = d.left[i];
  std::memcpy(e->LastDc, d.lastDc, sizeof(d.lastDc));
}

// Predicts block b's DC level as the writer does, returns the difference to code and the
// neighbours' non-zero count, and updates the records with the block's own level.
int TrialDc(DcState* d, int b, int ref, int level, int* nz) {
  DcContext* A = &d->above[b < 4 ? (b & 1) : b - 2];
  DcContext* L = &d->left[b < 4 ? (b >> 1) : b - 2];
  int plane = b < 4 ? 0 : b - 3;
  int pred = d->lastDc[plane][ref];
  if (L->Ref == ref) pred = L->Dc;
  if (A->Ref == ref) {
    if (L->Ref == ref) {
      int sum = A->Dc + L->Dc;
      pred = (sum + ((sum >> 15) & 1)) >> 1;
    } else {
      pred = A->Dc;
    }
  }
  int diff = std::clamp(static_cast<int>(static_cast<int16_t>(level - pred)), -2114, 2114);
  *nz = A->NonZero + L->NonZero;
  int16_t dc = static_cast<int16_t>(pred + diff);
  d->lastDc[plane][ref] = dc;
  A->Dc = L->Dc = dc;
  A->Ref = L->Ref = static_cast<uint8_t>(ref);
  A->NonZero = L->NonZero = diff != 0;
  return diff;
}

struct TrialContext {
  const EncoderDsp* dsp;
  TrialTokenCosts costs;
  uint8_t invScan[64];  // zigzag index -> coding index
  uint32_t rateMul = 1;  // per 1/64 bit
  int rateDiv = 1;
  int vectorBonus = 0;   // 1/256 bit
};

struct TrialResult {
  uint32_t bits = 0;        // tokens, 1/256 bit
  uint64_t distortion = 0;  // 64 x squared pixel error
  DcState dc;
};

// Codes block b of the candidate whose prediction is pred (null: intra) and adds its token
// bits and transform-domain distortion.
void TrialBlock(EncoderInstance* e, const TrialContext& tc, int r, int c, int b, int ref, const int16_t* pred,
                TrialResult* res, int16_t* levelsOut) {
  const uint8_t* s;
  int pitch;
  if (b < 4) {
    pitch = e->FrameWidth;
    s = SrcY(e) + (r * 16 + (b >> 1) * 8) * pitch + c * 16 + (b & 1) * 8;
  } else {
    pitch = e->FrameWidth / 2;
    s = (b == 4 ? SrcU(e) : SrcV(e)) + r * 8 * pitch + c * 8;
  }
  alignas(16) int16_t resid[64], coef[64];
  int16_t* lv = levelsOut;
  uint32_t bsad = tc.dsp->Residual(s, pitch, pred ? pred : kFlat128, resid);
  int nz;
  if (bsad + 16 < static_cast<uint32_t>(std::min(e->Quant.dc_zero_bin, e->Quant.ac_zero_bin_by_run[0]))) {
    // Quantises to nothing; the error is the residual's own energy (x64).
    std::memset(lv, 0, 64 * sizeof(int16_t));
    res->distortion += tc.dsp->Energy(resid) * 64;
    int diff = TrialDc(&res->dc, b, ref, 0, &nz);
    res->bits += TrialBlockBits(tc.costs, tc.invScan, lv, 0, diff, b < 4 ? 0 : 1, nz);
    return;
  }
  tc.dsp->Fdct(resid, coef);
  tc.dsp->Quantize(&e->Quant, coef, lv, b, nullptr);
  // Error of the dequantised levels against the coefficients: the coefficients' energy, then
  // a correction for every coded position.
  const int dcStep = e->Dequant[0], acStep = e->Dequant[1];
  const uint64_t mask = tc.dsp->NonZeroMask(lv);
  int64_t err = static_cast<int64_t>(tc.dsp->Energy(coef));
  for (uint64_t m = mask; m; m &= m - 1) {
    int k = __builtin_ctzll(m);
    int n = kZigzag[k];
    int64_t d = static_cast<int64_t>(k ? acStep : dcStep) * lv[k] - coef[n];
    err += d * d - static_cast<int64_t>(coef[n]) * coef[n];
  }
  res->distortion += static_cast<uint64_t>(err) * 4;
  int diff = TrialDc(&res->dc, b, ref, lv[0], &nz);
  res->bits += TrialBlockBits(tc.costs, tc.invScan, lv, mask, diff, b < 4 ? 0 : 1, nz);
}

struct Candidate {
  int mode = 0;
  MotionVector v[4];     // mode 7: per luma block; others: [0]
  uint8_t blockMode[4] = {};
};

// Trial-codes the macroblock as candidate cand starting from the DC records in start.
TrialResult TrialMacroblock(EncoderInstance* e, const TrialContext& tc, int r, int c, const Candidate& cand,
                            const DcState& start) {
  TrialResult res;
  res.dc = start;
  const int ref = kRefOfMode[cand.mode];
  MotionVector bv[6];
  if (cand.mode == 7) {
    for (int b = 0; b < 4; ++b) bv[b] = cand.v[b];
    bv[4] = bv[5] = ChromaVectorOf4V(cand.v);
  } else {
    for (auto& v : bv) v = (cand.mode == 0 || cand.mode == 5 || cand.mode == 1) ? MotionVector{} : cand.v[0];
  }
  alignas(16) int16_t pred[64], lv[64];
  for (int b = 0; b < 6; ++b) {
    if (ref) PredictBlockFor(e, *tc.dsp, ref, r, c, b, bv[b], pred);
    TrialBlock(e, tc, r, c, b, ref, ref ? pred : nullptr, &res, lv);
  }
  return res;
}

// Sum of absolute differences of luma block b (0..3) predicted with v from the previous picture.
// ---------------------------------------------------------------------------------------------
// Error measures and motion searches of the mode decision.

constexpr uint32_t kNever = 1u << 28;  // a threshold that disables its step

inline uint32_t Saturate(uint64_t v) { return v > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(v); }

// Error of luma block k (0..3) predicted with v from reference ref (1 previous, 2 golden): the
// prediction is the one the coding pass forms, loop-filtered where the frame filters.
uint32_t BlockErrorAt(EncoderInstance* e, int ref, int r, int c, int k, MotionVector v) {
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const int x = c * 16 + (k & 1) * 8, y = r * 16 + (k >> 1) * 8;
  const uint8_t* s = SrcY(e) + y * e->FrameWidth + x;
  SubpelSource sub;
  if (!((v.x | v.y) & 3) && !(e->Profile != 0 && e->LoopFilter != 0)) {
    // A whole-pixel vector reads the bordered reference itself where the block lies inside it.
    const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
    const int bx = x + v.x / 4, by = y + v.y / 4;
    if (bx >= -fb.Border && by >= -fb.Border && bx + 8 <= fb.YWidth + fb.Border && by + 8 <= fb.YHeight + fb.Border)
      return dsp.DiffVariance8x8(s, e->FrameWidth, fb.YPlane + by * fb.YStride + bx, fb.YStride);
  } else if (DirectSubpel(e, ref, x, y, 8, v, &sub)) {
    alignas(16) uint8_t pred8[64];
    dsp.PredictBilinear8(sub.p1, sub.p2, pred8, sub.pitch, sub.xf, sub.yf);
    return dsp.DiffVariance8x8(s, e->FrameWidth, pred8, 8);
  }
  alignas(16) int16_t pred[64];
  PredictBlockFor(e, dsp, ref, r, c, k, v, pred);
  return dsp.DiffVariancePrediction8x8(s, e->FrameWidth, pred);
}

// The memo of macroblock (r, c) for this frame (emptied when it holds an earlier frame's
// entries), or null where nothing may be kept: under the loop filter the prediction follows
// the quantiser.
MacroblockMemo* MbMemo(EncoderInstance* e, int r, int c) {
  if (e->Profile != 0 && e->LoopFilter != 0) return nullptr;
  const size_t cols = static_cast<size_t>(e->FrameWidth / 16), mbs = cols * static_cast<size_t>(e->FrameHeight / 16);
  if (e->MacroblockMemos.size() != mbs) e->MacroblockMemos.assign(mbs, MacroblockMemo{});
  MacroblockMemo* m = &e->MacroblockMemos[static_cast<size_t>(r) * cols + static_cast<size_t>(c)];
  if (m->Stamp != e->SearchStamp) {
    m->Stamp = e->SearchStamp;
    m->Count = 0;
    m->HaveVariance = false;
  }
  return m;
}

// The four luma blocks' errors at v, each in out[k]; returns their sum.
uint32_t FourBlockError(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t out[4]) {
  MacroblockMemo* m = MbMemo(e, r, c);
  int slot = -1;
  if (m) {
    for (int i = 0; i < m->Count; ++i)
      if (m->Ref[i] == ref && m->V[i] == v) {
        slot = i;
        break;
      }
  }
  if (slot >= 0) {
    std::copy_n(m->Err[slot], 4, out);
  } else {
    // A macroblock whose four blocks BlockErrorAt reads directly (whole pixels, or the bilinear
    // prediction of the simple profile) inside the border: the four in one call.
    const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
    const int bx = c * 16 + v.x / 4, by = r * 16 + v.y / 4;
    const uint8_t* src = SrcY(e) + r * 16 * e->FrameWidth + c * 16;
    SubpelSource sub;
    if (!((v.x | v.y) & 3) && !(e->Profile != 0 && e->LoopFilter != 0) && bx >= -fb.Border && by >= -fb.Border &&
        bx + 16 <= fb.YWidth + fb.Border && by + 16 <= fb.YHeight + fb.Border)
      CurrentEncoderDsp().DiffVariance16x16Blocks(src, e->FrameWidth, fb.YPlane + by * fb.YStride + bx, fb.YStride, out);
    else if (DirectSubpel(e, ref, c * 16, r * 16, 16, v, &sub))  // and so every block's
      CurrentEncoderDsp().SubpelVariance16x16Blocks(src, e->FrameWidth, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, out);
    else
      for (int k = 0; k < 4; ++k) out[k] = BlockErrorAt(e, ref, r, c, k, v);
    if (m && m->Count < MacroblockMemo::kVectors) {
      m->Ref[m->Count] = static_cast<uint8_t>(ref);
      m->V[m->Count] = v;
      std::copy_n(out, 4, m->Err[m->Count]);
      m->Count++;
    }
  }
  uint64_t sum = 0;
  for (int k = 0; k < 4; ++k) sum += out[k];
  return Saturate(sum);
}

// IntraError through the macroblock's memo.
uint32_t MemoisedIntraError(EncoderInstance* e, int r, int c) {
  MacroblockMemo* m = MbMemo(e, r, c);
  if (!m) return IntraError(e, r, c);
  if (!m->HaveVariance) {
    m->Variance = IntraError(e, r, c);
    m->HaveVariance = true;
  }
  return m->Variance;
}

// Bits of a vector difference, 1/64 bit; the bitstream codes differences within -255..255.
inline uint32_t VectorBits64(const FrameTools& t, int dx, int dy) {
  return (t.vecCost[0][std::clamp(dx, -255, 255) + 255] + t.vecCost[1][std::clamp(dy, -255, 255) + 255]) / 4;
}

// Search cost of an error with a vector of c bits (VectorBits64): the error plus a quarter of
// the bits, then scaled up by the bits over 2^14. Never below the error (errors of a block stay
// below 2^17 and a vector's bits below 2^16 in these units, so nothing wraps): the searches
// pass over a candidate whose error alone reaches the best cost without pricing its vector.
inline uint32_t PricedError(uint32_t err, uint32_t c) {
  const uint32_t total = err + c / 4;
  return total + static_cast<uint32_t>((static_cast<uint64_t>(c) * total) >> 14);
}

// The same at a candidate vector; all ones for one the bitstream cannot code against pred.
inline uint32_t SearchTotal(const FrameTools& t, uint32_t err, MotionVector v, MotionVector pred) {
  const int dx = v.x - pred.x, dy = v.y - pred.y;
  if (dx < -255 || dx > 255 || dy < -255 || dy > 255) return 0xffffffffu;
  return PricedError(err, VectorBits64(t, dx, dy));
}

// The sites of a search step or a fractional round lie on three columns and three rows
// (centre - spacing, centre, centre + spacing, quarter pixels): whether each component lies
// within a codable distance of the predicted one, and its cost table entry, found once per
// column and row instead of once a site. A site's vector bits are then
// (bits[column] + bits[row]) / 4, as VectorBits64 gives them.
struct ThreeComponents {
  bool codable[3];
  uint32_t bits[3];
  ThreeComponents(const std::vector<uint32_t>& cost, int centre, int spacing, int predicted) {
    for (int j = 0; j < 3; ++j) {
      const int d = centre + (j - 1) * spacing - predicted;
      codable[j] = d >= -255 && d <= 255;
      bits[j] = codable[j] ? cost[d + 255] : 0;
    }
  }
};

// One search target: the luma macroblock (size 16) or luma block k (size 8) of macroblock
// (r, c) in reference ref.
struct SearchTarget {
  EncoderInstance* e;
  int ref, r, c, size, k;
  bool exhaustive;  // the target of an exhaustive search (its fractional rounds follow it)
  const uint8_t* src;
  const uint8_t* base;  // reference at the zero vector
  int srcPitch, refPitch;
};

SearchTarget MakeTarget(EncoderInstance* e, int ref, int r, int c, int size, int k) {
  const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
  SearchTarget s{e, ref, r, c, size, k, false, nullptr, nullptr, e->FrameWidth, fb.YStride};
  const int ox = c * 16 + (size == 8 ? (k & 1) * 8 : 0), oy = r * 16 + (size == 8 ? (k >> 1) * 8 : 0);
  s.src = SrcY(e) + oy * e->FrameWidth + ox;
  s.base = fb.YPlane + oy * fb.YStride + ox;
  return s;
}

// The whole-pixel displacements IntegerSafe allows for the target's macroblock, as one window
// (the searches test many sites of the same macroblock).
struct WholeWindow {
  int loX, hiX, loY, hiY;
  explicit WholeWindow(const SearchTarget& s)
      : loX(-kSearchMargin - s.c * 16),
        hiX(s.e->FrameWidth + kSearchMargin - 16 - s.c * 16),
        loY(-kSearchMargin - s.r * 16),
        hiY(s.e->FrameHeight + kSearchMargin - 16 - s.r * 16) {}
  bool Holds(int px, int py) const { return px >= loX && px <= hiX && py >= loY && py <= hiY; }
};

// The block sums of the macroblock search of target s, started afresh for a new macroblock or
// frame; null when s is not a macroblock search in the previous picture or the routines give no
// block sums.
BlockSiteSums* SumsToKeep(const SearchTarget& s, bool available) {
  EncoderInstance* e = s.e;
  if (!available || !e->ShareBlockSums || !e->KeepBlockSums || s.ref != 1 || s.size != 16) return nullptr;
  BlockSiteSums& m = e->SiteSums;
  if (m.Stamp != e->SearchStamp || m.R != s.r || m.C != s.c) {
    m.Stamp = e->SearchStamp;
    m.R = s.r;
    m.C = s.c;
    for (auto& k : m.Steps) k.N = 0;
    for (auto& pair : m.Rounds)
      for (auto& k : pair) k.N = 0;
  }
  return &m;
}

// The sums kept by the search of block target s's macroblock in this frame, else null.
const BlockSiteSums* KeptSums(const SearchTarget& s) {
  const EncoderInstance* e = s.e;
  const BlockSiteSums& m = e->SiteSums;
  if (!e->ShareBlockSums || s.ref != 1 || s.size != 8 || m.Stamp != e->SearchStamp || m.R != s.r || m.C != s.c)
    return nullptr;
  return &m;
}

// Entry k made ready for the n sites around (x, y) at distance step.
BlockSiteSums::Sites& KeepSites(BlockSiteSums::Sites& k, int x, int y, int step, int n) {
  k.X = x;
  k.Y = y;
  k.Step = step;
  k.N = n;
  return k;
}

// Block b's sums at the n sites around (x, y) at distance step, when entry k holds those sites.
inline bool KeptSites(const BlockSiteSums::Sites& k, int x, int y, int step, int n, int b, uint32_t* out) {
  if (k.X != x || k.Y != y || k.Step != step || k.N != n) return false;
  for (int i = 0; i < n; ++i) out[i] = k.Sums[i][b];
  return true;
}

// Whole-pixel error at (px, py) with early exit above limit; all ones outside the searchable area.
inline uint32_t WholePixelError(const SearchTarget& s, int px, int py, uint32_t limit) {
  if (!IntegerSafe(s.e, s.c * 16, s.r * 16, px, py)) return 0xffffffffu;
  const uint8_t* p = s.base + py * s.refPitch + px;
  return s.size == 16 ? g_dsp.Sad16x16(s.src, s.srcPitch, p, s.refPitch, limit) : CurrentEncoderDsp().Sad8x8(s.src, s.srcPitch, p, s.refPitch, 0, 0xffffffffu);
}

// Error at a quarter-pixel vector on the exact prediction.
inline uint32_t FractionalError(const SearchTarget& s, MotionVector v, uint32_t limit) {
  if (std::abs(v.x) > 127 || std::abs(v.y) > 127) return 0xffffffffu;
  if (s.size == 16) return LumaError(s.e, s.ref, s.r, s.c, v, limit);
  const EncoderDsp& dsp = CurrentEncoderDsp();
  SubpelSource sub;
  if (DirectSubpel(s.e, s.ref, s.c * 16 + (s.k & 1) * 8, s.r * 16 + (s.k >> 1) * 8, 8, v, &sub))
    return dsp.SubpelSad8x8(s.src, s.srcPitch, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, 0xffffffffu);
  alignas(16) int16_t pred[64];
  PredictBlockFor(s.e, dsp, s.ref, s.r, s.c, s.k, v, pred);
  return dsp.SadPrediction8x8(s.src, s.srcPitch, pred);
}

// The sites of the eight- and four-point steps (x, y in steps), in the order they are measured
// and compared.
template <int N>
struct StepSites;
template <>
struct StepSites<8> {
  static constexpr int kDirs[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
};
template <>
struct StepSites<4> {
  static constexpr int kDirs[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
};

// Step search from the zero vector: N (eight or four) sites a step, steps of 16 down to 1
// pixel, starting at 16 only for wide pictures with a long predicted vector, at 8 for a medium
// one.
template <int N>
MotionVector StepSearchOf(const SearchTarget& s, const FrameTools& t, MotionVector pred, uint32_t* best) {
  constexpr auto& dirs = StepSites<N>::kDirs;
  constexpr int n = N;
  uint32_t b = WholePixelError(s, 0, 0, kNever);
  int cx = 0, cy = 0;
  const int ax = std::abs(pred.x), ay = std::abs(pred.y);
  int first = 2;
  if (s.e->FrameWidth >= 480 && (ax > 47 || ay > 47)) first = 0;
  else if (ax > 15 || ay > 15) first = 1;
  // The step's sites are measured in one call against the best cost at its start: a site
  // whose sum passes that cost loses whatever its exact sum, as the best only falls. A site
  // outside the searchable area is measured at the centre instead and passed over.
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const EncSadSitesFn sites = s.size == 16 ? dsp.Sad16x16Sites : dsp.Sad8x8Sites;
  const WholeWindow window(s);
  const uint32_t* const costX = t.vecCost[0].data();
  const uint32_t* const costY = t.vecCost[1].data();
  BlockSiteSums* const keep = SumsToKeep(s, dsp.Sad16x16SitesQuads != nullptr);
  const BlockSiteSums* const kept = KeptSums(s);
  for (int si = first; si <= 4; ++si) {
    const int step = 16 >> si;
    // Most steps lie wholly inside the searchable area with every component codable: their
    // sites need no test, their offsets are the step's pattern around the centre, and the six
    // component costs are read once.
    const int x0 = cx * 4 - step * 4 - pred.x, y0 = cy * 4 - step * 4 - pred.y;
    if (s.e->SearchShortcuts && x0 >= -255 && x0 + step * 8 <= 255 && y0 >= -255 && y0 + step * 8 <= 255 &&
        cx - step >= window.loX &&
        cx + step <= window.hiX && cy - step >= window.loY && cy + step <= window.hiY) {
      const uint32_t colBits[3] = {costX[x0 + 255], costX[x0 + step * 4 + 255], costX[x0 + step * 8 + 255]};
      const uint32_t rowBits[3] = {costY[y0 + 255], costY[y0 + step * 4 + 255], costY[y0 + step * 8 + 255]};
      const int centre = cy * s.refPitch + cx, rowStep = step * s.refPitch;
      int offsets[8];
#pragma GCC unroll 8
      for (int i = 0; i < n; ++i) offsets[i] = centre + dirs[i][1] * rowStep + dirs[i][0] * step;
      uint32_t err[8];
      if (keep) {
        // Full sums with the blocks' beside them: a sum above b loses whatever its value.
        BlockSiteSums::Sites& k = KeepSites(keep->Steps[si], cx, cy, step, n);
        dsp.Sad16x16SitesQuads(s.src, s.srcPitch, s.base, s.refPitch, offsets, n, err, k.Sums);
      } else if (!kept || !KeptSites(kept->Steps[si], cx, cy, step, n, s.k, err)) {
        // A kept sum is exact where the block's own measure may stop above the best cost; the
        // search does not tell the two apart, as both lose.
        sites(s.src, s.srcPitch, s.base, s.refPitch, offsets, n, b, err);
      }
      int pick = -1;
#pragma GCC unroll 8
      for (int i = 0; i < n; ++i) {
        const uint32_t total = PricedError(err[i], (colBits[dirs[i][0] + 1] + rowBits[dirs[i][1] + 1]) / 4);
        const bool better = total < b;
        b = better ? total : b;
        pick = better ? i : pick;
      }
      if (pick >= 0) cx += dirs[pick][0] * step, cy += dirs[pick][1] * step;
      continue;
    }
    const ThreeComponents cols(t.vecCost[0], cx * 4, step * 4, pred.x), rows(t.vecCost[1], cy * 4, step * 4, pred.y);
    bool colOk[3], rowOk[3];
    for (int j = 0; j < 3; ++j) {
      colOk[j] = cols.codable[j] && cx + (j - 1) * step >= window.loX && cx + (j - 1) * step <= window.hiX;
      rowOk[j] = rows.codable[j] && cy + (j - 1) * step >= window.loY && cy + (j - 1) * step <= window.hiY;
    }
    int offsets[8];
    bool inside[8];
    for (int i = 0; i < n; ++i) {
      const int a = dirs[i][0] + 1, c = dirs[i][1] + 1;
      inside[i] = colOk[a] && rowOk[c];
      offsets[i] = inside[i] ? (cy + dirs[i][1] * step) * s.refPitch + cx + dirs[i][0] * step : cy * s.refPitch + cx;
    }
    uint32_t err[8];
    sites(s.src, s.srcPitch, s.base, s.refPitch, offsets, n, b, err);
    // Every site is priced and the choice made without branches: whether a site's sum passed
    // the best follows the picture, and a mispredicted test cost more than the pricing. (A sum
    // that passed the best gives a total above it too, as no total is below its error.)
    int pick = -1;
    for (int i = 0; i < n; ++i) {
      const uint32_t priced = PricedError(err[i], (cols.bits[dirs[i][0] + 1] + rows.bits[dirs[i][1] + 1]) / 4);
      const uint32_t total = inside[i] ? priced : 0xffffffffu;
      const bool better = total < b;
      b = better ? total : b;
      pick = better ? i : pick;
    }
    if (pick >= 0) cx += dirs[pick][0] * step, cy += dirs[pick][1] * step;
  }
  *best = b;
  return MotionVector{static_cast<int16_t>(cx * 4), static_cast<int16_t>(cy * 4)};
}

MotionVector StepSearch(const SearchTarget& s, const FrameTools& t, MotionVector pred, bool eight, uint32_t* best) {
  return eight ? StepSearchOf<8>(s, t, pred, best) : StepSearchOf<4>(s, t, pred, best);
}

// Every whole-pixel vector of a square window (15 pixels each way, 31 for wide pictures).
//
// The scan starts its best cost just above the total at seed (a vector already found good,
// whole pixels taken by flooring): the sums of the sites before the best one then stop at
// their first groups of rows instead of running against a loose best. The result does not
// depend on the seed: the first site in scan order with the lowest total is still the one kept
// (every total up to the seed's is taken, and no site is passed over that could have been).
MotionVector ExhaustiveSearch(const SearchTarget& s, const FrameTools& t, MotionVector pred, MotionVector seed,
                              uint32_t* best) {
  const int R = s.e->FrameWidth < 480 ? 15 : 31;
  uint32_t b = 0xffffffffu;
  int bx = 0, by = 0;
  const int sx = seed.x >> 2, sy = seed.y >> 2;
  if (s.e->SeedExhaustiveSearch && sx >= -R && sx <= R && sy >= -R && sy <= R) {
    const uint32_t e0 = WholePixelError(s, sx, sy, kNever);
    const uint32_t t0 = e0 == 0xffffffffu ? e0 : SearchTotal(t, e0, MotionVector{int16_t(sx * 4), int16_t(sy * 4)}, pred);
    if (t0 < 0xffffffffu) b = t0 + 1;
  }
  // Eight sites of a row a call, against the best cost before the call (see StepSearch); a
  // site outside the searchable area is measured at the centre and passed over.
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const EncSadSitesFn sites = s.size == 16 ? dsp.Sad16x16Sites : dsp.Sad8x8Sites;
  // The square clipped to the searchable area once; a row of eight takes the sites of it
  // that lie inside.
  const WholeWindow window(s);
  const int xLo = std::max(-R, window.loX), xHi = std::min(R, window.hiX);
  const int yLo = std::max(-R, window.loY), yHi = std::min(R, window.hiY);
  // A site is passed over while its bound (the sum over the block's 4x4 boxes of the difference
  // of the source's and the reference's box sums) is not below the best: its sum of absolute
  // differences is not below its bound, and no total is below its sum. The scan then keeps the
  // site it kept without the bounds. The reference's box sums are formed once for the window.
  const int groups = (2 * R + 8) / 8, k = s.size / 4;
  const int bp = groups * 8 + s.size;  // the box sums' pitch: every site of the groups, plus their boxes
  const bool bounded = s.e->BoundExhaustiveSearch && xLo <= xHi && yLo <= yHi;
  uint16_t srcBoxes[16];
  uint16_t* boxes = nullptr;
  if (bounded) {
    std::vector<uint16_t>& plane = s.e->SearchBoxes;
    const size_t need = static_cast<size_t>(bp) * (2 * R + 1 + s.size);
    if (plane.size() < need) plane.resize(need);
    boxes = plane.data();
    dsp.BoxSums4(s.base + yLo * s.refPitch + xLo, s.refPitch, xHi - xLo + s.size - 3, yHi - yLo + s.size - 3,
                 boxes + (xLo + R), bp);
    for (int j = 0; j < k; ++j)
      for (int m = 0; m < k; ++m) {
        unsigned sum = 0;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) sum += s.src[(4 * j + y) * s.srcPitch + 4 * m + x];
        srcBoxes[j * k + m] = static_cast<uint16_t>(sum);
      }
  }
  for (int py = yLo; py <= yHi && xLo <= xHi; ++py) {
    for (int x0 = -R; x0 <= R; x0 += 8) {
      const int lo = std::max(xLo, x0), hi = std::min(xHi, x0 + 7);
      if (lo > hi) continue;
      const unsigned inside = ((2u << (hi - x0)) - 1) & ~((1u << (lo - x0)) - 1);
      if (bounded && b <= 0xffffu && !(inside & dsp.SitesBelow(srcBoxes, k, boxes + (py - yLo) * bp + x0 + R, bp, b)))
        continue;
      int offsets[8];
      const int row = py * s.refPitch + x0;
      for (int i = 0; i < 8; ++i) offsets[i] = inside >> i & 1 ? row + i : 0;
      uint32_t err[8];
      sites(s.src, s.srcPitch, s.base, s.refPitch, offsets, 8, b, err);
      for (int i = 0; i < 8; ++i) {
        if (!(inside >> i & 1) || err[i] >= b) continue;  // no total below its error
        const int px = x0 + i;
        const uint32_t total =
            SearchTotal(t, err[i], MotionVector{static_cast<int16_t>(px * 4), static_cast<int16_t>(py * 4)}, pred);
        if (total < b) b = total, bx = px, by = py;
      }
    }
  }
  *best = b;
  return MotionVector{static_cast<int16_t>(bx * 4), static_cast<int16_t>(by * 4)};
}

// One fractional round of eight sites around v, shift 1 in half and 0 in quarter pixels.
void RefineFractional(const SearchTarget& s, const FrameTools& t, MotionVector pred, int shift, MotionVector* v,
                      uint32_t* best) {
  static constexpr int kSites[8][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  // In the simple profile a fractional candidate is the bilinear sum on its two source pointers
  // (what FractionalError reaches through LumaError and DirectSubpel); the round looks the
  // frame and the routines up once instead of once a candidate.
  const EncoderInstance* e = s.e;
  const bool direct = e->Profile == 0;
  const FrameBuffer& fb = s.ref == 2 ? e->GoldenFrame : e->LastFrame;
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const int x = s.c * 16 + (s.size == 8 ? (s.k & 1) * 8 : 0), y = s.r * 16 + (s.size == 8 ? (s.k >> 1) * 8 : 0);
  // Where the whole round's area lies inside the border, one sweep gives every candidate's
  // full sum (a sum past the best loses as the early-exit one does).
  const int st = 1 << shift;
  SubpelSource sub;
  uint32_t swept[8];
  const EncSubpelRoundFn round = s.size == 16 ? dsp.SubpelSad16x16Round : dsp.SubpelSad8x8Round;
  const bool sweep = direct && round &&
                     DirectSubpelIn(fb, x, y, s.size, MotionVector{int16_t(v->x - st), int16_t(v->y - st)}, &sub) &&
                     DirectSubpelIn(fb, x, y, s.size, MotionVector{int16_t(v->x + st), int16_t(v->y + st)}, &sub);
  if (sweep) {
    const uint8_t* const at = fb.YPlane + y * fb.YStride + x;
    const BlockSiteSums* kept = KeptSums(s);
    if (BlockSiteSums* keep = SumsToKeep(s, dsp.SubpelSad16x16RoundQuads != nullptr)) {
      BlockSiteSums::Sites& k = KeepSites(keep->Rounds[s.exhaustive][shift], v->x, v->y, st, 8);
      dsp.SubpelSad16x16RoundQuads(s.src, s.srcPitch, at, fb.YStride, v->x, v->y, st, swept, k.Sums);
    } else if (!kept || (!KeptSites(kept->Rounds[0][shift], v->x, v->y, st, 8, s.k, swept) &&
                         !KeptSites(kept->Rounds[1][shift], v->x, v->y, st, 8, s.k, swept))) {
      round(s.src, s.srcPitch, at, fb.YStride, v->x, v->y, st, swept);
    }
  }
  // Most rounds have every site swept: each fractional (no whole-pixel site; bit j of the masks
  // marks a whole column or row), within the vectors' range and codable against pred. They are
  // priced without tests, the choice made without branches as in the step search.
  const int x0 = v->x - st - pred.x, y0 = v->y - st - pred.y;
  unsigned wholeCols = 0, wholeRows = 0;
  for (int j = 0; j < 3; ++j) {
    wholeCols |= static_cast<unsigned>(((v->x + (j - 1) * st) & 3) == 0) << j;
    wholeRows |= static_cast<unsigned>(((v->y + (j - 1) * st) & 3) == 0) << j;
  }
  const bool wholeSite = (wholeCols & 5 && wholeRows) || (wholeCols && wholeRows & 5);
  if (e->SearchShortcuts && sweep && !wholeSite && std::abs(v->x) + st <= 127 && std::abs(v->y) + st <= 127 && x0 >= -255 &&
      x0 + 2 * st <= 255 && y0 >= -255 && y0 + 2 * st <= 255) {
    const uint32_t* const costX = t.vecCost[0].data();
    const uint32_t* const costY = t.vecCost[1].data();
    const uint32_t colBits[3] = {costX[x0 + 255], costX[x0 + st + 255], costX[x0 + 2 * st + 255]};
    const uint32_t rowBits[3] = {costY[y0 + 255], costY[y0 + st + 255], costY[y0 + 2 * st + 255]};
    uint32_t b = *best;
    int pick = -1;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const uint32_t total = PricedError(swept[i], (colBits[kSites[i][0] + 1] + rowBits[kSites[i][1] + 1]) / 4);
      const bool better = total < b;
      b = better ? total : b;
      pick = better ? i : pick;
    }
    *best = b;
    if (pick >= 0) {
      v->x = static_cast<int16_t>(v->x + (kSites[pick][0] << shift));
      v->y = static_cast<int16_t>(v->y + (kSites[pick][1] << shift));
    }
    return;
  }
  const ThreeComponents cols(t.vecCost[0], v->x, st, pred.x), rows(t.vecCost[1], v->y, st, pred.y);
  int pick = -1;
  for (int i = 0; i < 8; ++i) {
    const int a = kSites[i][0] + 1, b = kSites[i][1] + 1;
    const MotionVector cand{static_cast<int16_t>(v->x + (a - 1) * st), static_cast<int16_t>(v->y + (b - 1) * st)};
    const bool fractional = ((cand.x | cand.y) & 3) && std::abs(cand.x) <= 127 && std::abs(cand.y) <= 127;
    uint32_t err;
    if (sweep && fractional)
      err = swept[i];
    else if (direct && fractional && DirectSubpelIn(fb, x, y, s.size, cand, &sub))
      err = s.size == 16 ? dsp.SubpelSad16x16(s.src, s.srcPitch, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, *best)
                         : dsp.SubpelSad8x8(s.src, s.srcPitch, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, 0xffffffffu);
    else
      err = FractionalError(s, cand, *best);
    // Outside, not codable, or no total below its error.
    if (err >= *best || !cols.codable[a] || !rows.codable[b]) continue;
    const uint32_t total = PricedError(err, (cols.bits[a] + rows.bits[b]) / 4);
    if (total < *best) *best = total, pick = i;
  }
  if (pick >= 0) {
    v->x = static_cast<int16_t>(v->x + (kSites[pick][0] << shift));
    v->y = static_cast<int16_t>(v->y + (kSites[pick][1] << shift));
  }
}

// Macroblock search in reference ref: the first stage (step or exhaustive, the latter seeded
// with a vector found good), then the half- and quarter-pixel rounds the frame allows while the
// cost is not 0. Returns the vector; *err gets the four-block error at it and blockErr the
// per-block errors.
MotionVector SearchVector(EncoderInstance* e, const FrameTools& t, int r, int c, int ref, MotionVector pred,
                          bool exhaustive, MotionVector seed, uint32_t* err, uint32_t blockErr[4],
                          bool fractional = true) {
  SearchTarget s = MakeTarget(e, ref, r, c, 16, 0);
  s.exhaustive = exhaustive;
  uint32_t best;
  MotionVector v = exhaustive ? ExhaustiveSearch(s, t, pred, seed, &best) : StepSearch(s, t, pred, t.eightPoint, &best);
  if (best && t.halfPel && fractional) RefineFractional(s, t, pred, 1, &v, &best);
  if (best && t.quarterPel && fractional) RefineFractional(s, t, pred, 0, &v, &best);
  *err = FourBlockError(e, ref, r, c, v, blockErr);
  return v;
}

// Search of luma block k in the previous picture; vector bits against the previous picture's
// predicted vector. *err gets the block's error at the result.
MotionVector SearchBlockVector(EncoderInstance* e, const FrameTools& t, int r, int c, int k, MotionVector pred,
                               bool exhaustive, MotionVector seed, uint32_t* err) {
  const SearchTarget s = MakeTarget(e, 1, r, c, 8, k);
  uint32_t best;
  MotionVector v = exhaustive ? ExhaustiveSearch(s, t, pred, seed, &best) : StepSearch(s, t, pred, t.eightPoint, &best);
  if (best && t.halfPel) RefineFractional(s, t, pred, 1, &v, &best);
  if (best && t.quarterPel) RefineFractional(s, t, pred, 0, &v, &best);
  *err = BlockErrorAt(e, 1, r, c, k, v);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Mode decision weights and gates by quantiser index.

const uint16_t kLambda[64] = {300, 250, 200, 180, 170, 160, 150, 145, 140, 130, 120, 114, 110, 102, 98, 95,
                              90,  85,  80,  78,  76,  74,  72,  70,  68,  64,  62,  58,  56,  54,  52, 50,
                              49,  48,  47,  46,  45,  44,  43,  42,  41,  40,  39,  38,  37,  36,  35, 34,
                              33,  33,  32,  31,  30,  27,  24,  19,  17,  15,  12,  9,   7,   4,   2,  1};
const uint8_t kIntraBias[64] = {47, 46, 45, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
                                27, 26, 25, 25, 24, 24, 23, 23, 22, 21, 21, 20, 19, 19, 18, 18,
                                17, 17, 17, 16, 16, 15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10,
                                9,  9,  9,  7,  6,  6,  5,  4,  4,  3,  3,  2,  1,  0,  0,  0};
const uint8_t kIntraWeightHigh[26] = {126, 122, 120, 118, 116, 114, 112, 110, 108, 106, 104, 102, 100,
                                      98,  94,  90,  88,  84,  80,  76,  72,  64,  56,  48,  32,  32};
const uint8_t kFourVectorBiasLow[9] = {250, 225, 210, 200, 195, 180, 165, 150, 140};
const uint16_t kVectorDivisor[11] = {650, 500, 400, 300, 250, 200, 150, 100, 75, 50, 50};

inline uint32_t IntraWeight(int q) { return q <= 37 ? 128u : kIntraWeightHigh[q - 38]; }
inline uint32_t FourVectorBias(int q) { return q < 9 ? kFourVectorBiasLow[q] : kLambda[q]; }
inline uint32_t ClampedMeasure(uint32_t v) { return std::clamp<uint32_t>(v >> 8, 100, 20000); }

// Clock readings wrap at 32 bits; differences of them are still right.
uint32_t ReadClock(const EncoderInstance* e) { return e->Set.Clock ? static_cast<uint32_t>(e->Set.Clock()) : 0; }

// Running averages of durations: the first one as it is, then seven eighths of the old average
// and one eighth of the new time.
void FoldTime(uint32_t* average, uint32_t t) {
  *average = *average == 0 ? t : static_cast<uint32_t>((7ull * *average + t) / 8);
}

// The golden searches' count starts again, with every macroblock searched.
void RestartGoldenCount(EncoderInstance* e) {
  e->golden_searches = 0;
  e->golden_gain = e->golden_cost = 0;
  e->golden_sparse = false;
}

// Per-frame set-up of the decision: weights for the quantiser, thresholds of the analysis mode
// (adapted to the speed level in mode 2), the search stages, and cleared statistics.
void AnalyzeFrameSetup(EncoderInstance* e, FrameTools* t) {
  const int q = e->Quant.QIndex & 63;
  // The speed follows the time the last frames took.
  if (e->analysis_mode == 2) AdaptSpeedLevel(e);
  // The previous frame's counts set the vector ratio.
  e->vector_ratio = e->coded_count ? std::min<uint32_t>(10, 10 * e->new_vector_count / e->coded_count) : 0;
  e->new_vector_count = e->coded_count = 0;
  std::memset(e->ModeCounts, 0, sizeof(e->ModeCounts));
  std::memset(e->ModeContextCounts, 0, sizeof(e->ModeContextCounts));
  std::memset(e->VectorHistogram, 0, sizeof(e->VectorHistogram));
  e->VectorCount = 0;
  e->VectorSumAbsX = e->VectorSumAbsY = e->VectorSumSqX = e->VectorSumSqY = 0;
  e->VectorSumX = e->VectorSumY = 0;
  e->ModeBitsEstimate = 0;
  e->IntraMbCount = 0;
  e->MotionScoreSum = e->MotionErrorSum = 0;
  e->mode_cost_weight = std::max<uint32_t>(1, kLambda[q]);
  e->vector_cost_weight = (static_cast<uint32_t>(kLambda[q]) << 8) / kVectorDivisor[e->vector_ratio];
  e->intra_bias = static_cast<uint32_t>(kIntraBias[q]) << 12;
  e->four_vector_bias = FourVectorBias(q) << 12;

  const int mode = e->analysis_mode;
  e->new_vector_threshold = 102400;
  e->golden_vector_threshold = mode == 2 ? 163840 : 102400;
  e->exhaustive_threshold = mode == 0 ? 1228800 : 4096000;
  e->block_search_threshold = mode == 0 ? 81920 : 204800;
  e->block_exhaustive_threshold = mode == 0 ? 163840 : kNever;
  if (mode == 0 || mode == 3) e->trial_coding = true;
  t->eightPoint = true;
  t->halfPel = t->quarterPel = true;
  const int rows = e->MbRowsBordered, cols = e->MbColsBordered;
  if (mode == 2) {
    const int level = std::clamp(e->SpeedLevel, 4, 16);
    t->eightPoint = false;
    t->halfPel = level < 14;
    t->quarterPel = false;
    if (level >= 3) e->golden_vector_threshold = kNever;
    if (level >= 4) e->block_search_threshold = kNever;
    if (level >= 5) {
      const uint32_t need = static_cast<uint32_t>(rows - 4) * static_cast<uint32_t>(cols - 4) *
                            static_cast<uint32_t>(level - 6);
      uint32_t k = 128, cum = 0;
      for (uint32_t i = 0; i < 128; ++i) {
        cum += e->best_cost_histogram[i];
        if (10ull * cum > need) {
          k = i;
          break;
        }
      }
      e->new_vector_threshold = (k + 1) << 17;
      e->exhaustive_threshold = (k + 1) << 23;
    }
    if (level >= 12) e->exhaustive_threshold = kNever;
  }
  std::memset(e->best_cost_histogram, 0, sizeof(e->best_cost_histogram));
  // Mode 1 refines a new vector in the previous picture to fractions of a pixel only where the
  // macroblock's best cheap candidate costs more than the median of the last frame's, and searches
  // the golden frame for a new vector and the four blocks for vectors of their own only where it
  // costs more than a quarter over that median. Where the candidates predict well the cost is under
  // the fixed thresholds anyway; on a noisy picture every macroblock passes those, and this work on
  // the macroblocks under those floors found almost nothing worth its bits: in the clips measured,
  // the searches under the median held at most a twentieth of what the searches gained on cost (on
  // the noisy ones a fraction of a percent), and the golden and four-block searches between the
  // median and the floor over it took less than a thousandth off the costs they searched, for a
  // seventh of the whole work on the noisy picture. The whole-pixel search in the previous picture,
  // which finds new motion, keeps to the fixed threshold alone.
  e->cheap_median = e->search_floor = 0;
  if (mode == 1 && e->MedianSearchFloor && !e->CheapCosts.empty()) {
    const auto mid = e->CheapCosts.begin() + static_cast<std::ptrdiff_t>(e->CheapCosts.size() / 2);
    std::nth_element(e->CheapCosts.begin(), mid, e->CheapCosts.end());
    e->cheap_median = *mid;
    e->search_floor = Saturate(static_cast<uint64_t>(*mid) + *mid / 4);
  }
  e->CheapCosts.clear();
  // On a noisy picture (the median cheap cost over the fixed new-vector threshold) where the
  // last searches of the golden frame (at least 64, over as many frames as that takes)
  // lowered the cost of the macroblocks they searched by less than a thousandth, they search
  // a quarter of the macroblocks (a diagonal pattern that moves from frame to frame): there
  // they almost never pay, and the quarter keeps measuring whether they start to. A golden
  // refresh or key frame starts the count again, with every macroblock searched.
  if (mode != 1 || !e->SparseGoldenSearch) {
    RestartGoldenCount(e);
  } else if (e->golden_searches >= 64) {
    const bool sparse = e->golden_gain * 1000 < e->golden_cost && e->cheap_median > e->new_vector_threshold;
    RestartGoldenCount(e);
    e->golden_sparse = sparse;
  }
  e->central_rows[0] = static_cast<uint32_t>((rows - 6) / 6 + 2);
  e->central_rows[1] = static_cast<uint32_t>((rows - 6) * 5 / 6 + 2);
}

// The decision of one macroblock: mode, vectors (four in mode 7 with their block modes), the
// running best cost and what the statistics need.
struct MbChoice {
  int mode = 1;
  MotionVector v;       // modes other than 7
  MotionVector bv[4];   // mode 7
  uint8_t bm[4] = {};   // mode 7: block modes 0, 3, 4 or 2
  uint32_t cost = 0;    // the analysis cost (for trial coding, the estimate)
  uint32_t variance = 0;  // the macroblock's source variance
  uint32_t vectorBits = 0;  // bits of the new vectors, 1/64 bit
};

// Candidate vectors of one macroblock and the mode-bit weights that go with them.
struct MbCandidates {
  NearVectors n1, n2;
  MotionVector pred1, pred2;  // what new vectors are coded against
  int prevMode = 0;
  uint32_t lambda = 1;
  uint32_t B[10] = {};  // mode bits, 1/64 bit
};

// Mode bits (1/64 bit) by context, previous mode and mode.
using ModeBitsTable = uint32_t[3][10][10];

// The mode probabilities stay as they are through a coding pass (the writer changes them after
// it), so a pass prices every mode once per context and previous mode, not per macroblock.
void BuildModeBitsTable(const CodecState* s, ModeBitsTable& t) {
  for (int ctx = 0; ctx < 3; ++ctx)
    for (int prev = 0; prev < 10; ++prev)
      for (int m = 0; m < 10; ++m) t[ctx][prev][m] = ModeBits(s, prev, m, ctx) / 4;
}

MbCandidates FindCandidates(EncoderInstance* e, int r, int c, int prevMode, const ModeBitsTable& modeBits) {
  MbCandidates k;
  k.n1 = FindNearVectors(e, r + 3, c + 3, 1);
  k.n2 = FindNearVectors(e, r + 3, c + 3, 2);
  k.pred1 = k.n1.NearestIndex < 2 ? k.n1.Nearest : MotionVector{};
  k.pred2 = k.n2.NearestIndex < 2 ? k.n2.Nearest : MotionVector{};
  k.prevMode = prevMode;
  k.lambda = e->mode_cost_weight;
  std::memcpy(k.B, modeBits[k.n1.Context][prevMode], sizeof(k.B));
  return k;
}

inline uint32_t IntraCost(const EncoderInstance* e, uint32_t v, const MbCandidates& k) {
  const uint64_t base = ((static_cast<uint64_t>(v) + k.lambda * k.B[1]) >> 7) * IntraWeight(e->Quant.QIndex & 63);
  return Saturate(base + (k.prevMode == 1 ? e->intra_bias >> 1 : e->intra_bias));
}

inline void CountBestCost(EncoderInstance* e, uint32_t cost) { e->best_cost_histogram[std::min(cost >> 17, 127u)]++; }

// Books the statistics of a decided macroblock and stores its mode and vectors. sums[0] takes
// the clamped inter error, sums[1] the clamped intra complexity.
void BookChoice(EncoderInstance* e, int r, int c, const MbCandidates& k, const MbChoice& ch, MacroblockCode* mb,
                uint64_t sums[2]) {
  const int m = ch.mode;
  const uint32_t intraMeasure = ClampedMeasure(ch.variance);
  const uint32_t weighted = k.lambda * k.B[m];
  const uint32_t inter = ClampedMeasure(m == 1 ? ch.variance : (ch.cost > weighted ? ch.cost - weighted : 0));
  sums[0] += inter;
  sums[1] += intraMeasure;
  if (m != 0 && m != 1 && m != 5) {
    e->MotionScoreSum += intraMeasure;
    e->MotionErrorSum += inter;
  }
  const uint32_t row = static_cast<uint32_t>(r + 3);
  if (row >= e->central_rows[0] && row < e->central_rows[1] &&
      (m == 1 || (ch.cost > 20480 &&
                  2ull * (static_cast<uint64_t>(ch.variance) + k.lambda * k.B[1]) < 5ull * ch.cost)))
    e->IntraMbCount++;
  e->ModeCounts[m]++;
  const int ctx = std::clamp(k.n1.Context, 0, 2);
  e->ModeContextCounts[ctx][m][m == k.prevMode ? 1 : 0]++;
  e->ModeBitsEstimate += k.B[m] + (m == 7 ? 512 : 0) + ch.vectorBits;
  auto addVector = [&](MotionVector v) {
    e->VectorCount++;
    e->VectorSumAbsX += static_cast<uint64_t>(std::abs(v.x));
    e->VectorSumAbsY += static_cast<uint64_t>(std::abs(v.y));
    e->VectorSumX += v.x;
    e->VectorSumY += v.y;
    e->VectorSumSqX += static_cast<uint64_t>(v.x * v.x);
    e->VectorSumSqY += static_cast<uint64_t>(v.y * v.y);
  };
  auto addNew = [&](MotionVector v, MotionVector pred) {
    e->VectorHistogram[0][std::clamp(v.x - pred.x, -255, 255) + 255]++;
    e->VectorHistogram[1][std::clamp(v.y - pred.y, -255, 255) + 255]++;
  };
  if (m == 7) {
    e->new_vector_count += 4;
    e->coded_count += 4;
    for (int b = 0; b < 4; ++b)
      if (ch.bm[b] == 2) addVector(ch.bv[b]), addNew(ch.bv[b], k.pred1);
  } else {
    e->coded_count += 1;
    if (m == 2 || m == 6) {
      e->new_vector_count += 1;
      addNew(ch.v, m == 2 ? k.pred1 : k.pred2);
    }
    if (m == 2 || m == 3 || m == 4) addVector(ch.v);
  }
  std::memset(mb->BlockMode, 0, sizeof(mb->BlockMode));
  for (auto& v : mb->Vectors) v = {};
  mb->Mode = static_cast<uint8_t>(m);
  MotionVector word0{};
  if (m == 7) {
    for (int b = 0; b < 4; ++b) {
      mb->Vectors[b] = ch.bv[b];
      mb->BlockMode[b] = ch.bm[b];
    }
    word0 = ch.bv[3];
  } else if (m != 1 && m != 0 && m != 5) {
    word0 = mb->Vectors[0] = ch.v;
  }
  const int at = (r + 3) * e->MbColsBordered + c + 3;
  e->ModeMap[at] = static_cast<int8_t>(m);
  e->VectorMap[at] = word0;
}

// Whether four vectors may beat a best cost: their mode bits and bias alone stay below it.
inline bool FourVectorsMayWin(const EncoderInstance* e, const MbCandidates& k, uint64_t bestCost) {
  return static_cast<uint64_t>(k.lambda) * k.B[7] + e->four_vector_bias < bestCost;
}

// The cost of luma block b's cheapest candidate of the zero vector and the previous picture's
// nearest and near vectors (those not zero), by the macroblock trials' per-block errors plus
// L128: the cost ChooseFourVectors starts a block from.
inline uint32_t CheapestBlockCost(const MbCandidates& k, const uint32_t blockErr[3][4], int b, uint32_t L128) {
  uint64_t cost = std::min<uint64_t>(static_cast<uint64_t>(blockErr[0][b]) + L128, kNever);
  if (!(k.n1.Nearest == MotionVector{})) cost = std::min<uint64_t>(cost, blockErr[1][b] + static_cast<uint64_t>(L128));
  if (!(k.n1.Near == MotionVector{})) cost = std::min<uint64_t>(cost, blockErr[2][b] + static_cast<uint64_t>(L128));
  return static_cast<uint32_t>(cost);
}

// Whether a block whose cheapest candidate costs cost gets a search of its own.
inline bool SearchesBlock(const EncoderInstance* e, uint32_t cost, uint32_t L128) {
  return cost > e->block_search_threshold && cost >= L128;
}

// Four vectors: each luma block takes the cheapest of the zero vector, the previous picture's
// nearest and near vectors (from the macroblock trials' per-block errors) and, above the block
// search threshold, its own searched vector. Returns the weighted mode bits plus the blocks'
// costs; *four gets the blocks' modes and vectors.
uint64_t ChooseFourVectors(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k,
                           uint32_t blockErr[3][4], const bool haveBlockErr[3], MbChoice* four) {
  // Per-block errors of a candidate whose macroblock trial was skipped are measured now.
  const MotionVector cands[3] = {MotionVector{}, k.n1.Nearest, k.n1.Near};
  for (int i = 0; i < 3; ++i)
    if (!haveBlockErr[i] && (i == 0 || !(cands[i] == MotionVector{}))) FourBlockError(e, 1, r, c, cands[i], blockErr[i]);
  const uint32_t L = k.lambda, L128 = L * 128;
  uint64_t total = static_cast<uint64_t>(L) * k.B[7];
  four->mode = 7;
  four->vectorBits = 0;
  for (int b = 0; b < 4; ++b) {
    uint32_t bc = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(blockErr[0][b]) + L128, kNever));
    uint8_t bm = 0;
    MotionVector bv{};
    if (!(k.n1.Nearest == MotionVector{}) && blockErr[1][b] + static_cast<uint64_t>(L128) < bc)
      bc = blockErr[1][b] + L128, bm = 3, bv = k.n1.Nearest;
    if (!(k.n1.Near == MotionVector{}) && blockErr[2][b] + static_cast<uint64_t>(L128) < bc)
      bc = blockErr[2][b] + L128, bm = 4, bv = k.n1.Near;
    if (SearchesBlock(e, bc, L128)) {
      uint32_t err;
      const MotionVector v = SearchBlockVector(e, t, r, c, b, k.pred1, bc > e->block_exhaustive_threshold, bv, &err);
      const uint32_t V = VectorBits64(t, v.x - k.pred1.x, v.y - k.pred1.y);
      const uint64_t base = static_cast<uint64_t>(L128) + err;
      const uint64_t cost = base + static_cast<uint64_t>(V) * (e->vector_cost_weight + (base >> 13));
      if (cost < bc) bc = Saturate(cost), bm = 2, bv = v, four->vectorBits += V;
    }
    four->bm[b] = bm;
    four->bv[b] = bv;
    total += bc;
  }
  return total;
}

// Whether ChooseFourVectors may search a block of the macroblock after the macroblock search,
// told before that search from what the decision has measured so far: the search can only
// lower the best cost, and a block is searched only when its best candidate's cost passes the
// block search threshold. (Only a help: the macroblock search keeps its blocks' sums for them.)
bool MayTryBlockSearches(const EncoderInstance* e, const MbCandidates& k, uint32_t bestCost,
                         const uint32_t blockErr[3][4], const bool haveBlockErr[3]) {
  if (!FourVectorsMayWin(e, k, bestCost)) return false;
  if (!haveBlockErr[0] || (!haveBlockErr[1] && !(k.n1.Nearest == MotionVector{})) ||
      (!haveBlockErr[2] && !(k.n1.Near == MotionVector{})))
    return true;  // measured later
  const uint32_t L128 = k.lambda * 128;
  for (int b = 0; b < 4; ++b)
    if (SearchesBlock(e, CheapestBlockCost(k, blockErr, b, L128), L128)) return true;
  return false;
}

// Analysis-pass decision of one macroblock: cheap error measures plus weighted mode and vector
// bits, each candidate gated by its bits alone, searches gated by the frame's thresholds.
MbChoice AnalyzeMacroblock(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k) {
  MbChoice best;
  const uint32_t L = k.lambda;
  best.variance = MemoisedIntraError(e, r, c);
  best.cost = IntraCost(e, best.variance, k);
  uint32_t blockErr[3][4];  // per-block errors of modes 0, 3 and 4
  bool haveBlockErr[3] = {};
  auto tryCandidate = [&](int m, int ref, MotionVector v, uint32_t* perBlock, bool* have) {
    const uint32_t w = L * k.B[m];
    if (w > best.cost) return;
    uint32_t tmp[4];
    const uint32_t err = FourBlockError(e, ref, r, c, v, perBlock ? perBlock : tmp);
    if (have) *have = true;
    const uint32_t cost = Saturate(static_cast<uint64_t>(w) + err);
    if (cost < best.cost) best.mode = m, best.cost = cost, best.v = v;
  };
  const bool prevOk = !e->no_previous_reference;
  if (prevOk) {
    tryCandidate(0, 1, {}, blockErr[0], &haveBlockErr[0]);
    if (!(k.n1.Nearest == MotionVector{})) tryCandidate(3, 1, k.n1.Nearest, blockErr[1], &haveBlockErr[1]);
    if (!(k.n1.Near == MotionVector{})) tryCandidate(4, 1, k.n1.Near, blockErr[2], &haveBlockErr[2]);
  }
  tryCandidate(5, 2, {}, nullptr, nullptr);
  if (!(k.n2.Nearest == MotionVector{})) tryCandidate(8, 2, k.n2.Nearest, nullptr, nullptr);
  if (!(k.n2.Near == MotionVector{})) tryCandidate(9, 2, k.n2.Near, nullptr, nullptr);
  CountBestCost(e, best.cost);
  if (e->analysis_mode == 1) e->CheapCosts.push_back(best.cost);
  const bool aboveFloor = best.cost > e->search_floor;
  const bool aboveMedian = best.cost > e->cheap_median;
  auto tryNewVector = [&](int m) {
    const uint32_t w = L * k.B[m];
    if (best.cost < w) return;
    const int ref = m == 2 ? 1 : 2;
    const MotionVector pred = m == 2 ? k.pred1 : k.pred2;
    uint32_t err, tmp[4];
    MotionVector v = SearchVector(e, t, r, c, ref, pred, false, MotionVector{}, &err, tmp, aboveMedian);
    if (m == 2 && err > e->exhaustive_threshold && best.cost > e->exhaustive_threshold) {
      uint32_t err2;
      MotionVector v2 = SearchVector(e, t, r, c, ref, pred, true, v, &err2, tmp, aboveMedian);
      if (err2 < err) v = v2, err = err2;
    }
    const uint32_t V = VectorBits64(t, v.x - pred.x, v.y - pred.y);
    const uint32_t cost = Saturate(static_cast<uint64_t>(err) + w +
                                   static_cast<uint64_t>(V) * (e->vector_cost_weight + err / 8192));
    if (m == 6) {
      e->golden_searches++;
      e->golden_cost += best.cost;
      if (cost < best.cost) e->golden_gain += best.cost - cost;
    }
    if (cost < best.cost) best.mode = m, best.cost = cost, best.v = v, best.vectorBits = V;
  };
  if (prevOk && best.cost > e->new_vector_threshold) {
    e->KeepBlockSums = aboveFloor && MayTryBlockSearches(e, k, best.cost, blockErr, haveBlockErr);
    tryNewVector(2);
    e->KeepBlockSums = false;
  }
  if (aboveFloor && best.cost > e->golden_vector_threshold && (!e->golden_sparse || ((r + c + e->FrameCount) & 3) == 0))
    tryNewVector(6);
  if (aboveFloor && prevOk && FourVectorsMayWin(e, k, best.cost)) {
    MbChoice four;
    const uint64_t total = ChooseFourVectors(e, t, r, c, k, blockErr, haveBlockErr, &four);
    if (total + e->four_vector_bias < best.cost) {
      four.cost = Saturate(total);
      four.variance = best.variance;
      best = four;
    }
  }
  return best;
}

struct TrialDecision {
  Candidate cand;
  DcState dc;
};

// One luma block's choice inside a four-vector macroblock: its block mode (0, 3, 4 or 2), its
// vector, the coded distortion of the winning trial and, for a new vector, its bits (1/64 bit).
struct BlockTrialChoice {
  uint8_t mode = 0;
  MotionVector v;
  uint32_t distortion = kNever;
  uint32_t vectorBits = 0;
};

// Codes luma block k alone from the previous picture at vector v, from the macroblock's
// starting DC records (the other blocks are not coded yet). Returns the rate-distortion cost
// of its token bits plus extra64 (1/64 bit) and gives its distortion in *dist.
uint64_t TrialLumaBlockCost(EncoderInstance* e, const TrialContext& tc, int r, int c, int k, MotionVector v,
                            const DcState& start, uint32_t extra64, uint32_t* dist) {
  alignas(16) int16_t pred[64], lv[64];
  PredictBlockFor(e, *tc.dsp, 1, r, c, k, v, pred);
  TrialResult res;
  res.dc = start;
  TrialBlock(e, tc, r, c, k, 1, pred, &res, lv);
  *dist = Saturate(res.distortion);
  return (static_cast<uint64_t>(res.bits / 4) + extra64) * tc.rateMul / static_cast<uint64_t>(tc.rateDiv) +
         res.distortion;
}

// The four-vector choice of luma block k: the zero vector, the previous picture's nearest and
// near vectors (when not zero) and a searched vector, each coded alone. A candidate replaces
// the block's best when its cost is lower or its cheap estimate is under half the best's coded
// distortion. blockErr holds the per-block errors of modes 0, 3 and 4 at the macroblock trials.
BlockTrialChoice TrialBlockMode(EncoderInstance* e, const TrialContext& tc, const FrameTools& t, int r, int c,
                                int k, const MbCandidates& mc, const uint32_t blockErr[3][4], const DcState& start) {
  const uint64_t L128 = static_cast<uint64_t>(mc.lambda) * 128;
  BlockTrialChoice best;
  uint64_t bestCost = kNever;
  auto candidate = [&](uint8_t mode, MotionVector v, uint32_t err) {
    const uint64_t estimate = err + L128;
    uint32_t dist;
    const uint64_t cost = TrialLumaBlockCost(e, tc, r, c, k, v, start, 128, &dist);
    if (cost < bestCost || estimate < best.distortion / 2)
      bestCost = cost, best.distortion = dist, best.mode = mode, best.v = v, best.vectorBits = 0;
  };
  candidate(0, MotionVector{}, blockErr[0][k]);
  if (!(mc.n1.Nearest == MotionVector{})) candidate(3, mc.n1.Nearest, blockErr[1][k]);
  if (!(mc.n1.Near == MotionVector{})) candidate(4, mc.n1.Near, blockErr[2][k]);
  uint32_t err;
  const MotionVector v =
      SearchBlockVector(e, t, r, c, k, mc.pred1, e->block_exhaustive_threshold < best.distortion, best.v, &err);
  const uint32_t V = VectorBits64(t, v.x - mc.pred1.x, v.y - mc.pred1.y);
  uint32_t dist;
  const uint64_t cost = TrialLumaBlockCost(e, tc, r, c, k, v, start, V + 128, &dist);
  const uint64_t base = L128 + err;
  const uint64_t estimate = base + static_cast<uint64_t>(V) * (e->vector_cost_weight + (base >> 13));
  if (cost < bestCost || estimate < best.distortion / 2)
    best.distortion = dist, best.mode = 2, best.v = v, best.vectorBits = V;
  return best;
}

// The trial-coding decision of one inter macroblock.
TrialDecision TrialDecide(EncoderInstance* e, const TrialContext& tc, const FrameTools& t, int r, int c,
                          const MbCandidates& k, MbChoice* choice) {
  DcState start;
  LoadDcState(e, c, &start);
  const uint32_t L = k.lambda;
  TrialDecision best;
  uint64_t bestCost = ~uint64_t{0}, bestDist = ~uint64_t{0};
  uint32_t bestEstimate = 0xffffffffu, bestVectorBits = 0;
  auto rdCost = [&](uint64_t bits256, uint64_t dist) {
    return (bits256 / 4) * tc.rateMul / static_cast<uint64_t>(tc.rateDiv) + dist;
  };
  // Codes the candidate; it replaces the best when cheaper in rate and distortion, or when it
  // is much better on the cheap estimate and in distortion. Four vectors win on cost alone.
  auto trial = [&](const Candidate& cand, uint32_t estimate, uint32_t extraBits256, uint32_t vectorBits) {
    TrialResult tr = TrialMacroblock(e, tc, r, c, cand, start);
    const uint64_t bits = static_cast<uint64_t>(ModeBits(e, k.prevMode, cand.mode, k.n1.Context)) + extraBits256 + tr.bits;
    const uint64_t cost = rdCost(bits, tr.distortion);
    const bool escape = cand.mode != 7 && estimate < bestEstimate / 2 && tr.distortion < bestDist / 2;
    if (cost < bestCost || escape) {
      bestCost = cost;
      bestDist = tr.distortion;
      bestEstimate = estimate;
      bestVectorBits = vectorBits;
      best.cand = cand;
      best.dc = tr.dc;
    }
  };
  auto single = [](int m, MotionVector v) {
    Candidate x;
    x.mode = m;
    x.v[0] = v;
    return x;
  };
  const uint32_t variance = MemoisedIntraError(e, r, c);
  trial(single(1, {}), IntraCost(e, variance, k), 0, 0);
  uint32_t blockErr[3][4] = {};  // per-block errors of modes 0, 3 and 4, for the four-vector blocks
  auto tryCandidate = [&](int m, int ref, MotionVector v, uint32_t* perBlock) {
    uint32_t tmp[4];
    const uint32_t err = FourBlockError(e, ref, r, c, v, perBlock ? perBlock : tmp);
    trial(single(m, v), Saturate(static_cast<uint64_t>(L) * k.B[m] + err), 0, 0);
  };
  const bool prevOk = !e->no_previous_reference;
  if (prevOk) {
    tryCandidate(0, 1, {}, blockErr[0]);
    if (!(k.n1.Nearest == MotionVector{})) tryCandidate(3, 1, k.n1.Nearest, blockErr[1]);
    if (!(k.n1.Near == MotionVector{})) tryCandidate(4, 1, k.n1.Near, blockErr[2]);
  }
  tryCandidate(5, 2, {}, nullptr);
  if (!(k.n2.Nearest == MotionVector{})) tryCandidate(8, 2, k.n2.Nearest, nullptr);
  if (!(k.n2.Near == MotionVector{})) tryCandidate(9, 2, k.n2.Near, nullptr);
  CountBestCost(e, bestEstimate);
  auto tryNewVector = [&](int m) {
    const int ref = m == 2 ? 1 : 2;
    const MotionVector pred = m == 2 ? k.pred1 : k.pred2;
    uint32_t err, tmp[4];
    MotionVector v = SearchVector(e, t, r, c, ref, pred, false, MotionVector{}, &err, tmp);
    if (m == 2 && err > e->exhaustive_threshold && bestEstimate > e->exhaustive_threshold) {
      uint32_t err2;
      MotionVector v2 = SearchVector(e, t, r, c, ref, pred, true, v, &err2, tmp);
      if (err2 < err) v = v2, err = err2;
    }
    const uint32_t V = VectorBits64(t, v.x - pred.x, v.y - pred.y);
    const uint32_t estimate = Saturate(static_cast<uint64_t>(err) + L * k.B[m] +
                                       static_cast<uint64_t>(V) * (e->vector_cost_weight + err / 8192));
    // New vectors are favoured by a bonus while few macroblocks use them.
    const uint32_t bonus = static_cast<uint32_t>(tc.vectorBonus);
    trial(single(m, v), estimate, V * 4 > bonus ? V * 4 - bonus : 0, V);
  };
  if (prevOk && bestEstimate > e->new_vector_threshold) {
    // The four-vector trial searches every block, when it runs.
    e->KeepBlockSums = FourVectorsMayWin(e, k, bestEstimate);
    tryNewVector(2);
    e->KeepBlockSums = false;
  }
  if (bestEstimate > e->golden_vector_threshold) tryNewVector(6);
  if (prevOk && FourVectorsMayWin(e, k, bestEstimate)) {
    // Each luma block takes its own mode and vector by coding it alone; the macroblock made of
    // the four choices is then coded whole and wins on cost alone.
    Candidate cand;
    cand.mode = 7;
    uint64_t estimate = static_cast<uint64_t>(L) * k.B[7];
    uint32_t vectorBits = 0;
    for (int b = 0; b < 4; ++b) {
      const BlockTrialChoice bc = TrialBlockMode(e, tc, t, r, c, b, k, blockErr, start);
      cand.v[b] = bc.v;
      cand.blockMode[b] = bc.mode;
      estimate += bc.distortion;
      vectorBits += bc.vectorBits;
    }
    trial(cand, Saturate(estimate), 4 * 512 + vectorBits * 4, vectorBits);
  }
  choice->mode = best.cand.mode;
  choice->v = best.cand.v[0];
  for (int b = 0; b < 4; ++b) choice->bv[b] = best.cand.v[b], choice->bm[b] = best.cand.blockMode[b];
  choice->cost = bestEstimate;
  choice->variance = variance;
  choice->vectorBits = bestVectorBits;
  return best;
}

uint32_t ClampedBlockVariance(uint64_t sum4);

// What a pass found: a key frame's error (its blocks' clamped variances summed), or an inter
// frame's summed clamped error and the macroblocks that took new vectors, from the pass that
// chose its modes.
struct PassResult {
  uint64_t frameError = 0;
  int newVectorMbs = 0;
};

// One coding pass. An inter frame's modes and vectors are chosen once, for the whole picture
// before any of it is coded (decideOnly), and the passes after it code them at their own
// quantisers. The choice reads the references and the source, never the picture being coded,
// so it is the one that choosing each macroblock's just before coding it would make.
PassResult CodingPass(EncoderInstance* e, const FrameParams& p, const FrameTools& tools) {
  PassResult res;
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const int rows = e->FrameHeight / 16, cols = e->FrameWidth / 16;
  FrameTools t = tools;
  // The analysis (set-up and decisions) and the coding are timed apart: the speed adaptation
  // weighs the one against the time the other and the writer leave.
  const bool timed = static_cast<bool>(e->Set.Clock);
  const uint32_t start = ReadClock(e);
  uint32_t analysisTime = 0;
  const bool analyse = !p.Key && !t.keepDecisions;
  if (p.Key) {
    std::fill(e->ModeMap.begin(), e->ModeMap.end(), 1);
    std::fill(e->VectorMap.begin(), e->VectorMap.end(), MotionVector{});
    e->ModeBitsEstimate = 0;
  } else if (analyse) {
    e->analysis_mode = e->Set.Mode <= 0 ? 2 : (e->Set.Mode == 1 ? 1 : 0);
    e->trial_coding = false;
    AnalyzeFrameSetup(e, &t);
    if (timed) analysisTime = ReadClock(e) - start;
  }
  int prevMode = 0;
  ModeBitsTable modeBits;
  if (analyse) {
    BuildModeBitsTable(e, modeBits);
    e->NearMemo.resize(2 * e->Mbs.size());
  }
  const bool trial = e->trial_coding && analyse;
  TrialContext tc;
  if (trial) {
    tc.dsp = &dsp;
    BuildTrialCosts(e, &tc.costs);
    for (int k = 0; k < 64; ++k) tc.invScan[e->Scan[k]] = static_cast<uint8_t>(k);
    const int q = e->Quant.QIndex & 63, vr = static_cast<int>(std::min<uint32_t>(e->vector_ratio, 10));
    // The rate weight of a ratio of 10 (every macroblock took new vectors) is that of 9.
    tc.rateMul = std::max<uint32_t>(1, (static_cast<uint32_t>(kRdRatio[std::min(vr, 9)]) * kRdQ[q]) >> 7);
    tc.rateDiv = RdDiv(q);
    tc.vectorBonus = kVectorBonus[vr] * 4;
    ResetAboveContext(e);
  }
  // Under the loop filter the prediction follows the quantiser: nothing is kept.
  TransformMemo* transformMemos = nullptr;
  if (t.keepTransforms && e->KeepTransforms && !(e->Profile != 0 && e->LoopFilter != 0)) {
    if (e->TransformMemos.size() != e->Mbs.size()) e->TransformMemos.assign(e->Mbs.size(), TransformMemo{});
    transformMemos = e->TransformMemos.data();
  }
  uint64_t sums[2] = {};
  for (int r = 0; r < rows; ++r) {
    if (trial) ResetLeftContext(e);
    for (int c = 0; c < cols; ++c) {
      MacroblockCode& mb = e->Mbs[r * cols + c];
      if (p.Key) {
        std::memset(mb.BlockMode, 0, sizeof(mb.BlockMode));
        for (auto& v : mb.Vectors) v = {};
        mb.Mode = 1;
      } else if (analyse) {
        const uint32_t decisionStart = timed ? ReadClock(e) : 0;
        const MbCandidates k = FindCandidates(e, r, c, prevMode, modeBits);
        e->NearMemo[2 * (r * cols + c)] = k.n1;
        e->NearMemo[2 * (r * cols + c) + 1] = k.n2;
        MbChoice ch;
        if (trial) {
          TrialDecision d = TrialDecide(e, tc, t, r, c, k, &ch);
          StoreDcState(e, c, d.dc);
        } else {
          ch = AnalyzeMacroblock(e, t, r, c, k);
        }
        BookChoice(e, r, c, k, ch, &mb, sums);
        prevMode = ch.mode;
        if (ch.mode == 2 || ch.mode == 6 || ch.mode == 7) res.newVectorMbs++;
        if (timed) analysisTime += ReadClock(e) - decisionStart;
      }
      if (t.decideOnly) continue;
      // Only a key frame measures its error by the residual's variance.
      uint64_t variance = 0;
      TransformMemo* tm = transformMemos ? &transformMemos[r * cols + c] : nullptr;
      CodeMacroblock(e, dsp, r, c, &mb, p.Key ? &variance : nullptr, tm, p.Key);
      if (p.Key) res.frameError += ClampedBlockVariance(variance);
    }
  }
  if (analyse) res.frameError = sums[0];
  if (timed) {
    const uint32_t total = ReadClock(e) - start;
    if (!t.decideOnly) FoldTime(&e->encode_time_average, total >= analysisTime ? total - analysisTime : 0);
    if (analyse) FoldTime(&e->analysis_time_average, analysisTime);
  }
  return res;
}

int TimedWriteFrame(EncoderInstance* e, const FrameParams& p, uint8_t* out, int capacity) {
  const uint32_t start = ReadClock(e);
  const int size = WriteFrame(e, &e->Writer, p, e->Mbs, out, capacity);
  // The average is what writing a frame costs: a pass measured by its estimate wrote nothing.
  if (e->Set.Clock && size != kNotWritten) FoldTime(&e->write_time_average, ReadClock(e) - start);
  return size;
}

double StepOf(int q) { return kAcQuant[q & 63]; }

// Scan bands from the last frame's statistics: positions that are more often non-zero are
// coded earlier.
void ChooseScanBands(EncoderInstance* e) {
  const uint32_t N = e->CountedBlocks;
  struct Item {
    uint32_t score;
    int z;
  } list[63];
  for (int z = 1; z < 64; ++z) {
    uint32_t nzc = std::min(e->NonZeroCounts[z], N);
    list[z - 1] = {N ? static_cast<uint32_t>((static_cast<uint64_t>(nzc) * 255) / N) : 0u, z};
  }
  for (int i = 1; i < 63; ++i) {  // insertion sort, descending; equal scores keep their order
    Item it = list[i];
    int j = i - 1;
    while (j >= 0 && list[j].score < it.score) {
      list[j + 1] = list[j];
      --j;
    }
    list[j + 1] = it;
  }
  static const int kBandEnds[16] = {1, 4, 10, 12, 15, 19, 21, 26, 28, 34, 36, 42, 48, 53, 57, 63};
  int start = 1;
  e->NextBands[0] = 0;
  for (int b = 0; b < 16; ++b) {
    for (int pos = start; pos <= kBandEnds[b]; ++pos) e->NextBands[list[pos - 1].z] = static_cast<uint8_t>(b);
    start = kBandEnds[b] + 1;
  }
}

// Quantiser-index increase of a key frame and, under a fixed quantiser, of a golden frame.
const uint8_t kKeyQBoost[64] = {22, 24, 26, 26, 26, 26, 27, 28, 28, 27, 27, 26, 26, 25, 25, 24,
                                24, 23, 23, 22, 22, 21, 21, 20, 20, 19, 18, 18, 17, 16, 16, 15,
                                15, 14, 14, 13, 13, 13, 12, 12, 12, 12, 12, 11, 11, 11, 10, 9,
                                8,  7,  7,  6,  5,  4,  3,  2,  1,  1,  0,  0,  0,  0,  0,  0};
const uint8_t kGoldenQBoost[64] = {20, 22, 23, 23, 23, 24, 25, 26, 27, 27, 28, 28, 29, 29, 28, 28,
                                   28, 27, 27, 27, 26, 26, 26, 26, 25, 25, 25, 25, 24, 24, 23, 23,
                                   22, 21, 21, 20, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
                                   8,  7,  6,  6,  5,  5,  4,  4,  4,  3,  3,  2,  1,  0,  0,  0};

// Target of an inter frame from the buffer model, and the quality floor that goes with it.
// Above the optimal level the surplus (as a share of all bits sent) raises the target by up
// to half and the floor sits at the running inter average; below it the shortfall lowers the
// target by up to half and the floor falls towards the quality setting as the buffer drains.
double BufferedInterTarget(EncoderInstance* e) {
  const double O = e->OptimalBuffer, T = e->InterTarget;
  const bool adaptive = e->Set.Mode != 0 && e->Set.AdaptiveMinQ;
  e->MinQIndex = e->QualityQIndex;
  double target = T;
  if (O > 0) {
    const double sent = static_cast<double>(e->TotalBits);
    if (e->CappedBufferLevel >= O && e->BufferLevel >= O) {
      if (e->BufferLevel > O && sent > 0) {
        double p = std::clamp(std::floor((e->BufferLevel - O) * 100 / sent), 0.0, 100.0);
        target = T * (std::floor(p / 2) + 100) / 100;
      }
      if (adaptive) e->MinQIndex = e->AvgInterQIndex;
    } else {
      // Streaming (end usage 0) steers by the capped level; local playback (1) only by a
      // plain level below zero.
      const bool streaming = e->Set.EndUsage == 0;
      double p = 0;
      if (streaming && e->CappedBufferLevel < O)
        p = std::floor((O - e->CappedBufferLevel) / (std::floor(O / 100) + 1));
      else if (e->BufferLevel < 0 && sent > 0)
        p = std::floor(-e->BufferLevel * 100 / sent);
      p = std::clamp(p, 0.0, 100.0);
      target = (100 - std::floor(p / 2)) * T / 100;
      if (e->Set.UnderShootPct >= 1 && e->Set.UnderShootPct <= 100) target = target * e->Set.UnderShootPct / 100;
      if (adaptive) {
        const double L = streaming ? std::min(e->CappedBufferLevel, e->BufferLevel) : e->BufferLevel;
        const double q4 = std::floor(O / 4);
        if (L >= O)
          e->MinQIndex = e->AvgInterQIndex;
        else if (L > q4) {
          // The level's place between a quarter and the whole of the optimal level (an optimal
          // level under two bits leaves no room between them: the whole).
          const double span = std::floor(3 * O / 4);
          const double part = span > 0 ? (L - q4) / span : 1.0;
          e->MinQIndex = std::max(e->QualityQIndex,
                                  e->QualityQIndex + static_cast<int>((e->AvgInterQIndex - e->QualityQIndex) * part));
        }
      }
    }
  }
  e->MaxQIndex = std::clamp(64 - e->Set.BestAllowedQ, 1, 63);
  if (e->MinQIndex > e->MaxQIndex) e->MinQIndex = e->MaxQIndex - 1;
  return target;
}

// Mode and motion statistics of the last analysed frame, for the golden-frame decisions: the
// share (percent) of macroblocks predicted with a vector the frame already had (no intra, no new
// or split vector), from the decision's mode counts, the share of those that also move, and the
// size and spread (quarter pixels) of every vector the frame coded, from either reference (the
// interval a refresh lasts follows how far the picture moves, whichever picture predicts it).
// The fixed-quantiser variant counts golden macroblocks that sit still as moving and takes its
// shares over the macroblocks analysed.
struct GoldenStatistics {
  uint32_t shareA = 0, shareB = 0;
  uint32_t meanVectorLength = 0, vectorSpread = 0;
  uint64_t varX = 0, varY = 0;
};

GoldenStatistics GatherGoldenStatistics(const EncoderInstance* e, bool fixedQ) {
  const uint32_t* c = e->ModeCounts;
  GoldenStatistics g;
  uint64_t A = e->Mbs.size();
  if (fixedQ) {
    A = 0;
    for (int m = 0; m < 10; ++m) A += c[m];
  }
  if (A > 0) {
    const uint64_t moving = A - std::min<uint64_t>(A, uint64_t{c[7]} + c[2] + c[1]);
    const uint64_t still = uint64_t{c[0]} + (fixedQ ? 0 : c[5]);
    g.shareA = static_cast<uint32_t>(moving * 100 / A);
    g.shareB = static_cast<uint32_t>((moving - std::min(moving, still)) * 100 / A);
  }
  int64_t sx = 0, sy = 0;
  uint64_t ax = 0, ay = 0, sxx = 0, syy = 0, n = 0;
  for (const MacroblockCode& mb : e->Mbs) {
    const int m = std::min<int>(mb.Mode, 9);
    if (m == 0 || m == 1 || m == 5) continue;
    for (int k = 0; k < (m == 7 ? 4 : 1); ++k) {
      const int64_t x = mb.Vectors[k].x, y = mb.Vectors[k].y;
      sx += x, sy += y, ax += std::abs(x), ay += std::abs(y);
      sxx += static_cast<uint64_t>(x * x), syy += static_cast<uint64_t>(y * y);
      ++n;
    }
  }
  if (n > 0) {
    g.meanVectorLength = static_cast<uint32_t>(std::max(ax, ay) / n);
    // n x sum of squares is never below the squared sum; the guard only keeps a damaged count
    // from wrapping.
    auto variance = [n](int64_t sum, uint64_t sumSq) {
      const uint64_t a = static_cast<uint64_t>(sum < 0 ? -sum : sum);
      return (n * sumSq - std::min(n * sumSq, a * a)) / (n * n);
    };
    g.varX = variance(sx, sxx);
    g.varY = variance(sy, syy);
    const uint64_t spread = fixedQ ? g.meanVectorLength + g.varX / 4 + g.varY / 4
                                   : static_cast<uint64_t>(g.meanVectorLength + g.varX / 4.0 + g.varY / 4.0);
    g.vectorSpread = static_cast<uint32_t>(std::min<uint64_t>(spread, 31));
  }
  return g;
}

// Share of target moved onto a golden refresh: the target of a refresh grows by GoldenBoost
// percent of its share, and the frames of the following interval repay it.
double BoostedGoldenTarget(const EncoderInstance* e, double target) {
  const double G = e->GoldenInterval * 100.0;
  const double t = target * G / (G + e->GoldenBoost);
  return t + t * e->GoldenBoost / 100;
}

double RepaidGoldenTarget(const EncoderInstance* e, double target) {
  const double G = e->GoldenInterval * 100.0;
  return target * G / (e->GoldenBoost + G);
}

// Golden-frame refresh and its bit boost for an inter frame of the given target (with the
// buffer model, when golden frames are allowed, the previous frame was not coded at the
// coarsest indices and the last refresh or key frame lies an interval back). A refresh pays
// off when the recent frames predict well and keep reusing their vectors without moving far:
// the boost grows with how much better than intra the last frame predicted and with the share
// of such macroblocks, shrinks when the golden frame is already in much use, and follows the
// average quantiser. The second pass takes the refresh and boost from its plan.
double GoldenInterTarget(EncoderInstance* e, double target, bool planned, bool* golden) {
  *golden = planned && e->Pass.GoldenPlanned && e->Set.GoldenInterval > 0 && !e->GoldenDisabled;
  if (e->Set.GoldenInterval <= 0 || e->GoldenDisabled || e->OptimalBuffer <= 0 || e->LastQIndex >= 60 ||
      e->FramesSinceKey < e->GoldenInterval)
    return target;
  const GoldenStatistics g = GatherGoldenStatistics(e, false);
  e->MotionShare = g.shareA;
  e->NewMotionShare = g.shareB;
  e->MeanVectorLength = g.meanVectorLength;
  e->VectorSpread = g.vectorSpread;
  if (planned) {
    if (*golden) return BoostedGoldenTarget(e, target);
    return e->GoldenCountdown > 0 ? RepaidGoldenTarget(e, target) : target;
  }
  if (e->GoldenCountdown > 0) return RepaidGoldenTarget(e, target);
  // The previous frame's errors; a frame without prediction error gains the most.
  const uint64_t ratio = uint64_t{e->LastIntraError} * 100 / std::max<uint32_t>(1, e->LastFrameError);
  const uint64_t boost = std::min<uint64_t>(ratio * g.shareB / 100, INT_MAX / 256);
  e->GoldenBoost = std::max(0, ScaleGoldenBoost(static_cast<int>(boost), e->GoldenUsage / 8, e->AvgQIndex));
  if (g.shareB > 25 && g.meanVectorLength <= 16) {
    *golden = true;
    target = BoostedGoldenTarget(e, target);
    e->GoldenInterval =
        g.meanVectorLength == 0 ? 8 : static_cast<int>(std::clamp<uint32_t>(48 / g.meanVectorLength, 4, 8));
  }
  return target;
}

// Under a fixed quantiser a golden refresh comes, once the interval since the last one has
// run out, when most macroblocks reuse steady, short vectors.
bool FixedQuantiserGolden(EncoderInstance* e) {
  if (e->Set.GoldenInterval <= 0 || e->GoldenDisabled || e->GoldenCountdown != 0) return false;
  const GoldenStatistics g = GatherGoldenStatistics(e, true);
  e->MeanVectorLength = g.meanVectorLength;
  e->VectorSpread = g.vectorSpread;
  return g.shareA > 50 && g.shareB > 25 && g.meanVectorLength <= 16 && std::max(g.varX, g.varY) <= 36;
}

// After a key frame: the weighted key-frame size and interval of the recent history set the
// budget left for each inter frame. Sizes stay in bits throughout.
void UpdateKeyFrameStats(EncoderInstance* e, double frameBits) {
  const double avgInterval = (static_cast<double>(e->FrameCount) + 1) / static_cast<double>(e->KeyFrameCount);
  const double avgBits = static_cast<double>(e->KeyFrameBits) / static_cast<double>(e->KeyFrameCount);
  e->KeyFrameBits += static_cast<uint64_t>(frameBits);
  for (int i = 0; i < 4; ++i) {
    e->KeySizeHistory[i] = e->KeySizeHistory[i + 1];
    e->KeyIntervalHistory[i] = e->KeyIntervalHistory[i + 1];
  }
  e->KeySizeHistory[4] = frameBits;
  e->KeyIntervalHistory[4] = std::max(1, e->FramesSinceKey);
  double S = avgBits, I = avgInterval;
  for (int i = 0; i < 5; ++i) {
    S += (i + 1) * e->KeySizeHistory[i];
    I += (i + 1) * static_cast<double>(e->KeyIntervalHistory[i]);  // intervals near INT_MAX come from settings
  }
  S /= 15;
  I = std::max(1.0, I / 15);
  const double fps = e->Set.FrameRate;
  const double k = fps / I;  // key frames per second
  if (e->TargetBandwidth > k * S && fps > k)
    e->InterTarget = (e->TargetBandwidth - k * S) / (fps - k);
  else
    e->InterTarget = 1;
  e->InterTarget = std::max(e->InterTarget, e->AvgFrameBits / 3);
}

// Frame bits at each quantiser index as a linear function of the frame's prediction error
// (slope, intercept), for key and for inter frames.
struct BitModel {
  double slope, intercept;
};
const BitModel kKeyBitModel[64] = {
    {0.00106, 2288.83435},  {0.00111, 2381.24321},  {0.00116, 2484.21594},  {0.0012, 2536.01662},
    {0.00127, 2674.68182},  {0.00136, 2835.12286},  {0.00146, 2946.60819},  {0.00154, 3034.48115},
    {0.00163, 3117.20084},  {0.00172, 3233.89966},  {0.00184, 3407.24634},  {0.00195, 3543.0365},
    {0.0021, 3699.649},     {0.00215, 3793.02049},  {0.0022, 3854.74475},   {0.00224, 3915.99566},
    {0.00227, 3959.82316},  {0.00233, 4204.84699},  {0.00237, 4276.08365},  {0.00242, 4387.12774},
    {0.00246, 4452.87571},  {0.00251, 4578.78112},  {0.00256, 4642.65467},  {0.00261, 4710.56167},
    {0.00267, 4780.30368},  {0.00279, 5030.7157},   {0.00288, 5170.75293},  {0.00303, 5374.83851},
    {0.00315, 5872.91562},  {0.00324, 6002.40178},  {0.00331, 6163.13111},  {0.00341, 6330.88665},
    {0.00356, 6638.13056},  {0.00367, 6813.20389},  {0.00378, 7073.27347},  {0.00391, 7264.41977},
    {0.00401, 7464.35187},  {0.00414, 7686.68885},  {0.00427, 8222.38307},  {0.00442, 8469.27069},
    {0.00459, 8750.44432},  {0.00472, 8961.97754},  {0.00492, 9406.63273},  {0.00513, 9784.70928},
    {0.00531, 10199.58953}, {0.00556, 10786.82064}, {0.00582, 11271.5243},  {0.00606, 11694.10222},
    {0.00631, 12147.95242}, {0.00664, 12808.92178}, {0.00695, 13528.07213}, {0.00732, 14860.00245},
    {0.00779, 15815.03822}, {0.00822, 16685.69714}, {0.00884, 18214.89132}, {0.00972, 20431.29266},
    {0.01063, 22995.0997},  {0.01169, 26309.5945},  {0.01275, 29857.49766}, {0.01436, 37027.81351},
    {0.01637, 49621.40625}, {0.01873, 72068.47846}, {0.0215, 123873.67566}, {0.02488, 208511.43171}};
const BitModel kInterBitModel[64] = {
    {0.00115, 445.9889},    {0.00132, 406.83041},   {0.00148, 400.18762},   {0.0016, 363.68569},
    {0.00174, 378.3347},    {0.00199, 377.42412},   {0.00237, 300.00652},   {0.00262, 266.74763},
    {0.0028, 252.69107},    {0.00312, 205.72084},   {0.00351, 183.14721},   {0.00386, 155.88815},
    {0.00432, 95.74501},    {0.00447, 91.53841},    {0.00469, 69.65309},    {0.00481, 80.08054},
    {0.00496, 63.44023},    {0.0052, 110.00485},    {0.00542, 108.04172},   {0.00558, 165.23727},
    {0.00585, 154.1053},    {0.006, 176.84087},     {0.00621, 169.06892},   {0.00641, 157.49036},
    {0.00664, 148.93471},   {0.00713, 199.24375},   {0.00752, 210.01239},   {0.00816, 195.86514},
    {0.00883, 352.16439},   {0.0092, 354.5723},     {0.00958, 393.60319},   {0.00999, 420.30206},
    {0.01063, 529.24195},   {0.01118, 538.52879},   {0.0117, 651.23813},    {0.01218, 713.798},
    {0.01263, 788.52303},   {0.01321, 871.46329},   {0.01393, 1078.68114},  {0.01459, 1180.46989},
    {0.01529, 1309.93961},  {0.01597, 1366.39052},  {0.01677, 1627.17452},  {0.01762, 1826.38865},
    {0.01859, 2010.00287},  {0.01963, 2388.91757},  {0.0207, 2683.3653},    {0.02178, 2875.4906},
    {0.0226, 3178.16923},   {0.02418, 3572.88801},  {0.02531, 4062.37227},  {0.02709, 4921.59728},
    {0.02918, 5592.29649},  {0.03107, 6186.93245},  {0.03372, 7376.13311},  {0.03768, 9534.78915},
    {0.04197, 11906.09757}, {0.04691, 15241.79652}, {0.05157, 18904.29545}, {0.05953, 27091.47553},
    {0.07025, 41522.27709}, {0.08343, 67789.8618},  {0.11547, 124265.9764}, {0.1338, 210301.81305}};

int TotalBlocks(const EncoderInstance* e) { return std::max(1, (e->FrameWidth / 8) * (e->FrameHeight / 8) * 3 / 2); }

// Bits per 8x8 block at index i for the frame being coded, from its prediction error.
double EstimateBlockBits(const EncoderInstance* e, bool key, bool golden, int i) {
  const double err = e->FrameError;
  if (key) return (kKeyBitModel[i].slope * err + kKeyBitModel[i].intercept) / TotalBlocks(e) * e->KeyCorrection;
  double b = (kInterBitModel[i].slope * err + kInterBitModel[i].intercept) / TotalBlocks(e) * e->InterCorrection;
  return golden ? b * e->GoldenCorrection : b;
}

// The index whose estimate lies nearest the target: the first one above it unless the one
// below is closer. Not clamped to the floor and ceiling.
int PickFrameQ(const EncoderInstance* e, bool key, bool golden, double target) {
  const double t = target / TotalBlocks(e);
  double d = 10000;
  for (int i = 0; i < 64; ++i) {
    const double b = EstimateBlockBits(e, key, golden, i);
    if (b > t) return (b - t <= d || i == 0) ? i : i - 1;
    d = t - b;
  }
  return 63;
}

// The coefficient bits a frame is expected to take at index i, from the sizes measured before.
double ExpectedSizeAt(const EncoderInstance::SizeAtIndex& m, int i) {
  // Sizes measured in the last three frames count as they are; an index next to one of those
  // takes that size moved by their ratio where a frame in the last six measured it; any other
  // the last size moved by the content's step.
  auto recent = [&](int k) { return k >= 0 && k < 64 && m.seenIn[k] > 0 && m.frames - m.seenIn[k] < 3; };
  auto knownUp = [&](int k) { return k >= 0 && k < 63 && m.upIn[k] > 0 && m.frames - m.upIn[k] < 6; };
  if (recent(i)) return m.seen[i];
  if (recent(i - 1) && knownUp(i - 1)) return m.seen[i - 1] * m.up[i - 1];
  if (recent(i + 1) && knownUp(i)) return m.seen[i + 1] / m.up[i];
  return m.bits * std::pow(m.step, i - m.q);
}

}  // namespace

int IndexFromLastSize(const EncoderInstance::SizeAtIndex& m, double target, double low, double high) {
  const auto expected = [&](int i) { return ExpectedSizeAt(m, i); };
  const double guess = m.q + std::log(target / m.bits) / std::log(m.step);
  // (A target or size of nothing gives no guess: the search starts from the last index.)
  int q = std::isfinite(guess) ? static_cast<int>(std::floor(std::clamp(guess, 0.0, 63.0))) : std::clamp(m.q, 0, 63);
  for (int i = 0; i < 64 && q > 0 && expected(q) > target; ++i) q--;
  for (int i = 0; i < 64 && q < 63 && expected(q + 1) <= target; ++i) q++;
  const double below = expected(q), above = q < 63 ? expected(q + 1) : HUGE_VAL;
  if (below < low && above <= high) return q + 1;
  return above <= 0.9 * high && above / target < target / below ? q + 1 : q;
}

namespace {

// The target to hand PickFrameQ so that it picks as if the model's estimate at index q had
// been the `bits` a pass measured there (the target itself when the model did not underrate
// the frame).
double MeasuredAim(const EncoderInstance* e, bool key, bool golden, int q, double bits, double target) {
  const double estimate = EstimateBlockBits(e, key, golden, q) * TotalBlocks(e);
  return estimate > 0 && bits > estimate ? target * estimate / bits : target;
}

// Corrects the bit model's factor of the frame type after a frame of `bits` against its
// target: by a quarter of the miss, at most 25 percent a step, within 0.1 .. 10.
void UpdateRateCorrection(EncoderInstance* e, bool key, bool golden, double target, int q, double bits) {
  if (target <= 0) return;
  double& f = key ? e->KeyCorrection : (golden ? e->GoldenCorrection : e->InterCorrection);
  const uint64_t r = static_cast<uint64_t>(bits * 100 / target);
  if (r > 101 && q > e->MinQIndex) {
    const uint64_t a = (r - 100) / 4 + 100;
    f = std::min(10.0, a > 125 ? f * 1.25 : f * static_cast<double>(a) / 100);
  } else if (r < 99 && q < e->MaxQIndex) {
    const uint64_t a = 100 - (100 - r) / 4;
    f = std::max(0.1, a < 80 ? f * 0.8 : f * static_cast<double>(a) / 100);
  }
}

// The index a frame's quantiser may take: within the floor and ceiling, and for a key frame
// (outside the second pass, which plans its own) within 20 .. 60.
int FrameIndex(const EncoderInstance* e, bool keyRange, int i) {
  i = std::clamp(i, e->MinQIndex, e->MaxQIndex);
  return keyRange ? std::clamp(i, 20, 60) : i;
}

// One step of the re-encode loop after a pass measured at `bits` on index q: the index of the
// next pass, q itself where the loop ends. A pass over its upper bound lowers the ceiling
// under q and takes the pick for the target (a key frame's: its upper bound), at least
// halfway down to the floor; a pass under its lower bound raises the floor over q and takes
// the pick for the target, at most halfway up to the ceiling. Either miss teaches the model's
// correction. An inter frame with the sizes of its kind (`sizes`) picks by them, anchored at
// the size just measured: on content whose size leaps between neighbouring indices the bit
// model's pick lies indices off, and the loop would step back one index a pass. Others pick by
// the model.
//
// An overshooting key frame the buffer cannot absorb (`measuredAim`) aims at the target
// through the model scaled to the size just measured: the model's own correction moves a
// quarter of the miss per pass, so a picture it underrates by several times would otherwise
// step one index per pass.
int LoopStep(EncoderInstance* e, bool key, bool golden, bool keyRange, bool measuredAim, double target,
             double modeBits, int q, double bits, double low, double high, int* qLow, int* qHigh,
             const EncoderInstance::SizeAtIndex* sizes) {
  // The index the sizes expect nearest the target, from the size this pass measured moved by
  // the content's steps (of the sizes kept, only this frame's count as they are).
  auto fromSizes = [&] {
    EncoderInstance::SizeAtIndex m = *sizes;
    m.q = q;
    m.bits = std::max(1.0, bits - modeBits);
    m.frames = sizes->frames + 3;
    return IndexFromLastSize(m, target - modeBits, low - modeBits, high - modeBits);
  };
  // (A target the mode bits alone use up leaves the sizes nothing to aim at.)
  if (target - modeBits <= 0) sizes = nullptr;
  if (bits > high && q > *qLow) {
    const int mid = (q + *qLow) / 2;
    *qHigh = std::max(0, q - 1);
    UpdateRateCorrection(e, key, golden, target, q, bits);
    const double aim = measuredAim ? MeasuredAim(e, key, golden, q, bits, target) : (key ? high : target);
    const int pick = sizes ? fromSizes() : PickFrameQ(e, key, golden, aim - modeBits);
    return FrameIndex(e, keyRange, std::clamp(pick, mid, *qHigh));
  }
  if (bits < low && q < *qHigh) {
    const int mid = (q + *qHigh + 1) / 2;
    *qLow = std::min(63, q + 1);
    UpdateRateCorrection(e, key, golden, target, q, bits);
    const int pick = sizes ? fromSizes() : PickFrameQ(e, key, golden, target - modeBits);
    return FrameIndex(e, keyRange, std::clamp(pick, *qLow, mid));
  }
  return q;
}

}  // namespace

int NextKeyIndex(EncoderInstance* e, KeyIndexSearch* k, double target, int q, double bits, double high, int qLow) {
  if (bits > high) {
    if (q <= qLow) return q;
    UpdateRateCorrection(e, true, false, target, q, bits);
    if (q < k->over) {
      k->prevOver = k->over;
      k->prevOverBits = k->overBits;
      k->over = q;
      k->overBits = bits;
    }
  } else {
    if (k->over == 64) return q;
    k->within = std::max(k->within, q);
  }
  if (k->within >= 0) {
    if (k->over <= k->within + 1) return k->within;
    return (k->within + k->over) / 2;
  }
  double step = 1.2;
  if (k->prevOver < 64 && k->prevOverBits > k->overBits)
    step = std::clamp(std::pow(k->prevOverBits / k->overBits, 1.0 / (k->prevOver - k->over)), 1.05, 3.0);
  // (A bound of nothing leaves no index to aim at: the floor.)
  const double n = std::log(k->overBits / high) / std::log(step);
  const int down = std::isfinite(n) ? static_cast<int>(std::ceil(std::clamp(n, 1.0, 64.0))) : 64;
  return std::clamp(k->over - down, qLow, k->over - 1);
}

int FirstIndexForFewestPasses(EncoderInstance* e, bool golden, const EncoderInstance::SizeAtIndex& sizes, int q,
                              double target, double low, double high, int qLow, int qHigh, double modeBits) {
  // Where no index lands within the bounds (the size of some content more than doubles from
  // one index to the next), the loop's steps cost more passes from one side than from the
  // other: a pass under the lower bound goes to the model's pick, which on such content lies
  // indices too fine, and steps back one a pass, where a pass over the upper bound steps back
  // under it at once. Each start's course is run on the expected sizes through the loop's own
  // step; the model's correction is taught as the loop would and put back after.
  double& correction = golden ? e->GoldenCorrection : e->InterCorrection;
  const double kept = correction;
  struct Course {
    int passes;
    double bits;  // of the last pass
  };
  auto run = [&](int c) {
    Course k{0, 0};
    int from = qLow, to = qHigh;
    for (int next = -1; next != c && k.passes < 16; ++k.passes) {
      if (next >= 0) c = next;
      k.bits = ExpectedSizeAt(sizes, c) + modeBits;
      next = LoopStep(e, false, golden, false, false, target, modeBits, c, k.bits, low, high, &from, &to, &sizes);
    }
    correction = kept;
    return k;
  };
  const auto off = [&](const Course& k) { return std::abs(std::log(std::max(1.0, k.bits) / target)); };
  int best = q;
  Course bestCourse = run(q);
  for (int c = std::max(e->MinQIndex, q - 2); c <= std::min(e->MaxQIndex, q + 2); ++c) {
    if (c == q) continue;
    const Course k = run(c);
    const bool fewer = k.passes < bestCourse.passes;
    const bool nearer = best != q && k.passes == bestCourse.passes && off(k) < off(bestCourse);
    if (fewer || nearer) best = c, bestCourse = k;
  }
  return best;
}

namespace {

// Clamped luma variance of one macroblock's residual (or source): 64 x sum(d^2) - (sum d)^2
// over each 8x8 block, summed, divided by 256 and kept within 100 .. 20000.
uint32_t ClampedBlockVariance(uint64_t sum4) { return static_cast<uint32_t>(std::clamp<uint64_t>(sum4 >> 8, 100, 20000)); }

// No inter analysis precedes the inter frame after a key frame: its thresholds start from an
// even spread of best costs, and its searches from no floor, rather than from a frame before
// the key frame (after a scene cut, from the choice that measured the new scene against the
// old one).
void ForgetInterAnalysis(EncoderInstance* e) {
  std::fill(std::begin(e->best_cost_histogram), std::end(e->best_cost_histogram),
            static_cast<uint32_t>(TotalBlocks(e) / 4));
  e->CheapCosts.clear();
}

// After the first pass of an inter frame: a picture mostly coded intra, far enough from the
// last key frame, whose intra error is not much above its inter error, starts a key frame
// when its errors jump against the previous frame's or intra coding is nearly as cheap.
bool IsSceneChange(const EncoderInstance* e) {
  const uint64_t area = e->Mbs.size();
  if (e->IntraShare <= e->Set.AutoKeyFrameThreshold || e->FramesSinceKey <= e->Set.MinimumDistanceToKeyFrame)
    return false;
  const uint64_t fe = e->FrameError, ie = e->IntraError, lfe = e->LastFrameError, lie = e->LastIntraError;
  if (!(ie < 2 * fe && ie < fe + area * 2000)) return false;
  const uint64_t dfe = fe > lfe ? fe - lfe : lfe - fe, die = ie > lie ? ie - lie : lie - ie;
  return (lfe && dfe * 100 / lfe > 40) || (lie && die * 100 / lie > 40) || 5 * ie < 6 * fe;
}

// Share of the frame's macroblocks the mode decision found better coded intra, in percent of
// two thirds of the frame (so it reaches 150), and the share predicted, 100 minus that.
void UpdateIntraShare(EncoderInstance* e) {
  const int64_t area = static_cast<int64_t>(e->Mbs.size());
  const int64_t count = e->IntraMbCount;
  const int64_t share = area < 2 ? count * 100 : count * 100 / (2 * area / 3);
  e->IntraShare = static_cast<int>(std::min<int64_t>(share, INT_MAX / 2));
  e->PredictedShare = 100 - e->IntraShare;
}

// Intra error measure of the prepared source: the clamped source variance of every macroblock.
// After an inter frame's first pass (analysed) the variances come from the memo that pass
// filled on the same source.
uint32_t MeasureIntraComplexity(EncoderInstance* e, bool analysed = false) {
  uint64_t sum = 0;
  for (int r = 0; r < e->FrameHeight / 16; ++r)
    for (int c = 0; c < e->FrameWidth / 16; ++c)
      sum += ClampedBlockVariance(analysed ? MemoisedIntraError(e, r, c) : IntraError(e, r, c));
  return static_cast<uint32_t>(std::min<uint64_t>(sum, 0xffffffffu));
}

}  // namespace

void FilterNoise(uint8_t* data, size_t n, uint8_t* history, uint32_t framesSeen, int strength) {
  static const auto kRecip = [] {
    std::array<uint32_t, 255> r{};
    for (int i = 1; i < 255; ++i) r[i] = 65536u / static_cast<uint32_t>(i);
    return r;
  }();
  if (framesSeen == 0) {
    for (size_t i = 0; i < n; ++i) std::memset(history + 7 * i, data[i], 7);
    return;
  }
  const int slot = static_cast<int>(framesSeen % 7);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* h = history + 7 * i;
    int c = data[i];
    h[slot] = static_cast<uint8_t>(c);
    uint32_t sumW = 0, sum = 0;
    for (int k = 0; k < 7; ++k) {
      int d = ((c - h[k]) * (c - h[k])) >> strength;
      uint32_t w = d < 6 ? static_cast<uint32_t>(16 - 3 * d) : 0u;
      sumW += w;
      sum += w * h[k];
    }
    data[i] = static_cast<uint8_t>(((sum + sumW / 2) * kRecip[sumW]) >> 16);
  }
}

static void ApplyRateSettings(EncoderInstance* e, const EncoderSettings& s) {
  double fps = std::clamp(s.FrameRate, 1.0, 1000.0);
  e->Set.FrameRate = fps;
  e->TargetBandwidth = std::max(1, s.TargetBitRate) * 1024.0;
  e->AvgFrameBits = e->TargetBandwidth / fps;
  double keyTarget = s.KeyFrameDataTarget > 0 ? s.KeyFrameDataTarget * 1024.0 : e->AvgFrameBits * 6;
  e->KeyTarget = std::min(keyTarget, e->TargetBandwidth / 2);
  int kf = s.KeyFrameFrequency > 0 ? s.KeyFrameFrequency : static_cast<int>(fps);
  e->InterTarget = (e->TargetBandwidth - fps * e->KeyTarget / kf) / fps;
  if (e->InterTarget <= 0) e->InterTarget = e->AvgFrameBits / 4;
  e->OptimalBuffer = s.OptimalBufferMs / 1000.0 * e->TargetBandwidth;
  e->MaxBuffer = std::max(e->OptimalBuffer, s.MaximumBufferMs / 1000.0 * e->TargetBandwidth);
  e->QualityQIndex = e->MinQIndex = std::clamp(63 - s.Quality, 0, 63);
  e->KeyCorrection = 0.4;
  e->SpeedLevel = s.Mode == 0 ? std::max(4, e->Set.Speed) : e->Set.Speed;
}

EncoderInstance* CreateEncoder(const EncoderSettings& s, int* status) {
  if (status) *status = -1000;
  if (s.Width <= 0 || s.Height <= 0 || s.Width > 4080 || s.Height > 4080) return nullptr;
  InitVp6();
  auto* e = new (std::nothrow) EncoderInstance();
  if (!e) return nullptr;
  e->Set = s;
  e->Set.Sharpness = std::clamp(s.Sharpness, 0, 7);
  e->Set.Speed = std::clamp(s.Speed, 0, 16);
  e->GoldenDisabled = s.GoldenDisabled || s.ErrorResilient;
  e->SrcW = s.Width;
  e->SrcH = s.Height;
  e->FrameWidth = (s.Width + 15) & ~15;
  e->FrameHeight = (s.Height + 15) & ~15;
  if (s.ProfileCode == 4) {
    e->Version = 8;
    e->Profile = 3;
  } else if (s.ProfileCode == 5) {
    e->Version = 6;
    e->Profile = 0;
  } else {
    e->Version = 6;
    e->Profile = std::clamp(s.ProfileCode, 0, 3);
  }
  if (SetupFrameGeometry(e) != 0) {
    FreeCodecState(e);
    delete e;
    return nullptr;
  }
  try {
    e->Mbs.resize(static_cast<size_t>(e->FrameWidth / 16) * (e->FrameHeight / 16));
    e->Source.resize(static_cast<size_t>(e->FrameWidth) * e->FrameHeight * 3 / 2);
  } catch (...) {
    FreeCodecState(e);
    delete e;
    return nullptr;
  }
  ApplyRateSettings(e, s);
  e->BufferLevel = e->CappedBufferLevel = s.StartingBufferMs / 1000.0 * e->TargetBandwidth;
  const int interval = s.KeyFrameFrequency > 0 ? s.KeyFrameFrequency : std::max(1, static_cast<int>(e->Set.FrameRate * 10));
  for (int i = 0; i < 5; ++i) {
    e->KeySizeHistory[i] = e->KeyTarget;
    e->KeyIntervalHistory[i] = interval;
  }
  e->MaxQIndex = 60;
  e->AvgInterQIndex = e->QualityQIndex;
  ConfigureScaling(e, s, nullptr);
  e->ForceKey = true;
  if (int rc = OpenPassFiles(e); rc != 0) {
    if (status) *status = rc;
    DestroyEncoder(&e);
    return nullptr;
  }
  if (status) *status = 0;
  return e;
}

void AdaptSpeedLevel(EncoderInstance* e) {
  const uint32_t fps = static_cast<uint32_t>(std::clamp<long>(std::lround(e->Set.FrameRate), 1, 1000));
  const uint32_t speed = static_cast<uint32_t>(std::clamp(e->Set.Speed, 0, 16));
  // Speed sixteenths of every frame period are left to other work.
  const uint32_t budget = ((1000000 / fps) * (16 - speed)) >> 4;
  const uint64_t used = uint64_t{e->encode_time_average} + e->write_time_average;
  if (used >= budget) {
    e->SpeedLevel = 16;
    return;
  }
  const uint64_t spare = budget - used;
  uint32_t& average = e->analysis_time_average;
  if (average == 0) {
    e->SpeedLevel = 4;
    return;
  }
  if (spare < average) {
    e->SpeedLevel += 3;
    average = 0;
  } else if (spare * 100 > uint64_t{average} * 130) {
    e->SpeedLevel -= 1;
    average = 0;
  }
  e->SpeedLevel = std::clamp(e->SpeedLevel, 4, 16);
}

int ReconfigureEncoder(EncoderInstance* e, const EncoderSettings& s) {
  if (!e || s.Width != e->SrcW || s.Height != e->SrcH) return -1;
  double oldBandwidth = e->TargetBandwidth;
  auto clock = e->Set.Clock;
  const EncoderSettings old = e->Set;
  e->Set = s;
  if (!e->Set.Clock) e->Set.Clock = clock;
  e->GoldenDisabled = s.GoldenDisabled || s.ErrorResilient;
  e->Set.Sharpness = std::clamp(s.Sharpness, 0, 7);
  e->Set.Speed = std::clamp(s.Speed, 0, 16);
  ApplyRateSettings(e, s);
  KeepPassSettings(e, old);
  ConfigureScaling(e, s, &old);
  // The buffer keeps its fullness relative to the new rate.
  if (oldBandwidth > 0) {
    e->BufferLevel = e->BufferLevel / oldBandwidth * e->TargetBandwidth;
    e->CappedBufferLevel = e->CappedBufferLevel / oldBandwidth * e->TargetBandwidth;
  }
  return 0;
}

void DestroyEncoder(EncoderInstance** e) {
  if (!e || !*e) return;
  ClosePassFiles(*e);
  FreeScalingState(*e);
  FreeCodecState(*e);
  delete *e;
  *e = nullptr;
}

void RequestKeyFrame(EncoderInstance* e) {
  if (e) e->ForceKey = true;
}

int EncoderControl(EncoderInstance* e, int code, int value) {
  if (!e) return -1;
  if (code == 0) {
    e->ForceKey = true;
    return 0;
  }
  if (code == 1) {
    if (value >= 0 && value < 64) {
      e->Set.FixedQ = true;
      e->Set.FixedQIndex = 63 - value;
    }
    return 0;
  }
  if (code >= 3 && code <= 258) {
    e->Parameters[code] = value;
    e->HighestParameter = std::max(e->HighestParameter, code);
    if (code == 258) return SetPassModeControl(e, value);
    EncoderSettings s = e->Set;
    switch (code) {
      case 3:
        e->Set.GoldenDisabled = value != 0;
        e->GoldenDisabled = e->Set.GoldenDisabled || e->Set.ErrorResilient;
        return 0;
      case 4: s.EndUsage = value; break;
      case 5: s.BestAllowedQ = value; break;
      case 6: s.UnderShootPct = value; break;
      case 7: s.MaxAllowedDatarate = value; break;
      case 8:
        e->MaxBuffer = e->OptimalBuffer + static_cast<double>(value) * e->TargetBandwidth / 100.0;
        return 0;
      // The second pass reads these as it plans each group; nothing else derives from them.
      case 253: e->Set.TwoPassVBREnabled = value != 0; return 0;
      case 254: e->Set.TwoPassVBRBias = value; return 0;
      case 255: e->Set.TwoPassVBRMaxSection = value; return 0;
      case 256: e->Set.TwoPassVBRMinSection = value; return 0;
      default: return 0;  // kept in the table only
    }
    const double maxBuffer = e->MaxBuffer;
    ReconfigureEncoder(e, s);
    e->MaxBuffer = maxBuffer;  // a maximum set through code 8 stays
    return 0;
  }
  if (code == 262) e->RecoveryFrame = true;
  if (code == 264) e->GoldenRequest = true;
  return 0;
}

int SetReferenceFrames(EncoderInstance* e, const SourcePicture& src) {
  if (!e || !src.Y || !src.U || !src.V || !e->LastFrame.Block || !e->GoldenFrame.Block) return -1;
  FrameBuffer& f = e->LastFrame;
  auto copy = [](uint8_t* dst, int dstStride, const uint8_t* from, int fromStride, int w, int h) {
    for (int r = 0; r < h; ++r) std::memcpy(dst + static_cast<ptrdiff_t>(r) * dstStride, from + static_cast<ptrdiff_t>(r) * fromStride, w);
  };
  copy(f.YPlane, f.YStride, src.Y, src.YStride, f.YWidth, f.YHeight);
  copy(f.UPlane, f.UVStride, src.U, src.UVStride, f.UVWidth, f.UVHeight);
  copy(f.VPlane, f.UVStride, src.V, src.UVStride, f.UVWidth, f.UVHeight);
  ExtendBorders(&f);
  CopyFrame(&e->LastFrame, &e->GoldenFrame);
  return 0;
}

int GetEncoderStatistics(const EncoderInstance* e, EncoderStatistics* out) {
  if (!out) return static_cast<int>(sizeof(EncoderStatistics));
  *out = EncoderStatistics{};
  if (!e) return static_cast<int>(sizeof(EncoderStatistics));
  out->Frames = static_cast<uint64_t>(e->FrameCount);
  out->KeyFrames = e->CodedKeyFrames;
  out->TotalBits = e->TotalBits;
  out->LastFrameBits = e->LastFrameBits;
  out->LastQIndex = e->LastQIndex;
  out->AvgQIndex = e->AvgQIndex;
  out->AvgInterQIndex = e->AvgInterQIndex;
  out->MinQIndex = e->MinQIndex;
  out->MaxQIndex = e->MaxQIndex;
  out->QualityQIndex = e->QualityQIndex;
  out->SpeedLevel = e->SpeedLevel;
  out->InterCorrection = e->InterCorrection;
  out->KeyCorrection = e->KeyCorrection;
  out->GoldenCorrection = e->GoldenCorrection;
  out->BufferLevel = e->BufferLevel;
  out->OptimalBuffer = e->OptimalBuffer;
  out->GoldenCountdown = e->GoldenCountdown;
  out->DroppedInRow = e->DroppedInRow;
  return static_cast<int>(sizeof(EncoderStatistics));
}

const FrameBuffer& Reconstruction(const EncoderInstance* e) { return e->LastFrame; }

int EncodeFrame(EncoderInstance* e, const SourcePicture& src, uint8_t* out, int capacity, EncodedFrameInfo* info) {
  EncodedFrameInfo dummy;
  if (!info) info = &dummy;
  *info = EncodedFrameInfo{};
  EncodedFrameInfo& result = *info;
  if (!e || !out || capacity <= 0 || !src.Y || !src.U || !src.V) return -1;
  // The caller's picture is read only while the frame is coded.
  struct SourceBack {
    EncoderInstance* e;
    ~SourceBack() { e->SourcePlanes = e->Source.data(); }
  } sourceBack{e};
  const int passMode = e->Set.PassMode;
  if (passMode == 2) PlanSecondPassFrame(e);
  // What the memos keep of an earlier frame is stale from here on.
  if (++e->SearchStamp == 0) {
    e->TransformMemos.clear();
    e->SearchStamp = 1;
  }

  const bool bufferModel = e->OptimalBuffer > 0;
  bool key = e->ForceKey || e->FrameCount == 0;
  // A periodic key frame (or one found at a scene change below) starts from half the usual
  // quantiser boost over the running average.
  bool keyFromInter = false;
  // The second pass takes its key frames from the group plan while the plan lasts.
  const bool planned = passMode == 2 && SecondPassPlanning(e);
  if (!key && !planned && e->Set.KeyFrameFrequency > 0 && e->FramesSinceKey >= e->Set.KeyFrameFrequency)
    key = keyFromInter = true;
  // A key frame may move the coded size (spatial resampling); its source is prepared with the
  // noise filter's history restarted.
  if (key && ChooseKeyFrameScaling(e, e->FrameCount == 0) < 0) return -1;
  PrepareSource(e, src, key);
  if (key) {
    // The drop allowance restarts with every key frame.
    e->DroppedInRow = 0;
    e->OvershootRatio = 0;
  }
  // Frame dropping when the buffer runs low, or right after a frame far over its target
  // (never the first frame or a key frame).
  if (!key && e->Set.AllowDropFrames && bufferModel) {
    const double watermark = e->OptimalBuffer * e->Set.DropFramesWaterMark / 100.0;
    if (e->CappedBufferLevel < e->AvgFrameBits ||
        (e->CappedBufferLevel < watermark && e->DroppedInRow < e->OvershootRatio))
      e->DropPending = true;
    if (e->DropPending) {
      e->BufferLevel += e->AvgFrameBits;
      if (e->Set.MaxAllowedDatarate > 0)
        e->CappedBufferLevel =
            std::min(e->MaxBuffer, e->CappedBufferLevel + e->AvgFrameBits * e->Set.MaxAllowedDatarate / 100.0);
      else
        e->CappedBufferLevel = e->BufferLevel;
      e->DropPending = false;
      e->DroppedInRow++;
      info->Dropped = true;
      info->SpeedLevel = e->SpeedLevel;
      PassFrameDone(e, *info);
      return 0;
    }
  }
  bool golden = false;

  FrameTools t;
  for (int comp = 0; comp < 2; ++comp) {
    t.vecCost[comp].resize(511);
    for (int d = -255; d <= 255; ++d) t.vecCost[comp][d + 255] = VectorComponentCost(e, comp, d);
  }
  int sp = e->SpeedLevel;
  t.searchRange = sp >= 12 ? 8 : (sp >= 6 ? 16 : 32);
  t.subpel = sp >= 14 ? 0 : (sp >= 4 ? 1 : 2);
  t.crossOnly = sp >= 4;
  t.golden = sp < 8;
  t.earlyExit = sp >= 4;
  t.trial = e->Set.Mode == 2;

  // Wide pictures after the first frame take a scan order chosen from the last frame.
  const bool customScan =
      !key && e->FrameCount > 1 && e->FrameWidth >= 480 && e->CountedBlocks > 0 && !e->Set.ErrorResilient;
  if (customScan) ChooseScanBands(e);
  ProbSnapshot snap;
  Save(e, &snap);
  int size = -1;
  int newVectorMbs = 0;
  int q = e->LastQIndex;
  FrameParams p;
  // The frame's quantiser before any pass: the fixed index (with its key and golden boosts),
  // the running average plus the key-frame boost, or the model's choice for the target.
  auto setFrameQ = [&](int i) { return FrameIndex(e, key && passMode != 2, i); };
  // The bit model covers the coefficient tokens: the estimated bits of the inter frame's modes
  // and vectors come off the target before an index is picked for it.
  auto modeBits = [&] { return key ? 0.0 : static_cast<double>(e->ModeBitsEstimate / 64); };
  // Writes the pass just coded again from the tokens its last write derived, with the
  // probabilities back where the frame started (the pass the loop keeps after measuring it by
  // its estimate, or the same frame with Huffman codes): with Huffman codes when asked, unless
  // the frame then no longer fits, which keeps the boolean coder.
  auto writeAgain = [&](bool huffman) {
    auto write = [&](bool h) {
      Restore(e, &snap);
      p.Huffman = h;
      p.EstimateOnly = false;
      p.ReuseTokens = true;
      ApplyHeaderFields(e, p);
      return TimedWriteFrame(e, p, out, capacity);
    };
    const int written = write(huffman);
    return written < 0 && huffman ? write(false) : written;
  };
  // The index after a pass that does not fit the output: coarser, in halving steps from fine
  // indices.
  auto coarserToFit = [](int q) { return q > 24 ? q / 2 : std::max(0, q - 8); };
  auto firstQ = [&](double target, uint32_t complexity) {
    if (e->Set.FixedQ) {
      const int f = std::clamp(e->Set.FixedQIndex, 0, 63);
      if (key) return std::min(63, f + (keyFromInter ? kKeyQBoost[f] / 2 : kKeyQBoost[f]));
      if (!FixedQuantiserGolden(e)) return f;
      golden = true;
      return std::min(63, f + kGoldenQBoost[f]);
    }
    if (key && e->FrameCount > 0 && planned) return SecondPassKeyQ(e, kKeyQBoost, [&](double bits) {
      e->FrameError = complexity;
      return PickFrameQ(e, true, false, bits);
    });
    if (key && e->FrameCount > 0) {
      const int a = std::clamp(e->AvgQIndex, 0, 63);
      return setFrameQ(a + (keyFromInter ? kKeyQBoost[a] / 2 : kKeyQBoost[a]));
    }
    e->FrameError = complexity;
    return setFrameQ(PickFrameQ(e, key, golden, target - modeBits()));
  };
  auto frameTarget = [&] {
    if (key) {
      e->MinQIndex = e->QualityQIndex;
      return e->KeyTarget;
    }
    return GoldenInterTarget(e, BufferedInterTarget(e), planned, &golden);
  };
  double target = frameTarget();
  if (!key && e->GoldenRequest) golden = true;
  // A recovery frame leaves the previous picture out of its prediction.
  const bool recovery = e->RecoveryFrame && !key;
  if (recovery) e->no_previous_reference = true;
  // Re-encode bounds: a frame outside [low, high] is coded again at a corrected index
  // (between qLow and qHigh) while the index moves.
  double high = 0, low = 0;
  int qLow = 0, qHigh = 0;
  auto setBounds = [&] {
    const double T = target;
    if (key) {
      high = (bufferModel && e->CappedBufferLevel >= e->OptimalBuffer) ? T * 14 / 8 : T * 10 / 8;
      low = 0;
      qLow = std::max(e->MinQIndex, 20);
    } else if (bufferModel && passMode != 2) {
      const bool below = e->CappedBufferLevel < e->OptimalBuffer;
      if (e->Set.EndUsage == 1) {
        high = 2 * std::max(T, e->AvgFrameBits);
        low = below ? T * 3 / 8 : T * 4 / 8;
      } else {
        high = T * std::max(e->Set.MaxAllowedDatarate, below ? 125 : 150) / 100;
        low = below ? T * 3 / 8 : T * 5 / 8;
      }
      qLow = e->MinQIndex;
    } else {
      high = T * 14 / 8;
      low = 0;
      qLow = e->MinQIndex;
    }
    qHigh = std::min(e->MaxQIndex, 60);
  };
  setBounds();
  // The fastest analysis mode with a buffer model codes each frame once (unless it does not
  // fit the output). A key frame over its bound that the buffer cannot absorb (it would leave
  // the level under the drop watermark, where frames start being dropped to pay for it) is
  // coded again until it keeps the bound: the first quantiser of a key frame is a guess (the
  // running average plus a boost), and on a picture full of fine detail at a rate far under
  // its needs it comes out many times over budget, which a live link then carries for seconds
  // while the frames after it are dropped. A key frame the buffer absorbs stays as it is: its
  // quality carries over to the frames that predict from it.
  const bool onePass = e->Set.Mode == 0 && bufferModel;
  t.keepTransforms = !onePass && !e->Set.FixedQ;
  const double keyReserve = e->OptimalBuffer * e->Set.DropFramesWaterMark / 100.0;
  // The prediction error of the quantiser choice: a key frame measures its source; an inter
  // frame, coded in the same pass that finds its error, starts from the last inter frame's (an
  // inter frame right after a key frame would otherwise take the intra error for its own and
  // start far too coarse).
  uint32_t intraMeasure = 0;
  if (key) {
    intraMeasure = MeasureIntraComplexity(e);
    e->ModeBitsEstimate = 0;  // a key frame codes no modes or vectors
    ForgetInterAnalysis(e);
    // One pass restarts the key correction at every key frame; the second pass keeps what its
    // earlier key frames taught, as its key quantiser comes from the model alone.
    if (e->FrameCount > 0 && !planned) e->KeyCorrection = 1.0;
  }
  q = firstQ(target, key ? intraMeasure : (e->LastInterError ? e->LastInterError : e->LastFrameError));
  // The bit model is a mean over all content, and its correction learns a quarter of a miss a
  // frame, so a frame the loop codes again often starts an index or two off; such a frame
  // starts instead from what the last frame of its kind measured, which on most streams lies
  // within an index of its own size. Both count the coefficient tokens alone, as the model
  // does: the mode bits come off first. (The single-pass mode, which learns no size step,
  // keeps the model's index; the second pass keeps its plan.)
  EncoderInstance::SizeAtIndex* lastSize =
      key || e->Set.FixedQ || planned || onePass ? nullptr : &e->InterSizes[golden];
  if (lastSize && lastSize->mbs != e->Mbs.size()) {
    *lastSize = {};
    lastSize->mbs = e->Mbs.size();
  }
  if (lastSize && lastSize->q >= 0 && target - modeBits() > 0) {
    q = setFrameQ(IndexFromLastSize(*lastSize, target - modeBits(), low - modeBits(), high - modeBits()));
    q = setFrameQ(FirstIndexForFewestPasses(e, golden, *lastSize, q, target, low, high, qLow, qHigh, modeBits()));
  }
  int passQ = -1;
  double passBits = 0;
  KeyIndexSearch keyIndex;
  bool coderChosen = false;
  for (int attempt = 0; attempt < 16 || size < 0; ++attempt) {
    p = FrameParams{};
    p.Key = key;
    p.QIndex = q;
    p.Version = e->Version;
    p.Profile = e->Profile;
    // (The fastest mode writes its pass at once: large frames by their lower bound.)
    p.Huffman = e->Profile == 0 && (e->Set.HuffmanTokens || (onePass && low > kHuffmanFrameBits));
    p.SeparatePartitions = e->Profile == 0;
    p.GoldenRefresh = golden;
    p.ErrorResilient = e->Set.ErrorResilient;
    p.FirstFrame = e->FrameCount == 0;
    p.LoopFilter = e->Profile ? 2 : 0;
    p.FilterMode = e->Profile ? 2 : 0;
    p.MaxVectorLength = e->FrameWidth < 480 ? 3 : 4;
    p.VarianceThreshold = e->Version < 8 ? 2 : 31;  // 64 after the version-7 shift
    p.FilterSelection = e->Version < 8 ? 16 : e->Set.Sharpness;
    if (customScan && !key) p.Bands = e->NextBands;
    if (key) DisplayMbSize(e, &p.DisplayMbRows, &p.DisplayMbCols);
    p.ScalingMode = std::clamp(e->Set.ScalingMode, 0, 3);
    if (attempt) Restore(e, &snap);
    std::memset(e->NonZeroCounts, 0, sizeof(e->NonZeroCounts));
    e->CountedBlocks = 0;
    ApplyHeaderFields(e, p);
    t.lambda = StepOf(q) * 0.75;
    // An inter frame's first pass chooses its modes and vectors for the whole picture before
    // coding any of it: the choice alone tells a change of scene, and a frame that becomes a key
    // frame then spends no inter coding.
    t.keepDecisions = !key && attempt > 0;
    t.decideOnly = !key && attempt == 0;
    const PassResult pr = CodingPass(e, p, t);
    t.decideOnly = false;
    // Every pass of an inter frame codes the modes and vectors its first pass chose, against
    // the near vectors that pass found.
    if (!key) p.Near = e->NearMemo.data();
    if (key || attempt == 0) e->FrameError = static_cast<uint32_t>(std::min<uint64_t>(pr.frameError, 0xffffffffu));
    if (!key && attempt == 0) {
      newVectorMbs = pr.newVectorMbs;
      e->IntraError = MeasureIntraComplexity(e, true);
      UpdateIntraShare(e);
    }
    // Scene change (the second pass has its key frames planned).
    if (!key && attempt == 0 && e->Set.AutoKeyFrames && !planned && IsSceneChange(e)) {
      key = keyFromInter = true;
      golden = false;
      Restore(e, &snap);
      attempt = -1;
      const int rescaled = ChooseKeyFrameScaling(e, false);
      if (rescaled < 0) return -1;
      if (rescaled > 0 || e->Set.NoiseSensitivity > 0) {
        PrepareSource(e, src, true);
        e->IntraError = MeasureIntraComplexity(e);
      }
      ForgetInterAnalysis(e);
      target = frameTarget();
      setBounds();
      intraMeasure = e->IntraError;
      e->ModeBitsEstimate = 0;
      e->KeyCorrection = 1.0;
      q = firstQ(target, intraMeasure);
      continue;
    }
    if (!key && attempt == 0) {
      t.keepDecisions = true;  // codes what the first pass chose
      CodingPass(e, p, t);
    }
    info->Passes++;
    // Every pass the loop may code again is measured by its token estimate (scaled by how the
    // written size ran against the estimate on the last frames of its kind, plus the mode bits)
    // instead of being written, as the rate control's bit model intends: the loop codes a
    // frame again while it misses its bounds, and writing a frame costs more than coding it.
    // Only the pass the loop keeps is written (below). The boolean coder's output stays within a
    // few percent of the estimate; the estimate also stands for the size in what the sizes
    // measured at each index keep for the next frames. Not for the single-pass mode, whose key
    // frames follow the exact excess, nor for the Huffman coder's runs, nor for a floor that
    // follows the excess, nor for the last attempt: those passes are written at once.
    const bool mayEstimate = !onePass && !e->Set.FixedQ && !p.Huffman && attempt < 15 && target > 0 &&
                             !(q == e->MinQIndex && e->MinQIndex > e->QualityQIndex);
    p.EstimateOnly = mayEstimate;
    p.ReuseTokens = false;
    size = TimedWriteFrame(e, p, out, capacity);
    const bool estimated = size == kNotWritten;
    if (size < 0 && !estimated) {
      // Does not fit: code coarser; at the coarsest index give up. The index falls on every
      // try, so this ends whatever the attempt count.
      if (q == 0) break;
      q = coarserToFit(q);
      continue;
    }
    const double bits =
        estimated ? e->Writer.TokenBits * e->WrittenPerEstimate[key ? 0 : 1] + modeBits() : size * 8.0;
    // Two passes at different indices tell how steeply this content's size moves.
    if (lastSize && !key) {
      const double coefficientBits = std::max(1.0, bits - modeBits());
      if (passQ >= 0 && passQ != q) {
        const double step = std::clamp(std::pow(coefficientBits / passBits, 1.0 / (q - passQ)), 1.05, 3.0);
        lastSize->step = std::sqrt(lastSize->step * step);
      }
      passQ = q;
      passBits = coefficientBits;
      lastSize->seen[q] = coefficientBits;
      lastSize->seenIn[q] = lastSize->frames + 1;
      for (int i : {q - 1, q}) {
        if (i < 0 || i > 62 || lastSize->seenIn[i] != lastSize->frames + 1 ||
            lastSize->seenIn[i + 1] != lastSize->frames + 1)
          continue;
        lastSize->up[i] = lastSize->seen[i + 1] / std::max(1.0, lastSize->seen[i]);
        lastSize->upIn[i] = lastSize->frames + 1;
      }
    }
    // The single-pass mode still codes again a frame more than twice over its upper bound (a
    // sudden change of content the model did not foresee).
    const bool keyOverBuffer = onePass && key && bits > high && e->CappedBufferLevel - bits < keyReserve;
    if (e->Set.FixedQ || (onePass && !keyOverBuffer && !(bits > 2 * high && attempt == 0))) break;
    // A frame far over its bound at the raised floor lowers the floor again, one index for
    // every 6 percent of excess.
    if (q == e->MinQIndex && e->MinQIndex > e->QualityQIndex && bits > high && high > 0) {
      // (Any excess past 64 indices lowers the floor to the quality setting.)
      const int excess = static_cast<int>(std::min((bits - high) * 100 / high, 6 * 64.0));
      e->MinQIndex = std::max(e->QualityQIndex, e->MinQIndex - excess / 6);
      qLow = e->MinQIndex;
    }
    const bool keySearch = key && passMode != 2 && !onePass;
    int nq = keySearch ? FrameIndex(e, true, NextKeyIndex(e, &keyIndex, target, q, bits, high, qLow))
                       : LoopStep(e, key, golden, key && passMode != 2, keyOverBuffer, target, modeBits(), q, bits,
                                  low, high, &qLow, &qHigh, key ? nullptr : lastSize);
    if (nq == q) {
      if (!estimated) break;
      // The pass the loop keeps: written now from the tokens it derived, with Huffman codes in
      // the simple profile when the loop's measure of it is over the threshold (unless they
      // would no longer fit).
      const bool huffman = e->Profile == 0 && bits > kHuffmanFrameBits;
      size = writeAgain(huffman);
      if (size >= 0) {
        coderChosen = true;
        break;
      }
      // Does not fit: on as a written pass that does not fit.
      if (q == 0) break;
      nq = coarserToFit(q);
    }
    q = nq;
  }
  if (size < 0) {
    Restore(e, &snap);
    return -1;
  }
  // A loop that ran out of attempts has already picked the next index; the frame written is
  // the last one coded.
  q = p.QIndex;
  // The simple profile codes the tokens of a large frame with Huffman codes, which decode
  // faster than the boolean coder; a frame that would then no longer fit keeps the boolean
  // coder. The loop has chosen the coder of the pass it kept by its measure, and the fastest
  // mode, which measures nothing before it writes, chose by the frame's lower bound; a pass
  // the loop wrote at once (a fixed quantiser, its last attempt) goes by its written size.
  if (e->Profile == 0 && !p.Huffman && !coderChosen && !onePass && size * 8.0 > kHuffmanFrameBits) {
    size = writeAgain(true);
    if (size < 0) {
      Restore(e, &snap);
      return -1;
    }
  }
  // How the boolean coder's size ran against the estimate on this kind of frame (the Huffman
  // coder's does not tell).
  if (!p.Huffman && e->Writer.TokenBits >= kMinEstimateForRatio) {
    const double ratio = std::clamp((size * 8.0 - modeBits()) / e->Writer.TokenBits, 0.8, 1.25);
    double& mean = e->WrittenPerEstimate[key ? 0 : 1];
    mean += (ratio - mean) / 4;
  }
  std::swap(e->LastFrame, e->NewFrame);
  ExtendBorders(&e->LastFrame);
  if (key || golden) {
    CopyFrame(&e->LastFrame, &e->GoldenFrame);
    RestartGoldenCount(e);
  }
  g_dsp.EndSimd();
  const double frameBits = size * 8.0;
  if (key) {
    UpdateKeyFrameStats(e, frameBits);
  } else {
    UpdateRateCorrection(e, false, golden, target, q, frameBits);
    e->LastInterError = e->FrameError;
    if (!golden) {
      // Running inter average; over the first 150 frames each index counts halfway towards
      // the quality setting.
      e->InterQCount++;
      e->InterQSum += e->InterQCount > 150 ? q : (e->QualityQIndex + q + 1) / 2;
      e->AvgInterQIndex = static_cast<int>(e->InterQSum / e->InterQCount);
      if (q < e->AvgInterQIndex) e->AvgInterQIndex = q + 1;
    }
  }
  e->LastFrameError = e->FrameError;
  e->LastIntraError = key ? intraMeasure : e->IntraError;
  e->TotalBits += static_cast<uint64_t>(size) * 8;
  if (bufferModel) {
    if (frameBits > 4 * target && e->CappedBufferLevel < e->OptimalBuffer) e->DropPending = true;
    // (A target of a fraction of a bit makes the quotient far larger than an int holds.)
    if (target > 0) e->OvershootRatio = static_cast<int>(std::min(4.0, frameBits / target));
  }
  e->BufferLevel += e->AvgFrameBits - frameBits;
  if (e->Set.MaxAllowedDatarate > 0)
    e->CappedBufferLevel = std::min(
        e->MaxBuffer, e->CappedBufferLevel + e->AvgFrameBits * e->Set.MaxAllowedDatarate / 100.0 - frameBits);
  else
    e->CappedBufferLevel = e->BufferLevel;
  if (key) FinishKeyFrameScaling(e);
  e->AvgQIndex = key ? q : (q + 3 * e->AvgQIndex + 2) / 4;
  e->ThisFrameTarget = target;
  e->LastQIndex = q;
  if (lastSize && !key && size > 0) {
    lastSize->q = q;
    lastSize->bits = std::max(1.0, size * 8.0 - modeBits());
    lastSize->frames++;
  }
  // Share of new vectors, in tenths, for the next frame's trial-coding rate weight.
  e->VectorRatio = key ? 0 : 10 * newVectorMbs / std::max<int>(1, static_cast<int>(e->Mbs.size()));
  e->FrameCount++;
  e->ForceKey = false;
  e->GoldenRequest = false;
  if (e->RecoveryFrame) {
    e->RecoveryFrame = false;
    if (recovery) e->no_previous_reference = false;
  }
  e->LastFrameBits = size * 8;
  if (key) e->CodedKeyFrames++;
  e->FramesSinceKey = key ? 1 : e->FramesSinceKey + 1;
  e->FramesSinceGolden = (key || golden) ? 1 : e->FramesSinceGolden + 1;
  if (key) {
    // A key frame is also the golden frame: the next refresh waits a full interval and starts
    // from the motion of an average stream.
    e->GoldenInterval = planned ? 4 : 8;
    e->GoldenCountdown = e->GoldenInterval;
    e->MeanVectorLength = 48 / e->GoldenInterval;
    e->VectorSpread = 12;
    e->GoldenBoost = 0;
  } else {
    int goldenMbs = 0;
    for (const MacroblockCode& mb : e->Mbs) goldenMbs += kRefOfMode[std::min<int>(mb.Mode, 9)] == 2;
    const int area = std::max<int>(1, static_cast<int>(e->Mbs.size()));
    e->GoldenUsage = goldenMbs * 100 / area + (7 * e->GoldenUsage + 4) / 8;
  }
  // A refresh blocks the next boost for the interval's frames, which repay it.
  if (golden) {
    e->GoldenCountdown = e->GoldenInterval;
    e->GoldenQIndex = q;
  } else if (e->GoldenCountdown > 0) {
    e->GoldenCountdown--;
  }
  (void)result;
  info->Key = key;
  info->Golden = golden;
  info->QIndex = q;
  info->Bytes = size;
  info->SpeedLevel = e->SpeedLevel;
  PassFrameDone(e, *info);
  return size;
}

}  // namespace vtl::vp6
