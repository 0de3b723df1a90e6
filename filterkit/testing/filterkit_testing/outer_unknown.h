// The outer object of an aggregation test: it answers no interface and counts the references
// an aggregated filter hands to it.
#pragma once

#include <atomic>

#include "dshow/dshow.h"

namespace fktest {

struct OuterUnknown : IUnknown {
  std::atomic<LONG> refs{1};
  virtual ~OuterUnknown() = default;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
};

}  // namespace fktest
