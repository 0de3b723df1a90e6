#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/boolcoder.h"
#include "bitstream/huffman.h"
#include "bitstream/writer.h"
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

// The classic form of the coder: a 24-bit value, one byte out per eight bits shifted in, each
// byte's carry walked back at once. The encoder's wide value must give its bytes exactly.
std::vector<uint8_t> ByteAtATimeCoder(const std::vector<std::pair<int, int>>& d) {
  std::vector<uint8_t> out;
  uint32_t low = 0, range = 255;
  int count = -24;
  auto carry = [&] {
    size_t x = out.size();
    while (x > 0 && out[x - 1] == 0xff) out[--x] = 0;
    if (x > 0) out[x - 1]++;
  };
  for (auto [bit, prob] : d) {
    const uint32_t split = 1 + (((range - 1) * static_cast<uint32_t>(prob)) >> 8);
    if (bit) {
      low += split;
      range -= split;
    } else {
      range = split;
    }
    int shift = 0;
    while ((range << shift) < 128) ++shift;
    range <<= shift;
    count += shift;
    if (count >= 0) {
      const int offset = shift - count;
      if ((low << (offset - 1)) & 0x80000000u) carry();
      out.push_back(static_cast<uint8_t>(low >> (24 - offset)));
      low = (low << offset) & 0xffffff;
      shift = count;
      count -= 8;
    }
    low <<= shift;
  }
  const int shift = -count;
  if ((static_cast<uint64_t>(low) << shift) >> 32) carry();
  const uint32_t last = low << shift;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(last >> (24 - 8 * i)));
  out.push_back(0);
  return out;
}

TEST(BoolCoder, BytesMatchTheByteAtATimeCoder) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 60; ++trial) {
    // The decisions a decoder reads from bytes with runs of zeros: coding them again walks the
    // value up to those zeros from below, so carries ripple back through runs of 0xff bytes
    // (random decisions alone carry about once in 64 KiB). Lengths from none to thousands of
    // bytes end the partition at every offset of the coder's four-byte words.
    const size_t bytes = trial < 24 ? static_cast<size_t>(trial) : rng() % 3000;
    std::vector<uint8_t> source(bytes);
    for (size_t i = 0; i < bytes; ++i) source[i] = (i / 7 + trial) % 3 == 0 ? 0 : static_cast<uint8_t>(rng());
    BoolDecoder dec;
    StartBoolDecoder(&dec, source.data(), source.data() + source.size());
    std::vector<std::pair<int, int>> d;
    while (BoolDecoderConsumed(&dec) < static_cast<int32_t>(bytes)) {
      const int kind = static_cast<int>(rng() % 8);
      const int p = kind == 0 ? 1 : kind == 1 ? 255 : static_cast<int>(rng() % 255) + 1;
      d.push_back({DecodeBool(&dec, p), p});
    }
    const std::vector<uint8_t> want = ByteAtATimeCoder(d);
    std::vector<uint8_t> buf(want.size() + 16, 0xee);
    BoolEncoder e;
    StartBoolEncoder(&e, buf.data(), static_cast<int>(want.size()));
    for (auto [b, p] : d) EncodeBool(&e, b, p);
    FlushBoolEncoder(&e);
    ASSERT_FALSE(e.Overflow) << trial;
    ASSERT_EQ(static_cast<size_t>(e.Pos), want.size()) << trial;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << trial;
    EXPECT_EQ(buf[want.size()], 0xee) << trial;
  }
}

