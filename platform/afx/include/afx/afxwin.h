// The window layer: CWnd and its message maps, the standard controls, CDialog with templates
// and data exchange, modal loops and the application object, over a window table kept in
// memory (handles generation-counted, so a stale one fails cleanly) and a backend that
// shows it (afx/backend.h).
//
// An object without a window, which is what the console program's engine always is, never
// reaches the window table: SendMessage runs the handler of its message map at once on the
// calling thread, PostMessage fails (there is no queue to post to), SetTimer makes no timer (0),
// UpdateData exchanges nothing (FALSE), DoModal shows nothing unless the backend runs modal
// loops (the null backend does not: -1).
#pragma once

#include <bit>
#include <stdexcept>
#include <vector>

#include "afx/afxdefs.h"
#include "afx/afxgdi.h"
#include "afx/afxstr.h"
#include "win/types.h"

class CCmdTarget;
class CWnd;
class CDialog;
class CMenu;
// The window a scroll notification names: a slider or a spin as often as a scroll bar, so it
// is handed over as the window it is and the handler casts it to its control's class.
using CScrollBar = CWnd;

// ---------------------------------------------------------------------------------------
// Run-time classes: the name a class reports, and its base.

struct CRuntimeClass {
  const char* m_lpszClassName;
  const CRuntimeClass* m_pBaseClass;
  bool IsDerivedFrom(const CRuntimeClass* base) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
      if (c == base) return true;
    return false;
  }
};
#define RUNTIME_CLASS(theClass) (&theClass::class##theClass)
#define DECLARE_DYNAMIC(theClass)             \
 public:                                      \
  static const CRuntimeClass class##theClass; \
  const CRuntimeClass* GetRuntimeClass() const override;
#define DECLARE_DYNCREATE(theClass) DECLARE_DYNAMIC(theClass)
#define IMPLEMENT_DYNAMIC(theClass, baseClass)                                           \
  const CRuntimeClass theClass::class##theClass = {#theClass, RUNTIME_CLASS(baseClass)}; \
  const CRuntimeClass* theClass::GetRuntimeClass() const { return RUNTIME_CLASS(theClass); }
#define IMPLEMENT_DYNCREATE(theClass, baseClass) IMPLEMENT_DYNAMIC(theClass, baseClass)

// ---------------------------------------------------------------------------------------
// Message maps.

using AFX_PMSG = void (CCmdTarget::*)();

// How an entry's handler is called.
enum AfxSig : UINT {
  AfxSig_end = 0,
  AfxSig_lwl,       // LRESULT (WPARAM, LPARAM)
  AfxSig_vv,        // void ()
  AfxSig_NMHDR,     // void (NMHDR*, LRESULT*)
  AfxSig_NMHDR_EX,  // BOOL (UINT id, NMHDR*, LRESULT*)
  AfxSig_bD,        // BOOL (CDC*)
  AfxSig_hDWw,      // HBRUSH (CDC*, CWnd*, UINT)
  AfxSig_vptr,      // void (UINT_PTR)
  AfxSig_scroll,    // void (UINT code, UINT pos, CScrollBar*)
  AfxSig_size,      // void (UINT, int, int)
  AfxSig_mouse,     // void (UINT flags, CPoint)
  AfxSig_key,       // void (UINT, UINT, UINT)
  AfxSig_vW,        // void (CWnd*)
  AfxSig_draw,      // void (int id, LPDRAWITEMSTRUCT)
  AfxSig_measure,   // void (int id, LPMEASUREITEMSTRUCT)
  AfxSig_minmax,    // void (MINMAXINFO*)
  AfxSig_uv,        // UINT ()
  AfxSig_syscmd,    // void (UINT, LPARAM)
  AfxSig_bb,        // BOOL (BOOL)
  AfxSig_cmdui,     // void (CCmdUI*)
  AfxSig_hv,        // HCURSOR ()
};

// The pseudo-message of the one colour handler that answers every WM_CTLCOLOR* request.
constexpr UINT WM_CTLCOLOR = 0x0019;

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // 0 with a null handler ends the table
  UINT nCode;     // the notification code of WM_COMMAND and WM_NOTIFY entries
  UINT nID;       // first and last control id of WM_COMMAND and WM_NOTIFY entries
  UINT nLastID;
  UINT nSig;
  AFX_PMSG pfn;
};
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root
  const AFX_MSGMAP_ENTRY* lpEntries;
};

namespace vtl::afx {
// A handler of a class as the map keeps it: first as a member of CCmdTarget with its own
// signature (which adjusts for the class's place in the hierarchy), then as the map's type;
// the dispatch turns it back by the entry's signature.
template <class R, class C, class... A>
AFX_PMSG ToPmsg(R (C::*f)(A...)) {
  static_assert(sizeof(R(CCmdTarget::*)(A...)) == sizeof(AFX_PMSG));
  return std::bit_cast<AFX_PMSG>(static_cast<R (CCmdTarget::*)(A...)>(f));
}
}  // namespace vtl::afx

// A class with a message map: its entries are searched first, then its base class's.
class CCmdTarget {
 public:
  virtual ~CCmdTarget() = default;
  static const CRuntimeClass classCCmdTarget;
  virtual const CRuntimeClass* GetRuntimeClass() const { return &classCCmdTarget; }
  bool IsKindOf(const CRuntimeClass* c) const { return GetRuntimeClass()->IsDerivedFrom(c); }

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
  // The first entry of the map chain for the message (and, for WM_COMMAND and WM_NOTIFY,
  // the code and id), or null.
  const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code = 0, UINT id = 0) const;
};

