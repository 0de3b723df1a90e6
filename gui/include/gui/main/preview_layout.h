// Where the preview panel's panes go: the input and output video panes side by side at their
// zoom, centred, with their labels and zoom lists above them, the two meter bars left of the
// first pane shown and the mute box under the bars; a horizontal scroll range when the panes are
// wider than the panel. Pure arithmetic, so the panel and its tests share it.
#pragma once

#include "afx/afxwin.h"

namespace vtl::gui {

// The meter pane's height when no video pane gives it one: the same height the panes below and
// the mute box are planned around.
inline constexpr int kMeterPaneHeight = 236;

struct PreviewLayoutInput {
  CSize panel;                 // the panel's window size
  CSize input, output;         // captured and encoded frame sizes (0 or less: 320 x 240)
  int input_zoom = 100, output_zoom = 100;  // percent; 0 when the zoom list has no selection
  bool show_input = false, show_output = false, show_audio = false;
  int audio_channels = 2;
  bool dv_audio = false;       // a DV source has no mute box
  bool scroll_shown = false;   // the scroll bar was on before this layout
  int scroll_pos = 0;          // its position then
};

struct PreviewLayout {
  CRect input_pane, output_pane;
  CPoint input_label, input_zoom, output_label, output_zoom;
  CRect left_meter, right_meter;
  CPoint mute;
  bool mute_shown = true;
  bool scroll_shown = false;
  int scroll_max = 0, scroll_page = 0, scroll_pos = 0;  // meaningful when scroll_shown
};

PreviewLayout ComputePreviewLayout(const PreviewLayoutInput& in);

}  // namespace vtl::gui
