#include "quantize.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernels.h"
#if defined(__SSE2__) && !MP3_CORE_X87
#include <emmintrin.h>
#endif

namespace vtl::mp3 {
namespace MP3_CORE_NS {

const int kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

namespace {
float g_pow43[8192];
std::once_flag g_pow43_once;
const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
const int kLsfNr[6][2][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}},    {{6, 5, 7, 3}, {9, 9, 12, 6}}, {{11, 10, 0, 0}, {18, 18, 0, 0}},
    {{7, 7, 7, 0}, {12, 12, 12, 0}}, {{6, 6, 6, 3}, {12, 9, 9, 6}}, {{8, 8, 5, 0}, {15, 12, 9, 0}},
};
const int kLsfMax[6][4] = {{4, 4, 3, 3}, {4, 4, 3, 0}, {3, 2, 0, 0}, {4, 5, 5, 0}, {3, 3, 3, 0}, {3, 2, 0, 0}};

int bits_needed(int v) {
  int b = 0;
  while (v >= (1 << b)) ++b;
  return b;
}
}  // namespace

// Quantiser and dequantiser factors 2^(-3q/16) and 2^(q/4) for q = -128..255; from q = 144 on
// the quantiser factor is 0, so such a step quantises everything to zero.
struct StepTables {
  float quant[384], dequant[384];
  StepTables() {
    for (int i = 0; i < 384; ++i) {
      const int q = i - 128;
      quant[i] = q >= 144 ? 0.0f : static_cast<float>(std::pow(2.0, -0.1875 * q));
      dequant[i] = static_cast<float>(std::pow(2.0, 0.25 * q));
    }
  }
};
const StepTables kSteps;

inline int step_index(int q) { return std::min(255, std::max(-128, q)) + 128; }

void pow34_abs(const float* x, float* y, int n) {
  int k = 0;
#if defined(__SSE2__) && !MP3_CORE_X87
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  for (; k + 4 <= n; k += 4) {
    const __m128 a = _mm_and_ps(_mm_loadu_ps(x + k), mask);
    _mm_storeu_ps(y + k, _mm_sqrt_ps(_mm_mul_ps(a, _mm_sqrt_ps(a))));
  }
#endif
  for (; k < n; ++k) {
    const float a = std::fabs(x[k]);
    y[k] = std::sqrt(a * std::sqrt(a));
  }
}

float quant_step_factor(int q) { return kSteps.quant[step_index(q)]; }
float dequant_step_factor(int q) { return kSteps.dequant[step_index(q)]; }

const float* pow43_table() {
  std::call_once(g_pow43_once, [] {
    for (int i = 0; i < 8192; ++i) g_pow43[i] = static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0));
  });
  return g_pow43;
}

void band_step_demands(const float* en, const float* thr, const float* ff, const float* max_abs, int nbands,
                       int table_len, int* demand) {
  for (int i = 0; i < table_len; ++i) {
    if (i >= nbands || !(en[i] > 0.0f) || !(thr[i] < en[i])) {
      demand[i] = NOT_CODED;
      continue;
    }
    const double r = 6.75 * thr[i] / (ff[i] > 1e-10f ? ff[i] : 1e-10f);
    // A threshold of zero (or a form factor that overflowed) leaves no allowed noise: the
    // finest step there is, rather than the logarithm's -inf turned into an integer. The
    // bounds hold every step a finite float threshold and energy can ask for.
    constexpr double kFinestStep = -448.0, kCoarsestStep = 448.0;
    const double step = r > 0.0 ? std::floor(2.6666667 * std::log2(r) + 0.5) : kFinestStep;
    int q = static_cast<int>(std::clamp(step, kFinestStep, kCoarsestStep));
    if (max_abs[i] > 0.0f) {
      int qb = static_cast<int>(
          std::ceil(3.9999999466009672 * std::log2(static_cast<double>(max_abs[i])) - 69.33294677734375));
      if (qb > q) q = qb;
    }
    demand[i] = -q;
  }
}

int band_step(int block_type, int entry, int sf, int scale, int gain, const int* sbg, int preflag) {
  const int shift = scale + 1;
  if (block_type == 2) {
    // Every short band, the last one included, carries its window's subblock gain: the decoder
    // applies it to all of them.
    int q = gain - 8 * sbg[entry % 3];
    if (entry < 36) q -= sf << shift;
    return q;
  }
  if (entry >= 21) return gain;
  return gain - ((sf + (preflag ? kPretab[entry] : 0)) << shift);
}

void estimate_scalefactors(int nbands, int block_type, int* demand, int* gain_offset, int* sbg, int* scale,
                           const int* slen_max, int preflag_allowed, int* preflag) {
  estimate_scalefactors(nbands, block_type, 0, demand, gain_offset, sbg, scale, slen_max, preflag_allowed, preflag,
                        nullptr, nullptr);
}

