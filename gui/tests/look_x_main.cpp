// The look on the screen, for the tests under a virtual X server: shows one of the look's
// windows through the FLTK backend with the resource library given, prints what happens on
// standard output (each notification of the showcase, how each window ended) and exits.
//   look_x <library> showcase | message <flags> <title> <text> | about | splash | input |
//                    crash <crash program>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "afx/fltk_backend.h"
#include "gui/dialogs/about.h"
#include "gui/dialogs/input_string.h"
#include "gui/dialogs/message_box.h"
#include "gui/dialogs/message_hooks.h"
#include "console/crash_reporter.h"
#include "look_showcase.h"
#include "resources_beside.h"
#include "win/text.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Run(int argc, char** argv) {
  const std::string mode = argv[2];
  if (mode == "showcase") {
    look_showcase::Showcase dialog;
    dialog.on_log = Say;
    return static_cast<int>(dialog.DoModal());
  }
  if (mode == "message" && argc >= 6)
    return vtl::gui::ShowMessageBox(vtl::win::FromUtf8(argv[4]), vtl::win::FromUtf8(argv[5]),
                                    static_cast<UINT>(std::strtoul(argv[3], nullptr, 0)));
  if (mode == "about") {
    vtl::gui::DialogAbout about;
    return static_cast<int>(about.DoModal());
  }
  if (mode == "splash") {
    vtl::gui::DialogSplash splash;
    return static_cast<int>(splash.DoModal());
  }
  if (mode == "crash" && argc >= 4) {
    // The windowed program's crash: the message shows in the crash program's box.
    vtl::gui::MessageBoxHooks hooks(argv[3]);
    vtl::console::InstallCrashHandler(false);
    // A fault as the handler sees it (raised, so that a sanitizer's checks do not stop first).
    std::raise(SIGSEGV);
    return -3;
  }
  if (mode == "input") {
    vtl::gui::DialogInputString input(L"New item", L"Name of the item:", L"");
    const int result = static_cast<int>(input.DoModal());
    Say("text=" + vtl::win::ToUtf8(input.GetText()));
    return result;
  }
  return -2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto* library = gui_test::OpenResourceLibrary(argv[1]);
  if (!library) return 2;
  gui_test::ResourcesBeside resources(library, look_showcase::kTemplate, look_showcase::Template());
  AfxSetResourceHandle(resources.handle());
  int result;
  {
    vtl::afx::FltkBackend backend;
    vtl::afx::SetBackend(&backend);
    vtl::gui::MessageBoxHost host;
    result = Run(argc, argv);
    vtl::afx::SetBackend(nullptr);
  }
  Say("ended with " + std::to_string(result));
  return 0;
}
