// The main window (template 130) in the program's dark look, around the controller: the tab
// with the settings and log pages, the preview panel, the status picture and text, and the
// Start and Stop buttons that run the controller's session from the window. The controller
// shows the session's state here (engine::SessionWindow); its events come through the
// window's queue and run on the window's thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "afx/afxmenu.h"
#include "afx/afxwin.h"
#include "engine/session_window.h"
#include "filterkit/diagnostics.h"
#include "gui/controls/buttons.h"
#include "gui/main/encoding_log.h"
#include "gui/main/preview_panel.h"
#include "gui/main/tab_controls.h"

namespace vtl::engine {
class DialogMain;
}

namespace vtl::gui {

inline constexpr COLORREF kBackgroundColour = RGB(0x2D, 0x2D, 0x2D);
inline constexpr COLORREF kTextColour = RGB(0xCC, 0xCC, 0xCC);
inline constexpr COLORREF kMenuTextColour = RGB(0xC0, 0xC0, 0xC0), kMenuSelectedColour = RGB(0xFF, 0xFF, 0xFF),
                          kMenuDisabledColour = RGB(0x60, 0x60, 0x60);
inline constexpr wchar_t kColourWarningTitle[] = L"Display Color Quality Warning";
inline constexpr wchar_t kColourWarningText[] =
    L"Display color quality is currently lower than 32 bit. Colors in video display may be distorted when "
    L"encoding is not on. To change the display color, open the Display Properties, Settings tab and change "
    L"color quality to 32 bit.";

// Lines of the session log on their way to the log page: the log writer pushes them from any
// thread; the window takes them on its own thread. Lines pushed before a window is attached
// wait for it.
class LogLineQueue {
 public:
  static constexpr UINT kMessage = WM_APP + 1;
  void Push(std::wstring line);
  // The window that is told of new lines; null detaches it (before it goes).
  void Attach(HWND window);
  std::vector<std::wstring> Take();

 private:
  std::mutex mutex_;
  HWND window_ = nullptr;
  bool posted_ = false;
  std::vector<std::wstring> lines_;
};

// The start/stop indicator on the tab's upper edge: its state is 1 while a session runs.
class StartStopIndicator : public CStatic {
 public:
  int GetState() const { return state_; }
  void SetState(int state) { state_ = state; }

 private:
  int state_ = 0;
};

// The status icon below the tab: the picture for the session's state (240 idle, 241 streaming
// and writing, 242 writing, 243 streaming, 247 connected or reconnecting), centred on the
// window's background.
class StatusIconButton : public CButton {
 public:
  // Shows `picture` from the next drawing on.
  void SetPicture(UINT picture);
  UINT picture() const { return picture_; }
  void DrawItem(LPDRAWITEMSTRUCT item) override;

 private:
  UINT picture_ = 240;
};

class MainWindow : public CDialog, public vtl::engine::SessionWindow {
 public:
  enum : int {
    kStartStop = 1105,
    kPreviewInput = 1039,
    kPreviewOutput = 1040,
    kPreviewAudio = 1041,
    kMainTab = 1118,
    kStatusIcon = 1101,
    kStatusText = 1102,
    kStart = 1042,
    kStop = 1043
  };
  // The menu (resource 130) and its commands beside the platform's standard ones; the
  // program's icon (resource 128).
  enum : UINT { kMainMenu = 130, kHelpCommand = 32771, kExitCommand = 32773, kIcon = 128 };
  // `screen_depth` answers the screen's bits per pixel (0 when unknown: no warning).
  MainWindow(vtl::engine::DialogMain& controller, std::function<int()> screen_depth);
  DECLARE_DYNAMIC(MainWindow)

  // The session log's lines for the log page (null: the page shows none).
  void SetLogLines(LogLineQueue* lines) { log_lines_ = lines; }

  BOOL OnInitDialog() override;
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  // Closing during a session asks first; after OK the session's stop sequence runs (servers
  // unpublished, the file finished) before the window ends.
  void OnClose();
  void OnDestroy();
  void OnTimer(UINT_PTR id);
  void OnStartButton();
  void OnStopButton();
  // The preview boxes: a pane shows while its box is checked and the page's video (for the
  // input and output panes) or audio (for the meters) switch is on.
  void OnPreviewInputCheck();
  void OnPreviewOutputCheck();
  void OnPreviewAudioCheck();
  // Enter and Escape do not close the main window.
  void OnOK() override {}
  void OnCancel() override {}
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  // The owner-drawn menu items; a control with its own drawing (the buttons, the status icon,
  // the tab's faces) draws itself; any other is a box in the background colour.
  void OnDrawItem(int id, LPDRAWITEMSTRUCT item);
  void OnHelp();
  // The menu's commands. A profile is opened only while no session runs and no server is
  // connected (the item is greyed then); a file that cannot be read leaves the settings as they
  // were. The capture graph is built again afterwards, also when the choice was cancelled.
  void OnFileOpen();
  void OnUpdateFileOpen(CCmdUI* ui);
  bool CanOpenProfile() const;
  // Writes the settings as a profile; ".xml" is added unless the name ends so (in any case).
  void OnFileSave();
  // A profile the page has just read (its devices chosen there) into the rest of the window:
  // the log page's choices, the preview boxes and panes, and the session log reopened as the
  // profile's log choices say.
  void SelectDevices();
  // The built-in settings on the settings page, the log page (saving `on`, in My Videos) and
  // the preview boxes and panes (`on`).
  void SetDefaultSettings(bool on);
  // What the controls show into the profile the page writes: the preview boxes and zooms and
  // the log page's choices (the settings page and its metadata editor keep theirs up to date
  // at every change).
  void RefreshMetadataPage();
  void OnExit() { OnClose(); }
  void OnAbout();
  // The owner-drawn menu items: as wide as their text, drawn in the look's menu colours.
  void OnMeasureItem(int id, LPMEASUREITEMSTRUCT item);
  void OnSize(UINT type, int cx, int cy);
  // The frame as the window system draws it, then the line between the menu bar and the
  // client area in the background colour, so the menu runs into the window without a seam.
  void OnNcPaint();
  // Minimised, the window shows its icon in the middle of the client area; else the dialog's
  // own painting.
  void OnPaint();
  HCURSOR OnQueryDragIcon() { return m_hIcon; }
  BOOL OnNcActivate(BOOL active);
  void DrawFrame();
  void OnGetMinMaxInfo(MINMAXINFO* info);
  // A control's tip is the string whose number is its id (none without an id).
  BOOL OnToolTipNotify(UINT id, NMHDR* header, LRESULT* result);
  // The owner-drawn buttons' Tab and Shift+Tab: the next or previous tab stop.
  LRESULT OnFocusNext(WPARAM, LPARAM);
  LRESULT OnFocusPrev(WPARAM, LPARAM);

