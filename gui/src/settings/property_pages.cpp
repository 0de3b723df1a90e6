#include "gui/settings/property_pages.h"

#include <algorithm>

#include "gui/settings/settings_model.h"

namespace vtl::gui::settings {

std::wstring AudioSettingsFilterName(bool video_on, const std::wstring& video_device, bool video_dv,
                                     const std::wstring& audio_device, bool audio_dv) {
  const bool camera_sound =
      (video_dv && audio_dv) || (video_device == kAvcTapeDevice && audio_device == kAvcTapeDevice);
  return video_on && camera_sound ? L"SOURCE" : L"AUDIO SOURCE";
}

bool CollectPropertyPages(IUnknown* object, std::vector<GUID>& pages) {
  if (!object) return false;
  ISpecifyPropertyPages* specify = nullptr;
  if (FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify))) || !specify)
    return false;
  CAUUID list{0, nullptr};
  const HRESULT hr = specify->GetPages(&list);
  specify->Release();
  if (FAILED(hr)) return false;
  if (list.pElems) pages.insert(pages.end(), list.pElems, list.pElems + list.cElems);
  CoTaskMemFree(list.pElems);
  return list.cElems > 0;
}

SheetLayout LayOutPropertySheet(const std::vector<Size>& pages, int tab_rows, Size ok_button) {
  SheetLayout l;
  for (const Size& p : pages) {
    l.page.width = std::max(l.page.width, p.width);
    l.page.height = std::max(l.page.height, p.height);
  }
  const int w = l.page.width, h = l.page.height, rows = std::max(tab_rows, 0);
  l.sheet = {w + 30, h + 24 * rows + 76};
  l.tabs = {w + 10, h + 24 * rows};
  l.ok_x = (w + 30) / 2 - ok_button.width / 2;
  l.ok_y = h + 24 * rows + 16;
  return l;
}

}  // namespace vtl::gui::settings
