// SSE forms of the vector kernels: four floats at a time, the tail element by element. They
// give the plain kernels' results (single-precision arithmetic) except where reductions sum in
// a different order.
#include <immintrin.h>

#include <cmath>

#include "kernels.h"

namespace vtl::mp3 {

namespace {

#define SSE_BIN(name, op, scalar)                                           \
  void name(const float* x, const float* y, float* z, int n) {              \
    int k = 0;                                                              \
    for (; k + 4 <= n; k += 4)                                              \
      _mm_storeu_ps(z + k, op(_mm_loadu_ps(x + k), _mm_loadu_ps(y + k)));   \
    for (; k < n; ++k) { float a = x[k], b = y[k]; z[k] = (scalar); }       \
  }
SSE_BIN(s_add_f, _mm_add_ps, a + b)
SSE_BIN(s_sub_f, _mm_sub_ps, a - b)
SSE_BIN(s_mul_f, _mm_mul_ps, a * b)
// min: (x > y) ? y : x ; _mm_min_ps(a, b) returns b when a is not less than b, so use (y, x).
inline __m128 min_sel(__m128 a, __m128 b) { return _mm_min_ps(b, a); }
inline __m128 max_sel(__m128 a, __m128 b) { return _mm_max_ps(b, a); }
SSE_BIN(s_min_f, min_sel, (a > b) ? b : a)
SSE_BIN(s_max_f, max_sel, (a >= b) ? a : b)
#undef SSE_BIN

void s_abs_f(const float* x, float* z, int n) {
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  int k = 0;
  for (; k + 4 <= n; k += 4) _mm_storeu_ps(z + k, _mm_and_ps(_mm_loadu_ps(x + k), mask));
  for (; k < n; ++k) z[k] = std::fabs(x[k]);
}
void s_scale_f(float s, const float* x, float* z, int n) {
  __m128 v = _mm_set1_ps(s);
  int k = 0;
  for (; k + 4 <= n; k += 4) _mm_storeu_ps(z + k, _mm_mul_ps(v, _mm_loadu_ps(x + k)));
  for (; k < n; ++k) z[k] = s * x[k];
}
void s_scale_inplace_f(float s, float* x, int n) { s_scale_f(s, x, x, n); }
void s_sqrt_f(const float* x, float* z, int n) {
  int k = 0;
  for (; k + 4 <= n; k += 4) _mm_storeu_ps(z + k, _mm_sqrt_ps(_mm_loadu_ps(x + k)));
  for (; k < n; ++k) z[k] = std::sqrt(x[k]);
}
void s_fill_f(float v, float* z, int n) {
  __m128 s = _mm_set1_ps(v);
  int k = 0;
  for (; k + 4 <= n; k += 4) _mm_storeu_ps(z + k, s);
  for (; k < n; ++k) z[k] = v;
}
void s_clip_f(float lo, float hi, const float* x, float* z, int n) {
  for (int k = 0; k < n; ++k) {
    float v = x[k];
    z[k] = !(v >= lo) ? lo : (v < hi ? v : hi);
  }
}
double s_dot_f(const float* x, const float* y, int n) {
  __m128 acc = _mm_setzero_ps();
  int k = 0;
  for (; k + 4 <= n; k += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(x + k), _mm_loadu_ps(y + k)));
  alignas(16) float p[4];
  _mm_store_ps(p, acc);
  double s = static_cast<double>(p[0]) + p[1] + p[2] + p[3];
  for (; k < n; ++k) s += static_cast<double>(x[k]) * y[k];
  return s;
}
double s_energy_f(const float* x, int n) { return s_dot_f(x, x, n); }
void s_cmag2_f(const float* x, float* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
}

}  // namespace

void fill_sse_kernels(KernelTable& t) {
  t.vec_add_f = s_add_f;
  t.vec_sub_f = s_sub_f;
  t.vec_mul_f = s_mul_f;
  t.vec_min_f = s_min_f;
  t.vec_max_f = s_max_f;
  t.vec_abs_f = s_abs_f;
  t.vec_scale_f = s_scale_f;
  t.vec_scale_inplace_f = s_scale_inplace_f;
  t.vec_sqrt_f = s_sqrt_f;
  t.vec_fill_f = s_fill_f;
  t.vec_clip_f = s_clip_f;
  t.vec_dot_f = s_dot_f;
  t.vec_energy_f = s_energy_f;
  t.vec_cmag2_f = s_cmag2_f;
}

}  // namespace vtl::mp3
