/*
 * Builds a dialog with the look's controls and writes down what happens to it as text. The
 * template names window classes and ids; when the dialog starts, DoDataExchange ties the ids to
 * the look's control members, and OnInitDialog then fills those with fixed contents. Commands and
 * notifications are recorded before the base class acts on them, focus moves after they have
 * happened. These lines go through Record into one list and on to an optional listener.
 */
#include "look_showcase.h"

#include <string>

namespace look_showcase {

// Returns a fresh template by value, so a caller may change its copy, as by adding WS_VISIBLE,
// which is left out here. Rectangles are left, top, right, bottom: the spin control, 160 to 170,
// touches the right edge of its buddy.
DialogTemplate Template() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  t.rect = RECT{0, 0, 300, 200};
  t.caption = L"Vantrel look";
  // CBS_HASSTRINGS makes an owner-drawn combo box keep the text itself; without it AddString would
  // store the pointer as item data.
  const DWORD list = CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP;
  t.items = {
      DialogItem(L"Button", kButton, WS_TABSTOP, {10, 10, 70, 24}, L"Start"),
      DialogItem(L"Button", kButtonDisabled, WS_TABSTOP | WS_DISABLED, {80, 10, 140, 24}, L"Disabled"),
      DialogItem(L"Button", kBitmapButton, WS_TABSTOP, {150, 10, 204, 25}, L"Bitmap"),
      DialogItem(L"Button", kCheck, WS_TABSTOP, {10, 32, 90, 44}, L"Check me"),
      DialogItem(L"Button", kCheckLeft, WS_TABSTOP | BS_LEFTTEXT, {100, 32, 180, 44}, L"Left text"),
      DialogItem(L"Button", kCheckDisabled, WS_DISABLED, {190, 32, 270, 44}, L"Disabled"),
      DialogItem(L"ComboBox", kBorderless, list, {10, 52, 90, 66}),
      DialogItem(L"ComboBox", kRounded, list, {100, 52, 180, 66}),
      DialogItem(L"ComboBox", kRoundedDisabled, list | WS_DISABLED, {190, 52, 270, 66}),
      DialogItem(L"Edit", kEdit, WS_TABSTOP | ES_AUTOHSCROLL, {10, 74, 120, 88}),
      DialogItem(L"Edit", kSpinBuddy, WS_TABSTOP | ES_NUMBER, {130, 74, 160, 88}, L"0"),
      DialogItem(L"msctls_updown32", kSpin, UDS_SETBUDDYINT | UDS_ARROWKEYS, {160, 74, 170, 88}),
      DialogItem(L"msctls_trackbar32", kSlider, WS_TABSTOP, {10, 96, 150, 110}),
      DialogItem(L"Static", kLines, SS_LEFT, {10, 116, 290, 150}),
      DialogItem(L"Button", IDOK, WS_TABSTOP, {180, 176, 230, 190}, L"OK"),
      DialogItem(L"Button", IDCANCEL, WS_TABSTOP, {240, 176, 290, 190}, L"Cancel"),
  };
  return t;
}

BEGIN_MESSAGE_MAP(Showcase, CDialog)
ON_WM_HSCROLL()
ON_WM_VSCROLL()
ON_MESSAGE(vtl::gui::WM_FOCUS_NEXT, &Showcase::OnFocusNext)
ON_MESSAGE(vtl::gui::WM_FOCUS_PREV, &Showcase::OnFocusPrev)
ON_WM_ERASEBKGND()
ON_WM_CTLCOLOR()
ON_NOTIFY_EX(TTN_NEEDTEXTW, 0, &Showcase::OnToolTipNeedText)
END_MESSAGE_MAP()

void Showcase::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, kButton, button);
  DDX_Control(dx, kButtonDisabled, button_disabled);
  DDX_Control(dx, kBitmapButton, bitmap_button);
  DDX_Control(dx, kCheck, check);
  DDX_Control(dx, kCheckLeft, check_left);
  DDX_Control(dx, kCheckDisabled, check_disabled);
  DDX_Control(dx, kBorderless, borderless);
  DDX_Control(dx, kRounded, rounded);
  DDX_Control(dx, kRoundedDisabled, rounded_disabled);
  DDX_Control(dx, kEdit, edit);
  DDX_Control(dx, kSpin, spin);
  DDX_Control(dx, kSlider, slider);
  DDX_Control(dx, kLines, lines);
  DDX_Control(dx, IDOK, ok);
  DDX_Control(dx, IDCANCEL, cancel);
}

