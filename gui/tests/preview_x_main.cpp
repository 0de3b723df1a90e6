// The preview panel on the real controller, windowed, on the built-in devices, for the screen
// tests: a window holding only the panel, driven through a command file (the main window's
// Start and Stop are not needed to run a session here) and reporting the panel's and the
// controller's state in a state file, rewritten whole (by rename) whenever it changes.
//
//   preview_x <resource library> <profile> <work folder>
// Commands (the file <work>/cmd, taken and removed once read): "start", "stop", "zoom N",
// "quit". State: <work>/state.txt.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "afx/backend.h"
#include "afx/fltk_backend.h"
#include "console/session_log.h"
#include "devices/builtin.h"
#include "engine/dialog_main.h"
#include "gui/main/preview_panel.h"
#include "resources_beside.h"
#include "win/text.h"

namespace {

constexpr UINT kHostTemplate = 9001;

// The test window's template.
DialogTemplate HostTemplate() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  t.rect = RECT{0, 0, 380, 200};
  t.caption = L"Preview test";
  return t;
}

class Host : public CDialog {
 public:
  Host(vtl::engine::DialogMain& controller, std::string work)
      : CDialog(kHostTemplate), controller_(controller), panel_(controller), work_(std::move(work)) {}

  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    SetWindowPos(nullptr, 0, 0, 760, 400, SWP_NOMOVE | SWP_NOZORDER);
    if (!panel_.Create(244, this)) return TRUE;
    CRect client;
    GetClientRect(&client);
    panel_.SetWindowPos(nullptr, 0, 0, client.Width(), client.Height(), SWP_NOZORDER);
    panel_.ShowWindow(SW_SHOW);
    panel_.SetCropEditsHandler([this](const vtl::engine::CropValues& c) {
      crop_edits_ = std::to_string(c.left) + "," + std::to_string(c.top) + "," + std::to_string(c.right) + "," +
                    std::to_string(c.bottom);
    });
    // What the windowed start does: the capture graph with its previews.
    capture_result_ = controller_.BuildCaptureGraph(false);
    panel_.SetPreviewState(true, true, true, true, 100, 100, true);
    SetTimer(1, 50, nullptr);
    return TRUE;
  }

 protected:
  void OnTimer(UINT_PTR) {
    const std::string cmd_path = work_ + "/cmd";
    std::ifstream cmd(cmd_path);
    std::string command;
    if (cmd && std::getline(cmd, command)) {
      cmd.close();
      std::remove(cmd_path.c_str());
      Run(command);
    }
    WriteState();
  }
  void OnCancel() override {}  // only "quit" ends it
  DECLARE_MESSAGE_MAP()

 private:
  void Run(const std::string& command) {
    if (command == "start") {
      start_result_ = controller_.StartEncoding();
      panel_.LayoutPanes();
    } else if (command == "stop") {
      controller_.StopEncoding();
      controller_.TeardownGraph();  // the file is finished once the graph is gone
      ++stops_;
      capture_result_ = controller_.BuildCaptureGraph(false);
      panel_.LayoutPanes();
    } else if (command.rfind("zoom ", 0) == 0) {
      const int zoom = std::atoi(command.c_str() + 5);
      panel_.SetPreviewState(true, true, true, true, zoom, zoom, true);
    } else if (command == "quit") {
      KillTimer(1);
      if (controller_.m_bRunning) controller_.StopEncoding();
      controller_.TeardownGraph();
      EndDialog(IDOK);
    }
  }

  std::string Rect(CWnd* w) const {
    if (!w || !w->IsWindowVisible()) return "hidden";
    // From the window's top-left corner: the script adds where the window is on the screen.
    CRect r, window;
    w->GetWindowRect(&r);
    GetWindowRect(&window);
    r.OffsetRect(-window.left, -window.top);
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.Width()) + "," +
           std::to_string(r.Height());
  }

  void WriteState() {
    const vtl::engine::CropValues c = controller_.crop_values();
    const vtl::engine::VideoSize out = controller_.output_video_size();
    std::ostringstream s;
    s << "capture=" << capture_result_ << "\n"
      << "graph_kind=" << controller_.m_iGraphKind << "\n"
      << "running=" << (controller_.m_bRunning ? 1 : 0) << "\n"
      << "start=" << start_result_ << "\n"
      << "stops=" << stops_ << "\n"
      << "crop=" << c.left << "," << c.top << "," << c.right << "," << c.bottom << "\n"
      << "crop_edits=" << crop_edits_ << "\n"
      << "output=" << out.width << "x" << out.height << "\n"
      << "input_zoom=" << panel_.GetInputZoom() << "\n"
      << "scroll_shown=" << (panel_.scroll_shown() ? 1 : 0) << "\n"
      << "scroll_pos=" << panel_.scroll_pos() << "\n"
      << "muted=" << (panel_.IsMuteChecked() ? 1 : 0) << "\n";
    // How much sound the running session's multiplexer has taken (0 without a session).
    ULONG audio_ms = 0;
    if (controller_.m_bRunning && controller_.m_pMuxStatistics)
      controller_.m_pMuxStatistics->GetAudioDuration(&audio_ms);
    s << "audio_ms=" << audio_ms << "\n";
    for (int id :
         {vtl::gui::DialogPreview::kInputPane, vtl::gui::DialogPreview::kOutputPane,
          vtl::gui::DialogPreview::kLeftMeter, vtl::gui::DialogPreview::kRightMeter, vtl::gui::DialogPreview::kMute})
      s << "pane" << id << "=" << Rect(panel_.GetDlgItem(id)) << "\n";
    s << "panel=" << Rect(&panel_) << "\n";
    s << "scrollbar=" << Rect(&panel_.scroll_bar()) << "\n";
    s << "ready=1\n";
    if (s.str() == last_) return;
    last_ = s.str();
    const std::string tmp = work_ + "/state.tmp";
    {
      std::ofstream f(tmp);
      f << last_;
    }
    std::rename(tmp.c_str(), (work_ + "/state.txt").c_str());
  }

  vtl::engine::DialogMain& controller_;
  vtl::gui::DialogPreview panel_;
  std::string work_, last_, crop_edits_;
  HRESULT capture_result_ = E_FAIL, start_result_ = S_FALSE;
  int stops_ = 0;
};

BEGIN_MESSAGE_MAP(Host, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto* library = gui_test::OpenResourceLibrary(argv[1]);
  if (!library) return 2;
  vtl::devices::EnsureBuiltInDevicesRegistered();
  gui_test::ResourcesBeside resources(library, kHostTemplate, HostTemplate());
  AfxSetResourceHandle(resources.handle());
  CoInitialize(nullptr);
  int result = 0;
  {
    vtl::afx::FltkBackend backend;
    vtl::afx::SetBackend(&backend);
    vtl::console::SessionLogTarget log;
    {
      vtl::engine::DialogMain controller(&log, nullptr);
      controller.SetProfilePath(vtl::win::FromUtf8(argv[2]));
      std::wstring warnings;
      controller.InitHeadless(warnings);
      controller.m_bHeadless = false;  // windowed from here on: previews in windows
      Host host(controller, argv[3]);
      result = static_cast<int>(host.DoModal()) == IDOK ? 0 : 1;
    }
    log.Close();
    vtl::afx::SetBackend(nullptr);
  }
  CoUninitialize();
  return result;
}
