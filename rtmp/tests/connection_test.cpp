#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "rtmp/clock.h"
#include "rtmp/connection.h"
#include "rtmp_testing/scripted_server.h"
#include "rtmp_testing/test_sinks.h"
#include "vtl_testing/wait.h"

using namespace vtl::rtmp;
using namespace rtmp_test;
using namespace std::chrono_literals;

namespace {

std::string Url(int port, const std::string& path = "/live") {
  return "rtmp://127.0.0.1:" + std::to_string(port) + path;
}

struct Fixture {
  explicit Fixture(ScriptedServer::Script script, EngineOptions opts = EngineOptions())
      : server(std::move(script)), conn(new NetConnection(&sink, opts)) {}
  ~Fixture() { DestroyNetConnection(conn); }
  // Connects; fails at once when the connection fails or closes instead.
  ::testing::AssertionResult ConnectAndWait() {
    conn->Connect(Url(server.port()).c_str(), nullptr, 0);
    if (sink.WaitCode("NetConnection.Connect.Success")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not connected; " << sink.Seen();
  }
  // A stream of this connection, whose waits end also when the connection ends.
  INetStream* CreateStream(StreamSink* stream_sink) {
    stream_sink->Follow(sink);
    return conn->CreateStream(stream_sink);
  }
  ConnSink sink;
  ScriptedServer server;
  NetConnection* conn;
};

}  // namespace

TEST(NetConnection, FactoryAndProperties) {
  INetConnection* out = reinterpret_cast<INetConnection*>(1);
  EXPECT_EQ(CreateNetConnection(&out, nullptr), nullptr);
  EXPECT_EQ(out, nullptr);
  ConnSink sink;
  INetConnection* c = CreateNetConnection(&out, &sink);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(out, c);
  EXPECT_FALSE(c->Call("x", nullptr, 0, nullptr));  // not connected: nothing sent
  uint32_t size = 99;
  EXPECT_FALSE(c->GetUrl(nullptr, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(c->SetProperty(nullptr, "v"));
  EXPECT_TRUE(c->SetProperty("ZEKTVER", "X"));
  auto* nc = static_cast<NetConnection*>(c);
  ASSERT_EQ(nc->properties().size(), 1u);
  EXPECT_EQ(nc->properties()[0].first, "ZEKTVER");
  EXPECT_EQ(nc->properties()[0].second, "X (compatible; PLMc/0.9)");
  EXPECT_FALSE(c->Reserved(1, 2, 3));
  DestroyNetConnection(c);
  DestroyNetConnection(nullptr);
}

TEST(NetConnection, ConnectCommandGoldenBytes) {
  Fixture f(nullptr);
  f.conn->SetAudioCodecs(0);
  f.conn->SetVideoCodecs(-3);
  const std::string url = Url(f.server.port(), "/app/inst");
  f.conn->Connect(url.c_str(), nullptr, 0);
  ASSERT_TRUE(f.server.WaitForCommand("connect"));
  const RtmpMessage m = f.server.Received()[0];
  EXPECT_EQ(m.stream_id, 0u);
  AmfBuffer b;
  b.InitWrite();
  b.WriteStringValue("connect");
  b.WriteNumberValue(1);
  b.WriteByte(kAmfObject);
  auto prop = [&](const char* n, const std::string& v) {
    b.WriteText(n, 2);
    b.WriteStringValue(v);
  };
  prop("app", "app/inst");
  prop("tcUrl", url);
  prop("brzUrl", url);
  prop("type", "nonprivate");
  prop("zektVer", "PLMc/0.9 (compatible; PLMc/0.9)");
  b.WriteU16(0);
  b.WriteByte(kAmfObjectEnd);
  EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()),
            std::string(reinterpret_cast<const char*>(b.bytes()), b.size()));
}

TEST(NetConnection, ConnectCallsAndServerCalls) {
  Fixture f([](ScriptedServer& s, const RtmpMessage& m) {
    const std::string name = ScriptedServer::CommandName(m);
    if (name == "connect") {
      s.AcceptConnect();
      // Server calls: one without transaction id, two that want an answer.
      s.SendCommand("onPing", 0, {AmfValue::Number(7)});
      s.SendCommand("askResult", 5, {AmfValue::Number(8)});
      s.SendCommand("askError", 6, {});
    } else if (name == "myCall") {
      const double id = ScriptedServer::CommandTxn(m);
      s.SendCommand("_result", id, {AmfValue::Number(1)});
      s.SendCommand("_result", id, {AmfValue::Number(2)});  // a second answer is ignored
    } else if (name == "failing") {
      s.SendCommand("_error", ScriptedServer::CommandTxn(m), {ScriptedServer::Status("error", "Call.Failed", "no")});
    }
  });
  f.conn->SetAudioCodecs(0x0FFF);
  f.sink.on_call = [](const char* method, ICallReply* reply) {
    const std::string name = method;
    if (name != "askResult" && name != "askError") return;
    // Only a call without a transaction id comes without a reply object: an id read wrongly
    // (the server's numbers misencoded) must fail here, not crash the test.
    if (!reply) {
      ADD_FAILURE() << name << " came without a reply object: its transaction id was read as 0";
      return;
    }
    if (name == "askResult") {
      const uint8_t v[] = {5};
      reply->SetResult(v, 1);
    } else {
      reply->SetError("error", "E.Code", "", nullptr);
    }
  };
  ASSERT_TRUE(f.ConnectAndWait());
  EXPECT_TRUE(f.conn->IsConnected());
  const auto st = f.sink.statuses()[0];
  EXPECT_EQ(st, (Status{"NetConnection.Connect.Success", "status", "ok", "<null>"}));

  // GetUrl: too small gives the needed size.
  const std::string url = Url(f.server.port());
  uint32_t size = 0;
  EXPECT_FALSE(f.conn->GetUrl(nullptr, &size));
  EXPECT_EQ(size, url.size() + 1);
  std::vector<char> buf(size);
  EXPECT_TRUE(f.conn->GetUrl(buf.data(), &size));
  EXPECT_STREQ(buf.data(), url.c_str());

  // Replies to the server's calls.
  ASSERT_TRUE(f.server.WaitFor([](const std::vector<RtmpMessage>& v) {
    int answers = 0;
    for (const auto& m : v) {
      const std::string n = ScriptedServer::CommandName(m);
      answers += n == "_result" || n == "_error";
    }
    return answers == 2;
  }));
  const std::vector<bool> had = f.sink.HadReply();
  ASSERT_EQ(had.size(), 3u);
  EXPECT_FALSE(had[0]);  // transaction id 0: no reply object
  EXPECT_TRUE(had[1]);
  for (const auto& m : f.server.Received()) {
    const std::string n = ScriptedServer::CommandName(m);
    if (n == "_result") {
      EXPECT_EQ(ScriptedServer::CommandTxn(m), 5);
      EXPECT_EQ(m.payload.back(), 5);  // the raw result bytes after the null object
    } else if (n == "_error") {
      EXPECT_EQ(ScriptedServer::CommandTxn(m), 6);
      AmfCodec c;
      c.InitRead(m.data(), m.length());
      AmfValue v[4];
      for (auto& x : v) c.Value(x);
      ASSERT_EQ(v[3].kind(), kAmfObject);
      EXPECT_EQ(v[3].Get("code")->text(), "E.Code");
      EXPECT_EQ(v[3].Get("description"), nullptr);
      ASSERT_NE(v[3].Get("details"), nullptr);
    }
  }

  // Calls with handlers: the first gets transaction id 2; a second answer is ignored.
  Handler h, e;
  EXPECT_TRUE(f.conn->Call("myCall", nullptr, 0, &h));
  EXPECT_TRUE(f.conn->Call("failing", nullptr, 0, &e));
  EXPECT_TRUE(f.conn->Call("noHandler", nullptr, 0, nullptr));
  ASSERT_TRUE(f.server.WaitForCommand("noHandler"));
  ASSERT_TRUE(h.WaitAnswer()) << "no answer to myCall";
  ASSERT_TRUE(e.WaitAnswer()) << "no answer to failing";
  std::this_thread::sleep_for(100ms);  // room for the ignored second answer
  EXPECT_EQ(h.results.load(), 1);
  EXPECT_EQ(e.errors.load(), 1);
  EXPECT_EQ(e.error(), (Status{"Call.Failed", "error", "no", ""}));
  for (const auto& m : f.server.Received()) {
    const std::string n = ScriptedServer::CommandName(m);
    if (n == "myCall") {
      EXPECT_EQ(ScriptedServer::CommandTxn(m), 2);
    }
    if (n == "noHandler") {
      EXPECT_EQ(ScriptedServer::CommandTxn(m), 0);
    }
    if (n == "connect") {
      AmfCodec c;
      c.InitRead(m.data(), m.length());
      AmfValue v[3];
      for (auto& x : v) c.Value(x);
      ASSERT_NE(v[2].Get("audioCodecs"), nullptr);
      EXPECT_EQ(v[2].Get("audioCodecs")->number(), 0x0FFF);
      EXPECT_EQ(v[2].Get("videoCodecs"), nullptr);
    }
  }
}

TEST(NetStream, PublishHeldUntilStreamIdThenMediaFlows) {
  StreamSink ss;  // outlives the connection: a sink call may be in flight until it stops
  // The server answers "createStream" only once both publishes are made, so the first
  // one is still held (not yet sent) when the second replaces it, however loaded the
  // machine is.
  std::atomic<bool> answer{false};
  Fixture f([&answer](ScriptedServer& srv, const RtmpMessage& m) {
    if (ScriptedServer::CommandName(m) == "createStream") vtl::testing::WaitUntil([&answer] { return answer.load(); });
    PublishingScript(srv, m);
  });
  ASSERT_TRUE(f.ConnectAndWait());
  INetStream* s = f.CreateStream(&ss);
  EXPECT_TRUE(s->SendMessage(0, kMsgAudio, reinterpret_cast<const uint8_t*>("x"), 1));  // not publishing: dropped
  EXPECT_TRUE(s->Publish("first", "live"));
  EXPECT_TRUE(s->Publish("cam", "live"));  // replaces the held one
  EXPECT_FALSE(s->Publish("", "live"));
  answer = true;
  ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen();
  EXPECT_EQ(ss.statuses()[0], (Status{"Success", "status", "StreamCreated", ""}));
  s->SetBufferTime(2.5);
  EXPECT_DOUBLE_EQ(s->GetBufferTime(), 2.5);
  const uint8_t audio[] = {0x2F, 1, 2, 3};
  const uint8_t video[] = {0x17, 1, 0, 0, 0, 9, 9};
  s->SendMessage(0, kMsgVideo, video, sizeof video);
  for (int i = 0; i < 5; ++i) s->SendMessage(23.9 * i, kMsgAudio, audio, sizeof audio);
  s->SendMessage(5000000000.0, kMsgVideo, video, sizeof video);  // beyond 32 bits: wraps, no UB
  const uint8_t meta[] = {2, 0, 1, 'x'};
  EXPECT_TRUE(s->SendDataMessage("onMetaData", meta, sizeof meta));
  ASSERT_TRUE(f.server.WaitFor([](const std::vector<RtmpMessage>& v) {
    int media = 0;
    for (const auto& m : v) media += m.type == kMsgAudio || m.type == kMsgVideo || m.type == kMsgData;
    return media == 8;
  }));
  // Media messages written out come back to the connection's pool for the next ones.
  EXPECT_GT(f.conn->core()->engine().pool().size(), 0u);
  int publishes = 0, audio_seen = 0;
  bool set_buffer = false;
  for (const auto& m : f.server.Received()) {
    const std::string n = ScriptedServer::CommandName(m);
    if (n == "publish") {
      ++publishes;
      EXPECT_EQ(m.stream_id, 1u);
      AmfCodec c;
      c.InitRead(m.data(), m.length());
      AmfValue v[5];
      for (auto& x : v) c.Value(x);
      EXPECT_EQ(v[3].text(), "cam");
      EXPECT_EQ(v[4].text(), "live");
    }
    if (m.type == kMsgAudio) {
      EXPECT_EQ(m.timestamp, uint32_t(23.9 * audio_seen));
      EXPECT_EQ(m.stream_id, 1u);
      ++audio_seen;
    }
    if (m.type == kMsgVideo && m.timestamp != 0) {
      EXPECT_EQ(m.timestamp, uint32_t(5000000000ull & 0xFFFFFFFF));
    }
    if (m.type == kMsgData) {
      EXPECT_EQ(ScriptedServer::CommandName(m), "onMetaData");
    }
    if (m.type == kMsgUserControl && m.length() == 10 && m.data()[1] == 3) set_buffer = true;
  }
  EXPECT_EQ(publishes, 1);
  EXPECT_TRUE(set_buffer);
  EXPECT_TRUE(s->Close());
  ASSERT_TRUE(f.server.WaitForCommand("closeStream"));
  EXPECT_TRUE(f.conn->DeleteStream(s));
  EXPECT_FALSE(f.conn->DeleteStream(s));
  ASSERT_TRUE(f.server.WaitForCommand("deleteStream"));
}

TEST(NetStream, LateCreateStreamAnswerAfterDelete) {
  StreamSink ss;  // outlives the connection: a sink call may be in flight until it stops
  // The server answers "createStream" only after the client deleted the stream: the
  // answer must find no stream (and no freed handler).
  std::atomic<double> txn{0};
  Fixture f([&](ScriptedServer& s, const RtmpMessage& m) {
    const std::string name = ScriptedServer::CommandName(m);
    if (name == "connect") s.AcceptConnect();
    if (name == "createStream") txn = ScriptedServer::CommandTxn(m);
    if (name == "deleteStream") s.SendCommand("_result", txn, {AmfValue::Number(1)});
  });
  ASSERT_TRUE(f.ConnectAndWait());
  INetStream* s = f.CreateStream(&ss);
  s->Publish("x", "live");
  ASSERT_TRUE(f.server.WaitForCommand("createStream"));
  EXPECT_TRUE(f.conn->DeleteStream(s));
  ASSERT_TRUE(f.server.WaitForCommand("deleteStream"));
  std::this_thread::sleep_for(200ms);  // room for a status that must not come
  EXPECT_TRUE(ss.statuses().empty());
  // A deleted stream that never got an id sends deleteStream with 0.
  for (const auto& m : f.server.Received()) {
    if (ScriptedServer::CommandName(m) != "deleteStream") continue;
    AmfCodec c;
    c.InitRead(m.data(), m.length());
    AmfValue v[4];
    for (auto& x : v) c.Value(x);
    EXPECT_EQ(v[3].number(), 0);
  }
}

TEST(NetStream, PlayFlagsAndRefusedCommands) {
  StreamSink ss;  // outlives the connection: a sink call may be in flight until it stops
  Fixture f(PublishingScript);
  ASSERT_TRUE(f.ConnectAndWait());
  INetStream* s = f.CreateStream(&ss);
  EXPECT_FALSE(s->Seek(1));  // idle
  s->SetBufferTime(3);       // idle: no effect
  EXPECT_EQ(s->GetBufferTime(), 0);
  EXPECT_TRUE(s->Play("clip", 0, -1, true, true));
  ASSERT_TRUE(f.server.WaitForCommand("play"));
  EXPECT_TRUE(s->Seek(1.5));
  EXPECT_TRUE(s->Pause(true));
  ASSERT_TRUE(f.server.WaitForCommand("pause"));
  EXPECT_FALSE(s->Publish("pub", "live"));  // playing -> closed, refused
  ASSERT_TRUE(f.server.WaitForCommand("closeStream"));
  for (const auto& m : f.server.Received()) {
    if (ScriptedServer::CommandName(m) != "play") continue;
    AmfCodec c;
    c.InitRead(m.data(), m.length());
    AmfValue v[7];
    for (auto& x : v) c.Value(x);
    EXPECT_EQ(v[6].number(), 3);
  }
  f.conn->DeleteStream(s);
}

TEST(NetStream, IncomingStreamMessagesReachTheSink) {
  StreamSink ss;  // outlives the connection: a sink call may be in flight until it stops
  Fixture f([](ScriptedServer& s, const RtmpMessage& m) {
    PublishingScript(s, m);
    if (ScriptedServer::CommandName(m) == "play") {
      auto a = MakeMessage(kMsgAudio, "\x2f\x01", 2, 40, 1);
      s.Send(std::move(a));
      AmfCommand d;
      d.SetName("onTextData");
      d.AddArgument(AmfValue::String("hi"));
      auto dm = d.BuildData();
      dm->stream_id = 1;
      s.Send(std::move(dm));
      AmfCommand st;
      st.SetName("onStatus");
      AmfValue code = AmfValue::Object();
      code.Append("code", AmfValue::String("NetStream.Play.Start"));
      st.AddArgument(code);
      auto sm = st.BuildData();
      sm->stream_id = 1;
      s.Send(std::move(sm));
      s.Send(MakeMessage(kMsgVideo, "\x17", 1, 80, 77));  // unknown stream: dropped
    }
  });
  ASSERT_TRUE(f.ConnectAndWait());
  INetStream* s = f.CreateStream(&ss);
  s->Play("clip", 0, -1, false, true);
  ASSERT_TRUE(ss.WaitCode("NetStream.Play.Start")) << ss.Seen();  // a data-message status carries only "code"
  ASSERT_TRUE(ss.WaitCode("media:8")) << ss.Seen();
  ASSERT_TRUE(ss.WaitCode("data:onTextData")) << ss.Seen();
  f.conn->DeleteStream(s);
}

TEST(NetConnection, SilentServerTimesOut) {
  ScriptedServer silent(nullptr, /*handshake=*/false);
  ConnSink sink;
  EngineOptions o;
  o.connect_timeout_ms = 300;
  auto* c = new NetConnection(&sink, o);
  OwnedConnection owned_c(c);
  const auto t0 = std::chrono::steady_clock::now();
  c->Connect(Url(silent.port()).c_str(), nullptr, 0);
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Failed")) << sink.Seen();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  const auto st = sink.statuses()[0];
  EXPECT_EQ(st[1], "error");
  EXPECT_EQ(st[3], "host:127.0.0.1 port:" + std::to_string(silent.port()));
  owned_c.reset();
  EXPECT_EQ(sink.Count("NetConnection.Connect.Closed"), 0);
}

TEST(NetConnection, PortFallbackAndFailureReport) {
  // A plain rtmp URL without port tries the main port, then two fall-back ports over
  // TCP, then the tunnel; the failure names the first port.
  ScriptedServer server(PublishingScript);
  EngineOptions o;
  o.tcp_port = ClosedPort();
  o.fallback_ports[0] = ClosedPort();
  o.fallback_ports[1] = server.port();
  o.tunnel_port = ClosedPort();
  {
    ConnSink sink;
    NetConnection c(&sink, o);
    c.Connect("rtmp://127.0.0.1/live", nullptr, 0);
    EXPECT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen();
    c.Close();
  }
  o.fallback_ports[1] = ClosedPort();
  {
    ConnSink sink;
    NetConnection c(&sink, o);
    c.Connect("rtmp://127.0.0.1/live", nullptr, 0);
    ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Failed")) << sink.Seen();
    EXPECT_EQ(sink.statuses()[0][3], "host:127.0.0.1 port:" + std::to_string(o.tcp_port));
  }
  {
    // An explicit port: only that port.
    ConnSink sink;
    NetConnection c(&sink, o);
    const int p = ClosedPort();
    c.Connect(("rtmp://127.0.0.1:" + std::to_string(p) + "/live").c_str(), nullptr, 0);
    ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Failed")) << sink.Seen();
    EXPECT_EQ(sink.statuses()[0][3], "host:127.0.0.1 port:" + std::to_string(p));
    EXPECT_EQ(server.accepted.load(), 1);
  }
}

TEST(NetConnection, ServerKilledMidStreamReportsClosed) {
  StreamSink ss;  // outlives the connection: a sink call may be in flight until it stops
  auto server = std::make_unique<ScriptedServer>(PublishingScript);
  ConnSink sink;
  auto* c = new NetConnection(&sink);
  OwnedConnection owned_c(c);
  c->Connect(Url(server->port()).c_str(), nullptr, 0);
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen();
  ss.Follow(sink);
  INetStream* s = c->CreateStream(&ss);
  s->Publish("x", "live");
  ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread feeder([&] {
    std::vector<uint8_t> frame(2000, 0x27);
    for (uint32_t t = 0; !stop; t += 40) {
      s->SendMessage(t, kMsgVideo, frame.data(), uint32_t(frame.size()));
      ++sent;
      std::this_thread::sleep_for(2ms);  // a camera's pace, compressed
    }
  });
  vtl::testing::WaitUntil([&] { return sent >= 20; });  // the stream is flowing
  server.reset();                                       // the server goes away
  EXPECT_TRUE(sink.WaitCode("NetConnection.Connect.Closed")) << sink.Seen();
  EXPECT_FALSE(c->IsConnected());
  stop = true;
  feeder.join();
  const auto t0 = std::chrono::steady_clock::now();
  owned_c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// The server lets the client send 4 kB/s only, so the stream's queue holds most of what was
// offered when the server closes the connection. Every video frame offered is then received by
// the server or counted as dropped: still queued at the close, or offered after it. A frame the
// socket had already taken when the server went away is lost without a trace.
TEST(NetStream, FramesQueuedOrOfferedAtTheCloseCountAsDropped) {
  StreamSink ss;  // outlives the connection: a sink call may be in flight until it stops
  // The pacing clock moves only when the test moves it: the allowance earned at the start's
  // bandwidth is spent before the frames come, so the frames go out at 4 kB/s.
  ManualClock clock;
  EngineOptions opts;
  opts.clock = &clock;
  Fixture f(
      [](ScriptedServer& srv, const RtmpMessage& m) {
        PublishingScript(srv, m);
        if (ScriptedServer::CommandName(m) == "publish") srv.SendControl(kMsgSetPeerBandwidth, {0, 0, 0x0F, 0xA0, 2});
      },
      opts);
  ASSERT_TRUE(f.ConnectAndWait());
  INetStream* s = f.CreateStream(&ss);
  s->Publish("x", "live");
  ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen();
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return f.conn->core()->engine().chunks().peer_bandwidth() == 4000; }));
  clock.Advance(1000);
  const std::vector<uint8_t> frame(1000, 0x27);
  const uint8_t audio[] = {0x2F, 1, 2, 3};
  uint32_t offered = 0;
  auto offer = [&] { return s->SendMessage(40.0 * offered++, kMsgVideo, frame.data(), uint32_t(frame.size())); };
  while (offered < 40) {
    ASSERT_TRUE(offer());
    s->SendMessage(40.0 * offered, kMsgAudio, audio, sizeof audio);
  }
  ASSERT_GT(s->GetBufferLength(nullptr), 0.5);
  // The pacing clock moves a millisecond per look, so the frames trickle out until the server
  // has two of them.
  ASSERT_TRUE(vtl::testing::WaitUntil([&] {
    clock.Advance(1);
    f.conn->core()->engine().Wake();
    const auto v = f.server.Received();
    return std::count_if(v.begin(), v.end(), [](const RtmpMessage& m) { return m.type == kMsgVideo; }) >= 2;
  }));
  EXPECT_EQ(s->GetDroppedFrames(), 0u);

  f.server.Drop();
  ASSERT_TRUE(f.sink.WaitCode("NetConnection.Connect.Closed")) << f.sink.Seen();
  const uint32_t at_close = s->GetDroppedFrames();
  EXPECT_GT(at_close, 0u);
  EXPECT_EQ(s->GetBufferLength(nullptr), 0.0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(offer());
    EXPECT_FALSE(s->SendMessage(40.0 * offered, kMsgAudio, audio, sizeof audio));
  }
  EXPECT_EQ(s->GetDroppedFrames(), at_close + 5);
  uint32_t received = 0;
  for (const auto& m : f.server.Received()) received += m.type == kMsgVideo;
  ASSERT_LE(received + s->GetDroppedFrames(), offered);
  EXPECT_LE(offered - received - s->GetDroppedFrames(), 2u)
      << offered << " offered, " << received << " received, " << s->GetDroppedFrames() << " counted";
}

