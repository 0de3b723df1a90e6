// The ZKM file's track descriptions, as the multiplexer gives them to the writer and as the
// journal keeps them for a recovery.
#pragma once

#include <cstdint>

namespace vtl::zktmux::zkm {

// Video track parameter record.
struct VideoTrackParams {
  int32_t width = 0;
  int32_t height = 0;
  int32_t reserve_doubling = 0;  // 1 doubles the expected sample count of the table reserves
  int32_t time_scale = 0;        // frame rate x 1000, truncated
  int32_t sample_duration = 0;   // nominal sample duration in that time scale (1000)
};

// Audio track parameter record.
struct AudioTrackParams {
  int32_t channel_code = 3;  // 4 gives one channel, any other value two
  int32_t sample_size = 16;
  int32_t sample_rate = 0;
  int32_t time_scale = 0;  // the sample rate
  int32_t half_frame = 0;  // half the samples of one audio frame
  double bit_rate = 0;
};

}  // namespace vtl::zktmux::zkm
