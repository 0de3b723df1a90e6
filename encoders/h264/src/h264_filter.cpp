#include "h264/h264_filter.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <charconv>
#include <fstream>
#include <new>
#include <string>

#include "filterkit/factories.h"
#include "h264/buffered_file_stream.h"
#include "win/clock.h"
#include "win/log.h"
#include "win/paths.h"

using vtl::filterkit::MutexGuard;

namespace vtl::h264 {

namespace {

// The engine's error, warning and information texts: traces for a developer.
int EngineMessagePrintf(const char* format, ...) {
  if (!vtl::win::LogTakes(vtl::win::LogLevel::kDebug)) return 0;
  char buffer[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  vtl::win::Log(vtl::win::LogLevel::kDebug, buffer);
  return 0;
}
int EngineProgressPrintf(const char*, ...) { return 0; }

void* EngineCallbackByName(const char* name) {
  if (!name) return nullptr;
  if (!std::strcmp(name, "malloc")) return reinterpret_cast<void*>(&std::malloc);
  if (!std::strcmp(name, "free")) return reinterpret_cast<void*>(&std::free);
  if (!std::strcmp(name, "err_printf") || !std::strcmp(name, "inf_printf") || !std::strcmp(name, "wrn_printf"))
    return reinterpret_cast<void*>(&EngineMessagePrintf);
  if (!std::strcmp(name, "prg_printf")) return reinterpret_cast<void*>(&EngineProgressPrintf);
  return nullptr;
}

int64_t perf_now() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

const GUID* const kInputSubtypes[] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY};
const GUID* const kPreviewSubtypes[] = {&MEDIASUBTYPE_YV12,  &MEDIASUBTYPE_I420, &MEDIASUBTYPE_RGB32,
                                        &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY};

MediaType zkt7_type(LONG w, LONG h, REFERENCE_TIME avg) {
  return vtl::filterkit::coded_video_type(MEDIASUBTYPE_ZKT7, w, h, avg);
}

MediaType partial_video(const GUID& sub) { return MediaType(MEDIATYPE_Video, sub, FORMAT_VideoInfo, 0, false); }

constexpr const char* kStreamName = "C:\\vtloutput.264";
constexpr const char* kTempStreamName = "C:\\tempvtloutput.264";

}  // namespace

// ------------------------------------------------------------------ input pin

// The end of the stream, flushes and segments pass downstream under the filter mutex.
PinInputZktEncH264::PinInputZktEncH264(FilterZktEncH264* f) : EncoderInputPin(f, true), owner_(f) {}

HRESULT PinInputZktEncH264::encode(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) start = stop = 0;
  if (sample->GetActualDataLength() <= 0) return S_OK;
  if (start < owner_->last_start) {
    // Earlier than a frame already coded: it cannot follow it in the stream. It is lost, and
    // goes on empty so that it is counted among the dropped frames.
    owner_->deliver_lost(start, stop);
    return S_OK;
  }
  owner_->last_start = start;
  if (owner_->thin_frame()) return S_OK;
  ++accepted_;

  ComPtr<IMemAllocator> alloc;
  {
    MutexGuard g(owner_->mutex());
    PinOutputZktEncH264& out = owner_->out_pin();
    if (!out.is_connected()) return S_OK;
    if (!out.downstream()) return VFW_E_RUNTIME_ERROR;
    alloc = ComPtr<IMemAllocator>(out.allocator_in_use());
    if (!alloc) return VFW_E_RUNTIME_ERROR;
  }
  // The output sample is taken without holding the filter mutex (the pin's own allocator
  // uses it as its lock). When none is free right away, samples held for a stalled old
  // engine instance are given up first, so a small fixed pool cannot run dry for good.
  ComPtr<IMediaSample> out;
  HRESULT hr = alloc->GetBuffer(out.put(), nullptr, nullptr, AM_GBF_NOWAIT);
  if (FAILED(hr) || !out) {
    {
      // Only when every buffer of the pool waits in this filter's queues would a blocking
      // wait never end; otherwise the receiver returns buffers by itself.
      MutexGuard g(owner_->mutex());
      // The kit's growing allocator never runs dry.
      BOOL grows = FALSE;
      if (auto* kit = dynamic_cast<vtl::filterkit::KelvoZktSDK::Allocator*>(alloc.get())) kit->get_auto_grow(&grows);
      ALLOCATOR_PROPERTIES p{};
      if (!grows && SUCCEEDED(alloc->GetProperties(&p)) && owner_->queued_samples() >= static_cast<size_t>(p.cBuffers))
        owner_->relieve_output_pressure();
    }
    hr = alloc->GetBuffer(out.put(), nullptr, nullptr, 0);
  }
  alloc = nullptr;  // not under the filter mutex: the last reference may take it
  if (FAILED(hr) || !out) return FAILED(hr) ? hr : E_FAIL;