void estimate_scalefactors(int nbands, int block_type, int refine, int* demand, int* gain_offset, int* sbg, int* scale,
                           const int* slen_max, int preflag_allowed, int* preflag, int* sf_limit,
                           const float* max_abs) {
  const bool shrt = block_type == 2;
  const int table_len = shrt ? 39 : 22;
  const int count = std::min(nbands, shrt ? 36 : 21);
  static const int kNrLong[4] = {6, 5, 5, 5};
  static const int kNrShort[4] = {9, 9, 9, 9};
  const int* nr = shrt ? kNrShort : kNrLong;
  int work[39];
  // Mean demand of the coded entries (truncated), for the refined start.
  int mean = 0;
  {
    long long sum = 0;
    int n = 0;
    for (int i = 0; i < count; ++i)
      if (demand[i] != NOT_CODED) {
        sum += demand[i];
        ++n;
      }
    if (n > 0) mean = static_cast<int>(sum / n);
  }
  // The refined quantiser decides entry 21 on its own; a copy keeps the caller's demands intact
  // until the end.
  int d21 = (!shrt && nbands > 21) ? demand[21] : NOT_CODED;
  *scale = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < table_len; ++i) work[i] = (i < count) ? demand[i] : NOT_CODED;
    int lo = INT_MAX, hi = INT_MIN;
    band_min_max(work, count, 1, &lo, &hi);
    int g = (lo == INT_MAX) ? 0 : -lo;
    if (refine) {
      const int g0 = g;
      if (!shrt && d21 != NOT_CODED && max_abs) {
        const int g21 = std::min(g, -std::min(d21, mean + 2));
        const int z = static_cast<int>(
            std::ceil(std::log(static_cast<double>(max_abs[21])) * 5.770780086517334 + 4.000050067901611));
        if (g21 <= z)
          g = g21;
        else
          d21 = NOT_CODED;
      }
      if (lo != INT_MAX)
        g = std::min(g, static_cast<int>(-(0.8f * static_cast<float>(lo) + 0.2f * static_cast<float>(mean))));
      // A lower gain makes every entry finer by the same amount; entries that were not coded
      // take part from here on too, at the global step.
      const int delta = g0 - g;
      if (delta > 0)
        for (int i = 0; i < count; ++i) work[i] -= delta;
    }
    int coded = 0, vote = 0;
    const float unit = static_cast<float>(1 << (*scale + 1));
    for (int i = 0; i < count; ++i) {
      if (work[i] == NOT_CODED) continue;
      ++coded;
      float v = (work[i] + g) / unit;
      if (v - std::floor(v) >= 0.5f) ++vote;
    }
    // Integer half: with no coded entry, or a single one, the vote always carries.
    if (vote >= coded / 2) g += 1 << *scale;
    for (int i = 0; i < count; ++i)
      if (work[i] != NOT_CODED) work[i] = std::max(0, work[i] + g);
    *preflag = 0;
    sbg[0] = sbg[1] = sbg[2] = 0;
    if (shrt) {
      for (int w = 0; w < 3; ++w) {
        int m = INT_MAX, top = INT_MIN;
        band_min_max(work + w, (count - w + 2) / 3, 3, &m, &top);
        // The last band (entries 36..38) shares the window gain but cannot compensate it with
        // a scalefactor, so the gain is bounded by that band's demand too.
        for (int i = 36 + w; i < std::min(nbands, 39); i += 3)
          if (demand[i] != NOT_CODED) m = std::min(m, std::max(0, demand[i] + g));
        if (m == INT_MAX) m = 0;
        sbg[w] = std::min(m / 8, 7);
        for (int i = w; i < count; i += 3)
          if (work[i] != NOT_CODED) work[i] -= 8 * sbg[w];
      }
    } else if (preflag_allowed) {
      bool all = coded > 0;
      for (int i = 0; i < count; ++i)
        if (work[i] != NOT_CODED && work[i] < (kPretab[i] << (*scale + 1))) all = false;
      if (all) {
        *preflag = 1;
        for (int i = 0; i < count; ++i)
          if (work[i] != NOT_CODED) work[i] -= kPretab[i] << (*scale + 1);
      }
    }
    for (int i = 0; i < count; ++i)
      if (work[i] != NOT_CODED) work[i] = (work[i] + (1 << *scale)) >> (*scale + 1);
    *gain_offset = g;
    bool too_big = false;
    int e = 0;
    for (int k = 0; k < 4; ++k) {
      int lim = (1 << slen_max[k]) - 1;
      for (int j = 0; j < nr[k]; ++j, ++e)
        if (e < count && work[e] != NOT_CODED && work[e] > lim) too_big = true;
    }
    if (!too_big || *scale == 1) break;
    *scale = 1;
  }
  // Scalefactors above their partition's limit lower the global step instead.
  int excess = 0, e = 0;
  for (int k = 0; k < 4; ++k) {
    int lim = (1 << slen_max[k]) - 1;
    for (int j = 0; j < nr[k]; ++j, ++e)
      if (e < count && work[e] != NOT_CODED && work[e] - lim > excess) excess = work[e] - lim;
  }
  for (int i = 0; i < count; ++i)
    if (work[i] != NOT_CODED) work[i] = std::max(0, work[i] - excess);
  *gain_offset -= excess * (1 << (*scale + 1));
  if (refine && sf_limit) {
    int e2 = 0;
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < nr[k]; ++j, ++e2) sf_limit[e2] = (1 << slen_max[k]) - 1;
    vec_fill_i(0, sf_limit + e2, table_len - e2);
  }
  if (!shrt && nbands > 21) demand[21] = d21;
  for (int i = 0; i < table_len; ++i) demand[i] = (i < count) ? work[i] : (i < nbands ? demand[i] : NOT_CODED);
  // Entries past the scalefactor bands keep a marker of whether they are coded at all.
  for (int i = count; i < table_len; ++i)
    if (demand[i] != NOT_CODED) demand[i] = 0;
}

