// Speed of the library's transforms beside libavutil's av_tx, a direct DFT and the radix-2 and
// recursive general-size code the library used before. One line per figure: ns per transform
// (each figure includes restoring the input, the same copy for every contender) and the ratio
// to av_tx at the same size.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/tx.h>
}

#include "fft.h"

using namespace vtl::mp3;

namespace {

// Runs 50 untimed calls to warm the caches, then batches four times larger each until one lasts
// over 0.2 s; only that last batch gives the figure. A call of 1 us stops at 262144 repetitions.
// The cap on reps ends the loop for a call too short to ever fill 0.2 s.
template <typename F>
double ns_per_call(F f) {
  for (int i = 0; i < 50; ++i) f();
  int reps = 64;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (ns > 2e8 || reps > (1 << 24)) return ns / reps;
    reps *= 4;
  }
}

// The power-of-two path before: bit reversal, then radix-2 passes, twiddles by recurrence.
void old_radix2(float* re, float* im, int n, int inc, int sign) {
  // j counts in bit-reversed order, the carry running from the top bit down: for n = 8 it goes 4,
  // 2, 6, 1, 5, 3, 7. Swapping only when i < j exchanges each pair once; a second swap would undo
  // the first.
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
    // wpr is cos(theta) - 1 written as -2 sin²(theta / 2), which keeps its digits when theta is
    // small and the cosine is close to 1.
    const double wpr = -2.0 * s1 * s1, wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    // The twiddle index is the outer loop, so each twiddle is stepped once and used for all blocks
    // of this length.
    for (int k = 0; k < half; ++k) {
      for (int i = k; i < n; i += len) {
        const int a = i * inc, b = (i + half) * inc;
        const double tr = wr * re[b] - wi * im[b], ti = wr * im[b] + wi * re[b];
        const double ur = re[a], ui = im[a];
        re[a] = static_cast<float>(ur + tr);
        im[a] = static_cast<float>(ui + ti);
        re[b] = static_cast<float>(ur - tr);
        im[b] = static_cast<float>(ui - ti);
      }
      // The update of wi needs wr as it was before this step.
      const double t = wr;
      wr += t * wpr - wi * wpi;
      wi += wi * wpr + t * wpi;
    }
  }
}

// The general-size path before: recursive split by the smallest prime, a vector per level.
using cd = std::complex<double>;
// The factors from f[fi] on must multiply to n, since each level takes one of them and passes n /
// p down.
void old_general_rec(cd* x, int n, const std::vector<int>& f, size_t fi, int sign) {
  if (n <= 1) return;
  const int p = f[fi], m = n / p;
  std::vector<cd> tmp(static_cast<size_t>(n));
  // Gathers every p-th element into a run of its own: n = 6 with p = 2 puts elements 0, 2, 4, 1,
  // 3, 5 into tmp.
  for (int r = 0; r < p; ++r)
    for (int k = 0; k < m; ++k) tmp[static_cast<size_t>(r) * m + k] = x[k * p + r];
  for (int r = 0; r < p; ++r) old_general_rec(tmp.data() + r * m, m, f, fi + 1, sign);
  for (int k = 0; k < m; ++k)
    for (int q = 0; q < p; ++q) {
      cd acc = 0;
      // A part of length m repeats after m bins, so output bin k + q * m reads bin k of each part
      // and differs only in the angle.
      const int idx = k + q * m;
      for (int r = 0; r < p; ++r) {
        const double ang = sign * 2.0 * M_PI * r * idx / n;
        acc += tmp[static_cast<size_t>(r) * m + k] * cd(std::cos(ang), std::sin(ang));
      }
      x[idx] = acc;
    }
}
void old_general(float* data, int n, int sign) {
  std::vector<int> f;
  // Trial division from 2 up: 480 gives 2, 2, 2, 2, 2, 3, 5. A composite p never divides, because
  // its primes are already gone from rest.
  for (int rest = n, p = 2; rest > 1;)
    if (rest % p == 0) {
      f.push_back(p);
      rest /= p;
    } else {
      ++p;
    }
  std::vector<cd> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = cd(data[2 * i], data[2 * i + 1]);
  old_general_rec(x.data(), n, f, 0, sign);
  for (int i = 0; i < n; ++i) {
    data[2 * i] = static_cast<float>(x[static_cast<size_t>(i)].real());
    data[2 * i + 1] = static_cast<float>(x[static_cast<size_t>(i)].imag());
  }
}

// Forward transform; c and s hold one full turn of cosine and sine in n steps. in and out must be
// different buffers, as each output bin reads the whole input.
void direct_dft(const float* in, float* out, int n, const std::vector<double>& c, const std::vector<double>& s) {
  for (int k = 0; k < n; ++k) {
    double ar = 0, ai = 0;
    // idx is j * k modulo n, kept by addition, so it stays inside the tables.
    for (int j = 0, idx = 0; j < n; ++j, idx = (idx + k) % n) {
      ar += in[2 * j] * c[idx] + in[2 * j + 1] * s[idx];
      ai += in[2 * j + 1] * c[idx] - in[2 * j] * s[idx];
    }
    out[2 * k] = static_cast<float>(ar);
    out[2 * k + 1] = static_cast<float>(ai);
  }
}

