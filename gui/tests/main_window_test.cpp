// The main window's layout without an X server: the window on the real resource library's
// templates and the window layer's scripted backend, checked for controls that overlap at
// several sizes and with the tab area folded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/dialog_main.h"
#include "gui/main/main_layout.h"
#include "gui/main_window.h"
#include "main_window_fixture.h"
#include "gui/settings/settings_page.h"
#include "profile/encoding_profile.h"
#include "profile/xml.h"
#include "win/text.h"

namespace {

using vtl::gui::MainWindow;

class NoLog : public vtl::engine::LogSink {
 public:
  void WriteLogLine(const std::wstring&) override {}
  void WriteLogFile(const std::wstring&) override {}
};

class MainWindowLayout : public main_window_test::MainWindowTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    ASSERT_EQ(library_->path(), std::wstring(VTL_RESOURCE_LIBRARY_W));
    ASSERT_NO_FATAL_FAILURE(LoadWindowTemplates());
    const vtl::afx::Surface* icon = library_->module().FindBitmap(MainWindow::kIcon);
    ASSERT_NE(icon, nullptr);
    resources.bitmaps[MainWindow::kIcon] = *icon;
    DialogTemplate t = resources.dialogs[130];
    t.style |= WS_VISIBLE;
    ASSERT_TRUE(window.CreateIndirect(t));
    vtl::afx::PumpMessages();
  }
  void TearDown() override {
    window.DestroyWindow();
    AfxTest::TearDown();
  }

  CRect RectOf(CWnd* w) {
    CRect r;
    w->GetWindowRect(&r);
    window.ScreenToClient(&r);
    return r;
  }
  CRect RectOf(int id) { return RectOf(window.GetDlgItem(id)); }

  // Every pair of the window's visible controls is apart, except what is meant to sit inside
  // the tab control: its pages, and the indicator and check boxes on its upper edge.
  void ExpectNoOverlap(const char* when) {
    SCOPED_TRACE(when);
    struct Named {
      const char* name;
      CRect r;
    };
    std::vector<Named> apart = {{"preview", RectOf(&window.preview_panel())}, {"tab", RectOf(&window.tab())}};
    const int below[] = {MainWindow::kStatusIcon, MainWindow::kStatusText, MainWindow::kStart, MainWindow::kStop};
    const char* below_names[] = {"status icon", "status text", "start", "stop"};
    for (int i = 0; i < 4; ++i) apart.push_back({below_names[i], RectOf(below[i])});
    for (size_t i = 0; i < apart.size(); ++i)
      for (size_t j = i + 1; j < apart.size(); ++j) {
        CRect both;
        EXPECT_FALSE(both.IntersectRect(apart[i].r, apart[j].r))
            << apart[i].name << " and " << apart[j].name << " overlap";
      }
    const CRect tab = RectOf(&window.tab());
    // The edge controls sit in the tab's strip, apart from each other and from the pages.
    const int edge[] = {MainWindow::kStartStop, MainWindow::kPreviewInput, MainWindow::kPreviewOutput,
                        MainWindow::kPreviewAudio};
    std::vector<CRect> inside;
    for (int id : edge) inside.push_back(RectOf(id));
    for (CWnd* page : {static_cast<CWnd*>(window.tab().GetSettingsPage()), static_cast<CWnd*>(window.log_page())})
      if (page->IsWindowVisible()) inside.push_back(RectOf(page));
    for (size_t i = 0; i < inside.size(); ++i) {
      CRect clipped;
      clipped.IntersectRect(inside[i], tab);
      EXPECT_EQ(clipped, inside[i]) << "control " << i << " leaves the tab";
      for (size_t j = i + 1; j < inside.size(); ++j) {
        CRect both;
        EXPECT_FALSE(both.IntersectRect(inside[i], inside[j])) << i << " and " << j << " overlap";
      }
    }
    for (int id : edge) EXPECT_LE(RectOf(id).bottom, tab.top + vtl::gui::CTabCtrlMain::kFoldedHeight) << id;
  }

  NoLog log;
  vtl::engine::DialogMain controller{&log, nullptr};
  MainWindow window{controller, [] { return 32; }};
};

