// The modal frame of property pages: one child window per page behind a tab control, and the
// pages' sites, which apply a page as soon as it reports a change.
#include "afx/property_frame.h"

#include <langinfo.h>

#include <algorithm>
#include <cstdio>

namespace vtl::afx {

SheetLayout LayOutPropertySheet(const std::vector<PageSize>& pages, int tab_rows, PageSize button) {
  SheetLayout l;
  for (const PageSize& p : pages) {
    l.page.width = std::max(l.page.width, p.width);
    l.page.height = std::max(l.page.height, p.height);
  }
  const int w = l.page.width, h = l.page.height, rows = std::max(tab_rows, 0);
  l.sheet = {w + 30, h + 24 * rows + 76};
  l.tabs = {w + 10, h + 24 * rows};
  l.ok_x = (w + 30) / 2 - button.width / 2;
  l.ok_y = h + 24 * rows + 16;
  return l;
}

namespace {

struct NamedLocale {
  const char* name;
  LCID id;
};
// Each language's first entry is the one a country not listed takes.
constexpr NamedLocale kLocales[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"de_DE", 0x0407}, {"de_CH", 0x0807},
    {"de_AT", 0x0C07}, {"fr_FR", 0x040C}, {"fr_CA", 0x0C0C}, {"fr_BE", 0x080C}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
    {"it_IT", 0x0410}, {"nl_NL", 0x0413}, {"pt_PT", 0x0816}, {"pt_BR", 0x0416}, {"sv_SE", 0x041D}, {"da_DK", 0x0406},
    {"nb_NO", 0x0414}, {"fi_FI", 0x040B}, {"pl_PL", 0x0415}, {"cs_CZ", 0x0405}, {"hu_HU", 0x040E}, {"ru_RU", 0x0419},
    {"tr_TR", 0x041F}, {"el_GR", 0x0408}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404},
};

}  // namespace

LCID LocaleIdOf(const std::string& locale) {
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return 0x0409;
  const std::string language = name.substr(0, name.find('_'));
  LCID first = LOCALE_USER_DEFAULT;
  for (const NamedLocale& l : kLocales) {
    const std::string known(l.name);
    if (known.compare(0, known.find('_'), language) != 0 || known.find('_') != language.size()) continue;
    if (known == name) return l.id;
    if (first == LOCALE_USER_DEFAULT) first = l.id;
  }
  return first;
}

LCID ThreadLocaleId() {
  // The thread's own locale when it chose one, else the process's; the messages' category is
  // the one that names the user's language.
  const char* name = nl_langinfo(NL_LOCALE_NAME(LC_MESSAGES));
  return LocaleIdOf(name ? name : "");
}

}  // namespace vtl::afx

namespace {

std::wstring HexCode(HRESULT hr) {
  wchar_t code[16];
  std::swprintf(code, 16, L"0x%08X", static_cast<unsigned>(hr));
  return code;
}

constexpr UINT kShowFailuresMessage = WM_APP + 0x2F0;

}  // namespace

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
    // A change goes to the device as it is made, as the user sees it on the page.
    if ((flags & PROPPAGESTATUS_DIRTY) && page_->m_pPage) {
      std::wstring error;
      if (!page_->ApplyChanges(&error)) page_->Fail(error);
    }
    return S_OK;
  }
  HRESULT GetLocaleID(LCID* locale) override {
    if (!locale) return E_POINTER;
    *locale = vtl::afx::ThreadLocaleId();
    return S_OK;
  }
  HRESULT GetPageContainer(IUnknown** container) override {
    if (container) *container = nullptr;
    return E_NOTIMPL;
  }
  HRESULT TranslateAccelerator(MSG*) override { return E_NOTIMPL; }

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

void COlePropPage::Fail(const std::wstring& text) {
  if (on_failure) {
    on_failure(text);
  } else {
    AfxMessageBox(text.c_str(), MB_ICONEXCLAMATION);
  }
}

BOOL COlePropPage::OnInitDialog() {
  CDialog::OnInitDialog();
  if (m_pPage) {
    const RECT r{0, 0, m_sizePage.width, m_sizePage.height};
    HRESULT hr = m_pPage->Activate(m_hWnd, &r, TRUE);
    if (SUCCEEDED(hr)) hr = m_pPage->Show(SW_SHOW);
    // The tab stays, empty: the user learns why.
    if (FAILED(hr))
      Fail(L"The page \"" + std::wstring(m_strCaption.GetString()) + L"\" could not be shown (" + HexCode(hr) + L").");
  }
  // The page's own dialog inside this one: Tab goes on into its fields, whether or not the page
  // made it as a control dialog.
  if (CWnd* child = GetWindow(GW_CHILD); child && child->GetClassNameText() == L"#32770")
    child->ModifyStyleEx(0, WS_EX_CONTROLPARENT);
  return TRUE;
}

BOOL COlePropPage::OnKillActive() {
  std::wstring error;
  if (ApplyChanges(&error)) return TRUE;
  Fail(error);
  // A page that took back what it could not apply holds nothing more: the user may go on.
  return IsDirty() ? FALSE : TRUE;
}

bool COlePropPage::ApplyChanges(std::wstring* error) {
  if (!m_pPage) return true;
  const HRESULT hr = m_pPage->Apply();
  if (SUCCEEDED(hr)) return true;
  error->clear();
  m_pPage->GetLastApplyError(error);
  if (error->empty())
    *error = L"The settings of \"" + std::wstring(m_strCaption.GetString()) + L"\" could not be applied (" +
             HexCode(hr) + L").";
  return false;
}

