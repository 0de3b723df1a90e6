// The speed adaptation of the fastest analysis mode: the step rule on given averages, and the
// levels an encoder reaches when its injected clock says how long the work took.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 64, kH = 48;

EncoderSettings FastestSettings(double fps, int speed) {
  EncoderSettings s;
  s.Width = kW;
  s.Height = kH;
  s.FrameRate = fps;
  s.Mode = 0;  // the analysis mode that adapts to the time
  s.Speed = speed;
  s.FixedQ = true;  // one coding pass per frame
  s.KeyFrameFrequency = 0;
  s.AutoKeyFrames = false;
  return s;
}

TEST(SpeedLevel, StepRule) {
  struct Case {
    const char* name;
    double fps;
    int speed;
    int level;
    uint32_t encode, write, analysis;
    int wantLevel;
    uint32_t wantAnalysis;
  };
  // At 30 fps and Speed 0 the budget is 33333 us; at 25 fps and Speed 8 it is 20000 us.
  const Case cases[] = {
      {"over budget", 30, 0, 7, 30000, 3333, 500, 16, 500},
      {"just under budget, no average", 30, 0, 12, 30000, 3332, 0, 4, 0},
      {"no average restarts at 4", 30, 0, 12, 1000, 1000, 0, 4, 0},
      {"spare below the average", 30, 0, 7, 20000, 3333, 10001, 10, 0},
      {"spare equal to the average", 30, 0, 7, 20000, 3333, 10000, 7, 10000},
      {"spare above 1.3 times the average", 30, 0, 7, 20000, 3333, 7692, 6, 0},
      {"spare at 1.3 times the average", 30, 0, 7, 20000, 3333, 7693, 7, 7693},
      {"raised no further than 16", 30, 0, 15, 20000, 3333, 20000, 16, 0},
      {"lowered no further than 4", 30, 0, 4, 0, 0, 100, 4, 0},
      {"Speed shrinks the budget: over", 25, 8, 5, 15000, 5000, 100, 16, 100},
      {"Speed shrinks the budget: under", 25, 8, 5, 15000, 4999, 2, 8, 0},
      {"Speed 16 leaves no budget", 30, 16, 5, 0, 0, 0, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderInstance* e = CreateEncoderInstance(FastestSettings(c.fps, c.speed));
    ASSERT_NE(e, nullptr);
    e->speed_level = c.level;
    e->encode_time_average = c.encode;
    e->write_time_average = c.write;
    e->analysis_time_average = c.analysis;
    AdaptSpeedLevel(e);
    EXPECT_EQ(e->speed_level, c.wantLevel);
    EXPECT_EQ(e->analysis_time_average, c.wantAnalysis);
    DestroyEncoderInstance(&e);
  }
}

// Levels reported for ten frames when every clock reading is step microseconds after the last.
std::vector<int> LevelsWithClockStep(uint64_t step, int mode = 0) {
  uint64_t now = 0;
  EncoderSettings s = FastestSettings(30, 0);
  s.Mode = mode;
  if (step) s.Clock = [&now, step] { return now += step; };
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<int> levels;
  std::vector<uint8_t> out(50000), f;
  EncodedFrameInfo info;
  for (int i = 0; i < 10; ++i) {
    GenerateTestFrame(kW, kH, i, &f);
    const SourcePicture pic{f.data(), f.data() + kW * kH, f.data() + kW * kH * 5 / 4, kW, kW / 2};
    if (EncodeFrame(e, pic, out.data(), static_cast<int>(out.size()), &info) <= 0) return {};
    levels.push_back(info.SpeedLevel);
  }
  DestroyEncoderInstance(&e);
  return levels;
}

TEST(SpeedLevel, InjectedClockDrivesTheLevel) {
  // Every reading is the step after the last. An inter frame's analysis (its set-up and every
  // decision) reads the clock at its start and end, one step, as do the coding pass after it
  // and the writer. The first inter frame finds no analysis average yet and keeps 4. At 12 ms
  // a step the 33.3 ms period leaves 9.3 ms beside the coding and the writer, below the 12 ms
  // analysis, and from the second inter frame on the level rises by 3 a frame (the analysis
  // average, cleared by each step, is back after the next frame).
  EXPECT_EQ(LevelsWithClockStep(12000), (std::vector<int>{4, 4, 7, 10, 13, 16, 16, 16, 16, 16}));
  // At 10.5 ms a step the spare 12.3 ms is above the analysis (and within 1.3 times it): the
  // level stays.
  EXPECT_EQ(LevelsWithClockStep(10500), std::vector<int>(10, 4));
  // Work far within the period: the level stays at 4.
  EXPECT_EQ(LevelsWithClockStep(1), std::vector<int>(10, 4));
  // Work far over the period: 16 from the first inter frame.
  EXPECT_EQ(LevelsWithClockStep(100000), (std::vector<int>{4, 16, 16, 16, 16, 16, 16, 16, 16, 16}));
  // Without a clock nothing is timed and the level is 4.
  EXPECT_EQ(LevelsWithClockStep(0), std::vector<int>(10, 4));
  // The other analysis modes keep their level whatever the time.
  EXPECT_EQ(LevelsWithClockStep(100000, 1), std::vector<int>(10, 0));
}

}  // namespace
}  // namespace vtl::vp6
