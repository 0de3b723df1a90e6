/*
 * Provides Win32 handles, events, mutexes, waits, critical sections and threads on top of POSIX
 * and the standard library. Handles map to shared objects in one table, and its mutex, the
 * dispatcher lock, also guards the state of those objects. A wait tests its objects under that
 * lock, then sleeps on its own condition variable, which signalling code wakes through Notify.
 * Named mutexes reach other processes through file locks, which have no such wake-up and are
 * polled instead. Code that holds the dispatcher lock must not call functions that take it again,
 * since it is not recursive.
 */
#include "kernel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "win/paths.h"
#include "win/text.h"
#include "win/thread.h"

namespace vtl::win::detail {
namespace {

// Handle values count up by 4 from 0x100: 0x100, 0x104, 0x108. The counter is not turned back when
// a handle is closed, so a stale handle does not soon come to mean a new object.
struct Table {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> handles;
  uintptr_t next = 0x100;
};
Table& table() {
  static Table* t = new Table;  // never destroyed: threads may outlive static destruction
  return *t;
}

// How often a wait retries a file lock. Another process releasing the lock does not signal a
// condition variable here, so a longer interval would mean a later wake-up.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

}  // namespace

// The same mutex as the table's, which lets a wait look up handles, test objects and go to sleep
// without a gap in between.
std::mutex& DispatchLock() { return table().mu; }

// Takes the dispatcher lock, so the caller must not hold it. The table's reference keeps the
// object alive until CloseHandle.
HANDLE Register(std::shared_ptr<Object> obj) {
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  uintptr_t h = t.next;
  t.next += 4;
  t.handles.emplace(h, std::move(obj));
  return reinterpret_cast<HANDLE>(h);
}

// The caller must hold the dispatcher lock; an unknown handle gives null. The returned reference
// stays valid after the lock is released, but the object's state may then change.
std::shared_ptr<Object> LookupLocked(HANDLE h) {
  auto& m = table().handles;
  auto it = m.find(reinterpret_cast<uintptr_t>(h));
  return it == m.end() ? nullptr : it->second;
}

std::shared_ptr<Object> Lookup(HANDLE h) {
  std::lock_guard<std::mutex> lk(table().mu);
  return LookupLocked(h);
}

std::string NamedObjectFolder() {
  std::string dir = vtl::win::ToUtf8(vtl::win::CommonStateFolder()) + "/.vtl-named-objects";
  // Done on each use, so the folder is there again even if it was removed meanwhile. The mode
  // keeps other users out.
  vtl::win::CreateFolders(vtl::win::FromUtf8(dir), 0700);
  return dir;
}

// Builds a file name from an object name by dropping one scope prefix and escaping other bytes as
// % and two hex digits. "Global\My App" with suffix ".mutex" becomes "My%20App.mutex", so a slash
// in a name cannot lead into another folder.
std::string NamedObjectFile(const std::wstring& name, const char* suffix) {
  std::wstring n = name;
  for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
    size_t len = std::wcslen(prefix);
    if (n.compare(0, len, prefix) == 0) {
      n.erase(0, len);
      break;
    }
  }
  std::string utf8 = vtl::win::ToUtf8(n);
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // The hash is taken of the full escaped name before it is cut, so long names that share their
  // first 180 characters still get different files unless their hashes collide.
  if (out.size() > 200) {  // keep within NAME_MAX: a prefix plus a hash of the whole name
    out = out.substr(0, 180) + "~" + std::to_string(std::hash<std::string>()(out));
  }
  return NamedObjectFolder() + "/" + out + suffix;
}

