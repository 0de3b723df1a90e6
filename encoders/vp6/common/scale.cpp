/*
 * Resizes planar 4:2:0 pictures by integer fractions, Ratio over Scale, normally the smaller size
 * over the larger. ScaleSourceFrame reduces through ScalePlaneDown; ScaleOutputFrame enlarges
 * through ScaleFrameUp and ScalePlaneUp, or centres the picture unscaled. Both directions scale
 * rows horizontally first and then combine groups of rows vertically, with fixed-ratio routines
 * taken from the shared table g_scalers. Reduction collects its rows in scratch memory, while
 * enlargement works in place in the output. Destination borders are not rebuilt here; a caller
 * that needs them has to run ExtendBorders afterwards.
 */
#include "common/scale.h"

#include "common/dsp.h"
#include "cpu/cpu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vtl::vp6 {

namespace {

// Blends two pixels with weights in 256ths, rounded to nearest. x + y must be 256 for the result
// to stay within a byte: W8(51, 100, 205, 200) is 46228 >> 8 = 180.
inline uint8_t W8(int a, int x, int b, int y) { return static_cast<uint8_t>((a * x + b * y + 128) >> 8); }

}  // namespace

// ---- Horizontal enlargement ---------------------------------------------------------------

void ScaleRowUp4to5(const uint8_t* s, int srcLen, uint8_t* d, int) {
  // Outputs fall at source positions 0, 0.8, 1.6, 2.4 and 3.2, with 51/256 standing for 0.2.
  // Pixels left over after the last whole group of four are not used.
  const int groups = srcLen / 4;
  for (int g = 0; g < groups; ++g, s += 4, d += 5) {
    d[0] = s[0];
    d[1] = W8(51, s[0], 205, s[1]);
    d[2] = W8(102, s[1], 154, s[2]);
    d[3] = W8(154, s[2], 102, s[3]);
    // The fifth output blends into the next group. The last group has no such neighbour and
    // repeats its own last pixel.
    d[4] = g + 1 < groups ? W8(205, s[3], 51, s[4]) : s[3];
  }
}

void ScaleRowUp3to5(const uint8_t* s, int srcLen, uint8_t* d, int) {
  // Five outputs step through three pixels at 0, 0.6, 1.2, 1.8 and 2.4, hence weights near 0.4/0.6
  // and 0.8/0.2.
  const int groups = srcLen / 3;
  for (int g = 0; g < groups; ++g, s += 3, d += 5) {
    d[0] = s[0];
    d[1] = W8(102, s[0], 154, s[1]);
    d[2] = W8(205, s[1], 51, s[2]);
    d[3] = W8(51, s[1], 205, s[2]);
    d[4] = g + 1 < groups ? W8(154, s[2], 102, s[3]) : s[2];
  }
}

void ScaleRowUp2to3(const uint8_t* s, int srcLen, uint8_t* d, int) {
  const int groups = srcLen / 2;
  for (int g = 0; g < groups; ++g, s += 2, d += 3) {
    d[0] = s[0];
    // The output step is two thirds of a pixel, so 85 and 171 stand for one and two thirds of 256.
    d[1] = W8(85, s[0], 171, s[1]);
    d[2] = g + 1 < groups ? W8(171, s[1], 85, s[2]) : s[1];
  }
}

void ScaleRowUp1to2(const uint8_t* s, int srcLen, uint8_t* d, int) {
  if (srcLen <= 0) return;
  for (int i = 0; i + 1 < srcLen; ++i) {
    d[2 * i] = s[i];
    d[2 * i + 1] = static_cast<uint8_t>((s[i] + s[i + 1] + 1) >> 1);
  }
  // The last pixel has no right neighbour and is doubled, which also covers a srcLen of 1.
  d[2 * srcLen - 2] = d[2 * srcLen - 1] = s[srcLen - 1];
}

// ---- Horizontal reduction -----------------------------------------------------------------

void ScaleRowDown5to4(const uint8_t* s, int srcLen, uint8_t* d, int) {
  if (srcLen <= 0) return;
  // Rounds up to whole groups: 6 source pixels make 2 groups, which read 10 pixels and write 8.
  // The caller has to supply readable pixels past the end, as ScalePlaneDown does with its padded
  // row.
  const int groups = (srcLen - 1) / 5 + 1;
  for (int g = 0; g < groups; ++g, s += 5, d += 4) {
    d[0] = s[0];
    d[1] = static_cast<uint8_t>((3 * s[1] + s[2] + 2) >> 2);
    d[2] = static_cast<uint8_t>((s[2] + s[3] + 1) >> 1);
    d[3] = static_cast<uint8_t>((s[3] + 3 * s[4] + 2) >> 2);
  }
}

