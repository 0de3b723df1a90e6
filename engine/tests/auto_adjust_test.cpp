// The congestion controller driven by a fake session (connections, compressor, log) and a fake
// clock: the state machine and its ladder poll by poll, the measurements, the actions and their
// log lines, config.xml, the polling thread's start and stop, and a poll that races with a
// reconnection on the engine's real server connection.
#include "engine/auto_adjust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/dialog_main.h"
#include "recording_log.h"
#include "vtl_testing/wait.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

using Stream = AutoAdjustHost::Stream;
constexpr Stream kPrimary = AutoAdjustHost::kPrimary;
constexpr Stream kBackup = AutoAdjustHost::kBackup;

// A session as the controller sees it. Locked: the polling thread and the test both use it.
class FakeSession final : public AutoAdjustHost {
 public:
  struct Server {
    bool publishing = false;
    DWORD key = 0;
    double seconds = 0;
    uint32_t bytes = 0;
    uint32_t bytes_per_second = 0;
    HRESULT measure = S_OK;  // the answer of every measurement
    uint32_t dropped = 0;
    HRESULT dropped_result = S_OK;
    std::vector<LONG> drop_modes;
  };
  static Server Make(bool publishing, DWORD key, double seconds = 0, uint32_t bytes = 0, uint32_t bytes_per_second = 0,
                     HRESULT measure = S_OK) {
    Server s;
    s.publishing = publishing;
    s.key = key;
    s.seconds = seconds;
    s.bytes = bytes;
    s.bytes_per_second = bytes_per_second;
    s.measure = measure;
    return s;
  }

  bool video = true, audio = true;
  int codec = 0, configured = 700, audio_kbps = 64;
  int32_t encoder = 700;
  HRESULT encoder_result = S_OK;
  std::vector<int> rates;     // every rate handed to the compressor
  std::vector<int> percents;  // every frame-rate percentage handed to it
  int h264_configs = 0;       // decoder configurations handed on
  std::vector<std::string> lines;
  Server servers[2];
  int polls = 0;  // buffer reads of the primary

  // One server's congestion: `kbit` queued over `seconds`, sending at `kbps`.
  void Congest(Stream s, double seconds, int kbit = 0, int kbps = 400) {
    std::lock_guard<std::mutex> g(m);
    Server& server = servers[s];
    server.publishing = true;
    server.seconds = seconds;
    server.bytes = static_cast<uint32_t>(kbit * 1024 / 8);
    server.bytes_per_second = static_cast<uint32_t>(kbps * 1024 / 8);
  }
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(lines, {});
  }
  std::vector<int> TakeRates() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(rates, {});
  }

  bool video_enabled() override { return video; }
  bool audio_enabled() override { return audio; }
  int video_codec() override { return codec; }
  int video_datarate() override { return configured; }
  int audio_datarate() override { return audio_kbps; }
  bool IsPublishing(Stream s) override {
    std::lock_guard<std::mutex> g(m);
    return servers[s].publishing;
  }
  DWORD ConnectionKey(Stream s) override { return servers[s].key; }
  std::wstring GetConnectionName(DWORD key) override {
    return key == servers[kPrimary].key ? L"Primary" : key == servers[kBackup].key ? L"Backup" : L"";
  }
  HRESULT GetBufferLength(Stream s, double* seconds, uint32_t* bytes) override {
    std::lock_guard<std::mutex> g(m);
    if (s == kPrimary) ++polls;
    *seconds = servers[s].seconds;
    *bytes = servers[s].bytes;
    return servers[s].measure;
  }
  HRESULT GetBandwidth(Stream s, uint32_t* bytes_per_second) override {
    std::lock_guard<std::mutex> g(m);
    *bytes_per_second = servers[s].bytes_per_second;
    return servers[s].measure;
  }
  HRESULT GetDroppedFrames(Stream s, uint32_t* count) override {
    *count = servers[s].dropped;
    return servers[s].dropped_result;
  }
  HRESULT SetFrameDropMode(Stream s, LONG mode, LONG) override {
    std::lock_guard<std::mutex> g(m);
    servers[s].drop_modes.push_back(mode);
    return S_OK;
  }
  HRESULT GetTargetBitRate(int32_t* kbps) override {
    std::lock_guard<std::mutex> g(m);
    *kbps = encoder;
    return encoder_result;
  }
  HRESULT ChangeTargetBitRate(int32_t kbps) override {
    std::lock_guard<std::mutex> g(m);
    rates.push_back(kbps);
    encoder = kbps;
    return S_OK;
  }
  HRESULT SetFrameRatePercent(int32_t percent) override {
    std::lock_guard<std::mutex> g(m);
    percents.push_back(percent);
    return S_OK;
  }
  void ApplyH264Settings() override {
    std::lock_guard<std::mutex> g(m);
    ++h264_configs;
  }
  void WriteLogLine(const std::wstring& text) override {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(vtl::win::ToUtf8(text));
  }

  std::mutex m;
};

