// A running session: the headless one-second loop, the timer work (statistics, the stop
// decision, the free-disk check), the stop sequence, the stop request of the restart thread
// and the session's entry in the table of running sessions.
#include <unistd.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/dialog_main.h"
#include "engine/disk_space.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

// Shared by every session of the process: the free-disk check runs on its ticks 0, 5, 10, ...
int g_disk_tick = 0;

constexpr DWORD kSessionStoppedWaitMs = 10000;

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string ProgramFileOf(const std::string& pid) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
  return ec ? std::string() : target.string();
}

// The multiplexer finishes the file on its own thread after the stop and tells the graph, before
// the session's end, when it could not: the results of those reports, read from the graph's
// events. The other events are dropped, or with `keep_others` put back in their order for the
// window's capture check (a device that came back rebuilds the capture graph).
std::vector<HRESULT> FileOutputFailures(IGraphBuilder* graph, bool keep_others) {
  std::vector<HRESULT> failures;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaEventSink> sink;
  if (!graph || FAILED(graph->QueryInterface(IID_IMediaEvent, events.put_void())) || !events) return failures;
  if (keep_others) graph->QueryInterface(IID_IMediaEventSink, sink.put_void());
  struct Event {
    LONG code;
    LONG_PTR p1, p2;
  };
  std::vector<Event> others;
  Event e{};
  while (events->GetEvent(&e.code, &e.p1, &e.p2, 0) == S_OK) {
    if (e.code == EC_ZKT_FILE_OUTPUT_FAILED) failures.push_back(static_cast<HRESULT>(e.p1));
    if (e.code != EC_ZKT_FILE_OUTPUT_FAILED && sink)
      others.push_back(e);
    else
      events->FreeEventParams(e.code, e.p1, e.p2);
  }
  for (const Event& o : others) {
    sink->Notify(o.code, o.p1, o.p2);  // the graph takes its own reference of a parameter
    events->FreeEventParams(o.code, o.p1, o.p2);
  }
  return failures;
}

}  // namespace

bool ProcessRunsThisProgram(const std::wstring& process_id) {
  const std::string pid = vtl::win::ToUtf8(process_id);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string other = ProgramFileOf(pid), self = ProgramFileOf("self");
  return !other.empty() && !self.empty() && BaseName(other) == BaseName(self);
}

bool DialogMain::HasVideoSource() {
  ComPtr<IBaseFilter> source;
  return m_pGraphBuilder && SUCCEEDED(m_pGraphBuilder->FindFilterByName(L"SOURCE", source.put())) && source;
}

HRESULT DialogMain::RunHeadlessLoop() {
  ComPtr<IMediaEvent> events;
  if (m_pGraphBuilder) m_pGraphBuilder->QueryInterface(IID_IMediaEvent, events.put_void());
  while (!m_bStopRequested) {
    {
      std::unique_lock<std::mutex> g(m_loopLock);
      m_loopChanged.wait_for(g, std::chrono::milliseconds(1000), [&] { return m_bLoopWake; });
      m_bLoopWake = false;
    }
    OnTimer(2);
    if (!m_bRunning) break;

    LONG code;
    LONG_PTR p1, p2;
    while (events && events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_USERABORT) {
        // A source that ended is a session that ends: through the stop sequence, so the file
        // is finished and the servers unpublished.
        WriteLogLine(L"The capture source ended. Stopping encoding process.");
        RequestStop();
        break;
      }
      if (code == EC_ZKT_FILE_OUTPUT_FAILED) OnFileOutputFailed(static_cast<HRESULT>(p1));
      if (code == EC_DEVICE_LOST && p2 == 0 && m_bRunning) {
        WriteLogLine(L"Problem capturing audio/video data. Stopping encoding process.");
        // The session could not go on: it fails, so that whoever started it sees it.
        m_hrSessionFailure = kErrCaptureStopped;
        PostEvent(WM_STOP_ENCODING, 0, 0);
        ReportError(kErrCaptureStopped);
      }
    }
    if (!m_bStopRequested && IsStopRequested()) PostEvent(WM_STOP_ENCODING, 0, 0);
  }
  // A stop requested after the last tick still gets its stop sequence.
  if (m_bRunning) StopEncoding();
  EndConnectionWorker();
  if (!m_statistics.m_strStatus.empty()) WriteLogLine(m_statistics.m_strStatus);
  return 0;
}