void ScaleRowDown5to3(const uint8_t* s, int srcLen, uint8_t* d, int) {
  if (srcLen <= 0) return;
  const int groups = (srcLen - 1) / 5 + 1;
  for (int g = 0; g < groups; ++g, s += 5, d += 3) {
    d[0] = s[0];
    // Outputs 1 and 2 sit at source positions 1.67 and 3.33, so the nearer pixel gets two thirds
    // of the weight.
    d[1] = W8(85, s[1], 171, s[2]);
    d[2] = W8(171, s[3], 85, s[4]);
  }
}

void ScaleRowDown2to1(const uint8_t* s, int srcLen, uint8_t* d, int) {
  if (srcLen <= 0) return;
  // Even pixels are kept unfiltered, and an odd length rounds up: 5 pixels give 3.
  const int n = (srcLen - 1) / 2 + 1;
  for (int i = 0; i < n; ++i) d[i] = s[2 * i];
}

// ---- Vertical enlargement in place --------------------------------------------------------

void ScaleRowsUp4to5(uint8_t* b, int p, int len) {
  for (int x = 0; x < len; ++x) {
    uint8_t* c = b + x;
    // Rows 0 to 3 hold source rows and row 5 the first row of the next group. All are read before
    // any write, because the outputs land on rows 1 to 4, over the inputs.
    const int r0 = c[0], r1 = c[p], r2 = c[2 * p], r3 = c[3 * p], r5 = c[5 * p];
    c[p] = W8(51, r0, 205, r1);
    c[2 * p] = W8(102, r1, 154, r2);
    c[3 * p] = W8(154, r2, 102, r3);
    c[4 * p] = W8(205, r3, 51, r5);
  }
}

void ScaleRowsUp4to5Last(uint8_t* b, int p, int len) {
  for (int x = 0; x < len; ++x) {
    uint8_t* c = b + x;
    const int r0 = c[0], r1 = c[p], r2 = c[2 * p], r3 = c[3 * p];
    c[p] = W8(51, r0, 205, r1);
    c[2 * p] = W8(102, r1, 154, r2);
    c[3 * p] = W8(154, r2, 102, r3);
    // No group follows below, so the last output row repeats source row 3.
    c[4 * p] = static_cast<uint8_t>(r3);
  }
}

void ScaleRowsUp3to5(uint8_t* b, int p, int len) {
  for (int x = 0; x < len; ++x) {
    uint8_t* c = b + x;
    // Rows 3 and 4 are outputs only; row 5 belongs to the next group and stays unchanged.
    const int r0 = c[0], r1 = c[p], r2 = c[2 * p], r5 = c[5 * p];
    c[p] = W8(102, r0, 154, r1);
    c[2 * p] = W8(205, r1, 51, r2);
    c[3 * p] = W8(51, r1, 205, r2);
    c[4 * p] = W8(154, r2, 102, r5);
  }
}

void ScaleRowsUp3to5Last(uint8_t* b, int p, int len) {
  for (int x = 0; x < len; ++x) {
    uint8_t* c = b + x;
    const int r0 = c[0], r1 = c[p], r2 = c[2 * p];
    c[p] = W8(102, r0, 154, r1);
    c[2 * p] = W8(205, r1, 51, r2);
    c[3 * p] = W8(51, r1, 205, r2);
    c[4 * p] = static_cast<uint8_t>(r2);
  }
}

void ScaleRowsUp2to3(uint8_t* b, int p, int len) {
  for (int x = 0; x < len; ++x) {
    uint8_t* c = b + x;
    // Row 2 is output only, and row 3 is the first row of the next group.
    const int r0 = c[0], r1 = c[p], r3 = c[3 * p];
    c[p] = W8(85, r0, 171, r1);
    c[2 * p] = W8(171, r1, 85, r3);
  }
}

void ScaleRowsUp2to3Last(uint8_t* b, int p, int len) {
  for (int x = 0; x < len; ++x) {
    uint8_t* c = b + x;
    const int r0 = c[0], r1 = c[p];
    c[p] = W8(85, r0, 171, r1);
    c[2 * p] = static_cast<uint8_t>(r1);
  }
}

void ScaleRowsUp1to2(uint8_t* b, int p, int len) {
  // Rows 0 and 2 are source rows; the row between them becomes their rounded average.
  for (int x = 0; x < len; ++x) b[p + x] = static_cast<uint8_t>((b[x] + b[2 * p + x] + 1) >> 1);
}

void ScaleRowsUp1to2Last(uint8_t* b, int p, int len) { std::memcpy(b + p, b, static_cast<size_t>(len)); }

// ---- Vertical reduction -------------------------------------------------------------------

