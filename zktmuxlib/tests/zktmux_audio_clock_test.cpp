// The multiplexer's clock for every audio format the encoders deliver, at every rate a session
// can choose: four seconds of video at 25 frames/s with audio, delivered as the capture threads
// deliver them (the audio in 100 ms capture buffers, each video frame one frame late, as the
// H.264 engine gives a frame out with the next), must keep every video frame (none late, none
// dropped), and every audio frame must start at its capture time, in the ZKT tags and in the
// ZKM file's sample table alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "mp4_probe.h"
#include "zktmux/zkt_format.h"
#include "zktmux/zktmux_interfaces.h"
#include "zktmux_testing/media_fixtures.h"
#include "zktmux_testing/mux_harness.h"

using namespace muxtest;

namespace {

constexpr REFERENCE_TIME kFrame = 400000;  // 25 frames/s
constexpr int kVideoFrames = 100;
constexpr REFERENCE_TIME kEnd = kVideoFrames * kFrame;
constexpr REFERENCE_TIME kCaptureBuffer = 1000000;  // 100 ms

enum class Codec { Mp3, Nellymoser, AacLc, HeAac, HeAacV2 };

struct ClockCase {
  Codec codec;
  uint32_t rate;
  const char* name;
  bool video = true;  // without video: AAC alone goes to a ZKM file, the others to a ZKT file
};

// Samples one coded frame covers at the connection's rate.
uint32_t FrameSamples(Codec c, uint32_t rate) {
  switch (c) {
    case Codec::Mp3: return rate == 44100 ? 1152 : 576;
    case Codec::Nellymoser: return 256;
    case Codec::AacLc: return 1024;
    default: return 2048;
  }
}

// The configuration the engine hands the multiplexer (explicit SBR behind the core's).
std::vector<BYTE> Config(Codec c, uint32_t rate) {
  static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                        24000, 22050, 16000, 12000, 11025, 8000};
  uint32_t index = 0;
  while (kRates[index] != rate) ++index;
  const uint32_t channels = c == Codec::HeAacV2 ? 1 : 2;
  if (c == Codec::AacLc)
    return {static_cast<BYTE>(2 << 3 | index >> 1), static_cast<BYTE>((index & 1) << 7 | channels << 3)};
  const uint32_t core = index + 3;
  return {static_cast<BYTE>(2 << 3 | core >> 1), static_cast<BYTE>((core & 1) << 7 | channels << 3), 0x56, 0xE5,
          static_cast<BYTE>(0x80 | index << 3)};
}

MediaType AudioConnection(Codec c, uint32_t rate) {
  switch (c) {
    case Codec::Mp3: return AudioType(FourccGuid(0x55), 0x55, rate, 16, 2, 12);
    case Codec::Nellymoser:
      return AudioType(MEDIASUBTYPE_ZktNellymoser, 0xFFFE, rate, 0, 1, 22, 40, &MEDIASUBTYPE_ZktNellymoser);
    default: return AudioType(MEDIASUBTYPE_AAC, 0xFF, rate, 16, 2);
  }
}

struct Delivery {
  REFERENCE_TIME at;  // when the sample reaches the multiplexer
  bool video;
  REFERENCE_TIME start, stop;
  int index;
};

// Audio frame k starts where the encoders put it: its first sample's place after the first.
REFERENCE_TIME AudioStart(int64_t k, uint32_t frame, uint32_t rate) { return k * frame * 10000000 / rate; }

std::vector<Delivery> Schedule(Codec c, uint32_t rate, bool video) {
  std::vector<Delivery> d;
  for (int k = 0; video && k < kVideoFrames; ++k)
    d.push_back({(k + 1) * kFrame, true, k * kFrame, (k + 1) * kFrame, k});
  const uint32_t frame = FrameSamples(c, rate);
  for (int k = 0; AudioStart(k + 1, frame, rate) <= kEnd; ++k) {
    const REFERENCE_TIME start = AudioStart(k, frame, rate), stop = AudioStart(k + 1, frame, rate);
    // Coded once the capture buffer that completes it has arrived.
    const REFERENCE_TIME buffer_end = (stop + kCaptureBuffer - 1) / kCaptureBuffer * kCaptureBuffer;
    d.push_back({buffer_end, false, start, stop, k});
  }
  std::stable_sort(d.begin(), d.end(), [](const Delivery& a, const Delivery& b) { return a.at < b.at; });
  return d;
}

// An IDR picture, then P pictures: the H.264 filter's sample (packet type 1, composition time
// 0, one length-prefixed NAL unit).
std::vector<BYTE> AvcSample(bool key) {
  return {1,    0,   0, 0, 0, 0, 0, 4, static_cast<BYTE>(key ? 0x65 : 0x41), static_cast<BYTE>(key ? 0x88 : 0x9A),
          0x11, 0x22};
}

