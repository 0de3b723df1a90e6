// Deterministic synthetic video for the encoder's tools, tests and benchmarks: a panning
// gradient with texture, moving shapes and a frame counter bar.
#pragma once
#include <cstdint>
#include <vector>

namespace vtl::vp6 {

// Fills an I420 picture (tightly packed, width x height luma) for frame number n.
void GenerateTestFrame(int width, int height, int n, std::vector<uint8_t>* i420);

}  // namespace vtl::vp6
