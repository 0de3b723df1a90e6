// Two-pass coding: the statistics files of the first pass, their reading (well-formed and
// damaged), key-frame placement and group rates of the second pass, and whole two-pass runs
// against one pass, our decoder and libavcodec's VP6 decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "avdecode.h"
#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/test_sequence.h"
#include "encoder/two_pass.h"

namespace vtl::vp6 {
namespace {

namespace fs = std::filesystem;

// A private folder per test for the statistics files.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "vtl_twopass_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name();
    for (char& ch : name)
      if (ch == '/') ch = '_';
    path_ = fs::temp_directory_path() / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A clip whose first scene is the moderate standard sequence and whose second, from frame
// `cut`, is a different, much more detailed texture panning slowly: a scene change and a
// change of complexity at once.
struct Clip {
  int w, h;
  std::vector<std::vector<uint8_t>> frames;
};

Clip SceneChangeClip(int w, int h, int n, int cut) {
  Clip c{w, h, {}};
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f;
    if (i < cut) {
      GenerateTestFrame(w, h, i, &f);
    } else {
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      f.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 0);
      const int pan = i - cut;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int gx = x + pan, gy = y;
          uint32_t v = static_cast<uint32_t>(gx * 73856093u) ^ static_cast<uint32_t>(gy * 19349663u);
          v = (v ^ (v >> 13)) * 0x5bd1e995u;
          f[static_cast<size_t>(y) * w + x] =
              static_cast<uint8_t>(60 + ((v >> 24) & 63) + 60 * ((gx / 12 + gy / 12) & 1));
        }
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
          f[static_cast<size_t>(w) * h + y * cw + x] = static_cast<uint8_t>(90 + (x + pan / 2) % 40);
          f[static_cast<size_t>(w) * h + cw * ch + y * cw + x] = static_cast<uint8_t>(160 - y % 30);
        }
    }
    c.frames.push_back(std::move(f));
  }
  return c;
}

SourcePicture Src(const Clip& c, int i) {
  const uint8_t* p = c.frames[i].data();
  const int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
  return {p, p + c.w * c.h, p + c.w * c.h + cw * ch, c.w, cw};
}

double Mse(const FrameBuffer& r, const std::vector<uint8_t>& src, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = r.YPlane[y * r.YStride + x] - src[y * w + x];
      se += d * d;
    }
  return se / (static_cast<double>(w) * h);
}

double PsnrOf(double mse) { return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)); }

struct EncodeRun {
  std::vector<std::vector<uint8_t>> stream;
  std::vector<bool> keys;
  std::vector<std::vector<uint8_t>> recon;  // I420, tightly packed
  double meanPsnr = 0;                      // mean of the frames' PSNR
  double clipPsnr = 0;                      // from the mean squared error of the whole clip
  double kbps = 0;
};

EncoderSettings BaseSettings(const Clip& c, int kbps) {
  EncoderSettings s;
  s.Width = c.w;
  s.Height = c.h;
  s.TargetBitRate = kbps;
  s.FrameRate = 30;
  s.KeyFrameFrequency = 300;
  s.Quality = 63;
  return s;
}

EncoderSettings PassSettings(const EncoderSettings& base, int pass, const std::string& file) {
  EncoderSettings s = base;
  s.PassMode = pass;
  s.FirstPassFile = file;
  if (pass == 1) {
    // As the driver sets up a first pass.
    s.FixedQ = true;
    s.FixedQIndex = 32;
    s.KeyFrameFrequency = 0;
    s.AutoKeyFrameThreshold = 50;
    s.MinimumDistanceToKeyFrame = 0;
    s.ForceKeyFrameEvery = 99999;
  }
  return s;
}

void Encode(const EncoderSettings& s, const Clip& c, EncodeRun* run) {
  int status = 1;
  EncoderInstance* e = CreateEncoderInstance(s, &status);
  ASSERT_NE(e, nullptr) << PassFileErrorText(status);
  std::vector<uint8_t> out(static_cast<size_t>(c.w) * c.h * 2 + 4096);
  double sumPsnr = 0, sumMse = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    EncodedFrameInfo info;
    const int n = EncodeFrame(e, Src(c, static_cast<int>(i)), out.data(), static_cast<int>(out.size()), &info);
    ASSERT_GT(n, 0) << "frame " << i;
    run->stream.emplace_back(out.begin(), out.begin() + n);
    run->keys.push_back(info.Key);
    bytes += static_cast<uint64_t>(n);
    const FrameBuffer& r = Reconstruction(e);
    const double mse = Mse(r, c.frames[i], c.w, c.h);
    sumMse += mse;
    sumPsnr += PsnrOf(mse);
    std::vector<uint8_t> pic;
    for (int y = 0; y < c.h; ++y) pic.insert(pic.end(), r.YPlane + y * r.YStride, r.YPlane + y * r.YStride + c.w);
    for (const uint8_t* plane : {r.UPlane, r.VPlane})
      for (int y = 0; y < c.h / 2; ++y) pic.insert(pic.end(), plane + y * r.UVStride, plane + y * r.UVStride + c.w / 2);
    run->recon.push_back(std::move(pic));
  }
  DestroyEncoderInstance(&e);
  const double n = static_cast<double>(c.frames.size());
  run->meanPsnr = sumPsnr / n;
  run->clipPsnr = PsnrOf(sumMse / n);
  run->kbps = bytes * 8.0 / (n / s.FrameRate) / 1024.0;
}

