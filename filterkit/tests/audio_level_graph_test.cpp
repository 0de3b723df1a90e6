// The level meter on a real graph: the built-in tone microphone through the platform's tee
// into the meter, whose two channel pins feed recording renderers, run, stopped and run again.
#include <gtest/gtest.h>

#include <cmath>

#include "devices/builtin.h"
#include "dshow/base.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "filterkit/audio_level_filter.h"
#include "win/com.h"

namespace {

using namespace vtl::dshow;

using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::Received;
using vtl::dshow_testing::RecordingSink;
using vtl::dshow_testing::TestGraph;

// The meter's renderers take RGB32 only.
bool rgb32(const AM_MEDIA_TYPE& mt) { return mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_RGB32; }

bool white(const std::vector<BYTE>& img, size_t pixel) {
  return img[pixel * 4] == 0xFF && img[pixel * 4 + 1] == 0xFF && img[pixel * 4 + 2] == 0xFF;
}

TEST(AudioLevelOnAGraph, MetersTheToneMicrophoneAgainAfterARestart) {
  ComPtr<IBaseFilter> mic;
  ASSERT_EQ(vtl::devices::CreateToneMicrophone(vtl::devices::kMicrophoneName, mic.put()), S_OK);
  TestGraph g;
  ComPtr<IBaseFilter> tee;
  ASSERT_EQ(CoCreateInstance(CLSID_InfTee, nullptr, CLSCTX_INPROC, IID_IBaseFilter, tee.put_void()), S_OK);
  ComPtr<IBaseFilter> meter;
  ASSERT_EQ(CreateInstance_AudioLevel(nullptr, IID_IBaseFilter, meter.put_void()), S_OK);
  ComPtr<IAudioLevel> look;
  ASSERT_EQ(meter->QueryInterface(IID_IAudioLevel, look.put_void()), S_OK);
  // The right channel's meter is a horizontal bar of 200 x 20, set before the pins exist.
  ASSERT_EQ(look->set_flags(1, 0x20), S_OK);
  ASSERT_EQ(look->set_size(1, 200, 20), S_OK);

  auto* left = new RecordingSink(rgb32);
  auto* right = new RecordingSink(rgb32);
  ComPtr<IBaseFilter> left_ref{left, false}, right_ref{right, false};
  ASSERT_TRUE(g.Add(mic.get(), L"Mic"));
  ASSERT_TRUE(g.Add(tee.get(), L"Tee"));
  ASSERT_TRUE(g.Add(meter.get(), L"Audio Monitor"));
  ASSERT_TRUE(g.Add(left, L"Meter Render"));
  ASSERT_TRUE(g.Add(right, L"Meter Render Right"));
  ASSERT_TRUE(g.Connect(mic.get(), L"Capture", tee.get(), L"Input"));
  ASSERT_TRUE(g.Connect(tee.get(), L"Output1", meter.get(), L"Input"));
  ASSERT_TRUE(g.Connect(meter.get(), L"Channel 0", left, L"In"));
  ASSERT_TRUE(g.Connect(meter.get(), L"Channel 1", right, L"In"));

  // The microphone's tones peak at half of full scale, -6 dB: 0.85 of each bar is lit.
  auto check = [](const std::vector<Received>& images, size_t width, size_t height, bool vertical) {
    for (const Received& img : images) {
      ASSERT_EQ(img.data.size(), width * height * 4);
      size_t lit = 0;
      if (vertical) {
        for (size_t row = 0; row < height; ++row) lit += white(img.data, row * width);
      } else {
        for (size_t x = 0; x < width; ++x) lit += white(img.data, x);
      }
      const double want = std::floor((vertical ? height : width) * (1 - 6.02 / 40)) + 1;
      EXPECT_NEAR(static_cast<double>(lit), want, 1.0) << "image at " << img.start;
    }
    for (size_t i = 1; i < images.size(); ++i) EXPECT_GE(images[i].start - images[i - 1].start, 10000000);
  };

  // Two images of each meter: the first at once, the next a second of stream time later.
  ASSERT_TRUE(g.Run());
  ASSERT_TRUE(left->WaitForSamples(2) && right->WaitForSamples(2));
  ASSERT_TRUE(SUCCEEDED(g.Stop()));
  auto first_left = left->Drain(), first_right = right->Drain();
  ASSERT_GE(first_left.size(), 2u);
  ASSERT_GE(first_right.size(), 2u);
  check(first_left, 96, 96, true);
  check(first_right, 200, 20, false);

  // The microphone's time stamps start again at 0: the meters show the new run at once.
  ASSERT_TRUE(g.Run());
  ASSERT_TRUE(left->WaitForSamples(1) && right->WaitForSamples(1)) << "the restarted graph was not metered";
  ASSERT_TRUE(SUCCEEDED(g.Stop()));
  auto second_left = left->Drain(), second_right = right->Drain();
  ASSERT_GE(second_left.size(), 1u) << "the restarted graph was not metered";
  ASSERT_GE(second_right.size(), 1u);
  EXPECT_LT(second_left.front().start, 10000000);
  check(second_left, 96, 96, true);
  check(second_right, 200, 20, false);

  for (IBaseFilter* f :
       {static_cast<IBaseFilter*>(left), static_cast<IBaseFilter*>(right), meter.get(), tee.get(), mic.get()})
    ASSERT_EQ(g.graph()->RemoveFilter(f), S_OK);
}

}  // namespace
