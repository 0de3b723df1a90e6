/*
 * Does the per-block pixel arithmetic of the codec in portable C++ (inverse and forward 8x8
 * transforms, edge filters, fractional-pixel prediction, variance, residual addition, block
 * difference) and chooses which implementations run. Callers go through the shared table g_dsp.
 * MakePlain fills a table with the portable routines, and the SSE2, AVX2 and AVX-512 tables are
 * each built on a copy of a lower one. InitVp6 must run before prediction goes through g_dsp; the
 * decoder transforms are installed separately by InstallDecoderTransforms.
 */
#include "common/dsp.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "common/tables.h"
#include "cpu/cpu.h"

namespace vtl::vp6 {

// InstallPredictionRoutines and InstallDecoderTransforms write it without a lock, so neither may
// run while another thread calls through it.
DspRoutines g_dsp;

namespace {

using namespace dct;

// 32-bit product with two's-complement wrap-around (extreme coefficients of damaged streams
// overflow it), then an arithmetic shift.
inline int M(int x, int k) { return static_cast<int>(static_cast<uint32_t>(x) * static_cast<uint32_t>(k)) >> 16; }
inline int16_t Sat16(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// One 1-D inverse pass over eight values (stride s); returns false for an all-zero input.
inline void IdctPass(const int* x, int* y) {
  // The odd inputs are rotated in pairs here and the even ones below; the outputs then come as
  // sums and differences of the two halves. Each product drops its fraction at once, so regrouping
  // the terms would change the low bits.
  int p1 = M(x[1], C1) + M(x[7], C7);
  int p2 = M(x[1], C7) - M(x[7], C1);
  int p3 = M(x[3], C3) + M(x[5], C5);
  int p4 = M(x[5], C3) - M(x[3], C5);
  int q1 = M(p1 - p3, C4);
  int q2 = M(p2 - p4, C4);
  int q3 = p1 + p3;
  int q4 = p2 + p4;
  int e = M(x[0] + x[4], C4);  // NOLINT
  int f = M(x[0] - x[4], C4);
  int g = M(x[2], C2) + M(x[6], C6);
  int h = M(x[2], C6) - M(x[6], C2);
  int r1 = e - g, r2 = e + g, r3 = f + q1, r4 = q2 - h, r5 = f - q1, r6 = q2 + h;
  y[0] = r2 + q3;
  y[1] = r3 + r6;
  y[2] = r3 - r6;
  y[3] = r1 + q4;
  y[4] = r1 - q4;
  y[5] = r5 + r4;
  y[6] = r5 - r4;
  y[7] = r2 - q3;
}

// Rows are transformed in place, so w is destroyed, then columns go from w to out. Both passes
// skip all-zero lines, whose transform is zero.
void IdctFromWork(int16_t* w, int16_t* out) {
  int x[8], y[8];
  for (int r = 0; r < 8; ++r) {
    int16_t* row = w + r * 8;
    bool nz = false;
    for (int k = 0; k < 8; ++k) nz |= row[k] != 0;
    if (!nz) continue;
    for (int k = 0; k < 8; ++k) x[k] = row[k];
    IdctPass(x, y);
    // Row results are cut to 16 bits without saturation; only the final column results are
    // saturated.
    for (int k = 0; k < 8; ++k) row[k] = static_cast<int16_t>(y[k]);
  }
  for (int c = 0; c < 8; ++c) {
    bool nz = false;
    for (int k = 0; k < 8; ++k) nz |= w[k * 8 + c] != 0;
    if (!nz) {
      // The zeros must still be written, since out holds nothing defined for this column yet.
      for (int k = 0; k < 8; ++k) out[k * 8 + c] = 0;
      continue;
    }
    for (int k = 0; k < 8; ++k) x[k] = w[k * 8 + c];
    IdctPass(x, y);
    // Removes the transform's scale of 16, rounding to nearest: 24 gives (24 + 8) >> 4 = 2, and 23
    // gives 1.
    for (int k = 0; k < 8; ++k) out[k * 8 + c] = Sat16((y[k] + 8) >> 4);
  }
}

}  // namespace

// dq[0] scales the DC coefficient and dq[1] all 63 others; no further entry of dq is read.
// Products wrap to 16 bits.
void InverseTransformFull(const int16_t* coef, const int16_t* dq, int16_t* out) {
  int16_t w[64];
  w[0] = static_cast<int16_t>(coef[0] * dq[0]);
  for (int i = 1; i < 64; ++i) w[i] = static_cast<int16_t>(coef[i] * dq[1]);
  IdctFromWork(w, out);
}

// Reads only the ten coefficients whose row and column add up to 3 or less and takes the rest as
// zero, so a nonzero coefficient elsewhere is silently lost.
void InverseTransformPartial(const int16_t* coef, const int16_t* dq, int16_t* out) {
  static const uint8_t kPos[10] = {0, 1, 2, 3, 8, 9, 10, 16, 17, 24};
  int16_t w[64] = {};
  w[0] = static_cast<int16_t>(coef[0] * dq[0]);
  for (int i = 1; i < 10; ++i) w[kPos[i]] = static_cast<int16_t>(coef[kPos[i]] * dq[1]);
  IdctFromWork(w, out);
}

// Gives what InverseTransformFull gives for a block with only a DC: the row pass spreads e along
// the first row, then each column scales it by C4 again. The cast of e repeats the row pass's cut
// to 16 bits.
void InverseTransformDcExact(int16_t dc, const int16_t* dq, int16_t* out) {
  int x = static_cast<int16_t>(dc * dq[0]);
  int16_t e = static_cast<int16_t>(M(x, C4));
  int16_t v = Sat16((M(e, C4) + 8) >> 4);
  for (int i = 0; i < 64; ++i) out[i] = v;
}

// One rounding replaces the two C4 products. The bias of 15 sends exact halves down: a product of
// 16 gives 31 >> 5 = 0, while 17 gives 1.
void InverseTransformDc(const int16_t* coef, const int16_t* dq, int16_t* out) {
  int v = (coef[0] * dq[0] + 15) >> 5;
  for (int i = 0; i < 64; ++i) out[i] = Sat16(v);
}

namespace {

// The correction grows with f up to limit, falls back to zero at twice the limit and stays there,
// so strong steps, likely real picture edges, are kept. With limit 10, f = 6 gives 6, 14 gives 6
// and 25 gives 0; the sign follows f.
inline int LoopFilterValue(int f, int limit) {
  int af = f < 0 ? -f : f;
  int t = af < 2 * limit ? af : 0;
  int d = t - limit;
  int v = limit - (d < 0 ? -d : d);
  return f < 0 ? -v : v;
}

}  // namespace

namespace {

// p is the first pixel right of the edge; two pixels on each side are read and the inner two
// changed. For 100, 100 | 108, 108, f = (-8 + 24 + 4) >> 3 = 2, so a limit of 2 or more gives 102
// | 106.
void FilterVerticalEdgeRows(int q, uint8_t* p, int pitch, int rows) {
  int L = LoopFilterLimit[q & 63];
  for (int r = 0; r < rows; ++r, p += pitch) {
    int f = (p[-2] - p[1] + 3 * (p[0] - p[-1]) + 4) >> 3;
    int v = LoopFilterValue(f, L);
    p[-1] = Clamp255(p[-1] + v);
    p[0] = Clamp255(p[0] - v);
  }
}

}  // namespace

void FilterVerticalEdgePlain(int q, uint8_t* p, int pitch) { FilterVerticalEdgeRows(q, p, pitch, 12); }
void FilterVerticalEdge8Plain(int q, uint8_t* p, int pitch) { FilterVerticalEdgeRows(q, p, pitch, 8); }

// The same filter turned by 90 degrees: p is the first pixel below the edge, and 12 columns are
// filtered.
void FilterHorizontalEdgePlain(int q, uint8_t* p, int pitch) {
  int L = LoopFilterLimit[q & 63];
  for (int c = 0; c < 12; ++c, ++p) {
    int f = (p[-2 * pitch] - p[pitch] + 3 * (p[0] - p[-pitch]) + 4) >> 3;
    int v = LoopFilterValue(f, L);
    p[-pitch] = Clamp255(p[-pitch] + v);
    p[0] = Clamp255(p[0] - v);
  }
}

// The distance between p1 and p2 tells the direction: 1 is horizontal, pitch vertical, pitch + 1
// or pitch - 1 diagonal. Fractions count from the lower address, so a vector of -1 quarter pixel
// arrives as p2 = p1 - 1 with xf = 6, six eighths of the way from p2 to p1.
void PredictBlockPlain(const uint8_t* p1, const uint8_t* p2, int16_t* out, int pitch, int xf, int yf, int bicubic,
                       int set) {
  const uint8_t* p = p1 < p2 ? p1 : p2;
  long d = p2 - p1;
  if (d < 0) d = -d;
  if (set < 0 || set > 16) set = 16;
  if (d == 1 || d == pitch) {
    int frac = d == 1 ? xf : yf;
    int step = static_cast<int>(d);
    if (!bicubic) {
      int t0 = BilinearTaps[frac][0], t1 = BilinearTaps[frac][1];
      for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
          const uint8_t* s = p + r * pitch + k;
          out[r * 8 + k] = static_cast<int16_t>((s[0] * t0 + s[step] * t1 + 64) >> 7);
        }
    } else {
      // Each set holds eight fractions of four taps. The taps cover one pixel before the block's
      // position and two after, so the source needs that margin along the step.
      const int16_t* B = BicubicTaps + (set * 8 + frac) * 4;
      for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
          const uint8_t* s = p + r * pitch + k;
          int v = (s[-step] * B[0] + s[0] * B[1] + s[step] * B[2] + s[2 * step] * B[3] + 64) >> 7;
          out[r * 8 + k] = Clamp255(v);
        }
    }
    return;
  }
  if (d == pitch + 1 || d == pitch - 1) {
    // The two pointers are then the top-right and bottom-left corners of the 2x2 footprint; one
    // step left of the lower address is its top-left corner.
    if (d == pitch - 1) p -= 1;
    if (!bicubic) {
      // Nine rows, because the vertical pass blends each row with the one below.
      int16_t h[9][8];
      int t0 = BilinearTaps[xf][0], t1 = BilinearTaps[xf][1];
      for (int r = 0; r < 9; ++r)
        for (int k = 0; k < 8; ++k) {
          const uint8_t* s = p + r * pitch + k;
          h[r][k] = static_cast<int16_t>((s[0] * t0 + s[1] * t1 + 64) >> 7);
        }
      int u0 = BilinearTaps[yf][0], u1 = BilinearTaps[yf][1];
      for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) out[r * 8 + k] = static_cast<int16_t>((h[r][k] * u0 + h[r + 1][k] * u1 + 64) >> 7);
    } else {
      // Eleven rows, starting one above the block, feed the four vertical taps, so h[r + 1] is the
      // block's row r. The first pass is rounded and clamped before the second, which affects the
      // result.
      int16_t h[11][8];
      const int16_t* B = BicubicTaps + (set * 8 + xf) * 4;
      for (int r = 0; r < 11; ++r)
        for (int k = 0; k < 8; ++k) {
          const uint8_t* s = p + (r - 1) * pitch + k;
          h[r][k] = Clamp255((s[-1] * B[0] + s[0] * B[1] + s[1] * B[2] + s[2] * B[3] + 64) >> 7);
        }
      const int16_t* V = BicubicTaps + (set * 8 + yf) * 4;
      for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k)
          out[r * 8 + k] =
              Clamp255((h[r][k] * V[0] + h[r + 1][k] * V[1] + h[r + 2][k] * V[2] + h[r + 3][k] * V[3] + 64) >> 7);
    }
  }
  // Any other pointer pair: nothing is written.
}

