// Frame header edge cases and hostile input.
#include <gtest/gtest.h>

#include <random>

#include "decoder/decoder.h"
#include "stream_synth.h"

namespace vtl::vp6 {
namespace {

struct Dec {
  DecoderInstance* d = nullptr;
  Dec() { CreateDecoderInstance(&d, 0, 0); }
  ~Dec() { DestroyDecoderInstance(&d); }
};

std::vector<std::vector<uint8_t>> Stream(int profile = 0) {
  test::SynthOptions o;
  o.width = 48;
  o.height = 32;
  o.frames = 3;
  o.profile = profile;
  o.version = profile ? 8 : 6;
  o.separate = profile == 0;
  return test::SynthesizeStream(o);
}

TEST(DecoderHeader, InterFrameBeforeAnyKeyFrameIsRefusedThenKeyDecodes) {
  auto s = Stream();
  Dec x;
  EXPECT_EQ(ParseFrameHeader(x.d, s[1].data(), s[1].size()), -88);
  EXPECT_EQ(DecompressFrame(x.d, s[1].data(), s[1].size()), -1);
  EXPECT_EQ(DecompressFrame(x.d, s[0].data(), s[0].size()), 0);
  EXPECT_EQ(DecompressFrame(x.d, s[1].data(), s[1].size()), 0);
}

TEST(DecoderHeader, KeyFrameHeaderBytes) {
  auto s = Stream();
  // Version 6, simple profile, two partitions: byte 1 is 00110 00 0.
  EXPECT_EQ(s[0][1], 0x30);
  EXPECT_EQ(s[0][0] & 0x81, 0x01);
}

TEST(DecoderHeader, RejectedHeaders) {
  auto s = Stream();
  struct Case {
    const char* what;
    int byte, mask, value, result;
  } cases[] = {
      {"interlaced", 1, 0x01, 0x01, -5},
      {"version above 8", 1, 0xf8, 9 << 3, -1},
      {"simple profile without a second partition", 0, 0x01, 0x00, -6},
      {"partition offset past the end", 2, 0xff, 0xff, -6},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> f = s[0];
    f[c.byte] = static_cast<uint8_t>((f[c.byte] & ~c.mask) | c.value);
    Dec x;
    EXPECT_EQ(ParseFrameHeader(x.d, f.data(), f.size()), c.result) << c.what;
    EXPECT_EQ(DecompressFrame(x.d, f.data(), f.size()), -1) << c.what;
  }
  Dec x;
  EXPECT_EQ(DecompressFrame(x.d, s[0].data(), 1), -1);  // truncated raw header
}

// Random damage to valid frames: every frame is refused or decoded; run under the sanitizers
// this also shows that nothing is read or written outside the buffers.
TEST(DecoderHostileInput, DamagedFramesNeverCrash) {
  std::mt19937 rng(99);
  for (int profile : {0, 3}) {
    auto s = Stream(profile);
    for (int trial = 0; trial < 300; ++trial) {
      Dec x;
      x.d->MaxMacroblocks = 64 * 64;
      for (auto f : s) {
        int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; ++i) f[rng() % f.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
        if (rng() % 4 == 0) f.resize(rng() % f.size());
        DecompressFrame(x.d, f.data(), f.size());
      }
    }
  }
}

}  // namespace
}  // namespace vtl::vp6
