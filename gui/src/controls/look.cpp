/*
 * Drawing helpers that the controls and dialogs paint with: bitmap copies, masked and tiled skins,
 * filled triangles, framed shapes and the font a control takes from its parent. They keep no state
 * between calls, so all they need comes in as arguments. Helpers that select a GDI object into a
 * DC select the previous one back before their own object is destroyed, and changes here must keep
 * that order.
 */
#include "gui/controls/look.h"

#include <algorithm>
#include <cmath>

namespace vtl::gui {

// An empty size stands for a null bitmap or one that cannot be read, so callers can test the width
// instead of the pointer.
CSize GetBitmapSize(CBitmap* bitmap) {
  BITMAP bm{};
  if (!bitmap || !bitmap->GetBitmap(&bm)) return CSize();
  return CSize(bm.bmWidth, bm.bmHeight);
}

void DrawBitmap(CBitmap* bitmap, CDC* dc, int x, int y, int src_x, int src_y, int width, int height) {
  if (!bitmap || !bitmap->GetSafeHandle() || !dc) return;
  const CSize size = GetBitmapSize(bitmap);
  // A negative width or height means the bitmap's own full extent; VolumeSlider passes -1 for both
  // to draw its whole thumb.
  if (width < 0) width = size.cx;
  if (height < 0) height = size.cy;
  CDC memory;
  memory.CreateCompatibleDC(dc);
  CBitmap* old = memory.SelectObject(bitmap);
  dc->BitBlt(x, y, width, height, &memory, src_x, src_y, SRCCOPY);
  // A bitmap can be selected into only one memory DC at a time, so the caller's bitmap must be
  // released here before it can be drawn again.
  memory.SelectObject(old);
}

bool DrawBitmapResource(UINT id, CDC* dc, int x, int y, int src_x, int src_y, int width, int height) {
  CBitmap bitmap;
  // The resource is loaded anew for each call and freed on return. False means that the load
  // failed; true does not report on the drawing itself.
  if (!bitmap.LoadBitmap(id)) return false;
  DrawBitmap(&bitmap, dc, x, y, src_x, src_y, width, height);
  return true;
}

void DrawMaskedBitmap(CBitmap* bitmap, CBitmap* mask, CDC* dc, int x, int y, int src_x, int src_y, int width,
                      int height) {
  const vtl::afx::Surface* picture = bitmap ? bitmap->surface() : nullptr;
  const vtl::afx::Surface* bits = mask ? mask->surface() : nullptr;
  if (!picture || !bits || !dc) return;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      // The mask's top byte alone does not turn a pixel on: 0xFF000000 is skipped because its low
      // 24 bits are zero, while 0x00FFFFFF lets the picture's pixel through. Skipped pixels keep
      // what the target already showed.
      const uint32_t m = bits->At(src_x + i, src_y + j);
      if (m == 0xFFFFFFFFu || (m & 0xFFFFFF) == 0) continue;
      const uint32_t p = picture->At(src_x + i, src_y + j);
      if (p == 0xFFFFFFFFu) continue;
      dc->SetPixel(x + i, y + j, vtl::afx::ColorOf(p));
    }
}

void TileBitmap(CBitmap* bitmap, CDC* dc, int x, int y, int width, int height, int src_x, int src_y, int tile_width,
                int tile_height) {
  // The loops below step by the tile size, so a zero tile width or height would never let them
  // end.
  if (!bitmap || !dc || width <= 0 || height <= 0 || tile_width <= 0 || tile_height <= 0) return;
  CBitmap tile;
  if (!tile.CreateBitmap(tile_width, tile_height, 1, 32, nullptr)) return;
  {
    CDC from, to;
    from.CreateCompatibleDC(dc);
    to.CreateCompatibleDC(dc);
    CBitmap* old_from = from.SelectObject(bitmap);
    CBitmap* old_to = to.SelectObject(&tile);
    to.BitBlt(0, 0, tile_width, tile_height, &from, src_x, src_y, SRCCOPY);
    from.SelectObject(old_from);
    // The tile has to leave this DC before the source DC below can select it.
    to.SelectObject(old_to);
  }
  // The tile repeats from the rectangle's own corner (a pattern brush would repeat from the
  // window's origin and cut the skin's rows).
  CDC source;
  source.CreateCompatibleDC(dc);
  CBitmap* old = source.SelectObject(&tile);
  // The last column and row are cut to what is left: a width of 25 with tiles of 10 copies 10, 10
  // and then 5 pixels.
  for (int ty = 0; ty < height; ty += tile_height)
    for (int tx = 0; tx < width; tx += tile_width)
      dc->BitBlt(x + tx, y + ty, std::min(tile_width, width - tx), std::min(tile_height, height - ty), &source, 0, 0,
                 SRCCOPY);
  source.SelectObject(old);
}

