// A multi-line edit with a vertical scroll bar, read-only like a log view: the first line it
// shows, the scroll commands, the wheel, the keys, the bar's track and thumb, and where the view
// goes when text is appended.
#include <gtest/gtest.h>

#include <string>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"

using vtl::afx::InputKey;
using vtl::afx::PumpMessages;

namespace edit_scroll {

// A top-level window at (100, 100), 300 x 260, no menu bar, holding the log view at (10, 10):
// 200 wide and exactly kShown lines (of its font) tall, with 40 lines "line N" and the caret
// after them, as a log is appended to. With the empty line after the last line end the text
// has 41 lines, so the last first line is 41 - kShown.
class EditScroll : public afx_test::AfxTest {
 public:
  static constexpr int kShown = 8, kLines = 41, kLast = kLines - kShown;
  static constexpr int kLeft = 10, kTop = 10, kWidth = 200;

  void SetUp() override {
    afx_test::AfxTest::SetUp();
    ASSERT_TRUE(top.CreateEx(0, L"", L"Log", WS_POPUP | WS_VISIBLE, CRect(100, 100, 400, 360), nullptr, 0));
    CDC measure;
    measure.CreateCompatibleDC(nullptr);
    measure.SelectObject(CFont::FromHandle(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT))));
    CRect one(0, 0, 0, 0);
    measure.DrawText(L"X", &one, DT_CALCRECT);
    line_height = one.Height();
    ASSERT_GT(line_height, 0);
    ASSERT_TRUE(log.Create(WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL,
                           CRect(kLeft, kTop, kLeft + kWidth, kTop + kShown * line_height + 2), &top, 5));
    for (int i = 1; i <= 40; ++i) text += L"line " + std::to_wstring(i) + L"\r\n";
    Append(L"");
  }
  void TearDown() override {
    ::ReleaseCapture();
    if (top.GetSafeHwnd()) top.DestroyWindow();
    afx_test::AfxTest::TearDown();
  }
  // As the log page appends: the whole text set again, then the caret after it.
  void Append(const std::wstring& more) {
    text += more;
    log.SetWindowText(text.c_str());
    log.SetSel(static_cast<int>(text.size()), static_cast<int>(text.size()));
    PumpMessages();
  }
  int First() { return static_cast<int>(log.SendMessage(EM_GETFIRSTVISIBLELINE)); }
  void ScrollTo(int line) {
    log.SendMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<UINT>(line)));
    PumpMessages();
    ASSERT_EQ(First(), line);
  }
  // The pointer at a point of the top-level window, as the toolkit reports it.
  void Mouse(UINT message, int x, int y) {
    vtl::afx::InputWindowMouse(top.GetSafeHwnd(), message, POINT{x, y});
    PumpMessages();
  }
  void Wheel(int x, int y, int delta) {
    vtl::afx::InputWindowWheel(top.GetSafeHwnd(), POINT{x, y}, delta);
    PumpMessages();
  }
  // The bar's pixel at a height of the log view, in the middle of its strip.
  uint32_t BarPixel(int y) { return vtl::afx::WindowPixel(log.m_hWnd, kWidth - GetSystemMetrics(SM_CXVSCROLL) / 2, y); }
  int Height() const { return kShown * line_height + 2; }

  CWnd top;
  CEdit log;
  std::wstring text;
  int line_height = 0;
};

