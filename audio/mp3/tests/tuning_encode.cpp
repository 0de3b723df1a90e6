/*
 * Builds seeded, repeatable test signals, measures the mean bit rate of a finished stream and
 * manages the files of one encoder tool run. The dense signal layers noise over the music
 * generator's output. A ToolFiles object writes its input when constructed and deletes both files
 * when destroyed, so it must outlive the tool's run and any read of the output.
 */
#include "tuning_encode.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "mp3_testing/peer.h"
#include "wav.h"

namespace mp3test {

std::vector<float> tuning_music(int rate, int channels, double seconds, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * channels);
  const double notes[] = {196.0, 220.0, 261.6, 293.7, 329.6, 392.0, 440.0, 523.3};
  double prev = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const int bar = static_cast<int>(t / 0.4);
    // The decay restarts with each 0.4 s bar: at t = 0.9, bar is 2 and env is exp(-0.4), about
    // 0.67.
    const double env = std::exp(-4.0 * (t - bar * 0.4));
    double s = 0;
    for (int k = 0; k < 3; ++k) {
      // In bar 1 the indices 5, 0 and 3 give 392, 196 and, an octave up, 587.4 Hz.
      const double f = notes[(bar * 5 + k * 3) % 8] * (k == 2 ? 2 : 1);
      for (int h = 1; h <= 5; ++h) s += env * 0.09 / h * std::sin(2 * M_PI * f * h * t + h);
    }
    const double w = nd(gen);
    // Differencing successive noise values favours high frequencies; the burst restarts every 0.2
    // s.
    const double drum = 0.2 * std::exp(-50.0 * std::fmod(t, 0.2)) * (w - prev);
    prev = w;
    const double bass = 0.18 * std::sin(2 * M_PI * 65.4 * t);
    v[i * channels] = static_cast<float>(0.8 * s + drum + bass);
    if (channels == 2) v[i * channels + 1] = static_cast<float>(0.5 * s + 0.8 * drum + bass);
  }
  return v;
}

std::vector<float> dense_then_quiet(int rate, int channels, double seconds) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(2 * n * channels);
  const std::vector<float> drums = tuning_music(rate, channels, seconds, 5);
  // Noise is drawn per interleaved value, so the channels' noise is independent.
  for (size_t i = 0; i < n * channels; ++i) v[i] = 0.35f * d(gen) + drums[i];
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const float s = static_cast<float>(0.05 * std::sin(2 * M_PI * 330.0 * t) + 0.03 * std::sin(2 * M_PI * 495.0 * t));
    for (int c = 0; c < channels; ++c) v[(n + i) * channels + c] = s;
  }
  return v;
}

double stream_bit_rate(const std::vector<uint8_t>& mp3, std::string* error) {
  const std::vector<FrameInfo> frames = parse_stream(mp3, error);
  return error->empty() ? mean_bit_rate(frames) : 0;
}

ToolFiles::ToolFiles(const std::string& name, const std::vector<float>& samples, int rate, int channels) {
  // The process ID keeps test processes running in parallel off each other's files.
  const std::string base = temp_dir() + "/" + name + std::to_string(::getpid());
  in = base + "_in.wav";
  out = base + "_out.mp3";
  vtl_tools::WavData wav;
  wav.rate = rate;
  wav.channels = channels;
  wav.samples = samples;
  error = vtl_tools::write_wav16(in, wav);
}

ToolFiles::~ToolFiles() {
  std::remove(in.c_str());
  std::remove(out.c_str());
}

std::string ToolFiles::command(const std::string& options) const {
  return std::string(VTL_MP3ENC_PATH) + " " + in + " " + out + " " + options;
}

}  // namespace mp3test
