// Menus: a menu bar on a top-level window with one level of drop-down menus, commands by id
// (WM_COMMAND with code 0, as the platform sends them), items greyed by EnableMenuItem or by
// the owner's ON_UPDATE_COMMAND_UI handlers (run each time a drop-down opens), and owner-drawn
// items measured and drawn by the owner (WM_MEASUREITEM, WM_DRAWITEM with ODT_MENU).
//
// The bar sits above the client area, as the platform's does: a window with a menu keeps its
// window rectangle, and its client area starts below the bar. A drop-down is a borderless
// top-level window of the layer (class "#32768") below its bar item; it closes on a pick, on
// Escape, or on a press anywhere else. A command is posted to the owner, so its handler runs
// after the drop-down has gone (a handler may run a modal loop).
#pragma once

#include <string>
#include <vector>

#include "afx/afxwin.h"

struct HMENU__;
using HMENU = HMENU__*;

constexpr UINT MF_BYCOMMAND = 0x0, MF_BYPOSITION = 0x400, MF_ENABLED = 0x0, MF_GRAYED = 0x1, MF_DISABLED = 0x2,
               MF_STRING = 0x0, MF_POPUP = 0x10, MF_OWNERDRAW = 0x100, MF_SEPARATOR = 0x800;
constexpr UINT WM_INITMENUPOPUP = 0x0117, WM_UNINITMENUPOPUP = 0x0125;
constexpr UINT ID_FILE_OPEN = 0xE101, ID_FILE_SAVE = 0xE103, ID_APP_ABOUT = 0xE140;
constexpr DWORD MIM_BACKGROUND = 0x2, MIM_APPLYTOSUBMENUS = 0x80000000;
// The code of ON_UPDATE_COMMAND_UI entries: never a real notification code, so a command
// never reaches them.
constexpr UINT CN_UPDATE_COMMAND_UI = 0xFFFFFFFFu;

struct MENUINFO {
  DWORD cbSize = sizeof(MENUINFO);
  DWORD fMask = 0;
  DWORD dwStyle = 0;
  UINT cyMax = 0;
  HBRUSH hbrBack = nullptr;
  DWORD dwContextHelpID = 0;
  ULONG_PTR dwMenuData = 0;
};

// A menu resource: the bar's items, each a command or a drop-down of commands and separators.
struct MenuTemplateItem {
  std::wstring text;
  UINT id = 0;     // the command (0 for a drop-down or a separator)
  UINT flags = 0;  // MF_SEPARATOR, MF_GRAYED
  std::vector<MenuTemplateItem> popup;
};
struct MenuTemplate {
  std::vector<MenuTemplateItem> items;
};

class CMenu {
 public:
  CMenu() = default;
  CMenu(const CMenu&) = delete;
  CMenu& operator=(const CMenu&) = delete;
  ~CMenu();  // destroys the menu it holds

  HMENU m_hMenu = nullptr;
  HMENU GetSafeHmenu() const { return m_hMenu; }
  // The object of a menu handle (owned by the menu; null for a stale handle).
  static CMenu* FromHandle(HMENU h);

  BOOL CreateMenu();
  BOOL CreatePopupMenu();
  // From the resource module in use (AfxGetResourceHandle).
  BOOL LoadMenu(UINT id);
  // Destroys the menu and its drop-downs; their handles go stale.
  BOOL DestroyMenu();
  BOOL Attach(HMENU h);
  HMENU Detach();

  // id_or_popup is the command, or the drop-down's HMENU with MF_POPUP (the menu takes it).
  BOOL AppendMenu(UINT flags, UINT_PTR id_or_popup = 0, const wchar_t* text = nullptr);
  // Changes an item; text null keeps its text (an owner-drawn item keeps it too, so the owner
  // can draw it: GetMenuString answers it).
  BOOL ModifyMenu(UINT item, UINT flags, UINT_PTR id_or_popup = 0, const wchar_t* text = nullptr);
  // MF_ENABLED or MF_GRAYED / MF_DISABLED, with MF_BYCOMMAND (searching the drop-downs too) or
  // MF_BYPOSITION. Answers the previous state, or (UINT)-1 when there is no such item.
  UINT EnableMenuItem(UINT item, UINT enable);
  // The item's flags (MF_GRAYED, MF_DISABLED, MF_POPUP, MF_OWNERDRAW, MF_SEPARATOR), or
  // (UINT)-1 when there is no such item.
  UINT GetMenuState(UINT item, UINT flags) const;
  int GetMenuItemCount() const;            // -1 for a stale menu
  UINT GetMenuItemID(int position) const;  // -1 for a drop-down or no item, 0 for a separator
  CMenu* GetSubMenu(int position) const;
  int GetMenuString(UINT item, CString& text, UINT flags) const;
  // MIM_BACKGROUND, optionally with MIM_APPLYTOSUBMENUS.
  BOOL SetMenuInfo(const MENUINFO* info);
};

// The state an ON_UPDATE_COMMAND_UI handler sets for a menu item.
class CCmdUI {
 public:
  UINT m_nID = 0;
  UINT m_nIndex = 0;
  CMenu* m_pMenu = nullptr;
  virtual ~CCmdUI() = default;
  virtual void Enable(BOOL on = TRUE);
};

#define ON_UPDATE_COMMAND_UI(id, memberFxn) \
  VTL_AFX_ENTRY(WM_COMMAND, CN_UPDATE_COMMAND_UI, id, id, AfxSig_cmdui, VTL_AFX_MEMBER(void, CCmdUI*), memberFxn)

// The rectangle of a bar item of the window's menu, or of an item of the drop-down open now,
// in screen coordinates; FALSE when it is not shown.
BOOL GetMenuItemRect(HWND window, HMENU menu, UINT position, RECT* rect);
