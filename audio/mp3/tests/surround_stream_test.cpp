// Six-channel input through the library's interface: the stereo downmix decodes cleanly with
// ffmpeg and mpg123 at the mixing matrix's levels, and every frame carries a surround packet
// that an independent reader finds behind the frame's main data and decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "mp3enc_api.h"
#include "mp3_testing/peer.h"
#include "surround_reader.h"

using namespace vtl::mp3;
using mp3test::peers_available;

namespace {

// Amplitude (full scale 1.0) of a tone in one channel of decoded 16-bit audio, Hann-windowed.
double tone_amplitude(const std::vector<int16_t>& y, int channels, int ch, double freq, int rate, size_t start,
                      size_t n) {
  std::complex<double> acc = 0;
  double wsum = 0;
  for (size_t t = 0; t < n; ++t) {
    const size_t i = (start + t) * static_cast<size_t>(channels) + static_cast<size_t>(ch);
    if (i >= y.size()) break;
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(t) / static_cast<double>(n));
    acc += w * (y[i] / 32768.0) * std::polar(1.0, -2 * M_PI * freq * static_cast<double>(t) / rate);
    wsum += w;
  }
  return 2 * std::abs(acc) / wsum;
}

std::vector<float> tones(int rate, double seconds, const double freq[6], float amp) {
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * 6);
  for (size_t t = 0; t < n; ++t)
    for (int ch = 0; ch < 6; ++ch)
      v[t * 6 + static_cast<size_t>(ch)] = amp * static_cast<float>(std::sin(2 * M_PI * freq[ch] * t / rate));
  return v;
}

}  // namespace

TEST(Mp3SurroundStream, SixChannelsOpenWithTheSurroundDelay) {
  struct Case {
    int inRate, bitRate, outRate;
    bool converted;
    int converterDelay;  // the rate converter's filter centre, in output samples
  } cases[] = {{44100, 128000, 44100, false, 0}, {48000, 192000, 48000, false, 0}, {32000, 320000, 48000, true, 42}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.inRate);
    Mp3EncHandle* h = nullptr;
    ASSERT_EQ(Mp3EncOpen(&h, k.inRate, k.bitRate, 6, 0), 0);
    int per = 0;
    ASSERT_EQ(Mp3EncInit(h, &per), 0);
    const Mp3EncInfo info = Mp3EncGetInfo(h);
    EXPECT_EQ(info.nSampleRate, k.outRate);
    EXPECT_EQ(info.inputChannels, 6);
    EXPECT_EQ(info.codedChannels, 2);
    // Core delay, plus the surround coder's 3 slots, half a transform and one slot.
    EXPECT_EQ(info.delay, 1201 + 2816 + k.converterDelay);
    if (!k.converted) {
      EXPECT_EQ(per, 6 * 1152);
    }
    EXPECT_EQ(Mp3EncClose(h), 0);
  }
  Mp3EncHandle* h = reinterpret_cast<Mp3EncHandle*>(0x1);
  EXPECT_EQ(Mp3EncOpen(&h, 44100, 127999, 6, 0), 2);
  EXPECT_EQ(h, nullptr);
}

TEST(Mp3SurroundStream, DownmixDecodesCleanlyAtTheMatrixLevels) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  // One tone per channel, L R C LFE Ls Rs, each in its own part of the spectrum.
  const double freq[6] = {1000, 1500, 2500, 60, 3500, 5000};
  const float amp = 0.2f;
  const double gain[2][6] = {{0.63, 0, 0.44, 0.44, 0.63, 0}, {0, 0.63, 0.44, 0.44, 0, 0.63}};
  struct Case {
    int inRate, bitRate, rate;
  } cases[] = {{44100, 192000, 44100}, {48000, 128000, 48000}, {32000, 320000, 48000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.inRate);
    mp3test::EncodeOptions o;
    o.rate = k.inRate;
    o.channels = 6;
    o.bitrate = k.bitRate;
    o.call_values = 6 * 1000;  // not a whole frame: the library gathers its chunks
    std::vector<uint8_t> mp3;
    int outRate = 0;
    ASSERT_TRUE(mp3test::encode(tones(k.inRate, 3.0, freq, amp), o, &mp3, &outRate));
    EXPECT_EQ(outRate, k.rate);
    std::string err;
    const auto frames = mp3test::parse_stream(mp3, &err);
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].bitrate, k.bitRate);
    EXPECT_EQ(frames[0].mode, 1);  // joint stereo downmix
    std::vector<int16_t> ff, mg;
    std::string log;
    ASSERT_TRUE(mp3test::decode_ffmpeg(mp3, 2, &ff, &log)) << log;
    ASSERT_TRUE(mp3test::decode_mpg123(mp3, 2, &mg, &log)) << log;
    ASSERT_GT(ff.size(), static_cast<size_t>(k.rate) * 2 * 2);
    for (const auto* d : {&ff, &mg}) {
      for (int o = 0; o < 2; ++o)
        for (int ch = 0; ch < 6; ++ch) {
          const double a = tone_amplitude(*d, 2, o, freq[ch], k.rate, static_cast<size_t>(k.rate), 65536);
          SCOPED_TRACE("output " + std::to_string(o) + " channel " + std::to_string(ch));
          if (gain[o][ch] > 0) {
            EXPECT_NEAR(20 * std::log10(a / (amp * gain[o][ch])), 0.0, 1.0);
          } else {
            EXPECT_LT(20 * std::log10(a / amp + 1e-12), -40.0);
          }
        }
    }
  }
}

