// Analysis and mode decision of inter frames: the frame's weights and thresholds (with the
// fastest mode's speed adaptation), the candidates and the mode-bit costs of each macroblock,
// the cheap-cost decision with its searches, and the statistics the decision leaves.
#include "encoder/encoder_internal.h"
#include "encoder/trial_coding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>

namespace vtl::vp6 {

uint32_t ModeCost(const CodecState* s, int prev, int mode, int ctx) {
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

namespace {

// ---------------------------------------------------------------------------------------------
// Mode decision weights and gates by quantiser index.

const uint16_t kLambda[64] = {300, 250, 200, 180, 170, 160, 150, 145, 140, 130, 120, 114, 110, 102, 98, 95,
                              90,  85,  80,  78,  76,  74,  72,  70,  68,  64,  62,  58,  56,  54,  52, 50,
                              49,  48,  47,  46,  45,  44,  43,  42,  41,  40,  39,  38,  37,  36,  35, 34,
                              33,  33,  32,  31,  30,  27,  24,  19,  17,  15,  12,  9,   7,   4,   2,  1};
const uint8_t kIntraBias[64] = {47, 46, 45, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 25, 24, 24,
                                23, 23, 22, 21, 21, 20, 19, 19, 18, 18, 17, 17, 17, 16, 16, 15, 15, 14, 14, 13, 13, 12,
                                12, 11, 11, 10, 9,  9,  9,  7,  6,  6,  5,  4,  4,  3,  3,  2,  1,  0,  0,  0};
const uint8_t kIntraWeightHigh[26] = {126, 122, 120, 118, 116, 114, 112, 110, 108, 106, 104, 102, 100,
                                      98,  94,  90,  88,  84,  80,  76,  72,  64,  56,  48,  32,  32};
const uint8_t kFourVectorBiasLow[9] = {250, 225, 210, 200, 195, 180, 165, 150, 140};
const uint16_t kVectorDivisor[11] = {650, 500, 400, 300, 250, 200, 150, 100, 75, 50, 50};

inline uint32_t IntraWeight(int q) { return q <= 37 ? 128u : kIntraWeightHigh[q - 38]; }
inline uint32_t FourVectorBias(int q) { return q < 9 ? kFourVectorBiasLow[q] : kLambda[q]; }
inline uint32_t ClampedMeasure(uint32_t v) { return std::clamp<uint32_t>(v >> 8, 100, 20000); }

}  // namespace

// Per-frame set-up of the decision: weights for the quantiser, thresholds of the analysis mode
// (adapted to the speed level in mode 2), the search stages, and cleared statistics.
void AnalyzeFrameSetup(EncoderInstance* e, FrameTools* t) {
  const int q = e->Quant->QIndex & 63;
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
  setup_motion_search(t);
  const int rows = e->MbRowsBordered, cols = e->MbColsBordered;
  if (mode == 2) {
    const int level = std::clamp(e->speed_level, 4, 16);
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
  e->central_rows[0] = static_cast<uint32_t>((rows - 6) / 6 + 2);
  e->central_rows[1] = static_cast<uint32_t>((rows - 6) * 5 / 6 + 2);
}

void BuildModeCosts(const CodecState* s, ModeCostTable* t) {
  // Each mode is priced in the first context, after itself (the one decision that repeats the
  // previous mode) and after another mode: intra for the zero vector, else the zero vector.
  for (int m = 0; m < 10; ++m) {
    t->Same[m] = ModeCost(s, m, m, 0) / 4;
    t->Other[m] = ModeCost(s, m == 0 ? 1 : 0, m, 0) / 4;
  }
}

MbCandidates FindCandidates(EncoderInstance* e, int r, int c, int prevMode) {
  MbCandidates k;
  k.n1 = FindNearVectors(e, r + 3, c + 3, 1);
  k.n2 = FindNearVectors(e, r + 3, c + 3, 2);
  k.pred1 = k.n1.NearestIndex < 2 ? k.n1.Nearest : MotionVector{};
  k.pred2 = k.n2.NearestIndex < 2 ? k.n2.Nearest : MotionVector{};
  k.prevMode = prevMode;
  k.lambda = e->mode_cost_weight;
  for (int m = 0; m < 10; ++m) k.B[m] = LookupModeCost(e, r + 3, c + 3, m);
  return k;
}

uint32_t IntraCost(const EncoderInstance* e, uint32_t v, const MbCandidates& k) {
  const uint64_t base = ((static_cast<uint64_t>(v) + k.lambda * k.B[1]) >> 7) * IntraWeight(e->Quant->QIndex & 63);
  return Saturate(base + (k.prevMode == 1 ? e->intra_bias >> 1 : e->intra_bias));
}

void store_macroblock_mode(MacroblockCode* mb, int mode, MotionVector v) {
  mb->Mode = static_cast<uint8_t>(mode);
  if (mode != 7) mb->Vectors[0] = v;
}

void store_block_mode(MacroblockCode* mb, int k, int mode, MotionVector v) {
  mb->BlockMode[k] = static_cast<uint8_t>(mode);
  mb->Vectors[k] = v;
}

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
      (m == 1 || (ch.cost > 20480 && 2ull * (static_cast<uint64_t>(ch.variance) + k.lambda * k.B[1]) < 5ull * ch.cost)))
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
  MotionVector word0{};
  if (m == 7) {
    for (int b = 0; b < 4; ++b) store_block_mode(mb, b, ch.bm[b], ch.bv[b]);
    word0 = ch.bv[3];
  } else if (m != 1 && m != 0 && m != 5) {
    word0 = ch.v;
  }
  store_macroblock_mode(mb, m, word0);
  const int at = (r + 3) * e->MbColsBordered + c + 3;
  e->ModeMap[at] = static_cast<int8_t>(m);
  e->VectorMap[at] = word0;
}

namespace {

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

// Luma block b of a four-vector macroblock: the cheapest of the zero vector and the previous
// picture's nearest and near vectors (those not zero), by the macroblock trials' per-block
// errors plus the weighted block-mode bits, into *cost, *mode and *v; earlier candidates win
// ties. Returns whether the block goes on to a search of its own (try_block_new_vector).
bool choose_block_mode(const EncoderInstance* e, const MbCandidates& k, const uint32_t blockErr[3][4], int b,
                       uint32_t* cost, uint8_t* mode, MotionVector* v) {
  const uint32_t L128 = k.lambda * 128;
  uint32_t bc = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(blockErr[0][b]) + L128, kNever));
  uint8_t bm = 0;
  MotionVector bv{};
  if (!(k.n1.Nearest == MotionVector{}) && blockErr[1][b] + static_cast<uint64_t>(L128) < bc)
    bc = blockErr[1][b] + L128, bm = 3, bv = k.n1.Nearest;
  if (!(k.n1.Near == MotionVector{}) && blockErr[2][b] + static_cast<uint64_t>(L128) < bc)
    bc = blockErr[2][b] + L128, bm = 4, bv = k.n1.Near;
  *cost = bc, *mode = bm, *v = bv;
  return SearchesBlock(e, bc, L128);
}

