// Transforms of the MP3 library checked against a direct DFT in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "fft.h"
#include "kernels.h"
#include "cpu/cpu.h"

using namespace vtl::mp3;

namespace {

using cld = std::complex<long double>;
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

std::vector<cld> direct_dft(const std::vector<cld>& x, int sign) {
  const size_t n = x.size();
  std::vector<cld> y(n), w(n);
  for (size_t i = 0; i < n; ++i) {
    const long double a = sign * 2.0L * kPiL * static_cast<long double>(i) / n;
    w[i] = cld(std::cos(a), std::sin(a));
  }
  // The products and sums written out on long doubles: std::complex's operators, not inlined
  // in the sanitizer build, cost most of the suite's time on the largest sizes.
  for (size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (size_t j = 0; j < n; ++j) {
      const cld& a = x[j];
      const cld& b = w[(j * k) % n];
      re += a.real() * b.real() - a.imag() * b.imag();
      im += a.real() * b.imag() + a.imag() * b.real();
    }
    y[k] = cld(re, im);
  }
  return y;
}

std::vector<cld> random_signal(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<cld> x(static_cast<size_t>(n));
  for (auto& v : x) {
    const float r = u(rng), i = u(rng);
    v = cld(r, i);
  }
  return x;
}

// Largest error relative to the largest output magnitude.
long double relative_error(const std::vector<cld>& want, const float* re, const float* im, int inc) {
  long double peak = 1e-30L, err = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    peak = std::max(peak, std::abs(want[k]));
    err = std::max(err, std::abs(want[k] - cld(re[k * inc], im[k * inc])));
  }
  return err / peak;
}

}  // namespace

// Sizes covering every pass kind (2, 3, 4, 5, the general odd factors up to 23), square factors
// paired around an unpaired middle, and the model's 512.
constexpr int kSizes[] = {2,   3,   4,   5,   6,   7,   8,   9,   11,  12,  15,   16,   23,   25,  30,
                          32,  36,  45,  49,  60,  64,  81,  96,  100, 105, 121,  128,  143,  180, 210,
                          243, 256, 360, 480, 512, 529, 576, 625, 720, 960, 1000, 1024, 2048, 4096};

TEST(Mp3FftMixedRadix, MatchesDirectDftBothDirectionsSplitAndInterleaved) {
  for (int n : kSizes) {
    for (int sign : {-1, 1}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " sign=" << sign);
      const auto x = random_signal(n, static_cast<unsigned>(n * 7 + sign + 2));
      const auto want = direct_dft(x, sign);
      std::vector<float> re(n), im(n), inter(2 * n);
      for (int j = 0; j < n; ++j) {
        re[j] = inter[2 * j] = static_cast<float>(x[j].real());
        im[j] = inter[2 * j + 1] = static_cast<float>(x[j].imag());
      }
      ASSERT_EQ(FftSplit(re.data(), im.data(), n, sign), 1);
      ASSERT_EQ(FftInterleaved(inter.data(), n, sign), 1);
      EXPECT_LT(relative_error(want, re.data(), im.data(), 1), 2e-6L);
      EXPECT_LT(relative_error(want, inter.data(), inter.data() + 1, 2), 2e-6L);
    }
  }
}

// An element increment of 3 transforms every third element and leaves the others alone.
TEST(Mp3FftMixedRadix, ElementIncrementLeavesGapsAlone) {
  for (int n : {12, 64, 105}) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, 5);
    const auto want = direct_dft(x, -1);
    std::vector<float> re(3 * n, 99.0f), im(3 * n, -99.0f);
    for (int j = 0; j < n; ++j) {
      re[3 * j] = static_cast<float>(x[j].real());
      im[3 * j] = static_cast<float>(x[j].imag());
    }
    ASSERT_EQ(FftMixedRadix(re.data(), im.data(), n, n, n, -3), 1);
    EXPECT_LT(relative_error(want, re.data(), im.data(), 3), 2e-6L);
    for (int j = 0; j < 3 * n; ++j) {
      if (j % 3 == 0) continue;
      ASSERT_TRUE(re[j] == 99.0f && im[j] == -99.0f) << j;
    }
  }
}

