// Dead-zone quantiser of the VP6 encoder.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

struct QuantiserRecord {
  int32_t dc_multiplier = 0;
  int32_t ac_multiplier = 0;
  int32_t dc_rounding = 0;
  int32_t ac_rounding_y = 0;
  int32_t ac_rounding_uv = 0;
  // ac_rounding_y and ac_multiplier in eight 16-bit lanes, as the vector quantiser loads them.
  int16_t ac_rounding_y_x8[8] = {};
  int16_t ac_multiplier_x8[8] = {};
  int32_t dc_zero_bin = 0;
  int32_t ac_zero_bin = 0;
  int32_t zero_bin_boost[64] = {};
  int32_t ac_zero_bin_by_run[64] = {};
  int32_t QIndex = 0;
  int32_t built_q = -1;
};

// A new record, 32-byte aligned, with nothing built; null when memory runs out.
QuantiserRecord* AllocateQuantiserRecord();
// Releases *q (a null record too) and nulls the pointer; returns 0.
int FreeQuantiserRecord(QuantiserRecord** q);
// Rebuilds the tables when QIndex changed since the last build.
void update_quantizer(QuantiserRecord* q);
// Fills every table field of the record from its QIndex.
void build_quantizer_tables(QuantiserRecord* q);
// Quantises 64 natural-order coefficients into 64 levels in zigzag order; block 0-5. When
// nonzero is not null, nonzero[k] is increased for every zigzag index k with a non-zero level.
void QuantizeBlock(const QuantiserRecord* q, const int16_t* coef, int16_t* out_zigzag, int block,
                   uint32_t* nonzero = nullptr);

// The coding quantiser's levels in both orders at once: zigzag (for the writer) and natural
// (for the reconstruction's inverse transform). Returns the mask of zigzag indices whose level
// is not zero and counts into nonzero as QuantizeBlock does. The SSE2 form gives the same
// levels, mask and counts on every coefficient block the forward transform can produce.
uint64_t QuantizeBlockBoth(const QuantiserRecord* q, const int16_t* coef, int16_t* out_zigzag, int16_t* out_natural,
                           int block, uint32_t* nonzero);
uint64_t QuantizeBlockBothSse2(const QuantiserRecord* q, const int16_t* coef, int16_t* out_zigzag, int16_t* out_natural,
                               int block, uint32_t* nonzero);
// The same with AVX2 (only where the processor has it).
uint64_t QuantizeBlockBothAvx2(const QuantiserRecord* q, const int16_t* coef, int16_t* out_zigzag, int16_t* out_natural,
                               int block, uint32_t* nonzero);

}  // namespace vtl::vp6
