// The frame of property pages and the page of a device's controls, with the user's part
// played by a script: what the page lists, that a change reaches the device as it is made (the
// site applies a page that reports itself dirty, and again when the user leaves it), a change
// the device refuses, the site's other answers, and which objects' pages are collected.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <locale.h>
#include <memory>
#include <set>
#include <thread>

#include "afx/property_frame.h"
#include "afx_testing/afx_fixture.h"
#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "dshow/com_object.h"
#include "vtl_testing/generated_locale.h"

// The C library's newlocale keeps the search list it builds from LOCPATH (the generated locale's
// folder) without freeing it; the stack ends in its argz helper (__argz_add_sep, or argz_add_sep
// where its debugging symbols are installed), with nothing of ours on it. LeakSanitizer reads
// this list when the program runs under it; otherwise nothing calls it.
extern "C" const char* __lsan_default_suppressions() { return "leak:argz_add_sep\n"; }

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
VTL_DEFINE_GUID(CLSID_FirstScriptedPage, 0x1b7e2a40, 0x2f1c, 0x4d0e, 0x9a, 0x51, 0x3c, 0x55, 0x0d, 0x6e, 0x21, 0x01);
VTL_DEFINE_GUID(CLSID_SecondScriptedPage, 0x1b7e2a40, 0x2f1c, 0x4d0e, 0x9a, 0x51, 0x3c, 0x55, 0x0d, 0x6e, 0x21, 0x02);

// What a scripted page does and what was done to it.
struct PageScript {
  std::wstring title = L"Page";
  SIZE size{120, 80};
  bool dirty = false;   // holds changes
  bool refuse = false;  // Apply fails and the changes stay
  HRESULT activate = S_OK;
  int applies = 0;
  IPropertyPageSite* site = nullptr;
  // Activate makes the page's own dialog with two fields, as a plain child dialog (not a
  // control dialog): the frame must still let Tab into it.
  bool fields = false;
};
constexpr UINT kPageFieldA = 3001, kPageFieldB = 3002;
PageScript* g_scripts[2] = {};

// A page of its own: no windows, its state in a PageScript the test holds.
class ScriptedPage final : public vtl::dshow::ComObject<IPropertyPage, IID_IPropertyPage> {
 public:
  explicit ScriptedPage(PageScript* s) : s_(s) {}
  HRESULT SetPageSite(IPropertyPageSite* site) override {
    s_->site = site;
    return S_OK;
  }
  HRESULT Activate(HWND parent, const RECT*, BOOL) override {
    if (s_->fields) {
      DialogTemplate t;
      t.style = WS_CHILD | WS_VISIBLE;
      t.rect = RECT{0, 0, 100, 60};
      t.items = {DialogItem(L"Edit", kPageFieldA, WS_TABSTOP, RECT{4, 4, 90, 16}),
                 DialogItem(L"Edit", kPageFieldB, WS_TABSTOP, RECT{4, 24, 90, 36})};
      dialog_ = std::make_unique<CDialog>();
      if (!dialog_->CreateIndirect(t, CWnd::FromHandle(parent))) return E_FAIL;
    }
    return s_->activate;
  }
  HRESULT Deactivate() override {
    dialog_.reset();
    return S_OK;
  }
  HRESULT GetPageInfo(PROPPAGEINFO* info) override {
    const size_t bytes = (s_->title.size() + 1) * sizeof(wchar_t);
    info->pszTitle = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    std::copy(s_->title.c_str(), s_->title.c_str() + s_->title.size() + 1, info->pszTitle);
    info->size = s_->size;
    return S_OK;
  }
  HRESULT SetObjects(ULONG, IUnknown**) override { return S_OK; }
  HRESULT Show(UINT) override { return S_OK; }
  HRESULT IsPageDirty() override { return s_->dirty ? S_OK : S_FALSE; }
  HRESULT Apply() override {
    ++s_->applies;
    if (s_->refuse) return E_ACCESSDENIED;
    s_->dirty = false;
    return S_OK;
  }
  HRESULT GetLastApplyError(std::wstring* text) override {
    *text = s_->title + L" refused";
    return S_OK;
  }

 private:
  PageScript* s_;
  std::unique_ptr<CDialog> dialog_;
};

template <int N>
HRESULT CreateScriptedPage(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::dshow::CreatePlainObject<ScriptedPage>(outer, riid, ppv, g_scripts[N]);
}

