// The settings page's windows on the window layer's scripted backend, bound to the model over a
// fake controller: what the user does to a control reaches the model's handler once, and what
// the handler changes shows in the controls.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"
#include "devices/builtin.h"
#include "dshow/base.h"
#include "devices/device_controls.h"
#include "gui/settings/settings_page.h"
#include "look_resources.h"
#include "settings_fake_host.h"
#include "settings_page_window.h"
#include "win/paths.h"

namespace {

using namespace vtl::gui::settings;

class SettingsPageBinding : public afx_test::AfxTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(settings_page_testing::ShowSettingsPage(resources, top, page));
  }
  void TearDown() override {
    settings_page_testing::CloseSettingsPage(top, page);
    AfxTest::TearDown();
  }
  CWnd* Item(int id) { return page.GetDlgItem(id); }
  std::wstring Text(int id) {
    CString s;
    page.GetDlgItemText(id, s);
    return s.str();
  }
  CComboBox& Combo(int id) { return *static_cast<CComboBox*>(Item(id)); }
  void Click(int id) {
    vtl::afx::InputClick(Item(id)->GetSafeHwnd());
    vtl::afx::PumpMessages();
  }
  // Focuses the control, types the text over what it held and leaves it with Tab.
  void TypeInto(int id, const std::wstring& text) {
    Item(id)->SetFocus();
    Item(id)->SetWindowText(L"");
    vtl::afx::InputText(text);
    vtl::afx::InputKey(VK_TAB);
    vtl::afx::PumpMessages();
  }

  // The output view list moved to the metadata editor.
  void ShowMetadata() {
    Combo(kOutputViewList).SetFocus();
    vtl::afx::InputKey(VK_DOWN);
    vtl::afx::PumpMessages();
    ASSERT_TRUE(page.model().m_bMetadataShown);
    EXPECT_TRUE(page.metadata_editor().IsWindowVisible());
  }
  // The editor's items "item00", "item01"... as a profile read gives them.
  void SetMetadataItems(int count) {
    MetadataRowMap items;
    for (int i = 0; i < count; ++i) InsertMetadataRow(items, (i < 10 ? L"item0" : L"item") + std::to_wstring(i), L"");
    page.model().metadata().SetItems(items);
    page.Refresh();
  }
  // The value field of the row at `index`.
  CWnd* MetadataField(int index) {
    MetadataListModel& m = page.model().metadata();
    return page.metadata_editor().list().GetDlgItem(MetadataRowAt(m.items(), index)->second.control_id);
  }
  fakes::FakeHost host;
  CDialog top;
  CTabSettings page{host, &top};
};

TEST_F(SettingsPageBinding, TheControlsShowTheModelAndFollowItsEnablingRules) {
  EXPECT_EQ(Combo(kVideoDeviceList).GetCount(), 2);
  EXPECT_EQ(Text(kVideoDeviceList), L"Camera");
  EXPECT_EQ(Combo(kVideoCodecList).GetCount(), 2);
  // Crop off: its margins are disabled until the box is checked.
  EXPECT_FALSE(Item(kCropLeftEdit)->IsWindowEnabled());
  Click(kCropCheck);
  EXPECT_TRUE(page.model().controls().checked(kCropCheck));
  EXPECT_TRUE(Item(kCropLeftEdit)->IsWindowEnabled());
  EXPECT_TRUE(Item(kCropLeftSpin)->IsWindowEnabled());
  // A session disables the page, the end enables it again.
  page.EnableControls(false);
  EXPECT_FALSE(Item(kVideoDeviceList)->IsWindowEnabled());
  EXPECT_FALSE(Item(kCropLeftEdit)->IsWindowEnabled());
  page.EnableControls(true);
  EXPECT_TRUE(Item(kVideoDeviceList)->IsWindowEnabled());
  EXPECT_TRUE(Item(kCropLeftEdit)->IsWindowEnabled());
}

TEST_F(SettingsPageBinding, AnOddMarginTypedBecomesEvenOnLeavingTheFieldAndReachesTheCropFilterEven) {
  // The margins are bounded by the frame: a size first.
  page.ApplyDefaults(true, L"/logs");
  page.StartUp();
  ASSERT_FALSE(Text(kVideoSizeList).empty());
  Click(kCropCheck);
  TypeInto(kCropTopEdit, L"7");
  EXPECT_EQ(Text(kCropTopEdit), L"8");
  EXPECT_EQ(page.model().m_iCropTop, 8);
  ASSERT_EQ(host.live_crop.size(), 4u);
  for (int m : host.live_crop) EXPECT_EQ(m % 2, 0) << m;
  // A spin step moves the margin by two pixels.
  NMUPDOWN step{{Item(kCropTopSpin)->GetSafeHwnd(), static_cast<UINT_PTR>(kCropTopSpin), UDN_DELTAPOS}, 0, 1};
  page.SendMessage(WM_NOTIFY, kCropTopSpin, reinterpret_cast<LPARAM>(&step));
  EXPECT_EQ(Text(kCropTopEdit), L"10");
}

