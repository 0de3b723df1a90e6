/*
 * Asks the user for a line of text in a pop-up, or for a folder through the backend's picker. The
 * text dialog keeps its strings from construction until OnInitDialog writes them to the controls,
 * and data exchange carries the edit's content into result_. The folder browser takes over a
 * choice only after checking it.
 */
#include "gui/dialogs/input_string.h"

#include <sys/stat.h>
#include <unistd.h>

#include "afx/backend.h"
#include "gui/dialogs/message_box.h"
#include "win/text.h"

namespace vtl::gui {

IMPLEMENT_DYNAMIC(DialogInputString, CDialog)

BEGIN_MESSAGE_MAP(DialogInputString, CDialog)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

DialogInputString::DialogInputString(const std::wstring& title, const std::wstring& prompt, const std::wstring& initial)
    : CDialog(kInputStringTemplate), title_(title), prompt_(prompt), initial_(initial) {}

void DialogInputString::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, 1110, edit_);
  DDX_Control(dx, IDOK, ok_);
  DDX_Control(dx, IDCANCEL, cancel_);
  DDX_Text(dx, 1110, result_);
}

BOOL DialogInputString::OnInitDialog() {
  DialogLayoutScope layout;
  CDialog::OnInitDialog();
  ApplyRoundedRegion(this);
  SetCaptionFont(this, 1143, FW_BOLD, caption_font_);
  SetWindowText(title_.c_str());
  SetDlgItemText(1143, title_.c_str());
  SetDlgItemText(1138, prompt_.c_str());
  // Must follow CDialog::OnInitDialog, whose data exchange writes result_ into the same edit and
  // would overwrite the initial text.
  edit_.SetWindowText(initial_.c_str());
  return TRUE;
}

void DialogInputString::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  PaintPopupFrame(&dc, client, PopupLook{});
}

HBRUSH DialogInputString::OnCtlColor(CDC* dc, CWnd* control, UINT type) { return colours_.Answer(dc, control, type); }

namespace {
bool IsFolder(const std::wstring& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return !path.empty() && ::stat(vtl::win::ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

int FolderBrowser::Browse() {
  if (path_.empty()) {
    char here[4096];
    // The working directory stays in path_ even if the user then cancels. If it cannot be read,
    // path_ remains empty and the picker starts without a selection.
    if (::getcwd(here, sizeof here)) path_ = vtl::win::FromUtf8(here);
  }
  // A start that is no folder opens the picker without a selection.
  const std::wstring start = IsFolder(path_) ? path_ : std::wstring();
  std::wstring chosen;
  if (!vtl::afx::CurrentBackend().ChooseFolder(owner_, title_, start, &chosen)) return IDCANCEL;
  // Only a folder of the file system counts as a choice.
  if (!IsFolder(chosen)) return IDCANCEL;
  path_ = chosen;
  return IDOK;
}

}  // namespace vtl::gui
