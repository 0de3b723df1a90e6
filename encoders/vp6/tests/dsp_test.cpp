// Reference values of the reconstruction routines and plain-versus-SSE2 equivalence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "common/codec.h"
#include "common/dsp.h"
#include "common/scale.h"
#include "common/tables.h"
#include "cpu/cpu.h"
#include "encoder/enc_dsp.h"

namespace vtl::vp6 {
namespace {

TEST(InverseTransform, DcOnlyBlock) {
  int16_t c[64] = {100}, dq[64], out[64];
  for (auto& d : dq) d = 4;
  InverseTransformFull(c, dq, out);
  for (int v : out) EXPECT_EQ(v, 12);
  InverseTransformDc(c, dq, out);
  for (int v : out) EXPECT_EQ(v, 12);
  int16_t m1[64] = {-1}, dq8[64];
  for (auto& d : dq8) d = 8;
  InverseTransformDc(m1, dq8, out);
  for (int v : out) EXPECT_EQ(v, 0);
}

TEST(InverseTransform, DcShortcutEqualsFullTransform) {
  InitVp6();
  int16_t dq[64], a[64], b[64];
  for (int q = 0; q < 64; ++q) {
    dq[0] = static_cast<int16_t>(4 * DcQuant[q]);
    for (int i = 1; i < 64; ++i) dq[i] = static_cast<int16_t>(4 * AcQuant[q]);
    for (int dc = -2200; dc <= 2200; dc += 7) {
      int16_t c[64] = {static_cast<int16_t>(dc)};
      InverseTransformFull(c, dq, a);
      InverseTransformDcExact(static_cast<int16_t>(dc), dq, b);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << q << " " << dc;
    }
  }
}

TEST(InverseTransform, PartialEqualsFullOnFirstTenZigzagPositions) {
  std::mt19937 rng(3);
  int16_t dq[64];
  for (int t = 0; t < 200; ++t) {
    int16_t c[64] = {};
    dq[0] = static_cast<int16_t>(4 * (1 + rng() % 47));
    for (int i = 1; i < 64; ++i) dq[i] = static_cast<int16_t>(4 * (1 + rng() % 94));
    for (int z = 0; z < 10; ++z) c[kZigzag[z]] = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
    int16_t a[64], b[64];
    InverseTransformFull(c, dq, a);
    InverseTransformPartial(c, dq, b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
  }
}

TEST(LoopFilter, ReferenceValues) {
  InitCodecTables();
  uint8_t area[16 * 16];
  std::memset(area, 0, sizeof(area));
  for (int r = 0; r < 12; ++r) {
    area[r * 16 + 2] = 100;
    area[r * 16 + 3] = 100;
    area[r * 16 + 4] = 120;
    area[r * 16 + 5] = 120;
  }
  FilterVerticalEdgePlain(0, area + 4, 16);
  EXPECT_EQ(area[3], 105);
  EXPECT_EQ(area[4], 115);
  for (int r = 0; r < 12; ++r) {
    area[r * 16 + 2] = 0;
    area[r * 16 + 3] = 0;
    area[r * 16 + 4] = 200;
    area[r * 16 + 5] = 200;
  }
  FilterVerticalEdgePlain(0, area + 4, 16);
  EXPECT_EQ(area[3], 0);
  EXPECT_EQ(area[4], 200);
}

TEST(BlockVariance, FlatAndAlternating) {
  uint8_t b[64];
  std::memset(b, 77, 64);
  EXPECT_EQ(BlockVariance(b, 8), 0u);
  int k = 0;
  for (int r = 0; r < 8; r += 2)
    for (int c = 0; c < 8; c += 2) b[r * 8 + c] = (k++ & 1) ? 255 : 0;
  EXPECT_EQ(BlockVariance(b, 8), 16256u);
}

TEST(ForwardTransform, FlatBlocks) {
  int16_t in[64], out[64];
  for (auto& v : in) v = 1;
  ForwardTransformPlain(in, out);
  EXPECT_EQ(out[0], 31);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(out[i], 0);
  for (auto& v : in) v = 255;
  ForwardTransformPlain(in, out);
  EXPECT_EQ(out[0], 8157);
  for (auto& v : in) v = -255;
  ForwardTransformPlain(in, out);
  EXPECT_EQ(out[0], -8157);
}

// The platform's feature mask decides every routine table of the codec: the codec routines,
// the encoder's set that follows them and the scalers.
TEST(RoutineTables, FeatureMaskChoosesTheForms) {
  InitVp6();
  const bool has_sse2 = (vtl::cpu::Detected() & vtl::cpu::kSse2) != 0;
  using namespace vtl::cpu;
  const struct {
    uint32_t mask;
    bool sse2;
  } cases[] = {
      {0, false},
      {kVectorSets & ~kSse2, false},
      {kMmx | kSse2, false},  // SSE2 counts only together with the sets below it
      {kMmx | kSse | kSse2, has_sse2},
      {kVectorSets & ~kAvx2, has_sse2},
      {kVectorSets & ~kAvx512, has_sse2},
      {kVectorSets, has_sse2},
  };
  for (const auto& c : cases) {
    {
      ScopedFeatureMask mask(c.mask);
      InstallPredictionRoutines();
      InstallDecoderTransforms();
      InstallScalerRoutines();
    }
    // The AVX2 forms (the codec's and the encoder's) stand in for the SSE2 ones where the mask
    // allows AVX2 too.
    const bool avx2 = c.sse2 && (Detected() & c.mask & kAvx2) != 0;
    // The AVX-512 forms over those where it allows AVX-512 as well (never without AVX2).
    const bool avx512 = avx2 && (Detected() & c.mask & kAvx512) != 0;
    const DspRoutines& want = avx512   ? Avx512Routines()
                              : avx2   ? Avx2Routines()
                              : c.sse2 ? Sse2Routines()
                                       : PlainRoutines();
    EXPECT_EQ(g_dsp.Sse2, c.sse2) << c.mask;
    EXPECT_EQ(g_dsp.PredictBlock, want.PredictBlock) << c.mask;
    EXPECT_EQ(g_dsp.DecoderTransforms[64], want.DecoderTransforms[64]) << c.mask;
    EXPECT_EQ(g_dsp.Avx2, avx2) << c.mask;
    EXPECT_EQ(g_dsp.Avx512, avx512) << c.mask;
    EXPECT_EQ(&CurrentEncoderDsp(), avx512   ? &Avx512EncoderDsp()
                                    : avx2   ? &Avx2EncoderDsp()
                                    : c.sse2 ? &Sse2EncoderDsp()
                                             : &PlainEncoderDsp())
        << c.mask;
    EXPECT_EQ(g_scalers.ScaleRowsDown5to4, (c.sse2 ? Sse2Scalers() : PlainScalers()).ScaleRowsDown5to4) << c.mask;
  }
  InstallPredictionRoutines();
  InstallDecoderTransforms();
  InstallScalerRoutines();
}

class Sse2Equivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    InitVp6();
    if (!(vtl::cpu::Detected() & vtl::cpu::kSse2)) GTEST_SKIP();
  }
  const DspRoutines& P = PlainRoutines();
  const DspRoutines& S = Sse2Routines();
  std::mt19937 rng{11};
};

TEST_F(Sse2Equivalence, InverseTransforms) {
  for (int t = 0; t < 3000; ++t) {
    int16_t c[64] = {}, dq[64];
    dq[0] = static_cast<int16_t>(4 * DcQuant[rng() % 64]);
    for (int i = 1; i < 64; ++i) dq[i] = static_cast<int16_t>(4 * AcQuant[rng() % 64]);
    int n = static_cast<int>(rng() % 64);
    int range = t % 3 == 0 ? 2000 : 60;
    for (int k = 0; k < n; ++k) c[rng() % 64] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
    c[0] = static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
    for (int sel : {0, 5, 30}) {
      int16_t a[64], b[64];
      if (sel == 5)
        for (int z = 10; z < 64; ++z) c[kZigzag[z]] = 0;
      P.DecoderTransforms[sel](c, dq, a);
      S.DecoderTransforms[sel](c, dq, b);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "selector " << sel << " trial " << t;
    }
  }
}

// Random pixels, and stripes and squares of black and white two pixels wide: under the
// bicubic taps they give the largest and the smallest sums of products there are. The SSE2
// form, and the AVX2 form where the processor has AVX2, against the plain one.
TEST_F(Sse2Equivalence, PredictionBothFiltersAllFractions) {
  std::vector<std::pair<const char*, const DspRoutines*>> forms = {{"SSE2", &S}};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) forms.push_back({"AVX2", &Avx2Routines()});
  const int pitch = 32;
  const struct {
    const char* name;
    int (*at)(int x, int y, uint32_t r);
  } fills[] = {
      {"random", [](int, int, uint32_t r) { return static_cast<int>(r & 255); }},
      {"columns", [](int x, int, uint32_t) { return (x + 1) & 2 ? 255 : 0; }},
      {"columns inverted", [](int x, int, uint32_t) { return (x + 1) & 2 ? 0 : 255; }},
      {"rows", [](int, int y, uint32_t) { return (y + 1) & 2 ? 255 : 0; }},
      {"squares", [](int x, int y, uint32_t) { return ((x + 1) ^ (y + 1)) & 2 ? 255 : 0; }},
  };
  for (const auto& fill : fills) {
    alignas(16) uint8_t area[32 * 32];
    for (int i = 0; i < 32 * 32; ++i) area[i] = static_cast<uint8_t>(fill.at(i % pitch, i / pitch, rng()));
    for (int shift = 0; shift < 4; ++shift) {
      const uint8_t* p = area + 8 * pitch + 8 + shift * (pitch + 1) / 2;
      for (int bic = 0; bic < 2; ++bic)
        for (int set = 0; set < 17; ++set)
          for (int xf = 0; xf < 8; ++xf)
            for (int yf = 0; yf < 8; ++yf)
              for (int d : {1, -1, pitch, -pitch, pitch + 1, pitch - 1, -pitch - 1, -pitch + 1}) {
                int16_t a[64];
                P.PredictBlock(p, p + d, a, pitch, xf, yf, bic, set);
                for (const auto& [name, form] : forms) {
                  int16_t b[64];
                  form->PredictBlock(p, p + d, b, pitch, xf, yf, bic, set);
                  ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)))
                      << name << ", " << fill.name << " shift " << shift << " bicubic " << bic << " set " << set
                      << " x " << xf << " y " << yf << " d " << d;
                }
              }
    }
  }
}

