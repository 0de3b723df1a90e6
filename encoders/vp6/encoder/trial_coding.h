// Trial-coding mode decision: every serious candidate of a macroblock is predicted,
// transformed, quantised and priced in bits with the token prices the last coded frame's
// counts gave; its distortion is measured in the transform domain. The lowest rate-distortion
// cost wins, unless a candidate is much better on the cheap estimate and in distortion.
#pragma once
#include <cstdint>

#include "encoder/encoder_internal.h"

namespace vtl::vp6 {

// The block's token price (1/64 bit, raw bits included) added to *cost: its quantised levels
// (natural order) read through the frame's token map, each DC and end of block priced on its
// own, plane group g (0 luma, 1 chroma).
void block_token_cost(const EncoderInstance* e, const int16_t* quantised, int g, uint32_t* cost);

// The predicted DC of block b of the macroblock in column c (in levels, from the records of
// reference ref), times the DC step, taken off the block's first coefficient (in 16 bits, as
// the coding keeps it). Returns the prediction.
int predict_block_dc(EncoderInstance* e, int c, int b, int ref, int16_t* coef);

// The DC records of macroblock column c (the above records of the column, the left records and
// the last DC values): saved before a trial, put back after it.
void save_dc_context(EncoderInstance* e, int c);
void restore_dc_context(EncoderInstance* e, int c);

// Rate (1/64 bit) and distortion (64 x squared pixel error) of a coded candidate.
struct TrialCode {
  uint32_t rate = 0;
  uint32_t distortion = 0;
};

// Trial-codes the macroblock (r, c) with the mode and vectors in its code; leaves the DC records
// as it found them and the ones its blocks left in ModeDcResults[mode].
TrialCode trial_code_macroblock(EncoderInstance* e, int r, int c);

// The trial-coding decision of one macroblock, given its candidates: its choice booked and
// stored as the cheap decision's (the two sums as that takes them), and the DC records its
// winner's trial left put in force for the next macroblock.
MbChoice pick_macroblock_mode(EncoderInstance* e, const FrameTools& t, int r, int c, const MbCandidates& k,
                              uint64_t sums[2]);

// The rate multiplier of the frame: by quantiser index and by the share of new vectors in the
// last analysed frame (a share of ten tenths takes nine's).
uint32_t TrialRateMultiplier(int q, uint32_t vectorRatio);
// The rate divisor by quantiser index.
uint32_t TrialRateDivisor(int q);

}  // namespace vtl::vp6
