#include "gui/main_window.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <utility>

#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "filterkit/yv12_converters.h"
#include "gui/dialogs/about.h"
#include "gui/dialogs/dialog_look.h"
#include "gui/dialogs/message_box.h"
#include "gui/encoder_app.h"
#include "gui/main/main_layout.h"
#include "gui/settings/controller_host.h"
#include "gui/settings/profile_files.h"
#include "gui/settings/settings_page.h"
#include "profile/config.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::gui {

IMPLEMENT_DYNAMIC(MainWindow, CDialog)

BEGIN_MESSAGE_MAP(MainWindow, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_CTLCOLOR()
ON_WM_CLOSE()
ON_WM_DESTROY()
ON_WM_TIMER()
ON_WM_DRAWITEM()
ON_COMMAND(ID_HELP, &MainWindow::OnHelp)
ON_COMMAND(MainWindow::kHelpCommand, &MainWindow::OnHelp)
ON_COMMAND(ID_APP_ABOUT, &MainWindow::OnAbout)
ON_COMMAND(ID_FILE_OPEN, &MainWindow::OnFileOpen)
ON_COMMAND(ID_FILE_SAVE, &MainWindow::OnFileSave)
ON_COMMAND(MainWindow::kExitCommand, &MainWindow::OnExit)
ON_UPDATE_COMMAND_UI(ID_FILE_OPEN, &MainWindow::OnUpdateFileOpen)
ON_WM_MEASUREITEM()
ON_BN_CLICKED(MainWindow::kStart, &MainWindow::OnStartButton)
ON_BN_CLICKED(MainWindow::kStop, &MainWindow::OnStopButton)
ON_BN_CLICKED(MainWindow::kPreviewInput, &MainWindow::OnPreviewInputCheck)
ON_BN_CLICKED(MainWindow::kPreviewOutput, &MainWindow::OnPreviewOutputCheck)
ON_BN_CLICKED(MainWindow::kPreviewAudio, &MainWindow::OnPreviewAudioCheck)
ON_WM_SIZE()
ON_WM_NCPAINT()
ON_WM_NCACTIVATE()
ON_WM_GETMINMAXINFO()
ON_NOTIFY_EX(TTN_NEEDTEXTW, 0, &MainWindow::OnToolTipNotify)
ON_MESSAGE(WM_FOCUS_NEXT, &MainWindow::OnFocusNext)
ON_MESSAGE(WM_FOCUS_PREV, &MainWindow::OnFocusPrev)
END_MESSAGE_MAP()

namespace {
// The application events come as WM_APP plus their number.
constexpr UINT kFirstAppEvent = WM_APP, kLastAppEvent = WM_APP + 8;
constexpr UINT kMenuShown = WM_APP + 30;
constexpr wchar_t kProfileFilter[] = L"Profiles (*.xml)|*.xml||";
constexpr wchar_t kProfileSaveFailedTitle[] = L"Save Profile";
constexpr wchar_t kProfileSaveFailedText[] = L"The profile could not be written to ";

// Writes `text` to `path` whole: the GUI tests read the file while the program runs.
void WriteWhole(const std::string& path, const std::string& text) {
  const std::string partial = path + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(partial.c_str(), path.c_str());
}
}  // namespace

void LogLineQueue::Push(std::wstring line) {
  std::lock_guard<std::mutex> g(mutex_);
  lines_.push_back(std::move(line));
  // One notice until the window has taken the lines: a busy log does not flood the queue.
  if (window_ && !posted_) posted_ = ::PostMessage(window_, kMessage, 0, 0) != FALSE;
}

void LogLineQueue::Attach(HWND window) {
  std::lock_guard<std::mutex> g(mutex_);
  window_ = window;
  posted_ = false;
  if (window_ && !lines_.empty()) posted_ = ::PostMessage(window_, kMessage, 0, 0) != FALSE;
}

std::vector<std::wstring> LogLineQueue::Take() {
  std::lock_guard<std::mutex> g(mutex_);
  posted_ = false;
  return std::exchange(lines_, {});
}

MainWindow::MainWindow(vtl::engine::DialogMain& controller, std::function<int()> screen_depth)
    : CDialog(130), controller_(controller), screen_depth_(std::move(screen_depth)), log_host_(controller) {}

void MainWindow::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, kStartStop, m_staticStartStop);
  DDX_Control(dx, kMainTab, m_tabMain);
  DDX_Control(dx, kPreviewInput, m_checkPreviewInput);
  DDX_Control(dx, kPreviewOutput, m_checkPreviewOutput);
  DDX_Control(dx, kPreviewAudio, m_checkPreviewAudio);
  DDX_Control(dx, kStart, m_btnStart);
  DDX_Control(dx, kStop, m_btnStop);
  DDX_Control(dx, kStatusIcon, m_btnStatusIcon);
  DDX_Control(dx, kStatusText, m_staticStatus);
}

