/*
 * Draws owner-drawn push buttons and check boxes and handles their mouse and keyboard input. The
 * input handlers only update flags such as pressed_ and checked_ and invalidate the window; a
 * later DrawItem turns those flags and the item's state into a picture and a caption. Handlers
 * pass most messages on through Default(), and whether a flag changes before or after that call
 * decides what code running inside it sees. Backgrounds come from the parent's brush, so the
 * controls blend into the dialog they sit on.
 */
#include "gui/controls/buttons.h"

#include <algorithm>

namespace vtl::gui {

namespace {

// The settings page's and the log page's buttons sit on pages inside the main window's tab
// control: their focus moves are the main window's.
constexpr int kPageButtons[] = {1034, 1147};

bool IsPageButton(int id) {
  for (int p : kPageButtons)
    if (p == id) return true;
  return false;
}

// DT_VCENTER works only together with DT_SINGLELINE. The text colour stays set in the device
// context afterwards.
void DrawCaption(CDC* dc, const CString& text, CRect r, COLORREF colour) {
  dc->SetTextColor(colour);
  dc->DrawText(text, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// The caption's place: 4 pixels in from the sides, centred on a 13-pixel line.
CRect CaptionRect(CRect r) {
  // A 21-pixel-high rectangle gives v = 4 and leaves exactly 13 pixels. Below 12 pixels v turns
  // negative and DeflateRect grows the rectangle instead: a height of 9 gives -2, again 13 pixels.
  const int v = (r.Height() - 13) / 2;
  r.DeflateRect(4, v);
  return r;
}

}  // namespace

// The parent answers WM_CTLCOLORBTN with a brush that stays its own; FromHandle only wraps it, so
// nothing is deleted here. Without a parent or a brush the system's button colour is used.
void FillButtonBackground(CWnd* button, CDC* dc) {
  CRect client;
  button->GetClientRect(&client);
  CWnd* parent = button->GetParent();
  HBRUSH brush =
      parent ? reinterpret_cast<HBRUSH>(parent->SendMessage(WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc->GetSafeHdc()),
                                                            reinterpret_cast<LPARAM>(button->GetSafeHwnd())))
             : nullptr;
  if (brush)
    dc->FillRect(&client, CBrush::FromHandle(brush));
  else
    dc->FillSolidRect(&client, GetSysColor(COLOR_BTNFACE));
}

// ---------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(SkinPushButton, CButton)
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_KEYDOWN()
ON_WM_KEYUP()
ON_WM_CHAR()
ON_MESSAGE(WM_GETDLGCODE, &SkinPushButton::OnGetDlgCode)
ON_WM_KILLFOCUS()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void SkinPushButton::PreSubclassWindow() { ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW, SWP_FRAMECHANGED); }

void SkinPushButton::OnLButtonDown(UINT, CPoint) {
  // A disabled button takes no input.
  if (!IsWindowEnabled()) return;
  Default();
  pressed_ = true;
  Invalidate();
}

// pressed_ is cleared only after Default(), so a repaint during the default handling still shows
// the pressed picture.
void SkinPushButton::OnLButtonUp(UINT, CPoint) {
  Default();
  pressed_ = false;
  Invalidate();
}

void SkinPushButton::OnKeyDown(UINT key, UINT, UINT) {
  Default();
  if (key == VK_SPACE || key == VK_RETURN) {
    pressed_ = true;
    Invalidate();
  }
  // Tab yields the same character with or without Shift, so the Shift state is kept here for
  // OnChar to choose the direction.
  shift_ = (::GetKeyState(VK_SHIFT) & 0x8000) != 0;
}

void SkinPushButton::OnKeyUp(UINT key, UINT, UINT) {
  Default();
  if (key == VK_SPACE || key == VK_RETURN) {
    pressed_ = false;
    Invalidate();
  }
}

// Tab and Return are handled here and never reach Default(). Tab posts a focus move carrying this
// button's id: 1034 with Shift held sends WM_FOCUS_PREV to the parent's parent, while an id
// outside kPageButtons sends it to the parent. Return sends the parent the same BN_CLICKED command
// a mouse click would.
void SkinPushButton::OnChar(UINT key, UINT, UINT) {
  CWnd* parent = GetParent();
  if (key == VK_TAB) {
    const int id = GetDlgCtrlID();
    CWnd* to = parent && IsPageButton(id) ? parent->GetParent() : parent;
    if (to) to->PostMessage(shift_ ? WM_FOCUS_PREV : WM_FOCUS_NEXT, static_cast<WPARAM>(id), 0);
    return;
  }
  if (key == VK_RETURN) {
    if (parent)
      parent->SendMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), reinterpret_cast<LPARAM>(GetSafeHwnd()));
    return;
  }
  Default();
}