#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    using ThisClass = theClass;                                                     \
    using TheBaseClass = baseClass;                                                 \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                    \
  { 0, 0, 0, 0, AfxSig_end, nullptr }                                        \
  }                                                                          \
  ;                                                                          \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                               \
  }

#define VTL_AFX_ENTRY(msg, code, id, last, sig, type, fn) \
  {static_cast<UINT>(msg),                                \
   static_cast<UINT>(code),                               \
   static_cast<UINT>(id),                                 \
   static_cast<UINT>(last),                               \
   sig,                                                   \
   vtl::afx::ToPmsg(static_cast<type>(static_cast<type>(fn)))},
#define VTL_AFX_MEMBER(ret, ...) ret (ThisClass::*)(__VA_ARGS__)

// A handler LRESULT Handler(WPARAM, LPARAM) for one message number.
#define ON_MESSAGE(message, memberFxn) \
  VTL_AFX_ENTRY(message, 0, 0, 0, AfxSig_lwl, VTL_AFX_MEMBER(LRESULT, WPARAM, LPARAM), memberFxn)
#define ON_COMMAND(id, memberFxn) VTL_AFX_ENTRY(WM_COMMAND, 0, id, id, AfxSig_vv, VTL_AFX_MEMBER(void), memberFxn)
#define ON_CONTROL(code, id, memberFxn) \
  VTL_AFX_ENTRY(WM_COMMAND, code, id, id, AfxSig_vv, VTL_AFX_MEMBER(void), memberFxn)
#define ON_BN_CLICKED(id, f) ON_CONTROL(BN_CLICKED, id, f)
#define ON_BN_DOUBLECLICKED(id, f) ON_CONTROL(BN_DOUBLECLICKED, id, f)
#define ON_EN_CHANGE(id, f) ON_CONTROL(EN_CHANGE, id, f)
#define ON_EN_UPDATE(id, f) ON_CONTROL(EN_UPDATE, id, f)
#define ON_EN_KILLFOCUS(id, f) ON_CONTROL(EN_KILLFOCUS, id, f)
#define ON_EN_SETFOCUS(id, f) ON_CONTROL(EN_SETFOCUS, id, f)
#define ON_CBN_SELCHANGE(id, f) ON_CONTROL(CBN_SELCHANGE, id, f)
#define ON_CBN_DROPDOWN(id, f) ON_CONTROL(CBN_DROPDOWN, id, f)
#define ON_CBN_CLOSEUP(id, f) ON_CONTROL(CBN_CLOSEUP, id, f)
#define ON_CBN_EDITCHANGE(id, f) ON_CONTROL(CBN_EDITCHANGE, id, f)
#define ON_CBN_KILLFOCUS(id, f) ON_CONTROL(CBN_KILLFOCUS, id, f)
#define ON_LBN_SELCHANGE(id, f) ON_CONTROL(LBN_SELCHANGE, id, f)
#define ON_LBN_DBLCLK(id, f) ON_CONTROL(LBN_DBLCLK, id, f)
#define ON_NOTIFY(code, id, memberFxn) \
  VTL_AFX_ENTRY(WM_NOTIFY, code, id, id, AfxSig_NMHDR, VTL_AFX_MEMBER(void, NMHDR*, LRESULT*), memberFxn)
#define ON_NOTIFY_RANGE(code, id, last, memberFxn) \
  VTL_AFX_ENTRY(WM_NOTIFY, code, id, last, AfxSig_NMHDR, VTL_AFX_MEMBER(void, NMHDR*, LRESULT*), memberFxn)
// Any id (0 to 0xFFFF); the handler answers whether it handled the notification.
#define ON_NOTIFY_EX(code, id, memberFxn) \
  VTL_AFX_ENTRY(WM_NOTIFY, code, id, id, AfxSig_NMHDR_EX, VTL_AFX_MEMBER(BOOL, UINT, NMHDR*, LRESULT*), memberFxn)
#define ON_NOTIFY_EX_RANGE(code, id, last, memberFxn) \
  VTL_AFX_ENTRY(WM_NOTIFY, code, id, last, AfxSig_NMHDR_EX, VTL_AFX_MEMBER(BOOL, UINT, NMHDR*, LRESULT*), memberFxn)
#define ON_WM_PAINT() VTL_AFX_ENTRY(WM_PAINT, 0, 0, 0, AfxSig_vv, VTL_AFX_MEMBER(void), &ThisClass::OnPaint)
#define ON_WM_CLOSE() VTL_AFX_ENTRY(WM_CLOSE, 0, 0, 0, AfxSig_vv, VTL_AFX_MEMBER(void), &ThisClass::OnClose)
#define ON_WM_DESTROY() VTL_AFX_ENTRY(WM_DESTROY, 0, 0, 0, AfxSig_vv, VTL_AFX_MEMBER(void), &ThisClass::OnDestroy)
#define ON_WM_ERASEBKGND() \
  VTL_AFX_ENTRY(WM_ERASEBKGND, 0, 0, 0, AfxSig_bD, VTL_AFX_MEMBER(BOOL, CDC*), &ThisClass::OnEraseBkgnd)
