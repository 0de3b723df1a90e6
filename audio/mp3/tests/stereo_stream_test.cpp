// Stereo decisions seen in encoded streams decoded by independent decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "mp3core.h"
#include "mp3_testing/peer.h"

using namespace mp3test;

namespace {

// Frames of a stream and whether each codes M/S (mode extension bit 1).
std::vector<int> ms_flags(const std::vector<uint8_t>& mp3, std::string* err) {
  std::vector<int> flags;
  size_t pos = 0;
  for (const FrameInfo& f : parse_stream(mp3, err)) {
    flags.push_back(f.mode == 1 ? (mp3[pos + 3] >> 5) & 1 : 0);
    pos += static_cast<size_t>(f.bytes);
  }
  return flags;
}

// Left: a common noise plus its own; right: a times its own noise plus a little of the common
// one. Around a = 0.95 and a = 1.9 the M/S and L/R products of stationary granules lie close
// together, so a plain comparison flips the choice from frame to frame.
std::vector<float> correlated_noise(double a, int rate, double seconds, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 0.1);
  std::vector<float> pcm(2 * static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double s = nd(gen), l = nd(gen), r = nd(gen);
    pcm[2 * i] = static_cast<float>(s + l);
    pcm[2 * i + 1] = static_cast<float>(a * (r + 0.3 * s));
  }
  return pcm;
}

// Encodes a stereo signal with CRCs; the stream keeps the signal's rate.
void encode_stereo(const std::vector<float>& pcm, int rate, int bitrate, std::vector<uint8_t>* mp3, int core = 0) {
  EncodeOptions o;
  o.rate = rate;
  o.bitrate = bitrate;
  o.crc = 1;
  o.core = core;
  int out_rate = 0;
  ASSERT_TRUE(encode(pcm, o, mp3, &out_rate));
  ASSERT_EQ(out_rate, rate);
}

TEST(StereoStream, MsChoiceNearTheThresholdRarelySwitches) {
  int near_threshold = 0;
  for (double a : {0.93, 0.95, 0.97, 0.99, 1.85, 1.9, 2.1}) {
    SCOPED_TRACE(a);
    std::vector<uint8_t> mp3;
    ASSERT_NO_FATAL_FAILURE(encode_stereo(correlated_noise(a, 44100, 3.0, 5), 44100, 128000, &mp3));
    std::string err;
    std::vector<int> f = ms_flags(mp3, &err);
    ASSERT_EQ(err, "");
    int on = 0, switches = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      on += f[i];
      if (i && f[i] != f[i - 1]) ++switches;
    }
    // Without hysteresis these streams switch 15 to 60 times in 118 frames.
    EXPECT_LE(switches, 6) << on << " of " << f.size() << " frames M/S";
    if (on > static_cast<int>(f.size()) / 5 && on < static_cast<int>(f.size()) * 4 / 5) ++near_threshold;
    if (a == 0.97 && peers_available()) {
      std::vector<int16_t> d1, d2;
      std::string log;
      ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d1, &log)) << log;
      ASSERT_TRUE(decode_mpg123(mp3, 2, &d2, &log)) << log;
      ASSERT_FALSE(d1.empty());
      EXPECT_GT(agreement_db(d1, d2), 60.0);
    }
  }
  // The signals really sit at the threshold: some streams mix M/S and L/R frames.
  EXPECT_GE(near_threshold, 2);
}

// Whether the frame at pos codes intensity stereo (joint stereo, mode extension bit 0).
bool intensity_flag(const std::vector<uint8_t>& mp3, size_t pos, const FrameInfo& f) {
  return f.mode == 1 && ((mp3[pos + 3] >> 4) & 1);
}

// How many frames of a parsed stream code intensity stereo.
int intensity_frames(const std::vector<uint8_t>& mp3, const std::vector<FrameInfo>& frames) {
  int n = 0;
  size_t pos = 0;
  for (const FrameInfo& f : frames) {
    n += intensity_flag(mp3, pos, f);
    pos += static_cast<size_t>(f.bytes);
  }
  return n;
}

