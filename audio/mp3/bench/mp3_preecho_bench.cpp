// Pre-echo beside LAME (`lame --cbr -b N -q 5`): castanets-like clicks (a few milliseconds of
// decaying high tones with a sharp onset) over a steady two-tone chord, 44100 Hz stereo. Each
// stream is decoded by both peers (ffmpeg -xerror and mpg123 must stay silent), aligned on the
// clicks, and the coding error (decode minus input) is measured in the 1152 samples before each
// onset (pre-echo) and in the quiet stretch half-way between onsets (the steady noise floor).
// Prints, per bit rate: the mean and the worst pre-echo power of the attacks, the steady noise
// power (dB relative to a full-scale square wave) and how far the pre-echo stands above that
// floor. Lower is better everywhere. Asserts nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "mp3enc_api.h"
#include "mp3_testing/peer.h"

using namespace mp3test;

namespace {

constexpr int kRate = 44100;
constexpr int kPre = 1152;  // samples before an onset that count as pre-echo
constexpr int kGuard = 16;  // samples just before the onset left out (alignment to a sample)

struct Clip {
  std::vector<float> pcm;  // interleaved stereo
  std::vector<size_t> onsets;
  size_t spacing = 0;
};

// Chord 440 Hz left, 660 Hz right at -20 dBFS; a click every 0.3137 s (so onsets fall at every
// phase of the 576-sample granule): 2.8 and 4.3 kHz tones decaying with 1.2 ms, peak 0.7.
Clip castanets(double seconds) {
  Clip c;
  const size_t n = static_cast<size_t>(seconds * kRate);
  c.pcm.assign(2 * n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    c.pcm[2 * i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 440.0 * t));
    c.pcm[2 * i + 1] = static_cast<float>(0.1 * std::sin(2 * M_PI * 660.0 * t));
  }
  c.spacing = static_cast<size_t>(0.3137 * kRate);
  for (size_t on = kRate / 2; on + c.spacing < n; on += c.spacing) {
    c.onsets.push_back(on);
    for (size_t k = 0; k < 600 && on + k < n; ++k) {
      const double t = static_cast<double>(k) / kRate;
      const double env = std::exp(-t / 0.0012);
      const double v = 0.7 * env *
                       (0.6 * std::sin(2 * M_PI * 2800.0 * t) + 0.4 * std::sin(2 * M_PI * 4300.0 * t + 1.0));
      c.pcm[2 * (on + k)] += static_cast<float>(v);
      c.pcm[2 * (on + k) + 1] += static_cast<float>(0.8 * v);
    }
  }
  for (float& s : c.pcm) s = static_cast<float>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0) / 32768.0);
  return c;
}

// The decoder's lag against the input, found on first differences (the clicks), since the
// steady chord alone repeats every few milliseconds.
int click_lag(const Clip& c, const std::vector<int16_t>& y, int max_lag) {
  int best = 0;
  double top = -1e300;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double s = 0;
    for (size_t on : c.onsets)
      for (size_t i = on; i < on + 400; ++i) {
        const size_t j = i + static_cast<size_t>(lag);
        if (2 * j + 2 >= y.size()) break;
        const double dx = c.pcm[2 * i + 2] - c.pcm[2 * i];
        const double dy = (y[2 * j + 2] - y[2 * j]) / 32768.0;
        s += dx * dy;
      }
    if (s > top) {
      top = s;
      best = lag;
    }
  }
  return best;
}

struct PreEcho {
  double mean_db, worst_db, floor_db;
};

// Error power (both channels) over [a, b) of the input, in dB against full scale.
double error_db(const Clip& c, const std::vector<int16_t>& y, int lag, size_t a, size_t b) {
  double e = 0;
  size_t n = 0;
  for (size_t i = a; i < b; ++i)
    for (int ch = 0; ch < 2; ++ch) {
      const size_t j = 2 * (i + static_cast<size_t>(lag)) + ch;
      if (j >= y.size()) continue;
      const double d = y[j] / 32768.0 - c.pcm[2 * i + ch];
      e += d * d;
      ++n;
    }
  return 10 * std::log10(e / std::max<size_t>(n, 1) + 1e-20);
}

// The click lag refined to the sample: the lag nearby with the least error half-way between
// onsets (a decoder may pass the clicks' phase a sample off).
int refine_lag(const Clip& c, const std::vector<int16_t>& y, int lag) {
  int best = lag;
  double low = 1e300;
  for (int l = std::max(0, lag - 4); l <= lag + 4; ++l) {
    double sum = 0;
    for (size_t on : c.onsets) sum += error_db(c, y, l, on + c.spacing / 2, on + c.spacing / 2 + kPre);
    if (sum < low) {
      low = sum;
      best = l;
    }
  }
  return best;
}