// Uses a file lock to tell whether a named object is alive. Each holder keeps a shared lock on its
// descriptor, so an exclusive lock can be had just when there is no holder. The kernel drops the
// lock with the last descriptor, so a crashed process leaves no live object behind, merely the
// file. Returns -1 with errno set on failure; otherwise the caller must keep the descriptor open
// as long as the object lives.
int OpenPresence(const std::string& path, bool open_only, bool* existed) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (open_only ? 0 : O_CREAT), 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: a new object (or, for open_only, none).
    if (open_only) {
      ::close(fd);
      // Set after close, which could change errno itself.
      errno = ENOENT;
      return -1;
    }
    if (existed) *existed = false;
  } else {
    if (existed) *existed = true;
  }
  // Turns the exclusive probe into the lasting shared lock, or waits out another process's brief
  // probe. Just an interruption by a signal is retried.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return fd;
}

// A null name and an empty one both come out empty, which the callers treat as unnamed.
std::wstring NameOf(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }
std::wstring NameOf(LPCSTR name) { return name ? vtl::win::FromUtf8(name) : std::wstring(); }
std::string NarrowPath(LPCWSTR path) { return path ? vtl::win::ToUtf8(path) : std::string(); }

}  // namespace vtl::win::detail

using namespace vtl::win::detail;

// ---------------------------------------------------------------------------------------------
// Last error

namespace {
// One value per thread, so a failure on one thread does not disturb what another reads.
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD err) { t_last_error = err; }

DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // CreateFileW handles EEXIST itself, as it needs ERROR_FILE_EXISTS there.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_INVALID_FUNCTION;
  }
}

// ---------------------------------------------------------------------------------------------
// Objects

namespace {

// State is read and changed under the dispatcher lock. A manual event stays signaled until Reset,
// while an auto-reset one lets a single wait through and is cleared by that wait.
class EventObject final : public Object {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), signaled_(initial) {}
  bool Waitable() const override { return true; }
  bool Ready(DWORD) override { return signaled_; }
  void Acquire(DWORD) override {
    // Clearing under the same lock as the Ready test means two waiters cannot both take one
    // signal.
    if (!manual_) signaled_ = false;
  }
  void Set() {
    // The flag is set before Notify so that woken waiters find it. If nobody is waiting, it stays
    // set for the next wait.
    signaled_ = true;
    Notify();
  }
  void Reset() { signaled_ = false; }

 private:
  bool manual_;
  bool signaled_;
};

class MutexObject;
void NoteOwned(const std::shared_ptr<MutexObject>& m);
void NoteReleased(const MutexObject* m);

