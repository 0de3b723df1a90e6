// Building blocks of the platform's own filters: a memory allocator with its samples, pin
// and media-type enumerators, and filter and pin bases with the connection protocol,
// allocator negotiation, state changes and a push-source pin with its own streaming thread.
//
// Locking: each filter has a filter lock (state, connections) and a streaming lock held for
// every Receive / EndOfStream. Stop marks the filter stopped, decommits its allocators (so a
// thread blocked in GetBuffer returns), lets sources join their threads, then takes the
// streaming lock once: when Stop returns, no streaming thread is inside the filter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/allocator.h"
#include "dshow/com_object.h"
#include "dshow/enumerator.h"
#include "dshow/filter_root.h"
#include "dshow/interfaces.h"
#include "dshow/method_lists.h"
#include "dshow/runtime.h"
#include "dshow/scoped_lock.h"

namespace vtl::dshow {

// A buffer of a MemAllocator. Release at zero hands it back to its allocator.
class MediaSample final : public IMediaSample2 {
 public:
  MediaSample(IMemAllocator* allocator, LONG size, LONG align, LONG prefix);
  ~MediaSample();
  MediaSample(const MediaSample&) = delete;
  MediaSample& operator=(const MediaSample&) = delete;

  VTL_DECLARE_IUNKNOWN;
  VTL_DECLARE_IMEDIASAMPLE2;

  // Clears times, flags and type; actual length = size. Called when handed out.
  void ResetForUse();
  IMemAllocator* allocator() const { return allocator_; }

 private:
  IMemAllocator* allocator_;
  std::atomic<ULONG> refs_{0};
  std::vector<BYTE> block_;
  BYTE* data_ = nullptr;
  LONG size_ = 0;
  LONG actual_ = 0;
  DWORD flags_ = 0;  // AM_SAMPLE_* bits
  REFERENCE_TIME start_ = 0, stop_ = 0;
  LONGLONG media_start_ = 0, media_stop_ = 0;
  bool media_time_valid_ = false;
  AM_MEDIA_TYPE* type_ = nullptr;
};

// The platform's samples on the pool allocator: a fixed pool (no growth, a bad layout
// refused), Commit tops the pool up, a sample starts with its whole size as its data and the
// times GetBuffer is given.
struct PlatformSamples {
  using Sample = MediaSample;
  static constexpr AllocatorAnswers kAnswers{};
  static MediaSample* make(IMemAllocator* pool, const ALLOCATOR_PROPERTIES& p);
  static void destroy(MediaSample* s) { delete s; }
  static MediaSample* own(IMediaSample* sample, IMemAllocator* pool);
  static void hand_out(MediaSample* s, REFERENCE_TIME* start, REFERENCE_TIME* stop);
  static void take_back(MediaSample* s) { s->ResetForUse(); }
};

// A pool allocator of its own, with the platform's samples. Created with one reference (Create).
class MemAllocator final : public PoolAllocator<PlatformSamples> {
 public:
  static MemAllocator* Create();  // one reference

  int Outstanding() { return static_cast<int>(outstanding()); }  // samples handed out and not yet back

 private:
  MemAllocator() = default;
};

// What the platform's own filters answer on the root: plain objects (their IUnknown is the
// filter), a recursive filter lock, a snapshot of the pins for EnumPins, the state read
// without the lock, Run from stopped through Pause(), QueryVendorInfo checking its pointer;
// a pin's name read without the lock, ReceiveConnection on a connected pin always answering
// VFW_E_ALREADY_CONNECTED.
struct PlatformFamily : FamilyDefaults {
  using Mutex = std::recursive_mutex;
  using LockPolicy = vtl::dshow::LockPolicy<std::recursive_mutex>;
  static constexpr bool kPinSnapshot = true;
  static constexpr bool kLockedState = false;
  static constexpr bool kRunPausesFirst = true;
  static constexpr bool kCheckedVendorInfo = true;
  static constexpr bool kAggregatable = false;
  static constexpr bool kLockedPinInfo = false;
  static constexpr bool kSamePeerNotImpl = false;
};

class BaseFilter;

// Base of the platform's pins: the root's pin and connection (its name is its id), with the
// platform's type search in Connect. AddRef and Release are the filter's.
class BasePin : public PinConnection<PlatformFamily> {
 public:
  BasePin(BaseFilter* filter, PIN_DIRECTION dir, std::wstring name);
  ~BasePin() override;
  BasePin(const BasePin&) = delete;
  BasePin& operator=(const BasePin&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  VTL_DECLARE_IPIN_STREAM_CONTROL;

  // Hooks for pins.
  // S_OK when the pin accepts the type for a connection.
  virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) = 0;
  // Preferred types: S_OK with *mt filled (format block in task memory), VFW_S_NO_MORE_ITEMS past the end.
  virtual HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt);
  // Called after both sides agreed on the type; a failure undoes the connection.
  virtual HRESULT CompleteConnect(IPin* peer);
  virtual void BreakConnect();
  // Extra interfaces of the pin (IMemInputPin, IAMStreamConfig, IKsPropertySet, IStream...).
  virtual HRESULT QueryPinInterface(REFIID riid, void** ppv);
  // Filter state transitions (filter lock held): commit / decommit allocators.
  virtual HRESULT Active() { return S_OK; }
  virtual void Inactive() {}