TEST_F(MainWindowLayout, PagesExistAndControlsStayApartAtEverySize) {
  ASSERT_TRUE(window.tab().pages_created());
  ASSERT_NE(window.log_page(), nullptr);
  EXPECT_EQ(window.tab().GetItemCount(), 3);
  EXPECT_TRUE(window.tab().GetSettingsPage()->IsWindowVisible());
  EXPECT_FALSE(window.log_page()->IsWindowVisible());
  CRect client;
  window.GetClientRect(&client);
  EXPECT_EQ(client.Size(), CSize(1024, 768));
  ExpectNoOverlap("1024 x 768");
  for (CSize size : {CSize(1280, 900), CSize(vtl::gui::kMainMinWidth + 40, vtl::gui::kMainMinHeight)}) {
    window.SetWindowPos(nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    vtl::afx::PumpMessages();
    ExpectNoOverlap("resized");
    // The tab is centred at the bottom, the preview fills the room above it.
    const CRect tab = RectOf(&window.tab());
    window.GetClientRect(&client);
    EXPECT_EQ(tab.left, (client.Width() - tab.Width()) / 2);
    EXPECT_EQ(tab.bottom, client.bottom - 40);
    EXPECT_EQ(RectOf(&window.preview_panel()), CRect(4, 2, client.right - 8, tab.top - 4));
  }
}

TEST_F(MainWindowLayout, TheWindowCarriesTheProgramsIconAndShowsItWhenMinimised) {
  const HICON icon = window.GetIcon(TRUE);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(window.GetIcon(FALSE), icon);
  EXPECT_EQ(reinterpret_cast<HICON>(window.SendMessage(WM_QUERYDRAGICON)), icon);
  vtl::afx::Surface pixels;
  ASSERT_TRUE(vtl::afx::IconPixels(icon, &pixels));
  EXPECT_EQ(pixels.pixels, resources.bitmaps[MainWindow::kIcon].pixels);
  // The icon's block in the middle of the client area, as the window shows it.
  CRect client;
  window.GetClientRect(&client);
  const int left = (client.Width() - pixels.width + 1) / 2, top = (client.Height() - pixels.height + 1) / 2;
  auto shows_icon = [&] {
    for (int y = 0; y < pixels.height; ++y)
      for (int x = 0; x < pixels.width; ++x)
        if (vtl::afx::WindowPixel(window, left + x, top + y) != pixels.At(x, y)) return false;
    return true;
  };
  EXPECT_FALSE(shows_icon()) << "the window shows its controls";
  window.ShowWindow(SW_MINIMIZE);
  vtl::afx::PumpMessages();
  EXPECT_TRUE(window.IsIconic());
  EXPECT_TRUE(shows_icon());
  window.ShowWindow(SW_RESTORE);
  vtl::afx::PumpMessages();
  EXPECT_FALSE(window.IsIconic());
  EXPECT_FALSE(shows_icon()) << "restored, the controls come back";
}

TEST_F(MainWindowLayout, FoldingTheTabAndChangingPageKeepsTheLayout) {
  CTabCtrl& tab = window.tab();
  auto click = [&](int item) {
    CRect r;
    tab.GetItemRect(item, &r);
    vtl::afx::InputMouse(tab.GetSafeHwnd(), WM_LBUTTONDOWN, r.CenterPoint());
    vtl::afx::InputMouse(tab.GetSafeHwnd(), WM_LBUTTONUP, r.CenterPoint());
    vtl::afx::PumpMessages();
  };
  click(2);
  EXPECT_TRUE(window.log_page()->IsWindowVisible());
  EXPECT_FALSE(window.tab().GetSettingsPage()->IsWindowVisible());
  ExpectNoOverlap("log page");
  const int full_top = RectOf(&window.tab()).top;
  click(0);
  EXPECT_FALSE(window.tab().expanded());
  EXPECT_EQ(RectOf(&window.tab()).Height(), vtl::gui::CTabCtrlMain::kFoldedHeight);
  EXPECT_EQ(tab.GetCurSel(), 2);  // the arrow never stays selected
  EXPECT_FALSE(window.log_page()->IsWindowVisible());
  // Folded, the preview panel takes the room the pages gave up.
  EXPECT_GT(RectOf(&window.tab()).top, full_top);
  ExpectNoOverlap("folded");
  click(0);
  EXPECT_TRUE(window.tab().expanded());
  EXPECT_TRUE(window.log_page()->IsWindowVisible());
  ExpectNoOverlap("unfolded");
}

// Without its pages (here a page template is missing) the window still opens and resizes: the
// layout waits for the pages instead of reaching for them.
TEST_F(MainWindowLayout, ResizingBeforeThePagesExistMovesNothing) {
  window.DestroyWindow();
  resources.dialogs.erase(135);
  vtl::engine::DialogMain other_controller{&log, nullptr};
  MainWindow bare(other_controller, [] { return 32; });
  bare.RepositionControls();  // no window yet
  DialogTemplate t = resources.dialogs[130];
  ASSERT_TRUE(bare.CreateIndirect(t));
  EXPECT_FALSE(bare.tab().pages_created());
  CRect before;
  bare.GetDlgItem(MainWindow::kStart)->GetWindowRect(&before);
  bare.SetWindowPos(nullptr, 0, 0, 1100, 700, SWP_NOMOVE | SWP_NOZORDER);
  vtl::afx::PumpMessages();
  CRect after;
  bare.GetDlgItem(MainWindow::kStart)->GetWindowRect(&after);
  EXPECT_EQ(after, before);
  bare.DestroyWindow();
}

// The indicator and the preview boxes sit on the tab's upper edge, right of its tabs and above
// its strip: a click there reaches the box, not the tab. Each box shows and hides its pane;
// the page's video switch enables the video boxes and the panes follow it.
TEST_F(MainWindowLayout, PreviewBoxesOnTheTabEdgeSwitchTheirPanes) {
  CTabCtrl& tab = window.tab();
  const CRect strip = RectOf(&tab);
  CRect last_item;
  ASSERT_TRUE(tab.GetItemRect(tab.GetItemCount() - 1, &last_item));
  for (int id :
       {MainWindow::kStartStop, MainWindow::kPreviewInput, MainWindow::kPreviewOutput, MainWindow::kPreviewAudio}) {
    EXPECT_EQ(RectOf(id).top, strip.top) << id;
    EXPECT_GE(RectOf(id).left, strip.left + last_item.right) << id << " covers a tab";
  }
  auto click = [&](CWnd* w) {
    const CPoint centre = RectOf(w).CenterPoint();
    const HWND hit = vtl::afx::WindowFromPoint(window.GetSafeHwnd(), centre);
    EXPECT_EQ(hit, w->GetSafeHwnd()) << "another control takes the click";
    CRect r;
    w->GetClientRect(&r);
    vtl::afx::InputMouse(hit, WM_LBUTTONDOWN, r.CenterPoint());
    vtl::afx::InputMouse(hit, WM_LBUTTONUP, r.CenterPoint());
    vtl::afx::PumpMessages();
  };
  auto shown = [&](int pane) {
    CWnd* w = window.preview_panel().GetDlgItem(pane);
    return w && w->IsWindowVisible();
  };
  auto* video = window.tab().settings_page()->GetDlgItem(vtl::gui::settings::kVideoCheck);
  ASSERT_NE(video, nullptr);
  // The page switches video on for the boxes to matter.
  if (static_cast<CButton*>(video)->GetCheck() != BST_CHECKED) click(video);
  struct Case {
    int box, pane;
  } cases[] = {{MainWindow::kPreviewInput, vtl::gui::DialogPreview::kInputPane},
               {MainWindow::kPreviewOutput, vtl::gui::DialogPreview::kOutputPane}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    auto* box = static_cast<CButton*>(window.GetDlgItem(c.box));
    ASSERT_TRUE(box->IsWindowEnabled());
    if (box->GetCheck() != BST_CHECKED) click(box);
    EXPECT_TRUE(shown(c.pane));
    click(box);
    EXPECT_EQ(box->GetCheck(), BST_UNCHECKED);
    EXPECT_FALSE(shown(c.pane));
    click(box);
    EXPECT_TRUE(shown(c.pane));
  }
  // Video off: both video boxes disabled, their panes gone, their checks kept for later.
  click(video);
  for (const Case& c : cases) {
    EXPECT_FALSE(window.GetDlgItem(c.box)->IsWindowEnabled()) << c.box;
    EXPECT_FALSE(shown(c.pane)) << c.pane;
  }
  click(video);
  for (const Case& c : cases) EXPECT_TRUE(shown(c.pane)) << c.pane;
}

// The preview boxes and the panes' zooms are written to the start-up profile when the window
// closes, and the next window on that profile shows them again. The file stays readable by the
// console program and well-formed for xmllint.
TEST_F(MainWindowLayout, PreviewBoxesAndZoomsAreSavedOnCloseAndShownAtTheNextStart) {
  window.DestroyWindow();
  char tmpl[] = "/tmp/vtl-gui-previews-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The per-user settings folder of this test holds the start-up profile.
  const std::string dir = tmpl, path = dir + "/Morvane/Vantrel 2.5/startup.xml";
  std::optional<std::string> saved_config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config = c;
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::filesystem::create_directories(dir + "/Morvane/Vantrel 2.5");
  {
    std::ofstream f(path);
    f << "<vantrel_profile><preview><video><input><zoom>100%</zoom></input><output><zoom>100%</zoom></output>"
         "</video><audio/></preview></vantrel_profile>";
  }
  auto open = [&](vtl::engine::DialogMain&, MainWindow& w) {
    DialogTemplate t = resources.dialogs[130];
    t.style |= WS_VISIBLE;
    ASSERT_TRUE(w.CreateIndirect(t));
    vtl::afx::PumpMessages();
  };
  auto box = [](MainWindow& w, int id) { return static_cast<CButton*>(w.GetDlgItem(id)); };
  auto zoom_list = [](MainWindow& w, int id) { return static_cast<CComboBox*>(w.preview_panel().GetDlgItem(id)); };
  {
    vtl::engine::DialogMain controller{&log, nullptr};
    MainWindow first(controller, [] { return 32; });
    open(controller, first);
    EXPECT_EQ(box(first, MainWindow::kPreviewInput)->GetCheck(), BST_CHECKED);
    EXPECT_EQ(box(first, MainWindow::kPreviewAudio)->GetCheck(), BST_CHECKED);
    // The user's changes: the input and audio boxes off, the output pane at 200%.
    box(first, MainWindow::kPreviewInput)->SetCheck(BST_UNCHECKED);
    box(first, MainWindow::kPreviewAudio)->SetCheck(BST_UNCHECKED);
    CComboBox* output_zoom = zoom_list(first, vtl::gui::DialogPreview::kOutputZoom);
    ASSERT_GE(output_zoom->SelectString(-1, L"200%"), 0);
    ASSERT_EQ(first.preview_panel().GetOutputZoom(), 200);
    first.DestroyWindow();
  }
  {
    std::ifstream f(path, std::ios::binary);
    vtl::XmlIStream in(f.rdbuf());
    EncodingProfile console;
    std::wstring error;
    ASSERT_EQ(console.Read(in, error), S_OK) << vtl::win::ToUtf8(error);
    // The console program's reader switches panes on only: those left out stay on there.
    EXPECT_TRUE(console.m_bPreviewInput);
    EXPECT_TRUE(console.m_bPreviewOutput);
    EXPECT_EQ(console.m_iOutputZoom, 200);
    EXPECT_TRUE(console.m_bPreviewAudio);
  }
  if (std::system("command -v xmllint >/dev/null") == 0) {
    const int rc = std::system(("xmllint --noout '" + path + "'").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "xmllint refused " << path;
  }
  {
    vtl::engine::DialogMain controller{&log, nullptr};
    MainWindow next(controller, [] { return 32; });
    open(controller, next);
    EXPECT_EQ(box(next, MainWindow::kPreviewInput)->GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(box(next, MainWindow::kPreviewOutput)->GetCheck(), BST_CHECKED);
    EXPECT_EQ(box(next, MainWindow::kPreviewAudio)->GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(next.preview_panel().GetOutputZoom(), 200);
    next.DestroyWindow();
  }
  if (saved_config)
    setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

// A control's tip is the resource string of its id; Tab and Shift+Tab from the owner-drawn
// Start button move the focus to the next and previous tab stop.
TEST_F(MainWindowLayout, ToolTipsByControlIdAndTabFromTheOwnerDrawnButtons) {
  CWnd* start = window.GetDlgItem(MainWindow::kStart);
  ASSERT_TRUE(start);
  NMTTDISPINFOW info{};
  info.hdr.hwndFrom = nullptr;
  info.hdr.idFrom = reinterpret_cast<UINT_PTR>(start->GetSafeHwnd());
  info.hdr.code = TTN_NEEDTEXTW;
  info.uFlags = TTF_IDISHWND;
  window.SendMessage(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.lpszText), static_cast<uintptr_t>(MainWindow::kStart));
  EXPECT_EQ(info.hinst, AfxGetResourceHandle());
  std::wstring tip;
  EXPECT_TRUE(library_->module().FindString(MainWindow::kStart, &tip));
  EXPECT_FALSE(tip.empty());

  start->SetFocus();
  CWnd* next = window.GetNextDlgTabItem(start, FALSE);
  CWnd* previous = window.GetNextDlgTabItem(start, TRUE);
  ASSERT_TRUE(next && previous);
  window.SendMessage(vtl::gui::WM_FOCUS_NEXT, MainWindow::kStart, 0);
  EXPECT_EQ(CWnd::GetFocus(), next);
  start->SetFocus();
  window.SendMessage(vtl::gui::WM_FOCUS_PREV, MainWindow::kStart, 0);
  EXPECT_EQ(CWnd::GetFocus(), previous);
}

TEST(MainLayoutArithmetic, NarrowClientCentresTheTabWithoutClamping) {
  const auto l = vtl::gui::ComputeMainLayout(CRect(0, 0, 900, 600), CSize(1002, 337));
  EXPECT_EQ(l.tab, CPoint(-51, 223));
  EXPECT_EQ(l.stop, CPoint(-51 + 488, 560));
  // Smaller than the controls: an empty preview, never a negative size.
  const auto tiny = vtl::gui::ComputeMainLayout(CRect(0, 0, 5, 100), CSize(1002, 337));
  EXPECT_EQ(tiny.preview, CRect(4, 2, 4, 2));
}

}  // namespace
