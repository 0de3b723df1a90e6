// The level the libx264 engine declares: the one the host asks for while the picture size,
// frame rate and peak bit rate fit its limits, else the lowest level above it that carries
// them, in the settings record (which the decoder configuration record copies) and in the
// sequence parameter set alike. Through the filter, a 1080p picture asked for at level 3.1
// gets a decoder configuration that says 4.0, as its stream does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "corbrin/corbrin.h"
#include "rig.h"

namespace {

std::vector<uint8_t> Record(int32_t w, int32_t h, double fps, int32_t bits, int32_t level) {
  std::vector<uint8_t> s(kCorbrinSettingsSize);
  CorbrinSetDefaults(s.data(), 0, 0);
  auto put = [&](size_t off, int32_t v) { std::memcpy(&s[off], &v, 4); };
  put(kCorbrinOffWidth, w);
  put(kCorbrinOffHeight, h);
  std::memcpy(&s[kCorbrinOffFrameRate], &fps, 8);
  put(kCorbrinOffBitRate, bits);
  put(kCorbrinOffMaxBitRate, bits);
  put(kCorbrinOffLevel, level);
  return s;
}

int32_t LevelOf(const std::vector<uint8_t>& s) {
  int32_t v;
  std::memcpy(&v, &s[kCorbrinOffLevel], 4);
  return v;
}

// level_idc of the sequence parameter set the engine writes for these settings.
int SpsLevel(std::vector<uint8_t>& s) {
  CorbrinHandle h = CorbrinCreate(nullptr, s.data(), 0, -1, 0, 0);
  if (!h) return -1;
  int level = -1;
  uint8_t buf[1024];
  int32_t len = 0;
  if (CorbrinInit(h, nullptr, 0, nullptr) == 0 && CorbrinGetParamSets(h, s.data(), buf, &len, 1024) == 0)
    for (int32_t i = 0; i + 7 < len; ++i)
      if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0 && buf[i + 3] == 1 && (buf[i + 4] & 0x1F) == 7) {
        level = buf[i + 7];  // behind the NAL header, profile_idc and the constraint flags
        break;
      }
  CorbrinFree(h);
  return level;
}

TEST(H264EngineLevel, FollowsPictureSizeFrameRateAndBitRate) {
  struct Case {
    const char* name;
    int32_t w, h;
    double fps;
    int32_t kbps, asked, result, level;
  };
  const Case cases[] = {
      {"360p30 fits 3.1", 640, 360, 30, 500, 31, kCorbrinCheckOk, 31},
      {"720p30 fills 3.1's macroblock rate exactly", 1280, 720, 30, 1500, 31, kCorbrinCheckOk, 31},
      // A frame duration of 333333 x 100 ns is the stream's 30 frames a second, not 30.0003.
      {"720p at 333333 x 100 ns a frame", 1280, 720, 1e7 / 333333, 1500, 31, kCorbrinCheckOk, 31},
      {"1080p30 needs 4.0's frame size", 1920, 1080, 30, 3000, 31, kCorbrinCheckAdjusted, 40},
      {"1080p at 29.97 too", 1920, 1080, 30000.0 / 1001, 3000, 31, kCorbrinCheckAdjusted, 40},
      {"1080p60 needs 4.2's macroblock rate", 1920, 1080, 60, 3000, 31, kCorbrinCheckAdjusted, 42},
      {"720p60 needs 3.2", 1280, 720, 60, 3000, 31, kCorbrinCheckAdjusted, 32},
      // 14000 kbit/s of 1024 bit is more than 3.1's 14000 of 1000.
      {"720p30 above 3.1's bit rate", 1280, 720, 30, 14000, 31, kCorbrinCheckAdjusted, 32},
      {"1080p30 above 4.0's bit rate", 1920, 1080, 30, 25000, 31, kCorbrinCheckAdjusted, 41},
      // 128 macroblocks across, 4 down: few enough for 2.1's frame size, too wide below 3.1.
      {"a wide strip needs the width of 3.1", 2048, 64, 1, 40, 10, kCorbrinCheckAdjusted, 31},
      {"1b keeps its bit rate", 176, 144, 15, 100, 16, kCorbrinCheckOk, 16},
      {"above 1b's bit rate comes 1.1", 176, 144, 15, 180, 16, kCorbrinCheckAdjusted, 11},
      {"a higher level than needed stays", 320, 240, 15, 300, 40, kCorbrinCheckOk, 40},
      {"no level carries 8192x4320", 8192, 4320, 30, 3000, 31, kCorbrinCheckInvalid, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> s = Record(c.w, c.h, c.fps, c.kbps * 1024, c.asked);
    EXPECT_EQ(CorbrinCheckSettings(nullptr, s.data(), 1, 0), c.result);
    EXPECT_EQ(LevelOf(s), c.level);
    if (c.result == kCorbrinCheckInvalid) {
      EXPECT_EQ(CorbrinCreate(nullptr, s.data(), 0, -1, 0, 0), nullptr);
      continue;
    }
    // The stream says what the record says (x264 writes 1b as 1.1 with a flag).
    EXPECT_EQ(SpsLevel(s), c.level == 16 ? 11 : c.level);
  }
}

TEST(H264EngineLevel, DecoderConfigurationOfA1080pFilterAskedForLevel31) {
  H264Rig rig(&CorbrinLibraryApi(), 1920, 1080, MEDIASUBTYPE_I420, 333333);
  IH264Compressor* comp = rig.f->compressor();
  ASSERT_EQ(comp->set_Profile(kH264BaseProfile), S_OK);
  ASSERT_EQ(comp->set_TargetBitRate(3000), S_OK);
  ASSERT_EQ(comp->set_Level(31), S_OK);
  uint8_t* rec = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(comp->GetDecoderConfig(&rec, &len), S_OK);
  const std::vector<uint8_t> record(rec, rec + len);
  CoTaskMemFree(rec);
  ASSERT_GE(record.size(), 12u);
  EXPECT_EQ(record[3], 40);
  EXPECT_EQ(record[8] & 0x1F, 7);
  EXPECT_EQ(record[11], 40) << "the sequence parameter set's level";
}

}  // namespace
