// The controller's handling of what servers and the multiplexer report, without a running
// graph: the status sink's events and flags (a server known by its key, an unknown key), a
// publish aborted by a server, the connection worker's interval and limit, the statistics
// block and the status text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "engine/amf0.h"
#include "engine/dialog_main.h"
#include "engine/session_sinks.h"
#include "engine_testing/scripted_servers.h"
#include "engine_testing/session_fixture.h"

namespace vtl::engine {
namespace {

using rtmp_test::ScriptedServer;
using testing::FakeRegistry;
using testing::PublishScript;
using testing::SessionLog;
using testing::UrlOf;

// A headless controller with the multiplexer's publishing pin, no graph.
struct Controller {
  SessionLog log;
  std::unique_ptr<DialogMain> dm = std::make_unique<DialogMain>(&log, nullptr);
  ComPtr<IBaseFilter> mux;
  ComPtr<IPin> stream;
  ServerStatusSink* sink = ServerStatusSink::Create(dm.get());
  Controller() {
    dm->m_bHeadless = true;
    dm->m_profile.m_bStreamToServer = true;
    dm->m_profile.m_strStreamName = L"live1";
    EXPECT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
    mux->FindPin(L"stream", stream.put());
  }
  ~Controller() {
    sink->Disown();
    sink->Release();
    for (ServerConnection* c : {&dm->m_connPrimary, &dm->m_connBackup}) dm->DisconnectServer(*c, true);
    dm.reset();
  }
  // Connects (and with `publish` publishes) a server as the session start does.
  void Open(ServerConnection& conn, const ScriptedServer& server, bool primary, bool publish) {
    const std::wstring url = vtl::win::FromUtf8(UrlOf(server.port()));
    (primary ? dm->m_profile.m_strServerUrl : dm->m_profile.m_strBackupUrl) = url;
    std::wstring failure;
    ASSERT_EQ(dm->ConnectServer(conn, stream.get(), url, failure), S_OK) << vtl::win::ToUtf8(failure);
    (primary ? dm->m_bPrimaryConnected : dm->m_bBackupConnected) = true;
    if (publish) {
      ASSERT_EQ(dm->PublishStream(conn, url, L"live1", failure), S_OK) << vtl::win::ToUtf8(failure);
    }
  }
  void Status(DWORD key, const char* code) {
    sink->OnNetworkStatus(static_cast<LONG>(key), code, "status", nullptr, nullptr);
  }
};

TEST(SessionEvents, ClosedConnectionWaitsForReconnectionOnceAndRejectionKeepsItClosed) {
  ScriptedServer primary(PublishScript("NetStream.Publish.Start")), backup(PublishScript("NetStream.Publish.Start"));
  Controller c;
  c.Open(c.dm->m_connPrimary, primary, true, false);
  c.Open(c.dm->m_connBackup, backup, false, false);
  EXPECT_TRUE(c.log.Has("Primary - Connected"));
  EXPECT_TRUE(c.log.Has("Backup - Connected"));
  c.dm->m_bRunning = true;
  const DWORD p = c.dm->m_connPrimary.GetKey(), b = c.dm->m_connBackup.GetKey();

  c.Status(p, "NetConnection.Connect.Closed");
  EXPECT_TRUE(c.dm->m_bPrimaryReconnecting);
  EXPECT_FALSE(c.dm->m_bBackupReconnecting);
  c.Status(p, "NetConnection.Connect.Closed");  // while it waits: nothing more
  EXPECT_EQ(c.log.Count("Primary - Disconnected"), 1);

  c.Status(b, "NetConnection.Connect.Rejected");
  c.Status(b, "NetConnection.Connect.Closed");
  EXPECT_TRUE(c.dm->m_bBackupRejected);
  EXPECT_FALSE(c.dm->m_bBackupReconnecting);
  c.dm->m_bRunning = false;
}

TEST(SessionEvents, StatusOfAnUnknownKeyChangesNoServersFlags) {
  ScriptedServer primary(PublishScript("NetStream.Publish.Start"));
  Controller c;
  c.Open(c.dm->m_connPrimary, primary, true, false);
  c.dm->m_bRunning = true;
  const DWORD stranger = c.dm->m_connPrimary.GetKey() + 7;
  c.Status(stranger, "NetConnection.Connect.Closed");
  c.Status(stranger, "NetConnection.Connect.Rejected");
  c.sink->OnStreamStatus(static_cast<LONG>(stranger), "NetStream.Unpublish.Success", "status", nullptr, nullptr);
  EXPECT_FALSE(c.dm->m_bPrimaryReconnecting || c.dm->m_bBackupReconnecting);
  EXPECT_FALSE(c.dm->m_bPrimaryRejected || c.dm->m_bBackupRejected);
  EXPECT_FALSE(c.dm->m_bPrimaryPublishAborted || c.dm->m_bBackupPublishAborted);
  EXPECT_NE(c.log.Find("Status of an unknown server connection (key " + std::to_string(stranger) +
                       ") ignored: Network Status: NetConnection.Connect.Closed"),
            std::string::npos)
      << c.log.Text();
  c.dm->m_bRunning = false;
}

TEST(SessionEvents, PublishCommandAnswerMarksAnAbortOnlyWithoutTheStartCode) {
  ScriptedServer primary(PublishScript("NetStream.Publish.Start"));
  Controller c;
  c.Open(c.dm->m_connPrimary, primary, true, false);
  const LONG key = static_cast<LONG>(c.dm->m_connPrimary.GetKey());
  auto info = [](const char* code) {
    Amf0Writer w;
    w.amf0_write_null();
    w.amf0_write_object_start();
    w.amf0_write_name("code", 4);
    w.amf0_write_string(code);
    w.amf0_write_object_end();
    return w.take();
  };
  std::vector<uint8_t> ok = info("NetStream.Publish.Start"), bad = info("NetStream.Publish.Denied");
  c.sink->OnNetworkCommand(key, "onPLPublish", ok.data(), static_cast<ULONG>(ok.size()), nullptr);
  EXPECT_FALSE(c.dm->m_bPrimaryPublishAborted);
  c.sink->OnNetworkCommand(key, "OnPLPublish", bad.data(), static_cast<ULONG>(bad.size()), nullptr);
  EXPECT_TRUE(c.dm->m_bPrimaryPublishAborted);
  EXPECT_TRUE(c.log.Has("Primary - Network Command: OnPLPublish"));
}

TEST(SessionEvents, ServerUrlsCompareNormalised) {
  Controller c;
  c.dm->m_profile.m_strServerUrl = L"rtmp://media.example:1935/Live/";
  EXPECT_TRUE(c.dm->IsPrimaryUrl(L"rtmp://media.example:1935/Live"));
  EXPECT_TRUE(c.dm->IsPrimaryUrl(L"RTMP://Media.Example:1935/Live//"));
  EXPECT_FALSE(c.dm->IsPrimaryUrl(L"rtmp://media.example:1935/live"));  // the path keeps its case
  EXPECT_FALSE(c.dm->IsPrimaryUrl(L"rtmp://backup.example:1935/Live"));
}

TEST(SessionEvents, PublishAbortedWithoutFileStopsOnlyWhenNoServerIsLeft) {
  ScriptedServer primary(PublishScript("NetStream.Publish.Start")), backup(PublishScript("NetStream.Publish.Start"));
  Controller c;
  c.Open(c.dm->m_connPrimary, primary, true, true);
  c.Open(c.dm->m_connBackup, backup, false, true);
  c.dm->m_bRunning = true;
  // The backup still publishes: the session goes on.
  c.dm->OnPublishAborted(c.dm->m_connPrimary);
  EXPECT_TRUE(c.log.Has("Publishing to server aborted; Continuing streaming to the other server.")) << c.log.Text();
  EXPECT_FALSE(c.dm->m_bStopRequested);
  EXPECT_EQ(c.dm->m_hrSessionFailure.load(), S_OK);
  // The last one: a stop is requested of the main loop, and nothing is stopped on this thread.
  // Nothing is published any more: the session fails.
  c.dm->OnPublishAborted(c.dm->m_connBackup);
  EXPECT_TRUE(c.log.Has("Publishing to server aborted; Encoding stopped."));
  EXPECT_TRUE(c.dm->m_bStopRequested);
  EXPECT_TRUE(c.dm->m_bRunning);
  EXPECT_EQ(c.dm->m_hrSessionFailure.load(), E_FAIL);
  c.dm->m_bRunning = false;
}

TEST(SessionEvents, WorkerGivesUpAtTheAttemptLimitAndThenAsksForTheStop) {
  Controller c;
  const int closed = rtmp_test::ClosedPort();
  c.dm->m_profile.m_strServerUrl = vtl::win::FromUtf8(UrlOf(closed));
  c.dm->m_profile.m_bReconnect = true;
  c.dm->m_profile.m_iReconnectAttempts = 3;
  c.dm->m_profile.m_iReconnectInterval = 2;
  c.dm->m_connPrimary.Attach(c.stream.get());
  c.dm->m_bPrimaryConnected = true;
  c.dm->m_bPrimaryReconnecting = true;
  c.dm->m_bRunning = true;
  for (int tick = 0; tick < 40 && !c.log.Has("Primary - Stop reconnecting. Reached reconnection attempt limit 3");
       ++tick)
    c.dm->CheckConnections();
  EXPECT_TRUE(c.log.Has("Primary - Reestablishing connection, try 1"));
  EXPECT_TRUE(c.log.Has("Primary - Reestablishing connection, try 3"));
  EXPECT_FALSE(c.log.Has("Primary - Reestablishing connection, try 4"));
  EXPECT_TRUE(c.log.Has("Primary - Stop reconnecting. Reached reconnection attempt limit 3")) << c.log.Text();
  EXPECT_FALSE(c.dm->m_bPrimaryConnected || c.dm->m_bPrimaryReconnecting);
  EXPECT_FALSE(c.dm->m_connPrimary.IsAttached());
  // No server and no file left: the main loop is asked to stop the session.
  EXPECT_TRUE(c.dm->m_bStopRequested);
  c.dm->m_bRunning = false;
}

// A session whose only server has used up its reconnection attempts: the worker's next tick
// gives it up.
void LastServerAtItsLimit(Controller& c) {
  c.dm->m_profile.m_strServerUrl = vtl::win::FromUtf8(UrlOf(rtmp_test::ClosedPort()));
  c.dm->m_profile.m_bReconnect = true;
  c.dm->m_profile.m_iReconnectAttempts = 2;
  c.dm->m_profile.m_iReconnectInterval = 1;
  c.dm->m_connPrimary.Attach(c.stream.get());
  c.dm->m_bPrimaryConnected = true;
  c.dm->m_bPrimaryReconnecting = true;
  c.dm->m_connPrimary.m_nReconnectTries = 2;
  c.dm->m_bRunning = true;
}

constexpr char kGivenUp[] = "Primary - Stop reconnecting. Reached reconnection attempt limit 2";

// The worker clears the last server's flags, then decides that the session has nothing left.
// The main loop's tick may come in between: it sees nothing left and stops the session before
// the worker decides. The worker is held there (at the log line it writes in between) until
// the tick has stopped the session. The session has lost its only output all the same: it
// fails, as when the worker decides first.
TEST(SessionEvents, LastServerGivenUpFailsTheSessionWhenTheTickStopsItBeforeTheWorkerDecides) {
  std::atomic<bool> given_up{false};  // outlives the controller, whose log calls the hook
  Controller c;
  LastServerAtItsLimit(c);
  c.log.on_line = [&](const std::string& line) {
    if (line != kGivenUp) return;
    given_up = true;
    EXPECT_TRUE(vtl::testing::WaitUntil([&] { return !c.dm->m_bRunning; })) << "the tick did not stop the session";
  };
  c.dm->OnTimer(2);  // the session's first tick starts the worker
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return given_up.load(); })) << c.log.Text();
  EXPECT_TRUE(c.dm->m_bRunning);
  c.dm->OnTimer(2);  // stops the session; the worker ends with it
  EXPECT_FALSE(c.dm->m_bRunning);
  EXPECT_FALSE(c.dm->m_hWorkerThread.Running());
  EXPECT_EQ(c.dm->m_hrSessionFailure.load(), E_FAIL) << c.log.Text();
}

