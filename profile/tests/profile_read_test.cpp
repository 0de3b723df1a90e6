/*
 * Feeds profile text from memory to EncodingProfile::Read and checks the result code, the error
 * text, the fields and the numbered warnings. The table from read_cases() is run row by row, with
 * a new EncodingProfile for each row; the tests after it cover defaults, repeated reads, very deep
 * nesting, numeric limits and corrections. The fixture installs FakeDevices first, because a new
 * profile already holds the device lists and the checks ask the source for frame sizes. Errors and
 * warnings are separate channels: an error text can come with S_OK, and a warning means that a
 * value was replaced or ignored and reading went on.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <sstream>

#include "fake_devices.h"
#include "profile/encoding_profile.h"
#include "profile/system.h"

namespace {

// The expected messages are compared whole, with spelling and final newline, so a change to the
// reader's wording has to be made here as well.
const std::wstring kNotAProfile = L"The file specified is not a valid Vantrel profile.\n";
const std::wstring kNotXml = L"The profile selected is not a vaild XML file.\n";
const std::wstring kCombination = L"The specified combination of video and audio format is not valid.\n";
const std::wstring kAudioFormat = L"The specified audio format is not valid.\n";
const std::wstring kRestartFormat = L"Incorrect Format of Automatic Restart Interval in profile.\n";
const std::wstring kRestartInvalid = L"Invalid Restart Interval in profile.\n";
const std::wstring kReconnect =
    L"Invalid Reconnect Interval: Reconnection will not be attempted in case of network loss.\n";
// Placed in the error string before a read. No expected message equals it, so finding it
// afterwards shows that Read did not write to the string.
const std::wstring kUntouched = L"<untouched>";

// Adds the root element that the reader demands. Cases about a wrong or unfinished root write
// their text by hand instead.
std::wstring profile(const std::wstring& body) { return L"<vantrel_profile>" + body + L"</vantrel_profile>"; }

// The error string goes in as well as out: its contents before the call are what a read without an
// error message leaves behind.
HRESULT read(EncodingProfile& p, const std::wstring& text, std::wstring& error) {
  std::wistringstream in(text);
  return p.Read(in, error);
}

// One row of the table: a profile text and what a new EncodingProfile must give back for it.
struct ReadCase {
  const char* what;
  std::wstring file;
  HRESULT result;
  std::wstring error;  // kUntouched: the caller's text stays as passed
  // May be null when the result and the error text say enough. It is run after a failed read too,
  // which lets a row check what a failure leaves behind.
  std::function<void(const EncodingProfile&)> check;
};

const std::vector<ReadCase>& read_cases() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<ReadCase> cases = {
      {"empty file", L"", E_FAIL, kNotAProfile, nullptr},
      {"text but no element", L"hello", E_FAIL, kNotAProfile, nullptr},
      {"another root name, even when well formed", L"<profile><capture></capture></profile>", E_FAIL, kNotAProfile,
       nullptr},
      {"root cut off before its end tag", L"<vantrel_profile><preset><name>x</name></preset>", E_FAIL, kNotXml,
       nullptr},
      {"NellyMoser with H.264 video",
       profile(L"<encode><video><format>H.264</format></video><audio><format>NellyMoser</format></audio></encode>"),
       E_FAIL, kCombination, nullptr},
      {"NellyMoser without video encoding is allowed",
       profile(L"<encode><audio><format>nellymoser</format><datarate>44</datarate></audio></encode>"), S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // The lower-case name matches, and the refusal in the row above does not apply because
         // this profile encodes no video.
         EXPECT_TRUE(p.m_bEncodeAudio);
         EXPECT_EQ(p.m_iAudioFormat, 1);
         EXPECT_EQ(p.m_iAudioDataRate, 44);
       }},
      {"aac with VP6 video",
       profile(L"<encode><video><format>vp6</format></video><audio><format>aac</format></audio></encode>"), E_FAIL,
       kCombination, nullptr},
      {"HE-AAC with the reset's VP6",
       profile(L"<encode><video></video><audio><format>HE-AAC</format></audio></encode>"), E_FAIL, kCombination,
       nullptr},
      {"trailing blank makes an unknown format", profile(L"<encode><audio><format>AAC </format></audio></encode>"),
       E_FAIL, kAudioFormat, nullptr},
      {"a failure keeps what was read before it",
       profile(L"<capture><video><frame_rate>25</frame_rate><size><width>640</width><height>480</height></size>"
               L"</video></capture><process><video><deinterlace></deinterlace></video></process>"
               L"<encode><video><format>H.264</format><datarate>900</datarate></video>"
               L"<audio><format>Vorbis</format></audio></encode>"),
       E_FAIL, kAudioFormat,
       [](const EncodingProfile& p) {
         // Sections read before the bad audio format keep their new values: Read does not roll
         // back, so after E_FAIL the object holds a partly loaded profile.
         EXPECT_EQ(p.m_dFrameRate, 25.0);
         EXPECT_EQ(p.m_iWidth, 640);
         EXPECT_TRUE(p.m_bDeinterlace);
         EXPECT_EQ(p.m_iVideoFormat, 1);
         EXPECT_EQ(p.m_iVideoDataRate, 900);
       }},
      {"restart 1 day 2 hours 3 minutes",
       profile(L"<restartinterval><days>1</days><hours>2</hours><minutes>3</minutes></restartinterval>"), S_OK,
       kUntouched,
       [](const EncodingProfile& p) {
         EXPECT_TRUE(p.m_bRestart);
         // 86400 + 7200 + 180 = 93780 seconds.
         EXPECT_EQ(p.m_restartSeconds, 86400 + 2 * 3600 + 3 * 60);
       }},
      {"restart with an empty hours element",
       profile(L"<restartinterval><days>1</days><hours></hours><minutes>30</minutes></restartinterval>"), S_OK,
       kUntouched, [](const EncodingProfile& p) { EXPECT_EQ(p.m_restartSeconds, 88200); }},
      {"restart hours of three digits",
       profile(L"<restartinterval><days>1</days><hours>123</hours><minutes>3</minutes></restartinterval>"), E_FAIL,
       kRestartInvalid, nullptr},
      {"restart days 100",
       profile(L"<restartinterval><days>100</days><hours>1</hours><minutes>3</minutes></restartinterval>"), E_FAIL,
       kRestartInvalid, nullptr},
      {"restart without minutes", profile(L"<restartinterval><days>1</days><hours>2</hours></restartinterval>"), E_FAIL,
       kRestartFormat, nullptr},
      {"missing takes precedence over bad",
       profile(L"<restartinterval><days>1</days><hours>123</hours></restartinterval>"), E_FAIL, kRestartFormat,
       nullptr},
      {"three empty restart children, as written for no restart, mean no restart",
       profile(L"<restartinterval><days></days><hours></hours><minutes></minutes></restartinterval>"), S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // Empty parts mean no restart when all three are empty, and days keeps -1, the mark for
         // not set. A single empty part counts as zero instead: 1 day, empty hours and 30 minutes
         // give 86400 + 1800 = 88200 in the row before.
         EXPECT_FALSE(p.m_bRestart);
         EXPECT_EQ(p.m_iRestartDays, -1);
         EXPECT_EQ(p.m_restartSeconds, 0);
       }},
      {"reconnect attempts 0 without interval",
       profile(L"<reconnectinterval><attempts>0</attempts></reconnectinterval>"), S_OK, kReconnect,
       [](const EncodingProfile& p) {
         // An unusable count is reported through the error string while the result stays S_OK and
         // reconnecting stays switched on. The interval that was not given is 5.
         EXPECT_TRUE(p.m_bReconnect);
         EXPECT_EQ(p.m_iReconnectAttempts, 0);
         EXPECT_EQ(p.m_iReconnectInterval, 5);
       }},
      {"reconnect without a limit",
       profile(L"<reconnectinterval><attempts></attempts><interval>10</interval></reconnectinterval>"), S_OK,
       kUntouched,
       [](const EncodingProfile& p) {
         EXPECT_TRUE(p.m_bReconnect);
         // -1 stands for no limit. It comes from an empty attempts element beside a filled
         // interval; when both are empty, reconnecting stays off, as a later row shows.
         EXPECT_EQ(p.m_iReconnectAttempts, -1);
         EXPECT_EQ(p.m_iReconnectInterval, 10);
       }},
      {"reconnect 3.5 reads as 3", profile(L"<reconnectinterval><attempts>3.5</attempts></reconnectinterval>"), S_OK,
       kUntouched, [](const EncodingProfile& p) { EXPECT_EQ(p.m_iReconnectAttempts, 3); }},
      {"reconnect attempts abc", profile(L"<reconnectinterval><attempts>abc</attempts></reconnectinterval>"), S_OK,
       kReconnect, [](const EncodingProfile& p) { EXPECT_EQ(p.m_iReconnectAttempts, 0); }},
      {"reconnect interval beyond 32 bits is invalid, not wrapped",
       profile(L"<reconnectinterval><interval>4294967301</interval></reconnectinterval>"), S_OK, kReconnect,
       [](const EncodingProfile& p) { EXPECT_EQ(p.m_iReconnectInterval, 0); }},
      {"two empty reconnect children mean not given",
       profile(L"<reconnectinterval><attempts></attempts><interval></interval></reconnectinterval>"), S_OK, kUntouched,
       [](const EncodingProfile& p) { EXPECT_FALSE(p.m_bReconnect); }},
      {"metadata: reserved, duplicate and empty keys rejected together",
       profile(L"<metadata><entry><key>duration</key><value>1</value></entry><entry><key>show</key><value>a</value>"
               L"</entry><other><key>x</key></other><entry><key>show</key><value>b</value></entry>"
               L"<entry><key></key><value>c</value></entry></metadata>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // ASSERT leaves the lambda here if the list is empty, before the next line indexes it.
         ASSERT_EQ(p.m_metadata.size(), 1u);
         // The first entry for a key wins, so the value is a and not b. The element called other
         // is not an entry and does not show up in the warning either.
         EXPECT_EQ(p.m_metadata[0], std::make_pair(std::wstring(L"show"), std::wstring(L"a")));
         // One warning gathers the rejected keys in file order, and the empty key appears as a
         // pair of quotes with nothing between them.
         EXPECT_EQ(p.m_strWarnings,
                   L"  1:Invalid metadata item/items  \"duration\",  \"show\",  \"\" given in profile. The metadata "
                   L"item/items is/are either blank or duplicate or standard metadata item. Ignoring these metadata "
                   L"items.\n");
       }},
      {"metadata keys compare exactly, reserved keys without case",
       profile(L"<metadata><entry><key>Title</key></entry><entry><key>title</key></entry><entry><key>Title</key>"
               L"</entry><entry><key>Width</key></entry></metadata>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // Title and title are two different keys and both stay. The second Title is a duplicate,
         // while Width is refused because reserved names match in any case.
         ASSERT_EQ(p.m_metadata.size(), 2u);
         EXPECT_EQ(p.m_metadata[1].first, L"title");
         EXPECT_NE(p.m_strWarnings.find(L" \"Title\",  \"Width\" given"), std::wstring::npos) << p.m_strWarnings;
       }},
      {"deinterlace without capture runs only the deinterlace check",
       profile(L"<process><video><deinterlace></deinterlace></video></process>"
               L"<encode><video><datarate>0</datarate></video></encode>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // The flag is read as true and then switched off by the check, which runs even though the
         // profile captures nothing.
         EXPECT_FALSE(p.m_bDeinterlace);
         EXPECT_EQ(p.m_iVideoDataRate, 0) << "no bit-rate check without capture";
         EXPECT_EQ(p.m_strWarnings,
                   L"  1:Deinterlace is not supported for selected video size. Proceeding without deinterlace.\n");
       }},
      {"empty video capture element: first device, reset size and rate", profile(L"<capture><video></video></capture>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // The element's presence alone switches video capture on. Its missing children leave the
         // first device and 320x240 at 15 frames a second, a size that Cam A offers, so there is
         // nothing to warn about.
         EXPECT_TRUE(p.m_bVideo);
         EXPECT_EQ(p.m_strDeviceVideo, L"Cam A");
         EXPECT_EQ(p.m_iCrossbarVideo, 0);
         EXPECT_EQ(p.m_dFrameRate, 15.0);
         EXPECT_EQ(p.m_iWidth, 320);
         EXPECT_EQ(p.m_iHeight, 240);
         EXPECT_EQ(p.m_strWarnings, L"");
       }},
      {"a width without a height takes neither",
       profile(L"<capture><video><size><width>640</width><height></height></size></video></capture>"), S_OK, kUntouched,
       [](const EncodingProfile& p) { EXPECT_EQ(p.m_iWidth, 320); }},
      {"device positions: 1.9 names the second device",
       profile(L"<capture><video><device>1.9</device></video><audio><device>1</device></audio></capture>"), S_OK,
       kUntouched,
       [](const EncodingProfile& p) {
         // Positions count from zero and the fraction is cut, so 1.9 becomes 1 and names the
         // second device.
         EXPECT_EQ(p.m_strDeviceVideo, L"Cam B");
         EXPECT_EQ(p.m_strDeviceAudio, L"DV Cam") << "DV video devices follow the audio devices";
       }},
      {"device -1 and positions past the end are names",
       profile(L"<capture><video><device>-1</device></video><audio><device>7</device></audio></capture>"
               L"<encode><video></video></encode>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // Neither -1 nor 7 is a position in the lists, so both are looked up as names, not found,
         // and replaced by the first device of their kind. The row has video encoding on; with
         // encoding off, an unknown video device makes the read fail, as a row near the end shows.
         EXPECT_EQ(p.m_strDeviceVideo, L"Cam A");
         EXPECT_EQ(p.m_strDeviceAudio, L"Mic");
         EXPECT_EQ(p.m_strWarnings,
                   L"  1:Video device in profile -1 is not connected to the system.\n    Changing to device Cam A.\n"
                   L"  2:Audio device in profile 7 is not connected to the system.\n    Changing to device Mic.\n");
       }},
      {"a device position beyond 32 bits is a name",
       profile(L"<capture><audio><device>4294967296</device></audio></capture>"), S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // 4294967296 is 2 to the power 32. Cut to 32 bits it would be 0 and would quietly select
         // Mic, so the warning is the proof that it was treated as a name.
         EXPECT_NE(p.m_strWarnings.find(L"profile 4294967296 is not"), std::wstring::npos);
       }},
      {"channels: exact 1 and PS, anything else stereo",
       profile(L"<capture><audio><channels>PS</channels><sample_rate>44100</sample_rate></audio></capture>"
               L"<encode><audio><format>HE-AAC</format><datarate>32</datarate></audio></encode>"),
       S_OK, kUntouched, [](const EncodingProfile& p) { EXPECT_EQ(p.m_iChannels, 3); }},
      {"channels ps is stereo",
       profile(L"<capture><audio><channels>ps</channels><sample_rate>44100</sample_rate></audio></capture>"
               L"<encode><audio><format>MP3</format><datarate>128</datarate></audio></encode>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // The match on PS is exact, unlike that of format names, so ps falls through to two
         // channels. The empty warning text shows that 128 kbps passes the check for 44100 Hz
         // stereo.
         EXPECT_EQ(p.m_iChannels, 2);
         EXPECT_EQ(p.m_strWarnings, L"");
       }},
      {"timecode burn ' 1' on, names any case, unknown row ignored",
       profile(
           L"<capture><timecode><burn> 1</burn><vertical_line_no>-5</vertical_line_no><frame_rate>29.97</frame_rate>"
           L"<row>Sideways</row><column>CENTER</column></timecode></capture>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // The element itself switches timecode on; burn is a separate flag. A leading blank
         // before the 1 is accepted, but the word true in the next row is not a number and leaves
         // it off.
         EXPECT_TRUE(p.m_bTimecode);
         EXPECT_TRUE(p.m_bBurnTimecode);
         EXPECT_EQ(p.m_iVerticalLineNo, -5);
         // The frame rate is kept as an integer, so 29.97 loses its fraction instead of being
         // rounded to 30.
         EXPECT_EQ(p.m_iTimecodeFrameRate, 29);
         // Sideways names no row and leaves row 0 in place without failing the read, while CENTER
         // is found regardless of case.
         EXPECT_EQ(p.m_timecodePosition.row(), 0);
         EXPECT_EQ(p.m_timecodePosition.column(), 1);
       }},
      {"timecode burn true is off", profile(L"<capture><timecode><burn>true</burn></timecode></capture>"), S_OK,
       kUntouched, [](const EncodingProfile& p) { EXPECT_FALSE(p.m_bBurnTimecode); }},
      {"resize width capped, negative read as its size",
       profile(L"<process><video><size><preserve_aspect>0</preserve_aspect><width>2500</width><height>-640</height>"
               L"</size><crop><top>150%</top><left>12abc</left></crop></video></process>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         EXPECT_TRUE(p.m_bResize);
         EXPECT_FALSE(p.m_bPreserveAspect);
         // 2500 is lowered to the cap of 2000 for the width.
         EXPECT_EQ(p.m_iResizeWidth, 2000);
         // Sizes and crops are read as absolute values, so -640 becomes 640.
         EXPECT_EQ(p.m_iResizeHeight, 640);
         // Reading stops at the first character that is not part of the number, so the percent
         // sign has no meaning here and 150% is plain 150.
         EXPECT_EQ(p.m_iCropTop, 150);
         EXPECT_EQ(p.m_iCropLeft, 12);
       }},
      {"numbers beyond 32 bits saturate with a warning",
       profile(L"<capture><timecode><vertical_line_no>4294967296</vertical_line_no></timecode></capture>"
               L"<process><video><crop><top>-2147483648</top></crop></video></process>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         EXPECT_EQ(p.m_iVerticalLineNo, 2147483647);
         // The absolute value of -2147483648 is one more than a signed 32-bit integer can hold, so
         // this saturates at the top just like the line number above.
         EXPECT_EQ(p.m_iCropTop, 2147483647);
         // The counter holds the number for the next warning and starts at 1, so 3 means that two
         // were given.
         EXPECT_EQ(p.m_iWarningCount, 3);
         EXPECT_NE(p.m_strWarnings.find(L"capture/timecode/vertical_line_no"), std::wstring::npos);
       }},
      {"format MPEG4 is H.264; level 1B; unknown profile warned",
       profile(L"<encode><video><format>MPEG4</format><advanced><profile>High</profile><level>1B</level></advanced>"
               L"</video></encode>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // MPEG4 is accepted as a second name for H.264, which is format 1.
         EXPECT_EQ(p.m_iVideoFormat, 1);
         EXPECT_EQ(p.m_h264Settings.level(), 1.6f);
         // High is not a known profile name, so 66, Baseline, is taken with a warning. The level
         // is judged separately and keeps its 1b.
         EXPECT_EQ(p.m_h264Settings.profile(), 66);
         EXPECT_EQ(p.m_strWarnings,
                   L"  1:The specified H.264 Encoder profile is not supported.\n    Taking the profile as Baseline.\n");
       }},
      {"unknown level becomes 3.1 with a warning",
       profile(L"<encode><video><format>H.264</format><advanced><profile>main</profile><level>6.0</level></advanced>"
               L"</video></encode>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // The unknown level is replaced while the valid profile name beside it still takes
         // effect.
         EXPECT_EQ(p.m_h264Settings.level(), 3.1f);
         EXPECT_EQ(p.m_h264Settings.profile(), 77);
         EXPECT_EQ(p.m_strWarnings,
                   L"  1:The specified H.264 Encoder level is not supported.\n    Taking the level as 3.1\n");
       }},
      {"H.264 profile with only VP6 options reads none of them",
       profile(L"<encode><video><format>H.264</format><advanced><quality>Best Quality - Lower Framerate</quality>"
               L"</advanced></video></encode>"),
       S_OK, kUntouched, [](const EncodingProfile& p) { EXPECT_EQ(p.m_vp6Options.quality(), 2); }},
      {"VP6 options by name, unknown names ignored",
       profile(L"<encode><video><format>VP6</format><advanced><keyframe_frequency>10 seconds</keyframe_frequency>"
               L"<quality>Great Quality</quality><noise_reduction>low</noise_reduction><cpu_usage>Low</cpu_usage>"
               L"</advanced></video></encode>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // Options are stored as numbers: 10 seconds is number 9 in the keyframe list.
         EXPECT_EQ(p.m_vp6Options.keyframe(), 9);
         // Great Quality is just part of a name, so the default 2 stays, and the read goes on to
         // the options after it.
         EXPECT_EQ(p.m_vp6Options.quality(), 2);
         EXPECT_EQ(p.m_vp6Options.noise_reduction(), 2);
         EXPECT_EQ(p.m_vp6Options.cpu_usage(), 1);
       }},
      {"rtmp without children, file path, URLs' scheme and host lower-cased",
       profile(L"<output><rtmp><backup_url>RTMP://Backup/Live</backup_url><stream>Show</stream></rtmp>"
               L"<file><path>C.zkt</path></file></output>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         // The rtmp element switches streaming on even without a url child, which leaves the
         // server URL empty.
         EXPECT_TRUE(p.m_bStreamToServer);
         EXPECT_EQ(p.m_strServerUrl, L"");
         // Scheme and host are lowered because their case carries no meaning. The path after the
         // host is kept, since a server may tell Live from live.
         EXPECT_EQ(p.m_strBackupUrl, L"rtmp://backup/Live");
         EXPECT_EQ(p.m_strStreamName, L"Show");
         EXPECT_TRUE(p.m_bSaveToFile);
         EXPECT_EQ(p.m_strFilePath, L"C.zkt");
       }},
      {"server URLs keep the case of their application and stream path",
       profile(L"<output><rtmp><url>RTMPT://Media.Example.COM:1935/Live/Main?Key=AB</url>"
               L"<backup_url>Backup.Host</backup_url></rtmp></output>"),
       S_OK, kUntouched,
       [](const EncodingProfile& p) {
         EXPECT_EQ(p.m_strServerUrl, L"rtmpt://media.example.com:1935/Live/Main?Key=AB");
         // With no scheme in front, the text is still taken as starting with a host and is
         // lowered.
         EXPECT_EQ(p.m_strBackupUrl, L"backup.host");
       }},
      {"no preview element leaves all panes on", profile(L""), S_OK, kUntouched,
       [](const EncodingProfile& p) { EXPECT_TRUE(p.m_bPreviewInput && p.m_bPreviewOutput && p.m_bPreviewAudio); }},
      {"a preview element switches no pane off", profile(L"<preview><video><input></input></video></preview>"), S_OK,
       kUntouched,
       [](const EncodingProfile& p) {
         // Naming the input pane neither switches it on nor the others off: the three flags come
         // out as they do without a preview element.
         EXPECT_TRUE(p.m_bPreviewInput);
         EXPECT_EQ(p.m_iInputZoom, 0);
         EXPECT_TRUE(p.m_bPreviewOutput);
         EXPECT_TRUE(p.m_bPreviewAudio);
       }},
      {"an empty preview element leaves all panes on", profile(L"<preview></preview>"), S_OK, kUntouched,
       [](const EncodingProfile& p) { EXPECT_TRUE(p.m_bPreviewInput && p.m_bPreviewOutput && p.m_bPreviewAudio); }},
      {"log level and directory", profile(L"<log><level>-3</level><directory>/var/log/x</directory></log>"), S_OK,
       kUntouched,
       [](const EncodingProfile& p) {
         // The level is read as a signed number and held as written, with no lower limit at zero.
         EXPECT_EQ(p.m_iLogLevel, -3);
         EXPECT_EQ(p.m_strLogDirectory, L"/var/log/x");
       }},
      {"misnamed device with encoding off: no frame sizes to take",
       profile(L"<capture><video><device>Nope</device></video></capture>"), E_FAIL,
       L"Unexpected problem encountered. Video sizes provided by the device not supported.", nullptr},
      {"a known device without any frame size", profile(L"<capture><video><device>Cam C</device></video></capture>"),
       E_FAIL, L"Unexpected problem encountered. Video sizes provided by the device not supported.", nullptr},
  };
  return cases;
}

// Gives each test its own FakeDevices, so changes to the tables end with the test and the former
// device source is put back.
class ProfileRead : public ::testing::Test {
 protected:
  FakeDevices devices;
  // Runs before the test body, so a profile built there already sees DV Cam. The device gets no
  // entry in sizes, and so a probe of it fails.
  void SetUp() override { devices.video.push_back(L"DV Cam"), devices.dv.insert(L"DV Cam"); }
};

TEST_F(ProfileRead, CasesTable) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.what);
    // A new object for each row: Read builds on what the object already holds, so a shared one
    // would carry metadata, warnings and settings into the next row.
    EncodingProfile p;
    std::wstring error = kUntouched;
    EXPECT_EQ(read(p, c.file, error), c.result);
    EXPECT_EQ(error, c.error);
    // Calling an empty std::function throws, hence the test before the call.
    if (c.check) c.check(p);
  }
}

// A new object and one after Reset() differ: the audio format goes from 1 to 0, the audio bit rate
// from 30 to 48 and the video bit rate from 30 to 200. Code that relies on a default must know
// which of the two it has.
TEST_F(ProfileRead, FreshAndResetDefaults) {
  EncodingProfile p;
  int w, h;
  p.GetFrameSize(w, h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(p.m_dFrameRate, 15.0);
  EXPECT_EQ(p.GetSampleRate(), 22050);
  EXPECT_EQ(p.m_iChannels, 1);
  EXPECT_EQ(p.m_iAudioFormat, 1);
  EXPECT_EQ(p.m_iAudioDataRate, 30);
  EXPECT_EQ(p.m_iVideoDataRate, 30);
  EXPECT_EQ(p.m_h264Settings.level(), 3.1f);
  EXPECT_EQ(p.m_h264Settings.profile(), 66);
  EXPECT_FALSE(p.m_bStreamToServer || p.m_bSaveToFile);
  // The lists are filled without a read. DV Cam stands in both, since a DV video device is also
  // offered for sound, after the plain audio devices.
  EXPECT_EQ(p.m_videoDevices, (std::vector<std::wstring>{L"Cam A", L"Cam B", L"Cam C", L"DV Cam"}));
  EXPECT_EQ(p.m_audioDevices, (std::vector<std::wstring>{L"Mic", L"DV Cam"}));

  // These three are set first to show what Reset() leaves alone: metadata, the log directory and
  // the restart parts survive it.
  p.m_metadata.emplace_back(L"k", L"v");
  p.m_strLogDirectory = L"/logs";
  p.m_iRestartDays = 1;
  p.Reset();
  EXPECT_EQ(p.m_iAudioFormat, 0);
  EXPECT_EQ(p.m_iAudioDataRate, 48);
  EXPECT_EQ(p.m_iVideoDataRate, 200);
  EXPECT_EQ(p.m_iInputVolume, 75);
  EXPECT_EQ(p.m_strServerUrl, kDefaultServerUrl);
  EXPECT_EQ(p.m_strStreamName, L"livestream");
  EXPECT_EQ(p.m_strFilePath, L"sample.zkt");
  EXPECT_TRUE(p.m_bPreviewInput && p.m_bPreviewOutput && p.m_bPreviewAudio);
  EXPECT_EQ(p.m_iResizeWidth, 0);
  EXPECT_TRUE(p.m_bPreserveAspect);
  EXPECT_EQ(p.m_metadata.size(), 1u);
  EXPECT_EQ(p.m_strLogDirectory, L"/logs");
  EXPECT_EQ(p.m_iRestartDays, 1);
}

TEST_F(ProfileRead, WarningsNumberAcrossCallsAndSkipEmptyText) {
  EncodingProfile p;
  p.AddWarning(L"x");
  // Empty text adds no line and uses no number, so y gets 2 and the counter ends at 3.
  p.AddWarning(L"");
  p.AddWarningString(L"y");
  EXPECT_EQ(p.m_strWarnings, L"  1:x\n  2:y\n");
  EXPECT_EQ(p.m_iWarningCount, 3);
}

// Read does not clear the object. What the first file set for metadata and logging holds against
// the second, and warnings go on being added to the same text.
TEST_F(ProfileRead, SecondReadBuildsOnTheFirst) {
  const std::wstring file = profile(
      L"<metadata><entry><key>show</key><value>a</value></entry></metadata>"
      L"<log><level>100</level><directory>/first</directory></log>"
      L"<encode><video><format>H.264</format><advanced><level>9</level></advanced></video></encode>");
  EncodingProfile p;
  std::wstring error;
  // Level 9 is unknown and gives warning 1, which is why the second read starts at 2.
  ASSERT_EQ(read(p, file, error), S_OK);
  const std::wstring second = profile(
      L"<metadata><entry><key>show</key><value>b</value></entry></metadata>"
      L"<log><level>0</level><directory>/second</directory></log>");
  ASSERT_EQ(read(p, second, error), S_OK);
  // The key from the first read makes the second show a duplicate.
  EXPECT_EQ(p.m_metadata.size(), 1u);
  // A log directory and level that are already set are not replaced by a later file.
  EXPECT_EQ(p.m_strLogDirectory, L"/first");
  EXPECT_EQ(p.m_iLogLevel, 100);
  EXPECT_NE(p.m_strWarnings.find(L"  2:Invalid metadata item/items  \"show\""), std::wstring::npos) << p.m_strWarnings;
}

TEST_F(ProfileRead, RestartSetBeforeReadingWins) {
  EncodingProfile p;
  // With a restart interval already in place, the file's element is passed over. Its days of abc
  // and its missing parts would otherwise be refused as a bad format.
  p.m_iRestartDays = 0, p.m_iRestartHours = 1, p.m_iRestartMinutes = 0;
  std::wstring error;
  EXPECT_EQ(read(p, profile(L"<restartinterval><days>abc</days></restartinterval>"), error), S_OK);
  EXPECT_TRUE(p.m_bRestart);
  EXPECT_EQ(p.m_iRestartHours, 1);
}

// One level of recursion per element would use up the stack at this depth, so this guards the
// parsing, the walk over the tree and its release.
TEST_F(ProfileRead, DeeplyNestedProfileReadsWithoutCrashing) {
  std::wstring inner;
  for (int i = 0; i < 100000; ++i) inner += L"<x>";
  for (int i = 0; i < 100000; ++i) inner += L"</x>";
  EncodingProfile p;
  std::wstring error;
  // Unknown elements inside metadata are ignored, whatever their depth.
  EXPECT_EQ(read(p, profile(L"<metadata>" + inner + L"</metadata>"), error), S_OK);
  // Here the inner elements are closed but capture is not, so the end tag of the root does not fit
  // and the text is refused as XML.
  EXPECT_EQ(read(p, profile(L"<capture>" + inner), error), E_FAIL);
  EXPECT_EQ(error, kNotXml);
}

// Every numeric limit the reader and its checks hold a profile to, read at the limit, one step
// inside it and one step past it: a value at or inside a limit is taken as written without a
// word; a value past it is corrected, and the correction is said (warnings) or the profile
// refused (error), exactly once.
TEST_F(ProfileRead, LimitsAtJustInsideAndJustPast) {
  using Field = int64_t (*)(const EncodingProfile&);
  // These lambdas capture nothing, so they convert to the plain function pointer Field. The wide
  // return type lets one table column hold the expected value of fields of different types.
  const Field crop_top = [](const EncodingProfile& p) -> int64_t { return p.m_iCropTop; };
  const Field line = [](const EncodingProfile& p) -> int64_t { return p.m_iVerticalLineNo; };
  const Field resize_width = [](const EncodingProfile& p) -> int64_t { return p.m_iResizeWidth; };
  const Field restart = [](const EncodingProfile& p) -> int64_t { return p.m_restartSeconds; };
  const Field attempts = [](const EncodingProfile& p) -> int64_t { return p.m_iReconnectAttempts; };
  // The level as tenths (1b is 16), and the video bit rate.
  const Field level = [](const EncodingProfile& p) -> int64_t {
    // Adding 0.5 rounds to the nearest whole number. Without it, a product that lands just below
    // 31 would be cut to 30.
    return static_cast<int64_t>(p.m_h264Settings.level() * 10.0f + 0.5f);
  };
  const Field kbps = [](const EncodingProfile& p) -> int64_t { return p.m_iVideoDataRate; };
  auto crop = [](const std::wstring& v) {
    return profile(L"<process><video><crop><top>" + v + L"</top></crop></video></process>");
  };
  auto timecode = [](const std::wstring& v) {
    return profile(L"<capture><timecode><vertical_line_no>" + v + L"</vertical_line_no></timecode></capture>");
  };
  auto resize = [](const std::wstring& v) {
    return profile(L"<process><video><size><width>" + v + L"</width></size></video></process>");
  };
  auto hours = [](const std::wstring& v) {
    // Days and minutes are zero, so the total is the hours times 3600 and nothing else can cause a
    // refusal.
    return profile(L"<restartinterval><days>0</days><hours>" + v + L"</hours><minutes>0</minutes></restartinterval>");
  };
  auto reconnect = [](const std::wstring& v) {
    // The interval is a valid 5, so a reconnect message can come from the attempts alone.
    return profile(L"<reconnectinterval><attempts>" + v + L"</attempts><interval>5</interval></reconnectinterval>");
  };
  // An H.264 session from a 1280x720 camera, its picture resized to w x h, at `fps`.
  auto h264 = [](const wchar_t* level, int w, int h, const wchar_t* fps, int kbps_value = 300) {
    // Cam A offers 1280x720, so the capture size causes no warning of its own. The level check
    // then looks at the resized picture, and preserve_aspect is 0 so that its height is the one
    // written here.
    return profile(L"<capture><video><device>Cam A</device><frame_rate>" + std::wstring(fps) +
                   L"</frame_rate><size><width>1280</width><height>720</height></size></video></capture>"
                   L"<process><video><size><preserve_aspect>0</preserve_aspect><width>" +
                   std::to_wstring(w) + L"</width><height>" + std::to_wstring(h) +
                   L"</height></size></video></process><encode><video><format>H.264</format><datarate>" +
                   std::to_wstring(kbps_value) + L"</datarate><advanced><profile>Baseline</profile><level>" + level +
                   L"</level></advanced></video></encode>");
  };
  auto range = [](const wchar_t* text, const wchar_t* path, const wchar_t* taken) {
    // Starts with number 1 because a row expects at most one warning on a new profile. The helpers
    // below rely on the same.
    return std::wstring(L"  1:The value ") + text + L" of " + path + L" in profile is out of range.\n    Taking " +
           taken + L".\n";
  };
  auto raised = [](const wchar_t* to) {
    return std::wstring(
               L"  1:The frame size and frame rate combination is not supported for current H.264 level.\n    "
               L"Taking nearest level that supports given Video size and FPS which is ") +
           to + L" .\n";
  };
  auto rate = [](int asked) {
    return L"  1:Video bit rate " + std::to_wstring(asked) +
           L" kbps is not supported for current H.264 profile and level.\n    Taking default supported bit rate 500 "
           L"kbps.\n";
  };
  // One limit probe: a profile, the field it aims at, and the value and messages expected. The
  // last two members have defaults, so rows for a read without an error can leave them out.
  struct Case {
    const char* what;
    std::wstring file;
    Field field;
    int64_t want;
    std::wstring warnings;            // empty: none at all
    std::wstring error = kUntouched;  // what the error text becomes
    HRESULT result = S_OK;
  };
  const wchar_t* top = L"process/video/crop/top";
  const wchar_t* vline = L"capture/timecode/vertical_line_no";
  // The level rows count 16x16 macroblocks, rounding up. 720x576 is 45 x 36 = 1620, and 40500 a
  // second at 25 frames, the limits of 3.0; a height of 592 makes 45 x 37 = 1665 and needs 3.1. A
  // width of 1281 needs 81 columns, 81 x 45 = 3645, past the 3600 of 3.1. For 2.2 the rate
  // decides: 720x480 at 15 is 1350 x 15 = 20250, the limit, and a height of 496 gives 20925.
  const Case cases[] = {
      // Integers (absolute values) and signed integers: the signed 32-bit range.
      {"integer one below the top", crop(L"2147483646"), crop_top, 2147483646, L""},
      {"integer at the top", crop(L"2147483647"), crop_top, 2147483647, L""},
      {"integer one past the top", crop(L"2147483648"), crop_top, 2147483647, range(L"2147483648", top, L"2147483647")},
      {"integer whose absolute value is the top", crop(L"-2147483647"), crop_top, 2147483647, L""},
      {"integer whose absolute value is one past the top", crop(L"-2147483648"), crop_top, 2147483647,
       range(L"-2147483648", top, L"2147483647")},
      {"signed integer at the top", timecode(L"2147483647"), line, 2147483647, L""},
      {"signed integer one past the top", timecode(L"2147483648"), line, 2147483647,
       range(L"2147483648", vline, L"2147483647")},
      {"signed integer one above the bottom", timecode(L"-2147483647"), line, -2147483647, L""},
      {"signed integer at the bottom", timecode(L"-2147483648"), line, -2147483647 - 1, L""},
      {"signed integer one past the bottom", timecode(L"-2147483649"), line, -2147483647 - 1,
       range(L"-2147483649", vline, L"-2147483648")},
      // The resize cap: lowered to it without a word.
      {"resize width one below its cap", resize(L"1999"), resize_width, 1999, L""},
      {"resize width at its cap", resize(L"2000"), resize_width, 2000, L""},
      {"resize width one past its cap", resize(L"2001"), resize_width, 2000, L""},
      // Restart parts: two digits at most.
      {"restart hours at two digits", hours(L"99"), restart, 99 * 3600, L""},
      {"restart hours at three digits", hours(L"100"), restart, 0, L"", kRestartInvalid, E_FAIL},
      // Reconnection attempts: above 0, within the signed 32-bit range.
      {"one reconnection attempt", reconnect(L"1"), attempts, 1, L""},
      {"no reconnection attempt", reconnect(L"0"), attempts, 0, L"", kReconnect},
      {"reconnection attempts at the top", reconnect(L"2147483647"), attempts, 2147483647, L""},
      {"reconnection attempts one past the top", reconnect(L"2147483648"), attempts, 0, L"", kReconnect},
      // The H.264 level table: frame size (macroblocks) and macroblock rate.
      {"3.0: frame size and rate at both limits", h264(L"3.0", 720, 576, L"25"), level, 30, L""},
      {"3.0: a macroblock row past its frame size", h264(L"3.0", 720, 592, L"25"), level, 31, raised(L"3.1")},
      {"3.1: 720p30 at both limits", h264(L"3.1", 1280, 720, L"30"), level, 31, L""},
      {"3.1: a macroblock column inside", h264(L"3.1", 1264, 720, L"30"), level, 31, L""},
      {"3.1: one pixel past 720p needs a column more", h264(L"3.1", 1281, 720, L"30"), level, 32, raised(L"3.2")},
      {"2.2: a macroblock rate at its limit", h264(L"2.2", 720, 480, L"15"), level, 22, L""},
      {"2.2: a macroblock row inside its rate", h264(L"2.2", 720, 464, L"15"), level, 22, L""},
      {"2.2: a macroblock row past its rate", h264(L"2.2", 720, 496, L"15"), level, 30, raised(L"3.0")},
      // The H.264 bit-rate table, Baseline 3.1: 1 to 14000 kbps.
      {"3.1's bit rate at its top", h264(L"3.1", 640, 360, L"30", 14000), kbps, 14000, L""},
      {"3.1's bit rate one below its top", h264(L"3.1", 640, 360, L"30", 13999), kbps, 13999, L""},
      {"3.1's bit rate one past its top", h264(L"3.1", 640, 360, L"30", 14001), kbps, 500, rate(14001)},
      {"3.1's bit rate at its bottom", h264(L"3.1", 640, 360, L"30", 1), kbps, 1, L""},
      {"3.1's bit rate one past its bottom", h264(L"3.1", 640, 360, L"30", 0), kbps, 500, rate(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncodingProfile p;
    std::wstring error = kUntouched;
    // Ends the whole test at the first wrong result, since the field and the warnings of such a
    // read would say little.
    ASSERT_EQ(read(p, c.file, error), c.result) << error;
    EXPECT_EQ(c.field(p), c.want);
    EXPECT_EQ(p.m_strWarnings, c.warnings);
    // The counter starts at 1, so 2 proves that a correction was reported once and not repeated by
    // a later check.
    EXPECT_EQ(p.m_iWarningCount, c.warnings.empty() ? 1 : 2) << "the number the next warning gets";
    EXPECT_EQ(error, c.error);
  }
}

// The rule behind the restart parts: up to two digits and nothing else. Empty text passes, which
// is how an empty hours element can count as zero, while -1 fails although it has just two
// characters.
TEST_F(ProfileRead, IsShortNumber) {
  const std::pair<const wchar_t*, bool> cases[] = {{L"", true},     {L"7", true},   {L"07", true},
                                                   {L"100", false}, {L"1a", false}, {L"-1", false}};
  for (auto [text, want] : cases) EXPECT_EQ(EncodingProfile::IsShortNumber(text), want) << text;
}

// One profile that breaks four limits at once, to show that the checks go on after a correction
// and how they differ: sizes, frame rates and audio bit rates move to a near supported value,
// while the video bit rate falls back to a fixed default.
TEST_F(ProfileRead, ChecksRunOnCaptureSwitchesAndCorrect) {
  EncodingProfile p;
  std::wstring error;
  ASSERT_EQ(
      read(p,
           profile(L"<capture><video><device>Cam A</device><frame_rate>22</frame_rate><size><width>700</width>"
                   L"<height>500</height></size></video><audio><channels>2</channels><sample_rate>44100</sample_rate>"
                   L"</audio></capture><encode><video><datarate>30000</datarate></video>"
                   L"<audio><format>MP3</format><datarate>208</datarate></audio></encode>"),
           error),
      S_OK);
  // Of Cam A's four sizes, 640x480 is the nearest to 700x500; 720x576 is closer in width but 76
  // lines away in height.
  EXPECT_EQ(p.m_iWidth, 640);
  EXPECT_EQ(p.m_iHeight, 480);
  EXPECT_EQ(p.m_dFrameRate, 24.0);
  // 30000 is not lowered to the highest rate allowed but replaced by the default of 500.
  EXPECT_EQ(p.m_iVideoDataRate, 500);
  // In the MP3 list of bit rates, 208 lies midway between 192 and 224, and the higher one is
  // taken.
  EXPECT_EQ(p.m_iAudioDataRate, 224);
  // The numbers also fix the order of the checks: frame size, frame rate, video bit rate, audio
  // bit rate.
  EXPECT_EQ(
      p.m_strWarnings,
      L"  1:Video frame size 700x500 is not supported by video device.\n    Taking nearest supported video frame "
      L"size 640x480.\n"
      L"  2:Video frame rate 22.00 is not supported by video device.\n    Taking nearest supported frame rate "
      L"24.00.\n"
      L"  3:Video bit rate 30000 kbps is not supported by VP6 video codec.\n    Taking default supported bit rate "
      L"500 kbps.\n"
      L"  4:Audio bit rate 208 kbps is not supported by selected sample rate.\n    Taking nearest supported bitrate "
      L"224 kbps.\n");
}

// The decimal form is digits with a point and an exponent: the words that a C library's number
// reader also takes for infinity and not-a-number read as no number (0).
TEST_F(ProfileRead, DecimalFieldsTakeNoInfinityOrNotANumber) {
  // Covers both signs, a leading blank, mixed case, the form of nan with brackets and a word that
  // merely begins with inf.
  for (const wchar_t* text : {L"inf", L"INF", L"-inf", L"+infinity", L" nan", L"NaN(1)", L"infinite"}) {
    // The narrow copy converts character by character, which is enough for these plain ASCII
    // words.
    SCOPED_TRACE(std::string(text, text + std::wcslen(text)));
    // Tested on the helper first and then through a whole read, so a failure tells whether the
    // parsing or its use by the reader has changed.
    EXPECT_EQ(vtl::text_to_double(text), 0.0);
    EncodingProfile p;
    std::wstring error;
    ASSERT_EQ(read(p,
                   profile(L"<capture><video><device>Cam A</device><frame_rate>" + std::wstring(text) +
                           L"</frame_rate><size><width>640</width><height>480</height></size></video></capture>"),
                   error),
              S_OK);
    // The 0 that comes back counts as an invalid frame rate, so the default is taken. An infinity
    // or not-a-number let through here would reach the search for the nearest rate, where
    // comparisons with it give no useful answer.
    EXPECT_EQ(p.m_strWarnings,
              L"  1:Invalid video frame rate 0.00 in profile.\n    Taking default frame rate 15.00.\n");
    EXPECT_EQ(p.m_dFrameRate, 15.0);
  }
}

}  // namespace