// Block types of every granule and channel of an MPEG-1 two-channel stream, read from the side
// information, with each frame's intensity flag (mode extension bit 0).
struct FrameStereo {
  bool intensity;
  int block_type[2][2];
};
std::vector<FrameStereo> mpeg1_stereo_frames(const std::vector<uint8_t>& mp3, std::string* err) {
  std::vector<FrameStereo> out;
  size_t pos = 0;
  for (const FrameInfo& f : parse_stream(mp3, err)) {
    const uint8_t* p = mp3.data() + pos + 4 + (f.protection ? 2 : 0);
    size_t bit = 0;
    auto get = [&](int n) {
      unsigned v = 0;
      for (int k = 0; k < n; ++k, ++bit) v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
      return v;
    };
    FrameStereo s{intensity_flag(mp3, pos, f), {{0, 0}, {0, 0}}};
    get(9 + 3 + 8);  // main_data_begin, private bits, scfsi
    for (int gr = 0; gr < 2; ++gr)
      for (int ch = 0; ch < 2; ++ch) {
        get(12 + 9 + 8 + 4);
        if (get(1)) {
          s.block_type[gr][ch] = static_cast<int>(get(2));
          get(1 + 5 + 5 + 9);  // mixed flag, two table selects, three subblock gains
        } else {
          get(15 + 4 + 3);
        }
        get(3);
      }
    out.push_back(s);
    pos += static_cast<size_t>(f.bytes);
  }
  return out;
}

// Intensity stereo in short granules: a tone mix struck by clicks that force short blocks. Frames
// with short granules code intensity stereo, both decoders agree, and the tones keep their sides
// and their partial panning.
TEST(StereoStream, ShortGranulesKeepTheirPanning) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  const int rate = 32000;
  std::mt19937 gen(9);
  std::normal_distribution<double> nd(0.0, 0.02);
  std::vector<float> pcm(2 * static_cast<size_t>(rate) * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i) / rate, noise = nd(gen);
    // A click every 1600 samples, decaying over a few milliseconds, equally in both channels;
    // loud enough against the tones for the detector's high-pass (a click's block must carry
    // four times the energy of the block before it).
    const size_t since = i % 1600;
    const double click = since < 192 ? 0.7 * std::exp(-static_cast<double>(since) / 48.0) * (since % 2 ? -1 : 1) : 0.0;
    pcm[2 * i] =
        static_cast<float>(0.12 * std::sin(2 * M_PI * 3000 * t) + 0.1 * std::sin(2 * M_PI * 7000 * t) + noise + click);
    pcm[2 * i + 1] =
        static_cast<float>(0.12 * std::sin(2 * M_PI * 5000 * t) + 0.05 * std::sin(2 * M_PI * 7000 * t) + noise + click);
  }
  std::vector<uint8_t> mp3;
  ASSERT_NO_FATAL_FAILURE(encode_stereo(pcm, rate, 80000, &mp3));
  std::string err;
  std::vector<FrameStereo> frames = mpeg1_stereo_frames(mp3, &err);
  ASSERT_EQ(err, "");
  int short_frames = 0, short_intensity = 0;
  for (const FrameStereo& f : frames) {
    const bool shrt = f.block_type[0][0] == 2 || f.block_type[1][0] == 2;
    short_frames += shrt;
    short_intensity += shrt && f.intensity;
  }
  EXPECT_GT(short_frames, 10);
  EXPECT_GT(short_intensity, short_frames / 2);
  std::vector<int16_t> d1, d2;
  std::string log;
  ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d1, &log)) << log;
  ASSERT_TRUE(decode_mpg123(mp3, 2, &d2, &log)) << log;
  EXPECT_GT(agreement_db(d1, d2), 60.0);
  auto db = [](double a, double b) { return 20 * std::log10(a / b); };
  const size_t start = 20000, n = 6400;
  const double l7 = sine_amplitude(d1, 0, 7000, rate, start, n), r7 = sine_amplitude(d1, 1, 7000, rate, start, n);
  EXPECT_NEAR(db(l7, r7), 6.0, 1.5);
  EXPECT_GT(db(sine_amplitude(d1, 0, 3000, rate, start, n), sine_amplitude(d1, 1, 3000, rate, start, n)), 15.0);
  EXPECT_GT(db(sine_amplitude(d1, 1, 5000, rate, start, n), sine_amplitude(d1, 0, 5000, rate, start, n)), 15.0);
}

