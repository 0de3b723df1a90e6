/*
 * Paints one I420 frame as a pure function of its size and frame number, so reruns give the same
 * input. The luma background goes down first, then square, disc and bar overwrite it in that
 * order; chroma carries only the panning background.
 */
#include "encoder/test_sequence.h"

#include <cmath>

namespace vtl::vp6 {

void GenerateTestFrame(int w, int h, int n, std::vector<uint8_t>* out) {
  // Rounds up so odd sizes keep their last chroma column and row: 5x3 gives 3x2 chroma planes, 15
  // + 2 * 6 = 27 bytes.
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  out->resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* Y = out->data();
  uint8_t* U = Y + static_cast<size_t>(w) * h;
  uint8_t* V = U + static_cast<size_t>(cw) * ch;
  const int panx = n * 2, pany = n;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int gx = x + panx, gy = y + pany;
      double v = 96 + 60 * std::sin(gx * 0.031) * std::cos(gy * 0.027) + ((gx / 8 + gy / 8) & 1) * 18 +
                 12 * std::sin((gx + 2 * gy) * 0.35);
      Y[y * w + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
  // A bright square moving right and a dark disc moving diagonally, both with texture.
  int sq = h / 4, sx = (n * 3) % (w + sq) - sq, sy = h / 5;
  for (int y = sy; y < sy + sq && y < h; ++y)
    for (int x = sx; x < sx + sq; ++x)
      if (x >= 0 && x < w) Y[y * w + x] = static_cast<uint8_t>(200 + ((x - sx) * 5 + (y - sy) * 3) % 40);
  // The centre wraps at the picture edges, so the loop below clips each pixel.
  int r = h / 6, cx = (w / 3 + n * 2) % w, cy = (h / 2 + n) % h;
  for (int y = cy - r; y <= cy + r; ++y)
    for (int x = cx - r; x <= cx + r; ++x)
      if (x >= 0 && x < w && y >= 0 && y < h && (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
        Y[y * w + x] = static_cast<uint8_t>(30 + ((x ^ y) & 15));
  // Frame counter bar.
  for (int y = h - h / 16; y < h; ++y)
    for (int x = 0; x < w; ++x) Y[y * w + x] = (x * 64 / std::max(1, w)) < (n % 64) ? 235 : 16;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      // Halved to match chroma resolution; pany / 2 truncates, so V shifts every second frame.
      int gx = x + panx / 2, gy = y + pany / 2;
      U[y * cw + x] = static_cast<uint8_t>(128 + 40 * std::sin(gx * 0.05));
      V[y * cw + x] = static_cast<uint8_t>(128 + 40 * std::cos(gy * 0.045));
    }
}

}  // namespace vtl::vp6
