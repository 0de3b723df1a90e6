// The controller object: headless start-up, the profile's auto-adjust section, the session
// identifier and the accessors' readings of out-of-range profile values.
#include "engine/dialog_main.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include "quiet_window.h"
#include "recording_log.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

using testing::RecordingLog;

// The strings are compared whole, so spacing matters: this one has no blank before the colon,
// while the configuration file's own warning in the auto-adjust test has one and names config.xml.
// That is how a case tells which reader spoke.
constexpr wchar_t kBadBufferWarning[] =
    L"AutoAdjust: Invalid MaxBufferSize value specified in profile. MaxBufferSize value changed to default 1 Second.";

// Adds the root element the profile reader insists on. The start-up test below leaves this wrapper
// out on purpose to get a document that is rejected.
std::wstring Profile(const std::wstring& body) { return L"<vantrel_profile>" + body + L"</vantrel_profile>"; }

// A controller whose session log is a string stream, and a private folder for its files.
struct Controller {
  // The log and the stream are handed to the controller as raw pointers, so both are declared
  // before it and outlive it.
  RecordingLog log;
  std::wostringstream log_stream;
  std::filesystem::path folder;
  std::unique_ptr<DialogMain> dm;
  Controller() {
    std::random_device rd;
    // Two random draws go into the name so that test processes running side by side do not share,
    // and then delete, one folder.
    folder = std::filesystem::temp_directory_path() / ("vtl_dm_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(folder / "videos");
    // These settings belong to the whole process and are not put back: after this object is gone
    // they still name its folder. They have to be set before the controller is built and started,
    // so that its videos folder resolves to the private one.
    setenv("XDG_VIDEOS_DIR", (folder / "videos").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    dm = std::make_unique<DialogMain>(&log, &log_stream);
  }
  ~Controller() {
    // The controller goes first, while its log, its stream and the files in the folder still
    // exist. Deleting the folder before this would pull the files from under a live object.
    dm.reset();
    // The error code overload keeps a failed removal from throwing, since an exception leaving a
    // destructor ends the process.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // Each wide character is cut down to one byte, so the text has to be plain ASCII. The returned
  // path can go straight to SetProfilePath.
  std::wstring WriteProfile(const std::wstring& text) {
    auto path = folder / "profile.xml";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << std::string(text.begin(), text.end());
    return path.wstring();
  }
};

// A report takes exactly one of two routes. Without a presenter it becomes a log line of the form
// "Error: title : text"; with one it goes to the box and the log stays as it was.
TEST(DialogMain, ReportsGoToTheWindowedProgramsMessageBoxWhenOneIsSet) {
  struct Box : MessagePresenter {
    std::vector<std::wstring> shown;
    void FlashTaskbarButton() override {}
    void ShowMessageBox(const std::wstring& t, const std::wstring& x, int) override { shown.push_back(t + L"|" + x); }
  } box;
  RecordingLog log;
  DialogMain dm(&log, nullptr);
  dm.ReportMessage(L"Title", L"Text", kIconExclamation);
  EXPECT_TRUE(box.shown.empty());
  EXPECT_EQ(log.lines, std::vector<std::wstring>{L"Error: Title : Text"});
  // The presenter is set for the whole program and not for one controller, so the existing object
  // picks it up without being told.
  SetMessagePresenter(&box);
  dm.ReportMessage(L"Title", L"Shown", kIconExclamation);
  // Box lives on this test's stack. Left registered, the pointer would dangle and the next report
  // in any later test would call through it.
  SetMessagePresenter(nullptr);
  EXPECT_EQ(box.shown, std::vector<std::wstring>{L"Title|Shown"});
  EXPECT_EQ(log.lines.size(), 1u) << "a shown report is not a log line";
}

TEST(DialogMain, InstanceLivesWithTheObjectAndHeadlessDestructionSaysGoodbyeOnce) {
  RecordingLog log;
  {
    DialogMain dm(&log, nullptr);
    EXPECT_EQ(DialogMain::GetInstance(), &dm);
    // The flag is set by hand, without a start-up, because the destructor alone decides by it
    // whether to write the closing line. Other tests here clear it again to keep that line out.
    dm.m_bHeadless = true;
  }
  EXPECT_EQ(DialogMain::GetInstance(), nullptr);
  // Comparing the whole list proves both the text and that it was written once; the log stands
  // outside the inner scope so it can be read after the destruction.
  EXPECT_EQ(log.lines, std::vector<std::wstring>{L"Closing Application.\n"});
}

TEST(DialogMain, InitHeadlessReadsTheProfileOrSaysItIsMissing) {
  {
    Controller c;
    c.dm->SetProfilePath((c.folder / "missing.xml").wstring());
    // The old text must be gone afterwards: a missing profile replaces the caller's warnings and
    // does not append to them.
    std::wstring warnings = L"old";
    EXPECT_EQ(c.dm->InitHeadless(warnings), E_FAIL);
    EXPECT_EQ(warnings, kProfileNotFoundWarning);
    EXPECT_EQ(c.dm->log_level(), 1);
    // The headless flag and the videos folder are set even though the call fails, so a caller may
    // rely on them after E_FAIL.
    EXPECT_TRUE(c.dm->m_bHeadless);
    EXPECT_FALSE(c.dm->m_bVideoFormatApplied);
    EXPECT_EQ(c.dm->m_szMyVideos, (c.folder / "videos").wstring());
  }
  {
    Controller c;
    c.dm->SetProfilePath(c.WriteProfile(Profile(L"<preset><name>Evening</name></preset>")));
    std::wstring warnings;
    EXPECT_EQ(c.dm->InitHeadless(warnings), S_OK);
    EXPECT_EQ(c.dm->preset_name(), L"Evening");
    EXPECT_TRUE(c.log.lines.empty());  // the log opened: no -123
  }
  {
    // A document that is no profile: the reader's failure, the defaults back in force.
    Controller c;
    c.dm->SetProfilePath(c.WriteProfile(L"<other><preset><name>Evening</name></preset></other>"));
    std::wstring warnings;
    // Only failure as such is checked here, not a particular code. The missing file above, by
    // contrast, has to give exactly E_FAIL.
    EXPECT_TRUE(FAILED(c.dm->InitHeadless(warnings)));
    EXPECT_FALSE(warnings.empty());
    // The file does hold the name Evening, inside the wrong root. Comparing with a newly made
    // EncodingProfile shows that nothing of a rejected document stays behind.
    EXPECT_EQ(c.dm->preset_name(), EncodingProfile().m_strName);
  }
}

TEST(DialogMain, SessionLogThatCannotOpenIsReportedAndStartUpGoesOn) {
  RecordingLog log;
  // With no stream passed in, the controller has no session log to write to. The profile's level 1
  // asks for one, which brings up the report.
  DialogMain dm(&log, nullptr);
  Controller c;  // only for its folders
  dm.SetProfilePath(c.WriteProfile(Profile(L"<log><level>1</level></log>")));
  std::wstring warnings;
  EXPECT_EQ(dm.InitHeadless(warnings), S_OK);
  // This has to be an ASSERT, since the next line indexes the first entry and an empty list would
  // be read out of bounds.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(L"Problem writing log file"), std::wstring::npos) << log.lines[0];
}

// At log level 0 there is no log file to open, so nothing is reported.
TEST(DialogMain, LogLevelZeroOpensNoSessionLog) {
  // The set-up matches the test before it except for the level, so the silent log can only come
  // from the 0 in the profile.
  RecordingLog log;
  DialogMain dm(&log, nullptr);
  Controller c;
  dm.SetProfilePath(c.WriteProfile(Profile(L"<log><level>0</level></log>")));
  std::wstring warnings;
  EXPECT_EQ(dm.InitHeadless(warnings), S_OK);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(dm.m_bLogOpen);
}

// With no path set, the call does more than return a name: it also fills in m_strProfileFolder,
// and that folder exists afterwards. A path that was set comes back unchanged, even though no such
// file exists.
TEST(DialogMain, StartupProfilePathFallsBackToThePerUserStartupFile) {
  Controller c;
  const std::wstring path = c.dm->GetStartupProfilePath();
  EXPECT_EQ(std::filesystem::path(path).filename(), "startup.xml");
  EXPECT_EQ(c.dm->m_strProfileFolder, std::filesystem::path(path).parent_path().wstring());
  EXPECT_TRUE(std::filesystem::is_directory(c.dm->m_strProfileFolder));

  c.dm->SetProfilePath(L"/given/profile.xml");
  EXPECT_EQ(c.dm->GetStartupProfilePath(), L"/given/profile.xml");
}

TEST(DialogMain, AutoAdjustSectionOfTheProfile) {
  // A config.xml that switches degrade-quality mode on with an out-of-range buffer size: read,
  // it leaves its warning and the controller enabled without drop-frames-only mode.
  const std::wstring kConfigText =
      L"AutoAdjust : Invalid MaxBufferSize value specified in config.xml. MaxBufferSize value changed to default 1 "
      L"Second.";
  // The file is shared by all the cases, and its random name keeps parallel runs apart. Its limit
  // of 7 is out of range, so reading it always leaves a visible trace in the warnings.
  const std::filesystem::path config = std::filesystem::temp_directory_path() /
                                       ("vtl_dm_config_" + std::to_string(std::random_device()()) + ".xml");
  std::ofstream(config) << "<vantrel_config><autoadjust><enable>true</enable><degradequality></degradequality>"
                           "<maxbuffersize>7</maxbuffersize></autoadjust></vantrel_config>";
  struct Case {
    const char* what;
    std::wstring encode;  // the "encode" element's content
    // True only where the profile itself switches drop-frames-only mode on. Where config.xml does
    // the enabling this is false and config_read is true.
    bool enabled;
    // A rejected or absent limit gives 1. The case without dropframe also expects 1 although its
    // profile says 3, because that section is passed over and the 7 in config.xml is turned down.
    int buffer;
    std::wstring warnings;  // after "earlier;"
    // The configuration file is consulted when a video element exists but gives no dropframe
    // choice. With no video element at all it is left alone, so the last case stays disabled and
    // gets no warning.
    bool config_read;
  };
  const Case cases[] = {
      {"valid limit",
       L"<video><autoadjust><dropframe></dropframe><maxbuffersize>3</maxbuffersize></autoadjust></video>", true, 3,
       L"earlier;", false},
      // An invalid limit is appended: the profile reader's warnings before it stay.
      {"zero", L"<video><autoadjust><dropframe></dropframe><maxbuffersize>0</maxbuffersize></autoadjust></video>", true,
       1, std::wstring(L"earlier;") + kBadBufferWarning, false},
      {"six", L"<video><autoadjust><dropframe></dropframe><maxbuffersize>6</maxbuffersize></autoadjust></video>", true,
       1, std::wstring(L"earlier;") + kBadBufferWarning, false},
      {"not a number",
       L"<video><autoadjust><dropframe></dropframe><maxbuffersize>x</maxbuffersize></autoadjust></video>", true, 1,
       std::wstring(L"earlier;") + kBadBufferWarning, false},
      {"no limit", L"<video><autoadjust><dropframe></dropframe></autoadjust></video>", true, 1, L"earlier;", false},
      {"autoadjust without dropframe", L"<video><autoadjust><maxbuffersize>3</maxbuffersize></autoadjust></video>",
       false, 1, L"earlier;" + kConfigText, true},
      {"video without autoadjust", L"<video></video>", false, 1, L"earlier;" + kConfigText, true},
      {"no video", L"<audio></audio>", false, 1, L"earlier;", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RecordingLog log;
    DialogMain dm(&log, nullptr);
    // The path has to be replaced before the section is read, because reading may open the
    // configuration file at once.
    dm.m_autoAdjust.SetConfigPath(config.wstring());
    std::wistringstream in(Profile(L"<encode>" + k.encode + L"</encode>"));
    // Text already present must survive, so each expected string starts with it. This is the
    // opposite of InitHeadless, which drops what the caller passed in.
    std::wstring warnings = L"earlier;";
    dm.ReadAutoAdjustSection(in, warnings);
    // Either the profile switched drop-frames-only mode on, or config.xml degrade-quality mode.
    EXPECT_EQ(dm.m_autoAdjust.IsEnabled(), k.enabled || k.config_read);
    EXPECT_EQ(dm.m_autoAdjust.IsDropFrameOnly(), k.enabled);
    EXPECT_EQ(dm.m_autoAdjust.GetMaxBufferSize(), k.buffer);
    EXPECT_EQ(warnings, k.warnings);
  }
  // The checks in the loop are EXPECTs, which do not leave the test, so this line is reached even
  // when a case fails.
  std::filesystem::remove(config);
}

// The stream's metadata names the key-frame interval the VP6 encoder is given: the profile's
// headless, the page's option windowed.
// The console's start-up reads config.xml with the profile's auto-adjust section; the windowed
// start-up leaves both to its settings page, which reports the file's warnings in their place.
TEST(DialogMain, OnlyTheHeadlessStartUpReadsTheConfigurationFile) {
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "windowed");
    Controller c;
    const std::filesystem::path config = c.folder / "config.xml";
    std::ofstream(config) << "<vantrel_config><autoadjust><enable>true</enable><degradequality></degradequality>"
                             "<maxbuffersize>7</maxbuffersize></autoadjust></vantrel_config>";
    c.dm->m_autoAdjust.SetConfigPath(config.wstring());
    // This profile has a video element without an auto-adjust section, the very shape that sends
    // the headless reader on to config.xml. The windowed start gets the same two files and has to
    // ignore the second.
    c.dm->SetProfilePath(c.WriteProfile(Profile(L"<encode><video><format>VP6</format></video></encode>")));
    std::wstring warnings;
    EXPECT_EQ(headless ? c.dm->InitHeadless(warnings) : c.dm->InitWindowed(nullptr, warnings), S_OK);
    EXPECT_EQ(c.dm->m_autoAdjust.IsEnabled(), headless);
    // One comparison covers both directions: the headless start must carry the file's warning, and
    // the windowed one must not.
    EXPECT_EQ(warnings.find(L"specified in config.xml") != std::wstring::npos, headless) << vtl::win::ToUtf8(warnings);
  }
}

// The stored value is an index counted from zero, one less than the seconds. "2 Seconds" is held
// as 1 and reported as 2; with nothing in the profile the index is 4, hence 5. The metadata and
// the encoder's accessor are checked apart so that they cannot drift from each other.
TEST(DialogMain, KeyFrameFrequencyInTheMetadataIsTheEncoders) {
  const struct {
    const wchar_t* advanced;  // the profile's encode/video/advanced, or none
    int reported;
  } cases[] = {{L"", 5},
               {L"<keyframe_frequency>2 Seconds</keyframe_frequency>", 2},
               {L"<keyframe_frequency>10 Seconds</keyframe_frequency>", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(vtl::win::ToUtf8(c.advanced));
    Controller ctl;
    ctl.dm->SetProfilePath(ctl.WriteProfile(Profile(L"<encode><video><format>VP6</format><advanced>" +
                                                    std::wstring(c.advanced) + L"</advanced></video></encode>")));
    std::wstring warnings;
    ASSERT_EQ(ctl.dm->InitHeadless(warnings), S_OK) << vtl::win::ToUtf8(warnings);
    EXPECT_EQ(ctl.dm->metadata_settings().vp6_keyframe + 1, c.reported);
    EXPECT_EQ(ctl.dm->vp6_keyframe_frequency() + 1, c.reported);
  }
}

// Publishing is looked at before file output, and only a headless session has an identifier.
// Publishing gives URL, plus sign and stream name with their letter case kept; a file gives its
// full path. If publishing is on but incomplete, the call fails and does not fall back to the
// file.
TEST(DialogMain, SessionIdentifier) {
  struct Case {
    const char* what;
    bool headless, stream;
    std::wstring url, name;
    bool file;
    std::wstring path;
    bool ok;
    std::wstring id;
  };
  // For "sub/../out.zkt" the name is joined to /videos and then normalised, giving
  // /videos/out.zkt, the same identifier as the bare name. Two spellings of one file therefore
  // count as one session.
  const Case cases[] = {
      {"publishing", true, true, L"rtmp://host/App", L"Live", false, L"", true, L"rtmp://host/App+Live"},
      {"publishing with an empty stream name ignores the file", true, true, L"rtmp://host/app", L"", true,
       L"/tmp/out.zkt", false, L""},
      {"publishing with an empty URL", true, true, L"", L"live", false, L"", false, L""},
      {"bare file name goes to My Videos", true, false, L"", L"", true, L"out.zkt", true, L"/videos/out.zkt"},
      {"relative file name", true, false, L"", L"", true, L"sub/../out.zkt", true, L"/videos/out.zkt"},
      {"absolute file name", true, false, L"", L"", true, L"/data/out.zkt", true, L"/data/out.zkt"},
      {"file output with an empty path", true, false, L"", L"", true, L"", false, L""},
      {"neither output", true, false, L"rtmp://h/a", L"s", false, L"out.zkt", false, L""},
      {"windowed", false, true, L"rtmp://h/a", L"s", false, L"", false, L""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DialogMain dm(nullptr, nullptr);
    dm.m_bHeadless = k.headless;
    // The folder is given directly because no start-up runs here. It need not exist: the
    // identifier is worked out from the text of the path.
    dm.m_szMyVideos = L"/videos";
    dm.m_profile.m_bStreamToServer = k.stream;
    dm.m_profile.m_strServerUrl = k.url;
    dm.m_profile.m_strStreamName = k.name;
    dm.m_profile.m_bSaveToFile = k.file;
    dm.m_profile.m_strFilePath = k.path;
    // On failure the output argument must keep its old content, so callers have to look at the
    // returned flag and not at the string.
    std::wstring id = L"untouched";
    EXPECT_EQ(dm.GetSessionId(id), k.ok);
    EXPECT_EQ(id, k.ok ? k.id : L"untouched");
  }
}

TEST(DialogMain, AccessorsReadOutOfRangeProfileValuesAsDefaults) {
  DialogMain dm(nullptr, nullptr);
  dm.m_bHeadless = true;
  // Format 7 and video format 2 lie outside the known codecs and read as 0. The accessors do the
  // correction, so the profile keeps the odd value.
  dm.m_profile.m_iAudioFormat = 7;
  dm.m_profile.m_iVideoFormat = 2;
  dm.m_profile.m_iChannels = 0;
  EXPECT_EQ(dm.audio_codec(), 0);
  EXPECT_EQ(dm.video_codec(), 0);
  EXPECT_EQ(dm.audio_channels(), 1);
  // Three is not out of range: the session summary below prints it as Parametric Stereo. Only the
  // 0 above is corrected, to 1.
  dm.m_profile.m_iChannels = 3;
  EXPECT_EQ(dm.audio_channels(), 3);

  // The output size is what the encoder receives: crop margins evened first.
  dm.m_profile.m_iWidth = 640;
  dm.m_profile.m_iHeight = 480;
  dm.m_profile.m_bCrop = true;
  dm.m_profile.m_iCropLeft = 10, dm.m_profile.m_iCropTop = 11, dm.m_profile.m_iCropRight = 10,
  dm.m_profile.m_iCropBottom = 10;
  // The top margin of 11 is lowered to 10, so the height is 480 - 10 - 10 = 460, and the width 640
  // - 10 - 10 = 620. Without the evening step the height would be the odd number 459.
  EXPECT_EQ(dm.output_video_size(), (VideoSize{620, 460}));
  dm.m_profile.m_bResize = true;
  dm.m_profile.m_iResizeWidth = 320, dm.m_profile.m_iResizeHeight = 180;
  // Once resizing is on, its size replaces the cropped one altogether; the margins no longer show
  // in the result.
  EXPECT_EQ(dm.output_video_size(), (VideoSize{320, 180}));

  // Windowed, the advanced H.264 choices come from the controller's own members.
  dm.m_bHeadless = false;
  // The member holds a list position, not the profile number, so 0, 1 and 2 have to be translated
  // before an encoder sees them.
  for (auto [index, idc] : {std::pair{0, 66}, {1, 77}, {2, 78}}) {
    dm.m_guiH264Profile = index;
    EXPECT_EQ(dm.h264_profile(), idc);
  }
  dm.m_guiH264Level = 1;
  EXPECT_FLOAT_EQ(dm.h264_level(), 1.6f);
  EXPECT_EQ(dm.log_level(), 1);
}

}  // namespace
}  // namespace vtl::engine

namespace vtl::engine {
namespace {

// The summary a session start writes, field by field as an operator reads it: the warnings
// entry first, then one entry with the blocks of what the session runs with.
TEST(DialogMain, SessionSettingsSummary) {
  struct Case {
    const char* what;
    std::function<void(EncodingProfile&)> set;
    // One string per log entry. The warnings entry appears only if there are warnings, but the
    // settings entry is written even when it has no blocks, as the last case shows.
    std::vector<std::wstring> lines;
  };
  const Case cases[] = {
      {"every block, with crop, resize and timecode",
       [](EncodingProfile& p) {
         p.m_bVideo = p.m_bEncodeVideo = true, p.m_strDeviceVideo = L"Test Pattern Camera";
         p.m_iVideoFormat = 1, p.m_iWidth = 640, p.m_iHeight = 480, p.m_dFrameRate = 29.97, p.m_iVideoDataRate = 650;
         // Four different margins, so that two swapped sides would show in the text. The Size line
         // still gives the captured 640x480, since crop and resize have lines of their own.
         p.m_bCrop = true, p.m_iCropTop = 2, p.m_iCropBottom = 4, p.m_iCropLeft = 8, p.m_iCropRight = 16;
         p.m_bResize = true, p.m_iResizeWidth = 320, p.m_iResizeHeight = 240;
         p.m_bTimecode = true, p.m_bBurnTimecode = false, p.m_bDeinterlace = true;
         // Format 3 with three channels is printed as one name, while the MP3 case below prints
         // codec and channel mode in separate columns.
         p.m_bAudio = p.m_bEncodeAudio = true, p.m_strDeviceAudio = L"Mic", p.m_iAudioFormat = 3, p.m_iChannels = 3;
         p.m_iSampleRate = 44100, p.m_iAudioDataRate = 48, p.m_iInputVolume = 80;
         p.m_bStreamToServer = true, p.m_strServerUrl = L"rtmp://127.0.0.1/live", p.m_strStreamName = L"s";
         p.m_bSaveToFile = true, p.m_strFilePath = L"clip.zkm";
         p.AddWarning(L"first");
         // The line break inside this warning is kept as it is: numbering counts warnings, not
         // lines.
         p.AddWarning(L"second\n    indented");
       },
       {L"\r\nWarnings:\r\n  1:first\n  2:second\n    indented\n",
        L"\nVideo Settings :-\r\n"
        L"\tDevice      : Test Pattern Camera\r\n"
        L"\tFormat      :    H.264\r\n"
        L"\tSize        :    640x480   29.97 fps\r\n"
        L"\tCrop        :    Top    2 Bottom   4\r\n \t\t         Left   8  Right  16\r\n"
        L"\tResize      :  Width 320  Height 240\r\n"
        L"\tTimecode    : Enabled  Burn Timecode Disabled\r\n"
        L"\tBit rate    :    650 Kbps\r\n"
        L"\tDeinterlace :     Enabled\r\n"
        L"\r\nAudio Settings :-\r\n"
        L"\tDevice      : Mic\r\n"
        L"\tFormat      :   HE-AAC Parametric Stereo\r\n"
        L"\tSample Rate :    44100 Hz\r\n"
        L"\tBit rate    :       48 Kbps\r\n"
        L"\tVolume      :       80 %\r\n"
        L"\r\nStream to Palomir :-\r\n"
        L"\tPLM URL     : rtmp://127.0.0.1/live\r\n"
        L"\tBackup URL  : \r\n"
        L"\tStream Name : s\r\n"
        L"\r\nSave to File :-\r\n"
        L"\tOutput file : clip.zkm\r\n"}},
      {"VP6 video, mono MP3, nothing switched on in the video chain",
       [](EncodingProfile& p) {
         p.m_bVideo = p.m_bEncodeVideo = true, p.m_strDeviceVideo = L"Cam", p.m_iWidth = 320, p.m_iHeight = 240;
         p.m_dFrameRate = 15, p.m_iVideoDataRate = 200;
         p.m_bEncodeAudio = true, p.m_strDeviceAudio = L"Mic", p.m_iAudioFormat = 0, p.m_iChannels = 1;
         p.m_iSampleRate = 22050, p.m_iAudioDataRate = 32, p.m_iInputVolume = 75;
       },
       {L"\nVideo Settings :-\r\n"
        L"\tDevice      : Cam\r\n"
        L"\tFormat      :      VP6\r\n"
        L"\tSize        :    320x240   15.00 fps\r\n"
        L"\tCrop        :    Disabled\r\n"
        L"\tResize      :    Disabled\r\n"
        L"\tTimecode    :    Disabled\r\n"
        L"\tBit rate    :    200 Kbps\r\n"
        L"\tDeinterlace :    Disabled\r\n"
        L"\r\nAudio Settings :-\r\n"
        L"\tDevice      : Mic\r\n"
        L"\tFormat      :      Mp3   Mono\r\n"
        L"\tSample Rate :    22050 Hz\r\n"
        L"\tBit rate    :       32 Kbps\r\n"
        L"\tVolume      :       75 %\r\n"}},
      {"only warnings: the warnings entry and an empty one",
       [](EncodingProfile& p) { p.AddWarning(L"w"); },
       {L"\r\nWarnings:\r\n  1:w\n", L""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLog log;
    DialogMain dm(&log, nullptr);
    dm.m_bHeadless = true;
    dm.m_profile = EncodingProfile();
    // With the previews off, the blocks that appear depend on what the case switches on, which the
    // last case needs for its empty entry.
    dm.m_profile.m_bPreviewInput = dm.m_profile.m_bPreviewOutput = dm.m_profile.m_bPreviewAudio = false;
    c.set(dm.m_profile);
    dm.LogSessionSettings();
    EXPECT_EQ(log.lines, c.lines);
    dm.m_bHeadless = false;  // no goodbye line
  }
}

// A windowed start's summary names the file the session writes, with the extension the codecs
// need, and the page's name takes that extension too. Each start here is refused after the file
// name is checked (by its backup URL), so no graph is built.
TEST(DialogMain, WindowedSummaryNamesTheFileTheSessionWrites) {
  struct Case {
    const char* what;
    // H.264 needs the .zkm extension whatever the audio is, and so does AAC without video. VP6
    // with MP3 needs .zkt, so a wrong name is corrected in both directions.
    int video_format, audio_format;
    bool video;
    const wchar_t *typed, *written;
  };
  const Case cases[] = {
      {"H.264 into a .zkt name", 1, 2, true, L"clip.zkt", L"clip.zkm"},
      {"AAC alone into a .zkt name", 0, 2, false, L"clip.zkt", L"clip.zkm"},
      {"VP6 into a .zkm name", 0, 0, true, L"clip.zkm", L"clip.zkt"},
      {"H.264 into its own extension", 1, 0, true, L"clip.zkm", L"clip.zkm"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Controller c;
    testing::QuietWindow window;
    DialogMain& dm = *c.dm;
    dm.m_bHeadless = false;
    dm.m_pWindow = &window;
    EncodingProfile& p = dm.m_profile;
    p.m_bPreviewInput = p.m_bPreviewOutput = p.m_bPreviewAudio = false;
    p.m_bVideo = p.m_bEncodeVideo = k.video, p.m_strDeviceVideo = L"Test Pattern Camera";
    p.m_iVideoFormat = k.video_format, p.m_iWidth = 320, p.m_iHeight = 240, p.m_dFrameRate = 15;
    p.m_iVideoDataRate = 400;
    p.m_bAudio = p.m_bEncodeAudio = true, p.m_strDeviceAudio = L"Test Tone Microphone",
    p.m_iAudioFormat = k.audio_format;
    p.m_bSaveToFile = true, p.m_strFilePath = (c.folder / k.typed).wstring();
    p.m_bStreamToServer = true, p.m_strServerUrl = L"rtmp://127.0.0.1:1/live", p.m_strStreamName = L"s";
    // The server URL has an application name after the host and this one has none, which is what
    // gets it refused. The refusal comes late enough for the summary to be written first.
    p.m_strBackupUrl = L"rtmp://127.0.0.1:1";
    EXPECT_EQ(dm.StartEncoding(), E_FAIL);
    // Other entries are logged as well, so the summary is picked out by its file block. Finding
    // exactly one also rules out a second summary with the typed name.
    std::vector<std::wstring> summaries;
    for (const std::wstring& line : c.log.lines)
      if (line.find(L"Save to File :-") != std::wstring::npos) summaries.push_back(line);
    ASSERT_EQ(summaries.size(), 1u) << "no summary, or more than one";
    EXPECT_NE(summaries[0].find(L"\tOutput file : " + (c.folder / k.written).wstring() + L"\r\n"), std::wstring::npos)
        << vtl::win::ToUtf8(summaries[0]);
    EXPECT_EQ(dm.output_file(), (c.folder / k.written).wstring());
    // The last entry has to be the backup URL's message. Otherwise E_FAIL could have come from an
    // earlier check and the test would pass for the wrong reason.
    EXPECT_NE(c.log.lines.back().find(L"Invalid Backup PLM URL"), std::wstring::npos);
    // The window was declared after the controller and so is destroyed before it; clearing the
    // pointer keeps the controller's destructor from meeting a dead window.
    dm.m_pWindow = nullptr;
  }
}

}  // namespace
}  // namespace vtl::engine
