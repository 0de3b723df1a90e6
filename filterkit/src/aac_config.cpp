/*
 * Packs object type, sampling index and channel count into the two- or five-byte configuration
 * that describes an AAC stream, taking the index from rate thresholds, so 44000 counts as 44100
 * and gives 4.
 */
#include "filterkit/aac_config.h"

#include <cstring>

int32_t aac_sampling_index(int32_t rate) {
  static const int32_t kThresholds[] = {92017, 75132, 55426, 46009, 37566, 27713, 23004, 18783, 13856, 11502, 9391};
  for (int32_t i = 0; i < 11; ++i)
    if (rate >= kThresholds[i]) return i;
  return 11;
}

int32_t make_audio_specific_config(uint8_t* buffer, int32_t size, int32_t object_type, int32_t rate, int32_t channels,
                                   bool explicit_sbr, bool parametric_stereo) {
  if (!buffer || size <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (size < 5 || object_type < 0 || object_type >= 32 || rate <= 0 || channels < 1 || channels > 14) return 0;
  const uint32_t i = static_cast<uint32_t>(aac_sampling_index(rate));
  const uint32_t c = parametric_stereo ? 1u : (static_cast<uint32_t>(channels) & 15u);
  const uint32_t ot = static_cast<uint32_t>(object_type);
  // The core index lies three steps on, at half the rate: 44100 gives i = 4 and core = 7 (22050).
  // Object type 2 with two channels yields 13 90 56 E5 A0 in hex.
  if (explicit_sbr && i + 3 <= 11) {
    const uint32_t core = i + 3;
    buffer[0] = static_cast<uint8_t>((ot << 3) | (core >> 1));
    buffer[1] = static_cast<uint8_t>(((core & 1u) << 7) | (c << 3));
    buffer[2] = 0x56;
    buffer[3] = 0xE5;
    buffer[4] = static_cast<uint8_t>(0x80u | (i << 3));
    return 5;
  }
  buffer[0] = static_cast<uint8_t>((ot << 3) | (i >> 1));
  buffer[1] = static_cast<uint8_t>(((i & 1u) << 7) | (c << 3));
  return 2;
}