// Samples every second pixel of every second row, 16 in all; 16q - s * s is 256 times their
// variance. Eight samples of 100 and eight of 110 give (2828800 - 2822400) >> 8 = 25. The largest
// terms, 16646400, fit 32 bits.
uint32_t BlockVariance(const uint8_t* p, int pitch) {
  uint32_t s = 0, q = 0;
  for (int r = 0; r < 8; r += 2)
    for (int c = 0; c < 8; c += 2) {
      uint32_t x = p[r * pitch + c];
      s += x;
      q += x * x;
    }
  return (16 * q - s * s) >> 8;
}

namespace {

void AddResidualPlain(const int16_t* pred, const int16_t* res, uint8_t* dst, int pitch) {
  for (int r = 0; r < 8; ++r, dst += pitch)
    for (int k = 0; k < 8; ++k) dst[k] = Clamp255(pred[r * 8 + k] + res[r * 8 + k]);
}

void CopyAddResidualPlain(const uint8_t* src, int sp, const int16_t* res, uint8_t* dst, int dp) {
  for (int r = 0; r < 8; ++r, src += sp, dst += dp)
    for (int k = 0; k < 8; ++k) dst[k] = Clamp255(src[k] + res[r * 8 + k]);
}

// An intra block has no prediction picture; its residual is taken around mid-level 128.
void IntraReconPlain(const int16_t* res, uint8_t* dst, int pitch) {
  for (int r = 0; r < 8; ++r, dst += pitch)
    for (int k = 0; k < 8; ++k) dst[k] = Clamp255(res[r * 8 + k] + 128);
}

uint32_t Sad16Plain(const uint8_t* a, int ap, const uint8_t* b, int bp, uint32_t limit) {
  uint32_t s = 0;
  for (int r = 0; r < 16; ++r, a += ap, b += bp) {
    for (int k = 0; k < 16; ++k) s += static_cast<uint32_t>(std::abs(a[k] - b[k]));
    // Stops after the row that passes limit, so a result above limit is only a partial sum and
    // can't rank candidates; a result up to limit is exact.
    if (s > limit) return s;
  }
  return s;
}

void WidenBlockPlain(const uint8_t* src, int pitch, int16_t* out) {
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) out[r * 8 + k] = src[r * pitch + k];
}

