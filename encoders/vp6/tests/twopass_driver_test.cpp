// Two-pass coding through the codec driver: the settings' mode selects the pass, the first
// pass leaves its statistics in the temporary folder, the second reads them, and a second
// pass without statistics is refused at the start of compression.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "avdecode.h"
#include "driver_calls.h"
#include "driver/vp6_driver.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kVP62 = Fourcc('V', 'P', '6', '2');
constexpr uint32_t kYV12 = Fourcc('Y', 'V', '1', '2');
constexpr int kW = 96, kH = 64, kFrames = 40;

using test::CloseDriver;
using test::Header;
using test::OpenDriver;
using test::Send;

// YV12 frames: the standard sequence, then from frame 25 on an unrelated detailed scene (a
// textured checkerboard panning slowly) that nothing before it predicts.
std::vector<uint8_t> Frame(int n) {
  std::vector<uint8_t> f;
  GenerateTestFrame(kW, kH, n, &f);
  if (n >= 25)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const int gx = x + (n - 25), gy = y;
        uint32_t v = static_cast<uint32_t>(gx * 73856093u) ^ static_cast<uint32_t>(gy * 19349663u);
        v = (v ^ (v >> 13)) * 0x5bd1e995u;
        f[static_cast<size_t>(y) * kW + x] =
            static_cast<uint8_t>(60 + ((v >> 24) & 63) + 60 * ((gx / 12 + gy / 12) & 1));
      }
  std::vector<uint8_t> out(f.begin(), f.begin() + kW * kH);
  const size_t q = static_cast<size_t>(kW / 2) * (kH / 2);
  out.insert(out.end(), f.begin() + kW * kH + q, f.end());              // V
  out.insert(out.end(), f.begin() + kW * kH, f.begin() + kW * kH + q);  // U
  return out;
}

struct Result {
  intptr_t begin = 0;
  intptr_t control = 0;  // the answer to the pass control, when one was sent
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> keys;
};

// Encoder control 258 (the pass) with its value.
intptr_t SendPassControl(intptr_t h, int value) {
  const int32_t rec[4] = {static_cast<int32_t>(kVP62), 0, 258, value};
  return Send(h, ICM_SETSTATE, rec, sizeof rec);
}

// One compress session in the given mode; the driver builds the statistics path from TMPDIR.
// With passControl >= 0 the pass control is sent before or after the start of compression.
Result Session(int mode, int kbps, int passControl = -1, bool controlFirst = false) {
  Result res;
  const intptr_t h = OpenDriver();
  EXPECT_NE(h, 0);
  VP6EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  s.Fourcc = kVP62;
  s.Kind = 1;
  s.Width = kW;
  s.Height = kH;
  s.TargetBitRate = kbps;
  s.Quality = 63;
  s.FrameRate = 30000;
  s.FrameRateBase = 1000;
  s.KeyFrameFrequency = 360;
  s.AutoKeyFrameEnabled = 1;
  s.AutoKeyFrameThreshold = 70;
  s.MinimumDistanceToKeyFrame = 4;
  s.ForceKeyFrameEvery = 360;
  s.HScale = s.HRatio = s.VScale = s.VRatio = 1;
  s.QuickCompress = -999;
  s.Speed = 4;
  s.StartingBufferLevel = s.OptimalBufferLevel = 4000;
  s.MaximumBufferSize = 5000;
  s.DropFramesWaterMark = 20;
  s.OutputFrameRate = 30;
  s.UnderShootPct = 95;
  s.MaxAllowedDatarate = 100;
  s.TwoPassVBRBias = 70;
  s.TwoPassVBRMaxSection = 400;
  s.TwoPassVBRMinSection = 40;
  s.Mode = mode;
  s.Sharpness = 7;
  s.BufferLevelUnits = 1000;
  EXPECT_EQ(Send(h, ICM_SETSTATE, &s, sizeof s), 2056);
  BITMAPINFOHEADER in = Header(kW, kH, kYV12, 12), out = Header(kW, kH, kVP62, 24);
  const intptr_t size = Send(h, ICM_COMPRESS_GET_SIZE, &in, reinterpret_cast<intptr_t>(&out));
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<intptr_t>(size, 1)));
  if (passControl >= 0 && controlFirst) res.control = SendPassControl(h, passControl);
  res.begin = Send(h, ICM_COMPRESS_BEGIN, &in, reinterpret_cast<intptr_t>(&out));
  if (passControl >= 0 && !controlFirst && res.begin == ICERR_OK) res.control = SendPassControl(h, passControl);
  if (res.begin == ICERR_OK) {
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> pixels = Frame(i);
      ICCOMPRESS ic{};
      ic.lpbiOutput = &out;
      ic.lpOutput = buffer.data();
      ic.lpbiInput = &in;
      ic.lpInput = pixels.data();
      uint32_t flags = 0, ckid = 0;
      ic.lpdwFlags = &flags;
      ic.lpckid = &ckid;
      EXPECT_EQ(Send(h, ICM_COMPRESS, &ic), ICERR_OK) << "frame " << i;
      res.frames.emplace_back(buffer.begin(), buffer.begin() + out.biSizeImage);
      res.keys.push_back(flags == AVIIF_KEYFRAME);
    }
  }
  Send(h, ICM_COMPRESS_END);
  CloseDriver(h);
  return res;
}

