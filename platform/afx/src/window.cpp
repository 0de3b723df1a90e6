// The window table, the message queues, dispatch, painting and input.
#include <algorithm>
#include <atomic>
#include <cwchar>
#include <utility>

#include "core.h"

namespace vtl::afx {
namespace {

class NullBackendImpl final : public Backend {
 public:
  bool RunsModalLoops() const override { return false; }
};
std::atomic<Backend*> g_backend{nullptr};

// Handles: slot index + 1 in the low 32 bits, the slot's generation above, so that a handle of
// a destroyed window never names the window that reuses its slot.
struct Slot {
  std::unique_ptr<Window> window;
  uint32_t generation = 1;
};
std::mutex g_table_mu;
std::vector<Slot> g_slots;
// The layer's own messages, handled where the thread takes them from its queue: a tool tip's
// timer (wParam 0: show, 1: hide), and a top-level window that went from the screen.
constexpr UINT kToolTipTimer = WM_USER + 0x7F01, kWindowGone = WM_USER + 0x7F02;
// FlashWindowEx asked on another thread than the window's: its flags, carried out there.
constexpr UINT kFlashRequest = WM_USER + 0x7F03;
std::vector<size_t> g_free;
std::vector<HWND> g_top_levels;

HWND MakeHandle(size_t index, uint32_t generation) {
  return reinterpret_cast<HWND>((static_cast<uintptr_t>(generation) << 32) | (index + 1));
}
bool SplitHandle(HWND h, size_t* index, uint32_t* generation) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if ((v & 0xFFFFFFFFu) == 0) return false;
  *index = (v & 0xFFFFFFFFu) - 1;
  *generation = static_cast<uint32_t>(v >> 32);
  return true;
}

}  // namespace

struct SentCall {
  MSG msg;
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;
};

int Backend::MessageBox(HWND, const std::wstring&, const std::wstring&, UINT type) {
  switch (type & 0xF) {
    case MB_YESNO: return IDYES;
    default: return IDOK;
  }
}

Backend& NullBackend() {
  static NullBackendImpl null;
  return null;
}
Backend& CurrentBackend() {
  Backend* b = g_backend.load();
  return b ? *b : NullBackend();
}
Backend* SetBackend(Backend* backend) {
  Backend* previous = g_backend.exchange(backend);
  return previous ? previous : &NullBackend();
}

ThreadQueue::~ThreadQueue() {
  // Nobody will handle what is still waiting: release the senders with 0.
  for (auto& call : sent) {
    std::lock_guard<std::mutex> l(call->sender->mu);
    call->done = true;
    call->sender->cv.notify_all();
  }
}

std::shared_ptr<ThreadQueue> ThisQueue() {
  thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
  return queue;
}

Window* Find(HWND h) {
  size_t index;
  uint32_t generation;
  if (!SplitHandle(h, &index, &generation)) return nullptr;
  std::lock_guard<std::mutex> l(g_table_mu);
  if (index >= g_slots.size() || g_slots[index].generation != generation) return nullptr;
  Window* w = g_slots[index].window.get();
  return w;
}

namespace {

std::shared_ptr<ThreadQueue> QueueOf(HWND h) {
  size_t index;
  uint32_t generation;
  if (!SplitHandle(h, &index, &generation)) return nullptr;
  std::lock_guard<std::mutex> l(g_table_mu);
  if (index >= g_slots.size() || g_slots[index].generation != generation || !g_slots[index].window) return nullptr;
  return g_slots[index].window->queue;
}

void Wake(ThreadQueue& q) {
  q.cv.notify_all();
  CurrentBackend().Wake();
}

// Appends messages to a thread's queue together (no other thread's post comes between them)
// and wakes the thread.
void Enqueue(ThreadQueue& q, const MSG* messages, size_t n) {
  {
    std::lock_guard<std::mutex> l(q.mu);
    q.posted.insert(q.posted.end(), messages, messages + n);
  }
  Wake(q);
}

void ForEachPreOrder(HWND h, const std::function<void(Window*)>& f) {
  Window* w = Find(h);
  if (!w) return;
  f(w);
  const std::vector<HWND> children = w->children;
  for (HWND c : children) ForEachPreOrder(c, f);
}

bool IsVisibleChain(HWND h) {
  for (Window* w = Find(h); w; w = Find(w->parent))
    if (!(w->style & WS_VISIBLE)) return false;
  return true;
}

void ChangedTop(HWND h) {
  Window* w = Find(h);
  if (w && !w->parent) CurrentBackend().WindowChanged(h);
}

}  // namespace

HWND TopLevelOf(HWND h) {
  Window* w = Find(h);
  while (w && w->parent) w = Find(w->parent);
  return w ? w->handle : nullptr;
}

CPoint OriginInTop(HWND h) {
  CPoint p;
  Window* w = Find(h);
  for (; w && w->parent; w = Find(w->parent)) {
    p.x += w->rect.left;
    p.y += w->rect.top;
  }
  if (w) p.y += NonClientTop(w->handle);
  return p;
}

int NonClientTop(HWND h) {
  Window* w = Find(h);
  if (!w || w->parent || !w->menu || !CMenu::FromHandle(w->menu)) return 0;
  return std::min<int>(kMenuBarHeight, std::max(0, static_cast<int>(w->rect.Height())));
}

CSize ClientSize(HWND h) {
  Window* w = Find(h);
  if (!w) return CSize(0, 0);
  return CSize(w->rect.Width(), w->rect.Height() - NonClientTop(h));
}

CRect VisibleInTop(HWND h) {
  Window* w = Find(h);
  if (!w) return CRect();
  CPoint o = OriginInTop(h);
  const CSize size = ClientSize(h);
  CRect r(o.x, o.y, o.x + size.cx, o.y + size.cy);
  if (w->parent) {
    CRect parent = VisibleInTop(w->parent);
    r.IntersectRect(r, parent);
  }
  return r;
}