// av_tx's vector code wants 32-byte aligned buffers; every contender gets the same buffers.
struct Buffer {
  float* p;
  // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded up to
  // 64: 1026 floats take 4104 bytes and get 4160.
  explicit Buffer(int n) : p(static_cast<float*>(std::aligned_alloc(64, (sizeof(float) * n + 63) / 64 * 64))) {
    std::memset(p, 0, sizeof(float) * n);
  }
  ~Buffer() { std::free(p); }
  // A copy would free the same block twice.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  float* data() { return p; }
  float& operator[](int i) { return p[i]; }
};

struct AvTx {
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  AvTx(enum AVTXType type, int n) {
    float scale = 1.0f;
    // A null ctx tells the callers that there is no peer for this size; they then skip its line
    // and print no ratios.
    if (av_tx_init(&ctx, &fn, type, 0, n, &scale, 0) < 0) ctx = nullptr;
  }
  ~AvTx() { av_tx_uninit(&ctx); }
};

// A peer_ns of 0 leaves the ratio out. A ratio above 1 means slower than av_tx.
void line(const char* what, int n, double ns, double peer_ns) {
  if (peer_ns > 0)
    std::printf("%-44s n=%5d %10.1f ns  %6.2fx av_tx\n", what, n, ns, ns / peer_ns);
  else
    std::printf("%-44s n=%5d %10.1f ns\n", what, n, ns);
}

void complex_sizes() {
  for (int n : {480, 512, 960, 1024}) {
    Buffer in(2 * n), work(2 * n), out(2 * n);
    for (int i = 0; i < 2 * n; ++i) in[i] = static_cast<float>(std::sin(0.37 * i) + 0.01 * (i % 7));
    // The in-place contenders overwrite work. Without the copy each would transform its own last
    // output, and the unscaled old_radix2 would grow its values until they overflow.
    auto restore = [&] { std::memcpy(work.data(), in.data(), sizeof(float) * 2 * n); };
    double peer = 0;
    AvTx tx(AV_TX_FLOAT_FFT, n);
    if (tx.ctx) {
      peer = ns_per_call([&] {
        restore();
        tx.fn(tx.ctx, out.data(), work.data(), sizeof(AVComplexFloat));
      });
      line("av_tx float complex FFT (peer)", n, peer, 0);
    }
    line("FftInterleaved forward", n, ns_per_call([&] {
           restore();
           FftInterleaved(work.data(), n, -1);
         }),
         peer);
    // Zero only for a power of two: 512 & 511 is 0, while 480 & 479 is 448 and takes the general
    // path.
    if ((n & (n - 1)) == 0)
      line("previous radix-2 path", n, ns_per_call([&] {
             restore();
             // Real and imaginary parts alternate in work, hence the second pointer one float on
             // and the step of 2.
             old_radix2(work.data(), work.data() + 1, n, 2, -1);
           }),
           peer);
    else
      line("previous general path (allocating)", n, ns_per_call([&] {
             restore();
             old_general(work.data(), n, -1);
           }),
           peer);
    // The tables are built outside the timed call, so the figure covers the sums alone.
    std::vector<double> c(n), s(n);
    for (int i = 0; i < n; ++i) {
      c[i] = std::cos(2 * M_PI * i / n);
      s[i] = std::sin(2 * M_PI * i / n);
    }
    line("direct DFT (double, tabled)", n, ns_per_call([&] {
           restore();
           direct_dft(work.data(), out.data(), n, c, s);
         }),
         peer);
  }
}

void real_1024() {
  const int n = 1024;
  // 1024 real samples give 513 complex bins, which is 1026 floats, hence n + 2.
  Buffer in(n), work(n), out(n + 2);
  for (int i = 0; i < n; ++i) in[i] = static_cast<float>(std::sin(0.37 * i) + 0.01 * (i % 7));
  auto restore = [&] { std::memcpy(work.data(), in.data(), sizeof(float) * n); };
  double peer = 0;
  AvTx tx(AV_TX_FLOAT_RDFT, n);
  if (tx.ctx) {
    peer = ns_per_call([&] {
      restore();
      tx.fn(tx.ctx, out.data(), work.data(), sizeof(float));
    });
    line("av_tx float real FFT (peer)", n, peer, 0);
  }
  line("Fft1024RealForward (radix 4, packed)", n, ns_per_call([&] {
         restore();
         Fft1024RealForward(work.data());
       }),
       peer);
  line("Fft1024RealInverse", n, ns_per_call([&] {
         restore();
         Fft1024RealInverse(work.data());
       }),
       peer);
  // Made once before the timing and released after it, so its cost is in no figure.
  float* table = FftSineTable(n);
  line("FftReal forward (512 complex + split)", n, ns_per_call([&] {
         restore();
         FftReal(work.data(), table, n, -1);
       }),
       peer);
  FftSineTableFree(table);
  // The psychoacoustic model's spectrum (bins 0..511): input and output apart, no copy needed.
  line("model spectrum, plain routine", n, ns_per_call([&] {
         // The routine reads in, not work; the copy only gives this figure the same overhead as
         // the others.
         restore();
         plain_fft_routines().real1024_spectrum(in.data(), out.data());
       }),
       peer);
  line("model spectrum, SSE2 routine", n, ns_per_call([&] {
         restore();
         sse2_fft_routines().real1024_spectrum(in.data(), out.data());
       }),
       peer);
  // Subtract this figure from the others to get the transform alone.
  line("copy only (included in every figure)", n, ns_per_call([&] { restore(); }), 0);
}

}  // namespace

int main() {
  complex_sizes();
  real_1024();
  return 0;
}