// The lower sample rates code one granule per frame, so every granule decides M/S afresh: hard
// and partly panned tones keep their sides and their ratio in both decoders.
TEST(StereoStream, LowerRatesKeepThePanning) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  struct Case {
    int rate, bitrate;
    double f_left, f_right, f_both;
  } cases[] = {{22050, 64000, 1500, 2500, 4000}, {24000, 48000, 1000, 3000, 5000}, {16000, 32000, 700, 1900, 3100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    std::mt19937 gen(4);
    std::normal_distribution<double> nd(0.0, 0.01);
    std::vector<float> pcm(2 * static_cast<size_t>(c.rate) * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      const double t = static_cast<double>(i) / c.rate, noise = nd(gen);
      const double both = std::sin(2 * M_PI * c.f_both * t);
      pcm[2 * i] = static_cast<float>(0.25 * std::sin(2 * M_PI * c.f_left * t) + 0.2 * both + noise);
      pcm[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * M_PI * c.f_right * t) + 0.1 * both + noise);
    }
    std::vector<uint8_t> mp3;
    ASSERT_NO_FATAL_FAILURE(encode_stereo(pcm, c.rate, c.bitrate, &mp3));
    std::string err;
    std::vector<FrameInfo> frames = parse_stream(mp3, &err);
    ASSERT_EQ(err, "");
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].version, 0);
    EXPECT_EQ(frames[0].mode, 1);  // joint stereo
    std::vector<int16_t> d1, d2;
    std::string log;
    ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d1, &log)) << log;
    ASSERT_TRUE(decode_mpg123(mp3, 2, &d2, &log)) << log;
    EXPECT_GT(agreement_db(d1, d2), 60.0);
    auto db = [](double a, double b) { return 20 * std::log10(a / b); };
    const size_t start = static_cast<size_t>(c.rate) / 2, n = static_cast<size_t>(c.rate) / 5;
    for (const std::vector<int16_t>* d : {&d1, &d2}) {
      EXPECT_GT(
          db(sine_amplitude(*d, 0, c.f_left, c.rate, start, n), sine_amplitude(*d, 1, c.f_left, c.rate, start, n)),
          20.0);
      EXPECT_GT(
          db(sine_amplitude(*d, 1, c.f_right, c.rate, start, n), sine_amplitude(*d, 0, c.f_right, c.rate, start, n)),
          20.0);
      EXPECT_NEAR(
          db(sine_amplitude(*d, 0, c.f_both, c.rate, start, n), sine_amplitude(*d, 1, c.f_both, c.rate, start, n)), 6.0,
          1.0);
    }
  }
}

// Decodes several streams with one ffmpeg run (its start-up dominates short decodes), with the
// same strictness as decode_ffmpeg: any message fails the whole run.
bool decode_ffmpeg_all(const std::vector<std::vector<uint8_t>>& streams, std::vector<std::vector<int16_t>>* pcm,
                       std::string* log) {
  const std::string dir = temp_dir();
  std::string cmd = "ffmpeg -nostdin -v error -xerror -err_detect crccheck+bitstream";
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string in = dir + "/in" + std::to_string(i) + ".mp3";
    if (!write_file(in, streams[i])) return false;
    cmd += " -f mp3 -i " + in;
  }
  for (size_t i = 0; i < streams.size(); ++i)
    cmd += " -map " + std::to_string(i) + ":a -f s16le -y " + dir + "/out" + std::to_string(i) + ".raw";
  if (run(cmd, log) != 0 || !log->empty()) return false;
  pcm->clear();
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::vector<uint8_t> raw = read_file(dir + "/out" + std::to_string(i) + ".raw");
    pcm->emplace_back(raw.size() / 2);
    std::memcpy(pcm->back().data(), raw.data(), raw.size() / 2 * 2);
  }
  return true;
}