TEST_F(Sse2Equivalence, LoopFilterResidualAddSadVarianceAndWidening) {
  for (int t = 0; t < 500; ++t) {
    uint8_t a[16 * 16], b[16 * 16];
    for (auto& v : a) v = static_cast<uint8_t>(t % 2 ? rng() : 100 + rng() % 30);
    std::memcpy(b, a, sizeof(a));
    int q = static_cast<int>(rng() % 64);
    P.FilterVerticalEdge(q, a + 2 * 16 + 5, 16);
    S.FilterVerticalEdge(q, b + 2 * 16 + 5, 16);
    P.FilterHorizontalEdge(q, a + 16 * 6 + 2, 16);
    S.FilterHorizontalEdge(q, b + 16 * 6 + 2, 16);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
    // The eight-row form changes those rows only.
    P.FilterVerticalEdge8(q, a + 3 * 16 + 7, 16);
    S.FilterVerticalEdge8(q, b + 3 * 16 + 7, 16);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
    int16_t pred[64], res[64];
    for (int i = 0; i < 64; ++i) {
      pred[i] = static_cast<int16_t>(rng() % 256);
      res[i] = static_cast<int16_t>(static_cast<int>(rng() % 1001) - 500);
    }
    uint8_t d1[8 * 24], d2[8 * 24];
    P.AddResidual(pred, res, d1, 24);
    S.AddResidual(pred, res, d2, 24);
    for (int r = 0; r < 8; ++r) ASSERT_EQ(0, std::memcmp(d1 + r * 24, d2 + r * 24, 8));
    P.CopyAddResidual(a, 16, res, d1, 24);
    S.CopyAddResidual(a, 16, res, d2, 24);
    for (int r = 0; r < 8; ++r) ASSERT_EQ(0, std::memcmp(d1 + r * 24, d2 + r * 24, 8));
    P.ReconstructIntraBlock(res, d1, 24);
    S.ReconstructIntraBlock(res, d2, 24);
    for (int r = 0; r < 8; ++r) ASSERT_EQ(0, std::memcmp(d1 + r * 24, d2 + r * 24, 8));
    uint8_t x[32 * 32], y[32 * 32];
    for (auto& v : x) v = static_cast<uint8_t>(rng());
    for (auto& v : y) v = static_cast<uint8_t>(rng());
    // The variance and the widened block from every form the processor runs.
    std::vector<const DspRoutines*> forms = {&S};
    if (vtl::cpu::Detected() & vtl::cpu::kAvx2) forms.push_back(&Avx2Routines());
    int16_t w1[64];
    P.WidenBlock(x + 5, 32, w1);
    std::memset(y, 255, 8);  // the largest sums: bright samples beside dark ones
    for (const DspRoutines* form : forms) {
      EXPECT_EQ(P.BlockVariance(x + 3, 32), form->BlockVariance(x + 3, 32));
      EXPECT_EQ(P.BlockVariance(y, 16), form->BlockVariance(y, 16));
      int16_t w2[64];
      form->WidenBlock(x + 5, 32, w2);
      ASSERT_EQ(0, std::memcmp(w1, w2, sizeof(w1)));
    }
    uint32_t lim = t % 3 ? 0xffffffffu : 2000;
    uint32_t s1 = P.Sad16x16(x, 32, y, 32, lim), s2 = S.Sad16x16(x, 32, y, 32, lim);
    if (lim == 0xffffffffu)
      ASSERT_EQ(s1, s2);
    else
      ASSERT_EQ(s1 > lim, s2 > lim);
  }
}

