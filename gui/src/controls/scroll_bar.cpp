#include "gui/controls/scroll_bar.h"

#include <algorithm>
#include <cstdint>

namespace vtl::gui {

BEGIN_MESSAGE_MAP(ScrollBar, CWnd)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
END_MESSAGE_MAP()

void ScrollBar::SetRange(int max, int page, int pos) {
  max_ = std::max(0, max);
  page_ = std::max(1, page);
  pos_ = std::clamp(pos, 0, max_);
  if (GetSafeHwnd()) Invalidate();
}

void ScrollBar::SetPos(int pos) { SetRange(max_, page_, pos); }

int ScrollBar::Track() const {
  CRect r;
  GetClientRect(&r);
  return vertical_ ? r.Height() : r.Width();
}

CRect ScrollBar::Thumb() const {
  CRect r;
  GetClientRect(&r);
  const int track = Track();
  if (max_ <= 0 || track <= 0) return r;
  // The thumb shows the page's share of the range, and its position along the track.
  const int length = std::clamp(static_cast<int>(int64_t{track} * page_ / (max_ + page_)), 12, track);
  const int start = static_cast<int>(int64_t{track - length} * pos_ / max_);
  return vertical_ ? CRect(0, start, r.Width(), start + length) : CRect(start, 0, start + length, r.Height());
}

void ScrollBar::OnPaint() {
  CPaintDC dc(this);
  CRect r;
  GetClientRect(&r);
  dc.FillSolidRect(&r, RGB(0x3A, 0x3A, 0x3A));
  // Disabled (nothing to scroll): the track alone.
  if (!IsWindowEnabled()) return;
  CRect thumb = Thumb();
  if (vertical_)
    thumb.DeflateRect(3, 1);
  else
    thumb.DeflateRect(1, 3);
  dc.FillSolidRect(&thumb, RGB(0x80, 0x80, 0x80));
}

void ScrollBar::Send(UINT code, int pos) {
  if (CWnd* parent = GetParent())
    parent->SendMessage(vertical_ ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, static_cast<UINT>(std::max(0, pos))),
                        reinterpret_cast<LPARAM>(GetSafeHwnd()));
}

void ScrollBar::OnLButtonDown(UINT, CPoint point) {
  if (!IsWindowEnabled()) return;
  const CRect thumb = Thumb();
  const int at = Along(point);
  const int start = vertical_ ? thumb.top : thumb.left;
  const int end = vertical_ ? thumb.bottom : thumb.right;
  // The page codes are the same numbers either way (left is up, right is down).
  if (at < start) {
    Send(SB_PAGEUP, 0);
  } else if (at >= end) {
    Send(SB_PAGEDOWN, 0);
  } else {
    // The thumb keeps the mouse until the button is let go, wherever the pointer goes.
    SetCapture();
    tracking_ = true;
    grab_ = at - start;
  }
}

void ScrollBar::OnMouseMove(UINT, CPoint point) {
  if (!tracking_) return;
  const CRect thumb = Thumb();
  const int room = Track() - (vertical_ ? thumb.Height() : thumb.Width());
  if (room <= 0) return;
  Send(SB_THUMBTRACK, static_cast<int>(int64_t{Along(point) - grab_} * max_ / room));
}

void ScrollBar::OnLButtonUp(UINT, CPoint) {
  if (!tracking_) return;
  ::ReleaseCapture();
  tracking_ = false;
  Send(SB_THUMBPOSITION, pos_);
  Send(SB_ENDSCROLL, pos_);
}

}  // namespace vtl::gui
