// Test helper: decodes VP6 frames with libavcodec's independent VP6 decoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vtl::vp6::test {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v, a;  // tightly packed; a only with alpha
  bool key = false;
};

// Decodes each frame (no FLV adjustment byte) with the "vp6f" decoder; returns false and an
// error text when libavcodec rejects a frame.
bool DecodeWithLibavcodec(const std::vector<std::vector<uint8_t>>& frames, std::vector<Picture>* out,
                          std::string* error, bool alpha = false);

}  // namespace vtl::vp6::test
