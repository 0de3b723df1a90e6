// Where the preview panel puts its panes, meter bars and mute box, and when it scrolls.
#include <gtest/gtest.h>

#include "gui/main/preview_layout.h"

namespace {

using vtl::gui::ComputePreviewLayout;
using vtl::gui::PreviewLayoutInput;

PreviewLayoutInput Panel(int w, int h) {
  PreviewLayoutInput in;
  in.panel = CSize(w, h);
  return in;
}

TEST(PreviewLayout, PaneSizesFollowFrameAndZoom) {
  struct Case {
    CSize frame;
    int zoom;
    CSize pane;
  };
  // An unknown frame is taken as 320 x 240; no zoom selection leaves only the 4-pixel frame.
  const Case cases[] = {
      {{0, 0}, 100, {324, 244}}, {{640, 480}, 50, {324, 244}}, {{320, 240}, 150, {484, 364}}, {{320, 240}, 0, {4, 4}}};
  for (const Case& c : cases) {
    PreviewLayoutInput in = Panel(1000, 400);
    in.show_input = in.show_output = true;
    in.input = in.output = c.frame;
    in.input_zoom = in.output_zoom = c.zoom;
    const auto l = ComputePreviewLayout(in);
    EXPECT_EQ(l.input_pane.Size(), c.pane) << c.zoom;
    EXPECT_EQ(l.output_pane.Size(), c.pane) << c.zoom;
    // Side by side, 8 apart, never overlapping.
    EXPECT_EQ(l.output_pane.left, l.input_pane.right + 8);
  }
}

// Audio alone: the bars are 256 pixels high, centred on the panel's height.
TEST(PreviewLayout, AudioOnlyMetersUseTheOneMeterPaneHeight) {
  constexpr int kMeterPaneHeight = 256;
  PreviewLayoutInput in = Panel(800, 400);
  in.show_audio = true;
  auto l = ComputePreviewLayout(in);
  const int anchor = 800 / 2 + 12 + 4, top = (400 - kMeterPaneHeight) / 2;
  EXPECT_EQ(l.left_meter, CRect(anchor - 24, top, anchor - 24 + 7, top + kMeterPaneHeight - 20));
  // Stereo: two bars with a gap between them, both left of the anchor.
  EXPECT_EQ(l.right_meter, CRect(anchor - 12, top, anchor - 12 + 7, top + kMeterPaneHeight - 20));
  EXPECT_GT(l.right_meter.left, l.left_meter.right);
  EXPECT_LE(l.right_meter.right, anchor);
  // The mute box under the bars, inside the panel.
  EXPECT_EQ(l.mute, CPoint(anchor - 20, top + kMeterPaneHeight - 20 + 4));
  EXPECT_LT(l.mute.y, 400);
  // A DV source has no mute box and gives its room to the bars; mono puts both bars together.
  in.dv_audio = true;
  in.audio_channels = 1;
  l = ComputePreviewLayout(in);
  EXPECT_FALSE(l.mute_shown);
  EXPECT_EQ(l.left_meter.Height(), kMeterPaneHeight);
  EXPECT_EQ(l.left_meter, l.right_meter);
  EXPECT_EQ(l.left_meter.left, anchor - 18);
  // A panel lower than the pane: the bars end at its bottom, never below 0.
  in = Panel(800, 100);
  in.show_audio = true;
  l = ComputePreviewLayout(in);
  EXPECT_LE(l.left_meter.bottom, 100);
  EXPECT_GE(l.left_meter.Height(), 0);
}

TEST(PreviewLayout, WidePanesScrollCentredAndKeepThePosition) {
  PreviewLayoutInput in = Panel(600, 400);
  in.show_input = in.show_output = in.show_audio = true;
  in.input = in.output = CSize(640, 480);
  in.input_zoom = in.output_zoom = 400;
  auto l = ComputePreviewLayout(in);
  const int total = 2 * (2560 + 4) + 8 + 24 + 4, excess = total - 600;
  ASSERT_TRUE(l.scroll_shown);
  EXPECT_EQ(l.scroll_max, total + 12);
  EXPECT_EQ(l.scroll_page, 600);
  EXPECT_EQ(l.scroll_pos, excess / 2);
  const CRect centred = l.input_pane;
  // Scrolled to the left end: the panes move right by the same amount.
  in.scroll_shown = true;
  in.scroll_pos = 0;
  l = ComputePreviewLayout(in);
  EXPECT_EQ(l.scroll_pos, 0);
  EXPECT_EQ(l.input_pane.left, centred.left + excess / 2);
  // The pane is taller than the panel: the bars end at its bottom, less the mute box and the bar.
  EXPECT_EQ(l.left_meter.top, 24);
  EXPECT_EQ(l.left_meter.Height(), 400 - 24 - 20 - 16);
  // A position past the last page is held at max - page + 1, where the output pane still shows.
  in.scroll_pos = total + 12;
  l = ComputePreviewLayout(in);
  EXPECT_EQ(l.scroll_pos, total + 12 - 600 + 1);
  EXPECT_GT(l.output_pane.right, 0);
  EXPECT_LT(l.output_pane.right, 600);
}

}  // namespace