// A clock that never runs out by itself: each poll happens when the test lets it.
class FakeClock final : public AutoAdjustClock {
 public:
  bool WaitInterval(SimpleThread& thread, uint32_t ms) override {
    {
      std::lock_guard<std::mutex> g(m_);
      waits_.push_back(ms);
      thread_ = &thread;
    }
    changed_.notify_all();
    return thread.WaitUntil([&] {
      std::lock_guard<std::mutex> g(m_);
      if (permits_ == 0) return false;
      --permits_;
      return true;
    });
  }
  // Waits until the polling thread waits for its `n`th interval; that interval's length.
  uint32_t WaitForWait(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    const bool ok = changed_.wait_for(g, vtl::testing::kHangTimeout, [&] { return waits_.size() >= n; });
    return ok ? waits_[n - 1] : 0;
  }
  // Lets one interval run out and waits until the poll after it is done.
  void Poll() {
    SimpleThread* thread;
    size_t next;
    {
      std::lock_guard<std::mutex> g(m_);
      ++permits_;
      thread = thread_;
      next = waits_.size() + 1;
    }
    thread->Wake();
    EXPECT_NE(WaitForWait(next), 0u) << "the poll did not come back to its wait";
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<uint32_t> waits_;
  int permits_ = 0;
  SimpleThread* thread_ = nullptr;
};

constexpr const char* kRateLine = "AutoAdjust : Video bitrate set to %d kbps.";
std::string RateLine(int kbps) {
  char text[80];
  std::snprintf(text, sizeof text, kRateLine, kbps);
  return text;
}
constexpr const char* kPrimaryDropping = "AutoAdjust command initiated for primary stream: Dropping the video frames.";
constexpr const char* kPrimaryStopping =
    "AutoAdjust command terminated for primary stream: Stopping the video frame drops.";
constexpr const char* kBackupDropping = "AutoAdjust command initiated for backup stream: Dropping the video frames.";
constexpr const char* kBackupStopping =
    "AutoAdjust command terminated for backup stream: Stopping the video frame drops.";
constexpr const char* kBelowMinimum = "AutoAdjust : Video Bitrate value required is less than minvideobitrate value.";
constexpr const char* kSwitchingToDrop = "AutoAdjust : Switching to frame drop.";

struct Controller {
  FakeSession session;
  AutoAdjustController c{&session};
  Controller() { c.SetEnabled(true); }
};

TEST(BitrateLadder, ClimbsAndFallsInTenthsWithinItsEnds) {
  BitrateLadder ladder;
  EXPECT_TRUE(ladder.AtBottom());
  EXPECT_DOUBLE_EQ(ladder.StepDown(), 0.0);
  for (int rung = 1; rung <= 10; ++rung) EXPECT_DOUBLE_EQ(ladder.StepUp(), rung / 10.0);
  EXPECT_TRUE(ladder.AtTop());
  EXPECT_DOUBLE_EQ(ladder.StepUp(), 1.0);
  EXPECT_EQ(ladder.index(), 10);
  EXPECT_DOUBLE_EQ(ladder.StepDown(), 0.9);
  ladder.Reset();
  EXPECT_EQ(ladder.index(), 0);
}

TEST(AutoAdjust, SettersKeepTheirValuesInRange) {
  AutoAdjustController c(nullptr);
  struct Case {
    int given, stored;
  };
  for (const Case& k : {Case{0, 1}, Case{6, 1}, Case{-3, 1}, Case{1, 1}, Case{3, 3}, Case{5, 5}}) {
    c.SetMaxBufferSize(4);
    c.SetMaxBufferSize(k.given);
    EXPECT_EQ(c.GetMaxBufferSize(), k.stored) << k.given;
  }
  EXPECT_EQ(c.GetMinVideoBitrate(), 50);
  c.SetMinVideoBitrate(0);
  c.SetMinVideoBitrate(-5);
  EXPECT_EQ(c.GetMinVideoBitrate(), 50);
  c.SetMinVideoBitrate(80);
  EXPECT_EQ(c.GetMinVideoBitrate(), 80);
  EXPECT_FALSE(c.IsDropFrameOnly());
  c.SetDropFrameOnly();
  EXPECT_TRUE(c.IsDropFrameOnly());
}

// One congested poll from the start state: the rate the network carries with the queue drained
// over four times the level, less the audio; never raised; the next poll after the drain window.
TEST(AutoAdjust, DegradeStepSetsTheRateTheLinkCarries) {
  struct Case {
    const char* what;
    int codec;
    int32_t encoder;
    bool audio;
    std::vector<int> rates;
    uint32_t interval;
  };
  const Case cases[] = {
      {"VP6 above the rate", 0, 700, true, {326}, 5000},
      {"VP6 at the rate", 0, 326, true, {326}, 5000},
      {"VP6 below the rate is not raised", 0, 300, true, {}, 5000},
      {"without audio", 0, 700, false, {390}, 5000},
      {"H.264", 1, 700, true, {326}, 30000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Controller t;
    t.session.codec = k.codec;
    t.session.encoder = k.encoder;
    t.session.audio = k.audio;
    t.session.Congest(kPrimary, 1.25, 50, 400);
    t.c.Tick();
    EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kDegrade);
    EXPECT_EQ(t.session.TakeRates(), k.rates);
    EXPECT_EQ(t.c.GetIntervalMs(), k.interval);
    std::vector<std::string> lines;
    for (int r : k.rates) lines.push_back(RateLine(r));
    EXPECT_EQ(t.session.TakeLines(), lines);
    // Every H.264 rate change hands the new decoder configuration on.
    EXPECT_EQ(t.session.h264_configs, k.codec == 1 ? static_cast<int>(k.rates.size()) : 0);
  }
}

TEST(AutoAdjust, BelowTheMinimumTheRateGoesToTheMinimumAndThenFramesDrop) {
  Controller t;
  t.session.encoder = 300;
  t.session.Congest(kPrimary, 2.0, 800, 100);  // 100 - 800/8 - 64 < 50
  t.c.Tick();
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kDegrade);
  EXPECT_EQ(t.session.TakeRates(), std::vector<int>{50});
  EXPECT_EQ(t.session.TakeLines(), std::vector<std::string>{RateLine(50)});
  EXPECT_EQ(t.c.GetIntervalMs(), 8000u);

