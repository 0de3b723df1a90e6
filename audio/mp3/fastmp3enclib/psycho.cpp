// Psychoacoustic model of the Layer III core: block-type decision, masking thresholds from the
// MDCT spectrum with FFT tonality, spreading and the threshold in quiet (or the MDCT-only
// estimate), M/S band energies, and the perceptual entropy of every band. The element-wise
// steps go through the library's vector kernels.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#if defined(__SSE2__) && !MP3_CORE_X87
#include <emmintrin.h>
#define MP3_PSY_SSE 1
#endif

#include "fft.h"
#include "kernels.h"
#include "layer3.h"
#include "mdct.h"
#include "mp3_alloc.h"
#include "stereo_decisions.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

namespace {
constexpr float kAttackLevel = 4.711e7f;

const float kAthByBark[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 10, 20, 30};
const float kMinSnrByBark[25] = {20, 20, 15, 15, 10, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Critical-band rate of a line; the full model's form and the estimate's older one.
double psy_bark(int n_lines, int line, int rate, int full_model) {
  const double f = line * 0.5 * rate / n_lines;
  if (full_model) return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0));
  const double a = std::atan(f / 7500.0);
  return 13.3 * std::atan(0.00076 * f) + 3.5 * a * a;
}

// Spreading convolution over the partitions below n, from the configuration's precomputed
// rows: ecb[i] = 1e-20 + the row's weights times eb, ct likewise from cb (when given).
void psy_spread(const PsyConfig& cf, const float* eb, const float* cb, int n, float* ecb, float* ct) {
  for (int i = 0; i < n; ++i) {
    const float* w = cf.spread_w[i];
    const int first = cf.spread_first[i];
    const int m = std::min(cf.spread_count[i], n - first);  // partitions below n only
    ecb[i] = static_cast<float>(1e-20 + vec_dot_f(w, eb + first, m));
    if (ct) ct[i] = static_cast<float>(vec_dot_f(w, cb + first, m));
  }
}

// Log2 of 1 + k/32 for the top five mantissa bits, and the weights of the next two bits.
struct Log2Table {
  float t[33];
  Log2Table() {
    for (int k = 0; k <= 32; ++k) t[k] = static_cast<float>(std::log2(1.0 + k / 32.0));
  }
};
const Log2Table kLog2;
const float kLog2Weights[5] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

// Log2 of a positive value, taken as half the fast log2 of its square (finer steps); a square
// outside the normal range falls back to the value itself.
float log2_by_square(float v) {
  const float sq = v * v;
  if (!(sq >= FLT_MIN && sq <= FLT_MAX)) return psy_fast_log2(v);
  return 0.5f * psy_fast_log2(sq);
}

// Entropy of a band from its log2 energy, log2 threshold and active lines.
BandPe band_entropy(double log_energy, double log_thr, double n) {
  BandPe r;
  const double L = log_energy - log_thr;
  if (L >= 3.0) {
    r.pe = n * L;
    r.const_part = n * log_energy;
    r.active = n;
  } else {
    r.pe = n * (0.5593573 * L + 1.3219281);
    r.const_part = n * (0.5593573 * log_energy + 1.3219281);
    r.active = std::floor(0.5593573 * n + 0.5);
  }
  return r;
}
}  // namespace

float psy_fast_log2(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int e = static_cast<int>((bits >> 23) & 0xffu);
  const int k = static_cast<int>((bits >> 18) & 31u);
  const int f = static_cast<int>((bits >> 16) & 3u);
  return static_cast<float>(e - 127) + kLog2.t[k] * kLog2Weights[4 - f] + kLog2.t[k + 1] * kLog2Weights[f];
}

float* psy_build_spreading_table() {
  auto* table = static_cast<float*>(Mp3AlignedAlloc(650 * 4));
  if (!table) return nullptr;
  float dz = -1.5f;
  for (int k = 0; k < 650; ++k, dz += 0.01f) {
    double x = dz >= 0 ? 1.5 * dz : 2.0 * dz;
    double t = (x >= 0.5 && x <= 2.5) ? 8.0 * ((x - 0.5) * (x - 0.5) - 2.0 * (x - 0.5)) : 0.0;
    double y = 15.811 + 7.5 * (x + 0.474) - 17.5 * std::sqrt(1.0 + (x + 0.474) * (x + 0.474));
    table[k] = y > -100.0 ? static_cast<float>(std::pow(10.0, (t + y) / 10.0)) : 0.0f;
  }
  return table;
}

float* psy_build_window(int n) {
  auto* w = static_cast<float*>(Mp3AlignedAlloc(n * 4));
  if (!w) return nullptr;
  for (int i = 0; i < n / 2; ++i) {
    const double v = std::sin(M_PI * (i + 0.5) / n);
    w[i] = w[n - 1 - i] = static_cast<float>(v * v);
  }
  if (n % 2) w[n / 2] = 1.0f;
  return w;
}

