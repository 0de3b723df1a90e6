// The key-frame statistics of the rate control with the largest key-frame interval a settings
// record can carry: the weighted interval is summed without overflowing an int, so the inter
// frames keep the budget a rare key frame leaves them.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

TEST(Vp6KeyFrameStats, AHugeKeyIntervalLeavesTheInterFramesTheirBudget) {
  constexpr int kW = 64, kH = 48;
  EncoderSettings s;
  s.Width = kW;
  s.Height = kH;
  s.FrameRate = 30;
  s.TargetBitRate = 800;
  s.KeyFrameFrequency = 1644167680;  // twice it overflows an int
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> pic;
  GenerateTestFrame(kW, kH, 0, &pic);
  const SourcePicture sp{pic.data(), pic.data() + kW * kH, pic.data() + kW * kH + (kW / 2) * (kH / 2), kW, kW / 2};
  std::vector<uint8_t> out(kW * kH * 4 + 65536);
  EncodedFrameInfo info;
  ASSERT_GT(EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info), 0);
  ASSERT_TRUE(info.Key);
  // A key frame every 1.6 billion frames costs the others nothing.
  EXPECT_GT(e->InterFrameTarget, 0.5 * e->TargetBandwidth / s.FrameRate);
  DestroyEncoderInstance(&e);
}

}  // namespace
}  // namespace vtl::vp6
