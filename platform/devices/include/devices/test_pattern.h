// The test camera's picture, drawn the way a test source draws: a counter band on top (24
// blocks, most significant bit first, white for a set bit), below it eight colour bars moving
// 4 pixels a frame, optionally with grain (noise that differs in every frame), and the camera's
// brightness (-100..100) lifting or lowering the bars but never the counter band.
//
// The colour at (x, y) of frame n, in 8-bit RGB before conversion:
//   band = max(8, height / 16); y < band: the counter bit of block x * 24 / width
//   else bar (x + 4n) % width * 8 / width, plus grain d(x, y, n) in -32..31, clamped to 0..255,
//   then plus the brightness, clamped again.
// The grain is one fixed noise sequence g(k) = (k * 2654435761 >> 26) - 32 over k < kGrainLength,
// read by each row from an even offset o(y, n) = 2 * ((y * 19349663 ^ n * 83492791) * 2654435761
// >> 20 mod kGrainLength / 2): d(x, y, n) = g(o(y, n) + x). So a grain row is the bars' colours
// read from rows precomputed per bar over that sequence, a few block copies a row.
// The YUV forms take BT.601 studio-range values of that colour (chroma from the even pixel of
// each pair or 2x2 block). Rows are built once per frame from rows precomputed per size, the
// colours from one table per brightness, so a frame costs a few row copies, with grain or without.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/dshow.h"

namespace vtl::devices {

class TestPatternPainter {
 public:
  static constexpr int kCounterBits = 24;    // blocks of the counter band
  static constexpr int kGrainLength = 4096;  // the noise sequence the grain rows are read from (even)

  // The grain's noise term of sequence position k (0..63, 32 meaning none) and a row's offset
  // into the sequence (even, below kGrainLength).
  static int GrainAt(uint32_t k) { return static_cast<int>((k * 2654435761u) >> 26); }
  static int GrainOffset(int y, long n) {
    const uint32_t h = (static_cast<uint32_t>(y) * 19349663u ^ static_cast<uint32_t>(n) * 83492791u) * 2654435761u;
    return static_cast<int>((h >> 20) % (kGrainLength / 2)) * 2;
  }

  // Draws frame n into data, which holds a whole image of the subtype (YUY2, UYVY, I420, YV12,
  // bottom-up RGB24 with rows padded to 4 bytes, RGB32). False for another subtype or an odd
  // size. Not thread-safe: one painter per streaming thread.
  bool Draw(const GUID& subtype, BYTE* data, int width, int height, long n, bool grain, int brightness);

 private:
  struct Colour {
    uint8_t y, u, v, r, g, b;
  };
  // How grain rows are laid out: the subtype's bytes of one position (pixel, or pixel pair for
  // chroma planes and packed YUV).
  enum class Layout { None, Planar, Yuy2, Uyvy, Rgb24, Rgb32 };
  struct Span {
    int x0, x1, bar;  // columns [x0, x1) show bar `bar` in this frame
  };
  void Prepare(int width, int height, int brightness);
  // The per-bar rows over the noise sequence, in the subtype's layout.
  void PrepareGrain(Layout layout);
  // This frame's rows: the bars moved (and their spans), the counter band.
  void StartFrame(long n);
  void GrainPlanarRow(BYTE* luma, BYTE* u, BYTE* v, int o) const;
  void GrainPackedRow(BYTE* row, int o) const;
  void GrainRgbRow(BYTE* row, int o, int bpp) const;

  int width_ = 0, height_ = 0, brightness_ = 0;
  bool prepared_ = false;
  std::vector<uint16_t> bar_of_;    // colour index (bar * 64) of a position, the bars unmoved
  std::vector<uint8_t> block_of_;   // the counter block of a column
  std::vector<uint16_t> row_bars_;  // this frame's bar index (times 64) per column
  std::vector<uint16_t> plain_;     // this frame's bar row without grain
  std::vector<uint16_t> counter_;   // this frame's counter band row
  std::vector<Span> spans_;         // this frame's bars, left to right
  // bar * 64 + (grain + 32), brightness applied; then the counter band's black and white.
  Colour colours_[8 * 64 + 2] = {};
  uint8_t luma_[8 * 64 + 2] = {};  // their luma alone, the table the luma rows read
  // Per bar, the row over the noise sequence (kGrainLength + width positions): luma, and the
  // layout's bytes (chroma of the even positions for planar, pairs for packed, pixels for RGB).
  Layout grain_layout_ = Layout::None;
  std::vector<uint8_t> grain_luma_[8];
  std::vector<uint8_t> grain_u_[8], grain_v_[8], grain_bytes_[8];
};

}  // namespace vtl::devices
