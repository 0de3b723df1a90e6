// One case of the VP6 bench with our encoder only, for profiling and for checking that a speed
// change kept the output: it links no other codec library, so it runs under valgrind's
// callgrind too (whose instruction counts are the steadiest speed measure on a loaded machine).
//
// Prints frames a second (processor time of the coding calls), the rate, luma PSNR of our
// reconstruction, coding passes a frame and an FNV-1a hash of the stream. Asserts nothing.
// Usage: vp6_case <frames> <WxH> <panning|noisy> <mode> [kbit/s] [profile code] [sharpness]
// (profile code 4: version 8, profile 3, the live streams' format; 5, the default: simple;
// sharpness 0..7, 0 by default, 7 the filter's default)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "vtl_bench/clips.h"
#include "vtl_bench/measure.h"

using namespace vtl::vp6;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: vp6_case <frames> <WxH> <panning|noisy> <mode> [kbit/s] [profile code] [sharpness]\n");
    return 2;
  }
  const int frames = std::max(2, std::atoi(argv[1]));
  int w = 0, h = 0;
  if (std::sscanf(argv[2], "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || (w | h) & 1) {
    std::fprintf(stderr, "vp6_case: bad size %s\n", argv[2]);
    return 2;
  }
  const std::string kind = argv[3];
  const int mode = std::atoi(argv[4]);
  InitVp6();
  vtl::bench::pin_to_one_core();
  const vtl::bench::Clip clip = kind == "noisy" ? vtl::bench::noisy_pattern_clip(w, h, 60)
                                                : vtl::bench::panning_clip(w, h, 60);

  EncoderSettings s;
  s.Width = w;
  s.Height = h;
  s.TargetBitRate = argc > 5 ? std::atoi(argv[5]) : (w >= 1280 ? 2000 : 800);
  s.Mode = mode;
  s.ForceKeyFrameEvery = s.KeyFrameFrequency;  // a periodic key frame inside longer runs
  if (argc > 6) s.ProfileCode = std::atoi(argv[6]);
  if (argc > 7) s.Sharpness = std::atoi(argv[7]);
  s.Speed = 4;  // as in the bench: without a clock the fastest mode stays at this level
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  EncodedFrameInfo info;
  uint64_t hash = 1469598103934665603ull, bytes = 0, passes = 0;
  double se = 0, cpu = 0;
  int dropped = 0;
  bool shown = false;
  // Luma error of the picture a viewer shows for source frame p.
  auto addError = [&](const uint8_t* p, const uint8_t* shownY, int pitch) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int d = shownY[static_cast<size_t>(y) * pitch + x] - p[static_cast<size_t>(y) * w + x];
        se += d * d;
      }
  };
  const std::vector<uint8_t> black(static_cast<size_t>(w) * h, 0);
  for (int i = 0; i < frames; ++i) {
    const uint8_t* p = clip.frame(static_cast<size_t>(i)).data();
    const SourcePicture sp{p, p + w * h, p + w * h + (w / 2) * (h / 2), w, w / 2};
    const double c0 = vtl::bench::process_cpu_seconds();
    const int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info);
    cpu += vtl::bench::process_cpu_seconds() - c0;
    if (n <= 0) {
      // A dropped frame: the viewer keeps showing the last picture coded (none before the first:
      // black).
      ++dropped;
      if (shown)
        addError(p, Reconstruction(e).YPlane, Reconstruction(e).YStride);
      else
        addError(p, black.data(), w);
      continue;
    }
    shown = true;
    bytes += static_cast<uint64_t>(n);
    passes += static_cast<uint64_t>(info.Passes);
    for (int k = 0; k < n; ++k) hash = (hash ^ out[static_cast<size_t>(k)]) * 1099511628211ull;
    addError(p, Reconstruction(e).YPlane, Reconstruction(e).YStride);
  }
  DestroyEncoderInstance(&e);
  const double psnr = 10 * std::log10(255.0 * 255.0 * w * h * frames / std::max(se, 1e-9));
  std::printf(
      "%dx%d %s, VP6 mode %d: %.1f fps cpu, %.0f kbit/s, PSNR %.2f dB, %.2f passes/frame, %d dropped, stream %016llx\n",
      w, h, kind.c_str(), mode, frames / cpu, bytes * 8.0 / 1024.0 / (frames / 30.0), psnr,
      static_cast<double>(passes) / frames, dropped, static_cast<unsigned long long>(hash));
  return 0;
}
