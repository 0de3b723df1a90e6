/*
 * Draws two owner-drawn tab controls, creates their dialog pages and keeps the right page in
 * front. The pages are children of the tab control's parent, so each layout converts the control's
 * place to the parent's coordinates and moves the pages over it. A change of tab arrives as a
 * reflected notification, updates m_iCurrentPage and ends in LayoutPages, which shows one page and
 * hides the other. In the main control item 0 is an arrow that folds the pages away, so its page
 * numbers start at 1.
 */
#include "gui/main/tab_controls.h"

#include <algorithm>

#include "gui/controls/look.h"
#include "engine/dialog_main.h"
#include "gui/main/encoding_log.h"
#include "gui/settings/controller_host.h"
#include "gui/settings/settings_page.h"

namespace vtl::gui {

namespace {
constexpr COLORREF kTabText = RGB(0x90, 0x90, 0x90);
constexpr COLORREF kFrameEdge = RGB(0x20, 0x20, 0x20);

// The pages' area of a tab control: below the strip, with a small border on the other sides
// (the pages sit 2 pixels in from its left and 1 below its top).
CRect DisplayArea(const CRect& client, int strip_height) {
  return CRect(client.left + 3, client.top + strip_height, client.right - 3, client.bottom - 3);
}

// The whole control: the frame round the pages' area (when `frame`), the tabs from the last to
// the first with the selected one last and taller, so it overlaps its neighbours and the frame
// and reads as the front page; and, while the control has the focus, a focus rectangle on the
// selected tab.
void PaintTabs(CTabCtrl* tab, int strip_height, bool frame, COLORREF frame_fill) {
  CPaintDC dc(tab);
  CRect client;
  tab->GetClientRect(&client);
  CFont* old_font = dc.SelectObject(tab->GetFont());
  if (frame) {
    CRect area = DisplayArea(client, strip_height);
    // Together with the deflation below this leaves the top where it was and brings the other
    // three sides in by 2.
    area.top -= 2;
    area.DeflateRect(2, 2);
    // The 5-pixel edge straddles the rectangle's outline, half out and half in; the drawing
    // surface's pens draw inside a shape, so the shape it is given is grown by half the pen.
    CRect edge = area;
    edge.InflateRect(2, 2);
    FrameWithPen(&dc, edge, 5, kFrameEdge, 10);
    const CRect inner(area.left - 1, area.top - 1, area.right - 2, area.bottom - 2);
    FilledShape(&dc, inner, 1, look::kPanel, frame_fill, 10);
  }
  const int count = tab->GetItemCount(), selected = tab->GetCurSel();
  // WM_PAINT is handled entirely here, so the control does not send its usual owner-draw requests.
  // The item structure is filled by hand and DrawItem is called directly.
  auto draw = [&](int i, int grow_up, int grow_down) {
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_TAB;
    item.CtlID = static_cast<UINT>(tab->GetDlgCtrlID());
    item.itemID = static_cast<UINT>(i);
    item.itemAction = ODA_DRAWENTIRE;
    item.itemState = i == selected ? ODS_SELECTED : 0;
    item.hwndItem = tab->GetSafeHwnd();
    item.hDC = dc.GetSafeHdc();
    CRect r;
    tab->GetItemRect(i, &r);
    r.top -= grow_up;
    r.bottom += grow_down;
    item.rcItem = r;
    tab->DrawItem(&item);
  };
  // Running backwards lets each tab's slanted edge be covered by its left neighbour, not the other
  // way round.
  for (int i = count - 1; i >= 0; --i)
    if (i != selected) draw(i, 0, 2);
  if (selected >= 0 && selected < count) {
    draw(selected, 2, 2);
    if (CWnd::GetFocus() == tab) {
      CRect r;
      tab->GetItemRect(selected, &r);
      r.left += 2;
      // Trimmed on the right because the face is 8 pixels narrower than the item.
      r.right -= 10;
      dc.DrawFocusRect(&r);
    }
  }
  // The font belongs to the control and must not stay selected when the paint context is released.
  dc.SelectObject(old_font);
}

void EraseTabs(CTabCtrl* tab, CDC* dc, COLORREF background) {
  CRect client;
  tab->GetClientRect(&client);
  FilledShape(dc, client, 1, background, background);
}
}  // namespace

void DrawTabFace(LPDRAWITEMSTRUCT item, const CString& text, COLORREF strip, COLORREF selected) {
  CDC* dc = CDC::FromHandle(item->hDC);
  CRect r = item->rcItem;
  FilledShape(dc, r, 3, strip, strip);
  // The tab's text stays where the item is; the face is narrower, its slant reaching past it.
  const CPoint text_at(r.left + 3, r.top + 3);
  // For an item from 0 to 80 the face now ends at 72, and the slant below runs from 70 to 88, 8
  // pixels into the next tab. That is why PaintTabs draws the selected tab last.
  r.right -= 8;
  r.bottom += 2;
  const bool is_selected = (item->itemState & ODS_SELECTED) != 0;
  if (is_selected) {
    FilledShape(dc, r, 1, selected, selected, 10);
    // The slanted right edge.
    FillTriangle(dc, {r.right - 2, r.bottom}, {r.right - 2, r.top + 2}, {r.right + 16, r.bottom}, selected);
  }
  // The text is drawn with its own background, which therefore has to be the colour of the face it
  // stands on.
  dc->SetBkMode(OPAQUE);
  dc->SetBkColor(is_selected ? selected : strip);
  dc->SetTextColor(kTabText);
  dc->TextOut(text_at.x, text_at.y, text);
}

IMPLEMENT_DYNAMIC(DarkPanel, CDialog)
BEGIN_MESSAGE_MAP(DarkPanel, CDialog)
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CTabCtrlStatus, CWnd)
BEGIN_MESSAGE_MAP(CTabCtrlStatus, CTabCtrl)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

