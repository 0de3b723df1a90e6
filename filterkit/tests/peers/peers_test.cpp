// Comparisons with ffmpeg and libavcodec, the independent peers of the pixel paths and the
// AAC configuration. Labelled "ffmpeg"; each test skips with a message when ffmpeg is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ffmpeg_util.h"
#include "filter_rig.h"
#include "filterkit/aac_config.h"
#include "filterkit/filters.h"
#include "filterkit/scaler.h"
#include "filterkit/yv12_converters.h"

using namespace vtl::filterkit;
using fktest::psnr;
using fktest::Rig;
using fktest::video;

namespace {

// Peers: ffmpeg's conversions of the same testsrc2 frames.
TEST(ConvertersVsFfmpeg, PackedToYv12) {
  FK_REQUIRE_FFMPEG();
  for (int w : {320, 352, 360}) {
    const int h = 240;
    auto yuyv = fktest::testsrc_frame(w, h, "yuyv422");
    auto ref = fktest::ffmpeg_convert(yuyv, w, h, "yuyv422", "yuv420p");
    ASSERT_EQ(ref.size(), static_cast<size_t>(w * h * 3 / 2));
    std::vector<uint8_t> out(ref.size());
    auto fn = (w % 8) ? &yuy2_to_yv12_c : &yuy2_to_yv12_mmx;
    // The output is one block of three planes. At 320x240 luma starts at 0, and the chroma planes
    // at 76800 and 96000, each 19200 bytes long. Packed rows are w * 2 bytes, luma rows w.
    fn(yuyv.data(), w, h, out.data(), out.data() + w * h, out.data() + w * h * 5 / 4, w * 2, w);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + w * h, ref.begin())) << "luma differs";
    int maxd = 0;
    // Luma is only moved, so it must match exactly. Chroma is reduced from two rows to one, and
    // the rounding of that step may differ by one.
    for (size_t i = w * h; i < ref.size(); ++i) maxd = std::max(maxd, std::abs(out[i] - ref[i]));
    EXPECT_LE(maxd, 1) << "w=" << w;
  }
}

TEST(ConvertersVsFfmpeg, Yv12ToRgb32) {
  FK_REQUIRE_FFMPEG();
  const int w = 320, h = 240;
  auto yuv = fktest::testsrc_frame(w, h, "yuv420p");
  // Exact coefficients and chroma replicated per 2x2 block, as the converters do.
  auto ref =
      fktest::ffmpeg_convert(yuv, w, h, "yuv420p", "bgra", "", "-sws_flags neighbor+accurate_rnd+full_chroma_int");
  ASSERT_EQ(ref.size(), static_cast<size_t>(w * h * 4));
  // The strides are passed negated while the pointers name each plane's first row. The output is
  // compared with an unflipped reference, so this combination must give a top-down picture.
  Yv12Picture pic{w,       h, -w, w / 2, h / 2, -(w / 2), yuv.data(), yuv.data() + w * h, yuv.data() + w * h * 5 / 4,
                  nullptr, 0};
  for (auto fn : {&yv12_to_rgb32_c, &yv12_to_rgb32_mmx}) {
    std::vector<uint8_t> out(ref.size());
    fn(out.data(), w * 4, &pic);
    int maxd = 0;
    // Every fourth byte is the unused or alpha byte of the pixel, which carries no colour and is
    // left out of the comparison.
    for (size_t i = 0; i < out.size(); ++i)
      if (i % 4 != 3) maxd = std::max(maxd, std::abs(out[i] - ref[i]));
    EXPECT_LE(maxd, 1);
  }
}

TEST(ConvertersVsFfmpeg, RgbToYv12) {
  FK_REQUIRE_FFMPEG();
  const int w = 320, h = 240;
  auto bgra = fktest::testsrc_frame(w, h, "bgra");
  // Chroma as the mean of each 2x2 block (area), as the converters do.
  auto ref = fktest::ffmpeg_convert(bgra, w, h, "bgra", "yuv420p", "", "-sws_flags area+accurate_rnd");
  ASSERT_EQ(ref.size(), static_cast<size_t>(w * h * 3 / 2));
  std::vector<uint8_t> out(ref.size());
  rgb32_to_yv12_mmx(bgra.data(), w, h, out.data(), out.data() + w * h, out.data() + w * h * 5 / 4, w * 4, w);
  // Luma and chroma errors are kept apart so that a failure shows which of the two calculations
  // has drifted.
  int maxy = 0, maxc = 0;
  for (int i = 0; i < w * h; ++i) maxy = std::max(maxy, std::abs(out[i] - ref[i]));
  for (size_t i = w * h; i < ref.size(); ++i) maxc = std::max(maxc, std::abs(out[i] - ref[i]));
  EXPECT_LE(maxy, 1);
  EXPECT_LE(maxc, 1);
}

