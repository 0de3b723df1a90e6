// The pool allocator's lock: its own mutex, or its host's Win32 mutex.
#include "dshow/allocator.h"

#include "dshow/scoped_lock.h"

namespace vtl::dshow {

PoolLock::PoolLock(AllocatorHost* host) : host_(host) {
  if (host_) event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

PoolLock::~PoolLock() {
  if (event_) CloseHandle(event_);
}

void PoolLock::lock() {
  if (host_)
    LockPolicy<HANDLE>::lock(host_->lock_handle());
  else
    m_.lock();
}

void PoolLock::unlock() {
  if (host_)
    LockPolicy<HANDLE>::unlock(host_->lock_handle());
  else
    m_.unlock();
}

void PoolLock::wait() {
  if (!host_) {
    cv_.wait(m_);
    return;
  }
  // Gives the host's mutex up while it waits for a returned sample or a decommit.
  SignalObjectAndWait(host_->lock_handle(), event_, INFINITE, FALSE);
  lock();
}

void PoolLock::wake_one() {
  if (host_)
    SetEvent(event_);
  else
    cv_.notify_one();
}

void PoolLock::wake_all() {
  // The host's event is auto-reset: the one woken passes a decommit on to the next.
  if (host_)
    SetEvent(event_);
  else
    cv_.notify_all();
}

}  // namespace vtl::dshow
