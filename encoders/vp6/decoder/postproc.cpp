/*
 * Runs the display filters on a decoded picture: a level picks a chain in PostprocessFrame, which
 * reads LastFrame and writes PostprocFrame. DeblockFrame smooths block edges and, along the way,
 * sums an activity figure per 8 x 8 block into the shared PostprocState; DeringFrame later picks
 * its smoothing strength from those sums, so it has to follow a DeblockFrame of the same picture.
 * Noise comes last, on luma. The inner loops are called mostly through the g_postproc slots.
 * InitPostprocThresholds has to run first, because the deblocking steps and the prebuilt smoothing
 * weights are zero until then.
 */
#include "decoder/postproc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

#include "common/tables.h"
#include "decoder/decoder.h"

namespace vtl::vp6 {

// Zero until InitPostprocThresholds fills it. A step of zero makes both tests in AdaptiveEdge
// fail, which leaves just the tent correction.
int32_t DeblockStepTable[64];

// Peak of the edge correction by quantiser index. It falls from 15 to 0 as the index rises, and at
// 0 the tent table is all zero, so the correction leaves edges as they are.
const int32_t TentLimitTable[64] = {15, 15, 15, 15, 10, 10, 10, 10, 10, 10, 10, 10, 10, 9, 8, 8, 8, 8, 8, 8, 8, 8,
                                    8,  8,  8,  7,  7,  7,  7,  7,  7,  7,  6,  6,  6,  6, 5, 5, 5, 5, 5, 4, 4, 4,
                                    4,  4,  4,  3,  3,  3,  3,  3,  3,  2,  2,  2,  2,  2, 1, 1, 1, 0, 0, 0};

const int32_t DeringThresholdTable[64] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6,
                                          6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 5,
                                          5, 5, 5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 0, 0, 0, 0, 0};

