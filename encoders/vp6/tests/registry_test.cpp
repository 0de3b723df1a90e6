#include <gtest/gtest.h>

#include <vector>

#include "decoder/registry.h"
#include "stream_synth.h"

namespace vtl::vp6 {
namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RegisterVp6Decoders(), 0); }
  void TearDown() override { UnregisterVp6Decoders(); }
};

TEST_F(Registry, KeysAreCaseInsensitiveAndUnique) {
  EXPECT_EQ(IsDecoderRegistered(Fourcc('V', 'p', '6', '2')), 0);
  EXPECT_EQ(RegisterDecoder(nullptr, nullptr, Fourcc('v', 'p', '6', '2'), kDecoderInterfaceVersion), -14);
  EXPECT_EQ(IsDecoderRegistered(Fourcc('V', 'P', '7', '0')), -13);
  // A second registration of the whole set fails and leaves the registry as it was.
  EXPECT_EQ(RegisterVp6Decoders(), -14);
  EXPECT_EQ(IsDecoderRegistered(Fourcc('V', 'P', '6', '0')), 0);
}

TEST_F(Registry, InterfaceVersionWord) {
  DecoderHandle* h = nullptr;
  const uint32_t vp62 = Fourcc('V', 'P', '6', '2');
  EXPECT_EQ(CreateDecoderHandle(&h, vp62, 0x07000104), -9);
  EXPECT_EQ(CreateDecoderHandle(&h, vp62, 0x06010104), -9);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(CreateDecoderHandle(&h, vp62, 0x060001ff), 0);
  DestroyDecoderHandle(h);
  EXPECT_EQ(CreateDecoderHandle(&h, Fourcc('X', 'X', 'X', 'X'), kDecoderInterfaceVersion), -13);
}

TEST_F(Registry, HandleLifecycleAndDecoding) {
  test::SynthOptions o;
  o.width = 32;
  o.height = 32;
  o.frames = 2;
  auto frames = test::SynthesizeStream(o);
  ASSERT_EQ(frames.size(), 2u);
  DecoderHandle* h = nullptr;
  ASSERT_EQ(CreateDecoderHandle(&h, Fourcc('V', 'P', '6', '2'), kDecoderInterfaceVersion), 0);
  std::vector<uint8_t> pixels(32 * 32 * 3 / 2, 0xee);
  ImageDesc* desc = nullptr;
  ASSERT_EQ(CreateImageDesc(&desc, pixels.data(), 32, 32, Fourcc('I', '4', '2', '0'), kDecoderInterfaceVersion), 0);
  EXPECT_EQ(Decompress(h, desc), -2);  // not started
  const int32_t rec[4] = {static_cast<int32_t>(Fourcc('V', 'P', '6', '2')), 32, -32, 12};
  ASSERT_EQ(Start(h, 0, rec), 0);
  EXPECT_EQ(Decompress(h, desc), -6);  // nothing decoded yet
  EXPECT_EQ(SetOutputFormat(h, Fourcc('R', 'G', 'B', 'A')), -7);
  EXPECT_EQ(SetOutputFormat(h, Fourcc('I', '4', '2', '0')), 0);
  const uint8_t zeros[3] = {0, 0, 0};
  SetSource(h, zeros, 3);
  EXPECT_EQ(Decompress(h, desc), -6);  // three zero bytes: not decoded
  SetSource(h, frames[0].data(), static_cast<int32_t>(frames[0].size()));
  EXPECT_EQ(Decompress(h, desc), 0);
  EXPECT_NE(pixels[0], 0xee);
  // An inter frame header on a fresh instance is rejected as a header error.
  ASSERT_EQ(Stop(h), 0);
  ASSERT_EQ(Start(h, 0, rec), 0);
  SetSource(h, frames[1].data(), static_cast<int32_t>(frames[1].size()));
  EXPECT_EQ(Decompress(h, desc), -9);
  const int32_t q[4] = {static_cast<int32_t>(Fourcc('v', 'p', '6', '0')), 32, 32, 12};
  EXPECT_EQ(QueryOutputFormat(q, Fourcc('Y', 'V', '1', '2'), kDecoderInterfaceVersion), 0);
  EXPECT_EQ(QueryOutputFormat(q, Fourcc('Y', 'V', 'Y', 'U'), kDecoderInterfaceVersion), -10);
  EXPECT_EQ(QueryOutputFormat(nullptr, 0, kDecoderInterfaceVersion), -10);
  ReleaseImageDesc(desc);
  EXPECT_EQ(DestroyDecoderHandle(h), 0);
}

}  // namespace
}  // namespace vtl::vp6
