// The preview panel on a controller whose graph holds a preview renderer that cannot be placed:
// the layout asked for before the graph runs tells the operator, the other layouts do not.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "afx_testing/afx_fixture.h"
#include "dshow/guids.h"
#include "dshow_testing/wrapped_filter.h"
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
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               controller.m_pGraphBuilder.put_void()),
              S_OK);
    ComPtr<IBaseFilter> renderer = InputRenderer();
    ASSERT_TRUE(renderer);
    ASSERT_EQ(controller.m_pGraphBuilder->AddFilter(renderer.get(), L"Input Video Renderer"), S_OK);
    DialogTemplate t = afx_test::Template({});
    t.rect = RECT{0, 0, 680, 200};
    ASSERT_TRUE(top.CreateIndirect(t));
    ASSERT_TRUE(panel.Create(244, &top));
    panel.SetPreviewState(true, false, false, false, 100, 100, false);
    vtl::afx::PumpMessages();
  }
  // The input preview's renderer: by default one that is no video renderer at all.
  virtual ComPtr<IBaseFilter> InputRenderer() {
    ComPtr<IBaseFilter> renderer;
    CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void());
    return renderer;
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

// Panes far wider than the panel (both at 400%): the scroll bar comes on with its thumb in the
// middle of its track, and scrolled to the right end the panel still shows a pane. The thumb is
// read from the bar's pixels.
TEST_F(PreviewPanel, WidePanesScrollFromACentredThumbToARightEndStillShowingAPane) {
  panel.ShowWindow(SW_SHOW);
  panel.SetPreviewState(true, true, false, false, 400, 400, true);
  vtl::afx::PumpMessages();
  CWnd* bar = panel.GetDlgItem(0xFFFF);
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(bar->IsWindowVisible());
  CRect track;
  bar->GetClientRect(&track);
  // The thumb's first and last columns along the track's middle row.
  const auto thumb = [&] {
    std::pair<int, int> ends{-1000, -1000};
    for (int x = 0; x < track.Width(); ++x) {
      if (vtl::afx::WindowPixel(bar->GetSafeHwnd(), x, track.Height() / 2) != 0x808080) continue;
      if (ends.first < 0) ends.first = x;
      ends.second = x;
    }
    return ends;
  };
  EXPECT_NEAR((thumb().first + thumb().second) / 2, track.Width() / 2, track.Width() / 50);

  panel.SendMessage(WM_HSCROLL, MAKEWPARAM(SB_RIGHT, 0), reinterpret_cast<LPARAM>(bar->GetSafeHwnd()));
  vtl::afx::PumpMessages();
  CRect client, pane, seen;
  panel.GetClientRect(&client);
  panel.GetDlgItem(vtl::gui::DialogPreview::kOutputPane)->GetWindowRect(&pane);
  panel.ScreenToClient(&pane);
  EXPECT_TRUE(seen.IntersectRect(client, pane)) << "the output pane at " << pane.left << ".." << pane.right;
  EXPECT_GE(thumb().second, track.Width() - 3) << "the thumb is not at the track's end";
  // Paging right from there moves nothing.
  const int right_end = panel.scroll_pos();
  panel.SendMessage(WM_HSCROLL, MAKEWPARAM(SB_PAGERIGHT, 0), reinterpret_cast<LPARAM>(bar->GetSafeHwnd()));
  EXPECT_EQ(panel.scroll_pos(), right_end);
}

// A video renderer whose window cannot be had (its video window interface is refused): it takes
// its source rectangle, but the panel cannot put it into the input pane. Its graph plumbing is
// a null renderer's.
class WindowlessRenderer final : public vtl::testing::WrappedFilter, public IBasicVideo {
 public:
  WindowlessRenderer() : WrappedFilter(NullRenderer()) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (AnswersFilter(riid, ppv)) return S_OK;
    if (riid != IID_IBasicVideo) return E_NOINTERFACE;
    *ppv = static_cast<IBasicVideo*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return WrappedFilter::AddRef(); }
  ULONG Release() override { return WrappedFilter::Release(); }
  // The source rectangle is the one call the controller makes before placing the window.
  HRESULT SetSourcePosition(LONG, LONG, LONG, LONG) override { return S_OK; }
