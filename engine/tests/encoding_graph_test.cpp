// The encoding graph of a VP6 and MP3 session on the built-in devices: its filter chains, a
// run that writes a ZKT file ffmpeg decodes, the multiplexer kept across sessions, and the
// encoder parameters derived from the session.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "devices/builtin.h"
#include "engine/dialog_main.h"
#include "engine/encoder_settings.h"
#include "engine/graph_helpers.h"
#include "graph_edges.h"
#include "recording_log.h"
#include "engine_testing/test_tools.h"
#include "vp6/vp6_interfaces.h"
#include "vp6_session.h"
#include "win/text.h"
#include "vtl_testing/wait.h"

namespace vtl::engine {
namespace {

using testing::Connections;
using testing::HaveTool;
using testing::RecordingLog;
using testing::RunCommand;
using testing::TempDir;

using Session = testing::Vp6Mp3Session;

TEST(EncodingGraph, Vp6AndMp3ToAZktFileThatFfmpegDecodes) {
  // The result is judged by outside tools, so without them the test is skipped and not failed.
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  Session s;
  s.dm.m_profile.m_bCrop = true;
  s.dm.m_profile.m_iCropLeft = 10, s.dm.m_profile.m_iCropTop = 12, s.dm.m_profile.m_iCropRight = 10,
  s.dm.m_profile.m_iCropBottom = 11;
  ASSERT_EQ(s.Build(), 0);

  // Each edge is written as "upstream>downstream" using the filters' names in the graph, so
  // renaming a filter breaks this list. Only the listed edges are required; further ones do not
  // fail the test.
  const auto edges = Connections(s.dm.m_pGraphBuilder.get());
  for (const wchar_t* e :
       {L"SOURCE>Video Tee", L"Video Tee>Input RGB", L"Input RGB>Input Video Renderer", L"Video Tee>Crop",
        L"Crop>VP62_ZK8 Compressor", L"VP62_ZK8 Compressor>Mux", L"VP62_ZK8 Compressor>Output Video Renderer",
        L"AUDIO SOURCE>Audio Resample", L"Audio Resample>Filler", L"Filler>Audio Tee", L"Audio Tee>Audio Encoder",
        L"Audio Tee>Audio Monitor", L"Audio Encoder>Mux", L"Mux>File Writer"})
    EXPECT_TRUE(edges.count(e)) << std::string(e, e + wcslen(e));
  // The encoded size follows the evened margins (bottom 11 becomes 10).
  EXPECT_EQ(s.dm.m_iEncodedWidth, 300);
  // The source is 320x240: 240 - 12 - 10 = 218 lines and 320 - 10 - 10 = 300 columns. The probe
  // below has to find the same size in the file.
  EXPECT_EQ(s.dm.m_iEncodedHeight, 218);
  EXPECT_NEAR(s.dm.m_ActualFrameRate, 15.0, 1e-3);

  ASSERT_EQ(s.dm.RunGraph(false), 0);
  // Waiting for frames, not for a fixed time, makes sure there is something to decode however slow
  // the machine is.
  ASSERT_TRUE(s.WaitForFrames(20));
  // The graph has to come down before the file is probed, so that the tools read a finished file
  // and not one still being written.
  s.dm.TeardownGraph();
  const std::string probe = s.DecodeAndProbe();
  EXPECT_NE(probe.find("vp6f,300,218"), std::string::npos) << probe;
  EXPECT_NE(probe.find("mp3,44100,2"), std::string::npos) << probe;
}

TEST(EncodingGraph, OtherCodecPairsWriteTheirContainer) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  struct Case {
    int video_codec, audio_codec, channels;
    // This follows the video codec: both VP6 cases use the file writer, even the one with AAC, and
    // both H.264 cases do without it. It also selects the container name passed to the probe.
    bool file_writer;  // ZKT through the platform's file writer, else ZKM written by the multiplexer
    const char* video_probe;
    const char* audio_probe;
  };
  for (const Case& k :
       {Case{0, 2, 2, true, "vp6f,320,240", "aac,44100,2"}, Case{0, 1, 1, true, "vp6f,320,240", "nellymoser,44100,1"},
        Case{1, 0, 2, false, "h264,320,240", "mp3,44100,2"}, Case{1, 3, 2, false, "h264,320,240", "aac,44100,2"}}) {
    SCOPED_TRACE(::testing::Message() << "video " << k.video_codec << " audio " << k.audio_codec);
    Session s;
    s.dm.m_profile.m_iVideoFormat = k.video_codec;
    s.dm.m_profile.m_iAudioFormat = k.audio_codec;
    s.dm.m_profile.m_iChannels = k.channels;
    ASSERT_EQ(s.Build(), 0);
    ComPtr<IBaseFilter> writer;
    // A failed lookup is the expected answer for H.264, so success is compared with the flag and
    // not demanded.
    EXPECT_EQ(SUCCEEDED(s.dm.m_pGraphBuilder->FindFilterByName(L"File Writer", writer.put())), k.file_writer);
    ASSERT_EQ(s.dm.RunGraph(false), 0);
    ASSERT_TRUE(s.WaitForFrames(20));
    s.dm.TeardownGraph();
    const std::string probe = s.DecodeAndProbe(k.file_writer ? "flv" : "mov");
    EXPECT_NE(probe.find(k.video_probe), std::string::npos) << probe;
    EXPECT_NE(probe.find(k.audio_probe), std::string::npos) << probe;
  }
}

TEST(EncodingGraph, MultiplexerIsKeptAcrossSessionsAndReplacedWhenStale) {
  Session s;
  // Without a file the session still gets a multiplexer, and these repeated builds have nothing to
  // write.
  s.dm.m_profile.m_bSaveToFile = false;
  ASSERT_EQ(s.Build(), 0);
  IBaseFilter* first = s.dm.m_pZktMuxFilter.get();
  ASSERT_TRUE(first);

  // The next session adds the same object again.
  ASSERT_EQ(s.Build(), 0);
  EXPECT_EQ(s.dm.m_pZktMuxFilter.get(), first);

  // A kept multiplexer still standing in another graph (its removal failed) is not used again.
  ComPtr<IBaseFilter> kept = s.dm.m_pZktMuxFilter;
  ComPtr<IGraphBuilder> other;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, other.put_void()),
            S_OK);
  // A filter belongs to one graph at a time, so it has to leave the session's graph before the
  // other one can take it.
  s.dm.TeardownGraph();
  ASSERT_EQ(other->AddFilter(kept.get(), L"Mux"), S_OK);
  ASSERT_EQ(s.Build(), 0);
  EXPECT_NE(s.dm.m_pZktMuxFilter.get(), kept.get());
  other->RemoveFilter(kept.get());
}

