// The mode decision of inter frames: its weights by quantiser index, its search gates by
// analysis mode and speed level, the statistics it leaves for the rate control and the
// probability updates (checked against the modes and vectors it actually stored), and the
// frames that may not predict from the previous picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/encoder_internal.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 176, kH = 144, kArea = (kW / 16) * (kH / 16);

struct ModeRun {
  explicit ModeRun(int mode, int speed = 4, int fixedQ = 32, int profileCode = 5) {
    EncoderSettings s;
    s.ProfileCode = profileCode;
    s.Width = kW;
    s.Height = kH;
    s.FrameRate = 30;
    s.Mode = mode;
    s.Speed = speed;
    s.FixedQ = true;  // one coding pass per frame
    s.FixedQIndex = fixedQ;
    s.GoldenInterval = 0;
    s.KeyFrameFrequency = 0;
    s.AutoKeyFrames = false;
    e = CreateEncoderInstance(s);
    if (e && mode == 0) {
      // Nothing is timed without a clock, so the averages stay as set: an analysis average
      // equal to the whole spare time of a frame holds the fastest mode at the level asked for.
      e->speed_level = speed;
      e->analysis_time_average = ((1000000 / 30) * (16 - speed)) >> 4;
    }
    EXPECT_EQ(CreateDecoderInstance(&d, kW, kH), 0);
  }
  ~ModeRun() {
    DestroyEncoderInstance(&e);
    DestroyDecoderInstance(&d);
  }
  // Encodes frame n of the generated sequence; true when our decoder shows the encoder's
  // reconstruction.
  bool Encode(int n) {
    std::vector<uint8_t> f;
    GenerateTestFrame(kW, kH, n, &f);
    const SourcePicture pic{f.data(), f.data() + kW * kH, f.data() + kW * kH * 5 / 4, kW, kW / 2};
    std::vector<uint8_t> out(kW * kH * 2);
    const int bytes = EncodeFrame(e, pic, out.data(), static_cast<int>(out.size()), &info);
    if (bytes <= 0 || DecompressFrame(d, out.data(), static_cast<size_t>(bytes)) != 0) return false;
    const FrameBuffer& r = Reconstruction(e);
    const FrameBuffer& o = d->LastFrame;
    for (int y = 0; y < kH; ++y)
      if (std::memcmp(r.YPlane + y * r.YStride, o.YPlane + y * o.YStride, kW) != 0) return false;
    return true;
  }
  EncoderInstance* e = nullptr;
  DecoderInstance* d = nullptr;
  EncodedFrameInfo info;
};

TEST(ModeDecision, WeightsFollowTheQuantiserIndex) {
  struct Case {
    int q;
    uint32_t lambda, intraBias, fourVectorBias;
  } cases[] = {
      {0, 300, 47, 250},  // the four-vector bias has its own values below index 9
      {8, 140, 35, 140}, {9, 130, 34, 130}, {37, 44, 15, 44}, {62, 2, 0, 2}, {63, 1, 0, 1},
  };
  for (const auto& c : cases) {
    ModeRun run(1, 0, c.q);
    ASSERT_TRUE(run.Encode(0));
    ASSERT_TRUE(run.Encode(1));
    EXPECT_EQ(run.e->mode_cost_weight, c.lambda) << c.q;
    EXPECT_EQ(run.e->intra_bias, c.intraBias << 12) << c.q;
    EXPECT_EQ(run.e->four_vector_bias, c.fourVectorBias << 12) << c.q;
    // The first inter frame follows a frame without analysis: ratio 0, divisor 650.
    EXPECT_EQ(run.e->vector_ratio, 0u);
    EXPECT_EQ(run.e->vector_cost_weight, (c.lambda << 8) / 650) << c.q;
  }
}

