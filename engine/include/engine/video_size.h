// The size of the frames the video encoder actually receives. The crop step evens its margins
// before it hands them to the crop filter, so the encoded size follows the evened margins, not
// the margins as the user gave them; everything that reports the encoded size (the stream
// metadata, the encoder settings) takes it from here.
#pragma once

namespace vtl::engine {

struct CropMargins {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const CropMargins&) const = default;
};

struct FrameSize {
  int width = 0, height = 0;
  bool operator==(const FrameSize&) const = default;
};

// When bottom - top is odd, bottom is lowered by 1; when right - left is odd, right is lowered
// by 1 (so top + bottom and left + right become even). A margin that would become negative
// is raised by 1 instead: a negative margin never reaches the crop filter.
CropMargins EvenCropMargins(const CropMargins& raw);

// The evened margins as the crop filter takes them on planar 4:2:0 video, where every margin
// must be even (a chroma row or column covers two of the picture's): an odd top margin gives
// its odd row to the bottom one, an odd left margin its odd column to the right one. The
// sums, and so the encoded size, stay those of the evened margins; the picture moves by one
// row or column at most.
CropMargins PlanarCropMargins(const CropMargins& evened);

// Resize wins; else the capture size less the evened crop margins when crop is on.
FrameSize EncodedVideoSize(const FrameSize& capture, bool crop_enabled, const CropMargins& raw_margins,
                           bool resize_enabled, const FrameSize& resize);

}  // namespace vtl::engine
