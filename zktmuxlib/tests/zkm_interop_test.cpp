// ZKM files written from ffmpeg-made H.264 with AAC or MP3, read back by ffprobe and decoded by
// ffmpeg: codecs, sizes, rates, channels, packet counts, strictly increasing packet times, the
// custom metadata, and the leading "ftyp" box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "zktmux_testing/media_fixtures.h"
#include "mp4_probe.h"
#include "test_util.h"
#include "zktmux/zkm_writer.h"
#include "zktmux/zkt_format.h"

using namespace fixtures;

namespace {

// Packet times per stream index: {dts list, pts list}, in file order.
struct Times {
  std::vector<double> dts[2], pts[2];
};
Times PacketTimes(const std::string& path) {
  std::string out;
  fixtures::Run("ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time -of csv=p=0 " + path, &out);
  Times t;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string idx, pts, dts;
    std::getline(f, idx, ',');
    std::getline(f, pts, ',');
    std::getline(f, dts, ',');
    int i = std::stoi(idx);
    if (i < 0 || i > 1) continue;
    if (!pts.empty() && pts != "N/A") t.pts[i].push_back(std::stod(pts));
    if (!dts.empty() && dts != "N/A") t.dts[i].push_back(std::stod(dts));
  }
  return t;
}

bool StrictlyIncreasing(const std::vector<double>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (!(v[i] > v[i - 1])) return false;
  return true;
}

enum class Audio { Aac, Mp3 };

struct Case {
  const char* name;
  Audio audio;
  int b_frames;
  uint64_t gap = 0;  // sparse bytes in front of the media data
};

class ZkmInterop : public ::testing::TestWithParam<Case> {};

