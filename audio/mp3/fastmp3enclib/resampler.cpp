#include "resampler.h"

#include <cmath>
#include <cstring>
#include <numeric>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mp3_alloc.h"

namespace mp3 {

namespace {
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}
}  // namespace

ErrorRecord* Mp3ResamplerCreate(Mp3Resampler** out, int in_rate, int out_rate, int channels, float atten,
                                float passband, float transition, int, int* in_count, int* out_count,
                                int method_mask) {
  *out = nullptr;
  if (in_rate <= 0 || out_rate <= 0 || in_rate > 384000 || out_rate > 384000)
    return error_record_new("", 0, "", "resampler: invalid sampling rates %d and %d", in_rate, out_rate);
  if (channels < 1 || channels > 8) return error_record_new("", 0, "", "resampler: invalid channel count %d", channels);
  if (!in_count || !out_count || ((*in_count != 0) == (*out_count != 0)))
    return error_record_new("", 0, "", "resampler: inconsistent block size");
  if ((method_mask & 7) == 0) return error_record_new("", 0, "", "resampler: unknown mode %d", method_mask);
  if (*out_count == 0) return error_record_new("", 0, "", "resampler: unknown mode (fixed input)");
  if (*out_count % channels) return error_record_new("", 0, "", "resampler: inconsistent block size");
  int g = std::gcd(in_rate, out_rate);
  int up = out_rate / g, down = in_rate / g;
  if (up > 4096 || down > 4096 * 16)
    return error_record_new("", 0, "", "resampler: conversion ratio %d:%d too large", up, down);
  // Cut-off below both Nyquist frequencies.
  double nyq = 0.5 * std::min(in_rate, out_rate);
  double pass = passband > 0 ? passband : 0.9 * nyq;
  double trans = transition > 0 ? transition : 0.1 * nyq;
  double fc = std::min(pass + 0.5 * trans, nyq);
  if (atten <= 0) atten = 90.0f;
  double beta = atten > 50 ? 0.1102 * (atten - 8.7) : 0.5842 * std::pow(atten - 21, 0.4) + 0.07886 * (atten - 21);
  int taps = static_cast<int>(std::ceil((atten - 8.0) / (2.285 * 2.0 * M_PI * trans / in_rate)));
  taps = (taps + 1) & ~1;
  if (taps < 8) taps = 8;
  if (taps > 1024) return error_record_new("", 0, "", "resampler: filter too long (%d taps)", taps);
  auto* r = static_cast<Mp3Resampler*>(Mp3AlignedCalloc(1, sizeof(Mp3Resampler)));
  if (!r) return error_record_new("", 0, "", "resampler: out of memory");
  r->coeffs = static_cast<float*>(Mp3AlignedCalloc(up * taps, 4));
  if (!r->coeffs) {
    Mp3AlignedFree(r);
    return error_record_new("", 0, "", "resampler: out of memory");
  }
  r->in_rate = in_rate;
  r->out_rate = out_rate;
  r->channels = channels;
  r->up = up;
  r->down = down;
  r->taps = taps;
  const double wc = 2.0 * fc / in_rate;  // cut-off in units of the input Nyquist rate
  const double half = taps / 2.0;
  for (int p = 0; p < up; ++p) {
    double frac = static_cast<double>(p) / up;
    double sum = 0;
    float* c = r->coeffs + p * taps;
    for (int j = 0; j < taps; ++j) {
      // Tap j reads input sample (base - taps/2 + 1 + j); the output lies frac after base.
      double t = (j - taps / 2 + 1) - frac;
      double x = M_PI * wc * t;
      double s = std::fabs(x) < 1e-12 ? wc : wc * std::sin(x) / x;
      double u = t / half;
      double w = std::fabs(u) >= 1.0 ? 0.0 : bessel_i0(beta * std::sqrt(1.0 - u * u)) / bessel_i0(beta);
      c[j] = static_cast<float>(s * w);
      sum += s * w;
    }
    if (sum != 0)
      for (int j = 0; j < taps; ++j) c[j] = static_cast<float>(c[j] / sum);
  }
  const int frames = *out_count / channels;
  // Input frames a call may need: the span of its outputs plus the filter's reach on both sides.
  long long need = (static_cast<long long>(up - 1) + static_cast<long long>(frames) * down) / up + taps + 2;
  *in_count = static_cast<int>(need * channels);
  r->in_count = *in_count;
  r->out_count = *out_count;
  // The filter is centred on each output instant, and the first output is the first input
  // sample's instant: the converter adds no delay of its own.
  r->delay = 0;
  *out = r;
  return nullptr;
}

