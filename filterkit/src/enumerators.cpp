/*
 * Fetches a pin's media type by index as a copy for the caller, with S_FALSE when the pin supplies
 * none.
 */
#include "filterkit/video_filter.h"

namespace kelvocommon {
namespace DS {

HRESULT MediaTypeAccess::fetch(BasePin* owner, size_t index, AM_MEDIA_TYPE** type) {
  MediaType tmp(GUID_NULL, GUID_NULL, FORMAT_None, 0, false);
  if (owner->get_media_type(static_cast<int32_t>(index), &tmp) != S_OK) return S_FALSE;
  tmp.clone(type);
  return S_OK;
}

}  // namespace DS
}  // namespace kelvocommon