BOOL MainWindow::OnInitDialog() {
  CDialog::OnInitDialog();
  {
    // The splash first: it closes itself after two seconds, and the start goes on then.
    DialogSplash splash;
    splash.DoModal();
  }
  m_hIcon = ::LoadIcon(AfxGetResourceHandle(), kIcon);
  // After the splash the window comes up in front, not behind what the user opened meanwhile.
  SetForegroundWindow();
  // What the screen cannot show well is said before the window comes up; the start goes on.
  if (!vtl::engine::is_video_acceleration_ok())
    ShowMessageBox(vtl::engine::kAccelerationWarningTitle, vtl::engine::kAccelerationWarningText, MB_ICONEXCLAMATION);
  const int depth = screen_depth_ ? screen_depth_() : 0;
  if (depth > 0 && depth < 32) ShowMessageBox(kColourWarningTitle, kColourWarningText, MB_ICONEXCLAMATION);
  EnableToolTips(TRUE);
  // Every item owner-drawn in the look's colours, on the window's background.
  if (menu_.LoadMenu(kMainMenu)) {
    for (int i = 0; i < menu_.GetMenuItemCount(); ++i) {
      menu_.ModifyMenu(static_cast<UINT>(i), MF_BYPOSITION | MF_OWNERDRAW, menu_.GetMenuItemID(i));
      if (CMenu* sub = menu_.GetSubMenu(i))
        for (int j = 0; j < sub->GetMenuItemCount(); ++j) {
          const UINT state = sub->GetMenuState(static_cast<UINT>(j), MF_BYPOSITION);
          if (!(state & MF_SEPARATOR))
            sub->ModifyMenu(static_cast<UINT>(j), MF_BYPOSITION | MF_OWNERDRAW | (state & (MF_GRAYED | MF_DISABLED)),
                            sub->GetMenuItemID(j));
        }
    }
    MENUINFO info;
    info.fMask = MIM_BACKGROUND | MIM_APPLYTOSUBMENUS;
    info.hbrBack = static_cast<HBRUSH>(m_brushBackground.GetSafeHandle());
    menu_.SetMenuInfo(&info);
    SetMenu(&menu_);
  }
  // The window system shows the icon on the frame and in its list of windows.
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  m_btnStart.SetBitmaps(kStartPictures[0], kStartPictures[1], kStartPictures[2], kStartPictures[3]);
  m_btnStop.SetBitmaps(kStopPictures[0], kStopPictures[1], kStopPictures[2], kStopPictures[3]);
  // The pictures' glyphs stand at their left: the captions beside them.
  m_btnStart.SetCaptionLeft(kStartStopCaptionLeft);
  m_btnStop.SetCaptionLeft(kStartStopCaptionLeft);
  if (preview_.Create(244, this)) preview_.ShowWindow(SW_SHOW);
  if (m_tabMain.CreatePages(this, log_host_, &controller_)) {
    // What the settings page asks of the preview: set before the page takes its profile.
    if (settings::ControllerHost* host = m_tabMain.settings_host()) {
      host->crop_dragging = [this] { return preview_.IsCropDragging(); };
      host->refresh_preview = [this] { preview_.UpdateLayout(); };
      host->crop_editing = [this](bool on) { preview_.EnableCropEditing(on); };
      host->video_switched = [this](bool on) {
        EnablePreviewChecks(controller_.m_bRunning);
        preview_.ShowInputVideo(on && m_bPreviewInputCheck, false);
        preview_.ShowOutputVideo(on && m_bPreviewOutputCheck, true);
      };
      host->audio_switched = [this](bool on) {
        EnablePreviewChecks(controller_.m_bRunning);
        preview_.ShowAudioMeters(on && m_bPreviewAudioCheck, true);
      };
      // Start needs an output: either output box checked.
      host->start_button = [this](bool on) {
        if (CWnd* start = GetDlgItem(kStart); start && !controller_.m_bRunning) {
          start->EnableWindow(on);
          start->Invalidate();
        }
      };
    }
    // A crop rectangle dragged on the input preview shows in the page's crop edits, and the
    // page keeps it for the saved profile.
    preview_.SetCropEditsHandler([this](const vtl::engine::CropValues& c) {
      if (settings::CTabSettings* page = m_tabMain.settings_page())
        page->ShowCropMargins(c.left, c.top, c.right, c.bottom);
    });
    preview_.SetLayoutHandler([this] { WriteTestState(); });
    m_tabMain.InsertItem(0, L"   ");
    m_tabMain.InsertItem(1, L"    Encoding Options    ");
    m_tabMain.InsertItem(2, L"    Encoding Log          ");
    m_tabMain.GetLogPage()->InitStatusTabs();
    // From now on the controller's log level and log folder are the log page's.
    controller_.m_pPageLog = &m_tabMain.GetLogPage()->model();
    m_tabMain.GetLogPage()->SetChoiceHandler([this] { WriteTestState(); });
    settings::CTabSettings* page = m_tabMain.settings_page();
    // The start-up profile; without one, or when it cannot be read, the built-in settings.
    const std::wstring startup = controller_.GetStartupProfilePath();
    std::wstring warnings;
    if (vtl::win::FileExists(startup) && SUCCEEDED(page->OpenProfile(startup, warnings, controller_.m_szMyVideos)))
      ApplyLogSettings();
    else
      SetDefaultSettings(true);
    if (!warnings.empty()) controller_.WriteLogLine(L"Profile warning : " + warnings);
    // My Videos, made when missing, is the log folder when the profile names none.
    wchar_t videos[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_MYVIDEO | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, videos)))
      controller_.m_szMyVideos = videos;
    if (CEncodingLog* log = m_tabMain.GetLogPage(); log->model().m_strLogFolder.empty())
      log->ApplyChoices(log->model().m_bSaveLog > 0, controller_.m_szMyVideos);
    // The log as the page shows it, also when the page fell back to its defaults (saving on):
    // a page that says it saves and a run that saves nothing would hide every line.
    if (!controller_.OpenSessionLog()) controller_.ReportError(vtl::engine::kErrLogFile);
    page->StartUp();
    // After the page switched off what has no device: the panes follow its switches.
    ApplyPreviewSettings();
  }
  SetWindowPos(nullptr, 0, 0, 1024, 768, SWP_NOMOVE | SWP_NOZORDER);
  m_tabMain.SelectPage(1, false);
  RepositionControls();
  WriteTestState();
  // Start needs an output; Stop waits for a session.
  if (CWnd* start = GetDlgItem(kStart))
    start->EnableWindow(controller_.save_to_file() || controller_.stream_to_server());
  if (CWnd* stop = GetDlgItem(kStop)) stop->EnableWindow(FALSE);
  if (log_lines_) log_lines_->Attach(GetSafeHwnd());
  // The capture graph with its previews, watched until a session starts.
  controller_.ReportError(controller_.BuildCaptureGraph(true));
  controller_.UpdateStatus();
  m_perfMonitor.open_log("PerfoStats.txt");
  return TRUE;
}

