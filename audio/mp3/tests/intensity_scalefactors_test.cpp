// Scalefactor coding of the right channel of an intensity frame at the lower sample rates.
#include <gtest/gtest.h>

#include "quantize.h"

using namespace vtl::mp3::sse2;

namespace {

// The decoder's reading of the right channel's scalefac_compress (the intensity tables).
struct IntensityCompress {
  int table, slen[4], intensity_scale;
};
IntensityCompress read_intensity_compress(int sfc) {
  IntensityCompress r{};
  r.intensity_scale = sfc & 1;
  const int v = sfc >> 1;
  if (v < 180) {
    r = {3, {v / 36, v % 36 / 6, v % 6, 0}, r.intensity_scale};
  } else if (v < 244) {
    const int x = v - 180;
    r = {4, {x % 64 >> 4, x % 16 >> 2, x % 4, 0}, r.intensity_scale};
  } else {
    const int x = v - 244;
    r = {5, {x / 3, x % 3, 0, 0}, r.intensity_scale};
  }
  return r;
}

TEST(IntensityScalefactors, RightChannelLeavesTheTopValueOfEveryPartitionFree) {
  struct Case {
    const char* name;
    int block_type;
    int first[3];                             // first intensity band per window
    std::vector<std::pair<int, int>> values;  // entry, scalefactor
    int slen[3];
  } cases[] = {
      // Position 15 needs 5 bits once 16 stays free; the empty partitions still get one bit so
      // that the marker value 1 exists there.
      {"long, position 15", 0, {7, 0, 0}, {{10, 15}}, {1, 5, 1}},
      // Below the bound scalefactors are ordinary: 15 fits in 4 bits, 3 in 2; positions up to 6
      // take 3 bits so that 7 stays free.
      {"long, scalefactors below the bound", 0, {14, 0, 0}, {{2, 15}, {9, 3}, {14, 6}, {20, 6}}, {4, 2, 3}},
      // Short granules: only window 1 has intensity bands (from band 5); band 6 of window 0 is
      // an ordinary scalefactor.
      {"short, one window", 2, {12, 5, 12}, {{3 * 5 + 1, 3}, {3 * 6 + 0, 3}}, {1, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sf[39] = {};
    for (auto [e, v] : c.values) sf[e] = v;
    int slen[4], nr[4];
    const int sfc =
        choose_scalefac_compress_lsf(1, c.block_type, sf, 0, slen, nr, c.first, c.block_type == 2 ? 39 : 22);
    ASSERT_GE(sfc, 0);
    ASSERT_LT(sfc, 512);
    const IntensityCompress d = read_intensity_compress(sfc);
    EXPECT_EQ(d.table, 3);
    // Positions step the panning by 2^(1/2), which decoders take from intensity_scale 1.
    EXPECT_EQ(d.intensity_scale, 1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(slen[k], c.slen[k]) << k;
      EXPECT_EQ(d.slen[k], c.slen[k]) << k;
      EXPECT_EQ(nr[k], c.block_type == 2 ? 12 : 7);
    }
    EXPECT_EQ(nr[3], 0);
    EXPECT_EQ(scalefactor_bits(nr, slen), (c.slen[0] + c.slen[1] + c.slen[2]) * (c.block_type == 2 ? 12 : 7));
  }
}

TEST(IntensityScalefactors, PositionWithoutRoomForTheMarkerIsRefused) {
  int sf[39] = {};
  sf[12] = 31;
  int slen[4], nr[4];
  const int first[3] = {7, 7, 7};
  EXPECT_EQ(choose_scalefac_compress_lsf(1, 0, sf, 0, slen, nr, first, 22), -1);
  sf[12] = 30;
  EXPECT_GE(choose_scalefac_compress_lsf(1, 0, sf, 0, slen, nr, first, 22), 0);
  EXPECT_EQ(slen[1], 5);
}

}  // namespace
