// Fixed-ratio picture scaling of the VP6 codec: line routines (one row, or one group of rows)
// reached through process-wide slots, and the frame drivers that shrink a source picture to the
// coded size and enlarge a decoded picture back to its display size.
//
// Weights are 8-bit: w(a*x + b*y) = (a*x + b*y + 128) >> 8 with a + b = 256.
#pragma once
#include <cstdint>

#include "common/frame.h"

namespace vtl::vp6 {

// Horizontal: (source row, source length, output row, output length).
using ScaleRowFn = void (*)(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
// Vertical enlargement in place: the group's source rows already sit at rows 0..k-1 of the
// group's n output rows and (except for the last group) the next group's first source row at
// row n; the routine fills the rest. (buffer at row 0, pitch, pixels across).
using ScaleRowsUpFn = void (*)(uint8_t* buf, int pitch, int length);
// Vertical reduction: (source rows, source pitch, output rows, output pitch, pixels across).
using ScaleRowsDownFn = void (*)(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int length);

struct ScalerSlots {
  ScaleRowFn ScaleRowUp4to5, ScaleRowUp3to5, ScaleRowUp2to3, ScaleRowUp1to2;
  ScaleRowFn ScaleRowDown5to4, ScaleRowDown5to3, ScaleRowDown2to1;
  ScaleRowsUpFn ScaleRowsUp4to5, ScaleRowsUp4to5Last, ScaleRowsUp3to5, ScaleRowsUp3to5Last;
  ScaleRowsUpFn ScaleRowsUp2to3, ScaleRowsUp2to3Last, ScaleRowsUp1to2, ScaleRowsUp1to2Last;
  ScaleRowsDownFn ScaleRowsDown5to4, ScaleRowsDown5to3, ScaleRowsDown2to1, ScaleRowsDown2to1Filtered;
};

extern ScalerSlots g_scalers;
// Fills g_scalers with the SSE2 set when the platform reports SSE2 (vtl::cpu; the platform's
// feature mask can hide it), else the plain set; running it again writes the same values.
void InstallScalerRoutines();
// The two installers InstallScalerRoutines chooses between: the SIMD set (Sse2Scalers) and
// the plain set (PlainScalers).
void InstallSimdScalers();
void InstallPlainScalers();
const ScalerSlots& PlainScalers();
// The plain set with SSE2 vertical routines; each gives the plain result at every length.
const ScalerSlots& Sse2Scalers();

// Plain line routines.
void ScaleRowUp4to5(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
void ScaleRowUp3to5(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
void ScaleRowUp2to3(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
void ScaleRowUp1to2(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
// Reductions produce (srcLen - 1) / k + 1 groups; a length that is not a multiple of the group
// size reads up to k - 1 pixels past it.
void ScaleRowDown5to4(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
void ScaleRowDown5to3(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
void ScaleRowDown2to1(const uint8_t* src, int srcLen, uint8_t* dst, int dstLen);
void ScaleRowsUp4to5(uint8_t* buf, int pitch, int length);
void ScaleRowsUp4to5Last(uint8_t* buf, int pitch, int length);
void ScaleRowsUp3to5(uint8_t* buf, int pitch, int length);
void ScaleRowsUp3to5Last(uint8_t* buf, int pitch, int length);
void ScaleRowsUp2to3(uint8_t* buf, int pitch, int length);
void ScaleRowsUp2to3Last(uint8_t* buf, int pitch, int length);
void ScaleRowsUp1to2(uint8_t* buf, int pitch, int length);
void ScaleRowsUp1to2Last(uint8_t* buf, int pitch, int length);
void ScaleRowsDown5to4(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int length);
void ScaleRowsDown5to3(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int length);
void ScaleRowsDown2to1(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int length);
// Centre row at src, with the rows above and below it: (3 (above + below) + 10 centre + 8) >> 4.
void ScaleRowsDown2to1Filtered(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int length);

// Generic line routines; steps are in bytes so they serve rows (1) and columns (pitch).
void Decimate2to1Filtered(const uint8_t* in, int inStep, uint8_t* out, int outStep, int count);
void Decimate2to1(const uint8_t* in, int inStep, uint8_t* out, int outStep, int count);
// Linear resampling at s input units to d output units.
void ResampleLinear(const uint8_t* in, int inStep, unsigned s, uint8_t* out, int outStep, unsigned d, int count);
void CopyLine(const uint8_t* src, int length, uint8_t* dst);

struct ScaleRatios {
  int HScale = 1, HRatio = 1, VScale = 1, VRatio = 1;
};

// Reduces one plane (srcW x srcH) to outW x outH. The scratch area holds whole rows of the
// output pitch; scratchRows is 9 or 11 in the encoder (at least 7 are needed; fewer, or a
// null scratch, makes the routine use a scratch of its own). Never reads a source row outside
// 0..srcH-1 (a negative pitch is a bottom-up plane) nor a pixel past srcW, and never writes an
// output row outside 0..outH-1. Returns 0, or -1 for ratios that are not positive or when a
// scratch of its own cannot be obtained.
int ScalePlaneDown(int outPitch, const uint8_t* src, int srcPitch, int srcW, int srcH, uint8_t* out, int outW, int outH,
                   uint8_t* scratch, int scratchRows, const ScaleRatios& r);

// Shrinks src into dst by the ratios (coded size = source size x Ratio / Scale, rounded up) and
// pads dst to its full size by repeating the next-to-last scaled column and row. Returns 0, or
// -1 when the ratios are not positive or the scaled size does not fit in dst (nothing written).
int ScaleSourceFrame(const FrameBuffer* src, FrameBuffer* dst, uint8_t* scratch, int scratchRows, const ScaleRatios& r);

// Enlarges one plane (srcW x srcRows) to outW x outRows with the ratio pair's row and group
// routines. Returns 1, or 0 (nothing written) when a ratio has no routine. Source rows at or
// past srcRows read as the last source row.
int ScalePlaneUp(int outPitch, const uint8_t* src, int srcPitch, int srcW, int srcRows, uint8_t* out, int outW,
                 int outRows, const ScaleRatios& r);

// Enlarges the three planes of src (scaled size w x h) into dst at the given byte offsets from
// dst's first visible luma and chroma pixels; the uncovered part of the routines' last group
// is set to 0. Returns 1, or 0 when the ratios have no routines. The caller makes sure the
// written area lies inside dst (ScaleOutputFrame does).
int ScaleFrameUp(const FrameBuffer* src, FrameBuffer* dst, int w, int h, const ScaleRatios& r, int lumaOffset,
                 int chromaOffset);

// Copies the visible planes of src unscaled into the centre of dst; parts that fall outside
// dst are cut off.
void CentreCopy(const FrameBuffer* src, FrameBuffer* dst);

// Decoder output: mode 0 or 1 enlarges src (whose scaled size is w x h) centred into dst, mode
// 2 centres it unscaled, any other mode leaves dst alone. Whatever the sizes, nothing is
// written outside dst's planes and borders.
void ScaleOutputFrame(const FrameBuffer* src, FrameBuffer* dst, int w, int h, int mode, const ScaleRatios& r);

}  // namespace vtl::vp6
