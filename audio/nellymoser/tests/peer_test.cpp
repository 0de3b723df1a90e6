// Nellymoser against ffmpeg: our frames in a ZKT file decode with ffmpeg's decoder (which
// recomputes the bit allocation, so this checks the allocation and packing bit for bit), and
// ffmpeg's own encoder's frames decode with ours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nellymoser/nci.h"
#include "signals.h"
#include "zkt_nelly.h"
#include "zktmux/zkt_reader.h"

using namespace vtl::nelly;
using namespace nelly_test;
namespace fs = std::filesystem;

namespace {

// Asked once: each run of ffmpeg costs more to start than to code a few seconds of sound, so
// the tests also give each run all the files of their cases.
bool HaveFfmpeg() {
  static const bool have = RunCmd("ffmpeg -version >/dev/null") == 0;
  return have;
}

class NellyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    char tmpl[] = "/tmp/nelly_peer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Decodes ZKT/FLV files with ffmpeg into mono 16-bit samples at each file's rate, in one run.
  // When that run fails, it fails the test, and each file is decoded alone again, so that the
  // failure names the file.
  std::vector<std::vector<int16_t>> FfmpegDecode(const std::vector<std::string>& files) {
    std::string inputs, outputs, log;
    for (size_t i = 0; i < files.size(); ++i) {
      inputs += " -f flv -i '" + files[i] + "'";
      outputs += " -map " + std::to_string(i) + ":a -f s16le -ac 1 '" + files[i] + ".raw'";
    }
    const bool ok = RunCmd("ffmpeg -v error -xerror -y" + inputs + outputs, &log) == 0 && log.empty();
    std::vector<std::vector<int16_t>> decoded;
    EXPECT_TRUE(ok) << log;
    for (const std::string& file : files) {
      if (!ok && files.size() > 1) {
        SCOPED_TRACE(file);
        decoded.push_back(FfmpegDecode({file})[0]);
        continue;
      }
      decoded.push_back(ReadS16(file + ".raw"));
    }
    return decoded;
  }

  std::string dir_;
};

// Audio tag bodies of an FLV/ZKT file: flags byte, then Nellymoser frames.
std::vector<uint8_t> NellyFramesOf(const std::string& path) {
  vtl::zktmux::zkt::ZktFile file;
  std::string err;
  EXPECT_TRUE(file.Open(path, &err)) << err;
  vtl::zktmux::zkt::ZktReader reader(file);
  vtl::zktmux::zkt::FileHeaderInfo header;
  std::vector<uint8_t> frames;
  if (!reader.ReadHeader(&header, &err)) {
    ADD_FAILURE() << path << ": " << err;
    return frames;
  }
  vtl::zktmux::zkt::TagInfo tag;
  while (reader.Next(&tag, &err)) {
    if (tag.type == 8 && tag.data_size > 1) {
      const uint8_t codec = tag.body[0] >> 4;
      EXPECT_TRUE(codec == 4 || codec == 5 || codec == 6) << int(codec);
      frames.insert(frames.end(), tag.body + 1, tag.body + tag.data_size);
    }
  }
  EXPECT_EQ(err, "");
  return frames;
}

std::vector<int16_t> OurDecode(const std::vector<uint8_t>& frames) {
  nciHandle dec = nullptr;
  EXPECT_EQ(nciDecoderCreate(&dec), NCI_NO_ERROR);
  std::vector<int16_t> out;
  int16_t pcm[256];
  for (size_t off = 0; off + 64 <= frames.size(); off += 64) {
    nciIOBlock io;
    io.pPCMBuffer = pcm;
    io.pBitstreamBuffer = const_cast<uint8_t*>(&frames[off]);
    io.wBitstreamLength = 64;
    EXPECT_EQ(nciDecode(dec, &io), NCI_NO_ERROR);
    out.insert(out.end(), pcm, pcm + 256);
  }
  EXPECT_EQ(nciDecoderFree(&dec), NCI_NO_ERROR);
  return out;
}

const std::vector<double> kEdges = {100, 200, 400, 800, 1600, 3200, 6400, 10000};