void MainWindow::OnPaint() {
  if (!IsIconic()) {
    Default();
    return;
  }
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  dc.DrawIcon((client.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2,
              (client.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2, m_hIcon);
}

void MainWindow::OnNcPaint() {
  Default();
  DrawFrame();
}

BOOL MainWindow::OnNcActivate(BOOL) {
  const BOOL result = static_cast<BOOL>(Default());
  DrawFrame();
  return result;
}

void MainWindow::DrawFrame() {
  // In window coordinates: one pixel above the client area, from its left edge, as wide as it.
  CRect window, client;
  GetWindowRect(&window);
  GetClientRect(&client);
  ClientToScreen(&client);
  client.OffsetRect(-window.left, -window.top);
  CWindowDC dc(this);
  dc.FillSolidRect(client.left, client.top - 1, client.Width(), 1, kBackgroundColour);
}

BOOL MainWindow::OnToolTipNotify(UINT, NMHDR* header, LRESULT*) { return AnswerToolTip(header); }

BOOL MainWindow::PreTranslateMessage(MSG* msg) {
  const HWND before = ::GetFocus();
  BOOL handled = CDialog::PreTranslateMessage(msg);
  // The screen tests follow the keyboard focus through the window's state. It moves with Tab
  // here, and also where a message is handled: a click, a key a control keeps, a page moving it
  // among its own controls for its buttons' Tab. Those are handled here, so that their move is
  // seen too.
  const UINT m = msg->message;
  if (!handled && (m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_KEYDOWN || m == WM_CHAR ||
                   m == WM_FOCUS_NEXT || m == WM_FOCUS_PREV)) {
    ::DispatchMessage(msg);
    handled = TRUE;
  }
  if (::GetFocus() != before) WriteTestState();
  return handled;
}

LRESULT MainWindow::OnFocusNext(WPARAM, LPARAM) {
  MoveFocus(this, false);
  WriteTestState();
  return 0;
}

LRESULT MainWindow::OnFocusPrev(WPARAM, LPARAM) {
  MoveFocus(this, true);
  WriteTestState();
  return 0;
}

void MainWindow::OnDestroy() {
  // A window that goes without a close (another program destroyed it on the screen) still ends
  // the session as a close does: the servers are unpublished and the file is finished.
  if (controller_.m_bRunning) controller_.StopEncoding();
  // The next start shows the same settings and previews: they go to the per-user start-up
  // profile. A profile named with /p is the operator's own file, and stays as it was.
  if (settings::CTabSettings* page = m_tabMain.settings_page()) {
    RefreshMetadataPage();
    std::wstring startup;
    startup_profile_path(startup, true);
    if (!startup.empty()) page->SaveProfile(startup);
  }
  if (log_lines_) log_lines_->Attach(nullptr);
  KillTimer(1);
  KillTimer(2);
  controller_.TeardownGraph();
  controller_.DisconnectServer(controller_.m_connPrimary, true);
  controller_.DisconnectServer(controller_.m_connBackup, true);
  controller_.EndConnectionWorker();
  controller_.WriteLogLine(L"Closing Application.\n");
  // The controller outlives the log page: the log keeps the page's last choice (with saving off
  // it takes no more lines), and the controller stops reading the page.
  if (controller_.log_level() < 1) controller_.CloseLogFile();
  controller_.m_pPageLog = nullptr;
}

LRESULT MainWindow::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == LogLineQueue::kMessage) {
    OnLogLine();
    return 0;
  }
  // The drop-down shown and gone (for the screen tests' state: where its items are). The
  // drop-down is made after it is announced, so its places are written once it shows.
  if (message == WM_INITMENUPOPUP) {
    open_menu_ = reinterpret_cast<HMENU>(wparam);
    PostMessage(kMenuShown);
    return 0;
  }
  if (message == WM_UNINITMENUPOPUP || message == kMenuShown) {
    if (message == WM_UNINITMENUPOPUP) open_menu_ = nullptr;
    WriteTestState();
    return 0;
  }
  if (message >= kFirstAppEvent && message <= kLastAppEvent) {
    controller_.DispatchEvent(static_cast<int>(message - WM_APP), static_cast<uintptr_t>(wparam));
    return 0;
  }
  return CDialog::WindowProc(message, wparam, lparam);
}

void MainWindow::OnLogLine() {
  if (!log_lines_) return;
  CEncodingLog* page = log_page();
  for (const std::wstring& line : log_lines_->Take())
    if (page) page->AppendLine(line);
  WriteTestState();
}

void MainWindow::OnTimer(UINT_PTR id) { controller_.OnTimer(static_cast<int>(id)); }

