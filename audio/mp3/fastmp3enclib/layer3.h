// Records of the Layer III core shared by the psychoacoustic model, the rate loop, the
// formatter and the frame loop.
#pragma once
#include <cstdint>

#include "bitstream.h"
#include "filterbank.h"
#include "huffman.h"
#include "stereo_decisions.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

// Perceptual entropy of one channel's bands in coding order (long: bands in use; short:
// band-major, window-minor): the log2 energy and active lines of each band, each band's
// entropy, its part that does not depend on the threshold and its effective lines, and their
// sums. A short-block granule starts its sums at 125.
struct PeRecord {
  float log_energy[39];
  int n_active_lines[39];
  float pe_offset;
  float band_pe[40], band_const_part[40], band_active_lines[40];
  float pe, const_part, active_lines;
};

// Psychoacoustic results of one channel of one granule, in coding order.
struct GranuleChannel {
  int block_type;
  int nbands;      // entries: 22 long, 39 short (13 bands x 3 windows)
  int bounds[40];  // first line of every entry, and the end
  alignas(16) float xr[576];
  float en[39], thr[39], ff[39], max_abs[39];
  int active[39];  // active-line estimate of each entry
  float pe;
  PeRecord entropy;
};

struct GranuleAnalysis {
  int valid;
  int count;  // samples per channel the granule really carried
  int ms_used;
  int intensity_used;     // the frame codes intensity stereo (mode extension bit 0)
  int is_bound;           // first long band coded as intensity stereo (n_sfb_used when none)
  int is_pos[22];         // intensity position of each long band from is_bound on
  int is_used;            // long bands below the coded bandwidth
  int is_bound_short[3];  // short granules: first band of each window coded as intensity stereo
  int is_pos_short[39];   // short granules: position of each entry (3 band + window)
  int is_used_short;      // short bands below the coded bandwidth
  int block_flag;
  GranuleChannel ch[2];
  float pe_total;
  int anc_count;
  uint8_t anc[256];
  int marker;  // the frame carries the 10-byte marker ahead of its ancillary bytes
  // Narrowing measures of the granule last encoded from this record (mid and side energies and
  // the bit demand), read when the record is analysed next.
  float narrow_mid, narrow_side, narrow_demand;
};

struct GranuleChannelInfo {
  int part2_3_length;
  int gain_offset;  // global_gain - 150
  int scalefac_compress;
  int block_type;
  int subblock_gain[3];
  int preflag;
  int scalefac_scale;
  int slen[4], nr_of_sfb[4];
  int scalefac[39];
  int nbands;
  int bounds[40];
  HuffmanInfo huff;
  int ix[576];
};

struct GranuleQuant {
  int total_bits;
  int bits[2];
  GranuleChannelInfo ch[2];
};

// Fixed parameters of the model for one block length (long: 576 lines, short: 192), built once
// by PsyConfig::setup. With the full model every scalefactor band splits into partitions; the
// MDCT-only estimate takes the bands themselves.
constexpr int kMaxPartitions = 96;
enum PsyBlockKind { kPsyLong = 0, kPsyShort = 1 };
struct PsyConfig {
  int n_partitions, n_partitions_used;
  int partition_bounds[kMaxPartitions + 1];
  int n_sfb, n_sfb_used;
  int sfb_bounds[23];
  int n_windows;      // 1 long, 3 short
  int version_index;  // 0: 32000 Hz and more, 1: 16000 to 31999 Hz, 2: below
  int ms_energies_enabled;
  int is_enabled;
  float is_balance_weight;
  int is_first_sfb;
  int n_unpred;
  float unpred_default;
  const float* spreading;  // the shared 650-value spreading table
  alignas(16) float rnorm[kMaxPartitions];
  alignas(16) float minval[kMaxPartitions];
  alignas(16) float qthr[kMaxPartitions];
  int bark100[kMaxPartitions];
  int bark_scale;
  float tmn, nmt, level_ref;
  float memory_gain, memory_floor;
  int cutoff_line;
  const float* fft_window;  // long config only
  float simple_scale;       // 10^-2.9, the MDCT-only estimate's masking offset
  int full_model;
  // Slopes of the two-slope spreading toward lower (down) and higher (up) partitions.
  alignas(16) float down_factor[kMaxPartitions];
  alignas(16) float up_factor[kMaxPartitions];
  // The spreading convolution as a banded matrix: row i weighs partitions spread_first[i] ..
  // spread_first[i] + spread_count[i] - 1 with spread_w[i][0 ..].
  int spread_first[kMaxPartitions], spread_count[kMaxPartitions];
  alignas(16) float spread_w[kMaxPartitions][kMaxPartitions];
  // The 512 FFT bins each partition overlaps (on the FFT's scale of 512 / 576 lines), with the
  // overlapping fraction of each: partition i takes entries fft_start[i] .. fft_start[i+1] - 1
  // of fft_bin and fft_w.
  int fft_start[kMaxPartitions + 1];
  int fft_bin[kMaxPartitions + 512];
  float fft_w[kMaxPartitions + 512];

