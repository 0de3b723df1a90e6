#include "filter_util.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace vtl::devices {

HRESULT DeliverCopy(vtl::dshow::BaseOutputPin* pin, const BYTE* data, LONG size, REFERENCE_TIME start,
                    REFERENCE_TIME stop, bool discontinuity) {
  if (!pin->IsConnected()) return S_OK;
  ComPtr<IMediaSample> sample;
  HRESULT hr = pin->GetDeliveryBuffer(sample.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* out = nullptr;
  sample->GetPointer(&out);
  if (!out || sample->GetSize() < size) return E_UNEXPECTED;
  std::memcpy(out, data, static_cast<size_t>(size));
  sample->SetActualDataLength(size);
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
  return pin->Deliver(sample.get());
}

void QuietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool MatchesOwnType(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE& own) {
  if (!vtl::dshow::MediaTypeMatches(mt, own)) return false;
  if (mt.formattype == GUID_NULL) return true;
  return mt.cbFormat == own.cbFormat && mt.pbFormat && std::memcmp(mt.pbFormat, own.pbFormat, own.cbFormat) == 0;
}

HRESULT GetPinCategory(const GUID& category, REFGUID set, DWORD id, void* data, DWORD size, DWORD* returned) {
  if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_NOTIMPL;
  if (!data && !returned) return E_POINTER;
  if (returned) *returned = sizeof(GUID);
  if (!data) return S_OK;
  if (size < sizeof(GUID)) return E_UNEXPECTED;
  std::memcpy(data, &category, sizeof(GUID));
  return S_OK;
}

HRESULT QueryPinCategorySupport(REFGUID set, DWORD id, DWORD* support) {
  if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_NOTIMPL;
  if (support) *support = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

}  // namespace vtl::devices
