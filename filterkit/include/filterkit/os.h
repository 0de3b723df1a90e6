// The few operating-system objects the filter kit needs: locks, events, a worker thread
// with a synchronous request/reply protocol, and the filter mutex of the video filters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "win/types.h"

namespace kelvocommon {
namespace OS {

constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

// A recursive mutex with timed waits (the kernel mutex the filters and allocators share).
class KernelMutex {
 public:
  KernelMutex() = default;
  KernelMutex(const KernelMutex&) = delete;
  KernelMutex& operator=(const KernelMutex&) = delete;
  // true when acquired (recursively for the owner); false on time-out.
  bool acquire(uint32_t timeout_ms = INFINITE_WAIT);
  // Releases one level of ownership; false when the caller does not own it.
  bool release();
  bool owned_by_caller() const;

 private:
  friend class KernelEvent;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_{};
  uint32_t depth_ = 0;
};

// Manual- or automatic-reset event.
class KernelEvent {
 public:
  explicit KernelEvent(bool manual_reset, bool initially_set = false) : manual_(manual_reset), set_(initially_set) {}
  KernelEvent(const KernelEvent&) = delete;
  KernelEvent& operator=(const KernelEvent&) = delete;
  void set();
  void reset();
  // true when signalled (an automatic-reset event is reset by the wait); false on time-out.
  bool wait(uint32_t timeout_ms = INFINITE_WAIT);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool set_;
};

// Releases one level of the mutex and waits for the event (SignalObjectAndWait). The
// event keeps a signal raised in between, so no wake-up is lost.
bool signal_and_wait(KernelMutex* mutex, KernelEvent* event, uint32_t timeout_ms = INFINITE_WAIT);

using MutexHandle = KernelMutex*;

class Lockable {
 public:
  // Returns true when the wait timed out.
  virtual bool lock(uint32_t timeout_ms) = 0;
  virtual void unlock() = 0;
  virtual bool timed_out() const { return false; }
  virtual ~Lockable() = default;
};

class CriticalSection : public Lockable {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  bool lock(uint32_t) override {
    m_.lock();
    return false;
  }
  void unlock() override { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

class Mutex : public Lockable {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  bool lock(uint32_t timeout_ms) override {
    timed_out_ = false;
    timed_out_ = !m_.acquire(timeout_ms);
    return timed_out_;
  }
  void unlock() override { m_.release(); }
  bool timed_out() const override { return timed_out_; }

 private:
  KernelMutex m_;
  bool timed_out_ = false;
};

class Event : public Lockable {
 public:
  explicit Event(bool manual_reset) : e_(manual_reset) {}
  bool lock(uint32_t timeout_ms) override {
    timed_out_ = false;
    timed_out_ = !e_.wait(timeout_ms);
    return timed_out_;
  }
  void unlock() override {}
  bool timed_out() const override { return timed_out_; }
  void set() { e_.set(); }
  void reset() { e_.reset(); }

 private:
  KernelEvent e_;
  bool timed_out_ = false;
};

class ScopedLock {
 public:
  ScopedLock(Lockable& l, uint32_t timeout_ms = INFINITE_WAIT) : l_(l) { l_.lock(timeout_ms); }
  ~ScopedLock() { l_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lockable& l_;
};

class ComInitScope {
 public:
  ComInitScope();
  ~ComInitScope();
  ComInitScope(const ComInitScope&) = delete;
  ComInitScope& operator=(const ComInitScope&) = delete;
};

// Worker thread with a synchronous request/reply protocol: call() posts a request code
// and waits for the worker's reply(); at most one request is pending.
class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool create();
  bool running();
  void close();
  int32_t call(int32_t code);
  int32_t get_request();
  void reply(int32_t value);

 protected:
  virtual int32_t run() = 0;

 private:
  static void thread_proc(Thread* self);
  CriticalSection state_lock_;
  std::thread* thread_ = nullptr;
  Event request_{true};
  Event reply_{false};
  std::atomic<int32_t> request_code_{0};
  std::atomic<int32_t> reply_value_{0};
};

}  // namespace OS
}  // namespace kelvocommon