PreEcho measure(const Clip& c, const std::vector<int16_t>& y, int lag) {
  PreEcho p{0, -1e9, 0};
  double floor_sum = 0;
  for (size_t on : c.onsets) {
    const double pre = error_db(c, y, lag, on - kPre, on - kGuard);
    p.mean_db += pre;
    p.worst_db = std::max(p.worst_db, pre);
    const size_t mid = on + c.spacing / 2;
    floor_sum += error_db(c, y, lag, mid, mid + kPre - kGuard);
  }
  p.mean_db /= static_cast<double>(c.onsets.size());
  p.floor_db = floor_sum / static_cast<double>(c.onsets.size());
  return p;
}

}  // namespace

// Usage: mp3_preecho_bench [seconds] [--rates 64,128,...]
int main(int argc, char** argv) {
  double seconds = 20.0;
  std::vector<int> rates = {128, 192};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rates") == 0 && i + 1 < argc) {
      rates = mp3bench::parse_rates(argv[++i]);
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (!have_tool("lame") || !peers_available()) {
    std::printf("mp3_preecho_bench: needs lame, ffmpeg and mpg123\n");
    return 1;
  }
  const int core = mp3bench::pin_to_one_core();
  const Clip clip = castanets(seconds);
  const std::string dir = temp_dir();
  write_file(dir + "/clicks.wav", mp3bench::wav16(clip.pcm, kRate, 2));
  std::printf("%.0f s: %zu castanets-like clicks over a 440/660 Hz chord, 44100 Hz stereo, one core (%d)\n", seconds,
              clip.onsets.size(), core);
  std::printf("error power in the %d samples before each onset and half-way between onsets, dB re full scale\n", kPre);
  std::printf("%7s | %9s %9s %9s %9s | %9s %9s %9s %9s\n", "kbit/s", "ours pre", "worst", "floor", "excess", "lame pre",
              "worst", "floor", "excess");
  for (int kbps : rates) {
    EncodeOptions o;
    o.bitrate = kbps * 1000;
    EncodeResult ours = encode_stream(clip.pcm, o);
    if (!ours.ok || ours.info.nSampleRate != kRate) {
      std::printf("%7d | our encode failed or resampled: %s\n", kbps, ours.error.c_str());
      continue;
    }
    char cmd[512];
    std::snprintf(cmd, sizeof cmd,
                  "lame --quiet --cbr -b %d -q 5 --resample 44.1 --lowpass %g %s/clicks.wav %s/lame.mp3", kbps,
                  ours.info.bandwidth / 1000.0, dir.c_str(), dir.c_str());
    if (run(cmd) != 0) return 1;
    const std::vector<uint8_t> theirs = read_file(dir + "/lame.mp3");
    if (const char* keep = std::getenv("MP3_BENCH_KEEP")) {
      write_file(std::string(keep) + "/preecho_ours_" + std::to_string(kbps) + ".mp3", ours.mp3);
      write_file(std::string(keep) + "/preecho_lame_" + std::to_string(kbps) + ".mp3", theirs);
    }
    std::vector<int16_t> d_ours, d_lame;
    std::string log;
    if (!peers_decode(ours.mp3, 2, &d_ours, &log)) {
      std::printf("%7d | a peer did not take our stream cleanly: %s\n", kbps, log.c_str());
      return 1;
    }
    if (!decode_mpg123(theirs, 2, &d_lame, &log)) return 1;
    const PreEcho po = measure(clip, d_ours, refine_lag(clip, d_ours, click_lag(clip, d_ours, 3000)));
    const PreEcho pl = measure(clip, d_lame, refine_lag(clip, d_lame, click_lag(clip, d_lame, 3000)));
    std::printf("%7d | %8.2fdB %8.2fdB %8.2fdB %+8.2fdB | %8.2fdB %8.2fdB %8.2fdB %+8.2fdB\n", kbps, po.mean_db,
                po.worst_db, po.floor_db, po.mean_db - po.floor_db, pl.mean_db, pl.worst_db, pl.floor_db,
                pl.mean_db - pl.floor_db);
  }
  std::printf(
      "(pre: mean over the onsets; excess: pre minus floor; lower is better; both peers decoded our "
      "streams without a message)\n");
  return 0;
}
