#include "sbr_encoder.h"

#include <algorithm>
#include <cmath>

#include "ps_encoder.h"
#include "sbr_tables.h"

namespace vtl::aac::sbr {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The standard's rounding: the nearest integer, halves up.
int Nint(double x) { return static_cast<int>(std::floor(x + 0.5)); }

// Where the analysis of a frame sits against the core's frame of the same number, so that
// an envelope covers the output it scales: the decimator's delay; the decoder's analysis of
// the core's output, whose slot reaches back 288 samples (its 320-sample window at the half
// rate) where ours is centred; and the decoder's high band, built from its analysis six slots
// back (it generates from a buffer that starts 8 slots into the previous frame, and adjusts
// 2 slots on).
constexpr int kAlign = -Decimator::kDelay - 288 - 6 * 64;
// Our analysis bands against the decoder's: a sine of amplitude A gives A * A / 4 in its band
// here; the decoder reckons envelope energies in 16-bit sample units over its own bank.
constexpr double kEnergyScale = 11220.0;
constexpr int kNoiseFloorOffset = 6;
constexpr int kHeaderEvery = 8;  // frames between headers, so a decoder can join a stream
// The time grid: 16 time slots a frame, two analysis slots each; a frame may end up to
// three time slots into the next, so the analysis looks that far ahead.
constexpr int kTimeSlots = 16;
constexpr int kSlotsPerTimeSlot = kSlots / kTimeSlots;
constexpr int kLookAhead = 3 * kSlotsPerTimeSlot;
// A transient: an analysis slot whose high band is this many times louder than the mean of
// the kHistory slots before it, and above a floor well below anything audible.
constexpr double kTransientRise = 10.0;
constexpr size_t kHistory = 8;
constexpr double kTransientFloor = 64 * 16;
// Added sines: a high band louder than the floor whose noise share (0 for a steady tone,
// some 0.6 for noise) is below kSineShare, where the low band the decoder copies into it is
// above kSineLowShare; a sine once added stays while both sides pass kSineKeepShare.
constexpr double kSineFloor = 64 * 16;
constexpr double kSineShare = 0.15;
constexpr double kSineLowShare = 0.4;
constexpr double kSineKeepShare = 0.3;

// Fill-element payload types.
constexpr int kIdFil = 6;
constexpr int kExtSbrData = 13;

// The Kaiser window at r (-1 to 1 across the window).
double Kaiser(double r, double beta) {
  auto bessel_i0 = [](double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
      term *= (x / (2 * k)) * (x / (2 * k));
      sum += term;
    }
    return sum;
  };
  return bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(beta);
}

struct QmfTables {
  float window[640];
  float cos_t[kBands][128];
  float sin_t[kBands][128];
  QmfTables() {
    // A low-pass prototype half a band wide (a sinc under a Kaiser window), modulated to the
    // centre of each band.
    for (int n = 0; n < 640; ++n) {
      const double t = n - 319.5;
      window[n] = static_cast<float>(std::sin(kPi * t / 128) / (kPi * t) * Kaiser(t / 320.0, 6.0));
    }
    for (int k = 0; k < kBands; ++k)
      for (int m = 0; m < 128; ++m) {
        const double w = -kPi * (k + 0.5) * m / 64;
        cos_t[k][m] = static_cast<float>(std::cos(w));
        sin_t[k][m] = static_cast<float>(std::sin(w));
      }
  }
};

const QmfTables& Qmf() {
  static const QmfTables t;
  return t;
}

struct DecimatorTaps {
  float h[Decimator::kTaps];
  DecimatorTaps() {
    // Pass band to a little below the half rate's Nyquist frequency, Kaiser window.
    const double fc = 0.23;  // of the input rate
    double sum = 0;
    for (int n = 0; n < Decimator::kTaps; ++n) {
      const double t = n - Decimator::kDelay;
      const double sinc = t == 0 ? 2 * fc : std::sin(2 * kPi * fc * t) / (kPi * t);
      h[n] = static_cast<float>(sinc * Kaiser(t / (Decimator::kDelay + 1), 7.0));
      sum += h[n];
    }
    for (float& v : h) v = static_cast<float>(v / sum);
  }
};

const DecimatorTaps& Taps() {
  static const DecimatorTaps t;
  return t;
}

std::vector<int> CalcBands(int a, int b, int n) {
  std::vector<int> dk(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k)
    dk[k] = Nint(a * std::pow(static_cast<double>(b) / a, (k + 1.0) / n)) -
            Nint(a * std::pow(static_cast<double>(b) / a, static_cast<double>(k) / n));
  std::sort(dk.begin(), dk.end());
  return dk;
}

}  // namespace

// ---- bits ----

void BitWriter::Put(uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80 >> (bits_ % 8)));
    ++bits_;
  }
}

void BitWriter::Append(const uint8_t* from, size_t bits) {
  for (size_t i = 0; i < bits; ++i) Put((from[i / 8] >> (7 - i % 8)) & 1, 1);
}

int PutCode(BitWriter* w, const Codebook& book, int value) {
  const int i = std::clamp(value, -book.lav, book.lav) + book.lav;
  if (w) w->Put(book.codes[i], book.lengths[i]);
  return book.lengths[i];
}

