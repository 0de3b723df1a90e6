#include "console/console_command_line.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "console/crash_reporter.h"
#include "console/os_launch.h"
#include "console/session_table.h"
#include "console/spawn.h"
#include "engine/dialog_main.h"
#include "engine/session_host.h"
#include "profile/system.h"
#include "profile/config.h"
#include "win/log.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::console {
namespace {

// The windowed program, installed beside this one.
constexpr const wchar_t* kWindowedProgram = L"Vantrel";

// What the program prints on its terminal goes through the logger's console level.
void Out(const std::string& text) { vtl::win::Log(vtl::win::LogLevel::kConsole, text); }
void Out(const std::wstring& text) { Out(vtl::win::ToUtf8(text)); }

}  // namespace

// The console the statistics block is printed on, rewritten in place. With output redirected
// there is no console to rewrite: the block is kept (the session's end logs the last one) but
// not printed.
class ConsoleCommandLine::Screen : public vtl::engine::StatusConsole {
 public:
  bool Width(int& columns) override {
    int32_t w = 0;
    if (!console_width(w) || w <= 0) return false;
    columns = w;
    return true;
  }
  bool ClearLines(int n) override { return terminal_ && console_clear_lines(n); }
  bool Print(const std::wstring& text) override {
    Out(vtl::win::EscapeControls(text));  // the block shows text from the profile
    return true;
  }

 private:
  bool terminal_ = isatty(STDOUT_FILENO) != 0;
};

// The machine's running sessions, for the encoder's own entry.
class ConsoleCommandLine::Table : public vtl::engine::SessionRegistry {
 public:
  bool Open() override {
    if (table_.mapped()) return true;
    std::wstring path;
    session_table_path(path, true);
    if (path.empty() || !table_.OpenFile(path, true, L"MyFileMappingObject") || !table_.mapped()) return false;
    table_.DropEndedProcesses();
    return true;
  }
  bool Find(const std::wstring& id, std::wstring& process_id) override {
    SessionEntry e;
    if (!table_.Find(id, e)) return false;
    process_id = e.value;
    return true;
  }
  bool Remove(const std::wstring& id, const std::wstring& process_id) override { return table_.Remove(id, process_id); }
  bool Add(const std::wstring& id, const std::wstring& process_id) override {
    return table_.Add({id, process_id, false});
  }
  bool StopRequested(const std::wstring& id, const std::wstring& process_id) override {
    table_.Load();
    for (const SessionEntry& e : table_.entries())
      if (e.key == id && e.value == process_id) return e.stop;
    return false;
  }

 private:
  SessionTable table_;
};

ConsoleCommandLine::ConsoleCommandLine(std::vector<std::wstring> argv)
    : argv_(std::move(argv)),
      stored_args_(StoredArguments(argv_)),
      program_folder_(vtl::win::ProgramFolder()),
      log_([this](const std::string& line) { Echo(line); }) {
  InstallCrashHandler(true);
  screen_ = std::make_unique<Screen>();
  table_ = std::make_unique<Table>();
  controller_ = std::make_unique<vtl::engine::DialogMain>(&log_, nullptr);
  controller_->m_pConsole = screen_.get();
  controller_->m_sessionTable = table_.get();
  echo_controller_ = controller_.get();
}

ConsoleCommandLine::~ConsoleCommandLine() {
  EndRestartThread();
  echo_controller_ = nullptr;
  controller_.reset();  // its teardown writes "Closing Application." and closes the log
  log_.Close();
}

void ConsoleCommandLine::Echo(const std::string& line) {
  if (vtl::engine::DialogMain* controller = echo_controller_.load()) {
    controller->AroundStatusBlock([&] { Out(line); });
  } else {
    Out(line);
  }
}

bool ConsoleCommandLine::Parse(bool& help) {
  const std::vector<std::wstring> args(argv_.size() > 1 ? argv_.begin() + 1 : argv_.end(), argv_.end());
  const bool ok = ParseConsoleOptions(args, options_);
  help = options_.help;
  return ok;
}

