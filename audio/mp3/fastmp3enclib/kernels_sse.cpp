// SSE forms of the vector kernels (single-precision SSE only). A call runs SIMD code only when
// every array starts on a 16-byte boundary; any other call computes exactly as the plain
// kernel. Where the lanes' results can differ from the plain kernels' it is by design:
// - minimum and maximum: a lane yields a when a < b (a > b), else b, so elements that compare
//   equal (+0.0 against -0.0) or unordered give the second vector's element;
// - clip: a lane takes max(x, lo) and then min(t, hi), so with lo > hi every element of a
//   4-lane step becomes hi (the encoder never clips with crossed bounds);
// - dot product and squared distance: terms and partial sums in single precision, in eight
//   lanes, combined pairwise; the last 0..3 terms in double precision.
// Every other SIMD entry gives the plain kernel's results bit for bit.
#include <immintrin.h>

#include <cstdint>

#include "kernels.h"

namespace vtl::mp3 {

namespace {

bool aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// The element-wise pattern on aligned arrays: eight elements a step as two 4-lane operations,
// then one more 4-lane step when four remain. Returns where the lanes stopped; the caller
// hands the last 0..3 elements to the plain kernel.
template <typename Lane>
int lanes(const float* a, const float* b, float* out, int n, Lane lane) {
  const int m8 = n & ~7;
  int i = 0;
  for (; i < m8; i += 8) {
    _mm_store_ps(out + i, lane(_mm_load_ps(a + i), _mm_load_ps(b + i)));
    _mm_store_ps(out + i + 4, lane(_mm_load_ps(a + i + 4), _mm_load_ps(b + i + 4)));
  }
  if (n - i >= 4) {
    _mm_store_ps(out + i, lane(_mm_load_ps(a + i), _mm_load_ps(b + i)));
    i += 4;
  }
  return i;
}

#define SSE_BINARY(name, slot, expr)                                             \
  void name(const float* a, const float* b, float* out, int n) {                 \
    const KF3 plain = plain_kernels().slot;                                      \
    if (!aligned(a) || !aligned(b) || !aligned(out)) return plain(a, b, out, n); \
    const int i = lanes(a, b, out, n, [](__m128 x, __m128 y) { return expr; });  \
    if (i < n) plain(a + i, b + i, out + i, n - i);                              \
  }
SSE_BINARY(vec_add_f32, vec_add_f, _mm_add_ps(x, y))
SSE_BINARY(vec_sub_f32, vec_sub_f, _mm_sub_ps(x, y))
SSE_BINARY(vec_mul_f32, vec_mul_f, _mm_mul_ps(x, y))
// _mm_min_ps(x, y) is x < y ? x : y, _mm_max_ps(x, y) is x > y ? x : y.
SSE_BINARY(vec_min_f32, vec_min_f, _mm_min_ps(x, y))
SSE_BINARY(vec_max_f32, vec_max_f, _mm_max_ps(x, y))
#undef SSE_BINARY

void vec_scale_f32(float s, const float* in, float* out, int n) {
  const KFA plain = plain_kernels().vec_scale_f;
  if (!aligned(in) || !aligned(out)) return plain(s, in, out, n);
  const __m128 v = _mm_set1_ps(s);
  const int i = lanes(in, in, out, n, [v](__m128 x, __m128) { return _mm_mul_ps(v, x); });
  if (i < n) plain(s, in + i, out + i, n - i);
}

void vec_abs_f32(const float* src, float* dst, int n) {
  const KF2 plain = plain_kernels().vec_abs_f;
  if (!aligned(src) || !aligned(dst)) return plain(src, dst, n);
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const int i = lanes(src, src, dst, n, [mask](__m128 x, __m128) { return _mm_and_ps(x, mask); });
  if (i < n) plain(src + i, dst + i, n - i);
}

// Copies move 32-bit words unchanged (NaN payloads survive) in 16-byte loads and stores with
// prefetch hints for the next block; an unaligned call copies word by word, first to last.
void vec_copy_f32(const float* src, float* dst, int n) {
  const auto* s = reinterpret_cast<const uint32_t*>(src);
  auto* d = reinterpret_cast<uint32_t*>(dst);
  if (!aligned(src) || !aligned(dst)) {
    for (int i = 0; i < n; ++i) d[i] = s[i];
    return;
  }
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(s + i + 64), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(d + i + 64), _MM_HINT_NTA);
    _mm_store_si128(reinterpret_cast<__m128i*>(d + i), _mm_load_si128(reinterpret_cast<const __m128i*>(s + i)));
    _mm_store_si128(reinterpret_cast<__m128i*>(d + i + 4), _mm_load_si128(reinterpret_cast<const __m128i*>(s + i + 4)));
  }
  if (n - i >= 4) {
    _mm_store_si128(reinterpret_cast<__m128i*>(d + i), _mm_load_si128(reinterpret_cast<const __m128i*>(s + i)));
    i += 4;
  }
  for (; i < n; ++i) d[i] = s[i];
}
void vec_copy_i32(const int* src, int* dst, int n) {
  vec_copy_f32(reinterpret_cast<const float*>(src), reinterpret_cast<float*>(dst), n);
}