  // Still congested with the encoder at the minimum: the step is exhausted, and the drop state
  // starts dropping in the same poll.
  t.c.Tick();
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kDrop);
  EXPECT_TRUE(t.session.TakeRates().empty());
  EXPECT_EQ(t.session.TakeLines(), (std::vector<std::string>{kBelowMinimum, kSwitchingToDrop, kPrimaryDropping}));
  EXPECT_EQ(t.session.servers[kPrimary].drop_modes, std::vector<LONG>{0});
  EXPECT_EQ(t.c.GetIntervalMs(), 1000u);

  // Clear: dropping stops and the climb begins from the upgrade state.
  t.session.Congest(kPrimary, 0.0);
  t.c.Tick();
  EXPECT_EQ(t.session.servers[kPrimary].drop_modes, (std::vector<LONG>{0, 1}));
  EXPECT_EQ(t.session.TakeLines(), std::vector<std::string>{kPrimaryStopping});
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kUpgrade);
  EXPECT_EQ(t.c.GetIntervalMs(), 5000u);
}

TEST(AutoAdjust, UpgradeClimbsOneRungPerPollToTheConfiguredRate) {
  for (int codec : {0, 1}) {
    SCOPED_TRACE(codec);
    Controller t;
    t.session.codec = codec;
    t.session.encoder = 300;
    t.c.ChangeState(AutoAdjustController::kDegrade);
    t.session.Congest(kPrimary, 0.0);
    // From Degrade the first clear poll climbs and enters Upgrade with its entry interval, not
    // the climbing interval the step set.
    t.c.Tick();
    EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kUpgrade);
    EXPECT_EQ(t.c.GetIntervalMs(), codec == 0 ? 5000u : 30000u);
    for (int poll = 0; poll < 12; ++poll) {
      t.c.Tick();
      EXPECT_EQ(t.c.GetIntervalMs(), codec == 0 ? 10000u : 30000u);
    }
    EXPECT_EQ(t.session.TakeRates(), (std::vector<int>{340, 380, 420, 460, 500, 540, 580, 620, 660, 700}));
    EXPECT_EQ(t.session.h264_configs, codec == 1 ? 10 : 0);
    EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kUpgrade);
  }
}

