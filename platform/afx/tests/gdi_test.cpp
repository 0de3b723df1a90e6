// CDC over pixel buffers: shapes with pens and brushes, clipping, bitmaps and blits, text, and
// a window's painting reaching its top-level surface.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"

namespace {

// Exercises drawing by reading back pixels from memory bitmaps first, then from a dialog's
// surface. The plain tests draw through a canvas's context and read its bitmap directly, so a
// wrong colour conversion or a shape one pixel too large shows up. The window tests create a
// dialog and pump messages before looking, because painting waits for the pump. The last one swaps
// in a recording backend to see which part of the surface is reported as changed, and must put the
// fixture's backend back. Colours passed to the context are COLORREFs, while pixels read back are
// 0xRRGGBB.
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kBlack = 0;

// A memory context on a fresh bitmap filled with one colour.
struct Canvas {
  CDC dc;
  CBitmap bitmap;
  CBitmap* old = nullptr;
  Canvas(int w, int h, uint32_t fill = kWhite) {
    std::vector<uint32_t> bits(static_cast<size_t>(w * h), fill);
    bitmap.CreateBitmap(w, h, 1, 32, bits.data());
    dc.CreateCompatibleDC(nullptr);
    // The context's previous bitmap is kept so that the destructor can put it back. Members are
    // destroyed in reverse order, the bitmap before the context, so without that step the bitmap
    // would be deleted while still selected.
    old = dc.SelectObject(&bitmap);
  }
  ~Canvas() { dc.SelectObject(old); }
  // Reads the stored pixel without going through GetPixel, so results compare with the 0xRRGGBB
  // constants and not with RGB() values.
  uint32_t At(int x, int y) const { return bitmap.surface()->At(x, y); }
  int Count(uint32_t pixel) const {
    const auto& p = bitmap.surface()->pixels;
    return static_cast<int>(std::count(p.begin(), p.end(), pixel));
  }
};

}  // namespace

TEST(Gdi, ColourRefsAndPixelsSwapRedAndBlue) {
  // RGB() puts red in the low byte, so this colour is 0x563412 as a number while its pixel is
  // 0x123456.
  EXPECT_EQ(vtl::afx::PixelOf(RGB(0x12, 0x34, 0x56)), 0x123456u);
  EXPECT_EQ(vtl::afx::ColorOf(0x123456u), RGB(0x12, 0x34, 0x56));
  Canvas c(4, 4);
  c.dc.SetPixel(1, 2, RGB(255, 0, 0));
  EXPECT_EQ(c.At(1, 2), kRed);
  EXPECT_EQ(c.dc.GetPixel(1, 2), RGB(255, 0, 0));
  // (9, 9) lies outside the 4 x 4 bitmap, which must give the invalid marker and not some colour.
  EXPECT_EQ(c.dc.GetPixel(9, 9), CLR_INVALID);
}

TEST(Gdi, RectangleOutlinesWithThePenAndFillsWithTheBrush) {
  Canvas c(10, 10);
  CPen pen(PS_SOLID, 1, RGB(255, 0, 0));
  CBrush brush(RGB(0, 0, 255));
  c.dc.SelectObject(&pen);
  c.dc.SelectObject(&brush);
  c.dc.Rectangle(2, 2, 8, 8);
  EXPECT_EQ(c.At(2, 2), kRed);
  EXPECT_EQ(c.At(7, 7), kRed);  // the right and bottom edges are inside the rectangle
  EXPECT_EQ(c.At(8, 8), kWhite);
  EXPECT_EQ(c.At(5, 5), kBlue);
  // The rectangle covers 2 to 7 both ways, 6 x 6 = 36 pixels. The one-pixel outline takes 20 and
  // leaves 4 x 4 = 16 for the brush.
  EXPECT_EQ(c.Count(kRed), 20);
  EXPECT_EQ(c.Count(kBlue), 16);

  // A null pen and a hollow brush draw nothing.
  Canvas d(10, 10);
  d.dc.SelectStockObject(NULL_PEN);
  d.dc.SelectStockObject(NULL_BRUSH);
  d.dc.Rectangle(0, 0, 10, 10);
  EXPECT_EQ(d.Count(kWhite), 100);
}

