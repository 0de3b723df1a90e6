// The media graph interfaces: abstract classes over IUnknown with their operations in the
// platform's slot order, and their interface identifiers with the public values.
#pragma once

#include "dshow/guids.h"
#include "dshow/ole.h"
#include "dshow/types.h"

// Pastes the interface name onto an IID_ prefix, so the IPin row defines IID_IPin. It is undefined
// again after the table, which keeps the helper out of the including sources.
#define VTL_DS_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  VTL_DEFINE_GUID(IID_##name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

// The rows from here to IMediaEventEx differ in the first field alone: 0x56A86891 is IPin and
// 0x56A86892 is IEnumPins. One wrong digit still compiles, but makes QueryInterface ask for a
// different interface.
VTL_DS_IID(IPin, 0x56A86891, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IEnumPins, 0x56A86892, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IEnumFilters, 0x56A86893, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IBaseFilter, 0x56A86895, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IReferenceClock, 0x56A86897, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMediaFilter, 0x56A86899, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMediaSample, 0x56A8689A, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMemAllocator, 0x56A8689C, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMemInputPin, 0x56A8689D, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IFilterGraph, 0x56A8689F, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMediaEventSink, 0x56A868A2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IQualityControl, 0x56A868A5, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IGraphBuilder, 0x56A868A9, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMediaControl, 0x56A868B1, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IBasicAudio, 0x56A868B3, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IVideoWindow, 0x56A868B4, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IBasicVideo, 0x56A868B5, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMediaEvent, 0x56A868B6, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IMediaEventEx, 0x56A868C0, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
VTL_DS_IID(IEnumMediaTypes, 0x89C31040, 0x846B, 0x11CE, 0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
VTL_DS_IID(IMediaSeeking, 0x36B73880, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
VTL_DS_IID(IMediaSample2, 0x36B73884, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
VTL_DS_IID(ICreateDevEnum, 0x29840822, 0x5B84, 0x11D0, 0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
VTL_DS_IID(ICaptureGraphBuilder2, 0x93E5A4E0, 0x2D50, 0x11D2, 0xAB, 0xFA, 0x00, 0xA0, 0xC9, 0xC6, 0xE3, 0x8D);
VTL_DS_IID(IAMCopyCaptureFileProgress, 0x670D1D20, 0xA068, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
VTL_DS_IID(IFileSinkFilter, 0xA2104830, 0x7C70, 0x11CF, 0x8B, 0xCE, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
VTL_DS_IID(IFileSinkFilter2, 0x00855B90, 0xCE1B, 0x11D0, 0xBD, 0x4F, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
VTL_DS_IID(IAMStreamConfig, 0xC6E13340, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
VTL_DS_IID(IAMVideoCompression, 0xC6E13343, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
VTL_DS_IID(IAMDroppedFrames, 0xC6E13344, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
VTL_DS_IID(IAMCrossbar, 0xC6E13380, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
VTL_DS_IID(IAMStreamControl, 0x36B73881, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
VTL_DS_IID(IAMBufferNegotiation, 0x56ED71A0, 0xAF5F, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
VTL_DS_IID(IAMAudioInputMixer, 0x54C39221, 0x8380, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
VTL_DS_IID(IAMVfwCaptureDialogs, 0xD8D715A0, 0x6E5E, 0x11D0, 0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5);
VTL_DS_IID(IAMGraphStreams, 0x632105FA, 0x072E, 0x11D3, 0x8A, 0xF9, 0x00, 0xC0, 0x4F, 0xB6, 0xBD, 0x3D);
VTL_DS_IID(IAMTimecodeReader, 0x9B496CE1, 0x811B, 0x11CF, 0x8C, 0x77, 0x00, 0xAA, 0x00, 0x6B, 0x68, 0x14);
VTL_DS_IID(IAMTimecodeDisplay, 0x9B496CE2, 0x811B, 0x11CF, 0x8C, 0x77, 0x00, 0xAA, 0x00, 0x6B, 0x68, 0x14);
VTL_DS_IID(IAMExtDevice, 0xB5730A90, 0x1A2C, 0x11CF, 0x8C, 0x23, 0x00, 0xAA, 0x00, 0x6B, 0x68, 0x14);
VTL_DS_IID(IAMExtTransport, 0xA03CD5F0, 0x3045, 0x11CF, 0x8C, 0x44, 0x00, 0xAA, 0x00, 0x6B, 0x68, 0x14);
VTL_DS_IID(IAMTuner, 0x211A8761, 0x03AC, 0x11D1, 0x8D, 0x13, 0x00, 0xAA, 0x00, 0xBD, 0x83, 0x39);
VTL_DS_IID(IAMTVTuner, 0x211A8766, 0x03AC, 0x11D1, 0x8D, 0x13, 0x00, 0xAA, 0x00, 0xBD, 0x83, 0x39);
VTL_DS_IID(IIPDVDec, 0xB8E8BD60, 0x0BFE, 0x11D0, 0xAF, 0x91, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42);
VTL_DS_IID(IVMRFilterConfig, 0x9E5530C5, 0x7034, 0x48B4, 0xBB, 0x46, 0x0B, 0x8A, 0x6E, 0xFC, 0x8E, 0x36);
VTL_DS_IID(IVMRMixerBitmap, 0x1E673275, 0x0257, 0x40AA, 0xAF, 0x20, 0x7C, 0x60, 0x8D, 0x4A, 0x04, 0x28);
#undef VTL_DS_IID

// The interfaces name each other in circles (a filter hands out pins, pin and filter records point
// back), so no order of definitions would do without these. Pointers need no complete type.
struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IBaseFilter;
struct IFilterGraph;
struct IGraphBuilder;
struct IMediaSample;
struct IFileSinkFilter;

// ---------------------------------------------------------------------------------------
// Clock

// Time in 100 ns units on a monotonic clock. An advise event is a handle made by
// dshow::CreateClockEvent (see dshow/runtime.h); the clock signals it when the time comes.
struct IReferenceClock : public IUnknown {
  // One second is 10,000,000 units. The origin is the clock's own, so differences between two
  // readings carry the meaning.
  virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
  // A one-shot request, due when the clock reaches base_time plus stream_time: base 50,000,000 and
  // stream 10,000,000 fall due at a reading of 60,000,000. The base is normally the start value a
  // filter got in IMediaFilter::Run.
  virtual HRESULT AdviseTime(REFERENCE_TIME base_time, REFERENCE_TIME stream_time, HEVENT event, DWORD_PTR* cookie) = 0;
  // Takes a semaphore where AdviseTime takes an event, because it fires repeatedly: the semaphore
  // counts ticks a slow waiter has not yet consumed, while an event would merge them into one.
  virtual HRESULT AdvisePeriodic(REFERENCE_TIME start_time, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                 DWORD_PTR* cookie) = 0;
  // The cookie is the one filled in by either advise call. A periodic request goes on until it is
  // cancelled here, so its owner must do that before closing the semaphore.
  virtual HRESULT Unadvise(DWORD_PTR cookie) = 0;
};

// ---------------------------------------------------------------------------------------
// Filters and pins

struct IMediaFilter : public IPersist {
  // Stop, Pause and Run return before the change is complete if the filter needs time; GetState is
  // how the caller waits for it.
  virtual HRESULT Stop() = 0;
  // Paused lies between stopped and running, and data already flows in it: a renderer typically
  // holds the first sample and reports the pause complete once that has arrived.
  virtual HRESULT Pause() = 0;
  // start is the clock reading at which stream time is zero. With start 50,000,000 and the clock
  // at 70,000,000, stream time is 20,000,000, so a sample stamped with two seconds is due now.
  virtual HRESULT Run(REFERENCE_TIME start) = 0;
  // An unfinished transition is reported with a success code, so testing with SUCCEEDED alone does
  // not show that the state has settled; compare with S_OK.
  virtual HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) = 0;
  // A null clock is valid and means running without synchronisation, where samples are handled as
  // they arrive instead of at their time stamps.
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  // The clock comes back with a reference the caller releases, and it may be null if none is set.
  virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;
};

struct IBaseFilter : public IMediaFilter {
  virtual HRESULT EnumPins(IEnumPins** out) = 0;
  // The id is the string given by IPin::QueryId, which need not equal the display name in
  // PIN_INFO. It lets a saved graph find its pins again.
  virtual HRESULT FindPin(LPCWSTR id, IPin** out) = 0;
  // The record carries a pointer to the graph with a reference added. The caller must release it
  // when it is not null, or the graph outlives its last real user.
  virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
  // Called by the graph when a filter is added or removed, not by applications; a null graph means
  // the filter is leaving. The filter keeps the graph pointer without a reference, since the graph
  // already holds the filter and the cycle would keep both alive.
  virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* vendor) = 0;
};

struct IPin : public IUnknown {
  // Called on the output pin. A null or partly filled type leaves the choice to the pins: this pin
  // settles on a full type and then offers it through the other pin's ReceiveConnection.
  virtual HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) = 0;
  // The input side's half of Connect. A refusal here makes the connecting pin try its next type or
  // give up, so this is where an input pin checks the type for the last time.
  virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
  // Breaks this side alone. Both pins of a connection have to be disconnected, otherwise one still
  // refers to a partner that no longer knows it.
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pin) = 0;
  // Fills the caller's record with a copy; the format block inside is allocated and has to be
  // freed by the caller, the record itself not.
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
  // As with QueryFilterInfo, the record holds a referenced pointer, here to the owning filter,
  // which the caller releases.
  virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* dir) = 0;
  virtual HRESULT QueryId(LPWSTR* id) = 0;
  // A refusal is S_FALSE, which is a success code, so the test has to be against S_OK.
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** out) = 0;
  // count goes in as the capacity of pins and comes out as the number of entries. E_NOTIMPL is a
  // meaningful answer: each input pin is taken to feed each output pin.
  virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
  // Travels downstream in order with the samples, after the last one. It is sent on the streaming
  // thread, so it cannot overtake data still being delivered.
  virtual HRESULT EndOfStream() = 0;
  // Unlike EndOfStream, this overtakes the data: it comes in while Receive may be blocked, makes
  // the pin refuse further samples and releases the waiting thread. Samples are accepted again
  // after EndFlush, so the two calls must be paired.
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  // Sent before the samples it describes, whose time stamps then count from start. At rate 2.0,
  // content is played at double speed.
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;
};

struct IEnumPins : public IUnknown {
  // S_OK means that exactly count pins were delivered and S_FALSE that fewer were, so a loop must
  // stop on S_FALSE and not just on failure. fetched may be null only if count is 1. The caller
  // releases each pin it receives.
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  // The copy starts at the current position of this enumerator, and the two then advance
  // independently.
  virtual HRESULT Clone(IEnumPins** out) = 0;
};

// Each type handed out is a CoTaskMemAlloc'd record; the receiver frees format block and record.
struct IEnumMediaTypes : public IUnknown {
  // types is an array of pointers supplied by the caller, not an array of records, so each entry
  // needs its own release after use.
  virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** out) = 0;
};

struct IEnumFilters : public IUnknown {
  // Adding or removing filters while walking can put the enumerator out of step with the graph.
  // Code that removes filters in the loop should call Reset after each removal.
  virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFilters** out) = 0;
};

// ---------------------------------------------------------------------------------------
// Samples and allocators

struct IMediaSample : public IUnknown {
  // The memory belongs to the sample, and the pointer is good only while the caller holds a
  // reference to it.
  virtual HRESULT GetPointer(BYTE** buffer) = 0;
  // This is the capacity of the buffer; GetActualDataLength is the part that holds data. A
  // 4096-byte buffer with 1000 bytes written reports 4096 here and 1000 there. Both return the
  // number itself, not a status.
  virtual LONG GetSize() = 0;
  // Stream times, relative to the start passed to Run. A sample may have no times, or a start
  // without an end, and the return code tells these cases apart.
  virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  // The times are passed by pointer so that null can clear them, which is different from a time of
  // zero.
  virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  // The Is... queries of a sample answer yes with S_OK and no with S_FALSE; SUCCEEDED is true for
  // both.
  virtual HRESULT IsSyncPoint() = 0;
  virtual HRESULT SetSyncPoint(BOOL sync) = 0;
  virtual HRESULT IsPreroll() = 0;
  virtual HRESULT SetPreroll(BOOL preroll) = 0;
  virtual LONG GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(LONG length) = 0;
  // S_FALSE with a null pointer means the type is unchanged from the previous sample. Otherwise
  // the caller gets an allocated record to free, and must switch to that type before reading the
  // data.
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE** mt) = 0;
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
  // Media times are positions in the source, such as frame numbers, and are independent of the
  // stream times from GetTime, which decide when to present.
  virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
  virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
};

struct IMediaSample2 : public IMediaSample {
  // size bounds the copy, so a caller can ask for just the leading fields of the properties
  // record.
  virtual HRESULT GetProperties(DWORD size, BYTE* properties) = 0;
  virtual HRESULT SetProperties(DWORD size, const BYTE* properties) = 0;
};

struct IMemAllocator : public IUnknown {
  // The allocator may settle on other values than requested; the caller has to read actual and
  // check that it can work with them. It must be called while decommitted, with no buffers in use.
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
  // Makes the buffers available; GetBuffer fails before this and after Decommit.
  virtual HRESULT Commit() = 0;
  // Wakes threads blocked in GetBuffer with a failure, which is what lets a streaming thread end
  // when the filter stops. Samples still held downstream remain valid until released.
  virtual HRESULT Decommit() = 0;
  // Blocks while all buffers are in use, unless flags ask otherwise. A filter that keeps samples
  // too long therefore stalls the one upstream.
  virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) = 0;
  // Called by the sample when its last reference goes, to return it to the free list. Users of a
  // sample call Release on it instead.
  virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;
};

struct IMemInputPin : public IUnknown {
  virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
  // The output pin makes the final choice of allocator and announces it here. With read_only set,
  // the receiver must not modify the buffers, since others may be reading the same data.
  virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL read_only) = 0;
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
  // S_FALSE is not an error but tells the sender to stop sending, as during a flush. A receiver
  // that needs the sample after returning must add a reference.
  virtual HRESULT Receive(IMediaSample* sample) = 0;
  // processed tells how many samples were accepted when the call stops early, so that the sender
  // knows where it broke off.
  virtual HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
  virtual HRESULT ReceiveCanBlock() = 0;
};

struct IMediaSeeking : public IUnknown {
  virtual HRESULT GetCapabilities(DWORD* caps) = 0;
  // caps is read and written: it comes in as the wanted bits and goes out as those supported.
  // S_FALSE means that only some of them are available.
  virtual HRESULT CheckCapabilities(DWORD* caps) = 0;
  virtual HRESULT IsFormatSupported(const GUID* format) = 0;
  virtual HRESULT QueryPreferredFormat(GUID* format) = 0;
  virtual HRESULT GetTimeFormat(GUID* format) = 0;
  virtual HRESULT IsUsingTimeFormat(const GUID* format) = 0;
  virtual HRESULT SetTimeFormat(const GUID* format) = 0;
  virtual HRESULT GetDuration(LONGLONG* duration) = 0;
  virtual HRESULT GetStopPosition(LONGLONG* stop) = 0;
  virtual HRESULT GetCurrentPosition(LONGLONG* current) = 0;
  // A null format pointer stands for the current time format on that side.
  virtual HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* target_format, LONGLONG source,
                                    const GUID* source_format) = 0;
  // Each position has its own flags, telling whether its value is absolute, relative or to be left
  // alone, so one can be moved without the other.
  virtual HRESULT SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) = 0;
  virtual HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) = 0;
  virtual HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) = 0;
  virtual HRESULT SetRate(double rate) = 0;
  virtual HRESULT GetRate(double* rate) = 0;
  virtual HRESULT GetPreroll(LONGLONG* preroll) = 0;
};

