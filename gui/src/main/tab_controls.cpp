#include "gui/main/tab_controls.h"

#include "gui/controls/look.h"
#include "gui/main/encoding_log.h"

namespace vtl::gui {

namespace {
constexpr COLORREF kTabText = RGB(0x90, 0x90, 0x90);
}  // namespace

void DrawTabFace(LPDRAWITEMSTRUCT item, const CString& text, COLORREF strip, COLORREF selected) {
  CDC* dc = CDC::FromHandle(item->hDC);
  CRect r = item->rcItem;
  FilledShape(dc, r, 3, strip, strip);
  r.right -= 8;
  const bool is_selected = (item->itemState & ODS_SELECTED) != 0;
  if (is_selected) {
    FilledShape(dc, r, 1, selected, selected, 10);
    // The slanted right edge.
    FillTriangle(dc, {r.right - 2, r.bottom}, {r.right - 2, r.top + 2}, {r.right + 8, r.bottom}, selected);
  }
  dc->SetBkMode(OPAQUE);
  dc->SetBkColor(is_selected ? selected : strip);
  dc->SetTextColor(kTabText);
  dc->TextOut(r.left + 3, r.top + 3, text);
}

IMPLEMENT_DYNAMIC(CTabCtrlStatus, CWnd)

void CTabCtrlStatus::PreSubclassWindow() { ModifyStyle(0, TCS_OWNERDRAWFIXED | TCS_FOCUSONBUTTONDOWN); }

bool CTabCtrlStatus::CreatePages(CWnd* parent) {
  if (pages_created()) return true;
  auto encoding = std::make_unique<DialogStatusEncoding>(parent);
  auto server = std::make_unique<DialogStatusServer>(parent);
  if (!encoding->Create(DialogStatusEncoding::kTemplate, parent) || !server->Create(DialogStatusServer::kTemplate, parent))
    return false;
  encoding_ = std::move(encoding);
  server_ = std::move(server);
  return true;
}

void CTabCtrlStatus::SelectPage(int item) {
  if (item < 0) return;
  current_ = item;
  SetCurSel(item);
  LayoutPages();
}

void CTabCtrlStatus::LayoutPages() {
  CWnd* pages[] = {encoding_.get(), server_.get()};
  CRect r;
  GetWindowRect(&r);
  if (CWnd* parent = GetParent()) parent->ScreenToClient(&r);
  for (int i = 0; i < 2; ++i) {
    if (!pages[i] || !pages[i]->GetSafeHwnd()) continue;
    pages[i]->SetWindowPos(nullptr, r.left + 2, r.top + kStripHeight + 1, 0, 0, SWP_NOSIZE);
    pages[i]->ShowWindow(i == current_ ? SW_SHOW : SW_HIDE);
  }
  if (auto* page = dynamic_cast<CEncodingLog*>(GetParent())) page->LayoutStatusTabs();
}

void CTabCtrlStatus::DrawItem(LPDRAWITEMSTRUCT item) {
  DrawTabFace(item, GetItemText(static_cast<int>(item->itemID)), look::kPanel, look::kSurface);
}

BOOL CTabCtrlStatus::OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == TCN_SELCHANGE) {
    SelectPage(GetCurSel());
    *result = 0;
    return TRUE;
  }
  return CTabCtrl::OnChildNotify(message, wparam, lparam, result);
}

}  // namespace vtl::gui