// Clip and fill: four elements a step while four remain, the rest as the plain kernel does.
void vec_clip_f32(float lo, float hi, const float* in, float* out, int n) {
  if (!aligned(in) || !aligned(out)) return plain_kernels().vec_clip_f(lo, hi, in, out, n);
  const __m128 l = _mm_set1_ps(lo), h = _mm_set1_ps(hi);
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm_store_ps(out + i, _mm_min_ps(_mm_max_ps(_mm_load_ps(in + i), l), h));
  if (i < n) plain_kernels().vec_clip_f(lo, hi, in + i, out + i, n - i);
}

void vec_fill_f32(float v, float* dst, int n) {
  if (!aligned(dst)) return plain_kernels().vec_fill_f(v, dst, n);
  const __m128 s = _mm_set1_ps(v);
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm_store_ps(dst + i, s);
  for (; i < n; ++i) dst[i] = v;
}

// The reduction pattern: two 4-lane accumulators over blocks of eight, one more 4-lane step
// into the first when four remain, lanes combined as (S0 + S2) + (S1 + S3) in single
// precision, then the last 0..3 terms in double precision.
template <typename Term, typename Rest>
double reduce(const float* a, const float* b, int n, Term term, Rest rest) {
  __m128 A = _mm_setzero_ps(), B = _mm_setzero_ps();
  const int m8 = n & ~7;
  int i = 0;
  for (; i < m8; i += 8) {
    A = _mm_add_ps(A, term(_mm_load_ps(a + i), _mm_load_ps(b + i)));
    B = _mm_add_ps(B, term(_mm_load_ps(a + i + 4), _mm_load_ps(b + i + 4)));
  }
  if (n - i >= 4) {
    A = _mm_add_ps(A, term(_mm_load_ps(a + i), _mm_load_ps(b + i)));
    i += 4;
  }
  alignas(16) float s[4];
  _mm_store_ps(s, _mm_add_ps(A, B));
  double total = (s[0] + s[2]) + (s[1] + s[3]);
  for (; i < n; ++i) total += rest(a[i], b[i]);
  return total;
}

double vec_dot_f32(const float* a, const float* b, int n) {
  if (!aligned(a) || !aligned(b)) return plain_kernels().vec_dot_f(a, b, n);
  return reduce(
      a, b, n, [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); },
      [](float x, float y) { return static_cast<double>(x) * y; });
}

double vec_sqdist_f32(const float* a, const float* b, int n) {
  if (!aligned(a) || !aligned(b)) return plain_kernels().vec_sqdiff_f(a, b, n);
  return reduce(
      a, b, n,
      [](__m128 x, __m128 y) {
        const __m128 d = _mm_sub_ps(x, y);
        return _mm_mul_ps(d, d);
      },
      [](float x, float y) {
        const double d = static_cast<double>(x) - y;
        return d * d;
      });
}

}  // namespace

// The SIMD entries; every other entry of the set holds the plain kernel (same results).
void fill_sse_kernels(KernelTable& t) {
  t.vec_add_f = vec_add_f32;
  t.vec_sub_f = vec_sub_f32;
  t.vec_mul_f = vec_mul_f32;
  t.vec_copy_f = vec_copy_f32;
  t.vec_scale_f = vec_scale_f32;
  t.vec_copy_i = vec_copy_i32;
  t.vec_min_f = vec_min_f32;
  t.vec_max_f = vec_max_f32;
  t.vec_abs_f = vec_abs_f32;
  t.vec_clip_f = vec_clip_f32;
  t.vec_dot_f = vec_dot_f32;
  t.vec_sqdiff_f = vec_sqdist_f32;
  t.vec_fill_f = vec_fill_f32;
}

}  // namespace vtl::mp3
