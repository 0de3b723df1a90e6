#include "filterbank.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#if !MP3_CORE_X87 && defined(__SSE2__)
#include <emmintrin.h>
#define MP3_FILTERBANK_SSE 1
#else
#define MP3_FILTERBANK_SSE 0
#endif

#include "kernels.h"
#include "mp3_alloc.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

int Mp3EncFifoCreate(InputFifo* fifo, int lead) {
  fifo->guard = lead + 576;
  fifo->capacity = lead + 1728;
  fifo->read_pos = 0;
  fifo->write_pos = lead;
  fifo->storage = static_cast<float*>(Mp3AlignedCalloc((fifo->capacity + fifo->guard) * 2, 4));
  return fifo->storage ? 0 : -1;
}

int Mp3EncFifoReset(InputFifo* fifo) {
  vec_fill_f(0.0f, fifo->storage, (fifo->capacity + fifo->guard) * 2);
  fifo->read_pos = 0;
  return 0;
}

int Mp3EncFifoWrite(InputFifo* fifo, const float* frames, int n) {
  const int N = fifo->capacity, G = fifo->guard, W = fifo->write_pos;
  float* s = fifo->storage;
  int k = n < N - W ? n : N - W;
  vec_copy_f(frames, s + 2 * W, 2 * k);
  if (k < n) {
    vec_copy_f(frames + 2 * k, s, 2 * (n - k));
    vec_copy_f(frames + 2 * k, s + 2 * N, 2 * (n - k));
  }
  if (W < G) vec_copy_f(s + 2 * W, s + 2 * (N + W), 2 * (G - W));
  fifo->write_pos = (W + n) % N;
  return 0;
}

float* Mp3EncFifoPeek(InputFifo* fifo, int offset, int channel) {
  int frame = (fifo->read_pos + offset) % fifo->capacity;
  return fifo->storage + 2 * frame + channel;
}

int Mp3EncFifoAdvance(InputFifo* fifo, int n) {
  fifo->read_pos = (fifo->read_pos + n) % fifo->capacity;
  return 0;
}

void Mp3EncFifoFree(InputFifo* fifo) {
  Mp3EncAlignedRelease(fifo->storage);
  fifo->storage = nullptr;
}

