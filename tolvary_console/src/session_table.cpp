/*
 * Keeps a table of sessions in a file that several processes map, so each sees the others'
 * entries. The mapping holds UTF-16LE text, one "key#value:stop" line per entry, ended by a zero
 * unit; entries_ is this object's parsed copy. Add, Remove and RequestStop take the exclusive
 * lock, reload, edit the list and write the whole text back, so changes made by others meanwhile
 * are kept. Without a mapping, loads give an empty list and saves fail. Methods ending in Unlocked
 * expect the caller to hold the Lock.
 */
#include "console/session_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "win/log.h"
#include "win/text.h"

namespace vtl::console {
namespace {

// A failed system call of the table, shown on the terminal with its error number.
void PrintError(const char* what, int error) {
  vtl::win::Log(vtl::win::LogLevel::kConsole, std::string(what) + " (" + std::to_string(error) + ").\n");
}

}  // namespace

// Holds flock on the table's file for one load, or one load-modify-save. Without a file (an
// unmapped table) it does nothing.
class SessionTable::Lock {
 public:
  Lock(int fd, bool exclusive) : fd_(fd) {
    if (fd_ < 0) return;
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~Lock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_;
};

bool ProcessEnded(const std::wstring& process_id) {
  // Nine digits keep the number within a 32-bit pid_t. The digit test also refuses the spaces and
  // signs that wcstol would accept.
  if (process_id.empty() || process_id.size() > 9 || process_id.find_first_not_of(L"0123456789") != std::wstring::npos)
    return false;  // not a process id: nothing to tell
  const long pid = std::wcstol(process_id.c_str(), nullptr, 10);
  // Zero must not reach kill, where it means the caller's whole process group.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
  // another user, so its state is still looked up.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // A process that has ended but is not yet reaped by its parent is a zombie: ended too.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char text[512] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  // The name may itself contain ")", so the last one counts: in "12 (a) b) Z 1" the state is Z.
  const char* close = std::strrchr(text, ')');  // the state follows the name in parentheses
  return n > 0 && close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

SessionTable::SessionTable() = default;

SessionTable::~SessionTable() {
  if (view_ != nullptr) munmap(view_, size_);
  if (fd_ >= 0) close(fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
  if (presence_fd_ >= 0) close(presence_fd_);
}

// Takes ownership of fd: a failure closes it, success keeps it in fd_. The new mapping is made
// before the old one is released, so a failed call leaves the table as it was.
bool SessionTable::Create(int fd, size_t size, const wchar_t* name) {
  if (size == 0 || fd < 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  struct stat st {};
  // Touching mapped pages past the end of the file raises SIGBUS, so a short file is grown first.
  // The added bytes are zeros, which LoadUnlocked reads as an empty table.
  if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    PrintError("Could not create file mapping object", errno);
    close(fd);
    return false;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    PrintError("Could not map view of file", errno);
    close(fd);
    return false;
  }
  // Needs the old size_, so it comes before the assignments below.
  if (view_ != nullptr) munmap(view_, size_);
  if (fd_ >= 0) close(fd_);
  view_ = static_cast<unsigned char*>(view);
  size_ = size;
  fd_ = fd;
  name_ = name;
  return true;
}

bool SessionTable::OpenFile(const std::wstring& path, bool create, const wchar_t* name) {
  const std::string narrow = vtl::win::ToUtf8(path);
  int fd = open(narrow.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    // Success without a mapping: on a fresh object, later reads find nothing and saves return
    // false.
    if (!create && errno == ENOENT) return true;  // nobody has announced a session yet
    PrintError("Could not create file mapping object", errno);
    return false;
  }
  // The lock has a file of its own because presence_fd_ keeps a shared flock on the table's file,
  // and an exclusive flock there would wait for it.
  const int lock_fd = open((narrow + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!Create(fd, kSessionTableSize, name)) {
    if (lock_fd >= 0) close(lock_fd);
    return false;
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = lock_fd;  // without it the table runs unlocked, as a mapping without a file does
  if (create && presence_fd_ < 0) {
    // flock belongs to the open file, not to the process, so a separate open keeps this lock apart
    // from fd_. It is held until the destructor closes it.
    presence_fd_ = open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
    if (presence_fd_ >= 0) flock(presence_fd_, LOCK_SH);
  }
  return true;
}

void SessionTable::LoadUnlocked() {
  entries_.clear();
  // The list is rebuilt, so cursor_ is no longer valid and the next call of Next starts over.
  iterating_ = false;
  if (view_ == nullptr) return;
  // Counts bytes in steps of two, up to the first zero unit or the end of the mapping.
  size_t len = 0;
  while (len + 1 < size_ && (view_[len] != 0 || view_[len + 1] != 0)) len += 2;
  const std::wstring text = vtl::win::DecodeUtf16LE(std::string_view(reinterpret_cast<const char*>(view_), len));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(L'\n', pos);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(pos, end - pos);
    pos = end + 1;
    // "cam#1234:1" gives key "cam", value "1234" and stop true. The key ends at the first "#"; a
    // line without one is skipped.
    const size_t hash = line.find(L'#');
    if (line.empty() || hash == std::wstring::npos) continue;
    SessionEntry entry;
    entry.key = line.substr(0, hash);
    const std::wstring rest = line.substr(hash + 1);
    const size_t colon = rest.find(L':');
    if (colon != std::wstring::npos) {
      entry.value = rest.substr(0, colon);
      entry.stop = std::wcstol(rest.c_str() + colon + 1, nullptr, 10) != 0;
    }
    entries_.push_back(std::move(entry));
  }
}

std::string SessionTable::Text() const {
  std::wstring text;
  for (const SessionEntry& e : entries_) text += e.key + L"#" + e.value + L":" + (e.stop ? L"1" : L"0") + L"\n";
  return vtl::win::EncodeUtf16LE(text);
}

bool SessionTable::SaveUnlocked() {
  if (view_ == nullptr) return false;
  const std::string bytes = Text();
  // Tested before anything is copied, so a text that is too long leaves the stored table whole.
  // With a size of 100, at most 98 bytes of text fit.
  if (bytes.size() + 2 > size_) return false;  // no room for the text and its NUL
  std::memcpy(view_, bytes.data(), bytes.size());
  std::memset(view_ + bytes.size(), 0, size_ - bytes.size());
  // A failed flush is only reported: the shared mapping already holds the new text, where other
  // processes can see it.
  if (msync(view_, size_, MS_SYNC) != 0) PrintError("Could not flush memory to disk", errno);
  return true;
}

void SessionTable::Load() {
  Lock lock(lock_fd_, false);
  LoadUnlocked();
}

// Writes entries_ as it stands without loading first, so it replaces whatever was stored since the
// last load.
bool SessionTable::Save() {
  Lock lock(lock_fd_, true);
  return SaveUnlocked();
}

bool SessionTable::AddUnlocked(const SessionEntry& entry) {
  LoadUnlocked();
  // Only the pair must be unique; one key may appear with several values.
  for (const SessionEntry& e : entries_)
    if (e.key == entry.key && e.value == entry.value) return false;
  entries_.push_back(entry);
  if (SaveUnlocked()) return true;
  // Keeps the list equal to the stored table, which the failed save did not change.
  entries_.pop_back();
  return false;
}

// Removes the first match only. A null value matches any entry with the key.
bool SessionTable::RemoveUnlocked(const std::wstring& key, const std::wstring* value) {
  LoadUnlocked();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key || (value != nullptr && it->value != *value)) continue;
    entries_.erase(it);
    return SaveUnlocked();
  }
  return false;
}

bool SessionTable::Add(const SessionEntry& entry) {
  Lock lock(lock_fd_, true);
  return AddUnlocked(entry);
}

bool SessionTable::Remove(const std::wstring& key) {
  Lock lock(lock_fd_, true);
  return RemoveUnlocked(key, nullptr);
}

bool SessionTable::Remove(const std::wstring& key, const std::wstring& value) {
  Lock lock(lock_fd_, true);
  return RemoveUnlocked(key, &value);
}

bool SessionTable::Find(const std::wstring& key, SessionEntry& out) {
  Load();
  for (const SessionEntry& e : entries_) {
    if (e.key != key) continue;
    out = e;
    return true;
  }
  return false;
}

bool SessionTable::RequestStop(const std::wstring& key) {
  Lock lock(lock_fd_, true);
  LoadUnlocked();
  std::list<SessionEntry> stopped;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the splice, after which it belongs to the other list and could not lead on
    // through entries_.
    auto next = std::next(it);
    if (it->key == key) {
      it->stop = true;
      stopped.splice(stopped.end(), entries_, it);
    }
    it = next;
  }
  if (stopped.empty()) return false;
  // Marked entries go to the end in their old order: a1, b, a2 becomes b, a1, a2 when "a" is
  // stopped.
  entries_.splice(entries_.end(), stopped);
  return SaveUnlocked();
}

void SessionTable::DropEndedProcesses() {
  Lock lock(lock_fd_, true);
  LoadUnlocked();
  const size_t before = entries_.size();
  entries_.remove_if([](const SessionEntry& e) { return ProcessEnded(e.value); });
  if (entries_.size() != before) SaveUnlocked();
}

// Walks a list loaded on the first call; the end resets it, so the call after that loads afresh.
// Calling Find, List or another loading method in between restarts the walk.
bool SessionTable::Next(SessionEntry& out) {
  if (!iterating_) {
    Load();
    iterating_ = true;
    cursor_ = entries_.begin();
  }
  if (cursor_ == entries_.end()) {
    iterating_ = false;
    return false;
  }
  out = *cursor_++;
  return true;
}

std::wstring SessionTable::List() {
  Load();
  std::wstring keys;
  for (const SessionEntry& e : entries_) keys += e.key + L"\n";
  return keys;
}

}  // namespace vtl::console
