// The mode decision's motion search (SearchVector, SearchBlockVector): what it finds, how far
// its step search reaches from the predicted vector's length, that it never picks a vector the
// bitstream cannot code, and that every routine set finds the same vectors and errors. The
// searches run on an encoder whose references and picture being coded the fixture sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "common/codec.h"
#include "common/dsp.h"
#include "cpu/cpu.h"
#include "encoder/encoder_internal.h"

namespace vtl::vp6 {
namespace {

using Content = std::function<uint8_t(int x, int y)>;

// An encoder whose previous and golden pictures show `ref` and whose picture being coded shows
// `src` (luma; chroma grey), with the vector costs of the key frame's default probabilities.
class SearchRig {
 public:
  SearchRig(int w, int h, const Content& ref, const Content& src, int profileCode = 5)
      : planes_(static_cast<size_t>(w) * h * 3 / 2, 128) {
    InitVp6();
    EncoderSettings s;
    s.Width = w;
    s.Height = h;
    s.ProfileCode = profileCode;
    e_ = CreateEncoderInstance(s);
    std::vector<uint8_t> refPlanes(planes_.size(), 128);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        refPlanes[static_cast<size_t>(y) * w + x] = ref(x, y);
        planes_[static_cast<size_t>(y) * w + x] = src(x, y);
      }
    const uint8_t* u = refPlanes.data() + w * h;
    EXPECT_EQ(copy_to_references(e_, SourcePicture{refPlanes.data(), u, u + w * h / 4, w, w / 2}), 0);
    e_->SourceCopy = planes_.data();
    e_->SearchStamp++;
    SetKeyFrameDefaults(e_);
    BuildVectorCosts(e_, &t);
    select_prediction_routine(e_);
    select_error_routine(e_);
  }
  ~SearchRig() { DestroyEncoderInstance(&e_); }
  SearchRig(const SearchRig&) = delete;
  SearchRig& operator=(const SearchRig&) = delete;

  EncoderInstance* e() const { return e_; }

  struct Found {
    MotionVector v;
    uint32_t err = 0;
    uint32_t blockErr[4] = {};
  };
  Found Macroblock(int r, int c, MotionVector pred, bool exhaustive, MotionVector seed = {}, int ref = 1) {
    Found f;
    f.v = SearchVector(e_, t, r, c, ref, pred, exhaustive, seed, &f.err, f.blockErr);
    return f;
  }
  Found Block(int r, int c, int k, MotionVector pred, bool exhaustive, MotionVector seed = {}) {
    Found f;
    f.v = SearchBlockVector(e_, t, r, c, k, pred, exhaustive, seed, &f.err);
    return f;
  }

  FrameTools t;

