// The system reference clock: monotonic time in 100 ns units, with one-shot and periodic
// advises served by a worker thread that starts on the first advise.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dshow/base.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

// Keeps a table of pending advises and a worker that signals them when due. AdviseTime and
// AdvisePeriodic reduce their arguments to an Advise entry, which Add stores under a new cookie
// before waking the worker; Loop then signals what is due and sleeps until the nearest remaining
// time. m_ guards the table, the last reported time and the quit flag, and the worker holds it
// except while waiting.
class SystemClock final : public ComObject<IReferenceClock, IID_IReferenceClock> {
 public:
  HRESULT GetTime(REFERENCE_TIME* time) override {
    if (!time) return E_POINTER;
    ScopedLock l(m_);
    REFERENCE_TIME now = MonotonicNow();
    // Never report the same time twice in a row: S_FALSE says the clock did not advance.
    HRESULT hr = S_OK;
    // A reading below last_ is raised to it: with last_ at 500, a reading of 480 returns 500 and
    // S_FALSE.
    if (now <= last_) {
      now = last_;
      hr = S_FALSE;
    }
    last_ = now;
    *time = now;
    return hr;
  }

  HRESULT AdviseTime(REFERENCE_TIME base_time, REFERENCE_TIME stream_time, HEVENT event, DWORD_PTR* cookie) override {
    if (!cookie) return E_POINTER;
    if (!event) return E_INVALIDARG;
    if (base_time < 0 || stream_time < 0 || base_time + stream_time <= 0) return E_INVALIDARG;
    return Add(Advise{base_time + stream_time, 0, ClockEvent::FromHandle(event)}, cookie);
  }

  HRESULT AdvisePeriodic(REFERENCE_TIME start_time, REFERENCE_TIME period, HSEMAPHORE semaphore,
                         DWORD_PTR* cookie) override {
    if (!cookie) return E_POINTER;
    if (!semaphore || start_time < 0 || period <= 0) return E_INVALIDARG;
    return Add(Advise{start_time, period, ClockEvent::FromHandle(semaphore)}, cookie);
  }

  HRESULT Unadvise(DWORD_PTR cookie) override {
    ScopedLock l(m_);
    // A one-shot advise that has fired is already gone, so its cookie gives S_FALSE.
    return advises_.erase(cookie) ? S_OK : S_FALSE;
  }

 private:
  struct Advise {
    REFERENCE_TIME due;
    REFERENCE_TIME period;
    ClockEvent* event;
  };

  // m_ is released before the join because the worker must take it again to leave its wait and see
  // quit_.
  ~SystemClock() override {
    {
      ScopedLock l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  HRESULT Add(Advise a, DWORD_PTR* cookie) {
    ScopedLock l(m_);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { Loop(); });
      } catch (...) {
        return E_OUTOFMEMORY;
      }
    }
    DWORD_PTR c = next_++;
    advises_[c] = a;
    *cookie = c;
    // The worker may be sleeping towards a later time than the new entry's, so it must look again.
    cv_.notify_all();
    return S_OK;
  }

  void Loop() {
    std::unique_lock<std::mutex> l(m_);
    while (!quit_) {
      REFERENCE_TIME now = MonotonicNow();
      REFERENCE_TIME next = INT64_MAX;
      for (auto it = advises_.begin(); it != advises_.end();) {
        Advise& a = it->second;
        if (a.due <= now) {
          a.event->Set();
          if (a.period > 0) {
            // Moves to the first due time after now, so missed periods give one signal, not
            // several: due 100, period 50 and now 230 add 50 * (130 / 50 + 1) = 150, giving 250.
            a.due += a.period * ((now - a.due) / a.period + 1);
          } else {
            it = advises_.erase(it);
            continue;
          }
        }
        next = std::min(next, a.due);
        ++it;
      }
      if (next == INT64_MAX) {
        cv_.wait(l);
      } else {
        // Turns 100 ns units into microseconds, rounded up: 25 units wait 3 us. Without the + 1,
        // fewer than 10 units would give a zero wait and a busy loop.
        cv_.wait_for(l, std::chrono::microseconds((next - now) / 10 + 1));
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  REFERENCE_TIME last_ = 0;
  std::map<DWORD_PTR, Advise> advises_;
  DWORD_PTR next_ = 1;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace

HRESULT CreateSystemClock(IUnknown* outer, REFIID riid, void** ppv) {
  return CreatePlainObject<SystemClock>(outer, riid, ppv);
}

}  // namespace vtl::dshow