// The start of every sample of a track, in its time scale, from its time-to-sample table.
std::vector<int64_t> SampleStarts(const std::vector<uint8_t>& f, int track) {
  const BoxRef stts = FindBox(f, "moov/trak[" + std::to_string(track) + "]/mdia/minf/stbl/stts");
  std::vector<int64_t> starts;
  if (!stts.found) return starts;
  const uint8_t* p = stts.content(f);
  const uint32_t entries = RdBe32(p + 4);
  int64_t at = 0;
  for (uint32_t e = 0; e < entries; ++e)
    for (uint32_t k = 0; k < RdBe32(p + 8 + 8 * e); ++k) {
      starts.push_back(at);
      at += RdBe32(p + 12 + 8 * e);
    }
  return starts;
}

// The multiplexer writes a ZKM file for H.264 video, which goes with every codec but
// Nellymoser, and for AAC alone.
bool Zkm(const ClockCase& c) { return c.codec != Codec::Nellymoser && (c.video || c.codec != Codec::Mp3); }

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class MuxAudioClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(MuxAudioClock, KeepsEveryVideoFrameAndEveryAudioFrameAtItsCaptureTime) {
  const ClockCase c = GetParam();
  fixtures::TempDir dir;
  const std::string zkm = dir.File("out.zkm");
  ComPtr<IBaseFilter> mux;
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ComPtr<IPin> vpin, apin, spin;
  mux->FindPin(L"video", vpin.put());
  mux->FindPin(L"audio", apin.put());
  mux->FindPin(L"stream", spin.put());
  EventSink* events = new EventSink;
  ComPtr<IConnectionPointContainer> cpc;
  spin.As(IID_IConnectionPointContainer, &cpc);
  ComPtr<IConnectionPoint> cp;
  cpc->FindConnectionPoint(IID_IZktMuxEvents, cp.put());
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(events, &cookie), S_OK);
  MemorySinkPin* sink = new MemorySinkPin;
  ComPtr<IPin> src(new SourcePin, false);
  const uint32_t fourcc = vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', Zkm(c) ? '7' : '4');
  MediaType vt = VideoType(fourcc, 320, 240, kFrame), at = AudioConnection(c.codec, c.rate);
  if (c.video) {
    ASSERT_EQ(vpin->ReceiveConnection(src.get(), &vt), S_OK);
  }
  ASSERT_EQ(apin->ReceiveConnection(src.get(), &at), S_OK);
  for (IPin* in : {vpin.get(), apin.get()}) {
    ComPtr<IAllocatorConfig> grow;
    ASSERT_EQ(ComPtr<IPin>(in).As(IID_IAllocatorConfig, &grow), S_OK);
    grow->SetAutoGrow(TRUE);  // refused (not connected) for an unused input
  }
  if (Zkm(c)) {
    ComPtr<IZktAvcConfig> avc;
    ComPtr<IZktAacConfig> aac;
    ComPtr<IZKMWriterConfig> writer;
    ASSERT_EQ(spin.As(IID_IZktAvcConfig, &avc), S_OK);
    ASSERT_EQ(spin.As(IID_IZktAacConfig, &aac), S_OK);
    ASSERT_EQ(spin.As(IID_IZKMWriterConfig, &writer), S_OK);
    const BYTE record[] = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    avc->SetAvcDecoderConfig(record, sizeof record);
    if (c.codec != Codec::Mp3) {
      const std::vector<BYTE> asc = Config(c.codec, c.rate);
      aac->SetAudioSpecificConfig(asc.data(), static_cast<ULONG>(asc.size()));
    }
    ASSERT_EQ(writer->SetOutputFilename(std::wstring(zkm.begin(), zkm.end()).c_str()), S_OK);
  } else {
    ASSERT_EQ(spin->Connect(sink, nullptr), S_OK);
  }

  const std::vector<Delivery> schedule = Schedule(c.codec, c.rate, c.video);
  std::vector<REFERENCE_TIME> audio_starts;
  mux->Run(0);
  {
    Pusher vp(vpin.get(), 4096, 1), ap(apin.get(), 4096, 1);
    const std::vector<BYTE> audio(c.codec == Codec::Nellymoser ? 64 : 100, 0x5A);
    for (const Delivery& d : schedule) {
      if (d.video) {
        const bool key = d.index % 50 == 0;
        const std::vector<BYTE> s = Zkm(c) ? AvcSample(key) : std::vector<BYTE>(20, 0x33);  // VP6: any bytes
        ASSERT_EQ(vp.Push(s.data(), s.size(), d.start, d.stop, key), S_OK);
      } else {
        audio_starts.push_back(d.start);
        ASSERT_EQ(ap.Push(audio.data(), audio.size(), d.start, d.stop, true), S_OK);
      }
    }
    if (c.video) {
      ASSERT_EQ(vpin->EndOfStream(), S_OK);
    }
    ASSERT_EQ(apin->EndOfStream(), S_OK);
    mux->Stop();
  }
  ASSERT_TRUE(events->WaitFor("OnSessionStopped"));
  EXPECT_EQ(events->Count("OnFrameDropped"), 0) << "video frames reported lost";
  cp->Unadvise(cookie);
  vpin->Disconnect();
  apin->Disconnect();
  spin->Disconnect();
  mux = nullptr;  // joins the ZKM writer's closing thread
  events->Release();

  // Where each written audio frame starts, against its capture time.
  std::vector<int64_t> starts;  // in 100-ns units
  std::vector<size_t> frames;   // coded frames in each
  size_t video_frames = 0;
  REFERENCE_TIME step = 1;   // the resolution of the written times
  REFERENCE_TIME early = 0;  // how much earlier than its capture time a frame may start
  if (Zkm(c)) {
    const std::vector<uint8_t> f = fixtures::ReadFile(zkm);
    video_frames = c.video ? SampleStarts(f, 0).size() : 0;
    // A tag's time is cut to the millisecond, and so is the nominal frame time that places the
    // sample after it: a frame may start up to two milliseconds before its capture time, never
    // after it (one tick of the track's rate for its own rounding).
    for (const int64_t s : SampleStarts(f, c.video ? 1 : 0))
      starts.push_back(s * 10000000 / c.rate), frames.push_back(1);
    step = 10000000 / c.rate + 1;
    early = 20000;
  } else {
    std::string error;
    for (const Tag& t : ReadTags(sink->bytes, &error)) {
      if (t.type == 9) ++video_frames;
      if (t.type != 8) continue;
      starts.push_back(int64_t{t.time} * 10000);
      // Nellymoser tags group 64-byte frames behind the flags byte.
      frames.push_back(c.codec == Codec::Nellymoser ? (t.body.size() - 1) / 64 : 1);
    }
    EXPECT_EQ(error, "");
    step = 10000;  // a tag's time is its capture time cut to the millisecond
  }
  sink->Release();
  EXPECT_EQ(video_frames, static_cast<size_t>(c.video ? kVideoFrames : 0));

  // Every frame captured is written, each tag (or sample) at the capture time of its first.
  size_t first = 0;
  for (size_t k = 0; k < starts.size(); ++k) {
    ASSERT_LT(first, audio_starts.size()) << "more audio written than captured";
    const REFERENCE_TIME capture = audio_starts[first];
    ASSERT_LE(starts[k], capture + step) << "audio frame " << first << " starts late";
    ASSERT_GE(starts[k], capture - early - step) << "audio frame " << first << " starts early";
    first += frames[k];
  }
  EXPECT_EQ(first, audio_starts.size());
}

