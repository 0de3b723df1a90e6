// The look's in-process tests: the window layer's scripted backend, the resource library's
// look (templates and skins) and the showcase dialog's template.
#pragma once

#include "afx_testing/afx_fixture.h"
#include "look_resources.h"
#include "look_showcase.h"

namespace look_test {

class LookTest : public afx_test::AfxTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    vtl::gui::resources::AddLookResources(resources.dialogs, resources.strings, resources.bitmaps);
    resources.dialogs[look_showcase::kTemplate] = look_showcase::Template();
  }
  // The showcase as a visible window, painted.
  void Open(look_showcase::Showcase& showcase) {
    DialogTemplate t = look_showcase::Template();
    t.style |= WS_VISIBLE;
    ASSERT_TRUE(showcase.CreateIndirect(t));
    vtl::afx::PumpMessages();
  }
  // A pixel of a control in its client coordinates, as 0xRRGGBB.
  static uint32_t Pixel(CWnd& w, int x, int y) { return vtl::afx::WindowPixel(w.GetSafeHwnd(), x, y); }
  static uint32_t Rgb(COLORREF c) { return vtl::afx::PixelOf(c); }
  const vtl::afx::Surface& Bitmap(UINT id) { return resources.bitmaps.at(id); }
  // The top-level window made last (a modal dialog being shown).
  static CWnd* Newest() {
    auto tops = vtl::afx::TopLevelWindows();
    return tops.empty() ? nullptr : CWnd::FromHandle(tops.back());
  }
};

}  // namespace look_test
