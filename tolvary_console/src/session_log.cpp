/*
 * Names and opens the session log file and sends messages to it and, through a callback, to the
 * terminal. OpenLogFile picks the name and hands it to Open, which steps around an existing file
 * and writes the header. The public write methods take the mutex and pass finished bytes to
 * RecordUnlocked, which tracks failures, while WriteUnlocked makes the system calls. Methods
 * ending in Unlocked, and WriteLogHeader, need the mutex already held, since one thread cannot
 * lock a std::mutex twice.
 */
#include "console/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>

#include "console/crash_reporter.h"
#include "win/output_file.h"
#include "win/paths.h"
#include "win/text.h"

#ifndef VTL_PRODUCT_VERSION
#define VTL_PRODUCT_VERSION "0.0"
#endif

namespace vtl::console {
namespace {

// Position of the extension's "." in the file part, or npos.
size_t ExtensionDot(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  const size_t dot = path.rfind(L'.');
  // A dot before the last slash belongs to a folder: in "/a.b/log" the dot is at 2 and the slash
  // at 4, so there is no extension.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring::npos;
  return dot;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

std::string Narrow(const std::wstring& text) { return vtl::win::ToUtf8(text); }

}  // namespace

std::wstring DirectoryOfPath(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

bool ResolvePath(std::wstring& out, const std::wstring& directory, const std::wstring& name) {
  // An empty directory skips this test. On this return out keeps its old value.
  if (!directory.empty() && !vtl::win::DirectoryExists(directory)) return false;
  out = vtl::win::FullPath(name, directory);
  return !out.empty();
}

bool IsValidFilePath(const std::wstring& path) {
  if (path.find_first_of(L"?*<>|") != std::wstring::npos) return false;
  const std::wstring dir = DirectoryOfPath(path);
  return dir.empty() || vtl::win::DirectoryExists(dir);
}

bool HasExtension(const std::wstring& path, const std::wstring& extension) {
  if (extension.empty()) return true;
  const size_t dot = ExtensionDot(path);
  return EqualNoCase(dot == std::wstring::npos ? std::wstring() : path.substr(dot), extension);
}

void ForceExtension(std::wstring& path, const std::wstring& extension) {
  if (extension.empty() || HasExtension(path, extension)) return;
  const size_t dot = ExtensionDot(path);
  // A different extension is replaced, not added to: with ".log" asked for, "run.txt" and "run"
  // both become "run.log", and "run.LOG" stays as it is.
  if (dot != std::wstring::npos) path.erase(dot);
  path += extension;
}

std::wstring MakeDefaultLogName(const std::wstring& directory, std::time_t when) {
  struct tm t {};
  localtime_r(&when, &t);
  wchar_t name[64];
  std::swprintf(name, 64, L"vtl_session_%04d%02d%02d_%02d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::wstring out;
  return ResolvePath(out, directory, name) ? out : std::wstring();
}

std::wstring NextFreeLogName(const std::wstring& path) {
  const size_t dot = ExtensionDot(path);
  const std::wstring stem = dot == std::wstring::npos ? path : path.substr(0, dot);
  const std::wstring ext = dot == std::wstring::npos ? std::wstring() : path.substr(dot);
  // The number goes before the extension: "run.log" gives "run.0.log", then "run.1.log" if that
  // exists. Creating the file is left to the caller.
  for (unsigned n = 0;; ++n) {
    std::wstring candidate = stem + L"." + std::to_wstring(n) + ext;
    if (!vtl::win::FileExists(candidate)) return candidate;
  }
}

std::string LogTimeText(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t {};
  localtime_r(&when, &t);
  char text[64];
  // The day and month names come from the fixed tables, so the text does not change with the
  // locale.
  std::snprintf(text, sizeof text, "%s %s %02d %04d %02d:%02d:%02d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

ProgramVersion ProgramVersionInfo() {
  return {L"Vantrel live audio and video encoder", L"Copyright (C) 2026 Morvane",
          vtl::win::FromUtf8(VTL_PRODUCT_VERSION)};
}

SessionLogTarget::SessionLogTarget(std::function<void(const std::string&)> echo) : echo_(std::move(echo)) {
  vtl::win::Logger::Process().Add(this, kLowest, kHighest);
}

SessionLogTarget::~SessionLogTarget() {
  // The logger must drop its pointer to this object before the object is torn down.
  vtl::win::Logger::Process().Remove(this);
  Close();
}

void SessionLogTarget::SetLogLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_ = level;
}

bool SessionLogTarget::OpenLogFile(const std::wstring& default_folder, int level, std::wstring& note) {
  note.clear();
  level_ = level;
  // A log that is already open is kept; only the level changes.
  if (is_open()) return true;
  std::wstring name = m_szLogName;
  if (name.empty()) name = MakeDefaultLogName(default_folder, std::time(nullptr));
  if (name.empty() || !Open(name, note)) return false;
  // Remembered so that an open after Close asks for the same name again, whatever default folder
  // is then given.
  m_szLogName = name;
  // Uses path(), not name: when Open had to write beside a busy file, only path() tells where the
  // lines really go.
  SetCrashLogPath(vtl::win::ToUtf8(path()));
  return true;
}

bool SessionLogTarget::Open(const std::wstring& path, std::wstring& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  note.clear();
  if (fd_ >= 0) return true;
  if (path.empty()) return false;
  std::wstring target = path;
  if (vtl::win::FileExists(target)) {
    // Whoever still writes that file holds its mark: then leave it alone and write beside it.
    const std::wstring moved = NextFreeLogName(target);
    // The rename saves the old text, so the truncating open below starts an empty file: "run.log"
    // moves to "run.0.log" and a new "run.log" is made. If the file is busy or the rename fails,
    // "run.log" is left alone and "run.0.log" becomes the log.
    if (!vtl::win::FileBeingWritten(Narrow(target)) &&
        std::rename(Narrow(target).c_str(), Narrow(moved).c_str()) == 0) {
      note = L"Renaming existing file from " + target + L" to " + moved;
    } else {
      note = L"File " + target + L" is used by another process. " + L"Writing logs in file " + moved;
      target = moved;
    }
  }
  // Private: the log holds the server's address and the stream name, often a publishing key.
  const int fd =
      vtl::win::OpenOutputFile(Narrow(target).c_str(), O_WRONLY | O_APPEND, vtl::win::IfExists::kTruncate, 0600);
  if (fd < 0) {
    note = L"The log file " + target + L" cannot be written: " +
           vtl::win::FromUtf8(vtl::win::OutputFileErrorText(errno)) + L".";
    return false;
  }
  vtl::win::MarkFileBeingWritten(fd);
  fd_ = fd;
  path_ = target;
  // Reset before the header is written, because RecordUnlocked reads this state and would report
  // an earlier file's failures against this one.
  failing_ = torn_ = false;
  lost_ = 0;
  WriteLogHeader();
  return true;
}

// A header that cannot be written does not make Open fail: RecordUnlocked counts it as a lost
// entry and echoes the reason.
void SessionLogTarget::WriteLogHeader() {
  const std::string rule(65, '=');
  std::string h = rule + "\r\nFile: " + Narrow(vtl::win::ProgramFile()) + "\r\n";
  const ProgramVersion v = ProgramVersionInfo();
  h += "Description: " + Narrow(v.description) + "\r\nCopyright: " + Narrow(v.copyright) +
       "\r\nVersion: " + Narrow(v.version) + "\r\n";
  h += rule + "\r\n\r\n\r\n";
  RecordUnlocked(h);
}

void SessionLogTarget::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) close(fd_);
  // Marks the log closed, so a second Close cannot close a descriptor number that has since been
  // reused.
  fd_ = -1;
}

bool SessionLogTarget::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

std::wstring SessionLogTarget::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

// write may take only part of the bytes, so p and n advance until all are out. On failure errno is
// left for RecordUnlocked to read.
bool SessionLogTarget::WriteUnlocked(const std::string& bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // If 20 of 50 bytes went out, n is 30 and the entry is torn. An older torn_ survives a try
      // that wrote nothing, because the cut line is still the last thing in the file.
      torn_ = torn_ || n < bytes.size();
      return false;
    }
    if (w == 0) {  // nothing taken and no reason given: count it as a full disk
      torn_ = torn_ || n < bytes.size();
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  torn_ = false;
  return true;
}

// The callback runs with the mutex held, so it must not call back into this object.
void SessionLogTarget::EchoUnlocked(const std::wstring& text) {
  if (echo_) echo_(LogTimeText(std::time(nullptr)) + " : " + Narrow(vtl::win::EscapeControls(text)) + "\r\n");
}

// Reports a run of failures once when it starts and once when it ends. If three entries fail and
// the fourth is written, the first failure is echoed, the next two are only counted, and the
// fourth is followed by a notice of 3 lost entries.
void SessionLogTarget::RecordUnlocked(const std::string& bytes) {
  // An entry cut short by the failure is ended first, so the next one starts on its own line.
  const bool torn = torn_;
  if (WriteUnlocked(torn ? "\r\n" + bytes : bytes)) {
    if (!failing_) return;
    failing_ = false;
    const std::wstring back = L"The session log " + path_ + L" is written again; " + std::to_wstring(lost_) +
                              (lost_ == 1 ? L" entry" : L" entries") + L" could not be written to it.";
    lost_ = 0;
    EchoUnlocked(back);
    // Goes straight to WriteUnlocked, so the notice does not pass through the failure count
    // itself.
    WriteUnlocked(LogTimeText(std::time(nullptr)) + " : " + Narrow(back) + "\r\n");
    return;
  }
  // Saved at once, because the echo below may change errno.
  const int error = errno;
  ++lost_;
  if (failing_) return;
  failing_ = true;
  EchoUnlocked(L"The session log " + path_ + L" cannot be written: " +
               vtl::win::FromUtf8(vtl::win::OutputFileErrorText(error)) +
               L". The session goes on; its lines are shown here only.");
}

// For the file only: the text is not echoed, and a level of 0 or less drops it.
void SessionLogTarget::WriteLogFile(const std::wstring& text) {
  const std::string line = LogTimeText(std::time(nullptr)) + " : " + Narrow(text) + "\r\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0 && level_ > 0) RecordUnlocked(line);
}

// Adds no time and no line end and ignores the level, so the caller supplies its own "\r\n".
void SessionLogTarget::WriteLogText(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) RecordUnlocked(Narrow(text));
}

// The echo depends on neither the file nor the level: with no log open the line still reaches the
// callback. The stamp is made once, so both copies show the same time.
void SessionLogTarget::WriteLogLine(const std::wstring& text) {
  const std::string stamp = LogTimeText(std::time(nullptr)) + " : ";
  const std::string line = stamp + Narrow(text) + "\r\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0 && level_ > 0) RecordUnlocked(line);
  // Lines carry text from profiles and servers (stream names, metadata, server messages):
  // on the terminal their control characters are shown escaped.
  if (echo_) echo_(stamp + Narrow(vtl::win::EscapeControls(text)) + "\r\n");
}

}  // namespace vtl::console