bool InsertBeforeEnd(const uint8_t* frame, int size, const BitWriter& fil, std::vector<uint8_t>* out) {
  int last = -1;  // the last set bit
  for (int i = size - 1; i >= 0 && last < 0; --i)
    if (frame[i])
      for (int b = 0; b < 8; ++b)
        if ((frame[i] >> b) & 1) {
          last = i * 8 + (7 - b);
          break;
        }
  if (last < 2) return false;
  const size_t end_at = static_cast<size_t>(last - 2);
  // END is 0b111.
  for (size_t i = end_at; i <= static_cast<size_t>(last); ++i)
    if (!((frame[i / 8] >> (7 - i % 8)) & 1)) return false;
  BitWriter w;
  w.Append(frame, end_at);
  w.Append(fil);
  w.Put(7, 3);
  *out = w.bytes();
  return true;
}

// ---- decimator ----

Decimator::Decimator() { Reset(); }

void Decimator::Reset() { history_.assign(kTaps - 1, 0.0f); }

void Decimator::Process(const float* in, int count, float* out) {
  const float* h = Taps().h;
  std::vector<float> buf(history_);
  buf.insert(buf.end(), in, in + count);
  // buf[j + kTaps - 1] is input j; output i is centred on input 2i - kDelay.
  for (int i = 0; i < count / 2; ++i) {
    const float* x = buf.data() + 2 * i;  // inputs 2i - kTaps + 1 .. 2i
    float acc = 0;
    for (int n = 0; n < kTaps; ++n) acc += h[n] * x[n];
    out[i] = acc;
  }
  history_.assign(buf.end() - (kTaps - 1), buf.end());
}

// ---- frequency tables ----

std::vector<int> MasterBands(int k0, int k2) {
  constexpr int kBandsPerOctave = 10;  // bs_freq_scale 2
  constexpr double kWarp = 1.3;        // bs_alter_scale 1
  if (k0 <= 0 || k2 <= k0) return {};
  const bool two_regions = static_cast<double>(k2) / k0 > 2.2449;
  const int k1 = two_regions ? 2 * k0 : k2;
  const int n0 = 2 * Nint(kBandsPerOctave * std::log(static_cast<double>(k1) / k0) / (2 * std::log(2.0)));
  if (n0 <= 0) return {};
  std::vector<int> dk0 = CalcBands(k0, k1, n0);
  if (dk0.front() <= 0) return {};
  std::vector<int> master{k0};
  for (int d : dk0) master.push_back(master.back() + d);
  if (two_regions) {
    const int n1 = 2 * Nint(kBandsPerOctave * std::log(static_cast<double>(k2) / k1) / (2 * std::log(2.0) * kWarp));
    if (n1 <= 0) return {};
    std::vector<int> dk1 = CalcBands(k1, k2, n1);
    // The decoder would widen the upper region's narrowest band here; such headers are not used.
    if (dk1.front() < dk0.back()) return {};
    for (int d : dk1) master.push_back(master.back() + d);
  }
  return master;
}

bool ChooseLayout(int rate, int bits_per_channel, Layout* out) {
  if (rate < 16000 || rate > 48000) return false;
  const double per_band = 2.0 * kBands / rate;  // QMF bands per Hz
  const int start_min = Nint((rate < 32000 ? 3000.0 : 4000.0) * per_band);
  const int stop_min = Nint((rate < 32000 ? 6000.0 : 8000.0) * per_band);
  const int max_span = rate <= 32000 ? 48 : rate <= 44100 ? 35 : 32;
  // The stop bands bs_stop_freq 0 to 13 reach: stop_min plus the sorted steps towards band 64.
  std::vector<int> stops{stop_min};
  for (int d : CalcBands(stop_min, kBands, 13)) stops.push_back(stops.back() + d);
  // The crossover rises with the bits the core has for its band. SBR reaches to 17.5 kHz (or
  // near the Nyquist frequency) where the decoder's limit on its width allows, which at 44.1
  // and 48 kHz takes a higher crossover: the crossover may rise by up to `raise` for it.
  const int target_hz = bits_per_channel <= 12000   ? 4000
                        : bits_per_channel <= 16000 ? 4500
                        : bits_per_channel <= 24000 ? 5500
                        : bits_per_channel <= 32000 ? 6500
                                                    : 7500;
  const int raise = 1600;
  constexpr int kCrossoverBelow = 600;  // nor fall further below its target
  const double target_k0 = target_hz * per_band;
  // Above 24 kbit/s a channel the crossover stays at its target and SBR reaches 16 kHz.
  const bool reach_first = bits_per_channel <= 24000;
  const int target_k2 = static_cast<int>(std::min(reach_first ? 17500.0 : 16000.0, 0.47 * rate) * per_band);
  const int8_t* offsets = StartOffsets(rate);
  bool found = false;
  double best = 1e300;
  // Within the crossover's window where a layout fits in it, else the nearest to its target.
  for (int pass = 0; pass < 2 && !found; ++pass)
    for (int i = 0; i < 16; ++i) {
      const bool windowed = pass == 0 && reach_first;
      const int k0 = start_min + offsets[i];
      if (k0 < 4 || k0 > 28) continue;
      for (int stop = 0; stop < 16; ++stop) {
        const int k2 = std::min(kBands, stop == 15 ? 3 * k0 : stop == 14 ? 2 * k0 : stops[static_cast<size_t>(stop)]);
        if (k2 <= k0 || k2 - k0 > max_span || (windowed && k0 > (target_hz + raise) * per_band)) continue;
        if (windowed && k0 < (target_hz - kCrossoverBelow) * per_band) continue;
        // The highest reach first, then the crossover nearest its target; outside the window
        // the crossover nearest its target first.
        const double score = windowed ? -1000.0 * std::min(k2, target_k2) + std::abs(k0 - target_k0) * 10 +
                                            std::abs(k2 - target_k2)
                                      : std::abs(k0 - target_k0) * 100 + std::abs(k2 - target_k2);
        if (score >= best) continue;
        std::vector<int> master = MasterBands(k0, k2);
        if (master.size() < 2) continue;
        const int nq = std::max(1, Nint(2 * std::log(static_cast<double>(k2) / k0) / std::log(2.0)));
        if (nq > 5) continue;
        best = score;
        Layout l;
        l.start_freq = i, l.stop_freq = stop, l.k0 = k0, l.k2 = k2;
        l.high = master;
        const int n_high = static_cast<int>(master.size()) - 1;
        const int n_low = (n_high + 1) / 2;
        l.low.push_back(master[0]);
        for (int k = 1; k <= n_low; ++k) l.low.push_back(master[n_high % 2 == 0 ? 2 * k : 2 * k - 1]);
        int idx = 0;
        l.noise.push_back(l.low[0]);
        for (int k = 1; k <= nq; ++k) {
          idx += (n_low - idx) / (nq + 1 - k);
          l.noise.push_back(l.low[static_cast<size_t>(idx)]);
        }
        *out = l;
        found = true;
      }
    }
  return found;
}

