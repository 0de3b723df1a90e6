// The test camera's painter against the picture drawn one pixel at a time from its definition
// (devices/test_pattern.h), for every subtype, with and without grain, over the brightness
// range and for frame numbers where the bars wrap and the counter's high bits are set. The
// stored pictures the other tests compare (frame counters, bars, grain) rely on this.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "devices/test_pattern.h"

namespace {

using vtl::devices::TestPatternPainter;

struct Rgb {
  int r, g, b;
};
struct Yuv {
  uint8_t y, u, v;
};

Rgb PatternAt(int x, int y, int width, int height, long n, bool grain, int brightness) {
  static constexpr Rgb kBars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                   {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  const int band = std::max(8, height / 16);
  if (y < band) {
    const bool bit = (n >> (23 - x * 24 / width)) & 1;
    return bit ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  }
  Rgb c = kBars[static_cast<int>((x + n * 4) % width) * 8 / width];
  auto add = [](Rgb k, int d) {
    return Rgb{std::clamp(k.r + d, 0, 255), std::clamp(k.g + d, 0, 255), std::clamp(k.b + d, 0, 255)};
  };
  if (grain) {
    const uint32_t row = (static_cast<uint32_t>(y) * 19349663u ^ static_cast<uint32_t>(n) * 83492791u) * 2654435761u;
    const uint32_t k = (row >> 20) % 2048 * 2 + static_cast<uint32_t>(x);
    c = add(c, static_cast<int>((k * 2654435761u) >> 26) - 32);
  }
  return add(c, brightness);
}

Yuv ToYuv(const Rgb& c) {
  auto clip = [](double d) { return static_cast<uint8_t>(std::clamp(d + 0.5, 0.0, 255.0)); };
  return {clip(0.257 * c.r + 0.504 * c.g + 0.098 * c.b + 16), clip(-0.148 * c.r - 0.291 * c.g + 0.439 * c.b + 128),
          clip(0.439 * c.r - 0.368 * c.g - 0.071 * c.b + 128)};
}

// The picture drawn pixel by pixel from the definition, in RGB and in YUV, once for every
// subtype that packs it.
struct Picture {
  int w, h;
  std::vector<Rgb> rgb;
  std::vector<Yuv> yuv;
  const Rgb& RgbAt(int x, int y) const { return rgb[static_cast<size_t>(y) * w + x]; }
  const Yuv& YuvAt(int x, int y) const { return yuv[static_cast<size_t>(y) * w + x]; }
};

Picture Definition(int w, int h, long n, bool grain, int brightness) {
  Picture p{w, h, {}, {}};
  p.rgb.reserve(static_cast<size_t>(w) * h);
  p.yuv.reserve(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      p.rgb.push_back(PatternAt(x, y, w, h, n, grain, brightness));
      p.yuv.push_back(ToYuv(p.rgb.back()));
    }
  return p;
}

// The picture packed as the subtype lays it out; bytes the format leaves alone (RGB24 row
// padding) stay 0xAB.
std::vector<BYTE> Reference(const GUID& st, const Picture& pic, size_t size) {
  const int w = pic.w, h = pic.h;
  std::vector<BYTE> out(size, 0xAB);
  BYTE* data = out.data();
  if (st == MEDIASUBTYPE_RGB24 || st == MEDIASUBTYPE_RGB32) {
    const int bpp = st == MEDIASUBTYPE_RGB24 ? 3 : 4;
    const int stride = st == MEDIASUBTYPE_RGB24 ? ((w * 3 + 3) & ~3) : w * 4;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        BYTE* q = data + static_cast<size_t>(h - 1 - y) * stride + x * bpp;
        const Rgb& c = pic.RgbAt(x, y);
        q[0] = static_cast<BYTE>(c.b), q[1] = static_cast<BYTE>(c.g), q[2] = static_cast<BYTE>(c.r);
        if (bpp == 4) q[3] = 0xFF;
      }
  } else if (st == MEDIASUBTYPE_I420 || st == MEDIASUBTYPE_YV12) {
    BYTE* p1 = data + static_cast<size_t>(w) * h;
    BYTE* p2 = p1 + static_cast<size_t>(w / 2) * (h / 2);
    BYTE* up = st == MEDIASUBTYPE_I420 ? p1 : p2;
    BYTE* vp = st == MEDIASUBTYPE_I420 ? p2 : p1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Yuv& c = pic.YuvAt(x, y);
        data[static_cast<size_t>(y) * w + x] = c.y;
        if (!(x & 1) && !(y & 1)) {
          up[static_cast<size_t>(y / 2) * (w / 2) + x / 2] = c.u;
          vp[static_cast<size_t>(y / 2) * (w / 2) + x / 2] = c.v;
        }
      }
  } else {
    const bool uyvy = st == MEDIASUBTYPE_UYVY;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; x += 2) {
        const Yuv &a = pic.YuvAt(x, y), &b = pic.YuvAt(x + 1, y);
        BYTE* q = data + static_cast<size_t>(y) * w * 2 + x * 2;
        if (uyvy)
          q[0] = a.u, q[1] = a.y, q[2] = a.v, q[3] = b.y;
        else
          q[0] = a.y, q[1] = a.u, q[2] = b.y, q[3] = a.v;
      }
  }
  return out;
}

