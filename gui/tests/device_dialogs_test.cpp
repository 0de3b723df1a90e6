// The settings page with a device whose driver brings its own dialogs, on the window layer's
// scripted backend over a fake controller: the device settings button shows the driver's source
// dialog with the graph stopped around it, never a frame of pages and never a new size probe;
// and the question before a driver's format dialog, when its box cannot be made.
#include <gtest/gtest.h>

#include <map>

#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"
#include "dshow/base.h"
#include "gui/settings/settings_page.h"
#include "look_resources.h"
#include "settings_fake_host.h"
#include "settings_page_window.h"

namespace {

using namespace vtl::gui::settings;

// What happened, in order: the graph stopped ("stop"), a driver dialog shown ("show <id>"), the
// graph run again ("run").
using Events = std::vector<std::string>;

class Host final : public fakes::FakeHost {
 public:
  explicit Host(Events& events) : events_(events) {}
  HRESULT StopGraph() override {
    events_.push_back("stop");
    return FakeHost::StopGraph();
  }

 private:
  Events& events_;
};

// A device whose driver answers for its dialogs as the test says.
class DriverDevice : public vtl::dshow::BaseFilter, public IAMVfwCaptureDialogs {
 public:
  explicit DriverDevice(Events& events) : BaseFilter(GUID_NULL), events_(events) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMVfwCaptureDialogs)
      return vtl::dshow::GetInterface(static_cast<IAMVfwCaptureDialogs*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }
  int GetPinCount() override { return 0; }
  vtl::dshow::BasePin* GetPin(int) override { return nullptr; }
  HRESULT HasDialog(int32_t dialog) override { return dialogs & dialog ? S_OK : S_FALSE; }
  HRESULT ShowDialog(int32_t dialog, HWND owner) override {
    events_.push_back("show " + std::to_string(dialog));
    shown_owner = owner;
    return show_result;
  }
  HRESULT SendDriverMessage(int32_t, int32_t, LONG, LONG) override { return E_NOTIMPL; }

  int32_t dialogs = VfwCaptureDialog_Source;
  HRESULT show_result = S_OK;
  HWND shown_owner = nullptr;

 private:
  Events& events_;
};

class DeviceDialogs : public afx_test::AfxTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(settings_page_testing::ShowSettingsPage(resources, top, page));
    device->AddRef();  // the first reference is the test's
    filter = ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(device.get()));
    device->Release();
    page.device_filter = [&](const std::wstring&) { return filter; };
    page.run_graph = [&] {
      events.push_back("run");
      return run_result;
    };
  }
  void TearDown() override {
    settings_page_testing::CloseSettingsPage(top, page);
    AfxTest::TearDown();
  }
  void Click(int id) {
    vtl::afx::InputClick(page.GetDlgItem(id)->GetSafeHwnd());
    vtl::afx::PumpMessages();
  }

  Events events;
  Host host{events};
  CDialog top;
  CTabSettings page{host, &top};
  ComPtr<DriverDevice> device{new DriverDevice(events), false};
  ComPtr<IBaseFilter> filter;
  HRESULT run_result = S_OK;
};

TEST_F(DeviceDialogs, TheSettingsButtonShowsTheDriversSourceDialogWithTheGraphStoppedAroundIt) {
  const std::string show_source = "show " + std::to_string(VfwCaptureDialog_Source);
  struct Case {
    const char* name;
    int32_t dialogs;
    HRESULT show, run;
    Events events;
    std::vector<HRESULT> errors;
    std::vector<std::wstring> messages;
  };
  const Case cases[] = {
      {"shown", VfwCaptureDialog_Source | VfwCaptureDialog_Format, S_OK, S_OK, {"stop", show_source, "run"}, {}, {}},
      // The dialog failed: the graph still runs again, and the user is told.
      {"refused", VfwCaptureDialog_Source, E_OUTOFMEMORY, S_OK, {"stop", show_source, "run"}, {-105}, {}},
      {"no new run",
       VfwCaptureDialog_Source,
       S_OK,
       VFW_E_NOT_CONNECTED,
       {"stop", show_source, "run"},
       {VFW_E_NOT_CONNECTED},
       {}},
      // A driver without a source dialog has nothing to show: no pages either.
      {"format only",
       VfwCaptureDialog_Format,
       S_OK,
       S_OK,
       {},
       {},
       {L"Selected device does not expose any property pages."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    host.errors.clear();
    host.messages.clear();
    device->dialogs = c.dialogs;
    device->show_result = c.show;
    run_result = c.run;
    const int probes = host.probes, rebuilds = host.rebuilds;
    // No script: a frame of pages would wait for the user, and fail the test.
    Click(kVideoDeviceSettingsButton);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(host.errors, c.errors);
    std::vector<std::wstring> texts;
    for (const auto& [title, text] : host.messages) texts.push_back(text);
    EXPECT_EQ(texts, c.messages);
    EXPECT_EQ(host.probes, probes) << "the device's sizes were probed again";
    EXPECT_EQ(host.rebuilds, rebuilds) << "the graph was built again, not run";
    if (!c.events.empty()) {
      EXPECT_EQ(device->shown_owner, page.GetSafeHwnd());
    }
  }
}

TEST_F(DeviceDialogs, AFormatDialogQuestionThatCannotBeMadeIsSaidInThePlatformsBox) {
  device->dialogs = VfwCaptureDialog_Format;
  ListState& sizes = page.model().controls().list(kVideoSizeList);
  sizes.Clear();
  sizes.Add(L"320x240");
  sizes.Select(0);
  page.Refresh();
  resources.dialogs.erase(133);  // the message box's template
  page.SendMessage(WM_COMMAND, MAKEWPARAM(kVideoSizeList, CBN_DROPDOWN), 0);
  vtl::afx::PumpMessages();
  EXPECT_EQ(backend.boxes, std::vector<std::wstring>{L"Dialog box could not be created!"});
  EXPECT_TRUE(events.empty()) << "no answer is no: the format dialog stays closed";
}

}  // namespace
