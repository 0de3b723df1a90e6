// The mouse capture, the cursor and the calls that bring a window to the user: a drag let go
// anywhere ends in the window that began it, the cursor a window sets shows until the pointer
// moves on, and a window asking for attention keeps the mark until the user turns to it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"

using vtl::afx::PointerShape;
using vtl::afx::PumpMessages;

namespace capture_cursor {

// A window that records the mouse it is given; a press takes the capture, a release lets go.
class Pad : public CWnd {
 public:
  struct Got {
    UINT message;
    CPoint at;
  };
  std::vector<Got> got;
  bool capture_on_press = true;
  const wchar_t* hover_cursor = nullptr;  // set on every move over it

 protected:
  void OnLButtonDown(UINT, CPoint p) {
    got.push_back({WM_LBUTTONDOWN, p});
    if (capture_on_press) SetCapture();
  }
  void OnMouseMove(UINT, CPoint p) {
    got.push_back({WM_MOUSEMOVE, p});
    if (hover_cursor) ::SetCursor(::LoadCursor(nullptr, hover_cursor));
  }
  void OnLButtonUp(UINT, CPoint p) {
    got.push_back({WM_LBUTTONUP, p});
    if (::GetCapture() == m_hWnd) ::ReleaseCapture();
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Pad, CWnd)
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
END_MESSAGE_MAP()

class HearingBackend : public afx_test::ScriptBackend {
 public:
  std::vector<PointerShape> shapes;
  std::vector<HWND> raised;
  std::vector<std::pair<HWND, bool>> attention;
  void CursorChanged(PointerShape shape) override { shapes.push_back(shape); }
  void WindowToForeground(HWND h) override { raised.push_back(h); }
  void WindowAttention(HWND h, bool on) override { attention.emplace_back(h, on); }
};

// A top-level window at (100, 100), 300 x 200, no menu bar, with two pads side by side:
// `a` at (10, 10) and `b` at (150, 10), each 100 x 80.
class CaptureAndCursor : public afx_test::AfxTest {
 public:
  void SetUp() override {
    afx_test::AfxTest::SetUp();
    vtl::afx::SetBackend(&hearing);
    hearing.strict = false;
    ASSERT_TRUE(top.CreateEx(0, L"", L"Pads", WS_POPUP | WS_VISIBLE, CRect(100, 100, 400, 300), nullptr, 0));
    ASSERT_TRUE(a.Create(L"", L"", WS_CHILD | WS_VISIBLE, CRect(10, 10, 110, 90), &top, 1));
    ASSERT_TRUE(b.Create(L"", L"", WS_CHILD | WS_VISIBLE, CRect(150, 10, 250, 90), &top, 2));
    PumpMessages();
  }
  void TearDown() override {
    ::ReleaseCapture();
    if (top.GetSafeHwnd()) top.DestroyWindow();
    afx_test::AfxTest::TearDown();
  }
  // The pointer at a point of the top-level window, as the toolkit reports it.
  void Mouse(UINT message, int x, int y) {
    vtl::afx::InputWindowMouse(top.GetSafeHwnd(), message, POINT{x, y});
    PumpMessages();
  }
  HearingBackend hearing;
  CWnd top;
  Pad a, b;
};

TEST_F(CaptureAndCursor, ADragLetGoOfOverAnotherWindowOrOutsideEndsInTheWindowThatBeganIt) {
  Mouse(WM_LBUTTONDOWN, 20, 20);
  ASSERT_EQ(::GetCapture(), a.GetSafeHwnd());
  // Over the other pad, then beyond the window's left and top edges: still `a`'s, in its own
  // client coordinates.
  Mouse(WM_MOUSEMOVE, 160, 30);
  Mouse(WM_MOUSEMOVE, -40, -5);
  Mouse(WM_LBUTTONUP, 200, 50);
  EXPECT_TRUE(b.got.empty());
  ASSERT_EQ(a.got.size(), 4u);
  EXPECT_EQ(a.got[1].message, static_cast<UINT>(WM_MOUSEMOVE));
  EXPECT_EQ(a.got[1].at, CPoint(150, 20));
  EXPECT_EQ(a.got[2].at, CPoint(-50, -15));
  EXPECT_EQ(a.got[3].message, static_cast<UINT>(WM_LBUTTONUP));
  EXPECT_EQ(a.got[3].at, CPoint(190, 40));
  // Let go: the pointer's window has it again.
  EXPECT_EQ(::GetCapture(), nullptr);
  Mouse(WM_MOUSEMOVE, 160, 30);
  EXPECT_EQ(a.got.size(), 4u);
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].at, CPoint(10, 20));
}