// ---- encoder ----

SbrEncoder::SbrEncoder() = default;
SbrEncoder::~SbrEncoder() = default;

bool SbrEncoder::Configure(int rate, int channels, int bit_rate, bool ps) {
  rate_ = rate;
  channels_ = ps ? 1 : std::clamp(channels, 1, 2);
  ps_ = ps;
  const int per_channel = bit_rate / channels_;
  if (!ChooseLayout(rate, per_channel, &layout_)) return false;
  high_res_ = per_channel >= 24000;
  patch_ = PatchSources(layout_, rate);
  ch_.assign(static_cast<size_t>(channels_), Channel{});
  frames_written_ = 0;
  stereo_.reset(ps ? new ParametricStereo() : nullptr);
  return true;
}

int SbrEncoder::reserved_bit_rate() const {
  // About 70 bits a channel and frame at low resolution, 110 at high, and the parametric
  // stereo's own; frames of 2048 input samples.
  const int bits = channels_ * (high_res_ ? 110 : 70) + (ps_ ? 60 : 0) + 16;
  return bits * rate_ / kFrameSamples;
}

void SbrEncoder::Push(const float* const* planes, int samples) {
  for (int c = 0; c < channels_; ++c) ch_[static_cast<size_t>(c)].in.Append(planes[c], samples);
}

void SbrEncoder::PushStereo(const float* left, const float* right, int samples) {
  if (stereo_) stereo_->Push(left, right, samples);
}

void SampleBuffer::KeepFrom(int64_t frame) {
  const int64_t keep_from = frame * kFrameSamples + kAlign - 320 - 64;
  if (keep_from <= base) return;
  const size_t drop = static_cast<size_t>(std::min<int64_t>(keep_from - base, static_cast<int64_t>(samples.size())));
  samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(drop));
  base += static_cast<int64_t>(drop);
}

bool SampleBuffer::Holds(int64_t frame) const {
  const int64_t last = frame * kFrameSamples + kAlign + 64 * (kSlots - 1) + 32 - 320 + 640;
  return base + static_cast<int64_t>(samples.size()) >= last;
}

int64_t FrameOrigin(int64_t frame) { return frame * kFrameSamples + kAlign; }

void AnalyseFrame(const SampleBuffer& in, int64_t frame, std::vector<std::complex<float>>* out) {
  const QmfTables& q = Qmf();
  out->assign(static_cast<size_t>(kSlots) * kBands, {});
  float seg[640];
  float u[128];
  for (int l = 0; l < kSlots; ++l) {
    const int64_t start = frame * kFrameSamples + kAlign + 64 * l + 32 - 320;
    for (int n = 0; n < 640; ++n) {
      const int64_t at = start + n - in.base;
      seg[n] = at >= 0 && at < static_cast<int64_t>(in.samples.size()) ? in.samples[static_cast<size_t>(at)] : 0.0f;
    }
    for (int m = 0; m < 128; ++m) {
      float acc = 0;
      for (int j = 0; j < 5; ++j) {
        const float v = seg[m + 128 * j] * q.window[m + 128 * j];
        acc += (j & 1) ? -v : v;
      }
      u[m] = acc;
    }
    std::complex<float>* x = out->data() + static_cast<size_t>(l) * kBands;
    for (int k = 0; k < kBands; ++k) {
      float re = 0, im = 0;
      for (int m = 0; m < 128; ++m) {
        re += u[m] * q.cos_t[k][m];
        im += u[m] * q.sin_t[k][m];
      }
      x[k] = {re, im};
    }
  }
}

void SbrEncoder::WriteHeader(BitWriter* w) const {
  w->Put(1, 1);  // bs_amp_res: 3.0 dB
  w->Put(static_cast<uint32_t>(layout_.start_freq), 4);
  w->Put(static_cast<uint32_t>(layout_.stop_freq), 4);
  w->Put(0, 3);  // bs_xover_band
  w->Put(0, 2);  // reserved
  w->Put(0, 1);  // bs_header_extra_1: frequency scale 2, alter scale 1, noise bands 2
  w->Put(0, 1);  // bs_header_extra_2: the default limiter and smoothing
}