namespace {
// The analysis window of the standard filter bank as its table prints it, in units of 2^-21:
// entries 0..256 of the lowpass prototype (symmetric about 256). The window proper reverses the
// sign of every other block of 64 coefficients, which turns the 32-point matrixing into the
// prototype's cosine modulation.
constexpr int32_t kPrototypeHalf[257] = {
    0,     -1,    -1,    -1,    -1,    -1,    -1,    -2,    -2,    -2,    -2,    -3,    -3,    -4,    -4,    -5,
    -5,    -6,    -7,    -7,    -8,    -9,    -10,   -11,   -13,   -14,   -16,   -17,   -19,   -21,   -24,   -26,
    -29,   -31,   -35,   -38,   -41,   -45,   -49,   -53,   -58,   -63,   -68,   -73,   -79,   -85,   -91,   -97,
    -104,  -111,  -117,  -125,  -132,  -139,  -147,  -154,  -161,  -169,  -176,  -183,  -190,  -196,  -202,  -208,
    -213,  -218,  -222,  -225,  -227,  -228,  -228,  -227,  -224,  -221,  -215,  -208,  -200,  -189,  -177,  -163,
    -146,  -127,  -106,  -83,   -57,   -29,   2,     36,    72,    111,   153,   197,   244,   294,   347,   401,
    459,   519,   581,   645,   711,   779,   848,   919,   991,   1064,  1137,  1210,  1283,  1356,  1428,  1498,
    1567,  1634,  1698,  1759,  1817,  1870,  1919,  1962,  2001,  2032,  2057,  2075,  2085,  2087,  2080,  2063,
    2037,  2000,  1952,  1893,  1822,  1739,  1644,  1535,  1414,  1280,  1131,  970,   794,   605,   402,   185,
    -45,   -288,  -545,  -814,  -1095, -1388, -1692, -2006, -2330, -2663, -3004, -3351, -3705, -4063, -4425, -4788,
    -5153, -5517, -5879, -6237, -6589, -6935, -7271, -7597, -7910, -8209, -8491, -8755, -8998, -9219, -9416, -9585,
    -9727, -9838, -9916, -9959, -9966, -9935, -9863, -9750, -9592, -9389, -9139, -8840, -8492, -8092, -7640, -7134,
    -6574, -5959, -5288, -4561, -3776, -2935, -2037, -1082, -70,   998,   2122,  3300,  4533,  5818,  7154,  8540,
    9975,  11455, 12980, 14548, 16155, 17799, 19478, 21189, 22929, 24694, 26482, 28289, 30112, 31947, 33791, 35640,
    37489, 39336, 41176, 43006, 44821, 46617, 48390, 50137, 51853, 53534, 55178, 56778, 58333, 59838, 61289, 62684,
    64019, 65290, 66494, 67629, 68692, 69679, 70590, 71420, 72169, 72835, 73415, 73908, 74313, 74630, 74856, 74992,
    75038,
};

void fill_window(float* C) {
  for (int i = 0; i < 512; ++i) {
    const int32_t v = kPrototypeHalf[i <= 256 ? i : 512 - i];
    const double c = std::ldexp(static_cast<double>(v), -21);
    C[i] = static_cast<float>(((i / 64) & 1) ? -c : c);
  }
}

float g_window[512];
float g_matrix[32][32];
// g_matrix transposed: g_matrix_t[n][i] = g_matrix[i][n], for sums over n four bands at a time.
alignas(16) float g_matrix_t[32][32];
std::once_flag g_tables_once;

void build_tables() {
  std::call_once(g_tables_once, [] {
    fill_window(g_window);
    for (int i = 0; i < 32; ++i)
      for (int n = 0; n < 32; ++n) {
        g_matrix[i][n] = static_cast<float>(std::cos((2 * i + 1) * n * M_PI / 64.0));
        g_matrix_t[n][i] = g_matrix[i][n];
      }
  });
}
}  // namespace

const float* analysis_window() {
  build_tables();
  return g_window;
}

void Mp3EncDct32(float* y) {
  build_tables();
#if MP3_FILTERBANK_SSE
  // Eight accumulators named one by one, so that they stay in registers (an array of them
  // is kept in memory, and every step then waits for a store and a load). Each output still
  // adds its terms in order with float rounding at each step.
  __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (int n = 0; n < 32; ++n) {
    const __m128 z = _mm_set1_ps(y[n]);
    const float* m = g_matrix_t[n];
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(m), z));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(m + 4), z));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(m + 8), z));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_load_ps(m + 12), z));
    a4 = _mm_add_ps(a4, _mm_mul_ps(_mm_load_ps(m + 16), z));
    a5 = _mm_add_ps(a5, _mm_mul_ps(_mm_load_ps(m + 20), z));
    a6 = _mm_add_ps(a6, _mm_mul_ps(_mm_load_ps(m + 24), z));
    a7 = _mm_add_ps(a7, _mm_mul_ps(_mm_load_ps(m + 28), z));
  }
  _mm_storeu_ps(y, a0);
  _mm_storeu_ps(y + 4, a1);
  _mm_storeu_ps(y + 8, a2);
  _mm_storeu_ps(y + 12, a3);
  _mm_storeu_ps(y + 16, a4);
  _mm_storeu_ps(y + 20, a5);
  _mm_storeu_ps(y + 24, a6);
  _mm_storeu_ps(y + 28, a7);
#else
  float out[32];
  for (int i = 0; i < 32; ++i) {
    acc_t sum = 0;
    const float* m = g_matrix[i];
    for (int n = 0; n < 32; ++n) sum += static_cast<acc_t>(m[n]) * y[n];
    out[i] = static_cast<float>(sum);
  }
  for (int i = 0; i < 32; ++i) y[i] = out[i];
#endif
}

void Mp3EncArrangeWindow(const float* C, float* window) { vec_copy_f(C, window, 512); }