// Settings' Mode 0 adapts to the speed level (analysis mode 2), 1 is the default analysis,
// 2 chooses by trial coding.
TEST(ModeDecision, SearchGatesByModeAndSpeedLevel) {
  struct Case {
    int mode, speed;
    uint32_t newVector, golden, exhaustive, block, blockExhaustive;
    bool trial;
  } cases[] = {
      {1, 0, 102400, 102400, 4096000, 204800, kNever, false},
      {2, 0, 102400, 102400, 1228800, 81920, 163840, true},
      {0, 4, 102400, kNever, 4096000, kNever, kNever, false},
      // From level 5 the histogram sets the new-vector and exhaustive thresholds; at 5 the
      // count it must exceed is negative as an unsigned product, so no bin does. After the key
      // frame the histogram is an even spread (a quarter of the block count in every band), so
      // at 12 the first band already passes the count.
      {0, 5, 129u << 17, kNever, 129u << 23, kNever, kNever, false},
      {0, 12, 1u << 17, kNever, kNever, kNever, kNever, false},
  };
  for (const auto& c : cases) {
    ModeRun run(c.mode, c.speed);
    ASSERT_TRUE(run.Encode(0));
    ASSERT_TRUE(run.Encode(1));
    const EncoderInstance* e = run.e;
    const std::string at = "mode " + std::to_string(c.mode) + " speed " + std::to_string(c.speed);
    EXPECT_EQ(e->new_vector_threshold, c.newVector) << at;
    EXPECT_EQ(e->golden_vector_threshold, c.golden) << at;
    EXPECT_EQ(e->exhaustive_threshold, c.exhaustive) << at;
    EXPECT_EQ(e->block_search_threshold, c.block) << at;
    EXPECT_EQ(e->block_exhaustive_threshold, c.blockExhaustive) << at;
    EXPECT_EQ(e->trial_coding, c.trial) << at;
  }
}

// The frame's four-block error measures on the loop-filtered areas only where the loop filter's
// profile is coded and the speed level is at most 8; a faster frame, and any frame of the simple
// profile, measures on the reference as it lies. The level is the fastest mode's (mode 0) alone,
// adapted there; every other mode keeps level 0 whatever the Speed setting, so the advanced
// profile always measures filtered there.
TEST(ModeDecision, FourBlockErrorRoutineFollowsProfileAndSpeedLevel) {
  struct Case {
    int mode, profileCode, speed, level;
    bool filtered;
  } const cases[] = {
      {1, 4, 8, 0, true},  {1, 4, 9, 0, true}, {1, 4, 16, 0, true}, {0, 4, 8, 8, true},  {0, 4, 9, 9, false},
      {2, 4, 12, 0, true}, {2, 4, 0, 0, true}, {3, 4, 16, 0, true}, {1, 5, 4, 0, false}, {0, 5, 4, 4, false},
  };
  for (const Case& c : cases) {
    const std::string at = "mode " + std::to_string(c.mode) + " profile code " + std::to_string(c.profileCode) +
                           " speed " + std::to_string(c.speed);
    ModeRun run(c.mode, c.speed, 32, c.profileCode);
    ASSERT_NE(run.e, nullptr) << at;
    ASSERT_TRUE(run.Encode(0)) << at;
    ASSERT_TRUE(run.Encode(1)) << at;
    EXPECT_EQ(run.e->speed_level, c.level) << at;
    EXPECT_EQ(run.e->FourBlockError, c.filtered ? four_block_error_filtered : four_block_error) << at;
  }
}

// At level 8 the new-vector threshold sits at the band where the last frame's cumulative count
// of best costs passes (rows - 4) x (cols - 4) x 2 / 10 of the bordered grid.
TEST(ModeDecision, HistogramOfTheLastFrameSetsTheFastThresholds) {
  ModeRun run(0, 8);
  ASSERT_TRUE(run.Encode(0));
  for (int n = 1; n < 4; ++n) {
    ASSERT_TRUE(run.Encode(n));
    uint32_t hist[128];
    std::memcpy(hist, run.e->best_cost_histogram, sizeof hist);
    uint32_t total = 0;
    for (uint32_t v : hist) total += v;
    EXPECT_EQ(total, static_cast<uint32_t>(kArea)) << "one count per macroblock";
    const uint32_t need = static_cast<uint32_t>((run.e->MbRowsBordered - 4) * (run.e->MbColsBordered - 4) * 2);
    uint32_t k = 128, cum = 0;
    for (uint32_t i = 0; i < 128; ++i)
      if (10 * (cum += hist[i]) > need) {
        k = i;
        break;
      }
    ASSERT_TRUE(run.Encode(n + 1));
    EXPECT_EQ(run.e->new_vector_threshold, (k + 1) << 17) << "frame " << n + 1;
    EXPECT_EQ(run.e->exhaustive_threshold, (k + 1) << 23) << "frame " << n + 1;
  }
}