HWND CreateWindowRecord(const std::wstring& class_name, const std::wstring& text, DWORD style, DWORD ex_style,
                        const RECT& rect, HWND parent, UINT id, CWnd* object) {
  Window* parent_window = parent ? Find(parent) : nullptr;
  if ((style & WS_CHILD) && !parent_window) return nullptr;
  if (!(style & WS_CHILD)) parent_window = nullptr;  // a pop-up is top-level; parent is its owner
  auto window = std::make_unique<Window>();
  Window* w = window.get();
  HWND h;
  {
    std::lock_guard<std::mutex> l(g_table_mu);
    size_t index;
    if (!g_free.empty()) {
      index = g_free.back();
      g_free.pop_back();
    } else {
      index = g_slots.size();
      g_slots.emplace_back();
    }
    h = MakeHandle(index, g_slots[index].generation);
    w->handle = h;
    g_slots[index].window = std::move(window);
    if (!parent_window) g_top_levels.push_back(h);
  }
  w->class_name = class_name;
  w->text = text;
  w->style = style;
  w->ex_style = ex_style;
  w->id = id;
  w->rect = rect;
  w->queue = ThisQueue();
  w->proc = MakeClassProc(class_name);
  if (parent_window) {
    w->parent = parent;
    parent_window->children.push_back(h);
    parent_window->z_order.push_back(h);
    w->font = parent_window->font;
  } else {
    w->owner = parent;
    w->surface.Resize(std::max(0, w->rect.Width()), std::max(0, w->rect.Height()));
  }
  if (object) {
    w->object = object;
    object->m_hWnd = h;
  }
  CurrentBackend().WindowCreated(h);
  Dispatch(h, WM_CREATE, 0, 0);
  if (!Find(h)) return nullptr;
  const CSize client = ClientSize(h);
  Dispatch(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.cx, client.cy));
  if ((style & WS_VISIBLE) && ActivatesWhenShown(h)) ActivateTop(h);
  InvalidateTree(h);
  return h;
}

LRESULT Dispatch(HWND h, UINT message, WPARAM w, LPARAM l) {
  Window* win = Find(h);
  if (!win) return 0;
  if (win->object) return win->object->WindowProc(message, w, l);
  return CallClassProc(h, message, w, l);
}

LRESULT CallClassProc(HWND h, UINT message, WPARAM w, LPARAM l) {
  Window* win = Find(h);
  if (!win) return 0;
  if (win->proc) return win->proc->Proc(h, message, w, l);
  return PlainWindowProc(h, message, w, l);
}