// A push button pressed and let go of outside it clicks nothing and is no longer pushed.
class Clicks : public CWnd {
 public:
  int clicks = 0;

 protected:
  BOOL OnCommand(WPARAM wparam, LPARAM) override {
    if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == 3) ++clicks;
    return TRUE;
  }
};

TEST_F(CaptureAndCursor, APushButtonLetGoOfOutsideItClicksNothing) {
  Clicks parent;
  ASSERT_TRUE(parent.CreateEx(0, L"", L"Buttons", WS_POPUP | WS_VISIBLE, CRect(100, 400, 300, 500), nullptr, 0));
  CButton button;
  ASSERT_TRUE(button.Create(L"Go", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(10, 10, 60, 30), &parent, 3));
  PumpMessages();
  auto mouse = [&](UINT message, int x, int y) {
    vtl::afx::InputWindowMouse(parent.GetSafeHwnd(), message, POINT{x, y});
    PumpMessages();
  };
  mouse(WM_LBUTTONDOWN, 20, 20);
  EXPECT_EQ(::GetCapture(), button.GetSafeHwnd());
  EXPECT_NE(button.SendMessage(BM_GETSTATE) & 0x4, 0);
  mouse(WM_LBUTTONUP, 150, 80);
  EXPECT_EQ(parent.clicks, 0);
  EXPECT_EQ(button.SendMessage(BM_GETSTATE) & 0x4, 0);
  EXPECT_EQ(::GetCapture(), nullptr);
  mouse(WM_LBUTTONDOWN, 20, 20);
  mouse(WM_LBUTTONUP, 22, 21);
  EXPECT_EQ(parent.clicks, 1);
  parent.DestroyWindow();
}

TEST_F(CaptureAndCursor, AWindowThatGoesLetsGoOfTheCapture) {
  Mouse(WM_LBUTTONDOWN, 20, 20);
  ASSERT_EQ(CWnd::GetCapture(), &a);
  a.DestroyWindow();
  EXPECT_EQ(::GetCapture(), nullptr);
  Mouse(WM_MOUSEMOVE, 160, 30);
  EXPECT_EQ(b.got.size(), 1u);
}

TEST_F(CaptureAndCursor, TheCursorAWindowSetsShowsUntilThePointerMovesOverOneThatSetsNone) {
  hearing.shapes.clear();
  a.hover_cursor = IDC_SIZENWSE;
  Mouse(WM_MOUSEMOVE, 20, 20);
  EXPECT_EQ(vtl::afx::CurrentPointerShape(), PointerShape::kSizeNWSE);
  // Set again on the next move over it: the backend hears of no change.
  Mouse(WM_MOUSEMOVE, 21, 20);
  Mouse(WM_MOUSEMOVE, 160, 30);
  EXPECT_EQ(vtl::afx::CurrentPointerShape(), PointerShape::kArrow);
  EXPECT_EQ(hearing.shapes, (std::vector<PointerShape>{PointerShape::kSizeNWSE, PointerShape::kArrow}));
  // While a window has the capture the shape it set stays, wherever the pointer goes.
  a.hover_cursor = nullptr;
  ::SetCursor(::LoadCursor(nullptr, IDC_SIZEALL));
  Mouse(WM_LBUTTONDOWN, 20, 20);
  Mouse(WM_MOUSEMOVE, 160, 30);
  EXPECT_EQ(vtl::afx::CurrentPointerShape(), PointerShape::kSizeAll);
  Mouse(WM_LBUTTONUP, 160, 30);
  Mouse(WM_MOUSEMOVE, 161, 30);
  EXPECT_EQ(vtl::afx::CurrentPointerShape(), PointerShape::kArrow);
}

