#include "scalefactor_search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "kernels.h"
#include "quantize.h"

#if !MP3_CORE_X87 && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vtl::mp3 {
namespace MP3_CORE_NS {

float band_error(const float* xr, const float* pow34, int* ix, int n, int q) {
  const float* p43 = pow43_table();
  const acc_t f = static_cast<acc_t>(quant_step_factor(q));
  const acc_t back = static_cast<acc_t>(dequant_step_factor(q));
  acc_t err = 0;
  int k = 0;
#if !MP3_CORE_X87 && defined(__SSE2__)
  // Four lines at a time up to the error terms, which are then added one by one in line order
  // (the same float sum as below). A block holding a value that cannot be coded is left to the
  // loop below, which stops at it.
  const __m128 vf = _mm_set1_ps(f), vround = _mm_set1_ps(0.4054f), vback = _mm_set1_ps(back);
  const __m128 limit = _mm_set1_ps(8192.0f), abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  for (; k + 4 <= n; k += 4) {
    const __m128 y = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(pow34 + k), vf), vround);
    if (_mm_movemask_ps(_mm_cmplt_ps(y, limit)) != 0xf) break;
    const __m128i v = _mm_cvttps_epi32(y);
    const __m128 x = _mm_loadu_ps(xr + k);
    const __m128i neg = _mm_castps_si128(_mm_cmplt_ps(x, _mm_setzero_ps()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + k), _mm_sub_epi32(_mm_xor_si128(v, neg), neg));
    alignas(16) int vi[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(vi), v);
    const __m128 q43 = _mm_setr_ps(p43[vi[0]], p43[vi[1]], p43[vi[2]], p43[vi[3]]);
    const __m128 d = _mm_sub_ps(_mm_mul_ps(q43, vback), _mm_and_ps(x, abs_mask));
    alignas(16) float dd[4];
    _mm_store_ps(dd, _mm_mul_ps(d, d));
    err += dd[0];
    err += dd[1];
    err += dd[2];
    err += dd[3];
  }
#endif
  for (; k < n; ++k) {
    const acc_t y = static_cast<acc_t>(pow34[k]) * f + static_cast<acc_t>(0.4054f);
    if (!(y < static_cast<acc_t>(8192))) {
      // The band cannot be coded at this step: the value stays visible to the rate loop, which
      // raises the global step, and no line keeps a value of an earlier band.
      ix[k] = 16384;
      std::fill(ix + k + 1, ix + n, 0);
      return FLT_MAX;
    }
    const int v = static_cast<int>(y);
    ix[k] = xr[k] < 0 ? -v : v;
    const acc_t d = static_cast<acc_t>(p43[v]) * back - std::fabs(static_cast<acc_t>(xr[k]));
    err += d * d;
  }
  return err < static_cast<acc_t>(FLT_MAX) ? static_cast<float>(err) : FLT_MAX;
}

int refine_band(const float* xr, const float* pow34, int* ix, int* scratch, int n, float allowed, int block_type,
                int entry, int s, int limit, int scalefac_scale, int gain_offset, const int* subblock_gain, int preflag,
                float peak) {
  auto step = [&](int sf) {
    return band_step(block_type, entry, sf, scalefac_scale, gain_offset, subblock_gain, preflag);
  };
  auto zero = [&]() {
    vec_fill_i(0, ix, n);
    return NOT_CODED;
  };
  if (!(peak > 0.0f)) return zero();
  // Below tmin the band's peak would quantise to 8192 or more; above tmax everything is 0.
  const double l4 = std::log(static_cast<double>(peak)) * 5.770780086517334;
  const int tmin = static_cast<int>(std::ceil(l4 - 69.33294677734375));
  const int tmax = static_cast<int>(std::ceil(l4 + 4.000050067901611));
  int L = limit;
  while (step(s) < tmin && s > 0) {
    --s;
    L = s;
  }
  const double tolerated = 1.25 * static_cast<double>(allowed);
  int result;
  double best;
  if (step(s) > tmax) {
    result = NOT_CODED;
    best = FLT_MAX;
  } else {
    best = band_error(xr, pow34, ix, n, step(s));
    result = s;
    if (s > 0 && step(s - 1) <= tmax) {
      // A coarser step that still meets the allowed distortion saves bits.
      const double e = band_error(xr, pow34, scratch, n, step(s - 1));
      if (e < tolerated || e <= best) {
        result = s - 1;
        best = e;
        vec_copy_i(scratch, ix, n);
      }
    }
  }
  if (best > tolerated && s + 1 < L) {
    // Too much noise: one step finer, when it lowers the error.
    const int q = step(s + 1);
    if (q < tmin) return result == NOT_CODED ? zero() : result;
    if (q > tmax) return zero();
    const double e = band_error(xr, pow34, scratch, n, q);
    if (e < best) {
      result = s + 1;
      vec_copy_i(scratch, ix, n);
    }
    return result == NOT_CODED ? zero() : result;
  }
  if (step(s) > tmax) return zero();
  return result;
}

void quantise_granule_search(int nbands, const int* bounds, const float* xr, const float* thr, const float* max_abs,
                             int gain_offset, int block_type, const int* subblock_gain, int preflag, int scalefac_scale,
                             const int* sf_limit, int* scalefac, int* ix, bool tie_17_18, const float* given) {
  std::fill(ix, ix + 576, 0);
  const int with_sf = block_type == 2 ? 36 : 21;
  float own[576];
  const float* pow34 = given ? given : own;
  int scratch[576];
  const bool tied = tie_17_18 && block_type != 2 && nbands > 18;
  for (int e = 0; e < nbands; ++e) {
    if (scalefac[e] == NOT_CODED) continue;
    // Tied bands share pretab and partition, so the pair is one band to the search.
    const bool pair = tied && e == 17 && scalefac[18] != NOT_CODED;
    const int lo = bounds[e], hi = std::min(bounds[e + (pair ? 2 : 1)], 576);
    if (hi <= lo) continue;
    if (!given) pow34_abs(xr + lo, own + lo, hi - lo);
    const bool has_sf = e < with_sf;
    const float allowed = !has_sf ? FLT_MAX : (pair ? thr[17] + thr[18] : thr[e]);
    const int limit = !has_sf ? 1 : (pair ? std::min(sf_limit[17], sf_limit[18]) : sf_limit[e]);
    const float peak = pair ? std::max(max_abs[17], max_abs[18]) : max_abs[e];
    const int start = has_sf ? (pair ? std::max(scalefac[17], scalefac[18]) : scalefac[e]) : 0;
    scalefac[e] = refine_band(xr + lo, pow34 + lo, ix + lo, scratch, hi - lo, allowed, block_type, e, start, limit,
                              scalefac_scale, gain_offset, subblock_gain, preflag, peak);
    if (pair) scalefac[++e] = scalefac[17];
  }
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