HFONT FontOf(HWND h) {
  Window* w = Find(h);
  return w && w->font ? w->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void FillWith(CDC* dc, const RECT& r, HBRUSH brush) { dc->FillRect(&r, CBrush::FromHandle(brush)); }

HBRUSH RequestColors(HWND control, UINT message, CDC* dc, HWND to) {
  Window* w = Find(control);
  if (!w) return static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  dc->SelectObject(CFont::FromHandle(FontOf(control)));
  const bool dialog = message == WM_CTLCOLORDLG;
  HWND target = to ? to : (dialog ? control : w->parent);
  // Defaults first, as the platform sets them before it asks.
  const bool window_like = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
  dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
  dc->SetBkColor(GetSysColor(window_like ? COLOR_WINDOW : COLOR_BTNFACE));
  dc->SetBkMode(OPAQUE);
  HBRUSH brush = target ? reinterpret_cast<HBRUSH>(Dispatch(target, message, reinterpret_cast<WPARAM>(dc->GetSafeHdc()),
                                                            reinterpret_cast<LPARAM>(control)))
                        : nullptr;
  if (!brush) {
    static CBrush window_brush(GetSysColor(COLOR_WINDOW)), face_brush(GetSysColor(COLOR_BTNFACE));
    brush = window_like ? window_brush.GetSafeHandle() : face_brush.GetSafeHandle();
  }
  return brush;
}

LRESULT PlainWindowProc(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  Window* w = Find(h);
  if (!w) return 0;
  switch (message) {
    case WM_SETTEXT: {
      const wchar_t* text = reinterpret_cast<const wchar_t*>(lparam);
      w->text = text ? text : L"";
      InvalidateTree(h);
      ChangedTop(h);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (wparam == 0 || !lparam) return 0;
      wchar_t* out = reinterpret_cast<wchar_t*>(lparam);
      const size_t n = std::min(w->text.size(), static_cast<size_t>(wparam) - 1);
      std::wmemcpy(out, w->text.data(), n);
      out[n] = L'\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wparam);
      if (lparam) InvalidateTree(h);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(w->font);
    case WM_SETICON: {
      HICON& icon = wparam == ICON_BIG ? w->icon_big : w->icon_small;
      const HICON previous = std::exchange(icon, reinterpret_cast<HICON>(lparam));
      if (!w->parent && previous != icon) CurrentBackend().WindowIconChanged(h);
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: return reinterpret_cast<LRESULT>(wparam == ICON_BIG ? w->icon_big : w->icon_small);
    case WM_QUERYDRAGICON:  // no drag picture of its own: the caller uses the class's
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      // Not handled here: the caller keeps the defaults it set before asking.
      return 0;
    case WM_ERASEBKGND: {
      CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(wparam));
      if (!dc) return 0;
      CRect r(0, 0, w->rect.Width(), w->rect.Height());
      HBRUSH brush = RequestColors(h, WM_CTLCOLORDLG, dc);
      FillWith(dc, r, brush);
      return 1;
    }
    case WM_PAINT: {
      CPaintDC dc(CWnd::FromHandle(h));
      return 0;
    }
    case WM_NCPAINT: PaintNonClient(h); return 0;
    case WM_NCACTIVATE: PaintNonClient(h); return TRUE;
    case WM_CLOSE: DestroyWindow(h); return 0;
    default: return 0;  // notifications, commands and owner drawing included
  }
}

void InvalidateTree(HWND h) {
  ForEachPreOrder(h, [](Window* w) {
    w->invalid = true;
    w->erase = true;
  });
  if (Window* w = Find(h)) w->queue->paint_pending = true;
}

namespace {
// A window's painting covers what lies under its rectangle, siblings included; those above it
// (made later, or raised) are painted again over it, so what it drew stays beneath them as
// when it clips its siblings. The same for the siblings above each of its ancestors.
void RepaintSiblingsAbove(HWND h, const CRect& painted) {
  for (Window* w = Find(h); w && w->parent; w = Find(w->parent)) {
    Window* p = Find(w->parent);
    if (!p) return;
    auto it = std::find(p->children.begin(), p->children.end(), w->handle);
    if (it == p->children.end()) continue;
    for (++it; it != p->children.end(); ++it) {
      Window* s = Find(*it);
      if (!s || s->invalid || !(s->style & WS_VISIBLE)) continue;
      CRect overlap;
      if (overlap.IntersectRect(VisibleInTop(*it), painted)) InvalidateTree(*it);
    }
  }
}
}  // namespace

void PaintPending() {
  std::shared_ptr<ThreadQueue> q = ThisQueue();
  if (!q->paint_pending) return;
  q->paint_pending = false;
  for (HWND top : TopLevelWindows()) {
    Window* t = Find(top);
    if (!t || t->queue != q) continue;
    // Only the painted windows' parts of the surface go to the backend: a video window's
    // frame must not make it show the whole top-level window again.
    CRect damaged(0, 0, 0, 0);
    if (t->invalid || t->menu_invalid) {
      // The frame first, as the platform sends WM_NCPAINT before the client area's WM_PAINT.
      t->menu_invalid = false;
      Dispatch(top, WM_NCPAINT, 1, 0);
      if (!Find(top)) continue;
      damaged = CRect(0, 0, t->rect.Width(), NonClientTop(top));
    }
    // A minimised window shows no controls: only its own painting (its icon) until restored.
    const bool minimised = (t->style & WS_MINIMIZE) != 0;
    ForEachPreOrder(top, [&](Window* w) {
      if (!w->invalid || (minimised && w->handle != top)) return;
      w->invalid = false;
      if (!IsVisibleChain(w->handle)) return;
      const HWND h = w->handle;
      Dispatch(h, WM_PAINT, 0, 0);
      const CRect r = Find(h) ? VisibleInTop(h) : CRect(0, 0, 0, 0);
      if (r.IsRectEmpty()) return;
      RepaintSiblingsAbove(h, r);
      if (damaged.IsRectEmpty()) {
        damaged = r;
      } else {
        damaged = CRect(std::min(damaged.left, r.left), std::min(damaged.top, r.top), std::max(damaged.right, r.right),
                        std::max(damaged.bottom, r.bottom));
      }
    });
    if (!damaged.IsRectEmpty() && Find(top)) CurrentBackend().SurfacePainted(top, damaged);
  }
}

void ActivateTop(HWND top) {
  ThreadQueue& q = *ThisQueue();
  // A window the user turns to no longer asks for attention.
  if (Window* w = Find(top); w && w->attention) {
    w->attention = false;
    CurrentBackend().WindowAttention(top, false);
  }
  if (q.active == top) return;
  const HWND was = std::exchange(q.active, top);
  for (const auto& [h, active] : {std::pair{was, FALSE}, std::pair{top, TRUE}}) {
    if (!Find(h)) continue;
    Dispatch(h, WM_NCACTIVATE, active, 0);
    if (Window* w = Find(h); w && NonClientTop(h) > 0)
      CurrentBackend().SurfacePainted(h, CRect(0, 0, w->rect.Width(), NonClientTop(h)));
  }
}

bool ActivatesWhenShown(HWND top) {
  Window* w = Find(top);
  if (!w || w->parent) return false;
  return w->class_name != L"#32768" && w->class_name != L"tooltips_class32" && w->class_name != L"ComboLBox";
}

void TopLevelGoing(HWND h) {
  Window* w = Find(h);
  if (!w || w->queue->active != h) return;
  w->queue->active = nullptr;
  if (Window* owner = Find(w->owner); owner && !owner->parent && (owner->style & WS_VISIBLE))
    ActivateTop(owner->handle);
}

void NotifyParent(HWND control, UINT code) {
  Window* w = Find(control);
  if (!w || !w->parent) return;
  Dispatch(w->parent, WM_COMMAND, MAKEWPARAM(w->id, code), reinterpret_cast<LPARAM>(control));
}

bool WalkPreTranslate(MSG* msg) {
  for (HWND h = msg->hwnd; h;) {
    Window* w = Find(h);
    if (!w) break;
    HWND up = w->parent;
    if (w->object && w->object->PreTranslateMessage(msg)) return true;
    h = up;
  }
  if (CWinApp* app = AfxGetApp()) return app->PreTranslateMessage(msg);
  return false;
}

void SetShiftState(bool down) { ThisQueue()->shift = down; }

// --------------------------------------------------------------------------------------------
// Queue and loop.

namespace {

// Handles sends from other threads waiting on this queue.
void HandleIncomingSends(ThreadQueue& q) {
  for (;;) {
    std::shared_ptr<SentCall> call;
    {
      std::lock_guard<std::mutex> l(q.mu);
      if (q.sent.empty()) return;
      call = q.sent.front();
      q.sent.pop_front();
    }
    const LRESULT r = Dispatch(call->msg.hwnd, call->msg.message, call->msg.wParam, call->msg.lParam);
    std::lock_guard<std::mutex> l(call->sender->mu);
    call->result = r;
    call->done = true;
    Wake(*call->sender);
  }
}

// The next posted message (input included) without waiting. False when none.
bool NextPosted(ThreadQueue& q, MSG* msg, bool remove) {
  std::lock_guard<std::mutex> l(q.mu);
  if (q.posted.empty()) return false;
  *msg = q.posted.front();
  if (remove) q.posted.pop_front();
  return true;
}

// A due timer's message (the window's or the tool tip's) without waiting; when none is due,
// false, with the time the next one falls due.
bool NextTimer(ThreadQueue& q, MSG* msg, bool remove, Clock::time_point* next_due) {
  std::lock_guard<std::mutex> l(q.mu);
  const Clock::time_point now = Clock::now();
  ThreadQueue::Timer* first = nullptr;
  for (auto& t : q.timers)
    if (!first || t.due < first->due) first = &t;
  if (first && first->due <= now) {
    *msg = MSG{first->h, WM_TIMER, first->id, 0};
    if (remove) first->due = now + std::chrono::milliseconds(first->ms);
    return true;
  }
  // The tool tip's timers (the fields are the owner thread's, which this is).
  for (const bool hide : {true, false}) {
    Clock::time_point& due = hide ? q.tip_until : q.hover_due;
    if (due > now) continue;
    *msg = MSG{nullptr, kToolTipTimer, hide ? 1u : 0u, 0};
    if (remove) due = Clock::time_point::max();
    return true;
  }
  *next_due = std::min({first ? first->due : Clock::time_point::max(), q.hover_due, q.tip_until});
  return false;
}

// Painting and timers come after posted messages, but a queue that never empties must not keep
// them waiting for ever: a window's timer (a session's clock, a state report) would stop and
// its pictures freeze. After this long without a turn they go before the posted messages once.
constexpr auto kLowPriorityTurn = std::chrono::milliseconds(50);

bool LowPriorityStarved(const ThreadQueue& q) { return Clock::now() - q.low_turn > kLowPriorityTurn; }

void WaitForWork(ThreadQueue& q, Clock::time_point due) {
  int timeout_ms = -1;
  if (due != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
  }
  if (CurrentBackend().WaitForEvents(timeout_ms)) return;
  std::unique_lock<std::mutex> l(q.mu);
  auto ready = [&] { return !q.posted.empty() || !q.sent.empty(); };
  if (timeout_ms < 0)
    q.cv.wait(l, ready);
  else
    q.cv.wait_for(l, std::chrono::milliseconds(timeout_ms), ready);
}

}  // namespace

int PumpMessages() {
  int handled = 0;
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ++handled;
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop that owns it
      break;
    }
    if (!WalkPreTranslate(&msg)) DispatchMessage(&msg);
  }
  return handled;
}

