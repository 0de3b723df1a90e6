// The settings page on the real controller: what the page shows is what the controller's
// accessors answer (the session runs on it), the Connect button against a scripted RTMP server
// on 127.0.0.1 (connect and disconnect follow the connection state, and so does the caption),
// and crop margins dragged on the preview reaching the crop filter of the graph.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "engine/dialog_main.h"
#include "filterkit/interfaces.h"
#include "gui/settings/controller_host.h"
#include "gui/settings/property_pages.h"
#include "profile/devices.h"
#include "rtmp_testing/scripted_server.h"
#include "win/text.h"

namespace vtl::gui::settings {
namespace {

class NoLog : public vtl::engine::LogSink {
 public:
  void WriteLogLine(const std::wstring& text) override { lines.push_back(text); }
  void WriteLogFile(const std::wstring& text) override { file.push_back(text); }
  std::vector<std::wstring> lines, file;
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

// The controller starts from a profile of its own; a profile opened in the page and then
// changes made on the page replace it, field by field, in what the session reads.
TEST_F(OnController, TheControllerReadsWhatThePageShows) {
  controller.m_profile.m_strDeviceVideo = L"Start-up Camera";
  controller.m_profile.m_iVideoFormat = 0;
  controller.m_profile.m_strFilePath = L"/start-up/clip.zkt";
  std::wistringstream in(
      L"<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>15</frame_rate>"
      L"<size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device>"
      L"<sample_rate>44100</sample_rate><channels>2</channels><input_volume>40</input_volume></audio></capture>"
      L"<process><video><crop><left>8</left><top>4</top><right>2</right><bottom>6</bottom></crop></video></process>"
      L"<encode><video><format>H.264</format><datarate>300</datarate></video>"
      L"<audio><format>AAC</format><datarate>96</datarate></audio></encode>"
      L"<output><file><path>/page/clip.zkm</path></file></output></vantrel_profile>");
  std::wstring warnings;
  ASSERT_EQ(page.OpenProfile(in, warnings, L"/v"), S_OK) << warnings;
  // As the page's window tells its host after every notification.
  host.SettingsChanged(page);
  EXPECT_TRUE(controller.video_enabled());
  EXPECT_EQ(controller.video_device_name(), L"Test Pattern Camera");
  EXPECT_EQ(controller.video_size().width, 320);
  EXPECT_EQ(controller.video_size().height, 240);
  EXPECT_EQ(controller.video_framerate(), 15.0);
  EXPECT_EQ(controller.video_codec(), 1);
  EXPECT_EQ(controller.video_datarate(), 300);
  EXPECT_TRUE(controller.crop_enabled());
  EXPECT_EQ(controller.crop_values().left, 8);
  EXPECT_EQ(controller.crop_values().bottom, 6);
  EXPECT_EQ(controller.output_video_size().width, 310);
  EXPECT_EQ(controller.output_video_size().height, 230);
  EXPECT_TRUE(controller.audio_enabled());
  EXPECT_EQ(controller.audio_device_name(), L"Test Tone Microphone");
  EXPECT_EQ(controller.audio_codec(), 2);
  EXPECT_EQ(controller.audio_samplerate(), 44100);
  EXPECT_EQ(controller.audio_channels(), 2);
  EXPECT_EQ(controller.audio_datarate(), 96);
  EXPECT_EQ(controller.audio_input_volume(), 40);
  EXPECT_TRUE(controller.save_to_file());
  EXPECT_EQ(controller.output_file(), L"/page/clip.zkm");
  EXPECT_TRUE(controller.IsZkmOutput());

  // Changes on the page, each as its handler runs it.
  ListState& codec = page.controls().list(kVideoCodecList);
  ASSERT_TRUE(codec.SelectExact(L"VP6"));
  page.OnSelchangeVideoCodec();
  ListState& rate = page.controls().list(kVideoBitRateList);
  rate.selection = -1;
  rate.edit = L"640";
  page.OnEditchangeVideoBitRate();
  ListState& format = page.controls().list(kAudioFormatList);
  ASSERT_TRUE(format.SelectExact(L"Mp3"));
  page.OnSelchangeAudioFormat();
  page.controls().control(kCropCheck).check = 0;
  page.OnClickedCrop();
  page.controls().control(kOutputFileEdit).text = L"/page/other.zkt";
  host.SettingsChanged(page);
  EXPECT_EQ(controller.video_codec(), 0);
  EXPECT_EQ(controller.video_datarate(), 640);
  EXPECT_EQ(controller.audio_codec(), 0);
  EXPECT_FALSE(controller.crop_enabled());
  EXPECT_EQ(controller.output_video_size().width, 320);
  EXPECT_EQ(controller.output_file(), L"/page/other.zkt");
  EXPECT_FALSE(controller.IsZkmOutput());
}

// The start's checks of what the user typed or chose for the video: a bit rate that is no whole
// number, out of VP6's range or over the H.264 level's, and a frame rate over what the level
// allows at the size, each refused with its message before any encoder sees it.
TEST_F(OnController, TheWindowedStartRefusesVideoSettingsTheEncodersCannotTake) {
  struct Case {
    const wchar_t* codec;
    const wchar_t* size;
    int level;  // position in the level list
    const wchar_t* bit_rate;
    const wchar_t* message;  // empty: accepted
  };
  const Case cases[] = {
      {L"VP6", L"320x240", 9, L"640", L""},
      {L"VP6", L"320x240", 9, L" 640 ", L""},
      {L"VP6", L"320x240", 9, L"64o", L"Error: Invalid Bit Rate. : Please enter integer value."},
      {L"VP6", L"320x240", 9, L"-5", L"Error: Invalid Bit Rate. : Please enter integer value."},
      {L"VP6", L"320x240", 9, L"25000", L"Error: Invalid Bit Rate. : Please enter a valid video bit rate (1-20000)."},
      {L"VP6", L"320x240", 9, L"", L"Error: Invalid Bit Rate. : Please enter a valid video bit rate (1-20000)."},
      {L"H.264", L"320x240", 9, L"800", L""},
      {L"H.264", L"320x240", 9, L"99999",
       L"Error: Invalid H.264 Encoder Setting : The bit rate is not supported for the specified H.264 level.\n\n"
       L"Please enter a valid video bit rate (1-14000)."},
      // Level 1.0 allows 1485 macroblocks a second: 99 a frame at 176x144, so 15 frames.
      {L"H.264", L"176x144", 0, L"50",
       L"Error: Invalid H.264 Encoder Setting : For the specified H.264 level and the frame size, the maximum "
       L"possible \n\nframe rate is 15.00.Please select a valid frame rate."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << vtl::win::ToUtf8(c.codec) << " " << vtl::win::ToUtf8(c.bit_rate));
    ControlTable& t = page.controls();
    t.list(kVideoCodecList).Clear();
    t.list(kVideoCodecList).Select(t.list(kVideoCodecList).Add(c.codec));
    t.list(kVideoSizeList).Clear();
    t.list(kVideoSizeList).Select(t.list(kVideoSizeList).Add(c.size));
    t.list(kFrameRateList).Clear();
    t.list(kFrameRateList).Select(t.list(kFrameRateList).Add(L"25"));
    t.list(kVideoBitRateList).Clear();
    t.list(kVideoBitRateList).editable = true;
    t.list(kVideoBitRateList).edit = c.bit_rate;
    page.options().h264_level = c.level;
    host.OptionsChanged(page.options());
    host.SettingsChanged(page);
    log.lines.clear();
    const std::wstring expected = c.message;
    EXPECT_EQ(controller.CheckWindowedVideoSettings(), expected.empty() ? S_OK : E_FAIL);
    if (expected.empty())
      EXPECT_TRUE(log.lines.empty());
    else
      EXPECT_EQ(log.lines, std::vector<std::wstring>{expected});
  }
}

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

// The frame sizes are tried on the device in the controller's own graph, which is gone
// afterwards; a device that cannot be made is logged with the failing call.
TEST_F(OnController, TheSizeProbeTriesTheCandidatesAndLogsWhatFailed) {
  vtl::devices::EnsureBuiltInDevicesRegistered();
  std::vector<std::pair<int, int>> sizes;
  ASSERT_EQ(host.ProbeFrameSizes(L"Test Pattern Camera", sizes), 0);
  // The candidates the built-in camera takes, in the candidates' order: what the console's
  // probe finds on the same device.
  std::vector<FrameSize> console;
  ASSERT_EQ(probe_frame_sizes(L"Test Pattern Camera", console), S_OK);
  ASSERT_FALSE(console.empty());
  const std::vector<std::pair<int, int>> expected(console.begin(), console.end());
  EXPECT_EQ(sizes, expected);
  EXPECT_FALSE(controller.m_pGraphBuilder);
  EXPECT_TRUE(log.file.empty());

  sizes.clear();
  EXPECT_EQ(host.ProbeFrameSizes(L"No Such Camera", sizes), -118);
  EXPECT_TRUE(sizes.empty());
  ASSERT_EQ(log.file.size(), 1u);
  EXPECT_EQ(log.file[0],
            L"Failed with error 80004005:filter_instance(CLSID_VideoInputDeviceCategory, m_strDeviceVideo, "
            L"pFilterSource.p())");
}

// A camera behind a crossbar: the crossbar is found beside the capture graph's source with a
// routing page of its own, and the routing its page sets is read back for the next graphs.
TEST_F(OnController, TheCrossbarInFrontOfTheCameraPublishesItsRoutingPage) {
  const std::string faults = ::testing::TempDir() + "controller_crossbar.txt";
  {
    std::FILE* f = std::fopen(faults.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("Test Pattern Camera: crossbar=1\n", f);
    std::fclose(f);
  }
  setenv("VTL_DEVICE_FAULTS", faults.c_str(), 1);
  vtl::devices::EnsureBuiltInDevicesRegistered();
  controller.m_bHeadless = true;
  EncodingProfile& p = controller.m_profile;
  p.m_bEncodeVideo = true;
  p.m_strDeviceVideo = vtl::devices::kCameraName;
  p.m_bEncodeAudio = false;
  p.m_iWidth = 320, p.m_iHeight = 240, p.m_dFrameRate = 15.0;
  ASSERT_EQ(controller.BuildCaptureGraph(false), 0);
  unsetenv("VTL_DEVICE_FAULTS");
  ComPtr<IBaseFilter> source;
  ASSERT_EQ(controller.m_pGraphBuilder->FindFilterByName(L"SOURCE", source.put()), S_OK);
  const std::vector<ComPtr<IUnknown>> companions = host.DeviceCompanions(source.get());
  ASSERT_EQ(companions.size(), 1u);
  std::vector<GUID> pages;
  ASSERT_TRUE(CollectPropertyPages(companions[0].get(), pages));
  EXPECT_EQ(pages, std::vector<GUID>{vtl::devices::CLSID_DeviceControlsPage});
  ComPtr<vtl::devices::IDeviceControls> routing;
  ASSERT_EQ(companions[0]->QueryInterface(vtl::devices::IID_IDeviceControls, routing.put_void()), S_OK);
  ASSERT_EQ(routing->SetValue(0, vtl::devices::kCrossbarSVideoIn), S_OK);
  int video = -1, audio = -1;
  ASSERT_TRUE(host.ReadCrossbarRoute(video, audio));
  EXPECT_EQ(video, vtl::devices::kCrossbarSVideoIn);
  EXPECT_EQ(audio, vtl::devices::kCrossbarLineAudioIn);
  controller.TeardownGraph();
  EXPECT_FALSE(host.ReadCrossbarRoute(video, audio));
  controller.m_bHeadless = false;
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

// The configuration file's auto-adjust warnings belong to the "encode" section: they follow its
// own and come before those of the sections read after it; without "encode", or when the
// profile asks for frame dropping, the file is not read.
TEST(ControllerHostProfile, ConfigurationWarningsFollowTheEncodeSection) {
  const std::wstring kConfig =
      L"AutoAdjust : Invalid MaxBufferSize value specified in config.xml. MaxBufferSize value changed to default 1 "
      L"Second.";
  const std::wstring kProfile =
      L"AutoAdjust: Invalid MaxBufferSize value specified in profile. MaxBufferSize value changed to default 1 Second.";
  const std::wstring kReconnect =
      L"Invalid Reconnect Interval: Reconnection will not be attempted in case of network loss.";
  const std::wstring kBadReconnect = L"<reconnectinterval><attempts>x</attempts></reconnectinterval>";
  const std::filesystem::path config = std::filesystem::temp_directory_path() /
                                       ("vtl_page_config_" + std::to_string(std::random_device()()) + ".xml");
  std::ofstream(config) << "<vantrel_config><autoadjust><enable>true</enable><degradequality></degradequality>"
                           "<maxbuffersize>7</maxbuffersize></autoadjust></vantrel_config>";
  struct Case {
    const char* what;
    std::wstring body;      // the profile's content
    std::wstring warnings;  // after "earlier;"
    bool config_read;
  };
  const Case cases[] = {
      {"encode, then a bad reconnection", L"<encode><video><format>VP6</format></video></encode>" + kBadReconnect,
       kConfig + kReconnect, true},
      {"encode without video", L"<encode><audio><format>MP3</format></audio></encode>" + kBadReconnect,
       kConfig + kReconnect, true},
      {"no encode", kBadReconnect, kReconnect, false},
      {"frame dropping from the profile",
       L"<encode><video><autoadjust><dropframe></dropframe><maxbuffersize>9</maxbuffersize></autoadjust></video>"
       L"</encode>" +
           kBadReconnect,
       kProfile + kReconnect, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NoLog log;
    vtl::engine::DialogMain controller(&log, nullptr);
    controller.m_autoAdjust.SetConfigPath(config.wstring());
    ControllerHost host(controller);
    SettingsModel page(host);
    page.Initialise(nullptr);
    std::wistringstream in(L"<vantrel_profile>" + k.body + L"</vantrel_profile>");
    std::wstring warnings = L"earlier;";
    ASSERT_EQ(page.OpenProfile(in, warnings, L"/v"), S_OK);
    EXPECT_EQ(warnings, L"earlier;" + k.warnings);
    // Read, the file switches degrade-quality mode on.
    EXPECT_EQ(controller.m_autoAdjust.IsEnabled() && !controller.m_autoAdjust.IsDropFrameOnly(), k.config_read);
  }
  std::filesystem::remove(config);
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