// The search of luma block b in the previous picture (exhaustive above the block exhaustive
// threshold, seeded with the block's best vector, else the step search), priced with its vector
// bits against the previous picture's predicted vector; taken as mode 2 when it costs less than
// *cost. Returns the vector bits it adds (0 when not taken).
uint32_t try_block_new_vector(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k, int b,
                              uint32_t* cost, uint8_t* mode, MotionVector* v) {
  const uint32_t L128 = k.lambda * 128;
  uint32_t err;
  const MotionVector found = *cost > e->block_exhaustive_threshold
                                 ? search_block_exhaustive(e, t, r, c, b, k.pred1, *v, &err)
                                 : search_block_step(e, t, r, c, b, k.pred1, &err);
  const uint32_t V = VectorBits64(t, found.x - k.pred1.x, found.y - k.pred1.y);
  const uint64_t base = static_cast<uint64_t>(L128) + err;
  const uint64_t total = base + static_cast<uint64_t>(V) * (e->vector_cost_weight + (base >> 13));
  if (total >= *cost) return 0;
  *cost = Saturate(total), *mode = 2, *v = found;
  return V;
}

// Four vectors: each luma block takes the cheapest of the zero vector, the previous picture's
// nearest and near vectors (from the macroblock trials' per-block errors) and, above the block
// search threshold, its own searched vector. Returns the weighted mode bits plus the blocks'
// costs; *four gets the blocks' modes and vectors.
//
// The mode is taken only when that total plus the four-vector bias is below bestCost. A
// block's cost is never below L128 (its error and vector bits come on top), so the total is
// never below the mode bits plus each block's candidate cost, or L128 for a block still to be
// searched. Once that bound, with the blocks searched so far at their own costs, reaches
// bestCost less the bias, the mode cannot win: the blocks left are not searched and the bound
// is returned (the caller passes over it as it would the full total).
uint64_t ChooseFourVectors(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k,
                           uint32_t blockErr[3][4], const bool haveBlockErr[3], uint64_t bestCost, MbChoice* four) {
  // Per-block errors of a candidate whose macroblock trial was skipped are measured now.
  const MotionVector cands[3] = {MotionVector{}, k.n1.Nearest, k.n1.Near};
  for (int i = 0; i < 3; ++i)
    if (!haveBlockErr[i] && (i == 0 || !(cands[i] == MotionVector{})))
      e->FourBlockError(e, 1, r, c, cands[i], blockErr[i]);
  const uint32_t L = k.lambda, L128 = L * 128;
  uint32_t bcs[4];
  uint8_t bms[4];
  MotionVector bvs[4];
  bool searched[4];
  uint64_t bound = static_cast<uint64_t>(L) * k.B[7];
  for (int b = 0; b < 4; ++b) {
    searched[b] = choose_block_mode(e, k, blockErr, b, &bcs[b], &bms[b], &bvs[b]);
    bound += searched[b] ? L128 : bcs[b];
  }
  four->mode = 7;
  four->vectorBits = 0;
  for (int b = 0; b < 4; ++b) {
    uint32_t bc = bcs[b];
    if (searched[b]) {
      if (bound + e->four_vector_bias >= bestCost) return bound;
      four->vectorBits += try_block_new_vector(e, t, r, c, k, b, &bc, &bms[b], &bvs[b]);
      bound += bc - L128;
    }
    four->bm[b] = bms[b];
    four->bv[b] = bvs[b];
  }
  return bound;
}

