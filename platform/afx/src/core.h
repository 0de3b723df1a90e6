// The window table and the message queues behind the window layer (private to the library).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "afx/afxmenu.h"
#include "afx/afxwin.h"
#include "afx/backend.h"

// The core's way into the protected parts of the classes it drives.
struct WndAccess {
  static void PostNcDestroy(CWnd* w) { w->PostNcDestroy(); }
  static void DoDataExchange(CWnd* w, CDataExchange* dx) { w->DoDataExchange(dx); }
  static void PreSubclassWindow(CWnd* w) { w->PreSubclassWindow(); }
  static bool& Ending(CDialog* d) { return d->ending_; }
  static int& Result(CDialog* d) { return d->result_; }
  static int& ExitCode(CWinApp* a) { return a->exit_code_; }
  // Runs the window's ON_UPDATE_COMMAND_UI handler of the item; false when it has none.
  static bool UpdateCommandUI(CWnd* w, CCmdUI* ui) {
    const AFX_MSGMAP_ENTRY* e = w->FindEntry(WM_COMMAND, CN_UPDATE_COMMAND_UI, ui->m_nID);
    if (!e) return false;
    w->CallEntry(e, WM_COMMAND, 0, reinterpret_cast<LPARAM>(ui));
    return true;
  }
};

namespace vtl::afx {

// The built-in behaviour of a window class (a control); it keeps the control's state.
class ClassProc {
 public:
  virtual ~ClassProc() = default;
  virtual LRESULT Proc(HWND h, UINT message, WPARAM w, LPARAM l) = 0;
};
// A window class the layer knows: its behaviour, and the object FromHandle answers for a
// window of it that has none attached (so casting GetDlgItem's answer to the control's class
// holds).
struct WindowClass {
  const wchar_t* name;
  std::unique_ptr<ClassProc> (*make_proc)();
  std::unique_ptr<CWnd> (*make_object)();
};
const WindowClass* FindWindowClass(const std::wstring& class_name);  // letter case ignored
// The behaviour of a class name, or null for a plain window.
std::unique_ptr<ClassProc> MakeClassProc(const std::wstring& class_name);

using Clock = std::chrono::steady_clock;

struct SentCall;

// One thread's messages: posted ones, sends from other threads, timers, focus and keys.
struct ThreadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentCall>> sent;
  struct Timer {
    HWND h;
    UINT_PTR id;
    UINT ms;
    Clock::time_point due;
  };
  std::vector<Timer> timers;
  // Owner thread only.
  HWND focus = nullptr;
  HWND capture = nullptr;
  // The cursor set, and the one the backend shows: a move of the pointer puts the arrow back
  // without telling the backend, which hears only of what is set once the move was handled.
  PointerShape cursor = PointerShape::kArrow, shown_cursor = PointerShape::kArrow;
  bool cursor_settling = false;
  HWND keystroke_target = nullptr;  // where the keystroke being taken from the queue goes
  bool shift = false;
  bool paint_pending = false;
  // When painting and timers last had their turn (see GetMessage).
  Clock::time_point low_turn{};
  HWND active = nullptr;  // the active top-level window: its frame shows it active
  // Tool tips: the window the pointer is on, where on the screen, and when its tip shows (max:
  // not until the pointer moves on to another window); the tip window shown and until when.
  HWND hover = nullptr;
  POINT hover_point{0, 0};
  Clock::time_point hover_due = Clock::time_point::max();
  HWND tip = nullptr;
  Clock::time_point tip_until = Clock::time_point::max();
  ~ThreadQueue();
};
std::shared_ptr<ThreadQueue> ThisQueue();

struct Window {
  HWND handle = nullptr;
  std::wstring class_name;
  DWORD style = 0, ex_style = 0;
  UINT id = 0;
  HWND parent = nullptr;  // null: top-level
  HWND owner = nullptr;
  // Two orders of the children. `children` is the painting order: creation order, a window
  // restacked to the top moved to the end; the last is painted last and hit first. `z_order`
  // is the platform's sibling order, which the keyboard walks: the top first, a new child at
  // the bottom (so a template's controls come in template order), a window raised to the top
  // moved to the front; GW_CHILD and GW_HWNDNEXT and the dialog's Tab order follow it.
  std::vector<HWND> children;
  std::vector<HWND> z_order;
  CRect rect;  // parent's client coordinates; screen ones for a top-level window
  std::wstring text;
  CWnd* object = nullptr;        // the attached object
  std::unique_ptr<CWnd> facade;  // FromHandle's object when none is attached
  std::unique_ptr<ClassProc> proc;
  HFONT font = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  bool invalid = false;
  bool erase = false;
  bool tooltips = false;
  bool destroying = false;
  std::vector<HWND> tools;   // a tool-tip window's tools
  std::vector<RECT> region;  // SetWindowRgn's region as rectangles in window coordinates
  bool has_region = false;
  HMENU menu = nullptr;  // a top-level window's menu bar
  HICON icon_big = nullptr, icon_small = nullptr;
  bool menu_invalid = false;
  bool attention = false;  // FlashWindowEx marked it; activating it takes the mark off
  bool centred = false;    // a dialog without a place of its own: centred over its owner
  Surface surface;         // top-level windows only
};

