// The DV camera stand-in: frames drawn like the test-pattern camera's (moving bars and the
// frame counter band), encoded with libavcodec's dvvideo encoder, and a tone interleaved into
// them by libavformat's DV muxer, so that the stream is what a DV camera delivers over its link.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "devices/builtin.h"
#include "dshow/ext_transport.h"
#include "filter_util.h"
#include "dv_common.h"
#include "libav/loaded.h"

namespace vtl::devices {

using vtl::libav::LibavCodec;
using vtl::libav::LibavFormat;
using vtl::libav::Libavformat;
using vtl::libav::QuietLibav;

namespace {

using namespace vtl::dshow;
using namespace vtl::devices::dv;

VTL_DEFINE_GUID(CLSID_DvCameraStandIn, 0x5A1C7E04, 0x3B2D, 0x4E6F, 0x9A, 0x10, 0x56, 0x54, 0x4C, 0x44, 0x56, 0x43);

constexpr int kCounterBits = 24;

// Encodes frame n of the stand-in's picture and sound into one DV frame.
class DvFrameMaker {
 public:
  explicit DvFrameMaker(const DvSystem& system) : system_(system) {}
  ~DvFrameMaker() {
    if (mux_) {
      if (mux_->pb) {
        av_freep(&mux_->pb->buffer);
        lav_->avio_context_free(&mux_->pb);
      }
      lav_->avformat_free_context(mux_);
    }
    av_frame_free(&picture_);
    if (lav_) lav_->codec->avcodec_free_context(&encoder_);
  }

  bool Make(long n, std::vector<BYTE>& out) {
    if (!ready_ && !Open()) return false;
    Draw(n);
    picture_->pts = n;
    const LibavCodec* codec = lav_->codec;
    AVPacket* video = codec->av_packet_alloc();
    AVPacket* audio = codec->av_packet_alloc();
    bool ok = video && audio && codec->avcodec_send_frame(encoder_, picture_) >= 0 &&
              codec->avcodec_receive_packet(encoder_, video) >= 0 && video->size == system_.frame_bytes;
    // The muxer's time stamps are its own count of frames, not n: it refuses a time that goes
    // back, and frames are asked for again from the first when the camera runs after a stop
    // (or by a pin behind the other).
    const long muxed = made_;
    if (ok) ok = MakeAudio(audio);
    frame_.clear();
    if (ok) {
      // The muxer assembles a frame once it holds the video and that frame's share of audio.
      audio->stream_index = 1;
      video->stream_index = 0;
      video->pts = video->dts = muxed;
      codec->av_packet_rescale_ts(video, AVRational{system_.rate_den, system_.rate_num}, mux_->streams[0]->time_base);
      ok = lav_->av_write_frame(mux_, audio) >= 0 && lav_->av_write_frame(mux_, video) >= 0;
      lav_->avio_flush(mux_->pb);
      ok = ok && static_cast<int>(frame_.size()) == system_.frame_bytes;
    }
    codec->av_packet_free(&video);
    codec->av_packet_free(&audio);
    if (ok) out.swap(frame_);
    return ok;
  }

 private:
  bool Open() {
    QuietLibav();
    lav_ = Libavformat();
    if (!lav_) return false;
    const AVCodec* codec = lav_->codec->avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
    if (!codec) return false;
    encoder_ = lav_->codec->avcodec_alloc_context3(codec);
    picture_ = av_frame_alloc();
    if (!encoder_ || !picture_) return false;
    encoder_->width = system_.width;
    encoder_->height = system_.height;
    encoder_->pix_fmt = system_.lines == 625 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
    encoder_->time_base = AVRational{system_.rate_den, system_.rate_num};
    encoder_->sample_aspect_ratio = system_.lines == 625 ? AVRational{16, 15} : AVRational{8, 9};
    encoder_->thread_count = 1;
    if (lav_->codec->avcodec_open2(encoder_, codec, nullptr) < 0) return false;
    picture_->format = encoder_->pix_fmt;
    picture_->width = system_.width;
    picture_->height = system_.height;
    if (av_frame_get_buffer(picture_, 0) < 0) return false;

    if (lav_->avformat_alloc_output_context2(&mux_, nullptr, "dv", nullptr) < 0 || !mux_) return false;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer) return false;
    mux_->pb = lav_->avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &DvFrameMaker::Collect, nullptr);
    if (!mux_->pb) {
      av_free(buffer);
      return false;
    }
    AVStream* vs = lav_->avformat_new_stream(mux_, nullptr);
    AVStream* as = lav_->avformat_new_stream(mux_, nullptr);
    if (!vs || !as) return false;
    if (lav_->codec->avcodec_parameters_from_context(vs->codecpar, encoder_) < 0) return false;
    vs->time_base = encoder_->time_base;
    vs->avg_frame_rate = AVRational{system_.rate_num, system_.rate_den};
    as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    as->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    as->codecpar->sample_rate = kAudioRate;
    av_channel_layout_default(&as->codecpar->ch_layout, kAudioChannels);
    as->codecpar->bits_per_coded_sample = 16;
    as->time_base = AVRational{1, kAudioRate};
    if (lav_->avformat_write_header(mux_, nullptr) < 0) return false;
    ready_ = true;
    return true;
  }

