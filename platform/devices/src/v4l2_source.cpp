// The V4L2 camera source: one capture pin over the modes of a VideoDevice. Packed YUV,
// planar 4:2:0 and RGB modes pass through (RGB turned bottom-up as the bitmap formats are);
// MJPEG modes are offered as YV12 and YUY2 and decoded with libavcodec. Frames are stamped
// with the device's capture times, moved onto the stream time of the first frame.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "devices/device_controls.h"
#include "devices/real.h"
#include "devices/video_device.h"
#include "filter_util.h"
#include "libav/loaded.h"
#include "real_capture.h"

namespace vtl::devices {

using vtl::libav::LibavCodec;
using vtl::libav::Libavcodec;
using vtl::libav::LibswScale;
using vtl::libav::Libswscale;
using vtl::libav::QuietLibav;

namespace real {
namespace {

// Publishes the modes of a V4L2 camera as media types on one DirectShow capture pin and fills that
// pin's samples with frames from the device. CreateV4l2Source opens the device and builds the
// filter, whose pin works out its formats once, in its constructor; later steps refer to them by
// index. OpenDevice finds the connected type among them, starts the device and records the entry
// in streaming_cap_, which FillBuffer reads for every frame until CloseDevice resets it. A frame
// is either copied by CopyRaw or decoded by MjpegDecoder straight into the sample's memory, then
// stamped from the device's clock.
VTL_DEFINE_GUID(CLSID_V4l2Source, 0x5A1C7E10, 0x3B2D, 0x4E6F, 0x9A, 0x10, 0x56, 0x34, 0x4C, 0x32, 0x53, 0x52);

// In 100 ns units, about 30 frames a second; it stands in when a mode lists no intervals.
constexpr REFERENCE_TIME kFallbackInterval = 333333;

// The subtype points at a GUID constant and is not owned. The bits are the average per pixel with
// chroma included, so 4:2:0 has 12.
struct Output {
  const GUID* subtype;
  WORD bits;
};

// What a V4L2 pixel format is delivered as; MJPEG has two outputs, others one.
std::vector<Output> OutputsOf(uint32_t fourcc) {
  switch (fourcc) {
    case kV4l2Yuyv: return {{&MEDIASUBTYPE_YUY2, 16}};
    case kV4l2Uyvy: return {{&MEDIASUBTYPE_UYVY, 16}};
    case kV4l2Yuv420: return {{&MEDIASUBTYPE_I420, 12}};
    case kV4l2Yvu420: return {{&MEDIASUBTYPE_YV12, 12}};
    case kV4l2Bgr24:
    case kV4l2Rgb24: return {{&MEDIASUBTYPE_RGB24, 24}};
    case kV4l2Bgr32:
    case kV4l2Xbgr32: return {{&MEDIASUBTYPE_RGB32, 32}};
    case kV4l2Mjpeg: return {{&MEDIASUBTYPE_YV12, 12}, {&MEDIASUBTYPE_YUY2, 16}};
    // An empty list keeps a mode of an unknown format from being offered at all.
    default: return {};
  }
}

// RGB24 rows are padded to a multiple of 4 bytes: 350 pixels take 1050 bytes, so the stride is
// 1052.
LONG Stride(WORD bits, int width) { return bits == 24 ? ((width * 3 + 3) & ~3) : width * bits / 8; }
DWORD ImageSize(WORD bits, int w, int h) {
  // RGB sizes must go through Stride to count the row padding: 350x200 RGB24 takes 1052 * 200 =
  // 210400 bytes. The others are unpadded: 640x480 at 12 bits takes 460800.
  return bits >= 24 ? static_cast<DWORD>(Stride(bits, w) * h) : static_cast<DWORD>(int64_t(w) * h * bits / 8);
}

AM_MEDIA_TYPE MakeType(const Output& o, int w, int h, REFERENCE_TIME interval) {
  // The compression field is 0 for RGB; for the YUV subtypes it is the FOURCC, which is the first
  // field of the subtype's GUID.
  return MakeVideoInfoType(*o.subtype, w, h, o.bits, o.bits >= 24 ? 0 : o.subtype->Data1, ImageSize(o.bits, w, h),
                           interval);
}

// One offered format: a mode of the device and the output it is delivered as.
struct Cap {
  size_t mode;
  Output out;
};

// libavcodec's MJPEG decoder with a scaler to the pin's output.
class MjpegDecoder {
 public:
  MjpegDecoder() {
    // The tables round to nearest. Luma 0, 128 and 255 become 16, 126 and 235; chroma 0, 128 and
    // 255 become 16, 128 and 240. Division truncates toward zero, so the chroma rounding term
    // takes the sign of the distance from 128.
    for (int v = 0; v < 256; ++v) {
      luma_[v] = static_cast<uint8_t>(16 + (v * 219 + 127) / 255);
      chroma_[v] = static_cast<uint8_t>(128 + ((v - 128) * 224 + (v >= 128 ? 127 : -127)) / 255);
    }
  }
  // Also runs after an Open that failed halfway: the library tables are tested first, and the
  // libav free functions accept pointers that are still null.
  ~MjpegDecoder() {
    if (sws_) sws_->sws_freeContext(scaler_);
    av_frame_free(&frame_);
    if (lav_) {
      lav_->av_packet_free(&packet_);
      lav_->avcodec_free_context(&ctx_);
    }
  }
  bool Open() {
    lav_ = Libavcodec();
    sws_ = Libswscale();
    if (!lav_ || !sws_) return false;
    QuietLibav();  // a damaged picture is counted as a lost frame, not printed
    const AVCodec* codec = lav_->avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec || !(ctx_ = lav_->avcodec_alloc_context3(codec))) return false;
    frame_ = av_frame_alloc();
    packet_ = lav_->av_packet_alloc();
    return frame_ && packet_ && lav_->avcodec_open2(ctx_, codec, nullptr) == 0;
  }
  // Decodes one JPEG picture into dst (YV12 or YUY2, w x h); false for a picture that does
  // not decode.
  bool Decode(const std::vector<uint8_t>& jpeg, const GUID& subtype, int w, int h, BYTE* dst) {
    // The packet still holds the previous picture's buffer, which av_new_packet would overwrite
    // without releasing.
    lav_->av_packet_unref(packet_);
    // The picture is copied because the decoder may read past the end of its input; av_new_packet
    // adds the padding this needs, which the vector lacks.
    if (lav_->av_new_packet(packet_, static_cast<int>(jpeg.size())) < 0) return false;
    std::memcpy(packet_->data, jpeg.data(), jpeg.size());
    if (lav_->avcodec_send_packet(ctx_, packet_) < 0) return false;
    // One packet is expected to give one frame at once, so a decoder asking for more input counts
    // as a failure too.
    if (lav_->avcodec_receive_frame(ctx_, frame_) < 0) return false;
    bool full_range = true;
    AVPixelFormat src = static_cast<AVPixelFormat>(frame_->format);
    // With the plain names the scaler sees the same range on both sides and leaves the levels
    // alone, so the range is converted once, by ToVideoRange. Other formats keep their name and go
    // by the frame's own range tag.
    switch (src) {  // the JPEG formats are the plain ones at full range
      case AV_PIX_FMT_YUVJ420P: src = AV_PIX_FMT_YUV420P; break;
      case AV_PIX_FMT_YUVJ422P: src = AV_PIX_FMT_YUV422P; break;
      case AV_PIX_FMT_YUVJ444P: src = AV_PIX_FMT_YUV444P; break;
      default: full_range = frame_->color_range == AVCOL_RANGE_JPEG;
    }
    const bool yv12 = subtype == MEDIASUBTYPE_YV12;
    const AVPixelFormat dst_fmt = yv12 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUYV422;
    // The context is reused until the picture's size or format changes. The source size comes from
    // the decoded frame, so a picture that differs from the mode's size is scaled to w x h.
    scaler_ = sws_->sws_getCachedContext(scaler_, frame_->width, frame_->height, src, w, h, dst_fmt, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr);
    if (!scaler_) return false;
    // YUY2 is a single packed plane of two bytes a pixel; YV12 replaces these values below.
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {w * 2, 0, 0, 0};
    if (yv12) {  // Y, then V, then U
      // At 640x480, V starts at 307200 and U at 384000, and the picture ends at 460800. The scaler
      // expects U before V, hence the crossed plane indexes.
      BYTE* v = dst + static_cast<size_t>(w) * h;
      BYTE* u = v + static_cast<size_t>(w / 2) * (h / 2);
      planes[1] = u, planes[2] = v;
      strides[0] = w, strides[1] = strides[2] = w / 2;
    }
    sws_->sws_scale(scaler_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
    av_frame_unref(frame_);
    // Works in place on the finished output, so it has to follow the scaling.
    if (full_range) ToVideoRange(dst, yv12, static_cast<size_t>(w) * h);
    return true;
  }

 private:
  // JPEG pictures use the full 0..255 range; the video formats 16..235 (chroma 16..240).
  void ToVideoRange(BYTE* d, bool yv12, size_t pixels) const {
    if (yv12) {
      for (size_t i = 0; i < pixels; ++i) d[i] = luma_[d[i]];
      for (size_t i = pixels; i < pixels * 3 / 2; ++i) d[i] = chroma_[d[i]];
      return;
    }
    // YUY2 bytes run Y U Y V: even offsets are luma, odd ones chroma.
    for (size_t i = 0; i < pixels * 2; i += 2) d[i] = luma_[d[i]], d[i + 1] = chroma_[d[i + 1]];
  }

  uint8_t luma_[256], chroma_[256];
  const LibavCodec* lav_ = nullptr;
  const LibswScale* sws_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
};

// Copies a raw frame into the sample's layout; false when the frame is too short.
bool CopyRaw(uint32_t fourcc, const std::vector<uint8_t>& src, WORD bits, int w, int h, BYTE* dst) {
  if (bits < 24) {
    const size_t size = ImageSize(bits, w, h);
    // A longer frame is accepted and its tail ignored.
    if (src.size() < size) return false;
    std::memcpy(dst, src.data(), size);
    return true;
  }
  // V4L2 rows run top-down, bitmap rows bottom-up; RGB3 holds R first, the bitmap B first.
  const int bpp = bits / 8;
  // Source rows are taken as tightly packed while destination rows are stride bytes apart. For
  // RGB24 at width 350 that is 1050 against 1052, and the two padding bytes are not written.
  const size_t row = static_cast<size_t>(w) * bpp;
  if (src.size() < row * h) return false;
  const LONG stride = Stride(bits, w);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.data() + row * y;
    // Source row 0 lands in the last destination row, h - 1.
    BYTE* d = dst + static_cast<size_t>(stride) * (h - 1 - y);
    std::memcpy(d, s, row);
    if (fourcc == kV4l2Rgb24)
      for (int x = 0; x < w; ++x) std::swap(d[x * 3], d[x * 3 + 2]);
  }
  return true;
}

class V4l2Pin : public RealCapturePin {
 public:
  V4l2Pin(RealCaptureFilter* f, std::unique_ptr<VideoDevice> device)
      : RealCapturePin(f, L"Capture"), device_(std::move(device)) {
    modes_ = device_->Modes();
    // A native format hides the same subtype and size decoded from MJPEG.
    auto offered = [&](const GUID& st, int w, int h) {
      for (const Cap& c : list_)
        if (*c.out.subtype == st && modes_[c.mode].width == w && modes_[c.mode].height == h) return true;
      return false;
    };
    // Pass 0 takes the raw formats and pass 1 MJPEG, whatever order the device lists them in. With
    // YUYV and MJPEG both at 640x480, the list gets YUY2 from YUYV, then YV12 from MJPEG; the
    // decoded YUY2 is skipped.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < modes_.size(); ++i) {
        VideoMode& m = modes_[i];
        if ((m.fourcc == kV4l2Mjpeg) != (pass == 1) || m.width <= 0 || m.height <= 0) continue;
        // Stored in modes_ itself, so every listed mode has at least one interval and front() and
        // back() are valid later.
        if (m.intervals.empty()) m.intervals.push_back(kFallbackInterval);
        // Nearest and FillCaps rely on this order: front() is the shortest interval, back() the
        // longest.
        std::sort(m.intervals.begin(), m.intervals.end());
        for (const Output& o : OutputsOf(m.fourcc)) {
          if (offered(*o.subtype, m.width, m.height)) continue;
          // Both vectors grow together, which keeps one index valid for both; the advertised type
          // carries the fastest rate.
          list_.push_back({i, o});
          caps_.push_back(MakeType(o, m.width, m.height, m.intervals.front()));
        }
      }
    if (!caps_.empty()) CopyMediaType(&format_, &caps_.front());
  }
  ~V4l2Pin() override { CloseDevice(); }

