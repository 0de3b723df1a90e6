// Test signals and measurements shared by the Nellymoser tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace nelly_test {

inline std::vector<int16_t> Sine(size_t n, double freq, double rate, double amp) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * i / rate)));
  return v;
}

// Pink noise (Voss-McCartney style sum of held white sources), deterministic.
inline std::vector<int16_t> PinkNoise(size_t n, double amp, uint32_t seed = 12345) {
  std::vector<int16_t> v(n);
  double rows[16] = {};
  uint32_t s = seed;
  auto white = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / (1 << 24) * 2.0 - 1.0;
  };
  for (double& r : rows) r = white();
  for (size_t i = 0; i < n; ++i) {
    for (int r = 0; r < 16; ++r)
      if ((i & ((1u << r) - 1)) == 0) rows[r] = white();
    double sum = white();
    for (double r : rows) sum += r;
    v[i] = static_cast<int16_t>(std::lround(sum / 17.0 * amp * 3.0));
  }
  return v;
}

// SNR in dB of `out` (shifted by `delay`) against `ref` over [from, to).
inline double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t delay, size_t from,
                  size_t to) {
  double sig = 0, err = 0;
  for (size_t i = from; i < to && i + delay < out.size() && i < ref.size(); ++i) {
    const double d = static_cast<double>(out[i + delay]) - ref[i];
    sig += static_cast<double>(ref[i]) * ref[i];
    err += d * d;
  }
  return 10 * std::log10(sig / (err + 1e-9));
}

// The delay in [0, max_delay] that maximises the correlation of out with ref.
inline size_t BestDelay(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t max_delay, size_t from,
                        size_t to) {
  size_t best = 0;
  double best_c = -1e300;
  for (size_t d = 0; d <= max_delay; ++d) {
    double c = 0;
    for (size_t i = from; i < to && i + d < out.size(); ++i) c += static_cast<double>(ref[i]) * out[i + d];
    if (c > best_c) {
      best_c = c;
      best = d;
    }
  }
  return best;
}

// The discrete Fourier transform of `a` in place (its size a power of two), radix 2.
inline void Fft(std::vector<std::complex<double>>* a) {
  std::vector<std::complex<double>>& x = *a;
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  std::vector<std::complex<double>> twiddle(n / 2);
  for (size_t k = 0; k < n / 2; ++k) twiddle[k] = std::polar(1.0, -2 * M_PI * static_cast<double>(k) / n);
  for (size_t len = 2; len <= n; len <<= 1)
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * twiddle[k * (n / len)];
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
      }
}

// Energies in dB of 1/3-octave-ish bands (edges in Hz) of a signal window, by the DFT of
// Hann-windowed blocks of 1024 samples; bands whose reference energy is tiny are not compared
// by callers.
inline std::vector<double> BandEnergiesDb(const std::vector<int16_t>& x, size_t from, size_t to, double rate,
                                          const std::vector<double>& edges) {
  std::vector<double> e(edges.size() - 1, 0.0);
  const size_t N = 1024;
  std::vector<double> w(N);
  for (size_t i = 0; i < N; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / N);
  std::vector<std::complex<double>> spectrum(N);
  for (size_t start = from; start + N <= to && start + N <= x.size(); start += N) {
    for (size_t n = 0; n < N; ++n) spectrum[n] = x[start + n] * w[n];
    Fft(&spectrum);
    for (size_t k = 1; k < N / 2; ++k) {
      const double f = k * rate / N;
      size_t b = 0;
      while (b + 1 < edges.size() && f >= edges[b + 1]) ++b;
      if (b + 1 >= edges.size() || f < edges[0]) continue;
      e[b] += std::norm(spectrum[k]);
    }
  }
  for (double& v : e) v = 10 * std::log10(v + 1e-9);
  return e;
}

inline int RunCmd(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  return pclose(p);
}

inline std::vector<int16_t> ReadS16(const std::string& path) {
  std::vector<int16_t> v;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return v;
  int16_t buf[4096];
  size_t n;
  while ((n = fread(buf, 2, 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

inline bool WriteS16(const std::string& path, const std::vector<int16_t>& v) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(v.data(), 2, v.size(), f) == v.size();
  return fclose(f) == 0 && ok;
}

}  // namespace nelly_test