  static int Collect(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<DvFrameMaker*>(opaque);
    self->frame_.insert(self->frame_.end(), data, data + size);
    return size;
  }

  // The sound of the next frame the muxer assembles: its share of the 48 kHz stream, by the
  // muxer's own count of frames (a frame the camera skipped has no sound either).
  bool MakeAudio(AVPacket* pkt) {
    const int samples = DvAudioSamplesInFrame(system_, made_++);
    if (lav_->codec->av_new_packet(pkt, samples * kAudioBlock) < 0) return false;
    auto* pcm = reinterpret_cast<int16_t*>(pkt->data);
    for (int i = 0; i < samples; ++i) {
      const double t = static_cast<double>(audio_position_ + i) / kAudioRate;
      for (int c = 0; c < kAudioChannels; ++c)
        pcm[i * kAudioChannels + c] =
            static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(2 * M_PI * 440.0 * (c + 1) * t)));
    }
    pkt->pts = pkt->dts = audio_position_;
    pkt->duration = samples;
    audio_position_ += samples;
    return true;
  }

  // Bars moving 4 pixels a frame, the frame number in white and black blocks on top (the
  // layout that ReadFrameCounter reads), neutral chroma in the counter band.
  void Draw(long n) {
    static constexpr BYTE kBarY[8] = {180, 162, 131, 112, 84, 65, 35, 16};
    static constexpr BYTE kBarU[8] = {128, 44, 156, 72, 184, 100, 212, 128};
    static constexpr BYTE kBarV[8] = {128, 142, 44, 58, 198, 212, 114, 128};
    const int w = system_.width, h = system_.height;
    const int band = std::max(8, h / 16);
    const int shift = static_cast<int>((n * 4) % w);
    auto bar = [&](int x) { return ((x + shift) % w) * 8 / w; };
    for (int y = 0; y < h; ++y) {
      BYTE* row = picture_->data[0] + static_cast<ptrdiff_t>(y) * picture_->linesize[0];
      for (int x = 0; x < w; ++x) {
        if (y < band) {
          const int block = x * kCounterBits / w;
          row[x] = (n >> (kCounterBits - 1 - block)) & 1 ? 235 : 16;
        } else {
          row[x] = kBarY[bar(x)];
        }
      }
    }
    const int step_x = system_.lines == 625 ? 2 : 4, step_y = system_.lines == 625 ? 2 : 1;
    const int cw = w / step_x, ch = h / step_y;
    for (int y = 0; y < ch; ++y) {
      BYTE* u = picture_->data[1] + static_cast<ptrdiff_t>(y) * picture_->linesize[1];
      BYTE* v = picture_->data[2] + static_cast<ptrdiff_t>(y) * picture_->linesize[2];
      for (int x = 0; x < cw; ++x) {
        const bool in_band = y * step_y < band;
        u[x] = in_band ? 128 : kBarU[bar(x * step_x)];
        v[x] = in_band ? 128 : kBarV[bar(x * step_x)];
      }
    }
  }

  static constexpr int kIoBuffer = 32768;
  const DvSystem& system_;
  bool ready_ = false;
  AVCodecContext* encoder_ = nullptr;
  AVFrame* picture_ = nullptr;
  const LibavFormat* lav_ = nullptr;  // set before mux_
  AVFormatContext* mux_ = nullptr;
  int64_t audio_position_ = 0;
  long made_ = 0;
  std::vector<BYTE> frame_;
};

class DvCamera;

// Pins "0" and "1": the same DV stream, each paced by the graph clock on its own thread.
class DvPin : public CaptureSourcePin {
 public:
  DvPin(DvCamera* camera, const wchar_t* id, const GUID& category);
  ~DvPin() override { FreeMediaType(format_); }