  bool has_formats() const { return !caps_.empty(); }

  HRESULT OpenDevice() override {
    int cap;
    REFERENCE_TIME interval;
    if (!Current(&cap, &interval)) return VFW_E_TYPE_NOT_ACCEPTED;
    const VideoMode& m = modes_[list_[cap].mode];
    // The decoder is opened before the device starts, so a failure here leaves no running capture
    // to undo.
    if (m.fourcc == kV4l2Mjpeg) {
      decoder_ = std::make_unique<MjpegDecoder>();
      if (!decoder_->Open()) {
        decoder_.reset();
        SetDeviceError(owner_->device_name(), "no MJPEG decoder");
        return E_FAIL;
      }
    }
    // A negative result is a negated errno value.
    const int r = device_->Start(m, interval);
    if (r < 0) {
      decoder_.reset();
      SetDeviceError(owner_->device_name(), "cannot start capture", -r);
      return HresultFromErrno(-r);
    }
    // Set only once the device runs, since CloseDevice takes a value of 0 or more to mean there is
    // something to stop.
    streaming_cap_ = cap;
    streaming_interval_ = interval;
    return S_OK;
  }
  void CloseDevice() override {
    // Makes a second close harmless, such as the destructor's after a normal one.
    if (streaming_cap_ < 0) return;
    device_->Stop();
    decoder_.reset();
    streaming_cap_ = -1;
  }

  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    p->cbBuffer = std::max<LONG>(p->cbBuffer, static_cast<LONG>(media_type().lSampleSize));
    p->cBuffers = std::max<LONG>(p->cBuffers, 4);
    if (p->cbAlign <= 0) p->cbAlign = 1;
  }