#define ON_WM_CTLCOLOR() \
  VTL_AFX_ENTRY(WM_CTLCOLOR, 0, 0, 0, AfxSig_hDWw, VTL_AFX_MEMBER(HBRUSH, CDC*, CWnd*, UINT), &ThisClass::OnCtlColor)
#define ON_WM_TIMER() VTL_AFX_ENTRY(WM_TIMER, 0, 0, 0, AfxSig_vptr, VTL_AFX_MEMBER(void, UINT_PTR), &ThisClass::OnTimer)
#define ON_WM_HSCROLL()                                                                            \
  VTL_AFX_ENTRY(WM_HSCROLL, 0, 0, 0, AfxSig_scroll, VTL_AFX_MEMBER(void, UINT, UINT, CScrollBar*), \
                &ThisClass::OnHScroll)
#define ON_WM_VSCROLL()                                                                            \
  VTL_AFX_ENTRY(WM_VSCROLL, 0, 0, 0, AfxSig_scroll, VTL_AFX_MEMBER(void, UINT, UINT, CScrollBar*), \
                &ThisClass::OnVScroll)
#define ON_WM_SIZE() \
  VTL_AFX_ENTRY(WM_SIZE, 0, 0, 0, AfxSig_size, VTL_AFX_MEMBER(void, UINT, int, int), &ThisClass::OnSize)
#define ON_WM_LBUTTONDOWN() \
  VTL_AFX_ENTRY(WM_LBUTTONDOWN, 0, 0, 0, AfxSig_mouse, VTL_AFX_MEMBER(void, UINT, CPoint), &ThisClass::OnLButtonDown)
