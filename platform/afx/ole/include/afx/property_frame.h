// Property pages of objects (a capture device and what sits behind it) in a modal frame.
//
// An object names the classes of its pages through ISpecifyPropertyPages; each page is an
// object of its own (IPropertyPage) that draws its controls inside a window the frame gives
// it, edits the objects it was given and tells the frame through its site when it holds
// changes. `COlePropSheet` is that frame: one tab per page, and OK, Cancel and Apply below.
// Changes reach the objects only through Apply or OK; Cancel leaves them as they were.
// A page that refuses to apply stays shown with its message, so no edit is lost silently.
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

// A page's title (task memory, freed by the receiver) and size in pixels.
struct PROPPAGEINFO {
  ULONG cb;
  wchar_t* pszTitle;
  SIZE size;
};

struct IPropertyPageSite : public IUnknown {
  virtual HRESULT OnStatusChange(DWORD flags) = 0;
  virtual HRESULT GetPageContainer(IUnknown** container) = 0;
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
  int ok_x = 0, ok_y = 0;  // the first button; the others follow it to the right
};
constexpr int kSheetButtonGap = 6;
// The sheet around pages of these sizes: every page as large as the largest, the tab control
// and the sheet around them with `tab_rows` rows of tabs, the row of `buttons` buttons of
// `button`'s size centred below.
SheetLayout LayOutPropertySheet(const std::vector<PageSize>& pages, int tab_rows, PageSize button, int buttons = 1);

// The class of the window-layer page that shows a device's controls (IDeviceControls) as one
// slider per control; registered with the class registry by the first sheet.
void RegisterDeviceControlsPage();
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
  bool IsDirty() const { return m_pPage && m_pPage->IsPageDirty() == S_OK; }
  // Applies the page's changes; false with the page's reason in *error when it failed.
  bool ApplyChanges(std::wstring* error);

  CLSID m_clsidPage{};
  ComPtr<IUnknown> m_pObject;
  ComPtr<IPropertyPage> m_pPage;
  vtl::afx::PageSize m_sizePage;
  CString m_strCaption;
  // Told when the page reports a change (the sheet enables Apply).
  std::function<void()> on_dirty;

 private:
  COlePropPage() = default;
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
  int PageCount() const { return static_cast<int>(m_pages.size()); }
  COlePropPage* Page(int i) const { return m_pages.at(static_cast<size_t>(i)).get(); }

  // Shown modally: IDOK or IDCANCEL; -1 when nothing could be shown (no page, no modal loop).
  INT_PTR DoModal() override;
  // The same sheet without a modal loop (for a caller that drives it itself).
  BOOL CreateModeless();

  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  void OnApply();
  void OnTabChange(NMHDR*, LRESULT* result);

  static constexpr UINT kTabId = 0x3020, kApplyId = 0x3021;

  std::vector<std::unique_ptr<COlePropPage>> m_pages;
  int m_nPages = 0;
  // Where a page's refusal to apply is shown (the window layer's message box when unset).
  std::function<void(const std::wstring&)> report;

 private:
  DialogTemplate MakeTemplate() const;
  // Applies every page that holds changes; false (the failing page shown, its reason in a
  // message box) when one refused.
  bool ApplyAll();
  void ShowPage(int index);
  std::wstring title_;
  CTabCtrl tabs_;
  CButton buttons_[3];  // OK, Cancel, Apply
  DECLARE_MESSAGE_MAP()
};