TEST_F(EditScroll, TheScrollCommandsMoveTheFirstLineAndStopAtBothEnds) {
  EXPECT_EQ(First(), kLast) << "the log shows its newest lines";
  struct Case {
    const char* what;
    int from;
    UINT message;
    WPARAM w;
    LPARAM l;
    int expected;
  } const cases[] = {
      {"line down", 0, WM_VSCROLL, SB_LINEDOWN, 0, 1},
      {"line up", 5, WM_VSCROLL, SB_LINEUP, 0, 4},
      {"line up at the top", 0, WM_VSCROLL, SB_LINEUP, 0, 0},
      {"line down at the bottom", kLast, WM_VSCROLL, SB_LINEDOWN, 0, kLast},
      {"page down", 0, WM_VSCROLL, SB_PAGEDOWN, 0, kShown},
      {"page up", kLast, WM_VSCROLL, SB_PAGEUP, 0, kLast - kShown},
      {"page up near the top", 3, WM_VSCROLL, SB_PAGEUP, 0, 0},
      {"page down near the bottom", kLast - 2, WM_VSCROLL, SB_PAGEDOWN, 0, kLast},
      {"thumb tracked", 0, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 7), 0, 7},
      {"thumb let go past the end", 0, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 1000), 0, kLast},
      {"top", kLast, WM_VSCROLL, SB_TOP, 0, 0},
      {"bottom", 0, WM_VSCROLL, SB_BOTTOM, 0, kLast},
      {"end of scroll", 6, WM_VSCROLL, SB_ENDSCROLL, 0, 6},
      {"lines down", 2, EM_LINESCROLL, 0, 4, 6},
      {"lines up past the top", 2, EM_LINESCROLL, 0, -10, 0},
      {"lines down past the end", 2, EM_LINESCROLL, 0, 100, kLast},
      {"wheel a notch away", 10, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0, 7},
      {"wheel two notches towards", 10, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-2 * WHEEL_DELTA)), 0, 16},
      {"wheel away at the top", 1, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0, 0},
  };
  for (const Case& c : cases) {
    ScrollTo(c.from);
    log.SendMessage(c.message, c.w, c.l);
    EXPECT_EQ(First(), c.expected) << c.what;
  }
  // Half a notch does nothing yet; two make one.
  ScrollTo(10);
  log.SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA / 2));
  EXPECT_EQ(First(), 10);
  log.SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA / 2));
  EXPECT_EQ(First(), 7);
}

TEST_F(EditScroll, KeysScrollTheReadOnlyView) {
  log.SetFocus();
  PumpMessages();
  struct Case {
    UINT key;
    int from, expected;
  } const cases[] = {
      {VK_UP, 5, 4},
      {VK_DOWN, 5, 6},
      {VK_UP, 0, 0},
      {VK_DOWN, kLast, kLast},
      {VK_PRIOR, kLast, kLast - kShown},
      {VK_NEXT, 0, kShown},
      {VK_HOME, 20, 0},
      {VK_END, 3, kLast},
  };
  for (const Case& c : cases) {
    ScrollTo(c.from);
    InputKey(c.key);
    PumpMessages();
    EXPECT_EQ(First(), c.expected) << "key " << c.key << " from line " << c.from;
  }
}

// The caret is after the text: an append scrolls it into view, also when the user had scrolled
// back (the platform's edit does the same). Setting the whole text alone shows the first line;
// text put in at a caret near the start shows that caret's line.
TEST_F(EditScroll, AppendedTextScrollsTheCaretIntoView) {
  ScrollTo(4);
  log.SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA));
  ASSERT_EQ(First(), 1);
  Append(L"line 41\r\n");
  EXPECT_EQ(First(), kLast + 1);
  log.SendMessage(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(L"line 42\r\n"));
  EXPECT_EQ(First(), kLast + 2);
  // The user scrolls back between appends: the view stays there.
  log.SendMessage(WM_VSCROLL, SB_TOP);
  PumpMessages();
  EXPECT_EQ(First(), 0);
  log.SetWindowText(text.c_str());
  EXPECT_EQ(First(), 0);
  ScrollTo(20);
  log.SetSel(0, 0);
  EXPECT_EQ(First(), 0);
  ScrollTo(20);
  log.SendMessage(EM_SCROLLCARET);
  EXPECT_EQ(First(), 0);
}

