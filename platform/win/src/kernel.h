// Internal: the handle table and the object model behind every HANDLE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/sync.h"

namespace vtl::win::detail {

struct Waiter {
  std::condition_variable cv;
};

// One lock (the dispatcher lock) guards the handle table and the state of every waitable
// object, so that multi-object waits and signal-and-wait are atomic.
std::mutex& DispatchLock();

class Object {
 public:
  virtual ~Object() = default;
  virtual bool Waitable() const { return false; }
  // Under the dispatcher lock: could a wait by thread tid be satisfied now?
  virtual bool Ready(DWORD tid) {
    (void)tid;
    return false;
  }
  // Under the dispatcher lock: consume the signal (reset an auto-reset event, own a mutex).
  virtual void Acquire(DWORD tid) { (void)tid; }
  // Under the dispatcher lock, after Acquire(): true (once) when the previous owner ended
  // without releasing it.
  virtual bool TakeAbandoned() { return false; }
  // Under the dispatcher lock: undo a Ready() that was not followed by Acquire().
  virtual void Unready() {}
  // True when the state can change without notice (processes, cross-process mutexes):
  // waiters re-check it every few milliseconds.
  virtual bool Polled() const { return false; }

  // Under the dispatcher lock: wake every waiter registered on this object.
  void Notify() {
    for (Waiter* w : waiters_) w->cv.notify_one();
  }
  std::vector<Waiter*> waiters_;
};

// Adds an object to the handle table and returns its new handle.
HANDLE Register(std::shared_ptr<Object> obj);
// Looks a handle up (the dispatcher lock must be held); null when unknown.
std::shared_ptr<Object> LookupLocked(HANDLE h);
// Looks a handle up taking the lock; null when unknown.
std::shared_ptr<Object> Lookup(HANDLE h);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(Lookup(h));
}

// The folder holding the files behind named objects (lock files, shared mappings), created
// mode 0700 on first use: "<state folder>/.vtl-named-objects".
std::string NamedObjectFolder();
// A file-name-safe form of an object name ("Local\" and "Global\" prefixes dropped).
std::string NamedObjectFile(const std::wstring& name, const char* suffix);

// Presence of a named object across processes: a shared lock held on a file while the object
// is open. Returns the descriptor (-1 on failure, errno set); *existed tells whether another
// process held it already. With open_only, a missing or unheld file fails with ENOENT.
int OpenPresence(const std::string& path, bool open_only, bool* existed);

// Converts a possibly null wide name to a string (empty for null).
std::wstring NameOf(LPCWSTR name);
std::wstring NameOf(LPCSTR name);

// Path text for system calls.
std::string NarrowPath(LPCWSTR path);

}  // namespace vtl::win::detail
