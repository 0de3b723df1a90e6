// The filters' scoped lock: taken when constructed, given back at the end of the scope. One
// template serves every kind of mutex the filters use; a policy says how a kind is taken and
// given back: a standard mutex (anything with lock / unlock) by reference, a Win32 mutex
// handle by value with an unbounded wait and ReleaseMutex.
//
//   ScopedLock l(filter_lock());   // std::recursive_mutex&
//   ScopedLock g(filter->mutex()); // HANDLE
#pragma once

#include "win/check.h"
#include <type_traits>

#include "win/sync.h"

namespace vtl::dshow {

template <class M>
struct LockPolicy {
  using Ref = M&;
  static void lock(M& m) { m.lock(); }
  static void unlock(M& m) { m.unlock(); }
};

template <>
struct LockPolicy<HANDLE> {
  using Ref = HANDLE;
  static void lock(HANDLE h) {
    const DWORD r = WaitForSingleObject(h, INFINITE);
    VTL_CHECK(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0);
  }
  static void unlock(HANDLE h) { VTL_CHECK(ReleaseMutex(h)); }
};

template <class M, class Policy = LockPolicy<M>>
class ScopedLock {
 public:
  explicit ScopedLock(typename Policy::Ref m) : m_(m) { Policy::lock(m_); }
  ~ScopedLock() { Policy::unlock(m_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  typename Policy::Ref m_;
};

template <class M>
ScopedLock(M&&) -> ScopedLock<std::remove_cvref_t<M>>;

// For enumerators and other helpers whose owner needs no lock.
struct NoLock {};

}  // namespace vtl::dshow