  void OnThreadStart() override {
    // Each run takes a new time base from its first frame. last_start_ can keep its old value
    // because it is ignored while delivered_ is 0.
    delivered_ = 0;
    first_ = true;
  }

  HRESULT FillBuffer(IMediaSample* sample) override {
    const Cap& cap = list_[streaming_cap_];
    const VideoMode& m = modes_[cap.mode];
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const DWORD size = ImageSize(cap.out.bits, m.width, m.height);
    // Decode and CopyRaw write without checking the destination's size, so it is checked here
    // first.
    if (!data || sample->GetSize() < static_cast<LONG>(size)) return E_UNEXPECTED;
    VideoPacket packet;
    for (;;) {
      // Tested on every turn, so a run of damaged frames cannot hold up a stop.
      if (stop_requested()) return S_FALSE;
      const VideoRead r = device_->Read(&packet);
      if (r == VideoRead::kAgain) {
        if (!SleepUntilStopped(2)) return S_FALSE;
        continue;
      }
      if (r == VideoRead::kLost) return DeviceLost("the device went away", ENODEV);
      if (r == VideoRead::kError) {
        SetDeviceError(owner_->device_name(), "reading a frame failed");
        return E_FAIL;
      }
      // decoder_ is set exactly while an MJPEG mode is streaming, so it selects the path.
      const bool ok = decoder_ ? decoder_->Decode(packet.data, *cap.out.subtype, m.width, m.height, data)
                               : CopyRaw(m.fourcc, packet.data, cap.out.bits, m.width, m.height, data);
      if (ok) break;
      ++dropped_;  // a damaged frame is not passed on
    }
    // The device's clock gives the spacing; the first frame is placed at the stream time now.
    if (first_) {
      first_ = false;
      base_time_ = Now();
      base_pts_ = packet.pts_us;
    }
    // Device times are in microseconds, stream times in 100 ns units. If the first frame has pts
    // 5000000 and is placed at 200000, a frame at pts 5033333 starts at 200000 + 33333 * 10 =
    // 533330.
    REFERENCE_TIME start = base_time_ + (packet.pts_us - base_pts_) * 10;
    // Keeps start times strictly increasing when the device repeats a time or steps back.
    if (delivered_ > 0 && start <= last_start_) start = last_start_ + 1;
    REFERENCE_TIME stop = start + streaming_interval_;
    last_start_ = start;
    sample->SetTime(&start, &stop);
    sample->SetActualDataLength(static_cast<LONG>(size));
    sample->SetSyncPoint(TRUE);
    sample->SetDiscontinuity(delivered_ == 0 ? TRUE : FALSE);
    ++delivered_;
    return S_OK;
  }

