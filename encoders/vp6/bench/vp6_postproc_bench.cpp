// Throughput of the decoder's output stage: postprocessing chains (beside the decode time of the
// same frames, the budget the automatic level works against) and picture scaling (beside
// libswscale's bilinear scaler on the same sizes). One figure per line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "../tests/stream_synth.h"
#include "common/scale.h"
#include "decoder/decoder.h"

using namespace vtl::vp6;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The clock is read after each call, so f runs at least once and the last call may overrun
// minSeconds. The count is divided by the time really elapsed, not by minSeconds.
template <typename F>
double Rate(F f, double minSeconds = 0.5) {
  int n = 0;
  auto t0 = Clock::now();
  do {
    f();
    ++n;
  } while (Seconds(t0) < minSeconds);
  return n / Seconds(t0);
}

void BenchPostproc(int w, int h) {
  test::SynthOptions o;
  o.width = w;
  o.height = h;
  o.frames = 8;
  o.keyEvery = 4;
  auto stream = test::SynthesizeStream(o);
  DecoderInstance* d = nullptr;
  CreateDecoderInstance(&d, w, h);
  SetDecoderControl(d, 0, 0);
  size_t i = 0;
  // The index i lives outside the lambda, so packets are fed in stream order across calls and wrap
  // to the first after the last; inter frames depend on the pictures decoded before them.
  const double decodeFps = Rate([&] {
    DecompressFrame(d, stream[i].data(), stream[i].size());
    i = (i + 1) % stream.size();
  });
  std::printf("decode %dx%d: %.0f fps\n", w, h, decodeFps);
  for (int level : {4, 5, 6, 7, 8, 9}) {
    // No decoding happens here: each level works repeatedly on the picture the decode loop left in
    // d, with that frame's type and AvgQIndex.
    const double fps = Rate([&] { PostprocessFrame(d, d->FrameType, level, d->AvgQIndex); });
    // The quotient of the rates is the quotient of the times per frame: decoding at 400 fps and
    // postprocessing at 1600 fps gives 0.25.
    std::printf("postprocessing level %d %dx%d: %.0f fps (%.2f of the decode time)\n", level, w, h, fps,
                decodeFps / fps);
  }
  DestroyDecoderInstance(&d);
}

// Writes the visible area only, leaving the borders to ExtendBorders. The casts keep the low 8
// bits, so the pattern wraps instead of saturating.
void FillPattern(FrameBuffer* fb) {
  for (int y = 0; y < fb->YHeight; ++y)
    for (int x = 0; x < fb->YWidth; ++x)
      fb->YPlane[y * fb->YStride + x] = static_cast<uint8_t>((x * 3 + y * 5) ^ (x * y));
  for (int y = 0; y < fb->UVHeight; ++y)
    for (int x = 0; x < fb->UVWidth; ++x)
      fb->UPlane[y * fb->UVStride + x] = fb->VPlane[y * fb->UVStride + x] = static_cast<uint8_t>(x + y);
}

double SwscaleRate(const FrameBuffer& src, const FrameBuffer& dst, int dw, int dh) {
  SwsContext* c = sws_getContext(src.YWidth, src.YHeight, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
  const uint8_t* sp[3] = {src.YPlane, src.UPlane, src.VPlane};
  const int ss[3] = {src.YStride, src.UVStride, src.UVStride};
  uint8_t* dp[3] = {dst.YPlane, dst.UPlane, dst.VPlane};
  const int ds[3] = {dst.YStride, dst.UVStride, dst.UVStride};
  // The context is made and freed outside the timed loop, so the figure covers scaling alone.
  const double fps = Rate([&] { sws_scale(c, sp, ss, 0, src.YHeight, dp, ds); });
  sws_freeContext(c);
  return fps;
}

void BenchScale(const char* name, int sw, int sh, ScaleRatios r, bool down) {
  FrameBuffer src, dst;
  // Reducing rounds up and enlarging truncates. With HRatio 4 and HScale 5, a width of 1281 gives
  // (5124 + 4) / 5 = 1025, where plain division would give 1024.
  const int dw = down ? (sw * r.HRatio + r.HScale - 1) / r.HScale : sw * r.HScale / r.HRatio;
  const int dh = down ? (sh * r.VRatio + r.VScale - 1) / r.VScale : sh * r.VScale / r.VRatio;
  AllocateFrameBuffer(&src, sw, sh, 48);
  AllocateFrameBuffer(&dst, dw, dh, 16);
  FillPattern(&src);
  // Must follow FillPattern, since the borders are made from the picture's edge pixels.
  ExtendBorders(&src);
  std::vector<uint8_t> scratch(static_cast<size_t>(dst.YStride) * 11);
  double ours;
  if (down)
    ours = Rate([&] { ScaleSourceFrame(&src, &dst, scratch.data(), 9, r); });
  else
    ours = Rate([&] { ScaleOutputFrame(&src, &dst, dw, dh, 0, r); });
  const double theirs = SwscaleRate(src, dst, dw, dh);
  std::printf("%s %dx%d -> %dx%d: %.0f fps, libswscale bilinear %.0f fps, ratio %.2f\n", name, sw, sh, dw, dh, ours,
              theirs, ours / theirs);
  FreeFrameBuffer(&src);
  FreeFrameBuffer(&dst);
}

}  // namespace

int main() {
  InitDecoderTables();
  BenchPostproc(640, 368);  // synthesized streams need whole macroblocks
  BenchPostproc(1280, 720);
  BenchScale("reduce 4:5", 1280, 720, {5, 4, 5, 4}, true);
  BenchScale("reduce 3:5", 1280, 720, {5, 3, 5, 3}, true);
  BenchScale("reduce 1:2", 1280, 720, {2, 1, 2, 1}, true);
  // The first two enlargements undo the 4:5 and 3:5 reductions, ending at 1280x720; the last ends
  // at 1280x736.
  BenchScale("enlarge 5:4", 1024, 576, {5, 4, 5, 4}, false);
  BenchScale("enlarge 5:3", 768, 432, {5, 3, 5, 3}, false);
  BenchScale("enlarge 2:1", 640, 368, {2, 1, 2, 1}, false);
  return 0;
}
