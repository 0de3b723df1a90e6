// The frame of property pages and the page of a device's controls, with the user's part
// played by a script: what the page lists, when the device takes the values (OK and Apply,
// never Cancel), a control the device refuses, and which objects' pages are collected.
#include <functional>
#include <memory>
#include <set>

#include "afx/property_frame.h"
#include "afx_testing/afx_fixture.h"
#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "dshow/com_object.h"

namespace {

using vtl::afx::DeviceControlSliderId;
using vtl::afx::DeviceControlValueId;
using vtl::afx::kDeviceControlsPanelId;
using vtl::afx::PumpMessages;
using vtl::devices::DeviceControl;

// A control set in memory: what the device holds, and the controls it refuses to set.
struct FakeDevice {
  std::vector<DeviceControl> controls{{L"Brightness", -50, 50, 5, 0}, {L"Contrast", 0, 100, 1, 50}};
  std::vector<LONG> values{10, 60};
  std::set<size_t> refuses;
};

class FakeAccess final : public vtl::devices::ControlAccess {
 public:
  explicit FakeAccess(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
  std::vector<DeviceControl> List() override { return d_->controls; }
  HRESULT Get(size_t i, LONG* v) override {
    *v = d_->values.at(i);
    return S_OK;
  }
  HRESULT Set(size_t i, LONG v) override {
    if (d_->refuses.count(i)) return E_FAIL;
    d_->values.at(i) = v;
    return S_OK;
  }

 private:
  std::shared_ptr<FakeDevice> d_;
};

ComPtr<IUnknown> DeviceObject(const std::shared_ptr<FakeDevice>& d) {
  ComPtr<IUnknown> o;
  EXPECT_EQ(vtl::devices::CreateDeviceControlsObject(std::make_unique<FakeAccess>(d), o.put()), S_OK);
  return o;
}

// An object naming page classes of its choice.
class Pages final : public vtl::dshow::ComObject<ISpecifyPropertyPages, IID_ISpecifyPropertyPages> {
 public:
  explicit Pages(std::vector<CLSID> ids) : ids_(std::move(ids)) {}
  HRESULT GetPages(CAUUID* p) override {
    p->cElems = static_cast<ULONG>(ids_.size());
    p->pElems = static_cast<GUID*>(CoTaskMemAlloc(ids_.size() * sizeof(GUID)));
    std::copy(ids_.begin(), ids_.end(), p->pElems);
    return S_OK;
  }

