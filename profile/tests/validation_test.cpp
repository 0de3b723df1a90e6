/*
 * Runs the Validate methods of EncodingProfile on profiles with unsuitable settings and checks the
 * corrected fields, the warnings and the return values. What counts as supported comes partly from
 * the fake devices in the fixture, which the tests rearrange, and partly from codec and H.264
 * level limits. Warnings collect in m_strWarnings under running numbers, and m_iWarningCount holds
 * the next number, so it is 1 while nothing has been reported. The audio checks depend on their
 * order: channels, then sample rate, then bit rate, since each works with what the one before it
 * left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_devices.h"
#include "profile/encoding_profile.h"

namespace {

// The fixture is built anew for each test, so devices added or cleared in one test do not reach
// the next.
class Validation : public ::testing::Test {
 protected:
  FakeDevices devices;
};

// dv picks the camera, dv_standard and dv_result are what the fake DV query answers, and
// want_result is the return value of ValidateFrameSize.
struct SizeCase {
  const char* what;
  bool dv;
  int32_t dv_standard;
  HRESULT dv_result;
  int32_t w, h, want_w, want_h;
  bool want_result;
};

TEST_F(Validation, FrameSizeTable) {
  // The name goes into both collections: one lists the camera as a video device, the other marks
  // it as DV.
  devices.video.push_back(L"DV Cam");
  devices.dv.insert(L"DV Cam");
  // In the first case 540x360 lies 180² + 120² = 46800 from both 360x240 and 720x480, and the
  // earlier one wins. In the last case the distances all saturate at 2147483647, so no size is
  // nearer than another and the first one listed is taken.
  const SizeCase cases[] = {
      {"DV 525/60: equal distances take the earlier size", true, 0, S_OK, 540, 360, 360, 240, true},
      {"no DV camera answers: the standard stays 525/60", true, -1, S_OK, 720, 480, 720, 480, true},
      {"DV 625/50", true, 1, S_OK, 700, 570, 720, 576, true},
      {"failed DV query lists nothing", true, 0, E_FAIL, 720, 480, 720, 480, false},
      {"probed sizes: nearest", false, 0, S_OK, 700, 500, 640, 480, true},
      {"probed sizes: exact", false, 0, S_OK, 1280, 720, 1280, 720, true},
      {"distances that overflow 32 bits never win: first size", false, 0, S_OK, 2147483647, -2147483647 - 1, 320, 240,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncodingProfile p;
    p.m_strDeviceVideo = c.dv ? L"DV Cam" : L"Cam A";
    devices.dv_standard = c.dv_standard;
    devices.dv_result = c.dv_result;
    p.m_iWidth = c.w;
    p.m_iHeight = c.h;
    EXPECT_EQ(p.ValidateFrameSize(), c.want_result);
    EXPECT_EQ(p.m_iWidth, c.want_w);
    EXPECT_EQ(p.m_iHeight, c.want_h);
    const bool corrected = c.w != c.want_w || c.h != c.want_h;
    // One warning moves the number from 1 to 2. The failed DV query returns false but leaves size
    // and warnings alone, so it expects 1.
    EXPECT_EQ(p.m_iWarningCount, corrected ? 2 : 1);
  }
}

TEST_F(Validation, FrameSizesSurviveAFailedProbe) {
  EncodingProfile p;
  p.m_strDeviceVideo = L"Cam A";
  // This first call fills the size list from Cam A, which the failing probe of Cam C then has to
  // leave in place.
  ASSERT_TRUE(p.ValidateFrameSize());
  p.m_strDeviceVideo = L"Cam C";  // probing fails: the earlier list stays
  // With the height still 240, 1280x720 is 10² + 480² = 230500 away and 640x480 is 630² + 240² =
  // 454500 away, so the larger size is nearer.
  p.m_iWidth = 1270;
  EXPECT_TRUE(p.ValidateFrameSize());
  EXPECT_EQ(p.m_iWidth, 1280);
  EXPECT_EQ(
      p.m_strWarnings,
      L"  1:Video frame size 1270x240 is not supported by video device.\n    Taking nearest supported video frame "
      L"size 1280x720.\n");
}

// A null warning means the text is not checked, while an empty one demands that there is no
// warning at all.
struct RateCase {
  double rate;
  bool dv;
  double want;
  const wchar_t* warning;
};

TEST_F(Validation, FrameRateTable) {
  devices.video.push_back(L"DV Cam");
  devices.dv.insert(L"DV Cam");
  devices.dv_standard = 0;
  // Zero, negative and NaN rates count as invalid and get the default, 15 or 29.97 for DV.
  // Infinity does not: like other huge rates it goes to the nearest listed one, here 60. 22 goes
  // to 24, at a squared distance of 4.
  const RateCase cases[] = {
      {22, false, 24,
       L"  1:Video frame rate 22.00 is not supported by video device.\n    Taking nearest supported "
       L"frame rate 24.00.\n"},
      {29.97, false, 29.97, L""},
      {0, false, 15, L"  1:Invalid video frame rate 0.00 in profile.\n    Taking default frame rate 15.00.\n"},
      {-5, false, 15, L"  1:Invalid video frame rate -5.00 in profile.\n    Taking default frame rate 15.00.\n"},
      {std::nan(""), false, 15, nullptr},
      {1000, false, 60, nullptr},
      {30, true, 29.97, nullptr},
      {0, true, 29.97, L"  1:Invalid video frame rate 0.00 in profile.\n    Taking default frame rate 29.97.\n"},
      // Far from every listed rate: still the nearest one, never a rate the device lacks.
      {100000, false, 60, nullptr},
      {4.4e46, false, 60, nullptr},
      {std::numeric_limits<double>::infinity(), false, 60, nullptr},
      {100000, true, 29.97, nullptr},
      {4.4e46, true, 29.97, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EncodingProfile p;
    p.m_strDeviceVideo = c.dv ? L"DV Cam" : L"Cam A";
    p.m_dFrameRate = c.rate;
    p.ValidateFrameRate();
    EXPECT_EQ(p.m_dFrameRate, c.want);
    if (c.warning) {
      EXPECT_EQ(p.m_strWarnings, c.warning);
    }
  }
}

// crop_lr is the margin for the left and the right side alike, and want is the level expected
// afterwards, 0.0 when none is large enough.
struct LevelCase {
  const char* what;
  float level;
  int32_t w, h;
  double fps;
  bool resize, crop;
  int32_t crop_lr;
  float want;
};

TEST_F(Validation, H264LevelTable) {
  // Sizes count in 16x16 macroblocks, rounded up. 1280x720 is 80 * 45 = 3600, or 108000 per second
  // at 30 fps, exactly the limits of level 3.1. 720x576 is 1620, or 40500 at 25 fps, exactly those
  // of 3.0. 1920x1080 is 120 * 68 = 8160, or 489600 at 60 fps, which needs 4.2.
  const LevelCase cases[] = {
      {"3.1 fits 720p30 exactly", 3.1f, 1280, 720, 30, false, false, 0, 3.1f},
      {"2.2 is too small for 576p25; 3.0 fits exactly", 2.2f, 720, 576, 25, false, false, 0, 3.0f},
      {"1080p60 needs 4.2", 1.0f, 1920, 1080, 60, false, false, 0, 4.2f},
      {"the resized size counts, not the capture size", 1.0f, 1920, 1080, 15, true, false, 0, 1.0f},
      {"cropping lowers the need", 3.0f, 720, 592, 25, false, true, 8, 3.0f},
      {"no level fits: 0.0", 5.1f, 8000, 8000, 30, false, false, 0, 0.0f},
      {"a level outside the table is left alone", 2.5f, 1920, 1080, 60, false, false, 0, 2.5f},
      {"absurd crop margins do not overflow", 3.1f, 1280, 720, 30, false, true, 2147483647, 3.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncodingProfile p;
    p.m_h264Settings.set_level(c.level);
    p.m_iWidth = c.w, p.m_iHeight = c.h, p.m_dFrameRate = c.fps;
    p.m_bResize = c.resize;
    // Takes effect when resize is on: 176x144 is 99 macroblocks, or 1485 per second at 15 fps,
    // which level 1.0 just covers.
    p.m_iResizeWidth = 176, p.m_iResizeHeight = 144;
    p.m_bCrop = c.crop;
    p.m_iCropLeft = p.m_iCropRight = c.crop_lr;
    // A side margin of 8 also crops 8 from top and bottom, so 720x592 becomes 704x576: 44 * 36 =
    // 1584 macroblocks instead of 1665, which fits 3.0 again. With any other margin the height
    // stays whole.
    p.m_iCropTop = c.crop_lr == 8 ? 8 : 0;
    p.m_iCropBottom = c.crop_lr == 8 ? 8 : 0;
    p.ValidateH264Level();
    EXPECT_EQ(p.m_h264Settings.level(), c.want);
  }
  EncodingProfile p;
  p.m_h264Settings.set_level(5.1f);
  // At 250000 macroblocks the frame is too large for all levels whatever the frame rate, so the
  // default rate can stay.
  p.m_iWidth = p.m_iHeight = 8000;
  p.ValidateH264Level();
  EXPECT_EQ(
      p.m_strWarnings,
      L"  1:The frame size and frame rate combination is not supported for current H.264 level.\n    Taking nearest "
      L"level that supports given Video size and FPS which is 0.0 .\n");
  EXPECT_EQ(EncodingProfile::MacroblockCount(1280, 720), 3600);
  // Partial blocks count in full: 721 / 16 gives 46 and 577 / 16 gives 37.
  EXPECT_EQ(EncodingProfile::MacroblockCount(721, 577), 46 * 37);
  EXPECT_EQ(EncodingProfile::LowestLevelFor(1620, 40500), 3.0f);
  EXPECT_EQ(EncodingProfile::LowestLevelFor(40000, 1), 0.0f);
}

struct BitRateCase {
  const char* what;
  int32_t format, profile_idc;
  float level;
  int32_t rate, want;
};

TEST_F(Validation, VideoBitRateTable) {
  // A rate out of range becomes the default 500, not the nearest limit: 14001 gives 500 although
  // 14000 is allowed. The default itself is capped by the level, so level 1.0 gives 64. Where
  // profile and level have no row there is no correction, and 0 stays 0.
  const BitRateCase cases[] = {
      {"Baseline 1.0: the level's maximum below 500", 1, 66, 1.0f, 200, 64},
      {"Main 3.0 with 0 kbps", 1, 77, 3.0f, 0, 500},
      {"3.1 at its maximum stays", 1, 66, 3.1f, 14000, 14000},
      {"3.1 above its maximum", 1, 66, 3.1f, 14001, 500},
      {"negative rates are out of range", 1, 66, 3.1f, -1, 500},
      {"nothing selected: profile 78", 1, 78, 3.1f, 0, 0},
      {"nothing selected: level -1", 1, 66, -1.0f, 0, 0},
      {"a level without a row", 1, 66, 0.0f, 0, 0},
      {"a profile without a row", 1, 100, 3.1f, 0, 0},
      {"VP6 keeps 20000", 0, 66, 3.1f, 20000, 20000},
      {"VP6 20001", 0, 66, 3.1f, 20001, 500},
      {"VP6 0", 0, 66, 3.1f, 0, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncodingProfile p;
    p.m_iVideoFormat = c.format;
    p.m_h264Settings.set_profile(c.profile_idc);
    p.m_h264Settings.set_level(c.level);
    p.m_iVideoDataRate = c.rate;
    p.ValidateVideoBitRate();
    EXPECT_EQ(p.m_iVideoDataRate, c.want);
    EXPECT_EQ(p.m_iWarningCount, c.rate == c.want ? 1 : 2);
  }
}

TEST_F(Validation, Deinterlace) {
  // 320x576 keeps deinterlacing and 320x240 loses it, so with equal widths the height decides.
  const std::tuple<int, int, bool> cases[] = {{640, 480, true}, {720, 576, true}, {320, 576, true}, {320, 240, false}};
  for (auto [w, h, on] : cases) {
    EncodingProfile p;
    p.m_bDeinterlace = true;
    p.m_iWidth = w, p.m_iHeight = h;
    p.ValidateDeinterlace();
    EXPECT_EQ(p.m_bDeinterlace, on) << w << "x" << h;
  }
}

// format is 0 for MP3, 1 for NellyMoser, 2 for AAC and 3 for HE-AAC; channels is 1 for mono, 2 for
// stereo and 3 for parametric stereo.
struct AudioCase {
  const char* what;
  int32_t format, channels, sample_rate, rate;
  int32_t want_channels, want_sample_rate, want_rate;
};

TEST_F(Validation, AudioChecksTable) {
  // 208 is 16 away from both 224 and 192, and 224 comes first in the list. For MP3, 16000 Hz is
  // 4975 from 11025 and 6050 from 22050, so it drops to 11025, whose mono rates then turn 64 kbps
  // into 20.
  const AudioCase cases[] = {
      {"MP3 stereo 44100: 208 ties between 192 and 224, list order wins", 0, 2, 44100, 208, 2, 44100, 224},
      {"MP3 mono 44100 with 0 kbps takes the first candidate", 0, 1, 44100, 0, 1, 44100, 224},
      {"MP3 at 16000 Hz takes the nearest rate the encoder codes", 0, 1, 16000, 64, 1, 11025, 20},
      {"MP3 at 5512 Hz (no MPEG rate) takes 8000 Hz", 0, 2, 5512, 64, 2, 8000, 20},
      {"MP3 mono at 8000 Hz: the encoder's one rate", 0, 1, 8000, 48, 1, 8000, 8},
      {"MP3 stereo at 8000 Hz", 0, 2, 8000, 17, 2, 8000, 18},
      {"NellyMoser at 16000 Hz takes 11025 Hz and its rate", 1, 1, 16000, 32, 1, 11025, 22},
      {"MP3 parametric stereo becomes mono", 0, 3, 22050, 40, 1, 22050, 40},
      {"NellyMoser stereo becomes mono, then 88 kbps", 1, 2, 44100, 64, 1, 44100, 88},
      {"NellyMoser at 5512 Hz", 1, 1, 5512, 11, 1, 5512, 11},
      {"AAC mono at 8000 Hz: rates up to 128", 2, 1, 8000, 320, 1, 8000, 128},
      {"AAC at 16000 Hz is not an AAC rate", 2, 2, 16000, 64, 2, 22050, 64},
      {"AAC keeps stereo, parametric stereo becomes mono", 2, 3, 48000, 64, 1, 48000, 64},
      {"HE-AAC mono 22050: 12 and 10 tie, list order wins", 3, 1, 22050, 11, 1, 22050, 12},
      {"HE-AAC stereo 22050 stops at 16", 3, 2, 22050, 10, 2, 22050, 16},
      {"HE-AAC keeps parametric stereo", 3, 3, 32000, 56, 3, 32000, 56},
      {"HE-AAC at 11025 Hz", 3, 1, 11025, 32, 1, 22050, 32},
      {"huge rate: saturated distances keep the starting 48", 0, 1, 22050, 2147483647, 1, 22050, 48},
      {"no candidate and 0 kbps", 4, 1, 22050, 0, 1, 22050, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncodingProfile p;
    p.m_iAudioFormat = c.format, p.m_iChannels = c.channels, p.m_iSampleRate = c.sample_rate;
    p.m_iAudioDataRate = c.rate;
    // The order matters: NellyMoser stereo at 44100 Hz first becomes mono, and its bit rate is
    // then chosen for mono at 44100 Hz, which gives 88.
    p.ValidateAudioChannels();
    p.ValidateSampleRate();
    p.ValidateAudioBitRate();
    EXPECT_EQ(p.m_iChannels, c.want_channels);
    EXPECT_EQ(p.m_iSampleRate, c.want_sample_rate);
    EXPECT_EQ(p.m_iAudioDataRate, c.want_rate);
  }
}

TEST_F(Validation, AudioWarningTexts) {
  EncodingProfile p;
  // All three values are wrong, to show the numbering across separate checks. 48000 falls back to
  // the default 22050, and the 44 kbps chosen last belongs to that new rate.
  p.m_iAudioFormat = 1, p.m_iChannels = 3, p.m_iSampleRate = 48000, p.m_iAudioDataRate = 0;
  p.ValidateAudioChannels();
  p.ValidateSampleRate();
  p.ValidateAudioBitRate();
  EXPECT_EQ(p.m_strWarnings,
            L"  1:Parametric Stereo is not supported by NellyMoser audio codec.\n    Taking Mono audio channels.\n"
            L"  2:Audio sample rate 48000 is not supported by audio device.\n    Taking default sample rate 22050.\n"
            L"  3:Invalid audio bit  rate 0 kbps in profile.\n    Taking default bitrate rate 44 kbps.\n");
}

TEST_F(Validation, ARateTheEncoderCannotCodeIsCorrectedWithAWarning) {
  EncodingProfile p;
  // Unlike 48000 above, 16000 is corrected to the nearest rate the codec takes, with a different
  // text. The bit rate is then judged against 11025 Hz, where 32 becomes 22.
  p.m_iAudioFormat = 1, p.m_iChannels = 1, p.m_iSampleRate = 16000, p.m_iAudioDataRate = 32;
  p.ValidateAudioChannels();
  p.ValidateSampleRate();
  p.ValidateAudioBitRate();
  EXPECT_EQ(p.m_strWarnings,
            L"  1:Audio sample rate 16000 is not supported by NellyMoser audio codec.\n    Taking nearest supported "
            L"sample rate 11025.\n"
            L"  2:Audio bit rate 32 kbps is not supported by selected sample rate.\n    Taking nearest supported "
            L"bitrate 22 kbps.\n");
}

TEST_F(Validation, Devices) {
  {
    EncodingProfile p;  // capture on, encoding off: a wrong name is left alone
    p.m_bVideo = true;
    p.m_strDeviceVideo = L"Gone";
    p.ValidateDevices();
    EXPECT_EQ(p.m_strDeviceVideo, L"Gone");
    EXPECT_EQ(p.m_strWarnings, L"");
  }
  {
    EncodingProfile p;
    // Encoding with an empty device name selects the first video device, with a warning.
    p.m_bEncodeVideo = true;
    p.ValidateDevices();
    EXPECT_EQ(p.m_strDeviceVideo, L"Cam A");
    EXPECT_EQ(p.m_strWarnings, L"  1:No video device specified in profile. Changing to device Cam A.\n");
  }
  // With no devices left there is nothing to switch to, so the configured name stays and each kind
  // of device gets its own warning. For audio, capture alone is enough to trigger it.
  devices.video.clear();
  devices.audio.clear();
  {
    EncodingProfile p;
    p.m_bEncodeVideo = p.m_bAudio = true;
    p.m_strDeviceVideo = L"Cam A";
    p.ValidateDevices();
    EXPECT_EQ(p.m_strDeviceVideo, L"Cam A");
    EXPECT_EQ(p.m_strWarnings,
              L"  1:No video capture device is attached to the system.\n"
              L"  2:No audio capture device is attached to the system.\n");
  }
}

TEST(Distances, SaturateInsteadOfWrapping) {
  EXPECT_EQ(size_distance(0, 0, 3, 4), 25);
  EXPECT_EQ(size_distance(320, 240, 360, 240), 1600);
  // The difference alone, 4294967295, does not fit 32 bits, and its square does not fit a signed
  // 64-bit integer, so the limit has to apply before the value wraps.
  EXPECT_EQ(size_distance(-2147483647 - 1, 0, 2147483647, 0), 2147483647);
  // These two lines mark the exact edge: 46341² = 2147488281 is above the 32-bit maximum
  // 2147483647, while 46340² = 2147395600 still fits.
  EXPECT_EQ(size_distance(0, 0, 46341, 0), 2147483647);
  EXPECT_EQ(size_distance(0, 0, 46340, 0), 46340 * 46340);
  EXPECT_DOUBLE_EQ(rate_distance(22, 0, 24, 0), 4.0);
}

}  // namespace
