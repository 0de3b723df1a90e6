// What the pointer looks like on the screen, for the screen tests (XFixes reads the cursor the
// server shows, whichever client set it):
//   cursor_probe            prints the shown cursor as "WIDTHxHEIGHT+XHOT+YHOT:HASH"
//   cursor_probe font N     prints, the same way, the X cursor-font shape N (XC_watch is 150,
//                           XC_fleur 52, ...) as the server shows it: a window with that cursor
//                           is put under the pointer for a second and a half, and every picture
//                           it shows meanwhile is printed, one a line (a theme's cursor may be
//                           animated: the watch turns).
// The name after the picture is the theme's name of the cursor ("-": none, as for an animated
// one). Two cursors look alike when their names are equal, or without names their pictures.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Signature(Display* display, unsigned long* serial = nullptr) {
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (!image) return "";
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < static_cast<size_t>(image->width) * image->height; ++i) {
    hash ^= static_cast<uint32_t>(image->pixels[i]);
    hash *= 1099511628211ull;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%ux%u+%u+%u:%016llx %s", image->width, image->height, image->xhot, image->yhot,
                static_cast<unsigned long long>(hash), image->name && *image->name ? image->name : "-");
  if (serial) *serial = image->cursor_serial;
  XFree(image);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cursor_probe: cannot open the display\n");
    return 1;
  }
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    std::fprintf(stderr, "cursor_probe: the server has no XFixes\n");
    return 1;
  }
  if (argc == 1) {
    const std::string s = Signature(display);
    if (s.empty()) return 1;
    std::printf("%s\n", s.c_str());
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "font") != 0) {
    std::fprintf(stderr, "usage: cursor_probe [font SHAPE]\n");
    return 2;
  }
  const unsigned shape = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0));
  const ::Window root = DefaultRootWindow(display);
  ::Window r = 0, c = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, root, &r, &c, &x, &y, &wx, &wy, &mask);
  unsigned long before = 0;
  Signature(display, &before);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.cursor = XCreateFontCursor(display, shape);
  const ::Window w = XCreateWindow(display, root, x - 20, y - 20, 40, 40, 0, CopyFromParent, InputOnly, CopyFromParent,
                                   CWOverrideRedirect | CWCursor, &attributes);
  XMapRaised(display, w);
  XSync(display, False);
  // The server shows the window's cursor once the window is mapped under the pointer; the bound
  // only catches a server that never does. Then each picture it shows, for a second and a half.
  std::vector<std::string> seen;
  using Clock = std::chrono::steady_clock;
  Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  bool showing = false;
  while (Clock::now() < until) {
    unsigned long serial = 0;
    const std::string s = Signature(display, &serial);
    if (!showing && serial != before) {
      showing = true;
      until = Clock::now() + std::chrono::milliseconds(1500);
    }
    if (showing && !s.empty() && std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XDestroyWindow(display, w);
  XFreeCursor(display, attributes.cursor);
  XSync(display, False);
  XCloseDisplay(display);
  if (seen.empty()) return 1;
  for (const std::string& s : seen) std::printf("%s\n", s.c_str());
  return 0;
}