// The window of a handle, or null when the handle is stale. Owner-thread use only.
Window* Find(HWND h);
HWND TopLevelOf(HWND h);
// The menu bar's height in pixels.
constexpr int kMenuBarHeight = 20;
// The height of a top-level window's menu bar above its client area (0: none, or a child).
int NonClientTop(HWND h);
// The size of the window's client area.
CSize ClientSize(HWND h);
// Menus (menu.cpp): paints a top-level window's bar and answers the area (empty: no bar);
// takes the mouse on the bar (true: it did); a press on any window but the open drop-down
// closes it (true: the press only closed it); a window going closes the drop-down it owns.
CRect PaintMenuBar(HWND top);
// The non-client area of a top-level window (WM_NCPAINT's and WM_NCACTIVATE's default): the
// menu bar, with the light line the platform draws between the bar and the client area.
// Answers the area painted (empty: the window has none).
CRect PaintNonClient(HWND h);
// The active top-level window of the calling thread changes to `top` (null: none): the one
// that was active gets WM_NCACTIVATE FALSE, `top` WM_NCACTIVATE TRUE, and both frames reach the
// backend. A window shown, or pressed on with the mouse, becomes active; when the active
// window is hidden or goes, its owner becomes active, as the platform does after a dialog.
void ActivateTop(HWND top);
// Whether showing the top-level window activates it (drop-downs, opened lists and tool tips do
// not).
bool ActivatesWhenShown(HWND top);
// The top-level window is hidden or going: its owner becomes active when it was.
void TopLevelGoing(HWND h);
bool MenuBarMouse(HWND top, UINT message, POINT window_point);
bool CloseMenuOnPress(HWND target);
void MenuOwnerGoing(HWND h);
// The drop-down open on the calling thread (it takes the keys while it is open), or null.
HWND OpenMenuWindow();
// The user's input is queued as it comes and given its window only when it is taken from the
// queue, so that what the input before it does comes first, as for someone typing or clicking
// ahead of a busy program: a click that moves the focus before the keys typed after it, a Return
// that closes an opened list lying over the control the next click is on. Until then a key
// names kToKeyboardFocus, a mouse message kToWindowAtPoint (its top-level window in wParam).
inline HWND const kToKeyboardFocus = reinterpret_cast<HWND>(~uintptr_t{0});
inline HWND const kToWindowAtPoint = reinterpret_cast<HWND>(~uintptr_t{1});
// Gives an input message taken from the queue the window it goes to now: a key to an open
// drop-down, the focus, else the last visible top-level window (typed text: the focus only);
// a mouse message to the window under its point (the menu bar acts on its own part). False
// when it goes to none (it is dropped). Other messages are left as they are.
bool AimInputMessage(MSG* msg);

// The window's client origin in its top-level window's surface.
CPoint OriginInTop(HWND h);
// The part of the top-level surface where the window may draw (its rect cut by its parents').
CRect VisibleInTop(HWND h);

HWND CreateWindowRecord(const std::wstring& class_name, const std::wstring& text, DWORD style, DWORD ex_style,
                        const RECT& rect, HWND parent, UINT id, CWnd* object);
LRESULT Dispatch(HWND h, UINT message, WPARAM w, LPARAM l);
// The class's behaviour (no message map), then the plain window's.
LRESULT CallClassProc(HWND h, UINT message, WPARAM w, LPARAM l);
LRESULT PlainWindowProc(HWND h, UINT message, WPARAM w, LPARAM l);
void InvalidateTree(HWND h);
void PaintPending();
// Sends WM_COMMAND with the code to the control's parent.
void NotifyParent(HWND control, UINT code);
// Sends the control's WM_CTLCOLOR* request to its parent (or `to`) and prepares dc: answers
// the brush to fill with (never null).
HBRUSH RequestColors(HWND control, UINT message, CDC* dc, HWND to = nullptr);
// The backend shows the cursor set while a move of the pointer was handled (a shape that changed).
void SettleCursor();
// Runs the message through PreTranslateMessage of the window and its ancestors.
bool WalkPreTranslate(MSG* msg);
// Keyboard state of the calling thread.
void SetShiftState(bool down);

// Tool tips (window.cpp): the pointer moved or pressed at a point of a window; a key was
// pressed; the tip's own timers came due. The text a control's tip shows (empty: none).
void TrackPointer(const MSG& msg);
void HideToolTip();
void ToolTipTimer(bool hide);
std::wstring ToolTipText(HWND control);
// The region's pixels as rectangles, runs of rows merged (gdi.cpp); false for no region.
bool RegionRectangles(HRGN region, std::vector<RECT>* rectangles);

// Dialog helpers.
HWND CreateDialogWindow(const DialogTemplate& t, CDialog* dialog, HWND parent);
// A window of that size centred over the owner's top-level window where it is on the screen, or
// over the screen when there is none on it (none, hidden or minimised); kept on the screen.
CRect CentredOverOwner(HWND owner, CSize size);
const DialogTemplate* FindTemplate(UINT id);
CRect DialogUnitsToPixels(const RECT& r);

// Drawing helpers for the controls' own painting.
void FillWith(CDC* dc, const RECT& r, HBRUSH brush);
// Whether the brush paints nothing (the null brush).
bool IsHollowBrush(HBRUSH brush);
HFONT FontOf(HWND h);

}  // namespace vtl::afx