const Surface* WindowSurface(HWND top) {
  Window* w = Find(top);
  return w && !w->parent ? &w->surface : nullptr;
}

uint32_t WindowPixel(HWND h, int x, int y) {
  const CSize size = ClientSize(h);
  if (!Find(h) || x < 0 || y < 0 || x >= size.cx || y >= size.cy) return 0xFFFFFFFFu;
  const CPoint o = OriginInTop(h);
  const Surface* s = WindowSurface(TopLevelOf(h));
  return s ? s->At(o.x + x, o.y + y) : 0xFFFFFFFFu;
}

std::vector<HWND> TopLevelWindows() {
  std::lock_guard<std::mutex> l(g_table_mu);
  return g_top_levels;
}

size_t WindowCount() {
  std::lock_guard<std::mutex> l(g_table_mu);
  size_t n = 0;
  for (const Slot& s : g_slots) n += s.window ? 1 : 0;
  return n;
}

HWND WindowFromPoint(HWND top, POINT p) {
  Window* w = Find(top);
  if (!w) return nullptr;
  for (;;) {
    HWND hit = nullptr;
    // The last-made child is on top.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
      Window* c = Find(*it);
      if (c && (c->style & WS_VISIBLE) && c->rect.PtInRect(p)) {
        hit = *it;
        break;
      }
    }
    if (!hit) return w->handle;
    w = Find(hit);
    p.x -= w->rect.left;
    p.y -= w->rect.top;
  }
}

void InputMouse(HWND h, UINT message, POINT p) {
  // A press while a drop-down is open, anywhere but on it, only closes it.
  if (message == WM_LBUTTONDOWN && CloseMenuOnPress(h)) return;
  ::PostMessage(h, message, 0, MAKELPARAM(p.x, p.y));
}

void InputWindowMouse(HWND top, UINT message, POINT p) {
  std::shared_ptr<ThreadQueue> q = QueueOf(top);
  if (!q) return;
  const MSG input{
      kToWindowAtPoint, message, reinterpret_cast<WPARAM>(top),
      static_cast<LPARAM>((static_cast<uint64_t>(static_cast<uint32_t>(p.x)) << 32) | static_cast<uint32_t>(p.y))};
  Enqueue(*q, &input, 1);
}

void InputWindowWheel(HWND top, POINT p, int delta) {
  std::shared_ptr<ThreadQueue> q = QueueOf(top);
  if (!q) return;
  // The turn rides in the high half of the y field (a window's y fits the low half).
  const uint32_t y = (static_cast<uint32_t>(static_cast<uint16_t>(delta)) << 16) | static_cast<uint16_t>(p.y);
  const MSG input{kToWindowAtPoint, WM_MOUSEWHEEL, reinterpret_cast<WPARAM>(top),
                  static_cast<LPARAM>((static_cast<uint64_t>(static_cast<uint32_t>(p.x)) << 32) | y)};
  Enqueue(*q, &input, 1);
}

