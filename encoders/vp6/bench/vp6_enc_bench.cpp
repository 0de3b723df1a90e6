// VP6 encoder figures on one core, on the generated test sequence: frames per second of each
// analysis mode with the SSE2 and the plain routines, the speed level reached, the bit rate
// achieved, luma PSNR against the source, and whether libavcodec's VP6 decoder reproduces our
// reconstruction exactly. For context, libvpx VP8 at realtime settings (cpu-used 8, one
// thread) encodes the same frames at the same rate, its PSNR measured through libavcodec's VP8
// decoder. Prints figures and ratios; asserts nothing.
//
// Then the encoder's routine table, routine by routine: nanoseconds per call of the plain and
// the SSE2 form over picture-sized data, and their ratio; then the encoder's own macroblock
// step and exhaustive searches on two pictures of the sequence, plain against the installed
// routines.
//
//   vp6_enc_bench [frames] [WxH mode]   (the second form runs one case, SSE2 only, for profiling)
//   vp6_enc_bench routines              (the routine table only)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/dsp.h"
#include "cpu/cpu.h"
#include "common/frame.h"
#include "encoder/enc_dsp.h"
#include "encoder/encoder.h"
#include "encoder/encoder_internal.h"
#include "encoder/test_sequence.h"

using namespace vtl::vp6;
using Clock = std::chrono::steady_clock;

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

Frames MakeFrames(int w, int h, int n) {
  Frames f(n);
  for (int i = 0; i < n; ++i) GenerateTestFrame(w, h, i, &f[i]);
  return f;
}

double LumaSe(const uint8_t* a, int astride, const uint8_t* b, int bstride, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int d = a[y * astride + x] - b[y * bstride + x];
      se += d * d;
    }
  return se;
}

double PsnrOf(double se, double pixels) { return 10 * std::log10(255.0 * 255.0 * pixels / std::max(se, 1e-9)); }

struct Vp6Result {
  double fps = 0, kbps = 0, psnr = 0;
  int speedLevel = 0;
  bool identical = false;
};

// Decodes the stream with libavcodec (VP6F or VP8) and returns the decoded planes (Y, U, V
// packed per frame), or nothing when the decoder is missing or rejects a frame.
bool DecodeAv(AVCodecID id, const Frames& stream, int w, int h, Frames* out) {
  const AVCodec* c = avcodec_find_decoder(id);
  if (!c) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, c, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return false;
  }
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  bool ok = true;
  for (const auto& s : stream) {
    av_new_packet(pkt, static_cast<int>(s.size()));
    std::memcpy(pkt->data, s.data(), s.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ok = false;
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, f) == 0) {
      std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
      for (int y = 0; y < h; ++y) std::memcpy(&p[y * w], f->data[0] + y * f->linesize[0], w);
      for (int pl = 1; pl <= 2; ++pl)
        for (int y = 0; y < h / 2; ++y)
          std::memcpy(&p[w * h + (pl - 1) * (w / 2) * (h / 2) + y * (w / 2)], f->data[pl] + y * f->linesize[pl], w / 2);
      out->push_back(std::move(p));
      av_frame_unref(f);
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return ok && out->size() == stream.size();
}