// Noise whose bands each sit at their own random level in every frame, spread over seven
// octaves, so that the coded band energies take every step of the delta table, the steepest
// falls and rises included. Built from transform coefficients of a known size in the blocks the
// encoder will see (the encoder's block b + 1 analyses what synthesis block b made).
std::vector<int16_t> BandNoise(size_t frames, uint32_t seed) {
  uint32_t s = seed;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / (1 << 24);
  };
  std::vector<int16_t> out;
  float state[64] = {};
  std::vector<double> level(kBands);
  for (size_t block = 0; block < 2 * frames; ++block) {
    if (block % 2 == 0)
      for (double& l : level) l = std::exp2((13000 + 14000 * next()) / 2048);  // 80 .. 9300
    float coefs[128] = {}, pcm[128];
    for (int b = 0; b < kBands; ++b)
      for (int k = kBandStart[b]; k < kBandStart[b + 1]; ++k)
        coefs[k] = static_cast<float>(next() < 0.5 ? -level[b] : level[b]);
    SynthesisBlock(coefs, state, pcm);
    for (float v : pcm) out.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f))));
  }
  return out;
}

// Band energies, in 1/2048 of an octave of amplitude (the unit of the coded energies), of the
// two blocks of each frame of a decoder's output, read back through the analysis transform:
// it is orthonormal and inverts the synthesis, so it returns the decoded coefficients. Entry
// [f][b] is frame f, band b; energy[f][b] is the band's plain energy (sum of squares).
struct BandReadings {
  std::vector<std::vector<double>> level, energy;
};
BandReadings ReadBands(const std::vector<float>& pcm) {
  BandReadings r;
  float state[64] = {}, c[2][128];
  // Output block m + 1 carries the coefficients of coded block m: skip the first.
  for (size_t off = 128; off + 256 <= pcm.size(); off += 256) {
    AnalysisBlock(&pcm[off], state, c[0]);
    AnalysisBlock(&pcm[off + 128], state, c[1]);
    r.level.emplace_back(kBands);
    r.energy.emplace_back(kBands);
    for (int b = 0; b < kBands; ++b) {
      double e = 0;
      for (const float* x : c)
        for (int k = kBandStart[b]; k < kBandStart[b + 1]; ++k) e += static_cast<double>(x[k]) * x[k];
      r.energy.back()[b] = e;
      r.level.back()[b] = 1024 * std::log2(e + 1e-30);
    }
  }
  return r;
}

}  // namespace

TEST_F(NellyPeer, OurFramesDecodeWithFfmpeg) {
  struct Case {
    const char* what;
    uint32_t rate;
    std::vector<int16_t> in;
    double min_snr;
    bool bands;
  };
  const size_t n = 22050 * 2;
  const Case cases[] = {
      {"sine 22050", 22050, Sine(n, 700, 22050, 9000), 20, false},
      {"pink 22050", 22050, PinkNoise(n, 5000), 10, true},
      {"sine 44100", 44100, Sine(n, 2500, 44100, 12000), 20, false},
      {"pink 11025", 11025, PinkNoise(n / 2, 5000, 99), 10, true},
      {"sine 8000", 8000, Sine(n / 2, 440, 8000, 6000), 20, false},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.push_back(Path("ours" + std::to_string(files.size()) + ".zkt"));
    ASSERT_EQ(EncodePcmToZkt(c.in, c.rate, files.back()), "");
  }
  const std::vector<std::vector<int16_t>> decoded = FfmpegDecode(files);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::vector<int16_t>& dec = decoded[k];
    SCOPED_TRACE(testing::Message() << c.what << " (" << files[k] << ")");
    ASSERT_GE(dec.size(), c.in.size() + 128);
    const size_t from = 2048, to = c.in.size() - 512;
    // A sine correlates equally at every period, so noise pins the delay down.
    if (c.bands) {
      EXPECT_EQ(BestDelay(c.in, dec, 600, from, to), 128u);
    }
    EXPECT_GE(Snr(c.in, dec, 128, from, to), c.min_snr);
    if (c.bands) {
      std::vector<int16_t> aligned(dec.begin() + 128, dec.end());
      const auto ref = BandEnergiesDb(c.in, from, to, c.rate, kEdges);
      const auto got = BandEnergiesDb(aligned, from, to, c.rate, kEdges);
      for (size_t b = 0; b < ref.size(); ++b) {
        if (kEdges[b + 1] > c.rate / 2.0 * 0.95) break;  // above the coded range
        EXPECT_NEAR(got[b], ref[b], 3.0) << "band from " << kEdges[b] << " Hz";
      }
    }
  }
}