struct Quality {
  int32_t Type;  // 0 famine, 1 flood
  // In thousandths of the current rate: 1000 asks for no change, 500 for half as much data, 2000
  // for twice as much.
  LONG Proportion;
  // How late the sample was, in 100 ns units; a negative value means that it came early.
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

struct IQualityControl : public IUnknown {
  // self is the filter that sends the message, not the receiver. The record is passed by value, so
  // a change to its layout changes the call itself.
  virtual HRESULT Notify(IBaseFilter* self, Quality q) = 0;
  virtual HRESULT SetSink(IQualityControl* sink) = 0;
};

// ---------------------------------------------------------------------------------------
// Graph manager

struct IFilterGraph : public IUnknown {
  // The graph takes its own reference, so the caller may release the filter afterwards. A name
  // already in use can be altered with a success code, so code that looks filters up by name
  // should not assume it was kept.
  virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** out) = 0;
  virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
  // Connects the two pins without adding anything between them, whereas IGraphBuilder::Connect may
  // insert decoders or converters to make the types fit.
  virtual HRESULT ConnectDirect(IPin* out_pin, IPin* in_pin, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Reconnect(IPin* pin) = 0;
  // Acts on the given pin alone; call it for the other end as well.
  virtual HRESULT Disconnect(IPin* pin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : public IFilterGraph {
  virtual HRESULT Connect(IPin* out_pin, IPin* in_pin) = 0;
  // Builds the chain downstream from this pin, adding filters as required. Partial success has its
  // own success codes.
  virtual HRESULT Render(IPin* out_pin) = 0;
  virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR play_list) = 0;
  virtual HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR filter_name, IBaseFilter** filter) = 0;
  virtual HRESULT SetLogFile(DWORD_PTR file) = 0;
  // Meant to be called from another thread while a build is running; the builder notices it
  // through checks such as ShouldOperationContinue.
  virtual HRESULT Abort() = 0;
  virtual HRESULT ShouldOperationContinue() = 0;
};

struct IMediaControl : public IDispatch {
  // S_FALSE means that the graph is still on its way to running, not that it failed.
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  // S_OK when settled, VFW_S_STATE_INTERMEDIATE while a transition is still under way.
  virtual HRESULT GetState(LONG timeout_ms, OAFilterState* state) = 0;
  virtual HRESULT RenderFile(BSTR file) = 0;
  virtual HRESULT AddSourceFilter(BSTR file, IDispatch** unknown) = 0;
  virtual HRESULT get_FilterCollection(IDispatch** unknown) = 0;
  virtual HRESULT get_RegFilterCollection(IDispatch** unknown) = 0;
  // Pauses first and waits for the data to arrive before stopping, so that a renderer shows the
  // frame of a new position after a seek in a stopped graph.
  virtual HRESULT StopWhenReady() = 0;
};

struct IMediaEvent : public IDispatch {
  // The handle is a file descriptor that polls readable while events are queued.
  virtual HRESULT GetEventHandle(OAEVENT* handle) = 0;
  // Each event taken must be given back to FreeEventParams with the same three values, because for
  // some codes the parameters own a string or an interface reference. A timeout of 0 only polls
  // the queue.
  virtual HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeout_ms) = 0;
  // Running out of time is a failure code, and the graph is not stopped by it; nor does completion
  // stop the graph, so the caller still has to.
  virtual HRESULT WaitForCompletion(LONG timeout_ms, LONG* code) = 0;
  virtual HRESULT CancelDefaultHandling(LONG code) = 0;
  virtual HRESULT RestoreDefaultHandling(LONG code) = 0;
  virtual HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
};

