// The filter in a media graph behind the built-in test-pattern camera (1280x720 I420 set
// through IAMStreamConfig), created through the class registry, preview into a null renderer.
// The camera ends its stream after a number of frames: the end of stream drains the engine,
// so every frame arrives, and ffmpeg decodes them all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "devices/builtin.h"
#include "file_stream.h"
#include "filterkit/factories.h"  // with the filter and multiplexer headers in one unit
#include "media_fixtures.h"
#include "rig.h"
#include "zktmux/script_object.h"
#include "zktmux/zkt_format.h"
#include "zktmux/zktmux_interfaces.h"

namespace {

using namespace zkt;

TEST(H264Graph, TestPatternCameraThroughTheFilterDecodesEveryFrame) {
  if (!fixtures::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  constexpr int kFrames = 30;
  fixtures::TempDir dir;
  const std::string faults = dir.File("faults.txt");
  std::ofstream(faults) << "Test Pattern Camera: eos_after_frames=" << kFrames << "\n";
  setenv("VTL_DEVICE_FAULTS", faults.c_str(), 1);

  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
  ComPtr<IBaseFilter> cam, enc, null_renderer;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, cam.put()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_ZktEncH264, nullptr, CLSCTX_INPROC, IID_IBaseFilter, enc.put_void()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC, IID_IBaseFilter, null_renderer.put_void()),
            S_OK);
  ASSERT_EQ(graph->AddFilter(cam.get(), L"Camera"), S_OK);
  ASSERT_EQ(graph->AddFilter(enc.get(), L"H264 Compressor"), S_OK);
  ASSERT_EQ(graph->AddFilter(null_renderer.get(), L"Preview Renderer"), S_OK);

  ComPtr<IPin> capture, input, output, preview;
  cam->FindPin(L"Capture", capture.put());
  enc->FindPin(L"Input", input.put());
  enc->FindPin(L"Output", output.put());
  enc->FindPin(L"Preview", preview.put());
  ASSERT_TRUE(capture && input && output && preview);
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(capture->QueryInterface(IID_IAMStreamConfig, cfg.put_void()), S_OK);
  MediaType want(MEDIASUBTYPE_I420, 1280, 720, 333667);
  ASSERT_EQ(cfg->SetFormat(&want), S_OK);
  ASSERT_EQ(graph->ConnectDirect(capture.get(), input.get(), nullptr), S_OK);

  ComPtr<IH264Compressor> comp;
  ASSERT_EQ(enc->QueryInterface(IID_IH264Compressor, comp.put_void()), S_OK);
  ASSERT_EQ(comp->set_Profile(kH264MainProfile), S_OK);
  ASSERT_EQ(comp->set_TargetBitRate(1500), S_OK);
  ASSERT_EQ(comp->set_Level(kH264Level31), S_OK);

  fktest::TestSink sink;  // stands in for the multiplexer's video input
  ASSERT_EQ(output->Connect(&sink, nullptr), S_OK);
  ComPtr<IPin> renderer_in;
  {
    ComPtr<IEnumPins> pins;
    null_renderer->EnumPins(pins.put());
    ULONG got = 0;
    ASSERT_EQ(pins->Next(1, renderer_in.put(), &got), S_OK);
  }
  ASSERT_EQ(graph->ConnectDirect(preview.get(), renderer_in.get(), nullptr), S_OK);
  uint8_t* rec = nullptr;
  uint32_t rec_len = 0;
  ASSERT_EQ(comp->GetDecoderConfig(&rec, &rec_len), S_OK);
  std::vector<uint8_t> record(rec, rec + rec_len);
  CoTaskMemFree(rec);