// ---------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(COlePropSheet, CDialog)
ON_NOTIFY(TCN_SELCHANGING, COlePropSheet::kTabId, &COlePropSheet::OnTabChanging)
ON_NOTIFY(TCN_SELCHANGE, COlePropSheet::kTabId, &COlePropSheet::OnTabChange)
ON_MESSAGE(kShowFailuresMessage, &COlePropSheet::OnShowFailures)
END_MESSAGE_MAP()

COlePropSheet::COlePropSheet(const wchar_t* title, CWnd* parent) : CDialog(0u, parent), title_(title ? title : L"") {
  vtl::afx::RegisterDeviceSettingsClasses();
}

COlePropSheet::~COlePropSheet() {
  m_pages.clear();  // the pages' windows go before the sheet's
  DestroyWindow();
}

void COlePropSheet::Adopt(std::unique_ptr<COlePropPage> page) {
  page->on_failure = [this](const std::wstring& text) { QueueFailure(text); };
  m_pages.push_back(std::move(page));
  m_nPages = static_cast<int>(m_pages.size());
}

HRESULT COlePropSheet::AddPage(REFCLSID clsid, IUnknown* object) {
  if (!object) return E_POINTER;
  HRESULT hr = S_OK;
  std::unique_ptr<COlePropPage> page = COlePropPage::Make(clsid, object, &hr);
  if (!page) return FAILED(hr) ? hr : E_FAIL;
  Adopt(std::move(page));
  return S_OK;
}

bool COlePropSheet::AddPages(IUnknown* object) {
  if (!object) return false;
  ComPtr<ISpecifyPropertyPages> specify;
  if (FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, specify.put_void())) || !specify) return false;
  CAUUID list{0, nullptr};
  if (FAILED(specify->GetPages(&list))) return false;
  bool added = false;
  for (ULONG i = 0; list.pElems && i < list.cElems; ++i) added = SUCCEEDED(AddPage(list.pElems[i], object)) || added;
  CoTaskMemFree(list.pElems);
  return added;
}

void COlePropSheet::QueueFailure(const std::wstring& text) {
  failures_.push_back(text);
  // Shown from the frame's own queue: the page that failed is still inside its notification.
  if (!GetSafeHwnd() || !PostMessage(kShowFailuresMessage)) OnShowFailures(0, 0);
}

LRESULT COlePropSheet::OnShowFailures(WPARAM, LPARAM) {
  std::vector<std::wstring> now;
  now.swap(failures_);
  for (const std::wstring& text : now) {
    if (report) {
      report(text);
    } else {
      AfxMessageBox(text.c_str(), MB_ICONEXCLAMATION);
    }
  }
  return 0;
}

DialogTemplate COlePropSheet::MakeTemplate() const {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.rect = RECT{0, 0, 200, 120};  // laid out in pixels once the pages are known
  t.caption = title_;
  // The button is made after the pages, so that Tab goes from the tabs through the page's
  // fields before it reaches it.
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
  // The tabs stand side by side in one row.
  constexpr int kTabRows = 1;
  constexpr vtl::afx::PageSize kButton{75, 23};
  const vtl::afx::SheetLayout l = vtl::afx::LayOutPropertySheet(sizes, kTabRows, kButton);
  constexpr int kTop = 6, kTabRow = 24;
  SetWindowPos(nullptr, 0, 0, l.sheet.width, l.sheet.height, SWP_NOMOVE | SWP_NOZORDER);
  tabs_.MoveWindow(10, kTop, l.tabs.width, l.tabs.height);
  for (auto& page : m_pages) {
    page->CreateIndirect(page_template, this);
    page->MoveWindow(15, kTop + kTabRow, l.page.width, l.page.height);
  }
  ok_.Create(L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
             CRect(l.ok_x, l.ok_y, l.ok_x + kButton.width, l.ok_y + kButton.height), this, IDOK);
  ShowPage(0);
  // The first field of the first page has the focus, as the user comes to change it.
  CWnd* first = GetNextDlgTabItem(&tabs_);
  GotoDlgCtrl(first && first->GetDlgCtrlID() != IDOK ? first : &tabs_);
  return FALSE;
}

void COlePropSheet::ShowPage(int index) {
  active_ = index;
  tabs_.SetCurSel(index);
  for (size_t i = 0; i < m_pages.size(); ++i)
    if (m_pages[i]->GetSafeHwnd()) m_pages[i]->ShowWindow(static_cast<int>(i) == index ? SW_SHOW : SW_HIDE);
}

bool COlePropSheet::LeaveActivePage() {
  const bool leave = active_ < 0 || active_ >= PageCount() || m_pages[static_cast<size_t>(active_)]->OnKillActive();
  OnShowFailures(0, 0);
  return leave;
}

void COlePropSheet::OnTabChanging(NMHDR*, LRESULT* result) { *result = LeaveActivePage() ? 0 : 1; }

void COlePropSheet::OnTabChange(NMHDR*, LRESULT* result) {
  ShowPage(tabs_.GetCurSel());
  *result = 0;
}

void COlePropSheet::OnOK() {
  if (LeaveActivePage()) EndDialog(IDOK);
}

// Every change has reached the objects already: closing keeps them, and says what failed.
void COlePropSheet::OnCancel() {
  OnShowFailures(0, 0);
  EndDialog(IDCANCEL);
}