TEST_F(SettingsPageBinding, ACodecChosenInTheListRefillsTheBitRatesShown) {
  Combo(kVideoCodecList).SetFocus();
  const std::wstring before = Text(kVideoCodecList);
  vtl::afx::InputKey(before == L"VP6" ? VK_UP : VK_DOWN);
  vtl::afx::PumpMessages();
  const std::wstring after = Text(kVideoCodecList);
  ASSERT_NE(after, before);
  EXPECT_EQ(page.model().controls().list(kVideoCodecList).Text(), after);
  // The window's bit-rate list holds what the model holds for the new codec.
  const ListState& rates = page.model().controls().list(kVideoBitRateList);
  ASSERT_EQ(Combo(kVideoBitRateList).GetCount(), rates.Count());
  for (int i = 0; i < rates.Count(); ++i) {
    CString item;
    Combo(kVideoBitRateList).GetLBText(i, item);
    EXPECT_EQ(item.str(), rates.items[static_cast<size_t>(i)]);
  }
}

TEST_F(SettingsPageBinding, TheMetadataEditorShowsTheItemsAndTakesTypedValues) {
  ShowMetadata();
  EXPECT_FALSE(Item(kServerUrlEdit)->IsWindowVisible());
  SetMetadataItems(1);
  const int id = page.model().metadata().items().begin()->second.control_id;
  CWnd* field = page.metadata_editor().list().GetDlgItem(id);
  ASSERT_NE(field, nullptr);
  field->SetFocus();
  vtl::afx::InputText(L"Evening news");
  vtl::afx::PumpMessages();
  EXPECT_EQ(page.model().metadata().items().begin()->second.value, L"Evening news");
}

// The editor's own calls: items handed in show as rows, typed values come back with them, an
// added item is selected and focused, the selected one removed takes its field with it, and the
// list scrolls to a row with its bar (control 1137) following.
TEST_F(SettingsPageBinding, TheMetadataEditorTakesItemsAndGivesThemBackWithTheTypedValues) {
  ShowMetadata();
  DialogMetadata& editor = page.metadata_editor();
  DialogMetadataList& list = editor.list();
  EXPECT_EQ(list.GetDlgItem(1137), &list.scroll_bar());
  MetadataRowMap items;
  InsertMetadataRow(items, L"Title", L"Old");
  InsertMetadataRow(items, L"author", L"");
  editor.SetItems(items);
  ASSERT_NE(MetadataField(1), nullptr);  // TITLE after AUTHOR
  CString shown;
  MetadataField(1)->GetWindowText(shown);
  EXPECT_EQ(shown.str(), L"Old");
  MetadataField(1)->SetFocus();
  MetadataField(1)->SetWindowText(L"");
  vtl::afx::InputText(L"News");
  vtl::afx::PumpMessages();
  MetadataRowMap got = editor.GetItems();
  EXPECT_EQ(FindMetadataRow(got, L"title")->second.GetValue(), L"News");

  list.AddItem(L"Venue");
  EXPECT_TRUE(list.HasItem(L"VENUE"));
  const int venue = IndexOfMetadataKey(page.model().metadata().items(), L"Venue");
  EXPECT_EQ(page.model().metadata().selection(), venue);
  EXPECT_EQ(CWnd::GetFocus(), MetadataField(venue));
  const int venue_id = MetadataRowAt(page.model().metadata().items(), venue)->second.control_id;
  list.RemoveSelectedItem();
  EXPECT_FALSE(list.HasItem(L"Venue"));
  EXPECT_EQ(list.GetDlgItem(venue_id), nullptr) << "the removed row's field stays";
  EXPECT_EQ(list.GetItems().size(), 2u);
  list.SelectItem(0);
  EXPECT_EQ(CWnd::GetFocus(), MetadataField(0));

  SetMetadataItems(30);
  list.ScrollTo(5);
  EXPECT_EQ(page.model().metadata().first_row(), 5);
  EXPECT_EQ(list.scroll_bar().pos(), 5);
  EXPECT_TRUE(MetadataField(5)->IsWindowVisible());
  EXPECT_FALSE(MetadataField(4)->IsWindowVisible());
}

