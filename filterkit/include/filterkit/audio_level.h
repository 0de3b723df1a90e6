// Measurement of the audio level meter: per-channel peaks of interleaved PCM and the
// meter's level on its decibel scale, and the look of one channel's meter.
#pragma once

#include <cstdint>

#include "win/types.h"

struct MeterSettings {
  float range = -40.0f;   // dB at the bottom of the bar
  float limit1 = -12.0f;  // dB where zone 2 begins
  float limit2 = -6.0f;   // dB where zone 3 begins
  DWORD option = 0;
  DWORD flags = 0;  // zones (low 4 bits), 0x10 vertical, 0x20 horizontal, 0x40 reversed,
                    // 0x80 gradient, 0x100 segmented
  DWORD background = 0x000000;
  DWORD color1 = 0xFFFFFF;
  DWORD color2 = 0xFFFFFF;
  DWORD color3 = 0xFFFFFF;
  DWORD gap_color = 0x000000;
  DWORD segment = 4;
  DWORD width = 96;
  DWORD height = 96;
};
static_assert(sizeof(MeterSettings) == 13 * 4);

// Largest |x - 128| of `count` unsigned bytes taken every `stride` bytes, 128 counted as
// 127, divided by 128; 0 for count < 1.
float peak_u8(int64_t count, const uint8_t* data, int64_t stride);
// Largest |x| of `count` little-endian signed 16-bit values taken every `stride` bytes,
// 32768 counted as 32767, divided by 32768; 0 for count < 1.
float peak_s16(int64_t count, const uint8_t* data, int64_t stride);

// The meter's scale for a range in dB: level = 1 - log10(peak) * scale, 0 below the floor.
struct MeterScale {
  explicit MeterScale(float range_db);
  float level(float peak) const;
  float scale;  // 20 / range
  float floor;  // 10^(range / 20)
};

// Peak of one channel of interleaved PCM of the given sample size (8 or 16 bits; any
// other size, including below 8 bits, meters as silence).
float channel_peak(const uint8_t* data, int64_t bytes, int channels, int bits, int channel);

struct AM_MEDIA_TYPE;

// Draws one channel's meter at `level` (0..1) into a video buffer of the connection type
// (RGB24, RGB32, RGB555 or RGB565; any other subtype leaves the buffer untouched). Never
// writes past `size` bytes, whatever the type claims.
void draw_meter(const MeterSettings& settings, float level, const AM_MEDIA_TYPE& type, uint8_t* buffer, int64_t size);
// The colour (COLORREF) of bar position i of length L at fill index F.
DWORD meter_color(const MeterSettings& s, int64_t i, int64_t length, int64_t fill);
// Blends two COLORREFs at step p of n (c1 at 0, c2 at n - 1; c2 when n < 2).
DWORD meter_blend(DWORD c1, DWORD c2, int64_t p, int64_t n);
