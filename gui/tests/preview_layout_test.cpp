// Where the preview panel puts its panes, meter bars and mute box, and when it scrolls.
#include <gtest/gtest.h>

#include "gui/main/preview_layout.h"

namespace {

using vtl::gui::ComputePreviewLayout;
using vtl::gui::kMeterPaneHeight;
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
  const Case cases[] = {{{0, 0}, 100, {324, 244}}, {{640, 480}, 50, {324, 244}}, {{320, 240}, 150, {484, 364}},
                        {{320, 240}, 0, {4, 4}}};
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

TEST(PreviewLayout, AudioOnlyMetersUseTheOneMeterPaneHeight) {
  PreviewLayoutInput in = Panel(800, 400);
  in.show_audio = true;
  auto l = ComputePreviewLayout(in);
  const int anchor = 800 / 2 + 12 + 4, top = (400 - kMeterPaneHeight) / 2;
  EXPECT_EQ(l.left_meter, CRect(anchor - 24, top, anchor - 24 + 7, top + kMeterPaneHeight - 20));
  EXPECT_EQ(l.right_meter, CRect(anchor - 18, top, anchor - 18 + 7, top + kMeterPaneHeight - 20));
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
}

}  // namespace