  bool IsConnected() const { return is_connected(); }
  const AM_MEDIA_TYPE& media_type() const { return mt_; }
  const std::wstring& name() const { return id_; }
  BaseFilter* filter() const { return filter_; }

 protected:
  HRESULT TryConnect(IPin* receiver, const AM_MEDIA_TYPE* mt);
  void ClearConnection();

  // The root's connection hooks: the type kept in mt_, CheckMediaType and CompleteConnect on
  // a connection, BreakConnect when it ends.
  HRESULT copy_connection_type(AM_MEDIA_TYPE* mt) override { return CopyMediaType(mt, &mt_); }
  HRESULT accept_connection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT connection_made(IPin* connector) override { return CompleteConnect(connector); }
  void connection_undone() override;
  void disconnected() override;

  BaseFilter* filter_;
  AM_MEDIA_TYPE mt_{};
};

// Output pin delivering samples to a downstream IMemInputPin.
class BaseOutputPin : public BasePin {
 public:
  BaseOutputPin(BaseFilter* filter, std::wstring name) : BasePin(filter, PINDIR_OUTPUT, std::move(name)) {}
  ~BaseOutputPin() override;

  // Fill in the wanted buffer properties (props holds the downstream's requirements or 0).
  virtual void DecideBufferSize(ALLOCATOR_PROPERTIES* props) = 0;

  HRESULT CompleteConnect(IPin* peer) override;
  void BreakConnect() override;
  HRESULT Active() override;
  void Inactive() override;

  HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags);
  HRESULT Deliver(IMediaSample* sample);
  HRESULT DeliverEndOfStream();
  HRESULT DeliverBeginFlush();
  HRESULT DeliverEndFlush();
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  HRESULT EndOfStream() override { return E_UNEXPECTED; }
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }

  IMemInputPin* input() const { return input_.get(); }
  IMemAllocator* allocator() const { return allocator_.get(); }

 protected:
  ComPtr<IMemInputPin> input_;
  ComPtr<IMemAllocator> allocator_;
};

// Input pin with IMemInputPin. Receive takes the filter's streaming lock, refuses samples
// while stopped or flushing, and calls OnReceive.
class BaseInputPin : public BasePin, public IMemInputPin {
 public:
  BaseInputPin(BaseFilter* filter, std::wstring name) : BasePin(filter, PINDIR_INPUT, std::move(name)) {}
  ~BaseInputPin() override;

  VTL_FORWARD_IUNKNOWN(BasePin)

  HRESULT QueryPinInterface(REFIID riid, void** ppv) override;
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  void BreakConnect() override;
  HRESULT Active() override;
  void Inactive() override;

  VTL_DECLARE_IMEMINPUTPIN;
  HRESULT ReceiveCanBlock() override { return S_OK; }

  VTL_DECLARE_IPIN_STREAM_CONTROL;

  // Streaming hooks (streaming lock held, filter not stopped).
  virtual HRESULT OnReceive(IMediaSample* sample) = 0;
  virtual HRESULT OnEndOfStream() { return S_OK; }
  virtual HRESULT OnBeginFlush() { return S_OK; }
  virtual HRESULT OnEndFlush() { return S_OK; }
  virtual HRESULT OnNewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

  bool flushing() const { return flushing_; }
  bool read_only() const { return read_only_; }
  IMemAllocator* allocator() const { return allocator_.get(); }

 protected:
  ComPtr<IMemAllocator> allocator_;
  bool read_only_ = false;
  std::atomic<bool> flushing_{false};
};

// Base of the platform's filters: the root with a recursive filter lock and a streaming lock,
// the pins' activation on the state changes, and the graph's event sink.
class BaseFilter : public FilterRoot<PlatformFamily> {
 public:
  explicit BaseFilter(REFCLSID clsid) : FilterRoot(nullptr, nullptr), clsid_(clsid) {}
  ~BaseFilter() override = default;

  virtual int GetPinCount() = 0;
  virtual BasePin* GetPin(int index) = 0;
  // Extra interfaces of the filter.
  virtual HRESULT QueryFilterInterface(REFIID riid, void** ppv);
  // Stopped -> paused (filter lock held, pins already active). A failure undoes the pause.
  virtual HRESULT OnActive() { return S_OK; }
  // -> running (filter lock held).
  virtual HRESULT OnRun(REFERENCE_TIME) { return S_OK; }
  // Running -> paused (filter lock held).
  virtual void OnPauseFromRun() {}
  // -> stopped, after the state is set and allocators decommitted, without the filter lock:
  // a source joins its streaming thread here.
  virtual void OnInactive() {}
  // GetState's answer for the paused state (live sources answer VFW_S_CANT_CUE).
  virtual HRESULT PausedStateResult() { return S_OK; }

