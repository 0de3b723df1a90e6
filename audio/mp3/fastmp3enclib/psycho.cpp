// Psychoacoustic model of the Layer III core: block-type decision, MDCT, masking thresholds from
// the MDCT spectrum with two-slope spreading and the threshold in quiet, M/S decision, and the
// perceptual entropy of every band.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#if defined(__SSE2__) && !MP3_CORE_X87
#include <emmintrin.h>
#define MP3_PSY_SSE 1
#endif

#include "fft.h"
#include "layer3.h"
#include "mdct.h"
#include "mp3_alloc.h"
#include "stereo_decisions.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

namespace {
constexpr float kAttackLevel = 4.711e7f;

// Energy, peak and form factor (sum of the square roots of |x|, plus 1e-10) of n lines.
void line_statistics(const float* x, int n, float* en, float* peak, float* ff) {
#if MP3_PSY_SSE
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 s = _mm_setzero_ps(), m = _mm_setzero_ps(), f = _mm_setzero_ps();
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128 a = _mm_and_ps(_mm_loadu_ps(x + k), mask);
    s = _mm_add_ps(s, _mm_mul_ps(a, a));
    m = _mm_max_ps(m, a);
    f = _mm_add_ps(f, _mm_sqrt_ps(a));
  }
  float vs[4], vm[4], vf[4];
  _mm_storeu_ps(vs, s);
  _mm_storeu_ps(vm, m);
  _mm_storeu_ps(vf, f);
  float se = (vs[0] + vs[1]) + (vs[2] + vs[3]);
  float mx = std::max(std::max(vm[0], vm[1]), std::max(vm[2], vm[3]));
  float sf = (vf[0] + vf[1]) + (vf[2] + vf[3]);
  for (; k < n; ++k) {
    const float a = std::fabs(x[k]);
    se += a * a;
    mx = std::max(mx, a);
    sf += std::sqrt(a);
  }
  *en = se;
  *peak = mx;
  *ff = sf + 1e-10f;
#else
  double s = 0, mx = 0, f = 0;
  for (int k = 0; k < n; ++k) {
    const double a = std::fabs(static_cast<double>(x[k]));
    s += a * a;
    mx = std::max(mx, a);
    f += std::sqrt(a);
  }
  *en = static_cast<float>(s);
  *peak = static_cast<float>(mx);
  *ff = static_cast<float>(f + 1e-10);
#endif
}

double bark(double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)); }

// Threshold in quiet in dB SPL.
double ath_db(double f) {
  double k = std::max(f, 20.0) / 1000.0;
  return 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * (k - 3.3) * (k - 3.3)) + 1e-3 * k * k * k * k;
}

// Energy of a spectral line at 0 dB SPL in the core's scale (a full-scale sine is 96 dB and
// gives a line energy near 0.4 x 32768^2).
constexpr double kLineEnergy0dB = 0.4 * 32768.0 * 32768.0 * 2.5e-10;

void band_setup(int rate, const int* bounds, int count, int lines, float* barks, float* ath) {
  for (int b = 0; b < count; ++b) {
    double lo = bounds[b], hi = bounds[b + 1];
    double fc = 0.5 * (lo + hi) * rate / (2.0 * lines);
    barks[b] = static_cast<float>(bark(fc));
    double m = 1e30;
    for (int k = bounds[b]; k < bounds[b + 1]; ++k) {
      double f = (k + 0.5) * rate / (2.0 * lines);
      m = std::min(m, ath_db(f));
    }
    // The threshold in quiet is lowered a little: it guards against coding inaudible detail,
    // not against noise that other masking allows.
    ath[b] = static_cast<float>((hi - lo) * kLineEnergy0dB * std::pow(10.0, (m - 10.0) / 10.0));
  }
}

// Two-slope spreading, 15 dB per bark toward higher and 30 dB per bark toward lower bands.
void spread(const float* in, const float* barks, int count, float* out) {
  for (int b = 0; b < count; ++b) out[b] = in[b];
  for (int b = 1; b < count; ++b) {
    float s = static_cast<float>(std::pow(10.0, -1.5 * (barks[b] - barks[b - 1])));
    out[b] = std::max(out[b], s * out[b - 1]);
  }
  for (int b = count - 2; b >= 0; --b) {
    float s = static_cast<float>(std::pow(10.0, -3.0 * (barks[b + 1] - barks[b])));
    out[b] = std::max(out[b], s * out[b + 1]);
  }
}

// Active lines of a band from its form factor (the sum of the square roots of its |xr|).
int active_lines(float form_factor, int width, float en) {
  if (!(en > 0.0f) || width <= 0) return 0;
  const double mean = static_cast<double>(en) / width;
  const int n = static_cast<int>(form_factor / std::sqrt(std::sqrt(mean)) + 0.5);
  return std::min(std::max(n, 1), width);
}

// ---------------------------------------------------------------------------------------------
// Full model: FFT tonality, partitions, spreading function and level-dependent offsets.

const float kAthByBark[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 10, 20, 30};
const float kMinSnrByBark[25] = {20, 20, 15, 15, 10, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void build_spreading_table(float* table) {
  float dz = -1.5f;
  for (int k = 0; k < 650; ++k, dz += 0.01f) {
    double x = dz >= 0 ? 1.5 * dz : 2.0 * dz;
    double t = (x >= 0.5 && x <= 2.5) ? 8.0 * ((x - 0.5) * (x - 0.5) - 2.0 * (x - 0.5)) : 0.0;
    double y = 15.811 + 7.5 * (x + 0.474) - 17.5 * std::sqrt(1.0 + (x + 0.474) * (x + 0.474));
    table[k] = y > -100.0 ? static_cast<float>(std::pow(10.0, (t + y) / 10.0)) : 0.0f;
  }
}

double psy_bark(int n_lines, int line, int rate) {
  double f = line * 0.5 * rate / n_lines;
  return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0));
}

// Spreading convolution: for each target partition, the sources from it downwards while the
// rate difference is at most 4.99 Bark and upwards while it is at least -1.49 Bark.
void psy_spread(const float* eb, const float* cb, int n, const float* S, const int* bark100, float* ecb, float* ct) {
  for (int i = 0; i < n; ++i) {
    double e = 1e-20, t = 0;
    for (int j = i; j >= 0; --j) {
      int d = bark100[i] - bark100[j];
      if (d > 499) break;
      e += static_cast<double>(eb[j]) * S[d + 150];
      if (cb) t += static_cast<double>(cb[j]) * S[d + 150];
    }
    for (int j = i + 1; j < n; ++j) {
      int d = bark100[i] - bark100[j];
      if (d < -149) break;
      e += static_cast<double>(eb[j]) * S[d + 150];
      if (cb) t += static_cast<double>(cb[j]) * S[d + 150];
    }
    ecb[i] = static_cast<float>(e);
    if (ct) ct[i] = static_cast<float>(t);
  }
}