 private:
  std::vector<uint8_t> planes_;
  EncoderInstance* e_ = nullptr;
};

MotionVector Whole(int dx, int dy) { return {static_cast<int16_t>(4 * dx), static_cast<int16_t>(4 * dy)}; }

// Smooth textured content (periods of 69 and 57 pixels).
uint8_t Smooth(int x, int y) {
  return static_cast<uint8_t>(128 + 50 * std::sin(x / 11.0) + 40 * std::cos(y / 9.0) + 20 * std::sin((x + y) / 23.0));
}

// A ramp of 1.5 a pixel along one axis, the same across it: a block's sum of absolute
// differences grows with the distance from the match along the axis, at the same rate either
// way, over every site the step search visits.
Content Ramp(bool vertical, int centre) {
  return [vertical, centre](int x, int y) {
    return static_cast<uint8_t>(std::clamp(128 + 3 * ((vertical ? y : x) - centre) / 2, 0, 255));
  };
}

// Noise that matches in one place only: what the exhaustive search must find wherever it lies.
Content Noise(unsigned seed) {
  auto field = std::make_shared<std::vector<uint8_t>>(1024 * 512);
  std::mt19937 rng(seed);
  for (auto& v : *field) v = static_cast<uint8_t>(rng());
  return [field](int x, int y) { return (*field)[static_cast<size_t>(y + 128) * 1024 + x + 128]; };
}

Content Shifted(const Content& f, int dx, int dy) {
  return [f, dx, dy](int x, int y) { return f(x + dx, y + dy); };
}

// A vector's price is the sum of its components' prices, each the coder's cost rounded down to
// 1/64 bit on its own, so two components whose costs leave remainders that together pass a
// 1/64 bit do not earn one more.
TEST(LiveMotionSearch, VectorPriceSumsTheComponentsRoundedDownEach) {
  const SearchRig rig(64, 64, Smooth, Smooth);
  EncoderInstance* e = rig.e();
  int remaindersPassAUnit = 0;
  for (int dx = -255; dx <= 255; dx += 3)
    for (int dy = -255; dy <= 255; dy += 5) {
      const uint32_t x = VectorComponentCost(e, 0, dx), y = VectorComponentCost(e, 1, dy);
      ASSERT_EQ(VectorBits64(rig.t, dx, dy), x / 4 + y / 4) << dx << ", " << dy;
      remaindersPassAUnit += (x % 4) + (y % 4) >= 4;
    }
  // The fixture holds vectors where the sum rounded down once would price higher.
  EXPECT_GT(remaindersPassAUnit, 0);
  // Differences beyond what the bitstream codes are priced at its limit.
  EXPECT_EQ(VectorBits64(rig.t, -300, 400), VectorBits64(rig.t, -255, 255));
}

// A picture that is the reference moved by whole pixels (noise, which matches in one place
// only): the exhaustive search finds the displacement for the macroblock, however it is seeded,
// and for each of its blocks, with no error left.
TEST(LiveMotionSearch, ExhaustiveSearchFindsAWholePixelDisplacement) {
  const Content noise = Noise(17);
  const struct {
    int width, dx, dy;
  } cases[] = {{640, 0, 0}, {640, -31, 31}, {640, 9, -14}, {640, 31, -30}, {640, -2, 0}, {320, 15, -15}, {320, -7, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " shift " << c.dx << "," << c.dy);
    // Macroblock (3, width / 32) of 128 rows: every displacement in the window stays inside.
    SearchRig rig(c.width, 128, noise, Shifted(noise, c.dx, c.dy));
    const MotionVector want = Whole(c.dx, c.dy);
    for (MotionVector seed : {MotionVector{}, MotionVector{-20, 28}, want, MotionVector{124, -124}}) {
      const SearchRig::Found f = rig.Macroblock(3, c.width / 32, MotionVector{}, true, seed);
      EXPECT_EQ(f.v, want) << "seed " << seed.x << "," << seed.y;
      EXPECT_EQ(f.err, 0u);
    }
    for (int k = 0; k < 4; ++k) {
      const SearchRig::Found f = rig.Block(3, c.width / 32, k, MotionVector{}, true);
      EXPECT_EQ(f.v, want) << k;
      EXPECT_EQ(f.err, 0u) << k;
    }
  }
}

// The step search starts at the zero vector with a step of 4, 8 or 16 pixels as the predicted
// vector is short, medium (over 15 quarter pixels) or long (over 47, in pictures at least 480
// wide), and halves it down to one pixel, eight or four sites a step: its reach is 7, 15 or 31
// pixels. On a ramp it finds every displacement within its reach, along either axis, and none
// beyond it.
TEST(LiveMotionSearch, StepSearchFindsWhatLiesWithinTheReachThePredictedVectorGives) {
  const struct {
    int width, pred, reach;
  } cases[] = {{640, 15, 7}, {640, -16, 15}, {640, 47, 15}, {640, -48, 31}, {640, 100, 31}, {320, 48, 15}};
  for (int width : {640, 320})
    for (bool vertical : {false, true}) {
      // Macroblock (7, width / 32) of 240 rows, the ramp centred on it.
      const int col = width / 32, row = 7;
      const Content ramp = Ramp(vertical, vertical ? row * 16 + 8 : col * 16 + 8);
      for (int d : {-31, -24, -16, -15, -9, -8, -7, -3, 0, 1, 5, 7, 8, 12, 15, 16, 23, 31}) {
        // One picture for the predicted vectors of its width; each vector's searches start
        // afresh (nothing kept from the searches before, as on a new encoder).
        SearchRig rig(width, 240, ramp, Shifted(ramp, vertical ? 0 : d, vertical ? d : 0));
        rig.t.halfPel = rig.t.quarterPel = false;
        for (const auto& c : cases) {
          if (c.width != width) continue;
          SCOPED_TRACE(testing::Message()
                       << "width " << c.width << " pred " << c.pred << (vertical ? " vertical " : " across ") << d);
          const MotionVector pred = vertical ? MotionVector{0, static_cast<int16_t>(c.pred)}
                                             : MotionVector{static_cast<int16_t>(c.pred), 0};
          ++rig.e()->SearchStamp;
          for (bool eight : {true, false}) {
            rig.t.eightPoint = eight;
            const SearchRig::Found f = rig.Macroblock(row, col, pred, false);
            const int along = vertical ? f.v.y : f.v.x;
            if (std::abs(d) <= c.reach)
              EXPECT_EQ(along, 4 * d) << (eight ? "eight" : "four");
            else
              EXPECT_LE(std::abs(along), 4 * c.reach) << (eight ? "eight" : "four");
          }
        }
      }
    }
}

// In the simple profile a half-pixel displacement is the rounded mean of two neighbours: after
// the whole-pixel search the half-pixel round finds it and the quarter round keeps it, for the
// macroblock and for each block; without the rounds the search stops at a whole pixel with an
// error left.
TEST(LiveMotionSearch, FractionalRoundsFindAHalfPixelDisplacement) {
  const Content noise = Noise(3);
  const Content half = [noise](int x, int y) {
    return static_cast<uint8_t>((noise(x + 2, y - 1) + noise(x + 3, y - 1) + 1) >> 1);
  };
  SearchRig rig(320, 128, noise, half);
  SearchRig::Found f = rig.Macroblock(3, 8, MotionVector{}, true);
  EXPECT_EQ(f.v, (MotionVector{10, -4}));
  EXPECT_EQ(f.err, 0u);
  for (int k = 0; k < 4; ++k) {
    f = rig.Block(3, 8, k, MotionVector{}, true);
    EXPECT_EQ(f.v, (MotionVector{10, -4})) << "block " << k;
    EXPECT_EQ(f.err, 0u);
  }
  rig.t.halfPel = rig.t.quarterPel = false;
  f = rig.Macroblock(3, 8, MotionVector{}, true);
  EXPECT_EQ(f.v.y, -4);
  EXPECT_TRUE(f.v.x == 8 || f.v.x == 12) << f.v.x;
  EXPECT_GT(f.err, 0u);
}

// A vector is coded as its difference to the predicted one, each component within -255..255
// quarter pixels: a match beyond that from the predicted vector is never chosen, however good.
// Within it, the same match is found.
TEST(LiveMotionSearch, NeverPicksAVectorTheBitstreamCannotCode) {
  const Content noise = Noise(5);
  SearchRig rig(640, 128, noise, Shifted(noise, 30, -4));
  const MotionVector match = Whole(30, -4);  // (120, -16)
  const struct {
    MotionVector pred;
    bool codable;
  } cases[] = {{{-135, 0}, true}, {{-136, 0}, false}, {{0, 239}, true}, {{0, 240}, false}, {{60, 250}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pred " << c.pred.x << "," << c.pred.y);
    const bool within = std::abs(match.x - c.pred.x) <= 255 && std::abs(match.y - c.pred.y) <= 255;
    ASSERT_EQ(within, c.codable);
    const SearchRig::Found f = rig.Macroblock(3, 20, c.pred, true);
    EXPECT_LE(std::abs(f.v.x - c.pred.x), 255);
    EXPECT_LE(std::abs(f.v.y - c.pred.y), 255);
    if (c.codable) {
      EXPECT_EQ(f.v, match);
      EXPECT_EQ(f.err, 0u);
    } else {
      EXPECT_NE(f.v, match);
    }
  }
}

// The macroblock search ends with its result's four block errors (the coding pass's prediction
// beyond the simple profile, loop-filtered where the frame filters): the same as measured afresh
// at that vector, whichever round found it and however many sites beat one another on the way.
TEST(LiveMotionSearch, ResultErrorsAreThoseMeasuredAtTheResult) {
  std::mt19937 rng(41);
  std::vector<uint8_t> texture(1024 * 512);
  for (size_t i = 0; i < texture.size(); ++i) {
    const int x = static_cast<int>(i % 1024) - 128, y = static_cast<int>(i / 1024) - 128;
    texture[i] = static_cast<uint8_t>(Smooth(x, y) / 2 + (rng() & 31) + ((x / 8 + y / 8) & 1) * 30);
  }
  const Content ref = [&](int x, int y) { return texture[static_cast<size_t>(y + 128) * 1024 + x + 128]; };
  // Moved by a quarter-pixel mix of neighbours, so the fractional rounds pick sites.
  const Content src = [&](int x, int y) {
    return static_cast<uint8_t>((3 * ref(x + 2, y - 1) + ref(x + 3, y) + (x * 7 + y * 3) % 5) / 4);
  };
  for (int profileCode : {4, 5}) {
    SCOPED_TRACE(testing::Message() << "profile code " << profileCode);
    SearchRig rig(320, 96, ref, src, profileCode);
    rig.e()->QIndex = 30;
    if (profileCode == 4) rig.e()->LoopFilter = 2;
    int fractional = 0;
    for (int mb = 0; mb < 6 * 20; mb += 7) {
      const int r = mb / 20, c = mb % 20, ref = 1 + mb % 2;
      const MotionVector pred{static_cast<int16_t>(mb % 9 - 4), static_cast<int16_t>(mb % 5 - 2)};
      for (bool exhaustive : {false, true}) {
        const SearchRig::Found f = rig.Macroblock(r, c, pred, exhaustive, {}, ref);
        fractional += ((f.v.x | f.v.y) & 3) != 0;
        uint32_t blockErr[4];
        const uint32_t err = rig.e()->FourBlockError(rig.e(), ref, r, c, f.v, blockErr);
        EXPECT_EQ(f.err, err) << "macroblock " << mb;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f.blockErr[k], blockErr[k]) << "macroblock " << mb << " block " << k;
      }
    }
    EXPECT_GT(fractional, 10);
  }
}

// The plain four-block error (what a frame measures with beyond the simple profile once it
// searches above speed level 8) is the error against the plain prediction, bilinear from the
// reference as it lies, whatever the frame's loop filter and interpolation filter: inside the
// border, beyond it, and as the result of a macroblock search (whose own predictions are the
// decoder's, loop-filtered).
TEST(LiveMotionSearch, PlainFourBlockErrorMeasuresTheBilinearPredictionInEveryProfile) {
  std::mt19937 rng(7);
  std::vector<uint8_t> texture(1024 * 512);
  for (size_t i = 0; i < texture.size(); ++i) {
    const int x = static_cast<int>(i % 1024) - 128, y = static_cast<int>(i / 1024) - 128;
    texture[i] = static_cast<uint8_t>(Smooth(x, y) / 2 + (rng() & 63) + ((x / 8 + y / 8) & 1) * 40);
  }
  const Content ref = [&](int x, int y) { return texture[static_cast<size_t>(y + 128) * 1024 + x + 128]; };
  const Content src = [&](int x, int y) { return static_cast<uint8_t>((ref(x + 1, y) + ref(x + 2, y + 1)) / 2); };
  SearchRig rig(320, 96, ref, src, 4);
  EncoderInstance* e = rig.e();
  e->QIndex = 30;
  e->LoopFilter = 2;
  e->speed_level = 9;
  select_error_routine(e);
  ASSERT_EQ(e->FourBlockError, four_block_error);
  const EncoderDsp& dsp = CurrentEncoderDsp();
  auto plainError = [&](int refFrame, int r, int c, int k, MotionVector v) {
    alignas(16) int16_t pred[64];
    predict_block_plain(e, refFrame, r, c, k, v, pred);
    const uint8_t* s = e->SourceCopy + (r * 16 + (k >> 1) * 8) * e->FrameWidth + c * 16 + (k & 1) * 8;
    return dsp.DiffVariancePrediction8x8(s, e->FrameWidth, pred);
  };
  const MotionVector vectors[] = {{5, -3}, {-7, 2}, {8, 0}, {-2, -2}, {12, 6}, {-210, 3}, {1, -230}, {33, 31}};
  int filteredDiffers = 0;
  for (int mb = 0; mb < 6 * 20; mb += 5) {
    const int r = mb / 20, c = mb % 20, refFrame = 1 + mb % 2;
    for (const MotionVector v : vectors) {
      ++e->SearchStamp;  // each measure afresh
      uint32_t out[4], filtered[4];
      const uint32_t sum = four_block_error(e, refFrame, r, c, v, out);
      uint32_t want = 0;
      for (int k = 0; k < 4; ++k) {
        const uint32_t w = plainError(refFrame, r, c, k, v);
        EXPECT_EQ(out[k], w) << "macroblock " << mb << " vector " << v.x << "," << v.y << " block " << k;
        want += w;
      }
      EXPECT_EQ(sum, want);
      filteredDiffers += four_block_error_filtered(e, refFrame, r, c, v, filtered) != sum;
    }
    // A search's result errors are the plain ones too.
    ++e->SearchStamp;
    const SearchRig::Found f = rig.Macroblock(r, c, MotionVector{}, false, {}, refFrame);
    uint32_t want = 0;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(f.blockErr[k], plainError(refFrame, r, c, k, f.v)) << "macroblock " << mb << " block " << k;
      want += f.blockErr[k];
    }
    EXPECT_EQ(f.err, want) << "macroblock " << mb;
  }
  // The fixture tells the two measures apart.
  EXPECT_GT(filteredDiffers, 20);
}

