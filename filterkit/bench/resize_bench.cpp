// The kit's resize (the scaler the resize filter runs on each plane of a 4:2:0 frame) against
// libswscale's bicubic scaler, in one process on the same frames, on one core: 1280x720 to
// 640x360 and 1920x1080 to 1280x720, on a panning clip and a noisy test pattern. Prints frames
// a second of both, the ratio (ours / swscale, above 1 = faster), the kit's plain routines for
// reference, and peak memory; never asserts times.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "cpu/cpu.h"
#include "filterkit/scaler.h"
#include "vtl_bench/clips.h"
#include "vtl_bench/measure.h"

namespace {

using vtl::bench::Clip;
using vtl::bench::Clock;

// Each measurement scales kFrames frames from a clip made with only kClipFrames, so clip.frame is
// asked for indices up to 299.
constexpr int kClipFrames = 16, kFrames = 300, kRounds = 4;

// Width and height must be even, because the chroma planes are taken as exactly half of each.
struct Size {
  int w, h;
};

// Scales one 4:2:0 frame into `out`; the state lives as long as the object.
class KitResize {
 public:
  KitResize(Size in, Size out) : in_(in), out_(out) {
    pp_scaler_create(&luma_, 2, in.w, in.h, out.w, out.h, 1);
    pp_scaler_create(&chroma_, 2, in.w / 2, in.h / 2, out.w / 2, out.h / 2, 1);
  }
  ~KitResize() {
    pp_scaler_destroy(&luma_);
    pp_scaler_destroy(&chroma_);
  }
  // The pointers start null, so a scaler that was not created shows here; check it before calling
  // run.
  bool ok() const { return luma_ && chroma_; }
  // Both buffers hold Y and two quarter-size chroma planes back to back without row padding, w * h
  // * 3 / 2 bytes. For 1280x720 to 640x360 the chroma planes start at 921600 and 1152000 in the
  // source, 230400 and 288000 in the output.
  void run(const uint8_t* src, uint8_t* dst) {
    const size_t il = static_cast<size_t>(in_.w) * in_.h, ol = static_cast<size_t>(out_.w) * out_.h;
    pp_scaler_process(luma_, src, dst, in_.w, out_.w);
    pp_scaler_process(chroma_, src + il, dst + ol, in_.w / 2, out_.w / 2);
    pp_scaler_process(chroma_, src + il + il / 4, dst + ol + ol / 4, in_.w / 2, out_.w / 2);
  }

 private:
  Size in_, out_;
  PpScaler* luma_ = nullptr;
  PpScaler* chroma_ = nullptr;
};

class SwsResize {
 public:
  SwsResize(Size in, Size out) : in_(in), out_(out) {
    // Input and output share one pixel format, so swscale only resizes. It returns null on
    // failure, which ok() reports and sws_freeContext accepts.
    ctx_ = sws_getContext(in.w, in.h, AV_PIX_FMT_YUV420P, out.w, out.h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                          nullptr, nullptr);
  }
  ~SwsResize() { sws_freeContext(ctx_); }
  bool ok() const { return ctx_ != nullptr; }
  void run(const uint8_t* src, uint8_t* dst) {
    const size_t il = static_cast<size_t>(in_.w) * in_.h, ol = static_cast<size_t>(out_.w) * out_.h;
    const uint8_t* sp[3] = {src, src + il, src + il + il / 4};
    uint8_t* dp[3] = {dst, dst + ol, dst + ol + ol / 4};
    const int ss[3] = {in_.w, in_.w / 2, in_.w / 2}, ds[3] = {out_.w, out_.w / 2, out_.w / 2};
    // The whole picture goes in as one slice, from row 0 to the full input height.
    sws_scale(ctx_, sp, ss, 0, in_.h, dp, ds);
  }