int Mp3EncFilterBankCreate(AnalysisFilterBank** state) {
  build_tables();
  auto* s = static_cast<AnalysisFilterBank*>(Mp3AlignedCalloc(1, sizeof(AnalysisFilterBank)));
  *state = s;
  if (!s) return 1;
  s->history = static_cast<float*>(Mp3AlignedCalloc(1024, 4));
  s->window = static_cast<float*>(Mp3AlignedCalloc(512, 4));
  s->scratch = static_cast<float*>(Mp3AlignedCalloc(64, 4));
  return (s->history && s->window && s->scratch) ? 0 : 1;
}

int Mp3EncFilterBankInit(AnalysisFilterBank* s) {
  vec_fill_f(0.0f, s->history, 1024);
  Mp3EncArrangeWindow(g_window, s->window);
  s->position = 0;
  return 0;
}

int Mp3EncFilterBankRun(AnalysisFilterBank* st, const float* samples, float* subbands) {
  // The history is kept twice (positions p and p + 512) so that the 512 newest samples are
  // always one contiguous run starting at p, newest first.
  float* X = st->history;
  const float* C = st->window;
  float* Y = st->scratch;
  for (int s = 0; s < 18; ++s) {
    int p = st->position;
    for (int t = 0; t < 32; ++t) {
      float v = samples[2 * (32 * s + t)];
      int idx = p + 31 - t;  // x[t]: the newest sample lands at p
      X[idx] = v;
      X[(idx + 512) & 1023] = v;
    }
    const float* Xp = X + p;
#if MP3_FILTERBANK_SSE
    // Four partial sums (and below four bands) side by side; each sum still adds its terms in
    // the same order and rounds each step to float, so the values equal the plain loops'.
    for (int k = 0; k < 64; k += 4) {
      const float* c = C + k;
      const float* x = Xp + k;
      __m128 y = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_loadu_ps(c), _mm_loadu_ps(x)));
      y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(c + 64), _mm_loadu_ps(x + 64)));
      y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(c + 128), _mm_loadu_ps(x + 128)));
      y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(c + 192), _mm_loadu_ps(x + 192)));
      y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(c + 256), _mm_loadu_ps(x + 256)));
      y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(c + 320), _mm_loadu_ps(x + 320)));
      y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(c + 384), _mm_loadu_ps(x + 384)));
      y = _mm_add_ps(y, _mm_mul_ps(_mm_loadu_ps(c + 448), _mm_loadu_ps(x + 448)));
      _mm_storeu_ps(Y + k, y);
    }
#else
    for (int k = 0; k < 64; ++k) {
      acc_t y = 0;
      for (int j = 0; j < 8; ++j) y += static_cast<acc_t>(C[k + 64 * j]) * Xp[k + 64 * j];
      Y[k] = static_cast<float>(y);
    }
#endif
    // cos((2i + 1)(k - 16) pi / 64) is even in k - 16 and changes sign at k - 16 = 64 - n, so the
    // 64 partial sums fold into 32 before the matrixing (the term at k - 16 = 32 vanishes).
    float Z[32];
    Z[0] = Y[16];
    for (int n = 1; n <= 16; ++n) Z[n] = Y[16 + n] + Y[16 - n];
    for (int n = 17; n < 32; ++n) Z[n] = Y[16 + n] - Y[80 - n];
    Mp3EncDct32(Z);
    // In odd time slots the odd bands change sign.
    const bool flip_odd = (s & 1) != 0;
    for (int i = 0; i < 32; ++i) subbands[i * 36 + 18 + s] = ((i & 1) && flip_odd) ? -Z[i] : Z[i];
    st->position = (p - 32) & 511;
  }
  return 1;
}

void Mp3EncFilterBankFree(AnalysisFilterBank* s) {
  if (!s) return;
  Mp3EncAlignedRelease(s->history);
  Mp3EncAlignedRelease(s->window);
  Mp3EncAlignedRelease(s->scratch);
  Mp3EncAlignedRelease(s);
}

void Mp3EncSubbandShift(float* sb) {
  for (int i = 0; i < 32; ++i) std::memmove(sb + 36 * i, sb + 36 * i + 18, 18 * 4);
}

void Mp3EncSubbandClear(float* sb) { vec_fill_f(0.0f, sb, 1152); }

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