TEST_F(CaptureAndCursor, TheWaitCursorShowsWhileItLivesAndTheShapeBeforeComesBack) {
  ::SetCursor(::LoadCursor(nullptr, IDC_SIZEWE));
  {
    CWaitCursor wait;
    EXPECT_EQ(vtl::afx::CurrentPointerShape(), PointerShape::kWait);
    EXPECT_EQ(::GetCursor(), ::LoadCursor(nullptr, IDC_WAIT));
  }
  EXPECT_EQ(vtl::afx::CurrentPointerShape(), PointerShape::kSizeWE);
  // Only the standard cursors, and only without a module.
  EXPECT_EQ(::LoadCursor(nullptr, reinterpret_cast<const wchar_t*>(uintptr_t{32513})), nullptr);
  EXPECT_EQ(::LoadCursor(AfxGetResourceHandle(), IDC_ARROW), nullptr);
}

TEST_F(CaptureAndCursor, AWindowAskingForAttentionKeepsTheMarkUntilItIsActivated) {
  CWnd other;
  ASSERT_TRUE(other.CreateEx(0, L"", L"Other", WS_POPUP | WS_VISIBLE, CRect(500, 100, 600, 200), nullptr, 0));
  PumpMessages();
  FLASHWINFO info;
  info.hwnd = top.GetSafeHwnd();
  info.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
  info.uCount = 1;
  EXPECT_FALSE(FlashWindowEx(&info));
  EXPECT_TRUE(vtl::afx::WantsAttention(top.GetSafeHwnd()));
  // The active window is already in front: it is not marked.
  info.hwnd = other.GetSafeHwnd();
  FlashWindowEx(&info);
  EXPECT_FALSE(vtl::afx::WantsAttention(other.GetSafeHwnd()));
  // A press on the marked window activates it and takes the mark off.
  Mouse(WM_LBUTTONDOWN, 5, 5);
  Mouse(WM_LBUTTONUP, 5, 5);
  EXPECT_FALSE(vtl::afx::WantsAttention(top.GetSafeHwnd()));
  EXPECT_EQ(hearing.attention,
            (std::vector<std::pair<HWND, bool>>{{top.GetSafeHwnd(), true}, {top.GetSafeHwnd(), false}}));
  // Brought to the front by the program: active, and the backend raises it.
  EXPECT_TRUE(other.SetForegroundWindow());
  EXPECT_EQ(hearing.raised, std::vector<HWND>{other.GetSafeHwnd()});
  info.hwnd = top.GetSafeHwnd();
  FlashWindowEx(&info);
  EXPECT_TRUE(vtl::afx::WantsAttention(top.GetSafeHwnd()));
  info.dwFlags = FLASHW_STOP;
  EXPECT_TRUE(FlashWindowEx(&info));
  EXPECT_FALSE(vtl::afx::WantsAttention(top.GetSafeHwnd()));
  // Asked on another thread (a report from a worker): the window's thread marks it.
  info.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
  std::thread([&] { FlashWindowEx(&info); }).join();
  EXPECT_FALSE(vtl::afx::WantsAttention(top.GetSafeHwnd()));
  PumpMessages();
  EXPECT_TRUE(vtl::afx::WantsAttention(top.GetSafeHwnd()));
  other.DestroyWindow();
}

}  // namespace capture_cursor
