/*
 * Converts interleaved float blocks between two sample rates by the reduced ratio L/M. Setup picks
 * one of four structures, designs a single low-pass prototype and slices it into sub-filters;
 * process then runs each block through the structure chosen. Modes 2 and 3 slide a per-channel
 * history buffer and keep their position as a phase plus a frame carry, while mode 1 queues input,
 * convolves it by spectra and holds finished frames until they are handed out. All of this state
 * lives in the Resampler, so its blocks must be processed in stream order. After each block the
 * caller reads consumed and offers the next input from the first sample not used.
 */
#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "fft.h"
#include "kernels.h"
#include "mp3_alloc.h"

namespace vtl::mp3 {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Tied to the 1024-point transform calls and the 512-entry partner table, so it cannot be changed
// alone.
constexpr int kFftSize = 1024;
constexpr int kMaxLength = 32768;

// The function name is fixed, so errors raised in the bank builders also carry "Resampler::setup";
// the line number tells them apart.
#define RS_ERROR(...) error_record_new(__FILE__, __LINE__, "Resampler::setup", __VA_ARGS__)

struct KaiserDesign {
  int length;
  // As a fraction of the prototype's own rate, in_rate times the phase count.
  double transition;  // normalised
  double beta;
};

// Length (or, for a requested length, the transition it reaches) and beta of a Kaiser window.
KaiserDesign kaiser_estimate(double atten, double df, int requested) {
  KaiserDesign k{requested, df, 0.0};
  // A requested length wins and the transition follows from it; otherwise the length follows from
  // the transition. With 80 dB and df = 0.001 that is 72.05 / 0.0238376 + 1, cut to 3023. A df of
  // 0 or less gives a length just over kMaxLength, which setup's length check catches.
  if (requested > 0)
    k.transition = (atten - 7.95) / (requested * 23.837599520683288);
  else
    k.length = df > 0 ? static_cast<int>((atten - 7.95) / (23.837599520683288 * df) + 1.0) : kMaxLength + 1;
  // Beta 0 makes the window flat, as bessel_i0(0) is 1. Testing this range first also means the
  // power below gets a base of at least 4.
  if (atten < 25 || atten > 140)
    k.beta = 0.0;
  else if (atten > 50)
    k.beta = 0.1102 * (atten - 8.7);
  else
    k.beta = 0.5842 * std::pow(atten - 21, 0.4) + 0.07886 * (atten - 21);
  return k;
}

// Kaiser-windowed sinc of length n, cut-off in the middle of the widened transition band,
// normalised to a sum of gain.
std::vector<double> design_prototype(int n, double fcut, double df, double beta, double gain) {
  std::vector<double> h(n);
  const double i0b = bessel_i0(beta);
  const double f = fcut - 0.83 * df;
  // An odd length has a true centre tap, set to 2 pi f, the limit of sin(2 pi f i) / i at i = 0.
  // For n = 1 the loop does not run, so c = 0 is never a divisor.
  if (n % 2) {
    const int c = (n - 1) / 2;
    h[c] = 2.0 * kPi * f;
    for (int i = 1; i <= c; ++i) {
      const double t = static_cast<double>(i) / c;
      // At the outermost tap t is 1; the small constant keeps the root's argument positive there.
      const double w = bessel_i0(beta * std::sqrt(1.0 - t * t + 4e-16)) / i0b;
      const double v = std::sin(2.0 * kPi * f * i) / i * w;
      h[c + i] = h[c - i] = v;
    }
  } else {
    // An even length has no centre tap: the taps sit half a step to either side, so e is never 0.
    const int half = n / 2;
    for (int i = 0; i < half; ++i) {
      const double t = (i + 0.5) / half;
      const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 0.9999999999999996 - t * t))) / i0b;
      const double e = i + 0.5;
      h[half + i] = h[half - 1 - i] = std::sin(2.0 * kPi * f * e) / e * w;
    }
  }
  double sum = 0;
  for (double v : h) sum += v;
  // Dividing by the sum also takes out the constant factor that the sinc terms above leave off. A
  // zero sum leaves the taps unscaled.
  if (sum != 0)
    for (double& v : h) v = gain * v / sum;
  return h;
}

