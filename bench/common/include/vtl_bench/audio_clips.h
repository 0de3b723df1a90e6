// Sound made at run time for the audio benchmarks (interleaved 16-bit stereo), and the FFT they
// measure spectra with.
#pragma once

#include <complex>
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

// In-place radix-2 FFT (the size a power of two), for the benchmarks' spectra.
void fft(std::vector<std::complex<double>>& a);

}  // namespace vtl::bench
