// Postprocessing filters on small hand-made pictures: deblocking (adaptive and simple),
// deringing, noise and the luma clamp.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/postproc.h"

namespace vtl::vp6 {
namespace {

using Bytes = std::vector<uint8_t>;

// A decoder instance with a coded picture of w x h and its postprocessing state, no stream.
struct Fixture {
  DecoderInstance* d = nullptr;
  Fixture(int w, int h) {
    EXPECT_EQ(CreateDecoderInstance(&d, 0, 0), 0);
    d->FrameWidth = w;
    d->FrameHeight = h;
    EXPECT_EQ(SetupFrameGeometry(d), 0);
    EXPECT_EQ(CreatePostprocState(d), 0);
  }
  ~Fixture() { DestroyDecoderInstance(&d); }
  FrameBuffer& Last() { return d->LastFrame; }
  FrameBuffer& Out() { return d->PostprocFrame; }
  template <typename F>
  void Fill(F f) {
    FrameBuffer& fb = d->LastFrame;
    for (int y = 0; y < fb.YHeight; ++y)
      for (int x = 0; x < fb.YWidth; ++x) fb.YPlane[y * fb.YStride + x] = static_cast<uint8_t>(f(x, y));
    for (int y = 0; y < fb.UVHeight; ++y)
      for (int x = 0; x < fb.UVWidth; ++x)
        fb.UPlane[y * fb.UVStride + x] = fb.VPlane[y * fb.UVStride + x] = static_cast<uint8_t>(f(2 * x, 2 * y));
    ExtendBorders(&fb);
  }
  uint8_t Y(int x, int y) { return Out().YPlane[y * Out().YStride + x]; }
  Bytes Row(int y, int x0, int n) {
    return Bytes(Out().YPlane + y * Out().YStride + x0, Out().YPlane + y * Out().YStride + x0 + n);
  }
};

class Postproc : public ::testing::Test {
 protected:
  void SetUp() override { InitDecoderTables(); }
};

TEST_F(Postproc, TentFunction) {
  PostprocState s;
  const int32_t* t = BuildTentTablePlain(&s, 15);
  const std::map<int, int> want = {{0, 0},   {8, 8},   {14, 14},   {15, 15},   {20, 10}, {29, 1},   {30, 0},
                                   {100, 0}, {-8, -8}, {-15, -15}, {-20, -10}, {-30, 0}, {-256, 0}, {255, 0}};
  for (auto [x, v] : want) EXPECT_EQ(t[x], v) << x;
  t = BuildTentTablePlain(&s, 0);
  for (int x = -256; x < 256; ++x) ASSERT_EQ(t[x], 0) << x;
}

TEST_F(Postproc, StepTableFromTheDcQuantiser) {
  const int32_t want[64] = {25, 25, 25, 25, 24, 23, 23, 23, 23, 23, 23, 22, 22, 22, 22, 22, 22, 19, 19, 19, 19, 18,
                            18, 18, 18, 18, 18, 18, 15, 15, 15, 15, 14, 14, 14, 14, 13, 13, 11, 11, 11, 11, 11, 11,
                            10, 10, 10, 10, 10, 10, 9,  7,  7,  7,  7,  7,  6,  6,  5,  4,  3,  3,  3,  3};
  for (int q = 0; q < 64; ++q) EXPECT_EQ(DeblockStepTable[q], want[q]) << q;
}

// An edge between two flat halves, through every block row (the inner block rows take the
// horizontal-then-vertical pass, the last one the pass that reads the source).
struct EdgeCase {
  const char* name;
  int left, right, q;
  Bytes want;      // columns 4..11
  Bytes wantLast;  // the same in the last block row, whose smoothing threshold is 3 v v / 32
};

TEST_F(Postproc, DeblockingAcrossAVerticalEdge) {
  const EdgeCase cases[] = {
      {"smooth step of 4",
       100,
       104,
       0,
       {100, 101, 101, 102, 103, 103, 104, 104},
       {100, 101, 101, 102, 103, 103, 104, 104}},
      {"step of 30 is corrected",
       100,
       130,
       0,
       {100, 100, 100, 108, 122, 130, 130, 130},
       {100, 100, 100, 108, 122, 130, 130, 130}},
      {"no correction without a tent",
       100,
       130,
       62,
       {100, 100, 100, 100, 130, 130, 130, 130},
       {100, 100, 100, 100, 130, 130, 130, 130}},
      // v = 3: the inner rows smooth (f = 2); the last row's threshold is 0, so it corrects by 0.
      {"small step still smoothed at the finest quantiser",
       100,
       102,
       62,
       {100, 100, 101, 101, 101, 102, 102, 102},
       {100, 100, 100, 100, 102, 102, 102, 102}},
  };
  for (const EdgeCase& c : cases) {
    Fixture f(16, 32);
    f.Fill([&](int x, int) { return x < 8 ? c.left : c.right; });
    ASSERT_TRUE(PostprocessFrame(f.d, 1, 4, c.q));
    for (int y = 0; y < 32; ++y) ASSERT_EQ(f.Row(y, 4, 8), y < 24 ? c.want : c.wantLast) << c.name << " row " << y;
    // Flat lines have no activity.
    for (int k = 0; k < f.d->Postproc->ActivityCount; ++k) ASSERT_EQ(f.d->Postproc->BlockActivity[k], 0) << c.name;
  }
}

TEST_F(Postproc, DeblockingAcrossAHorizontalEdgeAndActivity) {
  Fixture f(16, 16);
  // Rows 0..7 at 100, rows 8..15 at 130; a textured column adds activity to both sides.
  f.Fill([](int x, int y) { return (y < 8 ? 100 : 130) + (x == 3 ? (y % 2) * 40 : 0); });
  ASSERT_TRUE(PostprocessFrame(f.d, 1, 4, 0));
  EXPECT_EQ(f.Y(0, 7), 108);
  EXPECT_EQ(f.Y(0, 8), 122);
  EXPECT_EQ(f.Y(0, 6), 100);
  // Column 3 alternates by 40: its line across the horizontal edge has four differences of 40
  // on each side (160 to both blocks); the rows of the top block row cross the vertical edge
  // with one more difference each (40 on rows 1, 3, 5, and 20 on row 7 after its correction).
  // The last block row's vertical edges measure nothing.
  EXPECT_EQ(f.d->Postproc->BlockActivity[0], 160 + 3 * 40 + 20);
  EXPECT_EQ(f.d->Postproc->BlockActivity[2], 160);
  EXPECT_EQ(f.d->Postproc->BlockActivity[1], 0);
  EXPECT_EQ(f.d->Postproc->BlockActivity[3], 0);
}

TEST_F(Postproc, FlatPictureSurvivesEveryChainWithoutNoise) {
  for (int level : {1, 2, 3, 4, 8, 9}) {
    Fixture f(48, 32);
    f.Fill([](int, int) { return 128; });
    ASSERT_TRUE(PostprocessFrame(f.d, 0, level, 20));
    if (level == 1) continue;  // the empty chain writes nothing
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 48; ++x) ASSERT_EQ(f.Y(x, y), 128) << "level " << level;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) ASSERT_EQ(f.Out().UPlane[y * f.Out().UVStride + x], 128) << "level " << level;
  }
  for (int level : {5, 6, 7}) {
    Fixture f(48, 32);
    f.Fill([](int, int) { return 128; });
    ASSERT_TRUE(PostprocessFrame(f.d, 0, level, 20));
    int changed = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 48; ++x) {
        ASSERT_LE(std::abs(f.Y(x, y) - 128), 4) << "level " << level;
        changed += f.Y(x, y) != 128;
      }
    EXPECT_GT(changed, 48 * 32 / 3) << "level " << level;
  }
}

