// Bordered planar 4:2:0 pictures of the VP6 codec.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

struct FrameBuffer {
  int32_t YWidth = 0;
  int32_t YHeight = 0;
  int32_t YStride = 0;
  int32_t UVWidth = 0;
  int32_t UVHeight = 0;
  int32_t UVStride = 0;
  uint8_t* YPlane = nullptr;
  uint8_t* UPlane = nullptr;
  uint8_t* VPlane = nullptr;
  uint8_t* Block = nullptr;
  int32_t Border = 0;
  int32_t FrameSize = 0;
};

// 0 success, -2 null record, -1 out of memory (Block null, geometry set).
int AllocateFrameBuffer(FrameBuffer* fb, int width, int height, int border);
int FreeFrameBuffer(FrameBuffer* fb);
int ClearFrameBuffer(FrameBuffer* fb);
// Replicates the edge pixels of the visible area into the border.
void ExtendBorders(FrameBuffer* fb);
// Copies the visible area (each record with its own pitches), then extends the destination.
void CopyFrame(const FrameBuffer* src, FrameBuffer* dst);

}  // namespace vtl::vp6