void CTabCtrlStatus::OnPaint() { PaintTabs(this, kStripHeight, true, look::kSurface); }
// TRUE tells Windows that the background is done, so it does not erase again with the class brush.
BOOL CTabCtrlStatus::OnEraseBkgnd(CDC* dc) {
  EraseTabs(this, dc, m_crBackground);
  return TRUE;
}
// The repaint follows the default handling, so PaintTabs sees the new focus and draws the focus
// rectangle; losing the focus removes it in the same way.
void CTabCtrlStatus::OnSetFocus(CWnd*) {
  Default();
  Invalidate();
}
void CTabCtrlStatus::OnKillFocus(CWnd*) {
  Default();
  Invalidate();
}

// Called as the window is attached, so the owner-draw style is set whether the control was created
// in code or taken from a template.
void CTabCtrlStatus::PreSubclassWindow() { ModifyStyle(0, TCS_OWNERDRAWFIXED | TCS_FOCUSONBUTTONDOWN); }

bool CTabCtrlStatus::CreatePages(CWnd* parent) {
  if (pages_created()) return true;
  auto encoding = std::make_unique<DialogStatusEncoding>(parent);
  auto server = std::make_unique<DialogStatusServer>(parent);
  // Both pages stay in local pointers until both windows exist. If one fails, both are destroyed
  // and the members stay empty, so the call can be tried again.
  if (!encoding->Create(DialogStatusEncoding::kTemplate, parent) ||
      !server->Create(DialogStatusServer::kTemplate, parent))
    return false;
  encoding_ = std::move(encoding);
  server_ = std::move(server);
  return true;
}

