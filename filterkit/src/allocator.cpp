#include "filterkit/allocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "dshow/scoped_lock.h"
#include "win/sync.h"

namespace KelvoZktSDK {

Allocator::Allocator(pin_t& owner) : owner_(owner), released_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

Allocator::~Allocator() {
  // Normally Decommit has emptied the free list; an allocator destroyed while committed
  // must not leak its buffers.
  while (MediaSample* s = free_) {
    free_ = s->next_;
    free_sample(s);
  }
  if (released_) CloseHandle(released_);
}

void Allocator::lock() { vtl::dshow::LockPolicy<HANDLE>::lock(owner_.lock_handle()); }
void Allocator::unlock() { vtl::dshow::LockPolicy<HANDLE>::unlock(owner_.lock_handle()); }

HRESULT Allocator::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
    *ppv = static_cast<IMemAllocator*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG Allocator::AddRef() { return owner_.add_ref(); }
ULONG Allocator::Release() { return owner_.release(); }

HRESULT Allocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request) return E_POINTER;
  if (request->cbBuffer < 1) return E_INVALIDARG;
  vtl::dshow::ScopedLock g(owner_.lock_handle());
  if (committed_) return VFW_E_ALREADY_COMMITTED;
  if (outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
  props_.cBuffers = request->cBuffers < 1 ? 1 : request->cBuffers;
  props_.cbBuffer = request->cbBuffer;
  props_.cbAlign = request->cbAlign < 1 ? 1 : request->cbAlign;
  props_.cbPrefix = request->cbPrefix < 0 ? 0 : request->cbPrefix;
  if (actual) *actual = props_;
  return S_OK;
}

HRESULT Allocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  vtl::dshow::ScopedLock g(owner_.lock_handle());
  if (props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
  *props = props_;
  return S_OK;
}

MediaSample* Allocator::new_sample() {
  int64_t size = static_cast<int64_t>(props_.cbBuffer) + props_.cbAlign + props_.cbPrefix - 1;
  if (size <= 0 || size > INT32_MAX) return nullptr;
  BYTE* block = static_cast<BYTE*>(std::malloc(static_cast<size_t>(size)));
  if (!block) return nullptr;
  LONG g = static_cast<LONG>(reinterpret_cast<uintptr_t>(block) % static_cast<uintptr_t>(props_.cbAlign));
  LONG offset = g != 0 ? props_.cbPrefix + props_.cbAlign - g : props_.cbPrefix;
  MediaSample* s = new (std::nothrow) MediaSample(this, block, static_cast<LONG>(size), offset);
  if (!s) std::free(block);
  return s;
}

void Allocator::free_sample(MediaSample* s) {
  std::free(s->block_);
  delete s;
}

HRESULT Allocator::Commit() {
  lock();
  HRESULT hr = S_OK;
  if (committed_) {
    hr = VFW_E_ALREADY_COMMITTED;
  } else if (outstanding_ > 0) {
    hr = VFW_E_BUFFERS_OUTSTANDING;
  } else if (props_.cbBuffer <= 0) {
    hr = VFW_E_SIZENOTSET;
  } else {
    MediaSample* made = nullptr;
    LONG n = 0;
    for (; n < props_.cBuffers; ++n) {
      MediaSample* s = new_sample();
      if (!s) break;
      s->next_ = made;
      made = s;
    }
    if (n < props_.cBuffers) {
      while (made) {
        MediaSample* s = made;
        made = s->next_;
        free_sample(s);
      }
      hr = E_OUTOFMEMORY;
    } else {
      while (made) {  // onto the free list (after any buffers kept from before)
        MediaSample* s = made;
        made = s->next_;
        s->next_ = free_;
        free_ = s;
      }
      committed_ = true;
      peak_ = 0;
    }
  }
  unlock();
  return hr;
}

HRESULT Allocator::Decommit() {
  lock();
  committed_ = false;
  while (MediaSample* s = free_) {
    free_ = s->next_;
    free_sample(s);
  }
  SetEvent(released_);
  unlock();
  return S_OK;
}

