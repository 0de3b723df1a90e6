// What the device settings buttons decide before any page is shown: which filter's pages the
// audio button opens and which property pages an object publishes. The pages are shown in
// the window layer's frame (afx/property_frame.h).
#pragma once

#include <string>
#include <vector>

#include "afx/property_frame.h"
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

// The sheet's layout is the window layer's (the frame that shows the pages lays itself out so).
using Size = vtl::afx::PageSize;
using vtl::afx::LayOutPropertySheet;
using vtl::afx::SheetLayout;

}  // namespace vtl::gui::settings
