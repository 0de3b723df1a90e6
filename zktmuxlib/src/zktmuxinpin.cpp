// What both input pins share: IMemInputPin with the pin's own allocator, the allocator
// configuration, the allocator notifications and their connection point.
#include <new>

#include "dshow/pin_info.h"
#include "zktmuxpin.h"

namespace vtl::zktmux {

// Handles what the filter's two inputs have in common. Samples, end of stream and flushes go to
// the filter's one stream pin through the member pointers in calls_, which the audio or video pin
// passes to the constructor. Two allocators matter: allocator_, which belongs to the pin and is
// offered upstream, and m_memalloc, the one that was finally announced, which may be the same
// object or a foreign one. Allocator notifications take the opposite way, first to the connected
// sinks and then, if an event code is set, to the filter graph.
VTL_DEFINE_GUID(kInpinPage1, 0xF9D8BA64, 0xF07A, 0x40FE, 0xA9, 0xDE, 0x5E, 0x4A, 0x5F, 0x7C, 0xC4, 0x9D);
VTL_DEFINE_GUID(kInpinPage2, 0x821E6343, 0x0445, 0x46E5, 0x98, 0x8F, 0x6A, 0xB9, 0x92, 0x8A, 0x44, 0x1E);

Inpin::Inpin(ZktMuxFilter* filter, const wchar_t* id, const wchar_t* name, StreamCalls calls)
    : ZktMuxPin(filter, id, PINDIR_INPUT, name),
      allocator_(*this),
      notify_(this, IID_IAllocatorNotifySink),
      calls_(calls) {}

Inpin::~Inpin() = default;

// Hands out the filter's mutex rather than one of the pin's own, so a user of this handle shares
// one lock with the rest of the filter.
HANDLE Inpin::lock_handle() { return filter_->mutex(); }

HRESULT Inpin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The base pin is asked first. A result other than S_OK is not final: the search goes on with
  // the interfaces added here.
  if (QueryPinInterface(riid, ppv) == S_OK) return S_OK;
  // The casts matter because the pin inherits several interfaces, each at its own address inside
  // the object. Storing a plain this as void would give the caller the wrong function table.
  return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                     {{IID_IMemInputPin, static_cast<IMemInputPin*>(this)},
                                      {IID_ISpecifyPropertyPages, static_cast<ISpecifyPropertyPages*>(this)},
                                      {IID_IAllocatorConfig, static_cast<IAllocatorConfig*>(this)}});
}

// In DirectShow the output pin starts a connection and the input answers through
// ReceiveConnection, so this direction is refused whatever the arguments are.
HRESULT Inpin::Connect(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

HRESULT Inpin::Disconnect() {
  ZktMuxFilter::lock_t l(filter_);
  m_memalloc = nullptr;
  // An unconnected pin answers S_FALSE in whatever state the filter is. An existing connection is
  // given up in the stopped state alone, when no samples are flowing.
  if (!connected_) return S_FALSE;
  if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  ClearConnectionType();
  connected_ = nullptr;
  return S_OK;
}

HRESULT Inpin::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  return vtl::dshow::AnswerOnePin(&filter_->stream(), pins, count);
}

HRESULT Inpin::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IAllocatorNotifySink) {
    *out = nullptr;
    return CONNECT_E_NOCONNECTION;
  }
  *out = &notify_;
  // The connection point is a member of the pin, not a new object. The caller gets a counted
  // reference and has to release it.
  notify_.AddRef();
  return S_OK;
}

HRESULT Inpin::GetAllocator(IMemAllocator** out) {
  ZktMuxFilter::lock_t l(filter_);
  return vtl::dshow::OfferAllocator(&allocator_, out);
}

// Records which allocator the output pin settled on. GetNegotiatedBufferCount and Inactive depend
// on it. The second argument, DirectShow's read-only flag, is ignored.
HRESULT Inpin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  m_memalloc = ComPtr<IMemAllocator>(allocator);
  return S_OK;
}

