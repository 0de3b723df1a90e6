#include "encoder/trial_coding.h"

#include <algorithm>
#include <cstring>

#include "common/token_tree.h"

namespace vtl::vp6 {

namespace {

// RD_Q, RD_RATIO and VECTOR_BONUS: the rate multiplier by quantiser index and by the share of
// new vectors in the last frame, and the allowance (1/64 bit) that favours new vectors while
// few are used.
const uint16_t kRdQ[64] = {700, 650, 600, 550, 450, 450, 400, 375, 350, 325, 300, 275, 250, 225, 200, 190,
                           180, 170, 160, 151, 142, 134, 126, 119, 112, 106, 100, 95,  90,  85,  80,  75,
                           70,  66,  62,  58,  54,  50,  47,  44,  41,  38,  35,  33,  31,  29,  27,  25,
                           23,  21,  19,  17,  15,  13,  11,  9,   7,   5,   3,   2,   3,   1,   1,   1};
const uint16_t kRdRatio[10] = {120, 125, 130, 140, 150, 165, 180, 195, 200, 220};
const uint8_t kVectorBonus[11] = {36, 15, 12, 4, 3, 2, 1, 0, 0, 0, 0};
// Modes whose prediction follows a vector (the others read the reference in place, or none).
constexpr bool kHasVector[10] = {false, false, true, true, true, false, true, true, true, true};

// Where the above DC records of the macroblock in column c start: its first luma block's, and
// its chroma blocks'.
inline size_t AboveLuma(int c) { return 2 * static_cast<size_t>(c) + 4; }
inline size_t AboveChroma(int c) { return static_cast<size_t>(c) + 4; }

// The above and left DC records of block b of the macroblock in column c.
inline DcContext* AboveRecord(EncoderInstance* e, int c, int b) {
  if (b < 4) return &e->AboveY[AboveLuma(c) + (b & 1)];
  return b == 4 ? &e->AboveU[AboveChroma(c)] : &e->AboveV[AboveChroma(c)];
}
inline DcContext* LeftRecord(EncoderInstance* e, int b) { return &e->Left[b < 4 ? b >> 1 : b - 2]; }
inline int PlaneOf(int b) { return b < 4 ? 0 : b - 3; }

void SaveDcRecords(const EncoderInstance* e, int c, DcContextSave* d) {
  d->above[0] = e->AboveY[AboveLuma(c)];
  d->above[1] = e->AboveY[AboveLuma(c) + 1];
  d->above[2] = e->AboveU[AboveChroma(c)];
  d->above[3] = e->AboveV[AboveChroma(c)];
  std::copy_n(e->Left, 4, d->left);
  std::memcpy(d->lastDc, e->LastDc, sizeof(d->lastDc));
}

void LoadDcRecords(EncoderInstance* e, int c, const DcContextSave& d) {
  e->AboveY[AboveLuma(c)] = d.above[0];
  e->AboveY[AboveLuma(c) + 1] = d.above[1];
  e->AboveU[AboveChroma(c)] = d.above[2];
  e->AboveV[AboveChroma(c)] = d.above[3];
  std::copy_n(d.left, 4, e->Left);
  std::memcpy(e->LastDc, d.lastDc, sizeof(d.lastDc));
}

}  // namespace

uint32_t TrialRateMultiplier(int q, uint32_t vectorRatio) {
  const uint32_t ratio = kRdRatio[std::min<uint32_t>(vectorRatio, 9)];
  return std::max<uint32_t>(1, (ratio * kRdQ[q & 63]) >> 7);
}

uint32_t TrialRateDivisor(int q) { return q == 63 ? 4 : (q == 60 || q == 62) ? 2 : 1; }

void block_token_cost(const EncoderInstance* e, const int16_t* quantised, int g, uint32_t* cost) {
  const TokenCosts& tc = e->Writer.Costs;
  const uint8_t* map = e->token_map;
  int t = TokenOfLevel(quantised[0]);
  uint32_t sum = tc.dc_cost[g][t] + 64u * kExtraBits[t];
  int ctx = CONTEXT_OF[t];
  int last = 63;
  while (last > 0 && quantised[map[last]] == 0) --last;
  for (int n = 1; n <= last;) {
    const int v = quantised[map[n]];
    if (v == 0) {
      // A zero run: its first token, then its length (it ends before the last level).
      int j = 1;
      while (quantised[map[n + j]] == 0) ++j;
      sum += tc.ac_cost[ctx][g][BAND[n]][0] + tc.run_cost[n >= 6][j];
      n += j;
      ctx = 0;
    } else {
      t = TokenOfLevel(v);
      sum += tc.ac_cost[ctx][g][BAND[n]][t] + 64u * kExtraBits[t];
      ctx = CONTEXT_OF[t];
      ++n;
    }
  }
  if (last < 63) sum += tc.ac_cost[ctx][g][BAND[last + 1]][kEndOfBlockToken];
  *cost += sum;
}

int predict_block_dc(EncoderInstance* e, int c, int b, int ref, int16_t* coef) {
  const int pred = PredictDc(*AboveRecord(e, c, b), *LeftRecord(e, b), e->LastDc[PlaneOf(b)][ref], ref);
  coef[0] = static_cast<int16_t>(coef[0] - pred * e->Dequant[0]);
  return pred;
}

void save_dc_context(EncoderInstance* e, int c) { SaveDcRecords(e, c, &e->DcSave); }
void restore_dc_context(EncoderInstance* e, int c) { LoadDcRecords(e, c, e->DcSave); }

namespace {

// The residual of block b coded as `mode` with vector v: against the prediction at v for modes
// with a vector, the reference in place for the zero-vector modes, 128 for intra.
void trial_block_residual(EncoderInstance* e, const EncoderDsp& dsp, int r, int c, int b, int mode, MotionVector v,
                          int16_t* resid) {
  int pitch;
  const uint8_t* s = SourceBlock(e, r, c, b, &pitch);
  const int ref = REF_OF_MODE[mode];
  if (ref == 0) {
    dsp.ResidualFrom128(s, pitch, resid);
    return;
  }
  alignas(16) int16_t pred[64];
  PredictBlockFor(e, dsp, ref, r, c, b, kHasVector[mode] ? v : MotionVector{}, pred);
  dsp.Residual(s, pitch, pred, resid);
}

// Codes block b (mode `mode`, vector v) from the DC records in force: its token price goes
// into the rate, its transform-domain error into the distortion, and its DC into the records,
// as the coding pass leaves them.
void trial_code_block(EncoderInstance* e, int r, int c, int b, int ref, int mode, MotionVector v, TrialCode* acc) {
  const EncoderDsp& dsp = CurrentEncoderDsp();
  alignas(16) int16_t resid[64], coef[64], quantised[64];
  trial_block_residual(e, dsp, r, c, b, mode, v, resid);
  dsp.fdct_block(resid, coef);
  const int pred = predict_block_dc(e, c, b, ref, coef);
  dsp.quantize_block_natural(e->Quant, coef, quantised, b);
  block_token_cost(e, quantised, b < 4 ? 0 : 1, &acc->rate);
  uint32_t err;
  dsp.coefficient_error(coef, quantised, e->Dequant, &err);
  acc->distortion = Saturate(uint64_t{acc->distortion} + err);
  DcContext* above = AboveRecord(e, c, b);
  DcContext* left = LeftRecord(e, b);
  above->NonZero = left->NonZero = quantised[0] != 0;
  RecordDc(above, left, &e->LastDc[PlaneOf(b)][ref], ref, static_cast<int16_t>(quantised[0] + pred));
}

}  // namespace

TrialCode trial_code_macroblock(EncoderInstance* e, int r, int c) {
  const MacroblockCode& mb = e->Mbs[static_cast<size_t>(r) * (e->FrameWidth / 16) + c];
  save_dc_context(e, c);
  MotionVector bv[6];
  if (mb.Mode == 7) {
    for (int b = 0; b < 4; ++b) bv[b] = mb.Vectors[b];
    bv[4] = bv[5] = ChromaVectorOf4V(mb.Vectors);
  } else {
    std::fill_n(bv, 6, mb.Vectors[0]);
  }
  TrialCode res;
  const int ref = REF_OF_MODE[mb.Mode];
  for (int b = 0; b < 6; ++b) trial_code_block(e, r, c, b, ref, mb.Mode, bv[b], &res);
  SaveDcRecords(e, c, &e->ModeDcResults[mb.Mode]);
  restore_dc_context(e, c);
  return res;
}

namespace {

// The running best of a macroblock's trials.
struct TrialBest {
  MbChoice choice;
  uint32_t estimate = 0, distortion = 0, cost = 0;
};

// What every trial of one macroblock shares.
struct TrialScope {
  EncoderInstance* e;
  const FrameTools& t;
  int r, c;
  const MbCandidates& k;
  uint32_t mul, div;
  MacroblockCode& mb;
  TrialBest best;
  uint32_t blockErr[3][4] = {};  // per-block errors of modes 0, 3 and 4
  bool haveBlockErr[3] = {};

