// Test helper: decodes VP6 frames with libavcodec's independent VP6 decoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/frame.h"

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

// The top-left width x height of a picture's planes (chroma halved), tightly packed: Y, U, V.
std::vector<uint8_t> PackedPlanes(const FrameBuffer& f, int width, int height);
std::vector<uint8_t> PackedPlanes(const Picture& p);

// Whether the reconstruction a shows the decoded picture p byte for byte (its top-left
// p.width x p.height).
bool SamePicture(const FrameBuffer& a, const Picture& p);

// Whether libavcodec decodes `frames` to exactly `recon` (PackedPlanes of the encoder's
// reconstruction after each frame); otherwise false with the reason in `error`.
bool DecodesToReconstruction(const std::vector<std::vector<uint8_t>>& frames,
                             const std::vector<std::vector<uint8_t>>& recon, std::string* error);

}  // namespace vtl::vp6::test
