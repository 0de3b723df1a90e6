// Our decoder against libavcodec's VP6 decoder on synthesized streams.
#include <gtest/gtest.h>

#include <cstring>

#include "avdecode.h"
#include "bitstream/writer.h"
#include "common/tables.h"
#include "decoder/decoder.h"
#include "stream_synth.h"

namespace vtl::vp6 {
namespace {

using test::Picture;
using test::SynthOptions;

// Runs the frames in order through one decoder instance, because later frames may predict from
// earlier ones. The checks are EXPECT since ASSERT can't be used in a function that returns a
// value. A failed decode is therefore recorded and the loop goes on.
std::vector<Picture> DecodeOurs(const std::vector<std::vector<uint8_t>>& frames) {
  DecoderInstance* d = nullptr;
  EXPECT_EQ(CreateDecoderInstance(&d, 0, 0), 0);
  SetDecoderControl(d, 0, 0);
  std::vector<Picture> out;
  for (const auto& f : frames) {
    EXPECT_EQ(DecompressFrame(d, f.data(), f.size()), 0);
    OutputPicture o;
    // With no picture to fetch, the result is shorter than the input. Leaving by break still
    // reaches the destroy call below.
    if (GetOutputFrame(d, &o) != 0) break;
    Picture p;
    p.width = d->FrameWidth;
    p.height = d->FrameHeight;
    p.key = d->FrameType == 0;
    p.y.resize(static_cast<size_t>(p.width) * p.height);
    // Chroma is halved in both directions: a 48x32 picture has 24x16 samples in each of U and V.
    p.u.resize(static_cast<size_t>(p.width / 2) * (p.height / 2));
    p.v.resize(p.u.size());
    // The decoder's rows are a stride apart, so each is copied separately into a plane without
    // padding. That lets whole planes be compared with == and makes y[r * width + x] the pixel
    // address.
    for (int r = 0; r < p.height; ++r) std::memcpy(&p.y[r * p.width], o.Y + r * o.YStride, p.width);
    for (int r = 0; r < p.height / 2; ++r) {
      std::memcpy(&p.u[r * (p.width / 2)], o.U + r * o.UVStride, p.width / 2);
      std::memcpy(&p.v[r * (p.width / 2)], o.V + r * o.UVStride, p.width / 2);
    }
    out.push_back(std::move(p));
  }
  DestroyDecoderInstance(&d);
  return out;
}

struct Case {
  const char* name;
  int version, profile;
  bool huffman, separate, loop;
  int filterMode;
};

// Both Huffman rows also use separate partitions. The loop filter is on only in rows with profile
// 3.
const Case kCases[] = {
    {"simple_bool", 6, 0, false, true, false, 0},
    {"simple_huffman", 6, 0, true, true, false, 0},
    {"v6_profile3_one_partition", 6, 3, false, false, true, 2},
    {"v8_profile3_one_partition", 8, 3, false, false, true, 2},
    {"v8_profile3_bilinear_nofilter", 8, 3, false, false, false, 0},
    {"v8_profile3_two_partitions", 8, 3, false, true, true, 2},
    {"v8_profile3_huffman", 8, 3, true, true, true, 2},
    {"v7_profile1_adaptive", 7, 1, false, false, false, 2},
};

class LibavcodecIdentity : public ::testing::TestWithParam<Case> {};

TEST_P(LibavcodecIdentity, PicturesMatchOverSeedsAndSizes) {
  const Case& c = GetParam();
  const int sizes[][2] = {{16, 16}, {48, 32}, {176, 144}, {80, 208}};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SynthOptions o;
    // Seeds 1 to 6 pick indices 1, 2, 3, 0, 1, 2, so every size is used and 48x32 and 176x144 come
    // up twice.
    o.width = sizes[seed % 4][0];
    o.height = sizes[seed % 4][1];
    o.frames = 8;
    o.version = c.version;
    o.profile = c.profile;
    o.huffman = c.huffman;
    o.separate = c.separate;
    o.loopFilter = c.loop;
    o.filterMode = c.filterMode;
    o.keyEvery = 5;
    // Rows of the same version share their seeds: version 8 with seed 1 gives 7927 in each.
    o.seed = seed * 7919 + c.version;
    // Runs through 2, 3, 4, 5, 1, 2 for the six seeds.
    o.density = 1 + seed % 5;
    auto frames = test::SynthesizeStream(o);
    ASSERT_EQ(frames.size(), static_cast<size_t>(o.frames));
    std::vector<Picture> theirs;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(frames, &theirs, &err)) << err << " seed " << seed;
    auto ours = DecodeOurs(frames);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].width, theirs[i].width);
      ASSERT_EQ(ours[i].height, theirs[i].height);
      ASSERT_EQ(ours[i].key, theirs[i].key) << "frame " << i;
      // Stops at the first differing plane, since an error can carry into the frames predicted
      // from it. The message gives seed and frame to reproduce the case.
      ASSERT_TRUE(ours[i].y == theirs[i].y) << "Y differs, seed " << seed << " frame " << i;
      ASSERT_TRUE(ours[i].u == theirs[i].u) << "U differs, seed " << seed << " frame " << i;
      ASSERT_TRUE(ours[i].v == theirs[i].v) << "V differs, seed " << seed << " frame " << i;
    }
  }
}