int PsyConfig::setup(int bit_rate, int rate, float bandwidth, int block_kind, PsyConfig* cf) {
  const bool shrt = block_kind == kPsyShort;
  const bool full = cf->full_model != 0;
  const int N = shrt ? 192 : 576;
  int nb;
  if (Mp3EncScalefactorBands(rate, shrt ? 2 : 0, cf->sfb_bounds, &nb)) return 1;
  cf->n_sfb = nb;
  // With the full model every band splits into 4, 3 or 2 equal partitions; the estimate takes
  // the bands themselves.
  int n = 0;
  for (int b = 0; b < nb; ++b) {
    int lo = cf->sfb_bounds[b], w = cf->sfb_bounds[b + 1] - lo;
    int parts = !full ? 1 : (w % 4 == 0 ? 4 : (w % 3 == 0 ? 3 : 2));
    if (parts > w) parts = w;
    for (int p = 0; p < parts; ++p) cf->partition_bounds[n++] = lo + p * (w / parts);
  }
  cf->partition_bounds[n] = N;
  cf->n_partitions = n;
  int L = static_cast<int>(static_cast<float>(N) * 2.0f * bandwidth / static_cast<float>(rate));
  L = std::max(1, std::min(N, L));
  if (shrt && full) L = std::min(L, cf->sfb_bounds[12]);
  cf->cutoff_line = L;
  cf->n_partitions_used = 0;
  while (cf->n_partitions_used < n && cf->partition_bounds[cf->n_partitions_used] < L) ++cf->n_partitions_used;
  cf->n_sfb_used = 0;
  while (cf->n_sfb_used < nb && cf->sfb_bounds[cf->n_sfb_used] < L) ++cf->n_sfb_used;
  cf->version_index = rate >= 32000 ? 0 : (rate >= 16000 ? 1 : 2);
  cf->level_ref = full ? (shrt ? 1e7f / 9.0f : 1e7f) : (shrt ? 1000.0f / 9.0f : 1000.0f);
  cf->is_enabled = bit_rate <= 95999 ? 1 : 0;
  cf->is_balance_weight = full ? 0.0019952623f : 1.0f;  // 10^-2.7
  cf->is_first_sfb = 7;
  if (bit_rate > 192000 && !full) cf->ms_energies_enabled = 0;
  cf->n_windows = shrt ? 3 : 1;
  cf->n_unpred = shrt ? L : L * 512 / 576;
  cf->unpred_default = 1.0f;
  if (!full) {
    cf->nmt = 8.0f;
    cf->tmn = 29.0f;
  } else if (bit_rate >= 144000) {
    cf->tmn = static_cast<float>(3.9772727e-5 * bit_rate + 17.272728);
    cf->nmt = static_cast<float>(1.3068182e-4 * bit_rate - 11.818182);
  } else {
    cf->tmn = 23.0f;
    cf->nmt = 7.0f;
  }
  cf->simple_scale = 0.0012589254f;  // 10^-2.9
  if (!full || bit_rate < 144000) {
    cf->memory_gain = 3.0f;
    cf->memory_floor = 0.001f;
  } else {
    cf->memory_gain = 2.0f;
    cf->memory_floor = 0.0f;
  }
  double rate_of[kMaxPartitions];
  for (int i = 0; i < n; ++i) {
    double z =
        0.5 * (psy_bark(N, cf->partition_bounds[i], rate, full) + psy_bark(N, cf->partition_bounds[i + 1], rate, full));
    rate_of[i] = std::min(z, 24.0);
    cf->bark100[i] = static_cast<int>(100.0 * rate_of[i]);
  }
  cf->bark_scale = 100;
  for (int i = 0; i < n; ++i) {
    cf->up_factor[i] = i == 0 ? 0.0f : static_cast<float>(std::pow(10.0, -1.5 * (rate_of[i] - rate_of[i - 1])));
    cf->down_factor[i] = i == n - 1 ? 0.0f : static_cast<float>(std::pow(10.0, -3.0 * (rate_of[i + 1] - rate_of[i])));
  }
  for (int i = 0; i < n; ++i) {
    float ath;
    if (full) {
      ath = kAthByBark[std::min(24, cf->bark100[i] / 100)];
    } else {
      // The smaller of the values at the partition's edges (the truncated means of neighbouring
      // rates; half its own rate below the first, its own rate above the last).
      const int lo = i == 0 ? static_cast<int>(0.5 * rate_of[0])
                            : static_cast<int>(0.5 * (rate_of[i - 1] + rate_of[i]));
      const int hi = i == n - 1 ? static_cast<int>(rate_of[i]) : static_cast<int>(0.5 * (rate_of[i] + rate_of[i + 1]));
      ath = std::min(kAthByBark[std::min(24, lo)], kAthByBark[std::min(24, hi)]);
    }
    const int width = cf->partition_bounds[i + 1] - cf->partition_bounds[i];
    cf->qthr[i] = static_cast<float>(width * 16887.8 * std::pow(10.0, (ath - 70.0) / 10.0));
    cf->minval[i] = kMinSnrByBark[std::min(24, cf->bark100[i] / 100)];
  }
  for (int i = 0; i < n; ++i) {
    int lo = i, hi = i;
    while (lo > 0 && cf->bark100[i] - cf->bark100[lo - 1] <= 499) --lo;
    while (hi + 1 < n && cf->bark100[i] - cf->bark100[hi + 1] >= -149) ++hi;
    // Rows start on a multiple of four partitions (zero weights in front), so that the
    // weights and the energies they meet lie on 16-byte boundaries for the dot product.
    const int first = lo & ~3;
    cf->spread_first[i] = first;
    cf->spread_count[i] = hi - first + 1;
    for (int j = first; j < lo; ++j) cf->spread_w[i][j - first] = 0.0f;
    for (int j = lo; j <= hi; ++j) cf->spread_w[i][j - first] = cf->spreading[cf->bark100[i] - cf->bark100[j] + 150];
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
  // Normalisation: the spreading sums of unit energies over the same neighbourhood.
  float sums[kMaxPartitions];
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < cf->spread_count[i]; ++j) s += cf->spread_w[i][j];
    sums[i] = static_cast<float>(1e-20 + s);
  }
  for (int i = 0; i < n; ++i) cf->rnorm[i] = 1.0f / (1e-20f + sums[i]);
  return 0;
}

