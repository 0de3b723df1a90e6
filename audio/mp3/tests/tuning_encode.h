// Helpers of the two-pass, long look-ahead and VBR tests: test signals, the bit rate of a stream
// and the files of a run of the encoder tool.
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

// A 16-bit WAV file of the given samples for the encoder tool and a path for its output, both in
// the temporary folder and removed at the end.
struct ToolFiles {
  std::string in, out;
  std::string error;  // why the WAV file could not be written; empty when it was
  ToolFiles(const std::string& name, const std::vector<float>& samples, int rate, int channels);
  ~ToolFiles();
  ToolFiles(const ToolFiles&) = delete;
  ToolFiles& operator=(const ToolFiles&) = delete;
  // The tool's command line from the input to the output file with the given options.
  std::string command(const std::string& options) const;
};

}  // namespace mp3test
