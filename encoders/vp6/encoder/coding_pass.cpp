// The macroblock coding pass: prediction, residual, transform, quantiser, levels for the writer
// and reconstruction of every macroblock at the modes and vectors the analysis chose.
#include "encoder/encoder_internal.h"
#include "common/dsp.h"
#include "encoder/trial_coding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>

namespace vtl::vp6 {

alignas(16) const int16_t kFlat128[64] = {
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};

namespace {

alignas(16) const int16_t kZeroResidual[64] = {};

// The reference pixels of block b where a decoder's prediction reads them as they lie: a
// whole-pixel vector the loop filter leaves alone (FilterChangesWhole), inside the bordered reference (its border
// replicates the edges, which is what the decoder's clamped fetch reads). Null otherwise.
// (Inlined into the coding pass, which asks for every block it codes.)
__attribute__((always_inline)) inline const uint8_t* DirectPixelsOf(const EncoderInstance* e, int ref, int r, int c,
                                                                    int b, MotionVector v, int* pitch) {
  const BlockDescriptor& d = e->Blocks[b];
  const int shift = d.VectorShift, mask = d.FractionMask;
  if ((v.x & mask) || (v.y & mask) || FilterChangesWhole(e, v, shift)) return nullptr;
  const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
  int bx, by;
  BlockPosition(e, r, c, b, &bx, &by);
  const int x = bx + v.x / (1 << shift), y = by + v.y / (1 << shift);
  const int w = b < 4 ? fb.YWidth : fb.YWidth / 2, h = b < 4 ? fb.YHeight : fb.YHeight / 2;
  const int border = b < 4 ? fb.Border : fb.Border / 2;
  if (x < -border || y < -border || x + 8 > w + border || y + 8 > h + border) return nullptr;
  const uint8_t* plane = b < 4 ? fb.YPlane : (b == 4 ? fb.UPlane : fb.VPlane);
  *pitch = d.Pitch;
  return plane + y * *pitch + x;
}

// DirectPixelsOf for the six blocks of a macroblock predicted from ref (none intra): a
// whole-pixel luma vector shared by the four luma blocks is tested once for all of them where
// the 16x16 area lies inside the bordered reference, as is the chroma blocks' vector for both
// planes. The pointers and pitches are the ones DirectPixelsOf gives block by block.
void DirectPixelsOfMacroblock(const EncoderInstance* e, int ref, int r, int c, bool fourVectors,
                              const MotionVector bv[6], const uint8_t* direct[6], int pitch[6]) {
  if (ref == 0) return;
  const FrameBuffer& fb = ref == 2 ? e->GoldenFrame : e->LastFrame;
  const MotionVector v = bv[0];
  bool lumaDone = false;
  if (!fourVectors && !((v.x | v.y) & 3) && !FilterChangesWhole(e, v, 2)) {
    const int x = c * 16 + v.x / 4, y = r * 16 + v.y / 4;
    if (x >= -fb.Border && y >= -fb.Border && x + 16 <= fb.YWidth + fb.Border && y + 16 <= fb.YHeight + fb.Border) {
      const uint8_t* px = fb.YPlane + y * fb.YStride + x;
      for (int b = 0; b < 4; ++b) {
        direct[b] = px + (b >> 1) * 8 * fb.YStride + (b & 1) * 8;
        pitch[b] = fb.YStride;
      }
      lumaDone = true;
    }
  }
  if (!lumaDone)
    for (int b = 0; b < 4; ++b) direct[b] = DirectPixelsOf(e, ref, r, c, b, bv[b], &pitch[b]);
  direct[4] = DirectPixelsOf(e, ref, r, c, 4, bv[4], &pitch[4]);
  if (direct[4]) {
    direct[5] = fb.VPlane + (direct[4] - fb.UPlane);
    pitch[5] = pitch[4];
  }
}

}  // namespace

const uint8_t* DirectBlockPixels(const EncoderInstance* e, int ref, int r, int c, int b, MotionVector v, int* pitch) {
  return DirectPixelsOf(e, ref, r, c, b, v, pitch);
}

// Inter prediction of block b: the reference pixels themselves where DirectBlockPixels finds
// them, the decoder's own prediction otherwise.
void PredictBlockFor(EncoderInstance* e, const EncoderDsp& dsp, int ref, int r, int c, int b, MotionVector v,
                     int16_t* out) {
  int pitch;
  if (const uint8_t* px = DirectBlockPixels(e, ref, r, c, b, v, &pitch)) {
    dsp.LoadBlock(px, pitch, out);
    return;
  }
  e->PredictBlock(e, ref, r, c, b, v, out);
}

void KeepDecisionAreas(EncoderInstance* e, int r, int c, const MacroblockCode& mb) {
  const int ref = REF_OF_MODE[mb.Mode];
  const CodecState::LumaSourceCache& cache = e->LumaSources;
  // Without the loop filter the search reads most predictions straight from the references and
  // keeps few areas.
  if (e->Profile == 0 || e->LoopFilter == 0 || ref == 0 || mb.Mode == 7 || cache.Stamp != e->SearchStamp ||
      cache.Row != r || cache.Col != c || cache.Q != e->QIndex)
    return;
  const MotionVector v = (mb.Mode == 0 || mb.Mode == 5) ? MotionVector{} : mb.Vectors[0];
  // A whole-pixel vector the loop filter leaves alone codes from the reference's own pixels.
  if (!((v.x | v.y) & 3) && !FilterChangesWhole(e, v, 2)) return;
  const int ix = WholeLuma(v.x), iy = WholeLuma(v.y);
  const CodecState::LumaSourceCache::Entry* en = nullptr;
  for (int i = 0; i < cache.Count && !en; ++i)
    if (cache.Entries[i].Ref == ref && cache.Entries[i].Ix == ix && cache.Entries[i].Iy == iy) en = &cache.Entries[i];
  if (!en || !en->Fetched) return;
  if (e->KeptAreas.size() != e->Mbs.size()) e->KeptAreas.assign(e->Mbs.size(), KeptLumaAreas{});
  KeptLumaAreas& k = e->KeptAreas[static_cast<size_t>(r) * static_cast<size_t>(e->FrameWidth / 16) + c];
  k.Stamp = e->SearchStamp;
  k.Q = e->QIndex;
  CodecState::LumaSourceCache::Entry& to = k.Areas;
  to.Ref = en->Ref;
  to.Ix = ix;
  to.Iy = iy;
  to.Fetched = en->Fetched;
  to.Measured = en->Measured;
  for (int b = 0; b < 4; ++b) {
    if (!(en->Fetched >> b & 1)) continue;
    to.Pitch[b] = en->Pitch[b];
    to.Variance[b] = en->Variance[b];
    // An area fetched into the entry moves with it; one the reference holds as it lies stays
    // there (the references stay as they are through the frame's passes).
    const uintptr_t at = reinterpret_cast<uintptr_t>(en->Src[b]), area = reinterpret_cast<uintptr_t>(en->Area[b]);
    if (at >= area && at < area + sizeof(en->Area[b])) {
      std::memcpy(to.Area[b], en->Area[b], sizeof(to.Area[b]));
      to.Src[b] = to.Area[b] + (at - area);
    } else {
      to.Src[b] = en->Src[b];
    }
  }
}

// Codes one macroblock with the chosen mode: prediction, residual, transform, quantiser,
// levels for the writer and reconstruction into NewFrame. Gives in *lumaVariance (unless null)
// the summed luma block variance of the residual.
// With a memo (tm), a macroblock coded earlier in this frame with the same mode and vectors
// takes its prediction, SADs and transforms from it; otherwise the memo is filled for later
// passes. zigzagScan: the frame codes its levels in zigzag order.
void encode_macroblock(EncoderInstance* e, const EncoderDsp& dsp, int r, int c, MacroblockCode* mb,
                       uint64_t* lumaVariance, TransformMemo* tm, bool key, bool zigzagScan) {
  e->CurrentMode = mb->Mode;
  const int ref = REF_OF_MODE[e->CurrentMode];
  MotionVector bv[6];
  if (mb->Mode == 7) {
    for (int b = 0; b < 4; ++b) bv[b] = mb->Vectors[b];
    bv[4] = bv[5] = ChromaVectorOf4V(mb->Vectors);
  } else {
    const MotionVector v = (mb->Mode == 0 || mb->Mode == 5 || mb->Mode == 1) ? MotionVector{} : mb->Vectors[0];
    std::fill_n(bv, 6, v);
  }
  const bool reuse = tm && tm->Stamp == e->SearchStamp && tm->Key == key && tm->Mode == mb->Mode &&
                     std::equal(bv, bv + 4, tm->Vectors);
  if (tm && !reuse) {
    tm->Stamp = e->SearchStamp;
    tm->Key = key;
    tm->Mode = mb->Mode;
    std::copy_n(bv, 4, tm->Vectors);
    tm->HaveCoef = 0;
  }
  uint64_t variance = 0;
  alignas(16) int16_t ownPred[6][64], nat[64], residual[6][64];
  int16_t(*pred)[64] = tm ? tm->Pred : ownPred;
  // The blocks' coefficients and residuals in the instance's work buffers (the memo keeps
  // coefficients of its own across passes).
  int16_t(*coef)[64] = tm ? tm->Coef : reinterpret_cast<int16_t(*)[64]>(e->Blocks[0].Coefficients);
  int16_t(*const resid)[64] = reinterpret_cast<int16_t(*)[64]>(e->Blocks[0].Residual);
  // Residuals first, then the transforms two blocks at a time, then quantiser and
  // reconstruction block by block.
  bool zeroBlock[6];
  int toTransform[6], transforms = 0;
  // A block predicted from the reference's own pixels forms its residual and its
  // reconstruction from them, with no copy of the prediction between; a memo keeps no
  // prediction for it (the references stay as they are through the passes of a frame, so a
  // later pass finds the same pixels).
  const uint8_t* direct[6] = {};
  int directPitch[6] = {};
  DirectPixelsOfMacroblock(e, ref, r, c, mb->Mode == 7, bv, direct, directPitch);
  // The luma areas the decision kept for this vector, where they still hold: the prediction
  // from them is the one PredictBlockFor forms, without fetching and filtering again.
  LumaPrediction kept;
  kept.Sources = nullptr;
  // (Looked up only where some luma block is not read from the reference as it lies: the
  // areas are kept for the whole frame before any of it is coded, so the entry is mostly out
  // of the cache, and a direct macroblock would wait for it for nothing.)
  if (ref != 0 && mb->Mode != 7 && !(direct[0] && direct[1] && direct[2] && direct[3]) && e->Profile != 0 &&
      e->LoopFilter != 0 && e->KeptAreas.size() == e->Mbs.size()) {
    KeptLumaAreas& k = e->KeptAreas[static_cast<size_t>(r) * static_cast<size_t>(e->FrameWidth / 16) + c];
    if (k.Stamp == e->SearchStamp && k.Q == e->QIndex && k.Areas.Ref == ref && k.Areas.Ix == WholeLuma(bv[0].x) &&
        k.Areas.Iy == WholeLuma(bv[0].y)) {
      kept = LumaPredictionFrom(e, &k.Areas, r, c, bv[0]);
    }
  }
  for (int b = 0; b < 6; ++b) {
    int pitch;
    const uint8_t* s = SourceBlock(e, r, c, b, &pitch);
    const int16_t* p = ref != 0 ? pred[b] : kFlat128;
    uint32_t bsad;
    if (reuse) {
      bsad = tm->Sad[b];
    } else {
      if (direct[b]) {
        bsad = dsp.ResidualFromReference(s, pitch, direct[b], directPitch[b], resid[b]);
      } else if (b < 4 && kept.Sources) {
        PredictLumaBlock(kept, b, pred[b]);
        bsad = dsp.Residual(s, pitch, p, resid[b]);
      } else if (ref != 0) {
        PredictBlockFor(e, dsp, ref, r, c, b, bv[b], pred[b]);
        bsad = dsp.Residual(s, pitch, p, resid[b]);
      } else {
        bsad = dsp.ResidualFrom128(s, pitch, resid[b]);
      }
      if (b < 4 && lumaVariance) variance += dsp.ResidualVariance(resid[b]);
      if (tm) tm->Sad[b] = bsad;
    }
    e->CountedBlocks++;
    // No coefficient of the transform exceeds the block's absolute sum (plus rounding), so a
    // block whose sum stays below every dead zone quantises to zero without transforming it.
    zeroBlock[b] = bsad + 16 < static_cast<uint32_t>(std::min(e->Quant->dc_zero_bin, e->Quant->ac_zero_bin_by_run[0]));
    if (zeroBlock[b] || (tm && (tm->HaveCoef >> b & 1))) continue;
    // A block the memo's pass left untransformed (it quantised to zero there) forms its
    // residual again.
    if (reuse && direct[b])
      dsp.ResidualFromReference(s, pitch, direct[b], directPitch[b], resid[b]);
    else if (reuse)
      dsp.Residual(s, pitch, p, resid[b]);
    toTransform[transforms++] = b;
    if (tm) tm->HaveCoef = static_cast<uint8_t>(tm->HaveCoef | 1 << b);
  }
  for (int i = 0; i + 1 < transforms; i += 2) {
    const int b0 = toTransform[i], b1 = toTransform[i + 1];
    dsp.FdctPair(resid[b0], resid[b1], coef[b0], coef[b1]);
  }
  if (transforms & 1) dsp.fdct_block(resid[toTransform[transforms - 1]], coef[toTransform[transforms - 1]]);
  // A block whose levels are all zero reconstructs from no residual at all.
  bool noResidual[6];
  for (int b = 0; b < 6; ++b) {
    int16_t* lv = mb->Levels[b];
    // The block's DC is coded as the difference from the DC its neighbours predict (the left
    // and above records of its reference picture, else the plane's last DC of it), and it is
    // that difference the quantiser rounds: the coefficient less the predicted DC's
    // dequantised value, in 16 bits.
    DcContext* above = b < 4 ? &e->AboveY[2 * static_cast<size_t>(c) + (b & 1) + 4]
                             : &(b == 4 ? e->AboveU : e->AboveV)[static_cast<size_t>(c) + 4];
    DcContext* left = &e->Left[b < 4 ? b >> 1 : b - 2];
    int16_t* lastDc = &e->LastDc[b < 4 ? 0 : b - 3][ref];
    const int predDc = PredictDc(*above, *left, *lastDc, ref);
    noResidual[b] = zeroBlock[b];
    if (zeroBlock[b]) {
      if (predDc == 0) {
        // Every coefficient lies inside its dead zone, the DC's difference too.
        std::memset(lv, 0, sizeof(mb->Levels[b]));
        above->NonZero = left->NonZero = 0;
        RecordDc(above, left, lastDc, ref, 0);
        continue;
      }
      // The difference from a predicted DC may not: the block is transformed after all.
      noResidual[b] = false;
      if (!(tm && (tm->HaveCoef >> b & 1))) {
        int pitch;
        const uint8_t* s = SourceBlock(e, r, c, b, &pitch);
        if (reuse && direct[b])
          dsp.ResidualFromReference(s, pitch, direct[b], directPitch[b], resid[b]);
        else if (reuse)
          dsp.Residual(s, pitch, ref != 0 ? pred[b] : kFlat128, resid[b]);
        dsp.fdct_block(resid[b], coef[b]);
        if (tm) tm->HaveCoef = static_cast<uint8_t>(tm->HaveCoef | 1 << b);
      }
    }
    // Reconstruction as a decoder does it: natural-order levels and the inverse transform
    // the decoder picks, by the scan's selector at the block's end-of-block coding index (63
    // when the last level sits at index 63; 1 for a block with no level past the DC).
    // (Coefficient 0 is put back afterwards: a memo keeps the transform's own for later passes.)
    const int16_t coef0 = coef[b][0];
    coef[b][0] = static_cast<int16_t>(coef0 - predDc * e->Dequant[0]);
    uint64_t nz = dsp.quantize_block(e->Quant, coef[b], lv, nat, b, e->NonZeroCounts);
    coef[b][0] = coef0;
    // The levels carry the block's own DC (the writer codes its difference from the same
    // prediction), which the records keep for the blocks after it.
    above->NonZero = left->NonZero = lv[0] != 0;
    const int16_t dc = static_cast<int16_t>(lv[0] + predDc);
    RecordDc(above, left, lastDc, ref, dc);
    lv[0] = nat[0] = dc;
    nz = (nz & ~uint64_t{1}) | (dc != 0 ? 1u : 0u);
    int last = 0;
    if (zigzagScan)
      last = nz ? 63 - __builtin_clzll(nz) : 0;
    else
      for (uint64_t m = nz; m; m &= m - 1) last = std::max<int>(last, e->CodingInvScan[__builtin_ctzll(m)]);
    const int selector = e->CodingSelector[std::min(last + 1, 63)];
    // Most blocks of a grainy picture keep no level or only their DC: every transform gives a
    // block with no level a zero residual, and the full one gives a block with only its DC the
    // flat value InverseTransformDcExact forms (the DC transforms of selectors 0 and 1 round
    // their own way and stay).
    noResidual[b] = nz == 0;
    if (nz == 0) continue;
    if (nz == 1 && selector >= 2)
      InverseTransformDcExact(nat[0], e->Dequant, residual[b]);
    else
      dsp.InverseTransforms[selector](nat, e->Dequant, residual[b]);
  }
  if (tm) {
    if (reuse)
      variance = tm->LumaVariance;
    else
      tm->LumaVariance = variance;
  }
  if (lumaVariance) *lumaVariance = variance;
  for (int b = 0; b < 6; ++b) {
    int bx, by;
    BlockPosition(e, r, c, b, &bx, &by);
    FrameBuffer& fb = e->NewFrame;
    uint8_t* plane = b < 4 ? fb.YPlane : (b == 4 ? fb.UPlane : fb.VPlane);
    const int pitch = e->Blocks[b].Pitch;
    uint8_t* d = plane + by * pitch + bx;
    if (noResidual[b] && direct[b]) {
      // Unrolled: a load and a store a row, without a loop counter.
      const uint8_t* from = direct[b];
      const int fromPitch = directPitch[b];
#pragma GCC unroll 8
      for (int y = 0; y < 8; ++y) std::memcpy(d + y * pitch, from + y * fromPitch, 8);
      continue;
    }
    const int16_t* res = noResidual[b] ? kZeroResidual : residual[b];
    if (ref == 0)
      dsp.ReconstructIntra(res, d, pitch);
    else if (direct[b])
      dsp.ReconstructFromPixels(direct[b], directPitch[b], res, d, pitch);
    else
      dsp.AddResidual(pred[b], res, d, pitch);
  }
}

PassResult encode_macroblocks(EncoderInstance* e, const FrameParams& p, const FrameTools& t) {
  PassResult res;
  const EncoderDsp& dsp = CurrentEncoderDsp();
  const int rows = e->FrameHeight / 16, cols = e->FrameWidth / 16;
  // The coding is timed apart from the analysis: the speed adaptation weighs the analysis
  // against the time the coding and the writer leave.
  const bool timed = static_cast<bool>(e->Set.Clock);
  const uint32_t start = ReadTimeStamp(e);
  if (p.Key) {
    std::fill(e->ModeMap.begin(), e->ModeMap.end(), 1);
    std::fill(e->VectorMap.begin(), e->VectorMap.end(), MotionVector{});
    e->ModeBitsEstimate = 0;
  }
  // Under the loop filter the prediction follows the quantiser: nothing is kept.
  TransformMemo* transformMemos = nullptr;
  if (t.keepTransforms && e->KeepTransforms && !(e->Profile != 0 && e->LoopFilter != 0)) {
    if (e->TransformMemos.size() != e->Mbs.size()) e->TransformMemos.assign(e->Mbs.size(), TransformMemo{});
    transformMemos = e->TransformMemos.data();
  }
  // The reconstruction's transform choice needs the last level's coding index; in zigzag
  // order that is the highest set bit of the levels' mask.
  bool zigzagScan = true;
  for (int k = 0; k < 64; ++k) zigzagScan = zigzagScan && e->CodingInvScan[k] == k;
  const KeptLumaAreas* const keptAreas =
      e->Profile != 0 && e->LoopFilter != 0 && e->KeptAreas.size() == e->Mbs.size() ? e->KeptAreas.data() : nullptr;
  // The DC records the blocks predict their DC from: reset at the start of the frame, and the
  // left ones at the start of every row.
  ResetAboveContext(e);
  for (int r = 0; r < rows; ++r) {
    ResetLeftContext(e);
    for (int c = 0; c < cols; ++c) {
      MacroblockCode& mb = e->Mbs[r * cols + c];
      // The areas the decision kept lie out of the cache by now (the whole frame was decided
      // first): the next macroblock's are fetched while this one is coded.
      if (keptAreas && r * cols + c + 1 < static_cast<int>(e->KeptAreas.size()))
        __builtin_prefetch(&keptAreas[r * cols + c + 1]);
      // So are the next macroblock's mode and levels (written by the analysis, read and
      // written here), and the rows of the picture being formed that the next macroblocks
      // write (each line holds four macroblocks' luma and eight's chroma).
      if (c + 1 < cols) {
        const char* const next = reinterpret_cast<const char*>(&e->Mbs[r * cols + c + 1]);
        for (size_t o = 0; o < sizeof(MacroblockCode); o += 64) __builtin_prefetch(next + o, 1);
        const FrameBuffer& nf = e->NewFrame;
        if (((c + 1) & 3) == 0)
          for (int y = 0; y < 16; ++y) __builtin_prefetch(nf.YPlane + (r * 16 + y) * nf.YStride + (c + 1) * 16, 1);
        if (((c + 1) & 7) == 0)
          for (int y = 0; y < 8; ++y) {
            __builtin_prefetch(nf.UPlane + (r * 8 + y) * nf.UVStride + (c + 1) * 8, 1);
            __builtin_prefetch(nf.VPlane + (r * 8 + y) * nf.UVStride + (c + 1) * 8, 1);
          }
      }
      // As the source and the previous picture four (chroma eight) macroblocks on, where most
      // predictions read: each row is a stream of its own, too many for the processor to
      // follow.
      if ((c & 3) == 0 && c + 4 < cols) {
        const int x = (c + 4) * 16;
        const FrameBuffer& last = e->LastFrame;
        for (int y = 0; y < 16; ++y) {
          __builtin_prefetch(SrcY(e) + (r * 16 + y) * e->FrameWidth + x);
          __builtin_prefetch(last.YPlane + (r * 16 + y) * last.YStride + x);
        }
        if ((c & 7) == 0 && c + 8 < cols) {
          const int cx = (c + 8) * 8, half = e->FrameWidth / 2;
          for (int y = 0; y < 8; ++y) {
            __builtin_prefetch(SrcU(e) + (r * 8 + y) * half + cx);
            __builtin_prefetch(SrcV(e) + (r * 8 + y) * half + cx);
            __builtin_prefetch(last.UPlane + (r * 8 + y) * last.UVStride + cx);
            __builtin_prefetch(last.VPlane + (r * 8 + y) * last.UVStride + cx);
          }
        }
      }
      if (p.Key) {
        std::memset(mb.BlockMode, 0, sizeof(mb.BlockMode));
        for (auto& v : mb.Vectors) v = {};
        mb.Mode = 1;
      }
      // Only a key frame measures its error by the residual's variance.
      uint64_t variance = 0;
      TransformMemo* tm = transformMemos ? &transformMemos[r * cols + c] : nullptr;
      encode_macroblock(e, dsp, r, c, &mb, p.Key ? &variance : nullptr, tm, p.Key, zigzagScan);
      if (p.Key) res.frameError += ClampedBlockVariance(variance);
    }
  }
  if (timed) FoldTime(&e->encode_time_average, ReadTimeStamp(e) - start);
  return res;
}

}  // namespace vtl::vp6
