#include "gui/controls/fields.h"

namespace vtl::gui {

int SelectExactString(CComboBox& combo, int start, const wchar_t* text) {
  const int found = combo.FindStringExact(start, text);
  if (found == CB_ERR) return -1;
  return combo.SetCurSel(found);
}

namespace {

CRect Client(const CWnd* w) {
  CRect r;
  w->GetClientRect(&r);
  return r;
}

CString ItemText(CComboBox* combo, UINT index) {
  CString text;
  combo->GetLBText(static_cast<int>(index), text);
  return text;
}

void Fill(CDC* dc, const RECT& r, COLORREF c) { dc->FillSolidRect(&r, c); }

// The selection field's item: the window layer hands over the whole control, where the
// platform hands over the field inside the border; the field is the part inside the frame and
// left of the arrow.
CRect FieldRect(CComboBox* combo, const DRAWITEMSTRUCT& item) {
  CRect r(item.rcItem);
  if ((item.itemState & ODS_COMBOBOXEDIT) && r == Client(combo)) {
    r.DeflateRect(3, 3);
    r.right -= 16;
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(ComboBoxBorderless, CWnd)

BEGIN_MESSAGE_MAP(ComboBoxBorderless, CComboBox)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

BOOL ComboBoxBorderless::OnEraseBkgnd(CDC* dc) {
  const CRect r = Client(this);
  Fill(dc, r, look::kSurface);
  return TRUE;
}

void ComboBoxBorderless::OnPaint() {
  Default();
  CClientDC dc(this);
  const CRect c = Client(this);
  Fill(&dc, CRect(c.right - 19, c.top, c.right, c.bottom), look::kSurface);
  FillTriangle(&dc, {c.right - 14, c.top + 9}, {c.right - 6, c.top + 9}, {c.right - 10, c.top + 13}, look::kArrow);
  FrameWithPen(&dc, CRect(c.left + 1, c.top + 1, c.right - 1, c.bottom), 2, look::kSurface);
}

void ComboBoxBorderless::DrawItem(LPDRAWITEMSTRUCT item) {
  CDC* dc = CDC::FromHandle(item->hDC);
  const CRect r = FieldRect(this, *item);
  const UINT s = item->itemState;
  bool lit = false;
  if (item->itemAction & ODA_DRAWENTIRE) lit = (s & ODS_FOCUS) && (s & ODS_SELECTED);
  if (item->itemAction & ODA_SELECT) lit = (s & ODS_SELECTED) != 0;
  if (item->itemAction & ODA_FOCUS) lit = (s & ODS_FOCUS) != 0;
  Fill(dc, r, lit ? look::kHighlight : look::kSurface);
  if (static_cast<int>(item->itemID) < 0) return;
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(look::kListText);
  dc->TextOut(r.left + 2, r.top + ((s & ODS_COMBOBOXEDIT) ? 2 : 1), ItemText(this, item->itemID));
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CComboBoxRounded, CWnd)

BEGIN_MESSAGE_MAP(CComboBoxRounded, CComboBox)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

BOOL CComboBoxRounded::OnEraseBkgnd(CDC* dc) {
  // The closed list's field.
  const CRect r = Client(this);
  Fill(dc, r, look::kBorder);
  return TRUE;
}

void CComboBoxRounded::OnPaint() {
  const CRect c = Client(this);
  if ((GetStyle() & 0x3) == CBS_DROPDOWN) {
    // An editable field's text is drawn here, where the closed lists draw their items: the
    // window layer draws it against the border, and the frame below would cover its first
    // letter.
    CPaintDC paint(this);
    Fill(&paint, c, look::kBorder);
    if (CFont* font = GetFont()) paint.SelectObject(font);
    CString text;
    GetWindowText(text);
    paint.SetBkMode(TRANSPARENT);
    paint.SetTextColor(IsWindowEnabled() ? look::kListText : look::kDisabled);
    paint.TextOut(c.left + 8, c.top + 4, text);
  } else {
    Default();
  }
  CClientDC dc(this);
  FilledShape(&dc, CRect(c.right - 19, c.top, c.right, c.bottom), 1, look::kBorder, look::kBorder);
  FillTriangle(&dc, {c.right - 14, c.top + 8}, {c.right - 6, c.top + 8}, {c.right - 10, c.top + 12},
               IsWindowEnabled() ? look::kArrow : look::kDisabled);
  FrameWithPen(&dc, c, 4, dark_ ? look::kSurface : look::kPanel);
  CRect inner = c;
  inner.DeflateRect(2, 2);
  FrameWithPen(&dc, inner, 4, look::kBorder, 8);
  FrameWithPen(&dc, c, 1, look::kBlack, 8);
  // The line between the field and the arrow, from the top edge to the bottom one.
  Fill(&dc, CRect(c.right - 19, c.top, c.right - 18, c.bottom), look::kSeparator);
}

void CComboBoxRounded::DrawItem(LPDRAWITEMSTRUCT item) {
  CDC* dc = CDC::FromHandle(item->hDC);
  CRect r = FieldRect(this, *item);
  r.DeflateRect(1, 1);
  const UINT s = item->itemState;
  if (item->itemAction & ODA_SELECT) Fill(dc, r, (s & ODS_SELECTED) ? look::kBorder : look::kItem);
  if ((item->itemAction & ODA_FOCUS) && (s & ODS_SELECTED)) Fill(dc, r, (s & ODS_FOCUS) ? look::kBorder : look::kItem);
  if (static_cast<int>(item->itemID) == -1) return;
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor((s & ODS_DISABLED) ? look::kDisabled : look::kListText);
  dc->TextOut(r.left + 4, r.top, ItemText(this, item->itemID));
}

// ---------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CEditRounded, CEdit)
ON_WM_ERASEBKGND()
ON_WM_PAINT()
ON_WM_KEYDOWN()
ON_WM_CHAR()
END_MESSAGE_MAP()

void CEditRounded::PreSubclassWindow() {
  const DWORD style = GetStyle();
  if (style & WS_VSCROLL) {
    const BYTE width = static_cast<BYTE>(GetSystemMetrics(SM_CXVSCROLL));
    if (GetExStyle() & WS_EX_LEFTSCROLLBAR)
      room_.left_vscroll = width;
    else
      room_.right_vscroll = width;
  }
  if (style & WS_HSCROLL) room_.hscroll_height = static_cast<BYTE>(GetSystemMetrics(SM_CYHSCROLL));
  room_.edge_height = static_cast<BYTE>(GetSystemMetrics(SM_CYEDGE));
  room_.edge_width = static_cast<BYTE>(GetSystemMetrics(SM_CXEDGE));
}

// The window layer draws no frame outside the client area, so the frame goes round the client
// area itself, leaving the scroll bars' room outside it.
CRect CEditRounded::FrameRect() const {
  CRect r = Client(this);
  r.left += room_.left_vscroll;
  r.right -= room_.right_vscroll;
  r.bottom -= room_.hscroll_height;
  return r;
}

BOOL CEditRounded::OnEraseBkgnd(CDC* dc) {
  const CRect r = Client(this);
  Fill(dc, r, look::kSurface);
  return TRUE;
}

void CEditRounded::OnPaint() {
  Default();
  if (!border_) return;
  CClientDC dc(this);
  const CRect r = FrameRect();
  // Without a frame outside the client area the border takes the field's outer two pixels
  // only, so the text the edit drew stays readable.
  CRect text = r;
  text.DeflateRect(2, 2);
  dc.ExcludeClipRect(text.left, text.top, text.right, text.bottom);
  FrameWithPen(&dc, r, 4, look::kSurface);
  CRect inner = r;
  inner.DeflateRect(2, 2);
  FrameWithPen(&dc, inner, 4, look::kBorder, 8);
  FrameWithPen(&dc, r, 1, look::kBlack, 8);
}

void CEditRounded::SelectAll() {
  SendMessage(EM_SETSEL, 0, -1);
  // The layer's edit shows the whole line: there is no caret place to scroll to.
}

void CEditRounded::OnKeyDown(UINT key, UINT, UINT) {
  constexpr int kControlKey = 0x11;
  if ((::GetKeyState(kControlKey) & 0x8000) && (key & 0xFF) == 'A') SelectAll();
  Default();
}

void CEditRounded::OnChar(UINT key, UINT, UINT) {
  // Ctrl+A also arrives as its control character (the toolkit's keyboard gives no Control
  // state to key presses): select all instead of typing it.
  if (key == 0x01) {
    SelectAll();
    return;
  }
  Default();
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CSpinControl, CWnd)

BEGIN_MESSAGE_MAP(CSpinControl, CSpinButtonCtrl)
ON_WM_PAINT()
END_MESSAGE_MAP()

void CSpinControl::OnPaint() {
  Default();
  CClientDC dc(this);
  const CRect c = Client(this);
  const int mx = c.left + c.Width() / 2, my = c.top + c.Height() / 2;
  FilledShape(&dc, c, 1, look::kPanel, look::kPanel);
  FilledShape(&dc, c, 1, look::kShadow, look::kBorder, 8);
  Fill(&dc, CRect(c.left + 1, my, c.right - 1, my + 1), look::kSpinLine);
  FillTriangle(&dc, {mx, my - 6}, {mx - 2, my - 3}, {mx + 2, my - 3}, look::kArrow);
  FillTriangle(&dc, {mx, my + 6}, {mx - 2, my + 3}, {mx + 2, my + 3}, look::kArrow);
}

}  // namespace vtl::gui
