#include "filterkit/video_filter.h"

namespace kelvocommon {
namespace DS {

PinEnumerator::PinEnumerator(BaseFilter* owner) : owner_(owner) {
  owner_->AddRef();
  version_ = owner_->version();
  count_ = owner_->pin_count();
}

PinEnumerator::~PinEnumerator() { owner_->Release(); }

HRESULT PinEnumerator::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumPins) {
    *ppv = static_cast<IEnumPins*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG PinEnumerator::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
ULONG PinEnumerator::Release() {
  LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT PinEnumerator::Next(ULONG n, IPin** pins, ULONG* fetched) {
  if (!pins) return E_POINTER;
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (n == 0) return S_OK;
  if (n > 1 && !fetched) return E_INVALIDARG;
  ULONG got = 0;
  while (position_ < count_ && got < n) {
    BasePin* p = owner_->get_pin(static_cast<int32_t>(position_));
    if (!p) return VFW_E_ENUM_OUT_OF_SYNC;
    p->AddRef();
    pins[got++] = p;
    ++position_;
  }
  if (fetched) *fetched = got;
  return got == n ? S_OK : S_FALSE;
}

HRESULT PinEnumerator::Skip(ULONG n) {
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (n == 0) return S_OK;
  position_ += n;
  return position_ >= count_ ? S_FALSE : S_OK;
}

HRESULT PinEnumerator::Reset() {
  version_ = owner_->version();
  count_ = owner_->pin_count();
  position_ = 0;
  return S_OK;
}

HRESULT PinEnumerator::Clone(IEnumPins** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  auto* e = new (std::nothrow) PinEnumerator(owner_);
  if (!e) return E_OUTOFMEMORY;
  e->version_ = version_;
  e->count_ = count_;
  e->position_ = position_;
  *out = e;
  return S_OK;
}

MediaTypeEnumerator::MediaTypeEnumerator(BasePin* owner) : owner_(owner) {
  owner_->AddRef();
  version_ = owner_->version();
  count_ = owner_->media_type_count();
}

MediaTypeEnumerator::~MediaTypeEnumerator() { owner_->Release(); }

HRESULT MediaTypeEnumerator::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
    *ppv = static_cast<IEnumMediaTypes*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG MediaTypeEnumerator::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
ULONG MediaTypeEnumerator::Release() {
  LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT MediaTypeEnumerator::Next(ULONG n, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (!types) return E_POINTER;
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (n == 0) return S_OK;
  if (n > 1 && !fetched) return E_INVALIDARG;
  ULONG got = 0;
  while (position_ < count_ && got < n) {
    MediaType tmp(GUID_NULL, GUID_NULL, FORMAT_None, 0, false);
    if (owner_->get_media_type(static_cast<int32_t>(position_), &tmp) != S_OK) break;
    tmp.clone(&types[got++]);
    ++position_;
  }
  if (fetched) *fetched = got;
  return got == n ? S_OK : S_FALSE;
}

HRESULT MediaTypeEnumerator::Skip(ULONG n) {
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (n == 0) return S_OK;
  position_ += n;
  return position_ >= count_ ? S_FALSE : S_OK;
}

HRESULT MediaTypeEnumerator::Reset() {
  version_ = owner_->version();
  count_ = owner_->media_type_count();
  position_ = 0;
  return S_OK;
}

HRESULT MediaTypeEnumerator::Clone(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (out_of_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
  auto* e = new (std::nothrow) MediaTypeEnumerator(owner_);
  if (!e) return E_OUTOFMEMORY;
  e->version_ = version_;
  e->count_ = count_;
  e->position_ = position_;
  *out = e;
  return S_OK;
}

}  // namespace DS
}  // namespace kelvocommon
