/*
 * Keeps a text file of key#value lines that maps an encoding target to the command line used for
 * it. Registering reads the profile, derives a key from its server and stream or its output file,
 * and stores the quoted arguments under that key; unregistering and listing work on the same keys.
 * Each of these three operations holds a lock on a companion file while the key-value store loads
 * the data file, changes it in memory and replaces it on disk. Entries are read only up to the
 * first invalid line, but later lines survive a save.
 */
#include "console/os_launch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "profile/config.h"
#include "profile/profile_file.h"
#include "profile/xml.h"
#include "win/log.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::console {
namespace {

constexpr const wchar_t* kNotFound = L"File OSLaunch.dat not found.\n";

bool FileOpens(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return f.is_open();
}

}  // namespace

// Wraps each argument in single quotes, so spaces and empty arguments survive, and escapes line
// breaks so the result fits on one line of the data file. A quote closes the piece, adds an
// escaped quote and reopens: a'b becomes 'a'\''b'. Backslashes are doubled inside the quotes
// because SplitArguments treats them as escapes there, unlike a POSIX shell.
std::wstring QuoteArguments(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += L' ';
    line += L'\'';
    for (wchar_t c : args[i]) {
      if (c == L'\'') {
        line += L"'\\''";
      } else if (c == L'\\') {
        line += L"\\\\";
      } else if (c == L'\n') {
        line += L"\\n";
      } else if (c == L'\r') {
        line += L"\\r";
      } else {
        line += c;
      }
    }
    line += L'\'';
  }
  return line;
}

// Reverses QuoteArguments. Text outside quotes, other than spaces and \', makes it return false,
// as does an unterminated quote; args may then hold the arguments parsed so far.
bool SplitArguments(const std::wstring& line, std::vector<std::wstring>& args) {
  args.clear();
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && line[i] == L' ') ++i;
    if (i >= n) break;
    std::wstring arg;
    bool any = false;
    // One argument: quoted pieces and escaped quotes with nothing between them.
    while (i < n && line[i] != L' ') {
      if (line[i] == L'\'') {
        ++i;
        for (;;) {
          if (i >= n) return false;  // unterminated quote
          const wchar_t c = line[i++];
          if (c == L'\'') break;
          if (c == L'\\') {
            if (i >= n) return false;
            const wchar_t e = line[i++];
            // An unknown escape yields the character itself, which also covers the doubled
            // backslash.
            arg += e == L'n' ? L'\n' : e == L'r' ? L'\r' : e;
          } else {
            arg += c;
          }
        }
        // Set even when nothing stood between the quotes, so '' comes back as an empty argument.
        any = true;
      } else if (line[i] == L'\\' && i + 1 < n && line[i + 1] == L'\'') {
        arg += L'\'';
        i += 2;
        any = true;
      } else {
        return false;
      }
    }
    if (any) args.push_back(arg);
  }
  return true;
}

// Reads the file into lines_ and resets any walk in progress, since replacing lines_ invalidates
// cursor_. A file that can't be opened is no error, and lines_ then stays as it was.
bool KeyValueFile::Load(std::wstring& error) {
  std::ifstream in(path_, std::ios::binary);
  if (!in.is_open()) return true;
  lines_.clear();
  iterating_ = false;
  bool ok = true;
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty()) continue;
    Line line;
    if (!ok) {
      // Past an invalid line nothing is read as an entry; the lines are only kept, as they
      // stand, so that a save does not lose them.
      line.valid = false;
      line.raw = raw;
      lines_.push_back(std::move(line));
      continue;
    }
    const std::wstring text = vtl::win::FromUtf8(raw);
    // Only the first # separates, so a value may contain more: k#'a#b' gives key k and value
    // 'a#b'. This is why Register refuses a key with # in it.
    const size_t hash = text.find(L'#');
    if (hash == std::wstring::npos) {
      line.valid = false;
      line.raw = raw;
      error += L"File " + vtl::win::FromUtf8(path_) + L" contains invalid entry.\n";
      ok = false;
    } else {
      line.key = text.substr(0, hash);
      line.value = text.substr(hash + 1);
    }
    lines_.push_back(std::move(line));
  }
  return ok;
}