void DialogMain::OnTimer(int timer) {
  if (timer == 1) CheckCapture();
  if (timer != 2) return;
  StartConnectionWorker();
  // Windowed the timer goes on between sessions; a stopped session's figures stay final.
  if (m_bHeadless || m_bRunning) ReportStatistics(false);
  {
    std::lock_guard<std::recursive_mutex> g(m_csConnections);
    if (m_bHeadless && !SomethingLeft(false)) {
      // The worker clears a server's flags before it decides the session's end: this tick may
      // be the first to see that nothing is left, and its stop must not pass for one asked for.
      FailWhenNothingLeft();
      m_bStopRequested = true;
    }
  }
  if (m_bStopRequested && m_bRunning) {
    // Outside m_csConnections: the stop waits for the servers and the multiplexer, whose
    // threads take it in the sinks.
    StopEncoding();
    return;
  }
  if (!m_bHeadless && m_pWindow && !m_bRunning && m_restartDue != std::chrono::steady_clock::time_point{}) {
    // Windowed, a restart after a capture problem waiting for its time.
    const auto left = m_restartDue - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      RestartWindowedSession();
    } else {
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
      m_pWindow->ShowStatus(
          240, L"Starting again in " + std::to_wstring(seconds) + (seconds == 1 ? L" second..." : L" seconds..."));
    }
    return;
  }

  const bool check = g_disk_tick == 0;
  g_disk_tick = (g_disk_tick + 1) % 5;
  if (check && m_bWritingFile && !m_bDiskFull) {
    // The space this user may still write, not the blocks kept for the superuser.
    if (DiskSpaceLow(m_strOutputFolder)) StopFileOutputForDiskFull();
  }
  CheckCapture();
  UpdateStatus();
}

void DialogMain::CheckCapture() {
  if (m_bHeadless || !m_pGraphBuilder) return;
  ComPtr<IMediaEvent> events;
  if (FAILED(m_pGraphBuilder->QueryInterface(IID_IMediaEvent, events.put_void())) || !events) return;
  LONG code;
  LONG_PTR p1, p2;
  bool rebuild = false;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    events->FreeEventParams(code, p1, p2);
    if (code == EC_ZKT_FILE_OUTPUT_FAILED) OnFileOutputFailed(static_cast<HRESULT>(p1));
    if (code != EC_DEVICE_LOST) continue;
    if (p2 == 0 && m_bRunning) {
      WriteLogLine(L"Problem capturing audio/video data. Stopping encoding process.");
      m_hrSessionFailure = kErrCaptureStopped;  // as headless: the program's exit status says it
      StopEncoding();
      ReportError(kErrCaptureStopped);
    } else if (p2 == 1) {
      rebuild = true;
    }
  }
  // After the drain: the rebuild replaces the graph whose events were being read.
  if (rebuild) ReportError(BuildCaptureGraph(true));
}

