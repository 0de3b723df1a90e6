// Quantisation inner loops: per-band step demands, scalefactor estimation, band quantiser,
// scalefac_compress choice and the scalefactor bit count.
#pragma once
#include "core_ns.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

constexpr int NOT_CODED = -9999;

void band_step_demands(const float* en, const float* thr, const float* form_factor, const float* max_abs, int nbands,
                       int table_len, int* demand);
// On return demand[] holds the scalefactors (or NOT_CODED).
void estimate_scalefactors(int nbands, int block_type, int* demand, int* gain_offset, int* subblock_gain,
                           int* scalefac_scale, const int* slen_max, int preflag_allowed, int* preflag);
int band_step(int block_type, int entry, int scalefactor, int scalefac_scale, int gain_offset, const int* subblock_gain,
              int preflag);
// Quantises every coded entry with its step; NOT_CODED entries and lines beyond the coded
// bands become 0.
void quantise_granule(int nbands, const int* bounds, const float* xr, int gain_offset, int block_type,
                      const int* subblock_gain, int preflag, int scalefac_scale, const int* scalefac, int* ix);
// The refined estimate: the global step starts below the coarsest demand and every entry gets
// its partition's largest scalefactor (sf_limit), for the scalefactor search of each pass.
void estimate_scalefactors(int nbands, int block_type, int refine, int* demand, int* gain_offset, int* subblock_gain,
                           int* scalefac_scale, const int* slen_max, int preflag_allowed, int* preflag, int* sf_limit,
                           const float* max_abs);
int choose_scalefac_compress(int block_type, const int* scalefac, int* nr_of_sfb, int* slen);
// MPEG-2/2.5 scalefac_compress. For the right channel of an intensity frame (is_right_channel),
// first_is_band gives the first intensity band of each window (one entry for long blocks); the
// choice leaves the top value of every partition free as the "no position" marker.
int choose_scalefac_compress_lsf(int is_right_channel, int block_type, const int* scalefac, int preflag, int* slen,
                                 int* nr_of_sfb, const int* first_is_band, int nbands);
int scalefactor_bits(const int* nr_of_sfb, const int* slen);
// The smallest and largest coded entry of n entries `stride` apart (NOT_CODED skipped; INT_MAX and
// INT_MIN when none is coded).
void band_min_max(const int* v, int n, int stride, int* lo, int* hi);
extern const int kPretab[22];
const float* pow43_table();
// The step factors 2^(-3q/16) (0 from q = 144 on) and 2^(q/4) from tables; q is clamped to
// -128..255.
float quant_step_factor(int q);
// y = |x|^(3/4) as sqrt(|x| sqrt(|x|)), four values at a time where the build allows.
void pow34_abs(const float* x, float* y, int n);
float dequant_step_factor(int q);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
