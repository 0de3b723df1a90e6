// The controller's side of the two publishing servers: connect, publish, unpublish and
// disconnect, the calls that precede publishing, and the connection worker that re-establishes
// closed connections at the configured interval up to the configured number of attempts.
//
// m_csConnections guards the decisions on the shared flags only. Every call that talks to a
// server is made without it: the publisher delivers the servers' statuses to our sinks under
// its own mutex, and those take m_csConnections.
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/amf0.h"
#include "engine/dialog_main.h"
#include "vp6/vp6_interfaces.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

// The process-wide tick counter both servers' reconnection intervals count on, touched by the
// connection worker only (each server's tries are in its connection's record).
int g_ticks = 0;

std::wstring WithoutFinalSlash(std::wstring url) {
  while (!url.empty() && url.back() == L'/') url.pop_back();
  return url;
}

std::wstring FormatInt(const wchar_t* format, int value) {
  wchar_t text[512];
  std::swprintf(text, std::size(text), format, value);
  return text;
}

// The stream name as the server calls take it: UTF-8, at most 1024 bytes.
std::vector<uint8_t> StreamNameArgument(const std::wstring& stream) {
  std::string narrow = vtl::win::ToUtf8(stream);
  if (narrow.size() > 1024) narrow.resize(1024);
  Amf0Writer w;
  w.amf0_write_string(narrow);
  return w.take();
}

}  // namespace

HRESULT DialogMain::ConnectServer(ServerConnection& conn, IUnknown* stream_pin, const std::wstring& url,
                                  std::wstring& failure) {
  conn.Attach(stream_pin);
  const HRESULT hr = Connect(conn, url, failure);
  const std::wstring name = (IsPrimaryUrl(url) ? m_connPrimary : m_connBackup).name();
  WriteLogLine(name + (SUCCEEDED(hr) ? std::wstring(L" - Connected") : L" - " + failure));
  return hr;
}

HRESULT DialogMain::Connect(ServerConnection& conn, const std::wstring& url, std::wstring& failure) {
  conn.CountAttempt();
  if (conn.GetState() != ServerConnection::kIdle) return S_OK;
  // The URLs compare normalised: a primary written with a final "/" is still the primary, and
  // never gets the backup's credentials.
  const std::wstring& auth = IsPrimaryUrl(url) ? m_strPrimaryAuth : m_strBackupAuth;
  const HRESULT hr = conn.Connect(url, vtl::win::ToUtf8(auth));
  if (hr == E_FAIL)
    failure += L"Connection failed";
  else if (hr == E_ACCESSDENIED)
    failure += L"Connection rejected";
  else if (hr == E_ABORT)
    failure += vtl::win::FromUtf8(m_connectionContainer.GetMessage());
  return hr;
}

std::wstring DialogMain::ClosedConnectionName(DWORD key) const {
  if (key == 0) return {};
  for (const ServerConnection* conn : {&m_connPrimary, &m_connBackup})
    if (conn->GetClosedKey() == key) return conn->name();
  return {};
}

void DialogMain::SendReleaseStream(ServerConnection& conn, const std::wstring& stream) {
  const std::vector<uint8_t> args = StreamNameArgument(stream);
  conn.Call("releaseStream", args.data(), static_cast<ULONG>(args.size()), &m_callResultHandler);
}

void DialogMain::SendPLPublish(ServerConnection& conn, const std::wstring& stream) {
  const std::vector<uint8_t> args = StreamNameArgument(stream);
  conn.Call("PLPublish", args.data(), static_cast<ULONG>(args.size()), &m_callResultHandler);
}

HRESULT DialogMain::PublishStream(ServerConnection& conn, const std::wstring& /*url*/, const std::wstring& stream,
                                  std::wstring& failure) {
  SendReleaseStream(conn, stream);
  SendPLPublish(conn, stream);
  const HRESULT hr = conn.Publish(stream);
  if (FAILED(hr)) {
    failure = L"Failure publishing to stream " + stream +
              L"\r\nSomeone else may already be publishing to that stream, or it may be an invalid stream name.";
    return hr;
  }
  SendOnMetaData(conn);
  // A new VP6 stream starts with a key frame.
  if (video_enabled() && video_codec() == 0 && m_pGraphBuilder) {
    ComPtr<IBaseFilter> encoder;
    ComPtr<IVP62Zekt8E2> vp6;
    if (SUCCEEDED(m_pGraphBuilder->FindFilterByName(L"VP62_ZK8 Compressor", encoder.put())) && encoder &&
        SUCCEEDED(encoder->QueryInterface(IID_IVP62Zekt8E2, vp6.put_void())))
      vp6->set_ForceKeyFrame(1);
  }
  return hr;
}