// The plain routines leave no processor state to restore, but the table entry must still be
// callable.
void EndSimdNothing() {}

void ForwardPass(const int* x, int* X) {
  // c * v / 65536 truncated toward zero, without a division.
  auto P = [](int c, int v) {
    int64_t x = static_cast<int64_t>(c) * v;
    // Adding 65535 to a negative product makes the shift truncate toward zero: -65537 gives -1,
    // where a bare shift gives -2.
    return static_cast<int>((x + ((x >> 63) & 65535)) >> 16);
  };
  // Neighbours are paired here rather than mirror pixels; s12 - s56 and d12 + d56 below still give
  // the sum and difference of the mirror differences x[1] - x[6] and x[2] - x[5].
  int s07 = x[0] + x[7], s12 = x[1] + x[2], s34 = x[3] + x[4], s56 = x[5] + x[6];
  int d07 = x[0] - x[7], d12 = x[1] - x[2], d34 = x[3] - x[4], d56 = x[5] - x[6];
  X[0] = P(C4, s07 + s12 + s34 + s56);
  X[4] = P(C4, s07 + s34 - s12 - s56);
  X[2] = P(C6, d12 - d56) + P(C2, s07 - s34);
  X[6] = P(C6, s07 - s34) - P(C2, d12 - d56);
  int e1 = P(C4, s12 - s56), e2 = P(C4, d12 + d56);
  int a = d07 + e1, b = -(d34 + e2), c = d07 - e1, d = d34 - e2;
  X[1] = P(C1, a) - P(C7, b);
  X[7] = P(C1, b) + P(C7, a);
  X[3] = P(C3, c) - P(C5, d);
  X[5] = P(C3, d) + P(C5, c);
}

