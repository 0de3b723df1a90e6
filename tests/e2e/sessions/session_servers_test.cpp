// Headless sessions on the built-in devices against real servers: nginx with the RTMP module
// as primary and backup (recording what it receives, judged by ffprobe and ffmpeg), nginx
// killed and started again, scripted servers of our own that never answer, refuse the stream
// name or ask for authentication (answered by the test access module), a ZKM file session, and
// a disk that fills up under the output file.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rtmp_testing/peers.h"
#include "engine_testing/recording_console.h"
#include "engine_testing/scripted_servers.h"
#include "engine_testing/session_fixture.h"
#include "engine_testing/test_tools.h"
#include "zktmux/zkt_reader.h"

namespace vtl::engine {
namespace {

using rtmp_test::NginxServer;
using rtmp_test::ScriptedServer;
using testing::ChallengeScript;
using testing::ProfileSpec;
using testing::ProfileXml;
using testing::PublishScript;
using testing::RecordingConsole;
using testing::RunCommand;
using testing::Session;
using testing::SessionFolder;
using testing::SessionLog;
using testing::UrlOf;
using testing::WriteProfile;

// A session with the recording console.
struct ConsoleSession : Session {
  RecordingConsole console;
  explicit ConsoleSession(const std::string& profile) : Session(profile) { dm->m_pConsole = &console; }
};

struct Packet {
  bool video;
  double time;
  bool key;
  int size;
};

// The packets of a recording, in file order.
std::vector<Packet> Packets(const std::string& path) {
  std::string out;
  // ffprobe prints the fields in its own order.
  RunCommand("ffprobe -v error -show_entries packet=codec_type,pts_time,size,flags -of csv=p=0 '" + path + "'", &out);
  std::vector<Packet> packets;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string type, time, size, flags;
    std::getline(f, type, ',');
    std::getline(f, time, ',');
    std::getline(f, size, ',');
    std::getline(f, flags, ',');
    if (type != "video" && type != "audio") continue;
    packets.push_back(
        {type == "video", std::atof(time.c_str()), flags.find('K') != std::string::npos, std::atoi(size.c_str())});
  }
  return packets;
}

std::string Probe(const std::string& path, const std::string& entries) {
  std::string out;
  RunCommand("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + path + "'", &out);
  return out;
}

void ExpectDecodes(const std::string& path, const char* format = "flv") {
  std::string out;
  EXPECT_EQ(
      RunCommand(std::string("ffmpeg -nostdin -v error -xerror -f ") + format + " -i '" + path + "' -f null -", &out),
      0)
      << path << ": " << out;
}

// The server hands a new player the session's onMetaData (nginx keeps what the publisher
// sent with "@setDataFrame"; its recordings hold no script data, so a player asks for it).
bool ServesSessionMetadata(const std::string& url) {
  std::string out;
  RunCommand("timeout 60 ffprobe -v error -show_entries format_tags -of flat '" + url + "/live1'", &out);
  return out.find("Test Pattern Camera") != std::string::npos;
}

// The checks on one server's recording of a session of about `seconds` at `rate` frames/s.
void ExpectRecording(const std::string& path, const std::string& video_codec, const std::string& audio_codec,
                     double rate, double min_seconds) {
  SCOPED_TRACE(path);
  ExpectDecodes(path);
  const std::string streams = Probe(path, "stream=codec_type,codec_name,width,height");
  EXPECT_NE(streams.find(video_codec + ",video,320,240"), std::string::npos) << streams;
  EXPECT_NE(streams.find(audio_codec + ",audio"), std::string::npos) << streams;
  const std::vector<Packet> packets = Packets(path);
  std::vector<Packet> video, audio;
  for (const Packet& p : packets) (p.video ? video : audio).push_back(p);
  ASSERT_GT(video.size(), 2u);
  ASSERT_FALSE(audio.empty());
  EXPECT_TRUE(video.front().key) << "the first video packet is no key frame";
  const double span = video.back().time - video.front().time + 1.0 / rate;
  EXPECT_GE(span, min_seconds);
  // Every frame is stamped on the camera's frame grid: one frame interval after the one before,
  // or whole intervals when frames were skipped. A live camera skips the frames a busy machine
  // could not take in time, so how many are missing says how busy the machine was; a frame on
  // the wrong time, a repeated one or another rate is a fault wherever it happens.
  std::vector<double> times;
  for (const Packet& p : video) times.push_back(p.time);
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = times[i] - times[i - 1];
    const double intervals = std::round(gap * rate);
    EXPECT_TRUE(intervals >= 1 && std::fabs(gap - intervals / rate) <= 0.0015)  // stamps are whole milliseconds
        << "frame at " << times[i] << " s comes " << gap << " s after the one before";
  }
  EXPECT_LE(std::fabs(video.front().time - audio.front().time), 0.2);
}

double LargestVideoGap(const std::string& path) {
  double gap = 0, last = -1;
  for (const Packet& p : Packets(path)) {
    if (!p.video) continue;
    if (last >= 0) gap = std::max(gap, p.time - last);
    last = p.time;
  }
  return gap;
}

TEST(SessionServers, PublishesTenSecondsToPrimaryAndBackup) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  struct Case {
    const char* video;
    const char* audio;
    const char* video_codec;
    const char* audio_codec;
  };
  for (const Case& c : {Case{"VP6", "MP3", "vp6f", "mp3"}, Case{"H264", "AAC", "h264", "aac"}}) {
    SCOPED_TRACE(c.video);
    NginxServer primary, backup;
    ASSERT_TRUE(primary.Start());
    ASSERT_TRUE(backup.Start());
    SessionFolder folder;
    ProfileSpec spec;
    spec.video = c.video;
    spec.audio = c.audio;
    spec.url = primary.url();
    spec.backup_url = backup.url();
    ConsoleSession s(WriteProfile(folder, spec));
    ASSERT_EQ(s.Init(), S_OK) << s.warnings;
    s.Start();
    for (NginxServer* server : {&primary, &backup})
      EXPECT_TRUE(ServesSessionMetadata(server->url())) << "no onMetaData from the session";
    ASSERT_TRUE(s.console.WaitEncoded(10)) << s.log.Text();
    EXPECT_NE(s.console.Last().find("Streaming to Primary and Backup..."), std::string::npos)
        << s.console.Last() << s.log.Text() << primary.ErrorLog() << backup.ErrorLog();
    ASSERT_TRUE(s.Stop());
    EXPECT_EQ(s.result.load(), S_OK);
    for (const char* line :
         {"Primary - Connected", "Backup - Connected", "Primary - Stream Status: NetStream.Publish.Start",
          "Backup - Stream Status: NetStream.Publish.Start"})
      EXPECT_TRUE(s.log.Has(line)) << line << "\n" << s.log.Text();
    // The final block has the server section.
    EXPECT_EQ(s.dm->m_nStatusLines, 22);
    for (NginxServer* server : {&primary, &backup})
      ExpectRecording(server->Recording("live1"), c.video_codec, c.audio_codec, 15.0, 9.0);
  }
}