TEST(Gdi, RoundRectLeavesTheCornersAndLinesStopBeforeTheirEnd) {
  Canvas c(40, 40);
  c.dc.SelectStockObject(NULL_PEN);
  CBrush brush(RGB(0, 255, 0));
  c.dc.SelectObject(&brush);
  // The last two arguments are the full width and height of the corner ellipse, so each corner has
  // a radius of 8. The middle of the top edge, (20, 0), is still filled.
  c.dc.RoundRect(0, 0, 40, 40, 16, 16);
  EXPECT_EQ(c.At(0, 0), kWhite);
  EXPECT_EQ(c.At(39, 39), kWhite);
  EXPECT_EQ(c.At(20, 0), kGreen);
  EXPECT_EQ(c.At(20, 20), kGreen);

  Canvas l(10, 3);
  CPen pen(PS_SOLID, 1, RGB(0, 0, 0));
  l.dc.SelectObject(&pen);
  l.dc.MoveTo(0, 1);
  // The end point is excluded: from x = 0 to 5 the pixels 0 to 4 are drawn, five in all.
  l.dc.LineTo(5, 1);
  EXPECT_EQ(l.Count(kBlack), 5);
  EXPECT_EQ(l.At(5, 1), kWhite);
}

TEST(Gdi, ClippingKeepsDrawingInsideTheClipAndRestoreDcUndoesIt) {
  Canvas c(10, 10);
  // Saved before any clipping is set, so that restoring brings back the unclipped state.
  const int saved = c.dc.SaveDC();
  c.dc.IntersectClipRect(2, 2, 5, 5);
  c.dc.FillSolidRect(0, 0, 10, 10, RGB(255, 0, 0));
  // The clip runs from 2 up to but not including 5, so 3 x 3 pixels take the fill.
  EXPECT_EQ(c.Count(kRed), 9);
  c.dc.ExcludeClipRect(3, 3, 4, 4);
  c.dc.FillSolidRect(0, 0, 10, 10, RGB(0, 0, 255));
  // The excluded square is the single pixel (3, 3). The second fill reaches 9 - 1 = 8 pixels and
  // that one keeps its red from the first.
  EXPECT_EQ(c.Count(kBlue), 8);
  EXPECT_EQ(c.At(3, 3), kRed);
  c.dc.RestoreDC(saved);
  c.dc.FillSolidRect(9, 9, 1, 1, RGB(0, 255, 0));
  EXPECT_EQ(c.At(9, 9), kGreen);

  // A region clip: only the ellipse's pixels.
  Canvas e(20, 20);
  CRgn round;
  round.CreateEllipticRgn(0, 0, 20, 20);
  e.dc.SelectClipRgn(&round);
  e.dc.FillSolidRect(0, 0, 20, 20, RGB(0, 0, 0));
  EXPECT_EQ(e.At(0, 0), kWhite);
  EXPECT_EQ(e.At(10, 10), kBlack);
  // A null region removes the clip, so the corner that the ellipse kept white can now be drawn.
  e.dc.SelectClipRgn(nullptr);
  e.dc.FillSolidRect(0, 0, 1, 1, RGB(0, 0, 0));
  EXPECT_EQ(e.At(0, 0), kBlack);
}