#define ON_WM_LBUTTONUP() \
  VTL_AFX_ENTRY(WM_LBUTTONUP, 0, 0, 0, AfxSig_mouse, VTL_AFX_MEMBER(void, UINT, CPoint), &ThisClass::OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK()                                                                \
  VTL_AFX_ENTRY(WM_LBUTTONDBLCLK, 0, 0, 0, AfxSig_mouse, VTL_AFX_MEMBER(void, UINT, CPoint), \
                &ThisClass::OnLButtonDblClk)
#define ON_WM_MOUSEMOVE() \
  VTL_AFX_ENTRY(WM_MOUSEMOVE, 0, 0, 0, AfxSig_mouse, VTL_AFX_MEMBER(void, UINT, CPoint), &ThisClass::OnMouseMove)
#define ON_WM_KEYDOWN() \
  VTL_AFX_ENTRY(WM_KEYDOWN, 0, 0, 0, AfxSig_key, VTL_AFX_MEMBER(void, UINT, UINT, UINT), &ThisClass::OnKeyDown)
#define ON_WM_KEYUP() \
  VTL_AFX_ENTRY(WM_KEYUP, 0, 0, 0, AfxSig_key, VTL_AFX_MEMBER(void, UINT, UINT, UINT), &ThisClass::OnKeyUp)
#define ON_WM_CHAR() \
  VTL_AFX_ENTRY(WM_CHAR, 0, 0, 0, AfxSig_key, VTL_AFX_MEMBER(void, UINT, UINT, UINT), &ThisClass::OnChar)
#define ON_WM_SETFOCUS() \
  VTL_AFX_ENTRY(WM_SETFOCUS, 0, 0, 0, AfxSig_vW, VTL_AFX_MEMBER(void, CWnd*), &ThisClass::OnSetFocus)
#define ON_WM_KILLFOCUS() \
  VTL_AFX_ENTRY(WM_KILLFOCUS, 0, 0, 0, AfxSig_vW, VTL_AFX_MEMBER(void, CWnd*), &ThisClass::OnKillFocus)
#define ON_WM_DRAWITEM() \
  VTL_AFX_ENTRY(WM_DRAWITEM, 0, 0, 0, AfxSig_draw, VTL_AFX_MEMBER(void, int, LPDRAWITEMSTRUCT), &ThisClass::OnDrawItem)
#define ON_WM_MEASUREITEM()                                                                              \
  VTL_AFX_ENTRY(WM_MEASUREITEM, 0, 0, 0, AfxSig_measure, VTL_AFX_MEMBER(void, int, LPMEASUREITEMSTRUCT), \
                &ThisClass::OnMeasureItem)
#define ON_WM_GETMINMAXINFO()                                                                \
  VTL_AFX_ENTRY(WM_GETMINMAXINFO, 0, 0, 0, AfxSig_minmax, VTL_AFX_MEMBER(void, MINMAXINFO*), \
                &ThisClass::OnGetMinMaxInfo)
#define ON_WM_GETDLGCODE() \
  VTL_AFX_ENTRY(WM_GETDLGCODE, 0, 0, 0, AfxSig_uv, VTL_AFX_MEMBER(UINT), &ThisClass::OnGetDlgCode)
#define ON_WM_SYSCOMMAND() \
  VTL_AFX_ENTRY(WM_SYSCOMMAND, 0, 0, 0, AfxSig_syscmd, VTL_AFX_MEMBER(void, UINT, LPARAM), &ThisClass::OnSysCommand)
#define ON_WM_NCACTIVATE() \
  VTL_AFX_ENTRY(WM_NCACTIVATE, 0, 0, 0, AfxSig_bb, VTL_AFX_MEMBER(BOOL, BOOL), &ThisClass::OnNcActivate)
#define ON_WM_QUERYDRAGICON() \
  VTL_AFX_ENTRY(WM_QUERYDRAGICON, 0, 0, 0, AfxSig_hv, VTL_AFX_MEMBER(HCURSOR), &ThisClass::OnQueryDragIcon)
#define ON_WM_NCPAINT() VTL_AFX_ENTRY(WM_NCPAINT, 0, 0, 0, AfxSig_vv, VTL_AFX_MEMBER(void), &ThisClass::OnNcPaint)

// ---------------------------------------------------------------------------------------
// Windows.

// The window handle functions of the platform, on the layer's window table. A handle that
// names no window (never made, destroyed, or of an earlier window in the same slot) fails:
// 0, FALSE or null, and changes nothing.
LRESULT SendMessage(HWND h, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
BOOL PostMessage(HWND h, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
void PostQuitMessage(int exit_code);
BOOL IsWindow(HWND h);
int GetDlgCtrlID(HWND h);
int GetClassName(HWND h, wchar_t* buffer, int size);
HWND GetParent(HWND h);
// GW_CHILD: the first child in the platform's sibling order (the top one: the first created
// unless another was raised over it); GW_HWNDNEXT: the next child of the same parent in that
// order. Null when there is none.
HWND GetWindow(HWND h, UINT command);
HWND GetFocus();
HWND SetFocus(HWND h);
BOOL IsWindowVisible(HWND h);
BOOL IsWindowEnabled(HWND h);
BOOL EnableWindow(HWND h, BOOL enable);
BOOL DestroyWindow(HWND h);
SHORT GetKeyState(int vk);
int MulDiv(int number, int numerator, int denominator);
BOOL GetMessage(MSG* msg, HWND h, UINT first, UINT last);
BOOL PeekMessage(MSG* msg, HWND h, UINT first, UINT last, UINT remove);
LRESULT DispatchMessage(const MSG* msg);
constexpr UINT PM_NOREMOVE = 0, PM_REMOVE = 1;

// Mouse capture: while a window of the thread holds it, every mouse message of the thread goes
// to that window, in its client coordinates (which then may lie outside it), wherever the
// pointer is; so a drag let go of outside the control that began it still ends there.
// SetCapture answers the window that held it; a destroyed window lets go of it.
HWND SetCapture(HWND h);
BOOL ReleaseCapture();
HWND GetCapture();

// The standard cursors (LoadCursor with no module). The cursor is the thread's: it shows over
// every window of the thread until it is set again; a move of the pointer that no window has
// captured puts the arrow back first, so a window that wants another shape over part of it
// sets it on each WM_MOUSEMOVE.
inline const wchar_t* const IDC_ARROW = reinterpret_cast<const wchar_t*>(uintptr_t{32512});
inline const wchar_t* const IDC_WAIT = reinterpret_cast<const wchar_t*>(uintptr_t{32514});
inline const wchar_t* const IDC_SIZENWSE = reinterpret_cast<const wchar_t*>(uintptr_t{32642});
inline const wchar_t* const IDC_SIZENESW = reinterpret_cast<const wchar_t*>(uintptr_t{32643});
inline const wchar_t* const IDC_SIZEWE = reinterpret_cast<const wchar_t*>(uintptr_t{32644});
inline const wchar_t* const IDC_SIZENS = reinterpret_cast<const wchar_t*>(uintptr_t{32645});
inline const wchar_t* const IDC_SIZEALL = reinterpret_cast<const wchar_t*>(uintptr_t{32646});
// Null for a module given or a name that is none of the above.
HCURSOR LoadCursor(HINSTANCE module, const wchar_t* name);
// Answers the cursor shown before.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
// The wait cursor while the object lives; the cursor shown before comes back after.
class CWaitCursor {
 public:
  CWaitCursor();
  ~CWaitCursor();
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
  void Restore();

 private:
  HCURSOR previous_;
};

// The top-level window comes in front of the others and takes the keyboard (the window system
// does so once it shows the window, when it does not yet).
BOOL SetForegroundWindow(HWND h);
// Asks the user to look at a top-level window: FLASHW_TRAY marks its taskbar button; with
// FLASHW_TIMERNOFG the mark stays until the window comes to the foreground; FLASHW_STOP takes
// it off. Answers whether it was marked before.
struct FLASHWINFO {
  UINT cbSize = sizeof(FLASHWINFO);
  HWND hwnd = nullptr;
  DWORD dwFlags = 0;
  UINT uCount = 0;
  DWORD dwTimeout = 0;
};
constexpr DWORD FLASHW_STOP = 0, FLASHW_CAPTION = 1, FLASHW_TRAY = 2, FLASHW_ALL = 3, FLASHW_TIMER = 4,
                FLASHW_TIMERNOFG = 12;
BOOL FlashWindowEx(const FLASHWINFO* info);

class CDataExchange;

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  ~CWnd() override;
  static const CRuntimeClass classCWnd;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCWnd; }

  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }  // NOLINT
  // The object of a window: its attached object, else a facade the window table owns.
  static CWnd* FromHandle(HWND h);
  static CWnd* FromHandlePermanent(HWND h);  // only an attached object
  static CWnd* GetFocus();

  // Makes a window of the class (a control class name, or a plain window) and attaches this
  // object. rect is in the parent's client coordinates (screen ones for a top-level window).
  virtual BOOL Create(const wchar_t* class_name, const wchar_t* text, DWORD style, const RECT& rect, CWnd* parent,
                      UINT id);
  BOOL CreateEx(DWORD ex_style, const wchar_t* class_name, const wchar_t* text, DWORD style, const RECT& rect,
                CWnd* parent, UINT id);
  virtual BOOL DestroyWindow();
  // Attaches this object to an existing window; its messages now go through this class's map
  // first, then through what handled them before (Default).
  BOOL SubclassWindow(HWND h);
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  HWND UnsubclassWindow();
  BOOL Attach(HWND h);
  HWND Detach();

  // Handled at once by this object's message map (through WindowProc), on the calling thread,
  // when there is no window; by the window otherwise (from another thread the call waits for
  // the window's thread to handle it).
  LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  // Queued for the window's thread; FALSE when there is no window.
  BOOL PostMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  // A timer of the window: WM_TIMER with the id every elapse_ms; 0 and no timer when there
  // is no window. The same id again restarts it.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse_ms, void* unused_callback);
  BOOL KillTimer(UINT_PTR id);
  // DoDataExchange between the controls and the members; FALSE when there is no window or a
  // check failed (the failing control then has the focus).
  BOOL UpdateData(BOOL save_and_validate = TRUE);

  // The message's handler from the map, else DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  // What the window's class does (the control's own behaviour); 0 without a window.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  // DefWindowProc of the message being handled.
  LRESULT Default();
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  virtual BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result);
  // A notification of this control reached its parent first; true: handled here.
  virtual BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

  // Tree, identity, style.
  CWnd* GetParent() const;
  CWnd* GetTopLevelParent() const;
  CWnd* GetDlgItem(int id) const;
  CWnd* GetWindow(UINT command) const;
  int GetDlgCtrlID() const;
  int SetDlgCtrlID(int id);
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT swp_flags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT swp_flags = 0);
  CString GetClassNameText() const;
  // The next (or previous) visible, enabled WS_TABSTOP control of the dialog after `from`, in
  // the platform's sibling order (GetWindow's), wrapping round. A visible, enabled child with
  // WS_EX_CONTROLPARENT (a DS_CONTROL dialog) is no stop itself: its controls take its place.
  // `from` may be any control of the walk, a stop or not; null starts at the first (or last).
  CWnd* GetNextDlgTabItem(CWnd* from, BOOL previous = FALSE) const;

  // Text.
  void SetWindowText(const wchar_t* text);
  int GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  void SetDlgItemText(int id, const wchar_t* text);
  int GetDlgItemText(int id, CString& text) const;
  void SetDlgItemInt(int id, UINT value, BOOL is_signed = TRUE);
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL is_signed = TRUE) const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  void SetFont(CFont* font, BOOL redraw = TRUE);
  CFont* GetFont() const;

  // State and placement.
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  // SW_MINIMIZE keeps the window shown, minimised (IsIconic); SW_RESTORE or SW_SHOW ends that.
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  BOOL IsIconic() const;
  // The window's big (frame, task switcher) or small (caption) icon; answers the one it had.
  HICON SetIcon(HICON icon, BOOL big);
  HICON GetIcon(BOOL big) const;
  void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE);
  void MoveWindow(const RECT* r, BOOL repaint = TRUE) {
    MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, repaint);
  }
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
  void GetWindowRect(RECT* r) const;  // screen coordinates
  void GetClientRect(RECT* r) const;  // (0, 0, width, height)
  void ScreenToClient(POINT* p) const;
  void ScreenToClient(RECT* r) const;
  void ClientToScreen(POINT* p) const;
  void ClientToScreen(RECT* r) const;
  CWnd* SetFocus();
  CWnd* SetCapture();
  static CWnd* GetCapture();
  BOOL SetForegroundWindow();
  void Invalidate(BOOL erase = TRUE);
  void InvalidateRect(const RECT* r, BOOL erase = TRUE);
  void UpdateWindow();
  int SetWindowRgn(HRGN region, BOOL redraw);
  BOOL EnableToolTips(BOOL enable = TRUE);
  CDC* GetDC();
  int ReleaseDC(CDC* dc);
  // The menu bar of a top-level window (afx/afxmenu.h); null removes it. The window keeps its
  // rectangle: the client area shrinks or grows by the bar.
  BOOL SetMenu(CMenu* menu);
  CMenu* GetMenu() const;
  void DrawMenuBar();

  HWND m_hWnd = nullptr;

 protected:
  virtual void DoDataExchange(CDataExchange*) {}
  virtual void PreSubclassWindow() {}
  virtual void PostNcDestroy() {}
  // The message map's dispatch; true when an entry handled the message.
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

 private:
  friend struct WndAccess;
  LRESULT CallEntry(const AFX_MSGMAP_ENTRY* e, UINT message, WPARAM wparam, LPARAM lparam);
};