 private:
  Size in_, out_;
  SwsContext* ctx_ = nullptr;
};

// The zero defaults are also the result of a failed measurement, which keep_best then passes over.
struct Rate {
  double fps = 0, cpu_fps = 0, peak_above_mib = 0;
};

// Frames a second over kFrames frames of the clip, from creating the scaler to destroying it.
template <class Scaler>
Rate measure(const Clip& clip, Size out, std::vector<uint8_t>* last) {
  // Resident memory is read before the scaler exists, so the peak less this value is what the run
  // added on top of the clip and output buffers.
  const double before = vtl::bench::resident_mib();
  vtl::bench::reset_peak_memory();
  const double cpu = vtl::bench::process_cpu_seconds();
  auto t = Clock::now();
  {
    // The inner scope destroys the scaler before the clocks are read below, so set-up and release
    // count in both rates. Every frame overwrites the same output, leaving the last one for the
    // caller to compare.
    Scaler s({clip.width, clip.height}, out);
    if (!s.ok()) return {};
    for (int i = 0; i < kFrames; ++i) s.run(clip.frame(static_cast<size_t>(i)).data(), last->data());
  }
  Rate r;
  r.fps = kFrames / vtl::bench::seconds_since(t);
  // Processor time leaves out time spent waiting, so it can differ from the wall rate even on one
  // core.
  r.cpu_fps = kFrames / (vtl::bench::process_cpu_seconds() - cpu);
  r.peak_above_mib = vtl::bench::peak_mib() - before;
  return r;
}

// Each field is kept separately, so the result may mix rounds. For memory the maximum is the
// largest peak seen, not the most favourable.
void keep_best(const Rate& r, Rate* best) {
  best->fps = std::max(best->fps, r.fps);
  best->cpu_fps = std::max(best->cpu_fps, r.cpu_fps);
  best->peak_above_mib = std::max(best->peak_above_mib, r.peak_above_mib);
}

// Both buffers must have the same size, as only a's is checked. All three planes count together.
// Identical buffers give 99 instead of a division by zero; a difference of 1 in every byte gives
// about 48.1 dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

}  // namespace

int main() {
  const int core = vtl::bench::pin_to_one_core();
  std::printf("resize: the kit's scaler against swscale bicubic, %d frames, best of %d rounds, core %d\n", kFrames,
              kRounds, core);
  struct Case {
    Size in, out;
  } cases[] = {{{1280, 720}, {640, 360}}, {{1920, 1080}, {1280, 720}}};
  for (const Case& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      const Clip clip = kind == 0 ? vtl::bench::panning_clip(c.in.w, c.in.h, kClipFrames)
                                  : vtl::bench::noisy_pattern_clip(c.in.w, c.in.h, kClipFrames);
      const size_t out_bytes = static_cast<size_t>(c.out.w) * c.out.h * 3 / 2;
      std::vector<uint8_t> ours(out_bytes), plain(out_bytes), theirs(out_bytes);
      Rate kit, kit_plain, sws;
      // The two scalers alternate within each round, so a slow change in machine speed touches
      // both rather than favouring one.
      for (int r = 0; r < kRounds; ++r) {
        keep_best(measure<KitResize>(clip, c.out, &ours), &kit);
        keep_best(measure<SwsResize>(clip, c.out, &theirs), &sws);
      }
      {
        // The mask lasts for this block only, and the scaler is both created and run under it. The
        // plain routines get a single round, as they are for reference.
        vtl::cpu::ScopedFeatureMask plain_only(0);
        keep_best(measure<KitResize>(clip, c.out, &plain), &kit_plain);
      }
      std::printf("%dx%d -> %dx%d, %s:\n", c.in.w, c.in.h, c.out.w, c.out.h, clip.name.c_str());
      std::printf("  kit resize      %7.0f fps wall %7.0f cpu  peak +%.1f MiB\n", kit.fps, kit.cpu_fps,
                  kit.peak_above_mib);
      std::printf("  swscale bicubic %7.0f fps wall %7.0f cpu  peak +%.1f MiB\n", sws.fps, sws.cpu_fps,
                  sws.peak_above_mib);
      std::printf("  ratio kit/swscale: wall %.2f, cpu %.2f (target >= 1.0)\n", kit.fps / sws.fps,
                  kit.cpu_fps / sws.cpu_fps);
      // Both comparisons look only at the last frame scaled. The plain and vector outputs must
      // match byte for byte, while swscale is compared by PSNR because its result may differ.
      std::printf(
          "  kit, plain routines %7.0f fps wall (%s the vector routines' output); kit vs swscale %.1f dB PSNR\n",
          kit_plain.fps, plain == ours ? "same as" : "DIFFERS FROM", psnr(ours, theirs));
    }
  }
  std::printf("process peak resident memory %.1f MiB\n", vtl::bench::peak_mib());
  return 0;
}
