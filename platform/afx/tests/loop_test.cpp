// Messages and timers: queues per thread, sends across threads, timers, the application's
// loop and nested modal loops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"
#include "vtl_testing/wait.h"

namespace {

constexpr UINT kPing = WM_APP + 1, kAsk = WM_APP + 2, kStop = WM_APP + 3;

class Window : public CWnd {
 public:
  std::vector<std::pair<UINT, WPARAM>> got;
  std::vector<UINT_PTR> ticks;
  std::thread::id handled_on;
  int stop_after_ticks = 0;
  LRESULT OnPing(WPARAM w, LPARAM) {
    got.push_back({kPing, w});
    return 0;
  }
  LRESULT OnAsk(WPARAM w, LPARAM) {
    handled_on = std::this_thread::get_id();
    return static_cast<LRESULT>(w * 2);
  }
  LRESULT OnStop(WPARAM w, LPARAM) {
    ::PostQuitMessage(static_cast<int>(w));
    return 0;
  }
  void OnTimer(UINT_PTR id) {
    ticks.push_back(id);
    if (stop_after_ticks && static_cast<int>(ticks.size()) == stop_after_ticks) {
      KillTimer(id);
      PostMessage(kStop, 7);
    }
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Window, CWnd)
ON_MESSAGE(kPing, &Window::OnPing)
ON_MESSAGE(kAsk, &Window::OnAsk)
ON_MESSAGE(kStop, &Window::OnStop)
ON_WM_TIMER()
END_MESSAGE_MAP()

class App : public CWinApp {
 public:
  App() : CWinApp(L"test") {}
};

class Loops : public afx_test::AfxTest {};

}  // namespace

TEST_F(Loops, PostsFromAnyThreadArriveInOrderOnTheWindowsThread) {
  Window w;
  ASSERT_TRUE(w.Create(L"", L"", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
  std::thread poster([&] {
    for (WPARAM i = 0; i < 100; ++i) EXPECT_TRUE(w.PostMessage(kPing, i));
  });
  poster.join();
  EXPECT_TRUE(w.got.empty());
  vtl::afx::PumpMessages();
  ASSERT_EQ(w.got.size(), 100u);
  for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(w.got[i].second, i);
  w.DestroyWindow();
  EXPECT_FALSE(w.PostMessage(kPing, 1));  // no window any more
}

TEST_F(Loops, ASendFromAnotherThreadIsHandledOnTheWindowsThreadAndAnswered) {
  Window w;
  ASSERT_TRUE(w.Create(L"", L"", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
  backend.strict = false;
  std::atomic<LRESULT> answer{-1};
  std::thread sender([&] {
    answer = w.SendMessage(kAsk, 21);
    w.PostMessage(kStop, 3);
  });
  App app;
  app.m_pMainWnd = &w;
  EXPECT_EQ(app.Run(), 3);  // the loop handles the send, then the posted stop
  sender.join();
  EXPECT_EQ(answer.load(), 42);
  EXPECT_EQ(w.handled_on, std::this_thread::get_id());
  w.DestroyWindow();
}

TEST_F(Loops, TimersRepeatUntilKilledAndDieWithTheirWindow) {
  Window w;
  ASSERT_TRUE(w.Create(L"", L"", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
  EXPECT_EQ(w.SetTimer(5, 1, nullptr), 5u);
  w.stop_after_ticks = 3;
  App app;
  EXPECT_EQ(app.Run(), 7);
  EXPECT_EQ(w.ticks, (std::vector<UINT_PTR>{5, 5, 5}));
  EXPECT_FALSE(w.KillTimer(5));  // already killed by the handler
  w.SetTimer(6, 1, nullptr);
  w.DestroyWindow();
  EXPECT_FALSE(w.KillTimer(6));
}

namespace {

// A window that notes its paints and its timer's ticks in the order they come.
class Noting : public CWnd {
 public:
  std::vector<std::string> seen;
  void OnPaint() {
    CPaintDC dc(this);
    seen.emplace_back("paint");
  }
  void OnTimer(UINT_PTR) {
    seen.emplace_back("timer");
    KillTimer(1);
    ::PostQuitMessage(0);
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Noting, CWnd)
ON_WM_PAINT()
ON_WM_TIMER()
END_MESSAGE_MAP()

}  // namespace

// A window whose timer fell due while it waited to be drawn (a splash whose first drawing a busy
// machine held up past its time) is drawn before the timer's message comes, in both loops.
// Tells in which order the core reports painted pixels and asks for them to be shown.
class ShowingBackend : public afx_test::ScriptBackend {
 public:
  std::vector<std::string> calls;
  void SurfacePainted(HWND, const RECT&) override { calls.emplace_back("painted"); }
  void ShowPainted() override { calls.emplace_back("shown"); }
};

TEST_F(Loops, WhatIsLeftToPaintComesBeforeADueTimer) {
  ShowingBackend showing;
  vtl::afx::SetBackend(&showing);
  for (const bool peek : {false, true}) {
    SCOPED_TRACE(peek ? "PeekMessage" : "GetMessage");
    Noting w;
    ASSERT_TRUE(w.Create(L"", L"", WS_POPUP | WS_VISIBLE, CRect(0, 0, 10, 10), nullptr, 0));
    vtl::afx::PumpMessages();
    w.seen.clear();
    w.SetTimer(1, 0, nullptr);  // due at once
    w.Invalidate();
    showing.calls.clear();
    MSG msg{};
    if (peek) {
      ASSERT_TRUE(::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    } else {
      ASSERT_TRUE(::GetMessage(&msg, nullptr, 0, 0));
    }
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(w.seen, std::vector<std::string>{"paint"});
    // A toolkit that draws only while it waits is told to show the paint before the timer
    // can take the window away.
    EXPECT_EQ(showing.calls, (std::vector<std::string>{"painted", "shown"}));
    ::DispatchMessage(&msg);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"paint", "timer"}));
    while (::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    w.DestroyWindow();
  }
  vtl::afx::SetBackend(&backend);
}

namespace {

// A dialog that opens another modally from its own modal loop, on a timer.
class Outer : public CDialog {
 public:
  Outer() : CDialog(200) {}
  INT_PTR inner_result = 0;
  bool owner_enabled_inside = true;
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    SetTimer(1, 1, nullptr);
    return TRUE;
  }
  void OnTimer(UINT_PTR id) {
    KillTimer(id);
    CDialog inner(201, this);
    inner_result = inner.DoModal();
    owner_enabled_inside = owner_seen_enabled;
    EndDialog(IDOK);
  }
  bool owner_seen_enabled = true;
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Outer, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

}  // namespace

TEST_F(Loops, ModalLoopsNestAndTheOwnerIsDisabledMeanwhile) {
  resources.dialogs[200] = afx_test::Template({});
  resources.dialogs[201] =
      afx_test::Template({afx_test::Item(L"Button", IDCANCEL, WS_TABSTOP, 10, 10, 40, 14, L"Cancel")});
  Outer outer;
  bool outer_enabled_during_inner = true;
  backend.script.push_back([&] {
    outer_enabled_during_inner = outer.IsWindowEnabled();
    vtl::afx::InputKey(VK_ESCAPE);  // to the inner dialog, which has the focus
  });
  EXPECT_EQ(outer.DoModal(), IDOK);
  EXPECT_EQ(outer.inner_result, IDCANCEL);
  EXPECT_FALSE(outer_enabled_during_inner);
  EXPECT_FALSE(backend.ran_out);
}

TEST_F(Loops, QuitInsideAModalLoopEndsItAndReachesTheOuterLoop) {
  resources.dialogs[200] = afx_test::Template({});
  CDialog d(200);
  backend.script.push_back([] { ::PostQuitMessage(9); });
  EXPECT_EQ(d.DoModal(), -1);
  App app;
  EXPECT_EQ(app.Run(), 9);
}

namespace {

constexpr UINT kBusy = WM_APP + 10;

// A window that always has another message queued behind the one it handles, as a preview
// does when frames come faster than a busy machine draws them; a tick of its timer or a paint
// (whichever `awaited` names) ends the loop.
class BusyWindow : public CWnd {
 public:
  UINT awaited = 0;
  int handled = 0;
  bool ticked = false, painted = false;
  LRESULT OnBusy(WPARAM, LPARAM) {
    ++handled;
    PostMessage(kBusy);
    return 0;
  }
  void Seen(UINT message, bool& flag) {
    flag = true;
    if (message == awaited) ::PostQuitMessage(0);
  }
  void OnTimer(UINT_PTR id) {
    KillTimer(id);  // once: a second tick would quit the loop after this one
    Seen(WM_TIMER, ticked);
  }
  void OnPaint() {
    CPaintDC dc(this);
    Seen(WM_PAINT, painted);
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(BusyWindow, CWnd)
ON_MESSAGE(kBusy, &BusyWindow::OnBusy)
ON_WM_TIMER()
ON_WM_PAINT()
END_MESSAGE_MAP()

// Runs the loop until it quits; the bound only catches a loop that never gets there.
void RunBounded() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  MSG msg;
  while (std::chrono::steady_clock::now() < give_up && ::GetMessage(&msg, nullptr, 0, 0)) ::DispatchMessage(&msg);
}

}  // namespace

// A timer falling due and a window to repaint get their turn although posted messages never
// stop coming (a session's clock and the pictures must not stop while previews stream).
TEST_F(Loops, TimersAndPaintingGetTheirTurnWhileTheQueueNeverEmpties) {
  for (const UINT awaited : {UINT{WM_TIMER}, UINT{WM_PAINT}}) {
    SCOPED_TRACE(awaited == WM_TIMER ? "timer" : "paint");
    BusyWindow w;
    ASSERT_TRUE(w.Create(L"", L"", WS_POPUP | WS_VISIBLE, CRect(0, 0, 10, 10), nullptr, 0));
    vtl::afx::PumpMessages();  // the first paint
    w.painted = false;
    w.awaited = awaited;
    w.PostMessage(kBusy);
    if (awaited == WM_TIMER)
      w.SetTimer(1, 5, nullptr);
    else
      w.Invalidate();
    RunBounded();
    EXPECT_TRUE(awaited == WM_TIMER ? w.ticked : w.painted) << "waited behind " << w.handled << " busy messages";
    w.DestroyWindow();
  }
}
