/*
 * Implements the plain scalar vector kernels, gathers them into a table in slot order, and chooses
 * once per process which implementations the forwarders call. Macros generate many of the
 * element-wise kernels as a contiguous and a strided function each. kernel_table starts out as the
 * plain set, so the forwarders work before any installation; install_vector_kernels then builds a
 * replacement from the processor's features, copies it over the table and picks the matching FFT
 * routines. The random kernels draw on the state behind the rng_ functions, so their output
 * depends on the order of calls.
 */
#include "kernels.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fft.h"
#include "rng.h"

namespace vtl::mp3 {

namespace {

using ext = long double;  // the plain kernels work at extended precision and round on store

// Rounds in the current rounding mode, by default with ties to even, so the floor and ceiling
// kernels correct the result by one where needed: 2.7 rounds to 3, which is above it, so the floor
// is 2; 2.5 rounds to 2, which is below it, so the ceiling is 3. The rounding kernel takes floor(a
// + 0.5) instead, which sends 2.5 to 3 and -2.5 to -2.
inline float nearest(float x) { return std::nearbyint(x); }

// Defines a contiguous and a strided function for one expression. Strides count elements, not
// bytes. Both operands are read before the store, so z may be the same array as x or y when the
// strides match.
#define BIN_F(name, expr)                                                                        \
  void name(const float* x, const float* y, float* z, int n) {                                   \
    for (int k = 0; k < n; ++k) {                                                                \
      ext a = x[k], b = y[k];                                                                    \
      z[k] = static_cast<float>(expr);                                                           \
    }                                                                                            \
  }                                                                                              \
  void name##_strided(const float* x, int ix, const float* y, int iy, float* z, int iz, int n) { \
    for (int k = 0; k < n; ++k) {                                                                \
      ext a = x[k * ix], b = y[k * iy];                                                          \
      z[k * iz] = static_cast<float>(expr);                                                      \
    }                                                                                            \
  }
// In the minimum and maximum the comparison is false for equal or unordered operands, so the first
// vector's element is kept: the minimum of 1 and NaN is 1, but of NaN and 1 it is NaN.
BIN_F(p_vec_add_f, a + b)
BIN_F(p_vec_sub_f, a - b)
BIN_F(p_vec_mul_f, a* b)
BIN_F(p_vec_div_f, a / b)
BIN_F(p_vec_min_f, (a > b) ? b : a)
BIN_F(p_vec_max_f, (a < b) ? b : a)
#undef BIN_F

#define BIN_I(name, expr)                                                                  \
  void name(const int* x, const int* y, int* z, int n) {                                   \
    for (int k = 0; k < n; ++k) {                                                          \
      int a = x[k], b = y[k];                                                              \
      z[k] = (expr);                                                                       \
    }                                                                                      \
  }                                                                                        \
  void name##_strided(const int* x, int ix, const int* y, int iy, int* z, int iz, int n) { \
    for (int k = 0; k < n; ++k) {                                                          \
      int a = x[k * ix], b = y[k * iy];                                                    \
      z[k * iz] = (expr);                                                                  \
    }                                                                                      \
  }
inline int wrap_add(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }
// Goes through unsigned because signed overflow is undefined. 0 - (-2^31) comes out as -2^31
// again, which the absolute value and the division by -1 depend on.
inline int wrap_sub(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b)); }
inline int wrap_mul(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) * static_cast<unsigned>(b)); }
// -2^31 / -1 does not fit in an int and can trap, so a divisor of -1 becomes a wrapping negation
// that returns -2^31. A divisor of 0 is not handled and must not be passed.
inline int safe_div(int a, int b) { return (b == -1) ? wrap_sub(0, a) : a / b; }
BIN_I(p_vec_add_i, wrap_add(a, b))
BIN_I(p_vec_sub_i, wrap_sub(a, b))
BIN_I(p_vec_mul_i, wrap_mul(a, b))
BIN_I(p_vec_div_i, safe_div(a, b))
BIN_I(p_vec_min_i, (b < a) ? b : a)
BIN_I(p_vec_max_i, (a < b) ? b : a)
#undef BIN_I

