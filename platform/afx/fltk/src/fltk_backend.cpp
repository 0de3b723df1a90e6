#include "afx/fltk_backend.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win/text.h"

namespace vtl::afx {
namespace {

UINT VirtualKey(int key) {
  switch (key) {
    case FL_Tab: return VK_TAB;
    case FL_Enter:
    case FL_KP_Enter: return VK_RETURN;
    case FL_Escape: return VK_ESCAPE;
    case FL_BackSpace: return VK_BACK;
    case FL_Delete: return VK_DELETE;
    case FL_Left: return VK_LEFT;
    case FL_Right: return VK_RIGHT;
    case FL_Up: return VK_UP;
    case FL_Down: return VK_DOWN;
    case FL_Home: return VK_HOME;
    case FL_End: return VK_END;
    case FL_Page_Up: return VK_PRIOR;
    case FL_Page_Down: return VK_NEXT;
    case FL_F + 4: return VK_F4;
    case ' ': return VK_SPACE;
    default: return 0;
  }
}

// Puts parts of a surface (0x00RRGGBB words) into a window of a TrueColor visual. Where the
// window's pixels are those same 32-bit words they go as they are, else each is converted to
// the visual's layout; through shared memory when the server offers it (no copy through the
// connection), else by a plain XPutImage.
class Presenter {
 public:
  Presenter() = default;
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;
  ~Presenter() { Release(); }

