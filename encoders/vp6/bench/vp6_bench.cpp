// VP6 speed figures, one core: encoder frames per second per mode against libvpx VP8 realtime
// (cpu-used 8, one thread), and decoder frames per second against libavcodec's VP6 decoder, on
// the same generated frames. Prints figures and ratios; asserts nothing.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/test_sequence.h"

using namespace vtl::vp6;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::vector<uint8_t>> Frames(int w, int h, int n) {
  std::vector<std::vector<uint8_t>> f(n);
  for (int i = 0; i < n; ++i) GenerateTestFrame(w, h, i, &f[i]);
  return f;
}

double EncodeVp6(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int kbps, int mode, int speed,
                 std::vector<std::vector<uint8_t>>* stream, int* speedReached) {
  EncoderSettings s;
  s.Width = w;
  s.Height = h;
  s.TargetBitRate = kbps;
  s.Mode = mode;
  s.Speed = speed;
  EncoderInstance* e = CreateEncoder(s);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  auto t0 = Clock::now();
  EncodedFrameInfo info;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint8_t* p = frames[i].data();
    SourcePicture sp{p, p + w * h, p + w * h + (w / 2) * (h / 2), w, w / 2};
    int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info);
    if (stream && n > 0) stream->emplace_back(out.begin(), out.begin() + n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  *speedReached = info.SpeedLevel;
  DestroyEncoder(&e);
  return frames.size() / secs;
}

double EncodeVp8(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int kbps) {
  const AVCodec* c = avcodec_find_encoder_by_name("libvpx");
  if (!c) return 0;
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  ctx->bit_rate = kbps * 1000;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "deadline", "realtime", 0);
  av_opt_set_int(ctx->priv_data, "cpu-used", 8, 0);
  if (avcodec_open2(ctx, c, nullptr) < 0) return 0;
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 32);
  AVPacket* pkt = av_packet_alloc();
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
    while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
  }
  avcodec_send_frame(ctx, nullptr);
  while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return frames.size() / secs;
}

double DecodeVp6(const std::vector<std::vector<uint8_t>>& stream, int reps) {
  auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    DecoderInstance* d = nullptr;
    CreateDecoderInstance(&d, 0, 0);
    for (const auto& f : stream) DecompressFrame(d, f.data(), f.size());
    DestroyDecoderInstance(&d);
  }
  return stream.size() * reps / std::chrono::duration<double>(Clock::now() - t0).count();
}

double DecodeLibavcodec(const std::vector<std::vector<uint8_t>>& stream, int reps) {
  const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_VP6F);
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->thread_count = 1;
    avcodec_open2(ctx, c, nullptr);
    for (const auto& s : stream) {
      av_new_packet(pkt, static_cast<int>(s.size()));
      std::memcpy(pkt->data, s.data(), s.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, f) == 0) av_frame_unref(f);
    }
    avcodec_free_context(&ctx);
  }
  double fps = stream.size() * reps / std::chrono::duration<double>(Clock::now() - t0).count();
  av_packet_free(&pkt);
  av_frame_free(&f);
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 90;
  InitVp6();
  std::printf("vp6 bench, one core, routines: %s\n", g_dsp.Sse2 ? "SSE2" : "plain");
  const int sizes[2][3] = {{640, 360, 800}, {1280, 720, 2000}};
  for (const auto& sz : sizes) {
    int w = sz[0], h = sz[1], kbps = sz[2];
    auto frames = Frames(w, h, n);
    double vp8 = EncodeVp8(frames, w, h, kbps);
    std::printf("%dx%d encode: libvpx VP8 realtime cpu-used 8: %.1f fps\n", w, h, vp8);
    std::vector<std::vector<uint8_t>> stream;
    for (int mode : {0, 1, 2}) {
      int reached = 0;
      double fps = EncodeVp6(frames, w, h, kbps, mode, mode == 0 ? 4 : 0, mode == 1 ? &stream : nullptr, &reached);
      std::printf("%dx%d encode: VP6 mode %d: %.1f fps (speed level %d), ratio to VP8 %.2f\n", w, h, mode, fps,
                  reached, vp8 > 0 ? fps / vp8 : 0.0);
    }
    double ours = DecodeVp6(stream, 3), theirs = DecodeLibavcodec(stream, 3);
    std::printf("%dx%d decode (no postprocessing): VP6 %.1f fps, libavcodec vp6f one thread %.1f fps, ratio %.2f\n", w,
                h, ours, theirs, ours / theirs);
  }
  return 0;
}
