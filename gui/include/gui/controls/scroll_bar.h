// A scroll bar drawn in the look's colours: a track with a thumb whose length is the page's
// share of the range. A click beside the thumb pages; dragging the thumb tracks. It tells its
// parent as the platform's scroll bars do, with WM_HSCROLL or WM_VSCROLL (by orientation) and
// the bar's window in the message's last argument; the parent moves the position.
#pragma once

#include "afx/afxwin.h"

namespace vtl::gui {

class ScrollBar : public CWnd {
 public:
  static constexpr int kThickness = 16;
  explicit ScrollBar(bool vertical = false) : vertical_(vertical) {}
  // Positions run from 0 to `max`; `page` is how many of them show at once.
  void SetRange(int max, int page, int pos);
  int pos() const { return pos_; }
  int max() const { return max_; }
  void SetPos(int pos);

 protected:
  void OnPaint();
  BOOL OnEraseBkgnd(CDC*) { return TRUE; }
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  DECLARE_MESSAGE_MAP()

 private:
  CRect Thumb() const;
  int Track() const;  // the track's length along the bar
  int Along(CPoint point) const { return vertical_ ? point.y : point.x; }
  void Send(UINT code, int pos);
  bool vertical_;
  int max_ = 0, page_ = 1, pos_ = 0;
  bool tracking_ = false;
  int grab_ = 0;  // where in the thumb it was taken
};

}  // namespace vtl::gui
