// What a preview renderer shows: the formats it takes, and one sample turned into 32-bit
// 0x00RRGGBB pixels, top row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dshow/dshow.h"

namespace vtl::renderers {

struct VideoFormat {
  GUID subtype{};
  int width = 0, height = 0;
  bool bottom_up = false;  // an RGB picture with a positive height
  size_t stride = 0;       // bytes per row (of the luma plane for planar formats)
  size_t image_size = 0;   // bytes of one whole picture
};

// The format of a media type the renderer can show; false for anything else (not video, an
// unknown subtype or format block, a size out of range, an odd size of a planar format).
bool ParseVideoFormat(const AM_MEDIA_TYPE& mt, VideoFormat* out);

struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
};

// Converts one picture; false (and the frame untouched) when the data is shorter than the
// format's picture.
bool ConvertFrame(const VideoFormat& format, const BYTE* data, size_t size, Frame* out);
// The same straight into rows of `stride` pixels (at least the picture's width) at `out`: a
// window's canvas when it shows the picture at its own size, so no copy of it is made.
bool ConvertFrameInto(const VideoFormat& format, const BYTE* data, size_t size, uint32_t* out, size_t stride);

// A sample's picture as it came, with its format: what the streaming thread hands over, so that
// only the pictures the window takes are ever converted.
struct RawFrame {
  VideoFormat format;
  std::vector<BYTE> data;
};
// Copies one picture; false when the data is shorter than the format's picture.
bool CopyFrame(const VideoFormat& format, const BYTE* data, size_t size, RawFrame* out);

}  // namespace vtl::renderers
