// The dialog base without a window (the console program's engine) and through a backend that
// makes windows (what the windowed program's toolkit backend does).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_fixture.h"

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
    return CDialog::OnInitDialog();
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

// The same class, once a backend runs modal loops: events posted from another thread are
// handled on the dialog's thread, sent ones at once, and Enter ends the dialog through OnOK
// with the data exchanged both ways.
class WindowedDialog : public afx_test::AfxTest {};

TEST_F(WindowedDialog, TheSameClassRunsModallyOnceTheBackendRunsLoops) {
  resources.dialogs[130] = afx_test::Template({afx_test::Item(L"Button", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 90, 50, 14, L"OK")});
  Controller c;
  std::thread::id poster_id;
  backend.script.push_back([&] {
    std::thread poster([&] { EXPECT_TRUE(c.PostMessage(kEventStarted, 1, 2)); });
    poster_id = poster.get_id();
    poster.join();
    EXPECT_TRUE(c.calls.empty());  // queued, not handled yet
    EXPECT_EQ(c.SendMessage(kEventStopped, 3, 4), 12);
  });
  backend.script.push_back([] { vtl::afx::InputKey(VK_RETURN); });
  EXPECT_EQ(c.DoModal(), IDOK);
  EXPECT_EQ(c.GetSafeHwnd(), nullptr);  // the window went with the loop
  EXPECT_TRUE(c.initialised);
  EXPECT_EQ(c.exchanges, (std::vector<bool>{false, true}));
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0].message, kEventStopped);
  EXPECT_EQ(c.calls[1].message, kEventStarted);
  EXPECT_EQ(c.calls[1].w, 1u);
  EXPECT_EQ(c.calls[1].thread, std::this_thread::get_id());
  EXPECT_NE(c.calls[1].thread, poster_id);
}

TEST_F(WindowedDialog, AMissingTemplateShowsNothing) {
  Controller c;  // template 130 is not in the module
  EXPECT_EQ(c.DoModal(), -1);
  EXPECT_FALSE(c.initialised);
}
