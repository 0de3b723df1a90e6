/*
 * Makes one pass over the stored registrations and reports trouble only as console text, since
 * each way out of the pass returns 0. The pass clears the old session table, waits, then copies
 * the entries into memory so that the file's lock is not held while programs start. Each entry's
 * value is split into arguments, which name the profile to read; the profile gives both the key to
 * compare and the folder for the program's output. An entry that can't be split or started is
 * reported and the next one follows.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "console/os_launch.h"
#include "console/spawn.h"
#include "launcher/launcher.h"
#include "profile/config.h"
#include "profile/profile_file.h"
#include "profile/xml.h"
#include "win/log.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::launcher {
namespace {

void Out(const std::wstring& text) { vtl::win::Log(vtl::win::LogLevel::kConsole, vtl::win::ToUtf8(text)); }

void Sleep(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The session table of the last logon is cleared only when no encoder holds it: a running
// session's entry is never lost.
void ClearSessionTable() {
  // The lock is only tried, so a table in use is left alone without stalling the launcher. The
  // unlink comes before the close because closing the descriptor drops the lock. Opening without
  // O_CREAT means a missing table stays missing.
  const std::string path = vtl::win::ToUtf8(LauncherSessionFilePath());
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
  close(fd);
}

// Where a started encoder's standard output and error go: its log folder.
std::string OutputFileFor(const LauncherProfile& profile, bool profile_read, int index) {
  std::wstring folder = profile_read && !profile.m_strLogDirectory.empty() ? profile.m_strLogDirectory
                                                                           : LauncherMyVideosFolder();
  // A log folder named in the profile may not exist yet; the output then goes to My Videos.
  if (!vtl::win::DirectoryExists(folder)) folder = LauncherMyVideosFolder();
  const std::time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char name[64];
  // The index keeps names apart when two entries start within the same second, as a short gap
  // allows. It counts entries that were split successfully, so the third of these ends in _2.out.
  std::snprintf(name, sizeof name, "/vtl_launch_%04d%02d%02d_%02d%02d%02d_%d.out", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, index);
  return vtl::win::ToUtf8(folder) + name;
}

}  // namespace

std::wstring LauncherOsLaunchFilePath() {
  std::wstring path;
  os_launch_path(path, false);
  return path;
}

std::wstring LauncherSessionFilePath() {
  std::wstring path;
  session_table_path(path, false);
  return path;
}

std::wstring LauncherDefaultProfilePath() {
  std::wstring path;
  startup_profile_path(path, false);
  return path;
}

std::wstring LauncherMyVideosFolder() { return vtl::win::MyVideosFolder(); }

std::wstring LauncherResolvePath(const std::wstring& directory, const std::wstring& name) {
  return vtl::win::FullPath(name, vtl::win::DirectoryExists(directory) ? directory : std::wstring());
}

// The search ends at the first /p even when no value follows it, so {prog, /p} gives the default
// path.
std::wstring ProfilePathFromCommandLine(const std::vector<std::wstring>& args) {
  std::wstring path;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != L"/p" && args[i] != L"/P") continue;
    if (i + 1 < args.size()) path = args[i + 1];
    break;
  }
  return path.empty() ? LauncherDefaultProfilePath() : path;
}

int LaunchRegisteredSessions(const LauncherTimings& timings) {
  ClearSessionTable();
  Sleep(timings.initial_wait_ms);
  const std::wstring data = LauncherOsLaunchFilePath();
  {
    // The probe tells a missing file from an empty one, which gets its own message from the
    // reading loop.
    std::ifstream probe(vtl::win::ToUtf8(data), std::ios::binary);
    if (!probe.is_open()) {
      Out(L"File OSLaunch.dat not found.\n");
      return 0;
    }
  }
  // Read under the registrations' lock, then start without it.
  struct Entry {
    std::wstring key, value;
  };
  std::vector<Entry> entries;
  std::wstring error;
  {
    vtl::console::NamedMutexLock lock(data, false);
    vtl::console::KeyValueFile file(vtl::win::ToUtf8(data));
    std::wstring key, value;
    while (file.Next(key, value, error)) entries.push_back({key, value});
  }
  int index = 0;
  for (const Entry& e : entries) {
    std::vector<std::wstring> args;
    if (!vtl::console::SplitArguments(e.value, args) || args.empty()) {
      Out(L"Failed to start VTL process.\n");
      Sleep(timings.gap_ms);
      continue;
    }
    LauncherProfile profile;
    bool read = false;
    // A profile that is missing, not a file or too large is not read: the entry starts
    // unchanged and the encoder reports the profile itself.
    std::string bytes;
    if (vtl::ReadProfileFile(ProfilePathFromCommandLine(args), bytes) == vtl::ProfileFileStatus::kOk) {
      vtl::ByteSource source(bytes);
      vtl::XmlIStream in(&source);
      std::wstring read_error;
      read = SUCCEEDED(profile.Read(in, read_error));
    }
    std::wstring key;
    // Keys compare exactly, as the registration compares them.
    if (read && LauncherRegistrationKey(profile, key) && key != e.key) {
      args.push_back(L"/error");
      args.push_back(e.key);
    }
    vtl::console::SpawnOptions spawn;
    spawn.new_session = true;
    spawn.input_from_null = true;
    spawn.output_file = OutputFileFor(profile, read, index++);
    const int failure = vtl::console::SpawnProgram(args, spawn);
    if (failure != 0) {
      if (failure == ENOENT) Out(L"The system cannot find the file specified.\n");
      Out(L"Failed to start VTL process.\n");
    }
    Sleep(timings.gap_ms);
  }
  // The reading loop filled this text at the line it couldn't accept; the entries before that line
  // have been handled by now.
  if (!error.empty()) Out(error);
  return 0;
}

}  // namespace vtl::launcher
