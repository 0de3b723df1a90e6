#include "gui/encoder_app.h"

#include <cstdlib>
#include <cwctype>

#include "afx/backend.h"
#include "console/crash_reporter.h"
#include "console/os_launch.h"
#include "console/session_log.h"
#include "console/spawn.h"
#include "engine/dialog_main.h"
#include "gui/main_window.h"
#include "win/com.h"
#include "win/paths.h"
#include "win/text.h"

namespace {
CEncoderApp* g_app = nullptr;

const wchar_t kInvalidLogTitle[] = L"Invalid path or file name";
const wchar_t kInvalidLogText[] = L"The application cannot find the specified log file path or invalid file path.\n";
}  // namespace

OleInitGuard::OleInitGuard() : initialised_(SUCCEEDED(CoInitialize(nullptr))) {}
OleInitGuard::~OleInitGuard() {
  if (initialised_) CoUninitialize();
}

BEGIN_MESSAGE_MAP(CEncoderApp, CWinApp)
ON_COMMAND(ID_HELP, &CEncoderApp::OnHelp)
END_MESSAGE_MAP()

CEncoderApp::CEncoderApp() : CWinApp(L"Vantrel") { g_app = this; }
CEncoderApp::~CEncoderApp() {
  if (g_app == this) g_app = nullptr;
}

CEncoderApp* EncoderApp() { return g_app; }

bool CEncoderApp::ParseOptions(const std::vector<std::wstring>& args) {
  return vtl::console::ParseWindowedOptions(args, options_);
}

bool CEncoderApp::RegisterOsLaunch(std::wstring& error) {
  // A session started at logon runs headless in the console program; /g there would hand it
  // back to the windowed program, which starts no session by itself.
  std::vector<std::wstring> line{vtl::win::ProgramFolder() + L"Vantrel_console"};
  const std::vector<std::wstring> stored = vtl::console::StoredArguments(argv_);
  for (size_t i = 1; i < stored.size(); ++i) {
    std::wstring option = stored[i];
    for (wchar_t& c : option) c = static_cast<wchar_t>(std::towlower(c));
    if (option == L"/g") continue;
    line.push_back(stored[i]);
    if (i + 1 >= stored.size()) break;
    if (option == L"/p" || option == L"/l") {
      line.push_back(vtl::win::FullPath(stored[++i]));  // the launcher starts it from another folder
    } else if (option == L"/ap" || option == L"/ab" || option == L"/t" || option == L"/error") {
      line.push_back(stored[++i]);
    }
  }
  vtl::console::OsLaunchRegistry registry(line);
  if (!options_.profile_path.empty()) registry.SetProfilePath(options_.profile_path);
  std::wstring why;
  if (registry.Register(why)) return true;
  error += why;
  return false;
}

void CEncoderApp::UseGivenProfile(vtl::engine::DialogMain& controller, const std::wstring& path) {
  controller.SetProfilePath(path);
  // A bare or relative name is in the current folder, which the pickers would not start in.
  std::wstring folder = vtl::win::FullPath(path);
  const size_t slash = folder.find_last_of(L"/\\");
  folder.erase(slash == std::wstring::npos ? 0 : slash);
  while (!folder.empty() && (folder.back() == L'/' || folder.back() == L'\\')) folder.pop_back();
  if (folder.empty() && slash != std::wstring::npos) folder = L"/";
  controller.m_strProfileFolder = folder;
}

std::wstring CEncoderApp::HelpFilePath() { return vtl::win::ProgramFolder() + L"help/Vantrel.html"; }

void CEncoderApp::OnHelp() { OpenHelp(HelpFilePath(), m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr); }

void CEncoderApp::OpenHelp(const std::wstring& help, HWND owner) {
  const char* opener = std::getenv("VTL_HELP_OPENER");
  const std::wstring program = opener && *opener ? vtl::win::FromUtf8(opener) : L"xdg-open";
  if (vtl::win::FileExists(help) && vtl::console::SpawnProgram({program, help}, {}) == 0) return;
  vtl::afx::CurrentBackend().MessageBox(owner, L"The help is the file " + help + L", opened with " + program + L".",
                                        L"Vantrel Help", MB_ICONINFORMATION);
}

BOOL CEncoderApp::InitInstance() {
  vtl::console::InstallCrashHandler(false);
  resources_.Load(
      vtl::gui::ResourceLibraryCandidates(vtl::win::ProgramFile(), [](const char* n) { return std::getenv(n); }));
  AfxSetResourceHandle(resources_.module().handle());
  CWinApp::InitInstance();

  if (argv_.size() > 1) ParseOptions(std::vector<std::wstring>(argv_.begin() + 1, argv_.end()));

  // The log page shows every line the session log writes, whichever thread writes it.
  vtl::gui::LogLineQueue log_lines;
  vtl::console::SessionLogTarget log(
      [&log_lines](const std::string& line) { log_lines.Push(vtl::win::FromUtf8(line)); });
  {  // the controller's teardown writes the log's last line: it goes before the log closes
    vtl::engine::DialogMain controller(&log, nullptr);
    if (!options_.log_path.empty()) {
      // Said in the program's own message box, as every report of the controller is.
      if (!vtl::console::IsValidFilePath(options_.log_path))
        controller.ReportMessage(kInvalidLogTitle, kInvalidLogText, MB_ICONINFORMATION);
      // Unlike the console program's, a bare name stays relative to the current folder.
      log.set_name(options_.log_path);
    }
    if (!options_.profile_path.empty()) UseGivenProfile(controller, options_.profile_path);
    vtl::gui::MainWindow window(controller, screen_depth_);
    window.SetLogLines(&log_lines);
    // Until the settings page carries them, the settings come from the start-up profile.
    std::wstring warnings;
    controller.InitWindowed(&window, warnings);
    m_pMainWnd = &window;
    main_result_ = window.DoModal();
    m_pMainWnd = nullptr;
    session_failure_ = controller.m_hrSessionFailure;
  }
  log.Close();
  return FALSE;
}
