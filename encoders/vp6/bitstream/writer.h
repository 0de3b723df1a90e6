// Writes VP6 frames: header, probability updates, modes and vectors, coefficient tokens.
// The encoder's coding pass fills one MacroblockCode per coded macroblock; the writer predicts
// the DC values, tokenizes, chooses the probability updates and codes the frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "bitstream/boolcoder.h"
#include "common/codec.h"

namespace vtl::vp6 {

struct MacroblockCode {
  uint8_t Mode = 1;
  uint8_t BlockMode[4] = {};   // four-vector macroblocks: 0, 2, 3 or 4 per luma block
  MotionVector Vectors[4];     // mode 7: per luma block; other modes: [0] is the vector
  int16_t Levels[6][64] = {};  // quantised levels by zigzag index, DC as the block's own level
};

struct FrameParams {
  bool Key = true;
  int QIndex = 32;
  int Version = 6;
  int Profile = 0;
  bool Huffman = false;
  bool SeparatePartitions = true;  // forced on in the simple profile
  bool GoldenRefresh = false;
  int LoopFilter = 0;         // 0, 2 or 3 (non-simple profiles)
  int FilterMode = 0;         // 0 bilinear, 2 adaptive
  int VarianceThreshold = 0;  // as coded: 0..31 for versions up to 7 (shifted by 5 in use)
  int MaxVectorLength = 0;
  int FilterSelection = 16;
  int DisplayMbRows = 0, DisplayMbCols = 0;  // 0: the coded size
  int ScalingMode = 0;                       // 0..3, key frames
  // Band (0..15) of every zigzag index for this frame's scan order; null keeps the table in
  // force (key frames start from the default table). Changed entries are sent in the header.
  const uint8_t* Bands = nullptr;
  // Token statistics for the probability decisions: when false the frame keeps the
  // probabilities in force (key frames then code every node at 128).
  bool UpdateProbabilities = true;
  bool UpdateModeStats = true;
  bool UpdateVectorProbs = true;
  // Error resilience: an inter frame sends a fixed set of probability updates (so a decoder that
  // lost the frame before holds the same probabilities after this one's header), always sends
  // its mode row, and never changes the scan; a key frame after the first sends again the
  // coefficient probabilities the first frame left. FirstFrame marks the frame whose
  // probabilities are kept for that (each attempt at it overwrites them).
  bool ErrorResilient = false;
  bool FirstFrame = false;
  // The macroblocks, the scan and the mode and vector maps are those of the last WriteFrame call
  // on this state, and only the token coder (Huffman) differs: that call's tokens, statistics and
  // neighbouring vectors are used again instead of being derived anew. Taken only when the
  // writer sees the same macroblock list, frame kind and scan; otherwise ignored.
  bool ReuseTokens = false;
  // Only the frame's tokens are derived and their size estimated (WriterState::TokenBits);
  // nothing is coded and WriteFrame returns kNotWritten. A later call with ReuseTokens codes
  // those tokens.
  bool EstimateOnly = false;
  // Inter frames: the near vectors of every macroblock (two a macroblock: in the previous and
  // in the golden picture) as the caller found them from the same modes and vectors while
  // choosing them; null: the writer finds them.
  const NearVectors* Near = nullptr;
};

// One token of a block: token 0 to 11, its coding index, the probability row it is coded with
// (context x 6 + band, for indices of 1 or more) and its signed value (the run length for a
// zero run at an index of 1 or more). Packed in four bytes: a frame's token list runs to
// megabytes, and the analysis writes every token with one store.
struct TokenRecord {
  unsigned tok : 4;
  unsigned index : 6;
  unsigned row : 5;
  signed value : 17;  // levels reach 2114 in magnitude
};
static_assert(sizeof(TokenRecord) == 4);

// A block's tokens, a slice of the frame's token list, and its run lengths for the Huffman coder.
struct WriterBlock {
  const TokenRecord* t = nullptr;
  uint32_t n = 0;
  bool dcZero = false;
  bool noAc = false;
  // Whether the above and the left neighbour's DC was non-zero (0 or 1), noted as the block is
  // written: the context its DC is coded in.
  uint8_t above_nonzero = 0;
  uint8_t left_nonzero = 0;
  int dcRun = 0;   // Huffman: run length written with this block's DC zero (0: inside a run)
  int eobRun = 0;  // Huffman: run length written with this block's end of block at index 1
  const TokenRecord* begin() const { return t; }
  const TokenRecord* end() const { return t + n; }
  size_t size() const { return n; }
  const TokenRecord& operator[](size_t i) const { return t[i]; }
};

// Token and branch counts of a frame, by plane group.
struct TokenStatistics {
  uint32_t dc_all[2][12];
  uint32_t ac_all[2][3][6][12];
  uint32_t zero_runs[2][64];
  uint32_t dc_runs[2][12];
  uint32_t ac_runs[2][3][6][12];
};

// The price of each token (1/64 bit, raw bits not included) under the token counts of the last
// frame the writer derived tokens for: what the trial-coding decision of the next frame codes
// its candidates' blocks with. A DC token by plane group; a token after the DC by context,
// plane group and band; a zero run by run group (from coding index 6 on) and length.
struct TokenCosts {
  uint32_t dc_cost[2][12];
  uint32_t ac_cost[3][2][6][12];
  uint32_t run_cost[2][64];
};

// What the writer derives from the macroblocks before coding anything: kept so that writing
// the same frame again with the other token coder skips it.
struct WriterAnalysis {
  bool Valid = false;
  const void* Mbs = nullptr;  // the macroblock list it was derived from
  size_t MbCount = 0;
  bool Key = false;
  int Version = 0;
  uint8_t Scan[64] = {};
  TokenStatistics St = {};
  int VecHist[2][511] = {};
  uint32_t Same[3][10] = {}, Diff[3][10] = {};
  // Per macroblock: the neighbouring vectors of the last frame ([0]) and of the golden frame
  // ([1], macroblocks of mode 6 only).
  std::vector<NearVectors> Near;
};

// An allocator whose containers leave new elements of a trivial type unset: a resize writes
// nothing, so memory that is never used is never touched.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Persistent writer state (probabilities in force, maps) lives in the CodecState; this holds
// what only the writer needs.
struct WriterState {
  int SentFilterMode = -1, SentVariance = -1, SentMaxVector = -1, SentSelection = -1;
  std::vector<uint8_t> TokenPartition;
  // The frame's token list and block records, kept from frame to frame so that writing a
  // frame of a size already seen allocates nothing. The list has room for the most tokens a
  // frame can have but is left unfilled: a frame writes only the short prefix it uses, and the
  // rest is never touched.
  std::vector<TokenRecord, UninitialisedAllocator<TokenRecord>> Tokens;
  std::vector<WriterBlock> Blocks;
  WriterAnalysis Analysis;
  // Last frame's vector branch counts for nodes without counts this frame.
  uint32_t VecCounts[2][17][2] = {};
  uint8_t VecIdeal[2][17] = {};
  // Estimated bits of the last frame's coefficient tokens, from its token counts (see
  // WriteFrame), and the token prices those counts give.
  uint32_t TokenBits = 0;
  TokenCosts Costs = {};
  // Coefficient probabilities as the first frame sent them, for resilient key frames.
  bool HaveFirstProbs = false;
  uint8_t FirstDcProbs[2][11] = {};
  uint8_t FirstAcProbs[2][3][6][11] = {};
};

constexpr int kNotWritten = -3;

// Results: frame size in bytes, -1 when the frame does not fit in capacity bytes, -2 when the
// first partition is too long for the 16-bit partition offset, kNotWritten for
// p.EstimateOnly (nothing is coded). A call that derives the frame's tokens (one that does not
// reuse them) sets w->TokenBits to their estimated size, and w->Costs to the prices below: the entropy of each token under the
// frame's own counts of its plane group, band and context (of each DC token under its plane
// group's), the raw bits after each token, and the entropy of the zero-run lengths. The
// boolean coder codes the same tokens in nearly that many bits: their cost under any fixed
// probabilities is at least that entropy, and what the coder's rounding and the DC's
// neighbour contexts give back is a few percent.
// The caller has set the CodecState's frame-size fields, ModeMap and VectorMap for this frame
// (rows 3.., columns 3.. of the bordered grid), and the codec header fields are taken from p.
int WriteFrame(CodecState* s, WriterState* w, const FrameParams& p, const std::vector<MacroblockCode>& mbs,
               uint8_t* out, int capacity);

// Puts in force the loop-filter and prediction-filter fields of p's header, as the decoder
// derives them from it (a key frame keeps the loop filter in force): the writer applies them
// as it writes the header, the encoder before its coding passes reconstruct the frame.
void ApplyFilterFields(CodecState* s, const FrameParams& p);

// The estimated size in bits of a frame's tokens from their counts: each token at the cost of
// its share among the tokens of its plane group (DC), or of its plane group, context and band
// (after the DC), with its raw bits, and each zero run at the cost of its length's share in its
// run group. Writes the token prices those shares give into *costs: a token never seen beside
// others costs the most, every token of a distribution never seen 256 (4 bits), and a run group
// without runs keeps the prices it had.
uint32_t estimate_token_bits(const TokenStatistics& st, TokenCosts* costs);

// Cost in 1/256 bit of coding a vector component delta with the probabilities in force.
uint32_t VectorComponentCost(const CodecState* s, int comp, int delta);

}  // namespace vtl::vp6