// Whether ChooseFourVectors may search a block of the macroblock after the macroblock search,
// told before that search from what the decision has measured so far: the search can only
// lower the best cost, and a block is searched only when its best candidate's cost passes the
// block search threshold. (Only a help: the macroblock search keeps its blocks' sums for them.)
bool MayTryBlockSearches(const EncoderInstance* e, const MbCandidates& k, uint32_t bestCost,
                         const uint32_t blockErr[3][4], const bool haveBlockErr[3]) {
  // A block's cost stays at most kNever (see CheapestBlockCost), so a threshold there searches
  // no block.
  if (e->block_search_threshold >= kNever || !FourVectorsMayWin(e, k, bestCost)) return false;
  if (!haveBlockErr[0] || (!haveBlockErr[1] && !(k.n1.Nearest == MotionVector{})) ||
      (!haveBlockErr[2] && !(k.n1.Near == MotionVector{})))
    return true;  // measured later
  // As ChooseFourVectors bounds its total: no search when the bound already loses.
  const uint32_t L128 = k.lambda * 128;
  uint64_t bound = static_cast<uint64_t>(k.lambda) * k.B[7] + e->four_vector_bias;
  bool any = false;
  for (int b = 0; b < 4; ++b) {
    const uint32_t cost = CheapestBlockCost(k, blockErr, b, L128);
    const bool searched = SearchesBlock(e, cost, L128);
    any = any || searched;
    bound += searched ? L128 : cost;
  }
  return any && bound < bestCost;
}

}  // namespace