void CTabCtrlStatus::SelectPage(int item) {
  // GetCurSel gives -1 when no tab is selected; the current page then stays.
  if (item < 0) return;
  m_iCurrentPage = item;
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
    // Without SWP_NOZORDER the null handle means the top of the z-order, so the page is raised
    // above the tab control it overlaps.
    pages[i]->SetWindowPos(nullptr, r.left + 2, r.top + kStripHeight + 1, 0, 0, SWP_NOSIZE);
    pages[i]->ShowWindow(i == m_iCurrentPage ? SW_SHOW : SW_HIDE);
  }
  // Only a parent that is a CEncodingLog has more to arrange; for others the cast gives null.
  if (auto* page = dynamic_cast<CEncodingLog*>(GetParent())) page->LayoutStatusTabs();
}

void CTabCtrlStatus::DrawItem(LPDRAWITEMSTRUCT item) {
  DrawTabFace(item, GetItemText(static_cast<int>(item->itemID)), look::kPanel, look::kSurface);
}

BOOL CTabCtrlStatus::OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  // MFC offers the notification to the control before the parent handles it. Returning TRUE ends
  // it here, so the parent does not see the tab change.
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == TCN_SELCHANGE) {
    SelectPage(GetCurSel());
    *result = 0;
    return TRUE;
  }
  return CTabCtrl::OnChildNotify(message, wparam, lparam, result);
}

IMPLEMENT_DYNAMIC(CTabCtrlMain, CWnd)
BEGIN_MESSAGE_MAP(CTabCtrlMain, CTabCtrl)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

void CTabCtrlMain::OnPaint() { PaintTabs(this, kStripHeight, m_bExpanded, look::kPanel); }
BOOL CTabCtrlMain::OnEraseBkgnd(CDC* dc) {
  EraseTabs(this, dc, m_crBackground);
  return TRUE;
}
void CTabCtrlMain::OnSetFocus(CWnd*) {
  Default();
  Invalidate();
}
void CTabCtrlMain::OnKillFocus(CWnd*) {
  Default();
  Invalidate();
}

CTabCtrlMain::CTabCtrlMain(std::function<void()> relayout) : relayout_(std::move(relayout)) {}
CTabCtrlMain::~CTabCtrlMain() = default;

void CTabCtrlMain::PreSubclassWindow() { ModifyStyle(0, TCS_OWNERDRAWFIXED | TCS_FOCUSONBUTTONDOWN); }

// Creates the settings page and the log page once, then sizes the control to fit the larger one.
// Without a controller a plain DarkPanel on the same template stands in for the settings, and
// settings_page_ stays null.
bool CTabCtrlMain::CreatePages(CWnd* parent, LogPageHost& log_host, vtl::engine::DialogMain* controller) {
  if (m_bPagesCreated) return true;
  if (!GetSafeHwnd() || !parent) return false;
  std::unique_ptr<CDialog> settings;
  std::unique_ptr<settings::ControllerHost> host;
  settings::CTabSettings* page = nullptr;
  if (controller) {
    host = std::make_unique<settings::ControllerHost>(*controller);
    // The page's callbacks hold the bare controller pointer, so the controller must outlive the
    // page.
    auto real = std::make_unique<settings::CTabSettings>(
        *host, parent, [controller](settings::SettingsModel& m) { settings::ConnectOrDisconnect(*controller, m); });
    // The options are loaded before Create, so they are already in the model when the dialog is
    // initialised.
    real->model().options() = host->LoadOptions();
    real->device_filter = [controller](const std::wstring& name) {
      ComPtr<IBaseFilter> filter;
      // Without a graph, or when the name is not found, the returned pointer is empty.
      if (controller->m_pGraphBuilder) controller->m_pGraphBuilder->FindFilterByName(name.c_str(), filter.put());
      return filter;
    };
    real->run_graph = [controller] { return controller->RunGraph(false); };
    page = real.get();
    settings = std::move(real);
  } else {
    settings = std::make_unique<DarkPanel>(135u, DialogColours::Rule::kList, look::kPanel, parent);
  }
  auto log = std::make_unique<CEncodingLog>(log_host, parent);
  if (!settings->Create(135, parent) || !log->Create(CEncodingLog::kTemplate, parent)) return false;
  // The page was built with a reference to this host. Moving the unique_ptr does not move the
  // object, so the reference still holds.
  settings_host_ = std::move(host);
  settings_page_ = page;
  settings_ = std::move(settings);
  log_ = std::move(log);
  // LayoutPages uses both page pointers without testing them and relies on this flag, so it is set
  // only after both are stored.
  m_bPagesCreated = true;
  CRect a, b;
  settings_->GetClientRect(&a);
  log_->GetClientRect(&b);
  // Pages of 400 x 300 and 420 x 280 give 432 x 328: the larger width plus 12 and the larger
  // height plus 28. This is also the size restored on unfolding.
  m_rcFull = CRect(0, 0, std::max(a.Width(), b.Width()) + 12, std::max(a.Height(), b.Height()) + 28);
  SetWindowPos(nullptr, 0, 0, m_rcFull.Width(), m_rcFull.Height(), SWP_NOMOVE | SWP_NOZORDER);
  return true;
}

