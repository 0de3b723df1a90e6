// Psychoacoustic model of the Layer III core: block-type decision, MDCT, masking thresholds from
// the MDCT spectrum with two-slope spreading and the threshold in quiet, M/S decision, and the
// perceptual entropy of every band.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "layer3.h"
#include "mdct.h"
#include "mp3_alloc.h"

namespace mp3 {
namespace MP3_CORE_NS {

namespace {
constexpr float kAttackLevel = 4.711e7f;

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

int active_lines(const float* xr, int lo, int hi, float en) {
  if (!(en > 0.0f)) return 0;
  double roots = 0;
  for (int k = lo; k < hi; ++k) roots += std::sqrt(std::fabs(static_cast<double>(xr[k])));
  double mean = en / (hi - lo);
  int n = static_cast<int>(roots / std::pow(mean, 0.25) + 0.5);
  return std::min(std::max(n, 1), hi - lo);
}
}  // namespace

int psycho_create(PsychoModel** out, int rate, int bit_rate, int channels, float bandwidth, int joint_stereo) {
  *out = nullptr;
  void* mem = Mp3AlignedCalloc(1, sizeof(PsychoModel));
  if (!mem) return 1;
  auto* m = new (mem) PsychoModel();
  m->channels = channels;
  m->sample_rate = rate;
  m->lookahead = 144;
  m->ms_enabled = (joint_stereo && channels == 2) ? 1 : 0;
  int n;
  if (Mp3EncScalefactorBands(rate, 0, m->long_bounds, &n) || Mp3EncScalefactorBands(rate, 2, m->short_bounds, &m->short_count)) {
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
  (void)bit_rate;
  m->snr_long = 18.0f;
  m->snr_short = 12.0f;
  if (Mp3EncFifoCreate(&m->fifo, 144)) {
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
    m->subbands[c] = static_cast<float*>(Mp3AlignedCalloc(1152, 4));
    if (!m->subbands[c]) {
      psycho_free(m);
      return 1;
    }
    m->prev_kind[c] = -1;
    m->planned[c] = 0;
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
    Mp3AlignedFree(m->subbands[c]);
  }
  Mp3AlignedFree(m);
}

int psycho_delay(const PsychoModel*) { return 144; }

void psycho_push(PsychoModel* m, const float* frames, int n) { Mp3EncFifoWrite(&m->fifo, frames, n); }

int time_signal_prepare(PsychoModel* m, int ch, const float* samples) {
  float* e = m->sub_energy[ch];
  e[0] = e[3];
  e[1] = e[4];
  e[2] = e[5];
  float prev = m->hp_state[ch];
  for (int k = 0; k < 3; ++k) {
    double s = 0;
    for (int i = 0; i < 192; ++i) {
      float x = samples[2 * (192 * k + i)];
      float y = x - prev;
      prev = x;
      s += static_cast<double>(y) * y;
    }
    e[3 + k] = static_cast<float>(s);
  }
  m->hp_state[ch] = prev;
  bool attack = false;
  for (int k = 3; k < 6; ++k)
    if (e[k] > kAttackLevel && e[k] > 4 * e[k - 1] && e[k] > 4 * e[k - 2]) attack = true;
  if (!attack && m->prev_attack[ch]) {
    if (e[3] > kAttackLevel && e[4] < 0.25f * e[3]) attack = true;
    if (e[2] > kAttackLevel && e[3] < 0.25f * e[2]) attack = true;
  }
  m->prev_attack[ch] = attack ? 1 : 0;
  int P = m->planned[ch];
  int type;
  if (attack) {
    type = P == 0 ? 1 : (P == 3 ? 2 : P);
    m->planned[ch] = 2;
  } else {
    type = P;
    m->planned[ch] = P == 2 ? 3 : 0;
  }
  return type;
}

void block_type_sync(int t0, int t1, int channels, int not_dual, int* out0, int* out1) {
  static const int table[16] = {0, 1, 2, 3, 1, 1, 2, 2, 2, 2, 2, 2, 3, 2, 2, 3};
  if (channels < 2 || !not_dual) {
    *out0 = t0;
    *out1 = t1;
    return;
  }
  *out0 = *out1 = table[4 * t0 + t1];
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

void band_statistics(GranuleChannel* g) {
  float pe = 0;
  for (int e = 0; e < g->nbands; ++e) {
    g->active[e] = active_lines(g->xr, g->bounds[e], g->bounds[e + 1], g->en[e]);
    if (g->en[e] > g->thr[e] && g->thr[e] > 0) pe += g->active[e] * std::log2(g->en[e] / g->thr[e]);
  }
  g->pe = pe;
}

void recompute_band(GranuleChannel* g, int e) {
  double s = 0, mx = 0, ff = 0;
  for (int k = g->bounds[e]; k < g->bounds[e + 1]; ++k) {
    double a = std::fabs(static_cast<double>(g->xr[k]));
    s += a * a;
    mx = std::max(mx, a);
    ff += std::sqrt(a);
  }
  g->en[e] = static_cast<float>(s);
  g->max_abs[e] = static_cast<float>(mx);
  g->ff[e] = static_cast<float>(ff + 1e-10);
}

// M/S when the product of the energy-to-threshold ratios of M and S (threshold 1.5 x the
// smaller of L and R) is below that of L and R.
int ms_decision(const GranuleChannel* l, const GranuleChannel* r) {
  double lr = 0, ms = 0;
  for (int e = 0; e < l->nbands; ++e) {
    double el = 0, er = 0, em = 0, es = 0;
    for (int k = l->bounds[e]; k < l->bounds[e + 1]; ++k) {
      double a = l->xr[k], b = r->xr[k];
      el += a * a;
      er += b * b;
      em += 0.5 * (a + b) * (a + b);
      es += 0.5 * (a - b) * (a - b);
    }
    double tl = std::max(static_cast<double>(l->thr[e]), 1e-9), tr = std::max(static_cast<double>(r->thr[e]), 1e-9);
    double tm = 1.5 * std::min(tl, tr);
    lr += std::log(std::max(el / tl, 1.0)) + std::log(std::max(er / tr, 1.0));
    ms += std::log(std::max(em / tm, 1.0)) + std::log(std::max(es / tm, 1.0));
  }
  return ms < lr ? 1 : 0;
}
}  // namespace

int psycho_analyse_granule(PsychoModel* m, int granule_index, GranuleAnalysis* out, int dual_channel) {
  const int C = m->channels;
  int proposed[2] = {0, 0};
  for (int c = 0; c < C; ++c) proposed[c] = time_signal_prepare(m, c, Mp3EncFifoPeek(&m->fifo, m->lookahead, c));
  int types[2];
  block_type_sync(proposed[0], proposed[1], C, !dual_channel, &types[0], &types[1]);
  // Keep the transition rules of every channel: what a channel was told to plan follows the
  // common type, so that a start block is always followed by a short one.
  for (int c = 0; c < C; ++c) {
    if (types[c] == 1) m->planned[c] = 2;
    else if (types[c] == 2 && m->planned[c] == 0) m->planned[c] = 3;
    else if (types[c] != 2 && m->planned[c] == 3) m->planned[c] = 0;
  }
  float xr[576];
  out->block_flag = 0;
  for (int c = 0; c < C; ++c) {
    Mp3EncSubbandShift(m->subbands[c]);
    Mp3EncFilterBankRun(m->bank[c], Mp3EncFifoPeek(&m->fifo, 0, c), m->subbands[c]);
    if (types[c] != 2) {
      Mp3EncMdctLong(m->subbands[c], xr, types[c]);
      Mp3EncAliasReduce(xr);
      for (int k = m->cutoff_long; k < 576; ++k) xr[k] = 0.0f;
    } else {
      for (int w = 0; w < 3; ++w) {
        Mp3EncMdctShort(m->subbands[c], xr + 192 * w, w);
        for (int k = m->cutoff_short; k < 192; ++k) xr[192 * w + k] = 0.0f;
      }
      out->block_flag = 2;
    }
    channel_thresholds(m, c, xr, types[c], &out->ch[c]);
  }
  Mp3EncFifoAdvance(&m->fifo, 576);
  out->ms_used = 0;
  // The header's mode extension covers the whole frame: the first granule decides for both.
  if (C == 2 && m->ms_enabled && !dual_channel && types[0] == types[1]) {
    if (granule_index == 0) m->ms_hold = ms_decision(&out->ch[0], &out->ch[1]);
  } else if (granule_index == 0) {
    m->ms_hold = 0;
  }
  if (C == 2 && m->ms_enabled && !dual_channel && m->ms_hold) {
    out->ms_used = 1;
    GranuleChannel* l = &out->ch[0];
    GranuleChannel* r = &out->ch[1];
    const float h = 0.70710678f;
    for (int k = 0; k < 576; ++k) {
      float a = l->xr[k], b = r->xr[k];
      l->xr[k] = (a + b) * h;
      r->xr[k] = (a - b) * h;
    }
    for (int e = 0; e < l->nbands; ++e) {
      float t = std::min(l->thr[e], r->thr[e]);
      recompute_band(l, e);
      recompute_band(r, e);
      l->thr[e] = r->thr[e] = t;
    }
  }
  out->pe_total = 0;
  for (int c = 0; c < C; ++c) {
    band_statistics(&out->ch[c]);
    out->pe_total += out->ch[c].pe;
  }
  return 0;
}

}  // namespace MP3_CORE_NS
}  // namespace mp3
