// A device's IAMExtTransport when all it reports is its input signal: every tape-transport
// call answers E_NOTIMPL and the device supplies GetTransportBasicParameters (and IUnknown).
#pragma once

#include "dshow/interfaces.h"

namespace vtl::dshow {

// Gives a device a stateless base that refuses the transport calls with a failure code, so they
// need no lock and no order among themselves. The parameters are unnamed because none is read:
// pointers are neither checked nor written, and a null one gets the same E_NOTIMPL as a good one.
// A caller must therefore test the result before using an output variable, which still holds
// whatever it held before the call.
class SignalOnlyTransport : public IAMExtTransport {
 public:
  HRESULT GetCapability(LONG, LONG*, double*) override { return E_NOTIMPL; }
  HRESULT put_MediaState(LONG) override { return E_NOTIMPL; }
  HRESULT get_MediaState(LONG*) override { return E_NOTIMPL; }
  HRESULT put_LocalControl(LONG) override { return E_NOTIMPL; }
  HRESULT get_LocalControl(LONG*) override { return E_NOTIMPL; }
  HRESULT GetStatus(LONG, LONG*) override { return E_NOTIMPL; }
  // Only the setter is refused here; its reading counterpart is left to the derived device, so the
  // basic parameters can be queried but not changed through this class.
  HRESULT SetTransportBasicParameters(LONG, LONG, LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT GetTransportVideoParameters(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT SetTransportVideoParameters(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT GetTransportAudioParameters(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT SetTransportAudioParameters(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT put_Mode(LONG) override { return E_NOTIMPL; }
  HRESULT get_Mode(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Rate(double) override { return E_NOTIMPL; }
  HRESULT get_Rate(double*) override { return E_NOTIMPL; }
  HRESULT GetChase(LONG*, LONG*, HEVENT*) override { return E_NOTIMPL; }
  // The event handle is neither kept nor signalled, so a caller that ignores the failure and waits
  // on it gets no wake-up from here.
  HRESULT SetChase(LONG, LONG, HEVENT) override { return E_NOTIMPL; }
  HRESULT GetBump(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT SetBump(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_AntiClogControl(LONG*) override { return E_NOTIMPL; }
  HRESULT put_AntiClogControl(LONG) override { return E_NOTIMPL; }
  HRESULT GetEditPropertySet(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT SetEditPropertySet(LONG*, LONG) override { return E_NOTIMPL; }
  HRESULT GetEditProperty(LONG, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT SetEditProperty(LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_EditStart(LONG*) override { return E_NOTIMPL; }
  HRESULT put_EditStart(LONG) override { return E_NOTIMPL; }
};

}  // namespace vtl::dshow
