// The encoder's exact output on fixed sequences, one case for each way the writer codes a frame
// (boolean and Huffman tokens, one and two partitions, the resilient updates) and for each
// analysis mode. A speed change to the writer or the coding pass must keep every byte: a hash
// that moves means the stream changed, which only a deliberate change of the coding may do (and
// then the new hashes are taken after checking the streams still decode in both decoders).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

namespace vtl::vp6 {
namespace {

constexpr int kW = 320, kH = 192, kFrames = 14;
// A picture at least 480 wide codes its levels in a scan chosen from the last frame.
constexpr int kWideW = 512, kWideH = 64;

// The test sequence with grain that changes every frame, so blocks carry large and escaped
// levels and the vectors vary, not only the smooth pattern's few small ones.
std::vector<uint8_t> GrainyFrame(int w, int h, int n) {
  std::vector<uint8_t> f;
  GenerateTestFrame(w, h, n, &f);
  uint32_t r = 0x9e3779b9u * static_cast<uint32_t>(n + 1);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    r = r * 1664525u + 1013904223u;
    const int v = f[i] + static_cast<int>(r >> 28) - 8;
    f[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return f;
}

struct Case {
  const char* name;
  int mode, profileCode, rate;
  int sharpness;
  bool huffman, resilient, fixedQ;
  uint64_t hash;  // FNV-1a of every frame's bytes in turn, each frame's size first
  int w = kW, h = kH;
  int speed = 4;  // the settings' speed: the share of frame time the fastest mode leaves to other work
};

TEST(StreamHash, EveryCodingPathKeepsItsBytes) {
  const Case cases[] = {
      {"mode 0, simple profile", 0, 5, 600, 0, false, false, false, 0xed03091690f01652ull},
      {"mode 1, simple profile", 1, 5, 600, 0, false, false, false, 0x38be83387daa24abull},
      {"mode 2, simple profile", 2, 5, 600, 0, false, false, false, 0xe12ee63ca40d4909ull},
      {"mode 1, version 8 profile 3", 1, 4, 600, 0, false, false, false, 0x395cc1208abc1c53ull},
      {"mode 0, version 8 profile 3", 0, 4, 600, 0, false, false, false, 0xb91e288fbea56323ull},
      {"mode 2, version 8 profile 3", 2, 4, 600, 0, false, false, false, 0xa3f88bb9855f1a34ull},
      {"mode 0, version 8 profile 3, sharpest", 0, 4, 600, 7, false, false, false, 0x383379423b00c1ddull},
      {"mode 1, Huffman tokens", 1, 5, 600, 0, true, false, false, 0x50625998be0458d0ull},
      {"mode 1, error resilient", 1, 4, 600, 0, false, true, false, 0xfb10be78af910c72ull},
      {"mode 1, fine fixed quantiser", 1, 5, 0, 0, false, false, true, 0x872a66336cf0314bull},
      {"mode 0, version 8 profile 3, sharpest, wide", 0, 4, 600, 7, false, false, false, 0x709c9c02922a628bull, kWideW,
       kWideH},
      {"mode 1, wide", 1, 5, 600, 0, false, false, false, 0x4ea196063dcc994bull, kWideW, kWideH},
      // Only the fastest mode has a speed level: the Speed setting leaves mode 1's bytes as at 4.
      {"mode 1, version 8 profile 3, speed 9", 1, 4, 600, 0, false, false, false, 0x395cc1208abc1c53ull, kW, kH, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> frames;
    for (int n = 0; n < kFrames; ++n) frames.push_back(GrainyFrame(c.w, c.h, n));
    EncoderSettings s;
    s.Width = c.w;
    s.Height = c.h;
    s.Mode = c.mode;
    s.ProfileCode = c.profileCode;
    s.TargetBitRate = c.rate ? c.rate : 800;
    s.Sharpness = c.sharpness;
    s.HuffmanTokens = c.huffman;
    s.ErrorResilient = c.resilient;
    s.FixedQ = c.fixedQ;
    s.FixedQIndex = 60;
    s.Speed = c.speed;
    s.KeyFrameFrequency = s.ForceKeyFrameEvery = 10;  // a second key frame inside the sequence
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(c.w) * c.h * 3);
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&](uint8_t b) { hash = (hash ^ b) * 1099511628211ull; };
    for (int n = 0; n < kFrames; ++n) {
      const uint8_t* p = frames[n].data();
      const SourcePicture sp{p, p + c.w * c.h, p + c.w * c.h + (c.w / 2) * (c.h / 2), c.w, c.w / 2};
      EncodedFrameInfo info;
      const int size = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info);
      ASSERT_GT(size, 0) << "frame " << n;
      for (int k = 0; k < 4; ++k) mix(static_cast<uint8_t>(size >> (8 * k)));
      for (int k = 0; k < size; ++k) mix(out[k]);
    }
    DestroyEncoderInstance(&e);
    EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash;
  }
}

}  // namespace
}  // namespace vtl::vp6