// A textured reference (grain over a smooth pattern and 8-pixel squares, so the loop filter
// changes block edges and bicubic and bilinear predictions part) and a picture made of it moved
// by a quarter-pixel mix of neighbours, so the fractional rounds pick sites.
struct MovedTexture {
  std::vector<uint8_t> texture = std::vector<uint8_t>(1024 * 512);
  explicit MovedTexture(unsigned seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < texture.size(); ++i) {
      const int x = static_cast<int>(i % 1024) - 128, y = static_cast<int>(i / 1024) - 128;
      texture[i] = static_cast<uint8_t>(Smooth(x, y) / 2 + (rng() & 31) + ((x / 8 + y / 8) & 1) * 30);
    }
  }
  uint8_t Ref(int x, int y) const { return texture[static_cast<size_t>(y + 128) * 1024 + x + 128]; }
  Content ref() const {
    return [this](int x, int y) { return Ref(x, y); };
  }
  Content src() const {
    return [this](int x, int y) {
      return static_cast<uint8_t>((3 * Ref(x + 2, y - 1) + Ref(x + 3, y) + (x * 7 + y * 3) % 5) / 4);
    };
  }
};

// The rig of the advanced profile as its inter frames code: the loop filter on, and here the
// bicubic filter for every fractional vector, so the coding pass's prediction is as far from
// the plain one as the profile allows.
void FilteredBicubic(EncoderInstance* e) {
  e->QIndex = 30;
  e->LoopFilter = 2;
  e->FilterMode = 1;
  e->FilterSelection = 7;
}