TEST(AutoAdjust, AQueueDuringTheClimbStepsBackAndHoldsUntilTheBuffersStayEmpty) {
  Controller t;
  t.session.encoder = 300;
  t.c.ChangeState(AutoAdjustController::kDegrade);
  t.session.Congest(kPrimary, 0.0);
  for (int poll = 0; poll < 3; ++poll) t.c.Tick();
  EXPECT_EQ(t.session.TakeRates(), (std::vector<int>{340, 380, 420}));

  // Data queues (between the clear level and the threshold): one rung back, then hold.
  t.session.Congest(kPrimary, 0.5);
  t.c.Tick();
  EXPECT_EQ(t.session.TakeRates(), std::vector<int>{380});
  EXPECT_TRUE(t.c.IsHolding());
  // A level above 0 but within the clear level climbs one rung, still holding.
  t.session.Congest(kPrimary, 0.01);
  t.c.Tick();
  EXPECT_EQ(t.session.TakeRates(), std::vector<int>{420});
  t.session.Congest(kPrimary, 0.5);
  t.c.Tick();
  EXPECT_EQ(t.session.TakeRates(), std::vector<int>{380});

  // Empty buffers for 60 s counted in 10 s polls, then a new ramp from the rate reached.
  t.session.Congest(kPrimary, 0.0);
  for (int poll = 0; poll < 6; ++poll) t.c.Tick();
  EXPECT_TRUE(t.session.TakeRates().empty());
  t.c.Tick();
  EXPECT_EQ(t.session.TakeRates(), std::vector<int>{412});  // 380 + (700 - 380) / 10
  EXPECT_FALSE(t.c.IsHolding());
  EXPECT_EQ(t.c.ladder().index(), 1);

  // Congestion during the climb degrades again and ends the ramp.
  t.session.Congest(kPrimary, 1.0, 10, 400);
  t.c.Tick();
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kDegrade);
  EXPECT_FALSE(t.c.IsUpgrading());
  EXPECT_EQ(t.c.ladder().index(), 0);
  EXPECT_EQ(t.session.TakeRates(), std::vector<int>{333});  // 400 - 10/4 truncated, - 64
}

TEST(AutoAdjust, DropFramesOnlyModeNeverTouchesTheRate) {
  Controller t;
  t.c.SetDropFrameOnly();
  t.session.Congest(kPrimary, 1.0);  // exactly the threshold counts as congested
  t.c.Tick();
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kDrop);
  t.session.Congest(kPrimary, 3.0);
  t.c.Tick();                                               // still dropping: nothing new
  t.session.Congest(kPrimary, static_cast<double>(0.02f));  // exactly the clear level counts as clear
  t.c.Tick();
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kStart);
  EXPECT_EQ(t.c.GetIntervalMs(), 1000u);
  EXPECT_EQ(t.session.TakeLines(), (std::vector<std::string>{kPrimaryDropping, kPrimaryStopping}));
  EXPECT_EQ(t.session.servers[kPrimary].drop_modes, (std::vector<LONG>{0, 1}));
  EXPECT_TRUE(t.session.TakeRates().empty());
  // Between the two levels, or just above the clear level, nothing happens in the start state.
  for (double level : {0.5, 0.021}) {
    t.session.Congest(kPrimary, level);
    t.c.Tick();
  }
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kStart);
  EXPECT_TRUE(t.session.TakeLines().empty());
}

// Each stream of the pair drops by its own level.
TEST(AutoAdjust, DropStateTreatsEachStreamByItsOwnLevel) {
  Controller t;
  t.c.SetDropFrameOnly();
  t.c.SetMaxBufferSize(2);
  struct Poll {
    double primary, backup;
    std::vector<std::string> lines;
  };
  const Poll polls[] = {
      {2.9, 0.0, {kPrimaryDropping}},
      {1.5, 1.9, {}},  // both between the levels (the larger is not congested): nothing
      {0.5, 2.0, {kBackupDropping}},
      {0.0, 2.5, {kPrimaryStopping}},  // congested pair: the clear stream stops on its own
      {0.0, 0.0, {kBackupStopping}},
  };
  for (const Poll& p : polls) {
    SCOPED_TRACE(p.primary);
    t.session.Congest(kPrimary, p.primary);
    t.session.Congest(kBackup, p.backup);
    t.c.Tick();
    EXPECT_EQ(t.session.TakeLines(), p.lines);
  }
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kStart);
  EXPECT_FALSE(t.c.IsPrimaryDropping());
  EXPECT_FALSE(t.c.IsBackupDropping());
}

