/*
 * Checks the encoder against an independent decoder by reducing both sides to the same tightly
 * packed bytes. Coded frames go through libavcodec one at a time and come out as Picture copies
 * without row padding. PackedPlanes gives encoder buffers and decoded pictures one layout, so
 * DecodesToReconstruction can compare whole vectors, while SamePicture compares rows in place.
 */
#include "avdecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>

namespace vtl::vp6::test {

// Pictures are appended to out, which is not cleared first, and those decoded before a rejected
// frame stay there.
bool DecodeWithLibavcodec(const std::vector<std::vector<uint8_t>>& frames, std::vector<Picture>* out,
                          std::string* error, bool alpha) {
  const AVCodec* codec = avcodec_find_decoder(alpha ? AV_CODEC_ID_VP6A : AV_CODEC_ID_VP6F);
  if (!codec) {
    *error = "no vp6f decoder";
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Frame threading would hold pictures back for later packets; one thread lets each come out
  // after its own packet, and no draining packet is sent at the end.
  ctx->thread_count = 1;
  // Makes detected stream errors fail the decode instead of being concealed, which would hide an
  // encoder mistake.
  ctx->err_recognition = AV_EF_EXPLODE;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    *error = "open failed";
    avcodec_free_context(&ctx);
    return false;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = true;
  for (size_t i = 0; i < frames.size() && ok; ++i) {
    // The packet's own allocation includes the padding libavcodec needs behind the data, which the
    // vector does not have.
    av_new_packet(pkt, static_cast<int>(frames[i].size()));
    std::memcpy(pkt->data, frames[i].data(), frames[i].size());
    int r = avcodec_send_packet(ctx, pkt);
    // The decoder keeps its own reference, so ours is dropped before the result is tested and the
    // failure path leaks nothing.
    av_packet_unref(pkt);
    if (r < 0) {
      *error = "frame " + std::to_string(i) + " rejected: " + std::to_string(r);
      ok = false;
      break;
    }
    // Ends when the decoder asks for more input, which it reports as a negative code.
    while ((r = avcodec_receive_frame(ctx, frame)) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      p.key = frame->key_frame;
      p.y.resize(static_cast<size_t>(p.width) * p.height);
      p.u.resize(static_cast<size_t>(p.width / 2) * (p.height / 2));
      p.v.resize(p.u.size());
      // Rows are copied singly because linesize can exceed the width.
      for (int row = 0; row < p.height; ++row)
        std::memcpy(&p.y[row * p.width], frame->data[0] + row * frame->linesize[0], p.width);
      for (int row = 0; row < p.height / 2; ++row) {
        std::memcpy(&p.u[row * (p.width / 2)], frame->data[1] + row * frame->linesize[1], p.width / 2);
        std::memcpy(&p.v[row * (p.width / 2)], frame->data[2] + row * frame->linesize[2], p.width / 2);
      }
      // Alpha has luma's full size; without it p.a stays empty.
      if (alpha && frame->data[3]) {
        p.a.resize(p.y.size());
        for (int row = 0; row < p.height; ++row)
          std::memcpy(&p.a[row * p.width], frame->data[3] + row * frame->linesize[3], p.width);
      }
      out->push_back(std::move(p));
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

// Strides step over the borders: at 176x144 with border 48, rows lie 272 bytes apart but only 176
// are taken, giving 38016 bytes in all.
std::vector<uint8_t> PackedPlanes(const FrameBuffer& f, int width, int height) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(width) * height * 3 / 2);
  for (int y = 0; y < height; ++y) out.insert(out.end(), f.YPlane + y * f.YStride, f.YPlane + y * f.YStride + width);
  for (const uint8_t* plane : {f.UPlane, f.VPlane})
    for (int y = 0; y < height / 2; ++y)
      out.insert(out.end(), plane + y * f.UVStride, plane + y * f.UVStride + width / 2);
  return out;
}

// Plane order must match the other overload, as the results are compared directly; alpha is left
// out.
std::vector<uint8_t> PackedPlanes(const Picture& p) {
  std::vector<uint8_t> out = p.y;
  out.insert(out.end(), p.u.begin(), p.u.end());
  out.insert(out.end(), p.v.begin(), p.v.end());
  return out;
}

bool DecodesToReconstruction(const std::vector<std::vector<uint8_t>>& frames,
                             const std::vector<std::vector<uint8_t>>& recon, std::string* error) {
  std::vector<Picture> decoded;
  if (!DecodeWithLibavcodec(frames, &decoded, error)) return false;
  // Checked first so that recon[i] below stays in range.
  if (decoded.size() != recon.size()) {
    *error = std::to_string(decoded.size()) + " pictures decoded of " + std::to_string(recon.size());
    return false;
  }
  for (size_t i = 0; i < decoded.size(); ++i)
    if (PackedPlanes(decoded[i]) != recon[i]) {
      *error = "picture " + std::to_string(i) + " differs from the reconstruction";
      return false;
    }
  return true;
}

// The size comes from p alone, so a must be at least that large; borders and alpha are not
// compared.
bool SamePicture(const FrameBuffer& a, const Picture& p) {
  for (int y = 0; y < p.height; ++y)
    if (std::memcmp(a.YPlane + y * a.YStride, &p.y[y * p.width], p.width)) return false;
  for (int y = 0; y < p.height / 2; ++y)
    if (std::memcmp(a.UPlane + y * a.UVStride, &p.u[y * (p.width / 2)], p.width / 2) ||
        std::memcmp(a.VPlane + y * a.UVStride, &p.v[y * (p.width / 2)], p.width / 2))
      return false;
  return true;
}

}  // namespace vtl::vp6::test
