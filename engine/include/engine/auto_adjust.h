// Congestion control of a publishing session: a polling thread reads how many seconds of data
// wait in the send buffers of the primary and backup connections; when they fill up the video
// bit rate is lowered towards what the network carries (or, in drop-frames-only mode, the
// congested streams drop video frames), and when they drain the rate climbs back towards the
// configured one on a ladder of ten rungs.
//
// The controller reaches the session only through two small interfaces: `AutoAdjustHost`
// (the measurements and actions: connections, compressor, log) and `AutoAdjustClock` (the
// wait between two polls). The engine's controller answers the first; tests drive the state
// machine with fakes of both, without sleeping.
//
// Threads: Start, Stop and the setters run on the thread that prepares and ends sessions; the
// polling thread runs Tick, the steps and every action; OnConnectionClosed runs on the thread
// that reports the closed connection. The controller's own fields are not locked: they are
// configured between sessions, and Start and Stop order them with the polling thread (thread
// start and join).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

#include "win/types.h"

namespace vtl::engine {

class DialogMain;

// What the controller measures and changes. Every call may fail; a failed measurement counts 0.
class AutoAdjustHost {
 public:
  enum Stream { kPrimary = 0, kBackup = 1 };
  virtual ~AutoAdjustHost() = default;

  // The session's settings.
  virtual bool video_enabled() = 0;
  virtual bool audio_enabled() = 0;
  virtual int video_codec() = 0;     // 0 VP6, 1 H.264
  virtual int video_datarate() = 0;  // the configured rate, kbit/s
  virtual int audio_datarate() = 0;  // kbit/s

  // The server connections.
  virtual bool IsPublishing(Stream stream) = 0;
  virtual DWORD ConnectionKey(Stream stream) = 0;
  virtual std::wstring GetConnectionName(DWORD key) = 0;
  virtual HRESULT GetBufferLength(Stream stream, double* seconds, uint32_t* bytes) = 0;
  virtual HRESULT GetBandwidth(Stream stream, uint32_t* bytes_per_second) = 0;
  virtual HRESULT GetDroppedFrames(Stream stream, uint32_t* count) = 0;
  virtual HRESULT SetFrameDropMode(Stream stream, LONG mode, LONG value) = 0;

  // The running compressor of the session's codec (E_FAIL when it is not in the graph).
  virtual HRESULT GetTargetBitRate(int32_t* kbps) = 0;
  virtual HRESULT ChangeTargetBitRate(int32_t kbps) = 0;
  virtual HRESULT SetFrameRatePercent(int32_t percent) = 0;
  // After an H.264 rate change: the new decoder configuration to the multiplexer and servers.
  virtual void ApplyH264Settings() = 0;

  virtual void WriteLogLine(const std::wstring& text) = 0;
};

// A thread that runs one procedure until asked to stop. Stop wakes the procedure's waits (they
// never run out their time) and joins it, so nothing the procedure holds is left half done.
class SimpleThread {
 public:
  using Proc = uint32_t (*)(void* arg);

  SimpleThread() = default;
  ~SimpleThread() { Stop(); }
  SimpleThread(const SimpleThread&) = delete;
  SimpleThread& operator=(const SimpleThread&) = delete;

  // Marks the thread running and starts proc(arg); false when it runs already.
  bool Start(Proc proc, void* arg);
  // Clears the running mark, wakes the thread's waits and joins it (a call from the thread
  // itself only clears the mark).
  void Stop();
  bool IsRunning() const;

  // For the procedure: waits `ms` milliseconds or until Stop; true when the time ran out and
  // the thread is still meant to run.
  bool Sleep(uint32_t ms);
  // For the procedure: waits until `ready()` or Stop (wakes on Wake); true when ready and the
  // thread is still meant to run. `ready` runs under the thread's lock.
  bool WaitUntil(const std::function<bool()>& ready);
  // Wakes a WaitUntil so that it looks at its condition again.
  void Wake();

