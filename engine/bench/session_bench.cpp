// session_bench: headless sessions on the built-in devices publishing to a local nginx, beside
// ffmpeg doing the same job (a real-time test source at the same size and rate, the same bit
// rates, the same server): libx264 and libvpx VP8 realtime (cpu-used 8), with libmp3lame or the
// aac encoder. Beside VP6 the x264 peer is veryfast with zerolatency; beside our H.264 it codes
// as our engine does (superfast, zerolatency, baseline, one thread, one slice, a key frame every
// ten seconds only), so the two do the same work. Prints one table: the cores each used, ours
// over the peer's, the frames the server got of those expected, the drops our statistics
// counted, and the machine's load (one-minute average) when the row ended.
//
// Each side also makes its own pictures, at different costs: ffmpeg's testsrc2 (with its noise
// filter where our camera has grain) against our test camera's painter. The adjusted ratio takes
// both out: ours less the camera's cores (its picture drawn in this process for the session's
// size, grain and rate, the cheaper of its I420 and YUY2 forms so as not to flatter us) over the
// x264 peer's less its source's (the same ffmpeg sources, rate and length alone to the null
// muxer, measured beside every x264 peer).
//
//   taskset -c 2,3 session_bench [SECONDS=30] [ROUNDS=1] [ONLY]
//
// ONLY runs the sessions whose name holds that text ("720p", "H.264"). A session with grain has
// the camera's grain on and ffmpeg's noise filter on the peers' testsrc2. "lost" is the frames
// the server's recording misses of those expected (ours: those the camera captured from the
// first recorded frame to the last, by the frame numbers it drew into them; the peers': by the
// recording's times); "counted" what our statistics say was lost (the video drops plus the
// primary server's frame drops): equal when every lost frame is counted.
//
// Run it pinned to the cores it is to be measured on; its children (the peers, the server)
// inherit them. Glass-to-server latency is not measured: the test camera stamps a frame
// counter into its picture, not the wall clock.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "devices/test_pattern.h"
#include "rtmp_testing/peers.h"
#include "engine_testing/session_fixture.h"
#include "engine_testing/test_tools.h"

namespace {

using namespace vtl::engine;
using namespace vtl::engine::testing;

double LoadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Outcome {
  double cores = 0;
  int frames = 0, expected = 0;
  long drops = -1;         // ours only: the statistics' video drops
  long server_drops = -1;  // ours only: the frames the primary connection dropped
};

struct Job {
  const char* name;
  int width, height;
  int video_kbps;
  std::string video, audio;  // ours: "VP6"/"H264", "MP3"/"AAC"
  bool grain;
};

// Video packets of a peer's recording, and the frames its time span should hold (from the
// first packet: testsrc2 starts at 0).
void CountVideo(const std::string& path, double rate, Outcome* o) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path + "'", &out);
  std::istringstream lines(out);
  double first = -1, last = 0, t = 0;
  o->frames = 0;
  while (lines >> t) {
    if (o->frames == 0) first = t;
    last = t;
    ++o->frames;
  }
  o->expected = first < 0 ? 0 : static_cast<int>((last - first) * rate + 1.5);
}

// Our recording's frames and those the camera captured from the first recorded to the last, by
// the frame numbers it drew into them: the multiplexer puts the first frame at 0 whatever its
// capture time, so the times cannot show what was lost right after it.
void CountCameraFrames(const std::string& path, const Job& job, Outcome* o) {
  const std::vector<long> numbers = CameraFrameNumbers(path, job.width, job.height);
  o->frames = static_cast<int>(numbers.size());
  o->expected = o->frames + static_cast<int>(FramesMissing(numbers));
}

// The drops of the statistics block the session logged last (at its end).
void StatisticsDrops(SessionLog& log, Outcome* o) {
  for (const std::string& block : log.Lines()) {
    const CountedDrops d = DropsOfBlock(block);
    if (d.video >= 0) o->drops = d.video;
    if (d.primary >= 0) o->server_drops = d.primary;
  }
}