// DLGC_WANTALLKEYS keeps the dialog's keyboard handling from taking Tab and Return before OnChar
// sees them. The message pointer is null when the query concerns no particular key, hence the test
// before it is read.
LRESULT SkinPushButton::OnGetDlgCode(WPARAM, LPARAM lparam) {
  const LRESULT code = Default();
  // Every key is the button's except Escape, which stays the dialog's: a focused button must
  // not keep a dialog from being cancelled.
  const MSG* msg = reinterpret_cast<const MSG*>(lparam);
  if (msg && (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) && msg->wParam == VK_ESCAPE) return code;
  return code | DLGC_WANTALLKEYS;
}

// A button that loses the focus while held may never get the release, so the pressed look ends
// here.
void SkinPushButton::OnKillFocus(CWnd*) {
  Default();
  pressed_ = false;
  Invalidate();
}

BOOL SkinPushButton::OnEraseBkgnd(CDC* dc) {
  FillButtonBackground(this, dc);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(BitmapButton, CWnd)

void BitmapButton::SetBitmaps(UINT normal, UINT pressed, UINT focused, UINT disabled) {
  normal_ = normal, pressed_picture_ = pressed, focused_ = focused, disabled_ = disabled;
  if (GetSafeHwnd()) Invalidate();
}

// The order decides: a button both pressed and focused shows the pressed picture. A number of 0
// means no picture, and DrawItem then draws the caption alone.
UINT BitmapButton::PictureFor(UINT state) const {
  if (pressed_) return pressed_picture_;
  if (state & ODS_DISABLED) return disabled_;
  if (state & ODS_FOCUS) return focused_;
  return normal_;
}

void BitmapButton::DrawItem(LPDRAWITEMSTRUCT item) {
  CDC* dc = CDC::FromHandle(item->hDC);
  CRect picture(item->rcItem);
  CBitmap bitmap;
  if (const UINT number = PictureFor(item->itemState); number && bitmap.LoadBitmap(number)) {
    DrawBitmap(&bitmap, dc, picture.left, picture.top, 0, 0, -1, -1);
    const CSize size = GetBitmapSize(&bitmap);
    // From here the caption is centred on the bitmap, not on the whole control, which may be
    // larger.
    picture = CRect(picture.TopLeft(), size);
  }
  CFont font;
  if (!font.CreateFont(17, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH, L"Lethrab"))
    AfxMessageBox(L"Font could not be created!");
  CFont* old = font.GetSafeHandle() ? dc->SelectObject(&font) : nullptr;
  CString text;
  GetWindowText(text);
  dc->SetBkMode(TRANSPARENT);
  CRect caption = CaptionRect(picture);
  // The larger inset wins: a caption_left_ of 30 starts the text 30 pixels in, while 2 keeps the
  // usual 4.
  if (caption_left_ > 0) caption.left = std::max(caption.left, picture.left + caption_left_);
  CRect shadow = caption;
  shadow.OffsetRect(-1, -1);
  // The shadow lies one pixel up and to the left and is drawn first, so the caption covers it.
  DrawCaption(dc, text, shadow, look::kShadow);
  DrawCaption(dc, text, caption, (item->itemState & ODS_DISABLED) ? look::kBorder : look::kText);
  // The font is local and must leave the device context before it is destroyed.
  if (old) dc->SelectObject(old);
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(Button, CWnd)

UINT Button::FaceFor(UINT state) const {
  if (pressed_) return skin::kButtonPressed;
  if (state & ODS_DISABLED) return skin::kButtonDisabled;
  if (state & ODS_FOCUS) return skin::kButtonFocused;
  return skin::kButtonNormal;
}

void Button::DrawItem(LPDRAWITEMSTRUCT item) {
  CDC* dc = CDC::FromHandle(item->hDC);
  const CRect r(item->rcItem);
  CBitmap face, mask;
  // Unless both face and mask load, only the caption is drawn. The face is laid in three parts: 8
  // pixels at each end, and the 8 columns from x = 8 repeated between them. A button 100 wide gets
  // 84 pixels of middle.
  if (face.LoadBitmap(FaceFor(item->itemState)) && mask.LoadBitmap(skin::kButtonMask)) {
    const CSize size = GetBitmapSize(&face);
    const int h = size.cy, w = size.cx;
    DrawMaskedBitmap(&face, &mask, dc, r.left, r.top, 0, 0, 8, h);
    DrawMaskedBitmap(&face, &mask, dc, r.right - 8, r.top, w - 8, 0, 8, h);
    TileBitmap(&face, dc, r.left + 8, r.top, r.Width() - 16, h, 8, 0, 8, h);
  }
  CFont* old = dc->SelectObject(ParentFont(this));
  CString text;
  GetWindowText(text);
  dc->SetBkMode(TRANSPARENT);
  DrawCaption(dc, text, CaptionRect(r), (item->itemState & ODS_DISABLED) ? look::kBorder : look::kText);
  dc->SelectObject(old);
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CheckBox, CWnd)

BEGIN_MESSAGE_MAP(CheckBox, CButton)
ON_MESSAGE(BM_GETCHECK, &CheckBox::OnGetCheck)
ON_MESSAGE(BM_SETCHECK, &CheckBox::OnSetCheck)
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_KEYUP()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void CheckBox::SetImages(UINT checked, UINT unchecked) {
  checked_image_ = checked, unchecked_image_ = unchecked;
  own_images_ = true;
}

// Owner-draw replaces the check box type, so the control no longer keeps a check state itself;
// checked_ holds it, and the BM_GETCHECK and BM_SETCHECK handlers serve it.
void CheckBox::PreSubclassWindow() { ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW | BS_FLAT, SWP_FRAMECHANGED); }

BOOL CheckBox::PreTranslateMessage(MSG* msg) {
  // A double click acts as two single clicks.
  if (msg->hwnd == GetSafeHwnd() && msg->message == WM_LBUTTONDBLCLK) msg->message = WM_LBUTTONDOWN;
  return CButton::PreTranslateMessage(msg);
}

LRESULT CheckBox::OnGetCheck(WPARAM, LPARAM) { return checked_ ? BST_CHECKED : BST_UNCHECKED; }

LRESULT CheckBox::OnSetCheck(WPARAM check, LPARAM) {
  // There are two states only: BST_INDETERMINATE counts as unchecked.
  checked_ = check == BST_CHECKED;
  // The new state shows at once, as the user's change does.
  if (GetSafeHwnd()) Invalidate();
  return 0;
}

void CheckBox::OnLButtonDown(UINT, CPoint) {
  if (!IsWindowEnabled()) return;
  mouse_down_ = true;
  Default();
}

void CheckBox::OnLButtonUp(UINT, CPoint point) {
  // A release whose press did not start on this box leaves the check alone.
  if (!mouse_down_) {
    Default();
    return;
  }
  CRect client;
  GetClientRect(&client);
  // The state flips before Default(), so a click handler run from there already reads the new
  // value. Releasing outside the box cancels the change.
  if (client.PtInRect(point)) checked_ = !checked_;
  mouse_down_ = false;
  Default();
  Invalidate();
}

void CheckBox::OnKeyUp(UINT key, UINT, UINT) {
  // Space toggles on release, also ahead of Default(), so holding the key down does not flip the
  // box repeatedly.
  if (key == VK_SPACE && focused_) checked_ = !checked_;
  Default();
  Invalidate();
}

void CheckBox::OnSetFocus(CWnd*) {
  Invalidate();
  Default();
  focused_ = true;
}

void CheckBox::OnKillFocus(CWnd*) {
  focused_ = false;
  Invalidate();
  Default();
}

BOOL CheckBox::OnEraseBkgnd(CDC* dc) {
  FillButtonBackground(this, dc);
  return TRUE;
}

// Disabled boxes use the skin's pictures even when SetImages has supplied others.
UINT CheckBox::PictureFor(UINT state) const {
  if (state & ODS_DISABLED) return checked_ ? skin::kCheckOnDisabled : skin::kCheckOffDisabled;
  if (checked_) return own_images_ ? checked_image_ : skin::kCheckOn;
  return own_images_ ? unchecked_image_ : skin::kCheckOff;
}

void CheckBox::DrawItem(LPDRAWITEMSTRUCT item) {
  CDC* dc = CDC::FromHandle(item->hDC);
  const CRect r(item->rcItem);
  CRect box = r, text = r;
  // The 11-pixel box and 13-pixel text line are centred separately: in a height of 21 they start 5
  // and 4 pixels down. The label keeps 18 pixels clear, 13 for the box and 5 for the gap. With own
  // images both start at the control's corner, so the label is drawn over the picture.
  if (!own_images_) {
    box.DeflateRect(0, (r.Height() - 11) / 2);
    text.DeflateRect(0, (r.Height() - 13) / 2);
    if (GetStyle() & BS_LEFTTEXT) {
      box.left = box.right - 13;
      text.right -= 18;
    } else {
      box.right = box.left + 13;
      text.left += 18;
    }
  }
  DrawBitmapResource(PictureFor(item->itemState), dc, box.left, box.top, 0, 0, -1, -1);
  CFont* old = dc->SelectObject(ParentFont(this));
  CString label;
  GetWindowText(label);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(look::kText);
  dc->DrawText(label, &text, 0);
  if (!own_images_ && (item->itemState & ODS_FOCUS)) dc->DrawFocusRect(&text);
  dc->SelectObject(old);
}

}  // namespace vtl::gui
