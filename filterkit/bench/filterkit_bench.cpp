// Throughput of the kit's pixel paths on 1280x720 frames, one core, against ffmpeg's
// scaler for the resize. Prints one figure per line; never asserts times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "filterkit/allocator.h"
#include "filterkit/cpu.h"
#include "filterkit/scaler.h"
#include "filterkit/yv12_converters.h"
#include "win/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double per_second(Fn fn, double min_seconds = 1.0) {
  long n = 0;
  auto t0 = Clock::now();
  double el = 0;
  do {
    for (int i = 0; i < 10; ++i) fn();
    n += 10;
    el = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (el < min_seconds);
  return n / el;
}

// The fixed seed makes each call return the same sequence, so runs of the benchmark see identical
// input.
std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng() & 0xFF);
  return v;
}

// The counts are constant because the owner lives on main's stack and is not freed by reference
// count. The mutex is real, so the allocator figure includes the cost of locking it.
struct Owner : vtl::filterkit::KelvoZktSDK::Allocator::pin_t {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ULONG add_ref() override { return 1; }
  ULONG release() override { return 1; }
  HANDLE lock_handle() override { return m; }
};

// ffmpeg's single-threaded bicubic scale of the same frames, in frames per second
// (process start-up included, amortised over many frames); 0 when ffmpeg is missing.
double ffmpeg_resize_fps(const std::vector<uint8_t>& frame, int frames) {
  char path[] = "/tmp/fkbenchXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  FILE* f = fdopen(fd, "wb");
  for (int i = 0; i < frames; ++i) fwrite(frame.data(), 1, frame.size(), f);
  // Closing flushes the buffered frames, so ffmpeg reads a complete file. The clock starts only
  // afterwards, which keeps writing the file out of the figure.
  fclose(f);
  std::string cmd =
      std::string("ffmpeg -v error -threads 1 -filter_threads 1 -f rawvideo -pix_fmt yuv420p -s 1280x720 -i ") + path +
      " -vf scale=640:360:flags=bicubic -f null - 2>/dev/null";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  std::remove(path);
  // Any non-zero exit status gives 0, which main takes as no comparison.
  return rc == 0 ? frames / el : 0;
}

}  // namespace

int main() {
  const int W = 1280, H = 720;
  int32_t mmx = 0, sse = 0, sse2 = 0;
  detect_cpu_features(&mmx, &sse, &sse2);
  std::printf("cpu: mmx=%d sse=%d sse2=%d, %d MHz\n", mmx, sse, sse2, measure_cpu_mhz());

  auto yuy2 = random_bytes(W * H * 2);
  std::vector<uint8_t> yv12(W * H * 3 / 2);
  double fps = per_second([&] {
    // YV12 stores V before U: for 1280x720, V starts at byte 921600 and U at 1152000, so the later
    // plane is passed first. The YUY2 stride is two bytes a pixel, 2560.
    yuy2_to_yv12_mmx(yuy2.data(), W, H, yv12.data(), yv12.data() + W * H + W * H / 4, yv12.data() + W * H, W * 2, W);
  });
  std::printf("yuy2_to_yv12 1280x720: %.0f fps (target 3000)\n", fps);
  fps = per_second([&] {
    yuy2_to_yv12_c(yuy2.data(), W, H, yv12.data(), yv12.data() + W * H + W * H / 4, yv12.data() + W * H, W * 2, W);
  });
  std::printf("yuy2_to_yv12 plain 1280x720: %.0f fps\n", fps);

  std::vector<uint8_t> blended(yuy2.size());
  fps = per_second([&] { deinterlace_blend(yuy2.data(), blended.data(), W * 2, H, W * 2, W * 2); });
  std::printf("deinterlace yuy2 1280x720: %.0f fps (target 2000)\n", fps);

  // Replaces the converter's output with fixed input. The assignment can change the vector's
  // storage, so pic must take its plane pointers after it.
  yv12 = random_bytes(W * H * 3 / 2);
  std::vector<uint8_t> rgb(W * H * 4);
  Yv12Picture pic{
      W, H, -W, W / 2, H / 2, -(W / 2), yv12.data(), yv12.data() + W * H + W * H / 4, yv12.data() + W * H, nullptr, 0};
  fps = per_second([&] { yv12_to_rgb32_mmx(rgb.data(), W * 4, &pic); });
  std::printf("yv12_to_rgb32 1280x720: %.0f fps (target 1000)\n", fps);
  fps = per_second([&] { yv12_to_rgb32_c(rgb.data(), W * 4, &pic); });
  std::printf("yv12_to_rgb32 plain 1280x720: %.0f fps\n", fps);

  PpScaler *luma = nullptr, *chroma = nullptr;
  pp_scaler_create(&luma, 2, W, H, 640, 360, 1);
  // One scaler serves both chroma planes, since they have the same size, 640x360 to 320x180.
  pp_scaler_create(&chroma, 2, W / 2, H / 2, 320, 180, 1);
  std::vector<uint8_t> small(640 * 360 * 3 / 2);
  // One call scales all three planes, so the rate counts whole frames. The output chroma planes
  // start at 230400 and 288000.
  double ours = per_second([&] {
    pp_scaler_process(luma, yv12.data(), small.data(), W, 640);
    pp_scaler_process(chroma, yv12.data() + W * H, small.data() + 640 * 360, W / 2, 320);
    pp_scaler_process(chroma, yv12.data() + W * H * 5 / 4, small.data() + 640 * 360 * 5 / 4, W / 2, 320);
  });
  pp_scaler_destroy(&luma);
  pp_scaler_destroy(&chroma);
  double theirs = ffmpeg_resize_fps(yv12, 600);
  std::printf("resize 1280x720->640x360: %.0f fps (target 400)\n", ours);
  if (theirs > 0)
    std::printf("ffmpeg -threads 1 -filter_threads 1 scale=640:360 bicubic: %.0f fps; ratio ours/ffmpeg %.2f\n", theirs,
                ours / theirs);
  else
    std::printf("ffmpeg not available: no comparison\n");

  // Declared before the allocator, which reaches its mutex through it, and therefore destroyed
  // after it.
  Owner owner;
  vtl::filterkit::KelvoZktSDK::Allocator alloc(owner);
  // Four buffers of 4096 bytes, aligned to 16, with no prefix. The properties must be set before
  // Commit, which otherwise answers VFW_E_SIZENOTSET.
  ALLOCATOR_PROPERTIES p{4, 4096, 16, 0}, actual{};
  alloc.SetProperties(&p, &actual);
  alloc.Commit();
  double ops = per_second([&] {
    IMediaSample* s = nullptr;
    // Each sample goes back before the next is asked for, so at most one of the four is out and
    // GetBuffer has no need to wait or grow.
    if (SUCCEEDED(alloc.GetBuffer(&s, nullptr, nullptr, 0)) && s) s->Release();
  });
  alloc.Decommit();
  std::printf("allocator GetBuffer+Release uncontended: %.2f M/s (target 5)\n", ops / 1e6);
  return 0;
}