TEST_F(Postproc, SimpleDeblocking) {
  struct Case {
    const char* name;
    Bytes line;  // p1, p0, q0, q1 across the edge at column 8
    Bytes want;
  };
  const Case cases[] = {
      {"flat sides", {10, 10, 20, 20}, {12, 14, 16, 18}},
      {"a difference of 255 is not flat", {255, 0, 10, 10}, {255, 0, 10, 10}},
      {"steep sides move only the edge pixels", {40, 30, 60, 50}, {40, 40, 50, 50}},
  };
  for (const Case& c : cases) {
    Fixture f(16, 16);
    f.Fill([&](int x, int) { return x < 6 ? c.line[0] : x < 8 ? c.line[x - 6] : x < 10 ? c.line[x - 6] : c.line[3]; });
    f.d->AvgQIndex = 0;  // tent limit 15
    ASSERT_TRUE(PostprocessFrame(f.d, 0, 8, 0));
    // Rows 6..9 also take the horizontal edge at row 8.
    for (int y : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15})
      ASSERT_EQ(f.Row(y, 6, 4), c.want) << c.name << " row " << y;
  }
}

// ---- Deringing ----------------------------------------------------------------------------

// Strong and light weights as a function of the neighbour difference, seen through the first
// row of a flat block whose row above differs by d: the output moves by (w d + 64) >> 7.
TEST_F(Postproc, SmoothingWeights) {
  struct Case {
    int d, q, strong, light;
  };
  // q 20: threshold 6, far weight -4; q 30: far weight -2.
  const Case cases[] = {{10, 20, 18, 18},  {18, 20, 18, 2}, {20, 20, 18, 0}, {30, 20, 8, 0},   {37, 20, 1, 0},
                        {38, 20, 0, 0},    {51, 20, 0, 0},  {52, 20, 0, -4}, {102, 20, 0, -4}, {103, 20, -4, -4},
                        {110, 30, -2, -2}, {120, 60, 0, 0}, {20, 60, 0, 0}};
  for (const Case& c : cases) {
    for (bool strong : {true, false}) {
      uint8_t pic[10][16];
      std::memset(pic, 100, sizeof(pic));
      std::memset(pic[0], 100 + c.d, sizeof(pic[0]));
      uint8_t* block = &pic[1][4];
      (strong ? AdaptiveSmoothStrongPlain : AdaptiveSmoothLightPlain)(nullptr, block, block, 16, c.q,
                                                                      DeringThresholdTable);
      const int w = strong ? c.strong : c.light;
      EXPECT_EQ(pic[1][6], 100 + ((w * c.d + 64) >> 7))
          << (strong ? "strong" : "light") << " d " << c.d << " q " << c.q;
      EXPECT_EQ(pic[1][3], 100);  // outside the block
    }
  }
}

