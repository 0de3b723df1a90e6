// The audio encoders in a media graph: the built-in tone microphone, the gap filler, the MP3
// or Nellymoser encoder (created through the kit's table), the ZKT multiplexer and the file
// writer. The microphone ends its stream after one buffer, which the gap filler sizes to two
// seconds; ffprobe and ffmpeg read the file back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "devices/builtin.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "filterkit/factories.h"
#include "filterkit/interfaces.h"
#include "filterkit/media_type.h"
#include "zktmux_testing/media_fixtures.h"
#include "mp3_trans_filter.h"
#include "nellymoser/nm_trans.h"
#include "win/com.h"

// The multiplexer's creator (its interface header and the kit's table header each define
// the multiplexer's metadata interface id, so only the creator is declared here).
HRESULT ZktMuxCreateInstance(IUnknown* outer, REFIID riid, void** ppv);

namespace {

using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::NewFileWriter;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::TestGraph;

MediaType PcmType(DWORD rate, WORD channels) {
  MediaType mt(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEX), true);
  auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat);
  w->wFormatTag = WAVE_FORMAT_PCM;
  w->nChannels = channels;
  w->nSamplesPerSec = rate;
  w->wBitsPerSample = 16;
  w->nBlockAlign = static_cast<WORD>(channels * 2);
  w->nAvgBytesPerSec = rate * w->nBlockAlign;
  return mt;
}

std::string Value(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// The MP3 bit rate is one of the output pin's own capabilities.
::testing::AssertionResult SetMp3BitRate(IPin* enc_out, DWORD rate, WORD channels, DWORD bit_rate) {
  ComPtr<IAMStreamConfig> cfg;
  if (FAILED(enc_out->QueryInterface(IID_IAMStreamConfig, cfg.put_void())))
    return ::testing::AssertionFailure() << "no IAMStreamConfig";
  int32_t count = 0, size = 0;
  cfg->GetNumberOfCapabilities(&count, &size);
  for (int32_t i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    BYTE caps[64];
    if (cfg->GetStreamCaps(i, &mt, caps) != S_OK) return ::testing::AssertionFailure() << "capability " << i;
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    const bool match = w->nChannels == channels && w->nSamplesPerSec == rate && w->nAvgBytesPerSec * 8 == bit_rate;
    const HRESULT hr = match ? cfg->SetFormat(mt) : E_FAIL;
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
    if (match) return hr == S_OK ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "SetFormat";
  }
  return ::testing::AssertionFailure() << "no capability for the case";
}

struct Case {
  const char* creator;
  DWORD rate;
  WORD channels;
  DWORD bit_rate;  // MP3 only
  const char* codec;
};

class AudioEncoderGraph : public ::testing::TestWithParam<Case> {};

TEST_P(AudioEncoderGraph, ToneMicrophoneThroughTheEncoderIntoAZktFile) {
  const Case c = GetParam();
  if (!fixtures::HaveTool("ffprobe") || !fixtures::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  fixtures::TempDir dir;
  const std::string path = dir.File("audio.zkt");
  FaultFile faults("Test Tone Microphone: eos_after_frames=1\n");

  TestGraph g;
  ComPtr<IBaseFilter> mic, fixer, enc, mux, writer = NewFileWriter(path);
  ASSERT_EQ(vtl::devices::CreateToneMicrophone(vtl::devices::kMicrophoneName, mic.put()), S_OK);
  ASSERT_EQ(create_filter("FixSampleRateCreateInstance", nullptr, IID_IBaseFilter, fixer.put_void()), S_OK);
  ASSERT_EQ(create_filter(c.creator, nullptr, IID_IBaseFilter, enc.put_void()), S_OK);
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  for (auto [f, name] : {std::pair{mic.get(), L"Mic"},
                         {fixer.get(), L"Fixer"},
                         {enc.get(), L"Audio Encoder"},
                         {mux.get(), L"Mux"},
                         {writer.get(), L"Writer"}})
    ASSERT_TRUE(g.Add(f, name));

  ComPtr<IPin> capture = PinNamed(mic.get(), L"Capture");
  ASSERT_TRUE(capture);
  ComPtr<IAMStreamConfig> mic_cfg;
  ASSERT_EQ(capture.As(IID_IAMStreamConfig, &mic_cfg), S_OK);
  MediaType pcm = PcmType(c.rate, c.channels);
  ASSERT_EQ(mic_cfg->SetFormat(&pcm), S_OK);
  ASSERT_TRUE(g.Connect(capture.get(), PinNamed(fixer.get(), L"Input").get()));
  ASSERT_TRUE(g.Connect(fixer.get(), L"Output", enc.get(), L"Input"));
  ComPtr<IPin> enc_out = PinNamed(enc.get(), L"Output");
  if (c.bit_rate) {
    ASSERT_TRUE(SetMp3BitRate(enc_out.get(), c.rate, c.channels, c.bit_rate));
  }
  ASSERT_TRUE(g.Connect(mux.get(), L"stream", writer.get(), L"in"));
  ASSERT_TRUE(g.Connect(enc_out.get(), PinNamed(mux.get(), L"audio").get()));

  ASSERT_TRUE(g.RunToCompletion()) << "the end of stream did not reach the file writer";

  std::string out;
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -select_streams a -show_entries "
                          "stream=codec_name,sample_rate,channels:format=duration -of default=nw=1 " +
                              path,
                          &out, true),
            0)
      << out;
  EXPECT_EQ(Value(out, "codec_name"), c.codec) << out;
  EXPECT_EQ(Value(out, "sample_rate"), std::to_string(c.rate)) << out;
  EXPECT_EQ(Value(out, "channels"), std::to_string(c.channels)) << out;
  // Two seconds went in; the encoder's end-of-stream flush pads to whole frames.
  EXPECT_NEAR(std::atof(Value(out, "duration").c_str()), 2.0, 0.1) << out;
  // Every sample that went in comes out of the decoder: the encoder flushed at the end.
  ASSERT_EQ(fixtures::Run("ffmpeg -v error -f flv -i " + path + " -f s16le - | wc -c", &out), 0);
  EXPECT_GE(std::atol(out.c_str()) / (2 * c.channels), 2L * c.rate) << out;
}