// The partner float of every packed bin pair of the 1024-point real transform: bin rev9(q)
// has its real part at float 2q and its negated imaginary part at float 2 partner(q) + 1.
const int* packed_partners() {
  // Built once, on the first call, and only read afterwards.
  static const struct Table {
    int p[512];
    Table() {
      p[0] = 0;
      p[1] = 1;
      for (int q = 2; q < 512; ++q) {
        // Finds k with 2^k <= q < 2^(k+1); the partner is q mirrored within that range. For q = 5,
        // k is 2 and the partner 12 - 1 - 5 = 6, and 6 leads back to 5. Entry 0 is set by hand
        // because the formula would give 2.
        int k = 0;
        while ((2 << k) <= q) ++k;
        p[q] = 3 * (1 << k) - 1 - q;
      }
    }
  } table;
  return table.p;
}

// acc += a x b, spectra in the packed layout.
void packed_multiply_add(const float* a, const float* b, float* acc) {
  const int* partner = packed_partners();
  // Floats 0 and 1 hold two purely real values, so they multiply separately and the complex loop
  // starts at q = 1.
  acc[0] += a[0] * b[0];
  acc[1] += a[1] * b[1];
  for (int q = 1; q < 512; ++q) {
    const int qp = partner[q];
    // Imaginary parts are stored negated: they are negated on reading and the product's is
    // subtracted on writing, so acc stays in the same layout. The partner table is a permutation,
    // so each remaining float of acc is updated exactly once.
    const float ar = a[2 * q], ai = -a[2 * qp + 1], br = b[2 * q], bi = -b[2 * qp + 1];
    acc[2 * q] += ar * br - ai * bi;
    acc[2 * qp + 1] -= ar * bi + ai * br;
  }
}

// Mode 1's branch (p, j): the prototype taps that link input phase p to output phase j, offset
// so that every branch starts at or after the prototype's first tap.
int direct_offset(int p, int j, int L, int M, int shift) { return j * M - p * L + M * shift; }

// Slices the prototype into L x M branches and stores their spectra, then primes each channel's
// state. shift is the smallest value with M * shift >= (M - 1) * L, which keeps even the lowest
// offset, at p = M - 1 and j = 0, from going negative. For L = 3, M = 2 it is 2 and that offset is
// -3 + 4 = 1.
ErrorRecord* build_direct_bank(Resampler* r, const std::vector<double>& h, double g) {
  const int L = r->L, M = r->M, N = static_cast<int>(h.size());
  const int shift = ((M - 1) * L + M - 1) / M;
  const int len = (N + L * M - 1) / (L * M);
  // Keeps the block length below at 33 frames or more.
  if (len > kFftSize - 32) return RS_ERROR("Filter length exceeds transformation size !");
  PolyphaseFilterBank& b = r->filters;
  b.phases = L;
  b.branches = M;
  b.fft_size = kFftSize;
  // A block of this many frames convolved with len taps gives exactly 1024 values, so the circular
  // convolution does not wrap.
  b.taps = kFftSize - len + 1;
  b.filters.resize(static_cast<size_t>(L) * M);
  for (int p = 0; p < M; ++p)
    for (int j = 0; j < L; ++j) {
      // direct_block reads the bank with the same p * L + j index; change both together.
      FirFilter& f = b.filters[static_cast<size_t>(p) * L + j];
      f.length = len;
      f.coeffs.assign(kFftSize, 0.0f);
      const int o = direct_offset(p, j, L, M, shift);
      for (int k = 0; k < len; ++k) {
        const long long idx = static_cast<long long>(L) * M * k + o;
        // The 1/1024 is folded into the coefficients because direct_block applies no scaling after
        // its inverse transform. Taps past the prototype's end stay 0.
        if (idx < N) f.coeffs[k] = static_cast<float>(g / kFftSize * h[idx]);
      }
      Fft1024RealForward(f.coeffs.data());
    }
  r->branch_length = len;
  // The branches compute the converter's output `shift` frames early; w blocks of leading
  // silence and dropping w L - shift outputs put the first output at the first input instant.
  const int w = (shift + L - 1) / L;
  // For L = 3, M = 2, shift is 2 and w is 1: two silent frames are queued, and of the three
  // outputs they yield one is dropped.
  r->skip = w * L - shift;
  r->direct.resize(r->channels);
  for (DirectState& d : r->direct) {
    d.queue.assign(static_cast<size_t>(w) * M, 0.0f);
    const int tail_length = len > 1 ? len - 1 : 0;
    d.tails.assign(L, BlockBuffer{tail_length, std::vector<float>(tail_length, 0.0f)});
  }
  return nullptr;
}