void DialogMain::StopFileOutputForDiskFull() {
  m_bDiskFull = true;
  m_bWritingFile = false;
  const std::wstring title = L"Sufficient space not available on the disk";
  std::wstring message, line;
  if (!stream_to_server()) {
    // The session could not record what it was asked to: it fails, and is not started again.
    m_hrSessionFailure = STG_E_MEDIUMFULL;
    m_bRestartPending = false;
    // Windowed the stop runs now, on the window's thread; headless the loop runs it.
    if (m_bHeadless || !m_pWindow) RequestStop();
    message = L"Encoding to file stopped. Space available on the disk is not sufficient to store the file.";
    line = L"Sufficient space not available on the disk. Stopping encoding to file.";
  } else {
    // File output stops once, through the multiplexer's file control (a ZKM file is finished
    // and closed by the multiplexer); the ZKT writer is stopped and taken out of the graph.
    ComPtr<IBaseFilter> mux;
    ComPtr<IPin> stream;
    ComPtr<IZktFileControl> control;
    if (m_pGraphBuilder && SUCCEEDED(m_pGraphBuilder->FindFilterByName(L"Mux", mux.put())) && mux &&
        SUCCEEDED(mux->FindPin(L"stream", stream.put())) && stream &&
        SUCCEEDED(stream->QueryInterface(IID_IZktFileControl, control.put_void())))
      control->StopFileOutput(FALSE);
    ComPtr<IBaseFilter> writer;
    if (!IsZkmOutput() && m_pGraphBuilder &&
        SUCCEEDED(m_pGraphBuilder->FindFilterByName(L"File Writer", writer.put())) && writer) {
      writer->Stop();
      ComPtr<IPin> in;
      if (SUCCEEDED(writer->FindPin(L"in", in.put())) && in) m_pGraphBuilder->Disconnect(in.get());
      // The multiplexer's "stream" pin refuses to disconnect while the graph runs; it lets go
      // of the writer when the graph stops. Removing the writer closes its file now.
      m_pGraphBuilder->RemoveFilter(writer.get());
    }
    message =
        L"Encoding to file stopped. Space available on the disk is not sufficient to store the file. Continuing "
        L"streaming to the server.";
    line = L"Sufficient space not available on the disk. Stopping encoding to file. Continuing streaming to the server";
  }
  WriteLogLine(line);
  if (!m_bHeadless && m_pWindow && !stream_to_server() && m_bRunning) StopEncoding();
  ReportMessage(title, message, kIconExclamation);
}

void DialogMain::OnFileOutputFailed(HRESULT hr) {
  wchar_t code[16];
  std::swprintf(code, 16, L"%x", static_cast<unsigned>(hr));
  const bool windowed = !m_bHeadless && m_pWindow;
  if (!m_bRunning) {
    // Heard after the stop: the multiplexer could not finish the file (its index is missing).
    const std::wstring what = std::wstring(L"The output file could not be finished (error ") + code + L").";
    WriteLogLine(what);
    m_hrSessionFailure = FAILED(hr) ? hr : E_FAIL;
    if (windowed) ReportMessage(L"Problem writing output file", what, kIconExclamation);
    return;
  }
  if (!m_bWritingFile.exchange(false)) return;
  // A full disk is said as such: the file is complete up to where the disk filled.
  const std::wstring what = hr == STG_E_MEDIUMFULL
                                ? std::wstring(L"The disk is full: the output file ends here (error ") + code + L")"
                                : std::wstring(L"The output file could not be written (error ") + code + L")";
  std::wstring message = L"Encoding to file stopped. " + what + L".";
  if (!stream_to_server()) {
    WriteLogLine(what + L". Stopping encoding process.");
    m_hrSessionFailure = FAILED(hr) ? hr : E_FAIL;
    m_bRestartPending = false;
    // Windowed the stop runs now, on the window's thread; headless the loop runs it.
    if (windowed)
      StopEncoding();
    else
      RequestStop();
  } else {
    WriteLogLine(what + L". Stopping encoding to file. Continuing streaming to the server");
    message += L" Continuing streaming to the server.";
    if (windowed) UpdateStatus();
  }
  // The operator of the window is told; the console's log line above is its report.
  if (windowed) ReportMessage(L"Problem writing output file", message, kIconExclamation);
}

