// Test helper: writes random valid VP6 streams through the encoder's own frame writer (every
// mode, golden frames, loop filter, both prediction filters, both token codings).
#pragma once
#include <cstdint>
#include <vector>

namespace vtl::vp6::test {

struct SynthOptions {
  int width = 64, height = 48;  // multiples of 16
  int frames = 6;
  int version = 6;
  int profile = 0;
  bool huffman = false;
  bool separate = true;
  bool loopFilter = false;
  int filterMode = 0;  // 0 bilinear, 2 adaptive
  int keyEvery = 0;    // 0: only the first frame is a key frame
  uint32_t seed = 1;
  int density = 4;  // higher: fewer coefficients
  int maxMag = 900;
  int variance = -1, maxVector = -1, selection = -1;  // -1: random per frame
  int displayMbRows = 0, displayMbCols = 0;           // display size in the key frame headers; 0: coded size
};

std::vector<std::vector<uint8_t>> SynthesizeStream(const SynthOptions& o);

}  // namespace vtl::vp6::test