TEST(AutoAdjust, WithoutAPublishingServerThePollDecidesNothing) {
  Controller t;
  t.session.servers[kPrimary].seconds = 5;  // not publishing: not read
  t.c.Tick();
  t.c.Tick();
  EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kStart);
  EXPECT_EQ(t.session.polls, 0);
  AutoAdjustController orphan(nullptr);
  orphan.SetEnabled(true);
  orphan.Tick();
  orphan.SetVideoBitrate(100);
  orphan.SetFrameRatePercent(60);
  EXPECT_EQ(orphan.GetVideoBitrate(), 0);
  EXPECT_EQ(orphan.FrameRatePercentFor(100), 0);
  EXPECT_TRUE(orphan.DegradeStep());
}

TEST(AutoAdjust, MeasurementsTakeTheFullerBufferAndTheSlowerServer) {
  struct Case {
    const char* what;
    bool primary, backup;
    HRESULT primary_result;
    double level;
    int queued;
    uint32_t rate;
  };
  const Case cases[] = {
      {"both", true, true, S_OK, 1.5, 80, 234},           {"backup alone", false, true, S_OK, 0.5, 16, 234},
      {"primary alone", true, false, S_OK, 1.5, 80, 390}, {"a failed primary counts 0", true, true, E_FAIL, 0.5, 16, 0},
      {"no server", false, false, S_OK, 0.0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Controller t;
    t.session.servers[kPrimary] = FakeSession::Make(k.primary, 2, 1.5, 10240, 50000, k.primary_result);
    t.session.servers[kBackup] = FakeSession::Make(k.backup, 3, 0.5, 2048, 30000);
    t.c.Tick();  // the active flags
    int queued = -1;
    EXPECT_DOUBLE_EQ(t.c.GetBufferLevel(&queued), k.level);
    EXPECT_EQ(queued, k.queued);
    EXPECT_EQ(t.c.GetSendRate(), k.rate);
  }
  Controller t;
  t.session.encoder_result = E_FAIL;
  EXPECT_EQ(t.c.GetVideoBitrate(), 0);
}

TEST(AutoAdjust, FrameRateFollowsTheRateWhenAsked) {
  Controller t;
  t.session.configured = 500;
  EXPECT_EQ(t.c.FrameRatePercentFor(150), 30);
  EXPECT_EQ(t.c.FrameRatePercentFor(600), 100);
  t.c.SetFrameRatePercent(30);
  t.c.SetFrameRatePercent(101);
  t.c.SetFrameRatePercent(-1);
  t.c.SetFrameRatePercent(80);
  EXPECT_EQ(t.session.percents, (std::vector<int>{50, 80}));
  EXPECT_EQ(t.session.TakeLines(),
            (std::vector<std::string>{"AutoAdjust : Output frame rate set to 50 percent of input frame rate.",
                                      "AutoAdjust : Output frame rate set to 80 percent of input frame rate."}));
  // With frame-rate reduction each rate change brings its percentage.
  t.c.SetReduceFrameRate(true);
  t.session.percents.clear();
  t.session.encoder = 500;
  t.session.Congest(kPrimary, 1.25, 50, 400);
  t.c.Tick();
  EXPECT_EQ(t.session.TakeRates(), std::vector<int>{326});
  EXPECT_EQ(t.session.percents, std::vector<int>{65});
}

// Readings that would divide by zero or leave the range the compressor takes.
TEST(AutoAdjust, DegenerateReadingsKeepTheRateSaneAndThePollSlow) {
  {
    SCOPED_TRACE("the buffer emptied between the poll and the step");
    Controller t;
    t.session.Congest(kPrimary, 0.5);
    t.c.Tick();                                 // publishing, between the levels: nothing yet
    t.session.Congest(kPrimary, 0.0, 50, 400);  // queued bytes without a span
    t.c.DegradeStep();
    EXPECT_EQ(t.session.TakeRates(), std::vector<int>{336});  // 400 - 64: nothing to drain
    EXPECT_EQ(t.c.GetIntervalMs(), 1000u);
  }
  {
    SCOPED_TRACE("an idle connection sends nothing");
    Controller t;
    t.session.Congest(kPrimary, 1.5, 50, 0);
    t.c.Tick();
    EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kDrop);
    EXPECT_EQ(t.session.TakeRates(), std::vector<int>{50});
  }
  {
    SCOPED_TRACE("a ramp base above a lowered configured rate");
    Controller t;
    t.session.encoder = 300;
    t.c.ChangeState(AutoAdjustController::kDegrade);
    t.session.Congest(kPrimary, 0.0);
    t.c.Tick();  // ramp from 300 towards 700
    t.session.configured = 200;
    t.session.encoder = 150;
    t.c.Tick();  // 300 + (200 - 300) x 0.2 = 280, above what is configured now
    EXPECT_EQ(t.session.TakeRates(), (std::vector<int>{340, 200}));
  }
  {
    SCOPED_TRACE("no configured rate");
    Controller t;
    t.session.configured = 0;
    EXPECT_EQ(t.c.FrameRatePercentFor(0), 100);
  }
  {
    SCOPED_TRACE("a huge queue over a tiny span");
    Controller t;
    t.session.Congest(kPrimary, 1.0, 0, 400);
    t.session.servers[kPrimary].bytes = 0xFFFFFFFFu;
    t.c.Tick();
    EXPECT_EQ(t.session.TakeRates(), std::vector<int>{50});
    EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kDegrade);
  }
}

