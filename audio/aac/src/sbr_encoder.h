// Spectral band replication (HE-AAC) on top of an AAC-LC core that runs at half the input
// rate: the half-rate signal for the core, the analysis of the full-rate input in 64 complex
// bands, the frequency tables and time grid, envelope and noise-floor estimation, and the
// SBR payload of each raw frame, carried in a fill element in front of the frame's END.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace vtl::aac::sbr {

class BitWriter {
 public:
  void Put(uint32_t value, int bits);
  size_t bits() const { return bits_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Copies the first `bits` bits of `from`.
  void Append(const uint8_t* from, size_t bits);
  void Append(const BitWriter& other) { Append(other.bytes_.data(), other.bits_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// Writes `value` with one of the standard's codebooks (the value is limited to its range);
// returns the bits spent. A null writer only counts.
struct Codebook;
int PutCode(BitWriter* w, const Codebook& book, int value);

// Halves the sample rate of one channel: a linear-phase low-pass FIR, every other output kept.
class Decimator {
 public:
  static constexpr int kTaps = 95;
  static constexpr int kDelay = (kTaps - 1) / 2;  // in input samples
  Decimator();
  // `count` input samples (even) give count / 2 outputs.
  void Process(const float* in, int count, float* out);
  void Reset();

 private:
  std::vector<float> history_;  // the last kTaps - 1 inputs
};

// The 64-band complex analysis of the full-rate signal, one time slot per 64 samples.
constexpr int kBands = 64;
constexpr int kSlots = 32;  // per frame of 2048 input samples
constexpr int kFrameSamples = 2048;
using Slot = std::complex<float>[kBands];
// Where a band of a slot sits in an analysis laid out slot after slot.
inline size_t QmfIndex(int slot, int band) { return static_cast<size_t>(slot) * kBands + static_cast<size_t>(band); }

// Full-rate samples of one channel from an absolute sample index on, and the 64-band analysis
// of the 32 slots of a frame (out[slot * 64 + band]); samples outside what is kept count as 0.
struct SampleBuffer {
  std::vector<float> samples;
  int64_t base = 0;
  void Append(const float* in, int count) { samples.insert(samples.end(), in, in + count); }
  // Drops what the analysis of frames from `frame` on no longer needs.
  void KeepFrom(int64_t frame);
  // Whether all the input the analysis of `frame` reads is here.
  bool Holds(int64_t frame) const;
};
// The input sample where time slot 0 of a frame's grid starts.
int64_t FrameOrigin(int64_t frame);
void AnalyseFrame(const SampleBuffer& in, int64_t frame, std::vector<std::complex<float>>* out);

// The frequency bands a header describes, derived by the standard's rules.
struct Layout {
  int start_freq = 0, stop_freq = 0;  // bs_start_freq, bs_stop_freq
  int k0 = 0, k2 = 0;
  std::vector<int> high, low, noise;  // band borders in QMF bands
  int crossover_hz(int rate) const { return k0 * rate / (2 * kBands); }
};

// The layout for a full rate and the bit rate one SBR channel gets; false when the rate has
// none (SBR serves output rates of 16 to 48 kHz).
bool ChooseLayout(int rate, int bits_per_channel, Layout* out);
// The master band table the decoder derives from a header (log scale, 10 bands an octave,
// warped upper region); empty when the header is not valid.
std::vector<int> MasterBands(int k0, int k2);

// A frame's time grid: envelope borders in time slots (two analysis slots each, 16 a frame;
// the first border is where the previous frame ended, the last may reach 3 slots into the
// next frame), the frequency resolution of each envelope, the envelope a transient starts
// (-1 for none) and the frame class with the fields that code it.
struct Grid {
  enum Class { kFixFix = 0, kFixVar = 1, kVarFix = 2, kVarVar = 3 };
  Class frame_class = kFixFix;
  std::vector<int> borders;  // envelopes + 1 values
  std::vector<int> res;      // 1: high resolution
  int transient = -1;        // l_A
  int pointer = 0;           // bs_pointer
  std::vector<int> rel_lead, rel_trail;
  std::vector<int> noise;  // noise-floor borders
  int envelopes() const { return static_cast<int>(borders.size()) - 1; }
};
// Finds the frame class that codes `borders` with a transient starting envelope `transient`
// (-1: none); false when no class can.
bool FitGrid(const std::vector<int>& borders, int transient, Grid* out);

// The low subband the decoder copies into each subband from k0 to k2 (index k - k0), by the
// standard's patch construction over the master table.
std::vector<int> PatchSources(const Layout& layout, int rate);

class ParametricStereo;

class SbrEncoder {
 public:
  // `channels` SBR channels (1 or 2); `ps`: parametric stereo on one SBR channel, fed two
  // input channels. `bit_rate` is the session's whole rate.
  bool Configure(int rate, int channels, int bit_rate, bool ps);
  SbrEncoder();
  ~SbrEncoder();
  // Equal envelopes only, none placed at transients (a reference for measurements).
  void set_fixed_grid(bool fixed) { fixed_grid_ = fixed; }
  // The parametric stereo part, when configured.
  const ParametricStereo* stereo() const { return stereo_.get(); }
  const Layout& layout() const { return layout_; }
  // The bits an SBR frame spends on average, as the rate the core has to leave free.
  int reserved_bit_rate() const;
  // Full-rate input of the SBR channels, in 16-bit sample units; with parametric stereo the
  // mono downmix, and the stereo it comes from through PushStereo.
  void Push(const float* const* planes, int samples);
  void PushStereo(const float* left, const float* right, int samples);
  // The fill element (ID_FIL, its count and the SBR payload) for core frame `frame`: the
  // core frame whose output covers input samples [frame * 2048, frame * 2048 + 2048).
  void WriteFrame(int64_t frame, BitWriter* out);
  // What the last frame written sent for channel `c`: its grid and the bands given a sine.
  const Grid& last_grid(int c) const { return ch_[static_cast<size_t>(c)].grid; }
  const std::vector<bool>& last_sines(int c) const { return ch_[static_cast<size_t>(c)].sines; }

 private:
  struct Channel {
    SampleBuffer in;
    // The analysis of the frame after the one written last, kept when all its input was
    // there; it gives the frame its look-ahead and is the next frame's own analysis.
    std::vector<std::complex<float>> cur, next;
    int64_t next_frame = -1;
    bool have_next = false;
    std::vector<int> prev_env, prev_noise;  // the last envelope and noise floor sent
    int prev_res = 0;                       // the frequency resolution of that envelope
    std::vector<double> history;            // high-band energy of the last analysis slots
    Grid grid;                              // the last frame's
    bool transient_at_trail = false;        // the last frame ended at a transient
    std::vector<bool> sines;                // by high-resolution band
    bool have_prev = false;
  };
  // What one channel sends for a frame.
  struct ChannelFrame {
    Grid grid;
    std::vector<std::vector<int>> env, noise;  // by envelope, by band
    std::vector<int> invf;                     // by noise band
    std::vector<bool> env_dt, noise_dt;        // deltas in time rather than frequency
    std::vector<bool> sines;                   // by high-resolution band; empty: none
  };
  void WriteHeader(BitWriter* w) const;
  Grid PlanGrid(Channel& c, const std::vector<std::complex<float>>& x) const;
  ChannelFrame Estimate(Channel& c, const std::vector<std::complex<float>>& x, bool header);
  std::vector<bool> ChooseSines(Channel& c, const std::vector<std::complex<float>>& x, const Grid& g) const;
  const std::vector<int>& Bands(int res) const { return res ? layout_.high : layout_.low; }
  // The previous envelope `prev` (at resolution `prev_res`) on the bands of resolution `res`,
  // as the decoder adds time deltas to it.
  std::vector<int> OnBands(const std::vector<int>& prev, int prev_res, int res) const;
  static void WriteGrid(const Grid& g, BitWriter* w);
  static void WriteDirections(const ChannelFrame& f, BitWriter* w);
  static void WriteInverseFiltering(const ChannelFrame& f, BitWriter* w);
  static void WriteSines(const ChannelFrame& f, BitWriter* w);
  void WriteEnvelopes(const ChannelFrame& f, const std::vector<int>& before, int before_res, BitWriter* w) const;
  static void WriteNoise(const ChannelFrame& f, const std::vector<int>& before, BitWriter* w);

  int rate_ = 0, channels_ = 1;
  bool ps_ = false;
  bool high_res_ = false;
  bool fixed_grid_ = false;
  Layout layout_;
  std::vector<int> patch_;  // PatchSources of the layout
  std::vector<Channel> ch_;
  int64_t frames_written_ = 0;
  std::unique_ptr<ParametricStereo> stereo_;
};

// Puts `fil` (whole bits) in front of the END element of a raw AAC frame: the last set bit of
// the frame ends END (three set bits), and zero padding follows it. False when the frame
// has no END.
bool InsertBeforeEnd(const uint8_t* frame, int size, const BitWriter& fil, std::vector<uint8_t>* out);

}  // namespace vtl::aac::sbr