void ScaleRowsDown5to4(const uint8_t* s, int sp, uint8_t* d, int dp, int len) {
  for (int x = 0; x < len; ++x) {
    const uint8_t* c = s + x;
    // The four outputs sit at source rows 0, 1.25, 2.5 and 3.75. Source and destination are
    // separate, unlike in the enlargement.
    const int s0 = c[0], s1 = c[sp], s2 = c[2 * sp], s3 = c[3 * sp], s4 = c[4 * sp];
    d[x] = static_cast<uint8_t>(s0);
    d[dp + x] = static_cast<uint8_t>((3 * s1 + s2 + 2) >> 2);
    d[2 * dp + x] = static_cast<uint8_t>((s2 + s3 + 1) >> 1);
    d[3 * dp + x] = static_cast<uint8_t>((s3 + 3 * s4 + 2) >> 2);
  }
}

void ScaleRowsDown5to3(const uint8_t* s, int sp, uint8_t* d, int dp, int len) {
  for (int x = 0; x < len; ++x) {
    const uint8_t* c = s + x;
    d[x] = c[0];
    d[dp + x] = W8(85, c[sp], 171, c[2 * sp]);
    d[2 * dp + x] = W8(171, c[3 * sp], 85, c[4 * sp]);
  }
}

void ScaleRowsDown2to1(const uint8_t* s, int, uint8_t* d, int, int len) { std::memcpy(d, s, static_cast<size_t>(len)); }

void ScaleRowsDown2to1Filtered(const uint8_t* s, int sp, uint8_t* d, int, int len) {
  // The weights 3, 10 and 3 sum to 16. The row above s is read too, so the caller must keep the
  // previous source row directly before it.
  for (int x = 0; x < len; ++x) d[x] = static_cast<uint8_t>((3 * (s[x - sp] + s[x + sp]) + 10 * s[x] + 8) >> 4);
}

// ---- Slots --------------------------------------------------------------------------------

const ScalerSlots& PlainScalers() {
  // Initialised by position, so the order has to match the member order of ScalerSlots.
  static const ScalerSlots k = {
      ScaleRowUp4to5,
      ScaleRowUp3to5,
      ScaleRowUp2to3,
      ScaleRowUp1to2,
      ScaleRowDown5to4,
      ScaleRowDown5to3,
      ScaleRowDown2to1,
      ScaleRowsUp4to5,
      ScaleRowsUp4to5Last,
      ScaleRowsUp3to5,
      ScaleRowsUp3to5Last,
      ScaleRowsUp2to3,
      ScaleRowsUp2to3Last,
      ScaleRowsUp1to2,
      ScaleRowsUp1to2Last,
      ScaleRowsDown5to4,
      ScaleRowsDown5to3,
      ScaleRowsDown2to1,
      ScaleRowsDown2to1Filtered,
  };
  return k;
}

// Starts with the plain routines, so scaling does not depend on InstallScalerRoutines having run.
ScalerSlots g_scalers = PlainScalers();

// The whole table is overwritten without a lock, so it must not be switched while another thread
// is scaling.
void InstallSimdScalers() { g_scalers = Sse2Scalers(); }

void InstallPlainScalers() { g_scalers = PlainScalers(); }

void InstallScalerRoutines() {
  const bool sse2 = (vtl::cpu::ChainedSets(vtl::cpu::Features()) & vtl::cpu::kSse2) != 0;
  if (sse2)
    InstallSimdScalers();
  else
    InstallPlainScalers();
}

// ---- Generic line routines ----------------------------------------------------------------

void Decimate2to1Filtered(const uint8_t* in, int is, uint8_t* out, int os, int count) {
  if (count <= 0) return;
  // The first sample has no predecessor and is taken unfiltered. The steps is and os let the loop
  // walk a row (1) or a column (the pitch). For count outputs it reads up to sample 2 * count - 1.
  out[0] = in[0];
  for (int k = 1; k < count; ++k)
    out[k * os] =
        static_cast<uint8_t>((3 * in[(2 * k - 1) * is] + 10 * in[2 * k * is] + 3 * in[(2 * k + 1) * is] + 8) >> 4);
}

void Decimate2to1(const uint8_t* in, int is, uint8_t* out, int os, int count) {
  for (int k = 0; k < count; ++k) out[k * os] = in[2 * k * is];
}

void ResampleLinear(const uint8_t* in, int is, unsigned s, uint8_t* out, int os, unsigned d, int count) {
  if (d == 0) return;
  // e is the fraction between in[i] and in[i + 1] in units of 1/d. With s = 5 and d = 4, e and i
  // both run 0, 1, 2, 3, 4, and the fifth output is exactly in[5].
  unsigned e = 0;
  long i = 0;
  for (int k = 0; k < count; ++k) {
    out[k * os] = static_cast<uint8_t>((d / 2 + e * in[(i + 1) * is] + (d - e) * in[i * is]) / d);
    e += s;
    // e may stay equal to d, which gives in[i + 1] the full weight. That sample is read even when
    // e is 0, so it must be readable.
    while (e > d) {
      e -= d;
      ++i;
    }
  }
}

void CopyLine(const uint8_t* src, int length, uint8_t* dst) {
  if (length > 0) std::memcpy(dst, src, static_cast<size_t>(length));
}