// The statistics agree with the modes and vectors stored for the writer, in every mode.
TEST(ModeDecision, StatisticsMatchTheStoredModes) {
  for (int mode : {0, 1, 2}) {
    ModeRun run(mode, mode == 0 ? 4 : 0, 40);
    ASSERT_TRUE(run.Encode(0));
    uint32_t lastNew = 0, lastCoded = 0;
    bool sawMotion = false;
    for (int n = 1; n < 6; ++n) {
      ASSERT_TRUE(run.Encode(n)) << "mode " << mode << " frame " << n;
      const EncoderInstance* e = run.e;
      const std::string at = "mode " + std::to_string(mode) + " frame " + std::to_string(n);
      if (n > 1) {
        EXPECT_EQ(e->vector_ratio, lastCoded ? 10 * lastNew / lastCoded : 0) << at;
      }
      uint32_t modes[10] = {}, newBlocks = 0, vectors = 0;
      int64_t sx = 0, sy = 0;
      uint64_t ax = 0, ay = 0, sxx = 0, syy = 0;
      auto add = [&](MotionVector v) {
        ++vectors;
        sx += v.x, sy += v.y, ax += std::abs(v.x), ay += std::abs(v.y);
        sxx += static_cast<uint64_t>(v.x * v.x), syy += static_cast<uint64_t>(v.y * v.y);
      };
      for (const MacroblockCode& mb : e->Mbs) {
        modes[mb.Mode]++;
        if (mb.Mode == 2 || mb.Mode == 3 || mb.Mode == 4) add(mb.Vectors[0]);
        if (mb.Mode == 7)
          for (int b = 0; b < 4; ++b)
            if (mb.BlockMode[b] == 2) ++newBlocks, add(mb.Vectors[b]);
      }
      for (int m = 0; m < 10; ++m) EXPECT_EQ(e->ModeCounts[m], modes[m]) << at << " mode count " << m;
      EXPECT_EQ(e->coded_count, kArea + 3 * modes[7]) << at;
      EXPECT_EQ(e->new_vector_count, modes[2] + modes[6] + 4 * modes[7]) << at;
      EXPECT_EQ(e->VectorCount, vectors) << at;
      EXPECT_EQ(e->VectorSumX, sx) << at;
      EXPECT_EQ(e->VectorSumY, sy) << at;
      EXPECT_EQ(e->VectorSumAbsX, ax) << at;
      EXPECT_EQ(e->VectorSumAbsY, ay) << at;
      EXPECT_EQ(e->VectorSumSqX, sxx) << at;
      EXPECT_EQ(e->VectorSumSqY, syy) << at;
      uint32_t contexts = 0, histX = 0, histY = 0;
      for (const auto& byCtx : e->ModeContextCounts)
        for (const auto& byMode : byCtx) contexts += byMode[0] + byMode[1];
      for (int i = 0; i < 511; ++i) histX += e->VectorHistogram[0][i], histY += e->VectorHistogram[1][i];
      EXPECT_EQ(contexts, static_cast<uint32_t>(kArea)) << at;
      EXPECT_EQ(histX, modes[2] + modes[6] + newBlocks) << at;
      EXPECT_EQ(histY, histX) << at;
      // Mode bits of every macroblock, 512 more per four-vector one.
      EXPECT_GE(e->ModeBitsEstimate, static_cast<uint32_t>(kArea) + 512 * modes[7]) << at;
      // Counted intra macroblocks lie in the central rows only.
      const uint32_t central = e->central_rows[1] - e->central_rows[0];
      EXPECT_LE(e->IntraMbCount, central * static_cast<uint32_t>(kW / 16)) << at;
      sawMotion |= vectors > 0;
      lastNew = e->new_vector_count;
      lastCoded = e->coded_count;
    }
    EXPECT_TRUE(sawMotion) << "mode " << mode << ": the moving sequence takes vectors";
  }
}

