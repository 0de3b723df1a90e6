// Clips made at run time for the benchmarks: planar 4:2:0 (I420) frames that loop without a
// jump, so a benchmark can encode or scale more frames than it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtl::bench {

struct Clip {
  std::string name;
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;  // I420: Y, then U, then V

  size_t frame_bytes() const { return static_cast<size_t>(width) * height * 3 / 2; }
  size_t bytes() const { return frames.size() * frame_bytes(); }
  const std::vector<uint8_t>& frame(size_t n) const { return frames[n % frames.size()]; }
};

// A detailed picture (sky, hills, buildings, textured ground) panning 4 pixels a frame to the
// right and back, with light temporal noise (luma ±2). Even sizes; `frames` even.
Clip panning_clip(int width, int height, int frames);

// A test pattern (colour bars, grey ramp, chequerboard, a moving box over a colour gradient)
// with heavy temporal noise (luma ±12, chroma ±6). Even sizes; `frames` even.
Clip noisy_pattern_clip(int width, int height, int frames);

}  // namespace vtl::bench