void ConsoleCommandLine::PrintBanner() {
  Out("Morvane(R) Vantrel(R) Command Line Utility v " + vtl::win::ToUtf8(ProgramVersionInfo().version) + "\n");
  Out(vtl::win::ToUtf8(ProgramVersionInfo().copyright) + "\n\n");
}

void ConsoleCommandLine::PrintUsage() {
  PrintBanner();
  static const char* const kLines[] = {
      "Encode from DirectX-recognized devices to Zekt Video file or live streams.",
      "",
      "",
      "USAGE: ",
      "VTLcmd [/?]",
      "VTLcmd [/p profile] [/l log_file] ",
      "  [/ap auth_string] [/ab auth_string] [/t dd:hh:mm] [/r]",
      "VTLcmd /g [/p profile] [/ap auth_string] [/ab auth_string]",
      "VTLcmd /s [vtl_uid]",
      "VTLcmd /u [vtl_uid]",
      "",
      "Note:",
      "  /?                Display this help message.",
      "  /p  profile       Specifies XML profile path. Default profile is taken if unspecified.",
      "  /l  log_file      Specifies log file path and filename. Default path is taken if unspecified.",
      "  /ap auth_string   Specifies authentication string for Primary Server.",
      "  /ab auth_string   Specifies authentication string for Backup Server.",
      "  /t  dd:hh:mm      Specifies time interval after which VTL would be restarted.",
      "  /r                Register VTL to start automatically at OS launch.",
      "  /g                Launches VTL in GUI mode.",
      "  /s  vtl_uid       Stops VTL instance with given identifier.",
      "                    Print all running VTL instances if identifier is wrong or ",
      "                    unspecified.",
      "  /u  vtl_uid       Un-register VTL with given identifier to not to start ",
      "                    automatically at OS launch.",
      "                    Prints all registered VTL sessions if identifier is wrong",
      "                    or unspecified.",
      "",
      "Where:",
      "  auth_string       Authentication string.",
      "                    Format depends on authentication module.",
      "                    e.g. username:password.",
      "  dd:hh:mm          dd:days, hh:hours, mm:minutes.",
      "                    Must be max two digits positive integer.",
      "  vtl_uid           VTL Unique Identifier.",
      "                    plm_url+stream_name if streaming to PLM.",
      "                    Output file path if only encoding to file.",
      "",
  };
  std::string text;
  for (const char* line : kLines) text += std::string(line) + "\n";
  Out(text);
}

std::wstring ConsoleCommandLine::SessionLogPath(const std::wstring& name) {
  if (!DirectoryOfPath(name).empty()) return name;
  const std::wstring videos = vtl::win::MyVideosFolder();
  vtl::win::CreateFolders(videos);
  std::wstring path = name;
  ResolvePath(path, videos, name);
  return path;
}

HRESULT ConsoleCommandLine::Prepare(std::wstring& message) {
  message.clear();
  if (!options_.console_mode) {
    const std::wstring program = program_folder_ + kWindowedProgram;
    if (!vtl::win::FileExists(program)) {
      Out(std::wstring(kWindowedProgram) + L" not found\n");
      return E_FAIL;
    }
    // The windowed program gets this argument vector unchanged, so quoting survives.
    std::vector<std::wstring> args = argv_;
    args[0] = program;
    SpawnOptions spawn;
    spawn.new_session = true;
    if (SpawnProgram(args, spawn) != 0) {
      Out(L"ERROR : " + std::wstring(kWindowedProgram) + L" could not be launched\n");
      return E_FAIL;
    }
    return S_OK;
  }

  std::wstring log_path = options_.log_path;
  if (!log_path.empty()) {
    if (!IsValidFilePath(log_path)) {
      message = L"The application cannot find the specified log file path or invalid file path.";
      return E_FAIL;
    }
    log_path = SessionLogPath(log_path);
    log_.set_name(log_path);
    controller_->SetLogLevel(100);
  }
  if (options_.interval_given) controller_->SetRestartInterval(options_.days, options_.hours, options_.minutes);
  if (!options_.profile_path.empty()) controller_->SetProfilePath(options_.profile_path);
  if (!options_.primary_auth.empty()) controller_->SetPrimaryAuthentication(options_.primary_auth);
  if (!options_.backup_auth.empty()) controller_->SetBackupAuthentication(options_.backup_auth);
  if (options_.error_given) controller_->SetLaunchKeyChanged(options_.error_key);
  std::wstring warnings;
  const HRESULT hr = controller_->InitHeadless(warnings);
  // A read that succeeds may still have a notice (reconnection switched off, an auto-adjust
  // buffer replaced, the configuration file's settings): the operator sees it too.
  message = warnings;
  return FAILED(hr) ? E_FAIL : S_OK;
}

