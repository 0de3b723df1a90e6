/*
 * Allocates, clears, pads and copies planar 4:2:0 pictures. One block holds the Y, U and V planes
 * in that order, each inside a border, and the plane pointers address the first visible pixel, so
 * negative offsets reach the border. AllocateFrameBuffer sets the geometry that the other
 * functions rely on, and CopyFrame ends by rebuilding the destination's border.
 */
#include "common/frame.h"

#include <cstdlib>
#include <cstring>

namespace vtl::vp6 {

int AllocateFrameBuffer(FrameBuffer* fb, int width, int height, int border) {
  if (!fb) return -2;
  // A record can be reused for a new size. Block must be null or come from an earlier call, since
  // it is freed here.
  if (fb->Block) {
    std::free(fb->Block);
    fb->Block = nullptr;
  }
  fb->YWidth = width;
  fb->YHeight = height;
  fb->YStride = width + 2 * border;
  fb->UVWidth = width / 2;
  fb->UVHeight = height / 2;
  fb->UVStride = width / 2 + border;
  fb->Border = border;
  fb->YPlane = fb->UPlane = fb->VPlane = nullptr;
  int64_t ys = static_cast<int64_t>(fb->YStride) * (height + 2 * border);
  // For 176x144 with border 32, ys is 240 * 208 = 49920 and cs is 120 * 104 = 12480, so the two
  // chroma planes add half of ys.
  int64_t cs = static_cast<int64_t>(width / 2 + border) * (height / 2 + border);
  fb->FrameSize = static_cast<int32_t>(ys * 3 / 2);
  // Two luma rows of slack after the last plane: the inter prediction reads whole 16-byte rows
  // from a read area up to the buffer's last pixel.
  size_t bytes = static_cast<size_t>(ys * 3 / 2 + 2 * fb->YStride);
  // aligned_alloc wants a size that is a multiple of the alignment.
  bytes = (bytes + 31) & ~static_cast<size_t>(31);
  void* p = std::aligned_alloc(32, bytes);
  if (!p) return -1;
  fb->Block = static_cast<uint8_t*>(p);
  fb->YPlane = fb->Block + border * fb->YStride + border;
  fb->UPlane = fb->Block + ys + (border / 2) * fb->UVStride + border / 2;
  fb->VPlane = fb->Block + ys + cs + (border / 2) * fb->UVStride + border / 2;
  return 0;
}

int FreeFrameBuffer(FrameBuffer* fb) {
  if (!fb) return -1;
  std::free(fb->Block);
  fb->Block = nullptr;
  fb->YPlane = fb->UPlane = fb->VPlane = nullptr;
  return 0;
}

int ClearFrameBuffer(FrameBuffer* fb) {
  if (!fb) return -1;
  if (!fb->Block) return 0;
  // Starting at the first visible pixel, the fill runs through the side borders between rows but
  // leaves the border rows above alone.
  std::memset(fb->YPlane, 0, static_cast<size_t>(fb->YStride) * fb->YHeight);
  std::memset(fb->UPlane, 128, static_cast<size_t>(fb->UVStride) * fb->UVHeight);
  std::memset(fb->VPlane, 128, static_cast<size_t>(fb->UVStride) * fb->UVHeight);
  return 0;
}

namespace {

void ExtendPlane(uint8_t* plane, int w, int h, int stride, int b) {
  if (w <= 0 || h <= 0) return;
  for (int r = 0; r < h; ++r) {
    uint8_t* row = plane + r * stride;
    std::memset(row - b, row[0], b);
    std::memset(row + w, row[w - 1], b);
  }
  // The side borders must be filled first: these copies take full strides and so carry the corners
  // along.
  for (int r = 1; r <= b; ++r) {
    std::memcpy(plane - r * stride - b, plane - b, stride);
    std::memcpy(plane + (h - 1 + r) * stride - b, plane + (h - 1) * stride - b, stride);
  }
}

}  // namespace

void ExtendBorders(FrameBuffer* fb) {
  if (!fb || !fb->Block) return;
  ExtendPlane(fb->YPlane, fb->YWidth, fb->YHeight, fb->YStride, fb->Border);
  ExtendPlane(fb->UPlane, fb->YWidth / 2, fb->YHeight / 2, fb->YStride / 2, fb->Border / 2);
  ExtendPlane(fb->VPlane, fb->YWidth / 2, fb->YHeight / 2, fb->YStride / 2, fb->Border / 2);
}

void CopyFrame(const FrameBuffer* src, FrameBuffer* dst) {
  if (!src || !dst || !src->Block || !dst->Block) return;
  int w = src->YWidth < dst->YWidth ? src->YWidth : dst->YWidth;
  int h = src->YHeight < dst->YHeight ? src->YHeight : dst->YHeight;
  for (int r = 0; r < h; ++r) std::memcpy(dst->YPlane + r * dst->YStride, src->YPlane + r * src->YStride, w);
  for (int r = 0; r < h / 2; ++r) {
    std::memcpy(dst->UPlane + r * dst->UVStride, src->UPlane + r * src->UVStride, w / 2);
    std::memcpy(dst->VPlane + r * dst->UVStride, src->VPlane + r * src->UVStride, w / 2);
  }
  ExtendBorders(dst);
}

}  // namespace vtl::vp6
