#include "engine/video_size.h"

namespace vtl::engine {
namespace {

// Makes a + b even by moving b one step, down unless that would make it negative.
int EvenPartner(int a, int b) {
  if (((b - a) & 1) == 0) return b;
  return b > 0 ? b - 1 : b + 1;
}

}  // namespace

CropMargins EvenCropMargins(const CropMargins& raw) {
  CropMargins m = raw;
  m.bottom = EvenPartner(raw.top, raw.bottom);
  m.right = EvenPartner(raw.left, raw.right);
  return m;
}

CropMargins PlanarCropMargins(const CropMargins& evened) {
  CropMargins m = evened;
  if (m.top & 1) --m.top, ++m.bottom;
  if (m.left & 1) --m.left, ++m.right;
  return m;
}

FrameSize EncodedVideoSize(const FrameSize& capture, bool crop_enabled, const CropMargins& raw_margins,
                           bool resize_enabled, const FrameSize& resize) {
  if (resize_enabled) return resize;
  if (!crop_enabled) return capture;
  const CropMargins m = EvenCropMargins(raw_margins);
  return {capture.width - m.left - m.right, capture.height - m.top - m.bottom};
}

}  // namespace vtl::engine