// ---------------------------------------------------------------------------------------------
// Records and their text form.

TEST(PassRecord, SummaryAddsCountsAndAveragesDoubles) {
  FirstPassRecord sum, a, b;
  ClearPassRecord(&sum);
  a.Key = 1, a.Golden = 0, a.BitsPerMb = 10, a.Inter = 100, a.PctGolden = 20;
  b.Key = 0, b.Golden = 1, b.BitsPerMb = 30, b.Inter = 300, b.PctGolden = 40;
  AddPassRecord(&sum, a);
  AddPassRecord(&sum, b);
  AveragePassRecord(&sum);
  EXPECT_EQ(sum.Count, 2);
  EXPECT_EQ(sum.Key, 1);  // sums, not averages
  EXPECT_EQ(sum.Golden, 1);
  EXPECT_DOUBLE_EQ(sum.BitsPerMb, 20);
  EXPECT_DOUBLE_EQ(sum.Inter, 200);
  EXPECT_DOUBLE_EQ(sum.PctGolden, 30);
  FirstPassRecord empty;
  AveragePassRecord(&empty);  // a count of 0 divides nothing
  EXPECT_EQ(empty.BitsPerMb, 0);
}

TEST(PassRecord, WrittenLineReadsBackWithFourDecimals) {
  FirstPassRecord r;
  r.Frame = 12, r.Count = 0, r.Key = 1, r.Golden = 1, r.BitsPerMb = 123.456789, r.SqBitsPerMb = 15241.5,
  r.Inter = 800.25, r.Intra = 2000.5, r.Motion = 3.5, r.VarX = 1.25, r.VarY = 0.5, r.PctMotion = 80,
  r.PctNewMotion = 40, r.PctGolden = 12.5;
  char buf[1024] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WritePassHeader(f), 0);
  ASSERT_EQ(WritePassRecord(f, r), 0);
  std::fflush(f);
  std::rewind(f);
  ASSERT_TRUE(SkipPassHeader(f));
  FirstPassRecord back;
  ASSERT_EQ(ReadPassRecord(f, &back), 0);
  EXPECT_EQ(back.Frame, 12);
  EXPECT_EQ(back.Key, 1);
  EXPECT_EQ(back.Golden, 1);
  EXPECT_DOUBLE_EQ(back.BitsPerMb, 123.4568);
  EXPECT_DOUBLE_EQ(back.Intra, 2000.5);
  EXPECT_DOUBLE_EQ(back.PctGolden, 12.5);
  EXPECT_EQ(ReadPassRecord(f, &back), -1);  // end of file
  std::fclose(f);
  // The header labels and the record's column layout.
  const std::string text(buf);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "                #      key   golden      bits/mb   sq bits/mb        Inter        Intra       Motion"
            "         VarX         VarY      %Motion   %NewMotion      %Golden \n");
  EXPECT_NE(text.find("      12        0        1        1     123.4568   15241.5000"), std::string::npos);
}

struct LineCase {
  const char* name;
  const char* line;
  bool ok;
};

const LineCase kLineCases[] = {
    {"plain", "1 0 0 0 1.5 2.25 3 4 5 6 7 8 9 10", true},
    {"padded_with_tabs_and_cr", "   1\t0 0 0 1.5 2.25 3 4 5 6 7 8 9 10 \r", true},
    {"exponent", "1 0 0 0 1e2 2.25 3 4 5 6 7 8 9 10", true},
    {"empty", "", false},
    {"blank", "      ", false},
    {"thirteen_fields", "1 0 0 0 1.5 2.25 3 4 5 6 7 8 9", false},
    {"fifteen_fields", "1 0 0 0 1.5 2.25 3 4 5 6 7 8 9 10 11", false},
    {"letters", "1 0 0 0 abc 2.25 3 4 5 6 7 8 9 10", false},
    {"trailing_junk_on_number", "1 0 0 0 1.5x 2.25 3 4 5 6 7 8 9 10", false},
    {"not_a_number", "1 0 0 0 nan 2.25 3 4 5 6 7 8 9 10", false},
    {"infinity", "1 0 0 0 1.5 inf 3 4 5 6 7 8 9 10", false},
    {"hexadecimal", "1 0 0 0 0x10 2.25 3 4 5 6 7 8 9 10", false},
    {"overflowing_exponent", "1 0 0 0 1e400 2.25 3 4 5 6 7 8 9 10", false},
    {"absurdly_large", "1 0 0 0 1e15 2.25 3 4 5 6 7 8 9 10", false},
    {"negative_error", "1 0 0 0 1.5 2.25 -3 4 5 6 7 8 9 10", false},
    {"negative_frame", "-1 0 0 0 1.5 2.25 3 4 5 6 7 8 9 10", false},
    {"fractional_count", "1 2.5 0 0 1.5 2.25 3 4 5 6 7 8 9 10", false},
    {"count_beyond_int", "1 99999999999 0 0 1.5 2.25 3 4 5 6 7 8 9 10", false},
    {"sign_only", "1 0 0 0 - 2.25 3 4 5 6 7 8 9 10", false},
    {"bare_exponent", "1 0 0 0 1e 2.25 3 4 5 6 7 8 9 10", false},
};

class PassRecordLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PassRecordLine, AcceptsOnlyWellFormedRecords) {
  const LineCase& c = GetParam();
  FirstPassRecord r;
  r.Frame = -7;
  const bool ok = ParsePassRecordLine(c.line, std::strlen(c.line), &r);
  EXPECT_EQ(ok, c.ok);
  if (!ok) {
    EXPECT_EQ(r.Frame, -7) << "a rejected line leaves the record alone";
  }
}

INSTANTIATE_TEST_SUITE_P(Vp6, PassRecordLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PassRecord, ReaderStopsAtOverlongLinesAndMissingNewline) {
  std::string text = std::string(2000, '7') + "\n1 0 0 0 1 1 1 1 1 1 1 1 1 1";  // no final newline
  FILE* f = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(f, nullptr);
  FirstPassRecord r;
  EXPECT_EQ(ReadPassRecord(f, &r), -1);  // too long for a record
  EXPECT_EQ(ReadPassRecord(f, &r), 0);   // the next line is read from its start
  EXPECT_EQ(r.Frame, 1);
  EXPECT_EQ(ReadPassRecord(f, &r), -1);
  std::fclose(f);
}

// ---------------------------------------------------------------------------------------------
// Opening the files.

struct OpenCase {
  const char* name;
  int pass;
  const char* frameText;    // null: no per-frame file
  const char* summaryText;  // null: no summary file
  int expected;
};

const OpenCase kOpenCases[] = {
    {"second_pass_without_statistics", 2, nullptr, "h\n1 5 1 0 10 100 50 500 0 0 0 0 0 0\n", -1},
    {"second_pass_without_summary", 2, "h\n", nullptr, -2},
    {"summary_empty", 2, "h\n", "", -99},
    {"summary_header_only", 2, "h\n", "h\n", -99},
    {"summary_truncated_record", 2, "h\n", "h\n1 5 1 0 10 100\n", -99},
    {"summary_corrupt_record", 2, "h\n", "h\n1 5 1 0 10 100 50 zz 0 0 0 0 0 0\n", -99},
    {"summary_count_zero", 2, "h\n", "h\n1 0 1 0 10 100 50 500 0 0 0 0 0 0\n", -99},
    {"second_pass_valid", 2, "h\n", "h\n1 5 1 0 10 100 50 500 0 0 0 0 0 0\n", 0},
    {"first_pass", 1, nullptr, nullptr, 0},
};

class PassFilesOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(PassFilesOpen, ReportsWhichFileFailed) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("stats.fpf");
  if (c.frameText) WriteText(path, c.frameText);
  if (c.summaryText) WriteText(path + ".sst", c.summaryText);
  EncoderSettings s;
  s.Width = 64, s.Height = 48;
  s.PassMode = c.pass;
  s.FirstPassFile = path;
  int status = 1;
  EncoderInstance* e = CreateEncoderInstance(s, &status);
  EXPECT_EQ(status, c.expected) << PassFileErrorText(status);
  EXPECT_EQ(e != nullptr, c.expected == 0);
  DestroyEncoderInstance(&e);
}

INSTANTIATE_TEST_SUITE_P(Vp6, PassFilesOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PassFilesOpen, UncreatableAndUnboundedPaths) {
  TempDir dir;
  EncoderSettings s;
  s.Width = 64, s.Height = 48;
  s.PassMode = 1;
  struct {
    std::string path;
    int expected;
  } cases[] = {
      {dir.File("no/such/folder/stats.fpf"), -3},
      {dir.File("blocked.fpf"), -4},  // the summary's name is taken by a folder
      {"", -5},
      {dir.File(std::string(600, 'a')), -5},
  };
  fs::create_directories(dir.File("blocked.fpf.sst"));
  for (const auto& c : cases) {
    s.FirstPassFile = c.path;
    int status = 1;
    EncoderInstance* e = CreateEncoderInstance(s, &status);
    EXPECT_EQ(e, nullptr) << c.path;
    EXPECT_EQ(status, c.expected) << c.path;
  }
  // The statistics file the failed summary left is closed (it can be removed and recreated).
  EXPECT_TRUE(fs::remove(dir.File("blocked.fpf")));
}

