// VTLLauncher: run once at logon, it starts every encoder command line registered in
// OsLaunch.dat, each in a session of its own, one second apart, after a minute's wait. Before
// starting an entry it reads the profile the command line names and recomputes the
// registration key; when the key changed since registration the entry gets "/error <key>", so
// the encoder refuses to start and tells the user to register again. It also clears the
// session table of the previous logon when no encoder holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace vtl::launcher {

// The launcher's reduced view of a profile: whether it reads, and its outputs.
struct LauncherProfile {
  bool m_bStreamToServer = false;
  std::wstring m_strServerUrl;
  std::wstring m_strBackupUrl;
  std::wstring m_strStreamName;
  bool m_bSaveToFile = false;
  std::wstring m_strFilePath;
  int32_t m_iRestartDays = -1, m_iRestartHours = -1, m_iRestartMinutes = -1;
  int64_t m_restartSeconds = 0;
  std::wstring m_strLogDirectory;

  // 0, or E_FAIL with the reason appended to `error`.
  HRESULT Read(std::wistream& in, std::wstring& error);
};

// The registration key of the encoder's rule: URL + "+" + stream name, else the output file's
// full path taken relative to My Videos, else false.
bool LauncherRegistrationKey(const LauncherProfile& profile, std::wstring& key);

std::wstring LauncherOsLaunchFilePath();
std::wstring LauncherSessionFilePath();
std::wstring LauncherDefaultProfilePath();
std::wstring LauncherMyVideosFolder();
// The full path of `name` relative to `directory`, without changing the working folder.
std::wstring LauncherResolvePath(const std::wstring& directory, const std::wstring& name);
// The /p value of a stored argument vector (the first "/p" after the program, ignoring case),
// or the default profile path.
std::wstring ProfilePathFromCommandLine(const std::vector<std::wstring>& args);

struct LauncherTimings {
  int64_t initial_wait_ms = 60000;
  int64_t gap_ms = 1000;
};

// The whole pass; the exit code (always 0).
int LaunchRegisteredSessions(const LauncherTimings& timings);

}  // namespace vtl::launcher