  MutexGuard g(owner_->mutex());
  ComPtr<IMediaSample> preview;
  PinPreviewZktEncH264& pv = owner_->preview_pin();
  if (ComPtr<IMemAllocator> palloc = pv.delivery_allocator()) preview = pv.take_buffer(palloc.get(), out.get());
  hr = owner_->Transform(sample, out.get(), preview.get());
  if (FAILED(hr)) return hr;
  // A sample without a new picture in it, or one arriving while another waits, is given back.
  if (preview && preview->IsSyncPoint() == S_OK) (void)pv.hand_off(preview);
  preview = nullptr;
  owner_->queue_output(out.get());
  return hr;
}

// ------------------------------------------------------------------ output pins

PinOutputZktEncH264::PinOutputZktEncH264(FilterZktEncH264* f) : EncoderOutputPin(f) {}

bool PinOutputZktEncH264::check_media_type(const AM_MEDIA_TYPE* c) {
  if (!c || c->majortype != MEDIATYPE_Video || !is_fourcc_guid(c->subtype)) return false;
  if (c->formattype != FORMAT_VideoInfo && c->formattype != FORMAT_VideoInfo2) return false;
  if (!c->pbFormat || c->cbFormat < sizeof(VIDEOINFOHEADER)) return false;
  const BITMAPINFOHEADER* b = bitmap_info_header(c);
  return b && b->biBitCount == 12 && b->biWidth != 0 && b->biHeight != 0;
}

// The pin-category property also answers a size query; a given type is tried as it is.
PinPreviewZktEncH264::PinPreviewZktEncH264(FilterZktEncH264* f)
    : PreviewPin(f, {.category_size_query = true, .null_support_fails = false, .partial_type_filters = false}) {}

// ------------------------------------------------------------------ filter

FilterZktEncH264::FilterZktEncH264(LONG* module_counter, IUnknown* outer, const CorbrinApi* engine)
    : EncoderFilter(module_counter, outer),
      iface_(this),
      input_pin_(this),
      output_pin_(this),
      preview_pin_(this),
      engine_(engine ? engine : &CorbrinLibraryApi()) {
  load_defaults(0);
  (void)engine_->check_settings(&EngineCallbackByName, settings_, 1, 0);
  temp_stats_log_.open("TempH264OutputStats.txt", L"H264", false);
  encoder_log_.open("H264EncoderOutput.txt", L"H264", false);
  stats_log_.open("H264OutputStats.txt", L"H264 Stats", false);
  adjust_log_.open("AutoAdjust.txt", L"H264AutoAdjust", false);
  adjust_log1_.open("AutoAdjust1.txt", L"H264AutoAdjust", false);
  ReadH264Settings(vtl::win::ProgramFolder(), &log_duration_, &summary_duration_);
  stats_log_.print("%8s %5s", "o_frames", "time");
  double now = 0;
  if (seconds_now(&now, "Error getting time")) last_stats_time_ = last_summary_time_ = now;
  init_encoder_pins();
}

FilterZktEncH264::~FilterZktEncH264() {
  preview_pin_.Disconnect();  // stops the delivery thread while the filter is whole
  for (int i = 0; i < 2; ++i) retire_slot(i, true);
  free_ring();
  double now = 0;
  if (seconds_now(&now, "Error getting end time"))
    stats_log_.print("%8ld %5.2f", output_frames_ - frames_at_last_stats_, now - last_stats_time_);
}

bool FilterZktEncH264::seconds_now(double* seconds, const char* error) {
  LARGE_INTEGER count{}, frequency{};
  if (!QueryPerformanceCounter(&count)) {
    stats_log_.print("%s", error);
    return false;
  }
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0) {
    stats_log_.print("Error getting frequency");
    return false;
  }
  *seconds = static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
  return true;
}

