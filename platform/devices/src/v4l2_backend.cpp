// The V4L2 backend of the camera source: the node's name, capability and modes come from
// V4L2 queries on it; streaming goes through libavdevice's v4l2 input, non-blocking, with
// the kernel's capture times.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "devices/device_controls.h"
#include "devices/video_device.h"
#include "libav/loaded.h"
#include "real_capture.h"
#include "win/text.h"

namespace vtl::devices {

using vtl::libav::LibavFormat;
using vtl::libav::Libavformat;
using vtl::libav::RegisterLibavDevices;

namespace {

constexpr REFERENCE_TIME kUnits = 10000000;

// Repeats a call that a signal interrupted, so callers see only real results. On failure errno is
// still that of the last attempt.
int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Each format accepted here has a name in InputFormatName, so Modes lists nothing that Start
// cannot request by name. A format added to one needs adding to the other.
bool Takes(uint32_t fourcc) {
  for (uint32_t f :
       {kV4l2Yuyv, kV4l2Uyvy, kV4l2Yuv420, kV4l2Yvu420, kV4l2Bgr24, kV4l2Rgb24, kV4l2Bgr32, kV4l2Xbgr32, kV4l2Mjpeg})
    if (f == fourcc) return true;
  return false;
}

// The name libavdevice's v4l2 input takes for a pixel format.
const char* InputFormatName(uint32_t fourcc) {
  switch (fourcc) {
    case kV4l2Yuyv: return "yuyv422";
    case kV4l2Uyvy: return "uyvy422";
    case kV4l2Yuv420:
    case kV4l2Yvu420: return "yuv420p";  // libavdevice has no YVU name; the planes are swapped below
    case kV4l2Bgr24: return "bgr24";
    case kV4l2Rgb24: return "rgb24";
    case kV4l2Bgr32:
    case kV4l2Xbgr32: return "bgr0";
    case kV4l2Mjpeg: return "mjpeg";
    default: return nullptr;
  }
}

// Sizes offered from a stepwise or continuous range.
constexpr int kCommonSizes[][2] = {{160, 120}, {176, 144}, {320, 240}, {352, 288},  {640, 360},  {640, 480},
                                   {720, 480}, {720, 576}, {800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}};
// Rates offered from a stepwise or continuous interval range.
constexpr REFERENCE_TIME kCommonIntervals[] = {166833, 200000, 333667, 333333, 400000, 416667, 500000, 666667, 1000000};

// Holds two separate openings of the node: fd_ answers the capability and mode queries for the
// object's whole life, while Start has libavdevice open the path again for streaming. Stop ends
// only the second one.
class V4l2Device final : public VideoDevice {
 public:
  V4l2Device(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~V4l2Device() override {
    Stop();
    close(fd_);
  }

  // Must succeed before card and can_capture mean anything. On failure it stores an errno value,
  // with ENOTTY, the answer of a node that does not know the request, turned into ENODEV.
  bool Query(int* error) {
    v4l2_capability cap{};
    if (Ioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0) {
      *error = errno == ENOTTY ? ENODEV : errno;
      return false;
    }
    // A name that fills the whole field may have no terminator, so the length is bounded by the
    // field.
    card_.assign(reinterpret_cast<const char*>(cap.card),
                 strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
    // The capabilities field covers the whole physical device, while device_caps covers just this
    // node. When the driver supplies the latter it must win, or a camera's metadata node would
    // pass for a capture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    capture_ = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
    return true;
  }

  std::string card() const override { return card_; }
  bool can_capture() const override { return capture_; }

  // Each enumeration runs until the driver refuses an index. A format without a usable size adds
  // no mode, and a mode may carry an empty interval list when the driver reports none.
  std::vector<VideoMode> Modes() override {
    std::vector<VideoMode> modes;
    v4l2_fmtdesc fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (fmt.index = 0; Ioctl(fd_, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
      if (!Takes(fmt.pixelformat)) continue;
      for (auto [w, h] : Sizes(fmt.pixelformat))
        modes.push_back({fmt.pixelformat, w, h, Intervals(fmt.pixelformat, w, h)});
    }
    return modes;
  }

  // Returns 0 or a negative errno value. Any stream already open is stopped first, and after a
  // failure ctx_ is null, so Read answers kError and Stop does nothing.
  int Start(const VideoMode& mode, REFERENCE_TIME interval) override {
    Stop();
    lav_ = RegisterLibavDevices() ? Libavformat() : nullptr;
    if (!lav_) return -ENOSYS;
    const AVInputFormat* input = lav_->av_find_input_format("video4linux2");
    if (!input) return -ENODEV;
    AVDictionary* opts = nullptr;
    const std::string size = std::to_string(mode.width) + "x" + std::to_string(mode.height);
    // The rate is passed as an exact fraction, the reciprocal of the interval: 333333 becomes
    // "10000000/333333", about 30 frames a second.
    const std::string rate = std::to_string(kUnits) + "/" + std::to_string(interval);
    av_dict_set(&opts, "video_size", size.c_str(), 0);
    av_dict_set(&opts, "framerate", rate.c_str(), 0);
    av_dict_set(&opts, "input_format", InputFormatName(mode.fourcc), 0);
    // Asks for timestamps on the absolute wall clock, which Read passes on in pts_us.
    av_dict_set(&opts, "ts", "abs", 0);
    ctx_ = lav_->avformat_alloc_context();
    if (!ctx_) {
      av_dict_free(&opts);
      return -ENOMEM;
    }
    // The flag must be set before the input opens the node, which is why the context is allocated
    // by hand. It makes av_read_frame answer EAGAIN instead of waiting for a frame.
    ctx_->flags |= AVFMT_FLAG_NONBLOCK;
    const int r = lav_->avformat_open_input(&ctx_, path_.c_str(), input, &opts);  // frees ctx_ on failure
    // Opening leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&opts);
    if (r < 0) {
      ctx_ = nullptr;
      // Values below -4095 are libav's own error tags rather than negated errno values, so they
      // become -EIO. A busy device's -EBUSY passes through unchanged.
      return r >= -4095 ? r : -EIO;  // libavdevice answers AVERROR(errno) for device failures
    }
    swap_planes_ = mode.fourcc == kV4l2Yvu420;
    mode_ = mode;
    return 0;
  }

  // Does not wait for a frame: kAgain means none is ready yet, kLost that the device is gone or
  // the stream ended, kError any other failure. The output is filled only for kFrame.
  VideoRead Read(VideoPacket* out) override {
    if (!ctx_) return VideoRead::kError;
    AVPacket* pkt = lav_->codec->av_packet_alloc();
    if (!pkt) return VideoRead::kError;
    const int r = lav_->av_read_frame(ctx_, pkt);
    VideoRead result = VideoRead::kFrame;
    if (r == AVERROR(EAGAIN)) {
      result = VideoRead::kAgain;
    } else if (r == AVERROR(ENODEV) || r == AVERROR(EIO) || r == AVERROR(ENXIO) || r == AVERROR_EOF) {
      result = VideoRead::kLost;
    } else if (r < 0) {
      result = VideoRead::kError;
    } else {
      // The bytes are copied because the packet, and possibly its buffer, is released before
      // returning.
      out->data.assign(pkt->data, pkt->data + pkt->size);
      out->pts_us = pkt->pts;  // the input's time base is microseconds
      if (swap_planes_) SwapChroma(out->data);
    }
    lav_->codec->av_packet_free(&pkt);
    return result;
  }

  // May be called repeatedly or before any Start. A non-null ctx_ implies that lav_ is set, so the
  // pointer needs no check of its own.
  void Stop() override {
    if (ctx_) lav_->avformat_close_input(&ctx_);
    ctx_ = nullptr;
  }

 private:
  std::vector<std::pair<int, int>> Sizes(uint32_t fourcc) {
    std::vector<std::pair<int, int>> out;
    v4l2_frmsizeenum fs{};
    fs.pixel_format = fourcc;
    for (fs.index = 0; Ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        out.emplace_back(fs.discrete.width, fs.discrete.height);
        continue;
      }
      // A continuous range is reported through the same fields as a stepwise one. Of the common
      // sizes, those inside the limits and on the step grid are kept: with a minimum height of 32
      // and a step of 16, 480 fits (448 is a multiple of 16) but 360 does not (328 is not). Steps
      // of 0 or 1 skip the test, which also avoids dividing by zero.
      const auto& s = fs.stepwise;
      for (auto [w, h] : kCommonSizes) {
        const uint32_t uw = w, uh = h;
        if (uw < s.min_width || uw > s.max_width || uh < s.min_height || uh > s.max_height) continue;
        if ((s.step_width > 1 && (uw - s.min_width) % s.step_width) ||
            (s.step_height > 1 && (uh - s.min_height) % s.step_height))
          continue;
        out.emplace_back(w, h);
      }
      break;  // a range is the only entry
    }
    return out;
  }

  std::vector<REFERENCE_TIME> Intervals(uint32_t fourcc, int w, int h) {
    std::vector<REFERENCE_TIME> out;
    v4l2_frmivalenum fi{};
    fi.pixel_format = fourcc;
    fi.width = w;
    fi.height = h;
    // Seconds as a fraction become 100 ns units, rounded down: 1/30 gives 333333. A zero
    // denominator gives 0, which is dropped for a discrete entry and, as an upper limit, admits no
    // rate.
    auto to_units = [](const v4l2_fract& f) { return f.denominator ? kUnits * f.numerator / f.denominator : 0; };
    for (fi.index = 0; Ioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &fi) == 0; ++fi.index) {
      if (fi.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        if (REFERENCE_TIME t = to_units(fi.discrete); t > 0) out.push_back(t);
        continue;
      }
      // These are durations, so the minimum is the fastest rate. A range of 1/30 to 1/5 second
      // gives 333333 to 2000000, which leaves out 166833 and 200000 and keeps the other common
      // intervals.
      const REFERENCE_TIME lo = to_units(fi.stepwise.min), hi = to_units(fi.stepwise.max);
      for (REFERENCE_TIME t : kCommonIntervals)
        if (t >= lo && t <= hi) out.push_back(t);
      break;
    }
    return out;
  }

  // YVU 4:2:0 read as YUV 4:2:0 by libavdevice: put the V plane back in front of U.
  void SwapChroma(std::vector<uint8_t>& d) const {
    // At 640x480 the luma takes 307200 bytes and each chroma plane 76800. A frame too short for
    // all three planes is left as it came, since swapping would run past its end.
    const size_t luma = static_cast<size_t>(mode_.width) * mode_.height, chroma = luma / 4;
    if (d.size() < luma + 2 * chroma) return;
    std::swap_ranges(d.begin() + luma, d.begin() + luma + chroma, d.begin() + luma + chroma);
  }

  std::string path_;
  int fd_;
  std::string card_;
  bool capture_ = false;
  const LibavFormat* lav_ = nullptr;  // set when streaming starts, before ctx_
  AVFormatContext* ctx_ = nullptr;
  // Set by the last successful Start; SwapChroma takes the plane sizes from it.
  VideoMode mode_;
  bool swap_planes_ = false;
};

class V4l2Backend final : public VideoBackend {
 public:
  std::unique_ptr<VideoDevice> Open(const std::string& path, int* error) override {
    *error = 0;
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = errno;
      return nullptr;
    }
    // From here the device owns fd, so a failed Query closes it through the destructor.
    auto device = std::make_unique<V4l2Device>(path, fd);
    if (!device->Query(error)) return nullptr;
    return device;
  }
};

V4l2Backend g_v4l2;
// Null selects g_v4l2. The pointer is constant-initialized, so it can be read while other sources'
// static objects are still being constructed, as the scan in real_devices.cpp does.
std::atomic<VideoBackend*> g_backend{nullptr};

}  // namespace

VideoBackend& CurrentVideoBackend() {
  VideoBackend* b = g_backend.load();
  return b ? *b : g_v4l2;
}

// Null restores the V4L2 backend. The caller keeps ownership and must keep the backend alive while
// it is installed; passing the returned pointer back later undoes the change.
VideoBackend* SetVideoBackend(VideoBackend* backend) {
  VideoBackend* before = g_backend.exchange(backend);
  return before ? before : &g_v4l2;
}

namespace {

// The node's own controls, listed once when it is opened; a control the driver disables or
// marks read-only is left out, as the page could not change it.
class V4l2Controls final : public ControlAccess {
 public:
  // Takes ownership of fd. With the next-control flag in the id, the driver answers with the first
  // control above that id and fails after the last, which ends the loop.
  explicit V4l2Controls(int fd) : fd_(fd) {
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (Ioctl(fd_, VIDIOC_QUERYCTRL, &q) == 0) {
      // Inactive controls are skipped as well, for instance a manual value while its automatic
      // mode is on. The list reflects the state at opening and is not refreshed.
      const bool usable = !(q.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_INACTIVE));
      const bool scalar = q.type == V4L2_CTRL_TYPE_INTEGER || q.type == V4L2_CTRL_TYPE_BOOLEAN ||
                          q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU;
      // A control whose range has only one value offers nothing to set and is dropped.
      if (usable && scalar && q.maximum > q.minimum) {
        const char* name = reinterpret_cast<const char*>(q.name);
        DeviceControl c{::vtl::win::FromUtf8(std::string(name, strnlen(name, sizeof(q.name)))), q.minimum, q.maximum,
                        std::max<LONG>(q.step, 1), q.default_value};
        controls_.push_back(c);
        // Kept in step with controls_, so an index into List selects the matching id in Get and
        // Set.
        ids_.push_back(q.id);
      }
      // The driver has overwritten the id with the plain one it found. Without the flag the next
      // query would return the same control forever.
      q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
  }
  ~V4l2Controls() override { close(fd_); }

  std::vector<DeviceControl> List() override { return controls_; }
  // The index is a position in List; one out of range throws from at(). On a device failure the
  // value is left untouched.
  HRESULT Get(size_t index, LONG* value) override {
    v4l2_control c{ids_.at(index), 0};
    if (Ioctl(fd_, VIDIOC_G_CTRL, &c) < 0) return real::HresultFromErrno(errno);
    *value = c.value;
    return S_OK;
  }
  // The driver may adjust the value it is given, and the adjusted one is not reported here; Get
  // reads what is in force.
  HRESULT Set(size_t index, LONG value) override {
    v4l2_control c{ids_.at(index), static_cast<__s32>(value)};
    return Ioctl(fd_, VIDIOC_S_CTRL, &c) < 0 ? real::HresultFromErrno(errno) : S_OK;
  }

 private:
  int fd_;
  std::vector<DeviceControl> controls_;
  std::vector<uint32_t> ids_;
};

}  // namespace

// Returns null only when the node cannot be opened. A node that answers no control query gives an
// object with an empty list. The descriptor is its own, separate from a V4l2Device on the same
// path.
std::unique_ptr<ControlAccess> OpenV4l2Controls(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<V4l2Controls>(fd);
}

}  // namespace vtl::devices