// Takes no lock itself. Receive locks for one sample at a time, so another thread can get in
// between two samples of a batch.
HRESULT Inpin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* done) {
  // Only a failure ends the batch: a sample answered S_FALSE is counted and the next one offered.
  return vtl::dshow::ReceiveEach(samples, count, done, {vtl::dshow::NullBatch::kRefusedFirst, true},
                                 [this](IMediaSample* s) { return Receive(s); });
}

HRESULT Inpin::Receive(IMediaSample* sample) {
  ZktMuxFilter::lock_t l(filter_);
  // For the audio pin this is Outpin::ReceiveAudio, for the video pin Outpin::ReceiveVideo.
  // Neither of them takes the lock, so it has to be held here.
  return (filter_->stream().*calls_.receive)(sample);
}
HRESULT Inpin::EndOfStream() {
  ZktMuxFilter::lock_t l(filter_);
  return (filter_->stream().*calls_.end_of_stream)();
}
HRESULT Inpin::BeginFlush() {
  ZktMuxFilter::lock_t l(filter_);
  return (filter_->stream().*calls_.begin_flush)();
}
HRESULT Inpin::EndFlush() {
  ZktMuxFilter::lock_t l(filter_);
  (filter_->stream().*calls_.end_flush)();
  return S_OK;
}

HRESULT Inpin::GetPages(CAUUID* pages) { return vtl::dshow::FillPages(pages, {kInpinPage1, kInpinPage2}); }

// Setters store the value as it comes, because the limits apply at use: ReportGraphEvent ignores
// codes below 0x8000, and the audio pin raises a small buffer count for PCM.
#define ZKTMUX_SETTER(Name, field)   \
  HRESULT Inpin::Name(LONG v) {      \
    ZktMuxFilter::lock_t l(filter_); \
    (field) = v;                     \
    return S_OK;                     \
  }
#define ZKTMUX_GETTER(Name, field)   \
  HRESULT Inpin::Name(LONG* v) {     \
    if (!v) return E_POINTER;        \
    ZktMuxFilter::lock_t l(filter_); \
    *v = field;                      \
    return S_OK;                     \
  }
ZKTMUX_SETTER(SetBufferCount, buffer_count_)
ZKTMUX_GETTER(GetBufferCount, buffer_count_)
ZKTMUX_SETTER(SetTimeoutEvent, ev_timeout_)
ZKTMUX_GETTER(GetTimeoutEvent, ev_timeout_)
ZKTMUX_SETTER(SetPeakEvent, ev_peak_)
ZKTMUX_GETTER(GetPeakEvent, ev_peak_)
ZKTMUX_SETTER(SetWaitBeginEvent, ev_wait_begin_)
ZKTMUX_GETTER(GetWaitBeginEvent, ev_wait_begin_)
ZKTMUX_SETTER(SetWaitEndEvent, ev_wait_end_)
ZKTMUX_GETTER(GetWaitEndEvent, ev_wait_end_)
ZKTMUX_SETTER(SetGrowEvent, ev_grow_)
ZKTMUX_GETTER(GetGrowEvent, ev_grow_)
#undef ZKTMUX_SETTER
#undef ZKTMUX_GETTER

HRESULT Inpin::GetNegotiatedBufferCount(LONG* n) {
  if (!n) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  // Before any allocator was announced this fails and leaves *n untouched, as does a failing
  // GetProperties.
  if (!m_memalloc) return E_FAIL;
  ALLOCATOR_PROPERTIES p{};
  HRESULT hr = m_memalloc->GetProperties(&p);
  if (FAILED(hr)) return hr;
  *n = p.cBuffers;
  return S_OK;
}

HRESULT Inpin::GetOwnAllocator(IMemAllocator** out) {
  if (!out) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  *out = &allocator_;
  allocator_.AddRef();
  return S_OK;
}