HRESULT Allocator::GetBuffer(IMediaSample** out, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool waited = false;
  if (flags & AM_GBF_NOWAIT) {
    lock();
    if (!committed_) {
      unlock();
      return VFW_E_NOT_COMMITTED;
    }
    if (outstanding_ >= props_.cBuffers || !free_) {
      owner_.on_timeout();
      unlock();
      return VFW_E_TIMEOUT;
    }
  } else {
    for (;;) {
      lock();
      if (!committed_) {
        // Pass the wake-up on, so that every caller waiting on a decommitted allocator leaves.
        if (waited) SetEvent(released_);
        unlock();
        return VFW_E_NOT_COMMITTED;
      }
      if (outstanding_ < props_.cBuffers && free_) break;
      if (no_wait_) {
        owner_.on_timeout();
        unlock();
        return VFW_E_TIMEOUT;
      }
      if (auto_grow_) {
        MediaSample* s = new_sample();
        if (!s) {
          unlock();
          return E_OUTOFMEMORY;
        }
        ++props_.cBuffers;
        s->next_ = free_;
        free_ = s;
        owner_.on_grow(props_.cBuffers);
        break;
      }
      if (!waited) owner_.on_wait_begin(outstanding_);
      waited = true;
      ++waiting_;
      // Releases the owner's mutex and waits for a returned buffer or a decommit.
      SignalObjectAndWait(owner_.lock_handle(), released_, INFINITE, FALSE);
      lock();
      --waiting_;
      unlock();
    }
    if (waited) owner_.on_wait_end();
  }
  MediaSample* s = free_;
  free_ = s->next_;
  s->reset();
  ++outstanding_;
  if (outstanding_ > peak_) {
    peak_ = outstanding_;
    owner_.on_peak(outstanding_, props_.cBuffers);
  }
  unlock();
  AddRef();  // the sample keeps the allocator (and so the pin) alive
  *out = s;
  return S_OK;
}

HRESULT Allocator::ReleaseBuffer(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  MediaSample* s = dynamic_cast<MediaSample*>(static_cast<IMediaSample2*>(static_cast<IMediaSample*>(sample)));
  if (!s || s->allocator_ != this) return E_INVALIDARG;
  lock();
  --outstanding_;
  if (committed_) {
    s->drop_media_type();
    s->next_ = free_;
    free_ = s;
  } else {
    free_sample(s);
  }
  if (waiting_ > 0) SetEvent(released_);  // nobody to wake otherwise
  unlock();
  Release();
  return S_OK;
}

HRESULT Allocator::write_flag(bool& field, bool value) {
  vtl::dshow::ScopedLock g(owner_.lock_handle());
  field = value;
  return S_OK;
}
HRESULT Allocator::read_flag(const bool& field, BOOL* out) {
  if (!out) return E_POINTER;
  vtl::dshow::ScopedLock g(owner_.lock_handle());
  *out = field ? 1 : 0;
  return S_OK;
}
HRESULT Allocator::set_no_wait(bool flag) { return write_flag(no_wait_, flag); }
HRESULT Allocator::get_no_wait(BOOL* flag) { return read_flag(no_wait_, flag); }
HRESULT Allocator::set_auto_grow(bool flag) { return write_flag(auto_grow_, flag); }
HRESULT Allocator::get_auto_grow(BOOL* flag) { return read_flag(auto_grow_, flag); }

LONG Allocator::outstanding() {
  vtl::dshow::ScopedLock g(owner_.lock_handle());
  return outstanding_;
}
LONG Allocator::peak() {
  vtl::dshow::ScopedLock g(owner_.lock_handle());
  return peak_;
}
bool Allocator::committed() {
  vtl::dshow::ScopedLock g(owner_.lock_handle());
  return committed_;
}

// ----- MediaSample

MediaSample::~MediaSample() { drop_media_type(); }

void MediaSample::drop_media_type() {
  delete type_;
  type_ = nullptr;
}

void MediaSample::reset() {
  start_ = stop_ = media_start_ = media_stop_ = kNotSet;
  next_ = nullptr;
  sync_ = preroll_ = discontinuity_ = false;
  actual_ = 0;
  refs_.store(1);
}

HRESULT MediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaSample) {
    *ppv = static_cast<IMediaSample*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG MediaSample::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

ULONG MediaSample::Release() {
  LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) {
    allocator_->ReleaseBuffer(this);
    return 0;
  }
  return static_cast<ULONG>(n);
}

HRESULT MediaSample::GetPointer(BYTE** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = block_ + offset_;
  return S_OK;
}

LONG MediaSample::GetSize() { return block_size_ - offset_; }

HRESULT MediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (start_ == kNotSet) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (start) *start = start_;
  if (stop_ == kNotSet) {
    if (stop) *stop = start_ + 1;
    return VFW_S_NO_STOP_TIME;
  }
  if (stop) *stop = stop_;
  return S_OK;
}