// The same convolution from the configuration's precomputed rows.
void psy_spread(const PsyConfig& cf, const float* eb, const float* cb, int n, float* ecb, float* ct) {
  for (int i = 0; i < n; ++i) {
    const float* w = cf.spread_w[i];
    const float* e = eb + cf.spread_first[i];
    const float* t = cb ? cb + cf.spread_first[i] : nullptr;
    const int m = std::min(cf.spread_count[i], n - cf.spread_first[i]);  // partitions below n only
    int j = 0;
#if MP3_PSY_SSE
    __m128 se = _mm_setzero_ps(), sc = _mm_setzero_ps();
    for (; j + 4 <= m; j += 4) {
      const __m128 wj = _mm_loadu_ps(w + j);
      se = _mm_add_ps(se, _mm_mul_ps(wj, _mm_loadu_ps(e + j)));
      if (t) sc = _mm_add_ps(sc, _mm_mul_ps(wj, _mm_loadu_ps(t + j)));
    }
    float ve[4], vc[4];
    _mm_storeu_ps(ve, se);
    _mm_storeu_ps(vc, sc);
    float a = (ve[0] + ve[1]) + (ve[2] + ve[3]), b = (vc[0] + vc[1]) + (vc[2] + vc[3]);
#else
    double a = 0, b = 0;
#endif
    for (; j < m; ++j) {
      a += w[j] * e[j];
      if (t) b += w[j] * t[j];
    }
    ecb[i] = static_cast<float>(1e-20 + a);
    if (ct) ct[i] = static_cast<float>(b);
  }
}

int psy_config_setup(PsyConfig* cf, const float* spreading, int bit_rate, int rate, float bandwidth, bool shrt) {
  const int N = shrt ? 192 : 576;
  int nb;
  if (Mp3EncScalefactorBands(rate, shrt ? 2 : 0, cf->sfb_bounds, &nb)) return 1;
  cf->n_sfb = nb;
  // Every band splits into 4, 3 or 2 equal partitions (the last one takes any remainder).
  int n = 0;
  for (int b = 0; b < nb; ++b) {
    int lo = cf->sfb_bounds[b], w = cf->sfb_bounds[b + 1] - lo;
    int parts = w % 4 == 0 ? 4 : (w % 3 == 0 ? 3 : 2);
    if (parts > w) parts = w;
    for (int p = 0; p < parts; ++p) cf->partition_bounds[n++] = lo + p * (w / parts);
  }
  cf->partition_bounds[n] = N;
  cf->n_partitions = n;
  int L = static_cast<int>(static_cast<float>(N) * 2.0f * bandwidth / static_cast<float>(rate));
  L = std::max(1, std::min(N, L));
  if (shrt) L = std::min(L, cf->sfb_bounds[12]);
  cf->cutoff_line = L;
  cf->n_partitions_used = 0;
  while (cf->n_partitions_used < n && cf->partition_bounds[cf->n_partitions_used] < L) ++cf->n_partitions_used;
  cf->n_sfb_used = 0;
  while (cf->n_sfb_used < nb && cf->sfb_bounds[cf->n_sfb_used] < L) ++cf->n_sfb_used;
  cf->level_ref = shrt ? 1e7f / 9.0f : 1e7f;
  cf->n_unpred = shrt ? L : L * 512 / 576;
  if (bit_rate >= 144000) {
    cf->tmn = static_cast<float>(3.9772727e-5 * bit_rate + 17.272728);
    cf->nmt = static_cast<float>(1.3068182e-4 * bit_rate - 11.818182);
    cf->memory_gain = 2.0f;
    cf->memory_floor = 0.0f;
  } else {
    cf->tmn = 23.0f;
    cf->nmt = 7.0f;
    cf->memory_gain = 3.0f;
    cf->memory_floor = 0.001f;
  }
  for (int i = 0; i < n; ++i) {
    double z = 0.5 * (psy_bark(N, cf->partition_bounds[i], rate) + psy_bark(N, cf->partition_bounds[i + 1], rate));
    z = std::min(z, 24.0);
    cf->bark100[i] = static_cast<int>(100.0 * z);
    const int b = std::min(24, cf->bark100[i] / 100);
    const int width = cf->partition_bounds[i + 1] - cf->partition_bounds[i];
    cf->qthr[i] = static_cast<float>(width * 16887.8 * std::pow(10.0, (kAthByBark[b] - 70.0) / 10.0));
    cf->minval[i] = kMinSnrByBark[b];
  }
  for (int i = 0; i < n; ++i) {
    int lo = i, hi = i;
    while (lo > 0 && cf->bark100[i] - cf->bark100[lo - 1] <= 499) --lo;
    while (hi + 1 < n && cf->bark100[i] - cf->bark100[hi + 1] >= -149) ++hi;
    cf->spread_first[i] = lo;
    cf->spread_count[i] = hi - lo + 1;
    for (int j = lo; j <= hi; ++j) cf->spread_w[i][j - lo] = spreading[cf->bark100[i] - cf->bark100[j] + 150];
  }
  const float scale = 512.0f / 576.0f;
  int used_bins = 0;
  for (int i = 0; i < n; ++i) {
    cf->fft_start[i] = used_bins;
    const float a = cf->partition_bounds[i] * scale, b = cf->partition_bounds[i + 1] * scale;
    for (int k = static_cast<int>(a); k < 512 && k < b; ++k) {
      const float w = std::min(b, static_cast<float>(k + 1)) - std::max(a, static_cast<float>(k));
      if (w <= 0) continue;
      cf->fft_bin[used_bins] = k;
      cf->fft_w[used_bins++] = w;
    }
  }
  cf->fft_start[n] = used_bins;
  float ones[kMaxPartitions], sums[kMaxPartitions];
  for (int i = 0; i < kMaxPartitions; ++i) ones[i] = 1.0f;
  psy_spread(ones, nullptr, n, spreading, cf->bark100, sums, nullptr);
  for (int i = 0; i < n; ++i) cf->rnorm[i] = 1.0f / (1e-20f + sums[i]);
  return 0;
}

// Peak measure: a line standing above its second neighbours is predictable (small value).
void psy_peak_measure(const float* P, int n, float* c) {
  if (n < 6) {
    for (int k = 0; k < n; ++k) c[k] = 1.0f;
    return;
  }
  float mag[576];
  for (int k = 0; k < n; ++k) mag[k] = std::sqrt(P[k]);
  for (int k = 2; k <= n - 4; ++k) {
    float x = (mag[k] - 0.5f * (mag[k - 2] + mag[k + 2])) / std::max(mag[k], 1.17549435e-38f);
    x = std::max(0.0f, x);
    c[k] = std::min(1.0f, std::max(0.0f, (1.0f - x) * (1.0f - x)));
  }
  c[0] = c[1] = c[2];
  const float tail = (c[n - 6] + c[n - 5] + c[n - 4]) / 3.0f;
  c[n - 3] = c[n - 2] = c[n - 1] = tail;
}

