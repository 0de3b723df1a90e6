// The dialog base without a window (the console program's engine) and through a backend that
// makes windows (what the windowed program's toolkit backend does).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"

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
  resources.dialogs[130] =
      afx_test::Template({afx_test::Item(L"Button", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 90, 50, 14, L"OK")});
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

namespace {

// Handlers of each signature the maps carry, with the arguments they were given.
class Mapped : public CDialog {
 public:
  std::vector<std::string> log;
  void OnClickedGo() { log.push_back("clicked"); }
  void OnChangeName() { log.push_back("changed"); }
  void OnSelchangeSize() { log.push_back("selchange"); }
  void OnSize(UINT type, int cx, int cy) {
    log.push_back("size " + std::to_string(type) + " " + std::to_string(cx) + "x" + std::to_string(cy));
  }
  void OnLButtonDown(UINT, CPoint p) { log.push_back("down " + std::to_string(p.x) + "," + std::to_string(p.y)); }
  void OnKeyDown(UINT vk, UINT repeat, UINT) {
    log.push_back("key " + std::to_string(vk) + " " + std::to_string(repeat));
  }
  void OnClose() { log.push_back("close"); }
  BOOL OnEraseBkgnd(CDC* dc) {
    log.push_back(dc ? "erase" : "erase without dc");
    return TRUE;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Mapped, CDialog)
ON_BN_CLICKED(11, &Mapped::OnClickedGo)
ON_EN_CHANGE(12, &Mapped::OnChangeName)
ON_CBN_SELCHANGE(13, &Mapped::OnSelchangeSize)
ON_WM_SIZE()
ON_WM_LBUTTONDOWN()
ON_WM_KEYDOWN()
ON_WM_CLOSE()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

class MessageMaps : public afx_test::AfxTest {};

}  // namespace

TEST_F(MessageMaps, EachSignatureGetsItsArgumentsAndCommandsMatchCodeAndId) {
  Mapped m;
  ASSERT_TRUE(m.CreateIndirect(
      afx_test::Template({afx_test::Item(L"Button", 11, 0, 0, 0, 20, 10), afx_test::Item(L"Edit", 12, 0, 0, 20, 20, 10),
                          afx_test::Item(L"ComboBox", 13, CBS_DROPDOWNLIST, 0, 40, 20, 40)})));
  m.log.clear();
  struct Case {
    UINT message;
    WPARAM w;
    LPARAM l;
    const char* logged;  // null: nothing
  } cases[] = {
      {WM_COMMAND, MAKEWPARAM(11, BN_CLICKED), 0, "clicked"},
      {WM_COMMAND, MAKEWPARAM(12, EN_CHANGE), 0, "changed"},
      {WM_COMMAND, MAKEWPARAM(12, EN_UPDATE), 0, nullptr},  // another code of the same control
      {WM_COMMAND, MAKEWPARAM(13, EN_CHANGE), 0, nullptr},  // the code of another control
      {WM_COMMAND, MAKEWPARAM(13, CBN_SELCHANGE), 0, "selchange"},
      {WM_SIZE, SIZE_RESTORED, MAKELPARAM(640, 480), "size 0 640x480"},
      {WM_LBUTTONDOWN, 0, MAKELPARAM(-3, 7), "down -3,7"},
      {WM_KEYDOWN, VK_TAB, 2, "key 9 2"},
      {WM_CLOSE, 0, 0, "close"},
  };
  for (const Case& c : cases) {
    m.log.clear();
    m.SendMessage(c.message, c.w, c.l);
    EXPECT_EQ(m.log, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{})
        << c.message << " " << c.w;
  }
  EXPECT_TRUE(::IsWindow(m.m_hWnd));  // its own WM_CLOSE handler took the place of closing
  m.log.clear();
  m.Invalidate();
  vtl::afx::PumpMessages();
  EXPECT_EQ(m.log, std::vector<std::string>{"erase"});
  m.DestroyWindow();
}

class FilePicker : public afx_test::AfxTest {};

TEST_F(FilePicker, PassesTheFilterFolderAndFlagsAndAddsTheDefaultExtension) {
  vtl::afx::Backend::FileChoice asked;
  std::wstring answer;
  backend.choose_file = [&](const vtl::afx::Backend::FileChoice& choice, std::wstring* path) {
    asked = choice;
    *path = answer;
    return !answer.empty();
  };
  CFileDialog save(FALSE, L"zkt", nullptr, OFN_OVERWRITEPROMPT, L"ZKT Files (*.zkt)|*.zkt|ZKM Files (*.zkm)|*.zkm|");
  save.m_ofn.lpstrInitialDir = L"/home/user/Videos";
  struct Case {
    const wchar_t* answered;
    INT_PTR result;
    const wchar_t* path;
  } cases[] = {
      {L"/v/show", IDOK, L"/v/show.zkt"},      // no extension: the default one is added
      {L"/v/show.zkm", IDOK, L"/v/show.zkm"},  // an extension of its own stays
      {L"/v.d/show", IDOK, L"/v.d/show.zkt"},  // a dot in a folder is no extension
      {L"", IDCANCEL, L""},                    // cancelled
  };
  for (const Case& c : cases) {
    answer = c.answered;
    EXPECT_EQ(save.DoModal(), c.result);
    if (c.result == IDOK) {
      EXPECT_EQ(save.GetPathName(), c.path);
    }
  }
  EXPECT_TRUE(asked.save);
  EXPECT_TRUE(asked.confirm_overwrite);
  EXPECT_EQ(asked.initial_dir, L"/home/user/Videos");
  ASSERT_EQ(asked.filters.size(), 2u);
  EXPECT_EQ(asked.filters[1], (std::pair<std::wstring, std::wstring>{L"ZKM Files (*.zkm)", L"*.zkm"}));

  CFileDialog open(TRUE, L"xml", nullptr, OFN_FILEMUSTEXIST, L"Profiles (*.xml)|*.xml||");
  answer = L"/p/live.xml";
  ASSERT_EQ(open.DoModal(), IDOK);
  EXPECT_FALSE(asked.save);
  EXPECT_TRUE(asked.must_exist);
  EXPECT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(open.GetFileName(), L"live.xml");
  EXPECT_EQ(open.GetFileExt(), L"xml");

  vtl::afx::SetBackend(nullptr);  // nobody to ask: cancelled
  EXPECT_EQ(open.DoModal(), IDCANCEL);
  vtl::afx::SetBackend(&backend);
}

// The picker opens in the folder of a file name that has one, before the initial folder (which
// serves a bare name), and is given the bare name: a Save without a change keeps the file where
// it was.
TEST_F(FilePicker, AFileNameWithAFolderOpensThereBeforeTheInitialFolder) {
  vtl::afx::Backend::FileChoice asked;
  backend.choose_file = [&](const vtl::afx::Backend::FileChoice& choice, std::wstring* path) {
    asked = choice;
    *path = choice.initial_dir + choice.initial_name;  // Save pressed at once
    return true;
  };
  const struct {
    const wchar_t* name;
    const wchar_t *dir, *shown, *saved;
  } cases[] = {
      {L"/srv/rec/a.zkt", L"/srv/rec/", L"a.zkt", L"/srv/rec/a.zkt"},
      {L"/a.zkt", L"/", L"a.zkt", L"/a.zkt"},
      {L"a.zkt", L"/home/user/Videos/", L"a.zkt", L"/home/user/Videos/a.zkt"},
  };
  for (const auto& c : cases) {
    CFileDialog save(FALSE, L"zkt", c.name, OFN_OVERWRITEPROMPT, L"ZKT Files (*.zkt)|*.zkt||");
    save.m_ofn.lpstrInitialDir = L"/home/user/Videos/";
    ASSERT_EQ(save.DoModal(), IDOK);
    EXPECT_EQ(asked.initial_dir, c.dir) << (c.name ? c.name : L"(none)");
    EXPECT_EQ(asked.initial_name, c.shown);
    EXPECT_EQ(save.GetPathName(), c.saved);
  }
}

namespace {

// Where pop-up dialogs open: one whose template gives no place of its own (0, 0) is centred over
// its owner where the owner is now (moved since it opened), or over the screen when the owner
// is hidden; one with a place of its own opens there from the owner's top-left corner.
class DialogPlacement : public afx_test::AfxTest {};

TEST_F(DialogPlacement, APopupWithoutAPlaceIsCentredOverItsOwnerWhereverItIsNow) {
  CDialog owner;
  ASSERT_TRUE(owner.CreateIndirect(afx_test::Template({})));
  owner.SetWindowPos(nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);  // the user moved it
  CRect o;
  owner.GetWindowRect(&o);
  ASSERT_EQ(o.TopLeft(), CPoint(300, 200));
  const vtl::afx::Backend::ScreenInfo screen = backend.Screen();
  const struct Case {
    const char* what;
    RECT place;
    bool owner_shown;
    CPoint centre;  // (0, 0): at the place from the owner's corner
  } cases[] = {
      {"no place", {0, 0, 100, 60}, true, o.CenterPoint()},
      {"no place, the owner hidden", {0, 0, 100, 60}, false, CPoint(screen.width / 2, screen.height / 2)},
      {"a place of its own", {10, 20, 110, 80}, true, CPoint(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner.ShowWindow(c.owner_shown ? SW_SHOW : SW_HIDE);
    DialogTemplate t = afx_test::Template({});
    t.rect = c.place;
    CDialog popup;
    ASSERT_TRUE(popup.CreateIndirect(t, &owner));
    CRect r;
    popup.GetWindowRect(&r);
    const CRect size(MulDiv(c.place.left, kDialogBaseUnitX, 4), MulDiv(c.place.top, kDialogBaseUnitY, 8),
                     MulDiv(c.place.right, kDialogBaseUnitX, 4), MulDiv(c.place.bottom, kDialogBaseUnitY, 8));
    EXPECT_EQ(r.Width(), size.Width());
    if (c.centre == CPoint(0, 0)) {
      EXPECT_EQ(r.TopLeft(), CPoint(o.left + size.left, o.top + size.top));
    } else {
      EXPECT_LE(std::abs(r.CenterPoint().x - c.centre.x), 1);
      EXPECT_LE(std::abs(r.CenterPoint().y - c.centre.y), 1);
    }
    popup.DestroyWindow();
  }
  // A dialog that gives itself its size as it starts (a picture's) is centred at that size.
  struct Sizing : CDialog {
    BOOL OnInitDialog() override {
      SetWindowPos(nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER);
      return CDialog::OnInitDialog();
    }
  } sizing;
  owner.ShowWindow(SW_SHOW);
  DialogTemplate t = afx_test::Template({});
  t.rect = RECT{0, 0, 20, 20};
  ASSERT_TRUE(sizing.CreateIndirect(t, &owner));
  CRect r;
  sizing.GetWindowRect(&r);
  EXPECT_EQ(r.Size(), CSize(400, 300));
  EXPECT_LE(std::abs(r.CenterPoint().x - o.CenterPoint().x), 1);
  EXPECT_LE(std::abs(r.CenterPoint().y - o.CenterPoint().y), 1);
  sizing.DestroyWindow();
  owner.DestroyWindow();
}

}  // namespace
