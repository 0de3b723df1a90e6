// Application events: what the status sinks and the multiplexer's session sink report,
// handled by the controller. Headless every handler runs at once on the thread that raised
// the event; none of them stops the session itself: a stop is a request that the main loop
// carries out, so that one stop sequence runs, on the main thread.
#include <mutex>

#include "engine/dialog_main.h"

namespace vtl::engine {

void DialogMain::PostEvent(int event, uintptr_t wparam, intptr_t /*lparam*/) {
  if (!m_bHeadless && m_pWindow) {
    // The end of the session is known now, on the raising thread: a window that closes during
    // a stop waits for it without running its message loop.
    if (event == kSessionStopped && m_hSessionStopped) SetEvent(m_hSessionStopped);
    m_pWindow->PostAppEvent(event, wparam);
    return;
  }
  DispatchEvent(event, wparam);
}

void DialogMain::DispatchEvent(int event, uintptr_t wparam) {
  const DWORD key = static_cast<DWORD>(wparam);
  switch (event) {
    case kConnectionClosed: OnConnectionClosed(key); break;
    case kPublishStarted: OnPublishStarted(); break;
    case kEncodingStarted: OnEncodingStarted(); break;
    case kSessionStopped: OnSessionStopped(); break;
    case kCaptureError: OnCaptureError(); break;
    case kBadStreamName: OnBadStreamName(); break;
    case kConnectionRejected: OnConnectionRejected(key); break;
    case kStopEncoding: OnStopEncoding(); break;
    default: break;  // the log-line event belongs to the windowed log page
  }
}

void DialogMain::RequestStop() {
  m_bStopRequested = true;
  std::lock_guard<std::mutex> g(m_loopLock);
  m_bLoopWake = true;
  m_loopChanged.notify_all();
}

std::wstring DialogMain::GetConnectionName(DWORD key) const {
  if (key == 0) return {};
  if (key == m_connPrimary.GetKey()) return L"Primary";
  if (key == m_connBackup.GetKey()) return L"Backup";
  return {};
}

bool DialogMain::IsReconnecting(DWORD key) const {
  const std::wstring name = GetConnectionName(key);
  if (name == L"Primary") return m_bPrimaryReconnecting;
  if (name == L"Backup") return m_bBackupReconnecting;
  return false;
}

void DialogMain::SetReconnecting(DWORD key, bool flag) {
  const std::wstring name = GetConnectionName(key);
  if (name == L"Primary")
    m_bPrimaryReconnecting = flag;
  else if (name == L"Backup")
    m_bBackupReconnecting = flag;
}

int DialogMain::OnConnectionClosed(DWORD key) {
  const std::wstring name = GetConnectionName(key);
  if (name.empty()) {
    WriteLogLine(L"A server connection that is no longer in use closed.");
    return 0;
  }
  WriteLogLine(name + L" - Disconnected");
  m_autoAdjust.OnConnectionClosed(key);
  {
    std::lock_guard<std::recursive_mutex> g(m_csConnections);
    const bool primary = name == L"Primary";
    const bool connected = primary ? m_bPrimaryConnected : m_bBackupConnected;
    const bool rejected = primary ? m_bPrimaryRejected : m_bBackupRejected;
    if ((m_bRunning || connected) && !IsReconnecting(key) && !rejected) SetReconnecting(key, true);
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
  if (m_bRestartPending.exchange(false)) {
    StartEncoding();
    return 0;
  }
  // Between sessions the window shows the capture graph's previews again.
  ReportError(BuildCaptureGraph(true));
  m_pWindow->SessionEnded();
  UpdateStatus();
  return 0;
}

int DialogMain::OnCaptureError() {
  WriteLogLine(
      L"Encoding and streaming to server is stopped due to a problem in capturing audio/video data. Either the "
      L"capture device is removed or there is an error in encoding process. Restarting the encoding session.");
  m_bRestartPending = true;
  // Windowed the stop runs now; the restart follows when the multiplexer reports the end.
  if (!m_bHeadless && m_pWindow) {
    if (m_bRunning) StopEncoding();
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
  const std::wstring name = GetConnectionName(key);
  std::lock_guard<std::recursive_mutex> g(m_csConnections);
  if (name == L"Primary")
    m_bPrimaryRejected = true;
  else if (name == L"Backup")
    m_bBackupRejected = true;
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
  const std::wstring name = GetConnectionName(key);
  std::lock_guard<std::recursive_mutex> g(m_csConnections);
  if (name == L"Primary")
    m_bPrimaryPublishAborted = true;
  else if (name == L"Backup")
    m_bBackupPublishAborted = true;
}

}  // namespace vtl::engine