HRESULT Inpin::GetNegotiatedAllocator(IMemAllocator** out) {
  if (!out) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  *out = m_memalloc.get();
  // Without a negotiated allocator the call still succeeds and gives null, so a caller must test
  // the pointer as well as the result.
  if (*out) (*out)->AddRef();
  return S_OK;
}

HRESULT Inpin::SetNoWait(BOOL flag) {
  ZktMuxFilter::lock_t l(filter_);
  return allocator_.set_no_wait(flag != 0);
}
HRESULT Inpin::GetNoWait(BOOL* flag) {
  if (!flag) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  return allocator_.get_no_wait(flag);
}
HRESULT Inpin::SetAutoGrow(BOOL flag) {
  ZktMuxFilter::lock_t l(filter_);
  return allocator_.set_auto_grow(flag != 0);
}
HRESULT Inpin::GetAutoGrow(BOOL* flag) {
  if (!flag) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  return allocator_.get_auto_grow(flag);
}

// --- allocator notifications -------------------------------------------------------------------

void Inpin::ReportGraphEvent(LONG code, LONG_PTR p1, LONG_PTR p2) {
  if (code < 0x8000) return;  // signed: 0 and negative codes never report
  IFilterGraph* g = filter_->graph();
  if (!g) return;
  ComPtr<IMediaEventSink> sink;
  // The sink is looked up for each event and released on return, so the pin holds no lasting
  // reference to the graph that contains its filter.
  if (FAILED(g->QueryInterface(IID_IMediaEventSink, sink.put_void())) || !sink) return;
  sink->Notify(code, p1, p2);
}

// With ev_wait_begin_ at 0x8001 and n at 3, the sinks get OnWaitBegin(3) and the graph gets
// (0x8001, 3, 0). With the code at 0 the sinks alone are told.
void Inpin::on_wait_begin(LONG n) {
  notify_.apply<IAllocatorNotifySink>([&](IAllocatorNotifySink* s) { s->OnWaitBegin(n); },
                                      L"Exception Caught.[void Inpin::AllocatorNotify::apply(func1_t f, long arg1)]");
  ReportGraphEvent(ev_wait_begin_, n, 0);
}
void Inpin::on_wait_end() {
  notify_.apply<IAllocatorNotifySink>([](IAllocatorNotifySink* s) { s->OnWaitEnd(); },
                                      L"Exception Caught.[void Inpin::AllocatorNotify::apply(func_t f)]");
  ReportGraphEvent(ev_wait_end_, 0, 0);
}
void Inpin::on_timeout() {
  notify_.apply<IAllocatorNotifySink>([](IAllocatorNotifySink* s) { s->OnTimeout(); },
                                      L"Exception Caught.[void Inpin::AllocatorNotify::apply(func_t f)]");
  ReportGraphEvent(ev_timeout_, 0, 0);
}
void Inpin::on_peak(LONG n, LONG total) {
  notify_.apply<IAllocatorNotifySink>(
      [&](IAllocatorNotifySink* s) { s->OnPeak(n, total); },
      L"Exception Caught.[void Inpin::AllocatorNotify::apply(func2_t f, long arg1, long arg2)]");
  ReportGraphEvent(ev_peak_, n, total);
}
void Inpin::on_grow(LONG total) {
  notify_.apply<IAllocatorNotifySink>([&](IAllocatorNotifySink* s) { s->OnGrow(total); },
                                      L"Exception Caught.[void Inpin::AllocatorNotify::apply(func1_t f, long arg1)]");
  ReportGraphEvent(ev_grow_, total, 0);
}

void Inpin::Inactive() {
  // Decommit makes a GetBuffer call that is still waiting fail, so an upstream thread does not
  // hang on a stopped filter. The comparison keeps the pin's own allocator from being decommitted
  // twice when upstream chose it.
  if (m_memalloc && m_memalloc.get() != static_cast<IMemAllocator*>(&allocator_)) m_memalloc->Decommit();
  allocator_.Decommit();
}

}  // namespace vtl::zktmux