class PropertyFrame : public afx_test::AfxTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    static const bool registered = CoRegisterClass(CLSID_FirstScriptedPage, &CreateScriptedPage<0>) &&
                                   CoRegisterClass(CLSID_SecondScriptedPage, &CreateScriptedPage<1>);
    ASSERT_TRUE(registered);
    g_scripts[0] = &first;
    g_scripts[1] = &second;
    first.title = L"First";
    second.title = L"Second";
  }
  void TearDown() override {
    sheet.reset();
    g_scripts[0] = g_scripts[1] = nullptr;
    afx_test::AfxTest::TearDown();
  }
  // A sheet of the two scripted pages; its failures are collected.
  void TwoScriptedPages() {
    ComPtr<IUnknown> object(new Pages({CLSID_FirstScriptedPage, CLSID_SecondScriptedPage}), false);
    ASSERT_TRUE(sheet->AddPages(object.get()));
    ASSERT_EQ(sheet->PageCount(), 2);
    sheet->report = [&](const std::wstring& text) { reports.push_back(text); };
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
  // The user clicks a tab of the sheet.
  void ClickTab(int index) {
    auto* tabs = static_cast<CTabCtrl*>(sheet->GetDlgItem(COlePropSheet::kTabId));
    RECT r;
    ASSERT_TRUE(tabs->GetItemRect(index, &r));
    const POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    vtl::afx::InputMouse(tabs->GetSafeHwnd(), WM_LBUTTONDOWN, centre);
    vtl::afx::InputMouse(tabs->GetSafeHwnd(), WM_LBUTTONUP, centre);
    PumpMessages();
  }

  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::unique_ptr<COlePropSheet> sheet = std::make_unique<COlePropSheet>(L"Settings", nullptr);
  std::vector<std::wstring> reports;
  PageScript first, second;
};

TEST(PropertySheetLayout, EveryPageTakesTheLargestSizeAndOkIsCentredBelowTheTabs) {
  struct Case {
    std::vector<vtl::afx::PageSize> pages;
    int rows;
    vtl::afx::SheetLayout want;
  };
  const Case cases[] = {
      // W = 200 (second page), H = 90 (first page).
      {{{120, 90}, {200, 40}}, 1, {{230, 190}, {200, 90}, {210, 114}, 78, 130}},
      {{{120, 90}, {200, 40}}, 2, {{230, 214}, {200, 90}, {210, 138}, 78, 154}},
      {{{75, 51}}, 1, {{105, 151}, {75, 51}, {85, 75}, 15, 91}},
  };
  for (const Case& c : cases) {
    const vtl::afx::SheetLayout l = vtl::afx::LayOutPropertySheet(c.pages, c.rows, {75, 23});
    EXPECT_EQ(l.sheet.width, c.want.sheet.width);
    EXPECT_EQ(l.sheet.height, c.want.sheet.height);
    EXPECT_EQ(l.page.width, c.want.page.width);
    EXPECT_EQ(l.page.height, c.want.page.height);
    EXPECT_EQ(l.tabs.width, c.want.tabs.width);
    EXPECT_EQ(l.tabs.height, c.want.tabs.height);
    EXPECT_EQ(l.ok_x, c.want.ok_x);
    EXPECT_EQ(l.ok_y, c.want.ok_y);
  }
}

