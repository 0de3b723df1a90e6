// Small pieces shared by the platform's DV and AAC filters.
#pragma once

#include <new>

#include "dshow/base.h"

namespace vtl::devices {

// A copy of `data` delivered on `pin` as one sync-point sample with the given times; S_OK
// without delivering when the pin is not connected.
HRESULT DeliverCopy(vtl::dshow::BaseOutputPin* pin, const BYTE* data, LONG size, REFERENCE_TIME start,
                    REFERENCE_TIME stop, bool discontinuity);

// Keeps libavcodec and libavformat from printing: the library reports through results.
void QuietLibav();

// True when `mt` is the pin's own type `own`, or names it without a format block.
bool MatchesOwnType(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE& own);

// The class-registry creator of a filter that cannot be aggregated.
template <class Filter>
HRESULT CreateFilter(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* f = new (std::nothrow) Filter();
  if (!f) return E_OUTOFMEMORY;
  const HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();  // the filter is made with one reference
  return hr;
}

}  // namespace vtl::devices