TEST(EncodingGraph, MissingSourcesEndTheBuildWithTheirMessages) {
  {
    Session s;
    ASSERT_EQ(s.dm.BuildCaptureGraph(true), 0);
    s.dm.StopGraph();
    // Taking the preview chain out of the finished capture graph is what leaves the encoding build
    // without a usable camera. The build has to notice this itself and return -118.
    s.dm.RemoveVideoPreviewChain();
    EXPECT_EQ(s.dm.BuildEncodingGraph(), -118);
    EXPECT_EQ(s.log.lines.back(), L"Selected Camera not working properly.");
  }
  {
    // One device for both that is not a DV pair: the capture graph added no "AUDIO SOURCE".
    Session s;
    s.dm.m_profile.m_strDeviceVideo = s.dm.m_profile.m_strDeviceAudio = vtl::devices::kAvDeviceName;
    ASSERT_EQ(s.dm.BuildCaptureGraph(true), 0);
    // The video chain stays in place this time. Getting -119 and not -118 shows that the build got
    // past the camera before it missed the audio source.
    s.dm.StopGraph();
    EXPECT_EQ(s.dm.BuildEncodingGraph(), -119);
    EXPECT_EQ(s.log.lines.back(), L"Selected audio device not working properly.");
  }
}

TEST(EncoderSettings, H264LimitsByProfileAndLevel) {
  EXPECT_EQ(DialogMain::MacroblockCount(320, 240), 300);
  // Partial blocks count as whole ones: 321 columns need 21 blocks, and 21 x 15 = 315, against 20
  // x 15 = 300 for 320 columns.
  EXPECT_EQ(DialogMain::MacroblockCount(321, 240), 315);
  struct Case {
    int profile;
    float level;
    int kbps;
    HRESULT expected;
  };
  // The limit itself is allowed and one more is not: 64 passes and 65 fails at level 1, 128 and
  // 129 likewise at 1.6. A rate of 0 is refused, and so is the unlisted level 1.7.
  for (const Case& k : {Case{66, 1.0f, 64, S_OK}, Case{66, 1.0f, 65, E_FAIL}, Case{66, 1.0f, 0, E_FAIL},
                        Case{66, 5.1f, 0, E_FAIL}, Case{77, 1.6f, 128, S_OK}, Case{77, 1.6f, 129, E_FAIL},
                        Case{78, 3.0f, 100, E_FAIL}, Case{66, 1.7f, 100, E_FAIL}})
    EXPECT_EQ(DialogMain::CheckH264BitRate(k.profile, k.level, k.kbps), k.expected)
        << k.profile << " " << k.level << " " << k.kbps;
  // Level 1 holds 99 macroblocks per frame (176x144), level 3 holds 1620 (720x576).
  EXPECT_EQ(DialogMain::CheckH264FrameSize(1.0f, 176, 144), S_OK);
  // One extra column starts a twelfth block, so the frame has 12 x 9 = 108 blocks, over the 99
  // allowed.
  EXPECT_EQ(DialogMain::CheckH264FrameSize(1.0f, 177, 144), E_FAIL);
  EXPECT_EQ(DialogMain::CheckH264FrameSize(3.0f, 720, 576), S_OK);
  // A single macroblock would fit any limit, so this failure comes from the level, which is not in
  // the table.
  EXPECT_EQ(DialogMain::CheckH264FrameSize(2.5f, 16, 16), E_FAIL);
}