// The searches weigh every candidate on the reference as it lies, whatever the profile codes
// with: whole pixels by their sums, fractional sites by the bilinear prediction of their two
// source pointers, and a block's result by block_error_at_vector. So an advanced-profile encoder
// (loop filter, bicubic prediction) finds the vectors a simple-profile one finds on the same
// pictures, and its block searches report the same errors.
TEST(LiveMotionSearch, SearchesWeighCandidatesOnTheReferenceAsItLiesInEveryProfile) {
  const MovedTexture m(41);
  SearchRig simple(320, 96, m.ref(), m.src(), 5);
  SearchRig advanced(320, 96, m.ref(), m.src(), 4);
  simple.e()->QIndex = 30;
  FilteredBicubic(advanced.e());
  int fractional = 0;
  for (int mb = 0; mb < 6 * 20; mb += 3) {
    const int r = mb / 20, c = mb % 20, ref = 1 + mb % 2, k = mb % 4;
    SCOPED_TRACE(testing::Message() << "macroblock " << mb);
    const MotionVector pred{static_cast<int16_t>(mb % 9 - 4), static_cast<int16_t>(mb % 5 - 2)};
    for (bool exhaustive : {false, true}) {
      const SearchRig::Found a = simple.Macroblock(r, c, pred, exhaustive, {}, ref);
      const SearchRig::Found b = advanced.Macroblock(r, c, pred, exhaustive, {}, ref);
      EXPECT_EQ(b.v, a.v) << (exhaustive ? "exhaustive" : "step");
      fractional += ((a.v.x | a.v.y) & 3) != 0;
      const SearchRig::Found ba = simple.Block(r, c, k, pred, exhaustive);
      const SearchRig::Found bb = advanced.Block(r, c, k, pred, exhaustive);
      EXPECT_EQ(bb.v, ba.v) << "block " << k;
      EXPECT_EQ(bb.err, ba.err) << "block " << k;
      EXPECT_EQ(bb.err, block_error_at_vector(advanced.e(), 1, r, c, k, bb.v)) << "block " << k;
      fractional += ((ba.v.x | ba.v.y) & 3) != 0;
    }
  }
  EXPECT_GT(fractional, 40);
}