void FilterZktEncH264::count_output_frame() {
  ++output_frames_;
  double now = 0;
  if (!seconds_now(&now, "Error getting end time")) return;
  if (now - last_stats_time_ > log_duration_) {
    stats_log_.print("%8ld %5.2f", output_frames_ - frames_at_last_stats_, static_cast<double>(log_duration_));
    frames_at_last_stats_ = output_frames_;
    last_stats_time_ = now;
  }
  if (now - last_summary_time_ > summary_duration_) last_summary_time_ = now;
}

void ReadH264Settings(const std::wstring& folder, float* log_duration, float* summary_duration) {
  *log_duration = 60;
  *summary_duration = 600;
  std::string path;
  for (wchar_t c : folder) path.push_back(static_cast<char>(c < 0x80 ? c : '?'));
  if (!path.empty() && path.back() != '/') path += '/';
  // Every line of a key counts: the last one wins.
  using vtl::filterkit::SameTextNoCase;
  auto take = [&](const std::string& key, const std::string& value) {
    float* target = SameTextNoCase(key, "LOGDURATION")       ? log_duration
                    : SameTextNoCase(key, "SUMMARYDURATION") ? summary_duration
                                                             : nullptr;
    if (!target) return true;
    float v = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
    // A period must be a positive number of seconds; anything else keeps the default.
    if (r.ec == std::errc() && v > 0 && std::isfinite(v)) *target = v;
    return true;
  };
  vtl::filterkit::ReadIniSection(path + "custom.ini", "h264_settings", take);
}

HRESULT FilterZktEncH264::nondelegating_query_interface(REFIID riid, void** ppv) {
  if (riid == IID_IPersistStream || riid == IID_ISpecifyPropertyPages) {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  return EncoderFilter::nondelegating_query_interface(riid, ppv);
}

int32_t FilterZktEncH264::rd(size_t off) const {
  int32_t v;
  std::memcpy(&v, settings_ + off, 4);
  return v;
}
void FilterZktEncH264::wr(size_t off, int32_t v) { std::memcpy(settings_ + off, &v, 4); }

bool FilterZktEncH264::check_settings() {
  int32_t r = engine_->check_settings(&EngineCallbackByName, settings_, 1, 0);
  return r == kCorbrinCheckOk || r == kCorbrinCheckAdjusted;
}

void FilterZktEncH264::load_defaults(int32_t preset) {
  engine_->set_defaults(settings_, preset, 0);
  wr(kCorbrinOffHostFlagA, 0);
  wr(kCorbrinOffHostFlagB, 0);
}

MediaType FilterZktEncH264::unsized_type(const GUID& sub) { return partial_video(sub); }

std::span<const GUID* const> FilterZktEncH264::input_subtypes() { return kInputSubtypes; }

std::span<const GUID* const> FilterZktEncH264::preview_subtypes() { return kPreviewSubtypes; }

void FilterZktEncH264::coded_types(MediaTypeList* out) {
  MediaType t;
  output_proposal(&t);
  out->push_back(t);
}

void FilterZktEncH264::output_proposal(MediaType* out) {
  if (!input_pin_.is_connected()) {
    *out = zkt7_type(0, 0, 0);
    return;
  }
  const AM_MEDIA_TYPE& t = input_pin_.connection_type();
  *out = zkt7_type(video_width(&t), std::abs(video_height(&t)), avg_time_per_frame(&t));
}

void FilterZktEncH264::end_streaming() {
  // Queued output samples hold their allocator and so this filter: they are given back (and
  // the instances ended) here, or a stopped filter could never be freed. End of stream, not
  // stop, is what delivers the engine's last units.
  for (int i = 0; i < 2; ++i) {
    slots_[i].free.clear();
    slots_[i].hold.clear();
    slots_[i].times.clear();
    retire_slot(i, true);
  }
}

void FilterZktEncH264::before_end_of_stream() {
  MutexGuard g(mutex());
  drain();
}

void FilterZktEncH264::apply_connection_formats() {
  const AM_MEDIA_TYPE& in = input_pin_.connection_type();
  // Before the output connects, its type is the one it will propose (the input's size):
  // a decoder configuration asked for then must describe the frames that will follow.
  MediaType proposal;
  if (!output_pin_.is_connected()) output_proposal(&proposal);
  const AM_MEDIA_TYPE& out = output_pin_.is_connected() ? output_pin_.connection_type() : proposal;
  frame_time_ = avg_time_per_frame(&in);
  fps_milli_ = frame_time_ > 0 ? static_cast<int32_t>(10000000000LL / frame_time_) : 30000;
  if (const BITMAPINFOHEADER* b = bitmap_info_header(&out)) {
    width_ = b->biWidth;
    height_ = BitmapRows(b->biHeight);
    wr(kCorbrinOffWidth, width_);
    wr(kCorbrinOffHeight, height_);
  }
  if (DWORD bits = video_bit_rate(&out)) store_bit_rate(static_cast<int32_t>(bits));
  // The exact rate from the frame duration: 333667 × 100 ns stays 29.97 frames per second.
  double fps = frame_time_ > 0 ? 1e7 / static_cast<double>(frame_time_) : 30.0;
  std::memcpy(settings_ + kCorbrinOffFrameRate, &fps, 8);
  std::vector<uint8_t> copy(settings_, settings_ + kCorbrinSettingsSize);
  (void)check_settings();
  if (rd(kCorbrinOffWidth) != width_ || rd(kCorbrinOffHeight) != height_) {
    std::memcpy(settings_, copy.data(), copy.size());
    std::memcpy(settings_ + kCorbrinOffFrameRate, &requested_fps_, 8);
    (void)check_settings();
  }
}

void FilterZktEncH264::free_ring() {
  for (auto& r : ring_) r.reset();
  std::memset(desc_, 0, sizeof desc_);
}

uint8_t* FilterZktEncH264::ring_slot(int i) {
  if (!ring_[i]) {
    ring_[i].reset(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(preview_size_), 1)));
    if (!ring_[i]) return nullptr;
    lay_out_preview(&desc_[i], ring_[i].get());
  }
  return ring_[i].get();
}