// Streams with an alpha plane: each frame carries a 3-byte big-endian length of the colour
// frame, the colour frame and a second VP6 frame whose luma is the alpha plane.
TEST(LibavcodecAlpha, ColourAndAlphaPlanesMatch) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SynthOptions o;
    o.width = 48;
    o.height = 32;
    o.frames = 6;
    o.keyEvery = 4;
    o.seed = seed;
    auto colour = test::SynthesizeStream(o);
    // The options are reused, so size, frame count and key interval stay those of the colour
    // stream. The packets below pair the two streams frame by frame and need equal counts.
    o.seed = seed + 1000;
    o.profile = 3;
    o.version = 8;
    o.separate = false;
    auto alpha = test::SynthesizeStream(o);
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < colour.size(); ++i) {
      // A colour frame of 70000 bytes gives 1, 17, 112. The alpha frame needs no length of its
      // own, as it takes the rest of the packet.
      std::vector<uint8_t> p = {static_cast<uint8_t>(colour[i].size() >> 16),
                                static_cast<uint8_t>(colour[i].size() >> 8), static_cast<uint8_t>(colour[i].size())};
      p.insert(p.end(), colour[i].begin(), colour[i].end());
      p.insert(p.end(), alpha[i].begin(), alpha[i].end());
      packets.push_back(std::move(p));
    }
    std::vector<Picture> theirs;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(packets, &theirs, &err, true)) << err;
    auto ours = DecodeOurs(colour);
    // Our side decodes alpha as an ordinary stream in its own instance; only its luma is compared.
    auto ourAlpha = DecodeOurs(alpha);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_TRUE(ours[i].y == theirs[i].y && ours[i].u == theirs[i].u && ours[i].v == theirs[i].v) << i;
      ASSERT_TRUE(ourAlpha[i].y == theirs[i].a) << "alpha, frame " << i;
    }
  }
}

// A scan that codes zigzag index 10 right after the DC: in a block whose levels stop there,
// version 6 streams take the partial transform, which leaves that coefficient out, and later
// versions the full one. Both decoders have to agree on the pictures either way, and the
// coefficient has to show in a version 8 picture but not in a version 6 one.
TEST(LibavcodecIdentity, TransformSelectorFollowsTheStreamVersion) {
  std::vector<uint8_t> luma[2];
  for (int version : {6, 8}) {
    InitVp6();
    CodecState s;
    s.FrameWidth = 32;
    s.FrameHeight = 32;
    SetupFrameGeometry(&s);
    WriterState w;
    uint8_t bands[64];
    // Indices 0 to 9 get band 1 and the others 2 to 15, for example 12 for index 10 and 2 for
    // index 14. Resetting index 10 to 0 leaves it alone in the lowest band, ahead of indices 1 to
    // 9.
    for (int z = 0; z < 64; ++z) bands[z] = z < 10 ? 1 : 2 + z % 14;
    bands[10] = 0;
    FrameParams p;
    p.Key = true;
    p.QIndex = 40;
    p.Version = version;
    p.Profile = version == 6 ? 0 : 3;
    p.SeparatePartitions = true;
    p.Bands = bands;
    // A 32x32 picture has 2x2 macroblocks of 16x16 pixels.
    std::vector<MacroblockCode> mbs(4);
    for (auto& mb : mbs) {
      mb.Mode = 1;
      for (int b = 0; b < 6; ++b) {
        mb.Levels[b][0] = 4;
        // The sign alternates between neighbouring blocks; block 0, whose pixels are examined at
        // the end, gets +6.
        mb.Levels[b][10] = static_cast<int16_t>(b % 2 ? -6 : 6);
      }
    }
    std::vector<uint8_t> buf(65536);
    int n = WriteFrame(&s, &w, p, mbs, buf.data(), static_cast<int>(buf.size()));
    // Freed before the assertion, which would otherwise return early and leak the state.
    FreeCodecState(&s);
    ASSERT_GT(n, 0);
    // Trimmed to the bytes written, because both decoders take the frame length from the vector
    // size.
    buf.resize(static_cast<size_t>(n));
    std::vector<std::vector<uint8_t>> frames = {buf};
    std::vector<Picture> theirs;
    std::string err;
    ASSERT_TRUE(test::DecodeWithLibavcodec(frames, &theirs, &err)) << err;
    auto ours = DecodeOurs(frames);
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_TRUE(ours[0].y == theirs[0].y && ours[0].u == theirs[0].u && ours[0].v == theirs[0].v)
        << "version " << version;
    // Version 6 goes to entry 0 and version 8 to entry 1.
    luma[version == 8] = ours[0].y;
  }
  // Rows 0 and 1 of the first block differ only through the coefficient at zigzag index 10.
  auto rowsDiffer = [](const std::vector<uint8_t>& y) { return y[0] != y[32]; };
  // In a plane 32 wide, y[32] is the pixel right below y[0]. Without the coefficient the block is
  // flat and the two are equal.
  EXPECT_FALSE(rowsDiffer(luma[0]));
  EXPECT_TRUE(rowsDiffer(luma[1]));
}

// The case name becomes the test name's suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Vp6, LibavcodecIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vtl::vp6