void MainWindow::OnStartButton() {
  if (m_staticStartStop.GetState() == 1) {
    controller_.UpdateStatus();
    return;
  }
  m_staticStartStop.SetState(1);
  const HRESULT started = controller_.StartEncoding();
  // Start may have given the output file the extension the codecs need: the page shows (and
  // saves) the name in use, so the next Start has nothing to change.
  if (settings::CTabSettings* page = m_tabMain.settings_page()) page->ShowOutputFileInUse(controller_.output_file());
  if (FAILED(started) && !controller_.m_bRunning) {
    m_staticStartStop.SetState(0);
    LockForSession(false);
  }
}

void MainWindow::OnStopButton() {
  // The operator's stop also calls off a restart after a capture problem, pending or waiting
  // for its time: it must not fire at a later stop.
  const bool restart = controller_.m_bRestartPending.exchange(false);
  if (controller_.m_bRunning)
    controller_.StopEncoding();
  else if (restart)
    controller_.EndWindowedSession();
}

void MainWindow::PostAppEvent(int event, uintptr_t wparam) {
  // A window that has gone takes no more events: the post fails and nothing is left behind.
  ::PostMessage(GetSafeHwnd(), WM_APP + event, static_cast<WPARAM>(wparam), 0);
}

void MainWindow::SetSessionTimer(int id, unsigned period_ms) { SetTimer(id, period_ms, nullptr); }
void MainWindow::KillSessionTimer(int id) { KillTimer(id); }

void MainWindow::SessionStarting() {
  m_tabMain.SelectPage(2, false);
  if (CEncodingLog* page = log_page()) {
    for (CDialog* panel : {static_cast<CDialog*>(page->encoding_panel()), static_cast<CDialog*>(page->server_panel())})
      if (panel && panel->GetSafeHwnd()) panel->UpdateData(FALSE);
    if (page->encoding_panel()) page->encoding_panel()->ResetStatistics();
    if (page->server_panel()) page->server_panel()->ResetStatistics();
  }
}

void MainWindow::SessionRunning() {
  m_staticStartStop.SetState(1);
  LockForSession(true);
  FocusControl(kStop);
}

void MainWindow::SessionStopping() {
  if (m_staticStatus.GetSafeHwnd()) m_staticStatus.SetWindowText(L"Stopping...");
  for (int id : {kStart, kStop})
    if (CWnd* w = GetDlgItem(id)) {
      w->EnableWindow(FALSE);
      w->Invalidate();
    }
  if (CWnd* start = GetDlgItem(kStart)) start->SetWindowText(L"Start");
}

void MainWindow::SessionEnded() {
  m_staticStartStop.SetState(0);
  LockForSession(false);
  m_tabMain.SelectPage(1, false);
  FocusControl(kStart);
}

void MainWindow::FocusControl(int id) {
  // While a message box is up the window is disabled: the box keeps the keyboard, so that a
  // key meant for it never presses Start or Stop.
  if (!IsWindowEnabled()) return;
  if (CWnd* w = GetDlgItem(id)) w->SetFocus();
}

void MainWindow::LockForSession(bool running) {
  if (CDialog* settings = m_tabMain.GetSettingsPage()) settings->EnableWindow(!running);
  if (CEncodingLog* page = log_page()) page->EnableLogControls(!running);
  if (CWnd* w = GetDlgItem(kStart)) {
    w->EnableWindow(!running);
    w->Invalidate();
  }
  EnablePreviewChecks(running);
  if (CWnd* stop = GetDlgItem(kStop)) {
    stop->EnableWindow(running);
    stop->Invalidate();
  }
}

bool MainWindow::PageVideoOn() const {
  settings::CTabSettings* page = m_tabMain.settings_page();
  return page ? page->model().controls().checked(settings::kVideoCheck) : controller_.video_enabled();
}

bool MainWindow::PageAudioOn() const {
  settings::CTabSettings* page = m_tabMain.settings_page();
  return page ? page->model().controls().checked(settings::kAudioCheck) : controller_.audio_enabled();
}

void MainWindow::EnablePreviewChecks(bool session_running) {
  const bool video = !session_running && PageVideoOn(), audio = !session_running && PageAudioOn();
  for (auto [box, on] : {std::pair{&m_checkPreviewInput, video}, std::pair{&m_checkPreviewOutput, video},
                         std::pair{&m_checkPreviewAudio, audio}})
    if (box->GetSafeHwnd()) {
      box->EnableWindow(on);
      box->Invalidate();
    }
}

void MainWindow::ApplyPreviewSettings() {
  settings::CTabSettings* page = m_tabMain.settings_page();
  if (!page) return;
  const WindowedProfile p = page->model().ProfileToSave();
  m_bPreviewInputCheck = p.preview_input;
  m_bPreviewOutputCheck = p.preview_output;
  m_bPreviewAudioCheck = p.preview_audio;
  m_checkPreviewInput.SetCheck(m_bPreviewInputCheck ? BST_CHECKED : BST_UNCHECKED);
  m_checkPreviewOutput.SetCheck(m_bPreviewOutputCheck ? BST_CHECKED : BST_UNCHECKED);
  m_checkPreviewAudio.SetCheck(m_bPreviewAudioCheck ? BST_CHECKED : BST_UNCHECKED);
  EnablePreviewChecks(controller_.m_bRunning);
  const bool video = PageVideoOn(), audio = PageAudioOn();
  preview_.SetPreviewState(video && p.preview_input, video && p.preview_output, audio && p.preview_audio,
                           page->model().controls().checked(settings::kCropCheck), p.input_zoom, p.output_zoom, true);
}