// Prediction measure from the two previous spectra: 0 perfectly predictable, 1 not at all.
void psy_unpredictability(const float* X2, const float* X1, const float* X, const float* P2, const float* P1,
                          const float* P, int n, float* c) {
  int k0 = 0;
#if MP3_PSY_SSE
  // Four bins at a time in single precision.
  const __m128 tiny = _mm_set1_ps(1e-6f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
  for (; k0 + 4 <= n; k0 += 4) {
    auto re = [](const float* z) {
      return _mm_shuffle_ps(_mm_loadu_ps(z), _mm_loadu_ps(z + 4), _MM_SHUFFLE(2, 0, 2, 0));
    };
    auto im = [](const float* z) {
      return _mm_shuffle_ps(_mm_loadu_ps(z), _mm_loadu_ps(z + 4), _MM_SHUFFLE(3, 1, 3, 1));
    };
    const int k = k0;
    const __m128 p2 = _mm_loadu_ps(P2 + k), p1 = _mm_loadu_ps(P1 + k), p = _mm_loadu_ps(P + k);
    const __m128 valid = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(p1, tiny), _mm_cmpgt_ps(p2, tiny)), _mm_cmpgt_ps(p, tiny));
    // Keep the divisions finite in the lanes that end up at 1.
    const __m128 p1s = _mm_or_ps(_mm_and_ps(valid, p1), _mm_andnot_ps(valid, one));
    const __m128 p2s = _mm_or_ps(_mm_and_ps(valid, p2), _mm_andnot_ps(valid, one));
    const __m128 x2r = re(X2 + 2 * k), x2i = im(X2 + 2 * k), x1r = re(X1 + 2 * k), x1i = im(X1 + 2 * k);
    const __m128 f = _mm_div_ps(_mm_mul_ps(two, _mm_add_ps(_mm_mul_ps(x2r, x1r), _mm_mul_ps(x2i, x1i))), p1s);
    const __m128 h = _mm_sub_ps(_mm_mul_ps(two, _mm_sqrt_ps(_mm_div_ps(p1s, p2s))), one);
    const __m128 pr = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(x1r, f), x2r), h);
    const __m128 pi = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(x1i, f), x2i), h);
    const __m128 dr = _mm_sub_ps(re(X + 2 * k), pr), di = _mm_sub_ps(im(X + 2 * k), pi);
    const __m128 sum = _mm_add_ps(_mm_sqrt_ps(p), _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(pr, pr), _mm_mul_ps(pi, pi))));
    const __m128 ok = _mm_and_ps(valid, _mm_cmpgt_ps(sum, _mm_setzero_ps()));
    const __m128 den = _mm_or_ps(_mm_and_ps(ok, _mm_mul_ps(sum, sum)), _mm_andnot_ps(ok, one));
    const __m128 v = _mm_div_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di)), den);
    _mm_storeu_ps(c + k, _mm_or_ps(_mm_and_ps(ok, v), _mm_andnot_ps(ok, one)));
  }
#endif
  for (int k = k0; k < n; ++k) {
    if (!(P1[k] > 1e-6f) || !(P2[k] > 1e-6f) || !(P[k] > 1e-6f)) {
      c[k] = 1.0f;
      continue;
    }
    const double x2r = X2[2 * k], x2i = X2[2 * k + 1], x1r = X1[2 * k], x1i = X1[2 * k + 1];
    const double f = 2.0 * (x2r * x1r + x2i * x1i) / P1[k];
    const double g = std::sqrt(static_cast<double>(P1[k]) / P2[k]);
    const double pr = (x1r * f - x2r) * (2.0 * g - 1.0), pi = (x1i * f - x2i) * (2.0 * g - 1.0);
    const double dr = X[2 * k] - pr, di = X[2 * k + 1] - pi;
    const double sum = std::sqrt(static_cast<double>(P[k])) + std::sqrt(pr * pr + pi * pi);
    c[k] = sum > 0 ? static_cast<float>((dr * dr + di * di) / (sum * sum)) : 1.0f;
  }
}

// Noise threshold per partition from the spread energy and the tonality index.
void psy_noise_threshold(const PsyConfig& cf, const float* ecb, const float* tb, int n, float nmt_h, float* nb) {
  for (int i = 0; i < n; ++i) {
    float m = ecb[i];
    if (i + 1 < n) m = std::max(m, ecb[i + 1]);
    if (i >= 2) m = std::max(m, ecb[i - 1]);
    const float T = m <= cf.level_ref ? cf.tmn : std::min(60.0f, cf.tmn * (1.0f + m / (20.0f * cf.level_ref)));
    float snr = (T - nmt_h) * tb[i] + nmt_h;
    snr = std::max(snr, cf.minval[i]);
    float v = ecb[i] * cf.rnorm[i] * std::exp(-0.2302585f * snr);
    nb[i] = std::max(v, cf.qthr[i]);
  }
}

void psy_threshold_memory(float* memory, int n, float gain, float floor, float* nb) {
  for (int i = 0; i < n; ++i) {
    const float p = memory[i], c = nb[i];
    memory[i] = c;
    nb[i] = std::max(std::min(c, gain * p), floor * c);
  }
}

// Band thresholds: each band takes the partitions that end inside it; count x the smallest.
void psy_band_thresholds(const float* nb, const int* pbounds, int n, const int* sfb_bounds, int n_bands, float* thr) {
  int i = 0;
  for (int j = 0; j < n_bands; ++j) {
    float lo = 0;
    int count = 0;
    while (i < n && pbounds[i + 1] <= sfb_bounds[j + 1]) {
      lo = count == 0 ? nb[i] : std::min(lo, nb[i]);
      ++count;
      ++i;
    }
    thr[j] = 1e-7f + count * lo;
  }
}
}  // namespace

BandPe band_pe(float en, float thr, int active) {
  BandPe r{0.0, 0.0, 0.0};
  if (!(en > thr) || !(thr > 0.0f) || active <= 0) return r;
  const double le = std::log2(static_cast<double>(en));
  const double L = le - std::log2(static_cast<double>(thr));
  const double n = active;
  if (L >= 3.0) {
    r.pe = n * L;
    r.const_part = n * le;
    r.active = n;
  } else {
    r.pe = n * (0.5593573 * L + 1.3219281);
    r.const_part = n * (0.5593573 * le + 1.3219281);
    r.active = std::floor(0.5593573 * n + 0.5);
  }
  return r;
}