Outcome Ours(rtmp_test::NginxServer& server, const Job& job, int seconds, const std::string& stream) {
  SessionFolder folder;
  std::unique_ptr<Faults> grain;
  if (job.grain) grain = std::make_unique<Faults>("Test Pattern Camera: grain=1\n");
  ProfileSpec spec;
  spec.video = job.video;
  spec.audio = job.audio;
  spec.width = job.width;
  spec.height = job.height;
  spec.frame_rate = 30;
  spec.video_kbps = job.video_kbps;
  spec.audio_kbps = 96;
  spec.url = server.url();
  spec.stream = stream;
  Outcome o;
  Session s(WriteProfile(folder, spec));
  if (FAILED(s.Init())) {
    std::fprintf(stderr, "the profile was not read: %s\n", s.warnings.c_str());
    return o;
  }
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  s.Start();
  if (!s.WaitEncoding()) {
    std::fprintf(stderr, "the session did not start:\n%s", s.log.Text().c_str());
    return o;
  }
  // The benchmark's own length: the session is meant to run this long.
  s.log.WaitUntil([&] { return s.ended.load(); }, std::chrono::seconds(seconds));
  s.Stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.cores = (CpuSeconds(RUSAGE_SELF) - cpu0) / wall;
  CountCameraFrames(server.Recording(stream), job, &o);
  StatisticsDrops(s.log, &o);
  return o;
}

// ffmpeg on the same job: testsrc2 (with noise where our camera has grain) and a sine.
Outcome Peer(rtmp_test::NginxServer& server, const Job& job, const std::string& video_codec,
             const std::string& audio_codec, int seconds, const std::string& stream) {
  char command[1024];
  const std::string noise = job.grain ? ",noise=alls=24:allf=t" : "";
  // FLV carries no VP8: that peer writes a WebM file instead of publishing.
  const bool vp8 = video_codec.find("libvpx") != std::string::npos;
  SessionFolder folder;
  const std::string target = vp8 ? "-f webm '" + folder.File("vp8.webm") + "'"
                                 : "-f flv '" + server.url() + "/" + stream + "'";
  std::snprintf(command, sizeof command,
                "ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=%dx%d:rate=30%s -f lavfi -i "
                "sine=sample_rate=44100 -t %d %s -b:v %dk -c:a %s -b:a 96k %s",
                job.width, job.height, noise.c_str(), seconds, video_codec.c_str(), job.video_kbps, audio_codec.c_str(),
                target.c_str());
  Outcome o;
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command) != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", command);
    return o;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.cores = (CpuSeconds(RUSAGE_CHILDREN) - cpu0) / wall;
  CountVideo(vp8 ? folder.File("vp8.webm") : server.Recording(stream), 30, &o);
  return o;
}

// ffmpeg's sources of the peers alone (testsrc2 with the noise where the job has grain, and the
// sine), at their real-time rate for the session's length, to the null muxer: the cores the
// peers spend making their pictures and sound. Negative when ffmpeg failed.
double PeerSourceCores(const Job& job, int seconds) {
  char command[1024];
  const std::string noise = job.grain ? ",noise=alls=24:allf=t" : "";
  std::snprintf(command, sizeof command,
                "ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=%dx%d:rate=30%s -f lavfi -i "
                "sine=sample_rate=44100 -t %d -f null -",
                job.width, job.height, noise.c_str(), seconds);
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command) != 0) return -1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (CpuSeconds(RUSAGE_CHILDREN) - cpu0) / wall;
}

