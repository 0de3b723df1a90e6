// One publishing server of a session (the primary or the backup): a thin stateful wrapper of
// the multiplexer output pin's publishing interface, which owns the real network connection.
//
// Threads: the session start and stop run on the main thread, reconnection on the connection
// worker, and the congestion controller and the statistics read the getters from their own
// threads. The interface pointer is therefore held under a small lock of its own, and every
// call takes its own reference first: a getter that races with a reconnection's Detach keeps
// the interface alive for the length of its call instead of calling into a released object.
// No call into the interface is made while that lock is held (the publisher delivers statuses
// to our sink under its own mutex, and the sink's handlers read this object).
//
// Beside the wrapper each connection carries the controller's record of its server: the
// session's flags (connected, waiting for reconnection, rejected, publishing ended by the
// server), the authentication plug-in loaded for it and its reconnection tries. The status
// sinks, the connection worker and the main thread share the flags; the controller takes its
// decisions on them under its connection lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "dshow/dshow.h"
#include "win/com.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {

class DialogMain;
class ServerStatusSink;

// A server URL as compared: scheme and host lower-cased (they compare without case; the
// application and stream paths do not), final "/" characters removed.
std::wstring NormalisedServerUrl(const std::wstring& url);

class ServerConnection {
 public:
  enum State { kIdle = 0, kConnected = 1, kPublishing = 2 };

  // `name` is how log lines and statuses call the server ("Primary", "Backup").
  explicit ServerConnection(DialogMain* owner, const wchar_t* name = L"");
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Takes the publishing interface of the multiplexer's "stream" pin; E_FAIL without a pin.
  // Attempts start again from 0.
  HRESULT Attach(IUnknown* stream_pin);
  void Detach();
  bool IsAttached() const;
  int GetState() const { return m_iState.load(); }
  // The give-up paths set a connection idle directly.
  void SetIdle() { m_iState = kIdle; }
  // The key the multiplexer handed out at the last successful Connect; 0 when none (after
  // Disconnect the key is forgotten, so late statuses of the closed connection name no server).
  DWORD GetKey() const { return m_iKey.load(); }
  // The key of the connection the last Disconnect closed; 0 when none.
  DWORD GetClosedKey() const { return m_iClosedKey.load(); }
  int GetAttempts() const { return m_nAttempts.load(); }
  void CountAttempt() { ++m_nAttempts; }

  // Connects and advises the status sink; the result of IPlcConfig2::Connect.
  HRESULT Connect(const std::wstring& url, const std::string& auth);
  // Closes a connection that is not idle; idle afterwards in every case.
  HRESULT Disconnect();
  HRESULT ResendCodecConfig();
  // Publishes live; on success attempts go back to 0 and the state is publishing.
  HRESULT Publish(const std::wstring& stream_name);
  HRESULT Unpublish();
  HRESULT Call(const char* method, const BYTE* args, ULONG length, IResultHandler* handler);
  HRESULT SendScriptData(const BYTE* bytes, ULONG length);
  HRESULT SendDataMessage(const char* handler, const BYTE* bytes, ULONG length);

  // Statistics of the server's stream; E_FAIL when not attached.
  HRESULT GetBufferLength(double* seconds, uint32_t* bytes);
  HRESULT GetDroppedFrames(uint32_t* count);
  HRESULT GetQueueStatistic(uint32_t* value);
  HRESULT SetFrameDropMode(LONG mode, LONG value);
  HRESULT GetBandwidth(uint32_t* bytes_per_second);

  const wchar_t* name() const { return name_; }

  // ---- the controller's record of this server ----
  // Connected: set by the session start or the Connect button; stays set while the connection
  // waits for reconnection; cleared when it is given up or disconnected.
  std::atomic<bool> m_bConnected{false};
  std::atomic<bool> m_bReconnecting{false};    // the connection waits for reconnection
  std::atomic<bool> m_bRejected{false};        // the server rejected the connection
  std::atomic<bool> m_bPublishAborted{false};  // the server ended publishing on its own
  HMODULE m_hAccessModule = nullptr;           // the authentication plug-in loaded for it, or null
  // Reconnection tries since the last success or give-up; the connection worker's only. Not
  // reset at a session start.
  int m_nReconnectTries = 0;

 private:
  ComPtr<IPlcConfig2> config() const;

  mutable std::mutex lock_;  // guards m_pConfig and m_dwCookie
  ComPtr<IPlcConfig2> m_pConfig;
  DWORD m_dwCookie = 0;
  std::atomic<int> m_iState{kIdle};
  std::atomic<DWORD> m_iKey{0};
  std::atomic<DWORD> m_iClosedKey{0};
  std::atomic<int> m_nAttempts{0};
  ComPtr<ServerStatusSink> m_pSink;
  const wchar_t* name_;
};

}  // namespace vtl::engine