TEST(NetConnection, CloseWhileMessagesArriveDoesNotDeadlock) {
  StreamSink ss;  // outlives the connection: a sink call may be in flight until it stops
  // The server floods the stream with media; the stream sink is slow. Close must not
  // wait for the receive thread while holding what that thread needs.
  std::atomic<bool> flood{false};
  Fixture f([&](ScriptedServer& s, const RtmpMessage& m) {
    PublishingScript(s, m);
    if (ScriptedServer::CommandName(m) == "play") flood = true;
  });
  ASSERT_TRUE(f.ConnectAndWait());
  ss.on_media = [] { std::this_thread::sleep_for(1ms); };
  INetStream* s = f.CreateStream(&ss);
  s->Play("clip", 0, -1, false, false);
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!flood && !done) std::this_thread::sleep_for(1ms);
    for (uint32_t t = 0; !done; t += 10) {
      f.server.Send(MakeMessage(kMsgAudio, "\x2f\x00\x00", 3, t, 1));
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(ss.WaitCode("media:8")) << ss.Seen();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.conn->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  done = true;
  pump.join();
  EXPECT_FALSE(f.conn->IsConnected());
}

TEST(NetConnection, ServerCloseCommandPingAndReconnect) {
  Fixture f([](ScriptedServer& s, const RtmpMessage& m) {
    const std::string name = ScriptedServer::CommandName(m);
    if (name == "connect") {
      s.AcceptConnect();
      s.SendControl(kMsgUserControl, {0, 6, 0, 0, 0x12, 0x34});  // ping request
    }
    if (name == "bye") s.SendCommand("close", 0, {});
  });
  ASSERT_TRUE(f.ConnectAndWait());
  ASSERT_TRUE(f.server.WaitFor([](const std::vector<RtmpMessage>& v) {
    for (const auto& m : v)
      if (m.type == kMsgUserControl && m.payload == std::vector<uint8_t>{0, 7, 0, 0, 0x12, 0x34}) return true;
    return false;
  }));
  f.conn->Call("bye", nullptr, 0, nullptr);
  ASSERT_TRUE(f.sink.WaitCode("NetConnection.Connect.Closed")) << f.sink.Seen();
  EXPECT_FALSE(f.conn->IsConnected());
  // The same object connects again with a fresh handshake and chunk state.
  f.conn->Connect(Url(f.server.port()).c_str(), nullptr, 0);
  vtl::testing::WaitUntil([&] { return f.sink.Count("NetConnection.Connect.Success") >= 2; });
  EXPECT_EQ(f.sink.Count("NetConnection.Connect.Success"), 2);
}

