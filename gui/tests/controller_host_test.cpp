// The settings page on the real controller: the Connect button against a scripted RTMP server
// on 127.0.0.1 (connect and disconnect follow the connection state, and so does the caption),
// and crop margins dragged on the preview reaching the crop filter of the graph.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/dialog_main.h"
#include "filterkit/interfaces.h"
#include "gui/settings/controller_host.h"
#include "gui/settings/property_pages.h"
#include "scripted_server.h"

namespace vtl::gui::settings {
namespace {

class NoLog : public vtl::engine::LogSink {
 public:
  void WriteLogLine(const std::wstring& text) override { lines.push_back(text); }
  void WriteLogFile(const std::wstring&) override {}
  std::vector<std::wstring> lines;
};

class OnController : public ::testing::Test {
 protected:
  OnController() : controller(&log, nullptr), host(controller), page(host) {
    page.Initialise(nullptr);
    page.controls().control(kStreamNameEdit).text = L"show";
  }
  NoLog log;
  vtl::engine::DialogMain controller;
  ControllerHost host;
  SettingsModel page;
};

TEST_F(OnController, ConnectAndDisconnectFollowTheConnectionsAndTheCaptionFollowsThem) {
  rtmp_test::ScriptedServer server(rtmp_test::PublishingScript);
  const std::wstring url = L"rtmp://127.0.0.1:" + std::to_wstring(server.port()) + L"/live/";
  page.controls().control(kServerUrlEdit).text = url;
  // Whatever the caption says, no connection means connect.
  page.controls().control(kConnectButton).text = L"Disconnect";
  ASSERT_EQ(ConnectOrDisconnect(controller, page), S_OK);
  EXPECT_TRUE(controller.m_bPrimaryConnected);
  EXPECT_FALSE(controller.m_bBackupConnected);
  EXPECT_TRUE(server.WaitForCommand("connect"));
  EXPECT_EQ(page.controls().control(kConnectButton).text, L"Disconnect");
  page.EnableControls(true);
  EXPECT_FALSE(page.controls().IsEnabled(kServerUrlEdit));  // fixed while connected

  // A connection means disconnect, whatever the caption says.
  page.controls().control(kConnectButton).text = L"Connect";
  ASSERT_EQ(ConnectOrDisconnect(controller, page), S_OK);
  EXPECT_FALSE(controller.m_bPrimaryConnected);
  EXPECT_EQ(page.controls().control(kConnectButton).text, L"Connect");
  page.EnableControls(true);
  EXPECT_TRUE(page.controls().IsEnabled(kServerUrlEdit));
}

TEST_F(OnController, ARefusedUrlConnectsNothing) {
  page.controls().control(kServerUrlEdit).text = L"rtmp://127.0.0.1/live?x=1";
  EXPECT_EQ(ConnectOrDisconnect(controller, page), E_INVALIDARG);
  EXPECT_FALSE(controller.m_bPrimaryConnected);
  EXPECT_FALSE(controller.m_pZktMuxFilter);
}

// A profile asking for frame dropping only sets the controller so; it is written back the same.
TEST_F(OnController, AProfilesAutoAdjustReachesTheController) {
  std::wistringstream in(
      L"<vantrel_profile><encode><video><format>VP6</format><autoadjust><maxbuffersize>3</maxbuffersize>"
      L"<dropframe></dropframe></autoadjust></video></encode></vantrel_profile>");
  std::wstring warnings;
  ASSERT_EQ(page.OpenProfile(in, warnings, L"/v"), S_OK);
  EXPECT_TRUE(controller.m_autoAdjust.IsEnabled());
  EXPECT_TRUE(controller.m_autoAdjust.IsDropFrameOnly());
  EXPECT_EQ(controller.m_autoAdjust.GetMaxBufferSize(), 3);
  EXPECT_EQ(page.controls().control(kAutoAdjustCheck).check, 1);
  std::wostringstream out;
  WriteProfileXml(out, page.ProfileToSave());
  EXPECT_NE(out.str().find(L"<maxbuffersize>3</maxbuffersize>"), std::wstring::npos);
}

// The options the page's dialogs change are the ones the controller's accessors answer.
TEST_F(OnController, DialogOptionsReachTheController) {
  page.ApplyH264Options(1, 11);
  EXPECT_EQ(controller.h264_profile(), 77);
  EXPECT_EQ(controller.h264_level(), 4.0f);
  page.ApplyVp6Options(0, 1, 2, 3, 1);
  EXPECT_EQ(controller.vp6_quality(), 1);
  EXPECT_EQ(controller.vp6_cpu_usage(), 1);
  page.ApplyTimecodeOptions(18, 25, 2, 1);
  EXPECT_EQ(controller.timecode_line(), 18);
  EXPECT_EQ(controller.timecode_frame_rate(), 25);
  page.ApplyAutoAdjustBuffer(4);
  EXPECT_EQ(controller.m_autoAdjust.GetMaxBufferSize(), 4);
  EXPECT_EQ(host.LoadOptions(), page.options());
}

TEST_F(OnController, DraggedCropMarginsReachTheCropFilterEven) {
  ComPtr<IBaseFilter> crop;
  ASSERT_EQ(CreateInstance_Crop(nullptr, IID_IBaseFilter, crop.put_void()), S_OK);
  ASSERT_EQ(crop->QueryInterface(IID_ICrop, controller.m_pCrop.put_void()), S_OK);
  page.controls().list(kVideoSizeList).Select(page.controls().list(kVideoSizeList).Add(L"320x240"));
  page.SetCropRectangle(7, 3, 9, 1);
  LONG m[4] = {-1, -1, -1, -1};
  ASSERT_EQ(controller.m_pCrop->get_crop(m), S_OK);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 4);
  EXPECT_EQ(m[2], 10);
  EXPECT_EQ(m[3], 2);
  controller.m_pCrop = nullptr;
}

TEST(PropertyPages, AFilterPublishesItsPagesAndOthersNone) {
  ComPtr<IBaseFilter> crop;
  ASSERT_EQ(CreateInstance_Crop(nullptr, IID_IBaseFilter, crop.put_void()), S_OK);
  std::vector<GUID> pages;
  EXPECT_TRUE(CollectPropertyPages(crop.get(), pages));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], CLSID_CropPropertyPage);
  ComPtr<IBaseFilter> renderer;
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void()),
            S_OK);
  EXPECT_FALSE(CollectPropertyPages(renderer.get(), pages));
  EXPECT_FALSE(CollectPropertyPages(nullptr, pages));
  EXPECT_EQ(pages.size(), 1u);
}

