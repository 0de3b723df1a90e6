// The encoder's stages and what they share: the frame driver (encoder.cpp) runs, per frame,
// the analysis and mode decision (analysis.cpp, with the trial-coding decision of
// trial_coding.cpp), the coding pass (coding_pass.cpp) and the rate control
// (rate_control.cpp); the mode decision's error measures and motion searches are in search.cpp
// and the instance's life (creation, settings, controls) in encoder_instance.cpp.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "bitstream/writer.h"
#include "encoder/enc_dsp.h"
#include "encoder/encoder.h"

namespace vtl::vp6 {

constexpr int kSearchMargin = 40;  // integer displacements keep the block this far inside the border

constexpr uint32_t kNever = 1u << 28;  // a threshold that disables its step

inline uint32_t Saturate(uint64_t v) { return v > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(v); }

// Clock readings wrap at 32 bits; differences of them are still right.
inline uint32_t ReadTimeStamp(const EncoderInstance* e) {
  return e->Set.Clock ? static_cast<uint32_t>(e->Set.Clock()) : 0;
}

// Running averages of durations: the first one as it is, then seven eighths of the old average
// and one eighth of the new time.
inline void FoldTime(uint32_t* average, uint32_t t) {
  *average = *average == 0 ? t : static_cast<uint32_t>((7ull * *average + t) / 8);
}

struct FrameTools {
  std::vector<uint32_t> vecCost[2];  // 1/64 bit (rounded down), index delta + 255
  // Stages of the motion searches: eight or four sites a whole-pixel step, and the half- and
  // quarter-pixel rounds.
  bool eightPoint = true, halfPel = true, quarterPel = true;
  // The frame may be coded more than once: the coding passes keep their transforms.
  bool keepTransforms = false;
};

// The search stages' defaults: the eight-site step search, then the half- and quarter-pixel
// rounds.
inline void setup_motion_search(FrameTools* t) {
  t->eightPoint = true;
  t->halfPel = t->quarterPel = true;
}

inline const uint8_t* SrcY(const EncoderInstance* e) { return e->SourceCopy; }
inline const uint8_t* SrcU(const EncoderInstance* e) { return e->SourceCopy + e->SourcePlaneOffsets[1]; }
inline const uint8_t* SrcV(const EncoderInstance* e) { return e->SourceCopy + e->SourcePlaneOffsets[2]; }
// The source pixels of block b (0-3 luma, 4 U, 5 V) of the macroblock at row r, column c, and
// their plane's pitch.
inline const uint8_t* SourceBlock(const EncoderInstance* e, int r, int c, int b, int* pitch) {
  *pitch = e->Blocks[b].SourcePitch;
  if (b < 4) return SrcY(e) + (r * 16 + (b >> 1) * 8) * *pitch + c * 16 + (b & 1) * 8;
  return (b == 4 ? SrcU(e) : SrcV(e)) + r * 8 * *pitch + c * 8;
}

// Whether the loop filter changes a prediction at whole-pixel vector v (quarter pixels for luma,
// shift 2; eighths for chroma, shift 3): the decoder filters the block edges of the reference
// that the prediction's read area crosses, and a vector of whole blocks crosses none, so there
// the prediction is the reference as it lies.
inline bool FilterChangesWhole(const EncoderInstance* e, MotionVector v, int shift) {
  return e->Profile != 0 && e->LoopFilter != 0 && ((v.x / (1 << shift) | v.y / (1 << shift)) & 7) != 0;
}

inline bool IntegerSafe(const EncoderInstance* e, int x, int y, int dx, int dy) {
  return x + dx >= -kSearchMargin && y + dy >= -kSearchMargin && x + dx + 16 <= e->FrameWidth + kSearchMargin &&
         y + dy + 16 <= e->FrameHeight + kSearchMargin;
}

// The reference pixels of a bilinear sub-pixel luma prediction from the reference as it lies:
// the two source pointers and the fractions in eighths.
struct SubpelSource {
  const uint8_t *p1, *p2;
  int pitch, xf, yf;
};

// The two source pointers (and fractions) of a fractional vector's bilinear prediction of a
// size x size block at (x, y) in a known reference frame; false where the read area (size + 1
// pixels square from the top-left neighbour) leaves the replicated border.
inline bool subpel_pointers(const FrameBuffer& fb, int x, int y, int size, MotionVector v, SubpelSource* out) {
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

// Clamped luma variance of one macroblock's residual (or source): 64 x sum(d^2) - (sum d)^2
// over each 8x8 block, summed, divided by 256 and kept within 100 .. 20000.
inline uint32_t ClampedBlockVariance(uint64_t sum4) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(sum4 >> 8, 100, 20000));
}