struct IMediaEventEx : public IMediaEvent {
  // The message only says that events are waiting. The handler should call GetEvent until it
  // fails, as one message may stand for several events. A null window ends the notification.
  virtual HRESULT SetNotifyWindow(OAHWND hwnd, LONG message, LONG_PTR instance_data) = 0;
  virtual HRESULT SetNotifyFlags(LONG no_notify_flags) = 0;
  virtual HRESULT GetNotifyFlags(LONG* no_notify_flags) = 0;
};

// What filters call to post an event to the graph that holds them.
struct IMediaEventSink : public IUnknown {
  // Resources in the parameters pass to the graph with the call, and are freed later through
  // IMediaEvent::FreeEventParams.
  virtual HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
};

struct IAMGraphStreams : public IUnknown {
  virtual HRESULT FindUpstreamInterface(IPin* pin, REFIID riid, void** ppv, DWORD flags) = 0;
  virtual HRESULT SyncUsingStreamOffset(BOOL use_offset) = 0;
  virtual HRESULT SetMaxGraphLatency(REFERENCE_TIME max_latency) = 0;
};

// ---------------------------------------------------------------------------------------
// Capture graph builder and device enumeration

struct IAMCopyCaptureFileProgress : public IUnknown {
  // Called back during CopyCaptureFile with 0 to 100. Returning S_FALSE cancels the copy, so an
  // implementation has to return S_OK to continue.
  virtual HRESULT Progress(int32_t percent) = 0;
};

