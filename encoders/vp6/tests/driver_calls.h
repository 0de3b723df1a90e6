// Test helpers for the codec driver: opening and closing an instance, sending a message, and
// the bitmap header of an input or output format.
#pragma once
#include <cstdint>

#include "decoder/registry.h"
#include "driver/vp6_driver.h"

namespace vtl::vp6::test {

inline intptr_t OpenDriver(uint32_t fcc = Fourcc('V', 'P', '6', '2'), uint32_t flags = ICMODE_COMPRESS) {
  ICOPEN op{};
  op.dwSize = sizeof op;
  op.fccType = Fourcc('v', 'i', 'd', 'c');
  op.fccHandler = fcc;
  op.dwFlags = flags;
  return VP6DriverProc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<intptr_t>(&op));
}

inline void CloseDriver(intptr_t h) { VP6DriverProc(h, nullptr, DRV_CLOSE, 0, 0); }

inline intptr_t Send(intptr_t h, uint32_t msg, const void* a = nullptr, intptr_t b = 0) {
  return VP6DriverProc(h, nullptr, msg, reinterpret_cast<intptr_t>(a), b);
}

inline BITMAPINFOHEADER Header(int w, int h, uint32_t compression, int bits) {
  BITMAPINFOHEADER b{};
  b.biSize = sizeof b;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = static_cast<uint16_t>(bits);
  b.biCompression = compression;
  return b;
}

}  // namespace vtl::vp6::test