// The per-process weight tables and weights computed for any other threshold table agree.
TEST_F(Postproc, SmoothingWithOwnThresholdTable) {
  int32_t copy[64];
  std::memcpy(copy, DeringThresholdTable, sizeof(copy));
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    uint8_t a[10][10], b[10][10];
    const int spread = 1 + trial % 255;
    for (auto& row : a)
      for (uint8_t& v : row) v = static_cast<uint8_t>(128 + static_cast<int>(rng() % spread) - spread / 2);
    std::memcpy(b, a, sizeof(a));
    const int q = trial % 64;
    const bool strong = trial % 2;
    (strong ? AdaptiveSmoothStrongPlain : AdaptiveSmoothLightPlain)(nullptr, &a[1][1], &a[1][1], 10, q,
                                                                    DeringThresholdTable);
    (strong ? AdaptiveSmoothStrongPlain : AdaptiveSmoothLightPlain)(nullptr, &b[1][1], &b[1][1], 10, q, copy);
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << trial;
  }
}

TEST_F(Postproc, UniformBlocksStayUnchanged) {
  for (int q : {0, 20, 63}) {
    uint8_t pic[10][10];
    std::memset(pic, 77, sizeof(pic));
    AdaptiveSmoothStrongPlain(nullptr, &pic[1][1], &pic[1][1], 10, q, DeringThresholdTable);
    AdaptiveSmoothLightPlain(nullptr, &pic[1][1], &pic[1][1], 10, q, DeringThresholdTable);
    for (auto& row : pic)
      for (uint8_t v : row) ASSERT_EQ(v, 77) << q;
  }
}

// Which treatment a block gets by its activity: the result must match the chosen filter run on
// the same block directly.
TEST_F(Postproc, DeringClassesByActivity) {
  struct Case {
    int activity, chain;
    int passes;  // 0 copy, -1 one light pass, n strong passes
    int neighbour = 0;
  };
  const Case cases[] = {{384, 5, 0},  {385, 5, -1},       {2304, 5, -1},      {2305, 5, 1},      {2881, 6, 1},
                        {2881, 5, 1}, {2881, 6, 3, 5761}, {2881, 5, 1, 5761}, {5761, 6, 3, 5761}};
  std::mt19937 rng(9);
  Bytes texture(32 * 32);
  for (auto& b : texture) b = static_cast<uint8_t>(60 + rng() % 120);
  for (const Case& c : cases) {
    Fixture f(32, 32);
    f.Fill([&](int x, int y) { return texture[y * 32 + x]; });
    // Work on a copy of the picture the way the chains do (in place in PostprocFrame).
    CopyFrame(&f.Last(), &f.Out());
    PostprocState* s = f.d->Postproc;
    s->ChainLevel = c.chain;
    s->FilterQIndex = 20;
    std::fill(s->BlockActivity, s->BlockActivity + s->ActivityCount, 0);
    s->BlockActivity[5] = c.activity;   // luma block (1, 1) of 4 x 4
    s->BlockActivity[6] = c.neighbour;  // its right neighbour
    // Expected: the same block of a second copy filtered directly.
    FrameBuffer ref;
    ASSERT_EQ(AllocateFrameBuffer(&ref, 32, 32, 48), 0);
    CopyFrame(&f.Last(), &ref);
    uint8_t* rb = ref.YPlane + 8 * ref.YStride + 8;
    if (c.passes < 0) AdaptiveSmoothLightPlain(s, rb, rb, ref.YStride, 20, DeringThresholdTable);
    for (int i = 0; i < c.passes; ++i) AdaptiveSmoothStrongPlain(s, rb, rb, ref.YStride, 20, DeringThresholdTable);
    DeringFrame(f.d, &f.Out(), &f.Out());
    for (int y = 8; y < 16; ++y)
      for (int x = 8; x < 16; ++x)
        ASSERT_EQ(f.Y(x, y), ref.YPlane[y * ref.YStride + x]) << "activity " << c.activity << " chain " << c.chain;
    FreeFrameBuffer(&ref);
  }
}