// ---------------------------------------------------------------------------------------------
// Second-pass planning from hand-written statistics.

struct Stat {
  int key;
  double inter, intra, bits;
};

// Writes a statistics file of the given frames and its summary; returns the path.
std::string WriteStats(const TempDir& dir, const std::vector<Stat>& frames) {
  const std::string path = dir.File("plan.fpf");
  FILE* f = std::fopen(path.c_str(), "w");
  FILE* s = std::fopen((path + ".sst").c_str(), "w");
  WritePassHeader(f);
  WritePassHeader(s);
  FirstPassRecord sum;
  for (size_t i = 0; i < frames.size(); ++i) {
    FirstPassRecord r;
    r.Frame = static_cast<int>(i);
    r.Key = frames[i].key;
    r.Inter = frames[i].inter;
    r.Intra = frames[i].intra;
    r.BitsPerMb = frames[i].bits;
    r.SqBitsPerMb = r.BitsPerMb * r.BitsPerMb;
    r.PctNewMotion = 10;
    WritePassRecord(f, r);
    AddPassRecord(&sum, r);
  }
  AveragePassRecord(&sum);
  WritePassRecord(s, sum);
  std::fclose(f);
  std::fclose(s);
  return path;
}

struct Plan {
  std::vector<int> keys;           // frames that start a group
  std::vector<bool> forced;        // per group start: its key frame was forced by length
  std::vector<int> keyBoosts;      // per group start
  std::vector<double> bandwidths;  // per group start
};

// Runs the planner over every frame without coding (each planned key frame is taken).
struct Vbr {
  bool enabled = false;
  int bias = 0, minSection = 40, maxSection = 400;
};

Plan PlanAll(const std::string& path, size_t n, int forceEvery, const Vbr& vbr = Vbr{}, int kbps = 200) {
  EncoderSettings s;
  s.Width = 176, s.Height = 144;
  s.TargetBitRate = kbps;
  s.TwoPassVBREnabled = vbr.enabled;
  s.TwoPassVBRBias = vbr.bias;
  s.TwoPassVBRMinSection = vbr.minSection;
  s.TwoPassVBRMaxSection = vbr.maxSection;
  s.PassMode = 2;
  s.FirstPassFile = path;
  s.ForceKeyFrameEvery = forceEvery;
  s.MinimumDistanceToKeyFrame = 2;
  int status = 1;
  EncoderInstance* e = CreateEncoderInstance(s, &status);
  Plan p;
  EXPECT_NE(e, nullptr) << PassFileErrorText(status);
  if (!e) return p;
  for (size_t i = 0; i < n; ++i) {
    e->ForceKey = false;
    PlanSecondPassFrame(e);
    if (e->ForceKey) {
      p.keys.push_back(static_cast<int>(i));
      p.forced.push_back(e->Pass.KeyFromInter);
      p.keyBoosts.push_back(e->Pass.KeyBoost);
      p.bandwidths.push_back(e->TargetBandwidth);
    }
  }
  DestroyEncoderInstance(&e);
  return p;
}

