// Headless 720p sessions publishing to nginx over a loopback shaped to 400 kbit/s (a network
// namespace of the test's own): auto-adjust lowers the video bit rate until the send buffer
// drains, climbs back rung by rung once the link is widened, or, in drop-frames-only mode,
// drops video frames and stops again; the server's recording decodes cleanly throughout, and
// with H.264 every rate change reaches it as a new decoder configuration. The poll intervals
// run ten times faster than the wall clock so that a climb of ten rungs takes seconds.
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

// The session of a degrade-quality run: config.xml switches the mode on.
struct DegradeRun {
  ShapedLink link{"400kbit"};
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
                             "</degradequality><maxbuffersize>1</maxbuffersize></autoadjust></vantrel_config>";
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

// The queue the controller drains: the session starts at almost four times the link, and the
// controller aims each step at draining what is queued over four times its span, so after the
// first seconds at the configured rate it takes a minute or two to fall under 1.5 s (this wait
// only catches a queue that never drains).
constexpr std::chrono::minutes kDrainTimeout{6};

TEST(CongestedLink, Vp6RateFallsUntilTheBufferDrainsAndClimbsBack) {
  DegradeRun run;
  if (!run.Unavailable().empty()) GTEST_SKIP() << run.Unavailable();
  if (!run.Start("VP6")) return;
  ConsoleSession& s = *run.s;
  // The congestion is there from the start: the rate comes down below what the link carries,
  // and the send buffer drains.
  ASSERT_TRUE(run.WaitRates(0, 1, [](int kbps) { return kbps < 400; })) << s.log.Text();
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
  ASSERT_TRUE(s.Stop());
  ExpectDecodes(run.nginx.Recording("live1"));
}

TEST(CongestedLink, H264RateChangesReachTheServerAsNewDecoderConfigurations) {
  DegradeRun run;
  if (!run.Unavailable().empty()) GTEST_SKIP() << run.Unavailable();
  if (!run.Start("H264")) return;
  ConsoleSession& s = *run.s;
  ASSERT_TRUE(run.WaitRates(0, 3)) << s.log.Text();
  const std::vector<int> degraded = run.Rates();
  ASSERT_TRUE(run.link.Shape("5mbit"));
  // Two more changes on the wider link (a climb, or a last step down before it).
  ASSERT_TRUE(run.WaitRates(degraded.size(), 2)) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  const std::string recording = run.nginx.Recording("live1");
  ExpectDecodes(recording);
  // The session's first configuration, then one for every change of rate.
  EXPECT_GE(AvcSequenceHeaders(recording), 1 + static_cast<int>(run.Rates().size()));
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
  unsigned drops = 0;
  double level = 0;
  ASSERT_TRUE(s.console.WaitBlock([&](const std::string& block) {
    return PrimaryRow(block, &level, &drops) && drops > 0;
  })) << s.console.Last();
  ASSERT_TRUE(link.Shape("5mbit"));
  ASSERT_TRUE(s.log.WaitFor(kStopping, s.log.Find(kDropping))) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  EXPECT_TRUE(RateLines(s.log).empty()) << s.log.Text();
  ExpectDecodes(nginx.Recording("live1"));
}

}  // namespace
}  // namespace vtl::engine