TEST(NetConnection, RejectedConnectAndHostileReplies) {
  Fixture f([](ScriptedServer& s, const RtmpMessage& m) {
    if (ScriptedServer::CommandName(m) != "connect") return;
    // Garbage command payloads first: wrong kinds, truncation, a huge strict array.
    s.Send(MakeMessage(kMsgCommand, "\x00\x01", 2));
    s.Send(MakeMessage(kMsgCommand, "\x02\x00\x10onSt", 7));
    s.Send(MakeMessage(kMsgCommand, "\x02\x00\x08onStatus\x0a\xff\xff\xff\xff\x05", 17));
    s.SendCommand("_error", 1, {ScriptedServer::Status("error", "NetConnection.Connect.Rejected", "denied")});
    s.Drop();
  });
  f.conn->Connect(Url(f.server.port()).c_str(), nullptr, 0);
  ASSERT_TRUE(f.sink.WaitCode("NetConnection.Connect.Closed")) << f.sink.Seen();
  EXPECT_FALSE(f.conn->IsConnected());
  const auto st = f.sink.statuses();
  bool rejected = false;
  for (const auto& s : st) rejected = rejected || (s[0] == "NetConnection.Connect.Rejected" && s[2] == "denied");
  EXPECT_TRUE(rejected) << f.sink.Seen();
}
