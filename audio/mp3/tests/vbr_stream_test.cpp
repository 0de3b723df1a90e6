// Variable bit rate: the set-up's checks, streams checked by real decoders (ffmpeg, mpg123) and
// an independent frame parser, frame sizes that follow the content, the average rate, the
// caller's output buffer and identical bytes from both thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mp3core.h"
#include "mp3enc_api.h"
#include "mp3_testing/peer.h"
#include "tuning_encode.h"

using namespace vtl::mp3;
using namespace mp3test;

namespace {

// Stereo or mono music-like signal: decaying harmonic notes, a bass line and drum bursts.
std::vector<float> music(int rate, int channels, double seconds, unsigned seed = 2024) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * channels);
  const double notes[] = {220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0, 440.0};
  double hp_prev = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const int bar = static_cast<int>(t / 0.5);
    const double env = std::exp(-3.0 * (t - bar * 0.5));
    double s = 0;
    for (int k = 0; k < 3; ++k) {
      const double f = notes[(bar * 3 + k * 2) % 8] * (k == 2 ? 2 : 1);
      for (int h = 1; h <= 6; ++h) s += env * 0.08 / h * std::sin(2 * M_PI * f * h * t + h);
    }
    const double w = nd(gen);
    const double drum = 0.15 * std::exp(-40.0 * std::fmod(t, 0.25)) * (w - hp_prev);
    hp_prev = w;
    const double bass = 0.2 * std::sin(2 * M_PI * 55.0 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * t));
    v[i * channels] = static_cast<float>(0.8 * s + drum + bass);
    if (channels == 2) v[i * channels + 1] = static_cast<float>(0.6 * s + 0.7 * drum + bass);
  }
  return v;
}

// Silence, then loud independent white noise in every channel, each part `seconds` long.
std::vector<float> silence_then_noise(int rate, int channels, double seconds) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  const size_t n = static_cast<size_t>(rate * seconds) * channels;
  std::vector<float> v(2 * n, 0.0f);
  for (size_t i = n; i < 2 * n; ++i) v[i] = d(gen);
  return v;
}

// Quality-driven VBR unless a test says otherwise.
EncodeOptions vbr_options() {
  EncodeOptions o;
  o.vbr = 1;
  o.quality = 60;
  return o;
}

// Whether the frames of a stream use more than one bit-rate index.
bool frame_sizes_vary(const std::vector<FrameInfo>& frames) {
  int lo = 99, hi = 0;
  for (const FrameInfo& f : frames) {
    lo = std::min(lo, f.bitrate_index);
    hi = std::max(hi, f.bitrate_index);
  }
  return lo < hi;
}

Mp3CoreConfig core_config(int rate, int channels) {
  Mp3CoreConfig c{};
  c.sample_rate = rate;
  c.input_channels = c.output_channels = channels;
  c.joint_stereo = channels == 2 ? 1 : 0;
  c.padding_mode = 1;
  c.vbr = 1;
  return c;
}

}  // namespace

TEST(Mp3Vbr, SetUpChecks) {
  struct Case {
    const char* what;
    int quality, average, long_lookahead, bit_rate;
    bool ok;
  } cases[] = {
      {"quality alone, no bit rate", 60, 0, 0, 0, true},
      {"lowest quality", 0, 0, 0, 0, true},
      {"highest quality", 100, 0, 0, 0, true},
      {"quality above 100", 101, 0, 0, 0, false},
      {"negative quality", -1, 0, 0, 0, false},
      {"average rate with the long look-ahead", 0, 128000, 1, 0, true},
      {"average rate without the long look-ahead", 0, 128000, 0, 0, false},
      {"long look-ahead with an average of 320000", 0, 320000, 1, 0, false},
      {"a constant rate outside the range does not matter in VBR", 50, 0, 0, 1000, true},
  };
  for (const Layer3Entries* entries : {&sse2::layer3_entries(), &x87::layer3_entries()})
    for (const Case& k : cases) {
      Mp3CoreConfig c = core_config(44100, 2);
      c.vbr_quality = k.quality;
      c.average_bit_rate = k.average;
      c.long_lookahead = k.long_lookahead;
      c.bit_rate = k.bit_rate;
      Layer3Encoder* e = reinterpret_cast<Layer3Encoder*>(&c);  // must be replaced or cleared
      EXPECT_EQ(entries->init(&e, &c) == 0, k.ok) << k.what;
      EXPECT_EQ(e != nullptr, k.ok) << k.what;
      if (e) {
        Mp3CoreInfo info{};
        entries->get_info(e, &info);
        EXPECT_GT(info.max_output_bytes, 0);
        entries->free(e);
      }
    }

  Mp3EncHandle* h = nullptr;
  ASSERT_EQ(Mp3EncOpen(&h, 44100, 128000, 2, 0), 0);
  EXPECT_EQ(Mp3EncSetVbr(nullptr, 50, 0), 1);
  EXPECT_EQ(Mp3EncSetVbr(h, 101, 0), 1);
  EXPECT_EQ(Mp3EncSetVbr(h, 50, -1), 1);
  EXPECT_EQ(Mp3EncSetVbr(h, 50, 0), 0);
  int per = 0;
  EXPECT_EQ(Mp3EncInit(h, &per), 0);
  EXPECT_EQ(Mp3EncClose(h), 0);
}

