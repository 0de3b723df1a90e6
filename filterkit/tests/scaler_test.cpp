/*
 * Compares the bicubic scaler with a slow reference model, and its vector routine sets with the
 * plain one. The model borrows a real scaler's weight tables, so it checks positions, edge
 * handling, rounding and pass order but not the weights, which have a test of their own. The
 * routine sets are compared first as single passes and then as whole frames. A scaler picks its
 * set when it is created, which is why feature masks surround creation only. Random data comes
 * from fixed seeds, so failures repeat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/cpu.h"
#include "filterkit/scaler.h"
#include "filterkit/scaler_routines.h"
#include "ffmpeg_util.h"

namespace {

// Straightforward model of the type-2 engine: positions start at 1/512 pixel and grow by
// (src << 16) / dst; taps outside the line fold onto the edge samples; each pass rounds
// and clamps to 8 bits. Row order filters vertically first, column order horizontally.
struct Model {
  // Source and target sizes, then the bytes per pixel. Each byte of a pixel is scaled as an
  // independent channel.
  int sw, sh, dw, dh, bpp;
  const Scaler2State* st;
  // Computes output sample n of a line of src samples scaled to dst samples.
  int filt(const std::vector<int>& line, int src, int n, int dst, int taps, const int32_t* weights) const {
    int64_t step = (static_cast<int64_t>(src) << 16) / dst;
    int64_t pos = 128 + step * n;
    // Positions are 16.16 fixed point, and the top eight fraction bits pick one of 256 weight
    // rows. For 40 to 30 the step is 87381, so n = 1 lies at 87509, which is sample 1 and phase
    // 85.
    int i = static_cast<int>(pos >> 16), phase = static_cast<int>((pos >> 8) & 255), half = taps / 2;
    int acc = 0;
    // The window starts half - 1 samples before i. With four taps at i = 0 it covers -1, 0, 1 and
    // 2, and the clamp turns -1 into 0.
    for (int j = 0; j < taps; ++j) acc += weights[phase * taps + j] * line[std::clamp(i - half + 1 + j, 0, src - 1)];
    // Weights are scaled by 32768, and 16384 is half of that, for rounding. The clamp is needed
    // because a cubic kernel has negative weights, so sums can leave 0..255 on either side.
    return std::clamp((acc + 16384) >> 15, 0, 255);
  }
  std::vector<uint8_t> run(const std::vector<uint8_t>& src, bool row_order) const {
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * bpp);
    for (int c = 0; c < bpp; ++c) {
      if (row_order) {
        // Holds dh rows that still have the source width. The values were already rounded and
        // clamped to 8 bits, which is why the two orders can give different bytes and are modelled
        // separately.
        std::vector<int> tmp(static_cast<size_t>(sw) * dh);
        for (int x = 0; x < sw; ++x) {
          std::vector<int> col(sh);
          for (int y = 0; y < sh; ++y) col[y] = src[(y * sw + x) * bpp + c];
          for (int r = 0; r < dh; ++r) tmp[r * sw + x] = filt(col, sh, r, dh, st->taps_v, st->weights_v);
        }
        for (int r = 0; r < dh; ++r) {
          std::vector<int> row(tmp.begin() + r * sw, tmp.begin() + (r + 1) * sw);
          for (int x = 0; x < dw; ++x)
            out[(r * dw + x) * bpp + c] = static_cast<uint8_t>(filt(row, sw, x, dw, st->taps_h, st->weights_h));
        }
      } else {
        // One target column at a time: every source row is filtered horizontally at x, then the
        // resulting column vertically.
        for (int x = 0; x < dw; ++x) {
          std::vector<int> col(sh);
          for (int y = 0; y < sh; ++y) {
            std::vector<int> row(sw);
            for (int k = 0; k < sw; ++k) row[k] = src[(y * sw + k) * bpp + c];
            col[y] = filt(row, sw, x, dw, st->taps_h, st->weights_h);
          }
          for (int r = 0; r < dh; ++r)
            out[(r * dw + x) * bpp + c] = static_cast<uint8_t>(filt(col, sh, r, dh, st->taps_v, st->weights_v));
        }
      }
    }
    return out;
  }
};

TEST(Scaler, TapsAndUnityWeights) {
  // The filter has four taps times the reduction ratio, rounded up to an even number: 640 to 320
  // gives 8, and 720 to 640 gives 4.5, so 6. Enlarging never goes below 4.
  EXPECT_EQ(scaler2_taps(640, 320), 8);
  EXPECT_EQ(scaler2_taps(641, 640), 6);
  EXPECT_EQ(scaler2_taps(720, 640), 6);
  EXPECT_EQ(scaler2_taps(640, 160), 16);
  EXPECT_EQ(scaler2_taps(320, 320), 4);
  EXPECT_EQ(scaler2_taps(2, 4), 4);
  Scaler2State* s = scaler2_create(10, 10, 10, 10, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->weights_h[0], 0);
  // At equal sizes only phase 0 occurs, and nearly the whole weight sits on the sample itself.
  // 32767 is the largest value that fits in 16 signed bits.
  EXPECT_EQ(s->weights_h[1], 32767);
  EXPECT_EQ(s->weights_h[2], 0);
  EXPECT_EQ(s->weights_h[3], 0);
  for (int p = 0; p < 256; ++p) {
    int sum = 0;
    for (int j = 0; j < 4; ++j) sum += s->weights_v[p * 4 + j];
    // A shortfall of 4 costs a sample of 255 only 1020 of 32768, well under the rounding half of
    // 16384, so flat areas keep their value.
    EXPECT_GE(sum, 32764);
    EXPECT_LE(sum, 32768);
  }
  scaler2_destroy(s);
}

// A flat plane keeps its value through both passes (the weights sum to slightly less
// than unity; the sums are rounded).
TEST(Scaler, FlatPlanesKeepTheirValue) {
  const int sizes[][4] = {{16, 16, 16, 16}, {2, 2, 4, 4},      {640, 48, 320, 24},
                          {33, 17, 64, 40}, {100, 90, 37, 23}, {641, 9, 640, 9}};
  for (const auto& sz : sizes) {
    for (int value : {0, 1, 128, 200, 255}) {
      PpScaler* sc = nullptr;
      ASSERT_EQ(pp_scaler_create(&sc, 2, sz[0], sz[1], sz[2], sz[3], 1), 0);
      std::vector<uint8_t> in(static_cast<size_t>(sz[0]) * sz[1], static_cast<uint8_t>(value));
      // Filled with 7, which is none of the tested values, so a byte the scaler fails to write
      // shows up.
      std::vector<uint8_t> out(static_cast<size_t>(sz[2]) * sz[3], 7);
      ASSERT_EQ(pp_scaler_process(sc, in.data(), out.data(), sz[0], sz[2]), 0);
      for (uint8_t b : out) ASSERT_EQ(b, value) << sz[0] << "x" << sz[1] << "->" << sz[2] << "x" << sz[3];
      EXPECT_EQ(pp_scaler_destroy(&sc), 0);
      EXPECT_EQ(sc, nullptr);
    }
  }
}

TEST(Scaler, MatchesTheModelInBothPassOrders) {
  std::mt19937 rng(5);
  const int sizes[][5] = {{2, 2, 4, 4, 1},    {40, 30, 17, 11, 1}, {17, 11, 40, 30, 1}, {64, 8, 32, 16, 1},
                          {8, 64, 16, 32, 1}, {31, 7, 29, 7, 3},   {12, 12, 5, 30, 4},  {100, 3, 25, 1, 1}};
  for (const auto& sz : sizes) {
    Scaler2State* s = scaler2_create(sz[0], sz[1], sz[2], sz[3], sz[4]);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> in(static_cast<size_t>(sz[0]) * sz[1] * sz[4]);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    // The model reads the tables inside s, so s must stay alive until the last run() below.
    Model m{sz[0], sz[1], sz[2], sz[3], sz[4], s};
    std::vector<uint8_t> out(static_cast<size_t>(sz[2]) * sz[3] * sz[4]);
    // Called directly, so row order is tested whichever pass the scaler chose for these sizes.
    scaler2_line_h(s, in.data(), out.data(), sz[0] * sz[4], sz[2] * sz[4]);
    EXPECT_EQ(out, m.run(in, true)) << sz[0] << "x" << sz[1] << "->" << sz[2] << "x" << sz[3] << " rows";
    if (s->pass == &scaler2_line_v) {  // column order keeps temporary rows only when chosen
      std::fill(out.begin(), out.end(), 0);
      scaler2_line_v(s, in.data(), out.data(), sz[0] * sz[4], sz[2] * sz[4]);
      EXPECT_EQ(out, m.run(in, false)) << sz[0] << "x" << sz[1] << "->" << sz[2] << "x" << sz[3] << " columns";
    }
    scaler2_destroy(s);
  }
}

TEST(Scaler, RefusesBadArguments) {
  // A marker that is never dereferenced. A refused size leaves the caller's pointer as it was,
  // whereas an unknown engine type sets it to null.
  PpScaler* sc = reinterpret_cast<PpScaler*>(0x1);
  EXPECT_EQ(pp_scaler_create(&sc, 2, 0, 10, 10, 10, 1), -1);
  EXPECT_EQ(sc, reinterpret_cast<PpScaler*>(0x1));
  EXPECT_EQ(pp_scaler_create(&sc, 2, 10, 10, 10, -3, 1), -1);
  EXPECT_EQ(pp_scaler_create(&sc, 3, 10, 10, 10, 10, 1), -3);
  EXPECT_EQ(sc, nullptr);
  EXPECT_EQ(pp_scaler_process(nullptr, nullptr, nullptr, 0, 0), -4);
  // A block that no create call made: it is refused when aligned, and again through a pointer
  // moved by two bytes. The alignment of 8 guarantees that the second pointer is misaligned.
  alignas(8) uint32_t fake[8] = {0x12345678, 2, 0, 0, 0, 0, 0, 0};
  uint8_t dst[4] = {1, 2, 3, 4};
  EXPECT_EQ(pp_scaler_process(reinterpret_cast<PpScaler*>(fake), dst, dst, 1, 1), -4);
  EXPECT_EQ(pp_scaler_process(reinterpret_cast<PpScaler*>(reinterpret_cast<char*>(fake) + 2), dst, dst, 1, 1), -4);
  EXPECT_EQ(pp_scaler_destroy(nullptr), -4);
  PpScaler* none = nullptr;
  EXPECT_EQ(pp_scaler_destroy(&none), -4);
  ASSERT_EQ(pp_scaler_create(&sc, 2, 4, 4, 2, 2, 1), 0);
  EXPECT_EQ(pp_scaler_destroy(&sc), 0);
  // The first destroy nulled sc, so destroying twice is reported as -4 and frees nothing.
  EXPECT_EQ(pp_scaler_destroy(&sc), -4);
}

// ---- The SSE2 and AVX2 routine sets against the plain one: same bytes on random samples,
// with real and with extreme weights (sums far outside 0..255 in both directions), at lengths
// around every vector width.
class ScalerRoutineSets : public testing::Test {
 protected:
  void SetUp() override {
    using namespace vtl::cpu;
    // A set takes part only if its getter gives one and the processor has the feature; running it
    // without the feature would be an illegal instruction.
    if (sse2_scaler_routines() && (Detected() & kSse2)) sets_.push_back({"SSE2", sse2_scaler_routines()});
    if (avx2_scaler_routines() && (Detected() & kAvx2)) sets_.push_back({"AVX2", avx2_scaler_routines()});
    if (sets_.empty()) GTEST_SKIP() << "no vector forms on this machine";
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng_());
    return v;
  }
  // Weight rows of `wide` entries, `taps` of them used: real cubic rows from a scaler, or
  // random full-range ones.
  std::vector<int16_t> weights(int rows, int taps, int wide, bool extreme) {
    std::vector<int16_t> w(static_cast<size_t>(rows) * wide, 0);
    // The ratio is taps / 4, so 8 taps come from 128 to 64. For 2 taps this would be an
    // enlargement, which gets 4, so the length check below falls back to random weights.
    Scaler2State* s = scaler2_create(16 * taps, 1, 64, 1, 1);  // a ratio with this filter length
    // The factor 37 is odd, so r * 37 % 256 reaches each of the 256 phases once over 256 rows.
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < taps; ++j)
        w[static_cast<size_t>(r) * wide + j] = extreme || !s || s->taps_h != taps
                                                   ? static_cast<int16_t>(rng_())
                                                   : s->wide_h[(r * 37 % 256) * s->wide_taps_h + j];
    scaler2_destroy(s);
    return w;
  }
  struct Set {
    const char* name;
    const ScalerRoutines* routines;
  };
  std::vector<Set> sets_;
  std::mt19937 rng_{12345};
};

const int kLengths[] = {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 67, 95, 96, 101};

TEST_F(ScalerRoutineSets, VerticalAndHalvingPassesAgree) {
  const ScalerRoutines& plain = plain_scaler_routines();
  for (int taps : {2, 4, 6, 8, 12, 16}) {
    for (bool extreme : {false, true}) {
      const auto w = weights(1, taps, taps, extreme);
      for (int n : kLengths) {
        SCOPED_TRACE(testing::Message() << "taps " << taps << " n " << n << (extreme ? " extreme" : ""));
        // Rows as the edges give them: some taps read the same row.
        std::vector<std::vector<uint8_t>> data;
        std::vector<const uint8_t*> rows;
        for (int j = 0; j < taps; ++j) {
          // Taps 1, 6 and 11 repeat the row before them, as happens when rows beyond the picture
          // fold onto the edge. Tap 0 always adds a row, so back() is valid.
          if (j % 5 == 1) {
            rows.push_back(rows.back());
            continue;
          }
          data.push_back(bytes(static_cast<size_t>(n)));
          // The pointer stays good when data grows, because moving the inner vectors keeps their
          // buffers.
          rows.push_back(data.back().data());
        }
        // Halving advances two samples per output, so the last window ends within 2 * n + taps.
        const auto line = bytes(static_cast<size_t>(2 * n + taps));
        std::vector<uint8_t> a(n), b(n), c(n), d(n);
        plain.vertical(rows.data(), w.data(), taps, n, a.data());
        plain.halve(line.data(), w.data(), taps, n, c.data());
        for (const Set& set : sets_) {
          set.routines->vertical(rows.data(), w.data(), taps, n, b.data());
          EXPECT_EQ(a, b) << set.name << " vertical";
          set.routines->halve(line.data(), w.data(), taps, n, d.data());
          EXPECT_EQ(c, d) << set.name << " halving";
        }
      }
    }
  }
}

TEST_F(ScalerRoutineSets, PerSampleAndRepeatingHorizontalPassesAgree) {
  const ScalerRoutines& plain = plain_scaler_routines();
  for (int taps : {4, 6, 8, 12, 16, 22}) {
    // Weight rows are padded to a multiple of eight entries: 6 becomes 8, 12 becomes 16 and 22
    // becomes 24. The padding entries are zero, so reading the full width leaves the sum
    // unchanged.
    const int wide = (taps + 7) & ~7;
    for (bool extreme : {false, true}) {
      const auto w = weights(256, taps, wide, extreme);
      for (int n : kLengths) {
        SCOPED_TRACE(testing::Message() << "taps " << taps << " n " << n << (extreme ? " extreme" : ""));
        // Positions that move by 0..3 samples, phases anywhere.
        std::vector<int32_t> first(n), phase(n);
        int32_t pos = 0;
        for (int x = 0; x < n; ++x) {
          first[x] = pos;
          pos += static_cast<int32_t>(rng_() % 4);
          phase[x] = static_cast<int32_t>(rng_() % 256);
        }
        // No window starts after pos, so wide more samples cover them all, with eight to spare for
        // wider loads.
        const auto line = bytes(static_cast<size_t>(pos + wide + 8));
        std::vector<uint8_t> a(n), b(n);
        plain.horizontal(line.data(), first.data(), phase.data(), w.data(), wide, n, a.data());
        for (const Set& set : sets_) {
          set.routines->horizontal(line.data(), first.data(), phase.data(), w.data(), wide, n, b.data());
          EXPECT_EQ(a, b) << set.name << " per sample";
        }
        if (wide != 8) continue;
        // Repeating phases: the windows of one period share a load when they fit in eight
        // samples (small offsets, short filters), else each output loads its own.
        for (int period : {1, 2, 4}) {
          for (int step : {1, 3, 5, 8}) {
            std::vector<int32_t> pf(period), pp(period);
            for (int m = 0; m < period; ++m) {
              // Period 4 and step 5 give starts 2, 3, 4, 5; with four taps the whole period spans
              // seven samples and fits one load. Eight-tap windows get an extra offset after the
              // first, so they cannot share a load.
              pf[m] = 2 + m * step / period + (m > 0 && taps > 6 ? 1 : 0);
              pp[m] = static_cast<int32_t>(rng_() % 256);
            }
            const auto periodic_line = bytes(static_cast<size_t>(pf.back() + step * (n / period + 1) + 16));
            plain.periodic(periodic_line.data(), pf.data(), pp.data(), w.data(), period, step, n, a.data());
            for (const Set& set : sets_) {
              set.routines->periodic(periodic_line.data(), pf.data(), pp.data(), w.data(), period, step, n, b.data());
              EXPECT_EQ(a, b) << set.name << " period " << period << " step " << step;
            }
          }
        }
      }
    }
  }
}

// Whole planes through both sets, chosen the way a scaler chooses them (the processor's
// features, here forced by the feature mask): the same frame, byte for byte, for the ratios
// the resize filter meets and for odd sizes, tiny planes, enlargements and 2..4-byte pixels.
TEST(Scaler, VectorAndPlainRoutinesGiveTheSameFrames) {
  // Taken before any mask is in force, so this is the set that the unmasked scaler must end up
  // with.
  const ScalerRoutines* const selected = &selected_scaler_routines();
  const int sizes[][5] = {{1280, 720, 640, 360, 1},  {1920, 1080, 1280, 720, 1},
                          {640, 360, 320, 180, 1},   {960, 540, 640, 360, 1},
                          {1280, 720, 1024, 576, 1}, {641, 361, 320, 181, 1},
                          {99, 50, 66, 25, 1},       {37, 23, 17, 11, 1},
                          {1280, 720, 320, 180, 1},  {3, 3, 1, 1, 1},
                          {1, 5, 7, 2, 1},           {100, 60, 300, 180, 1},
                          {176, 144, 352, 288, 1},   {61, 40, 40, 27, 3},
                          {64, 48, 32, 24, 4},       {30, 20, 45, 30, 2}};
  std::mt19937 rng(99);
  for (const auto& sz : sizes) {
    SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1] << " -> " << sz[2] << "x" << sz[3] << " bpp " << sz[4]);
    Scaler2State *plain, *narrow;
    {
      // Needed only while the scaler is created: it keeps its routines afterwards, so processing
      // can run once the mask has gone.
      vtl::cpu::ScopedFeatureMask plain_only(0);
      plain = scaler2_create(sz[0], sz[1], sz[2], sz[3], sz[4]);
    }
    {
      vtl::cpu::ScopedFeatureMask no_avx2(vtl::cpu::kVectorSets & ~vtl::cpu::kAvx2);
      narrow = scaler2_create(sz[0], sz[1], sz[2], sz[3], sz[4]);
    }
    Scaler2State* vec = scaler2_create(sz[0], sz[1], sz[2], sz[3], sz[4]);
    ASSERT_TRUE(plain && narrow && vec);
    EXPECT_EQ(plain->routines, &plain_scaler_routines());
    EXPECT_EQ(vec->routines, selected);
    const size_t in_row = static_cast<size_t>(sz[0]) * sz[4], out_row = static_cast<size_t>(sz[2]) * sz[4];
    std::vector<uint8_t> in(in_row * sz[1]);
    // Random samples, then hard edges between 0 and 255, which drive the sums past both ends.
    for (int pattern = 0; pattern < 2; ++pattern) {
      // The second pattern switches between 0 and 255 every three bytes and shifts its phase from
      // row to row, giving edges in both directions.
      for (size_t i = 0; i < in.size(); ++i)
        in[i] = pattern == 0 ? static_cast<uint8_t>(rng()) : ((i / 3 + i / in_row) % 2 ? 255 : 0);
      // Three different fill values, so a byte that one of the scalers leaves unwritten cannot
      // match by chance of equal initial contents.
      std::vector<uint8_t> a(out_row * sz[3], 1), b(out_row * sz[3], 2), c(out_row * sz[3], 3);
      scaler2_process(plain, in.data(), a.data(), static_cast<int32_t>(in_row), static_cast<int32_t>(out_row));
      scaler2_process(narrow, in.data(), b.data(), static_cast<int32_t>(in_row), static_cast<int32_t>(out_row));
      scaler2_process(vec, in.data(), c.data(), static_cast<int32_t>(in_row), static_cast<int32_t>(out_row));
      EXPECT_EQ(a, b) << "pattern " << pattern << " without AVX2";
      EXPECT_EQ(a, c) << "pattern " << pattern;
    }
    scaler2_destroy(plain);
    scaler2_destroy(narrow);
    scaler2_destroy(vec);
  }
}

// The set follows the feature mask: SSE2 counts only together with MMX and SSE, AVX2 only
// beside them.
TEST(Scaler, RoutineSetFollowsTheFeatureMask) {
  using namespace vtl::cpu;
  const bool sse2 = sse2_scaler_routines() && (Detected() & kSse2) && (Detected() & kSse) && (Detected() & kMmx);
  const bool avx2 = sse2 && avx2_scaler_routines() && (Detected() & kAvx2);
  const ScalerRoutines* const plain = &plain_scaler_routines();
  // Each level falls back to the one below it, so the expectations also hold on a processor
  // without AVX2 or without any vector set.
  const ScalerRoutines* const narrow = sse2 ? sse2_scaler_routines() : plain;
  const ScalerRoutines* const wide = avx2 ? avx2_scaler_routines() : narrow;
  // The second and third masks lack SSE, so SSE2 does not count, and AVX2 cannot be chosen without
  // it.
  struct {
    uint32_t mask;
    const ScalerRoutines* set;
  } cases[] = {{0, plain},
               {kMmx | kSse2, plain},
               {kMmx | kSse2 | kAvx2, plain},
               {kMmx | kSse | kSse2, narrow},
               {kVectorSets & ~kAvx2, narrow},
               {kVectorSets, wide}};
  for (const auto& c : cases) {
    ScopedFeatureMask mask(c.mask);
    Scaler2State* s = scaler2_create(64, 48, 32, 24, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->routines, c.set) << c.mask;
    // Compared while the mask is still in force, because the selection function answers for the
    // current mask.
    EXPECT_EQ(&selected_scaler_routines(), s->routines) << c.mask;
    scaler2_destroy(s);
  }
}

}  // namespace