void MainWindow::ApplyLogSettings() {
  settings::CTabSettings* page = m_tabMain.settings_page();
  CEncodingLog* log = log_page();
  if (!page || !log) return;
  const WindowedProfile p = page->model().ProfileToSave();
  log->ApplyChoices(p.save_log, p.log_folder);
}

void MainWindow::SelectDevices() {
  ApplyLogSettings();
  ApplyPreviewSettings();
  // The session log follows the profile's switch: opened when saving is on, closed when off.
  if (!controller_.OpenSessionLog()) controller_.ReportError(vtl::engine::kErrLogFile);
}

void MainWindow::SetDefaultSettings(bool on) {
  settings::CTabSettings* page = m_tabMain.settings_page();
  if (!page) return;
  page->ApplyDefaults(on, controller_.m_szMyVideos);
  ApplyLogSettings();
  ApplyPreviewSettings();
}

void MainWindow::RefreshMetadataPage() {
  settings::CTabSettings* page = m_tabMain.settings_page();
  if (!page) return;
  StorePreviewSettings();
  if (CEncodingLog* log = log_page())
    page->model().SetLogSettings(log->model().m_bSaveLog > 0, log->model().m_strLogFolder);
}

void MainWindow::StorePreviewSettings() {
  settings::CTabSettings* page = m_tabMain.settings_page();
  if (!page || !m_checkPreviewInput.GetSafeHwnd()) return;
  // The boxes are read again here, as a data exchange would before saving.
  m_bPreviewInputCheck = m_checkPreviewInput.GetCheck() == BST_CHECKED;
  m_bPreviewOutputCheck = m_checkPreviewOutput.GetCheck() == BST_CHECKED;
  m_bPreviewAudioCheck = m_checkPreviewAudio.GetCheck() == BST_CHECKED;
  page->model().SetPreviewSettings(m_bPreviewInputCheck, m_bPreviewOutputCheck, m_bPreviewAudioCheck,
                                   preview_.GetInputZoom(), preview_.GetOutputZoom());
}

void MainWindow::OnPreviewInputCheck() {
  m_bPreviewInputCheck = m_checkPreviewInput.GetCheck() == BST_CHECKED;
  preview_.ShowInputVideo(PageVideoOn() && m_bPreviewInputCheck, true);
}

void MainWindow::OnPreviewOutputCheck() {
  m_bPreviewOutputCheck = m_checkPreviewOutput.GetCheck() == BST_CHECKED;
  preview_.ShowOutputVideo(PageVideoOn() && m_bPreviewOutputCheck, true);
}

void MainWindow::OnPreviewAudioCheck() {
  m_bPreviewAudioCheck = m_checkPreviewAudio.GetCheck() == BST_CHECKED;
  preview_.ShowAudioMeters(PageAudioOn() && m_bPreviewAudioCheck, true);
}

bool MainWindow::WriteSessionProfile(std::wostream& out) {
  settings::CTabSettings* page = m_tabMain.settings_page();
  if (!page) return false;
  RefreshMetadataPage();
  WriteProfileXml(out, page->model().ProfileToSave());
  return true;
}

void MainWindow::ShowStatistics() {
  if (CEncodingLog* page = log_page()) {
    if (page->encoding_panel()) page->encoding_panel()->UpdateStatistics(&controller_);
    if (page->server_panel() && controller_.stream_to_server()) page->server_panel()->UpdateStatistics(&controller_);
  }
  WriteTestState();
}

void MainWindow::ShowStatus(unsigned picture, const std::wstring& text) {
  // A connection the worker gave up (or brought back) shows on the Connect button too.
  if (settings::CTabSettings* page = m_tabMain.settings_page(); page && page->GetSafeHwnd())
    page->ShowConnectionState(controller_.m_bRunning);
  m_btnStatusIcon.SetPicture(picture);
  if (m_staticStatus.GetSafeHwnd()) m_staticStatus.SetWindowText(text.c_str());
  WriteTestState();
}

std::vector<int> MainWindow::OfferedSampleRates() {
  std::vector<int> rates;
  if (settings::CTabSettings* page = m_tabMain.settings_page())
    for (const std::wstring& item : page->model().controls().list(settings::kSampleRateList).items)
      rates.push_back(static_cast<int>(std::wcstol(item.c_str(), nullptr, 10)));
  return rates;
}

void MainWindow::RemoveSampleRates(const std::vector<int>& rates) {
  if (settings::CTabSettings* page = m_tabMain.settings_page()) page->RemoveSampleRates(rates);
}

bool MainWindow::VideoSizesOffered() {
  settings::CTabSettings* page = m_tabMain.settings_page();
  return !page || page->model().controls().list(settings::kVideoSizeList).Count() > 0;
}

void MainWindow::ShowAudioDevicePages() {
  if (settings::CTabSettings* page = m_tabMain.settings_page()) page->ShowAudioDevicePages();
}

HBRUSH MainWindow::OnCtlColor(CDC* dc, CWnd*, UINT type) {
  dc->SetTextColor(kTextColour);
  dc->SetBkColor(kBackgroundColour);
  // Edits keep their own field colour; everything else sits on the window's background.
  return type == CTLCOLOR_EDIT ? nullptr : static_cast<HBRUSH>(m_brushBackground.GetSafeHandle());
}

