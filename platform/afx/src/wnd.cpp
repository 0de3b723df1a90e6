// CCmdTarget's message maps and CWnd over the window table.
#include <algorithm>
#include <cwchar>
#include <functional>

#include "core.h"

using vtl::afx::Find;
using vtl::afx::Window;

// Routes window messages to C++ handlers through static message maps and carries out window
// operations on records looked up by handle. A message enters WindowProc, which notes it as the
// thread's current one and hands it to OnWndMsg; that finds a map entry, and CallEntry turns its
// stored pointer back into a typed member call. What no entry or child object takes goes on to the
// window class's own procedure. A record links to its C++ object through object, or through a
// facade made on demand, and many operations look the record up afresh from m_hWnd.
const CRuntimeClass CCmdTarget::classCCmdTarget = {"CCmdTarget", nullptr};
const CRuntimeClass CWnd::classCWnd = {"CWnd", &CCmdTarget::classCCmdTarget};

// The root of every map chain: no base map and only the terminating entry, so a walk that reaches
// it finds nothing and stops.
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

namespace {

// Code and id count only for WM_COMMAND and WM_NOTIFY; for other messages the number alone
// decides. The id range includes both ends: an entry with nID 100 and nLastID 110 takes id 110 but
// not 111.
bool Matches(const AFX_MSGMAP_ENTRY& e, UINT message, UINT code, UINT id) {
  if (e.nMessage != message) return false;
  if (message != WM_COMMAND && message != WM_NOTIFY) return true;
  return e.nCode == code && id >= e.nID && id <= e.nLastID;
}

// Visits matching entries from the given map towards its bases, so a derived class's entries come
// before those it inherits. The callback returns true to stop. A null pfn ends each entry list, so
// no real entry may carry one.
template <class F>
void ForEachEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id, F&& f) {
  for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e)
      if (Matches(*e, message, code, id) && f(e)) return;
}

bool IsCtlColor(UINT message) { return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC; }

// Copies the bits of the stored pointer into another member pointer type of the same size. Nothing
// checks that T is the handler's real signature; that rests on the entry's nSig.
template <class T>
T As(AFX_PMSG p) {
  return std::bit_cast<T>(p);
}

}  // namespace

// Stops at the first match, so an entry in a derived class hides an equal one in its base. Gives
// null when the whole chain has none.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
  const AFX_MSGMAP_ENTRY* found = nullptr;
  ForEachEntry(GetMessageMap(), message, code, id, [&](const AFX_MSGMAP_ENTRY* e) {
    found = e;
    return true;
  });
  return found;
}

// Only the object bound to the record takes the window down with it. A facade is held in another
// field and fails this test, so its end leaves the window alone. Clearing the link first keeps
// FromHandlePermanent from returning a half-destroyed object while the window goes.
CWnd::~CWnd() {
  if (Window* w = Find(m_hWnd); w && w->object == this) {
    // The object goes before its window: the window goes too, as the platform's does.
    w->object = nullptr;
    ::DestroyWindow(m_hWnd);
  }
}

// Gives only an object that was bound to the window and never creates or returns a facade. The
// notification code relies on this to reach real control classes alone.
CWnd* CWnd::FromHandlePermanent(HWND h) {
  Window* w = Find(h);
  return w ? w->object : nullptr;
}

// Prefers the bound object, then a facade that is made once and kept in the record, so repeated
// calls give the same pointer. The record owns the facade: callers must not delete it or keep it
// beyond the window.
CWnd* CWnd::FromHandle(HWND h) {
  Window* w = Find(h);
  if (!w) return nullptr;
  if (w->object) return w->object;
  if (!w->facade) {
    // A registered class supplies its own wrapper type; a window of an unknown class gets a plain
    // CWnd.
    const vtl::afx::WindowClass* c = vtl::afx::FindWindowClass(w->class_name);
    w->facade = c ? c->make_object() : std::make_unique<CWnd>();
    w->facade->m_hWnd = h;
  }
  return w->facade.get();
}

CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }

BOOL CWnd::Create(const wchar_t* class_name, const wchar_t* text, DWORD style, const RECT& rect, CWnd* parent,
                  UINT id) {
  return CreateEx(0, class_name, text, style, rect, parent, id);
}

BOOL CWnd::CreateEx(DWORD ex_style, const wchar_t* class_name, const wchar_t* text, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id) {
  // One object stands for at most one window, so a second creation is refused while the first is
  // held.
  if (m_hWnd) return FALSE;
  HWND h = vtl::afx::CreateWindowRecord(class_name ? class_name : L"", text ? text : L"", style, ex_style, rect,
                                        parent ? parent->m_hWnd : nullptr, id, this);
  return h ? TRUE : FALSE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

// Binds this object to an existing window. It refuses an unknown handle, an object that already
// has a window and a window that already has an object. A facade is no obstacle, since FromHandle
// looks at the bound object first.
BOOL CWnd::SubclassWindow(HWND h) {
  Window* w = Find(h);
  if (!w || m_hWnd || w->object) return FALSE;
  w->object = this;
  m_hWnd = h;
  // Called after both links are set, so an override can already use m_hWnd and send messages to
  // the window.
  WndAccess::PreSubclassWindow(this);
  return TRUE;
}

// GetDlgItem may return a facade here; only its handle is used, and the window is then bound to
// this object instead.
BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  CWnd* item = parent ? parent->GetDlgItem(static_cast<int>(id)) : nullptr;
  return item ? SubclassWindow(item->m_hWnd) : FALSE;
}

