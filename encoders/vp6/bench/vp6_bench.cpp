// VP6 speed figures on one core, in one process on the same frames.
//
// Encoder: our encoder in analysis modes 1 (the default) and 0, and mode 0 in the live
// sessions' bitstream (version 8 profile 3 with sharpness 7: the loop filter and bicubic
// prediction, at the speed level a session with time to spare settles at), against libvpx's
// VP8 encoder at realtime settings (cpu-used 8, one thread, constant rate), on a panning
// picture with light noise and on a noisy test pattern, at 640x360 (800 kbit/s) and 1280x720
// (2000 kbit/s). At a positive cpu-used libvpx picks its speed level from the time its frames
// took, so its figure moves with the machine's load; a second row runs it at the fixed level 8
// (cpu-used -8), and our rows give the ratio against both. For each: frames a second over the
// coding calls alone (processor time of the process, so that other work on a shared machine
// counts less; wall time beside it), the ratio ours / libvpx
// (above 1 = faster), luma PSNR against the source, the rate reached, the peak resident memory
// the encoder added (from creating it to destroying it) and, for ours, coding passes a frame. Our
// PSNR is that of our reconstruction (which libavcodec reproduces exactly, the tests prove it),
// a frame the encoder dropped counted against the picture a viewer keeps showing in its place
// (the last one coded); libvpx's is measured on libvpx's own decoding of its stream.
//
// Decoder: our decoder against libavcodec's VP6 decoder on our mode 1 stream of each clip.
//
// Every encoder runs three rounds, one after another in turn, and each keeps the figures of its
// fastest round (the other benchmarks' best of rounds): a round takes under a second, so the
// machine's other work moves a single round's rate by a tenth either way.
//
// Prints figures; asserts nothing. Usage: vp6_bench [frames]   (default 150)
//                                         vp6_bench <frames> <WxH> <panning|noisy> <mode>
//   (the second form encodes one case with our encoder only, for profiling)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/dsp.h"
#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "vtl_bench/clips.h"
#include "vtl_bench/measure.h"

using namespace vtl::vp6;
using vtl::bench::Clip;
using vtl::bench::Clock;

namespace {

constexpr int kClipFrames = 60;  // the clips loop; longer runs reuse their frames

using Stream = std::vector<std::vector<uint8_t>>;

struct Result {
  double fps = 0, cpu_fps = 0, kbps = 0, psnr = 0, peak_above_mib = 0;
  double passes = 0;  // our encoder: coding passes per frame
  int dropped = 0;    // our encoder: frames it dropped (counted in the PSNR as the picture kept)
};

constexpr int kRounds = 3;

// The fastest round's figures (by processor time), with the largest peak of any round.
void KeepFastest(const Result& r, Result* best) {
  const double peak = std::max(best->peak_above_mib, r.peak_above_mib);
  if (r.cpu_fps > best->cpu_fps) *best = r;
  best->peak_above_mib = peak;
}

double LumaSe(const uint8_t* a, int astride, const uint8_t* b, int bstride, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* pa = a + static_cast<size_t>(y) * astride;
    const uint8_t* pb = b + static_cast<size_t>(y) * bstride;
    for (int x = 0; x < w; ++x) se += (pa[x] - pb[x]) * (pa[x] - pb[x]);
  }
  return se;
}

double Psnr(double se, double pixels) { return 10 * std::log10(255.0 * 255.0 * pixels / std::max(se, 1e-9)); }

// Rates are kbit/s of 1024 bits, as our encoder's setting counts them.
double Kbps(uint64_t bytes, int frames) { return bytes * 8.0 / 1024.0 / (frames / 30.0); }

// Runs `encode` (which codes `frames` frames) and records the peak memory it adds; the
// encoders replace the frame rates with the time of their coding calls alone.
template <class Fn>
void Time(int frames, Result* r, Fn encode) {
  const double before = vtl::bench::resident_mib();
  vtl::bench::reset_peak_memory();
  const double cpu = vtl::bench::process_cpu_seconds();
  const auto t = Clock::now();
  encode();
  r->fps = frames / vtl::bench::seconds_since(t);
  r->cpu_fps = frames / (vtl::bench::process_cpu_seconds() - cpu);
  r->peak_above_mib = vtl::bench::peak_mib() - before;
}