// The filtered block error is the bilinear prediction's, from the reference area with the block
// edges it crosses loop-filtered: the coding pass's area, but never its bicubic filter. It
// equals the error against the decoder's prediction with the frame's filter set to bilinear,
// for every block, fractional vector or whole, inside the border or beyond it, alone or as
// the four-block form gives it; the fixture's bicubic prediction differs from it.
TEST(LiveMotionSearch, FilteredBlockErrorIsTheBilinearPredictionFromTheFilteredArea) {
  const MovedTexture m(7);
  SearchRig rig(320, 96, m.ref(), m.src(), 4);
  EncoderInstance* e = rig.e();
  FilteredBicubic(e);
  const EncoderDsp& dsp = CurrentEncoderDsp();
  auto decoderError = [&](int ref, int r, int c, int k, MotionVector v, int filterMode) {
    e->FilterMode = filterMode;
    alignas(16) int16_t pred[64];
    predict_block_filtered(e, ref, r, c, k, v, pred);
    e->FilterMode = 1;
    const uint8_t* s = e->SourceCopy + (r * 16 + (k >> 1) * 8) * e->FrameWidth + c * 16 + (k & 1) * 8;
    return dsp.DiffVariancePrediction8x8(s, e->FrameWidth, pred);
  };
  const MotionVector vectors[] = {{5, -3}, {-7, 2}, {8, 0}, {-2, -2}, {12, 6}, {4, 0}, {-210, 3}, {1, -230}, {33, 31}};
  int bicubicDiffers = 0;
  for (int mb = 0; mb < 6 * 20; mb += 5) {
    const int r = mb / 20, c = mb % 20, ref = 1 + mb % 2;
    for (const MotionVector v : vectors) {
      SCOPED_TRACE(testing::Message() << "macroblock " << mb << " vector " << v.x << "," << v.y);
      ++e->SearchStamp;  // each measure afresh
      uint32_t out[4];
      uint32_t sum = four_block_error_filtered(e, ref, r, c, v, out);
      for (int k = 0; k < 4; ++k) {
        const uint32_t want = decoderError(ref, r, c, k, v, 0);
        EXPECT_EQ(out[k], want) << "block " << k;
        EXPECT_EQ(block_error_filtered(e, ref, r, c, k, v), want) << "block " << k;
        bicubicDiffers += decoderError(ref, r, c, k, v, 1) != want;
        sum -= want;
      }
      EXPECT_EQ(sum, 0u);
    }
  }
  EXPECT_GT(bicubicDiffers, 100);
}

