// Throughput figures of the RTMP client: the chunk layer in memory, the engine into a
// loopback server, and publishing into nginx beside ffmpeg doing the same.
// Prints one figure per line; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "rtmp_testing/peers.h"
#include "rtmp_testing/test_sinks.h"
#include "rtmp/chunk_layer.h"
#include "rtmp/connection.h"

using namespace vtl::rtmp;
using namespace rtmp_test;
using Clock = std::chrono::steady_clock;

namespace {

class Source : public IMessageSource {
 public:
  MessagePtr Fetch() override {
    if (left == 0) return nullptr;
    --left;
    auto m = std::make_unique<RtmpMessage>(type, ts += 40, 1);
    m->payload.assign(size, 0x27);
    return m;
  }
  size_t left = 0, size = 0;
  uint8_t type = 9;
  uint32_t ts = 0;
};

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Writes `count` messages of `size` bytes through a chunk writer and reads them back.
void ChunkLayerFigures(size_t size, size_t count, uint32_t chunk_size) {
  ManualClock clock;
  RtmpChunkLayer w(&clock), r(&clock);
  std::vector<uint8_t> out;
  out.reserve(size_t(1) << 24);
  w.SetWriter([&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return n;
  });
  r.SetWriter([](const uint8_t*, size_t n) { return n; });
  Source src;
  w.Register(&src, 10);
  // Handshakes.
  bool more;
  w.WriteStep(more);
  std::vector<uint8_t> s(1 + 3072, 0);
  s[0] = 3;
  const uint8_t* p = s.data();
  size_t n = s.size();
  while (n) w.Read(p, n);
  w.WriteStep(more);
  p = out.data();
  n = out.size();
  while (n) r.Read(p, n);
  out.clear();
  // A peer that announces a large bandwidth, so flow control never gates the figures.
  const std::vector<uint8_t> bw = {2, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0};
  p = bw.data();
  n = bw.size();
  while (n) w.Read(p, n);

  if (chunk_size != 128) w.QueueControl(RtmpChunkLayer::MakeControl(kMsgSetChunkSize, chunk_size));
  src.left = count;
  src.size = size;
  size_t written = 0, read = 0;
  double wt = 0, rt = 0;
  while (src.left > 0 || written < count) {
    out.clear();
    auto t0 = Clock::now();
    for (int i = 0; i < 4096; ++i) {
      MessagePtr m = w.WriteStep(more);
      if (m) ++written;
      if (!more || out.size() > (size_t(1) << 23)) break;
    }
    wt += Seconds(t0);
    t0 = Clock::now();
    p = out.data();
    n = out.size();
    while (n) {
      MessagePtr m = r.Read(p, n);
      if (m) ++read;
    }
    rt += Seconds(t0);
    if (!more && src.left == 0) break;
    if (!more && out.empty()) break;  // nothing moves: stop rather than spin
  }
  const double mb = double(size) * double(count) / 1e6;
  std::printf("chunk writer, %zu-byte messages, chunk size %u: %.0f MB/s payload, %.2f M messages/s\n", size,
              chunk_size, mb / wt, double(count) / wt / 1e6);
  std::printf("chunk reader, %zu-byte messages, chunk size %u: %.0f MB/s payload, %.2f M messages/s (%zu read)\n", size,
              chunk_size, mb / rt, double(read) / rt / 1e6, read);
}

double CpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Publishes as fast as the engine goes for `seconds`; returns Mbit/s of payload.
double PublishFlat(const std::string& url, double seconds, size_t frame) {
  ConnSink sink;
  StreamSink ss;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &sink);
  c->Connect(url.c_str(), nullptr, 0);
  if (!sink.WaitCode("NetConnection.Connect.Success")) return 0;
  INetStream* s = c->CreateStream(&ss);
  s->Publish("bench", "live");
  if (!ss.WaitCode("NetStream.Publish.Start")) return 0;
  std::vector<uint8_t> body(frame, 0);
  body[0] = 0x27;
  const auto t0 = Clock::now();
  uint64_t bytes = 0;
  uint32_t ts = 0;
  while (Seconds(t0) < seconds) {
    uint32_t queued = 0;
    s->GetBufferLength(&queued);
    if (queued > (4u << 20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    s->SendMessage(ts += 1, kMsgVideo, body.data(), uint32_t(body.size()));
    bytes += frame;
  }
  uint32_t queued = 0;
  s->GetBufferLength(&queued);
  const double el = Seconds(t0);
  if (getenv("RTMP_BENCH_DEBUG")) {
    auto& ch = static_cast<NetConnection*>(c)->core()->engine().chunks();
    std::printf("  peer bandwidth %u, sent %llu, limit %lld, window %u\n", ch.peer_bandwidth(),
                (unsigned long long)ch.bytes_sent(), (long long)ch.send_limit(), ch.window());
  }
  c->DeleteStream(s);
  DestroyNetConnection(c);
  return double(bytes - queued) * 8 / el / 1e6;
}

// Sends at a fixed rate for `seconds`; returns the sender's CPU share of one core.
double PublishAtRate(const std::string& url, double seconds, double mbit) {
  ConnSink sink;
  StreamSink ss;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &sink);
  c->Connect(url.c_str(), nullptr, 0);
  if (!sink.WaitCode("NetConnection.Connect.Success")) return -1;
  INetStream* s = c->CreateStream(&ss);
  s->Publish("rate", "live");
  if (!ss.WaitCode("NetStream.Publish.Start")) return -1;
  const size_t frame = size_t(mbit * 1e6 / 8 / 25);  // 25 frames a second
  std::vector<uint8_t> body(frame, 0);
  body[0] = 0x27;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; Seconds(t0) < seconds; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * i));
    s->SendMessage(40.0 * i, kMsgVideo, body.data(), uint32_t(body.size()));
  }
  const double cpu = CpuSeconds() - cpu0;
  const double el = Seconds(t0);
  c->DeleteStream(s);
  DestroyNetConnection(c);
  return cpu / el * 100;
}

}  // namespace

