// The filter graph manager: filter list and naming, connections, state changes
// (downstream first), the reference clock and the event queue.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <set>

#include "dshow/base.h"
#include "dshow/method_lists.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

using FilterEnumerator = Enumerator<IEnumFilters, IID_IEnumFilters, CountedSnapshot<IBaseFilter>>;

// These three codes end a wait in WaitForCompletion. Other codes stay queued for GetEvent without
// waking that caller for good.
bool IsCompletionEvent(LONG code) { return code == EC_COMPLETE || code == EC_USERABORT || code == EC_ERRORABORT; }

// Two locks split the work. lock_ covers the filter list, the clock and state changes; ev_m_
// covers the event queue and the end-of-stream bookkeeping. Where both are held, lock_ is taken
// first. Notify takes only ev_m_, so a filter can report from its own thread while another thread
// holds lock_ for a state change. Keep that order and never take lock_ with ev_m_ held.
class FilterGraph final
    : public RefCounted<IGraphBuilder, IMediaControl, IMediaEventEx, IMediaEventSink, IMediaFilter, IAMGraphStreams> {
 public:
  // The descriptor mirrors the queue for callers that poll. If eventfd fails it stays -1:
  // GetEventHandle reports an error, while GetEvent still works through the condition variable.
  FilterGraph() { event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IUnknown must give the same pointer on every query, since COM compares these pointers to
    // decide object identity. The casts pick one of the several bases.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
      return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
    if (riid == IID_IMediaControl || riid == IID_IDispatch) return GetInterface(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
      return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
    if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    if (riid == IID_IMediaFilter || riid == IID_IPersist) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IAMGraphStreams) return GetInterface(static_cast<IAMGraphStreams*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  // IFilterGraph
  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
    // The name is cut to MAX_FILTER_NAME - 1 characters, and a null or empty one becomes "Filter".
    // A filter already in the list is refused with E_INVALIDARG.
    if (!filter) return E_POINTER;
    ScopedLock l(lock_);
    if (Find(filter) != filters_.end()) return E_INVALIDARG;
    std::wstring base = name ? name : L"";
    if (base.size() >= MAX_FILTER_NAME) base.resize(MAX_FILTER_NAME - 1);
    if (base.empty()) base = L"Filter";
    std::wstring unique = base;
    HRESULT result = S_OK;
    // Tries numbered names until one is free. With "Tee" taken, the next filter of that name
    // becomes "Tee 0001", then "Tee 0002". The result is then the success code
    // VFW_S_DUPLICATE_NAME, so callers should test with FAILED, not against S_OK.
    for (int n = 1; NameTaken(unique); ++n) {
      if (n > 9999) return VFW_E_DUPLICATE_NAME;
      wchar_t suffix[8];
      std::swprintf(suffix, 8, L" %04d", n);
      // The suffix is five characters, a space and four digits, so the stem gives up that much
      // room and a long name still fits the limit.
      std::wstring stem = base.substr(0, std::min<size_t>(base.size(), MAX_FILTER_NAME - 1 - 5));
      unique = stem + suffix;
      result = VFW_S_DUPLICATE_NAME;
    }
    // The filter is listed only after it has accepted the graph, so a refusal leaves nothing to
    // undo.
    HRESULT hr = filter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), unique.c_str());
    if (FAILED(hr)) return hr;
    filters_.push_back({ComPtr<IBaseFilter>(filter), unique});
    // Without a clock nothing is passed here; UseClock hands one to the whole list later.
    if (clock_) filter->SetSyncSource(clock_.get());
    return result;
  }

  // Undoes AddFilter: stops the filter, breaks its connections on both ends, drops it from the
  // list and takes back the clock and graph pointers.
  HRESULT RemoveFilter(IBaseFilter* filter) override {
    if (!filter) return E_POINTER;
    ScopedLock l(lock_);
    auto it = Find(filter);
    if (it == filters_.end()) return VFW_E_NOT_FOUND;
    const ComPtr<IBaseFilter> keep = it->filter;  // the graph's reference may be its last
    filter->Stop();
    // Outputs first, so a filter does not try to reconnect its output when its input goes.
    auto pins = PinsOf(filter);
    // PINDIR_OUTPUT is the larger enum value, so sorting in descending order puts the outputs in
    // front.
    std::stable_sort(pins.begin(), pins.end(), [](const ComPtr<IPin>& a, const ComPtr<IPin>& b) {
      return DirectionOf(a.get()) > DirectionOf(b.get());
    });
    for (auto& p : pins) {
      ComPtr<IPin> peer;
      if (SUCCEEDED(p->ConnectedTo(peer.put())) && peer) {
        // Disconnect acts on one pin only, so each end needs its own call.
        peer->Disconnect();
        p->Disconnect();
      }
    }
    // The list may have changed while pins disconnected (reconnections); look again.
    it = Find(filter);
    if (it != filters_.end()) filters_.erase(it);
    filter->SetSyncSource(nullptr);
    filter->JoinFilterGraph(nullptr, nullptr);
    {
      // Both sets hold plain pointers without references, so the entries must go before the filter
      // can be destroyed.
      ScopedLock e(ev_m_);
      renderers_.erase(filter);
      completed_.erase(filter);
    }
    return S_OK;
  }

  HRESULT EnumFilters(IEnumFilters** out) override {
    if (!out) return E_POINTER;
    ScopedLock l(lock_);
    std::vector<IBaseFilter*> list;
    // The list is copied under the lock, so the enumerator does not walk filters_ itself.
    for (auto& e : filters_) list.push_back(e.filter.get());
    return FilterEnumerator::Create(out, std::move(list));
  }

  // Matches the name stored by AddFilter, which may carry a number the caller did not ask for. The
  // comparison is exact and case-sensitive. On success the caller owns one reference; otherwise
  // the result is null.
  HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override {
    if (!name || !filter) return E_POINTER;
    ScopedLock l(lock_);
    for (auto& e : filters_) {
      if (e.name == name) {
        *filter = ComPtr<IBaseFilter>(e.filter).detach();
        return S_OK;
      }
    }
    *filter = nullptr;
    return VFW_E_NOT_FOUND;
  }

  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override {
    if (!out || !in) return E_POINTER;
    ScopedLock l(lock_);
    HRESULT hr = CheckPair(out, in);
    if (FAILED(hr)) return hr;
    return out->Connect(in, mt);
  }

  // Breaks a connection and lets the two pins negotiate a type afresh. Either end may be passed.
  // It needs a stopped graph, and a pin without a peer gives VFW_E_NOT_CONNECTED.
  HRESULT Reconnect(IPin* pin) override {
    if (!pin) return E_POINTER;
    ScopedLock l(lock_);
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    IPin* out = pin;
    IPin* in = peer.get();
    // From here on out is the output pin and in the input pin, whichever one the caller named.
    if (DirectionOf(pin) == PINDIR_INPUT) std::swap(out, in);
    // Holds both pins while they are disconnected, when they no longer hold each other.
    ComPtr<IPin> keep_out(out), keep_in(in);
    // The current type is saved before the disconnect, because the pin cannot report it
    // afterwards. It owns a format block, so each way out below frees it.
    AM_MEDIA_TYPE old{};
    out->ConnectionMediaType(&old);
    HRESULT hr = out->Disconnect();
    if (FAILED(hr)) {
      FreeMediaType(old);
      return hr;
    }
    in->Disconnect();
    hr = ConnectDirect(out, in, nullptr);
    // When the pins no longer agree on a new type, keep the connection they had.
    if (FAILED(hr) && old.majortype != GUID_NULL) ConnectDirect(out, in, &old);
    FreeMediaType(old);
    // Still the error of the new attempt even when the old connection was restored, so the caller
    // learns that the type did not change.
    return hr;
  }

  HRESULT Disconnect(IPin* pin) override {
    if (!pin) return E_POINTER;
    ScopedLock l(lock_);
    return pin->Disconnect();
  }

  HRESULT SetDefaultSyncSource() override {
    ScopedLock l(lock_);
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    ComPtr<IReferenceClock> clock;
    HRESULT hr = CreateSystemClock(nullptr, IID_IReferenceClock, clock.put_void());
    if (FAILED(hr)) return hr;
    UseClock(clock);
    return S_OK;
  }

  // IGraphBuilder
  HRESULT Connect(IPin* out, IPin* in) override {
    if (!out || !in) return E_POINTER;
    ScopedLock l(lock_);
    HRESULT first = ConnectDirect(out, in, nullptr);
    // These errors do not depend on the media type, so trying more types could not help.
    if (SUCCEEDED(first) || first == VFW_E_NOT_IN_GRAPH || first == VFW_E_INVALID_DIRECTION ||
        first == VFW_E_ALREADY_CONNECTED || first == VFW_E_NOT_STOPPED)
      return first;
    // Offer every fully specified type either side lists.
    for (IPin* source : {out, in}) {
      // The output's types come first, then the input's. A pin that cannot list its types is
      // skipped.
      ComPtr<IEnumMediaTypes> types;
      if (FAILED(source->EnumMediaTypes(types.put())) || !types) continue;
      AM_MEDIA_TYPE* mt = nullptr;
      ULONG got = 0;
      while (types->Next(1, &mt, &got) == S_OK && got == 1) {
        HRESULT hr = MediaTypeFullySpecified(*mt) ? out->Connect(in, mt) : E_FAIL;
        // Next hands over ownership of the type, so it is freed before the result is looked at, on
        // success as well.
        DeleteMediaType(mt);
        if (SUCCEEDED(hr)) return hr;
      }
    }
    // When no listed type works, the caller sees the error of the first attempt and not that of
    // the last type tried.
    return first;
  }
  HRESULT Render(IPin*) override { return E_NOTIMPL; }
  HRESULT RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** filter) override {
    if (filter) *filter = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SetLogFile(DWORD_PTR) override { return S_OK; }
  HRESULT Abort() override {
    aborted_ = true;
    return S_OK;
  }
  // Reads and clears the flag in one step, so one Abort yields a single S_FALSE and the next call
  // returns S_OK.
  HRESULT ShouldOperationContinue() override { return aborted_.exchange(false) ? S_FALSE : S_OK; }

  // IDispatch (of IMediaControl): no type information.
  VTL_IDISPATCH_WITHOUT_TYPE_INFO

  // IMediaControl (Stop and Pause also serve IMediaFilter)
  HRESULT Run() override {
    ScopedLock l(lock_);
    if (state_ == State_Running) return S_OK;
    REFERENCE_TIME now = ClockNow();
    REFERENCE_TIME start;
    // Moves the start forward by the length of the pause. Started at 100, paused at 150 and
    // resumed at 400, the new start is 350, so stream time goes on from 50. A graph paused from
    // stopped has no stream time to keep and starts at now.
    if (state_ == State_Paused && ran_before_pause_) {
      start = start_ + (now - pause_time_);  // resume: stream time continues where it stopped
    } else {
      start = now;
    }
    return RunAt(start);
  }

  HRESULT Pause() override {
    ScopedLock l(lock_);
    if (state_ == State_Paused) return S_OK;
    if (state_ == State_Stopped) {
      HRESULT hr = PauseFromStopped();
      if (FAILED(hr)) return hr;
      ran_before_pause_ = false;
      return S_OK;
    }
    // Reached only from running. pause_time_ is what a later Run measures the pause from.
    for (IBaseFilter* f : DownstreamFirst()) f->Pause();
    pause_time_ = ClockNow();
    ran_before_pause_ = true;
    state_ = State_Paused;
    return S_OK;
  }

  HRESULT Stop() override {
    ScopedLock l(lock_);
    if (state_ == State_Stopped) return S_OK;
    StopAll();
    return S_OK;
  }

  HRESULT GetState(LONG timeout_ms, OAFilterState* state) override {
    if (!state) return E_POINTER;
    FILTER_STATE fs;
    // The call below stores the state before it asks the filters, so fs is set even when a filter
    // returns an error.
    HRESULT hr = GetState(static_cast<DWORD>(timeout_ms), &fs);
    *state = fs;
    return hr;
  }

  HRESULT RenderFile(BSTR) override { return E_NOTIMPL; }
  HRESULT AddSourceFilter(BSTR, IDispatch** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_FilterCollection(IDispatch** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_RegFilterCollection(IDispatch** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT StopWhenReady() override {
    ScopedLock l(lock_);
    HRESULT hr = Pause();
    Stop();
    return FAILED(hr) ? hr : S_OK;
  }

  // IMediaEvent / IMediaEventEx
  HRESULT GetEventHandle(OAEVENT* handle) override {
    if (!handle) return E_POINTER;
    if (event_fd_ < 0) return E_OUTOFMEMORY;
    *handle = event_fd_;
    return S_OK;
  }

  // Takes the oldest event off the queue. A negative timeout waits without limit and zero only
  // polls; on timeout the outputs are zeroed and E_ABORT is returned. The caller should pass the
  // result to FreeEventParams, since an EC_DEVICE_LOST event carries a reference.
  HRESULT GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG timeout_ms) override {
    if (!code || !p1 || !p2) return E_POINTER;
    std::unique_lock<std::mutex> l(ev_m_);
    auto ready = [&] { return !events_.empty(); };
    if (timeout_ms < 0) {
      ev_cv_.wait(l, ready);
    } else if (!ev_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), ready)) {
      *code = 0;
      *p1 = *p2 = 0;
      return E_ABORT;
    }
    Event e = events_.front();
    events_.pop_front();
    // The descriptor must stay readable while events remain, so it is reset only with the last
    // one.
    if (events_.empty()) DrainFd();
    *code = e.code;
    *p1 = e.p1;
    *p2 = e.p2;
    return S_OK;
  }

  // Waits until a completion event is in the queue but leaves it there, so GetEvent can still
  // fetch it.
  HRESULT WaitForCompletion(LONG timeout_ms, LONG* code) override {
    if (!code) return E_POINTER;
    *code = 0;
    // state_ is read without lock_; holding that lock through the wait would keep other threads
    // from stopping the graph.
    if (state_ != State_Running) return VFW_E_WRONG_STATE;
    std::unique_lock<std::mutex> l(ev_m_);
    auto done = [&] {
      for (const Event& e : events_)
        if (IsCompletionEvent(e.code)) return true;
      return false;
    };
    if (timeout_ms < 0) {
      ev_cv_.wait(l, done);
    } else if (!ev_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), done)) {
      return E_ABORT;
    }
    for (const Event& e : events_)
      if (IsCompletionEvent(e.code)) {
        *code = e.code;
        break;
      }
    return S_OK;
  }

  // With default handling off, Notify queues each filter's EC_COMPLETE as it arrives, with its own
  // parameters, instead of combining them.
  HRESULT CancelDefaultHandling(LONG code) override {
    if (code != EC_COMPLETE) return E_INVALIDARG;
    ScopedLock l(ev_m_);
    default_complete_ = false;
    return S_OK;
  }
  HRESULT RestoreDefaultHandling(LONG code) override {
    if (code != EC_COMPLETE) return E_INVALIDARG;
    ScopedLock l(ev_m_);
    default_complete_ = true;
    return S_OK;
  }

  // Releases the reference that Notify added for EC_DEVICE_LOST; other codes own nothing here. It
  // takes no lock, so it can be called with ev_m_ held.
  HRESULT FreeEventParams(LONG code, LONG_PTR p1, LONG_PTR) override {
    if (code == EC_DEVICE_LOST && p1) reinterpret_cast<IUnknown*>(p1)->Release();
    return S_OK;
  }

  HRESULT SetNotifyWindow(OAHWND hwnd, LONG, LONG_PTR) override {
    notify_window_ = hwnd;
    return S_OK;
  }
  HRESULT SetNotifyFlags(LONG flags) override {
    if (flags != 0 && flags != AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
    ScopedLock l(ev_m_);
    no_notify_ = flags == AM_MEDIAEVENT_NONOTIFY;
    // Turning notification off also discards what is waiting, with the references it holds, and
    // resets the descriptor to match the empty queue.
    if (no_notify_) {
      for (Event& e : events_) FreeEventParams(e.code, e.p1, e.p2);
      events_.clear();
      DrainFd();
    }
    return S_OK;
  }
  HRESULT GetNotifyFlags(LONG* flags) override {
    if (!flags) return E_POINTER;
    *flags = no_notify_ ? AM_MEDIAEVENT_NONOTIFY : 0;
    return S_OK;
  }

  // IMediaEventSink
  HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    ScopedLock l(ev_m_);
    // With renderers A and B, A's report only fills completed_; B's makes the set whole and queues
    // one event. A second report from A changes nothing. With no renderers recorded, the first
    // report is enough.
    if (code == EC_COMPLETE && default_complete_) {
      // One EC_COMPLETE for the graph once every renderer has reached the end of its stream.
      auto* sender = reinterpret_cast<IBaseFilter*>(p2);
      // The sender is matched by address, so a filter must pass its IBaseFilter pointer in p2, as
      // the null renderer does.
      if (sender && renderers_.count(sender)) completed_.insert(sender);
      // The first failure reported is kept and becomes the result of the combined event.
      if (FAILED(static_cast<HRESULT>(p1)) && SUCCEEDED(complete_result_)) complete_result_ = static_cast<HRESULT>(p1);
      bool all = renderers_.empty() ||
                 std::includes(completed_.begin(), completed_.end(), renderers_.begin(), renderers_.end());
      // complete_sent_ is cleared only when the graph leaves the stopped state, so pausing and
      // resuming does not allow a second event.
      if (!all || complete_sent_) return S_OK;
      complete_sent_ = true;
      Queue({EC_COMPLETE, complete_result_, 0});
      return S_OK;
    }
    // The queue keeps its own reference, because the sender may let go of the object before the
    // event is read.
    if (code == EC_DEVICE_LOST && p1) reinterpret_cast<IUnknown*>(p1)->AddRef();
    Queue({code, p1, p2});
    return S_OK;
  }

  // IMediaFilter
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_FilterGraph;
    return S_OK;
  }
  // Unlike Run without arguments, the caller chooses the start time. A graph already running keeps
  // its old one.
  HRESULT Run(REFERENCE_TIME start) override {
    ScopedLock l(lock_);
    if (state_ == State_Running) return S_OK;
    return RunAt(start);
  }
  HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    std::vector<ComPtr<IBaseFilter>> list;
    {
      // References are copied under the lock and the filters asked after it is released, because
      // each may block for up to timeout_ms and would hold up Stop.
      ScopedLock l(lock_);
      *state = state_;
      for (auto& e : filters_) list.emplace_back(e.filter);
    }
    HRESULT result = S_OK;
    for (auto& f : list) {
      FILTER_STATE fs;
      HRESULT hr = f->GetState(timeout_ms, &fs);
      if (FAILED(hr)) return hr;
      // A filter still on its way outranks one that cannot cue.
      if (hr == VFW_S_STATE_INTERMEDIATE || (hr == VFW_S_CANT_CUE && result == S_OK)) result = hr;
    }
    return result;
  }
  // A null clock is a valid choice: clock_chosen_ then keeps PauseFromStopped from creating a
  // default one.
  HRESULT SetSyncSource(IReferenceClock* clock) override {
    ScopedLock l(lock_);
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    clock_chosen_ = true;
    UseClock(ComPtr<IReferenceClock>(clock));
    return S_OK;
  }
  // The caller receives a reference, or null with S_OK when the graph has no clock.
  HRESULT GetSyncSource(IReferenceClock** clock) override {
    if (!clock) return E_POINTER;
    ScopedLock l(lock_);
    *clock = clock_.get();
    if (*clock) (*clock)->AddRef();
    return S_OK;
  }

  // IAMGraphStreams
  HRESULT FindUpstreamInterface(IPin* pin, REFIID riid, void** ppv, DWORD) override {
    if (!pin || !ppv) return E_POINTER;
    *ppv = nullptr;
    std::set<IBaseFilter*> seen;
    std::function<bool(IPin*)> walk = [&](IPin* input) -> bool {
      ComPtr<IPin> up;
      if (FAILED(input->ConnectedTo(up.put())) || !up) return false;
      if (SUCCEEDED(up->QueryInterface(riid, ppv))) return true;
      ComPtr<IBaseFilter> f = OwnerOf(up.get());
      // Filters already visited are skipped, which ends the search in a loop and saves repeating
      // branches that meet again.
      if (!f || !seen.insert(f.get()).second) return false;
      if (SUCCEEDED(f->QueryInterface(riid, ppv))) return true;
      for (auto& p : PinsOf(f.get()))
        if (DirectionOf(p.get()) == PINDIR_INPUT && walk(p.get())) return true;
      return false;
    };
    if (DirectionOf(pin) == PINDIR_INPUT) {
      if (walk(pin)) return S_OK;
    } else {
      if (SUCCEEDED(pin->QueryInterface(riid, ppv))) return S_OK;
      ComPtr<IBaseFilter> f = OwnerOf(pin);
      if (f && SUCCEEDED(f->QueryInterface(riid, ppv))) return S_OK;
      if (f) {
        seen.insert(f.get());
        for (auto& p : PinsOf(f.get()))
          if (DirectionOf(p.get()) == PINDIR_INPUT && walk(p.get())) return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
  HRESULT SyncUsingStreamOffset(BOOL use) override {
    stream_offset_ = use != 0;
    return S_OK;
  }
  HRESULT SetMaxGraphLatency(REFERENCE_TIME latency) override {
    if (latency < 0) return E_INVALIDARG;
    max_latency_ = latency;
    return S_OK;
  }

 private:
  // The name is kept beside the reference so that lookups need not ask the filter.
  struct Entry {
    ComPtr<IBaseFilter> filter;
    std::wstring name;
  };
  struct Event {
    LONG code;
    LONG_PTR p1, p2;
  };

  // Stops the graph, then takes each filter out through RemoveFilter so that none keeps a pointer
  // to a destroyed graph. Events and the descriptor go last, since a filter may still call Notify
  // while it is being removed.
  ~FilterGraph() override {
    {
      ScopedLock l(lock_);
      if (state_ != State_Stopped) StopAll();
      while (!filters_.empty()) RemoveFilter(filters_.back().filter.get());
      clock_ = nullptr;
    }
    for (Event& e : events_) FreeEventParams(e.code, e.p1, e.p2);
    if (event_fd_ >= 0) close(event_fd_);
  }

  std::vector<Entry>::iterator Find(IBaseFilter* f) {
    return std::find_if(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter.get() == f; });
  }
  bool NameTaken(const std::wstring& name) {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.name == name; });
  }
  bool InGraph(IPin* pin) {
    ComPtr<IBaseFilter> f = OwnerOf(pin);
    return f && Find(f.get()) != filters_.end();
  }

  // Both pins must belong to filters in this graph, have the right directions and sit on different
  // filters.
  HRESULT CheckPair(IPin* out, IPin* in) {
    if (!InGraph(out) || !InGraph(in)) return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    if (OwnerOf(out).get() == OwnerOf(in).get()) return VFW_E_CIRCULAR_GRAPH;
    return S_OK;
  }

  // Filters ordered so that every filter comes before the filters upstream of it.
  std::vector<IBaseFilter*> DownstreamFirst() {
    std::vector<IBaseFilter*> order;
    std::set<IBaseFilter*> visited;
    std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
      // Marked before descending, so a loop cannot recurse forever and a filter reached by two
      // paths is listed once.
      if (!visited.insert(f).second) return;
      for (auto& p : PinsOf(f)) {
        if (DirectionOf(p.get()) != PINDIR_OUTPUT) continue;
        ComPtr<IPin> peer;
        if (FAILED(p->ConnectedTo(peer.put())) || !peer) continue;
        ComPtr<IBaseFilter> down = OwnerOf(peer.get());
        // A peer outside this graph is left alone; its state is not ours to change.
        if (down && Find(down.get()) != filters_.end()) visit(down.get());
      }
      order.push_back(f);
    };
    for (auto& e : filters_) visit(e.filter.get());
    return order;
  }

  // A renderer: a filter without output pins with at least one connected input pin.
  bool IsRenderer(IBaseFilter* f) {
    bool connected_input = false;
    for (auto& p : PinsOf(f)) {
      // A single output pin, connected or not, rules the filter out. Inputs must be connected,
      // since an idle renderer would never report its end and would hold back EC_COMPLETE.
      if (DirectionOf(p.get()) == PINDIR_OUTPUT) return false;
      ComPtr<IPin> peer;
      if (SUCCEEDED(p->ConnectedTo(peer.put())) && peer) connected_input = true;
    }
    return connected_input;
  }

  // Falls back to the monotonic time when there is no clock or it fails, so pause lengths can
  // still be measured.
  REFERENCE_TIME ClockNow() {
    REFERENCE_TIME t = 0;
    if (clock_ && SUCCEEDED(clock_->GetTime(&t))) return t;
    return MonotonicNow();
  }

  // Passes the clock to the filters already present; a null clock takes the old one away.
  // AddFilter covers those that come later.
  void UseClock(const ComPtr<IReferenceClock>& clock) {
    clock_ = clock;
    for (auto& e : filters_) e.filter->SetSyncSource(clock_.get());
  }

  // Prepares a fresh run: picks a clock if none was chosen, records the renderers and pauses the
  // filters. The caller holds lock_. A failed clock creation is not an error; the graph goes on
  // without one.
  HRESULT PauseFromStopped() {
    if (!clock_chosen_ && !clock_) {
      ComPtr<IReferenceClock> clock;
      if (SUCCEEDED(CreateSystemClock(nullptr, IID_IReferenceClock, clock.put_void()))) UseClock(clock);
    }
    std::set<IBaseFilter*> renderers;
    for (auto& entry : filters_)
      if (IsRenderer(entry.filter.get())) renderers.insert(entry.filter.get());
    {
      // Done before the first Pause, since filters may report the end of their stream as soon as
      // they are active. The renderers are collected beforehand so that no filter is called with
      // ev_m_ held.
      ScopedLock e(ev_m_);
      renderers_ = std::move(renderers);
      completed_.clear();
      complete_sent_ = false;
      complete_result_ = S_OK;
    }
    for (IBaseFilter* f : DownstreamFirst()) {
      HRESULT hr = f->Pause();
      if (FAILED(hr)) {
        // Some filters are already paused at this point, so the whole graph goes back to stopped.
        StopAll();
        return hr;
      }
    }
    state_ = State_Paused;
    return S_OK;
  }

  // Filters go from stopped to running by way of paused. Any failure stops the whole graph, so it
  // is not left partly running.
  HRESULT RunAt(REFERENCE_TIME start) {
    if (state_ == State_Stopped) {
      HRESULT hr = PauseFromStopped();
      if (FAILED(hr)) return hr;
    }
    start_ = start;
    for (IBaseFilter* f : DownstreamFirst()) {
      HRESULT hr = f->Run(start_);
      if (FAILED(hr)) {
        StopAll();
        return hr;
      }
    }
    state_ = State_Running;
    return S_OK;
  }

  void StopAll() {
    for (IBaseFilter* f : DownstreamFirst()) f->Stop();
    state_ = State_Stopped;
    ran_before_pause_ = false;
  }

  // The caller holds ev_m_. The event's reference passes to the queue, or is released at once when
  // notification is off.
  void Queue(Event e) {
    if (no_notify_) {
      FreeEventParams(e.code, e.p1, e.p2);
      return;
    }
    events_.push_back(e);
    if (event_fd_ >= 0) {
      uint64_t one = 1;
      // A failed write is harmless: the descriptor does not block, and the counter refuses a write
      // only when it is full and so already readable.
      ssize_t n = write(event_fd_, &one, sizeof(one));
      (void)n;
    }
    // GetEvent and WaitForCompletion wait here for different conditions; waking one thread could
    // pick the wrong one.
    ev_cv_.notify_all();
  }
  void DrainFd() {
    if (event_fd_ < 0) return;
    uint64_t v;
    // One read resets the counter however many writes came before, and returns at once when it is
    // already zero.
    ssize_t n = read(event_fd_, &v, sizeof(v));
    (void)n;
  }

  // Recursive because public methods call each other with it held, as Connect does with
  // ConnectDirect.
  std::recursive_mutex lock_;
  std::vector<Entry> filters_;
  // Written under lock_; atomic for the read in WaitForCompletion.
  std::atomic<FILTER_STATE> state_{State_Stopped};
  ComPtr<IReferenceClock> clock_;
  bool clock_chosen_ = false;  // SetSyncSource was called (null means: run without a clock)
  // Clock time at which stream time is zero, as given to the filters in Run.
  REFERENCE_TIME start_ = 0;
  REFERENCE_TIME pause_time_ = 0;
  // Tells a pause that interrupted a run from one that came from stopped; only the first resumes
  // its old stream time.
  bool ran_before_pause_ = false;
  std::atomic<bool> aborted_{false};
  bool stream_offset_ = false;
  REFERENCE_TIME max_latency_ = 0;
  OAHWND notify_window_ = 0;

  std::mutex ev_m_;
  std::condition_variable ev_cv_;
  std::deque<Event> events_;
  int event_fd_ = -1;
  bool no_notify_ = false;
  bool default_complete_ = true;
  // Renderers recorded when the graph last left the stopped state; completed_ holds those that
  // have finished since.
  std::set<IBaseFilter*> renderers_;
  std::set<IBaseFilter*> completed_;
  bool complete_sent_ = false;
  HRESULT complete_result_ = S_OK;
};

}  // namespace

HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv) {
  return CreatePlainObject<FilterGraph>(outer, riid, ppv);
}

}  // namespace vtl::dshow