namespace {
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

// Noise threshold per partition from the spread energy and the tonality index:
// nb = ecb x rnorm x 10^(-SNR/10), at least the threshold in quiet.
void psy_noise_threshold(const PsyConfig& cf, const float* ecb, const float* tb, int n, float nmt_h, float* nb) {
  alignas(16) float snr[kMaxPartitions];
  for (int i = 0; i < n; ++i) {
    float m = ecb[i];
    if (i + 1 < n) m = std::max(m, ecb[i + 1]);
    if (i >= 2) m = std::max(m, ecb[i - 1]);
    const float T = m <= cf.level_ref ? cf.tmn : std::min(60.0f, cf.tmn * (1.0f + m / (20.0f * cf.level_ref)));
    snr[i] = (T - nmt_h) * tb[i] + nmt_h;
  }
  vec_max_f(snr, cf.minval, snr, n);
  vec_scale_f(-0.2302585f, snr, snr, n);
  vec_exp_f(snr, snr, n);
  vec_mul_f(ecb, cf.rnorm, nb, n);
  vec_mul_f(nb, snr, nb, n);
  vec_max_f(nb, cf.qthr, nb, n);
}
}  // namespace

void psy_threshold_memory(float* memory, int n, float gain, float floor, float* nb) {
  for (int i = 0; i < n; ++i) {
    const float p = memory[i], c = nb[i];
    memory[i] = c;
    nb[i] = std::max(std::min(c, gain * p), floor * c);
  }
}

// Each band takes the remaining partitions (of the n given) that end inside it: count x the
// smallest of their thresholds.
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

void psy_spread_two_slope(int n, const float* down_factor, const float* up_factor, float* v) {
  for (int i = 1; i < n; ++i) v[i] = std::max(v[i], up_factor[i] * v[i - 1]);
  for (int i = n - 2; i >= 0; --i) v[i] = std::max(v[i], down_factor[i] * v[i + 1]);
  // A lone peak above both (already spread) neighbours keeps at most a fifth of its height.
  for (int i = 1; i + 1 < n; ++i) {
    const float a = std::max(v[i - 1], v[i + 1]);
    if (v[i] > a) v[i] = std::max(a, 0.2f * v[i]);
  }
}

void psy_band_energies(const float* xr, const int* sfb_bounds, int n_bands, float* en) {
  for (int j = 0; j < n_bands; ++j) {
    const float* x = xr + sfb_bounds[j];
    const int w = sfb_bounds[j + 1] - sfb_bounds[j];
    en[j] = static_cast<float>(vec_dot_f(x, x, w));
  }
}

void psy_ms_band_energies(const float* xl, const float* xr, const int* sfb_bounds, int n_bands, float* en_mid,
                          float* en_side) {
  for (int j = 0; j < n_bands; ++j) {
    double sm = 0, ss = 0;
    for (int k = sfb_bounds[j]; k < sfb_bounds[j + 1]; ++k) {
      const double a = xl[k], b = xr[k];
      sm += 0.5 * (a + b) * (a + b);
      ss += 0.5 * (a - b) * (a - b);
    }
    en_mid[j] = static_cast<float>(sm);
    en_side[j] = static_cast<float>(ss);
  }
}

BandPe band_pe(float en, float thr, int active) {
  if (!(en > thr) || !(thr > 0.0f) || active <= 0) return BandPe{0.0, 0.0, 0.0};
  return band_entropy(log2_by_square(en), log2_by_square(thr), active);
}

int pe_form_factors(float* form_factor, float* max_abs, const GranuleChannel* g) {
  for (int b = 0; b < g->nbands; ++b) {
    const float* x = g->xr + g->bounds[b];
    const int n = g->bounds[b + 1] - g->bounds[b];
    int k = 0;
    float mx = 0.0f, sf = 0.0f;
#if MP3_PSY_SSE
    const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), tiny = _mm_set1_ps(FLT_MIN);
    __m128 m = _mm_setzero_ps(), f = _mm_setzero_ps();
    for (; k + 4 <= n; k += 4) {
      const __m128 a = _mm_and_ps(_mm_loadu_ps(x + k), mask);
      m = _mm_max_ps(m, a);
      f = _mm_add_ps(f, _mm_sqrt_ps(_mm_add_ps(a, tiny)));
    }
    alignas(16) float vm[4], vf[4];
    _mm_store_ps(vm, m);
    _mm_store_ps(vf, f);
    mx = std::max(std::max(vm[0], vm[1]), std::max(vm[2], vm[3]));
    sf = (vf[0] + vf[1]) + (vf[2] + vf[3]);
#endif
    for (; k < n; ++k) {
      const float a = std::fabs(x[k]);
      mx = std::max(mx, a);
      sf += std::sqrt(a + FLT_MIN);
    }
    form_factor[b] = sf + 1e-10f;
    max_abs[b] = mx;
  }
  return g->nbands;
}