TEST(Mp3SurroundStream, EveryFrameCarriesAPacketBehindItsMainData) {
  // One noise source with a gain per channel: R -6 dB, C -12 dB, LFE and Ls 0 dB, Rs +6 dB
  // against L, coherence 1 in both side pairs.
  const float gains[6] = {1, 0.5f, 0.25f, 1, 1, 2};
  const int wantFine[5] = {6, 4, 8, 8, 10};
  struct Case {
    int rate, bitRate, crc;
  } cases[] = {{44100, 128000, 0}, {48000, 320000, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rate);
    std::mt19937 rng(21);
    std::normal_distribution<float> n(0.0f, 0.08f);
    const size_t samples = static_cast<size_t>(k.rate) * 2;
    std::vector<float> pcm(samples * 6);
    for (size_t t = 0; t < samples; ++t) {
      const float v = n(rng);
      for (int ch = 0; ch < 6; ++ch) pcm[t * 6 + static_cast<size_t>(ch)] = v * gains[ch];
    }
    mp3test::EncodeOptions o;
    o.rate = k.rate;
    o.channels = 6;
    o.bitrate = k.bitRate;
    o.crc = k.crc;
    std::vector<uint8_t> mp3;
    ASSERT_TRUE(mp3test::encode(pcm, o, &mp3));
    std::vector<std::vector<uint8_t>> regions;
    std::string err;
    ASSERT_TRUE(surroundtest::ancillary_regions(mp3, &regions, &err)) << err;
    ASSERT_GT(regions.size(), 60u);
    if (peers_available()) {
      std::vector<int16_t> d;
      std::string log;
      EXPECT_TRUE(mp3test::decode_ffmpeg(mp3, 2, &d, &log)) << log;
    }
    int checked = 0;
    size_t tail = regions.size();  // first frame without a packet
    for (size_t f = 0; f < regions.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const std::vector<uint8_t>& r = regions[f];
      size_t i = 0;
      while (i < r.size() && r[i] == 0) ++i;  // the frame's zero stuffing
      // Only the core's own drain after the flush goes out without parameters.
      if (i == r.size() && tail == regions.size()) tail = f;
      if (tail < regions.size()) {
        EXPECT_EQ(i, r.size()) << "a packet after the drain began";
        continue;
      }
      std::vector<uint8_t> payload;
      const int len = surroundtest::parse_packet(r.data() + i, r.size() - i, &payload, &err);
      ASSERT_GT(len, 0) << err;
      EXPECT_EQ(i + static_cast<size_t>(len), r.size()) << "the packet ends where the next main data begins";
      EXPECT_LE(len, 89);
      surroundtest::Payload p;
      ASSERT_TRUE(surroundtest::parse_payload(payload, 20, &p, &err)) << err;
      // Frames carry the parameters three slots late; past the start and before the zeros of
      // the flush, every slot shows the source's levels.
      if (f < 3 || (f + 8) * 1152 > samples / 1152 * 1152) continue;
      for (int t = 0; t < 2; ++t) {
        for (int s = 0; s < 5; ++s)
          for (int b = 0; b < (s == 2 ? 1 : 20); ++b)
            ASSERT_EQ(p.slot[t].cld[s][b], wantFine[s]) << "slot " << t << " set " << s << " band " << b;
        for (int b = 0; b < 20; ++b) ASSERT_EQ(p.slot[t].icc[b], 7) << "band " << b;
        for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(p.slot[t].active[ch], 1);
      }
      ++checked;
    }
    EXPECT_GT(checked, 50);
    EXPECT_LE(regions.size() - tail, 3u);
  }
}