// The bitstream our live sessions send: version 8 profile 3 (loop filter, bicubic prediction)
// with the encoder filter's sharpness 7; the other rows code the simple profile.
struct Profile {
  int code = 5, sharpness = 0;
};
constexpr Profile kLiveProfile{4, 7};

Result EncodeOurs(const Clip& clip, int frames, int kbps, int mode, Stream* stream, Profile profile = {}) {
  const int w = clip.width, h = clip.height;
  Result r;
  double se = 0, cpu = 0, wall = 0;  // the encoder's own time: the PSNR sums are left out
  uint64_t bytes = 0, passes = 0;
  Time(frames, &r, [&] {
    EncoderSettings s;
    s.Width = w;
    s.Height = h;
    s.TargetBitRate = kbps;
    s.Mode = mode;
    s.ForceKeyFrameEvery = s.KeyFrameFrequency;  // a periodic key frame inside longer runs
    s.ProfileCode = profile.code;
    s.Sharpness = profile.sharpness;
    s.Speed = 4;  // without a clock the fastest mode stays at this level, so runs repeat
    EncoderInstance* e = CreateEncoderInstance(s);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
    const std::vector<uint8_t> black(static_cast<size_t>(w) * h, 0);
    bool shown = false;
    EncodedFrameInfo info;
    r.dropped = 0;
    for (int i = 0; i < frames; ++i) {
      const uint8_t* p = clip.frame(static_cast<size_t>(i)).data();
      const SourcePicture sp{p, p + w * h, p + w * h + (w / 2) * (h / 2), w, w / 2};
      const double c0 = vtl::bench::process_cpu_seconds();
      const auto t0 = Clock::now();
      const int n = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info);
      wall += vtl::bench::seconds_since(t0);
      cpu += vtl::bench::process_cpu_seconds() - c0;
      if (n <= 0) {
        // A dropped frame: the viewer keeps showing the last picture coded (none before the
        // first: black).
        ++r.dropped;
        if (shown) {
          const FrameBuffer& rec = Reconstruction(e);
          se += LumaSe(rec.YPlane, rec.YStride, p, w, w, h);
        } else {
          se += LumaSe(black.data(), w, p, w, w, h);
        }
        continue;
      }
      shown = true;
      bytes += static_cast<uint64_t>(n);
      passes += static_cast<uint64_t>(info.Passes);
      const FrameBuffer& rec = Reconstruction(e);
      se += LumaSe(rec.YPlane, rec.YStride, p, w, w, h);
      if (stream) stream->emplace_back(out.begin(), out.begin() + n);
    }
    DestroyEncoderInstance(&e);
  });
  r.fps = frames / wall;
  r.cpu_fps = frames / cpu;
  r.kbps = Kbps(bytes, frames);
  r.psnr = Psnr(se, static_cast<double>(w) * h * frames);
  r.passes = static_cast<double>(passes) / frames;
  return r;
}