// One decision from every range the coder can hold, with every probability and both bits:
// the new range, the value's increase and the shift as the textbook split gives them. The even
// chance is also coded as a constant, which the coder multiplies by a shift.
TEST(BoolCoder, EveryRangeProbabilityAndBitSplitsAsTheTextbookCoder) {
  std::vector<uint8_t> buf(16);
  auto check = [&](uint32_t range, int prob, int bit, auto code) {
    BoolEncoder e;
    StartBoolEncoder(&e, buf.data(), static_cast<int>(buf.size()));
    e.Range = range;
    e.Low = 1000;
    BoolWindow w(&e);
    code(&e, w);
    const uint32_t split = 1 + (((range - 1) * static_cast<uint32_t>(prob)) >> 8);
    uint32_t next = bit ? range - split : split;
    const uint64_t low = 1000 + (bit ? split : 0);
    int shift = 0;
    for (; next < 128; next <<= 1) ++shift;
    ASSERT_EQ(w.rangeLess1 + 1, next) << range << " " << prob << " " << bit;
    ASSERT_EQ(w.low, low << shift) << range << " " << prob << " " << bit;
    ASSERT_EQ(w.count, shift) << range << " " << prob << " " << bit;
  };
  for (uint32_t range = 128; range <= 255; ++range)
    for (int bit = 0; bit < 2; ++bit) {
      for (int prob = 1; prob <= 255; ++prob)
        check(range, prob, bit, [&](BoolEncoder* e, BoolWindow& w) { EncodeBool(e, w, bit, prob); });
      check(range, 128, bit, [&](BoolEncoder* e, BoolWindow& w) { EncodeBool(e, w, bit, 128); });
    }
}

