// The level meter's measurement.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "filterkit/audio_level.h"

TEST(MeterMeasurement, PeaksAndScale) {
  const uint8_t u8[] = {128, 0, 255, 130};
  EXPECT_FLOAT_EQ(peak_u8(4, u8, 1), 127.0f / 128);  // 128 away from the middle counts as 127
  EXPECT_FLOAT_EQ(peak_u8(0, u8, 1), 0.0f);
  EXPECT_FLOAT_EQ(peak_u8(2, u8 + 2, 1), 127.0f / 128);
  const uint8_t s16[] = {0x00, 0x80, 0x00, 0x40};  // -32768, 16384
  EXPECT_FLOAT_EQ(peak_s16(2, s16, 2), 32767.0f / 32768);
  EXPECT_FLOAT_EQ(peak_s16(1, s16 + 2, 2), 0.5f);

  MeterScale def(-40.0f);
  EXPECT_FLOAT_EQ(def.floor, 0.01f);
  EXPECT_NEAR(def.level(std::pow(10.0f, -12.0f / 20)), 0.7f, 1e-5);
  EXPECT_NEAR(def.level(std::pow(10.0f, -6.0f / 20)), 0.85f, 1e-5);
  EXPECT_EQ(def.level(0.005f), 0.0f);
  EXPECT_EQ(def.level(0.0f), 0.0f);
  EXPECT_LT(def.level(32767.0f / 32768), 1.0f);
}

TEST(MeterMeasurement, ChannelsOfInterleavedPcm) {
  std::vector<uint8_t> stereo = {0x00, 0x10, 0xFF, 0x7F, 0x00, 0x20, 0x00, 0x00};  // L: 4096, 8192  R: 32767, 0
  EXPECT_FLOAT_EQ(channel_peak(stereo.data(), 8, 2, 16, 0), 8192.0f / 32768);
  EXPECT_FLOAT_EQ(channel_peak(stereo.data(), 8, 2, 16, 1), 32767.0f / 32768);
  // Other sample sizes (24 bits, below 8 bits) meter as silence, without dividing by zero.
  EXPECT_EQ(channel_peak(stereo.data(), 8, 2, 24, 0), 0.0f);
  EXPECT_EQ(channel_peak(stereo.data(), 8, 2, 4, 0), 0.0f);
  EXPECT_EQ(channel_peak(stereo.data(), 8, 2, 16, 2), 0.0f);
}