// Mean level in dB of the decoded audio after ffmpeg's `pan` mix (e.g. "c0-c1").
double DecodedLevel(const std::string& path, const std::string& mix) {
  std::string out;
  RunCommand("ffmpeg -nostdin -v info -i '" + path + "' -vn -af 'pan=mono|c0=" + mix + ",volumedetect' -f null -",
             &out);
  const size_t at = out.find("mean_volume:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 12);
}

// HE-AAC (our SBR on the LC core at half the rate) and HE-AAC v2 (parametric stereo) published
// live, down to the tables' lowest rate: the server's recording decodes as HE-AAC at the full
// sample rate, the audio fits the rate the profile set, and parametric stereo comes back as two
// different channels (the tone microphone puts 440 Hz on the left and 880 Hz on the right), not
// a mono signal copied twice.
TEST(SessionServers, HeAacAndParametricStereoPublishLive) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  struct Case {
    const char* channels;  // the profile's text: "2" or "PS"
    int sample_rate, kbps;
    const char* profile;
  };
  for (const Case& c :
       {Case{"2", 44100, 32, "HE-AAC"}, Case{"PS", 48000, 24, "HE-AACv2"}, Case{"PS", 22050, 10, "HE-AACv2"}}) {
    SCOPED_TRACE(c.profile);
    NginxServer server;
    ASSERT_TRUE(server.Start());
    SessionFolder folder;
    ProfileSpec spec;
    spec.video = "H264";
    spec.audio = "HE-AAC";
    spec.audio_kbps = c.kbps;
    spec.sample_rate = c.sample_rate;
    spec.url = server.url();
    std::string xml = ProfileXml(spec);
    const std::string two = "<channels>2</channels>";
    xml.replace(xml.find(two), two.size(), std::string("<channels>") + c.channels + "</channels>");
    const std::string profile = folder.File("p.xml");
    std::ofstream(profile) << xml;
    ConsoleSession s(profile);
    ASSERT_EQ(s.Init(), S_OK) << s.warnings;
    s.Start();
    ASSERT_TRUE(s.console.WaitEncoded(5)) << s.log.Text();
    ASSERT_TRUE(s.Stop());
    EXPECT_EQ(s.result.load(), S_OK);
    const std::string rec = server.Recording("live1");
    ExpectRecording(rec, "h264", "aac", 15.0, 4.0);
    EXPECT_EQ(Probe(rec, "stream=profile,sample_rate,channels -select_streams a"),
              std::string(c.profile) + "," + std::to_string(c.sample_rate) + ",2\n");
    // The audio's rate: the bits of every packet after the first, over the time from the
    // first packet to the last.
    double first = -1, last = 0, bits = 0;
    for (const Packet& p : Packets(rec)) {
      if (p.video) continue;
      if (first >= 0) bits += 8.0 * p.size;
      first = first < 0 ? p.time : first;
      last = p.time;
    }
    ASSERT_GT(last - first, 3.0);
    EXPECT_LT(bits / (last - first), c.kbps * 1000 * 1.05);
    if (std::string(c.channels) == "PS") {
      const double left_minus_right = DecodedLevel(rec, "c0-c1"), sum = DecodedLevel(rec, "c0+c1");
      EXPECT_LT(sum, -3.0);  // a level was read
      EXPECT_GT(left_minus_right, sum - 20.0) << "the two channels are (nearly) the same";
    }
  }
}