TEST_P(ZkmInterop, FfprobeReadsWhatWasFed) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const Case c = GetParam();
  TempDir dir;
  const std::string v = dir.File("v.h264"), a = dir.File("a.bin"), path = dir.File("out.zkm");
  ASSERT_EQ(fixtures::EncodeTestVideo(v, c.b_frames), 0);
  ASSERT_EQ(fixtures::EncodeTestAudio(a, c.audio == Audio::Aac), 0);
  AvcStream video = SplitAnnexB(ReadFile(v));
  ASSERT_EQ(video.units.size(), 50u);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> asc;
  uint32_t rate = 0, channels = 0, spf = 1024;
  if (c.audio == Audio::Aac) {
    AacStream s = SplitAdts(ReadFile(a));
    frames = s.frames;
    asc = s.asc;
    rate = s.sample_rate;
    channels = s.channels;
  } else {
    for (auto& f : SplitMp3(ReadFile(a), &rate, &channels, &spf)) frames.push_back(f.data);
  }
  ASSERT_GT(frames.size(), 70u);
  ASSERT_EQ(rate, 44100u);
  ASSERT_EQ(channels, 2u);

  const bool aac = c.audio == Audio::Aac;
  struct GapGuard {
    explicit GapGuard(uint64_t g) { ZkmWriter::gap_before_media_data = g; }
    ~GapGuard() { ZkmWriter::gap_before_media_data = 0; }
  } gap(c.gap);
  ZkmWriter w;
  int log = 0;
  ASSERT_EQ(w.SetSink(&log), 0);
  ASSERT_EQ(w.Open(1, 1, 1, 1, aac ? 1 : 0, 0, vtl::zktmux::zkm::MakeAudioTrackParams(rate, 2, aac ? 1024 : 0),
                   vtl::zktmux::zkm::MakeVideoTrackParams(320, 240, 25.0),
                   std::wstring(path.begin(), path.end()).c_str(), 1.0, 1),
            0);
  const BYTE flags = *vtl::zktmux::zkt::AudioFlags(
      {aac ? vtl::zktmux::zkt::AudioCodec::Aac : vtl::zktmux::zkt::AudioCodec::Mp3, rate, 16, 2});
  auto seq = vtl::zktmux::zkt::AvcSequenceHeaderBody(video.config.data(), video.config.size());
  ASSERT_EQ(w.WriteTag(2, 0, seq.data(), static_cast<uint32_t>(seq.size()), 0), 0);
  if (aac) {
    auto ash = vtl::zktmux::zkt::AacSequenceHeaderBody(flags, asc.data(), asc.size());
    ASSERT_EQ(w.WriteTag(1, 1, ash.data(), static_cast<uint32_t>(ash.size()), 0), 0);
  }
  size_t vi = 0, ai = 0;
  uint32_t video_end = 0, audio_end = 0;
  while (vi < video.units.size() || ai < frames.size()) {
    const uint32_t vt = static_cast<uint32_t>(vi * 40);
    const uint32_t at = static_cast<uint32_t>(uint64_t{ai} * spf * 1000 / rate);
    if (vi < video.units.size() && (ai >= frames.size() || vt <= at)) {
      const auto& u = video.units[vi++];
      std::vector<uint8_t> body{static_cast<uint8_t>(u.key ? 0x17 : 0x27), 1, 0, 0, 0};
      body.insert(body.end(), u.nals.begin(), u.nals.end());
      ASSERT_EQ(w.WriteTag(2, 0, body.data(), static_cast<uint32_t>(body.size()), vt), 0);
      video_end = vt;
    } else {
      const auto& f = frames[ai++];
      auto body = aac ? vtl::zktmux::zkt::AacFrameBody(flags, f.data(), f.size())
                      : vtl::zktmux::zkt::Mp3FrameBody(flags, f.data(), f.size());
      ASSERT_EQ(w.WriteTag(1, aac ? 1 : 0, body.data(), static_cast<uint32_t>(body.size()), at), 0);
      audio_end = at;
    }
  }
  // The final onMetaData goes to the timed-metadata track, its strings to the item list.
  ZktScriptObject* md = nullptr;
  ASSERT_EQ(ZktScriptObject::Create(&md), S_OK);
  md->SetNumber("duration", 2.0);
  md->SetString("title", "Vantrel ZKM");
  md->SetString("description", "interop");
  std::string mdbody = vtl::zktmux::zkt::OnMetaDataBody(*md);
  md->Release();
  ASSERT_EQ(w.WriteTag(0, 0, reinterpret_cast<const uint8_t*>(mdbody.data()), static_cast<uint32_t>(mdbody.size()), 0),
            0);
  w.SetMetadata("title", "Vantrel ZKM");
  w.SetMetadata("description", "interop");
  w.SetMetadata("author", "Tester");
  ASSERT_EQ(w.Finish((video_end + 40) / 1000.0, audio_end / 1000.0, 1), 0);

  {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> head(28);
    in.read(reinterpret_cast<char*>(head.data()), 28);
    EXPECT_EQ(head, HexBytes("0000001C 66747970 7A6B6D20 00000000 69736F6D 6D703432 6D347620"));
  }
  if (c.gap) {
    // The "mdat" header lies behind the gap; the movie box behind the media data, and every
    // chunk offset of both tracks beyond 4 GB.
    std::ifstream in(path, std::ios::binary);
    const uint64_t mdat_at = 28 + c.gap;
    std::vector<uint8_t> h(16);
    in.seekg(static_cast<std::streamoff>(mdat_at));
    in.read(reinterpret_cast<char*>(h.data()), 16);
    ASSERT_EQ(std::string(h.begin() + 4, h.begin() + 8), "mdat");
    in.seekg(static_cast<std::streamoff>(mdat_at + RdBe64(h.data() + 8)));
    std::vector<uint8_t> moov((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int track = 0; track < 2; ++track) {
      auto co64 = FindBox(moov, "moov/trak[" + std::to_string(track) + "]/mdia/minf/stbl/co64");
      ASSERT_TRUE(co64.found);
      const uint8_t* p = co64.content(moov) + 4;
      ASSERT_GT(RdBe32(p), 0u);
      for (uint32_t i = 0; i < RdBe32(p); ++i) EXPECT_GT(RdBe64(p + 4 + 8 * i), 0xFFFFFFFFull);
    }
  }

  std::string out;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -count_packets -show_entries "
                          "stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets:"
                          "format=duration:format_tags -of default=nw=1 " +
                              path,
                          &out, true),
            0)
      << out;
  auto kv = KeyValues(out);
  ASSERT_GE(kv["codec_name"].size(), 2u) << out;
  EXPECT_EQ(kv["codec_name"][0], "h264");
  EXPECT_EQ(kv["codec_name"][1], aac ? "aac" : "mp3");
  EXPECT_EQ(kv["width"], std::vector<std::string>{"320"});
  EXPECT_EQ(kv["height"], std::vector<std::string>{"240"});
  EXPECT_EQ(kv["sample_rate"], std::vector<std::string>{"44100"});
  EXPECT_EQ(kv["channels"], std::vector<std::string>{"2"});
  ASSERT_GE(kv["nb_read_packets"].size(), 2u);
  EXPECT_EQ(kv["nb_read_packets"][0], std::to_string(video.units.size()));
  EXPECT_EQ(kv["nb_read_packets"][1], std::to_string(frames.size()));
  ASSERT_EQ(kv["duration"].size(), 1u);
  EXPECT_NEAR(std::stod(kv["duration"][0]), 2.0, 0.1);
  EXPECT_EQ(kv["TAG:title"], std::vector<std::string>{"Vantrel ZKM"}) << out;
  EXPECT_EQ(kv["TAG:description"], std::vector<std::string>{"interop"}) << out;

  Times times = PacketTimes(path);
  auto& vdts = times.dts[0];
  auto& adts = times.dts[1];
  EXPECT_EQ(vdts.size(), video.units.size());
  EXPECT_TRUE(StrictlyIncreasing(vdts));
  EXPECT_TRUE(StrictlyIncreasing(adts));
  // Presentation times: every frame once, in display order 40 ms apart.
  auto vpts = times.pts[0];
  std::sort(vpts.begin(), vpts.end());
  ASSERT_EQ(vpts.size(), video.units.size());
  for (size_t i = 1; i < vpts.size(); ++i) EXPECT_NEAR(vpts[i] - vpts[i - 1], 0.04, 0.0015) << i;

  std::string errors;
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -i " + path + " -map 0:v -map 0:a -f null -", &errors, true), 0);
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, ZkmInterop,
                         ::testing::Values(Case{"H264_AAC", Audio::Aac, 0}, Case{"H264_MP3", Audio::Mp3, 0},
                                           Case{"H264_BFrames_AAC", Audio::Aac, 2},
                                           Case{"H264_AAC_Beyond4GB", Audio::Aac, 0, 5ull << 30}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// --- audio timing ---------------------------------------------------------------------------

// Audio alone, written with the time stamps the multiplexer gives its frames (the frame's first
// sample in whole milliseconds). The file's time for each sample is the end of the sample
// before: the first sample spans its time stamp plus one nominal frame (half frame x 2 at the
// track's rate, in whole ms) and every later one the distance between two time stamps, so a
// sample starts at its predecessor's time stamp plus the nominal frame, converted to the
// track's time scale without losing the remainder. Read back from the sample table by the box
// walker and from ffprobe's packets, each sample must sit there exactly: a first duration cut
// short would move every later sample by as much.
struct TimingCase {
  const char* name;
  bool aac;
  uint32_t rate;
  uint32_t first_ms;  // time stamp of the first frame
  bool sbr = false;   // HE-AAC: the frames of an AAC-LC core at half the rate, 2048 samples each
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class ZkmAudioTiming : public ::testing::TestWithParam<TimingCase> {};

// Decode times of the audio stream's packets in its time base, from ffprobe.
std::vector<int64_t> FfprobeAudioDts(const std::string& path, std::string* out) {
  std::vector<int64_t> dts;
  if (fixtures::Run("ffprobe -v error -select_streams a:0 -show_entries packet=dts -of csv=p=0 " + path, out, true))
    return dts;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "N/A") dts.push_back(std::stoll(line));
  return dts;
}

TEST_P(ZkmAudioTiming, EverySampleStartsWhereItsTimeStampPutsIt) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const TimingCase c = GetParam();
  TempDir dir;
  const std::string a = dir.File("a.bin"), path = dir.File("audio.zkm");
  const uint32_t coded_rate = c.sbr ? c.rate / 2 : c.rate;
  ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                          std::to_string(coded_rate) + ":duration=2 -ac 2" +
                          (c.aac ? " -c:a aac -b:a 96k -f adts "
                                 : " -c:a libmp3lame -b:a 64k -write_xing 0 "
                                   "-id3v2_version 0 -f mp3 ") +
                          a),
            0);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> asc;
  uint32_t rate = 0, channels = 0, spf = 1024;
  if (c.aac) {
    AacStream s = SplitAdts(ReadFile(a));
    frames = s.frames;
    asc = s.asc;
    rate = s.sample_rate;
  } else {
    for (auto& f : SplitMp3(ReadFile(a), &rate, &channels, &spf)) frames.push_back(f.data);
  }
  ASSERT_EQ(rate, coded_rate);
  ASSERT_GT(frames.size(), 10u);  // two seconds: 15 frames at 8000 Hz
  if (c.sbr) {
    // The explicit SBR extension behind the core's configuration: the declared rate is the
    // output rate, and each frame covers twice the core's samples there.
    const uint32_t index = c.rate == 48000 ? 3 : c.rate == 44100 ? 4 : c.rate == 32000 ? 5 : 7;
    asc.resize(2);
    asc.insert(asc.end(), {0x56, 0xE5, static_cast<uint8_t>(0x80 | index << 3)});
    rate = c.rate;
    spf = 2048;
  }

  const vtl::zktmux::zkm::AudioTrackParams params = vtl::zktmux::zkm::MakeAudioTrackParams(
      rate, 2, c.aac ? vtl::zktmux::zkt::AacFrameSamples(asc.data(), asc.size()) : 0);
  ZkmWriter w;
  int log = 0;
  ASSERT_EQ(w.SetSink(&log), 0);
  ASSERT_EQ(w.Open(1, 0, 1, 1, c.aac ? 1 : 0, 0, params, vtl::zktmux::zkm::MakeVideoTrackParams(0, 0, 0),
                   std::wstring(path.begin(), path.end()).c_str(), 1.0, 1),
            0);
  const BYTE flags = *vtl::zktmux::zkt::AudioFlags(
      {c.aac ? vtl::zktmux::zkt::AudioCodec::Aac : vtl::zktmux::zkt::AudioCodec::Mp3, rate, 16, 2});
  if (c.aac) {
    auto ash = vtl::zktmux::zkt::AacSequenceHeaderBody(flags, asc.data(), asc.size());
    ASSERT_EQ(w.WriteTag(1, 1, ash.data(), static_cast<uint32_t>(ash.size()), c.first_ms), 0);
  }
  std::vector<uint32_t> stamps;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint32_t t = c.first_ms + static_cast<uint32_t>(uint64_t{i} * spf * 1000 / rate);
    auto body = c.aac ? vtl::zktmux::zkt::AacFrameBody(flags, frames[i].data(), frames[i].size())
                      : vtl::zktmux::zkt::Mp3FrameBody(flags, frames[i].data(), frames[i].size());
    ASSERT_EQ(w.WriteTag(1, c.aac ? 1 : 0, body.data(), static_cast<uint32_t>(body.size()), t), 0);
    stamps.push_back(t);
  }
  ASSERT_EQ(w.Finish(0, (stamps.back() + 1000.0 * spf / rate) / 1000.0, 1), 0);

  // Where each sample must start, in the track's time scale.
  const uint64_t nominal_ms = uint64_t{static_cast<uint32_t>(params.half_frame)} * 2000 / rate;
  std::vector<int64_t> want{0};
  for (size_t i = 1; i < stamps.size(); ++i)
    want.push_back(static_cast<int64_t>((stamps[i - 1] + nominal_ms) * rate / 1000));

  // The box walker: the audio track's time scale and its time-to-sample table, summed.
  const std::vector<uint8_t> f = ReadFile(path);
  const BoxRef mdhd = FindBox(f, "moov/trak/mdia/mdhd");
  ASSERT_TRUE(mdhd.found);
  const uint8_t* m = mdhd.content(f);
  EXPECT_EQ(RdBe32(m + (m[0] == 1 ? 20 : 12)), rate);
  const std::vector<uint32_t> stts = TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/stts"), 2);
  std::vector<int64_t> ours;
  int64_t at = 0;
  for (size_t e = 0; e + 1 < stts.size(); e += 2)
    for (uint32_t k = 0; k < stts[e]; ++k) {
      ours.push_back(at);
      at += stts[e + 1];
    }
  ASSERT_EQ(ours.size(), stamps.size());
  std::string out;
  const std::vector<int64_t> theirs = FfprobeAudioDts(path, &out);
  ASSERT_EQ(theirs.size(), stamps.size()) << out;
  for (size_t i = 0; i < stamps.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i) + " at " + std::to_string(stamps[i]) + " ms");
    EXPECT_EQ(ours[i], want[i]);
    EXPECT_EQ(theirs[i], want[i]);
    if (::testing::Test::HasFailure()) break;
  }
  // The nominal frame is the coded frame, to the millisecond: so each sample starts at its own
  // time stamp, never more than the millisecond the stamps are cut to before it and never
  // after it.
  EXPECT_EQ(nominal_ms, uint64_t{spf} * 1000 / rate);
  for (size_t i = 1; i < stamps.size(); ++i) {
    const int64_t stamp = static_cast<int64_t>(uint64_t{stamps[i]} * rate / 1000);
    EXPECT_LE(ours[i], stamp) << "sample " << i;
    EXPECT_GE(ours[i], stamp - (int64_t{rate} + 999) / 1000) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ZkmAudioTiming,
    ::testing::Values(TimingCase{"Mp3_44100", false, 44100, 0}, TimingCase{"Mp3_22050", false, 22050, 0},
                      TimingCase{"Aac_44100", true, 44100, 0}, TimingCase{"Aac_48000_StartingLate", true, 48000, 120},
                      TimingCase{"Aac_8000", true, 8000, 0}, TimingCase{"HeAac_44100", true, 44100, 0, true},
                      TimingCase{"HeAac_22050", true, 22050, 40, true}),
    [](const ::testing::TestParamInfo<TimingCase>& i) { return std::string(i.param.name); });

}  // namespace