SIZE MinimumTrackSize(HWND top) {
  Window* t = Find(top);
  if (!t || t->parent) return SIZE{0, 0};
  MINMAXINFO info{};
  Dispatch(top, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  return SIZE{std::max<LONG>(0, info.ptMinTrackSize.x), std::max<LONG>(0, info.ptMinTrackSize.y)};
}

void InputClick(HWND h) {
  Window* w = Find(h);
  if (!w) return;
  const POINT centre{w->rect.Width() / 2, w->rect.Height() / 2};
  InputMouse(h, WM_LBUTTONDOWN, centre);
  InputMouse(h, WM_LBUTTONUP, centre);
}

namespace {
// Shift is a message of its own so that it changes at the right place in the queue.
constexpr UINT kShiftState = WM_USER + 0x7F00;
// Flags of a queued key message's lParam, taken off when it is aimed. Typed text goes to the
// focus only (with none it is dropped, where a key falls back on a window); the messages after
// a keystroke's first go where its first went, so that the character of a Tab that moved the
// focus goes to the control it left, as the platform's translated characters do.
constexpr LPARAM kFocusOnly = LPARAM{1} << 32, kSameKeystroke = LPARAM{1} << 33;

// Keys are queued for "the focus" (given one when typed, they would go to the control that had
// the focus before a click still queued ahead of them). A keystroke's messages go in together.
void PostKeystroke(const std::vector<std::pair<UINT, WPARAM>>& messages, LPARAM flags = 0) {
  std::vector<MSG> queued;
  for (const auto& [message, w] : messages)
    queued.push_back(MSG{kToKeyboardFocus, message, w, flags | (queued.empty() ? 0 : kSameKeystroke) | 1});
  Enqueue(*ThisQueue(), queued.data(), queued.size());
}

// The window under a point of a top-level window (in its window coordinates, the menu bar
// included) takes the mouse message there, in its client coordinates; the bar takes its part
// itself. False when the message goes to no window.
bool AimMouseMessage(MSG* msg) {
  const HWND top = reinterpret_cast<HWND>(msg->wParam);
  POINT p{static_cast<int32_t>(static_cast<uint64_t>(msg->lParam) >> 32), static_cast<int32_t>(msg->lParam)};
  Window* t = Find(top);
  if (!t || t->parent) return false;
  if (msg->message == WM_MOUSEWHEEL) {
    // The turn in the high word of wParam and the pointer on the screen, as the platform's.
    const WPARAM turn = MAKEWPARAM(0, static_cast<WORD>(static_cast<uint32_t>(p.y) >> 16));
    p.y = static_cast<int16_t>(p.y & 0xFFFF);
    const LPARAM screen = MAKELPARAM(t->rect.left + p.x, t->rect.top + p.y);
    HWND target = ThisQueue()->capture;
    if (!Find(target)) {
      const POINT client{p.x, p.y - NonClientTop(top)};
      if (client.y < 0) return false;
      target = WindowFromPoint(top, client);
    }
    *msg = MSG{target, WM_MOUSEWHEEL, turn, screen};
    return true;
  }
  if (msg->message == WM_MOUSELEAVE) {
    // The pointer is on no window of ours: its tip goes (the message itself goes nowhere).
    TrackPointer(MSG{top, WM_MOUSELEAVE, 0, 0});
    return false;
  }
  // A press on a window that takes input makes it the active one (a disabled owner of a modal
  // dialog stays inactive).
  if (msg->message == WM_LBUTTONDOWN && !(t->style & WS_DISABLED) && ActivatesWhenShown(top)) {
    ActivateTop(top);
    t = Find(top);
    if (!t) return false;
  }
  // The window holding the capture takes every mouse message, wherever the pointer is.
  if (Window* c = Find(ThisQueue()->capture)) {
    const HWND capture = c->handle;
    const CPoint screen(t->rect.left + p.x, t->rect.top + p.y);
    const Window* ct = Find(TopLevelOf(capture));
    const CPoint origin = OriginInTop(capture);
    if (!ct) return false;
    *msg = MSG{capture, msg->message, 0,
               MAKELPARAM(screen.x - ct->rect.left - origin.x, screen.y - ct->rect.top - origin.y)};
    return true;
  }
  // The pointer moving over the windows shows the arrow, unless the window under it sets
  // another shape as it handles the move.
  if (msg->message == WM_MOUSEMOVE) {
    ThreadQueue& q = *ThisQueue();
    q.cursor = PointerShape::kArrow;
    q.cursor_settling = true;
  }
  if (MenuBarMouse(top, msg->message, p)) return false;
  const POINT client{p.x, p.y - NonClientTop(top)};
  if (client.y < 0) return false;
  const HWND target = WindowFromPoint(top, client);
  // A press while a drop-down is open, anywhere but on it, only closes it.
  if (msg->message == WM_LBUTTONDOWN && CloseMenuOnPress(target)) return false;
  const CPoint origin = OriginInTop(target);
  *msg = MSG{target, msg->message, 0, MAKELPARAM(p.x - origin.x, p.y - origin.y)};
  return true;
}
}  // namespace

void SettleCursor() {
  ThreadQueue& q = *ThisQueue();
  if (!q.cursor_settling) return;
  q.cursor_settling = false;
  if (q.cursor == q.shown_cursor) return;
  q.shown_cursor = q.cursor;
  CurrentBackend().CursorChanged(q.cursor);
}

bool AimInputMessage(MSG* msg) {
  if (msg->hwnd == kToWindowAtPoint) return AimMouseMessage(msg);
  if (msg->hwnd != kToKeyboardFocus) return true;
  const LPARAM flags = msg->lParam & (kFocusOnly | kSameKeystroke);
  msg->lParam &= ~flags;
  ThreadQueue& q = *ThisQueue();
  HWND target = nullptr;
  if (flags & kSameKeystroke) {
    target = q.keystroke_target;
  } else if (flags & kFocusOnly) {
    target = q.focus;
  } else {
    target = OpenMenuWindow() ? OpenMenuWindow() : q.focus;
    if (!target) {
      auto tops = TopLevelWindows();
      for (auto it = tops.rbegin(); it != tops.rend() && !target; ++it)
        if (Window* w = Find(*it); w && w->queue == ThisQueue() && (w->style & WS_VISIBLE)) target = *it;
    }
  }
  if (!(flags & kSameKeystroke)) q.keystroke_target = target;
  msg->hwnd = Find(target) ? target : nullptr;
  return msg->hwnd != nullptr;
}

void InputKey(UINT vk, bool shift) {
  std::vector<std::pair<UINT, WPARAM>> keystroke;
  if (shift) keystroke.emplace_back(kShiftState, 1);
  keystroke.emplace_back(WM_KEYDOWN, vk);
  if (vk == VK_TAB || vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_BACK || vk == VK_SPACE)
    keystroke.emplace_back(WM_CHAR, vk);
  keystroke.emplace_back(WM_KEYUP, vk);
  if (shift) keystroke.emplace_back(kShiftState, 0);
  PostKeystroke(keystroke);
}

void InputText(const std::wstring& text) {
  for (wchar_t c : text) PostKeystroke({{WM_CHAR, static_cast<WPARAM>(c)}}, kFocusOnly);
}

std::wstring ToolTipText(HWND control) {
  Window* w = Find(control);
  if (!w) return L"";
  // The window that shows tips for the control: a tool-tip control listing it, else the
  // nearest ancestor with tool tips on.
  HWND tip_window = nullptr, ask = nullptr;
  for (HWND top : TopLevelWindows()) {
    ForEachPreOrder(top, [&](Window* t) {
      if (t->class_name == L"tooltips_class32" &&
          std::find(t->tools.begin(), t->tools.end(), control) != t->tools.end()) {
        tip_window = t->handle;
        ask = t->owner ? t->owner : t->parent;
      }
    });
  }
  if (!ask)
    for (Window* a = Find(w->parent); a; a = Find(a->parent))
      if (a->tooltips) {
        ask = a->handle;
        break;
      }
  if (!ask) return L"";
  NMTTDISPINFOW info{};
  info.hdr.hwndFrom = tip_window;
  info.hdr.idFrom = reinterpret_cast<UINT_PTR>(control);
  info.hdr.code = TTN_NEEDTEXTW;
  info.uFlags = TTF_IDISHWND;
  Dispatch(ask, WM_NOTIFY, info.hdr.idFrom, reinterpret_cast<LPARAM>(&info));
  if (!info.lpszText) return info.szText;
  const uintptr_t v = reinterpret_cast<uintptr_t>(info.lpszText);
  if (v <= 0xFFFF) {  // a string id of the module given
    ResourceModule* module = ResourcesOf(info.hinst ? info.hinst : AfxGetResourceHandle());
    std::wstring text;
    if (module && module->FindString(static_cast<UINT>(v), &text)) return text;
    return L"";
  }
  return info.lpszText;
}

std::wstring InputHover(HWND control) { return ToolTipText(control); }

namespace {

bool IsMouseInput(UINT message) {
  return message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP ||
         message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDOWN || message == WM_RBUTTONUP ||
         message == WM_MOUSEWHEEL;
}

// Shows the tip of the window the pointer rests on, by the pointer: below it, or above it where
// the screen ends, and never past the screen's right edge.
void ShowToolTip(ThreadQueue& q) {
  const HWND control = q.hover;
  if (!Find(control) || !IsVisibleChain(control)) return;
  const std::wstring text = ToolTipText(control);
  if (text.empty() || !Find(control)) return;
  const HWND top = TopLevelOf(control);
  CDC measure;
  measure.CreateCompatibleDC(nullptr);
  measure.SelectObject(CFont::FromHandle(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT))));
  CRect box(0, 0, 0, 0);
  measure.DrawText(text.c_str(), &box, DT_CALCRECT | DT_NOPREFIX);
  const int width = box.Width() + 8, height = box.Height() + 6;
  const Backend::ScreenInfo screen = CurrentBackend().Screen();
  constexpr int kBelowPointer = 20;  // the pointer's picture is about this tall
  int x = q.hover_point.x, y = q.hover_point.y + kBelowPointer;
  if (x + width > screen.width) x = std::max(0, screen.width - width);
  if (y + height > screen.height) y = std::max(0, static_cast<int>(q.hover_point.y) - height - 2);
  HideToolTip();
  const HWND tip = CreateWindowRecord(L"tooltips_class32", text, WS_POPUP, WS_EX_TOPMOST,
                                      CRect(x, y, x + width, y + height), top, 0, nullptr);
  if (!tip) return;
  q.tip = tip;
  q.tip_until = Clock::now() + std::chrono::milliseconds(kToolTipShowMs);
  CWnd::FromHandle(tip)->ShowWindow(SW_SHOWNA);
}

}  // namespace

