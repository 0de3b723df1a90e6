// The root of every filter family: the kit's video and audio templates, the level meter, the
// encoders on them, the multiplexer and the platform's own filters (runtime and devices): what
// every filter and pin shares, written once. A family supplies the rest as hooks, and what its
// filters answer differently as one parameter, `Family`, which starts from FamilyDefaults and
// names only what differs:
//
//   struct Family : vtl::dshow::FamilyDefaults {
//     using Mutex = HANDLE;                       the filter lock's kind
//     using LockPolicy = vtl::dshow::LockPolicy<HANDLE>;   how it is taken and given back
//     static constexpr EnumAnswers kPinAnswers{...};       the pin enumerator's answers
//     static constexpr bool kVersionedPins = true;  the enumerator notices a changed pin set
//   };
//
// The root carries the filter's identity (class id, name, graph), its reference count (as an
// aggregatable object: the owner's unknown or its own nondelegating one, and the module's
// object counter; or as a plain object whose identity is the filter itself), the state with
// the clock, and the pin walk (EnumPins, FindPin) over the pin_count / get_pin hooks.
//
// State changes run under the filter lock and call the hooks: start_streaming (stopped ->
// paused; a failure leaves the filter stopped), run_streaming (-> running; a failure leaves
// it paused), pause_streaming (running -> paused), stop_streaming (-> stopped; a failure
// leaves the state as it was) and, after the lock is given back, stopped_unlocked.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "dshow/enumerator.h"
#include "dshow/interfaces.h"
#include "dshow/pin_info.h"
#include "dshow/scoped_lock.h"
#include "win/check.h"
#include "win/com.h"
#include "win/sync.h"

namespace vtl::dshow {

// What a family answers unless it says otherwise.
struct FamilyDefaults {
  // The pin enumerator's answers.
  static constexpr EnumAnswers kPinAnswers = kStrictAnswers;
  // The live pin walk notices a changed pin set (the filter's version moves).
  static constexpr bool kVersionedPins = false;
  // The live pin walk holds the filter lock for each call.
  static constexpr bool kLockedPinWalk = false;
  // EnumPins hands out a snapshot of the pins taken under the filter lock instead of a walk.
  static constexpr bool kPinSnapshot = false;
  // GetState reads the state under the filter lock (else without it, so that a thread
  // holding the lock for a long stop does not hold up the graph's questions).
  static constexpr bool kLockedState = true;
  // Run from stopped goes through the filter's Pause(), so that an override of it sees it.
  static constexpr bool kRunPausesFirst = false;
  // QueryVendorInfo checks its pointer (E_POINTER) and nulls it before E_NOTIMPL.
  static constexpr bool kCheckedVendorInfo = false;
  // An aggregatable filter: its IUnknown is the nondelegating one, its reference count the
  // owner's when it has one. Else its IUnknown is the filter itself.
  static constexpr bool kAggregatable = true;
  // QueryPinInfo reads the pin's name under the filter lock.
  static constexpr bool kLockedPinInfo = true;
  // ReceiveConnection on a connected pin answers E_NOTIMPL when its own peer offers the
  // connection again (else always VFW_E_ALREADY_CONNECTED).
  static constexpr bool kSamePeerNotImpl = true;
  // ConnectionMediaType's answer while the pin holds no type.
  static constexpr HRESULT kNoTypeAnswer = VFW_E_NOT_CONNECTED;
};

// What every pin of the families shares: its id, direction and a version that moves when
// its set of types changes (for versioned type enumerators).
class PinRoot : public IPin {
 public:
  PinRoot(std::wstring id, PIN_DIRECTION dir) : id_(std::move(id)), dir_(dir) {}
  virtual ~PinRoot() = default;
  PinRoot(const PinRoot&) = delete;
  PinRoot& operator=(const PinRoot&) = delete;

  HRESULT QueryDirection(PIN_DIRECTION* dir) override {
    if (!dir) return E_POINTER;
    *dir = dir_;
    return S_OK;
  }
  HRESULT QueryId(LPWSTR* id) override { return CopyPinId(id, id_); }

  const std::wstring& id() const { return id_; }
  PIN_DIRECTION direction() const { return dir_; }
  LONG version() const { return version_.load(); }

 protected:
  const std::wstring id_;
  const PIN_DIRECTION dir_;
  std::atomic<LONG> version_{1};
};

template <class Family>
class FilterRoot : public IBaseFilter {
 public:
  using Lock = ScopedLock<typename Family::Mutex, typename Family::LockPolicy>;