HRESULT DialogMain::UnpublishStream(ServerConnection& conn) {
  if (conn.IsAttached() && stream_to_server() && conn.GetState() == ServerConnection::kPublishing) conn.Unpublish();
  return 0;
}

HRESULT DialogMain::DisconnectServer(ServerConnection& conn, bool release) {
  if (!conn.IsAttached()) return 0;
  if (conn.GetState() == ServerConnection::kPublishing) conn.Unpublish();
  conn.Disconnect();
  if (release) conn.Detach();
  return 0;
}

HRESULT DialogMain::OnPublishAborted(ServerConnection& conn) {
  if (!conn.IsAttached() || !stream_to_server()) return 0;
  conn.Unpublish();
  std::wstring text = L"Publishing to server aborted; ";
  if (save_to_file()) {
    text += L"Continuing encoding to file.";
  } else {
    // Without a file the session ends only when no server is left publishing or coming back.
    ServerConnection& other = &conn == &m_connPrimary ? m_connBackup : m_connPrimary;
    const bool other_goes_on = other.GetState() == ServerConnection::kPublishing || other.m_bReconnecting;
    if (other_goes_on) {
      text += L"Continuing streaming to the other server.";
    } else {
      text += L"Encoding stopped.";
      FailWhenNothingLeft();  // nothing is published any more: every output has gone
      PostEvent(WM_STOP_ENCODING, 0, 0);
    }
  }
  WriteLogLine(text);
  ReportMessage(L"Publishing aborted", text, kIconExclamation);
  return 0;
}

void DialogMain::StartConnectionWorker() {
  if (m_hWorkerThread.Running()) return;
  m_hWorkerThread.Join();  // a worker that ended by itself is joined before the next one
  m_hWorkerThread.Start([this](vtl::win::StoppableThread& self) { return WorkerThreadProc(self); });
}

DWORD DialogMain::WorkerThreadProc(vtl::win::StoppableThread& self) {
  while (!self.WaitForStop(1000)) CheckConnections();
  return 0;
}

void DialogMain::EndConnectionWorker() {
  m_hWorkerThread.RequestStop();
  m_hWorkerThread.Join();
}

