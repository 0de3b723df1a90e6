/*
 * Gives dialogs their shared colours, tool tip texts and keyboard focus moves. A dialog's
 * OnCtlColor passes its arguments to DialogColours::Answer, which sets the text colours on the DC
 * and returns the background brush, both picked by the object's rule, the control's class and the
 * message type. The tool tip and focus helpers stand apart from this and keep no state.
 */
#include "gui/dialogs/dialog_look.h"

namespace vtl::gui {

namespace {
bool StandsOnPageGrey(CWnd* control) {
  const int id = control->GetDlgCtrlID();
  // These two ids count as standing on the grey wherever they lie; other controls are judged by
  // position.
  if (id == 1150 || id == 1151) return true;
  CWnd* page = control->GetParent();
  if (!page) return false;
  CRect r;
  control->GetWindowRect(&r);
  page->ScreenToClient(&r);
  // The rectangle is in the page's client coordinates by now. Its bottom edge is exclusive, so a
  // label ending exactly where the panels begin still counts as above them.
  return r.bottom <= kPagePanelsTop;
}
}  // namespace

HBRUSH DialogColours::Answer(CDC* dc, CWnd* control, UINT type) {
  // A null control gives an empty class name, so the choice then rests on the message type.
  const CString cls = control ? control->GetClassNameText() : CString();
  switch (rule_) {
    case Rule::kList:
      dc->SetBkMode(TRANSPARENT);
      // The class is tested before the type, so a combo box or its drop-down list gets its own
      // colours whichever type it asks with.
      if (cls == L"ComboBox") {
        dc->SetTextColor(look::kListText);
        dc->SetBkColor(look::kBorder);
        return Brush(field_);
      }
      if (cls == L"ComboLBox") {
        dc->SetTextColor(look::kText);
        dc->SetBkColor(look::kItem);
        return Brush(list_);
      }
      dc->SetTextColor(look::kText);
      if (type == CTLCOLOR_EDIT) {
        dc->SetBkColor(look::kBorder);
        return Brush(field_);
      }
      if (type == CTLCOLOR_STATIC) return Brush(panel_brush_);
      dc->SetBkColor(look::kBorder);
      return Brush(body_);
    case Rule::kField:
      dc->SetBkMode(TRANSPARENT);
      // This rule goes by type alone, so anything that is not asking as an edit gets the panel
      // brush.
      if (type == CTLCOLOR_EDIT) {
        dc->SetTextColor(look::kListText);
        return Brush(field_);
      }
      dc->SetTextColor(look::kText);
      return Brush(panel_brush_);
    case Rule::kPreview:
      dc->SetBkMode(TRANSPARENT);
      dc->SetTextColor(look::kText);
      if (type == CTLCOLOR_EDIT) dc->SetBkColor(look::kSurface);
      return Brush(surface_);
    case Rule::kSettingsPage: {
      // In OPAQUE mode the cells behind the characters are filled with the background colour, so
      // each branch below sets one to go with the brush it returns. Change the two together.
      dc->SetBkMode(OPAQUE);
      dc->SetTextColor(look::kText);
      if (cls == L"ComboBox") {
        dc->SetTextColor(look::kListText);
        dc->SetBkColor(look::kBorder);
        return Brush(field_);
      }
      if (cls == L"ComboLBox") {
        dc->SetBkColor(look::kItem);
        return Brush(list_);
      }
      // A read-only or disabled edit asks as a static; it is still a field, on the field grey.
      if (type == CTLCOLOR_EDIT || (type == CTLCOLOR_STATIC && cls == L"Edit")) {
        dc->SetBkColor(look::kBorder);
        return Brush(field_);
      }
      // Labels standing on the page's own grey, outside its dark panels (which begin 36 pixels
      // down): 1150 and 1151, and any above the panels, such as the preset list's.
      if (type == CTLCOLOR_STATIC && control && StandsOnPageGrey(control)) {
        dc->SetBkColor(look::kPanel);
        return Brush(body_);
      }
      dc->SetBkColor(look::kSurface);
      return Brush(surface_);
    }
    case Rule::kLogPage: {
      dc->SetBkMode(OPAQUE);
      dc->SetTextColor(look::kText);
      // A read-only edit asks as a static; it is still the log's field.
      const bool edit = type == CTLCOLOR_EDIT || (type == CTLCOLOR_STATIC && cls == L"Edit");
      dc->SetBkColor(edit ? look::kSurface : look::kPanel);
      return Brush(edit ? surface_ : body_);
    }
  }
  return nullptr;
}

bool AnswerToolTip(NMHDR* header) {
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
  // Only with TTF_IDISHWND does idFrom hold a window handle, which the lookup below relies on.
  if (!info || !(info->uFlags & TTF_IDISHWND)) return false;
  const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(info->hdr.idFrom));
  if (id == 0) return false;
  // The control's id doubles as the id of its string resource: control 1158 would show string
  // 1158. A small integer in place of the pointer makes the tool tip load the text from hinst.
  // Zero was refused above because it would read as a null pointer.
  info->lpszText = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(id));
  info->hinst = AfxGetResourceHandle();
  return true;
}

void MoveFocus(CWnd* dialog, bool previous) {
  if (CWnd* next = dialog->GetNextDlgTabItem(CWnd::GetFocus(), previous ? TRUE : FALSE)) {
    // GotoDlgCtrl also keeps the dialog's default button in step with the focus, which a plain
    // SetFocus does not.
    if (auto* d = dynamic_cast<CDialog*>(dialog))
      d->GotoDlgCtrl(next);
    else
      next->SetFocus();
  }
}

}  // namespace vtl::gui