TEST(Mp3SurroundStream, UnrelatedLoudChannelsNeverFailTheEncode) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  // Independent noise per channel with levels and spectral tilts that jump every frame: the
  // costliest parameters there are. Every call must succeed and every packet fit its frame.
  const int rate = 44100;
  const size_t samples = static_cast<size_t>(rate) * 3 / 2;
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> pcm(samples * 6);
  float g[6] = {}, tilt[6] = {}, state[6] = {};
  for (size_t t = 0; t < samples; ++t) {
    if (t % 1152 == 0)
      for (int ch = 0; ch < 6; ++ch) {
        g[ch] = 0.3f * std::pow(10.0f, -2.5f * u(rng));
        tilt[ch] = 0.98f * u(rng);
      }
    for (int ch = 0; ch < 6; ++ch) {
      state[ch] = tilt[ch] * state[ch] + (1 - tilt[ch]) * n(rng);
      pcm[t * 6 + static_cast<size_t>(ch)] = std::max(-1.0f, std::min(1.0f, g[ch] * 3 * state[ch]));
    }
  }
  mp3test::EncodeOptions o;
  o.rate = rate;
  o.channels = 6;
  o.bitrate = 128000;
  std::vector<uint8_t> mp3;
  ASSERT_TRUE(mp3test::encode(pcm, o, &mp3));
  std::vector<std::vector<uint8_t>> regions;
  std::string err;
  ASSERT_TRUE(surroundtest::ancillary_regions(mp3, &regions, &err)) << err;
  int packets = 0;
  for (const auto& r : regions) {
    size_t i = 0;
    while (i < r.size() && r[i] == 0) ++i;
    if (i == r.size()) continue;
    std::vector<uint8_t> payload;
    ASSERT_EQ(static_cast<size_t>(surroundtest::parse_packet(r.data() + i, r.size() - i, &payload, &err)), r.size() - i)
        << err;
    surroundtest::Payload p;
    ASSERT_TRUE(surroundtest::parse_payload(payload, 20, &p, &err)) << err;
    ++packets;
  }
  EXPECT_GT(packets, 50);
  std::vector<int16_t> d;
  std::string log;
  EXPECT_TRUE(mp3test::decode_ffmpeg(mp3, 2, &d, &log)) << log;
}

TEST(Mp3SurroundStream, DecodedDownmixLagsTheInputByTheCoreAndWindowDelays) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  // Low-passed noise in L only (inside the coded bandwidth): the decoded left channel is 0.63 L,
  // 1201 (core) + 975 (the coder's window
  // overlap and its pad to whole slots) samples late. The reported delay is larger: it also
  // covers the spatial decoder's own transform.
  const int rate = 44100;
  const size_t samples = static_cast<size_t>(rate) * 2;
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> pcm(samples * 6, 0.0f), left(samples), raw(samples);
  for (size_t t = 0; t < samples; ++t) {
    raw[t] = n(rng);
    float acc = 0;
    for (size_t k = 0; k < 8 && k <= t; ++k) acc += raw[t - k];
    pcm[t * 6] = left[t] = acc * 0.35f;
  }
  mp3test::EncodeOptions o;
  o.channels = 6;
  o.bitrate = 192000;
  std::vector<uint8_t> mp3;
  ASSERT_TRUE(mp3test::encode(pcm, o, &mp3));
  std::vector<int16_t> d;
  std::string log;
  ASSERT_TRUE(mp3test::decode_ffmpeg(mp3, 2, &d, &log)) << log;
  int bestLag = 0;
  double best = -1, bestGain = 0;
  for (int lag = 2000; lag <= 2400; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t t = 8192; t + static_cast<size_t>(lag) < d.size() / 2 && t < samples - 4096; ++t) {
      const double x = left[t], y = d[(t + static_cast<size_t>(lag)) * 2] / 32768.0;
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double c = xy / std::sqrt(xx * yy + 1e-30);
    if (c > best) {
      best = c;
      bestLag = lag;
      bestGain = xy / xx;
    }
  }
  EXPECT_EQ(bestLag, 1201 + 975);
  EXPECT_GT(best, 0.95);
  EXPECT_NEAR(bestGain, 0.63, 0.05);
}