void HideToolTip() {
  ThreadQueue& q = *ThisQueue();
  q.tip_until = Clock::time_point::max();
  if (const HWND tip = std::exchange(q.tip, nullptr)) DestroyWindow(tip);
}

void ToolTipTimer(bool hide) {
  ThreadQueue& q = *ThisQueue();
  if (hide) {
    HideToolTip();
    return;
  }
  ShowToolTip(q);
}

void TrackPointer(const MSG& msg) {
  ThreadQueue& q = *ThisQueue();
  if (msg.message == WM_KEYDOWN || msg.message == WM_CHAR || msg.message == WM_MOUSELEAVE) {
    HideToolTip();
    q.hover_due = Clock::time_point::max();
    if (msg.message == WM_MOUSELEAVE) q.hover = nullptr;
    return;
  }
  if (!IsMouseInput(msg.message) || !Find(msg.hwnd)) return;
  CPoint at(GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam));
  CWnd::FromHandle(msg.hwnd)->ClientToScreen(&at);
  if (msg.message != WM_MOUSEMOVE) {
    // A press (or the wheel) puts the tip away; it comes again only on another window.
    HideToolTip();
    q.hover = msg.hwnd;
    q.hover_due = Clock::time_point::max();
    return;
  }
  if (msg.hwnd == q.hover) {
    // Resting is what counts: a move before the tip shows starts the wait again.
    if (!q.tip && q.hover_due != Clock::time_point::max()) {
      q.hover_point = at;
      q.hover_due = Clock::now() + std::chrono::milliseconds(kToolTipDelayMs);
    }
    return;
  }
  HideToolTip();
  q.hover = msg.hwnd;
  q.hover_point = at;
  q.hover_due = Clock::now() + std::chrono::milliseconds(kToolTipDelayMs);
}

void InputMouseLeave(HWND top) {
  std::shared_ptr<ThreadQueue> q = QueueOf(top);
  if (!q) return;
  const MSG input{kToWindowAtPoint, WM_MOUSELEAVE, reinterpret_cast<WPARAM>(top), 0};
  Enqueue(*q, &input, 1);
}

HWND ShownToolTip() { return ThisQueue()->tip; }

PointerShape CurrentPointerShape() { return ThisQueue()->cursor; }

bool WantsAttention(HWND top) {
  Window* w = Find(top);
  return w && w->attention;
}

bool WindowRegion(HWND top, std::vector<RECT>* rectangles) {
  Window* w = Find(top);
  if (!w || !w->has_region) return false;
  *rectangles = w->region;
  return true;
}

void WindowGoneFromScreen(HWND top) { ::PostMessage(top, kWindowGone, 0, 0); }

// --------------------------------------------------------------------------------------------
// Destroying.

namespace {

void DestroyTree(HWND h) {
  Window* w = Find(h);
  if (!w || w->destroying) return;
  w->destroying = true;
  // A tip goes with the window it was shown over.
  if (Window* tip = Find(w->queue->tip); tip && tip->owner == h) HideToolTip();
  TopLevelGoing(h);
  MenuOwnerGoing(h);
  Dispatch(h, WM_DESTROY, 0, 0);
  w = Find(h);
  if (!w) return;
  const std::vector<HWND> children = w->children;
  for (HWND c : children) DestroyTree(c);
  w = Find(h);
  if (!w) return;
  Dispatch(h, WM_NCDESTROY, 0, 0);
  w = Find(h);
  if (!w) return;
  std::shared_ptr<ThreadQueue> q = w->queue;
  if (q->focus == h) q->focus = nullptr;
  if (q->capture == h) q->capture = nullptr;
  if (q->hover == h) {
    q->hover = nullptr;
    q->hover_due = Clock::time_point::max();
  }
  if (q->tip == h) {
    q->tip = nullptr;
    q->tip_until = Clock::time_point::max();
  }
  {
    std::lock_guard<std::mutex> l(q->mu);
    std::erase_if(q->timers, [h](const ThreadQueue::Timer& t) { return t.h == h; });
  }
  if (Window* p = Find(w->parent)) {
    std::erase(p->children, h);
    std::erase(p->z_order, h);
  }
  CurrentBackend().WindowDestroyed(h);
  CWnd* object = w->object;
  std::unique_ptr<Window> dead;
  {
    std::lock_guard<std::mutex> l(g_table_mu);
    size_t index = 0;
    uint32_t generation = 0;
    SplitHandle(h, &index, &generation);
    dead = std::move(g_slots[index].window);
    ++g_slots[index].generation;
    g_free.push_back(index);
    std::erase(g_top_levels, h);
  }
  if (object) {
    object->m_hWnd = nullptr;
    WndAccess::PostNcDestroy(object);
  }
  // The facade goes with the window (after the table forgets it).
  dead.reset();
}

}  // namespace

}  // namespace vtl::afx

using vtl::afx::Dispatch;
using vtl::afx::Find;
using vtl::afx::ThisQueue;
using vtl::afx::ThreadQueue;
using vtl::afx::Window;

// ----------------------------------------------------------------------------------------------
// The handle functions.

