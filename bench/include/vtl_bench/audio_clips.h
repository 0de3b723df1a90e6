// Sound made at run time for the audio benchmarks: interleaved 16-bit stereo.
#pragma once

#include <cstdint>
#include <vector>

namespace vtl::bench {

// A music-like clip: a melody of harmonic notes (partials up to 16 kHz, vibrato, attack and
// decay) panned left of centre, a bass line on the right, and cymbal-like noise bursts with a
// bright, decaying spectrum in the middle. `seconds` long at `rate`.
std::vector<int16_t> music_clip(int rate, double seconds);

// One source panned by `level_db` (left louder by that much): band-limited noise with a
// harmonic tone, the same signal in both channels at different levels.
std::vector<int16_t> panned_clip(int rate, double seconds, double level_db);

}  // namespace vtl::bench
