// Publishing through the stream pin against a scripted RTMP server: keys and unknown keys,
// the blocking control calls over the server's answers, the tags each publishing server gets,
// status forwarding to the sinks, the record collection rule, and rejections.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "publisher_of.h"
#include "win/sync.h"

using namespace pubtest;

namespace {

// Counts over the server's whole life, not since the last call, so a test that wants the effect of
// one step has to allow for the earlier ones.
int CountCommands(ScriptedServer& s, const std::string& name) {
  int n = 0;
  for (const auto& m : s.Received()) n += ScriptedServer::CommandName(m) == name;
  return n;
}

// Copies the bodies in order of arrival, so comparing the result with a list checks content,
// number and order together. Type 8 is audio.
std::vector<std::vector<uint8_t>> MediaBodies(ScriptedServer& s, uint8_t type) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& m : s.Received())
    if (m.type == type) out.emplace_back(m.data(), m.data() + m.length());
  return out;
}

TEST(Publishing, PrimaryConnectTriesTheDefaultPortsOnlyWithoutAPort) {
  using V = std::vector<std::string>;
  // Without a port the scheme given does not matter: "rtmp" and "rtmpt" both yield three rtmp
  // addresses, on 1935, 80 and 443, and then rtmpt on 80. Path and query are carried over, and a
  // missing path becomes "/". With port 1936 the address stays as it is, as the single candidate.
  const std::pair<const char*, V> cases[] = {
      {"rtmp://host/app", {"rtmp://host:1935/app", "rtmp://host:80/app", "rtmp://host:443/app", "rtmpt://host:80/app"}},
      {"rtmpt://host/app/inst?x=1",
       {"rtmp://host:1935/app/inst?x=1", "rtmp://host:80/app/inst?x=1", "rtmp://host:443/app/inst?x=1",
        "rtmpt://host:80/app/inst?x=1"}},
      {"rtmp://host:1936/app", {"rtmp://host:1936/app"}},
      {"rtmp://host", {"rtmp://host:1935/", "rtmp://host:80/", "rtmp://host:443/", "rtmpt://host:80/"}},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(vtl::zktmux::PrimaryCandidates(url), expected) << url;
}

TEST(Publishing, OperationsOnUnknownKeysAnswerWithoutTouchingAnything) {
  PublishMux mux;
  IPlcConfig2* p = mux.plc.get();
  BOOL flag = TRUE;
  // The outputs start with values that no failed call should leave behind, here a non-null
  // pointer, so the checks at the end can tell a reset output from an untouched one.
  LPWSTR text = reinterpret_cast<LPWSTR>(1);
  DWORD cookie = 7;
  double seconds = 3;
  uint32_t value = 9;
  RecordingSink* sink = new RecordingSink;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  // The codes differ by kind of call: ending something that does not exist is S_FALSE, publishing
  // needs a connection, and sending or advising is E_UNEXPECTED. The last three rows fail inside
  // Connect itself, before a key is given out.
  const Case cases[] = {
      {"Publish", [&] { return p->Publish(5, L"s", 0); }, VFW_E_NOT_CONNECTED},
      {"Unpublish", [&] { return p->Unpublish(5); }, S_FALSE},
      {"Disconnect", [&] { return p->Disconnect(5); }, S_FALSE},
      {"Call", [&] { return p->Call(5, "m", nullptr, 0, nullptr); }, E_FAIL},
      {"GetUrl", [&] { return p->GetUrl(5, &text); }, S_FALSE},
      {"IsPublishing", [&] { return p->IsPublishing(5, &flag); }, S_FALSE},
      {"SendScriptData", [&] { return p->SendScriptData(5, nullptr, 0); }, E_UNEXPECTED},
      {"SendDataMessage", [&] { return p->SendDataMessage(5, "h", nullptr, 0); }, E_UNEXPECTED},
      {"Advise", [&] { return p->Advise(5, sink, &cookie); }, E_UNEXPECTED},
      {"Unadvise", [&] { return p->Unadvise(5, 1); }, E_FAIL},
      {"GetBufferLength", [&] { return p->GetBufferLength(5, &seconds, &value); }, E_FAIL},
      {"GetDroppedFrames", [&] { return p->GetDroppedFrames(5, &value); }, E_FAIL},
      {"GetBandwidth", [&] { return p->GetBandwidth(5, &value); }, E_FAIL},
      {"Connect null key", [&] { return p->Connect(L"rtmp://127.0.0.1/x", "", nullptr, 0, nullptr); }, E_POINTER},
      {"Connect non-ASCII", [&] { return p->Connect(L"rtmp://127.0.0.1/\u00e9", "", nullptr, 0, &cookie); }, E_FAIL},
      {"Connect unresolvable", [&] { return p->Connect(L"rtmp://no-such-host.invalid/x", "", nullptr, 0, &cookie); },
       E_FAIL},
  };
  // Runs in table order. The cookie is shared by Advise and, as the key output, by two of the
  // failing Connects, so its final value is what the last of them left.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_FALSE(flag);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(seconds, 0.0);
  EXPECT_EQ(value, 0u);
  // Back at the creator's reference: the refused Advise kept none.
  EXPECT_EQ(sink->refs(), 1u);
  // Failures before the server table is touched consume no key.
  EXPECT_EQ(PublisherOf(mux).record_count(), 0u);
  sink->Release();
}

// The whole publishing life of one server, with an audio-only session feeding it.
TEST(Publishing, PublishedServerGetsEveryTagAndStopsWellBeforeTheAnswerTimeOut) {
  ScriptedServer server(PublishScript(Answers{}));
  PublishMux mux;
  // Were the server's answer to "closeStream" discarded, every stop would wait this long.
  PublisherOf(mux).set_answer_timeout_ms(30000);
  // The audio pin is connected before the filter runs, and no video or file is connected, so the
  // servers are the only outputs.
  ASSERT_EQ(mux.ConnectAudio(Mp3Type()), S_OK);
  DWORD key = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), S_OK);
  // Key 1 belongs to the primary interface, so the first key given out here is 2.
  EXPECT_EQ(key, 2u);
  RecordingSink* sink = new RecordingSink;
  DWORD cookie = 0;
  // Advised between Connect and Publish: the sink misses the connection's success status but sees
  // the start of the publication.
  ASSERT_EQ(mux.plc->Advise(key, sink, &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  ASSERT_EQ(mux.plc->Publish(key, L"cam", 0), S_OK);
  BOOL publishing = FALSE;
  EXPECT_EQ(mux.plc->IsPublishing(key, &publishing), S_OK);
  EXPECT_TRUE(publishing);
  LPWSTR url = nullptr, name = nullptr;
  EXPECT_EQ(mux.plc->GetUrl(key, &url), S_OK);
  EXPECT_EQ(mux.plc->GetStreamName(key, &name), S_OK);
  EXPECT_EQ(std::wstring(url), UrlOf(server.port()));
  EXPECT_EQ(std::wstring(name), L"cam");
  // The strings were allocated for the caller, who frees them with the COM task allocator.
  CoTaskMemFree(url);
  CoTaskMemFree(name);
  double seconds = -1;
  uint32_t bytes = 0;
  // Only the success is checked, because the amounts depend on timing. The same query answers
  // E_FAIL for an unknown key.
  EXPECT_EQ(mux.plc->GetBufferLength(key, &seconds, &bytes), S_OK);

  // The session starts after the publication does, so the server is due the very first frame.
  ASSERT_EQ(mux.filter->Run(0), S_OK);
  std::vector<std::vector<uint8_t>> sent;
  {
    Pusher ap(mux.audio.get(), 4096, 1);
    for (int i = 0; i < 5; ++i) {
      // Size and fill differ per frame, so a lost, doubled or swapped frame shows up in the
      // comparison. For i = 2 it is 102 bytes of value 3.
      std::vector<uint8_t> frame(100 + i, static_cast<uint8_t>(i + 1));
      // One MP3 frame is 1152 samples, which at 44100 Hz lasts 26.1224 ms, or 261224 units of 100
      // ns. Frame 2 therefore starts at 522448.
      const REFERENCE_TIME t = i * 261224;
      ASSERT_EQ(ap.Push(frame.data(), frame.size(), t, t + 1, true), S_OK);
      // The expected body is this one byte followed by the frame, so the first message is 101
      // bytes long.
      frame.insert(frame.begin(), 0x2F);  // MP3, 44 kHz, 16 bits, stereo
      sent.push_back(frame);
    }
  }
  // Push can return before the data has crossed the socket, so the test waits for the server to
  // hold five audio messages before it compares them.
  ASSERT_TRUE(server.WaitFor([&](const std::vector<vtl::rtmp::RtmpMessage>& v) {
    int n = 0;
    for (auto& m : v) n += m.type == 8;
    return n == 5;
  }));
  EXPECT_EQ(MediaBodies(server, 8), sent);
  EXPECT_EQ(sink->Count("send 8"), 5);
  // The sink was already advised when Publish sent its commands, so exactly five lines also mean
  // that those commands are not reported as sent messages.
  EXPECT_EQ(sink->Count("sent"), 5);
  EXPECT_EQ(sink->Count("stream NetStream.Publish.Start"), 1);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mux.plc->Unpublish(key), S_OK);
  // The bound lies well under the 30 s answer limit, so a stop that ran out its wait would fail
  // here, while a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(server.WaitForCommand("deleteStream"));
  EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
  // S_OK rather than S_FALSE: the record outlives the connection, and the key is still known.
  EXPECT_EQ(mux.plc->IsPublishing(key, &publishing), S_OK);
  EXPECT_FALSE(publishing);
  // The count covers both calls above: Unpublish closed the stream, and Disconnect did not close
  // it a second time.
  EXPECT_EQ(CountCommands(server, "closeStream"), 1);
  // Idle now: nothing reaches a connection that is gone.
  EXPECT_EQ(mux.plc->Publish(key, L"cam", 0), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(mux.plc->Unpublish(key), S_FALSE);
  EXPECT_EQ(mux.plc->Disconnect(key), S_FALSE);
  // A sink stays advised after the disconnect and can still be removed. A used cookie on a known
  // key gives CONNECT_E_NOCONNECTION, where an unknown key gives E_FAIL.
  EXPECT_EQ(mux.plc->Unadvise(key, cookie), S_OK);
  EXPECT_EQ(mux.plc->Unadvise(key, cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(sink->refs(), 1u);
  sink->Release();
}

TEST(Publishing, PublishResultFollowsTheServersAnswer) {
  struct Case {
    const char* name;
    const char* level;  // "" : no answer
    const char* code;
    HRESULT expected;
    // Whether the stream made by the first Publish is used again by the second. It is given up
    // only for the level "error"; a refusal with level "status", or silence, keeps it.
    bool stream_kept;
  };
  const Case cases[] = {
      {"started", "status", "NetStream.Publish.Start", S_OK, true},
      {"refused with a status", "status", "NetStream.Publish.BadName", E_FAIL, true},
      {"error", "error", "NetStream.Publish.Failed", E_FAIL, false},
      {"no answer", "", "", HRESULT_FROM_WIN32(WAIT_TIMEOUT), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    a.publish_level = c.level;
    a.publish_code = c.code;
    ScriptedServer server(PublishScript(a));
    PublishMux mux;
    // Keeps the case without an answer short, since both of its publishes have to wait out the
    // limit.
    PublisherOf(mux).set_answer_timeout_ms(300);
    DWORD key = 0;
    ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), S_OK);
    EXPECT_EQ(mux.plc->Publish(key, L"s", 1), c.expected);
    // Starts as TRUE so that a failed publish must be seen to clear it.
    BOOL publishing = TRUE;
    mux.plc->IsPublishing(key, &publishing);
    EXPECT_EQ(publishing, c.expected == S_OK);
    // A second publish creates a stream only when the first one was given up.
    mux.plc->Publish(key, L"s", 1);
    // Covers both publishes: a kept stream means one createStream in all, a stream that was given
    // up means a second one.
    EXPECT_EQ(CountCommands(server, "createStream"), c.stream_kept ? 1 : 2);
    EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
  }
}

TEST(Publishing, PublishRefusesModesAndNamesItCannotSend) {
  ScriptedServer server(PublishScript(Answers{}));
  PublishMux mux;
  DWORD key = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), S_OK);
  EXPECT_EQ(mux.plc->Publish(key, nullptr, 0), E_POINTER);
  // 3 is the first mode out of range; 2 is accepted further down.
  EXPECT_EQ(mux.plc->Publish(key, L"s", 3), E_INVALIDARG);
  // The name has characters outside ASCII, which is refused like a non-ASCII address in Connect.
  EXPECT_EQ(mux.plc->Publish(key, L"\u00e9t\u00e9", 0), E_FAIL);
  // Has to come before the successful publish, which creates a stream. Zero shows that the
  // refusals happen before anything is sent for them.
  EXPECT_EQ(CountCommands(server, "createStream"), 0);
  EXPECT_EQ(mux.plc->Publish(key, L"s", 2), S_OK);
  EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
}

