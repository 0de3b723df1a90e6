/*
 * Builds two synthetic I420 test clips in memory from per-pixel RGB functions. Both go through the
 * same path: a lambda gives the colour at a point, draw turns it into planes, and noise is added
 * last. The first clip draws one wide picture once and copies a sliding window out of it, while
 * the second redraws its picture for each frame. Motion runs out and back so playback can loop,
 * but the noise generator carries on from frame to frame, so equal positions still get different
 * grain. Seeds are fixed, which makes the clips repeatable.
 */
#include "vtl_bench/clips.h"

#include <algorithm>
#include <cmath>

namespace vtl::bench {

namespace {

struct Rgb {
  int r, g, b;
};

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Studio-range BT.601.
uint8_t luma_of(Rgb c) { return clamp8(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16); }
// The chroma weights sum to zero, so any grey gives exactly 128: the products cancel and the
// rounding 128 >> 8 is 0.
uint8_t cb_of(Rgb c) { return clamp8(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128); }
uint8_t cr_of(Rgb c) { return clamp8(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128); }

// Writes the I420 picture of an RGB function: luma per pixel, chroma from the 2x2 average.
template <class Fn>
void draw(int w, int h, Fn rgb_at, std::vector<uint8_t>* out) {
  // Width and height must be even, because the loops below write whole 2x2 blocks and the chroma
  // planes are sized from w / 2 and h / 2.
  out->resize(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* y_plane = out->data();
  uint8_t* u_plane = y_plane + static_cast<size_t>(w) * h;
  uint8_t* v_plane = u_plane + static_cast<size_t>(w / 2) * (h / 2);
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; x += 2) {
      Rgb sum{0, 0, 0};
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          Rgb c = rgb_at(x + dx, y + dy);
          y_plane[static_cast<size_t>(y + dy) * w + x + dx] = luma_of(c);
          sum.r += c.r, sum.g += c.g, sum.b += c.b;
        }
      Rgb avg{sum.r / 4, sum.g / 4, sum.b / 4};
      const size_t c = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
      u_plane[c] = cb_of(avg);
      v_plane[c] = cr_of(avg);
    }
}

uint32_t hash2(int x, int y) {
  // Unsigned arithmetic wraps by definition, so large coordinates hash the same way everywhere.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// Smooth noise in 0..255 with features about `cell` pixels across.
int value_noise(int x, int y, int cell) {
  // Blends the hashed values of the four surrounding grid corners. With cell 48 and x = 60, xi is
  // 1 and fx is 12, so the left corner weighs 36 and the right 12. The weights total cell * cell,
  // which keeps the result in 0..255. Coordinates must not be negative.
  const int xi = x / cell, yi = y / cell, fx = x % cell, fy = y % cell;
  auto v = [](int a, int b) { return static_cast<int>(hash2(a, b) & 255); };
  const int top = v(xi, yi) * (cell - fx) + v(xi + 1, yi) * fx;
  const int bottom = v(xi, yi + 1) * (cell - fx) + v(xi + 1, yi + 1) * fx;
  return (top * (cell - fy) + bottom * fy) / (cell * cell);
}

struct Noise {
  uint32_t s;
  // Xorshift step: a zero state would stay zero for good, so the seed must be nonzero.
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  // Adds a uniform value in [-amp, amp] to every byte of [p, p + n).
  void add(uint8_t* p, size_t n, int amp) {
    // For amp 2 the span is 5, so the remainder 0..4 becomes -2..2 after subtracting amp.
    const uint32_t span = 2 * static_cast<uint32_t>(amp) + 1;
    for (size_t i = 0; i < n; ++i) p[i] = clamp8(p[i] + static_cast<int>(next() % span) - amp);
  }
};

void add_noise(int w, int h, int luma_amp, int chroma_amp, Noise* noise, std::vector<uint8_t>* f) {
  const size_t luma = static_cast<size_t>(w) * h;
  noise->add(f->data(), luma, luma_amp);
  if (chroma_amp > 0) noise->add(f->data() + luma, f->size() - luma, chroma_amp);
}

// 0, 1, ..., frames / 2, ..., 1: a motion that returns to its start, so the clip loops.
int there_and_back(int n, int frames) { return n <= frames / 2 ? n : frames - n; }

}  // namespace

Clip panning_clip(int width, int height, int frames) {
  constexpr int kStep = 4;
  Clip clip{"panning", width, height, {}};
  // The extra width is the furthest pan: 1280 wide with 60 frames gives 1400, and the largest
  // offset, 120, ends exactly at the right edge.
  const int base_w = width + kStep * (frames / 2);
  const int h = height;
  auto horizon = [&](int x) {
    return static_cast<int>(h * (0.45 + 0.08 * std::sin(x * 0.0157) + 0.04 * std::sin(x * 0.04 + 1.0)));
  };
  auto rgb_at = [&](int x, int y) -> Rgb {
    const int sky_line = horizon(x);
    // Buildings: blocks of lit and dark windows standing on the hills.
    const int block = x / 90, in_block = x % 90;
    // The second hash argument separates the choices made for one block: 7 for height, 3 for
    // presence, 11 for wall shade. h must be at least 4, or the modulus is zero.
    const int roof = sky_line - static_cast<int>(hash2(block, 7) % static_cast<uint32_t>(h / 4));
    if (hash2(block, 3) % 3 != 0 && in_block > 8 && y >= roof && y < sky_line + h / 20) {
      const bool window = (in_block % 14) > 5 && ((y - roof) % 18) > 7;
      const bool lit = hash2(x / 14, (y - roof) / 18) % 4 == 0;
      if (window) return lit ? Rgb{240, 220, 150} : Rgb{40, 50, 70};
      const int wall = 110 + static_cast<int>(hash2(block, 11) % 80);
      return Rgb{wall, wall - 10, wall - 25};
    }
    if (y < sky_line) {
      // Noise up to 150 leaves clear sky; a value of 200 adds 100 to red and green.
      const int cloud = std::max(0, value_noise(x, y, 48) - 150) * 2;
      return Rgb{std::min(255, 90 + y * 80 / h + cloud), std::min(255, 140 + y * 60 / h + cloud),
                 std::min(255, 230 + cloud / 8)};
    }
    // Ground: grass and earth at two scales with fine grain.
    const int coarse = value_noise(x, y, 32), fine = value_noise(x, y, 5), grain = static_cast<int>(hash2(x, y) % 24);
    // These sums peak at 210, 227 and 72, so no clamping is needed.
    return Rgb{60 + coarse / 3 + fine / 6 + grain, 90 + coarse / 4 + fine / 5 + grain, 30 + fine / 8 + grain / 2};
  };
  std::vector<uint8_t> base;
  draw(base_w, h, rgb_at, &base);
  const uint8_t* base_y = base.data();
  const uint8_t* base_u = base_y + static_cast<size_t>(base_w) * h;
  const uint8_t* base_v = base_u + static_cast<size_t>(base_w / 2) * (h / 2);
  Noise noise{0x9E3779B9u};
  clip.frames.resize(static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) {
    std::vector<uint8_t>& f = clip.frames[static_cast<size_t>(n)];
    f.resize(clip.frame_bytes());
    // The offset is a multiple of 4, so off / 2 is a whole chroma sample and colour stays aligned
    // with luma.
    const int off = kStep * there_and_back(n, frames);
    uint8_t* fy = f.data();
    uint8_t* fu = fy + static_cast<size_t>(width) * h;
    uint8_t* fv = fu + static_cast<size_t>(width / 2) * (h / 2);
    for (int y = 0; y < h; ++y)
      std::copy_n(base_y + static_cast<size_t>(y) * base_w + off, width, fy + static_cast<size_t>(y) * width);
    for (int y = 0; y < h / 2; ++y) {
      std::copy_n(base_u + static_cast<size_t>(y) * (base_w / 2) + off / 2, width / 2,
                  fu + static_cast<size_t>(y) * (width / 2));
      std::copy_n(base_v + static_cast<size_t>(y) * (base_w / 2) + off / 2, width / 2,
                  fv + static_cast<size_t>(y) * (width / 2));
    }
    // Added to the copy, not the base, so the grain does not travel with the scene.
    add_noise(width, h, 2, 0, &noise, &f);
  }
  return clip;
}

Clip noisy_pattern_clip(int width, int height, int frames) {
  Clip clip{"noisy pattern", width, height, {}};
  const int w = width, h = height;
  static const Rgb kBars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                              {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
  const int box = std::max(8, h / 5);
  Noise noise{0x2545F491u};
  clip.frames.resize(static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) {
    const int t = there_and_back(n, frames);
    // At 1280x720 the box is 144 wide and box_x goes from 0 to 1136 at the halfway frame. The max
    // avoids dividing by zero in a one-frame clip.
    const int box_x = (w - box) * t / std::max(1, frames / 2), box_y = h / 2 - box / 2;
    auto rgb_at = [&](int x, int y) -> Rgb {
      // Tested first so that the box covers whatever pattern lies beneath it.
      if (x >= box_x && x < box_x + box && y >= box_y && y < box_y + box) {
        const bool border = x < box_x + 4 || x >= box_x + box - 4 || y < box_y + 4 || y >= box_y + box - 4;
        return border ? Rgb{0, 0, 0} : Rgb{235, 235, 235};
      }
      // Since x < w, the index stays in 0..6.
      if (y < h / 4) return kBars[x * 7 / w];
      if (y < h / 3) {
        const int g = x * 255 / w;
        return Rgb{g, g, g};
      }
      if (x < w / 3 && y > h * 2 / 3) {
        const bool dark = (((x + t) / 16) + ((y - t) / 16)) % 2 != 0;
        return dark ? Rgb{20, 20, 20} : Rgb{220, 220, 220};
      }
      const int r = x * 255 / w, g = y * 255 / h;
      return Rgb{r, g, 255 - (r + g) / 2};
    };
    draw(w, h, rgb_at, &clip.frames[static_cast<size_t>(n)]);
    add_noise(w, h, 12, 6, &noise, &clip.frames[static_cast<size_t>(n)]);
  }
  return clip;
}

}  // namespace vtl::bench