// Sub-filter j takes taps j, j + P, j + 2P and so on. The tap count is N / P rounded up, the same
// value setup stores as history, and process_polyphase relies on the two being equal.
ErrorRecord* build_polyphase_bank(Resampler* r, const std::vector<double>& h, int P, double g) {
  const int N = static_cast<int>(h.size());
  PolyphaseFilterBank& b = r->filters;
  b.phases = P;
  b.branches = 1;
  b.fft_size = 0;
  b.taps = (N + P - 1) / P;
  b.filters.resize(P);
  for (int j = 0; j < P; ++j) {
    FirFilter& f = b.filters[j];
    f.length = 0;
    for (int k = 0; j + k * P < N; ++k) ++f.length;
    if (f.length < 3) return RS_ERROR("invalid number of filter coefficients");
    // Stored back to front over the full tap count, so that a dot product runs forward over
    // the input ending at the current position.
    f.coeffs.assign(b.taps, 0.0f);
    // Shorter sub-filters get their zero at the oldest sample. With N = 15 and P = 4, sub-filter 3
    // has taps 3, 7 and 11 at indices 3, 2 and 1, and index 0 stays 0.
    for (int k = 0; k < f.length; ++k) f.coeffs[b.taps - 1 - k] = static_cast<float>(g * h[j + k * P]);
  }
  return nullptr;
}

// One gathered block of S frames per input phase (x: S x M frames) through every branch of one
// channel; the finished outputs are appended to the channel's pending outputs, phase-interleaved.
void direct_block(Resampler* r, DirectState& d, const float* x, int S, std::vector<float>& spectra,
                  std::vector<float>& acc) {
  const int L = r->L, M = r->M;
  // The zeros after the S frames are the padding that the linear convolution needs.
  spectra.assign(static_cast<size_t>(M) * kFftSize, 0.0f);
  for (int p = 0; p < M; ++p) {
    float* X = spectra.data() + static_cast<size_t>(p) * kFftSize;
    for (int a = 0; a < S; ++a) X[a] = x[static_cast<size_t>(a) * M + p];
    Fft1024RealForward(X);
  }
  const size_t base = d.pending.size();
  d.pending.resize(base + static_cast<size_t>(S) * L);
  for (int j = 0; j < L; ++j) {
    // The M input phases are summed as spectra, so each output phase needs only one inverse
    // transform.
    acc.assign(kFftSize, 0.0f);
    for (int p = 0; p < M; ++p)
      packed_multiply_add(spectra.data() + static_cast<size_t>(p) * kFftSize,
                          r->filters.filters[static_cast<size_t>(p) * L + j].coeffs.data(), acc.data());
    Fft1024RealInverse(acc.data());
    float* tail = d.tails[j].data.data();
    const int T = d.tails[j].length;
    for (int a = 0; a < S; ++a) d.pending[base + static_cast<size_t>(a) * L + j] = acc[a] + (a < T ? tail[a] : 0.0f);
    // When S is smaller than T, part of the old tail is still due after this block and moves down
    // by S. With S = 2 and T = 5, tail[0] becomes acc[2] + tail[2]. Running upwards is essential,
    // since each step reads an entry not yet overwritten.
    for (int k = 0; k < T; ++k) tail[k] = acc[S + k] + (S + k < T ? tail[S + k] : 0.0f);
  }
}

