// Menus: the menu table, the bar above a top-level window's client area, and the drop-down
// that opens below a bar item.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core.h"

namespace vtl::afx {
namespace {

// One entry of a menu: a command, which uses id, or a drop-down, which uses sub and leaves id at
// 0. A non-null sub is what tells the two apart in this code.
struct MenuItem {
  UINT id = 0;
  UINT flags = 0;
  std::wstring text;
  // Owned by the item: DestroyMenuTree destroys it along with the menu that holds it.
  HMENU sub = nullptr;
};
// Held through a unique_ptr, so pointers from Record and FromHandle stay good while the table
// grows, until the menu itself is destroyed.
struct MenuRecord {
  std::vector<MenuItem> items;
  // Null means the standard face colour. The record never deletes this brush.
  HBRUSH background = nullptr;
  CMenu facade;  // FromHandle's object
};

// Handles are small numbers, so that a drop-down's handle fits the item id of the owner-draw
// records as the platform's does; a destroyed menu's number is never used again.
std::mutex g_menus_mu;
std::map<uintptr_t, std::unique_ptr<MenuRecord>> g_menus;
// Starts at 1 because 0 would be the null handle.
uintptr_t g_next_menu = 1;

// The lock covers the lookup alone; the caller uses the record after it is released. A null handle
// or a destroyed menu's handle gives null, so callers look the handle up again after anything that
// may destroy the menu.
MenuRecord* Record(HMENU h) {
  std::lock_guard<std::mutex> l(g_menus_mu);
  auto it = g_menus.find(reinterpret_cast<uintptr_t>(h));
  return it == g_menus.end() ? nullptr : it->second.get();
}

// The record is complete, with its facade already naming the handle, before it enters the table.
HMENU NewMenu() {
  auto record = std::make_unique<MenuRecord>();
  std::lock_guard<std::mutex> l(g_menus_mu);
  const uintptr_t n = g_next_menu++;
  HMENU h = reinterpret_cast<HMENU>(n);
  record->facade.m_hMenu = h;
  g_menus[n] = std::move(record);
  return h;
}

// Takes the record out under the lock and walks its items after releasing it, because each nested
// call locks the same non-recursive mutex. Removing the record first also ends the walk if a
// handle turns up twice: the second lookup finds nothing.
void DestroyMenuTree(HMENU h) {
  std::unique_ptr<MenuRecord> dead;
  {
    std::lock_guard<std::mutex> l(g_menus_mu);
    auto it = g_menus.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_menus.end()) return;
    dead = std::move(it->second);
    g_menus.erase(it);
  }
  dead->facade.m_hMenu = nullptr;  // the facade does not destroy what it names
  for (const MenuItem& item : dead->items)
    if (item.sub) DestroyMenuTree(item.sub);
}

// The item by position, or by command searching the drop-downs too.
MenuItem* Locate(HMENU h, UINT item, UINT flags) {
  // The result points into the record's vector, so appending to that menu can leave it dangling;
  // use it at once.
  MenuRecord* r = Record(h);
  if (!r) return nullptr;
  // Positions count separators too. MF_BYCOMMAND is zero, so the absence of MF_BYPOSITION is what
  // selects the search by command.
  if (flags & MF_BYPOSITION) return item < r->items.size() ? &r->items[item] : nullptr;
  for (MenuItem& i : r->items) {
    // A drop-down never matches by itself; its items are searched in its place, depth first, and
    // the first match wins. With id 10 both inside the first drop-down and directly after it, the
    // inner one is found.
    if (i.sub) {
      if (MenuItem* found = Locate(i.sub, item, MF_BYCOMMAND)) return found;
    } else if (!(i.flags & MF_SEPARATOR) && i.id == item) {
      return &i;
    }
  }
  return nullptr;
}

// True for an enabled drop-down as well, so callers that want a command must also test sub.
bool Selectable(const MenuItem& i) { return !(i.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)); }
// The owner-draw records hold a UINT id, so a drop-down is identified there by its handle,
// narrowed.
UINT ItemIdOf(const MenuItem& i) { return i.sub ? static_cast<UINT>(reinterpret_cast<uintptr_t>(i.sub)) : i.id; }
UINT DrawStateOf(const MenuItem& i, bool selected) {
  UINT state = 0;
  if (i.flags & MF_GRAYED) state |= ODS_GRAYED;
  if (i.flags & MF_DISABLED) state |= ODS_DISABLED;
  if (selected) state |= ODS_SELECTED;
  return state;
}