// Shift+Tab on an owner-drawn button of a form or of the metadata editor moves the focus back, as
// Tab moves it on: the dialogs answer both focus messages the buttons post.
TEST_F(SettingsPageBinding, ShiftTabOnAFormsOrTheEditorsButtonMovesTheFocusBack) {
  ListDialogModel model = AdvancedVp6Model();
  DialogAdvanced form(model, &top);
  ASSERT_TRUE(form.Create(132, &top));
  form.ShowWindow(SW_SHOW);
  CWnd* ok = form.GetDlgItem(IDOK);
  ok->SetFocus();
  vtl::afx::InputKey(VK_TAB, true);
  vtl::afx::PumpMessages();
  EXPECT_EQ(CWnd::GetFocus(), form.GetDlgItem(model.lists().back().id));
  vtl::afx::InputKey(VK_TAB);
  vtl::afx::PumpMessages();
  EXPECT_EQ(CWnd::GetFocus(), ok);
  form.DestroyWindow();

  ShowMetadata();
  DialogMetadata& editor = page.metadata_editor();
  editor.GetDlgItem(1145)->SetFocus();
  vtl::afx::InputKey(VK_TAB, true);
  vtl::afx::PumpMessages();
  EXPECT_EQ(CWnd::GetFocus(), editor.GetDlgItem(1144));
}

// More rows than fit: the scroll bar shows, its thumb dragged to the end brings the last row
// into view, a click on the track above the thumb pages back, and with few rows it goes.
TEST_F(SettingsPageBinding, TheMetadataScrollBarScrollsManyRowsToTheLast) {
  ShowMetadata();
  constexpr int kRows = 30;
  SetMetadataItems(kRows);
  const MetadataListModel& m = page.model().metadata();
  ASSERT_LT(m.visible_rows(), kRows);
  vtl::gui::ScrollBar& bar = page.metadata_editor().list().scroll_bar();
  ASSERT_TRUE(bar.IsWindowVisible());
  EXPECT_TRUE(MetadataField(0)->IsWindowVisible());
  EXPECT_FALSE(MetadataField(kRows - 1)->IsWindowVisible());

  // Where a row's field sits in the list: scrolling moves rows up and down only.
  auto left_of = [&](CWnd* w) {
    CRect r;
    w->GetWindowRect(&r);
    page.metadata_editor().list().ScreenToClient(&r);
    return r.left;
  };
  const int field_left = left_of(MetadataField(0));
  CRect expected(4 + 70 + 4, 0, 4 + 70 + 4, 0);
  page.metadata_editor().list().MapDialogRect(&expected);
  EXPECT_EQ(field_left, expected.left);
  CRect track;
  bar.GetClientRect(&track);
  ASSERT_GT(track.Height(), 0);
  const int x = track.Width() / 2;
  vtl::afx::InputMouse(bar.GetSafeHwnd(), WM_LBUTTONDOWN, {x, 1});
  vtl::afx::InputMouse(bar.GetSafeHwnd(), WM_MOUSEMOVE, {x, track.Height()});
  vtl::afx::InputMouse(bar.GetSafeHwnd(), WM_LBUTTONUP, {x, track.Height()});
  vtl::afx::PumpMessages();
  EXPECT_EQ(m.first_row(), kRows - m.visible_rows());
  EXPECT_EQ(bar.pos(), m.first_row());
  EXPECT_TRUE(MetadataField(kRows - 1)->IsWindowVisible());
  EXPECT_FALSE(MetadataField(0)->IsWindowVisible());
  EXPECT_EQ(left_of(MetadataField(kRows - 1)), field_left);

  vtl::afx::InputMouse(bar.GetSafeHwnd(), WM_LBUTTONDOWN, {x, 0});
  vtl::afx::InputMouse(bar.GetSafeHwnd(), WM_LBUTTONUP, {x, 0});
  vtl::afx::PumpMessages();
  EXPECT_EQ(m.first_row(), kRows - m.visible_rows() - (m.visible_rows() - 1));
  EXPECT_EQ(bar.pos(), m.first_row());

  // Everything fits: the bar stays, disabled, so the rows never move under the pointer.
  SetMetadataItems(2);
  EXPECT_TRUE(bar.IsWindowVisible());
  EXPECT_FALSE(bar.IsWindowEnabled());
  EXPECT_TRUE(MetadataField(1)->IsWindowVisible());
}

}  // namespace