TEST(Publishing, ConnectResultFollowsTheServersAnswer) {
  struct Case {
    const char* name;
    Answers answers;
    HRESULT expected;
  };
  Answers rejected;
  rejected.accept_connect = false;
  // The text gives a reason but no authentication method, and the expected result for that is
  // E_ACCESSDENIED.
  rejected.reject_description = "[ AccessManager.Reject ] : [ code=403 need auth ]";
  Answers extra;
  // A further status after the accepted connect must not change the result that Connect has
  // already earned.
  extra.extra_status_after_connect = true;
  const Case cases[] = {
      {"accepted", Answers{}, S_OK},
      {"accepted, then another status", extra, S_OK},
      {"rejected naming no method", rejected, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(PublishScript(c.answers));
    PublishMux mux;
    RecordingSink* sink = new RecordingSink;
    DWORD key = 0;
    EXPECT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), c.expected);
    // On failure the caller gets 0 although key 2 was used, so the lines below address the record
    // by its number.
    EXPECT_EQ(key, c.expected == S_OK ? 2u : 0u);
    // The record stays, also after a failure; the key is used up either way.
    EXPECT_TRUE(PublisherOf(mux).has_record(2));
    DWORD cookie = 0;
    EXPECT_EQ(mux.plc->Advise(2, sink, &cookie), S_OK);
    // The rejected record accepts a sink like any other, but there is no connection to end, hence
    // S_FALSE.
    EXPECT_EQ(mux.plc->Disconnect(2), c.expected == S_OK ? S_OK : S_FALSE);
    DWORD next = 0;
    // Meets the same script, so after a rejection it is rejected again and leaves its output at 0.
    // That is why record 3 is looked up by number too.
    mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &next);
    EXPECT_TRUE(PublisherOf(mux).has_record(3));
    mux.plc->Disconnect(3);
    sink->Release();
  }
}