 protected:
  bool Choose(const AM_MEDIA_TYPE& mt, AM_MEDIA_TYPE* chosen) override {
    // The format block is checked for presence and size before it is read as a VIDEOINFOHEADER.
    if (mt.majortype != MEDIATYPE_Video || mt.formattype != FORMAT_VideoInfo || !mt.pbFormat ||
        mt.cbFormat < sizeof(VIDEOINFOHEADER))
      return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    // Subtype and size must match a listed format exactly; the frame rate is not a reason to
    // refuse, as Nearest moves it to one the mode has.
    const int cap = Find(mt.subtype, vih->bmiHeader.biWidth, BitmapRows(vih->bmiHeader.biHeight));
    if (cap < 0) return false;
    const VideoMode& m = modes_[list_[cap].mode];
    *chosen = MakeType(list_[cap].out, m.width, m.height, Nearest(m, vih->AvgTimePerFrame));
    return true;
  }
  void FillCaps(int i, BYTE* out) override {
    const VideoMode& m = modes_[list_[i].mode];
    const REFERENCE_TIME shortest = m.intervals.front(), longest = m.intervals.back();
    const int64_t bits = int64_t(ImageSize(list_[i].out.bits, m.width, m.height)) * 8;
    // The longest interval gives the lowest bit rate and the shortest the highest. The products
    // need 64 bits.
    const VIDEO_STREAM_CONFIG_CAPS c =
        FixedSizeVideoCaps(m.width, m.height, 1, shortest, longest, bits * kUnits / longest, bits * kUnits / shortest);
    std::memcpy(out, &c, sizeof(c));
  }
  size_t CapsSize() const override { return sizeof(VIDEO_STREAM_CONFIG_CAPS); }