TEST(EncoderSettings, Vp6ParametersFromTheSession) {
  struct Case {
    int kbps;
    double fps;
    int width, height;
    // The values stand in the order keyframe, quality, noise reduction, data rate window, CPU
    // usage, and each is a list position. A keyframe index of 4 means 5 seconds, which is 75
    // frames at 15 fps and 5000 ms.
    Vp6Options options;
    Vp6Parameters expected;
  };
  // A kilobit counts as 1024 bits: 300 x 1024 / (320 x 240 x 15) = 0.267. Fewer bits per pixel
  // give a higher base; quality index 2 keeps the base, 1 takes off 10 and 0 takes off 20. Frame
  // counts are cut, not rounded, so 5 x 29.97 = 149.85 gives 149.
  const Case cases[] = {
      // 300 kbit/s at 320x240, 15 fps: 0.267 bits per pixel, base 32.
      {300, 15, 320, 240, {4, 2, 0, 2, 3}, {0, 0, 5000, 32, 75, 5000}},
      {300, 15, 320, 240, {0, 4, 4, 4, 4}, {6, 7, 300000, 63, 15, 1000}},
      {300, 15, 320, 240, {9, 0, 1, 0, 0}, {1, 16, 500, 12, 150, 10000}},
      // 100 kbit/s at 640x480, 30 fps: base 62, +10 limited to 63.
      {100, 30, 640, 480, {4, 3, 2, 1, 1}, {2, 12, 1000, 63, 150, 5000}},
      // 0.134 bits per pixel, base 40, less 10; keyframe index 4 at 29.97 fps: 149 frames.
      {300, 29.97, 320, 240, {4, 1, 3, 3, 2}, {3, 8, 20000, 30, 149, 5000}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.kbps << " kbps " << k.fps << " fps q" << k.options.quality);
    const Vp6Parameters p = Vp6ParametersFor(k.kbps, k.fps, k.width, k.height, k.options);
    EXPECT_EQ(p.noise_sensitivity, k.expected.noise_sensitivity);
    EXPECT_EQ(p.speed, k.expected.speed);
    EXPECT_EQ(p.buffer, k.expected.buffer);
    EXPECT_EQ(p.quality, k.expected.quality);
    EXPECT_EQ(p.force_key_frame_every, k.expected.force_key_frame_every);
    EXPECT_EQ(p.key_frame_interval_ms, k.expected.key_frame_interval_ms);
  }
}

