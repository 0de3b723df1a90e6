/*
 * Turns the 36-sample windowed blocks of 32 subbands into 576 long MDCT lines, or 192 lines per
 * short window, and derives scalefactor-band boundaries from width tables. The windows, cosine and
 * sine matrices and aliasing coefficients are file-wide tables that build() fills once; afterwards
 * they are only read. The whole-granule transforms trigger that build themselves and then run a
 * per-subband kernel 32 times. Mp3EncAliasReduce is a separate step that rotates lines in place
 * across subband boundaries, so it has to follow the transform that wrote them.
 */
#include "mdct.h"

#include "kernels.h"

#include <cmath>
#include <mutex>

#if !MP3_CORE_X87 && defined(__SSE2__)
#include <emmintrin.h>
#define MP3_MDCT_SSE 1
#else
#define MP3_MDCT_SSE 0
#endif

namespace vtl::mp3 {
namespace MP3_CORE_NS {

namespace {
// Indexed by block type. Types 1 and 3 mirror each other in time, and type 2 fills only its first
// 12 entries.
alignas(16) float g_win[4][36];
float g_cos_long[18][36];
// g_cos_long transposed and padded to 20 outputs: g_cos_long_t[k][i] = g_cos_long[i][k].
alignas(16) float g_cos_long_t[36][20];
float g_cos_short[6][12];
float g_sin_short[6][12];  // the MDST companion's, negated
float g_cs[8], g_ca[8];
// Concurrent first callers wait here until the tables are complete, so encoders on several threads
// can share them without further locking.
std::once_flag g_once;

void build() {
  std::call_once(g_once, [] {
    for (int n = 0; n < 36; ++n) {
      double l = std::sin(M_PI / 36 * (n + 0.5));
      // The sine window satisfies w[n]^2 + w[n + 18]^2 = 1, which lets overlapping halves of
      // successive blocks reconstruct the signal.
      g_win[0][n] = static_cast<float>(l);
      // Long-to-short transition: the rising long half, six ones, the falling half of a short
      // window (n = 24 to 29), then six zeros.
      g_win[1][n] = static_cast<float>(n < 18 ? l : n < 24 ? 1.0 : n < 30 ? std::sin(M_PI / 12 * (n - 18 + 0.5)) : 0.0);
      g_win[2][n] = static_cast<float>(n < 12 ? std::sin(M_PI / 12 * (n + 0.5)) : 0.0);
      g_win[3][n] = static_cast<float>(n < 6 ? 0.0 : n < 12 ? std::sin(M_PI / 12 * (n - 6 + 0.5)) : n < 18 ? 1.0 : l);
    }
    // Columns 18 and 19 of the transposed table are never written and stay zero from static
    // initialisation, so the last four-wide load reads defined values.
    for (int i = 0; i < 18; ++i)
      for (int k = 0; k < 36; ++k)
        g_cos_long_t[k][i] = g_cos_long[i][k] =
            static_cast<float>(std::cos(M_PI / 72 * (2 * k + 19) * (2 * i + 1)) / 9.0);
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 12; ++k) {
        g_cos_short[i][k] = static_cast<float>(std::cos(M_PI / 24 * (2 * k + 7) * (2 * i + 1)) / 3.0);
        g_sin_short[i][k] = static_cast<float>(-std::sin(M_PI / 24 * (2 * k + 7) * (2 * i + 1)) / 3.0);
      }
    static const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
      // Dividing by this root makes cs^2 + ca^2 = 1, a pure rotation: c = -0.6 gives about cs =
      // 0.8575 and ca = -0.5145.
      double sq = std::sqrt(1.0 + c[i] * c[i]);
      g_cs[i] = static_cast<float>(1.0 / sq);
      g_ca[i] = static_cast<float>(c[i] / sq);
    }
  });
}

// Rows follow the order of kRatesTab, which supplies the row index, and each row's widths add up
// to 576.
const int kLong[9][22] = {
    // 8000
    {12, 12, 12, 12, 12, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 76, 90, 2, 2, 2, 2, 2},
    // 11025, 12000, 16000
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    // 22050
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    // 24000
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 18, 22, 26, 32, 38, 46, 54, 62, 70, 76, 36},
    // 32000
    {4, 4, 4, 4, 4, 4, 6, 6, 8, 10, 12, 16, 20, 24, 30, 38, 46, 56, 68, 84, 102, 26},
    // 44100
    {4, 4, 4, 4, 4, 4, 6, 6, 8, 8, 10, 12, 16, 20, 24, 28, 34, 42, 50, 54, 76, 158},
    // 48000
    {4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 10, 12, 16, 18, 22, 28, 34, 40, 46, 54, 54, 192},
};
// Same row order as kLong; each row adds up to 192, the lines of one short window.
const int kShort[9][13] = {
    {8, 8, 8, 12, 16, 20, 24, 28, 36, 2, 2, 2, 26},  {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18},
    {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18}, {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18},
    {4, 4, 4, 6, 6, 8, 10, 14, 18, 26, 32, 42, 18},  {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 32, 44, 12},
    {4, 4, 4, 4, 6, 8, 12, 16, 20, 26, 34, 42, 12},  {4, 4, 4, 4, 6, 8, 10, 12, 14, 18, 22, 30, 56},
    {4, 4, 4, 4, 6, 6, 10, 12, 14, 16, 20, 26, 66},
};
const int kRatesTab[9] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
}  // namespace