namespace {

using vtl::gui::CropDragStep;
using vtl::gui::CropHitTest;
using vtl::gui::CropMarginsPx;
using vtl::gui::EvenClamp;

bool AllEven(const CropMarginsPx& m) { return !(m.left & 1) && !(m.top & 1) && !(m.right & 1) && !(m.bottom & 1); }

TEST(PreviewScroll, RequestsMoveByLinesPagesAndEndsWithinTheRange) {
  struct Case {
    UINT code;
    int thumb, pos, expected;
  };
  // Range 0 .. 1000: a line is 10, a page 50.
  const Case cases[] = {
      {SB_LINELEFT, 0, 500, 490},   {SB_LINERIGHT, 0, 500, 510},    {SB_PAGELEFT, 0, 500, 450},
      {SB_PAGERIGHT, 0, 500, 550},  {SB_PAGELEFT, 0, 30, 0},        {SB_PAGERIGHT, 0, 980, 1000},
      {SB_LINELEFT, 0, 5, 0},       {SB_THUMBTRACK, 0, 500, 0},     {SB_THUMBPOSITION, 0, 500, 0},
      {SB_THUMBTRACK, 777, 0, 777}, {SB_THUMBTRACK, 5000, 0, 1000}, {SB_LEFT, 0, 500, 0},
      {SB_RIGHT, 0, 500, 1000},     {SB_ENDSCROLL, 0, 321, 321},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vtl::gui::NextScrollPosition(c.code, c.thumb, c.pos, 0, 1000), c.expected) << c.code << " " << c.pos;
  // Pages to the left from the centre stop at 0 after R / 20 steps.
  int pos = 500, pages = 0;
  while (pos > 0 && pages < 100) pos = vtl::gui::NextScrollPosition(SB_PAGELEFT, 0, pos, 0, 1000), ++pages;
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(pages, 10);
}

TEST(PreviewScroll, ZoomTextGivesItsPercent) {
  EXPECT_EQ(vtl::gui::ZoomPercentOf(L"150%"), 150);
  EXPECT_EQ(vtl::gui::ZoomPercentOf(L"75%"), 75);
  EXPECT_EQ(vtl::gui::ZoomPercentOf(L""), 0);
  EXPECT_EQ(vtl::gui::ZoomPercentOf(nullptr), 0);
  EXPECT_EQ(vtl::gui::ZoomPercentOf(L"x100%"), 0);
  for (const wchar_t* entry : vtl::gui::kZoomEntries) EXPECT_GT(vtl::gui::ZoomPercentOf(entry), 0);
}

TEST(CropDrag, EvenClampEvensAndBounds) {
  struct Case {
    int value, limit, expected;
  };
  // An odd limit (an odd frame size) still gives an even margin.
  const Case cases[] = {{-3, 100, 0}, {7, 100, 8},    {99, 100, 98}, {100, 100, 98},
                        {0, 100, 0},  {101, 101, 98}, {5, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(EvenClamp(c.value, c.limit), c.expected) << c.value << " " << c.limit;
}

TEST(CropDrag, HitTestFindsCornersEdgesAndInside) {
  const CSize video(320, 240);
  const CropMarginsPx none;
  struct Case {
    int zoom;
    CPoint p;
    unsigned drag;
  };
  const Case cases[] = {
      {100, {0, 0}, vtl::gui::kDragLeft | vtl::gui::kDragTop},
      {100, {319, 0}, vtl::gui::kDragRight | vtl::gui::kDragTop},
      {100, {0, 239}, vtl::gui::kDragLeft | vtl::gui::kDragBottom},
      {100, {316, 236}, vtl::gui::kDragRight | vtl::gui::kDragBottom},
      {100, {160, 2}, vtl::gui::kDragTop},
      {100, {3, 120}, vtl::gui::kDragLeft},
      {100, {160, 238}, vtl::gui::kDragBottom},
      {100, {318, 120}, vtl::gui::kDragRight},
      {100, {100, 100}, vtl::gui::kDragMove},
      // The right edge of a handle square (centre + s) is outside it.
      {100, {5, 0}, vtl::gui::kDragMove},
      {100, {4, 0}, vtl::gui::kDragLeft | vtl::gui::kDragTop},
      // At 200% the handles are 10 pixels in half size.
      {200, {9, 9}, vtl::gui::kDragLeft | vtl::gui::kDragTop},
      {200, {10, 10}, vtl::gui::kDragMove},
      {100, {400, 100}, vtl::gui::kDragNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CropHitTest(video, c.zoom, none, c.p, true), c.drag) << c.zoom << " " << c.p.x << "," << c.p.y;
  // Hovering: the inside does not count.
  EXPECT_EQ(CropHitTest(video, 100, none, {100, 100}, false), vtl::gui::kDragNone);
}

TEST(CropDrag, EdgeDragsStayEvenAndKeepTheSmallestPicture) {
  const CSize video(320, 240);
  CPoint start;
  const unsigned corner = vtl::gui::kDragLeft | vtl::gui::kDragTop;
  CropMarginsPx m = CropDragStep(video, 100, corner, {}, {101, 51}, start);
  EXPECT_EQ(m, (CropMarginsPx{102, 52, 0, 0}));
  m = CropDragStep(video, 100, corner, m, {300, 230}, start);
  EXPECT_EQ(m, (CropMarginsPx{240, 180, 0, 0}));
  // At 200% a move of 20 window pixels changes a margin by 10.
  m = CropDragStep(video, 200, vtl::gui::kDragRight, {}, {620, 0}, start);
  EXPECT_EQ(m.right, 10);
  m = CropDragStep(video, 200, vtl::gui::kDragRight, m, {600, 0}, start);
  EXPECT_EQ(m.right, 20);
  // Odd frame sizes and odd pointer positions still give even margins.
  for (int x = 0; x < 330; x += 7)
    for (const unsigned d : {vtl::gui::kDragLeft, vtl::gui::kDragRight, vtl::gui::kDragTop, vtl::gui::kDragBottom}) {
      const CropMarginsPx r = CropDragStep(CSize(321, 241), 100, d, {}, {x, x}, start);
      EXPECT_TRUE(AllEven(r)) << x << " " << d;
    }
}

TEST(CropDrag, MoveDragShiftsByEvenStepsAndStopsAtTheEdges) {
  const CSize video(320, 240);
  const unsigned move = vtl::gui::kDragMove;
  // Odd margins from a profile are evened when a drag starts.
  CropMarginsPx m = vtl::gui::EvenDragMargins({7, 9, 11, 3});
  EXPECT_EQ(m, (CropMarginsPx{6, 8, 10, 2}));
  // One-pixel steps at 100%: an odd step is held back until it makes an even one, and the
  // pointer's travel is not lost.
  CPoint start(100, 100);
  m = {20, 20, 20, 20};
  m = CropDragStep(video, 100, move, m, {101, 100}, start);
  EXPECT_EQ(m, (CropMarginsPx{20, 20, 20, 20}));
  m = CropDragStep(video, 100, move, m, {102, 100}, start);
  EXPECT_EQ(m, (CropMarginsPx{22, 20, 18, 20}));
  for (int x = 103; x < 140; ++x) {
    m = CropDragStep(video, 150, move, m, {x, 100 - (x - 103)}, start);
    EXPECT_TRUE(AllEven(m)) << x;
  }
  // Far to the left: stops with left 0 and right grown by the old left margin.
  m = {30, 20, 10, 20};
  start = CPoint(100, 100);
  m = CropDragStep(video, 100, move, m, {-500, 100}, start);
  EXPECT_EQ(m, (CropMarginsPx{0, 20, 40, 20}));
  // Far down: bottom goes to 0, top takes it.
  m = CropDragStep(video, 100, move, m, {start.x, start.y + 900}, start);
  EXPECT_EQ(m, (CropMarginsPx{0, 40, 40, 0}));
}

}  // namespace
