// What the window layer's core asks of the window system that shows it, and what that
// system (or a test standing in for a user) tells the core.
//
// The core keeps every window, its state and its pixels in memory; a backend only shows the
// top-level windows' surfaces, turns the user's input into the calls below, and waits for
// events. The null backend (the console program's and the default) shows nothing and runs no
// modal loops; a toolkit backend is set with SetBackend before the first window.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "afx/afxwin.h"

struct MenuTemplate;

namespace vtl::afx {

// The shapes of the standard cursors.
enum class PointerShape { kArrow, kWait, kSizeNWSE, kSizeNESW, kSizeWE, kSizeNS, kSizeAll };

class Backend {
 public:
  virtual ~Backend() = default;
  // Whether modal loops may run: someone (a user, a test's script) can end them.
  virtual bool RunsModalLoops() const = 0;
  // Waits for the toolkit's events, or for Wake, at most timeout_ms (-1: no limit); answers
  // false at once when the backend has no events of its own, and the core then waits on the
  // thread's message queue. Called on a thread whose queue is empty.
  virtual bool WaitForEvents(int timeout_ms) {
    (void)timeout_ms;
    return false;
  }
  // Ends a WaitForEvents of any thread; called after every post, from any thread.
  virtual void Wake() {}
  // A window was made / is going; a top-level window's placement, visibility or caption
  // changed; pixels of a top-level window's surface changed (area in its coordinates).
  virtual void WindowCreated(HWND) {}
  virtual void WindowDestroyed(HWND) {}
  virtual void WindowChanged(HWND) {}
  virtual void SurfacePainted(HWND, const RECT&) {}
  // What the thread's windows painted goes to the screen now: called before a due timer's
  // message is handed out, so that a toolkit drawing only while it waits for events shows a
  // window before the timer can close it (a splash on a busy machine).
  virtual void ShowPainted() {}
  // A top-level window's region changed (SetWindowRgn; WindowRegion answers it).
  virtual void WindowShaped(HWND) {}
  // A top-level window's big or small icon changed (WM_GETICON answers them).
  virtual void WindowIconChanged(HWND) {}
  // The cursor the thread's windows show changed.
  virtual void CursorChanged(PointerShape) {}
  // A top-level window is to come in front and take the keyboard (once it shows, when it does
  // not yet); a top-level window asks for the user's attention (on) or no longer (off).
  virtual void WindowToForeground(HWND) {}
  virtual void WindowAttention(HWND, bool on) { (void)on; }
  // The screen the windows are shown on: its size in pixels and the bits per pixel of its
  // pixels (a depth-24 visual keeps 32). The null backend's is 1920 x 1080 at 32.
  struct ScreenInfo {
    int width = 1920, height = 1080, bits_per_pixel = 32;
  };
  virtual ScreenInfo Screen() { return ScreenInfo{}; }
  // What the screen shows in the area (screen coordinates), as 0x00RRGGBB pixels of the
  // area's size; false when there is no screen to read (the null backend).
  virtual bool ReadScreen(const RECT& area, Surface* out) {
    (void)area, (void)out;
    return false;
  }
  // A message box; the null backend answers the first button without showing anything.
  virtual int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type);

  // The platform's file and folder pickers (tests put their own answers here). False: the
  // user cancelled, or there is nobody to ask (the null backend).
  struct FileChoice {
    bool save = false;
    std::wstring title;
    std::vector<std::pair<std::wstring, std::wstring>> filters;  // (name, patterns "*.a;*.b")
    std::wstring initial_dir, initial_name;
    bool must_exist = false, confirm_overwrite = false;
  };
  virtual bool ChooseFile(HWND owner, const FileChoice& choice, std::wstring* path) {
    (void)owner, (void)choice, (void)path;
    return false;
  }
  virtual bool ChooseFolder(HWND owner, const std::wstring& title, const std::wstring& start, std::wstring* folder) {
    (void)owner, (void)title, (void)start, (void)folder;
    return false;
  }
};

// The backend in use (the null backend until one is set).
Backend& CurrentBackend();
// Sets the backend (null: the null backend again); returns the previous one.
Backend* SetBackend(Backend* backend);
// The backend that shows nothing.
Backend& NullBackend();