// Every edge position a 12 x 12 fetch area can hold an edge at (columns and rows 3..9), every
// strength, on grain, on gentle steps the filter smooths and on black-white steps whose change
// would leave 0..255: the SSE2 and (where the processor has it) AVX2 edges against the plain
// ones, the whole area compared so a form that writes outside its rows or columns fails too.
TEST_F(Sse2Equivalence, LoopFilterEdgesAtEveryAreaPosition) {
  std::vector<std::pair<const char*, const DspRoutines*>> forms = {{"SSE2", &S}};
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) forms.push_back({"AVX2", &Avx2Routines()});
  const struct {
    const char* name;
    int (*at)(int x, int y, uint32_t r);
  } fills[] = {
      {"grain", [](int, int, uint32_t r) { return static_cast<int>(r & 255); }},
      {"gentle", [](int x, int y, uint32_t r) { return 100 + ((x + y) & 4) * 3 + static_cast<int>(r % 9); }},
      {"black-white", [](int x, int y, uint32_t r) { return ((x >> 1) + y + static_cast<int>(r & 1)) & 1 ? 255 : 0; }},
  };
  for (const auto& fill : fills)
    for (int q = 0; q < 64; ++q)
      for (int e = 3; e <= 9; ++e) {
        alignas(16) uint8_t ref[3][16 * 16];
        for (int i = 0; i < 16 * 16; ++i) ref[0][i] = static_cast<uint8_t>(fill.at(i % 16, i / 16, rng()));
        std::memcpy(ref[1], ref[0], sizeof(ref[0]));
        std::memcpy(ref[2], ref[0], sizeof(ref[0]));
        uint8_t* const area[3] = {ref[0] + 16, ref[1] + 16, ref[2] + 16};  // rows of the area: 1..12
        P.FilterVerticalEdge(q, area[0] + e, 16);
        P.FilterHorizontalEdge(q, area[0] + 16 * e, 16);
        P.FilterVerticalEdge8(q, area[1] + 2 * 16 + e, 16);
        for (const auto& [name, form] : forms) {
          alignas(16) uint8_t got[2][16 * 16];
          std::memcpy(got[0], ref[2], sizeof(got[0]));
          std::memcpy(got[1], ref[2], sizeof(got[1]));
          form->FilterVerticalEdge(q, got[0] + 16 + e, 16);
          form->FilterHorizontalEdge(q, got[0] + 16 + 16 * e, 16);
          form->FilterVerticalEdge8(q, got[1] + 16 + 2 * 16 + e, 16);
          ASSERT_EQ(0, std::memcmp(ref[0], got[0], sizeof(got[0])))
              << name << " twelve-row edges, " << fill.name << " q " << q << " at " << e;
          ASSERT_EQ(0, std::memcmp(ref[1], got[1], sizeof(got[1])))
              << name << " eight-row edge, " << fill.name << " q " << q << " at " << e;
        }
      }
}

