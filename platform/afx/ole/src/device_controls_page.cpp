// The page of a device's controls: a row per control with its name, a slider over the
// control's range and the value. Moving a slider only marks the page; the device takes the
// values when the frame applies the page, which it does as soon as the page reports the change.
#include <cstdio>
#include <mutex>

#include "afx/property_frame.h"
#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "dshow/com_object.h"

namespace vtl::afx {
namespace {

using devices::DeviceControl;
using devices::IDeviceControls;

// Rows in dialog units.
constexpr int kRowHeight = 16, kPageWidth = 250, kNameWidth = 70, kValueWidth = 30;
// Row i owns the ids 0x4000 + 3i, + 1 and + 2 (name, slider, value), so row 1 has 0x4003 to
// 0x4005. Activate numbers the controls this way and OnHScroll turns an id back into its row.
constexpr UINT kFirstId = DeviceControlNameId(0);

class Panel;

// Keeps its state in rows_, filled by SetObjects and turned into windows by Activate. A slider's
// move runs through Panel::OnHScroll and Changed to the site, which calls Apply before Changed
// returns. SetObjects has to come before GetPageInfo and Activate, because both size the page by
// the number of rows.
class DeviceControlsPage final : public dshow::ComObject<IPropertyPage, IID_IPropertyPage> {
 public:
  HRESULT SetPageSite(IPropertyPageSite* site) override {
    site_ = ComPtr<IPropertyPageSite>(site);
    return S_OK;
  }
  HRESULT SetObjects(ULONG count, IUnknown** objects) override;
  HRESULT GetPageInfo(PROPPAGEINFO* info) override;
  HRESULT Activate(HWND parent, const RECT* rect, BOOL modal) override;
  HRESULT Deactivate() override;
  HRESULT Show(UINT command) override;
  HRESULT IsPageDirty() override;
  HRESULT Apply() override;
  HRESULT GetLastApplyError(std::wstring* text) override {
    if (!text) return E_POINTER;
    *text = last_error_;
    return S_OK;
  }

  // A slider moved to `value`.
  void Changed(size_t index, LONG value);
  // Defined after Panel, because destroying panel_ needs the complete type.
  ~DeviceControlsPage() override;

 private:
  // A row is dirty while `shown` and `applied` differ; Apply makes them equal again, whichever way
  // the device answers.
  struct Row {
    DeviceControl control;
    LONG applied = 0;  // what the device holds
    LONG shown = 0;    // what the slider says
  };
  std::wstring ValueText(const Row& r) const;
  void ShowRow(size_t i);

  ComPtr<IPropertyPageSite> site_;
  ComPtr<IDeviceControls> controls_;
  std::vector<Row> rows_;
  std::unique_ptr<Panel> panel_;
  std::wstring last_error_;
  friend class Panel;

  constexpr int UnitsX(int units) { return units * kDialogBaseUnitX / 4; }
  constexpr int UnitsY(int units) { return units * kDialogBaseUnitY / 8; }
};

class Panel final : public CDialog {
 public:
  explicit Panel(DeviceControlsPage* page) : page_(page) {}
  ~Panel() override { DestroyWindow(); }
  void OnHScroll(UINT, UINT, CScrollBar* bar) {
    if (!bar) return;
    const int id = bar->GetDlgCtrlID();
    // The middle id of a row's three is the slider: 0x4004 is 4 past the first id, which gives
    // remainder 1 and row 1.
    if (id < static_cast<int>(kFirstId) || (id - kFirstId) % 3 != 1) return;
    const size_t row = (id - kFirstId) / 3;
    // The position is read from the slider and not from the message: when the device refused the
    // value during the first notification, the SB_ENDSCROLL after it finds the slider already
    // moved back to the device's value.
    page_->Changed(row, static_cast<CSliderCtrl*>(GetDlgItem(id))->GetPos());
  }
  void OnOK() override {}  // Enter and Escape belong to the frame
  void OnCancel() override {}