size_t FilterZktEncH264::preview_ring_slots() const {
  size_t n = 0;
  for (const auto& r : ring_) n += r ? 1 : 0;
  return n;
}

void FilterZktEncH264::clear_row_padding(const PreviewFrameDescriptor& d, uint8_t* b) const {
  if (d.fourcc != CorbrinFourcc('B', 'G', 'R', '3')) return;
  const size_t row = static_cast<size_t>(width_) * 3, stride = (row + 3) & ~size_t{3};
  if (stride == row) return;
  for (int32_t y = 0; y < height_; ++y) std::memset(b + y * stride + row, 0, stride - row);
}

void FilterZktEncH264::lay_out_preview(PreviewFrameDescriptor* d, uint8_t* b) const {
  const int64_t w = width_, h = height_;
  const uint32_t fourcc = d->fourcc;
  if (fourcc == CorbrinFourcc('B', 'G', 'R', 'A') || fourcc == CorbrinFourcc('B', 'G', 'R', '3')) {
    int32_t stride = fourcc == CorbrinFourcc('B', 'G', 'R', 'A') ? width_ * 4 : static_cast<int32_t>((3 * w + 3) & ~3);
    d->plane[0] = b + static_cast<size_t>(h - 1) * stride;
    d->stride[0] = -stride;
  } else if (fourcc == CorbrinFourcc('Y', 'U', 'Y', '2') || fourcc == CorbrinFourcc('U', 'Y', 'V', 'Y')) {
    d->plane[0] = b;
    d->stride[0] = width_ * 2;
  } else {
    d->plane[0] = b;
    d->plane[1] = b + w * h;
    d->plane[2] = b + w * h + (h / 2) * (w / 2);
    d->stride[0] = width_;
    d->stride[1] = d->stride[2] = width_ / 2;
  }
}

