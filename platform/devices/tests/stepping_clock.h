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
class SteppingClock final : public vtl::dshow::ComObject<IReferenceClock, IID_IReferenceClock> {
 public:
  explicit SteppingClock(REFERENCE_TIME step) : step_(step) {}
  HRESULT GetTime(REFERENCE_TIME* time) override {
    if (!time) return E_POINTER;
    *time = now_ += step_;
    return S_OK;
  }
  HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT Unadvise(DWORD_PTR) override { return S_FALSE; }

 private:
  const REFERENCE_TIME step_;
  std::atomic<REFERENCE_TIME> now_{0};
};

// Makes `graph` run on a stepping clock of 5 ms a reading (well under any device's buffer).
inline HRESULT UseSteppingClock(IUnknown* graph) {
  ComPtr<IMediaFilter> filter;
  HRESULT hr = graph->QueryInterface(IID_IMediaFilter, filter.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IReferenceClock> clock{new SteppingClock(50000), false};
  return filter->SetSyncSource(clock.get());
}

}  // namespace vtl::devices_testing