// Queues input, converts whole groups of M frames and hands out at most out_frames; any surplus
// stays pending for the next block.
int process_direct(Resampler* r, const float* in, float* out, int frames) {
  const int C = r->channels, L = r->L, M = r->M;
  DirectState& d0 = r->direct[0];
  int take = frames;
  if (!r->input_driven) {
    // Take only what the fixed output count needs, so nothing piles up between blocks.
    const long long need_out = r->out_frames - static_cast<long long>(d0.pending.size()) + r->skip;
    // Outputs come L at a time, so the need is rounded up to whole groups and the queued frames
    // are deducted. With L = 2, M = 3, 100 frames wanted, nothing pending or to skip and 3 frames
    // queued, 50 groups need 150 - 3 = 147 new frames.
    const long long blocks = need_out > 0 ? (need_out + L - 1) / L : 0;
    const long long need_in = blocks * M - static_cast<long long>(d0.queue.size());
    take = static_cast<int>(std::clamp<long long>(need_in, 0, frames));
  }
  std::vector<float> spectra, acc;
  for (int ch = 0; ch < C; ++ch) {
    DirectState& d = r->direct[ch];
    const size_t q0 = d.queue.size();
    d.queue.resize(q0 + take);
    for (int i = 0; i < take; ++i) d.queue[q0 + i] = in[static_cast<size_t>(i) * C + ch];
    size_t pos = 0;
    // Takes as many groups as one transform can hold; fewer than M frames are left in the queue
    // for the next call.
    while ((d.queue.size() - pos) / M > 0) {
      const int S = static_cast<int>(std::min<size_t>((d.queue.size() - pos) / M, r->filters.taps));
      direct_block(r, d, d.queue.data() + pos, S, spectra, acc);
      pos += static_cast<size_t>(S) * M;
    }
    d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<long>(pos));
  }
  // The leading outputs that only the start-up silence reaches.
  const int drop = static_cast<int>(std::min<size_t>(r->skip, d0.pending.size()));
  // The channels take equal input and so hold equally many pending frames, which lets channel 0
  // stand for all. If too few are pending, the rest of skip is dropped in later blocks.
  if (drop)
    for (DirectState& d : r->direct) d.pending.erase(d.pending.begin(), d.pending.begin() + drop);
  r->skip -= drop;
  const int emit = static_cast<int>(std::min<size_t>(r->out_frames, r->direct[0].pending.size()));
  for (int ch = 0; ch < C; ++ch) {
    DirectState& d = r->direct[ch];
    for (int n = 0; n < emit; ++n) out[static_cast<size_t>(n) * C + ch] = d.pending[n];
    d.pending.erase(d.pending.begin(), d.pending.begin() + emit);
  }
  r->consumed = take * C;
  return emit * C;
}