// A recursive mutex with an owner thread and a count, guarded by the dispatcher lock. A named one
// also has two files: a shared lock on the first shows that the object exists, and an exclusive
// lock on the second shows which process owns it. It must be held by a shared_ptr, because Acquire
// calls shared_from_this.
class MutexObject final : public Object, public std::enable_shared_from_this<MutexObject> {
 public:
  ~MutexObject() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (presence_fd_ >= 0) ::close(presence_fd_);
  }
  bool Waitable() const override { return true; }
  // Not a pure test: for a named mutex it may take the file lock. A wait must therefore follow it
  // with Acquire, or with Unready if it does not take the mutex after all.
  bool Ready(DWORD tid) override {
    if (owner_ == tid) return true;
    if (owner_ != 0) return false;
    // Unnamed mutexes have no file to ask, and a file lock already held by this process needs no
    // second attempt.
    if (lock_fd_ < 0 || file_locked_) return true;
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      file_locked_ = true;
      return true;
    }
    return false;
  }
  void Acquire(DWORD tid) override {
    // Noted on the first acquisition alone, so a nested one does not add a second entry to the
    // thread's list.
    if (count_ == 0) NoteOwned(shared_from_this());
    owner_ = tid;
    ++count_;
  }
  // Reading the mark clears it, so one waiter is told about the lost owner and later ones are not.
  bool TakeAbandoned() override { return std::exchange(abandoned_, false); }
  // The owning thread ended without releasing: the next waiter gets it, told so.
  void Abandon(DWORD tid) {
    // Called while the thread's list of owned mutexes is being walked, so it does not call
    // NoteReleased, which would erase from that list.
    if (owner_ != tid || count_ == 0) return;
    count_ = 0;
    owner_ = 0;
    abandoned_ = true;
    UnlockFile();
    Notify();
  }
  void Unready() override {
    // Gives back the file lock that Ready took for a wait that could not go through. If a thread
    // owns the mutex, the lock belongs to that ownership and stays.
    if (owner_ == 0) UnlockFile();
  }
  bool Polled() const override { return lock_fd_ >= 0; }
  // Each acquisition needs its own release: after two, the first call lowers the count to 1 and
  // the mutex stays owned. Returns false if the caller is not the owner.
  bool Release(DWORD tid) {
    if (owner_ != tid || count_ == 0) return false;
    if (--count_ == 0) {
      owner_ = 0;
      NoteReleased(this);
      // The file lock goes before Notify, so that other processes can compete as soon as the mutex
      // is free.
      UnlockFile();
      Notify();
    }
    return true;
  }
  // Makes the mutex shared across processes through the two files.
  bool OpenNamed(const std::wstring& name, bool* existed) {
    // If the second open fails, the first descriptor is left to the destructor to close.
    presence_fd_ = OpenPresence(NamedObjectFile(name, ".mutex"), false, existed);
    if (presence_fd_ < 0) return false;
    lock_fd_ = ::open(NamedObjectFile(name, ".mutex.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return lock_fd_ >= 0;
  }

 private:
  void UnlockFile() {
    if (file_locked_) {
      ::flock(lock_fd_, LOCK_UN);
      file_locked_ = false;
    }
  }
  DWORD owner_ = 0;
  LONG count_ = 0;
  int presence_fd_ = -1;
  int lock_fd_ = -1;
  // True while this process holds the exclusive file lock, which covers the moment between Ready
  // and Acquire when there is no owner yet.
  bool file_locked_ = false;
  bool abandoned_ = false;
};

// The mutexes this thread owns; abandoned when the thread ends (so that a waiter is not
// stuck forever, and a later thread that gets the same id does not inherit them).
struct OwnedMutexes {
  // Weak references, so that this list does not keep a mutex alive after its handles are closed.
  std::vector<std::weak_ptr<MutexObject>> list;
  ~OwnedMutexes() {
    if (list.empty()) return;
    const DWORD tid = GetCurrentThreadId();
    std::lock_guard<std::mutex> lk(DispatchLock());
    for (auto& w : list) {
      if (auto m = w.lock()) m->Abandon(tid);
    }
  }
};
thread_local OwnedMutexes t_owned;

// Both run on the owning thread under the dispatcher lock.
void NoteOwned(const std::shared_ptr<MutexObject>& m) { t_owned.list.push_back(m); }
void NoteReleased(const MutexObject* m) {
  auto& l = t_owned.list;
  // Drops the released mutex and also clears out entries whose object is already gone.
  l.erase(std::remove_if(l.begin(), l.end(),
                         [m](const std::weak_ptr<MutexObject>& w) {
                           auto p = w.lock();
                           return !p || p.get() == m;
                         }),
          l.end());
}

// Represents a running or finished thread. The thread's own function holds a reference until it
// ends, so closing the handle early neither stops the thread nor blocks until it is done.
class ThreadObject final : public Object {
 public:
  ~ThreadObject() override {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the thread drops the last reference as it ends
      } else {
        thread_.join();  // it has ended or is about to
      }
    }
  }
  bool Waitable() const override { return true; }
  bool Ready(DWORD) override { return done_; }

  std::thread thread_;
  DWORD tid_ = 0;
  bool done_ = false;
  // Reads as STILL_ACTIVE until the thread function returns.
  DWORD code_ = STILL_ACTIVE;
};