  // Places the controls for the current client size; nothing before the window and its tab
  // pages exist (a resize during creation comes before them).
  void RepositionControls();
  CTabCtrlMain& tab() { return m_tabMain; }
  DialogPreview& preview_panel() { return preview_; }
  CEncodingLog* log_page() const { return m_tabMain.GetLogPage(); }
  // The start/stop indicator's state: 1 while a session runs.
  int start_stop_state() const { return m_staticStartStop.GetState(); }
  UINT status_picture() const { return m_btnStatusIcon.picture(); }

  // ---- engine::SessionWindow ----
  void PostAppEvent(int event, uintptr_t wparam) override;
  void SetSessionTimer(int id, unsigned period_ms) override;
  void KillSessionTimer(int id) override;
  void SessionStarting() override;
  void SessionRunning() override;
  void SessionStopping() override;
  void SessionEnded() override;
  void ShowStatistics() override;
  void ShowStatus(unsigned picture, const std::wstring& text) override;
  bool WriteSessionProfile(std::wostream& out) override;
  std::vector<int> OfferedSampleRates() override;
  void RemoveSampleRates(const std::vector<int>& rates) override;
  bool VideoSizesOffered() override;
  void ShowAudioDevicePages() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL PreTranslateMessage(MSG* msg) override;

 private:
  // The settings the controller answers, written where VTL_GUI_TEST_STATE names (for the GUI
  // tests, which cannot look inside the process).
  void WriteTestState();
  void OnLogLine();
  // Enables or disables the controls a session locks: the settings, the log file choices, Start
  // and the preview boxes; Stop the other way round.
  void LockForSession(bool running);
  void FocusControl(int id);
  // The page's profile into the preview boxes and the panel: the boxes' values, the panes'
  // zooms and crop dragging; the boxes enabled as the page's video and audio switches are.
  void ApplyPreviewSettings();
  // The boxes' values and the panes' zooms into the page, for the profile about to be written.
  void StorePreviewSettings();
  // The page's profile into the log page: its save switch and folder, which the controller
  // reads from there.
  void ApplyLogSettings();
  // The boxes enabled by the page's switches (all off while a session runs).
  void EnablePreviewChecks(bool session_running);
  bool PageVideoOn() const;
  bool PageAudioOn() const;
  void DrawMenuItem(const DRAWITEMSTRUCT& item);
  // A menu item's text by the id its owner-draw records carry (a drop-down's handle on the bar).
  CString MenuText(UINT item_id) const;

  vtl::engine::DialogMain& controller_;
  std::function<int()> screen_depth_;
  HICON m_hIcon = nullptr;           // shared, owned by the resource module's icons
  PerformanceMonitor m_perfMonitor;  // its log "PerfoStats.txt", opened at the start
  CBrush m_brushBackground{kBackgroundColour};
  ControllerLogHost log_host_;
  // A page switch or fold lays the window out again; the screen tests hear of it.
  CTabCtrlMain m_tabMain{[this] {
    RepositionControls();
    WriteTestState();
  }};
  DialogPreview preview_{controller_};
  StartStopIndicator m_staticStartStop;
  CheckBox m_checkPreviewInput, m_checkPreviewOutput, m_checkPreviewAudio;
  // What the three preview boxes hold: set where the window sets a box and where a click changes
  // one, read wherever the window acts on them.
  BOOL m_bPreviewInputCheck = FALSE, m_bPreviewOutputCheck = FALSE, m_bPreviewAudioCheck = FALSE;
  StatusIconButton m_btnStatusIcon;
  CStatic m_staticStatus;
  // Start and Stop: normal, pressed, focused and disabled pictures.
  static constexpr UINT kStartPictures[4] = {222, 223, 224, 225}, kStopPictures[4] = {226, 227, 228, 229};
  static constexpr int kStartStopCaptionLeft = 34;
  BitmapButton m_btnStart, m_btnStop;
  CMenu menu_;
  HMENU open_menu_ = nullptr;  // the drop-down shown now
  LogLineQueue* log_lines_ = nullptr;
  DECLARE_MESSAGE_MAP()
};

}  // namespace vtl::gui
