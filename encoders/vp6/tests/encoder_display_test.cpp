// Display scaling: a picture coded at its own size whose key frames ask decoders to show it
// larger, and the scaling mode those key frames carry. Our decoder reads the display size and
// ratios and shows the reconstruction; libavcodec's picture at the coded size equals it too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avdecode.h"
#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 176, kH = 144, kFrames = 4;

struct Case {
  const char* name;
  int hScale, hRatio, vScale, vRatio, scalingMode;
  bool resampling, explicitFull;
  int wantDisplayRows, wantDisplayCols;  // macroblocks
  int wantH[2], wantV[2];                // the ratios our decoder derives
};

TEST(DisplayScaling, KeyFramesCarryTheDisplaySizeAndScalingMode) {
  const Case cases[] = {
      {"wider and taller", 5, 4, 2, 1, 1, false, false, 18, 13, {5, 4}, {2, 1}},
      {"taller only", 1, 1, 5, 3, 0, false, false, 15, 11, {1, 1}, {5, 3}},
      {"wider only", 2, 1, 1, 1, 1, false, false, 9, 22, {2, 1}, {1, 1}},
      {"no scaling, mode 2", 1, 1, 1, 1, 2, false, false, 9, 11, {1, 1}, {1, 1}},
      {"resampling allowed", 2, 1, 2, 1, 0, true, false, 9, 11, {1, 1}, {1, 1}},
      {"explicit scaling", 2, 1, 2, 1, 3, false, true, 9, 11, {1, 1}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings s;
    s.Width = kW;
    s.Height = kH;
    s.TargetBitRate = 300;
    s.KeyFrameFrequency = s.ForceKeyFrameEvery = 2;  // the header fields come again with the second key frame
    s.HScale = c.hScale;
    s.HRatio = c.hRatio;
    s.VScale = c.vScale;
    s.VRatio = c.vRatio;
    s.ScalingMode = c.scalingMode;
    s.AllowSpatialResampling = c.resampling;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    if (c.explicitFull) {
      ASSERT_EQ(SetExplicitScaling(e, ScaleRatios{1, 1, 1, 1}), 0);
    }
    DecoderInstance* d = nullptr;
    ASSERT_EQ(CreateDecoderInstance(&d, kW, kH), 0);

    std::vector<std::vector<uint8_t>> stream, recon;
    std::vector<uint8_t> out(kW * kH * 2), f;
    EncodedFrameInfo info;
    for (int i = 0; i < kFrames; ++i) {
      GenerateTestFrame(kW, kH, i, &f);
      const SourcePicture pic{f.data(), f.data() + kW * kH, f.data() + kW * kH * 5 / 4, kW, kW / 2};
      const int n = EncodeFrame(e, pic, out.data(), static_cast<int>(out.size()), &info);
      ASSERT_GT(n, 0);
      stream.emplace_back(out.begin(), out.begin() + n);
      ASSERT_EQ(DecompressFrame(d, out.data(), static_cast<size_t>(n)), 0);
      if (info.Key) {
        EXPECT_EQ(d->MbRows, kH / 16);
        EXPECT_EQ(d->MbCols, kW / 16);
        EXPECT_EQ(d->DisplayMbRows, c.wantDisplayRows);
        EXPECT_EQ(d->DisplayMbCols, c.wantDisplayCols);
        EXPECT_EQ(d->HScale, c.wantH[0]);
        EXPECT_EQ(d->HRatio, c.wantH[1]);
        EXPECT_EQ(d->VScale, c.wantV[0]);
        EXPECT_EQ(d->VRatio, c.wantV[1]);
        EXPECT_EQ(d->ScalingMode, c.scalingMode);
      }
      const FrameBuffer& r = Reconstruction(e);
      std::vector<uint8_t> pic420;
      for (int y = 0; y < kH; ++y) {
        ASSERT_EQ(std::memcmp(r.YPlane + y * r.YStride, d->LastFrame.YPlane + y * d->LastFrame.YStride, kW), 0);
        pic420.insert(pic420.end(), r.YPlane + y * r.YStride, r.YPlane + y * r.YStride + kW);
      }
      recon.push_back(std::move(pic420));
    }
    // libavcodec takes the four sizes as plain bytes and starts its boolean decoder again after
    // them, which stays in step with the header only while the scaling mode's first bit is 0:
    // it cannot read scaling modes 2 and 3.
    if (c.scalingMode >= 2) {
      DestroyDecoderInstance(&d);
      DestroyEncoderInstance(&e);
      continue;
    }
    std::vector<test::Picture> theirs;
    std::string error;
    ASSERT_TRUE(test::DecodeWithLibavcodec(stream, &theirs, &error)) << error;
    ASSERT_EQ(theirs.size(), recon.size());
    for (size_t i = 0; i < recon.size(); ++i) {
      ASSERT_EQ(theirs[i].width, kW);
      ASSERT_EQ(theirs[i].height, kH);
      EXPECT_EQ(theirs[i].y, recon[i]) << "frame " << i;
    }
    DestroyDecoderInstance(&d);
    DestroyEncoderInstance(&e);
  }
}

}  // namespace
}  // namespace vtl::vp6