namespace {

// The video device's settings button: without a device in the graph, or with one that has no
// pages, the user is told; the camera's page opens in the frame of pages, and what the user
// sets there reaches the camera when OK closes it.
// Browse opens the save picker in the Videos folder at the edit's file, offering ZKT and ZKM
// files; a choice there is kept as a bare name with the settings' extension.
TEST_F(SettingsPageBinding, BrowseStartsInTheVideosFolderWithTheContainersFilters) {
  std::wstring videos = vtl::win::MyVideosFolder();
  if (!videos.empty() && videos.back() != L'/') videos += L'/';
  vtl::afx::Backend::FileChoice asked;
  backend.choose_file = [&](const vtl::afx::Backend::FileChoice& choice, std::wstring* path) {
    asked = choice;
    *path = videos + L"concert.zkt";
    return true;
  };
  page.model().controls().control(kOutputFileEdit).text = L"sample.zkt";
  page.Refresh();
  Click(kBrowseButton);
  EXPECT_TRUE(asked.save);
  EXPECT_TRUE(asked.confirm_overwrite);
  EXPECT_EQ(asked.initial_dir, videos);
  EXPECT_EQ(asked.initial_name, L"sample.zkt");
  using Filters = std::vector<std::pair<std::wstring, std::wstring>>;
  EXPECT_EQ(asked.filters, (Filters{{L"ZKT Files (*.zkt)", L"*.zkt"}, {L"ZKM Files (*.zkm)", L"*.zkm"}}));
  EXPECT_EQ(Text(kOutputFileEdit), L"concert" + page.model().OutputFileExtension());
  // A name with its own folder starts there, and Save pressed at once keeps the file there.
  const std::wstring elsewhere = L"/srv/rec/a" + page.model().OutputFileExtension();
  backend.choose_file = [&](const vtl::afx::Backend::FileChoice& choice, std::wstring* path) {
    asked = choice;
    *path = choice.initial_dir + choice.initial_name;
    return true;
  };
  page.model().controls().control(kOutputFileEdit).text = elsewhere;
  page.Refresh();
  Click(kBrowseButton);
  EXPECT_EQ(asked.initial_dir, L"/srv/rec/");
  EXPECT_EQ(asked.initial_name, L"a" + page.model().OutputFileExtension());
  EXPECT_EQ(Text(kOutputFileEdit), elsewhere);
}

// A camera behind a crossbar: its pages and the crossbar's in one sheet; afterwards the routing
// the pages left is kept for the next graphs, the sizes are probed again and the graph rebuilt.
TEST_F(SettingsPageBinding, TheVideoPagesTakeTheCrossbarsRoutingAndProbeTheSizesAgain) {
  const std::string faults = ::testing::TempDir() + "crossbar_faults.txt";
  {
    std::FILE* f = std::fopen(faults.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("Test Pattern Camera: crossbar=1\n", f);
    std::fclose(f);
  }
  setenv("VTL_DEVICE_FAULTS", faults.c_str(), 1);
  ComPtr<IBaseFilter> camera;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put()), S_OK);
  unsetenv("VTL_DEVICE_FAULTS");
  ASSERT_EQ(camera->QueryInterface(IID_IAMCrossbar, host.crossbar.put_void()), S_OK);
  host.companions = {ComPtr<IUnknown>(host.crossbar.get())};
  page.device_filter = [&](const std::wstring&) { return camera; };
  // What the crossbar's page does when the user picks the tuner: both inputs follow.
  ComPtr<vtl::devices::IDeviceControls> routing;
  ASSERT_EQ(host.crossbar->QueryInterface(vtl::devices::IID_IDeviceControls, routing.put_void()), S_OK);
  ASSERT_EQ(routing->SetValue(0, vtl::devices::kCrossbarTunerIn), S_OK);
  const int rebuilds = host.rebuilds, probes = host.probes;
  backend.script.push_back([] { vtl::afx::InputKey(VK_RETURN); });
  Click(kVideoDeviceSettingsButton);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(host.options.crossbar_video, vtl::devices::kCrossbarTunerIn);
  EXPECT_EQ(host.options.crossbar_audio, vtl::devices::kCrossbarTunerAudioIn);
  EXPECT_EQ(host.probes, probes + 1);
  EXPECT_EQ(host.rebuilds, rebuilds + 1);
  host.companions.clear();
  host.crossbar = nullptr;
}