// A search given the errors the decision measured takes its result's errors from the entry of
// its own reference and vector, and from no other: an entry of the other reference, or of
// another vector, leaves them measured afresh. (The entries hold marked errors, so a taken
// one shows.)
TEST(LiveMotionSearch, ResultErrorsComeOnlyFromTheMeasuredEntryOfTheSameReferenceAndVector) {
  const Content noise = Noise(23);
  const uint32_t marked[4] = {11, 22, 33, 44};
  for (int profileCode : {4, 5}) {
    SCOPED_TRACE(testing::Message() << "profile code " << profileCode);
    // Moved by two pixels left and one up: the exhaustive search ends there, where no fractional
    // site beats the match (loop-filtered in profile 4, so its errors are not 0 there).
    SearchRig rig(320, 96, noise, Shifted(noise, -2, -1), profileCode);
    rig.e()->QIndex = 30;
    if (profileCode == 4) rig.e()->LoopFilter = 2;
    const int r = 2, c = 9;
    const SearchRig::Found plain = rig.Macroblock(r, c, MotionVector{}, true);
    ASSERT_EQ(plain.v, Whole(-2, -1));
    const MotionVector other = Whole(1, 0);
    const struct {
      const char* what;
      int ref;
      MotionVector v;
      bool taken;
    } cases[] = {
        {"same reference and vector", 1, plain.v, true},
        {"other reference", 2, plain.v, false},
        {"other vector", 1, other, false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      MeasuredErrors measured;
      uint32_t zero[4] = {};
      measured.Add(1, other == k.v ? MotionVector{} : other, zero);  // never the result
      measured.Add(k.ref, k.v, marked);
      SearchRig::Found f;
      f.v = SearchVector(rig.e(), rig.t, r, c, 1, MotionVector{}, true, MotionVector{}, &f.err, f.blockErr, true,
                         &measured);
      EXPECT_EQ(f.v, plain.v);
      for (int b = 0; b < 4; ++b) EXPECT_EQ(f.blockErr[b], k.taken ? marked[b] : plain.blockErr[b]) << b;
      EXPECT_EQ(f.err, k.taken ? 110u : plain.err);
    }
  }
}

// Every routine set (plain, SSE2, AVX2 where the processor has it) gives the same vectors and
// errors: textured content, a moved and noisier picture, vector costs, macroblocks at the
// picture's edges, both window sizes, both profiles (the loop-filtered prediction in the
// other), every search form.
TEST(LiveMotionSearch, EveryRoutineSetSearchesAlike) {
  std::vector<uint32_t> masks = {0};
  if (vtl::cpu::Detected() & vtl::cpu::kSse2) masks.push_back(vtl::cpu::kVectorSets & ~vtl::cpu::kAvx2);
  if (vtl::cpu::Detected() & vtl::cpu::kAvx2) masks.push_back(vtl::cpu::kVectorSets);
  if (masks.size() < 2) GTEST_SKIP() << "one routine set only";
  std::mt19937 rng(23);
  std::vector<uint8_t> texture(1024 * 512);
  for (size_t i = 0; i < texture.size(); ++i) {
    const int x = static_cast<int>(i % 1024) - 128, y = static_cast<int>(i / 1024) - 128;
    texture[i] = static_cast<uint8_t>(Smooth(x, y) / 2 + (rng() & 63) + ((x / 8 + y / 8) & 1) * 40);
  }
  std::vector<uint8_t> jitter(texture.size());
  for (auto& j : jitter) j = static_cast<uint8_t>(rng() % 9);
  const Content ref = [&](int x, int y) { return texture[static_cast<size_t>(y + 128) * 1024 + x + 128]; };
  const Content src = [&](int x, int y) {
    const int v = ref(x - 3, y + 2) + jitter[static_cast<size_t>(y + 128) * 1024 + x + 128] - 4;
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
  };
  struct Result {
    SearchRig::Found f[6];
    bool operator==(const Result& o) const {
      for (int k = 0; k < 6; ++k)
        if (!(f[k].v == o.f[k].v) || f[k].err != o.f[k].err ||
            !std::equal(f[k].blockErr, f[k].blockErr + 4, o.f[k].blockErr))
          return false;
      return true;
    }
  };
  for (int width : {320, 640})
    for (int profileCode : {5, 4}) {
      std::vector<std::vector<Result>> byMask;
      for (uint32_t mask : masks) {
        vtl::cpu::ScopedFeatureMask scoped(mask);
        InstallPredictionRoutines();
        SearchRig rig(width, 96, ref, src, profileCode);
        rig.e()->QIndex = 30;
        if (profileCode == 4) rig.e()->LoopFilter = 2;  // what the profile's inter frames filter with
        std::vector<Result> results;
        const int cols = width / 16;
        for (int mb = 0; mb < 6 * cols; mb += 5) {
          const int r = mb / cols, c = mb % cols;
          rig.t.eightPoint = mb % 2 == 0;
          const MotionVector pred{static_cast<int16_t>(mb % 50 - 25), static_cast<int16_t>(mb % 70 - 6)};
          Result res;
          res.f[0] = rig.Macroblock(r, c, pred, false, {}, 1 + mb % 2);
          res.f[1] = rig.Macroblock(r, c, pred, true, res.f[0].v);
          res.f[2] = rig.Block(r, c, mb % 4, pred, false);
          res.f[3] = rig.Block(r, c, 3 - mb % 4, pred, true, res.f[1].v);
          const MotionVector v{static_cast<int16_t>(mb % 13 - 6), static_cast<int16_t>(5 - mb % 11)};
          res.f[4].err = rig.e()->FourBlockError(rig.e(), 1, r, c, v, res.f[4].blockErr);
          res.f[5].err = block_error_filtered(rig.e(), 2, r, c, mb % 4, v);
          results.push_back(res);
        }
        byMask.push_back(results);
      }
      InstallPredictionRoutines();
      for (size_t m = 1; m < byMask.size(); ++m)
        for (size_t i = 0; i < byMask[0].size(); ++i)
          EXPECT_TRUE(byMask[m][i] == byMask[0][i]) << "width " << width << " profile code " << profileCode << " mask "
                                                    << masks[m] << " macroblock " << i * 5;
    }
}

}  // namespace
}  // namespace vtl::vp6