// ---- Reduction of a plane -----------------------------------------------------------------

namespace {

bool RatiosValid(const ScaleRatios& r) { return r.HScale > 0 && r.HRatio > 0 && r.VScale > 0 && r.VRatio > 0; }

// Rounds up for a >= 0 and b > 0: CeilDiv(704, 5) is 141.
int CeilDiv(long a, long b) { return static_cast<int>((a + b - 1) / b); }

}  // namespace

int ScalePlaneDown(int outPitch, const uint8_t* src, int srcPitch, int srcW, int srcH, uint8_t* out, int outW, int outH,
                   uint8_t* scratch, int scratchRows, const ScaleRatios& r) {
  if (!RatiosValid(r) || srcW <= 0 || srcH <= 0 || outW <= 0 || outH <= 0 || outPitch < outW) return -1;
  // Ratios become tenths: 1/2 gives 5, 3/5 gives 6 and 4/5 gives 8. The fixed routines are used
  // only if both directions map to one of these; a mixed case takes the general path.
  const int th = r.HRatio * 10 / r.HScale, tv = r.VRatio * 10 / r.VScale;
  auto isFixed = [](int t) { return t == 5 || t == 6 || t == 8; };
  const bool fixedPath = isFixed(th) && isFixed(tv);

  std::vector<uint8_t> own;
  // A caller's scratch must hold scratchRows rows of outPitch bytes. If it is absent or has fewer
  // than seven rows, a private buffer of nine replaces it.
  if (!scratch || scratchRows < 7) {
    scratchRows = 9;
    try {
      own.assign(static_cast<size_t>(scratchRows) * outPitch + 16, 0);
    } catch (...) {
      return -1;
    }
    scratch = own.data();
  }
  auto S = [&](int i) { return scratch + static_cast<ptrdiff_t>(i) * outPitch; };

  // Every source row goes through a padded copy, so the row routines may read their whole last
  // group (and ResampleLinear its one pixel past the end) without leaving the source.
  // Kept per thread and grown only, so that reducing every frame of a stream allocates once.
  thread_local std::vector<uint8_t> pad;
  thread_local std::vector<uint8_t> tail;
  // Allocation failure becomes -1 instead of an exception. tail has eight rows because no vertical
  // group yields more.
  try {
    if (pad.size() < static_cast<size_t>(srcW) + 8) pad.resize(static_cast<size_t>(srcW) + 8);
    if (tail.size() < static_cast<size_t>(outPitch) * 8 + 16) tail.resize(static_cast<size_t>(outPitch) * 8 + 16);
  } catch (...) {
    return -1;
  }
  auto srcRow = [&](int i) {
    // Indices past the bottom repeat the last row. Each call overwrites pad, so a returned row
    // must be used before the next call.
    i = std::clamp(i, 0, srcH - 1);
    const uint8_t* p = src + static_cast<ptrdiff_t>(i) * srcPitch;
    std::memcpy(pad.data(), p, static_cast<size_t>(srcW));
    std::memset(pad.data() + srcW, p[srcW - 1], 8);
    return pad.data();
  };

  if (fixedPath) {
    ScaleRowFn rowFn = th == 5   ? g_scalers.ScaleRowDown2to1
                       : th == 6 ? g_scalers.ScaleRowDown5to3
                                 : g_scalers.ScaleRowDown5to4;
    ScaleRowsDownFn grp = tv == 5   ? g_scalers.ScaleRowsDown2to1Filtered
                          : tv == 6 ? g_scalers.ScaleRowsDown5to3
                                    : g_scalers.ScaleRowsDown5to4;
    const int n = tv == 5 ? 2 : 5, m = tv == 5 ? 1 : tv == 6 ? 3 : 4;
    // The 2 to 1 filter looks one row up; at the top, row 0 stands in for its missing predecessor.
    if (tv == 5) rowFn(srcRow(0), srcW, S(0), outW);
    const int groups = CeilDiv(outH, m);
    int srow = 0;
    for (int g = 0; g < groups; ++g, srow += n) {
      for (int j = 1; j <= n; ++j) rowFn(srcRow(srow + j - 1), srcW, S(j), outW);
      // A short last group goes to tail and only the wanted rows are copied out, so this step
      // writes nothing below outH. With outH 10 and m 4, the third group keeps 2 rows.
      const int rem = outH - g * m;
      uint8_t* o = rem < m ? tail.data() : out + static_cast<ptrdiff_t>(g) * m * outPitch;
      grp(S(1), outPitch, o, outPitch, outW);
      // The second row of this pair is the row above the next pair.
      if (tv == 5) std::memcpy(S(0), S(2), static_cast<size_t>(outW));
      if (rem < m)
        for (int k = 0; k < rem; ++k)
          std::memcpy(out + static_cast<ptrdiff_t>(g * m + k) * outPitch, tail.data() + k * outPitch,
                      static_cast<size_t>(outW));
    }
    return 0;
  }

  auto scaleRow = [&](int i, uint8_t* o) {
    const uint8_t* in = srcRow(i);
    if (r.HScale == 2 && r.HRatio == 1)
      Decimate2to1(in, 1, o, 1, outW);
    else
      ResampleLinear(in, 1, static_cast<unsigned>(r.HScale), o, 1, static_cast<unsigned>(r.HRatio), outW);
  };
  // Equal heights need no vertical pass, so rows go straight to the output.
  if (srcH == outH) {
    for (int i = 0; i < outH; ++i) scaleRow(i, out + static_cast<ptrdiff_t>(i) * outPitch);
    return 0;
  }
  // Scratch row 0 carries the last row of the previous group, which leaves R rows for new ones.
  const int R = scratchRows - 1;
  int c, rows;
  if (srcH < outH) {
    // When the height grows, fewer source rows feed each group: 60 rows to 80 with R = 8 takes 6.
    c = static_cast<int>(static_cast<long>(srcH) * R / outH);
    rows = R;
  } else {
    c = R;
    // With R = 8 and a ratio of 3/4, 8 source rows give 6 output rows.
    rows = r.VRatio * R / r.VScale;
  }
  // Zero rows consumed would stall the source, and zero rows produced would divide by zero below.
  // The upper limits keep S(c) inside the scratch and a group inside tail.
  c = std::clamp(c, 1, R);
  rows = std::clamp(rows, 1, 8);
  const bool halve = r.VScale == 2 && r.VRatio == 1;
  // The first group has no previous row, so source row 0 sits in both S(0) and S(1).
  scaleRow(0, S(0));
  const int groups = CeilDiv(outH, rows);
  int srow = 0;
  for (int g = 0; g < groups; ++g, srow += c) {
    for (int j = 1; j <= c; ++j) {
      if (srow + j - 1 < srcH)
        scaleRow(srow + j - 1, S(j));
      else
        std::memcpy(S(j), S(j - 1), static_cast<size_t>(outW));
    }
    const int rem = outH - g * rows;
    uint8_t* o = rem < rows ? tail.data() : out + static_cast<ptrdiff_t>(g) * rows * outPitch;
    for (int x = 0; x < outW; ++x) {
      if (halve)
        Decimate2to1Filtered(S(0) + x, outPitch, o + x, outPitch, rows);
      else
        ResampleLinear(S(0) + x, outPitch, static_cast<unsigned>(r.VScale), o + x, outPitch,
                       static_cast<unsigned>(r.VRatio), rows);
    }
    if (rem < rows)
      for (int k = 0; k < rem; ++k)
        std::memcpy(out + static_cast<ptrdiff_t>(g * rows + k) * outPitch, tail.data() + k * outPitch,
                    static_cast<size_t>(outW));
    // S(c) is the row just before the next group, where its interpolation starts.
    std::memcpy(S(0), S(c), static_cast<size_t>(outW));
  }
  return 0;
}

