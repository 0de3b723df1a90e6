/*
 * Turns a block of transform coefficients into zigzag-ordered levels by dead zone, rounding and
 * fixed-point multiplication in place of division. update_quantizer must run after QIndex is set
 * and before a block is quantised, since the block functions only read the record's derived
 * fields. Both walk the same zero run: its length picks the dead zone of the next AC coefficient.
 */
#include "encoder/quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <new>

#include "common/tables.h"

namespace vtl::vp6 {

namespace {

const int16_t kAczbin[64] = {330, 314, 298, 284, 264, 246, 228, 213, 201, 190, 178, 167, 156, 153, 149, 146,
                             144, 141, 138, 135, 132, 130, 127, 124, 121, 115, 110, 104, 99,  96,  94,  90,
                             85,  82,  79,  76,  74,  71,  69,  66,  63,  61,  58,  55,  53,  50,  47,  45,
                             43,  40,  38,  36,  33,  31,  28,  24,  21,  18,  16,  13,  10,  7,   4,   2};
const int16_t kAcround[64] = {48, 56, 64, 70, 78, 82, 86, 88, 91, 92, 94, 94, 99, 103, 102, 100, 99, 97, 95, 93, 91, 89,
                              87, 85, 83, 79, 77, 73, 71, 69, 67, 65, 64, 62, 60, 58,  56,  54,  52, 50, 48, 46, 44, 42,
                              40, 38, 36, 34, 32, 30, 28, 26, 24, 22, 20, 18, 16, 14,  12,  10,  8,  6,  4,  2};
const int16_t kDczbin[64] = {170, 162, 152, 150, 140, 130, 125, 121, 121, 118, 113, 111, 110, 108, 108, 106,
                             105, 96,  93,  87,  86,  83,  83,  83,  83,  78,  78,  78,  66,  66,  63,  63,
                             61,  61,  58,  58,  56,  56,  46,  46,  46,  46,  43,  43,  41,  38,  38,  38,
                             38,  38,  35,  24,  24,  24,  23,  23,  20,  19,  16,  13,  6,   6,   4,   4};
const int16_t kDcround[64] = {20, 28, 38, 40, 44, 46, 50, 50, 51, 57, 59, 61, 62, 64, 66, 67, 67, 62, 63, 64, 64, 62,
                              62, 62, 62, 62, 62, 62, 54, 54, 52, 52, 50, 50, 48, 48, 46, 46, 38, 38, 38, 38, 36, 36,
                              34, 32, 32, 32, 32, 32, 30, 22, 22, 22, 20, 20, 18, 16, 14, 10, 6,  6,  4,  4};

// Widening of the AC dead zone after r dead-zone hits, as a percentage of four AC quantiser steps.
// It must not fall as r grows: the vector forms pick their candidates against the run 0 zone
// alone.
int Boost(int r) {
  if (r == 0) return -8;
  if (r == 1) return 0;
  if (r == 2) return 5;
  if (r <= 7) return 10;
  if (r <= 11) return 15;
  if (r <= 39) return 20;
  if (r <= 55) return 25;
  return 30;
}

}  // namespace

QuantiserRecord* AllocateQuantiserRecord() {
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 700 bytes
  // would become 704.
  void* p = std::aligned_alloc(32, (sizeof(QuantiserRecord) + 31) & ~size_t{31});
  return p ? new (p) QuantiserRecord() : nullptr;
}

int FreeQuantiserRecord(QuantiserRecord** q) {
  if (!q || !*q) return 0;
  (*q)->~QuantiserRecord();
  std::free(*q);
  *q = nullptr;
  return 0;
}

void build_quantizer_tables(QuantiserRecord* q) {
  int i = q->QIndex & 63;
  // 16.16 reciprocal of four quantiser steps: a step of 10 gives 65536 / 40, rounded to 1638.
  q->dc_multiplier = static_cast<int32_t>(std::lround(1.0 / (4.0 * DcQuant[i]) * 65536.0));
  q->ac_multiplier = static_cast<int32_t>(std::lround(1.0 / (4.0 * AcQuant[i]) * 65536.0));
  q->dc_rounding = kDcround[i];
  q->ac_rounding_y = kAcround[i];
  q->ac_rounding_uv = kAcround[i];
  std::fill(std::begin(q->ac_rounding_y_x8), std::end(q->ac_rounding_y_x8), static_cast<int16_t>(q->ac_rounding_y));
  std::fill(std::begin(q->ac_multiplier_x8), std::end(q->ac_multiplier_x8), static_cast<int16_t>(q->ac_multiplier));
  q->dc_zero_bin = kDczbin[i];
  q->ac_zero_bin = kAczbin[i];
  for (int r = 0; r < 64; ++r) {
    // With AcQuant 10, run 0 gives -320 / 100 = -3 and run 12 gives 800 / 100 = 8.
    q->zero_bin_boost[r] = AcQuant[i] * Boost(r) * 4 / 100;
    q->ac_zero_bin_by_run[r] = q->ac_zero_bin + q->zero_bin_boost[r];
  }
}

void update_quantizer(QuantiserRecord* q) {
  // built_q starts at -1, so the first call builds even for QIndex 0.
  if (q->QIndex == q->built_q) return;
  q->built_q = q->QIndex;
  build_quantizer_tables(q);
}

void QuantizeBlock(const QuantiserRecord* q, const int16_t* c, int16_t* out, int block, uint32_t* nonzero) {
  int v = c[0];
  int r;
  if (v >= q->dc_zero_bin) {
    out[0] = static_cast<int16_t>(((v + q->dc_rounding) * q->dc_multiplier) >> 16);
    r = 0;
  } else if (v <= -q->dc_zero_bin) {
    // The magnitude is shifted before negation, so levels truncate toward zero: -98280 >> 16 would
    // give -2, not -1.
    out[0] = static_cast<int16_t>(-(((-v + q->dc_rounding) * q->dc_multiplier) >> 16));
    r = 0;
  } else {
    out[0] = 0;
    // A DC inside its dead zone already counts as a run of one for the first AC coefficient.
    r = 1;
  }
  if (nonzero && out[0]) nonzero[0]++;
  // The vector forms ignore block and use the luma rounding, so they match only while both
  // roundings are equal.
  int R = block < 4 ? q->ac_rounding_y : q->ac_rounding_uv;
  for (int k = 1; k < 64; ++k) {
    int x = c[kZigzag[k]];
    int a = x < 0 ? -x : x;
    if (a < q->ac_zero_bin_by_run[r > 63 ? 63 : r]) {
      out[k] = 0;
      ++r;
    } else {
      int l = ((a + R) * q->ac_multiplier) >> 16;
      out[k] = static_cast<int16_t>(x < 0 ? -l : l);
      // The run restarts even when the level rounds down to 0, as it counts dead-zone hits and not
      // zero levels.
      r = 0;
      if (nonzero && l) nonzero[k]++;
    }
  }
}

uint64_t QuantizeBlockBoth(const QuantiserRecord* q, const int16_t* coef, int16_t* zz, int16_t* nat, int block,
                           uint32_t* nonzero) {
  QuantizeBlock(q, coef, zz, block, nonzero);
  uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) {
    nat[kZigzag[k]] = zz[k];
    // Bit k stands for zigzag index k, not the natural position.
    if (zz[k]) mask |= uint64_t{1} << k;
  }
  return mask;
}

}  // namespace vtl::vp6