BOOL Showcase::OnInitDialog() {
  // The base call runs DoDataExchange; before it the control members have no windows to fill.
  CDialog::OnInitDialog();
  bitmap_button.SetBitmaps(vtl::gui::skin::kCreditsButton, vtl::gui::skin::kButtonPressed,
                           vtl::gui::skin::kCreditsButton, vtl::gui::skin::kButtonDisabled);
  for (CComboBox* c : {static_cast<CComboBox*>(&borderless), static_cast<CComboBox*>(&rounded),
                       static_cast<CComboBox*>(&rounded_disabled)}) {
    for (const wchar_t* s : {L"320x240", L"640x480", L"1280x720"}) c->AddString(s);
    c->SetCurSel(1);
  }
  check_disabled.SetCheck(BST_CHECKED);
  // The template has no UDS_AUTOBUDDY, so the buddy is set by hand, and before the position, which
  // UDS_SETBUDDYINT writes into it.
  spin.SendMessage(UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(kSpinBuddy)->GetSafeHwnd()));
  spin.SetRange32(0, 10);
  spin.SetPos32(0);
  slider.SetRange(0, 100);
  slider.SetPos(50);
  lines.SetBackground(vtl::gui::look::kPanel);
  lines.Add(L"Vantrel ", vtl::gui::look::kText | vtl::gui::StyledText::kBold);
  lines.Add(L"live encoder\n", RGB(0x3F, 0xA3, 0x4D));
  lines.Add(L"styled lines", vtl::gui::look::kText | vtl::gui::StyledText::kItalic);
  edit.SetWindowText(L"rounded edit");
  EnableToolTips(TRUE);
  return TRUE;
}

void Showcase::Record(const std::string& line) {
  // The line is stored first, so a listener finds it already at the end of the log.
  log.push_back(line);
  if (on_log) on_log(line);
}

BOOL Showcase::OnCommand(WPARAM wparam, LPARAM lparam) {
  // Recorded first because the base class may end the dialog: a click on OK gives "command 1 0".
  Record("command " + std::to_string(LOWORD(wparam)) + " " + std::to_string(HIWORD(wparam)));
  return CDialog::OnCommand(wparam, lparam);
}

BOOL Showcase::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
  const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lparam);
  // Codes are unsigned but defined below zero; the cast prints TTN_NEEDTEXTW as -530 rather than
  // 4294966766.
  if (hdr) Record("notify " + std::to_string(hdr->idFrom) + " " + std::to_string(static_cast<int>(hdr->code)));
  return CDialog::OnNotify(wparam, lparam, result);
}

void Showcase::OnHScroll(UINT code, UINT pos, CScrollBar* bar) {
  // The position arrives as 16 bits; going through short turns 65535 back into -1. A message
  // without a bar is recorded with id 0.
  Record("hscroll " + std::to_string(bar ? bar->GetDlgCtrlID() : 0) + " " + std::to_string(code) + " " +
         std::to_string(static_cast<int>(static_cast<short>(pos))));
}

void Showcase::OnVScroll(UINT code, UINT pos, CScrollBar* bar) {
  Record("vscroll " + std::to_string(bar ? bar->GetDlgCtrlID() : 0) + " " + std::to_string(code) + " " +
         std::to_string(static_cast<int>(static_cast<short>(pos))));
}

BOOL Showcase::OnToolTipNeedText(UINT, NMHDR* header, LRESULT*) { return vtl::gui::AnswerToolTip(header); }

LRESULT Showcase::OnFocusNext(WPARAM, LPARAM) {
  vtl::gui::MoveFocus(this, false);
  // MoveFocus has run by now, so the id is that of the newly focused control, or 0 if nothing has
  // the focus.
  Record("focus " + std::to_string(CWnd::GetFocus() ? CWnd::GetFocus()->GetDlgCtrlID() : 0));
  return 0;
}

LRESULT Showcase::OnFocusPrev(WPARAM, LPARAM) {
  vtl::gui::MoveFocus(this, true);
  Record("focus " + std::to_string(CWnd::GetFocus() ? CWnd::GetFocus()->GetDlgCtrlID() : 0));
  return 0;
}

BOOL Showcase::OnEraseBkgnd(CDC* dc) {
  CRect r;
  GetClientRect(&r);
  dc->FillSolidRect(&r, vtl::gui::look::kPanel);
  // TRUE tells Windows the background is done, so no default erase follows.
  return TRUE;
}

HBRUSH Showcase::OnCtlColor(CDC* dc, CWnd* control, UINT type) { return colours_.Answer(dc, control, type); }

}  // namespace look_showcase