// Modes 2 and 3 on the de-interleaved channel buffers: `history` frames of the previous block,
// then `avail` new ones.
int process_polyphase(Resampler* r, float* out, int avail) {
  const int C = r->channels, H = r->history, T = r->filters.taps;
  const int end = H + avail;
  int made = 0;
  if (r->mode_ == 2) {
    PolyphaseState& s = r->poly;
    // d is the buffer index of the newest frame under the filter and f the output phase. The dot
    // product covers the T frames ending at d.
    int d = H + s.carry, f = s.phase;
    while (d < end && made < r->out_frames) {
      const float* c = r->filters.filters[f].coeffs.data();
      for (int ch = 0; ch < C; ++ch)
        out[static_cast<size_t>(made) * C + ch] =
            static_cast<float>(vec_dot_f(c, r->in_buffers[ch].data() + d - T + 1, T));
      ++made;
      d += s.step_int;
      f += s.step_frac;
      // A full turn of the phase moves on one more frame. From 48000 to 44100, L = 147 and M = 160
      // give steps of 1 and 13, so phase 140 becomes 153 - 147 = 6 and d advances by 2.
      if (f >= r->L) {
        f -= r->L;
        ++d;
      }
    }
    s.phase = f;
    // Input-driven blocks are used up whole, and the overshoot past the end is carried into the
    // next. Output-driven blocks consume exactly up to the next position, so the next block starts
    // at its first new frame.
    if (s.input_driven) {
      s.carry = d - end;
      r->consumed_frames = avail;
    } else {
      s.carry = 0;
      r->consumed_frames = d - H;
    }
    return made;
  }
  InterpolatedState& s = r->interp;
  const int P = s.phases;
  int d = H + s.carry, q = s.phase, e = s.frac;
  int last_d = d;
  bool moved = false;
  while (d < end && made < r->out_frames) {
    const float* ct = r->filters.filters[q].coeffs.data();
    const float* cu = r->filters.filters[q > 0 ? q - 1 : P - 1].coeffs.data();
    // Phase 0's lower neighbour is the last phase, one frame earlier. At d = H its window then
    // starts at index 0, which is why the history must hold the full tap count and not one less.
    const int du = q > 0 ? d : d - 1;
    const float w = static_cast<float>(e) / static_cast<float>(s.L);
    for (int ch = 0; ch < C; ++ch) {
      const float* buf = r->in_buffers[ch].data();
      const float t = static_cast<float>(vec_dot_f(ct, buf + d - T + 1, T));
      float v = t;
      if (!s.no_interpolation) {
        const float u = static_cast<float>(vec_dot_f(cu, buf + du - T + 1, T));
        // The fraction runs from the lower phase to phase q: e = 0 gives u alone, and the result
        // nears t as e nears L.
        v = u + w * (t - u);
      }
      out[static_cast<size_t>(made) * C + ch] = v;
    }
    ++made;
    last_d = d;
    e += s.frac_step;
    int t2 = q + s.phase_step_int;
    if (e >= s.L) {
      e -= s.L;
      ++t2;
    }
    // q and the step are both below P, so with the carry t2 is at most 2P - 1 and one subtraction
    // is enough.
    q = t2 >= P ? t2 - P : t2;
    d += s.pos_step + (t2 >= P ? 1 : 0);
    moved = d != last_d;
  }
  s.phase = q;
  s.frac = e;
  if (s.input_driven) {
    s.carry = d - end;
    // Otherwise consumption stops just past the last frame used and the remaining advance goes
    // into carry. If the last output sat at H + 99 and the next belongs at H + 101, 100 frames are
    // consumed and 1 is carried. Either way consumed_frames plus carry equals d - H.
    r->consumed_frames = avail;
  } else if (made == 0 || !moved) {
    s.carry = 0;
    r->consumed_frames = d - H;
  } else {
    r->consumed_frames = last_d + 1 - H;
    s.carry = d - last_d - 1;
  }
  return made;
}

}  // namespace

// Sums the power series of the modified Bessel function I0, whose terms are the squares of (x/2)^k
// / k!, until a term no longer matters to the sum.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  const double half = x / 2.0;
  for (int k = 1; k < 1000; ++k) {
    term *= half / k;
    const double t2 = term * term;
    sum += t2;
    if (t2 < 1e-21 * sum) break;
  }
  return sum;
}

// Euclid's algorithm; gcd(48000, 44100) is 300, which reduces that conversion to 147/160.
int gcd(int a, int b) {
  if (a < b) std::swap(a, b);
  while (b) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

void sinc_table_design(double* table, int count, double cutoff, double beta, int oversampling) {
  if (count <= 0) return;
  const double i0b = bessel_i0(beta);
  // The limit of sin(2 cutoff d) / d at d = 0. With count = 1 the loop is skipped, so count - 1 is
  // never a zero divisor.
  table[0] = 2.0 * cutoff;
  for (int i = 1; i < count; ++i) {
    const double d = kPi * i / oversampling;
    const double e = static_cast<double>(i) / (count - 1);
    table[i] = std::sin(2.0 * cutoff * d) / d * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - e * e))) / i0b;
  }
}

