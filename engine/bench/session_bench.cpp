// session_bench: a headless VP6 + MP3 session on the built-in devices publishing to a local
// nginx, and ffmpeg's figures for the same job (a real-time test source, libx264 with
// zerolatency, the same server). Prints the cores used and the frames the server did not get.
//
//   session_bench [SECONDS=120] [WIDTH=1280] [HEIGHT=720] [RATE=30]
//
// Glass-to-server latency is not measured: the test-pattern camera stamps a frame counter
// into its picture, not the wall clock, so nothing on the recording side can read when a frame
// was captured.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers.h"
#include "session_fixture.h"
#include "test_tools.h"

namespace {

using namespace vtl::engine;
using namespace vtl::engine::testing;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Video packets of a recording and their time span.
void CountVideo(const std::string& path, int* frames, double* seconds) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path + "'", &out);
  *frames = 0;
  double first = -1, last = 0;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) {
      const double t = std::atof(line.c_str());
      if (first < 0) first = t;
      last = t;
      ++*frames;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  *seconds = first < 0 ? 0 : last - first;
}

void Report(const char* who, double cpu, double wall, const std::string& recording, double rate) {
  int frames = 0;
  double span = 0;
  CountVideo(recording, &frames, &span);
  const double expected = span * rate + 1;
  std::printf("%s: cores %.3f\n", who, wall > 0 ? cpu / wall : 0.0);
  std::printf("%s: frames received %d of %.0f expected over %.1f s, dropped %.0f\n", who, frames, expected, span,
              expected > frames ? expected - frames : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const int width = argc > 2 ? std::atoi(argv[2]) : 1280;
  const int height = argc > 3 ? std::atoi(argv[3]) : 720;
  const double rate = argc > 4 ? std::atof(argv[4]) : 30.0;
  if (seconds <= 0 || width <= 0 || height <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS] [WIDTH] [HEIGHT] [RATE]\n", argv[0]);
    return 1;
  }
  if (!rtmp_test::NginxAvailable()) {
    std::fprintf(stderr, "nginx with the RTMP module is not installed\n");
    return 1;
  }
  rtmp_test::NginxServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  // Ours.
  {
    SessionFolder folder;
    ProfileSpec spec;
    spec.width = width;
    spec.height = height;
    spec.frame_rate = rate;
    spec.video_kbps = 1500;
    spec.audio_kbps = 96;
    spec.url = server.url();
    spec.stream = "ours";
    Session s(WriteProfile(folder, spec));
    if (FAILED(s.Init())) {
      std::fprintf(stderr, "the profile was not read: %s\n", s.warnings.c_str());
      return 1;
    }
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    s.Start();
    if (!s.WaitEncoding()) {
      std::fprintf(stderr, "the session did not start:\n%s", s.log.Text().c_str());
      return 1;
    }
    // The benchmark's own length: the session is meant to run this long.
    s.log.WaitUntil([&] { return s.ended.load(); }, std::chrono::seconds(seconds));
    s.Stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Report("vantrel", CpuSeconds(RUSAGE_SELF) - cpu0, wall, server.Recording("ours"), rate);
  }

  // ffmpeg's figures for the same job.
  {
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", width, height);
    const std::string command = "ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=" + std::string(size) +
                                ":rate=" + std::to_string(rate) + " -f lavfi -i sine=sample_rate=44100 -t " +
                                std::to_string(seconds) +
                                " -c:v libx264 -tune zerolatency -preset veryfast -b:v 1500k -c:a libmp3lame -b:a 96k "
                                "-f flv '" +
                                server.url() + "/ffmpeg'";
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      std::fprintf(stderr, "ffmpeg failed (%d)\n", rc);
      return 1;
    }
    Report("ffmpeg", CpuSeconds(RUSAGE_CHILDREN) - cpu0, wall, server.Recording("ffmpeg"), rate);
  }
  std::printf("latency: not measured (the test-pattern camera stamps a frame counter, not the wall clock)\n");
  return 0;
}