// The pass control on a running encoder: fixed file names in the current folder, and a second
// pass whose quantiser floor comes from the summary's bits per macroblock against the rate,
// x = frame rate x bits per macroblock x macroblocks / rate, floor 63 - (ln x / ln 1.05 + 37.5)
// kept within the quality setting's index and the coarsest allowed, then truncated.
TEST(PassControl, SecondPassFloorFromTheSummary) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.File("").c_str()), 0);
  struct Restore {
    const char* to;
    ~Restore() { (void)::chdir(to); }
  } restore{old};
  // 176x144: 99 macroblocks; 160 kbit/s at 30 fps: x = bits per macroblock x 99 x 30 / 163840.
  const double unit = 163840.0 / (99 * 30);
  struct Case {
    double bitsPerMb;
    int quality;  // settings' Quality: QualityQIndex = 63 - quality
    int want;
  } cases[] = {
      {unit, 63, 25},                       // x = 1: 25.5
      {unit * std::pow(1.05, 10), 63, 15},  // 15.5
      {unit / std::pow(1.05, 20), 63, 45},  // 45.5
      {unit / 1e6, 63, 60},                 // far finer than allowed: the coarsest limit
      {0, 63, 60},                          // no bits at all
      {unit * 1e6, 63, 0},                  // below every index: the quality setting's
      {unit * 1e6, 40, 23},
  };
  for (const auto& c : cases) {
    {
      std::ofstream f("firstpass.fst");
      f << "header\n";
      std::ofstream sum("firstpass.sst");
      sum << "header\n";
      char line[256];
      std::snprintf(line, sizeof line, "0 10 1 0 %.6f 0 500 900 0 0 0 0 0 0\n", c.bitsPerMb);
      sum << line;
    }
    EncoderSettings s;
    s.Width = 176, s.Height = 144, s.FrameRate = 30, s.TargetBitRate = 160, s.Quality = c.quality;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(SetPassModeControl(e, 2), 0) << c.bitsPerMb;
    EXPECT_EQ(e->Set.PassMode, 2);
    EXPECT_EQ(e->QualityQIndex, c.want) << c.bitsPerMb;
    EXPECT_EQ(e->MinQIndex, c.want) << c.bitsPerMb;
    EXPECT_EQ(e->Pass.PassTotals.Count, 10);
    DestroyEncoderInstance(&e);
  }
  // Refused values and missing statistics leave the encoder in one pass.
  EncoderSettings s;
  s.Width = 64, s.Height = 48;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SetPassModeControl(e, 3), -6);
  std::remove("firstpass.sst");
  EXPECT_EQ(SetPassModeControl(e, 2), -2);
  EXPECT_EQ(e->Set.PassMode, 0);
  EXPECT_FALSE(e->Pass.FrameFile) << "the statistics file is closed again";
  // A first pass writes both headers at once and the summary when the encoder goes away.
  EXPECT_EQ(SetPassModeControl(e, 1), 0);
  std::vector<uint8_t> f, out(64 * 48 * 2);
  GenerateTestFrame(64, 48, 0, &f);
  const SourcePicture pic{f.data(), f.data() + 64 * 48, f.data() + 64 * 48 * 5 / 4, 64, 32};
  ASSERT_GT(EncodeFrame(e, pic, out.data(), static_cast<int>(out.size()), nullptr), 0);
  DestroyEncoderInstance(&e);
  EXPECT_EQ(Lines("firstpass.fst").size(), 2u);
  EXPECT_EQ(Lines("firstpass.sst").size(), 2u);
}

// A first-pass record's motion fields describe the modes and vectors the previous analysed
// frame chose, as the frame's golden decision saw them (shares and vector figures in whole
// numbers); a key frame repeats the last ones.
TEST(FirstPassRecord, MotionFieldsFromThePreviousFramesDecision) {
  TempDir dir;
  EncoderSettings s;
  s.Width = 176, s.Height = 144, s.FrameRate = 30;
  s.PassMode = 1;
  s.FirstPassFile = dir.File("stats.fpf");
  s.FixedQ = true;
  s.FixedQIndex = 32;
  s.KeyFrameFrequency = s.ForceKeyFrameEvery = 8;
  s.MinimumDistanceToKeyFrame = 1000;  // no scene changes
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  const int area = 99, frames = 12;
  struct Expect {
    double pctMotion, pctNewMotion, motion, varX, varY;
  };
  std::vector<Expect> want;
  Expect last{0, 0, 0, 0, 0};
  // Before any analysis every count is 0: no macroblock is intra or takes a new vector.
  Expect fromPrevious{100, 100, 0, 0, 0};
  std::vector<uint8_t> out(176 * 144 * 2);
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> f;
    GenerateTestFrame(176, 144, i, &f);
    const SourcePicture pic{f.data(), f.data() + 176 * 144, f.data() + 176 * 144 * 5 / 4, 176, 88};
    EncodedFrameInfo info;
    ASSERT_GT(EncodeFrame(e, pic, out.data(), static_cast<int>(out.size()), &info), 0);
    if (!info.Key) {
      last = fromPrevious;
      // What this frame's decision leaves for the next record.
      const uint64_t c0 = e->ModeCounts[0], c1 = e->ModeCounts[1], c2 = e->ModeCounts[2], c5 = e->ModeCounts[5],
                     c7 = e->ModeCounts[7];
      const uint64_t moving = area - c7 - c2 - c1;
      const uint64_t n = e->VectorCount;
      Expect next{static_cast<double>(moving * 100 / area), static_cast<double>((moving - c5 - c0) * 100 / area), 0, 0,
                  0};
      if (n) {
        next.motion = static_cast<double>(std::max(e->VectorSumAbsX, e->VectorSumAbsY) / n);
        next.varX =
            static_cast<double>((n * e->VectorSumSqX - static_cast<uint64_t>(e->VectorSumX * e->VectorSumX)) / (n * n));
        next.varY =
            static_cast<double>((n * e->VectorSumSqY - static_cast<uint64_t>(e->VectorSumY * e->VectorSumY)) / (n * n));
      }
      fromPrevious = next;
    }
    want.push_back(last);
  }
  DestroyEncoderInstance(&e);
  const std::vector<std::string> lines = Lines(dir.File("stats.fpf"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(frames) + 1);
  bool sawMotion = false;
  for (int i = 0; i < frames; ++i) {
    FirstPassRecord r;
    ASSERT_TRUE(ParsePassRecordLine(lines[i + 1].data(), lines[i + 1].size(), &r)) << lines[i + 1];
    EXPECT_EQ(r.PctMotion, want[i].pctMotion) << "frame " << i;
    EXPECT_EQ(r.PctNewMotion, want[i].pctNewMotion) << "frame " << i;
    EXPECT_EQ(r.Motion, want[i].motion) << "frame " << i;
    EXPECT_EQ(r.VarX, want[i].varX) << "frame " << i;
    EXPECT_EQ(r.VarY, want[i].varY) << "frame " << i;
    sawMotion |= r.Motion > 0;
  }
  EXPECT_TRUE(sawMotion);
}