  // Fills cfg for the bit rate (bit/s), sample rate, coded bandwidth and block kind; full_model,
  // ms_energies_enabled and spreading are preset by the caller. Nonzero when the sample rate
  // has no scalefactor-band table.
  static int setup(int bitrate, int sample_rate, float bandwidth_hz, int block_kind, PsyConfig* cfg);
};

// Per-channel memory of the model.
struct PsyChannelState {
  alignas(16) float spectrum[3][1024];  // interleaved 512-bin spectra: current, previous, the one before
  alignas(16) float power[3][512];
  int current;  // index of the current spectrum; the others follow in rotation
  int prev_block_type;
  alignas(16) float nb_memory[kMaxPartitions];
  // Energies of twelve 96-sample sub-blocks of the high-passed input (the previous six and the
  // six new ones), the high-pass filter's last input and output, and the transient offsets (dB)
  // they give the noise masking of this granule's long block and of each short window.
  float subblock_energy[12];
  struct {
    float x, y;
  } hp_state;
  float transient_long;
  float transient_short[3];
  // Mid (channel 0's record) and side (channel 1's) energies of the granule's bands in coding
  // order, from channel 1's analysis.
  float en_ms[40];
};

// Block-type decision of one channel: the attack detector's memory and its verdicts.
struct BlockSwitchState {
  int block_type;              // decided type of the current granule
  int pending_type;            // type the next granule gets unless an attack intervenes: 0, 2 or 3
  int attack;                  // this call found an attack
  int prev_attack;             // attack flag kept for the decay check of the next call
  float prev_energy[3];        // the three 192-sample energies of the previous call
  float energy[3];             // and of this call
  float hp_last_x, hp_last_y;  // memory of the high-pass filter
  // Allocates a zero-filled record (nonzero when the allocation fails); reset clears it.
  static int create(BlockSwitchState** out);
  static int reset(BlockSwitchState* s);
  static void destroy(BlockSwitchState* s);
};

// Psychoacoustic model state.
struct PsychoModel {
  int full_model;    // FFT tonality and partition thresholds; else the MDCT-only estimate
  int narrowing_on;  // two channels with the stereo-image narrowing enabled
  StereoNarrowing narrowing;
  int transform_offset;  // FIFO offset of the filter bank's input
  PsyConfig conf_long, conf_short;
  float* spreading;
  float* fft_window;
  PsyChannelState state[2];
  int channels;
  int sample_rate;
  int lookahead;  // FIFO offset of the block-type decision's samples
  int ms_enabled;
  int cutoff_long, cutoff_short;
  InputFifo fifo;
  AnalysisFilterBank* bank[2];
  SubbandBuffer* subbands[2];
  BlockSwitchState* block_switch[2];
  int ms_hold;           // M/S decision of the frame's first granule
  int ms_previous;       // the last computed M/S decision (hysteresis)
  int is_enabled;        // intensity stereo allowed (joint stereo, low bit rates)
  int intensity_active;  // intensity decision of the frame's first granule
  int is_prev[22];       // positions of the previous granule (13 short ones after a short granule)
  int is_prev_kind;      // channel 1's previous granule kind: -1 none, 0 long, 1 short
};