 private:
  int Find(const GUID& subtype, int w, int h) const {
    // The constructor lists a subtype and size only once, so the first match is the only one.
    for (size_t i = 0; i < list_.size(); ++i) {
      const VideoMode& m = modes_[list_[i].mode];
      if (*list_[i].out.subtype == subtype && m.width == w && m.height == h) return static_cast<int>(i);
    }
    return -1;
  }
  // The device's interval nearest to the asked one (0: its fastest).
  static REFERENCE_TIME Nearest(const VideoMode& m, REFERENCE_TIME asked) {
    if (asked <= 0) return m.intervals.front();
    REFERENCE_TIME best = m.intervals.front();
    // With intervals 166667, 333333 and 1000000, asking for 400000 gives 333333. On a tie the
    // shorter interval stays, as only a strictly smaller distance replaces it.
    for (REFERENCE_TIME t : m.intervals)
      if (std::llabs(t - asked) < std::llabs(best - asked)) best = t;
    return best;
  }
  // The capability and interval of the connected format.
  bool Current(int* cap, REFERENCE_TIME* interval) {
    const AM_MEDIA_TYPE& mt = media_type();
    if (mt.formattype != FORMAT_VideoInfo || !mt.pbFormat) return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    *cap = Find(mt.subtype, vih->bmiHeader.biWidth, BitmapRows(vih->bmiHeader.biHeight));
    *interval = vih->AvgTimePerFrame;
    // An interval of 0 is refused here, although Choose accepts it as a request for the fastest
    // rate.
    return *cap >= 0 && *interval > 0;
  }

