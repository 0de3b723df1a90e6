#include "encoder/trial_coding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>

#include "common/token_tree.h"

namespace vtl::vp6 {

namespace {

// RD_Q, RD_RATIO and VECTOR_BONUS: the rate multiplier by quantiser index and by the share of
// new vectors in the last frame, and the allowance that favours new vectors when few are used.
const uint16_t kRdQ[64] = {700, 650, 600, 550, 450, 450, 400, 375, 350, 325, 300, 275, 250, 225, 200, 190,
                           180, 170, 160, 151, 142, 134, 126, 119, 112, 106, 100, 95,  90,  85,  80,  75,
                           70,  66,  62,  58,  54,  50,  47,  44,  41,  38,  35,  33,  31,  29,  27,  25,
                           23,  21,  19,  17,  15,  13,  11,  9,   7,   5,   3,   2,   3,   1,   1,   1};
const uint16_t kRdRatio[10] = {120, 125, 130, 140, 150, 165, 180, 195, 200, 220};
const uint8_t kVectorBonus[11] = {36, 15, 12, 4, 3, 2, 1, 0, 0, 0, 0};
inline int RdDiv(int q) { return q == 63 ? 4 : (q == 60 || q == 62) ? 2 : 1; }

inline uint32_t Branch(int bit, int p) { return bit ? COST[255 - p] : COST[p]; }

// Bits (1/256) of token 1..10 below the first node, raw bits included (nodes 0..4 from p,
// 5..10 from p5).
uint32_t NonZeroTokenCost(const uint8_t* p, const uint8_t* p5, int tok) {
  uint32_t c = 256u * kExtraBits[tok];
  ForEachValueBranch(tok, [&](int node, int bit) { c += Branch(bit, node < 5 ? p[node] : p5[node]); });
  return c;
}

// Bits (1/256) of the branches to token tok at an AC position of row p.
uint32_t AcTokenCost(const uint8_t* p, int tok) {
  uint32_t c = 0;
  ForEachTokenBranch(tok, [&](int node, int bit) { c += Branch(bit, p[node]); });
  return c;
}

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
        tc->ac[g][ctx][band][0] = AcTokenCost(p, kZeroToken);
        tc->ac[g][ctx][band][11] = AcTokenCost(p, kEndOfBlockToken);
        for (int t = 1; t <= 10; ++t) {
          uint32_t below = NonZeroTokenCost(p, p, t);
          tc->ac[g][ctx][band][t] = Branch(1, p[0]) + below;
          if (ctx == 0) tc->acAfterZero[g][band][t] = below;
        }
      }
    const uint8_t* R = s->RunProbs[g];
    for (int r = 1; r < 64; ++r) {
      uint32_t c = 0;
      ForEachRunBranch(r, [&](int node, int bit) { c += Branch(bit, R[node]); });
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

void LoadDcState(const EncoderInstance* e, int c, DcState* d) {
  d->above[0] = e->AboveY[2 * c + 4];
  d->above[1] = e->AboveY[2 * c + 5];
  d->above[2] = e->AboveU[c + 4];
  d->above[3] = e->AboveV[c + 4];
  for (int i = 0; i < 4; ++i) d->left[i] = e->Left[i];
  std::memcpy(d->lastDc, e->LastDc, sizeof(d->lastDc));
}

}  // namespace

void StoreDcState(EncoderInstance* e, int c, const DcState& d) {
  e->AboveY[2 * c + 4] = d.above[0];
  e->AboveY[2 * c + 5] = d.above[1];
  e->AboveU[c + 4] = d.above[2];
  e->AboveV[c + 4] = d.above[3];
  for (int i = 0; i < 4; ++i) e->Left[i] = d.left[i];
  std::memcpy(e->LastDc, d.lastDc, sizeof(d.lastDc));
}

namespace {

// Predicts block b's DC level as the writer does, returns the difference to code and the
// neighbours' non-zero count, and updates the records with the block's own level.
int TrialDc(DcState* d, int b, int ref, int level, int* nz) {
  DcContext* A = &d->above[b < 4 ? (b & 1) : b - 2];
  DcContext* L = &d->left[b < 4 ? (b >> 1) : b - 2];
  int plane = b < 4 ? 0 : b - 3;
  const int pred = PredictDc(*A, *L, d->lastDc[plane][ref], ref);
  int diff = std::clamp(static_cast<int>(static_cast<int16_t>(level - pred)), -2114, 2114);
  *nz = A->NonZero + L->NonZero;
  RecordDc(A, L, &d->lastDc[plane][ref], ref, static_cast<int16_t>(pred + diff));
  A->NonZero = L->NonZero = diff != 0;
  return diff;
}

struct TrialResult {
  uint32_t bits = 0;        // tokens, 1/256 bit
  uint64_t distortion = 0;  // 64 x squared pixel error
  DcState dc;
};

// Codes block b of the candidate whose prediction is pred (null: intra) and adds its token
// bits and transform-domain distortion.
void TrialBlock(EncoderInstance* e, const TrialContext& tc, int r, int c, int b, int ref, const int16_t* pred,
                TrialResult* res, int16_t* levelsOut) {
  int pitch;
  const uint8_t* s = SourceBlock(e, r, c, b, &pitch);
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
BlockTrialChoice TrialBlockMode(EncoderInstance* e, const TrialContext& tc, const FrameTools& t, int r, int c, int k,
                                const MbCandidates& mc, const uint32_t blockErr[3][4], const DcState& start) {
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

}  // namespace

void BeginTrialCoding(EncoderInstance* e, const EncoderDsp& dsp, TrialContext* tc) {
  tc->dsp = &dsp;
  BuildTrialCosts(e, &tc->costs);
  for (int k = 0; k < 64; ++k) tc->invScan[e->Scan[k]] = static_cast<uint8_t>(k);
  const int q = e->Quant.QIndex & 63, vr = static_cast<int>(std::min<uint32_t>(e->vector_ratio, 10));
  // The rate weight of a ratio of 10 (every macroblock took new vectors) is that of 9.
  tc->rateMul = std::max<uint32_t>(1, (static_cast<uint32_t>(kRdRatio[std::min(vr, 9)]) * kRdQ[q]) >> 7);
  tc->rateDiv = RdDiv(q);
  tc->vectorBonus = kVectorBonus[vr] * 4;
  ResetAboveContext(e);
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
    const uint64_t bits = static_cast<uint64_t>(LookupModeCost(e, k.prevMode, cand.mode, k.n1.Context)) + extraBits256 +
                          tr.bits;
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

}  // namespace vtl::vp6