int ScaleSourceFrame(const FrameBuffer* src, FrameBuffer* dst, uint8_t* scratch, int scratchRows,
                     const ScaleRatios& r) {
  if (!src || !dst || !src->YPlane || !dst->YPlane || !RatiosValid(r)) return -1;
  const int w = CeilDiv(static_cast<long>(src->YWidth) * r.HRatio, r.HScale);
  const int h = CeilDiv(static_cast<long>(src->YHeight) * r.VRatio, r.VScale);
  // The edge fill reads column w - 2 and row h - 2, so sizes below 2 are refused.
  if (w < 2 || h < 2 || w > dst->YWidth || h > dst->YHeight) return -1;
  if (ScalePlaneDown(dst->YStride, src->YPlane, src->YStride, src->YWidth, src->YHeight, dst->YPlane, w, h, scratch,
                     scratchRows, r) != 0)
    return -1;
  uint8_t* Y = dst->YPlane;
  if (w < dst->YWidth)
    for (int y = 0; y < h; ++y) {
      uint8_t* row = Y + static_cast<ptrdiff_t>(y) * dst->YStride;
      // The fill also replaces the last scaled column. With w 141 in a picture 144 wide, columns
      // 140 to 143 take the value of column 139.
      std::memset(row + w - 1, row[w - 2], static_cast<size_t>(dst->YWidth) - static_cast<size_t>(w) + 1);
    }
  // Runs after the column fill, so that row h - 2 is already complete across the full width when
  // it is copied down.
  if (h < dst->YHeight)
    for (int y = h - 1; y < dst->YHeight; ++y)
      std::memcpy(Y + static_cast<ptrdiff_t>(y) * dst->YStride, Y + static_cast<ptrdiff_t>(h - 2) * dst->YStride,
                  static_cast<size_t>(dst->YWidth));

  const int cw = w / 2, ch = h / 2;
  if (cw < 2 || ch < 2) return 0;
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* sp = plane ? src->VPlane : src->UPlane;
    uint8_t* dp = plane ? dst->VPlane : dst->UPlane;
    // The scratch is shared with luma; its rows are spaced by the pitch passed in, here the
    // smaller chroma one. A failure at this point leaves the luma already written.
    if (ScalePlaneDown(dst->UVStride, sp, src->UVStride, src->UVWidth, src->UVHeight, dp, cw, ch, scratch, scratchRows,
                       r) != 0)
      return -1;
    if (cw < dst->UVWidth)
      for (int y = 0; y < dst->UVHeight; ++y) {
        uint8_t* row = dp + static_cast<ptrdiff_t>(y) * dst->UVStride;
        std::memset(row + cw - 1, row[cw - 2], static_cast<size_t>(dst->UVWidth) - static_cast<size_t>(cw) + 1);
      }
    if (ch < dst->UVHeight)
      for (int y = ch - 1; y < dst->YHeight / 2; ++y)
        std::memcpy(dp + static_cast<ptrdiff_t>(y) * dst->UVStride, dp + static_cast<ptrdiff_t>(ch - 2) * dst->UVStride,
                    static_cast<size_t>(dst->UVWidth));
  }
  return 0;
}

