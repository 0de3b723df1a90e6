#include "fft.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <utility>
#include <vector>

namespace mp3 {

namespace {
using cd = std::complex<double>;

// Factors of n in the published order's spirit: small primes first; empty when refused.
bool factorise(int n, std::vector<int>& f) {
  int rest = n;
  for (int p = 2; p <= rest && rest > 1;) {
    if (rest % p == 0) {
      f.push_back(p);
      rest /= p;
    } else {
      ++p;
    }
  }
  return true;
}

void dft_rec(cd* x, int n, int stride, const std::vector<int>& factors, size_t fi, int sign, cd* scratch) {
  if (n <= 1) return;
  const int p = factors[fi];
  const int m = n / p;
  // Split into p interleaved sub-sequences, transform each, then combine.
  std::vector<cd> tmp(static_cast<size_t>(n));
  for (int r = 0; r < p; ++r)
    for (int k = 0; k < m; ++k) tmp[static_cast<size_t>(r * m + k)] = x[static_cast<size_t>((k * p + r) * stride)];
  for (int r = 0; r < p; ++r) dft_rec(tmp.data() + r * m, m, 1, factors, fi + 1, sign, scratch);
  for (int k = 0; k < m; ++k)
    for (int q = 0; q < p; ++q) {
      cd acc = 0;
      int idx = k + q * m;
      for (int r = 0; r < p; ++r) {
        double ang = sign * 2.0 * M_PI * static_cast<double>(r) * idx / n;
        acc += tmp[static_cast<size_t>(r * m + k)] * cd(std::cos(ang), std::sin(ang));
      }
      x[static_cast<size_t>(idx * stride)] = acc;
    }
}

// In-place iterative transform for a power-of-two n on strided data: bit-reversal permutation,
// then radix-2 passes. Rotation factors come from a recurrence per pass started from sin() of
// the pass angle, all arithmetic in double precision; nothing is allocated.
void fft_pow2(float* re, float* im, int n, int inc, int sign) {
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i * inc], re[j * inc]);
      std::swap(im[i * inc], im[j * inc]);
    }
  }
  for (int len = 2; len <= n; len <<= 1) {
    const int half = len >> 1;
    const double theta = sign * 2.0 * M_PI / len;
    const double s1 = std::sin(0.5 * theta);
    const double wpr = -2.0 * s1 * s1, wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    for (int k = 0; k < half; ++k) {
      for (int i = k; i < n; i += len) {
        const int a = i * inc, b = (i + half) * inc;
        const double tr = wr * re[b] - wi * im[b];
        const double ti = wr * im[b] + wi * re[b];
        const double ur = re[a], ui = im[a];
        re[a] = static_cast<float>(ur + tr);
        im[a] = static_cast<float>(ui + ti);
        re[b] = static_cast<float>(ur - tr);
        im[b] = static_cast<float>(ui - ti);
      }
      const double t = wr;
      wr += t * wpr - wi * wpi;
      wi += wi * wpr + t * wpi;
    }
  }
}
}  // namespace

int FftMixedRadix(float* re, float* im, int ntot, int n, int nspan, int isn) {
  if (n < 2 || ntot < n || nspan < n || isn == 0) return 0;
  std::vector<int> f;
  factorise(n, f);
  if (f.size() > 11) {
    // Count square pairs the way the published algorithm does: it holds at most 11 factors
    // after pairing squares into factors of 4, 9, ...
    int pairs = 0;
    std::vector<int> g = f;
    for (size_t i = 0; i + 1 < g.size(); ++i)
      if (g[i] == g[i + 1]) {
        ++pairs;
        ++i;
      }
    if (static_cast<int>(f.size()) - pairs > 11) return 0;
  }
  for (int p : f)
    if (p > 23) return 0;
  const int inc = std::abs(isn);
  if ((n & (n - 1)) == 0) {
    fft_pow2(re, im, n, inc, isn < 0 ? -1 : 1);
    return 1;
  }
  std::vector<cd> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = cd(re[i * inc], im[i * inc]);
  dft_rec(x.data(), n, 1, f, 0, isn < 0 ? -1 : 1, nullptr);
  for (int i = 0; i < n; ++i) {
    re[i * inc] = static_cast<float>(x[static_cast<size_t>(i)].real());
    im[i * inc] = static_cast<float>(x[static_cast<size_t>(i)].imag());
  }
  return 1;
}

int FftInterleaved(float* data, int n, int sign) { return FftMixedRadix(data, data + 1, n, n, n, 2 * sign); }
int FftSplit(float* re, float* im, int n, int isn) { return FftMixedRadix(re, im, n, n, n, isn); }
int FftSplitCopy(const float* ri, const float* ii, float* ro, float* io, int n, int isn) {
  for (int i = 0; i < n; ++i) {
    ro[i] = ri[i];
    io[i] = ii[i];
  }
  return FftSplit(ro, io, n, isn);
}