TEST(AutoAdjust, AClosedConnectionReportsItsDroppedFrames) {
  struct Case {
    const char* what;
    bool enabled;
    DWORD key;
    HRESULT read;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"primary",
       true,
       2,
       S_OK,
       {"Primary - AutoAdjust : Resetting video frames drop counter to zero.",
        "Primary - AutoAdjust : Video frames dropped in last connection were 17."}},
      {"backup",
       true,
       3,
       S_OK,
       {"Backup - AutoAdjust : Resetting video frames drop counter to zero.",
        "Backup - AutoAdjust : Video frames dropped in last connection were 4."}},
      {"the stream is gone", true, 2, E_FAIL, {}},
      {"another key", true, 9, S_OK, {}},
      {"disabled", false, 2, S_OK, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Controller t;
    t.c.SetEnabled(k.enabled);
    t.session.servers[kPrimary] = FakeSession::Make(true, 2);
    t.session.servers[kPrimary].dropped = 17;
    t.session.servers[kBackup] = FakeSession::Make(true, 3);
    t.session.servers[kBackup].dropped = 4;
    t.session.servers[kPrimary].dropped_result = t.session.servers[kBackup].dropped_result = k.read;
    t.c.OnConnectionClosed(k.key);
    EXPECT_EQ(t.session.TakeLines(), k.lines);
    EXPECT_EQ(t.c.GetStateIndex(), AutoAdjustController::kStart);
  }
}

