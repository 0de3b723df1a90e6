// A graph clock for tests of the live devices' time stamps.
#pragma once

#include <atomic>

#include "dshow/dshow.h"
#include "dshow/com_object.h"

namespace vtl::devices_testing {

// A clock that moves only when it is read, each reading one step later. A live device waits for
// its buffer's time on the graph clock and drops what it missed when its thread was held back
// longer than a buffer; on this clock the time it waits for comes however long its thread is
// kept from running, so a test of its stream does not depend on how busy the machine is.
// With a jump, the first reading at or after `jump_at` is `jump` later still: the device's
// thread finds itself that far behind, as when the machine kept it from running.
class SteppingClock final : public vtl::dshow::ComObject<IReferenceClock, IID_IReferenceClock> {
 public:
  explicit SteppingClock(REFERENCE_TIME step, REFERENCE_TIME jump_at = -1, REFERENCE_TIME jump = 0)
      : step_(step), jump_at_(jump_at), jump_(jump) {}
  HRESULT GetTime(REFERENCE_TIME* time) override {
    if (!time) return E_POINTER;
    REFERENCE_TIME t = now_ += step_;
    if (jump_at_ >= 0 && t >= jump_at_ && !jumped_.exchange(true)) t = now_ += jump_;
    *time = t;
    return S_OK;
  }
  HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT Unadvise(DWORD_PTR) override { return S_FALSE; }

 private:
  const REFERENCE_TIME step_, jump_at_, jump_;
  std::atomic<REFERENCE_TIME> now_{0};
  std::atomic<bool> jumped_{false};
};

// Makes `graph` run on a stepping clock of 5 ms a reading (well under any device's buffer),
// with the jump given. A device short of its buffer's time sleeps for the time missing, in real
// time: with readings 5 ms apart it sleeps about ten times a 100 ms buffer's length before the
// buffer is due. A stream that only has to come back unbroken takes a longer step
// (`UseLongSteppingClock`).
inline HRESULT UseSteppingClock(IUnknown* graph, REFERENCE_TIME jump_at = -1, REFERENCE_TIME jump = 0,
                                REFERENCE_TIME step = 50000) {
  ComPtr<IMediaFilter> filter;
  HRESULT hr = graph->QueryInterface(IID_IMediaFilter, filter.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IReferenceClock> clock{new SteppingClock(step, jump_at, jump), false};
  return filter->SetSyncSource(clock.get());
}

// A stepping clock of 50 ms a reading, half the devices' default buffer of 100 ms: a device
// sleeps about half a buffer's length for each, and however late its reading comes (one step
// past the buffer's time, a stray reading by another filter one more) it is still within a
// buffer of it, so nothing is dropped.
inline HRESULT UseLongSteppingClock(IUnknown* graph) { return UseSteppingClock(graph, -1, 0, 500000); }

}  // namespace vtl::devices_testing