constexpr int kItemHeight = 20, kSeparatorHeight = 8, kTextPad = 8;

// The size an item asks for: the owner's answer for an owner-drawn one, else its text's.
CSize MeasureItem(HWND owner, const MenuItem& i, CDC& dc) {
  if (i.flags & MF_SEPARATOR) return CSize(0, kSeparatorHeight);
  if (i.flags & MF_OWNERDRAW) {
    // The fields are filled in beforehand, so an owner that does not answer leaves a width of 0
    // and a height of 20.
    MEASUREITEMSTRUCT m{ODT_MENU, 0, ItemIdOf(i), 0, kItemHeight, 0};
    Dispatch(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&m));
    // A row is at least one pixel high, whatever the owner answers.
    return CSize(static_cast<int>(m.itemWidth), std::max(1, static_cast<int>(m.itemHeight)));
  }
  // Text 40 pixels wide asks for 40 + 2 * 8 = 56.
  return CSize(dc.GetTextExtent(CString(i.text.c_str())).cx + 2 * kTextPad, kItemHeight);
}

// Paints no background of its own for an unselected item, so the caller must have filled the area
// first, as Paint and PaintMenuBar do.
void DrawItem(HWND owner, HMENU menu, const MenuItem& i, CDC& dc, const CRect& r, bool selected, UINT action) {
  // Separators are tested before owner-drawing, in the same order as in MeasureItem, so the owner
  // is never asked about one.
  if (i.flags & MF_SEPARATOR) {
    dc.FillSolidRect(r.left + 2, r.top + r.Height() / 2, r.Width() - 4, 1, GetSysColor(COLOR_BTNSHADOW));
    return;
  }
  if (i.flags & MF_OWNERDRAW) {
    DRAWITEMSTRUCT d{};
    d.CtlType = ODT_MENU;
    d.itemID = ItemIdOf(i);
    d.itemAction = action;
    d.itemState = DrawStateOf(i, selected);
    // For menus the platform passes the menu's handle in this window field.
    d.hwndItem = reinterpret_cast<HWND>(menu);
    d.hDC = dc.GetSafeHdc();
    d.rcItem = r;
    Dispatch(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&d));
    return;
  }
  // A greyed item is highlighted too; only its text colour differs.
  if (selected) dc.FillSolidRect(&r, GetSysColor(COLOR_BTNSHADOW));
  dc.SetBkMode(TRANSPARENT);
  dc.SetTextColor(GetSysColor(Selectable(i) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  CRect text(r.left + kTextPad, r.top, r.right, r.bottom);
  dc.DrawText(CString(i.text.c_str()), &text, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
}

HBRUSH BackgroundOf(HMENU h) {
  MenuRecord* r = Record(h);
  // Made on the first call and shared by all menus that have no brush of their own.
  static CBrush face(GetSysColor(COLOR_BTNFACE));
  return r && r->background ? r->background : face.GetSafeHandle();
}

// The bar items' rectangles in the window's coordinates.
std::vector<CRect> BarRects(HWND top) {
  std::vector<CRect> rects;
  Window* t = Find(top);
  const int height = NonClientTop(top);
  if (!t || !height) return rects;
  CWindowDC dc(CWnd::FromHandle(top));
  int x = 0;
  // A copy, because measuring an owner-drawn item runs the owner's handler, which may change the
  // menu.
  const std::vector<MenuItem> items = Record(t->menu)->items;
  for (const MenuItem& i : items) {
    // A text item's width already includes padding; an owner-drawn one gets kTextPad added here.
    // Texts 30 and 50 pixels wide take 46 and 66, so their rectangles run 0 to 46 and 46 to 112.
    const int w = (i.flags & MF_OWNERDRAW) ? MeasureItem(top, i, dc).cx + kTextPad : MeasureItem(top, i, dc).cx;
    rects.emplace_back(x, 0, x + w, height);
    x += w;
  }
  return rects;
}

// The drop-down open on this thread (one at a time).
struct Tracking {
  HWND owner = nullptr;
  // Null means nothing is open, whatever the other fields hold; the functions below test this one.
  HWND popup = nullptr;
  HMENU menu = nullptr;
  int bar_item = -1;
  // Index of the highlighted item, or -1 for none.
  int hot = -1;
  // The value of hot at the last paint; Paint compares the two to find the items whose selection
  // changed.
  int painted_hot = -1;
  std::vector<CRect> rects;  // items, in the drop-down's client coordinates
};
thread_local Tracking g_tracking;

// Only marks the bar and asks the queue for a paint; PaintMenuBar clears the mark when it runs.
void InvalidateBar(HWND top) {
  if (Window* t = Find(top)) {
    t->menu_invalid = true;
    t->queue->paint_pending = true;
  }
}

void CloseDropDown() {
  // The state is emptied before anything is sent, so a nested call from the owner's handler or
  // from the window's destruction returns at the next line.
  Tracking done = std::exchange(g_tracking, Tracking{});
  if (!done.popup) return;
  InvalidateBar(done.owner);
  Dispatch(done.owner, WM_UNINITMENUPOPUP, reinterpret_cast<WPARAM>(done.menu), 0);
  ::DestroyWindow(done.popup);
}

// Sends the command as the platform does: posted, so it runs once the drop-down has gone.
void Pick(int index) {
  MenuRecord* r = Record(g_tracking.menu);
  // An index of -1, from a release on the border or Enter with nothing highlighted, leaves the
  // drop-down open.
  if (!r || index < 0 || index >= static_cast<int>(r->items.size())) return;
  // The item is copied and the owner saved before CloseDropDown, which resets g_tracking and runs
  // a handler of the owner that may change the menu.
  const MenuItem item = r->items[static_cast<size_t>(index)];
  if (!Selectable(item) || item.sub) return;  // a greyed item stays open, as the platform's
  const HWND owner = g_tracking.owner;
  CloseDropDown();
  ::PostMessage(owner, WM_COMMAND, MAKEWPARAM(item.id, 0), 0);
}

// The drop-down's window. It keeps no state of its own: items, rectangles and highlight are read
// from this thread's g_tracking.
class DropDown final : public CWnd {
 public:
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
    switch (message) {
      // Paint fills the whole client area, so there is nothing to erase beforehand.
      case WM_ERASEBKGND: return 1;
      case WM_PAINT: Paint(); return 0;
      case WM_MOUSEMOVE: SetHot(ItemAt(CPoint(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)))); return 0;
      case WM_LBUTTONUP:
        Pick(ItemAt(CPoint(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam))));  // may destroy this
        return 0;
      case WM_KEYDOWN:
        Key(static_cast<UINT>(wparam));  // may destroy this
        return 0;
      default: return CWnd::WindowProc(message, wparam, lparam);
    }
  }

 protected:
  // The object is made with new and belongs to its window, so it goes when the window does.
  void PostNcDestroy() override { delete this; }

 private:
  static int ItemAt(CPoint p) {
    // PtInRect leaves out the right and bottom edges, so a point on the boundary of two rows
    // belongs to the lower one alone.
    for (size_t i = 0; i < g_tracking.rects.size(); ++i)
      if (g_tracking.rects[i].PtInRect(p)) return static_cast<int>(i);
    return -1;
  }
  void SetHot(int index) {
    // Mouse moves within one item cause no repaint.
    if (index == g_tracking.hot) return;
    g_tracking.hot = index;
    Invalidate();
  }
  void Key(UINT vk) {
    MenuRecord* r = Record(g_tracking.menu);
    if (!r) return;
    const int n = static_cast<int>(r->items.size());
    switch (vk) {
      case VK_ESCAPE: CloseDropDown(); return;
      case VK_RETURN: Pick(g_tracking.hot); return;
      case VK_DOWN:
      case VK_UP: {
        const int step = vk == VK_DOWN ? 1 : -1;
        // With nothing highlighted, start just outside the list so that the first step lands on an
        // end. With 4 items, Down goes from -1 to 0, and Up from 4 to (4 - 1 + 4) % 4 = 3.
        int at = g_tracking.hot < 0 ? (step > 0 ? -1 : n) : g_tracking.hot;
        // Wraps at both ends and skips separators but not greyed items. The limit of n tries ends
        // the search in a menu made only of separators.
        for (int tries = 0; tries < n; ++tries) {
          at = (at + step + n) % n;
          if (!(r->items[static_cast<size_t>(at)].flags & MF_SEPARATOR)) break;
        }
        SetHot(at);
        return;
      }
      default: return;
    }
  }
  void Paint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    dc.FillRect(&client, CBrush::FromHandle(BackgroundOf(g_tracking.menu)));
    CBrush edge(GetSysColor(COLOR_BTNSHADOW));
    dc.FrameRect(&client, &edge);
    MenuRecord* r = Record(g_tracking.menu);
    if (!r) return;
    // Only the items whose selection changed hear of it as such; the rest are drawn whole.
    const std::vector<MenuItem> items = r->items;
    // The rectangles date from the opening, and the menu may have gained items since; those have
    // no rectangle and are not drawn.
    for (size_t i = 0; i < items.size() && i < g_tracking.rects.size(); ++i) {
      const int index = static_cast<int>(i);
      // When the highlight moves from item 1 to item 2, those two get ODA_SELECT and the others
      // ODA_DRAWENTIRE. All are drawn each time, since the background has just been refilled.
      const bool changed = (index == g_tracking.hot) != (index == g_tracking.painted_hot);
      DrawItem(g_tracking.owner, g_tracking.menu, items[i], dc, g_tracking.rects[i], index == g_tracking.hot,
               changed ? ODA_SELECT : ODA_DRAWENTIRE);
    }
    g_tracking.painted_hot = g_tracking.hot;
  }
};