// Decodes several stereo streams with both peers: ffmpeg in one run, mpg123 one by one.
void decode_with_both(const std::vector<std::vector<uint8_t>>& streams, std::vector<std::vector<int16_t>>* by_ffmpeg,
                      std::vector<std::vector<int16_t>>* by_mpg123) {
  std::string log;
  ASSERT_TRUE(decode_ffmpeg_all(streams, by_ffmpeg, &log)) << log;
  by_mpg123->assign(streams.size(), {});
  for (size_t k = 0; k < streams.size(); ++k)
    ASSERT_TRUE(decode_mpg123(streams[k], 2, &(*by_mpg123)[k], &log)) << "stream " << k << ": " << log;
}

// Intensity stereo at the lower rates: tones hard left, hard right, 6 dB left and centred over
// a faint independent noise in each channel. Most frames code intensity stereo, ffmpeg and
// mpg123 decode the same samples (they read some positions and "no position" values
// differently), and every tone keeps its side and its level difference in both.
TEST(StereoStream, LowerRatesCodeIntensityThatBothDecodersPanAlike) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  struct Case {
    int rate, bitrate;
    bool clicks;  // clicks every 1600 samples force short granules
    int core;     // 0 automatic, 2 the x87 build
  } cases[] = {{22050, 40000, false, 0}, {24000, 40000, false, 0}, {16000, 24000, false, 0}, {11025, 24000, false, 0},
               {12000, 24000, false, 0}, {8000, 16000, false, 0},  {24000, 48000, true, 0},  {16000, 24000, true, 2}};
  std::vector<std::vector<uint8_t>> streams;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bitrate << (c.clicks ? " with clicks" : "")
                                    << (c.core == 2 ? ", x87 build" : ""));
    const double ny = c.rate / 2.0;
    std::mt19937 gen(3);
    std::normal_distribution<double> nd(0.0, 0.01);
    std::vector<float> pcm(2 * static_cast<size_t>(c.rate * 1.2));
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      const double t = static_cast<double>(i) / c.rate;
      auto tone = [t, ny](double f) { return std::sin(2 * M_PI * f * ny * t); };
      const size_t since = i % 1600;
      const double click =
          c.clicks && since < 96 ? 0.5 * std::exp(-static_cast<double>(since) / 24.0) * (since % 2 ? -1 : 1) : 0.0;
      pcm[2 * i] = static_cast<float>(0.25 * tone(0.1) + 0.2 * tone(0.25) + 0.2 * tone(0.33) + nd(gen) + click);
      pcm[2 * i + 1] = static_cast<float>(0.25 * tone(0.17) + 0.1 * tone(0.25) + 0.2 * tone(0.33) + nd(gen) + click);
    }
    std::vector<uint8_t> mp3;
    ASSERT_NO_FATAL_FAILURE(encode_stereo(pcm, c.rate, c.bitrate, &mp3, c.core));
    std::string err;
    const std::vector<FrameInfo> frames = parse_stream(mp3, &err);
    ASSERT_EQ(err, "");
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].version, 0);
    EXPECT_GT(intensity_frames(mp3, frames), static_cast<int>(frames.size()) * 3 / 4);
    streams.push_back(std::move(mp3));
  }
  std::vector<std::vector<int16_t>> by_ffmpeg, by_mpg123;
  ASSERT_NO_FATAL_FAILURE(decode_with_both(streams, &by_ffmpeg, &by_mpg123));
  for (size_t k = 0; k < streams.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bitrate << (c.clicks ? " with clicks" : "")
                                    << (c.core == 2 ? ", x87 build" : ""));
    const std::vector<int16_t>& d1 = by_ffmpeg[k];
    const std::vector<int16_t>& d2 = by_mpg123[k];
    ASSERT_FALSE(d1.empty());
    EXPECT_GT(agreement_db(d1, d2), 60.0);
    const double ny = c.rate / 2.0;
    const size_t start = static_cast<size_t>(c.rate) / 2, n = static_cast<size_t>(c.rate) / 2;
    for (const std::vector<int16_t>* d : {&d1, static_cast<const std::vector<int16_t>*>(&d2)}) {
      auto lr = [&](double f) {
        return 20 * std::log10(sine_amplitude(*d, 0, f * ny, c.rate, start, n) /
                               sine_amplitude(*d, 1, f * ny, c.rate, start, n));
      };
      EXPECT_GT(lr(0.1), 30.0);    // hard left
      EXPECT_LT(lr(0.17), -30.0);  // hard right
      EXPECT_NEAR(lr(0.25), 6.0, 1.0);
      EXPECT_NEAR(lr(0.33), 0.0, 1.0);
    }
  }
}