namespace {
#if MP3_CORE_X87
// |v|^(3/4) of a float from its parts: 2^(0.75 (e - 127)) by the biased exponent e, and
// (1 + m/512)^(3/4) by the top 9 bits m of the mantissa.
struct Pow34Tables {
  float by_exponent[256], by_mantissa[512];
  Pow34Tables() {
    for (int e = 0; e < 256; ++e) by_exponent[e] = static_cast<float>(std::exp2(0.75 * (e - 127)));
    for (int m = 0; m < 512; ++m) by_mantissa[m] = static_cast<float>(std::pow(1.0 + m / 512.0, 0.75));
  }
};
const Pow34Tables kPow34;

// 2^(-q/4), exactly: a quarter-power of two times a power of two.
float inverse_step(int q) {
  static const float kQuarter[4] = {1.0f, 0.8408964f, 0.70710677f, 0.59460354f};  // 2^(-k/4)
  return std::ldexp(kQuarter[q & 3], -(q >> 2));
}
#endif

// One band at step exponent q: ix = sign(x) trunc(|x|^(3/4) 2^(-3q/16) + 0.4054); a value that
// would reach 16384 or more stays at 16384 for the caller's range check. The x87 build takes the
// power of |x 2^(-q/4)| from its two tables, so its values may differ in the last unit.
void quantise_direct(const float* xr, int n, int q, int* ix) {
#if MP3_CORE_X87
  const float s = inverse_step(q);
  for (int k = 0; k < n; ++k) {
    const float a = std::fabs(xr[k]) * s;
    uint32_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const float y = kPow34.by_exponent[bits >> 23] * kPow34.by_mantissa[(bits >> 14) & 511] + 0.4054f;
    const int v = !(y < 16384.0f) ? 16384 : static_cast<int>(y);
    ix[k] = xr[k] < 0 ? -v : v;
  }
#else
  const float f = kSteps.quant[step_index(q)];
  for (int k = 0; k < n; ++k) {
    const float a = std::fabs(xr[k]);
    const float y = std::sqrt(a * std::sqrt(a)) * f + 0.4054f;
    const int v = !(y < 16384.0f) ? 16384 : static_cast<int>(y);
    ix[k] = xr[k] < 0 ? -v : v;
  }
#endif
}

// The largest scalefactor of n entries; NOT_CODED entries count as 0.
int max_scalefactor(const int* sf, int n) {
  int m = 0;
  for (int j = 0; j < n; ++j)
    if (sf[j] != NOT_CODED && sf[j] > m) m = sf[j];
  return m;
}

// scalefac_compress of the MPEG-2 partition table t (0..5) for the slen values s. Tables 3 to 5
// serve the right channel of an intensity frame; their lowest bit is intensity_scale.
int lsf_scalefac_compress_value(int t, const int* s) {
  // The intensity positions step the panning by 2^(1/2) (1.5 dB a step): intensity_scale, the
  // lowest bit, is set so that decoders use that step too.
  switch (t) {
    case 0: return 80 * s[0] + 16 * s[1] + 4 * s[2] + s[3];
    case 1: return 400 + 4 * (5 * s[0] + s[1]) + s[2];
    case 2: return 500 + 3 * s[0] + s[1];
    case 3: return 72 * s[0] + 12 * s[1] + 2 * s[2] + 1;
    case 4: return 360 + 2 * (16 * s[0] + 4 * s[1] + s[2]) + 1;
    default: return 488 + 2 * (3 * s[0] + s[1]) + 1;
  }
}
}  // namespace