 private:
  mutable std::mutex m_cs;
  std::condition_variable m_wake;
  bool m_bThreadRunning = false;
  Proc m_pfnProc = nullptr;
  void* m_pArg = nullptr;
  std::thread m_hThread;
};

// The wait between two polls, on the polling thread.
class AutoAdjustClock {
 public:
  virtual ~AutoAdjustClock() = default;
  // Waits one poll interval of `ms`; false when the thread was asked to stop meanwhile.
  virtual bool WaitInterval(SimpleThread& thread, uint32_t ms) = 0;
};

// The wall clock: the thread's own stoppable sleep.
class SleepingClock final : public AutoAdjustClock {
 public:
  bool WaitInterval(SimpleThread& thread, uint32_t ms) override { return thread.Sleep(ms); }
};

// Ten rungs between the rate at which a ramp starts (0.0) and the configured rate (1.0).
class BitrateLadder {
 public:
  void Reset() { m_index = 0; }
  bool AtTop() const { return m_index >= 10; }
  bool AtBottom() const { return m_index <= 0; }
  // The fraction of the rung above (1.0 at the top).
  double StepUp();
  // The fraction of the rung below (0.0 at the bottom).
  double StepDown();
  int index() const { return m_index; }

 private:
  int m_index = 0;
  static constexpr double m_steps[11] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
  int m_upStep = 1, m_downStep = 1;
};

class AutoAdjustController;

// A state's answers to a congested and to a clear poll; all state lives in the controller.
class AutoAdjustState {
 public:
  virtual ~AutoAdjustState() = default;
  virtual void OnCongested(AutoAdjustController&) {}
  virtual void OnClear(AutoAdjustController&) {}
};

class AutoAdjustController {
 public:
  enum StateIndex { kStart = 0, kUpgrade = 1, kDegrade = 2, kDrop = 3 };

  // `owner` null: the poll, the steps and the actions do nothing. `clock` null: the wall clock.
  // Both belong to the caller and must outlive the controller.
  explicit AutoAdjustController(AutoAdjustHost* owner, AutoAdjustClock* clock = nullptr);
  ~AutoAdjustController();
  AutoAdjustController(const AutoAdjustController&) = delete;
  AutoAdjustController& operator=(const AutoAdjustController&) = delete;

  // Polling for one session: starts only when enabled, video is encoded and no poll runs.
  void Start();
  // Ends polling (at once, joined) and goes back to the start state; frame dropping is left.
  void Stop();
  bool IsPolling() const { return m_thread.IsRunning(); }

  // ---- configuration (between sessions) ----
  void SetEnabled(bool enabled) { m_bEnabled = enabled; }
  bool IsEnabled() const { return m_bEnabled; }
  void SetDropFrameOnly() { m_bDegradeQuality = false; }
  bool IsDropFrameOnly() const { return !m_bDegradeQuality; }
  void SetDegradeQuality() { m_bDegradeQuality = true; }
  // 1..5 seconds; anything else stores 1.
  void SetMaxBufferSize(int seconds) { m_nMaxBufferSize = seconds >= 1 && seconds <= 5 ? seconds : 1; }
  int GetMaxBufferSize() const { return m_nMaxBufferSize; }
  // Only a value above 0 is taken.
  void SetMinVideoBitrate(int kbps) {
    if (kbps > 0) m_nMinVideoBitrate = kbps;
  }
  int GetMinVideoBitrate() const { return m_nMinVideoBitrate; }
  void SetReduceFrameRate(bool reduce) { m_bReduceFrameRate = reduce; }
  bool GetReduceFrameRate() const { return m_bReduceFrameRate; }

  // config.xml's auto-adjust section (the program folder's "conf/config.xml" unless another
  // path was given); its warnings are appended. Always 0; a missing file changes nothing.
  int ReadConfig(std::wstring& warnings);
  // The section of a document: E_FAIL for a wrong root or a malformed document, else 0.
  HRESULT ReadConfigDocument(std::wistream& in, std::wstring& warnings);
  void SetConfigPath(const std::wstring& path) { m_configPath = path; }
  // The wait between polls (null: the wall clock); it must outlive the controller.
  void SetClock(AutoAdjustClock* clock);

  // A server connection (by key) closed: its dropped-frame count goes to the log.
  void OnConnectionClosed(DWORD key);

