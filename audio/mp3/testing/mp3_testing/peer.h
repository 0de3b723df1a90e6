// Helpers of the MP3 tests: temporary files, running the peer decoders, an independent parser
// of MP3 frame headers and side information, and signal measures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mp3enc_api.h"

namespace mp3test {

std::string temp_dir();
bool write_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(const std::string& path);
// Runs a shell command; returns its exit status and fills out with stdout+stderr.
int run(const std::string& cmd, std::string* out = nullptr);
bool have_tool(const std::string& name);
// Both peer decoders, ffmpeg and mpg123, are on the path.
bool peers_available();

// Encodes interleaved samples (-1..1) through the library interface with the given settings,
// offering call_values values a call; a guard area behind the offered capacity must stay
// untouched by every call.
struct EncodeOptions {
  int rate = 44100, channels = 2, bitrate = 128000;
  int crc = 0;
  int core = 0;  // 0 automatic, 1 SSE2, 2 x87
  // 0 automatic (two threads a frame). One by default: on a busy machine every frame handed to a
  // second thread waits for it to be scheduled, and a long encode then takes minutes; the tests
  // that compare one and two threads set them.
  int threads = 1;
  int call_values = 4096;
  int capacity = 65536;  // 0: exactly the encoder's maxOutputBytes
  int vbr = 0, quality = 0, average = 0;
  int long_lookahead = 0;
  int pass = 0;
  vtl::mp3::Mp3EncStatistics* statistics = nullptr;  // handed to the pass (its handle owns it then)
  bool take_statistics = false;                      // after the last call, into EncodeResult
};
struct EncodeResult {
  bool ok = false;
  std::string error;
  std::vector<uint8_t> mp3;
  vtl::mp3::Mp3EncStatistics* statistics = nullptr;
  vtl::mp3::Mp3EncInfo info{};  // zero when the set-up failed
  int largest_call = 0;         // the most bytes one call gave
};
EncodeResult encode_stream(const std::vector<float>& pcm, const EncodeOptions& o);
// The same for callers that want only the stream (appended to mp3) and its sample rate;
// returns false on any failure.
bool encode(const std::vector<float>& pcm, const EncodeOptions& o, std::vector<uint8_t>* mp3, int* out_rate = nullptr);

// Decodes with ffmpeg (-v error -xerror) or mpg123 into 16-bit samples; returns false when the
// decoder fails or prints anything.
bool decode_ffmpeg(const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm, std::string* log);
// Decodes several streams as decode_ffmpeg does, in one run of ffmpeg (a run costs far more
// to start than to decode a second of MP3). When that run fails, each stream is decoded alone
// again, so that the failing one is the one whose `ok` is false and whose `log` says why (when
// each alone decodes, every `ok` is false and every `log` holds the run's).
struct Decoded {
  bool ok = false;
  std::vector<int16_t> pcm;
  std::string log;
};
std::vector<Decoded> decode_ffmpeg_each(const std::vector<std::vector<uint8_t>>& mp3s);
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
// The mean bit rate of parsed frames; 0 without frames.
double mean_bit_rate(const std::vector<FrameInfo>& frames);
// ffmpeg at warning level with CRC and bitstream checks. A stream without a leading information
// frame always draws the demuxer's notice that its duration is estimated from the bit rate;
// any other line fails.
bool ffmpeg_silent(const std::vector<uint8_t>& mp3, std::string* log);
// Both peers take the stream: ffmpeg stays silent as above and mpg123 decodes it into pcm; log
// holds what the failing ones printed.
bool peers_decode(const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm, std::string* log);

// Best lag (0..max_lag) of y against x on one channel, and the SNR after alignment.
struct Match {
  int lag;
  double corr, gain, snr_db;
};
Match align(const std::vector<float>& x, const std::vector<int16_t>& y, int channels, int ch, int max_lag);
double energy_ratio_db(const std::vector<int16_t>& y, int channels, int ch_a, int ch_b);
// Frequency (Hz) of the strongest DFT bin of one channel over [start, start + n).
double peak_frequency(const std::vector<int16_t>& y, int channels, int ch, int start, int n, int rate);
// Amplitude of a sine of frequency f in one channel of decoded stereo 16-bit samples (full
// scale 1) over [start, start + n).
double sine_amplitude(const std::vector<int16_t>& y, int ch, double f, int rate, size_t start, size_t n);
// How closely two decodes agree: the level of a against the difference b - a, in dB.
double agreement_db(const std::vector<int16_t>& a, const std::vector<int16_t>& b);

}  // namespace mp3test