void MainWindow::OnClose() {
  const bool publishing = controller_.m_connPrimary.GetState() == vtl::engine::ServerConnection::kPublishing ||
                          controller_.m_connBackup.GetState() == vtl::engine::ServerConnection::kPublishing;
  if (controller_.m_bRunning && (publishing || controller_.m_bWritingFile)) {
    const int answer =
        publishing
            ? ShowMessageBox(L"Stop Streaming", L"Streaming will stop if you exit now. Are you sure you want to exit? ",
                             MB_OKCANCEL | MB_ICONEXCLAMATION)
            : ShowMessageBox(L"Stop Encoding", L"Encoding will stop if you exit now. Are you sure you want to exit? ",
                             MB_OKCANCEL | MB_ICONEXCLAMATION);
    if (answer != IDOK) return;
  }
  // The session ends as a Stop would end it: the servers are unpublished and the file is
  // finished before the window and the graph go.
  if (controller_.m_bRunning) controller_.StopEncoding();
  EndDialog(IDOK);
}

void MainWindow::OnDrawItem(int id, LPDRAWITEMSTRUCT item) {
  if (item->CtlType == ODT_MENU) {
    DrawMenuItem(*item);
    return;
  }
  // A control with its own drawing (the buttons, the status icon, the tab's faces) draws itself.
  if (CWnd* own = CWnd::FromHandlePermanent(item->hwndItem)) {
    LRESULT result = 0;
    if (own->OnChildNotify(WM_DRAWITEM, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(item), &result)) return;
  }
  CDC::FromHandle(item->hDC)->FillSolidRect(&item->rcItem, kBackgroundColour);
}

void StatusIconButton::SetPicture(UINT picture) {
  picture_ = picture;
  if (GetSafeHwnd()) Invalidate();
}

void StatusIconButton::DrawItem(LPDRAWITEMSTRUCT item) {
  CDC* dc = CDC::FromHandle(item->hDC);
  const RECT& r = item->rcItem;
  dc->FillSolidRect(&r, kBackgroundColour);
  CBitmap bitmap;
  if (picture_ && bitmap.LoadBitmap(picture_)) {
    BITMAP bm{};
    bitmap.GetBitmap(&bm);
    CDC memory;
    memory.CreateCompatibleDC(dc);
    memory.SelectObject(&bitmap);
    const int w = std::min<int>(bm.bmWidth, r.right - r.left), h = std::min<int>(bm.bmHeight, r.bottom - r.top);
    dc->BitBlt(r.left + (r.right - r.left - w) / 2, r.top + (r.bottom - r.top - h) / 2, w, h, &memory, 0, 0, SRCCOPY);
  }
}

void MainWindow::OnSize(UINT, int, int) {
  RepositionControls();
  for (int id : {kStart, kStop, kStatusIcon, kStatusText})
    if (CWnd* w = GetDlgItem(id)) w->Invalidate();
  WriteTestState();
}

void MainWindow::OnGetMinMaxInfo(MINMAXINFO* info) {
  info->ptMinTrackSize.x = kMainMinWidth;
  info->ptMinTrackSize.y = kMainMinHeight;
}

void MainWindow::RepositionControls() {
  if (!GetSafeHwnd() || !m_tabMain.GetSafeHwnd() || !m_tabMain.pages_created() || !preview_.GetSafeHwnd()) return;
  CRect client, tab;
  GetClientRect(&client);
  m_tabMain.GetWindowRect(&tab);
  const MainLayout l = ComputeMainLayout(client, tab.Size());
  // Each to the top of the stacking, or directly beneath `after`: the controls on the tab's
  // edge stay above the tab's strip.
  auto move = [this](int id, CPoint p, const CWnd* after = nullptr) {
    if (CWnd* w = GetDlgItem(id)) w->SetWindowPos(after, p.x, p.y, 0, 0, SWP_NOSIZE);
  };
  m_tabMain.SetWindowPos(nullptr, l.tab.x, l.tab.y, 0, 0, SWP_NOSIZE);
  m_tabMain.GetSettingsPage()->SetWindowPos(nullptr, l.pages.x, l.pages.y, 0, 0, SWP_NOSIZE);
  m_tabMain.GetLogPage()->SetWindowPos(nullptr, l.pages.x, l.pages.y, 0, 0, SWP_NOSIZE);
  move(kStartStop, l.start_stop);
  move(kPreviewInput, l.preview_input);
  move(kPreviewOutput, l.preview_output, GetDlgItem(kPreviewInput));
  move(kPreviewAudio, l.preview_audio, GetDlgItem(kPreviewOutput));
  move(kStatusIcon, l.status_icon);
  move(kStatusText, l.status_text);
  move(kStart, l.start);
  move(kStop, l.stop);
  preview_.SetWindowPos(GetDlgItem(kStart), l.preview.left, l.preview.top, l.preview.Width(), l.preview.Height(), 0);
}

CString MainWindow::MenuText(UINT item_id) const {
  CString text;
  for (int i = 0; i < menu_.GetMenuItemCount(); ++i)
    if (CMenu* sub = menu_.GetSubMenu(i);
        sub && static_cast<UINT>(reinterpret_cast<uintptr_t>(sub->GetSafeHmenu())) == item_id) {
      menu_.GetMenuString(static_cast<UINT>(i), text, MF_BYPOSITION);
      return text;
    }
  menu_.GetMenuString(item_id, text, MF_BYCOMMAND);
  return text;
}

void MainWindow::OnMeasureItem(int, LPMEASUREITEMSTRUCT item) {
  if (item->CtlType != ODT_MENU) return;
  CClientDC dc(this);
  dc.SelectObject(CFont::FromHandle(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT))));
  item->itemWidth = static_cast<UINT>(dc.GetTextExtent(MenuText(item->itemID)).cx);
}

