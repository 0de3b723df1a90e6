// Headless 720p sessions publishing to nginx over a shaped loopback (a network namespace of the
// test's own): auto-adjust lowers the video bit rate until the send buffer drains, climbs back
// rung by rung once the link is widened, or, in drop-frames-only mode, drops video frames and
// stops again; the server's recording decodes cleanly throughout, and with H.264 every rate
// change reaches it as a new decoder configuration. What the server received is read from its
// recording by media time: the steps must lower the video it gets, and the climb raise it
// again. The poll intervals run ten times faster than the wall clock so that a climb of ten
// rungs takes seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtmp_testing/peers.h"
#include "engine_testing/recording_console.h"
#include "engine_testing/session_fixture.h"
#include "engine_testing/shaped_link.h"
#include "engine_testing/test_tools.h"

namespace vtl::engine {
namespace {

using rtmp_test::NginxServer;
using testing::FastClock;
using testing::ProfileSpec;
using testing::RecordingConsole;
using testing::RunCommand;
using testing::Session;
using testing::SessionFolder;
using testing::ShapedLink;
using testing::WriteProfile;

constexpr int kConfiguredKbps = 1500;
constexpr char kDropping[] = "AutoAdjust command initiated for primary stream: Dropping the video frames.";
constexpr char kStopping[] = "AutoAdjust command terminated for primary stream: Stopping the video frame drops.";

struct ConsoleSession : Session {
  // A picture with fresh detail in every frame, so that the encoder spends its whole rate.
  testing::Faults grain{"Test Pattern Camera: grain=1\n"};
  RecordingConsole console;
  FastClock clock{10};
  explicit ConsoleSession(const std::string& profile) : Session(profile) {
    dm->m_pConsole = &console;
    dm->m_autoAdjust.SetClock(&clock);
  }
  // The session ends before the console and the clock it uses go (a failed check leaves it
  // running).
  ~ConsoleSession() { Stop(); }
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Why a congested run cannot be made here; empty when it can.
std::string Unavailable(const ShapedLink& link) {
  if (kThreadSanitizer)
    return "a 720p session encodes far below real time under ThreadSanitizer, so the link never congests as it "
           "does for a real encoder (the controller's own tests check its threads here)";
  if (!link.ok()) return link.error();
  if (!rtmp_test::NginxAvailable()) return "nginx with the RTMP module is not installed";
  return {};
}

// The rates auto-adjust set, in order.
std::vector<int> RateLines(testing::SessionLog& log) {
  std::vector<int> rates;
  for (const std::string& line : log.Lines()) {
    int kbps;
    if (std::sscanf(line.c_str(), "AutoAdjust : Video bitrate set to %d kbps.", &kbps) == 1) rates.push_back(kbps);
  }
  return rates;
}

// The primary server's row of a statistics block: buffer level (s) and frame drops.
bool PrimaryRow(const std::string& block, double* buffer, unsigned* drops) {
  const size_t at = block.find("Primary:");
  unsigned kbps = 0;
  return at != std::string::npos &&
         std::sscanf(block.c_str() + at, "Primary: %u kbps %lf Sec %u", &kbps, buffer, drops) == 3;
}

// AVC sequence headers (decoder configurations) among the video tags of an FLV file.
int AvcSequenceHeaders(const std::string& path) {
  const std::vector<uint8_t> f = testing::ReadFile(path);
  int count = 0;
  for (size_t at = 13; at + 11 <= f.size();) {
    const size_t size = size_t(f[at + 1]) << 16 | size_t(f[at + 2]) << 8 | f[at + 3];
    if (at + 11 + size > f.size()) break;
    if (f[at] == 9 && size >= 2 && (f[at + 11] & 0x0F) == 7 && f[at + 12] == 0) ++count;
    at += 11 + size + 4;
  }
  return count;
}

// The video tags of an FLV file: media time (ms) and size. A tag still being written ends the
// list.
struct VideoTag {
  uint32_t ms;
  size_t bytes;
};
std::vector<VideoTag> VideoTags(const std::string& path) {
  const std::vector<uint8_t> f = testing::ReadFile(path);
  std::vector<VideoTag> tags;
  for (size_t at = 13; at + 11 <= f.size();) {
    const size_t size = size_t(f[at + 1]) << 16 | size_t(f[at + 2]) << 8 | f[at + 3];
    if (at + 11 + size > f.size()) break;
    const uint32_t ms = uint32_t(f[at + 7]) << 24 | uint32_t(f[at + 4]) << 16 | uint32_t(f[at + 5]) << 8 | f[at + 6];
    if (f[at] == 9) tags.push_back({ms, size});
    at += 11 + size + 4;
  }
  return tags;
}

// The video bit rate (kbit/s) and frame rate the server received for the media time [from, to)
// in seconds.
double VideoKbps(const std::vector<VideoTag>& tags, double from, double to) {
  uint64_t bytes = 0;
  for (const VideoTag& t : tags)
    if (t.ms >= from * 1000 && t.ms < to * 1000) bytes += t.bytes;
  return to > from ? static_cast<double>(bytes) * 8 / 1000 / (to - from) : 0;
}
double VideoFps(const std::vector<VideoTag>& tags, double from, double to) {
  size_t frames = 0;
  for (const VideoTag& t : tags)
    if (t.ms >= from * 1000 && t.ms < to * 1000 && t.bytes > 5) ++frames;
  return to > from ? static_cast<double>(frames) / (to - from) : 0;
}

// The stream's media time (whole seconds) a statistics block reports.
int EncodedSeconds(const std::string& block) {
  const size_t at = block.find("Total :");
  int h = 0, m = 0, sec = 0;
  if (at == std::string::npos || std::sscanf(block.c_str() + at + 7, " %d:%d:%d", &h, &m, &sec) != 3) return -1;
  return h * 3600 + m * 60 + sec;
}

// nginx writes the recording tag by tag as the stream comes: waits until it holds the video of
// the media time up to `seconds` (what the link carried so far).
bool WaitRecorded(const NginxServer& nginx, double seconds, std::chrono::milliseconds timeout) {
  const std::string path = nginx.record_dir() + "/live1.flv";
  return vtl::testing::WaitUntil(
      [&] {
        const std::vector<VideoTag> tags = VideoTags(path);
        return !tags.empty() && tags.back().ms >= seconds * 1000;
      },
      timeout, std::chrono::milliseconds(200));
}

void ExpectDecodes(const std::string& path) {
  std::string out;
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null -", &out), 0) << path << ": " << out;
}

ProfileSpec Spec720p(const std::string& codec, const std::string& url) {
  ProfileSpec spec;
  spec.video = codec;
  spec.width = 1280;
  spec.height = 720;
  spec.frame_rate = 15;
  spec.video_kbps = kConfiguredKbps;
  spec.audio_kbps = 64;
  spec.url = url;
  return spec;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The congestion threshold of the degrade-quality runs: two seconds queued, by when the send
// rate has been measured, so that the first step aims at what the link carries rather than at
// the minimum.
constexpr int kMaxBufferSeconds = 2;

// The session of a degrade-quality run: config.xml switches the mode on.
struct DegradeRun {
  explicit DegradeRun(const char* rate) : link(rate) {}
  ShapedLink link;
  NginxServer nginx;
  SessionFolder folder;
  std::unique_ptr<ConsoleSession> s;
  std::chrono::steady_clock::time_point start;

  // Why the run cannot be made here; empty when it can.
  std::string Unavailable() const { return engine::Unavailable(link); }
  // False (with a failure added) when the session cannot start.
  bool Start(const std::string& codec) {
    if (!nginx.Start()) {
      ADD_FAILURE() << nginx.ErrorLog();
      return false;
    }
    const std::string config = folder.File("config.xml");
    std::ofstream(config) << "<vantrel_config><autoadjust><enable>true</enable><degradequality>"
                             "</degradequality><maxbuffersize>"
                          << kMaxBufferSeconds << "</maxbuffersize></autoadjust></vantrel_config>";
    s = std::make_unique<ConsoleSession>(WriteProfile(folder, Spec720p(codec, nginx.url())));
    s->dm->m_autoAdjust.SetConfigPath(vtl::win::FromUtf8(config));
    EXPECT_EQ(s->Init(), S_OK) << s->warnings;
    EXPECT_TRUE(s->dm->m_autoAdjust.IsEnabled());
    EXPECT_FALSE(s->dm->m_autoAdjust.IsDropFrameOnly());
    start = std::chrono::steady_clock::now();
    s->Start();
    return true;
  }
  std::vector<int> Rates() { return RateLines(s->log); }
  // Waits until `n` rates were set after the first `after`; the last one satisfies `last`.
  bool WaitRates(
      size_t after, size_t n, const std::function<bool(int)>& last = [](int) { return true; }) {
    return s->log.WaitUntil([&] {
      const std::vector<int> rates = Rates();
      return rates.size() >= after + n && last(rates.back());
    });
  }
};

// While congested, each step's rate is at most the one before.
void ExpectFalling(const std::vector<int>& rates) {
  for (size_t i = 1; i < rates.size(); ++i) EXPECT_LE(rates[i], rates[i - 1]) << "a degrade step raised the rate";
}

// The queue the controller drains: the session starts at several times the link, and the
// controller aims each step at draining what is queued over four times its span, so after the
// first seconds at the configured rate it takes a minute or two to fall under 1.5 s (this wait
// only catches a queue that never drains).
constexpr std::chrono::minutes kDrainTimeout{6};

// The link of the degrade-quality runs: the starting rate overruns it twice over, but it is not
// so narrow that the steps must end in dropping frames (which discards what is queued, the
// lowered video with it), so what the steps set reaches the server.
constexpr int kLinkKbps = 800;
constexpr char kLink[] = "800kbit";

// The congestion starts: the controller's first step sets a rate, or a statistics block shows
// the send buffer at the controller's threshold, whichever comes first; the media time then.
int CongestedAt(ConsoleSession& s) {
  double level = 0;
  unsigned drops = 0;
  if (!vtl::testing::WaitUntil(
          [&] {
            return !RateLines(s.log).empty() ||
                   (PrimaryRow(s.console.Last(), &level, &drops) && level >= kMaxBufferSeconds);
          },
          vtl::testing::kHangTimeout, std::chrono::milliseconds(20)))
    return -1;
  return EncodedSeconds(s.console.Last());
}

// The steps' span: the media from the congestion's start until 12 s later, as the server got
// it. The lowest rate of any 4 s of it: the steps must bring what the server receives well
// below the starting rate within it, whether the first step goes straight to the minimum (and
// the controller climbs again at once) or the rate falls step by step.
constexpr double kStepsSpan = 12, kWindow = 4;
double LowestRateOfTheSteps(ConsoleSession& s, const NginxServer& nginx, int congested_at) {
  if (!WaitRecorded(nginx, congested_at + kStepsSpan, kDrainTimeout)) {
    ADD_FAILURE() << "the server never got the media of the steps\n" << s.log.Text();
    return 0;
  }
  const std::vector<VideoTag> tags = VideoTags(nginx.record_dir() + "/live1.flv");
  double lowest = 1e9;
  for (double at = congested_at; at + kWindow <= congested_at + kStepsSpan; at += 0.5)
    lowest = std::min(lowest, VideoKbps(tags, at, at + kWindow));
  return lowest;
}

// From the congestion's first steps on, the server receives far less video than the starting
// rate (a step that does not lower the encoder's rate leaves it there); the least it received
// goes into degraded_kbps.
void TheStepsLowerWhatTheServerReceives(ConsoleSession& s, const NginxServer& nginx, const char* codec,
                                        double* degraded_kbps) {
  const int congested_at = CongestedAt(s);
  ASSERT_GE(congested_at, 0) << s.console.Last();
  *degraded_kbps = LowestRateOfTheSteps(s, nginx, congested_at);
  std::printf("%s: the server received %.0f kbit/s of video at the least, the congestion starting at %d s\n", codec,
              *degraded_kbps, congested_at);
  ASSERT_LT(*degraded_kbps, kConfiguredKbps * 2 / 3) << "the steps did not lower what the server receives\n"
                                                     << s.log.Text();
}

TEST(CongestedLink, Vp6RateFallsUntilTheBufferDrainsAndClimbsBack) {
  DegradeRun run(kLink);
  if (!run.Unavailable().empty()) GTEST_SKIP() << run.Unavailable();
  if (!run.Start("VP6")) return;
  ConsoleSession& s = *run.s;
  // The congestion is there from the start: the controller's first steps come as the send
  // buffer reaches its threshold, and the video the server receives falls well below the
  // starting rate within them.
  double degraded_kbps = 0;
  ASSERT_NO_FATAL_FAILURE(TheStepsLowerWhatTheServerReceives(s, run.nginx, "VP6", &degraded_kbps));
  // The rate comes down below what the link carries, and the send buffer drains.
  ASSERT_TRUE(run.WaitRates(0, 1, [](int kbps) { return kbps < kLinkKbps; })) << s.log.Text();
  const uint64_t blocks = s.console.Printed();
  double level = 0;
  unsigned drops = 0;
  ASSERT_TRUE(
      s.console.WaitBlock([&](const std::string& block) { return PrimaryRow(block, &level, &drops) && level < 1.5; },
                          blocks, kDrainTimeout))
      << s.console.Last();
  const std::vector<int> degraded = run.Rates();
  const double drained = SecondsSince(run.start);
  // A drop phase may follow the last step, and a climb after it: the steps until the first
  // rise fall.
  std::vector<int> falling = degraded;
  for (size_t i = 1; i < falling.size(); ++i)
    if (falling[i] > falling[i - 1]) {
      falling.resize(i);
      break;
    }
  ExpectFalling(falling);
  std::printf("VP6: buffer level %.2f s after %.1f s of congestion; rates:", level, drained);
  for (int r : degraded) std::printf(" %d", r);
  std::printf("\n");

  // Widened: back to the configured rate, one rung at a time.
  ASSERT_TRUE(run.link.Shape("5mbit"));
  ASSERT_TRUE(run.WaitRates(degraded.size(), 1, [](int kbps) { return kbps == kConfiguredKbps; })) << s.log.Text();
  const std::vector<int> all = run.Rates();
  const int lowest = *std::min_element(all.begin(), all.end());
  // A rung is a tenth of the way from the ramp's base (no lower than the lowest rate set).
  const int rung = (kConfiguredKbps - lowest) / 10 + 1;
  for (size_t i = degraded.size(); i < all.size(); ++i) {
    if (all[i] > all[i - 1]) {
      EXPECT_LE(all[i] - all[i - 1], rung) << "a climb of more than one rung";
    }
  }
  // At the configured rate again, the server receives more than while the link was congested,
  // and at least half the configured rate.
  const int top_at = EncodedSeconds(s.console.Last());
  ASSERT_TRUE(s.console.WaitEncoded(top_at + 7)) << s.console.Last();
  ASSERT_TRUE(s.Stop());
  const std::string recording = run.nginx.Recording("live1");
  ExpectDecodes(recording);
  const double recovered_kbps = VideoKbps(VideoTags(recording), top_at + 2, top_at + 6);
  std::printf("VP6: %.0f kbit/s of video for %d..%d s, back at %d kbps\n", recovered_kbps, top_at + 2, top_at + 6,
              kConfiguredKbps);
  EXPECT_GT(recovered_kbps, std::max(1.25 * degraded_kbps, kConfiguredKbps / 2.0))
      << "the climb did not raise what the server receives";
}

TEST(CongestedLink, H264RateChangesReachTheServerAsNewDecoderConfigurations) {
  DegradeRun run(kLink);
  if (!run.Unavailable().empty()) GTEST_SKIP() << run.Unavailable();
  if (!run.Start("H264")) return;
  ConsoleSession& s = *run.s;
  // As with VP6: from the first steps on, the server receives far less than the starting rate.
  double degraded_kbps = 0;
  ASSERT_NO_FATAL_FAILURE(TheStepsLowerWhatTheServerReceives(s, run.nginx, "H.264", &degraded_kbps));
  ASSERT_TRUE(run.WaitRates(0, 3)) << s.log.Text();
  const std::vector<int> degraded = run.Rates();
  ASSERT_TRUE(run.link.Shape("5mbit"));
  // On the wider link the rate climbs back to the configured one, and the server receives
  // more again.
  ASSERT_TRUE(run.WaitRates(degraded.size(), 1, [](int kbps) { return kbps == kConfiguredKbps; })) << s.log.Text();
  const int top_at = EncodedSeconds(s.console.Last());
  ASSERT_TRUE(s.console.WaitEncoded(top_at + 7)) << s.console.Last();
  ASSERT_TRUE(s.Stop());
  const std::string recording = run.nginx.Recording("live1");
  ExpectDecodes(recording);
  // The session's first configuration, then one for every change of rate.
  EXPECT_GE(AvcSequenceHeaders(recording), 1 + static_cast<int>(run.Rates().size()));
  const double recovered_kbps = VideoKbps(VideoTags(recording), top_at + 2, top_at + 6);
  std::printf("H.264: %.0f kbit/s of video for %d..%d s, back at %d kbps\n", recovered_kbps, top_at + 2, top_at + 6,
              kConfiguredKbps);
  EXPECT_GT(recovered_kbps, std::max(1.25 * degraded_kbps, kConfiguredKbps / 2.0))
      << "the climb did not raise what the server receives";
}

TEST(CongestedLink, DropFramesOnlyModeDropsAndStopsWithoutTouchingTheRate) {
  ShapedLink link("400kbit");
  if (!Unavailable(link).empty()) GTEST_SKIP() << Unavailable(link);
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  SessionFolder folder;
  ProfileSpec spec = Spec720p("VP6", nginx.url());
  spec.encode_video_extra = "<autoadjust><dropframe></dropframe><maxbuffersize>1</maxbuffersize></autoadjust>";
  ConsoleSession s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  ASSERT_TRUE(s.dm->m_autoAdjust.IsDropFrameOnly());

  s.Start();
  ASSERT_TRUE(s.log.WaitFor(kDropping)) << s.log.Text();
  const int dropping_at = EncodedSeconds(s.console.Last());
  unsigned drops = 0;
  double level = 0;
  ASSERT_TRUE(s.console.WaitBlock([&](const std::string& block) {
    return PrimaryRow(block, &level, &drops) && drops > 0;
  })) << s.console.Last();
  // A few seconds of media with the frames dropped, then a wider link.
  ASSERT_TRUE(s.console.WaitEncoded(dropping_at + 5)) << s.console.Last();
  const int widened_at = EncodedSeconds(s.console.Last());
  ASSERT_TRUE(link.Shape("5mbit"));
  ASSERT_TRUE(s.log.WaitFor(kStopping, s.log.Find(kDropping))) << s.log.Text();
  // Once the drops stop, the server gets every frame again.
  const int stopped_at = EncodedSeconds(s.console.Last());
  ASSERT_TRUE(s.console.WaitEncoded(stopped_at + 7)) << s.console.Last();
  ASSERT_TRUE(s.Stop());
  EXPECT_TRUE(RateLines(s.log).empty()) << s.log.Text();
  const std::string recording = nginx.Recording("live1");
  ExpectDecodes(recording);
  const std::vector<VideoTag> tags = VideoTags(recording);
  const double dropping_fps = VideoFps(tags, dropping_at + 1, std::max(widened_at, dropping_at + 2));
  const double after_fps = VideoFps(tags, stopped_at + 2, stopped_at + 6);
  std::printf("Dropping frames: the server received %.1f frames/s for %d..%d s, then %.1f for %d..%d s\n", dropping_fps,
              dropping_at + 1, std::max(widened_at, dropping_at + 2), after_fps, stopped_at + 2, stopped_at + 6);
  EXPECT_LT(dropping_fps, 0.75 * after_fps) << "the congested stream did not lose frames on the way to the server";
}

}  // namespace
}  // namespace vtl::engine
