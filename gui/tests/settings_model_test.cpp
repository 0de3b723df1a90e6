// The settings page's rules without a window: what each list offers, what is enabled, the
// presets and "Custom", the crop and resize bounds, and the faults the page must not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <functional>
#include <sstream>

#include "gui/settings/settings_model.h"
#include "settings_fake_host.h"

namespace vtl::gui::settings {
namespace {

using fakes::FakeHost;

const wchar_t kPresets[] =
    LR"(<vantrel_preset>
  <preset><name>Custom</name></preset>
  <preset><name>Web H.264</name><video><format>H.264</format><profile>Main</profile><level>3.0</level>
    <size><width>640</width><height>480</height></size><frame_rate>25.00</frame_rate><datarate>800</datarate></video>
    <audio><sample_rate>48000</sample_rate><channels>2</channels><format>HE-AAC</format><datarate>64</datarate></audio></preset>
  <preset><name>Rate only</name><audio><sample_rate>11025</sample_rate></audio></preset>
  <preset><name>Odd size</name><video><size><width>700</width><height>560</height></size></video></preset>
</vantrel_preset>)";

std::vector<std::wstring> Items(std::initializer_list<const wchar_t*> items) { return {items.begin(), items.end()}; }

class Page : public ::testing::Test {
 public:
  void SetUp() override { Start(); }
  void Start() {
    std::wistringstream presets(kPresets);
    Start(presets);
  }
  // A fresh page listing these presets, on the test's profile.
  void Start(std::wistream& presets) {
    model = std::make_unique<SettingsModel>(host);
    model->Initialise(&presets);
    WindowedProfile p;
    SetWindowedDefaults(p, true, L"/videos");
    p.video_device = L"Camera";
    p.audio_device = L"Microphone";
    Apply(p);
  }
  void Apply(const WindowedProfile& p) { model->ApplyProfile(p); }
  WindowedProfile Saved() const { return model->ProfileToSave(); }
  ListState& list(int id) { return model->controls().list(id); }
  ControlState& control(int id) { return model->controls().control(id); }
  // What a user's choice in a list does: the selection, then the list's handler.
  void Choose(int id, const std::wstring& text) { ASSERT_TRUE(list(id).SelectExact(text)) << text; }
  void SetCodec(const std::wstring& codec) {
    Choose(kVideoCodecList, codec);
    model->OnSelchangeVideoCodec();
  }
  void SetFormat(const std::wstring& format) {
    Choose(kAudioFormatList, format);
    model->OnSelchangeAudioFormat();
  }
  void SetRate(const std::wstring& rate) {
    Choose(kSampleRateList, rate);
    model->OnSelchangeAudioSampleRate();
  }
  void SetChannels(int index) {
    list(kChannelsList).Select(index);
    model->OnSelchangeAudioChannels();
  }
  void SetSize(const std::wstring& size) {
    Choose(kVideoSizeList, size);
    model->OnSelchangeVideoSize();
  }
  void SelectPreset(const std::wstring& name) {
    Choose(kPresetList, name);
    model->OnSelchangePreset();
  }

