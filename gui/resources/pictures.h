// Pixel buffers for the resource library's pictures, drawn in code. (The library holds none of
// the window layer's code: the buffers are filled here.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "afx/backend.h"

namespace vtl::gui::resources {

inline vtl::afx::Surface Blank(int w, int h, uint32_t fill) {
  vtl::afx::Surface s;
  s.width = w;
  s.height = h;
  s.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), fill);
  return s;
}

inline void Put(vtl::afx::Surface& s, int x, int y, uint32_t c) {
  if (x >= 0 && y >= 0 && x < s.width && y < s.height) s.pixels[static_cast<size_t>(y) * s.width + x] = c;
}

}  // namespace vtl::gui::resources
