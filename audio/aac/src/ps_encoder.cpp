#include "ps_encoder.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "sbr_tables.h"

namespace vtl::aac::sbr {
namespace {

constexpr int kParBands = 10;
// The QMF bands each of the ten parameter bands (iid_mode and icc_mode 0) covers at the
// analysis' resolution: the decoder splits the lowest three QMF bands further, into the first
// four parameter bands, which this analysis sees as whole QMF bands.
constexpr int kParBandStart[kParBands + 1] = {0, 0, 1, 2, 3, 5, 7, 9, 14, 23, 64};
// The coarse intensity-difference steps in dB (index -7 to 7) and the coherence steps.
constexpr double kIidSteps[15] = {-25, -18, -14, -10, -7, -4, -2, 0, 2, 4, 7, 10, 14, 18, 25};
constexpr double kIccSteps[8] = {1, 0.937, 0.84118, 0.60092, 0.36764, 0, -0.589, -1};

int Nearest(const double* steps, int count, double v) {
  int best = 0;
  for (int i = 1; i < count; ++i)
    if (std::fabs(steps[i] - v) < std::fabs(steps[best] - v)) best = i;
  return best;
}

void PutDeltas(const std::vector<int>& v, const std::vector<int>& prev, bool dt, const Codebook& freq,
               const Codebook& time, BitWriter* w) {
  for (size_t b = 0; b < v.size(); ++b) {
    if (dt)
      PutCode(w, time, v[b] - prev[b]);
    else
      PutCode(w, freq, v[b] - (b > 0 ? v[b - 1] : 0));
  }
}

int CountDeltas(const std::vector<int>& v, const std::vector<int>& prev, bool dt, const Codebook& freq,
                const Codebook& time) {
  int bits = 0;
  for (size_t b = 0; b < v.size(); ++b)
    bits += dt ? PutCode(nullptr, time, v[b] - prev[b]) : PutCode(nullptr, freq, v[b] - (b > 0 ? v[b - 1] : 0));
  return bits;
}

}  // namespace

void Downmix(const float* left, const float* right, int samples, float* gain, float* out) {
  double pl = 0, pr = 0, pm = 0;
  for (int i = 0; i < samples; ++i) {
    const double m = 0.5 * (left[i] + right[i]);
    pl += static_cast<double>(left[i]) * left[i];
    pr += static_cast<double>(right[i]) * right[i];
    pm += m * m;
  }
  const double target = pm > 0 ? std::sqrt((pl + pr) / (2 * pm)) : 1.0;
  const float g = static_cast<float>(std::clamp(target, 1.0, 2.0));
  const float from = *gain;
  for (int i = 0; i < samples; ++i) {
    const float t = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
    out[i] = 0.5f * (left[i] + right[i]) * (from + (g - from) * t);
  }
  *gain = g;
}

void ParametricStereo::Push(const float* left, const float* right, int samples) {
  left_.Append(left, samples);
  right_.Append(right, samples);
}

void ParametricStereo::WriteFrame(int64_t frame, bool header, BitWriter* out) {
  std::vector<std::complex<float>> l, r;
  AnalyseFrame(left_, frame, &l);
  AnalyseFrame(right_, frame, &r);
  left_.KeepFrom(frame + 1);
  right_.KeepFrom(frame + 1);

  std::vector<int> iid(kParBands), icc(kParBands);
  for (int b = 0; b < kParBands; ++b) {
    // The first two bands share QMF band 0.
    const int from = kParBandStart[b], to = std::max(kParBandStart[b + 1], from + 1);
    double pl = 0, pr = 0, cross = 0;
    for (int s = 0; s < kSlots; ++s)
      for (int k = from; k < to; ++k) {
        const std::complex<double> a = l[QmfIndex(s, k)], c = r[QmfIndex(s, k)];
        pl += std::norm(a);
        pr += std::norm(c);
        cross += (a * std::conj(c)).real();
      }
    constexpr double kFloor = 1e-3;  // below hearing in 16-bit units: silence is centred and coherent
    const double level_db = 10 * std::log10((pl + kFloor) / (pr + kFloor));
    const double coherence = pl > kFloor && pr > kFloor ? cross / std::sqrt(pl * pr) : 1.0;
    iid[b] = Nearest(kIidSteps, 15, std::isfinite(level_db) ? level_db : 0.0) - 7;
    icc[b] = Nearest(kIccSteps, 8, std::isfinite(coherence) ? coherence : 1.0);
  }

  const bool have = have_prev_ && !header;
  out->Put(header ? 1 : 0, 1);  // enable_ps_header
  if (header) {
    out->Put(1, 1);  // enable_iid
    out->Put(0, 3);  // iid_mode: ten bands, coarse steps
    out->Put(1, 1);  // enable_icc
    out->Put(0, 3);  // icc_mode: ten bands
    out->Put(0, 1);  // enable_ext
  }
  out->Put(0, 1);  // frame_class: borders fixed
  out->Put(1, 2);  // num_env_idx: one envelope
  const bool iid_dt = have && CountDeltas(iid, prev_iid_, true, kIidFreq, kIidTime) <
                                  CountDeltas(iid, prev_iid_, false, kIidFreq, kIidTime);
  out->Put(iid_dt ? 1 : 0, 1);
  PutDeltas(iid, prev_iid_, iid_dt, kIidFreq, kIidTime, out);
  const bool icc_dt = have && CountDeltas(icc, prev_icc_, true, kIccFreq, kIccTime) <
                                  CountDeltas(icc, prev_icc_, false, kIccFreq, kIccTime);
  out->Put(icc_dt ? 1 : 0, 1);
  PutDeltas(icc, prev_icc_, icc_dt, kIccFreq, kIccTime, out);
  prev_iid_ = iid;
  prev_icc_ = icc;
  have_prev_ = true;
}

}  // namespace vtl::aac::sbr