// Lets the owner update the items, then measures them, fills g_tracking and makes the window. Any
// drop-down already open must be closed first, as MenuBarMouse does, because g_tracking is
// overwritten.
void OpenDropDown(HWND top, int bar_item) {
  Window* t = Find(top);
  MenuRecord* bar = t ? Record(t->menu) : nullptr;
  if (!bar || bar_item < 0 || bar_item >= static_cast<int>(bar->items.size())) return;
  // Copied because the messages below may change the bar's items.
  const MenuItem item = bar->items[static_cast<size_t>(bar_item)];
  if (!item.sub || !Selectable(item)) return;
  // The owner brings the items up to date: its handler of the message, then its
  // ON_UPDATE_COMMAND_UI entries.
  Dispatch(top, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(item.sub), MAKELPARAM(bar_item, FALSE));
  if (CWnd* owner = CWnd::FromHandlePermanent(top); owner && Record(item.sub)) {
    // A snapshot, since the update handlers can change the menu through m_pMenu while the loop
    // runs.
    const std::vector<MenuItem> items = Record(item.sub)->items;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].sub || (items[i].flags & MF_SEPARATOR)) continue;
      CCmdUI ui;
      ui.m_nID = items[i].id;
      // CCmdUI::Enable finds the item by this position, so it has to count separators and
      // drop-downs as well.
      ui.m_nIndex = static_cast<UINT>(i);
      ui.m_pMenu = CMenu::FromHandle(item.sub);
      WndAccess::UpdateCommandUI(owner, &ui);
    }
  }
  // The owner's handlers may have taken the window or the menu away.
  t = Find(top);
  MenuRecord* menu = Record(item.sub);
  const std::vector<CRect> bar_rects = BarRects(top);
  if (!t || !menu || bar_item >= static_cast<int>(bar_rects.size())) return;
  CWindowDC dc(CWnd::FromHandle(top));
  std::vector<CSize> sizes;
  // At least as wide as the bar item; the height starts at 2 for the one-pixel edge above and
  // below the rows.
  int width = bar_rects[static_cast<size_t>(bar_item)].Width(), height = 2;
  for (const MenuItem& i : menu->items) {
    sizes.push_back(MeasureItem(top, i, dc));
    // Adds padding on both sides and 2 for the edges: a widest item of 100 makes the drop-down 118
    // wide.
    width = std::max(width, static_cast<int>(sizes.back().cx) + 2 * kTextPad + 2);
    height += sizes.back().cy;
  }
  Tracking tracking;
  tracking.owner = top;
  tracking.menu = item.sub;
  tracking.bar_item = bar_item;
  // Rows start inside the edge. Heights 20, 8 and 20 give rows from 1 to 21, 21 to 29 and 29 to
  // 49, in a window 50 high.
  int y = 1;
  for (const CSize& s : sizes) {
    tracking.rects.emplace_back(1, y, width - 1, y + s.cy);
    y += s.cy;
  }
  // Screen coordinates, directly below the bar. For a window at (200, 100) with a bar 20 high and
  // an item starting at 46, the corner is (246, 120).
  const CRect screen(t->rect.left + bar_rects[static_cast<size_t>(bar_item)].left, t->rect.top + NonClientTop(top),
                     t->rect.left + bar_rects[static_cast<size_t>(bar_item)].left + width,
                     t->rect.top + NonClientTop(top) + height);
  // Set before the window exists, so messages it gets while being made find its items. The popup
  // field stays null until the handle is known, so nothing treats the drop-down as open yet.
  g_tracking = tracking;
  auto* popup = new DropDown;
  HWND h = CreateWindowRecord(L"#32768", L"", WS_POPUP, 0, screen, top, 0, popup);
  if (!h) {
    // No window has taken the object over, so PostNcDestroy will not delete it.
    delete popup;
    g_tracking = Tracking{};
    return;
  }
  if (Window* p = Find(h)) p->font = t->font;
  g_tracking.popup = h;
  InvalidateBar(top);
  popup->ShowWindow(SW_SHOW);
}

}  // namespace