// Whoever stops the session: a stop asked for from outside before the last server goes ends it
// as a success; otherwise the server's going fails it.
TEST(SessionEvents, LastServerGivenUpFailsTheSessionUnlessItsStopWasAskedForBefore) {
  const struct {
    const char* what;
    bool stop_first;
    HRESULT result;
  } cases[] = {
      {"no stop asked for", false, E_FAIL},
      {"the operator's stop asked for first", true, S_OK},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Controller c;
    LastServerAtItsLimit(c);
    if (k.stop_first) c.dm->RequestStopFromOutside();
    c.dm->CheckConnections();  // the worker's tick, here on the test's thread
    ASSERT_TRUE(c.log.Has(kGivenUp)) << c.log.Text();
    EXPECT_TRUE(c.dm->m_bStopRequested);
    EXPECT_EQ(c.dm->m_hrSessionFailure.load(), k.result);
    c.dm->OnTimer(2);  // the main loop's tick stops the session
    EXPECT_FALSE(c.dm->m_bRunning);
    EXPECT_EQ(c.dm->m_hrSessionFailure.load(), k.result);
  }
}

// A reconnection that succeeds before the limit ends that series of tries: when the link
// drops again the tries count from 1 again and the whole limit applies afresh.
TEST(SessionEvents, WorkerCountsTriesAfreshAfterASuccessfulReconnection) {
  ScriptedServer primary(PublishScript("NetStream.Publish.Start"));
  Controller c;
  c.Open(c.dm->m_connPrimary, primary, true, true);
  const std::wstring live = c.dm->m_profile.m_strServerUrl;
  const std::wstring closed = vtl::win::FromUtf8(UrlOf(rtmp_test::ClosedPort()));
  c.dm->m_profile.m_bReconnect = true;
  c.dm->m_profile.m_iReconnectAttempts = 3;
  c.dm->m_profile.m_iReconnectInterval = 1;
  c.dm->m_bRunning = true;
  const DWORD key = c.dm->m_connPrimary.GetKey();
  auto tick_until = [&](const std::string& line) {
    for (int tick = 0; tick < 40 && !c.log.Has(line); ++tick) c.dm->CheckConnections();
    return c.log.Has(line);
  };

  // First drop: one failed try, then the server is back and the second try succeeds.
  c.Status(key, "NetConnection.Connect.Closed");
  ASSERT_TRUE(c.dm->m_bPrimaryReconnecting);
  c.dm->m_profile.m_strServerUrl = closed;
  ASSERT_TRUE(tick_until("Primary - Reestablishing connection, try 1")) << c.log.Text();
  c.dm->m_profile.m_strServerUrl = live;
  ASSERT_TRUE(tick_until("Primary - Reconnected")) << c.log.Text();
  ASSERT_TRUE(c.log.Has("Primary - Reestablishing connection, try 2"));
  EXPECT_FALSE(c.dm->m_bPrimaryReconnecting);
  // The connection stays: more ticks neither try again nor give up.
  for (int tick = 0; tick < 3; ++tick) c.dm->CheckConnections();
  EXPECT_FALSE(c.log.Has("Primary - Stop reconnecting. Reached reconnection attempt limit 3"));
  const size_t reconnected = c.log.Find("Primary - Reconnected");
  EXPECT_EQ(c.log.Find("Primary - Reestablishing", reconnected), std::string::npos);

  // Second drop with the server gone for good: three more tries, numbered from 1, then the end.
  const DWORD again = c.dm->m_connPrimary.GetKey();
  c.Status(again, "NetConnection.Connect.Closed");
  ASSERT_TRUE(c.dm->m_bPrimaryReconnecting);
  c.dm->m_profile.m_strServerUrl = closed;
  ASSERT_TRUE(tick_until("Primary - Stop reconnecting. Reached reconnection attempt limit 3")) << c.log.Text();
  std::vector<std::string> tries;
  const auto lines = c.log.Lines();
  for (size_t i = reconnected + 1; i < lines.size(); ++i)
    if (lines[i].find("Primary - Reestablishing connection") != std::string::npos) tries.push_back(lines[i]);
  EXPECT_EQ(tries, (std::vector<std::string>{"Primary - Reestablishing connection, try 1",
                                             "Primary - Reestablishing connection, try 2",
                                             "Primary - Reestablishing connection, try 3"}))
      << c.log.Text();
  EXPECT_FALSE(c.dm->m_bPrimaryConnected || c.dm->m_bPrimaryReconnecting);
  c.dm->m_bRunning = false;
}

