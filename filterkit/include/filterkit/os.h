// The few operating-system objects the filter kit needs: locks, events, a worker thread
// with a synchronous request/reply protocol, and the filter mutex of the video filters.
#pragma once

#include <atomic>
#include <cstdint>

#include "win/sync.h"
#include "win/types.h"

namespace vtl::filterkit {
namespace OS {

constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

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
  CriticalSection();
  ~CriticalSection() override;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  bool lock(uint32_t) override;  // the timeout is ignored
  void unlock() override;

 private:
  CRITICAL_SECTION* cs_;
};

class Mutex : public Lockable {
 public:
  Mutex();
  ~Mutex() override;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  bool lock(uint32_t timeout_ms) override;
  void unlock() override;
  bool timed_out() const override { return timed_out_.load(std::memory_order_relaxed); }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
  // Written by whichever thread waited last, which need not hold the object: atomic.
  std::atomic<bool> timed_out_{false};
};

class Event : public Lockable {
 public:
  explicit Event(bool manual_reset);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool lock(uint32_t timeout_ms) override;
  void unlock() override {}
  bool timed_out() const override { return timed_out_.load(std::memory_order_relaxed); }
  void set();
  void reset();
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
  // Written by whichever thread waited last, which need not hold the object: atomic.
  std::atomic<bool> timed_out_{false};
};

class ScopedLock {
 public:
  explicit ScopedLock(Lockable& l, uint32_t timeout_ms = INFINITE_WAIT) : l_(l) { l_.lock(timeout_ms); }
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
  static unsigned thread_proc(void* self);
  CriticalSection state_lock_;
  std::atomic<HANDLE> thread_{nullptr};
  Event request_{true};
  Event reply_{false};
  std::atomic<int32_t> request_code_{0};
  std::atomic<int32_t> reply_value_{0};
};

}  // namespace OS
}  // namespace vtl::filterkit