void CTabCtrlMain::SelectPage(int item, bool only_if_different) {
  // Item 0 is the arrow, not a page, so it cannot be selected here.
  if (item < 1 || (only_if_different && item == m_iCurrentPage)) return;
  m_iCurrentPage = item;
  SetCurSel(item);
  LayoutPages();
}

// The arrow leaves m_iCurrentPage alone, so unfolding brings back the page that was shown before.
void CTabCtrlMain::OnTcnSelchange(int item) {
  if (item > 0) m_iCurrentPage = item;
  if (item == 0) {
    m_bExpanded = !m_bExpanded;
    SetWindowPos(nullptr, 0, 0, m_rcFull.Width(), m_bExpanded ? m_rcFull.Height() : kFoldedHeight,
                 SWP_NOMOVE | SWP_NOZORDER);
    // The arrow never stays selected.
    SetCurSel(m_iCurrentPage);
  }
  LayoutPages();
}

void CTabCtrlMain::LayoutPages() {
  if (!m_bPagesCreated) return;
  CRect r;
  GetWindowRect(&r);
  if (CWnd* parent = GetParent()) parent->ScreenToClient(&r);
  CDialog* pages[] = {settings_.get(), log_.get()};
  for (int i = 0; i < 2; ++i) {
    pages[i]->SetWindowPos(nullptr, r.left + 5, r.top + kStripHeight + 1, 0, 0, SWP_NOSIZE);
    // Pages count from 1, so index 0 belongs to tab 1. While folded, both are hidden.
    pages[i]->ShowWindow(m_bExpanded && m_iCurrentPage == i + 1 ? SW_SHOW : SW_HIDE);
  }
  // Called last, so the owner arranges its window around the control's new size.
  if (relayout_ && GetParent()) relayout_();
}

void CTabCtrlMain::DrawItem(LPDRAWITEMSTRUCT item) {
  if (item->itemID != 0) {
    DrawTabFace(item, GetItemText(static_cast<int>(item->itemID)), look::kSurface, look::kPanel);
    return;
  }
  CDC* dc = CDC::FromHandle(item->hDC);
  const CRect& r = item->rcItem;
  dc->FillSolidRect(&r, look::kSurface);
  // The triangle points down while the pages are open and up while they are folded.
  if (m_bExpanded)
    FillTriangle(dc, {r.left + 10, r.top + 5}, {r.left + 22, r.top + 5}, {r.left + 16, r.top + 11}, look::kArrow);
  else
    FillTriangle(dc, {r.left + 10, r.bottom - 5}, {r.left + 22, r.bottom - 5}, {r.left + 16, r.bottom - 11},
                 look::kArrow);
}

BOOL CTabCtrlMain::OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == TCN_SELCHANGE) {
    OnTcnSelchange(GetCurSel());
    *result = 0;
    return TRUE;
  }
  return CTabCtrl::OnChildNotify(message, wparam, lparam, result);
}

}  // namespace vtl::gui
