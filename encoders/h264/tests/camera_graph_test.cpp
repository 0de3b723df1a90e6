// The filter in a media graph behind the built-in test-pattern camera (1280x720 I420 set
// through IAMStreamConfig), created through the class registry, preview into a null renderer.
// The camera ends its stream after a number of frames: the end of stream drains the engine,
// so every frame arrives, and ffmpeg decodes them all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devices/builtin.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "zktmux_testing/file_stream.h"
#include "filterkit/factories.h"  // with the filter and multiplexer headers in one unit
#include "zktmux_testing/media_fixtures.h"
#include "rig.h"
#include "zktmux/script_object.h"
#include "zktmux/zkt_format.h"
#include "zktmux/zktmux_interfaces.h"

namespace {

using namespace vtl::zktmux::zkt;
using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::NewFileWriter;
using vtl::dshow_testing::NewNullRenderer;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::RecordingSink;
using vtl::dshow_testing::TestGraph;

// The camera, set to `want` and ending its stream after its frames, into the filter's input.
void AddCameraAndEncoder(TestGraph& g, MediaType want, ComPtr<IBaseFilter>* cam, ComPtr<IBaseFilter>* enc) {
  // The ASSERT macros in this helper return from the helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; without that a failed setup would go on with empty pointers.
  ASSERT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, cam->put()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_ZktEncH264, nullptr, CLSCTX_INPROC, IID_IBaseFilter, enc->put_void()), S_OK);
  ASSERT_TRUE(g.Add(cam->get(), L"Camera"));
  ASSERT_TRUE(g.Add(enc->get(), L"H264 Compressor"));
  ComPtr<IPin> capture = PinNamed(cam->get(), L"Capture");
  ASSERT_TRUE(capture);
  ComPtr<IAMStreamConfig> cfg;
  ASSERT_EQ(capture.As(IID_IAMStreamConfig, &cfg), S_OK);
  // The format is set on the capture pin before the pins are joined, so the connection is made
  // with the size and subtype the test asked for.
  ASSERT_EQ(cfg->SetFormat(&want), S_OK);
  ASSERT_TRUE(g.Connect(capture.get(), PinNamed(enc->get(), L"Input").get()));
}

// Collects the encoder's samples in a recording sink, writes them to a file by hand with
// ZktFileWriter, and lets ffmpeg and ffprobe judge the result. The multiplexer filter takes no
// part here.
TEST(H264Graph, TestPatternCameraThroughTheFilterDecodesEveryFrame) {
  if (!fixtures::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  constexpr int kFrames = 30;
  fixtures::TempDir dir;
  FaultFile faults("Test Pattern Camera: eos_after_frames=" + std::to_string(kFrames) + "\n");

  TestGraph g;
  ComPtr<IBaseFilter> cam, enc, null_renderer = NewNullRenderer();
  // The same 1280, 720 and 333667 go into the start metadata further down; change them together or
  // the file will describe another picture than the camera delivers.
  ASSERT_NO_FATAL_FAILURE(AddCameraAndEncoder(g, MediaType(MEDIASUBTYPE_I420, 1280, 720, 333667), &cam, &enc));
  ASSERT_TRUE(g.Add(null_renderer.get(), L"Preview Renderer"));

  ComPtr<IH264Compressor> comp;
  ASSERT_EQ(enc->QueryInterface(IID_IH264Compressor, comp.put_void()), S_OK);
  // Profile and level are set before the output is connected and the decoder configuration is
  // read; the ffprobe checks at the end look for these same values.
  ASSERT_EQ(comp->set_Profile(kH264MainProfile), S_OK);
  ASSERT_EQ(comp->set_TargetBitRate(1500), S_OK);
  ASSERT_EQ(comp->set_Level(kH264Level31), S_OK);

  auto* sink = new RecordingSink;  // stands in for the multiplexer's video input
  // The test releases the sink nowhere else, so sink_ref is its owner and the raw pointer is good
  // only while sink_ref lives.
  ComPtr<IBaseFilter> sink_ref{sink, false};
  ASSERT_TRUE(g.Add(sink, L"Video Sink"));
  ASSERT_TRUE(g.Connect(enc.get(), L"Output", sink, L"In"));
  ASSERT_TRUE(g.Connect(enc.get(), L"Preview", null_renderer.get(), L"In"));
  uint8_t* rec = nullptr;
  uint32_t rec_len = 0;
  ASSERT_EQ(comp->GetDecoderConfig(&rec, &rec_len), S_OK);
  // The record is copied before its COM memory is freed because the sequence header is built from
  // it only after the graph has run.
  std::vector<uint8_t> record(rec, rec + rec_len);
  CoTaskMemFree(rec);

  ASSERT_TRUE(g.RunToCompletion());
  const auto samples = sink->Take();
  // This has to be an ASSERT, since the next line indexes samples[0]. With 30 frames asked for, 29
  // samples already fail.
  ASSERT_EQ(samples.size(), static_cast<size_t>(kFrames)) << "the last frame was left in the engine";
  // A decoder can only start at a key frame, so the first sample must be marked as one.
  EXPECT_TRUE(samples[0].sync);

  const std::string path = dir.File("camera.zkt");
  {
    // The inner scope ends the writer and then the stream before ffmpeg opens the same path.
    FileStream file(path);
    ZktFileWriter zw(&file);
    ZktScriptObject* md_raw = nullptr;
    ASSERT_EQ(ZktScriptObject::Create(&md_raw), S_OK);
    ComPtr<ZktScriptObject> md(md_raw, false);
    ASSERT_EQ(SetStartMetadata(md.get(), {true, 1280, 720, 333667, CreationDateNow()}), S_OK);
    ASSERT_EQ(zw.Begin(false, true, md->Serialize()), S_OK);
    // The decoder configuration goes out at time 0 ahead of the pictures, because an FLV reader
    // needs it to decode the AVC tags that follow.
    auto seq = AvcSequenceHeaderBody(record.data(), record.size());
    ASSERT_EQ(zw.WriteTag(kTagVideo, 0, seq.data(), seq.size()), S_OK);
    for (const auto& s : samples) {
      // One spare byte sits in front of the sample data. The length written runs from the pointer
      // PutVideoPrefix returns to the end of the buffer: for a 1000-byte sample the buffer holds
      // 1001 bytes, and a body starting at its first byte writes all 1001. Pointers are taken
      // after the insert, which may reallocate.
      std::vector<BYTE> tag{0};
      tag.insert(tag.end(), s.data.begin(), s.data.end());
      BYTE* body = PutVideoPrefix(tag.data() + 1, 1, kCodecAvc, s.sync, 0);
      ASSERT_EQ(zw.WriteTag(kTagVideo, VideoTimeMs(s.start), body, tag.size() - (body - tag.data())), S_OK);
    }
  }
  std::string out;
  // With -xerror a decoding error ends ffmpeg with a nonzero exit code. The format is forced with
  // -f flv, so the .zkt extension does not matter.
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
  // -count_frames makes ffprobe decode the stream to fill nb_read_frames, and nw=1 leaves plain
  // key=value lines for the searches below.
  ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                          "stream=profile,level,nb_read_frames -of default=nw=1 " +
                              path,
                          &out, true),
            0);
  // ffprobe prints the level as an integer, so level 3.1 appears as 31.
  EXPECT_NE(out.find("profile=Main"), std::string::npos) << out;
  EXPECT_NE(out.find("level=31"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(kFrames)), std::string::npos) << out;
}

