// Helpers of the MP3 tests: temporary files, running the peer decoders, an independent parser
// of MP3 frame headers and side information, and signal measures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mp3test {

std::string temp_dir();
bool write_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(const std::string& path);
// Runs a shell command; returns its exit status and fills out with stdout+stderr.
int run(const std::string& cmd, std::string* out = nullptr);
bool have_tool(const std::string& name);

// Encodes interleaved samples (-1..1) with the library; returns false on any failure.
struct EncodeOptions {
  int rate = 44100, channels = 2, bitrate = 128000;
  int crc = 0;
  int core = 0;     // 0 automatic, 1 SSE2, 2 x87
  int threads = 0;  // 0 automatic
  int call_values = 4096;
  int capacity = 65536;
};
bool encode(const std::vector<float>& pcm, const EncodeOptions& o, std::vector<uint8_t>* mp3, int* out_rate = nullptr);

// Decodes with ffmpeg (-v error -xerror) or mpg123 into 16-bit samples; returns false when the
// decoder fails or prints anything.
bool decode_ffmpeg(const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm, std::string* log);
bool decode_mpg123(const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm, std::string* log);

struct FrameInfo {
  int version;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
  int bitrate_index, sampling_index, padding, mode, protection;
  int rate, bitrate, bytes, samples;
  int main_data_begin;
  int part2_3_total;
  bool crc_ok;
};
// Parses every frame; error is non-empty on a broken stream or an impossible reservoir.
std::vector<FrameInfo> parse_stream(const std::vector<uint8_t>& mp3, std::string* error);

// Best lag (0..max_lag) of y against x on one channel, and the SNR after alignment.
struct Match {
  int lag;
  double corr, gain, snr_db;
};
Match align(const std::vector<float>& x, const std::vector<int16_t>& y, int channels, int ch, int max_lag);
double energy_ratio_db(const std::vector<int16_t>& y, int channels, int ch_a, int ch_b);
// Frequency (Hz) of the strongest DFT bin of one channel over [start, start + n).
double peak_frequency(const std::vector<int16_t>& y, int channels, int ch, int start, int n, int rate);

}  // namespace mp3test