// Every frame the camera captured either reaches the server or is counted in the statistics:
// the camera stalls for half a second (the frames it was late for are lost before the encoder),
// and whatever else a busy machine loses on the way (the encoder's queue, its rate control, the
// multiplexer, the publisher's queue) is lost wherever it happens. The frame numbers the camera
// drew into the recorded pictures say which frames were captured between the first and the
// last recorded: those missing are the frames lost. A stall right after the first frame loses
// frames the recording's times cannot show (the first frame is put at 0 whatever its capture
// time), and with H.264, whose engine gives a frame out only with the next, their losses reach
// the multiplexer before that first frame.
TEST(SessionServers, EveryFrameLostOnTheWayToTheServerIsCounted) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  const struct {
    const char *video, *audio, *faults;
    int seconds;
  } cases[] = {
      {"VP6", "MP3", "Test Pattern Camera: stall_after_ms=3000 stall_ms=500\n", 8},
      {"H264", "AAC", "Test Pattern Camera: stall_after_ms=3000 stall_ms=500\n", 8},
      {"VP6", "MP3", "Test Pattern Camera: stall_after_frames=1 stall_ms=500\n", 3},
      {"H264", "AAC", "Test Pattern Camera: stall_after_frames=1 stall_ms=500\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.video) + ", " + c.faults);
    testing::Faults stall(c.faults);
    NginxServer server;
    ASSERT_TRUE(server.Start());
    SessionFolder folder;
    ProfileSpec spec;
    spec.video = c.video;
    spec.audio = c.audio;
    spec.url = server.url();
    ConsoleSession s(WriteProfile(folder, spec));
    ASSERT_EQ(s.Init(), S_OK) << s.warnings;
    s.Start();
    ASSERT_TRUE(s.console.WaitEncoded(c.seconds)) << s.log.Text();
    ASSERT_TRUE(s.Stop());
    const std::string path = server.Recording("live1");
    ExpectDecodes(path);
    std::vector<double> times;
    for (const Packet& p : Packets(path))
      if (p.video) times.push_back(p.time);
    const std::vector<long> numbers = testing::CameraFrameNumbers(path, spec.width, spec.height);
    ASSERT_EQ(numbers.size(), times.size());
    ASSERT_GT(numbers.size(), 10u);
    const double rate = spec.frame_rate;
    for (size_t i = 1; i < numbers.size(); ++i) {
      ASSERT_GT(numbers[i], numbers[i - 1]) << "frame " << i;
      // Every frame but the first keeps its capture time, the audio's clock.
      EXPECT_NEAR(times[i], static_cast<double>(numbers[i]) / rate, 0.0015) << "frame " << i;
    }
    EXPECT_EQ(times[0], 0.0);
    const long lost = testing::FramesMissing(numbers);
    const testing::CountedDrops counted = testing::DropsOfBlock(s.console.Last());
    EXPECT_GE(lost, std::lround(0.4 * rate)) << "the stall lost no frames";
    EXPECT_EQ(counted.video + counted.primary, lost)
        << "camera frames " << numbers.front() << " to " << numbers.back() << ", delivered " << numbers.size() << "\n"
        << s.console.Last();
  }
}