// Two calls with (ntot, n1, n1) and (ntot, n2, ntot) give the two-dimensional transform of an
// n2 x n1 array stored row by row.
TEST(Mp3FftMixedRadix, TwoDimensionalThroughSpan) {
  const int n1 = 6, n2 = 4, nt = n1 * n2;
  const auto x = random_signal(nt, 11);
  std::vector<float> re(nt), im(nt);
  for (int i = 0; i < nt; ++i) {
    re[i] = static_cast<float>(x[i].real());
    im[i] = static_cast<float>(x[i].imag());
  }
  ASSERT_EQ(FftMixedRadix(re.data(), im.data(), nt, n1, n1, -1), 1);
  ASSERT_EQ(FftMixedRadix(re.data(), im.data(), nt, n2, nt, -1), 1);
  std::vector<cld> want(nt);
  for (int k2 = 0; k2 < n2; ++k2)
    for (int k1 = 0; k1 < n1; ++k1) {
      cld acc = 0;
      for (int j2 = 0; j2 < n2; ++j2)
        for (int j1 = 0; j1 < n1; ++j1) {
          const long double a = -2.0L * kPiL *
                                (static_cast<long double>(j1 * k1) / n1 + static_cast<long double>(j2 * k2) / n2);
          acc += x[j2 * n1 + j1] * cld(std::cos(a), std::sin(a));
        }
      want[k2 * n1 + k1] = acc;
    }
  EXPECT_LT(relative_error(want, re.data(), im.data(), 1), 2e-6L);
}

TEST(Mp3FftMixedRadix, ForwardThenInverseGivesNTimesInput) {
  for (int n : {6, 30, 210, 512, 1000}) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, 3);
    std::vector<float> d(2 * n);
    for (int j = 0; j < n; ++j) {
      d[2 * j] = static_cast<float>(x[j].real());
      d[2 * j + 1] = static_cast<float>(x[j].imag());
    }
    ASSERT_EQ(FftInterleaved(d.data(), n, -1), 1);
    ASSERT_EQ(FftInterleaved(d.data(), n, 1), 1);
    for (int j = 0; j < n; ++j) {
      ASSERT_NEAR(d[2 * j], n * static_cast<float>(x[j].real()), 2e-5 * n) << j;
      ASSERT_NEAR(d[2 * j + 1], n * static_cast<float>(x[j].imag()), 2e-5 * n) << j;
    }
  }
}

// Above 32768 points a size with several unpaired factors (4 4 4 2 3 5 4 4 4 here) is put in
// order by walking each permutation cycle from its smallest index instead of marking; sampled
// bins against a direct sum, and the round trip.
TEST(Mp3FftMixedRadix, LargeSizeWithUnpairedFactors) {
  const int n = 4096 * 30;
  const auto x = random_signal(n, 17);
  std::vector<float> d(2 * n);
  for (int j = 0; j < n; ++j) {
    d[2 * j] = static_cast<float>(x[j].real());
    d[2 * j + 1] = static_cast<float>(x[j].imag());
  }
  ASSERT_EQ(FftInterleaved(d.data(), n, -1), 1);
  long double scale = 0;
  for (const auto& v : x) scale += std::norm(v);
  scale = std::sqrt(scale);
  for (int k : {0, 1, 2, 5, 29, 30, 4095, 4096, 4097, 61440, 77777, 122879}) {
    cld acc = 0;
    for (int j = 0; j < n; ++j) {
      const long double a = -2.0L * kPiL * static_cast<long double>((static_cast<int64_t>(j) * k) % n) / n;
      acc += x[j] * cld(std::cos(a), std::sin(a));
    }
    ASSERT_LT(std::abs(acc - cld(d[2 * k], d[2 * k + 1])), 1e-5L * scale) << k;
  }
  ASSERT_EQ(FftInterleaved(d.data(), n, 1), 1);
  for (int j = 0; j < n; ++j) ASSERT_NEAR(d[2 * j] / n, x[j].real(), 1e-5) << j;
}