 private:
  std::vector<CLSID> ids_;
};

VTL_DEFINE_GUID(CLSID_NoSuchPage, 0x06dc2293, 0x6bea, 0x4cbc, 0x95, 0x67, 0xa1, 0x9c, 0x3e, 0x55, 0x1c, 0x09);

class PropertyFrame : public afx_test::AfxTest {
 protected:
  void TearDown() override {
    sheet.reset();
    afx_test::AfxTest::TearDown();
  }
  CWnd* Panel(int page = 0) { return sheet->Page(page)->GetDlgItem(kDeviceControlsPanelId); }
  CSliderCtrl* Slider(size_t row) { return static_cast<CSliderCtrl*>(Panel()->GetDlgItem(DeviceControlSliderId(row))); }
  CString ValueText(size_t row) {
    CString t;
    Panel()->GetDlgItemText(DeviceControlValueId(row), t);
    return t;
  }
  // The user moves a slider one step to the right with the keyboard.
  void StepRight(size_t row) {
    Slider(row)->SetFocus();
    vtl::afx::InputKey(VK_RIGHT);
    PumpMessages();
  }
  void Click(UINT id) { ::SendMessage(sheet->GetDlgItem(static_cast<int>(id))->m_hWnd, BM_CLICK, 0, 0); }
  // The click that ends the modal loop: it comes as a message the loop takes.
  void LastClick(UINT id) { ::PostMessage(sheet->GetDlgItem(static_cast<int>(id))->m_hWnd, BM_CLICK, 0, 0); }
  bool ApplyEnabled() { return sheet->GetDlgItem(COlePropSheet::kApplyId)->IsWindowEnabled() != FALSE; }

  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::unique_ptr<COlePropSheet> sheet = std::make_unique<COlePropSheet>(L"Settings", nullptr);
  std::vector<std::wstring> reports;
};

TEST_F(PropertyFrame, ThePageListsTheDevicesControlsWithTheirValues) {
  ComPtr<IUnknown> object = DeviceObject(device);
  ASSERT_TRUE(sheet->AddPages(object.get()));
  ASSERT_TRUE(sheet->CreateModeless());
  PumpMessages();
  CString caption;
  sheet->GetWindowText(caption);
  EXPECT_EQ(caption, L"Settings");
  EXPECT_EQ(sheet->Page(0)->m_strCaption, L"Device Controls");
  for (size_t i = 0; i < 2; ++i) {
    CString name;
    Panel()->GetDlgItemText(vtl::afx::DeviceControlNameId(i), name);
    EXPECT_EQ(name, device->controls[i].name.c_str());
    EXPECT_EQ(Slider(i)->GetRangeMin(), device->controls[i].min);
    EXPECT_EQ(Slider(i)->GetRangeMax(), device->controls[i].max);
    EXPECT_EQ(Slider(i)->GetPos(), device->values[i]);
  }
  EXPECT_EQ(ValueText(1), L"60");
  EXPECT_FALSE(ApplyEnabled());
  // The keyboard starts on the first control, and Tab runs through the page before the buttons.
  EXPECT_EQ(::GetFocus(), Slider(0)->m_hWnd);
  vtl::afx::InputKey(VK_TAB);
  PumpMessages();
  EXPECT_EQ(::GetFocus(), Slider(1)->m_hWnd);
  vtl::afx::InputKey(VK_TAB);
  PumpMessages();
  EXPECT_EQ(::GetFocus(), sheet->GetDlgItem(IDOK)->m_hWnd);
  // The buttons sit in one row below the page, centred on the sheet.
  RECT sheet_rect, ok, apply, page;
  sheet->GetClientRect(&sheet_rect);
  sheet->GetDlgItem(IDOK)->GetWindowRect(&ok);
  sheet->GetDlgItem(COlePropSheet::kApplyId)->GetWindowRect(&apply);
  sheet->Page(0)->GetWindowRect(&page);
  EXPECT_GT(ok.top, page.bottom);
  EXPECT_EQ(ok.top, apply.top);
  RECT window;
  sheet->GetWindowRect(&window);
  EXPECT_NEAR((ok.left - window.left) + (apply.right - window.left), window.right - window.left, 2);
  EXPECT_EQ(page.right - page.left, sheet->Page(0)->m_sizePage.width);
}

TEST_F(PropertyFrame, TheDeviceTakesChangesOnOkAndApplyButNeverOnCancel) {
  struct Case {
    const char* name;
    std::vector<UINT> clicks_between;  // after the brightness step; then the contrast step
    UINT last;
    INT_PTR result;
    std::vector<LONG> values;
  };
  const Case cases[] = {
      {"ok", {}, IDOK, IDOK, {15, 61}},
      {"cancel", {}, IDCANCEL, IDCANCEL, {10, 60}},
      {"apply then cancel", {COlePropSheet::kApplyId}, IDCANCEL, IDCANCEL, {15, 60}},
      {"apply then ok", {COlePropSheet::kApplyId}, IDOK, IDOK, {15, 61}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device = std::make_shared<FakeDevice>();
    sheet = std::make_unique<COlePropSheet>(L"Settings", nullptr);
    ComPtr<IUnknown> object = DeviceObject(device);
    ASSERT_TRUE(sheet->AddPages(object.get()));
    backend.script.push_back([&] {
      StepRight(0);
      EXPECT_EQ(ValueText(0), L"15");  // one step of the control, not of the slider
      EXPECT_TRUE(ApplyEnabled());
      EXPECT_EQ(device->values[0], 10) << "a moved slider is not yet the device's value";
      for (UINT id : c.clicks_between) Click(id);
      if (!c.clicks_between.empty()) {
        EXPECT_EQ(device->values[0], 15);
        EXPECT_FALSE(ApplyEnabled());
      }
      StepRight(1);
      LastClick(c.last);
    });
    EXPECT_EQ(sheet->DoModal(), c.result);
    EXPECT_EQ(device->values, c.values);
  }
}

TEST_F(PropertyFrame, AControlTheDeviceRefusesIsReportedAndKeepsItsValue) {
  device->refuses = {1};
  ComPtr<IUnknown> object = DeviceObject(device);
  ASSERT_TRUE(sheet->AddPages(object.get()));
  sheet->report = [&](const std::wstring& text) { reports.push_back(text); };
  backend.script.push_back([&] {
    StepRight(0);
    StepRight(1);
    Click(IDOK);
    // The sheet stays open with the refused control back at the device's value.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"\"Contrast\""), std::wstring::npos)
        << std::string(reports[0].begin(), reports[0].end());
    EXPECT_NE(reports[0].find(L"keeps 60"), std::wstring::npos);
    EXPECT_EQ(Slider(1)->GetPos(), 60);
    EXPECT_EQ(ValueText(1), L"60");
    EXPECT_EQ(device->values, (std::vector<LONG>{15, 60}));
    LastClick(IDCANCEL);
  });
  EXPECT_EQ(sheet->DoModal(), IDCANCEL);
  EXPECT_EQ(device->values, (std::vector<LONG>{15, 60}));
}

TEST_F(PropertyFrame, PagesComeFromTheObjectsThatNameThemAndUnmadePagesAreLeftOut) {
  ComPtr<IUnknown> none(new Pages({}), false), unknown(new Pages({CLSID_NoSuchPage}), false),
      mixed(new Pages({CLSID_NoSuchPage, vtl::devices::CLSID_DeviceControlsPage}), false);
  auto no_controls = std::make_shared<FakeDevice>();
  no_controls->controls.clear();
  no_controls->values.clear();
  ComPtr<IUnknown> empty_device = DeviceObject(no_controls);
  EXPECT_FALSE(sheet->AddPages(nullptr));
  EXPECT_FALSE(sheet->AddPages(none.get()));
  EXPECT_FALSE(sheet->AddPages(unknown.get()));
  EXPECT_FALSE(sheet->AddPages(empty_device.get())) << "a device without controls publishes no page";
  // A page class whose page refuses the object (no controls interface) is left out too.
  EXPECT_FALSE(sheet->AddPages(mixed.get()));
  EXPECT_EQ(sheet->PageCount(), 0);
  EXPECT_EQ(sheet->DoModal(), -1);

  ComPtr<IBaseFilter> camera, microphone;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put()), S_OK);
  ASSERT_EQ(vtl::devices::CreateToneMicrophone(vtl::devices::kMicrophoneName, microphone.put()), S_OK);
  EXPECT_TRUE(sheet->AddPages(camera.get()));
  EXPECT_TRUE(sheet->AddPages(microphone.get()));
  ASSERT_EQ(sheet->PageCount(), 2);
  ASSERT_TRUE(sheet->CreateModeless());
  PumpMessages();
  CString name;
  Panel(0)->GetDlgItemText(vtl::afx::DeviceControlNameId(0), name);
  EXPECT_EQ(name, L"Brightness");
  Panel(1)->GetDlgItemText(vtl::afx::DeviceControlNameId(0), name);
  EXPECT_EQ(name, L"Master Volume");
  sheet.reset();
}

}  // namespace