// Named objects of this process: one object per name, so that every handle of a name in this
// process shares ownership and state. Guarded by its own lock, since opening the files of a
// cross-process object may block briefly.
struct NameRegistry {
  std::mutex mu;
  // Weak references let an object die with its last handle. The expired entry stays and is filled
  // again when the name is next created.
  std::unordered_map<std::wstring, std::weak_ptr<Object>> map;
};
NameRegistry& names() {
  static auto* r = new NameRegistry;
  return *r;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  std::wstring n = NameOf(name);
  std::shared_ptr<Object> obj;
  DWORD err = ERROR_SUCCESS;
  if (!n.empty()) {
    NameRegistry& r = names();
    std::lock_guard<std::mutex> lk(r.mu);
    // A name not seen before inserts an empty slot, which then looks the same as one whose object
    // has died.
    auto& slot = r.map[n];
    obj = slot.lock();
    if (obj) {
      // Events and mutexes share one set of names, so a name already used by a live mutex cannot
      // be opened as an event.
      if (!std::dynamic_pointer_cast<EventObject>(obj)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      // The existing event keeps its kind and state; manual_reset and initial_state are ignored.
      err = ERROR_ALREADY_EXISTS;
    } else {
      obj = std::make_shared<EventObject>(manual_reset != 0, initial_state != 0);
      slot = obj;
    }
  } else {
    obj = std::make_shared<EventObject>(manual_reset != 0, initial_state != 0);
  }
  HANDLE h = Register(std::move(obj));
  // Set after the work is done, because callers tell a new object from an existing one by the last
  // error even though both give a valid handle.
  SetLastError(err);
  return h;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  std::wstring n = NameOf(name);
  return CreateEventW(sa, manual_reset, initial_state, name ? n.c_str() : nullptr);
}

namespace {
// Runs fn on the object under the dispatcher lock. The cast also rejects handles of another kind,
// so SetEvent on a mutex fails with ERROR_INVALID_HANDLE.
template <class T>
BOOL WithObject(HANDLE h, bool (*fn)(T&)) {
  std::lock_guard<std::mutex> lk(DispatchLock());
  auto obj = std::dynamic_pointer_cast<T>(LookupLocked(h));
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return fn(*obj) ? TRUE : FALSE;
}
}  // namespace

BOOL SetEvent(HANDLE event) {
  return WithObject<EventObject>(event, [](EventObject& e) {
    e.Set();
    return true;
  });
}

BOOL ResetEvent(HANDLE event) {
  return WithObject<EventObject>(event, [](EventObject& e) {
    e.Reset();
    return true;
  });
}

namespace {
// Finds a mutex by name, first in this process and then through its files. The registry lock is
// held throughout, so two threads opening one name end up with the same object. Returns null with
// *err set on failure.
std::shared_ptr<MutexObject> OpenOrCreateNamedMutex(const std::wstring& n, bool create, DWORD* err) {
  NameRegistry& r = names();
  std::lock_guard<std::mutex> lk(r.mu);
  auto& slot = r.map[n];
  if (auto obj = slot.lock()) {
    auto m = std::dynamic_pointer_cast<MutexObject>(obj);
    *err = m ? ERROR_ALREADY_EXISTS : ERROR_INVALID_HANDLE;
    return m;
  }
  auto m = std::make_shared<MutexObject>();
  bool existed = false;
  if (!create) {
    // Opening must not create the object, so the name is first probed for a live holder. OpenNamed
    // then opens the files again for the object itself.
    int fd = OpenPresence(NamedObjectFile(n, ".mutex"), true, &existed);
    if (fd < 0) {
      *err = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    ::close(fd);
  }
  if (!m->OpenNamed(n, &existed)) {
    *err = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  // Stored after the files are open, so a failed attempt does not leave a half-opened mutex under
  // the name.
  slot = m;
  *err = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return m;
}
}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
  std::wstring n = NameOf(name);
  std::shared_ptr<MutexObject> m;
  DWORD err = ERROR_SUCCESS;
  if (n.empty()) {
    m = std::make_shared<MutexObject>();
  } else {
    m = OpenOrCreateNamedMutex(n, true, &err);
    // A null result covers both a name held by another kind of object and files that could not be
    // opened; err tells which.
    if (!m) {
      SetLastError(err);
      return nullptr;
    }
  }
  HANDLE h = Register(m);
  if (initial_owner) {
    // Win32 grants initial ownership only to the creator of a new mutex.
    if (err != ERROR_ALREADY_EXISTS) WaitForSingleObject(h, INFINITE);
  }
  // For a mutex that was there before, this reports ERROR_ALREADY_EXISTS along with a valid
  // handle, and the caller does not own it even if it asked to.
  SetLastError(err);
  return h;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name) {
  std::wstring n = NameOf(name);
  return CreateMutexW(sa, initial_owner, name ? n.c_str() : nullptr);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  std::wstring n = NameOf(name);
  if (n.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD err = ERROR_SUCCESS;
  auto m = OpenOrCreateNamedMutex(n, false, &err);
  if (!m) {
    SetLastError(err);
    return nullptr;
  }
  HANDLE h = Register(m);
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::lock_guard<std::mutex> lk(DispatchLock());
  auto m = std::dynamic_pointer_cast<MutexObject>(LookupLocked(mutex));
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Fails for a thread that does not own the mutex, and leaves the owner and count as they were.
  if (!m->Release(GetCurrentThreadId())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return TRUE;  // the current-process pseudo handle
  std::shared_ptr<Object> obj;                 // dropped after the lock: a thread object may join here
  {
    std::lock_guard<std::mutex> lk(DispatchLock());
    auto& m = table().handles;
    auto it = m.find(reinterpret_cast<uintptr_t>(h));
    if (it == m.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Moved out so that the object is destroyed after the lock is released. A thread object may
    // join its thread, which needs this same lock to finish, so destroying it here could deadlock.
    // A wait in progress has its own reference and goes on.
    obj = std::move(it->second);
    m.erase(it);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Waits

namespace {

// The dispatcher lock is held on entry and on return.
DWORD WaitLocked(std::unique_lock<std::mutex>& lk, const std::vector<std::shared_ptr<Object>>& objs, bool all,
                 DWORD ms) {
  // Tests the objects, sleeps until one changes, and tests again until the wait is met or time
  // runs out. Sleeping releases the dispatcher lock, so object state can change across each sleep.
  const DWORD tid = GetCurrentThreadId();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(ms);
  const bool polled = std::any_of(objs.begin(), objs.end(), [](const auto& o) { return o->Polled(); });
  Waiter w;
  bool registered = false;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (all) {
      // Nothing is acquired until each object is ready. Otherwise a wait for two events could use
      // up the first and then time out on the second.
      size_t ready = 0;
      while (ready < objs.size() && objs[ready]->Ready(tid)) ++ready;
      if (ready == objs.size()) {
        result = WAIT_OBJECT_0;
        for (size_t i = 0; i < objs.size(); ++i) {
          objs[i]->Acquire(tid);
          // If several mutexes were abandoned, the last one decides the result: with indexes 0 and
          // 2 abandoned it is WAIT_ABANDONED_0 + 2.
          if (objs[i]->TakeAbandoned()) result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        }
        break;
      }
      // Returns file locks taken by the Ready calls that succeeded, so that other processes are
      // not shut out while this wait sleeps.
      for (size_t i = 0; i < ready; ++i) objs[i]->Unready();
    } else {
      bool found = false;
      // The lowest ready index wins and is the only one acquired: with objects 1 and 2 ready, the
      // result counts from index 1 and object 2 stays signaled.
      for (size_t i = 0; i < objs.size(); ++i) {
        if (objs[i]->Ready(tid)) {
          objs[i]->Acquire(tid);
          result = (objs[i]->TakeAbandoned() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
          found = true;
          break;
        }
      }
      if (found) break;
    }
    // A timeout of 0 is a single test without sleeping.
    if (ms == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (ms != INFINITE && now >= deadline) break;
    // Registered after the first test failed, which spares a wait that succeeds at once. A signal
    // cannot be missed in between, as the lock is held until the condition variable sleeps.
    if (!registered) {
      for (auto& o : objs) o->waiters_.push_back(&w);
      registered = true;
    }
    if (polled) {
      // Sleeps for one poll interval or until the deadline, whichever is sooner: with 1 ms left it
      // wakes after 1 ms, not 2. A local signal still wakes it earlier.
      auto until = now + kPollInterval;
      if (ms != INFINITE && deadline < until) until = deadline;
      w.cv.wait_until(lk, until);
    } else if (ms == INFINITE) {
      w.cv.wait(lk);
    } else {
      // A timeout does not end the wait by itself; the loop tests the objects once more before it
      // checks the deadline.
      w.cv.wait_until(lk, deadline);
    }
  }
  // The waiter lives on this stack frame, so its pointers must be gone before returning. An object
  // passed twice got two entries, and each pass of the loop removes one.
  if (registered) {
    for (auto& o : objs) {
      auto& v = o->waiters_;
      auto it = std::find(v.begin(), v.end(), &w);
      if (it != v.end()) v.erase(it);
    }
  }
  return result;
}

// Needs the dispatcher lock. The references keep the objects alive even if another thread closes
// their handles during the wait.
bool Collect(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<Object>>* objs) {
  for (DWORD i = 0; i < count; ++i) {
    auto o = LookupLocked(handles[i]);
    if (!o || !o->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    objs->push_back(std::move(o));
  }
  return true;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> objs;  // outlives the lock: see CloseHandle
  std::unique_lock<std::mutex> lk(DispatchLock());
  if (!Collect(count, handles, &objs)) return WAIT_FAILED;
  if (wait_all) {
    // Compares objects and not handle values, so two handles of the same named event also count as
    // a duplicate when waiting for all.
    for (size_t i = 0; i < objs.size(); ++i) {
      for (size_t j = i + 1; j < objs.size(); ++j) {
        if (objs[i] == objs[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  return WaitLocked(lk, objs, wait_all != 0, ms);
}

DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait_on, DWORD ms, BOOL) {
  std::vector<std::shared_ptr<Object>> objs;
  std::unique_lock<std::mutex> lk(DispatchLock());
  auto sig = LookupLocked(to_signal);
  // Both handles are checked before anything is signaled, so a bad wait handle leaves to_signal
  // untouched.
  if (!sig || !Collect(1, &to_wait_on, &objs)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (auto m = std::dynamic_pointer_cast<MutexObject>(sig)) {
    if (!m->Release(GetCurrentThreadId())) {
      SetLastError(ERROR_NOT_OWNER);
      return WAIT_FAILED;
    }
  } else if (auto e = std::dynamic_pointer_cast<EventObject>(sig)) {
    e->Set();
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Still under the dispatcher lock: a signal of to_wait_on cannot slip in before the wait.
  return WaitLocked(lk, objs, false, ms);
}

// ---------------------------------------------------------------------------------------------
// Critical sections

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex; }
// The spin count is ignored; a recursive mutex provides the re-entry by the owning thread.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }
// Call it when no thread is inside or waiting for the section, as the mutex is freed here.
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Threads

DWORD GetCurrentThreadId() {
  // Cached per thread, so the system call is made once for each thread.
  static thread_local DWORD id = static_cast<DWORD>(::gettid());
  return id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

void Sleep(DWORD ms) {
  // Zero gives other threads a chance to run without asking for a timed sleep.
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE fn, LPVOID arg, DWORD flags,
                    LPDWORD thread_id) {
  if (!fn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Refused with an error, since a thread started at once would break a caller that counts on it
  // waiting.
  if (flags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto obj = std::make_shared<ThreadObject>();
  try {
    // The captured reference keeps the object alive while the thread runs, even if its handle is
    // closed first.
    obj->thread_ = std::thread([self = obj, fn, arg]() mutable {
      {
        std::lock_guard<std::mutex> lk(DispatchLock());
        self->tid_ = GetCurrentThreadId();
        self->Notify();
      }
      // Runs without the dispatcher lock, so that fn can use handles and waits itself.
      DWORD code = fn(arg);
      {
        std::lock_guard<std::mutex> lk(DispatchLock());
        // Code and done flag change under one lock, so whoever sees the thread as finished also
        // reads its final exit code.
        self->code_ = code;
        self->done_ = true;
        self->Notify();
      }
      self.reset();  // may be the last reference; the object then detaches this thread
    });
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id) {
    // The id is known once the new thread has run far enough to store it. The condition is tested
    // before sleeping, so a thread that was quicker than this code is not missed.
    std::unique_lock<std::mutex> lk(DispatchLock());
    Waiter w;
    obj->waiters_.push_back(&w);
    w.cv.wait(lk, [&] { return obj->tid_ != 0; });
    obj->waiters_.erase(std::find(obj->waiters_.begin(), obj->waiters_.end(), &w));
    *thread_id = obj->tid_;
  }
  return Register(std::move(obj));
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*fn)(void*), void* arg, unsigned flags,
                         unsigned* thread_id) {
  if (!fn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The thread start routine and its result have the same shape; only the signature differs.
  struct Start {
    unsigned (*fn)(void*);
    void* arg;
  };
  // Ownership of this block goes to the new thread, which deletes it; it is deleted below when no
  // thread was started.
  auto* start = new Start{fn, arg};
  DWORD tid = 0;
  HANDLE h = CreateThread(
      static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size,
      [](LPVOID p) -> DWORD {
        // Copied and freed before the call, so the block does not depend on how the thread
        // function ends.
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        return s.fn(s.arg);
      },
      start, flags, thread_id ? &tid : nullptr);
  if (!h) {
    delete start;
    return 0;
  }
  if (thread_id) *thread_id = tid;
  return reinterpret_cast<uintptr_t>(h);
}

// Gives STILL_ACTIVE for a running thread. A thread may also return that same number, so wait on
// the handle to be sure that it has ended.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(DispatchLock());
  auto t = std::dynamic_pointer_cast<ThreadObject>(LookupLocked(thread));
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exit_code = t->code_;
  return TRUE;
}

namespace vtl::win {

// A manual event, because a stop request must stay visible to each later check and not be used up
// by the first.
StoppableThread::StoppableThread() : stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

StoppableThread::~StoppableThread() {
  // The order matters: the body may look at the event until it returns, so the thread is joined
  // before the event is closed. A body that ignores the request blocks the destructor.
  RequestStop();
  Join();
  CloseHandle(stop_event_);
}

bool StoppableThread::Start(Body body) {
  // A finished thread still counts as started until Join clears thread_.
  if (thread_ || !body) return false;
  // Stored before the thread is created, as the new thread reads it right away. The thread also
  // keeps a plain pointer to this object, which must stay in place until Join.
  body_ = std::move(body);
  thread_ = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* self = static_cast<StoppableThread*>(p);
        return self->body_(*self);
      },
      this, 0, nullptr);
  return thread_ != nullptr;
}

void StoppableThread::RequestStop() { SetEvent(stop_event_); }

// Tests without waiting, and leaves the manual event signaled.
bool StoppableThread::StopRequested() const { return WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0; }

bool StoppableThread::WaitForStop(DWORD ms) const { return WaitForSingleObject(stop_event_, ms) == WAIT_OBJECT_0; }

// Waits for the body to return and readies the object for another Start. Called from the body
// itself, it would wait for its own end. Without a started thread it returns 0 at once.
DWORD StoppableThread::Join() {
  if (!thread_) return 0;
  WaitForSingleObject(thread_, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(thread_, &code);
  CloseHandle(thread_);
  thread_ = nullptr;
  // Released after the wait, because the thread runs this very function object until it ends.
  body_ = nullptr;
  // Clears the old request; otherwise the next body started would see a stop at its first check.
  ResetEvent(stop_event_);
  return code;
}

// False once the body has returned, even if Join has not been called yet.
bool StoppableThread::Running() const { return thread_ && WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT; }

}  // namespace vtl::win
