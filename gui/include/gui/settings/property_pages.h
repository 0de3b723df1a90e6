// What the device settings buttons decide before any page is shown: which filter's pages the
// audio button opens, which property pages an object publishes, and where the sheet that
// hosts them puts its pages, tab control and OK button.
#pragma once

#include <string>
#include <vector>

#include "dshow/dshow.h"
#include "win/types.h"

namespace vtl::gui::settings {

// The audio settings button's filter: the camera ("SOURCE") when video is on and the sound
// comes from it (both devices DV sources, whose graph takes the sound from the camera, or
// both the AV/C tape device), else
// "AUDIO SOURCE".
std::wstring AudioSettingsFilterName(bool video_on, const std::wstring& video_device, bool video_dv,
                                     const std::wstring& audio_device, bool audio_dv);

// The property pages `object` publishes (ISpecifyPropertyPages), appended to `pages`; false
// when it publishes none. The list the object hands out is freed here.
bool CollectPropertyPages(IUnknown* object, std::vector<GUID>& pages);

struct Size {
  int width = 0, height = 0;
};
struct SheetLayout {
  Size sheet, page, tabs;
  int ok_x = 0, ok_y = 0;
};
// The sheet around pages of these sizes: every page as large as the largest, the tab control
// and the sheet around them with `tab_rows` rows of tabs, the OK button centred below.
SheetLayout LayOutPropertySheet(const std::vector<Size>& pages, int tab_rows, Size ok_button);

}  // namespace vtl::gui::settings
