// Stereo decisions of two-channel granules: intensity positions and bound, M/S with
// hysteresis, the intensity mix, and narrowing of the stereo image of the subband samples.
//
// Band arrays (en, thr) are indexed by entry in coding order: for long granules entry i is band
// i; for short granules band i of window w is entry 3 i + w. entry_bounds gives the first line
// of every entry (and the end) in the same order.
#pragma once

#include "core_ns.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

// Gains (kL, kR) of intensity position p: version_index 0 (32 kHz and up) has 7 positions,
// the lower sample rates 31 in sign-folded order (0, -1, 1, -2, 2, ...).
void stereo_position_gains(int version_index, int p, float* gain_left, float* gain_right);
int stereo_position_count(int version_index);
// Whether position p is ever coded: at the lower rates only 0..15 without 7, the positions that
// every common decoder reads as positions.
bool stereo_position_usable(int version_index, int p);

// Intensity positions of entries first..end-1 of one granule (long) or one window (short:
// entry 3 i + window) and the bound from which the projection's residual stays masked.
// is_pos_previous holds the previous positions by band; is_pos and the gains and cross terms are
// written by band. Returns the bound (end when no band qualifies). tied_band (-1 for none) is a
// band whose first lines belong to the band below in some decoders' tables: it takes the
// position of the band below, and the bound never separates the two.
int stereo_intensity_positions(int version_index, const float* xr_left, const float* xr_right, const float* en_left,
                               const float* en_right, const float* thr_left, const float* thr_right,
                               const int* entry_bounds, int first, int end, int short_flag, int window, float weight,
                               int* is_pos, const int* is_pos_previous, float* gain_left, float* gain_right,
                               float* cross, int tied_band = -1);

// Converts stored positions between the long layout (22 bands) and the short one (13 bands)
// when the granule kind (0 long, 1 short) changes.
void stereo_convert_positions(int version_index, int previous_kind, int kind, const int* positions_in,
                              int* positions_out);

// M/S decision with hysteresis. ms_previous holds the last computed decision and is updated;
// the decision returned is the new one on a frame's first granule and the first granule's on
// the second. On M/S the lines, energies and thresholds of the entries below is_bound[w] become
// mid/side ones.
int stereo_ms_decide(int n_windows, float* en_left, float* en_right, const float* en_mid, const float* en_side,
                     float* xr_left, float* xr_right, float* thr_left, float* thr_right, int* ms_previous,
                     int granule_index, const int* is_bound, const int* entry_bounds);

// Rewrites entries is_bound[w]..n_sfb_used-1 of every window as one panned signal in the left
// channel (the right one becomes empty), with its energy and threshold.
void stereo_intensity_apply(int version_index, float* en_left, float* en_right, float* xr_left, float* xr_right,
                            float* thr_left, float* thr_right, const float* gain_left, const float* gain_right,
                            const float* cross, const int* is_bound, int n_sfb_used, const int* entry_bounds,
                            int n_windows);

// Narrows the stereo image of n samples: width 1 keeps it, 0 gives mono.
void stereo_narrow(float* left, float* right, float width, int n);

// Control of the narrowing: an attenuation of the side signal in 0.5 dB steps that rises while
// the coder is short of bits and the image is wide, and falls back slowly otherwise.
struct StereoNarrowing {
  float bits_per_granule;  // b: bits per granule and channel
  float fixed_att;         // 0: follow the measures
  float att;               // current attenuation
  float step_up, step_down;
  int enabled;
  float measure;  // smoothed mid-to-side ratio in dB
  float factor;   // 2.4e10 / b^2
};
void stereo_narrowing_init(StereoNarrowing* n, int bit_rate, int sample_rate, int channels);
// One granule: s2 and s1 are the mid and side energies and v the bit demand measure left by the
// last encoded granule. Returns the width to pass to stereo_narrow (1 keeps the image).
float stereo_protection(StereoNarrowing* n, float s1, float s2, float v);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