ResamplerParams resampler_params(int in_rate, int out_rate, float attenuation_db, float passband_hz,
                                 float transition_hz, int filter_length, int mode_flags, bool input_driven) {
  ResamplerParams p;
  p.in_rate = in_rate;
  p.out_rate = out_rate;
  const double lower_half = std::min(in_rate, out_rate) / 2.0;
  // A given passband turns bypass off even at equal rates, because the band limit still has to be
  // applied. A passband of 16000 without a transition gets 2656 Hz and a stop edge of 18656,
  // capped at half the lower rate.
  if (passband_hz > 0) {
    p.transition_hz = transition_hz > 0 ? transition_hz : 0.166 * passband_hz;
    p.stop_edge_hz = std::min(passband_hz + p.transition_hz, lower_half);
    p.bypass = 0;
  } else {
    p.bypass = in_rate == out_rate ? 1 : 0;
    p.stop_edge_hz = lower_half;
    p.transition_hz = transition_hz > 0 ? transition_hz : 0.166 * lower_half;
  }
  p.attenuation_db = attenuation_db;
  p.filter_length = filter_length;
  p.mode_flags = mode_flags;
  p.input_driven = input_driven ? 1 : 0;
  return p;
}

int Resampler::create(Resampler** out, int in_rate, int out_rate, int channels, float attenuation_db, float passband_hz,
                      float transition_hz, int filter_length, int* in_block, int* out_block, int mode_flags) {
  if (out) *out = nullptr;
  if (!out || !in_block || !out_block || ((*in_block != 0) == (*out_block != 0))) return 1;
  const ResamplerParams p = resampler_params(in_rate, out_rate, attenuation_db, passband_hz, transition_hz,
                                             filter_length, mode_flags, *in_block != 0);
  ErrorRecord* e = setup(out, p, channels, in_block, out_block);
  if (!e) return 0;
  // Callers of create see only 0 or 1, so the record ends here; setup is the entry point that
  // hands it on.
  error_record_dismiss(e);
  return 1;
}