void MainWindow::DrawMenuItem(const DRAWITEMSTRUCT& item) {
  CDC* dc = CDC::FromHandle(item.hDC);
  const bool disabled = (item.itemState & (ODS_GRAYED | ODS_DISABLED)) != 0 ||
                        (item.itemID == ID_FILE_OPEN && !CanOpenProfile());
  COLORREF colour = kMenuTextColour;
  if (disabled)
    colour = kMenuDisabledColour;
  else if (!(item.itemAction & ODA_DRAWENTIRE) && (item.itemState & ODS_FOCUS))
    colour = kTextColour;
  else if (!(item.itemAction & ODA_DRAWENTIRE) && (item.itemState & ODS_SELECTED))
    colour = kMenuSelectedColour;
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(colour);
  CRect r = item.rcItem;
  dc->DrawText(CString(L"  ") + MenuText(item.itemID), &r, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
}

bool MainWindow::CanOpenProfile() const {
  return !controller_.m_bRunning && controller_.m_connPrimary.GetState() == vtl::engine::ServerConnection::kIdle &&
         controller_.m_connBackup.GetState() == vtl::engine::ServerConnection::kIdle;
}

void MainWindow::OnUpdateFileOpen(CCmdUI* ui) { ui->Enable(CanOpenProfile()); }

void MainWindow::OnFileOpen() {
  // The item is greyed then; a command that comes anyway must not change a running session's
  // settings or rebuild its graph.
  if (!CanOpenProfile()) return;
  CFileDialog dialog(TRUE, L"xml", nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST, kProfileFilter, this);
  dialog.m_ofn.lpstrInitialDir = controller_.m_strProfileFolder.c_str();
  settings::CTabSettings* page = m_tabMain.settings_page();
  if (dialog.DoModal() == IDOK && page) {
    const std::wstring path = dialog.GetPathName().str();
    std::wstring warnings;
    // A file that cannot be read is reported by the page, which keeps the settings it had.
    if (SUCCEEDED(page->OpenProfile(path, warnings, controller_.m_szMyVideos))) {
      // Said in the log that is open while the profile is read: the profile's log choices
      // (another folder closes this log) apply after.
      controller_.WriteLogLine(L"Profile loaded : " + path);
      if (!warnings.empty()) controller_.WriteLogLine(L"Profile warning : " + warnings);
      SelectDevices();
    }
  }
  controller_.ReportError(controller_.BuildCaptureGraph(true));
  // The video controls follow the capture graph's source, which the profile's devices have
  // only now.
  if (page) page->EnableControls(true);
  WriteTestState();
}

void MainWindow::OnFileSave() {
  CFileDialog dialog(FALSE, L"xml", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kProfileFilter, this);
  const std::wstring folder = controller_.m_strProfileFolder + L"/";
  dialog.m_ofn.lpstrInitialDir = folder.c_str();
  settings::CTabSettings* page = m_tabMain.settings_page();
  if (dialog.DoModal() != IDOK || !page) return;
  const std::wstring path = settings::ProfileSavePath(dialog.GetPathName().str());
  RefreshMetadataPage();
  if (!page->SaveProfile(path))
    ShowMessageBox(kProfileSaveFailedTitle, (kProfileSaveFailedText + path).c_str(), MB_ICONEXCLAMATION);
}

void MainWindow::OnAbout() {
  DialogAbout about;
  about.DoModal();
}

void MainWindow::OnHelp() {
  if (CEncoderApp* app = EncoderApp()) app->OnHelp();
}

void MainWindow::WriteTestState() {
  const char* path = std::getenv("VTL_GUI_TEST_STATE");
  if (!path || !*path) return;
  std::wstring session;
  controller_.SessionIdentifier(session);
  CString status;
  if (m_staticStatus.GetSafeHwnd()) m_staticStatus.GetWindowText(status);
  std::ostringstream out;
  out << "profile=" << vtl::win::ToUtf8(controller_.GetStartupProfilePath()) << "\n"
      << "session=" << vtl::win::ToUtf8(session) << "\n"
      << "output_file=" << vtl::win::ToUtf8(controller_.output_file()) << "\n"
      << "video_datarate=" << controller_.video_datarate() << "\n"
      << "video_framerate=" << controller_.video_framerate() << "\n"
      << "log_level=" << controller_.log_level() << "\n"
      << "running=" << m_staticStartStop.GetState() << "\n"
      << "status_picture=" << m_btnStatusIcon.picture() << "\n"
      << "status_text=" << vtl::win::ToUtf8(static_cast<const wchar_t*>(status)) << "\n"
      << "yv12_converters=" << yv12_converter_count() << "\n";
  // The control with the keyboard focus (the id, 0 for none).
  const HWND focus = ::GetFocus();
  out << "focus=" << (focus ? ::GetDlgCtrlID(focus) : 0) << "\n";
  // Where the controls are in the window (menu bar included), "left top width height", and
  // whether they show: the tests click there and check that none covers another.
  CRect window;
  GetWindowRect(&window);
  auto place = [&](const std::string& name, const CRect& r, bool visible) {
    out << "rect." << name << "=" << r.left - window.left << " " << r.top - window.top << " " << r.Width() << " "
        << r.Height() << "\n"
        << "visible." << name << "=" << (visible ? 1 : 0) << "\n";
  };
  const std::pair<const char*, int> controls[] = {{"start", kStart},
                                                  {"stop", kStop},
                                                  {"status_icon", kStatusIcon},
                                                  {"status_text", kStatusText},
                                                  {"start_stop", kStartStop},
                                                  {"preview_input", kPreviewInput},
                                                  {"preview_output", kPreviewOutput},
                                                  {"preview_audio", kPreviewAudio},
                                                  {"tab", kMainTab}};
  for (auto [name, id] : controls)
    if (CWnd* w = GetDlgItem(id)) {
      CRect r;
      w->GetWindowRect(&r);
      place(name, r, w->IsWindowVisible());
    }
  for (auto [name, page] :
       {std::pair<const char*, CWnd*>{"settings_page", m_tabMain.GetSettingsPage()},
        std::pair<const char*, CWnd*>{"log_page", log_page()},
        std::pair<const char*, CWnd*>{"preview_panel", &preview_},
        std::pair<const char*, CWnd*>{"input_pane", preview_.GetDlgItem(DialogPreview::kInputPane)},
        std::pair<const char*, CWnd*>{"output_pane", preview_.GetDlgItem(DialogPreview::kOutputPane)},
        std::pair<const char*, CWnd*>{"left_meter", preview_.GetDlgItem(DialogPreview::kLeftMeter)}})
    if (page && page->GetSafeHwnd()) {
      CRect r;
      page->GetWindowRect(&r);
      place(name, r, page->IsWindowVisible());
    }
  if (m_tabMain.GetSafeHwnd()) {
    out << "tab.current=" << m_tabMain.GetCurSel() << "\n";
    for (int i = 0; i < m_tabMain.GetItemCount(); ++i) {
      CRect r;
      m_tabMain.GetItemRect(i, &r);
      m_tabMain.ClientToScreen(&r);
      place("tab_item." + std::to_string(i), r, m_tabMain.IsWindowVisible());
    }
  }
  CRect client;
  GetClientRect(&client);
  ClientToScreen(&client);
  place("client", client, true);
  // The menu: the bar's items, and the open drop-down's items by command with whether they are
  // enabled, all from the window's corner (the drop-down is a window of its own below it).
  for (int i = 0; i < menu_.GetMenuItemCount(); ++i) {
    CRect r;
    if (GetMenuItemRect(GetSafeHwnd(), menu_.GetSafeHmenu(), static_cast<UINT>(i), &r))
      place("menu_bar." + std::to_string(i), r, true);
  }
  out << "menu.open=" << (open_menu_ ? 1 : 0) << "\n";
  if (CMenu* open = CMenu::FromHandle(open_menu_))
    for (int i = 0; i < open->GetMenuItemCount(); ++i) {
      CRect r;
      if (GetMenuItemRect(GetSafeHwnd(), open_menu_, static_cast<UINT>(i), &r))
        out << "menu.item." << open->GetMenuItemID(i) << "=" << r.left - window.left << " " << r.top - window.top << " "
            << r.Width() << " " << r.Height() << " "
            << ((open->GetMenuState(static_cast<UINT>(i), MF_BYPOSITION) & MF_GRAYED) ? 0 : 1) << "\n";
    }
  for (auto [name, box] : {std::pair{"input", &m_checkPreviewInput}, std::pair{"output", &m_checkPreviewOutput},
                           std::pair{"audio", &m_checkPreviewAudio}})
    if (box->GetSafeHwnd())
      out << "check.preview_" << name << "=" << box->GetCheck() << " " << (box->IsWindowEnabled() ? 1 : 0) << "\n";
  const vtl::engine::CropValues crop = controller_.crop_values();
  out << "crop=" << crop.left << " " << crop.top << " " << crop.right << " " << crop.bottom << "\n"
      << "graph_kind=" << controller_.m_iGraphKind << "\n";
  // The statistics panels' texts as they show, by control id.
  std::string log;
  if (CEncodingLog* page = log_page()) {
    auto texts = [&out](const char* name, const auto& ids, const auto& values) {
      for (size_t i = 0; i < ids.size(); ++i)
        out << name << "." << ids[i] << "=" << vtl::win::ToUtf8(static_cast<const wchar_t*>(values[i])) << "\n";
    };
    if (page->encoding_panel()) texts("encoding", kEncodingTextIds, page->encoding_panel()->texts());
    if (page->server_panel()) texts("server", kServerTextIds, page->server_panel()->texts());
    // The log page's choices as it shows them, and where its save box and browse button are.
    CString folder;
    page->GetDlgItemText(CEncodingLog::kFolder, folder);
    out << "log_folder=" << vtl::win::ToUtf8(static_cast<const wchar_t*>(folder)) << "\n";
    for (auto [name, id] :
         {std::pair{"log_save", CEncodingLog::kSaveLog}, std::pair{"log_browse", CEncodingLog::kBrowse}})
      if (CWnd* w = page->GetDlgItem(id)) {
        CRect r;
        w->GetWindowRect(&r);
        place(name, r, w->IsWindowVisible());
        out << "check." << name << "=" << page->IsDlgButtonChecked(id) << " " << (w->IsWindowEnabled() ? 1 : 0) << "\n";
      }
    CString view;
    if (CWnd* edit = page->GetDlgItem(CEncodingLog::kLogView)) edit->GetWindowText(view);
    log = vtl::win::ToUtf8(static_cast<const wchar_t*>(view));
  }
  WriteWhole(path, out.str());
  // What the log page's view shows.
  WriteWhole(std::string(path) + ".log", log);
}

}  // namespace vtl::gui
