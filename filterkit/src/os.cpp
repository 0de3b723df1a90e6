/*
 * Wraps Win32 locks, events and a worker thread that answers one request at a time. A caller's
 * call() stores a code, signals the worker and blocks; the worker's run() takes the code through
 * get_request() and releases the caller with reply(). The lock() methods return true on timeout,
 * not on success.
 */
#include "filterkit/os.h"

#include "win/com.h"
#include "win/thread.h"

namespace vtl::filterkit {
namespace OS {

CriticalSection::CriticalSection() : cs_(new CRITICAL_SECTION) { InitializeCriticalSection(cs_); }
CriticalSection::~CriticalSection() {
  DeleteCriticalSection(cs_);
  delete cs_;
}
// Ignores the timeout and blocks until the section is entered, so the result is always false.
bool CriticalSection::lock(uint32_t) {
  EnterCriticalSection(cs_);
  return false;
}
void CriticalSection::unlock() { LeaveCriticalSection(cs_); }

Mutex::Mutex() : h_(CreateMutexA(nullptr, FALSE, nullptr)) {}
Mutex::~Mutex() {
  if (h_) CloseHandle(h_);
}
bool Mutex::lock(uint32_t timeout_ms) {
  const bool timed_out = WaitForSingleObject(h_, timeout_ms) == WAIT_TIMEOUT;
  timed_out_.store(timed_out, std::memory_order_relaxed);
  return timed_out;
}
void Mutex::unlock() { ReleaseMutex(h_); }

Event::Event(bool manual_reset) : h_(CreateEventA(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr)) {}
Event::~Event() {
  if (h_) CloseHandle(h_);
}
bool Event::lock(uint32_t timeout_ms) {
  const bool timed_out = WaitForSingleObject(h_, timeout_ms) == WAIT_TIMEOUT;
  timed_out_.store(timed_out, std::memory_order_relaxed);
  return timed_out;
}
void Event::set() { SetEvent(h_); }
void Event::reset() { ResetEvent(h_); }

ComInitScope::ComInitScope() { (void)CoInitialize(nullptr); }
ComInitScope::~ComInitScope() { CoUninitialize(); }

Thread::Thread() = default;

Thread::~Thread() { close(); }

bool Thread::create() {
  ScopedLock lk(state_lock_);
  if (thread_.load()) return false;
  uintptr_t h = _beginthreadex(nullptr, 0, &Thread::thread_proc, this, 0, nullptr);
  if (h == 0) return false;
  thread_.store(reinterpret_cast<HANDLE>(h));
  return true;
}

bool Thread::running() {
  ScopedLock lk(state_lock_);
  // Reports a held handle: it stays true after run() returns, until close().
  return thread_.load() != nullptr;
}

void Thread::close() {
  ScopedLock lk(state_lock_);
  HANDLE h = thread_.exchange(nullptr);
  if (h) {
    // Nothing here tells run() to finish, so it must already be returning or the wait never ends.
    WaitForSingleObject(h, INFINITE_WAIT);
    CloseHandle(h);
  }
}

int32_t Thread::call(int32_t code) {
  ScopedLock lk(state_lock_);
  if (!thread_.load()) return 0;
  // Stored before the signal, so the woken worker reads this code.
  request_code_.store(code);
  request_.set();
  reply_.lock(INFINITE_WAIT);
  request_code_.store(0);
  return reply_value_.load();
}

int32_t Thread::get_request() {
  request_.lock(INFINITE_WAIT);
  return request_code_.load();
}

void Thread::reply(int32_t value) {
  reply_value_.store(value);
  // Reset before releasing the caller; afterwards, it could erase the signal of the caller's next
  // request.
  request_.reset();
  reply_.set();
}

unsigned Thread::thread_proc(void* self) {
  ComInitScope com;
  return static_cast<unsigned>(static_cast<Thread*>(self)->run());
}

}  // namespace OS
}  // namespace vtl::filterkit
