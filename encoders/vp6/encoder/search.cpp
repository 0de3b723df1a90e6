// Error measures and motion searches of the mode decision: the errors of a macroblock or a
// block predicted at a vector (memoised per macroblock and frame), the step, exhaustive and
// fractional searches and the macroblock and block search sequences.
#include "encoder/encoder_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>

namespace vtl::vp6 {

// The macroblock's source variance: for each 8x8 luma block 64 x sum(x^2) - (sum x)^2, summed.
uint32_t mb_source_variance(const EncoderInstance* e, int r, int c) {
  return CurrentEncoderDsp().mb_source_variance(SrcY(e) + r * 16 * e->FrameWidth + c * 16, e->FrameWidth);
}

namespace {

// Error of luma block k (0..3) predicted with v from reference ref (1 previous, 2 golden), by
// the bilinear filter in every profile. kFiltered: from the reference area with the block edges
// it crosses loop-filtered where the frame filters (the area the coding pass predicts from, but
// never bicubic: the decision weighs candidates on the cheaper filter). Without it, from the
// reference as it lies (in the simple profile the two are the same).
// The luma prediction set-up of the filtered measure: the areas the coding pass's prediction
// reads (loop-filtered where the frame filters), interpolated bilinearly whatever filter the
// frame's settings choose for the coding.
inline LumaPrediction BilinearLumaPrediction(EncoderInstance* e, int ref, int r, int c, MotionVector v) {
  LumaPrediction lp = PrepareLumaPrediction(e, e->SearchStamp, ref, r, c, v);
  lp.Bicubic = 0;
  return lp;
}

template <bool kFiltered>
uint32_t BlockErrorOf(EncoderInstance* e, int ref, int r, int c, int k, MotionVector v) {
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const int x = c * 16 + (k & 1) * 8, y = r * 16 + (k >> 1) * 8;
  const uint8_t* s = SrcY(e) + y * e->FrameWidth + x;
  SubpelSource sub;
  if (!((v.x | v.y) & 3) && !(kFiltered && FilterChangesWhole(e, v, 2))) {
    // A whole-pixel vector reads the bordered reference itself where the block lies inside it.
    const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
    const int bx = x + v.x / 4, by = y + v.y / 4;
    if (bx >= -fb.Border && by >= -fb.Border && bx + 8 <= fb.YWidth + fb.Border && by + 8 <= fb.YHeight + fb.Border)
      return dsp.diff_variance_8x8(s, e->FrameWidth, fb.YPlane + by * fb.YStride + bx, fb.YStride);
  } else if (!kFiltered && subpel_pointers(ref == 2 ? e->GoldenFrame : e->LastFrame, x, y, 8, v, &sub)) {
    alignas(16) uint8_t pred8[64];
    dsp.PredictBlockBilinear8(sub.p1, sub.p2, pred8, sub.pitch, sub.xf, sub.yf);
    return dsp.diff_variance_8x8(s, e->FrameWidth, pred8, 8);
  }
  alignas(16) int16_t pred[64];
  if (!kFiltered && e->Profile != 0) {
    // The plain prediction where it reads beyond the border, through the clamped fetch.
    predict_block_plain(e, ref, r, c, k, v, pred);
    return dsp.DiffVariancePrediction8x8(s, e->FrameWidth, pred);
  }
  // Left here: the filtered area (or the clamped fetch beyond the border), from the areas kept
  // for the macroblock, interpolated bilinearly.
  PredictLumaBlock(BilinearLumaPrediction(e, ref, r, c, v), k, pred);
  return dsp.DiffVariancePrediction8x8(s, e->FrameWidth, pred);
}

// The memo of macroblock (r, c) for this frame, emptied when it holds an earlier frame's
// entries.
MacroblockMemo* MemoOf(EncoderInstance* e, int r, int c) {
  const size_t cols = static_cast<size_t>(e->FrameWidth / 16), mbs = cols * static_cast<size_t>(e->FrameHeight / 16);
  if (e->MacroblockMemos.size() != mbs) e->MacroblockMemos.assign(mbs, MacroblockMemo{});
  const size_t at = static_cast<size_t>(r) * cols + static_cast<size_t>(c);
  MacroblockMemo* m = &e->MacroblockMemos[at];
  // The decision and the frame's intra measure ask for the memos in raster order, and a
  // frame's memos do not stay in the cache from one to the other: the next one is fetched
  // while this one is used.
  if (at + 1 < mbs) __builtin_prefetch(m + 1);
  if (m->Stamp != e->SearchStamp) {
    m->Stamp = e->SearchStamp;
    m->Count = 0;
    m->HaveVariance = false;
  }
  return m;
}

}  // namespace

// The memo of macroblock (r, c) for this frame's errors at vectors, or null where none may be
// kept: under the loop filter the prediction follows the quantiser.
MacroblockMemo* MbMemo(EncoderInstance* e, int r, int c) {
  if (e->Profile != 0 && e->LoopFilter != 0) return nullptr;
  return MemoOf(e, r, c);
}

namespace {

// The four luma blocks' errors at v, each in out[k]; returns their sum. kFiltered as for
// BlockErrorOf.
template <bool kFiltered>
uint32_t FourBlockErrorOf(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t out[4]) {
  MacroblockMemo* m = kFiltered ? MbMemo(e, r, c) : MemoOf(e, r, c);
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
    // A macroblock whose four blocks block_error_at_vector reads directly (whole pixels, or the bilinear
    // prediction of the simple profile) inside the border: the four in one call.
    const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
    const int bx = c * 16 + v.x / 4, by = r * 16 + v.y / 4;
    const uint8_t* src = SrcY(e) + r * 16 * e->FrameWidth + c * 16;
    SubpelSource sub;
    if (!((v.x | v.y) & 3) && !(kFiltered && FilterChangesWhole(e, v, 2)) && bx >= -fb.Border && by >= -fb.Border &&
        bx + 16 <= fb.YWidth + fb.Border && by + 16 <= fb.YHeight + fb.Border)
      CurrentEncoderDsp().DiffVariance16x16Blocks(src, e->FrameWidth, fb.YPlane + by * fb.YStride + bx, fb.YStride,
                                                  out);
    else if (!kFiltered && ((v.x | v.y) & 3) && subpel_pointers(fb, c * 16, r * 16, 16, v, &sub))  // every block's
      CurrentEncoderDsp().SubpelVariance16x16Blocks(src, e->FrameWidth, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, out);
    else if (kFiltered && e->Profile != 0 && (((v.x | v.y) & 3) || FilterChangesWhole(e, v, 2))) {
      // What BlockErrorOf measures beyond the simple profile at a fractional vector or a whole
      // one the loop filter changes: the bilinear prediction from the filtered areas, here set
      // up once for the four.
      const LumaPrediction lp = BilinearLumaPrediction(e, ref, r, c, v);
      for (int k = 0; k < 4; ++k) {
        alignas(16) int16_t pred[64];
        PredictLumaBlock(lp, k, pred);
        out[k] = CurrentEncoderDsp().DiffVariancePrediction8x8(src + (k >> 1) * 8 * e->FrameWidth + (k & 1) * 8,
                                                               e->FrameWidth, pred);
      }
    } else {
      for (int k = 0; k < 4; ++k) out[k] = BlockErrorOf<kFiltered>(e, ref, r, c, k, v);
    }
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

}  // namespace

uint32_t block_error_at_vector(EncoderInstance* e, int ref, int r, int c, int k, MotionVector v) {
  return BlockErrorOf<false>(e, ref, r, c, k, v);
}
uint32_t block_error_filtered(EncoderInstance* e, int ref, int r, int c, int k, MotionVector v) {
  return BlockErrorOf<true>(e, ref, r, c, k, v);
}
uint32_t four_block_error(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t out[4]) {
  return FourBlockErrorOf<false>(e, ref, r, c, v, out);
}
uint32_t four_block_error_filtered(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t out[4]) {
  return FourBlockErrorOf<true>(e, ref, r, c, v, out);
}

void select_prediction_routine(EncoderInstance* e) {
  e->PredictBlock = e->Profile != 0 ? predict_block_filtered : predict_block_plain;
}

void select_error_routine(EncoderInstance* e) {
  // The filtered measure reads the loop-filtered areas, and costs more: a frame searching
  // coarsely (above level 8) measures on the reference as it lies.
  e->FourBlockError = e->Profile != 0 && e->speed_level <= 8 ? four_block_error_filtered : four_block_error;
}

// IntraError through the macroblock's memo: the source variance reads the source alone, so
// the loop filter leaves it to keep, and the decision and the frame's intra measure after it
// share one.
uint32_t MemoisedIntraError(EncoderInstance* e, int r, int c) {
  MacroblockMemo* m = MemoOf(e, r, c);
  if (!m->HaveVariance) {
    m->Variance = mb_source_variance(e, r, c);
    m->HaveVariance = true;
  }
  return m->Variance;
}

namespace {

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
// bits[column] + bits[row], as VectorBits64 gives them.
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

// Whole-pixel error at (px, py); all ones outside the searchable area.
inline uint32_t WholePixelError(const SearchTarget& s, int px, int py) {
  if (!IntegerSafe(s.e, s.c * 16, s.r * 16, px, py)) return 0xffffffffu;
  const uint8_t* p = s.base + py * s.refPitch + px;
  if (s.size == 8) return CurrentEncoderDsp().sad_8x8(s.src, s.srcPitch, p, s.refPitch, 0, 0xffffffffu);
  if (const EncSadSitesFullFn full = CurrentEncoderDsp().Sad16x16SitesFull) {
    static constexpr int kHere = 0;
    uint32_t err;
    full(s.src, s.srcPitch, p, s.refPitch, &kHere, 1, &err);
    return err;
  }
  return g_dsp.Sad16x16(s.src, s.srcPitch, p, s.refPitch, kNever);
}

// Error at a quarter-pixel vector of a fractional round where its two source pointers would
// leave the border: the same bilinear prediction from the reference as it lies, through the
// clamped fetch (which reads what an unlimited border would hold). Once the macroblock's upper
// blocks pass limit it may stop, answering a value above limit.
inline uint32_t FractionalError(const SearchTarget& s, MotionVector v, uint32_t limit) {
  if (std::abs(v.x) > 127 || std::abs(v.y) > 127) return 0xffffffffu;
  const EncoderDsp& dsp = CurrentEncoderDsp();
  if (s.size == 8) {
    alignas(16) int16_t pred[64];
    predict_block_plain(s.e, s.ref, s.r, s.c, s.k, v, pred);
    return dsp.SadPrediction8x8(s.src, s.srcPitch, pred);
  }
  alignas(16) int16_t pred[4][64];
  predict_block_plain(s.e, s.ref, s.r, s.c, 0, v, pred[0]);
  predict_block_plain(s.e, s.ref, s.r, s.c, 1, v, pred[1]);
  const uint32_t upper = dsp.SadPrediction16x8(s.src, s.srcPitch, pred[0]);
  if (upper > limit) return upper;
  predict_block_plain(s.e, s.ref, s.r, s.c, 2, v, pred[2]);
  predict_block_plain(s.e, s.ref, s.r, s.c, 3, v, pred[3]);
  return upper + dsp.SadPrediction16x8(s.src + 8 * s.srcPitch, s.srcPitch, pred[2]);
}

// The sites of the eight- and four-point steps (x, y in steps) and of a fractional round (x, y
// in its spacing), in the order they are measured and compared.
constexpr int EightPointSites[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
constexpr int FourPointSites[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
constexpr int RefineSites[8][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

template <int N>
struct StepSites;
template <>
struct StepSites<8> {
  static constexpr auto& kDirs = EightPointSites;
};
template <>
struct StepSites<4> {
  static constexpr auto& kDirs = FourPointSites;
};

// Step search from the zero vector: N (eight or four) sites a step, steps of 16 down to 1
// pixel, starting at 16 only for wide pictures with a long predicted vector, at 8 for a medium
// one.
template <int N>
MotionVector StepSearchOf(const SearchTarget& s, const FrameTools& t, MotionVector pred, uint32_t* best) {
  constexpr auto& dirs = StepSites<N>::kDirs;
  constexpr int n = N;
  uint32_t b = WholePixelError(s, 0, 0);
  int cx = 0, cy = 0;
  const int ax = std::abs(pred.x), ay = std::abs(pred.y);
  int first = 2;
  if (s.e->FrameWidth >= 480 && (ax > 47 || ay > 47))
    first = 0;
  else if (ax > 15 || ay > 15)
    first = 1;
  // The step's sites are measured in one call against the best cost at its start: a site
  // whose sum passes that cost loses whatever its exact sum, as the best only falls. A site
  // outside the searchable area is measured at the centre instead and passed over.
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const EncSadSitesFn sites = s.size == 16 ? dsp.Sad16x16Sites : dsp.Sad8x8Sites;
  // Where the routines give full sums without exit tests, the shortcut steps take them: a site
  // whose sum passes b loses whatever its value, and on a grainy picture few sums pass b before
  // their last rows.
  const EncSadSitesFullFn full = s.size == 16 ? dsp.Sad16x16SitesFull : nullptr;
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
        cx - step >= window.loX && cx + step <= window.hiX && cy - step >= window.loY && cy + step <= window.hiY) {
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
        if (full)
          full(s.src, s.srcPitch, s.base, s.refPitch, offsets, n, err);
        else
          sites(s.src, s.srcPitch, s.base, s.refPitch, offsets, n, b, err);
      }
      int pick = -1;
#pragma GCC unroll 8
      for (int i = 0; i < n; ++i) {
        const uint32_t total = PricedError(err[i], colBits[dirs[i][0] + 1] + rowBits[dirs[i][1] + 1]);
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
      const uint32_t priced = PricedError(err[i], cols.bits[dirs[i][0] + 1] + rows.bits[dirs[i][1] + 1]);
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

MotionVector step_search_8(const SearchTarget& s, const FrameTools& t, MotionVector pred, uint32_t* best) {
  return StepSearchOf<8>(s, t, pred, best);
}

MotionVector step_search_4(const SearchTarget& s, const FrameTools& t, MotionVector pred, uint32_t* best) {
  return StepSearchOf<4>(s, t, pred, best);
}

// The first stage the frame chose: the eight- or the four-site step search.
MotionVector StepSearch(const SearchTarget& s, const FrameTools& t, MotionVector pred, uint32_t* best) {
  return t.eightPoint ? step_search_8(s, t, pred, best) : step_search_4(s, t, pred, best);
}

// Every whole-pixel vector of a square window (15 pixels each way, 31 for wide pictures).
//
// The scan starts its best cost just above the total at seed (a vector already found good,
// whole pixels taken by flooring): the sums of the sites before the best one then stop at
// their first groups of rows instead of running against a loose best. The result does not
// depend on the seed: the first site in scan order with the lowest total is still the one kept
// (every total up to the seed's is taken, and no site is passed over that could have been).
MotionVector exhaustive_search(const SearchTarget& s, const FrameTools& t, MotionVector pred, MotionVector seed,
                               uint32_t* best) {
  const int R = s.e->FrameWidth < 480 ? 15 : 31;
  uint32_t b = 0xffffffffu;
  int bx = 0, by = 0;
  const int sx = seed.x >> 2, sy = seed.y >> 2;
  if (s.e->SeedExhaustiveSearch && sx >= -R && sx <= R && sy >= -R && sy <= R) {
    const uint32_t e0 = WholePixelError(s, sx, sy);
    const uint32_t t0 = e0 == 0xffffffffu ? e0
                                          : SearchTotal(t, e0, MotionVector{int16_t(sx * 4), int16_t(sy * 4)}, pred);
    if (t0 < 0xffffffffu) b = t0 + 1;
  }
  // Eight sites of a row a call, against the best cost before the call (see StepSearch); a
  // site outside the searchable area is measured at the centre and passed over.
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const EncSadSitesFn sites = s.size == 16 ? dsp.Sad16x16Sites : dsp.Sad8x8Sites;
  // The square clipped to the searchable area once; a row of eight takes the sites of it
  // that lie inside.
  const WholeWindow window(s);
  // A site beyond a codable distance of pred is never taken (its total is all ones), so the
  // square is clipped to the codable columns and rows as well: every site scanned is priced
  // without a test.
  const int xLo = std::max({-R, window.loX, -((255 - pred.x) >> 2)}),
            xHi = std::min({R, window.hiX, (pred.x + 255) >> 2});
  const int yLo = std::max({-R, window.loY, -((255 - pred.y) >> 2)}),
            yHi = std::min({R, window.hiY, (pred.y + 255) >> 2});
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
  // Where the routines bound sixteen sites at once, a row's pairs of eights take one verdict
  // (against the best cost before the pair: it only falls, so no site is passed over that the
  // verdict against the lower one would keep).
  const EncSitesBelow16Fn below16 = dsp.SitesBelow16;
  const EncSadRowSitesFn rowSites = s.size == 16 ? dsp.Sad16x16RowSites : nullptr;
  // The vector cost table entries of a site's components: colBits[colAt + 4 px], and one row's.
  const uint32_t* const colBits = t.vecCost[0].data();
  const int colAt = 255 - pred.x;
  for (int py = yLo; py <= yHi && xLo <= xHi; ++py) {
    const uint16_t* const boxRow = bounded ? boxes + (py - yLo) * bp + R : nullptr;
    const int rowAt = 255 - pred.y + py * 4;
    const uint32_t rowBits = t.vecCost[1][static_cast<size_t>(rowAt)];
    for (int x16 = -R; x16 <= R; x16 += 16) {
      unsigned pair = 0;  // the sixteen sites' verdict, when taken
      bool paired = false;
      if (below16 && bounded && b <= 0xffffu) {
        pair = below16(srcBoxes, k, boxRow + x16, bp, b);
        paired = true;
        if (!pair) continue;
      }
      for (int x0 = x16; x0 < x16 + 16 && x0 <= R; x0 += 8) {
        const int lo = std::max(xLo, x0), hi = std::min(xHi, x0 + 7);
        if (lo > hi) continue;
        const unsigned inside = ((2u << (hi - x0)) - 1) & ~((1u << (lo - x0)) - 1);
        unsigned live = inside;
        if (paired)
          live &= pair >> (x0 - x16);
        else if (bounded && b <= 0xffffu)
          live &= dsp.SitesBelow(srcBoxes, k, boxRow + x0, bp, b);
        if (!live) continue;
        const int row = py * s.refPitch + x0;
        uint32_t err[8];
        if (rowSites && x0 >= window.loX && x0 + 7 <= window.hiX) {
          // Only the sites the bounds kept are measured, in full: the bounds leave few sites
          // whose sums pass b before their last rows, and a sum past b loses whatever its
          // value. The eight lie in the searchable area, so the row's reads do too, where some
          // lie outside the square.
          rowSites(s.src, s.srcPitch, s.base + row, s.refPitch, 0xffffffffu, live, err);
        } else {
          int offsets[8];
          for (int i = 0; i < 8; ++i) offsets[i] = inside >> i & 1 ? row + i : 0;
          sites(s.src, s.srcPitch, s.base, s.refPitch, offsets, 8, b, err);
        }
        for (; live; live &= live - 1) {
          const int i = __builtin_ctz(live);
          if (err[i] >= b) continue;  // no total below its error
          const int px = x0 + i;
          const uint32_t total = PricedError(err[i], colBits[colAt + px * 4] + rowBits);
          if (total < b) b = total, bx = px, by = py;
        }
      }
    }
  }
  *best = b;
  return MotionVector{static_cast<int16_t>(bx * 4), static_cast<int16_t>(by * 4)};
}

// One fractional round of eight sites around v, shift 1 in half and 0 in quarter pixels.
void refine_fractional(const SearchTarget& s, const FrameTools& t, MotionVector pred, int shift, MotionVector* v,
                       uint32_t* best) {
  // A candidate's error is the sum of absolute differences against the bilinear prediction
  // from the reference as it lies, in every profile: the rounds weigh sites on the cheap
  // filter, never the loop-filtered or bicubic prediction the coding pass may form. The round
  // looks the frame and the routines up once instead of once a candidate.
  EncoderInstance* const e = s.e;
  const FrameBuffer& fb = s.ref == 2 ? e->GoldenFrame : e->LastFrame;
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const int x = s.c * 16 + (s.size == 8 ? (s.k & 1) * 8 : 0), y = s.r * 16 + (s.size == 8 ? (s.k >> 1) * 8 : 0);
  // Where the whole round's area lies inside the border, one sweep gives every candidate's
  // full sum (a sum past the best loses as the early-exit one does).
  const int st = 1 << shift;
  SubpelSource sub;
  uint32_t swept[8];
  const EncSubpelRoundFn round = s.size == 16 ? dsp.SubpelSad16x16Round : dsp.SubpelSad8x8Round;
  const bool sweep = round &&
                     subpel_pointers(fb, x, y, s.size, MotionVector{int16_t(v->x - st), int16_t(v->y - st)}, &sub) &&
                     subpel_pointers(fb, x, y, s.size, MotionVector{int16_t(v->x + st), int16_t(v->y + st)}, &sub);
  if (sweep) {
    const uint8_t* const at = fb.YPlane + y * fb.YStride + x;
    const BlockSiteSums* kept = KeptSums(s);
    const auto quads = dsp.SubpelSad16x16RoundQuads;
    if (BlockSiteSums* keep = quads ? SumsToKeep(s, true) : nullptr) {
      BlockSiteSums::Sites& k = KeepSites(keep->Rounds[s.exhaustive][shift], v->x, v->y, st, 8);
      quads(s.src, s.srcPitch, at, fb.YStride, v->x, v->y, st, swept, k.Sums);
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
  if (e->SearchShortcuts && sweep && !wholeSite && std::abs(v->x) + st <= 127 && std::abs(v->y) + st <= 127 &&
      x0 >= -255 && x0 + 2 * st <= 255 && y0 >= -255 && y0 + 2 * st <= 255) {
    const uint32_t* const costX = t.vecCost[0].data();
    const uint32_t* const costY = t.vecCost[1].data();
    const uint32_t colBits[3] = {costX[x0 + 255], costX[x0 + st + 255], costX[x0 + 2 * st + 255]};
    const uint32_t rowBits[3] = {costY[y0 + 255], costY[y0 + st + 255], costY[y0 + 2 * st + 255]};
    uint32_t b = *best;
    int pick = -1;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const uint32_t total = PricedError(swept[i], colBits[RefineSites[i][0] + 1] + rowBits[RefineSites[i][1] + 1]);
      const bool better = total < b;
      b = better ? total : b;
      pick = better ? i : pick;
    }
    *best = b;
    if (pick >= 0) {
      v->x = static_cast<int16_t>(v->x + (RefineSites[pick][0] << shift));
      v->y = static_cast<int16_t>(v->y + (RefineSites[pick][1] << shift));
    }
    return;
  }
  const ThreeComponents cols(t.vecCost[0], v->x, st, pred.x), rows(t.vecCost[1], v->y, st, pred.y);
  int pick = -1;
  for (int i = 0; i < 8; ++i) {
    const int a = RefineSites[i][0] + 1, b = RefineSites[i][1] + 1;
    if (!cols.codable[a] || !rows.codable[b]) continue;  // never taken: nothing to measure
    // The site's total is (err + bits / 4) (1 + bits / 2^14) rounded down: every error above
    // bestAt - bits / 4 gives a total of at least the best, so its measure may stop there (the
    // sum it answers then loses as the full one would), and where bestAt falls below bits / 4
    // no error wins at all.
    const uint32_t bits = cols.bits[a] + rows.bits[b];
    // (In 32 bits where the best allows: the same quotient from a shorter division.)
    const uint64_t bestAt = *best < (1u << 18) ? (*best << 14) / (16384u + bits)
                                               : (static_cast<uint64_t>(*best) << 14) / (16384u + bits);
    if (bestAt < bits / 4) continue;
    const uint32_t limit = static_cast<uint32_t>(bestAt - bits / 4);  // not above the best
    const MotionVector cand{static_cast<int16_t>(v->x + (a - 1) * st), static_cast<int16_t>(v->y + (b - 1) * st)};
    const bool fractional = ((cand.x | cand.y) & 3) && std::abs(cand.x) <= 127 && std::abs(cand.y) <= 127;
    uint32_t err;
    if (sweep && fractional)
      err = swept[i];
    else if (fractional && subpel_pointers(fb, x, y, s.size, cand, &sub))
      err = s.size == 16
                ? dsp.SubpelSad16x16(s.src, s.srcPitch, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, limit)
                : dsp.subpel_sad_8x8(s.src, s.srcPitch, sub.p1, sub.p2, sub.pitch, sub.xf, sub.yf, 0xffffffffu);
    else
      err = FractionalError(s, cand, limit);
    // Outside, or no total below its error.
    if (err >= *best) continue;
    const uint32_t total = PricedError(err, bits);
    if (total >= *best) continue;
    *best = total, pick = i;
  }
  if (pick >= 0) {
    v->x = static_cast<int16_t>(v->x + (RefineSites[pick][0] << shift));
    v->y = static_cast<int16_t>(v->y + (RefineSites[pick][1] << shift));
  }
}

}  // namespace

// Macroblock search in reference ref: the first stage (step or exhaustive, the latter seeded
// with a vector found good), then the half- and quarter-pixel rounds the frame allows while the
// cost is not 0. Returns the vector; *err gets the four-block error at it and blockErr the
// per-block errors.
MotionVector SearchVector(EncoderInstance* e, const FrameTools& t, int r, int c, int ref, MotionVector pred,
                          bool exhaustive, MotionVector seed, uint32_t* err, uint32_t blockErr[4], bool fractional,
                          const MeasuredErrors* measured) {
  SearchTarget s = MakeTarget(e, ref, r, c, 16, 0);
  s.exhaustive = exhaustive;
  uint32_t best;
  MotionVector v = exhaustive ? exhaustive_search(s, t, pred, seed, &best) : StepSearch(s, t, pred, &best);
  if (best && t.halfPel && fractional) refine_fractional(s, t, pred, 1, &v, &best);
  if (best && t.quarterPel && fractional) refine_fractional(s, t, pred, 0, &v, &best);
  for (int i = 0; measured && i < measured->n; ++i)
    if (measured->ref[i] == ref && measured->v[i] == v) {
      uint64_t sum = 0;
      for (int k = 0; k < 4; ++k) sum += blockErr[k] = measured->err[i][k];
      *err = Saturate(sum);
      return v;
    }
  *err = e->FourBlockError(e, ref, r, c, v, blockErr);
  return v;
}

// Search of luma block k in the previous picture; vector bits against the previous picture's
// predicted vector. *err gets the block's error at the result.
MotionVector SearchBlockVector(EncoderInstance* e, const FrameTools& t, int r, int c, int k, MotionVector pred,
                               bool exhaustive, MotionVector seed, uint32_t* err) {
  const SearchTarget s = MakeTarget(e, 1, r, c, 8, k);
  uint32_t best;
  MotionVector v = exhaustive ? exhaustive_search(s, t, pred, seed, &best) : StepSearch(s, t, pred, &best);
  if (best && t.halfPel) refine_fractional(s, t, pred, 1, &v, &best);
  if (best && t.quarterPel) refine_fractional(s, t, pred, 0, &v, &best);
  // The plain block error at the result whatever the profile: the decision weighs a block's
  // new vector as the search measured it, on the reference as it lies.
  *err = block_error_at_vector(e, 1, r, c, k, v);
  return v;
}

}  // namespace vtl::vp6
