// The filter in a media graph: built-in test-pattern camera (640 x 360 YV12) -> VP6 encoder
// -> ZKT multiplexer -> file writer, with the preview into a null renderer. ffmpeg decodes
// the file's VP6 frames at the configured size, frame for frame as the filter counted them,
// and a live bit-rate change shows in the bytes per second of the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "devices/builtin.h"
#include "filter/vp6_filter.h"
#include "media_fixtures.h"
#include "zktmux/zkt_reader.h"

HRESULT ZktMuxCreateInstance(IUnknown* outer, REFIID riid, void** ppv);

namespace {

TEST(Vp6FilterGraph, CameraEncoderMultiplexerFileDecodesWithFfmpeg) {
  if (!fixtures::HaveTool("ffmpeg") || !fixtures::HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  constexpr int kFrames = 120;    // four seconds at 30 frames per second
  constexpr int kSwitchAt = 45;   // frames coded before the rate goes up
  fixtures::TempDir dir;
  const std::string faults = dir.File("faults.txt"), path = dir.File("vp6.zkt");
  std::ofstream(faults) << "Test Pattern Camera: eos_after_frames=" << kFrames << "\n";
  setenv("VTL_DEVICE_FAULTS", faults.c_str(), 1);

  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
  ComPtr<IBaseFilter> cam, enc, null_renderer, mux, writer;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, cam.put()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_FilterZktEncVP6, nullptr, CLSCTX_INPROC, IID_IBaseFilter, enc.put_void()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC, IID_IBaseFilter, null_renderer.put_void()),
            S_OK);
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ComPtr<IFileSinkFilter> file_sink;
  ASSERT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSinkFilter, file_sink.put_void()),
            S_OK);
  ASSERT_EQ(file_sink->SetFileName(std::wstring(path.begin(), path.end()).c_str(), nullptr), S_OK);
  file_sink.As(IID_IBaseFilter, &writer);
  for (auto [f, name] : {std::pair{cam.get(), L"Camera"}, {enc.get(), L"VP62_ZK8 Compressor"},
                         {null_renderer.get(), L"Preview"}, {mux.get(), L"Mux"}, {writer.get(), L"Writer"}})
    ASSERT_EQ(graph->AddFilter(f, name), S_OK);
  ComPtr<IPin> capture, input, output, preview, video, stream, file_in, renderer_in;
  cam->FindPin(L"Capture", capture.put());
  enc->FindPin(L"Input", input.put());
  enc->FindPin(L"Output", output.put());
  enc->FindPin(L"Preview", preview.put());
  mux->FindPin(L"video", video.put());
  mux->FindPin(L"stream", stream.put());
  writer->FindPin(L"in", file_in.put());
  {
    ComPtr<IEnumPins> pins;
    null_renderer->EnumPins(pins.put());
    ULONG got = 0;
    pins->Next(1, renderer_in.put(), &got);
  }
  ASSERT_TRUE(capture && input && output && preview && video && stream && file_in && renderer_in);
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(capture->QueryInterface(IID_IAMStreamConfig, cfg.put_void()), S_OK);
  MediaType want(MEDIASUBTYPE_YV12, 640, 360, 333333);
  ASSERT_EQ(cfg->SetFormat(&want), S_OK);
  ASSERT_EQ(graph->ConnectDirect(capture.get(), input.get(), nullptr), S_OK);

  ComPtr<IVP62Zekt8E2> e2;
  ASSERT_EQ(enc->QueryInterface(IID_IVP62Zekt8E2, e2.put_void()), S_OK);
  ASSERT_EQ(e2->set_TargetBitRate(40), S_OK);
  ASSERT_EQ(e2->set_Quality(63), S_OK);
  ASSERT_EQ(e2->set_KeyFrameInterval(1000), S_OK);
  ASSERT_EQ(e2->set_Speed(12), S_OK);
  ASSERT_EQ(graph->ConnectDirect(stream.get(), file_in.get(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(output.get(), video.get(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(preview.get(), renderer_in.get(), nullptr), S_OK);

  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.put_void()), S_OK);
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, events.put_void()), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  int32_t coded = 0;
  for (int i = 0; i < 2000 && coded < kSwitchAt; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    e2->get_FrameCount(&coded);
  }
  // The engine's live rate change: taken at the next periodic key frame, at most a second
  // after the frame coded last.
  ASSERT_EQ(e2->change_TargetBitRate(800, 0), S_OK);
  int64_t change_time = 0;
  ASSERT_EQ(e2->get_LastFrameTime(&change_time), S_OK);
  const int64_t change_ms = change_time / 10000;
  bool complete = false;
  for (int i = 0; i < 1200 && !complete; ++i) {
    LONG code;
    LONG_PTR p1, p2;
    if (events->GetEvent(&code, &p1, &p2, 50) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      complete = code == EC_COMPLETE;
    }
  }
  control->Stop();
  unsetenv("VTL_DEVICE_FAULTS");
  EXPECT_TRUE(complete);
  e2->get_FrameCount(&coded);
  EXPECT_EQ(coded, kFrames);

  // The file's video tags: inter-frame bytes per second of stream time, and the mean inter
  // frame in the second before the change against the frames from a second after it on
  // (a key frame costs what it costs whatever the rate; a loaded machine spaces the camera's
  // frames further apart, so frames, not seconds, are compared).
  std::vector<uint8_t> file = fixtures::ReadFile(path);
  zkt::ZktReader reader(file.data(), file.size());
  zkt::FileHeaderInfo header;
  std::string error;
  ASSERT_TRUE(reader.ReadHeader(&header, &error)) << error;
  zkt::TagInfo tag;
  std::map<uint32_t, size_t> per_second;
  int video_tags = 0;
  size_t before_bytes = 0, before_frames = 0, after_bytes = 0, after_frames = 0;
  while (reader.Next(&tag, &error)) {
    if (tag.type != 9) continue;
    ++video_tags;
    if (tag.data_size == 0 || (tag.body[0] >> 4) != 2) continue;
    per_second[tag.time_ms / 1000] += tag.data_size;
    const int64_t t = tag.time_ms;
    if (t <= change_ms && t > change_ms - 1000) {
      before_bytes += tag.data_size;
      ++before_frames;
    } else if (t >= change_ms + 1000) {
      after_bytes += tag.data_size;
      ++after_frames;
    }
  }
  EXPECT_EQ(video_tags, kFrames);
  std::string seconds;
  for (auto [sec, bytes] : per_second) seconds += std::to_string(sec) + "s:" + std::to_string(bytes) + " ";
  ASSERT_GT(before_frames, 0u) << seconds;
  ASSERT_GT(after_frames, 0u) << seconds;
  const double before = double(before_bytes) / before_frames, after = double(after_bytes) / after_frames;
  // The camera's simple picture needs little more than 150 kbit/s at the finest quantiser,
  // so the twentyfold target shows as about twice the bytes.
  EXPECT_GT(after, 1.4 * before) << before << " " << after << " per second: " << seconds;

  std::string out;
  EXPECT_EQ(fixtures::Run("ffmpeg -nostdin -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " + path, &out, true),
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
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
  ComPtr<IBaseFilter> cam, enc, mux;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, cam.put()), S_OK);
  ASSERT_EQ(ZktEncVP6CreateInstance(nullptr, IID_IBaseFilter, enc.put_void()), S_OK);
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ASSERT_EQ(graph->AddFilter(cam.get(), L"Camera"), S_OK);
  ASSERT_EQ(graph->AddFilter(enc.get(), L"VP62_ZK8 Compressor"), S_OK);
  ASSERT_EQ(graph->AddFilter(mux.get(), L"Mux"), S_OK);
  ComPtr<IPin> capture, input, output, video;
  cam->FindPin(L"Capture", capture.put());
  enc->FindPin(L"Input", input.put());
  enc->FindPin(L"Output", output.put());
  mux->FindPin(L"video", video.put());
  ComPtr<IAMStreamConfig> cam_cfg, cfg;
  ASSERT_EQ(capture->QueryInterface(IID_IAMStreamConfig, cam_cfg.put_void()), S_OK);
  MediaType want(MEDIASUBTYPE_YV12, 320, 240, 333333);
  ASSERT_EQ(cam_cfg->SetFormat(&want), S_OK);
  ASSERT_EQ(graph->ConnectDirect(capture.get(), input.get(), nullptr), S_OK);
  ASSERT_EQ(enc->QueryInterface(IID_IAMStreamConfig, cfg.put_void()), S_OK);
  ASSERT_EQ(cfg->SetFormat(&want), VFW_E_TYPE_NOT_ACCEPTED) << "not a coded type";
  ASSERT_EQ(graph->ConnectDirect(output.get(), video.get(), nullptr), S_OK);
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
  graph->Disconnect(output.get());
  graph->Disconnect(video.get());
}

}  // namespace