const ClockCase kCases[] = {
    {Codec::Mp3, 44100, "Mp3_44100"},
    {Codec::Mp3, 22050, "Mp3_22050"},
    {Codec::Mp3, 11025, "Mp3_11025"},
    {Codec::Nellymoser, 44100, "Nellymoser_44100"},
    {Codec::Nellymoser, 22050, "Nellymoser_22050"},
    {Codec::Nellymoser, 11025, "Nellymoser_11025"},
    {Codec::Nellymoser, 8000, "Nellymoser_8000"},
    {Codec::Nellymoser, 5512, "Nellymoser_5512"},
    {Codec::AacLc, 48000, "AacLc_48000"},
    {Codec::AacLc, 44100, "AacLc_44100"},
    {Codec::AacLc, 32000, "AacLc_32000"},
    {Codec::AacLc, 22050, "AacLc_22050"},
    {Codec::AacLc, 11025, "AacLc_11025"},
    {Codec::AacLc, 8000, "AacLc_8000"},
    {Codec::HeAac, 48000, "HeAac_48000"},
    {Codec::HeAac, 44100, "HeAac_44100"},
    {Codec::HeAac, 32000, "HeAac_32000"},
    {Codec::HeAac, 22050, "HeAac_22050"},
    {Codec::HeAacV2, 48000, "HeAacV2_48000"},
    {Codec::HeAacV2, 44100, "HeAacV2_44100"},
    {Codec::HeAacV2, 32000, "HeAacV2_32000"},
    {Codec::HeAacV2, 22050, "HeAacV2_22050"},
    {Codec::AacLc, 44100, "AacLc_44100_AudioOnly", false},
    {Codec::HeAac, 48000, "HeAac_48000_AudioOnly", false},
    {Codec::Mp3, 22050, "Mp3_22050_AudioOnly", false},
};

INSTANTIATE_TEST_SUITE_P(EveryFormatAndRate, MuxAudioClock, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ClockCase>& i) { return std::string(i.param.name); });

}  // namespace
