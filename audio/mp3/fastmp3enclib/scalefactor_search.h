// Scalefactor search of the long look-ahead tuning: every quantisation pass tries each band's
// scalefactor one unit either side of its estimate and keeps the one whose quantisation error
// best fits the band's allowed distortion.
#pragma once
#include "core_ns.h"

namespace mp3 {
namespace MP3_CORE_NS {

// Squared error of one band quantised with step exponent q (values into ix, sign following
// xr); pow34 holds |xr|^(3/4). A value of 8192 or more gives FLT_MAX.
float band_error(const float* xr, const float* pow34, int* ix, int n, int q);

// Searches one band's scalefactor from s (at most limit - 1); writes the band's values into ix
// and returns the scalefactor, or NOT_CODED when the band quantises to nothing at any step
// the search may take. scratch holds n values.
int refine_band(const float* xr, const float* pow34, int* ix, int* scratch, int n, float allowed, int block_type,
                int entry, int s, int limit, int scalefac_scale, int gain_offset, const int* subblock_gain,
                int preflag, float peak);

// Quantises every coded entry with the search (allowed distortion thr of the entries with a
// scalefactor, none for the entries past them); scalefac is updated in place, NOT_CODED
// entries and lines past the coded entries become 0.
void quantise_granule_search(int nbands, const int* bounds, const float* xr, const float* thr, const float* max_abs,
                             int gain_offset, int block_type, const int* subblock_gain, int preflag, int scalefac_scale,
                             const int* sf_limit, int* scalefac, int* ix);

}  // namespace MP3_CORE_NS
}  // namespace mp3