// Works in a fixed order: check the arguments, reduce the ratio, choose the mode, size and design
// the prototype, then build the bank. *out stays null until everything has succeeded, and each
// failure after the allocation destroys the partial object.
ErrorRecord* Resampler::setup(Resampler** out, const ResamplerParams& prm, int channels, int* in_block,
                              int* out_block) {
  *out = nullptr;
  if (prm.in_rate < 1 || prm.out_rate < 1) return RS_ERROR("Invalid input frequencies !");
  Resampler* r = new (std::nothrow) Resampler;
  if (!r) return RS_ERROR("out of memory !");
  ErrorRecord* err = nullptr;
  try {
    const bool in_driven = prm.input_driven != 0;
    const int fixed = in_driven ? *in_block : *out_block;
    if (channels < 1 || fixed <= 0 || fixed % channels) {
      destroy(r);
      return RS_ERROR(in_driven ? "input block size inconsistent" : "output block size inconsistent");
    }
    r->channels = channels;
    r->in_rate = prm.in_rate;
    r->out_rate = prm.out_rate;
    r->input_driven = prm.input_driven;
    const int g = gcd(prm.in_rate, prm.out_rate);
    const int L = prm.out_rate / g, M = prm.in_rate / g;
    r->L = L;
    r->M = M;
    const int fixed_frames = fixed / channels;
    if (prm.bypass) {
      r->mode_ = 0;
      r->in_frames = r->out_frames = fixed_frames;
      *in_block = *out_block = fixed;
      *out = r;
      return nullptr;
    }
    if (256LL * M < L) {
      destroy(r);
      return RS_ERROR("sampling rate conversion ratio too large !");
    }
    int allow_direct = prm.allow_direct, no_interp = prm.no_interpolation, mode;
    // The direct structure needs L x M branches, so it is kept for products below 64. Otherwise
    // 256 or more output phases call for interpolation between stored ones.
    if (static_cast<long long>(L) * M >= 64) {
      allow_direct = 0;
      mode = L >= 256 ? 3 : 2;
    } else {
      mode = allow_direct ? 1 : 2;
    }
    // The tests run in this order so that a refused mode falls through to the next: with no bits
    // set, mode 1 becomes 2, then 3, then 3 without interpolation.
    if (prm.mode_flags != 7) {
      if (mode == 1 && !(prm.mode_flags & 1)) mode = 2;
      if (mode == 2 && !(prm.mode_flags & 2)) mode = 3;
      if (mode == 3 && !(prm.mode_flags & 4)) no_interp = 1;
    }
    int P = std::min(prm.max_phases, L);
    double fcut = prm.stop_edge_hz / (static_cast<double>(prm.in_rate) * P);
    double df = prm.transition_hz / (static_cast<double>(prm.in_rate) * P);
    KaiserDesign k = kaiser_estimate(prm.attenuation_db, df, prm.filter_length);
    df = k.transition;
    long long N = k.length;
    const long long A = mode == 1 ? static_cast<long long>(L) * M : L;
    // Rounds the length up to whole sub-filters, then makes it odd if asked. 3023 taps at L = 147
    // become 21 * 147 = 3087.
    long long n = (N + A - 1) / A;
    if (mode == 1 && prm.odd_length && n % 2 == 0) ++n;
    N = A * n;
    if (prm.odd_length && N % 2 == 0) ++N;
    if (N > kMaxLength) {
      // Too long a prototype is retried with fewer stored phases, which shortens it for the same
      // width in hertz; from 96000 to 44100, 147 phases become 68. The bank no longer has one
      // phase per output phase, so only mode 3 can use it. A requested filter length is ignored
      // here.
      if (mode == 1 || mode == 2) {
        mode = 3;
        no_interp = 1;
      }
      if (prm.out_rate >= prm.in_rate) {
        destroy(r);
        return RS_ERROR("Filter length too large !");
      }
      P = static_cast<int>(std::lround(static_cast<double>(prm.out_rate) * P / prm.in_rate));
      if (P < 1) P = 1;
      fcut = prm.stop_edge_hz / (static_cast<double>(prm.in_rate) * P);
      df = prm.transition_hz / (static_cast<double>(prm.in_rate) * P);
      k = kaiser_estimate(prm.attenuation_db, df, 0);
      N = k.length;
      if (N % 2 == 0) ++N;
      if (N > kMaxLength) {
        destroy(r);
        return RS_ERROR("Filter length too large !");
      }
    }
    // A very low attenuation can drive the length estimate to zero or below.
    if (N < 1) N = 1;
    const std::vector<double> h = design_prototype(static_cast<int>(N), fcut, df, k.beta, prm.gain);
    // Each sub-filter receives only about a P-th of the prototype's sum, which the factor P makes
    // up for.
    const double gain = prm.gain * P;
    // The prototype's centre, (N - 1) / 2 taps at P phases per input frame, in output frames.
    const long long half = (N - 1) / 2;
    // With 3087 taps, L = 147 and M = 160, half is 1543 and the delay 9 output frames.
    r->delay = P == L ? static_cast<int>(half / M) : static_cast<int>(half * L / (static_cast<long long>(P) * M));
    r->mode_ = mode;
    r->length = static_cast<int>(N);
    // Frames on the side that is not fixed, rounded up. The extra input frame leaves room for the
    // phase left over from the block before.
    auto dependent = [&](long long frames, bool extra) -> long long {
      if (in_driven) return (static_cast<long long>(L) * frames + M - 1) / M;
      return (static_cast<long long>(M) * frames + L - 1) / L + (extra ? 1 : 0);
    };
    if (in_driven) {
      r->in_frames = fixed_frames;
      r->out_frames = static_cast<int>(dependent(fixed_frames, false));
    } else {
      r->out_frames = fixed_frames;
    }
    switch (mode) {
      case 1:
        if (!in_driven) {
          // A block may gather up to one more input block of M frames than the ratio gives.
          r->in_frames = M * ((fixed_frames + L - 1) / L + 1);
        }
        err = build_direct_bank(r, h, gain);
        break;
      case 2:
        r->poly.step_int = M / L;
        r->poly.step_frac = M % L;
        r->poly.input_driven = prm.input_driven;
        r->history = static_cast<int>((N + L - 1) / L);
        if (!in_driven) r->in_frames = static_cast<int>(dependent(fixed_frames, true));
        err = build_polyphase_bank(r, h, L, gain);
        break;
      case 3: {
        InterpolatedState& s = r->interp;
        s.L = L;
        // One output step in units of 1/L of a stored phase, split into frames, phases and
        // fraction. For L = 320, M = 441 and P = 256 it is 112896, giving 1 frame, 96 phases and a
        // fraction of 256.
        s.step = static_cast<long long>(M) * P;
        s.phase_step_int = static_cast<int>((s.step / L) % P);
        s.frac_step = static_cast<int>(s.step % L);
        s.pos_step = static_cast<int>((s.step / L) / P);
        s.no_interpolation = no_interp;
        s.input_driven = prm.input_driven;
        s.phases = P;
        r->history = static_cast<int>((N + P - 1) / P);
        if (!in_driven) r->in_frames = static_cast<int>(dependent(fixed_frames, true));
        err = build_polyphase_bank(r, h, P, gain);
        break;
      }
      default: err = RS_ERROR("Unknown mode !");
    }
    // The zeros act as silence before the first block. Mode 1 keeps its own queues instead.
    if (!err && mode != 1) r->in_buffers.assign(channels, std::vector<float>(r->in_frames + r->history, 0.0f));
    if (!err) {
      *in_block = r->in_frames * channels;
      *out_block = r->out_frames * channels;
    }
  } catch (const std::bad_alloc&) {
    err = RS_ERROR("out of memory !");
  }
  if (err) {
    destroy(r);
    return error_record_trace(__FILE__, __LINE__, "Resampler::setup", err);
  }
  r->last = -1;
  *out = r;
  return nullptr;
}

