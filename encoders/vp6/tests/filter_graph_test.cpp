// The filter in a media graph: built-in test-pattern camera (640 x 360 YV12) -> VP6 encoder
// -> ZKT multiplexer -> file writer, with the preview into a null renderer. ffmpeg decodes
// the file's VP6 frames at the configured size, frame for frame as the filter counted them,
// and a live bit-rate change shows in the bytes per second of the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "devices/builtin.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "filter/vp6_filter.h"
#include "zktmux_testing/media_fixtures.h"
#include "vtl_testing/wait.h"
#include "zktmux/zkt_reader.h"

HRESULT ZktMuxCreateInstance(IUnknown* outer, REFIID riid, void** ppv);

namespace {

using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::NewFileWriter;
using vtl::dshow_testing::NewNullRenderer;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::TestGraph;

TEST(Vp6FilterGraph, CameraEncoderMultiplexerFileDecodesWithFfmpeg) {
  if (!fixtures::HaveTool("ffmpeg") || !fixtures::HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  constexpr int kFrames = 120;   // four seconds at 30 frames per second
  constexpr int kSwitchAt = 45;  // frames coded before the rate goes up
  fixtures::TempDir dir;
  const std::string path = dir.File("vp6.zkt");
  FaultFile faults("Test Pattern Camera: eos_after_frames=" + std::to_string(kFrames) + "\n");

  TestGraph g;
  ComPtr<IBaseFilter> cam, enc, null_renderer = NewNullRenderer(), mux, writer = NewFileWriter(path);
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, cam.put()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_FilterZktEncVP6, nullptr, CLSCTX_INPROC, IID_IBaseFilter, enc.put_void()), S_OK);
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  for (auto [f, name] : {std::pair{cam.get(), L"Camera"},
                         {enc.get(), L"VP62_ZK8 Compressor"},
                         {null_renderer.get(), L"Preview"},
                         {mux.get(), L"Mux"},
                         {writer.get(), L"Writer"}})
    ASSERT_TRUE(g.Add(f, name));
  ComPtr<IPin> capture = PinNamed(cam.get(), L"Capture");
  ASSERT_TRUE(capture);
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(capture->QueryInterface(IID_IAMStreamConfig, cfg.put_void()), S_OK);
  MediaType want(MEDIASUBTYPE_YV12, 640, 360, 333333);
  ASSERT_EQ(cfg->SetFormat(&want), S_OK);
  ASSERT_TRUE(g.Connect(capture.get(), PinNamed(enc.get(), L"Input").get()));

  ComPtr<IVP62Zekt8E2> e2;
  ASSERT_EQ(enc->QueryInterface(IID_IVP62Zekt8E2, e2.put_void()), S_OK);
  ASSERT_EQ(e2->set_TargetBitRate(40), S_OK);
  ASSERT_EQ(e2->set_Quality(63), S_OK);
  ASSERT_EQ(e2->set_KeyFrameInterval(1000), S_OK);
  ASSERT_EQ(e2->set_Speed(12), S_OK);
  ASSERT_TRUE(g.Connect(mux.get(), L"stream", writer.get(), L"in"));
  ASSERT_TRUE(g.Connect(enc.get(), L"Output", mux.get(), L"video"));
  ASSERT_TRUE(g.Connect(enc.get(), L"Preview", null_renderer.get(), L"In"));

