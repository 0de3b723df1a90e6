// Where the main window's controls go for a client size: the tab control with its pages centred
// at the bottom, the start/stop indicator and the three preview check boxes on the tab's upper
// edge, the status icon, status text and the Start and Stop buttons below it, and the preview
// panel filling the rest. Pure arithmetic, so the window and its tests share it.
#pragma once

#include "afx/afxwin.h"

namespace vtl::gui {

// The smallest window the user can size the main window to.
inline constexpr int kMainMinWidth = 1000, kMainMinHeight = 600;

struct MainLayout {
  CPoint tab, pages, start_stop, preview_input, preview_output, preview_audio;
  CPoint status_icon, status_text, start, stop;
  CRect preview;  // the preview panel: position and size
};

// `client`: the main window's client rectangle; `tab`: the tab control's current size (it
// follows the tab's folding).
MainLayout ComputeMainLayout(const CRect& client, const CSize& tab);

}  // namespace vtl::gui