bool KeyValueFile::Save() {
  // Written beside the file and renamed over it: a reader sees the old file or the new one.
  const std::string temp = path_ + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  // Invalid lines go back as their original bytes, without a round trip through wide characters.
  // Load strips the \r added here.
  for (const Line& l : lines_) text += (l.valid ? vtl::win::ToUtf8(l.key + L"#" + l.value) : l.raw) + "\r\n";
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take only part of the buffer, so the loop continues from where it stopped.
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The call stands before && ok so that it runs even after a failed write; the same holds for
  // close. Syncing before the rename keeps a crash from leaving the new name on unwritten data.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Returns false for a key already present as well as for a failed save. The caller must hold the
// exclusive lock across the load and the save, or two processes could start from the same contents
// and the later rename would drop the other's entry.
bool KeyValueFile::Add(const std::wstring& key, const std::wstring& value) {
  std::wstring error;
  Load(error);
  for (const Line& l : lines_)
    if (l.valid && l.key == key) return false;
  Line line;
  line.key = key;
  line.value = value;
  // Before an invalid line, where readers still find it.
  auto at = lines_.begin();
  while (at != lines_.end() && at->valid) ++at;
  lines_.insert(at, std::move(line));
  return Save();
}

bool KeyValueFile::Remove(const std::wstring& key) {
  std::wstring error;
  Load(error);
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (!it->valid || it->key != key) continue;
    lines_.erase(it);
    return Save();
  }
  return false;
}

std::wstring KeyValueFile::ListKeys() {
  std::wstring error;
  Load(error);
  std::wstring keys;
  for (const Line& l : lines_)
    if (l.valid) keys += l.key + L"\n";
  return keys;
}

// Walks the valid entries, one per call, loading the file on the first. With a#1, a line without
// #, then b#2, it returns a, then false with the load error; b is never reached. After false, the
// next call starts over from the file.
bool KeyValueFile::Next(std::wstring& key, std::wstring& value, std::wstring& error) {
  if (!iterating_) {
    last_error_.clear();
    // Load returns before clearing when the file can't be opened, so old entries are dropped here.
    lines_.clear();
    Load(last_error_);
    // Must follow Load, which resets the flag.
    iterating_ = true;
    cursor_ = lines_.begin();
    bool any = false;
    for (const Line& l : lines_) any = any || l.valid;
    if (last_error_.empty() && !any) error += L"No entry found.\n";
  }
  if (cursor_ != lines_.end() && cursor_->valid) {
    key = cursor_->key;
    value = cursor_->value;
    ++cursor_;
    return true;
  }
  // Held back until the entries before the invalid line have been delivered. After a normal end,
  // error is left untouched.
  if (!last_error_.empty()) error = last_error_;
  iterating_ = false;
  return false;
}

bool KeyValueFile::NextValue(std::wstring& value, std::wstring& error) {
  std::wstring key;
  return Next(key, value, error);
}

bool KeyValueFile::Find(const std::wstring& key, std::wstring& value) {
  std::wstring error;
  Load(error);
  for (const Line& l : lines_)
    if (l.valid && l.key == key) {
      value = l.value;
      return true;
    }
  return false;
}

