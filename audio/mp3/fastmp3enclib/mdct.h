// MDCT with window switching, aliasing reduction and the scalefactor-band tables.
#pragma once
#include "core_ns.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

// Long transforms of all 32 subbands (block_type 0, 1, 3) into xr[0..575], scaled by 1/9.
// Any other block_type leaves xr untouched.
int Mp3EncMdctLong(const float* subbands, float* xr, int block_type);
// Short transforms of window w (0..2) of all subbands into out[6 sb + k], scaled by 1/3.
int Mp3EncMdctShort(const float* subbands, float* out, int w);
// As Mp3EncMdctShort into out[0..191], and in the same pass the matching MDST lines
// -(1/3) sum ws[k] p[k] sin(pi/24 (2k + 7)(2i + 1)) into out[192..383].
int Mp3EncMdctShortPair(const float* subbands, float* out, int w);
// One subband's long transform: its 36 samples windowed for block_type (0, 1 or 3), 18
// outputs. The tables must be built (Mp3EncMdctLong does so).
void Mp3EncMdct36(const float* in, int block_type, float* out);
// One subband's 12 windowed inputs of a short window: 6 outputs. The tables must be built.
void Mp3EncMdct12(const float* z, float* out);
// One subband's 12 windowed inputs: 6 MDCT outputs, and 6 MDST outputs 192 floats further on.
void Mp3EncMdct12Pair(const float* in, float* out);
int Mp3EncAliasReduce(float* xr);
void Mp3EncRotatePairs(float* a, float* b, int stride_a, int stride_b, float c, float s, int count);
// Cumulative band boundaries: 22 long bands (ending 576) or 13 short bands (ending 192).
int Mp3EncScalefactorBands(int sample_rate, int block_type, int* bounds, int* count);
// The window of a block type (36 values; short blocks use the first 12).
const float* mdct_window(int block_type);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