// Weight for neighbours that differ very strongly. A negative value pushes the pixel away from
// such a neighbour, which sharpens instead of blurring across a real edge; from index 40 on the
// weight is 0.
const int32_t DeringFarWeightTable[64] = {-12, -11, -10, -10, -9, -9, -9, -9, -6, -6, -6, -6, -6, -6, -6, -6,
                                          -4,  -4,  -4,  -4,  -4, -4, -4, -4, -2, -2, -2, -2, -2, -2, -2, -2,
                                          -2,  -2,  -2,  -2,  -2, -2, -2, -2, 0,  0,  0,  0,  0,  0,  0,  0,
                                          0,   0,   0,   0,   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

namespace {

inline uint8_t Clip(int v) { return Clamp255(v); }
inline int Abs(int v) { return v < 0 ? -v : v; }

// One line of ten pixels across a block edge: x[-5..-1] before it, x[0..4] after it. in and out
// point at x[0]. With writeAll the eight pixels x[-4..3] are written in both cases (the
// correction case copies the six it leaves alone); otherwise the correction case writes only
// x[-1] and x[0]. Returns the two side activities.
inline void AdaptiveEdge(const uint8_t* in, int is, uint8_t* out, int os, int v, int f, const int32_t* tent,
                         bool writeAll, int* a1, int* a2) {
  // The ten pixels are copied out before anything is written, since the vertical-edge callers pass
  // the same address as in and out.
  int x[10];
  for (int j = 0; j < 10; ++j) x[j] = in[(j - 5) * is];
  // Four absolute differences per side, so each activity lies in 0..1020; FilterBlockRowEdgesPlain
  // caps it at 255 before summing.
  const int A1 = Abs(x[0] - x[1]) + Abs(x[1] - x[2]) + Abs(x[2] - x[3]) + Abs(x[3] - x[4]);
  const int A2 = Abs(x[5] - x[6]) + Abs(x[6] - x[7]) + Abs(x[7] - x[8]) + Abs(x[8] - x[9]);
  *a1 = A1;
  *a2 = A2;
  // Both sides quiet and a small step across the edge: likely a coding step, so it is spread over
  // eight pixels. Otherwise just the two edge pixels move.
  if (A1 < f && A2 < f && Abs(x[5] - x[4]) < v) {
    // Repeat the end pixels three more on each side: y[j] for j = -8..7 at index j + 8.
    int y[16];
    // Index j + 8 maps to x[j + 5]: entries 0..3 all repeat x[0] and 12..15 repeat x[9], so the
    // seven-tap window below stays inside y.
    for (int j = 0; j < 16; ++j) y[j] = x[std::clamp(j - 3, 0, 9)];
    for (int n = -4; n <= 3; ++n) {
      const int k = n + 8;
      // The weights add up to 8, so the result is a rounded average and needs no clipping. With
      // 100 on the left and 104 on the right, the pixels from x[-4] to x[0] become 100, 101, 101,
      // 102 and 103.
      const int s = y[k - 3] + y[k - 2] + y[k - 1] + 2 * y[k] + y[k + 1] + y[k + 2] + y[k + 3] + 4;
      out[n * os] = static_cast<uint8_t>(s >> 3);
    }
    return;
  }
  // The index stays within -127..128, inside the table's -256..255. With limit 15, a step from 100
  // to 120 gives (60 - 20 + 4) >> 3 = 5 and the edge becomes 105 and 115; a step of 160 gives
  // index 40, where the tent is back at 0, so a real edge survives.
  const int a = tent[(3 * (x[5] - x[4]) + (x[3] - x[6]) + 4) >> 3];
  if (writeAll) {
    // Copies all eight pixels because out is another picture in this case; the two corrected
    // pixels are then written over the copy, so this has to come first.
    for (int n = -4; n <= 3; ++n) out[n * os] = static_cast<uint8_t>(x[n + 5]);
  }
  out[-os] = Clip(x[4] + a);
  out[0] = Clip(x[5] - a);
}

// Corrects one line of four pixels in place, p1 p0 | q0 q1. When both sides are flat the outer
// pixels move by half the correction as well. With 100 100 | 108 108 and a limit of at least 3, a
// is 28 >> 3 = 3 and the line becomes 101 103 105 107.
inline void SimpleLine(uint8_t* p1, uint8_t* p0, uint8_t* q0, uint8_t* q1, const int32_t* tent) {
  const bool flat = Abs(*p1 - *p0) <= 1 && Abs(*q1 - *q0) <= 1;
  int d = 3 * (*q0 - *p0);
  if (!flat) d += *p1 - *q1;
  const int a = tent[(d + 4) >> 3];
  const int np0 = *p0 + a, nq0 = *q0 - a;
  if (flat) {
    *p1 = Clip(*p1 + (a >> 1));
    *q1 = Clip(*q1 - (a >> 1));
  }
  *p0 = Clip(np0);
  *q0 = Clip(nq0);
}

// Weight of a neighbour pair by its signed difference (index difference + 255).
template <bool Strong>
void BuildSmoothWeights(int thr, int far, int16_t* w) {
  // Four neighbours at no more than 32 each cannot exceed the total of 128 that AdaptiveSmooth
  // shares out, so the centre weight never goes negative. A threshold of 0 makes the cap 0.
  const int cap = std::min(3 * thr, Strong ? 32 : 24);
  for (int diff = -255; diff <= 255; ++diff) {
    const int d = Abs(diff);
    const int t = Strong ? thr + 32 - d : thr + 32 - 2 * d;
    // The weight is capped for small differences, then falls to 0, stays 0 for a while and ends at
    // far. Strong with threshold 9 has cap 27: difference 10 gives 27, 20 gives 21, 50 gives 0 and
    // 106 gives far. The light form falls twice as fast.
    w[diff + 255] = static_cast<int16_t>(t < -64 ? far : t < 0 ? 0 : std::min(t, cap));
  }
}

// Weights for the deringing thresholds, built once per process.
int16_t g_smoothWeights[2][64][511];

// Smooths one 8 x 8 block, weighting each pixel's four direct neighbours by how close they are in
// value. It reads one pixel beyond the block on each side, so blocks at the picture edge need
// filled borders.
template <bool Strong>
void AdaptiveSmooth(const uint8_t* src, uint8_t* dst, int stride, int q, const int32_t* thresholds) {
  q &= 63;
  int16_t local[511];
  const int16_t* W = g_smoothWeights[Strong][q];
  // The prebuilt weights belong to DeringThresholdTable and are recognised by its address; another
  // threshold table gets its weights built on the stack for each block, which is much slower.
  if (thresholds != DeringThresholdTable) {
    BuildSmoothWeights<Strong>(thresholds[q], DeringFarWeightTable[q], local);
    W = local;
  }
  // Moves the pointer to difference 0, so that signed differences from -255 to 255 index it
  // directly.
  W += 255;
  // V[r][c] is the weight between rows r - 1 and r, H[r][c] between columns c - 1 and c.
  // Neighbouring pixels share them, and all are taken before the first write, so they come from
  // unfiltered pixels of the block even when src equals dst.
  int V[9][8], H[8][9];
  for (int r = 0; r <= 8; ++r) {
    const uint8_t* a = src + (r - 1) * stride;
    const uint8_t* b = a + stride;
    for (int c = 0; c < 8; ++c) V[r][c] = W[a[c] - b[c]];
  }
  for (int r = 0; r < 8; ++r) {
    const uint8_t* a = src + r * stride;
    for (int c = 0; c <= 8; ++c) H[r][c] = W[a[c - 1] - a[c]];
  }
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = src + r * stride;
    // A row is collected here first, so that in an in-place call the left neighbour is still read
    // unfiltered. The row above has by then been replaced by its result.
    uint8_t outRow[8];
    for (int c = 0; c < 8; ++c) {
      const int wl = H[r][c], wr = H[r][c + 1], wu = V[r][c], wd = V[r + 1][c];
      // The five weights total 128. A pixel of 100 among four neighbours of 104 at weight 27 gives
      // (108 * 104 + 20 * 100 + 64) >> 7 = 103. Clipping is needed because negative weights can
      // overshoot.
      const int s = wl * row[c - 1] + wr * row[c + 1] + wu * row[c - stride] + wd * row[c + stride] +
                    (128 - wl - wr - wu - wd) * row[c];
      outRow[c] = Clip((s + 64) >> 7);
    }
    std::memcpy(dst + r * stride, outRow, 8);
  }
}

uint32_t NextRandom(PostprocState* s) {
  // Relies on unsigned wrap-around. The state starts at 1, so the noise sequence repeats exactly
  // for the same series of calls.
  s->RandomState = s->RandomState * 1103515245u + 12345u;
  return (s->RandomState >> 16) & 0x7fff;
}

}  // namespace