// ---------------------------------------------------------------------------------------------
// Coding pass (coding_pass.cpp).

// A flat prediction of 128: what an intra block's residual is formed against.
extern const int16_t kFlat128[64];

// The reference pixels of block b where a decoder's prediction reads them as they lie: a
// whole-pixel vector the loop filter leaves alone (FilterChangesWhole), inside the bordered reference (its border
// replicates the edges, which is what the decoder's clamped fetch reads). Null otherwise.
const uint8_t* DirectBlockPixels(const EncoderInstance* e, int ref, int r, int c, int b, MotionVector v, int* pitch);

// Inter prediction of block b: the reference pixels themselves where DirectBlockPixels finds
// them, the decoder's own prediction otherwise.
void PredictBlockFor(EncoderInstance* e, const EncoderDsp& dsp, int ref, int r, int c, int b, MotionVector v,
                     int16_t* out);

// Keeps the luma areas the decision of macroblock (r, c) fetched at its chosen mode's vector
// (those its reference-area cache still holds) for the frame's coding passes.
void KeepDecisionAreas(EncoderInstance* e, int r, int c, const MacroblockCode& mb);

// What a pass found: a key frame's error (its blocks' clamped variances summed), or an inter
// frame's summed clamped error, from the pass that chose its modes.
struct PassResult {
  uint64_t frameError = 0;
};

// One coding pass over every macroblock at the frame's quantiser: a key frame's all intra, an
// inter frame's with the modes and vectors its analysis chose (every pass the rate loop codes
// again keeps them). Only a key frame's pass gives its error.
PassResult encode_macroblocks(EncoderInstance* e, const FrameParams& p, const FrameTools& t);

// ---------------------------------------------------------------------------------------------
// Error measures and motion searches of the mode decision (search.cpp).

// The macroblock's source variance: for each 8x8 luma block 64 x sum(x^2) - (sum x)^2, summed.
uint32_t mb_source_variance(const EncoderInstance* e, int r, int c);
// Error (diff_variance_8x8) of luma block k (0..3) predicted bilinearly with v from reference
// ref (1 previous, 2 golden). block_error_at_vector predicts from the reference as it lies (the
// block searches end on it in every profile); block_error_filtered (declared in encoder.h,
// beside the routine slot) from the reference area with the block edges it crosses
// loop-filtered where the frame filters, never bicubic. In the simple profile they agree.
uint32_t block_error_at_vector(EncoderInstance* e, int ref, int r, int c, int k, MotionVector v);
// The four luma blocks' errors at v, each in out[k]; returns their sum. The two forms as for
// the block error; a frame measures with EncoderInstance::FourBlockError.
uint32_t four_block_error(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t out[4]);
// The frame's block prediction: the simple profile's own form there, the decoder's filtered
// one beyond it. The analysis chooses once a frame.
void select_prediction_routine(EncoderInstance* e);
// The frame's four-block error routine (EncoderInstance::FourBlockError), chosen with the
// prediction routine once the frame's speed level is known: four_block_error_filtered where the
// loop filter's profile is coded and the speed level is at most 8, four_block_error otherwise.
void select_error_routine(EncoderInstance* e);
// IntraError through the macroblock's memo.
uint32_t MemoisedIntraError(EncoderInstance* e, int r, int c);

// The frame's two vector-component cost tables (FrameTools::vecCost) from its probabilities.
void BuildVectorCosts(const EncoderInstance* e, FrameTools* t);

// Bits of a vector difference, 1/64 bit: the two components' prices, each rounded down on its
// own; the bitstream codes differences within -255..255.
inline uint32_t VectorBits64(const FrameTools& t, int dx, int dy) {
  return t.vecCost[0][std::clamp(dx, -255, 255) + 255] + t.vecCost[1][std::clamp(dy, -255, 255) + 255];
}

// Four-block errors (four_block_error's) the decision has measured for its macroblock: a search
// mostly ends on a vector it started from, often a candidate already measured.
struct MeasuredErrors {
  static constexpr int kMax = 3;
  int n = 0;
  int ref[kMax] = {};
  MotionVector v[kMax];
  const uint32_t* err[kMax] = {};
  void Add(int r, MotionVector at, const uint32_t* e4) {
    if (n < kMax) ref[n] = r, v[n] = at, err[n] = e4, n++;
  }
};

