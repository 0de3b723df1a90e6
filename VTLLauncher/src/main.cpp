// VTLLauncher: started once at logon (see examples/ for an autostart entry and a systemd user
// unit); arguments are not read.
#include <clocale>
#include <cstdlib>
#include <string>

#include "launcher/launcher.h"

int main() {
  std::setlocale(LC_ALL, "");
  // The user's language and characters, but numbers always with '.': they go into profiles,
  // logs and laid-out figures that must read back the same under any locale.
  std::setlocale(LC_NUMERIC, "C");
  vtl::launcher::LauncherTimings timings;
  // For tests only: the minute's wait after logon, in milliseconds.
  if (const char* wait = std::getenv("VTL_LAUNCHER_WAIT_MS")) timings.initial_wait_ms = std::strtoll(wait, nullptr, 10);
  return vtl::launcher::LaunchRegisteredSessions(timings);
}