namespace {

// The noise share of a band's signal, 0 for a steady tone and near 1 for noise: one minus the
// squared correlation of successive slots in each band, energy-weighted.
double NoiseShare(const std::vector<std::complex<float>>& x, int k_from, int k_to, int l_from, int l_to) {
  double num = 0, den = 0;
  for (int k = std::max(k_from, 0); k < std::min(k_to, kBands); ++k) {
    std::complex<double> r1 = 0;
    double r0a = 0, r0b = 0;
    for (int l = l_from + 1; l < l_to; ++l) {
      const std::complex<double> a = x[QmfIndex(l, k)];
      const std::complex<double> b = x[QmfIndex(l - 1, k)];
      r1 += a * std::conj(b);
      r0a += std::norm(a);
      r0b += std::norm(b);
    }
    if (r0a <= 0 || r0b <= 0) continue;
    const double rho2 = std::norm(r1) / (r0a * r0b);
    num += (1 - std::min(rho2, 1.0)) * r0a;
    den += r0a;
  }
  return den > 0 ? num / den : 0.0;
}

// A relative border codes 2, 4, 6 or 8 time slots.
bool RelativeLength(int d) { return d >= 2 && d <= 8 && d % 2 == 0; }

// Borders from `from` to `to` in `pieces` near-equal steps of an even length (the odd rest in
// the first step, or in the last), appended after `from`.
void Split(int from, int to, int pieces, bool rest_first, std::vector<int>* b) {
  const int step = (to - from) / pieces & ~1;
  if (step < 2) {
    b->push_back(to);
    return;
  }
  const int rest = to - from - step * (pieces - 1);
  int at = from;
  for (int i = 0; i < pieces; ++i) {
    at += (rest_first ? i == 0 : i == pieces - 1) ? rest : step;
    b->push_back(at);
  }
}

}  // namespace

bool FitGrid(const std::vector<int>& b, int transient, Grid* out) {
  const int envelopes = static_cast<int>(b.size()) - 1;
  if (envelopes < 1 || envelopes > 5) return false;
  for (int e = 0; e < envelopes; ++e)
    if (b[e + 1] <= b[e]) return false;
  const int lead = b.front(), trail = b.back();
  if (lead < 0 || lead > 3 || trail < kTimeSlots || trail > kTimeSlots + 3) return false;
  Grid g;
  g.borders = b;
  g.transient = transient;
  bool found = false;
  // Equal envelopes over the frame and no transient: FIXFIX, two or four envelopes (one
  // would force the finer amplitude steps).
  if (lead == 0 && trail == kTimeSlots && transient < 0 && (envelopes == 2 || envelopes == 4)) {
    found = true;
    for (int e = 0; e < envelopes; ++e) found = found && b[e] == e * kTimeSlots / envelopes;
  }
  // Otherwise one envelope, the "free" one, lies between borders counted from the start and
  // borders counted back from the end.
  // The shorter classes first.
  for (int pass = 0; pass < 2 * envelopes && !found; ++pass) {
    const int free = pass % envelopes;
    const int n_lead = free, n_trail = envelopes - 1 - free;
    if (n_lead > 3 || n_trail > 3) continue;
    bool ok = true;
    for (int e = 0; e < envelopes; ++e)
      if (e != free && !RelativeLength(b[e + 1] - b[e])) ok = false;
    if (!ok) continue;
    g.rel_lead.clear();
    g.rel_trail.clear();
    for (int e = 0; e < n_lead; ++e) g.rel_lead.push_back(b[e + 1] - b[e]);
    for (int e = envelopes - 1; e > free; --e) g.rel_trail.push_back(b[e + 1] - b[e]);
    if (lead == 0 && n_lead == 0 && envelopes <= 4)
      g.frame_class = Grid::kFixVar;
    else if (trail == kTimeSlots && n_trail == 0 && envelopes <= 4 && transient != 0)
      g.frame_class = Grid::kVarFix;
    else if (pass >= envelopes)
      g.frame_class = Grid::kVarVar;
    else
      continue;
    // The pointer to the transient's envelope, and what its field can hold.
    if (g.frame_class == Grid::kVarFix)
      g.pointer = transient < 0 ? 0 : transient + 1;
    else
      g.pointer = transient < 0 ? 0 : envelopes + 1 - transient;
    const int bits = static_cast<int>(std::ceil(std::log2(envelopes + 1.0)));
    found = g.pointer < (1 << bits);
  }
  if (!found) return false;
  if (g.frame_class == Grid::kFixFix) g.rel_lead.clear(), g.rel_trail.clear(), g.pointer = 0;
  // Noise floors: one over the frame, or two split where the decoder splits them.
  g.noise = {lead, trail};
  if (envelopes > 1) {
    int middle;
    const int p = g.pointer;
    switch (g.frame_class) {
      case Grid::kFixFix: middle = envelopes / 2; break;
      case Grid::kVarFix: middle = p == 0 ? 1 : p == 1 ? envelopes - 1 : p - 1; break;
      default: middle = p > 1 ? envelopes + 1 - p : envelopes - 1; break;
    }
    if (middle <= 0 || middle >= envelopes) return false;
    g.noise = {lead, b[static_cast<size_t>(middle)], trail};
  }
  *out = g;
  return true;
}