void pe_active_lines(PeRecord* r, const float* en, const float* thr, const float* ff, const int* bounds, int n_bands,
                     int block_type) {
  int b = 0;
#if MP3_PSY_SSE
  // Groups of four bands: the fourth root of the mean energy from reciprocal and
  // reciprocal-square-root estimates.
  for (; b + 4 <= n_bands; b += 4) {
    const __m128 width =
        _mm_cvtepi32_ps(_mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bounds + b + 1)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bounds + b))));
    const __m128 mean = _mm_mul_ps(_mm_loadu_ps(en + b), _mm_rcp_ps(width));
    const __m128 root4 = _mm_rsqrt_ps(_mm_rcp_ps(_mm_rsqrt_ps(mean)));  // mean^-1/4
    alignas(16) float lines[4];
    _mm_store_ps(lines, _mm_mul_ps(_mm_loadu_ps(ff + b), root4));
    for (int i = 0; i < 4; ++i) {
      const bool above = en[b + i] > thr[b + i];
      r->n_active_lines[b + i] = above ? static_cast<int>(std::floor(lines[i] + 0.5f)) : 0;
      r->log_energy[b + i] = above ? log2_by_square(en[b + i]) : 0.0f;
    }
  }
#endif
  for (; b < n_bands; ++b) {
    const bool above = en[b] > thr[b];
    const double mean = static_cast<double>(en[b]) / (bounds[b + 1] - bounds[b]);
    r->n_active_lines[b] = above ? static_cast<int>(std::floor(ff[b] / std::pow(mean, 0.25) + 0.5)) : 0;
    r->log_energy[b] = above ? log2_by_square(en[b]) : 0.0f;
  }
  r->pe_offset = block_type == 2 ? 125.0f : 0.0f;
}

void pe_band_entropy(PeRecord* r, const float* en, const float* thr, int n_bands) {
  r->pe = r->const_part = r->pe_offset;
  r->active_lines = 0.0f;
  for (int b = 0; b < n_bands; ++b) {
    BandPe e{0.0, 0.0, 0.0};
    if (thr[b] < en[b]) e = band_entropy(r->log_energy[b], log2_by_square(thr[b]), r->n_active_lines[b]);
    r->band_pe[b] = static_cast<float>(e.pe);
    r->band_const_part[b] = static_cast<float>(e.const_part);
    r->band_active_lines[b] = static_cast<float>(e.active);
    r->pe += r->band_pe[b];
    r->const_part += r->band_const_part[b];
    r->active_lines += r->band_active_lines[b];
  }
}

void psy_threshold_fourth_roots(float (*out)[39], const GranuleChannel* records, int first_channel, int n_channels) {
  for (int c = first_channel; c < first_channel + n_channels; ++c) {
    const GranuleChannel& g = records[c];
    int b = 0;
#if MP3_PSY_SSE
    for (; b + 4 <= g.nbands; b += 4)
      _mm_storeu_ps(out[c] + b, _mm_rsqrt_ps(_mm_rsqrt_ps(_mm_max_ps(_mm_loadu_ps(g.thr + b), _mm_setzero_ps()))));
#endif
    for (; b < g.nbands; ++b) out[c][b] = static_cast<float>(std::sqrt(std::sqrt(std::max(g.thr[b], 0.0f))));
  }
}

// The model's settings: the rate, the bit rate the thresholds are tuned to, the channels, the
// bandwidth and joint stereo. 1 when the rate has no tables.
int psycho_configure(PsychoModel* m, int rate, int bit_rate, int channels, float bandwidth, int joint_stereo) {
  m->channels = channels;
  m->sample_rate = rate;
  m->ms_enabled = (joint_stereo && channels == 2) ? 1 : 0;
  const double bw = std::min(static_cast<double>(bandwidth), rate * 0.5);
  PsyConfig* cfgs[2] = {&m->conf_long, &m->conf_short};
  for (int k = 0; k < 2; ++k) {
    cfgs[k]->full_model = m->full_model;
    cfgs[k]->ms_energies_enabled = m->ms_enabled;
    cfgs[k]->spreading = m->spreading;
    cfgs[k]->fft_window = k == 0 ? m->fft_window : nullptr;
    if (PsyConfig::setup(bit_rate, rate, static_cast<float>(bw), k == 0 ? kPsyLong : kPsyShort, cfgs[k])) {
      return 1;
    }
  }
  m->cutoff_long = m->conf_long.cutoff_line;
  m->cutoff_short = m->conf_short.cutoff_line;
  // Intensity stereo at low rates with joint stereo, while the top long band lies above the
  // coded bandwidth (decoders disagree on the position of band 21, which carries no
  // scalefactor).
  if (!m->ms_enabled || m->conf_long.n_sfb_used > 21 || m->conf_short.n_sfb_used > 12) {
    m->conf_long.is_enabled = 0;
    m->conf_short.is_enabled = 0;
  }
  m->is_enabled = m->conf_long.is_enabled;
  // Stored positions start in the middle: 3 of MPEG-1's seven, 0 (equal gains) at the lower rates.
  for (int b = 0; b < 22; ++b) m->is_prev[b] = m->conf_long.version_index == 0 ? 3 : 0;
  m->is_prev_kind = -1;
  return 0;
}

