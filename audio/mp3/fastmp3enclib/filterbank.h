// Two-channel input FIFO with a mirrored guard, and the 32-band polyphase analysis filter bank.
#pragma once
#include "core_ns.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

struct InputFifo {
  float* storage = nullptr;  // (capacity + guard) frames of two floats
  int read_pos = 0;
  int write_pos = 0;
  int guard = 0;
  int capacity = 0;
};

int Mp3EncFifoCreate(InputFifo* fifo, int lead);
int Mp3EncFifoReset(InputFifo* fifo);
int Mp3EncFifoWrite(InputFifo* fifo, const float* frames, int n);
float* Mp3EncFifoPeek(InputFifo* fifo, int offset, int channel);
int Mp3EncFifoAdvance(InputFifo* fifo, int n);
void Mp3EncFifoFree(InputFifo* fifo);

// The analysis window C[0..511] (the standard's table): the filter-bank prototype with the sign of every
// other 64-sample block reversed.
const float* analysis_window();

// One channel's subband samples, subband-major: 32 subbands of 36 samples, 0..17 the previous
// granule's and 18..35 the current one's. The MDCT's overlap is the first half.
struct SubbandBuffer {
  alignas(16) float samples[32 * 36];
};

struct AnalysisFilterBank {
  float* history;  // 512 samples, newest at index position
  float* window;   // C[0..511]
  float* scratch;  // 64 partial sums
  int position;
};

// The matrixing, in place: y[i] = sum over n of y[n] cos((2i + 1) n pi / 64), i = 0..31.
void Mp3EncDct32(float* y);
// The window in the order the run reads it: with the history kept newest first in one
// contiguous run, that is C itself.
void Mp3EncArrangeWindow(const float* C, float* window);

int Mp3EncFilterBankCreate(AnalysisFilterBank** state);
int Mp3EncFilterBankInit(AnalysisFilterBank* state);
// samples: 576 samples of one channel at a stride of 2 floats; writes subbands[sb*36 + 18 + s].
int Mp3EncFilterBankRun(AnalysisFilterBank* state, const float* samples, float* subbands);
void Mp3EncFilterBankFree(AnalysisFilterBank* state);
void Mp3EncSubbandShift(float* subbands);
void Mp3EncSubbandClear(float* subbands);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
