// Feeds arbitrary bytes to the driver as a persisted settings record (binary or text form),
// then starts a small compress session with whatever was applied and codes three frames (the
// third inter frame starts from what the second measured).
// Every record must be applied or ignored without overflow or out-of-bounds access.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/vp6_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vtl::vp6;
  ICOPEN op{};
  op.dwSize = 36;
  op.fccHandler = 0x32365056;  // "VP62"
  op.dwFlags = ICMODE_COMPRESS;
  intptr_t drv = VP6DriverProc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<intptr_t>(&op));
  if (!drv) return 0;
  std::vector<uint8_t> rec(data, data + size);
  VP6DriverProc(drv, nullptr, ICM_SETSTATE, reinterpret_cast<intptr_t>(rec.data()), static_cast<intptr_t>(rec.size()));
  BITMAPINFOHEADER in{}, out{};
  in.biSize = out.biSize = sizeof in;
  in.biWidth = out.biWidth = 48;
  in.biHeight = out.biHeight = 32;
  in.biPlanes = out.biPlanes = 1;
  in.biBitCount = 12;
  in.biCompression = 0x32315659;  // "YV12"
  out.biCompression = op.fccHandler;
  if (VP6DriverProc(drv, nullptr, ICM_COMPRESS_BEGIN, reinterpret_cast<intptr_t>(&in),
                    reinterpret_cast<intptr_t>(&out)) == ICERR_OK) {
    std::vector<uint8_t> picture(48 * 32 * 3 / 2, 128);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> buffer(
        static_cast<size_t>(VP6DriverProc(drv, nullptr, ICM_COMPRESS_GET_SIZE, reinterpret_cast<intptr_t>(&in), 0)));
    for (int f = 0; f < 3; ++f) {
      uint32_t flags = 0;
      ICCOMPRESS ic{};
      ic.lpbiOutput = &out;
      ic.lpOutput = buffer.data();
      ic.lpbiInput = &in;
      ic.lpInput = picture.data();
      ic.lpdwFlags = &flags;
      VP6DriverProc(drv, nullptr, ICM_COMPRESS, reinterpret_cast<intptr_t>(&ic), 0);
      for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(picture[i] + i % 5);
      // A second settings pass while the encoder runs.
      VP6DriverProc(drv, nullptr, ICM_SETSTATE, reinterpret_cast<intptr_t>(rec.data()),
                    static_cast<intptr_t>(rec.size()));
    }
  }
  VP6DriverProc(drv, nullptr, DRV_CLOSE, 0, 0);
  return 0;
}
