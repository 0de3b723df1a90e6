// Menus on the null backend: the bar above the client area, drop-downs opened and picked with
// the mouse and the keyboard, greyed items, owner-drawn items and the smallest track size.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "afx/afxmenu.h"
#include "afx_testing/afx_fixture.h"

using afx_test::Item;
using afx_test::Template;
using vtl::afx::InputKey;
using vtl::afx::InputMouse;
using vtl::afx::InputWindowMouse;
using vtl::afx::PumpMessages;

namespace {

constexpr UINT kMenu = 50, kOpen = 101, kSave = 102, kExit = 103, kAbout = 104, kButton = 1001;

MenuTemplate FileMenu() {
  MenuTemplate t;
  MenuTemplateItem file;
  file.text = L"File";
  file.popup = {
      {L"Open...", kOpen, 0, {}}, {L"Save...", kSave, 0, {}}, {L"", 0, MF_SEPARATOR, {}}, {L"Exit", kExit, 0, {}}};
  t.items = {file, {L"About", kAbout, 0, {}}};
  return t;
}

class MenuOwner : public CDialog {
 public:
  std::vector<UINT> commands;
  std::vector<CSize> sizes;  // WM_SIZE's client sizes
  bool allow_open = true;
  int opened = 0, closed = 0;
  bool owner_draws = false;
  struct Drawn {
    UINT id, action, state;
    std::wstring text;
  };
  std::vector<Drawn> drawn;
  CBrush back{RGB(0x2D, 0x2D, 0x2D)};
  CMenu menu;

  // An item's text from its id: a drop-down's handle on the bar, else a command.
  std::wstring TextOf(UINT id) {
    for (int i = 0; i < menu.GetMenuItemCount(); ++i)
      if (CMenu* sub = menu.GetSubMenu(i); sub && static_cast<UINT>(reinterpret_cast<uintptr_t>(sub->m_hMenu)) == id) {
        CString text;
        menu.GetMenuString(static_cast<UINT>(i), text, MF_BYPOSITION);
        return text.str();
      }
    CString text;
    menu.GetMenuString(id, text, MF_BYCOMMAND);
    return text.str();
  }
  std::vector<Drawn> DrawnOf(UINT id) const {
    std::vector<Drawn> out;
    for (const Drawn& d : drawn)
      if (d.id == id) out.push_back(d);
    return out;
  }

 protected:
  void OnOpen() { commands.push_back(kOpen); }
  void OnSave() { commands.push_back(kSave); }
  void OnAbout() { commands.push_back(kAbout); }
  void OnUpdateOpen(CCmdUI* ui) { ui->Enable(allow_open); }
  void OnSize(UINT, int cx, int cy) { sizes.emplace_back(cx, cy); }
  void OnMeasureItem(int, LPMEASUREITEMSTRUCT m) {
    if (m->CtlType != ODT_MENU) return;
    m->itemWidth = static_cast<UINT>(10 * TextOf(m->itemID).size());
    m->itemHeight = 24;
  }
  void OnDrawItem(int, LPDRAWITEMSTRUCT d) {
    if (d->CtlType != ODT_MENU) return;
    EXPECT_EQ(d->hwndItem != nullptr, true);
    drawn.push_back({d->itemID, d->itemAction, d->itemState, TextOf(d->itemID)});
    const COLORREF fill = (d->itemState & ODS_GRAYED)     ? RGB(0x60, 0x60, 0x60)
                          : (d->itemState & ODS_SELECTED) ? RGB(0xFF, 0xFF, 0xFF)
                                                          : RGB(0xC0, 0xC0, 0xC0);
    CDC::FromHandle(d->hDC)->FillSolidRect(&d->rcItem, fill);
  }
  LRESULT OnInitMenuPopup(WPARAM, LPARAM) {
    ++opened;
    return 0;
  }
  LRESULT OnUninitMenuPopup(WPARAM, LPARAM) {
    ++closed;
    return 0;
  }
  void OnGetMinMaxInfo(MINMAXINFO* info) {
    info->ptMinTrackSize.x = 300;
    info->ptMinTrackSize.y = 200;
  }

 public:
  // The frame's messages in order (WM_NCPAINT, WM_NCACTIVATE with its flag, and WM_PAINT after
  // them); with `line_colour` set the owner draws the row above its client area over the
  // default frame, as a window in a look of its own does.
  std::vector<std::pair<UINT, WPARAM>> frame;
  COLORREF line_colour = CLR_INVALID;

