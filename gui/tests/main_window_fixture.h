// The main window's in-process tests: the window layer's scripted backend with the main
// window's templates (the window, its pages and panels) taken from the resource library the
// program ships, loaded once per suite.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "afx_testing/afx_fixture.h"
#include "gui/resource_library.h"

namespace main_window_test {

class MainWindowTest : public afx_test::AfxTest {
 protected:
  static void SetUpTestSuite() {
    library_ = new vtl::gui::ResourceLibrary;
    library_->Load({std::wstring(VTL_RESOURCE_LIBRARY_W)});
  }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }

  // The window's templates as the program has them, in the test's resources.
  void LoadWindowTemplates() {
    for (UINT id : {130u, 135u, 136u, 244u, 256u, 257u}) {
      const DialogTemplate* t = library_->module().FindDialog(id);
      ASSERT_NE(t, nullptr) << id;
      resources.dialogs[id] = *t;
    }
  }

  static inline vtl::gui::ResourceLibrary* library_ = nullptr;
};

}  // namespace main_window_test