TEST(Gdi, BlitsCopyCombineStretchAndSkipTheTransparentColour) {
  Canvas src(2, 2);
  src.dc.SetPixel(0, 0, RGB(255, 0, 0));
  src.dc.SetPixel(1, 0, RGB(0, 255, 0));
  src.dc.SetPixel(0, 1, RGB(0, 0, 255));
  src.dc.SetPixel(1, 1, RGB(255, 255, 255));
  // Each blit lands at (1, 1), so at00 is expected at destination (1, 1), from the red source
  // pixel, and at11 at (2, 2), from the white one. For "and", 0xFF0000 with 0x0F0F0F gives
  // 0x0F0000; for "invert", 0xFF0000 with white gives 0x00FFFF.
  struct Case {
    const char* what;
    DWORD rop;
    uint32_t background;
    uint32_t at00, at11;
  } cases[] = {
      {"copy", SRCCOPY, 0x808080, kRed, kWhite},
      {"and", SRCAND, 0x0F0F0F, 0x0F0000, 0x0F0F0F},
      {"paint (or)", SRCPAINT, 0x0F0F0F, 0xFF0F0F, kWhite},
      {"invert", SRCINVERT, kWhite, 0x00FFFF, kBlack},
      {"blackness", BLACKNESS, kWhite, kBlack, kBlack},
  };
  for (const Case& c : cases) {
    Canvas dst(4, 4, c.background);
    dst.dc.BitBlt(1, 1, 2, 2, &src.dc, 0, 0, c.rop);
    EXPECT_EQ(dst.At(1, 1), c.at00) << c.what;
    EXPECT_EQ(dst.At(2, 2), c.at11) << c.what;
    // (0, 0) is outside the blitted square and must keep the background under every operation.
    EXPECT_EQ(dst.At(0, 0), c.background) << c.what;
  }
  Canvas big(4, 4);
  // Doubling makes each source pixel a 2 x 2 block: (3, 0) comes from source (1, 0) and (0, 3)
  // from source (0, 1).
  big.dc.StretchBlt(0, 0, 4, 4, &src.dc, 0, 0, 2, 2, SRCCOPY);
  EXPECT_EQ(big.At(1, 1), kRed);
  EXPECT_EQ(big.At(3, 0), kGreen);
  EXPECT_EQ(big.At(0, 3), kBlue);
  Canvas keyed(2, 2, kBlack);
  // White is the key colour, so the white source pixel (1, 1) leaves the black destination
  // showing.
  keyed.dc.TransparentBlt(0, 0, 2, 2, &src.dc, 0, 0, 2, 2, RGB(255, 255, 255));
  EXPECT_EQ(keyed.At(1, 1), kBlack);
  EXPECT_EQ(keyed.At(0, 0), kRed);
  // A source that is too small: the missing pixels are left alone.
  Canvas partial(4, 4, kBlack);
  // Starting at source (1, 1) only one pixel of the 2 x 2 source is left, and it goes to (0, 0).
  partial.dc.BitBlt(0, 0, 4, 4, &src.dc, 1, 1, SRCCOPY);
  EXPECT_EQ(partial.At(0, 0), kWhite);
  EXPECT_EQ(partial.At(1, 1), kBlack);
}

TEST(Gdi, TextDrawsInItsColourInsideItsBoxAndMeasuresWithTheFont) {
  Canvas c(120, 40);
  CFont small, large;
  // Point fonts are sized in tenths of a point, so 80 is 8 points. The negative height below asks
  // for a character height of 24 pixels.
  small.CreatePointFont(80, L"DejaVu Sans");
  large.CreateFont(-24, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, L"DejaVu Sans");
  c.dc.SelectObject(&small);
  const CSize s = c.dc.GetTextExtent(L"Vantrel");
  c.dc.SelectObject(&large);
  const CSize l = c.dc.GetTextExtent(L"Vantrel");
  EXPECT_GT(s.cx, 10);
  EXPECT_GT(l.cx, s.cx);
  EXPECT_GT(l.cy, s.cy);

  c.dc.SetTextColor(RGB(255, 0, 0));
  c.dc.SetBkMode(TRANSPARENT);
  CRect box(10, 5, 40, 30);  // narrower than the text: clipped to the box
  c.dc.DrawText(L"Vantrel", &box, DT_LEFT | DT_SINGLELINE);
  int inside = 0, outside = 0;
  // Visits the whole canvas, not just the box, so that a single pixel spilling over the clip is
  // counted as outside.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 120; ++x)
      if (c.At(x, y) != kWhite) (box.PtInRect(CPoint(x, y)) ? inside : outside)++;
  EXPECT_GT(inside, 20);
  EXPECT_EQ(outside, 0);
  EXPECT_GT(c.Count(kRed), 5);  // full coverage in the text colour

  CRect calc(0, 0, 0, 0);
  c.dc.DrawText(L"two\nlines", &calc, DT_CALCRECT);
  // The large font is still selected, so two lines must measure twice the height taken from it
  // above.
  EXPECT_EQ(calc.Height(), 2 * l.cy);
  // Opaque mode fills the text's cell with the background colour.
  Canvas o(60, 30);
  // No background mode is set here: a new context starts out opaque.
  o.dc.SetBkColor(RGB(0, 0, 255));
  o.dc.TextOut(0, 0, L"A");
  EXPECT_EQ(o.At(0, 0), kBlue);
}