size_t LineCount(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

class TwoPassDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vtl_twopass_driver_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    if (const char* t = std::getenv("TMPDIR")) old_ = t, hadOld_ = true;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string old_;
  bool hadOld_ = false;
};

TEST_F(TwoPassDriver, ModeThreeWritesStatisticsModeFourReadsThem) {
  const fs::path stats = dir_ / "firstpass.fpf", summary = dir_ / "firstpass.fpf.sst";
  // Without statistics the second pass cannot start, and says so rather than coding blind.
  EXPECT_EQ(Session(4, 150).begin, ICERR_ERROR);

  Result first = Session(3, 150);
  ASSERT_EQ(first.begin, ICERR_OK);
  ASSERT_EQ(first.frames.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(LineCount(stats), static_cast<size_t>(kFrames) + 1);
  EXPECT_EQ(LineCount(summary), 2u);

  Result second = Session(4, 150);
  ASSERT_EQ(second.begin, ICERR_OK);
  ASSERT_EQ(second.frames.size(), static_cast<size_t>(kFrames));
  std::vector<int> keys;
  for (int i = 0; i < kFrames; ++i)
    if (second.keys[i]) keys.push_back(i);
  EXPECT_EQ(keys, (std::vector<int>{0, 25})) << "key frames at the start and the scene change";
  std::vector<test::Picture> pics;
  std::string err;
  EXPECT_TRUE(test::DecodeWithLibavcodec(second.frames, &pics, &err)) << err;
  EXPECT_EQ(pics.size(), second.frames.size());
}

// The pass control opens the statistics under fixed names in the current folder: a first pass
// writes them, a second reads them back; files that cannot be opened are reported and the
// session goes on in one pass.
TEST_F(TwoPassDriver, PassControlUsesFixedNamesInTheCurrentFolder) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  struct Restore {
    const char* to;
    ~Restore() { (void)::chdir(to); }
  } restore{old};

  // Without statistics a second pass is refused, whether asked before or after the start.
  Result early = Session(0, 150, 2, true);
  EXPECT_EQ(early.begin, ICERR_ERROR);
  Result late = Session(0, 150, 2);
  ASSERT_EQ(late.begin, ICERR_OK);
  EXPECT_EQ(late.control, ICERR_ERROR);
  EXPECT_EQ(late.frames.size(), static_cast<size_t>(kFrames)) << "the session goes on in one pass";

  Result first = Session(0, 150, 1);
  ASSERT_EQ(first.begin, ICERR_OK);
  EXPECT_EQ(first.control, 16);
  EXPECT_EQ(LineCount(dir_ / "firstpass.fst"), static_cast<size_t>(kFrames) + 1);
  ASSERT_EQ(LineCount(dir_ / "firstpass.sst"), 2u);
  {
    std::ifstream in(dir_ / "firstpass.sst");
    std::string header;
    std::getline(in, header);
    int frame = -1, count = -1;
    in >> frame >> count;
    EXPECT_EQ(count, kFrames);
  }

  Result second = Session(0, 150, 2);
  ASSERT_EQ(second.begin, ICERR_OK);
  EXPECT_EQ(second.control, 16);
  ASSERT_EQ(second.frames.size(), static_cast<size_t>(kFrames));
  std::vector<test::Picture> pics;
  std::string err;
  EXPECT_TRUE(test::DecodeWithLibavcodec(second.frames, &pics, &err)) << err;

  // A first pass whose file cannot be created (a folder holds the name).
  fs::remove(dir_ / "firstpass.fst");
  fs::create_directory(dir_ / "firstpass.fst");
  Result blocked = Session(0, 150, 1);
  ASSERT_EQ(blocked.begin, ICERR_OK);
  EXPECT_EQ(blocked.control, ICERR_ERROR);
  EXPECT_EQ(blocked.frames.size(), static_cast<size_t>(kFrames));
}

}  // namespace
}  // namespace vtl::vp6
