// Signal-processing routines of the VP6 codec, reached through process-wide routine slots that
// hold the plain or the SSE2 variant of each routine. Every SSE2 variant gives the plain
// variant's result. dsp.cpp holds the plain forms and fills the table; dsp_sse2.cpp holds the
// SSE2 forms and the x86 step that installs them.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

using InverseTransformFn = void (*)(const int16_t* coef, const int16_t* dequant, int16_t* out);
using EdgeFilterFn = void (*)(int qindex, uint8_t* p, int pitch);
using PredictBlockFn = void (*)(const uint8_t* p1, const uint8_t* p2, int16_t* out, int pitch, int xfrac, int yfrac,
                                int bicubic, int filter_set);
using AddResidualFn = void (*)(const int16_t* pred, const int16_t* residual, uint8_t* dst, int pitch);
using CopyAddResidualFn = void (*)(const uint8_t* src, int src_pitch, const int16_t* residual, uint8_t* dst,
                                   int dst_pitch);
using IntraReconFn = void (*)(const int16_t* residual, uint8_t* dst, int pitch);
using FdctFn = void (*)(int16_t* in, int16_t* out);
using Sad16Fn = uint32_t (*)(const uint8_t* a, int apitch, const uint8_t* b, int bpitch, uint32_t limit);
using BlockVarianceFn = uint32_t (*)(const uint8_t* p, int pitch);
using WidenBlockFn = void (*)(const uint8_t* src, int pitch, int16_t* out);

struct DspRoutines {
  EdgeFilterFn FilterVerticalEdge;
  EdgeFilterFn FilterHorizontalEdge;
  // The vertical edge over the eight middle rows alone (p at the first of them): what a
  // prediction that interpolates nothing vertically reads.
  EdgeFilterFn FilterVerticalEdge8;
  PredictBlockFn PredictBlock;
  InverseTransformFn DecoderTransforms[65];
  AddResidualFn AddResidual;
  CopyAddResidualFn CopyAddResidual;
  IntraReconFn ReconstructIntraBlock;
  FdctFn ForwardTransform;
  Sad16Fn Sad16x16;
  // The sampled variance that picks a luma block's interpolation filter (BlockVariance).
  BlockVarianceFn BlockVariance;
  // An 8x8 block of pixels as 16-bit values, row pitch 8 (a whole-pixel prediction).
  WidenBlockFn WidenBlock;
  void (*EndSimd)();
  bool Sse2;
  // AVX2 may be used: the encoder's AVX2 routines, and the AVX2 form of PredictBlock in this
  // table (set by InstallPredictionRoutines beside the SSE2 set).
  bool Avx2;
  // AVX-512 may be used too: the encoder's AVX-512 forms over its AVX2 ones.
  bool Avx512;
};

// Cosines of the 8-point transforms: 65536 cos(k pi / 16), k = 1..7, rounded.
namespace dct {
inline constexpr int C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080, C7 = 12785;
}

// The installed routines; filled by InstallPredictionRoutines before any instance codes a frame,
// DecoderTransforms by InstallDecoderTransforms before the first decoder instance opens.
extern DspRoutines g_dsp;

// Fills g_dsp by the processor features (vtl::cpu): the SSE2 set when SSE2 is
// reported, else the plain set; with the SSE2 set, Avx2 and the AVX2 forms when AVX2 is
// reported too, and Avx512 as well when AVX-512 is. The platform's feature mask
// (vtl::cpu::SetFeatureMask, VTL_CPU_MASK) forces the plain set; running it again after a
// change of the mask applies it. It leaves DecoderTransforms as they are: the encoder takes
// its transforms from its own routine set, the decoder from InstallDecoderTransforms.
void InstallPredictionRoutines();
// Fills g_dsp.DecoderTransforms from the set InstallPredictionRoutines would choose (the same
// processor test); the decoder's routine installation runs it.
void InstallDecoderTransforms();
// Once per process: tables plus InstallPredictionRoutines.
void InitVp6();
// The counterpart of InitVp6 when the last codec user closes: the tables and routine slots
// stay filled for the process (a later open finds them ready), so nothing is released.
void ReleaseCodecTables();
// x86: replaces the slots that have an SSE2 form (dsp_sse2.cpp), and on top of them those
// that have an AVX2 form (dsp_avx2.cpp).
void InstallDspSse2(DspRoutines* d);
void InstallDspAvx2(DspRoutines* d);

// Routine sets, for tests that compare the variants.
const DspRoutines& PlainRoutines();
const DspRoutines& Sse2Routines();
// The SSE2 set with the AVX2 forms over it (for a processor with AVX2 only).
const DspRoutines& Avx2Routines();
// The AVX2 set on a processor with AVX-512 too (no routine of this table has an AVX-512 form
// that paid; Avx512 picks the encoder's AVX-512 set).
const DspRoutines& Avx512Routines();

// Plain reference routines.
void InverseTransformFull(const int16_t* coef, const int16_t* dequant, int16_t* out);
void InverseTransformPartial(const int16_t* coef, const int16_t* dequant, int16_t* out);
void InverseTransformDc(const int16_t* coef, const int16_t* dequant, int16_t* out);
void FilterVerticalEdgePlain(int qindex, uint8_t* p, int pitch);
void FilterHorizontalEdgePlain(int qindex, uint8_t* p, int pitch);
void FilterVerticalEdge8Plain(int qindex, uint8_t* p, int pitch);
void PredictBlockPlain(const uint8_t* p1, const uint8_t* p2, int16_t* out, int pitch, int xfrac, int yfrac, int bicubic,
                       int filter_set);
void ForwardTransformPlain(int16_t* in, int16_t* out);
// 16 x the sum of squares minus the square of the sum, over every second pixel of every second
// row of the 8x8 block (16 samples), divided by 256.
uint32_t BlockVariance(const uint8_t* p, int pitch);
// The full inverse transform of a block whose only non-zero coefficient is the DC: every
// residual takes the same value, computed exactly as the full transform computes it.
void InverseTransformDcExact(int16_t dc, const int16_t* dequant, int16_t* out);

}  // namespace vtl::vp6