TEST(SecondPassPlan, LongSceneIsCutAtForcedDistanceAndTheRestHalved) {
  TempDir dir;
  std::vector<Stat> frames(35, Stat{0, 300, 1000, 20});
  frames[0].key = 1;
  Plan p = PlanAll(WriteStats(dir, frames), frames.size(), 10);
  // Groups grow beyond twice 10 frames and are cut at 10; the last 15 frames are more than 10
  // and are halved. Every key frame after the first is forced by length.
  EXPECT_EQ(p.keys, (std::vector<int>{0, 10, 20, 27}));
  EXPECT_EQ(p.forced, (std::vector<bool>{false, true, true, true}));
}

TEST(SecondPassPlan, FirstPassKeyFrameAtASceneChangeStartsAGroup) {
  TempDir dir;
  std::vector<Stat> frames(30, Stat{0, 300, 1000, 20});
  frames[0].key = 1;
  // Frame 12 was a key frame of the first pass with a very different prediction error.
  frames[12] = {1, 2500, 2600, 90};
  for (int i = 13; i < 30; ++i) frames[i] = {0, 900, 2600, 60};
  // Frame 25 was also keyed in the first pass but looks like its neighbours: not a cut.
  frames[25].key = 1;
  const std::string path = WriteStats(dir, frames);
  // However far apart key frames may be forced (the largest interval a setting can hold too).
  for (int forceEvery : {100, INT_MAX}) {
    Plan p = PlanAll(path, frames.size(), forceEvery);
    EXPECT_EQ(p.keys, (std::vector<int>{0, 12})) << forceEvery;
    EXPECT_EQ(p.forced, (std::vector<bool>{false, false})) << forceEvery;
  }
}

TEST(SecondPassPlan, KeyBoostFromPredictabilityAndZeroForShortGroups) {
  TempDir dir;
  // Group 0..2 (3 frames) then a scene change at 3 into a very predictable scene.
  std::vector<Stat> frames = {{1, 300, 1000, 20}, {0, 300, 1000, 20}, {0, 300, 1000, 20}};
  frames.push_back({1, 3000, 3100, 90});
  for (int i = 0; i < 12; ++i) frames.push_back({0, 50, 3000, 5});
  Plan p = PlanAll(WriteStats(dir, frames), frames.size(), 100);
  ASSERT_EQ(p.keys, (std::vector<int>{0, 3}));
  EXPECT_EQ(p.keyBoosts[0], 0) << "a group shorter than 4 frames gets no boost";
  EXPECT_GT(p.keyBoosts[1], 16) << "frames far better predicted than intra boost their key frame";
}

