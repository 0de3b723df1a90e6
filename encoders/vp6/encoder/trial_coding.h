// Trial-coding mode decision: every serious candidate of a macroblock is predicted,
// transformed, quantised and costed in bits with the token probabilities in force; its
// distortion is measured in the transform domain. The lowest rate-distortion cost wins.
#pragma once
#include <cstdint>

#include "encoder/encoder_internal.h"

namespace vtl::vp6 {

struct TrialTokenCosts {
  uint32_t dc[2][3][12];           // plane group, non-zero neighbour count, token
  uint32_t ac[2][3][6][12];        // plane group, context, band, token (a zero without its run)
  uint32_t acAfterZero[2][6][12];  // a non-zero token right after a zero run (first node implied)
  uint32_t run[2][64];             // zero run of length r, by run group
};

// The DC prediction records one macroblock reads and writes: the two luma and the two chroma
// above records of its column, the four left records and the last DC of each plane and
// reference.
struct DcState {
  DcContext above[4];  // luma left, luma right, U, V
  DcContext left[4];
  int16_t lastDc[3][3];
};

struct TrialContext {
  const EncoderDsp* dsp;
  TrialTokenCosts costs;
  uint8_t invScan[64];   // zigzag index -> coding index
  uint32_t rateMul = 1;  // per 1/64 bit
  int rateDiv = 1;
  int vectorBonus = 0;  // 1/256 bit
};

struct Candidate {
  int mode = 0;
  MotionVector v[4];  // mode 7: per luma block; others: [0]
  uint8_t blockMode[4] = {};
};

struct TrialDecision {
  Candidate cand;
  DcState dc;
};

// The frame's token costs, scan and rate weights for the trial-coding decision, and the DC
// records of the frame's first row.
void BeginTrialCoding(EncoderInstance* e, const EncoderDsp& dsp, TrialContext* tc);
// The DC records the decision of macroblock column c leaves for the next macroblock.
void StoreDcState(EncoderInstance* e, int c, const DcState& d);
// The trial-coding decision of one inter macroblock.
TrialDecision TrialDecide(EncoderInstance* e, const TrialContext& tc, const FrameTools& t, int r, int c,
                          const MbCandidates& k, MbChoice* choice);

}  // namespace vtl::vp6