TEST(AutoAdjust, ConfigFileSection) {
  const std::string kWarning =
      "AutoAdjust : Invalid MaxBufferSize value specified in config.xml. MaxBufferSize value changed to default 1 "
      "Second.";
  struct Case {
    const char* what;
    std::string section;
    HRESULT result;
    bool enabled;
    int buffer, minimum;
    bool reduce;
    std::string warnings;
  };
  const std::string kTrue = "<enable>true</enable>";
  const Case cases[] = {
      {"all",
       kTrue + "<degradequality><reduceframerate>true</reduceframerate><minvideobitrate> 80kbps</minvideobitrate>"
               "</degradequality><maxbuffersize>3</maxbuffersize>",
       0, true, 3, 80, true, ""},
      {"defaults", kTrue + "<degradequality></degradequality>", 0, true, 1, 50, false, ""},
      {"buffer size 7", kTrue + "<degradequality></degradequality><maxbuffersize>7</maxbuffersize>", 0, true, 1, 50,
       false, kWarning},
      {"minimum 0 keeps the old one", kTrue + "<degradequality><minvideobitrate>0</minvideobitrate></degradequality>",
       0, true, 1, 50, false, ""},
      {"reduceframerate other text", kTrue + "<degradequality><reduceframerate>yes</reduceframerate></degradequality>",
       0, true, 1, 50, false, ""},
      {"enable TRUE", "<enable>TRUE</enable><degradequality></degradequality><maxbuffersize>7</maxbuffersize>", 0,
       false, 4, 50, false, ""},
      {"no degradequality", kTrue + "<maxbuffersize>7</maxbuffersize>", 0, false, 4, 50, false, ""},
      {"no enable", "<degradequality></degradequality>", 0, false, 4, 50, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AutoAdjustController c(nullptr);
    c.SetDropFrameOnly();
    c.SetMaxBufferSize(4);
    std::wistringstream in(vtl::win::FromUtf8("<vantrel_config><filler>5</filler><autoadjust>" + k.section +
                                              "</autoadjust></vantrel_config>"));
    std::wstring warnings;
    EXPECT_EQ(c.ReadConfigDocument(in, warnings), k.result);
    EXPECT_EQ(c.IsEnabled(), k.enabled);
    EXPECT_EQ(c.IsDropFrameOnly(), !k.enabled);
    EXPECT_EQ(c.GetMaxBufferSize(), k.buffer);
    EXPECT_EQ(c.GetMinVideoBitrate(), k.minimum);
    EXPECT_EQ(c.GetReduceFrameRate(), k.reduce);
    EXPECT_EQ(vtl::win::ToUtf8(warnings), k.warnings);
  }
  for (const char* bad :
       {"<other><autoadjust><enable>true</enable><degradequality></degradequality></autoadjust></other>",
        "<vantrel_config><autoadjust><enable>true</enable><degradequality></degradequality></autoadjust>"}) {
    SCOPED_TRACE(bad);
    AutoAdjustController c(nullptr);
    std::wistringstream in(vtl::win::FromUtf8(bad));
    std::wstring warnings;
    EXPECT_EQ(c.ReadConfigDocument(in, warnings), E_FAIL);
    EXPECT_FALSE(c.IsEnabled());
  }
}

TEST(AutoAdjust, ConfigFileIsReadFromItsPath) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("vtl_aa_" + std::to_string(std::random_device()()) + ".xml");
  AutoAdjustController c(nullptr);
  c.SetConfigPath(path.wstring());
  std::wstring warnings;
  EXPECT_EQ(c.ReadConfig(warnings), 0);  // missing: nothing
  EXPECT_FALSE(c.IsEnabled());
  std::ofstream(path) << "\xEF\xBB\xBF<vantrel_config>\r\n<autoadjust><enable>true</enable><degradequality>"
                         "<minvideobitrate>120</minvideobitrate></degradequality></autoadjust>\r\n</vantrel_config>";
  EXPECT_EQ(c.ReadConfig(warnings), 0);
  std::filesystem::remove(path);
  EXPECT_TRUE(c.IsEnabled());
  EXPECT_EQ(c.GetMinVideoBitrate(), 120);
  EXPECT_TRUE(warnings.empty());
}

TEST(AutoAdjust, PollingThreadPollsOnItsClockAndStopsAtOnce) {
  FakeSession session;
  FakeClock clock;
  AutoAdjustController c(&session, &clock);
  // Disabled, or a session without video: no thread.
  c.Start();
  EXPECT_FALSE(c.IsPolling());
  c.SetEnabled(true);
  session.video = false;
  c.Start();
  EXPECT_FALSE(c.IsPolling());
  session.video = true;

  session.encoder = 700;
  session.Congest(kPrimary, 1.25, 50, 400);
  c.Start();
  EXPECT_TRUE(c.IsPolling());
  EXPECT_EQ(clock.WaitForWait(1), 1000u);  // the first poll one interval after the start
  EXPECT_EQ(session.polls, 0);
  clock.Poll();
  EXPECT_EQ(clock.WaitForWait(2), 5000u);  // degraded: the drain window
  EXPECT_EQ(session.TakeRates(), std::vector<int>{326});
  // The clock would never run out: Stop wakes the wait and joins.
  c.Stop();
  EXPECT_FALSE(c.IsPolling());
  EXPECT_EQ(c.GetStateIndex(), AutoAdjustController::kStart);
  EXPECT_EQ(c.GetIntervalMs(), 1000u);

  // The next session starts afresh from the start state.
  c.Start();
  EXPECT_EQ(clock.WaitForWait(3), 1000u);
  clock.Poll();
  EXPECT_EQ(c.GetStateIndex(), AutoAdjustController::kDegrade);
}

TEST(AutoAdjust, WallClockPollingEndsWithoutRunningOutItsInterval) {
  FakeSession session;
  AutoAdjustController c(&session);
  c.SetEnabled(true);
  c.SetDropFrameOnly();
  session.Congest(kPrimary, 2.0);
  c.Start();
  // The first poll after the wall clock's first second.
  ASSERT_TRUE(vtl::testing::WaitUntil([&] {
    std::lock_guard<std::mutex> g(session.m);
    return !session.lines.empty();
  }));
  c.Stop();
  EXPECT_EQ(session.TakeLines(), std::vector<std::string>{kPrimaryDropping});
}

