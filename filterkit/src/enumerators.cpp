#include "filterkit/video_filter.h"

namespace kelvocommon {
namespace DS {

// A pin that is gone while the count says it exists means the set changed under us.
HRESULT PinAccess::fetch(BaseFilter* owner, size_t index, IPin** pin) {
  BasePin* p = owner->get_pin(static_cast<int32_t>(index));
  if (!p) return VFW_E_ENUM_OUT_OF_SYNC;
  p->AddRef();
  *pin = p;
  return S_OK;
}

HRESULT MediaTypeAccess::fetch(BasePin* owner, size_t index, AM_MEDIA_TYPE** type) {
  MediaType tmp(GUID_NULL, GUID_NULL, FORMAT_None, 0, false);
  if (owner->get_media_type(static_cast<int32_t>(index), &tmp) != S_OK) return S_FALSE;
  tmp.clone(type);
  return S_OK;
}

}  // namespace DS
}  // namespace kelvocommon