// ---------------------------------------------------------------------------------------
// The standard controls: thin wrappers over their window messages.

class CButton : public CWnd {
 public:
  BOOL Create(const wchar_t* text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(L"Button", text, style, rect, parent, id);
  }
  // Changes the state silently: no BN_CLICKED.
  void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
  int GetCheck() const { return static_cast<int>(const_cast<CButton*>(this)->SendMessage(BM_GETCHECK)); }
  UINT GetState() const { return static_cast<UINT>(const_cast<CButton*>(this)->SendMessage(BM_GETSTATE)); }
  UINT GetButtonStyle() const { return GetStyle() & 0xFFFF; }
  void SetButtonStyle(UINT style, BOOL redraw = TRUE) { SendMessage(BM_SETSTYLE, style, redraw); }
  // Owner-drawn buttons draw here (reflected WM_DRAWITEM).
  virtual void DrawItem(LPDRAWITEMSTRUCT) {}
  BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;
};

class CEdit : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(L"Edit", L"", style, rect, parent, id);
  }
  void SetSel(int start, int end, BOOL no_scroll = FALSE) {
    SendMessage(EM_SETSEL, static_cast<WPARAM>(start), end), (void)no_scroll;
  }
  void GetSel(int& start, int& end) const;
  void ReplaceSel(const wchar_t* text, BOOL can_undo = FALSE) {
    SendMessage(EM_REPLACESEL, can_undo, reinterpret_cast<LPARAM>(text));
  }
  void SetLimitText(UINT max) { SendMessage(EM_LIMITTEXT, max); }
  void LimitText(int max = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(max)); }
  UINT GetLimitText() const { return static_cast<UINT>(const_cast<CEdit*>(this)->SendMessage(EM_GETLIMITTEXT)); }
  BOOL SetReadOnly(BOOL read_only = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, read_only)); }
  int GetLineCount() const { return static_cast<int>(const_cast<CEdit*>(this)->SendMessage(EM_GETLINECOUNT)); }
};

