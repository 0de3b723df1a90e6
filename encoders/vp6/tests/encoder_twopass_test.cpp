// Two-pass coding: the first pass's statistics files, the second pass's refusal of missing or
// broken files, and the quality of a second pass against one pass at the same rate on a clip
// whose second half is much harder than its first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 176, kH = 144;

class TwoPass : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vp6passXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/firstpass.fpf";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    std::remove((path_ + ".sst").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

// Slow, clean motion for 40 frames, then fast motion under grain.
std::vector<uint8_t> ClipFrame(int i) {
  std::vector<uint8_t> f;
  GenerateTestFrame(kW, kH, i < 40 ? i / 4 : i * 3, &f);
  if (i >= 40) {
    uint32_t s = static_cast<uint32_t>(i) * 7919u;
    for (int k = 0; k < kW * kH; ++k) {
      s = s * 1664525u + 1013904223u;
      f[k] = static_cast<uint8_t>(std::clamp(f[k] + static_cast<int>((s >> 27) & 31) - 16, 0, 255));
    }
  }
  return f;
}

struct Result {
  bool created = false;
  double psnr = 0, kbps = 0;
};

Result EncodeClip(const EncoderSettings& s, int frames) {
  Result r;
  EncoderInstance* e = CreateEncoderInstance(s);
  if (!e) return r;
  r.created = true;
  std::vector<uint8_t> out(200000);
  double se = 0, bits = 0;
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> f = ClipFrame(i);
    SourcePicture sp{f.data(), f.data() + kW * kH, f.data() + kW * kH + kW * kH / 4, kW, kW / 2};
    int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), nullptr);
    EXPECT_GE(n, 0);
    bits += std::max(n, 0) * 8.0;
    const FrameBuffer& rec = Reconstruction(e);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        int d = rec.YPlane[y * rec.YStride + x] - f[y * kW + x];
        se += d * d;
      }
  }
  DestroyEncoderInstance(&e);
  r.psnr = 10 * std::log10(255.0 * 255.0 * kW * kH * frames / se);
  r.kbps = bits / frames * 30 / 1024;
  return r;
}

EncoderSettings Settings(int pass, const std::string& path) {
  EncoderSettings s;
  s.Width = kW;
  s.Height = kH;
  s.TargetBitRate = 200;
  s.KeyFrameFrequency = s.ForceKeyFrameEvery = 20;
  s.PassMode = pass;
  s.FirstPassFile = path;
  if (pass == 1) {
    s.FixedQ = true;
    s.FixedQIndex = 32;
  }
  return s;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// N frames give a header and N records, numbered from 0; the summary holds a header and one
// record that counts N frames and averages them.
TEST_F(TwoPass, FirstPassWritesOneLinePerFrameAndASummary) {
  ASSERT_TRUE(EncodeClip(Settings(1, path_), 25).created);
  auto frames = Lines(path_);
  ASSERT_EQ(frames.size(), 26u);
  double bitsSum = 0;
  int keys = 0;
  for (int i = 1; i <= 25; ++i) {
    std::istringstream ls(frames[i]);
    int frame, count, key, golden;
    double bpm;
    ASSERT_TRUE(ls >> frame >> count >> key >> golden >> bpm) << frames[i];
    EXPECT_EQ(frame, i - 1);
    EXPECT_EQ(count, 0);
    EXPECT_GT(bpm, 0);
    bitsSum += bpm;
    keys += key;
  }
  EXPECT_EQ(keys, 2);  // frames 0 and 20
  auto summary = Lines(path_ + ".sst");
  ASSERT_EQ(summary.size(), 2u);
  std::istringstream ls(summary[1]);
  int frame, count, key, golden;
  double bpm;
  ASSERT_TRUE(ls >> frame >> count >> key >> golden >> bpm);
  EXPECT_EQ(count, 25);
  EXPECT_EQ(key, 2);
  EXPECT_NEAR(bpm, bitsSum / 25, 0.01);
}

TEST_F(TwoPass, SecondPassRefusesMissingOrBrokenStatistics) {
  struct Case {
    const char* name;
    bool writeFrames, writeSummary;
    const char* summaryText;
  } cases[] = {
      {"no files", false, false, ""},
      {"no summary", true, false, ""},
      {"summary without a record", true, true, "header only\n"},
      {"summary with a broken record", true, true, "header\n 0 x y\n"},
  };
  for (const auto& c : cases) {
    std::remove(path_.c_str());
    std::remove((path_ + ".sst").c_str());
    if (c.writeFrames) std::ofstream(path_) << "header\n";
    if (c.writeSummary) std::ofstream(path_ + ".sst") << c.summaryText;
    EXPECT_EQ(CreateEncoderInstance(Settings(2, path_)), nullptr) << c.name;
  }
  // A first pass into a folder that does not exist cannot start either.
  EXPECT_EQ(CreateEncoderInstance(Settings(1, dir_ + "/missing/firstpass.fpf")), nullptr);
  EXPECT_EQ(CreateEncoderInstance(Settings(1, "")), nullptr);
}

// Spreading the bits over the key-frame groups by their first-pass error beats one pass at
// the same rate on a clip that turns hard halfway. One pass is steered to spend at least as
// much as two passes. (The fastest mode codes each frame once, so its second pass cannot hold
// the plan's targets: the default mode shows the plan.)
TEST_F(TwoPass, SecondPassBeatsOnePassAtTheSameRate) {
  const int frames = 80;
  for (int mode : {1}) {
    EncoderSettings first = Settings(1, path_);
    first.Mode = mode;
    ASSERT_TRUE(EncodeClip(first, frames).created);
    EncoderSettings second = Settings(2, path_);
    second.Mode = mode;
    Result b = EncodeClip(second, frames);
    ASSERT_TRUE(b.created);
    EXPECT_NEAR(b.kbps, 200, 200 * 0.12) << "mode " << mode;
    EncoderSettings one = Settings(0, path_);
    one.Mode = mode;
    // One pass is steered to the rate two passes reached: at least as much, at most 2% more.
    one.TargetBitRate = static_cast<int>(std::lround(b.kbps));
    Result a;
    for (int i = 0; i < 6; ++i) {
      a = EncodeClip(one, frames);
      if (a.kbps >= b.kbps * 0.99 && a.kbps <= b.kbps * 1.02) break;
      one.TargetBitRate = std::max(1, static_cast<int>(std::lround(one.TargetBitRate * b.kbps / a.kbps)));
    }
    ASSERT_GE(a.kbps, b.kbps * 0.99) << "mode " << mode;
    EXPECT_GT(b.psnr, a.psnr) << "mode " << mode << ": one pass " << a.psnr << " dB at " << a.kbps
                              << " kbit/s, two passes " << b.psnr << " dB at " << b.kbps << " kbit/s";
  }
}

}  // namespace
}  // namespace vtl::vp6
