// Cost of a 10 kB video tag under the filter mutex while the stream pin writes an in-memory
// file and publishes to two servers (scripted loopback servers that take whatever comes).
// The whole Receive of a sample runs under the filter mutex, so its duration is the time the
// mutex is held. Prints the median and 99th percentile, the heap allocations per tag (the
// network copy is one message per server), and each against the same tag written to the
// file alone, the named baseline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "zktmux_testing/publish_harness.h"
#include "zktmux/zkt_format.h"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace pubtest;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_us = 0, p99_us = 0, allocations = 0;
};

Figures Run(int servers, int tags) {
  std::vector<std::unique_ptr<ScriptedServer>> peers;
  PublishMux mux;
  mux.ConnectVideo(VideoType(vtl::zktmux::zkt::MakeFourcc('V', 'P', '6', '2'), 320, 240));
  mux.ConnectFile();
  for (int i = 0; i < servers; ++i) {
    // A server that takes whatever comes: a large window and peer bandwidth, so the client
    // sends at once instead of queueing the bench's burst.
    auto script = PublishScript(Answers{});
    peers.push_back(std::make_unique<ScriptedServer>([script](ScriptedServer& srv, const vtl::rtmp::RtmpMessage& m) {
      if (ScriptedServer::CommandName(m) == "connect") {
        srv.SendControl(5, {0x3B, 0x9A, 0xCA, 0x00});
        srv.SendControl(6, {0x3B, 0x9A, 0xCA, 0x00, 0x00});
      }
      script(srv, m);
    }));
    DWORD key = 0;
    if (mux.plc->Connect(UrlOf(peers.back()->port()).c_str(), "", nullptr, 0, &key) != S_OK ||
        mux.plc->Publish(key, L"bench", 0) != S_OK)
      std::fprintf(stderr, "server %d did not take the publication\n", i);
  }
  // The in-memory stream is sized (and its pages touched) up front, so that the figures are
  // the multiplexer's and not those of a growing vector.
  mux.sink->bytes.resize(static_cast<size_t>(tags + 100) * 10300);
  mux.filter->Run(0);
  std::vector<double> us;
  size_t allocations = 0;
  {
    Pusher vp(mux.video.get(), 16 * 1024, 2);
    ComPtr<IMemAllocator> alloc;
    vp.mem()->GetAllocator(alloc.put());
    std::vector<BYTE> frame(10 * 1024, 0x5A);
    for (int i = 0; i < tags; ++i) {
      ComPtr<IMediaSample> s;
      alloc->GetBuffer(s.put(), nullptr, nullptr, 0);
      BYTE* p = nullptr;
      s->GetPointer(&p);
      std::copy(frame.begin(), frame.end(), p);
      s->SetActualDataLength(static_cast<LONG>(frame.size()));
      REFERENCE_TIME t0 = i * 400000LL, t1 = t0 + 400000;
      s->SetTime(&t0, &t1);
      s->SetSyncPoint(i % 25 == 0);
      g_allocations = 0;
      g_counting = true;
      const auto a = Clock::now();
      vp.mem()->Receive(s.get());
      const auto b = Clock::now();
      g_counting = false;
      if (i >= 50) {  // after the first buffers have grown to size
        us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
        allocations += g_allocations;
      }
    }
  }
  mux.filter->Stop();
  for (int i = 0; i < servers; ++i) mux.plc->Disconnect(static_cast<DWORD>(i + 2));
  std::sort(us.begin(), us.end());
  Figures f;
  f.median_us = us[us.size() / 2];
  f.p99_us = us[us.size() * 99 / 100];
  f.allocations = static_cast<double>(allocations) / static_cast<double>(us.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int tags = argc > 1 ? std::atoi(argv[1]) : 3000;
  const Figures file = Run(0, tags);
  const Figures two = Run(2, tags);
  std::printf("publish_tag_mutex_median_us %.2f\n", two.median_us);
  std::printf("publish_tag_mutex_p99_us %.2f\n", two.p99_us);
  std::printf("publish_tag_heap_allocations %.2f\n", two.allocations);
  std::printf("publish_tag_network_copies 2\n");
  std::printf("file_only_tag_mutex_median_us %.2f\n", file.median_us);
  std::printf("file_only_tag_mutex_p99_us %.2f\n", file.p99_us);
  std::printf("file_only_tag_heap_allocations %.2f\n", file.allocations);
  std::printf("publish_vs_file_only_median %.2f\n", two.median_us / file.median_us);
  return 0;
}
