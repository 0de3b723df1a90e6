// The dialog keyboard's Tab order: the platform's sibling order (the first created first, a
// window raised to the top first of all, one placed after a sibling right after it), through
// child control dialogs nested in the dialog; painting keeps its own order.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"

using afx_test::Item;
using afx_test::Template;
using vtl::afx::InputKey;
using vtl::afx::PumpMessages;

namespace {

// A main window shaped like the program's: check boxes, a tab control, a label that is no
// stop, Start and a disabled Stop; then two pages (control dialogs), the second hidden, and a
// list inside the first page (a control dialog in a control dialog).
constexpr UINT kCheckA = 1, kCheckB = 2, kTab = 3, kLabel = 4, kStart = 5, kStop = 6;
constexpr UINT kPageEdit = 11, kPageBrowse = 12, kListEdit = 21, kListButton = 22, kLogEdit = 31;

class TabOrder : public afx_test::AfxTest {
 protected:
  void SetUp() override {
    afx_test::AfxTest::SetUp();
    Build();
  }
  void TearDown() override {
    main.DestroyWindow();
    afx_test::AfxTest::TearDown();
  }
  void Build() {
    ASSERT_TRUE(main.CreateIndirect(Template({
        Item(L"Button", kCheckA, BS_AUTOCHECKBOX | WS_TABSTOP, 4, 4, 40, 10, L"A"),
        Item(L"Button", kCheckB, BS_AUTOCHECKBOX | WS_TABSTOP, 50, 4, 40, 10, L"B"),
        Item(L"SysTabControl32", kTab, WS_TABSTOP, 4, 16, 190, 70),
        Item(L"Static", kLabel, 0, 4, 90, 40, 10, L"Idle"),
        Item(L"Button", kStart, WS_TABSTOP, 50, 90, 40, 14, L"Start"),
        Item(L"Button", kStop, WS_TABSTOP | WS_DISABLED, 100, 90, 40, 14, L"Stop"),
    })));
    const DWORD page_style = WS_CHILD | WS_VISIBLE | DS_CONTROL;
    page = MakePage(&main,
                    {Item(L"Edit", kPageEdit, WS_TABSTOP, 0, 0, 40, 12),
                     Item(L"Button", kPageBrowse, WS_TABSTOP, 50, 0, 40, 12, L"Browse...")},
                    page_style, {8, 30, 180, 80});
    list = MakePage(page.get(),
                    {Item(L"Edit", kListEdit, WS_TABSTOP, 0, 0, 40, 12),
                     Item(L"Button", kListButton, WS_TABSTOP, 0, 14, 40, 12, L"Add")},
                    page_style, {0, 16, 100, 44});
    log = MakePage(&main, {Item(L"Edit", kLogEdit, WS_TABSTOP, 0, 0, 40, 12)}, page_style & ~WS_VISIBLE,
                   {8, 30, 180, 80});
    PumpMessages();
  }
  void Rebuild() {
    main.DestroyWindow();
    PumpMessages();
    Build();
  }
  std::unique_ptr<CDialog> MakePage(CWnd* parent, std::vector<DialogItemTemplate> items, DWORD style, RECT r) {
    DialogTemplate t = Template(std::move(items), style);
    t.rect = r;
    auto d = std::make_unique<CDialog>();
    EXPECT_TRUE(d->CreateIndirect(t, parent));
    return d;
  }
  CWnd* Get(UINT id) {
    for (CWnd* in : {static_cast<CWnd*>(&main), static_cast<CWnd*>(page.get()), static_cast<CWnd*>(list.get()),
                     static_cast<CWnd*>(log.get())})
      if (CWnd* w = in->GetDlgItem(static_cast<int>(id))) return w;
    return nullptr;
  }
  // Restacks as SetWindowPos does without SWP_NOZORDER: to the top, or right under `after`.
  void Raise(CWnd* w, CWnd* after = nullptr) { w->SetWindowPos(after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); }
  // The ids the focus goes through, a key at a time, from `from`.
  std::vector<UINT> Walk(UINT from, bool shift, size_t steps) {
    Get(from)->SetFocus();
    PumpMessages();
    std::vector<UINT> seen;
    for (size_t i = 0; i < steps; ++i) {
      InputKey(VK_TAB, shift);
      PumpMessages();
      seen.push_back(static_cast<UINT>(::GetDlgCtrlID(::GetFocus())));
    }
    return seen;
  }

