// MPEG-4 AudioSpecificConfig for the AAC sequence header.
#pragma once

#include <cstdint>

// samplingFrequencyIndex of the standard rate nearest to rate (thresholds at the
// geometric means of neighbouring standard rates).
int32_t aac_sampling_index(int32_t rate);

// Zeroes the buffer and writes the AudioSpecificConfig: 2 bytes, or 5 with explicit
// backward-compatible SBR signalling. Returns the length, or 0 on bad arguments
// (null buffer, size below 5, object type >= 32, rate <= 0, channels outside 1..14).
int32_t make_audio_specific_config(uint8_t* buffer, int32_t size, int32_t object_type, int32_t rate, int32_t channels,
                                   bool explicit_sbr, bool parametric_stereo);
