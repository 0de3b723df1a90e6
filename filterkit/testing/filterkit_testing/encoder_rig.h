// An encoder filter of the kit (input, "Output" and "Preview" pins) between a scripted source
// and two recording sinks (the preview's may be a TestSink of the test's own), torn down in a
// safe order. A codec's rig derives from it, makes its filter (counting into `modules`) and
// calls connect().
#pragma once

#include <gtest/gtest.h>

#include "filterkit_testing/test_pins.h"

namespace fktest {

template <class Filter, class PreviewSink = TestSink>
struct EncoderRig {
  LONG modules = 0;
  Filter* f = nullptr;
  TestSource src;
  TestSink sink;
  PreviewSink preview;
  LONG width, height;

  EncoderRig(LONG w, LONG h) : width(w), height(h) {}
  EncoderRig(const EncoderRig&) = delete;
  EncoderRig& operator=(const EncoderRig&) = delete;

  // Connects the source with `in` (samples of `frame_bytes`) and, when asked, both outputs.
  void connect(const MediaType& in, LONG frame_bytes, bool connect_outputs) {
    EXPECT_EQ(src.connect(&f->in_pin(), in, frame_bytes), S_OK);
    if (connect_outputs) connect_outputs_now();
  }
  void connect_outputs_now(bool with_preview = true, const AM_MEDIA_TYPE* preview_type = nullptr) {
    EXPECT_EQ(f->out_pin().Connect(&sink, nullptr), S_OK);
    if (with_preview) {
      EXPECT_EQ(f->preview_pin().Connect(&preview, preview_type), S_OK);
    }
  }

  ~EncoderRig() {
    f->Stop();
    f->out_pin().Disconnect();
    f->preview_pin().Disconnect();
    sink.Disconnect();
    preview.Disconnect();
    src.release_input();
    f->in_pin().Disconnect();
    src.Disconnect();
    f->nondelegating()->Release();
  }
};

}  // namespace fktest
