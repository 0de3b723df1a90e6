// The modal frame of property pages: one child window per page behind a tab control, and the
// pages' sites, which tell the frame when a page holds changes.
#include "afx/property_frame.h"

#include <algorithm>
#include <cstdio>

namespace vtl::afx {

SheetLayout LayOutPropertySheet(const std::vector<PageSize>& pages, int tab_rows, PageSize button, int buttons) {
  SheetLayout l;
  for (const PageSize& p : pages) {
    l.page.width = std::max(l.page.width, p.width);
    l.page.height = std::max(l.page.height, p.height);
  }
  const int w = l.page.width, h = l.page.height, rows = std::max(tab_rows, 0);
  const int n = std::max(buttons, 1);
  const int row = n * button.width + (n - 1) * kSheetButtonGap;
  l.sheet = {w + 30, h + 24 * rows + 76};
  l.tabs = {w + 10, h + 24 * rows};
  l.ok_x = (w + 30) / 2 - row / 2;
  l.ok_y = h + 24 * rows + 16;
  return l;
}

}  // namespace vtl::afx

// The site does not own the page: it lives exactly as long as its COlePropPage, which
// withdraws it from the page before it goes.
class COlePropPage::Site final : public IPropertyPageSite {
 public:
  explicit Site(COlePropPage* page) : page_(page) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
      *ppv = static_cast<IPropertyPageSite*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnStatusChange(DWORD flags) override {
    if ((flags & PROPPAGESTATUS_DIRTY) && page_->m_pPage && page_->on_dirty) page_->on_dirty();
    return S_OK;
  }
  HRESULT GetPageContainer(IUnknown** container) override {
    if (container) *container = nullptr;
    return E_NOTIMPL;
  }

 private:
  COlePropPage* page_;
};

std::unique_ptr<COlePropPage> COlePropPage::Make(REFCLSID clsid, IUnknown* object, HRESULT* hr) {
  std::unique_ptr<COlePropPage> p(new COlePropPage());
  p->m_clsidPage = clsid;
  p->m_pObject = ComPtr<IUnknown>(object);
  p->site_ = std::make_unique<Site>(p.get());
  PROPPAGEINFO info{sizeof(PROPPAGEINFO), nullptr, {0, 0}};
  IUnknown* objects[] = {object};
  *hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, IID_IPropertyPage, p->m_pPage.put_void());
  if (SUCCEEDED(*hr)) *hr = p->m_pPage->SetPageSite(p->site_.get());
  if (SUCCEEDED(*hr)) *hr = p->m_pPage->SetObjects(1, objects);
  if (SUCCEEDED(*hr)) *hr = p->m_pPage->GetPageInfo(&info);
  if (FAILED(*hr)) {
    if (p->m_pPage) p->m_pPage->SetPageSite(nullptr);
    p->m_pPage = nullptr;
    return nullptr;
  }
  p->m_sizePage = {info.size.cx, info.size.cy};
  p->m_strCaption = info.pszTitle ? info.pszTitle : L"";
  CoTaskMemFree(info.pszTitle);
  return p;
}

COlePropPage::~COlePropPage() {
  if (m_pPage) {
    m_pPage->Deactivate();
    m_pPage->SetObjects(0, nullptr);
    m_pPage->SetPageSite(nullptr);
  }
  m_pPage = nullptr;
  DestroyWindow();
}

BOOL COlePropPage::OnInitDialog() {
  CDialog::OnInitDialog();
  if (m_pPage) {
    const RECT r{0, 0, m_sizePage.width, m_sizePage.height};
    if (SUCCEEDED(m_pPage->Activate(m_hWnd, &r, TRUE))) m_pPage->Show(SW_SHOW);
  }
  return TRUE;
}

bool COlePropPage::ApplyChanges(std::wstring* error) {
  if (!IsDirty()) return true;
  const HRESULT hr = m_pPage->Apply();
  if (SUCCEEDED(hr)) return true;
  error->clear();
  m_pPage->GetLastApplyError(error);
  if (error->empty()) {
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08X", static_cast<unsigned>(hr));
    *error = L"The settings of \"" + std::wstring(m_strCaption.GetString()) + L"\" could not be applied (" + code +
             L").";
  }
  return false;
}

// ---------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(COlePropSheet, CDialog)
ON_BN_CLICKED(COlePropSheet::kApplyId, &COlePropSheet::OnApply)
ON_NOTIFY(TCN_SELCHANGE, COlePropSheet::kTabId, &COlePropSheet::OnTabChange)
END_MESSAGE_MAP()

COlePropSheet::COlePropSheet(const wchar_t* title, CWnd* parent) : CDialog(0u, parent), title_(title ? title : L"") {
  vtl::afx::RegisterDeviceControlsPage();
}

COlePropSheet::~COlePropSheet() {
  m_pages.clear();  // the pages' windows go before the sheet's
  DestroyWindow();
}

