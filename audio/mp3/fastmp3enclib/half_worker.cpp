/*
 * Hands one job at a time to a helper thread through a single slot guarded by mutex_. pending_
 * stays true from the hand-over until the job returns, so it both starts the helper and holds the
 * caller.
 */
#include "half_worker.h"

#include <sched.h>

#include <new>
#include <system_error>

namespace vtl::mp3 {

HalfWorker* HalfWorker::start() {
  HalfWorker* w = new (std::nothrow) HalfWorker;
  if (!w) return nullptr;
  try {
    w->thread_ = std::thread([w] { w->loop(); });
  } catch (const std::system_error&) {
    // thread_ was never assigned, so the destructor skips the join.
    delete w;
    return nullptr;
  }
  return w;
}

HalfWorker::~HalfWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HalfWorker::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stop_; });
    // Testing pending_ rather than stop_ lets a job already handed over run before the thread
    // exits.
    if (!pending_) return;
    void (*job)(void*) = job_;
    void* arg = arg_;
    lock.unlock();
    job(arg);
    lock.lock();
    pending_ = false;
    done_.notify_one();
  }
}

void HalfWorker::run_beside(void (*job)(void*), void* arg, void (*own)(void*), void* own_arg) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    arg_ = arg;
    pending_ = true;
  }
  wake_.notify_one();
  own(own_arg);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return !pending_; });
}

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace vtl::mp3
