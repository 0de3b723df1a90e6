/*
 * Holds the arithmetic of the preview panel: where panes, meters and scroll bar go, and how the
 * crop frame is hit and dragged. The functions keep no state; the caller passes in the current
 * scroll position, margins and drag start and stores what comes back. Crop margins are in video
 * pixels and pointer positions in zoomed ones, so CropWindowRect multiplies by the zoom percentage
 * and CropDragStep divides by it.
 */
#include "gui/main/preview_layout.h"

#include <algorithm>

namespace vtl::gui {

namespace {
// A missing width or height falls back to 320 or 240 on its own. The 4 is added after scaling:
// 640x480 at 50 percent gives 324x244.
CSize PaneSize(CSize frame, int zoom) {
  const int w = frame.cx > 0 ? frame.cx : 320, h = frame.cy > 0 ? frame.cy : 240;
  return CSize(w * zoom / 100 + 4, h * zoom / 100 + 4);
}
}  // namespace

PreviewLayout ComputePreviewLayout(const PreviewLayoutInput& in) {
  PreviewLayout l;
  const int W = in.panel.cx, H = in.panel.cy;
  const CSize I = PaneSize(in.input, in.input_zoom), O = PaneSize(in.output, in.output_zoom);
  // At least 24 pixels stay free above a pane, as its zoom box sits 24 above the top and its label
  // 18.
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
    // Room for the meters left of the panes; moving the panes by half of it keeps the whole group
    // centred.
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
    // A total of 684 in a panel 600 wide gives an excess of 84, a range of 696, a first position
    // of 42 and a last one of 97. At 42 the shift is 0 and the panes stay centred.
    l.scroll_max = total + 12;
    l.scroll_page = W;
    // Centred when the bar comes on; kept while it stays, within the positions a bar of that
    // range and page takes: its last one shows the range's last page (max - page + 1).
    l.scroll_pos = in.scroll_shown ? std::clamp(in.scroll_pos, 0, LastScrollPosition(l.scroll_max, l.scroll_page))
                                   : excess / 2;
    const int shift = l.scroll_pos - excess / 2;
    in_left -= shift;
    out_left -= shift;
  }