 private:
  DeviceControlsPage* page_;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Panel, CDialog)
ON_WM_HSCROLL()
END_MESSAGE_MAP()

DeviceControlsPage::~DeviceControlsPage() = default;

// Uses the first object alone. The old rows and the old device go first, so a failure leaves an
// empty page whose Apply succeeds with nothing to do; a count of 0 just lets go of the device.
HRESULT DeviceControlsPage::SetObjects(ULONG count, IUnknown** objects) {
  rows_.clear();
  controls_ = nullptr;
  if (count == 0) return S_OK;
  if (!objects || !objects[0]) return E_POINTER;
  ComPtr<IDeviceControls> controls;
  HRESULT hr = objects[0]->QueryInterface(devices::IID_IDeviceControls, controls.put_void());
  if (FAILED(hr)) return hr;
  std::vector<DeviceControl> list;
  if (FAILED(hr = controls->GetControls(&list))) return hr;
  for (size_t i = 0; i < list.size(); ++i) {
    Row r{list[i], list[i].default_value, list[i].default_value};
    // A control whose value cannot be read shows its default until the device takes a value.
    if (SUCCEEDED(controls->GetValue(static_cast<LONG>(i), &r.applied)))
      r.shown = r.applied;
    else
      r.applied = r.shown;
    // The index in the list is the number GetValue and SetValue take, so rows_ must keep the
    // list's order.
    rows_.push_back(r);
  }
  controls_ = controls;
  return S_OK;
}

HRESULT DeviceControlsPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  static constexpr wchar_t kTitle[] = L"Device Controls";
  info->pszTitle = static_cast<wchar_t*>(CoTaskMemAlloc(sizeof(kTitle)));
  if (!info->pszTitle) return E_OUTOFMEMORY;
  std::copy(std::begin(kTitle), std::end(kTitle), info->pszTitle);
  // Room for at least one row, so that a device without controls still gets a page: 5 rows take 5
  // * 16 + 8 = 88 vertical units, one or none take 24.
  info->size = {UnitsX(kPageWidth), UnitsY(static_cast<int>(std::max<size_t>(rows_.size(), 1)) * kRowHeight + 8)};
  return S_OK;
}

HRESULT DeviceControlsPage::Activate(HWND parent, const RECT* rect, BOOL) {
  if (!parent || !rect) return E_POINTER;
  if (panel_) return E_UNEXPECTED;
  DialogTemplate t;
  t.style = WS_CHILD | WS_VISIBLE | DS_CONTROL;
  t.rect = RECT{0, 0, kPageWidth, static_cast<LONG>(rows_.size()) * kRowHeight + 8};
  for (size_t i = 0; i < rows_.size(); ++i) {
    const LONG y = 4 + static_cast<LONG>(i) * kRowHeight;
    const UINT id = kFirstId + static_cast<UINT>(3 * i);
    t.items.push_back(
        DialogItem(L"Static", id, SS_LEFT, RECT{4, y + 3, 4 + kNameWidth, y + 13}, rows_[i].control.name.c_str()));
    t.items.push_back(DialogItem(L"msctls_trackbar32", id + 1, WS_TABSTOP | TBS_HORZ,
                                 RECT{8 + kNameWidth, y, kPageWidth - kValueWidth - 8, y + 14}));
    t.items.push_back(
        DialogItem(L"Static", id + 2, SS_RIGHT, RECT{kPageWidth - kValueWidth - 4, y + 3, kPageWidth - 4, y + 13}));
  }
  panel_ = std::make_unique<Panel>(this);
  if (!panel_->CreateIndirect(t, CWnd::FromHandle(parent))) {
    panel_.reset();
    return E_FAIL;
  }
  panel_->SetDlgCtrlID(kDeviceControlsPanelId);
  panel_->MoveWindow(rect);
  for (size_t i = 0; i < rows_.size(); ++i) {
    auto* slider = static_cast<CSliderCtrl*>(panel_->GetDlgItem(kFirstId + static_cast<int>(3 * i) + 1));
    const DeviceControl& c = rows_[i].control;
    // The range goes in before ShowRow sets the position, since the slider clamps a position to
    // the range it has at that moment (0 to 100 at first).
    slider->SetRange(c.min, c.max);
    slider->SetLineSize(c.step);
    // A tenth of the range, but at least one step: 0 to 255 with step 1 pages by 25.
    slider->SetPageSize(std::max<LONG>(c.step, (c.max - c.min) / 10));
    ShowRow(i);
  }
  return S_OK;
}

HRESULT DeviceControlsPage::Deactivate() {
  panel_.reset();
  return S_OK;
}

HRESULT DeviceControlsPage::Show(UINT command) {
  if (!panel_) return E_UNEXPECTED;
  panel_->ShowWindow(static_cast<int>(command));
  return S_OK;
}

std::wstring DeviceControlsPage::ValueText(const Row& r) const {
  wchar_t text[16];
  std::swprintf(text, 16, L"%ld", static_cast<long>(r.shown));
  return text;
}

void DeviceControlsPage::ShowRow(size_t i) {
  if (!panel_ || !panel_->GetSafeHwnd()) return;
  const int id = kFirstId + static_cast<int>(3 * i);
  static_cast<CSliderCtrl*>(panel_->GetDlgItem(id + 1))->SetPos(rows_[i].shown);
  panel_->SetDlgItemText(id + 2, ValueText(rows_[i]).c_str());
}

void DeviceControlsPage::Changed(size_t index, LONG value) {
  if (index >= rows_.size()) return;
  Row& r = rows_[index];
  // The slider moves in the control's steps from its minimum.
  const LONG step = std::max<LONG>(r.control.step, 1);
  // Rounds to the nearest step and then clamps: from 0 in steps of 10, 14 becomes 10 and 16
  // becomes 20. With a maximum of 25, position 25 rounds to 30 and is cut back to 25, so the end
  // stays reachable.
  value = std::clamp(r.control.min + (value - r.control.min + step / 2) / step * step, r.control.min, r.control.max);
  if (value == r.shown) return;
  r.shown = value;
  ShowRow(index);
  // Comes last: the site applies the page inside this call, and Apply reads r.shown and may set it
  // back.
  if (site_) site_->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

HRESULT DeviceControlsPage::IsPageDirty() {
  for (const Row& r : rows_)
    if (r.shown != r.applied) return S_OK;
  return S_FALSE;
}

HRESULT DeviceControlsPage::Apply() {
  if (!controls_) return S_OK;
  // One refusal does not stop the others: each changed row is tried, the messages gather in
  // last_error_ one per line, and the first failure code is returned.
  HRESULT first = S_OK;
  last_error_.clear();
  for (size_t i = 0; i < rows_.size(); ++i) {
    Row& r = rows_[i];
    if (r.shown == r.applied) continue;
    const HRESULT hr = controls_->SetValue(static_cast<LONG>(i), r.shown);
    if (SUCCEEDED(hr)) {
      r.applied = r.shown;
      continue;
    }
    // The device keeps its value: the slider goes back to it, and the page says which
    // control refused.
    LONG now = r.applied;
    if (SUCCEEDED(controls_->GetValue(static_cast<LONG>(i), &now))) r.applied = now;
    r.shown = r.applied;
    ShowRow(i);
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08X", static_cast<unsigned>(hr));
    if (!last_error_.empty()) last_error_ += L"\n";
    last_error_ += L"The device did not take the new value of \"" + r.control.name + L"\" (" + code + L"); it keeps " +
                   ValueText(r) + L".";
    if (SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT CreateDeviceControlsPage(IUnknown* outer, REFIID riid, void** ppv) {
  return dshow::CreatePlainObject<DeviceControlsPage>(outer, riid, ppv);
}

// A device's own dialog: its page in a frame of its own, owned by the window the device was
// given.
class DeviceDialogWindow final
    : public dshow::ComObject<devices::IDeviceDialogWindow, devices::IID_IDeviceDialogWindow> {
 public:
  HRESULT ShowModal(HWND owner, const wchar_t* title, IUnknown* object, REFCLSID page) override {
    if (!title || !object) return E_POINTER;
    COlePropSheet frame(title, owner ? CWnd::FromHandle(owner) : nullptr);
    if (HRESULT hr = frame.AddPage(page, object); FAILED(hr)) return hr;
    // IDCANCEL counts as success too, because changes reach the device while the dialog is open; a
    // negative result means that nothing was shown.
    return frame.DoModal() < 0 ? E_FAIL : S_OK;
  }
};

HRESULT CreateDeviceDialogWindow(IUnknown* outer, REFIID riid, void** ppv) {
  return dshow::CreatePlainObject<DeviceDialogWindow>(outer, riid, ppv);
}

}  // namespace

// The COlePropSheet constructor calls this for each sheet; call_once lets the registration run a
// single time, also when two threads arrive together.
void RegisterDeviceSettingsClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    CoRegisterClass(devices::CLSID_DeviceControlsPage, &CreateDeviceControlsPage);
    CoRegisterClass(devices::CLSID_DeviceDialogWindow, &CreateDeviceDialogWindow);
  });
}

}  // namespace vtl::afx
