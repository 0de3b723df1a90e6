// The windowed front end's reader and writer of the profile file: what they take and leave, and
// that both programs read the video format text by one rule.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_devices.h"
#include "profile/encoding_profile.h"
#include "profile/windowed_profile.h"

namespace {

// What one read leaves behind, kept together so that a test can look at the result code, the
// profile and both message texts after the call.
struct Read {
  HRESULT hr;
  WindowedProfile p;
  std::wstring warnings, failure;
};

// Wraps the body in the root element the reader expects and reads over a copy of start, so a field
// the reader leaves alone shows its starting value. The last argument is the log folder the
// profile gets when the body names none or names an empty one.
Read ReadText(const std::wstring& body, const WindowedProfile& start = WindowedProfile()) {
  Read r{S_OK, start, L"", L""};
  std::wistringstream in(L"<vantrel_profile>" + body + L"</vantrel_profile>");
  r.hr = ReadProfileXml(in, r.p, r.warnings, r.failure, L"/default/logs");
  return r;
}

// Covers a foreign root and a text cut off inside an element, each with its own failure text. The
// cut text already holds the name x, so comparing the whole profile with start shows that nothing
// read before the failure leaks out.
TEST(WindowedProfileRead, RefusesWhatIsNoProfileAndChangesNothing) {
  WindowedProfile start;
  start.preset_name = L"kept";
  start.video = true;
  for (const auto& [text, failure] : {std::pair{L"<other></other>", kNotAWindowedProfile},
                                      std::pair{L"<vantrel_profile><preset><name>x</name>", kNotWellFormedProfile}}) {
    WindowedProfile p = start;
    // Warnings hold text beforehand because a refused read must neither clear nor extend what the
    // caller has gathered.
    std::wstring warnings = L"earlier;", why;
    std::wistringstream in(text);
    EXPECT_EQ(ReadProfileXml(in, p, warnings, why, L"/l"), E_FAIL);
    EXPECT_EQ(why, failure);
    EXPECT_EQ(p, start);
    EXPECT_EQ(warnings, L"earlier;");
  }
}

// A body with only a name separates two groups of fields. The switches for video, audio, timecode
// and reconnection are cleared although start has them on, while the quality, the timecode line
// and the restart settings come through unchanged.
TEST(WindowedProfileRead, StartsFromTheDefaultsSwitchedOffAndKeepsTheControllersOwnSettings) {
  WindowedProfile start;
  start.video = start.audio = start.timecode = true;
  start.vp6_quality = 4;
  start.timecode_line = 20;
  start.restart = true;
  start.restart_minutes = 5;
  start.reconnect = true;
  const Read r = ReadText(L"<preset><name>n</name></preset>", start);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_FALSE(r.p.video);
  EXPECT_FALSE(r.p.audio);
  EXPECT_FALSE(r.p.timecode);
  EXPECT_FALSE(r.p.reconnect);  // every read clears it
  EXPECT_EQ(r.p.video_codec, L"VP6");
  EXPECT_EQ(r.p.audio_format, L"Mp3");
  EXPECT_EQ(r.p.video_size, L"320x240");
  EXPECT_EQ(r.p.log_folder, L"/default/logs");
  EXPECT_EQ(r.p.vp6_quality, 4);
  EXPECT_EQ(r.p.timecode_line, 20);
  EXPECT_TRUE(r.p.restart);
  EXPECT_EQ(r.p.restart_minutes, 5);
}

// The page keeps the format text as written; the advanced options are looked up in the H.264
// lists only for "H.264" (any letter case), in the VP6 lists for any other text.
TEST(WindowedProfileRead, TheFormatTextStaysAsWritten) {
  FakeDevices devices;
  const struct {
    const wchar_t* format;
    bool h264_lists;
  } cases[] = {{L"H264", false},     {L"h.264", true}, {L"H.264", true},
               {L"anything", false}, {L"vp6", false},  {L"VP6", false}};
  for (const auto& [format, h264] : cases) {
    SCOPED_TRACE(testing::Message() << std::string(format, format + wcslen(format)));
    // The body gives a profile, a level and a quality in each case, so only the format text
    // decides which of them are looked up and which are passed over.
    const std::wstring body = std::wstring(L"<capture><video><device>Cam A</device></video></capture>") +
                              L"<encode><video><format>" + format +
                              L"</format><advanced><profile>Main</profile><level>3.0</level>"
                              L"<quality>Best Quality - Lower Framerate</quality></advanced></video></encode>";
    const Read r = ReadText(body);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.p.video_codec, format);
    // The writer keeps the text and chooses the advanced elements by the same rule.
    std::wostringstream written;
    WriteProfileXml(written, r.p);
    EXPECT_NE(written.str().find(std::wstring(L"<format>") + format + L"</format>"), std::wstring::npos);
    EXPECT_EQ(written.str().find(L"<level>") != std::wstring::npos, h264);
    // These numbers are positions in the option lists: Main is 1 and 3.0 is 8 for H.264, and the
    // quality text is 0 for VP6. The other value on each line is what stays when the element is
    // not looked up, so "H264" without the dot gives 0, 9 and 0.
    EXPECT_EQ(r.p.h264_profile, h264 ? 1 : 0);
    EXPECT_EQ(r.p.h264_level, h264 ? 8 : 9);
    EXPECT_EQ(r.p.vp6_quality, h264 ? 2 : 0);
  }
}