const float* mdct_window(int block_type) {
  build();
  // The mask keeps the index within the four windows whatever value is passed.
  return g_win[block_type & 3];
}

// One subband's long transform: its 36 samples windowed for block_type, 18 outputs.
void Mp3EncMdct36(const float* in, int block_type, float* out) {
  alignas(16) float z[36];
  vec_mul_f(g_win[block_type], in, z, 36);
#if MP3_MDCT_SSE
  // The 18 sums four outputs at a time; each output adds its terms in the same order and
  // rounds each step to float, as the plain loop does.
  // The five accumulators are named one by one: an array of them is kept in memory by the
  // compiler, and every step then waits for a store and a load.
  __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
  for (int k = 0; k < 36; ++k) {
    const __m128 zk = _mm_set1_ps(z[k]);
    const float* c = g_cos_long_t[k];
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(c), zk));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(c + 4), zk));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(c + 8), zk));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_load_ps(c + 12), zk));
    a4 = _mm_add_ps(a4, _mm_mul_ps(_mm_load_ps(c + 16), zk));
  }
  // Unaligned stores are needed because the output advances 18 floats per subband, so every odd
  // subband starts 8 bytes off a 16-byte boundary.
  _mm_storeu_ps(out, a0);
  _mm_storeu_ps(out + 4, a1);
  _mm_storeu_ps(out + 8, a2);
  _mm_storeu_ps(out + 12, a3);
  alignas(16) float tail[4];
  _mm_store_ps(tail, a4);
  out[16] = tail[0];
  out[17] = tail[1];
#else
  for (int i = 0; i < 18; ++i) {
    acc_t s = 0;
    for (int k = 0; k < 36; ++k) s += static_cast<acc_t>(g_cos_long[i][k]) * z[k];
    out[i] = static_cast<float>(s);
  }
#endif
}

int Mp3EncMdctLong(const float* sb, float* xr, int block_type) {
  // Short blocks also return 0 here, so the result does not tell a caller that xr was left
  // unwritten.
  if (block_type != 0 && block_type != 1 && block_type != 3) return 0;
  build();
  for (int b = 0; b < 32; ++b) Mp3EncMdct36(sb + 36 * b, block_type, xr + 18 * b);
  return 0;
}

