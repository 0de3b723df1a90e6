// Frame header edge cases and hostile input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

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

// The output picture's planes, row by row without the stride's padding.
std::vector<uint8_t> Planes(DecoderInstance* d) {
  OutputPicture p{};
  if (GetOutputFrame(d, &p) != 0) return {};
  std::vector<uint8_t> v;
  for (int y = 0; y < p.Height; ++y) v.insert(v.end(), p.Y + y * p.YStride, p.Y + y * p.YStride + p.Width);
  for (const uint8_t* plane : {p.U, p.V})
    for (int y = 0; y < p.UVHeight; ++y) v.insert(v.end(), plane + y * p.UVStride, plane + y * p.UVStride + p.UVWidth);
  return v;
}

// Random damage to valid frames: every frame is refused (-1) or decoded (0) into a picture
// that can be shown, and after the damage an intact key frame decodes exactly as in a fresh
// decoder: nothing of the damaged frames lingers. Run under the sanitizers this also shows
// that nothing is read or written outside the buffers.
TEST(DecoderHostileInput, DamagedFramesNeverCrash) {
  std::mt19937 rng(99);
  for (int profile : {0, 3}) {
    auto s = Stream(profile);
    Dec fresh;
    SetDecoderControl(fresh.d, 0, 0);  // no postprocessing: its automatic level follows timings
    ASSERT_EQ(DecompressFrame(fresh.d, s[0].data(), s[0].size()), 0);
    const std::vector<uint8_t> want = Planes(fresh.d);
    ASSERT_FALSE(want.empty());
    int decoded = 0, refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
      Dec x;
      SetDecoderControl(x.d, 0, 0);
      x.d->MaxMacroblocks = 64 * 64;
      for (auto f : s) {
        int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; ++i) f[rng() % f.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
        if (rng() % 4 == 0) f.resize(rng() % f.size());
        const int r = DecompressFrame(x.d, f.data(), f.size());
        ASSERT_TRUE(r == 0 || r == -1) << "profile " << profile << " trial " << trial << ": " << r;
        if (r == 0) {
          ++decoded;
          OutputPicture p{};
          ASSERT_EQ(GetOutputFrame(x.d, &p), 0) << "profile " << profile << " trial " << trial;
          EXPECT_GT(p.Width, 0);
          EXPECT_GT(p.Height, 0);
          EXPECT_LE(static_cast<int64_t>(p.Width) * p.Height, int64_t{64 * 64} * 256);
        } else {
          ++refused;
        }
      }
      ASSERT_EQ(DecompressFrame(x.d, s[0].data(), s[0].size()), 0) << "profile " << profile << " trial " << trial;
      ASSERT_EQ(Planes(x.d), want) << "profile " << profile << " trial " << trial;
    }
    // The damage took both paths.
    EXPECT_GT(decoded, 0) << "profile " << profile;
    EXPECT_GT(refused, 0) << "profile " << profile;
  }
}

}  // namespace
}  // namespace vtl::vp6