DspRoutines MakePlain() {
  DspRoutines d{};
  d.FilterVerticalEdge = FilterVerticalEdgePlain;
  d.FilterHorizontalEdge = FilterHorizontalEdgePlain;
  d.FilterVerticalEdge8 = FilterVerticalEdge8Plain;
  d.PredictBlock = PredictBlockPlain;
  // Indices 0 to 64 pick the cheapest transform. An index up to 1 promises a DC-only block, and
  // one up to 10 promises nothing outside the ten positions InverseTransformPartial reads.
  for (int i = 0; i < 65; ++i)
    d.DecoderTransforms[i] = i <= 1 ? InverseTransformDc : (i <= 10 ? InverseTransformPartial : InverseTransformFull);
  d.AddResidual = AddResidualPlain;
  d.CopyAddResidual = CopyAddResidualPlain;
  d.ReconstructIntraBlock = IntraReconPlain;
  d.ForwardTransform = ForwardTransformPlain;
  d.Sad16x16 = Sad16Plain;
  d.BlockVariance = BlockVariance;
  d.WidenBlock = WidenBlockPlain;
  d.EndSimd = EndSimdNothing;
  d.Sse2 = false;
  d.Avx2 = false;
  d.Avx512 = false;
  return d;
}

}  // namespace

// Overwrites in with its doubled values, so callers can't reuse the residual afterwards. The
// doubling keeps an extra bit through the truncating passes.
void ForwardTransformPlain(int16_t* in, int16_t* out) {
  int tmp[64];
  int x[8], X[8];
  for (int i = 0; i < 64; ++i) in[i] = static_cast<int16_t>(in[i] * 2);
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) x[k] = in[r * 8 + k];
    ForwardPass(x, X);
    for (int k = 0; k < 8; ++k) tmp[r * 8 + k] = X[k];
  }
  for (int c = 0; c < 8; ++c) {
    for (int k = 0; k < 8; ++k) x[k] = tmp[k * 8 + c];
    ForwardPass(x, X);
    for (int k = 0; k < 8; ++k) {
      int v = static_cast<int16_t>(X[k]);
      // Takes the doubling out again, truncating toward zero: 3 gives 1 and -3 gives -1.
      out[k * 8 + c] = static_cast<int16_t>(v < 0 ? (v + 1) >> 1 : v >> 1);
    }
  }
}