std::vector<int> PatchSources(const Layout& l, int rate) {
  const std::vector<int>& master = l.high;
  const int n_master = static_cast<int>(master.size()) - 1;
  if (n_master < 1) return {};
  const int k0 = l.k0, kx = master[0], width = l.k2 - kx;
  std::vector<int> src(static_cast<size_t>(width), k0 - 1);
  int msb = k0, usb = kx;
  const int goal = Nint(2.048e6 / rate);
  int k = n_master;
  if (goal < kx + width) {
    k = 0;
    for (int i = 0; i <= n_master && master[i] < goal; ++i) k = i + 1;
  }
  int sb = 0;
  for (int patch = 0; patch < 8; ++patch) {
    int j = k + 1, odd = 0;
    do {
      --j;
      sb = master[static_cast<size_t>(j)];
      odd = (sb - 2 + k0) % 2;
    } while (j > 0 && sb > k0 - 1 + msb - odd);
    const int n = std::max(sb - usb, 0);
    const int start = k0 - odd - n;
    if (n > 0) {
      for (int i = 0; i < n; ++i) src[static_cast<size_t>(usb - kx) + static_cast<size_t>(i)] = std::max(start + i, 0);
      usb = msb = sb;
    } else {
      msb = kx;
    }
    if (master[static_cast<size_t>(k)] - sb < 3) k = n_master;
    if (sb == kx + width) break;
  }
  return src;
}

std::vector<int> SbrEncoder::OnBands(const std::vector<int>& prev, int prev_res, int res) const {
  if (prev_res == res) return prev;
  const std::vector<int>& to = Bands(res);
  const std::vector<int>& from = Bands(prev_res);
  std::vector<int> out(to.size() - 1);
  for (size_t k = 0; k + 1 < to.size(); ++k) {
    // The band of the other resolution that holds this band's lower edge.
    size_t i = 0;
    while (i + 2 < from.size() && from[i + 1] <= to[k]) ++i;
    out[k] = prev[i];
  }
  return out;
}

Grid SbrEncoder::PlanGrid(Channel& c, const std::vector<std::complex<float>>& x) const {
  constexpr int kSpan = kSlots + kLookAhead;
  // High-band energy of each analysis slot, the last frame's final slots before them.
  std::vector<double> e(c.history);
  const size_t before = e.size();
  for (int l = 0; l < kSpan; ++l) {
    double sum = 0;
    for (int k = layout_.k0; k < layout_.k2; ++k) sum += std::norm(x[QmfIndex(l, k)]);
    e.push_back(sum * kEnergyScale / (layout_.k2 - layout_.k0));
  }
  const int lead = c.grid.borders.empty() ? 0 : c.grid.borders.back() - kTimeSlots;
  // The first slot whose energy rises sharply over the mean of the slots before it.
  auto onset = [&](int from, int to) {
    for (int l = from; l < to; ++l) {
      const size_t at = before + static_cast<size_t>(l);
      if (at < kHistory) continue;
      double mean = 0;
      for (size_t i = at - kHistory; i < at; ++i) mean += e[i];
      mean /= kHistory;
      if (e[at] > kTransientFloor && e[at] > kTransientRise * mean) return l / kSlotsPerTimeSlot;
    }
    return -1;
  };
  c.history.assign(e.begin() + static_cast<ptrdiff_t>(before + kSlots - kHistory),
                   e.begin() + static_cast<ptrdiff_t>(before + kSlots));
  int t = fixed_grid_ ? -1 : onset(lead * kSlotsPerTimeSlot, kSlots);
  int trail = kTimeSlots, transient = -1;
  const bool at_start = !fixed_grid_ && (c.transient_at_trail || t == lead);
  if (at_start) t = -1;
  if (t < 0 && !fixed_grid_) {
    // A transient just after the frame: the frame ends there, so the next one starts with it.
    const int ahead = onset(kSlots, kSpan);
    if (ahead > kTimeSlots) trail = ahead;
  }
  std::vector<std::vector<int>> tries;
  if (t > lead) {
    // A short envelope from the transient on, the rest of the frame after it, and one
    // envelope before it.
    transient = 1;
    for (int end : {kTimeSlots, kTimeSlots + 1, kTimeSlots + 2})
      for (int len : {2, 3, 4})
        for (int pieces = 0; pieces <= 2; ++pieces)
          for (bool rest_first : {false, true}) {
            if (t + len > end || (t + len == end) != (pieces == 0)) continue;
            std::vector<int> b{lead, t, t + len};
            if (pieces > 0) Split(t + len, end, pieces, rest_first, &b);
            tries.push_back(b);
          }
  } else {
    if (trail > kTimeSlots) transient = -2;  // the trailing border: marked below
    if (at_start) {
      for (int pieces = 1; pieces <= 2; ++pieces)
        for (bool rest_first : {false, true}) {
          std::vector<int> b{lead, lead + 2};
          Split(lead + 2, trail, pieces, rest_first, &b);
          tries.push_back(b);
        }
    }
    if (lead == 0 && trail == kTimeSlots) tries.push_back({0, kTimeSlots / 2, kTimeSlots});
    for (int m : {lead + 8, trail - 8, lead + 6, trail - 6, lead + 4, trail - 4})
      if (m > lead && m < trail) tries.push_back({lead, m, trail});
  }
  tries.push_back({lead, trail});
  Grid g;
  for (const std::vector<int>& b : tries) {
    const int mark = transient == -2 ? static_cast<int>(b.size()) - 1 : transient;
    if (FitGrid(b, mark, &g)) break;
  }
  c.transient_at_trail = g.transient >= 0 && g.transient == g.envelopes();
  // Short envelopes trade frequency resolution for time resolution.
  for (int i = 0; i < g.envelopes(); ++i)
    g.res.push_back(high_res_ && g.borders[static_cast<size_t>(i) + 1] - g.borders[static_cast<size_t>(i)] >= 4);
  if (g.frame_class == Grid::kFixFix) g.res.assign(g.res.size(), g.res.front());
  return g;
}