// Sizes outside the limits are refused before anything is written, including those whose
// offending factor or unpaired product only shows up after the first passes.
TEST(Mp3FftMixedRadix, RefusedSizesLeaveDataUnchanged) {
  struct Case {
    int n, ntot, nspan, isn;
    const char* why;
  } cases[] = {
      {1, 1, 1, -1, "one point"},
      {0, 0, 0, -1, "no points"},
      {29, 29, 29, -1, "prime above 23"},
      {58, 58, 58, -1, "factor 29 after a factor 2"},
      {4 * 31, 4 * 31, 4 * 31, 1, "factor 31 after a factor 4"},
      {2310, 2310, 2310, -1, "unpaired 2 3 5 7 11"},
      {13 * 17, 13 * 17, 13 * 17, -1, "unpaired 13 17"},
      {16, 16, 16, 0, "zero increment"},
      {16, 16, 12, -1, "span not a multiple of n"},
      {16, 24, 16, -1, "total not a multiple of span"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t len = static_cast<size_t>(std::max(c.ntot, 1)) * std::max(1, std::abs(c.isn));
    std::vector<float> re(len), im(len);
    for (size_t i = 0; i < len; ++i) {
      re[i] = static_cast<float>(i % 17) - 8.0f;
      im[i] = static_cast<float>(i % 5);
    }
    const auto re0 = re, im0 = im;
    EXPECT_EQ(FftMixedRadix(re.data(), im.data(), c.ntot, c.n, c.nspan, c.isn), 0);
    EXPECT_EQ(re, re0);
    EXPECT_EQ(im, im0);
  }
}

// 2^24 would need twelve factors, one more than the transform holds.
TEST(Mp3FftMixedRadix, TwelveFactorsRefusedUntouched) {
  const int n = 1 << 24;
  std::vector<float> re(n), im(n);
  for (int i = 0; i < n; i += 4099) re[i] = im[i] = 1.0f + static_cast<float>(i & 7);
  const std::vector<float> before = re;
  EXPECT_EQ(FftMixedRadix(re.data(), im.data(), n, n, n, -1), 0);
  // Compared whole, and walked only to name the first change.
  if (re == before && im == before) return;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(re[i] == before[i] && im[i] == before[i]) << i;
}

TEST(Mp3FftMixedRadix, SplitCopyKeepsInput) {
  const int n = 60;
  const auto x = random_signal(n, 9);
  std::vector<float> re(n), im(n), ro(n), io(n);
  for (int j = 0; j < n; ++j) {
    re[j] = static_cast<float>(x[j].real());
    im[j] = static_cast<float>(x[j].imag());
  }
  const auto re0 = re, im0 = im;
  ASSERT_EQ(FftSplitCopy(re.data(), im.data(), ro.data(), io.data(), n, -1), 1);
  EXPECT_EQ(re, re0);
  EXPECT_EQ(im, im0);
  EXPECT_LT(relative_error(direct_dft(x, -1), ro.data(), io.data(), 1), 2e-6L);
}

// The transforms keep all their working state on the stack; the same input gives bit-identical
// results from several threads at once, including the first use of the 1024-point tables.
TEST(Mp3FftMixedRadix, ConcurrentCallsAgree) {
  std::vector<float> in(1024);
  for (int i = 0; i < 1024; ++i) in[i] = static_cast<float>(std::sin(0.01 * i * i));
  std::vector<std::vector<float>> out(6, in), out1024(6, in);
  std::vector<std::thread> th;
  for (int t = 0; t < 6; ++t)
    th.emplace_back([&, t] {
      for (int r = 0; r < 20; ++r) {
        out[t] = in;
        FftInterleaved(out[t].data(), 512, -1);
        out1024[t] = in;
        Fft1024RealForward(out1024[t].data());
      }
    });
  for (auto& t : th) t.join();
  for (int t = 1; t < 6; ++t) {
    EXPECT_EQ(out[t], out[0]);
    EXPECT_EQ(out1024[t], out1024[0]);
  }
}

TEST(Mp3FftReal, PackedSpectrumMatchesDirectDft) {
  for (int n : {2, 4, 6, 10, 12, 32, 60, 64, 420, 1024}) {
    for (bool with_table : {true, false}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " table=" << with_table);
      std::mt19937 rng(static_cast<unsigned>(n));
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::vector<float> d(n);
      std::vector<cld> x(n);
      for (int j = 0; j < n; ++j) x[j] = d[j] = u(rng);
      const auto want = direct_dft(x, -1);
      const auto x0 = d;
      float* table = with_table ? FftSineTable(n) : nullptr;
      ASSERT_EQ(FftReal(d.data(), table, n, -1), 1);
      long double peak = 0;
      for (const auto& v : want) peak = std::max(peak, std::abs(v));
      const long double tol = 2e-6L * peak;
      EXPECT_NEAR(d[0], want[0].real(), tol);
      EXPECT_NEAR(d[1], want[n / 2].real(), tol);
      for (int k = 1; k < n / 2; ++k) {
        ASSERT_NEAR(d[2 * k], want[k].real(), tol) << k;
        ASSERT_NEAR(d[2 * k + 1], want[k].imag(), tol) << k;
      }
      ASSERT_EQ(FftReal(d.data(), table, n, 1), 1);
      for (int j = 0; j < n; ++j) ASSERT_NEAR(d[j], x0[j], 2e-6) << j;
      FftSineTableFree(table);
    }
  }
}