 protected:
  void CoverLine() {
    if (line_colour == CLR_INVALID) return;
    CRect window, client;
    GetWindowRect(&window);
    GetClientRect(&client);
    ClientToScreen(&client);
    client.OffsetRect(-window.left, -window.top);
    CWindowDC(this).FillSolidRect(client.left, client.top - 1, client.Width(), 1, line_colour);
  }
  void OnNcPaint() {
    frame.emplace_back(WM_NCPAINT, 0);
    Default();
    CoverLine();
  }
  BOOL OnNcActivate(BOOL active) {
    frame.emplace_back(WM_NCACTIVATE, active);
    const BOOL result = static_cast<BOOL>(Default());
    CoverLine();
    return result;
  }
  void OnPaint() {
    frame.emplace_back(WM_PAINT, 0);
    Default();
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MenuOwner, CDialog)
ON_COMMAND(kOpen, &MenuOwner::OnOpen)
ON_COMMAND(kSave, &MenuOwner::OnSave)
ON_COMMAND(kAbout, &MenuOwner::OnAbout)
ON_UPDATE_COMMAND_UI(kOpen, &MenuOwner::OnUpdateOpen)
ON_WM_SIZE()
ON_WM_MEASUREITEM()
ON_WM_DRAWITEM()
ON_MESSAGE(WM_INITMENUPOPUP, &MenuOwner::OnInitMenuPopup)
ON_MESSAGE(WM_UNINITMENUPOPUP, &MenuOwner::OnUninitMenuPopup)
ON_WM_GETMINMAXINFO()
ON_WM_NCPAINT()
ON_WM_NCACTIVATE()
ON_WM_PAINT()
END_MESSAGE_MAP()

class Menus : public afx_test::AfxTest {
 protected:
  void SetUp() override {
    afx_test::AfxTest::SetUp();
    resources.menus[kMenu] = FileMenu();
    ASSERT_TRUE(owner.CreateIndirect(Template({Item(L"Button", kButton, BS_PUSHBUTTON, 10, 10, 40, 14, L"Go")})));
    ASSERT_TRUE(owner.menu.LoadMenu(kMenu));
    PumpMessages();
  }
  void TearDown() override {
    owner.DestroyWindow();
    afx_test::AfxTest::TearDown();
  }
  HMENU File() { return owner.menu.GetSubMenu(0)->m_hMenu; }
  // A bar item's centre in the window's coordinates.
  CPoint BarPoint(UINT position) {
    CRect item, window;
    EXPECT_TRUE(GetMenuItemRect(owner, owner.menu.m_hMenu, position, &item));
    owner.GetWindowRect(&window);
    return CPoint(item.CenterPoint().x - window.left, item.CenterPoint().y - window.top);
  }
  void ClickBar(UINT position) {
    InputWindowMouse(owner, WM_LBUTTONDOWN, BarPoint(position));
    InputWindowMouse(owner, WM_LBUTTONUP, BarPoint(position));
    PumpMessages();
  }
  HWND DropDown() {
    for (HWND top : vtl::afx::TopLevelWindows()) {
      wchar_t cls[16] = {};
      if (::GetClassName(top, cls, 16) && std::wstring(cls) == L"#32768") return top;
    }
    return nullptr;
  }
  // Moves onto an item of the open drop-down and lets go there.
  void Pick(UINT position) {
    CRect item, popup;
    ASSERT_TRUE(GetMenuItemRect(owner, File(), position, &item));
    CWnd::FromHandle(DropDown())->GetWindowRect(&popup);
    const CPoint at(item.CenterPoint().x - popup.left, item.CenterPoint().y - popup.top);
    InputMouse(DropDown(), WM_MOUSEMOVE, at);
    InputMouse(DropDown(), WM_LBUTTONUP, at);
    PumpMessages();
  }
  uint32_t SurfaceAt(HWND top, CPoint p) { return vtl::afx::WindowSurface(top)->At(p.x, p.y); }
  MenuOwner owner;
};

}  // namespace

// The frame is painted through the window's non-client messages, as the platform sends them:
// WM_NCPAINT before the client area's paint whenever the window or its bar is drawn again, and
// WM_NCACTIVATE when the window becomes active or inactive. Their default draws the bar with a
// light line above the client area; a window that draws over it keeps its own line through
// every repaint, resize, drop-down and change of the active window.
TEST_F(Menus, TheFrameIsPaintedThroughTheNonClientMessages) {
  ASSERT_TRUE(owner.SetMenu(&owner.menu));
  owner.ShowWindow(SW_SHOW);
  PumpMessages();
  CRect window, client;
  owner.GetWindowRect(&window);
  owner.GetClientRect(&client);
  owner.ClientToScreen(&client);
  const int line = client.top - window.top - 1;
  ASSERT_GT(line, 0);
  const CPoint left(0, line), right(window.Width() - 1, line), below(window.Width() - 1, line + 1);
  // The default frame: the light line between bar and client area, over the bar's brush.
  EXPECT_EQ(SurfaceAt(owner, left), 0xFFFFFFu);
  EXPECT_EQ(SurfaceAt(owner, right), 0xFFFFFFu);
  EXPECT_EQ(SurfaceAt(owner, CPoint(window.Width() - 1, line - 1)), 0xF0F0F0u);

  owner.line_colour = RGB(0x2D, 0x2D, 0x2D);
  owner.frame.clear();
  owner.Invalidate();
  PumpMessages();
  ASSERT_GE(owner.frame.size(), 2u);
  EXPECT_EQ(owner.frame[0], std::make_pair(UINT{WM_NCPAINT}, WPARAM{0}));
  EXPECT_EQ(owner.frame[1], std::make_pair(UINT{WM_PAINT}, WPARAM{0}));
  EXPECT_EQ(SurfaceAt(owner, left), 0x2D2D2Du);
  EXPECT_EQ(SurfaceAt(owner, right), 0x2D2D2Du);
  EXPECT_NE(SurfaceAt(owner, below), 0x2D2D2Du) << "the client area is the owner's own";

  // A resize and the drop-down opening and closing draw the bar again, with the owner's line.
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"resize", [&] { owner.SetWindowPos(nullptr, 0, 0, window.Width() + 40, window.Height() + 20, SWP_NOMOVE); }},
      {"drop-down opened", [&] { ClickBar(0); }},
      {"drop-down closed", [&] { InputKey(VK_ESCAPE); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    owner.frame.clear();
    step.act();
    PumpMessages();
    EXPECT_EQ(std::count(owner.frame.begin(), owner.frame.end(), std::make_pair(UINT{WM_NCPAINT}, WPARAM{0})), 1);
    CRect now;
    owner.GetWindowRect(&now);
    EXPECT_EQ(SurfaceAt(owner, left), 0x2D2D2Du);
    EXPECT_EQ(SurfaceAt(owner, CPoint(now.Width() - 1, line)), 0x2D2D2Du);
  }
}

// The active window: shown, it becomes active; a dialog it owns takes that while it is shown
// and gives it back when it goes; a press makes a window active again. Each change reaches both
// frames through WM_NCACTIVATE, whose default draws the frame again (the owner's line stays).
TEST_F(Menus, ActivationGoesToTheWindowShownAndBackToTheOwner) {
  ASSERT_TRUE(owner.SetMenu(&owner.menu));
  owner.line_colour = RGB(0x2D, 0x2D, 0x2D);
  owner.ShowWindow(SW_HIDE);
  owner.frame.clear();
  owner.ShowWindow(SW_SHOW);
  PumpMessages();
  const std::pair<UINT, WPARAM> activated{WM_NCACTIVATE, TRUE}, deactivated{WM_NCACTIVATE, FALSE};
  ASSERT_FALSE(owner.frame.empty());
  EXPECT_EQ(owner.frame.front(), activated);
  CRect window, client;
  owner.GetWindowRect(&window);
  owner.GetClientRect(&client);
  owner.ClientToScreen(&client);
  const CPoint on_line(window.Width() / 2, client.top - window.top - 1);

  // A pop-up the owner owns, shown and then destroyed.
  CDialog popup;
  owner.frame.clear();
  ASSERT_TRUE(popup.CreateIndirect(Template({}), &owner));
  popup.ShowWindow(SW_SHOW);
  PumpMessages();
  ASSERT_EQ(owner.frame.size(), 1u);
  EXPECT_EQ(owner.frame[0], deactivated);
  EXPECT_EQ(SurfaceAt(owner, on_line), 0x2D2D2Du);
  owner.frame.clear();
  popup.DestroyWindow();
  PumpMessages();
  ASSERT_EQ(owner.frame.size(), 1u);
  EXPECT_EQ(owner.frame[0], activated);

  // Another window shown takes it; a press on the owner takes it back, once.
  CDialog other;
  ASSERT_TRUE(other.CreateIndirect(Template({})));
  other.ShowWindow(SW_SHOW);
  PumpMessages();
  owner.frame.clear();
  InputWindowMouse(owner, WM_LBUTTONDOWN, CPoint(2, client.top - window.top + 2));
  InputWindowMouse(owner, WM_LBUTTONUP, CPoint(2, client.top - window.top + 2));
  InputWindowMouse(owner, WM_LBUTTONDOWN, CPoint(2, client.top - window.top + 2));
  PumpMessages();
  EXPECT_EQ(std::count(owner.frame.begin(), owner.frame.end(), activated), 1);
  EXPECT_EQ(SurfaceAt(owner, on_line), 0x2D2D2Du);
  // A drop-down shown does not take it from its owner.
  owner.frame.clear();
  ClickBar(0);
  ASSERT_NE(DropDown(), nullptr);
  EXPECT_EQ(std::count(owner.frame.begin(), owner.frame.end(), deactivated), 0);
  InputKey(VK_ESCAPE);
  PumpMessages();
  other.DestroyWindow();
}

TEST_F(Menus, TheBarSitsAboveTheClientAreaAndAStaleMenuTakesNoRoom) {
  CRect window, client;
  owner.GetWindowRect(&window);
  owner.GetClientRect(&client);
  ASSERT_EQ(client.Height(), window.Height());

  ASSERT_TRUE(owner.SetMenu(&owner.menu));
  PumpMessages();
  EXPECT_EQ(owner.GetMenu(), CMenu::FromHandle(owner.menu.m_hMenu));
  CRect after_window, after_client, bar;
  owner.GetWindowRect(&after_window);
  owner.GetClientRect(&after_client);
  ASSERT_TRUE(GetMenuItemRect(owner, owner.menu.m_hMenu, 0, &bar));
  const int bar_height = bar.bottom - window.top;
  EXPECT_GT(bar_height, 0);
  EXPECT_EQ(after_window, window) << "the window keeps its rectangle";
  EXPECT_EQ(after_client.Height(), window.Height() - bar_height);
  ASSERT_FALSE(owner.sizes.empty());
  EXPECT_EQ(owner.sizes.back(), CSize(after_client.Width(), after_client.Height()));

  // A child's place in client coordinates is the same; on the screen it moved down by the bar.
  CRect button;
  owner.GetDlgItem(kButton)->GetWindowRect(&button);
  CPoint corner = button.TopLeft();
  owner.ScreenToClient(&corner);
  CRect in_template(10, 10, 50, 24);
  owner.MapDialogRect(&in_template);
  EXPECT_EQ(corner, in_template.TopLeft());
  EXPECT_EQ(button.top - window.top, in_template.top + bar_height);
  // The mouse at a point of the window reaches the child under it in its own coordinates.
  InputWindowMouse(owner, WM_LBUTTONDOWN, CPoint(button.left - window.left + 2, button.top - window.top + 2));
  InputWindowMouse(owner, WM_LBUTTONUP, CPoint(button.left - window.left + 2, button.top - window.top + 2));
  PumpMessages();
  EXPECT_EQ(::GetFocus(), owner.GetDlgItem(kButton)->GetSafeHwnd());

  ASSERT_TRUE(owner.SetMenu(nullptr));
  owner.GetClientRect(&after_client);
  EXPECT_EQ(after_client.Height(), window.Height());
  EXPECT_FALSE(GetMenuItemRect(owner, owner.menu.m_hMenu, 0, &bar));

  // A menu destroyed while the window shows it: its handle is stale, the bar goes.
  owner.SetMenu(&owner.menu);
  const HMENU stale = owner.menu.m_hMenu;
  owner.menu.DestroyMenu();
  PumpMessages();
  EXPECT_EQ(owner.GetMenu(), nullptr);
  EXPECT_EQ(CMenu::FromHandle(stale), nullptr);
  owner.GetClientRect(&after_client);
  EXPECT_EQ(after_client.Height(), window.Height());
  CMenu other;
  EXPECT_FALSE(other.Attach(stale));
  EXPECT_FALSE(other.LoadMenu(kMenu + 1)) << "no such resource";
}

TEST_F(Menus, CommandsArriveByIdOnceTheDropDownHasGone) {
  owner.SetMenu(&owner.menu);
  PumpMessages();
  ClickBar(0);
  ASSERT_NE(DropDown(), nullptr);
  EXPECT_EQ(owner.opened, 1);
  Pick(1);
  EXPECT_EQ(owner.commands, std::vector<UINT>{kSave});
  EXPECT_EQ(DropDown(), nullptr);
  EXPECT_EQ(owner.closed, 1);

  // A command on the bar itself, and the keyboard in a drop-down.
  ClickBar(1);
  ClickBar(0);
  for (UINT vk : {VK_DOWN, VK_DOWN, VK_DOWN, VK_UP, VK_RETURN}) InputKey(vk);  // the separator is skipped
  PumpMessages();
  EXPECT_EQ(owner.commands, (std::vector<UINT>{kSave, kAbout, kSave}));
  EXPECT_EQ(DropDown(), nullptr);

  // Clicking the open item again closes it; so does Escape.
  ClickBar(0);
  ClickBar(0);
  EXPECT_EQ(DropDown(), nullptr);
  ClickBar(0);
  InputKey(VK_ESCAPE);
  PumpMessages();
  EXPECT_EQ(DropDown(), nullptr);
  EXPECT_EQ(owner.commands.size(), 3u);
  EXPECT_EQ(owner.opened, owner.closed);
}

TEST_F(Menus, GreyedItemsSendNothingAndStayOpen) {
  owner.SetMenu(&owner.menu);
  // By the owner's update handler, asked each time the drop-down opens.
  owner.allow_open = false;
  ClickBar(0);
  EXPECT_EQ(owner.menu.GetMenuState(kOpen, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
  Pick(0);
  EXPECT_TRUE(owner.commands.empty());
  EXPECT_NE(DropDown(), nullptr) << "a greyed item leaves the drop-down open";
  InputKey(VK_RETURN);  // the greyed item, still the one under the pointer, by the keyboard
  PumpMessages();
  EXPECT_TRUE(owner.commands.empty());
  InputKey(VK_ESCAPE);
  PumpMessages();

  // By EnableMenuItem, which answers the state before.
  EXPECT_EQ(owner.menu.EnableMenuItem(kSave, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
  EXPECT_EQ(owner.menu.EnableMenuItem(kSave, MF_BYCOMMAND | MF_GRAYED), MF_GRAYED);
  EXPECT_EQ(owner.menu.EnableMenuItem(999, MF_BYCOMMAND | MF_GRAYED), static_cast<UINT>(-1));
  owner.allow_open = true;
  ClickBar(0);
  EXPECT_EQ(owner.menu.GetMenuState(kOpen, MF_BYCOMMAND) & MF_GRAYED, 0u);
  Pick(1);
  EXPECT_TRUE(owner.commands.empty());
  Pick(0);
  EXPECT_EQ(owner.commands, std::vector<UINT>{kOpen});
}

TEST_F(Menus, OwnerDrawnItemsAreMeasuredAndDrawnByTheOwner) {
  // Every item owner-drawn, keeping its text; the menu and its drop-downs on a dark brush.
  for (int i = 0; i < owner.menu.GetMenuItemCount(); ++i) {
    owner.menu.ModifyMenu(static_cast<UINT>(i), MF_BYPOSITION | MF_OWNERDRAW, owner.menu.GetMenuItemID(i));
    if (CMenu* sub = owner.menu.GetSubMenu(i))
      for (int j = 0; j < sub->GetMenuItemCount(); ++j)
        if (!(sub->GetMenuState(static_cast<UINT>(j), MF_BYPOSITION) & MF_SEPARATOR))
          sub->ModifyMenu(static_cast<UINT>(j), MF_BYPOSITION | MF_OWNERDRAW, sub->GetMenuItemID(j));
  }
  MENUINFO info;
  info.fMask = MIM_BACKGROUND | MIM_APPLYTOSUBMENUS;
  info.hbrBack = static_cast<HBRUSH>(owner.back.GetSafeHandle());
  ASSERT_TRUE(owner.menu.SetMenuInfo(&info));
  owner.SetMenu(&owner.menu);
  owner.allow_open = false;
  PumpMessages();

  // The owner's widths place the bar items.
  CRect file, about, window;
  GetMenuItemRect(owner, owner.menu.m_hMenu, 0, &file);
  GetMenuItemRect(owner, owner.menu.m_hMenu, 1, &about);
  owner.GetWindowRect(&window);
  EXPECT_EQ(file.right, about.left);
  EXPECT_EQ(file.Width() - about.Width(), 10 * (4 - 5));
  // What the owner drew is on the window; past the items the menu's brush.
  EXPECT_EQ(SurfaceAt(owner, BarPoint(0)), 0xC0C0C0u);
  EXPECT_EQ(SurfaceAt(owner, CPoint(about.right - window.left + 5, BarPoint(0).y)), 0x2D2D2Du);
  ASSERT_FALSE(owner.DrawnOf(static_cast<UINT>(reinterpret_cast<uintptr_t>(File()))).empty());
  EXPECT_EQ(owner.DrawnOf(static_cast<UINT>(reinterpret_cast<uintptr_t>(File()))).back().text, L"File");

  ClickBar(0);
  const HWND popup = DropDown();
  ASSERT_NE(popup, nullptr);
  // The open bar item shows selected.
  EXPECT_EQ(SurfaceAt(owner, BarPoint(0)), 0xFFFFFFu);
  // The greyed item is drawn as such, with its text; each item is as high as the owner said.
  ASSERT_FALSE(owner.DrawnOf(kOpen).empty());
  EXPECT_EQ(owner.DrawnOf(kOpen).back().state & ODS_GRAYED, ODS_GRAYED);
  EXPECT_EQ(owner.DrawnOf(kOpen).back().text, L"Open...");
  CRect open, save, popup_rect;
  GetMenuItemRect(owner, File(), 0, &open);
  GetMenuItemRect(owner, File(), 1, &save);
  CWnd::FromHandle(popup)->GetWindowRect(&popup_rect);
  EXPECT_EQ(open.Height(), 24);
  EXPECT_EQ(save.top, open.bottom);
  EXPECT_EQ(SurfaceAt(popup, CPoint(open.CenterPoint().x - popup_rect.left, open.CenterPoint().y - popup_rect.top)),
            0x606060u);

  // A selection change is drawn as one (the owner may draw it differently from a whole redraw).
  InputKey(VK_DOWN);
  PumpMessages();
  owner.drawn.clear();
  InputKey(VK_DOWN);
  PumpMessages();
  ASSERT_FALSE(owner.DrawnOf(kSave).empty());
  EXPECT_EQ(owner.DrawnOf(kSave).back().action, ODA_SELECT);
  EXPECT_EQ(owner.DrawnOf(kSave).back().state & ODS_SELECTED, ODS_SELECTED);
  EXPECT_EQ(owner.DrawnOf(kOpen).back().action, ODA_SELECT);
  EXPECT_EQ(owner.DrawnOf(kOpen).back().state & ODS_SELECTED, 0u);
  EXPECT_EQ(owner.DrawnOf(kExit).back().action, ODA_DRAWENTIRE);
  EXPECT_EQ(SurfaceAt(popup, CPoint(save.CenterPoint().x - popup_rect.left, save.CenterPoint().y - popup_rect.top)),
            0xFFFFFFu);
  InputKey(VK_ESCAPE);
  PumpMessages();
  EXPECT_EQ(SurfaceAt(owner, BarPoint(0)), 0xC0C0C0u);
}

TEST_F(Menus, APressElsewhereOnlyClosesTheDropDownAndItsOwnerTakesItAlong) {
  owner.SetMenu(&owner.menu);
  ClickBar(0);
  ASSERT_NE(DropDown(), nullptr);
  CWnd* button = owner.GetDlgItem(kButton);
  vtl::afx::InputClick(*button);
  PumpMessages();
  EXPECT_EQ(DropDown(), nullptr);
  EXPECT_NE(::GetFocus(), button->GetSafeHwnd()) << "the press was not delivered";
  EXPECT_TRUE(owner.commands.empty());

  // The owner goes with its drop-down open: the drop-down goes too (the fixture counts windows).
  ClickBar(0);
  ASSERT_NE(DropDown(), nullptr);
  owner.DestroyWindow();
  EXPECT_EQ(DropDown(), nullptr);
}

TEST_F(Menus, TheSmallestTrackSizeIsTheOwnersAnswer) {
  EXPECT_EQ(CSize(vtl::afx::MinimumTrackSize(owner)), CSize(300, 200));
  CDialog plain;
  ASSERT_TRUE(plain.CreateIndirect(Template({})));
  EXPECT_EQ(CSize(vtl::afx::MinimumTrackSize(plain)), CSize(0, 0));
  EXPECT_EQ(CSize(vtl::afx::MinimumTrackSize(*owner.GetDlgItem(kButton))), CSize(0, 0)) << "a child has none";
  plain.DestroyWindow();
}
