// Creators of the platform's classes, registered with CoRegisterClass in registration.cpp.
#pragma once

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "dshow/interfaces.h"

namespace vtl::dshow {

// An enumerator over a snapshot of counted items (pins, filters): holds a reference on each
// item for its own lifetime and hands out another with every item it returns.
template <class IEnum, class Item, const IID& kIid>
class SnapshotEnumerator final : public IEnum {
 public:
  explicit SnapshotEnumerator(std::vector<Item*> items, size_t pos = 0) : items_(std::move(items)), pos_(pos) {
    for (Item* i : items_) i->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == kIid) {
      AddRef();
      *ppv = static_cast<IEnum*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Next(ULONG count, Item** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && pos_ < items_.size()) {
      out[n] = items_[pos_++];
      out[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    if (pos_ + count > items_.size()) {
      pos_ = items_.size();
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnum** out) override {
    if (!out) return E_POINTER;
    *out = new SnapshotEnumerator(items_, pos_);
    return S_OK;
  }

 private:
  ~SnapshotEnumerator() {
    for (Item* i : items_) i->Release();
  }
  std::atomic<ULONG> refs_{1};
  std::vector<Item*> items_;
  size_t pos_;
};

HRESULT CreateSystemClock(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateCaptureGraphBuilder(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateSystemDeviceEnum(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateInfTee(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateNullRenderer(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateFileWriter(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreatePcmConverter(IUnknown* outer, REFIID riid, void** ppv);

// Creates a filter object and hands out the requested interface (helper for the creators).
template <class T, class... Args>
HRESULT CreateFilterObject(IUnknown* outer, REFIID riid, void** ppv, Args&&... args) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  T* obj = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!obj) return E_OUTOFMEMORY;
  HRESULT hr = obj->QueryInterface(riid, ppv);
  obj->Release();
  return hr;
}

}  // namespace vtl::dshow