void DialogMain::CheckConnections() {
  struct Side {
    ServerConnection& conn;
    std::wstring url;
    bool present;
  };
  Side sides[2] = {
      {m_connPrimary, WithoutFinalSlash(server_url()), true},
      {m_connBackup, WithoutFinalSlash(backup_server_url()), !backup_server_url().empty()},
  };
  // Nothing left to publish and no file: the session ends (through the main loop), and has
  // failed: every output it was started for has gone.
  auto stop_when_nothing_left = [&](bool count_rejected) {
    std::lock_guard<std::recursive_mutex> g(m_csConnections);
    if (SomethingLeft(count_rejected)) return;
    FailWhenNothingLeft();
    PostEvent(WM_STOP_ENCODING, 0, 0);
  };
  // Gives a connection up: its flags cleared, its connection closed and its plug-in freed.
  auto give_up = [&](ServerConnection& conn, bool log_limit, int limit) {
    {
      std::lock_guard<std::recursive_mutex> g(m_csConnections);
      conn.m_bConnected = false;
      conn.m_bReconnecting = false;
    }
    DisconnectServer(conn, true);
    conn.SetIdle();
    if (log_limit)
      WriteLogLine(FormatInt(
          (std::wstring(conn.name()) + L" - Stop reconnecting. Reached reconnection attempt limit %d").c_str(), limit));
    FreeModule(conn.m_hAccessModule);
  };

  // 1. Publishing ended by a server.
  for (Side& s : sides) {
    ServerConnection& conn = s.conn;
    if (!s.present || conn.GetState() != ServerConnection::kPublishing || !conn.m_bPublishAborted) continue;
    WriteLogLine(std::wstring(conn.name()) + L" - Publishing aborted by server");
    if (SUCCEEDED(OnPublishAborted(conn))) {
      std::lock_guard<std::recursive_mutex> g(m_csConnections);
      conn.m_bPublishAborted = false;
    }
  }

  // 2. Interval and limit.
  bool try_now = false;
  const int attempts = reconnect_attempts(), interval = reconnect_interval();
  if (!reconnect_enabled()) {
    if (g_ticks % 5 == 0) {
      g_ticks = 0;
      try_now = true;
    }
  } else if (attempts != 0 && interval != 0) {
    // The limit is looked at before the interval, so that a connection that has used up its
    // attempts is given up also when every tick is a try tick (an interval of one second).
    bool gave_up = false;
    if (!m_bReconnectBusy) {
      for (Side& s : sides) {
        ServerConnection& conn = s.conn;
        if (attempts < 0 || conn.m_nReconnectTries < attempts) continue;
        conn.m_nReconnectTries = 0;
        if (s.present && conn.m_bReconnecting) {
          give_up(conn, true, attempts);
          gave_up = true;
        }
      }
    }
    if (gave_up) stop_when_nothing_left(false);
    // At or past the interval: the counter is shared by every session of the process and may
    // stand beyond a new session's (shorter) interval, which an exact match would never meet.
    if (g_ticks >= interval) {
      g_ticks = 0;
      try_now = true;
    }
  } else {
    bool gave_up = false;
    for (Side& s : sides)
      if (s.present && s.conn.m_bReconnecting) {
        give_up(s.conn, false, 0);
        gave_up = true;
      }
    if (gave_up) stop_when_nothing_left(false);
  }
  ++g_ticks;

  // 3. Reconnection: the primary first, the backup in the same tick once the primary is done.
  if (try_now) {
    for (Side& s : sides) {
      ServerConnection& conn = s.conn;
      if (!s.present || !conn.m_bReconnecting || m_bReconnectBusy || m_hWorkerThread.StopRequested()) continue;
      const std::wstring name = conn.name();
      conn.Disconnect();
      m_bReconnectBusy = true;
      ++conn.m_nReconnectTries;
      WriteLogLine(FormatInt((name + L" - Reestablishing connection, try %d").c_str(), conn.m_nReconnectTries));
      std::wstring failure;
      const HRESULT hr = Connect(conn, s.url, failure);
      if (SUCCEEDED(hr)) {
        WriteLogLine(name + L" - Reconnected");
        bool back = true;
        if (m_bRunning) {
          conn.ResendCodecConfig();
          std::wstring publish_failure;
          if (FAILED(PublishStream(conn, s.url, stream_name(), publish_failure))) {
            // Connected but not publishing takes nothing: close it again and let the next
            // interval retry the whole way.
            WriteLogLine(name + L" - " + publish_failure);
            conn.Disconnect();
            back = false;
          }
        }
        // The connection waits for reconnection until it publishes again: until then it is
        // no output, and the stop test must not see it as neither waiting nor publishing.
        // Only then do its tries start again: a server that takes the connection but refuses
        // every publish would otherwise never reach the attempt limit.
        if (back) {
          conn.m_nReconnectTries = 0;
          std::lock_guard<std::recursive_mutex> g(m_csConnections);
          conn.m_bReconnecting = false;
        }
      } else if (hr == E_ABORT && m_bHeadless) {
        {
          std::lock_guard<std::recursive_mutex> g(m_csConnections);
          conn.m_bReconnecting = false;
          conn.m_bConnected = false;
          conn.SetIdle();
        }
        conn.m_nReconnectTries = 0;
        WriteLogLine(name + L" - " + failure);
      }
      m_bReconnectBusy = false;
    }
  }

  // 4. Connections the server rejected.
  bool rejected_any = false;
  for (Side& s : sides) {
    ServerConnection& conn = s.conn;
    if (!conn.m_bRejected || conn.GetState() == ServerConnection::kIdle) continue;
    {
      std::lock_guard<std::recursive_mutex> g(m_csConnections);
      conn.m_bConnected = false;
      conn.m_bRejected = false;
    }
    DisconnectServer(conn, true);
    conn.SetIdle();
    WriteLogLine(std::wstring(conn.name()) + L" - Disconnected");
    FreeModule(conn.m_hAccessModule);
    rejected_any = true;
  }
  if (rejected_any) stop_when_nothing_left(true);
}

}  // namespace vtl::engine
