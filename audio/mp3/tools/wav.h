// RIFF/WAVE input and output for the MP3 tools and tests: 16-bit PCM and 32-bit float. Input
// streams through vtl_tools::WavReader; the helpers here check its format and turn its bytes
// into samples.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "wav_reader.h"

namespace vtl_tools {

struct WavData {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
};

// Opens a WAV file for streaming and checks that the encoder takes its format; empty string
// on success, else the reason.
std::string open_wav(WavReader& reader, const std::string& path);
// The reason for a reader's error, or for a format the encoder does not take; empty when fine.
std::string wav_problem(WavReader::Error error, const WavFormat& format);
// Converts whole sample frames of the data chunk to floats in -1..1; returns the samples made.
size_t wav_to_float(const WavFormat& format, const unsigned char* bytes, size_t n, float* out);
// A whole file already in memory.
std::string parse_wav(const unsigned char* data, size_t size, WavData& out);
std::string write_wav16(const std::string& path, const WavData& in);

}  // namespace vtl_tools