// A device with a driver's own format dialog: opening the size list offers the dialog; on Yes
// the graph stops, the dialog runs and the list holds the size it left, and the stopped graph is
// built again. A device without such a dialog (the built-in camera) only opens the list.
class DialogCamera : public vtl::dshow::BaseFilter, public IAMVfwCaptureDialogs {
 public:
  DialogCamera() : BaseFilter(GUID_NULL) {}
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
  HRESULT HasDialog(int32_t dialog) override { return dialog == VfwCaptureDialog_Format ? S_OK : S_FALSE; }
  HRESULT ShowDialog(int32_t dialog, HWND) override {
    shown.push_back(dialog);
    return S_OK;
  }
  HRESULT SendDriverMessage(int32_t, int32_t, LONG, LONG) override { return E_NOTIMPL; }
  std::vector<int32_t> shown;
};

TEST_F(SettingsPageBinding, ASizeListOfADeviceWithItsOwnFormatDialogOffersTheDialog) {
  ComPtr<DialogCamera> device(new DialogCamera, false);
  device->AddRef();  // the first reference is the test's
  ComPtr<IBaseFilter> camera(static_cast<IBaseFilter*>(device.get()));
  device->Release();
  page.device_filter = [&](const std::wstring&) { return camera; };
  host.dialog_size = std::pair{704, 576};
  ListState& sizes = page.model().controls().list(kVideoSizeList);
  sizes.Clear();
  sizes.Add(L"320x240");
  sizes.Add(L"640x480");
  sizes.Select(0);
  page.Refresh();
  const int rebuilds = host.rebuilds;
  // The question first: leaving it unanswered (Escape) changes nothing.
  backend.script.push_back([] { vtl::afx::InputKey(VK_ESCAPE); });
  page.SendMessage(WM_COMMAND, MAKEWPARAM(kVideoSizeList, CBN_DROPDOWN), 0);
  vtl::afx::PumpMessages();
  EXPECT_TRUE(device->shown.empty());
  EXPECT_EQ(host.graph_stops, 0);
  // Yes: the dialog, and the one size it left chosen, which builds the graph again.
  backend.script.push_back([] { vtl::afx::InputKey(VK_RETURN); });
  page.SendMessage(WM_COMMAND, MAKEWPARAM(kVideoSizeList, CBN_DROPDOWN), 0);
  vtl::afx::PumpMessages();
  EXPECT_EQ(device->shown, std::vector<int32_t>{VfwCaptureDialog_Format});
  EXPECT_EQ(host.graph_stops, 1);
  EXPECT_EQ(page.model().controls().list(kVideoSizeList).items, std::vector<std::wstring>{L"704x576"});
  EXPECT_EQ(Text(kVideoSizeList), L"704x576");
  EXPECT_EQ(host.rebuilds, rebuilds + 1);
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(SettingsPageBinding, TheDeviceSettingsButtonShowsTheDevicesPages) {
  ASSERT_TRUE(Item(kVideoDeviceSettingsButton)->IsWindowEnabled());
  Click(kVideoDeviceSettingsButton);
  ComPtr<IBaseFilter> renderer, camera;
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void()),
            S_OK);
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put()), S_OK);
  std::vector<std::wstring> asked;
  ComPtr<IBaseFilter> answer = renderer;
  page.device_filter = [&](const std::wstring& name) {
    asked.push_back(name);
    return answer;
  };
  Click(kVideoDeviceSettingsButton);
  answer = camera;
  ComPtr<vtl::devices::IDeviceControls> controls;
  ASSERT_EQ(camera->QueryInterface(vtl::devices::IID_IDeviceControls, controls.put_void()), S_OK);
  // The user moves the focused brightness to its end and presses Enter.
  backend.script.push_back([] {
    vtl::afx::InputKey(VK_END);
    vtl::afx::InputKey(VK_RETURN);
  });
  Click(kVideoDeviceSettingsButton);
  LONG brightness = 0;
  ASSERT_EQ(controls->GetValue(0, &brightness), S_OK);
  controls->SetValue(0, 0);  // the camera's setting outlives the filter: back to its default
  EXPECT_EQ(brightness, 100);
  EXPECT_EQ(asked, (std::vector<std::wstring>{L"SOURCE", L"SOURCE"}));
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_EQ(host.messages[0].first, L"Device not connected");
  EXPECT_EQ(host.messages[1].second, L"Selected device does not expose any property pages.");
}

}  // namespace
