#include "gui/dialogs/dialog_look.h"

namespace vtl::gui {

HBRUSH DialogColours::Answer(CDC* dc, CWnd* control, UINT type) {
  const CString cls = control ? control->GetClassNameText() : CString();
  switch (rule_) {
    case Rule::kList:
      dc->SetBkMode(TRANSPARENT);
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
  if (!info || !(info->uFlags & TTF_IDISHWND)) return false;
  const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(info->hdr.idFrom));
  if (id == 0) return false;
  info->lpszText = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(id));
  info->hinst = AfxGetResourceHandle();
  return true;
}

void MoveFocus(CWnd* dialog, bool previous) {
  if (CWnd* next = dialog->GetNextDlgTabItem(CWnd::GetFocus(), previous ? TRUE : FALSE)) {
    if (auto* d = dynamic_cast<CDialog*>(dialog))
      d->GotoDlgCtrl(next);
    else
      next->SetFocus();
  }
}

}  // namespace vtl::gui