std::vector<bool> SbrEncoder::ChooseSines(Channel& c, const std::vector<std::complex<float>>& x, const Grid& g) const {
  const std::vector<int>& bands = layout_.high;
  const int l0 = g.borders.front() * kSlotsPerTimeSlot, l1 = g.borders.back() * kSlotsPerTimeSlot;
  std::vector<bool> sines(bands.size() - 1, false);
  bool any = false;
  for (size_t n = 0; n + 1 < bands.size(); ++n) {
    double energy = 0;
    for (int l = l0; l < l1; ++l)
      for (int k = bands[n]; k < bands[n + 1]; ++k) energy += std::norm(x[QmfIndex(l, k)]);
    energy *= kEnergyScale / ((l1 - l0) * (bands[n + 1] - bands[n]));
    if (energy < kSineFloor) continue;
    // A steady tone in the high band, where the decoder's copy of the low band is noise.
    const double high = NoiseShare(x, bands[n], bands[n + 1], l0, l1);
    double low = 0;
    for (int k = bands[n]; k < bands[n + 1]; ++k) {
      const int s = patch_[static_cast<size_t>(k - layout_.k0)];
      low += NoiseShare(x, s, s + 1, l0, l1);
    }
    low /= bands[n + 1] - bands[n];
    const bool had = n < c.sines.size() && c.sines[n];
    sines[n] = had ? high < kSineKeepShare && low > kSineKeepShare : high < kSineShare && low > kSineLowShare;
    any = any || sines[n];
  }
  c.sines = sines;
  if (!any) sines.clear();
  return sines;
}

SbrEncoder::ChannelFrame SbrEncoder::Estimate(Channel& c, const std::vector<std::complex<float>>& x, bool header) {
  ChannelFrame f;
  f.grid = PlanGrid(c, x);
  const Grid& g = f.grid;
  const int envelopes = g.envelopes();
  const int noise_envelopes = static_cast<int>(g.noise.size()) - 1;
  const int n_noise = static_cast<int>(layout_.noise.size()) - 1;
  f.env.resize(static_cast<size_t>(envelopes));
  f.noise.assign(static_cast<size_t>(noise_envelopes), std::vector<int>(static_cast<size_t>(n_noise)));
  f.invf.assign(static_cast<size_t>(n_noise), 0);
  f.env_dt.assign(static_cast<size_t>(envelopes), false);
  f.noise_dt.assign(static_cast<size_t>(noise_envelopes), false);

  // Envelopes: the mean energy of each band's QMF samples, in 3 dB steps.
  for (int e = 0; e < envelopes; ++e) {
    const std::vector<int>& bands = Bands(g.res[e]);
    const int n_bands = static_cast<int>(bands.size()) - 1;
    std::vector<int>& env = f.env[static_cast<size_t>(e)];
    env.resize(static_cast<size_t>(n_bands));
    const int l0 = g.borders[e] * kSlotsPerTimeSlot, l1 = g.borders[e + 1] * kSlotsPerTimeSlot;
    for (int b = 0; b < n_bands; ++b) {
      double sum = 0;
      for (int l = l0; l < l1; ++l)
        for (int k = bands[b]; k < bands[b + 1]; ++k) sum += std::norm(x[QmfIndex(l, k)]);
      const double energy = kEnergyScale * sum / ((l1 - l0) * (bands[b + 1] - bands[b]));
      const int v = std::isfinite(energy) && energy > 64 ? Nint(std::log2(energy / 64)) : 0;
      env[b] = std::clamp(v, 0, 63);
      // Each step in frequency stays within the codebook.
      if (b > 0) env[b] = std::clamp(env[b], env[b - 1] - 31, env[b - 1] + 31);
    }
  }
  // Noise floors and inverse filtering: how much more noise-like the high band is than the
  // low band it is patched from.
  const int l_all0 = g.borders.front() * kSlotsPerTimeSlot, l_all1 = g.borders.back() * kSlotsPerTimeSlot;
  const double lo_share = NoiseShare(x, layout_.k0 / 2, layout_.k0, l_all0, l_all1);
  for (int n = 0; n < n_noise; ++n) {
    for (int e = 0; e < noise_envelopes; ++e) {
      const int l0 = g.noise[e] * kSlotsPerTimeSlot, l1 = g.noise[e + 1] * kSlotsPerTimeSlot;
      const double hi_share = NoiseShare(x, layout_.noise[n], layout_.noise[n + 1], l0, l1);
      const double q = hi_share > lo_share ? (hi_share - lo_share) / std::max(1 - hi_share, 1e-3) : 0.0;
      const int v = q > 0 ? Nint(kNoiseFloorOffset - std::log2(q)) : 30;
      f.noise[e][n] = std::clamp(v, 0, 30);
    }
    const double d = NoiseShare(x, layout_.noise[n], layout_.noise[n + 1], l_all0, l_all1) - lo_share;
    f.invf[n] = d > 0.6 ? 3 : d > 0.4 ? 2 : d > 0.2 ? 1 : 0;
  }
  f.sines = ChooseSines(c, x, g);

  // Direction of each envelope's and noise floor's deltas: the cheaper one; frequency for the
  // first of a frame with a header, so a decoder that joins there needs nothing older.
  const bool have = c.have_prev && !header;
  for (int e = 0; e < envelopes; ++e) {
    const std::vector<int>& env = f.env[static_cast<size_t>(e)];
    const std::vector<int> prev = e == 0 ? (have ? OnBands(c.prev_env, c.prev_res, g.res[0]) : std::vector<int>())
                                         : OnBands(f.env[e - 1], g.res[e - 1], g.res[e]);
    int freq_bits = 6, time_bits = 0;
    bool time_ok = !prev.empty();
    for (size_t b = 0; b < env.size(); ++b) {
      if (b > 0) freq_bits += PutCode(nullptr, kEnvFreq30, env[b] - env[b - 1]);
      if (time_ok) {
        const int d = env[b] - prev[b];
        if (d < -31 || d > 31)
          time_ok = false;
        else
          time_bits += PutCode(nullptr, kEnvTime30, d);
      }
    }
    f.env_dt[e] = time_ok && time_bits < freq_bits;
  }
  for (int e = 0; e < noise_envelopes; ++e) {
    const std::vector<int>& prev = e == 0 ? c.prev_noise : f.noise[e - 1];
    const bool time_ok = have || e > 0;
    int freq_bits = 5, time_bits = 0;
    for (int n = 0; n < n_noise; ++n) {
      if (n > 0) freq_bits += PutCode(nullptr, kEnvFreq30, f.noise[e][n] - f.noise[e][n - 1]);
      if (time_ok) time_bits += PutCode(nullptr, kNoiseTime30, f.noise[e][n] - prev[static_cast<size_t>(n)]);
    }
    f.noise_dt[e] = time_ok && time_bits < freq_bits;
  }
  c.prev_env = f.env.back();
  c.prev_res = g.res.back();
  c.prev_noise = f.noise.back();
  c.have_prev = true;
  c.grid = g;
  return f;
}

