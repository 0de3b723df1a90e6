// The one sample allocator (IMemAllocator): a pool of samples with its properties, commit
// state, the count of samples out and a wait for a returned one. Every filter family hands its
// samples out of it; what a family answers differently is its flavour:
//
//   struct Flavour {
//     using Sample = ...;                      // the IMediaSample it hands out
//     static constexpr AllocatorAnswers kAnswers{...};
//     static Sample* make(PoolAllocator<Flavour>*, const ALLOCATOR_PROPERTIES&);  // null: no memory
//     static void destroy(Sample*);
//     static Sample* own(IMediaSample*, PoolAllocator<Flavour>*);  // null: not one of ours
//     static void hand_out(Sample*, REFERENCE_TIME* start, REFERENCE_TIME* stop);  // one reference
//     static void take_back(Sample*);          // kept for reuse (lock held)
//   };
//
// An allocator of its own (no host) counts its references, deletes itself at zero and locks
// with a mutex of its own. One embedded in a pin has a host (AllocatorHost): the pin's count,
// the pin's Win32 mutex as its lock (a wait gives it up), and notifications of waits, peaks,
// time-outs and growth.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "dshow/com_object.h"
#include "dshow/interfaces.h"
#include "win/sync.h"

namespace vtl::dshow {

struct AllocatorHost {
  virtual ULONG add_ref() = 0;
  virtual ULONG release() = 0;
  // The Win32 mutex that guards the allocator (the owning filter's mutex).
  virtual HANDLE lock_handle() = 0;
  // Notifications, with the lock held.
  virtual void on_wait_begin(LONG /*outstanding*/) {}
  virtual void on_wait_end() {}
  virtual void on_timeout() {}
  virtual void on_peak(LONG /*outstanding*/, LONG /*buffers*/) {}
  virtual void on_grow(LONG /*buffers*/) {}

 protected:
  ~AllocatorHost() = default;
};

// How a family's allocator answers where the families differ.
struct AllocatorAnswers {
  // Commit refuses a committed allocator and one with samples out; else it tops the pool up.
  bool strict_commit = false;
  // GetProperties answers VFW_E_SIZENOTSET before the first SetProperties.
  bool size_not_set = false;
  // SetProperties checks the alignment (a power of two) and bounds the sizes, after the state
  // checks; else only a buffer size under one is refused, before them.
  bool checked_layout = true;
  // The growth mode it starts in (GetBuffer adds a sample instead of waiting).
  bool auto_grow = false;
};

// The pool's lock: a mutex and condition of its own, or the host's Win32 mutex with an
// auto-reset event that carries the wake-ups (a woken waiter passes a decommit on).
class PoolLock {
 public:
  explicit PoolLock(AllocatorHost* host);
  ~PoolLock();
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;
  void lock();
  void unlock();
  void wait();  // locked on entry and on return
  void wake_one();
  void wake_all();

 private:
  AllocatorHost* host_;
  HANDLE event_ = nullptr;
  std::mutex m_;
  std::condition_variable_any cv_;
};

template <class Flavour>
class PoolAllocator : public ComObject<IMemAllocator, IID_IMemAllocator> {
 public:
  using Sample = typename Flavour::Sample;

  explicit PoolAllocator(AllocatorHost* host = nullptr) : host_(host), lock_(host) {}
  ~PoolAllocator() override {
    // Normally Decommit has emptied the pool; one destroyed while committed must not leak.
    for (Sample* s : free_) Flavour::destroy(s);
  }
  PoolAllocator(const PoolAllocator&) = delete;
  PoolAllocator& operator=(const PoolAllocator&) = delete;

  // Without a host, the object's own count (the creator's reference to start with).
  ULONG AddRef() override { return host_ ? host_->add_ref() : ComObject::AddRef(); }
  ULONG Release() override { return host_ ? host_->release() : ComObject::Release(); }

  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    if (!request) return E_POINTER;
    if (!kAnswers.checked_layout && request->cbBuffer < 1) return E_INVALIDARG;
    Held l(lock_);
    if (committed_) return VFW_E_ALREADY_COMMITTED;
    if (outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
    const LONG align = request->cbAlign < 1 ? 1 : request->cbAlign;
    if (kAnswers.checked_layout) {
      if (request->cbBuffer <= 0) return E_INVALIDARG;
      if (align & (align - 1)) return VFW_E_BADALIGN;
      if (request->cBuffers > 4096 || request->cbBuffer > (1 << 28) || request->cbPrefix > (1 << 20))
        return E_OUTOFMEMORY;
    }
    const ALLOCATOR_PROPERTIES p{request->cBuffers < 1 ? 1 : request->cBuffers, request->cbBuffer, align,
                                 request->cbPrefix < 0 ? 0 : request->cbPrefix};
    // Idle samples of another layout cannot be handed out again.
    if (p.cbBuffer != props_.cbBuffer || p.cbAlign != props_.cbAlign || p.cbPrefix != props_.cbPrefix) free_idle();
    props_ = p;
    if (actual) *actual = props_;
    return S_OK;
  }

  HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override {
    if (!props) return E_POINTER;
    Held l(lock_);
    if (kAnswers.size_not_set && props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
    *props = props_;
    return S_OK;
  }

  HRESULT Commit() override {
    Held l(lock_);
    if (kAnswers.strict_commit && committed_) return VFW_E_ALREADY_COMMITTED;
    if (kAnswers.strict_commit && outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
    if (props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
    // All or nothing: the samples the pool lacks for its count.
    std::vector<Sample*> made;
    for (LONG n = outstanding_ + static_cast<LONG>(free_.size()); n < props_.cBuffers; ++n) {
      Sample* s = Flavour::make(this, props_);
      if (!s) {
        for (Sample* m : made) Flavour::destroy(m);
        return E_OUTOFMEMORY;
      }
      made.push_back(s);
    }
    free_.insert(free_.end(), made.rbegin(), made.rend());  // the first made goes out first
    committed_ = true;
    peak_ = 0;
    return S_OK;
  }

  HRESULT Decommit() override {
    Held l(lock_);
    committed_ = false;
    free_idle();
    lock_.wake_all();
    return S_OK;
  }

  HRESULT GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    Sample* s = nullptr;
    {
      Held l(lock_);
      bool waited = false;
      for (;;) {
        if (!committed_) {
          // Pass the wake-up on, so that every caller waiting on a decommitted pool leaves.
          if (waited) lock_.wake_one();
          return VFW_E_NOT_COMMITTED;
        }
        if (outstanding_ < props_.cBuffers && !free_.empty()) break;
        if ((flags & AM_GBF_NOWAIT) || no_wait_) {
          if (host_) host_->on_timeout();
          return VFW_E_TIMEOUT;
        }
        if (auto_grow_) {
          Sample* grown = Flavour::make(this, props_);
          if (!grown) return E_OUTOFMEMORY;
          ++props_.cBuffers;
          free_.push_back(grown);
          if (host_) host_->on_grow(props_.cBuffers);
          break;
        }
        if (!waited && host_) host_->on_wait_begin(outstanding_);
        waited = true;
        ++waiting_;
        lock_.wait();
        --waiting_;
      }
      if (waited && host_) host_->on_wait_end();
      s = free_.back();
      free_.pop_back();
      if (++outstanding_ > peak_) {
        peak_ = outstanding_;
        if (host_) host_->on_peak(outstanding_, props_.cBuffers);
      }
    }
    AddRef();  // the sample keeps the allocator (and so its host) alive
    Flavour::hand_out(s, start, stop);
    *out = s;
    return S_OK;
  }

  HRESULT ReleaseBuffer(IMediaSample* sample) override {
    if (!sample) return E_POINTER;
    Sample* s = Flavour::own(sample, this);
    if (!s) return E_INVALIDARG;
    {
      Held l(lock_);
      --outstanding_;
      // Kept while committed, unless the pool shrank while it was out.
      if (committed_ && outstanding_ + static_cast<LONG>(free_.size()) < props_.cBuffers) {
        Flavour::take_back(s);
        free_.push_back(s);
      } else {
        Flavour::destroy(s);
      }
      if (waiting_ > 0) lock_.wake_one();  // nobody to wake otherwise
    }
    Release();
    return S_OK;
  }

  // Modes: no_wait answers VFW_E_TIMEOUT where GetBuffer would wait; auto_grow adds a sample.
  HRESULT set_no_wait(bool flag) { return write_flag(no_wait_, flag); }
  HRESULT get_no_wait(BOOL* flag) { return read_flag(no_wait_, flag); }
  HRESULT set_auto_grow(bool flag) { return write_flag(auto_grow_, flag); }
  HRESULT get_auto_grow(BOOL* flag) { return read_flag(auto_grow_, flag); }

  // Inspection (under the lock).
  LONG outstanding() {
    Held l(lock_);
    return outstanding_;
  }
  LONG peak() {
    Held l(lock_);
    return peak_;
  }
  bool committed() {
    Held l(lock_);
    return committed_;
  }

 private:
  static constexpr AllocatorAnswers kAnswers = Flavour::kAnswers;

  struct Held {
    explicit Held(PoolLock& l) : l_(l) { l_.lock(); }
    ~Held() { l_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    PoolLock& l_;
  };

  void free_idle() {
    for (Sample* s : free_) Flavour::destroy(s);
    free_.clear();
  }
  HRESULT write_flag(bool& field, bool value) {
    Held l(lock_);
    field = value;
    return S_OK;
  }
  HRESULT read_flag(const bool& field, BOOL* out) {
    if (!out) return E_POINTER;
    Held l(lock_);
    *out = field ? 1 : 0;
    return S_OK;
  }

  AllocatorHost* host_;
  PoolLock lock_;
  std::vector<Sample*> free_;  // the last returned is handed out first
  ALLOCATOR_PROPERTIES props_{0, 0, 0, 0};
  bool committed_ = false;
  bool no_wait_ = false;
  bool auto_grow_ = kAnswers.auto_grow;
  LONG outstanding_ = 0;
  LONG peak_ = 0;
  LONG waiting_ = 0;  // callers blocked in GetBuffer
};

}  // namespace vtl::dshow
