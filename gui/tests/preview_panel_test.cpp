// The preview panel on a controller whose graph holds a preview renderer that cannot be placed:
// the layout asked for before the graph runs tells the operator, the other layouts do not.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "afx_fixture.h"
#include "dshow/guids.h"
#include "engine/dialog_main.h"
#include "engine/errors.h"
#include "gui/main/preview_panel.h"
#include "look_resources.h"

void AddMainTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings);

namespace {

// The operator's side of the reports: what the message boxes would show.
struct Operator : vtl::engine::MessagePresenter {
  struct Box {
    std::wstring title, text;
    int style;
  };
  std::vector<Box> boxes;
  void FlashTaskbarButton() override {}
  void ShowMessageBox(const std::wstring& title, const std::wstring& text, int style) override {
    boxes.push_back({title, text, style});
  }
};

class PreviewPanel : public afx_test::AfxTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    vtl::gui::resources::AddLookResources(resources.dialogs, resources.strings, resources.bitmaps);
    AddMainTemplates(resources.dialogs, resources.strings);
    vtl::engine::SetMessagePresenter(&presenter);
    controller.m_bHeadless = false;
    controller.m_profile.m_bEncodeVideo = true;
    controller.m_profile.m_bEncodeAudio = false;
    // The input preview's renderer is one that has no video window to place.
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               controller.m_pGraphBuilder.put_void()),
              S_OK);
    ComPtr<IBaseFilter> renderer;
    ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               renderer.put_void()),
              S_OK);
    ASSERT_EQ(controller.m_pGraphBuilder->AddFilter(renderer.get(), L"Input Video Renderer"), S_OK);
    DialogTemplate t = afx_test::Template({});
    t.rect = RECT{0, 0, 680, 200};
    ASSERT_TRUE(top.CreateIndirect(t));
    ASSERT_TRUE(panel.Create(244, &top));
    panel.SetPreviewState(true, false, false, false, 100, 100, false);
    vtl::afx::PumpMessages();
  }
  void TearDown() override {
    panel.DestroyWindow();
    top.DestroyWindow();
    vtl::engine::SetMessagePresenter(nullptr);
    controller.m_pGraphBuilder = nullptr;
    AfxTest::TearDown();
  }
  Operator presenter;
  vtl::engine::DialogMain controller{nullptr, nullptr};
  CDialog top;
  vtl::gui::DialogPreview panel{controller};
};

TEST_F(PreviewPanel, APreviewThatCannotBePlacedIsReportedOnceWhenTheGraphIsAboutToRun) {
  ASSERT_EQ(controller.m_pPreviewHost, &panel);
  // A layout for a changed setting lays the panes out again and says nothing.
  panel.UpdateLayout();
  vtl::afx::PumpMessages();
  EXPECT_TRUE(presenter.boxes.empty());
  // The layout before the graph runs reports the video preview it could not show.
  panel.LayoutFromStart();
  vtl::afx::PumpMessages();
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].title, L"Problem with video capture device.");
  EXPECT_EQ(presenter.boxes[0].text, L"Please verify that it is working correctly and is not already in use.");
  EXPECT_EQ(presenter.boxes[0].style, vtl::engine::kIconExclamation);
  EXPECT_EQ(controller.SetupPreviewRenderers(), -118);
}

}  // namespace