// ---- Enlargement --------------------------------------------------------------------------

namespace {

// Routines and group sizes that PlanUp picks for one set of ratios; k source rows give n output
// rows.
struct UpPlan {
  ScaleRowFn rowFn = nullptr;  // null with copy
  bool copy = false;
  int hk = 1, hn = 1;  // horizontal group: hk source pixels give hn output pixels
  int k = 0, n = 0;    // vertical group
  // grp needs the next group's first row in place, and last finishes the bottom group. Both stay
  // null when the height is unchanged.
  ScaleRowsUpFn grp = nullptr, last = nullptr;
};

bool PlanUp(const ScaleRatios& r, UpPlan* p) {
  if (!RatiosValid(r)) return false;
  // Thirtieths keep the supported ratios whole: 1/2 is 15, 3/5 is 18, 2/3 is 20, 4/5 is 24 and 1
  // is 30.
  switch (r.HRatio * 30 / r.HScale) {
    case 15: p->rowFn = g_scalers.ScaleRowUp1to2, p->hk = 1, p->hn = 2; break;
    case 18: p->rowFn = g_scalers.ScaleRowUp3to5, p->hk = 3, p->hn = 5; break;
    case 20: p->rowFn = g_scalers.ScaleRowUp2to3, p->hk = 2, p->hn = 3; break;
    case 24: p->rowFn = g_scalers.ScaleRowUp4to5, p->hk = 4, p->hn = 5; break;
    case 30: p->copy = true; break;
    default: return false;
  }
  switch (r.VRatio * 30 / r.VScale) {
    case 15: p->k = 1, p->n = 2, p->grp = g_scalers.ScaleRowsUp1to2, p->last = g_scalers.ScaleRowsUp1to2Last; break;
    case 18: p->k = 3, p->n = 5, p->grp = g_scalers.ScaleRowsUp3to5, p->last = g_scalers.ScaleRowsUp3to5Last; break;
    case 20: p->k = 2, p->n = 3, p->grp = g_scalers.ScaleRowsUp2to3, p->last = g_scalers.ScaleRowsUp2to3Last; break;
    case 24: p->k = 4, p->n = 5, p->grp = g_scalers.ScaleRowsUp4to5, p->last = g_scalers.ScaleRowsUp4to5Last; break;
    // Unscaled rows are handled in batches of four, with no vertical routine.
    case 30: p->k = 4, p->n = 4; break;
    default: return false;
  }
  return true;
}

// Columns and rows that enlarging srcW x outRows writes from its output origin.
void UpWritten(const UpPlan& p, int srcW, int outRows, int* cols, int* rows) {
  *cols = p.copy ? srcW : (p.hk == 1 ? 2 * srcW : p.hn * (srcW / p.hk));
  *rows = CeilDiv(outRows, p.n) * p.n;
}

// Covered extent of the zero fill: M for the width, E for the height.
int Covered(int scale, int ratio, int srcLen) {
  // Three source pixels cover scale output pixels, so 106 pixels at 3 to 5 cover 5 * 36 = 180.
  if (ratio == 3) return scale * CeilDiv(srcLen, 3);
  // The source length is first rounded up to a multiple of 8: 141 pixels at 4 to 5 cover 5 * 144 /
  // 4 = 180.
  return scale * (CeilDiv(srcLen, 8) * 8) / ratio;
}

}  // namespace