int psycho_create(PsychoModel** out, int rate, int bit_rate, int channels, float bandwidth, int joint_stereo) {
  *out = nullptr;
  void* mem = Mp3EncAlignedCalloc(1, sizeof(PsychoModel));
  if (!mem) return 1;
  auto* m = new (mem) PsychoModel();
  m->channels = channels;
  m->sample_rate = rate;
  m->full_model = 1;
  // The FFT tonality of the threshold analysis looks at samples that lie ahead of the
  // granule's transform, so the transform works 752 samples behind the newest granule and the
  // block-type decision reads that granule itself.
  m->transform_offset = m->full_model ? 752 : 0;
  m->lookahead = m->transform_offset + 144;
  m->ms_enabled = (joint_stereo && channels == 2) ? 1 : 0;
  int n;
  if (Mp3EncScalefactorBands(rate, 0, m->long_bounds, &n) ||
      Mp3EncScalefactorBands(rate, 2, m->short_bounds, &m->short_count)) {
    psycho_free(m);
    return 1;
  }
  m->long_count = n;
  double half = rate * 0.5;
  double bw = std::min(static_cast<double>(bandwidth), half);
  m->cutoff_long = std::min(576, static_cast<int>(std::ceil(576.0 * bw / half)));
  m->cutoff_short = std::min(192, static_cast<int>(std::ceil(192.0 * bw / half)));
  band_setup(rate, m->long_bounds, m->long_count, 576, m->long_bark, m->ath_long);
  band_setup(rate, m->short_bounds, m->short_count, 192, m->short_bark, m->ath_short);
  m->snr_long = 18.0f;
  m->snr_short = 12.0f;
  if (m->full_model) {
    build_spreading_table(m->spreading);
    for (int i = 0; i < 512; ++i) {
      double v = std::sin(M_PI * (i + 0.5) / 1024.0);
      m->fft_window[i] = m->fft_window[1023 - i] = static_cast<float>(v * v);
    }
    if (psy_config_setup(&m->conf_long, m->spreading, bit_rate, rate, static_cast<float>(bw), false) ||
        psy_config_setup(&m->conf_short, m->spreading, bit_rate, rate, static_cast<float>(bw), true)) {
      psycho_free(m);
      return 1;
    }
    m->cutoff_long = m->conf_long.cutoff_line;
    m->cutoff_short = m->conf_short.cutoff_line;
  }
  // Intensity stereo at low rates, while the top long band lies above the coded bandwidth
  // (decoders disagree on the position of band 21, which carries no scalefactor).
  m->is_enabled = (m->ms_enabled && m->full_model && bit_rate <= 95999 && m->conf_long.n_sfb_used <= 21 &&
                   m->conf_short.n_sfb_used <= 12)
                      ? 1
                      : 0;
  // Stored positions start in the middle: 3 of MPEG-1's seven, 0 (equal gains) at the lower rates.
  for (int b = 0; b < 22; ++b) m->is_prev[b] = rate >= 32000 ? 3 : 0;
  m->is_prev_kind = -1;
  if (Mp3EncFifoCreate(&m->fifo, m->lookahead)) {
    psycho_free(m);
    return 1;
  }
  Mp3EncFifoReset(&m->fifo);
  for (int c = 0; c < 2; ++c) {
    if (Mp3EncFilterBankCreate(&m->bank[c])) {
      psycho_free(m);
      return 1;
    }
    Mp3EncFilterBankInit(m->bank[c]);
    m->subbands[c] = static_cast<float*>(Mp3EncAlignedCalloc(1152, 4));
    if (!m->subbands[c]) {
      psycho_free(m);
      return 1;
    }
    if (BlockSwitchState::create(&m->block_switch[c])) {
      psycho_free(m);
      return 1;
    }
    BlockSwitchState::reset(m->block_switch[c]);
    m->prev_kind[c] = -1;
    for (int b = 0; b < 22; ++b) m->prev_thr[c][b] = 1e20f;
  }
  *out = m;
  return 0;
}

void psycho_free(PsychoModel* m) {
  if (!m) return;
  Mp3EncFifoFree(&m->fifo);
  for (int c = 0; c < 2; ++c) {
    Mp3EncFilterBankFree(m->bank[c]);
    Mp3EncAlignedRelease(m->subbands[c]);
    BlockSwitchState::destroy(m->block_switch[c]);
  }
  Mp3EncAlignedRelease(m);
}

int psycho_delay(const PsychoModel*) { return 144; }

void psycho_push(PsychoModel* m, const float* frames, int n) { Mp3EncFifoWrite(&m->fifo, frames, n); }

namespace {
// The first-order high-pass in front of both energy measures.
struct HighPass {
  float x, y;
  float operator()(float in) {
    y = 0.5095f * y + 0.7548f * (in - x);
    x = in;
    return y;
  }
};

// Energies of `blocks` consecutive blocks of `length` high-passed samples of one channel
// (interleaved two-value frames); the filter's memory carries over.
void highpass_energies(const float* samples, int blocks, int length, float* last_x, float* last_y, float* out) {
  HighPass hp{*last_x, *last_y};
  for (int k = 0; k < blocks; ++k) {
    double s = 0;
    for (int i = 0; i < length; ++i) {
      const float y = hp(samples[2 * (length * k + i)]);
      s += static_cast<double>(y) * y;
    }
    out[k] = static_cast<float>(s);
  }
  *last_x = hp.x;
  *last_y = hp.y;
}

// a is more than four times b, written as the detector compares.
bool above_four_times(float a, float b) { return 0.25f * a > b; }
}  // namespace

int BlockSwitchState::create(BlockSwitchState** out) {
  *out = static_cast<BlockSwitchState*>(Mp3EncAlignedCalloc(1, sizeof(BlockSwitchState)));
  return *out ? 0 : 1;
}

int BlockSwitchState::reset(BlockSwitchState* s) {
  *s = BlockSwitchState{};
  return 0;
}

void BlockSwitchState::destroy(BlockSwitchState* s) {
  if (s) Mp3EncAlignedFree(s);
}

int block_type_decide(BlockSwitchState* st, const float* samples) {
  for (int k = 0; k < 3; ++k) st->prev_energy[k] = st->energy[k];
  highpass_energies(samples, 3, 192, &st->hp_last_x, &st->hp_last_y, st->energy);
  const float* E = st->energy;
  const float* P = st->prev_energy;
  auto loud = [](float e) { return e > kAttackLevel; };
  bool attack = (above_four_times(E[2], E[1]) && above_four_times(E[2], E[0]) && loud(E[2])) ||
                (above_four_times(E[1], E[0]) && above_four_times(E[1], P[2]) && loud(E[1])) ||
                (above_four_times(E[0], P[2]) && above_four_times(E[0], P[1]) && loud(E[0]));
  if (!attack && st->prev_attack) {
    // The decay after an attack counts once more; then the flag is spent.
    attack = (loud(E[0]) && above_four_times(E[0], E[1])) || (loud(P[2]) && above_four_times(P[2], E[0]));
    st->prev_attack = 0;
  } else {
    st->prev_attack = attack ? 1 : 0;
  }
  st->attack = attack ? 1 : 0;
  const int p = st->pending_type;
  if (attack) {
    st->block_type = p == 0 ? 1 : (p == 3 ? 2 : p);
    st->pending_type = 2;
  } else {
    st->block_type = p;
    st->pending_type = p == 2 ? 3 : 0;
  }
  return 1;
}

