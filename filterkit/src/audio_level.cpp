/*
 * Reduces raw PCM samples to a peak, turns the peak into a meter level on a decibel scale, and
 * paints that level as a bar into an RGB picture buffer. Peaks run from 0 to just below 1, and
 * MeterScale maps them to the share of the bar that is lit. draw_meter() turns that share into a
 * position, asks meter_color() for the colour of positions along the bar and stores them with
 * put_pixel().
 */
#include "filterkit/audio_level.h"

#include <cmath>
#include <cstdlib>

float peak_u8(int64_t count, const uint8_t* data, int64_t stride) {
  if (count < 1 || !data) return 0.0f;
  int best = 0;
  for (int64_t i = 0; i < count; ++i) {
    // Unsigned 8-bit PCM rests at 128. A byte of 0 lies 128 away and is cut to 127, so both
    // directions share the same largest result, 127/128.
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
    // Joining the bytes low first makes the read independent of alignment and host byte order.
    const uint8_t* p = data + i * stride;
    int v = std::abs(static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)))));
    if (v > 32767) v = 32767;
    if (v > best) best = v;
  }
  return static_cast<float>(best) / 32768.0f;
}

// A range of -60 dB gives scale -1/3 and floor 0.001, so a peak of 0.1 (-20 dB) yields 1 - 1/3,
// about 0.67. A range of 0 puts floor at 1, which the peak functions never reach, so the level
// stays 0.
MeterScale::MeterScale(float range_db)
    : scale(range_db != 0.0f ? 20.0f / range_db : 0.0f), floor(std::pow(10.0f, range_db / 20.0f)) {}

