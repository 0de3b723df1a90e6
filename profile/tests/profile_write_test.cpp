/*
 * Checks the XML that EncodingProfile writes, first against exact text and then by reading it back
 * into a second profile. The table from round_trips() feeds two tests: one goes through files on
 * disk and also lets xmllint and Python parse them, the other stays in memory under a German
 * locale. In both, a case edits a freshly Reset profile, Write turns it into XML, Read fills
 * another profile, and expect_same compares the two field by field. The locale test also hands the
 * XML of a WindowedProfile to both readers, so the two profile types have to agree on one format.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "fake_devices.h"
#include "profile/encoding_profile.h"
#include "profile/windowed_profile.h"
#include "profile/xml.h"
#include "test_util.h"
#include "vtl_testing/generated_locale.h"

using namespace vtl;

using namespace testutil;

namespace {

// A failed Write is reported without ending the test, because EXPECT_EQ is not fatal; the caller
// then still gets whatever text was produced.
std::wstring write_profile(const EncodingProfile& p) {
  std::wostringstream out;
  EXPECT_EQ(p.Write(out), 0);
  return out.str();
}

// The three preview panes are on in a new profile, so they have to be cleared by hand; the other
// sections start off, which is why the exact text below shows them empty.
EncodingProfile all_off() {
  EncodingProfile p;
  p.m_bPreviewInput = p.m_bPreviewOutput = p.m_bPreviewAudio = false;
  return p;
}

TEST(ProfileWrite, EverythingOffExactText) {
  FakeDevices devices;
  EXPECT_EQ(write_profile(all_off()),
            L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            L"<vantrel_profile>\r\n"
            L"    <preset>\r\n"
            L"        <name></name>\r\n"
            L"        <description></description>\r\n"
            L"    </preset>\r\n"
            L"    <capture></capture>\r\n"
            L"    <encode></encode>\r\n"
            L"    <restartinterval>\r\n"
            L"        <days></days>\r\n"
            L"        <hours></hours>\r\n"
            L"        <minutes></minutes>\r\n"
            L"    </restartinterval>\r\n"
            L"    <reconnectinterval>\r\n"
            L"        <attempts></attempts>\r\n"
            L"        <interval></interval>\r\n"
            L"    </reconnectinterval>\r\n"
            L"    <output></output>\r\n"
            L"    <metadata></metadata>\r\n"
            L"</vantrel_profile>\r\n");
}

// Covers values whose written form differs from the stored one, each starting from all_off() so
// that a match can only come from the fields set here.
TEST(ProfileWrite, TextForms) {
  FakeDevices devices;
  EncodingProfile p = all_off();
  p.m_bVideo = true;
  p.m_bAudio = true;
  p.m_bEncodeAudio = true;
  // 0 to 3 are the known audio formats, so 4 has no codec text to write. The zero channel count
  // below is likewise left out of the file instead of being written as 0.
  p.m_iAudioFormat = 4;
  p.m_iChannels = 0;
  // Written as 100, as the <level> check below expects, so 5 does not survive in the file.
  p.m_iLogLevel = 5;
  p.m_bReconnect = true;
  p.m_iReconnectAttempts = -1;
  p.m_iReconnectInterval = 5;
  p.m_iCrossbarVideo = -3;
  // Rates are written with two decimals. 14.975 gives 14.97 and not 14.98 because the nearest
  // double lies slightly below 14.975.
  for (auto [rate, text] :
       {std::pair{29.97, L"29.97"}, {15.0, L"15.00"}, {59.94, L"59.94"}, {30.0, L"30.00"}, {14.975, L"14.97"}}) {
    p.m_dFrameRate = rate;
    std::wstring out = write_profile(p);
    EXPECT_NE(out.find(std::wstring(L"<frame_rate>") + text + L"</frame_rate>"), std::wstring::npos) << text;
  }
  // The frame rate is still 14.975 from the last pass; the checks below concern the fields set
  // before the loop.
  std::wstring out = write_profile(p);
  EXPECT_NE(out.find(L"<crossbar_input>-3</crossbar_input>"), std::wstring::npos);
  EXPECT_EQ(out.find(L"<channels>"), std::wstring::npos);
  EXPECT_NE(out.find(L"        <audio>\r\n            <datarate>30</datarate>\r\n        </audio>"), std::wstring::npos)
      << "an unknown audio format writes the data rate alone";
  EXPECT_NE(out.find(L"<log>\r\n        <level>100</level>\r\n    </log>"), std::wstring::npos);
  // An attempt count of -1 means no limit and is written as an empty element. The interval keeps
  // its number, which tells this state apart from reconnect off, where both elements are empty.
  EXPECT_NE(out.find(L"<attempts></attempts>\r\n        <interval>5</interval>"), std::wstring::npos);
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
  const char* what;
  std::function<void(EncodingProfile&)> set;
};

// Each case changes a profile that was just Reset, so it lists nothing but its differences. A new
// case is picked up by both round-trip tests, and has to use values that the file can carry
// exactly.
const std::vector<RoundTrip>& round_trips() {
  static const std::vector<RoundTrip> cases = {
      {"reset values", [](EncodingProfile&) {}},
      {"everything off",
       [](EncodingProfile& p) { p.m_bPreviewInput = p.m_bPreviewOutput = p.m_bPreviewAudio = false; }},
      {"only the audio pane", [](EncodingProfile& p) { p.m_bPreviewInput = p.m_bPreviewOutput = false; }},
      {"zooms", [](EncodingProfile& p) { p.m_iInputZoom = 50, p.m_iOutputZoom = 200, p.m_bPreviewAudio = false; }},
      {"full VP6 session",
       [](EncodingProfile& p) {
         // A \x escape takes in all hex digits that follow it, so the letter after one must not be
         // 0-9 or a-f; the t here ends the escape.
         p.m_strName = L"Live and loud \xE9t\xE9";
         p.m_strDescription = L"Quotes \"and\" 'apostrophes' > fine";
         p.m_bVideo = true, p.m_strDeviceVideo = L"Cam A", p.m_iCrossbarVideo = 2;
         // The rate needs at most two decimals, or the written text would read back as a different
         // double and the exact comparison would fail.
         p.m_iWidth = 640, p.m_iHeight = 480, p.m_dFrameRate = 29.97;
         p.m_bAudio = true, p.m_strDeviceAudio = L"Mic", p.m_iCrossbarAudio = 1, p.m_iInputVolume = 80;
         p.m_iSampleRate = 44100, p.m_iChannels = 2;
         // The negative line number checks that the sign survives the trip.
         p.m_bTimecode = true, p.m_bBurnTimecode = true, p.m_iVerticalLineNo = -16, p.m_iTimecodeFrameRate = 25;
         p.m_timecodePosition.SetRowByName(L"Top"), p.m_timecodePosition.SetColumnByName(L"Right");
         p.m_bCrop = true, p.m_iCropLeft = 1, p.m_iCropTop = 2, p.m_iCropRight = 3, p.m_iCropBottom = 4;
         p.m_bResize = true, p.m_bPreserveAspect = false, p.m_iResizeWidth = 320, p.m_iResizeHeight = 240;
         p.m_bDeinterlace = true;
         p.m_bEncodeVideo = true, p.m_iVideoFormat = 0, p.m_iVideoDataRate = 650;
         p.m_vp6Options.SetKeyframeByName(L"10 Seconds"),
             p.m_vp6Options.SetQualityByName(L"Avg Quality - Great Framerate");
         p.m_vp6Options.SetNoiseReductionByName(L"Extreme"), p.m_vp6Options.SetDatarateWindowByName(L"Huge");
         p.m_vp6Options.SetCpuUsageByName(L"Very Low");
         p.m_bEncodeAudio = true, p.m_iAudioFormat = 0, p.m_iAudioDataRate = 128;
         p.m_bStreamToServer = true, p.m_strServerUrl = L"rtmp://127.0.0.1:1935/live?a=b";
         p.m_strBackupUrl = L"rtmp://backup/live", p.m_strStreamName = L"Main Stream";
         p.m_bSaveToFile = true, p.m_strFilePath = L"/tmp/out file.zkt";
         // Two keys that differ only in case must both survive, in order, and the empty value must
         // come back as an entry and not vanish.
         p.m_metadata = {{L"Title", L"Evening show"}, {L"title", L""}, {L"artist", L"\xC5sa"}};
         p.m_iLogLevel = 100, p.m_strLogDirectory = L"/var/log/vantrel";
         p.m_bRestart = true, p.m_iRestartDays = 1, p.m_iRestartHours = 2, p.m_iRestartMinutes = 30;
         // The total has to match the parts by hand, since plain assignments do not compute it: 1
         // day, 2 hours and 30 minutes are 86400 + 7200 + 1800 = 95400 seconds. expect_same
         // compares it with the total in the profile that was read.
         p.m_restartSeconds = 86400 + 7200 + 1800;
         p.m_bReconnect = true, p.m_iReconnectAttempts = 3, p.m_iReconnectInterval = 10;
       }},
      {"H.264 with AAC",
       [](EncodingProfile& p) {
         p.m_bVideo = true, p.m_strDeviceVideo = L"Cam A", p.m_iWidth = 1280, p.m_iHeight = 720, p.m_dFrameRate = 30;
         p.m_bEncodeVideo = true, p.m_iVideoFormat = 1, p.m_iVideoDataRate = 2000;
         p.m_h264Settings.set_profile(77), p.m_h264Settings.set_level(3.1f);
         p.m_bAudio = true, p.m_strDeviceAudio = L"Mic", p.m_iSampleRate = 48000, p.m_iChannels = 2;
         p.m_bEncodeAudio = true, p.m_iAudioFormat = 2, p.m_iAudioDataRate = 192;
       }},
      {"HE-AAC parametric stereo without video encoding",
       [](EncodingProfile& p) {
         // Channel value 3 stands for parametric stereo, which HE-AAC keeps.
         p.m_bAudio = true, p.m_strDeviceAudio = L"Mic", p.m_iSampleRate = 32000, p.m_iChannels = 3;
         p.m_bEncodeAudio = true, p.m_iAudioFormat = 3, p.m_iAudioDataRate = 56;
       }},
      {"reconnect without a limit",
       [](EncodingProfile& p) { p.m_bReconnect = true, p.m_iReconnectAttempts = -1, p.m_iReconnectInterval = 5; }},
      {"texts in many scripts",
       [](EncodingProfile& p) {
         p.m_strName = L"\x39A\x3B1\x3BB\x3B7\x3BC\x3AD\x3C1\x3B1 \x4F60\x597D";  // Greek, Chinese
         // The last character needs a wchar_t wider than 16 bits. It is then one unit, so hex()
         // prints "1f3ac." just as Python's ord() does for one code point.
         p.m_strDescription = L"\x645\x631\x62D\x628\x627 \xE9t\xE9 \x1F3AC";     // Arabic, Latin-1, beyond 16 bits
         p.m_bStreamToServer = true, p.m_strServerUrl = L"rtmp://127.0.0.1/\x76F4\x64AD";
         p.m_strStreamName = L"\x43F\x43E\x442\x43E\x43A";
         p.m_bSaveToFile = true, p.m_strFilePath = L"/tmp/\x5F55\x50CF.zkt";
         p.m_metadata = {{L"\x3C4\x3AF\x3C4\x3BB\x3BF\x3C2", L"\x5357\x4EAC \x1F600"}};
         p.m_iLogLevel = 100, p.m_strLogDirectory = L"/var/log/\x5E9\x5DC\x5D5\x5DD";  // Hebrew
       }},
      {"restart of zero length that was set",
       [](EncodingProfile& p) { p.m_bRestart = true, p.m_iRestartDays = p.m_iRestartHours = p.m_iRestartMinutes = 0; }},
  };
  return cases;
}

// The fields a profile file carries, for comparison.
void expect_same(const EncodingProfile& a, const EncodingProfile& b) {
// Needs variables named a and b in scope. It adds the field name to the failure message and does
// not stop, so one run lists all fields that differ.
#define SAME(f) EXPECT_EQ(a.f, b.f) << #f
  SAME(m_strName);
  SAME(m_strDescription);
  SAME(m_bVideo);
  SAME(m_strDeviceVideo);
  SAME(m_iCrossbarVideo);
  SAME(m_iWidth);
  SAME(m_iHeight);
  // Compares doubles exactly: "29.97" parses to the same double as the literal 29.97, whereas
  // 14.975 would come back as 14.97.
  SAME(m_dFrameRate);
  SAME(m_bAudio);
  SAME(m_strDeviceAudio);
  SAME(m_iCrossbarAudio);
  SAME(m_iInputVolume);
  SAME(m_iSampleRate);
  SAME(m_iChannels);
  SAME(m_bTimecode);
  SAME(m_bBurnTimecode);
  SAME(m_iVerticalLineNo);
  SAME(m_iTimecodeFrameRate);
  SAME(m_timecodePosition);
  SAME(m_bCrop);
  SAME(m_iCropTop);
  SAME(m_iCropBottom);
  SAME(m_iCropLeft);
  SAME(m_iCropRight);
  SAME(m_bResize);
  SAME(m_bPreserveAspect);
  SAME(m_iResizeWidth);
  SAME(m_iResizeHeight);
  SAME(m_bDeinterlace);
  SAME(m_bEncodeVideo);
  SAME(m_iVideoFormat);
  SAME(m_iVideoDataRate);
  // Compared even when the case does not encode with VP6; both sides must then hold their starting
  // options.
  SAME(m_vp6Options);
  SAME(m_h264Settings);
  SAME(m_bEncodeAudio);
  SAME(m_iAudioFormat);
  SAME(m_iAudioDataRate);
  SAME(m_bStreamToServer);
  SAME(m_strServerUrl);
  SAME(m_strBackupUrl);
  SAME(m_strStreamName);
  SAME(m_bSaveToFile);
  SAME(m_strFilePath);
  // The reader never switches a pane off: every pane reads back on, with its zoom when it was on.
  EXPECT_TRUE(b.m_bPreviewInput && b.m_bPreviewOutput && b.m_bPreviewAudio);
  if (a.m_bPreviewInput) {
    SAME(m_iInputZoom);
  }
  if (a.m_bPreviewOutput) {
    SAME(m_iOutputZoom);
  }
  SAME(m_metadata);
  SAME(m_iLogLevel);
  SAME(m_strLogDirectory);
  SAME(m_bRestart);
  SAME(m_iRestartDays);
  SAME(m_iRestartHours);
  SAME(m_iRestartMinutes);
  SAME(m_restartSeconds);
  SAME(m_bReconnect);
  SAME(m_iReconnectAttempts);
  SAME(m_iReconnectInterval);
#undef SAME
}

TEST(ProfileWrite, WriteThenReadGivesTheSameProfileAndXmllintAcceptsIt) {
  FakeDevices devices;
  TempDir dir;
  std::string files;
  std::string texts;  // the free texts of every profile as python's xml.etree must see them
  int n = 0;
  for (const auto& c : round_trips()) {
    SCOPED_TRACE(c.what);
    EncodingProfile original;
    original.Reset();
    c.set(original);
    // Files are numbered in case order, which is also the order of the script's arguments and thus
    // of its output lines.
    auto path = dir.path() / ("p" + std::to_string(n++) + ".xml");
    {
      // The inner scope closes the file, and so flushes it, before it is opened for reading.
      // Binary mode keeps the written \r\n as it is on all platforms.
      std::ofstream f(path, std::ios::binary);
      XmlOStream out(f.rdbuf());
      original.Write(out);
    }
    files += " " + path.string();
    // Each line must have the layout that the script below prints: name, description, stream name,
    // then the entries. The stream name counts only when streaming is on; otherwise the script
    // finds no such element and prints an empty field.
    texts += hex(original.m_strName) + " " + hex(original.m_strDescription) + " " +
             (original.m_bStreamToServer ? hex(original.m_strStreamName) : "") + " ";
    for (const auto& [key, value] : original.m_metadata) texts += hex(key) + "=" + hex(value) + ";";
    texts += "\n";
    std::ifstream f(path, std::ios::binary);
    XmlIStream in(f.rdbuf());
    EncodingProfile back;
    // A marker text shows whether a successful Read writes to its error argument; it must not.
    std::wstring error = L"untouched";
    ASSERT_EQ(back.Read(in, error), S_OK) << std::string(error.begin(), error.end());
    EXPECT_EQ(error, L"untouched");
    EXPECT_EQ(back.m_strWarnings, L"");
    expect_same(original, back);
  }
  // The round trips above have already been checked at this point, so missing tools skip nothing
  // but the comparison with other parsers.
  if (run("command -v xmllint >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "peers missing";
  std::string lint;
  // xmllint reports on standard error while run() captures standard output, hence the redirection.
  // The paths are unquoted, so the temporary folder's path must contain no spaces.
  EXPECT_EQ(run("xmllint --noout" + files + " 2>&1", &lint), 0) << lint;
  const std::string script = (dir.path() / "texts.py").string();
  // hx() mirrors hex() in test_util.h: each character in lower-case hex followed by a dot. A
  // missing or empty element gives an empty string, as an empty wstring does.
  write_bytes(script, R"PY(import sys, xml.etree.ElementTree as ET
def hx(s): return ''.join('%x.' % ord(c) for c in (s or ''))
for p in sys.argv[1:]:
    r = ET.parse(p).getroot()
    line = hx(r.findtext('preset/name')) + ' ' + hx(r.findtext('preset/description')) + ' '
    line += hx(r.findtext('output/rtmp/stream')) + ' '
    line += ''.join(hx(e.findtext('key')) + '=' + hx(e.findtext('value')) + ';' for e in r.iter('entry'))
    print(line)
)PY");
  std::string theirs;
  ASSERT_EQ(run("python3 " + script + files, &theirs), 0);
  EXPECT_EQ(texts, theirs);
}

}  // namespace

// Under a locale whose decimal separator is ',' (generated here: the machine need not have it),
// both writers and the checks' warnings keep '.', so that every profile reads back the same.
TEST(ProfileWrite, UnderAGermanLocaleNumbersKeepTheirPoint) {
  FakeDevices devices;
  TempDir dir;
  // Without the generated locale the test ends here and checks nothing further.
  if (!vtl::locale_testing::GenerateGermanLocale((dir.path() / "locales").string())) return;
  vtl::locale_testing::ScopedProcessLocale german(vtl::locale_testing::kGermanLocale);
  ASSERT_TRUE(german.taken());
  char c_library[32];
  // Proves that the C library now prints a comma. Without this check the test could pass merely
  // because the locale had not taken effect.
  std::snprintf(c_library, sizeof c_library, "%.2f", 29.97);
  ASSERT_STREQ(c_library, "29,97") << "the locale is not in force";

  for (const auto& c : round_trips()) {
    SCOPED_TRACE(c.what);
    EncodingProfile original;
    original.Reset();
    c.set(original);
    const std::wstring text = write_profile(original);
    // The cases with video on use either 30 or 29.97; one with another rate needs this choice
    // extended.
    if (original.m_bVideo) {
      EXPECT_NE(text.find(L"<frame_rate>" + std::wstring(original.m_dFrameRate == 30 ? L"30.00" : L"29.97") +
                          L"</frame_rate>"),
                std::wstring::npos)
          << std::string(text.begin(), text.end());
    }
    std::wistringstream in(text);
    EncodingProfile back;
    std::wstring error;
    ASSERT_EQ(back.Read(in, error), S_OK);
    expect_same(original, back);
  }

  WindowedProfile windowed;
  SetWindowedDefaults(windowed, true, L"/tmp");
  // This profile type holds the rate as text, so it is compared as a string below, while the other
  // reader has to turn the same text into a double.
  windowed.frame_rate = L"29.97";
  std::wostringstream out;
  WriteProfileXml(out, windowed);
  EXPECT_NE(out.str().find(L"<frame_rate>29.97</frame_rate>"), std::wstring::npos);
  {
    std::wistringstream in(out.str());
    // Clearing the rate in the copy ensures that the value checked below was read from the XML and
    // not copied along.
    WindowedProfile back = windowed;
    back.frame_rate.clear();
    std::wstring warnings, failure;
    ASSERT_EQ(ReadProfileXml(in, back, warnings, failure, L"/tmp"), S_OK);
    EXPECT_EQ(back.frame_rate, L"29.97");
  }
  {
    std::wistringstream in(out.str());
    EncodingProfile console;
    std::wstring error;
    ASSERT_EQ(console.Read(in, error), S_OK);
    EXPECT_EQ(console.m_dFrameRate, 29.97);
  }

  // The checks' corrections, which the session log prints, too.
  EncodingProfile p;
  p.m_strDeviceVideo = L"Cam A";
  // Not a supported rate, so the check has to print both this value and its replacement, each with
  // a decimal separator that the locale could change.
  p.m_dFrameRate = 22.5;
  p.ValidateFrameRate();
  EXPECT_NE(p.m_strWarnings.find(L"Video frame rate 22.50 is not supported"), std::wstring::npos)
      << std::string(p.m_strWarnings.begin(), p.m_strWarnings.end());
  EXPECT_NE(p.m_strWarnings.find(L"frame rate 24.00."), std::wstring::npos);
}
