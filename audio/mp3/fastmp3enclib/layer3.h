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

// Psychoacoustic results of one channel of one granule, in coding order.
struct GranuleChannel {
  int block_type;
  int nbands;      // entries: 22 long, 39 short (13 bands x 3 windows)
  int bounds[40];  // first line of every entry, and the end
  float xr[576];
  float en[39], thr[39], ff[39], max_abs[39];
  int active[39];  // active-line estimate of each entry
  float pe;
};

struct GranuleAnalysis {
  int valid;
  int count;  // samples per channel the granule really carried
  int ms_used;
  int is_frame;           // the frame codes intensity stereo (mode extension bit 0)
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

// Fixed parameters of the full model for one block length (long: 576 lines, short: 192).
constexpr int kMaxPartitions = 96;
struct PsyConfig {
  int n_partitions, n_partitions_used;
  int partition_bounds[kMaxPartitions + 1];
  int n_sfb, n_sfb_used;
  int sfb_bounds[23];
  int cutoff_line;
  int n_unpred;
  int bark100[kMaxPartitions];
  float rnorm[kMaxPartitions], minval[kMaxPartitions], qthr[kMaxPartitions];
  float tmn, nmt, level_ref;
  float memory_gain, memory_floor;
  // The spreading convolution as a banded matrix: row i weighs partitions spread_first[i] ..
  // spread_first[i] + spread_count[i] - 1 with spread_w[i][0 ..].
  int spread_first[kMaxPartitions], spread_count[kMaxPartitions];
  float spread_w[kMaxPartitions][kMaxPartitions];
  // The 512 FFT bins each partition overlaps (on the FFT's scale of 512 / 576 lines), with the
  // overlapping fraction of each: partition i takes entries fft_start[i] .. fft_start[i+1] - 1
  // of fft_bin and fft_w.
  int fft_start[kMaxPartitions + 1];
  int fft_bin[kMaxPartitions + 512];
  float fft_w[kMaxPartitions + 512];
};

// Per-channel memory of the full model.
struct PsyChannelState {
  float spectrum[3][1024];  // interleaved 512-bin spectra: current, previous, the one before
  float power[3][512];
  int current;  // index of the current spectrum; the others follow in rotation
  int prev_block_type;
  float nb_memory[kMaxPartitions];
  // Energies of twelve 96-sample sub-blocks of the high-passed input (the previous six and the
  // six new ones), the high-pass filter's last input and output, and the transient offsets (dB)
  // they give the noise masking of this granule's long block and of each short window.
  float subblock_energy[12];
  float hp_last_x, hp_last_y;
  float transient_long;
  float transient_short[3];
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
  float spreading[650];
  float fft_window[1024];
  PsyChannelState state[2];
  int channels;
  int sample_rate;
  int lookahead;  // FIFO offset of the block-type decision's samples
  int ms_enabled;
  int cutoff_long, cutoff_short;
  int long_bounds[23], long_count;
  int short_bounds[14], short_count;
  float long_bark[22], short_bark[13];
  float ath_long[22], ath_short[13];
  float snr_long, snr_short;
  InputFifo fifo;
  AnalysisFilterBank* bank[2];
  float* subbands[2];  // 32 x 36 each
  BlockSwitchState* block_switch[2];
  float prev_thr[2][22];
  int prev_kind[2];
  int ms_hold;       // M/S decision of the frame's first granule
  int ms_previous;   // the last computed M/S decision (hysteresis)
  int is_enabled;    // intensity stereo allowed (joint stereo, low bit rates)
  int is_hold;       // intensity decision of the frame's first granule
  int is_prev[22];   // positions of the previous granule (13 short ones after a short granule)
  int is_prev_kind;  // channel 1's previous granule kind: -1 none, 0 long, 1 short
};

// Perceptual entropy of one band: the entropy itself, its part that does not depend on the
// threshold, and the band's effective line count.
struct BandPe {
  double pe, const_part, active;
};
BandPe band_pe(float en, float thr, int active);

int psycho_create(PsychoModel** out, int sample_rate, int bit_rate, int channels, float bandwidth, int joint_stereo);
void psycho_free(PsychoModel* m);
int psycho_delay(const PsychoModel* m);
void psycho_push(PsychoModel* m, const float* frames, int n);
int psycho_analyse_granule(PsychoModel* m, int granule_index, GranuleAnalysis* out, int dual_channel);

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