// Returns the area painted, in window coordinates, or an empty rectangle if there is no bar.
CRect PaintMenuBar(HWND top) {
  Window* t = Find(top);
  if (!t) return CRect(0, 0, 0, 0);
  // Cleared before drawing, so that a request made by an owner-draw handler during the paint is
  // kept for the next one.
  t->menu_invalid = false;
  const int height = NonClientTop(top);
  if (!height) return CRect(0, 0, 0, 0);
  const CRect bar(0, 0, t->rect.Width(), height);
  const HMENU menu = t->menu;
  const std::vector<CRect> rects = BarRects(top);
  CWindowDC dc(CWnd::FromHandle(top));
  dc.FillRect(&bar, CBrush::FromHandle(BackgroundOf(menu)));
  const std::vector<MenuItem> items = Record(menu)->items;
  const bool open = g_tracking.popup && g_tracking.owner == top;
  for (size_t i = 0; i < items.size() && i < rects.size(); ++i) {
    const bool selected = open && g_tracking.bar_item == static_cast<int>(i);
    DrawItem(top, menu, items[i], dc, rects[i], selected, ODA_DRAWENTIRE);
  }
  return bar;
}

CRect PaintNonClient(HWND h) {
  const CRect bar = PaintMenuBar(h);
  if (bar.IsRectEmpty()) return bar;
  CWindowDC dc(CWnd::FromHandle(h));
  // Drawn over the bar's own last row: in a bar 20 high, row 19.
  dc.FillSolidRect(bar.left, bar.bottom - 1, bar.Width(), 1, GetSysColor(COLOR_BTNHIGHLIGHT));
  return bar;
}