// ---- Plain routines -----------------------------------------------------------------------

void SimpleFilterVerticalEdgePlain(PostprocState*, uint8_t* p, int stride, const int32_t* tent) {
  // The edge lies between p + 1 and p + 2, hence the caller's start two columns left of it.
  for (int r = 0; r < 8; ++r, p += stride) SimpleLine(p, p + 1, p + 2, p + 3, tent);
}

void SimpleFilterHorizontalEdgePlain(PostprocState*, uint8_t* p, int stride, const int32_t* tent) {
  for (int c = 0; c < 8; ++c, ++p) SimpleLine(p - 2 * stride, p - stride, p, p + stride, tent);
}

void AdaptiveSmoothLightPlain(PostprocState*, const uint8_t* src, uint8_t* dst, int stride, int q,
                              const int32_t* thresholds) {
  AdaptiveSmooth<false>(src, dst, stride, q, thresholds);
}

void AdaptiveSmoothStrongPlain(PostprocState*, const uint8_t* src, uint8_t* dst, int stride, int q,
                               const int32_t* thresholds) {
  AdaptiveSmooth<true>(src, dst, stride, q, thresholds);
}

void FilterBlockRowEdgesPlain(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int B, int above,
                              const int32_t* steps) {
  // The activity limit is three quarters of the step: a step of 20 allows activities below 15.
  const int v = steps[s->FilterQIndex & 63], f = (3 * v) >> 2;
  int32_t* act = s->BlockActivity;
  for (int c = 0; c < B; ++c) {
    int a1, a2;
    for (int x = 8 * c; x < 8 * c + 8; ++x) {
      // Filters the edge on top of this block row, writing rows -4..3. The pixels above the edge
      // count towards the block above, those below towards the block in this row.
      AdaptiveEdge(src + x, stride, dst + x, stride, v, f, s->TentCentre, true, &a1, &a2);
      act[above + c] += std::min(a1, 255);
      act[above + B + c] += std::min(a2, 255);
    }
    // Vertical edges are done one block row late, in place in dst: rows -8..-1 are complete only
    // now that the edge below them is filtered. The line reaches column 8 * c + 4, which is why
    // block c's horizontal edge comes first.
    if (c > 0)
      for (int r = -8; r < 0; ++r) {
        uint8_t* p = dst + r * stride + 8 * c;
        AdaptiveEdge(p, 1, p, 1, v, f, s->TentCentre, false, &a1, &a2);
        // An inner block collects 8 lines from each of its four edges, so its sum can reach 32 *
        // 255 = 8160; the thresholds in DeringFrame are on this scale.
        act[above + c - 1] += std::min(a1, 255);
        act[above + c] += std::min(a2, 255);
      }
  }
}

