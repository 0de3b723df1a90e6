// Dual-channel streams: each channel spends its own half of the bit budget, whatever the other
// one needs, and both peer decoders take the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mp3core.h"
#include "mp3_testing/peer.h"

using namespace mp3test;

namespace {

struct ChannelBits {
  double bits[2] = {0, 0};  // part2_3 lengths of each channel over the stream
  double main_bits = 0;     // the frames' bits less header and side information
  int mode = -1;            // the first frame's channel mode
  std::string error;
};

// Reads each MPEG-1 stereo frame's side information: per granule and channel a 59-bit block
// that starts with the 12-bit part2_3_length.
ChannelBits channel_bits(const std::vector<uint8_t>& mp3) {
  ChannelBits r;
  const std::vector<FrameInfo> frames = parse_stream(mp3, &r.error);
  size_t pos = 0;
  for (const FrameInfo& f : frames) {
    if (f.version != 0 || f.mode == 3) {
      r.error = "not an MPEG-1 stereo frame";
      break;
    }
    if (r.mode < 0) r.mode = f.mode;
    size_t bit = (pos + 4 + (f.protection ? 2 : 0)) * 8 + 9 + 3 + 8;
    auto read = [&](int n) {
      int v = 0;
      for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((mp3[bit / 8] >> (7 - bit % 8)) & 1);
      return v;
    };
    for (int g = 0; g < 2; ++g)
      for (int c = 0; c < 2; ++c) {
        r.bits[c] += read(12);
        bit += 59 - 12;
      }
    r.main_bits += f.bytes * 8.0 - 32 - (f.protection ? 16 : 0) - 256;
    pos += static_cast<size_t>(f.bytes);
  }
  return r;
}

// Left: loud noise with tones, far more than half of 128 kbit/s can hold; right: a soft tone.
std::vector<float> lopsided(int rate, double seconds) {
  std::mt19937 gen(11);
  std::normal_distribution<double> nd(0.0, 0.2);
  std::vector<float> pcm(2 * static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i) / rate;
    pcm[2 * i] = static_cast<float>(nd(gen) + 0.2 * std::sin(2 * M_PI * 3000 * t));
    pcm[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * M_PI * 440 * t));
  }
  return pcm;
}

std::vector<uint8_t> encode_core(const std::vector<float>& pcm, bool dual, int crc) {
  const vtl::mp3::Layer3Entries& core = vtl::mp3::sse2::layer3_entries();
  vtl::mp3::Mp3CoreConfig cfg{};
  cfg.sample_rate = 44100;
  cfg.bit_rate = 128000;
  cfg.input_channels = cfg.output_channels = 2;
  cfg.bandwidth = 16000;
  cfg.joint_stereo = 0;
  cfg.independent_stereo = 1;
  cfg.dual_channel = dual ? 1 : 0;
  cfg.padding_mode = 1;
  cfg.crc = crc;
  vtl::mp3::Layer3Encoder* e = nullptr;
  std::vector<uint8_t> mp3, out(1 << 16);
  if (core.init(&e, &cfg) != 0) return mp3;
  std::vector<float> granule(1152);
  for (size_t g = 0; g + 1152 <= pcm.size(); g += 1152) {
    for (int i = 0; i < 1152; ++i) granule[i] = 32768.0f * pcm[g + i];
    int n = 0;
    if (core.encode(e, granule.data(), 1152, out.data(), static_cast<int>(out.size()), &n, nullptr, nullptr, nullptr) !=
        0)
      break;
    mp3.insert(mp3.end(), out.begin(), out.begin() + n);
  }
  const int n = core.flush(e, out.data(), static_cast<int>(out.size()));
  if (n > 0) mp3.insert(mp3.end(), out.begin(), out.begin() + n);
  core.free(e);
  return mp3;
}

// A stereo stream lets the loud channel take most of the bits; a dual-channel stream holds each
// channel to about its half (the quiet one's unused half is its filler, charged to it), and the
// quiet channel still decodes to its tone.
TEST(Mp3DualChannel, EachChannelSpendsItsOwnHalf) {
  const std::vector<float> pcm = lopsided(44100, 4.0);
  struct Case {
    bool dual;
    int crc, mode;
    double min_share, max_share;  // the loud channel's part of the main-data bits
  } cases[] = {{false, 0, 0, 0.6, 1.0}, {true, 0, 2, 0.40, 0.52}, {true, 1, 2, 0.40, 0.52}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dual ? "dual" : "stereo") + (c.crc ? " crc" : ""));
    const std::vector<uint8_t> mp3 = encode_core(pcm, c.dual, c.crc);
    ASSERT_GT(mp3.size(), 10000u);
    const ChannelBits b = channel_bits(mp3);
    ASSERT_TRUE(b.error.empty()) << b.error;
    EXPECT_EQ(b.mode, c.mode);
    const double share = b.bits[0] / b.main_bits;
    std::printf("[ figures ] %s: loud channel %.3f, quiet channel %.3f of the main data\n", c.dual ? "dual" : "stereo",
                share, b.bits[1] / b.main_bits);
    EXPECT_GE(share, c.min_share);
    EXPECT_LE(share, c.max_share);
    if (!peers_available()) continue;
    std::vector<int16_t> decoded;
    std::string log;
    ASSERT_TRUE(peers_decode(mp3, 2, &decoded, &log)) << log;
    const size_t frames = decoded.size() / 2;
    ASSERT_GT(frames, 3u * 44100);
    EXPECT_NEAR(sine_amplitude(decoded, 1, 440.0, 44100, 44100, 44100), 0.25, 0.02);
  }
}

}  // namespace