// The token coder holds the coder's state in a BoolWindow across a block and stores it back
// before other decisions are coded on the same encoder: runs of random length through windows,
// interleaved with single decisions, must give the bytes that single decisions alone give,
// carries into bytes written before a window opened included.
TEST(BoolCoder, WindowRunsCodeTheSameBytesAsSingleDecisions) {
  InitCodecTables();
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::pair<int, int>> d;
    for (int i = 0; i < 4000; ++i) {
      // Runs of near-certain ones at probability 1 push the low value towards carries.
      const bool skewed = trial % 4 == 0 && (i / 64) % 2 == 0;
      d.push_back({skewed ? 1 : static_cast<int>(rng() % 2), skewed ? 1 : static_cast<int>(rng() % 255) + 1});
    }
    std::vector<uint8_t> single(10000), windowed(10000);
    BoolEncoder a, b;
    StartBoolEncoder(&a, single.data(), static_cast<int>(single.size()));
    StartBoolEncoder(&b, windowed.data(), static_cast<int>(windowed.size()));
    for (auto [bit, p] : d) EncodeBool(&a, bit, p);
    for (size_t i = 0; i < d.size();) {
      const size_t run = std::min(d.size() - i, static_cast<size_t>(rng() % 40));
      if (rng() % 3 == 0) {
        for (size_t k = 0; k < run; ++k, ++i) EncodeBool(&b, d[i].first, d[i].second);
      } else {
        BoolWindow w(&b);
        for (size_t k = 0; k < run; ++k, ++i) EncodeBool(&b, w, d[i].first, d[i].second);
        w.StoreTo(&b);
      }
      if (run == 0) EncodeBool(&b, d[i].first, d[i].second), ++i;
    }
    FlushBoolEncoder(&a);
    FlushBoolEncoder(&b);
    ASSERT_FALSE(a.Overflow);
    ASSERT_EQ(a.Pos, b.Pos) << trial;
    ASSERT_EQ(0, std::memcmp(single.data(), windowed.data(), static_cast<size_t>(a.Pos))) << trial;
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
  // Past its end a buffer reads as zeros: every decision equals that of a decoder given the
  // same bytes followed by explicit zeros, and the decoder never steps past the end.
  const std::vector<std::vector<uint8_t>> buffers = {{},
                                                     {0xff},
                                                     {0xff, 0xff},
                                                     {0x80, 0x00, 0x7f},
                                                     {0x12, 0x34, 0x56, 0x78, 0x9a},
                                                     {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  for (const auto& bytes : buffers) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    std::vector<uint8_t> padded = bytes;
    padded.resize(bytes.size() + 512, 0);
    BoolDecoder d, z;
    StartBoolDecoder(&d, bytes.data(), bytes.data() + bytes.size());
    StartBoolDecoder(&z, padded.data(), padded.data() + padded.size());
    for (int i = 0; i < 300; ++i) {
      const int prob = 1 + (i * 37) % 255;
      ASSERT_EQ(DecodeBool(&d, prob), DecodeBool(&z, prob)) << "decision " << i;
      ASSERT_EQ(d.Value, z.Value) << "decision " << i;
      ASSERT_EQ(d.Range, z.Range) << "decision " << i;
    }
    EXPECT_EQ(DecodeLiteral(&d, 16), DecodeLiteral(&z, 16));
    EXPECT_EQ(d.Pos, bytes.data() + bytes.size());
    EXPECT_EQ(BoolDecoderConsumed(&d), BoolDecoderConsumed(&z));
    EXPECT_GT(d.Over, 0);
    EXPECT_EQ(z.Over, 0);  // the padded decoder read only real bytes
  }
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

// The codec's geometry for 320 x 240, checked against the pictures it allocates: each plane's
// bordered area starts in a picture's Block where FramePlaneOffsets says, and the set-up run
// again with the same size gives the same geometry.
TEST(CodecGeometry, Of320x240MatchesThePicturesItAllocates) {
  CodecState s;
  s.FrameWidth = 320;
  s.FrameHeight = 240;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(SetupFrameGeometry(&s), 0);
    EXPECT_EQ(s.YStride, 416);
    EXPECT_EQ(s.UVStride, 208);
    EXPECT_EQ(s.YPixels, 76800);
    EXPECT_EQ(s.UVPixels, 19200);
    EXPECT_EQ(s.BlocksAcross, 40);
    EXPECT_EQ(s.BlocksDown, 30);
    EXPECT_EQ(s.YBlocks, 1200);
    EXPECT_EQ(s.UVBlocks, 300);
    EXPECT_EQ(s.TotalBlocks, 1800);
    EXPECT_EQ(s.MbRowsBordered, 21);
    EXPECT_EQ(s.MbColsBordered, 26);
    EXPECT_EQ(s.MbCount, 546);
    EXPECT_EQ((std::vector<int>(s.SourcePlaneOffsets, s.SourcePlaneOffsets + 3)), (std::vector<int>{0, 76800, 96000}));
    EXPECT_EQ((std::vector<int>(s.FramePlaneOffsets, s.FramePlaneOffsets + 3)), (std::vector<int>{0, 139776, 174720}));
    for (const FrameBuffer* fb : {&s.LastFrame, &s.NewFrame, &s.GoldenFrame}) {
      const int border = fb->Border;
      EXPECT_EQ(fb->YPlane - fb->Block, s.FramePlaneOffsets[0] + border * fb->YStride + border);
      EXPECT_EQ(fb->UPlane - fb->Block, s.FramePlaneOffsets[1] + border / 2 * fb->UVStride + border / 2);
      EXPECT_EQ(fb->VPlane - fb->Block, s.FramePlaneOffsets[2] + border / 2 * fb->UVStride + border / 2);
    }
  }
  FreeCodecState(&s);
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

// A 320 x 240 codec state and writer state for whole-frame writes, random numbers from a
// seed and an output buffer with room for any frame of that size.
struct WriterRig {
  static constexpr int kW = 320, kH = 240, kRows = kH / 16, kCols = kW / 16;
  std::mt19937 rng;
  CodecState s;
  WriterState w;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kRows * kCols * 6 * 64 * 8 + 4096);
  explicit WriterRig(unsigned seed) : rng(seed) {
    InitVp6();
    s.FrameWidth = kW;
    s.FrameHeight = kH;
    // Taken as the encoder takes it, at its creation: the snapshots of the state the tests
    // write from again share it.
    EXPECT_EQ(AllocateHuffmanRecord(&s), 0);
  }
  int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

// A large frame written with the boolean coder and then again with Huffman codes reuses the
// first write's tokens, statistics and neighbouring vectors: the bytes must equal those of a
// Huffman write from scratch, and a second write whose scan changed must not take the stale
// tokens.
TEST(FrameWriter, HuffmanRewriteFromReusedTokensEqualsFreshWrite) {
  WriterRig rig(7);
  constexpr int kRows = WriterRig::kRows, kCols = WriterRig::kCols;
  auto rnd = [&](int lo, int hi) { return rig.rnd(lo, hi); };
  CodecState& s = rig.s;
  WriterState& w = rig.w;
  std::vector<uint8_t>& buf = rig.buf;
  ASSERT_EQ(SetupFrameGeometry(&s), 0);
  auto randomLevels = [&](MacroblockCode& mb) {
    for (int b = 0; b < 6; ++b) {
      mb.Levels[b][0] = static_cast<int16_t>(rnd(-60, 60));
      for (int z = 1; z < 64; ++z)
        if (rnd(0, 2) == 0) mb.Levels[b][z] = static_cast<int16_t>(rnd(0, 6) ? rnd(-4, 4) : rnd(-200, 200));
    }
  };
  std::vector<MacroblockCode> mbs(kRows * kCols);
  for (MacroblockCode& mb : mbs) randomLevels(mb);
  FrameParams key;
  key.QIndex = 20;
  ASSERT_GT(WriteFrame(&s, &w, key, mbs, buf.data(), static_cast<int>(buf.size())), 0);

  // An inter frame with new, golden and split vectors, the maps set as the encoder sets them.
  static const uint8_t kModes[] = {0, 1, 2, 3, 6, 7, 8};
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      MacroblockCode& mb = mbs[r * kCols + c];
      mb = MacroblockCode{};
      mb.Mode = kModes[rnd(0, 6)];
      const MotionVector v{static_cast<int16_t>(rnd(-20, 20)), static_cast<int16_t>(rnd(-20, 20))};
      for (int b = 0; b < 4; ++b) {
        mb.BlockMode[b] = mb.Mode == 7 ? 2 : 0;
        mb.Vectors[b] = v;
      }
      randomLevels(mb);
      const int at = (r + 3) * s.MbColsBordered + c + 3;
      s.ModeMap[at] = static_cast<int8_t>(mb.Mode);
      s.VectorMap[at] = mb.Mode == 1 ? MotionVector{} : v;
    }
  uint8_t bands[64];
  std::memcpy(bands, kDefaultBandTable, 64);
  std::swap(bands[1], bands[8]);
  std::swap(bands[20], bands[40]);
  // The copies share the frame buffers, which the writer never touches; only s frees them.
  const CodecState before = s;
  const WriterState writerBefore = w;
  auto fresh = [&](FrameParams p) {
    p.ReuseTokens = false;
    CodecState cs = before;
    WriterState cw = writerBefore;
    const int n = WriteFrame(&cs, &cw, p, mbs, buf.data(), static_cast<int>(buf.size()));
    return std::vector<uint8_t>(buf.begin(), buf.begin() + std::max(n, 0));
  };
  // Written with the boolean coder first, then again on the state as it was before.
  auto rewrite = [&](const FrameParams& bool_, const FrameParams& huffman) {
    s = before;
    const int n1 = WriteFrame(&s, &w, bool_, mbs, buf.data(), static_cast<int>(buf.size()));
    EXPECT_GT(n1 * 8, 72000);
    s = before;
    std::memcpy(w.VecCounts, writerBefore.VecCounts, sizeof(w.VecCounts));
    std::memcpy(w.VecIdeal, writerBefore.VecIdeal, sizeof(w.VecIdeal));
    const int n = WriteFrame(&s, &w, huffman, mbs, buf.data(), static_cast<int>(buf.size()));
    return std::vector<uint8_t>(buf.begin(), buf.begin() + std::max(n, 0));
  };
  FrameParams inter;
  inter.Key = false;
  inter.QIndex = 20;
  FrameParams huffman = inter;
  huffman.Huffman = true;
  huffman.ReuseTokens = true;
  FrameParams rescanned = huffman;
  rescanned.Bands = bands;
  const struct {
    const char* name;
    const FrameParams& first;
    const FrameParams& second;
  } cases[] = {
      {"same frame", inter, huffman},
      {"scan changed after the first write", inter, rescanned},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> want = fresh(c.second);
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(rewrite(c.first, c.second), want) << c.name;
  }
  s = before;
  FreeCodecState(&s);
}

// Every write first estimates its tokens' size from their counts; the encoder's rate loop
// measures every pass it may code again by that estimate and writes only the pass it keeps.
// Key frames of sparse, dense and large levels, and an inter frame: the written size against
// the estimate, and an estimate-only call followed by a write of the tokens it derived giving
// the bytes of a direct write.
TEST(FrameWriter, TokenEstimateTracksTheCodedSizeAndItsTokensAreWritten) {
  constexpr int kRows = WriterRig::kRows, kCols = WriterRig::kCols;
  struct Case {
    const char* name;
    bool key;
    int density;  // one level in `density` positions is non-zero
    int small, large;
  } cases[] = {
      {"sparse key frame", true, 12, 2, 20},
      {"dense key frame", true, 2, 6, 300},
      {"large levels", true, 3, 60, 2000},
      {"inter frame", false, 5, 3, 100},
  };
  for (const Case& c : cases) {
    WriterRig rig(11);
    auto rnd = [&](int lo, int hi) { return rig.rnd(lo, hi); };
    CodecState& s = rig.s;
    WriterState& w = rig.w;
    std::vector<uint8_t>& buf = rig.buf;
    std::vector<uint8_t> again(buf.size());
    ASSERT_EQ(SetupFrameGeometry(&s), 0);
    std::vector<MacroblockCode> mbs(kRows * kCols);
    for (MacroblockCode& mb : mbs) {
      mb.Mode = c.key ? 1 : 0;
      for (int b = 0; b < 6; ++b)
        for (int z = 0; z < 64; ++z)
          if (rnd(1, c.density) == 1)
            mb.Levels[b][z] = static_cast<int16_t>(rnd(0, 7) ? rnd(-c.small, c.small) : rnd(-c.large, c.large));
    }
    FrameParams p;
    p.Key = true;
    p.QIndex = 30;
    if (!c.key) {
      ASSERT_GT(WriteFrame(&s, &w, p, mbs, buf.data(), static_cast<int>(buf.size())), 0) << c.name;
    }
    p.Key = c.key;
    const CodecState before = s;
    const WriterState writerBefore = w;
    const int n = WriteFrame(&s, &w, p, mbs, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0) << c.name;
    const uint32_t estimate = w.TokenBits;
    EXPECT_GE(n * 8.0, 0.8 * estimate) << c.name;
    EXPECT_LE(n * 8.0, 1.5 * estimate) << c.name;

    // Estimated only, then coded from the tokens the estimate derived (the probabilities back
    // as they were before the frame, as the encoder restores them): the bytes of a direct write.
    s = before;
    w = writerBefore;
    p.EstimateOnly = true;
    EXPECT_EQ(WriteFrame(&s, &w, p, mbs, again.data(), static_cast<int>(again.size())), kNotWritten) << c.name;
    EXPECT_EQ(w.TokenBits, estimate) << c.name;
    s = before;
    p.EstimateOnly = false;
    p.ReuseTokens = true;
    ASSERT_EQ(WriteFrame(&s, &w, p, mbs, again.data(), static_cast<int>(again.size())), n) << c.name;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, again.begin())) << c.name;
    s = before;
    FreeCodecState(&s);
  }
}

}  // namespace
}  // namespace vtl::vp6
