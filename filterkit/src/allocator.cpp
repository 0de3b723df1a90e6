/*
 * Implements a media sample over one malloc block, together with the steps a pool uses to make,
 * hand out, take back and destroy such samples. A sample starts each use with one reference and
 * cleared state, and its last Release gives it back to the allocator instead of deleting it. Times
 * hold kNotSet when missing, and the getters and property flags go by that mark. An attached media
 * type belongs to the sample until take_back or the destructor drops it.
 */
#include "filterkit/allocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "dshow/scoped_lock.h"
#include "win/sync.h"

namespace vtl::filterkit::KelvoZktSDK {

MediaSample* KitSamples::make(IMemAllocator* pool, const ALLOCATOR_PROPERTIES& p) {
  // The extra cbAlign - 1 bytes cover the worst shift, so at least cbBuffer bytes remain behind
  // the offset wherever malloc places the block.
  int64_t size = static_cast<int64_t>(p.cbBuffer) + p.cbAlign + p.cbPrefix - 1;
  if (size <= 0 || size > INT32_MAX) return nullptr;
  BYTE* block = static_cast<BYTE*>(std::malloc(static_cast<size_t>(size)));
  if (!block) return nullptr;
  LONG g = static_cast<LONG>(reinterpret_cast<uintptr_t>(block) % static_cast<uintptr_t>(p.cbAlign));
  // The start of the prefix lands on the boundary and the data follows it. With alignment 16,
  // prefix 4 and a block 8 past a boundary, the offset is 4 + 16 - 8 = 12.
  LONG offset = g != 0 ? p.cbPrefix + p.cbAlign - g : p.cbPrefix;
  MediaSample* s = new (std::nothrow) MediaSample(pool, block, static_cast<LONG>(size), offset);
  if (!s) std::free(block);
  return s;
}

void KitSamples::destroy(MediaSample* s) {
  std::free(s->block_);
  delete s;
}

MediaSample* KitSamples::own(IMediaSample* sample, IMemAllocator* pool) {
  // The cast turns away samples of another class, and the allocator comparison turns away those of
  // another pool.
  auto* s = dynamic_cast<MediaSample*>(sample);
  return s && s->allocator_ == pool ? s : nullptr;
}

void KitSamples::hand_out(MediaSample* s, REFERENCE_TIME*, REFERENCE_TIME*) { s->reset(); }

void KitSamples::take_back(MediaSample* s) { s->drop_media_type(); }

// ----- MediaSample

MediaSample::~MediaSample() { drop_media_type(); }

void MediaSample::drop_media_type() {
  delete type_;
  type_ = nullptr;
}

void MediaSample::reset() {
  start_ = stop_ = media_start_ = media_stop_ = kNotSet;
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
  // The count comes from the atomic subtraction itself, so one thread alone sees zero. The object
  // may be handed out again as soon as ReleaseBuffer has it, so no member is touched afterwards.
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
  // A start without a stop still gives a usable span: start 1000 answers stop 1001, and the return
  // code tells the caller that the stop is made up.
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
  // A missing block despite a nonzero size means that the copy ran out of memory, so the partial
  // result is freed and the caller's pointer stays null.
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
  // Checked before the old type is dropped, so a refused type leaves the current one in place.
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
  // This is the sample's own type, not a copy; it lasts until the type is next replaced or
  // dropped.
  p.pMediaType = type_;
  p.pbBuffer = block_ + offset_;
  p.cbBuffer = GetSize();
  // Callers with a shorter structure get just its leading fields, and cbData repeats the size they
  // passed.
  std::memcpy(properties, &p, size < sizeof p ? size : sizeof p);
  return S_OK;
}

HRESULT MediaSample::SetProperties(DWORD size, const BYTE* properties) {
  if (!properties) return E_POINTER;
  // The fields before dwStreamId include the flags, length and times applied below, so a shorter
  // structure could not supply them all.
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

}  // namespace vtl::filterkit::KelvoZktSDK
