// The page a device's own property page is shown in: a plain, empty child page. The sheet
// sizes it to the device page's own size and titles it with that page's title, so only its
// kind matters here; it is a control parent so that Tab moves into the device page's fields.
#include <map>

#include "afx/afxwin.h"

void AddPropertyPageTemplate(std::map<UINT, DialogTemplate>& dialogs) {
  DialogTemplate t;
  t.style = WS_CHILD | WS_CLIPCHILDREN | DS_CONTROL;
  t.rect = RECT{0, 0, 250, 150};
  t.caption = L"Device Settings";
  dialogs[134] = t;
}
