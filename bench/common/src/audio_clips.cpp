/*
 * Builds two synthetic stereo clips and supplies an in-place Fourier transform. Each generator
 * mixes in double precision and goes through one rounding and clamping step only when it
 * interleaves left and right into the result. Their noise comes from fixed seeds, so repeated
 * calls with the same arguments in one build give the same samples.
 */
#include "vtl_bench/audio_clips.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vtl::bench {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds before limiting, so a mix peak of 40000 becomes 32767 instead of wrapping to a negative
// sample.
int16_t to16(double v) { return static_cast<int16_t>(std::clamp(std::lrint(v), -32768L, 32767L)); }

}  // namespace

std::vector<int16_t> music_clip(int rate, double seconds) {
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<double> left(n), right(n);
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0, 1);
  // Melody: a note every 0.25 s from a pentatonic scale.
  static const double kScale[] = {261.6, 293.7, 329.6, 392.0, 440.0, 523.3, 587.3, 659.3};
  // Every length at least one sample, so that no rate, however low, stalls a loop or divides by 0.
  const size_t note_len = std::max<size_t>(1, static_cast<size_t>(rate * 0.25));
  for (size_t start = 0, i = 0; start < n; start += note_len, ++i) {
    // For i = 0, 1, 2, 3 the index is 0, 5, 2, 0, so the pitch changes at every note.
    const double f0 = kScale[(i * 5 + i / 3) % 8];
    for (size_t t = 0; t < note_len && start + t < n; ++t) {
      const double time = static_cast<double>(t) / rate;
      const double env = std::min(1.0, time / 0.01) * std::exp(-time * 3);
      const double vib = 1 + 0.004 * std::sin(2 * kPi * 5.5 * time);
      double v = 0;
      // Partials fall off as 1/h and stop below 16 kHz (61 of them for 261.6 Hz); the phase offset
      // h keeps their peaks from lining up at the note's start.
      for (int h = 1; f0 * h < 16000; ++h) v += std::sin(2 * kPi * f0 * h * vib * time + h) / h;
      left[start + t] += 5000 * env * v;
      right[start + t] += 2500 * env * v;
    }
  }
  // Bass: a note every second.
  const size_t bass_len = std::max<size_t>(1, static_cast<size_t>(rate));
  for (size_t start = 0, i = 0; start < n; start += bass_len, ++i) {
    const double f0 = i % 2 ? 98.0 : 110.0;
    for (size_t t = 0; t < bass_len && start + t < n; ++t) {
      const double time = static_cast<double>(t) / rate;
      const double v = std::sin(2 * kPi * f0 * time) + 0.3 * std::sin(4 * kPi * f0 * time);
      left[start + t] += 1500 * v;
      right[start + t] += 4000 * v;
    }
  }
  // Cymbal: bright noise (a first difference of white noise) every half second, decaying.
  const size_t hit_len = std::max<size_t>(1, static_cast<size_t>(rate / 2));
  double prev = 0;
  for (size_t t = 0; t < n; ++t) {
    const double time = static_cast<double>(t % hit_len) / rate;
    const double w = gauss(rng);
    // Differencing neighbouring samples weakens low frequencies; prev must hold the undecayed
    // noise, and it carries over from one hit to the next.
    const double v = (w - prev) * std::exp(-time * 6);
    prev = w;
    left[t] += 1800 * v;
    right[t] += 1800 * v;
  }
  std::vector<int16_t> out(2 * n);
  for (size_t t = 0; t < n; ++t) {
    out[2 * t] = to16(left[t]);
    out[2 * t + 1] = to16(right[t]);
  }
  return out;
}

std::vector<int16_t> panned_clip(int rate, double seconds, double level_db) {
  const size_t n = static_cast<size_t>(rate * seconds);
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss(0, 1);
  // Dividing by 40 gives each channel half the level difference: 6 dB makes the gains about 1.41
  // and 0.71, a ratio of 2.
  const double gain_l = std::pow(10.0, level_db / 40), gain_r = 1 / gain_l;
  std::vector<int16_t> out(2 * n);
  double lp = 0;
  for (size_t t = 0; t < n; ++t) {
    const double time = static_cast<double>(t) / rate;
    // One-pole low-pass: lp carries over between samples, which limits the noise band.
    lp = 0.7 * lp + 0.3 * gauss(rng);
    double v = 3000 * lp;
    for (int h = 1; h < 20; ++h) v += 1200.0 / h * std::sin(2 * kPi * 330 * h * time);
    out[2 * t] = to16(gain_l * v);
    out[2 * t + 1] = to16(gain_r * v);
  }
  return out;
}

void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Bit-reversal reordering: j counts with its bits mirrored (4, 2, 6, 1... for n = 8), and i < j
  // swaps each pair once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterflies merge transforms of len / 2 into len, relying on the reordered input.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * M_PI / static_cast<double>(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t j = 0; j < len / 2; ++j) {
        const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

}  // namespace vtl::bench