namespace {
// The 12 windowed inputs of short window w of subband b: samples 6 + 6w .. 17 + 6w.
void short_window_input(const float* sb, int b, int w, float* z) {
  const float* win = g_win[2];
  // Windows 0, 1 and 2 start at samples 6, 12 and 18, so neighbours share six samples; samples 0
  // to 5 and 30 to 35 are not used.
  vec_mul_f(win, sb + 36 * b + 6 + 6 * w, z, 12);
}
}  // namespace

int Mp3EncMdctShort(const float* sb, float* out, int w) {
  build();
  for (int b = 0; b < 32; ++b) {
    float z[12];
    short_window_input(sb, b, w, z);
    Mp3EncMdct12(z, out + 6 * b);
  }
  return 0;
}

void Mp3EncMdct12(const float* z, float* out) {
  for (int i = 0; i < 6; ++i) {
    acc_t s = 0;
    for (int k = 0; k < 12; ++k) s += static_cast<acc_t>(g_cos_short[i][k]) * z[k];
    out[i] = static_cast<float>(s);
  }
}

void Mp3EncMdct12Pair(const float* z, float* out) {
  build();
  for (int i = 0; i < 6; ++i) {
    acc_t c = 0, s = 0;
    for (int k = 0; k < 12; ++k) {
      c += static_cast<acc_t>(g_cos_short[i][k]) * z[k];
      s += static_cast<acc_t>(g_sin_short[i][k]) * z[k];
    }
    out[i] = static_cast<float>(c);
    // 192 is 32 subbands times 6 lines, so subband b's sine lines land at 192 + 6b, clear of every
    // subband's cosine lines.
    out[192 + i] = static_cast<float>(s);
  }
}

// The output needs room for 384 floats per window; packing successive windows 192 apart would let
// one window's MDST lines collide with the next one's MDCT lines.
int Mp3EncMdctShortPair(const float* sb, float* out, int w) {
  build();
  for (int b = 0; b < 32; ++b) {
    float z[12];
    short_window_input(sb, b, w, z);
    Mp3EncMdct12Pair(z, out + 6 * b);
  }
  return 0;
}

void Mp3EncRotatePairs(float* a, float* b, int sa, int sb, float c, float s, int count) {
  for (int n = 0; n < count; ++n) {
    // Both values are read before either is written, since each result depends on both old values.
    acc_t x = a[n * sa], y = b[n * sb];
    a[n * sa] = static_cast<float>(c * x - s * y);
    b[n * sb] = static_cast<float>(c * y + s * x);
  }
}

// Rotates eight mirrored line pairs at each of the 31 inner boundaries: at the first, 17 with 18,
// 16 with 19, down to 10 with 25. The pairs never overlap, so their order does not matter. The
// stride of 18 assumes the long-block line layout.
int Mp3EncAliasReduce(float* xr) {
  build();
  // bu' = bu cs + bd ca ; bd' = bd cs - bu ca, with a = bd, b = bu.
  for (int i = 0; i < 8; ++i) Mp3EncRotatePairs(xr + 18 + i, xr + 17 - i, 18, 18, g_cs[i], g_ca[i], 31);
  return 0;
}

int Mp3EncScalefactorBands(int rate, int block_type, int* bounds, int* count) {
  int r = -1;
  for (int i = 0; i < 9; ++i)
    if (kRatesTab[i] == rate) r = i;
  // Only exact table rates are accepted; on failure bounds and count stay untouched.
  if (r < 0 || block_type < 0 || block_type > 3) return 1;
  const bool shrt = block_type == 2;
  const int n = shrt ? 13 : 22;
  const int* w = shrt ? kShort[r] : kLong[r];
  bounds[0] = 0;
  // Running sum, so bounds must hold n + 1 entries (23 long, 14 short). Short blocks at 44100 give
  // 0, 4, 8, 12, 16, 22 and so on up to 192.
  for (int i = 0; i < n; ++i) bounds[i + 1] = bounds[i] + w[i];
  *count = n;
  return 0;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
