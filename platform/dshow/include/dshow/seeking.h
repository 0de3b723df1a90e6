// Seeking on a transform's output pin: the pin has no position of its own, so every
// IMediaSeeking call goes to the seeking interface of the pin feeding the filter.
#pragma once

#include "dshow/interfaces.h"
#include "dshow/types.h"

namespace vtl::dshow {

// Derive the output pin from UpstreamSeeking (instead of IMediaSeeking) and answer
// upstream_seeking(); the pin's own QueryInterface, AddRef and Release serve the interface.
// Without an upstream interface each call answers the result given to the constructor.
class UpstreamSeeking : public IMediaSeeking {
 public:
  HRESULT GetCapabilities(DWORD* caps) override { return Forward(&IMediaSeeking::GetCapabilities, caps); }
  HRESULT CheckCapabilities(DWORD* caps) override { return Forward(&IMediaSeeking::CheckCapabilities, caps); }
  HRESULT IsFormatSupported(const GUID* format) override { return Forward(&IMediaSeeking::IsFormatSupported, format); }
  HRESULT QueryPreferredFormat(GUID* format) override { return Forward(&IMediaSeeking::QueryPreferredFormat, format); }
  HRESULT GetTimeFormat(GUID* format) override { return Forward(&IMediaSeeking::GetTimeFormat, format); }
  HRESULT IsUsingTimeFormat(const GUID* format) override { return Forward(&IMediaSeeking::IsUsingTimeFormat, format); }
  HRESULT SetTimeFormat(const GUID* format) override { return Forward(&IMediaSeeking::SetTimeFormat, format); }
  HRESULT GetDuration(LONGLONG* duration) override { return Forward(&IMediaSeeking::GetDuration, duration); }
  HRESULT GetStopPosition(LONGLONG* stop) override { return Forward(&IMediaSeeking::GetStopPosition, stop); }
  HRESULT GetCurrentPosition(LONGLONG* current) override {
    return Forward(&IMediaSeeking::GetCurrentPosition, current);
  }
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                            const GUID* source_format) override {
    return Forward(&IMediaSeeking::ConvertTimeFormat, target, target_format, source, source_format);
  }
  HRESULT SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) override {
    return Forward(&IMediaSeeking::SetPositions, current, current_flags, stop, stop_flags);
  }
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override {
    return Forward(&IMediaSeeking::GetPositions, current, stop);
  }
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
    return Forward(&IMediaSeeking::GetAvailable, earliest, latest);
  }
  HRESULT SetRate(double rate) override { return Forward(&IMediaSeeking::SetRate, rate); }
  HRESULT GetRate(double* rate) override { return Forward(&IMediaSeeking::GetRate, rate); }
  HRESULT GetPreroll(LONGLONG* preroll) override { return Forward(&IMediaSeeking::GetPreroll, preroll); }

 protected:
  explicit UpstreamSeeking(HRESULT no_upstream = VFW_E_WRONG_STATE) : no_upstream_(no_upstream) {}
  ~UpstreamSeeking() = default;
  UpstreamSeeking(const UpstreamSeeking&) = delete;
  UpstreamSeeking& operator=(const UpstreamSeeking&) = delete;

  // The upstream pin's seeking interface (not counted: the input pin holds it), or null.
  virtual IMediaSeeking* upstream_seeking() = 0;

 private:
  template <class... Params, class... Args>
  HRESULT Forward(HRESULT (IMediaSeeking::*call)(Params...), Args... args) {
    IMediaSeeking* s = upstream_seeking();
    return s ? (s->*call)(args...) : no_upstream_;
  }

  HRESULT no_upstream_;
};

}  // namespace vtl::dshow
