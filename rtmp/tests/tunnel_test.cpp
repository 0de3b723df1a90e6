/*
 * Checks RTMP carried inside HTTP requests, with a tunnel server between the client and a scripted
 * RTMP backend. Some tests run whole connections and judge them by status codes and by the request
 * paths the tunnel saw; others drive a bare RtmptClient that opens a session, posts a request and
 * reads the reply. The proxy test works through environment variables, which the whole process
 * shares.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "rtmp/connection.h"
#include "rtmp/rtmpt.h"
#include "rtmp_testing/scripted_server.h"
#include "rtmp_testing/test_sinks.h"
#include "rtmp_testing/tunnel_server.h"
#include "vtl_testing/wait.h"

using namespace vtl::rtmp;
using namespace rtmp_test;
using namespace std::chrono_literals;

namespace {

// The createStream result repeats the request's transaction number, which ties the reply to its
// call. It hands out stream 1, and the publish status goes out on stream 1 to match.
void AcceptAll(ScriptedServer& s, const RtmpMessage& m) {
  const std::string name = ScriptedServer::CommandName(m);
  if (name == "connect") s.AcceptConnect();
  if (name == "createStream") s.SendCommand("_result", ScriptedServer::CommandTxn(m), {AmfValue::Number(1)});
  if (name == "publish") s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Publish.Start")}, 1);
}

std::string TunnelUrl(int port) { return "rtmpt://127.0.0.1:" + std::to_string(port) + "/live"; }

}  // namespace

TEST(Tunnel, PublishesThroughTheTunnel) {
  ScriptedServer backend(AcceptAll);
  TunnelServer tunnel(backend.port());
  StreamSink ss;
  ConnSink sink;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &sink);
  OwnedConnection owned_c(c);
  c->Connect(TunnelUrl(tunnel.port()).c_str(), nullptr, 0);
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen();
  ss.Follow(sink);
  INetStream* s = c->CreateStream(&ss);
  s->Publish("t", "live");
  ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen();
  std::vector<uint8_t> frame(3000, 0x27);
  for (uint32_t t = 0; t < 20; ++t) s->SendMessage(t * 40, kMsgVideo, frame.data(), uint32_t(frame.size()));
  ASSERT_TRUE(backend.WaitFor([](const std::vector<RtmpMessage>& v) {
    int n = 0;
    for (const auto& m : v) n += m.type == kMsgVideo;
    return n == 20;
  }));
  // The connection has to end before the paths are read, as the last path checked is its close
  // request.
  owned_c.reset();
  const auto paths = tunnel.paths();
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/open/1");
  // Requests carry the session id and a sequence number from 0 in the order sent.
  for (size_t i = 1; i < paths.size(); ++i) {
    // Numbering starts after the open request, so paths[1] must end in /S1x/0 and paths[2] in
    // /S1x/1.
    const std::string tail = "/S1x/" + std::to_string(i - 1);
    EXPECT_EQ(paths[i].compare(paths[i].size() - tail.size(), tail.size(), tail), 0) << paths[i];
  }
  bool sent = false;
  for (const auto& p : paths) sent = sent || p.rfind("/send/S1x/", 0) == 0;
  EXPECT_TRUE(sent);
  EXPECT_EQ(paths.back().rfind("/close/S1x/", 0), 0u);
}

// In the accepted rows the interval is 16 ms for each step above 1: byte 9 gives 8 * 16 = 128.
// Byte 2 is refused and ends the read with -1.
TEST(Tunnel, PollByteSetsTheInterval) {
  struct Case {
    int byte;
    int interval;  // -1: the reply ends the connection
  } cases[] = {{1, 0}, {3, 32}, {9, 128}, {33, 512}, {2, -1}};
  ScriptedServer backend(nullptr, /*handshake=*/false);
  for (const auto& k : cases) {
    TunnelServer tunnel(backend.port());
    tunnel.poll_byte = k.byte;
    RtmptClient client(nullptr);
    ASSERT_TRUE(client.Open("127.0.0.1", tunnel.port(), false));
    const uint8_t zero = 0;
    ASSERT_EQ(client.Request("/idle", &zero, 1), 1);
    {
      // After a valid poll byte the read goes on waiting, since no payload follows; a read that
      // has returned therefore means an error. The block ends the reader before the client is
      // closed.
      PollReader reader(client);
      EXPECT_TRUE(reader.WaitReplyTakenOrReadEnded()) << k.byte;
      if (k.interval >= 0) {
        EXPECT_FALSE(reader.returned()) << k.byte << ": the read ended with " << reader.result();
        EXPECT_EQ(client.poll_interval_ms(), uint32_t(k.interval)) << k.byte;
      } else {
        EXPECT_TRUE(reader.returned()) << k.byte << ": the reply was taken as a poll byte";
        EXPECT_EQ(reader.result(), -1) << k.byte;
      }
    }
    client.Close();
  }
}