int ScalePlaneUp(int outPitch, const uint8_t* src, int srcPitch, int srcW, int srcRows, uint8_t* out, int outW,
                 int outRows, const ScaleRatios& r) {
  UpPlan p;
  // Only a refused ratio returns 0; empty input counts as done.
  if (!PlanUp(r, &p)) return 0;
  if (srcW <= 0 || srcRows <= 0 || outRows <= 0) return 1;
  auto srcRow = [&](int i) { return src + static_cast<ptrdiff_t>(std::min(i, srcRows - 1)) * srcPitch; };
  auto doRow = [&](int i, uint8_t* o) {
    if (p.copy)
      CopyLine(srcRow(i), srcW, o);
    else
      p.rowFn(srcRow(i), srcW, o, outW);
  };
  // Later groups find their first row already placed by the group before, so only the very first
  // is placed here.
  doRow(0, out);
  // Whole groups are written, so up to n - 1 rows beyond outRows are touched: 12 rows at 4 to 5
  // write 15. UpWritten reports this extent.
  const int groups = CeilDiv(outRows, p.n);
  for (int g = 0; g < groups; ++g) {
    uint8_t* base = out + static_cast<ptrdiff_t>(g) * p.n * outPitch;
    const int s0 = g * p.k;
    for (int j = 1; j < p.k; ++j) doRow(s0 + j, base + static_cast<ptrdiff_t>(j) * outPitch);
    if (g + 1 < groups) {
      // At 4 to 5, source rows 0 to 3 lie in output rows 0 to 3 and source row 4 goes to row 5;
      // grp then rewrites rows 1 to 4. This row must come first because grp reads it.
      doRow(s0 + p.k, base + static_cast<ptrdiff_t>(p.n) * outPitch);
      if (p.grp) p.grp(base, outPitch, outW);
    } else if (p.last) {
      p.last(base, outPitch, outW);
    }
  }
  return 1;
}

int ScaleFrameUp(const FrameBuffer* src, FrameBuffer* dst, int w, int h, const ScaleRatios& r, int lumaOffset,
                 int chromaOffset) {
  if (!RatiosValid(r)) return 0;
  // w and h are output sizes; l and f are the source columns and rows needed to fill them.
  const int l = CeilDiv(static_cast<long>(w) * r.HRatio, r.HScale);
  const int f = CeilDiv(static_cast<long>(h) * r.VRatio, r.VScale);
  const int M = Covered(r.HScale, r.HRatio, l), E = Covered(r.VScale, r.VRatio, f);
  uint8_t* o = dst->YPlane + lumaOffset;
  const int ok = ScalePlaneUp(dst->YStride, src->YPlane, src->YStride, l, f, o, w, h, r);
  // Blanks the covered luma outside w x h, where whole groups may have written, so it has to
  // follow the enlargement.
  for (int y = 0; y < E; ++y) {
    uint8_t* row = o + static_cast<ptrdiff_t>(y) * dst->YStride;
    if (y >= h)
      std::memset(row, 0, static_cast<size_t>(std::max(M, 0)));
    else if (M > w)
      std::memset(row + w, 0, static_cast<size_t>(M - w));
  }
  if (!ok) return 0;
  const int cl = (l + 1) >> 1, cf = (f + 1) >> 1, cw = (w + 1) >> 1, ch = (h + 1) >> 1;
  // Half the luma pitch equals UVStride in buffers from AllocateFrameBuffer. The results can be
  // ignored because the same ratios were just accepted for luma.
  ScalePlaneUp(dst->UVStride, src->UPlane, src->YStride / 2, cl, cf, dst->UPlane + chromaOffset, cw, ch, r);
  ScalePlaneUp(dst->UVStride, src->VPlane, src->YStride / 2, cl, cf, dst->VPlane + chromaOffset, cw, ch, r);
  return 1;
}

namespace {

void CopyClipped(const uint8_t* s, int sp, int sw, int sh, uint8_t* d, int dp, int dw, int dh, int ox, int oy) {
  // Columns are clipped in source coordinates. With sw 200, dw 176 and ox -12, x0 is 12 and x1 is
  // 188, so 176 bytes land at column 0.
  const int x0 = std::max(0, -ox), x1 = std::min(sw, dw - ox);
  if (x1 <= x0) return;
  for (int y = std::max(0, -oy); y < sh && y + oy < dh; ++y)
    std::memcpy(d + static_cast<ptrdiff_t>(y + oy) * dp + ox + x0, s + static_cast<ptrdiff_t>(y) * sp + x0,
                static_cast<size_t>(x1 - x0));
}

}  // namespace

