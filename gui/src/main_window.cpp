#include "gui/main_window.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "afx/backend.h"
#include "engine/dialog_main.h"
#include "gui/encoder_app.h"
#include "gui/main/main_layout.h"
#include "gui/settings/settings_page.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::gui {

IMPLEMENT_DYNAMIC(MainWindow, CDialog)

BEGIN_MESSAGE_MAP(MainWindow, CDialog)
ON_WM_CTLCOLOR()
ON_WM_CLOSE()
ON_WM_DESTROY()
ON_WM_DRAWITEM()
ON_COMMAND(ID_HELP, &MainWindow::OnHelp)
ON_WM_SIZE()
ON_WM_GETMINMAXINFO()
END_MESSAGE_MAP()

MainWindow::MainWindow(vtl::engine::DialogMain& controller, std::function<int()> screen_depth)
    : CDialog(130), controller_(controller), screen_depth_(std::move(screen_depth)), log_host_(controller) {}

void MainWindow::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, kMainTab, tab_);
}

BOOL MainWindow::OnInitDialog() {
  CDialog::OnInitDialog();
  if (preview_.Create(244, this)) preview_.ShowWindow(SW_SHOW);
  if (tab_.CreatePages(this, log_host_, &controller_)) {
    tab_.InsertItem(0, L"   ");
    tab_.InsertItem(1, L"    Encoding Options    ");
    tab_.InsertItem(2, L"    Encoding Log          ");
    tab_.GetLogPage()->InitStatusTabs();
    std::wstring warnings;
    tab_.settings_page()->StartUp(controller_.GetStartupProfilePath(), warnings, vtl::win::MyVideosFolder());
    if (!warnings.empty()) controller_.WriteLogLine(L"Profile warning : " + warnings);
  }
  SetWindowPos(nullptr, 0, 0, 1024, 768, SWP_NOMOVE | SWP_NOZORDER);
  tab_.SelectPage(1, false);
  RepositionControls();
  WriteTestState();
  const int depth = screen_depth_ ? screen_depth_() : 0;
  if (depth > 0 && depth < 32)
    vtl::afx::CurrentBackend().MessageBox(GetSafeHwnd(), kColourWarningText, kColourWarningTitle, MB_ICONWARNING);
  return TRUE;
}

HBRUSH MainWindow::OnCtlColor(CDC* dc, CWnd*, UINT type) {
  dc->SetTextColor(kTextColour);
  dc->SetBkColor(kBackgroundColour);
  // Edits keep their own field colour; everything else sits on the window's background.
  return type == CTLCOLOR_EDIT ? nullptr : static_cast<HBRUSH>(background_.GetSafeHandle());
}

void MainWindow::OnClose() { OnCancel(); }

void MainWindow::OnDestroy() {
  // The next start shows the same settings.
  if (settings::CTabSettings* page = tab_.settings_page()) page->SaveProfile(controller_.GetStartupProfilePath());
  Default();
}