// Macroblock search in reference ref: the first stage (step or exhaustive, the latter seeded
// with a vector found good), then the half- and quarter-pixel rounds the frame allows while the
// cost is not 0. Returns the vector; *err gets the four-block error at it and blockErr the
// per-block errors (taken from measured where it holds them).
MotionVector SearchVector(EncoderInstance* e, const FrameTools& t, int r, int c, int ref, MotionVector pred,
                          bool exhaustive, MotionVector seed, uint32_t* err, uint32_t blockErr[4],
                          bool fractional = true, const MeasuredErrors* measured = nullptr);
// Search of luma block k in the previous picture; vector bits against the previous picture's
// predicted vector. *err gets the block's error at the result.
MotionVector SearchBlockVector(EncoderInstance* e, const FrameTools& t, int r, int c, int k, MotionVector pred,
                               bool exhaustive, MotionVector seed, uint32_t* err);

// The macroblock search sequences: the frame's step search, or the exhaustive search (seeded
// with a vector found good), then the fractional rounds.
inline MotionVector search_mb_step(EncoderInstance* e, const FrameTools& t, int r, int c, int ref, MotionVector pred,
                                   uint32_t* err, uint32_t blockErr[4], const MeasuredErrors* measured = nullptr) {
  return SearchVector(e, t, r, c, ref, pred, false, MotionVector{}, err, blockErr, true, measured);
}
inline MotionVector search_mb_exhaustive(EncoderInstance* e, const FrameTools& t, int r, int c, int ref,
                                         MotionVector pred, MotionVector seed, uint32_t* err, uint32_t blockErr[4],
                                         const MeasuredErrors* measured = nullptr) {
  return SearchVector(e, t, r, c, ref, pred, true, seed, err, blockErr, true, measured);
}
// The block search sequences of luma block k, in the previous picture.
inline MotionVector search_block_step(EncoderInstance* e, const FrameTools& t, int r, int c, int k, MotionVector pred,
                                      uint32_t* err) {
  return SearchBlockVector(e, t, r, c, k, pred, false, MotionVector{}, err);
}
inline MotionVector search_block_exhaustive(EncoderInstance* e, const FrameTools& t, int r, int c, int k,
                                            MotionVector pred, MotionVector seed, uint32_t* err) {
  return SearchBlockVector(e, t, r, c, k, pred, true, seed, err);
}

// ---------------------------------------------------------------------------------------------
// Analysis and mode decision (analysis.cpp).

// Cost in 1/256 bit of the decisions that code `mode` after `prev` in context `ctx`.
uint32_t ModeCost(const CodecState* s, int prev, int mode, int ctx);
// The price (1/64 bit) the decision gives `mode` at the macroblock in row, column of the
// bordered grid, from the frame's mode prices (BuildModeCosts) after the previous macroblock's
// mode: the mode map entry to the left, for the first column the last coded macroblock of the
// row above, and 0 for the very first macroblock. (The candidate vectors do not enter the price.)
inline uint32_t LookupModeCost(const EncoderInstance* e, int row, int column, int mode) {
  const size_t cols = static_cast<size_t>(e->MbColsBordered);
  size_t at = 0;  // the previous macroblock's entry, 0: none
  if (column > 3)
    at = static_cast<size_t>(row) * cols + static_cast<size_t>(column) - 1;
  else if (row > 3)
    at = static_cast<size_t>(row - 1) * cols + cols - 4;
  const int prevMode = at ? e->ModeMap[at] : 0;  // NOLINT(bugprone-signed-char-misuse): modes 0 to 9
  const ModeCostTable& t = e->ModeCosts;
  return mode == prevMode ? t.Same[mode] : t.Other[mode];
}

