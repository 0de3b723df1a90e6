// Input stage of the MP3 library: gathers whole frames of input values and converts them to
// the output rate when the rates differ.
#pragma once
#include "resampler.h"

namespace vtl::mp3 {

struct Mp3ResamplerParams {
  float bandwidth;
  float transition;
  float attenuation;
};

struct Mp3ConverterFrontEnd {
  Resampler* resampler;
  float passband, attenuation, transition, gain;
  int methodMask;
  int inputCount, outputCount;
  int leftover;
  float* inputBuf;
  float* outputBuf;
  int16_t* inputBuf16;
  int16_t* outputBuf16;
};

struct Mp3InputStage {
  int inputRate, outputRate, channels;
  int capacity;
  int frameValues;
  int chunk;
  int produced;
  int nominal;
  int kind;  // 0 plain buffer, 11 2:1 converter, 16 general converter
  float* inputPos;
  float* outputBuf;
  float* buffer;
  Mp3ConverterFrontEnd* converter;
  float params[5];
};

int Mp3InputStageCreate(Mp3InputStage** stage, const Mp3ResamplerParams* params, int inputRate, int outputRate,
                        int channels, int frameValues, float** inputPos, int* chunk);
int Mp3InputStageProcess(Mp3InputStage* stage, const float* data, int count, float** output, int* produced,
                         float** inputPos, int* chunk);
int Mp3InputStageDelay(const Mp3InputStage* stage);
int Mp3InputStageDestroy(Mp3InputStage** stage);

}  // namespace vtl::mp3