int Resampler::process(Resampler* r, const float* in, float* out, int n_in) {
  if (!r || n_in <= 0) {
    // The position and consumed_frames stay untouched, so an empty call does not disturb the
    // stream.
    if (r) r->consumed = 0;
    return 0;
  }
  const int C = r->channels;
  if (r->mode_ == 0) {
    std::memcpy(out, in, static_cast<size_t>(n_in) * sizeof(float));
    r->consumed = n_in;
    return n_in;
  }
  // The buffers are sized for in_frames, so a longer input is cut here and consumed tells the
  // caller how much was used.
  const int frames = std::min(n_in / C, r->in_frames);
  if (r->mode_ == 1) return process_direct(r, in, out, frames);
  const int H = r->history;
  const size_t keep = static_cast<size_t>(r->consumed_frames);
  for (int ch = 0; ch < C; ++ch) {
    float* buf = r->in_buffers[ch].data();
    // Moves the H frames before the new position to the front, by the count the last block
    // consumed. The ranges can overlap, hence memmove. New frames then overwrite whatever was left
    // unused, so the caller has to offer those again.
    std::memmove(buf, buf + keep, static_cast<size_t>(H) * sizeof(float));
    for (int i = 0; i < frames; ++i) buf[H + i] = in[static_cast<size_t>(i) * C + ch];
  }
  const int made = process_polyphase(r, out, frames);
  r->consumed = r->consumed_frames * C;
  return made * C;
}

void Resampler::destroy(Resampler* r) { delete r; }

ErrorRecord* resampler_alloc_io(float** in_f, int16_t** in_s, float** out_f, int16_t** out_s, int n_in, int n_out) {
  *in_f = static_cast<float*>(Mp3AlignedCalloc(n_in, 4));
  *in_s = static_cast<int16_t*>(Mp3AlignedCalloc(n_in, 2));
  *out_f = static_cast<float*>(Mp3AlignedCalloc(n_out, 4));
  *out_s = static_cast<int16_t*>(Mp3AlignedCalloc(n_out, 2));
  // All or nothing: if one buffer fails, the others are released and all four pointers cleared.
  if (!*in_f || !*in_s || !*out_f || !*out_s) {
    resampler_free_io(*in_f, *in_s, *out_f, *out_s);
    *in_f = *out_f = nullptr;
    *in_s = *out_s = nullptr;
    return error_record_new(__FILE__, __LINE__, "resampler_alloc_io", "out of memory");
  }
  return nullptr;
}

void resampler_free_io(float* in_f, int16_t* in_s, float* out_f, int16_t* out_s) {
  Mp3EncAlignedRelease(in_f);
  Mp3EncAlignedRelease(in_s);
  Mp3EncAlignedRelease(out_f);
  Mp3EncAlignedRelease(out_s);
}

}  // namespace vtl::mp3
