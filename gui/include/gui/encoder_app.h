// The windowed program's application object and its start: the options (read as the console
// program reads them, with the windowed program's leniency), the resource library, the session
// log and the controller, and the main window shown modally until it closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "console/command_line.h"
#include "gui/resource_library.h"

namespace vtl::console {
class SessionLogTarget;
}
namespace vtl::engine {
class DialogMain;
}

// OLE (COM on this platform) for the whole process: initialised when the object is built,
// uninitialised when it goes.
class OleInitGuard {
 public:
  OleInitGuard();
  ~OleInitGuard();
  OleInitGuard(const OleInitGuard&) = delete;
  OleInitGuard& operator=(const OleInitGuard&) = delete;

 private:
  bool initialised_ = false;
};

class CEncoderApp : public CWinApp {
 public:
  CEncoderApp();
  ~CEncoderApp() override;

  // The process's arguments, program name first (the windowed start reads them).
  void SetCommandLine(std::vector<std::wstring> argv) { argv_ = std::move(argv); }
  // What the main window asks for the screen's bits per pixel (unset: no colour warning).
  void SetScreenDepth(std::function<int()> depth) { screen_depth_ = std::move(depth); }
  // Loads the resource library, reads the options, makes the controller and shows the main
  // window modally. FALSE: the application ends when the main window has closed.
  BOOL InitInstance() override;
  // The arguments after the program name; true when valid. At the first invalid option the
  // parse stops.
  bool ParseOptions(const std::vector<std::wstring>& args);
  const std::wstring& GetProfilePath() const { return options_.profile_path; }
  // The profile given with /p is the controller's start-up profile, and its folder is where
  // File Open and File Save start (as the per-user profile's folder is without /p).
  static void UseGivenProfile(vtl::engine::DialogMain& controller, const std::wstring& path);
  const std::wstring& GetLogPath() const { return options_.log_path; }
  bool register_flag() const { return options_.register_mode; }
  // Registers the start-up profile's session for start at logon, as the console program's /r
  // does. The launcher starts the console program, so the stored line names it, with this
  // process's options but /r and /g, the profile and log paths made full. False with the
  // registry's error text appended to `error`.
  bool RegisterOsLaunch(std::wstring& error);
  // How the main window ended: IDOK/IDCANCEL, or -1 when it could not be shown.
  INT_PTR main_window_result() const { return main_result_; }
  // Why the last session of the window failed once it ran (a lost device, a full disk, every
  // server given up), or S_OK: the program's exit status says it, as the console program's does.
  HRESULT session_failure() const { return session_failure_; }
  const vtl::gui::ResourceLibrary& resources() const { return resources_; }

  // The program's help: the HTML help beside the program opened with xdg-open; when either is
  // missing, a message says where the help is looked for.
  void OnHelp();
  // The help file beside the program.
  static std::wstring HelpFilePath();
  // Opens `file` with xdg-open (or the program VTL_HELP_OPENER names); when the file or the
  // opener is missing, a message names the file.
  static void OpenHelp(const std::wstring& file, HWND owner);

 private:
  std::vector<std::wstring> argv_;
  vtl::console::ConsoleOptions options_;
  vtl::gui::ResourceLibrary resources_;
  std::function<int()> screen_depth_;
  INT_PTR main_result_ = -1;
  HRESULT session_failure_ = S_OK;
  DECLARE_MESSAGE_MAP()
};

CEncoderApp* EncoderApp();