// The bound on one call's output covers the largest frame at the top index.
TEST(Mp3Vbr, MaxOutputBytesCoversTheLargestFrame) {
  struct Case {
    int rate, channels, top_frame_bytes;
  } cases[] = {
      {44100, 2, 1044},  // 320 kbit/s
      {48000, 1, 960},
      {22050, 1, 522},  // 160 kbit/s MPEG-2
      {8000, 1, 576},   // 64 kbit/s MPEG-2.5, top index 8
  };
  for (const Case& k : cases) {
    Mp3CoreConfig c = core_config(k.rate, k.channels);
    c.vbr_quality = 50;
    Layer3Encoder* e = nullptr;
    ASSERT_EQ(x87::layer3_entries().init(&e, &c), 0) << k.rate;
    Mp3CoreInfo info{};
    x87::layer3_entries().get_info(e, &info);
    EXPECT_GE(info.max_output_bytes, 2 * k.top_frame_bytes) << k.rate;
    x87::layer3_entries().free(e);
  }
}

// Every stream decodes cleanly with both peers, parses with consistent reservoirs, and its
// frame sizes follow the content: the silent half takes small frames, the noise half large.
TEST(Mp3Vbr, StreamsDecodeAndFollowTheContent) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  struct Case {
    int rate, channels, bitrate, quality, average, core;
  } cases[] = {
      {44100, 2, 128000, 60, 0, 1}, {44100, 2, 128000, 0, 0, 2},      {44100, 2, 128000, 100, 0, 1},
      {48000, 1, 64000, 40, 0, 2},  {44100, 2, 128000, 0, 128000, 1}, {32000, 2, 96000, 0, 96000, 2},
      {22050, 1, 48000, 50, 0, 1},  {16000, 2, 48000, 70, 0, 2},      {8000, 1, 8000, 30, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch, quality " << k.quality << ", average "
                                    << k.average << ", core " << k.core);
    EncodeOptions o = vbr_options();
    o.rate = k.rate;
    o.channels = k.channels;
    o.bitrate = k.bitrate;
    o.quality = k.quality;
    o.average = k.average;
    o.core = k.core;
    const double part = 1.5;
    EncodeResult r = encode_stream(silence_then_noise(k.rate, k.channels, part), o);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.info.nSampleRate, k.rate);
    std::string err;
    std::vector<FrameInfo> frames = parse_stream(r.mp3, &err);
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_FALSE(frames.empty());
    std::string log;
    std::vector<int16_t> pcm;
    EXPECT_TRUE(peers_decode(r.mp3, k.channels, &pcm, &log)) << log;
    const size_t expect = static_cast<size_t>(2 * part * k.rate) * k.channels;
    EXPECT_GE(pcm.size(), expect);

    // Frames well inside each half, past the encoder's delay.
    const int spf = frames.front().samples;
    const size_t per_part = static_cast<size_t>(part * k.rate / spf);
    const size_t skip = 2 + 1201 / spf;
    int silent_max = 0;
    double noise_mean = 0, noise_frames = 0;
    for (size_t i = skip; i + skip < per_part; ++i) silent_max = std::max(silent_max, frames[i].bitrate_index);
    for (size_t i = per_part + skip; i + skip < 2 * per_part && i < frames.size(); ++i) {
      noise_mean += frames[i].bitrate_index;
      ++noise_frames;
    }
    ASSERT_GT(noise_frames, 0);
    noise_mean /= noise_frames;
    EXPECT_LE(silent_max, 1);
    // MPEG-2.5 spans 8 to 64 kbit/s, and a granule there lasts 72 ms: noise still needs
    // at least the next index up.
    EXPECT_GE(noise_mean, silent_max + (k.rate < 16000 ? 1.0 : 3.0));
  }
}