struct ICaptureGraphBuilder2 : public IUnknown {
  // Comes before the building calls if the caller has its own graph; otherwise the builder creates
  // one when it needs it.
  virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
  virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
  // Adds the multiplexer and file writer for the container named by type. The returned mux is what
  // is then passed to RenderStream as renderer.
  virtual HRESULT SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** mux, IFileSinkFilter** sink) = 0;
  virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                                void** ppv) = 0;
  // compressor may be null to leave out that stage, and a null renderer selects a default one. It
  // is called once per stream, so audio and video into one file take two calls with the same mux.
  virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* compressor,
                               IBaseFilter* renderer) = 0;
  // The cookies are 16 bits wide here but DWORD in IAMStreamControl, so values beyond 65535 do not
  // fit through this call.
  virtual HRESULT ControlStream(const GUID* category, const GUID* type, IBaseFilter* filter, REFERENCE_TIME* start,
                                REFERENCE_TIME* stop, WORD start_cookie, WORD stop_cookie) = 0;
  virtual HRESULT AllocCapFile(LPCOLESTR file, DWORDLONG size) = 0;
  virtual HRESULT CopyCaptureFile(LPOLESTR old_file, LPOLESTR new_file, int32_t allow_esc_abort,
                                  IAMCopyCaptureFileProgress* callback) = 0;
  // index counts from zero among the pins that match the other arguments, not among all pins of
  // the filter.
  virtual HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type, BOOL unconnected,
                          int32_t index, IPin** pin) = 0;
};

struct ICreateDevEnum : public IUnknown {
  // S_FALSE and a null enumerator when the category holds no device.
  virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) = 0;
};

// ---------------------------------------------------------------------------------------
// File sink