  ASSERT_TRUE(g.Run());
  int32_t coded = 0;
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return SUCCEEDED(e2->get_FrameCount(&coded)) && coded >= kSwitchAt; }))
      << coded << " frames coded";
  // The engine's live rate change: taken at the next periodic key frame, at most a second
  // after the frame coded last.
  ASSERT_EQ(e2->change_TargetBitRate(800, 0), S_OK);
  int64_t change_time = 0;
  ASSERT_EQ(e2->get_LastFrameTime(&change_time), S_OK);
  const int64_t change_ms = change_time / 10000;
  EXPECT_TRUE(g.WaitForCompletion());
  g.Stop();
  e2->get_FrameCount(&coded);
  EXPECT_EQ(coded, kFrames);

  // The file's video tags: inter-frame bytes per second of stream time, and the mean inter
  // frame in the second before the change against the frames from a second after it on
  // (a key frame costs what it costs whatever the rate; a loaded machine spaces the camera's
  // frames further apart, so frames, not seconds, are compared).
  std::vector<uint8_t> file = fixtures::ReadFile(path);
  vtl::zktmux::zkt::ZktReader reader(file.data(), file.size());
  vtl::zktmux::zkt::FileHeaderInfo header;
  std::string error;
  ASSERT_TRUE(reader.ReadHeader(&header, &error)) << error;
  vtl::zktmux::zkt::TagInfo tag;
  std::map<uint32_t, size_t> per_second;
  int video_tags = 0;
  size_t before_bytes = 0, before_frames = 0, after_bytes = 0, after_frames = 0, before_q = 0, after_q = 0;
  while (reader.Next(&tag, &error)) {
    if (tag.type != 9) continue;
    ++video_tags;
    if (tag.data_size == 0 || (tag.body[0] >> 4) != 2) continue;
    per_second[tag.time_ms / 1000] += tag.data_size;
    const int64_t t = tag.time_ms;
    // The VP6 frame's first byte (after the tag's two) carries its quantiser index.
    const int q = tag.data_size > 2 ? (tag.body[2] >> 1) & 0x3F : 0;
    if (t <= change_ms && t > change_ms - 1000) {
      before_bytes += tag.data_size;
      ++before_frames;
      before_q += q;
    } else if (t >= change_ms + 1000) {
      after_bytes += tag.data_size;
      ++after_frames;
      after_q += q;
    }
  }
  EXPECT_EQ(video_tags, kFrames);
  std::string seconds;
  for (auto [sec, bytes] : per_second) seconds += std::to_string(sec) + "s:" + std::to_string(bytes) + " ";
  ASSERT_GT(before_frames, 0u) << seconds;
  ASSERT_GT(after_frames, 0u) << seconds;
  const double before = double(before_bytes) / before_frames, after = double(after_bytes) / after_frames;
  // The camera's simple picture needs little more than 150 kbit/s at the finest quantiser, so
  // the twentyfold target shows as the quantiser going from about the coarsest (index 0) to
  // about the finest (63). The bytes show it less surely: a loaded machine spaces the frames
  // further apart, and at the low rate each frame then gets more of them.
  const double before_qi = double(before_q) / before_frames, after_qi = double(after_q) / after_frames;
  EXPECT_GT(after_qi, before_qi + 20) << "quantiser " << before_qi << " then " << after_qi << "; bytes a frame "
                                      << before << " then " << after << "; per second: " << seconds;

  std::string out;
  EXPECT_EQ(fixtures::Run("ffmpeg -nostdin -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " +
                              path,
                          &out, true),
            0);
  EXPECT_NE(out.find("codec_name=vp6f"), std::string::npos) << out;
  EXPECT_NE(out.find("width=640"), std::string::npos) << out;
  EXPECT_NE(out.find("height=360"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(kFrames)), std::string::npos) << out;
}

}  // namespace

namespace {

// IAMStreamConfig SetFormat on a connected output: the graph reconnects the output pin.
TEST(Vp6FilterGraph, SetFormatReconnectsTheOutputThroughTheGraph) {
  TestGraph g;
  ComPtr<IBaseFilter> cam, enc, mux;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, cam.put()), S_OK);
  ASSERT_EQ(ZktEncVP6CreateInstance(nullptr, IID_IBaseFilter, enc.put_void()), S_OK);
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ASSERT_TRUE(g.Add(cam.get(), L"Camera"));
  ASSERT_TRUE(g.Add(enc.get(), L"VP62_ZK8 Compressor"));
  ASSERT_TRUE(g.Add(mux.get(), L"Mux"));
  ComPtr<IPin> capture = PinNamed(cam.get(), L"Capture"), input = PinNamed(enc.get(), L"Input"),
               output = PinNamed(enc.get(), L"Output"), video = PinNamed(mux.get(), L"video");
  ComPtr<IAMStreamConfig> cam_cfg, cfg;
  ASSERT_EQ(capture->QueryInterface(IID_IAMStreamConfig, cam_cfg.put_void()), S_OK);
  MediaType want(MEDIASUBTYPE_YV12, 320, 240, 333333);
  ASSERT_EQ(cam_cfg->SetFormat(&want), S_OK);
  ASSERT_TRUE(g.Connect(capture.get(), input.get()));
  ASSERT_EQ(enc->QueryInterface(IID_IAMStreamConfig, cfg.put_void()), S_OK);
  ASSERT_EQ(cfg->SetFormat(&want), VFW_E_TYPE_NOT_ACCEPTED) << "not a coded type";
  ASSERT_TRUE(g.Connect(output.get(), video.get()));
  AM_MEDIA_TYPE* current = nullptr;
  ASSERT_EQ(cfg->GetFormat(&current), S_OK);
  EXPECT_EQ(current->subtype, MEDIASUBTYPE_ZKT4);
  EXPECT_EQ(cfg->SetFormat(current), S_OK);
  video_info_header(current)->AvgTimePerFrame = 666666;
  EXPECT_EQ(cfg->SetFormat(current), S_OK);
  destroy_media_type(&current);
  IPin* peer = nullptr;
  ASSERT_EQ(output->ConnectedTo(&peer), S_OK) << "reconnected";
  EXPECT_EQ(peer, video.get());
  peer->Release();
}

}  // namespace