// Each encoder's settings are one value taken from the session: headless from the profile,
// windowed from the page's own choices, the encoded size after crop and resize.
TEST(EncoderSettings, OneValuePerEncoderFromEitherProgram) {
  RecordingLog log;
  DialogMain dm(&log, nullptr);
  EncodingProfile& p = dm.m_profile;
  p.m_iVideoFormat = 1, p.m_iVideoDataRate = 650, p.m_dFrameRate = 29.97, p.m_iWidth = 640, p.m_iHeight = 480;
  p.m_bCrop = true, p.m_iCropLeft = 10, p.m_iCropRight = 10, p.m_iCropTop = 0, p.m_iCropBottom = 0;
  // These differ from what the page's indexes below translate to, 66 and 1.6, so a value taken
  // from the wrong source cannot pass.
  p.m_h264Settings.set_profile(77), p.m_h264Settings.set_level(2.1f);
  p.m_iAudioFormat = 3, p.m_iAudioDataRate = 48, p.m_iChannels = 3, p.m_iSampleRate = 32000;
  // Every VP6 option of the page a different index, so a swapped one shows.
  dm.m_guiVp6Keyframe = 1, dm.m_guiVp6Quality = 3, dm.m_guiVp6NoiseReduction = 4, dm.m_guiVp6DataRateWindow = 0,
  dm.m_guiVp6CpuUsage = 2, dm.m_guiH264Profile = 0, dm.m_guiH264Level = 1;
  struct Case {
    bool headless;
    Vp6Options vp6;
    int h264_profile;
    float h264_level;
  };
  // The profile's VP6 options are left at their defaults, which is where the headless row comes
  // from. Size, rates and audio do not depend on the mode, so one set of checks in the loop serves
  // both.
  for (const Case& k : {Case{true, {4, 2, 0, 2, 3}, 77, 2.1f}, Case{false, {1, 3, 4, 0, 2}, 66, 1.6f}}) {
    SCOPED_TRACE(k.headless ? "headless" : "windowed");
    dm.m_bHeadless = k.headless;
    const VideoEncoderSettings v = VideoEncoderSettingsOf(dm);
    EXPECT_EQ(v.codec, 1);
    EXPECT_EQ(v.kbps, 650);
    EXPECT_DOUBLE_EQ(v.frame_rate, 29.97);
    EXPECT_EQ(v.width, 620);
    EXPECT_EQ(v.height, 480);
    EXPECT_EQ(v.vp6.keyframe, k.vp6.keyframe);
    EXPECT_EQ(v.vp6.quality, k.vp6.quality);
    EXPECT_EQ(v.vp6.noise_reduction, k.vp6.noise_reduction);
    EXPECT_EQ(v.vp6.datarate_window, k.vp6.datarate_window);
    EXPECT_EQ(v.vp6.cpu_usage, k.vp6.cpu_usage);
    EXPECT_EQ(v.h264_profile, k.h264_profile);
    EXPECT_FLOAT_EQ(v.h264_level, k.h264_level);
    const AudioEncoderSettings a = AudioEncoderSettingsOf(dm);
    EXPECT_EQ(a.codec, 3);
    EXPECT_EQ(a.kbps, 48);
    EXPECT_EQ(a.channels, 3);
    EXPECT_EQ(a.sample_rate, 32000);
  }
  dm.m_bHeadless = false;  // no goodbye line
}

