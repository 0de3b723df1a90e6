// The FFmpeg libraries the capture devices work on but a program rarely needs (libavcodec,
// libswscale, libavformat and libavdevice), loaded the first time a capture device or an encoder
// needs them rather than when a program starts. libavcodec alone brings some seventy shared
// libraries of its own (codec, network and hardware libraries) and libavformat and libavdevice
// another fifty; every program that links the capture devices would otherwise load and
// relocate them all before main, and a program built with the sanitizers would scan their
// tens of megabytes of data for leaks when it exits: most of a second a process, for nothing in
// a program that never opens a DV camera, a real camera or the AAC encoder. libavutil stays
// linked: it is small, and the media graph's runtime needs it anyway.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace vtl::libav {

// The libavcodec functions the capture devices and the AAC encoder call, under their own names.
struct LibavCodec {
  decltype(&::avcodec_find_encoder) avcodec_find_encoder;
  decltype(&::avcodec_find_decoder) avcodec_find_decoder;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_flush_buffers) avcodec_flush_buffers;
  decltype(&::avcodec_parameters_from_context) avcodec_parameters_from_context;
  decltype(&::avcodec_send_frame) avcodec_send_frame;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_packet_unref) av_packet_unref;
  decltype(&::av_packet_rescale_ts) av_packet_rescale_ts;
  decltype(&::av_new_packet) av_new_packet;
};

// The libavformat functions the capture devices call, under their own names.
struct LibavFormat {
  decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2;
  decltype(&::avformat_alloc_context) avformat_alloc_context;
  decltype(&::avformat_free_context) avformat_free_context;
  decltype(&::avformat_new_stream) avformat_new_stream;
  decltype(&::avformat_write_header) avformat_write_header;
  decltype(&::avformat_open_input) avformat_open_input;
  decltype(&::avformat_close_input) avformat_close_input;
  decltype(&::av_find_input_format) av_find_input_format;
  decltype(&::av_write_frame) av_write_frame;
  decltype(&::av_read_frame) av_read_frame;
  decltype(&::avio_alloc_context) avio_alloc_context;
  decltype(&::avio_context_free) avio_context_free;
  decltype(&::avio_flush) avio_flush;
  // libavformat needs libavcodec: its packets are libavcodec's.
  const LibavCodec* codec;
};

// The libswscale functions the V4L2 camera calls.
struct LibswScale {
  decltype(&::sws_getCachedContext) sws_getCachedContext;
  decltype(&::sws_scale) sws_scale;
  decltype(&::sws_freeContext) sws_freeContext;
};

// Each library, loaded on the first call; null when it cannot be loaded or lacks a function
// (the caller then fails as it fails on any error of that library).
const LibavCodec* Libavcodec();
const LibavFormat* Libavformat();
const LibswScale* Libswscale();

// Keeps libavcodec and libavformat from printing: the library reports through results.
void QuietLibav();

// libavdevice's inputs registered with libavformat, once; false when either library cannot be
// loaded.
bool RegisterLibavDevices();

}  // namespace vtl::libav