  uint32_t Cost(uint32_t rate, uint32_t distortion) const { return Saturate(uint64_t{rate} * mul / div + distortion); }
  // A coded candidate replaces the best when its cost is lower, or when its estimate and its
  // distortion are both under half the best's.
  bool Better(uint32_t estimate, uint32_t cost, uint32_t distortion) const {
    return cost < best.cost || (estimate < best.estimate >> 1 && distortion < best.distortion >> 1);
  }
  void Take(int mode, MotionVector v, uint32_t estimate, uint32_t cost, uint32_t distortion, uint32_t vectorBits) {
    best.choice.mode = mode;
    best.choice.v = v;
    best.choice.vectorBits = vectorBits;
    best.estimate = estimate;
    best.cost = cost;
    best.distortion = distortion;
  }
};

// One candidate without a search (modes 0, 3, 4, 5, 8 and 9), coded at vector v.
void trial_mode(TrialScope& s, int m, int ref, MotionVector v) {
  uint32_t perBlock[4];
  const int slot = m == 0 ? 0 : m == 3 ? 1 : m == 4 ? 2 : -1;
  const uint32_t err = s.e->FourBlockError(s.e, ref, s.r, s.c, v, slot >= 0 ? s.blockErr[slot] : perBlock);
  if (slot >= 0) s.haveBlockErr[slot] = true;
  const uint32_t estimate = Saturate(uint64_t{s.k.lambda} * s.k.B[m] + err);
  store_macroblock_mode(&s.mb, m, v);
  const TrialCode tc = trial_code_macroblock(s.e, s.r, s.c);
  const uint32_t cost = s.Cost(s.k.B[m] + tc.rate, tc.distortion);
  if (s.Better(estimate, cost, tc.distortion)) s.Take(m, v, estimate, cost, tc.distortion, 0);
}

// A searched candidate: mode 2 in the previous picture, mode 6 in the golden frame.
void trial_new_vector(TrialScope& s, int m) {
  EncoderInstance* e = s.e;
  const int ref = m == 2 ? 1 : 2;
  const MotionVector pred = m == 2 ? s.k.pred1 : s.k.pred2;
  // The previous picture's candidates measured by their trials: a search ending on one of
  // them takes its errors instead of measuring them again.
  MeasuredErrors measured;
  if (m == 2) {
    const MotionVector cands[3] = {MotionVector{}, s.k.n1.Nearest, s.k.n1.Near};
    for (int i = 0; i < 3; ++i)
      if (s.haveBlockErr[i]) measured.Add(1, cands[i], s.blockErr[i]);
  }
  uint32_t err, tmp[4];
  MotionVector v = search_mb_step(e, s.t, s.r, s.c, ref, pred, &err, tmp, &measured);
  if (m == 2 && err > e->exhaustive_threshold && s.best.estimate > e->exhaustive_threshold) {
    uint32_t err2;
    const MotionVector v2 = search_mb_exhaustive(e, s.t, s.r, s.c, ref, pred, v, &err2, tmp, &measured);
    if (err2 < err) v = v2, err = err2;
  }
  const uint32_t V = VectorBits64(s.t, v.x - pred.x, v.y - pred.y);
  const uint32_t estimate =
      Saturate(uint64_t{err} + uint64_t{s.k.lambda} * s.k.B[m] + uint64_t{V} * (e->vector_cost_weight + err / 8192));
  store_macroblock_mode(&s.mb, m, v);
  const TrialCode tc = trial_code_macroblock(e, s.r, s.c);
  // New vectors are favoured by a bonus while few macroblocks use them.
  const int64_t rate = int64_t{s.k.B[m]} + V + tc.rate - kVectorBonus[std::min<uint32_t>(e->vector_ratio, 10)];
  const uint32_t cost = s.Cost(static_cast<uint32_t>(std::clamp<int64_t>(rate, 0, 0xffffffff)), tc.distortion);
  if (s.Better(estimate, cost, tc.distortion)) s.Take(m, v, estimate, cost, tc.distortion, V);
}

// One luma block's choice inside a four-vector macroblock.
struct BlockBest {
  uint8_t mode = 0;
  MotionVector v;
  uint32_t cost = kNever;
  uint32_t slot = kNever;  // the distortion of the block's best trial
  uint32_t vectorBits = 0;
};

// Codes luma block k alone as block mode `mode` at vector v from the macroblock's starting DC
// records; gives its token rate and distortion.
TrialCode CodeBlockAlone(TrialScope& s, int k, int mode, MotionVector v) {
  save_dc_context(s.e, s.c);
  TrialCode tc;
  trial_code_block(s.e, s.r, s.c, k, 1, mode, v, &tc);
  restore_dc_context(s.e, s.c);
  return tc;
}

// Block mode 0, 3 or 4 of luma block k at vector v (err: the block's error at v).
void trial_block_candidate(TrialScope& s, int k, int mode, MotionVector v, uint32_t err, BlockBest* bb) {
  const uint64_t estimate = uint64_t{err} + uint64_t{s.k.lambda} * 128;
  const TrialCode tc = CodeBlockAlone(s, k, mode, v);
  const uint32_t cost = s.Cost(tc.rate + 128, tc.distortion);
  if (cost < bb->cost || estimate < bb->slot / 2) {
    bb->slot = tc.distortion;
    bb->cost = cost;
    bb->mode = static_cast<uint8_t>(mode);
    bb->v = v;
    bb->vectorBits = 0;
  }
}

// Block mode 2 of luma block k: its own vector, searched in the previous picture.
void trial_block_new_vector(TrialScope& s, int k, BlockBest* bb) {
  EncoderInstance* e = s.e;
  uint32_t err;
  const MotionVector v = e->block_exhaustive_threshold < bb->slot
                             ? search_block_exhaustive(e, s.t, s.r, s.c, k, s.k.pred1, bb->v, &err)
                             : search_block_step(e, s.t, s.r, s.c, k, s.k.pred1, &err);
  const uint32_t V = VectorBits64(s.t, v.x - s.k.pred1.x, v.y - s.k.pred1.y);
  const TrialCode tc = CodeBlockAlone(s, k, 2, v);
  const uint32_t cost = s.Cost(tc.rate + V + 128, tc.distortion);
  const uint64_t base = uint64_t{s.k.lambda} * 128 + err;
  const uint64_t estimate = base + uint64_t{V} * (e->vector_cost_weight + (base >> 13));
  if (cost < bb->cost || estimate < bb->slot / 2) {
    bb->slot = tc.distortion;
    bb->cost = cost;
    bb->mode = 2;
    bb->v = v;
    bb->vectorBits = V;
  }
}

BlockBest trial_block_mode(TrialScope& s, int k) {
  BlockBest bb;
  trial_block_candidate(s, k, 0, MotionVector{}, s.blockErr[0][k], &bb);
  if (!(s.k.n1.Nearest == MotionVector{})) trial_block_candidate(s, k, 3, s.k.n1.Nearest, s.blockErr[1][k], &bb);
  if (!(s.k.n1.Near == MotionVector{})) trial_block_candidate(s, k, 4, s.k.n1.Near, s.blockErr[2][k], &bb);
  trial_block_new_vector(s, k, &bb);
  return bb;
}

}  // namespace

MbChoice pick_macroblock_mode(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k,
                              uint64_t sums[2]) {
  const int q = e->Quant->QIndex & 63;
  TrialScope s{e,
               t,
               r,
               c,
               k,
               TrialRateMultiplier(q, e->vector_ratio),
               TrialRateDivisor(q),
               e->Mbs[static_cast<size_t>(r) * (e->FrameWidth / 16) + c],
               {}};
  std::memset(s.mb.BlockMode, 0, sizeof(s.mb.BlockMode));
  for (auto& v : s.mb.Vectors) v = {};
  const uint32_t L = k.lambda;
  // Intra is the first running best.
  const uint32_t variance = MemoisedIntraError(e, r, c);
  s.best.choice.variance = variance;
  {
    store_macroblock_mode(&s.mb, 1, {});
    const TrialCode tc = trial_code_macroblock(e, r, c);
    s.Take(1, {}, IntraCost(e, variance, k), s.Cost(k.B[1] + tc.rate, tc.distortion), tc.distortion, 0);
  }
  const bool prevOk = !e->no_previous_reference;
  if (prevOk) {
    trial_mode(s, 0, 1, {});
    if (!(k.n1.Nearest == MotionVector{})) trial_mode(s, 3, 1, k.n1.Nearest);
    if (!(k.n1.Near == MotionVector{})) trial_mode(s, 4, 1, k.n1.Near);
  }
  trial_mode(s, 5, 2, {});
  if (!(k.n2.Nearest == MotionVector{})) trial_mode(s, 8, 2, k.n2.Nearest);
  if (!(k.n2.Near == MotionVector{})) trial_mode(s, 9, 2, k.n2.Near);
  CountBestCost(e, s.best.estimate);
  if (prevOk && s.best.estimate > e->new_vector_threshold) {
    // The four-vector trial searches every block, when it runs.
    e->KeepBlockSums = FourVectorsMayWin(e, k, s.best.estimate);
    trial_new_vector(s, 2);
    e->KeepBlockSums = false;
  }
  if (s.best.estimate > e->golden_vector_threshold) trial_new_vector(s, 6);
  if (prevOk && FourVectorsMayWin(e, k, s.best.estimate)) {
    uint64_t estimate = uint64_t{L} * k.B[7];
    uint32_t vectorBits = 0;
    BlockBest blocks[4];
    for (int b = 0; b < 4; ++b) {
      blocks[b] = trial_block_mode(s, b);
      estimate += blocks[b].slot;
      vectorBits += blocks[b].vectorBits;
    }
    store_macroblock_mode(&s.mb, 7, blocks[3].v);
    for (int b = 0; b < 4; ++b) store_block_mode(&s.mb, b, blocks[b].mode, blocks[b].v);
    const TrialCode tc = trial_code_macroblock(e, r, c);
    const uint32_t cost = s.Cost(tc.rate + k.B[7] + 4 * 128 + vectorBits, tc.distortion);
    if (cost < s.best.cost) {
      s.Take(7, blocks[3].v, Saturate(estimate), cost, tc.distortion, vectorBits);
      for (int b = 0; b < 4; ++b) s.best.choice.bm[b] = blocks[b].mode, s.best.choice.bv[b] = blocks[b].v;
    }
  }
  s.best.choice.cost = s.best.estimate;
  EndMacroblockDecision(e, r, c, k, s.best.choice, sums);
  // The next macroblock predicts its DC from the winner's coded DC values.
  LoadDcRecords(e, c, e->ModeDcResults[s.best.choice.mode]);
  return s.best.choice;
}

void pick_modes(EncoderInstance* e, const FrameTools& t, uint64_t sums[2]) {
  // The trial quantiser leaves its levels in natural order: tokens are read through the scan's
  // zigzag positions.
  for (int k = 0; k < 64; ++k) e->token_map[k] = kZigzag[e->Scan[k]];
  ResetAboveContext(e);
  const int rows = e->FrameHeight / 16, cols = e->FrameWidth / 16;
  int prevMode = 0;
  for (int r = 0; r < rows; ++r) {
    ResetLeftContext(e);
    for (int c = 0; c < cols; ++c) {
      const MbCandidates k = BeginMacroblockDecision(e, r, c, prevMode);
      prevMode = pick_macroblock_mode(e, t, r, c, k, sums).mode;
    }
  }
}

}  // namespace vtl::vp6
