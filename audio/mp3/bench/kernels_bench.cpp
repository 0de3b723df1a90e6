// Speed of the plain and SSE vector kernels, the filter bank and the FFTs (one figure per line).
#include <chrono>
#include <cstdio>
#include <vector>

#include "fft.h"
#include "filterbank.h"
#include "kernels.h"

using namespace vtl::mp3;

namespace {
// Mean over a fixed number of calls without a warm-up, so the first, slower calls count too; many
// repetitions make their share small.
template <typename F>
double ns_per_call(F f, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / reps;
}
}  // namespace

int main() {
  std::vector<float> x(576), y(576), z(576);
  // x runs from -8 to 8 and y from 0.5 to 4.5, so the maximum is taken now from one, now from the
  // other.
  for (int i = 0; i < 576; ++i) {
    x[i] = static_cast<float>(i % 17) - 8.0f;
    y[i] = static_cast<float>(i % 5) + 0.5f;
  }
  const KernelTable& p = plain_kernels();
  const KernelTable& s = simd_vector_kernels();
  // The dot product returns its result instead of storing it in z; adding it to a volatile keeps
  // the compiler from dropping the calls.
  volatile double sink = 0;
  std::printf("vec_mul_f 576 plain: %.1f ns\n",
              ns_per_call([&] { p.vec_mul_f(x.data(), y.data(), z.data(), 576); }, 200000));
  std::printf("vec_mul_f 576 sse:   %.1f ns\n",
              ns_per_call([&] { s.vec_mul_f(x.data(), y.data(), z.data(), 576); }, 200000));
  std::printf("vec_max_f 576 plain: %.1f ns\n",
              ns_per_call([&] { p.vec_max_f(x.data(), y.data(), z.data(), 576); }, 200000));
  std::printf("vec_max_f 576 sse:   %.1f ns\n",
              ns_per_call([&] { s.vec_max_f(x.data(), y.data(), z.data(), 576); }, 200000));
  std::printf("vec_dot_f 576 plain: %.1f ns\n",
              ns_per_call([&] { sink = sink + p.vec_dot_f(x.data(), y.data(), 576); }, 200000));
  std::printf("vec_dot_f 576 sse:   %.1f ns\n",
              ns_per_call([&] { sink = sink + s.vec_dot_f(x.data(), y.data(), 576); }, 200000));
  // The same 1024 floats serve as 1024 real samples for the first transform and as 512 complex
  // pairs for the second.
  std::vector<float> d(1024);
  for (int i = 0; i < 1024; ++i) d[i] = static_cast<float>(i % 13);
  std::printf("Fft1024RealForward: %.1f us\n", ns_per_call([&] { Fft1024RealForward(d.data()); }, 200) / 1000.0);
  std::printf("FftInterleaved 512: %.1f us\n", ns_per_call([&] { FftInterleaved(d.data(), 512, -1); }, 200) / 1000.0);
  sse2::AnalysisFilterBank* fb = nullptr;
  sse2::Mp3EncFilterBankCreate(&fb);
  sse2::Mp3EncFilterBankInit(fb);
  std::vector<float> in(1152, 0.25f), sb(1152);
  // The helper gives nanoseconds; dividing by 1000 prints microseconds. Creation and setup of the
  // filter bank stay outside the timed call.
  std::printf("filter bank, one granule (sse2 build): %.1f us\n",
              ns_per_call([&] { sse2::Mp3EncFilterBankRun(fb, in.data(), sb.data()); }, 5000) / 1000.0);
  sse2::Mp3EncFilterBankFree(fb);
  return 0;
}
