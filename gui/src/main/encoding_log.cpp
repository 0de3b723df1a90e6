#include "gui/main/encoding_log.h"

#include <ctime>

#include "console/session_log.h"
#include "engine/dialog_main.h"
#include "gui/controls/look.h"
#include "gui/dialogs/input_string.h"

namespace vtl::gui {

bool ControllerLogHost::IsLogOpen() const { return controller_.m_bLogOpen; }
bool ControllerLogHost::OpenSessionLog() { return controller_.OpenSessionLog(); }
void ControllerLogHost::LogLevelChanged() { controller_.LogLevelChanged(); }
void ControllerLogHost::CloseLogFile() { controller_.CloseLogFile(); }
void ControllerLogHost::SetLogFolder(const std::wstring& folder) {
  // A new file named in that folder: the remembered name would reopen the log in the old one
  // and move its previous file aside.
  if (controller_.m_pLog) controller_.m_pLog->SetLogName(vtl::console::MakeDefaultLogName(folder, std::time(nullptr)));
}
bool ControllerLogHost::OpenLogFile() { return controller_.OpenLogFile(); }
void ControllerLogHost::ReportError(HRESULT code) { controller_.ReportError(code); }

void LogPageModel::Apply(bool save_log, const std::wstring& folder) {
  // A profile that brings another folder moves the log as a folder chosen on the page does: the
  // log there is closed and the next one is named in the new folder. The first folder the page
  // gets names nothing: the log open then is the one the program started with (/l).
  if (!m_strLogFolder.empty() && folder != m_strLogFolder) {
    host_.CloseLogFile();
    host_.SetLogFolder(folder);
    m_strPrevLogFolder = m_strLogFolder;
  }
  m_bSaveLog = save_log ? 1 : 0;
  m_strLogFolder = folder;
  host_.LogLevelChanged();
}

void LogPageModel::SaveLogChanged(bool on) {
  m_bSaveLog = on ? 1 : 0;
  // An open log is not closed here: with the box cleared the log level is 0 and the controller
  // writes no more lines into it.
  host_.LogLevelChanged();
  if (!host_.IsLogOpen()) host_.OpenSessionLog();
}

bool LogPageModel::FolderChosen(const std::wstring& chosen) {
  // Exact: the folder the log is in already starts no new file.
  if (chosen == m_strLogFolder) return true;
  host_.CloseLogFile();
  m_strPrevLogFolder = m_strLogFolder;
  m_strLogFolder = chosen;
  // The next log file is named in the new folder even when it cannot be made now, so a later
  // attempt uses that name.
  host_.SetLogFolder(m_strLogFolder);
  if (m_bSaveLog <= 0 || host_.OpenLogFile()) return true;
  host_.ReportError(kLogWriteError);
  m_strLogFolder = m_strPrevLogFolder;
  return false;
}

void LogViewText::Append(const std::wstring& line) {
  text_ += line;
  if (text_.size() <= limit_) return;
  // Drop the oldest whole lines; a single line longer than the limit keeps its end.
  size_t cut = text_.size() - limit_;
  const size_t end_of_line = text_.find(L'\n', cut == 0 ? 0 : cut - 1);
  cut = end_of_line == std::wstring::npos ? cut : end_of_line + 1;
  text_.erase(0, cut);
}

IMPLEMENT_DYNAMIC(CEncodingLog, CDialog)

BEGIN_MESSAGE_MAP(CEncodingLog, CDialog)
ON_WM_CLOSE()
ON_WM_CTLCOLOR()
ON_BN_CLICKED(CEncodingLog::kSaveLog, &CEncodingLog::OnBnClickedSaveLog)
ON_BN_CLICKED(CEncodingLog::kBrowse, &CEncodingLog::OnBnClickedBrowseLogDir)
ON_NOTIFY_EX(TTN_NEEDTEXTW, 0, &CEncodingLog::OnToolTip)
ON_MESSAGE(WM_FOCUS_NEXT, &CEncodingLog::OnFocusNext)
ON_MESSAGE(WM_FOCUS_PREV, &CEncodingLog::OnFocusPrev)
END_MESSAGE_MAP()

CEncodingLog::CEncodingLog(LogPageHost& host, CWnd* parent) : CDialog(kTemplate, parent), model_(host) {}

void CEncodingLog::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, kStatusTab, status_tab_);
  DDX_Control(dx, kSaveLog, save_box_);
  DDX_Control(dx, kBrowse, browse_);
  DDX_Control(dx, kLogView, view_);
  if (!dx->m_bSaveAndValidate) folder_ = model_.m_strLogFolder.c_str();
  DDX_Check(dx, kSaveLog, model_.m_bSaveLog);
  DDX_Text(dx, kFolder, folder_);
}

