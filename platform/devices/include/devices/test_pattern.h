// The test camera's picture, drawn the way a test source draws: a counter band on top (24
// blocks, most significant bit first, white for a set bit), below it eight colour bars moving
// 4 pixels a frame, optionally with grain (noise that differs in every frame), and the camera's
// brightness (-100..100) lifting or lowering the bars but never the counter band.
//
// The colour at (x, y) of frame n, in 8-bit RGB before conversion:
//   band = max(8, height / 16); y < band: the counter bit of block x * 24 / width
//   else bar (x + 4n) % width * 8 / width, plus grain d(x, y, n) in -32..31, clamped to 0..255,
//   then plus the brightness, clamped again.
// The YUV forms take BT.601 studio-range values of that colour (chroma from the even pixel of
// each pair or 2x2 block). Rows are built once per frame from rows precomputed per size, the
// colours from one table per brightness, so a frame costs integer work proportional to its size
// with grain and a few row copies without.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/dshow.h"

namespace vtl::devices {

class TestPatternPainter {
 public:
  static constexpr int kCounterBits = 24;  // blocks of the counter band

  // Draws frame n into data, which holds a whole image of the subtype (YUY2, UYVY, I420, YV12,
  // bottom-up RGB24 with rows padded to 4 bytes, RGB32). False for another subtype or an odd
  // size. Not thread-safe: one painter per streaming thread.
  bool Draw(const GUID& subtype, BYTE* data, int width, int height, long n, bool grain, int brightness);

 private:
  struct Colour {
    uint8_t y, u, v, r, g, b;
  };
  void Prepare(int width, int height, int brightness);
  // This frame's rows: the bars moved, the counter band, the frame's term of the grain hash.
  void StartFrame(long n);
  // The colour indexes of bar row y with this frame's grain.
  const uint16_t* GrainRow(int y);

  int width_ = 0, height_ = 0, brightness_ = 0;
  bool prepared_ = false;
  uint32_t n_hash_ = 0;
  std::vector<uint16_t> bar_of_;    // colour index (bar * 64) of a position, the bars unmoved
  std::vector<uint32_t> x_hash_;    // the grain hash's term of a column
  std::vector<uint8_t> block_of_;   // the counter block of a column
  std::vector<uint16_t> row_bars_;  // this frame's bar index (times 64) per column
  std::vector<uint16_t> plain_;     // this frame's bar row without grain
  std::vector<uint16_t> grainy_;    // the grain row being drawn
  std::vector<uint16_t> counter_;   // this frame's counter band row
  // bar * 64 + (grain + 32), brightness applied; then the counter band's black and white.
  Colour colours_[8 * 64 + 2] = {};
  uint8_t luma_[8 * 64 + 2] = {};  // their luma alone, the table the luma rows read
};

}  // namespace vtl::devices
