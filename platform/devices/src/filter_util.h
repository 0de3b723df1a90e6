// Small pieces shared by the platform's capture devices and DV filters.
#pragma once

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "dshow/base.h"

namespace vtl::devices {

// An input of a capture device's mixer: a pin that never connects but answers
// IAMAudioInputMixer for one input line. A device supplies the switch and the level; the tone
// controls no capture device here has are answered E_NOTIMPL.
class MixerLinePinBase : public vtl::dshow::BasePin, public IAMAudioInputMixer {
 public:
  MixerLinePinBase(vtl::dshow::BaseFilter* f, std::wstring name) : BasePin(f, PINDIR_INPUT, std::move(name)) {}
  VTL_FORWARD_IUNKNOWN(BasePin)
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

// An uncompressed video type with a VIDEOINFOHEADER in task memory, for the caller to free:
// fixed-size samples of `image` bytes, one every `interval` (100 ns units, above zero). When
// the block cannot be had the type comes without one, which no pin accepts.
AM_MEDIA_TYPE MakeVideoInfoType(const GUID& subtype, int width, int height, WORD bits, DWORD compression, DWORD image,
                                REFERENCE_TIME interval);

// A PCM type with a WAVEFORMATEX in task memory, for the caller to free (without one when it
// cannot be had, as above).
AM_MEDIA_TYPE MakePcmType(unsigned rate, WORD channels, WORD bits);

// The stream capabilities of one frame size offered as it is: no cropping or scaling, the
// given size granularity, frame interval range and bit rates.
VIDEO_STREAM_CONFIG_CAPS FixedSizeVideoCaps(LONG width, LONG height, LONG granularity, REFERENCE_TIME min_interval,
                                            REFERENCE_TIME max_interval, int64_t min_bps, int64_t max_bps);

// IAMBufferNegotiation of an audio capture pin on `Pin` (a push source pin): a suggestion is
// taken while the pin is unconnected and sizes the buffers the pin asks for.
template <class Pin>
class BufferNegotiatingPin : public Pin, public IAMBufferNegotiation {
 public:
  using Pin::Pin;

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Pin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return Pin::AddRef(); }
  ULONG Release() override { return Pin::Release(); }
  HRESULT QueryPinInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMBufferNegotiation)
      return vtl::dshow::GetInterface(static_cast<IAMBufferNegotiation*>(this), ppv);
    return Pin::QueryPinInterface(riid, ppv);
  }

  HRESULT SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* p) override {
    if (!p) return E_POINTER;
    if (this->IsConnected()) return VFW_E_ALREADY_CONNECTED;
    suggested_ = *p;
    return S_OK;
  }
  HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* p) override {
    if (!p) return E_POINTER;
    if (!this->IsConnected() || !this->allocator()) return VFW_E_NOT_CONNECTED;
    return this->allocator()->GetProperties(p);
  }

 protected:
  // Buffers for PCM of `wf`: of the suggested size, else a tenth of a second, in whole blocks;
  // the suggested count, else at least 4; the suggested alignment and prefix where given.
  void DecidePcmBuffers(const WAVEFORMATEX& wf, ALLOCATOR_PROPERTIES* p) const {
    const LONG align = std::max<LONG>(wf.nBlockAlign, 1);
    LONG bytes = suggested_.cbBuffer > 0 ? suggested_.cbBuffer : static_cast<LONG>(wf.nAvgBytesPerSec / 10);
    bytes = std::max<LONG>(bytes - bytes % align, align);
    p->cbBuffer = std::max(p->cbBuffer, bytes);
    p->cBuffers = std::max<LONG>(p->cBuffers, suggested_.cBuffers > 0 ? suggested_.cBuffers : 4);
    if (p->cbAlign <= 0) p->cbAlign = suggested_.cbAlign > 0 ? suggested_.cbAlign : 1;
    if (suggested_.cbPrefix > 0) p->cbPrefix = suggested_.cbPrefix;
  }

 private:
  ALLOCATOR_PROPERTIES suggested_{-1, -1, -1, -1};
};

// IKsPropertySet of a capture pin: the pin category is the only property, read-only.
HRESULT GetPinCategory(const GUID& category, REFGUID set, DWORD id, void* data, DWORD size, DWORD* returned);
HRESULT QueryPinCategorySupport(REFGUID set, DWORD id, DWORD* support);

// A capture device's output pin: a push source answering IKsPropertySet with its pin category
// (nothing can be set), IAMStreamConfig, whose calls the device's pin answers, and
// IAMStreamControl, whose stop "now" ends the pin's stream while the graph still runs.
class CaptureSourcePin : public vtl::dshow::PushSourcePin,
                         public IAMStreamConfig,
                         public IKsPropertySet,
                         public IAMStreamControl {
 public:
  CaptureSourcePin(vtl::dshow::BaseFilter* filter, std::wstring name, const GUID& category)
      : PushSourcePin(filter, std::move(name)), category_(category) {}

  VTL_FORWARD_IUNKNOWN(BasePin)
  HRESULT QueryPinInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMStreamConfig) return vtl::dshow::GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    if (riid == IID_IKsPropertySet) return vtl::dshow::GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_IAMStreamControl) return vtl::dshow::GetInterface(static_cast<IAMStreamControl*>(this), ppv);
    return PushSourcePin::QueryPinInterface(riid, ppv);
  }

  // Only a stop at once (no time) is offered: the capture goes on until the filter stops.
  HRESULT StartAt(const REFERENCE_TIME*, DWORD) override { return E_NOTIMPL; }
  HRESULT StopAt(const REFERENCE_TIME* stop, BOOL, DWORD) override {
    if (stop) return E_NOTIMPL;
    RequestEndOfStream();
    return S_OK;
  }
  HRESULT GetInfo(AM_STREAM_INFO* info) override {
    if (!info) return E_POINTER;
    *info = AM_STREAM_INFO{0, 0, 0, 0, AM_STREAM_INFO_STARTED | (end_requested() ? AM_STREAM_INFO_STOP_DEFINED : 0u)};
    return S_OK;
  }

  HRESULT Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
  HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) override {
    return GetPinCategory(category_, set, id, data, size, returned);
  }
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    return QueryPinCategorySupport(set, id, support);
  }

 protected:
  // One sleep of a pin waiting for the stream time `due`, the stream time being `now`: to the
  // due time rounded up to the millisecond (so that it does not end just short of it and sleep
  // again), but no longer than 100 ms, so that a change of state, a stall or a loss is seen
  // within a frame or a buffer. Every wake-up costs a system call and a switch of thread.
  // False when a stop or the end of the stream is asked for.
  bool SleepTowards(REFERENCE_TIME due, REFERENCE_TIME now) {
    constexpr REFERENCE_TIME kMaxWaitMs = 100;
    return SleepUntilStopped(
        static_cast<uint32_t>(std::clamp<REFERENCE_TIME>((due - now + 9999) / 10000, 1, kMaxWaitMs)));
  }

 private:
  const GUID category_;
};

// The class-registry creator of a filter that cannot be aggregated.
template <class Filter>
HRESULT CreateFilter(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::dshow::CreatePlainObject<Filter>(outer, riid, ppv);
}

}  // namespace vtl::devices