TEST(PropertyPageLocale, LocaleNamesBecomeLocaleIdentifiers) {
  const std::pair<const char*, LCID> cases[] = {
      {"C", 0x0409},
      {"POSIX", 0x0409},
      {"C.UTF-8", 0x0409},
      {"", 0x0409},
      {"de_DE.UTF-8", 0x0407},
      {"de_AT", 0x0C07},
      {"de_LU.UTF-8", 0x0407},  // a country not listed
      {"en_GB@euro", 0x0809},
      {"fr_CA.UTF-8", 0x0C0C},
      {"ja_JP.eucJP", 0x0411},
      {"xx_YY.UTF-8", LOCALE_USER_DEFAULT},
      {"d", LOCALE_USER_DEFAULT},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(vtl::afx::LocaleIdOf(name), id) << name;
}

TEST_F(PropertyFrame, TheSiteAppliesAPageThatReportsItselfDirtyAtOnce) {
  TwoScriptedPages();
  ASSERT_NE(first.site, nullptr);
  struct Case {
    DWORD flags;
    int applies;
  };
  const Case cases[] = {
      {PROPPAGESTATUS_DIRTY, 1},
      {PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE, 1},
      {PROPPAGESTATUS_VALIDATE, 0},
      {PROPPAGESTATUS_CLEAN, 0},
      {0, 0},
  };
  for (const Case& c : cases) {
    first.applies = 0;
    first.dirty = true;
    EXPECT_EQ(first.site->OnStatusChange(c.flags), S_OK);
    EXPECT_EQ(first.applies, c.applies) << "flags " << c.flags;
    EXPECT_EQ(first.dirty, c.applies == 0);
  }
  EXPECT_EQ(second.applies, 0) << "only the page that changed applies";
  EXPECT_TRUE(reports.empty());

  // The site's other answers.
  EXPECT_EQ(first.site->TranslateAccelerator(nullptr), E_NOTIMPL);
  IUnknown* container = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(first.site->GetPageContainer(&container), E_NOTIMPL);
  EXPECT_EQ(container, nullptr);
  EXPECT_EQ(first.site->GetLocaleID(nullptr), E_POINTER);
  void* asked = nullptr;
  EXPECT_EQ(first.site->QueryInterface(IID_IPropertyPageSite, &asked), S_OK);
  EXPECT_EQ(asked, first.site);
  EXPECT_EQ(first.site->QueryInterface(IID_IPropertyPage, &asked), E_NOINTERFACE);
}

TEST_F(PropertyFrame, TheSiteAnswersTheLocaleOfTheThreadItRunsOn) {
  TwoScriptedPages();
  LCID locale = 0;
  ASSERT_EQ(first.site->GetLocaleID(&locale), S_OK);
  EXPECT_EQ(locale, 0x0409u) << "the C locale";
  if (!vtl::locale_testing::GenerateGermanLocale(::testing::TempDir() + "frame_locale")) return;
  locale_t german = newlocale(LC_ALL_MASK, vtl::locale_testing::kGermanLocale, nullptr);
  ASSERT_NE(german, locale_t{}) << "the generated locale loads";
  const locale_t previous = uselocale(german);
  ASSERT_EQ(first.site->GetLocaleID(&locale), S_OK);
  EXPECT_EQ(locale, 0x0407u) << "this thread's German";
  // Another thread keeps the process's locale.
  LCID other = 0;
  std::thread([&] { first.site->GetLocaleID(&other); }).join();
  EXPECT_EQ(other, 0x0409u);
  uselocale(previous);
  freelocale(german);
}

TEST_F(PropertyFrame, LeavingAPageAppliesItAndARefusalKeepsTheUserThere) {
  TwoScriptedPages();
  // A page holding changes it never reported: leaving it for another tab applies it, and OK
  // applies the page then shown.
  first.dirty = true;
  backend.script.push_back([&] {
    ClickTab(1);
    EXPECT_EQ(first.applies, 1);
    EXPECT_FALSE(first.dirty);
    EXPECT_EQ(sheet->ActivePage(), 1);
    EXPECT_TRUE(sheet->Page(1)->IsWindowVisible());
    second.dirty = true;
    vtl::afx::InputKey(VK_RETURN);
  });
  EXPECT_EQ(sheet->DoModal(), IDOK);
  EXPECT_EQ(second.applies, 1);
  EXPECT_FALSE(second.dirty);
  EXPECT_TRUE(reports.empty());

  // A page that refuses and keeps its changes: the user is told each time and stays on it; the
  // close box closes the frame.
  sheet = std::make_unique<COlePropSheet>(L"Settings", nullptr);
  TwoScriptedPages();
  first.applies = second.applies = 0;
  first.dirty = first.refuse = true;
  backend.script.push_back([&] {
    ClickTab(1);
    EXPECT_EQ(sheet->ActivePage(), 0);
    EXPECT_TRUE(sheet->Page(0)->IsWindowVisible());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], L"First refused");
    vtl::afx::InputKey(VK_RETURN);
    PumpMessages();
    EXPECT_EQ(reports.size(), 2u) << "OK tried again and said so";
    EXPECT_TRUE(sheet->IsWindowVisible()) << "OK left the page's changes behind";
    sheet->PostMessage(WM_CLOSE);
  });
  EXPECT_EQ(sheet->DoModal(), IDCANCEL);
  EXPECT_EQ(first.applies, 2);
  EXPECT_EQ(second.applies, 0);
}

