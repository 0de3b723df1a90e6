// The VP6 encoder filter between a scripted source and two recording sinks ("Output",
// "Preview"), with a driver entry point that records messages and can raise a fault.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "encoder/test_sequence.h"
#include "filter/vp6_filter.h"
#include "filterkit_testing/encoder_rig.h"

namespace vp6test {

using vtl::vp6::VP6EncoderSettings;

// Messages seen by SpyDriver (tests run one filter at a time on one thread).
struct DriverLog {
  std::vector<uint32_t> messages;
  std::vector<int32_t> setstate_rates;  // TargetBitRate of every ICM_SETSTATE
  int fault_at_compress = -1;           // ICM_COMPRESS call (0-based) that raises a fault
  int compress_calls = 0;
  void clear() { *this = DriverLog{}; }
  size_t count(uint32_t m) const {
    size_t n = 0;
    for (uint32_t x : messages) n += x == m;
    return n;
  }
};
inline DriverLog& Log() {
  static DriverLog log;
  return log;
}

inline intptr_t SpyDriver(intptr_t inst, void* drv, uint32_t msg, intptr_t l1, intptr_t l2) {
  DriverLog& log = Log();
  log.messages.push_back(msg);
  if (msg == vtl::vp6::ICM_SETSTATE && l1)
    log.setstate_rates.push_back(reinterpret_cast<const VP6EncoderSettings*>(l1)->TargetBitRate);
  if (msg == vtl::vp6::ICM_COMPRESS && log.compress_calls++ == log.fault_at_compress)
    throw std::runtime_error("codec fault");
  return vtl::vp6::VP6DriverProc(inst, drv, msg, l1, l2);
}

inline LONG FrameBytes(const GUID& sub, LONG w, LONG h) {
  if (sub == MEDIASUBTYPE_YUY2 || sub == MEDIASUBTYPE_UYVY) return w * h * 2;
  if (sub == MEDIASUBTYPE_RGB32) return w * h * 4;
  if (sub == MEDIASUBTYPE_RGB24) return ((w * 3 + 3) & ~3) * h;
  return w * h * 3 / 2;
}

struct Rig : fktest::EncoderRig<vtl::vp6filter::FilterZktEncVP6> {
  GUID sub;
  REFERENCE_TIME avg;
  explicit Rig(LONG w = 64, LONG h = 48, const GUID& subtype = MEDIASUBTYPE_YV12, REFERENCE_TIME frame = 400000,
               bool connect_outputs = true)
      : EncoderRig(w, h), sub(subtype), avg(frame) {
    f = new vtl::vp6filter::FilterZktEncVP6(&modules, nullptr, &SpyDriver);
    Log().clear();
    connect(MediaType(sub, w, h, avg), FrameBytes(sub, w, h), connect_outputs);
  }
  IVP62Zekt8E2* e2() { return f->settings_interface(); }
  // A moving test picture of the connected size and subtype.
  std::vector<uint8_t> picture(int n) const {
    std::vector<uint8_t> yuv;
    vtl::vp6::GenerateTestFrame(width, height, n, &yuv);
    if (sub == MEDIASUBTYPE_YV12 || sub == MEDIASUBTYPE_I420) return yuv;
    std::vector<uint8_t> out(static_cast<size_t>(FrameBytes(sub, width, height)));
    for (size_t i = 0; i < out.size(); ++i) out[i] = yuv[(i / 4) % (static_cast<size_t>(width) * height)];
    return out;
  }
  HRESULT frame(int n, REFERENCE_TIME start) { return src.deliver(picture(n), start, start + avg); }
  HRESULT frame(int n) { return frame(n, n * avg); }
};

}  // namespace vp6test
