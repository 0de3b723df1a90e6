// What the window layer takes from the screen and the pointer: tips shown where the pointer
// rests, the screen's size and pictures read from it, window regions, statics that let their
// parent show through, and a window the window system destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"
#include "tips_dialog.h"

using afx_test::Item;
using afx_test::Template;
using vtl::afx::PumpMessages;

namespace pointer_screen {

constexpr UINT kStartButton = 1042, kStopButton = 1043, kPlain = 1050, kLabel = 1060;

// A screen of its own size and depth whose pixels are a pattern no two neighbours share.
class ScreenBackend : public afx_test::ScriptBackend {
 public:
  ScreenInfo info{800, 600, 32};
  std::vector<RECT> reads;
  std::vector<HWND> shaped;
  static uint32_t Desktop(int x, int y) {
    return (static_cast<uint32_t>(x & 0xFF) << 16) | (static_cast<uint32_t>(y & 0xFF) << 8) | ((x + y) & 0xFF);
  }
  ScreenInfo Screen() override { return info; }
  bool ReadScreen(const RECT& area, vtl::afx::Surface* out) override {
    reads.push_back(area);
    const CRect r(area);
    out->Resize(r.Width(), r.Height());
    for (int y = 0; y < r.Height(); ++y)
      for (int x = 0; x < r.Width(); ++x) {
        const int sx = r.left + x, sy = r.top + y;
        const bool on = sx >= 0 && sy >= 0 && sx < info.width && sy < info.height;
        out->Row(y)[x] = on ? Desktop(sx, sy) : 0;
      }
    return true;
  }
  void WindowShaped(HWND h) override { shaped.push_back(h); }
};

class PointerAndScreen : public afx_test::AfxTest {
 public:
  void SetUp() override {
    afx_test::AfxTest::SetUp();
    vtl::afx::SetBackend(&screen);
    screen.strict = false;
  }
  void TearDown() override {
    if (tips.GetSafeHwnd()) tips.DestroyWindow();
    afx_test::AfxTest::TearDown();
  }
  // Handles the thread's messages until the condition holds; the bound only catches a hang.
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      PumpMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void OpenTips(POINT at = {40, 30}) {
    resources.strings[kStartButton] = L"Start the session";
    resources.strings[kStopButton] = L"Stop the session";
    ASSERT_TRUE(tips.CreateIndirect(Template({Item(L"Button", kStartButton, WS_TABSTOP, 10, 10, 40, 14, L"Start"),
                                              Item(L"Button", kStopButton, WS_TABSTOP, 60, 10, 40, 14, L"Stop"),
                                              Item(L"Button", kPlain, WS_TABSTOP, 10, 40, 40, 14, L"None")})));
    tips.SetWindowPos(nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    PumpMessages();
  }
  // The middle of a control, in its top-level window's coordinates (where the toolkit reports the
  // pointer) and on the screen.
  POINT InWindow(UINT id) {
    CRect c, w;
    tips.GetDlgItem(static_cast<int>(id))->GetWindowRect(&c);
    tips.GetWindowRect(&w);
    return POINT{c.CenterPoint().x - w.left, c.CenterPoint().y - w.top};
  }
  void Move(UINT id) { vtl::afx::InputWindowMouse(tips.GetSafeHwnd(), WM_MOUSEMOVE, InWindow(id)); }
  std::wstring TipText() {
    CString text;
    if (CWnd* tip = CWnd::FromHandle(vtl::afx::ShownToolTip())) tip->GetWindowText(text);
    return text.str();
  }
  bool WaitForTip(const std::wstring& text) {
    return PumpUntil([&] { return TipText() == text; });
  }
  ScreenBackend screen;
  TipsDialog tips;
};

}  // namespace pointer_screen

using namespace pointer_screen;

TEST_F(PointerAndScreen, ATipShowsByThePointerWhenItRestsOnAControlWithOne) {
  OpenTips();
  Move(kStartButton);
  ASSERT_TRUE(WaitForTip(L"Start the session"));
  const HWND tip = vtl::afx::ShownToolTip();
  wchar_t cls[32] = {};
  ::GetClassName(tip, cls, 32);
  EXPECT_EQ(std::wstring(cls), L"tooltips_class32");
  EXPECT_TRUE(::IsWindowVisible(tip));
  EXPECT_EQ(::GetParent(tip), tips.GetSafeHwnd()) << "owned by the window the control is in";
  // Just below the pointer, as wide as its text and a margin.
  CRect r, control;
  CWnd::FromHandle(tip)->GetWindowRect(&r);
  tips.GetDlgItem(kStartButton)->GetWindowRect(&control);
  EXPECT_EQ(r.left, control.CenterPoint().x);
  EXPECT_GT(r.top, control.CenterPoint().y);
  EXPECT_LT(r.top, control.CenterPoint().y + 40);
  EXPECT_GT(r.Width(), 40);
  // Painted: the info colour inside a dark frame, dark text on it.
  PumpMessages();
  EXPECT_EQ(vtl::afx::WindowPixel(tip, 0, 0), 0u);
  EXPECT_EQ(vtl::afx::WindowPixel(tip, 1, 1), vtl::afx::PixelOf(GetSysColor(COLOR_INFOBK)));
  int dark = 0;
  for (int y = 2; y < r.Height() - 2; ++y)
    for (int x = 2; x < r.Width() - 2; ++x) dark += vtl::afx::WindowPixel(tip, x, y) < 0x808080 ? 1 : 0;
  EXPECT_GT(dark, 20) << "the text is drawn";
  EXPECT_EQ(tips.asked, std::vector<UINT>{kStartButton}) << "asked once, as the tip shows";
}

TEST_F(PointerAndScreen, TheTipGoesWhenThePointerMovesOnPressesTypesOrLeaves) {
  struct Case {
    const char* action;
    std::function<void(PointerAndScreen&)> act;
    std::wstring next_tip;  // the tip shown afterwards (empty: none)
  };
  const Case cases[] = {
      {"moves on to another control with a tip", [](PointerAndScreen& t) { t.Move(kStopButton); }, L"Stop the session"},
      {"presses",
       [](PointerAndScreen& t) {
         vtl::afx::InputWindowMouse(t.tips.GetSafeHwnd(), WM_LBUTTONDOWN, t.InWindow(kStartButton));
       },
       L""},
      {"types", [](PointerAndScreen&) { vtl::afx::InputKey(VK_SPACE); }, L""},
      {"leaves the window", [](PointerAndScreen& t) { vtl::afx::InputMouseLeave(t.tips.GetSafeHwnd()); }, L""},
      {"closes the window", [](PointerAndScreen& t) { t.tips.DestroyWindow(); }, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    OpenTips();
    Move(kStartButton);
    ASSERT_TRUE(WaitForTip(L"Start the session"));
    const HWND first = vtl::afx::ShownToolTip();
    c.act(*this);
    PumpMessages();
    EXPECT_FALSE(::IsWindow(first)) << "the tip window went";
    if (!c.next_tip.empty()) {
      EXPECT_TRUE(WaitForTip(c.next_tip));
    }
    if (c.next_tip.empty()) {
      EXPECT_EQ(vtl::afx::ShownToolTip(), nullptr);
    }
    if (tips.GetSafeHwnd()) tips.DestroyWindow();
    PumpMessages();
    EXPECT_EQ(vtl::afx::ShownToolTip(), nullptr);
  }
}

TEST_F(PointerAndScreen, AControlWhoseOwnerAnswersNoTextShowsNoTip) {
  OpenTips();
  Move(kPlain);  // no string of its id
  ASSERT_TRUE(PumpUntil([&] { return !tips.asked.empty(); }));
  EXPECT_EQ(tips.asked, std::vector<UINT>{kPlain});
  EXPECT_EQ(vtl::afx::ShownToolTip(), nullptr);
  // Resting on it longer asks nothing more; another control still gets its tip.
  Move(kStopButton);
  ASSERT_TRUE(WaitForTip(L"Stop the session"));
  EXPECT_EQ(tips.asked, (std::vector<UINT>{kPlain, kStopButton}));
}

TEST_F(PointerAndScreen, ATipStaysOnTheScreenAtItsEdges) {
  // The control lies at the screen's bottom right corner: the tip goes above the pointer and
  // ends at the right edge.
  screen.info = ScreenBackend::ScreenInfo{320, 170, 32};
  OpenTips({220, 130});
  Move(kStopButton);
  ASSERT_TRUE(WaitForTip(L"Stop the session"));
  CRect r, control;
  CWnd::FromHandle(vtl::afx::ShownToolTip())->GetWindowRect(&r);
  tips.GetDlgItem(kStopButton)->GetWindowRect(&control);
  EXPECT_LE(r.right, 320);
  EXPECT_GE(r.left, 0);
  EXPECT_LE(r.bottom, control.CenterPoint().y);
  EXPECT_GE(r.top, 0);
}

TEST_F(PointerAndScreen, TheScreensSizeAndDepthComeFromTheBackendAndItsPicturesCanBeRead) {
  screen.info = ScreenBackend::ScreenInfo{1280, 1024, 16};
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
  CDC display;
  EXPECT_FALSE(display.CreateDC(L"WINSPOOL", nullptr, nullptr, nullptr));
  ASSERT_TRUE(display.CreateDC(L"DISPLAY", nullptr, nullptr, nullptr));
  EXPECT_EQ(display.GetDeviceCaps(HORZRES), 1280);
  EXPECT_EQ(display.GetDeviceCaps(VERTRES), 1024);
  EXPECT_EQ(display.GetDeviceCaps(BITSPIXEL), 16);
  // A copy from the display holds what the screen shows there, where it shows it; past the
  // screen's edge there is nothing (black).
  CBitmap copy;
  copy.CreateBitmap(40, 30, 1, 32, nullptr);
  CDC memory;
  memory.CreateCompatibleDC(&display);
  memory.SelectObject(&copy);
  EXPECT_EQ(memory.GetDeviceCaps(BITSPIXEL), 32) << "a memory context answers for its bitmap";
  ASSERT_TRUE(memory.BitBlt(0, 0, 40, 30, &display, 1260, 1000, SRCCOPY));
  ASSERT_EQ(screen.reads.size(), 1u);
  EXPECT_EQ(CRect(screen.reads[0]), CRect(1260, 1000, 1300, 1030));
  const vtl::afx::Surface& got = *copy.surface();
  EXPECT_EQ(got.At(0, 0), ScreenBackend::Desktop(1260, 1000));
  EXPECT_EQ(got.At(19, 23), ScreenBackend::Desktop(1279, 1023));
  EXPECT_EQ(got.At(20, 5), 0u);
  EXPECT_EQ(got.At(5, 24), 0u);
  // Without a screen to read (the null backend) the copy is black.
  vtl::afx::SetBackend(nullptr);
  memory.FillSolidRect(0, 0, 40, 30, RGB(255, 255, 255));
  ASSERT_TRUE(memory.BitBlt(0, 0, 40, 30, &display, 10, 10, SRCCOPY));
  EXPECT_EQ(got.At(7, 7), 0u);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  vtl::afx::SetBackend(&screen);
}

TEST_F(PointerAndScreen, AWindowKeepsItsRegionAsRectanglesAndTheBackendHearsOfIt) {
  OpenTips();
  const HWND h = tips.GetSafeHwnd();
  std::vector<RECT> rectangles;
  EXPECT_FALSE(vtl::afx::WindowRegion(h, &rectangles)) << "no region: the whole window";
  struct Case {
    const char* name;
    std::function<void(CRgn&)> make;
  };
  const Case cases[] = {
      {"rectangle", [](CRgn& r) { r.CreateRectRgn(7, 2, 176, 69); }},
      {"rounded", [](CRgn& r) { r.CreateRoundRectRgn(1, 1, 120, 80, 32, 32); }},
      {"two parts",
       [](CRgn& r) {
         CRgn a, b;
         a.CreateRectRgn(0, 0, 30, 30);
         b.CreateEllipticRgn(50, 10, 90, 70);
         r.CreateRectRgn(0, 0, 1, 1);
         r.CombineRgn(&a, &b, RGN_OR);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen.shaped.clear();
    {
      CRgn region;
      c.make(region);
      EXPECT_EQ(tips.SetWindowRgn(region, TRUE), 1);
      ASSERT_TRUE(vtl::afx::WindowRegion(h, &rectangles));
      // Exactly the region's pixels, each once.
      for (int y = -2; y < 100; ++y)
        for (int x = -2; x < 200; ++x) {
          int covered = 0;
          for (const RECT& r : rectangles) covered += CRect(r).PtInRect(CPoint(x, y)) ? 1 : 0;
          ASSERT_EQ(covered, region.PtInRegion(x, y) ? 1 : 0) << x << "," << y;
        }
    }  // the caller's region goes; the window keeps its own
    std::vector<RECT> again;
    ASSERT_TRUE(vtl::afx::WindowRegion(h, &again));
    EXPECT_EQ(again.size(), rectangles.size());
    EXPECT_EQ(screen.shaped, std::vector<HWND>{h});
  }
  CRgn box;
  box.CreateRectRgn(7, 2, 176, 69);
  tips.SetWindowRgn(box, FALSE);
  ASSERT_TRUE(vtl::afx::WindowRegion(h, &rectangles));
  EXPECT_EQ(rectangles.size(), 1u) << "a rectangle is one rectangle";
  tips.SetWindowRgn(nullptr, TRUE);
  EXPECT_FALSE(vtl::afx::WindowRegion(h, &rectangles));
  // A child's region does not shape the top-level window.
  screen.shaped.clear();
  tips.GetDlgItem(kStartButton)->SetWindowRgn(box, TRUE);
  EXPECT_TRUE(screen.shaped.empty());
}

namespace pointer_screen {

// A dialog with a picture of its own (red) and two statics: one its colours leave without a
// background (the null brush), one on a green brush.
class Picture : public CDialog {
 public:
  CBrush green{RGB(0, 0xA0, 0)};
  BOOL OnEraseBkgnd(CDC* dc) {
    CRect r;
    GetClientRect(&r);
    dc->FillSolidRect(&r, RGB(0xC0, 0, 0));
    return TRUE;
  }
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT) {
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(RGB(255, 255, 255));
    return control->GetDlgCtrlID() == static_cast<int>(kLabel) ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))
                                                               : static_cast<HBRUSH>(green.GetSafeHandle());
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Picture, CDialog)
ON_WM_ERASEBKGND()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

}  // namespace pointer_screen

TEST_F(PointerAndScreen, AStaticWithoutABackgroundShowsItsParentAndNoOldText) {
  Picture dialog;
  ASSERT_TRUE(dialog.CreateIndirect(Template({Item(L"Static", kLabel, SS_LEFT, 10, 10, 120, 12, L"WWWWWWWWWWWW"),
                                              Item(L"Static", kPlain, SS_LEFT, 10, 40, 120, 12, L"WWWWWWWWWWWW")})));
  PumpMessages();
  const uint32_t red = 0xC00000, green = 0x00A000;
  CWnd* label = dialog.GetDlgItem(kLabel);
  CWnd* plain = dialog.GetDlgItem(kPlain);
  CRect area;
  label->GetClientRect(&area);
  const auto count_if = [&](CWnd* w, const std::function<bool(uint32_t)>& test) {
    int n = 0;
    for (int y = 0; y < area.Height(); ++y)
      for (int x = 0; x < area.Width(); ++x) n += test(vtl::afx::WindowPixel(w->GetSafeHwnd(), x, y)) ? 1 : 0;
    return n;
  };
  const auto count = [&](CWnd* w, uint32_t colour) { return count_if(w, [&](uint32_t p) { return p == colour; }); };
  // The white text over red: mostly white where its green is up.
  const auto text_pixels = [&](CWnd* w) { return count_if(w, [](uint32_t p) { return ((p >> 8) & 0xFF) > 0x80; }); };
  EXPECT_GT(text_pixels(label), 20) << "the text";
  EXPECT_GT(count(label, red), area.Width() * area.Height() / 2) << "the parent's picture between the letters";
  EXPECT_EQ(count(label, 0xF0F0F0), 0) << "no box of the button face";
  EXPECT_GT(count(plain, green), area.Width() * area.Height() / 2) << "a brush still fills its static";
  // A shorter text: the letters it no longer has go, the parent's picture comes back there.
  const int before = text_pixels(label);
  label->SetWindowText(L"W");
  PumpMessages();
  EXPECT_GT(text_pixels(label), 0);
  EXPECT_LT(text_pixels(label), before / 4);
  dialog.DestroyWindow();
}

namespace pointer_screen {
// Counts the close requests and the destruction it gets.
class Closing : public CDialog {
 public:
  int closes = 0, destroys = 0;
  void OnClose() { ++closes; }
  void OnDestroy() {
    ++destroys;
    Default();
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Closing, CDialog)
ON_WM_CLOSE()
ON_WM_DESTROY()
END_MESSAGE_MAP()
}  // namespace pointer_screen

TEST_F(PointerAndScreen, AWindowTheWindowSystemDestroyedGoesAndEndsItsModalLoop) {
  Closing dialog;
  HWND h = nullptr;
  screen.strict = true;
  screen.script.push_back([&] {
    h = dialog.GetSafeHwnd();
    vtl::afx::WindowGoneFromScreen(h);
  });
  EXPECT_EQ(dialog.DoModalIndirect(Template({Item(L"Button", IDOK, WS_TABSTOP, 10, 10, 40, 14, L"OK")})), IDCANCEL);
  EXPECT_FALSE(::IsWindow(h));
  EXPECT_EQ(dialog.destroys, 1);
  EXPECT_EQ(dialog.closes, 0) << "nobody is left to ask";
  // A notice about a window already gone is ignored.
  vtl::afx::WindowGoneFromScreen(h);
  PumpMessages();
}
