/*
 * Adapts the video bit rate, and if need be the frame rate and frame dropping, to how fast the
 * servers take the stream. A SimpleThread runs PollProc, which waits one interval and calls Tick;
 * Tick reads how many seconds of data each publishing server has queued, and Evaluate reports the
 * larger figure to the current state as congested or clear. The states hold no data of their own:
 * they call the controller's step and frame drop methods and choose the next state. The poll
 * thread uses the settings without a lock, so they belong before Start.
 */
#include "engine/auto_adjust.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <limits>

#include "profile/config.h"
#include "profile/system.h"
#include "profile/xml.h"
#include "win/paths.h"

namespace vtl::engine {

// ---------------------------------------------------------------- SimpleThread

bool SimpleThread::Start(Proc proc, void* arg) {
  // An ended run is moved out under the lock but joined outside it: its last act is to take m_cs
  // and clear the running flag, so joining with the lock held could deadlock.
  std::thread ended;
  {
    std::lock_guard<std::mutex> g(m_cs);
    if (m_bThreadRunning) return false;
    // An earlier run that ended by itself is joined before the next one starts.
    ended = std::move(m_hThread);
  }
  if (ended.joinable()) ended.join();
  std::lock_guard<std::mutex> g(m_cs);
  if (m_bThreadRunning || m_hThread.joinable()) return false;
  m_bThreadRunning = true;
  m_pfnProc = proc;
  m_pArg = arg;
  m_hThread = std::thread([this, proc, arg] {
    proc(arg);
    std::lock_guard<std::mutex> done(m_cs);
    m_bThreadRunning = false;
  });
  return true;
}

// Clears the flag, wakes a waiting Sleep or WaitUntil and joins without the lock, which the ending
// thread still needs. Called from the thread itself it cannot join; the handle then stays in
// m_hThread for a later Start or Stop.
void SimpleThread::Stop() {
  std::thread running;
  {
    std::lock_guard<std::mutex> g(m_cs);
    m_bThreadRunning = false;
    if (m_hThread.joinable() && m_hThread.get_id() != std::this_thread::get_id()) running = std::move(m_hThread);
  }
  m_wake.notify_all();
  if (running.joinable()) running.join();
}

bool SimpleThread::IsRunning() const {
  std::lock_guard<std::mutex> g(m_cs);
  return m_bThreadRunning;
}

bool SimpleThread::Sleep(uint32_t ms) {
  std::unique_lock<std::mutex> g(m_cs);
  m_wake.wait_for(g, std::chrono::milliseconds(ms), [&] { return !m_bThreadRunning; });
  return m_bThreadRunning;
}

// `ready` runs with m_cs held, so it must not call a method of this object that takes that lock. A
// stop gives false even when `ready` holds.
bool SimpleThread::WaitUntil(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> g(m_cs);
  m_wake.wait(g, [&] { return !m_bThreadRunning || ready(); });
  return m_bThreadRunning;
}

void SimpleThread::Wake() {
  // Taken and released so that a waiter between its test and its wait cannot miss the wake.
  { std::lock_guard<std::mutex> g(m_cs); }
  m_wake.notify_all();
}

// ---------------------------------------------------------------- BitrateLadder

double BitrateLadder::StepUp() {
  // At the top the index stays and the result is 1.0, the whole way from the ramp's base to the
  // configured rate; StepDown's 0.0 at the bottom is the base itself.
  if (AtTop()) return 1.0;
  m_index = std::min(m_index + m_upStep, 10);
  return m_steps[m_index];
}

double BitrateLadder::StepDown() {
  if (AtBottom()) return 0.0;
  m_index = std::max(m_index - m_downStep, 0);
  return m_steps[m_index];
}

// ---------------------------------------------------------------- states

namespace {

constexpr uint32_t kStartIntervalMs = 1000;
constexpr uint32_t kDropIntervalMs = 1000;
constexpr uint32_t kVp6StepIntervalMs = 5000;
constexpr uint32_t kH264IntervalMs = 30000;
constexpr uint32_t kClimbIntervalMs = 10000;
constexpr uint32_t kLongestDegradeIntervalMs = 30000;
// A degrade step's interval follows the buffer's drain window; an empty reading must not turn
// it into a busy poll.
constexpr uint32_t kShortestDegradeIntervalMs = 1000;
constexpr int kH264 = 1;

SleepingClock g_sleepingClock;

std::wstring Format(const wchar_t* format, int value) {
  wchar_t text[160];
  std::swprintf(text, std::size(text), format, value);
  return text;
}

}  // namespace

// The first congestion is passed on to the state just chosen, so the poll that finds it also acts
// on it instead of losing an interval.
class StartState final : public AutoAdjustState {
 public:
  void OnCongested(AutoAdjustController& c) override {
    c.ChangeState(c.m_bDegradeQuality ? AutoAdjustController::kDegrade : AutoAdjustController::kDrop);
    c.m_pState->OnCongested(c);
  }
};

class UpgradeState final : public AutoAdjustState {
 public:
  void OnCongested(AutoAdjustController& c) override {
    if (c.DegradeStep()) {
      c.ChangeState(AutoAdjustController::kDegrade);
    } else {
      c.ChangeState(AutoAdjustController::kDrop);
      c.m_pState->OnCongested(c);
    }
  }
  void OnClear(AutoAdjustController& c) override { c.UpgradeStep(); }
};

// Stays here while DegradeStep returns true. On false the bit rate has no room left, and the same
// poll goes on to dropping frames.
class DegradeState final : public AutoAdjustState {
 public:
  void OnCongested(AutoAdjustController& c) override {
    if (c.DegradeStep()) return;
    c.ChangeState(AutoAdjustController::kDrop);
    c.m_pState->OnCongested(c);
  }
  void OnClear(AutoAdjustController& c) override {
    c.UpgradeStep();
    c.ChangeState(AutoAdjustController::kUpgrade);
  }
};

// Reached when lowering the rate is switched off or exhausted. Dropping ends altogether only when
// the fuller of the two buffers is clear.
class DropState final : public AutoAdjustState {
 public:
  void OnCongested(AutoAdjustController& c) override { c.ApplyFrameDropRule(); }
  void OnClear(AutoAdjustController& c) override {
    c.StopFrameDrops();
    c.ChangeState(c.m_bDegradeQuality ? AutoAdjustController::kUpgrade : AutoAdjustController::kStart);
  }
};

// ---------------------------------------------------------------- controller

AutoAdjustController::AutoAdjustController(AutoAdjustHost* owner, AutoAdjustClock* clock)
    : m_pOwner(owner), m_pClock(clock ? clock : &g_sleepingClock) {
  m_states[kStart] = new StartState;
  m_states[kUpgrade] = new UpgradeState;
  m_states[kDegrade] = new DegradeState;
  m_states[kDrop] = new DropState;
  m_pState = m_states[kStart];
}

void AutoAdjustController::SetClock(AutoAdjustClock* clock) { m_pClock = clock ? clock : &g_sleepingClock; }

AutoAdjustController::~AutoAdjustController() {
  // The poll thread uses the states, so it must have ended before they are deleted.
  m_thread.Stop();
  for (AutoAdjustState* s : m_states) delete s;
}

void AutoAdjustController::Start() {
  if (!m_bEnabled || !m_pOwner || !m_pOwner->video_enabled() || m_thread.IsRunning()) return;
  ResetServerFlags();
  m_thread.Start(&AutoAdjustController::PollProc, this);
}

void AutoAdjustController::Stop() {
  if (!m_bEnabled || !m_thread.IsRunning()) return;
  m_thread.Stop();
  // Done after the join, because the poll thread changes the state too. The next run then begins
  // in kStart.
  ChangeState(kStart);
}

uint32_t AutoAdjustController::PollProc(void* arg) {
  auto* c = static_cast<AutoAdjustController*>(arg);
  for (;;) {
    // The interval is read anew each round, because the last Tick may have changed it through a
    // step or a new state.
    if (!c->m_pClock->WaitInterval(c->m_thread, c->m_nIntervalMs) || !c->m_thread.IsRunning()) return 0;
    c->Tick();
  }
}

int AutoAdjustController::GetStateIndex() const {
  for (int i = 0; i < 4; ++i)
    if (m_pState == m_states[i]) return i;
  return kStart;
}

uint32_t AutoAdjustController::StepIntervalMs() const {
  return m_pOwner && m_pOwner->video_codec() == kH264 ? kH264IntervalMs : kVp6StepIntervalMs;
}

void AutoAdjustController::ChangeState(int index) {
  if (index < kStart || index > kDrop) return;
  m_pState = m_states[index];
  m_nIntervalMs = index == kStart ? kStartIntervalMs : index == kDrop ? kDropIntervalMs : StepIntervalMs();
}

void AutoAdjustController::ResetServerFlags() {
  m_bPrimaryActive = m_bBackupActive = false;
  m_bPrimaryDropping = m_bBackupDropping = false;
  m_dPrimaryLevel = m_dBackupLevel = 0.0;
}

void AutoAdjustController::Tick() {
  if (!m_pOwner) return;
  // A level stays 0 when its server is not publishing or its reading fails, so a failed reading
  // counts as an empty buffer.
  m_dPrimaryLevel = m_dBackupLevel = 0.0;
  const auto read = [&](AutoAdjustHost::Stream stream, bool& active, double& level) {
    active = m_pOwner->IsPublishing(stream);
    if (!active) return;
    double seconds = 0;
    uint32_t bytes = 0;
    if (SUCCEEDED(m_pOwner->GetBufferLength(stream, &seconds, &bytes)) && seconds > 0) level = seconds;
  };
  read(AutoAdjustHost::kPrimary, m_bPrimaryActive, m_dPrimaryLevel);
  read(AutoAdjustHost::kBackup, m_bBackupActive, m_dBackupLevel);
  if (!m_bPrimaryActive && !m_bBackupActive) return;
  Evaluate(std::max(m_dPrimaryLevel, m_dBackupLevel));
}

// Between the clear level and the limit nothing happens, which keeps the rate from swinging around
// one threshold. With a limit of 3 seconds, 3.0 is congested; 2.9, if above the clear level, calls
// for a step only during a ramp.
void AutoAdjustController::Evaluate(double level) {
  if (level >= static_cast<double>(m_nMaxBufferSize)) {
    m_pState->OnCongested(*this);
  } else if (level <= m_dClearLevel || (m_pState == m_states[kUpgrade] && m_bUpgrading)) {
    // Data queueing again during a ramp counts as clear too: the upgrade step backs off.
    m_pState->OnClear(*this);
  }
}

// Moves the rate along a ramp from m_nRampBase, the rate when the ramp began, to the configured
// rate. The ladder gives the fraction: from 400 to 1000 kbps, 0.5 makes 400 + 600 * 0.5 = 700.
// During a ramp, data at or above the clear level takes the rate down a rung and starts a hold. At
// the configured rate no step is made. The result is true in every case.
bool AutoAdjustController::UpgradeStep() {
  if (!m_pOwner) return true;
  const int configured = m_pOwner->video_datarate();
  const int current = GetVideoBitrate();
  const double level = GetBufferLevel(nullptr);
  const auto rung_rate = [&](double fraction) {
    return static_cast<int>(m_nRampBase + (static_cast<double>(configured) - m_nRampBase) * fraction);
  };
  if (current < configured) {
    // A hold that lasted m_nHoldTimeMs, with the buffer empty now, ends the ramp so that a new one
    // can start from the current rate. From 700 toward 1000, the fraction 0.5 then means 850, so
    // the steps get finer.
    if (m_nHeldMs >= m_nHoldTimeMs && level == 0.0) {
      m_bUpgrading = m_bHolding = false;
      m_nHeldMs = 0;
    }
    if (m_bHolding && level == 0.0) {
      m_nHeldMs += m_nIntervalMs;
    } else if (m_bUpgrading && level >= m_dClearLevel) {
      if (!m_ladder.AtBottom()) {
        ApplyRate(rung_rate(m_ladder.StepDown()));
        m_bHolding = true;
        m_nHeldMs = 0;
      }
    } else if (!m_ladder.AtTop()) {
      if (!m_bUpgrading) {
        m_bUpgrading = true;
        m_bHolding = false;
        m_nRampBase = current;
        m_nHeldMs = 0;
        m_ladder.Reset();
      }
      ApplyRate(rung_rate(m_ladder.StepUp()));
    }
    m_nIntervalMs = kClimbIntervalMs;
  }
  if (m_pOwner->video_codec() == kH264) m_nIntervalMs = kH264IntervalMs;
  return true;
}

// Picks a rate at which the queue drains over four times its own length in seconds. With 2 s and
// 800 kbit queued at a send rate of 1000, the window is 8 s: 1000 - 800 / 8 = 900, and less 128
// for audio the video gets 772. False tells the state that the bit rate can go no lower and frames
// must be dropped.
bool AutoAdjustController::DegradeStep() {
  m_bUpgrading = m_bHolding = false;
  m_nHeldMs = 0;
  m_ladder.Reset();
  if (!m_pOwner) return true;
  int queued = 0;
  const double level = GetBufferLevel(&queued);
  const uint32_t send_rate = GetSendRate();
  const int current = GetVideoBitrate();
  // The window in which the queued data should drain.
  const double window = level * 4;
  // An empty window (the buffer emptied between the poll and this step, or a reading without
  // a span) leaves the whole send rate: there is nothing measurable to drain.
  double wanted = static_cast<double>(send_rate) - (window > 0 ? queued / window : 0.0);
  // A very short window makes the quotient huge, and a double beyond the range of int64_t has no
  // defined conversion.
  wanted = std::clamp(wanted, -1e9, 1e9);
  int64_t rate = static_cast<int64_t>(wanted);
  if (m_pOwner->audio_enabled()) rate -= m_pOwner->audio_datarate();
  if (rate < m_nMinVideoBitrate || rate > static_cast<int64_t>(send_rate)) {
    rate = m_nMinVideoBitrate;
    // Coming down to the minimum still counts as a step, which gives it an interval to take
    // effect. Only when the rate already stood there, or the send rate is below the minimum, does
    // the step fail.
    const bool exhausted = send_rate < static_cast<uint32_t>(m_nMinVideoBitrate) || current == m_nMinVideoBitrate;
    if (current > rate) ApplyRate(static_cast<int>(rate));
    if (exhausted) {
      m_pOwner->WriteLogLine(L"AutoAdjust : Video Bitrate value required is less than minvideobitrate value.");
      m_pOwner->WriteLogLine(L"AutoAdjust : Switching to frame drop.");
      return false;
    }
  } else if (rate <= current) {
    // A degrade step never raises the bit rate.
    ApplyRate(static_cast<int>(rate));
  }
  // The next poll waits for the window to pass, within 1 to 30 s: a level of 2 s gives 8000 ms,
  // one of 10 s gives 30000 instead of 40000.
  const double window_ms = std::min(window * 1000.0, static_cast<double>(kLongestDegradeIntervalMs));
  m_nIntervalMs = std::max(static_cast<uint32_t>(window_ms > 0 ? window_ms : 0.0), kShortestDegradeIntervalMs);
  if (m_pOwner->video_codec() == kH264) m_nIntervalMs = kH264IntervalMs;
  return true;
}

void AutoAdjustController::ApplyRate(int kbps) {
  // Never above the configured rate (a ramp base left from a session with a higher rate would
  // otherwise climb past it) and never 0 or below, which no compressor takes.
  const int configured = m_pOwner ? m_pOwner->video_datarate() : 0;
  if (configured > 0) kbps = std::min(kbps, configured);
  kbps = std::max(kbps, 1);
  SetVideoBitrate(kbps);
  if (m_bReduceFrameRate) SetFrameRatePercent(FrameRatePercentFor(kbps));
}

// Each server is judged by its own level from the last Tick, and `dropping` lets a command go out
// only on a change. Mode 0 starts dropping, mode 1 ends it; between the two thresholds a server
// keeps what it has.
void AutoAdjustController::ApplyFrameDropRule() {
  const auto rule = [&](bool active, double level, bool& dropping, void (AutoAdjustController::*set)(int, int)) {
    if (!active) return;
    if (static_cast<int64_t>(level) >= m_nMaxBufferSize) {
      if (!dropping) {
        (this->*set)(0, 0);
        dropping = true;
      }
    } else if (level <= m_dClearLevel && dropping) {
      (this->*set)(1, 0);
      dropping = false;
    }
  };
  rule(m_bPrimaryActive, m_dPrimaryLevel, m_bPrimaryDropping, &AutoAdjustController::SetPrimaryFrameDrop);
  rule(m_bBackupActive, m_dBackupLevel, m_bBackupDropping, &AutoAdjustController::SetBackupFrameDrop);
}

void AutoAdjustController::StopFrameDrops() {
  if (m_bPrimaryActive && m_bPrimaryDropping) {
    SetPrimaryFrameDrop(1, 0);
    m_bPrimaryDropping = false;
  }
  if (m_bBackupActive && m_bBackupDropping) {
    SetBackupFrameDrop(1, 0);
    m_bBackupDropping = false;
  }
}

// ---------------------------------------------------------------- measurements

double AutoAdjustController::GetBufferLevel(int* queuedKbit) {
  // The longest time and the most bytes are found separately and may come from different servers.
  // 102400 bytes make 102400 * 8 / 1024 = 800 kbit; the product is 64-bit because eight times a
  // 32-bit count can overflow.
  double level = 0.0;
  uint32_t most_bytes = 0;
  if (m_pOwner) {
    for (auto [stream, active] :
         {std::pair{AutoAdjustHost::kPrimary, m_bPrimaryActive}, std::pair{AutoAdjustHost::kBackup, m_bBackupActive}}) {
      if (!active) continue;
      double seconds = 0;
      uint32_t bytes = 0;
      if (FAILED(m_pOwner->GetBufferLength(stream, &seconds, &bytes))) seconds = 0, bytes = 0;
      level = std::max(level, seconds);
      most_bytes = std::max(most_bytes, bytes);
    }
  }
  if (queuedKbit) *queuedKbit = static_cast<int>(int64_t{most_bytes} * 8 / 1024);
  return level;
}

// The slowest active server sets the pace: 128000 bytes a second give 1000. A failed reading
// counts as 0, which sends DegradeStep to the minimum rate.
uint32_t AutoAdjustController::GetSendRate() {
  if (!m_pOwner) return 0;
  bool any = false;
  uint32_t slowest = 0xFFFFFFFFu;
  for (auto [stream, active] :
       {std::pair{AutoAdjustHost::kPrimary, m_bPrimaryActive}, std::pair{AutoAdjustHost::kBackup, m_bBackupActive}}) {
    if (!active) continue;
    any = true;
    uint32_t bytes_per_second = 0;
    if (FAILED(m_pOwner->GetBandwidth(stream, &bytes_per_second))) bytes_per_second = 0;
    slowest = std::min(slowest, bytes_per_second);
  }
  // No active server has no rate; a fast link must not wrap round to a small one.
  if (!any) return 0;
  return static_cast<uint32_t>(uint64_t{slowest} * 8 >> 10);
}

int AutoAdjustController::GetVideoBitrate() {
  if (!m_pOwner) return 0;
  int32_t kbps = 0;
  if (FAILED(m_pOwner->GetTargetBitRate(&kbps))) kbps = 0;
  return kbps;
}

// ---------------------------------------------------------------- actions

void AutoAdjustController::SetVideoBitrate(int kbps) {
  if (!m_pOwner) return;
  m_pOwner->ChangeTargetBitRate(kbps);
  if (m_pOwner->video_codec() == kH264) m_pOwner->ApplyH264Settings();
  m_pOwner->WriteLogLine(Format(L"AutoAdjust : Video bitrate set to %d kbps.", kbps));
}

int AutoAdjustController::FrameRatePercentFor(int kbps) {
  if (!m_pOwner) return 0;
  const int configured = m_pOwner->video_datarate();
  // Without a configured rate there is nothing to scale by: the whole frame rate.
  if (kbps > configured || configured <= 0) return 100;
  return static_cast<int>(int64_t{kbps} * 100 / configured);
}

// A percentage outside 0 to 100 is ignored, and one below 50 is raised to 50: at 300 of 1000 kbps,
// FrameRatePercentFor gives 30 and 50 is set.
void AutoAdjustController::SetFrameRatePercent(int percent) {
  if (!m_pOwner || percent < 0 || percent > 100) return;
  if (percent < 50) percent = 50;
  m_pOwner->SetFrameRatePercent(percent);
  m_pOwner->WriteLogLine(Format(L"AutoAdjust : Output frame rate set to %d percent of input frame rate.", percent));
}

void AutoAdjustController::SetFrameDrop(AutoAdjustHost::Stream stream, int mode, int value) {
  const bool active = stream == AutoAdjustHost::kPrimary ? m_bPrimaryActive : m_bBackupActive;
  if (!m_pOwner || !m_pOwner->video_enabled() || !active) return;
  m_pOwner->SetFrameDropMode(stream, mode, value);
  const wchar_t* name = stream == AutoAdjustHost::kPrimary ? L"primary" : L"backup";
  if (mode == 0)
    m_pOwner->WriteLogLine(std::wstring(L"AutoAdjust command initiated for ") + name +
                           L" stream: Dropping the video frames.");
  else if (mode == 1)
    m_pOwner->WriteLogLine(std::wstring(L"AutoAdjust command terminated for ") + name +
                           L" stream: Stopping the video frame drops.");
}

void AutoAdjustController::SetPrimaryFrameDrop(int mode, int value) {
  SetFrameDrop(AutoAdjustHost::kPrimary, mode, value);
}

void AutoAdjustController::SetBackupFrameDrop(int mode, int value) {
  SetFrameDrop(AutoAdjustHost::kBackup, mode, value);
}

// Only writes to the log; rate, state and drop flags stay as they are. A key that belongs to
// neither server leaves hr at E_FAIL, so nothing is logged, just as when the count cannot be read.
void AutoAdjustController::OnConnectionClosed(DWORD key) {
  if (!m_pOwner || !m_bEnabled || key == 0) return;
  const std::wstring prefix = m_pOwner->GetConnectionName(key) + L" - ";
  uint32_t dropped = 0;
  HRESULT hr = E_FAIL;
  if (key == m_pOwner->ConnectionKey(AutoAdjustHost::kPrimary))
    hr = m_pOwner->GetDroppedFrames(AutoAdjustHost::kPrimary, &dropped);
  else if (key == m_pOwner->ConnectionKey(AutoAdjustHost::kBackup))
    hr = m_pOwner->GetDroppedFrames(AutoAdjustHost::kBackup, &dropped);
  if (FAILED(hr)) return;
  m_pOwner->WriteLogLine(prefix + L"AutoAdjust : Resetting video frames drop counter to zero.");
  m_pOwner->WriteLogLine(
      prefix + Format(L"AutoAdjust : Video frames dropped in last connection were %d.", static_cast<int>(dropped)));
}

// ---------------------------------------------------------------- configuration

int AutoAdjustController::ReadConfig(std::wstring& warnings) {
  std::wstring path = m_configPath;
  if (path.empty()) config_xml_path(path);
  if (path.empty()) return 0;
  std::ifstream file(vtl::path_from_wide(path), std::ios::binary);
  if (!file) return 0;
  vtl::XmlIStream in(file.rdbuf(), true);  // read as a text-mode file
  ReadConfigDocument(in, warnings);
  return 0;
}

// Settings change only when `enable` is exactly "true" and a `degradequality` element exists;
// otherwise they stay as they were, and nothing here switches the feature off. A buffer size
// outside 1 to 5, such as 7, becomes 1 with a warning; a missing one becomes 1 silently, and a
// minimum rate of 0 or less becomes 0.
HRESULT AutoAdjustController::ReadConfigDocument(std::wistream& in, std::wstring& warnings) {
  XmlDocument doc;
  read_xml_document(in, doc);
  if (doc.root().name() != L"vantrel_config" || doc.has_error()) return E_FAIL;
  const XmlElement* section = doc.root().find_child(L"autoadjust");
  if (!section) return 0;
  bool apply = false;
  int max_buffer = 1;
  int min_rate = 0;
  const XmlElement* enable = section->find_child(L"enable");
  const XmlElement* degrade = enable && enable->text() == L"true" ? section->find_child(L"degradequality") : nullptr;
  if (degrade) {
    apply = true;
    if (const XmlElement* reduce = degrade->find_child(L"reduceframerate"))
      m_bReduceFrameRate = reduce->text() == L"true";
    if (const XmlElement* max = section->find_child(L"maxbuffersize")) {
      max_buffer = vtl::text_to_int(max->text()).value;
      if (max_buffer < 1 || max_buffer > 5) {
        warnings +=
            L"AutoAdjust : Invalid MaxBufferSize value specified in config.xml. MaxBufferSize value changed to "
            L"default 1 Second.";
        max_buffer = 1;
      }
    }
    const int min = vtl::text_to_int(degrade->child_text(L"minvideobitrate")).value;
    if (min > 0) min_rate = min;
  }
  if (apply) {
    SetEnabled(true);
    SetDegradeQuality();
    SetMaxBufferSize(max_buffer);
    SetMinVideoBitrate(min_rate);
  }
  return 0;
}

}  // namespace vtl::engine