void DialogMain::StopEncoding() {
  if (m_bHeadless) {
    // A stop asked for through the table of running sessions calls off a restart after a
    // capture problem: the request goes with the session's entry, here.
    if (IsStopRequested()) m_bRestartPending = false;
    UnregisterSession();
  }
  m_autoAdjust.Stop();
  m_bRunning = false;
  m_iGraphKind = 1;
  const bool windowed = !m_bHeadless && m_pWindow;
  if (windowed) m_pWindow->SessionStopping();
  // The worker must not reconnect and publish while the session goes.
  if (m_bHeadless) EndConnectionWorker();
  EndCaptureStreams();
  StopGraphNow();
  ReportStatistics(true);
  if (windowed && !m_statistics.m_strStatus.empty())
    WriteLogFile(std::exchange(m_statistics.m_strStatus, std::wstring()));
  m_pCrop = nullptr;
  for (ServerConnection* conn : {&m_connPrimary, &m_connBackup}) {
    if (conn->GetState() != ServerConnection::kPublishing) continue;
    conn->Call("PLUnpublish", nullptr, 0, nullptr);
    UnpublishStream(*conn);
  }
  if (!video_enabled() && !audio_enabled()) PostEvent(WM_SESSION_STOPPED, 0, 0);
  if (m_bHeadless && m_hSessionStopped) {
    if (WaitForSingleObject(m_hSessionStopped, kSessionStoppedWaitMs) != WAIT_OBJECT_0) {
      WriteLogLine(L"The multiplexer did not report the end of the session within 10 seconds; stopping anyway.");
      m_bWritingFile = false;
    }
    for (HRESULT hr : FileOutputFailures(m_pGraphBuilder.get(), false)) OnFileOutputFailed(hr);
  }
  if (windowed) {
    // The multiplexer's end is awaited here too (its report only sets the event on its own
    // thread): a file is finished and the window may close at once. The sinks go with the
    // session-stopped handling, which the window runs from its queue.
    if (m_hSessionStopped && WaitForSingleObject(m_hSessionStopped, kSessionStoppedWaitMs) != WAIT_OBJECT_0) {
      WriteLogLine(L"The multiplexer did not report the end of the session within 10 seconds; stopping anyway.");
      PostEvent(WM_SESSION_STOPPED, 0, 0);
    }
    UpdateStatus();
    // All read before the operator is told: the message box runs the window's queue, whose
    // session-stopped handling replaces the graph.
    for (HRESULT hr : FileOutputFailures(m_pGraphBuilder.get(), true)) OnFileOutputFailed(hr);
    return;
  }
  ReleaseSessionSinks();
  UpdateStatus();
}

void DialogMain::RequestStopFromOutside() {
  // A restart after a capture problem does not outlive a stop asked for from outside. Called
  // off before the stop is asked for: the session thread takes the restart, then clears the
  // stop flag, and looks at the restart again (StartEncoding).
  m_bRestartPending = false;
  RequestStop();
}

bool DialogMain::RequestStopAndWait(DWORD timeout_ms) {
  RequestStopFromOutside();
  std::unique_lock<std::mutex> g(m_loopLock);
  auto ended = [&] { return !m_bLoopActive; };
  if (timeout_ms == INFINITE) {
    m_loopChanged.wait(g, ended);
    return true;
  }
  return m_loopChanged.wait_for(g, std::chrono::milliseconds(timeout_ms), ended);
}

void DialogMain::RegisterSession() {
  if (!m_sessionTable) return;
  if (!m_sessionTable->Open()) {
    WriteLogLine(L"Unable to initialize Shared Memory.\n");
    return;
  }
  std::wstring id;
  if (!GetSessionId(id)) {
    WriteLogLine(L"getUniqueIdentifier Failed!\n");
    return;
  }
  const std::wstring self = GetProcessIdText();
  std::wstring pid;
  // An entry left by a process that is gone, or that now runs another program, is stale.
  // (The table drops the entries of ended processes itself when it is read.)
  if (m_sessionTable->Find(id, pid) && pid != self && !ProcessRunsThisProgram(pid)) {
    m_sessionTable->Remove(id, pid);
    pid.clear();
    m_sessionTable->Find(id, pid);
  }
  if (!m_sessionTable->Add(id, self)) {
    WriteLogLine(L"AddToSharedMemory Failed!\n");
  } else if (!pid.empty() && pid != self) {
    // Both sessions stay in the table: each can be listed, and a stop request reaches both.
    WriteLogLine(L"Another session with the identifier " + vtl::win::EscapeControls(id) + L" is running (process " +
                 pid + L"); a stop request for it stops both.");
  }
}

void DialogMain::UnregisterSession() {
  if (!m_sessionTable) return;
  std::wstring id;
  if (!GetSessionId(id)) {
    WriteLogLine(L"getUniqueIdentifier Failed!\n");
    return;
  }
  if (!m_sessionTable->Remove(id, GetProcessIdText())) WriteLogLine(L"UnregisterAppShrdMem Failed!\n");
}

bool DialogMain::IsStopRequested() {
  std::wstring id;
  return m_sessionTable && GetSessionId(id) && m_sessionTable->StopRequested(id, GetProcessIdText());
}

}  // namespace vtl::engine
