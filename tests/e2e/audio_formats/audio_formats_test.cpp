// Each audio format a session offers, with video, to a file and to nginx at once: every frame
// the camera captured reaches the file and the server's recording (or is counted as lost), and
// every audio frame in the file starts at its capture time. The test camera and the tone
// microphone both capture from the stream's start, so the camera's frame counter drawn into the
// pictures says which frames were captured, and the audio frame k of a continuous microphone
// was captured at k frame lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "engine_testing/recording_console.h"
#include "engine_testing/session_fixture.h"
#include "engine_testing/test_tools.h"
#include "rtmp_testing/peers.h"

namespace vtl::engine {
namespace {

using rtmp_test::NginxServer;
using testing::ProfileSpec;
using testing::ProfileXml;
using testing::RecordingConsole;
using testing::RunCommand;
using testing::Session;
using testing::SessionFolder;

struct ConsoleSession : Session {
  RecordingConsole console;
  explicit ConsoleSession(const std::string& profile) : Session(profile) { dm->m_pConsole = &console; }
};

struct AudioPacket {
  double time;  // seconds
  int size;
};

// The audio packets of a file in file order (a ZKT file through the FLV demuxer).
std::vector<AudioPacket> AudioPackets(const std::string& path, const std::string& format) {
  std::string out;
  RunCommand("ffprobe -v error -f " + format + " -select_streams a -show_entries packet=pts_time,size -of csv=p=0 '" +
                 path + "'",
             &out);
  std::vector<AudioPacket> packets;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.push_back({std::atof(line.c_str()), std::atoi(line.c_str() + comma + 1)});
  }
  return packets;
}

struct FormatCase {
  const char *name, *video, *audio, *channels;
  int rate, kbps;
  int frame_samples;         // samples one coded frame covers at the rate (Nellymoser: one 64-byte frame)
  const char* audio_stream;  // ffprobe's codec, profile, sample rate and channels of the audio
};

// What one output holds of the captured video.
struct VideoCount {
  long frames = 0, captured = 0;
};

VideoCount CountVideo(const std::string& path, const std::string& format, const ProfileSpec& spec) {
  const std::vector<long> numbers = testing::CameraFrameNumbers(path, spec.width, spec.height, format);
  VideoCount c;
  c.frames = static_cast<long>(numbers.size());
  if (numbers.empty()) return c;
  // A picture decoded from a frame whose reference was lost shows a wrong number.
  for (size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] <= numbers[i - 1]) {
      ADD_FAILURE() << path << ": frame " << i << " shows " << numbers[i] << " after " << numbers[i - 1];
      break;
    }
  c.captured = numbers.back() - numbers.front() + 1;
  return c;
}

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class AudioFormats : public ::testing::TestWithParam<FormatCase> {};