  std::unique_ptr<VideoDevice> device_;
  std::vector<VideoMode> modes_;
  std::vector<Cap> list_;  // parallel to caps_
  std::unique_ptr<MjpegDecoder> decoder_;
  // Index into list_ while the device runs, -1 otherwise.
  int streaming_cap_ = -1;
  REFERENCE_TIME streaming_interval_ = kFallbackInterval;
  bool first_ = true;
  REFERENCE_TIME base_time_ = 0, last_start_ = 0;
  // In the device's microseconds, unlike base_time_, which is in 100 ns stream time.
  int64_t base_pts_ = 0;
  long delivered_ = 0;
  long dropped_ = 0;
};

class V4l2Filter : public RealCaptureFilter {
 public:
  V4l2Filter(const std::wstring& name, std::unique_ptr<VideoDevice> device, std::unique_ptr<ControlAccess> controls)
      : RealCaptureFilter(CLSID_V4l2Source, name), controls_(static_cast<IBaseFilter*>(this), std::move(controls)) {
    pins_.push_back(std::make_unique<V4l2Pin>(this, std::move(device)));
  }
  ~V4l2Filter() override { Shutdown(); }
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    // The controls part is asked first; interfaces it does not answer go to the base filter.
    return controls_.Answers(riid, ppv) ? S_OK : RealCaptureFilter::QueryFilterInterface(riid, ppv);
  }
  // The cast holds because the constructor puts a V4l2Pin first in pins_.
  bool has_formats() const { return static_cast<V4l2Pin*>(pins_.front().get())->has_formats(); }

 private:
  DeviceControlsPart controls_;
};

}  // namespace
}  // namespace real

HRESULT CreateV4l2Source(const std::wstring& name, const std::string& path, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int err = 0;
  std::unique_ptr<VideoDevice> device = CurrentVideoBackend().Open(path, &err);
  if (!device) {
    real::SetDeviceError(name, "cannot open " + path, err);
    return real::HresultFromErrno(err);
  }
  if (!device->can_capture()) {
    real::SetDeviceError(name, path + " is not a video capture device");
    return VFW_E_NO_CAPTURE_HARDWARE;
  }
  ComPtr<real::V4l2Filter> f(new (std::nothrow) real::V4l2Filter(name, std::move(device), OpenV4l2Controls(path)),
                             false);  // constructed with one reference
  if (!f) return E_OUTOFMEMORY;
  // Known only after the pin has gone through the modes. Returning here releases the filter, and
  // the device with it, while *out stays null.
  if (!f->has_formats()) {
    real::SetDeviceError(name, path + " offers no format this source can deliver");
    return VFW_E_NO_CAPTURE_HARDWARE;
  }
  *out = f.detach();
  return S_OK;
}

}  // namespace vtl::devices