struct IFileSinkFilter : public IUnknown {
  // mt describes the data to be written and may be null when the connection decides it.
  virtual HRESULT SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE* mt) = 0;
  // *file is CoTaskMemAlloc'd; mt (may be null) receives a copy whose format block the caller frees.
  virtual HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) = 0;
};

struct IFileSinkFilter2 : public IFileSinkFilter {
  virtual HRESULT SetMode(DWORD flags) = 0;
  virtual HRESULT GetMode(DWORD* flags) = 0;
};

// ---------------------------------------------------------------------------------------
// Capture and compression controls

struct IAMStreamConfig : public IUnknown {
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** mt) = 0;
  // size is the byte size of one capability record, which the caller needs to provide the caps
  // buffer for GetStreamCaps.
  virtual HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) = 0;
  // index runs from 0 to count - 1. caps must have room for the size reported above, as the call
  // has no length argument to check against; the media type is allocated and freed by the caller.
  virtual HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;
};

// A capture pin's stream control. Our sources answer a stop "now" (a null time): the pin
// delivers what it has captured up to that moment, then the end of stream, and its filter
// goes on running, so everything downstream finishes its work before the graph stops.
struct AM_STREAM_INFO {
  // Both times are stream times in 100 ns units, on the same scale as sample time stamps.
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStartCookie;
  DWORD dwStopCookie;
  DWORD dwFlags;
};
// Bits for AM_STREAM_INFO::dwFlags, which can be combined: 0x3 is a started stream with a stop
// time set.
constexpr DWORD AM_STREAM_INFO_STARTED = 0x1, AM_STREAM_INFO_STOP_DEFINED = 0x2, AM_STREAM_INFO_DISCARDING = 0x4;
struct IAMStreamControl : public IUnknown {
  virtual HRESULT StartAt(const REFERENCE_TIME* start, DWORD cookie) = 0;
  // The time is a pointer so that null can mean now. send_extra asks for one more sample after the
  // stop, which lets a downstream filter see that the stop time has passed.
  virtual HRESULT StopAt(const REFERENCE_TIME* stop, BOOL send_extra, DWORD cookie) = 0;
  virtual HRESULT GetInfo(AM_STREAM_INFO* info) = 0;
};

struct IAMBufferNegotiation : public IUnknown {
  // Has an effect only before the pin is connected, because the allocator is agreed on during
  // connection; a negative field means no preference.
  virtual HRESULT SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* props) = 0;
  virtual HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* props) = 0;
};

struct IAMAudioInputMixer : public IUnknown {
  virtual HRESULT put_Enable(BOOL enable) = 0;
  virtual HRESULT get_Enable(BOOL* enable) = 0;
  virtual HRESULT put_Mono(BOOL mono) = 0;
  virtual HRESULT get_Mono(BOOL* mono) = 0;
  // Levels run from 0.0 for silence to 1.0 for full, unlike IBasicAudio, which counts in
  // hundredths of a decibel.
  virtual HRESULT put_MixLevel(double level) = 0;
  virtual HRESULT get_MixLevel(double* level) = 0;
  // -1.0 is fully left, 0.0 centre and 1.0 fully right.
  virtual HRESULT put_Pan(double pan) = 0;
  virtual HRESULT get_Pan(double* pan) = 0;
  virtual HRESULT put_Loudness(BOOL loudness) = 0;
  virtual HRESULT get_Loudness(BOOL* loudness) = 0;
  virtual HRESULT put_Treble(double treble) = 0;
  virtual HRESULT get_Treble(double* treble) = 0;
  virtual HRESULT get_TrebleRange(double* range) = 0;
  virtual HRESULT put_Bass(double bass) = 0;
  virtual HRESULT get_Bass(double* bass) = 0;
  virtual HRESULT get_BassRange(double* range) = 0;
};

struct IAMVideoCompression : public IUnknown {
  virtual HRESULT put_KeyFrameRate(LONG rate) = 0;
  virtual HRESULT get_KeyFrameRate(LONG* rate) = 0;
  virtual HRESULT put_PFramesPerKeyFrame(LONG frames) = 0;
  virtual HRESULT get_PFramesPerKeyFrame(LONG* frames) = 0;
  virtual HRESULT put_Quality(double quality) = 0;
  virtual HRESULT get_Quality(double* quality) = 0;
  virtual HRESULT put_WindowSize(DWORDLONG size) = 0;
  virtual HRESULT get_WindowSize(DWORDLONG* size) = 0;
  // Both length arguments are in bytes, not characters, and are read as buffer sizes and written
  // as needed sizes. A buffer of 40 two-byte characters is passed as 80.
  virtual HRESULT GetInfo(LPWSTR version, int32_t* version_bytes, LPWSTR description, int32_t* description_bytes,
                          LONG* default_key_frame_rate, LONG* default_p_frames_per_key, double* default_quality,
                          LONG* capabilities) = 0;
  // Addresses one frame by number, so it has to come before the compressor reaches that frame.
  virtual HRESULT OverrideKeyFrame(LONG frame) = 0;
  virtual HRESULT OverrideFrameSize(LONG frame, LONG size) = 0;
};

struct IAMDroppedFrames : public IUnknown {
  virtual HRESULT GetNumDropped(LONG* dropped) = 0;
  virtual HRESULT GetNumNotDropped(LONG* not_dropped) = 0;
  // size is the number of entries array can hold and copied the number filled in, which can be
  // less than the total dropped.
  virtual HRESULT GetDroppedInfo(LONG size, LONG* array, LONG* copied) = 0;
  virtual HRESULT GetAverageFrameSize(LONG* average) = 0;
};

