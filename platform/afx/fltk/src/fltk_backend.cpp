#include "afx/fltk_backend.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "win/text.h"

namespace vtl::afx {
namespace {

std::string Utf8(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) {
    char buf[8];
    const unsigned n = fl_utf8encode(static_cast<unsigned>(c), buf);
    out.append(buf, n);
  }
  return out;
}

UINT VirtualKey(int key) {
  switch (key) {
    case FL_Tab:
      return VK_TAB;
    case FL_Enter:
    case FL_KP_Enter:
      return VK_RETURN;
    case FL_Escape:
      return VK_ESCAPE;
    case FL_BackSpace:
      return VK_BACK;
    case FL_Delete:
      return VK_DELETE;
    case FL_Left:
      return VK_LEFT;
    case FL_Right:
      return VK_RIGHT;
    case FL_Up:
      return VK_UP;
    case FL_Down:
      return VK_DOWN;
    case FL_Home:
      return VK_HOME;
    case FL_End:
      return VK_END;
    case FL_Page_Up:
      return VK_PRIOR;
    case FL_Page_Down:
      return VK_NEXT;
    case FL_F + 4:
      return VK_F4;
    case ' ':
      return VK_SPACE;
    default:
      return 0;
  }
}

// One top-level window of the layer on the screen.
class SurfaceWindow final : public Fl_Double_Window {
 public:
  SurfaceWindow(HWND h, int x, int y, int w, int hgt) : Fl_Double_Window(x, y, w, hgt), handle_(h) {
    end();
    callback(&SurfaceWindow::OnClose, this);
  }

  void draw() override {
    const Surface* s = WindowSurface(handle_);
    if (!s || s->width == 0 || s->height == 0) {
      fl_rectf(0, 0, w(), h(), FL_BACKGROUND_COLOR);
      return;
    }
    rgb_.resize(static_cast<size_t>(s->width) * static_cast<size_t>(s->height) * 3);
    for (size_t i = 0; i < s->pixels.size(); ++i) {
      rgb_[3 * i] = static_cast<unsigned char>(s->pixels[i] >> 16);
      rgb_[3 * i + 1] = static_cast<unsigned char>(s->pixels[i] >> 8);
      rgb_[3 * i + 2] = static_cast<unsigned char>(s->pixels[i]);
    }
    fl_draw_image(rgb_.data(), 0, 0, s->width, s->height, 3);
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH:
      case FL_RELEASE:
      case FL_DRAG:
      case FL_MOVE: {
        const POINT p{Fl::event_x(), Fl::event_y()};
        HWND target = WindowFromPoint(handle_, p);
        CRect top, at;
        CWnd* top_wnd = CWnd::FromHandle(handle_);
        CWnd* target_wnd = CWnd::FromHandle(target);
        if (!top_wnd || !target_wnd) return 1;
        top_wnd->GetWindowRect(&top);
        target_wnd->GetWindowRect(&at);
        const POINT local{p.x - (at.left - top.left), p.y - (at.top - top.top)};
        const UINT message = event == FL_PUSH      ? WM_LBUTTONDOWN
                              : event == FL_RELEASE ? WM_LBUTTONUP
                                                    : WM_MOUSEMOVE;
        InputMouse(target, message, local);
        return 1;
      }
      case FL_FOCUS:
      case FL_UNFOCUS:
      case FL_ENTER:
      case FL_LEAVE:
        return 1;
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
          std::wstring wide;
          const char* end = text + Fl::event_length();
          for (const char* c = text; c < end;) {
            int len = 0;
            const unsigned code = fl_utf8decode(c, end, &len);
            wide += static_cast<wchar_t>(code);
            c += len > 0 ? len : 1;
          }
          InputText(wide);
        }
        return 1;
      }
      default:
        return Fl_Double_Window::handle(event);
    }
  }

  void SetCaption(const std::wstring& text) {
    caption_ = Utf8(text);
    label(caption_.c_str());
  }

 private:
  static void OnClose(Fl_Widget*, void* self) {
    ::PostMessage(static_cast<SurfaceWindow*>(self)->handle_, WM_CLOSE, 0, 0);
  }
  HWND handle_;
  std::string caption_;
  std::vector<unsigned char> rgb_;
};

}  // namespace