// Intensity stereo of a moving source: a tone gliding through the spectrum while it pans from side
// to side, over noise whose correlation between the channels drifts and which falls silent for
// a third of a second at a time. Bands, bounds and positions change from granule to granule;
// both decoders still give the same samples. At 24 kHz decoders disagree on where long band 18
// starts, so the bands on either side of that line are coded alike.
TEST(StereoStream, LowerRatesMovingSourcesDecodeAlike) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  struct Case {
    int rate, bitrate;
  } cases[] = {{24000, 48000}, {24000, 64000}, {22050, 40000}, {16000, 32000}, {12000, 24000}, {8000, 16000}};
  std::vector<std::vector<uint8_t>> streams;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bitrate);
    std::mt19937 gen(11);
    std::normal_distribution<double> nd(0.0, 0.05);
    std::vector<float> pcm(2 * static_cast<size_t>(c.rate * 1.5));
    double phase = 0;
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      const double t = static_cast<double>(i) / c.rate;
      const double pan = 0.5 + 0.5 * std::sin(2 * M_PI * 0.3 * t);
      const double f = 300 + (c.rate / 2.0 - 600) * (0.5 + 0.5 * std::sin(2 * M_PI * 0.11 * t));
      phase += 2 * M_PI * f / c.rate;
      const double tone = 0.3 * std::sin(phase);
      const double rho = 0.5 + 0.5 * std::sin(2 * M_PI * 0.2 * t);
      const double env = (i / (static_cast<size_t>(c.rate) / 3)) % 2 ? 0.1 : 1.0;
      const double common = nd(gen), a = nd(gen), b = nd(gen);
      pcm[2 * i] = static_cast<float>(tone * pan + env * (rho * common + (1 - rho) * a));
      pcm[2 * i + 1] = static_cast<float>(tone * (1 - pan) + env * (rho * common + (1 - rho) * b));
    }
    std::vector<uint8_t> mp3;
    ASSERT_NO_FATAL_FAILURE(encode_stereo(pcm, c.rate, c.bitrate, &mp3));
    streams.push_back(std::move(mp3));
  }
  std::vector<std::vector<int16_t>> by_ffmpeg, by_mpg123;
  ASSERT_NO_FATAL_FAILURE(decode_with_both(streams, &by_ffmpeg, &by_mpg123));
  for (size_t k = 0; k < streams.size(); ++k) {
    SCOPED_TRACE(testing::Message() << cases[k].rate << " Hz, " << cases[k].bitrate);
    std::string err;
    const std::vector<FrameInfo> frames = parse_stream(streams[k], &err);
    ASSERT_EQ(err, "");
    EXPECT_GT(intensity_frames(streams[k], frames), static_cast<int>(frames.size()) / 4);
    const std::vector<int16_t>& d1 = by_ffmpeg[k];
    const std::vector<int16_t>& d2 = by_mpg123[k];
    ASSERT_FALSE(d1.empty());
    EXPECT_GT(agreement_db(d1, d2), 60.0);
  }
}