int32_t* BuildTentTablePlain(PostprocState* s, int t) {
  std::memset(s->TentTable, 0, sizeof(s->TentTable));
  s->TentCentre = s->TentTable + 256;
  for (int x = -256; x < 256; ++x) {
    const int ax = Abs(x);
    // Rises to t at distance t and is back at 0 at 2 * t. With t = 10, arguments 5, 10, 15 and 20
    // give 5, 10, 5 and 0; negative arguments give the negated values.
    const int mag = std::max(0, t - Abs(ax - t));
    s->TentCentre[x] = x < 0 ? -mag : mag;
  }
  return s->TentCentre;
}

void ClampLumaPlain(int low, int high, const FrameBuffer* a, FrameBuffer* b) {
  uint8_t lut[256];
  // high is a distance from 255, not a level: low 16 and high 20 turn 10 into 16 and 240 into 235.
  for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(i > 255 - high ? 255 - high : (i < low ? low : i));
  for (int y = 0; y < a->YHeight; ++y) {
    const uint8_t* s = a->YPlane + static_cast<ptrdiff_t>(y) * a->YStride;
    // Both pictures are walked with the stride of a, so b needs the same layout. It may be the
    // same picture, since each pixel is read before it is written.
    uint8_t* d = b->YPlane + static_cast<ptrdiff_t>(y) * a->YStride;
    for (int x = 0; x < a->YWidth; ++x) d[x] = lut[s[x]];
  }
}

void AddNoisePlain(PostprocState* s, uint8_t* p, int w, int h, int stride, int q) {
  if (w <= 0 || h <= 0) return;
  if (s->NoiseQIndex != q) {
    // The spread runs from 1.8 at index 0 down to 1 at index 63, so coarser pictures get stronger
    // grain.
    const double sigma = 1 + (63 - q) * 0.012698412698412698;
    int n = 0;
    for (int v = -32; v < 32 && n < 256; ++v) {
      // Each value fills a share of the 256 entries matching its probability. At index 63, the
      // values -3..3 get 1, 14, 62, 102, 62, 14 and 1 entries, exactly 256. Limiting n covers
      // cases where rounding would give more.
      const int count = static_cast<int>(std::floor(256 * GaussianDensity(sigma, 0, v) + 0.5));
      for (int j = 0; j < count && n < 256; ++j) s->NoiseTable[n++] = static_cast<int8_t>(v);
    }
    for (; n < 256; ++n) s->NoiseTable[n] = 0;
    s->NoiseQIndex = q;
  }
  // One row of noise values serves every row from a random offset, so rows of any width are
  // covered.
  const int need = w + 255;
  // The row grows but never shrinks. The new one is allocated before the old is released, so a
  // failed allocation skips the noise and leaves the state usable.
  if (s->NoiseRowSize < need) {
    auto* row = new (std::nothrow) uint8_t[static_cast<size_t>(need)];
    if (!row) return;
    delete[] s->NoiseRow;
    s->NoiseRow = row;
    s->NoiseRowSize = need;
  }
  auto* r = reinterpret_cast<int8_t*>(s->NoiseRow);
  // Drawn anew on each call, so the grain differs from picture to picture even when the quantiser
  // stays the same.
  for (int i = 0; i < need; ++i) r[i] = s->NoiseTable[NextRandom(s) & 255];
  // The table was filled in ascending order, so entry 0 holds the most negative value and its
  // negation is the largest magnitude.
  const int m = -s->NoiseTable[0];
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p + static_cast<ptrdiff_t>(y) * stride;
    const int o = static_cast<int>(NextRandom(s) & 255);
    // The largest index is 255 + w - 1, the last of the need entries.
    for (int i = 0; i < w; ++i) row[i] = static_cast<uint8_t>(std::clamp<int>(row[i], m, 255 - m) + r[o + i]);
  }
}

// ---- Tables and slots ---------------------------------------------------------------------

const PostprocRoutines& PlainPostprocRoutines() {
  static const PostprocRoutines k = {SimpleFilterVerticalEdgePlain,
                                     SimpleFilterHorizontalEdgePlain,
                                     AdaptiveSmoothLightPlain,
                                     AdaptiveSmoothStrongPlain,
                                     FilterBlockRowEdgesPlain,
                                     BuildTentTablePlain,
                                     ClampLumaPlain,
                                     AddNoisePlain};
  return k;
}