// Takes a point in window coordinates and returns whether it lies at the bar's height, even when
// nothing comes of it. Only a left press acts.
bool MenuBarMouse(HWND top, UINT message, POINT p) {
  const int height = NonClientTop(top);
  if (p.y < 0 || p.y >= height) return false;
  if (message != WM_LBUTTONDOWN) return true;
  const std::vector<CRect> rects = BarRects(top);
  int index = -1;
  for (size_t i = 0; i < rects.size(); ++i)
    if (rects[i].PtInRect(p)) index = static_cast<int>(i);
  // Worked out before the close below resets g_tracking. It makes a second press on an open item
  // just close it.
  const bool was_open = g_tracking.popup && g_tracking.owner == top && g_tracking.bar_item == index;
  CloseDropDown();
  if (was_open || index < 0) return true;
  // Looked up after CloseDropDown, whose message lets the owner change the menu or the window.
  Window* t = Find(top);
  MenuRecord* bar = t ? Record(t->menu) : nullptr;
  if (!bar || index >= static_cast<int>(bar->items.size())) return true;
  const MenuItem item = bar->items[static_cast<size_t>(index)];
  if (item.sub)
    OpenDropDown(top, index);
  else if (Selectable(item))
    ::PostMessage(top, WM_COMMAND, MAKEWPARAM(item.id, 0), 0);
  return true;
}

