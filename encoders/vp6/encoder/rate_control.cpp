// Rate control: the frame targets from the buffer model, golden-frame refreshes and their
// boost, the key-frame history, the per-index bit model and its corrections, the re-encode
// loop's steps, and the scene-change test.
#include "encoder/encoder_internal.h"
#include "encoder/two_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>

namespace vtl::vp6 {

const uint8_t KeyQBoost[64] = {22, 24, 26, 26, 26, 26, 27, 28, 28, 27, 27, 26, 26, 25, 25, 24, 24, 23, 23, 22, 22, 21,
                               21, 20, 20, 19, 18, 18, 17, 16, 16, 15, 15, 14, 14, 13, 13, 13, 12, 12, 12, 12, 12, 11,
                               11, 11, 10, 9,  8,  7,  7,  6,  5,  4,  3,  2,  1,  1,  0,  0,  0,  0,  0,  0};
const uint8_t GoldenQBoost[64] = {20, 22, 23, 23, 23, 24, 25, 26, 27, 27, 28, 28, 29, 29, 28, 28,
                                  28, 27, 27, 27, 26, 26, 26, 26, 25, 25, 25, 25, 24, 24, 23, 23,
                                  22, 21, 21, 20, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
                                  8,  7,  6,  6,  5,  5,  4,  4,  4,  3,  3,  2,  1,  0,  0,  0};

// Target of an inter frame from the buffer model, and the quality floor that goes with it.
// Above the optimal level the surplus (as a share of all bits sent) raises the target by up
// to half and the floor sits at the running inter average; below it the shortfall lowers the
// target by up to half and the floor falls towards the quality setting as the buffer drains.
double BufferedInterTarget(EncoderInstance* e) {
  const double O = e->OptimalBufferBits, T = e->InterFrameTarget;
  const bool adaptive = e->Set.Mode != 0 && e->Set.AdaptiveMinQ;
  e->MinQIndex = e->QualityQIndex;
  double target = T;
  if (O > 0) {
    const double sent = static_cast<double>(e->TotalBytes) * 8;
    if (e->CappedBufferLevel >= O && e->BufferLevel >= O) {
      if (e->BufferLevel > O && sent > 0) {
        double p = std::clamp(std::floor((e->BufferLevel - O) * 100 / sent), 0.0, 100.0);
        target = T * (std::floor(p / 2) + 100) / 100;
      }
      if (adaptive) e->MinQIndex = e->AvgInterQIndex;
    } else {
      // Streaming (end usage 0) steers by the capped level; local playback (1) only by a
      // plain level below zero.
      const bool streaming = e->Set.EndUsage == 0;
      double p = 0;
      if (streaming && e->CappedBufferLevel < O)
        p = std::floor((O - e->CappedBufferLevel) / (std::floor(O / 100) + 1));
      else if (e->BufferLevel < 0 && sent > 0)
        p = std::floor(-e->BufferLevel * 100 / sent);
      p = std::clamp(p, 0.0, 100.0);
      target = (100 - std::floor(p / 2)) * T / 100;
      if (e->Set.UnderShootPct >= 1 && e->Set.UnderShootPct <= 100) target = target * e->Set.UnderShootPct / 100;
      if (adaptive) {
        const double L = streaming ? std::min(e->CappedBufferLevel, e->BufferLevel) : e->BufferLevel;
        const double q4 = std::floor(O / 4);
        if (L >= O)
          e->MinQIndex = e->AvgInterQIndex;
        else if (L > q4) {
          // The level's place between a quarter and the whole of the optimal level (an optimal
          // level under two bits leaves no room between them: the whole).
          const double span = std::floor(3 * O / 4);
          const double part = span > 0 ? (L - q4) / span : 1.0;
          e->MinQIndex = std::max(e->QualityQIndex,
                                  e->QualityQIndex + static_cast<int>((e->AvgInterQIndex - e->QualityQIndex) * part));
        }
      }
    }
  }
  e->MaxQIndex = std::clamp(64 - e->Set.BestAllowedQ, 1, 63);
  if (e->MinQIndex > e->MaxQIndex) e->MinQIndex = e->MaxQIndex - 1;
  return target;
}

namespace {

// Mode and motion statistics of the last analysed frame, for the golden-frame decisions: the
// share (percent) of macroblocks predicted with a vector the frame already had (no intra, no new
// or split vector), from the decision's mode counts, the share of those that also move, and the
// size and spread (quarter pixels) of every vector the frame coded, from either reference (the
// interval a refresh lasts follows how far the picture moves, whichever picture predicts it).
// The fixed-quantiser variant counts golden macroblocks that sit still as moving and takes its
// shares over the macroblocks analysed.
struct GoldenStatistics {
  uint32_t shareA = 0, shareB = 0;
  uint32_t meanVectorLength = 0, vectorSpread = 0;
  uint64_t varX = 0, varY = 0;
};

GoldenStatistics GatherGoldenStatistics(const EncoderInstance* e, bool fixedQ) {
  const uint32_t* c = e->ModeCounts;
  GoldenStatistics g;
  uint64_t A = e->Mbs.size();
  if (fixedQ) {
    A = 0;
    for (int m = 0; m < 10; ++m) A += c[m];
  }
  if (A > 0) {
    const uint64_t moving = A - std::min<uint64_t>(A, uint64_t{c[7]} + c[2] + c[1]);
    const uint64_t still = uint64_t{c[0]} + (fixedQ ? 0 : c[5]);
    g.shareA = static_cast<uint32_t>(moving * 100 / A);
    g.shareB = static_cast<uint32_t>((moving - std::min(moving, still)) * 100 / A);
  }
  int64_t sx = 0, sy = 0;
  uint64_t ax = 0, ay = 0, sxx = 0, syy = 0, n = 0;
  for (const MacroblockCode& mb : e->Mbs) {
    const int m = std::min<int>(mb.Mode, 9);
    if (m == 0 || m == 1 || m == 5) continue;
    for (int k = 0; k < (m == 7 ? 4 : 1); ++k) {
      const int64_t x = mb.Vectors[k].x, y = mb.Vectors[k].y;
      sx += x, sy += y, ax += std::abs(x), ay += std::abs(y);
      sxx += static_cast<uint64_t>(x * x), syy += static_cast<uint64_t>(y * y);
      ++n;
    }
  }
  if (n > 0) {
    g.meanVectorLength = static_cast<uint32_t>(std::max(ax, ay) / n);
    // n x sum of squares is never below the squared sum; the guard only keeps a damaged count
    // from wrapping.
    auto variance = [n](int64_t sum, uint64_t sumSq) {
      const uint64_t a = static_cast<uint64_t>(sum < 0 ? -sum : sum);
      return (n * sumSq - std::min(n * sumSq, a * a)) / (n * n);
    };
    g.varX = variance(sx, sxx);
    g.varY = variance(sy, syy);
    const uint64_t spread = fixedQ ? g.meanVectorLength + g.varX / 4 + g.varY / 4
                                   : static_cast<uint64_t>(g.meanVectorLength + g.varX / 4.0 + g.varY / 4.0);
    g.vectorSpread = static_cast<uint32_t>(std::min<uint64_t>(spread, 31));
  }
  return g;
}

// Share of target moved onto a golden refresh: the target of a refresh grows by GoldenBoost
// percent of its share, and the frames of the following interval repay it.
double BoostedGoldenTarget(const EncoderInstance* e, double target) {
  const double G = e->GoldenInterval * 100.0;
  const double t = target * G / (G + e->GoldenBoost);
  return t + t * e->GoldenBoost / 100;
}

double RepaidGoldenTarget(const EncoderInstance* e, double target) {
  const double G = e->GoldenInterval * 100.0;
  return target * G / (e->GoldenBoost + G);
}

}  // namespace

// Golden-frame refresh and its bit boost for an inter frame of the given target (with the
// buffer model, when golden frames are allowed, the previous frame was not coded at the
// coarsest indices and the last refresh or key frame lies an interval back). A refresh pays
// off when the recent frames predict well and keep reusing their vectors without moving far:
// the boost grows with how much better than intra the last frame predicted and with the share
// of such macroblocks, shrinks when the golden frame is already in much use, and follows the
// average quantiser. The second pass takes the refresh and boost from its plan.
double GoldenInterTarget(EncoderInstance* e, double target, bool planned, bool* golden) {
  *golden = planned && e->Pass.GoldenPlanned && e->Set.GoldenInterval > 0 && !e->GoldenDisabled;
  if (e->Set.GoldenInterval <= 0 || e->GoldenDisabled || e->OptimalBufferBits <= 0 || e->LastQIndex >= 60 ||
      e->FramesSinceKey < e->GoldenInterval)
    return target;
  const GoldenStatistics g = GatherGoldenStatistics(e, false);
  e->MotionShare = g.shareA;
  e->NewMotionShare = g.shareB;
  e->MeanVectorLength = g.meanVectorLength;
  e->VectorSpread = g.vectorSpread;
  if (planned) {
    if (*golden) return BoostedGoldenTarget(e, target);
    return e->GoldenCountdown > 0 ? RepaidGoldenTarget(e, target) : target;
  }
  if (e->GoldenCountdown > 0) return RepaidGoldenTarget(e, target);
  // The previous frame's errors; a frame without prediction error gains the most.
  const uint64_t ratio = uint64_t{e->LastIntraError} * 100 / std::max<uint32_t>(1, e->LastFrameError);
  const uint64_t boost = std::min<uint64_t>(ratio * g.shareB / 100, INT_MAX / 256);
  e->GoldenBoost = std::max(0, ScaleGoldenBoost(static_cast<int>(boost), e->GoldenUsage / 8, e->AvgQIndex));
  if (g.shareB > 25 && g.meanVectorLength <= 16) {
    *golden = true;
    target = BoostedGoldenTarget(e, target);
    e->GoldenInterval = g.meanVectorLength == 0 ? 8
                                                : static_cast<int>(std::clamp<uint32_t>(48 / g.meanVectorLength, 4, 8));
  }
  return target;
}

// Under a fixed quantiser a golden refresh comes, once the interval since the last one has
// run out, when most macroblocks reuse steady, short vectors.
bool FixedQuantiserGolden(EncoderInstance* e) {
  if (e->Set.GoldenInterval <= 0 || e->GoldenDisabled || e->GoldenCountdown != 0) return false;
  const GoldenStatistics g = GatherGoldenStatistics(e, true);
  e->MeanVectorLength = g.meanVectorLength;
  e->VectorSpread = g.vectorSpread;
  return g.shareA > 50 && g.shareB > 25 && g.meanVectorLength <= 16 && std::max(g.varX, g.varY) <= 36;
}

// After a key frame: the weighted key-frame size and interval of the recent history set the
// budget left for each inter frame. Sizes are weighed in bits throughout (the sums are kept in
// whole bytes, which a frame always is).
void UpdateKeyFrameStats(EncoderInstance* e, double frameBits) {
  const double avgInterval = (static_cast<double>(e->FrameCount) + 1) / static_cast<double>(e->KeyFrameCount);
  const double avgBits = static_cast<double>(e->KeyFrameBytes) * 8 / static_cast<double>(e->KeyFrameCount);
  e->KeyFrameBytes += static_cast<uint64_t>(frameBits) / 8;
  for (int i = 0; i < 4; ++i) {
    e->KeySizeHistory[i] = e->KeySizeHistory[i + 1];
    e->KeyIntervalHistory[i] = e->KeyIntervalHistory[i + 1];
  }
  e->KeySizeHistory[4] = frameBits;
  e->KeyIntervalHistory[4] = std::max(1, e->FramesSinceKey);
  double S = avgBits, I = avgInterval;
  for (int i = 0; i < 5; ++i) {
    S += (i + 1) * e->KeySizeHistory[i];
    I += (i + 1) * static_cast<double>(e->KeyIntervalHistory[i]);  // intervals near INT_MAX come from settings
  }
  S /= 15;
  I = std::max(1.0, I / 15);
  const double fps = e->Set.FrameRate;
  const double k = fps / I;  // key frames per second
  if (e->TargetBandwidth > k * S && fps > k)
    e->InterFrameTarget = (e->TargetBandwidth - k * S) / (fps - k);
  else
    e->InterFrameTarget = 1;
  e->InterFrameTarget = std::max(e->InterFrameTarget, e->AvgFrameBits / 3);
  e->LastKeyBits = frameBits;
}

namespace {

// Frame bits at each quantiser index as a linear function of the frame's prediction error
// (slope, intercept), for key and for inter frames.
struct BitModel {
  double slope, intercept;
};
const BitModel KeyBitModel[64] = {
    {0.00106, 2288.83435},  {0.00111, 2381.24321},  {0.00116, 2484.21594},  {0.0012, 2536.01662},
    {0.00127, 2674.68182},  {0.00136, 2835.12286},  {0.00146, 2946.60819},  {0.00154, 3034.48115},
    {0.00163, 3117.20084},  {0.00172, 3233.89966},  {0.00184, 3407.24634},  {0.00195, 3543.0365},
    {0.0021, 3699.649},     {0.00215, 3793.02049},  {0.0022, 3854.74475},   {0.00224, 3915.99566},
    {0.00227, 3959.82316},  {0.00233, 4204.84699},  {0.00237, 4276.08365},  {0.00242, 4387.12774},
    {0.00246, 4452.87571},  {0.00251, 4578.78112},  {0.00256, 4642.65467},  {0.00261, 4710.56167},
    {0.00267, 4780.30368},  {0.00279, 5030.7157},   {0.00288, 5170.75293},  {0.00303, 5374.83851},
    {0.00315, 5872.91562},  {0.00324, 6002.40178},  {0.00331, 6163.13111},  {0.00341, 6330.88665},
    {0.00356, 6638.13056},  {0.00367, 6813.20389},  {0.00378, 7073.27347},  {0.00391, 7264.41977},
    {0.00401, 7464.35187},  {0.00414, 7686.68885},  {0.00427, 8222.38307},  {0.00442, 8469.27069},
    {0.00459, 8750.44432},  {0.00472, 8961.97754},  {0.00492, 9406.63273},  {0.00513, 9784.70928},
    {0.00531, 10199.58953}, {0.00556, 10786.82064}, {0.00582, 11271.5243},  {0.00606, 11694.10222},
    {0.00631, 12147.95242}, {0.00664, 12808.92178}, {0.00695, 13528.07213}, {0.00732, 14860.00245},
    {0.00779, 15815.03822}, {0.00822, 16685.69714}, {0.00884, 18214.89132}, {0.00972, 20431.29266},
    {0.01063, 22995.0997},  {0.01169, 26309.5945},  {0.01275, 29857.49766}, {0.01436, 37027.81351},
    {0.01637, 49621.40625}, {0.01873, 72068.47846}, {0.0215, 123873.67566}, {0.02488, 208511.43171}};
const BitModel InterBitModel[64] = {
    {0.00115, 445.9889},    {0.00132, 406.83041},   {0.00148, 400.18762},   {0.0016, 363.68569},
    {0.00174, 378.3347},    {0.00199, 377.42412},   {0.00237, 300.00652},   {0.00262, 266.74763},
    {0.0028, 252.69107},    {0.00312, 205.72084},   {0.00351, 183.14721},   {0.00386, 155.88815},
    {0.00432, 95.74501},    {0.00447, 91.53841},    {0.00469, 69.65309},    {0.00481, 80.08054},
    {0.00496, 63.44023},    {0.0052, 110.00485},    {0.00542, 108.04172},   {0.00558, 165.23727},
    {0.00585, 154.1053},    {0.006, 176.84087},     {0.00621, 169.06892},   {0.00641, 157.49036},
    {0.00664, 148.93471},   {0.00713, 199.24375},   {0.00752, 210.01239},   {0.00816, 195.86514},
    {0.00883, 352.16439},   {0.0092, 354.5723},     {0.00958, 393.60319},   {0.00999, 420.30206},
    {0.01063, 529.24195},   {0.01118, 538.52879},   {0.0117, 651.23813},    {0.01218, 713.798},
    {0.01263, 788.52303},   {0.01321, 871.46329},   {0.01393, 1078.68114},  {0.01459, 1180.46989},
    {0.01529, 1309.93961},  {0.01597, 1366.39052},  {0.01677, 1627.17452},  {0.01762, 1826.38865},
    {0.01859, 2010.00287},  {0.01963, 2388.91757},  {0.0207, 2683.3653},    {0.02178, 2875.4906},
    {0.0226, 3178.16923},   {0.02418, 3572.88801},  {0.02531, 4062.37227},  {0.02709, 4921.59728},
    {0.02918, 5592.29649},  {0.03107, 6186.93245},  {0.03372, 7376.13311},  {0.03768, 9534.78915},
    {0.04197, 11906.09757}, {0.04691, 15241.79652}, {0.05157, 18904.29545}, {0.05953, 27091.47553},
    {0.07025, 41522.27709}, {0.08343, 67789.8618},  {0.11547, 124265.9764}, {0.1338, 210301.81305}};

}  // namespace

int TotalBlocks(const EncoderInstance* e) { return std::max(1, (e->FrameWidth / 8) * (e->FrameHeight / 8) * 3 / 2); }

// Bits per 8x8 block at index i for the frame being coded, from its prediction error.
double EstimateBlockBits(const EncoderInstance* e, bool key, bool golden, int i) {
  const double err = e->FrameError;
  if (key) return (KeyBitModel[i].slope * err + KeyBitModel[i].intercept) / TotalBlocks(e) * e->KeyCorrection;
  double b = (InterBitModel[i].slope * err + InterBitModel[i].intercept) / TotalBlocks(e) * e->InterCorrection;
  return golden ? b * e->GoldenCorrection : b;
}

// The index whose estimate lies nearest the target: the first one above it unless the one
// below is closer. Not clamped to the floor and ceiling.
int PickFrameQ(const EncoderInstance* e, bool key, bool golden, double target) {
  const double t = target / TotalBlocks(e);
  double d = 10000;
  for (int i = 0; i < 64; ++i) {
    const double b = EstimateBlockBits(e, key, golden, i);
    if (b > t) return (b - t <= d || i == 0) ? i : i - 1;
    d = t - b;
  }
  return 63;
}

namespace {

// The coefficient bits a frame is expected to take at index i, from the sizes measured before.
double ExpectedSizeAt(const EncoderInstance::SizeAtIndex& m, int i) {
  // Sizes measured in the last three frames count as they are; an index next to one of those
  // takes that size moved by their ratio where a frame in the last six measured it; any other
  // the last size moved by the content's step.
  auto recent = [&](int k) { return k >= 0 && k < 64 && m.seenIn[k] > 0 && m.frames - m.seenIn[k] < 3; };
  auto knownUp = [&](int k) { return k >= 0 && k < 63 && m.upIn[k] > 0 && m.frames - m.upIn[k] < 6; };
  if (recent(i)) return m.seen[i];
  if (recent(i - 1) && knownUp(i - 1)) return m.seen[i - 1] * m.up[i - 1];
  if (recent(i + 1) && knownUp(i)) return m.seen[i + 1] / m.up[i];
  return m.bits * std::pow(m.step, i - m.q);
}

}  // namespace

int IndexFromLastSize(const EncoderInstance::SizeAtIndex& m, double target, double low, double high) {
  const auto expected = [&](int i) { return ExpectedSizeAt(m, i); };
  const double guess = m.q + std::log(target / m.bits) / std::log(m.step);
  // (A target or size of nothing gives no guess: the search starts from the last index.)
  int q = std::isfinite(guess) ? static_cast<int>(std::floor(std::clamp(guess, 0.0, 63.0))) : std::clamp(m.q, 0, 63);
  for (int i = 0; i < 64 && q > 0 && expected(q) > target; ++i) q--;
  for (int i = 0; i < 64 && q < 63 && expected(q + 1) <= target; ++i) q++;
  const double below = expected(q), above = q < 63 ? expected(q + 1) : HUGE_VAL;
  if (below < low && above <= high) return q + 1;
  return above <= 0.9 * high && above / target < target / below ? q + 1 : q;
}

// Corrects the bit model's factor of the frame type after a frame of `bits` against its
// target: by a quarter of the miss, at most 25 percent a step, within 0.1 .. 10.
void UpdateRateCorrection(EncoderInstance* e, bool key, bool golden, double target, int q, double bits) {
  if (target <= 0) return;
  double& f = key ? e->KeyCorrection : (golden ? e->GoldenCorrection : e->InterCorrection);
  const uint64_t r = static_cast<uint64_t>(bits * 100 / target);
  if (r > 101 && q > e->MinQIndex) {
    const uint64_t a = (r - 100) / 4 + 100;
    f = std::min(10.0, a > 125 ? f * 1.25 : f * static_cast<double>(a) / 100);
  } else if (r < 99 && q < e->MaxQIndex) {
    const uint64_t a = 100 - (100 - r) / 4;
    f = std::max(0.1, a < 80 ? f * 0.8 : f * static_cast<double>(a) / 100);
  }
}

// The index a frame's quantiser may take: within the floor and ceiling, and for a key frame
// (outside the second pass, which plans its own) within 20 .. 60.
int FrameIndex(const EncoderInstance* e, bool keyRange, int i) {
  i = std::clamp(i, e->MinQIndex, e->MaxQIndex);
  return keyRange ? std::clamp(i, 20, 60) : i;
}

// One step of the re-encode loop after a pass measured at `bits` on index q: the index of the
// next pass, q itself where the loop ends. A pass over its upper bound lowers the ceiling
// under q and takes the pick for the target (a key frame's: its upper bound), at least
// halfway down to the floor; a pass under its lower bound raises the floor over q and takes
// the pick for the target, at most halfway up to the ceiling. Either miss teaches the model's
// correction. An inter frame with the sizes of its kind (`sizes`) picks by them, anchored at
// the size just measured: on content whose size leaps between neighbouring indices the bit
// model's pick lies indices off, and the loop would step back one index a pass. Others pick by
// the model.
int LoopStep(EncoderInstance* e, bool key, bool golden, bool keyRange, double target, double modeBits, int q,
             double bits, double low, double high, int* qLow, int* qHigh, const EncoderInstance::SizeAtIndex* sizes) {
  // The index the sizes expect nearest the target, from the size this pass measured moved by
  // the content's steps (of the sizes kept, only this frame's count as they are).
  auto fromSizes = [&] {
    EncoderInstance::SizeAtIndex m = *sizes;
    m.q = q;
    m.bits = std::max(1.0, bits - modeBits);
    m.frames = sizes->frames + 3;
    return IndexFromLastSize(m, target - modeBits, low - modeBits, high - modeBits);
  };
  // (A target the mode bits alone use up leaves the sizes nothing to aim at.)
  if (target - modeBits <= 0) sizes = nullptr;
  if (bits > high && q > *qLow) {
    const int mid = (q + *qLow) / 2;
    *qHigh = std::max(0, q - 1);
    UpdateRateCorrection(e, key, golden, target, q, bits);
    const double aim = key ? high : target;
    const int pick = sizes ? fromSizes() : PickFrameQ(e, key, golden, aim - modeBits);
    return FrameIndex(e, keyRange, std::clamp(pick, mid, *qHigh));
  }
  if (bits < low && q < *qHigh) {
    const int mid = (q + *qHigh + 1) / 2;
    *qLow = std::min(63, q + 1);
    UpdateRateCorrection(e, key, golden, target, q, bits);
    const int pick = sizes ? fromSizes() : PickFrameQ(e, key, golden, target - modeBits);
    return FrameIndex(e, keyRange, std::clamp(pick, *qLow, mid));
  }
  return q;
}

int NextKeyIndex(EncoderInstance* e, KeyIndexSearch* k, double target, int q, double bits, double high, int qLow) {
  if (bits > high) {
    if (q <= qLow) return q;
    UpdateRateCorrection(e, true, false, target, q, bits);
    if (q < k->over) {
      k->prevOver = k->over;
      k->prevOverBits = k->overBits;
      k->over = q;
      k->overBits = bits;
    }
  } else {
    if (k->over == 64) return q;
    k->within = std::max(k->within, q);
  }
  if (k->within >= 0) {
    if (k->over <= k->within + 1) return k->within;
    return (k->within + k->over) / 2;
  }
  double step = 1.2;
  if (k->prevOver < 64 && k->prevOverBits > k->overBits)
    step = std::clamp(std::pow(k->prevOverBits / k->overBits, 1.0 / (k->prevOver - k->over)), 1.05, 3.0);
  // (A bound of nothing leaves no index to aim at: the floor.)
  const double n = std::log(k->overBits / high) / std::log(step);
  const int down = std::isfinite(n) ? static_cast<int>(std::ceil(std::clamp(n, 1.0, 64.0))) : 64;
  return std::clamp(k->over - down, qLow, k->over - 1);
}

int FirstIndexForFewestPasses(EncoderInstance* e, bool golden, const EncoderInstance::SizeAtIndex& sizes, int q,
                              double target, double low, double high, int qLow, int qHigh, double modeBits) {
  // Where no index lands within the bounds (the size of some content more than doubles from
  // one index to the next), the loop's steps cost more passes from one side than from the
  // other: a pass under the lower bound goes to the model's pick, which on such content lies
  // indices too fine, and steps back one a pass, where a pass over the upper bound steps back
  // under it at once. Each start's course is run on the expected sizes through the loop's own
  // step; the model's correction is taught as the loop would and put back after.
  double& correction = golden ? e->GoldenCorrection : e->InterCorrection;
  const double kept = correction;
  struct Course {
    int passes;
    double bits;  // of the last pass
  };
  auto run = [&](int c) {
    Course k{0, 0};
    int from = qLow, to = qHigh;
    for (int next = -1; next != c && k.passes < 16; ++k.passes) {
      if (next >= 0) c = next;
      k.bits = ExpectedSizeAt(sizes, c) + modeBits;
      next = LoopStep(e, false, golden, false, target, modeBits, c, k.bits, low, high, &from, &to, &sizes);
    }
    correction = kept;
    return k;
  };
  const auto off = [&](const Course& k) { return std::abs(std::log(std::max(1.0, k.bits) / target)); };
  int best = q;
  Course bestCourse = run(q);
  for (int c = std::max(e->MinQIndex, q - 2); c <= std::min(e->MaxQIndex, q + 2); ++c) {
    if (c == q) continue;
    const Course k = run(c);
    const bool fewer = k.passes < bestCourse.passes;
    const bool nearer = best != q && k.passes == bestCourse.passes && off(k) < off(bestCourse);
    if (fewer || nearer) best = c, bestCourse = k;
  }
  return best;
}

// No inter analysis precedes the inter frame after a key frame: its thresholds start from an
// even spread of best costs rather than from a frame before the key frame (after a scene cut,
// from the choice that measured the new scene against the old one).
void ForgetInterAnalysis(EncoderInstance* e) {
  std::fill(std::begin(e->best_cost_histogram), std::end(e->best_cost_histogram),
            static_cast<uint32_t>(TotalBlocks(e) / 4));
}

// After the first pass of an inter frame: a picture mostly coded intra, far enough from the
// last key frame, whose intra error is not much above its inter error, starts a key frame
// when its errors jump against the previous frame's or intra coding is nearly as cheap.
bool IsSceneChange(const EncoderInstance* e) {
  const uint64_t area = e->Mbs.size();
  if (e->IntraShare <= e->Set.AutoKeyFrameThreshold || e->FramesSinceKey <= e->Set.MinimumDistanceToKeyFrame)
    return false;
  const uint64_t fe = e->FrameError, ie = e->IntraError, lfe = e->LastFrameError, lie = e->LastIntraError;
  if (!(ie < 2 * fe && ie < fe + area * 2000)) return false;
  const uint64_t dfe = fe > lfe ? fe - lfe : lfe - fe, die = ie > lie ? ie - lie : lie - ie;
  return (lfe && dfe * 100 / lfe > 40) || (lie && die * 100 / lie > 40) || 5 * ie < 6 * fe;
}

// Share of the frame's macroblocks the mode decision found better coded intra, in percent of
// two thirds of the frame (so it reaches 150), and the share predicted, 100 minus that.
void UpdateIntraShare(EncoderInstance* e) {
  const int64_t area = static_cast<int64_t>(e->Mbs.size());
  const int64_t count = e->IntraMbCount;
  const int64_t share = area < 2 ? count * 100 : count * 100 / (2 * area / 3);
  e->IntraShare = static_cast<int>(std::min<int64_t>(share, INT_MAX / 2));
  e->PredictedShare = 100 - e->IntraShare;
}

// Intra error measure of the prepared source: the clamped source variance of every macroblock.
// After an inter frame's first pass (analysed) the variances come from the memo that pass
// filled on the same source.
uint32_t MeasureIntraComplexity(EncoderInstance* e, bool analysed) {
  uint64_t sum = 0;
  for (int r = 0; r < e->FrameHeight / 16; ++r)
    for (int c = 0; c < e->FrameWidth / 16; ++c)
      sum += ClampedBlockVariance(analysed ? MemoisedIntraError(e, r, c) : mb_source_variance(e, r, c));
  return static_cast<uint32_t>(std::min<uint64_t>(sum, 0xffffffffu));
}

}  // namespace vtl::vp6
