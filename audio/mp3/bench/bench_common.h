// Pieces both MP3 benchmarks share: one core for the whole run, processor clocks of this
// process and of the peer processes it ran, 16-bit WAV files for the peer, and one timed encode
// through the library interface.
#pragma once
#include <complex>
#include <cstdint>
#include <vector>

#include "mp3enc_api.h"
#include "vtl_bench/audio_clips.h"

namespace mp3bench {

// Keeps the process on the first core it may run on, so `taskset -c N` picks a quiet core for
// both encoders. Returns that core.
int pin_to_one_core();
double process_cpu_seconds();
double children_cpu_seconds();
// A 16-bit PCM WAV file image of interleaved samples in -1..1.
std::vector<uint8_t> wav16(const std::vector<float>& v, int rate, int channels);
// One encode on one thread, timed from open to close. The library scales the caller's samples
// in place, so the input is copied before the clocks start: the copy is not the encoder's work.
// Returns the wall seconds (the processor seconds in *cpu, the output rate in *out_rate when
// given), or a negative value on failure.
double timed_encode(const std::vector<float>& pcm, int rate, int channels, int bit_rate, std::vector<uint8_t>* mp3,
                    double* cpu, int* out_rate = nullptr);

// The flush of a stream: calls without samples until one gives no bytes, appended to mp3.
// Returns false when a call fails.
bool flush_stream(vtl::mp3::Mp3EncHandle* h, std::vector<uint8_t>& buf, std::vector<uint8_t>* mp3);
// In-place radix-2 complex FFT (power-of-two size, forward, unscaled): the one every audio
// benchmark measures spectra with.
using vtl::bench::fft;
// A comma-separated list of bit rates ("32,48,64") as numbers.
std::vector<int> parse_rates(const char* text);
// The Bark scale (Zwicker and Terhardt) of a frequency in Hz.
double bark(double f);

}  // namespace mp3bench
