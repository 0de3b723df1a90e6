// Where the preview panel's panes go: the input and output video panes side by side at their
// zoom, centred, with their labels and zoom lists above them, the two meter bars left of the
// first pane shown and the mute box under the bars; a horizontal scroll range when the panes are
// wider than the panel. Pure arithmetic, so the panel and its tests share it.
#pragma once

#include "afx/afxwin.h"

namespace vtl::gui {

// The meter pane's height when no video pane gives it one (the bars then stand centred on the
// panel's middle).
inline constexpr int kMeterPaneHeight = 256;

struct PreviewLayoutInput {
  CSize panel;                              // the panel's window size
  CSize input, output;                      // captured and encoded frame sizes (0 or less: 320 x 240)
  int input_zoom = 100, output_zoom = 100;  // percent; 0 when the zoom list has no selection
  bool show_input = false, show_output = false, show_audio = false;
  int audio_channels = 2;
  bool dv_audio = false;      // a DV source has no mute box
  bool scroll_shown = false;  // the scroll bar was on before this layout
  int scroll_pos = 0;         // its position then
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

// The last position of a scroll bar whose range runs 0 .. max with `page` of it shown at once:
// max - page + 1 (0 when the page holds the whole range), where its thumb stands at the right end.
int LastScrollPosition(int max, int page);

// The panel's horizontal scroll position after a scroll request (SB_LINELEFT ... SB_RIGHT,
// SB_THUMBPOSITION and SB_THUMBTRACK with `thumb`): a line is a hundredth of the range, a page
// a twentieth; the result stays within min .. max.
int NextScrollPosition(UINT code, int thumb, int pos, int min, int max);

// The percent a zoom list's text starts with ("150%" gives 150); 0 for no text or no number.
int ZoomPercentOf(const wchar_t* text);
inline constexpr const wchar_t* kZoomEntries[] = {L"400%", L"200%", L"150%", L"100%", L"75%", L"50%"};

// ---- crop dragging on the input pane ----
// Margins in input-video pixels.
struct CropMarginsPx {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const CropMarginsPx&) const = default;
};

// What a drag changes: edges (combined for a corner) or the whole rectangle.
enum CropDrag : unsigned {
  kDragNone = 0,
  kDragLeft = 1,
  kDragTop = 2,
  kDragRight = 4,
  kDragBottom = 8,
  kDragMove = 16
};

// The value made even (an odd one goes up), then 0 when negative, kept when below the limit,
// else the largest even value below the limit.
int EvenClamp(int value, int limit);
// The crop rectangle in pane-window pixels at the zoom (percent).
CRect CropWindowRect(CSize video, int zoom, const CropMarginsPx& m);
// Half the side of a drag handle: 5, growing with a zoom above 100.
int CropHandleHalfSize(int zoom);
// What a press at `p` would drag: a corner, an edge midpoint, or (with `inside_moves`) the
// rectangle itself; kDragNone elsewhere. Corners win over midpoints, handles over the inside.
unsigned CropHitTest(CSize video, int zoom, const CropMarginsPx& m, CPoint p, bool inside_moves);
// The margins when a drag begins: the planar crop takes only even margins, so odd ones (from a
// profile) go down to even before the drag moves them.
CropMarginsPx EvenDragMargins(const CropMarginsPx& m);
// One mouse step of a drag to `p`: the dragged edges follow the pointer and stay even, the
// cropped picture at least 80 x 60 where the video is that large; a move shifts the rectangle
// inside the picture by whole even steps, and `start` follows only by the steps taken, so a
// slow drag still moves it.
CropMarginsPx CropDragStep(CSize video, int zoom, unsigned drag, const CropMarginsPx& m, CPoint p, CPoint& start);

}  // namespace vtl::gui