int ConsoleCommandLine::StartSession() {
  session_running_ = true;
  // A stop signal that came after Run() looked at the flag but before the line above saw the
  // session as not running: it has not reached the controller, so no session starts.
  if (stop_before_start_) {
    session_running_ = false;
    return 0;
  }
  const HRESULT hr = controller_->StartEncoding();
  session_running_ = false;
  return FAILED(hr) ? 1 : 0;
}

int ConsoleCommandLine::StopSession() {
  if (session_running_) controller_->RequestStopAndWait(INFINITE);
  return 0;
}

void ConsoleCommandLine::ListOrStopSessions() {
  std::wstring path;
  session_table_path(path, true);
  SessionTable table;
  if (!table.OpenFile(path, false, L"SharedFile")) {
    Out("Unable to initialize Shared Memory.\n");
    command_failed_ = true;
    return;
  }
  // Sessions killed before they could leave the table are not listed, nor sent a stop.
  table.DropEndedProcesses();
  auto list = [&] {
    // Keys come from profiles: control characters in them are shown escaped, not sent to the
    // terminal.
    const std::wstring keys = vtl::win::EscapeControls(table.List());
    Out(keys.empty() ? L"No VTL process is running.\n" : L"All running VTL sessions are:\n" + keys);
  };
  if (!options_.stop_id_given) {
    list();
    return;
  }
  const std::wstring key = NormaliseIdentifier(options_.stop_id, vtl::win::MyVideosFolder());
  if (!key.empty() && table.RequestStop(key)) {
    Out("Stop command send to VTL.\n");
    return;
  }
  Out("VTL with provided Unique Identifier not running.\n");
  list();
  command_failed_ = true;
}

void ConsoleCommandLine::ListOrUnregisterOsLaunch() {
  OsLaunchRegistry registry(stored_args_);
  std::wstring error;
  if (options_.unregister_id_given) {
    const std::wstring key = NormaliseIdentifier(options_.unregister_id, vtl::win::MyVideosFolder());
    if (!key.empty() && registry.Unregister(key, error)) {
      Out("Successfully unregistered.\n");
      return;
    }
    Out("VTL with provided Unique Identifier is not registered.\n");
    command_failed_ = true;
  }
  error.clear();
  const std::wstring keys = registry.List(error);
  Out(keys.empty() ? L"No VTL session is registered for OS Launch.\n" : L"All registered VTL sessions are:\n" + keys);
}

bool ConsoleCommandLine::RegisterOsLaunch() {
  // The launcher starts the line at logon from another folder: store the program, the
  // profile and the log by their full paths.
  std::vector<std::wstring> args = stored_args_;
  args[0] = vtl::win::ProgramFile();
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    const std::wstring a = args[i];
    if (a == L"/p" || a == L"/P") {
      args[i + 1] = vtl::win::FullPath(args[i + 1]);
      ++i;
    } else if (a == L"/l" || a == L"/L") {
      // The log the session itself writes: a bare name lies in the Videos folder.
      args[i + 1] = vtl::win::FullPath(SessionLogPath(args[i + 1]));
      ++i;
    } else if ((a.size() == 3 && a[0] == L'/' && (a[1] == L'a' || a[1] == L'A')) || a == L"/t" || a == L"/T" ||
               a == L"/error" || a == L"/ERROR") {
      ++i;  // /ap, /ab, /t, /error: their values are not paths
    }
  }
  OsLaunchRegistry registry(args);
  if (!options_.profile_path.empty()) registry.SetProfilePath(options_.profile_path);
  std::wstring error;
  if (registry.Register(error)) return true;
  Out(error);
  return false;
}