class CComboBox : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(L"ComboBox", L"", style, rect, parent, id);
  }
  int AddString(const wchar_t* s) { return Int(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)); }
  int InsertString(int index, const wchar_t* s) {
    return Int(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(s));
  }
  int DeleteString(UINT index) { return Int(CB_DELETESTRING, index); }
  void ResetContent() { SendMessage(CB_RESETCONTENT); }
  int GetCount() const { return Int(CB_GETCOUNT); }
  int GetCurSel() const { return Int(CB_GETCURSEL); }
  // Changes the selection silently: no CBN_SELCHANGE.
  int SetCurSel(int index) { return Int(CB_SETCURSEL, static_cast<WPARAM>(index)); }
  void GetLBText(int index, CString& text) const;
  int GetLBTextLen(int index) const { return Int(CB_GETLBTEXTLEN, static_cast<WPARAM>(index)); }
  // The first item from after `start` (-1: from the top), round to `start`, that begins with
  // the text / equals it; letter case is ignored by both. CB_ERR when none.
  int FindString(int start, const wchar_t* s) const {
    return Int(CB_FINDSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(s));
  }
  int FindStringExact(int start, const wchar_t* s) const {
    return Int(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(s));
  }
  int SelectString(int start, const wchar_t* s) {
    return Int(CB_SELECTSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(s));
  }
  DWORD_PTR GetItemData(int index) const {
    return static_cast<DWORD_PTR>(Int(CB_GETITEMDATA, static_cast<WPARAM>(index)));
  }
  int SetItemData(int index, DWORD_PTR data) {
    return Int(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data));
  }
  void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, show); }
  BOOL GetDroppedState() const { return Int(CB_GETDROPPEDSTATE); }
  BOOL LimitText(int max) { return Int(CB_LIMITTEXT, static_cast<WPARAM>(max)); }
  virtual void DrawItem(LPDRAWITEMSTRUCT) {}
  virtual void MeasureItem(LPMEASUREITEMSTRUCT) {}
  BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

 private:
  int Int(UINT m, WPARAM w = 0, LPARAM l = 0) const {
    return static_cast<int>(const_cast<CComboBox*>(this)->SendMessage(m, w, l));
  }
};

class CListBox : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(L"ListBox", L"", style, rect, parent, id);
  }
  int AddString(const wchar_t* s) { return Int(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)); }
  int InsertString(int index, const wchar_t* s) {
    return Int(LB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(s));
  }
  int DeleteString(UINT index) { return Int(LB_DELETESTRING, index); }
  void ResetContent() { SendMessage(LB_RESETCONTENT); }
  int GetCount() const { return Int(LB_GETCOUNT); }
  int GetCurSel() const { return Int(LB_GETCURSEL); }
  int SetCurSel(int index) { return Int(LB_SETCURSEL, static_cast<WPARAM>(index)); }
  void GetText(int index, CString& text) const;
  int FindStringExact(int start, const wchar_t* s) const {
    return Int(LB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(s));
  }
  int GetTopIndex() const { return Int(LB_GETTOPINDEX); }
  int SetTopIndex(int index) { return Int(LB_SETTOPINDEX, static_cast<WPARAM>(index)); }
  DWORD_PTR GetItemData(int index) const {
    return static_cast<DWORD_PTR>(Int(LB_GETITEMDATA, static_cast<WPARAM>(index)));
  }
  int SetItemData(int index, DWORD_PTR data) {
    return Int(LB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data));
  }

 private:
  int Int(UINT m, WPARAM w = 0, LPARAM l = 0) const {
    return static_cast<int>(const_cast<CListBox*>(this)->SendMessage(m, w, l));
  }
};

class CStatic : public CWnd {
 public:
  BOOL Create(const wchar_t* text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF) {
    return CWnd::Create(L"Static", text, style, rect, parent, id);
  }
  HBITMAP SetBitmap(HBITMAP bitmap) {
    return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, 0, reinterpret_cast<LPARAM>(bitmap)));
  }
  HBITMAP GetBitmap() const { return reinterpret_cast<HBITMAP>(const_cast<CStatic*>(this)->SendMessage(STM_GETIMAGE)); }
};

class CSpinButtonCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(L"msctls_updown32", L"", style, rect, parent, id);
  }
  void SetRange(short lower, short upper) { SendMessage(UDM_SETRANGE, 0, MAKELPARAM(upper, lower)); }
  void SetRange32(int lower, int upper) { SendMessage(UDM_SETRANGE32, static_cast<WPARAM>(lower), upper); }
  void GetRange32(int& lower, int& upper) const;
  int SetPos(int pos) { return static_cast<int>(SendMessage(UDM_SETPOS, 0, MAKELPARAM(pos, 0))); }
  int SetPos32(int pos) { return static_cast<int>(SendMessage(UDM_SETPOS32, 0, pos)); }
  int GetPos() const { return static_cast<int>(const_cast<CSpinButtonCtrl*>(this)->SendMessage(UDM_GETPOS)); }
  int GetPos32(BOOL* error = nullptr) const;
  CWnd* SetBuddy(CWnd* buddy) {
    return CWnd::FromHandle(
        reinterpret_cast<HWND>(SendMessage(UDM_SETBUDDY, reinterpret_cast<WPARAM>(buddy->GetSafeHwnd()))));
  }
  CWnd* GetBuddy() const {
    return CWnd::FromHandle(reinterpret_cast<HWND>(const_cast<CSpinButtonCtrl*>(this)->SendMessage(UDM_GETBUDDY)));
  }
};

class CSliderCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(L"msctls_trackbar32", L"", style, rect, parent, id);
  }
  void SetRange(int min, int max, BOOL redraw = FALSE) { SendMessage(TBM_SETRANGE, redraw, MAKELPARAM(min, max)); }
  void SetRangeMin(int min, BOOL redraw = FALSE) { SendMessage(TBM_SETRANGEMIN, redraw, min); }
  void SetRangeMax(int max, BOOL redraw = FALSE) { SendMessage(TBM_SETRANGEMAX, redraw, max); }
  int GetRangeMin() const { return Int(TBM_GETRANGEMIN); }
  int GetRangeMax() const { return Int(TBM_GETRANGEMAX); }
  void GetRange(int& min, int& max) const { min = GetRangeMin(), max = GetRangeMax(); }
  void SetPos(int pos) { SendMessage(TBM_SETPOS, TRUE, pos); }
  int GetPos() const { return Int(TBM_GETPOS); }
  int SetPageSize(int size) { return static_cast<int>(SendMessage(TBM_SETPAGESIZE, 0, size)); }
  int SetLineSize(int size) { return static_cast<int>(SendMessage(TBM_SETLINESIZE, 0, size)); }

 private:
  int Int(UINT m) const { return static_cast<int>(const_cast<CSliderCtrl*>(this)->SendMessage(m)); }
};

class CTabCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(L"SysTabControl32", L"", style, rect, parent, id);
  }
  LONG InsertItem(int index, const wchar_t* text);
  int GetItemCount() const { return static_cast<int>(const_cast<CTabCtrl*>(this)->SendMessage(TCM_GETITEMCOUNT)); }
  int GetCurSel() const { return static_cast<int>(const_cast<CTabCtrl*>(this)->SendMessage(TCM_GETCURSEL)); }
  // Changes the selection silently: no TCN_SELCHANGING or TCN_SELCHANGE.
  int SetCurSel(int index) { return static_cast<int>(SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(index))); }
  BOOL GetItemRect(int index, RECT* r) const;
  CString GetItemText(int index) const;
  BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(TCM_DELETEALLITEMS)); }
  virtual void DrawItem(LPDRAWITEMSTRUCT) {}
  BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;
};

// Tool tips of a window's controls: a tool is a control (TTF_IDISHWND); its text is asked of
// the tool's parent with TTN_NEEDTEXTW when the pointer rests on it.
class CToolTipCtrl : public CWnd {
 public:
  BOOL Create(CWnd* parent, DWORD style = 0);
  BOOL AddTool(CWnd* tool, const wchar_t* text = nullptr);
  void Activate(BOOL activate);
};

// ---------------------------------------------------------------------------------------
// Dialogs.

// A dialog template: the dialog and its controls in dialog units (see MapDialogRect).
struct DialogItemTemplate {
  std::wstring class_name;  // "Button", "Edit", "ComboBox", "ListBox", "Static", "msctls_updown32", ...
  UINT id = 0;
  DWORD style = WS_CHILD | WS_VISIBLE;
  DWORD ex_style = 0;
  RECT rect{};  // left, top, right, bottom in dialog units
  std::wstring text;
};
// One control of a template: visible child, the given class, id, style, rectangle and text.
inline DialogItemTemplate DialogItem(const wchar_t* cls, UINT id, DWORD style, RECT r, const wchar_t* text = L"") {
  DialogItemTemplate i;
  i.class_name = cls;
  i.id = id;
  i.style = WS_CHILD | WS_VISIBLE | style;
  i.rect = r;
  i.text = text;
  return i;
}
struct DialogTemplate {
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  DWORD ex_style = 0;
  RECT rect{};
  std::wstring caption;
  std::wstring font_face;  // empty: the layer's dialog font
  int font_points = 8;
  std::vector<DialogItemTemplate> items;
};

// Pixels of one dialog unit: 4 horizontal units are kDialogBaseUnitX pixels, 8 vertical units
// kDialogBaseUnitY pixels, whatever the font, so layouts are the same on every machine.
constexpr int kDialogBaseUnitX = 6;
constexpr int kDialogBaseUnitY = 13;

