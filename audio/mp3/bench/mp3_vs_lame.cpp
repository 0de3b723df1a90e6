// Encode speed and quality against LAME (`lame --cbr -b N -q 5`) on 60 s of generated
// music-like stereo audio. Prints, per bit rate: encode time of both (one core), the speed
// ratio (by wall and by processor time), band-limited SNR and the mean per-Bark-band
// noise-to-signal ratio of both decodes.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <string>
#include <vector>

#include "bench_common.h"
#include "mp3enc_api.h"
#include "mp3_testing/peer.h"

using namespace mp3test;

namespace {

using mp3bench::bark;
using mp3bench::fft;
std::vector<float> music(int rate, double seconds) {
  std::mt19937 gen(2024);
  std::normal_distribution<double> nd(0.0, 1.0);
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(2 * n);
  const double notes[] = {220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0, 440.0};
  double lp = 0, hp_prev = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    int bar = static_cast<int>(t / 0.5);
    double tb = t - bar * 0.5;
    double env = std::exp(-3.0 * tb);
    double s = 0;
    for (int k = 0; k < 3; ++k) {
      double f = notes[(bar * 3 + k * 2) % 8] * (k == 2 ? 2 : 1);
      for (int h = 1; h <= 6; ++h) s += env * 0.08 / h * std::sin(2 * M_PI * f * h * t + h);
    }
    // Drum: noise burst every quarter second with a fast decay, high-passed.
    double tq = std::fmod(t, 0.25);
    double w = nd(gen);
    double hp = w - hp_prev;
    hp_prev = w;
    double drum = 0.15 * std::exp(-40.0 * tq) * hp;
    lp = 0.97 * lp + 0.03 * nd(gen);
    double bass = 0.2 * std::sin(2 * M_PI * 55.0 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t));
    v[2 * i] = static_cast<float>(0.8 * s + drum + bass + 0.02 * lp);
    v[2 * i + 1] =
        static_cast<float>(0.6 * s + 0.7 * drum + bass - 0.02 * lp + 0.05 * std::sin(2 * M_PI * 660 * t) * env);
  }
  return v;
}

struct Quality {
  double snr, nsr;
  double band_nsr[26];  // per Bark band, dB; NaN when the band holds no signal
};

// Band-limited SNR and mean per-Bark NSR of y (aligned at lag plus a fraction of a sample,
// best gain) against x; the fraction delays the reference by a phase ramp in every window,
// at most the first `max_windows` windows are measured.
Quality measure(const std::vector<float>& x, const std::vector<int16_t>& y, int rate, int lag, double bandwidth,
                double fraction = 0.0, size_t max_windows = SIZE_MAX) {
  const int N = 2048;
  const size_t frames = x.size() / 2;
  double sig = 0, err = 0;
  std::vector<double> bs(26, 0.0), bn(26, 0.0);
  // Best gain over the whole signal.
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i + lag < y.size() / 2 && i < frames; ++i)
    for (int c = 0; c < 2; ++c) {
      sxy += x[2 * i + c] * (y[2 * (i + lag) + c] / 32768.0);
      sxx += static_cast<double>(x[2 * i + c]) * x[2 * i + c];
    }
  const double g = sxy / sxx;
  std::vector<std::complex<double>> a(N), b(N);
  size_t windows = 0;
  for (size_t start = 0; start + N + lag <= std::min(frames, y.size() / 2 - lag) && windows < max_windows;
       start += N, ++windows)
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < N; ++k) {
        double w = 0.5 - 0.5 * std::cos(2 * M_PI * k / N);
        a[k] = w * x[2 * (start + k) + c] * g;
        b[k] = w * y[2 * (start + k + lag) + c] / 32768.0;
      }
      fft(a);
      fft(b);
      for (int k = 1; k < N / 2; ++k) {
        double f = static_cast<double>(k) * rate / N;
        if (f > bandwidth) break;
        if (fraction != 0.0) a[k] *= std::polar(1.0, -2 * M_PI * k * fraction / N);
        double s2 = std::norm(a[k]), e2 = std::norm(a[k] - b[k]);
        sig += s2;
        err += e2;
        int z = std::min(25, static_cast<int>(bark(f)));
        bs[z] += s2;
        bn[z] += e2;
      }
    }
  Quality q{};
  double nsr = 0;
  int bands = 0;
  for (int z = 0; z < 26; ++z) {
    q.band_nsr[z] = std::nan("");
    if (bs[z] > 0) {
      q.band_nsr[z] = 10 * std::log10((bn[z] + 1e-30) / bs[z]);
      nsr += q.band_nsr[z];
      ++bands;
    }
  }
  q.snr = 10 * std::log10(sig / (err + 1e-30));
  q.nsr = bands ? nsr / bands : 0.0;
  return q;
}