  // IAMStreamConfig: one fixed format. A DV device takes its format from the tape or the
  // signal, so a format cannot be set.
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override { return mt ? E_NOTIMPL : E_POINTER; }
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override {
    if (!mt) return E_POINTER;
    *mt = CreateMediaType(&format_);
    return *mt ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) override {
    if (!count || !size) return E_POINTER;
    *count = 1;
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
  }
  HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    return mt && MediaTypeMatches(*mt, format_) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
    if (index < 0) return E_INVALIDARG;
    if (index > 0) return VFW_S_NO_MORE_ITEMS;
    return CopyMediaType(mt, &format_);
  }
  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override;
  HRESULT FillBuffer(IMediaSample* sample) override;
  void OnThreadStart() override {
    frame_ = 0;
    delivered_ = 0;
  }

 private:
  bool WaitForStreamTime(REFERENCE_TIME t, REFERENCE_TIME* now);

  DvCamera* camera_;
  AM_MEDIA_TYPE format_{};
  long frame_ = 0;
  long delivered_ = 0;
};

class DvCamera : public BaseFilter, public SignalOnlyTransport, public IAMTimecodeReader {
 public:
  explicit DvCamera(const DeviceFaults& faults)
      : BaseFilter(CLSID_DvCameraStandIn),
        system_(DvSystemFor(faults.signal_lines)),
        maker_(system_),
        pin0_(this, L"0", PIN_CATEGORY_PREVIEW),
        pin1_(this, L"1", PIN_CATEGORY_CAPTURE) {}
  ~DvCamera() override {
    pin0_.StopStreaming();
    pin1_.StopStreaming();
  }

  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMExtTransport) return GetInterface(static_cast<IAMExtTransport*>(this), ppv);
    if (riid == IID_IAMTimecodeReader) return GetInterface(static_cast<IAMTimecodeReader*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }

  int GetPinCount() override { return 2; }
  BasePin* GetPin(int i) override { return i == 0 ? static_cast<BasePin*>(&pin0_) : i == 1 ? &pin1_ : nullptr; }
  HRESULT OnRun(REFERENCE_TIME) override {
    for (DvPin* p : {&pin0_, &pin1_})
      if (p->IsConnected()) {
        HRESULT hr = p->StartStreaming();
        if (FAILED(hr)) return hr;
      }
    return S_OK;
  }
  // A stop ends the stream: the next run counts its frames from the first again, so the
  // frames kept from this one are no use to it.
  void OnInactive() override {
    pin0_.StopStreaming();
    pin1_.StopStreaming();
    std::lock_guard<std::mutex> l(frames_m_);
    frames_.clear();
  }
  HRESULT PausedStateResult() override { return VFW_S_CANT_CUE; }

  const DvSystem& system() const { return system_; }

  // Frame n of the stream, copied into `out` (`capacity` bytes), its length in `length`; both
  // pins ask for the same frames, which are made once. The newest four are kept: a frame older
  // than all of them (asked for by a pin far behind the other) is handed over before the trim
  // takes it. False when the frame cannot be made or does not fit.
  bool Frame(long n, BYTE* out, LONG capacity, LONG* length) {
    std::lock_guard<std::mutex> l(frames_m_);
    auto it = frames_.find(n);
    if (it == frames_.end()) {
      std::vector<BYTE> made;
      if (!maker_.Make(n, made)) return false;
      it = frames_.emplace(n, std::move(made)).first;
    }
    const std::vector<BYTE>& frame = it->second;
    const bool fits = out && capacity >= static_cast<LONG>(frame.size());
    if (fits) {
      std::memcpy(out, frame.data(), frame.size());
      *length = static_cast<LONG>(frame.size());
    }
    while (frames_.size() > 4) frames_.erase(frames_.begin());
    return fits;
  }
  void Delivered(long n, REFERENCE_TIME start) {
    std::lock_guard<std::mutex> l(timecode_m_);
    if (n < last_frame_) return;
    last_frame_ = n;
    last_start_ = start;
  }

  // IAMExtTransport: the input signal; the rest of a tape transport is not there.
  HRESULT GetTransportBasicParameters(LONG param, LONG* value, LPOLESTR* data) override {
    if (!value) return E_POINTER;
    if (data) *data = nullptr;
    if (param != ED_TRANSBASIC_INPUT_SIGNAL) return E_NOTIMPL;
    *value = system_.lines == 625 ? ED_TRANSBASIC_SIGNAL_625_50_SD : ED_TRANSBASIC_SIGNAL_525_60_SD;
    return S_OK;
  }

  // IAMTimecodeReader: the timecode of the newest frame delivered, counting from 00:00:00:00
  // at the first frame, as BCD hh:mm:ss:ff.
  HRESULT GetTimecode(TIMECODE_SAMPLE* sample) override {
    if (!sample) return E_POINTER;
    std::lock_guard<std::mutex> l(timecode_m_);
    if (last_frame_ < 0) return E_FAIL;
    const long fps = system_.lines == 625 ? 25 : 30;
    const long f = last_frame_ % fps, total = last_frame_ / fps;
    const long s = total % 60, m = total / 60 % 60, h = total / 3600 % 24;
    auto bcd = [](long v) { return static_cast<DWORD>((v / 10) << 4 | (v % 10)); };
    sample->qwTick = last_start_;
    sample->timecode.s.wFrameRate = system_.lines == 625 ? ED_FORMAT_SMPTE_25 : ED_FORMAT_SMPTE_30;
    sample->timecode.s.wFrameFract = 0;
    sample->timecode.s.dwFrames = bcd(h) << 24 | bcd(m) << 16 | bcd(s) << 8 | bcd(f);
    return S_OK;
  }
  HRESULT GetTCRMode(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT SetTCRMode(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT put_VITCLine(LONG line) override {
    vitc_line_ = line;
    return S_OK;
  }
  HRESULT get_VITCLine(LONG* line) override {
    if (!line) return E_POINTER;
    *line = vitc_line_;
    return S_OK;
  }

 private:
  const DvSystem& system_;
  std::mutex frames_m_;
  DvFrameMaker maker_;
  std::map<long, std::vector<BYTE>> frames_;
  std::mutex timecode_m_;
  long last_frame_ = -1;
  REFERENCE_TIME last_start_ = 0;
  std::atomic<LONG> vitc_line_{0};
  DvPin pin0_, pin1_;
};

DvPin::DvPin(DvCamera* camera, const wchar_t* id, const GUID& category)
    : CaptureSourcePin(camera, id, category), camera_(camera), format_(InterleavedType(camera->system())) {}

HRESULT DvPin::GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (!mt || !caps) return E_POINTER;
  if (index != 0) return S_FALSE;
  *mt = CreateMediaType(&format_);
  if (!*mt) return E_OUTOFMEMORY;
  const DvSystem& s = camera_->system();
  VIDEO_STREAM_CONFIG_CAPS c{};
  c.guid = FORMAT_DvInfo;
  c.InputSize = {s.width, s.height};
  c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = {s.width, s.height};
  c.MinFrameInterval = c.MaxFrameInterval = s.frame_time;
  c.MinBitsPerSecond = c.MaxBitsPerSecond = static_cast<LONG>(int64_t{s.frame_bytes} * 8 * s.rate_num / s.rate_den);
  std::memcpy(caps, &c, sizeof(c));
  return S_OK;
}

