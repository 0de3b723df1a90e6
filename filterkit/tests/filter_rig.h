// A filter between a scripted source and sink, for the pixel tests.
#pragma once

#include <algorithm>
#include <cmath>

#include "filterkit_testing/test_pins.h"

namespace fktest {

// One filter between a scripted source and sink.
template <class F>
struct Rig {
  F* f;
  TestSource* src = new TestSource;
  TestSink sink;
  explicit Rig(HRESULT (*create)(IUnknown*, REFIID, void**)) {
    IBaseFilter* b = nullptr;
    create(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&b));
    f = dynamic_cast<F*>(b);
  }
  ~Rig() {
    if (sink.notified) {  // the sink's hold on our allocator keeps the filter alive
      sink.notified->Release();
      sink.notified = nullptr;
    }
    f->Stop();
    f->output().Disconnect();
    sink.Disconnect();
    f->input().Disconnect();
    delete src;
    EXPECT_EQ(f->Release(), 0u);
  }
  HRESULT connect_input(const MediaType& in, LONG bytes = 0) {
    return src->connect(&f->input(), in, bytes ? bytes : std::max<LONG>(1, video_sample_size(&in)));
  }
  HRESULT connect(const MediaType& in, const AM_MEDIA_TYPE* out = nullptr) {
    HRESULT hr = connect_input(in);
    if (FAILED(hr)) return hr;
    hr = f->output().Connect(&sink, out);
    if (FAILED(hr)) return hr;
    return f->Run(0);
  }
  // Delivers a frame and returns what the sink received for it.
  std::vector<uint8_t> process(const std::vector<uint8_t>& frame) {
    size_t before = sink.samples.size();
    EXPECT_EQ(src->deliver(frame), S_OK);
    if (sink.samples.size() != before + 1) return {};
    return sink.samples.back().data;
  }
};

inline MediaType video(const GUID& sub, LONG w, LONG h) { return MediaType(sub, w, h, 400000); }

inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / se);
}

}  // namespace fktest
