// A test's stand-in for a filter: it is the filter the graph holds and answers IBaseFilter by
// passing each call to the filter it wraps, so a test writes only the interface it changes
// (its QueryInterface answers the filter interfaces with AnswersFilter, the rest its own way).
#pragma once

#include <atomic>
#include <utility>

#include "dshow/dshow.h"
#include "win/com.h"

namespace vtl::testing {

class WrappedFilter : public IBaseFilter {
 public:
  explicit WrappedFilter(ComPtr<IBaseFilter> real) : real_(std::move(real)) {}
  virtual ~WrappedFilter() = default;
  bool wraps_one() const { return static_cast<bool>(real_); }

  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetClassID(CLSID* c) override { return real_->GetClassID(c); }
  HRESULT Stop() override { return real_->Stop(); }
  HRESULT Pause() override { return real_->Pause(); }
  HRESULT Run(REFERENCE_TIME t) override { return real_->Run(t); }
  HRESULT GetState(DWORD ms, FILTER_STATE* s) override { return real_->GetState(ms, s); }
  HRESULT SetSyncSource(IReferenceClock* c) override { return real_->SetSyncSource(c); }
  HRESULT GetSyncSource(IReferenceClock** c) override { return real_->GetSyncSource(c); }
  HRESULT EnumPins(IEnumPins** e) override { return real_->EnumPins(e); }
  HRESULT FindPin(LPCWSTR id, IPin** p) override { return real_->FindPin(id, p); }
  HRESULT QueryFilterInfo(FILTER_INFO* i) override { return real_->QueryFilterInfo(i); }
  HRESULT JoinFilterGraph(IFilterGraph* g, LPCWSTR n) override { return real_->JoinFilterGraph(g, n); }
  HRESULT QueryVendorInfo(LPWSTR* v) override { return real_->QueryVendorInfo(v); }

 protected:
  // The interfaces every filter answers with itself: true (and a reference) for those.
  bool AnswersFilter(REFIID riid, void** ppv) {
    if (riid != IID_IUnknown && riid != IID_IBaseFilter && riid != IID_IMediaFilter && riid != IID_IPersist)
      return false;
    *ppv = static_cast<IBaseFilter*>(this);
    AddRef();
    return true;
  }
  ComPtr<IBaseFilter> real_;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace vtl::testing