INSTANTIATE_TEST_SUITE_P(Encoders, AudioEncoderGraph,
                         ::testing::Values(Case{"MP3TransCreateInstance", 44100, 2, 128000, "mp3"},
                                           Case{"ZktEncNMCreateInstance", 22050, 1, 0, "nellymoser"}),
                         [](const auto& info) { return std::string(info.param.codec); });

// Why the encoders take their input through a queue of their own: the microphone keeps only
// one 100 ms buffer for a thread that comes late, so when the encoder codes on the capture
// thread every stall behind it (here the multiplexer's side stops for 300 ms every half second,
// as a disk that stalls a write does) loses captured sound for good. With the queue the
// capture thread goes on and the same stalls lose nothing.
TEST(AudioEncoderQueue, EncodingOnTheCaptureThreadLosesSoundThatTheQueueKeeps) {
  struct Run {
    LONG depth;
    size_t holes;
    LONG lost;
  };
  auto run = [](LONG depth) {
    Run r{depth, 0, 0};
    FaultFile faults("Test Tone Microphone: eos_after_frames=25\n");  // 2.5 s
    TestGraph g;
    ComPtr<IBaseFilter> mic, tee, enc;
    EXPECT_EQ(vtl::devices::CreateToneMicrophone(vtl::devices::kMicrophoneName, mic.put()), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_InfTee, nullptr, CLSCTX_INPROC, IID_IBaseFilter, tee.put_void()), S_OK);
    EXPECT_EQ(create_filter("MP3TransCreateInstance", nullptr, IID_IBaseFilter, enc.put_void()), S_OK);
    auto* captured = new vtl::dshow_testing::RecordingSink;
    auto* coded = new vtl::dshow_testing::RecordingSink;
    ComPtr<IBaseFilter> captured_ref{captured, false}, coded_ref{coded, false};
    coded->BeforeEachSample([](size_t i) {
      if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    for (auto [f, name] : {std::pair<IBaseFilter*, const wchar_t*>{mic.get(), L"Mic"},
                           {tee.get(), L"Tee"},
                           {enc.get(), L"Audio Encoder"},
                           {captured, L"Captured"},
                           {coded, L"Coded"}})
      EXPECT_TRUE(g.Add(f, name));
    ComPtr<IPin> capture = PinNamed(mic.get(), L"Capture");
    ComPtr<IAMStreamConfig> mic_cfg;
    EXPECT_EQ(capture.As(IID_IAMStreamConfig, &mic_cfg), S_OK);
    MediaType pcm = PcmType(44100, 2);
    EXPECT_EQ(mic_cfg->SetFormat(&pcm), S_OK);
    EXPECT_TRUE(g.Connect(capture.get(), PinNamed(tee.get(), L"Input").get()));
    EXPECT_TRUE(g.Connect(tee.get(), L"Output1", enc.get(), L"Input"));
    EXPECT_TRUE(g.Connect(tee.get(), L"Output2", captured, L"In"));
    ComPtr<IPin> enc_out = PinNamed(enc.get(), L"Output");
    EXPECT_TRUE(SetMp3BitRate(enc_out.get(), 44100, 2, 128000));
    EXPECT_TRUE(g.Connect(enc_out.get(), PinNamed(coded, L"In").get()));
    ComPtr<IEncoderQueue> queue;
    EXPECT_EQ(enc->QueryInterface(IID_IEncoderQueue, queue.put_void()), S_OK);
    if (queue) {
      EXPECT_EQ(queue->set_queue_depth(depth), S_OK);
    }
    EXPECT_TRUE(g.Run());
    EXPECT_TRUE(captured->WaitForEnd());
    EXPECT_TRUE(coded->WaitForEnd());
    LONG queued = 0;
    if (queue) queue->get_queue_state(&queued, &r.lost);
    g.Stop();
    // A hole: a buffer that starts later than the one before it ended.
    const auto got = captured->Take();
    for (size_t i = 1; i < got.size(); ++i) r.holes += got[i].start - got[i - 1].stop > 10000 ? 1 : 0;
    std::printf("queue depth %d: %zu holes in %zu captured buffers, %d blocks lost by the queue\n",
                static_cast<int>(depth), r.holes, got.size(), static_cast<int>(r.lost));
    return r;
  };
  const Run on_capture_thread = run(0), queued = run(32);
  EXPECT_GE(on_capture_thread.holes, 1u) << "the stalls behind the encoder lost no sound";
  EXPECT_EQ(queued.holes, 0u);
  EXPECT_EQ(queued.lost, 0);
}

}  // namespace