TEST_F(PropertyFrame, FailuresOfAPageAreReportedOnceTheyHappen) {
  TwoScriptedPages();
  second.activate = E_OUTOFMEMORY;
  backend.script.push_back([&] {
    // The second page could not be shown: said once the frame is up.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], L"The page \"Second\" could not be shown (0x8007000E).");
    // A change the first page cannot apply, reported by the page itself: said after its
    // notification, not inside it.
    first.dirty = first.refuse = true;
    first.site->OnStatusChange(PROPPAGESTATUS_DIRTY);
    EXPECT_EQ(first.applies, 1);
    EXPECT_EQ(reports.size(), 1u);
    PumpMessages();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], L"First refused");
    first.refuse = false;
    vtl::afx::InputKey(VK_ESCAPE);
  });
  EXPECT_EQ(sheet->DoModal(), IDCANCEL);
  EXPECT_EQ(reports.size(), 2u);
}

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
  // The keyboard starts on the first control, and Tab runs through the page before OK.
  EXPECT_EQ(::GetFocus(), Slider(0)->m_hWnd);
  vtl::afx::InputKey(VK_TAB);
  PumpMessages();
  EXPECT_EQ(::GetFocus(), Slider(1)->m_hWnd);
  vtl::afx::InputKey(VK_TAB);
  PumpMessages();
  EXPECT_EQ(::GetFocus(), sheet->GetDlgItem(IDOK)->m_hWnd);
  // Changes reach the device as they are made: there is nothing to cancel or apply later.
  EXPECT_EQ(sheet->GetDlgItem(IDCANCEL), nullptr);
  // OK sits below the page, centred on the sheet.
  RECT ok, page, window;
  sheet->GetDlgItem(IDOK)->GetWindowRect(&ok);
  sheet->Page(0)->GetWindowRect(&page);
  sheet->GetWindowRect(&window);
  EXPECT_GT(ok.top, page.bottom);
  EXPECT_NEAR((ok.left - window.left) + (ok.right - window.left), window.right - window.left, 2);
  EXPECT_EQ(page.right - page.left, sheet->Page(0)->m_sizePage.width);
}

TEST_F(PropertyFrame, TabReachesTheFieldsOfAPageWhoseDialogIsNoControlDialog) {
  first.fields = true;
  ComPtr<IUnknown> object(new Pages({CLSID_FirstScriptedPage}), false);
  ASSERT_TRUE(sheet->AddPages(object.get()));
  ASSERT_TRUE(sheet->CreateModeless());
  PumpMessages();
  CWnd* page_dialog = sheet->Page(0)->GetWindow(GW_CHILD);
  ASSERT_NE(page_dialog, nullptr);
  EXPECT_NE(page_dialog->GetExStyle() & WS_EX_CONTROLPARENT, 0u);
  // From the tabs: both fields of the page, then OK, then round to the tabs.
  sheet->GetDlgItem(COlePropSheet::kTabId)->SetFocus();
  const int order[] = {kPageFieldA, kPageFieldB, IDOK, COlePropSheet::kTabId};
  for (int id : order) {
    vtl::afx::InputKey(VK_TAB);
    PumpMessages();
    EXPECT_EQ(::GetDlgCtrlID(::GetFocus()), id);
  }
  vtl::afx::InputKey(VK_TAB, true);  // Shift+Tab back from the tabs: OK
  PumpMessages();
  EXPECT_EQ(::GetDlgCtrlID(::GetFocus()), IDOK);
}