// Keys 2 and 3, 2 disconnected, a new connect: key 4, and record 2 leaves the table with
// its sinks released.
TEST(Publishing, AnIdleRecordIsCollectedWithItsSinks) {
  // One server per connection, so that ending the first does not disturb the others.
  ScriptedServer a(PublishScript(Answers{})), b(PublishScript(Answers{})), c(PublishScript(Answers{}));
  PublishMux mux;
  DWORD k2 = 0, k3 = 0, k4 = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(a.port()).c_str(), "", nullptr, 0, &k2), S_OK);
  ASSERT_EQ(mux.plc->Connect(UrlOf(b.port()).c_str(), "", nullptr, 0, &k3), S_OK);
  RecordingSink* sink = new RecordingSink;
  DWORD cookie = 0;
  ASSERT_EQ(mux.plc->Advise(k2, sink, &cookie), S_OK);
  // One reference is the test's own, the other is held by record 2.
  EXPECT_EQ(sink->refs(), 2u);
  EXPECT_EQ(mux.plc->Disconnect(k2), S_OK);
  EXPECT_TRUE(PublisherOf(mux).has_record(k2));  // kept until a later connect collects it
  ASSERT_EQ(mux.plc->Connect(UrlOf(c.port()).c_str(), "", nullptr, 0, &k4), S_OK);
  EXPECT_EQ(std::vector<DWORD>({k2, k3, k4}), std::vector<DWORD>({2, 3, 4}));
  EXPECT_FALSE(PublisherOf(mux).has_record(2));
  // The test did not call Unadvise: collecting the record released the sink.
  EXPECT_EQ(sink->refs(), 1u);
  // Reported once, for the disconnect; collecting the record later adds no second report.
  EXPECT_EQ(sink->Count("net NetConnection.Connect.Closed"), 1);
  // S_OK shows that record 3 was still connected, so the collection took only the idle one.
  EXPECT_EQ(mux.plc->Disconnect(k3), S_OK);
  EXPECT_EQ(mux.plc->Disconnect(k4), S_OK);
  sink->Release();
}