// Breaks the link in both directions but keeps the window alive and returns its handle. With
// m_hWnd null, the destructor no longer destroys that window.
HWND CWnd::UnsubclassWindow() {
  HWND h = m_hWnd;
  if (Window* w = Find(h); w && w->object == this) w->object = nullptr;
  m_hWnd = nullptr;
  return h;
}
// Binds under the same conditions as SubclassWindow, but without calling PreSubclassWindow.
BOOL CWnd::Attach(HWND h) {
  Window* w = Find(h);
  if (!w || m_hWnd || w->object) return FALSE;
  w->object = this;
  m_hWnd = h;
  return TRUE;
}
HWND CWnd::Detach() { return UnsubclassWindow(); }

// An object without a window still runs its own message map directly; whatever the map leaves
// unhandled then yields 0 from DefWindowProc.
LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (m_hWnd) return ::SendMessage(m_hWnd, message, wparam, lparam);
  return WindowProc(message, wparam, lparam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return m_hWnd ? ::PostMessage(m_hWnd, message, wparam, lparam) : FALSE;
}

// Timers live in the queue the window's record points to, guarded by that queue's mutex. Window
// and id together name a timer: setting id 1 to 500 ms and then to 100 ms leaves one timer, due
// 100 ms after the second call. The third argument is ignored.
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse_ms, void*) {
  Window* w = Find(m_hWnd);
  if (!w) return 0;
  auto& q = *w->queue;
  std::lock_guard<std::mutex> l(q.mu);
  const auto due = vtl::afx::Clock::now() + std::chrono::milliseconds(elapse_ms);
  for (auto& t : q.timers)
    if (t.h == m_hWnd && t.id == id) {
      t.ms = elapse_ms;
      t.due = due;
      return id;
    }
  q.timers.push_back({m_hWnd, id, elapse_ms, due});
  // Both the condition variable and the backend are signalled, so a wait on either can take the
  // new due time into account.
  q.cv.notify_all();
  vtl::afx::CurrentBackend().Wake();
  return id;
}

// TRUE means a timer with this window and id was actually removed; an unknown id gives FALSE.
BOOL CWnd::KillTimer(UINT_PTR id) {
  Window* w = Find(m_hWnd);
  if (!w) return FALSE;
  auto& q = *w->queue;
  std::lock_guard<std::mutex> l(q.mu);
  return std::erase_if(q.timers, [&](const vtl::afx::ThreadQueue::Timer& t) { return t.h == m_hWnd && t.id == id; })
             ? TRUE
             : FALSE;
}

namespace {
// A private type, so that UpdateData catches only the failure raised by Fail and lets other
// exceptions pass through.
struct ExchangeFailed {};
}  // namespace

// Remembers the control being exchanged, which is where UpdateData puts the focus if the exchange
// then fails. An id without a control clears that memory, so no focus is moved.
HWND CDataExchange::PrepareCtrl(int id) {
  CWnd* item = m_pDlgWnd->GetDlgItem(id);
  m_hWndLastControl = item ? item->m_hWnd : nullptr;
  return m_hWndLastControl;
}

// Leaves the rest of DoDataExchange by exception, so it must be called beneath UpdateData, which
// turns it into a FALSE result.
void CDataExchange::Fail() { throw ExchangeFailed{}; }

// Runs the exchange in the direction given by the flag: TRUE reads the controls, FALSE fills them.
// Members already exchanged before a failure keep their new values; nothing is rolled back.
BOOL CWnd::UpdateData(BOOL save_and_validate) {
  if (!m_hWnd) return FALSE;
  CDataExchange dx(this, save_and_validate != FALSE);
  try {
    DoDataExchange(&dx);
  } catch (const ExchangeFailed&) {
    if (dx.m_hWndLastControl) {
      ::SetFocus(dx.m_hWndLastControl);
      wchar_t cls[16];
      // The buffer is compared only when a class name was written to it, as it starts
      // uninitialised. For an edit control the selection from 0 to -1 covers the whole text, so
      // the user can type over it.
      if (::GetClassName(dx.m_hWndLastControl, cls, 16) && std::wcscmp(cls, L"Edit") == 0)
        ::SendMessage(dx.m_hWndLastControl, EM_SETSEL, 0, -1);
    }
    return FALSE;
  }
  return TRUE;
}

namespace {
struct CurrentMessage {
  UINT m;
  WPARAM w;
  LPARAM l;
};
// One per thread, so windows handled on different threads do not disturb each other's current
// message.
thread_local CurrentMessage t_current{0, 0, 0};
}  // namespace

LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  // Handlers can send further messages, which nest inside this call. If a WM_SIZE handler sets a
  // text, the inner call replaces t_current, and Restore puts WM_SIZE back so that a later
  // Default() still passes on the right message. Being a destructor, it also runs when a handler
  // throws.
  const CurrentMessage previous = t_current;
  t_current = {message, wparam, lparam};
  struct Restore {
    CurrentMessage s;
    ~Restore() { t_current = s; }
  } restore{previous};
  LRESULT result = 0;
  // Handled is separate from the result: a handler that returns 0 still keeps the message from the
  // class procedure.
  if (OnWndMsg(message, wparam, lparam, &result)) return result;
  return DefWindowProc(message, wparam, lparam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  return m_hWnd ? vtl::afx::CallClassProc(m_hWnd, message, wparam, lparam) : 0;
}

