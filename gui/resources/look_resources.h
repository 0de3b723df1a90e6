// The look's share of the resource library: the dialogs of the message box, the about box,
// the splash, the credits and the input string, and the pictures of the controls' skins.
#pragma once

#include <map>
#include <string>

#include "afx/backend.h"

namespace vtl::gui::resources {

void AddLookResources(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings,
                      std::map<UINT, vtl::afx::Surface>& bitmaps);

}  // namespace vtl::gui::resources