TEST(SessionServers, PrimaryKilledAndStartedAgainIsReconnectedAndThenGivenUp) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  NginxServer primary, backup;
  ASSERT_TRUE(primary.Start());
  ASSERT_TRUE(backup.Start());
  SessionFolder folder;
  ProfileSpec spec;
  spec.url = primary.url();
  spec.backup_url = backup.url();
  spec.attempts = "5";
  spec.interval = "1";
  ConsoleSession s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.Start();
  ASSERT_TRUE(s.console.WaitStatus("Streaming to Primary and Backup...")) << s.log.Text();

  primary.Kill();
  ASSERT_TRUE(s.log.WaitFor("Primary - Disconnected")) << s.log.Text();
  ASSERT_TRUE(s.log.WaitFor("Primary - Reestablishing connection, try 1")) << s.log.Text();
  ASSERT_TRUE(s.console.WaitStatus("Attempting to reconnect to Primary and Streaming to Backup...")) << s.log.Text();
  const size_t killed = s.log.Find("Primary - Reestablishing connection, try 1");
  ASSERT_TRUE(primary.Start());
  ASSERT_TRUE(s.log.WaitFor("Primary - Reconnected", killed)) << s.log.Text();
  ASSERT_TRUE(s.console.WaitStatus("Streaming to Primary and Backup...")) << s.log.Text();
  const size_t reconnected = s.log.Find("Primary - Reconnected", killed);
  ASSERT_TRUE(s.log.WaitFor("Primary - Stream Status: NetStream.Publish.Start", reconnected)) << s.log.Text();
  // The stream published again carries its metadata.
  EXPECT_TRUE(ServesSessionMetadata(primary.url()));
  // Then the primary goes for good.
  primary.Kill();
  const std::string second_recording = primary.record_dir() + "/live1.flv";
  ASSERT_TRUE(s.log.WaitFor("Primary - Stop reconnecting. Reached reconnection attempt limit 5", reconnected))
      << s.log.Text();
  // The reconnection ended the first series of tries: the second counts from 1 and has the
  // whole limit.
  std::vector<std::string> tries;
  const std::vector<std::string> lines = s.log.Lines();
  for (size_t i = reconnected + 1; i < lines.size(); ++i)
    if (lines[i].find("Primary - Reestablishing connection, try") != std::string::npos) tries.push_back(lines[i]);
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) want.push_back("Primary - Reestablishing connection, try " + std::to_string(i));
  EXPECT_EQ(tries, want) << s.log.Text();
  // The session goes on with the backup.
  ASSERT_TRUE(s.console.WaitStatus("Streaming to Backup...")) << s.console.Last();
  EXPECT_FALSE(s.ended.load());
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.result.load(), S_OK);

  // The recording made after the reconnection starts with a key frame and carries the metadata.
  const std::vector<Packet> again = Packets(second_recording);
  ASSERT_FALSE(again.empty()) << second_recording;
  const auto first_video = std::find_if(again.begin(), again.end(), [](const Packet& p) { return p.video; });
  ASSERT_NE(first_video, again.end());
  EXPECT_TRUE(first_video->key);
  // The backup heard the whole session without a gap.
  const std::string backup_recording = backup.Recording("live1");
  ExpectDecodes(backup_recording);
  EXPECT_LE(LargestVideoGap(backup_recording), 1.0);
}

// Starts `primary` and a console session publishing to it alone with the given reconnection
// attempts and interval; returns once the session streams to it.
void StreamToPrimaryAlone(NginxServer& primary, const SessionFolder& folder, const char* attempts, const char* interval,
                          std::unique_ptr<ConsoleSession>* session) {
  ASSERT_TRUE(primary.Start());
  ProfileSpec spec;
  spec.url = primary.url();
  spec.attempts = attempts;
  spec.interval = interval;
  *session = std::make_unique<ConsoleSession>(WriteProfile(folder, spec));
  ConsoleSession& s = **session;
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.Start();
  ASSERT_TRUE(s.console.WaitStatus("Streaming to Primary...")) << s.log.Text();
}