TEST(SecondPassPlan, GroupRatesFollowErrorWithinTheSectionBounds) {
  TempDir dir;
  // An easy scene of 20 frames, then a hard one of 20.
  std::vector<Stat> frames;
  for (int i = 0; i < 20; ++i) frames.push_back({i == 0, 100, 1500, 10});
  for (int i = 0; i < 20; ++i) frames.push_back({i == 0, 1400, 1500, 80});
  const std::string path = WriteStats(dir, frames);
  struct Case {
    const char* name;
    bool vbr;
    int bias, minSection, maxSection;
    double easyLow, easyHigh, hardLow, hardHigh;  // percent of the target rate
  } cases[] = {
      // Fully by error: the easy scene would get about 13%, raised to the 40% floor; the hard one
      // about 200% (the bits of the frames already coded are not counted here), within 400%.
      {"vbr_bias_100", true, 100, 40, 400, 39.9, 40.1, 199, 201},
      // Half by error, half flat.
      {"vbr_bias_50", true, 50, 0, 400, 56, 57, 149, 151},
      // The section bounds clip both.
      {"vbr_narrow_sections", true, 100, 80, 120, 79.9, 80.1, 119.9, 120.1},
      // Without VBR the buffer also bounds the rate: never below a third.
      {"buffered", false, 100, 0, 400, 33, 60, 100, 400},
  };
  for (const Case& c : cases) {
    Plan p = PlanAll(path, frames.size(), 1000, Vbr{c.vbr, c.bias, c.minSection, c.maxSection});
    ASSERT_EQ(p.keys, (std::vector<int>{0, 20})) << c.name;
    const double bw = 200 * 1024.0;
    EXPECT_GE(p.bandwidths[0] * 100 / bw, c.easyLow) << c.name;
    EXPECT_LE(p.bandwidths[0] * 100 / bw, c.easyHigh) << c.name;
    EXPECT_GE(p.bandwidths[1] * 100 / bw, c.hardLow) << c.name;
    EXPECT_LE(p.bandwidths[1] * 100 / bw, c.hardHigh) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole runs.

constexpr int kCut = 45, kKbps = 160;

// The runs of one analysis mode: first pass, second pass and one pass at the same target.
struct RunSet {
  Clip clip{0, 0, {}};
  EncoderSettings base;
  EncodeRun first, second, one;
  std::vector<std::string> stats, summary;
};

void MakeRuns(int mode, RunSet* r) {
  r->clip = SceneChangeClip(176, 144, 90, kCut);
  const fs::path dir = fs::temp_directory_path() /
                       ("vtl_twopass_run_" + std::to_string(::getpid()) + "_" + std::to_string(mode));
  fs::create_directories(dir);
  const std::string path = (dir / "firstpass.fpf").string();
  r->base = BaseSettings(r->clip, kKbps);
  r->base.Mode = mode;
  Encode(PassSettings(r->base, 1, path), r->clip, &r->first);
  r->stats = Lines(path);
  r->summary = Lines(path + ".sst");
  Encode(PassSettings(r->base, 2, path), r->clip, &r->second);
  Encode(r->base, r->clip, &r->one);
  fs::remove_all(dir);
}

// Built once per mode and shared by the tests of that mode.
const RunSet& Runs(int mode) {
  static std::map<int, std::unique_ptr<RunSet>> cache;
  auto& slot = cache[mode];
  if (!slot) {
    slot = std::make_unique<RunSet>();
    MakeRuns(mode, slot.get());
  }
  return *slot;
}

class TwoPassRun : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    r_ = &Runs(GetParam());
    ASSERT_EQ(r_->second.stream.size(), r_->clip.frames.size()) << "the runs could not be made";
  }
  const RunSet* r_ = nullptr;
};

TEST_P(TwoPassRun, FirstPassWritesOneLinePerFrameAndTheSummary) {
  ASSERT_EQ(r_->stats.size(), r_->clip.frames.size() + 1);
  ASSERT_EQ(r_->summary.size(), 2u);
  FirstPassRecord sum;
  ASSERT_TRUE(ParsePassRecordLine(r_->summary[1].data(), r_->summary[1].size(), &sum));
  EXPECT_EQ(sum.Count, static_cast<int>(r_->clip.frames.size()));
  EXPECT_EQ(sum.Key, 2);  // the first frame and the scene change
  for (size_t i = 1; i < r_->stats.size(); ++i) {
    FirstPassRecord r;
    ASSERT_TRUE(ParsePassRecordLine(r_->stats[i].data(), r_->stats[i].size(), &r)) << r_->stats[i];
    EXPECT_EQ(r.Frame, static_cast<int>(i - 1));
    EXPECT_EQ(r.Count, 0);
    EXPECT_EQ(r.Key, i == 1 || i - 1 == kCut) << "frame " << i - 1;
    if (i > 1 && static_cast<int>(i - 1) != kCut) {
      EXPECT_LT(r.Inter, r.Intra) << "frame " << i - 1;
    }
  }
}

TEST_P(TwoPassRun, KeyFramesAtTheStartAndTheSceneChangeOnly) {
  std::vector<int> keys;
  for (size_t i = 0; i < r_->second.keys.size(); ++i)
    if (r_->second.keys[i]) keys.push_back(static_cast<int>(i));
  EXPECT_EQ(keys, (std::vector<int>{0, kCut}));
}

