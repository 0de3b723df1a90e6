#include "filterkit/os.h"

#include <chrono>

#include "win/com.h"

namespace kelvocommon {
namespace OS {

namespace {
template <class Pred>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint32_t timeout_ms, Pred pred) {
  if (timeout_ms == INFINITE_WAIT) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
}
}  // namespace

bool KernelMutex::acquire(uint32_t timeout_ms) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(m_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (!wait_for(cv_, lk, timeout_ms, [&] { return depth_ == 0; })) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

bool KernelMutex::release() {
  std::unique_lock<std::mutex> lk(m_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  if (--depth_ == 0) {
    owner_ = std::thread::id{};
    lk.unlock();
    cv_.notify_one();
  }
  return true;
}

bool KernelMutex::owned_by_caller() const {
  std::lock_guard<std::mutex> lk(m_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void KernelEvent::set() {
  {
    std::lock_guard<std::mutex> lk(m_);
    set_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void KernelEvent::reset() {
  std::lock_guard<std::mutex> lk(m_);
  set_ = false;
}

bool KernelEvent::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lk(m_);
  if (!wait_for(cv_, lk, timeout_ms, [&] { return set_; })) return false;
  if (!manual_) set_ = false;
  return true;
}

bool signal_and_wait(KernelMutex* mutex, KernelEvent* event, uint32_t timeout_ms) {
  if (mutex) mutex->release();
  return event ? event->wait(timeout_ms) : false;
}

ComInitScope::ComInitScope() { (void)CoInitialize(nullptr); }
ComInitScope::~ComInitScope() { CoUninitialize(); }

Thread::Thread() = default;

Thread::~Thread() { close(); }

bool Thread::create() {
  ScopedLock lk(state_lock_);
  if (thread_) return false;
  try {
    thread_ = new std::thread(&Thread::thread_proc, this);
  } catch (...) {
    thread_ = nullptr;
    return false;
  }
  return true;
}

bool Thread::running() {
  ScopedLock lk(state_lock_);
  return thread_ != nullptr;
}

void Thread::close() {
  ScopedLock lk(state_lock_);
  std::thread* t = thread_;
  thread_ = nullptr;
  if (t) {
    if (t->joinable()) t->join();
    delete t;
  }
}

int32_t Thread::call(int32_t code) {
  ScopedLock lk(state_lock_);
  if (!thread_) return 0;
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
  request_.reset();
  reply_.set();
}

void Thread::thread_proc(Thread* self) {
  ComInitScope com;
  (void)self->run();
}

}  // namespace OS
}  // namespace kelvocommon