// A press inside the drop-down is left for that window to handle; one elsewhere closes it, and
// true says that it did.
bool CloseMenuOnPress(HWND target) {
  if (!g_tracking.popup || TopLevelOf(target) == g_tracking.popup) return false;
  CloseDropDown();
  return true;
}

HWND OpenMenuWindow() { return g_tracking.popup; }

// Closing sends WM_UNINITMENUPOPUP to the owner, so call this while the window can still take
// messages.
void MenuOwnerGoing(HWND h) {
  if (g_tracking.popup && g_tracking.owner == h) CloseDropDown();
}

}  // namespace vtl::afx

using vtl::afx::Find;
using vtl::afx::Record;
using vtl::afx::Window;

// Destroys the menu and its drop-downs unless Detach was called first.
CMenu::~CMenu() { DestroyMenu(); }

// The object belongs to the menu's record: callers must not delete it, and it goes when the menu
// is destroyed.
CMenu* CMenu::FromHandle(HMENU h) {
  vtl::afx::MenuRecord* r = Record(h);
  return r ? &r->facade : nullptr;
}

BOOL CMenu::CreateMenu() {
  if (m_hMenu) return FALSE;
  m_hMenu = vtl::afx::NewMenu();
  return TRUE;
}

BOOL CMenu::CreatePopupMenu() { return CreateMenu(); }

BOOL CMenu::LoadMenu(UINT id) {
  vtl::afx::ResourceModule* module = vtl::afx::ResourcesOf(AfxGetResourceHandle());
  const MenuTemplate* t = module ? module->FindMenu(id) : nullptr;
  // The template is found before a menu is made, so an unknown id leaves this object empty.
  if (!t || !CreateMenu()) return FALSE;
  for (const MenuTemplateItem& item : t->items) {
    if (item.popup.empty()) {
      AppendMenu(item.flags, item.id, item.text.c_str());
      continue;
    }
    CMenu sub;
    sub.CreatePopupMenu();
    for (const MenuTemplateItem& entry : item.popup) sub.AppendMenu(entry.flags, entry.id, entry.text.c_str());
    // Detach hands the drop-down to the new item; otherwise sub's destructor would destroy it at
    // the end of this pass.
    AppendMenu(MF_POPUP | item.flags, reinterpret_cast<UINT_PTR>(sub.Detach()), item.text.c_str());
  }
  return TRUE;
}