#define UN_F(name, expr)                                                 \
  void name(const float* x, float* z, int n) {                           \
    for (int k = 0; k < n; ++k) {                                        \
      ext a = x[k];                                                      \
      z[k] = static_cast<float>(expr);                                   \
    }                                                                    \
  }                                                                      \
  void name##_strided(const float* x, int ix, float* z, int iz, int n) { \
    for (int k = 0; k < n; ++k) {                                        \
      ext a = x[k * ix];                                                 \
      z[k * iz] = static_cast<float>(expr);                              \
    }                                                                    \
  }
UN_F(p_vec_abs_f, std::fabs(a))
UN_F(p_vec_sign_f, (a < 0) ? -1.0 : 1.0)
UN_F(p_vec_floor_f,
     (a < nearest(static_cast<float>(a))) ? nearest(static_cast<float>(a)) - 1.0f : nearest(static_cast<float>(a)))
UN_F(p_vec_ceil_f,
     (a <= nearest(static_cast<float>(a))) ? nearest(static_cast<float>(a)) : nearest(static_cast<float>(a)) + 1.0f)
UN_F(p_vec_round_f, std::floor(a + 0.5L))
UN_F(p_vec_trunc_f, (a >= 0) ? std::floor(a) : -std::floor(-a))
UN_F(p_vec_sin_f, std::sin(static_cast<double>(a)))
UN_F(p_vec_cos_f, std::cos(static_cast<double>(a)))
UN_F(p_vec_exp_f, std::exp(static_cast<double>(a)))
UN_F(p_vec_ln_f, std::log(static_cast<double>(a)))
UN_F(p_vec_log2_f, std::log(static_cast<double>(a)) * 1.442695f)
UN_F(p_vec_log10_f, std::log(static_cast<double>(a)) * 0.4342945f)
UN_F(p_vec_sqrt_f, std::sqrt(a))
#undef UN_F

void p_vec_copy_f(const float* x, float* z, int n) {
  // The test also stops a negative n, which the cast to size_t would turn into a huge length. The
  // arrays must not overlap.
  if (n > 0) std::memcpy(z, x, static_cast<size_t>(n) * 4);
}
void p_vec_copy_f_strided(const float* x, int ix, float* z, int iz, int n) {
  // Pointer steps instead of index products: the model copies a channel of 1024 interleaved
  // samples this way every granule.
  for (; n > 0; --n, x += ix, z += iz) *z = *x;
}
void p_vec_copy_i(const int* x, int* z, int n) {
  if (n > 0) std::memcpy(z, x, static_cast<size_t>(n) * 4);
}
void p_vec_copy_i_strided(const int* x, int ix, int* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = x[k * ix];
}

// The integer counterpart of UN_F: the same contiguous and strided pair, but the expression is
// evaluated in int, so it has to take care of overflow itself.
#define UN_I(name, expr)                                             \
  void name(const int* x, int* z, int n) {                           \
    for (int k = 0; k < n; ++k) {                                    \
      int a = x[k];                                                  \
      z[k] = (expr);                                                 \
    }                                                                \
  }                                                                  \
  void name##_strided(const int* x, int ix, int* z, int iz, int n) { \
    for (int k = 0; k < n; ++k) {                                    \
      int a = x[k * ix];                                             \
      z[k * iz] = (expr);                                            \
    }                                                                \
  }
// The _loop suffix keeps these two out of the slot table, which looks kernels up by name;
// p_vec_abs_i and its strided form call them. In the sign kernels zero counts as positive and
// gives 1.
UN_I(p_vec_abs_i_loop, (a < 0) ? wrap_sub(0, a) : a)
UN_I(p_vec_sign_i, (a < 0) ? -1 : 1)
#undef UN_I
// |x| with -2^31 kept: four values at a time as (x ^ s) - s with s the sign mask, which gives
// the element loop's values for every input; the rest one by one.
void p_vec_abs_i(const int* x, int* z, int n) {
  int k = 0;
#if defined(__SSE2__)
  // Unaligned loads and stores let this run at any address. Fewer than four remaining elements
  // drop through to the loop below.
  for (; k + 4 <= n; k += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    const __m128i s = _mm_srai_epi32(v, 31);
    // For x = -5 the mask s is -1, x ^ s is 4, and 4 - (-1) is 5. For x >= 0 the mask is 0 and
    // nothing changes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + k), _mm_sub_epi32(_mm_xor_si128(v, s), s));
  }
#endif
  if (k < n) p_vec_abs_i_loop(x + k, z + k, n - k);
}
void p_vec_abs_i_strided(const int* x, int ix, int* z, int iz, int n) { p_vec_abs_i_loop_strided(x, ix, z, iz, n); }