TEST(PropertyPages, SheetLayoutAndTheAudioButtonsFilter) {
  const SheetLayout l = LayOutPropertySheet({{200, 150}, {260, 120}}, 2, {50, 14});
  EXPECT_EQ(l.page.width, 260);
  EXPECT_EQ(l.page.height, 150);
  EXPECT_EQ(l.sheet.width, 290);
  EXPECT_EQ(l.sheet.height, 150 + 48 + 76);
  EXPECT_EQ(l.tabs.width, 270);
  EXPECT_EQ(l.tabs.height, 198);
  EXPECT_EQ(l.ok_x, 145 - 25);
  EXPECT_EQ(l.ok_y, 150 + 48 + 16);

  EXPECT_EQ(AudioSettingsFilterName(true, L"DV", true, L"DV", true), L"SOURCE");
  EXPECT_EQ(AudioSettingsFilterName(false, L"DV", true, L"DV", true), L"AUDIO SOURCE");
  EXPECT_EQ(AudioSettingsFilterName(true, L"Cam", false, L"Mic", false), L"AUDIO SOURCE");
  EXPECT_EQ(AudioSettingsFilterName(true, kAvcTapeDevice, false, kAvcTapeDevice, false), L"SOURCE");
  EXPECT_EQ(AudioSettingsFilterName(true, L"DV", true, L"Mic", false), L"AUDIO SOURCE");
}

}  // namespace
}  // namespace vtl::gui::settings
