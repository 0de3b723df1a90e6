// Application events: what the status sinks and the multiplexer's session sink report,
// handled by the controller. Headless every handler runs at once on the thread that raised
// the event; none of them stops the session itself: a stop is a request that the main loop
// carries out, so that one stop sequence runs, on the main thread.
#include <chrono>
#include <mutex>
#include <utility>

#include "engine/dialog_main.h"

namespace vtl::engine {

void DialogMain::PostEvent(int event, uintptr_t wparam, intptr_t /*lparam*/) {
  if (!m_bHeadless && m_pWindow) {
    // The end of the session is known now, on the raising thread: a window that closes during
    // a stop waits for it without running its message loop.
    if (event == WM_SESSION_STOPPED && m_hSessionStopped) SetEvent(m_hSessionStopped);
    m_pWindow->PostAppEvent(event, wparam);
    return;
  }
  DispatchEvent(event, wparam);
}

void DialogMain::DispatchEvent(int event, uintptr_t wparam) {
  const DWORD key = static_cast<DWORD>(wparam);
  switch (event) {
    case WM_CONNECTION_CLOSED: OnConnectionClosed(key); break;
    case WM_PUBLISH_STARTED: OnPublishStarted(); break;
    case WM_ENCODING_STARTED: OnEncodingStarted(); break;
    case WM_SESSION_STOPPED: OnSessionStopped(); break;
    case WM_CAPTURE_ERROR: OnCaptureError(); break;
    case WM_BAD_STREAM_NAME: OnBadStreamName(); break;
    case WM_CONNECTION_REJECTED: OnConnectionRejected(key); break;
    case WM_STOP_ENCODING: OnStopEncoding(); break;
    default: break;  // the log-line event belongs to the windowed log page
  }
}

void DialogMain::RequestStop() {
  m_bStopRequested = true;
  std::lock_guard<std::mutex> g(m_loopLock);
  m_bLoopWake = true;
  m_loopChanged.notify_all();
}

const ServerConnection* DialogMain::ConnectionByKey(DWORD key) const {
  if (key == 0) return nullptr;
  for (const ServerConnection* conn : {&m_connPrimary, &m_connBackup})
    if (key == conn->GetKey()) return conn;
  return nullptr;
}

ServerConnection* DialogMain::ConnectionByKey(DWORD key) {
  return const_cast<ServerConnection*>(std::as_const(*this).ConnectionByKey(key));
}

bool DialogMain::SomethingLeft(bool count_rejected) const {
  bool left = m_bWritingFile;
  // A server is an output while it publishes or waits to come back. One that stays connected
  // without publishing (its publish refused at the start, or aborted by the server) takes
  // nothing, and must not keep a session running that has nowhere left to go.
  for (const ServerConnection* conn : {&m_connPrimary, &m_connBackup})
    left = left || (conn->m_bConnected && conn->GetState() == ServerConnection::kPublishing) || conn->m_bReconnecting ||
           (count_rejected && conn->m_bRejected);
  return left;
}

void DialogMain::FailWhenNothingLeft() {
  // A stop asked for before (the operator's) ends the session as a success, whatever goes
  // afterwards; a failure said before (a full disk, a lost device) stays the session's.
  if (!m_bRunning || m_bStopRequested) return;
  HRESULT none = S_OK;
  m_hrSessionFailure.compare_exchange_strong(none, E_FAIL);
}

std::wstring DialogMain::GetConnectionName(DWORD key) const {
  const ServerConnection* conn = ConnectionByKey(key);
  return conn ? conn->name() : std::wstring();
}

bool DialogMain::IsReconnecting(DWORD key) const {
  const ServerConnection* conn = ConnectionByKey(key);
  return conn && conn->m_bReconnecting;
}

void DialogMain::SetReconnecting(DWORD key, bool flag) {
  if (ServerConnection* conn = ConnectionByKey(key)) conn->m_bReconnecting = flag;
}

int DialogMain::OnConnectionClosed(DWORD key) {
  ServerConnection* conn = ConnectionByKey(key);
  if (!conn) {
    WriteLogLine(L"A server connection that is no longer in use closed.");
    return 0;
  }
  WriteLogLine(std::wstring(conn->name()) + L" - Disconnected");
  m_autoAdjust.OnConnectionClosed(key);
  {
    std::lock_guard<std::recursive_mutex> g(m_csConnections);
    if ((m_bRunning || conn->m_bConnected) && !conn->m_bReconnecting && !conn->m_bRejected)
      conn->m_bReconnecting = true;
  }
  UpdateStatus();
  return 0;
}

int DialogMain::OnPublishStarted() {
  UpdateStatus();
  RefreshPreviewLayout();
  return 0;
}

int DialogMain::OnEncodingStarted() {
  if (save_to_file() && !m_bDiskFull) m_bWritingFile = true;
  UpdateStatus();
  // The session's graph has new preview renderers: they go into the panes.
  RefreshPreviewLayout();
  return 0;
}

int DialogMain::OnSessionStopped() {
  // The sinks are released by the stop sequence on the main thread, once this has been heard:
  // releasing them here would unadvise a sink from inside its own call.
  m_bWritingFile = false;
  if (m_bHeadless || !m_pWindow) {
    if (m_hSessionStopped) SetEvent(m_hSessionStopped);
    UpdateStatus();
    return 0;
  }
  ReleaseSessionSinks();
  if (m_bRestartPending) {
    // Paced as the console paces it: a session that failed within its first seconds waits
    // before the next start, and the window shows the wait (the timer work starts it).
    if (NextRestartPause().count() > 0) {
      m_restartDue = std::chrono::steady_clock::now() + m_restartPause;
      // Stop stays available: it calls the restart off.
      m_pWindow->SessionRunning();
      const auto seconds = m_restartPause.count();
      m_pWindow->ShowStatus(
          240, L"Starting again in " + std::to_wstring(seconds) + (seconds == 1 ? L" second..." : L" seconds..."));
      return 0;
    }
    RestartWindowedSession();
    return 0;
  }
  EndWindowedSession();
  return 0;
}

void DialogMain::RestartWindowedSession() {
  m_restartDue = {};
  m_bRestartPending = false;
  if (SUCCEEDED(StartSession()) && m_bRunning) return;
  // Refused or failed: the window must not stay in its running state.
  EndWindowedSession();
}

void DialogMain::EndWindowedSession() {
  m_restartDue = {};
  // Between sessions the window shows the capture graph's previews again. A start that failed
  // after its graph step has already gone back to the capture graph.
  ComPtr<IBaseFilter> mux;
  if (m_iGraphKind != 1 || !m_pGraphBuilder || (SUCCEEDED(m_pGraphBuilder->FindFilterByName(L"Mux", mux.put())) && mux))
    ReportError(BuildCaptureGraph(true));
  m_pWindow->SessionEnded();
  UpdateStatus();
}

int DialogMain::OnCaptureError() {
  const bool windowed = !m_bHeadless && m_pWindow;
  // Windowed, a report that arrives after its session ended has nothing left to restart: a
  // restart kept pending would fire at the next stop.
  if (windowed && !m_bRunning) return 0;
  WriteLogLine(
      L"Encoding and streaming to server is stopped due to a problem in capturing audio/video data. Either the "
      L"capture device is removed or there is an error in encoding process. Restarting the encoding session.");
  m_bRestartPending = true;
  // Windowed the stop runs now; the restart follows when the multiplexer reports the end.
  if (windowed) {
    StopEncoding();
  } else {
    RequestStop();
  }
  return 0;
}

int DialogMain::OnBadStreamName() {
  if (!m_bHeadless)
    ReportMessage(L"Invalid stream name",
                  L"Stream name is either invalid or used by other user. Please try with different stream name.",
                  kIconInformation);
  return 0;
}

int DialogMain::OnConnectionRejected(DWORD key) {
  ServerConnection* conn = ConnectionByKey(key);
  std::lock_guard<std::recursive_mutex> g(m_csConnections);
  if (conn) conn->m_bRejected = true;
  return 0;
}

int DialogMain::OnStopEncoding() {
  if (m_bHeadless || !m_pWindow) {
    RequestStop();
  } else if (m_bRunning) {
    StopEncoding();
  }
  return 0;
}

void DialogMain::MarkPublishAborted(DWORD key) {
  ServerConnection* conn = ConnectionByKey(key);
  std::lock_guard<std::recursive_mutex> g(m_csConnections);
  if (conn) conn->m_bPublishAborted = true;
}

}  // namespace vtl::engine