// A frame that may not predict from the previous picture codes intra and from the golden
// frame only, and still decodes to the encoder's reconstruction.
TEST(ModeDecision, NoPreviousReferenceLeavesIntraAndGoldenModes) {
  for (int mode : {0, 1, 2}) {
    ModeRun run(mode, mode == 0 ? 4 : 0);
    ASSERT_TRUE(run.Encode(0));
    ASSERT_TRUE(run.Encode(1));
    run.e->no_previous_reference = true;
    ASSERT_TRUE(run.Encode(2)) << "mode " << mode;
    uint32_t golden = 0;
    for (const MacroblockCode& mb : run.e->Mbs) {
      EXPECT_TRUE(mb.Mode == 1 || mb.Mode == 5 || mb.Mode == 6 || mb.Mode == 8 || mb.Mode == 9)
          << "mode " << mode << " chose " << int{mb.Mode};
      golden += mb.Mode != 1;
    }
    EXPECT_GT(golden, 0u) << "mode " << mode << ": the golden frame still predicts";
    for (int m : {0, 2, 3, 4, 7}) EXPECT_EQ(run.e->ModeCounts[m], 0u);
    run.e->no_previous_reference = false;
    ASSERT_TRUE(run.Encode(3));
  }
}

// Every mode is priced as if coded in the first context, after itself (the one decision that
// repeats the previous mode) or after another mode (intra for the zero vector, else the zero
// vector), whatever vectors the neighbours hold: a macroblock's price of each mode depends only
// on whether it repeats the previous macroblock's mode, which the mode map holds (the entry to
// the left; for the first column the last macroblock of the row above; none before the first).
TEST(ModeDecision, ModesArePricedInTheFirstContextAfterItselfOrAnother) {
  ModeRun run(1);
  ASSERT_NE(run.e, nullptr);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(run.Encode(n));
  EncoderInstance* e = run.e;
  BuildModeCosts(e, &e->ModeCosts);
  const int cols = e->MbColsBordered;
  auto price = [&](int prev, int m) {
    return m == prev ? ModeCost(e, m, m, 0) / 4 : ModeCost(e, m == 0 ? 1 : 0, m, 0) / 4;
  };
  // Macroblock (1, 1): its neighbours above and above to the right carry the vectors of each
  // case; the one to the left holds the previous mode with no vector.
  const int above = (1 + 3 - 1) * cols + 1 + 3, aboveRight = above + 1, left = (1 + 3) * cols + 1 + 3 - 1;
  struct Case {
    const char* name;
    MotionVector aboveV, aboveRightV;
    int wantContext;
  } const cases[] = {
      {"no neighbour vector", {}, {}, 1},
      {"nearest only", {4, 0}, {}, 2},
      {"nearest and near", {4, 0}, {-8, 4}, 0},
  };
  bool differsFromCodedPrice = false;
  std::fill(e->ModeMap.begin(), e->ModeMap.end(), 1);
  std::fill(e->VectorMap.begin(), e->VectorMap.end(), MotionVector{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e->ModeMap[above] = 2;
    e->VectorMap[above] = c.aboveV;
    e->ModeMap[aboveRight] = 2;
    e->VectorMap[aboveRight] = c.aboveRightV;
    for (int prev = 0; prev < 10; ++prev) {
      e->ModeMap[left] = static_cast<int8_t>(prev);
      const MbCandidates k = FindCandidates(e, 1, 1, prev);
      ASSERT_EQ(k.n1.Context, c.wantContext);
      for (int m = 0; m < 10; ++m) {
        EXPECT_EQ(k.B[m], price(prev, m)) << "previous " << prev << ", mode " << m;
        differsFromCodedPrice |= k.B[m] != ModeCost(e, prev, m, k.n1.Context) / 4;
      }
    }
  }
  // The fixture tells the prices apart from those the writer codes the modes at.
  EXPECT_TRUE(differsFromCodedPrice);
  EXPECT_NE(e->ModeCosts.Other[0], ModeCost(e, 0, 0, 0) / 4);
  // The first column follows the last macroblock of the row above; the very first macroblock
  // follows mode 0.
  const int lastOfRow0 = 3 * cols + cols - 4;
  for (int prev : {3, 7}) {
    SCOPED_TRACE(prev);
    e->ModeMap[lastOfRow0] = static_cast<int8_t>(prev);
    for (int m = 0; m < 10; ++m) EXPECT_EQ(LookupModeCost(e, 4, 3, m), price(prev, m)) << "mode " << m;
  }
  for (int m = 0; m < 10; ++m) EXPECT_EQ(LookupModeCost(e, 3, 3, m), price(0, m)) << "mode " << m;
}

}  // namespace
}  // namespace vtl::vp6