BOOL CEncodingLog::OnInitDialog() {
  CDialog::OnInitDialog();
  EnableToolTips(TRUE);
  view_.SetLimitText(static_cast<UINT>(LogViewText::kLimit));
  view_.SetBorder(false);
  view_.Invalidate();
  EnableLogControls(true);
  return TRUE;
}

void CEncodingLog::InitStatusTabs() {
  if (!GetSafeHwnd() || status_tab_.pages_created() || !status_tab_.CreatePages(this)) return;
  status_tab_.InsertItem(0, L"Encoding     ");
  status_tab_.InsertItem(1, L"Server      ");
  encoding_ = status_tab_.GetEncodingPage();
  server_ = status_tab_.GetServerPage();
  status_tab_.SelectPage(0);
}

void CEncodingLog::EnableLogControls(bool enable) {
  if (!GetSafeHwnd()) return;
  save_box_.EnableWindow(model_.save_box_enabled(enable));
  browse_.EnableWindow(model_.browse_enabled(enable));
}

void CEncodingLog::LayoutStatusTabs() {
  if (!GetSafeHwnd() || !status_tab_.GetSafeHwnd()) return;
  CRect client, tab;
  GetClientRect(&client);
  status_tab_.GetWindowRect(&tab);
  const int left = client.right - tab.Width(), top = client.bottom - tab.Height() - 10;
  status_tab_.SetWindowPos(nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  for (CWnd* panel : {static_cast<CWnd*>(encoding_), static_cast<CWnd*>(server_)})
    if (panel) panel->SetWindowPos(nullptr, left + 5, top + 21, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void CEncodingLog::AppendLine(const std::wstring& line) {
  view_text_.Append(line);
  if (!view_.GetSafeHwnd()) return;
  view_.SetWindowText(view_text_.text().c_str());
  const int end = static_cast<int>(view_text_.text().size());
  view_.SetSel(end, end);
}

void CEncodingLog::ApplyChoices(bool save_log, const std::wstring& folder) {
  model_.Apply(save_log, folder);
  if (!GetSafeHwnd()) return;
  UpdateData(FALSE);
  EnableLogControls(true);
}

void CEncodingLog::OnBnClickedSaveLog() {
  UpdateData(TRUE);
  model_.SaveLogChanged(model_.m_bSaveLog != 0);
  EnableLogControls(true);
  if (choice_made_) choice_made_();
}

int CEncodingLog::BrowseFolder(std::wstring& path) {
  FolderBrowser browser(GetSafeHwnd(), kLogFolderTitle, model_.m_strLogFolder);
  const int answer = browser.Browse();
  path = browser.GetPath();
  return answer;
}

void CEncodingLog::OnBnClickedBrowseLogDir() {
  std::wstring chosen;
  if (BrowseFolder(chosen) == IDOK && !model_.FolderChosen(chosen)) browse_.SetFocus();
  UpdateData(FALSE);
  if (choice_made_) choice_made_();
}

LRESULT CEncodingLog::OnFocusNext(WPARAM, LPARAM) {
  MoveFocus(this, false);
  return 0;
}
LRESULT CEncodingLog::OnFocusPrev(WPARAM, LPARAM) {
  MoveFocus(this, true);
  return 0;
}

}  // namespace vtl::gui