void p_vec_scale_f(float s, const float* x, float* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = static_cast<float>(static_cast<ext>(s) * x[k]);
}
void p_vec_scale_f_strided(float s, const float* x, int ix, float* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = static_cast<float>(static_cast<ext>(s) * x[k * ix]);
}
// The exponent comes first in the argument list. The power is computed in double precision, and a
// negative element with a fractional exponent gives NaN.
void p_vec_pow_f(float e, const float* x, float* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = static_cast<float>(std::pow(static_cast<double>(x[k]), static_cast<double>(e)));
}
void p_vec_pow_f_strided(float e, const float* x, int ix, float* z, int iz, int n) {
  for (int k = 0; k < n; ++k)
    z[k * iz] = static_cast<float>(std::pow(static_cast<double>(x[k * ix]), static_cast<double>(e)));
}
void p_vec_scale_i(int s, const int* x, int* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = wrap_mul(s, x[k]);
}
void p_vec_scale_i_strided(int s, const int* x, int ix, int* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = wrap_mul(s, x[k * ix]);
}
// The lower bound is tested first, which decides the result for crossed bounds: with lo = 3 and hi
// = 1, an x of 2 gives 3 and an x of 5 gives 1.
inline float clipf(float lo, float hi, float x) {
  if (!(x >= lo)) return lo;  // also a NaN
  if (x < hi) return x;
  return hi;
}
void p_vec_clip_f(float lo, float hi, const float* x, float* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = clipf(lo, hi, x[k]);
}
void p_vec_clip_f_strided(float lo, float hi, const float* x, int ix, float* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = clipf(lo, hi, x[k * ix]);
}
inline int clipi(int lo, int hi, int x) { return x < lo ? lo : (x >= hi ? hi : x); }
void p_vec_clip_i(int lo, int hi, const int* x, int* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = clipi(lo, hi, x[k]);
}
void p_vec_clip_i_strided(int lo, int hi, const int* x, int ix, int* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = clipi(lo, hi, x[k * ix]);
}
// Computes m * ln(s * x), with the product formed in double before the logarithm. A product of 0
// gives an infinity when m is nonzero, and a negative product gives NaN.
void p_vec_scaled_ln_f(float m, float s, const float* x, float* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = static_cast<float>(m * std::log(static_cast<double>(s) * x[k]));
}
void p_vec_scaled_ln_f_strided(float m, float s, const float* x, int ix, float* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = static_cast<float>(m * std::log(static_cast<double>(s) * x[k * ix]));
}
// The reductions form every term and every partial sum in double precision, starting from the
// first term and adding the others in element order; 0 for n = 0.
template <typename Term>
double reduce_in_order(int n, Term term) {
  if (n <= 0) return 0.0;
  // Floating-point addition is not associative, so regrouping the terms could change the last bits
  // of the result. Starting from the first term rather than from 0.0 also preserves a sum of -0.0.
  double s = term(0);
  for (int k = 1; k < n; ++k) s += term(k);
  return s;
}
double p_vec_dot_f(const float* x, const float* y, int n) {
  // Widening one factor first makes each product exact: two 24-bit significands need at most 48
  // bits, and a double holds 53.
  return reduce_in_order(n, [&](int k) { return static_cast<double>(x[k]) * y[k]; });
}
double p_vec_dot_f_strided(const float* x, int ix, const float* y, int iy, int n) {
  return reduce_in_order(n, [&](int k) { return static_cast<double>(x[k * ix]) * y[k * iy]; });
}
double p_vec_sqdiff_f(const float* x, const float* y, int n) {
  return reduce_in_order(n, [&](int k) {
    // The difference is taken in double as well, so that close values do not lose digits before
    // the squaring.
    const double d = static_cast<double>(x[k]) - y[k];
    return d * d;
  });
}
double p_vec_sqdiff_f_strided(const float* x, int ix, const float* y, int iy, int n) {
  return reduce_in_order(n, [&](int k) {
    const double d = static_cast<double>(x[k * ix]) - y[k * iy];
    return d * d;
  });
}
double p_vec_energy_f(const float* x, int n) {
  return reduce_in_order(n, [&](int k) { return static_cast<double>(x[k]) * x[k]; });
}
// Here n counts complex values, so x holds 2n floats with real and imaginary parts alternating;
// the pair 3, 4 gives 25. Output k is written after inputs 2k and 2k + 1 are read, so z may start
// at x.
void p_vec_cmag2_f(const float* x, float* z, int n) {
  for (int k = 0; k < n; ++k) {
    ext re = x[2 * k], im = x[2 * k + 1];
    z[k] = static_cast<float>(re * re + im * im);
  }
}
void p_vec_fill_i(int v, int* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = v;
}
void p_vec_fill_i_strided(int v, int* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = v;
}
void p_vec_fill_f(float v, float* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = v;
}
void p_vec_fill_f_strided(float v, float* z, int iz, int n) {
  for (int k = 0; k < n; ++k) z[k * iz] = v;
}
void p_vec_scale_inplace_f(float a, float* x, int n) {
  for (int k = 0; k < n; ++k) x[k] = static_cast<float>(static_cast<ext>(a) * x[k]);
}
void p_vec_scale_inplace_i(int a, int* x, int n) {
  for (int k = 0; k < n; ++k) x[k] = wrap_mul(a, x[k]);
}
ext affine(float offset, float scale, float x) { return static_cast<ext>(offset) + static_cast<ext>(scale) * x; }
// offset + scale x converted to a 64-bit integer toward zero, its low 32 bits kept: a value
// outside the 32-bit range wraps modulo 2^32 (beyond the 64-bit range, and a NaN, give 0).
int affine_wrapped(float offset, float scale, float x) {
  const ext v = affine(offset, scale, x);
  // Converting a value that does not fit in 64 bits is undefined, so such values are replaced
  // before the cast. The limit of 9.2e18 lies a little inside 2^63, and v != v is true only for a
  // NaN.
  const long long t = (v >= 9.2e18L || v <= -9.2e18L || v != v) ? 0 : static_cast<long long>(v);
  // For example 3000000000 becomes 3000000000 - 2^32 = -1294967296, and 2^32 + 5 becomes 5.
  return static_cast<int>(static_cast<unsigned long long>(t) & 0xffffffffu);
}
void p_vec_affine_to_i(float offset, float scale, const float* x, int* z, int n) {
  for (int k = 0; k < n; ++k) z[k] = affine_wrapped(offset, scale, x[k]);
}
// The alternative for a processor with a floating-point unit: the first n mod 4 elements as the
// plain kernel converts them, the rest in groups of four straight to 32 bits toward zero, where
// a value outside the 32-bit range, and a NaN, gives -2^31.
void vec_affine_to_i32(float offset, float scale, const float* x, int* z, int n) {
  // For n = 10 elements 0 and 1 take the wrapping conversion and 2 to 9 the 32-bit one, so an
  // out-of-range value gives a result that depends on its position: 3000000000 becomes -1294967296
  // in the head and -2^31 after it.
  const int head = n % 4;
  for (int k = 0; k < head; ++k) z[k] = affine_wrapped(offset, scale, x[k]);
  for (int k = head; k < n; ++k) {
    const ext v = affine(offset, scale, x[k]);
    // The bounds allow for truncation toward zero: -2147483648.5 still converts to -2147483648,
    // while 2147483648 is already too large. A NaN fails both comparisons and takes the last
    // branch.
    z[k] = (v > -2147483649.0L && v < 2147483648.0L) ? static_cast<int>(v) : INT32_MIN;
  }
}
// The source comes first, the reverse of memmove's order. Overlapping ranges are allowed, and the
// result is the number of bytes copied, 0 for a negative n.
int p_mem_copy_bytes(const void* src, void* dst, int n) {
  if (n <= 0) return 0;
  std::memmove(dst, src, static_cast<size_t>(n));
  return n;
}
// Returns the smallest s with 2^s >= n, and 0 for n <= 1. Subtracting 1 first keeps exact powers
// from being rounded up: 8 shifts 7 away in 3 steps, while 9 shifts 8 away in 4.
int p_bit_length(int n) {
  if (n <= 1) return 0;
  unsigned v = static_cast<unsigned>(n - 1);
  int s = 0;
  while (v) {
    v >>= 1;
    ++s;
  }
  return s;
}
void p_rand_fill_d(double* z, int n) {
  if (n > 0) rng_generate(n, z);
}
void p_rand_fill_f(float* z, int n) {
  if (n <= 0) return;
  double block[10];
  // The last request is sized 1 to 10 and so is never empty. For n = 25, r is 5 and the loop makes
  // two requests of 10; for n = 20, r is 10 and the loop makes one.
  int r = ((n - 1) % 10) + 1;
  int k = 0;
  for (; k + 10 <= n - r; k += 10) {
    rng_generate(10, block);
    for (int i = 0; i < 10; ++i) z[k + i] = static_cast<float>(block[i]);
  }
  rng_generate(r, block);
  for (int i = 0; i < r; ++i) z[k + i] = static_cast<float>(block[i]);
}
// The remainder makes seeds repeat: 5 and 31333 both reach the generator as 5.
void p_rand_seed(int seed) { rng_seed(seed % 31328); }
void p_rand_get_state(double* b) { rng_save(b); }
void p_rand_set_state(const double* b) { rng_restore(b); }

}  // namespace

