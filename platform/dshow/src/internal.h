// Creators of the platform's classes, registered with CoRegisterClass in registration.cpp.
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "dshow/enumerator.h"
#include "dshow/interfaces.h"

namespace vtl::dshow {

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