void DvPin::DecideBufferSize(ALLOCATOR_PROPERTIES* p) {
  p->cBuffers = std::max<LONG>(p->cBuffers, 4);
  p->cbBuffer = std::max<LONG>(p->cbBuffer, camera_->system().frame_bytes);
  if (p->cbAlign <= 0) p->cbAlign = 1;
}

bool DvPin::WaitForStreamTime(REFERENCE_TIME t, REFERENCE_TIME* now) {
  for (;;) {
    if (stop_requested()) return false;
    REFERENCE_TIME st = 0;
    if (camera_->state() != State_Running || !camera_->StreamTime(&st)) {
      if (!SleepUntilStopped(5)) return false;
      continue;
    }
    if (st >= t) {
      *now = st;
      return true;
    }
    if (!SleepTowards(t, st)) return false;
  }
}

HRESULT DvPin::FillBuffer(IMediaSample* sample) {
  const DvSystem& s = camera_->system();
  auto time_of = [&](long n) { return n * kUnits * s.rate_den / s.rate_num; };
  // A frame is complete when its last line has been read: deliver it at its end time.
  REFERENCE_TIME now = 0;
  if (!WaitForStreamTime(time_of(frame_ + 1), &now)) return S_FALSE;
  // Frames the device could not hand over in time are lost, as on a real link.
  while (time_of(frame_ + 2) <= now) ++frame_;
  BYTE* out = nullptr;
  sample->GetPointer(&out);
  LONG length = 0;
  if (!camera_->Frame(frame_, out, sample->GetSize(), &length)) return E_FAIL;
  REFERENCE_TIME start = time_of(frame_), stop = time_of(frame_ + 1);
  sample->SetTime(&start, &stop);
  sample->SetActualDataLength(length);
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(delivered_ == 0 ? TRUE : FALSE);
  camera_->Delivered(frame_, start);
  ++frame_;
  ++delivered_;
  return S_OK;
}

}  // namespace

HRESULT CreateDvCamera(const std::wstring& name, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const DeviceFaults faults = FaultsFor(name);
  if (faults.missing) return VFW_E_NO_CAPTURE_HARDWARE;
  auto* camera = new (std::nothrow) DvCamera(faults);
  if (!camera) return E_OUTOFMEMORY;
  *out = camera;  // constructed with one reference
  return S_OK;
}

}  // namespace vtl::devices