// Filled during static initialisation, so the slots can be called even before
// InitPostprocThresholds.
PostprocRoutines g_postproc = PlainPostprocRoutines();

void InstallPostprocRoutines() { g_postproc = PlainPostprocRoutines(); }

void InitPostprocThresholds() {
  // Runs ahead of the loop, which reads DcQuant. A quantiser step of 40 gives a deblocking step of
  // 22.
  InitCodecTables();
  for (int q = 0; q < 64; ++q) {
    DeblockStepTable[q] = DcQuant[q] / 2 + 2;
    BuildSmoothWeights<false>(DeringThresholdTable[q], DeringFarWeightTable[q], g_smoothWeights[0][q]);
    BuildSmoothWeights<true>(DeringThresholdTable[q], DeringFarWeightTable[q], g_smoothWeights[1][q]);
  }
  InstallPostprocRoutines();
}

double GaussianDensity(double sigma, double mean, double x) {
  const double d = x - mean;
  // The normal distribution's density; sigma must not be 0.
  return std::exp(-d * d / (2 * sigma * sigma)) / (sigma * std::sqrt(2 * std::numbers::pi));
}

void CopyBlock8x8(const uint8_t* src, uint8_t* dst, int stride) {
  // DeringFrame runs in place, so quiet blocks end here; memcpy must not be given overlapping
  // ranges.
  if (src == dst) return;
  for (int r = 0; r < 8; ++r) std::memcpy(dst + r * stride, src + r * stride, 8);
}

// ---- State --------------------------------------------------------------------------------

void DestroyPostprocState(DecoderInstance* d) {
  if (!d) return;
  FreeFrameBuffer(&d->PostprocFrame);
  delete d->Postproc;
  // PostprocessFrame tests this pointer and builds a new state when it is null.
  d->Postproc = nullptr;
}

int CreatePostprocState(DecoderInstance* d) {
  auto* s = new (std::nothrow) PostprocState();
  if (!s) return -1;
  s->NoiseQIndex = -1;
  // Stored before the allocations below, so that DestroyPostprocState can release a half-built
  // state. An older state is not released here; the caller has to destroy it first.
  d->Postproc = s;
  const int total = d->TotalBlocks;
  s->ActivityCount = total;
  s->BlockActivity = new (std::nothrow) int32_t[static_cast<size_t>(std::max(total, 1))]();
  if (!s->BlockActivity || AllocateFrameBuffer(&d->PostprocFrame, d->FrameWidth, d->FrameHeight, kBorder) != 0) {
    DestroyPostprocState(d);
    return -2;
  }
  return 0;
}

// ---- Deblocking ---------------------------------------------------------------------------

void FilterLastRowEdges(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int B, int,
                        const int32_t* steps) {
  // The limit grows with the square of the step, unlike in FilterBlockRowEdgesPlain: a step of 20
  // gives 37 here against 15 there. The activities measured here are dropped and do not reach
  // BlockActivity.
  const int v = steps[s->FilterQIndex & 63], f = (3 * v * v) >> 5;
  for (int c = 1; c < B; ++c)
    for (int r = 0; r < 8; ++r) {
      int a1, a2;
      AdaptiveEdge(src + r * stride + 8 * c, 1, dst + r * stride + 8 * c, 1, v, f, s->TentCentre, false, &a1, &a2);
    }
}

void DeblockPlane(PostprocState* s, int b0, int B, int R, const uint8_t* src, uint8_t* dst, const int32_t* steps,
                  int stride) {
  if (B <= 0 || R <= 0) return;
  // The edge loop writes rows 4 to 8 * R - 5, so the first and last four rows are copied. Whole
  // strides are copied with one offset for both pictures, which therefore need equal strides.
  for (int r = 0; r < 4; ++r) std::memcpy(dst + r * stride, src + r * stride, static_cast<size_t>(stride));
  for (int r = 1; r < R; ++r)
    g_postproc.FilterBlockRowEdges(s, src + 8 * r * stride, dst + 8 * r * stride, stride, B, b0 + (r - 1) * B, steps);
  for (int r = 8 * R - 4; r < 8 * R; ++r) std::memcpy(dst + r * stride, src + r * stride, static_cast<size_t>(stride));
  const int last = 8 * (R - 1);
  // No edge follows below the last block row, so its vertical edges are filtered here, after the
  // copy above that would otherwise overwrite them.
  FilterLastRowEdges(s, src + last * stride, dst + last * stride, stride, B, b0 + (R - 1) * B, steps);
}