HRESULT FilterZktEncH264::open_slot(int i, const char* name) {
  Slot& s = slots_[i];
  s.handle = engine_->create(&EngineCallbackByName, settings_, 0, -1, 0, 0);
  if (!s.handle) return E_FAIL;
  int32_t size = static_cast<int32_t>(width_ * height_ * 1.5);
  s.stream = BufferedFileStream::create(name, size, nullptr, i == 0 ? &on_nal_unit : &on_nal_unit_alt, this);
  if (!s.stream) {
    engine_->free(s.handle);
    s.handle = nullptr;
    return E_FAIL;
  }
  if (engine_->init(s.handle, s.stream, start_options_, start_block_) != 0) {
    engine_->free(s.handle);
    s.stream->free(s.stream);
    s.handle = nullptr;
    s.stream = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

void FilterZktEncH264::retire_slot(int i, bool clear_queues) {
  Slot& s = slots_[i];
  CorbrinHandle h = s.handle;
  CorbrinStream* st = s.stream;
  if (h) engine_->done(h, 0);  // may still deliver the instance's last unit
  s.handle = nullptr;
  s.stream = nullptr;
  if (st) {
    st->finish(st, 0);
    st->free(st);
  }
  if (h) engine_->free(h);
  if (clear_queues) {
    s.free.clear();
    s.hold.clear();
    s.times.clear();
  }
}

HRESULT FilterZktEncH264::start_engine() {
  if (!output_pin_.is_connected()) return VFW_E_NOT_CONNECTED;
  apply_connection_formats();
  const GUID& sub = preview_pin_.connection_type().subtype;
  uint32_t fourcc;
  int64_t w = width_, h = height_, bytes;
  if (sub == MEDIASUBTYPE_YV12 || sub == MEDIASUBTYPE_I420) {
    fourcc = sub == MEDIASUBTYPE_YV12 ? CorbrinFourcc('Y', 'V', '1', '2') : CorbrinFourcc('I', '4', '2', '0');
    bytes = static_cast<int64_t>(w * h * 1.5);
  } else if (sub == MEDIASUBTYPE_RGB32) {
    fourcc = CorbrinFourcc('B', 'G', 'R', 'A');
    bytes = w * h * 4;
  } else if (sub == MEDIASUBTYPE_RGB24) {
    fourcc = CorbrinFourcc('B', 'G', 'R', '3');
    bytes = ((3 * w + 3) & ~3) * h;
  } else if (sub == MEDIASUBTYPE_YUY2 || sub == MEDIASUBTYPE_UYVY) {
    fourcc = sub == MEDIASUBTYPE_YUY2 ? CorbrinFourcc('Y', 'U', 'Y', '2') : CorbrinFourcc('U', 'Y', 'V', 'Y');
    bytes = w * h * 2;
  } else {
    return E_FAIL;
  }
  // A new start begins a new stream: the instances of an earlier start go.
  for (int i = 0; i < 2; ++i) retire_slot(i, true);
  free_ring();
  for (PreviewFrameDescriptor& d : desc_) {
    d.width = width_;
    d.height = height_;
    d.fourcc = fourcc;
  }
  preview_size_ = static_cast<int32_t>(bytes);
  write_counter_ = 0;
  read_index_ = 0;
  last_start = kNoTime;
  if (!check_settings()) return E_FAIL;
  return open_slot(active_, kStreamName);
}

HRESULT FilterZktEncH264::Transform(IMediaSample* in, IMediaSample* out, IMediaSample* preview) {
  if (stopped()) return VFW_E_WRONG_STATE;
  AM_MEDIA_TYPE* carried = nullptr;
  if (out->GetMediaType(&carried) == S_OK && carried) {
    output_pin_.connection_type_mut() = *carried;
    destroy_media_type(&carried);
  }
  // After an end of stream drained the engine, a new instance takes the next frames.
  if (!slots_[active_].handle && FAILED(open_slot(active_, kStreamName))) return E_FAIL;
  const GUID& sub = input_pin_.connection_type().subtype;
  uint32_t fourcc;
  int32_t stride;
  if (sub == MEDIASUBTYPE_YV12 || sub == MEDIASUBTYPE_I420) {
    fourcc = sub == MEDIASUBTYPE_YV12 ? CorbrinFourcc('Y', 'V', '1', '2') : CorbrinFourcc('I', '4', '2', '0');
    stride = width_;
  } else if (sub == MEDIASUBTYPE_YUY2 || sub == FourccGuid(CorbrinFourcc('Y', 'U', 'Y', 'V'))) {
    fourcc = CorbrinFourcc('Y', 'U', 'Y', 'V');
    stride = 2 * width_;
  } else if (sub == MEDIASUBTYPE_UYVY) {
    fourcc = CorbrinFourcc('U', 'Y', 'V', 'Y');
    stride = 2 * width_;
  } else {
    return E_FAIL;
  }
  BYTE* data = nullptr;
  if (FAILED(in->GetPointer(&data)) || !data) return E_FAIL;
  // A frame shorter than its format says is not handed to the engine.
  int64_t need = (fourcc == CorbrinFourcc('Y', 'U', 'Y', 'V') || fourcc == CorbrinFourcc('U', 'Y', 'V', 'Y'))
                     ? int64_t(stride) * height_
                     : int64_t(width_) * height_ * 3 / 2;
  if (in->GetActualDataLength() < need) return E_FAIL;
  int slot = static_cast<int>(write_counter_ % 10);
  PreviewFrameDescriptor& d = desc_[slot];
  d.flags = 0;
  encode_flags_ |= 0x2000;
  ++write_counter_;
  // The reconstruction is written only for a preview that shows it: a pin left unconnected or
  // ending in a null renderer (a headless session) costs the engine no picture a frame, and
  // the ring's memory is allocated (slot by slot) only once pictures are shown. A slot that
  // cannot be allocated leaves this frame without a picture.
  const bool shown = preview_pin_.is_connected() && !preview_pin_.discards() && ring_slot(slot);
  // While no older picture waits in the ring, the engine writes this frame's picture straight
  // into the preview sample instead of into the ring slot, which saves copying every picture
  // once more; the slot's descriptor points at the ring again after the call (an engine may
  // write the picture later).
  BYTE* target = nullptr;
  const bool direct = shown && preview && read_index_ == slot && preview->GetSize() >= preview_size_;
  if (direct && FAILED(preview->GetPointer(&target))) target = nullptr;
  if (target) lay_out_preview(&d, target);
  CorbrinFrameInfo info{};
  info.preview = shown ? &d : nullptr;
  (void)engine_->encode_frame(slots_[active_].handle, data, stride, width_, height_, fourcc, encode_flags_, &info);
  const bool written_to_sample = target && (d.flags & kCorbrinPreviewWritten) == kCorbrinPreviewWritten;
  if (target) lay_out_preview(&d, ring_[slot].get());
  PreviewFrameDescriptor& r = desc_[read_index_];
  if ((r.flags & kCorbrinPreviewWritten) == kCorbrinPreviewWritten) {
    if (preview) {
      BYTE* p = nullptr;
      if (written_to_sample) {
        clear_row_padding(d, target);
        preview->SetActualDataLength(preview_size_);
        preview->SetSyncPoint(TRUE);
      } else if (SUCCEEDED(preview->GetPointer(&p)) && p && preview->GetSize() >= preview_size_) {
        std::memcpy(p, ring_[read_index_].get(), static_cast<size_t>(preview_size_));
        preview->SetActualDataLength(preview_size_);
        preview->SetSyncPoint(TRUE);
      } else {
        preview->SetSyncPoint(FALSE);
      }
    }
    r.flags &= ~kCorbrinPreviewWritten;
    read_index_ = (read_index_ + 1) % 10;
  } else if (preview) {
    preview->SetSyncPoint(FALSE);
  }
  REFERENCE_TIME start = 0, stop = 0;
  if (SUCCEEDED(in->GetTime(&start, &stop))) out->SetTime(&start, &stop);
  out->SetDiscontinuity(FALSE);
  out->SetPreroll(in->IsPreroll() == S_OK);
  return S_OK;
}

void FilterZktEncH264::queue_output(IMediaSample* out) {
  Slot& s = slots_[active_];
  s.times.push(perf_now());
  s.free.push(out);
}

void FilterZktEncH264::on_nal_unit(const uint8_t* chunk, int32_t length, int32_t, void* user) {
  static_cast<FilterZktEncH264*>(user)->handle_nal(0, chunk, length);
}
void FilterZktEncH264::on_nal_unit_alt(const uint8_t* chunk, int32_t length, int32_t, void* user) {
  static_cast<FilterZktEncH264*>(user)->handle_nal(1, chunk, length);
}

void FilterZktEncH264::handle_nal(int i, const uint8_t* chunk, int32_t length) {
  Slot& s = slots_[i];
  ComPtr<IMediaSample> sample = s.free.pop();
  if (!sample) return;
  BYTE* p = nullptr;
  // Empty, start-code-only or oversized units carry nothing a sample can hold.
  if (length <= 4 || FAILED(sample->GetPointer(&p)) || !p || sample->GetSize() < length + 4) return;
  int32_t n = length - 4;
  p[0] = 1;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<BYTE>(n >> 24);
  p[5] = static_cast<BYTE>(n >> 16);
  p[6] = static_cast<BYTE>(n >> 8);
  p[7] = static_cast<BYTE>(n);
  std::memcpy(p + 8, chunk + 4, static_cast<size_t>(n));
  sample->SetActualDataLength(length + 4);
  sample->SetSyncPoint((chunk[4] & 0x1F) == 5);
  IMemInputPin* down = output_pin_.downstream();
  if (!output_pin_.is_connected() || !down) return;
  (void)s.times.pop();
  count_output_frame();
  int j = 1 - i;
  if (i == active_) {
    if (!slots_[j].free.empty() && s.hold.count() <= 5) {
      s.hold.push(std::move(sample));
      return;
    }
    retire_slot(j, true);
  }
  while (ComPtr<IMediaSample> h = s.hold.pop()) (void)down->Receive(h.get());
  (void)down->Receive(sample.get());
}

void FilterZktEncH264::drain() {
  int a = active_;
  retire_slot(1 - a, true);
  retire_slot(a, false);
  // Whatever the instance left unfilled is given back.
  slots_[a].free.clear();
  slots_[a].times.clear();
  IMemInputPin* down = output_pin_.downstream();
  while (ComPtr<IMediaSample> h = slots_[a].hold.pop())
    if (down) (void)down->Receive(h.get());
}

bool FilterZktEncH264::relieve_output_pressure() {
  int a = active_;
  Slot& old = slots_[1 - a];
  if (!old.handle && old.free.empty() && slots_[a].hold.empty()) return false;
  retire_slot(1 - a, true);
  IMemInputPin* down = output_pin_.downstream();
  while (ComPtr<IMediaSample> h = slots_[a].hold.pop())
    if (down) (void)down->Receive(h.get());
  return true;
}

size_t FilterZktEncH264::queued_samples() {
  size_t n = 0;
  for (Slot& s : slots_) n += s.free.count() + s.hold.count();
  return n;
}

bool FilterZktEncH264::thin_frame() {
  if (!thinning_) return false;
  if (thin_counter_ + 1 == thin_n_) {
    thin_counter_ = 0;
    return true;
  }
  ++thin_counter_;
  return false;
}

// ------------------------------------------------------------------ IH264Compressor

// The engine codes at a constant rate: its target and its ceiling are the same figure.
void FilterZktEncH264::store_bit_rate(int32_t bits) {
  wr(kCorbrinOffBitRate, bits);
  wr(kCorbrinOffMaxBitRate, bits);
}

HRESULT FilterZktEncH264::set_TargetBitRate(int32_t kbps) {
  if (kbps <= 0) return E_INVALIDARG;
  store_bit_rate(kbps * 1024);
  return check_settings() ? S_OK : E_FAIL;
}

HRESULT FilterZktEncH264::get_TargetBitRate(int32_t* kbps) {
  if (!kbps) return E_POINTER;
  *kbps = rd(kCorbrinOffBitRate) / 1024;
  return S_OK;
}

HRESULT FilterZktEncH264::change_TargetBitRate(int32_t kbps, int32_t) {
  if (kbps <= 0) return E_INVALIDARG;
  MutexGuard g(mutex());
  int32_t old = rd(kCorbrinOffBitRate), old_max = rd(kCorbrinOffMaxBitRate);
  store_bit_rate(kbps * 1024);
  if (!check_settings()) {
    wr(kCorbrinOffBitRate, old);
    wr(kCorbrinOffMaxBitRate, old_max);
    return E_FAIL;
  }
  // Without a running engine the next start picks the rate up.
  if (stopped() || !slots_[active_].handle) return S_OK;
  int prev = active_;
  int next = 1 - prev;
  retire_slot(next, false);
  if (FAILED(open_slot(next, kStreamName))) return E_FAIL;  // the running instance keeps encoding
  active_ = next;
  return S_OK;
}

HRESULT FilterZktEncH264::set_FrameRatePercent(int32_t percent) {
  int32_t p = percent / 10 * 10;
  if (p <= 0 || p > 100) return E_INVALIDARG;
  thin_percent_ = p;
  if (p == 100) {
    thinning_ = false;
    return S_OK;
  }
  if (p < 50) p = 50;
  thin_n_ = static_cast<int32_t>(std::lround(100.0 / (100 - p)));
  thin_counter_ = 0;
  thinning_ = true;
  return S_OK;
}

HRESULT FilterZktEncH264::set_Profile(int32_t profile) {
  profile_ = profile;
  if (profile != kH264BaseProfile && profile != kH264MainProfile) return E_FAIL;
  load_defaults(profile == kH264BaseProfile ? 0 : 2);
  return check_settings() ? S_OK : E_FAIL;
}

HRESULT FilterZktEncH264::get_Profile(int32_t* profile) {
  if (!profile) return E_POINTER;
  *profile = profile_;
  return S_OK;
}

HRESULT FilterZktEncH264::set_Level(int32_t level) {
  if (level <= 0) return E_INVALIDARG;
  level_ = level;
  wr(kCorbrinOffLevel, level);
  return check_settings() ? S_OK : E_FAIL;
}

HRESULT FilterZktEncH264::get_Level(int32_t* level) {
  if (!level) return E_POINTER;
  *level = level_;
  return S_OK;
}

HRESULT FilterZktEncH264::set_FrameRate(double fps) {
  if (!(fps > 0)) return E_FAIL;
  requested_fps_ = fps;
  return S_OK;
}

HRESULT FilterZktEncH264::get_FrameRate(double* fps) {
  if (fps) *fps = requested_fps_;
  return S_OK;
}

HRESULT FilterZktEncH264::GetDecoderConfig(uint8_t** record, uint32_t* length) {
  if (!record || !length) return E_POINTER;
  MutexGuard g(mutex());
  apply_connection_formats();
  if (!check_settings()) return E_FAIL;
  CorbrinHandle h = engine_->create(&EngineCallbackByName, settings_, 0, -1, 0, 0);
  if (!h) return E_FAIL;
  int32_t size = static_cast<int32_t>(width_ * height_ * 1.5);
  CorbrinStream* st = BufferedFileStream::create(kTempStreamName, size > 0 ? size : 1, nullptr, &on_nal_unit, this);
  auto cleanup = [&] {
    engine_->done(h, 0);
    if (st) {
      st->finish(st, 0);
      st->free(st);
    }
    engine_->free(h);
  };
  if (!st || engine_->init(h, st, start_options_, start_block_) != 0) {
    cleanup();
    return E_FAIL;
  }
  uint8_t buf[1024];
  int32_t len = 1024;
  if (engine_->get_param_sets(h, settings_, buf, &len, 1024) != 0 || len < 0 || len > 1024) len = 0;
  // One parameter set: a NAL unit without its start code, in a buffer of its own.
  using ParameterSet = std::vector<uint8_t>;
  std::vector<ParameterSet> sps, pps;
  std::vector<int32_t> starts;
  for (int32_t k = 0; k + 4 <= len; ++k)
    if (buf[k] == 0 && buf[k + 1] == 0 && buf[k + 2] == 0 && buf[k + 3] == 1) starts.push_back(k);
  for (size_t k = 0; k < starts.size(); ++k) {
    int32_t b = starts[k] + 4, e = k + 1 < starts.size() ? starts[k + 1] : len;
    if (e <= b) continue;
    int type = buf[b] & 0x1F;
    if (type == 7) sps.emplace_back(buf + b, buf + e);
    if (type == 8) pps.emplace_back(buf + b, buf + e);
  }
  std::vector<uint8_t> rec;
  int32_t level = rd(kCorbrinOffLevel);
  uint8_t profile_byte = profile_ == kH264MainProfile ? 77 : 66;
  if (profile_ != kH264BaseProfile && profile_ != kH264MainProfile && !sps.empty() && sps[0].size() > 1)
    profile_byte = sps[0][1];  // the selector names no profile: the engine's own choice
  rec.push_back(1);
  rec.push_back(profile_byte);
  rec.push_back(0);
  rec.push_back(static_cast<uint8_t>(level == 16 ? 11 : level));
  rec.push_back(0xFF);
  rec.push_back(static_cast<uint8_t>(0xE0 | (sps.size() & 0x1F)));
  for (auto& u : sps) {
    rec.push_back(static_cast<uint8_t>(u.size() >> 8));
    rec.push_back(static_cast<uint8_t>(u.size()));
    rec.insert(rec.end(), u.begin(), u.end());
  }
  rec.push_back(static_cast<uint8_t>(pps.size()));
  for (auto& u : pps) {
    rec.push_back(static_cast<uint8_t>(u.size() >> 8));
    rec.push_back(static_cast<uint8_t>(u.size()));
    rec.insert(rec.end(), u.begin(), u.end());
  }
  cleanup();
  auto* out = static_cast<uint8_t*>(CoTaskMemAlloc(rec.size()));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, rec.data(), rec.size());
  *record = out;
  *length = static_cast<uint32_t>(rec.size());
  return S_OK;
}

}  // namespace vtl::h264

static LONG g_h264_module_count = 0;

HRESULT ZktEncH264CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::filterkit::create_filter_instance<vtl::h264::FilterZktEncH264>(&g_h264_module_count, outer, riid, ppv);
}

namespace {
const FilterFactoryRegistration kH264EncoderFactory("ZktEncH264CreateInstance", CLSID_ZktEncH264,
                                                    &ZktEncH264CreateInstance);
}  // namespace