bool COlePropSheet::AddPages(IUnknown* object) {
  if (!object) return false;
  ComPtr<ISpecifyPropertyPages> specify;
  if (FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, specify.put_void())) || !specify) return false;
  CAUUID list{0, nullptr};
  if (FAILED(specify->GetPages(&list))) return false;
  bool added = false;
  for (ULONG i = 0; list.pElems && i < list.cElems; ++i) {
    HRESULT hr = S_OK;
    if (auto page = COlePropPage::Make(list.pElems[i], object, &hr)) {
      page->on_dirty = [this] {
        if (CWnd* apply = GetDlgItem(kApplyId)) apply->EnableWindow(TRUE);
      };
      m_pages.push_back(std::move(page));
      added = true;
    }
  }
  CoTaskMemFree(list.pElems);
  m_nPages = static_cast<int>(m_pages.size());
  return added;
}

DialogTemplate COlePropSheet::MakeTemplate() const {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.rect = RECT{0, 0, 200, 120};  // laid out in pixels once the pages are known
  t.caption = title_;
  // The buttons are made after the pages, so that Tab goes from the tabs through the page's
  // fields before it reaches them.
  t.items = {DialogItem(L"SysTabControl32", kTabId, WS_TABSTOP, RECT{0, 0, 10, 10})};
  return t;
}

INT_PTR COlePropSheet::DoModal() {
  if (m_pages.empty()) return -1;
  return DoModalIndirect(MakeTemplate());
}

BOOL COlePropSheet::CreateModeless() {
  if (m_pages.empty()) return FALSE;
  DialogTemplate t = MakeTemplate();
  t.style |= WS_VISIBLE;
  return CreateIndirect(t, parent_);
}

BOOL COlePropSheet::OnInitDialog() {
  CDialog::OnInitDialog();
  tabs_.SubclassDlgItem(kTabId, this);
  DialogTemplate page_template;
  page_template.style = WS_CHILD | WS_CLIPCHILDREN | DS_CONTROL;
  page_template.rect = RECT{0, 0, 10, 10};
  std::vector<vtl::afx::PageSize> sizes;
  for (size_t i = 0; i < m_pages.size(); ++i) {
    tabs_.InsertItem(static_cast<int>(i), m_pages[i]->m_strCaption.GetString());
    sizes.push_back(m_pages[i]->m_sizePage);
  }
  constexpr vtl::afx::PageSize kButton{75, 23};
  const vtl::afx::SheetLayout l = vtl::afx::LayOutPropertySheet(sizes, 1, kButton, 3);
  constexpr int kTop = 6, kTabRow = 24;
  SetWindowPos(nullptr, 0, 0, l.sheet.width, l.sheet.height, SWP_NOMOVE | SWP_NOZORDER);
  tabs_.MoveWindow(10, kTop, l.tabs.width, l.tabs.height);
  for (auto& page : m_pages) {
    page->CreateIndirect(page_template, this);
    page->MoveWindow(15, kTop + kTabRow, l.page.width, l.page.height);
  }
  struct Kind {
    UINT id;
    const wchar_t* text;
    DWORD style;
  };
  const Kind kinds[] = {{IDOK, L"OK", BS_DEFPUSHBUTTON},
                        {IDCANCEL, L"Cancel", BS_PUSHBUTTON},
                        {kApplyId, L"Apply", BS_PUSHBUTTON | WS_DISABLED}};
  for (int i = 0; i < 3; ++i) {
    const int x = l.ok_x + i * (kButton.width + vtl::afx::kSheetButtonGap);
    buttons_[i].Create(kinds[i].text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | kinds[i].style,
                       CRect(x, l.ok_y, x + kButton.width, l.ok_y + kButton.height), this, kinds[i].id);
  }
  ShowPage(0);
  // The first field of the first page has the focus, as the user comes to change it.
  CWnd* first = GetNextDlgTabItem(&tabs_);
  GotoDlgCtrl(first && first->GetDlgCtrlID() != IDOK ? first : &tabs_);
  return FALSE;
}

void COlePropSheet::ShowPage(int index) {
  tabs_.SetCurSel(index);
  for (size_t i = 0; i < m_pages.size(); ++i)
    if (m_pages[i]->GetSafeHwnd()) m_pages[i]->ShowWindow(static_cast<int>(i) == index ? SW_SHOW : SW_HIDE);
}

void COlePropSheet::OnTabChange(NMHDR*, LRESULT* result) {
  ShowPage(tabs_.GetCurSel());
  *result = 0;
}

bool COlePropSheet::ApplyAll() {
  for (size_t i = 0; i < m_pages.size(); ++i) {
    std::wstring error;
    if (!m_pages[i]->ApplyChanges(&error)) {
      ShowPage(static_cast<int>(i));
      if (report) {
        report(error);
      } else {
        AfxMessageBox(error.c_str(), MB_ICONWARNING);
      }
      return false;
    }
  }
  if (CWnd* apply = GetDlgItem(kApplyId)) apply->EnableWindow(FALSE);
  return true;
}

void COlePropSheet::OnApply() { ApplyAll(); }

void COlePropSheet::OnOK() {
  if (ApplyAll()) EndDialog(IDOK);
}

void COlePropSheet::OnCancel() { EndDialog(IDCANCEL); }