TEST(ConvertersVsFfmpeg, DeinterlaceBlendMatchesConvolution) {
  FK_REQUIRE_FFMPEG();
  const int w = 320, h = 240;
  auto gray = fktest::testsrc_frame(w, h, "gray", 3);
  // Only the middle column of the 3x3 kernel is non-zero, so each output is (above + 2 * current +
  // below) / 4. With 10, 20 and 50 in a column the result is 100 / 4 = 25.
  auto ref =
      fktest::ffmpeg_convert(gray, w, h, "gray", "gray", "convolution=0m='0 1 0 0 2 0 0 1 0':0rdiv=0.25:0bias=0");
  ASSERT_EQ(ref.size(), gray.size());
  std::vector<uint8_t> out(gray.size());
  deinterlace_blend(gray.data(), out.data(), w, h, w, w);
  // The outermost rows and columns lack a full 3x3 neighbourhood, where border handling may
  // differ, so only the interior is compared.
  for (int r = 1; r < h - 1; ++r)
    ASSERT_TRUE(std::equal(out.begin() + r * w + 1, out.begin() + (r + 1) * w - 1, ref.begin() + r * w + 1)) << r;
}

// libavcodec's AAC encoder writes the same object type, rate index and channel
// configuration in the first two bytes of its extradata.
TEST(AacConfig, MatchesLibavcodecExtradata) {
  FK_REQUIRE_FFMPEG();
  const int32_t cases[][2] = {{44100, 2}, {48000, 1}, {22050, 2}, {32000, 1}, {16000, 2}, {8000, 1}};
  for (const auto& c : cases) {
    char cmd[512];
    // Encodes a tenth of a second of sine to a temporary file, has ffprobe dump the stream's
    // extradata, and keeps just the first dump line, the one after "extradata=". The file is
    // removed at the end of the same command.
    std::snprintf(cmd, sizeof cmd,
                  "f=$(mktemp /tmp/fkaacXXXXXX.m4a) && ffmpeg -v error -f lavfi -i sine=r=%d -t 0.1 -ac %d -ar %d "
                  "-c:a aac -y $f && ffprobe -v error -show_streams -show_data -select_streams a $f | "
                  "sed -n '/^extradata=/{n;p}'; rm -f $f",
                  c[0], c[1], c[0]);
    auto out = fktest::run_capture(cmd);
    std::string line(out.begin(), out.end());
    // A dump line opens with eight offset digits, a colon and a space, so the data begins at
    // character 10. Two bytes are four more hex digits, hence more than 14 characters.
    ASSERT_GT(line.size(), 14u) << line;
    unsigned b0 = 0, b1 = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 10, "%2x%2x", &b0, &b1), 2) << line;
    uint8_t buf[1024];
    // The fields are packed as 5 bits of object type, 4 of rate index and 4 of channels. For 44100
    // Hz stereo that is 00010 0100 0010 and three zero bits, giving 0x12 0x10.
    ASSERT_EQ(make_audio_specific_config(buf, sizeof buf, 2, c[0], c[1], false, false), 2);
    EXPECT_EQ(buf[0], b0) << c[0];
    EXPECT_EQ(buf[1], b1) << c[0];
  }
}

TEST(Crop, ByteIdenticalToFfmpeg) {
  FK_REQUIRE_FFMPEG();
  const int w = 320, h = 240, l = 10, t = 20, r = 30, b = 40;
  auto frame = fktest::testsrc_frame(w, h, "yuv420p");
  char vf[64];
  // ffmpeg takes the remaining size and the origin, while set_crop takes four margins. Here 320 -
  // 10 - 30 = 280 by 240 - 20 - 40 = 180 at (10, 20). The even margins fall on whole chroma
  // samples.
  std::snprintf(vf, sizeof vf, "crop=%d:%d:%d:%d", w - l - r, h - t - b, l, t);
  auto ref = fktest::ffmpeg_convert(frame, w, h, "yuv420p", "yuv420p", vf);
  Rig<FilterCrop> rig(&CreateInstance_Crop);
  rig.f->set_crop(l, t, r, b);
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_I420, w, h)), S_OK);
  EXPECT_EQ(rig.process(frame), ref);
}