namespace {
// Window weights of the sub-blocks: a sine-squared window over twelve, and one over four.
struct TransientWeights {
  float w[16];
  TransientWeights() {
    for (int k = 0; k < 12; ++k) w[k] = static_cast<float>(std::pow(std::sin(M_PI * (k + 0.5) / 12.0), 2));
    for (int k = 0; k < 4; ++k) w[12 + k] = static_cast<float>(std::pow(std::sin(M_PI * (k + 0.5) / 4.0), 2));
  }
};
const TransientWeights kTransientWeights;

// Weighted mean of the chosen sub-block energies, their smallest energy-to-weight ratio, the
// smallest energy and the plain sum.
struct SpreadOfEnergies {
  double mean, q, smallest, sum;
};
SpreadOfEnergies energy_spread(const float* v, const int* blocks, const int* weights, int n) {
  double sw = 0, swv = 0, q = 0, smallest = 0, sum = 0;
  for (int i = 0; i < n; ++i) {
    const double e = v[blocks[i]], w = kTransientWeights.w[weights[i]];
    sw += w;
    swv += w * e;
    sum += e;
    q = i == 0 ? e / w : std::min(q, e / w);
    smallest = i == 0 ? e : std::min(smallest, e);
  }
  return {sw > 0 ? swv / sw : 0.0, q, smallest, sum};
}
}  // namespace

void psy_subblock_energies(const float* input, PsyChannelState* st) {
  float* e = st->subblock_energy;
  for (int k = 0; k < 6; ++k) e[k] = e[k + 6];
  highpass_energies(input, 6, 96, &st->hp_last_x, &st->hp_last_y, e + 6);
}

