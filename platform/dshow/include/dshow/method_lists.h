// Declaration lists of the interface methods that every family's samples and pins implement
// in the same words. Each expands, inside a class body, to the overriding declarations only;
// the class still writes its own bodies, so a family keeps its behaviour and only the list
// lives once. IDispatch without type information is the exception: its answers are the same
// everywhere, so the bodies come with it.
#pragma once

#include "dshow/interfaces.h"
#include "dshow/ole.h"

// IUnknown, for a class that counts its own references.
#define VTL_DECLARE_IUNKNOWN                                \
  HRESULT QueryInterface(REFIID riid, void** ppv) override; \
  ULONG AddRef() override;                                  \
  ULONG Release() override

// IMediaSample2 without IUnknown: the buffer, its times, flags and properties.
#define VTL_DECLARE_IMEDIASAMPLE2                                        \
  HRESULT GetPointer(BYTE** buffer) override;                            \
  LONG GetSize() override;                                               \
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override; \
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override; \
  HRESULT IsSyncPoint() override;                                        \
  HRESULT SetSyncPoint(BOOL sync) override;                              \
  HRESULT IsPreroll() override;                                          \
  HRESULT SetPreroll(BOOL preroll) override;                             \
  LONG GetActualDataLength() override;                                   \
  HRESULT SetActualDataLength(LONG length) override;                     \
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override;                     \
  HRESULT SetMediaType(AM_MEDIA_TYPE* mt) override;                      \
  HRESULT IsDiscontinuity() override;                                    \
  HRESULT SetDiscontinuity(BOOL discontinuity) override;                 \
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* stop) override;        \
  HRESULT SetMediaTime(LONGLONG* start, LONGLONG* stop) override;        \
  HRESULT GetProperties(DWORD size, BYTE* properties) override;          \
  HRESULT SetProperties(DWORD size, const BYTE* properties) override

// IPin's stream control: end of stream, flushes and segments.
#define VTL_DECLARE_IPIN_STREAM_CONTROL \
  HRESULT EndOfStream() override;       \
  HRESULT BeginFlush() override;        \
  HRESULT EndFlush() override;          \
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override

// IPin's stream control on an output pin: stream events come from upstream into an input pin,
// never into an output pin.
#define VTL_OUTPUT_PIN_STREAM_CONTROL                     \
  HRESULT EndOfStream() override { return E_UNEXPECTED; } \
  HRESULT BeginFlush() override { return E_UNEXPECTED; }  \
  HRESULT EndFlush() override { return E_UNEXPECTED; }    \
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_UNEXPECTED; }

// IMemInputPin without ReceiveCanBlock, whose answer is often written in place.
#define VTL_DECLARE_IMEMINPUTPIN                                              \
  HRESULT GetAllocator(IMemAllocator** allocator) override;                   \
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override; \
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;     \
  HRESULT Receive(IMediaSample* sample) override;                             \
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override

// The streaming hooks of a BaseInputPin that handles every stream event itself.
#define VTL_DECLARE_INPUT_PIN_STREAM_HOOKS          \
  HRESULT OnReceive(IMediaSample* sample) override; \
  HRESULT OnEndOfStream() override;                 \
  HRESULT OnBeginFlush() override;                  \
  HRESULT OnEndFlush() override;                    \
  HRESULT OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override

// IDispatch of an object that offers no type information and no late-bound calls.
#define VTL_IDISPATCH_WITHOUT_TYPE_INFO                                                        \
  HRESULT GetTypeInfoCount(UINT* count) override {                                             \
    if (!count) return E_POINTER;                                                              \
    *count = 0;                                                                                \
    return S_OK;                                                                               \
  }                                                                                            \
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }                  \
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; } \
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

// IUnknown of an object whose extra interfaces answer through its base (a filter or pin
// with a control interface of its own): one identity, one count.
#define VTL_FORWARD_IUNKNOWN(Base)                                                                     \
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return Base::QueryInterface(riid, ppv); } \
  ULONG AddRef() override { return Base::AddRef(); }                                                   \
  ULONG Release() override { return Base::Release(); }
