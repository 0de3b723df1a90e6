// The client against hostile servers: whatever a server sends or fails to read, what the
// client holds stays bounded (measured inside the chunk layer and as the process's resident
// memory) and the connection ends with a status saying why, within the client's time-outs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rtmp_testing/hostile_server.h"
#include "rtmp/connection.h"
#include "rtmp_testing/test_sinks.h"
#include "vtl_testing/wait.h"

using namespace vtl::rtmp;
using namespace rtmp_test;

namespace {

// Resident and peak resident memory of this process in bytes, from /proc/self/status.
uint64_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1)) * 1024;
  return 0;
}

// What the process may grow by while a hostile server runs: the client's own buffers and the
// test's media, far below what an unbounded queue reaches. Freed memory that the address
// sanitizer keeps in quarantine (256 MB by default) counts as resident too, and so does the
// shadow memory the thread sanitizer keeps beside every byte touched. g++ names a sanitized
// build with macros; clang (before 15) only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VTL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VTL_SANITIZED_BUILD 1
#endif
#endif
#if defined(VTL_SANITIZED_BUILD)
constexpr uint64_t kGrowthBound = uint64_t(64 + 256) << 20;
#else
constexpr uint64_t kGrowthBound = uint64_t(64) << 20;
#endif

std::string Url(int port) { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live"; }

bool HasClosedWith(ConnSink& sink, const std::string& description) {
  for (const auto& s : sink.statuses())
    if (s[0] == "NetConnection.Connect.Closed" && s[2] == description) return true;
  return false;
}

// A client connected to `server` and publishing, with more video handed to it than the socket
// buffers between them take.
struct Publishing {
  Publishing(int port, const EngineOptions& options) : conn(new NetConnection(&sink, options)) {
    conn->Connect(Url(port).c_str(), nullptr, 0);
    if (!sink.WaitCode("NetConnection.Connect.Success")) {
      why = "not connected; " + sink.Seen();
      return;
    }
    stream_sink.Follow(sink);
    stream = conn->CreateStream(&stream_sink);
    if (!stream->Publish("s", "live") || !stream_sink.WaitCode("NetStream.Publish.Start")) {
      why = "not publishing; " + stream_sink.Seen() + "connection's " + sink.Seen();
      return;
    }
    std::vector<uint8_t> frame(10000, 0x22);
    frame[0] = 0x12;
    for (int i = 0; i < 400; ++i) stream->SendMessage(i * 40.0, kMsgVideo, frame.data(), uint32_t(frame.size()));
    publishing = true;
  }
  ~Publishing() { DestroyNetConnection(conn); }
  ConnSink sink;
  StreamSink stream_sink;
  NetConnection* conn;
  INetStream* stream = nullptr;
  bool publishing = false;
  std::string why;  // what went wrong when not publishing
};

}  // namespace

// A server that stops reading and floods pings: the pongs waiting behind the blocked send
// supersede each other, and the connection closes after the send time-out.
TEST(HostileServer, PingFloodWhileNotReadingStaysBoundedAndCloses) {
  const uint64_t hwm_before = StatusBytes("VmHWM");
  const uint64_t rss_before = StatusBytes("VmRSS");
  HostileServer server(HostileServer::Behaviour::kPingFlood, size_t(2) << 20);
  EngineOptions options;
  options.send_timeout_ms = 1000;
  Publishing p(server.port(), options);
  ASSERT_TRUE(p.publishing) << p.why;
  ConnSink& sink = p.sink;
  NetConnection* conn = p.conn;
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Closed")) << sink.Seen();
  EXPECT_TRUE(HasClosedWith(sink, "The server has stopped reading"));
  EXPECT_FALSE(conn->IsConnected());
  EXPECT_GT(server.flooded.load(), 0u);
  // One pong, an acknowledgement and a window size at most, however many pings came.
  EXPECT_LE(conn->core()->engine().chunks().queued_control_peak(), 3u);
  const uint64_t growth = StatusBytes("VmHWM") - std::max(hwm_before, rss_before);
  std::printf("ping flood: %llu bytes of pings, resident growth %.1f MB (bound %.0f MB)\n",
              static_cast<unsigned long long>(server.flooded.load()), growth / 1048576.0, kGrowthBound / 1048576.0);
  EXPECT_LT(growth, kGrowthBound);
}

// A server that opens chunk stream after chunk stream, each with an unfinished message of the
// largest accepted size: the bytes held in unfinished messages stay under the layer's bound and
// the connection closes saying so.
TEST(HostileServer, UnfinishedMessagesOnManyChunkStreamsAreRefused) {
  const uint64_t hwm_before = StatusBytes("VmHWM");
  const uint64_t rss_before = StatusBytes("VmRSS");
  HostileServer server(HostileServer::Behaviour::kPartialMessages, size_t(80) << 20);
  ConnSink sink;
  auto* conn = new NetConnection(&sink);
  OwnedConnection owned_conn(conn);
  conn->Connect(Url(server.port()).c_str(), nullptr, 0);
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Closed")) << sink.Seen();
  EXPECT_TRUE(HasClosedWith(sink, "The server's unfinished messages exceed the client's limit"));
  const uint64_t peak = conn->core()->engine().chunks().incoming_held_peak();
  EXPECT_LE(peak, RtmpChunkLayer::kMaxIncomingHeld);
  EXPECT_GT(peak, uint64_t(kMaxIncomingMessage));  // the limit, not something else, ended it
  const uint64_t growth = StatusBytes("VmHWM") - std::max(hwm_before, rss_before);
  std::printf("unfinished messages: held at most %.1f MB, resident growth %.1f MB (bound %.0f MB)\n", peak / 1048576.0,
              growth / 1048576.0, kGrowthBound / 1048576.0);
  EXPECT_LT(growth, kGrowthBound);
  owned_conn.reset();
}

// A server that takes nothing: once the socket's buffers are full no send completes, and the
// send rate the statistics show falls to nothing instead of keeping the last rate measured
// while the buffers filled.
TEST(HostileServer, TheSendRateFallsWhenTheServerReadsNothing) {
  HostileServer server(HostileServer::Behaviour::kPingFlood, 0);
  EngineOptions options;
  options.send_timeout_ms = 600000;  // the connection stays up, blocked, for the whole test
  Publishing p(server.port(), options);
  ASSERT_TRUE(p.publishing) << p.why;
  INetStream* stream = p.stream;
  uint32_t rate = 0;
  // The buffers fill first: a rate is measured.
  ASSERT_TRUE(vtl::testing::WaitUntil([&] {
    stream->GetBandwidth(&rate);
    return rate > 0;
  }));
  // Then nothing more goes out.
  EXPECT_TRUE(vtl::testing::WaitUntil([&] {
    stream->GetBandwidth(&rate);
    return rate < 1000;
  })) << rate
      << " bytes/s shown while the server reads nothing";
  EXPECT_TRUE(p.conn->IsConnected());
}