TEST(PackedToYv12, CloseToFfmpeg) {
  FK_REQUIRE_FFMPEG();
  const int w = 320, h = 240;
  auto frame = fktest::testsrc_frame(w, h, "yuyv422", 2);
  auto ref = fktest::ffmpeg_convert(frame, w, h, "yuyv422", "yuv420p");
  Rig<FilterYUV12> rig(&CreateInstance_YUV12);
  // I420 stores U before V, the plane order of ffmpeg's yuv420p. YV12 has them the other way
  // round, and the chroma comparison below would then set U against V.
  rig.f->set_output_subtype(MEDIASUBTYPE_I420);
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YUY2, w, h)), S_OK);
  auto got = rig.process(frame);
  ASSERT_EQ(got.size(), ref.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + w * h, ref.begin()));
  int maxd = 0;
  for (size_t i = w * h; i < got.size(); ++i) maxd = std::max(maxd, std::abs(got[i] - ref[i]));
  EXPECT_LE(maxd, 1);
}

TEST(Resize, CloseToFfmpegBicubic) {
  FK_REQUIRE_FFMPEG();
  const int w = 640, h = 480, ow = 320, oh = 240;
  auto frame = fktest::testsrc_frame(w, h, "yuv420p", 5);
  // The two parameters set B = 0 and C = 1 for swscale's bicubic kernel; its defaults would be a
  // different curve.
  auto ref = fktest::ffmpeg_convert(frame, w, h, "yuv420p", "yuv420p", "scale=320:240:flags=bicubic:param0=0:param1=1");
  Rig<FilterResize> rig(&CreateInstance_Resize);
  rig.f->set_size(ow, oh);
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_I420, w, h)), S_OK);
  auto got = rig.process(frame);
  ASSERT_EQ(got.size(), ref.size());
  // Chroma differs most: swscale places 4:2:0 chroma samples by their siting.
  EXPECT_GE(psnr(got.data(), ref.data(), got.size()), 32.0)
      << "luma " << psnr(got.data(), ref.data(), ow * oh) << " dB, chroma "
      << psnr(got.data() + ow * oh, ref.data() + ow * oh, ow * oh / 2) << " dB";
}

TEST(Preview, CloseToFfmpegRgb) {
  FK_REQUIRE_FFMPEG();
  const int w = 320, h = 240;
  auto frame = fktest::testsrc_frame(w, h, "yuv420p", 1);
  auto ref = fktest::ffmpeg_convert(frame, w, h, "yuv420p", "bgr24", "vflip",
                                    "-sws_flags neighbor+accurate_rnd+full_chroma_int");
  Rig<FilterYUV12Conversion> rig(&CreateInstance_YUV12Conversion);
  // Refusing everything but RGB24 makes the filter settle on the format that the bgr24 reference
  // can be compared with.
  rig.sink.accept = [](const AM_MEDIA_TYPE* m) { return m->subtype == MEDIASUBTYPE_RGB24; };
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_I420, w, h)), S_OK);
  auto got = rig.process(frame);  // bottom-up RGB24: ffmpeg's picture flipped
  // The sizes can agree because a row of 320 * 3 = 960 bytes is already a multiple of four and
  // needs no padding. A width without that property would need a stride-aware comparison.
  ASSERT_EQ(got.size(), ref.size());
  int maxd = 0;
  for (size_t i = 0; i < got.size(); ++i) maxd = std::max(maxd, std::abs(got[i] - ref[i]));
  EXPECT_LE(maxd, 1);
}

