// Opens a dialog from a template through the FLTK backend and runs it modally until the user
// (the test's xdotool) closes it; prints the mouse messages its background gets ("move X Y",
// "down X Y", "up X Y", client coordinates) and how it ended. Exit 0 when Escape ended it.
#include <cstdio>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx/fltk_backend.h"

namespace {

class Templates : public vtl::afx::ResourceModule {
 public:
  Templates() {
    dialog_.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    dialog_.rect = RECT{0, 0, 200, 100};
    dialog_.caption = L"Vantrel window layer";
    auto item = [](const wchar_t* cls, UINT id, DWORD style, RECT r, const wchar_t* text) {
      return DialogItem(cls, id, style, r, text);
    };
    dialog_.items = {item(L"Static", 0xFFFF, 0, {10, 10, 80, 20}, L"Name"),
                     item(L"Edit", 1001, WS_TABSTOP | WS_BORDER, {80, 8, 190, 20}, L""),
                     item(L"Button", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, {80, 78, 130, 92}, L"OK"),
                     item(L"Button", IDCANCEL, WS_TABSTOP, {140, 78, 190, 92}, L"Cancel")};
  }
  const DialogTemplate* FindDialog(UINT id) const override { return id == 130 ? &dialog_ : nullptr; }
  bool FindString(UINT, std::wstring*) const override { return false; }
  const vtl::afx::Surface* FindBitmap(UINT) const override { return nullptr; }

 private:
  DialogTemplate dialog_;
};

// The dark look: the dialog's background is 0x363636.
class Dark : public CDialog {
 public:
  Dark() : CDialog(130) {}
  CBrush background{RGB(0x36, 0x36, 0x36)};
  HBRUSH OnCtlColor(CDC* dc, CWnd*, UINT type) {
    dc->SetTextColor(RGB(0xCC, 0xCC, 0xCC));
    return type == CTLCOLOR_EDIT ? nullptr : static_cast<HBRUSH>(background.GetSafeHandle());
  }
  static void Say(const char* what, CPoint p) {
    std::printf("%s %ld %ld\n", what, static_cast<long>(p.x), static_cast<long>(p.y));
    std::fflush(stdout);
  }
  void OnMouseMove(UINT, CPoint p) { Say("move", p); }
  void OnLButtonDown(UINT, CPoint p) { Say("down", p); }
  void OnLButtonUp(UINT, CPoint p) { Say("up", p); }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Dark, CDialog)
ON_WM_CTLCOLOR()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
END_MESSAGE_MAP()

}  // namespace

int main() {
  Templates templates;
  AfxSetResourceHandle(templates.handle());
  INT_PTR result;
  {
    vtl::afx::FltkBackend backend;
    vtl::afx::SetBackend(&backend);
    Dark dialog;
    result = dialog.DoModal();
    vtl::afx::SetBackend(nullptr);
  }
  std::printf("ended with %d\n", static_cast<int>(result));
  return result == IDCANCEL ? 0 : 1;
}
