/*
 * Recognises the uncompressed video formats a preview can show and turns their pictures into
 * 0x00RRGGBB pixels, top row first. ParseVideoFormat reduces a media type to a VideoFormat, and
 * the copying and converting functions trust its stride and image_size, so a format must come from
 * there. CopyFrame keeps a picture raw for later, while ConvertFrame sizes a buffer and leaves the
 * work to ConvertFrameInto. Each of these three compares the data's size with image_size before
 * reading any of it.
 */
#include "frame_convert.h"

#include <cstring>

#include "filterkit/yv12_converters.h"

namespace vtl::renderers {
namespace {

// Keeps later arithmetic small: 8192 x 8192 pixels of 4 bytes are 268,435,456 bytes, which still
// fits an int.
constexpr int kMaxSide = 8192;

bool IsPlanar(const GUID& s) { return s == MEDIASUBTYPE_YV12 || s == MEDIASUBTYPE_I420 || s == MEDIASUBTYPE_IYUV; }

// Zero stands for planar subtypes as well as unknown ones, so ParseVideoFormat asks IsPlanar too
// before it refuses a type.
int BytesPerPixel(const GUID& s) {
  if (s == MEDIASUBTYPE_RGB32 || s == MEDIASUBTYPE_ARGB32) return 4;
  if (s == MEDIASUBTYPE_RGB24) return 3;
  if (s == MEDIASUBTYPE_RGB565 || s == MEDIASUBTYPE_RGB555) return 2;
  return 0;
}

// Five or six bits widened to eight, so that full scale stays full scale.
uint32_t Widen5(uint32_t v) { return (v << 3) | (v >> 2); }
uint32_t Widen6(uint32_t v) { return (v << 2) | (v >> 4); }

void ConvertRgbRow(const GUID& s, const BYTE* in, int width, uint32_t* out) {
  if (s == MEDIASUBTYPE_RGB32 || s == MEDIASUBTYPE_ARGB32) {
    std::memcpy(out, in, static_cast<size_t>(width) * 4);
    // The fourth byte may hold alpha or leftovers; pixels here promise zero in it.
    for (int x = 0; x < width; ++x) out[x] &= 0x00FFFFFFu;
  } else if (s == MEDIASUBTYPE_RGB24) {
    for (int x = 0; x < width; ++x, in += 3) out[x] = (uint32_t{in[2]} << 16) | (uint32_t{in[1]} << 8) | in[0];
  } else if (s == MEDIASUBTYPE_RGB565) {
    for (int x = 0; x < width; ++x, in += 2) {
      // The low byte comes first: bytes 00 F8 give 0xF800, whose top five bits are 31, so the
      // pixel becomes 0xFF0000.
      const uint32_t p = in[0] | (uint32_t{in[1]} << 8);
      out[x] = (Widen5(p >> 11) << 16) | (Widen6((p >> 5) & 0x3F) << 8) | Widen5(p & 0x1F);
    }
  } else {  // RGB555
    for (int x = 0; x < width; ++x, in += 2) {
      const uint32_t p = in[0] | (uint32_t{in[1]} << 8);
      out[x] = (Widen5((p >> 10) & 0x1F) << 16) | (Widen5((p >> 5) & 0x1F) << 8) | Widen5(p & 0x1F);
    }
  }
}

}  // namespace

bool ParseVideoFormat(const AM_MEDIA_TYPE& mt, VideoFormat* out) {
  if (mt.majortype != MEDIATYPE_Video || mt.formattype != FORMAT_VideoInfo || !mt.pbFormat ||
      mt.cbFormat < sizeof(VIDEOINFOHEADER))
    return false;
  const BITMAPINFOHEADER& bih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  const int bpp = BytesPerPixel(mt.subtype);
  const bool planar = IsPlanar(mt.subtype);
  if (!bpp && !planar) return false;
  // Widened to 64 bits before the sign is turned, since the most negative 32-bit height has no
  // positive counterpart.
  const int64_t w = bih.biWidth, h = bih.biHeight < 0 ? -int64_t{bih.biHeight} : int64_t{bih.biHeight};
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return false;
  // The chroma planes have half the width and height, so either side being odd is refused; the OR
  // tests both low bits at once.
  if (planar && ((w | h) & 1)) return false;
  VideoFormat f;
  f.subtype = mt.subtype;
  f.width = static_cast<int>(w);
  f.height = static_cast<int>(h);
  if (planar) {
    f.stride = static_cast<size_t>(w);
    f.image_size = static_cast<size_t>(w * h + w * h / 2);
  } else {
    f.bottom_up = bih.biHeight > 0;
    // RGB rows are padded to a multiple of four bytes: 5 pixels of RGB24 take 15 bytes, and (15 +
    // 3) & ~3 gives 16.
    f.stride = static_cast<size_t>((w * bpp + 3) & ~int64_t{3});
    f.image_size = f.stride * static_cast<size_t>(h);
  }
  *out = f;
  return true;
}

bool CopyFrame(const VideoFormat& format, const BYTE* data, size_t size, RawFrame* out) {
  if (!data || size < format.image_size) return false;
  out->format = format;
  out->data.assign(data, data + format.image_size);
  return true;
}

bool ConvertFrame(const VideoFormat& f, const BYTE* data, size_t size, Frame* out) {
  if (!data || size < f.image_size) return false;
  out->width = f.width;
  out->height = f.height;
  out->pixels.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
  return ConvertFrameInto(f, data, size, out->pixels.data(), static_cast<size_t>(f.width));
}

bool ConvertFrameInto(const VideoFormat& f, const BYTE* data, size_t size, uint32_t* out, size_t stride) {
  if (!data || size < f.image_size || stride < static_cast<size_t>(f.width)) return false;
  if (IsPlanar(f.subtype)) {
    // The program's start has registered the converters (the lookup registers them itself
    // when the table is still empty); registering here would append a further set.
    static const Yv12OutputConverter to_rgb32 = find_yv12_converter(YV12_OUT_RGB32);
    const size_t luma = static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
    const BYTE* second = data + luma;
    const BYTE* third = second + luma / 4;
    const bool yv12 = f.subtype == MEDIASUBTYPE_YV12;  // V before U
    Yv12Picture pic{};
    pic.width = static_cast<uint32_t>(f.width);
    pic.height = static_cast<uint32_t>(f.height);
    pic.chroma_width = pic.width / 2;
    pic.chroma_height = pic.height / 2;
    pic.y = data;
    pic.u = yv12 ? third : second;
    pic.v = yv12 ? second : third;
    pic.y_step = -f.width;
    pic.chroma_step = -(f.width / 2);
    to_rgb32(reinterpret_cast<uint8_t*>(out), static_cast<int>(stride * 4), &pic);
    for (int y = 0; y < f.height; ++y) {
      uint32_t* row = out + static_cast<size_t>(y) * stride;
      for (int x = 0; x < f.width; ++x) row[x] &= 0x00FFFFFFu;
    }
    return true;
  }
  for (int y = 0; y < f.height; ++y) {
    // For a bottom-up picture 240 rows high, output row 0 is read from stored row 239.
    const int row = f.bottom_up ? f.height - 1 - y : y;
    ConvertRgbRow(f.subtype, data + static_cast<size_t>(row) * f.stride, f.width,
                  out + static_cast<size_t>(y) * stride);
  }
  return true;
}

}  // namespace vtl::renderers