// A granule whose sub-blocks differ much in energy gets its noise masking raised, by up to
// 15 dB: the loud part masks noise spread over the quiet part less than the mean suggests.
float transient_offset_long(const float* energies, int block_type) {
  static const int kB0[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  static const int kB1[7] = {0, 1, 2, 3, 4, 5, 9}, kW1[7] = {0, 1, 2, 3, 4, 5, 15};
  static const int kB3[7] = {2, 3, 7, 8, 9, 10, 11}, kW3[7] = {12, 13, 7, 8, 9, 10, 11};
  SpreadOfEnergies s;
  if (block_type == 1)
    s = energy_spread(energies, kB1, kW1, 7);
  else if (block_type == 3)
    s = energy_spread(energies, kB3, kW3, 7);
  else
    s = energy_spread(energies, kB0, kB0, 12);
  double h = 0;
  if (s.q > 0 && s.mean / s.q > 3.0 && s.mean > 100000.0) h = 10.0 * std::log10(s.mean / s.q);
  if (s.smallest == 0.0 && s.sum / 12.0 > 100000.0) h = 15.0;
  return static_cast<float>(std::min(15.0, std::max(0.0, h)));
}

float transient_offset_short(const float* energies, int window) {
  const int b[4] = {2 * window + 2, 2 * window + 3, 2 * window + 4, 2 * window + 5};
  static const int kW[4] = {12, 13, 14, 15};
  const SpreadOfEnergies s = energy_spread(energies, b, kW, 4);
  if (!(s.q > 0) || s.mean / s.q <= 1.0) return 0.0f;
  return static_cast<float>(std::max(0.0, std::min(10.0, 10.0 * std::log10(s.mean / s.q))));
}

int block_type_sync(BlockSwitchState* s0, BlockSwitchState* s1, int n_channels, int merge, int* out0, int* out1) {
  static const int table[4][4] = {{0, 1, 2, 3}, {1, 1, 2, 2}, {2, 2, 2, 2}, {3, 2, 2, 3}};
  if (n_channels < 2) {
    *out0 = s0->block_type;
    return 1;
  }
  if (merge) s0->block_type = s1->block_type = table[s0->block_type & 3][s1->block_type & 3];
  *out0 = s0->block_type;
  *out1 = s1->block_type;
  return 1;
}

namespace {
// Bands of one channel in coding order with energies, thresholds and the per-band statistics.
void channel_thresholds(PsychoModel* m, int c, const float* xr_raw, int block_type, GranuleChannel* g) {
  g->block_type = block_type;
  if (block_type != 2) {
    g->nbands = m->long_count;
    std::memcpy(g->bounds, m->long_bounds, sizeof(int) * (m->long_count + 1));
    std::memcpy(g->xr, xr_raw, 576 * 4);
    float en[22], sp[22];
    for (int b = 0; b < m->long_count; ++b) {
      double s = 0, mx = 0, ff = 0;
      for (int k = g->bounds[b]; k < g->bounds[b + 1]; ++k) {
        double a = std::fabs(static_cast<double>(g->xr[k]));
        s += a * a;
        mx = std::max(mx, a);
        ff += std::sqrt(a);
      }
      en[b] = static_cast<float>(s);
      g->en[b] = en[b];
      g->max_abs[b] = static_cast<float>(mx);
      g->ff[b] = static_cast<float>(ff + 1e-10);
    }
    spread(en, m->long_bark, m->long_count, sp);
    const float off = static_cast<float>(std::pow(10.0, -m->snr_long / 10.0));
    for (int b = 0; b < m->long_count; ++b) {
      float t = std::max(sp[b] * off, m->ath_long[b]);
      // Pre-echo control: the threshold may not jump above twice the previous granule's.
      if (block_type == 0 && m->prev_kind[c] == 0) t = std::min(t, 2.0f * m->prev_thr[c][b]);
      t = std::max(t, m->ath_long[b]);
      m->prev_thr[c][b] = t;
      g->thr[b] = t;
    }
  } else {
    // Short blocks: coding order is band by band, window by window inside a band.
    const int nb = m->short_count;
    g->nbands = 3 * nb;
    int pos = 0, e = 0;
    for (int b = 0; b < nb; ++b)
      for (int w = 0; w < 3; ++w, ++e) {
        g->bounds[e] = pos;
        for (int k = m->short_bounds[b]; k < m->short_bounds[b + 1]; ++k) g->xr[pos++] = xr_raw[192 * w + k];
      }
    g->bounds[e] = pos;
    for (int w = 0; w < 3; ++w) {
      float en[13], sp[13];
      for (int b = 0; b < nb; ++b) {
        int idx = 3 * b + w;
        double s = 0, mx = 0, ff = 0;
        for (int k = g->bounds[idx]; k < g->bounds[idx + 1]; ++k) {
          double a = std::fabs(static_cast<double>(g->xr[k]));
          s += a * a;
          mx = std::max(mx, a);
          ff += std::sqrt(a);
        }
        en[b] = static_cast<float>(s);
        g->en[idx] = en[b];
        g->max_abs[idx] = static_cast<float>(mx);
        g->ff[idx] = static_cast<float>(ff + 1e-10);
      }
      spread(en, m->short_bark, nb, sp);
      const float off = static_cast<float>(std::pow(10.0, -m->snr_short / 10.0));
      for (int b = 0; b < nb; ++b) g->thr[3 * b + w] = std::max(sp[b] * off, m->ath_short[b]);
    }
    for (int b = 0; b < 22; ++b) m->prev_thr[c][b] = 1e20f;
  }
  m->prev_kind[c] = block_type == 2 ? 2 : 0;
}

// Per-entry energy, peak and form factor of the granule's lines in coding order.
void entry_statistics(GranuleChannel* g, int e) {
  line_statistics(g->xr + g->bounds[e], g->bounds[e + 1] - g->bounds[e], &g->en[e], &g->max_abs[e], &g->ff[e]);
}

// Long-block thresholds of the full model: tonality from three successive FFT spectra, masking
// energy from the MDCT spectrum xr (already cut at the bandwidth).
void full_long(PsychoModel* m, int c, const float* xr, int block_type, GranuleChannel* g) {
  const PsyConfig& cf = m->conf_long;
  PsyChannelState& st = m->state[c];
  const int n = cf.n_partitions, used = cf.n_partitions_used;
  float* X = st.spectrum[st.current];
  float* P = st.power[st.current];
  const float* X1 = st.spectrum[(st.current + 2) % 3];
  const float* P1 = st.power[(st.current + 2) % 3];
  const float* X2 = st.spectrum[(st.current + 1) % 3];
  const float* P2 = st.power[(st.current + 1) % 3];
  // Windowed 1024 samples as 512 complex values, then the real-sequence split.
  const float* in = Mp3EncFifoPeek(&m->fifo, 0, c);
  float z[1024];
  for (int i = 0; i < 1024; ++i) z[i] = in[2 * i] * m->fft_window[i];
  FftRealSpectrum1024(z, X);
  for (int i = cf.cutoff_line * 1024 / 576; i < 1024; ++i) X[i] = 0.0f;
  int k0 = 0;
#if MP3_PSY_SSE
  for (; k0 < 512; k0 += 4) {
    const __m128 a = _mm_loadu_ps(X + 2 * k0), b = _mm_loadu_ps(X + 2 * k0 + 4);
    const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(P + k0, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
  }
#endif
  for (int k = k0; k < 512; ++k) P[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
  // Tonality per bin (both measures fill cm below nu; t is 1 above it).
  float cm[512], t[512];
  const int nu = std::min(cf.n_unpred, 512);
  if (block_type == 3 || st.prev_block_type == 3)
    psy_peak_measure(P, nu, cm);
  else
    psy_unpredictability(X2, X1, X, P2, P1, P, nu, cm);
  st.prev_block_type = block_type;
  k0 = 0;
#if MP3_PSY_SSE
  {
    // max(v, 0) and min(u, 1) take the same operand as std::max(0, v) and std::min(1, u),
    // a NaN included.
    const __m128 one = _mm_set1_ps(1.0f), seven = _mm_set1_ps(7.0f), zero = _mm_setzero_ps();
    for (; k0 + 4 <= nu; k0 += 4) {
      const __m128 v = _mm_sub_ps(one, _mm_mul_ps(seven, _mm_loadu_ps(cm + k0)));
      _mm_storeu_ps(t + k0, _mm_min_ps(_mm_max_ps(v, zero), one));
    }
  }
#endif
  for (int k = k0; k < nu; ++k) t[k] = std::min(1.0f, std::max(0.0f, 1.0f - 7.0f * cm[k]));
  for (int k = nu; k < 512; ++k) t[k] = 1.0f;
  // Partition sums of the FFT power with fractional bin overlaps.
  float eb[kMaxPartitions], cb[kMaxPartitions];
  for (int i = 0; i < used; ++i) {
    double se = 0, sc = 0;
    for (int j = cf.fft_start[i]; j < cf.fft_start[i + 1]; ++j) {
      const int k = cf.fft_bin[j];
      const float w = cf.fft_w[j];
      se += static_cast<double>(w) * P[k];
      sc += static_cast<double>(w) * t[k] * P[k];
    }
    eb[i] = static_cast<float>(se);
    cb[i] = static_cast<float>(sc);
  }
  st.current = (st.current + 1) % 3;
  float ecb[kMaxPartitions], ct[kMaxPartitions], tb[kMaxPartitions];
  psy_spread(cf, eb, cb, used, ecb, ct);
  for (int i = 0; i < used; ++i) tb[i] = ct[i] / ecb[i];
  // Masking energy from the MDCT spectrum.
  float eb_mdct[kMaxPartitions];
  for (int i = 0; i < used; ++i) {
    double s = 0;
    for (int k = cf.partition_bounds[i]; k < cf.partition_bounds[i + 1]; ++k) s += static_cast<double>(xr[k]) * xr[k];
    eb_mdct[i] = static_cast<float>(s);
  }
  psy_spread(cf, eb_mdct, nullptr, used, ecb, nullptr);
  float nb[kMaxPartitions];
  psy_noise_threshold(cf, ecb, tb, used, cf.nmt + m->state[c].transient_long, nb);
  // Bands, energies.
  g->block_type = block_type;
  g->nbands = cf.n_sfb;
  std::memcpy(g->bounds, cf.sfb_bounds, sizeof(int) * (cf.n_sfb + 1));
  std::memcpy(g->xr, xr, 576 * 4);
  double total = 0;
  for (int j = 0; j < cf.n_sfb; ++j) {
    entry_statistics(g, j);
    if (j >= cf.n_sfb_used) g->en[j] = 0.0f;
    total += g->en[j];
  }
  if (total > 5e8)
    for (int i = 0; i < used; ++i) nb[i] = std::min(nb[i], 1000.0f);
  for (int i = 0; i < used; ++i)
    if (eb_mdct[i] > eb[i] / 200.0f) nb[i] = std::min(nb[i], 0.05f * eb_mdct[i]);
  for (int i = used; i < n; ++i) nb[i] = 1e20f;
  if (block_type == 3)
    for (int i = 0; i < used; ++i) st.nb_memory[i] = 1e20f;
  psy_threshold_memory(st.nb_memory, used, cf.memory_gain, cf.memory_floor, nb);
  if (block_type == 1)
    for (int i = 0; i < used; ++i) st.nb_memory[i] = 1e20f;
  for (int i = 0; i < n; ++i) nb[i] = std::max(nb[i], cf.qthr[i]);
  // A band takes only the partitions in use: the one that holds the cut-off line would
  // otherwise count its partitions above the line and multiply its threshold.
  psy_band_thresholds(nb, cf.partition_bounds, used, cf.sfb_bounds, cf.n_sfb, g->thr);
  for (int j = cf.n_sfb_used; j < cf.n_sfb; ++j) g->thr[j] = 1e20f;
}

// Short-block thresholds of the full model: per window, tonality from the peak measure of the
// MDCT lines. xr holds the three windows 192 lines apart.
void full_short(PsychoModel* m, int c, const float* xr, GranuleChannel* g) {
  const PsyConfig& cf = m->conf_short;
  PsyChannelState& st = m->state[c];
  const int n = cf.n_partitions, used = cf.n_partitions_used, nb_bands = cf.n_sfb;
  g->block_type = 2;
  g->nbands = 3 * nb_bands;
  int pos = 0, e = 0;
  for (int b = 0; b < nb_bands; ++b)
    for (int w = 0; w < 3; ++w, ++e) {
      g->bounds[e] = pos;
      for (int k = cf.sfb_bounds[b]; k < cf.sfb_bounds[b + 1]; ++k) g->xr[pos++] = xr[192 * w + k];
    }
  g->bounds[e] = pos;
  for (int w = 0; w < 3; ++w) {
    const float* x = xr + 192 * w;
    double total = 0;
    for (int b = 0; b < nb_bands; ++b) {
      entry_statistics(g, 3 * b + w);
      if (b >= cf.n_sfb_used) g->en[3 * b + w] = 0.0f;
      total += g->en[3 * b + w];
    }
    float P[192], cm[192];
    for (int k = 0; k < 192; ++k) {
      P[k] = x[k] * x[k];
      cm[k] = 1.0f;
    }
    psy_peak_measure(P, std::min(cf.n_unpred, 192), cm);
    float eb[kMaxPartitions], cb[kMaxPartitions];
    for (int i = 0; i < used; ++i) {
      double se = 0, sc = 0;
      for (int k = cf.partition_bounds[i]; k < cf.partition_bounds[i + 1]; ++k) {
        se += P[k];
        sc += static_cast<double>(cm[k]) * P[k];
      }
      eb[i] = static_cast<float>(se);
      cb[i] = static_cast<float>(sc);
    }
    float ecb[kMaxPartitions], ct[kMaxPartitions], tb[kMaxPartitions], nb[kMaxPartitions];
    psy_spread(cf, eb, cb, used, ecb, ct);
    for (int i = 0; i < used; ++i) {
      float r = std::min(0.5f, std::max(0.05f, ct[i] / ecb[i]));
      tb[i] = -std::log10(2.0f * r);
    }
    psy_noise_threshold(cf, ecb, tb, used, cf.nmt + m->state[c].transient_short[w], nb);
    if (total > 5e7)
      for (int i = 0; i < used; ++i) nb[i] = std::min(nb[i], 1000.0f);
    for (int i = used; i < n; ++i) nb[i] = 1e20f;
    psy_threshold_memory(st.nb_memory, used, cf.memory_gain, cf.memory_floor, nb);
    for (int i = 0; i < n; ++i) nb[i] = std::max(nb[i], cf.qthr[i]);
    float thr[13];
    psy_band_thresholds(nb, cf.partition_bounds, used, cf.sfb_bounds, nb_bands, thr);
    for (int b = 0; b < nb_bands; ++b) g->thr[3 * b + w] = b < cf.n_sfb_used ? thr[b] : 1e20f;
  }
}

void band_statistics(GranuleChannel* g) {
  float pe = g->block_type == 2 ? 125.0f : 0.0f;
  for (int e = 0; e < g->nbands; ++e) {
    g->active[e] = active_lines(g->ff[e], g->bounds[e + 1] - g->bounds[e], g->en[e]);
    pe += band_pe(g->en[e], g->thr[e], g->active[e]).pe;
  }
  g->pe = pe;
}

void recompute_band(GranuleChannel* g, int e) { entry_statistics(g, e); }

}  // namespace

int psycho_analyse_granule(PsychoModel* m, int granule_index, GranuleAnalysis* out, int dual_channel) {
  const int C = m->channels;
  for (int c = 0; c < C; ++c) {
    block_type_decide(m->block_switch[c], Mp3EncFifoPeek(&m->fifo, m->lookahead, c));
    if (m->full_model) psy_subblock_energies(Mp3EncFifoPeek(&m->fifo, 512, c), &m->state[c]);
  }
  int types[2] = {0, 0};
  float xr[576];
  out->block_flag = 0;
  for (int c = 0; c < C; ++c) {
    Mp3EncSubbandShift(m->subbands[c]);
    Mp3EncFilterBankRun(m->bank[c], Mp3EncFifoPeek(&m->fifo, m->transform_offset, c), m->subbands[c]);
  }
  if (m->narrowing_on && C == 2) {
    const float width = stereo_narrowing_width(&m->narrowing, out->narrow_side, out->narrow_mid, out->narrow_demand);
    // The 18 new samples of each subband.
    if (width != 1.0f)
      for (int sb = 0; sb < 32; ++sb)
        stereo_narrow(m->subbands[0] + 36 * sb + 18, m->subbands[1] + 36 * sb + 18, width, 18);
  }
  block_type_sync(m->block_switch[0], m->block_switch[1], C, !dual_channel, &types[0], &types[1]);
  for (int c = 0; c < C; ++c) {
    if (types[c] != 2) {
      Mp3EncMdctLong(m->subbands[c], xr, types[c]);
      Mp3EncAliasReduce(xr);
      for (int k = m->cutoff_long; k < 576; ++k) xr[k] = 0.0f;
    } else {
      for (int w = 0; w < 3; ++w) {
        if (m->full_model) {
          // The full model takes each window's transform with its sine companion (the MDST
          // half is not read by the short analysis).
          float pair[384];
          Mp3EncMdctShortPair(m->subbands[c], pair, w);
          std::memcpy(xr + 192 * w, pair, 192 * sizeof(float));
        } else {
          Mp3EncMdctShort(m->subbands[c], xr + 192 * w, w);
        }
        for (int k = m->cutoff_short; k < 192; ++k) xr[192 * w + k] = 0.0f;
      }
      out->block_flag = 2;
    }
    PsyChannelState& st = m->state[c];
    st.transient_long = 0.0f;
    for (int w = 0; w < 3; ++w) st.transient_short[w] = 0.0f;
    if (m->full_model) {
      if (types[c] == 2)
        for (int w = 0; w < 3; ++w) st.transient_short[w] = transient_offset_short(st.subblock_energy, w);
      else
        st.transient_long = transient_offset_long(st.subblock_energy, types[c]);
    }
    if (!m->full_model)
      channel_thresholds(m, c, xr, types[c], &out->ch[c]);
    else if (types[c] == 2)
      full_short(m, c, xr, &out->ch[c]);
    else
      full_long(m, c, xr, types[c], &out->ch[c]);
  }
  Mp3EncFifoAdvance(&m->fifo, 576);
  out->ms_used = 0;
  // Intensity stereo: positions and bound of long granules; the first granule of a frame
  // decides whether the frame codes it (the mode extension covers the whole frame).
  out->is_frame = 0;
  out->is_bound = m->conf_long.n_sfb_used;
  out->is_used = m->conf_long.n_sfb_used;
  for (int b = 0; b < 22; ++b) out->is_pos[b] = 7;
  const int version_index = m->sample_rate >= 32000 ? 0 : (m->sample_rate >= 16000 ? 1 : 2);
  const int used_short = m->conf_short.n_sfb_used;
  out->is_used_short = used_short;
  for (int w = 0; w < 3; ++w) out->is_bound_short[w] = used_short;
  for (int e = 0; e < 39; ++e) out->is_pos_short[e] = 7;
  if (C == 2 && m->is_enabled && !dual_channel) {
    const int used = m->conf_long.n_sfb_used;
    constexpr int kFirst = 7;
    const float weight = 0.0019952623f;  // 10^-2.7
    GranuleChannel* l = &out->ch[0];
    GranuleChannel* r = &out->ch[1];
    const int kind = types[1] == 2 ? 1 : 0;
    if (m->is_prev_kind >= 0 && m->is_prev_kind != kind) {
      int converted[22];
      stereo_convert_positions(version_index, m->is_prev_kind, kind, m->is_prev, converted);
      for (int b = 0; b < (kind ? 13 : 22); ++b) m->is_prev[b] = converted[b];
    }
    m->is_prev_kind = kind;
    if (types[1] == 3)
      for (int b = 0; b < 22; ++b) m->is_prev[b] = version_index == 0 ? 3 : 0;
    const bool can = types[0] == types[1];
    bool any = false;
    float kl[39], kr[39], cross[39];
    int bound = used;
    int bounds[3] = {used_short, used_short, used_short};
    if (can && types[0] != 2) {
      // Decoders place the boundary of long bands 17 and 18 at 24 kHz two lines apart.
      const int tied = m->sample_rate == 24000 ? 18 : -1;
      bound = stereo_intensity_positions(version_index, l->xr, r->xr, l->en, r->en, l->thr, r->thr, l->bounds, kFirst,
                                         used, 0, 0, weight, out->is_pos, m->is_prev, kl, kr, cross, tied);
      for (int b = kFirst; b < used; ++b) m->is_prev[b] = out->is_pos[b];
      any = bound < used;
    } else if (can) {
      // Window 0 starts from the stored positions, every later window from the one before.
      int prev[13];
      for (int b = 0; b < 13; ++b) prev[b] = m->is_prev[b];
      for (int w = 0; w < 3; ++w) {
        bounds[w] = stereo_intensity_positions(version_index, l->xr, r->xr, l->en, r->en, l->thr, r->thr, l->bounds,
                                               kFirst, used_short, 1, w, weight, out->is_pos_short, prev, kl, kr,
                                               cross);
        for (int b = kFirst; b < used_short; ++b) prev[b] = out->is_pos_short[3 * b + w];
        any = any || bounds[w] < used_short;
      }
      for (int b = 0; b < 13; ++b) m->is_prev[b] = prev[b];
    }
    if (granule_index == 0) m->is_hold = any ? 1 : 0;
    if (m->is_hold) {
      out->is_frame = 1;
      out->is_bound = bound;
      for (int w = 0; w < 3; ++w) out->is_bound_short[w] = bounds[w];
      if (any) {
        const bool shrt = types[0] == 2;
        const int nw = shrt ? 3 : 1;
        const int top = shrt ? used_short : used;
        const int* b0 = shrt ? bounds : &bound;
        stereo_intensity_apply(version_index, l->en, r->en, l->xr, r->xr, l->thr, r->thr, kl, kr, cross, b0, top,
                               l->bounds, nw);
        for (int w = 0; w < nw; ++w)
          for (int i = b0[w]; i < top; ++i) {
            const int e = shrt ? 3 * i + w : i;
            const float tl = l->thr[e];
            recompute_band(l, e);
            recompute_band(r, e);
            l->thr[e] = tl;
          }
      }
    }
  } else if (granule_index == 0) {
    m->is_hold = 0;
  }
  if (C == 2 && m->ms_enabled && !dual_channel) {
    GranuleChannel* l = &out->ch[0];
    GranuleChannel* r = &out->ch[1];
    if (types[0] == types[1]) {
      const bool shrt = types[0] == 2;
      const int nw = shrt ? 3 : 1;
      const int per_window = shrt ? l->nbands / 3 : l->nbands;
      int bounds[3] = {per_window, per_window, per_window};
      if (out->is_frame && !shrt) bounds[0] = out->is_bound;
      if (out->is_frame && shrt)
        for (int w = 0; w < 3; ++w) bounds[w] = out->is_bound_short[w];
      float em[39], es[39];
      for (int e = 0; e < l->nbands; ++e) {
        double sm = 0, ss = 0;
        for (int k = l->bounds[e]; k < l->bounds[e + 1]; ++k) {
          const double a = l->xr[k], b = r->xr[k];
          sm += 0.5 * (a + b) * (a + b);
          ss += 0.5 * (a - b) * (a - b);
        }
        em[e] = static_cast<float>(sm);
        es[e] = static_cast<float>(ss);
      }
      const int ms = stereo_ms_decide(nw, l->en, r->en, em, es, l->xr, r->xr, l->thr, r->thr, &m->ms_previous,
                                      granule_index, bounds, l->bounds);
      if (granule_index == 0) m->ms_hold = ms;
      if (ms) {
        out->ms_used = 1;
        for (int w = 0; w < nw; ++w)
          for (int i = 0; i < bounds[w]; ++i) {
            const int e = shrt ? 3 * i + w : i;
            const float tl = l->thr[e], tr = r->thr[e];
            recompute_band(l, e);
            recompute_band(r, e);
            l->thr[e] = tl;
            r->thr[e] = tr;
          }
      }
    } else if (granule_index == 0) {
      // No M/S for this frame: the second granule must not take an older decision as the
      // frame's.
      m->ms_hold = 0;
      m->ms_previous = 0;
    } else if (m->ms_hold) {
      // The frame codes M/S although this granule's channels differ in block type: the lines
      // are converted in coded order, as decoders do.
      out->ms_used = 1;
      const float h = 0.70710677f;
      for (int k = 0; k < 576; ++k) {
        const float a = l->xr[k], b = r->xr[k];
        l->xr[k] = (a + b) * h;
        r->xr[k] = (a - b) * h;
      }
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < out->ch[c].nbands; ++e) {
          const float t = out->ch[c].thr[e];
          recompute_band(&out->ch[c], e);
          out->ch[c].thr[e] = t;
        }
    }
  } else if (granule_index == 0) {
    m->ms_hold = 0;
  }
  out->pe_total = 0;
  for (int c = 0; c < C; ++c) {
    band_statistics(&out->ch[c]);
    out->pe_total += out->ch[c].pe;
  }
  return 0;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
