// The gap filler on a real graph: the built-in tone microphone, stalled by its fault
// variant, through the platform's tee into the filler and a recording sink. The filler's
// output is written as WAV and measured by ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "devices/builtin.h"
#include "dshow/base.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "filterkit/fix_sample_rate.h"
#include "win/com.h"

namespace {

using namespace vtl::dshow;

using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::Received;
using vtl::dshow_testing::RecordingSink;
using vtl::dshow_testing::TestGraph;

bool audio(const AM_MEDIA_TYPE& mt) { return mt.majortype == MEDIATYPE_Audio; }

bool is_silence(const Received& r) {
  return std::all_of(r.data.begin(), r.data.end(), [](BYTE b) { return b == 0; });
}

void write_wav(const std::string& path, const std::vector<BYTE>& pcm, DWORD rate, WORD channels, WORD bits) {
  std::ofstream o(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  o.write("RIFF", 4);
  u32(static_cast<uint32_t>(36 + pcm.size()));
  o.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(static_cast<uint16_t>(channels * bits / 8));
  u16(bits);
  o.write("data", 4);
  u32(static_cast<uint32_t>(pcm.size()));
  o.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
}

double ffprobe_duration(const std::string& path) {
  std::string cmd = "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  double d = -1;
  if (fgets(buf, sizeof buf, p)) d = std::atof(buf);
  pclose(p);
  return d;
}

TEST(FixerOnAGraph, FillsTheStallOfTheToneMicrophone) {
  FaultFile faults("Test Tone Microphone: stall_after_ms=250 stall_ms=300\n");
  ComPtr<IBaseFilter> mic;
  ASSERT_EQ(vtl::devices::CreateToneMicrophone(vtl::devices::kMicrophoneName, mic.put()), S_OK);
  TestGraph g;
  ComPtr<IBaseFilter> tee;
  ASSERT_EQ(CoCreateInstance(CLSID_InfTee, nullptr, CLSCTX_INPROC, IID_IBaseFilter, tee.put_void()), S_OK);
  ComPtr<IBaseFilter> filler;
  ASSERT_EQ(FixSampleRateCreateInstance(nullptr, IID_IBaseFilter, filler.put_void()), S_OK);
  auto* sink = new RecordingSink(audio);
  ComPtr<IBaseFilter> sink_ref{sink, false};
  ASSERT_TRUE(g.Add(mic.get(), L"Mic"));
  ASSERT_TRUE(g.Add(tee.get(), L"Tee"));
  ASSERT_TRUE(g.Add(filler.get(), L"Filler"));
  ASSERT_TRUE(g.Add(sink, L"Sink"));
  ASSERT_TRUE(g.Connect(mic.get(), L"Capture", tee.get(), L"Input"));
  ASSERT_TRUE(g.Connect(tee.get(), L"Output1", filler.get(), L"Input"));
  ASSERT_TRUE(g.Connect(filler.get(), L"Output", sink, L"In"));

  // Runs until the stall is over: filled silence, then the microphone's sound again. The
  // stall ends 0.55 s into the stream and the microphone goes on from there, with any fill
  // delivered ahead of its sound: once a second of stream has come, no fill can follow.
  auto stall_filled = [](const std::vector<Received>& got) {
    auto hole = std::find_if(got.begin(), got.end(), is_silence);
    return got.size() >= 5 && hole != got.end() && std::find_if_not(hole, got.end(), is_silence) != got.end();
  };
  ASSERT_TRUE(g.Run());
  const bool over = sink->WaitFor([&](const std::vector<Received>& got) {
    return stall_filled(got) || (!got.empty() && got.back().stop - got.front().start >= 10000000);
  });
  g.Stop();
  const auto got = sink->Take();
  ASSERT_TRUE(over) << got.size() << " samples";
  ASSERT_TRUE(stall_filled(got)) << "no silence between sounds in " << got.size() << " samples";

  // 44100 Hz 16-bit stereo: each sample starts where the one before ended, within the
  // frame the filler drops to keep its silence even.
  const REFERENCE_TIME frame = 10000000 / 44100 + 1;
  size_t silent = 0;
  std::vector<BYTE> pcm;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(std::llabs(got[i].start - got[i - 1].stop), 2 * frame) << "sample " << i;
    }
    if (is_silence(got[i])) {
      ++silent;
      // The silence lasts as long as its bytes say.
      const double seconds = got[i].data.size() / 4.0 / 44100;
      EXPECT_NEAR((got[i].stop - got[i].start) * 1e-7, seconds, 1e-6);
    }
    pcm.insert(pcm.end(), got[i].data.begin(), got[i].data.end());
  }
  EXPECT_GE(silent, 1u) << "the stall left no hole to fill";
  const double timeline = (got.back().stop - got.front().start) * 1e-7;
  EXPECT_NEAR(pcm.size() / 4.0 / 44100, timeline, (2.0 + 2.0 * silent) / 44100);

  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
  const std::string wav = ::testing::TempDir() + "vtl_filler_" + std::to_string(::getpid()) + ".wav";
  write_wav(wav, pcm, 44100, 2, 16);
  const double probed = ffprobe_duration(wav);
  std::remove(wav.c_str());
  EXPECT_NEAR(probed, timeline, (2.0 + 2.0 * silent) / 44100);
}

}  // namespace
