#include "avdecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>

namespace vtl::vp6::test {

bool DecodeWithLibavcodec(const std::vector<std::vector<uint8_t>>& frames, std::vector<Picture>* out,
                          std::string* error, bool alpha) {
  const AVCodec* codec = avcodec_find_decoder(alpha ? AV_CODEC_ID_VP6A : AV_CODEC_ID_VP6F);
  if (!codec) {
    *error = "no vp6f decoder";
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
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
    av_new_packet(pkt, static_cast<int>(frames[i].size()));
    std::memcpy(pkt->data, frames[i].data(), frames[i].size());
    int r = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    if (r < 0) {
      *error = "frame " + std::to_string(i) + " rejected: " + std::to_string(r);
      ok = false;
      break;
    }
    while ((r = avcodec_receive_frame(ctx, frame)) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      p.key = frame->key_frame;
      p.y.resize(static_cast<size_t>(p.width) * p.height);
      p.u.resize(static_cast<size_t>(p.width / 2) * (p.height / 2));
      p.v.resize(p.u.size());
      for (int row = 0; row < p.height; ++row)
        std::memcpy(&p.y[row * p.width], frame->data[0] + row * frame->linesize[0], p.width);
      for (int row = 0; row < p.height / 2; ++row) {
        std::memcpy(&p.u[row * (p.width / 2)], frame->data[1] + row * frame->linesize[1], p.width / 2);
        std::memcpy(&p.v[row * (p.width / 2)], frame->data[2] + row * frame->linesize[2], p.width / 2);
      }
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

}  // namespace vtl::vp6::test