void quantise_granule(int nbands, const int* bounds, const float* xr, int gain, int block_type, const int* sbg,
                      int preflag, int scale, const int* scalefac, int* ix) {
  pow43_table();
  vec_fill_i(0, ix, 576);
  for (int e = 0; e < nbands; ++e) {
    if (scalefac[e] == NOT_CODED) continue;
    int sf = scalefac[e];
    int q = band_step(block_type, e, sf, scale, gain, sbg, preflag);
    if (q >= 144) continue;
    quantise_direct(xr + bounds[e], std::min(bounds[e + 1], 576) - bounds[e], q, ix + bounds[e]);
  }
}

int choose_scalefac_compress(int block_type, const int* sf, int* nr, int* slen) {
  const bool shrt = block_type == 2;
  static const int kNrLong[4] = {6, 5, 5, 5};
  static const int kNrShort[4] = {9, 9, 9, 9};
  const int* n = shrt ? kNrShort : kNrLong;
  int need[4], e = 0;
  for (int k = 0; k < 4; ++k) {
    need[k] = bits_needed(max_scalefactor(sf + e, n[k]));
    e += n[k];
    nr[k] = n[k];
  }
  int best = -1, best_bits = INT_MAX;
  for (int c = 0; c < 16; ++c) {
    if (kSlen1[c] < need[0] || kSlen1[c] < need[1] || kSlen2[c] < need[2] || kSlen2[c] < need[3]) continue;
    int bits = kSlen1[c] * (n[0] + n[1]) + kSlen2[c] * (n[2] + n[3]);
    if (bits < best_bits) {
      best_bits = bits;
      best = c;
    }
  }
  if (best < 0) best = 15;  // the caller keeps scalefactors within 4 and 3 bits
  slen[0] = slen[1] = kSlen1[best];
  slen[2] = slen[3] = kSlen2[best];
  return best;
}

int choose_scalefac_compress_lsf(int is_right_channel, int block_type, const int* sf, int preflag, int* slen, int* nr,
                                 const int* first_is_band, int nbands) {
  const int kind = block_type == 2 ? 1 : 0;
  const int coded = kind ? 36 : 21;
  // The right channel of an intensity frame reserves the top value of every partition as the
  // marker of a band that is not intensity coded: positions get one value of headroom and every
  // partition at least one bit, so the marker never collides with a position.
  int v[39];
  for (int e = 0; e < coded; ++e) {
    v[e] = (e < nbands && sf[e] != NOT_CODED && sf[e] > 0) ? sf[e] : 0;
    if (is_right_channel && e < nbands && sf[e] != NOT_CODED) {
      const int band = kind ? e / 3 : e, window = kind ? e % 3 : 0;
      if (band >= first_is_band[window]) v[e] += 1;
    }
  }
  const int t0 = is_right_channel ? 3 : 0;
  int best_t = -1, best_bits = INT_MAX, best_need[4] = {0, 0, 0, 0};
  for (int t = t0; t < t0 + 3; ++t) {
    if ((t == 2) != (preflag != 0)) continue;
    const int* row = kLsfNr[t][kind];
    int need[4] = {0, 0, 0, 0}, e = 0, bits = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int m = 0;
      for (int j = 0; j < row[k]; ++j, ++e) m = std::max(m, v[e]);
      if (row[k] > 0) need[k] = std::max(bits_needed(m), is_right_channel ? 1 : 0);
      if (need[k] > kLsfMax[t][k]) ok = false;
      bits += row[k] * need[k];
    }
    if (ok && bits < best_bits) {
      best_bits = bits;
      best_t = t;
      for (int k = 0; k < 4; ++k) best_need[k] = need[k];
    }
  }
  if (best_t < 0) return -1;
  for (int k = 0; k < 4; ++k) {
    slen[k] = best_need[k];
    nr[k] = kLsfNr[best_t][kind][k];
  }
  return lsf_scalefac_compress_value(best_t, best_need);
}

// The smallest and largest of n entries `stride` apart, NOT_CODED entries skipped; with none
// coded, *lo stays INT_MAX and *hi INT_MIN.
void band_min_max(const int* v, int n, int stride, int* lo, int* hi) {
  *lo = INT_MAX;
  *hi = INT_MIN;
  for (int j = 0; j < n; ++j) {
    const int x = v[j * stride];
    if (x == NOT_CODED) continue;
    *lo = std::min(*lo, x);
    *hi = std::max(*hi, x);
  }
}

int scalefactor_bits(const int* nr, const int* slen) {
  int bits = 0;
  for (int k = 0; k < 4 && nr[k] > 0; ++k) bits += nr[k] * slen[k];
  return bits;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