  // Posts an event to the graph's event sink; E_UNEXPECTED when not in a graph. Safe from
  // any thread, no lock held. Conventions: EC_COMPLETE (S_OK, this filter) from a renderer
  // at the end of its stream; EC_DEVICE_LOST (this filter's IUnknown, 0 = removed / 1 = back),
  // the graph keeps a reference on the IUnknown until FreeEventParams; EC_ERRORABORT (hr, 0).
  HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);

  // Stream time now (clock time - start time), or false without a clock / while stopped.
  bool StreamTime(REFERENCE_TIME* t);
  std::recursive_mutex& filter_lock() { return filter_lock_; }
  std::recursive_mutex& stream_lock() { return stream_lock_; }
  IReferenceClock* clock() const { return clock_.get(); }

  // Root hooks.
  const CLSID& class_id() const override { return clsid_; }
  std::recursive_mutex& filter_mutex() override { return filter_lock_; }
  int32_t pin_count() override { return GetPinCount(); }
  PinRoot* get_pin(int32_t index) override { return GetPin(index); }
  HRESULT query_filter_interface(REFIID riid, void** ppv) override { return QueryFilterInterface(riid, ppv); }
  // Stop marks the filter stopped before it decommits the pins' allocators, so that a thread
  // woken from GetBuffer finds it stopped; then, without the filter lock, the filter's
  // OnInactive, and the streaming lock taken once.
  HRESULT start_streaming() override;
  HRESULT run_streaming(REFERENCE_TIME start) override { return OnRun(start); }
  void pause_streaming() override { OnPauseFromRun(); }
  HRESULT stop_streaming() override;
  void stopped_unlocked() override;
  HRESULT paused_state_result() override { return PausedStateResult(); }
  void joined_graph() override;

 protected:
  CLSID clsid_;
  std::recursive_mutex filter_lock_;
  std::recursive_mutex stream_lock_;
  std::atomic<IMediaEventSink*> sink_{nullptr};  // not counted, the graph's own
};

// An output pin that produces samples on a thread of its own from Run until Stop.
// The filter calls StartStreaming from OnRun and StopStreaming from OnInactive, and also
// from its own destructor (the thread calls FillBuffer, which must not outlive the filter).
// FillBuffer answers S_OK to deliver the sample, S_FALSE to end the stream (end of stream
// is sent downstream) or a failure (EC_ERRORABORT is posted with it, then the thread ends).
class PushSourcePin : public BaseOutputPin {
 public:
  PushSourcePin(BaseFilter* filter, std::wstring name) : BaseOutputPin(filter, std::move(name)) {}
  ~PushSourcePin() override;

  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  // Called on the streaming thread before the first and after the last FillBuffer.
  virtual void OnThreadStart() {}
  virtual void OnThreadEnd() {}

  // Starts the thread (no-op when running). Called by the filter's OnRun.
  HRESULT StartStreaming();
  // Asks the thread to end and joins it. Called by the filter's OnInactive.
  void StopStreaming();
  bool stop_requested() const { return stop_.load(); }
  // Asks the thread to end its stream while the filter runs: FillBuffer sees end_requested()
  // (and SleepUntilStopped answers false), hands out what it has captured so far and then
  // answers S_FALSE, upon which the thread delivers the end of stream and ends.
  void RequestEndOfStream();
  bool end_requested() const { return end_.load(); }
  // Sleeps until the time passes or a stop or an end of stream is requested; false on a request.
  bool SleepUntilStopped(uint32_t ms);

 private:
  void ThreadMain();
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> end_{false};
  std::mutex sleep_m_;
  std::condition_variable sleep_cv_;
};

// Enumerators over snapshots (see dshow/enumerator.h for the others).
HRESULT CreatePinEnumerator(const std::vector<IPin*>& pins, IEnumPins** out);
HRESULT CreateMediaTypeEnumerator(const std::vector<AM_MEDIA_TYPE>& types, IEnumMediaTypes** out);

// True when the pattern (GUID_NULL = any) matches the type's major, sub and format types.
bool MediaTypeMatches(const AM_MEDIA_TYPE& pattern, const AM_MEDIA_TYPE& mt);
bool MediaTypeFullySpecified(const AM_MEDIA_TYPE& mt);
bool MediaTypesEqual(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);
// True when `mt` is the pin's own type `own`, or names it without a format block.
bool MatchesOwnType(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE& own);

// A copy of `data` delivered on `pin` as one sync-point sample with the given times; S_OK
// without delivering when the pin is not connected.
HRESULT DeliverCopy(BaseOutputPin* pin, const BYTE* data, LONG size, REFERENCE_TIME start, REFERENCE_TIME stop,
                    bool discontinuity);

// QueryInterface helper: AddRef and store when riid matches.
template <class I>
HRESULT GetInterface(I* p, void** ppv) {
  p->AddRef();
  *ppv = p;
  return S_OK;
}

}  // namespace vtl::dshow