// The plain set: every member named p_vec_<slot name>.
const KernelTable& plain_kernels() {
  // The initialisers come from the same slot list as the members, so the two orders cannot drift
  // apart, and a new slot needs a p_ function of the same name here. A function-local static is
  // built on first use, so kernel_table can be initialised from it at load time.
  static const KernelTable t = {
#define MP3_KT_PLAIN(slot, name, type) &p_##name,
      MP3_KERNEL_SLOTS(MP3_KT_PLAIN)
#undef MP3_KT_PLAIN
  };
  return t;
}

// Declared in kernels_sse.cpp.
void fill_sse_kernels(KernelTable& t);

const KernelTable& simd_vector_kernels() {
  // Starts from a full copy of the plain set, so slots that fill_sse_kernels leaves alone remain
  // callable. Building the table only stores addresses; running its SSE entries needs a processor
  // that supports them.
  static const KernelTable t = [] {
    KernelTable k = plain_kernels();
    fill_sse_kernels(k);
    return k;
  }();
  return t;
}

// Initialised at load time, so a static initialiser in another source file must not rely on it
// being filled already.
KernelTable kernel_table = plain_kernels();

const void* kernel_slot(int slot) {
  if (slot < 0 || slot >= 90) return nullptr;
  void* p;
  // Treats the table as 90 consecutive pointers, which the size assertion in the header backs up.
  // Copying the bytes yields the address without casting each differently typed function pointer.
  std::memcpy(&p, reinterpret_cast<const char*>(&kernel_table) + slot * sizeof(void*), sizeof p);
  return p;
}