TEST_F(EditScroll, TheWheelTurnsTheViewUnderThePointerOrNone) {
  const int inside_x = kLeft + 20, inside_y = kTop + 20;
  Wheel(inside_x, inside_y, 2 * WHEEL_DELTA);
  EXPECT_EQ(First(), kLast - 6);
  Wheel(inside_x, inside_y, -WHEEL_DELTA);
  EXPECT_EQ(First(), kLast - 3);
  // Below the view, on the top-level window itself: the view stays.
  Wheel(inside_x, kTop + Height() + 10, 3 * WHEEL_DELTA);
  EXPECT_EQ(First(), kLast - 3);
}

// The bar shows where the view is; a press on its track pages, on an arrow steps a line, and the
// thumb dragged and let go of outside the window takes the view along until the release.
TEST_F(EditScroll, TheBarShowsThePlaceAndItsTrackArrowsAndThumbScroll) {
  const int bar = GetSystemMetrics(SM_CXVSCROLL);
  const int x = kLeft + kWidth - bar / 2;                    // the bar's middle, in the top window
  const int track_top = bar, track_bottom = Height() - bar;  // in the log view
  const uint32_t face = 0xF0F0F0;
  // At the bottom the thumb is at the track's end.
  EXPECT_EQ(BarPixel(track_top + 3), face);
  EXPECT_NE(BarPixel(track_bottom - 3), face);
  ScrollTo(0);
  EXPECT_NE(BarPixel(track_top + 3), face);
  EXPECT_EQ(BarPixel(track_bottom - 3), face);

  // The track below the thumb pages down, the bottom arrow steps a line, the top one back.
  Mouse(WM_LBUTTONDOWN, x, kTop + track_bottom - 2);
  Mouse(WM_LBUTTONUP, x, kTop + track_bottom - 2);
  EXPECT_EQ(First(), kShown);
  Mouse(WM_LBUTTONDOWN, x, kTop + Height() - 3);
  Mouse(WM_LBUTTONUP, x, kTop + Height() - 3);
  EXPECT_EQ(First(), kShown + 1);
  Mouse(WM_LBUTTONDOWN, x, kTop + 3);
  Mouse(WM_LBUTTONUP, x, kTop + 3);
  EXPECT_EQ(First(), kShown);
  EXPECT_NE(::GetFocus(), log.m_hWnd) << "a press on the bar leaves the focus where it was";

  // The thumb from the top, dragged far below the window and let go of outside it.
  ScrollTo(0);
  Mouse(WM_LBUTTONDOWN, x, kTop + track_top + 2);
  EXPECT_EQ(::GetCapture(), log.m_hWnd);
  Mouse(WM_MOUSEMOVE, x, kTop + (track_top + track_bottom) / 2);
  const int halfway = First();
  EXPECT_GT(halfway, 0);
  EXPECT_LT(halfway, kLast);
  Mouse(WM_MOUSEMOVE, x + 400, 1000);
  EXPECT_EQ(First(), kLast);
  Mouse(WM_LBUTTONUP, 500, 700);
  EXPECT_EQ(::GetCapture(), nullptr);
  // Let go of: moving over the bar again takes nothing along.
  Mouse(WM_MOUSEMOVE, x, kTop + track_top + 2);
  EXPECT_EQ(First(), kLast);
}

TEST_F(EditScroll, TextThatFitsShowsNoThumbAndDoesNotScroll) {
  text.clear();
  Append(L"one\r\ntwo\r\n");
  log.SendMessage(WM_VSCROLL, SB_BOTTOM);
  log.SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)));
  PumpMessages();
  EXPECT_EQ(First(), 0);
  const int bar = GetSystemMetrics(SM_CXVSCROLL);
  // The bar still shows, its arrows greyed, its track empty.
  EXPECT_EQ(BarPixel(0), 0xFFFFFFu) << "the up arrow's raised edge";
  EXPECT_EQ(BarPixel(bar / 2 + 1), 0xA0A0A0u) << "the up arrow's greyed glyph";
  for (int y = bar + 1; y < Height() - bar - 1; y += 4) EXPECT_EQ(BarPixel(y), 0xF0F0F0u) << y;
}

}  // namespace edit_scroll