  // outer: the owner's unknown when aggregated, else null. module_counter: the module's
  // count of live objects, or null.
  FilterRoot(LONG* module_counter, IUnknown* outer)
      : m_pLock(module_counter), nondelegating_(this), outer_(outer ? outer : &nondelegating_) {
    if (m_pLock) InterlockedIncrement(m_pLock);
  }
  virtual ~FilterRoot() {
    if (m_pLock && VTL_CHECK(*m_pLock > 0)) InterlockedDecrement(m_pLock);
  }
  FilterRoot(const FilterRoot&) = delete;
  FilterRoot& operator=(const FilterRoot&) = delete;

  // Delegating IUnknown.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return outer_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return outer_->AddRef(); }
  ULONG Release() override { return outer_->Release(); }
  IUnknown* nondelegating() { return &nondelegating_; }
  // The nondelegating QueryInterface: IUnknown, the filter interfaces, then the family's.
  virtual HRESULT nondelegating_query_interface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    IUnknown* p = nullptr;
    if (riid == IID_IUnknown) {
      if constexpr (Family::kAggregatable)
        p = &nondelegating_;
      else
        p = static_cast<IBaseFilter*>(this);
    } else if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
      p = static_cast<IBaseFilter*>(this);
    } else {
      return query_filter_interface(riid, ppv);
    }
    p->AddRef();
    *ppv = p;
    return S_OK;
  }

  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = class_id();
    return S_OK;
  }
  HRESULT Stop() override {
    {
      Lock l(filter_mutex());
      if (state_.load() == State_Stopped) return S_OK;
      const HRESULT hr = stop_streaming();
      if (FAILED(hr)) return hr;
      state_.store(State_Stopped);
    }
    stopped_unlocked();
    return S_OK;
  }
  HRESULT Pause() override {
    Lock l(filter_mutex());
    const FILTER_STATE from = state_.load();
    if (from == State_Paused) return S_OK;
    if (from == State_Stopped) {
      const HRESULT hr = start_streaming();
      if (FAILED(hr)) return hr;
    } else {
      pause_streaming();
    }
    state_.store(State_Paused);
    return S_OK;
  }
  HRESULT Run(REFERENCE_TIME start) override {
    Lock l(filter_mutex());
    if (state_.load() == State_Running) return S_OK;
    if (state_.load() == State_Stopped) {
      const HRESULT hr = Family::kRunPausesFirst ? Pause() : start_streaming();
      if (FAILED(hr)) return hr;
    }
    start_ = start;
    state_.store(State_Running);
    const HRESULT hr = run_streaming(start);
    if (FAILED(hr)) {
      state_.store(State_Paused);
      return hr;
    }
    return S_OK;
  }
  HRESULT GetState(DWORD, FILTER_STATE* state) override {
    if (!state) return E_POINTER;
    if constexpr (Family::kLockedState) {
      Lock l(filter_mutex());
      *state = state_.load();
    } else {
      *state = state_.load();
    }
    return *state == State_Paused ? paused_state_result() : S_OK;
  }
  HRESULT SetSyncSource(IReferenceClock* clock) override {
    Lock l(filter_mutex());
    if (clock != clock_.get()) clock_ = ComPtr<IReferenceClock>(clock);
    return S_OK;
  }
  HRESULT GetSyncSource(IReferenceClock** clock) override {
    if (!clock) return E_POINTER;
    Lock l(filter_mutex());
    *clock = ComPtr<IReferenceClock>(clock_).detach();
    return S_OK;
  }
  HRESULT EnumPins(IEnumPins** out) override {
    if constexpr (Family::kPinSnapshot) {
      if (!out) return E_POINTER;
      std::vector<IPin*> pins;
      {
        Lock l(filter_mutex());
        for (int32_t i = 0; i < pin_count(); ++i) pins.push_back(get_pin(i));
      }
      return Enumerator<IEnumPins, IID_IEnumPins, CountedSnapshot<IPin>, Family::kPinAnswers>::Create(out, pins);
    } else if constexpr (Family::kLockedPinWalk) {
      if (!out) return E_POINTER;
      Lock l(filter_mutex());
      return new_pin_walk(out);
    } else {
      return new_pin_walk(out);
    }
  }
  HRESULT FindPin(LPCWSTR id, IPin** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!id) return E_POINTER;
    Lock l(filter_mutex());
    for (int32_t i = 0; i < pin_count(); ++i) {
      PinRoot* p = get_pin(i);
      if (p && p->id() == id) {
        p->AddRef();
        *out = p;
        return S_OK;
      }
    }
    return VFW_E_NOT_FOUND;
  }
  HRESULT QueryFilterInfo(FILTER_INFO* info) override {
    if (!info) return E_POINTER;
    Lock l(filter_mutex());
    return FillFilterInfo(info, name_, graph_);
  }
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
    Lock l(filter_mutex());
    graph_ = graph;
    name_ = name ? name : L"";
    joined_graph();
    return S_OK;
  }
  HRESULT QueryVendorInfo(LPWSTR* vendor) override {
    if constexpr (Family::kCheckedVendorInfo) {
      if (!vendor) return E_POINTER;
      *vendor = nullptr;
    }
    return E_NOTIMPL;
  }

  // ----- hooks
  virtual const CLSID& class_id() const = 0;
  // The family's filter lock.
  virtual typename Family::LockPolicy::Ref filter_mutex() = 0;
  // The pins in enumeration order; get_pin adds no reference, null outside.
  virtual int32_t pin_count() = 0;
  virtual PinRoot* get_pin(int32_t index) = 0;
  // Interfaces beyond the filter's own (default: none).
  virtual HRESULT query_filter_interface(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The state changes' work, under the filter lock (default: nothing). Stopped -> paused; a
  // failure leaves the filter stopped.
  virtual HRESULT start_streaming() { return S_OK; }
  // Paused -> running, after the state is set; a failure sets it back to paused.
  virtual HRESULT run_streaming(REFERENCE_TIME) { return S_OK; }
  // Running -> paused.
  virtual void pause_streaming() {}
  // -> stopped, before the state is set; a failure leaves the state as it was.
  virtual HRESULT stop_streaming() { return S_OK; }
  // -> stopped, after the filter lock is given back (a source joins its thread here).
  virtual void stopped_unlocked() {}
  // GetState's answer while paused (a live source answers VFW_S_CANT_CUE).
  virtual HRESULT paused_state_result() { return S_OK; }
  // After JoinFilterGraph stored the graph and the name, under the filter lock.
  virtual void joined_graph() {}
  // A new live walk over the pins for EnumPins (default: the root's PinEnumerator); a family
  // whose filters name their own enumerator hands out that one.
  virtual HRESULT new_pin_walk(IEnumPins** out) { return PinEnumerator::Create(out, this); }

  // Moves when the set of pins changes (for versioned pin enumerators).
  LONG version() const { return version_.load(); }
  FILTER_STATE state() const { return state_.load(); }
  bool stopped() const { return state_.load() == State_Stopped; }
  REFERENCE_TIME start_time() const { return start_; }
  IFilterGraph* graph() const { return graph_; }
  const std::wstring& name() const { return name_; }

 protected:
  LONG* module_counter() const { return m_pLock; }

  std::atomic<FILTER_STATE> state_{State_Stopped};
  REFERENCE_TIME start_ = 0;
  ComPtr<IReferenceClock> clock_;
  IFilterGraph* graph_ = nullptr;
  std::wstring name_;
  std::atomic<LONG> version_{1};

 private:
  class nondelegating_t : public IUnknown {
   public:
    explicit nondelegating_t(FilterRoot* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      return owner_->nondelegating_query_interface(riid, ppv);
    }
    ULONG AddRef() override { return static_cast<ULONG>(m_refcount.fetch_add(1) + 1); }
    ULONG Release() override {
      const LONG n = m_refcount.fetch_sub(1) - 1;
      if (n == 0) delete owner_;
      return static_cast<ULONG>(n);
    }

   private:
    FilterRoot* owner_;
    std::atomic<LONG> m_refcount{1};
  };

  // A pin that is gone while the count says it exists means the set changed under us.
  struct PinAccess {
    using Item = IPin*;
    static size_t count(FilterRoot* f) { return static_cast<size_t>(f->pin_count()); }
    static HRESULT fetch(FilterRoot* f, size_t index, IPin** out) {
      PinRoot* p = f->get_pin(static_cast<int32_t>(index));
      if (!p) return VFW_E_ENUM_OUT_OF_SYNC;
      p->AddRef();
      *out = p;
      return S_OK;
    }
    static auto lock(FilterRoot* f) {
      if constexpr (Family::kLockedPinWalk)
        return Lock(f->filter_mutex());
      else
        return NoLock{};
    }
  };

 protected:
  // The live walk over the pins with the family's answers. A family that names its pin
  // enumerator derives that class from PinWalk<the class>, so that Clone makes one too.
  template <class Self = void>
  using PinWalk = Enumerator<IEnumPins, IID_IEnumPins, OwnerItems<FilterRoot, PinAccess, Family::kVersionedPins>,
                             Family::kPinAnswers, Self>;
  using PinEnumerator = PinWalk<>;

 private:
  LONG* m_pLock;
  nondelegating_t nondelegating_;
  IUnknown* outer_;
};