// A server call on the connection and a data message on the stream reach the sinks; a
// connection the server drops is reported while the record stays connected.
TEST(Publishing, ServerCallsDataAndLossReachTheSinks) {
  ScriptedServer server(PublishScript(Answers{}));
  PublishMux mux;
  DWORD key = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), S_OK);
  RecordingSink* sink = new RecordingSink;
  DWORD cookie = 0;
  ASSERT_EQ(mux.plc->Advise(key, sink, &cookie), S_OK);
  ASSERT_EQ(mux.plc->Publish(key, L"s", 0), S_OK);
  // Sent without a stream number, so it counts as a call on the connection and is recorded as
  // "call".
  server.SendCommand("onPLPublish", 0, {vtl::rtmp::AmfValue::String("x")});
  vtl::rtmp::AmfCommand data;
  data.SetName("onTextData");
  data.AddArgument(vtl::rtmp::AmfValue::String("hello"));
  vtl::rtmp::MessagePtr m = data.BuildData();
  // Stream 1 is the one the script returned for "createStream". This makes the message data of the
  // published stream, recorded as "data".
  m->stream_id = 1;
  server.Send(std::move(m));
  // Both messages must have reached the sink before the drop below, which could otherwise overtake
  // them.
  EXPECT_TRUE(sink->WaitFor("call onPLPublish"));
  EXPECT_TRUE(sink->WaitFor("data onTextData"));
  server.Drop();
  EXPECT_TRUE(sink->WaitFor("net NetConnection.Connect.Closed"));
  // Every line so far, including the loss, must carry the key that Connect returned.
  for (LONG k : sink->keys()) EXPECT_EQ(k, 2);
  // Still accepted after the loss because the record exists; an unknown key gives E_UNEXPECTED.
  // The length is passed separately since the data contains a zero byte.
  EXPECT_EQ(mux.plc->SendScriptData(key, reinterpret_cast<const BYTE*>("\x02\x00\x01x"), 4), S_OK);
  // The stream of a lost connection is given up at once: no answer can come.
  const auto t0 = std::chrono::steady_clock::now();
  // S_OK, not S_FALSE: losing the connection did not by itself mark the record as disconnected.
  EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
  // Stays under the answer limit of 5000 that the harness sets, so waiting for a reply would fail
  // the check.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  sink->Release();
}