int64_t ConsoleCommandLine::RestartInterval() const {
  return options_.interval_given ? options_.restart_seconds : controller_->restart_interval();
}

void ConsoleCommandLine::Print(const std::wstring& text) {
  if (controller_) {
    controller_->LogMessage(text);
    return;
  }
  // After a restart's teardown the controller is gone; the log still takes the line.
  vtl::win::Log(vtl::win::LogLevel::kInfo, vtl::win::ToUtf8(text));
}

void ConsoleCommandLine::StartRestartThread() {
  restart_thread_ = std::thread([this] { RestartThreadProc(); });
}

void ConsoleCommandLine::EndRestartThread() {
  {
    std::lock_guard<std::mutex> lock(restart_mutex_);
    restart_end_ = true;
  }
  restart_cv_.notify_all();
  if (restart_thread_.joinable()) restart_thread_.join();
}

void ConsoleCommandLine::RestartThreadProc() {
  const int64_t interval = RestartInterval();
  if (interval < 0) {
    Out("Invalid Restart Interval.\n");
    return;
  }
  if (interval == 0) return;
  std::unique_lock<std::mutex> lock(restart_mutex_);
  // Counted in whole minutes from the start of the thread, just before the session starts.
  while (elapsed_seconds_ < interval) {
    if (restart_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return restart_end_; })) return;
    elapsed_seconds_ += 60;
  }
  restart_requested_ = true;
  lock.unlock();
  StopSession();
}

bool ConsoleCommandLine::StartCopyOfCommandLine(int& error) {
  std::vector<std::wstring> args = stored_args_;
  args[0] = vtl::win::ProgramFile();
  error = SpawnProgram(args, SpawnOptions());
  return error == 0;
}

int ConsoleCommandLine::Run() {
  bool help = false;
  if (!Parse(help)) {
    Out("Invalid usage\n");
    PrintUsage();
    return 1;
  }
  if (help) {
    PrintUsage();
    return 1;
  }
  PrintBanner();
  if (options_.stop_mode) {
    ListOrStopSessions();
    return command_failed_ ? 1 : 0;
  }
  if (options_.unregister_mode) {
    ListOrUnregisterOsLaunch();
    return command_failed_ ? 1 : 0;
  }
  std::wstring message;
  const HRESULT hr = Prepare(message);
  if (!message.empty()) Print(message);
  if (FAILED(hr)) return 1;
  if (!options_.console_mode) return 0;
#ifdef VTL_TEST_TRIGGERS
  // Test builds only: a fault after start-up, for the crash reporter's end-to-end test.
  if (std::getenv("VTL_TEST_CRASH") != nullptr) {
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
#endif
  if (options_.register_mode)
    Print(RegisterOsLaunch() ? L"Successfully registered for OS launch." : L"Failed to register for OS launch.");
  if (stop_before_start_) return 0;
  try {
    StartRestartThread();
  } catch (const std::system_error&) {
    Print(L"ERROR : CreateThread() Failed.");
  }
  const int session = StartSession();
  EndRestartThread();
  if (session != 0) {
    // A session that ran and then failed has said why in its log; it did start.
    if (SUCCEEDED(controller_->m_hrSessionFailure)) Print(L"Failed to start encoding.");
    // A failure seen while the timed restart stopped the session (a server lost at that
    // moment) ends this session only: the restart goes on, or the encoder stays down for good.
    if (!restart_requested_) return 1;
  }
  if (restart_requested_) {
    // The old session has stopped; release the devices and the session-table entry before
    // the new process starts.
    Print(L"Restarting Application...");
    echo_controller_ = nullptr;
    controller_.reset();
    int error = 0;
    if (!StartCopyOfCommandLine(error)) Print(L"CreateProcess failed (" + std::to_wstring(error) + L").");
    log_.Close();
  }
  return session != 0 ? 1 : 0;
}

void ConsoleCommandLine::RequestStop() {
  stop_before_start_ = true;
  if (session_running_) controller_->RequestStopFromOutside();
}

}  // namespace vtl::console