// The decision of one macroblock: mode, vectors (four in mode 7 with their block modes), the
// running best cost and what the statistics need.
struct MbChoice {
  int mode = 1;
  MotionVector v;           // modes other than 7
  MotionVector bv[4];       // mode 7
  uint8_t bm[4] = {};       // mode 7: block modes 0, 3, 4 or 2
  uint32_t cost = 0;        // the analysis cost (for trial coding, the estimate)
  uint32_t variance = 0;    // the macroblock's source variance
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

// Prices every mode (1/64 bit) after itself and after another mode, whatever the neighbours'
// vectors: the decision weighs modes by these, not by the contexts the writer codes them in.
void BuildModeCosts(const CodecState* s, ModeCostTable* t);
// The candidate vectors of macroblock (r, c) (unbordered) and its modes' prices after prevMode.
MbCandidates FindCandidates(EncoderInstance* e, int r, int c, int prevMode);
// What both decisions do around each macroblock: before, its candidates (kept for the writer);
// after, the booking of the choice and its stored mode and vectors.
MbCandidates BeginMacroblockDecision(EncoderInstance* e, int r, int c, int prevMode);
void EndMacroblockDecision(EncoderInstance* e, int r, int c, const MbCandidates& k, const MbChoice& ch,
                           uint64_t sums[2]);
// The intra cost of a macroblock of source variance v.
uint32_t IntraCost(const EncoderInstance* e, uint32_t v, const MbCandidates& k);
// Counts a macroblock's best cheap cost into the histogram the fastest mode's thresholds read.
inline void CountBestCost(EncoderInstance* e, uint32_t cost) { e->best_cost_histogram[std::min(cost >> 17, 127u)]++; }
// Whether four vectors may beat a best cost: their mode bits and bias alone stay below it.
inline bool FourVectorsMayWin(const EncoderInstance* e, const MbCandidates& k, uint64_t bestCost) {
  return static_cast<uint64_t>(k.lambda) * k.B[7] + e->four_vector_bias < bestCost;
}
// A macroblock's mode and vector (all its blocks' in every mode but 7, whose blocks carry their
// own: store_block_mode) into its code for the coding pass and the writer.
void store_macroblock_mode(MacroblockCode* mb, int mode, MotionVector v);
// Luma block k's mode (0, 2, 3 or 4) and vector in a four-vector macroblock's code.
void store_block_mode(MacroblockCode* mb, int k, int mode, MotionVector v);
// Books the statistics of a decided macroblock and stores its mode and vectors. sums[0] takes
// the clamped inter error, sums[1] the clamped intra complexity.
void BookChoice(EncoderInstance* e, int r, int c, const MbCandidates& k, const MbChoice& ch, MacroblockCode* mb,
                uint64_t sums[2]);
// Per-frame set-up of the decision: weights for the quantiser, thresholds of the analysis mode
// (adapted to the speed level in mode 2), the search stages, and cleared statistics.
void AnalyzeFrameSetup(EncoderInstance* e, FrameTools* t);
// Analysis-pass decision of one macroblock: cheap error measures plus weighted mode and vector
// bits, each candidate gated by its bits alone, searches gated by the frame's thresholds.
MbChoice choose_macroblock_mode(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k);
// The mode decision of an inter frame, for the whole picture before any of it is coded: the
// frame's set-up, then every macroblock's mode and vectors. The choice reads the references
// and the source, never the picture being coded, so it is the one that choosing each
// macroblock's just before coding it would make. Gives the frame's summed clamped inter error.
PassResult analyze_frame(EncoderInstance* e, const FrameTools& tools);
// The trial-coding decision of every macroblock of the frame (analysis modes 0 and 3), with the
// statistics booked as the cheap decision books them.
void pick_modes(EncoderInstance* e, const FrameTools& t, uint64_t sums[2]);

// ---------------------------------------------------------------------------------------------
// Rate control (rate_control.cpp).

// Quantiser-index increase of a key frame and, under a fixed quantiser, of a golden frame.
extern const uint8_t KeyQBoost[64];
extern const uint8_t GoldenQBoost[64];
double BufferedInterTarget(EncoderInstance* e);
double GoldenInterTarget(EncoderInstance* e, double target, bool planned, bool* golden);
bool FixedQuantiserGolden(EncoderInstance* e);
void UpdateKeyFrameStats(EncoderInstance* e, double frameBits);
int TotalBlocks(const EncoderInstance* e);
int PickFrameQ(const EncoderInstance* e, bool key, bool golden, double target);
void UpdateRateCorrection(EncoderInstance* e, bool key, bool golden, double target, int q, double bits);
int FrameIndex(const EncoderInstance* e, bool keyRange, int i);
int LoopStep(EncoderInstance* e, bool key, bool golden, bool keyRange, double target, double modeBits, int q,
             double bits, double low, double high, int* qLow, int* qHigh, const EncoderInstance::SizeAtIndex* sizes);
void ForgetInterAnalysis(EncoderInstance* e);
bool IsSceneChange(const EncoderInstance* e);
void UpdateIntraShare(EncoderInstance* e);
uint32_t MeasureIntraComplexity(EncoderInstance* e, bool analysed = false);

}  // namespace vtl::vp6