TEST(Mp3FftReal, RefusalsLeaveDataUnchanged) {
  struct Case {
    int n, sign;
  } cases[] = {{31, -1}, {31, 1}, {32, 0}, {32, 2}, {0, -1}, {58, -1}, {58, 1}};  // 58: 29 complex points
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " sign=" << c.sign);
    std::vector<float> d(64);
    for (int i = 0; i < 64; ++i) d[i] = static_cast<float>(i) * 0.5f - 3.0f;
    const auto d0 = d;
    EXPECT_EQ(FftReal(d.data(), nullptr, c.n, c.sign), 0);
    EXPECT_EQ(d, d0);
  }
}

TEST(Mp3FftReal, SineTableHoldsSinesAndQuarterShiftedCosines) {
  const int n = 64;
  float* t = FftSineTable(n);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i <= n / 2; ++i) EXPECT_NEAR(t[i], std::sin(2 * M_PI * i / n), 1e-7) << i;
  for (int i = 0; i <= n / 4; ++i) EXPECT_NEAR(t[n / 4 + i], std::cos(2 * M_PI * i / n), 1e-7) << i;
  FftSineTableFree(t);
  FftSineTableFree(nullptr);
  EXPECT_EQ(FftSineTable(1), nullptr);
}

namespace {
// Reads bin r (0..512) of a packed 1024-point spectrum.
cld packed_bin(const std::vector<float>& d, int r) {
  if (r == 0) return d[0];
  if (r == 512) return d[1];
  for (int q = 1; q < 512; ++q)
    if (fft_rev9(q) == r) {
      int k = 0;
      while ((2 << k) <= q) ++k;
      const int partner = q == 1 ? 1 : 3 * (1 << k) - 1 - q;
      return cld(d[2 * q], -d[2 * partner + 1]);
    }
  return 0;
}
}  // namespace

TEST(Mp3Fft1024, EveryBinMatchesDirectDft) {
  std::mt19937 rng(1024);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> d(1024);
  std::vector<cld> x(1024);
  for (int t = 0; t < 1024; ++t) x[t] = d[t] = u(rng);
  const auto want = direct_dft(x, -1);
  Fft1024RealForward(d.data());
  long double peak = 0;
  for (const auto& v : want) peak = std::max(peak, std::abs(v));
  for (int r = 0; r <= 512; ++r) {
    const cld got = packed_bin(d, r);
    ASSERT_NEAR(got.real(), want[r].real(), 2e-6L * peak) << r;
    ASSERT_NEAR(got.imag(), want[r].imag(), 2e-6L * peak) << r;
  }
}

