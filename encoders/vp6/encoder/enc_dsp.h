// The encoder's own table of signal-processing routines: forward transform, coding quantiser
// and residual forming, in a plain and an SSE2 variant. The SSE2 variants give the plain
// variants' results bit for bit on every input the encoder hands them (residuals within
// -255..255, coefficients from the transform).
#pragma once
#include <cstdint>

#include "encoder/quantizer.h"

namespace vtl::vp6 {

// 64 residuals in natural order (used as scratch and left altered) -> 64 coefficients.
using EncFdctFn = void (*)(int16_t* in, int16_t* out);
// Coding quantiser: natural-order coefficients -> zigzag-order levels. When nonzero is not
// null, nonzero[k] is increased for every zigzag index k whose level is not zero.
using EncQuantizeFn = void (*)(const QuantiserRecord* q, const int16_t* coef, int16_t* out_zigzag, int block,
                               uint32_t* nonzero);
// 8x8 residual = source - 16-bit prediction; returns the sum of absolute residuals.
using EncResidualFn = uint32_t (*)(const uint8_t* src, int pitch, const int16_t* pred, int16_t* resid);
// 8x8 pixels widened to a 16-bit prediction block (pitch 8).
using EncLoadBlockFn = void (*)(const uint8_t* src, int pitch, int16_t* out);

struct EncoderDsp {
  EncFdctFn Fdct;
  EncQuantizeFn Quantize;
  EncResidualFn Residual;
  EncLoadBlockFn LoadBlock;
  bool Sse2;
};

// The set matching the installed codec routines (g_dsp.Sse2), so that one switch selects the
// plain or the SIMD forms of the whole codec.
const EncoderDsp& CurrentEncoderDsp();
const EncoderDsp& PlainEncoderDsp();
const EncoderDsp& Sse2EncoderDsp();

void QuantizeBlockSse2(const QuantiserRecord* q, const int16_t* coef, int16_t* out_zigzag, int block,
                       uint32_t* nonzero);
void ForwardTransformSse2(int16_t* in, int16_t* out);

}  // namespace vtl::vp6