  CDialog main;
  std::unique_ptr<CDialog> page, list, log;
};

TEST_F(TabOrder, TabAndShiftTabFollowThePlatformsSiblingOrderThroughNestedPages) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    UINT from;
    std::vector<UINT> cycle;  // Tab from `from`, round to `from` again
  } cases[] = {
      {"as created: the template, then the pages; the label, the disabled Stop and the hidden log are no stops",
       [] {},
       kCheckA,
       {kCheckB, kTab, kStart, kPageEdit, kPageBrowse, kListEdit, kListButton, kCheckA}},
      {"laid out as the main window is: each moved to the top, the second check box under the first",
       [&] {
         Raise(Get(kTab));
         Raise(page.get());
         Raise(log.get());
         Raise(Get(kCheckA));
         Raise(Get(kCheckB), Get(kCheckA));
         Raise(Get(kStart));
       },
       kStart,
       {kCheckA, kCheckB, kPageEdit, kPageBrowse, kListEdit, kListButton, kTab, kStart}},
      {"the nested list raised inside its page comes before the page's own controls",
       [&] { Raise(list.get()); },
       kStart,
       {kListEdit, kListButton, kPageEdit, kPageBrowse, kCheckA, kCheckB, kTab, kStart}},
      {"the log page shown and the settings page hidden: Tab goes through the log instead",
       [&] {
         page->ShowWindow(SW_HIDE);
         log->ShowWindow(SW_SHOW);
       },
       kStart,
       {kLogEdit, kCheckA, kCheckB, kTab, kStart}},
      {"a disabled nested list is passed over, its page is not",
       [&] { list->EnableWindow(FALSE); },
       kPageEdit,
       {kPageBrowse, kCheckA, kCheckB, kTab, kStart, kPageEdit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild();
    c.arrange();
    PumpMessages();
    EXPECT_EQ(Walk(c.from, false, c.cycle.size()), c.cycle);
    // Shift+Tab runs the same cycle backwards.
    std::vector<UINT> back(c.cycle.rbegin() + 1, c.cycle.rend());
    back.push_back(c.from);
    EXPECT_EQ(Walk(c.from, true, back.size()), back);
  }
}

TEST_F(TabOrder, FromAControlThatIsNoStopTabGoesOnFromWhereItStands) {
  // The focus on the label (a program gave it there): Tab goes to the stop after it, Shift+Tab
  // to the one before it, as in the platform's walk, not to the dialog's first or last stop.
  EXPECT_EQ(main.GetNextDlgTabItem(Get(kLabel), FALSE), Get(kStart));
  EXPECT_EQ(main.GetNextDlgTabItem(Get(kLabel), TRUE), Get(kTab));
  // Inside a hidden page: on from its place too.
  EXPECT_EQ(main.GetNextDlgTabItem(Get(kLogEdit), FALSE), Get(kCheckA));
  // From nowhere: the first stop, or the last going back.
  EXPECT_EQ(main.GetNextDlgTabItem(nullptr, FALSE), Get(kCheckA));
  EXPECT_EQ(main.GetNextDlgTabItem(nullptr, TRUE), Get(kListButton));
}

TEST_F(TabOrder, RestackingMovesTheSiblingOrderAsThePlatformDoesAndPaintingKeepsItsOwn) {
  // The label moved over the whole window overlaps every other control.
  Get(kLabel)->MoveWindow(0, 0, 400, 300);
  Raise(Get(kTab));
  Raise(Get(kCheckB), Get(kTab));
  std::vector<UINT> order;
  for (CWnd* w = main.GetWindow(GW_CHILD); w; w = w->GetWindow(GW_HWNDNEXT))
    order.push_back(static_cast<UINT>(w->GetDlgCtrlID()));
  // The pages and the hidden log have no id.
  EXPECT_EQ(order, (std::vector<UINT>{kTab, kCheckB, kCheckA, kLabel, kStart, kStop, 0, 0}));
  // The painting order is as before: the label, made after the check boxes, lies over the
  // first; the second, restacked under the raised tab, over the label.
  auto hit = [&](UINT id) {
    CRect r;
    Get(id)->GetWindowRect(&r);
    main.ScreenToClient(&r);
    return vtl::afx::WindowFromPoint(main.m_hWnd, r.CenterPoint());
  };
  EXPECT_EQ(hit(kCheckA), Get(kLabel)->m_hWnd);
  EXPECT_EQ(hit(kCheckB), Get(kCheckB)->m_hWnd);
}

}  // namespace
