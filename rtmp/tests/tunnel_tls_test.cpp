// The tunnel over TLS (rtmps) end to end, through a TLS front end and through an HTTP
// proxy's CONNECT, and tunnel replies in chunked transfer coding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "rtmp/connection.h"
#include "rtmp/rtmpt.h"
#include "rtmp_testing/scripted_server.h"
#include "rtmp_testing/test_sinks.h"
#include "rtmp_testing/tls_peers.h"
#include "rtmp_testing/tunnel_server.h"
#include "vtl_testing/wait.h"

using namespace vtl::rtmp;
using namespace rtmp_test;

namespace {

// The client reads its trust store once per process, so every certificate the tests
// need is made up front: two trusted (one for the right address, one for another
// name) and one that nobody trusts.
struct Certificates : ::testing::Environment {
  std::unique_ptr<TestCertificate> good, wrong_name, untrusted;
  std::string trust_file;

  void SetUp() override {
    good = std::make_unique<TestCertificate>("IP:127.0.0.1,DNS:localhost");
    wrong_name = std::make_unique<TestCertificate>("DNS:other.example");
    untrusted = std::make_unique<TestCertificate>("IP:127.0.0.1,DNS:localhost");
    char tmpl[] = "/tmp/vtl-trust-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    trust_file = tmpl;
    std::ofstream(trust_file) << good->Pem() << wrong_name->Pem();
    setenv("SSL_CERT_FILE", trust_file.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override { std::remove(trust_file.c_str()); }
};

Certificates* g_certs = static_cast<Certificates*>(::testing::AddGlobalTestEnvironment(new Certificates));

void AcceptAll(ScriptedServer& s, const RtmpMessage& m) {
  const std::string name = ScriptedServer::CommandName(m);
  if (name == "connect") s.AcceptConnect();
  if (name == "createStream") s.SendCommand("_result", ScriptedServer::CommandTxn(m), {AmfValue::Number(1)});
  if (name == "publish") s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Publish.Start")}, 1);
}

// Connects to `url`, publishes, sends `frames` video messages and waits until the
// backend has them all. Fails at the first step that fails, saying which.
::testing::AssertionResult PublishFrames(const std::string& url, ScriptedServer& backend, int frames) {
  ConnSink sink;
  StreamSink ss;
  EngineOptions o;
  o.connect_timeout_ms = 3000;
  INetConnection* c = new NetConnection(&sink, o);
  c->Connect(url.c_str(), nullptr, 0);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (!sink.WaitCode("NetConnection.Connect.Success")) {
    result = ::testing::AssertionFailure() << "not connected; " << sink.Seen();
  } else {
    ss.Follow(sink);
    INetStream* s = c->CreateStream(&ss);
    s->Publish("t", "live");
    if (!ss.WaitCode("NetStream.Publish.Start")) {
      result = ::testing::AssertionFailure() << "not publishing; " << ss.Seen() << "connection's " << sink.Seen();
    } else {
      std::vector<uint8_t> frame(5000, 0x17);
      for (int t = 0; t < frames; ++t) {
        frame[1] = uint8_t(t);
        s->SendMessage(uint32_t(t * 40), kMsgVideo, frame.data(), uint32_t(frame.size()));
      }
      if (!backend.WaitFor([frames](const std::vector<RtmpMessage>& v) {
            int n = 0;
            for (const auto& m : v) n += m.type == kMsgVideo;
            return n == frames;
          }))
        result = ::testing::AssertionFailure() << "the server did not get the " << frames << " frames";
    }
  }
  DestroyNetConnection(c);
  return result;
}

std::string SecureUrl(int port) { return "rtmps://127.0.0.1:" + std::to_string(port) + "/live"; }

}  // namespace

TEST(SecureTunnel, PublishesThroughATlsFrontEnd) {
  ScriptedServer backend(AcceptAll);
  TunnelServer tunnel(backend.port());
  TlsFrontend front(*g_certs->good, tunnel.port());
  ASSERT_TRUE(PublishFrames(SecureUrl(front.port()), backend, 30));
  // Every tunnel request is its own TLS connection, and each carried real traffic.
  EXPECT_GE(front.handshakes(), 3);
  const auto v = backend.Received();
  int i = 0;
  for (const auto& m : v) {
    if (m.type != kMsgVideo) continue;
    ASSERT_EQ(m.payload.size(), 5000u);
    EXPECT_EQ(m.payload[1], uint8_t(i)) << "frames out of order";
    ++i;
  }
}

TEST(SecureTunnel, PublishesThroughStunnel) {
  if (!StunnelAvailable()) GTEST_SKIP() << "stunnel4 is not installed";
  ScriptedServer backend(AcceptAll);
  TunnelServer tunnel(backend.port());
  StunnelFrontend front(*g_certs->good, tunnel.port());
  ASSERT_TRUE(front.running()) << front.Log();
  EXPECT_TRUE(PublishFrames(SecureUrl(front.port()), backend, 30)) << front.Log();
  EXPECT_GE(tunnel.paths().size(), 3u);
}

TEST(SecureTunnel, RefusesServersItCannotVerify) {
  // The peer's certificate must chain to the trust store and name the host dialled.
  struct Case {
    const char* what;
    TestCertificate* cert;
  } cases[] = {
      {"certificate for another name", g_certs->wrong_name.get()},
      {"untrusted certificate", g_certs->untrusted.get()},
  };
  for (const auto& k : cases) {
    ScriptedServer backend(AcceptAll);
    TunnelServer tunnel(backend.port());
    TlsFrontend front(*k.cert, tunnel.port());
    ConnSink sink;
    EngineOptions o;
    o.connect_timeout_ms = 2000;
    INetConnection* c = new NetConnection(&sink, o);
    c->Connect(SecureUrl(front.port()).c_str(), nullptr, 0);
    EXPECT_TRUE(sink.WaitCode("NetConnection.Connect.Failed")) << sink.Seen() << k.what;
    DestroyNetConnection(c);
    EXPECT_EQ(front.handshakes(), 0) << k.what;
    EXPECT_TRUE(tunnel.paths().empty()) << k.what << ": no request may reach the server";
  }
}

TEST(SecureTunnel, RunsInsideAProxysConnectTunnel) {
  ScriptedServer backend(AcceptAll);
  TunnelServer tunnel(backend.port());
  TlsFrontend front(*g_certs->good, tunnel.port());
  ConnectProxy proxy;
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const ::testing::AssertionResult ok = PublishFrames(SecureUrl(front.port()), backend, 10);
  unsetenv("http_proxy");
  ASSERT_TRUE(ok);
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  // The proxy only ever sees CONNECT: the tunnel's own requests travel encrypted.
  for (const auto& r : requests) EXPECT_EQ(r, "CONNECT 127.0.0.1:" + std::to_string(front.port()) + " HTTP/1.1");
  EXPECT_EQ(front.handshakes(), int(requests.size()));
}

TEST(Tunnel, ReassemblesChunkedReplies) {
  ScriptedServer backend(AcceptAll);
  TunnelServer tunnel(backend.port());
  tunnel.chunked = true;
  // Connect, createStream and publish answers all come back through chunked replies.
  ASSERT_TRUE(PublishFrames("rtmpt://127.0.0.1:" + std::to_string(tunnel.port()) + "/live", backend, 10));
}

TEST(Tunnel, ChunkedPollByteAndSessionId) {
  ScriptedServer backend(nullptr, /*handshake=*/false);
  TunnelServer tunnel(backend.port());
  tunnel.chunked = true;
  RtmptClient client(nullptr);
  ASSERT_TRUE(client.Open("127.0.0.1", tunnel.port(), false));
  EXPECT_EQ(client.session(), "S1x");
  const uint8_t zero = 0;
  tunnel.poll_byte = 9;
  ASSERT_EQ(client.Request("/idle", &zero, 1), 1);
  {
    PollReader reader(client);  // takes the poll byte out of the chunked reply
    EXPECT_TRUE(reader.WaitReplyTakenOrReadEnded());
    EXPECT_FALSE(reader.returned()) << "the read ended with " << reader.result();
    EXPECT_EQ(client.poll_interval_ms(), 128u);
  }
  client.Close();
}
