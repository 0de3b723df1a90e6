// Property pages of objects (a capture device and what sits behind it) in a modal frame.
//
// An object names the classes of its pages through ISpecifyPropertyPages; each page is an
// object of its own (IPropertyPage) that draws its controls inside a window the frame gives
// it, edits the objects it was given and tells the frame through its site when it holds
// changes. `COlePropSheet` is that frame: one tab per page and an OK button below.
// A page's changes reach its objects as they are made: the site applies the page as soon as
// the page reports itself dirty, and again when the user leaves it (another tab, or OK). So
// there is nothing to cancel, and the frame offers no Cancel. A page that refuses to apply is
// reported in a message box, and OK or another tab keeps the user on the page while it still
// holds changes it could not apply, so no edit is lost silently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "dshow/dshow.h"

VTL_DEFINE_GUID(IID_IPropertyPage, 0xB196B28D, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
VTL_DEFINE_GUID(IID_IPropertyPageSite, 0xB196B28C, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);

constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1, PROPPAGESTATUS_VALIDATE = 0x2, PROPPAGESTATUS_CLEAN = 0x4;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// A page's title (task memory, freed by the receiver) and size in pixels.
struct PROPPAGEINFO {
  ULONG cb;
  wchar_t* pszTitle;
  SIZE size;
};

struct IPropertyPageSite : public IUnknown {
  // PROPPAGESTATUS_DIRTY: the page holds changes; the site applies them at once.
  virtual HRESULT OnStatusChange(DWORD flags) = 0;
  // The locale of the thread the frame runs on.
  virtual HRESULT GetLocaleID(LCID* locale) = 0;
  virtual HRESULT GetPageContainer(IUnknown** container) = 0;
  // The frame has no accelerators of its own: E_NOTIMPL, the page handles its keys itself.
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;
};

struct IPropertyPage : public IUnknown {
  virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
  // Makes the page's controls in `parent` at `rect` (the parent's client coordinates).
  virtual HRESULT Activate(HWND parent, const RECT* rect, BOOL modal) = 0;
  virtual HRESULT Deactivate() = 0;
  virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
  virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
  virtual HRESULT Show(UINT command) = 0;
  // S_OK when the page holds changes not yet applied, else S_FALSE.
  virtual HRESULT IsPageDirty() = 0;
  // Writes the changes to the objects. A failure keeps the page dirty and the page tells why
  // through GetLastApplyError.
  virtual HRESULT Apply() = 0;
  virtual HRESULT GetLastApplyError(std::wstring* text) = 0;
};

namespace vtl::afx {

struct PageSize {
  int width = 0, height = 0;
};
struct SheetLayout {
  PageSize sheet, page, tabs;
  int ok_x = 0, ok_y = 0;  // the OK button's place in the sheet
};
// The sheet around pages of these sizes: every page as large as the largest (W x H), the tab
// control W + 10 by H + 24 per row of tabs, the sheet W + 30 by H + 24 per row + 76, and the OK
// button of `button`'s size centred below the tabs.
SheetLayout LayOutPropertySheet(const std::vector<PageSize>& pages, int tab_rows, PageSize button);

// The locale identifier of a locale name ("de_DE.UTF-8" 0x0407): the C locale is American
// English; a country not known, the language's first; a language not known, the user default.
LCID LocaleIdOf(const std::string& name);
// The locale the calling thread runs in (its own, or the process's), as an identifier.
LCID ThreadLocaleId();

// The window layer's classes for device settings, registered with the class registry by the
// first sheet (and by whoever shows a device's own dialog before any sheet): the page that
// shows a device's controls (IDeviceControls) as one slider per control, and the window of a
// device's own dialog (IDeviceDialogWindow), which shows such a page in a frame of its own.
void RegisterDeviceSettingsClasses();
// The windows of that page: its panel inside the frame's page, and in row i (the control's
// index) the name, the slider and the value text.
constexpr UINT kDeviceControlsPanelId = 0x3FFF;
constexpr UINT DeviceControlNameId(size_t row) { return 0x4000 + 3 * static_cast<UINT>(row); }
constexpr UINT DeviceControlSliderId(size_t row) { return DeviceControlNameId(row) + 1; }
constexpr UINT DeviceControlValueId(size_t row) { return DeviceControlNameId(row) + 2; }

}  // namespace vtl::afx

// One property page of one object, inside the sheet, and the page's site.
class COlePropPage : public CDialog {
 public:
  // The page of class `clsid` for `object`: created, given its site and the object, and asked
  // for its title and size. Null with *hr the failure when any step fails.
  static std::unique_ptr<COlePropPage> Make(REFCLSID clsid, IUnknown* object, HRESULT* hr);
  ~COlePropPage() override;

  BOOL OnInitDialog() override;
  // The user leaves the page (another tab, or OK): the page applies what it still holds.
  // FALSE when it refused (reported), so that the user stays on the page.
  virtual BOOL OnKillActive();
  bool IsDirty() const { return m_pPage && m_pPage->IsPageDirty() == S_OK; }
  // The page applies what it holds (a page with nothing to apply answers at once); false with
  // the page's reason in *error when it failed.
  bool ApplyChanges(std::wstring* error);

  CLSID m_clsidPage{};
  ComPtr<IUnknown> m_pObject;
  ComPtr<IPropertyPage> m_pPage;
  vtl::afx::PageSize m_sizePage;
  CString m_strCaption;
  // Where the page's failures go: a change it could not apply, a page it could not show.
  std::function<void(const std::wstring&)> on_failure;

 private:
  COlePropPage() = default;
  void Fail(const std::wstring& text);
  class Site;
  std::unique_ptr<Site> site_;
};

class COlePropSheet : public CDialog {
 public:
  COlePropSheet(const wchar_t* title, CWnd* parent);
  ~COlePropSheet() override;

  // Adds a page for each page class `object` names; a page that cannot be made is left out.
  // True when this call added a page.
  bool AddPages(IUnknown* object);
  // Adds the page of class `clsid` for `object`: S_OK, or why it could not be made.
  HRESULT AddPage(REFCLSID clsid, IUnknown* object);
  int PageCount() const { return static_cast<int>(m_pages.size()); }
  COlePropPage* Page(int i) const { return m_pages.at(static_cast<size_t>(i)).get(); }
  int ActivePage() const { return active_; }

  // Shown modally: IDOK, or IDCANCEL when closed otherwise (Escape, the close box); -1 when
  // nothing could be shown (no page, no modal loop).
  INT_PTR DoModal() override;
  // The same sheet without a modal loop (for a caller that drives it itself).
  BOOL CreateModeless();

  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  void OnTabChanging(NMHDR*, LRESULT* result);
  void OnTabChange(NMHDR*, LRESULT* result);
  LRESULT OnShowFailures(WPARAM, LPARAM);

  static constexpr UINT kTabId = 0x3020;

  std::vector<std::unique_ptr<COlePropPage>> m_pages;
  int m_nPages = 0;
  // Where a page's failure is shown (the window layer's message box when unset).
  std::function<void(const std::wstring&)> report;

 private:
  DialogTemplate MakeTemplate() const;
  void Adopt(std::unique_ptr<COlePropPage> page);
  // A page's failure: shown once the notification that brought it has been handled, and at
  // the latest when the user leaves the page or closes the frame.
  void QueueFailure(const std::wstring& text);
  // The active page applies what it holds; false when the user stays on it.
  bool LeaveActivePage();
  void ShowPage(int index);
  std::wstring title_;
  CTabCtrl tabs_;
  CButton ok_;
  int active_ = 0;
  std::vector<std::wstring> failures_;
  DECLARE_MESSAGE_MAP()
};
