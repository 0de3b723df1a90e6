// The settings page shown in a top-level dialog on the window layer's scripted backend, for the
// page's tests: the look's and the page's templates loaded, the page created and shown.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "afx_testing/afx_fixture.h"
#include "gui/settings/settings_page.h"
#include "look_resources.h"

void AddSettingsTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings);

namespace settings_page_testing {

// Call with ASSERT_NO_FATAL_FAILURE: it stops at the first window that cannot be made.
inline void ShowSettingsPage(afx_test::Resources& resources, CDialog& top, vtl::gui::settings::CTabSettings& page) {
  vtl::gui::resources::AddLookResources(resources.dialogs, resources.strings, resources.bitmaps);
  AddSettingsTemplates(resources.dialogs, resources.strings);
  DialogTemplate t = afx_test::Template({});
  t.rect = RECT{0, 0, 680, 220};
  ASSERT_TRUE(top.CreateIndirect(t));
  ASSERT_TRUE(page.Create(vtl::gui::settings::CTabSettings::kTemplate, &top));
  page.ShowWindow(SW_SHOW);
  vtl::afx::PumpMessages();
}

inline void CloseSettingsPage(CDialog& top, vtl::gui::settings::CTabSettings& page) {
  page.DestroyWindow();
  top.DestroyWindow();
}

}  // namespace settings_page_testing
