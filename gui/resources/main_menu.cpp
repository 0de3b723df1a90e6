// The main window's menu (resource 130): File with Open, Save and Exit, and Help with the help
// file and the About box. The command numbers are the ones the main window's handlers take.
#include <map>

#include "afx/afxmenu.h"

namespace {

constexpr UINT kHelpCommand = 32771, kExitCommand = 32773;

MenuTemplateItem Command(const wchar_t* text, UINT id) { return MenuTemplateItem{text, id, 0, {}}; }

MenuTemplate MainMenu() {
  MenuTemplate t;
  MenuTemplateItem file{L"File", 0, 0, {}};
  file.popup = {Command(L"Open Profile...", ID_FILE_OPEN), Command(L"Save Profile...", ID_FILE_SAVE),
                MenuTemplateItem{L"", 0, MF_SEPARATOR, {}}, Command(L"Exit", kExitCommand)};
  MenuTemplateItem help{L"Help", 0, 0, {}};
  help.popup = {Command(L"Vantrel Help", kHelpCommand), Command(L"About Vantrel...", ID_APP_ABOUT)};
  t.items = {file, help};
  return t;
}

}  // namespace

void AddMainMenu(std::map<UINT, MenuTemplate>& menus) { menus[130] = MainMenu(); }
