// The dialog base without a window (the console program's engine) and through a backend that
// makes windows (what the windowed program's toolkit backend does).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"

namespace {

constexpr UINT kEventStarted = WM_APP + 3;
constexpr UINT kEventStopped = WM_APP + 4;
constexpr UINT kFocusNext = WM_USER + 1000;

// A controller-shaped dialog: application events by message number, data exchange counted.
class Controller : public CDialog {
 public:
  Controller() : CDialog(130) {}
  struct Call {
    UINT message;
    WPARAM w;
    LPARAM l;
    std::thread::id thread;
  };
  std::vector<Call> calls;
  std::vector<bool> exchanges;
  bool initialised = false;

  BOOL OnInitDialog() override {
    initialised = true;
    return TRUE;
  }
  LRESULT OnStarted(WPARAM w, LPARAM l) { return Record(kEventStarted, w, l, 11); }
  LRESULT OnStopped(WPARAM w, LPARAM l) { return Record(kEventStopped, w, l, 12); }

 protected:
  void DoDataExchange(CDataExchange* dx) override { exchanges.push_back(dx->m_bSaveAndValidate); }

 private:
  LRESULT Record(UINT m, WPARAM w, LPARAM l, LRESULT r) {
    calls.push_back({m, w, l, std::this_thread::get_id()});
    return r;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Controller, CDialog)
ON_MESSAGE(kEventStarted, &Controller::OnStarted)
ON_MESSAGE(kEventStopped, &Controller::OnStopped)
END_MESSAGE_MAP()

// A subclass that takes one event over and adds another: its own entries come first.
class Windowed : public Controller {
 public:
  LRESULT OnStoppedHere(WPARAM, LPARAM) { return 21; }
  LRESULT OnFocusNext(WPARAM, LPARAM) { return 22; }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Windowed, Controller)
ON_MESSAGE(kEventStopped, &Windowed::OnStoppedHere)
ON_MESSAGE(kFocusNext, &Windowed::OnFocusNext)
END_MESSAGE_MAP()

}  // namespace

TEST(HeadlessDialog, HasNoWindowAndHandlesSentEventsOnTheRaisingThread) {
  Controller c;
  EXPECT_EQ(c.TemplateId(), 130u);
  EXPECT_EQ(c.GetSafeHwnd(), nullptr);

  EXPECT_EQ(c.SendMessage(kEventStarted, 5, 6), 11);
  std::thread raiser([&] { EXPECT_EQ(c.SendMessage(kEventStopped, 7), 12); });
  const std::thread::id raiser_id = raiser.get_id();
  raiser.join();
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0].message, kEventStarted);
  EXPECT_EQ(c.calls[0].w, 5u);
  EXPECT_EQ(c.calls[0].l, 6);
  EXPECT_EQ(c.calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(c.calls[1].message, kEventStopped);
  EXPECT_EQ(c.calls[1].thread, raiser_id);

  EXPECT_EQ(c.SendMessage(WM_APP + 9), 0);  // not in the map: default handling
  EXPECT_EQ(c.calls.size(), 2u);
}

TEST(HeadlessDialog, WindowOperationsAreNoOpsWithoutAWindow) {
  Controller c;
  EXPECT_EQ(c.PostMessage(kEventStarted, 1, 2), FALSE);
  EXPECT_EQ(c.SetTimer(1, 2000, nullptr), 0u);
  EXPECT_EQ(c.KillTimer(1), FALSE);
  EXPECT_EQ(c.UpdateData(FALSE), FALSE);
  EXPECT_EQ(c.UpdateData(TRUE), FALSE);
  c.EndDialog(IDOK);
  c.OnOK();
  c.OnCancel();
  EXPECT_EQ(c.DoModal(), -1);  // the null backend shows nothing
  EXPECT_FALSE(c.initialised);
  EXPECT_TRUE(c.calls.empty());
  EXPECT_TRUE(c.exchanges.empty());
}

TEST(HeadlessDialog, MessageMapsChainToTheBaseClass) {
  Windowed w;
  struct Case {
    UINT message;
    LRESULT result;
  } cases[] = {{kEventStarted, 11}, {kEventStopped, 21}, {kFocusNext, 22}, {WM_APP + 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(w.SendMessage(c.message), c.result) << c.message;
  ASSERT_EQ(w.calls.size(), 1u);  // only the inherited entry reached the base handler
  EXPECT_EQ(w.calls[0].message, kEventStarted);
}

namespace {

// A backend that "makes" one window per modal dialog and records what the core asks of it.
class RecordingBackend : public vtl::afx::Backend {
 public:
  std::vector<UINT> posted, sent;
  std::vector<UINT_PTR> timers;
  int ended = -1;
  CDialog* shown = nullptr;

  INT_PTR RunModal(CDialog* dialog) override {
    shown = dialog;
    dialog->m_hWnd = reinterpret_cast<HWND>(&window_);
    dialog->OnInitDialog();
    dialog->UpdateData(FALSE);
    dialog->SetTimer(1, 2000, nullptr);
    dialog->PostMessage(kEventStarted);
    dialog->SendMessage(kEventStopped);
    dialog->OnOK();
    dialog->m_hWnd = nullptr;
    return ended;
  }
  void EndDialog(HWND, int result) override { ended = result; }
  LRESULT SendMessage(HWND, UINT message, WPARAM w, LPARAM l) override {
    sent.push_back(message);
    return shown->WindowProc(message, w, l);
  }
  BOOL PostMessage(HWND, UINT message, WPARAM, LPARAM) override {
    posted.push_back(message);
    return TRUE;
  }
  UINT_PTR SetTimer(HWND, UINT_PTR id, UINT) override {
    timers.push_back(id);
    return id;
  }
  BOOL KillTimer(HWND, UINT_PTR) override { return TRUE; }

 private:
  int window_ = 0;
};

}  // namespace

TEST(WindowedDialog, TheSameClassReachesTheBackendOnceItHasAWindow) {
  RecordingBackend backend;
  vtl::afx::Backend* previous = vtl::afx::SetBackend(&backend);
  EXPECT_EQ(previous, &vtl::afx::NullBackend());
  Controller c;
  EXPECT_EQ(c.DoModal(), IDOK);
  vtl::afx::SetBackend(nullptr);
  EXPECT_EQ(&vtl::afx::CurrentBackend(), &vtl::afx::NullBackend());

  EXPECT_EQ(backend.shown, &c);
  EXPECT_TRUE(c.initialised);
  EXPECT_EQ(c.exchanges, (std::vector<bool>{false}));
  EXPECT_EQ(backend.timers, (std::vector<UINT_PTR>{1}));
  EXPECT_EQ(backend.posted, (std::vector<UINT>{kEventStarted}));  // queued, not handled here
  EXPECT_EQ(backend.sent, (std::vector<UINT>{kEventStopped}));
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].message, kEventStopped);
}