// Locks a separate .lock file because Save renames a new file over the data file: a lock on the
// data file would stay with the replaced one. Readers may share the lock; writers need it alone.
NamedMutexLock::NamedMutexLock(const std::wstring& data_file, bool exclusive) {
  fd_ = open((vtl::win::ToUtf8(data_file) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // without a lock file the operation runs unlocked
  while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
}

NamedMutexLock::~NamedMutexLock() {
  // Closing the descriptor releases the lock; the .lock file stays for the next user.
  if (fd_ >= 0) close(fd_);
}

OsLaunchRegistry::OsLaunchRegistry(std::vector<std::wstring> command_line) : command_line_(std::move(command_line)) {
  os_launch_path(data_file_, true);
}

bool OsLaunchRegistry::SetProfilePath(const std::wstring& path) {
  profile_path_ = path;
  return true;
}

// A path set explicitly wins. Otherwise the startup profile is used, but only if its directory
// exists; the result is empty if not.
std::wstring OsLaunchRegistry::ProfilePath() const {
  if (!profile_path_.empty()) return profile_path_;
  std::wstring path;
  startup_profile_path(path, false);
  const size_t slash = path.rfind(L'/');
  if (path.empty() || slash == std::wstring::npos || !vtl::win::DirectoryExists(path.substr(0, slash))) return {};
  return path;
}

// Streaming takes precedence over saving to a file: server srv and stream cam give srv+cam. A
// streaming profile lacking either part has no key, even if it also names a file.
bool OsLaunchRegistry::RegistrationKey(const EncodingProfile& p, std::wstring& key) {
  if (p.m_bStreamToServer) {
    if (p.m_strServerUrl.empty() || p.m_strStreamName.empty()) return false;
    key = p.m_strServerUrl + L"+" + p.m_strStreamName;
    return true;
  }
  if (p.m_bSaveToFile && !p.m_strFilePath.empty()) {
    key = vtl::win::FullPath(p.m_strFilePath, vtl::win::MyVideosFolder());
    return true;
  }
  return false;
}

bool OsLaunchRegistry::Register(std::wstring& error) {
  // Taken before the existence check and held until return, so creating the file, checking for a
  // duplicate and saving are one step to other lock holders.
  NamedMutexLock lock(data_file_, true);
  const std::string data = vtl::win::ToUtf8(data_file_);
  if (!FileOpens(data)) {
    const int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      vtl::win::Log(vtl::win::LogLevel::kConsole, "File " + data + " could't be created.\n");
      return false;
    }
    close(fd);
  }
  std::string bytes;
  int system_error = 0;
  const vtl::ProfileFileStatus status = vtl::ReadProfileFile(ProfilePath(), bytes, &system_error);
  if (status != vtl::ProfileFileStatus::kOk) {
    error = vtl::ProfileFileErrorText(status, ProfilePath(), system_error) + L"\n";
    return false;
  }
  EncodingProfile profile;
  {
    vtl::ByteSource source(bytes);
    vtl::XmlIStream in(&source);
    std::wstring read_error;
    if (FAILED(profile.Read(in, read_error))) {
      error += read_error;
      return false;
    }
  }
  std::wstring key;
  if (!RegistrationKey(profile, key)) {
    // A profile without a usable target fails with an empty error text.
    error.clear();
    return false;
  }
  // A key is one field of a line: it cannot hold the separator or a line break.
  if (key.find_first_of(L"#\r\n") != std::wstring::npos) {
    error = L"Failed to Add entry in shared memory. This entry may already exist.\n";
    return false;
  }
  KeyValueFile store(data);
  if (!store.Add(key, QuoteArguments(command_line_))) {
    error = L"Failed to Add entry in shared memory. This entry may already exist.\n";
    return false;
  }
  return true;
}

bool OsLaunchRegistry::Unregister(const std::wstring& key, std::wstring& error) {
  NamedMutexLock lock(data_file_, true);
  const std::string data = vtl::win::ToUtf8(data_file_);
  if (!FileOpens(data)) {
    error = kNotFound;
    return false;
  }
  KeyValueFile store(data);
  if (!store.Remove(key)) {
    error = L"VTL not register for OS Launch operation.\n";
    return false;
  }
  return true;
}

std::wstring OsLaunchRegistry::List(std::wstring& error) {
  // Shared, because listing only reads.
  NamedMutexLock lock(data_file_, false);
  const std::string data = vtl::win::ToUtf8(data_file_);
  if (!FileOpens(data)) {
    error = kNotFound;
    return {};
  }
  KeyValueFile store(data);
  return store.ListKeys();
}

}  // namespace vtl::console