// The key-less sink of the primary server, advised on the pin's connection point.
class PrimaryEvents final : public Counted<IPlcConfigEvents> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPlcConfigEvents) {
      *ppv = static_cast<IPlcConfigEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // No message type is recorded here, so all sends would look alike; the test that uses this sink
  // pushes no media.
  HRESULT OnSendMessage(double, LONG, ULONG) override { return Add("send"); }
  HRESULT OnMessageSent(double) override { return Add("sent"); }
  HRESULT OnNetworkStatus(const char* code, const char*, const char*, const char*) override {
    return Add(std::string("net ") + code);
  }
  HRESULT OnStreamStatus(const char* code, const char*, const char*, const char*) override {
    return Add(std::string("stream ") + code);
  }
  HRESULT OnNetworkCommand(const char* m, const BYTE*, ULONG, ICallReply*) override {
    return Add(std::string("call ") + m);
  }
  HRESULT OnStreamCommand(const char* m, const BYTE*, ULONG, ICallReply*) override {
    return Add(std::string("command ") + m);
  }
  HRESULT OnStreamData(const char* h, const BYTE*, ULONG) override { return Add(std::string("data ") + h); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }

 private:
  // Nothing waits on this sink, so storing under the lock is enough. The lines keep the order in
  // which the reports came.
  HRESULT Add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(line);
    return S_OK;
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(Publishing, PrimaryInterfaceUsesKeyOneAndReportsOnItsEventsPoint) {
  ScriptedServer server(PublishScript(Answers{}));
  PublishMux mux;
  ComPtr<IPlcConfig> primary;
  ASSERT_EQ(mux.stream->QueryInterface(IID_IPlcConfig, primary.put_void()), S_OK);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(mux.stream->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IPlcConfigEvents, point.put()), S_OK);
  PrimaryEvents* events = new PrimaryEvents;
  DWORD cookie = 0;
  // The primary server has no key to wait for, so its sink can be advised before Connect and also
  // sees the connection's success status.
  ASSERT_EQ(point->Advise(events, &cookie), S_OK);
  ASSERT_EQ(primary->Connect(UrlOf(server.port()).c_str(), nullptr, 0), S_OK);
  EXPECT_TRUE(PublisherOf(mux).has_record(1));
  // Refused while the first connection is up, and without a report: the list below has no line for
  // it.
  EXPECT_EQ(primary->Connect(UrlOf(server.port()).c_str(), nullptr, 0), E_FAIL);  // in use
  EXPECT_EQ(primary->Publish(L"one", 0), S_OK);
  BOOL publishing = FALSE;
  EXPECT_EQ(primary->IsPublishing(&publishing), S_OK);
  EXPECT_TRUE(publishing);
  EXPECT_EQ(primary->Unpublish(), S_OK);
  EXPECT_EQ(primary->Disconnect(), S_OK);
  EXPECT_EQ(primary->Disconnect(), S_FALSE);
  // The complete list in order. The refused Connect and the second Disconnect add nothing, and
  // "stream Success" comes before the server's own start of the publication.
  const std::vector<std::string> expected = {"net NetConnection.Connect.Success", "stream Success",
                                             "stream NetStream.Publish.Start", "stream NetStream.Unpublish.Success",
                                             "net NetConnection.Connect.Closed"};
  // Compared without waiting, which relies on each report being delivered before the control call
  // that caused it returns.
  EXPECT_EQ(events->Lines(), expected);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  events->Release();
  // The second interface's keys start after it.
  DWORD key = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), S_OK);
  EXPECT_EQ(key, 2u);
  EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
}

