// Minimal RIFF/WAVE reader for the MP3 tools and tests: 16-bit PCM and 32-bit float.
#pragma once
#include <string>
#include <vector>

namespace vtl_tools {

struct WavData {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
};

// Returns an empty string on success, else the reason.
std::string read_wav(const std::string& path, WavData& out);
// The same for a file already in memory.
std::string parse_wav(const unsigned char* data, size_t size, WavData& out);
std::string write_wav16(const std::string& path, const WavData& in);

}  // namespace vtl_tools
