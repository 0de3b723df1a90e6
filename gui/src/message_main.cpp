// VantrelMessage: shows one message in the windowed program's message box and ends when the
// user has closed it. The windowed program's crash reporter runs it, since a crashed process
// can show no window of its own.
//   VantrelMessage <caption> <message>
#include <clocale>
#include <cstdlib>

#include "afx/fltk_backend.h"
#include "gui/dialogs/message_box.h"
#include "gui/resource_library.h"
#include "win/paths.h"
#include "win/text.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::setlocale(LC_ALL, "");
  // The user's language and characters, but numbers always with '.': they go into profiles,
  // logs and laid-out figures that must read back the same under any locale.
  std::setlocale(LC_NUMERIC, "C");
  vtl::gui::ResourceLibrary resources;
  // The resource library of the program beside this one.
  resources.Load(vtl::gui::ResourceLibraryCandidates(vtl::win::ProgramFolder() + L"Vantrel",
                                                     [](const char* n) { return std::getenv(n); }));
  AfxSetResourceHandle(resources.module().handle());
  int result;
  {
    vtl::afx::FltkBackend backend;
    vtl::afx::SetBackend(&backend);
    result = vtl::gui::ShowMessageBox(vtl::win::FromUtf8(argv[1]), vtl::win::FromUtf8(argv[2]), MB_ICONEXCLAMATION);
    vtl::afx::SetBackend(nullptr);
  }
  return result == IDOK ? 0 : 1;
}