// The line feed ends the id and is not part of it. 31 characters and a line feed pass; 32
// characters without one fail, as does an empty id.
TEST(Tunnel, SessionIdReplies) {
  ScriptedServer backend(nullptr, false);
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {std::string(31, 'a') + "\n", true},
      {std::string(32, 'a'), false},
      {"\n", false},
      {"abc", false},  // reply ends before the line feed
  };
  for (const auto& k : cases) {
    TunnelServer tunnel(backend.port());
    tunnel.session_reply = k.reply;
    RtmptClient client(nullptr);
    EXPECT_EQ(client.Open("127.0.0.1", tunnel.port(), false), k.ok) << k.reply;
    if (k.ok) {
      EXPECT_EQ(client.session(), std::string(31, 'a'));
    }
  }
  RtmptClient refused(nullptr);
  EXPECT_FALSE(refused.Open("127.0.0.1", ClosedPort(), false));
  EXPECT_EQ(refused.Request("/send", nullptr, 0), -1);  // no session
}

TEST(Tunnel, FailedSendIsAFailure) {
  ScriptedServer backend(AcceptAll);
  TunnelServer tunnel(backend.port());
  ConnSink sink;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &sink);
  OwnedConnection owned_c(c);
  c->Connect(TunnelUrl(tunnel.port()).c_str(), nullptr, 0);
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen();
  // Set only once the connection is up, so that the failure hits a later send and shows as Closed,
  // not as a failed connect.
  tunnel.fail_send = true;
  c->Call("anything", nullptr, 0, nullptr);
  EXPECT_TRUE(sink.WaitCode("NetConnection.Connect.Closed")) << sink.Seen();
  EXPECT_FALSE(c->IsConnected());
  owned_c.reset();
}

TEST(Tunnel, HonoursHttpProxyAndNoProxy) {
  ScriptedServer backend(AcceptAll);
  TunnelServer proxy(backend.port());  // serves absolute-form requests like a proxy
  const int unreachable = ClosedPort();
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port()) + "/").c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  {
    ConnSink sink;
    INetConnection* c = nullptr;
    CreateNetConnection(&c, &sink);
    // Nothing listens on the target port, so success proves that the requests went to the proxy.
    c->Connect(TunnelUrl(unreachable).c_str(), nullptr, 0);
    EXPECT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen();
    DestroyNetConnection(c);
    const auto paths = proxy.paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0], "http://127.0.0.1:" + std::to_string(unreachable) + "/open/1");
  }
  EXPECT_EQ(ProxyFor("media.example.com").port, proxy.port());
  // The blank after a comma is skipped, and an entry with a leading dot covers hosts below that
  // domain. ProxyFor must follow the change at once, so it cannot keep an earlier answer.
  setenv("no_proxy", "localhost, .example.com,127.0.0.1", 1);
  EXPECT_TRUE(ProxyFor("127.0.0.1").host.empty());
  EXPECT_TRUE(ProxyFor("media.example.com").host.empty());
  EXPECT_FALSE(ProxyFor("example.org").host.empty());
  unsetenv("no_proxy");
  unsetenv("http_proxy");
  EXPECT_TRUE(ProxyFor("example.org").host.empty());
}

TEST(Tunnel, SecureTunnelRefusesAPlainServer) {
  // TLS towards a server that speaks plain HTTP fails the handshake: a clean failure.
  ScriptedServer backend(AcceptAll);
  TunnelServer tunnel(backend.port());
  ConnSink sink;
  EngineOptions o;
  o.connect_timeout_ms = 500;
  // Built directly rather than by CreateNetConnection in order to pass the short time-out.
  INetConnection* c = new NetConnection(&sink, o);
  c->Connect(("rtmps://127.0.0.1:" + std::to_string(tunnel.port()) + "/live").c_str(), nullptr, 0);
  EXPECT_TRUE(sink.WaitCode("NetConnection.Connect.Failed")) << sink.Seen();
  DestroyNetConnection(c);
}
