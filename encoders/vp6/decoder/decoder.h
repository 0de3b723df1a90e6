// The VP6 decoder instance: frame header, probability updates, modes, vectors and tokens of
// each macroblock, DC prediction, reconstruction and the output picture.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream/boolcoder.h"
#include "bitstream/huffman.h"
#include "common/codec.h"

namespace vtl::vp6 {

struct DecoderInstance : CodecState {
  BoolDecoder Header;  // partition 1
  BoolDecoder Tokens2;  // second boolean partition
  BitReader HuffReader;
  bool TokensFromHeader = true;
  HuffmanTree DcTree[2], RunTree[2], AcTree[2][3][4];
  int HuffDcZeroRun[2] = {}, HuffEobRun[2] = {};
  int PrevMode = 0;

  // Postprocessing controls (this decoder renders level 0 only; see PostprocLevel).
  int CurrentPostprocLevel = 0;
  int CpuPercent = 0;
  int ClampLow = 0, ClampHigh = 0;
  int AvgQIndex = 0;
  bool HasFrame = false;
  // Largest coded picture (in macroblocks) this instance accepts; 0 accepts any size.
  int MaxMacroblocks = 0;

  std::vector<uint8_t> Data;  // the frame being decoded
  alignas(16) int16_t Coef[6][64];
};

// Results: 0 success; -1 out of memory.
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

// The picture to show: the last decoded frame (display size cut to the coded area).
struct OutputPicture {
  const uint8_t* Y;
  const uint8_t* U;
  const uint8_t* V;
  int YStride, UVStride;
  int Width, Height;  // visible size (coded size limited to the display size)
};
int GetOutputFrame(DecoderInstance* d, OutputPicture* out);

// Decoder controls: 0 level, 1 processor percentage, 5 and 6 luma clamp, 7 picture copy
// (value is a FrameBuffer*), 9 accepted; others ignored.
void SetDecoderControl(DecoderInstance* d, int code, intptr_t value);

}  // namespace vtl::vp6