// Each case runs about three seconds, the file and one nginx server side by side.
TEST_P(AudioFormats, EveryFrameArrivesAndEveryAudioFrameStartsAtItsCaptureTime) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  const FormatCase c = GetParam();
  NginxServer server;
  ASSERT_TRUE(server.Start());
  SessionFolder folder;
  ProfileSpec spec;
  spec.video = c.video;
  spec.audio = c.audio;
  spec.frame_rate = 25;
  spec.sample_rate = c.rate;
  spec.audio_kbps = c.kbps;
  spec.url = server.url();
  const bool zkm = std::string(c.video) == "H264";
  spec.file = zkm ? "clip.zkm" : "clip.zkt";
  std::string xml = ProfileXml(spec);
  const std::string two = "<channels>2</channels>";
  xml.replace(xml.find(two), two.size(), std::string("<channels>") + c.channels + "</channels>");
  const std::string profile = folder.File("p.xml");
  std::ofstream(profile) << xml;
  ConsoleSession s(profile);
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  EXPECT_EQ(s.warnings, "") << "the profile asks for what the settings offer";
  s.Start();
  ASSERT_TRUE(s.console.WaitEncoded(3)) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.result.load(), S_OK);
  const testing::CountedDrops counted = testing::DropsOfBlock(s.console.Last());

  const std::string file = (folder.path / "videos" / spec.file).string();
  const std::string recording = server.Recording("live1");
  // Both outputs describe the audio as what it is (the codec configuration records).
  for (const auto& [path, format] : {std::pair{file, zkm ? "mp4" : "flv"}, std::pair{recording, "flv"}}) {
    std::string out;
    RunCommand("ffprobe -v error -f " + std::string(format) +
                   " -select_streams a -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 '" +
                   path + "'",
               &out);
    std::string want = c.audio_stream;
    if (want.rfind("aac", 0) != 0) want.insert(want.find(','), ",unknown");  // no profile outside AAC
    EXPECT_EQ(out, want + "\n") << path;
  }

  // Video: the frames between the first and the last the camera captured are there, but for
  // those counted lost; a busy machine may lose a few on the way, never a share of them.
  const VideoCount in_file = CountVideo(file, zkm ? "mp4" : "flv", spec);
  const VideoCount served = CountVideo(recording, "flv", spec);
  std::printf("%s: file %ld of %ld frames, server %ld of %ld, %ld counted lost\n", c.name, in_file.frames,
              in_file.captured, served.frames, served.captured, counted.video);
  for (const VideoCount& v : {in_file, served}) {
    ASSERT_GT(v.frames, 50) << s.console.Last();
    EXPECT_GE(v.frames, v.captured - v.captured / 10) << s.console.Last();
  }
  EXPECT_EQ(in_file.captured - in_file.frames, counted.video) << s.console.Last();
  EXPECT_EQ(served.captured - served.frames, counted.video + counted.primary) << s.console.Last();

  // Audio: packet k of the file holds the frames after those before it, and starts where the
  // first of them was captured. A ZKT tag's time is that time cut to the millisecond; a ZKM
  // sample starts where its predecessor's stamp and the codec's frame time (both cut to the
  // millisecond) put it: up to two milliseconds early, never late.
  const std::vector<AudioPacket> audio = AudioPackets(file, zkm ? "mp4" : "flv");
  ASSERT_GT(audio.size(), 20u);
  const double tick = 1.0 / c.rate, early = zkm ? 0.002 : 0.001;
  long frames_before = 0;
  double most_early = 0, most_late = 0;
  for (size_t k = 0; k < audio.size(); ++k) {
    const double capture = static_cast<double>(frames_before) * c.frame_samples / c.rate;
    most_early = std::max(most_early, capture - audio[k].time);
    most_late = std::max(most_late, audio[k].time - capture);
    const bool in_place = audio[k].time <= capture + tick + 1e-6 && audio[k].time >= capture - early - tick - 1e-6;
    EXPECT_TRUE(in_place) << "audio packet " << k << " of " << audio.size() << " starts at " << audio[k].time
                          << " s, captured at " << capture << " s";
    if (!in_place) break;  // one is enough: the rest of the packets keep that offset
    frames_before += std::string(c.audio) == "NellyMoser" ? audio[k].size / 64 : 1;
  }
  std::printf("%s: %zu audio packets, from %.3f ms early to %.3f ms late\n", c.name, audio.size(), most_early * 1000,
              most_late * 1000);
}

const FormatCase kCases[] = {
    {"VP6, MP3 44100", "VP6", "MP3", "2", 44100, 128, 1152, "mp3,44100,2"},
    {"VP6, Nellymoser 22050", "VP6", "NellyMoser", "1", 22050, 44, 256, "nellymoser,22050,1"},
    {"H.264, MP3 22050", "H264", "MP3", "2", 22050, 64, 576, "mp3,22050,2"},
    {"H.264, AAC 44100", "H264", "AAC", "2", 44100, 96, 1024, "aac,LC,44100,2"},
    {"H.264, AAC 8000", "H264", "AAC", "2", 8000, 48, 1024, "aac,LC,8000,2"},
    {"H.264, HE-AAC 44100", "H264", "HE-AAC", "2", 44100, 48, 2048, "aac,HE-AAC,44100,2"},
    {"H.264, HE-AAC v2 48000", "H264", "HE-AAC", "PS", 48000, 24, 2048, "aac,HE-AACv2,48000,2"},
};

INSTANTIATE_TEST_SUITE_P(WithVideo, AudioFormats, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& i) {
                           std::string name;
                           for (const char ch : std::string(i.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
}  // namespace vtl::engine