// The connection protocol every family's pins share, on the root's pin: the peer (counted),
// ConnectedTo, ConnectionMediaType, QueryPinInfo, and the frame of ReceiveConnection and
// Disconnect, under the owner's filter lock. Where a pin keeps its type (a MediaType, a
// fixed block, a record of its own) and what it checks and stores on a connection stays
// the pin's, behind the hooks; what the families answer differently is in `Family`.
template <class Family>
class PinConnection : public PinRoot {
 public:
  using Lock = ScopedLock<typename Family::Mutex, typename Family::LockPolicy>;

  PinConnection(FilterRoot<Family>* owner, std::wstring id, PIN_DIRECTION dir)
      : PinRoot(std::move(id), dir), owner_(owner) {}

  HRESULT ConnectedTo(IPin** pin) override {
    if (!pin) return E_POINTER;
    Lock l(owner_->filter_mutex());
    *pin = connected_.get();
    if (!*pin) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
  }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    Lock l(owner_->filter_mutex());
    if (!has_connection_type()) {
      *mt = AM_MEDIA_TYPE{};
      return Family::kNoTypeAnswer;
    }
    return copy_connection_type(mt);
  }
  HRESULT QueryPinInfo(PIN_INFO* info) override {
    if (!info) return E_POINTER;
    if constexpr (Family::kLockedPinInfo) {
      Lock l(owner_->filter_mutex());
      return FillPinInfo(info, owner_, dir_, pin_name());
    } else {
      return FillPinInfo(info, owner_, dir_, pin_name());
    }
  }
  // An input pin's ReceiveConnection: the common checks, then accept_connection (the pin's
  // checks and its copy of the type), the peer kept, then connection_made; a failure of the
  // latter drops the peer again and calls connection_undone.
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override {
    if (!connector || !mt) return E_POINTER;
    Lock l(owner_->filter_mutex());
    if (connected_) {
      if constexpr (Family::kSamePeerNotImpl) return AlreadyConnectedAnswer(connector, connected_.get());
      return VFW_E_ALREADY_CONNECTED;
    }
    if (!owner_->stopped()) return VFW_E_NOT_STOPPED;
    HRESULT hr = accept_connection(connector, mt);
    if (FAILED(hr)) return hr;
    connected_ = ComPtr<IPin>(connector);
    hr = connection_made(connector);
    if (FAILED(hr)) {
      connected_ = nullptr;
      connection_undone();
    }
    return hr;
  }
  // Disconnect: refused unless stopped; disconnecting runs whether or not the pin is
  // connected, disconnected after the peer is dropped.
  HRESULT Disconnect() override {
    Lock l(owner_->filter_mutex());
    if (!owner_->stopped()) return VFW_E_NOT_STOPPED;
    disconnecting();
    if (!connected_) return S_FALSE;
    connected_ = nullptr;
    disconnected();
    return S_OK;
  }

  bool is_connected() const { return static_cast<bool>(connected_); }
  IPin* peer() const { return connected_.get(); }

 protected:
  // ----- hooks
  // The name QueryPinInfo gives (default: the id).
  virtual const std::wstring& pin_name() const { return id_; }
  // Whether the pin holds a type for ConnectionMediaType (default: while connected), and
  // its copy in task memory.
  virtual bool has_connection_type() { return static_cast<bool>(connected_); }
  virtual HRESULT copy_connection_type(AM_MEDIA_TYPE* mt) = 0;
  // ReceiveConnection's checks of the offered type and its copy (default: refuse, as an
  // output pin does).
  virtual HRESULT accept_connection(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }
  virtual HRESULT connection_made(IPin*) { return S_OK; }
  virtual void connection_undone() {}
  virtual void disconnecting() {}
  virtual void disconnected() {}

  FilterRoot<Family>* owner_;
  ComPtr<IPin> connected_;
};

}  // namespace vtl::dshow
