// The log page of the main window: the running session log as text, the switch that writes the
// session log file and the folder the file is named in, and the small tab with the two
// statistics panels. The controller writes the file; the page holds the user's two choices and
// asks the controller to open, close or re-open the file when they change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "afx/afxwin.h"
#include "engine/log_page_choices.h"
#include "gui/controls/buttons.h"
#include "gui/controls/fields.h"
#include "gui/dialogs/dialog_look.h"
#include "gui/main/status_panels.h"
#include "gui/main/tab_controls.h"

namespace vtl::gui {

inline constexpr wchar_t kLogFolderTitle[] = L"Select a directory for encoding log files.";
// The error the controller reports when the log file cannot be made ("Problem writing log file").
inline constexpr HRESULT kLogWriteError = -123;

// What the page asks of the controller about the log file. The controller reads the page's
// choices itself (its log level is the save switch, a new log is named in the folder).
class LogPageHost {
 public:
  virtual ~LogPageHost() = default;
  virtual bool IsLogOpen() const = 0;
  // Opens the session log when the save switch is on; with it off nothing is opened (an open
  // log stays open, and no more lines are written to it).
  virtual bool OpenSessionLog() = 0;
  // The save switch changed: the open log follows it (lines shown, none written with it off).
  virtual void LogLevelChanged() = 0;
  virtual void CloseLogFile() = 0;
  // The folder the next log file is named in, under a new default name there.
  virtual void SetLogFolder(const std::wstring& folder) = 0;
  virtual bool OpenLogFile() = 0;
  virtual void ReportError(HRESULT code) = 0;
};

// The controller as the page's host.
class ControllerLogHost : public LogPageHost {
 public:
  explicit ControllerLogHost(vtl::engine::DialogMain& controller) : controller_(controller) {}
  bool IsLogOpen() const override;
  bool OpenSessionLog() override;
  void LogLevelChanged() override;
  void CloseLogFile() override;
  void SetLogFolder(const std::wstring& folder) override;
  bool OpenLogFile() override;
  void ReportError(HRESULT code) override;

 private:
  vtl::engine::DialogMain& controller_;
};

// The page's choices (the save switch `m_bSaveLog`, the folder `m_strLogFolder`) and what they
// ask of the host, without a window.
class LogPageModel : public vtl::engine::LogPageChoices {
 public:
  explicit LogPageModel(LogPageHost& host) : host_(host) {}
  // A profile's values or the defaults: the open log follows the switch; a folder other than
  // the page's closes the log and names the next one there. No file is opened.
  void Apply(bool save_log, const std::wstring& folder);
  void SaveLogChanged(bool on);
  // A folder chosen by the user. The folder the page has already does nothing. False when the
  // log could not be made there (reported, and the folder is the previous one again).
  bool FolderChosen(const std::wstring& chosen);
  // Which of the page's controls can be used: the save box when enabled, the browse button
  // only with the box checked too.
  bool save_box_enabled(bool enable) const { return enable; }
  bool browse_enabled(bool enable) const { return enable && m_bSaveLog > 0; }

 private:
  LogPageHost& host_;
  std::wstring m_strPrevLogFolder;  // the folder before the last change
};

// The log view's text: lines appended at the end; past the limit the oldest whole lines go, so
// the newest lines always show.
class LogViewText {
 public:
  static constexpr size_t kLimit = 1000000;
  explicit LogViewText(size_t limit = kLimit) : limit_(limit) {}
  void Append(const std::wstring& line);
  const std::wstring& text() const { return text_; }

 private:
  size_t limit_;
  std::wstring text_;
};

class CEncodingLog : public CDialog {
 public:
  static constexpr UINT kTemplate = 136;
  enum : int { kStatusTab = 1177, kSaveLog = 1146, kBrowse = 1147, kLogView = 1060, kFolder = 1152 };

  CEncodingLog(LogPageHost& host, CWnd* parent = nullptr);
  DECLARE_DYNAMIC(CEncodingLog)

  // Once, when the main window starts: the status tab's two panels and their tabs; tab 0 shown.
  void InitStatusTabs();
  void EnableLogControls(bool enable);
  // The status tab at the bottom right of the page, the panels inside it.
  void LayoutStatusTabs();
  // A line of the session log, shown at the end of the view.
  void AppendLine(const std::wstring& line);
  // A profile's log values (or the defaults) into the page and its controls.
  void ApplyChoices(bool save_log, const std::wstring& folder);
  // Told after the user changed the save switch or the folder (the screen tests hear of it).
  void SetChoiceHandler(std::function<void()> handler) { choice_made_ = std::move(handler); }

  LogPageModel& model() { return model_; }
  // Null until InitStatusTabs.
  DialogStatusEncoding* encoding_panel() const { return encoding_; }
  DialogStatusServer* server_panel() const { return server_; }
  CTabCtrlStatus& status_tab() { return status_tab_; }

 protected:
  // Runs the folder chooser; IDOK with `path` set to the chosen folder.
  virtual int BrowseFolder(std::wstring& path);

  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnClose() { CDialog::OnOK(); }
  void OnBnClickedSaveLog();
  void OnBnClickedBrowseLogDir();
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type) { return colours_.Answer(dc, control, type); }
  BOOL OnToolTip(UINT, NMHDR* header, LRESULT*) { return AnswerToolTip(header); }
  LRESULT OnFocusNext(WPARAM, LPARAM);
  LRESULT OnFocusPrev(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  LogPageModel model_;
  LogViewText view_text_;
  CString folder_;  // shown in the folder label
  std::function<void()> choice_made_;
  CTabCtrlStatus status_tab_;
  CheckBox save_box_;
  Button browse_;
  CEditRounded view_;
  DialogStatusEncoding* encoding_ = nullptr;
  DialogStatusServer* server_ = nullptr;
  DialogColours colours_{DialogColours::Rule::kLogPage, RGB(0x36, 0x36, 0x36)};
};

}  // namespace vtl::gui
