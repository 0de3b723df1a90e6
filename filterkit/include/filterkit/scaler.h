// "PP_S" plane scalers: separable polyphase resampling of one 8-bit plane (or a plane
// of interleaved pixels of up to 4 bytes) with a cubic kernel, 256 phases per direction.
#pragma once

#include <cstdint>

struct Scaler2State;
struct ScalerRoutines;
using PpScalerProcess = void (*)(Scaler2State* state, const uint8_t* src, uint8_t* dst, int32_t src_stride,
                                 int32_t dst_stride);

struct PpScaler {
  char tag[4];  // "PP_S"
  int32_t type;
  PpScalerProcess process;
  Scaler2State* state;
};

using Scaler2Pass = void (*)(Scaler2State* s, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride);

struct Scaler2State {
  int32_t src_w, src_h, dst_w, dst_h;
  int32_t bpp;
  int32_t taps_h, taps_v;
  int32_t* weights_h;  // 256 rows of taps_h weights (unity 32767)
  int32_t* weights_v;  // 256 rows of taps_v weights
  uint8_t* line;       // scratch: one source row or column, with edge padding
  double scale_h, scale_v;
  Scaler2Pass pass;  // scaler2_line_h (row order) or scaler2_line_v (column order)
  // Precomputed per output sample: first source sample covered and phase.
  int32_t* first_h;
  int32_t* phase_h;
  int32_t* first_v;
  int32_t* phase_v;
  int16_t* wide_h;  // weights_h as 16-bit rows padded to a multiple of 8 taps
  int16_t* wide_v;
  int32_t wide_taps_h, wide_taps_v;
  uint8_t* temp;                   // column order: a ring of taps_v horizontally filtered source rows
  int32_t h_step;                  // integer source step of every output sample (one phase), else 0
  int32_t h_plane;                 // length of each de-interleaved phase plane (steps above 2)
  uint8_t* h_planes;               // h_step planes of the line, for the integer-step horizontal pass
  int32_t h_period;                // 1, 2 or 4 when the horizontal phases repeat after so many samples
  int32_t h_period_step;           // and the source advances by this much meanwhile (filters of <= 8 taps)
  int32_t line_pad;                // samples of edge padding in front of the line data
  const ScalerRoutines* routines;  // the line routines chosen at creation (scaler_routines.h)
};

// Results of the pp_scaler_* functions.
constexpr int32_t PP_OK = 0;
constexpr int32_t PP_E_SIZE = -1;
constexpr int32_t PP_E_MEMORY = -2;
constexpr int32_t PP_E_TYPE = -3;
constexpr int32_t PP_E_HANDLE = -4;

int32_t pp_scaler_create(PpScaler** out, int32_t type, int32_t src_w, int32_t src_h, int32_t dst_w, int32_t dst_h,
                         int32_t bpp);
int32_t pp_scaler_destroy(PpScaler** scaler);
int32_t pp_scaler_process(PpScaler* scaler, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride);

// The type-2 engine.
Scaler2State* scaler2_create(int32_t src_w, int32_t src_h, int32_t dst_w, int32_t dst_h, int32_t bpp);
void scaler2_destroy(Scaler2State* state);
void scaler2_process(Scaler2State* state, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride);
void scaler2_line_h(Scaler2State* s, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride);
void scaler2_line_v(Scaler2State* s, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride);

// Filter length for one direction: 4 when enlarging or keeping the size, about four
// taps per unit of the reduction ratio otherwise (even).
int32_t scaler2_taps(int32_t src, int32_t dst);
// The cubic convolution kernel with parameter -1.
double scaler2_kernel(double x);