  // The area (already inside the surface) of the surface at the same place in the window.
  // False when the visual is not one handled here: the caller draws another way.
  bool Put(::Window window, GC gc, const Surface& s, const CRect& area) {
    if (!Prepare(s.width, s.height)) return false;
    const int x = area.left, y = area.top, w = area.Width(), h = area.Height();
    if (!shm_ && native_) {
      // Straight from the surface: the image only borrows its rows.
      XImage* view = XCreateImage(fl_display, fl_visual->visual, static_cast<unsigned>(fl_visual->depth), ZPixmap, 0,
                                  reinterpret_cast<char*>(const_cast<uint32_t*>(s.pixels.data())),
                                  static_cast<unsigned>(s.width), static_cast<unsigned>(s.height), 32, s.width * 4);
      if (!view) return false;
      XPutImage(fl_display, window, gc, view, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
      view->data = nullptr;  // not the image's to free
      XDestroyImage(view);
      return true;
    }
    Fill(s, area);
    if (shm_) {
      XShmPutImage(fl_display, window, gc, image_, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                   False);
      XSync(fl_display, False);  // the server has read the segment before it is written again
    } else {
      XPutImage(fl_display, window, gc, image_, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    return true;
  }

 private:
  // The visual's layout, and an image at least the surface's size (shared when possible).
  bool Prepare(int width, int height) {
    if (!checked_) {
      checked_ = true;
      usable_ = Examine();
    }
    if (!usable_) return false;
    if (image_ && image_->width >= width && image_->height >= height) return true;
    Release();
    if (try_shm_ && AttachShared(width, height)) return true;
    try_shm_ = false;          // refused once: the server is not on this machine, or has no room
    if (native_) return true;  // drawn straight from the surface
    image_ = XCreateImage(fl_display, fl_visual->visual, static_cast<unsigned>(fl_visual->depth), ZPixmap, 0, nullptr,
                          static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image_) return usable_ = false;
    image_->data = static_cast<char*>(std::malloc(static_cast<size_t>(image_->bytes_per_line) * height));
    if (!image_->data) {
      XDestroyImage(image_);
      image_ = nullptr;
      return usable_ = false;
    }
    return true;
  }

  bool Examine() {
    const Visual* v = fl_visual ? fl_visual->visual : nullptr;
    if (!v || fl_visual->c_class != TrueColor) return false;
    XImage* probe = XCreateImage(fl_display, fl_visual->visual, static_cast<unsigned>(fl_visual->depth), ZPixmap, 0,
                                 nullptr, 1, 1, 32, 0);
    if (!probe) return false;
    bpp_ = probe->bits_per_pixel;
    const uint32_t one = 1;
    const bool host_lsb = *reinterpret_cast<const unsigned char*>(&one) == 1;
    const bool same_order = (probe->byte_order == LSBFirst) == host_lsb;
    XDestroyImage(probe);
    if ((bpp_ != 32 && bpp_ != 16) || !same_order) return false;
    for (int c = 0; c < 3; ++c) {
      const unsigned long mask = c == 0 ? v->red_mask : c == 1 ? v->green_mask : v->blue_mask;
      if (!mask) return false;
      int shift = 0, bits = 0;
      while (!((mask >> shift) & 1)) ++shift;
      while ((mask >> (shift + bits)) & 1) ++bits;
      if (bits > 8) return false;
      shift_[c] = shift;
      max_[c] = (1u << bits) - 1;
    }
    native_ = bpp_ == 32 && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    try_shm_ = XShmQueryVersion(fl_display, &major, &minor, &pixmaps) == True;
    return true;
  }

  static int NoteError(Display*, XErrorEvent*) {
    attach_failed_ = true;
    return 0;
  }

  bool AttachShared(int width, int height) {
    image_ = XShmCreateImage(fl_display, fl_visual->visual, static_cast<unsigned>(fl_visual->depth), ZPixmap, nullptr,
                             &segment_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image_) return false;
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = True;
    bool ok = segment_.shmaddr != reinterpret_cast<char*>(-1);
    if (ok) {
      // A server elsewhere refuses the segment with an error, which must not end the program.
      XSync(fl_display, False);
      attach_failed_ = false;
      int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(&Presenter::NoteError);
      XShmAttach(fl_display, &segment_);
      XSync(fl_display, False);
      XSetErrorHandler(previous);
      ok = !attach_failed_;
      if (!ok) shmdt(segment_.shmaddr);
    }
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // goes once both sides have let go
    if (!ok) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    shm_ = true;
    return true;
  }

  void Release() {
    if (!image_) return;
    if (shm_) {
      XShmDetach(fl_display, &segment_);
      XSync(fl_display, False);
      shmdt(segment_.shmaddr);
      image_->data = nullptr;
      shm_ = false;
    }
    XDestroyImage(image_);  // frees a plain image's pixels
    image_ = nullptr;
  }

  // The area of the surface into the image, in the visual's layout.
  void Fill(const Surface& s, const CRect& area) {
    for (int y = area.top; y < area.bottom; ++y) {
      const uint32_t* from = s.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(s.width) + area.left;
      char* row = image_->data + static_cast<size_t>(y) * static_cast<size_t>(image_->bytes_per_line);
      if (native_) {
        std::memcpy(row + static_cast<size_t>(area.left) * 4, from, static_cast<size_t>(area.Width()) * 4);
        continue;
      }
      for (int x = 0; x < area.Width(); ++x) {
        const uint32_t p = from[x];
        uint32_t out = 0;
        for (int c = 0; c < 3; ++c) {
          const uint32_t value = (p >> (16 - 8 * c)) & 0xFF;
          out |= ((value * max_[c] + 127) / 255) << shift_[c];
        }
        if (bpp_ == 32) {
          reinterpret_cast<uint32_t*>(row)[area.left + x] = out;
        } else {
          reinterpret_cast<uint16_t*>(row)[area.left + x] = static_cast<uint16_t>(out);
        }
      }
    }
  }

  bool checked_ = false, usable_ = false, native_ = false, try_shm_ = false, shm_ = false;
  int bpp_ = 0;
  int shift_[3] = {};
  uint32_t max_[3] = {};
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  static inline bool attach_failed_ = false;
};

// One top-level window of the layer on the screen. The surface is already the window's back
// buffer, so the window is a plain (single-buffered) one, and a paint of the core only puts
// the part that changed.
class SurfaceWindow final : public Fl_Window {
 public:
  SurfaceWindow(HWND h, int x, int y, int w, int hgt)
      : Fl_Window(x, y, w, hgt), handle_(h), placed_x_(x), placed_y_(y) {
    end();
    callback(&SurfaceWindow::OnClose, this);
    // The user may resize it (within the smallest size the window asks for, see Place).
    resizable(this);
  }

  // The core's placement: the smallest size the window asks for goes to the window manager
  // first, then the place. The window moves only when the core moved it: where the window
  // system or the user put it otherwise stays.
  void Place(int x, int y, int w, int h) {
    const SIZE min = MinimumTrackSize(handle_);
    if (min.cx > 0 || min.cy > 0)
      size_range(std::max(1, static_cast<int>(min.cx)), std::max(1, static_cast<int>(min.cy)));
    const bool moved = x != placed_x_ || y != placed_y_;
    placed_x_ = x;
    placed_y_ = y;
    if (!moved) x = this->x(), y = this->y();
    if (x == this->x() && y == this->y() && w == this->w() && h == this->h()) return;
    placing_ = true;
    Fl_Window::resize(x, y, w, h);
    placing_ = false;
  }

  // A move or resize from outside (the user, the window manager): a size below the smallest
  // the window asks for is refused (the window goes back to that size, which a screen without
  // a window manager needs), and the core's window takes the size and the place, so that what
  // opens over it (a dialog, a drop-down) opens where the window is now. A window the layer
  // places itself keeps the core's place.
  void resize(int x, int y, int w, int h) override {
    Fl_Window::resize(x, y, w, h);
    if (placing_) return;
    const SIZE min = MinimumTrackSize(handle_);
    const int width = std::max(w, static_cast<int>(min.cx)), height = std::max(h, static_cast<int>(min.cy));
    if (width != w || height != h) {
      placing_ = true;
      Fl_Window::resize(x, y, width, height);
      placing_ = false;
    }
    CWnd* wnd = CWnd::FromHandle(handle_);
    if (!wnd) return;
    CRect now;
    wnd->GetWindowRect(&now);
    const bool follow_place = !override() && (now.left != x || now.top != y);
    if (now.Width() == width && now.Height() == height && !follow_place) return;
    placing_ = true;
    if (follow_place) {
      // Only moved: nothing to paint again, and the toolkit's window is where it should be.
      placed_x_ = x;
      placed_y_ = y;
      const bool resized = now.Width() != width || now.Height() != height;
      wnd->SetWindowPos(nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (resized ? 0 : SWP_NOREDRAW));
    } else {
      wnd->SetWindowPos(nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    }
    placing_ = false;
  }

  // Pixels of the surface changed: FLTK keeps the union of such areas (and of exposures) as
  // the clip of the next draw.
  void Painted(const RECT& area) {
    const CRect r(std::max(0L, static_cast<long>(area.left)), std::max(0L, static_cast<long>(area.top)),
                  std::min(static_cast<long>(w()), static_cast<long>(area.right)),
                  std::min(static_cast<long>(h()), static_cast<long>(area.bottom)));
    if (r.IsRectEmpty()) return;
    damage(FL_DAMAGE_USER1, r.left, r.top, r.Width(), r.Height());
  }

  void draw() override {
    const Surface* s = WindowSurface(handle_);
    if (!s || s->width == 0 || s->height == 0) {
      fl_rectf(0, 0, w(), h(), FL_BACKGROUND_COLOR);
      return;
    }
    int X = 0, Y = 0, W = 0, H = 0;
    fl_clip_box(0, 0, std::min(w(), s->width), std::min(h(), s->height), X, Y, W, H);
    if (W <= 0 || H <= 0) return;
    const CRect area(X, Y, X + W, Y + H);
    if (presenter_.Put(fl_window, fl_gc, *s, area)) return;
    // Any other visual: through FLTK's own conversion.
    rgb_.resize(static_cast<size_t>(W) * static_cast<size_t>(H) * 3);
    unsigned char* out = rgb_.data();
    for (int y = Y; y < Y + H; ++y) {
      const uint32_t* row = s->pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(s->width);
      for (int x = X; x < X + W; ++x, out += 3) {
        out[0] = static_cast<unsigned char>(row[x] >> 16);
        out[1] = static_cast<unsigned char>(row[x] >> 8);
        out[2] = static_cast<unsigned char>(row[x]);
      }
    }
    fl_draw_image(rgb_.data(), X, Y, W, H, 3);
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH:
      case FL_RELEASE:
      case FL_DRAG:
      case FL_MOVE: {
        const POINT at{Fl::event_x(), Fl::event_y()};
        const bool button = event == FL_PUSH || event == FL_RELEASE;
        // The toolkit holds back a move until its batch of events is handled and drops it
        // when a press or release comes in the same batch; the windows expect what the
        // pointer did in order (a drag's last move before its release, so that the handle
        // dragged ends where the button was let go). A press or release away from the last
        // move the windows saw gets that move first.
        if (button && !(pointer_known_ && at.x == pointer_.x && at.y == pointer_.y))
          InputWindowMouse(handle_, WM_MOUSEMOVE, at);
        pointer_ = at;
        pointer_known_ = true;
        const UINT message = event == FL_PUSH ? WM_LBUTTONDOWN : event == FL_RELEASE ? WM_LBUTTONUP : WM_MOUSEMOVE;
        InputWindowMouse(handle_, message, at);
        return 1;
      }
      case FL_MOUSEWHEEL: {
        // The toolkit counts notches, down (towards the user) positive; the windows take
        // WHEEL_DELTA a notch, away from the user positive. Sideways turns go nowhere.
        const int notches = Fl::event_dy();
        if (notches != 0) InputWindowWheel(handle_, POINT{Fl::event_x(), Fl::event_y()}, -notches * WHEEL_DELTA);
        return 1;
      }
      case FL_LEAVE:
        pointer_known_ = false;
        InputMouseLeave(handle_);
        return 1;
      case FL_FOCUS:
      case FL_UNFOCUS:
      case FL_ENTER: return 1;
      case FL_KEYDOWN:
      case FL_SHORTCUT: {
        const int key = Fl::event_key();
        const bool shift = (Fl::event_state() & FL_SHIFT) != 0;
        if (UINT vk = VirtualKey(key)) {
          InputKey(vk, shift);
          return 1;
        }
        const char* text = Fl::event_text();
        if (text && *text) {
          InputText(vtl::win::FromUtf8(std::string_view(text, static_cast<size_t>(Fl::event_length()))));
        }
        return 1;
      }
      default: return Fl_Window::handle(event);
    }
  }

  void SetCaption(const std::wstring& text) {
    const std::string utf8 = vtl::win::ToUtf8(text);
    if (utf8 != caption_) {
      caption_ = utf8;
      label(caption_.c_str());
      named_ = false;
    }
    // The toolkit names no window it shows past the window manager: a tip is still found by
    // its text.
    if (!named_ && override() && shown() && fl_xid(this)) {
      XStoreName(fl_display, fl_xid(this), caption_.c_str());
      XChangeProperty(fl_display, fl_xid(this), XInternAtom(fl_display, "_NET_WM_NAME", False),
                      XInternAtom(fl_display, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(caption_.data()), static_cast<int>(caption_.size()));
      named_ = true;
    }
  }

  // The window's shape on the screen: the region the core's window was given, else the whole
  // window. Set again whenever the window is made anew on the server.
  void Shape() {
    if (!shown()) return;
    const ::Window xid = fl_xid(this);
    int event_base = 0, error_base = 0;
    if (!xid || !XShapeQueryExtension(fl_display, &event_base, &error_base)) return;
    std::vector<RECT> region;
    if (!WindowRegion(handle_, &region)) {
      XShapeCombineMask(fl_display, xid, ShapeBounding, 0, 0, None, ShapeSet);
      return;
    }
    std::vector<XRectangle> rectangles;
    for (const RECT& r : region) {
      const int left = std::clamp<int>(r.left, 0, 0x7FFF), top = std::clamp<int>(r.top, 0, 0x7FFF);
      const int right = std::clamp<int>(r.right, left, 0x7FFF), bottom = std::clamp<int>(r.bottom, top, 0x7FFF);
      if (right > left && bottom > top)
        rectangles.push_back(XRectangle{static_cast<short>(left), static_cast<short>(top),
                                        static_cast<unsigned short>(right - left),
                                        static_cast<unsigned short>(bottom - top)});
    }
    XShapeCombineRectangles(fl_display, xid, ShapeBounding, 0, 0, rectangles.data(),
                            static_cast<int>(rectangles.size()), ShapeSet, Unsorted);
  }

  // The window minimised (iconified) or brought back, as the core's window is.
  void Minimise(bool minimised, bool made_now) {
    if (made_now) minimised_ = false;  // a window made anew on the server shows normally
    if (minimised == minimised_) return;
    minimised_ = minimised;
    if (minimised)
      iconize();
    else
      show();
  }

  // The window's icons as the window manager reads them (_NET_WM_ICON: width, height and the
  // pixels with their alpha, for each icon, the big one first); none removes the property.
  void SetIcons() {
    if (!shown() || !fl_xid(this)) return;
    std::vector<unsigned long> data;  // format 32 travels as longs, whatever their size
    for (WPARAM kind : {ICON_BIG, ICON_SMALL}) {
      Surface pixels;
      const HICON icon = reinterpret_cast<HICON>(::SendMessage(handle_, WM_GETICON, kind, 0));
      if (!vtl::afx::IconPixels(icon, &pixels) || pixels.width <= 0 || pixels.height <= 0) continue;
      data.push_back(static_cast<unsigned long>(pixels.width));
      data.push_back(static_cast<unsigned long>(pixels.height));
      for (uint32_t p : pixels.pixels) data.push_back(0xFF000000UL | p);
    }
    const Atom property = XInternAtom(fl_display, "_NET_WM_ICON", False);
    if (data.empty()) {
      XDeleteProperty(fl_display, fl_xid(this), property);
      return;
    }
    XChangeProperty(fl_display, fl_xid(this), property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }

 private:
  static void OnClose(Fl_Widget*, void* self) {
    ::PostMessage(static_cast<SurfaceWindow*>(self)->handle_, WM_CLOSE, 0, 0);
  }
  HWND handle_;
  // Where the last mouse message the windows were given put the pointer.
  POINT pointer_{0, 0};
  bool pointer_known_ = false;
  int placed_x_, placed_y_;
  bool placing_ = false;
  bool named_ = false;
  bool minimised_ = false;
  std::string caption_;
  std::vector<unsigned char> rgb_;
  Presenter presenter_;
};

// Shows a cursor on a window: the X server's cursor of the shape where it has one (the
// desktop's theme then draws it as on every other window), else the toolkit's own picture (the
// diagonal size cursors).
void ShowCursor(Fl_Window* w, PointerShape shape) {
  static std::map<PointerShape, Cursor> made;
  unsigned font_shape = 0;
  switch (shape) {
    case PointerShape::kArrow: font_shape = XC_left_ptr; break;
    case PointerShape::kWait: font_shape = XC_watch; break;
    case PointerShape::kSizeWE: font_shape = XC_sb_h_double_arrow; break;
    case PointerShape::kSizeNS: font_shape = XC_sb_v_double_arrow; break;
    case PointerShape::kSizeAll: font_shape = XC_fleur; break;
    case PointerShape::kSizeNWSE: w->cursor(FL_CURSOR_NWSE); return;
    case PointerShape::kSizeNESW: w->cursor(FL_CURSOR_NESW); return;
  }
  if (!w->shown() || !fl_xid(w)) return;
  Cursor& c = made[shape];
  if (!c) c = XCreateFontCursor(fl_display, font_shape);
  XDefineCursor(fl_display, fl_xid(w), c);
}

// Sets or clears the urgency the window manager shows on the window's taskbar button.
void SetUrgency(::Window xid, bool on) {
  XWMHints* hints = XGetWMHints(fl_display, xid);
  XWMHints fresh{};
  XWMHints* h = hints ? hints : &fresh;
  h->flags = on ? (h->flags | XUrgencyHint) : (h->flags & ~XUrgencyHint);
  XSetWMHints(fl_display, xid, h);
  if (hints) XFree(hints);
  XFlush(fl_display);
}

// A window shown without the window system's frame and placed where the layer puts it, not by a
// window manager: drop-down menus, opened combo box lists and tool tips.
bool PlacedByLayer(HWND h) {
  wchar_t cls[32] = {};
  if (!::GetClassName(h, cls, 32)) return false;
  const std::wstring name(cls);
  return name == L"#32768" || name == L"tooltips_class32" || name == L"ComboLBox";
}

// X pixels of an image to 0x00RRGGBB, from its colour masks.
uint32_t RgbOf(unsigned long pixel, const XImage& image) {
  uint32_t out = 0;
  const unsigned long masks[3] = {image.red_mask, image.green_mask, image.blue_mask};
  for (int c = 0; c < 3; ++c) {
    const unsigned long mask = masks[c];
    if (!mask) continue;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    const unsigned long value = (pixel & mask) >> shift;
    out |= static_cast<uint32_t>((value * 255 + max / 2) / max) << (16 - 8 * c);
  }
  return out;
}

}  // namespace

struct FltkBackend::Impl {
  // The thread that made the backend: the toolkit's, the only one that may draw.
  const std::thread::id toolkit_thread = std::this_thread::get_id();
  std::map<HWND, std::unique_ptr<SurfaceWindow>> windows;
  ScreenInfo screen;
  bool screen_known = false;
  PointerShape cursor = PointerShape::kArrow;
  // Windows to bring in front (and give the keyboard) once the server has mapped them; windows
  // asking for attention.
  std::set<::Window> to_foreground;
  std::set<HWND> foreground_when_shown, attention;

  static void Raise(::Window xid) {
    XRaiseWindow(fl_display, xid);
    XSetInputFocus(fl_display, xid, RevertToParent, CurrentTime);
    // A window manager is asked as well (it may refuse the plain calls).
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = XInternAtom(fl_display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XFlush(fl_display);
  }

  // Another client destroyed one of the windows (XDestroyWindow: xdotool windowclose, a window
  // manager that went down): the toolkit lets go of it at once, and the core destroys its window
  // when it takes the notice. What the toolkit asks of the server about the window that is gone
  // fails there; those failures are expected and go unreported.
  static int OnSystemEvent(void* event, void* data) {
    const XEvent* e = static_cast<const XEvent*>(event);
    Impl* self = static_cast<Impl*>(data);
    if (e->type == MapNotify && self->to_foreground.erase(e->xmap.window)) {
      Raise(e->xmap.window);
      return 0;
    }
    if (e->type != DestroyNotify || e->xdestroywindow.event != e->xdestroywindow.window) return 0;
    for (auto it = self->windows.begin(); it != self->windows.end(); ++it) {
      SurfaceWindow* w = it->second.get();
      if (!w->shown() || fl_xid(w) != e->xdestroywindow.window) continue;
      const HWND h = it->first;
      XSync(fl_display, False);
      int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(&IgnoreError);
      self->windows.erase(it);
      XSync(fl_display, False);
      XSetErrorHandler(previous);
      WindowGoneFromScreen(h);
      return 1;
    }
    return 0;
  }
  static int IgnoreError(Display*, XErrorEvent*) { return 0; }

  // A drop-down is placed in the core's screen coordinates of its owner, which need not be
  // where the owner's window is on the screen: it is moved along by the difference.
  CRect PlaceOf(HWND h) {
    CRect r;
    CWnd* wnd = CWnd::FromHandle(h);
    if (!wnd) return r;
    wnd->GetWindowRect(&r);
    HWND owner = ::GetParent(h);
    auto it = windows.find(owner);
    CWnd* owner_wnd = CWnd::FromHandle(owner);
    if (!PlacedByLayer(h) || it == windows.end() || !owner_wnd) return r;
    CRect core;
    owner_wnd->GetWindowRect(&core);
    r.OffsetRect(it->second->x() - core.left, it->second->y() - core.top);
    return r;
  }
  void Sync(HWND h) {
    auto it = windows.find(h);
    CWnd* wnd = CWnd::FromHandle(h);
    if (it == windows.end() || !wnd) return;
    SurfaceWindow* w = it->second.get();
    const CRect r = PlaceOf(h);
    w->Place(r.left, r.top, std::max(1, r.Width()), std::max(1, r.Height()));
    CString caption;
    wnd->GetWindowText(caption);
    w->SetCaption(caption.str());
    if (wnd->IsWindowVisible()) {
      const bool made_now = !w->shown();
      if (made_now) {
        w->show();
        w->Shape();
        w->SetIcons();
        w->SetCaption(caption.str());  // now that it is on the server
        ShowCursor(w, cursor);
        if (attention.count(h)) SetUrgency(fl_xid(w), true);
        if (foreground_when_shown.erase(h)) to_foreground.insert(fl_xid(w));
      }
      w->Minimise(wnd->IsIconic() != FALSE, made_now);
    } else if (w->shown()) {
      w->hide();
    }
    w->redraw();
  }
};

FltkBackend::FltkBackend() : impl_(std::make_unique<Impl>()) {
  Fl::lock();  // turns on Fl::awake from other threads
  Fl::visual(FL_RGB);
  Fl::add_system_handler(&Impl::OnSystemEvent, impl_.get());
}

FltkBackend::~FltkBackend() {
  Fl::remove_system_handler(&Impl::OnSystemEvent);
  impl_->windows.clear();
  Fl::unlock();
}

Backend::ScreenInfo FltkBackend::Screen() {
  if (impl_->screen_known) return impl_->screen;
  fl_open_display();
  if (!fl_display) return impl_->screen;
  impl_->screen_known = true;
  ScreenInfo& s = impl_->screen;
  s.width = DisplayWidth(fl_display, fl_screen);
  s.height = DisplayHeight(fl_display, fl_screen);
  // The bits a pixel of the screen's depth takes (a depth of 24 keeps 32).
  const int depth = DefaultDepth(fl_display, fl_screen);
  s.bits_per_pixel = depth;
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(fl_display, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) s.bits_per_pixel = formats[i].bits_per_pixel;
    XFree(formats);
  }
  return s;
}

bool FltkBackend::ReadScreen(const RECT& area, Surface* out) {
  const CRect want(area);
  if (want.IsRectEmpty()) return false;
  const ScreenInfo screen = Screen();
  if (!fl_display) return false;
  // What the windows of this program have yet to show goes to the server first, and what the
  // server asks them to show again (a window that went from over the area) is shown.
  Fl::flush();
  XSync(fl_display, False);
  Fl::check();
  XSync(fl_display, False);
  out->Resize(want.Width(), want.Height(), 0);
  CRect on_screen;
  if (!on_screen.IntersectRect(want, CRect(0, 0, screen.width, screen.height))) return true;
  XImage* image = XGetImage(fl_display, RootWindow(fl_display, fl_screen), on_screen.left, on_screen.top,
                            static_cast<unsigned>(on_screen.Width()), static_cast<unsigned>(on_screen.Height()),
                            AllPlanes, ZPixmap);
  if (!image) return false;
  for (int y = 0; y < on_screen.Height(); ++y) {
    uint32_t* row = out->Row(on_screen.top - want.top + y) + (on_screen.left - want.left);
    for (int x = 0; x < on_screen.Width(); ++x) row[x] = RgbOf(XGetPixel(image, x, y), *image);
  }
  XDestroyImage(image);
  return true;
}

void FltkBackend::WindowShaped(HWND h) {
  auto it = impl_->windows.find(h);
  if (it != impl_->windows.end()) it->second->Shape();
}

bool FltkBackend::WaitForEvents(int timeout_ms) {
  Fl::wait(timeout_ms < 0 ? 1e20 : timeout_ms / 1000.0);
  return true;
}

void FltkBackend::Wake() { Fl::awake(); }

void FltkBackend::WindowCreated(HWND h) {
  CWnd* wnd = CWnd::FromHandle(h);
  if (!wnd || (wnd->GetStyle() & WS_CHILD)) return;
  const CRect r = impl_->PlaceOf(h);
  auto window = std::make_unique<SurfaceWindow>(h, r.left, r.top, std::max(1, r.Width()), std::max(1, r.Height()));
  if (PlacedByLayer(h)) {
    // A drop-down menu or a tool tip: no frame, and placed where the layer puts it.
    window->border(0);
    window->set_override();
  } else if ((wnd->GetStyle() & WS_CAPTION) != WS_CAPTION && !(wnd->GetStyle() & WS_THICKFRAME)) {
    // A window without a caption (a picture window, the program's own message box) draws all of
    // itself: the window manager adds no frame.
    window->border(0);
  }
  impl_->windows[h] = std::move(window);
}

void FltkBackend::WindowDestroyed(HWND h) {
  impl_->foreground_when_shown.erase(h);
  impl_->attention.erase(h);
  impl_->windows.erase(h);
}

void FltkBackend::WindowIconChanged(HWND h) {
  auto it = impl_->windows.find(h);
  if (it != impl_->windows.end()) it->second->SetIcons();
}

void FltkBackend::WindowChanged(HWND h) { impl_->Sync(h); }

void FltkBackend::CursorChanged(PointerShape shape) {
  impl_->cursor = shape;
  for (auto& [h, w] : impl_->windows)
    if (w->shown()) ShowCursor(w.get(), shape);
  // The shape shows at once, even while the program is busy and draws nothing (a wait cursor).
  if (fl_display) XFlush(fl_display);
}

void FltkBackend::WindowToForeground(HWND h) {
  auto it = impl_->windows.find(h);
  if (it == impl_->windows.end()) return;
  SurfaceWindow* w = it->second.get();
  if (!w->shown() || !fl_xid(w)) {
    impl_->foreground_when_shown.insert(h);
    return;
  }
  XWindowAttributes a{};
  if (XGetWindowAttributes(fl_display, fl_xid(w), &a) && a.map_state == IsViewable)
    Impl::Raise(fl_xid(w));
  else  // the keyboard cannot go to a window the server has not mapped yet
    impl_->to_foreground.insert(fl_xid(w));
}

void FltkBackend::WindowAttention(HWND h, bool on) {
  if (on)
    impl_->attention.insert(h);
  else
    impl_->attention.erase(h);
  auto it = impl_->windows.find(h);
  if (it != impl_->windows.end() && it->second->shown() && fl_xid(it->second.get()))
    SetUrgency(fl_xid(it->second.get()), on);
}

void FltkBackend::SurfacePainted(HWND h, const RECT& area) {
  auto it = impl_->windows.find(h);
  if (it != impl_->windows.end()) it->second->Painted(area);
}

void FltkBackend::ShowPainted() {
  if (std::this_thread::get_id() == impl_->toolkit_thread) Fl::flush();
}

int FltkBackend::MessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT type) {
  const std::string t = vtl::win::ToUtf8(text);
  if (!caption.empty()) fl_message_title(vtl::win::ToUtf8(caption).c_str());
  switch (type & 0xF) {
    case MB_YESNO: return fl_choice("%s", "No", "Yes", nullptr, t.c_str()) == 1 ? IDYES : IDNO;
    case MB_OKCANCEL: return fl_choice("%s", "Cancel", "OK", nullptr, t.c_str()) == 1 ? IDOK : IDCANCEL;
    default: fl_message("%s", t.c_str()); return IDOK;
  }
}

namespace {
std::wstring Wide(const char* utf8) { return utf8 ? vtl::win::FromUtf8(utf8) : std::wstring(); }

bool RunChooser(Fl_Native_File_Chooser& chooser, std::wstring* chosen) {
  if (chooser.show() != 0) return false;  // cancelled (1) or failed (-1)
  *chosen = Wide(chooser.filename());
  return !chosen->empty();
}
}  // namespace

bool FltkBackend::ChooseFile(HWND, const FileChoice& choice, std::wstring* path) {
  Fl_Native_File_Chooser chooser(choice.save ? Fl_Native_File_Chooser::BROWSE_SAVE_FILE
                                             : Fl_Native_File_Chooser::BROWSE_FILE);
  const std::string title = vtl::win::ToUtf8(choice.title), dir = vtl::win::ToUtf8(choice.initial_dir),
                    name = vtl::win::ToUtf8(choice.initial_name);
  std::string filters;
  for (const auto& [label, patterns] : choice.filters) {
    std::string p = vtl::win::ToUtf8(patterns);
    std::replace(p.begin(), p.end(), ';', ',');
    filters += vtl::win::ToUtf8(label) + "\t{" + p + "}\n";
  }
  if (!title.empty()) chooser.title(title.c_str());
  if (!dir.empty()) chooser.directory(dir.c_str());
  if (!name.empty()) chooser.preset_file(name.c_str());
  if (!filters.empty()) chooser.filter(filters.c_str());
  chooser.options(choice.confirm_overwrite ? Fl_Native_File_Chooser::SAVEAS_CONFIRM : 0);
  return RunChooser(chooser, path);
}

bool FltkBackend::ChooseFolder(HWND, const std::wstring& title, const std::wstring& start, std::wstring* folder) {
  Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_DIRECTORY);
  const std::string t = vtl::win::ToUtf8(title), dir = vtl::win::ToUtf8(start);
  if (!t.empty()) chooser.title(t.c_str());
  if (!dir.empty()) chooser.directory(dir.c_str());
  chooser.options(Fl_Native_File_Chooser::NEW_FOLDER);
  return RunChooser(chooser, folder);
}

}  // namespace vtl::afx