// The primary goes away while the session streams. Until its first reconnection attempt (a
// minute after the session started) the closed connection stays the primary's, and its row counts
// what it lost: the frames its queue still held and every frame offered to it since.
TEST(SessionServers, FramesLostToAClosedPrimaryAreCountedInItsRow) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  NginxServer primary;
  SessionFolder folder;
  std::unique_ptr<ConsoleSession> session;
  ASSERT_NO_FATAL_FAILURE(StreamToPrimaryAlone(primary, folder, "5", "60", &session));
  ConsoleSession& s = *session;
  EXPECT_EQ(testing::DropsOfBlock(s.console.Last()).primary, 0) << s.console.Last();
  primary.Kill();
  ASSERT_TRUE(s.log.WaitFor("Primary - Disconnected")) << s.log.Text();
  long counted = 0;
  ASSERT_TRUE(s.console.WaitBlock(
      [&](const std::string& block) {
        counted = testing::DropsOfBlock(block).primary;
        return counted > 0;
      },
      s.console.Printed()))
      << s.console.Last();
  // The count goes on with the frames offered to the closed connection.
  ASSERT_TRUE(s.console.WaitBlock(
      [&](const std::string& block) { return testing::DropsOfBlock(block).primary > counted; }, s.console.Printed()))
      << s.console.Last();
  EXPECT_EQ(s.log.Find("Primary - Reestablishing connection"), std::string::npos) << s.log.Text();
  ASSERT_TRUE(s.Stop());
}

// The only output, a server, goes for good: once its reconnection attempts are used up nothing
// is left to publish to, and the session ends as a failure (the console exits with 1).
TEST(SessionServers, TheLastServerGivenUpEndsTheSessionAsAFailure) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  NginxServer primary;
  SessionFolder folder;
  std::unique_ptr<ConsoleSession> session;
  ASSERT_NO_FATAL_FAILURE(StreamToPrimaryAlone(primary, folder, "2", "1", &session));
  ConsoleSession& s = *session;
  primary.Kill();
  ASSERT_TRUE(s.WaitEnded()) << s.log.Text();
  EXPECT_TRUE(s.log.Has("Primary - Stop reconnecting. Reached reconnection attempt limit 2")) << s.log.Text();
  EXPECT_EQ(s.result.load(), E_FAIL) << s.log.Text();
}

// ---- scripted servers of our own ----

TEST(SessionServers, HostileServersEndTheStartCleanly) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    bool handshake;
    std::string auth;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"never answers",
       [](ScriptedServer&, const vtl::rtmp::RtmpMessage&) {},
       false,
       "",
       {"Primary - Connection failed"}},
      {"refuses the stream name",
       PublishScript("NetStream.Publish.BadName"),
       true,
       "",
       {"Primary - Connected", "Primary - Stream Status: NetStream.Publish.BadName",
        "Primary - Unable to stream. Network problem at server."}},
      {"wrong password",
       ChallengeScript(),
       true,
       "alice:wrong",
       {"Primary - vtltest: the server refused the password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script, c.handshake);
    SessionFolder folder;
    ProfileSpec spec;
    spec.url = UrlOf(server.port());
    Session s(WriteProfile(folder, spec));
    ASSERT_EQ(s.Init(), S_OK) << s.warnings;
    s.dm->SetPrimaryAuthentication(vtl::win::FromUtf8(c.auth));
    EXPECT_EQ(s.dm->StartEncoding(), E_FAIL);
    for (const std::string& line : c.lines) EXPECT_TRUE(s.log.Has(line)) << line << "\n" << s.log.Text();
    EXPECT_FALSE(s.dm->m_bRunning);
  }
}