float* FftSineTable(int n) {
  if (n < 2) return nullptr;
  auto* t = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(n / 2 + 1)));
  if (!t) return nullptr;
  for (int i = 0; i <= n / 2; ++i) t[i] = static_cast<float>(std::sin(2.0 * M_PI * i / n));
  return t;
}
void FftSineTableFree(float* t) { std::free(t); }

int FftReal(float* data, const float*, int n, int sign) {
  if (n < 2 || (n & 1) || (sign != -1 && sign != 1)) return 0;
  std::vector<double> x(static_cast<size_t>(n));
  if (sign == -1) {
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = data[i];
    std::vector<cd> X(static_cast<size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
      cd acc = 0;
      for (int t = 0; t < n; ++t) acc += x[static_cast<size_t>(t)] * std::polar(1.0, -2.0 * M_PI * k * t / n);
      X[static_cast<size_t>(k)] = acc;
    }
    data[0] = static_cast<float>(X[0].real());
    data[1] = static_cast<float>(X[static_cast<size_t>(n / 2)].real());
    for (int k = 1; k < n / 2; ++k) {
      data[2 * k] = static_cast<float>(X[static_cast<size_t>(k)].real());
      data[2 * k + 1] = static_cast<float>(X[static_cast<size_t>(k)].imag());
    }
  } else {
    std::vector<cd> X(static_cast<size_t>(n));
    X[0] = data[0];
    X[static_cast<size_t>(n / 2)] = data[1];
    for (int k = 1; k < n / 2; ++k) {
      X[static_cast<size_t>(k)] = cd(data[2 * k], data[2 * k + 1]);
      X[static_cast<size_t>(n - k)] = std::conj(X[static_cast<size_t>(k)]);
    }
    for (int t = 0; t < n; ++t) {
      cd acc = 0;
      for (int k = 0; k < n; ++k) acc += X[static_cast<size_t>(k)] * std::polar(1.0, 2.0 * M_PI * k * t / n);
      x[static_cast<size_t>(t)] = acc.real() / n;
    }
    for (int i = 0; i < n; ++i) data[i] = static_cast<float>(x[static_cast<size_t>(i)]);
  }
  return 1;
}

int fft_rev9(int q) {
  int r = 0;
  for (int b = 0; b < 9; ++b)
    if (q & (1 << b)) r |= 1 << (8 - b);
  return r;
}

namespace {
int partner(int q) {
  if (q <= 1) return q;
  int k = 0;
  while ((2 << k) <= q) ++k;
  return 3 * (1 << k) - 1 - q;
}
void fft1024(std::vector<cd>& x, int sign) {
  std::vector<float> re(1024), im(1024);
  for (int i = 0; i < 1024; ++i) {
    re[static_cast<size_t>(i)] = static_cast<float>(x[static_cast<size_t>(i)].real());
    im[static_cast<size_t>(i)] = static_cast<float>(x[static_cast<size_t>(i)].imag());
  }
  FftSplit(re.data(), im.data(), 1024, sign);
  for (int i = 0; i < 1024; ++i) x[static_cast<size_t>(i)] = cd(re[static_cast<size_t>(i)], im[static_cast<size_t>(i)]);
}
}  // namespace

int Fft1024RealForward(float* data) {
  std::vector<cd> x(1024);
  for (int i = 0; i < 1024; ++i) x[static_cast<size_t>(i)] = data[i];
  fft1024(x, -1);
  data[0] = static_cast<float>(x[0].real());
  data[1] = static_cast<float>(x[512].real());
  for (int q = 1; q < 512; ++q) {
    int r = fft_rev9(q);
    data[2 * q] = static_cast<float>(x[static_cast<size_t>(r)].real());
    data[2 * partner(q) + 1] = static_cast<float>(-x[static_cast<size_t>(r)].imag());
  }
  return 0;
}

int Fft1024RealInverse(float* data) {
  std::vector<cd> X(1024);
  X[0] = data[0];
  X[512] = data[1];
  for (int q = 1; q < 512; ++q) {
    int r = fft_rev9(q);
    cd v(data[2 * q], -data[2 * partner(q) + 1]);
    X[static_cast<size_t>(r)] = v;
    X[static_cast<size_t>(1024 - r)] = std::conj(v);
  }
  fft1024(X, 1);
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<float>(X[static_cast<size_t>(i)].real());
  return 0;
}

}  // namespace mp3
