// The H.264 filter between a scripted source and two recording sinks ("Output", "Preview").
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "h264/h264_filter.h"
#include "filterkit_testing/encoder_rig.h"

// Moving bars over noise: enough detail that the rate control has to work for its bits.
// Written into `d` (a test sending many frames keeps one buffer: a fresh picture each frame
// costs its allocation and page faults, most of such a test's time under AddressSanitizer).
inline void FillTestPicture(const GUID& sub, int w, int h, int n, uint32_t* seed, std::vector<uint8_t>* d) {
  uint32_t s = *seed;
  // Inlined even in the lightly optimised sanitizer builds: a call per pixel was most of a
  // picture's cost there.
  auto luma = [&s, n ](int x, int row) __attribute__((always_inline)) {
    s = s * 1664525u + 1013904223u;
    return static_cast<uint8_t>(((x + 4 * n) / 40 % 2 ? 170 : 60) + row + (s >> 24) % 24);
  };
  if (sub == MEDIASUBTYPE_YUY2) {
    d->resize(static_cast<size_t>(w) * h * 2);
    uint8_t* p = d->data();
    for (int y = 0; y < h; ++y) {
      const int row = y * 64 / h;
      for (int x = 0; x < w; x += 2, p += 4) {
        p[0] = luma(x, row);
        p[1] = static_cast<uint8_t>(128 + (x - n) % 60);
        p[2] = luma(x + 1, row);
        p[3] = static_cast<uint8_t>(100 + y % 50);
      }
    }
  } else {
    d->resize(static_cast<size_t>(w) * h * 3 / 2);
    uint8_t* p = d->data();
    for (int y = 0; y < h; ++y) {
      const int row = y * 64 / h;
      for (int x = 0; x < w; ++x) *p++ = luma(x, row);
    }
    for (size_t i = static_cast<size_t>(w) * h; i < d->size(); ++i) *p++ = static_cast<uint8_t>(110 + (i + n) % 40);
  }
  *seed = s;
}

inline std::vector<uint8_t> TestPicture(const GUID& sub, int w, int h, int n, uint32_t* seed) {
  std::vector<uint8_t> d;
  FillTestPicture(sub, w, h, n, seed, &d);
  return d;
}

struct H264Rig : fktest::EncoderRig<vtl::h264::FilterZktEncH264> {
  explicit H264Rig(const CorbrinApi* engine, LONG w = 64, LONG h = 48, const GUID& sub = MEDIASUBTYPE_I420,
                   REFERENCE_TIME avg = 333667, bool connect_outputs = true)
      : EncoderRig(w, h) {
    f = new vtl::h264::FilterZktEncH264(&modules, nullptr, engine);
    connect(MediaType(sub, w, h, avg), frame_bytes(sub), connect_outputs);
  }
  LONG frame_bytes(const GUID& sub) const {
    return (sub == MEDIASUBTYPE_YUY2 || sub == MEDIASUBTYPE_UYVY) ? width * height * 2 : width * height * 3 / 2;
  }
  HRESULT frame(int index, REFERENCE_TIME avg = 333667) {
    std::vector<uint8_t> data(static_cast<size_t>(width * height * 3 / 2), static_cast<uint8_t>(index));
    return src.deliver(data, index * avg, (index + 1) * avg);
  }
};
