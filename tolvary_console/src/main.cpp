// Vantrel_console: one headless encoding session per process, and the maintenance commands.
#include <pthread.h>
#include <signal.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "console/console_command_line.h"
#include "devices/builtin.h"
#include "win/text.h"

namespace {

// Waits for the stop signals on a thread of its own, so the stop runs in ordinary code (the
// session's stop sequence: servers unpublished, files finished), never in a signal handler.
// SIGUSR2 from the main thread ends it.
void SignalThread(vtl::console::ConsoleCommandLine* console, const sigset_t* set) {
  for (;;) {
    int sig = 0;
    if (sigwait(set, &sig) != 0 || sig == SIGUSR2) return;
    console->RequestStop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // The user's language and characters, but numbers always with '.': they go into profiles,
  // logs and laid-out figures that must read back the same under any locale.
  std::setlocale(LC_NUMERIC, "C");
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(vtl::win::FromUtf8(argv[i]));

  vtl::devices::EnsureBuiltInDevicesRegistered();
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails (EFBIG) and the session reports it as a full disk,
  // instead of the signal ending the process with the file unfinished.
  signal(SIGXFSZ, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, s);
  // Blocked before any thread starts, so every thread leaves them to the signal thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  int code = 0;
  {
    vtl::console::ConsoleCommandLine console(std::move(args));
    std::thread signals(SignalThread, &console, &set);
    code = console.Run();
    pthread_kill(signals.native_handle(), SIGUSR2);
    signals.join();
  }
  return code;
}
