// The filter on the libx264 engine against libx264 driven directly with the same settings:
// the output samples carry exactly libx264's slices, and every preview picture is exactly one
// of libx264's reconstructed pictures, in order: at a width whose chroma rows the preview splits
// in whole vector steps, and at one whose rows end in part of a step.
#include <gtest/gtest.h>

#include "rig.h"
#include "x264_reference.h"

namespace {

void CheckAgainstLibx264(int w) {
  const int h = 240, kbps = 400, frames = 40;
  std::vector<std::vector<uint8_t>> input;
  uint32_t seed = 5;
  for (int n = 0; n < frames; ++n) input.push_back(TestPicture(MEDIASUBTYPE_I420, w, h, n, &seed));

  ReferenceX264 ref(w, h, kbps);
  ASSERT_TRUE(ref.ok());
  std::vector<std::vector<uint8_t>> slices, recon(frames);
  for (int n = 0; n < frames; ++n)
    ASSERT_TRUE(ref.encode(
        input[n].data(), n, [&](const uint8_t* p, size_t len) { slices.emplace_back(p, p + len); }, &recon[n]));

  H264Rig rig(nullptr, w, h, MEDIASUBTYPE_I420, 333667);
  ASSERT_EQ(rig.f->compressor()->set_TargetBitRate(kbps), S_OK);
  ASSERT_EQ(rig.f->Run(0), S_OK);
  for (int n = 0; n < frames; ++n) ASSERT_EQ(rig.src.deliver(input[n], n * 333667LL, (n + 1) * 333667LL), S_OK);
  ASSERT_EQ(rig.f->in_pin().EndOfStream(), S_OK);
  rig.preview.WaitForSamples(1);
  rig.f->Stop();
  rig.f->preview_pin().Disconnect();  // joins the delivery thread

  ASSERT_EQ(rig.sink.samples.size(), slices.size());
  for (size_t i = 0; i < slices.size(); ++i) {
    const std::vector<uint8_t>& s = rig.sink.samples[i].data;
    ASSERT_GT(s.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(s.begin() + 8, s.end()), slices[i]) << "unit " << i;
  }
  // Pictures may be skipped while the renderer holds one, never altered or reordered.
  ASSERT_GE(rig.preview.samples.size(), 1u);
  int last = -1;
  for (const auto& p : rig.preview.samples) {
    int found = -1;
    for (int n = last + 1; n < frames && found < 0; ++n)
      if (p.data == recon[n]) found = n;
    ASSERT_GE(found, 0) << "a preview picture that is no reconstruction after frame " << last;
    last = found;
  }
}

TEST(H264EngineOutput, StreamAndPreviewEqualLibx264sOwn) {
  for (const int w : {320, 344}) {
    SCOPED_TRACE(testing::Message() << "width " << w);
    CheckAgainstLibx264(w);
  }
}

}  // namespace
