// The program's own message box and the look its dialogs share.
//
// ShowMessageBox puts every question, warning and error in front of the user in CVMSG, a small
// modal dialog in the program's dark look: one OK button, or YES (IDOK) and NO (IDCANCEL) with
// MB_OKCANCEL; the information picture with MB_ICONINFORMATION, else the warning picture.
// From a thread other than the window thread the box is shown on the window thread (the host
// installed there), and the caller waits for the answer. A box raised while a dialog lays
// itself out (inside a DialogLayoutScope) waits until the layout has ended: the caller gets
// IDCANCEL at once (nothing was confirmed) and the box shows afterwards.
#pragma once

#include <memory>
#include <string>

#include "gui/controls/buttons.h"

namespace vtl::gui {

inline constexpr UINT kMessageBoxTemplate = 133;

// The captioned pop-up frame: the rounded region, a body with two rules under the caption.
struct PopupLook {
  COLORREF body = look::kPanel;
  COLORREF upper_rule = RGB(0x22, 0x22, 0x22), lower_rule = RGB(0x4A, 0x4A, 0x4A);
  int rule_y = 25;
};
// Gives the dialog the rounded 32 x 32 region of its window rectangle.
void ApplyRoundedRegion(CWnd* dialog);
// Paints the frame over the client area: black outside the rounded body, the body, the rules.
void PaintPopupFrame(CDC* dc, const CRect& client, const PopupLook& look);
// The caption font ("Arial Black", height 8) of the given weight, made into `font` and set on
// the caption control; `font` must live as long as the dialog.
void SetCaptionFont(CWnd* dialog, int caption_id, int weight, CFont& font);

class CVMSG : public CDialog {
 public:
  CVMSG(const std::wstring& title, const std::wstring& text, UINT flags, CWnd* parent = nullptr);
  DECLARE_DYNAMIC(CVMSG)
  BOOL OnInitDialog() override;
  bool two_buttons() const { return (flags_ & MB_OKCANCEL) != 0; }
  UINT picture() const { return (flags_ & MB_ICONINFORMATION) ? skin::kInformation : skin::kWarning; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnPaint();
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  DECLARE_MESSAGE_MAP()

 private:
  CBrush background_{look::kMessageBody};
  CStatic icon_;
  CString title_text_, message_text_;
  Button ok_, cancel_;
  UINT flags_;
  CBitmap picture_;
  CFont title_font_;
};

// Shows the program's message box modally and answers IDOK (OK or YES), IDCANCEL (NO, Escape,
// closing, or a box deferred past a layout), or -1 when it could not be shown. The owner is
// the application's main window; `ignored` is accepted as callers pass it.
int ShowMessageBox(const std::wstring& title, const std::wstring& text, UINT flags, CWnd* ignored = nullptr);

// While one lives on a thread, message boxes raised on that thread wait for it to end.
class DialogLayoutScope {
 public:
  DialogLayoutScope();
  ~DialogLayoutScope();
  DialogLayoutScope(const DialogLayoutScope&) = delete;
  DialogLayoutScope& operator=(const DialogLayoutScope&) = delete;
};

// The window thread's side of ShowMessageBox: a hidden window that shows the boxes other
// threads raise, and the deferred ones. Made on the window thread; one at a time.
class MessageBoxHost {
 public:
  MessageBoxHost();
  ~MessageBoxHost();
  MessageBoxHost(const MessageBoxHost&) = delete;
  MessageBoxHost& operator=(const MessageBoxHost&) = delete;
  HWND window() const;

 private:
  struct Window;
  std::unique_ptr<Window> window_;
};

}  // namespace vtl::gui