struct IAMCrossbar : public IUnknown {
  // Outputs come first here, as in CanRoute and Route. Both are LONG, so swapped arguments compile
  // without a warning.
  virtual HRESULT get_PinCounts(LONG* outputs, LONG* inputs) = 0;
  // S_FALSE means the route is impossible, so compare with S_OK.
  virtual HRESULT CanRoute(LONG output, LONG input) = 0;
  virtual HRESULT Route(LONG output, LONG input) = 0;
  virtual HRESULT get_IsRoutedTo(LONG output, LONG* input) = 0;
  // related_index links pins that belong together, such as the audio input that goes with a video
  // input.
  virtual HRESULT get_CrossbarPinInfo(BOOL is_input, LONG index, LONG* related_index, LONG* physical_type) = 0;
};

struct IAMVfwCaptureDialogs : public IUnknown {
  virtual HRESULT HasDialog(int32_t dialog) = 0;
  // Modal, and the filter normally has to be stopped, since a dialog can change the format the
  // pins agreed on.
  virtual HRESULT ShowDialog(int32_t dialog, HWND parent) = 0;
  virtual HRESULT SendDriverMessage(int32_t dialog, int32_t message, LONG param1, LONG param2) = 0;
};

struct IAMTimecodeReader : public IUnknown {
  virtual HRESULT GetTCRMode(LONG param, LONG* value) = 0;
  virtual HRESULT SetTCRMode(LONG param, LONG value) = 0;
  virtual HRESULT put_VITCLine(LONG line) = 0;
  virtual HRESULT get_VITCLine(LONG* line) = 0;
  virtual HRESULT GetTimecode(TIMECODE_SAMPLE* sample) = 0;
};

struct IAMTimecodeDisplay : public IUnknown {
  virtual HRESULT GetTCDisplayEnable(LONG* state) = 0;
  virtual HRESULT SetTCDisplayEnable(LONG state) = 0;
  virtual HRESULT GetTCDisplay(LONG param, LONG* value) = 0;
  virtual HRESULT SetTCDisplay(LONG param, LONG value) = 0;
};

struct IAMExtDevice : public IUnknown {
  virtual HRESULT GetCapability(LONG capability, LONG* value, double* dbl_value) = 0;
  virtual HRESULT get_ExternalDeviceID(LPOLESTR* id) = 0;
  virtual HRESULT get_ExternalDeviceVersion(LPOLESTR* version) = 0;
  virtual HRESULT put_DevicePower(LONG mode) = 0;
  virtual HRESULT get_DevicePower(LONG* mode) = 0;
  virtual HRESULT Calibrate(HEVENT event, LONG mode, LONG* status) = 0;
  virtual HRESULT put_DevicePort(LONG port) = 0;
  virtual HRESULT get_DevicePort(LONG* port) = 0;
};

struct IAMExtTransport : public IUnknown {
  virtual HRESULT GetCapability(LONG capability, LONG* value, double* dbl_value) = 0;
  virtual HRESULT put_MediaState(LONG state) = 0;
  virtual HRESULT get_MediaState(LONG* state) = 0;
  virtual HRESULT put_LocalControl(LONG state) = 0;
  virtual HRESULT get_LocalControl(LONG* state) = 0;
  virtual HRESULT GetStatus(LONG item, LONG* value) = 0;
  virtual HRESULT GetTransportBasicParameters(LONG param, LONG* value, LPOLESTR* data) = 0;
  virtual HRESULT SetTransportBasicParameters(LONG param, LONG value, LPCOLESTR data) = 0;
  virtual HRESULT GetTransportVideoParameters(LONG param, LONG* value) = 0;
  virtual HRESULT SetTransportVideoParameters(LONG param, LONG value) = 0;
  virtual HRESULT GetTransportAudioParameters(LONG param, LONG* value) = 0;
  virtual HRESULT SetTransportAudioParameters(LONG param, LONG value) = 0;
  virtual HRESULT put_Mode(LONG mode) = 0;
  virtual HRESULT get_Mode(LONG* mode) = 0;
  virtual HRESULT put_Rate(double rate) = 0;
  virtual HRESULT get_Rate(double* rate) = 0;
  virtual HRESULT GetChase(LONG* enabled, LONG* offset, HEVENT* event) = 0;
  virtual HRESULT SetChase(LONG enable, LONG offset, HEVENT event) = 0;
  virtual HRESULT GetBump(LONG* speed, LONG* duration) = 0;
  virtual HRESULT SetBump(LONG speed, LONG duration) = 0;
  virtual HRESULT get_AntiClogControl(LONG* enabled) = 0;
  virtual HRESULT put_AntiClogControl(LONG enable) = 0;
  virtual HRESULT GetEditPropertySet(LONG edit_id, LONG* state) = 0;
  // The id is passed by pointer, unlike in the neighbouring edit calls, so that the id of a newly
  // created set can be written back.
  virtual HRESULT SetEditPropertySet(LONG* edit_id, LONG state) = 0;
  virtual HRESULT GetEditProperty(LONG edit_id, LONG param, LONG* value) = 0;
  virtual HRESULT SetEditProperty(LONG edit_id, LONG param, LONG value) = 0;
  virtual HRESULT get_EditStart(LONG* value) = 0;
  virtual HRESULT put_EditStart(LONG value) = 0;
};

// Declaring the name is enough, since the tuner calls below only pass pointers to it.
struct IAMTunerNotification;