size_t ImageBytes(const GUID& st, int w, int h) {
  if (st == MEDIASUBTYPE_RGB24) return static_cast<size_t>((w * 3 + 3) & ~3) * h;
  if (st == MEDIASUBTYPE_RGB32) return static_cast<size_t>(w) * h * 4;
  if (st == MEDIASUBTYPE_I420 || st == MEDIASUBTYPE_YV12) return static_cast<size_t>(w) * h * 3 / 2;
  return static_cast<size_t>(w) * h * 2;
}

TEST(TestPatternPainter, DrawsThePictureOfItsDefinition) {
  const GUID* subtypes[] = {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY,  &MEDIASUBTYPE_I420,
                            &MEDIASUBTYPE_YV12, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32};
  struct Size {
    int w, h;
  };
  // 178 wide: RGB24 rows padded; 1080 high: an odd counter band (67 rows) ends inside a chroma
  // row pair; 98 wide: the bars and the counter blocks do not divide the width.
  const Size sizes[] = {{64, 48}, {178, 144}, {98, 1080}};
  const long frames[] = {0, 1, 17, 5000, (1L << 23) + 12345};
  // One painter per subtype sees the sizes, frames and brightness change under it; each
  // picture is drawn from the definition once and packed for every subtype.
  TestPatternPainter painters[std::size(subtypes)];
  for (const Size& s : sizes)
    for (bool grain : {false, true})
      for (int brightness : {0, 37, -100, 100})
        for (long n : frames) {
          const Picture pic = Definition(s.w, s.h, n, grain, brightness);
          for (size_t i = 0; i < std::size(subtypes); ++i) {
            const GUID* st = subtypes[i];
            const size_t size = ImageBytes(*st, s.w, s.h);
            std::vector<BYTE> drawn(size, 0xAB);
            ASSERT_TRUE(painters[i].Draw(*st, drawn.data(), s.w, s.h, n, grain, brightness));
            const std::vector<BYTE> want = Reference(*st, pic, size);
            if (drawn == want) continue;
            const auto diff = std::mismatch(drawn.begin(), drawn.end(), want.begin());
            FAIL() << "subtype " << std::hex << st->Data1 << std::dec << " " << s.w << "x" << s.h << " frame " << n
                   << " grain " << grain << " brightness " << brightness << ": first difference at byte "
                   << (diff.first - drawn.begin());
          }
        }
}

TEST(TestPatternPainter, RefusesWhatItCannotDraw) {
  TestPatternPainter painter;
  std::vector<BYTE> buffer(64 * 48 * 4);
  EXPECT_FALSE(painter.Draw(MEDIASUBTYPE_PCM, buffer.data(), 64, 48, 0, false, 0));
  EXPECT_FALSE(painter.Draw(MEDIASUBTYPE_YUY2, buffer.data(), 63, 48, 0, false, 0));
  EXPECT_FALSE(painter.Draw(MEDIASUBTYPE_YUY2, nullptr, 64, 48, 0, false, 0));
  EXPECT_FALSE(painter.Draw(MEDIASUBTYPE_YUY2, buffer.data(), 64, 48, -1, false, 0));
}

}  // namespace
