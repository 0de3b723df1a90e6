// Helpers of the two-pass and long look-ahead tests: test signals and the bit rate of a stream.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mp3test {

// Music-like signal: decaying harmonic notes, a bass line and drum bursts (interleaved).
std::vector<float> tuning_music(int rate, int channels, double seconds, unsigned seed = 3);
// A stream whose demand changes: dense noise with drums, then a soft tonal part, each
// `seconds` long. Its first half needs far more bits than its second.
std::vector<float> dense_then_quiet(int rate, int channels, double seconds);

// The mean bit rate of a stream by its frame headers (independent parser); 0 when it is broken.
double stream_bit_rate(const std::vector<uint8_t>& mp3, std::string* error);

}  // namespace mp3test
