// Surround analysis: configuration, the ERB band partitions and correction weights, the
// windowed 1024-point transform of every channel per slot, the level differences against L and
// the coherence of the side pairs, and the energy-corrected stereo downmix.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "surround_coder.h"

namespace vtl::mp3 {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kSampleLimit = 1.0e6f;  // about 30 dB above 16-bit full scale

// Only time[0] and overlap[0] own heap blocks; the other channel pointers point into them, so
// freeing those too would corrupt the heap. Partly built coders pass through here as well, which
// works because the state is zero-filled and free accepts null.
void release_buffers(Mp3SurroundCoder* c) {
  if (c->state) {
    std::free(c->state->time[0]);
    std::free(c->state->overlap[0]);
  }
  std::free(c->state);
  c->state = nullptr;
  std::free(c->writer);
  c->writer = nullptr;
  std::free(c->fineWeights);
  c->fineWeights = nullptr;
  c->configured = 0;
}

// Correction bands get overlapping weight curves (sections of a Hann bump reaching halfway into
// the neighbours) that add to one at every bin.
bool build_fine_weights(Mp3SurroundCoder* c) {
  const int last = c->bins - 1;
  int total = 0;
  for (int b = 0; b < c->fineBandCount; ++b) {
    // Band 0 starts at bin 0 and each later band starts at the exclusive end of the one before, so
    // only the ends are stored.
    const int s = b ? c->fineBandEnd[b - 1] : 0;
    const int W = c->fineBandEnd[b] - s;
    // Counts the unclipped curve lengths. Curves cut off at either end of the spectrum store fewer
    // weights, so the total is an upper bound for the packed array.
    total += W % 2 ? 2 * W + 1 : 2 * W;
  }
  c->fineWeights = static_cast<float*>(std::calloc(static_cast<size_t>(total), sizeof(float)));
  if (!c->fineWeights) return false;
  std::vector<double> sum(static_cast<size_t>(c->bins), 0.0);
  int offset = 0;
  for (int b = 0; b < c->fineBandCount; ++b) {
    const int s = b ? c->fineBandEnd[b - 1] : 0;
    const int W = c->fineBandEnd[b] - s;
    const int L = W % 2 ? 2 * W + 1 : 2 * W;
    // The curve is centred on its band. Bins 10..15 (W = 6) give L = 12 and start = 7, so bins
    // 7..18; bins 10..14 (W = 5) give L = 11 and start = 7, so bins 7..17.
    const int start = W % 2 ? s - (W + 1) / 2 : s - W / 2;
    const int first = std::max(0, start), end = std::min(last + 1, start + L);
    c->fineWeightStart[b] = first;
    c->fineWeightLength[b] = std::max(0, end - first);
    c->fineWeightOffset[b] = offset;
    for (int j = 0; j < L; ++j) {
      const int bin = start + j;
      if (bin < first || bin >= end) continue;
      // Average of sin^2(pi i / 10000) over the j-th of L equal sections of i = 1..10000.
      const int lo = static_cast<int>(static_cast<long long>(j) * 10000 / L) + 1;
      // The next section starts at hi + 1, so the sections tile 1..10000 without gap or overlap.
      // With L = 12 the first two are 1..833 and 834..1666.
      const int hi = static_cast<int>(static_cast<long long>(j + 1) * 10000 / L);
      double acc = 0;
      for (int i = lo; i <= hi; ++i) {
        const double v = std::sin(kPi * i / 10000.0);
        acc += v * v;
      }
      const double w = hi >= lo ? acc / (hi - lo + 1) : 0.0;
      c->fineWeights[offset + bin - first] = static_cast<float>(w);
      sum[static_cast<size_t>(bin)] += w;
    }
    offset += c->fineWeightLength[b];
  }
  // Division by the per-bin sum has to wait until all curves have been added. A constant gain over
  // all bands then passes through the weighting unchanged.
  for (int b = 0; b < c->fineBandCount; ++b)
    for (int k = 0; k < c->fineWeightLength[b]; ++k) {
      const double s = sum[static_cast<size_t>(c->fineWeightStart[b]) + static_cast<size_t>(k)];
      float& w = c->fineWeights[c->fineWeightOffset[b] + k];
      w = s > 0 ? static_cast<float>(w / s) : 0.0f;
    }
  return true;
}

// In-place complex FFT of 1024 points (forward: e^{-2 pi i k n / N}); the inverse is unscaled.
void fft(const Mp3SurroundCoder* c, float* re, float* im, bool inverse) {
  const int N = kSurroundFft;
  for (int i = 0; i < N; ++i) {
    // Swapping only when r > i exchanges each pair once; a second swap would undo the first.
    const int r = c->bitReverse[i];
    if (r > i) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  for (int len = 2; len <= N; len <<= 1) {
    // The twiddle table covers a full 1024-point turn, so a stage of length len reads every
    // step-th entry: len = 8 uses entries 0, 128, 256 and 384.
    const int half = len / 2, step = N / len;
    for (int i = 0; i < N; i += len)
      for (int j = 0; j < half; ++j) {
        const float wr = c->cosTable[j * step];
        // sinTable already holds negated sines, so the forward direction takes it as it is and the
        // inverse flips the sign.
        const float wi = inverse ? -c->sinTable[j * step] : c->sinTable[j * step];
        const int a = i + j, b = a + half;
        const float tr = re[b] * wr - im[b] * wi;
        const float ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
  }
}

// Slots must arrive in time order, since the sample history, the smoothed spectra and the overlap
// buffers carry over from call to call. The level differences and coherences in the state are
// overwritten each time, so they have to be quantised before the next slot is analysed.
void analyse_slot(Mp3SurroundCoder* c, const float* input, int slotIndex, float* downmix) {
  Mp3SurroundState* st = c->state;
  const int hop = c->config.hop, N = c->config.fftLength, len = c->history + hop;
  const int nb = c->bandCount;
  float re[kSurroundFft], im[kSurroundFft];
  for (int ch = 0; ch < kSurroundChannels; ++ch) {
    float* t = st->time[ch];
    std::memmove(t, t + hop, static_cast<size_t>(len - hop) * sizeof(float));
    const float* in = input + static_cast<size_t>(slotIndex) * hop * kSurroundChannels + ch;
    for (int i = 0; i < hop; ++i) {
      // Far beyond full scale the powers would overflow and poison the smoothed spectra for
      // good: such samples are limited, and values that are not numbers count as silence.
      const float v = in[static_cast<size_t>(i) * kSurroundChannels];
      t[len - hop + i] = std::isnan(v) ? 0.0f : std::max(-kSampleLimit, std::min(kSampleLimit, v));
    }
    // The transform takes the newest N samples: with a hop of 576 that is 448 old samples followed
    // by the 576 just copied in.
    const float* frame = t + len - N;
    st->prevActive[ch] = st->active[ch];
    int active = 0;
    for (int i = 0; i < N; ++i)
      if (std::fabs(frame[i]) > 16.0f) active = 1;
    st->active[ch] = active;
  }
  // Two real channels per complex transform: x + i y, separated by the spectrum's symmetry.
  for (int ch = 0; ch < kSurroundChannels; ch += 2) {
    const float* fx = st->time[ch] + len - N;
    const float* fy = st->time[ch + 1] + len - N;
    for (int i = 0; i < N; ++i) {
      re[i] = fx[i] * c->window[i];
      im[i] = fy[i] * c->window[i];
    }
    fft(c, re, im, false);
    for (int k = 0; k < kSurroundBins; ++k) {
      // Bin k pairs with its mirror N - k. Bin 0 is its own mirror, as index N would lie outside
      // the arrays.
      const int m = k ? N - k : 0;
      st->re[ch][k] = 0.5f * (re[k] + re[m]);
      st->im[ch][k] = 0.5f * (im[k] - im[m]);
      st->re[ch + 1][k] = 0.5f * (im[k] + im[m]);
      st->im[ch + 1][k] = 0.5f * (re[m] - re[k]);
    }
  }
  for (int ch = 0; ch < kSurroundChannels; ++ch)
    for (int b = 0; b < nb; ++b) {
      st->prevPower[ch][b] = st->power[ch][b];
      const int lo = b ? c->bandEnd[b - 1] : 0, hi = c->bandEnd[b];
      double p = 0;
      for (int k = lo; k < hi; ++k)
        p += static_cast<double>(st->re[ch][k]) * st->re[ch][k] + static_cast<double>(st->im[ch][k]) * st->im[ch][k];
      // This is the mean power per bin. The width is at least 1 because band ends strictly
      // increase.
      st->power[ch][b] = static_cast<float>(p / (hi - lo));
    }

  // Coherence of (L, Ls) and (R, Rs) from recursively smoothed spectra.
  const float a = c->smoothing;
  const int pairs[2][2] = {{0, 4}, {1, 5}};
  float iccPair[2][kSurroundMaxBands];
  for (int p = 0; p < 2; ++p) {
    const int c1 = pairs[p][0], c2 = pairs[p][1];
    for (int k = 0; k < c->bins; ++k) {
      const float r1 = st->re[c1][k], i1 = st->im[c1][k], r2 = st->re[c2][k], i2 = st->im[c2][k];
      // Without averaging over time, the coherence of a single bin comes out as 1 for any two
      // signals. The recursion supplies that average, and a larger factor forgets the past faster.
      st->s11[p][k] = a * (r1 * r1 + i1 * i1) + (1 - a) * st->s11[p][k];
      st->s22[p][k] = a * (r2 * r2 + i2 * i2) + (1 - a) * st->s22[p][k];
      st->cr[p][k] = a * (r1 * r2 + i1 * i2) + (1 - a) * st->cr[p][k];
      st->ci[p][k] = a * (i1 * r2 - r1 * i2) + (1 - a) * st->ci[p][k];
    }
    for (int b = 0; b < nb; ++b) {
      const int lo = b ? c->bandEnd[b - 1] : 0, hi = c->bandEnd[b];
      double num = 0, den = 0;
      for (int k = lo; k < hi; ++k) {
        const double e1 = static_cast<double>(st->re[c1][k]) * st->re[c1][k] +
                          static_cast<double>(st->im[c1][k]) * st->im[c1][k];
        const double e2 = static_cast<double>(st->re[c2][k]) * st->re[c2][k] +
                          static_cast<double>(st->im[c2][k]) * st->im[c2][k];
        const double cross = static_cast<double>(st->cr[p][k]) * st->cr[p][k] +
                             static_cast<double>(st->ci[p][k]) * st->ci[p][k];
        // The small constants turn silence into 1e-20 / 1e-20 rather than 0 / 0.
        const double coh = std::sqrt((cross + 1e-20) / (static_cast<double>(st->s11[p][k]) * st->s22[p][k] + 1e-20));
        // Bins are weighted by the energy of the current slot, so near-silent bins hardly affect
        // the band's coherence.
        num += coh * (e1 + e2);
        den += e1 + e2;
      }
      const double cb = (num + 1e-20) / (den + 1e-20);
      // Short averaging leaves even unrelated signals with some measured coherence. The mapping
      // sends a to 0 and keeps 1 at 1: with a = 0.24 a measured 0.62 becomes 0.38 / 0.76 = 0.5.
      iccPair[p][b] = static_cast<float>(std::max(0.0, (cb - a) / (1.0 - a)));
    }
  }
  for (int b = 0; b < nb; ++b) {
    const double wl = static_cast<double>(st->power[0][b]) + st->power[4][b];
    const double wr = static_cast<double>(st->power[1][b]) + st->power[5][b];
    // The two side pairs share one value per band, weighted by their power. If both are silent the
    // numerator is 0 and the result is 0.
    st->icc[b] = static_cast<float>((iccPair[0][b] * wl + iccPair[1][b] * wr) / (wl + 1e-20 + wr));
  }

  // Level differences against L: channels 40 dB within the loudest in every band count as
  // active; powers are floored 24 dB below the loudest, the LFE keeps its first band only.
  float pw[kSurroundChannels][kSurroundMaxBands];
  for (int b = 0; b < nb; ++b) {
    float pmax = 0;
    for (int ch = 0; ch < kSurroundChannels; ++ch) pmax = std::max(pmax, st->power[ch][b]);
    const float floorP = pmax * std::pow(10.0f, -2.4f);
    for (int ch = 0; ch < kSurroundChannels; ++ch) {
      if (st->power[ch][b] < pmax * 1e-4f) st->active[ch] |= 2;  // marks a band below the mark
      float v = st->power[ch][b];
      if (ch == c->config.lfeChannel) {
        // The tiny value only keeps the logarithm finite; the quantiser codes just band 0 of the
        // LFE set.
        if (b > 0) v = 1e-20f;
      } else if (v < floorP) {
        v = floorP;
      }
      // In full silence every channel ends up at 1e-20, so all level differences become 0 dB
      // instead of not-a-number.
      pw[ch][b] = std::max(v, 1e-20f);
    }
  }
  for (int ch = 0; ch < kSurroundChannels; ++ch) {
    // Bit 1 set means some band fell more than 40 dB below the loudest channel.
    const bool quietBand = (st->active[ch] & 2) != 0;
    // A channel counts as active if its frame has a sample above 16 in magnitude, even when some
    // bands are weak. In total silence no band lies below the mark, so all channels count as
    // active.
    st->active[ch] = (st->active[ch] & 1) || !quietBand ? 1 : 0;
  }
  for (int s = 0; s < kSurroundSets; ++s) {
    const int ch = s + 1;
    for (int b = 0; b < nb; ++b) {
      // Set s describes channel s + 1, because channel 0 is the reference. The result can be
      // positive when a channel is louder than L, and the clamp bounds both directions.
      float d = 10.0f * std::log10(pw[ch][b] / pw[0][b]);
      st->cld[s][b] = std::max(-c->config.cldRange, std::min(c->config.cldRange, d));
    }
  }

  // Downmix in the spectral domain, energy-corrected per correction band, then back to time
  // through the window with overlap-add.
  const int lfe = c->config.lfeChannel;
  // The LFE is part of both mixes below, so its bins above the first band are cleared here. The
  // band powers were taken earlier from the full spectrum.
  for (int k = c->bandEnd[0]; k < c->bins; ++k) st->re[lfe][k] = st->im[lfe][k] = 0.0f;
  static const float kGain[4] = {0.63f, 0.44f, 0.44f, 0.63f};
  const int mix[2][4] = {{0, 2, 3, 4}, {1, 2, 3, 5}};
  const float maxGain = std::pow(10.0f, 0.3f);
  float gain[kSurroundBins];
  float dr[2][kSurroundBins], di[2][kSurroundBins];
  for (int o = 0; o < 2; ++o) {
    for (int k = 0; k < c->bins; ++k) {
      float sr = 0, si = 0;
      for (int m = 0; m < 4; ++m) {
        sr += kGain[m] * st->re[mix[o][m]][k];
        si += kGain[m] * st->im[mix[o][m]][k];
      }
      dr[o][k] = sr;
      di[o][k] = si;
    }
    if (c->config.energyCorrection) {
      // The bands add their weighted gains into this array, so it has to start from zero for each
      // output channel.
      std::fill(gain, gain + c->bins, 0.0f);
      for (int b = 0; b < c->fineBandCount; ++b) {
        const int lo = b ? c->fineBandEnd[b - 1] : 0, hi = c->fineBandEnd[b];
        double target = 0, actual = 0;
        for (int k = lo; k < hi; ++k) {
          for (int m = 0; m < 4; ++m) {
            const int ch = mix[o][m];
            // The target is the energy the mix would have if its channels were uncorrelated, the
            // sum of their separately weighted energies.
            target += static_cast<double>(kGain[m]) * kGain[m] *
                      (static_cast<double>(st->re[ch][k]) * st->re[ch][k] +
                       static_cast<double>(st->im[ch][k]) * st->im[ch][k]);
          }
          actual += static_cast<double>(dr[o][k]) * dr[o][k] + static_cast<double>(di[o][k]) * di[o][k];
        }
        // Equal, in-phase L and Ls of amplitude 1 add up to 1.26, energy 1.588, against a target
        // of 0.794, so g is about 0.71. Cancellation asks for a boost instead, which is capped at
        // about 2 (6 dB).
        const float g = actual > 0 ? std::min(maxGain, static_cast<float>(std::sqrt(target / actual))) : maxGain;
        const float* w = c->fineWeights + c->fineWeightOffset[b];
        // Neighbouring curves overlap, so the gain glides between bands instead of jumping at
        // their edges.
        for (int k = 0; k < c->fineWeightLength[b]; ++k) gain[c->fineWeightStart[b] + k] += w[k] * g;
      }
      for (int k = 0; k < c->bins; ++k) {
        dr[o][k] *= gain[k];
        di[o][k] *= gain[k];
      }
    }
    // A real signal has real values at bin 0 and bin N / 2. An imaginary remainder there would
    // leak into the other output channel of the shared inverse transform.
    di[o][0] = 0.0f;
    di[o][N / 2] = 0.0f;
  }
  // One inverse transform of Lo + i Ro: the real part is Lo, the imaginary part Ro.
  for (int k = 0; k < N; ++k) {
    // For example k = 1023 reads bin 1 with the sign of its imaginary part flipped.
    const int m = k <= N / 2 ? k : N - k;
    const float s = k <= N / 2 ? 1.0f : -1.0f;  // the upper half holds the conjugates
    const float lr = dr[0][m], li = s * di[0][m], rr = dr[1][m], ri = s * di[1][m];
    re[k] = lr - ri;
    im[k] = li + rr;
  }
  fft(c, re, im, true);
  const int pad = c->delayPad;
  for (int o = 0; o < 2; ++o) {
    const float* x = o ? im : re;
    float* ov = st->overlap[o];
    // Dividing by N makes up for the unscaled inverse. The window is applied a second time here,
    // so it is the squares of the tapers that have to add to one.
    for (int i = 0; i < N; ++i) ov[pad + i] += x[i] / N * c->window[i];
    for (int i = 0; i < hop; ++i) downmix[(static_cast<size_t>(slotIndex) * hop + i) * 2 + o] = ov[i];
    // The first hop samples are finished, as later frames start beyond them. The rest moves down
    // and the freed tail is cleared for the next addition.
    std::memmove(ov, ov + hop, static_cast<size_t>(pad + N - hop) * sizeof(float));
    std::fill(ov + pad + N - hop, ov + pad + N, 0.0f);
  }
}

}  // namespace

// Each band ends at the first bin that reaches the next edge on the ERB scale, has at least m bins
// and is no narrower than the band before. The ends strictly increase and the last one is N / 2 +
// 1, so the bands cover every bin. Returns 0 for invalid arguments or too many bands.
int Mp3SurroundErbBands(int R, int N, float w, float fmin, int m, int* ends) {
  if (R <= 0 || N <= 0 || !(w > 0)) return 0;
  const int top = N / 2 + 1;
  float e = std::max(static_cast<float>(21.4 * std::log10(1.0 + 0.00437 * fmin)), w);
  int prevEnd = 0;
  // For the rule that widths never shrink, the first band counts with the width of w ERB at
  // the bottom of the scale rather than with its own.
  const int firstWidth = static_cast<int>(std::floor(N * ((std::pow(10.0, w / 21.4) - 1) / 0.00437) / R + 0.5));
  int prevWidth = firstWidth;
  int count = 0;
  for (;;) {
    const double f = (std::pow(10.0, e / 21.4) - 1) / 0.00437;
    int k = prevEnd + 1;
    while (!(std::floor(static_cast<double>(k) * R / N) >= f && k - prevEnd >= m && k - prevEnd >= prevWidth)) ++k;
    const int end = std::min(k, top);
    // Checked before the write, so at most 99 entries of the 100-entry arrays are filled.
    if (count >= 99) return 0;
    ends[count++] = end;
    // At 48000 Hz with w = 2 and fmin = 200 the first band takes 5 bins, but firstWidth is 1, so
    // the second may end at bin 7 with a width of 2. Counting the real 5 would force every later
    // band to at least 5 bins.
    prevWidth = count == 1 ? firstWidth : k - prevEnd;
    prevEnd = end;
    e += w;
    if (end >= top) return count;
  }
}

// Returns 0 on success and -1 on failure, unlike configuring and encoding. The block must be
// zero-filled because the first configuration releases the old buffers through these pointers.
int Mp3SurroundAlloc(Mp3SurroundCoder** coder) {
  if (!coder) return -1;
  *coder = static_cast<Mp3SurroundCoder*>(std::calloc(1, sizeof(Mp3SurroundCoder)));
  return *coder ? 0 : -1;
}

// Can be called again on a configured coder: the old buffers are released first and all history is
// lost. Every failure leaves configured at 0, so a half-built coder is never used for encoding.
int Mp3SurroundConfigure(Mp3SurroundCoder* c, int sampleRate, int inputChannels, int outputChannels, int coreDelay,
                         int coreKind) {
  if (!c) return 0;
  release_buffers(c);
  // Another channel layout does not fail here; mode 0 makes the encoder refuse each frame instead.
  c->channelMode = inputChannels == 6 && outputChannels == 2 ? 6 : 0;
  if (coreKind != 0 || sampleRate < 8000 || sampleRate > 96000 || coreDelay < 0) return 0;
  Mp3SurroundConfig& k = c->config;
  k = Mp3SurroundConfig{5,   6, 6,     0,  3, 5,    sampleRate, 2, 576, 1024,     1024,
                        576, 1, 24.0f, 17, 8, 2.0f, 1,          2, 0,   coreDelay};
  // At 48000 Hz this gives 576 / 2400 = 0.24.
  c->smoothing = static_cast<float>(k.hop / (0.05 * sampleRate));
  c->bins = k.fftLength / 2 + 1;
  // The core delay is rounded up to whole slots. Parameters wait that many slots in the store, and
  // the downmix is held back by the remaining delayPad samples. A core delay of 1000 gives
  // slotDelay = 2 and delayPad = 152, since 1000 + 152 = 2 x 576.
  c->slotDelay = (coreDelay + k.hop - 1) / k.hop;
  // Quantising writes entry slot + slotDelay, so the delay plus one frame's slots must fit the
  // store.
  if (c->slotDelay + k.slotsPerFrame > kSurroundStoreSlots) return 0;
  c->delayPad = c->slotDelay * k.hop - coreDelay;
  c->delay = c->slotDelay * k.hop + k.fftLength / 2 + k.hop;
  c->history = k.fftLength - k.hop + c->delayPad;
  c->bandCount = Mp3SurroundErbBands(sampleRate, k.fftLength, k.bandWidth, 200.0f, 1, c->bandEnd);
  c->fineBandCount = Mp3SurroundErbBands(sampleRate, k.fftLength, 0.5f, 1.0f, 5, c->fineBandEnd);
  if (!c->bandCount || !c->fineBandCount) return 0;
  // At 48000 Hz this is 240 bits. When the fine level differences with their refinement bits cost
  // more, the frame sends coarse ones.
  c->paramBitBudget = 576 * 20000 / sampleRate;
  c->payloadLimit = kSurroundMaxPayload;
  // Flat-topped window: the tapers of consecutive slots overlap by fftLength - hop samples and
  // their squares add to one.
  const int ov = k.fftLength - k.hop;
  // With hop 576 the window rises over samples 0..447, stays at 1 up to 575 and falls to the end.
  // Sample 576 + j meets sample j of the next slot, and their values are the cosine and sine of
  // the same angle.
  for (int i = 0; i < k.fftLength; ++i) {
    double v = 1.0;
    if (i < ov)
      v = std::sin(kPi * i / (2.0 * ov));
    else if (i >= k.hop)
      v = std::sin(kPi * (i - (k.hop - ov)) / (2.0 * ov));
    c->window[i] = static_cast<float>(v);
  }
  for (int i = 0; i < kSurroundFft; ++i) {
    c->cosTable[i] = static_cast<float>(std::cos(2 * kPi * i / kSurroundFft));
    c->sinTable[i] = static_cast<float>(-std::sin(2 * kPi * i / kSurroundFft));
    int r = 0;
    // Reverses the 10 index bits of a 1024-point transform: 1 maps to 512 and 3 maps to 768.
    for (int b = 0; b < 10; ++b) r |= ((i >> b) & 1) << (9 - b);
    c->bitReverse[i] = r;
  }
  c->state = static_cast<Mp3SurroundState*>(std::calloc(1, sizeof(Mp3SurroundState)));
  c->writer = static_cast<Mp3SurroundParamWriter*>(std::calloc(1, sizeof(Mp3SurroundParamWriter)));
  if (!c->state || !c->writer || !build_fine_weights(c)) {
    release_buffers(c);
    return 0;
  }
  const size_t timeLen = static_cast<size_t>(c->history) + static_cast<size_t>(k.hop);
  const size_t ovLen = static_cast<size_t>(c->delayPad) + static_cast<size_t>(k.fftLength);
  c->state->time[0] = static_cast<float*>(std::calloc(timeLen * kSurroundChannels, sizeof(float)));
  c->state->overlap[0] = static_cast<float*>(std::calloc(ovLen * 2, sizeof(float)));
  if (!c->state->time[0] || !c->state->overlap[0]) {
    release_buffers(c);
    return 0;
  }
  // All channels share one block, which is why only the first pointer is ever freed.
  for (int ch = 1; ch < kSurroundChannels; ++ch) c->state->time[ch] = c->state->time[0] + timeLen * ch;
  c->state->overlap[1] = c->state->overlap[0] + ovLen;
  if (!Mp3SurroundWriterCreate(c->writer, c->bandCount, k.parameterSets, k.cldLevels, k.iccLevels)) {
    release_buffers(c);
    return 0;
  }
  c->configured = 1;
  return 1;
}

int Mp3SurroundEncode(Mp3SurroundCoder* c, const float* input, int inputValues, int sampleRate, int inputChannels,
                      int outputChannels, int coreKind, int coreDelay, uint8_t* packet, int* packetBytes,
                      float* downmix, int* downmixValues) {
  // The lengths are cleared before any check, so a failed call leaves no stale sizes behind.
  if (packetBytes) *packetBytes = 0;
  if (downmixValues) *downmixValues = 0;
  if (!c || !input || !packet || !packetBytes || !downmix || !downmixValues) return 0;
  // The format arguments matter only while the coder is unconfigured. Once it is configured,
  // changed values are ignored here and need an explicit new configuration.
  if (!c->configured && !Mp3SurroundConfigure(c, sampleRate, inputChannels, outputChannels, coreDelay, coreKind))
    return 0;
  if (c->channelMode == 0) return 0;
  const int hop = c->config.hop;
  // A packet codes exactly one frame's slots.
  if (inputValues != kSurroundChannels * hop * c->config.slotsPerFrame) return 0;
  const int slots = inputValues / kSurroundChannels / hop;
  for (int s = 0; s < slots; ++s) {
    // The state holds the parameters of one slot only, so each slot is quantised right after its
    // analysis.
    analyse_slot(c, input, s, downmix);
    Mp3SurroundQuantise(c, c->writer, c->state, s);
  }
  uint8_t payload[sizeof c->writer->bits.buffer];
  const int bytes = Mp3SurroundFramePayload(c->writer, c, payload, c->payloadLimit, &c->lastFine);
  // Runs for every coded frame, even one that ends up without a packet; otherwise later parameters
  // would slip against the audio.
  Mp3SurroundStoreAdvance(c->writer);
  *downmixValues = 2 * slots * hop;
  // This still counts as success: the downmix is valid and packetBytes stays 0.
  if (c->lastFine < 0) return 1;  // the frame goes without parameters
  int length = 0;
  if (!Mp3SurroundFramePacket(packet, &length, payload, bytes)) {
    c->lastFine = -1;
    return 1;
  }
  *packetBytes = length;
  return 1;
}

int Mp3SurroundDelay(const Mp3SurroundCoder* c) { return c ? c->delay : 0; }

// Clears the caller's pointer, so a second call returns -1 instead of freeing twice.
int Mp3SurroundDestroy(Mp3SurroundCoder** coder) {
  if (!coder || !*coder) return -1;
  release_buffers(*coder);
  std::free(*coder);
  *coder = nullptr;
  return 0;
}

}  // namespace vtl::mp3
