#include "tuning_encode.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "peer.h"

namespace mp3test {

std::vector<float> tuning_music(int rate, int channels, double seconds, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * channels);
  const double notes[] = {196.0, 220.0, 261.6, 293.7, 329.6, 392.0, 440.0, 523.3};
  double prev = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const int bar = static_cast<int>(t / 0.4);
    const double env = std::exp(-4.0 * (t - bar * 0.4));
    double s = 0;
    for (int k = 0; k < 3; ++k) {
      const double f = notes[(bar * 5 + k * 3) % 8] * (k == 2 ? 2 : 1);
      for (int h = 1; h <= 5; ++h) s += env * 0.09 / h * std::sin(2 * M_PI * f * h * t + h);
    }
    const double w = nd(gen);
    const double drum = 0.2 * std::exp(-50.0 * std::fmod(t, 0.2)) * (w - prev);
    prev = w;
    const double bass = 0.18 * std::sin(2 * M_PI * 65.4 * t);
    v[i * channels] = static_cast<float>(0.8 * s + drum + bass);
    if (channels == 2) v[i * channels + 1] = static_cast<float>(0.5 * s + 0.8 * drum + bass);
  }
  return v;
}

std::vector<float> dense_then_quiet(int rate, int channels, double seconds) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(2 * n * channels);
  const std::vector<float> drums = tuning_music(rate, channels, seconds, 5);
  for (size_t i = 0; i < n * channels; ++i) v[i] = 0.35f * d(gen) + drums[i];
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const float s = static_cast<float>(0.05 * std::sin(2 * M_PI * 330.0 * t) + 0.03 * std::sin(2 * M_PI * 495.0 * t));
    for (int c = 0; c < channels; ++c) v[(n + i) * channels + c] = s;
  }
  return v;
}

PassResult encode_pass(const std::vector<float>& pcm_in, const PassOptions& o) {
  PassResult r;
  std::vector<float> pcm = pcm_in;  // scaled in place by the library
  mp3::Mp3EncSetCoreOverride(o.core);
  mp3::Mp3EncSetThreads(o.threads);
  struct Reset {
    ~Reset() {
      mp3::Mp3EncSetCoreOverride(0);
      mp3::Mp3EncSetThreads(0);
    }
  } reset;
  mp3::Mp3EncHandle* h = nullptr;
  if (mp3::Mp3EncOpen(&h, o.rate, o.bitrate, o.channels, 0)) {
    mp3::Mp3EncClose(h);
    mp3::Mp3EncFreeStatistics(o.statistics);
    r.error = "open failed";
    return r;
  }
  // The pass first: from then on the handle owns the statistics, whatever fails after.
  if (((o.pass || o.statistics) && mp3::Mp3EncSetPass(h, o.pass, o.statistics)) ||
      (o.vbr && mp3::Mp3EncSetVbr(h, o.quality, o.average)) ||
      (o.long_lookahead && mp3::Mp3EncSetLongLookahead(h, 1))) {
    mp3::Mp3EncClose(h);
    r.error = "settings refused";
    return r;
  }
  int per = 0;
  if (mp3::Mp3EncInit(h, &per)) {
    mp3::Mp3EncClose(h);
    r.error = "init failed";
    return r;
  }
  r.info = mp3::Mp3EncGetInfo(h);
  std::vector<uint8_t> buf(1 << 16);
  size_t pos = 0;
  bool ok = true;
  while (ok && pos < pcm.size()) {
    int left = static_cast<int>(std::min<size_t>(pcm.size() - pos, 5000));
    const int offered = left;
    int next = 0, bytes = 0;
    if (mp3::Mp3EncEncode(h, pcm.data() + pos, &left, &next, static_cast<int>(buf.size()), buf.data(), &bytes)) {
      ok = false;
      r.error = "encode failed";
    }
    r.mp3.insert(r.mp3.end(), buf.begin(), buf.begin() + bytes);
    pos += static_cast<size_t>(offered - left);
  }
  for (int i = 0; ok && i < 10000; ++i) {
    int zero = 0, next = 0, bytes = 0;
    if (mp3::Mp3EncEncode(h, nullptr, &zero, &next, static_cast<int>(buf.size()), buf.data(), &bytes)) {
      ok = false;
      r.error = "flush failed";
    }
    if (bytes == 0) break;
    r.mp3.insert(r.mp3.end(), buf.begin(), buf.begin() + bytes);
  }
  if (o.take_statistics) r.statistics = mp3::Mp3EncTakeStatistics(h);
  mp3::Mp3EncClose(h);
  r.ok = ok;
  return r;
}

double stream_bit_rate(const std::vector<uint8_t>& mp3, std::string* error) {
  const std::vector<FrameInfo> frames = parse_stream(mp3, error);
  if (!error->empty() || frames.empty()) return 0;
  double bits = 0, samples = 0;
  for (const FrameInfo& f : frames) {
    bits += 8.0 * f.bytes;
    samples += f.samples;
  }
  return bits * frames.front().rate / samples;
}

bool ffmpeg_silent(const std::vector<uint8_t>& mp3, std::string* log) {
  static int serial = 0;
  const std::string path = temp_dir() + "/tuning" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + ".mp3";
  if (!write_file(path, mp3)) return false;
  std::string text;
  const int rc = run("ffmpeg -nostdin -v warning -err_detect crccheck+bitstream -f mp3 -i " + path + " -f null -", &text);
  std::remove(path.c_str());
  std::istringstream lines(text);
  std::string line, other;
  while (std::getline(lines, line))
    if (line.find("Estimating duration from bitrate") == std::string::npos) other += line + "\n";
  *log = other;
  return rc == 0 && other.empty();
}

}  // namespace mp3test