HRESULT MediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  start_ = start ? *start : kNotSet;
  stop_ = stop ? *stop : kNotSet;
  return S_OK;
}

HRESULT MediaSample::GetMediaTime(LONGLONG* start, LONGLONG* stop) {
  if (media_start_ == kNotSet) return VFW_E_MEDIA_TIME_NOT_SET;
  if (start) *start = media_start_;
  if (!stop) return S_OK;
  *stop = media_stop_ == kNotSet ? media_start_ + 1 : media_stop_;
  return S_OK;
}

HRESULT MediaSample::SetMediaTime(LONGLONG* start, LONGLONG* stop) {
  media_start_ = start ? *start : kNotSet;
  media_stop_ = stop ? *stop : kNotSet;
  return S_OK;
}

HRESULT MediaSample::IsSyncPoint() { return sync_ ? S_OK : S_FALSE; }
HRESULT MediaSample::SetSyncPoint(BOOL v) {
  sync_ = v != 0;
  return S_OK;
}
HRESULT MediaSample::IsPreroll() { return preroll_ ? S_OK : S_FALSE; }
HRESULT MediaSample::SetPreroll(BOOL v) {
  preroll_ = v != 0;
  return S_OK;
}
HRESULT MediaSample::IsDiscontinuity() { return discontinuity_ ? S_OK : S_FALSE; }
HRESULT MediaSample::SetDiscontinuity(BOOL v) {
  discontinuity_ = v != 0;
  return S_OK;
}
LONG MediaSample::GetActualDataLength() { return actual_; }
HRESULT MediaSample::SetActualDataLength(LONG length) {
  actual_ = length;
  return S_OK;
}

HRESULT MediaSample::GetMediaType(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  *mt = nullptr;
  if (!type_) return S_FALSE;
  auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!p) return E_OUTOFMEMORY;
  std::memset(static_cast<void*>(p), 0, sizeof(AM_MEDIA_TYPE));
  copy_media_type(type_, p, false);
  if (type_->cbFormat && !p->pbFormat) {
    clear_media_type(p);
    CoTaskMemFree(p);
    return E_OUTOFMEMORY;
  }
  *mt = p;
  return S_OK;
}

HRESULT MediaSample::SetMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) {
    drop_media_type();
    return S_OK;
  }
  if (mt->pUnk || (mt->cbFormat != 0 && !mt->pbFormat)) return E_INVALIDARG;
  drop_media_type();
  type_ = new (std::nothrow) MediaType(*mt);
  if (!type_) return E_OUTOFMEMORY;
  if (mt->cbFormat && !type_->pbFormat) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT MediaSample::GetProperties(DWORD size, BYTE* properties) {
  if (!properties) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  p.cbData = size;
  p.dwSampleFlags = (sync_ ? AM_SAMPLE_SPLICEPOINT : 0) | (preroll_ ? AM_SAMPLE_PREROLL : 0) |
                    (discontinuity_ ? AM_SAMPLE_DATADISCONTINUITY : 0) | (type_ ? AM_SAMPLE_TYPECHANGED : 0) |
                    (start_ != kNotSet ? AM_SAMPLE_TIMEVALID : 0) | (stop_ != kNotSet ? AM_SAMPLE_STOPVALID : 0);
  p.lActual = actual_;
  p.tStart = start_;
  p.tStop = stop_;
  p.pMediaType = type_;
  p.pbBuffer = block_ + offset_;
  p.cbBuffer = GetSize();
  std::memcpy(properties, &p, size < sizeof p ? size : sizeof p);
  return S_OK;
}

HRESULT MediaSample::SetProperties(DWORD size, const BYTE* properties) {
  if (!properties) return E_POINTER;
  if (size < offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId)) return E_INVALIDARG;
  AM_SAMPLE2_PROPERTIES p{};
  std::memcpy(&p, properties, size < sizeof p ? size : sizeof p);
  sync_ = (p.dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0;
  preroll_ = (p.dwSampleFlags & AM_SAMPLE_PREROLL) != 0;
  discontinuity_ = (p.dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0;
  start_ = (p.dwSampleFlags & AM_SAMPLE_TIMEVALID) ? p.tStart : kNotSet;
  stop_ = (p.dwSampleFlags & AM_SAMPLE_STOPVALID) ? p.tStop : kNotSet;
  actual_ = p.lActual;
  return S_OK;
}

}  // namespace KelvoZktSDK