Vp6Result EncodeVp6(const Frames& frames, int w, int h, int kbps, int mode, bool check) {
  EncoderSettings s;
  s.Width = w;
  s.Height = h;
  s.TargetBitRate = kbps;
  s.Mode = mode;
  s.ForceKeyFrameEvery = s.KeyFrameFrequency;  // a periodic key frame inside longer runs
  s.Speed = mode == 0 ? 4 : 0;
  EncoderInstance* e = CreateEncoderInstance(s);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  Frames stream, recon;
  EncodedFrameInfo info;
  double se = 0, secs = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint8_t* p = frames[i].data();
    SourcePicture sp{p, p + w * h, p + w * h + (w / 2) * (h / 2), w, w / 2};
    auto t0 = Clock::now();
    int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    if (n <= 0) continue;
    bytes += static_cast<uint64_t>(n);
    const FrameBuffer& r = Reconstruction(e);
    se += LumaSe(r.YPlane, r.YStride, p, w, w, h);
    if (check) {
      stream.emplace_back(out.begin(), out.begin() + n);
      std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
      for (int y = 0; y < h; ++y) std::memcpy(&pic[y * w], r.YPlane + y * r.YStride, w);
      for (int y = 0; y < h / 2; ++y) {
        std::memcpy(&pic[w * h + y * (w / 2)], r.UPlane + y * r.UVStride, w / 2);
        std::memcpy(&pic[w * h + (w / 2) * (h / 2) + y * (w / 2)], r.VPlane + y * r.UVStride, w / 2);
      }
      recon.push_back(std::move(pic));
    }
  }
  Vp6Result res;
  res.fps = frames.size() / secs;
  res.speedLevel = info.SpeedLevel;
  res.kbps = bytes * 8.0 / 1024.0 / (frames.size() / 30.0);
  res.psnr = PsnrOf(se, static_cast<double>(w) * h * frames.size());
  if (check) {
    Frames theirs;
    res.identical = DecodeAv(AV_CODEC_ID_VP6F, stream, w, h, &theirs) && theirs == recon;
  }
  DestroyEncoderInstance(&e);
  return res;
}

struct Vp8Result {
  double fps = 0, kbps = 0, psnr = 0;
};

Vp8Result EncodeVp8(const Frames& frames, int w, int h, int kbps) {
  Vp8Result res;
  const AVCodec* c = avcodec_find_encoder_by_name("libvpx");
  if (!c) return res;
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  ctx->bit_rate = kbps * 1024;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "deadline", "realtime", 0);
  av_opt_set_int(ctx->priv_data, "cpu-used", 8, 0);
  if (avcodec_open2(ctx, c, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return res;
  }
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 32);
  AVPacket* pkt = av_packet_alloc();
  Frames stream;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      stream.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  auto t0 = Clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    av_frame_make_writable(f);
    const uint8_t* p = frames[i].data();
    for (int y = 0; y < h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], p + y * w, w);
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(f->data[1] + y * f->linesize[1], p + w * h + y * (w / 2), w / 2);
      std::memcpy(f->data[2] + y * f->linesize[2], p + w * h + (w / 2) * (h / 2) + y * (w / 2), w / 2);
    }
    f->pts = static_cast<int64_t>(i);
    avcodec_send_frame(ctx, f);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  res.fps = frames.size() / std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t bytes = 0;
  for (const auto& s : stream) bytes += s.size();
  res.kbps = bytes * 8.0 / 1024.0 / (frames.size() / 30.0);
  Frames dec;
  if (DecodeAv(AV_CODEC_ID_VP8, stream, w, h, &dec)) {
    double se = 0;
    for (size_t i = 0; i < dec.size() && i < frames.size(); ++i)
      se += LumaSe(dec[i].data(), w, frames[i].data(), w, w, h);
    res.psnr = PsnrOf(se, static_cast<double>(w) * h * dec.size());
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return res;
}

