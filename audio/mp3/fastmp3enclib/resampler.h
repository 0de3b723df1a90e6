// Sample-rate converter: polyphase windowed-sinc filter for a rational rate ratio, run in
// fixed-output mode on interleaved channels.
#pragma once
#include <cstdint>

#include "errorhnd.h"

namespace mp3 {

struct Mp3Resampler {
  int in_rate, out_rate, channels;
  int up, down;   // reduced ratio: out/in = up/down
  int taps;       // filter taps per phase (even)
  float* coeffs;  // up x taps
  int phase;      // position of the next output within the current input sample, in 1/up
  int consumed;   // input values used by the last call
  int delay;      // output samples per channel
  int in_count, out_count;
};

// Exactly one of *in_count and *out_count is non-zero on entry; the converter fixes the other.
// Returns null on success, else an error record.
ErrorRecord* Mp3ResamplerCreate(Mp3Resampler** out, int in_rate, int out_rate, int channels, float attenuation_db,
                                float passband_hz, float transition_hz, int reserved, int* in_count, int* out_count,
                                int method_mask);
ErrorRecord* Mp3ResamplerAllocBuffers(float** fin, int16_t** sin, float** fout, int16_t** sout, int in_count,
                                      int out_count);
// Fixed-output mode: writes out_count values from the first input values and stores in
// consumed how many it used. Returns the values written.
int Mp3ResamplerProcess(Mp3Resampler* r, const float* in, float* out, int count);
void Mp3ResamplerFree(Mp3Resampler* r);
void Mp3ResamplerFreeBuffers(float* fin, int16_t* sin, float* fout, int16_t* sout);

}  // namespace mp3
