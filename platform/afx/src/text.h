// Text measuring and drawing for the drawing surface (private to the library).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "afx/afxgdi.h"

namespace vtl::afx::text {

struct Metrics {
  int ascent = 0, descent = 0, height = 0, average_width = 0;
};
Metrics FontMetrics(const LOGFONTW& lf);
int Width(const LOGFONTW& lf, const std::wstring& s);
// Draws with the top of the line at y: put(x, y, coverage) for every touched pixel.
void Draw(const LOGFONTW& lf, const std::wstring& s, int x, int y, const std::function<void(int, int, uint8_t)>& put);

}  // namespace vtl::afx::text