// ---- Noise and clamp ----------------------------------------------------------------------

TEST_F(Postproc, NoiseTables) {
  struct Case {
    int q;
    std::map<int, int> counts;
    int margin;
  };
  const Case cases[] = {
      {63, {{-3, 1}, {-2, 14}, {-1, 62}, {0, 102}, {1, 62}, {2, 14}, {3, 1}}, 3},
      // 257 values fit 256 entries: the last 5 is dropped.
      {0, {{-5, 1}, {-4, 5}, {-3, 14}, {-2, 31}, {-1, 49}, {0, 57}, {1, 49}, {2, 31}, {3, 14}, {4, 5}}, 5},
  };
  for (const Case& c : cases) {
    PostprocState s;
    uint8_t px[4] = {0, 255, 128, 128};
    AddNoisePlain(&s, px, 4, 1, 4, c.q);
    std::map<int, int> got;
    for (int8_t v : s.NoiseTable) ++got[v];
    EXPECT_EQ(got, c.counts) << "q " << c.q;
    EXPECT_EQ(-s.NoiseTable[0], c.margin);
    EXPECT_EQ(s.NoiseQIndex, c.q);
  }
}

TEST_F(Postproc, NoiseKeepsPixelsInRangeAtAnyWidth) {
  // Rows wider than any fixed noise buffer; black and white pixels are first pulled in by the
  // margin, so the noise never wraps.
  const int w = 4096, h = 8;
  Bytes pic(static_cast<size_t>(w) * h);
  for (int i = 0; i < w * h; ++i) pic[i] = i % 2 ? 255 : 0;
  PostprocState s;
  AddNoisePlain(&s, pic.data(), w, h, w, 63);
  long sumLow = 0, sumHigh = 0;
  for (int i = 0; i < w * h; ++i) {
    if (i % 2) {
      ASSERT_GE(pic[i], 249);
      sumHigh += pic[i];
    } else {
      ASSERT_LE(pic[i], 6);
      sumLow += pic[i];
    }
  }
  EXPECT_NEAR(static_cast<double>(sumLow) / (w * h / 2), 3.0, 0.2);
  EXPECT_NEAR(static_cast<double>(sumHigh) / (w * h / 2), 252.0, 0.2);
}

TEST_F(Postproc, LumaClamp) {
  FrameBuffer fb;
  ASSERT_EQ(AllocateFrameBuffer(&fb, 16, 16, 48), 0);
  ClearFrameBuffer(&fb);
  for (int i = 0; i < 256; ++i) fb.YPlane[(i / 16) * fb.YStride + i % 16] = static_cast<uint8_t>(i);
  ClampLumaPlain(16, 20, &fb, &fb);
  for (int i = 0; i < 256; ++i) {
    const int want = i < 16 ? 16 : i > 235 ? 235 : i;
    ASSERT_EQ(fb.YPlane[(i / 16) * fb.YStride + i % 16], want) << i;
  }
  EXPECT_EQ(fb.UPlane[0], 128);
  // Where both limits apply the upper one wins.
  fb.YPlane[0] = 180;
  fb.YPlane[1] = 100;
  ClampLumaPlain(200, 100, &fb, &fb);
  EXPECT_EQ(fb.YPlane[0], 155);
  EXPECT_EQ(fb.YPlane[1], 200);
  FreeFrameBuffer(&fb);
}

}  // namespace
}  // namespace vtl::vp6
