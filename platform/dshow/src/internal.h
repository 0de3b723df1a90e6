// Creators of the platform's classes, registered with CoRegisterClass in registration.cpp.
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "dshow/com_object.h"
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

// The filter that owns a pin (one reference), or null.
inline ComPtr<IBaseFilter> OwnerOf(IPin* pin) {
  ComPtr<IBaseFilter> f;
  PIN_INFO info{};
  if (pin && SUCCEEDED(pin->QueryPinInfo(&info))) f.attach(info.pFilter);
  return f;
}

// A filter's pins (one reference each); none for a null filter.
inline std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> e;
  if (!f || FAILED(f->EnumPins(e.put())) || !e) return pins;
  IPin* p = nullptr;
  ULONG got = 0;
  while (e->Next(1, &p, &got) == S_OK && got == 1) pins.emplace_back(p, false);
  return pins;
}

inline PIN_DIRECTION DirectionOf(IPin* p) {
  PIN_DIRECTION d = PINDIR_INPUT;
  p->QueryDirection(&d);
  return d;
}

}  // namespace vtl::dshow
