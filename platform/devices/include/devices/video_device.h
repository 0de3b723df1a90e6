// The layer under the V4L2 capture source: opening a node, listing its modes, and reading
// one frame at a time. The real implementation asks the node with V4L2 queries and streams
// through libavdevice; tests put a fake in its place with SetVideoBackend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dshow/dshow.h"

namespace vtl::devices {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
// V4L2 pixel formats the source takes.
inline constexpr uint32_t kV4l2Yuyv = Fourcc('Y', 'U', 'Y', 'V');
inline constexpr uint32_t kV4l2Uyvy = Fourcc('U', 'Y', 'V', 'Y');
inline constexpr uint32_t kV4l2Yuv420 = Fourcc('Y', 'U', '1', '2');
inline constexpr uint32_t kV4l2Yvu420 = Fourcc('Y', 'V', '1', '2');
inline constexpr uint32_t kV4l2Bgr24 = Fourcc('B', 'G', 'R', '3');
inline constexpr uint32_t kV4l2Rgb24 = Fourcc('R', 'G', 'B', '3');
inline constexpr uint32_t kV4l2Bgr32 = Fourcc('B', 'G', 'R', '4');
inline constexpr uint32_t kV4l2Xbgr32 = Fourcc('X', 'R', '2', '4');
inline constexpr uint32_t kV4l2Mjpeg = Fourcc('M', 'J', 'P', 'G');

// One pixel format at one frame size, with the frame intervals (100 ns units, fastest first).
struct VideoMode {
  uint32_t fourcc = 0;
  int width = 0, height = 0;
  std::vector<REFERENCE_TIME> intervals;
};

struct VideoPacket {
  std::vector<uint8_t> data;
  int64_t pts_us = 0;  // the device's capture time, microseconds on its own clock
};

enum class VideoRead { kFrame, kAgain, kLost, kError };

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual std::string card() const = 0;  // the card name the node reports
  virtual bool can_capture() const = 0;  // the node has the video capture capability
  virtual std::vector<VideoMode> Modes() = 0;
  // Starts streaming one mode at one interval; 0 or a negative errno (-EBUSY, -ENODEV...).
  virtual int Start(const VideoMode& mode, REFERENCE_TIME interval) = 0;
  // Never blocks long: kAgain when no frame is ready yet, kLost when the device went away.
  virtual VideoRead Read(VideoPacket* packet) = 0;
  virtual void Stop() = 0;
};

class VideoBackend {
 public:
  virtual ~VideoBackend() = default;
  // The opened node, or null with *error set to a positive errno.
  virtual std::unique_ptr<VideoDevice> Open(const std::string& path, int* error) = 0;
};

// The backend in use (the V4L2 one unless a test set another).
VideoBackend& CurrentVideoBackend();
// Puts a backend in place (null: the V4L2 one again); returns the one before. The caller
// keeps ownership and keeps it alive while in place.
VideoBackend* SetVideoBackend(VideoBackend* backend);

}  // namespace vtl::devices