void DeblockFrame(DecoderInstance* d, const FrameBuffer* src, FrameBuffer* dst) {
  PostprocState* s = d->Postproc;
  const int B = src->YWidth / 8, R = src->YHeight / 8, N = B * R;
  // The sums accumulate, so they are cleared for each picture. For 320 x 240, N is 1200: U starts
  // at 1200, V at 1500, and 1800 entries are cleared, or fewer if the state holds fewer.
  const int clear = std::min(N + 2 * (N / 4), s->ActivityCount);
  std::memset(s->BlockActivity, 0, sizeof(int32_t) * static_cast<size_t>(std::max(clear, 0)));
  BuildTentTablePlain(s, TentLimitTable[s->FilterQIndex & 63]);
  DeblockPlane(s, 0, B, R, src->YPlane, dst->YPlane, DeblockStepTable, src->YStride);
  DeblockPlane(s, N, B / 2, R / 2, src->UPlane, dst->UPlane, DeblockStepTable, src->UVStride);
  DeblockPlane(s, N + N / 4, B / 2, R / 2, src->VPlane, dst->VPlane, DeblockStepTable, src->UVStride);
}

void SimpleDeblockFrame(DecoderInstance* d, const FrameBuffer* src, FrameBuffer* dst) {
  PostprocState* s = d->Postproc;
  // The strength follows the instance's AvgQIndex, not the FilterQIndex that DeblockFrame uses. No
  // activity is measured, so deringing cannot follow this filter.
  const int32_t* tent = g_postproc.BuildTentTable(s, TentLimitTable[d->AvgQIndex & 63]);
  for (int plane = 0; plane < 3; ++plane) {
    const int W = plane ? src->UVWidth : src->YWidth, H = plane ? src->UVHeight : src->YHeight;
    const int stride = plane ? src->UVStride : src->YStride;
    const uint8_t* sp = plane == 0 ? src->YPlane : plane == 1 ? src->UPlane : src->VPlane;
    uint8_t* dp = plane == 0 ? dst->YPlane : plane == 1 ? dst->UPlane : dst->VPlane;
    const int B = W / 8, R = H / 8;
    for (int r = 0; r < R; ++r) {
      // Copied just before filtering, since the edge filters work in place. The horizontal edge
      // also changes the last two rows of the block row above, whose vertical edges are finished
      // by then.
      for (int y = 8 * r; y < 8 * r + 8; ++y)
        std::memcpy(dp + y * stride, sp + y * stride, static_cast<size_t>(stride));
      uint8_t* row = dp + 8 * r * stride;
      if (r > 0) g_postproc.SimpleFilterHorizontalEdge(s, row, stride, tent);
      for (int c = 1; c < B; ++c) {
        g_postproc.SimpleFilterVerticalEdge(s, row + 8 * c - 2, stride, tent);
        if (r > 0) g_postproc.SimpleFilterHorizontalEdge(s, row + 8 * c, stride, tent);
      }
    }
  }
}

// ---- Deringing ----------------------------------------------------------------------------