// Stereo-image narrowing enabled in the core's configuration: a wide, bit-starved signal (a tone
// hard left, one hard right, independent noise) is narrowed to the widest attenuation, 15 steps
// of 0.5 dB of the side signal, so the left tone reaches the right channel at
// (1 - w) / (1 + w) with w = 10^(-15/40), -7.8 dB, in both builds and both decoders. Without the
// setting the tones stay apart.
TEST(StereoStream, NarrowingSettingNarrowsAStarvedWideImage) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  const int rate = 24000;
  std::mt19937 gen(6);
  std::normal_distribution<double> nd(0.0, 0.05);
  std::vector<float> pcm(2 * static_cast<size_t>(rate) * 3);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i) / rate;
    pcm[2 * i] = static_cast<float>(32768.0 * (0.3 * std::sin(2 * M_PI * 400 * t) + nd(gen)));
    pcm[2 * i + 1] = static_cast<float>(32768.0 * (0.3 * std::sin(2 * M_PI * 700 * t) + nd(gen)));
  }
  struct Case {
    const vtl::mp3::Layer3Entries* entries;
    int narrowing;
    double crosstalk_db;  // of the left tone in the right channel; 0: below -30 dB
  } cases[] = {{&vtl::mp3::sse2::layer3_entries(), 1, -7.8},
               {&vtl::mp3::x87::layer3_entries(), 1, -7.8},
               {&vtl::mp3::sse2::layer3_entries(), 0, 0}};
  std::vector<std::vector<uint8_t>> streams;
  for (const Case& c : cases) {
    vtl::mp3::Mp3CoreConfig cfg{};
    cfg.sample_rate = rate;
    cfg.bit_rate = 32000;
    cfg.input_channels = cfg.output_channels = 2;
    cfg.joint_stereo = 1;
    cfg.padding_mode = 1;
    cfg.stereo_narrowing = c.narrowing;
    vtl::mp3::Layer3Encoder* e = nullptr;
    ASSERT_EQ(c.entries->init(&e, &cfg), 0);
    std::vector<uint8_t> mp3, out(1 << 16);
    for (size_t g = 0; g + 1152 <= pcm.size(); g += 1152) {
      int n = 0;
      ASSERT_EQ(c.entries->encode(e, pcm.data() + g, 1152, out.data(), static_cast<int>(out.size()), &n, nullptr,
                                  nullptr, nullptr),
                0);
      mp3.insert(mp3.end(), out.begin(), out.begin() + n);
    }
    const int n = c.entries->flush(e, out.data(), static_cast<int>(out.size()));
    if (n > 0) mp3.insert(mp3.end(), out.begin(), out.begin() + n);
    c.entries->free(e);
    streams.push_back(std::move(mp3));
  }
  std::vector<std::vector<int16_t>> by_ffmpeg, by_mpg123;
  ASSERT_NO_FATAL_FAILURE(decode_with_both(streams, &by_ffmpeg, &by_mpg123));
  for (size_t k = 0; k < streams.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(testing::Message() << "case " << k);
    const std::vector<int16_t>& d2 = by_mpg123[k];
    const size_t start = static_cast<size_t>(rate) * 2 - 2000, n = static_cast<size_t>(rate) / 2;
    for (const std::vector<int16_t>* d :
         {static_cast<const std::vector<int16_t>*>(&by_ffmpeg[k]), static_cast<const std::vector<int16_t>*>(&d2)}) {
      ASSERT_GT(d->size(), 2 * (start + n));
      const double x =
          20 * std::log10(sine_amplitude(*d, 1, 400, rate, start, n) / sine_amplitude(*d, 0, 400, rate, start, n));
      if (c.crosstalk_db != 0) {
        EXPECT_NEAR(x, c.crosstalk_db, 1.0);
      } else {
        EXPECT_LT(x, -30.0);
      }
    }
  }
}

}  // namespace