TEST_F(PropertyFrame, TheDeviceTakesEachChangeAsItIsMadeHoweverTheFrameCloses) {
  struct Case {
    const char* name;
    UINT last_key;
    INT_PTR result;
  };
  const Case cases[] = {{"ok", VK_RETURN, IDOK}, {"escape", VK_ESCAPE, IDCANCEL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device = std::make_shared<FakeDevice>();
    sheet = std::make_unique<COlePropSheet>(L"Settings", nullptr);
    ComPtr<IUnknown> object = DeviceObject(device);
    ASSERT_TRUE(sheet->AddPages(object.get()));
    backend.script.push_back([&] {
      StepRight(0);
      EXPECT_EQ(ValueText(0), L"15");  // one step of the control, not of the slider
      EXPECT_EQ(device->values[0], 15) << "the slider's value is the device's at once";
      StepRight(1);
      EXPECT_EQ(device->values[1], 61);
      vtl::afx::InputKey(c.last_key);
    });
    EXPECT_EQ(sheet->DoModal(), c.result);
    EXPECT_EQ(device->values, (std::vector<LONG>{15, 61}));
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
    // The refused control is back at the device's value, and the user is told which.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"\"Contrast\""), std::wstring::npos)
        << std::string(reports[0].begin(), reports[0].end());
    EXPECT_NE(reports[0].find(L"keeps 60"), std::wstring::npos);
    EXPECT_EQ(Slider(1)->GetPos(), 60);
    EXPECT_EQ(ValueText(1), L"60");
    EXPECT_EQ(device->values, (std::vector<LONG>{15, 60}));
    // Nothing is left unapplied: OK closes.
    vtl::afx::InputKey(VK_RETURN);
  });
  EXPECT_EQ(sheet->DoModal(), IDOK);
  EXPECT_EQ(reports.size(), 1u);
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
  EXPECT_EQ(sheet->AddPage(CLSID_NoSuchPage, mixed.get()), REGDB_E_CLASSNOTREG);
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

// The camera variant with a driver's source dialog shows it in the window layer's frame, and
// only while it is stopped.
TEST_F(PropertyFrame, TheCamerasSourceDialogShowsItsControlsWhileItIsStopped) {
  const std::wstring name = L"Source Dialog Camera";
  const std::string faults = ::testing::TempDir() + "source_dialog_faults.txt";
  {
    std::FILE* f = std::fopen(faults.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("Source Dialog Camera: source_dialog=1\n", f);
    std::fclose(f);
  }
  setenv("VTL_DEVICE_FAULTS", faults.c_str(), 1);
  ComPtr<IBaseFilter> camera;
  const HRESULT made = vtl::devices::CreateTestPatternCamera(name, camera.put());
  unsetenv("VTL_DEVICE_FAULTS");
  ASSERT_EQ(made, S_OK);
  ComPtr<IAMVfwCaptureDialogs> dialogs;
  ASSERT_EQ(camera->QueryInterface(IID_IAMVfwCaptureDialogs, dialogs.put_void()), S_OK);
  EXPECT_EQ(dialogs->HasDialog(VfwCaptureDialog_Source), S_OK);
  EXPECT_EQ(dialogs->HasDialog(VfwCaptureDialog_Format), S_FALSE);
  EXPECT_EQ(dialogs->HasDialog(VfwCaptureDialog_Display), S_FALSE);
  EXPECT_EQ(dialogs->ShowDialog(VfwCaptureDialog_Format, nullptr), E_INVALIDARG);
  ASSERT_EQ(camera->Run(0), S_OK);
  EXPECT_EQ(dialogs->ShowDialog(VfwCaptureDialog_Source, nullptr), VFW_E_NOT_STOPPED);
  ASSERT_EQ(camera->Stop(), S_OK);

  ComPtr<vtl::devices::IDeviceControls> controls;
  ASSERT_EQ(camera->QueryInterface(vtl::devices::IID_IDeviceControls, controls.put_void()), S_OK);
  CString title;
  backend.script.push_back([&] {
    if (CWnd* focus = CWnd::GetFocus()) focus->GetTopLevelParent()->GetWindowText(title);
    vtl::afx::InputKey(VK_END);
    vtl::afx::InputKey(VK_RETURN);
  });
  vtl::afx::RegisterDeviceSettingsClasses();
  EXPECT_EQ(dialogs->ShowDialog(VfwCaptureDialog_Source, nullptr), S_OK);
  EXPECT_EQ(title, L"Video Source");
  LONG brightness = 0;
  ASSERT_EQ(controls->GetValue(0, &brightness), S_OK);
  EXPECT_EQ(brightness, 100);
  controls->SetValue(0, 0);
  // The plain camera brings no dialog of its driver.
  ComPtr<IBaseFilter> plain;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, plain.put()), S_OK);
  EXPECT_EQ(plain->QueryInterface(IID_IAMVfwCaptureDialogs, dialogs.put_void()), E_NOINTERFACE);
}

}  // namespace