// Fills row by row: each edge that meets the row contributes its crossing, and the span runs from
// the leftmost to the rightmost. For (0,0), (4,0), (0,4) at y = 2 the crossings are 2 and 0, so
// pixels 0 to 2 are filled. The order of the corners does not matter.
void FillTriangle(CDC* dc, POINT a, POINT b, POINT c, COLORREF colour) {
  const POINT p[3] = {a, b, c};
  const int top = std::min({a.y, b.y, c.y}), bottom = std::max({a.y, b.y, c.y});
  for (int y = top; y <= bottom; ++y) {
    double lo = 1e9, hi = -1e9;
    for (int e = 0; e < 3; ++e) {
      const POINT& s = p[e];
      const POINT& t = p[(e + 1) % 3];
      if ((y < std::min(s.y, t.y)) || (y > std::max(s.y, t.y))) continue;
      // A level edge would divide by zero in the interpolation below, so both its ends widen the
      // span instead.
      if (s.y == t.y) {
        lo = std::min<double>({lo, double(s.x), double(t.x)});
        hi = std::max<double>({hi, double(s.x), double(t.x)});
        continue;
      }
      const double x = s.x + double(t.x - s.x) * (y - s.y) / double(t.y - s.y);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    if (lo > hi) continue;
    const int x0 = static_cast<int>(std::lround(lo)), x1 = static_cast<int>(std::lround(hi));
    // Both ends are inclusive, hence the + 1: a row that touches just a corner still gets one
    // pixel.
    dc->FillSolidRect(x0, y, x1 - x0 + 1, 1, colour);
  }
}

void FrameWithPen(CDC* dc, const RECT& r, int pen_width, COLORREF colour, int ellipse) {
  CPen pen(PS_SOLID, pen_width, colour);
  CPen* old_pen = dc->SelectObject(&pen);
  // The null brush leaves the inside of the shape as it was; only the outline is drawn.
  CGdiObject* old_brush = dc->SelectStockObject(NULL_BRUSH);
  if (ellipse > 0)
    dc->RoundRect(r.left, r.top, r.right, r.bottom, ellipse, ellipse);
  else
    dc->Rectangle(&r);
  dc->SelectObject(old_brush);
  dc->SelectObject(old_pen);
}

void FilledShape(CDC* dc, const RECT& r, int pen_width, COLORREF pen_colour, COLORREF fill, int ellipse) {
  // Without a pen width the shape has no outline, and the width handed to the pen is still kept at
  // 1 or more.
  CPen pen(pen_width > 0 ? PS_SOLID : PS_NULL, std::max(1, pen_width), pen_colour);
  CBrush brush(fill);
  CPen* old_pen = dc->SelectObject(&pen);
  CBrush* old_brush = dc->SelectObject(&brush);
  if (ellipse > 0)
    dc->RoundRect(r.left, r.top, r.right, r.bottom, ellipse, ellipse);
  else
    dc->Rectangle(&r);
  dc->SelectObject(old_brush);
  dc->SelectObject(old_pen);
}

// Falls back to the stock GUI font when there is no control, no parent, or the parent answers
// WM_GETFONT with zero. The font belongs to the parent or the system, so the caller must not
// delete it.
CFont* ParentFont(CWnd* control) {
  CWnd* parent = control ? control->GetParent() : nullptr;
  HFONT font = parent ? reinterpret_cast<HFONT>(parent->SendMessage(WM_GETFONT)) : nullptr;
  return CFont::FromHandle(font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
}

}  // namespace vtl::gui