// Nanoseconds per call of fn(dsp, i) for i = 0, 1, ... over at least a fixed time.
template <typename Fn>
double NsPerCall(const EncoderDsp& dsp, Fn fn) {
  volatile uint32_t sink = 0;
  long calls = 0;
  auto t0 = Clock::now();
  double secs = 0;
  while (secs < 0.15) {
    for (int i = 0; i < 4096; ++i) sink = sink + fn(dsp, static_cast<int>(calls + i));
    calls += 4096;
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return secs * 1e9 / static_cast<double>(calls);
}

void BenchRoutines() {
  const int w = 1280, h = 720;
  std::vector<uint8_t> a, b;
  GenerateTestFrame(w, h, 10, &a);
  GenerateTestFrame(w, h, 11, &b);
  // Block positions move about a 64 x 64 window, as a search's candidates do, so that the
  // figures measure the routines rather than the picture's trips through the caches.
  auto at = [&](const std::vector<uint8_t>& f, int i, int dx = 0) {
    int x = 600 + (i * 5) % 64 + dx, y = 300 + (i * 3) % 64;
    return f.data() + y * w + x;
  };
  int16_t resid[64], coef[64], levels[64], natural[64];
  uint8_t pred[64];
  QuantiserRecord q;
  q.QIndex = 40;
  update_quantizer(&q);
  const auto A = [&](int i, int dx = 0) { return at(a, i, dx); };
  const auto B = [&](int i, int dx = 0) { return at(b, i, dx); };
  using Fn = std::function<uint32_t(const EncoderDsp&, int)>;
  const std::pair<const char*, Fn> rows[] = {
      {"sad 16x16 (threshold 2^28)",
       [&](const EncoderDsp& d, int i) { return d.sad_16x16(A(i), w, B(i, 3), w, 0, 1u << 28); }},
      {"sad 16x16 (threshold 800)",
       [&](const EncoderDsp& d, int i) { return d.sad_16x16(A(i), w, B(i, 3), w, 0, 800); }},
      {"sad 8x8", [&](const EncoderDsp& d, int i) { return d.sad_8x8(A(i), w, B(i, 1), w, 0, 1u << 28); }},
      {"difference variance 8x8", [&](const EncoderDsp& d, int i) { return d.diff_variance_8x8(A(i), w, B(i, 1), w); }},
      {"macroblock source variance", [&](const EncoderDsp& d, int i) { return d.mb_source_variance(A(i), w); }},
      {"row difference energy", [&](const EncoderDsp& d, int i) { return d.row_difference_energy(A(i), w); }},
      {"field difference energy", [&](const EncoderDsp& d, int i) { return d.field_difference_energy(A(i), w); }},
      {"residual from reference",
       [&](const EncoderDsp& d, int i) { return d.ResidualFromReference(A(i), w, B(i, 2), w, resid); }},
      {"residual from 128", [&](const EncoderDsp& d, int i) { return d.ResidualFrom128(A(i), w, resid); }},
      {"bilinear prediction 8x8 (2-D)",
       [&](const EncoderDsp& d, int i) {
         d.PredictBlockBilinear8(B(i), B(i) + w + 1, pred, w, 1 + i % 7, 1 + i % 5);
         return static_cast<uint32_t>(pred[9]);
       }},
      {"sub-pixel sad 8x8 (2-D)",
       [&](const EncoderDsp& d, int i) {
         return d.subpel_sad_8x8(A(i), w, B(i), B(i) + w + 1, w, 2 + 2 * (i % 3), 2, 1u << 28);
       }},
      {"sub-pixel sad 16x16 (2-D)",
       [&](const EncoderDsp& d, int i) {
         return d.SubpelSad16x16(A(i), w, B(i), B(i) + w + 1, w, 2 + 2 * (i % 3), 2, 1u << 28);
       }},
      {"residual + transform + quantiser",
       [&](const EncoderDsp& d, int i) {
         d.ResidualFromReference(A(i), w, B(i, 2), w, resid);
         d.fdct_block(resid, coef);
         d.quantize_block(&q, coef, levels, natural, i % 6, nullptr);
         return static_cast<uint32_t>(levels[0]);
       }},
  };
  std::printf("Encoder routine table, ns per call (plain / SSE2, ratio plain/SSE2):\n");
  for (const auto& [name, fn] : rows) {
    double p = NsPerCall(PlainEncoderDsp(), fn), s = NsPerCall(Sse2EncoderDsp(), fn);
    std::printf("  %-34s %8.1f / %6.1f  %5.2fx\n", name, p, s, p / s);
  }

  // The mode decision's own macroblock searches (the step or the exhaustive search, then the
  // fractional rounds) of frame 11 in frame 10, every 7th macroblock, in the simple profile at
  // the key frame's vector costs: with the plain routines, then with the installed ones.
  EncoderSettings set;
  set.Width = w;
  set.Height = h;
  const uint32_t installed = vtl::cpu::FeatureMask();
  for (bool exhaustive : {false, true}) {
    double ns[2];
    for (int t = 0; t < 2; ++t) {
      vtl::cpu::ScopedFeatureMask mask(t ? installed : 0);
      InstallPredictionRoutines();
      EncoderInstance* e = CreateEncoderInstance(set);
      copy_to_references(e, SourcePicture{a.data(), a.data() + w * h, a.data() + w * h * 5 / 4, w, w / 2});
      e->SourceCopy = b.data();
      SetKeyFrameDefaults(e);
      FrameTools tools;
      BuildVectorCosts(e, &tools);
      select_prediction_routine(e);
      select_error_routine(e);
      const int cols = w / 16, mbs = cols * (h / 16);
      ns[t] = NsPerCall(CurrentEncoderDsp(), [&](const EncoderDsp&, int i) {
        ++e->SearchStamp;  // nothing kept from the call before
        const int k = (i * 7) % mbs;
        uint32_t err, blockErr[4];
        const MotionVector v =
            SearchVector(e, tools, k / cols, k % cols, 1, MotionVector{}, exhaustive, MotionVector{}, &err, blockErr);
        return err + static_cast<uint32_t>(v.x);
      });
      DestroyEncoderInstance(&e);
    }
    std::printf("  %-34s %8.0f / %6.0f  %5.2fx\n",
                exhaustive ? "macroblock exhaustive search" : "macroblock step search", ns[0], ns[1], ns[0] / ns[1]);
  }
  InstallPredictionRoutines();
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  InitVp6();
  if (argc > 1 && std::string(argv[1]) == "routines") {
    BenchRoutines();
    return 0;
  }
  int n = argc > 1 ? std::atoi(argv[1]) : 90;
  if (argc > 3) {
    int w = 0, h = 0;
    std::sscanf(argv[2], "%dx%d", &w, &h);
    int mode = std::atoi(argv[3]);
    auto frames = MakeFrames(w, h, n);
    Vp6Result r = EncodeVp6(frames, w, h, w >= 1280 ? 2000 : 800, mode, false);
    std::printf("%dx%d VP6 mode %d: %.1f fps, speed level %d, %.0f kbit/s, PSNR %.2f dB\n", w, h, mode, r.fps,
                r.speedLevel, r.kbps, r.psnr);
    return 0;
  }
  std::printf("VP6 encoder bench, one core, %d frames of the generated sequence at 30 fps\n", n);
  const int sizes[2][3] = {{640, 360, 800}, {1280, 720, 2000}};
  for (const auto& sz : sizes) {
    int w = sz[0], h = sz[1], kbps = sz[2];
    auto frames = MakeFrames(w, h, n);
    Vp8Result vp8 = EncodeVp8(frames, w, h, kbps);
    std::printf("%dx%d at %d kbit/s\n", w, h, kbps);
    std::printf("  peer libvpx VP8 realtime cpu-used 8, one thread: %.1f fps, %.0f kbit/s, PSNR %.2f dB\n", vp8.fps,
                vp8.kbps, vp8.psnr);
    for (int mode : {0, 1, 2}) {
      vtl::cpu::SetFeatureMask(vtl::cpu::kVectorSets);
      InstallPredictionRoutines();
      Vp6Result simd = EncodeVp6(frames, w, h, kbps, mode, true);
      vtl::cpu::SetFeatureMask(0);  // the plain forms
      InstallPredictionRoutines();
      Vp6Result plain = EncodeVp6(frames, w, h, kbps, mode, false);
      vtl::cpu::SetFeatureMask(vtl::cpu::kVectorSets);
      InstallPredictionRoutines();
      std::printf(
          "  VP6 mode %d: SSE2 %.1f fps (speed level %d), ratio to VP8 %.2f; plain %.1f fps, plain/SSE2 %.2f; "
          "%.0f kbit/s, PSNR %.2f dB (VP8 %+.2f dB); libavcodec decodes our reconstruction %s\n",
          mode, simd.fps, simd.speedLevel, vp8.fps > 0 ? simd.fps / vp8.fps : 0.0, plain.fps, plain.fps / simd.fps,
          simd.kbps, simd.psnr, simd.psnr - vp8.psnr, simd.identical ? "exactly" : "DIFFERENTLY");
    }
  }
  BenchRoutines();
  return 0;
}