// One body gathers many lenient readings, and the empty warnings text shows that none of them is
// reported. A value is corrected or defaulted silently here, unlike the buffer size, metadata and
// reconnection cases below.
TEST(WindowedProfileRead, TakesTheTextsThePageShows) {
  FakeDevices devices;
  const Read r = ReadText(
      L"<capture><video><device>1</device><frame_rate>29.97</frame_rate><size><width>-640</width><height>480</height>"
      L"</size><crossbar_input>2</crossbar_input></video>"
      L"<audio><device>0</device><sample_rate> 8000</sample_rate><channels>PS</channels><input_volume>40</input_volume>"
      L"</audio><timecode><burn>1</burn><row>top</row><column>Nowhere</column></timecode></capture>"
      L"<process><video><crop><left>8</left><top></top></crop><size><width>5000</width><height>100</height></size>"
      L"</video></process>"
      L"<encode><video><format>H.264</format><datarate>10000 </datarate></video>"
      L"<audio><format>NellyMoser</format><datarate>16</datarate></audio></encode>"
      L"<restartinterval><minutes>90</minutes></restartinterval>"
      L"<output><rtmp><url>RTMP://Host/Live</url><stream>s</stream></rtmp></output>"
      L"<preview><video><input></input></video></preview>"
      L"<log><level>0</level><directory></directory></log>");
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.warnings, L"");
  EXPECT_TRUE(r.p.video);
  EXPECT_EQ(r.p.video_device, L"Cam B");  // a position names the device
  EXPECT_EQ(r.p.frame_rate, L"29.97");
  // The sign of the width is dropped: -640 and 480 give 640x480.
  EXPECT_EQ(r.p.video_size, L"640x480");
  EXPECT_EQ(r.p.crossbar_video, 2);
  EXPECT_EQ(r.p.audio_device, L"Mic");
  // The channel count may be a word, and PS reads as 2.
  EXPECT_EQ(r.p.channels, 2);
  EXPECT_EQ(r.p.input_volume, 40);
  EXPECT_EQ(r.p.timecode_burn, 1);
  // Row and column are stored as list positions. The word top is found in lower case as 2, and a
  // column text that is not in the list falls to 0.
  EXPECT_EQ(r.p.timecode_row, 2);
  EXPECT_EQ(r.p.timecode_column, 0);
  EXPECT_TRUE(r.p.crop);
  EXPECT_EQ(r.p.crop_left, 8);
  EXPECT_TRUE(r.p.resize);
  // The width is brought down to the upper limit, 5000 to 2000, while 100 is within range and
  // stays.
  EXPECT_EQ(r.p.resize_width, 2000);
  EXPECT_EQ(r.p.resize_height, 100);
  EXPECT_FALSE(r.p.deinterlace);
  EXPECT_EQ(r.p.audio_format, L"NellyMoser");  // no combination check in the window
  EXPECT_TRUE(r.p.restart);
  // The minutes are not carried over into other fields: 90 stays 90, and the absent days read as
  // 0.
  EXPECT_EQ(r.p.restart_days, 0);
  EXPECT_EQ(r.p.restart_minutes, 90);
  EXPECT_EQ(r.p.server_url, L"RTMP://Host/Live");  // as it stands
  // An empty input element is enough to switch the pane on, with its zoom at 0.
  EXPECT_TRUE(r.p.preview_input);
  EXPECT_EQ(r.p.input_zoom, 0);
  EXPECT_FALSE(r.p.save_log);
  EXPECT_EQ(r.p.log_folder, L"/default/logs");
}

// The dropframe element alone switches the adjustment on, even when empty. Without it a buffer
// size of 9 is ignored without a word; with it 9 is out of range, becomes 1 and is reported, while
// 4 is taken as it is and a missing size reads as 0.
TEST(WindowedProfileRead, AutoAdjustOnlyWithDropFrame) {
  struct Case {
    const wchar_t* body;
    bool on;
    int size;
    bool warned;
  };
  for (const Case& c : {Case{L"<maxbuffersize>9</maxbuffersize>", false, 0, false},
                        Case{L"<maxbuffersize>9</maxbuffersize><dropframe></dropframe>", true, 1, true},
                        Case{L"<maxbuffersize>4</maxbuffersize><dropframe></dropframe>", true, 4, false},
                        Case{L"<dropframe></dropframe>", true, 0, false}}) {
    const Read r = ReadText(std::wstring(L"<encode><video><autoadjust>") + c.body + L"</autoadjust></video></encode>");
    EXPECT_EQ(r.p.auto_adjust, c.on);
    EXPECT_EQ(r.p.autoadjust_drop_frame, c.on);
    EXPECT_EQ(r.p.autoadjust_max_buffer, c.size);
    EXPECT_EQ(r.warnings.find(L"MaxBufferSize") != std::wstring::npos, c.warned);
  }
}