// The resources of a module (dialog templates, strings, bitmaps by number). Its address is
// the module's HINSTANCE (AfxSetResourceHandle).
class ResourceModule {
 public:
  virtual ~ResourceModule() = default;
  virtual const DialogTemplate* FindDialog(UINT id) const = 0;
  virtual bool FindString(UINT id, std::wstring* text) const = 0;
  virtual const Surface* FindBitmap(UINT id) const = 0;
  virtual const MenuTemplate* FindMenu(UINT id) const {
    (void)id;
    return nullptr;
  }
  HINSTANCE handle() const { return reinterpret_cast<HINSTANCE>(const_cast<ResourceModule*>(this)); }
};
ResourceModule* ResourcesOf(HINSTANCE h);

// Input, as the backend (or a test) delivers it: queued to the window's thread like the
// user's input, so a dialog's keyboard handling sees it. Points are in the window's client
// coordinates.
void InputMouse(HWND h, UINT message, POINT p);
void InputClick(HWND h);  // press and release at the centre
// Mouse input at a point of a top-level window in its window coordinates (the menu bar
// included), as a toolkit reports it: the bar takes it there, else the deepest visible child
// at the point gets it in its client coordinates; both are decided when the thread takes the
// input from its queue, after what the input before it did.
void InputWindowMouse(HWND top, UINT message, POINT p);
// The wheel turned with the pointer at a point of a top-level window (window coordinates): a
// WM_MOUSEWHEEL with the turn (WHEEL_DELTA a notch, positive away from the user) to the window
// under the pointer, or the one holding the capture, with the point in screen coordinates.
void InputWindowWheel(HWND top, POINT p, int delta);
// The smallest size the user may give a top-level window (WM_GETMINMAXINFO's track size);
// 0 by 0 when it sets none.
SIZE MinimumTrackSize(HWND top);
// A key to the window with the focus (of the calling thread's windows) when the thread takes
// it from its queue: WM_KEYDOWN, then WM_CHAR for a character key, then WM_KEYUP, all to one
// window. shift holds Shift down during the key.
void InputKey(UINT vk, bool shift = false);
void InputText(const std::wstring& text);
// The pointer rests on a control: its tool tip asks for its text. Answers the text shown
// (empty when none).
std::wstring InputHover(HWND control);
// The pointer left the top-level window (a tool tip it showed goes).
void InputMouseLeave(HWND top);
// How long the pointer rests on a control before its tip shows, and how long the tip stays.
constexpr int kToolTipDelayMs = 500, kToolTipShowMs = 10000;
// The tool tip window shown on the calling thread (a top-level window of class
// "tooltips_class32" whose text is the tip's), or null.
HWND ShownToolTip();
// The region a top-level window was given (SetWindowRgn) as rectangles in window coordinates;
// false when it has none (the whole window shows).
bool WindowRegion(HWND top, std::vector<RECT>* rectangles);
// A top-level window went from the screen without the program asking (another client of the
// window system destroyed it): it is destroyed as DestroyWindow destroys it, and a modal loop
// running on it ends.
void WindowGoneFromScreen(HWND top);
// The cursor the calling thread's windows show, and whether a top-level window asks for the
// user's attention (FlashWindowEx; it stops once the window is activated).
PointerShape CurrentPointerShape();
bool WantsAttention(HWND top);
// The deepest visible child of the top-level window at a point of its client area.
HWND WindowFromPoint(HWND top, POINT p);

// Handles every queued message, timer due and pending paint of the calling thread, without
// waiting. Answers the number of messages handled.
int PumpMessages();
// The top-level window's pixels (null for a stale handle or a child window).
const Surface* WindowSurface(HWND top);
// A pixel of a window in its client coordinates (0xFFFFFFFF outside).
uint32_t WindowPixel(HWND h, int x, int y);
// The top-level windows of the table, in creation order.
std::vector<HWND> TopLevelWindows();
// The number of live windows (for leak checks in tests).
size_t WindowCount();

}  // namespace vtl::afx