// The VP6 compressor of a built graph holds what the session's value gives it.
TEST(EncoderSettings, Vp6CompressorTakesTheSessionsValue) {
  Session s;
  EncodingProfile& p = s.dm.m_profile;
  p.m_iVideoDataRate = 650;
  p.m_bResize = true, p.m_iResizeWidth = 160, p.m_iResizeHeight = 120;
  ASSERT_EQ(s.Build(), 0) << (s.log.lines.empty() ? std::string() : vtl::win::ToUtf8(s.log.lines.back()));
  const VideoEncoderSettings v = VideoEncoderSettingsOf(s.dm);
  // The expected values use the resized 160x120, not the captured size. Bits per pixel depend on
  // the area, so passing the wrong size could change the quality value.
  const Vp6Parameters want = Vp6ParametersFor(650, 15.0, 160, 120, v.vp6);
  EXPECT_EQ(s.dm.m_iEncodedWidth, 160);
  EXPECT_EQ(s.dm.m_iEncodedHeight, 120);
  ComPtr<IBaseFilter> filter;
  ComPtr<IVP62Zekt8E2> vp6;
  ASSERT_EQ(s.dm.m_pGraphBuilder->FindFilterByName(L"VP62_ZK8 Compressor", filter.put()), S_OK);
  ASSERT_EQ(filter->QueryInterface(IID_IVP62Zekt8E2, vp6.put_void()), S_OK);
  struct Field {
    const char* name;
    // A pointer to the getter lets one loop read every setting, and the name tells which one
    // failed.
    HRESULT (IVP62Zekt8E2::*get)(int32_t*);
    int32_t want;
  };
  const Field fields[] = {
      {"target bit rate", &IVP62Zekt8E2::get_TargetBitRate, 650},
      {"mode", &IVP62Zekt8E2::get_Mode, 0},
      {"end usage", &IVP62Zekt8E2::get_EndUsage, 0},
      {"frame dropping", &IVP62Zekt8E2::get_AllowDF, 1},
      {"noise sensitivity", &IVP62Zekt8E2::get_NoiseSensitivity, want.noise_sensitivity},
      {"speed", &IVP62Zekt8E2::get_Speed, want.speed},
      {"maximum buffer", &IVP62Zekt8E2::get_MaximumBufferSize, want.buffer},
      {"optimal buffer", &IVP62Zekt8E2::get_OptimalBufferLevel, want.buffer},
      {"starting buffer", &IVP62Zekt8E2::get_StartingBufferLevel, want.buffer},
      {"quality", &IVP62Zekt8E2::get_Quality, want.quality},
      {"key frame every", &IVP62Zekt8E2::get_ForceKeyFrameEvery, want.force_key_frame_every},
      {"key frame interval", &IVP62Zekt8E2::get_KeyFrameInterval, want.key_frame_interval_ms},
  };
  for (const Field& f : fields) {
    // The start value of -1 matters for the settings expected to be 0: a getter that returned S_OK
    // without writing would otherwise pass.
    int32_t value = -1;
    EXPECT_EQ(((*vp6).*f.get)(&value), S_OK) << f.name;
    EXPECT_EQ(value, f.want) << f.name;
  }
}

TEST(EncoderSettings, AacBitrateIndexByPositionInTheEncodersList) {
  // A rate missing from the list gives 7, the position of 20, so 100 and 0 are treated like 20. An
  // index of 7 therefore does not prove that the rate was found.
  for (auto [kbps, index] : {std::pair{6, 0}, {20, 7}, {128, 18}, {1024, 27}, {100, 7}, {0, 7}})
    EXPECT_EQ(AacBitrateIndexOf(kbps), index) << kbps;
}

TEST(EncoderSettings, TimecodeIntervalHoldsAboveTheThirtyTwoBitRange) {
  // The interval is frames x 10^7 / frame rate in units of 100 ns, with the fraction dropped: 15 x
  // 10^7 / 29.97 = 5005005.005.
  EXPECT_EQ(TimecodeInterval(15, 29.97), 5005005);
  EXPECT_EQ(TimecodeInterval(30, 30.0), 10000000);
  // 300 frames x 10^7 does not fit in 32 bits.
  EXPECT_EQ(TimecodeInterval(300, 300.0), 10000000);
  // Here too the product, 2,400,000,000, passes the signed 32-bit maximum of 2,147,483,647, this
  // time with a fractional rate.
  EXPECT_EQ(TimecodeInterval(240, 239.76), 10010010);
}

}  // namespace
}  // namespace vtl::engine
