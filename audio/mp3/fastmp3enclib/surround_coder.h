// Surround coder of the MP3 library: six interleaved channels (L, R, C, LFE, Ls, Rs) become a
// stereo downmix for the Layer III core plus one packet of spatial parameters per MP3 frame
// (level of every channel against L, one inter-channel coherence), carried as ancillary data.
#pragma once
#include <cstdint>

#include "surround.h"

namespace vtl::mp3 {

constexpr int kSurroundMaxBands = 100;  // a partition of more than 99 bands is refused
constexpr int kSurroundChannels = 6;
constexpr int kSurroundSets = 5;        // level-difference sets: R, C, LFE, Ls, Rs against L
constexpr int kSurroundStoreSlots = 5;  // slots per frame (2) plus the slot delay (3)
constexpr int kSurroundBins = 513;
constexpr int kSurroundFft = 1024;
constexpr int kSurroundMaxPayload = 85;  // 89 bytes per frame less the packet header

struct Mp3SurroundConfig {
  int parameterKinds;
  int inputChannels, channels;
  int referenceChannel, lfeChannel;
  int parameterSets;
  int sampleRate;
  int slotsPerFrame, hop, fftLength, windowLength, subHop, windowKind;
  float cldRange;
  int cldLevels, iccLevels;
  float bandWidth;
  int energyCorrection, downmixMode, startBandFrequency, coreDelay;
};

// Quantised parameters of one slot.
struct Mp3SurroundSlot {
  int fine[kSurroundSets][kSurroundMaxBands];    // 0..16, 3 dB steps
  int coarse[kSurroundSets][kSurroundMaxBands];  // 0..8, 6 dB steps
  int icc[kSurroundMaxBands];                    // 0..7
  int active[kSurroundChannels];
};

// The packet bit writer with the per-slot parameter store.
struct Mp3SurroundParamWriter {
  Mp3SurroundWriter bits;
  int bandCount;
  int setCount;
  int cldLevels, iccLevels;
  Mp3SurroundSlot store[kSurroundStoreSlots];
};

struct Mp3SurroundState {
  float* time[kSurroundChannels];  // history + hop samples per channel
  float re[kSurroundChannels][kSurroundBins], im[kSurroundChannels][kSurroundBins];
  float power[kSurroundChannels][kSurroundMaxBands], prevPower[kSurroundChannels][kSurroundMaxBands];
  int active[kSurroundChannels], prevActive[kSurroundChannels];
  // Smoothed auto and cross spectra of the coherence pairs (L, Ls) and (R, Rs).
  float s11[2][kSurroundBins], s22[2][kSurroundBins], cr[2][kSurroundBins], ci[2][kSurroundBins];
  float* overlap[2];  // delayPad + fftLength samples per downmix channel
  // Unquantised parameters of the last slot (dB, 0..1).
  float cld[kSurroundSets][kSurroundMaxBands];
  float icc[kSurroundMaxBands];
};

struct Mp3SurroundCoder {
  Mp3SurroundConfig config;
  // Derived values.
  float smoothing;
  int bins, delayPad, slotDelay, delay, history;
  int bandEnd[kSurroundMaxBands], bandCount;
  int fineBandEnd[kSurroundMaxBands], fineBandCount;
  int fineWeightStart[kSurroundMaxBands], fineWeightLength[kSurroundMaxBands], fineWeightOffset[kSurroundMaxBands];
  float* fineWeights;
  float window[kSurroundFft];
  float cosTable[kSurroundFft], sinTable[kSurroundFft];
  int bitReverse[kSurroundFft];
  int paramBitBudget;
  int payloadLimit;  // bytes; the packet must fit the frame's ancillary room
  Mp3SurroundState* state;
  Mp3SurroundParamWriter* writer;
  int channelMode;
  int configured;
  // What the last frame's packet carried (for diagnosis): 1 when the fine level differences
  // were sent, 0 coarse, -1 when the frame went without parameters.
  int lastFine;
};

int Mp3SurroundAlloc(Mp3SurroundCoder** coder);
// 1 success, 0 failure.
int Mp3SurroundConfigure(Mp3SurroundCoder* coder, int sampleRate, int inputChannels, int outputChannels, int coreDelay,
                         int coreKind);
// Analyses a chunk of whole slots (inputValues / 6 / 576 of them), writes the stereo downmix
// (2 x the samples per channel) and one packet. 1 success, 0 failure.
int Mp3SurroundEncode(Mp3SurroundCoder* coder, const float* input, int inputValues, int sampleRate, int inputChannels,
                      int outputChannels, int coreKind, int coreDelay, uint8_t* packet, int* packetBytes,
                      float* downmix, int* downmixValues);
int Mp3SurroundDelay(const Mp3SurroundCoder* coder);
int Mp3SurroundDestroy(Mp3SurroundCoder** coder);

// The ERB partition: band ends (exclusive bins) for a rate, transform length, width in ERB,
// lowest edge and minimum bins per band. Returns the band count, 0 when over 99 bands.
int Mp3SurroundErbBands(int sampleRate, int fftLength, float widthErb, float lowestHz, int minBins, int* ends);

// Parameter writer and coding.
int Mp3SurroundWriterCreate(Mp3SurroundParamWriter* w, int bandCount, int setCount, int cldLevels, int iccLevels);
int Mp3SurroundQuantise(Mp3SurroundCoder* coder, Mp3SurroundParamWriter* w, const Mp3SurroundState* state, int slot);
// Writes one section for the frame's two slots (store entries 0 and 1). With fineAllowed 0
// the coarse level differences are sent whatever the budget.
void Mp3SurroundCodeKind(Mp3SurroundParamWriter* w, const Mp3SurroundCoder* coder, int kind, int fineAllowed,
                         int* usedFine);
// Moves the store down by the frame's two slots.
void Mp3SurroundStoreAdvance(Mp3SurroundParamWriter* w);
// Writes the whole payload of one frame (header, level differences, coherences, padding) and
// returns its bytes in payload; falls back to coarse level differences, and then to no
// parameters at all (0 bytes), when the payload would exceed `limit` bytes.
int Mp3SurroundFramePayload(Mp3SurroundParamWriter* w, const Mp3SurroundCoder* coder, uint8_t* payload, int limit,
                            int* usedFine);

// Code grids, indexed by the reduced pair (i x (lav + 1) + j). odd: 0 level differences (LAV
// 2, 4, 6, 8), 1 coherences (LAV 1, 3, 5, 7); timePairing 0/1; type: difference type 0/1.
struct Mp3SurroundHuffGrid {
  int lav;
  const uint32_t* codes;
  const uint8_t* lengths;
  uint32_t escapeCode;
  int escapeLength;  // 0: no escape
};
const Mp3SurroundHuffGrid* Mp3SurroundHuffTable(int odd, int timePairing, int type, int lav);
// Reduces a pair for the grid lookup; returns the sign bits (count in *signBits, first one
// most significant).
int Mp3SurroundReducePair(int x, int y, int lav, int* i, int* j, int* signBits);

}  // namespace vtl::mp3
