// camera_bench: what the test camera's picture costs a frame, beside ffmpeg's testsrc2 drawing
// the same size (yuv420p, to the null muxer), at 720p and 1080p, without and with grain.
//
//   camera_bench [FRAMES=300]
//
// Both are processor time on one pinned core, best of three rounds: ours in this process,
// ffmpeg's as its child's time for FRAMES frames less its time for a few (its start-up).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/test_pattern.h"
#include "vtl_bench/measure.h"

namespace {

double ChildCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// ffmpeg's processor time for `frames` frames of testsrc2, or a negative value when it failed.
double FfmpegSeconds(int width, int height, int frames, int core) {
  char command[512];
  std::snprintf(command, sizeof command,
                "taskset -c %d ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=%dx%d:rate=30 -frames:v %d "
                "-pix_fmt yuv420p -f null - >/dev/null 2>&1",
                core, width, height, frames);
  const double before = ChildCpuSeconds();
  if (std::system(command) != 0) return -1;
  return ChildCpuSeconds() - before;
}

double OursMs(const GUID& subtype, int width, int height, int frames, bool grain) {
  std::vector<BYTE> frame(static_cast<size_t>(width) * height * 4);
  vtl::devices::TestPatternPainter painter;
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double t0 = vtl::bench::process_cpu_seconds();
    for (int n = 0; n < frames; ++n) painter.Draw(subtype, frame.data(), width, height, n, grain, 0);
    best = std::min(best, (vtl::bench::process_cpu_seconds() - t0) * 1000.0 / frames);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (frames < 20) {
    std::fprintf(stderr, "usage: %s [FRAMES >= 20]\n", argv[0]);
    return 1;
  }
  const int core = vtl::bench::pin_to_one_core();
  std::printf("camera_bench: %d frames a round, best of 3, processor time on core %d (a shared machine: noisy)\n",
              frames, core);
  std::printf("%-10s %-8s %12s %12s %12s %10s\n", "size", "grain", "ours I420", "ours YUY2", "testsrc2", "I420/peer");
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{1280, 720}, Size{1920, 1080}}) {
    double many = 1e9, few = 1e9;
    for (int round = 0; round < 3; ++round) {
      const double a = FfmpegSeconds(s.w, s.h, frames, core), b = FfmpegSeconds(s.w, s.h, 10, core);
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
      }
      many = std::min(many, a);
      few = std::min(few, b);
    }
    const double peer = std::max(0.0, many - few) * 1000.0 / (frames - 10);
    for (bool grain : {false, true}) {
      const double i420 = OursMs(MEDIASUBTYPE_I420, s.w, s.h, frames, grain);
      const double yuy2 = OursMs(MEDIASUBTYPE_YUY2, s.w, s.h, frames, grain);
      char size[16];
      std::snprintf(size, sizeof size, "%dx%d", s.w, s.h);
      std::printf("%-10s %-8s %9.3f ms %9.3f ms %9.3f ms %9.2fx\n", size, grain ? "on" : "off", i420, yuy2, peer,
                  peer > 0 ? i420 / peer : 0.0);
    }
  }
  return 0;
}
