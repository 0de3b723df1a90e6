// Ancillary data behind the main data: packet framing and the marker, read back frame by frame
// from the stream and decoded cleanly by both peer decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mp3core.h"
#include "mp3_testing/peer.h"
#include "surround_reader.h"

namespace {

// The marker's fixed part; a tenth byte, the checksum from MarkerCrc, follows it in the stream.
constexpr uint8_t kMarker[9] = {0xB4, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};

// An 8-bit CRC over the fixed bytes, highest bit first, starting at 0xFF with polynomial 0x45. The
// first bit of 0xB4 equals the register's top bit, so the first step only shifts, to 0xFE.
uint8_t MarkerCrc() {
  int reg = 0xFF;
  for (uint8_t b : kMarker)
    for (int i = 7; i >= 0; --i) {
      const bool top = ((reg & 0x80) != 0) != (((b >> i) & 1) != 0);
      reg = (reg << 1) & 0xFF;
      if (top) reg ^= 0x45;
    }
  return static_cast<uint8_t>(reg);
}

struct Parsed {
  std::vector<uint8_t> payload;  // every packet's payload in stream order
  int markers = 0;
  int packets = 0;
  std::string error;
};

// Each frame's region: zero stuffing, perhaps the marker, then perhaps one packet.
Parsed ParseRegions(const std::vector<std::vector<uint8_t>>& regions) {
  Parsed p;
  for (size_t f = 0; f < regions.size() && p.error.empty(); ++f) {
    const std::vector<uint8_t>& r = regions[f];
    size_t i = 0;
    while (i < r.size() && r[i] == 0) ++i;
    if (i < r.size() && r[i] == 0xB4) {
      // The length test comes first, so the comparison and the checksum byte stay within the
      // region.
      if (r.size() - i < 10 || !std::equal(kMarker, kMarker + 9, r.begin() + static_cast<long>(i)) ||
          r[i + 9] != MarkerCrc()) {
        p.error = "broken marker in frame " + std::to_string(f);
        break;
      }
      ++p.markers;
      i += 10;
    }
    // A frame without a packet is allowed, with or without a marker.
    if (i == r.size()) continue;
    // A packet is 0xA5, a length, the payload and a checksum. The length counts all of these and
    // must reach the region's end exactly, so stray bytes behind a packet are an error.
    if (r[i] != 0xA5 || r.size() - i < 3 || r[i + 1] != r.size() - i) {
      p.error = "no packet filling the rest of frame " + std::to_string(f);
      break;
    }
    const size_t n = r[i + 1];
    // The checksum is the low byte of the sum of everything before it, 0xA5 and length included:
    // A5 04 10 is followed by B9.
    unsigned sum = 0;
    for (size_t k = 0; k + 1 < n; ++k) sum += r[i + k];
    if ((sum & 0xFF) != r[i + n - 1]) {
      p.error = "bad packet checksum in frame " + std::to_string(f);
      break;
    }
    p.payload.insert(p.payload.end(), r.begin() + static_cast<long>(i + 2), r.begin() + static_cast<long>(i + n - 1));
    ++p.packets;
  }
  return p;
}

TEST(Mp3Ancillary, PacketsCarryEveryByteAndTheMarkerSitsAheadOfThem) {
  const int rate = 44100;
  std::vector<float> pcm(static_cast<size_t>(rate) * 2 * 2);
  for (size_t t = 0; t < pcm.size() / 2; ++t) {
    const float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(t) / rate);
    pcm[2 * t] = v;
    pcm[2 * t + 1] = 0.5f * v;
  }
  std::vector<uint8_t> data(3000);
  // The factor 7 is odd, so all 256 values appear before the pattern repeats and a lost or shifted
  // byte shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7 + 1) & 0xFF);

  const vtl::mp3::Layer3Entries& core = vtl::mp3::sse2::layer3_entries();
  vtl::mp3::Mp3CoreConfig cfg{};
  cfg.sample_rate = rate;
  cfg.bit_rate = 128000;
  cfg.input_channels = cfg.output_channels = 2;
  cfg.joint_stereo = 1;
  cfg.padding_mode = 1;
  cfg.ancillary_packets = 1;
  cfg.ancillary_bit_rate = 8000;  // 26 payload bytes a frame
  vtl::mp3::Layer3Encoder* e = nullptr;
  ASSERT_EQ(core.init(&e, &cfg), 0);
  vtl::mp3::Mp3CoreInfo info{};
  core.get_info(e, &info);
  // 8000 bit/s over 1152 samples at 44100 Hz is 26 whole bytes, or 208 bits; the 24 are the
  // packet's three framing bytes.
  EXPECT_EQ(info.ancillary_bits_per_frame, 208 + 24);
  std::vector<uint8_t> mp3, out(1 << 16);
  int left = static_cast<int>(data.size());
  int calls = 0;
  // A call brings 576 samples per channel, half a frame. The 153 calls make about 76 frames, whose
  // 26 bytes each stay below the 3000 offered, so the data does not run out.
  for (size_t g = 0; g + 1152 <= pcm.size(); g += 1152, ++calls) {
    if (calls == 10) *core.marker_state(e) = 1;  // one marker, served by a later frame
    int n = 0;
    // `left` counts the bytes not yet taken, so each call goes on where the last one stopped.
    const uint8_t* anc = data.data() + (data.size() - static_cast<size_t>(left));
    ASSERT_EQ(core.encode(e, pcm.data() + g, 1152, out.data(), static_cast<int>(out.size()), &n, anc, &left, nullptr),
              0);
    mp3.insert(mp3.end(), out.begin(), out.begin() + n);
  }
  const int n = core.flush(e, out.data(), static_cast<int>(out.size()));
  if (n > 0) mp3.insert(mp3.end(), out.begin(), out.begin() + n);
  EXPECT_EQ(*core.marker_state(e), 0) << "the marker was written";
  EXPECT_GT(core.marker_position(e), 0);
  core.free(e);

  std::vector<std::vector<uint8_t>> regions;
  std::string err;
  ASSERT_TRUE(surroundtest::ancillary_regions(mp3, &regions, &err)) << err;
  const Parsed p = ParseRegions(regions);
  ASSERT_TRUE(p.error.empty()) << p.error;
  EXPECT_EQ(p.markers, 1);
  EXPECT_GT(p.packets, 60);
  const size_t sent = data.size() - static_cast<size_t>(left);
  // The payload must not be longer than what was sent, or the comparison below would cover bytes
  // the encoder never took.
  ASSERT_GE(sent, p.payload.size());
  ASSERT_GT(p.payload.size(), 1000u);
  // Every byte taken from the caller arrives in order (the last frame's packet has no region).
  EXPECT_TRUE(std::equal(p.payload.begin(), p.payload.end(), data.begin()));
  EXPECT_LE(sent - p.payload.size(), 2 * 26u);

  // Without both decoders installed the checks above still count.
  if (mp3test::peers_available()) {
    std::vector<int16_t> d;
    std::string log;
    EXPECT_TRUE(mp3test::decode_ffmpeg(mp3, 2, &d, &log)) << log;
    EXPECT_TRUE(mp3test::decode_mpg123(mp3, 2, &d, &log)) << log;
  }
}

}  // namespace
