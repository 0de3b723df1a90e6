// Stereo decisions of two-channel granules.
#include "stereo_decisions.h"

#include <algorithm>
#include <cmath>

namespace vtl::mp3 {
namespace MP3_CORE_NS {

namespace {
int entry(int short_flag, int band, int window) { return short_flag ? 3 * band + window : band; }

// Sign-folded positions of the lower sample rates: 0, 1, 2, 3, 4, ... stand for 0, -1, 1, -2, 2, ...
int unfold(int p) { return (p & 1) ? -((p + 1) >> 1) : (p >> 1); }
int fold(int s) { return s < 0 ? -2 * s - 1 : 2 * s; }

// Band ranges (first, last long band) covered by each short band, per version index.
const int kShortToLong[3][13][2] = {
    {{0, 2},
     {3, 5},
     {5, 7},
     {7, 9},
     {9, 11},
     {11, 12},
     {13, 14},
     {14, 15},
     {15, 17},
     {17, 18},
     {18, 19},
     {19, 20},
     {20, 21}},
    {{0, 1},
     {2, 3},
     {4, 6},
     {6, 8},
     {8, 10},
     {10, 12},
     {12, 13},
     {13, 15},
     {15, 16},
     {16, 18},
     {18, 19},
     {19, 20},
     {20, 21}},
    {{0, 1},
     {2, 3},
     {4, 6},
     {6, 8},
     {8, 10},
     {10, 11},
     {11, 13},
     {13, 14},
     {14, 16},
     {16, 17},
     {18, 19},
     {19, 20},
     {20, 21}},
};
}  // namespace

int stereo_position_count(int version_index) { return version_index == 0 ? 7 : 31; }

// At the lower rates common decoders read some legal positions as "no position": one family
// takes every value from 16 up that way, another takes 7 that way, and neither honours the top
// value of the partition. A band coded with such a position decodes as plain (or M/S) stereo
// in one of them and panned in the other, so only positions read alike by all of them are coded:
// signed steps -8 to +7 without -4 (24 dB to the right, 21 dB to the left).
bool stereo_position_usable(int version_index, int p) {
  if (version_index == 0) return p >= 0 && p <= 6;
  return p >= 0 && p <= 15 && p != 7;
}

void stereo_position_gains(int version_index, int p, float* gain_left, float* gain_right) {
  if (version_index == 0) {
    *gain_left = static_cast<float>(std::sin(p * M_PI / 12.0));
    *gain_right = static_cast<float>(std::cos(p * M_PI / 12.0));
    return;
  }
  const double r = std::exp2(unfold(p) / 2.0);
  const double n = std::sqrt(1.0 + r * r);
  *gain_left = static_cast<float>(r / n);
  *gain_right = static_cast<float>(1.0 / n);
}

int stereo_intensity_positions(int version_index, const float* xr_left, const float* xr_right, const float* en_left,
                               const float* en_right, const float* thr_left, const float* thr_right,
                               const int* entry_bounds, int first, int end, int short_flag, int window, float weight,
                               int* is_pos, const int* is_pos_previous, float* gain_left, float* gain_right,
                               float* cross, int tied_band) {
  const int count = stereo_position_count(version_index);
  const int last_band = short_flag ? 12 : 21;
  float kl_tab[31], kr_tab[31];
  for (int j = 0; j < count; ++j) stereo_position_gains(version_index, j, &kl_tab[j], &kr_tab[j]);
  for (int i = first; i < end; ++i) {
    const int e = entry(short_flag, i, window);
    const double EL = en_left[e], ER = en_right[e];
    double dot = 0;
    for (int k = entry_bounds[e]; k < entry_bounds[e + 1]; ++k) dot += static_cast<double>(xr_left[k]) * xr_right[k];
    const double t = 2.0 * dot;
    int best;
    if ((i == last_band || i == tied_band) && i > first) {
      // The top band carries no scalefactor of its own: decoders use the band below's position.
      // A tied band shares lines with the band below in some decoders' tables.
      const int below = entry(short_flag, i - 1, window);
      best = is_pos[below];
    } else {
      auto cost = [&](int j) {
        const double a = kl_tab[j], b = kr_tab[j];
        return a * a * ER + b * b * EL - a * b * std::fabs(t);
      };
      best = 3;
      double bc = cost(3);
      for (int j = 0; j < count; ++j) {
        if (!stereo_position_usable(version_index, j)) continue;
        const double c = cost(j);
        if (c < bc) {
          bc = c;
          best = j;
        }
      }
      const int prev = is_pos_previous[i];
      if (version_index == 0) {
        if (EL < 1e-4 && ER < 1e-4) {
          best = 3;
        } else {
          if (best == 0 && !(EL <= 1e-4 * ER)) best = 1;
          if (best == 6 && !(ER <= 1e-4 * EL)) best = 5;
        }
        best = std::min(prev + 1, std::max(prev - 1, best));
      } else {
        if (EL < 1e-4 && ER < 1e-4) best = 0;
        const int want = unfold(best), sp = unfold(prev);
        int s = std::min(sp + 4, std::max(sp - 4, want));
        s = std::min(7, std::max(-8, s));
        if (!stereo_position_usable(version_index, fold(s))) {
          // -4 is read as "no position" by some decoders: take the neighbour on the wanted side
          // when the step limit allows it, else the other one.
          const int toward = want < s ? s - 1 : s + 1, away = want < s ? s + 1 : s - 1;
          s = (toward >= sp - 4 && toward <= sp + 4) ? toward : away;
        }
        best = fold(s);
      }
    }
    is_pos[e] = best;
    gain_left[e] = kl_tab[best];
    gain_right[e] = kr_tab[best];
    cross[e] = static_cast<float>(static_cast<double>(kl_tab[best]) * kr_tab[best] * t);
  }
  int bound = end;
  while (bound > first) {
    const int e = entry(short_flag, bound - 1, window);
    const double kl = gain_left[e], kr = gain_right[e];
    const double o = (kl * kl * en_right[e] - cross[e] + kr * kr * en_left[e]) * weight;
    if (kl * o > thr_right[e] || kr * o > thr_left[e]) break;
    --bound;
  }
  // A tied band is coded like the band below it: both intensity or neither.
  if (bound == tied_band && bound < end) ++bound;
  return bound;
}

void stereo_convert_positions(int version_index, int previous_kind, int kind, const int* positions_in,
                              int* positions_out) {
  const bool lsf = version_index != 0;
  const int(*ranges)[2] = kShortToLong[std::min(std::max(version_index, 0), 2)];
  auto in = [&](int k) { return lsf ? unfold(positions_in[k]) : positions_in[k]; };
  auto out = [&](int v) { return lsf ? fold(v) : v; };
  if (previous_kind == kind) {
    for (int k = 0; k < (kind ? 13 : 22); ++k) positions_out[k] = positions_in[k];
    return;
  }
  if (kind == 1) {
    for (int j = 0; j < 13; ++j) {
      int sum = 0;
      const int n = ranges[j][1] - ranges[j][0] + 1;
      for (int b = ranges[j][0]; b <= ranges[j][1]; ++b) sum += in(b);
      // A half added and truncated toward zero, negative means included: the coder's rounding.
      positions_out[j] =
          out(static_cast<int>(static_cast<double>(sum) / n + 0.5));  // NOLINT(bugprone-incorrect-roundings)
    }
  } else {
    int v[22];
    bool set[22] = {};
    for (int j = 0; j < 13; ++j)
      for (int b = ranges[j][0]; b <= ranges[j][1]; ++b) {
        // A long band shared by two short ranges takes the mean of both.
        v[b] = set[b] ? (v[b] + in(j)) / 2 : in(j);
        set[b] = true;
      }
    for (int b = 0; b < 22; ++b) positions_out[b] = out(set[b] ? v[b] : 0);
  }
}

int stereo_ms_decide(int n_windows, float* en_left, float* en_right, const float* en_mid, const float* en_side,
                     float* xr_left, float* xr_right, float* thr_left, float* thr_right, int* ms_previous,
                     int granule_index, const int* is_bound, const int* entry_bounds) {
  const int short_flag = n_windows == 3;
  double p_lr = 1.0, p_ms = 1.0;
  int exp_lr = 0, exp_ms = 0;
  constexpr double kBig = 288230376151711744.0;  // 2^58
  constexpr double kSmall = 1.0 / kBig;
  for (int w = 0; w < n_windows; ++w)
    for (int i = 0; i < is_bound[w]; ++i) {
      const int e = entry(short_flag, i, w);
      const double tl = thr_left[e], tr = thr_right[e];
      const double tms = 1.5 * std::min(tl, tr);
      p_lr *= std::max(1.0, en_left[e] / tl) * std::max(1.0, en_right[e] / tr);
      p_ms *= std::max(1.0, en_mid[e] / tms) * std::max(1.0, en_side[e] / tms);
      if (p_lr > kBig) {
        p_lr *= kSmall;
        exp_lr += 58;
      }
      if (p_ms > kBig) {
        p_ms *= kSmall;
        exp_ms += 58;
      }
    }
  const float k = *ms_previous ? 1.14f : 0.94f;
  const double log_lr = std::log2(p_lr) + exp_lr, log_ms = std::log2(p_ms) + exp_ms;
  const int fresh = log_ms < static_cast<double>(k) * log_lr ? 1 : 0;
  // The mode extension covers the frame: the second granule follows the first one's choice,
  // while its own result still moves the hysteresis.
  const int decision = granule_index == 0 ? fresh : *ms_previous;
  *ms_previous = fresh;
  if (!decision) return 0;
  const float h = 0.70710677f;
  for (int w = 0; w < n_windows; ++w)
    for (int i = 0; i < is_bound[w]; ++i) {
      const int e = entry(short_flag, i, w);
      for (int kk = entry_bounds[e]; kk < entry_bounds[e + 1]; ++kk) {
        const float a = xr_left[kk], b = xr_right[kk];
        xr_left[kk] = (a + b) * h;
        xr_right[kk] = (a - b) * h;
      }
      const float tms = 1.5f * std::min(thr_left[e], thr_right[e]);
      thr_left[e] = thr_right[e] = tms;
      en_left[e] = en_mid[e];
      en_right[e] = en_side[e];
    }
  return 1;
}

void stereo_intensity_apply(int version_index, float* en_left, float* en_right, float* xr_left, float* xr_right,
                            float* thr_left, float* thr_right, const float* gain_left, const float* gain_right,
                            const float* cross, const int* is_bound, int n_sfb_used, const int* entry_bounds,
                            int n_windows) {
  const int short_flag = n_windows == 3;
  for (int w = 0; w < n_windows; ++w)
    for (int i = is_bound[w]; i < n_sfb_used; ++i) {
      const int e = entry(short_flag, i, w);
      const double kl = gain_left[e], kr = gain_right[e];
      // The coded signal is the projection onto the band's panning, scaled so that the decoder's
      // split of it gives back kL and kR times the projection in each channel.
      const double f = version_index == 0 ? 2.0 * kl * kr + 1.0 : std::max(kl * kl, kr * kr);
      const double g = std::sqrt(f);
      for (int k = entry_bounds[e]; k < entry_bounds[e + 1]; ++k) {
        xr_left[k] = static_cast<float>((xr_left[k] * kl + xr_right[k] * kr) * g);
        xr_right[k] = 0.0f;
      }
      const double EL = en_left[e], ER = en_right[e];
      const double E = (kl * kl * EL + cross[e] + kr * kr * ER) * f;
      // Each channel decodes as its gain times the coded signal: the coded noise may reach the
      // smaller of what either channel's threshold allows through its gain.
      double t = 1e30;
      if (kl > 1e-6) t = std::min(t, thr_left[e] * f / (kl * kl));
      if (kr > 1e-6) t = std::min(t, thr_right[e] * f / (kr * kr));
      en_left[e] = static_cast<float>(std::max(E, 0.0));
      en_right[e] = 0.0f;
      thr_left[e] = static_cast<float>(t);
      thr_right[e] = 1e20f;
    }
}

void stereo_narrow(float* left, float* right, float width, int n) {
  const float a = (1.0f + width) * 0.5f, b = (1.0f - width) * 0.5f;
  for (int i = 0; i < n; ++i) {
    const float l = left[i], r = right[i];
    left[i] = a * l + b * r;
    right[i] = a * r + b * l;
  }
}

void stereo_narrowing_init(StereoNarrowing* n, int bit_rate, int sample_rate, int channels) {
  n->bits_per_granule = 576.0f * static_cast<float>(bit_rate) / static_cast<float>(sample_rate) /
                        static_cast<float>(channels);
  n->fixed_att = 0.0f;
  n->att = 0.1f * 15.0f;
  n->step_up = static_cast<float>(sample_rate) / 128000.0f;
  n->step_down = static_cast<float>(sample_rate) / 1600000.0f;
  n->enabled = 1;
  n->measure = 0.0f;
  const double b = std::max(1.0f, n->bits_per_granule);
  n->factor = static_cast<float>(2.4e10 / (b * b));
}

float stereo_protection(StereoNarrowing* n, float s1, float s2, float v) {
  n->measure = 0.9f * n->measure + 0.1f * 10.0f * std::log10((std::max(s2, 0.0f) + 1.0f) / (std::max(s1, 0.0f) + 1.0f));
  const float m = n->measure;
  const float a = m <= 5.0f ? 1.0f : (m > 25.0f ? 0.0f : (25.0f - m) / 20.0f);
  const float u = 1500.0f * v / std::max(1.0f, n->bits_per_granule);
  float q = 0.0f;
  if (u > 30.0f) q = std::min(100.0f, ((u - 30.0f) / 90.0f) * ((u - 30.0f) / 90.0f));
  if (n->fixed_att != 0.0f) {
    n->att = n->fixed_att;
  } else {
    const float target = std::min(a * q * n->factor, 15.0f);
    n->att = std::max(n->att - n->step_down, std::min(n->att + n->step_up, target));
  }
  if (!n->enabled) return 1.0f;
  // Gain pair k mixes with (1 + 10^(-k/40)) / 2 and (1 - 10^(-k/40)) / 2: width 10^(-k/40).
  const int k = std::min(30, std::max(0, static_cast<int>(std::floor(n->att + 0.5f))));
  return static_cast<float>(std::pow(10.0, -k / 40.0));
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
