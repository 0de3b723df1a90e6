#include "filterkit/audio_level.h"

#include <cmath>
#include <cstdlib>

float peak_u8(int64_t count, const uint8_t* data, int64_t stride) {
  if (count < 1 || !data) return 0.0f;
  int best = 0;
  for (int64_t i = 0; i < count; ++i) {
    int v = std::abs(static_cast<int>(data[i * stride]) - 128);
    if (v > 127) v = 127;
    if (v > best) best = v;
  }
  return static_cast<float>(best) / 128.0f;
}

float peak_s16(int64_t count, const uint8_t* data, int64_t stride) {
  if (count < 1 || !data) return 0.0f;
  int best = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * stride;
    int v = std::abs(static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)))));
    if (v > 32767) v = 32767;
    if (v > best) best = v;
  }
  return static_cast<float>(best) / 32768.0f;
}

MeterScale::MeterScale(float range_db)
    : scale(range_db != 0.0f ? 20.0f / range_db : 0.0f), floor(std::pow(10.0f, range_db / 20.0f)) {}

float MeterScale::level(float peak) const {
  if (!(peak >= floor) || peak <= 0.0f) return 0.0f;
  const float l = 1.0f - std::log10(peak) * scale;
  return l < 0.0f ? 0.0f : l;
}

float channel_peak(const uint8_t* data, int64_t bytes, int channels, int bits, int channel) {
  if (!data || channels <= 0 || channel < 0 || channel >= channels || (bits != 8 && bits != 16)) return 0.0f;
  const int64_t sample = bits / 8;
  const int64_t frame = sample * channels;
  const int64_t frames = bytes / frame;
  return bits == 8 ? peak_u8(frames, data + channel * sample, frame) : peak_s16(frames, data + channel * sample, frame);
}
