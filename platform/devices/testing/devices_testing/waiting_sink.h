// A recording sink for the devices' graph tests that takes one major type (GUID_NULL: any).
#pragma once

#include <chrono>

#include "dshow_testing/recording_sink.h"

namespace vtl::devices_testing {

using vtl::dshow_testing::Received;

class WaitingSink : public vtl::dshow_testing::RecordingSink {
 public:
  explicit WaitingSink(const GUID& major = GUID_NULL)
      : RecordingSink([major](const AM_MEDIA_TYPE& mt) { return major == GUID_NULL || mt.majortype == major; }) {}

  // Waits until `count` samples arrived; false when the stream ended or the time-out (which
  // only catches hangs) passed first.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    return WaitForSamplesOrEnd(count, timeout);
  }
};

}  // namespace vtl::devices_testing