float MeterScale::level(float peak) const {
  // The negated comparison also sends a NaN peak to 0.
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

#include <algorithm>
#include <cstring>
#include <vector>

#include "filterkit/media_type.h"

namespace {
bool segmented(const MeterSettings& s) { return (s.flags & 0x100) && s.segment > 0; }
// Rounds up to whole segments and returns the last position of the final one: with segments of 5,
// 12 becomes 14. Zero or less becomes -1, a fill that lights nothing.
int64_t round_to_segments(const MeterSettings& s, int64_t v) {
  if (!segmented(s)) return v;
  const int64_t seg = s.segment;
  const int64_t up = v <= 0 ? 0 : (v + seg - 1) / seg;
  return up * seg - 1;
}
// A limit is placed by its distance from the bottom of the range: range -60, limit -20 and length
// 100 give 66.67 + 0.5, cut to 67.
int64_t zone_bound(const MeterSettings& s, float limit, int64_t length) {
  const double b = s.range != 0.0f ? (static_cast<double>(s.range) - limit) / s.range * length + 0.5 : 0.0;
  return round_to_segments(s, static_cast<int64_t>(b));
}
// The colour carries red in its low byte, while the 24 and 32 bit pixels store blue first. The 16
// bit formats drop the low bits of each part.
void put_pixel(const GUID& sub, uint8_t* p, DWORD c) {
  const uint8_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
  if (sub == MEDIASUBTYPE_RGB32) {
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
  } else if (sub == MEDIASUBTYPE_RGB24) {
    p[0] = b, p[1] = g, p[2] = r;
  } else if (sub == MEDIASUBTYPE_RGB555) {
    const uint16_t v = static_cast<uint16_t>((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
    p[0] = v & 0xFF, p[1] = v >> 8;
  } else if (sub == MEDIASUBTYPE_RGB565) {
    const uint16_t v = static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
    p[0] = v & 0xFF, p[1] = v >> 8;
  }
}
}  // namespace

DWORD meter_blend(DWORD c1, DWORD c2, int64_t p, int64_t n) {
  const int64_t m = n - 1;
  if (m <= 0) return c2;  // a zone one position long shows its end colour
  // Position 0 gives c1 and position n - 1 gives c2. Adding h rounds to nearest: from 0 to 255
  // over 5 positions, p = 1 gives (255 + 2) / 4 = 64.
  p = std::clamp<int64_t>(p, 0, m);
  const int64_t h = m / 2;
  DWORD out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const int64_t a = (c1 >> shift) & 0xFF, b = (c2 >> shift) & 0xFF;
    out |= static_cast<DWORD>((b * p + a * (m - p) + h) / m) << shift;
  }
  return out;
}

DWORD meter_color(const MeterSettings& s, int64_t i, int64_t length, int64_t fill) {
  // Tested before the fill, so the gaps show in the unlit part of the bar too.
  if (segmented(s) && (i + 1) % s.segment == 0) return s.gap_color;
  if (i > fill) return s.background;
  const int64_t b1 = zone_bound(s, s.limit1, length), b2 = zone_bound(s, s.limit2, length);
  const bool gradient = (s.flags & 0x80) != 0;
  switch (s.flags & 0xF) {
    case 2:
      if (i < b1) return s.color1;
      return gradient ? meter_blend(s.color1, s.color2, i - b1, length - b1) : s.color2;
    case 3:
      if (i < b1) return s.color1;
      if (i < b2) return gradient ? meter_blend(s.color1, s.color2, i - b1, b2 - b1) : s.color2;
      return gradient ? meter_blend(s.color2, s.color3, i - b2, length - b2) : s.color3;
    default:  // one zone, and zone counts the meter does not know
      return s.color1;
  }
}

void draw_meter(const MeterSettings& s, float level, const AM_MEDIA_TYPE& type, uint8_t* buffer, int64_t size) {
  const GUID sub = type.subtype;
  const int bpp = subtype_bit_count(sub) / 8;
  const BITMAPINFOHEADER* bih = bitmap_info_header(&type);
  if (!buffer || !bih || bpp <= 0) return;
  if (sub != MEDIASUBTYPE_RGB32 && sub != MEDIASUBTYPE_RGB24 && sub != MEDIASUBTYPE_RGB555 &&
      sub != MEDIASUBTYPE_RGB565)
    return;
  const int64_t w = video_width(&type), h = std::llabs(static_cast<long long>(video_height(&type)));
  const int64_t stride = row_bytes(sub, bih->biWidth);
  const int64_t copy = std::min<int64_t>(media_type_row_bytes(&type), stride);
  if (w <= 0 || h <= 0 || stride <= 0 || copy <= 0) return;
  const bool top_down = bih->biHeight < 0;
  const bool vertical = (s.flags & 0x30) ? (s.flags & 0x10) != 0 : s.height >= s.width;
  const bool reversed = (s.flags & 0x40) != 0;
  const int64_t length = vertical ? h : w;
  const int64_t fill = round_to_segments(s, static_cast<int64_t>(static_cast<double>(length) * level));
  // Only whole rows that fit in the buffer are drawn, even if the type describes a taller picture.
  const int64_t rows = std::min<int64_t>(h, size / stride);
  if (vertical) {
    for (int64_t r = 0; r < rows; ++r) {
      int64_t i = top_down ? h - 1 - r : r;  // position counted from the bottom of the picture
      if (reversed) i = h - 1 - i;
      const DWORD c = meter_color(s, i, length, fill);
      uint8_t* row = buffer + r * stride;
      for (int64_t x = 0; x < w && (x + 1) * bpp <= copy; ++x) put_pixel(sub, row + x * bpp, c);
    }
    return;
  }
  // The scratch row follows the connection type, however wide the meter is.
  std::vector<uint8_t> scratch(static_cast<size_t>(std::max<int64_t>(copy, w * bpp)), 0);
  for (int64_t x = 0; x < w; ++x) {
    const int64_t i = reversed ? w - 1 - x : x;
    put_pixel(sub, scratch.data() + x * bpp, meter_color(s, i, length, fill));
  }
  for (int64_t r = 0; r < rows; ++r) std::memcpy(buffer + r * stride, scratch.data(), static_cast<size_t>(copy));
}