  // A mono source shows both bars on the same place; a stereo one two bars side by side, 5
  // pixels apart.
  const bool mono = in.audio_channels == 1;
  const int left_offset = mono ? 18 : 24, right_offset = mono ? 18 : 12;
  // These values serve when no pane is shown; otherwise the meters take the top and height of the
  // input pane, or of the output pane if it is alone.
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
  // The mute button goes 4 pixels below the meters, so they give up 20 pixels for it, and 16 more
  // when the scroll bar is on.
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

namespace vtl::gui {

int LastScrollPosition(int max, int page) { return std::max(0, max - std::max(1, page) + 1); }

int NextScrollPosition(UINT code, int thumb, int pos, int min, int max) {
  const int range = max - min;
  int next = pos;
  switch (code) {
    case SB_LINELEFT: next = std::max(0, pos - range / 100); break;
    case SB_LINERIGHT: next = std::min(max, pos + range / 100); break;
    case SB_PAGELEFT: next = std::max(0, pos - range / 20); break;
    case SB_PAGERIGHT: next = std::min(max, pos + range / 20); break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: next = thumb; break;
    case SB_LEFT: next = min; break;
    case SB_RIGHT: next = max; break;
    default: break;
  }
  // The inner max keeps the bounds in order for std::clamp even if max is below min.
  return std::clamp(next, min, std::max(min, max));
}

// Reads leading digits only: "150%" gives 150, and null or a text without a leading digit gives 0,
// which CropDragStep takes as no drag.
int ZoomPercentOf(const wchar_t* text) {
  int value = 0;
  for (const wchar_t* c = text; c && *c >= L'0' && *c <= L'9'; ++c) {
    value = value * 10 + (*c - L'0');
    if (value > 100000) break;  // no zoom list holds more; a runaway text stays bounded
  }
  return value;
}

// Odd values round up, negative ones become 0, and a value at or past the limit drops to an even
// number below it: with limit 100, 5 gives 6 and 100 gives 98.
int EvenClamp(int value, int limit) {
  value += value & 1;
  if (value < 0) return 0;
  if (value < limit) return value;
  return std::max(0, (limit - 2) & ~1);
}

CRect CropWindowRect(CSize video, int zoom, const CropMarginsPx& m) {
  return CRect(m.left * zoom / 100, m.top * zoom / 100, (video.cx - m.right) * zoom / 100,
               (video.cy - m.bottom) * zoom / 100);
}

int CropHandleHalfSize(int zoom) { return zoom > 100 ? zoom * 5 / 100 : 5; }

unsigned CropHitTest(CSize video, int zoom, const CropMarginsPx& m, CPoint p, bool inside_moves) {
  const CRect r = CropWindowRect(video, zoom, m);
  const int s = CropHandleHalfSize(zoom);
  const int mid_x = (r.left + r.right) / 2, mid_y = (r.top + r.bottom) / 2;
  struct Handle {
    int x, y;
    unsigned drag;
  };
  // The first match wins, so corners come before edges: on a small frame the handles overlap and
  // the corner is taken.
  const Handle handles[] = {
      {r.left, r.top, kDragLeft | kDragTop},
      {r.right, r.top, kDragRight | kDragTop},
      {r.left, r.bottom, kDragLeft | kDragBottom},
      {r.right, r.bottom, kDragRight | kDragBottom},
      {mid_x, r.top, kDragTop},
      {r.left, mid_y, kDragLeft},
      {mid_x, r.bottom, kDragBottom},
      {r.right, mid_y, kDragRight},
  };
  for (const Handle& h : handles)
    if (p.x >= h.x - s && p.x < h.x + s && p.y >= h.y - s && p.y < h.y + s) return h.drag;
  if (inside_moves && p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) return kDragMove;
  return kDragNone;
}

CropMarginsPx EvenDragMargins(const CropMarginsPx& m) {
  const auto even = [](int v) { return std::max(0, v & ~1); };
  return {even(m.left), even(m.top), even(m.right), even(m.bottom)};
}

CropMarginsPx CropDragStep(CSize video, int zoom, unsigned drag, const CropMarginsPx& in, CPoint p, CPoint& start) {
  CropMarginsPx m = in;
  if (zoom <= 0) return m;
  const int W = video.cx, H = video.cy;
  // The cropped picture keeps at least min_size where the video is that large (even, so the
  // margin it bounds stays even).
  const auto keep = [](int margin, int room, int min_size) {
    // With 640 of room and a minimum of 80 the margin stops at 560. Room below the minimum leaves
    // the margin as EvenClamp gave it.
    const int most = (room - min_size) & ~1;
    return room - min_size >= 0 && margin > most ? most : margin;
  };
  if (drag & kDragLeft) m.left = keep(EvenClamp(p.x * 100 / zoom, W - m.right), W - m.right, 80);
  if (drag & kDragRight) m.right = keep(EvenClamp(W - p.x * 100 / zoom, W - m.left), W - m.left, 80);
  if (drag & kDragTop) m.top = keep(EvenClamp(p.y * 100 / zoom, H - m.bottom), H - m.bottom, 60);
  if (drag & kDragBottom) m.bottom = keep(EvenClamp(H - p.y * 100 / zoom, H - m.top), H - m.top, 60);
  if (drag & kDragMove) {
    // Whole even steps: the planar crop refuses odd margins.
    int dx = (start.x - p.x) * 100 / zoom, dy = (start.y - p.y) * 100 / zoom;
    // The odd remainder is not lost: start advances only by the step taken. At zoom 100 a move of
    // 3 gives a step of 2, and the last pixel counts next time.
    dx -= dx % 2;
    dy -= dy % 2;
    start.x -= dx * zoom / 100;
    start.y -= dy * zoom / 100;
    // Stops the frame at the video's edge. What one margin loses the opposite one gains, so the
    // crop keeps its size.
    if (m.left - dx < 0) dx = m.left;
    if (m.right + dx < 0) dx = -m.right;
    if (m.top - dy < 0) dy = m.top;
    if (m.bottom + dy < 0) dy = -m.bottom;
    m.left -= dx;
    m.right += dx;
    m.top -= dy;
    m.bottom += dy;
  }
  return m;
}

}  // namespace vtl::gui