struct IAMTuner : public IUnknown {
  virtual HRESULT put_Channel(LONG channel, LONG video_sub_channel, LONG audio_sub_channel) = 0;
  virtual HRESULT get_Channel(LONG* channel, LONG* video_sub_channel, LONG* audio_sub_channel) = 0;
  virtual HRESULT ChannelMinMax(LONG* min, LONG* max) = 0;
  virtual HRESULT put_CountryCode(LONG code) = 0;
  virtual HRESULT get_CountryCode(LONG* code) = 0;
  virtual HRESULT put_TuningSpace(LONG space) = 0;
  virtual HRESULT get_TuningSpace(LONG* space) = 0;
  virtual HRESULT Logon(DWORD_PTR current_user) = 0;
  virtual HRESULT Logout() = 0;
  virtual HRESULT SignalPresent(LONG* strength) = 0;
  virtual HRESULT put_Mode(LONG mode) = 0;
  virtual HRESULT get_Mode(LONG* mode) = 0;
  virtual HRESULT GetAvailableModes(LONG* modes) = 0;
  virtual HRESULT RegisterNotificationCallBack(IAMTunerNotification* notify, LONG events) = 0;
  virtual HRESULT UnRegisterNotificationCallBack(IAMTunerNotification* notify) = 0;
};

struct IAMTVTuner : public IAMTuner {
  virtual HRESULT get_AvailableTVFormats(LONG* standards) = 0;
  virtual HRESULT get_TVFormat(LONG* standard) = 0;
  virtual HRESULT AutoTune(LONG channel, LONG* found) = 0;
  virtual HRESULT StoreAutoTune() = 0;
  virtual HRESULT get_NumInputConnections(LONG* count) = 0;
  virtual HRESULT put_InputType(LONG index, LONG type) = 0;
  virtual HRESULT get_InputType(LONG index, LONG* type) = 0;
  virtual HRESULT put_ConnectInput(LONG index) = 0;
  virtual HRESULT get_ConnectInput(LONG* index) = 0;
  virtual HRESULT get_VideoFrequency(LONG* freq) = 0;
  virtual HRESULT get_AudioFrequency(LONG* freq) = 0;
};

// The DV video decoder's display resolution (DVRESOLUTION_*).
struct IIPDVDec : public IUnknown {
  virtual HRESULT get_IPDisplay(int32_t* resolution) = 0;
  virtual HRESULT put_IPDisplay(int32_t resolution) = 0;
};

// ---------------------------------------------------------------------------------------
// Renderer controls (automation interfaces of the video renderers)

struct IBasicAudio : public IDispatch {
  // Hundredths of a decibel from -10000 (silence) to 0 (full volume). -600 is 6 dB down, about
  // half the amplitude, so a linear slider has to be converted.
  virtual HRESULT put_Volume(LONG volume) = 0;
  virtual HRESULT get_Volume(LONG* volume) = 0;
  // From -10000 to 10000, also in hundredths of a decibel, with 0 in the centre. It weakens one
  // side: a positive value lowers the left channel.
  virtual HRESULT put_Balance(LONG balance) = 0;
  virtual HRESULT get_Balance(LONG* balance) = 0;
};

struct IVideoWindow : public IDispatch {
  virtual HRESULT put_Caption(BSTR caption) = 0;
  // The caller frees the returned string with SysFreeString.
  virtual HRESULT get_Caption(BSTR* caption) = 0;
  virtual HRESULT put_WindowStyle(LONG style) = 0;
  virtual HRESULT get_WindowStyle(LONG* style) = 0;
  virtual HRESULT put_WindowStyleEx(LONG style) = 0;
  virtual HRESULT get_WindowStyleEx(LONG* style) = 0;
  virtual HRESULT put_AutoShow(LONG auto_show) = 0;
  virtual HRESULT get_AutoShow(LONG* auto_show) = 0;
  virtual HRESULT put_WindowState(LONG state) = 0;
  virtual HRESULT get_WindowState(LONG* state) = 0;
  virtual HRESULT put_BackgroundPalette(LONG palette) = 0;
  virtual HRESULT get_BackgroundPalette(LONG* palette) = 0;
  // Automation booleans are -1 for true and 0 for false; a value of 1 is not a substitute.
  virtual HRESULT put_Visible(LONG visible) = 0;
  virtual HRESULT get_Visible(LONG* visible) = 0;
  virtual HRESULT put_Left(LONG left) = 0;
  virtual HRESULT get_Left(LONG* left) = 0;
  virtual HRESULT put_Width(LONG width) = 0;
  virtual HRESULT get_Width(LONG* width) = 0;
  virtual HRESULT put_Top(LONG top) = 0;
  virtual HRESULT get_Top(LONG* top) = 0;
  virtual HRESULT put_Height(LONG height) = 0;
  virtual HRESULT get_Height(LONG* height) = 0;
  // Give the video window the child style when setting an owner, and reset the owner before the
  // owner window is destroyed, because a child window is destroyed with its parent.
  virtual HRESULT put_Owner(OAHWND owner) = 0;
  virtual HRESULT get_Owner(OAHWND* owner) = 0;
  virtual HRESULT put_MessageDrain(OAHWND drain) = 0;
  virtual HRESULT get_MessageDrain(OAHWND* drain) = 0;
  // Here and for the full-screen mode the getter comes before the setter, against the pattern
  // above. Evening this out would swap the slots and misdirect calls.
  virtual HRESULT get_BorderColor(LONG* color) = 0;
  virtual HRESULT put_BorderColor(LONG color) = 0;
  virtual HRESULT get_FullScreenMode(LONG* mode) = 0;
  virtual HRESULT put_FullScreenMode(LONG mode) = 0;
  virtual HRESULT SetWindowForeground(LONG focus) = 0;
  virtual HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG msg, LONG_PTR wparam, LONG_PTR lparam) = 0;
  virtual HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) = 0;
  virtual HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT GetMinIdealImageSize(LONG* width, LONG* height) = 0;
  virtual HRESULT GetMaxIdealImageSize(LONG* width, LONG* height) = 0;
  virtual HRESULT GetRestorePosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT HideCursor(LONG hide) = 0;
  virtual HRESULT IsCursorHidden(LONG* hidden) = 0;
};