struct FltkBackend::Impl {
  std::map<HWND, std::unique_ptr<SurfaceWindow>> windows;
  void Sync(HWND h) {
    auto it = windows.find(h);
    CWnd* wnd = CWnd::FromHandle(h);
    if (it == windows.end() || !wnd) return;
    SurfaceWindow* w = it->second.get();
    CRect r;
    wnd->GetWindowRect(&r);
    if (w->x() != r.left || w->y() != r.top || w->w() != r.Width() || w->h() != r.Height())
      w->resize(r.left, r.top, std::max(1, r.Width()), std::max(1, r.Height()));
    CString caption;
    wnd->GetWindowText(caption);
    w->SetCaption(caption.str());
    if (wnd->IsWindowVisible()) {
      if (!w->shown()) w->show();
    } else if (w->shown()) {
      w->hide();
    }
    w->redraw();
  }
};

FltkBackend::FltkBackend() : impl_(std::make_unique<Impl>()) {
  Fl::lock();  // turns on Fl::awake from other threads
  Fl::visual(FL_RGB);
}

FltkBackend::~FltkBackend() {
  impl_->windows.clear();
  Fl::unlock();
}

bool FltkBackend::WaitForEvents(int timeout_ms) {
  Fl::wait(timeout_ms < 0 ? 1e20 : timeout_ms / 1000.0);
  return true;
}

void FltkBackend::Wake() { Fl::awake(); }

void FltkBackend::WindowCreated(HWND h) {
  CWnd* wnd = CWnd::FromHandle(h);
  if (!wnd || (wnd->GetStyle() & WS_CHILD)) return;
  wchar_t cls[32];
  if (::GetClassName(h, cls, 32) && std::wstring(cls) == L"tooltips_class32") return;
  CRect r;
  wnd->GetWindowRect(&r);
  impl_->windows[h] = std::make_unique<SurfaceWindow>(h, r.left, r.top, std::max(1, r.Width()), std::max(1, r.Height()));
}

void FltkBackend::WindowDestroyed(HWND h) { impl_->windows.erase(h); }

void FltkBackend::WindowChanged(HWND h) { impl_->Sync(h); }

void FltkBackend::SurfacePainted(HWND h, const RECT&) {
  auto it = impl_->windows.find(h);
  if (it != impl_->windows.end()) it->second->redraw();
}

int FltkBackend::MessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT type) {
  const std::string t = Utf8(text);
  if (!caption.empty()) fl_message_title(Utf8(caption).c_str());
  switch (type & 0xF) {
    case MB_YESNO:
      return fl_choice("%s", "No", "Yes", nullptr, t.c_str()) == 1 ? IDYES : IDNO;
    case MB_OKCANCEL:
      return fl_choice("%s", "Cancel", "OK", nullptr, t.c_str()) == 1 ? IDOK : IDCANCEL;
    default:
      fl_message("%s", t.c_str());
      return IDOK;
  }
}

namespace {
std::wstring Wide(const char* utf8) {
  std::wstring out;
  if (!utf8) return out;
  const char* end = utf8 + std::strlen(utf8);
  for (const char* c = utf8; c < end;) {
    int len = 0;
    out += static_cast<wchar_t>(fl_utf8decode(c, end, &len));
    c += len > 0 ? len : 1;
  }
  return out;
}

bool RunChooser(Fl_Native_File_Chooser& chooser, std::wstring* chosen) {
  if (chooser.show() != 0) return false;  // cancelled (1) or failed (-1)
  *chosen = Wide(chooser.filename());
  return !chosen->empty();
}
}  // namespace

bool FltkBackend::ChooseFile(HWND, const FileChoice& choice, std::wstring* path) {
  Fl_Native_File_Chooser chooser(choice.save ? Fl_Native_File_Chooser::BROWSE_SAVE_FILE
                                             : Fl_Native_File_Chooser::BROWSE_FILE);
  const std::string title = Utf8(choice.title), dir = Utf8(choice.initial_dir), name = Utf8(choice.initial_name);
  std::string filters;
  for (const auto& [label, patterns] : choice.filters) {
    std::string p = Utf8(patterns);
    std::replace(p.begin(), p.end(), ';', ',');
    filters += Utf8(label) + "\t{" + p + "}\n";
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
  const std::string t = Utf8(title), dir = Utf8(start);
  if (!t.empty()) chooser.title(t.c_str());
  if (!dir.empty()) chooser.directory(dir.c_str());
  chooser.options(Fl_Native_File_Chooser::NEW_FOLDER);
  return RunChooser(chooser, folder);
}

}  // namespace vtl::afx