// Passes on the message as it arrived, whatever the handler did to its own copies of the
// parameters.
LRESULT CWnd::Default() { return DefWindowProc(t_current.m, t_current.w, t_current.l); }

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// The base declines, which lets the parent go on with its own handling; control classes override
// this to take their notifications themselves.
BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

// A control's notification carries its handle in lparam, while menu and accelerator commands carry
// 0. The control's own object is asked first, and only then this window's map.
BOOL CWnd::OnCommand(WPARAM wparam, LPARAM lparam) {
  HWND control = reinterpret_cast<HWND>(lparam);
  if (control) {
    LRESULT r = 0;
    CWnd* child = FromHandlePermanent(control);
    if (child && child->OnChildNotify(WM_COMMAND, wparam, lparam, &r)) return TRUE;
  }
  // The high word is the notification code and the low word the id: 0x03000065 means code 0x300
  // from id 101.
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, HIWORD(wparam), LOWORD(wparam));
  if (!e) return FALSE;
  CallEntry(e, WM_COMMAND, wparam, lparam);
  return TRUE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lparam, LRESULT* result) {
  NMHDR* hdr = reinterpret_cast<NMHDR*>(lparam);
  if (!hdr) return FALSE;
  if (CWnd* child = FromHandlePermanent(hdr->hwndFrom); child && child->OnChildNotify(WM_NOTIFY, 0, lparam, result))
    return TRUE;
  // Entries are matched by the id of the window that sent the notification (0 for a tool tip).
  const UINT id = static_cast<UINT>(::GetDlgCtrlID(hdr->hwndFrom));
  bool handled = false;
  // This walks the entries itself instead of using FindEntry, because an AfxSig_NMHDR_EX handler
  // may return FALSE to pass the notification on to the next match, perhaps in a base class. A
  // handler of the plain form returns nothing and so ends the walk.
  ForEachEntry(GetMessageMap(), WM_NOTIFY, hdr->code, id, [&](const AFX_MSGMAP_ENTRY* e) {
    if (e->nSig == AfxSig_NMHDR_EX) {
      handled = (this->*As<BOOL (CCmdTarget::*)(UINT, NMHDR*, LRESULT*)>(e->pfn))(id, hdr, result) != FALSE;
    } else {
      (this->*As<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(hdr, result);
      handled = true;
    }
    return handled;
  });
  return handled ? TRUE : FALSE;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  *result = 0;
  if (message == WM_COMMAND) return OnCommand(wparam, lparam);
  if (message == WM_NOTIFY) return OnNotify(wparam, lparam, result);
  // One WM_CTLCOLOR entry serves the whole range of colour messages. The original number is still
  // passed to CallEntry, which derives the kind of control from it.
  if (IsCtlColor(message)) {
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_CTLCOLOR);
    if (!e) return FALSE;
    *result = CallEntry(e, message, wparam, lparam);
    return TRUE;
  }
  // Here the order is the reverse of OnCommand: this window's own entry wins, and the control's
  // object is asked only when there is none.
  if (message == WM_DRAWITEM || message == WM_MEASUREITEM) {
    if (const AFX_MSGMAP_ENTRY* e = FindEntry(message)) {
      *result = CallEntry(e, message, wparam, lparam);
      return TRUE;
    }
    // WM_DRAWITEM names the control's window, but WM_MEASUREITEM gives only its id in wparam, so
    // the child has to be looked up. A facade found that way is dropped by FromHandlePermanent
    // below.
    HWND item = message == WM_DRAWITEM ? reinterpret_cast<DRAWITEMSTRUCT*>(lparam)->hwndItem : nullptr;
    if (!item && message == WM_MEASUREITEM)
      item = GetDlgItem(static_cast<int>(wparam)) ? GetDlgItem(static_cast<int>(wparam))->m_hWnd : nullptr;
    CWnd* child = FromHandlePermanent(item);
    return child && child->OnChildNotify(message, wparam, lparam, result);
  }
  const AFX_MSGMAP_ENTRY* e = FindEntry(message);
  if (!e) return FALSE;
  *result = CallEntry(e, message, wparam, lparam);
  return TRUE;
}

