#include "gui/main/preview_layout.h"

#include <algorithm>

namespace vtl::gui {

namespace {
CSize PaneSize(CSize frame, int zoom) {
  const int w = frame.cx > 0 ? frame.cx : 320, h = frame.cy > 0 ? frame.cy : 240;
  return CSize(w * zoom / 100 + 4, h * zoom / 100 + 4);
}
}  // namespace

PreviewLayout ComputePreviewLayout(const PreviewLayoutInput& in) {
  PreviewLayout l;
  const int W = in.panel.cx, H = in.panel.cy;
  const CSize I = PaneSize(in.input, in.input_zoom), O = PaneSize(in.output, in.output_zoom);
  const int in_top = std::max(24, (H - I.cy) / 2), out_top = std::max(24, (H - O.cy) / 2);
  int total = 0, in_left = 0, out_left = 0;
  if (in.show_input && in.show_output) {
    total = I.cx + O.cx + 8;
    in_left = (W - total) / 2;
    out_left = in_left + I.cx + 8;
  } else if (in.show_input || in.show_output) {
    total = in.show_input ? I.cx : O.cx;
    in_left = out_left = (W - total) / 2;
  } else {
    in_left = out_left = W / 2;
  }
  if (in.show_audio) {
    total += 24;
    in_left += 12;
    out_left += 12;
  }
  total += 4;
  in_left += 4;
  out_left += 4;

  l.scroll_shown = total > W;
  if (l.scroll_shown) {
    const int excess = total - W;
    l.scroll_max = total + 12;
    l.scroll_page = W;
    // Centred when the bar comes on; kept (within the range) while it stays.
    l.scroll_pos = in.scroll_shown ? std::clamp(in.scroll_pos, 0, l.scroll_max) : excess / 2;
    const int shift = l.scroll_pos - excess / 2;
    in_left -= shift;
    out_left -= shift;
  }

  // A mono source shows both bars on the same place.
  const int left_offset = in.audio_channels == 1 ? 18 : 24, right_offset = 18;
  int x = in_left, top = (H - kMeterPaneHeight) / 2, height = kMeterPaneHeight;
  if (in.show_input) {
    top = in_top;
    height = I.cy;
  } else if (in.show_output) {
    x = out_left;
    top = out_top;
    height = O.cy;
  }
  if (top + height > H) height = H - top;
  l.mute_shown = !in.dv_audio;
  height -= l.mute_shown ? 20 : 0;
  if (l.scroll_shown) height -= 16;
  height = std::max(0, height);

  l.input_pane = CRect(CPoint(in_left, in_top), I);
  l.input_label = {in_left + 4, in_top - 18};
  l.input_zoom = {in_left + I.cx - 56, in_top - 24};
  l.output_pane = CRect(CPoint(out_left, out_top), O);
  l.output_label = {out_left + 4, out_top - 18};
  l.output_zoom = {out_left + O.cx - 56, out_top - 24};
  l.left_meter = CRect(x - left_offset, top, x - left_offset + 7, top + height);
  l.right_meter = CRect(x - right_offset, top, x - right_offset + 7, top + height);
  l.mute = {x - 20, top + height + 4};
  return l;
}

}  // namespace vtl::gui