ErrorRecord* Mp3ResamplerAllocBuffers(float** fin, int16_t** sin, float** fout, int16_t** sout, int in_count,
                                      int out_count) {
  *fin = static_cast<float*>(Mp3AlignedCalloc(in_count, 4));
  *sin = static_cast<int16_t*>(Mp3AlignedCalloc(in_count, 2));
  *fout = static_cast<float*>(Mp3AlignedCalloc(out_count, 4));
  *sout = static_cast<int16_t*>(Mp3AlignedCalloc(out_count, 2));
  if (!*fin || !*sin || !*fout || !*sout) {
    Mp3ResamplerFreeBuffers(*fin, *sin, *fout, *sout);
    *fin = *fout = nullptr;
    *sin = *sout = nullptr;
    return error_record_new("", 0, "", "resampler: out of memory");
  }
  return nullptr;
}

int Mp3ResamplerProcess(Mp3Resampler* r, const float* in, float* out, int count) {
  // The input buffer starts taps/2 - 1 frames before the instant of the first output: the
  // caller keeps that history at its front (zeros at the start of the stream).
  const int C = r->channels, T = r->taps;
  const int frames_in = count / C;
  const int frames_out = r->out_count / C;
  long long pos = r->phase;  // in 1/up input samples from the instant of input frame 0
  const int r_down = r->down;
  for (int n = 0; n < frames_out; ++n) {
    long long base = pos / r->up;
    int p = static_cast<int>(pos % r->up);
    const float* c = r->coeffs + p * T;
    long long first = base;  // tap 0 reads frame base (the history offset is in the buffer)
    if (first + T <= frames_in && C <= 2) {
      // The common case: all taps inside the buffer, one or two interleaved channels.
      const float* x = in + first * C;
#if defined(__SSE2__)
      // Four taps at a time: the converter's whole cost is these dot products.
      if (C == 2) {
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
        int j = 0;
        for (; j + 4 <= T; j += 4) {
          const __m128 k = _mm_loadu_ps(c + j);
          a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_unpacklo_ps(k, k), _mm_loadu_ps(x + 2 * j)));
          a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_unpackhi_ps(k, k), _mm_loadu_ps(x + 2 * j + 4)));
        }
        float v[4];
        _mm_storeu_ps(v, _mm_add_ps(a0, a1));
        float l = v[0] + v[2], r = v[1] + v[3];
        for (; j < T; ++j) {
          l += c[j] * x[2 * j];
          r += c[j] * x[2 * j + 1];
        }
        out[2 * n] = l;
        out[2 * n + 1] = r;
        pos += r_down;
        continue;
      }
      {
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
        int j = 0;
        for (; j + 8 <= T; j += 8) {
          a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(c + j), _mm_loadu_ps(x + j)));
          a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(c + j + 4), _mm_loadu_ps(x + j + 4)));
        }
        float v[4];
        _mm_storeu_ps(v, _mm_add_ps(a0, a1));
        float acc = (v[0] + v[1]) + (v[2] + v[3]);
        for (; j < T; ++j) acc += c[j] * x[j];
        out[n] = acc;
        pos += r_down;
        continue;
      }
#endif
      if (C == 1) {
        float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        int j = 0;
        for (; j + 4 <= T; j += 4) {
          a0 += c[j] * x[j];
          a1 += c[j + 1] * x[j + 1];
          a2 += c[j + 2] * x[j + 2];
          a3 += c[j + 3] * x[j + 3];
        }
        for (; j < T; ++j) a0 += c[j] * x[j];
        out[n] = (a0 + a1) + (a2 + a3);
      } else {
        float l0 = 0, l1 = 0, r0 = 0, r1 = 0;
        int j = 0;
        for (; j + 2 <= T; j += 2) {
          l0 += c[j] * x[2 * j];
          r0 += c[j] * x[2 * j + 1];
          l1 += c[j + 1] * x[2 * j + 2];
          r1 += c[j + 1] * x[2 * j + 3];
        }
        for (; j < T; ++j) {
          l0 += c[j] * x[2 * j];
          r0 += c[j] * x[2 * j + 1];
        }
        out[2 * n] = l0 + l1;
        out[2 * n + 1] = r0 + r1;
      }
    } else {
      for (int ch = 0; ch < C; ++ch) {
        double acc = 0;
        for (int j = 0; j < T; ++j) {
          long long idx = first + j;
          float v = idx < frames_in ? in[idx * C + ch] : 0.0f;
          acc += static_cast<double>(c[j]) * v;
        }
        out[n * C + ch] = static_cast<float>(acc);
      }
    }
    pos += r->down;
  }
  long long used = pos / r->up;
  if (used > frames_in) used = frames_in;
  r->phase = static_cast<int>(pos - used * r->up);
  r->consumed = static_cast<int>(used * C);
  return frames_out * C;
}

void Mp3ResamplerFree(Mp3Resampler* r) {
  if (!r) return;
  Mp3AlignedFree(r->coeffs);
  Mp3AlignedFree(r);
}

void Mp3ResamplerFreeBuffers(float* fin, int16_t* sin, float* fout, int16_t* sout) {
  Mp3AlignedFree(fin);
  Mp3AlignedFree(sin);
  Mp3AlignedFree(fout);
  Mp3AlignedFree(sout);
}

}  // namespace mp3
