// The H.264 filter between a scripted source and two recording sinks ("Output", "Preview").
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "h264/h264_filter.h"
#include "test_pins.h"

struct H264Rig {
  LONG modules = 0;
  h264::FilterZktEncH264* f;
  fktest::TestSource src;
  fktest::TestSink sink, preview;
  LONG width, height;
  explicit H264Rig(const CorbrinApi* engine, LONG w = 64, LONG h = 48, const GUID& sub = MEDIASUBTYPE_I420,
                   REFERENCE_TIME avg = 333667, bool connect_outputs = true)
      : f(new h264::FilterZktEncH264(&modules, nullptr, engine)), width(w), height(h) {
    MediaType in(sub, w, h, avg);
    EXPECT_EQ(src.connect(&f->in_pin(), in, frame_bytes(sub)), S_OK);
    if (connect_outputs) {
      EXPECT_EQ(f->out_pin().Connect(&sink, nullptr), S_OK);
      EXPECT_EQ(f->preview_pin().Connect(&preview, nullptr), S_OK);
    }
  }
  LONG frame_bytes(const GUID& sub) const {
    return (sub == MEDIASUBTYPE_YUY2 || sub == MEDIASUBTYPE_UYVY) ? width * height * 2 : width * height * 3 / 2;
  }
  ~H264Rig() {
    f->Stop();
    f->out_pin().Disconnect();
    f->preview_pin().Disconnect();
    sink.Disconnect();
    preview.Disconnect();
    if (src.alloc) {
      src.alloc->Decommit();
      src.alloc->Release();
      src.alloc = nullptr;
    }
    if (src.mem) {
      src.mem->Release();
      src.mem = nullptr;
    }
    f->in_pin().Disconnect();
    src.Disconnect();
    f->nondelegating()->Release();
  }
  HRESULT frame(int index, REFERENCE_TIME avg = 333667) {
    std::vector<uint8_t> data(static_cast<size_t>(width * height * 3 / 2), static_cast<uint8_t>(index));
    return src.deliver(data, index * avg, (index + 1) * avg);
  }
};
