// Sample-rate converter: changes the rate of interleaved float blocks by the reduced ratio L/M
// with a Kaiser-windowed sinc low-pass, in one of four structures chosen from L and M:
//   0  copy (equal rates, no band limit),
//   1  direct L x M structure: every input phase convolved with every output phase's branch by
//      1024-point fast convolution (overlap-add), for small L x M,
//   2  polyphase filter, one phase per output phase (L phases),
//   3  interpolated polyphase filter: at most 256 stored phases, linear interpolation between
//      neighbouring phases (or the nearest phase).
// Blocks come in one fixed size on one side: the input (input-driven) or the output
// (output-driven); the converter reports the other side's size at set-up.
#pragma once
#include <cstdint>
#include <vector>

#include "errorhnd.h"

namespace vtl::mp3 {

struct ResamplerParams {
  int in_rate = 0, out_rate = 0;
  int max_phases = 256;
  int bypass = 0;
  int odd_length = 1;
  int allow_direct = 1;
  int no_interpolation = 0;
  double stop_edge_hz = 0;
  double attenuation_db = 0;
  double transition_hz = 0;
  double gain = 1.0;
  int filter_length = 0;  // 0: from the Kaiser estimate
  int mode_flags = 0;     // bit 0 allows mode 1, bit 1 mode 2, bit 2 interpolation in mode 3; 7 all
  int input_driven = 0;
};

// One sub-filter: coefficients in time order (coefficient k weighs the sample k places back),
// or, with a transform size, the zero-padded response as a packed 1024-point spectrum.
struct FirFilter {
  int length = 0;
  std::vector<float> coeffs;
};

struct PolyphaseFilterBank {
  int phases = 0;    // P
  int branches = 1;  // 1, or M in mode 1
  int taps = 0;      // per sub-filter; mode 1: the overlap-add block length
  int fft_size = 0;  // 1024 in mode 1, else 0
  std::vector<FirFilter> filters;
};

struct PolyphaseState {
  int step_int = 0, step_frac = 0;
  int phase = 0;
  int carry = 0;
  int input_driven = 0;
};

struct InterpolatedState {
  int L = 0;
  long long step = 0;
  int phase_step_int = 0, frac_step = 0, pos_step = 0;
  int phase = 0, frac = 0;
  int carry = 0;
  int no_interpolation = 0;
  int input_driven = 0;
  int phases = 0;
};

// The overlap tail of one output phase's fast-convolution branches: length floats.
struct BlockBuffer {
  int length = 0;
  std::vector<float> data;
};

// Mode 1, per channel: input frames not yet gathered into a block, the converted frames not yet
// handed out, and per output phase the overlap tail of its branches.
struct DirectState {
  std::vector<float> queue;
  std::vector<float> pending;
  std::vector<BlockBuffer> tails;
};

struct Resampler {
  int channels = 0;
  int in_frames = 0, out_frames = 0;
  int history = 0;
  int out_carry = 0;
  int consumed = 0;  // input samples (all channels) used by the last block
  int delay = 0;     // output samples per channel
  int length = 0;    // the prototype filter's final length
  int last = -1;
  int in_rate = 0, out_rate = 0;
  int mode_ = 0;  // 0 copy, 1 direct, 2 polyphase, 3 interpolated polyphase
  int L = 1, M = 1;
  int input_driven = 0;
  int consumed_frames = 0;  // frames of the last block that the next keeps no history before
  PolyphaseFilterBank filters;
  std::vector<std::vector<float>> in_buffers;
  PolyphaseState poly;
  InterpolatedState interp;
  // Mode 1: the branch count per output phase, the branch responses' reach in frames, the
  // gathered blocks' length, the outputs still to drop at the start and the channel states.
  int branch_length = 0;
  int skip = 0;
  std::vector<DirectState> direct;

  // Exactly one of *in_block and *out_block is non-zero (it fixes the direction); the other is
  // written back. Returns 0 with *out set, else 1.
  static int create(Resampler** out, int in_rate, int out_rate, int channels, float attenuation_db, float passband_hz,
                    float transition_hz, int filter_length, int* in_block, int* out_block, int mode_flags);
  // Null on success, else the error record.
  static ErrorRecord* setup(Resampler** out, const ResamplerParams& params, int channels, int* in_block,
                            int* out_block);
  // Converts one block of n_in interleaved input samples; returns the output samples written and
  // stores the input samples used in consumed.
  static int process(Resampler* r, const float* in, float* out, int n_in);
  static int mode(const Resampler* r) { return r->mode_; }
  static void destroy(Resampler* r);
};

// The parameters create() derives from its arguments (passband and transition 0 = not given).
ResamplerParams resampler_params(int in_rate, int out_rate, float attenuation_db, float passband_hz,
                                 float transition_hz, int filter_length, int mode_flags, bool input_driven);

// The input stage's four block buffers (n_in floats and 16-bit values, n_out of each).
ErrorRecord* resampler_alloc_io(float** in_f, int16_t** in_s, float** out_f, int16_t** out_s, int n_in, int n_out);
void resampler_free_io(float* in_f, int16_t* in_s, float* out_f, int16_t* out_s);

// The right half of a Kaiser-windowed sinc sampled `oversampling` times per unit: count values.
void sinc_table_design(double* table, int count, double cutoff, double beta, int oversampling);
int gcd(int a, int b);
double bessel_i0(double x);

}  // namespace vtl::mp3