TEST_F(NellyPeer, FfmpegFramesDecodeWithOurs) {
  struct Case {
    const char* what;
    const char* source;
    int rate;
    double min_snr;
  } cases[] = {
      {"sine", "sine=frequency=600:sample_rate=22050:duration=2", 22050, 20},
      {"pink", "anoisesrc=color=pink:sample_rate=22050:duration=2:amplitude=0.3:seed=7", 22050, 10},
      {"sine 11025", "sine=frequency=300:sample_rate=11025:duration=2", 11025, 20},
  };
  // One run of ffmpeg encodes the cases, another decodes them.
  std::string inputs, outputs, log;
  std::vector<std::string> files;
  for (const Case& c : cases) {
    files.push_back(Path("theirs" + std::to_string(files.size()) + ".flv"));
    inputs += " -f lavfi -i " + std::string(c.source);
    outputs += " -map " + std::to_string(files.size() - 1) + ":a -ac 1 -c:a nellymoser -f flv " + files.back();
  }
  ASSERT_EQ(RunCmd("ffmpeg -v error -y" + inputs + outputs, &log), 0) << log;
  const std::vector<std::vector<int16_t>> decoded = FfmpegDecode(files);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const auto frames = NellyFramesOf(files[k]);
    ASSERT_GT(frames.size(), 64u * 20);
    ASSERT_EQ(frames.size() % 64, 0u);
    const auto ours = OurDecode(frames);
    const std::vector<int16_t>& theirs = decoded[k];
    ASSERT_GE(theirs.size(), ours.size() - 256);
    // Both decoders see the same coefficients; only the noise fill of unallocated coefficients
    // differs, so the outputs agree sample for sample up to that noise.
    const size_t to = std::min(ours.size(), theirs.size()) - 256;
    EXPECT_EQ(BestDelay(theirs, ours, 300, 1024, to - 300), 0u);
    EXPECT_GE(Snr(theirs, ours, 0, 1024, to), c.min_snr);
    const auto ref = BandEnergiesDb(theirs, 1024, to, c.rate, kEdges);
    const auto got = BandEnergiesDb(ours, 1024, to, c.rate, kEdges);
    for (size_t b = 0; b < ref.size(); ++b) {
      if (kEdges[b + 1] > c.rate / 2.0 * 0.95) break;
      if (ref[b] < 60) continue;  // nothing there in the sine cases
      EXPECT_NEAR(got[b], ref[b], 3.0) << "band from " << kEdges[b] << " Hz";
    }
  }
}

TEST_F(NellyPeer, ToolEncodesAWavFileThatFfmpegDecodes) {
  const std::string wav = Path("in.wav"), zkt = Path("out.zkt");
  // Bad input gets a clear message and a failure status.
  struct Bad {
    const char* what;
    const char* source;  // ffmpeg's input
    const char* format;  // and output options
    const char* message;
  } bad[] = {
      {"stereo", "sine=sample_rate=22050:duration=0.1", "-ac 2 -c:a pcm_s16le", "mono"},
      {"48 kHz", "sine=sample_rate=48000:duration=0.1", "-ac 1 -c:a pcm_s16le", "cannot be stored"},
      {"8-bit", "sine=sample_rate=22050:duration=0.1", "-ac 1 -c:a pcm_u8", "16-bit"},
  };
  // One run of ffmpeg writes the good file and the bad ones.
  std::string inputs = " -f lavfi -i sine=frequency=500:sample_rate=22050:duration=1",
              outputs = " -map 0:a -ac 1 -c:a pcm_s16le " + wav, log;
  for (size_t i = 0; i < std::size(bad); ++i) {
    inputs += std::string(" -f lavfi -i ") + bad[i].source;
    outputs += " -map " + std::to_string(i + 1) + ":a " + bad[i].format + " " +
               Path("bad" + std::to_string(i) + ".wav");
  }
  ASSERT_EQ(RunCmd("ffmpeg -v error -y" + inputs + outputs, &log), 0) << log;
  ASSERT_EQ(RunCmd(std::string(VTL_NELLYENC) + " " + wav + " " + zkt, &log), 0) << log;
  const auto dec = FfmpegDecode({zkt})[0];
  EXPECT_GE(dec.size(), 22050u + 128);
  std::string probe;
  RunCmd("ffprobe -v error -f flv -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + zkt, &probe);
  EXPECT_EQ(probe, "nellymoser,22050,1\n");

  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i].what);
    std::string out;
    EXPECT_NE(RunCmd(std::string(VTL_NELLYENC) + " " + Path("bad" + std::to_string(i) + ".wav") + " " + zkt, &out), 0);
    EXPECT_NE(out.find(bad[i].message), std::string::npos) << out;
  }
  std::string out;
  std::ofstream(Path("junk.wav")) << "RIFF junk";
  EXPECT_NE(RunCmd(std::string(VTL_NELLYENC) + " " + Path("junk.wav") + " " + zkt, &out), 0);
  EXPECT_NE(out.find("not a RIFF/WAVE"), std::string::npos) << out;
}