void SbrEncoder::WriteGrid(const Grid& g, BitWriter* w) {
  const int envelopes = g.envelopes();
  w->Put(static_cast<uint32_t>(g.frame_class), 2);
  const auto put_rel = [w](const std::vector<int>& rel) {
    for (int d : rel) w->Put(static_cast<uint32_t>(d / 2 - 1), 2);
  };
  const int lead = g.borders.front(), trail_extra = g.borders.back() - kTimeSlots;
  const int pointer_bits = static_cast<int>(std::ceil(std::log2(envelopes + 1.0)));
  switch (g.frame_class) {
    case Grid::kFixFix:
      w->Put(envelopes == 4 ? 2 : envelopes == 2 ? 1 : 0, 2);  // 2^n envelopes
      w->Put(static_cast<uint32_t>(g.res[0]), 1);
      return;
    case Grid::kFixVar:
      w->Put(static_cast<uint32_t>(trail_extra), 2);  // bs_var_bord_1
      w->Put(static_cast<uint32_t>(g.rel_trail.size()), 2);
      put_rel(g.rel_trail);
      w->Put(static_cast<uint32_t>(g.pointer), pointer_bits);
      for (int e = envelopes - 1; e >= 0; --e) w->Put(static_cast<uint32_t>(g.res[static_cast<size_t>(e)]), 1);
      return;
    case Grid::kVarFix:
      w->Put(static_cast<uint32_t>(lead), 2);  // bs_var_bord_0
      w->Put(static_cast<uint32_t>(g.rel_lead.size()), 2);
      put_rel(g.rel_lead);
      break;
    case Grid::kVarVar:
      w->Put(static_cast<uint32_t>(lead), 2);
      w->Put(static_cast<uint32_t>(trail_extra), 2);
      w->Put(static_cast<uint32_t>(g.rel_lead.size()), 2);
      w->Put(static_cast<uint32_t>(g.rel_trail.size()), 2);
      put_rel(g.rel_lead);
      put_rel(g.rel_trail);
      break;
  }
  w->Put(static_cast<uint32_t>(g.pointer), pointer_bits);
  for (int r : g.res) w->Put(static_cast<uint32_t>(r), 1);
}

void SbrEncoder::WriteDirections(const ChannelFrame& f, BitWriter* w) {
  for (bool dt : f.env_dt) w->Put(dt ? 1 : 0, 1);
  for (bool dt : f.noise_dt) w->Put(dt ? 1 : 0, 1);
}

void SbrEncoder::WriteInverseFiltering(const ChannelFrame& f, BitWriter* w) {
  for (int mode : f.invf) w->Put(static_cast<uint32_t>(mode), 2);
}

void SbrEncoder::WriteSines(const ChannelFrame& f, BitWriter* w) {
  w->Put(f.sines.empty() ? 0 : 1, 1);  // bs_add_harmonic_flag
  for (bool s : f.sines) w->Put(s ? 1 : 0, 1);
}

