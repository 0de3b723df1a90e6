// Scalefactor search of the long look-ahead tuning: every quantisation pass tries each band's
// scalefactor one unit either side of its estimate and keeps the one whose quantisation error
// best fits the band's allowed distortion.
#pragma once
#include "core_ns.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

// Squared error of one band quantised with step exponent q (values into ix, sign following
// xr); pow34 holds |xr|^(3/4). A value of 8192 or more gives FLT_MAX.
float band_error(const float* xr, const float* pow34, int* ix, int n, int q);

// Searches one band's scalefactor from s (at most limit - 1); writes the band's values into ix
// and returns the scalefactor, or NOT_CODED when the band quantises to nothing at any step
// the search may take. scratch holds n values.
int refine_band(const float* xr, const float* pow34, int* ix, int* scratch, int n, float allowed, int block_type,
                int entry, int s, int limit, int scalefac_scale, int gain_offset, const int* subblock_gain, int preflag,
                float peak);

// Quantises every coded entry with the search (allowed distortion thr of the entries with a
// scalefactor, none for the entries past them); scalefac is updated in place, NOT_CODED
// entries and lines past the coded entries become 0. With tie_17_18 (long blocks at 24 kHz,
// where decoders place the start of band 18 two lines apart) bands 17 and 18 are searched as
// one and keep one scalefactor, so the lines between decode alike either way. pow34, when given,
// holds |xr|^(3/4) of all 576 lines (a caller that searches one spectrum at several global steps
// computes it once).
void quantise_granule_search(int nbands, const int* bounds, const float* xr, const float* thr, const float* max_abs,
                             int gain_offset, int block_type, const int* subblock_gain, int preflag, int scalefac_scale,
                             const int* sf_limit, int* scalefac, int* ix, bool tie_17_18 = false,
                             const float* pow34 = nullptr);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