namespace {
std::once_flag g_install_once;
}

// std::call_once makes a concurrent caller wait until the running installation has finished, so
// the selection is complete when this returns in any thread.
void install_vector_kernels() {
  std::call_once(g_install_once, [] {
    // The choices are made in a local copy, so the shared table is written once, with the final
    // set.
    KernelTable t = plain_kernels();
    if (mp3_cpu_feature(2)) {
      // The byte copy depends on the slot order of KernelTable: 81 pointers cover slots 0 to 80,
      // and slots 81 to 89 keep their plain entries.
      const KernelTable& s = simd_vector_kernels();
      // Slots 0..80 from the SSE set; the division keeps its plain form in every case.
      std::memcpy(&t, &s, 81 * sizeof(void*));
      t.vec_div_f = plain_kernels().vec_div_f;
    }
    // This slot is number 81, just past the copied range, so it is chosen independently of SSE. It
    // changes results as well as speed, since out-of-range values no longer wrap outside the head.
    if (mp3_cpu_feature(0)) t.vec_affine_to_i = &vec_affine_to_i32;
    kernel_table = t;
    // The FFT choice depends on SSE2 alone, so SSE kernels can be installed together with the
    // plain FFT routines.
    g_fft_routines = mp3_cpu_feature(3) ? sse2_fft_routines() : plain_fft_routines();
  });
}

}  // namespace vtl::mp3