namespace {

// What the analysis decision of one macroblock keeps between its candidates: the running best
// and the per-block errors of modes 0, 3 and 4 (for the four-vector blocks).
struct AnalysisBest {
  EncoderInstance* e;
  const FrameTools& t;
  int r, c;
  const MbCandidates& k;
  MbChoice best;
  uint32_t blockErr[3][4];
  bool haveBlockErr[3] = {};
};

// One mode with a given vector and no search (modes 0, 3, 4, 5, 8 and 9): measured only when its
// weighted bits alone do not pass the best cost, taken when its cost is strictly lower.
// perBlock (unless null) keeps the per-block errors, have (unless null) says they were measured.
void try_candidate_vector(AnalysisBest& a, int m, int ref, MotionVector v, uint32_t* perBlock, bool* have) {
  const uint32_t w = a.k.lambda * a.k.B[m];
  if (w > a.best.cost) return;
  uint32_t tmp[4];
  const uint32_t err = a.e->FourBlockError(a.e, ref, a.r, a.c, v, perBlock ? perBlock : tmp);
  if (have) *have = true;
  const uint32_t cost = Saturate(static_cast<uint64_t>(w) + err);
  if (cost < a.best.cost) a.best.mode = m, a.best.cost = cost, a.best.v = v;
}

// The 16x16 search for mode 2 (previous picture, then the exhaustive search where both the
// step search's error and the best cost pass the exhaustive threshold) or mode 6 (golden
// frame), priced with its vector bits; not run when the mode's weighted bits pass the best.
void try_new_vector(AnalysisBest& a, int m) {
  EncoderInstance* e = a.e;
  const MbCandidates& k = a.k;
  const uint32_t w = k.lambda * k.B[m];
  if (a.best.cost < w) return;
  const int ref = m == 2 ? 1 : 2;
  const MotionVector pred = m == 2 ? k.pred1 : k.pred2;
  uint32_t err, tmp[4];
  // The previous picture's candidates measured above: a search ending on one of them takes
  // its errors instead of measuring them again.
  MeasuredErrors measured;
  if (m == 2) {
    const MotionVector cands[3] = {MotionVector{}, k.n1.Nearest, k.n1.Near};
    for (int i = 0; i < 3; ++i)
      if (a.haveBlockErr[i]) measured.Add(1, cands[i], a.blockErr[i]);
  }
  MotionVector v = search_mb_step(e, a.t, a.r, a.c, ref, pred, &err, tmp, &measured);
  if (m == 2 && err > e->exhaustive_threshold && a.best.cost > e->exhaustive_threshold) {
    uint32_t err2;
    MotionVector v2 = search_mb_exhaustive(e, a.t, a.r, a.c, ref, pred, v, &err2, tmp, &measured);
    if (err2 < err) v = v2, err = err2;
  }
  const uint32_t V = VectorBits64(a.t, v.x - pred.x, v.y - pred.y);
  const uint32_t cost =
      Saturate(static_cast<uint64_t>(err) + w + static_cast<uint64_t>(V) * (e->vector_cost_weight + err / 8192));
  if (cost < a.best.cost) a.best.mode = m, a.best.cost = cost, a.best.v = v, a.best.vectorBits = V;
}

}  // namespace