SubbandBuffer* const* psycho_filterbank_output(PsychoModel* m) { return m->subbands; }

int psycho_create(PsychoModel** out, int rate, int bit_rate, int channels, float bandwidth, int joint_stereo,
                  int full_model) {
  *out = nullptr;
  void* mem = Mp3AlignedCalloc(1, sizeof(PsychoModel));
  if (!mem) return 1;
  auto* m = new (mem) PsychoModel();
  m->full_model = full_model ? 1 : 0;
  // The FFT tonality of the threshold analysis looks at samples that lie ahead of the
  // granule's transform, so the transform works 752 samples behind the newest granule and the
  // block-type decision reads that granule itself.
  m->transform_offset = m->full_model ? 752 : 0;
  m->lookahead = m->transform_offset + 144;
  m->spreading = psy_build_spreading_table();
  m->fft_window = psy_build_window(1024);
  if (!m->spreading || !m->fft_window || psycho_configure(m, rate, bit_rate, channels, bandwidth, joint_stereo)) {
    psycho_free(m);
    return 1;
  }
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
    m->subbands[c] = static_cast<SubbandBuffer*>(Mp3AlignedCalloc(1, sizeof(SubbandBuffer)));
    if (!m->subbands[c]) {
      psycho_free(m);
      return 1;
    }
    if (BlockSwitchState::create(&m->block_switch[c])) {
      psycho_free(m);
      return 1;
    }
    BlockSwitchState::reset(m->block_switch[c]);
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
  Mp3EncAlignedRelease(m->spreading);
  Mp3EncAlignedRelease(m->fft_window);
  Mp3AlignedFree(m);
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
  *out = static_cast<BlockSwitchState*>(Mp3AlignedCalloc(1, sizeof(BlockSwitchState)));
  return *out ? 0 : 1;
}

int BlockSwitchState::reset(BlockSwitchState* s) {
  *s = BlockSwitchState{};
  return 0;
}

void BlockSwitchState::destroy(BlockSwitchState* s) {
  if (s) Mp3AlignedFree(s);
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
  highpass_energies(input, 6, 96, &st->hp_state.x, &st->hp_state.y, e + 6);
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
// The layout of a granule's bands in coding order: long blocks as they are, short blocks band
// by band, window by window inside a band; xr is copied in that order.
void coding_order(GranuleChannel* g, const PsyConfig& cf, const float* xr, int block_type) {
  g->block_type = block_type;
  if (block_type != 2) {
    g->nbands = cf.n_sfb;
    std::memcpy(g->bounds, cf.sfb_bounds, sizeof(int) * (cf.n_sfb + 1));
    vec_copy_f(xr, g->xr, 576);
    return;
  }
  g->nbands = 3 * cf.n_sfb;
  int pos = 0, e = 0;
  for (int b = 0; b < cf.n_sfb; ++b)
    for (int w = 0; w < 3; ++w, ++e) {
      const int width = cf.sfb_bounds[b + 1] - cf.sfb_bounds[b];
      g->bounds[e] = pos;
      vec_copy_f(xr + 192 * w + cf.sfb_bounds[b], g->xr + pos, width);
      pos += width;
    }
  g->bounds[e] = pos;
}

// Band energies of the granule's entries (0 above the bands in use), and for channel 1 the
// mid and side energies of both channels' entries.
void granule_energies(PsychoModel* m, int c, const PsyConfig& cf, GranuleAnalysis* out) {
  GranuleChannel* g = &out->ch[c];
  psy_band_energies(g->xr, g->bounds, g->nbands, g->en);
  const int per_window = g->block_type == 2 ? 3 : 1;
  const int in_use = per_window * cf.n_sfb_used;
  vec_fill_f(0.0f, g->en + in_use, g->nbands - in_use);
  if (c == 1 && cf.ms_energies_enabled && out->ch[0].block_type == g->block_type)
    psy_ms_band_energies(out->ch[0].xr, g->xr, g->bounds, g->nbands, m->state[0].en_ms, m->state[1].en_ms);
}

// The MDCT-only estimate: band energies scaled by the fixed offset, two-slope spreading, the
// threshold memory and the threshold in quiet, band by band (partitions are the bands).
void channel_thresholds(PsychoModel* m, int c, const float* xr, int block_type, GranuleAnalysis* out) {
  GranuleChannel* g = &out->ch[c];
  PsyChannelState& st = m->state[c];
  const bool shrt = block_type == 2;
  const PsyConfig& cf = shrt ? m->conf_short : m->conf_long;
  const int used = cf.n_sfb_used;
  coding_order(g, cf, xr, block_type);
  granule_energies(m, c, cf, out);
  const int windows = shrt ? 3 : 1;
  if (block_type == 3) vec_fill_f(1e20f, st.nb_memory, used);
  for (int w = 0; w < windows; ++w) {
    alignas(16) float en[22], nb[22], thr[22];
    for (int b = 0; b < used; ++b) en[b] = g->en[shrt ? 3 * b + w : b];
    vec_scale_f(cf.simple_scale, en, nb, used);
    psy_spread_two_slope(used, cf.down_factor, cf.up_factor, nb);
    psy_threshold_memory(st.nb_memory, used, cf.memory_gain, cf.memory_floor, nb);
    vec_max_f(nb, cf.qthr, nb, used);
    psy_band_thresholds(nb, cf.partition_bounds, used, cf.sfb_bounds, cf.n_sfb, thr);
    for (int b = 0; b < cf.n_sfb; ++b) g->thr[shrt ? 3 * b + w : b] = b < used ? thr[b] : 1e20f;
  }
  if (block_type == 1) vec_fill_f(1e20f, st.nb_memory, used);
}
}  // namespace

