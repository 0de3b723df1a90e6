// The encoding graph of a 1280x720, 30 fps VP6 + MP3 session on the built-in devices (null
// previews, a ZKT file): the time to build and tear it down, and the processor time of the
// running graph as cores used, beside ffmpeg's for the same job (test source, libx264
// veryfast/zerolatency, libmp3lame, same size, rate and bit rates, paced to real time).
// Prints figures; asserts nothing.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devices/builtin.h"
#include "engine/dialog_main.h"

namespace {

using vtl::engine::DialogMain;
using Clock = std::chrono::steady_clock;

// Both sides read these constants: SetSession puts them in the profile and FfmpegCores formats
// them into its arguments, so one edit changes both jobs. The two audio channels are written out
// in each place and have to be changed together.
constexpr int kWidth = 1280, kHeight = 720;
constexpr double kFrameRate = 30.0;
constexpr int kVideoKbps = 1500, kAudioKbps = 128, kSampleRate = 44100;
constexpr int kBuildRounds = 10;
constexpr int kRunSeconds = 8, kWarmUpSeconds = 2;

// Both sinks discard their text, so session logging neither mixes with the printed figures nor
// adds output work to the timings.
struct QuietLog : vtl::engine::LogSink {
  void WriteLogLine(const std::wstring&) override {}
  void WriteLogFile(const std::wstring&) override {}
};

// User plus system time, so 3 s and 250000 us give 3.25. RUSAGE_SELF covers all threads of this
// process, RUSAGE_CHILDREN only children already waited for. Both are running totals, so callers
// subtract two readings.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void SetSession(DialogMain& dm, const std::string& file) {
  dm.m_bHeadless = true;
  EncodingProfile& p = dm.m_profile;
  p.m_bEncodeVideo = true;
  p.m_strDeviceVideo = vtl::devices::kCameraName;
  p.m_iWidth = kWidth, p.m_iHeight = kHeight, p.m_dFrameRate = kFrameRate;
  p.m_iVideoFormat = 0, p.m_iVideoDataRate = kVideoKbps;
  p.m_bEncodeAudio = true;
  p.m_strDeviceAudio = vtl::devices::kMicrophoneName;
  p.m_iAudioFormat = 0, p.m_iSampleRate = kSampleRate, p.m_iChannels = 2, p.m_iAudioDataRate = kAudioKbps;
  p.m_bSaveToFile = true;
  // Widens byte by byte, which is correct only for ASCII; the path built in main is.
  p.m_strFilePath = std::wstring(file.begin(), file.end());
}

// The capture graph is built and stopped before the encoding graph. Nothing is torn down here: the
// caller calls TeardownGraph before building again.
bool Build(DialogMain& dm) {
  if (dm.BuildCaptureGraph(false) < 0) return false;
  dm.StopGraph();
  return dm.BuildEncodingGraph() == 0;
}

// Cores used by ffmpeg doing the same job for kRunSeconds, or a negative value.
double FfmpegCores(const std::string& out) {
  char size[32];
  std::snprintf(size, sizeof size, "%dx%d", kWidth, kHeight);
  // The cast drops any fraction: a rate of 29.97 would reach ffmpeg as 29 while the profile kept
  // 29.97.
  const std::string rate = std::to_string(static_cast<int>(kFrameRate)), seconds = std::to_string(kRunSeconds);
  const std::string vb = std::to_string(kVideoKbps) + "k", ab = std::to_string(kAudioKbps) + "k";
  // The arguments go to execvp without a shell, so they need no quoting. "-re" applies to the
  // input after it, hence once for each source.
  std::vector<std::string> args = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-re",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   std::string("testsrc2=size=") + size + ":rate=" + rate,
                                   "-re",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=sample_rate=" + std::to_string(kSampleRate),
                                   "-t",
                                   seconds,
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "veryfast",
                                   "-tune",
                                   "zerolatency",
                                   "-b:v",
                                   vb,
                                   "-c:a",
                                   "libmp3lame",
                                   "-b:a",
                                   ab,
                                   "-ac",
                                   "2",
                                   "-f",
                                   "flv",
                                   out};
  std::vector<char*> argv;
  // These pointers refer to the strings' own buffers, so args must stay unchanged until the exec.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp("ffmpeg", argv.data());
    // Reached only when execvp failed. _exit ends the child without flushing the stdio buffers
    // copied from the parent, and the non-zero status becomes -1 below.
    _exit(127);
  }
  int status = 0;
  // The child's processor time enters RUSAGE_CHILDREN only once it is reaped, so this wait has to
  // come before the second reading.
  waitpid(pid, &status, 0);
  const double wall = SecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // 4 s of processor time over 8 s of wall time gives 0.50 cores. ffmpeg's start-up is included.
  return (CpuSeconds(RUSAGE_CHILDREN) - before) / wall;
}

}  // namespace

int main() {
  vtl::devices::EnsureBuiltInDevicesRegistered();
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char folder[] = "/tmp/engine_graph_bench_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string file = std::string(folder) + "/out.zkt";
  QuietLog log;
  DialogMain dm(&log, nullptr);
  SetSession(dm, file);

  // Build and teardown, best and median of several rounds (the first warms the caches).
  if (!Build(dm)) {
    std::fprintf(stderr, "the encoding graph could not be built\n");
    return 1;
  }
  dm.TeardownGraph();
  std::vector<double> ms;
  for (int i = 0; i < kBuildRounds; ++i) {
    const auto t = Clock::now();
    if (!Build(dm)) return 1;
    dm.TeardownGraph();
    ms.push_back(SecondsSince(t) * 1e3);
  }
  // Sorted, the front is the best round, and index 10 / 2 = 5 is the upper of the two middle
  // values.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "build + teardown (capture and encoding graph, 720p VP6+MP3)  best %.1f ms  median %.1f ms  (target 50)\n",
      ms.front(), ms[ms.size() / 2]);

  // Steady state: the running graph's processor time over wall time, after a warm-up.
  if (!Build(dm) || dm.RunGraph(false) < 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kRunSeconds));
  // Divides by the measured time, since a sleep may overrun kRunSeconds.
  const double ours = (CpuSeconds(RUSAGE_SELF) - cpu0) / SecondsSince(t0);
  // Our graph is taken down first so that it does not compete with ffmpeg for the processor.
  dm.TeardownGraph();
  std::printf("running graph, 1280x720 %.0f fps VP6 %d kbit/s + MP3 %d kbit/s  %.2f cores\n", kFrameRate, kVideoKbps,
              kAudioKbps, ours);

  const double theirs = FfmpegCores(std::string(folder) + "/ffmpeg.flv");
  // Also keeps a zero out of the division below.
  if (theirs > 0) {
    std::printf("ffmpeg testsrc2 + libx264 veryfast/zerolatency + libmp3lame, same job  %.2f cores\n", theirs);
    std::printf("ratio ours / ffmpeg  %.2f  (target 0.6 or less)\n", ours / theirs);
  } else {
    std::printf("ffmpeg not available: no ratio\n");
  }
  std::filesystem::remove_all(folder);
  return 0;
}
