// VP6 encoder figures on one core, on the generated test sequence: frames per second of each
// analysis mode with the SSE2 and the plain routines, the speed level reached, the bit rate
// achieved, luma PSNR against the source, and whether libavcodec's VP6 decoder reproduces our
// reconstruction exactly. For context, libvpx VP8 at realtime settings (cpu-used 8, one
// thread) encodes the same frames at the same rate, its PSNR measured through libavcodec's VP8
// decoder. Prints figures and ratios; asserts nothing.
//
//   vp6_enc_bench [frames] [WxH mode]   (the second form runs one case, SSE2 only, for profiling)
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
#include <string>
#include <vector>

#include "encoder/encoder.h"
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
          std::memcpy(&p[w * h + (pl - 1) * (w / 2) * (h / 2) + y * (w / 2)], f->data[pl] + y * f->linesize[pl],
                      w / 2);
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
  s.Speed = mode == 0 ? 4 : 0;
  EncoderInstance* e = CreateEncoder(s);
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
  DestroyEncoder(&e);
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

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 90;
  av_log_set_level(AV_LOG_ERROR);
  InitVp6();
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
      InstallRoutines(true);
      Vp6Result simd = EncodeVp6(frames, w, h, kbps, mode, true);
      InstallRoutines(false);
      Vp6Result plain = EncodeVp6(frames, w, h, kbps, mode, false);
      InstallRoutines(true);
      std::printf(
          "  VP6 mode %d: SSE2 %.1f fps (speed level %d), ratio to VP8 %.2f; plain %.1f fps, plain/SSE2 %.2f; "
          "%.0f kbit/s, PSNR %.2f dB (VP8 %+.2f dB); libavcodec decodes our reconstruction %s\n",
          mode, simd.fps, simd.speedLevel, vp8.fps > 0 ? simd.fps / vp8.fps : 0.0, plain.fps, plain.fps / simd.fps,
          simd.kbps, simd.psnr, simd.psnr - vp8.psnr, simd.identical ? "exactly" : "DIFFERENTLY");
    }
  }
  return 0;
}