// A macroblock's luma prediction set up once for its four blocks, with the reference areas it
// keeps for the macroblock, gives what predicting each block on its own gives: every block of
// every macroblock of a small picture, vectors in a shuffled order (each whole-pixel
// displacement met again with other fractions, after others have taken the kept areas), long
// ones reading past the replicated border, both references, each filter choice of the stream,
// and a quantiser change (the loop filter's strength) within one stamp.
TEST(LumaPrediction, MacroblockFormEqualsBlockByBlock) {
  InitVp6();
  std::mt19937 rng(5);
  CodecState s;
  s.FrameWidth = 64;
  s.FrameHeight = 48;
  ASSERT_EQ(SetupFrameGeometry(&s), 0);
  // Grain over smooth content: block variances on both sides of the threshold.
  for (FrameBuffer* fb : {&s.LastFrame, &s.GoldenFrame}) {
    for (int y = 0; y < fb->YHeight; ++y)
      for (int x = 0; x < fb->YWidth; ++x) {
        const int grain = (x / 16 + y / 16) % 2 ? static_cast<int>(rng() % 41) - 20 : 0;
        fb->YPlane[y * fb->YStride + x] = static_cast<uint8_t>(std::clamp(40 + 3 * x + y + grain, 0, 255));
      }
    ExtendBorders(fb);
  }
  const struct {
    const char* name;
    int profile, loopFilter, filterMode, varianceThreshold, maxVectorLength;
  } streams[] = {
      {"loop filter, filter by variance and length", 3, 1, 2, 31, 2},
      {"loop filter, filter by variance alone", 3, 1, 2, 31, 0},
      {"loop filter, bicubic everywhere", 3, 1, 2, 0, 0},
      {"no loop filter, bilinear", 3, 0, 0, 0, 0},
      {"no loop filter, bicubic", 3, 0, 1, 0, 0},
      {"simple profile", 0, 0, 0, 0, 0},
  };
  std::vector<MotionVector> vectors;
  for (int vy = -13; vy <= 13; ++vy)
    for (int vx = -13; vx <= 13; ++vx) vectors.push_back({static_cast<int16_t>(vx), static_cast<int16_t>(vy)});
  for (int vy : {-203, -198, 5, 201})
    for (int vx : {-201, -190, 6, 198}) vectors.push_back({static_cast<int16_t>(vx), static_cast<int16_t>(vy)});
  std::shuffle(vectors.begin(), vectors.end(), rng);
  uint32_t stamp = 0;
  for (const auto& st : streams) {
    SCOPED_TRACE(st.name);
    s.Profile = st.profile;
    s.LoopFilter = st.loopFilter;
    s.FilterMode = st.filterMode;
    s.VarianceThreshold = st.varianceThreshold;
    s.MaxVectorLength = st.maxVectorLength;
    s.FilterSelection = 7;
    for (int q : {10, 50}) {
      s.QIndex = q;
      ++stamp;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
          for (size_t i = 0; i < vectors.size(); ++i)
            for (int ref : {1, 2}) {
              auto check = [&](MotionVector v) {
                const LumaPrediction p = PrepareLumaPrediction(&s, stamp, ref, r, c, v);
                for (int b : {3, 0, 2, 1}) {
                  int16_t want[64], got[64];
                  predict_block_filtered(&s, ref, r, c, b, v, want);
                  PredictLumaBlock(p, b, got);
                  ASSERT_EQ(0, std::memcmp(want, got, sizeof(want)))
                      << "q " << s.QIndex << " mb " << r << "," << c << " ref " << ref << " block " << b << " vector "
                      << v.x << "," << v.y;
                }
                // The simple profile's own routine, which the encoder selects there, predicts every
                // block, chroma included, as the decoder does.
                for (int b = 0; st.profile == 0 && b < 6; ++b) {
                  int16_t want[64], got[64];
                  predict_block_filtered(&s, ref, r, c, b, v, want);
                  predict_block_plain(&s, ref, r, c, b, v, got);
                  ASSERT_EQ(0, std::memcmp(want, got, sizeof(want)))
                      << "plain: mb " << r << "," << c << " ref " << ref << " block " << b << " vector " << v.x << ","
                      << v.y;
                }
              };
              check(vectors[i]);
              // Halfway through the last macroblock the quantiser changes, the stamp stays: a
              // displacement across both edges, predicted before, is filtered anew.
              if (r == 2 && c == 3 && i == vectors.size() / 2) {
                check(MotionVector{5, 6});
                s.QIndex = 60 - q;
                check(MotionVector{6, 5});
              }
            }
    }
  }
  FreeCodecState(&s);
}

}  // namespace
}  // namespace vtl::vp6
