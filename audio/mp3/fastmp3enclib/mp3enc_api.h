// Public interface of the MP3 encoder library: six operations on an opaque handle that turn
// interleaved float PCM into MPEG-1, MPEG-2 or MPEG-2.5 Layer III frames.
#pragma once
#include <cstdint>

#include "mp3core.h"

namespace vtl::mp3 {

struct Mp3EncHandle;

struct Mp3EncInfo {
  float bandwidth;
  int32_t nSampleRate;
  int32_t delay;
  int32_t inputChannels;
  int32_t codedChannels;
  int32_t maxOutputBytes;
};

struct Mp3EncVersion {
  char date[20];
  char version[20];
};

struct Mp3EncConfigRow {
  int32_t channels, minBitRate, maxBitRate, wideRateMin, narrowRateMin, narrowRateMax, wideRateMax, maxBandwidth;
};

Mp3EncVersion Mp3EncGetVersion();
// Results: 0 success; 1 no memory; 2 bad channel count or no configuration row; 3 the input
// stage (or the surround coder) could not be set up. *handle is null after any failure.
int Mp3EncOpen(Mp3EncHandle** handle, int inputRate, int bitRate, int channels, int rateMode);
// Results: 0; 2 the core's set-up failed; 3 the surround coder failed. The handle stays owned
// by the caller, who closes it in every case.
int Mp3EncInit(Mp3EncHandle* handle, int* samplesPerCall);
Mp3EncInfo Mp3EncGetInfo(const Mp3EncHandle* handle);
// sampleCount in/out: values offered / values still unconsumed. A call with sampleCount 0
// flushes; repeat flush calls until one writes no bytes. Never writes more than
// outputCapacity bytes; frames that do not fit are written by later calls. Results: 0; 4 failure.
int Mp3EncEncode(Mp3EncHandle* handle, float* samples, int* sampleCount, int* samplesNext, int outputCapacity,
                 uint8_t* output, int* bytesWritten);
int Mp3EncClose(Mp3EncHandle* handle);

// The configuration table and its lookup (row index, or -1).
const Mp3EncConfigRow* Mp3EncConfigTable(int* rows);
int Mp3EncLookupConfig(int channels, int bitRate);
// The output rate chosen for an input rate (0 when none).
int Mp3EncChooseRate(const Mp3EncConfigRow& row, int inputRate, int rateMode);

// Core selection: which build the next Mp3EncInit uses. 0 automatic (SSE2 when present),
// 1 SSE2, 2 x87-style. Threads of the SSE2 build: 0 automatic (at most 2), 1 or 2.
void Mp3EncSetCoreOverride(int core);
void Mp3EncSetThreads(int threads);
// Core options for tools and tests, applied at Mp3EncInit.
void Mp3EncSetCrc(Mp3EncHandle* handle, int crc);
// Variable bit rate, applied at Mp3EncInit: quality 0..100 alone, or an average rate in bit/s
// (which implies the long look-ahead tuning). The bit rate given to Mp3EncOpen still picks the
// configuration row (output rate and bandwidth). Returns 0, or 1 for a null handle or a quality
// out of range.
int Mp3EncSetVbr(Mp3EncHandle* handle, int quality, int averageBitRate);
// The long look-ahead tuning (longer analysis window with transient offsets, a narrower
// bandwidth derived from the rate, and a scalefactor search in every rate-loop pass), applied
// at Mp3EncInit. An average rate keeps it on. Returns 0, or 1 for a handle already initialised.
int Mp3EncSetLongLookahead(Mp3EncHandle* handle, int on);

// The psychoacoustic model, applied at Mp3EncInit: 1 (the default) the full FFT-based model, 0
// the MDCT-only estimate (shorter analysis look-ahead, less work per granule). Returns 0, or 1
// for a handle already initialised.
int Mp3EncSetFullModel(Mp3EncHandle* handle, int on);

// Two-pass coding for variable bit rate. A first pass (pass 1) encodes as a single pass does
// and keeps the stream's perceptual-entropy statistics; after its last encode call the caller
// takes them with Mp3EncTakeStatistics and hands them to the second pass (pass 2) of the same
// input and settings, which shapes every granule's target from the whole stream's statistics
// instead of those seen so far. The record handed to Mp3EncSetPass belongs to that handle from
// then on (released by its close, taken or not); a record taken from a first pass is the
// caller's until it hands it on or frees it with Mp3EncFreeStatistics. Both are applied at
// Mp3EncInit, which fails (2) when a handed record was kept with other VBR settings.
// Mp3EncSetPass returns 0, or 1 for a bad pass or a handle already initialised.
struct Mp3EncStatistics;
int Mp3EncSetPass(Mp3EncHandle* handle, int pass, Mp3EncStatistics* statistics);
// The statistics of an initialised first pass (null otherwise, or when already taken).
Mp3EncStatistics* Mp3EncTakeStatistics(Mp3EncHandle* handle);
void Mp3EncFreeStatistics(Mp3EncStatistics* statistics);

}  // namespace vtl::mp3
