// libx264 driven directly with the settings the engine layer derives from an input of 29.97
// frames a second (baseline, level 3.1, one slice, no B-frames, average bit rate): the peer the
// filter's stream is compared with, in the tests and in the benchmark.
#pragma once

#include <stdint.h>

#include <cstring>
#include <vector>

extern "C" {
#include <x264.h>
}

class ReferenceX264 {
 public:
  // kbps as the filter's set_TargetBitRate takes it (the engine gets kbps × 1024 bit/s).
  ReferenceX264(int width, int height, int kbps) : width_(width), height_(height) {
    x264_param_t p;
    x264_param_default_preset(&p, "superfast", "zerolatency");
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_slice_count = 1;
    p.i_bframe = 0;
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    p.b_annexb = 1;
    p.b_full_recon = 1;
    p.i_log_level = X264_LOG_NONE;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30000;
    p.i_fps_den = 1001;
    p.i_timebase_num = p.i_fps_den;
    p.i_timebase_den = p.i_fps_num;
    p.b_vfr_input = 0;
    p.i_keyint_max = 300;  // ten seconds
    p.i_keyint_min = 25;
    p.i_scenecut_threshold = 0;
    p.i_level_idc = 31;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = kbps * 1024 / 1000;
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
  }
  ~ReferenceX264() {
    if (enc_) x264_encoder_close(enc_);
  }
  ReferenceX264(const ReferenceX264&) = delete;
  ReferenceX264& operator=(const ReferenceX264&) = delete;
  bool ok() const { return enc_ != nullptr; }

  // Encodes one I420 frame; on_slice(body, length) gets each slice NAL unit without its start
  // code. With `recon`, the reconstructed picture is stored there as I420.
  template <class OnSlice>
  bool encode(const uint8_t* i420, int64_t pts, OnSlice on_slice, std::vector<uint8_t>* recon = nullptr) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    const size_t luma = static_cast<size_t>(width_) * height_;
    in.img.plane[0] = const_cast<uint8_t*>(i420);
    in.img.plane[1] = in.img.plane[0] + luma;
    in.img.plane[2] = in.img.plane[1] + luma / 4;
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = in.img.i_stride[2] = width_ / 2;
    in.i_pts = pts;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int bytes = x264_encoder_encode(enc_, &nals, &n, &in, &out);
    if (bytes < 0) return false;
    for (int i = 0; i < n; ++i) {
      if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
      const int skip = nals[i].p_payload[2] == 1 ? 3 : 4;
      on_slice(nals[i].p_payload + skip, static_cast<size_t>(nals[i].i_payload - skip));
    }
    if (recon && bytes > 0) store_i420(out.img, recon);
    return true;
  }

 private:
  void store_i420(const x264_image_t& img, std::vector<uint8_t>* out) const {
    const int w = width_, h = height_, cw = w / 2, ch = h / 2;
    out->resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y = out->data();
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    const bool nv12 = (img.i_csp & X264_CSP_MASK) == X264_CSP_NV12;
    for (int r = 0; r < h; ++r) std::memcpy(y + r * w, img.plane[0] + r * img.i_stride[0], w);
    for (int r = 0; r < ch; ++r)
      for (int x = 0; x < cw; ++x) {
        u[r * cw + x] = nv12 ? img.plane[1][r * img.i_stride[1] + 2 * x] : img.plane[1][r * img.i_stride[1] + x];
        v[r * cw + x] = nv12 ? img.plane[1][r * img.i_stride[1] + 2 * x + 1] : img.plane[2][r * img.i_stride[2] + x];
      }
  }

  int width_, height_;
  x264_t* enc_ = nullptr;
};
