// Small pieces shared by the platform's DV and AAC filters.
#pragma once

#include <new>
#include <string>
#include <utility>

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

// An input of a capture device's mixer: a pin that never connects but answers
// IAMAudioInputMixer for one input line. A device supplies the switch and the level; the tone
// controls no capture device here has are answered E_NOTIMPL.
class MixerLinePinBase : public vtl::dshow::BasePin, public IAMAudioInputMixer {
 public:
  MixerLinePinBase(vtl::dshow::BaseFilter* f, std::wstring name)
      : BasePin(f, PINDIR_INPUT, std::move(name)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return BasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }
  HRESULT QueryPinInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMAudioInputMixer) return vtl::dshow::GetInterface(static_cast<IAMAudioInputMixer*>(this), ppv);
    return BasePin::QueryPinInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return VFW_E_TYPE_NOT_ACCEPTED; }

  HRESULT put_Mono(BOOL) override { return E_NOTIMPL; }
  HRESULT get_Mono(BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Pan(double) override { return E_NOTIMPL; }
  HRESULT get_Pan(double*) override { return E_NOTIMPL; }
  HRESULT put_Loudness(BOOL) override { return E_NOTIMPL; }
  HRESULT get_Loudness(BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Treble(double) override { return E_NOTIMPL; }
  HRESULT get_Treble(double*) override { return E_NOTIMPL; }
  HRESULT get_TrebleRange(double*) override { return E_NOTIMPL; }
  HRESULT put_Bass(double) override { return E_NOTIMPL; }
  HRESULT get_Bass(double*) override { return E_NOTIMPL; }
  HRESULT get_BassRange(double*) override { return E_NOTIMPL; }
};

// IKsPropertySet of a capture pin: the pin category is the only property, read-only.
HRESULT GetPinCategory(const GUID& category, REFGUID set, DWORD id, void* data, DWORD size, DWORD* returned);
HRESULT QueryPinCategorySupport(REFGUID set, DWORD id, DWORD* support);

// The class-registry creator of a filter that cannot be aggregated.
template <class Filter>
HRESULT CreateFilter(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::dshow::CreatePlainObject<Filter>(outer, riid, ppv);
}

}  // namespace vtl::devices