// The queries of the auto-adjust thread take no filter mutex: a query and a publish that
// waits for its answer do not wait for each other.
TEST(Publishing, StreamQueriesRunWhileAPublishWaitsForItsAnswer) {
  Answers a;
  a.publish_level = "";  // "publish" is never answered
  ScriptedServer server(PublishScript(a));
  PublishMux mux;
  // Long enough for the queries below to run while the publish is still waiting, short enough to
  // let it run out.
  PublisherOf(mux).set_answer_timeout_ms(1500);
  DWORD key = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), S_OK);
  // Publish blocks until its time-out, so it needs its own thread; its result is checked there.
  std::thread t([&] { EXPECT_EQ(mux.plc->Publish(key, L"s", 0), HRESULT_FROM_WIN32(WAIT_TIMEOUT)); });
  // Once the server has seen the command, the other thread is past sending it and waiting for the
  // answer.
  ASSERT_TRUE(server.WaitForCommand("publish"));
  uint32_t v = 5;
  // The publication is unconfirmed, so the key does not count as publishing yet; the preset 5 must
  // still be replaced by 0.
  EXPECT_EQ(mux.plc->GetDroppedFrames(key, &v), E_FAIL);  // not publishing
  EXPECT_EQ(v, 0u);
  ULONG bitrate = 1;
  ComPtr<IZktMuxStatistics> stats;
  ASSERT_EQ(mux.stream->QueryInterface(IID_IZktMuxStatistics, stats.put_void()), S_OK);
  // A second interface of the same pin, asked during the same wait, has to answer as well.
  EXPECT_EQ(stats->GetAudioBitrate(&bitrate), S_OK);
  // Joined before the disconnect, so that the publish ends by its time-out and not by losing its
  // connection.
  t.join();
  EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
}