Result EncodeVp8(const Clip& clip, int frames, int kbps, int cpuUsed) {
  const int w = clip.width, h = clip.height;
  Result r;
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return r;
  cfg.g_w = static_cast<unsigned>(w);
  cfg.g_h = static_cast<unsigned>(h);
  cfg.g_timebase = {1, 30};
  cfg.g_threads = 1;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = static_cast<unsigned>(kbps * 1024 / 1000);  // libvpx counts 1000 bits
  cfg.kf_max_dist = 120;
  vpx_image_t img;
  vpx_img_wrap(&img, VPX_IMG_FMT_I420, static_cast<unsigned>(w), static_cast<unsigned>(h), 1, nullptr);
  Stream stream;
  bool ok = true;
  double cpu = 0, wall = 0;
  Time(frames, &r, [&] {
    vpx_codec_ctx_t ctx;
    if (vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
      ok = false;
      return;
    }
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, cpuUsed);
    auto drain = [&] {
      vpx_codec_iter_t it = nullptr;
      while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &it))
        if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
          const auto* d = static_cast<const uint8_t*>(pkt->data.frame.buf);
          stream.emplace_back(d, d + pkt->data.frame.sz);
        }
    };
    for (int i = 0; i < frames; ++i) {
      uint8_t* p = const_cast<uint8_t*>(clip.frame(static_cast<size_t>(i)).data());
      img.planes[VPX_PLANE_Y] = p;
      img.planes[VPX_PLANE_U] = p + w * h;
      img.planes[VPX_PLANE_V] = p + w * h + (w / 2) * (h / 2);
      img.stride[VPX_PLANE_Y] = w;
      img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = w / 2;
      const double c0 = vtl::bench::process_cpu_seconds();
      const auto t0 = Clock::now();
      if (vpx_codec_encode(&ctx, &img, i, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) ok = false;
      drain();
      wall += vtl::bench::seconds_since(t0);
      cpu += vtl::bench::process_cpu_seconds() - c0;
    }
    const double c0 = vtl::bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    vpx_codec_encode(&ctx, nullptr, frames, 1, 0, VPX_DL_REALTIME);
    drain();
    wall += vtl::bench::seconds_since(t0);
    cpu += vtl::bench::process_cpu_seconds() - c0;
    vpx_codec_destroy(&ctx);
  });
  if (!ok) return Result{};
  r.fps = frames / wall;
  r.cpu_fps = frames / cpu;
  uint64_t bytes = 0;
  for (const auto& f : stream) bytes += f.size();
  r.kbps = Kbps(bytes, frames);
  // Quality of what a decoder shows: libvpx decodes its own stream.
  vpx_codec_ctx_t dec;
  if (vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) return r;
  double se = 0;
  int shown = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    vpx_codec_decode(&dec, stream[i].data(), static_cast<unsigned>(stream[i].size()), nullptr, 0);
    vpx_codec_iter_t it = nullptr;
    while (vpx_image_t* d = vpx_codec_get_frame(&dec, &it)) {
      const uint8_t* src = clip.frame(static_cast<size_t>(shown)).data();
      se += LumaSe(d->planes[VPX_PLANE_Y], d->stride[VPX_PLANE_Y], src, w, w, h);
      ++shown;
    }
  }
  vpx_codec_destroy(&dec);
  r.psnr = Psnr(se, static_cast<double>(w) * h * std::max(shown, 1));
  return r;
}

double DecodeOurs(const Stream& stream) {
  const auto t = Clock::now();
  DecoderInstance* d = nullptr;
  CreateDecoderInstance(&d, 0, 0);
  for (const auto& f : stream) DecompressFrame(d, f.data(), f.size());
  DestroyDecoderInstance(&d);
  return stream.size() / vtl::bench::seconds_since(t);
}

double DecodeLibavcodec(const Stream& stream) {
  const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_VP6F);
  if (!c) return 0;
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  const auto t = Clock::now();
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
  const double fps = stream.size() / vtl::bench::seconds_since(t);
  av_packet_free(&pkt);
  av_frame_free(&f);
  return fps;
}

Clip MakeClip(const std::string& kind, int w, int h) {
  return kind == "noisy" ? vtl::bench::noisy_pattern_clip(w, h, kClipFrames)
                         : vtl::bench::panning_clip(w, h, kClipFrames);
}