// Tabbed columns (a multi-line edit's text): with DT_EXPANDTABS a tab moves on to the next stop,
// eight average characters apart, so texts of different widths before a tab line up after it.
TEST(Gdi, ExpandedTabsLineColumnsUp) {
  Canvas c(400, 40);
  CFont font;
  font.CreatePointFont(80, L"DejaVu Sans");
  c.dc.SelectObject(&font);
  auto width = [&](const wchar_t* text, UINT format) {
    CRect calc(0, 0, 0, 0);
    c.dc.DrawText(text, &calc, DT_CALCRECT | format);
    return calc.Width();
  };
  const int tail = width(L"x", 0);
  // The "x" after the tab begins at the first stop, so taking its own width off the total leaves
  // the distance to that stop.
  const int stop = width(L"\tx", DT_EXPANDTABS) - tail;
  EXPECT_GT(stop, 4 * tail);
  // Both "ab" and "abcd" end before the first stop, so the tab brings either to the same place.
  // Two tabs in a row reach the second stop.
  EXPECT_EQ(width(L"ab\tx", DT_EXPANDTABS), stop + tail);
  EXPECT_EQ(width(L"abcd\tx", DT_EXPANDTABS), stop + tail);
  EXPECT_EQ(width(L"\t\tx", DT_EXPANDTABS), 2 * stop + tail);
  // The second column starts at the stop on screen too: nothing is drawn between "a" and it.
  c.dc.SetTextColor(RGB(255, 0, 0));
  c.dc.SetBkMode(TRANSPARENT);
  CRect box(0, 0, 400, 40);
  c.dc.DrawText(L"a\tW", &box, DT_LEFT | DT_EXPANDTABS);
  int first_after_a = -1;
  // Scans column by column from just past the "a". The break leaves only the inner loop; the
  // condition on first_after_a ends the outer one.
  for (int x = width(L"a", 0) + 1; x < 400 && first_after_a < 0; ++x)
    for (int y = 0; y < 40; ++y)
      if (c.At(x, y) != kWhite) {
        first_after_a = x;
        break;
      }
  EXPECT_GE(first_after_a, stop);
  // The glyph may start a little right of the stop because of its side bearing, so a range is
  // checked and not an exact column.
  EXPECT_LT(first_after_a, stop + tail);
}

TEST(Gdi, StaleAndDeletedObjectsAreRefused) {
  CBrush brush(RGB(1, 2, 3));
  // The raw handle is kept past the object's deletion, to show that neither the lookup nor
  // SelectObject accepts it afterwards.
  HGDIOBJ h = brush.GetSafeHandle();
  EXPECT_NE(CBrush::FromHandle(h), nullptr);
  brush.DeleteObject();
  EXPECT_EQ(CBrush::FromHandle(h), nullptr);
  Canvas c(2, 2);
  EXPECT_EQ(c.dc.SelectObject(h), nullptr);
  EXPECT_EQ(CDC::FromHandle(c.dc.GetSafeHdc()), &c.dc);
  HDC gone;
  {
    // The inner scope destroys the context while its handle value lives on in gone.
    CDC temporary;
    gone = temporary.GetSafeHdc();
  }
  EXPECT_EQ(CDC::FromHandle(gone), nullptr);
}

// ---------------------------------------------------------------------------------------------

namespace {

// A dialog with its own background brush and a rounded panel, counting its paints. The brush is a
// member because OnCtlColor hands out its handle, which has to stay valid after the call returns.
class Painted : public CDialog {
 public:
  CBrush background{RGB(0x36, 0x36, 0x36)};
  int paints = 0;
  void OnPaint() {
    ++paints;
    // Constructing the paint context validates the window's update area. Without it the window
    // would stay invalid and be asked to paint again.
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    CBrush panel(RGB(0x2D, 0x2D, 0x2D));
    dc.SelectStockObject(NULL_PEN);
    dc.SelectObject(&panel);
    dc.RoundRect(2, 36, r.right - 3, r.bottom - 3, 16, 16);
  }
  HBRUSH OnCtlColor(CDC*, CWnd* wnd, UINT type) {
    // Only the dialog's own background gets the brush. Null for the rest leaves the static control
    // with the button face colour that the test looks for.
    return type == CTLCOLOR_DLG && wnd == this ? static_cast<HBRUSH>(background.GetSafeHandle()) : nullptr;
  }
  DECLARE_MESSAGE_MAP()
};
// The handlers are not virtual, so they are reached only through these entries.
BEGIN_MESSAGE_MAP(Painted, CDialog)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

class Painting : public afx_test::AfxTest {};

}  // namespace