TEST(SessionEvents, WorkerWithoutAttemptsGivesUpAtOnce) {
  Controller c;
  c.dm->m_profile.m_strServerUrl = vtl::win::FromUtf8(UrlOf(rtmp_test::ClosedPort()));
  c.dm->m_profile.m_bReconnect = true;
  c.dm->m_profile.m_iReconnectAttempts = 0;
  c.dm->m_profile.m_iReconnectInterval = 5;
  c.dm->m_profile.m_bSaveToFile = true;
  c.dm->m_bWritingFile = true;
  c.dm->m_bPrimaryConnected = true;
  c.dm->m_bPrimaryReconnecting = true;
  c.dm->CheckConnections();
  EXPECT_FALSE(c.dm->m_bPrimaryConnected || c.dm->m_bPrimaryReconnecting);
  EXPECT_FALSE(c.log.Has("Primary - Reestablishing connection, try 1"));
  EXPECT_FALSE(c.dm->m_bStopRequested);  // the file goes on
}

// The congestion controller polls a server's send buffer on its own thread while the worker
// closes and reopens the connection: every poll holds the interface it calls.
TEST(SessionEvents, BufferPollsRaceWithReconnectionsSafely) {
  ScriptedServer primary(PublishScript("NetStream.Publish.Start"));
  Controller c;
  c.Open(c.dm->m_connPrimary, primary, true, true);
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (!done) {
      double seconds = 0;
      uint32_t bytes = 0;
      c.dm->m_connPrimary.GetBufferLength(&seconds, &bytes);
      ++polls;
    }
  });
  const std::wstring url = c.dm->server_url();
  for (int i = 0; i < 5; ++i) {
    c.dm->DisconnectServer(c.dm->m_connPrimary, true);
    std::wstring failure;
    ASSERT_EQ(c.dm->ConnectServer(c.dm->m_connPrimary, c.stream.get(), url, failure), S_OK);
  }
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return polls > 10; }));
  done = true;
  poller.join();
  EXPECT_EQ(c.log.Count("Primary - Connected"), 6);
}

