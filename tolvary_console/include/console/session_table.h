// The table of running sessions that every encoder process of this user shares: one line per
// session, "key#pid:flag\n", as UTF-16LE text in a block of 8192 bytes backed by the file
// vtlsessions.dat and mapped shared by every process that uses it. The console's /s lists the
// keys and sets one session's stop flag; the encoder adds itself at session start, polls its
// flag once a second and removes itself at the end.
//
// Every load-modify-save holds an exclusive flock on "vtlsessions.dat.lock" beside the file,
// and every plain read a shared one, so concurrent processes never lose or tear each other's
// entries. An entry whose text would not fit in the block is refused. An encoder (a table
// opened with `create`) also holds a shared flock on the table file itself for as long as the
// table is open: the launcher clears the file at logon only when no encoder holds it.
#pragma once

#include <cstddef>
#include <list>
#include <string>

namespace vtl::console {

inline constexpr size_t kSessionTableSize = 8192;

struct SessionEntry {
  std::wstring key;
  std::wstring value;  // the encoder's process id in decimal
  bool stop = false;
};

// True when the process with that id (decimal text) no longer runs, or has ended and waits
// for its parent to reap it. False for a text that is not a process id.
bool ProcessEnded(const std::wstring& process_id);

class SessionTable {
 public:
  SessionTable();
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Maps `size` bytes of the open file `fd` shared (the table takes ownership of fd and grows
  // the file to size when it is shorter; it never shrinks it). Prints the system's error and
  // returns false when the file cannot be grown or mapped.
  bool Create(int fd, size_t size, const wchar_t* name);
  // Opens the table file at `path`: with `create` it is created (mode 0600) when missing,
  // without it a missing file leaves the table unmapped and empty and returns true. Other
  // failures print the system's error and return false.
  bool OpenFile(const std::wstring& path, bool create, const wchar_t* name);

  bool mapped() const { return view_ != nullptr; }

  void Load();
  bool Save();
  // Two sessions may run with one key (two processes publishing one stream): each has its own
  // entry, told apart by its process id. False when an entry with that key and process id
  // exists already or the new text would not fit in the block.
  bool Add(const SessionEntry& entry);
  // The first entry with the key.
  bool Find(const std::wstring& key, SessionEntry& out);
  // Removes the first entry with the key.
  bool Remove(const std::wstring& key);
  // Removes the entry with the key and process id.
  bool Remove(const std::wstring& key, const std::wstring& value);
  // Sets the stop flag of every entry with the key and moves them to the end, in one locked
  // step. False when the key is absent.
  bool RequestStop(const std::wstring& key);
  // Drops the entries of processes that no longer run (a session killed before it could remove
  // its entry), in one locked step. An entry whose value is not a process id stays.
  void DropEndedProcesses();
  // Iteration: the first call loads and starts at the first entry; false at the end (the
  // cursor is then reset).
  bool Next(SessionEntry& out);
  // Every key followed by a line feed.
  std::wstring List();

  const std::list<SessionEntry>& entries() const { return entries_; }

 private:
  class Lock;
  void LoadUnlocked();
  bool SaveUnlocked();
  bool AddUnlocked(const SessionEntry& entry);
  bool RemoveUnlocked(const std::wstring& key, const std::wstring* value);
  std::string Text() const;

  const wchar_t* name_ = nullptr;
  unsigned char* view_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  int lock_fd_ = -1;      // the lock file of the load-modify-saves
  int presence_fd_ = -1;  // an encoder's hold on the table file
  std::list<SessionEntry> entries_;
  bool iterating_ = false;
  std::list<SessionEntry>::const_iterator cursor_;
};

}  // namespace vtl::console