int best_lag(const std::vector<float>& x, const std::vector<int16_t>& y, int max_lag) {
  Match m = align(x, y, 2, 0, max_lag);
  return m.lag;
}

// The fraction of a sample (-0.5 .. 0.5, steps of 0.05) by which the decode lags the reference
// beyond the whole-sample lag: the one with the best SNR over the first windows.
double best_fraction(const std::vector<float>& x, const std::vector<int16_t>& y, int rate, int lag, double bandwidth) {
  double best = 0.0, top = -1e9;
  for (int i = -10; i <= 10; ++i) {
    const double snr = measure(x, y, rate, lag, bandwidth, 0.05 * i, 40).snr;
    if (snr > top) {
      top = snr;
      best = 0.05 * i;
    }
  }
  return best;
}

}  // namespace

// Usage: mp3_vs_lame [seconds] [--bands] [--rates 32,48,...] [--input-rate Hz]; --bands adds
// each Bark band's NSR of both encoders; --rates replaces the bit rates (kbit/s) 64, 128 and
// 192; --input-rate makes the music at that rate instead of 44100 Hz (at a bit rate's own
// output rate, neither encoder resamples).
int main(int argc, char** argv) {
  double seconds = 60.0;
  bool per_band = false;
  int rate = 44100;
  std::vector<int> rates = {64, 128, 192};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bands") == 0) {
      per_band = true;
    } else if (std::strcmp(argv[i], "--input-rate") == 0 && i + 1 < argc) {
      rate = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rates") == 0 && i + 1 < argc) {
      rates = mp3bench::parse_rates(argv[++i]);
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (!have_tool("lame") || !have_tool("ffmpeg")) {
    std::printf("mp3_vs_lame: needs lame and ffmpeg\n");
    return 1;
  }
  // One core: the first one this process may run on, so that `taskset -c N mp3_vs_lame` picks
  // a quiet core for both encoders.
  const int core = mp3bench::pin_to_one_core();
  std::vector<float> pcm = music(rate, seconds);
  // Both encoders get the same 16-bit samples.
  std::vector<float> q(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) q[i] = static_cast<float>(std::lround(pcm[i] * 32767.0) / 32768.0);
  const std::string dir = temp_dir();
  write_file(dir + "/bench.wav", mp3bench::wav16(pcm, rate, 2));
  std::printf("%.0f s of generated stereo music at %d Hz, one core (%d)\n", seconds, rate, core);
  // Wall time, and processor time (ours: the process while it encodes; LAME: the child
  // processes, its shell and taskset included), each the best of five runs taken in turn.
  std::printf("%7s | %8s %8s %6s | %8s %8s %6s | %9s %9s | %9s %9s | %6s %7s\n", "kbit/s", "ours s", "lame s", "speed",
              "ours cpu", "lame cpu", "speed", "SNR ours", "SNR lame", "NSR ours", "NSR lame", "out Hz", "band Hz");
  for (int kbps : rates) {
    std::vector<uint8_t> ours;
    int out_rate = 0;
    const std::string lame_out = dir + "/bench_lame.mp3";
    char cmd[512];
    // LAME gets the same output rate and low-pass as ours, so both code the same signal.
    vtl::mp3::Mp3EncHandle* h = nullptr;
    vtl::mp3::Mp3EncOpen(&h, rate, kbps * 1000, 2, 0);
    int per = 0;
    vtl::mp3::Mp3EncInit(h, &per);
    const double bw = vtl::mp3::Mp3EncGetInfo(h).bandwidth;
    out_rate = vtl::mp3::Mp3EncGetInfo(h).nSampleRate;
    vtl::mp3::Mp3EncClose(h);
    std::snprintf(cmd, sizeof cmd,
                  "taskset -c %d lame --quiet --cbr -b %d -q 5 --resample %g --lowpass %g %s/bench.wav %s", core, kbps,
                  out_rate / 1000.0, bw / 1000.0, dir.c_str(), lame_out.c_str());
    // Both encoders run on the same core, in turn; each time is the best of five runs, so that
    // other load on the machine disturbs the ratio as little as possible.
    double t_ours = 1e30, t_lame = 1e30, c_ours = 1e30, c_lame = 1e30;
    for (int run_index = 0; run_index < 5; ++run_index) {
      double cpu = 0;
      const double t = mp3bench::timed_encode(q, rate, 2, kbps * 1000, &ours, &cpu, &out_rate);
      if (t < 0) return 1;
      t_ours = std::min(t_ours, t);
      c_ours = std::min(c_ours, cpu);
      const double k0 = mp3bench::children_cpu_seconds();
      auto t0 = std::chrono::steady_clock::now();
      if (run(cmd) != 0) return 1;
      t_lame = std::min(t_lame, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      c_lame = std::min(c_lame, mp3bench::children_cpu_seconds() - k0);
    }
    std::vector<int16_t> d_ours, d_lame;
    std::string log;
    // Ours must pass both peers without a message (ffmpeg -xerror, mpg123).
    if (!peers_decode(ours, 2, &d_ours, &log))
      std::printf("%7d | a peer did not take our stream cleanly: %s\n", kbps, log.c_str());
    decode_ffmpeg(ours, 2, &d_ours, &log);
    decode_ffmpeg(read_file(lame_out), 2, &d_lame, &log);
    // References at the output rate: ours and LAME may resample, so compare against a
    // resampled reference produced by ffmpeg from the same WAV.
    std::vector<float> ref = q;
    if (out_rate != rate) {
      std::snprintf(cmd, sizeof cmd, "ffmpeg -nostdin -v error -i %s/bench.wav -ar %d -f f32le -y %s/ref.raw",
                    dir.c_str(), out_rate, dir.c_str());
      run(cmd);
      std::vector<uint8_t> raw = read_file(dir + "/ref.raw");
      ref.resize(raw.size() / 4);
      std::memcpy(ref.data(), raw.data(), ref.size() * 4);
    }
    if (const char* keep = std::getenv("MP3_BENCH_KEEP")) {
      write_file(std::string(keep) + "/ours_" + std::to_string(kbps) + ".mp3", ours);
      write_file(std::string(keep) + "/lame_" + std::to_string(kbps) + ".mp3", read_file(lame_out));
    }
    int lag_o = best_lag(ref, d_ours, 3000), lag_l = best_lag(ref, d_lame, 3000);
    Quality qo = measure(ref, d_ours, out_rate, lag_o, bw), ql = measure(ref, d_lame, out_rate, lag_l, bw);
    // The same after sub-sample alignment: a constant delay of a fraction of a sample is no
    // coding noise a listener hears.
    const double fo = best_fraction(ref, d_ours, out_rate, lag_o, bw),
                 fl = best_fraction(ref, d_lame, out_rate, lag_l, bw);
    const Quality qo_f = measure(ref, d_ours, out_rate, lag_o, bw, fo),
                  ql_f = measure(ref, d_lame, out_rate, lag_l, bw, fl);
    std::printf("%7d | %8.3f %8.3f %5.2fx | %8.3f %8.3f %5.2fx | %7.2fdB %7.2fdB | %7.2fdB %7.2fdB | %6d %7.0f\n", kbps,
                t_ours, t_lame, t_lame / t_ours, c_ours, c_lame, c_lame / c_ours, qo.snr, ql.snr, qo.nsr, ql.nsr,
                out_rate, bw);
    std::printf("        sub-sample aligned (ours %+.2f, lame %+.2f samples): SNR %.2f / %.2f dB, NSR %.2f / %.2f dB\n",
                fo, fl, qo_f.snr, ql_f.snr, qo_f.nsr, ql_f.nsr);
    if (per_band) {
      std::printf("        Bark band NSR (ours / lame / difference), dB:\n");
      for (int z = 0; z < 26; ++z)
        if (!std::isnan(qo.band_nsr[z]))
          std::printf("        %2d  %7.2f %7.2f %+6.2f\n", z, qo.band_nsr[z], ql.band_nsr[z],
                      qo.band_nsr[z] - ql.band_nsr[z]);
    }
  }
  return 0;
}