LRESULT SendMessage(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<ThreadQueue> target = vtl::afx::QueueOf(h);
  if (!target) return 0;
  std::shared_ptr<ThreadQueue> self = ThisQueue();
  if (target == self) return Dispatch(h, message, wparam, lparam);
  // Another thread's window: its thread handles the message; meanwhile this thread handles
  // sends to its own windows, so two threads sending to each other do not lock up.
  auto call = std::make_shared<vtl::afx::SentCall>();
  call->msg = MSG{h, message, wparam, lparam};
  call->sender = self;
  {
    std::lock_guard<std::mutex> l(target->mu);
    target->sent.push_back(call);
  }
  vtl::afx::Wake(*target);
  std::unique_lock<std::mutex> l(self->mu);
  while (!call->done) {
    if (!self->sent.empty()) {
      l.unlock();
      vtl::afx::HandleIncomingSends(*self);
      l.lock();
      continue;
    }
    self->cv.wait(l);
  }
  return call->result;
}

BOOL PostMessage(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<ThreadQueue> target = vtl::afx::QueueOf(h);
  if (!target) return FALSE;
  const MSG posted{h, message, wparam, lparam};
  vtl::afx::Enqueue(*target, &posted, 1);
  return TRUE;
}

void PostQuitMessage(int exit_code) {
  std::shared_ptr<ThreadQueue> q = ThisQueue();
  std::lock_guard<std::mutex> l(q->mu);
  q->posted.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0});
  q->cv.notify_all();
}

BOOL PeekMessage(MSG* msg, HWND, UINT, UINT, UINT remove) {
  std::shared_ptr<ThreadQueue> q = ThisQueue();
  for (;;) {
    vtl::afx::HandleIncomingSends(*q);
    vtl::afx::Clock::time_point due;
    // Posted messages and input first, then what is left to paint, timers last: a window whose
    // timer fell due while it waited to be drawn (a splash on a busy machine) is drawn first.
    // Painting and timers get a turn first when posted messages kept them waiting too long.
    const bool starved = vtl::afx::LowPriorityStarved(*q);
    bool timer = false;
    bool got = !starved && vtl::afx::NextPosted(*q, msg, remove == PM_REMOVE);
    if (!got) {
      vtl::afx::PaintPending();
      if (!starved) got = vtl::afx::NextPosted(*q, msg, remove == PM_REMOVE);
      if (remove == PM_REMOVE) q->low_turn = vtl::afx::Clock::now();
      if (!got) got = timer = vtl::afx::NextTimer(*q, msg, remove == PM_REMOVE, &due);
      if (!got && starved) got = vtl::afx::NextPosted(*q, msg, remove == PM_REMOVE);
    }
    if (!got) return FALSE;
    if (timer) vtl::afx::CurrentBackend().ShowPainted();
    if (vtl::afx::AimInputMessage(msg)) {
      if (remove == PM_REMOVE) vtl::afx::TrackPointer(*msg);
      return TRUE;
    }
    // Input no window takes is dropped, even by a look that leaves messages queued.
    if (remove != PM_REMOVE && !timer) vtl::afx::NextPosted(*q, msg, true);
  }
}

