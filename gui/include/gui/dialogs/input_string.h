// Two small building blocks: the dialog that asks for one line of text in the program's look,
// and the folder chooser (the window layer's folder picker).
#pragma once

#include <string>

#include "gui/controls/buttons.h"
#include "gui/controls/fields.h"
#include "gui/dialogs/dialog_look.h"

namespace vtl::gui {

inline constexpr UINT kInputStringTemplate = 140;

class DialogInputString : public CDialog {
 public:
  DialogInputString(const std::wstring& title, const std::wstring& prompt, const std::wstring& initial);
  DECLARE_DYNAMIC(DialogInputString)
  BOOL OnInitDialog() override;
  // The entered text after IDOK; empty otherwise.
  std::wstring GetText() const { return result_.str(); }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnPaint();
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  DECLARE_MESSAGE_MAP()

 private:
  DialogColours colours_{DialogColours::Rule::kField, look::kPanel};
  std::wstring title_, prompt_, initial_;
  CEditRounded edit_;
  Button ok_, cancel_;
  CString result_;
  CFont caption_font_;
};

class FolderBrowser {
 public:
  FolderBrowser(HWND owner, const std::wstring& title, const std::wstring& start)
      : owner_(owner), title_(title), path_(start) {}
  virtual ~FolderBrowser() = default;
  // IDOK when a folder was chosen (the path is then that folder), IDCANCEL otherwise (the path
  // keeps its start: the current folder when it was empty).
  int Browse();
  std::wstring GetPath() const { return path_; }

 private:
  HWND owner_;
  std::wstring title_;
  std::wstring path_;
};

}  // namespace vtl::gui
