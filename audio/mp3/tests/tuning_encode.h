// Helpers of the two-pass and long look-ahead tests: test signals, one encode through the
// library interface with the pass and tuning settings, and checks with the real decoders.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mp3enc_api.h"

namespace mp3test {

// Music-like signal: decaying harmonic notes, a bass line and drum bursts (interleaved).
std::vector<float> tuning_music(int rate, int channels, double seconds, unsigned seed = 3);
// A stream whose demand changes: dense noise with drums, then a soft tonal part, each
// `seconds` long. Its first half needs far more bits than its second.
std::vector<float> dense_then_quiet(int rate, int channels, double seconds);

struct PassOptions {
  int rate = 44100, channels = 2, bitrate = 128000;
  int vbr = 0, quality = 0, average = 0;
  int long_lookahead = 0;
  int pass = 0;
  mp3::Mp3EncStatistics* statistics = nullptr;  // handed to the pass (its handle owns it then)
  bool take_statistics = false;                 // after the last call, into PassResult
  int core = 0, threads = 0;
};

struct PassResult {
  bool ok = false;
  std::string error;
  std::vector<uint8_t> mp3;
  mp3::Mp3EncStatistics* statistics = nullptr;
  mp3::Mp3EncInfo info{};
};

PassResult encode_pass(const std::vector<float>& pcm, const PassOptions& o);

// The mean bit rate of a stream by its frame headers (independent parser); 0 when it is broken.
double stream_bit_rate(const std::vector<uint8_t>& mp3, std::string* error);
// ffmpeg at warning level with CRC and bitstream checks prints nothing but the notice that a
// stream without an information frame has its duration estimated.
bool ffmpeg_silent(const std::vector<uint8_t>& mp3, std::string* log);

}  // namespace mp3test
