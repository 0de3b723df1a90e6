/*
 * Finds motion vectors for 16x16 macroblocks and 8x8 luma blocks, in quarter pixels. A whole-pixel
 * stage, stepped or exhaustive, picks a start, two rounds refine it by half and then quarter
 * pixels, and the error is measured afresh at the result. Candidates compete on absolute
 * differences plus a vector price; the returned error carries no price. SetupMotionSearch must
 * fill the shared MotionSearch first, and SetSearchMacroblock then places each macroblock before
 * its searches.
 */
#include "encoder/motion_search.h"

#include <algorithm>

#include "common/dsp.h"

namespace vtl::vp6 {

namespace {

// Above any sum of absolute differences here (at most 256 x 255 = 65280 for 16x16), so as a limit
// it never triggers the early exit.
constexpr uint32_t kNoExit = 1u << 28;

const SearchCandidates& CandidatesOf(const MotionSearch* m, int mode) { return mode == 2 ? m->Previous : m->Golden; }

// Falls back to the zero vector when NearestIndex is 2 or more.
MotionVector PredictedOf(const MotionSearch* m, int mode) {
  const SearchCandidates& c = CandidatesOf(m, mode);
  return c.NearestIndex < 2 ? c.Nearest : MotionVector{};
}

// The whole-pixel error of a block of the size at ref, with early exit past t.
inline uint32_t WholeError(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, int size, uint32_t t) {
  return size == 16 ? m->Dsp->Sad16x16(src, m->FrameWidth, ref, m->YStride, 0, t)
                    : m->Dsp->Sad8x8(src, m->FrameWidth, ref, m->YStride, 0, t);
}

inline bool Outside(MotionVector v, int limit) { return v.x < -limit || v.x > limit || v.y < -limit || v.y > limit; }

// Starts at zero displacement and moves the centre only after a whole ring of sites is measured.
// Steps 4, 2 and 1 reach at most 7 pixels per component; starting at 8 or 16 extends that to 15 or
// 31. Nothing clips the sites, so the reference must be readable that far around the block.
template <int Sites>
uint32_t StepSearch(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                    const uint8_t** bestOut, const SearchSite (*sites)[Sites], int steps, int size) {
  // The start is scored without a vector price, so a move must win with its price included.
  uint32_t best = WholeError(m, src, ref, size, kNoExit);
  const uint8_t* centre = ref;
  const uint8_t* bestPtr = ref;
  int vx = 0, vy = 0, bx = 0, by = 0;
  const MotionVector pred = PredictedOf(m, mode);
  // Entry 2 is a step of 4 pixels. The limits are in quarter pixels: a predicted component of 16
  // (4 pixels) starts at step 8, and one of 48 (12 pixels) at step 16 if the frame is at least 480
  // wide.
  int first = 2;
  if (m->FrameWidth >= 480 && Outside(pred, 47))
    first = 0;
  else if (Outside(pred, 15))
    first = 1;
  for (int i = first; i < steps; ++i) {
    for (int k = 0; k < Sites; ++k) {
      const SearchSite& s = sites[i][k];
      const uint8_t* p = centre + s.offset;
      // The best cost is the exit limit: the price only adds to an error already past it, so a sum
      // cut short still loses.
      uint32_t e = WholeError(m, src, p, size, best);
      uint32_t total = VectorCostOf(m, mode, (vx + s.dx) * 4, (vy + s.dy) * 4, e);
      if (total < best) {
        best = total;
        bestPtr = p;
        bx = vx + s.dx;
        by = vy + s.dy;
      }
    }
    centre = bestPtr;
    vx = bx;
    vy = by;
  }
  v->x = static_cast<int16_t>(vx * 4);
  v->y = static_cast<int16_t>(vy * 4);
  *bestOut = bestPtr;
  return best;
}

// Copies the 12 x 12 area around the block displaced by the whole-pixel part of v into area
// (pitch 16) and filters the reference picture's block edges inside it; returns the block's
// top-left pixel in the area.
const uint8_t* FetchFiltered(const MotionSearch* m, const uint8_t* ref, MotionVector v, uint8_t* area) {
  const int ix = v.x / 4, iy = v.y / 4;  // toward zero
  const uint8_t* s = ref + iy * m->YStride + ix - 2 * m->YStride - 2;
  for (int r = 0; r < 12; ++r) std::copy(s + r * m->YStride, s + r * m->YStride + 12, area + r * 16);
  // With ref on an 8-pixel block corner, the edge falls at block column (-ix) & 7: ix = 3 gives
  // column 5, which is area column 7 after the margin of 2. A multiple of 8 puts no edge inside
  // the block.
  if (ix % 8 != 0) g_dsp.FilterVerticalEdge(m->QIndex, area + 2 + ((-ix) & 7), 16);
  if (iy % 8 != 0) g_dsp.FilterHorizontalEdge(m->QIndex, area + 16 * (2 + ((-iy) & 7)), 16);
  return area + 34;
}

template <bool Filtered>
uint32_t FourBlocks(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v, uint32_t out[4]) {
  uint32_t sum = 0;
  for (int b = 0; b < 4; ++b) {
    const uint8_t* s = src + (b >> 1) * 8 * m->FrameWidth + (b & 1) * 8;
    const uint8_t* r = ref + (b >> 1) * 8 * m->YStride + (b & 1) * 8;
    out[b] = Filtered ? BlockErrorFiltered(m, s, r, v) : BlockErrorAtVector(m, s, r, v);
    sum += out[b];
  }
  return sum;
}

}  // namespace

// Site offsets depend on yStride, so another stride needs this call again. It also resets the
// stages and error routine, so alternatives such as StepSearch4 must be installed afterwards. Cost
// tables, candidates and QIndex are not set here.
void SetupMotionSearch(MotionSearch* m, int frameWidth, int yStride, const EncoderDsp* dsp) {
  m->FrameWidth = frameWidth;
  m->YStride = yStride;
  m->Dsp = dsp;
  for (int i = 0; i < 5; ++i) {
    const int s = 16 >> i;
    const int eight[8][2] = {{-s, -s}, {0, -s}, {s, -s}, {-s, 0}, {s, 0}, {-s, s}, {0, s}, {s, s}};
    const int four[4][2] = {{0, -s}, {-s, 0}, {s, 0}, {0, s}};
    for (int k = 0; k < 8; ++k) m->EightPointSites[i][k] = {eight[k][0], eight[k][1], eight[k][1] * yStride + eight[k][0]};
    for (int k = 0; k < 4; ++k) m->FourPointSites[i][k] = {four[k][0], four[k][1], four[k][1] * yStride + four[k][0]};
  }
  m->EightPointSteps = 5;
  m->FourPointSteps = 5;
  // Straight neighbours come before diagonals and so win ties in RefineFractional.
  const int refine[8][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (int k = 0; k < 8; ++k) m->RefineSites[k] = {refine[k][0], refine[k][1], refine[k][1] * yStride + refine[k][0]};
  m->Stage1 = StepSearch8;
  m->Stage2 = RefineFractional;
  m->Stage3 = RefineFractional;
  m->MbError = FourBlockError;
}

// The reference position is kept as an offset, so it serves whichever plane is passed to a search.
void SetSearchMacroblock(MotionSearch* m, const uint8_t* sourceY, int row, int col) {
  m->Source = sourceY + row * 16 * m->FrameWidth + col * 16;
  m->ReferenceOffset = row * 16 * m->YStride + col * 16;
}

// Adds a price for the difference from the predicted vector, then a share that grows with price
// and error. With e = 1000 and a table sum of 256, total is 1064, the share is 256 x 1064 >> 14 =
// 16, and the result is 1080.
uint32_t VectorCostOf(const MotionSearch* m, int mode, int x, int y, uint32_t e) {
  const MotionVector p = PredictedOf(m, mode);
  // Deltas beyond what a vector can code are costed as the longest one.
  const int dx = std::clamp(x - p.x, -255, 255), dy = std::clamp(y - p.y, -255, 255);
  const uint32_t c = m->CostX[dx + 255] + m->CostY[dy + 255];
  uint32_t total = e + c / 4;
  return total + ((c * total) >> 14);
}

// The first pointer rounds toward zero and the second steps away from it: x = 5 gives pixels 1 and
// 2, x = -5 gives -1 and -2. Without a fraction both are equal.
void SubpelPointers(const uint8_t* ref, int stride, MotionVector v, const uint8_t** p1, const uint8_t** p2) {
  const uint8_t* a = ref + v.x / 4 + (v.y / 4) * stride;
  const uint8_t* b = a;
  if (v.x & 3) b += v.x > 0 ? 1 : -1;
  if (v.y & 3) b += v.y > 0 ? stride : -stride;
  *p1 = a;
  *p2 = b;
}

uint32_t BlockErrorAtVector(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v) {
  const uint8_t *p1, *p2;
  SubpelPointers(ref, m->YStride, v, &p1, &p2);
  if (!(v.x & 3) && !(v.y & 3)) return m->Dsp->DiffVariance8x8(src, m->FrameWidth, p1, m->YStride);
  alignas(16) uint8_t pred[64];
  m->Dsp->PredictBilinear8(p1, p2, pred, m->YStride, (v.x & 3) * 2, (v.y & 3) * 2);
  return m->Dsp->DiffVariance8x8(src, m->FrameWidth, pred, 8);
}

// Measures on a filtered copy, leaving the reference unchanged; neighbour steps therefore use the
// copy's pitch of 16.
uint32_t BlockErrorFiltered(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v) {
  alignas(16) uint8_t area[16 * 16];
  const uint8_t* p1 = FetchFiltered(m, ref, v, area);
  if (!(v.x & 3) && !(v.y & 3)) return m->Dsp->DiffVariance8x8(src, m->FrameWidth, p1, 16);
  const uint8_t* p2 = p1;
  if (v.x & 3) p2 += v.x > 0 ? 1 : -1;
  if (v.y & 3) p2 += v.y > 0 ? 16 : -16;
  alignas(16) uint8_t pred[64];
  m->Dsp->PredictBilinear8(p1, p2, pred, 16, (v.x & 3) * 2, (v.y & 3) * 2);
  return m->Dsp->DiffVariance8x8(src, m->FrameWidth, pred, 8);
}

uint32_t FourBlockError(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v, uint32_t out[4]) {
  return FourBlocks<false>(m, src, ref, v, out);
}

uint32_t FourBlockErrorFiltered(const MotionSearch* m, const uint8_t* src, const uint8_t* ref, MotionVector v,
                                uint32_t out[4]) {
  return FourBlocks<true>(m, src, ref, v, out);
}

uint32_t StepSearch8(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                     const uint8_t** best, int size) {
  return StepSearch<8>(m, mode, src, ref, v, best, m->EightPointSites, m->EightPointSteps, size);
}

uint32_t StepSearch4(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                     const uint8_t** best, int size) {
  return StepSearch<4>(m, mode, src, ref, v, best, m->FourPointSites, m->FourPointSteps, size);
}

// Tries 31 x 31 = 961 positions in frames narrower than 480, otherwise 63 x 63 = 3969. Unlike the
// step search, it charges the zero displacement its price too. The window is not clipped to the
// picture.
uint32_t ExhaustiveSearch(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                          const uint8_t** best, int size) {
  const int reach = m->FrameWidth < 480 ? 15 : 31;
  uint32_t bestCost = UINT32_MAX;
  int bx = 0, by = 0;
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx) {
      const uint8_t* p = ref + dy * m->YStride + dx;
      uint32_t total = VectorCostOf(m, mode, dx * 4, dy * 4, WholeError(m, src, p, size, kNoExit));
      if (total < bestCost) {
        bestCost = total;
        bx = dx;
        by = dy;
      }
    }
  v->x = static_cast<int16_t>(bx * 4);
  v->y = static_cast<int16_t>(by * 4);
  *best = ref + by * m->YStride + bx;
  return bestCost;
}

// Tests the eight neighbours at 1 << shift quarter pixels: shift 1 moves by half a pixel, shift 0
// by a quarter. *best must enter as the cost of *v, which changes only if a neighbour is cheaper.
void RefineFractional(const MotionSearch* m, int mode, const uint8_t* src, const uint8_t* ref, MotionVector* v,
                      int size, uint32_t* best, int shift) {
  const int blocks = size == 16 ? 4 : 1;
  const int srcOff[4] = {0, 8, 8 * m->FrameWidth, 8 * m->FrameWidth + 8};
  const int refOff[4] = {0, 8, 8 * m->YStride, 8 * m->YStride + 8};
  int chosen = -1;
  for (int i = 0; i < 8; ++i) {
    const SearchSite& s = m->RefineSites[i];
    // Built from the unchanged *v; moving it inside the loop would shift the later neighbours.
    const MotionVector c{static_cast<int16_t>(v->x + (s.dx * (1 << shift))),
                         static_cast<int16_t>(v->y + (s.dy * (1 << shift)))};
    uint32_t e = 0;
    for (int b = 0; b < blocks; ++b) {
      const uint8_t *p1, *p2;
      SubpelPointers(ref + refOff[b], m->YStride, c, &p1, &p2);
      e += m->Dsp->SubpelSad8x8(src + srcOff[b], m->FrameWidth, p1, p2, m->YStride, (c.x & 3) * 2, (c.y & 3) * 2,
                                kNoExit);
    }
    const uint32_t total = VectorCostOf(m, mode, c.x, c.y, e);
    if (total < *best) {
      *best = total;
      chosen = i;
    }
  }
  if (chosen >= 0) {
    v->x = static_cast<int16_t>(v->x + m->RefineSites[chosen].dx * (1 << shift));
    v->y = static_cast<int16_t>(v->y + m->RefineSites[chosen].dy * (1 << shift));
  }
}

namespace {

uint32_t SearchMb(const MotionSearch* m, SearchStageFn stage1, int mode, const uint8_t* refY, MotionVector* v,
                  uint32_t out[4]) {
  const uint8_t* ref = refY + m->ReferenceOffset;
  const uint8_t* bestPtr = ref;
  uint32_t best = stage1(m, mode, m->Source, ref, v, &bestPtr, 16);
  // Costs are unsigned and a neighbour must be strictly cheaper, so nothing can improve on 0.
  if (best != 0) m->Stage2(m, mode, m->Source, ref, v, 16, &best, 1);
  if (best != 0) m->Stage3(m, mode, m->Source, ref, v, 16, &best, 0);
  g_dsp.EndSimd();
  // The search cost includes the vector price, so the error is measured again without it.
  return m->MbError(m, m->Source, ref, *v, out);
}

uint32_t SearchBlock(const MotionSearch* m, SearchStageFn stage1, const uint8_t* refY, int block, MotionVector* v) {
  const uint8_t* src = m->Source + (block >> 1) * 8 * m->FrameWidth + (block & 1) * 8;
  const uint8_t* ref = refY + m->ReferenceOffset + (block >> 1) * 8 * m->YStride + (block & 1) * 8;
  const uint8_t* bestPtr = ref;
  // Block vectors are always costed against the previous frame's candidates.
  uint32_t best = stage1(m, 2, src, ref, v, &bestPtr, 8);
  if (best != 0) m->Stage2(m, 2, src, ref, v, 8, &best, 1);
  if (best != 0) m->Stage3(m, 2, src, ref, v, 8, &best, 0);
  // Uses the unfiltered measure whatever routine MbError holds.
  return BlockErrorAtVector(m, src, ref, *v);
}

}  // namespace

uint32_t SearchMbStep(const MotionSearch* m, int mode, const uint8_t* refY, MotionVector* v, uint32_t out[4]) {
  return SearchMb(m, m->Stage1, mode, refY, v, out);
}

// Replaces only the first stage; the refinement rounds stay those set in the MotionSearch.
uint32_t SearchMbExhaustive(const MotionSearch* m, int mode, const uint8_t* refY, MotionVector* v, uint32_t out[4]) {
  return SearchMb(m, ExhaustiveSearch, mode, refY, v, out);
}

// Blocks are numbered 0 to 3, left to right and then down, within the macroblock last placed by
// SetSearchMacroblock.
uint32_t SearchBlockStep(const MotionSearch* m, const uint8_t* refY, int block, MotionVector* v) {
  return SearchBlock(m, m->Stage1, refY, block, v);
}

uint32_t SearchBlockExhaustive(const MotionSearch* m, const uint8_t* refY, int block, MotionVector* v) {
  return SearchBlock(m, ExhaustiveSearch, refY, block, v);
}

}  // namespace vtl::vp6
