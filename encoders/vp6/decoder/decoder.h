// The VP6 decoder instance: frame header, probability updates, modes, vectors and tokens of
// each macroblock, DC prediction, reconstruction and the output picture.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream/boolcoder.h"
#include "bitstream/huffman.h"
#include "common/codec.h"
#include "decoder/postproc.h"

namespace vtl::vp6 {

struct DecoderInstance : CodecState {
  BoolDecoder Header;   // partition 1
  BoolDecoder Tokens2;  // second boolean partition
  BitReader HuffReader;
  bool TokensFromHeader = true;
  int HuffDcZeroRun[2] = {}, HuffEobRun[2] = {};
  // Per frame, from the scan order and the token mode: where the level of each coding index goes
  // in the coefficient block, and the band the token reader takes for it.
  uint8_t CoefPlacement[64] = {};
  uint8_t TokenBand[65] = {};
  int PrevMode = 0;

  // Postprocessing level: 0 none, 1..9 filter chains, +100 statistics line, +200 mode grid.
  uint32_t CurrentPostprocLevel = 0;
  // Share of the processor (percent) that decoding, conversion and postprocessing may take;
  // 0 means the level is set by hand and never changed by the instance.
  uint32_t CpuPercent = 0;
  uint32_t CpuMhz = 0;
  int ClampLow = 0, ClampHigh = 0;
  int AvgQIndex = 0;
  bool HasFrame = false;
  // Largest coded picture (in macroblocks) this instance accepts; 0 accepts any size.
  int MaxMacroblocks = 0;

  PostprocState* Postproc = nullptr;
  FrameBuffer PostprocFrame;
  // The output enlarged to the display size when the coded size is smaller.
  FrameBuffer SourceFrame;
  int ScaledWidth = 0, ScaledHeight = 0;

  // Times in microseconds; the averages take their first sample as it comes, then
  // (sample + 7 x average) >> 3.
  uint32_t LastDecodeTime = 0, AvgDecodeTime = 0, AvgBlitTime = 0;
  uint32_t AvgPostprocTime[10] = {};
  // Bytes of the first partition the header decoder consumed in the last frame.
  int HeaderBytesUsed = 0;

  std::vector<uint8_t> Data;  // the frame being decoded
  alignas(16) int16_t Coef[6][64];
};

// Results: 0 success; -1 out of memory. The instance starts with the automatic level at 70
// percent of the processor; SetDecoderControl(d, 0, 0) turns postprocessing off.
int CreateDecoderInstance(DecoderInstance** out, int width, int height);
void DestroyDecoderInstance(DecoderInstance** inst);

// Header parse results (negative: not decodable): -1 version above 8, -88 inter frame before
// any key frame, -77 filter mode 1, -3 frame-size set-up failed, -2 no memory, -5 interlaced
// frame, -6 truncated or inconsistent frame (too short, partition offset past the end, zero size,
// simple profile without a second partition).
int ParseFrameHeader(DecoderInstance* d, const uint8_t* data, size_t size);
// Decodes one frame; 0 on success, -1 when the header is rejected (nothing is changed then
// except header fields already read).
int DecompressFrame(DecoderInstance* d, const uint8_t* data, size_t size);

// Shows a picture that was not decoded from a bitstream here (the last coded picture of an
// encoder, for its preview) as if it were the frame just decoded: the instance's coded size
// follows the picture's size rounded up to 16 (edges repeated into the rounding), and
// GetOutputFrame then postprocesses and converts it like any decoded frame. frameType and
// qIndex are the coded frame's; they steer the postprocessing strength. 0, or -1 for an
// empty picture, -3 when the instance cannot take the size.
int TakePicture(DecoderInstance* d, const FrameBuffer& picture, int frameType, int qIndex);

// The picture to show. Planes stay owned by the instance until the next DecompressFrame.
struct OutputPicture {
  const uint8_t* Y;
  const uint8_t* U;
  const uint8_t* V;
  int YStride, UVStride;
  int Width, Height;      // luma size
  int UVWidth, UVHeight;  // chroma size
};
// Postprocesses the last decoded picture at the current level, applies the luma clamp,
// enlarges it to the display size when the coded size is smaller and describes the result.
// With a display size of 0 (created with 0 x 0) the picture is cut to the frame header's display
// size instead and never enlarged. -1 before the first decoded frame.
int GetOutputFrame(DecoderInstance* d, OutputPicture* out);
// The automatic level rule (budget against CpuPercent of 31 ms per frame).
uint32_t ChooseAutoPostprocLevel(DecoderInstance* d);

// Renders a formatted text (8 rows high, at most 255 characters) into the luma of
// PostprocFrame at a byte offset from its Block; returns the characters drawn.
int DrawTextIntoFrame(DecoderInstance* d, ptrdiff_t offset, const char* format, ...);
void DrawStatisticsText(DecoderInstance* d);
void DrawModeGrid(DecoderInstance* d);

// Process-wide decoder set-up (tables, routines, processor clock); idempotent.
void InitDecoderTables();
// Fills ReconstructByMode (intra for mode 1, no displacement for modes 0 and 5, the vectors for
// the others) and runs InstallDecoderTransforms; InitDecoderTables runs it once per process.
void InstallDecoderRoutines();
void ReleaseDecoderTables();

// Decoder controls: 0 level (9: automatic with 70 percent), 1 processor percentage (chooses the
// level from picture size and clock), 5 and 6 luma clamp, 7 picture copy (value is a
// FrameBuffer*), 9 accepted; others ignored.
void SetDecoderControl(DecoderInstance* d, int code, intptr_t value);

}  // namespace vtl::vp6