TEST(SessionServers, AuthenticatingServerIsAnsweredByTheAccessModule) {
  ScriptedServer server(ChallengeScript());
  SessionFolder folder;
  ProfileSpec spec;
  spec.url = UrlOf(server.port());
  ConsoleSession s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.dm->SetPrimaryAuthentication(L"alice:secret");
  s.Start();
  ASSERT_TRUE(s.console.WaitStatus("Streaming to Primary...")) << s.log.Text();
  EXPECT_TRUE(s.log.Has("Primary - Connected"));
  EXPECT_NE(s.dm->m_hAccessModulePrimary, nullptr);
  ASSERT_TRUE(server.WaitForCommand("@setDataFrame"));
  ASSERT_TRUE(server.WaitForCommand("PLPublish"));
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.result.load(), S_OK);
  EXPECT_TRUE(server.WaitForCommand("PLUnpublish"));
}

// A multiplexer that never reports the end of the session holds the stop for 10 seconds at
// most; then the stop goes on and says so.
TEST(SessionServers, StopWaitsForTheSessionsEndTenSecondsAtMost) {
  SessionLog log;
  DialogMain dm(&log, nullptr);
  dm.m_bHeadless = true;
  dm.m_profile.m_bEncodeVideo = true;
  dm.m_bRunning = true;
  dm.m_hSessionStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto start = std::chrono::steady_clock::now();
  dm.StopEncoding();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_TRUE(log.Has("The multiplexer did not report the end of the session within 10 seconds; stopping anyway."));
  EXPECT_FALSE(dm.m_bRunning);
}

// ---- files ----

TEST(SessionServers, ZkmFileSessionKnowsItsDuration) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.video = "H264";
  spec.audio = "AAC";
  spec.file = folder.File("clip.zkm");
  ConsoleSession s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.Start();
  ASSERT_TRUE(s.console.WaitEncoded(5)) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  const std::string path = folder.File("clip.zkm");
  ExpectDecodes(path, "mp4");
  const double duration = std::atof(Probe(path, "format=duration").c_str());
  double last = 0;
  for (const Packet& p : Packets(path)) last = std::max(last, p.time);
  EXPECT_GE(duration, 4.5);
  EXPECT_NEAR(duration, last, 0.5);
}

// A file's H.264 stream declares the level its pictures, frame rate and bit rate need, whatever
// the profile asked for (3.1 when it names none): 1080p30 needs 4.0; 14000 kbit/s (of 1024 bit)
// at 720p30 is more than 3.1 carries.
TEST(SessionServers, H264FilesDeclareTheLevelTheirStreamNeeds) {
  struct Case {
    int width, height, kbps;
    std::string level;
  };
  for (const Case& c : {Case{640, 360, 500, "31"}, Case{1280, 720, 1500, "31"}, Case{1920, 1080, 3000, "40"},
                        Case{1280, 720, 14000, "32"}}) {
    SCOPED_TRACE(std::to_string(c.height) + "p at " + std::to_string(c.kbps) + " kbps");
    SessionFolder folder;
    ProfileSpec spec;
    spec.video = "H264";
    spec.audio = "AAC";
    spec.width = c.width;
    spec.height = c.height;
    spec.frame_rate = 30;
    spec.video_kbps = c.kbps;
    spec.file = folder.File("clip.zkm");
    ConsoleSession s(WriteProfile(folder, spec));
    ASSERT_EQ(s.Init(), S_OK) << s.warnings;
    s.Start();
    ASSERT_TRUE(s.console.WaitEncoded(1)) << s.log.Text();
    ASSERT_TRUE(s.Stop());
    ExpectDecodes(spec.file, "mp4");
    EXPECT_EQ(Probe(spec.file, "stream=width,height,level -select_streams v"),
              std::to_string(c.width) + "," + std::to_string(c.height) + "," + c.level + "\n");
  }
}