class CDataExchange {
 public:
  CDataExchange(CWnd* dlg, bool save) : m_bSaveAndValidate(save), m_pDlgWnd(dlg) {}
  bool m_bSaveAndValidate;  // true: controls to members; false: members to controls
  CWnd* m_pDlgWnd;
  // The control of the id, remembered as the one to focus when a check fails.
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id) { return PrepareCtrl(id); }
  // Ends the exchange as failed (UpdateData answers FALSE and focuses the last control).
  [[noreturn]] void Fail();
  HWND m_hWndLastControl = nullptr;
};

class CDialog : public CWnd {
 public:
  CDialog() : CDialog(0u) {}
  explicit CDialog(UINT template_id, CWnd* parent = nullptr) : template_id_(template_id), parent_(parent) {}
  static const CRuntimeClass classCDialog;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCDialog; }

  // Shows the dialog modally and returns what ended it (EndDialog's result); -1 when the
  // backend runs no modal loops or the template is not found.
  virtual INT_PTR DoModal();
  // The same from a template the caller made rather than one of the resource module.
  INT_PTR DoModalIndirect(const DialogTemplate& t);
  // Makes the dialog's window from the template without a modal loop (a page, a panel).
  virtual BOOL Create(UINT template_id, CWnd* parent = nullptr);
  BOOL CreateIndirect(const DialogTemplate& t, CWnd* parent = nullptr);
  // Ends a modal dialog with the result; nothing without a window.
  void EndDialog(int result);

  virtual BOOL OnInitDialog();  // data exchange to the controls (UpdateData(FALSE)); TRUE
  virtual void OnOK();          // UpdateData(TRUE), then EndDialog(IDOK) when it passed
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  BOOL PreTranslateMessage(MSG* msg) override;
  // The dialog's keyboard: Tab / Shift+Tab over the tab stops, Enter → IDOK (or the focused
  // push button), Escape → IDCANCEL. True when the message was a dialog key.
  BOOL IsDialogMessage(MSG* msg);
  void GotoDlgCtrl(CWnd* control);
  void NextDlgCtrl() const;
  void PrevDlgCtrl() const;
  // Dialog units to pixels with the fixed base units.
  void MapDialogRect(RECT* r) const;

  UINT TemplateId() const { return template_id_; }
  CWnd* Parent() const { return parent_; }
  int ModalResult() const { return result_; }

 protected:
  UINT template_id_;
  CWnd* parent_;

 private:
  friend struct WndAccess;
  LRESULT HandleInitDialog(WPARAM, LPARAM);
  void FinishCreate(bool show);
  bool ending_ = false;
  int result_ = -1;
  DECLARE_MESSAGE_MAP()
};

// Data exchange (UpdateData): members to controls, and back with checks.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_Text(CDataExchange* dx, int id, int& value);  // a text that is no number fails the exchange
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_CBString(CDataExchange* dx, int id, CString& value);
void DDX_LBIndex(CDataExchange* dx, int id, int& index);
void DDX_Slider(CDataExchange* dx, int id, int& value);
void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max);
void DDV_MaxChars(CDataExchange* dx, const CString& value, int max);

// The file picker: the platform's open or save dialog through the backend.
constexpr DWORD OFN_READONLY = 0x1, OFN_OVERWRITEPROMPT = 0x2, OFN_HIDEREADONLY = 0x4, OFN_NOCHANGEDIR = 0x8,
                OFN_PATHMUSTEXIST = 0x800, OFN_FILEMUSTEXIST = 0x1000;
struct OPENFILENAMEW {
  DWORD Flags = 0;
  const wchar_t* lpstrInitialDir = nullptr;
  const wchar_t* lpstrTitle = nullptr;
};
class CFileDialog {
 public:
  // filter: "Name|*.ext|Name|*.a;*.b||"; default_ext without the dot, added to a chosen
  // name that has no extension.
  CFileDialog(BOOL open, const wchar_t* default_ext = nullptr, const wchar_t* file_name = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, const wchar_t* filter = nullptr,
              CWnd* parent = nullptr);
  // IDOK with a path chosen, IDCANCEL otherwise.
  INT_PTR DoModal();
  CString GetPathName() const { return path_; }
  CString GetFileName() const;
  CString GetFileExt() const;
  OPENFILENAMEW m_ofn;

 private:
  bool open_;
  CString default_ext_, file_name_, filter_;
  CWnd* parent_;
  CString path_;
};

// ---------------------------------------------------------------------------------------
// The application.

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(const wchar_t* name = nullptr);
  ~CWinApp() override;
  virtual BOOL InitInstance() { return TRUE; }
  // The message loop until WM_QUIT; answers ExitInstance().
  virtual int Run();
  virtual int ExitInstance() { return exit_code_; }
  virtual BOOL PreTranslateMessage(MSG* msg);
  // The icon of the id in the resource module in use (see ::LoadIcon).
  HICON LoadIcon(UINT id) const;
  HCURSOR LoadStandardCursor(const wchar_t* name) const { return ::LoadCursor(nullptr, name); }
  CWnd* m_pMainWnd = nullptr;
  CString m_pszAppName;
  HINSTANCE m_hInstance = nullptr;

 private:
  friend struct WndAccess;
  int exit_code_ = 0;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE h);
HINSTANCE AfxGetInstanceHandle();
int AfxMessageBox(const wchar_t* text, UINT type = MB_OK);
// A string from the resource module in use; empty when it has none of the id.
CString AfxLoadString(UINT id);