#define VTL_UNUSED_CALL(...) \
  HRESULT __VA_ARGS__ override { return E_NOTIMPL; }
  VTL_UNUSED_CALL(GetTypeInfoCount(UINT*))
  VTL_UNUSED_CALL(GetTypeInfo(UINT, LCID, ITypeInfo**))
  VTL_UNUSED_CALL(GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*))
  VTL_UNUSED_CALL(Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*))
  VTL_UNUSED_CALL(get_AvgTimePerFrame(REFTIME*))
  VTL_UNUSED_CALL(get_BitRate(LONG*))
  VTL_UNUSED_CALL(get_BitErrorRate(LONG*))
  VTL_UNUSED_CALL(get_VideoWidth(LONG*))
  VTL_UNUSED_CALL(get_VideoHeight(LONG*))
  VTL_UNUSED_CALL(put_SourceLeft(LONG))
  VTL_UNUSED_CALL(get_SourceLeft(LONG*))
  VTL_UNUSED_CALL(put_SourceWidth(LONG))
  VTL_UNUSED_CALL(get_SourceWidth(LONG*))
  VTL_UNUSED_CALL(put_SourceTop(LONG))
  VTL_UNUSED_CALL(get_SourceTop(LONG*))
  VTL_UNUSED_CALL(put_SourceHeight(LONG))
  VTL_UNUSED_CALL(get_SourceHeight(LONG*))
  VTL_UNUSED_CALL(put_DestinationLeft(LONG))
  VTL_UNUSED_CALL(get_DestinationLeft(LONG*))
  VTL_UNUSED_CALL(put_DestinationWidth(LONG))
  VTL_UNUSED_CALL(get_DestinationWidth(LONG*))
  VTL_UNUSED_CALL(put_DestinationTop(LONG))
  VTL_UNUSED_CALL(get_DestinationTop(LONG*))
  VTL_UNUSED_CALL(put_DestinationHeight(LONG))
  VTL_UNUSED_CALL(get_DestinationHeight(LONG*))
  VTL_UNUSED_CALL(GetSourcePosition(LONG*, LONG*, LONG*, LONG*))
  VTL_UNUSED_CALL(SetDefaultSourcePosition())
  VTL_UNUSED_CALL(SetDestinationPosition(LONG, LONG, LONG, LONG))
  VTL_UNUSED_CALL(GetDestinationPosition(LONG*, LONG*, LONG*, LONG*))
  VTL_UNUSED_CALL(SetDefaultDestinationPosition())
  VTL_UNUSED_CALL(GetVideoSize(LONG*, LONG*))
  VTL_UNUSED_CALL(GetVideoPaletteEntries(LONG, LONG, LONG*, LONG*))
  VTL_UNUSED_CALL(GetCurrentImage(LONG*, LONG*))
  VTL_UNUSED_CALL(IsUsingDefaultSource())
  VTL_UNUSED_CALL(IsUsingDefaultDestination())
#undef VTL_UNUSED_CALL

 private:
  static ComPtr<IBaseFilter> NullRenderer() {
    ComPtr<IBaseFilter> renderer;
    CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void());
    return renderer;
  }
};

class PreviewPanelWithoutWindow : public PreviewPanel {
 protected:
  ComPtr<IBaseFilter> InputRenderer() override {
    auto* renderer = new WindowlessRenderer;
    ComPtr<IBaseFilter> held(renderer, false);
    return renderer->wraps_one() ? held : nullptr;
  }
};

// The renderer stays in the graph (the session runs with it), but the operator is told, once,
// that the video preview cannot be shown, as for a preview that had to leave the graph.
TEST_F(PreviewPanelWithoutWindow, ARendererWhoseWindowCannotBePlacedIsReportedOnceBeforeTheRun) {
  ASSERT_EQ(controller.m_pPreviewHost, &panel);
  panel.UpdateLayout();
  vtl::afx::PumpMessages();
  EXPECT_TRUE(presenter.boxes.empty());
  panel.LayoutFromStart();
  vtl::afx::PumpMessages();
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].title, L"Problem with video capture device.");
  EXPECT_EQ(presenter.boxes[0].style, vtl::engine::kIconExclamation);
  EXPECT_EQ(controller.SetupPreviewRenderers(), 0);
  ComPtr<IBaseFilter> kept;
  EXPECT_EQ(controller.m_pGraphBuilder->FindFilterByName(L"Input Video Renderer", kept.put()), S_OK);
  // A later layout from the start that places every preview says nothing.
  panel.SetPreviewState(false, false, false, false, 100, 100, false);
  controller.m_profile.m_bEncodeVideo = false;
  panel.LayoutFromStart();
  vtl::afx::PumpMessages();
  EXPECT_EQ(presenter.boxes.size(), 1u);
}

}  // namespace
