// The MP3 encoder filter's coding step: 16-bit PCM chunks with their times in, whole MP3
// frames with start and stop times out, through the MP3 library and the time-stamp queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "mp3_time_queue.h"

namespace vtl::mp3 {
struct Mp3EncHandle;
}

namespace vtl::mp3trans {

class Mp3Transform {
 public:
  // Receives one frame; a negative result stops the call and is returned by it.
  using Deliver =
      std::function<int32_t(const uint8_t* frame, size_t length, RefTime start, RefTime stop, bool discontinuity)>;
  static constexpr int32_t kLibraryFailed = 1;  // S_FALSE

  Mp3Transform(uint32_t rate, uint32_t channels, uint32_t bit_rate)
      : rate_(rate), channels_(channels), bit_rate_(bit_rate) {}
  ~Mp3Transform();
  Mp3Transform(const Mp3Transform&) = delete;
  Mp3Transform& operator=(const Mp3Transform&) = delete;

  // One input chunk of `bytes` bytes (a trailing odd byte is ignored; an empty chunk does
  // nothing). 0 when consumed, kLibraryFailed, or the first negative result of `deliver`;
  // the whole chunk is coded either way, frames after a refused one are dropped.
  int32_t Transform(const int16_t* pcm, size_t bytes, RefTime start, RefTime stop, bool discontinuity,
                    const Deliver& deliver);
  // End of stream: the library's last partial frame and its delay come out, stamped on.
  int32_t Flush(const Deliver& deliver);

  const Mp3TimeQueue& queue() const { return queue_; }

 private:
  bool Open();
  int32_t Split(const uint8_t* out, int bytes, bool* discontinuity, const Deliver& deliver);

  uint32_t rate_, channels_, bit_rate_;
  vtl::mp3::Mp3EncHandle* handle_ = nullptr;
  int32_t m_nSamplesNext = 0;
  int32_t frame_values_ = 0;
  RefTime last_stop_ = 0;
  int32_t failure_ = 0;  // first refused delivery of the current call
  Mp3TimeQueue queue_;
};

}  // namespace vtl::mp3trans
