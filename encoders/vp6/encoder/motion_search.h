// Block matching of the VP6 encoder: errors of a block predicted at a quarter-pixel vector, the
// eight- and four-point step searches, the exhaustive search, the fractional refinement, and
// the per-macroblock and per-block search sequences the mode decision calls. The error
// measures come from the encoder's routine table, so the plain and the SSE2 tables give the
// same vectors and errors.
#pragma once
#include <cstdint>

#include "common/codec.h"
#include "encoder/enc_dsp.h"

namespace vtl::vp6 {

struct SearchSite {
  int dx = 0, dy = 0;  // whole pixels
  int offset = 0;      // dy x YStride + dx
};

struct MotionSearch;

// Stage 1: (search, mode argument, source, reference pointer, vector out, best pointer out,
// size 16 or 8) -> best cost.
using SearchStageFn = uint32_t (*)(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref,
                                   MotionVector* v, const uint8_t** best, int size);
// Stages 2 and 3: (search, mode argument, source, reference pointer, vector in/out, size, best
// cost in/out, shift 1 for half and 0 for quarter pixels).
using RefineStageFn = void (*)(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref,
                               MotionVector* v, int size, uint32_t* best, int shift);
// The error of the four luma blocks of the macroblock at a vector; out[k] per block, sum returned.
using FourBlockErrorFn = uint32_t (*)(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v,
                                      uint32_t out[4]);

// Candidate vectors of the reference picture that a mode argument selects (Nearest and the
// neighbour position it was found at, 12 for none).
struct SearchCandidates {
  int NearestIndex = 12;
  MotionVector Nearest;
};

struct MotionSearch {
  // Geometry: the source (no border, luma pitch FrameWidth) and the bordered reference frames'
  // luma stride.
  int FrameWidth = 0;
  int YStride = 0;
  SearchSite EightPointSites[5][8];
  int EightPointSteps = 0;
  SearchSite FourPointSites[5][4];
  int FourPointSteps = 0;
  SearchSite RefineSites[8];
  SearchStageFn Stage1 = nullptr;
  RefineStageFn Stage2 = nullptr;
  RefineStageFn Stage3 = nullptr;
  const EncoderDsp* Dsp = nullptr;

  // Per frame: the per-component cost of a vector delta -255..255 (index delta + 255; deltas
  // beyond are costed as +-255), the error routine chosen for the frame, and what the filtered
  // block errors need: the frame's quantiser index for the edge filter.
  const uint32_t* CostX = nullptr;
  const uint32_t* CostY = nullptr;
  FourBlockErrorFn MbError = nullptr;
  int QIndex = 0;

  // Per macroblock: the candidates of the previous frame (mode argument 2) and the golden
  // frame (any other), the macroblock's source and its offset in the reference frames.
  SearchCandidates Previous, Golden;
  const uint8_t* Source = nullptr;
  int ReferenceOffset = 0;
};

// Fills the site tables for the stride, sets the stage slots to step_search_8 and two rounds of
// refine_fractional, the frame error to four_block_error, and the routine table.
void SetupMotionSearch(MotionSearch* m, int frameWidth, int yStride, const EncoderDsp* dsp);
// Points the search at macroblock (row, col) of a source picture whose luma pitch is FrameWidth.
void SetSearchMacroblock(MotionSearch* m, const uint8_t* sourceY, int row, int col);

// Vector cost of a candidate (quarter pixels) of error e for the mode argument.
uint32_t VectorCostOf(const MotionSearch* m, int mode, int x, int y, uint32_t e);

// The two pointers of the bilinear prediction at a vector (quarter pixels), stride the block's.
void SubpelPointers(const uint8_t* ref, int stride, MotionVector v, const uint8_t** p1, const uint8_t** p2);
uint32_t BlockErrorAtVector(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v);
uint32_t BlockErrorFiltered(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v);
uint32_t FourBlockError(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v, uint32_t out[4]);
uint32_t FourBlockErrorFiltered(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v,
                                uint32_t out[4]);

uint32_t StepSearch8(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                     const uint8_t** best, int size);
uint32_t StepSearch4(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                     const uint8_t** best, int size);
uint32_t ExhaustiveSearch(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                          const uint8_t** best, int size);
void RefineFractional(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                      int size, uint32_t* best, int shift);

// Search sequences on the current macroblock; refY is the reference frame's first visible luma
// pixel. The macroblock forms return the frame's four-block error at the final vector (out[4]
// per block), the block forms the block's error.
uint32_t SearchMbStep(const MotionSearch* m, int mode, const uint8_t* refY, MotionVector* v, uint32_t out[4]);
uint32_t SearchMbExhaustive(const MotionSearch* m, int mode, const uint8_t* refY, MotionVector* v, uint32_t out[4]);
uint32_t SearchBlockStep(const MotionSearch* m, const uint8_t* refY, int block, MotionVector* v);
uint32_t SearchBlockExhaustive(const MotionSearch* m, const uint8_t* refY, int block, MotionVector* v);

}  // namespace vtl::vp6