// Unpacks wparam and lparam in the way nSig prescribes and calls the handler. The signature code
// must agree with the handler's real parameters, since As converts without checking. Handlers that
// return nothing give 0, except for the draw and measure forms, which give TRUE.
LRESULT CWnd::CallEntry(const AFX_MSGMAP_ENTRY* e, UINT message, WPARAM w, LPARAM l) {
  CCmdTarget* self = this;
  switch (e->nSig) {
    case AfxSig_lwl: return (self->*As<LRESULT (CCmdTarget::*)(WPARAM, LPARAM)>(e->pfn))(w, l);
    case AfxSig_vv: (self->*As<void (CCmdTarget::*)()>(e->pfn))(); return 0;
    case AfxSig_bD: return (self->*As<BOOL (CCmdTarget::*)(CDC*)>(e->pfn))(CDC::FromHandle(reinterpret_cast<HDC>(w)));
    // The third argument is the offset from the first colour message: WM_CTLCOLORSTATIC, 0x138,
    // less 0x132 gives 6, which is CTLCOLOR_STATIC.
    case AfxSig_hDWw:
      return reinterpret_cast<LRESULT>((self->*As<HBRUSH (CCmdTarget::*)(CDC*, CWnd*, UINT)>(e->pfn))(
          CDC::FromHandle(reinterpret_cast<HDC>(w)), FromHandle(reinterpret_cast<HWND>(l)),
          message - WM_CTLCOLORMSGBOX));
    case AfxSig_vptr: (self->*As<void (CCmdTarget::*)(UINT_PTR)>(e->pfn))(w); return 0;
    case AfxSig_scroll:
      (self->*As<void (CCmdTarget::*)(UINT, UINT, CScrollBar*)>(e->pfn))(LOWORD(w), HIWORD(w),
                                                                         FromHandle(reinterpret_cast<HWND>(l)));
      return 0;
    // The low word is the width and the high word the height: 0x00C80140 gives 320 by 200.
    case AfxSig_size:
      (self->*As<void (CCmdTarget::*)(UINT, int, int)>(e->pfn))(static_cast<UINT>(w), LOWORD(static_cast<UINT_PTR>(l)),
                                                                HIWORD(static_cast<UINT_PTR>(l)));
      return 0;
    // GET_X_LPARAM and GET_Y_LPARAM keep the sign, which LOWORD would lose: a low word of 0xFFFB
    // is -5, as happens when a captured mouse moves left of the window.
    case AfxSig_mouse:
      (self->*As<void (CCmdTarget::*)(UINT, CPoint)>(e->pfn))(static_cast<UINT>(w),
                                                              CPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)));
      return 0;
    case AfxSig_key:
      (self->*As<void (CCmdTarget::*)(UINT, UINT, UINT)>(e->pfn))(
          static_cast<UINT>(w), LOWORD(static_cast<UINT_PTR>(l)), HIWORD(static_cast<UINT_PTR>(l)));
      return 0;
    case AfxSig_vW: (self->*As<void (CCmdTarget::*)(CWnd*)>(e->pfn))(FromHandle(reinterpret_cast<HWND>(w))); return 0;
    case AfxSig_draw:
      (self->*As<void (CCmdTarget::*)(int, LPDRAWITEMSTRUCT)>(e->pfn))(static_cast<int>(w),
                                                                       reinterpret_cast<LPDRAWITEMSTRUCT>(l));
      return TRUE;
    case AfxSig_measure:
      (self->*As<void (CCmdTarget::*)(int, LPMEASUREITEMSTRUCT)>(e->pfn))(static_cast<int>(w),
                                                                          reinterpret_cast<LPMEASUREITEMSTRUCT>(l));
      return TRUE;
    case AfxSig_minmax:
      (self->*As<void (CCmdTarget::*)(MINMAXINFO*)>(e->pfn))(reinterpret_cast<MINMAXINFO*>(l));
      return 0;
    case AfxSig_uv: return (self->*As<UINT (CCmdTarget::*)()>(e->pfn))();
    case AfxSig_syscmd: (self->*As<void (CCmdTarget::*)(UINT, LPARAM)>(e->pfn))(static_cast<UINT>(w), l); return 0;
    case AfxSig_bb: return (self->*As<BOOL (CCmdTarget::*)(BOOL)>(e->pfn))(static_cast<BOOL>(w));
    case AfxSig_cmdui: (self->*As<void (CCmdTarget::*)(CCmdUI*)>(e->pfn))(reinterpret_cast<CCmdUI*>(l)); return 0;
    case AfxSig_hv: return reinterpret_cast<LRESULT>((self->*As<HCURSOR (CCmdTarget::*)()>(e->pfn))());
    // An unknown signature calls nothing and gives 0, yet OnWndMsg still reports the message as
    // handled because an entry was found.
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Tree, text, state.

CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

CWnd* CWnd::GetWindow(UINT command) const { return FromHandle(::GetWindow(m_hWnd, command)); }

CWnd* CWnd::GetTopLevelParent() const {
  HWND top = vtl::afx::TopLevelOf(m_hWnd);
  return top ? FromHandle(top) : nullptr;
}

// Searches direct children only and returns the first with this id, so duplicates further along
// are not reached. The result may be a facade.
CWnd* CWnd::GetDlgItem(int id) const {
  Window* w = Find(m_hWnd);
  if (!w) return nullptr;
  for (HWND c : w->children)
    if (Window* cw = Find(c); cw && static_cast<int>(cw->id) == id) return FromHandle(c);
  return nullptr;
}

