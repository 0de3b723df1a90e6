// Millisecond clock of the client (low 31 bits, like the system timer it stands for).
// Tests inject a manual clock so pacing, flow control and congestion control can be
// driven deterministically.
#pragma once

#include <atomic>
#include <cstdint>

namespace vtl::rtmp {

class RtmpClock {
 public:
  virtual ~RtmpClock() = default;
  virtual uint32_t NowMs() = 0;  // milliseconds, low 31 bits
};

// The process's monotonic clock.
RtmpClock* SystemClock();

// Elapsed milliseconds between two readings of a 31-bit clock, wrap included.
inline uint32_t ElapsedMs(uint32_t now, uint32_t then) { return (now - then) & 0x7FFFFFFFu; }

class ManualClock : public RtmpClock {
 public:
  explicit ManualClock(uint32_t start = 1000) : now_(start) {}
  uint32_t NowMs() override { return now_.load() & 0x7FFFFFFFu; }
  void Advance(uint32_t ms) { now_ += ms; }
  void Set(uint32_t ms) { now_ = ms; }

 private:
  std::atomic<uint32_t> now_;
};

}  // namespace vtl::rtmp
