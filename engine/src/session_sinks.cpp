/*
 * Turns callbacks about server connections and the multiplexer's session into log lines, posted
 * events and publish-aborted marks on the DialogMain controller. The callbacks that need the
 * controller reach it through owner_.With, and Disown clears that owner when the session's sinks
 * are released. Status callbacks first look up the connection's name by key; an empty name means
 * the status is logged but changes nothing. The session sink also keeps its own end-of-input flags
 * under a separate mutex, so another thread can wait for the inputs to finish.
 */
#include "engine/session_sinks.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/amf0.h"
#include "engine/dialog_main.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

std::wstring Wide(const char* text) { return text ? vtl::win::FromUtf8(text) : std::wstring(); }

// The first AMF0 value of a reply, decoded and dropped: the engine only reads what it needs.
void DecodeFirstValue(const BYTE* bytes, ULONG length) {
  if (!bytes || length == 0) return;
  const uint8_t* cursor = bytes;
  size_t remaining = length;
  std::unique_ptr<Amf0Value> value;
  amf0_read_value(cursor, remaining, value);
}

// The information object of a command's arguments, past a leading null command object.
bool InfoHasCode(const char* code, const BYTE* args, ULONG length) {
  // Null arguments count as "code not found", which OnNetworkCommand treats as a publish that did
  // not start.
  if (!args) return false;
  // The null command object is a single marker byte: 20 bytes that begin with it are searched from
  // byte 1, with length 19. The length is tested first so that args[0] is not read from an empty
  // block.
  size_t skip = length > 0 && args[0] == kAmf0Null ? 1 : 0;
  return amf0_find_code(code, args + skip, length - skip);
}

// The line for a status of a connection the controller no longer uses: the server it was
// closed for, or its key when it is no connection of this controller at all.
std::wstring IgnoredStatusLine(const DialogMain& dm, DWORD key, const std::wstring& status) {
  const std::wstring closed = dm.ClosedConnectionName(key);
  if (!closed.empty()) return closed + L" - Status of the closed connection ignored: " + status;
  return L"Status of an unknown server connection (key " + std::to_wstring(key) + L") ignored: " + status;
}

}  // namespace

// Taking lock_ makes this wait for another thread that holds it. The mutex is recursive, so a
// thread already holding it can disown the sink without blocking itself.
void SinkOwner::Disown() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  owner_ = nullptr;
}

// ---- server status sink ----

ServerStatusSink* ServerStatusSink::Create(DialogMain* owner) { return new ServerStatusSink(owner); }

HRESULT ServerStatusSink::OnNetworkStatus(LONG key, const char* code, const char* level, const char* description,
                                          const char* details) {
  owner_.With([&](DialogMain& dm) {
    const DWORD k = static_cast<DWORD>(key);
    const std::wstring name = dm.GetConnectionName(k);
    std::wstring status = L"Network Status: " + Wide(code);
    // Null parts are left out, so a status with only a code and a level gives "Network Status:
    // code level".
    for (const char* more : {level, description, details})
      if (more) status += L" " + Wide(more);
    if (name.empty()) {
      // A connection the controller no longer uses (closed for a new try, or never its own):
      // its flags are not the other server's to change.
      dm.WriteLogLine(IgnoredStatusLine(dm, k, status));
      return;
    }
    dm.WriteLogLine(name + L" - " + status);
    // The status is already logged here. While the connection is reconnecting, a closed or
    // rejected status posts no event; the null test also protects the strcmp calls below.
    if (!code || dm.IsReconnecting(k)) return;
    if (std::strcmp(code, "NetConnection.Connect.Closed") == 0)
      dm.PostEvent(DialogMain::WM_CONNECTION_CLOSED, k, 0);
    else if (std::strcmp(code, "NetConnection.Connect.Rejected") == 0)
      dm.PostEvent(DialogMain::WM_CONNECTION_REJECTED, k, 0);
  });
  return S_OK;
}

HRESULT ServerStatusSink::OnStreamStatus(LONG key, const char* code, const char*, const char*, const char*) {
  owner_.With([&](DialogMain& dm) {
    const DWORD k = static_cast<DWORD>(key);
    const std::wstring name = dm.GetConnectionName(k);
    const std::wstring status = L"Stream Status: " + Wide(code);
    if (name.empty()) {
      dm.WriteLogLine(IgnoredStatusLine(dm, k, status));
      return;
    }
    dm.WriteLogLine(name + L" - " + status);
    if (!code) return;
    // An unpublish marks the publish as aborted only while the session is running; at other times
    // it is just logged.
    if (std::strcmp(code, "NetStream.Publish.BadName") == 0)
      dm.PostEvent(DialogMain::WM_BAD_STREAM_NAME, k, 0);
    else if (std::strcmp(code, "NetStream.Publish.Start") == 0)
      dm.PostEvent(DialogMain::WM_PUBLISH_STARTED, k, 0);
    else if (std::strcmp(code, "NetStream.Unpublish.Success") == 0 && dm.m_bRunning)
      dm.MarkPublishAborted(k);
  });
  return S_OK;
}