// The same chain into the ZKT multiplexer and the file writer: the file is the system's own.
TEST(H264Graph, CameraEncoderMultiplexerFileDecodes) {
  if (!fixtures::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  constexpr int kFrames = 20;
  fixtures::TempDir dir;
  const std::string path = dir.File("mux.zkt");
  FaultFile faults("Test Pattern Camera: eos_after_frames=" + std::to_string(kFrames) + "\n");
  TestGraph g;
  ComPtr<IBaseFilter> cam, enc, null_renderer = NewNullRenderer(), mux, writer = NewFileWriter(path);
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  // The camera delivers YUY2 here, so this run also covers a second input subtype of the filter.
  ASSERT_NO_FATAL_FAILURE(AddCameraAndEncoder(g, MediaType(MEDIASUBTYPE_YUY2, 1280, 720, 333667), &cam, &enc));
  // The first element fixes the pair type for the braced ones after it; the names decay to
  // pointers, so their different lengths do no harm.
  for (auto [f, name] : {std::pair{null_renderer.get(), L"Preview"}, {mux.get(), L"Mux"}, {writer.get(), L"Writer"}})
    ASSERT_TRUE(g.Add(f, name));
  ComPtr<IH264Compressor> comp;
  ASSERT_EQ(enc->QueryInterface(IID_IH264Compressor, comp.put_void()), S_OK);
  ASSERT_EQ(comp->set_Profile(kH264BaseProfile), S_OK);
  ASSERT_EQ(comp->set_TargetBitRate(1000), S_OK);
  ASSERT_EQ(comp->set_Level(kH264Level31), S_OK);
  ComPtr<IPin> stream = PinNamed(mux.get(), L"stream");
  ASSERT_TRUE(g.Connect(stream.get(), PinNamed(writer.get(), L"in").get()));
  ASSERT_TRUE(g.Connect(enc.get(), L"Output", mux.get(), L"video"));
  ASSERT_TRUE(g.Connect(enc.get(), L"Preview", null_renderer.get(), L"In"));
  uint8_t* rec = nullptr;
  uint32_t rec_len = 0;
  ASSERT_EQ(comp->GetDecoderConfig(&rec, &rec_len), S_OK);
  ComPtr<IZktAvcConfig> avc;
  // The configuration interface is queried from the multiplexer's "stream" pin, not from the
  // filter, and is given the encoder's record before the graph runs.
  ASSERT_EQ(stream.As(IID_IZktAvcConfig, &avc), S_OK);
  ASSERT_EQ(avc->SetAvcDecoderConfig(rec, rec_len), S_OK);
  CoTaskMemFree(rec);
  // EXPECT lets the ffmpeg checks still run and report after a failed run. The graph and writer
  // are still alive when ffmpeg reads the file, so it must be complete once this call returns.
  EXPECT_TRUE(g.RunToCompletion());
  std::string out;
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                          "stream=profile,level,nb_read_frames -of default=nw=1 " +
                              path,
                          &out, true),
            0);
  // The profile is left unchecked: ffprobe may name this one Baseline or Constrained Baseline,
  // depending on the stream's constraint flags.
  EXPECT_NE(out.find("level=31"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(kFrames)), std::string::npos) << out;
}

}  // namespace