// Each envelope in time (against the one before on its own bands, `before` at resolution
// `before_res` for the first) or in frequency (a first value, then steps), as the frame says.
void SbrEncoder::WriteEnvelopes(const ChannelFrame& f, const std::vector<int>& before, int before_res,
                                BitWriter* w) const {
  for (size_t e = 0; e < f.env.size(); ++e) {
    const std::vector<int>& v = f.env[e];
    if (f.env_dt[e]) {
      const std::vector<int> prev = e == 0 ? OnBands(before, before_res, f.grid.res[0])
                                           : OnBands(f.env[e - 1], f.grid.res[e - 1], f.grid.res[e]);
      for (size_t b = 0; b < v.size(); ++b) PutCode(w, kEnvTime30, v[b] - prev[b]);
    } else {
      w->Put(static_cast<uint32_t>(v[0]), 6);
      for (size_t b = 1; b < v.size(); ++b) PutCode(w, kEnvFreq30, v[b] - v[b - 1]);
    }
  }
}

void SbrEncoder::WriteNoise(const ChannelFrame& f, const std::vector<int>& before, BitWriter* w) {
  for (size_t e = 0; e < f.noise.size(); ++e) {
    const std::vector<int>& v = f.noise[e];
    const std::vector<int>& prev = e == 0 ? before : f.noise[e - 1];
    if (f.noise_dt[e]) {
      for (size_t b = 0; b < v.size(); ++b) PutCode(w, kNoiseTime30, v[b] - prev[b]);
    } else {
      w->Put(static_cast<uint32_t>(v[0]), 5);
      for (size_t b = 1; b < v.size(); ++b) PutCode(w, kEnvFreq30, v[b] - v[b - 1]);
    }
  }
}

void SbrEncoder::WriteFrame(int64_t frame, BitWriter* out) {
  // Each channel's analysis of this frame and the first slots of the next (the look-ahead
  // the time grid needs: a frame may end up to three time slots into the next).
  std::vector<std::vector<std::complex<float>>> x(static_cast<size_t>(channels_));
  for (int c = 0; c < channels_; ++c) {
    Channel& ch = ch_[static_cast<size_t>(c)];
    if (ch.have_next && ch.next_frame == frame)
      ch.cur.swap(ch.next);
    else
      AnalyseFrame(ch.in, frame, &ch.cur);
    AnalyseFrame(ch.in, frame + 1, &ch.next);
    ch.next_frame = frame + 1;
    ch.have_next = ch.in.Holds(frame + 1);
    ch.in.KeepFrom(frame + 1);
    std::vector<std::complex<float>>& v = x[static_cast<size_t>(c)];
    v.reserve(static_cast<size_t>(kSlots + kLookAhead) * kBands);
    v.assign(ch.cur.begin(), ch.cur.end());
    v.insert(v.end(), ch.next.begin(), ch.next.begin() + kLookAhead * kBands);
  }
  const bool header = frames_written_ % kHeaderEvery == 0;
  ++frames_written_;

  BitWriter p;
  p.Put(kExtSbrData, 4);
  p.Put(header ? 1 : 0, 1);
  if (header) WriteHeader(&p);
  p.Put(0, 1);  // bs_data_extra
  std::vector<ChannelFrame> f;
  std::vector<std::vector<int>> before_env, before_noise;
  std::vector<int> before_res;
  for (int c = 0; c < channels_; ++c) {
    Channel& ch = ch_[static_cast<size_t>(c)];
    before_env.push_back(ch.prev_env);
    before_res.push_back(ch.prev_res);
    before_noise.push_back(ch.prev_noise);
    f.push_back(Estimate(ch, x[static_cast<size_t>(c)], header));
  }
  if (channels_ == 2) p.Put(0, 1);  // bs_coupling: each channel on its own
  for (int c = 0; c < channels_; ++c) WriteGrid(f[c].grid, &p);
  for (int c = 0; c < channels_; ++c) WriteDirections(f[c], &p);
  for (int c = 0; c < channels_; ++c) WriteInverseFiltering(f[c], &p);
  for (int c = 0; c < channels_; ++c) WriteEnvelopes(f[c], before_env[c], before_res[c], &p);
  for (int c = 0; c < channels_; ++c) WriteNoise(f[c], before_noise[c], &p);
  for (int c = 0; c < channels_; ++c) WriteSines(f[c], &p);
  if (channels_ == 2) {
    p.Put(0, 1);  // bs_extended_data
  } else {
    if (stereo_) {
      BitWriter ext;
      ext.Put(2, 2);  // bs_extension_id: parametric stereo
      stereo_->WriteFrame(frame, header, &ext);
      const size_t bytes = (ext.bits() + 7) / 8;
      p.Put(1, 1);  // bs_extended_data
      if (bytes >= 15) {
        p.Put(15, 4);
        p.Put(static_cast<uint32_t>(bytes - 15), 8);
      } else {
        p.Put(static_cast<uint32_t>(bytes), 4);
      }
      p.Append(ext);
      p.Put(0, static_cast<int>(bytes * 8 - ext.bits()));
    } else {
      p.Put(0, 1);
    }
  }
  // The fill element counts whole bytes, the payload's type included.
  const size_t bytes = (p.bits() + 7) / 8;
  out->Put(kIdFil, 3);
  if (bytes >= 15) {
    out->Put(15, 4);
    out->Put(static_cast<uint32_t>(bytes - 15 + 1), 8);
  } else {
    out->Put(static_cast<uint32_t>(bytes), 4);
  }
  out->Append(p);
  out->Put(0, static_cast<int>(bytes * 8 - p.bits()));
}

}  // namespace vtl::aac::sbr