TEST_F(NellyPeer, FfmpegReadsOurBandEnergiesToTheStep) {
  // The band energies are coded as steps from a table that our encoder and decoder share, so a
  // wrong step survives our own round trip; only another decoder reads it differently, as an
  // energy off by that step in every later band of the frame (or, where it moves the bit
  // allocation, as a misread frame). Both decoders' band energies are read back to a fraction of
  // a step and compared. Ours decodes to whole samples, truncated toward zero: half a sample put
  // back away from zero leaves an error spread evenly over +-0.5 (0.29 rms), which the orthonormal
  // transform carries into each coefficient, so a band of energy e reads off within about
  // 856 / sqrt(e) units (2 x 0.29 / sqrt(e) in relative energy, 1477 units each). Only bands
  // read within 0.05 units are held to half a unit: today the worst of them is 0.15 off, and
  // one wrong step puts dozens of them a unit off.
  const size_t frames = 400;
  const std::vector<int16_t> in = BandNoise(frames, 7);
  const std::string file = Path("bands.zkt");
  ASSERT_EQ(EncodePcmToZkt(in, 22050, file), "");
  std::string log;
  ASSERT_EQ(RunCmd("ffmpeg -v error -xerror -y -f flv -i '" + file + "' -f f32le -ac 1 '" + file + ".f32'", &log), 0)
      << log;
  std::vector<float> theirs;
  {
    std::ifstream f(file + ".f32", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    theirs.resize(bytes.size() / 4);
    std::memcpy(theirs.data(), bytes.data(), theirs.size() * 4);
  }
  for (float& v : theirs) v *= 32768.0f;  // ffmpeg's samples are fractions of full scale
  const std::vector<uint8_t> coded = NellyFramesOf(file);
  std::vector<float> ours;
  for (int16_t v : OurDecode(coded)) {
    // A sample at full scale may have been clipped, and would read as a band too quiet.
    ASSERT_LT(std::abs(v), 32000) << "the fixture is too loud";
    ours.push_back(v > 0 ? v + 0.5f : v < 0 ? v - 0.5f : 0.0f);
  }
  ASSERT_GE(theirs.size(), ours.size());
  const BandReadings a = ReadBands(theirs), b = ReadBands(ours);
  ASSERT_GE(b.level.size(), frames);

  // Which delta each band took, read from the frames (bits least significant first, a 6-bit
  // initial energy then 5 bits a band): every step must be taken ahead of a band read closely
  // enough, or a wrong value of it could pass.
  std::vector<int> read_after_step(32);
  size_t held = 0, off = 0;
  std::string first_off;
  for (size_t f = 0; f < b.level.size(); ++f) {
    const uint8_t* frame = &coded[64 * f];
    auto bits_at = [frame](int pos, int n) {
      int v = 0;
      for (int i = 0; i < n; ++i) v |= ((frame[(pos + i) / 8] >> ((pos + i) % 8)) & 1) << i;
      return v;
    };
    std::vector<int> steps;
    for (int band = 0; band < kBands; ++band) {
      if (band > 0) steps.push_back(bits_at(6 + 5 * (band - 1), 5));
      if (b.energy[f][band] < 856.0 * 856 / (0.05 * 0.05)) continue;
      ++held;
      for (int step : steps) ++read_after_step[step];
      steps.clear();
      const double diff = a.level[f][band] - b.level[f][band];
      if (std::abs(diff) > 0.5 && off++ == 0)
        first_off = (testing::Message() << "frame " << f << " band " << band << ", " << diff << " units").GetString();
    }
  }
  EXPECT_EQ(off, 0u) << "of " << held << " bands, ffmpeg reads " << off
                     << " more than half a step away from ours; the first: " << first_off;
  for (int i = 0; i < 32; ++i) EXPECT_GE(read_after_step[i], 5) << "step " << i << " is not exercised";
}