void DeringFrame(DecoderInstance* d, const FrameBuffer* src, FrameBuffer* dst) {
  PostprocState* s = d->Postproc;
  const int q = s->FilterQIndex & 63;
  const int32_t* act = s->BlockActivity;
  const bool strongest = s->ChainLevel >= 6;
  const int B = d->BlocksAcross, R = d->BlocksDown;
  // With a state sized for a smaller picture the activity indices would run past the array, so the
  // picture is left without deringing.
  if (B * R * 3 / 2 > s->ActivityCount) return;
  // Counts through luma, U and V blocks in the same order in which DeblockFrame laid out the sums.
  int k = 0;
  const int ys = src->YStride;
  for (int br = 0; br < R; ++br)
    for (int bc = 0; bc < B; ++bc, ++k) {
      const uint8_t* sb = src->YPlane + 8 * br * ys + 8 * bc;
      uint8_t* db = dst->YPlane + 8 * br * ys + 8 * bc;
      const int a = act[k];
      // An activity of 3000 gets one strong pass at level 5; from level 6 on, a neighbour above
      // 5760 adds two more passes in place. At 2500 it is one strong pass at either level, at 500
      // a light one, and at 300 the block is copied.
      if (strongest && a > 2880) {
        g_postproc.AdaptiveSmoothStrong(s, sb, db, ys, q, DeringThresholdTable);
        const bool busyNeighbour = (bc > 0 && act[k - 1] > 5760) || (bc < B - 1 && act[k + 1] > 5760) ||
                                   (br < R - 1 && act[k + B] > 5760) || (br > 0 && act[k - B] > 5760);
        if (busyNeighbour) {
          g_postproc.AdaptiveSmoothStrong(s, db, db, ys, q, DeringThresholdTable);
          g_postproc.AdaptiveSmoothStrong(s, db, db, ys, q, DeringThresholdTable);
        }
      } else if (a > 2304) {
        g_postproc.AdaptiveSmoothStrong(s, sb, db, ys, q, DeringThresholdTable);
      } else if (a > 384) {
        g_postproc.AdaptiveSmoothLight(s, sb, db, ys, q, DeringThresholdTable);
      } else {
        CopyBlock8x8(sb, db, ys);
      }
    }
  // The chroma stride is taken as half the luma stride, so both frame buffers have to be laid out
  // that way.
  const int cs = static_cast<int>(static_cast<unsigned>(ys) >> 1);
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* sp = plane ? src->VPlane : src->UPlane;
    uint8_t* dp = plane ? dst->VPlane : dst->UPlane;
    for (int br = 0; br < R / 2; ++br)
      for (int bc = 0; bc < B / 2; ++bc, ++k) {
        const uint8_t* sb = sp + 8 * br * cs + 8 * bc;
        uint8_t* db = dp + 8 * br * cs + 8 * bc;
        const int a = act[k];
        // Chroma looks at the block's own activity alone; neighbours play no part.
        if (strongest && a > 5760) {
          g_postproc.AdaptiveSmoothStrong(s, sb, db, cs, q, DeringThresholdTable);
          g_postproc.AdaptiveSmoothStrong(s, db, db, cs, q, DeringThresholdTable);
          g_postproc.AdaptiveSmoothStrong(s, db, db, cs, q, DeringThresholdTable);
        } else if (a > 2304) {
          g_postproc.AdaptiveSmoothStrong(s, sb, db, cs, q, DeringThresholdTable);
        } else if (a > 384) {
          g_postproc.AdaptiveSmoothLight(s, sb, db, cs, q, DeringThresholdTable);
        } else {
          CopyBlock8x8(sb, db, cs);
        }
      }
  }
}

// ---- Chains -------------------------------------------------------------------------------

bool PostprocessFrame(DecoderInstance* d, int, int level, int q) {
  if (!d || !d->LastFrame.Block) return false;
  if (!d->Postproc || !d->PostprocFrame.Block) {
    // The state and its picture are needed together, so a leftover half is released before both
    // are created again.
    DestroyPostprocState(d);
    if (CreatePostprocState(d) != 0) return false;
  }
  PostprocState* s = d->Postproc;
  // Set before the chain starts, because DeringFrame and the deblocking routines read level and
  // index from the state.
  s->ChainLevel = level;
  s->FilterQIndex = q & 63;
  FrameBuffer* out = &d->PostprocFrame;
  const FrameBuffer* in = &d->LastFrame;
  switch (level) {
    case 0:
    // Levels 0 and 1 write nothing to PostprocFrame, yet the function still returns true.
    case 1: break;
    case 4: DeblockFrame(d, in, out); break;
    case 5:
    case 6:
      DeblockFrame(d, in, out);
      // Deringing reads one pixel beyond each block, so the borders must be filled from the
      // deblocked picture first.
      ExtendBorders(out);
      DeringFrame(d, out, out);
      // Noise is added after deringing, which would otherwise smooth it away again.
      g_postproc.AddNoise(s, out->YPlane, out->YWidth, out->YHeight, out->YStride, s->FilterQIndex);
      break;
    case 7:
      DeblockFrame(d, in, out);
      g_postproc.AddNoise(s, out->YPlane, out->YWidth, out->YHeight, out->YStride, s->FilterQIndex);
      break;
    case 8: SimpleDeblockFrame(d, in, out); break;
    default:  // 2, 3, 9 and above
      DeblockFrame(d, in, out);
      ExtendBorders(out);
      DeringFrame(d, out, out);
      break;
  }
  g_dsp.EndSimd();
  return true;
}

}  // namespace vtl::vp6