// The cores our test camera spends on its pictures at 30 frames a second for the job's size and
// grain: the cheaper of its I420 and YUY2 pictures, each the best of three rounds of 60 frames.
double CameraCores(const Job& job) {
  std::vector<BYTE> frame(static_cast<size_t>(job.width) * job.height * 4);
  vtl::devices::TestPatternPainter painter;
  double best = 1e9;
  constexpr int kFrames = 60;
  for (const GUID* subtype : {&MEDIASUBTYPE_I420, &MEDIASUBTYPE_YUY2})
    for (int round = 0; round < 3; ++round) {
      const double t0 = CpuSeconds(RUSAGE_SELF);
      for (int n = 0; n < kFrames; ++n) painter.Draw(*subtype, frame.data(), job.width, job.height, n, job.grain, 0);
      best = std::min(best, (CpuSeconds(RUSAGE_SELF) - t0) / kFrames);
    }
  return best * 30;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::string only = argc > 3 ? argv[3] : "";
  if (seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS] [ROUNDS]\n", argv[0]);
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
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::printf(
      "session_bench: %d s sessions, %d round(s), on %d core(s) (pin with taskset -c a,b; a shared machine "
      "gives noisy figures)\n",
      seconds, rounds, CPU_COUNT(&set));
  std::printf("machine: %ld cores, load average %.1f at the start\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage());
  const std::string x264 = "-c:v libx264 -preset veryfast -tune zerolatency";
  // Our engine's settings: one slice a frame (one thread), no scene-cut key frames.
  const std::string x264_as_ours =
      "-c:v libx264 -preset superfast -tune zerolatency -profile:v baseline -threads 1 -g 300 -sc_threshold 0";
  const std::string vp8 = "-c:v libvpx -deadline realtime -cpu-used 8";
  // VP8's audio goes into WebM: Vorbis would cost more than MP3, so the same MP3 rate in Opus.
  // The picture without grain for the frames delivered at each size; with grain at 720p, where
  // the encoders work on equal, incompressible pictures at equal bit rates (there VP6's rate
  // control drops the frames its buffer cannot take, x264 lowers the quality instead).
  const Job jobs[] = {
      {"360p30 VP6 500k + MP3", 640, 360, 500, "VP6", "MP3", false},
      {"360p30 H.264 500k + AAC", 640, 360, 500, "H264", "AAC", false},
      {"720p30 VP6 1500k + MP3", 1280, 720, 1500, "VP6", "MP3", false},
      {"720p30 H.264 1500k + AAC", 1280, 720, 1500, "H264", "AAC", false},
      {"1080p30 VP6 3000k + MP3", 1920, 1080, 3000, "VP6", "MP3", false},
      {"1080p30 H.264 3000k + AAC", 1920, 1080, 3000, "H264", "AAC", false},
      {"720p30 VP6 1500k + MP3, grain", 1280, 720, 1500, "VP6", "MP3", true},
      {"720p30 H.264 1500k + AAC, grain", 1280, 720, 1500, "H264", "AAC", true},
  };
  std::printf(
      "| session | our cores | x264 peer | x264 cores | VP8 cores | ours / x264 | ours / VP8 | camera cores | x264 "
      "source cores | ours / x264 adjusted | our frames | x264 frames "
      "| delivered | lost | counted (statistics + server) | load "
      "|\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  int n = 0;
  for (int round = 0; round < rounds; ++round)
    for (const Job& job : jobs) {
      if (!only.empty() && std::string(job.name).find(only) == std::string::npos) continue;
      const bool h264 = job.video == "H264";
      const std::string audio = h264 ? "aac" : "libmp3lame";
      const Outcome ours = Ours(server, job, seconds, "ours" + std::to_string(++n));
      const Outcome x = Peer(server, job, h264 ? x264_as_ours : x264, audio, seconds, "x264_" + std::to_string(n));
      const double source = PeerSourceCores(job, seconds), camera = CameraCores(job);
      char adjusted[32] = "-";
      if (source >= 0 && x.cores - source > 0)
        std::snprintf(adjusted, sizeof adjusted, "%.2f", (ours.cores - camera) / (x.cores - source));
      // VP8 beside the VP6 sessions without grain only.
      const bool with_vp8 = !h264 && !job.grain;
      const Outcome v = !with_vp8 ? Outcome{} : Peer(server, job, vp8, "libopus", seconds, "vp8_" + std::to_string(n));
      char vp8_cores[32] = "-", vp8_ratio[32] = "-";
      if (with_vp8) {
        std::snprintf(vp8_cores, sizeof vp8_cores, "%.2f", v.cores);
        std::snprintf(vp8_ratio, sizeof vp8_ratio, "%.2f", v.cores > 0 ? ours.cores / v.cores : 0.0);
      }
      const int lost = std::max(0, ours.expected - ours.frames);
      const long counted = std::max(0L, ours.drops) + std::max(0L, ours.server_drops);
      std::printf(
          "| %s | %.2f | %s | %.2f | %s | %.2f | %s | %.3f | %.2f | %s | %d of %d | %d of %d | %.1f%% | %d | %ld (%ld "
          "+ "
          "%ld) | %.1f |\n",
          job.name, ours.cores, h264 ? "as ours" : "veryfast", x.cores, vp8_cores,
          x.cores > 0 ? ours.cores / x.cores : 0.0, vp8_ratio, camera, source, adjusted, ours.frames, ours.expected,
          x.frames, x.expected, ours.expected > 0 ? 100.0 * ours.frames / ours.expected : 0.0, lost, counted,
          ours.drops, ours.server_drops, LoadAverage());
      std::fflush(stdout);
    }
  return 0;
}