void CentreCopy(const FrameBuffer* src, FrameBuffer* dst) {
  if (!src || !dst || !src->YPlane || !dst->YPlane) return;
  // A source larger than dst gives negative offsets, which CopyClipped turns into a crop. Pixels
  // of dst outside the copied area keep their values.
  const int ox = (dst->YWidth - src->YWidth) / 2, oy = (dst->YHeight - src->YHeight) / 2;
  CopyClipped(src->YPlane, src->YStride, src->YWidth, src->YHeight, dst->YPlane, dst->YStride, dst->YWidth,
              dst->YHeight, ox, oy);
  // Chroma planes have half the size, so a width of 200 against 176 shifts luma by 12 and chroma
  // by 6.
  const int cx = (dst->YWidth - src->YWidth) / 4, cy = (dst->YHeight - src->YHeight) / 4;
  CopyClipped(src->UPlane, src->UVStride, src->UVWidth, src->UVHeight, dst->UPlane, dst->UVStride, dst->UVWidth,
              dst->UVHeight, cx, cy);
  CopyClipped(src->VPlane, src->UVStride, src->UVWidth, src->UVHeight, dst->VPlane, dst->UVStride, dst->UVWidth,
              dst->UVHeight, cx, cy);
}

void ScaleOutputFrame(const FrameBuffer* src, FrameBuffer* dst, int w, int h, int mode, const ScaleRatios& r) {
  if (!src || !dst || !src->YPlane || !dst->YPlane) return;
  if (mode < 0 || mode > 2) return;
  // Centring ignores w, h and r. Modes 0 and 1 are treated alike below.
  if (mode == 2) {
    CentreCopy(src, dst);
    return;
  }
  UpPlan p;
  if (w <= 0 || h <= 0 || !PlanUp(r, &p)) return;
  // Never read past the decoded picture.
  if (CeilDiv(static_cast<long>(w) * r.HRatio, r.HScale) > src->YWidth) w = src->YWidth * r.HScale / r.HRatio;
  // With 144 decoded rows at 4 to 5, a requested height of 200 would need 160 rows, so h drops to
  // 144 * 5 / 4 = 180.
  if (CeilDiv(static_cast<long>(h) * r.VRatio, r.VScale) > src->YHeight) h = src->YHeight * r.VScale / r.VRatio;
  if (w <= 0 || h <= 0) return;
  const int l = CeilDiv(static_cast<long>(w) * r.HRatio, r.HScale);
  const int f = CeilDiv(static_cast<long>(h) * r.VRatio, r.VScale);

  const int dy = (dst->YHeight - h) / 2, dx = (dst->YWidth - w) / 2;
  // Extent of everything the enlargement writes, luma and chroma, from its origin.
  int lc, lr, cc, cr;
  // Whole groups and the zero fill can both reach beyond w x h, so the larger extent counts.
  UpWritten(p, l, h, &lc, &lr);
  lc = std::max(lc, Covered(r.HScale, r.HRatio, l));
  lr = std::max(lr, Covered(r.VScale, r.VRatio, f));
  UpWritten(p, (l + 1) >> 1, (h + 1) >> 1, &cc, &cr);
  const int b = dst->Border, cb = dst->Border / 2;
  // Spilling into the border is accepted because it lies in the same block. For negative offsets
  // dx >> 1 rounds down, matching the offset passed to ScaleFrameUp.
  const bool fits = dx >= -b && dy >= -b && dx + lc <= dst->YWidth + b && dy + lr <= dst->YHeight + b &&
                    (dx >> 1) >= -cb && (dy >> 1) >= -cb && (dx >> 1) + cc <= dst->UVWidth + cb &&
                    (dy >> 1) + cr <= dst->UVHeight + cb;
  if (fits) {
    ScaleFrameUp(src, dst, w, h, r, dy * dst->YStride + dx, (dy >> 1) * dst->UVStride + (dx >> 1));
    return;
  }
  // The scaled picture does not fit where it is centred (a display size far from the coded
  // one): enlarge it into a picture of its own and copy the part that falls inside dst.
  FrameBuffer tmp;
  // Chroma planes get half of this size, so twice the chroma extent must fit as well. An extent of
  // 180 becomes 192.
  const int tw = (std::max(lc, 2 * cc) + 15) & ~15, th = (std::max(lr, 2 * cr) + 15) & ~15;
  if (AllocateFrameBuffer(&tmp, tw, th, 16) != 0) {
    FreeFrameBuffer(&tmp);
    return;
  }
  // The new block is uninitialised; this gives defined pixels wherever the enlargement writes
  // nothing.
  ClearFrameBuffer(&tmp);
  ScaleFrameUp(src, &tmp, w, h, r, 0, 0);
  // Clipping is against the visible size, so unlike the direct path this one leaves the border of
  // dst alone.
  CopyClipped(tmp.YPlane, tmp.YStride, lc, lr, dst->YPlane, dst->YStride, dst->YWidth, dst->YHeight, dx, dy);
  CopyClipped(tmp.UPlane, tmp.UVStride, cc, cr, dst->UPlane, dst->UVStride, dst->UVWidth, dst->UVHeight, dx >> 1,
              dy >> 1);
  CopyClipped(tmp.VPlane, tmp.UVStride, cc, cr, dst->VPlane, dst->UVStride, dst->UVWidth, dst->UVHeight, dx >> 1,
              dy >> 1);
  FreeFrameBuffer(&tmp);
}

}  // namespace vtl::vp6