// Without an average rate a higher quality spends more bits on the same music.
TEST(Mp3Vbr, QualityRaisesTheRate) {
  const std::vector<float> pcm = music(44100, 2, 4.0);
  double last = 0;
  for (int q : {0, 40, 80, 100}) {
    EncodeOptions o = vbr_options();
    o.quality = q;
    EncodeResult r = encode_stream(pcm, o);
    ASSERT_TRUE(r.ok) << r.error;
    std::string err;
    const double rate = mean_bit_rate(parse_stream(r.mp3, &err));
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_GT(rate, last * 1.02) << "quality " << q;
    last = rate;
  }
}

// With an average rate, 20 s of music come out within 10% of it, and decode cleanly.
TEST(Mp3Vbr, AverageRateIsHeld) {
  struct Case {
    int rate, channels, average;
  } cases[] = {
      {44100, 2, 128000},
      {44100, 2, 192000},
      {44100, 1, 64000},
      {22050, 2, 64000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch, " << k.average << " bit/s");
    EncodeOptions o = vbr_options();
    o.rate = k.rate;
    o.channels = k.channels;
    o.bitrate = k.average;
    o.average = k.average;
    o.call_values = 9000;
    EncodeResult r = encode_stream(music(k.rate, k.channels, 20.0, 11), o);
    ASSERT_TRUE(r.ok) << r.error;
    std::string err;
    std::vector<FrameInfo> frames = parse_stream(r.mp3, &err);
    ASSERT_TRUE(err.empty()) << err;
    const double rate = mean_bit_rate(frames);
    EXPECT_NEAR(rate, k.average, 0.1 * k.average);
    EXPECT_TRUE(frame_sizes_vary(frames)) << "the frame size never changed";
    if (peers_available() && k.channels == 2 && k.rate == 44100 && k.average == 128000) {
      std::string log;
      EXPECT_TRUE(ffmpeg_silent(r.mp3, &log)) << log;
    }
  }
}

// Offered exactly max_output_bytes, with calls carrying several frames of input at once,
// nothing lands beyond the buffer and the stream is the same as with a roomy buffer.
TEST(Mp3Vbr, OutputStaysWithinTheCallersBuffer) {
  const std::vector<float> pcm = silence_then_noise(44100, 2, 1.0);
  EncodeOptions tight = vbr_options();
  tight.quality = 100;
  tight.capacity = 0;
  tight.call_values = 2304 * 6;
  EncodeResult a = encode_stream(pcm, tight);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_LE(a.largest_call, a.info.maxOutputBytes);
  std::string err;
  const std::vector<FrameInfo> frames = parse_stream(a.mp3, &err);
  EXPECT_TRUE(err.empty()) << err;
  // Two seconds at 44100 Hz plus the delay and the final padding.
  EXPECT_GE(frames.size(), 77u);
  EncodeOptions roomy = tight;
  roomy.capacity = 1 << 20;
  EncodeResult b = encode_stream(pcm, roomy);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(a.mp3, b.mp3);
}

// The frame-size choice and the statistics are taken on the encode side of the pipeline, so
// one and two threads give the same bytes.
TEST(Mp3Vbr, OneAndTwoThreadsGiveTheSameBytes) {
  const std::vector<float> pcm = music(44100, 2, 3.0);
  for (int average : {0, 128000}) {
    EncodeOptions o = vbr_options();
    o.core = 1;
    o.average = average;
    o.quality = 70;
    o.threads = 1;
    EncodeResult one = encode_stream(pcm, o);
    o.threads = 2;
    EncodeResult two = encode_stream(pcm, o);
    ASSERT_TRUE(one.ok && two.ok);
    EXPECT_EQ(one.mp3, two.mp3) << "average " << average;
  }
}

// The tool's VBR options: an average rate gives a stream of varying frame sizes near that
// rate; a quality out of range or a missing rate is refused with the usage status.
TEST(Mp3VbrTool, AverageRateAndQualityOptions) {
  const ToolFiles files("vbr_tool", music(44100, 2, 6.0, 5), 44100, 2);
  ASSERT_EQ(files.error, "");
  std::string log;
  ASSERT_EQ(run(files.command("--abr 112"), &log), 0) << log;
  std::string err;
  std::vector<FrameInfo> frames = parse_stream(read_file(files.out), &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_FALSE(frames.empty());
  EXPECT_NEAR(mean_bit_rate(frames), 112000, 0.15 * 112000);
  EXPECT_TRUE(frame_sizes_vary(frames));
  ASSERT_EQ(run(files.command("--vbr-quality 90"), &log), 0) << log;
  EXPECT_TRUE(parse_stream(read_file(files.out), &err).size() > 0 && err.empty()) << err;
  struct Bad {
    const char* args;
  } bad[] = {{"--vbr-quality 101"}, {"--vbr-quality -1"}, {"--abr 0"}, {"--abr"}};
  for (const Bad& b : bad) EXPECT_EQ(run(files.command(b.args), &log), 2) << b.args;
}
