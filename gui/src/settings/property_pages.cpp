/*
 * Picks the filter name under which the audio settings are looked up, and gathers the property
 * page ids a COM object offers.
 */
#include "gui/settings/property_pages.h"

#include "gui/settings/settings_model.h"

namespace vtl::gui::settings {

// Sound that comes from the same DV or tape device as the picture belongs to "SOURCE", but only
// with video on; otherwise it is "AUDIO SOURCE".
std::wstring AudioSettingsFilterName(bool video_on, const std::wstring& video_device, bool video_dv,
                                     const std::wstring& audio_device, bool audio_dv) {
  const bool camera_sound = (video_dv && audio_dv) ||
                            (video_device == kAvcTapeDevice && audio_device == kAvcTapeDevice);
  return video_on && camera_sound ? L"SOURCE" : L"AUDIO SOURCE";
}

bool CollectPropertyPages(IUnknown* object, std::vector<GUID>& pages) {
  if (!object) return false;
  ISpecifyPropertyPages* specify = nullptr;
  if (FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify))) || !specify)
    return false;
  // GetPages allocates the array and the caller must free it. The ids are therefore copied into
  // pages, after those already there, before CoTaskMemFree, which accepts null.
  CAUUID list{0, nullptr};
  const HRESULT hr = specify->GetPages(&list);
  specify->Release();
  if (FAILED(hr)) return false;
  if (list.pElems) pages.insert(pages.end(), list.pElems, list.pElems + list.cElems);
  CoTaskMemFree(list.pElems);
  return list.cElems > 0;
}

}  // namespace vtl::gui::settings
