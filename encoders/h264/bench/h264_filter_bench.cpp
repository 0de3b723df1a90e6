// Time per 1280x720 frame: libx264 on its own (same settings as the engine) against the
// whole filter path (input pin, engine layer, NAL handler, output sample). Prints both and
// the filter's overhead beyond the encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "rig.h"

namespace {

constexpr int kW = 1280, kH = 720, kFrames = 240;

std::vector<std::vector<uint8_t>> make_frames() {
  std::vector<std::vector<uint8_t>> f(16);
  uint32_t seed = 7;
  for (size_t n = 0; n < f.size(); ++n) {
    f[n].resize(kW * kH * 3 / 2);
    for (size_t i = 0; i < f[n].size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      f[n][i] = static_cast<uint8_t>(((i % kW + 4 * n) / 40 % 2 ? 170 : 60) + (seed >> 28));
    }
  }
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double bare_x264(const std::vector<std::vector<uint8_t>>& frames) {
  x264_param_t p;
  x264_param_default_preset(&p, "superfast", "zerolatency");
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_bframe = 0;
  p.b_repeat_headers = 0;
  p.b_full_recon = 1;
  p.i_log_level = X264_LOG_NONE;
  p.i_width = kW;
  p.i_height = kH;
  p.i_fps_num = 30000;
  p.i_fps_den = 1001;
  p.i_keyint_max = 300;
  p.i_scenecut_threshold = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = 2048;
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    uint8_t* pic = const_cast<uint8_t*>(frames[i % frames.size()].data());
    in.img.plane[0] = pic;
    in.img.plane[1] = pic + kW * kH;
    in.img.plane[2] = in.img.plane[1] + kW * kH / 4;
    in.img.i_stride[0] = kW;
    in.img.i_stride[1] = in.img.i_stride[2] = kW / 2;
    in.i_pts = i;
    x264_nal_t* nals;
    int n;
    x264_encoder_encode(enc, &nals, &n, &in, &out);
  }
  double s = seconds_since(t);
  x264_encoder_close(enc);
  return s;
}

double through_filter(const std::vector<std::vector<uint8_t>>& frames) {
  H264Rig rig(nullptr, kW, kH, MEDIASUBTYPE_I420, 333667);
  rig.f->compressor()->set_TargetBitRate(2000);
  rig.f->Run(0);
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) rig.src.deliver(frames[i % frames.size()], i * 333667LL, (i + 1) * 333667LL);
  double s = seconds_since(t);
  rig.f->in_pin().EndOfStream();
  return s;
}

// What the test source itself spends per frame (copying the picture into its sample), which
// belongs to the upstream filter, not to this one.
double source_only(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> sample(frames[0].size());
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::memcpy(sample.data(), frames[i % frames.size()].data(), sample.size());
    asm volatile("" : : "r"(sample.data()) : "memory");
  }
  return seconds_since(t);
}

}  // namespace

int main() {
  auto frames = make_frames();
  bare_x264(frames);  // warm-up
  double best_x = 1e9, best_f = 1e9, best_s = 1e9;
  for (int r = 0; r < 3; ++r) {
    best_x = std::min(best_x, bare_x264(frames));
    best_f = std::min(best_f, through_filter(frames));
    best_s = std::min(best_s, source_only(frames));
  }
  double x = best_x / kFrames * 1e3, src = best_s / kFrames * 1e3, f = best_f / kFrames * 1e3 - src;
  std::printf("test source's copy   %.3f ms/frame (not counted)\n", src);
  std::printf("libx264 alone        %.3f ms/frame (1280x720, superfast, 1 thread)\n", x);
  std::printf("through the filter   %.3f ms/frame\n", f);
  std::printf("filter overhead      %.3f ms/frame = %.1f %% of libx264's encode time\n", f - x, (f - x) / x * 100);
  return 0;
}