TEST_F(Painting, AWindowsPaintingReachesItsTopLevelSurfaceAndChildrenPaintOverIt) {
  Painted p;
  ASSERT_TRUE(p.CreateIndirect(afx_test::Template({afx_test::Item(L"Static", 5, 0, 100, 4, 40, 10, L"")})));
  vtl::afx::PumpMessages();
  EXPECT_EQ(p.paints, 1);
  const vtl::afx::Surface* s = vtl::afx::WindowSurface(p.m_hWnd);
  ASSERT_NE(s, nullptr);
  CRect client;
  p.GetClientRect(&client);
  EXPECT_EQ(s->width, client.Width());
  EXPECT_EQ(vtl::afx::WindowPixel(p.m_hWnd, 1, 1), 0x363636u);                    // erased with the dialog's brush
  EXPECT_EQ(vtl::afx::WindowPixel(p.m_hWnd, 2, 36), 0x363636u);                   // the panel's rounded corner
  EXPECT_EQ(vtl::afx::WindowPixel(p.m_hWnd, client.Width() / 2, 60), 0x2D2D2Du);  // the panel
  EXPECT_EQ(vtl::afx::WindowPixel(p.GetDlgItem(5)->m_hWnd, 0, 0), vtl::afx::PixelOf(GetSysColor(COLOR_BTNFACE)));
  // Nothing changed: nothing is painted again; an invalidated window is.
  vtl::afx::PumpMessages();
  EXPECT_EQ(p.paints, 1);
  p.Invalidate();
  vtl::afx::PumpMessages();
  EXPECT_EQ(p.paints, 2);
  p.DestroyWindow();
  EXPECT_EQ(vtl::afx::WindowSurface(p.m_hWnd), nullptr);
}

namespace {
// Notes the areas of the surface the core says it changed.
class AreaRecorder : public afx_test::ScriptBackend {
 public:
  std::vector<CRect> areas;
  // Keeps each report as its own entry, so a test can check how many came as well as what they
  // covered.
  void SurfacePainted(HWND, const RECT& area) override { areas.emplace_back(area); }
};
}  // namespace

TEST_F(Painting, TheBackendHearsOnlyOfThePartThatWasPainted) {
  AreaRecorder recorder;
  // Installed before the dialog is created, so that its first paint is recorded too.
  vtl::afx::SetBackend(&recorder);
  Painted p;
  ASSERT_TRUE(p.CreateIndirect(afx_test::Template({afx_test::Item(L"Static", 5, 0, 100, 4, 40, 10, L"")})));
  vtl::afx::PumpMessages();
  const vtl::afx::Surface* s = vtl::afx::WindowSurface(p.m_hWnd);
  ASSERT_NE(s, nullptr);
  const CRect whole(0, 0, s->width, s->height);
  ASSERT_FALSE(recorder.areas.empty());
  EXPECT_EQ(recorder.areas.back(), whole);  // the first paint is all of it
  CWnd* child = p.GetDlgItem(5);
  CRect top, at;
  p.GetWindowRect(&top);
  child->GetWindowRect(&at);
  // Both rectangles are in screen coordinates. Subtracting the dialog's corner gives the child's
  // place in the surface, which begins at that corner.
  const CRect in_surface(at.left - top.left, at.top - top.top, at.right - top.left, at.bottom - top.top);
  // If the child filled the dialog, the cases below could not tell a partial report from a full
  // one.
  ASSERT_FALSE(in_surface == whole);

  // A repainted child, and a child drawn on outside a paint: its part of the surface only.
  struct Case {
    const char* what;
    std::function<void()> act;
    CRect want;
  };
  const Case cases[] = {
      {"invalidated child", [&] { child->Invalidate(); }, in_surface},
      {"drawn through GetDC",
       [&] {
         // Only 4 x 4 pixels are filled, yet the expected area is the whole child: the report
         // covers the window drawn on, not the pixels touched.
         CDC* dc = child->GetDC();
         dc->FillSolidRect(0, 0, 4, 4, RGB(255, 0, 0));
         child->ReleaseDC(dc);
       },
       in_surface},
      {"invalidated dialog", [&] { p.Invalidate(); }, whole},
  };
  for (const Case& c : cases) {
    // Drops the earlier reports, so the count of one belongs to this action and the pump after it.
    recorder.areas.clear();
    c.act();
    vtl::afx::PumpMessages();
    ASSERT_EQ(recorder.areas.size(), 1u) << c.what;
    EXPECT_EQ(recorder.areas[0], c.want) << c.what;
  }
  p.DestroyWindow();
  vtl::afx::PumpMessages();
  // The recorder is a local object, so the fixture's backend has to be back in place before it
  // goes out of scope.
  vtl::afx::SetBackend(&backend);
}
