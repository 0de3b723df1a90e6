// libavformat and libavdevice, loaded the first time a DV stream or a V4L2 camera needs them
// rather than when a program starts. Together they bring about a hundred and twenty shared
// libraries of their own (network, disc, screen and sound-server libraries the DV muxer and
// demuxer and the V4L2 input never touch), which every program that links the capture devices
// would otherwise load and relocate before main: about half a second a process, most of it
// for nothing in a program that never opens a DV camera or a real one.
#pragma once

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace vtl::devices {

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
};

// libavformat, loaded on the first call; null when it cannot be loaded or lacks a function
// (the caller then fails as it fails on any libavformat error).
const LibavFormat* Libavformat();

// libavdevice's inputs registered with libavformat, once; false when either library cannot be
// loaded.
bool RegisterLibavDevices();

}  // namespace vtl::devices