// Analysis-pass decision of one macroblock: cheap error measures plus weighted mode and vector
// bits, each candidate gated by its bits alone, searches gated by the frame's thresholds.
MbChoice choose_macroblock_mode(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k) {
  AnalysisBest a{e, t, r, c, k, MbChoice{}, {}};
  MbChoice& best = a.best;
  best.variance = MemoisedIntraError(e, r, c);
  best.cost = IntraCost(e, best.variance, k);
  const bool prevOk = !e->no_previous_reference;
  if (prevOk) {
    try_candidate_vector(a, 0, 1, {}, a.blockErr[0], &a.haveBlockErr[0]);
    if (!(k.n1.Nearest == MotionVector{}))
      try_candidate_vector(a, 3, 1, k.n1.Nearest, a.blockErr[1], &a.haveBlockErr[1]);
    if (!(k.n1.Near == MotionVector{})) try_candidate_vector(a, 4, 1, k.n1.Near, a.blockErr[2], &a.haveBlockErr[2]);
  }
  try_candidate_vector(a, 5, 2, {}, nullptr, nullptr);
  if (!(k.n2.Nearest == MotionVector{})) try_candidate_vector(a, 8, 2, k.n2.Nearest, nullptr, nullptr);
  if (!(k.n2.Near == MotionVector{})) try_candidate_vector(a, 9, 2, k.n2.Near, nullptr, nullptr);
  CountBestCost(e, best.cost);
  if (prevOk && best.cost > e->new_vector_threshold) {
    e->KeepBlockSums = MayTryBlockSearches(e, k, best.cost, a.blockErr, a.haveBlockErr);
    try_new_vector(a, 2);
    e->KeepBlockSums = false;
  }
  if (best.cost > e->golden_vector_threshold) try_new_vector(a, 6);
  if (prevOk && FourVectorsMayWin(e, k, best.cost)) {
    MbChoice four;
    const uint64_t total = ChooseFourVectors(e, t, r, c, k, a.blockErr, a.haveBlockErr, best.cost, &four);
    if (total + e->four_vector_bias < best.cost) {
      four.cost = Saturate(total);
      four.variance = best.variance;
      best = four;
    }
  }
  return best;
}

void AdaptSpeedLevel(EncoderInstance* e) {
  const uint32_t fps = static_cast<uint32_t>(std::clamp<long>(std::lround(e->Set.FrameRate), 1, 1000));
  const uint32_t speed = static_cast<uint32_t>(std::clamp(e->Set.Speed, 0, 16));
  // Speed sixteenths of every frame period are left to other work.
  const uint32_t period = 1000000 / fps;
  const uint32_t budget = static_cast<uint32_t>((uint64_t{period} * (16 - speed)) >> 4);
  const uint64_t used = uint64_t{e->encode_time_average} + e->write_time_average;
  if (used >= budget) {
    e->speed_level = 16;
    return;
  }
  const uint64_t spare = budget - used;
  uint32_t& average = e->analysis_time_average;
  if (average == 0) {
    e->speed_level = 4;
    return;
  }
  if (spare < average) {
    e->speed_level += 3;
    average = 0;
  } else if (spare * 100 > uint64_t{average} * 130) {
    e->speed_level -= 1;
    average = 0;
  }
  e->speed_level = std::clamp(e->speed_level, 4, 16);
}