BOOL GetMessage(MSG* msg, HWND, UINT, UINT) {
  std::shared_ptr<ThreadQueue> q = ThisQueue();
  for (;;) {
    vtl::afx::HandleIncomingSends(*q);
    vtl::afx::Clock::time_point due;
    // Painting and timers get a turn first when posted messages kept them waiting too long.
    const bool starved = vtl::afx::LowPriorityStarved(*q);
    if (!starved && vtl::afx::NextPosted(*q, msg, true)) {
      if (!vtl::afx::AimInputMessage(msg)) continue;  // input no window takes
      vtl::afx::TrackPointer(*msg);
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    // What is left to paint before a timer: a window whose timer fell due while it waited to be
    // drawn is drawn first.
    if (q->paint_pending) {
      vtl::afx::PaintPending();
      if (!starved) continue;
    }
    q->low_turn = vtl::afx::Clock::now();
    if (vtl::afx::NextTimer(*q, msg, true, &due)) {
      vtl::afx::CurrentBackend().ShowPainted();
      return TRUE;
    }
    if (starved) continue;
    vtl::afx::WaitForWork(*q, due);
    q->low_turn = vtl::afx::Clock::now();
  }
}

LRESULT DispatchMessage(const MSG* msg) {
  if (msg->message == vtl::afx::kShiftState) {
    vtl::afx::SetShiftState(msg->wParam != 0);
    return 0;
  }
  if (msg->message == vtl::afx::kToolTipTimer) {
    vtl::afx::ToolTipTimer(msg->wParam != 0);
    return 0;
  }
  if (msg->message == vtl::afx::kFlashRequest) {
    FLASHWINFO info;
    info.hwnd = msg->hwnd;
    info.dwFlags = static_cast<DWORD>(msg->wParam);
    info.uCount = 1;
    FlashWindowEx(&info);
    return 0;
  }
  if (msg->message == vtl::afx::kWindowGone) {
    // The window system destroyed the window: it goes as DestroyWindow takes it, and a dialog's
    // modal loop on it ends as a close would end it.
    if (auto* dialog = dynamic_cast<CDialog*>(CWnd::FromHandlePermanent(msg->hwnd));
        dialog && !WndAccess::Ending(dialog)) {
      WndAccess::Ending(dialog) = true;
      WndAccess::Result(dialog) = IDCANCEL;
    }
    ::DestroyWindow(msg->hwnd);
    return 0;
  }
  if (msg->message == WM_TIMER) {
    // A timer killed after its message was made is not delivered.
    std::shared_ptr<ThreadQueue> q = ThisQueue();
    std::lock_guard<std::mutex> l(q->mu);
    if (std::none_of(q->timers.begin(), q->timers.end(),
                     [&](const ThreadQueue::Timer& t) { return t.h == msg->hwnd && t.id == msg->wParam; }))
      return 0;
  }
  const LRESULT result = Dispatch(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  vtl::afx::SettleCursor();
  return result;
}

BOOL IsWindow(HWND h) { return Find(h) ? TRUE : FALSE; }

int GetDlgCtrlID(HWND h) {
  Window* w = Find(h);
  return w ? static_cast<int>(w->id) : 0;
}

int GetClassName(HWND h, wchar_t* buffer, int size) {
  Window* w = Find(h);
  if (!w || !buffer || size <= 0) return 0;
  const size_t n = std::min(w->class_name.size(), static_cast<size_t>(size) - 1);
  std::wmemcpy(buffer, w->class_name.data(), n);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}

HWND GetParent(HWND h) {
  Window* w = Find(h);
  return w ? (w->parent ? w->parent : w->owner) : nullptr;
}

HWND GetWindow(HWND h, UINT command) {
  Window* w = Find(h);
  if (!w) return nullptr;
  if (command == GW_CHILD) return w->z_order.empty() ? nullptr : w->z_order.front();
  Window* parent = command == GW_HWNDNEXT && w->parent ? Find(w->parent) : nullptr;
  if (!parent) return nullptr;
  auto it = std::find(parent->z_order.begin(), parent->z_order.end(), h);
  return it == parent->z_order.end() || it + 1 == parent->z_order.end() ? nullptr : *(it + 1);
}

HWND GetFocus() { return ThisQueue()->focus; }

HWND SetCapture(HWND h) {
  ThreadQueue& q = *ThisQueue();
  const HWND old = Find(q.capture) ? q.capture : nullptr;
  if (Find(h)) q.capture = h;
  return old;
}

BOOL ReleaseCapture() {
  ThisQueue()->capture = nullptr;
  return TRUE;
}

HWND GetCapture() {
  ThreadQueue& q = *ThisQueue();
  return Find(q.capture) ? q.capture : nullptr;
}

namespace {
// A standard cursor's handle is the address of its shape in this table.
using vtl::afx::PointerShape;
constexpr PointerShape kCursors[] = {PointerShape::kArrow,    PointerShape::kWait,   PointerShape::kSizeNWSE,
                                     PointerShape::kSizeNESW, PointerShape::kSizeWE, PointerShape::kSizeNS,
                                     PointerShape::kSizeAll};
HCURSOR CursorHandle(PointerShape shape) {
  return reinterpret_cast<HCURSOR>(const_cast<PointerShape*>(&kCursors[static_cast<int>(shape)]));
}
const PointerShape* ShapeOf(HCURSOR cursor) {
  for (const PointerShape& c : kCursors)
    if (reinterpret_cast<HCURSOR>(const_cast<PointerShape*>(&c)) == cursor) return &c;
  return nullptr;
}
}  // namespace

HCURSOR LoadCursor(HINSTANCE module, const wchar_t* name) {
  if (module) return nullptr;
  const std::pair<const wchar_t*, PointerShape> names[] = {
      {IDC_ARROW, PointerShape::kArrow},       {IDC_WAIT, PointerShape::kWait},
      {IDC_SIZENWSE, PointerShape::kSizeNWSE}, {IDC_SIZENESW, PointerShape::kSizeNESW},
      {IDC_SIZEWE, PointerShape::kSizeWE},     {IDC_SIZENS, PointerShape::kSizeNS},
      {IDC_SIZEALL, PointerShape::kSizeAll}};
  for (const auto& [n, shape] : names)
    if (n == name) return CursorHandle(shape);
  return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
  ThreadQueue& q = *ThisQueue();
  const HCURSOR old = CursorHandle(q.cursor);
  // Null hides the pointer on the platform; here the arrow stays.
  const PointerShape* shape = ShapeOf(cursor);
  const PointerShape now = shape ? *shape : PointerShape::kArrow;
  q.cursor = now;
  if (now != q.shown_cursor) {
    q.shown_cursor = now;
    vtl::afx::CurrentBackend().CursorChanged(now);
  }
  return old;
}

HCURSOR GetCursor() { return CursorHandle(ThisQueue()->cursor); }

CWaitCursor::CWaitCursor() : previous_(::SetCursor(::LoadCursor(nullptr, IDC_WAIT))) {}
CWaitCursor::~CWaitCursor() { ::SetCursor(previous_); }
void CWaitCursor::Restore() { ::SetCursor(::LoadCursor(nullptr, IDC_WAIT)); }

BOOL SetForegroundWindow(HWND h) {
  const HWND top = vtl::afx::TopLevelOf(h);
  if (!Find(top)) return FALSE;
  vtl::afx::ActivateTop(top);
  vtl::afx::CurrentBackend().WindowToForeground(top);
  return TRUE;
}

BOOL FlashWindowEx(const FLASHWINFO* info) {
  if (!info) return FALSE;
  // The window's own thread marks it (a report may come from any thread).
  const std::shared_ptr<ThreadQueue> q = vtl::afx::QueueOf(info->hwnd);
  if (!q) return FALSE;
  if (q != ThisQueue()) {
    ::PostMessage(info->hwnd, vtl::afx::kFlashRequest, info->dwFlags, 0);
    return FALSE;
  }
  const HWND top = vtl::afx::TopLevelOf(info->hwnd);
  Window* w = Find(top);
  if (!w) return FALSE;
  const bool was = w->attention;
  // Only the taskbar's mark is kept: a caption that blinks is the window manager's to show.
  const bool on = (info->dwFlags & FLASHW_TRAY) != 0 && ThisQueue()->active != top;
  if (on != was) {
    w->attention = on;
    vtl::afx::CurrentBackend().WindowAttention(top, on);
  }
  return was ? TRUE : FALSE;
}

HWND SetFocus(HWND h) {
  std::shared_ptr<ThreadQueue> q = ThisQueue();
  HWND old = q->focus;
  if (h && !Find(h)) return nullptr;
  if (old == h) return old;
  q->focus = h;
  if (old) Dispatch(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
  if (h && q->focus == h) Dispatch(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

BOOL IsWindowVisible(HWND h) { return Find(h) && vtl::afx::IsVisibleChain(h) ? TRUE : FALSE; }

BOOL IsWindowEnabled(HWND h) {
  Window* w = Find(h);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND h, BOOL enable) {
  Window* w = Find(h);
  if (!w) return FALSE;
  const BOOL was_disabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
  if (enable)
    w->style &= ~WS_DISABLED;
  else
    w->style |= WS_DISABLED;
  if (was_disabled != (enable ? FALSE : TRUE)) {
    if (!enable && ThisQueue()->focus == h) SetFocus(nullptr);
    Dispatch(h, WM_ENABLE, enable, 0);
    vtl::afx::InvalidateTree(h);
    vtl::afx::ChangedTop(h);
  }
  return was_disabled;
}

BOOL DestroyWindow(HWND h) {
  if (!Find(h)) return FALSE;
  vtl::afx::DestroyTree(h);
  return TRUE;
}

SHORT GetKeyState(int vk) {
  return vk == static_cast<int>(VK_SHIFT) && ThisQueue()->shift ? static_cast<SHORT>(-128) : 0;
}

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const long long p = static_cast<long long>(number) * numerator;
  const long long half = std::llabs(denominator) / 2;
  const long long q = ((p < 0) != (denominator < 0)) ? (p - ((p < 0) ? half : -half)) / denominator
                                                     : (p + ((p < 0) ? -half : half)) / denominator;
  return static_cast<int>(q);
}