struct IBasicVideo : public IDispatch {
  // In seconds as a floating-point value, not in 100 ns units: 0.04 is 25 frames per second.
  virtual HRESULT get_AvgTimePerFrame(REFTIME* time) = 0;
  virtual HRESULT get_BitRate(LONG* rate) = 0;
  virtual HRESULT get_BitErrorRate(LONG* rate) = 0;
  virtual HRESULT get_VideoWidth(LONG* width) = 0;
  virtual HRESULT get_VideoHeight(LONG* height) = 0;
  // The source rectangle selects a part of the video in video pixels; the destination rectangle
  // places it in the window. Different sizes make the renderer scale.
  virtual HRESULT put_SourceLeft(LONG v) = 0;
  virtual HRESULT get_SourceLeft(LONG* v) = 0;
  virtual HRESULT put_SourceWidth(LONG v) = 0;
  virtual HRESULT get_SourceWidth(LONG* v) = 0;
  virtual HRESULT put_SourceTop(LONG v) = 0;
  virtual HRESULT get_SourceTop(LONG* v) = 0;
  virtual HRESULT put_SourceHeight(LONG v) = 0;
  virtual HRESULT get_SourceHeight(LONG* v) = 0;
  virtual HRESULT put_DestinationLeft(LONG v) = 0;
  virtual HRESULT get_DestinationLeft(LONG* v) = 0;
  virtual HRESULT put_DestinationWidth(LONG v) = 0;
  virtual HRESULT get_DestinationWidth(LONG* v) = 0;
  virtual HRESULT put_DestinationTop(LONG v) = 0;
  virtual HRESULT get_DestinationTop(LONG* v) = 0;
  virtual HRESULT put_DestinationHeight(LONG v) = 0;
  virtual HRESULT get_DestinationHeight(LONG* v) = 0;
  virtual HRESULT SetSourcePosition(LONG left, LONG top, LONG width, LONG height) = 0;
  virtual HRESULT GetSourcePosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT SetDefaultSourcePosition() = 0;
  virtual HRESULT SetDestinationPosition(LONG left, LONG top, LONG width, LONG height) = 0;
  virtual HRESULT GetDestinationPosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT SetDefaultDestinationPosition() = 0;
  virtual HRESULT GetVideoSize(LONG* width, LONG* height) = 0;
  virtual HRESULT GetVideoPaletteEntries(LONG start, LONG count, LONG* retrieved, LONG* palette) = 0;
  // Called twice: with a null image it reports the number of bytes needed in size, then it fills a
  // buffer of that size.
  virtual HRESULT GetCurrentImage(LONG* size, LONG* image) = 0;
  virtual HRESULT IsUsingDefaultSource() = 0;
  virtual HRESULT IsUsingDefaultDestination() = 0;
};

// ---------------------------------------------------------------------------------------
// Video mixing renderer (preview windows of the windowed program)

#ifndef VTL_HAVE_HDC
#define VTL_HAVE_HDC 1
// An opaque tag that gives HDC a pointer type of its own, so it does not mix with other handles.
// The guard lets another header supply the definition first.
struct HDC__;
using HDC = HDC__*;
#endif
#ifndef VTL_HAVE_COLORREF
#define VTL_HAVE_COLORREF 1
using COLORREF = DWORD;
#endif

// Edges as fractions of the output area, not pixels: left 0.25 in a window 640 wide is column 160,
// and the place holds when the window is resized.
struct NORMALIZEDRECT {
  float left, top, right, bottom;
};

// Single bits for VMRALPHABITMAP::dwFlags, telling which members count: a bitmap from a device
// context with a source rectangle is 0x02 | 0x10 = 0x12.
constexpr DWORD VMRBITMAP_DISABLE = 0x01;
constexpr DWORD VMRBITMAP_HDC = 0x02;
constexpr DWORD VMRBITMAP_ENTIREDDS = 0x04;
constexpr DWORD VMRBITMAP_SRCCOLORKEY = 0x08;
constexpr DWORD VMRBITMAP_SRCRECT = 0x10;

struct VMRALPHABITMAP {
  DWORD dwFlags;
  HDC hdc;
  void* pDDS;  // a drawing surface; unused on this platform
  RECT rSrc;
  NORMALIZEDRECT rDest;
  // Opacity of the whole bitmap, from 0.0 for invisible to 1.0 for opaque.
  float fAlpha;
  COLORREF clrSrcKey;
};

struct IVMRImageCompositor;

struct IVMRFilterConfig : public IUnknown {
  virtual HRESULT SetImageCompositor(IVMRImageCompositor* compositor) = 0;
  // Puts the renderer in mixing mode, even with one stream, which IVMRMixerBitmap depends on. It
  // has to be called before the input pins are connected.
  virtual HRESULT SetNumberOfStreams(DWORD streams) = 0;
  virtual HRESULT GetNumberOfStreams(DWORD* streams) = 0;
  virtual HRESULT SetRenderingPrefs(DWORD prefs) = 0;
  virtual HRESULT GetRenderingPrefs(DWORD* prefs) = 0;
  // Has to be chosen before the renderer is connected, because the mode decides how its output is
  // set up.
  virtual HRESULT SetRenderingMode(DWORD mode) = 0;
  virtual HRESULT GetRenderingMode(DWORD* mode) = 0;
};

struct IVMRMixerBitmap : public IUnknown {
  virtual HRESULT SetAlphaBitmap(const VMRALPHABITMAP* params) = 0;
  // Changes placement, opacity and the like without handing over the image again, which makes it
  // the cheaper call for moving or fading a bitmap.
  virtual HRESULT UpdateAlphaBitmapParameters(VMRALPHABITMAP* params) = 0;
  virtual HRESULT GetAlphaBitmapParameters(VMRALPHABITMAP* params) = 0;
};
