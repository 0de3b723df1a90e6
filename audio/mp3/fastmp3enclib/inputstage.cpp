/*
 * Passes sample blocks on through one shared buffer, or through a resampler that is asked for a
 * fixed number of output values. Create hands out a write position and a chunk size; the caller
 * puts the values there and calls Process, which returns the output with the next position and
 * chunk. With the resampler both can change between calls, because input it did not consume stays
 * at the front of its buffer.
 */
#include "inputstage.h"

#include <cmath>
#include <cstring>

#include "mp3_alloc.h"

namespace vtl::mp3 {

int Mp3InputStageCreate(Mp3InputStage** out, const Mp3ResamplerParams* params, int I, int O, int c, int F,
                        float** inputPos, int* chunk) {
  *out = nullptr;
  *inputPos = nullptr;
  *chunk = 0;
  if (I <= 0 || O <= 0 || c <= 0 || F <= 0) return 1;
  long double ratio = static_cast<long double>(I) / O;
  const int frames = F / c;  // whole frames: a chunk that is not is refused below
  long long R = c * static_cast<long long>(std::floor(ratio * frames + 0.5L));
  int kind;
  // Passing params selects the converter even at equal rates; without params only equal rates are
  // accepted.
  if (params)
    kind = (I == 2 * O) ? 11 : 16;
  else if (I == O)
    kind = 0;
  else
    return 1;
  auto* s = static_cast<Mp3InputStage*>(Mp3AlignedCalloc(1, sizeof(Mp3InputStage)));
  if (!s) return 1;
  if (R % c || F % c) {
    Mp3EncAlignedRelease(s);
    return 1;
  }
  s->inputRate = I;
  s->outputRate = O;
  s->channels = c;
  s->kind = kind;
  // Truncates where R rounds: 48000 to 44100 with F = 1152 and c = 2 gives 576 frames, about
  // 626.94 input frames, so nominal is 1252 while R is 1254. The capacity then leaves room for one
  // more frame, 1254.
  long long nominal = c * static_cast<long long>(ratio * frames);
  if (nominal > R) nominal = R;
  s->nominal = static_cast<int>(nominal);
  s->capacity = s->nominal + c;
  s->frameValues = F;
  if (kind == 0) {
    s->buffer = static_cast<float*>(Mp3AlignedCalloc(F, 4));
    if (!s->buffer) {
      Mp3EncAlignedRelease(s);
      return 1;
    }
    // Input and output are the same memory here, so a block must be used up before the next one is
    // written.
    s->inputPos = s->outputBuf = s->buffer;
    s->chunk = s->produced = F;
  } else {
    s->params[0] = 75.0f;
    s->params[1] = params->bandwidth;
    s->params[2] = params->bandwidth / 10.0f;
    s->params[3] = 1.0f;
    s->params[4] = 0.0f;
    auto* fe = static_cast<Mp3ConverterFrontEnd*>(Mp3AlignedCalloc(1, sizeof(Mp3ConverterFrontEnd)));
    if (!fe) {
      Mp3EncAlignedRelease(s);
      return 1;
    }
    // Stored before the setup so that Mp3InputStageDestroy can reach the front end when a later
    // step fails.
    s->converter = fe;
    fe->passband = s->params[1];
    fe->attenuation = s->params[0];
    fe->transition = s->params[2];
    fe->gain = 1.0f;
    fe->methodMask = kind == 11 ? 1 : 6;
    fe->outputCount = F;
    // Fixed output: one frame per call. The method mask maps onto the converter's structures:
    // 1 allows only the direct structure (the 2:1 case), 6 the polyphase ones.
    ErrorRecord* err = Resampler::setup(
        &fe->resampler, resampler_params(I, O, fe->attenuation, fe->passband, fe->transition, 0, fe->methodMask, false),
        c, &fe->inputCount, &fe->outputCount);
    if (!err)
      err = resampler_alloc_io(&fe->inputBuf, &fe->inputBuf16, &fe->outputBuf, &fe->outputBuf16, fe->inputCount,
                               fe->outputCount);
    if (err) {
      error_record_dismiss(err);
      Mp3InputStageDestroy(&s);
      return 1;
    }
    fe->leftover = 0;
    s->chunk = fe->inputCount - fe->leftover;
    s->inputPos = fe->inputBuf + fe->leftover;
    s->outputBuf = fe->outputBuf;
  }
  *out = s;
  *inputPos = s->inputPos;
  *chunk = s->chunk;
  return 0;
}

int Mp3InputStageProcess(Mp3InputStage* s, const float*, int count, float** output, int* produced, float** inputPos,
                         int* chunk) {
  if (!s) {
    *output = nullptr;
    *produced = 0;
    *inputPos = nullptr;
    *chunk = 0;
    return 1;
  }
  if (s->kind == 0) {
    *output = s->buffer;
    *produced = count;
    *inputPos = s->buffer;
    *chunk = s->frameValues;
    return 0;
  }
  Mp3ConverterFrontEnd* fe = s->converter;
  int made = 0;
  if (count > 0) {
    int total = fe->leftover + count;
    made = Resampler::process(fe->resampler, fe->inputBuf, fe->outputBuf, total);
    int rest = total - fe->resampler->consumed;
    // The unread tail can overlap its destination, hence memmove. With 1254 values held and 1250
    // consumed, 4 move to the front and the next chunk is inputCount - 4.
    if (rest > 0) std::memmove(fe->inputBuf, fe->inputBuf + fe->resampler->consumed, static_cast<size_t>(rest) * 4);
    fe->leftover = rest > 0 ? rest : 0;
  }
  s->produced = made;
  *output = fe->outputBuf;
  *produced = made;
  s->chunk = fe->inputCount - fe->leftover;
  s->inputPos = fe->inputBuf + fe->leftover;
  *inputPos = s->inputPos;
  *chunk = s->chunk;
  return 0;
}

int Mp3InputStageDelay(const Mp3InputStage* s) {
  if (!s || s->kind == 0 || !s->converter || !s->converter->resampler) return 0;
  return s->converter->resampler->delay;
}

int Mp3InputStageDestroy(Mp3InputStage** ps) {
  if (!ps || !*ps) return 0;
  Mp3InputStage* s = *ps;
  if (s->converter) {
    Mp3ConverterFrontEnd* fe = s->converter;
    // These pointers are read from fe, so fe is released after them. The stage's inputPos and
    // outputBuf are only aliases and get no release of their own.
    resampler_free_io(fe->inputBuf, fe->inputBuf16, fe->outputBuf, fe->outputBuf16);
    Resampler::destroy(fe->resampler);
    Mp3EncAlignedRelease(fe);
  }
  Mp3EncAlignedRelease(s->buffer);
  Mp3EncAlignedRelease(s);
  *ps = nullptr;
  return 0;
}

}  // namespace vtl::mp3