// Against swscale's bicubic with B=0, C=1 (the same kernel) on testsrc2. Our sample
// grid starts 1/512 pixel into the source where swscale aligns pixel centres, so the
// sharp synthetic edges differ most at 2x enlargement of small pictures (176x144: 30 dB).
TEST(Scaler, CloseToFfmpegBicubic) {
  FK_REQUIRE_FFMPEG();
  // Each row is source width and height, target width and height, then the lowest accepted PSNR in
  // dB.
  const int sizes[][5] = {{320, 240, 160, 120, 32},
                          {640, 480, 320, 240, 32},
                          {320, 240, 640, 480, 32},
                          {320, 240, 200, 150, 32},
                          {176, 144, 352, 288, 29}};
  for (const auto& sz : sizes) {
    auto src = fktest::testsrc_frame(sz[0], sz[1], "gray");
    ASSERT_EQ(src.size(), static_cast<size_t>(sz[0] * sz[1]));
    char vf[128];
    std::snprintf(vf, sizeof vf, "scale=%d:%d:flags=bicubic:param0=0:param1=1", sz[2], sz[3]);
    auto ref = fktest::ffmpeg_convert(src, sz[0], sz[1], "gray", "gray", vf);
    ASSERT_EQ(ref.size(), static_cast<size_t>(sz[2] * sz[3]));
    PpScaler* sc = nullptr;
    ASSERT_EQ(pp_scaler_create(&sc, 2, sz[0], sz[1], sz[2], sz[3], 1), 0);
    std::vector<uint8_t> out(ref.size());
    // The planes are tightly packed, so the strides are simply the source and target widths.
    pp_scaler_process(sc, src.data(), out.data(), sz[0], sz[2]);
    pp_scaler_destroy(&sc);
    double p = fktest::psnr(out.data(), ref.data(), out.size());
    EXPECT_GE(p, sz[4]) << sz[0] << "x" << sz[1] << "->" << sz[2] << "x" << sz[3];
  }
}

}  // namespace

// The meter's peaks equal ffmpeg's astats "Peak level dB" for the same tone.
#include <cstdio>
#include <string>

#include "filterkit/audio_level.h"

namespace {
// Collects the raw standard output of a command. A failed popen gives an empty vector and the exit
// status is not looked at, so callers must check what they received.
std::vector<uint8_t> run_bytes(const std::string& cmd) {
  std::vector<uint8_t> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}
std::string run_text(const std::string& cmd) {
  auto b = run_bytes(cmd);
  return std::string(b.begin(), b.end());
}
}  // namespace

TEST(MeterPeers, PeaksMatchAstats) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* expr;  // per-channel expressions of aevalsrc
    const char* fmt;   // s16 or u8
  } cases[] = {{"0.5*sin(2*PI*440*t)|0.25*sin(2*PI*880*t)", "s16"}, {"0.7*sin(2*PI*1000*t)|0.1*sin(2*PI*300*t)", "u8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    const std::string src = std::string("-f lavfi -i \"aevalsrc=") + c.expr + ":s=44100:d=1\"";
    const std::string raw = std::string(c.fmt) == "s16" ? "s16le" : "u8";
    const std::string pcm_cmd = "ffmpeg -v error " + src + " -f " + raw + " -acodec pcm_" + raw + " -";
    auto pcm = run_bytes(pcm_cmd);
    ASSERT_GT(pcm.size(), 1000u);
    // astats reports on stderr, hence the redirection. aformat makes it measure the same sample
    // format as the PCM read above, and switching off the overall section leaves per-channel peaks
    // only, in channel order.
    const std::string stats = run_text(std::string("ffmpeg -nostats -hide_banner -v info ") + src +
                                       " -af aformat=sample_fmts=" + c.fmt +
                                       ",astats=measure_overall=none -f null - 2>&1");
    const int bits = std::string(c.fmt) == "s16" ? 16 : 8;
    size_t pos = 0;
    for (int ch = 0; ch < 2; ++ch) {
      // The search resumes after the previous hit, so the second pass finds the second channel. 14
      // is the length of the label, which puts pos at the number.
      pos = stats.find("Peak level dB:", pos);
      ASSERT_NE(pos, std::string::npos) << stats;
      pos += 14;
      const double theirs = std::atof(stats.c_str() + pos);
      const float peak = channel_peak(pcm.data(), static_cast<int64_t>(pcm.size()), 2, bits, ch);
      // The meter gives a linear peak with full scale at 1, while astats prints decibels. A peak
      // of 0.5 is 20 * log10(0.5), about -6.02 dB.
      EXPECT_NEAR(20 * std::log10(peak), theirs, 0.05) << "channel " << ch;
    }
  }
}