TEST_P(TwoPassRun, QualityAtLeastThatOfOnePassAtTheSameRate) {
  // One pass misses its target by varying amounts, so it is run at a ladder of targets (half
  // to twice the two passes' target, in eighths of it) and its quality read at the two passes'
  // achieved rate between the two adjacent steps around it. Only the steps the search for that
  // pair visits are encoded: from the step nearest the rate up to the first run at or above it,
  // then down while the step below is still at or above it.
  constexpr int kLow = kKbps / 2, kStep = kKbps / 8, kSteps = (2 * kKbps - kLow) / kStep + 1;
  const double rate = r_->second.kbps;
  std::map<int, EncodeRun> ladder;
  auto step = [&](int k) -> const EncodeRun& {
    auto [it, added] = ladder.try_emplace(k);
    if (added) {
      EncoderSettings s = r_->base;
      s.TargetBitRate = kLow + k * kStep;
      Encode(s, r_->clip, &it->second);
    }
    return it->second;
  };
  int i = std::clamp(static_cast<int>(std::lround((rate - kLow) / kStep)), 0, kSteps - 1);
  while (i < kSteps && step(i).kbps < rate) ++i;
  ASSERT_LT(i, kSteps) << "one pass at twice the target stays below " << rate << " kbit/s";
  while (i > 0 && step(i - 1).kbps >= rate) --i;
  ASSERT_GT(i, 0) << "one pass at half the target reaches " << rate << " kbit/s";
  const EncodeRun &lo = step(i - 1), &hi = step(i);
  const double f = hi.kbps > lo.kbps ? (rate - lo.kbps) / (hi.kbps - lo.kbps) : 0;
  const double meanPsnr = lo.meanPsnr + f * (hi.meanPsnr - lo.meanPsnr);
  const double clipPsnr = lo.clipPsnr + f * (hi.clipPsnr - lo.clipPsnr);
  EXPECT_GE(r_->second.meanPsnr, meanPsnr)
      << "two passes at " << rate << " kbit/s; one pass between " << lo.kbps << " and " << hi.kbps << " kbit/s";
  EXPECT_GE(r_->second.clipPsnr, clipPsnr);
}

TEST_P(TwoPassRun, RateWithinTenPercentOfTheTarget) { EXPECT_NEAR(r_->second.kbps, kKbps, kKbps * 0.10); }

TEST_P(TwoPassRun, LibavcodecAndOurDecoderShowTheReconstruction) {
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(r_->second.stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), r_->second.stream.size());
  DecoderInstance* d = nullptr;
  ASSERT_EQ(CreateDecoderInstance(&d, r_->clip.w, r_->clip.h), 0);
  const int w = r_->clip.w, h = r_->clip.h;
  for (size_t i = 0; i < r_->second.stream.size(); ++i) {
    ASSERT_EQ(DecompressFrame(d, r_->second.stream[i].data(), r_->second.stream[i].size()), 0);
    const std::vector<uint8_t>& r = r_->second.recon[i];
    std::vector<uint8_t> ours, av;
    const FrameBuffer& f = d->LastFrame;
    for (int y = 0; y < h; ++y) ours.insert(ours.end(), f.YPlane + y * f.YStride, f.YPlane + y * f.YStride + w);
    for (const uint8_t* plane : {f.UPlane, f.VPlane})
      for (int y = 0; y < h / 2; ++y) ours.insert(ours.end(), plane + y * f.UVStride, plane + y * f.UVStride + w / 2);
    av = theirs[i].y;
    av.insert(av.end(), theirs[i].u.begin(), theirs[i].u.end());
    av.insert(av.end(), theirs[i].v.begin(), theirs[i].v.end());
    ASSERT_EQ(ours, r) << "frame " << i;
    ASSERT_EQ(av, r) << "frame " << i;
    EXPECT_EQ(theirs[i].key, r_->second.keys[i]) << "frame " << i;
  }
  DestroyDecoderInstance(&d);
}

INSTANTIATE_TEST_SUITE_P(Vp6, TwoPassRun, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "mode" + std::to_string(info.param); });

// A damaged statistics file part way through: the second pass codes every frame, keeps the
// stream decodable and stops trusting the file at the damage.
TEST(TwoPassDamage, CorruptOrShortStatisticsNeverStopTheSecondPass) {
  TempDir dir;
  const Clip clip = SceneChangeClip(96, 64, 30, 15);
  const std::string path = dir.File("firstpass.fpf");
  const EncoderSettings base = BaseSettings(clip, 120);
  EncodeRun first;
  Encode(PassSettings(base, 1, path), clip, &first);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 31u);
  struct Damage {
    const char* name;
    std::string text;
  } cases[] = {
      {"truncated_mid_record",
       [&] {
         std::string t;
         for (int i = 0; i < 10; ++i) t += lines[i] + "\n";
         return t + lines[10].substr(0, 20);
       }()},
      {"garbage_line",
       [&] {
         std::string t;
         for (size_t i = 0; i < lines.size(); ++i) t += (i == 8 ? std::string("\x01\xff garbage") : lines[i]) + "\n";
         return t;
       }()},
      {"header_only", lines[0] + "\n"},
      {"empty", ""},
  };
  for (const Damage& d : cases) {
    WriteText(path, d.text);
    EncodeRun second;
    Encode(PassSettings(base, 2, path), clip, &second);
    ASSERT_FALSE(HasFailure()) << d.name;
    EXPECT_EQ(second.stream.size(), clip.frames.size()) << d.name;
    EXPECT_TRUE(second.keys[0]) << d.name;
    std::vector<test::Picture> theirs;
    std::string err;
    EXPECT_TRUE(test::DecodeWithLibavcodec(second.stream, &theirs, &err)) << d.name << ": " << err;
  }
}

}  // namespace
}  // namespace vtl::vp6