// Ratios and the PSNR difference are against `peer`; `fixed` adds the ratio against libvpx at
// its fixed speed level.
void PrintRow(const char* name, const Result& r, const Result& peer, const Result* fixed = nullptr) {
  std::printf("  %-14s %7.1f fps cpu %7.1f wall  ratio %.2f", name, r.cpu_fps, r.fps,
              peer.cpu_fps > 0 ? r.cpu_fps / peer.cpu_fps : 0.0);
  if (fixed) std::printf(" (fixed %.2f)", fixed->cpu_fps > 0 ? r.cpu_fps / fixed->cpu_fps : 0.0);
  std::printf("  %5.0f kbit/s  PSNR %.2f dB (%+.2f)  peak +%.1f MiB", r.kbps, r.psnr, r.psnr - peer.psnr,
              r.peak_above_mib);
  if (r.passes > 0) std::printf("  %.2f passes/frame", r.passes);
  if (r.dropped > 0) std::printf("  %d dropped", r.dropped);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  InitVp6();
  const int core = vtl::bench::pin_to_one_core();
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 150;
  if (argc > 4) {  // one case, our encoder only
    int w = 0, h = 0;
    std::sscanf(argv[2], "%dx%d", &w, &h);
    const Clip clip = MakeClip(argv[3], w, h);
    Stream stream;
    const Result r = EncodeOurs(clip, frames, w >= 1280 ? 2000 : 800, std::atoi(argv[4]), &stream);
    uint64_t hash = 1469598103934665603ull;  // FNV-1a of the stream, to see whether a change kept the bytes
    for (const auto& f : stream)
      for (uint8_t b : f) hash = (hash ^ b) * 1099511628211ull;
    std::printf(
        "%dx%d %s, VP6 mode %s: %.1f fps cpu, %.0f kbit/s, PSNR %.2f dB, %.2f passes/frame, %d dropped, stream "
        "%016llx\n",
        w, h, argv[3], argv[4], r.cpu_fps, r.kbps, r.psnr, r.passes, r.dropped, static_cast<unsigned long long>(hash));
    return 0;
  }
  std::printf(
      "VP6 bench: %d frames a case at 30 fps, best of %d rounds, core %d, %s routines; ratios ours / libvpx "
      "by processor time, PSNR luma with the difference to libvpx\n",
      frames, kRounds, core,
      g_dsp.Avx512 ? "AVX-512"
      : g_dsp.Avx2 ? "AVX2"
      : g_dsp.Sse2 ? "SSE2"
                   : "plain");
  struct Case {
    int w, h, kbps;
  } cases[] = {{640, 360, 800}, {1280, 720, 2000}};
  for (const Case& c : cases)
    for (const char* kind : {"panning", "noisy"}) {
      const Clip clip = MakeClip(kind, c.w, c.h);
      std::printf("%dx%d %s, %d kbit/s:\n", c.w, c.h, clip.name.c_str(), c.kbps);
      Result vp8, vp8fixed, mode1, mode0, live;
      Stream stream;  // ours is the same every round
      for (int round = 0; round < kRounds; ++round) {
        KeepFastest(EncodeVp8(clip, frames, c.kbps, 8), &vp8);
        KeepFastest(EncodeVp8(clip, frames, c.kbps, -8), &vp8fixed);
        stream.clear();
        KeepFastest(EncodeOurs(clip, frames, c.kbps, 1, &stream), &mode1);
        KeepFastest(EncodeOurs(clip, frames, c.kbps, 0, nullptr), &mode0);
        KeepFastest(EncodeOurs(clip, frames, c.kbps, 0, nullptr, kLiveProfile), &live);
      }
      PrintRow("libvpx VP8", vp8, vp8);
      PrintRow("libvpx fixed 8", vp8fixed, vp8);
      PrintRow("VP6 mode 1", mode1, vp8, &vp8fixed);
      PrintRow("VP6 mode 0", mode0, vp8, &vp8fixed);
      PrintRow("VP6 live", live, vp8, &vp8fixed);
      const double ours = DecodeOurs(stream), theirs = DecodeLibavcodec(stream);
      std::printf("  decode of the mode 1 stream: ours %.1f fps, libavcodec vp6f %.1f fps, ratio %.2f\n", ours, theirs,
                  theirs > 0 ? ours / theirs : 0.0);
    }
  std::printf("process peak resident memory %.1f MiB\n", vtl::bench::peak_mib());
  return 0;
}
