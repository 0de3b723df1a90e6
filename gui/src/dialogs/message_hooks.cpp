/*
 * Routes engine reports and crash messages to the program's own boxes for as long as a
 * MessageBoxHooks object lives. Reports go through presenter_ to a box in this process. A crash
 * message is shown by a separate program, whose path waits in g_crash_program, so showing it does
 * not depend on the crashed process's windows.
 */
#include "gui/dialogs/message_hooks.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "console/crash_reporter.h"

extern char** environ;

namespace vtl::gui {

namespace {
// Written before the hook is installed, read inside the signal handler.
char g_crash_program[4096];
}  // namespace

void MessageBoxPresenter::FlashTaskbarButton() {
  CWnd* main = AfxGetMainWnd();
  if (!main || !main->GetSafeHwnd()) return;
  FLASHWINFO info;
  info.hwnd = main->GetSafeHwnd();
  info.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
  info.uCount = 1;
  FlashWindowEx(&info);
}

void MessageBoxPresenter::ShowMessageBox(const std::wstring& title, const std::wstring& text, int style) {
  // The qualified name is needed: a plain ShowMessageBox would find this member and call itself
  // without end.
  vtl::gui::ShowMessageBox(title, text, static_cast<UINT>(style));
}

MessageBoxHooks::MessageBoxHooks(const std::string& crash_program) {
  vtl::engine::SetMessagePresenter(&presenter_);
  // The strict comparison leaves room for the terminating zero, so 4095 bytes is the longest path
  // taken.
  if (!crash_program.empty() && crash_program.size() < sizeof g_crash_program) {
    std::memcpy(g_crash_program, crash_program.c_str(), crash_program.size() + 1);
    vtl::console::SetCrashMessageHook(&ShowCrashMessage);
  }
}

MessageBoxHooks::~MessageBoxHooks() {
  vtl::console::SetCrashMessageHook(nullptr);
  vtl::engine::SetMessagePresenter(nullptr);
}

void ShowCrashMessage(const char* caption, const char* message) {
  if (g_crash_program[0] == 0) return;
    // The raw system call: the library's fork runs handlers that may need locks the crashed
    // thread holds.
#ifdef SYS_fork
  const long pid = syscall(SYS_fork);
#else
  const long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
#endif
  if (pid == 0) {
    char* argv[] = {g_crash_program, const_cast<char*>(caption), const_cast<char*>(message), nullptr};
    execve(g_crash_program, argv, environ);
    // Reached only when execve fails; _exit skips the exit handlers copied from the crashed
    // process.
    _exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vtl::gui