BOOL CMenu::DestroyMenu() {
  if (!m_hMenu) return FALSE;
  // The handle is dropped even when the menu has already gone, for example with its parent; the
  // result is then FALSE.
  const HMENU h = std::exchange(m_hMenu, nullptr);
  if (!Record(h)) return FALSE;
  vtl::afx::DestroyMenuTree(h);
  return TRUE;
}

BOOL CMenu::Attach(HMENU h) {
  if (m_hMenu || !Record(h)) return FALSE;
  m_hMenu = h;
  return TRUE;
}

HMENU CMenu::Detach() { return std::exchange(m_hMenu, nullptr); }

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id_or_popup, const wchar_t* text) {
  vtl::afx::MenuRecord* r = Record(m_hMenu);
  if (!r) return FALSE;
  vtl::afx::MenuItem item;
  // MF_BYPOSITION says how to find an item and is no part of its state, so it is not stored.
  item.flags = flags & ~MF_BYPOSITION;
  if (flags & MF_POPUP) {
    item.sub = reinterpret_cast<HMENU>(id_or_popup);
    // The drop-down must exist and cannot be the menu itself. Once appended it belongs to this
    // menu, so a CMenu still naming it should be detached.
    if (!Record(item.sub) || item.sub == m_hMenu) return FALSE;
  } else {
    item.id = static_cast<UINT>(id_or_popup);
  }
  if (text) item.text = text;
  Record(m_hMenu)->items.push_back(std::move(item));
  return TRUE;
}

BOOL CMenu::ModifyMenu(UINT position_or_id, UINT flags, UINT_PTR id_or_popup, const wchar_t* text) {
  vtl::afx::MenuItem* item = vtl::afx::Locate(m_hMenu, position_or_id, flags);
  if (!item) return FALSE;
  // A drop-down stays where it is; only its flags and text change.
  item->flags = (flags & ~MF_BYPOSITION) | (item->sub ? MF_POPUP : 0);
  if (!item->sub) item->id = static_cast<UINT>(id_or_popup);
  // Null text keeps the old text.
  if (text) item->text = text;
  return TRUE;
}

// The enable argument says both how to find the item and its new state. MF_ENABLED is zero, so
// passing it clears both bits. Returns the earlier bits, or all ones if no item is found.
UINT CMenu::EnableMenuItem(UINT item, UINT enable) {
  vtl::afx::MenuItem* i = vtl::afx::Locate(m_hMenu, item, enable);
  if (!i) return static_cast<UINT>(-1);
  const UINT previous = i->flags & (MF_GRAYED | MF_DISABLED);
  i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return previous;
}

UINT CMenu::GetMenuState(UINT item, UINT flags) const {
  const vtl::afx::MenuItem* i = vtl::afx::Locate(m_hMenu, item, flags);
  return i ? i->flags : static_cast<UINT>(-1);
}

int CMenu::GetMenuItemCount() const {
  vtl::afx::MenuRecord* r = Record(m_hMenu);
  return r ? static_cast<int>(r->items.size()) : -1;
}

// A drop-down has no command id and gives the same all-ones result as a bad position.
UINT CMenu::GetMenuItemID(int position) const {
  vtl::afx::MenuRecord* r = Record(m_hMenu);
  if (!r || position < 0 || position >= static_cast<int>(r->items.size())) return static_cast<UINT>(-1);
  const vtl::afx::MenuItem& i = r->items[static_cast<size_t>(position)];
  return i.sub ? static_cast<UINT>(-1) : i.id;
}