const DspRoutines& PlainRoutines() {
  static const DspRoutines d = MakePlain();
  return d;
}
const DspRoutines& Sse2Routines() {
  static const DspRoutines d = [] {
    // Starting from the plain set keeps a working routine in any entry the installer leaves alone.
    DspRoutines r = MakePlain();
    InstallDspSse2(&r);
    return r;
  }();
  return d;
}

const DspRoutines& Avx2Routines() {
  static const DspRoutines d = [] {
    DspRoutines r = Sse2Routines();
    InstallDspAvx2(&r);
    r.Avx2 = true;
    return r;
  }();
  return d;
}

const DspRoutines& Avx512Routines() {
  static const DspRoutines d = [] {
    DspRoutines r = Avx2Routines();
    // Only the flag differs from the AVX2 set; the routines in this table are the same.
    r.Avx512 = true;
    return r;
  }();
  return d;
}

namespace {

// The routine set the processor's features (vtl::cpu, under the platform's mask) allow.
const DspRoutines& RoutinesForProcessor() {
  const uint32_t features = vtl::cpu::Features();
  // Each level requires the one below, as its table is built on it: AVX-512 reported without AVX2
  // yields the SSE2 set.
  const bool sse2 = (vtl::cpu::ChainedSets(features) & vtl::cpu::kSse2) != 0;
  const bool avx2 = sse2 && (features & vtl::cpu::kAvx2) != 0;
  const bool avx512 = avx2 && (features & vtl::cpu::kAvx512) != 0;
  return avx512 ? Avx512Routines() : avx2 ? Avx2Routines() : sse2 ? Sse2Routines() : PlainRoutines();
}

}  // namespace

void InstallPredictionRoutines() {
  DspRoutines r = RoutinesForProcessor();
  // Carries the current decoder transforms into the new set, so the whole-table assignment leaves
  // them as they were.
  std::copy(std::begin(g_dsp.DecoderTransforms), std::end(g_dsp.DecoderTransforms), r.DecoderTransforms);
  g_dsp = r;
}

// Replaces the transforms alone, the counterpart of InstallPredictionRoutines, so the two can run
// in either order.
void InstallDecoderTransforms() {
  const DspRoutines& r = RoutinesForProcessor();
  std::copy(std::begin(r.DecoderTransforms), std::end(r.DecoderTransforms), g_dsp.DecoderTransforms);
}

// Concurrent callers wait until the first has finished, and later calls change nothing.
void InitVp6() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitCodecTables();
    InstallPredictionRoutines();
  });
}

// Does nothing, and the once flag in InitVp6 stays set, so tables and routines remain usable after
// this call.
void ReleaseCodecTables() {}

}  // namespace vtl::vp6