// The documented placement of a few bins and the partner pairing behind it.
TEST(Mp3Fft1024, PackedLayoutAndPartners) {
  struct Case {
    int bin, real_float, neg_imag_float;
  } cases[] = {{128, 4, 7}, {384, 6, 5}, {64, 8, 15}, {448, 14, 9}, {256, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    std::vector<float> d(1024);
    for (int t = 0; t < 1024; ++t)
      d[t] = static_cast<float>(std::cos(2 * M_PI * c.bin * t / 1024) + 0.5 * std::sin(2 * M_PI * c.bin * t / 1024));
    Fft1024RealForward(d.data());
    // X[bin] = 512 - 256 i: Re at real_float, -Im = 256 at neg_imag_float.
    for (int i = 0; i < 1024; ++i) {
      const float want = i == c.real_float ? 512.0f : i == c.neg_imag_float ? 256.0f : 0.0f;
      ASSERT_NEAR(d[i], want, 2e-3f) << i;
    }
  }
  for (int q = 2; q < 512; ++q) {
    int k = 0;
    while ((2 << k) <= q) ++k;
    ASSERT_EQ(fft_rev9(3 * (1 << k) - 1 - q), 512 - fft_rev9(q)) << q;
  }
}

// The block convolution the resampler does: the product of two packed spectra, inverse
// transformed, is 1024 times the circular convolution.
TEST(Mp3Fft1024, PackedProductGivesCircularConvolution) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(1024), h(1024, 0.0f);
  for (auto& v : a) v = u(rng);
  for (int t = 0; t < 64; ++t) h[t] = u(rng);
  std::vector<long double> want(1024, 0.0L);
  for (int t = 0; t < 1024; ++t)
    for (int s = 0; s < 64; ++s) want[t] += static_cast<long double>(h[s]) * a[(t - s + 1024) % 1024];
  std::vector<float> A = a, H = h;
  Fft1024RealForward(A.data());
  Fft1024RealForward(H.data());
  std::vector<float> P(1024);
  P[0] = A[0] * H[0];
  P[1] = A[1] * H[1];
  for (int q = 1; q < 512; ++q) {
    int k = 0;
    while ((2 << k) <= q) ++k;
    const int qp = q == 1 ? 1 : 3 * (1 << k) - 1 - q;
    const std::complex<double> x(A[2 * q], -A[2 * qp + 1]), y(H[2 * q], -H[2 * qp + 1]);
    const auto z = x * y;
    P[2 * q] = static_cast<float>(z.real());
    P[2 * qp + 1] = static_cast<float>(-z.imag());
  }
  Fft1024RealInverse(P.data());
  for (int t = 0; t < 1024; ++t) ASSERT_NEAR(P[t] / 1024.0, static_cast<double>(want[t]), 2e-4) << t;
}

TEST(Mp3Fft1024, InverseOfForwardIs1024TimesInput) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(1024), y;
  for (auto& v : x) v = u(rng);
  y = x;
  Fft1024RealForward(y.data());
  Fft1024RealInverse(y.data());
  for (int t = 0; t < 1024; ++t) ASSERT_NEAR(y[t], 1024.0f * x[t], 2e-3f) << t;
}

// The psychoacoustic model's spectrum of 1024 real samples: both forms give the same bits, and
// both lie within single-precision rounding of the direct DFT, on signals that exercise every
// rotation (noise), a spectrum with a large dynamic range (a quiet sine under a loud one) and
// the edge bins (a constant and an alternating sequence).
TEST(Mp3FftRealSpectrum1024, PlainAndSse2GiveTheSameBitsWithinRoundingOfTheDft) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(-32768.0f, 32767.0f);
  std::vector<std::vector<float>> signals(4, std::vector<float>(1024));
  for (int i = 0; i < 1024; ++i) {
    signals[0][i] = u(rng);
    signals[1][i] = static_cast<float>(20000.0 * std::sin(0.3 * i) + 0.5 * std::sin(2.1 * i + 1.0));
    signals[2][i] = 1000.0f;
    signals[3][i] = (i & 1) ? -3.0f : 5.0f;
  }
  for (size_t s = 0; s < signals.size(); ++s) {
    SCOPED_TRACE(testing::Message() << "signal " << s);
    const std::vector<float>& x = signals[s];
    std::vector<float> plain(1024, -1.0f), vec(1024, -2.0f);
    plain_fft_routines().real1024_spectrum(x.data(), plain.data());
    sse2_fft_routines().real1024_spectrum(x.data(), vec.data());
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(std::memcmp(&plain[i], &vec[i], 4), 0) << "float " << i;
    std::vector<cld> in(1024);
    for (int i = 0; i < 1024; ++i) in[i] = x[i];
    std::vector<cld> want = direct_dft(in, -1);
    want.resize(512);
    want[0] = cld(want[0].real(), 0.0L);
    std::vector<float> re(512), im(512);
    for (int k = 0; k < 512; ++k) {
      re[k] = plain[2 * k];
      im[k] = plain[2 * k + 1];
    }
    EXPECT_EQ(im[0], 0.0f);
    EXPECT_LT(relative_error(want, re.data(), im.data(), 1), 4e-6L);
  }
}

TEST(Mp3FftRealSpectrum1024, InstalledFormFollowsTheProcessor) {
  install_vector_kernels();
  const bool sse2 = (vtl::cpu::Features() & vtl::cpu::kSse2) != 0;
  EXPECT_EQ(g_fft_routines.real1024_spectrum,
            sse2 ? sse2_fft_routines().real1024_spectrum : plain_fft_routines().real1024_spectrum);
}
