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

#include "filterkit/media_type.h"

namespace {
DWORD rgb32_at(const std::vector<uint8_t>& buf, int64_t offset) {
  return static_cast<DWORD>(buf[offset + 2]) | buf[offset + 1] << 8 | buf[offset] << 16;
}
}  // namespace

TEST(MeterDrawing, SegmentedThreeZoneBar) {
  MeterSettings s;
  s.flags = 0x103;
  s.color1 = 0x00FF00, s.color2 = 0x00FFFF, s.color3 = 0x0000FF, s.gap_color = 0x101010, s.background = 0x202020;
  MediaType t(MEDIASUBTYPE_RGB32, 96, 96, 0);
  std::vector<uint8_t> buf(96 * 96 * 4, 0xEE);
  draw_meter(s, 0.75f, t, buf.data(), static_cast<int64_t>(buf.size()));
  for (int row = 0; row < 96; ++row) {
    DWORD want = (row + 1) % 4 == 0 ? s.gap_color : row <= 66 ? s.color1 : row <= 70 ? s.color2 : s.background;
    EXPECT_EQ(rgb32_at(buf, row * 96 * 4), want) << "row " << row;
    EXPECT_EQ(rgb32_at(buf, row * 96 * 4 + 95 * 4), want) << "row " << row;
  }
}

TEST(MeterDrawing, OrientationLevelZeroAndPixelFormats) {
  MeterSettings s;  // 96 x 96, no orientation bit: vertical
  s.color1 = 0x00FF00;
  // A renderer's 200 x 50 type: vertical bar over 50 rows of 200 pixels; level 0 lights row 0.
  MediaType t(MEDIASUBTYPE_RGB565, 200, 50, 0);
  std::vector<uint8_t> buf(200 * 50 * 2, 0xEE);
  draw_meter(s, 0.0f, t, buf.data(), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(buf[0] | buf[1] << 8, 0x07E0);  // pure green in RGB565
  EXPECT_EQ(buf[200 * 2] | buf[200 * 2 + 1] << 8, 0);
  s.flags = 0x100;  // segmented: nothing lit at level 0
  draw_meter(s, 0.0f, t, buf.data(), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(buf[0] | buf[1] << 8, 0);
  MediaType t555(MEDIASUBTYPE_RGB555, 8, 8, 0);
  std::vector<uint8_t> b555(8 * 8 * 2);
  s.flags = 0;
  draw_meter(s, 0.0f, t555, b555.data(), static_cast<int64_t>(b555.size()));
  EXPECT_EQ(b555[0] | b555[1] << 8, 0x03E0);
  // A horizontal meter wider than 8192 bytes a row, and a buffer shorter than the type says.
  s.flags = 0x21;
  s.color1 = 0x112233;
  MediaType wide(MEDIASUBTYPE_RGB32, 4000, 4, 0);
  std::vector<uint8_t> wb(4000 * 4 * 3);
  draw_meter(s, 1.0f, wide, wb.data(), static_cast<int64_t>(wb.size()));
  EXPECT_EQ(wb[0], 0x11);  // red 0x33, green 0x22, blue 0x11 as B, G, R, 0
  EXPECT_EQ(wb[1], 0x22);
  EXPECT_EQ(wb[2], 0x33);
  EXPECT_EQ(wb[3], 0x00);
  EXPECT_EQ(rgb32_at(wb, 3999 * 4), 0x112233u);
}

TEST(MeterDrawing, GradientBlends) {
  EXPECT_EQ(meter_blend(0x000000, 0xFFFFFF, 0, 5), 0x000000u);
  EXPECT_EQ(meter_blend(0x000000, 0xFFFFFF, 4, 5), 0xFFFFFFu);
  EXPECT_EQ(meter_blend(0x0000FF, 0x00FF00, 0, 1), 0x00FF00u);  // one position: the end colour
  MeterSettings s;
  s.flags = 0x82;
  s.color1 = 0x000000, s.color2 = 0x0000FF;
  EXPECT_EQ(meter_color(s, 95, 96, 95), 0x0000FFu);
  EXPECT_EQ(meter_color(s, 10, 96, 95), 0x000000u);
}
