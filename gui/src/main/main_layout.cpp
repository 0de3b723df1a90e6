#include "gui/main/main_layout.h"

#include <algorithm>

namespace vtl::gui {

MainLayout ComputeMainLayout(const CRect& client, const CSize& tab) {
  MainLayout l;
  // Centred, not clamped: a client narrower than the tab puts its left edge below 0.
  const int x = (client.Width() - tab.cx) / 2;
  const int y = client.bottom - tab.cy - 40;
  l.tab = {x, y};
  l.pages = {x + 5, y + 21};
  l.start_stop = {x + tab.cx - 332, y};
  l.preview_input = {x + tab.cx - 272, y};
  l.preview_output = {x + tab.cx - 172, y};
  l.preview_audio = {x + tab.cx - 72, y};
  const int below = y + tab.cy;
  l.status_icon = {x, below};
  l.status_text = {x + 48, below + 4};
  l.start = {x + 348, below};
  l.stop = {x + 488, below};
  // The panel is sized for the corner it is moved to, so its first layout is already right;
  // a window smaller than the controls leaves it empty rather than negative.
  const int left = 4, top = 2;
  l.preview = CRect(left, top, left + std::max(0, client.right - left - 8),
                    top + std::max(0, client.bottom - top - tab.cy - 44));
  return l;
}

}  // namespace vtl::gui
