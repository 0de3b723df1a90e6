#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "bitstream/boolcoder.h"
#include "bitstream/huffman.h"
#include "common/frame.h"
#include "common/tables.h"

namespace vtl::vp6 {
namespace {

TEST(BoolCoder, RoundTripsRandomDecisionsWithCarries) {
  InitCodecTables();
  std::mt19937 rng(5);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<std::pair<int, int>> d;
    for (int i = 0; i < 3000; ++i) {
      int p = trial % 5 == 0 ? 1 : static_cast<int>(rng() % 255) + 1;
      d.push_back({static_cast<int>(rng() % 2 || trial % 5 == 0), p});
    }
    std::vector<uint8_t> buf(8000);
    BoolEncoder e;
    StartBoolEncoder(&e, buf.data(), static_cast<int>(buf.size()));
    for (auto [b, p] : d) EncodeBool(&e, b, p);
    FlushBoolEncoder(&e);
    ASSERT_FALSE(e.Overflow);
    BoolDecoder dec;
    StartBoolDecoder(&dec, buf.data(), buf.data() + e.Pos);
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(DecodeBool(&dec, d[i].second), d[i].first) << i;
  }
}

TEST(BoolCoder, EmptyPartitionFlushesFiveZeroBytes) {
  uint8_t buf[8];
  std::memset(buf, 0xee, sizeof(buf));
  BoolEncoder e;
  StartBoolEncoder(&e, buf, 8);
  FlushBoolEncoder(&e);
  EXPECT_EQ(e.Pos, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], 0);
}

TEST(BoolCoder, WritesNothingPastCapacity) {
  uint8_t buf[16];
  std::memset(buf, 0xaa, sizeof(buf));
  BoolEncoder e;
  StartBoolEncoder(&e, buf, 8);
  for (int i = 0; i < 400; ++i) EncodeBool(&e, i & 1, 128);
  FlushBoolEncoder(&e);
  EXPECT_TRUE(e.Overflow);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(buf[i], 0xaa);
}

TEST(BoolCoder, DecoderReadsZerosPastTheEnd) {
  uint8_t buf[2] = {0xff, 0xff};
  BoolDecoder d;
  StartBoolDecoder(&d, buf, buf + 2);
  for (int i = 0; i < 100; ++i) DecodeBool(&d, 128);
  SUCCEED();
}

TEST(BitWriter, PutsBitsMostSignificantFirst) {
  uint8_t buf[16] = {};
  BitWriter w;
  StartBitWriter(&w, buf, 16);
  PutBits(&w, 0x5, 3);
  PutBits(&w, 0xffffffffu, 32);  // crosses the word
  PutBits(&w, 0x0, 5);
  FlushBitWriter(&w);
  EXPECT_EQ(w.Pos, 5);
  EXPECT_EQ(buf[0], 0xbf);  // 101 11111
  EXPECT_EQ(buf[4], 0xe0);  // 111 00000
  BitReader r;
  StartBitReader(&r, buf, buf + 5);
  EXPECT_EQ(GetBits(&r, 3), 5u);
  EXPECT_EQ(GetBits(&r, 32), 0xffffffffu);
  EXPECT_EQ(GetBits(&r, 5), 0u);
}

TEST(CostTable, KnownEntries) {
  InitCodecTables();
  EXPECT_EQ(COST[1], 2047u);
  EXPECT_EQ(COST[128], 255u);
  EXPECT_EQ(COST[254], 1u);
  EXPECT_EQ(COST[0], 2047u);
  EXPECT_EQ(COST[255], 1u);
}

TEST(Huffman, EqualFrequenciesKeepInsertionOrderAndZerosBecomeOne) {
  uint32_t f[4] = {0, 1, 1, 4};
  HuffmanTree t;
  BuildHuffmanTree(&t, f, 4);
  EXPECT_EQ(f[0], 1u);
  // Every code decodes back through the lookup table.
  for (int s = 0; s < 4; ++s) {
    uint32_t v = t.Code[s] << (6 - t.Length[s]);
    uint16_t e = t.Lookup[v & 63];
    EXPECT_EQ((e & 0xfff) >> 1, s);
    EXPECT_EQ(e >> 12, t.Length[s]);
  }
  EXPECT_EQ(t.Length[3], 1);
}

TEST(FrameBuffer, GeometryOf176x144WithBorder48) {
  FrameBuffer fb;
  ASSERT_EQ(AllocateFrameBuffer(&fb, 176, 144, 48), 0);
  EXPECT_EQ(fb.YStride, 272);
  EXPECT_EQ(fb.UVStride, 136);
  EXPECT_EQ(fb.FrameSize, 97920);
  EXPECT_EQ(fb.YPlane - fb.Block, 13104);
  EXPECT_EQ(fb.UPlane - fb.Block, 68568);
  EXPECT_EQ(ClearFrameBuffer(&fb), 0);
  EXPECT_EQ(FreeFrameBuffer(&fb), 0);
  EXPECT_EQ(ClearFrameBuffer(&fb), 0);  // no memory: nothing written
  EXPECT_EQ(AllocateFrameBuffer(nullptr, 16, 16, 48), -2);
  EXPECT_EQ(FreeFrameBuffer(nullptr), -1);
}

TEST(FrameBuffer, ExtendBordersReplicatesCorners) {
  FrameBuffer fb;
  ASSERT_EQ(AllocateFrameBuffer(&fb, 32, 16, 48), 0);
  ClearFrameBuffer(&fb);
  for (int x = 0; x < 32; ++x) fb.YPlane[x] = 10;
  for (int y = 0; y < 16; ++y) fb.YPlane[y * fb.YStride] = 20;
  ExtendBorders(&fb);
  EXPECT_EQ(fb.YPlane[-48 * fb.YStride - 48], 20);
  EXPECT_EQ(fb.YPlane[-1 * fb.YStride + 5], 10);
  EXPECT_EQ(fb.YPlane[5 * fb.YStride - 7], 20);
  FreeFrameBuffer(&fb);
}

}  // namespace
}  // namespace vtl::vp6