int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
int CWnd::SetDlgCtrlID(int id) {
  Window* w = Find(m_hWnd);
  if (!w) return 0;
  const int old = static_cast<int>(w->id);
  w->id = static_cast<UINT>(id);
  return old;
}
DWORD CWnd::GetStyle() const {
  Window* w = Find(m_hWnd);
  return w ? w->style : 0;
}
DWORD CWnd::GetExStyle() const {
  Window* w = Find(m_hWnd);
  return w ? w->ex_style : 0;
}
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
  Window* w = Find(m_hWnd);
  if (!w) return FALSE;
  // Bits are removed before others are added, so a bit in both masks ends up set. FALSE means no
  // window or no change: style 5 with remove 1 and add 2 becomes 6, and the same call again
  // returns FALSE.
  const DWORD style = (w->style & ~remove) | add;
  if (style == w->style) return FALSE;
  w->style = style;
  vtl::afx::InvalidateTree(m_hWnd);
  return TRUE;
}
BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT) {
  Window* w = Find(m_hWnd);
  if (!w) return FALSE;
  const DWORD style = (w->ex_style & ~remove) | add;
  if (style == w->ex_style) return FALSE;
  w->ex_style = style;
  return TRUE;
}
CString CWnd::GetClassNameText() const {
  Window* w = Find(m_hWnd);
  return w ? CString(w->class_name) : CString();
}

// Flattens the dialog into one list of controls, finds the starting one and goes round the list to
// the next stop. Gives null when no control can take the focus.
CWnd* CWnd::GetNextDlgTabItem(CWnd* from, BOOL previous) const {
  if (!Find(m_hWnd)) return nullptr;
  // The dialog's controls in the walk's order, nested controls of child control dialogs in
  // their container's place; each says whether it is a stop now. Controls of a hidden or
  // disabled container are listed (the focus may still be on one) but are no stops.
  struct Entry {
    HWND h;
    bool stop;
  };
  std::vector<Entry> walk;
  std::function<void(HWND, bool)> collect = [&](HWND h, bool usable) {
    Window* w = Find(h);
    if (!w) return;
    const std::vector<HWND> order = w->z_order;
    for (HWND c : order) {
      Window* cw = Find(c);
      if (!cw) continue;
      // Usability passes down the tree, so a visible control inside a hidden or disabled container
      // is no stop.
      const bool shown = usable && (cw->style & WS_VISIBLE) && !(cw->style & WS_DISABLED);
      // A container marked WS_EX_CONTROLPARENT is replaced by its contents and is never a stop
      // itself.
      if (cw->ex_style & WS_EX_CONTROLPARENT)
        collect(c, shown);
      else
        walk.push_back({c, shown && (cw->style & WS_TABSTOP) != 0});
    }
  };
  collect(m_hWnd, true);
  const size_t n = walk.size();
  if (n == 0) return nullptr;
  const HWND start = from ? from->m_hWnd : nullptr;
  size_t at = n;
  for (size_t i = 0; i < n; ++i)
    if (walk[i].h == start) at = i;
  // From nowhere in the walk: the first stop (the last, going back).
  if (at == n) at = previous ? 0 : n - 1;
  // Adding n before subtracting keeps the unsigned index from wrapping below zero: with n 4, going
  // back from 0 gives (0 + 4 - 1) % 4 = 3. The last step returns to the start, so a lone stop
  // finds itself.
  for (size_t step = 1; step <= n; ++step) {
    const size_t i = previous ? (at + n - step) % n : (at + step) % n;
    if (walk[i].stop) return FromHandle(walk[i].h);
  }
  return nullptr;
}

void CWnd::SetWindowText(const wchar_t* text) {
  SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : L""));
}

int CWnd::GetWindowText(CString& text) const {
  CWnd* self = const_cast<CWnd*>(this);
  const int n = static_cast<int>(self->SendMessage(WM_GETTEXTLENGTH));
  // One more character than the reported length leaves room for the terminator. The buffer is then
  // cut to the count actually copied, which may be smaller.
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  const int got = static_cast<int>(self->SendMessage(WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data())));
  buf.resize(static_cast<size_t>(std::max(0, got)));
  text = CString(std::move(buf));
  return text.GetLength();
}

int CWnd::GetWindowTextLength() const {
  return static_cast<int>(const_cast<CWnd*>(this)->SendMessage(WM_GETTEXTLENGTH));
}

void CWnd::SetDlgItemText(int id, const wchar_t* text) {
  if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}
int CWnd::GetDlgItemText(int id, CString& text) const {
  CWnd* item = GetDlgItem(id);
  if (!item) {
    text.Empty();
    return 0;
  }
  return item->GetWindowText(text);
}
// The flag decides how the same bits are written: 0xFFFFFFFF becomes -1 when signed and 4294967295
// when not.
void CWnd::SetDlgItemInt(int id, UINT value, BOOL is_signed) {
  CString s;
  if (is_signed)
    s.Format(L"%d", static_cast<int>(value));
  else
    s.Format(L"%u", value);
  SetDlgItemText(id, s);
}
UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL is_signed) const {
  CString s;
  GetDlgItemText(id, s);
  s.Trim();
  wchar_t* end = nullptr;
  // wcstoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise spoil the test below.
  errno = 0;
  const long long v = std::wcstoll(s.GetString(), &end, 10);
  // The whole trimmed text must be a number within range: " 42 " gives 42, while "12a" fails
  // because parsing stops at the a. Empty text needs its own test, since end then already points
  // at the terminator. A failure returns 0, so only translated tells it from a real zero.
  const bool ok = !s.IsEmpty() && end && *end == L'\0' && errno == 0 &&
                  (is_signed ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX));
  if (translated) *translated = ok ? TRUE : FALSE;
  return ok ? static_cast<UINT>(v) : 0;
}
void CWnd::CheckDlgButton(int id, UINT check) { SendDlgItemMessage(id, BM_SETCHECK, check); }
UINT CWnd::IsDlgButtonChecked(int id) const {
  return static_cast<UINT>(const_cast<CWnd*>(this)->SendDlgItemMessage(id, BM_GETCHECK));
}
LRESULT CWnd::SendDlgItemMessage(int id, UINT message, WPARAM wparam, LPARAM lparam) {
  CWnd* item = GetDlgItem(id);
  return item ? item->SendMessage(message, wparam, lparam) : 0;
}
void CWnd::SetFont(CFont* font, BOOL redraw) {
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->GetSafeHandle() : nullptr), redraw);
}
CFont* CWnd::GetFont() const {
  HFONT f = reinterpret_cast<HFONT>(const_cast<CWnd*>(this)->SendMessage(WM_GETFONT));
  return f ? CFont::FromHandle(f) : nullptr;
}

BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }

BOOL CWnd::IsIconic() const {
  Window* w = Find(m_hWnd);
  return w && (w->style & WS_MINIMIZE) ? TRUE : FALSE;
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
  return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

HICON CWnd::GetIcon(BOOL big) const {
  return reinterpret_cast<HICON>(const_cast<CWnd*>(this)->SendMessage(WM_GETICON, big ? ICON_BIG : ICON_SMALL));
}

// Returns whether the window was visible before, not whether the call succeeded. Minimising and
// visibility are separate style bits, and either can change without the other.
BOOL CWnd::ShowWindow(int command) {
  Window* w = Find(m_hWnd);
  if (!w) return FALSE;
  const BOOL was = (w->style & WS_VISIBLE) ? TRUE : FALSE;
  const bool show = command != SW_HIDE;
  // Minimised stays so while the window is only shown without activation, or hidden.
  const bool was_minimised = (w->style & WS_MINIMIZE) != 0;
  const bool minimised = command == SW_MINIMIZE || (was_minimised && (command == SW_SHOWNA || command == SW_HIDE));
  if (minimised != was_minimised) {
    w->style = minimised ? (w->style | WS_MINIMIZE) : (w->style & ~WS_MINIMIZE);
    // Only the minimised bit changed, so the window is repainted and the backend told, but no
    // WM_SHOWWINDOW is sent and the focus and activation stay as they are.
    if (show == (was != FALSE)) {
      vtl::afx::InvalidateTree(m_hWnd);
      if (!w->parent) vtl::afx::CurrentBackend().WindowChanged(m_hWnd);
      return was;
    }
  }
  if (show == (was != FALSE)) return was;
  if (show)
    w->style |= WS_VISIBLE;
  else
    w->style &= ~WS_VISIBLE;
  // Sent after the style bit has changed, so a handler that asks IsWindowVisible sees the new
  // state.
  SendMessage(WM_SHOWWINDOW, show, 0);
  if (!show) {
    // Climbs from the focused window through its parents; if this window is on the way, the focus
    // lies inside what is being hidden and is dropped.
    HWND focus = ::GetFocus();
    for (HWND f = focus; f; f = ::GetParent(f) == f ? nullptr : (Find(f) ? Find(f)->parent : nullptr))
      if (f == m_hWnd) {
        ::SetFocus(nullptr);
        break;
      }
  }
  // Hiding a child uncovers what lies behind it, so the parent's tree is repainted and not just
  // the child's.
  if (Window* p = Find(w->parent))
    vtl::afx::InvalidateTree(p->handle);
  else
    vtl::afx::InvalidateTree(m_hWnd);
  if (!w->parent) {
    vtl::afx::CurrentBackend().WindowChanged(m_hWnd);
    if (!show)
      vtl::afx::TopLevelGoing(m_hWnd);
    else if (command != SW_SHOWNA && vtl::afx::ActivatesWhenShown(m_hWnd))
      vtl::afx::ActivateTop(m_hWnd);
  }
  return was;
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
  SetWindowPos(nullptr, x, y, width, height, SWP_NOZORDER | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  Window* w = Find(m_hWnd);
  if (!w) return FALSE;
  // The stacking among siblings: none given puts the window on top; a sibling, directly
  // beneath that sibling. Both orders of the parent's children follow: the painting order (the
  // last is on top, painted last and hit first) and the platform's (the first is on top), which
  // the keyboard's Tab walks.
  bool restacked = false;
  if (!(flags & SWP_NOZORDER))
    if (Window* parent = Find(w->parent)) {
      // With children [A, B, C], C on top, placing A beneath C gives [B, A, C], while z_order goes
      // from [C, B, A] to [C, A, B]. A window given as after that is not a sibling is not found,
      // and the window goes on top in both lists.
      const HWND above = after ? after->GetSafeHwnd() : nullptr;
      std::vector<HWND>& paint = parent->children;
      const std::vector<HWND> before = paint;
      std::erase(paint, m_hWnd);
      auto at = above ? std::find(paint.begin(), paint.end(), above) : paint.end();
      paint.insert(at, m_hWnd);
      restacked = paint != before;
      std::vector<HWND>& z = parent->z_order;
      std::erase(z, m_hWnd);
      auto below = above ? std::find(z.begin(), z.end(), above) : z.end();
      z.insert(below == z.end() ? z.begin() : below + 1, m_hWnd);
    }
  CRect r = w->rect;
  if (!(flags & SWP_NOMOVE)) r.MoveToXY(x, y);
  if (!(flags & SWP_NOSIZE)) {
    r.right = r.left + std::max(0, cx);
    r.bottom = r.top + std::max(0, cy);
  }
  // Both flags are taken before the record is overwritten. moved is true for any change of the
  // rectangle, including one of size alone.
  const bool resized = r.Width() != w->rect.Width() || r.Height() != w->rect.Height();
  const bool moved = !(r == w->rect);
  w->rect = r;
  // Only a top-level window's surface is resized, and this happens before WM_SHOWWINDOW or WM_SIZE
  // can reach a handler.
  if (!w->parent && resized) w->surface.Resize(r.Width(), r.Height());
  if (flags & SWP_SHOWWINDOW) ShowWindow(SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(SW_HIDE);
  // WM_SIZE carries the client size, not the outer one, and is sent even with SWP_NOREDRAW, since
  // that flag concerns painting only.
  if (resized) {
    const CSize client = vtl::afx::ClientSize(m_hWnd);
    SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.cx, client.cy));
  }
  // The handlers called above may have destroyed the window, so the record is looked up again and
  // the earlier pointer is no longer used.
  if (Window* again = Find(m_hWnd);
      again && (moved || restacked || (flags & SWP_FRAMECHANGED)) && !(flags & SWP_NOREDRAW)) {
    vtl::afx::InvalidateTree(again->parent ? again->parent : m_hWnd);
    if (!again->parent) vtl::afx::CurrentBackend().WindowChanged(m_hWnd);
  }
  return TRUE;
}

void CWnd::GetWindowRect(RECT* r) const {
  Window* w = Find(m_hWnd);
  if (!w) {
    *r = RECT{};
    return;
  }
  // A top-level rectangle is already in screen coordinates, while a child's position must be built
  // up from its top-level window. With the top at (100, 50) and the child 80 by 20 at (10, 30)
  // within it, the result is (110, 80, 190, 100).
  if (!w->parent) {
    *r = w->rect;
    return;
  }
  HWND top = vtl::afx::TopLevelOf(m_hWnd);
  const CPoint o = vtl::afx::OriginInTop(m_hWnd);
  const CRect t = Find(top)->rect;
  *r = CRect(t.left + o.x, t.top + o.y, t.left + o.x + w->rect.Width(), t.top + o.y + w->rect.Height());
}

void CWnd::GetClientRect(RECT* r) const {
  const CSize size = vtl::afx::ClientSize(m_hWnd);
  *r = CRect(0, 0, size.cx, size.cy);
}

namespace {
// The client area's top-left corner in screen coordinates.
CPoint ClientOrigin(HWND h) {
  Window* top = Find(vtl::afx::TopLevelOf(h));
  // An unknown window counts as having its origin at (0, 0), so the conversions below leave their
  // coordinates unchanged.
  if (!top) return CPoint(0, 0);
  const CPoint o = vtl::afx::OriginInTop(h);
  return CPoint(top->rect.left + o.x, top->rect.top + o.y);
}
}  // namespace

// With the client origin at (110, 80), the screen point (115, 90) becomes (5, 10). ClientToScreen
// adds the same origin back.
void CWnd::ScreenToClient(POINT* p) const {
  const CPoint o = ClientOrigin(m_hWnd);
  p->x -= o.x;
  p->y -= o.y;
}
void CWnd::ScreenToClient(RECT* r) const {
  const CPoint o = ClientOrigin(m_hWnd);
  static_cast<CRect*>(r)->OffsetRect(-o.x, -o.y);
}
void CWnd::ClientToScreen(POINT* p) const {
  const CPoint o = ClientOrigin(m_hWnd);
  p->x += o.x;
  p->y += o.y;
}
void CWnd::ClientToScreen(RECT* r) const {
  const CPoint o = ClientOrigin(m_hWnd);
  static_cast<CRect*>(r)->OffsetRect(o.x, o.y);
}

CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
CWnd* CWnd::GetCapture() { return FromHandle(::GetCapture()); }
BOOL CWnd::SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
void CWnd::Invalidate(BOOL) { vtl::afx::InvalidateTree(m_hWnd); }
// The rectangle is ignored and the whole window is marked for painting, just as in Invalidate.
void CWnd::InvalidateRect(const RECT*, BOOL) { vtl::afx::InvalidateTree(m_hWnd); }
// PaintPending is given no handle, so the request is not narrowed to this window.
void CWnd::UpdateWindow() { vtl::afx::PaintPending(); }
int CWnd::SetWindowRgn(HRGN region, BOOL redraw) {
  Window* w = Find(m_hWnd);
  if (!w) return 0;
  // The window keeps its own copy: the caller's region may go as soon as this returns.
  std::vector<RECT> rectangles;
  // A null region skips the copy and leaves the list empty with has_region false, which removes an
  // earlier shape.
  w->has_region = region && vtl::afx::RegionRectangles(region, &rectangles);
  w->region = std::move(rectangles);
  if (!w->parent) vtl::afx::CurrentBackend().WindowShaped(m_hWnd);
  if (redraw) Invalidate();
  return 1;
}
BOOL CWnd::EnableToolTips(BOOL enable) {
  Window* w = Find(m_hWnd);
  if (!w) return FALSE;
  w->tooltips = enable != FALSE;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Control wrappers.

BOOL CButton::OnChildNotify(UINT message, WPARAM, LPARAM lparam, LRESULT* result) {
  // Reached from the parent's OnWndMsg when the parent's map has no WM_DRAWITEM entry. DrawItem
  // does the painting, and the TRUE result goes back as the answer to the message.
  if (message != WM_DRAWITEM) return FALSE;
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lparam));
  *result = TRUE;
  return TRUE;
}

