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
// Zeroth-order modified Bessel function for the Kaiser window.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// Lowpass prototype of the 32-band pseudo-QMF bank: a Kaiser-windowed sinc centred on tap 256
// whose cut-off makes neighbouring bands power complementary. Its passband gain is chosen so
// that a full-scale sine gives subband samples of the same amplitude.
void design_window(float* C) {
  // The Kaiser parameter that brings the prototype closest to the standard's window, measured
  // as the round trip through standard decoders (about 54 dB on a full-band chirp at 320 kbit/s).
  const double beta = 10.8;
  const double ratio_target = 0.5;
  auto proto = [&](double fc, double* h) {
    for (int n = 0; n < 512; ++n) {
      double t = n - 256.0;
      double s = (t == 0.0) ? 2.0 * fc : std::sin(2.0 * M_PI * fc * t) / (M_PI * t);
      double r = t / 256.0;
      double w = (std::fabs(r) >= 1.0) ? 0.0 : bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
      h[n] = s * w;
    }
  };
  // Power complementarity at the band edge: |H(pi/64)|^2 = 1/2 |H(0)|^2.
  double h[512];
  double lo = 1.0 / 256.0, hi = 1.0 / 64.0;
  for (int it = 0; it < 60; ++it) {
    double fc = 0.5 * (lo + hi);
    proto(fc, h);
    double dc = 0, re = 0, im = 0;
    for (int n = 0; n < 512; ++n) {
      dc += h[n];
      re += h[n] * std::cos(M_PI / 64.0 * n);
      im += h[n] * std::sin(M_PI / 64.0 * n);
    }
    double ratio = (re * re + im * im) / (dc * dc);
    if (ratio > ratio_target)
      hi = fc;
    else
      lo = fc;
  }
  proto(0.5 * (lo + hi), h);
  double dc = 0;
  for (int n = 0; n < 512; ++n) dc += h[n];
  const double gain = 2.0 / dc;
  for (int n = 0; n < 512; ++n) C[n] = static_cast<float>(h[n] * gain * (((n / 64) & 1) ? -1.0 : 1.0));
  C[0] = 0.0f;
}

float g_window[512];
float g_matrix[32][32];
// g_matrix transposed: g_matrix_t[n][i] = g_matrix[i][n], for sums over n four bands at a time.
alignas(16) float g_matrix_t[32][32];
std::once_flag g_tables_once;

void build_tables() {
  std::call_once(g_tables_once, [] {
    design_window(g_window);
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
  vec_copy_f(g_window, s->window, 512);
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
    // In odd time slots the odd bands change sign.
    const bool flip_odd = (s & 1) != 0;
#if MP3_FILTERBANK_SSE
    // Eight accumulators named one by one, so that they stay in registers (an array of them
    // is kept in memory, and every step then waits for a store and a load).
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int n = 0; n < 32; ++n) {
      const __m128 z = _mm_set1_ps(Z[n]);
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
    alignas(16) float out[32];
    const __m128 sign = flip_odd ? _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0)) : _mm_setzero_ps();
    _mm_store_ps(out, _mm_xor_ps(a0, sign));
    _mm_store_ps(out + 4, _mm_xor_ps(a1, sign));
    _mm_store_ps(out + 8, _mm_xor_ps(a2, sign));
    _mm_store_ps(out + 12, _mm_xor_ps(a3, sign));
    _mm_store_ps(out + 16, _mm_xor_ps(a4, sign));
    _mm_store_ps(out + 20, _mm_xor_ps(a5, sign));
    _mm_store_ps(out + 24, _mm_xor_ps(a6, sign));
    _mm_store_ps(out + 28, _mm_xor_ps(a7, sign));
    for (int i = 0; i < 32; ++i) subbands[i * 36 + 18 + s] = out[i];
#else
    for (int i = 0; i < 32; ++i) {
      acc_t sum = 0;
      const float* m = g_matrix[i];
      for (int n = 0; n < 32; ++n) sum += static_cast<acc_t>(m[n]) * Z[n];
      float v = static_cast<float>(sum);
      if ((i & 1) && flip_odd) v = -v;
      subbands[i * 36 + 18 + s] = v;
    }
#endif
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
