// The console program: one encoding session per process, driven headless, plus the
// maintenance commands (/s list or stop running sessions, /u list or remove OS-launch
// registrations, /r register, /g start the windowed program, /t timed restart).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/command_line.h"
#include "win/types.h"
#include "console/session_log.h"

namespace vtl::engine {
class DialogMain;
}

namespace vtl::console {

class ConsoleCommandLine {
 public:
  // `argv` is the whole argument vector, program name first.
  explicit ConsoleCommandLine(std::vector<std::wstring> argv);
  ~ConsoleCommandLine();
  ConsoleCommandLine(const ConsoleCommandLine&) = delete;
  ConsoleCommandLine& operator=(const ConsoleCommandLine&) = delete;

  bool Parse(bool& help);
  void PrintUsage();
  void PrintBanner();
  // Console mode: hands the options to the controller and initialises it; /g: starts the
  // windowed program. A message for the user, when any, is left in `message`.
  HRESULT Prepare(std::wstring& message);
  // 0 when a session ran and has ended, else non-zero.
  int StartSession();
  // Asks the running session to stop and waits until it has; safe from any thread, also when
  // no session runs (then it returns at once).
  int StopSession();
  void ListOrStopSessions();  // /s; false when the identifier was not found
  void ListOrUnregisterOsLaunch();
  bool RegisterOsLaunch();
  int64_t RestartInterval() const;
  void Print(const std::wstring& text);
  // The session log's echo of a line on the console, where the statistics block stood.
  void Echo(const std::string& line);

  // The restart thread: after the interval, stops the session, then starts the same command
  // line again. Started by Run, ended (stop request and join) by the destructor.
  void StartRestartThread();
  void EndRestartThread();

  // The whole program: the exit code.
  int Run();
  // SIGINT, SIGTERM and SIGHUP: the same stop as /s (before the session starts: none starts).
  void RequestStop();

  const ConsoleOptions& options() const { return options_; }
  bool stop_mode() const { return options_.stop_mode; }
  bool unregister_mode() const { return options_.unregister_mode; }
  bool console_mode() const { return options_.console_mode; }
  bool register_mode() const { return options_.register_mode; }
  // Set by /s and /u when the command failed (the program then exits 1).
  bool command_failed() const { return command_failed_; }

 private:
  // The log file a /l value names, as the session opens it: a bare name lies in the Videos
  // folder (created when missing); a name with a folder is taken as it stands.
  static std::wstring SessionLogPath(const std::wstring& name);
  void RestartThreadProc();
  bool StartCopyOfCommandLine(int& error);

  std::vector<std::wstring> argv_;
  std::vector<std::wstring> stored_args_;
  ConsoleOptions options_;
  std::wstring program_folder_;
  SessionLogTarget log_;
  class Screen;
  class Table;
  std::unique_ptr<Screen> screen_;
  std::unique_ptr<Table> table_;
  std::unique_ptr<vtl::engine::DialogMain> controller_;
  std::atomic<vtl::engine::DialogMain*> echo_controller_{nullptr};  // read by the echo on any thread
  std::atomic<bool> session_running_{false};
  bool command_failed_ = false;

  std::thread restart_thread_;
  std::mutex restart_mutex_;
  std::condition_variable restart_cv_;
  bool restart_end_ = false;
  int64_t elapsed_seconds_ = 0;
  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> stop_before_start_{false};
};

}  // namespace vtl::console