// The analyses of one channel of one granule (channel 0 before channel 1): masking thresholds
// and band energies into out->ch[ch] from the channel's MDCT spectrum xr (long, or the three
// short windows 192 lines apart), cut at the coded bandwidth. Channel 1's call also gives the
// mid and side band energies when the configuration asks for them.
struct PsyModel {
  static void analyse_long(PsychoModel* m, int ch, const float* xr, int block_type, GranuleAnalysis* out);
  static void analyse_short(PsychoModel* m, int ch, const float* xr, GranuleAnalysis* out);
};

// Perceptual entropy of one band: the entropy itself, its part that does not depend on the
// threshold, and the band's effective line count. log2 is the fast table form.
struct BandPe {
  double pe, const_part, active;
};
BandPe band_pe(float en, float thr, int active);
float psy_fast_log2(float v);

// `full_model` 1 takes the FFT-based model, 0 the MDCT-only estimate.
int psycho_create(PsychoModel** out, int sample_rate, int bit_rate, int channels, float bandwidth, int joint_stereo,
                  int full_model = 1);
// The settings' part of the set-up (psycho_create runs it): 0, or 1 when the rate has no tables.
int psycho_configure(PsychoModel* m, int sample_rate, int bit_rate, int channels, float bandwidth, int joint_stereo);
void psycho_free(PsychoModel* m);
// The subband samples of the granule being analysed (one block per channel), which the stereo
// narrowing works on before the transform.
SubbandBuffer* const* psycho_filterbank_output(PsychoModel* m);
int psycho_delay(const PsychoModel* m);
void psycho_push(PsychoModel* m, const float* frames, int n);
int psycho_analyse_granule(PsychoModel* m, int granule_index, GranuleAnalysis* out, int dual_channel);

// Building blocks of the model.
float* psy_build_spreading_table();  // 650 values, from the library's aligned allocator
float* psy_build_window(int n);      // sin^2 window of n values, likewise
void psy_spread_two_slope(int n, const float* down_factor, const float* up_factor, float* values);
void psy_threshold_memory(float* memory, int n, float gain, float floor, float* nb);
void psy_band_thresholds(const float* nb, const int* partition_bounds, int n, const int* sfb_bounds, int n_bands,
                         float* thr);
void psy_band_energies(const float* xr, const int* sfb_bounds, int n_bands, float* en);
void psy_ms_band_energies(const float* xr_left, const float* xr_right, const int* sfb_bounds, int n_bands,
                          float* en_mid, float* en_side);
// Perceptual entropy of a channel's granule, after the stereo decisions: form factors and
// peaks (returns the number of bands), active lines and log2 energies, then the entropies.
int pe_form_factors(float* form_factor, float* max_abs, const GranuleChannel* granule);
void pe_active_lines(PeRecord* pe, const float* en, const float* thr, const float* form_factor, const int* band_bounds,
                     int n_bands, int block_type);
void pe_band_entropy(PeRecord* pe, const float* en, const float* thr, int n_bands);
// Fourth root of every band's threshold in coding order, for channels first_channel ..
// first_channel + n_channels - 1 of records, into out[channel][band].
void psy_threshold_fourth_roots(float (*out)[39], const GranuleChannel* records, int first_channel, int n_channels);

// Block-type decision: one call per granule and channel on the channel's 576 samples at the
// look-ahead offset (interleaved two-value frames); sets the state's type, pending type and
// attack flags and returns 1. The sync merges two channels' types into one common type unless
// `merge` is clear (one channel: out0 only); returns 1.
int block_type_decide(BlockSwitchState* state, const float* samples);
int block_type_sync(BlockSwitchState* state0, BlockSwitchState* state1, int n_channels, int merge, int* out0,
                    int* out1);

// Sub-block analysis of one channel for the transient offsets: shifts the six newest energies
// to the front and adds six new ones from 576 high-passed samples (interleaved two-value frames).
void psy_subblock_energies(const float* input, PsyChannelState* state);
float transient_offset_long(const float* energies, int block_type);
float transient_offset_short(const float* energies, int window);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