HRESULT ServerStatusSink::OnNetworkCommand(LONG key, const char* method, const BYTE* args, ULONG length, ICallReply*) {
  owner_.With([&](DialogMain& dm) {
    const DWORD k = static_cast<DWORD>(key);
    const std::wstring name = dm.GetConnectionName(k);
    dm.WriteLogLine(name + L" - Network Command: " + Wide(method));
    // The method name is compared without case, unlike the status codes. An unknown key has been
    // logged by now, with an empty name, and goes no further.
    if (name.empty() || !method || strcasecmp(method, "onPLPublish") != 0) return;
    if (!InfoHasCode("NetStream.Publish.Start", args, length)) dm.MarkPublishAborted(k);
  });
  return S_OK;
}

HRESULT ServerStatusSink::OnStreamCommand(LONG key, const char* method, const BYTE*, ULONG, ICallReply*) {
  owner_.With([&](DialogMain& dm) {
    dm.WriteLogLine(dm.GetConnectionName(static_cast<DWORD>(key)) + L" - Stream Command: " + Wide(method));
  });
  return S_OK;
}

HRESULT ServerStatusSink::OnStreamData(LONG, const char*, const BYTE* args, ULONG length) {
  DecodeFirstValue(args, length);
  return S_OK;
}

// ---- session sink ----

SessionEventSink* SessionEventSink::Create(DialogMain* owner, bool video_source) {
  return new SessionEventSink(owner, video_source);
}

HRESULT SessionEventSink::OnSessionStarted() {
  owner_.With([](DialogMain& dm) { dm.WriteLogLine(L"Session Started"); });
  return S_OK;
}

HRESULT SessionEventSink::OnSessionStopped() {
  owner_.With([](DialogMain& dm) {
    dm.WriteLogLine(L"Session Stopped");
    dm.PostEvent(DialogMain::WM_SESSION_STOPPED, 0, 0);
  });
  return S_OK;
}

// Audio and video post the same event, so a session with both inputs can post it twice.
HRESULT SessionEventSink::OnAudioStarted() {
  owner_.With([](DialogMain& dm) {
    dm.PostEvent(DialogMain::WM_ENCODING_STARTED, 0, 0);
    dm.WriteLogLine(L"Audio Encoding Started ");
  });
  return S_OK;
}

// Returns true only for the input's first end, which lets the callers log the stop once. The flag
// is not cleared here; each session's start creates a new sink.
bool SessionEventSink::InputEnded(bool video) {
  std::lock_guard<std::mutex> g(ended_m_);
  bool& ended = video ? video_ended_ : audio_ended_;
  const bool first = !ended;
  ended = true;
  ended_cv_.notify_all();
  return first;
}

// An input not asked for counts as ended: with video true and audio false, only the video flag
// matters. The flags are tested before waiting, so an earlier end is not missed. Returns false if
// the time runs out first.
bool SessionEventSink::WaitForInputsEnded(bool video, bool audio, DWORD ms) {
  std::unique_lock<std::mutex> g(ended_m_);
  return ended_cv_.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return (!video || video_ended_) && (!audio || audio_ended_); });
}

HRESULT SessionEventSink::OnAudioStopped() {
  // The flag is set, and its mutex released, before the controller is called, so a waiter is woken
  // whether or not a line is logged.
  if (!InputEnded(false)) return S_OK;
  owner_.With([](DialogMain& dm) {
    if (dm.audio_enabled()) dm.WriteLogLine(L"Audio Encoding Stopped");
  });
  return S_OK;
}

HRESULT SessionEventSink::OnVideoStarted() {
  owner_.With([](DialogMain& dm) {
    dm.PostEvent(DialogMain::WM_ENCODING_STARTED, 0, 0);
    dm.WriteLogLine(L"Video Encoding Started ");
  });
  return S_OK;
}

HRESULT SessionEventSink::OnVideoStopped() {
  if (!InputEnded(true)) return S_OK;
  owner_.With([this](DialogMain& dm) {
    if (dm.video_enabled() && video_source_) dm.WriteLogLine(L"Video Encoding Stopped");
  });
  return S_OK;
}

HRESULT SessionEventSink::Overflow() {
  // The exchange tests and sets the flag in one step, so overflows reported at the same moment
  // from several threads still post a single capture error.
  if (m_bOverflowReported.exchange(true)) return S_OK;
  owner_.With([](DialogMain& dm) { dm.PostEvent(DialogMain::WM_CAPTURE_ERROR, 0, 0); });
  return S_OK;
}

// ---- allocator sink and call results ----

AllocatorNotifySink* AllocatorNotifySink::Create() { return new (std::nothrow) AllocatorNotifySink(); }

void CallResultHandler::OnResult(const uint8_t* bytes, uint32_t length) { DecodeFirstValue(bytes, length); }

}  // namespace vtl::engine