TEST(SessionEvents, DestroyingTheControllerEndsItsWorker) {
  SessionLog log;
  auto dm = std::make_unique<DialogMain>(&log, nullptr);
  dm->m_bHeadless = true;
  dm->StartConnectionWorker();
  ASSERT_TRUE(dm->m_hWorkerThread.Running());
  dm.reset();  // joins the worker: it never runs on a destroyed controller
  EXPECT_EQ(DialogMain::GetInstance(), nullptr);
}

// ---- the table of running sessions ----

TEST(SessionTable, StaleEntryIsOneWhoseProcessDoesNotRunThisProgram) {
  EXPECT_TRUE(ProcessRunsThisProgram(DialogMain::GetProcessIdText()));
  EXPECT_FALSE(ProcessRunsThisProgram(L"1"));  // init runs another program
  EXPECT_FALSE(ProcessRunsThisProgram(L"999999999"));
  EXPECT_FALSE(ProcessRunsThisProgram(L"../self"));

  const pid_t other = fork();  // another session of this program
  if (other == 0) {
    pause();
    _exit(0);
  }
  const std::wstring self = DialogMain::GetProcessIdText(), other_pid = std::to_wstring(other);
  const std::wstring id = L"rtmp://h/live+s";
  struct Case {
    std::wstring holder;  // process id text of the entry found
    size_t entries;       // afterwards
    bool refused;         // the new entry is refused
  };
  // A process gone or running another program leaves a stale entry, which is replaced; this
  // process's own entry refuses a second one; another running session of this program keeps
  // its entry and this one is added beside it, and a stop request reaches both.
  for (const Case& c :
       {Case{L"1", 1, false}, Case{L"999999999", 1, false}, Case{self, 1, true}, Case{other_pid, 2, false}}) {
    SessionLog log;
    DialogMain dm(&log, nullptr);
    dm.m_bHeadless = true;
    dm.m_profile.m_bStreamToServer = true;
    dm.m_profile.m_strServerUrl = L"rtmp://h/live";
    dm.m_profile.m_strStreamName = L"s";
    FakeRegistry registry;
    registry.Set(id, c.holder);
    dm.m_sessionTable = &registry;
    dm.RegisterSession();
    EXPECT_EQ(registry.Count(id), c.entries);
    EXPECT_EQ(registry.Get(id), c.entries == 1 && !c.refused ? self : c.holder);
    EXPECT_EQ(log.Has("AddToSharedMemory Failed!\n"), c.refused);
    if (c.holder == other_pid) {
      EXPECT_TRUE(log.Has("Another session with the identifier rtmp://h/live+s is running (process " +
                          vtl::win::ToUtf8(other_pid) + "); a stop request for it stops both."));
      EXPECT_FALSE(dm.IsStopRequested());
      registry.RequestStop(id);
      EXPECT_TRUE(dm.IsStopRequested());
      EXPECT_TRUE(registry.StopRequested(id, other_pid));
      dm.UnregisterSession();
      EXPECT_EQ(registry.Count(id), 1u);
      EXPECT_EQ(registry.Get(id), other_pid);
    }
    dm.m_sessionTable = nullptr;
  }
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// ---- statistics block and status text ----

class FakeStatistics final : public IZktMuxStatistics {
 public:
  ULONG audio_ms = 0, video_ms = 0, total_ms = 0, video_rate = 0, audio_rate = 0;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetAudioBitrate(ULONG* v) override { return Put(v, audio_rate); }
  HRESULT GetAudioAverageBitrate(ULONG* v) override { return Put(v, audio_rate); }
  HRESULT GetAudioReserved1(ULONG* v) override { return Put(v, 0); }
  HRESULT GetAudioReserved2(ULONG* v) override { return Put(v, 0); }
  HRESULT GetAudioDuration(ULONG* v) override { return Put(v, audio_ms); }
  HRESULT GetVideoBitrate(ULONG* v) override { return Put(v, video_rate); }
  HRESULT GetVideoRecentBitrate(ULONG* v) override { return Put(v, video_rate); }
  HRESULT GetVideoAverageBitrate(ULONG* v) override { return Put(v, video_rate); }
  HRESULT GetVideoFramerate(double* v) override { return PutD(v, 15.0); }
  HRESULT GetVideoAverageFramerate(double* v) override { return PutD(v, 14.5); }
  HRESULT GetVideoRecentDroppedFrames(ULONG* v) override { return Put(v, 1); }
  HRESULT GetVideoDroppedFrames(ULONG* v) override { return Put(v, 3); }
  HRESULT GetVideoFrameCount(ULONG* v) override { return Put(v, 0); }
  HRESULT GetVideoDuration(ULONG* v) override { return Put(v, video_ms); }
  HRESULT GetTotalBitrate(ULONG* v) override { return Put(v, video_rate + audio_rate); }
  HRESULT GetTotalAverageBitrate(ULONG* v) override { return Put(v, video_rate + audio_rate); }
  HRESULT GetStreamDuration(ULONG* v) override { return Put(v, total_ms); }

 private:
  static HRESULT Put(ULONG* v, ULONG x) { return v ? (*v = x, S_OK) : E_POINTER; }
  static HRESULT PutD(double* v, double x) { return v ? (*v = x, S_OK) : E_POINTER; }
};

class FakeConsole final : public StatusConsole {
 public:
  int width = 80;
  std::vector<std::wstring> printed;
  std::vector<int> cleared;
  bool Width(int& c) override {
    c = width;
    return true;
  }
  bool ClearLines(int n) override {
    if (n) cleared.push_back(n);
    return true;
  }
  bool Print(const std::wstring& t) override {
    printed.push_back(t);
    return true;
  }
};

std::vector<std::wstring> LinesOf(const std::wstring& block) {
  std::vector<std::wstring> lines;
  for (size_t at = 0; at < block.size();) {
    const size_t end = block.find(L'\n', at);
    lines.push_back(block.substr(at, end == std::wstring::npos ? std::wstring::npos : end + 1 - at));
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  return lines;
}

struct StatisticsCase {
  SessionLog log;
  DialogMain dm{&log, nullptr};
  FakeStatistics stats;
  FakeConsole console;
  StatisticsCase() {
    dm.m_bHeadless = true;
    dm.m_profile.m_bEncodeVideo = dm.m_profile.m_bEncodeAudio = true;
    dm.m_pMuxStatistics = ComPtr<IZktMuxStatistics>(&stats);
    dm.m_pConsole = &console;
  }
  ~StatisticsCase() { dm.m_pMuxStatistics = nullptr; }
};

TEST(SessionStatistics, FinalReportRoundsTheTimesAndTheBlockIsRewrittenOnlyWhenItChanges) {
  StatisticsCase c;
  c.stats.video_ms = c.stats.audio_ms = c.stats.total_ms = 59600;
  c.stats.video_rate = 300;
  c.dm.ReportStatistics(false);
  ASSERT_EQ(c.console.printed.size(), 1u);
  EXPECT_NE(c.console.printed[0].find(L"Video :   0:00:59     300 kbps          1        15.00\r\n"),
            std::wstring::npos)
      << c.console.printed[0];
  EXPECT_EQ(LinesOf(c.console.printed[0]).size(), 17u);
  EXPECT_EQ(c.dm.m_nStatusLines, 17);
  c.dm.ReportStatistics(false);  // the same block: nothing printed
  EXPECT_EQ(c.console.printed.size(), 1u);
  c.dm.ReportStatistics(true);
  ASSERT_EQ(c.console.printed.size(), 2u);
  EXPECT_EQ(c.console.cleared, std::vector<int>{17});
  EXPECT_NE(c.dm.m_strStatus.find(L"Video :   0:01:00"), std::wstring::npos);
  EXPECT_NE(c.dm.m_strStatus.find(L"Total :   0:01:00"), std::wstring::npos);
}

TEST(SessionStatistics, NarrowConsoleCutsLongLinesAndServersAddTheirSection) {
  StatisticsCase c;
  c.console.width = 60;
  c.dm.m_profile.m_bStreamToServer = true;
  c.dm.m_profile.m_strServerUrl = L"rtmp://h/live";
  c.dm.ReportStatistics(false);
  ASSERT_EQ(c.console.printed.size(), 1u);
  const auto lines = LinesOf(c.console.printed[0]);
  EXPECT_EQ(c.dm.m_nStatusLines, 22);
  bool cut = false;
  // A line longer than 60 (its CR LF counted) keeps 59 characters and gets its CR LF back.
  for (const std::wstring& line : lines) {
    EXPECT_LE(line.size(), 61u) << vtl::win::ToUtf8(line);
    if (line.size() == 61) {
      EXPECT_TRUE(line.ends_with(L"\r\n"));
      cut = true;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_NE(c.console.printed[0].find(L"Primary:     0 kbps   0.00 Sec          0\r\n"), std::wstring::npos);
}

TEST(SessionStatistics, AudioOnlySessionShowsNoVideoTimeAndAStopEmptiesTheStatusLine) {
  StatisticsCase c;
  c.dm.m_profile.m_bEncodeVideo = false;
  c.stats.audio_ms = c.stats.total_ms = 5000;
  c.dm.m_profile.m_bSaveToFile = true;
  c.dm.m_bWritingFile = true;
  c.dm.m_bRunning = true;
  c.dm.UpdateStatus();
  c.dm.ReportStatistics(false);
  EXPECT_NE(c.dm.m_strStatus.find(L"Video :   0:00:00"), std::wstring::npos);
  EXPECT_NE(c.dm.m_strStatus.find(L"Audio :   0:00:05"), std::wstring::npos);
  EXPECT_TRUE(c.dm.m_strStatus.ends_with(L"Encoding to file...\n"));
  c.dm.m_bStopRequested = true;
  c.dm.ReportStatistics(false);
  EXPECT_TRUE(c.dm.m_strStatus.ends_with(L"==\r\n\r\n\r\n"));
  c.dm.m_bRunning = false;
}

TEST(SessionStatistics, StatusTextNamesWhatTheSessionDoes) {
  struct Case {
    bool file, primary_back, backup_back;
    const wchar_t* text;
  };
  const Case cases[] = {
      {false, false, false, L"\n"},
      {true, false, false, L"Encoding to file...\n"},
      {false, true, true, L"Attempting to reconnect to Primary and Backup...\n"},
      {true, true, false, L"Encoding to file and Attempting to reconnect to Primary...\n"},
      {false, false, true, L"Attempting to reconnect to Backup...\n"},
  };
  for (const Case& k : cases) {
    SessionLog log;
    DialogMain dm(&log, nullptr);
    dm.m_bHeadless = true;
    dm.m_profile.m_strServerUrl = L"rtmp://a/live";
    dm.m_profile.m_strBackupUrl = L"rtmp://b/live";
    dm.m_bRunning = true;
    dm.m_bWritingFile = k.file;
    dm.m_bPrimaryReconnecting = k.primary_back;
    dm.m_bBackupReconnecting = k.backup_back;
    dm.UpdateStatus();
    EXPECT_EQ(dm.StatusText(), k.text);
    dm.m_bRunning = false;
  }
}

}  // namespace
}  // namespace vtl::engine