BOOL CComboBox::OnChildNotify(UINT message, WPARAM, LPARAM lparam, LRESULT* result) {
  // Unlike a button, a combo box also answers for its item sizes. WM_MEASUREITEM gets here only if
  // this object is already bound to the control when the message arrives.
  if (message == WM_DRAWITEM)
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lparam));
  else if (message == WM_MEASUREITEM)
    MeasureItem(reinterpret_cast<LPMEASUREITEMSTRUCT>(lparam));
  else
    return FALSE;
  *result = TRUE;
  return TRUE;
}

BOOL CTabCtrl::OnChildNotify(UINT message, WPARAM, LPARAM lparam, LRESULT* result) {
  if (message != WM_DRAWITEM) return FALSE;
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lparam));
  *result = TRUE;
  return TRUE;
}

void CEdit::GetSel(int& start, int& end) const {
  const LRESULT r = const_cast<CEdit*>(this)->SendMessage(EM_GETSEL);
  // Both ends of the selection come packed in one value: 0x00050002 means a start of 2 and an end
  // of 5.
  start = LOWORD(static_cast<UINT_PTR>(r));
  end = HIWORD(static_cast<UINT_PTR>(r));
}

namespace {
CString ItemText(CWnd* w, UINT len_message, UINT text_message, int index) {
  const LRESULT n = w->SendMessage(len_message, static_cast<WPARAM>(index));
  // A negative length is the control's error answer, for instance for an index out of range, and
  // gives an empty string without asking for the text.
  if (n < 0) return CString();
  // The text message writes a terminator after the n characters, so the buffer needs one more
  // place, which is cut off again afterwards.
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  w->SendMessage(text_message, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(static_cast<size_t>(n));
  return CString(std::move(buf));
}
}  // namespace

void CComboBox::GetLBText(int index, CString& text) const {
  text = ItemText(const_cast<CComboBox*>(this), CB_GETLBTEXTLEN, CB_GETLBTEXT, index);
}
void CListBox::GetText(int index, CString& text) const {
  text = ItemText(const_cast<CListBox*>(this), LB_GETTEXTLEN, LB_GETTEXT, index);
}

void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const {
  const_cast<CSpinButtonCtrl*>(this)->SendMessage(UDM_GETRANGE32, reinterpret_cast<WPARAM>(&lower),
                                                  reinterpret_cast<LPARAM>(&upper));
}
// The position is the return value, while the error flag is written by the control through the
// pointer passed in lparam.
int CSpinButtonCtrl::GetPos32(BOOL* error) const {
  return static_cast<int>(
      const_cast<CSpinButtonCtrl*>(this)->SendMessage(UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(error)));
}

LONG CTabCtrl::InsertItem(int index, const wchar_t* text) {
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = const_cast<wchar_t*>(text);
  return static_cast<LONG>(SendMessage(TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
}
BOOL CTabCtrl::GetItemRect(int index, RECT* r) const {
  return static_cast<BOOL>(const_cast<CTabCtrl*>(this)->SendMessage(TCM_GETITEMRECT, static_cast<WPARAM>(index),
                                                                    reinterpret_cast<LPARAM>(r)));
}
CString CTabCtrl::GetItemText(int index) const {
  // Starts zeroed, so a call that writes nothing gives an empty string. The size of 256 includes
  // the terminator, which leaves at most 255 characters of a longer label.
  wchar_t buf[256] = {};
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = buf;
  item.cchTextMax = 256;
  const_cast<CTabCtrl*>(this)->SendMessage(TCM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
  return CString(buf);
}

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD style) {
  // The parent must already have its window, so a tool tip cannot be made before the dialog or
  // frame it serves.
  if (!parent || !parent->m_hWnd) return FALSE;
  if (!CWnd::CreateEx(0, L"tooltips_class32", L"", WS_POPUP | style, CRect(), parent, 0)) return FALSE;
  return TRUE;
}
BOOL CToolTipCtrl::AddTool(CWnd* tool, const wchar_t*) {
  Window* w = Find(m_hWnd);
  if (!w || !tool || !Find(tool->m_hWnd)) return FALSE;
  // Keeps the tool's window handle rather than the CWnd, so a short-lived wrapper may be passed.
  // The text argument is not used, and adding the same tool twice lists it twice.
  w->tools.push_back(tool->m_hWnd);
  return TRUE;
}
// Has no effect: the tool tip's state is the same whichever value is passed.
void CToolTipCtrl::Activate(BOOL) {}