  ComPtr<IMediaControl> control;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.put_void()), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  sink.WaitForSamples(kFrames);
  control->Stop();
  unsetenv("VTL_DEVICE_FAULTS");
  ASSERT_EQ(sink.samples.size(), static_cast<size_t>(kFrames)) << "the last frame was left in the engine";
  EXPECT_TRUE(sink.samples[0].sync);

  const std::string path = dir.File("camera.zkt");
  {
    FileStream file(path);
    ZktFileWriter zw(&file);
    ZktScriptObject* md_raw = nullptr;
    ASSERT_EQ(ZktScriptObject::Create(&md_raw), S_OK);
    ComPtr<ZktScriptObject> md(md_raw, false);
    ASSERT_EQ(SetStartMetadata(md.get(), {true, 1280, 720, 333667, CreationDateNow()}), S_OK);
    ASSERT_EQ(zw.Begin(false, true, md->Serialize()), S_OK);
    auto seq = AvcSequenceHeaderBody(record.data(), record.size());
    ASSERT_EQ(zw.WriteTag(kTagVideo, 0, seq.data(), seq.size()), S_OK);
    for (const auto& s : sink.samples) {
      std::vector<BYTE> tag{0};
      tag.insert(tag.end(), s.data.begin(), s.data.end());
      BYTE* body = PutVideoPrefix(tag.data() + 1, 1, kCodecAvc, s.sync, 0);
      ASSERT_EQ(zw.WriteTag(kTagVideo, VideoTimeMs(s.start), body, tag.size() - (body - tag.data())), S_OK);
    }
  }
  std::string out;
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                          "stream=profile,level,nb_read_frames -of default=nw=1 " + path, &out, true), 0);
  EXPECT_NE(out.find("profile=Main"), std::string::npos) << out;
  EXPECT_NE(out.find("level=31"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(kFrames)), std::string::npos) << out;
  output->Disconnect();
  sink.Disconnect();
}

// The same chain into the ZKT multiplexer and the file writer: the file is the system's own.
TEST(H264Graph, CameraEncoderMultiplexerFileDecodes) {
  if (!fixtures::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  constexpr int kFrames = 20;
  fixtures::TempDir dir;
  const std::string faults = dir.File("faults.txt"), path = dir.File("mux.zkt");
  std::ofstream(faults) << "Test Pattern Camera: eos_after_frames=" << kFrames << "\n";
  setenv("VTL_DEVICE_FAULTS", faults.c_str(), 1);
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
  ComPtr<IBaseFilter> cam, enc, null_renderer, mux, writer;
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, cam.put()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_ZktEncH264, nullptr, CLSCTX_INPROC, IID_IBaseFilter, enc.put_void()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC, IID_IBaseFilter, null_renderer.put_void()),
            S_OK);
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ComPtr<IFileSinkFilter> file_sink;
  ASSERT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSinkFilter, file_sink.put_void()),
            S_OK);
  ASSERT_EQ(file_sink->SetFileName(std::wstring(path.begin(), path.end()).c_str(), nullptr), S_OK);
  file_sink.As(IID_IBaseFilter, &writer);
  for (auto [f, name] : {std::pair{cam.get(), L"Camera"}, {enc.get(), L"H264 Compressor"},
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
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(capture->QueryInterface(IID_IAMStreamConfig, cfg.put_void()), S_OK);
  MediaType want(MEDIASUBTYPE_YUY2, 1280, 720, 333667);
  ASSERT_EQ(cfg->SetFormat(&want), S_OK);
  ASSERT_EQ(graph->ConnectDirect(capture.get(), input.get(), nullptr), S_OK);
  ComPtr<IH264Compressor> comp;
  ASSERT_EQ(enc->QueryInterface(IID_IH264Compressor, comp.put_void()), S_OK);
  ASSERT_EQ(comp->set_Profile(kH264BaseProfile), S_OK);
  ASSERT_EQ(comp->set_TargetBitRate(1000), S_OK);
  ASSERT_EQ(comp->set_Level(kH264Level31), S_OK);
  ASSERT_EQ(graph->ConnectDirect(stream.get(), file_in.get(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(output.get(), video.get(), nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(preview.get(), renderer_in.get(), nullptr), S_OK);
  uint8_t* rec = nullptr;
  uint32_t rec_len = 0;
  ASSERT_EQ(comp->GetDecoderConfig(&rec, &rec_len), S_OK);
  ComPtr<IZktAvcConfig> avc;
  ASSERT_EQ(stream.As(IID_IZktAvcConfig, &avc), S_OK);
  ASSERT_EQ(avc->SetAvcDecoderConfig(rec, rec_len), S_OK);
  CoTaskMemFree(rec);
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.put_void()), S_OK);
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, events.put_void()), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  bool complete = false;
  for (int i = 0; i < 100 && !complete; ++i) {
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
  std::string out;
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                          "stream=profile,level,nb_read_frames -of default=nw=1 " + path, &out, true), 0);
  EXPECT_NE(out.find("level=31"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(kFrames)), std::string::npos) << out;
}

}  // namespace
