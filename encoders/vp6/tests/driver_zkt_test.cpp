// The driver's frames in a ZKT file, decoded by the ffmpeg program: frame for frame, at the
// configured (not the aligned) size, with a bit-rate change visible in the per-second sizes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/registry.h"
#include "driver/vp6_driver.h"
#include "encoder/test_sequence.h"
#include "zktmux_testing/file_stream.h"
#include "zktmux/zkt_format.h"

namespace vtl::vp6 {
namespace {

// Drives the encoder through VP6DriverProc messages in the order open, set state, begin, compress,
// end, close, and stores each compressed frame as a video tag. The stream objects leave scope
// before the external programs open the file by name. RunCapture collects such a program's
// standard output as raw bytes; if popen fails, status keeps the caller's value.
std::string RunCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(Vp6DriverZkt, FfmpegDecodesEveryFrameAtTheConfiguredSize) {
  const int w = 640, h = 360, frames = 60;
  const uint32_t yv12 = Fourcc('Y', 'V', '1', '2'), vp62 = Fourcc('V', 'P', '6', '2');
  ICOPEN op{};
  op.dwSize = 36;
  op.fccHandler = vp62;
  op.dwFlags = ICMODE_COMPRESS;
  intptr_t drv = VP6DriverProc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<intptr_t>(&op));
  ASSERT_NE(drv, 0);
  auto send = [&](uint32_t m, const void* a, intptr_t b) {
    return VP6DriverProc(drv, nullptr, m, reinterpret_cast<intptr_t>(a), b);
  };
  VP6EncoderSettings s;
  // Reading the state first means the fields not assigned below go back to the driver as it
  // reported them.
  ASSERT_EQ(send(ICM_GETSTATE, &s, sizeof s), ICERR_OK);
  s.Width = w;
  s.Height = h;
  s.TargetBitRate = 150;
  s.Quality = 63;
  // 30000 / 1000 is 30 frames a second, so the 60 frames span two seconds.
  s.FrameRate = 30000;
  s.FrameRateBase = 1000;
  s.BufferLevelUnits = 1000;
  s.StartingBufferLevel = s.OptimalBufferLevel = 1000;
  s.MaximumBufferSize = 2000;
  ASSERT_EQ(send(ICM_SETSTATE, &s, sizeof s), 2056);
  BITMAPINFOHEADER in{}, out{};
  in.biSize = out.biSize = sizeof in;
  in.biWidth = out.biWidth = w;
  in.biHeight = out.biHeight = h;
  in.biPlanes = out.biPlanes = 1;
  in.biBitCount = 12;
  in.biCompression = yv12;
  out.biBitCount = 24;
  out.biCompression = vp62;
  ASSERT_EQ(send(ICM_COMPRESS_BEGIN, &in, reinterpret_cast<intptr_t>(&out)), ICERR_OK);
  std::vector<uint8_t> buffer(static_cast<size_t>(send(ICM_COMPRESS_GET_SIZE, &in, 0)));

  // A writable array, because mkstemp replaces the X's in place.
  char path[] = "/tmp/vp6drvXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::vector<size_t> perSecond(2, 0);
  int coded = 0;
  {
    FileStream file(path);
    vtl::zktmux::zkt::ZktFileWriter writer(&file);
    // The explicit length 8 keeps the embedded zero bytes; from the bare literal the string would
    // end after its first byte.
    ASSERT_EQ(writer.Begin(false, true, std::string("\x08\0\0\0\0\0\0\x09", 8)), S_OK);
    for (int i = 0; i < frames; ++i) {
      if (i == frames / 2) {
        s.TargetBitRate = 1200;
        ASSERT_EQ(send(ICM_SETSTATE, &s, sizeof s), 2056);
      }
      std::vector<uint8_t> f;
      GenerateTestFrame(w, h, i, &f);
      // Repeatable noise of -8 to 7 on each byte, seeded differently per frame, so a frame cannot
      // be predicted exactly from the one before; a sample of 3 with -8 clamps to 0.
      uint32_t seed = 99u + static_cast<uint32_t>(i);
      for (auto& b : f) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(std::clamp(b + static_cast<int>((seed >> 16) & 15) - 8, 0, 255));
      }
      int64_t t = static_cast<int64_t>(i) * 333333;
      send(ICM_VP6_SET_FRAME_TIME, &t, 0);
      uint32_t flags = 0;
      ICCOMPRESS ic{};
      ic.lpbiOutput = &out;
      ic.lpOutput = buffer.data();
      ic.lpbiInput = &in;
      ic.lpInput = f.data();
      ic.lpdwFlags = &flags;
      ic.lFrameNum = i;
      ASSERT_EQ(send(ICM_COMPRESS, &ic, 0), ICERR_OK);
      ASSERT_GT(out.biSizeImage, 0u);
      // Frame type and codec, then the size adjustment: 640 x 368 coded, 360 shown.
      const uint8_t head[2] = {static_cast<uint8_t>(flags == AVIIF_KEYFRAME ? 0x14 : 0x24),
                               static_cast<uint8_t>(((16 - w % 16) % 16) << 4 | ((16 - h % 16) % 16))};
      // The second head byte is 0 << 4 | 8 = 0x08, as 640 is a multiple of 16 and 360 needs 8 more
      // rows. Times are computed from i, giving 0, 33, 66, 100, so truncation does not accumulate.
      ASSERT_EQ(writer.WriteTag(vtl::zktmux::zkt::kTagVideo, static_cast<uint32_t>(i * 100 / 3), head, 2, buffer.data(),
                                out.biSizeImage),
                S_OK);
      // Frames 0 to 29 count in slot 0 and 30 to 59 in slot 1, the same split as the rate change.
      perSecond[i * 2 / frames] += out.biSizeImage;
      ++coded;
    }
  }
  EXPECT_EQ(send(ICM_COMPRESS_END, nullptr, 0), ICERR_OK);
  VP6DriverProc(drv, nullptr, DRV_CLOSE, 0, 0);

  int status = -1;
  std::string raw = RunCapture(std::string("ffmpeg -nostdin -v error -xerror -f flv -c:v vp6f -i ") + path +
                                   " -f rawvideo -pix_fmt yuv420p - 2>/dev/null",
                               &status);
  EXPECT_EQ(status, 0);
  // 4:2:0 takes 640 * 360 * 3 / 2 = 345600 bytes a frame; a lost frame or a height of 368 would
  // change the total.
  EXPECT_EQ(raw.size(), static_cast<size_t>(coded) * w * h * 3 / 2);
  std::string probe = RunCapture(std::string("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                             "-of csv=p=0 -f flv ") +
                                     path + " 2>/dev/null",
                                 &status);
  EXPECT_EQ(probe.substr(0, 7), "640,360");
  // The higher rate of the second second shows in its size.
  EXPECT_GT(perSecond[1], perSecond[0] * 3) << perSecond[0] << " " << perSecond[1];
  // After a failure the file stays for inspection.
  if (!HasFailure()) std::remove(path);
}

}  // namespace
}  // namespace vtl::vp6
