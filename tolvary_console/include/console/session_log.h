// The session log: one plain text file per session with a header, time-stamped event lines
// (CR LF) and, headless, an echo of every line on the console; plus the path helpers the
// console, the OS-launch registration and the engine share.
//
// The session log is one of the process logger's sinks from its construction to its end
// (win/log_sink.h): lines written to the logger at its levels reach it. Lines are UTF-8.
// Writers on several threads are serialised; the file is held under flock
// while it is open, so a second process never moves a log that is being written: it writes
// its own under the next free ".N" name instead.
//
// A log that stops taking what is written (a full disk) never stops the session: the echo says
// so once, with the path and the reason, and again once the file takes lines again; that line
// also goes into the file, with how many entries it lost.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "win/log_sink.h"

namespace vtl::console {

// Folder part of a path with its trailing "/"; empty for a bare name.
std::wstring DirectoryOfPath(const std::wstring& path);
// The full path of `name` taken relative to `directory` (absolute names are only normalised);
// false when the directory does not exist. Never changes the working directory.
bool ResolvePath(std::wstring& out, const std::wstring& directory, const std::wstring& name);
// The path names a file in an existing folder (or a bare name); names with any of "?*<>|" are
// refused.
bool IsValidFilePath(const std::wstring& path);
// The extension (from the last "." of the file part) equals `extension` ignoring case; an empty
// `extension` always matches.
bool HasExtension(const std::wstring& path, const std::wstring& extension);
// Replaces the extension when it differs ignoring case; nothing for an empty `extension`.
void ForceExtension(std::wstring& path, const std::wstring& extension);
// "vtl_session_YYYYMMDD_HHMMSS.log" for the local time `when`, resolved in `directory`; empty
// when the directory does not exist.
std::wstring MakeDefaultLogName(const std::wstring& directory, std::time_t when);
// "name.N.ext" for the first N from 0 whose file does not exist (".N" at the end for a name
// without an extension in its file part).
std::wstring NextFreeLogName(const std::wstring& path);

// "Www Mmm dd yyyy hh:mm:ss" of the local time, English names whatever the locale.
std::string LogTimeText(std::time_t when);

struct ProgramVersion {
  std::wstring description, copyright, version;
};
ProgramVersion ProgramVersionInfo();

class SessionLogTarget : public vtl::win::LogSink {
 public:
  // `echo` receives every log line as printed (time, " : ", text, CR LF) when set: the console.
  explicit SessionLogTarget(std::function<void(const std::string&)> echo = {});
  ~SessionLogTarget() override;

  // Opens the log `path`: an existing file of that name is moved to the next free ".N" name
  // first; when another process holds it, this log is written under that name instead. The
  // move's text ("Renaming existing file from ..." or "File ... is used by another process.
  // ...") is returned in `note`. False when the file cannot be created.
  bool Open(const std::wstring& path, std::wstring& note);
  void Close();
  bool is_open() const;
  std::wstring path() const;
  void set_level(int level) { level_ = level; }
  void SetLogLevel(int level) override;

  // What the logger's levels come to (public for the front ends' own lines and tests).
  void WriteLogLine(const std::wstring& text) override;
  void WriteLogFile(const std::wstring& text) override;
  // Raw text into the open file (the graph dump), between whole lines.
  void WriteLogText(const std::wstring& text) override;

  // The controller's side: the name given with /l (kept across re-opens), else the default
  // name in `default_folder`. The crash reporter is pointed at the file that opens.
  void set_name(const std::wstring& name) { m_szLogName = name; }
  const std::wstring& name() const { return m_szLogName; }
  bool OpenLogFile(const std::wstring& default_folder, int level, std::wstring& note) override;
  void CloseLogFile() override { Close(); }
  void SetLogName(const std::wstring& name) override { set_name(name); }
  bool IsLogFileOpen() const override { return is_open(); }

 private:
  void WriteLogHeader();
  // Into the open file; a failure, and the recovery after one, are reported on the echo.
  void RecordUnlocked(const std::string& bytes);
  // False with errno set when not every byte reached the file.
  bool WriteUnlocked(const std::string& bytes);
  void EchoUnlocked(const std::wstring& text);

  std::function<void(const std::string&)> echo_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::wstring path_;
  std::wstring m_szLogName;  // the log file name: the /l value, else the default name once chosen
  int level_ = 1;
  bool failing_ = false;  // the last write into the file failed
  bool torn_ = false;     // and left part of an entry in it
  size_t lost_ = 0;       // entries not written since the failure
};

}  // namespace vtl::console