// A small tmpfs for the output file: the test fills it from outside until less than the
// session's minimum is free.
struct SmallDisk {
  std::string path;
  bool mounted = false;
  explicit SmallDisk(const SessionFolder& folder) : path(folder.File("disk")) {
    std::filesystem::create_directories(path);
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=80m") == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  // Leaves about 60 MB free.
  void Fill() {
    std::ofstream filler(path + "/filler", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 20; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
};

// A ZKT file's onMetaData "duration" and the time of its latest audio or video tag, in seconds.
struct ZktTimes {
  double duration = -1, last_tag = -1;
};
ZktTimes ReadZktTimes(const std::string& path) {
  namespace zkt = vtl::zktmux::zkt;
  ZktTimes times;
  zkt::ZktFile file;
  std::string error;
  zkt::FileHeaderInfo header;
  if (!file.Open(path, &error)) {
    ADD_FAILURE() << error;
    return times;
  }
  zkt::ZktReader reader(file);
  if (!reader.ReadHeader(&header, &error)) {
    ADD_FAILURE() << path << ": " << error;
    return times;
  }
  zkt::TagInfo tag;
  while (reader.Next(&tag, &error)) {
    if (tag.type == 8 || tag.type == 9) times.last_tag = std::max(times.last_tag, tag.time_ms / 1000.0);
    if (tag.type != 18 || times.duration >= 0) continue;
    const std::string text = zkt::DescribeAmf0(tag.body, tag.data_size);
    const size_t at = text.find("duration: ");
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) times.duration = std::strtod(text.c_str() + at + 10, nullptr);
  }
  EXPECT_EQ(error, "") << path;
  return times;
}

// The file stops once (a ZKM file is finished by the multiplexer, a ZKT writer leaves the
// graph) and the stream goes on; the stopped file gives its own length, not the session's.
TEST(SessionServers, FullDiskStopsTheFileAndStreamingGoesOn) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  struct Case {
    const char *video, *audio, *file, *format;
  };
  for (const Case& c : {Case{"VP6", "MP3", "clip.zkt", "flv"}, Case{"H264", "AAC", "clip.zkm", "mp4"}}) {
    SCOPED_TRACE(c.file);
    SessionFolder folder;
    SmallDisk disk(folder);
    if (!disk.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root)";
    NginxServer server;
    ASSERT_TRUE(server.Start());
    ProfileSpec spec;
    spec.video = c.video;
    spec.audio = c.audio;
    spec.url = server.url();
    spec.file = disk.path + "/" + c.file;
    ConsoleSession s(WriteProfile(folder, spec));
    ASSERT_EQ(s.Init(), S_OK) << s.warnings;
    s.Start();
    ASSERT_TRUE(s.console.WaitStatus("Encoding to file and Streaming to Primary...")) << s.log.Text();
    disk.Fill();
    ASSERT_TRUE(s.log.WaitFor(
        "Sufficient space not available on the disk. Stopping encoding to file. Continuing streaming to the server"))
        << s.log.Text();
    // The error report is written just after that line: waited for, not looked up at once.
    EXPECT_TRUE(
        s.log.WaitFor("Error: Sufficient space not available on the disk : Encoding to file stopped. Space "
                      "available on the disk is not sufficient to store the file. Continuing streaming to "
                      "the server."))
        << s.log.Text();
    ASSERT_TRUE(s.console.WaitStatus("\nStreaming to Primary...")) << s.console.Last();
    EXPECT_FALSE(s.ended.load());
    ASSERT_TRUE(s.Stop());
    EXPECT_EQ(s.log.Count("Session Stopped"), 1) << s.log.Text();
    ExpectDecodes(spec.file, c.format);
    ExpectDecodes(server.Recording("live1"));
    if (std::string(c.format) == "flv") {
      const ZktTimes times = ReadZktTimes(spec.file);
      EXPECT_GT(times.last_tag, 0.5);
      // The tags' times are whole milliseconds (truncated, or one on from a tag in the same one).
      EXPECT_NEAR(times.duration, times.last_tag, 0.002);
    } else {
      double last = 0;
      for (const Packet& p : Packets(spec.file)) last = std::max(last, p.time);
      EXPECT_GT(last, 0.5);
      EXPECT_NEAR(std::atof(Probe(spec.file, "format=duration").c_str()), last, 0.1);
    }
  }
}

TEST(SessionServers, FullDiskEndsAFileOnlySession) {
  SessionFolder folder;
  SmallDisk disk(folder);
  if (!disk.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root)";
  ProfileSpec spec;
  spec.file = disk.path + "/clip.zkt";
  ConsoleSession s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.Start();
  ASSERT_TRUE(s.WaitEncoding()) << s.log.Text();
  disk.Fill();
  ASSERT_TRUE(s.WaitEnded()) << s.log.Text();
  // The session could not record what it was asked to: a failure, not a success.
  EXPECT_EQ(s.result.load(), STG_E_MEDIUMFULL);
  EXPECT_TRUE(s.log.Has("Sufficient space not available on the disk. Stopping encoding to file.")) << s.log.Text();
  EXPECT_EQ(s.log.Count("Session Stopped"), 1);
  ExpectDecodes(spec.file);
}

}  // namespace
}  // namespace vtl::engine