// A server that starts publishing after the session began gets the codec configuration again
// when the resend is asked for; the file keeps its single copy.
TEST(Publishing, ResendAfterPublishGivesTheConfigurationToTheServersOnly) {
  ScriptedServer server(PublishScript(Answers{}));
  PublishMux mux;
  const BYTE asc[2] = {0x12, 0x10};
  ComPtr<IZktAacConfig> aac;
  ASSERT_EQ(mux.stream->QueryInterface(IID_IZktAacConfig, aac.put_void()), S_OK);
  // Given before the pin is connected, so the configuration is known when the session starts.
  ASSERT_EQ(aac->SetAudioSpecificConfig(asc, 2), S_OK);
  ASSERT_EQ(mux.ConnectAudio(AudioType(MEDIASUBTYPE_AAC, 0xFF, 44100, 16, 2)), S_OK);
  ASSERT_EQ(mux.ConnectFile(), S_OK);
  ASSERT_EQ(mux.filter->Run(0), S_OK);
  Pusher ap(mux.audio.get(), 4096, 2);
  const BYTE frame[20] = {0x21};
  // Pushed while no server exists, so this frame and the configuration before it go to the file
  // alone.
  ASSERT_EQ(ap.Push(frame, sizeof frame, 0, 1, true), S_OK);
  DWORD key = 0;
  ASSERT_EQ(mux.plc->Connect(UrlOf(server.port()).c_str(), "", nullptr, 0, &key), S_OK);
  // Asked for before the publication exists. The request is kept, and the next audio frame carries
  // it out.
  ASSERT_EQ(mux.plc->ResendCodecConfig(), S_OK);
  ASSERT_EQ(mux.plc->Publish(key, L"late", 0), S_OK);
  // Starts 23.22 ms after the first, the length of 1024 samples at 44100 Hz. The server should get
  // two audio messages from this one push: the configuration, then the frame.
  ASSERT_EQ(ap.Push(frame, sizeof frame, 232200, 232201, true), S_OK);
  ASSERT_TRUE(server.WaitFor([](const std::vector<vtl::rtmp::RtmpMessage>& v) {
    int n = 0;
    for (auto& m : v) n += m.type == 8;
    return n == 2;
  }));
  // Two leading bytes and then the two configuration bytes set above, 0x12 and 0x10.
  const std::vector<uint8_t> header = {0xAF, 0x00, 0x12, 0x10};
  EXPECT_EQ(MediaBodies(server, 8).front(), header);
  // Stopped before the file's bytes are read, so the session is no longer writing to them.
  ASSERT_EQ(mux.filter->Stop(), S_OK);
  int headers = 0;
  // Looks for the same body among the file's audio tags. A resend that also went to the file would
  // make the count 2.
  for (const Tag& t : ReadTags(mux.sink->bytes)) headers += t.type == 8 && t.body == header;
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(mux.plc->Disconnect(key), S_OK);
}

}  // namespace