CMenu* CMenu::GetSubMenu(int position) const {
  vtl::afx::MenuRecord* r = Record(m_hMenu);
  if (!r || position < 0 || position >= static_cast<int>(r->items.size())) return nullptr;
  return FromHandle(r->items[static_cast<size_t>(position)].sub);
}

// Clears the text when no item is found; a result of 0 can also mean an item with empty text.
int CMenu::GetMenuString(UINT item, CString& text, UINT flags) const {
  const vtl::afx::MenuItem* i = vtl::afx::Locate(m_hMenu, item, flags);
  text = i ? CString(i->text.c_str()) : CString();
  return i ? static_cast<int>(i->text.size()) : 0;
}

BOOL CMenu::SetMenuInfo(const MENUINFO* info) {
  vtl::afx::MenuRecord* r = Record(m_hMenu);
  if (!r || !info) return FALSE;
  if (!(info->fMask & MIM_BACKGROUND)) return TRUE;
  // Only the handle is kept, so the caller's brush must last as long as the menu uses it.
  r->background = info->hbrBack;
  // The same info is passed down, flag included, so the brush reaches drop-downs at every depth.
  if (info->fMask & MIM_APPLYTOSUBMENUS)
    for (const vtl::afx::MenuItem& i : r->items)
      if (CMenu* sub = FromHandle(i.sub)) sub->SetMenuInfo(info);
  return TRUE;
}

void CCmdUI::Enable(BOOL on) {
  if (m_pMenu) m_pMenu->EnableMenuItem(m_nIndex, MF_BYPOSITION | (on ? MF_ENABLED : MF_GRAYED));
}

BOOL CWnd::SetMenu(CMenu* menu) {
  Window* w = Find(m_hWnd);
  // Only a window without a parent can have a bar.
  if (!w || w->parent) return FALSE;
  // An open drop-down refers to the old menu's items, so it is closed before the menu changes. The
  // old menu is not destroyed here.
  vtl::afx::MenuOwnerGoing(m_hWnd);
  w->menu = menu ? menu->GetSafeHmenu() : nullptr;
  // Gaining or losing a bar changes the client height, so the window is told its new size and then
  // redrawn.
  const CSize client = vtl::afx::ClientSize(m_hWnd);
  SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.cx, client.cy));
  vtl::afx::InvalidateTree(m_hWnd);
  return TRUE;
}

CMenu* CWnd::GetMenu() const {
  Window* w = Find(m_hWnd);
  return w && !w->parent ? CMenu::FromHandle(w->menu) : nullptr;
}

void CWnd::DrawMenuBar() { vtl::afx::InvalidateBar(m_hWnd); }

// Answers in screen coordinates for an item of the window's bar, or of the drop-down it has open
// on the calling thread; a closed drop-down has no rectangles, so the result is FALSE.
BOOL GetMenuItemRect(HWND window, HMENU menu, UINT position, RECT* rect) {
  Window* w = Find(window);
  if (!w || !rect) return FALSE;
  if (!w->parent && w->menu == menu) {
    const std::vector<CRect> rects = vtl::afx::BarRects(window);
    if (position >= rects.size()) return FALSE;
    *rect = rects[position];
    static_cast<CRect*>(rect)->OffsetRect(w->rect.left, w->rect.top);
    return TRUE;
  }
  const vtl::afx::Tracking& t = vtl::afx::g_tracking;
  Window* popup = Find(t.popup);
  if (!popup || t.menu != menu || t.owner != window || position >= t.rects.size()) return FALSE;
  *rect = t.rects[position];
  // Item rectangles are relative to the drop-down: with its corner at (246, 120), a first row
  // starting at (1, 1) is reported at (247, 121).
  static_cast<CRect*>(rect)->OffsetRect(popup->rect.left, popup->rect.top);
  return TRUE;
}
