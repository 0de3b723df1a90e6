// The controller's sinks on threads it does not own: the per-server status sink (the RTMP
// client's receive thread), the multiplexer's session sink (its streaming and closing
// threads), the allocator sink of the multiplexer inputs, and the result handler of the
// server calls. Each turns what it hears into an application event of the controller.
//
// Every counted sink holds its owner through a guarded pointer that the owner clears
// (Disown) before it goes away: a status that arrives late, from a connection or a session
// the controller has already let go of, then reaches nobody instead of a destroyed object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "dshow/com_object.h"
#include "dshow/dshow.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {

class DialogMain;

// The owner pointer shared by the counted sinks.
class SinkOwner {
 public:
  explicit SinkOwner(DialogMain* owner) : owner_(owner) {}
  void Disown();
  // Runs fn(owner) while the owner cannot be disowned; nothing when it has been.
  template <class Fn>
  void With(Fn fn) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (owner_) fn(*owner_);
  }

 private:
  std::recursive_mutex lock_;
  DialogMain* owner_;
};

class ServerStatusSink final : public vtl::dshow::ComObject<IPlcConfigSink, IID_IPlcConfigSink> {
 public:
  // Count 1 (the creator's).
  static ServerStatusSink* Create(DialogMain* owner);
  void Disown() { owner_.Disown(); }

  HRESULT OnSendMessage(LONG, double, LONG, ULONG) override { return S_OK; }
  HRESULT OnMessageSent(LONG, double) override { return S_OK; }
  HRESULT OnNetworkStatus(LONG key, const char* code, const char* level, const char* description,
                          const char* details) override;
  HRESULT OnStreamStatus(LONG key, const char* code, const char* level, const char* description,
                         const char* details) override;
  HRESULT OnNetworkCommand(LONG key, const char* method, const BYTE* args, ULONG length, ICallReply* reply) override;
  HRESULT OnStreamCommand(LONG key, const char* method, const BYTE* args, ULONG length, ICallReply* reply) override;
  HRESULT OnStreamData(LONG key, const char* handler, const BYTE* args, ULONG length) override;

 private:
  explicit ServerStatusSink(DialogMain* owner) : owner_(owner) {}
  ~ServerStatusSink() override = default;
  SinkOwner owner_;
};

class SessionEventSink final : public vtl::dshow::ComObject<IZktMuxEvents, IID_IZktMuxEvents> {
 public:
  // `video_source`: the session's graph has a video source (asked on the main thread: the
  // sink's calls come with the multiplexer's and the graph's locks held, and must not take the
  // graph's own).
  static SessionEventSink* Create(DialogMain* owner, bool video_source);
  void Disown() { owner_.Disown(); }

  HRESULT OnSessionStarted() override;
  HRESULT OnSessionStopped() override;
  HRESULT OnAudioStarted() override;
  HRESULT OnAudioStopped() override;
  HRESULT OnVideoStarted() override;
  HRESULT OnFrameDropped() override { return S_OK; }
  HRESULT OnVideoStopped() override;
  HRESULT OnVideoQueueOverflow() override { return Overflow(); }
  HRESULT OnAudioQueueOverflow() override { return Overflow(); }

  // Waits until the multiplexer has reported the end of each named input (at its end of
  // stream, or at the session's end); false after `ms` without.
  bool WaitForInputsEnded(bool video, bool audio, DWORD ms);

 private:
  SessionEventSink(DialogMain* owner, bool video_source) : owner_(owner), video_source_(video_source) {}
  ~SessionEventSink() override = default;
  HRESULT Overflow();
  // Marks an input ended; true the first time (an input's end is logged once per session).
  bool InputEnded(bool video);
  SinkOwner owner_;
  const bool video_source_;
  std::atomic<bool> m_bOverflowReported{false};
  std::mutex ended_m_;
  std::condition_variable ended_cv_;
  bool video_ended_ = false, audio_ended_ = false;
};

// Advised on each multiplexer input so that the pin has a sink; it hears and does nothing.
class AllocatorNotifySink final : public vtl::dshow::ComObject<IAllocatorNotifySink, IID_IAllocatorNotifySink> {
 public:
  static AllocatorNotifySink* Create();
  HRESULT OnTimeout() override { return S_OK; }
  HRESULT OnPeak(LONG, LONG) override { return S_OK; }
  HRESULT OnWaitBegin(LONG) override { return S_OK; }
  HRESULT OnWaitEnd() override { return S_OK; }
  HRESULT OnGrow(LONG) override { return S_OK; }

 private:
  AllocatorNotifySink() = default;
  ~AllocatorNotifySink() override = default;
};

// The answer to "releaseStream" and "PLPublish": decoded and dropped.
class CallResultHandler final : public IResultHandler {
 public:
  void OnResult(const uint8_t* bytes, uint32_t length) override;
  void OnError(const char*, const char*, const char*) override {}
};

}  // namespace vtl::engine