  FakeHost host;
  std::unique_ptr<SettingsModel> model;
};

TEST_F(Page, InitialisationListsPresetsDevicesAndSelectsTheSecondPresetWithoutApplyingIt) {
  SettingsModel fresh(host);
  std::wistringstream presets(kPresets);
  const int rebuilds = host.rebuilds;
  fresh.Initialise(&presets);
  EXPECT_EQ(fresh.controls().list(kPresetList).items, Items({L"Custom", L"Web H.264", L"Rate only", L"Odd size"}));
  EXPECT_EQ(fresh.controls().list(kPresetList).Text(), L"Web H.264");
  EXPECT_EQ(fresh.controls().list(kVideoDeviceList).items, Items({L"Camera", L"Webcam"}));
  EXPECT_EQ(fresh.controls().list(kVideoDeviceList).Text(), L"Camera");
  EXPECT_EQ(host.rebuilds, rebuilds);
  // Without presets.xml the list stays empty.
  SettingsModel bare(host);
  bare.Initialise(nullptr);
  EXPECT_EQ(bare.controls().list(kPresetList).Count(), 0);
  EXPECT_EQ(bare.controls().list(kPresetList).selection, -1);
}

TEST_F(Page, EnableRulesFollowSwitchesDevicesFormatAndConnections) {
  // A session disables everything, the crop edits included.
  control(kCropCheck).check = 0;
  model->EnableControls(false);
  for (int id : {kPresetList, kVideoCheck, kVideoDeviceList, kVideoCodecList, kCropCheck, kCropLeftEdit,
                 kCropBottomSpin, kAudioCheck, kAudioFormatList, kChannelsList, kServerUrlEdit, kConnectButton,
                 kOutputFileEdit, kBrowseButton, kTimecodeCheck, kVolumeSlider})
    EXPECT_FALSE(model->controls().IsEnabled(id)) << id;
  EXPECT_FALSE(model->metadata_enabled());
  // Enabling again leaves an unchecked group's controls as they were.
  model->EnableControls(true);
  EXPECT_TRUE(model->controls().IsEnabled(kCropCheck));
  EXPECT_FALSE(model->controls().IsEnabled(kCropLeftEdit));
  EXPECT_TRUE(model->metadata_enabled());
  control(kCropCheck).check = 1;
  model->OnClickedCrop();
  EXPECT_TRUE(model->controls().IsEnabled(kCropLeftEdit));

  // Nellymoser is mono only: its channel list is disabled whatever else is on.
  SetCodec(L"VP6");
  SetFormat(L"NellyMoser");
  model->EnableControls(true);
  EXPECT_FALSE(model->controls().IsEnabled(kChannelsList));
  EXPECT_EQ(list(kChannelsList).selection, 0);
  SetFormat(L"Mp3");
  model->EnableControls(true);
  EXPECT_TRUE(model->controls().IsEnabled(kChannelsList));

  // The URLs cannot change while a server is connected; the stream name can.
  host.backup_connected = true;
  model->EnableControls(true);
  EXPECT_FALSE(model->controls().IsEnabled(kServerUrlEdit));
  EXPECT_FALSE(model->controls().IsEnabled(kBackupUrlEdit));
  EXPECT_TRUE(model->controls().IsEnabled(kStreamNameEdit));

  // The timecode box needs the reader; burn-in needs the controller's support.
  host.timecode_reader = false;
  model->EnableControls(true);
  EXPECT_FALSE(model->controls().IsEnabled(kTimecodeCheck));
  host.timecode_reader = true;
  host.burn_supported = false;
  control(kTimecodeCheck).check = 1;
  model->EnableControls(true);
  EXPECT_TRUE(model->controls().IsEnabled(kTimecodeCheck));
  EXPECT_FALSE(model->controls().IsEnabled(kBurnCheck));
  EXPECT_TRUE(model->controls().IsEnabled(kTimecodeSettingsButton));

  // Video off: the device list and everything below it.
  control(kVideoCheck).check = 0;
  model->OnClickedVideo();
  EXPECT_FALSE(model->controls().IsEnabled(kVideoDeviceList));
  EXPECT_FALSE(model->controls().IsEnabled(kVideoBitRateList));
}

TEST_F(Page, DeinterlaceIsOfferedFromStandardDefinitionUp) {
  struct Case {
    const wchar_t* size;
    bool offered;
  };
  for (const Case& c :
       {Case{L"640x480", true}, Case{L"720x576", true}, Case{L"352x288", false}, Case{L"320x240", false}}) {
    SCOPED_TRACE(c.size);
    control(kDeinterlaceCheck).check = 1;
    SetSize(c.size);
    EXPECT_EQ(model->controls().IsEnabled(kDeinterlaceCheck), c.offered);
    EXPECT_EQ(control(kDeinterlaceCheck).check, c.offered ? 1 : 0);
  }
}

TEST_F(Page, VideoBitRatesByCodecProfileAndLevel) {
  struct Case {
    const wchar_t* codec;
    int profile, level;
    std::vector<std::wstring> items;
  };
  const std::vector<std::wstring> vp6 = Items(
      {L"100", L"200", L"350", L"500", L"650", L"800", L"950", L"1000", L"1200", L"1500", L"1800", L"2000", L"2500"});
  const Case cases[] = {
      {L"VP6", 0, 9, vp6},
      // Baseline at level 3: every standard value below 10000, then the level's maximum label.
      {L"H.264", 0, 8,
       Items({L"50", L"100", L"200", L"350", L"500", L"650", L"800", L"950", L"1000", L"1200", L"1500", L"1800",
              L"2000", L"2500", L"10000 "})},
      {L"H.264", 1, 0, Items({L"50", L"64    "})},
      {L"H.264", 0, 5,
       Items({L"50", L"100", L"200", L"350", L"500", L"650", L"800", L"950", L"1000", L"1200", L"1500", L"1800",
              L"2000  "})},
      // An extended profile has no table; a level outside the list has no row.
      {L"H.264", 2, 9, {}},
      {L"H.264", 0, 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.codec << " " << c.profile << " " << c.level);
    SetCodec(c.codec);
    model->options().h264_profile = c.profile;
    model->options().h264_level = c.level;
    model->FillVideoBitRates();
    EXPECT_EQ(list(kVideoBitRateList).items, c.items);
  }
}

TEST_F(Page, VideoBitRateKeepsATypedValueAndTakesTheMiddleForOneTooHigh) {
  SetCodec(L"VP6");
  list(kVideoBitRateList).selection = -1;
  list(kVideoBitRateList).edit = L"900";
  model->FillVideoBitRates();
  EXPECT_EQ(list(kVideoBitRateList).Text(), L"900");
  list(kVideoBitRateList).selection = -1;
  list(kVideoBitRateList).edit = L"25000";
  model->FillVideoBitRates();
  EXPECT_EQ(list(kVideoBitRateList).Text(), L"950");
  // H.264 Baseline 3.0: above 10000 takes the middle item.
  model->options().h264_level = 8;
  SetCodec(L"H.264");
  list(kVideoBitRateList).selection = -1;
  list(kVideoBitRateList).edit = L"12000";
  model->FillVideoBitRates();
  EXPECT_EQ(list(kVideoBitRateList).Text(), L"950");
}

TEST_F(Page, AudioFormatsByVideoSwitchAndCodec) {
  SetCodec(L"VP6");
  EXPECT_EQ(list(kAudioFormatList).items, Items({L"Mp3", L"NellyMoser"}));
  SetFormat(L"NellyMoser");
  // H.264 lacks Nellymoser: the first format, with its rates and bit rates refilled.
  SetCodec(L"H.264");
  EXPECT_EQ(list(kAudioFormatList).items, Items({L"Mp3", L"AAC", L"HE-AAC"}));
  EXPECT_EQ(list(kAudioFormatList).Text(), L"Mp3");
  EXPECT_EQ(list(kSampleRateList).items, Items({L"44100", L"22050", L"11025"}));
  EXPECT_FALSE(list(kAudioBitRateList).items.empty());
  control(kVideoCheck).check = 0;
  model->OnClickedVideo();
  EXPECT_EQ(list(kAudioFormatList).items, Items({L"Mp3", L"NellyMoser", L"AAC", L"HE-AAC"}));
}

TEST_F(Page, SampleRatesAndAudioBitRatesByFormatRateAndChannels) {
  control(kVideoCheck).check = 0;
  model->OnClickedVideo();
  struct Case {
    const wchar_t* format;
    const wchar_t* rate;
    int channels;
    std::vector<std::wstring> rates, bitrates;
  };
  const auto kAacRates = Items({L"48000", L"44100", L"32000", L"22050", L"11025", L"8000"});
  const auto kHeRates = Items({L"48000", L"44100", L"32000", L"22050"});
  const auto kNellyRates = Items({L"44100", L"22050", L"11025", L" 8000", L" 5512"});
  const Case cases[] = {
      {L"Mp3", L"44100", 0, Items({L"44100", L"22050", L"11025"}),
       Items({L"224", L"192", L"160", L"128", L"112", L"96", L"80", L"64", L"56"})},
      {L"Mp3", L"11025", 1, Items({L"44100", L"22050", L"11025"}), Items({L"32", L"24", L"20"})},
      {L"NellyMoser", L" 8000", 0, kNellyRates, Items({L"16"})},
      {L"AAC", L"8000", 0, kAacRates,
       Items({L"128", L"112", L"96", L"80", L"64", L"56", L"48", L"40", L"32", L"28", L"24", L"20", L"16"})},
      {L"AAC", L"8000", 1, kAacRates,
       Items({L"256", L"224", L"192", L"160", L"128", L"112", L"96", L"80", L"64", L"56", L"48", L"40", L"32", L"28",
              L"24", L"20", L"16"})},
      {L"HE-AAC", L"22050", 2, kHeRates, Items({L"48", L"40", L"32", L"28", L"24", L"20", L"16", L"14", L"12", L"10"})},
      {L"HE-AAC", L"32000", 1, kHeRates, Items({L"80", L"64", L"56", L"48", L"40", L"32", L"24"})},
      {L"HE-AAC", L"48000", 0, kHeRates, Items({L"64", L"56", L"48", L"40", L"32", L"28", L"24", L"20", L"16"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " " << c.rate << " " << c.channels);
    SetFormat(c.format);
    EXPECT_EQ(list(kSampleRateList).items, c.rates);
    SetRate(c.rate);
    SetChannels(c.channels);
    EXPECT_EQ(list(kAudioBitRateList).items, c.bitrates);
    EXPECT_GE(list(kAudioBitRateList).selection, 0);
  }
}

TEST_F(Page, NearestValuesWhereTheRefilledListLacksTheChoice) {
  // Mp3 stereo at 44100 with 56 remembered (not listed) takes 96.
  SetCodec(L"VP6");
  SetFormat(L"Mp3");
  SetRate(L"44100");
  SetChannels(0);
  Choose(kAudioBitRateList, L"56");
  model->OnSelchangeAudioBitRate();
  SetChannels(1);
  EXPECT_EQ(list(kAudioBitRateList).Text(), L"96");
  // Equal distance: the earlier item wins.
  ListState& l = list(kAudioBitRateList);
  l.items = Items({L"100", L"200", L"400"});
  model->SelectNearestValue(kAudioBitRateList, L"300");
  EXPECT_EQ(l.Text(), L"200");
}

TEST_F(Page, ParametricStereoComesAndGoesWithHeAac) {
  control(kVideoCheck).check = 0;
  model->OnClickedVideo();
  SetFormat(L"HE-AAC");
  SetChannels(2);
  EXPECT_EQ(model->GetAudioChannelMode(), 3);
  SetFormat(L"AAC");
  EXPECT_EQ(list(kChannelsList).items, Items({L"Mono", L"Stereo"}));
  EXPECT_EQ(list(kChannelsList).Text(), L"Mono");
  EXPECT_EQ(model->GetAudioChannelMode(), 1);
}

TEST_F(Page, DvAudioDeviceDropsItsMissingRatesAndKeepsASelection) {
  host.video.push_back(L"DV Camera");
  host.dv.insert(L"DV Camera");
  model->FillVideoDevices();
  model->FillAudioDevices();
  EXPECT_EQ(list(kAudioDeviceList).items, Items({L"Microphone", L"DV Camera"}));
  SetCodec(L"VP6");
  SetFormat(L"NellyMoser");
  SetRate(L" 5512");
  Choose(kAudioDeviceList, L"DV Camera");
  model->OnSelchangeAudioDevice();
  EXPECT_EQ(list(kSampleRateList).items, Items({L"44100", L"22050", L"11025", L" 8000"}));
  // The list is not left without a choice: its first rate, with its bit rate.
  EXPECT_EQ(list(kSampleRateList).Text(), L"44100");
  EXPECT_EQ(list(kAudioBitRateList).Text(), L"88");
  // The DV camera as the video device offers its signal's sizes and one rate.
  Choose(kVideoDeviceList, L"DV Camera");
  model->OnSelchangeVideoDevice();
  EXPECT_EQ(list(kVideoSizeList).items, Items({L"88x72", L"180x144", L"360x288", L"720x576"}));
  EXPECT_EQ(list(kFrameRateList).items, Items({L"25.00"}));
  EXPECT_TRUE(host.dv_video);
}

TEST_F(Page, H264LevelWithoutAFittingSizeFallsBackAndSaysSo) {
  host.sizes[L"Webcam"] = {{1280, 720}};
  model->options().h264_level = 0;  // level 1: nothing above 99 macroblocks
  SetCodec(L"H.264");
  Choose(kVideoDeviceList, L"Webcam");
  host.messages.clear();
  model->OnSelchangeVideoDevice();
  EXPECT_EQ(model->options().h264_level, 9);
  EXPECT_EQ(list(kVideoSizeList).items, Items({L"1280x720"}));
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].first, L"Invalid Video Settings");
  EXPECT_NE(host.messages[0].second.find(L"3.1"), std::wstring::npos);
}

TEST_F(Page, APresetAppliesItsFieldsAndTheFormatBeforeItsRate) {
  SetCodec(L"VP6");
  SetFormat(L"Mp3");
  const int rebuilds = host.rebuilds;
  SelectPreset(L"Web H.264");
  EXPECT_EQ(list(kPresetList).Text(), L"Web H.264");  // not marked "Custom" while applied
  EXPECT_EQ(list(kVideoCodecList).Text(), L"H.264");
  EXPECT_EQ(model->options().h264_profile, 1);
  EXPECT_EQ(model->options().h264_level, 8);
  EXPECT_EQ(host.options, model->options());  // the controller keeps them
  EXPECT_EQ(list(kVideoSizeList).Text(), L"640x480");
  EXPECT_EQ(list(kFrameRateList).Text(), L"25.00");
  EXPECT_EQ(list(kVideoBitRateList).Text(), L"800");
  EXPECT_EQ(list(kAudioFormatList).Text(), L"HE-AAC");
  // 48000 is no Mp3 rate: looked up in the old format's list it would have become 44100.
  EXPECT_EQ(list(kSampleRateList).Text(), L"48000");
  EXPECT_EQ(list(kChannelsList).Text(), L"Stereo");
  EXPECT_EQ(list(kAudioBitRateList).Text(), L"64");
  EXPECT_EQ(host.rebuilds, rebuilds + 1);  // once, at the end

  // A preset with only a rate: mono, the rest as it was.
  SelectPreset(L"Rate only");
  EXPECT_EQ(list(kVideoSizeList).Text(), L"640x480");
  EXPECT_EQ(list(kChannelsList).Text(), L"Mono");
  // A size the device lacks: the nearest one.
  SelectPreset(L"Odd size");
  EXPECT_EQ(list(kVideoSizeList).Text(), L"720x576");
}

// The presets shipped beside the programs: "Custom" first, and every other preset's texts are
// entries of the lists it selects from on the built-in camera (none falls back to another entry).
TEST_F(Page, TheShippedPresetsSelectExactlyWhatTheyName) {
  host.sizes[L"Camera"] = {{160, 120}, {176, 144}, {320, 240}, {352, 288},  {640, 360},
                           {640, 480}, {720, 480}, {720, 576}, {1280, 720}, {1920, 1080}};
  std::wifstream file(VTL_PROGRAM_FOLDER "/presets.xml", std::ios::binary);
  ASSERT_TRUE(file.good());
  PresetList presets;
  ASSERT_EQ(presets.Read(file), 0);
  ASSERT_GE(presets.size(), 4u);
  EXPECT_EQ(presets[0].m_strName, L"Custom");
  file.clear();
  file.seekg(0);
  Start(file);
  for (size_t i = 1; i < presets.size(); ++i) {
    const EncodingPreset& preset = presets[i];
    SCOPED_TRACE(preset.m_strName);
    EXPECT_FALSE(preset.m_strDescription.empty());
    SelectPreset(preset.m_strName);
    EXPECT_EQ(list(kVideoCodecList).Text(), preset.m_strVideoFormat);
    EXPECT_EQ(list(kVideoSizeList).Text(), preset.m_strSize);
    EXPECT_EQ(list(kFrameRateList).Text(), preset.m_strFrameRate);
    EXPECT_EQ(list(kVideoBitRateList).Text(), preset.m_strVideoDataRate);
    if (preset.m_strVideoFormat == L"H.264") {
      EXPECT_EQ(H264ProfileNames()[static_cast<size_t>(model->options().h264_profile)], preset.m_strProfile);
      EXPECT_EQ(H264LevelNames()[static_cast<size_t>(model->options().h264_level)], preset.m_strLevel);
    }
    EXPECT_EQ(list(kSampleRateList).Text(), preset.m_strSampleRate);
    EXPECT_EQ(list(kChannelsList).Text(), preset.m_strChannels == L"2" ? L"Stereo" : L"Mono");
    EXPECT_EQ(list(kAudioFormatList).Text(), preset.m_strAudioFormat);
    EXPECT_EQ(list(kAudioBitRateList).Text(), preset.m_strAudioDataRate);
    EXPECT_EQ(list(kPresetList).Text(), preset.m_strName);
  }
}

TEST_F(Page, AnyChangeByTheUserMarksCustomAndNothingIsMarkedWhileFilling) {
  struct Change {
    const char* what;
    std::function<void(Page&)> act;
  };
  const Change changes[] = {
      {"size", [](Page& p) { p.SetSize(L"352x288"); }},
      {"frame rate",
       [](Page& p) {
         p.Choose(kFrameRateList, L"10.00");
         p.model->OnSelchangeFrameRate();
       }},
      {"codec", [](Page& p) { p.SetCodec(L"H.264"); }},
      {"video bit rate",
       [](Page& p) {
         p.Choose(kVideoBitRateList, L"1500");
         p.model->OnSelchangeVideoBitRate();
       }},
      {"typed bit rate", [](Page& p) { p.model->OnEditchangeVideoBitRate(); }},
      {"audio format", [](Page& p) { p.SetFormat(L"NellyMoser"); }},
      {"sample rate", [](Page& p) { p.SetRate(L"11025"); }},
      {"channels", [](Page& p) { p.SetChannels(1 - p.list(kChannelsList).selection); }},
      {"H.264 options", [](Page& p) { p.model->ApplyH264Options(1, 10); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Start();
    SetCodec(L"VP6");
    SetFormat(L"Mp3");
    SetRate(L"22050");
    SetChannels(0);
    SelectPreset(L"Web H.264");
    SetCodec(L"VP6");  // back to a known page; this too is a change
    EXPECT_EQ(list(kPresetList).Text(), L"Custom");
    Choose(kPresetList, L"Odd size");
    c.act(*this);
    EXPECT_EQ(list(kPresetList).Text(), L"Custom");
  }
  // Filling the page from a profile marks nothing, whatever it changes.
  Start();
  Choose(kPresetList, L"Odd size");
  WindowedProfile p = Saved();
  p.preset_name = L"Odd size";
  p.video_codec = L"H.264";
  p.audio_format = L"AAC";
  p.sample_rate = L"32000";
  p.channels = 1;
  p.video_size = L"640x480";
  Apply(p);
  EXPECT_EQ(list(kPresetList).Text(), L"Odd size");
}

TEST_F(Page, CropMarginsStayInsideTheFrameAndEven) {
  SetSize(L"320x240");
  control(kCropCheck).check = 1;
  model->OnClickedCrop();
  control(kCropRightEdit).text = L"50";
  model->OnChangeCrop(kRight);
  control(kCropLeftEdit).text = L"200";
  model->OnChangeCrop(kLeft);
  EXPECT_EQ(control(kCropLeftEdit).text, L"190");  // 320 - 50 - 80
  EXPECT_EQ(control(kCropRightSpin).high, 320 - 190 - 80);
  // Leaving an edit rounds an odd value up; a spin step moves by 2.
  control(kCropTopEdit).text = L"13";
  model->OnKillfocusCrop(kTop);
  EXPECT_EQ(control(kCropTopEdit).text, L"14");
  model->OnDeltaposCrop(kTop, 1);
  EXPECT_EQ(control(kCropTopEdit).text, L"16");
  // A smaller frame resets margins that no longer fit.
  SetSize(L"160x120");
  EXPECT_EQ(control(kCropLeftEdit).text, L"0");
  EXPECT_EQ(control(kCropRightEdit).text, L"0");
  EXPECT_EQ(control(kCropTopEdit).text, L"16");

  // A drag on the preview gives any margins; the page keeps them even and inside the frame,
  // and the running crop filter gets the same values.
  struct Drag {
    int l, t, r, b;
    std::vector<int> want;
  };
  SetSize(L"320x240");
  for (const Drag& d : {Drag{7, 3, 9, 1, {8, 4, 10, 2}}, Drag{151, 0, 101, 0, {152, 0, 88, 0}},
                        Drag{0, 179, 0, 5, {0, 180, 0, 0}}, Drag{-3, 0, 0, 0, {0, 0, 0, 0}}}) {
    SCOPED_TRACE(::testing::Message() << d.l << " " << d.t << " " << d.r << " " << d.b);
    model->SetCropRectangle(d.l, d.t, d.r, d.b);
    int l, t, r, b;
    model->GetCropValues(l, t, r, b);
    EXPECT_EQ((std::vector<int>{l, t, r, b}), d.want);
    EXPECT_EQ(host.live_crop, d.want);
    EXPECT_GE(320 - l - r, 80);
    EXPECT_GE(240 - t - b, 60);
  }
  // Typed margins reach the filter once the edit is left, even.
  control(kCropLeftEdit).text = L"11";
  model->OnKillfocusCrop(kLeft);
  EXPECT_EQ(host.live_crop[0], 12);
}

TEST_F(Page, KeepAspectResizeRoundsToEvenAndCapsAt2000) {
  SetSize(L"320x240");
  control(kResizeCheck).check = 1;
  model->OnClickedResize();
  EXPECT_EQ(control(kResizeWidthEdit).text, L"320");
  EXPECT_EQ(control(kResizeHeightEdit).text, L"240");
  control(kKeepAspectCheck).check = 1;
  // The other side is exactly 3/4 (or 4/3) of the typed one; rounded to the nearest whole
  // pixel, an odd result goes up to even when the nearest is below the exact value and down
  // otherwise. Rounding always down, or always up, gives another answer in the marked cases.
  struct Case {
    bool width;  // the width is typed, else the height
    const wchar_t* typed;
    const wchar_t* other;  // the other side written back
  };
  const Case cases[] = {
      {true, L"2000", L"1500"},  // exactly 1500
      {true, L"322", L"242"},    // 241.5: 242
      {true, L"325", L"244"},    // 243.75: 244, even already
      {true, L"327", L"246"},    // 245.25: 245 below, up to 246 (not down to 244)
      {true, L"7", L"6"},        // 5.25: 5 below, up to 6 (not down to 4)
      {true, L"326", L"244"},    // 244.5: 245 above, down to 244 (not up to 246)
      {true, L"324", L"242"},    // exactly 243: down to 242 (not up to 244)
      {false, L"101", L"134"},   // 134.67: 135 above, down to 134
      {false, L"100", L"134"},   // 133.33: 133 below, up to 134 (not down to 132)
      {false, L"7", L"10"},      // 9.33: 9 below, up to 10 (not down to 8)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.width ? "width " : "height ") << c.typed);
    const int typed = c.width ? kResizeWidthEdit : kResizeHeightEdit;
    const int other = c.width ? kResizeHeightEdit : kResizeWidthEdit;
    control(other).text = L"0";  // far from the exact value, so that it is rewritten
    control(typed).text = c.typed;
    c.width ? model->OnUpdateResizeWidth() : model->OnUpdateResizeHeight();
    EXPECT_EQ(control(typed).text, c.typed);
    EXPECT_EQ(control(other).text, c.other);
  }
  // Within a pixel of the exact value, the other side is left as typed.
  control(kResizeWidthEdit).text = L"322";
  control(kResizeHeightEdit).text = L"241";
  model->OnUpdateResizeWidth();
  EXPECT_EQ(control(kResizeHeightEdit).text, L"241");
  control(kResizeWidthEdit).text = L"3000";
  model->OnUpdateResizeWidth();
  EXPECT_EQ(control(kResizeWidthEdit).text, L"2000");
  EXPECT_EQ(control(kResizeHeightEdit).text, L"1500");
  control(kResizeHeightEdit).text = L"1800";  // a width of 2400 would pass 2000
  model->OnUpdateResizeHeight();
  EXPECT_EQ(control(kResizeHeightEdit).text, L"1500");
  EXPECT_EQ(control(kResizeWidthEdit).text, L"2000");
  control(kResizeHeightEdit).text = L"101";
  model->OnUpdateResizeHeight();  // width 134
  model->OnDeltaposResize(true, -1);
  EXPECT_EQ(control(kResizeWidthEdit).text, L"132");
  control(kResizeWidthEdit).text = L"13";
  model->OnKillfocusResize(true);
  EXPECT_EQ(control(kResizeWidthEdit).text, L"14");
  int w, h;
  control(kCropCheck).check = 1;
  model->GetOutputVideoSize(w, h);
  EXPECT_EQ(w, 14);  // resize wins over crop
}

TEST_F(Page, ServerUrlChecks) {
  struct Case {
    const wchar_t *primary, *backup;
    const wchar_t* title;  // null: accepted
  };
  const Case cases[] = {
      {L"rtmp://host/live//", L"", nullptr},
      {L"rtmpt://host:1935/app/inst", L"rtmp://other/live", nullptr},
      {L"RTMP://host/live", L"", L"Invalid Primary PLM URL"},
      {L"rtmp://host", L"", L"Invalid Primary PLM URL"},
      {L"rtmp://host/", L"", L"Invalid Primary PLM URL"},
      {L"rtmp://host/live?x", L"", L"Invalid Primary PLM URL"},
      {L"rtmp://host/live", L"RTMP://HOST/LIVE", L"Invalid PLM URL's"},
      {L"rtmp://host/live", L"http://other/live", L"Invalid Backup PLM URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary);
    control(kServerUrlEdit).text = c.primary;
    control(kBackupUrlEdit).text = c.backup;
    host.messages.clear();
    const ServerCheck check = model->CheckServerUrls();
    EXPECT_EQ(check.ok, c.title == nullptr);
    if (c.title) {
      EXPECT_EQ(check.title, c.title);
      ASSERT_EQ(host.messages.size(), 1u);
    }
  }
  control(kServerUrlEdit).text = L"rtmp://host/live///";
  model->CheckServerUrls();
  EXPECT_EQ(model->m_strServerUrl, L"rtmp://host/live");
}

TEST_F(Page, ConnectOrDisconnectFollowsTheConnectionsNotTheCaption) {
  EXPECT_EQ(model->ToolTipId(kConnectButton), kConnectButton);
  EXPECT_EQ(model->ToolTipId(kCropLeftEdit), kCropLeftEdit);
  EXPECT_EQ(model->ToolTipId(0), 0);
  control(kConnectButton).text = L"Connect";
  host.primary_connected = true;
  EXPECT_FALSE(model->ConnectWanted());
  host.primary_connected = false;
  control(kConnectButton).text = L"Disconnect";  // a stale or translated caption
  EXPECT_TRUE(model->ConnectWanted());
  host.backup_connected = true;
  model->UpdateConnectCaption();
  EXPECT_EQ(control(kConnectButton).text, L"Disconnect");
  EXPECT_EQ(model->ToolTipId(kConnectButton), 2000);
  EXPECT_FALSE(model->ConnectWanted());
}

TEST_F(Page, BrowsedOutputFileKeepsOnlyTheNameInMyVideosAndGetsTheOutputExtension) {
  SetCodec(L"H.264");
  model->ApplyBrowsedOutputFile(L"/home/u/Videos/show.zkt", L"/home/u/Videos/");
  EXPECT_EQ(control(kOutputFileEdit).text, L"show.zkm");
  SetCodec(L"VP6");
  model->ApplyBrowsedOutputFile(L"/data/out/show", L"/home/u/Videos");
  EXPECT_EQ(control(kOutputFileEdit).text, L"/data/out/show.zkt");
}

TEST_F(Page, AFailedOpenLeavesEverySettingAndReports) {
  SetCodec(L"H.264");
  SetSize(L"640x480");
  control(kStreamNameEdit).text = L"mine";
  const WindowedProfile before = Saved();
  const int rebuilds = host.rebuilds;
  for (const wchar_t* text : {L"<other_root><x/></other_root>", L"<vantrel_profile><preset>", L""}) {
    SCOPED_TRACE(text);
    host.messages.clear();
    std::wistringstream in(text);
    std::wstring warnings;
    EXPECT_EQ(model->OpenProfile(in, warnings, L"/videos"), E_FAIL);
    EXPECT_EQ(Saved(), before);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].first, L"Invalid Profile");
  }
  EXPECT_EQ(host.rebuilds, rebuilds);
}

// A profile naming devices the machine lacks: the page takes the first ones there are and says
// so, in a box and on the log page; devices that are there, or none named, say nothing.
TEST_F(Page, AProfilesMissingDeviceIsReportedWithTheOneTaken) {
  struct Case {
    const wchar_t* video;
    const wchar_t* audio;
    std::vector<std::pair<std::wstring, std::wstring>> messages;
  };
  const Case cases[] = {
      {L"Studio Cam",
       L"Microphone",
       {{L"Problem with video capture device.",
         L"Profile specified the device: Studio Cam\r\nSelected default device: Camera"}}},
      {L"Webcam",
       L"Desk Mic",
       {{L"Problem with audio capture device.",
         L"Profile specified the device: Desk Mic\r\nSelected default device: Microphone"}}},
      {L"Webcam", L"Microphone", {}},
      {L"", L"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.video, c.video + wcslen(c.video)));
    WindowedProfile p = Saved();
    p.video = p.audio = true;
    p.video_device = c.video;
    p.audio_device = c.audio;
    std::wostringstream out;
    WriteProfileXml(out, p);
    std::wistringstream in(out.str());
    host.messages.clear();
    host.log.clear();
    std::wstring warnings;
    ASSERT_EQ(model->OpenProfile(in, warnings, L"/videos"), S_OK);
    EXPECT_EQ(host.messages, c.messages);
    for (const auto& [title, text] : c.messages)
      EXPECT_NE(std::find(host.log.begin(), host.log.end(), title + L"\r\n" + text), host.log.end());
  }
}

TEST_F(Page, ADeviceMissingAtStartDoesNotChangeTheSavedProfile) {
  WindowedProfile p = Saved();
  p.video = true;
  p.video_device = L"Camera";
  p.video_size = L"640x480";
  host.video.clear();
  host.audio.clear();
  model = std::make_unique<SettingsModel>(host);
  model->Initialise(nullptr);
  Apply(p);
  model->SwitchOffMissingDevices();
  EXPECT_EQ(control(kVideoCheck).check, 0);
  EXPECT_EQ(control(kAudioCheck).check, 0);
  EXPECT_EQ(host.messages.size(), 2u);
  const WindowedProfile saved = Saved();
  EXPECT_TRUE(saved.video);
  EXPECT_EQ(saved.video_device, L"Camera");
  EXPECT_EQ(saved.video_size, L"640x480");
  EXPECT_EQ(saved.audio, p.audio);
  EXPECT_EQ(saved.sample_rate, p.sample_rate);
  // A switch the user sets afterwards is the user's.
  model->OnClickedVideo();
  EXPECT_FALSE(Saved().video);
}

TEST_F(Page, TheDialogsOpenWithTheControllersSettingsAndOkTakesTheChoice) {
  SetCodec(L"VP6");
  ListDialogModel vp6 = model->AdvancedDialog();
  EXPECT_EQ(vp6.template_id(), 132);
  EXPECT_EQ(vp6.Find(kVp6KeyframeList)->selection, 4);  // the controller's settings
  vp6.Select(kVp6QualityList, 0);
  vp6.EndOk();
  model->EndAdvancedDialog(vp6);
  EXPECT_EQ(host.options.vp6_quality, 0);

  SetCodec(L"H.264");
  ListDialogModel h264 = model->AdvancedDialog();
  EXPECT_EQ(h264.template_id(), 255);
  EXPECT_EQ(h264.Find(kH264LevelList)->selection, model->options().h264_level);
  h264.Select(kH264LevelList, 8);
  h264.EndOk();
  model->EndAdvancedDialog(h264);
  EXPECT_EQ(host.options.h264_level, 8);
  EXPECT_EQ(list(kVideoBitRateList).items.back(), L"10000 ");  // the new level's list

  // Timecode: numbers in and out; a DV camera's line list is disabled.
  host.video.push_back(L"DV Camera");
  host.dv.insert(L"DV Camera");
  model->FillVideoDevices();
  Choose(kVideoDeviceList, L"DV Camera");
  control(kBurnCheck).check = 1;
  ListDialogModel tc = model->TimecodeDialog();
  EXPECT_FALSE(tc.Find(kTimecodeLineList)->enabled);
  EXPECT_TRUE(tc.Find(kTimecodeRowList)->enabled);
  EXPECT_EQ(tc.Find(kTimecodeLineList)->items[static_cast<size_t>(tc.Find(kTimecodeLineList)->selection)], L"16");
  tc.Select(kTimecodeRateList, 2);
  tc.Select(kTimecodeRowList, 1);
  tc.EndOk();
  const int rebuilds = host.rebuilds;
  model->EndTimecodeDialog(tc);
  EXPECT_EQ(host.options.timecode_frame_rate, 25);
  EXPECT_EQ(host.options.timecode_line, 16);
  EXPECT_EQ(host.options.timecode_row, 1);
  EXPECT_EQ(host.rebuilds, rebuilds + 1);

  ListDialogModel aa = model->AutoAdjustDialog();
  EXPECT_EQ(aa.Find(kAutoAdjustBufferList)->selection, 0);
  aa.Select(kAutoAdjustBufferList, 2);
  aa.EndOk();
  model->EndAutoAdjustDialog(aa);
  EXPECT_EQ(host.options.auto_adjust_max_buffer, 3);
}

TEST_F(Page, VolumeAndTotalBitRate) {
  model->OnVolume(130);
  EXPECT_EQ(host.level, 100);
  EXPECT_EQ(model->m_iVolume, 100);
  SetCodec(L"VP6");
  Choose(kVideoBitRateList, L"500");
  model->OnSelchangeVideoBitRate();
  SetFormat(L"Mp3");
  SetRate(L"22050");
  SetChannels(0);
  Choose(kAudioBitRateList, L"32");
  model->OnSelchangeAudioBitRate();
  EXPECT_EQ(control(kTotalBitRateText).text, L"532 kbps");
  control(kAudioCheck).check = 0;
  model->OnClickedAudio();
  EXPECT_EQ(control(kTotalBitRateText).text, L"500 kbps");
}

// A refill of the video bit-rate list that moves the shown rate (a typed rate above the new
// list's maximum takes its middle item) leaves a total of the two rates the page shows.
TEST_F(Page, TheTotalFollowsAVideoBitRateListRefill) {
  struct Case {
    const char* name;
    const wchar_t* typed;
    std::function<void(Page&)> refill;
  } cases[] = {
      {"VP6 to H.264 with a rate above the level's maximum", L"25000", [](Page& p) { p.SetCodec(L"H.264"); }},
      {"H.264 to VP6 with a rate above 19999", L"25000",
       [](Page& p) {
         p.SetCodec(L"H.264");
         ListState& rates = p.list(kVideoBitRateList);
         rates.selection = -1;
         rates.edit = L"30000";
         p.SetCodec(L"VP6");
       }},
      {"an H.264 level whose maximum is lower", L"2500",
       [](Page& p) {
         p.SetCodec(L"H.264");
         p.model->ApplyH264Options(0, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    SetCodec(L"VP6");
    ListState& rates = list(kVideoBitRateList);
    rates.selection = -1;
    rates.edit = c.typed;
    model->OnEditchangeVideoBitRate();
    c.refill(*this);
    const int shown = std::wcstol(list(kVideoBitRateList).Text().c_str(), nullptr, 10) +
                      std::wcstol(list(kAudioBitRateList).Text().c_str(), nullptr, 10);
    EXPECT_NE(list(kVideoBitRateList).Text(), c.typed);
    EXPECT_EQ(control(kTotalBitRateText).text, std::to_wstring(shown) + L" kbps");
  }
}

// The audio device's property pages may move its input level: once they close, the slider
// shows the level the device has (and the saved profile keeps it). With nothing to read, or for
// a DV source (no input level), the slider stays.
TEST_F(Page, TheVolumeSliderShowsTheLevelTheAudioPagesLeft) {
  struct Case {
    const char* name;
    int device_level;
    bool dv;
    int slider;
  } cases[] = {
      {"moved by the pages", 40, false, 40},
      {"no input to read", -1, false, 60},
      {"a DV source", 40, true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    model->OnVolume(60);
    host.level = -1;
    host.device_level = c.device_level;
    host.dv.clear();
    if (c.dv) host.dv.insert(L"Microphone");
    model->AudioDevicePagesClosed();
    EXPECT_EQ(control(kVolumeSlider).position, c.slider);
    EXPECT_EQ(model->m_iVolume, c.slider);
    EXPECT_EQ(Saved().input_volume, c.slider);
    // The level read is given to the device again, as a moved slider gives it.
    EXPECT_EQ(host.level, c.slider == 60 ? -1 : c.slider);
  }
}

// Start gave the output file the extension the codecs need: the page shows the name in use, so
// the saved profile keeps it and the next Start has nothing to change.
TEST_F(Page, TheOutputFileStartUsedShowsOnThePageAndIsSaved) {
  control(kOutputFileEdit).text = L"/v/show.zkt";
  model->UpdateData(true);
  model->ShowOutputFileInUse(L"/v/show.zkm");
  EXPECT_EQ(control(kOutputFileEdit).text, L"/v/show.zkm");
  EXPECT_EQ(Saved().output_file, L"/v/show.zkm");
  // Nothing to show: an empty name never clears the page's.
  model->ShowOutputFileInUse(L"");
  EXPECT_EQ(Saved().output_file, L"/v/show.zkm");
}

// The preview boxes and zooms the window shows are what the next profile written carries; a
// pane with no zoom selected keeps the zoom it had.
TEST_F(Page, PreviewSettingsGoIntoTheSavedProfile) {
  model->SetPreviewSettings(false, true, true, 200, 50);
  WindowedProfile p = Saved();
  EXPECT_FALSE(p.preview_input);
  EXPECT_TRUE(p.preview_output);
  EXPECT_TRUE(p.preview_audio);
  EXPECT_EQ(p.input_zoom, 200);
  EXPECT_EQ(p.output_zoom, 50);
  model->SetPreviewSettings(true, false, false, 0, 150);
  p = Saved();
  EXPECT_TRUE(p.preview_input);
  EXPECT_FALSE(p.preview_output);
  EXPECT_FALSE(p.preview_audio);
  EXPECT_EQ(p.input_zoom, 200);
  EXPECT_EQ(p.output_zoom, 150);
  // A profile opened later brings its own.
  WindowedProfile opened;
  SetWindowedDefaults(opened, true, L"/videos");
  opened.preview_input = false;
  opened.input_zoom = 75;
  Apply(opened);
  EXPECT_FALSE(Saved().preview_input);
  EXPECT_EQ(Saved().input_zoom, 75);
}

TEST_F(Page, OpeningTheDeviceListWithOneCameraChoosesAndProbesIt) {
  host.video = {L"Webcam"};
  const int rebuilds = host.rebuilds;
  model->OnDropdownVideoDevice();
  EXPECT_EQ(list(kVideoDeviceList).Text(), L"Webcam");
  EXPECT_EQ(model->m_strDeviceVideo, L"Webcam");
  EXPECT_EQ(list(kVideoSizeList).items, Items({L"320x240", L"640x480"}));
  EXPECT_EQ(host.rebuilds, rebuilds + 1);
  EXPECT_EQ(host.log.back(), L"Selected video input device: Webcam");
  // A device that cannot be probed keeps the sizes shown.
  host.video = {L"Broken"};
  model->OnDropdownVideoDevice();
  EXPECT_EQ(list(kVideoSizeList).items, Items({L"320x240", L"640x480"}));
}

TEST_F(Page, GettersOfTheController) {
  list(kVideoSizeList).Clear();
  int w = -1, h = -1;
  model->GetInputVideoSize(w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  list(kVideoSizeList).Select(list(kVideoSizeList).Add(L"640x480"));
  control(kCropCheck).check = 1;
  control(kResizeCheck).check = 0;
  control(kCropLeftEdit).text = L"10";
  control(kCropRightEdit).text = L"20";
  control(kCropTopEdit).text = L"4";
  control(kCropBottomEdit).text = L"6";
  model->GetOutputVideoSize(w, h);
  EXPECT_EQ(w, 610);
  EXPECT_EQ(h, 470);
  model->m_strAudioFormat = L"he-aac";
  EXPECT_EQ(model->GetAudioCodecIndex(), 3);
  model->m_strAudioFormat = L"Vorbis";
  EXPECT_EQ(model->GetAudioCodecIndex(), 0);
  model->m_iChannels = 7;
  EXPECT_EQ(model->GetAudioChannelMode(), 1);
  // An integer edit without a number refuses the pull and keeps the members.
  model->m_iCropLeft = 6;
  control(kCropLeftEdit).text = L"six";
  EXPECT_FALSE(model->UpdateData(true));
  EXPECT_EQ(model->m_iCropLeft, 6);
}

}  // namespace
}  // namespace vtl::gui::settings