MbCandidates BeginMacroblockDecision(EncoderInstance* e, int r, int c, int prevMode) {
  const int cols = e->FrameWidth / 16;
  // The next macroblock's code and near vectors are written after its decision, long after
  // the last frame's coding read them: fetched while this one is decided.
  if (c + 1 < cols) {
    __builtin_prefetch(&e->Mbs[r * cols + c + 1], 1);
    __builtin_prefetch(&e->NearMemo[2 * (r * cols + c + 1)], 1);
  }
  // The source and the references four macroblocks on (a line holds four macroblocks'
  // columns): the decision reads each row of them as a stream of its own, too many at
  // once for the processor to follow them all. The previous picture is read around the
  // macroblock as far as the searches mostly reach.
  if ((c & 3) == 0 && c + 4 < cols) {
    const int x = (c + 4) * 16;
    for (int y = 0; y < 16; ++y) __builtin_prefetch(SrcY(e) + (r * 16 + y) * e->FrameWidth + x);
    const FrameBuffer& last = e->LastFrame;
    for (int y = -8; y < 24; ++y) __builtin_prefetch(last.YPlane + (r * 16 + y) * last.YStride + x + 8);
    // The golden frame's at the macroblock itself, where its candidates mostly read.
    const FrameBuffer& golden = e->GoldenFrame;
    for (int y = 0; y < 16; ++y) __builtin_prefetch(golden.YPlane + (r * 16 + y) * golden.YStride + x);
  }
  const MbCandidates k = FindCandidates(e, r, c, prevMode);
  e->NearMemo[2 * (r * cols + c)] = k.n1;
  e->NearMemo[2 * (r * cols + c) + 1] = k.n2;
  return k;
}

void EndMacroblockDecision(EncoderInstance* e, int r, int c, const MbCandidates& k, const MbChoice& ch,
                           uint64_t sums[2]) {
  MacroblockCode& mb = e->Mbs[r * (e->FrameWidth / 16) + c];
  BookChoice(e, r, c, k, ch, &mb, sums);
  // Areas are kept only for one vector of the four blocks that the prediction does not read
  // from the reference as it lies (see KeepDecisionAreas): told here from the choice, most
  // macroblocks skip the call.
  if (ch.mode > 1 && ch.mode != 5 && ch.mode != 7 && (((ch.v.x | ch.v.y) & 3) || FilterChangesWhole(e, ch.v, 2)))
    KeepDecisionAreas(e, r, c, mb);
}

namespace {

// The cheap-cost decisions of every macroblock in raster order, with their statistics booked;
// the clamped inter error and intra complexity summed into sums.
void analyze_macroblock_rows(EncoderInstance* e, const FrameTools& t, uint64_t sums[2]) {
  const int rows = e->FrameHeight / 16, cols = e->FrameWidth / 16;
  int prevMode = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const MbCandidates k = BeginMacroblockDecision(e, r, c, prevMode);
      const MbChoice ch = choose_macroblock_mode(e, t, r, c, k);
      EndMacroblockDecision(e, r, c, k, ch, sums);
      prevMode = ch.mode;
    }
}

}  // namespace

PassResult analyze_frame(EncoderInstance* e, const FrameTools& tools) {
  PassResult res;
  FrameTools t = tools;
  // The analysis (set-up and decisions) is timed apart from the coding: the speed adaptation
  // weighs the one against the time the other and the writer leave. It is timed whole, from
  // the set-up to the last decision: reading the clock around every macroblock's decision cost
  // about a hundredth of a live session's encoding for the same sum.
  const uint32_t start = ReadTimeStamp(e);
  static const int kAnalysisOfMode[4] = {2, 1, 0, 3};
  e->analysis_mode = kAnalysisOfMode[std::clamp(e->Set.Mode, 0, 3)];
  e->trial_coding = false;
  AnalyzeFrameSetup(e, &t);
  // The routines follow the speed level the set-up has just adapted.
  select_error_routine(e);
  select_prediction_routine(e);
  // The mode probabilities stay as they are through the frame's passes (the writer changes
  // them after the last), so every mode is priced once for the frame.
  BuildModeCosts(e, &e->ModeCosts);
  e->NearMemo.resize(2 * e->Mbs.size());
  uint64_t sums[2] = {};
  if (e->trial_coding)
    pick_modes(e, t, sums);
  else
    analyze_macroblock_rows(e, t, sums);
  res.frameError = sums[0];
  if (e->Set.Clock) FoldTime(&e->analysis_time_average, ReadTimeStamp(e) - start);
  return res;
}

}  // namespace vtl::vp6