void MainWindow::OnDrawItem(int id, LPDRAWITEMSTRUCT item) {
  CDC* dc = CDC::FromHandle(item->hDC);
  const RECT& r = item->rcItem;
  dc->FillSolidRect(&r, kBackgroundColour);
  const bool disabled = (item->itemState & ODS_DISABLED) != 0;
  UINT picture = 0;
  if (id == 1042 || id == 1043)
    picture = (id == 1042 ? 222 : 226) + (disabled ? 3 : (item->itemState & ODS_SELECTED) ? 1 : 0);
  else if (id == 1101)
    picture = 240;
  CBitmap bitmap;
  if (picture && bitmap.LoadBitmap(picture)) {
    BITMAP bm{};
    bitmap.GetBitmap(&bm);
    CDC memory;
    memory.CreateCompatibleDC(dc);
    memory.SelectObject(&bitmap);
    const int w = std::min<int>(bm.bmWidth, r.right - r.left), h = std::min<int>(bm.bmHeight, r.bottom - r.top);
    dc->BitBlt(r.left + (r.right - r.left - w) / 2, r.top + (r.bottom - r.top - h) / 2, w, h, &memory, 0, 0, SRCCOPY);
    return;
  }
  // A check box: its box, filled when checked, and its text.
  const int side = std::min<int>(12, r.bottom - r.top);
  const int top = r.top + (r.bottom - r.top - side) / 2;
  CBrush edge(RGB(0x55, 0x55, 0x55));
  const RECT box{r.left, top, r.left + side, top + side};
  dc->FrameRect(&box, &edge);
  if (item->itemState & ODS_CHECKED) dc->FillSolidRect(box.left + 3, box.top + 3, side - 6, side - 6, kTextColour);
  CString text;
  CWnd::FromHandle(item->hwndItem)->GetWindowText(text);
  RECT label{box.right + 4, r.top, r.right, r.bottom};
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(disabled ? RGB(0x60, 0x60, 0x60) : kTextColour);
  dc->DrawText(text, &label, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
}

void MainWindow::OnSize(UINT, int, int) {
  RepositionControls();
  for (int id : {kStart, kStop, kStatusIcon, kStatusText})
    if (CWnd* w = GetDlgItem(id)) w->Invalidate();
}

void MainWindow::OnGetMinMaxInfo(MINMAXINFO* info) {
  info->ptMinTrackSize.x = kMainMinWidth;
  info->ptMinTrackSize.y = kMainMinHeight;
}

void MainWindow::RepositionControls() {
  if (!GetSafeHwnd() || !tab_.GetSafeHwnd() || !tab_.pages_created() || !preview_.GetSafeHwnd()) return;
  CRect client, tab;
  GetClientRect(&client);
  tab_.GetWindowRect(&tab);
  const MainLayout l = ComputeMainLayout(client, tab.Size());
  auto move = [this](int id, CPoint p) {
    if (CWnd* w = GetDlgItem(id)) w->SetWindowPos(nullptr, p.x, p.y, 0, 0, SWP_NOSIZE);
  };
  tab_.SetWindowPos(nullptr, l.tab.x, l.tab.y, 0, 0, SWP_NOSIZE);
  tab_.GetSettingsPage()->SetWindowPos(nullptr, l.pages.x, l.pages.y, 0, 0, SWP_NOSIZE);
  tab_.GetLogPage()->SetWindowPos(nullptr, l.pages.x, l.pages.y, 0, 0, SWP_NOSIZE);
  move(kStartStop, l.start_stop);
  move(kPreviewInput, l.preview_input);
  move(kPreviewOutput, l.preview_output);
  move(kPreviewAudio, l.preview_audio);
  move(kStatusIcon, l.status_icon);
  move(kStatusText, l.status_text);
  move(kStart, l.start);
  move(kStop, l.stop);
  preview_.SetWindowPos(nullptr, l.preview.left, l.preview.top, l.preview.Width(), l.preview.Height(), 0);
}

void MainWindow::OnHelp() {
  if (CEncoderApp* app = EncoderApp()) app->OnHelp();
}

void MainWindow::WriteTestState() {
  const char* path = std::getenv("VTL_GUI_TEST_STATE");
  if (!path || !*path) return;
  std::wstring session;
  controller_.GetSessionId(session);
  std::ofstream out(path);
  out << "profile=" << vtl::win::ToUtf8(controller_.GetStartupProfilePath()) << "\n"
      << "session=" << vtl::win::ToUtf8(session) << "\n"
      << "output_file=" << vtl::win::ToUtf8(controller_.output_file()) << "\n"
      << "video_datarate=" << controller_.video_datarate() << "\n"
      << "video_framerate=" << controller_.video_framerate() << "\n"
      << "log_level=" << controller_.log_level() << "\n";
}

}  // namespace vtl::gui