// Long-block thresholds of the full model: tonality from three successive FFT spectra, masking
// energy from the MDCT spectrum xr (already cut at the bandwidth).
void PsyModel::analyse_long(PsychoModel* m, int c, const float* xr, int block_type, GranuleAnalysis* out) {
  GranuleChannel* g = &out->ch[c];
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
  alignas(16) float z[1024];
  vec_copy_f_strided(in, 2, z, 1, 1024);
  vec_mul_f(z, cf.fft_window, z, 1024);
  FftRealSpectrum1024(z, X);
  const int zero_from = cf.cutoff_line * 1024 / 576;
  vec_fill_f(0.0f, X + zero_from, 1024 - zero_from);
  int k0 = 0;
#if MP3_PSY_SSE
  for (; k0 < 512; k0 += 4) {
    const __m128 a = _mm_load_ps(X + 2 * k0), b = _mm_load_ps(X + 2 * k0 + 4);
    const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_store_ps(P + k0, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
  }
#endif
  for (int k = k0; k < 512; ++k) P[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
  // Tonality per bin: t = clip(1 - 7 c, 0, 1) below n_unpred, 1 above.
  alignas(16) float cm[512], t[512];
  const int nu = std::min(cf.n_unpred, 512);
  if (block_type == 3 || st.prev_block_type == 3)
    psy_peak_measure(P, nu, cm);
  else
    psy_unpredictability(X2, X1, X, P2, P1, P, nu, cm);
  st.prev_block_type = block_type;
  for (int k = 0; k < nu; ++k) cm[k] = 1.0f - 7.0f * cm[k];
  vec_clip_f(0.0f, 1.0f, cm, t, nu);
  vec_fill_f(1.0f, t + nu, 512 - nu);
  // Partition sums of the FFT power with fractional bin overlaps.
  alignas(16) float eb[kMaxPartitions], cb[kMaxPartitions];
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
  alignas(16) float ecb[kMaxPartitions], ct[kMaxPartitions], tb[kMaxPartitions];
  psy_spread(cf, eb, cb, used, ecb, ct);
  vec_div_f(ct, ecb, tb, used);
  // Band energies in coding order, and the M/S energies for channel 1.
  coding_order(g, cf, xr, block_type);
  granule_energies(m, c, cf, out);
  // Masking energy from the MDCT spectrum.
  alignas(16) float eb_mdct[kMaxPartitions];
  for (int i = 0; i < used; ++i) {
    const int a = cf.partition_bounds[i];
    eb_mdct[i] = static_cast<float>(vec_dot_f(xr + a, xr + a, cf.partition_bounds[i + 1] - a));
  }
  psy_spread(cf, eb_mdct, nullptr, used, ecb, nullptr);
  alignas(16) float nb[kMaxPartitions];
  psy_noise_threshold(cf, ecb, tb, used, cf.nmt + st.transient_long, nb);
  double total = 0;
  for (int j = 0; j < cf.n_sfb_used; ++j) total += g->en[j];
  if (total > 5e8)
    for (int i = 0; i < used; ++i) nb[i] = std::min(nb[i], 1000.0f);
  for (int i = 0; i < used; ++i)
    if (eb_mdct[i] > eb[i] / 200.0f) nb[i] = std::min(nb[i], 0.05f * eb_mdct[i]);
  vec_fill_f(1e20f, nb + used, n - used);
  if (block_type == 3) vec_fill_f(1e20f, st.nb_memory, used);
  psy_threshold_memory(st.nb_memory, used, cf.memory_gain, cf.memory_floor, nb);
  if (block_type == 1) vec_fill_f(1e20f, st.nb_memory, used);
  vec_max_f(nb, cf.qthr, nb, n);
  // A band takes only the partitions in use: the one that holds the cut-off line would
  // otherwise count its partitions above the line and multiply its threshold.
  psy_band_thresholds(nb, cf.partition_bounds, used, cf.sfb_bounds, cf.n_sfb, g->thr);
  vec_fill_f(1e20f, g->thr + cf.n_sfb_used, cf.n_sfb - cf.n_sfb_used);
}

// Short-block thresholds of the full model: per window, tonality from the peak measure of the
// MDCT lines. xr holds the three windows 192 lines apart.
void PsyModel::analyse_short(PsychoModel* m, int c, const float* xr, GranuleAnalysis* out) {
  GranuleChannel* g = &out->ch[c];
  const PsyConfig& cf = m->conf_short;
  PsyChannelState& st = m->state[c];
  const int n = cf.n_partitions, used = cf.n_partitions_used, nb_bands = cf.n_sfb;
  coding_order(g, cf, xr, 2);
  granule_energies(m, c, cf, out);
  for (int w = 0; w < 3; ++w) {
    const float* x = xr + 192 * w;
    double total = 0;
    for (int b = 0; b < cf.n_sfb_used; ++b) total += g->en[3 * b + w];
    alignas(16) float P[192], cm[192];
    vec_mul_f(x, x, P, 192);
    vec_fill_f(1.0f, cm, 192);
    psy_peak_measure(P, std::min(cf.n_unpred, 192), cm);
    alignas(16) float eb[kMaxPartitions], cb[kMaxPartitions];
    for (int i = 0; i < used; ++i) {
      const int a = cf.partition_bounds[i], width = cf.partition_bounds[i + 1] - a;
      eb[i] = static_cast<float>(vec_dot_f(x + a, x + a, width));
      cb[i] = static_cast<float>(vec_dot_f(cm + a, P + a, width));
    }
    alignas(16) float ecb[kMaxPartitions], ct[kMaxPartitions], tb[kMaxPartitions], nb[kMaxPartitions];
    psy_spread(cf, eb, cb, used, ecb, ct);
    // tb = -log10(2 clip(ct / ecb, 0.05, 0.5)): 1 for a ratio of 0.05 or less, 0 from 0.5 on.
    vec_div_f(ct, ecb, tb, used);
    vec_clip_f(0.05f, 0.5f, tb, tb, used);
    vec_scaled_ln_f(-0.4342945f, 2.0f, tb, tb, used);
    psy_noise_threshold(cf, ecb, tb, used, cf.nmt + st.transient_short[w], nb);
    if (total > 5e7)
      for (int i = 0; i < used; ++i) nb[i] = std::min(nb[i], 1000.0f);
    vec_fill_f(1e20f, nb + used, n - used);
    psy_threshold_memory(st.nb_memory, used, cf.memory_gain, cf.memory_floor, nb);
    vec_max_f(nb, cf.qthr, nb, n);
    float thr[13];
    psy_band_thresholds(nb, cf.partition_bounds, used, cf.sfb_bounds, nb_bands, thr);
    for (int b = 0; b < nb_bands; ++b) g->thr[3 * b + w] = b < cf.n_sfb_used ? thr[b] : 1e20f;
  }
}

namespace {
// Perceptual entropy of a channel's granule in coding order (bands in use only).
void band_statistics(GranuleChannel* g, const PsyConfig& cf) {
  const int n = pe_form_factors(g->ff, g->max_abs, g);
  const int in_use = g->block_type == 2 ? 3 * cf.n_sfb_used : cf.n_sfb_used;
  pe_active_lines(&g->entropy, g->en, g->thr, g->ff, g->bounds, in_use, g->block_type);
  pe_band_entropy(&g->entropy, g->en, g->thr, in_use);
  for (int e = 0; e < n; ++e) g->active[e] = e < in_use ? g->entropy.n_active_lines[e] : 0;
  g->pe = g->entropy.pe;
}

// The energy of one entry again after the stereo decisions changed its lines.
void recompute_band(GranuleChannel* g, int e) { psy_band_energies(g->xr, g->bounds + e, 1, g->en + e); }

}  // namespace

int psycho_analyse_granule(PsychoModel* m, int granule_index, GranuleAnalysis* out, int dual_channel) {
  const int C = m->channels;
  for (int c = 0; c < C; ++c) {
    block_type_decide(m->block_switch[c], Mp3EncFifoPeek(&m->fifo, m->lookahead, c));
    if (m->full_model) psy_subblock_energies(Mp3EncFifoPeek(&m->fifo, 512, c), &m->state[c]);
  }
  int types[2] = {0, 0};
  alignas(16) float xr[576];
  out->block_flag = 0;
  for (int c = 0; c < C; ++c) {
    Mp3EncSubbandShift(m->subbands[c]->samples);
    Mp3EncFilterBankRun(m->bank[c], Mp3EncFifoPeek(&m->fifo, m->transform_offset, c), m->subbands[c]->samples);
  }
  if (m->narrowing_on && C == 2) {
    const float width = stereo_protection(&m->narrowing, out->narrow_side, out->narrow_mid, out->narrow_demand);
    // The 18 new samples of each subband.
    SubbandBuffer* const* bands = psycho_filterbank_output(m);
    if (width != 1.0f)
      for (int sb = 0; sb < 32; ++sb)
        stereo_narrow(bands[0]->samples + 36 * sb + 18, bands[1]->samples + 36 * sb + 18, width, 18);
  }
  block_type_sync(m->block_switch[0], m->block_switch[1], C, !dual_channel, &types[0], &types[1]);
  for (int c = 0; c < C; ++c) {
    if (types[c] != 2) {
      Mp3EncMdctLong(m->subbands[c]->samples, xr, types[c]);
      Mp3EncAliasReduce(xr);
      vec_fill_f(0.0f, xr + m->cutoff_long, 576 - m->cutoff_long);
    } else {
      for (int w = 0; w < 3; ++w) {
        if (m->full_model) {
          // The full model takes each window's transform with its sine companion (the MDST
          // half is not read by the short analysis).
          alignas(16) float pair[384];
          Mp3EncMdctShortPair(m->subbands[c]->samples, pair, w);
          vec_copy_f(pair, xr + 192 * w, 192);
        } else {
          Mp3EncMdctShort(m->subbands[c]->samples, xr + 192 * w, w);
        }
        vec_fill_f(0.0f, xr + 192 * w + m->cutoff_short, 192 - m->cutoff_short);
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
      channel_thresholds(m, c, xr, types[c], out);
    else if (types[c] == 2)
      PsyModel::analyse_short(m, c, xr, out);
    else
      PsyModel::analyse_long(m, c, xr, types[c], out);
  }
  Mp3EncFifoAdvance(&m->fifo, 576);
  out->ms_used = 0;
  // Intensity stereo: positions and bound of long granules; the first granule of a frame
  // decides whether the frame codes it (the mode extension covers the whole frame).
  out->intensity_used = 0;
  out->is_bound = m->conf_long.n_sfb_used;
  out->is_used = m->conf_long.n_sfb_used;
  for (int b = 0; b < 22; ++b) out->is_pos[b] = 7;
  const int version_index = m->conf_long.version_index;
  const int used_short = m->conf_short.n_sfb_used;
  out->is_used_short = used_short;
  for (int w = 0; w < 3; ++w) out->is_bound_short[w] = used_short;
  for (int e = 0; e < 39; ++e) out->is_pos_short[e] = 7;
  if (C == 2 && m->is_enabled && !dual_channel) {
    const int used = m->conf_long.n_sfb_used;
    const int kFirst = m->conf_long.is_first_sfb;
    const float weight = m->conf_long.is_balance_weight;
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
    float is_gain_left[39], is_gain_right[39], is_cross[39];
    int bound = used;
    int bounds[3] = {used_short, used_short, used_short};
    if (can && types[0] != 2) {
      // Decoders place the boundary of long bands 17 and 18 at 24 kHz two lines apart.
      const int tied = m->sample_rate == 24000 ? 18 : -1;
      bound = stereo_intensity_positions(version_index, l->xr, r->xr, l->en, r->en, l->thr, r->thr, l->bounds, kFirst,
                                         used, 0, 0, weight, out->is_pos, m->is_prev, is_gain_left, is_gain_right,
                                         is_cross, tied);
      for (int b = kFirst; b < used; ++b) m->is_prev[b] = out->is_pos[b];
      any = bound < used;
    } else if (can) {
      // Window 0 starts from the stored positions, every later window from the one before.
      int prev[13];
      for (int b = 0; b < 13; ++b) prev[b] = m->is_prev[b];
      for (int w = 0; w < 3; ++w) {
        bounds[w] = stereo_intensity_positions(version_index, l->xr, r->xr, l->en, r->en, l->thr, r->thr, l->bounds,
                                               kFirst, used_short, 1, w, weight, out->is_pos_short, prev, is_gain_left,
                                               is_gain_right, is_cross);
        for (int b = kFirst; b < used_short; ++b) prev[b] = out->is_pos_short[3 * b + w];
        any = any || bounds[w] < used_short;
      }
      for (int b = 0; b < 13; ++b) m->is_prev[b] = prev[b];
    }
    if (granule_index == 0) m->intensity_active = any ? 1 : 0;
    if (m->intensity_active) {
      out->intensity_used = 1;
      out->is_bound = bound;
      for (int w = 0; w < 3; ++w) out->is_bound_short[w] = bounds[w];
      if (any) {
        const bool shrt = types[0] == 2;
        const int nw = shrt ? 3 : 1;
        const int top = shrt ? used_short : used;
        const int* b0 = shrt ? bounds : &bound;
        stereo_intensity_apply(version_index, l->en, r->en, l->xr, r->xr, l->thr, r->thr, is_gain_left, is_gain_right,
                               is_cross, b0, top, l->bounds, nw);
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
    m->intensity_active = 0;
  }
  if (C == 2 && m->conf_long.ms_energies_enabled && !dual_channel) {
    GranuleChannel* l = &out->ch[0];
    GranuleChannel* r = &out->ch[1];
    if (types[0] == types[1]) {
      const bool shrt = types[0] == 2;
      const int nw = shrt ? 3 : 1;
      const int per_window = shrt ? l->nbands / 3 : l->nbands;
      int bounds[3] = {per_window, per_window, per_window};
      if (out->intensity_used && !shrt) bounds[0] = out->is_bound;
      if (out->intensity_used && shrt)
        for (int w = 0; w < 3; ++w) bounds[w] = out->is_bound_short[w];
      // Mid and side energies from channel 1's analysis (bands below any intensity bound,
      // which the intensity coding left as they were).
      const float* em = m->state[0].en_ms;
      const float* es = m->state[1].en_ms;
      const int ms_decision = stereo_ms_decide(nw, l->en, r->en, em, es, l->xr, r->xr, l->thr, r->thr, &m->ms_previous,
                                               granule_index, bounds, l->bounds);
      if (granule_index == 0) m->ms_hold = ms_decision;
      if (ms_decision) {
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
    band_statistics(&out->ch[c], out->ch[c].block_type == 2 ? m->conf_short : m->conf_long);
    out->pe_total += out->ch[c].pe;
  }
  return 0;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
