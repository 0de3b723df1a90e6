// Line routines of the plane scaler (scaler.h), in a plain set, an SSE2 set and an AVX2 set that
// give the same bytes: every form sums 16-bit weights times 8-bit samples exactly in 32 bits, adds
// 16384, shifts right by 15 and clamps to 0..255. A scaler takes the set that the processor's
// features select (filterkit/cpu.h, hence VTL_CPU_MASK and ScopedFeatureMask) when it is created.
#pragma once

#include <cstdint>

struct ScalerRoutines {
  // out[x] = sum over j < taps of w[j] * rows[j][x], for x < n; taps even.
  void (*vertical)(const uint8_t* const* rows, const int16_t* w, int32_t taps, int32_t n, uint8_t* out);
  // out[x] = sum over j < wide of weights[phase[x] * wide + j] * line[first[x] + j], for x < n;
  // wide a multiple of 8 (the weights past a filter's length are 0), so line is read up to
  // first[x] + wide - 1.
  void (*horizontal)(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                     int32_t wide, int32_t n, uint8_t* out);
  // Filters of at most eight taps whose phases repeat: output x = m + period g (m < period)
  // reads sum over j < 8 of weights[phase[m] * 8 + j] * line[first[m] + step g + j], for x < n;
  // period 1, 2 or 4; line is read up to first[m] + step g + 7.
  void (*periodic)(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                   int32_t period, int32_t step, int32_t n, uint8_t* out);
  // Halving with one phase: out[x] = sum over j < taps of w[j] * line[2 x + j], for x < n; taps even.
  void (*halve)(const uint8_t* line, const int16_t* w, int32_t taps, int32_t n, uint8_t* out);
};

// For the vector forms of `periodic`: when the windows of a whole period (period 2 or 4) fit in
// eight samples from the period's first one, so that one load serves every output of the
// period, writes each output's weight row moved to its place in that window into shifted[m]
// (zeros elsewhere) and answers true; false when they do not fit.
bool shared_period_weights(const int32_t* first, const int32_t* phase, const int16_t* weights, int32_t period,
                           int16_t (*shifted)[8]);

const ScalerRoutines& plain_scaler_routines();
// The SSE2 set; null where the build has no SSE2 forms.
const ScalerRoutines* sse2_scaler_routines();
// The AVX2 set (its per-sample horizontal pass is the SSE2 one); null where the build has none.
const ScalerRoutines* avx2_scaler_routines();
// The set the processor's features allow now: AVX2 when reported beside SSE2 (with MMX and
// SSE), else SSE2, else plain.
const ScalerRoutines& selected_scaler_routines();
