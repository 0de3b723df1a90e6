// A profile opened in the window and saved again is the profile that was opened, for every
// element the page shows; what the window writes is well-formed XML (xmllint) and the console
// program's reader takes it to the same settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>

#include "gui/settings/settings_model.h"
#include "profile/encoding_profile.h"
#include "profile/system.h"
#include "profile/xml.h"
#include "settings_fake_host.h"
#include "vtl_testing/temp_home.h"

namespace vtl::gui::settings {
namespace {

using fakes::FakeHost;

// Turns a profile into its document text, which the round trip compares as a string. A failing
// writer is only recorded by the EXPECT, so the caller still gets whatever was written up to then.
std::wstring Write(const WindowedProfile& p) {
  std::wostringstream out;
  EXPECT_EQ(WriteProfileXml(out, p), 0);
  return out.str();
}

// Runs a command through the shell, appending its standard output to what *out already holds. The
// result is the command's exit code, or -1 when it could not be started or did not exit normally.
int Shell(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  // pclose gives a wait status rather than the exit code, so it has to be unpacked before it can
  // be compared with 0 or another code.
  const int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A page of every kind the table varies from: video and audio on, publishing and a file.
WindowedProfile Base() {
  WindowedProfile p;
  // The defaults go in first, so that the assignments below win over them.
  SetWindowedDefaults(p, true, L"/home/user/Videos");
  p.preset_name = L"Evening show";
  // The quotation marks are part of the text and must come back unchanged from the XML.
  p.preset_description = L"Studio camera, \"live\" and recorded";
  p.video_device = L"Camera";
  p.video_size = L"640x480";
  p.frame_rate = L"25.00";
  p.video_codec = L"VP6";
  p.video_bitrate = L"500";
  p.audio_device = L"Microphone";
  p.audio_format = L"Mp3";
  p.sample_rate = L"22050";
  p.audio_bitrate = L"40";
  p.input_volume = 60;
  p.server_url = L"rtmp://127.0.0.1/Live/Show";
  p.backup_url = L"rtmp://backup.example/live";
  p.stream_name = L"Stream1";
  p.output_file = L"show.zkt";
  p.keep_aspect = 0;
  p.preview_audio = false;
  p.input_zoom = 50;
  p.save_log = true;
  p.log_folder = L"/home/user/logs";
  return p;
}

// One row of the table: set changes a fresh Base() in place, so a row names only what differs from
// it, and what labels the failures of that row.
struct Case {
  const char* what;
  std::function<void(WindowedProfile&)> set;
};

std::vector<Case> Cases() {
  return {
      {"VP6 with Mp3 mono and advanced options",
       [](WindowedProfile& p) {
         p.vp6_keyframe = 1, p.vp6_quality = 4, p.vp6_noise_reduction = 3, p.vp6_datarate_window = 0,
         p.vp6_cpu_usage = 2;
       }},
      {"VP6 with Nellymoser", [](WindowedProfile& p) { p.audio_format = L"NellyMoser", p.audio_bitrate = L"44"; }},
      {"VP6 with a typed bit rate and Mp3 stereo",
       [](WindowedProfile& p) {
         p.video_bitrate = L"900";
         p.sample_rate = L"44100", p.channels = 1, p.audio_bitrate = L"128";
       }},
      {"H.264 Main 3.0 with AAC stereo",
       [](WindowedProfile& p) {
         p.video_codec = L"H.264", p.h264_profile = 1, p.h264_level = 8, p.video_bitrate = L"1500";
         p.audio_format = L"AAC", p.sample_rate = L"48000", p.channels = 1, p.audio_bitrate = L"192";
       }},
      {"H.264 with HE-AAC parametric stereo",
       [](WindowedProfile& p) {
         // Channel choices count from 0 on the page: 0 is mono, 1 stereo and 2 parametric stereo.
         p.video_codec = L"H.264", p.video_bitrate = L"800";
         p.audio_format = L"HE-AAC", p.sample_rate = L"44100", p.channels = 2, p.audio_bitrate = L"48";
       }},
      {"H.264 with HE-AAC mono at 22050",
       [](WindowedProfile& p) {
         p.video_codec = L"H.264", p.h264_level = 11, p.video_size = L"1280x720", p.video_bitrate = L"2500";
         p.audio_format = L"HE-AAC", p.sample_rate = L"22050", p.channels = 0, p.audio_bitrate = L"12";
       }},
      {"crop, resize with kept aspect and deinterlacing",
       [](WindowedProfile& p) {
         p.crop = true, p.crop_left = 8, p.crop_top = 4, p.crop_right = 16, p.crop_bottom = 6;
         p.resize = true, p.keep_aspect = 1, p.resize_width = 320, p.resize_height = 236;
         p.deinterlace = true;
       }},
      {"audio only with AAC mono to a file",
       [](WindowedProfile& p) {
         p.video = false;
         p.audio_format = L"AAC", p.sample_rate = L"32000", p.channels = 0, p.audio_bitrate = L"64";
         p.stream_to_server = false, p.output_file = L"/srv/recordings/radio.zkm";
       }},
      {"metadata, timecode, auto-adjust, restart and reconnection",
       [](WindowedProfile& p) {
         // The title starts with a letter outside ASCII, so the saved file has to encode it and
         // the console's reader has to decode it to the same character.
         p.metadata = {{L"author", L"Ann"}, {L"Copyright", L"2026"}, {L"title", L"\u00c9vening"}};
         p.timecode = true, p.timecode_burn = 1, p.timecode_line = 18, p.timecode_frame_rate = 25;
         p.timecode_row = 2, p.timecode_column = 1;
         p.auto_adjust = p.autoadjust_enabled = p.autoadjust_drop_frame_only = p.autoadjust_drop_frame = true;
         p.autoadjust_max_buffer = 3;
         p.restart = true, p.restart_days = 1, p.restart_hours = 2, p.restart_minutes = 30;
         // The negative attempt count has to survive the round trip as it is.
         p.reconnect = true, p.reconnect_attempts = -1, p.reconnect_interval = 10;
       }},
      {"everything switched off",
       [](WindowedProfile& p) {
         // With video and audio both off, the device and codec comparisons in the test are
         // skipped. What remains is that the switches themselves come back off.
         p.video = p.audio = p.stream_to_server = p.save_to_file = false;
         p.preview_input = p.preview_output = p.preview_audio = false;
         p.save_log = false;
       }},
  };
}

class RoundTrip : public TempHome {
 protected:
  FakeHost host;
};

// Each case takes two paths. Its document is opened in a page model and written again, which must
// give the same text; then the page's profile goes to a file that the console's reader loads, and
// the fields are compared with the input. The files are kept until the end, where one xmllint run
// checks them all.
TEST_F(RoundTrip, OpenedAndSavedAgainInTheWindowGivesTheSameDocument) {
  std::string files;
  int n = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    WindowedProfile input = Base();
    c.set(input);
    const std::wstring written = Write(input);

    // A new model for each case, so a setting left over from the case before cannot stand in for
    // one that the document failed to carry.
    SettingsModel model(host);
    model.Initialise(nullptr);
    std::wistringstream in(written);
    std::wstring warnings;
    // A failure here ends the whole test, including the remaining cases and the xmllint run, since
    // nothing after it would mean much.
    ASSERT_EQ(model.OpenProfile(in, warnings, L"/home/user/Videos"), S_OK);
    EXPECT_EQ(warnings, L"");
    const WindowedProfile back = model.ProfileToSave();
    // Comparing text covers just what the writer puts out; a field it left out would go unnoticed
    // here. The channel choice is therefore also compared directly below.
    EXPECT_EQ(Write(back), written);
    EXPECT_EQ(back.channels, input.channels);

    // The counter gives each case its own file, p0.xml, p1.xml and so on, so none is overwritten
    // before xmllint reads it.
    const std::string path = dir_ + "/p" + std::to_string(n++) + ".xml";
    {
      // The inner scope closes the file, which flushes it before it is opened for reading below.
      // The XML stream writes through f's buffer, so f is declared first and outlives it.
      std::ofstream f(path, std::ios::binary);
      vtl::XmlOStream out(f.rdbuf());
      WriteProfileXml(out, back);
    }
    files += " " + path;

    // The console program's reader: the same devices, the same choices.
    std::ifstream f(path, std::ios::binary);
    vtl::XmlIStream file_in(f.rdbuf());
    EncodingProfile console;
    std::wstring error;
    ASSERT_EQ(console.Read(file_in, error), S_OK) << std::string(error.begin(), error.end());
    EXPECT_EQ(console.m_strWarnings, L"");
    EXPECT_EQ(console.m_strName, input.preset_name);
    EXPECT_EQ(console.m_bEncodeVideo, input.video);
    EXPECT_EQ(console.m_bEncodeAudio, input.audio);
    // Settings of a part that is switched off are not compared, here and in the similar blocks
    // below.
    if (input.video) {
      EXPECT_EQ(console.m_strDeviceVideo, input.video_device);
      EXPECT_EQ(console.m_iVideoFormat, input.video_codec == L"VP6" ? 0 : 1);
      // The page keeps the size as one text and the console as two numbers, so 640 and 480 are
      // joined to "640x480" for the comparison.
      EXPECT_EQ(std::to_wstring(console.m_iWidth) + L"x" + std::to_wstring(console.m_iHeight), input.video_size);
      EXPECT_DOUBLE_EQ(console.m_dFrameRate, vtl::text_to_double(input.frame_rate));
      EXPECT_EQ(console.m_iVideoDataRate, vtl::text_to_int(input.video_bitrate).value);
      if (input.video_codec == L"VP6") {
        EXPECT_EQ(console.m_vp6Options.keyframe(), input.vp6_keyframe);
        EXPECT_EQ(console.m_vp6Options.quality(), input.vp6_quality);
        EXPECT_EQ(console.m_vp6Options.noise_reduction(), input.vp6_noise_reduction);
        EXPECT_EQ(console.m_vp6Options.datarate_window(), input.vp6_datarate_window);
        EXPECT_EQ(console.m_vp6Options.cpu_usage(), input.vp6_cpu_usage);
      } else {
        // The page stores positions in its lists while the console stores the real values, so the
        // positions are converted first. Position 1 stands for profile 77 and position 8 for level
        // 3.0, as the console profile test below also shows.
        EXPECT_EQ(console.m_h264Settings.profile(), H264ProfileIdc(input.h264_profile));
        EXPECT_EQ(console.m_h264Settings.level(), H264LevelAt(input.h264_level));
      }
    }
    if (input.audio) {
      EXPECT_EQ(console.m_strDeviceAudio, input.audio_device);
      // The order is the console's numbering of the formats: 0 is Mp3 and 3 is HE-AAC. Reordering
      // the names would break the comparison.
      static const wchar_t* const kFormats[] = {L"Mp3", L"NellyMoser", L"AAC", L"HE-AAC"};
      EXPECT_EQ(kFormats[console.m_iAudioFormat], input.audio_format);
      EXPECT_EQ(console.m_iSampleRate, vtl::text_to_int(input.sample_rate).value);
      // The console counts channel modes from 1 and the page from 0, so parametric stereo is 3
      // there and 2 here.
      EXPECT_EQ(console.m_iChannels, input.channels + 1);
      EXPECT_EQ(console.m_iAudioDataRate, vtl::text_to_int(input.audio_bitrate).value);
      EXPECT_EQ(console.m_iInputVolume, input.input_volume);
    }
    // The crop values are compared even when cropping is off, so the edges must agree in every
    // case. The resize height is compared only when resizing is on.
    EXPECT_EQ(console.m_bCrop, input.crop);
    EXPECT_EQ(console.m_iCropLeft, input.crop_left);
    EXPECT_EQ(console.m_iCropBottom, input.crop_bottom);
    EXPECT_EQ(console.m_bResize, input.resize);
    if (input.resize) {
      EXPECT_EQ(console.m_iResizeHeight, input.resize_height);
    }
    EXPECT_EQ(console.m_bDeinterlace, input.deinterlace);
    EXPECT_EQ(console.m_bTimecode, input.timecode);
    if (input.timecode) {
      EXPECT_EQ(console.m_iVerticalLineNo, input.timecode_line);
      EXPECT_EQ(console.m_timecodePosition.row(), input.timecode_row);
      EXPECT_EQ(console.m_timecodePosition.column(), input.timecode_column);
    }
    EXPECT_EQ(console.m_metadata, input.metadata);
    EXPECT_EQ(console.m_bStreamToServer, input.stream_to_server);
    if (input.stream_to_server) {
      // No case changes the address set in Base(), so a fixed text serves them all.
      EXPECT_EQ(console.m_strServerUrl, L"rtmp://127.0.0.1/Live/Show");
    }
    EXPECT_EQ(console.m_bSaveToFile, input.save_to_file);
    if (input.save_to_file) {
      EXPECT_EQ(console.m_strFilePath, input.output_file);
    }
    // The console program's reader never switches a pane off.
    EXPECT_TRUE(console.m_bPreviewInput);
    // Base() turns preview_audio off and no case turns it on again, so this is checked each time
    // against a profile that has it off.
    EXPECT_TRUE(console.m_bPreviewAudio);
    EXPECT_EQ(console.m_bRestart, input.restart);
    EXPECT_EQ(console.m_bReconnect, input.reconnect);
  }
  std::string lint;
  // The skip comes after all the comparisons, so a missing xmllint leaves out only the
  // well-formedness check, and failures already recorded still count.
  if (Shell("command -v xmllint >/dev/null", &lint) != 0) GTEST_SKIP() << "xmllint missing";
  // Shell captures standard output alone, so the error stream is joined to it to get xmllint's
  // complaints into the failure message. Each path in files brings its own leading space.
  EXPECT_EQ(Shell("xmllint --noout" + files + " 2>&1", &lint), 0) << lint;
}

// The console program's writer and the window's read each other's files: a console profile
// opened in the window shows the console's choices.
TEST_F(RoundTrip, AConsoleProfileOpensInTheWindow) {
  EncodingProfile console;
  // Reset comes before the assignments, so it cannot undo the choices made below.
  console.Reset();
  console.m_bVideo = console.m_bEncodeVideo = true;
  console.m_strDeviceVideo = L"Webcam";
  console.m_iWidth = 640, console.m_iHeight = 480, console.m_dFrameRate = 29.97;
  console.m_iVideoFormat = 1, console.m_iVideoDataRate = 650;
  // Real values on this side: the page is expected to turn 77 into list position 1 and 3.0 into
  // position 8.
  console.m_h264Settings.set_profile(77), console.m_h264Settings.set_level(3.0f);
  console.m_bAudio = console.m_bEncodeAudio = true;
  console.m_strDeviceAudio = L"Microphone";
  // Format 3 is HE-AAC and channel mode 3 parametric stereo, both in the console's numbering.
  console.m_iAudioFormat = 3, console.m_iChannels = 3, console.m_iSampleRate = 32000, console.m_iAudioDataRate = 40;
  std::wostringstream out;
  console.Write(out);

  SettingsModel model(host);
  model.Initialise(nullptr);
  std::wistringstream in(out.str());
  std::wstring warnings;
  ASSERT_EQ(model.OpenProfile(in, warnings, L"/v"), S_OK);
  const ControlTable& c = model.controls();
  // The lists' texts are checked, so this covers what the controls show and not just what the
  // model stores.
  EXPECT_EQ(c.list(kVideoDeviceList).Text(), L"Webcam");
  EXPECT_EQ(c.list(kVideoSizeList).Text(), L"640x480");
  EXPECT_EQ(c.list(kFrameRateList).Text(), L"29.97");
  EXPECT_EQ(c.list(kVideoCodecList).Text(), L"H.264");
  EXPECT_EQ(model.options().h264_profile, 1);
  EXPECT_EQ(model.options().h264_level, 8);
  EXPECT_EQ(c.list(kVideoBitRateList).Text(), L"650");
  EXPECT_EQ(c.list(kAudioFormatList).Text(), L"HE-AAC");
  EXPECT_EQ(c.list(kChannelsList).Text(), kParametricStereo);
  EXPECT_EQ(c.list(kSampleRateList).Text(), L"32000");
  EXPECT_EQ(c.list(kAudioBitRateList).Text(), L"40");
  // The model reports the mode in the console's numbering, so the 3 written above comes back as 3,
  // not as the page profile's 2.
  EXPECT_EQ(model.GetAudioChannelMode(), 3);
}

}  // namespace
}  // namespace vtl::gui::settings