int main() {
  ChunkLayerFigures(65536, 4000, 128);
  ChunkLayerFigures(65536, 4000, 65536);
  ChunkLayerFigures(100, 2000000, 128);

  if (!NginxAvailable()) {
    std::printf("nginx with the RTMP module missing: network figures skipped\n");
    return 0;
  }
  // A loopback server that takes everything (our scripted server announces nothing, so
  // the client's default 10 MB/s peer bandwidth applies); then nginx with defaults.
  {
    ScriptedServer sink_server([](ScriptedServer& s, const RtmpMessage& m) {
      const std::string n = ScriptedServer::CommandName(m);
      if (n == "connect") {
        if (getenv("RTMP_BENCH_P5"))
          s.SendControl(kMsgSetPeerBandwidth, {0x00, 0x4C, 0x4B, 0x40, 0});
        else
          s.SendControl(kMsgSetPeerBandwidth, {0x7F, 0xFF, 0xFF, 0xFF, 0});
        s.AcceptConnect();
      }
      if (n == "createStream") s.SendCommand("_result", ScriptedServer::CommandTxn(m), {AmfValue::Number(1)});
      if (n == "publish")
        s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Publish.Start")}, 1);
    });
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(sink_server.port()) + "/live";
    std::printf("engine to a loopback server announcing a large bandwidth: %.0f Mbit/s\n", PublishFlat(url, 3, 60000));
  }
  NginxServer nginx;
  if (!nginx.Start()) return 0;
  std::printf("engine into nginx (defaults): %.0f Mbit/s\n", PublishFlat(nginx.url(), 3, 60000));
  const double ours = PublishAtRate(nginx.url(), 4, 10);
  std::printf("sender CPU at 10 Mbit/s into nginx: %.2f %% of a core\n", ours);

  // ffmpeg publishing the same kind of stream (stream copy, no -re) into the same nginx.
  const std::string dir = MakeTempDir("rtmp-bench");
  const std::string flv = dir + "/big.flv";
  if (RunShell(
          "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 20 -c:v libx264 -preset ultrafast "
          "-b:v 40M -bf 0 -f flv " +
          flv) == 0) {
    const auto t0 = Clock::now();
    RunShell("ffmpeg -nostdin -v error -i " + flv + " -c copy -f flv " + nginx.url() + "/ffbench");
    const double el = Seconds(t0);
    const double bytes = double(std::filesystem::file_size(flv));
    std::printf("ffmpeg -c copy -f flv into nginx: %.0f Mbit/s\n", bytes * 8 / el / 1e6);
  }
  // ffmpeg publishing a 10 Mbit/s stream at its own pace (-re, stream copy): the CPU a
  // widely used sender spends on the same job, demuxing included.
  const std::string paced = dir + "/paced.flv";
  if (RunShell(
          "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 -preset ultrafast "
          "-b:v 10M -minrate 10M -maxrate 10M -bufsize 2M -bf 0 -f flv " +
          paced) == 0) {
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    RunShell("ffmpeg -nostdin -v error -re -i " + paced + " -c copy -f flv " + nginx.url() + "/ffpaced");
    const double el = Seconds(t0);
    const double theirs = (CpuSeconds(RUSAGE_CHILDREN) - before) / el * 100;
    std::printf("ffmpeg -re -c copy at 10 Mbit/s into nginx: %.2f %% of a core (ours/ffmpeg %.2f)\n", theirs,
                theirs > 0 ? ours / theirs : 0.0);
  }
  RunShell("rm -rf " + dir);
  return 0;
}