// Keys are compared without regard to letter case, so TITLE is refused as a repeat of Title and
// the first value, t, stays. The key duration and the empty key are refused too, and an element
// other than entry is passed over.
TEST(WindowedProfileRead, MetadataKeysAreCheckedAndOrderedLikeTheEditor) {
  const Read r = ReadText(
      L"<metadata><entry><key>b</key><value>2</value></entry><entry><key>Title</key><value>t</value></entry>"
      L"<entry><key>TITLE</key><value>u</value></entry><entry><key>duration</key><value>1</value></entry>"
      L"<entry><key></key><value>e</value></entry><entry><key>A</key><value>1</value></entry>"
      L"<other><key>x</key></other></metadata>");
  using Items = std::vector<std::pair<std::wstring, std::wstring>>;
  // The order also ignores letter case: plain character order would put Title before b.
  EXPECT_EQ(r.p.metadata, (Items{{L"A", L"1"}, {L"b", L"2"}, {L"Title", L"t"}}));
  EXPECT_NE(r.warnings.find(L"\"TITLE\""), std::wstring::npos);
  EXPECT_NE(r.warnings.find(L"\"duration\""), std::wstring::npos);
  // A warning quotes the key it refuses, so the empty key appears as two quotation marks in a row.
  EXPECT_NE(r.warnings.find(L"\"\""), std::wstring::npos);
}

// A number that cannot be read becomes 0 attempts with a warning, yet the reconnect switch stays
// on and the interval is kept. An empty attempts element is a valid value of its own, stored as -1
// without a warning.
TEST(WindowedProfileRead, ReconnectionWarningsAndValues) {
  Read r = ReadText(L"<reconnectinterval><attempts>x</attempts><interval>5</interval></reconnectinterval>");
  EXPECT_TRUE(r.p.reconnect);
  EXPECT_EQ(r.p.reconnect_attempts, 0);
  EXPECT_EQ(r.p.reconnect_interval, 5);
  EXPECT_EQ(r.warnings, L"Invalid Reconnect Interval: Reconnection will not be attempted in case of network loss.");
  r = ReadText(L"<reconnectinterval><attempts></attempts><interval>7</interval></reconnectinterval>");
  EXPECT_EQ(r.p.reconnect_attempts, -1);
  EXPECT_EQ(r.warnings, L"");
}

// The codec text in mixed case must select the H.264 elements and still be written as h.264.
// Position 1 is written back as the text Main, the reverse of the lookup made when reading.
TEST(WindowedProfileWrite, CodecTextDecidesTheAdvancedElementsAndIsWrittenAsStored) {
  WindowedProfile p;
  SetWindowedDefaults(p, true, L"");
  p.video_codec = L"h.264";
  p.h264_profile = 1;
  p.h264_level = 40;  // outside the list: written empty
  std::wostringstream out;
  WriteProfileXml(out, p);
  const std::wstring text = out.str();
  EXPECT_NE(text.find(L"<format>h.264</format>"), std::wstring::npos);
  EXPECT_NE(text.find(L"<profile>Main</profile>"), std::wstring::npos);
  EXPECT_NE(text.find(L"<level></level>"), std::wstring::npos);
  // The quality element belongs to the VP6 options, so it must be absent here; the auto-adjust
  // element is absent because the defaults leave that adjustment off.
  EXPECT_EQ(text.find(L"<quality>"), std::wstring::npos);
  EXPECT_EQ(text.find(L"<autoadjust>"), std::wstring::npos);
}

// With every pane off no "preview" element is written, and the console program's reader, whose
// reset turns every pane on, reads them back on.
TEST(WindowedProfileWrite, PanesOffWriteNoPreviewElement) {
  FakeDevices devices;
  WindowedProfile p;
  SetWindowedDefaults(p, false, L"");
  std::wostringstream out;
  WriteProfileXml(out, p);
  // The text goes straight from one program's writer into the other's reader, so the two are
  // checked against each other and not against a fixed sample.
  EncodingProfile console;
  std::wistringstream in(out.str());
  std::wstring error;
  EXPECT_EQ(out.str().find(L"<preview"), std::wstring::npos);
  ASSERT_EQ(console.Read(in, error), S_OK);
  EXPECT_TRUE(console.m_bPreviewInput);
  EXPECT_TRUE(console.m_bPreviewOutput);
  EXPECT_TRUE(console.m_bPreviewAudio);
}

}  // namespace