// The engine's connection as the poll reads it, released by a reconnection in the middle of a
// measurement (the publishing interface of a dead stream must outlive the call that uses it).
class ReleasedPublisher final : public IPlcConfig2 {
 public:
  explicit ReleasedPublisher(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~ReleasedPublisher() { --*alive_; }
  std::function<void()> during_measurement;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IPlcConfig2 && iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IPlcConfig2*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Connect(LPCWSTR, const char*, const BYTE*, ULONG, DWORD* key) override {
    *key = 2;
    return S_OK;
  }
  HRESULT Disconnect(DWORD) override { return S_OK; }
  HRESULT ResendCodecConfig() override { return S_OK; }
  HRESULT Call(DWORD, const char*, const BYTE*, ULONG, IResultHandler*) override { return S_OK; }
  HRESULT Publish(DWORD, LPCWSTR, LONG) override { return S_OK; }
  HRESULT Unpublish(DWORD) override { return S_OK; }
  HRESULT GetUrl(DWORD, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT GetStreamName(DWORD, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT IsPublishing(DWORD, BOOL*) override { return E_NOTIMPL; }
  HRESULT SendScriptData(DWORD, const BYTE*, ULONG) override { return S_OK; }
  HRESULT SendDataMessage(DWORD, const char*, const BYTE*, ULONG) override { return S_OK; }
  HRESULT Advise(DWORD, IPlcConfigSink*, DWORD* cookie) override {
    *cookie = 1;
    return S_OK;
  }
  HRESULT Unadvise(DWORD, DWORD) override { return S_OK; }
  HRESULT SetAccessHost(VtlConnectionContainer*) override { return S_OK; }
  HRESULT SetAccessModules(HMODULE*, HMODULE*) override { return S_OK; }
  HRESULT SetVideoQueueLimit(double) override { return S_OK; }
  HRESULT SetAudioQueueLimit(double) override { return S_OK; }
  HRESULT SetTimecodeSource(TimecodeCallback) override { return S_OK; }
  HRESULT SetTimecodeInterval(int64_t) override { return S_OK; }
  HRESULT GetBufferLength(DWORD, double* seconds, uint32_t* bytes) override {
    if (during_measurement) during_measurement();
    // Still this object's own state after the connection let go of it.
    *seconds = level_;
    if (bytes) *bytes = 6400;
    return S_OK;
  }
  HRESULT GetDroppedFrames(DWORD, uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetQueueStatistic(DWORD, uint32_t* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT SetFrameDropMode(DWORD, LONG, LONG) override { return S_OK; }
  HRESULT GetBandwidth(DWORD, uint32_t* bytes_per_second) override {
    *bytes_per_second = 51200;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::atomic<int>* alive_;
  double level_ = 2.0;
};

TEST(AutoAdjust, AReconnectionDuringAPollIsSafe) {
  testing::RecordingLog log;
  DialogMain dm(&log, nullptr);
  dm.m_autoAdjust.SetEnabled(true);
  dm.m_autoAdjust.SetDropFrameOnly();
  std::atomic<int> alive{0};
  const auto publish = [&](ReleasedPublisher* publisher) {
    ASSERT_EQ(dm.m_connPrimary.Attach(publisher), S_OK);
    publisher->Release();  // the connection holds the only reference now
    ASSERT_EQ(dm.m_connPrimary.Connect(L"rtmp://127.0.0.1/live", ""), S_OK);
    ASSERT_EQ(dm.m_connPrimary.Publish(L"live1"), S_OK);
  };

  // The worker's reconnection releases the interface while the poll is inside it.
  auto* first = new ReleasedPublisher(&alive);
  first->during_measurement = [&] { dm.m_connPrimary.Detach(); };
  publish(first);
  dm.m_autoAdjust.Tick();
  EXPECT_EQ(alive.load(), 0) << "the released interface outlived the poll";
  // The level was read from the interface that went; the next poll finds no interface and
  // reads 0 from a connection still marked publishing.
  EXPECT_EQ(dm.m_autoAdjust.GetStateIndex(), AutoAdjustController::kDrop);
  dm.m_autoAdjust.Tick();
  EXPECT_EQ(dm.m_autoAdjust.GetStateIndex(), AutoAdjustController::kStart);

  // The same race on two threads: polls against detach and attach in a loop.
  publish(new ReleasedPublisher(&alive));
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) dm.m_autoAdjust.Tick();
  });
  for (int i = 0; i < 300; ++i) {
    dm.m_connPrimary.Detach();
    publish(new ReleasedPublisher(&alive));
  }
  done = true;
  poller.join();
  dm.m_connPrimary.Detach();
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace vtl::engine
