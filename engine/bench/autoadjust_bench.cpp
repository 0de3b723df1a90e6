// autoadjust_bench: what auto-adjust buys on a congested link. A headless 720p VP6 + MP3
// session at 1500 kbit/s with auto-adjust (degrade-quality mode, the wall clock) publishes to
// a local nginx inside a network namespace whose loopback runs at 5 mbit/s and then drops to
// 400 kbit/s; beside it a plain ffmpeg publish of a similar source (no adaptation) on the same
// link. For each it prints the time from the start of congestion until the sender's backlog is
// under 1.5 s again, and the share of the link used over a window once stable.
//
//   autoadjust_bench [WINDOW_SECONDS=30] [RECOVERY_LIMIT_SECONDS=180]
//
// The session's backlog is its statistics' buffer level; ffmpeg's is how far its output time
// falls behind the wall clock (it encodes in real time with -re and blocks on the socket).
// Needs root (network namespaces); prints why and ends otherwise.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "rtmp_testing/peers.h"
#include "engine_testing/recording_console.h"
#include "engine_testing/session_fixture.h"
#include "engine_testing/shaped_link.h"
#include "engine_testing/test_tools.h"

namespace {

using namespace vtl::engine;
using namespace vtl::engine::testing;
using Clock = std::chrono::steady_clock;
using rtmp_test::NginxServer;

constexpr double kLinkBitsPerSecond = 400000;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits until `backlog()` has been at or above 1.5 s and then comes under it; the seconds from
// `start`, or -1 when that does not happen within `limit` seconds.
template <class Backlog>
double Recovery(Clock::time_point start, double limit, Backlog backlog) {
  bool congested = false;
  while (Since(start) < limit) {
    const double b = backlog();
    if (b >= 1.5)
      congested = true;
    else if (congested)
      return Since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return -1;
}

double LinkShare(ShapedLink& link, double window) {
  const uint64_t before = link.SentBytes();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  return (link.SentBytes() - before) * 8.0 / (kLinkBitsPerSecond * window);
}

void Print(const char* who, double recovery, double limit, double share) {
  if (recovery < 0)
    std::printf("%-10s backlog under 1.5 s: not within %.0f s\n", who, limit);
  else
    std::printf("%-10s backlog under 1.5 s: %.1f s after congestion began\n", who, recovery);
  std::printf("%-10s link used once stable: %.0f %%\n", who, share * 100);
}

void Session720p(double window, double limit, double* recovery, double* share) {
  ShapedLink link("5mbit");
  NginxServer nginx;
  if (!nginx.Start()) return;
  SessionFolder folder;
  const std::string config = folder.File("config.xml");
  std::ofstream(config) << "<vantrel_config><autoadjust><enable>true</enable><degradequality>"
                           "</degradequality></autoadjust></vantrel_config>";
  Faults grain("Test Pattern Camera: grain=1\n");
  ProfileSpec spec;
  spec.width = 1280;
  spec.height = 720;
  spec.frame_rate = 15;
  spec.video_kbps = 1500;
  spec.url = nginx.url();
  Session s(WriteProfile(folder, spec));
  RecordingConsole console;
  s.dm->m_pConsole = &console;
  s.dm->m_autoAdjust.SetConfigPath(vtl::win::FromUtf8(config));
  if (s.Init() != S_OK) return;
  s.Start();
  console.WaitEncoded(5);
  link.Shape("400kbit");
  const auto start = Clock::now();
  *recovery = Recovery(start, limit, [&] {
    const std::string block = console.Last();
    const size_t at = block.find("Primary:");
    unsigned kbps = 0, drops = 0;
    double level = 0;
    if (at != std::string::npos) std::sscanf(block.c_str() + at, "Primary: %u kbps %lf Sec %u", &kbps, &level, &drops);
    return level;
  });
  *share = LinkShare(link, window);
  s.Stop();
}

void Ffmpeg720p(double window, double limit, double* recovery, double* share) {
  ShapedLink link("5mbit");
  NginxServer nginx;
  if (!nginx.Start()) return;
  const std::string progress = nginx.prefix() + "/progress.txt";
  const std::string command =
      "exec ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=1280x720:rate=15 -re -f lavfi -i "
      "sine=frequency=440:sample_rate=44100 -vf noise=alls=24:allf=t -c:v flv1 -b:v 1500k -c:a "
      "libmp3lame -b:a 64k -progress '" +
      progress + "' -f flv '" + nginx.url() + "/bench'";
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  const auto began = Clock::now();
  // The output time ffmpeg last reported, against the wall clock since it began.
  const auto behind = [&] {
    std::ifstream in(progress);
    long long us = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("out_time_us=", 0) == 0) us = std::atoll(line.c_str() + 12);
    return Since(began) - us / 1e6;
  };
  vtl::testing::WaitUntil([&] { return Since(began) > 5; }, std::chrono::seconds(10), std::chrono::milliseconds(100));
  const double lag_before = behind();
  link.Shape("400kbit");
  const auto start = Clock::now();
  *recovery = Recovery(start, limit, [&] { return behind() - lag_before; });
  *share = LinkShare(link, window);
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 30;
  const double limit = argc > 2 ? std::atof(argv[2]) : 180;
  {
    ShapedLink probe("5mbit");
    if (!probe.ok()) {
      std::printf("autoadjust_bench: %s\n", probe.error().c_str());
      return 0;
    }
  }
  if (!rtmp_test::NginxAvailable()) {
    std::printf("autoadjust_bench: nginx with the RTMP module is not installed\n");
    return 0;
  }
  double session_recovery = -1, session_share = 0, ffmpeg_recovery = -1, ffmpeg_share = 0;
  Session720p(window, limit, &session_recovery, &session_share);
  Print("auto-adjust", session_recovery, limit, session_share);
  Ffmpeg720p(window, limit, &ffmpeg_recovery, &ffmpeg_share);
  Print("ffmpeg", ffmpeg_recovery, limit, ffmpeg_share);
  if (session_recovery > 0 && ffmpeg_recovery < 0)
    std::printf("backlog: auto-adjust recovers in %.1f s, ffmpeg not within %.0f s\n", session_recovery, limit);
  if (ffmpeg_share > 0) std::printf("link use ratio (auto-adjust / ffmpeg): %.2f\n", session_share / ffmpeg_share);
  return 0;
}
