// Vantrel: the windowed program. One application object, OLE for the whole process, and the
// main window shown through FLTK until it closes.
#include <FL/Fl.H>
#include <FL/x.H>
#include <signal.h>

#include <clocale>
#include <cstdio>

#include "afx/fltk_backend.h"
#include "devices/builtin.h"
#include "gui/dialogs/message_hooks.h"
#include "gui/encoder_app.h"
#include "win/paths.h"
#include "win/text.h"

namespace {
OleInitGuard g_ole;
CEncoderApp g_app;

// Bits per pixel of the screen's visual (a depth-24 visual keeps 32 bits per pixel).
int ScreenBitsPerPixel() {
  fl_open_display();
  if (!fl_display || !fl_visual) return 0;
  int count = 0, bits = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(fl_display, &count)) {
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == fl_visual->depth) bits = formats[i].bits_per_pixel;
    XFree(formats);
  }
  return bits;
}
}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // The user's language and characters, but numbers always with '.': they go into profiles,
  // logs and laid-out figures that must read back the same under any locale.
  std::setlocale(LC_NUMERIC, "C");
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(vtl::win::FromUtf8(argv[i]));
  vtl::devices::EnsureBuiltInDevicesRegistered();
  // A write past the file-size limit fails (EFBIG) and the session reports it as a full disk,
  // instead of the signal ending the process with the file unfinished.
  signal(SIGXFSZ, SIG_IGN);

  vtl::afx::FltkBackend backend;
  vtl::afx::SetBackend(&backend);
  {
    // The engine's reports and the crash message in the program's own message box.
    vtl::gui::MessageBoxHooks hooks(vtl::win::ToUtf8(vtl::win::ProgramFolder()) + "VantrelMessage");
    g_app.SetCommandLine(std::move(args));
    g_app.SetScreenDepth(ScreenBitsPerPixel);
    g_app.InitInstance();
  }
  vtl::afx::SetBackend(nullptr);
  if (g_app.main_window_result() < 0) {
    std::fprintf(stderr, "Vantrel: the main window could not be shown (resource library %s).\n",
                 g_app.resources().path().empty() ? "not found" : vtl::win::ToUtf8(g_app.resources().path()).c_str());
    return 1;
  }
  // The last session failed after it ran: it said why in its log and message box.
  return FAILED(g_app.session_failure()) ? 1 : 0;
}