  // ---- the decision steps (the polling thread) ----
  void Tick();
  void Evaluate(double level);
  bool UpgradeStep();
  bool DegradeStep();
  void ChangeState(int index);
  // DropState's congested poll: each active stream's dropping follows its own level.
  void ApplyFrameDropRule();
  void StopFrameDrops();

  // ---- measurements and actions ----
  // The larger level (seconds) of the active servers; `queuedKbit` the larger queued amount.
  double GetBufferLevel(int* queuedKbit);
  // The slower active server's send rate, kbit/s.
  uint32_t GetSendRate();
  int GetVideoBitrate();
  void SetVideoBitrate(int kbps);
  int FrameRatePercentFor(int kbps);
  void SetFrameRatePercent(int percent);
  void SetPrimaryFrameDrop(int mode, int value);
  void SetBackupFrameDrop(int mode, int value);
  void ResetServerFlags();

  // ---- what the steps leave behind (for the owner's status and for tests) ----
  int GetStateIndex() const;
  uint32_t GetIntervalMs() const { return m_nIntervalMs; }
  const BitrateLadder& ladder() const { return m_ladder; }
  bool IsPrimaryDropping() const { return m_bPrimaryDropping; }
  bool IsBackupDropping() const { return m_bBackupDropping; }
  bool IsUpgrading() const { return m_bUpgrading; }
  bool IsHolding() const { return m_bHolding; }

 private:
  friend class StartState;
  friend class UpgradeState;
  friend class DegradeState;
  friend class DropState;

  static uint32_t PollProc(void* arg);
  // A new rate (and the frame rate with it when asked), kept within what may be set.
  void ApplyRate(int kbps);
  void SetFrameDrop(AutoAdjustHost::Stream stream, int mode, int value);
  uint32_t StepIntervalMs() const;

  AutoAdjustState* m_pState;
  AutoAdjustState* m_states[4];
  SimpleThread m_thread;
  uint32_t m_nIntervalMs = 1000;
  AutoAdjustHost* m_pOwner;
  AutoAdjustClock* m_pClock;
  bool m_bEnabled = false;
  bool m_bDegradeQuality = true;
  bool m_bReduceFrameRate = false;
  bool m_bPrimaryActive = false, m_bBackupActive = false;
  bool m_bPrimaryDropping = false, m_bBackupDropping = false;
  double m_dPrimaryLevel = 0.0, m_dBackupLevel = 0.0;
  int m_nMaxBufferSize = 1;
  int m_nMinVideoBitrate = 50;
  double m_dClearLevel = static_cast<double>(0.02f);
  uint32_t m_nHoldTimeMs = 60000;
  bool m_bUpgrading = false;
  bool m_bHolding = false;
  int m_nRampBase = 0;
  uint32_t m_nHeldMs = 0;
  BitrateLadder m_ladder;
  std::wstring m_configPath;
};

// The engine controller as the congestion controller's host.
class DialogMainAdjustHost final : public AutoAdjustHost {
 public:
  explicit DialogMainAdjustHost(DialogMain* owner) : m_pOwner(owner) {}
  bool video_enabled() override;
  bool audio_enabled() override;
  int video_codec() override;
  int video_datarate() override;
  int audio_datarate() override;
  bool IsPublishing(Stream stream) override;
  DWORD ConnectionKey(Stream stream) override;
  std::wstring GetConnectionName(DWORD key) override;
  HRESULT GetBufferLength(Stream stream, double* seconds, uint32_t* bytes) override;
  HRESULT GetBandwidth(Stream stream, uint32_t* bytes_per_second) override;
  HRESULT GetDroppedFrames(Stream stream, uint32_t* count) override;
  HRESULT SetFrameDropMode(Stream stream, LONG mode, LONG value) override;
  HRESULT GetTargetBitRate(int32_t* kbps) override;
  HRESULT ChangeTargetBitRate(int32_t kbps) override;
  HRESULT SetFrameRatePercent(int32_t percent) override;
  void ApplyH264Settings() override;
  void WriteLogLine(const std::wstring& text) override;

 private:
  DialogMain* m_pOwner;
};

}  // namespace vtl::engine
