// Encode speed of six-channel (5.1) input against LAME on its stereo downmix. Prints, for
// generated 5.1 material at 44100 Hz and 192 kbit/s on one core: our six-channel encode (the
// surround analysis and parameter coding plus the Layer III core on the downmix it makes), our
// stereo encode of a plain downmix of the same material, and `lame --cbr -b 192 -q 5` on that
// downmix. Each figure is the best of three runs, in processor time (the machine may be
// shared) with the wall time beside it, and the speed ratios against LAME's processor time.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "mp3enc_api.h"
#include "mp3_testing/peer.h"

using namespace mp3test;

namespace {

// L, R, C, LFE, Ls, Rs: instruments panned across the front, a voice-like part in the
// centre, a low bass in the LFE channel and decorrelated ambience in the surrounds.
std::vector<float> surround_music(int rate, double seconds) {
  std::mt19937 gen(51);
  std::normal_distribution<double> nd(0.0, 1.0);
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(6 * n);
  const double notes[] = {196.0, 220.0, 261.6, 293.7, 329.6, 392.0, 440.0, 523.3};
  double amb_l = 0, amb_r = 0, prev = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const int bar = static_cast<int>(t / 0.5);
    const double env = std::exp(-3.0 * (t - bar * 0.5));
    double left = 0, right = 0;
    for (int h = 1; h <= 6; ++h) {
      left += env * 0.07 / h * std::sin(2 * M_PI * notes[(bar * 3) % 8] * h * t + h);
      right += env * 0.07 / h * std::sin(2 * M_PI * notes[(bar * 3 + 4) % 8] * h * t + 2 * h);
    }
    const double w = nd(gen);
    const double drum = 0.12 * std::exp(-40.0 * std::fmod(t, 0.25)) * (w - prev);
    prev = w;
    const double vib = 1.0 + 0.01 * std::sin(2 * M_PI * 5.0 * t);
    double voice = 0;
    for (int h = 1; h <= 8; ++h) voice += 0.05 / h * std::sin(2 * M_PI * 180.0 * vib * h * t);
    voice *= 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
    amb_l = 0.9 * amb_l + 0.02 * nd(gen);
    amb_r = 0.9 * amb_r + 0.02 * nd(gen);
    float* f = &v[6 * i];
    f[0] = static_cast<float>(left + 0.6 * drum);
    f[1] = static_cast<float>(right + 0.5 * drum);
    f[2] = static_cast<float>(voice);
    f[3] = static_cast<float>(0.25 * std::sin(2 * M_PI * 45.0 * t));
    f[4] = static_cast<float>(amb_l + 0.3 * drum);
    f[5] = static_cast<float>(amb_r - 0.3 * drum);
  }
  return v;
}

// A plain stereo downmix: each side with the centre and its surround at -3 dB, the LFE left
// out, scaled so that it cannot clip.
std::vector<float> downmix(const std::vector<float>& six) {
  const size_t n = six.size() / 6;
  std::vector<float> st(2 * n);
  const float c = 0.70710678f, g = 1.0f / (1.0f + 2.0f * c);
  for (size_t i = 0; i < n; ++i) {
    const float* f = &six[6 * i];
    st[2 * i] = g * (f[0] + c * f[2] + c * f[4]);
    st[2 * i + 1] = g * (f[1] + c * f[2] + c * f[5]);
  }
  return st;
}

struct Times {
  double wall = 1e30, cpu = 1e30;
  void keep_best(double w, double c) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
};

}  // namespace

// Usage: mp3_surround_bench [seconds]
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int rate = 44100, kbps = 192;
  if (!(seconds > 0) || !have_tool("lame") || !have_tool("ffmpeg")) {
    std::printf("mp3_surround_bench: needs a positive duration, lame and ffmpeg\n");
    return 1;
  }
  // One core: the first this process may run on, for both encoders.
  const int core = mp3bench::pin_to_one_core();

  const std::vector<float> six = surround_music(rate, seconds);
  const std::vector<float> stereo = downmix(six);
  const std::string dir = temp_dir();
  const std::string wav = dir + "/surround_downmix.wav", lame_out = dir + "/surround_lame.mp3";
  write_file(wav, mp3bench::wav16(stereo, rate, 2));
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "taskset -c %d lame --quiet --cbr -b %d -q 5 %s %s", core, kbps, wav.c_str(),
                lame_out.c_str());

  Times six_t, stereo_t, lame_t;
  std::vector<uint8_t> ours6, ours2;
  for (int r = 0; r < 3; ++r) {
    double ca = 0, cb = 0;
    const double a = mp3bench::timed_encode(six, rate, 6, kbps * 1000, &ours6, &ca);
    const double b = mp3bench::timed_encode(stereo, rate, 2, kbps * 1000, &ours2, &cb);
    if (a < 0 || b < 0) {
      std::printf("mp3_surround_bench: our encoder failed\n");
      return 1;
    }
    six_t.keep_best(a, ca);
    stereo_t.keep_best(b, cb);
    const double c0 = mp3bench::children_cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    if (run(cmd) != 0) {
      std::printf("mp3_surround_bench: lame failed\n");
      return 1;
    }
    lame_t.keep_best(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count(),
                     mp3bench::children_cpu_seconds() - c0);
  }
  std::string log;
  std::vector<int16_t> decoded;
  const bool clean = decode_ffmpeg(ours6, 2, &decoded, &log);

  std::printf("%.0f s of generated 5.1 material at %d Hz, %d kbit/s, one core (%d)\n", seconds, rate, kbps, core);
  std::printf("%-34s %9s %9s %11s %14s\n", "encoder", "cpu s", "wall s", "x realtime", "speed vs lame");
  auto row = [&](const char* name, const Times& t) {
    std::printf("%-34s %9.3f %9.3f %11.1f %13.2fx\n", name, t.cpu, t.wall, seconds / t.cpu, lame_t.cpu / t.cpu);
  };
  row("ours, six channels (surround)", six_t);
  row("ours, stereo downmix", stereo_t);
  row("lame -q 5, stereo downmix", lame_t);
  std::printf("surround stage share of the six-channel encode: %.0f%%\n",
              100.0 * (six_t.cpu - stereo_t.cpu) / six_t.cpu);
  std::printf("six-channel stream: %zu bytes, %.1f kbit/s, decodes clean in ffmpeg: %s\n", ours6.size(),
              8.0 * static_cast<double>(ours6.size()) / seconds / 1000.0, clean ? "yes" : "no");
  if (!clean) std::printf("%s\n", log.c_str());
  return 0;
}
