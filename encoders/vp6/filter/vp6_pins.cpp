// The VP6 encoder filter's pins: the input pin that encodes each frame and keeps its statistics
// logs (their periods from custom.ini), the output pin and the preview pin.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>

#include "filter/vp6_filter.h"
#include "win/paths.h"
#include "win/text.h"

using vtl::filterkit::MutexGuard;

namespace vtl::vp6filter {

// ===================================================================== custom.ini

namespace {

// The number a key holds; 0 when it holds none.
double parse_number(const std::string& text) {
  double v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || !(v == v)) return 0;
  return v;
}

}  // namespace

bool ReadProfileString(const std::wstring& path, const std::string& section, const std::string& key,
                       std::string* value) {
  // The first line of the key counts.
  bool found = false;
  vtl::filterkit::ReadIniSection(vtl::win::ToUtf8(path), section, [&](const std::string& name, const std::string& v) {
    if (!vtl::filterkit::SameTextNoCase(name, key)) return true;
    *value = v.size() > 1024 ? v.substr(0, 1024) : v;
    found = true;
    return false;
  });
  return found;
}

void read_custom_ini(const std::wstring& folder, double* log_duration, double* session) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'/') path += L'/';
  path += L"custom.ini";
  std::string v;
  if (ReadProfileString(path, "vp6_settings", "LOGDURATION", &v)) {
    double d = parse_number(v);
    *log_duration = d != 0 ? d : 60;
  }
  if (ReadProfileString(path, "vp6_settings", "SESSION", &v)) {
    double d = parse_number(v);
    *session = d != 0 ? d : 600;
  }
}

// ===================================================================== input pin

PinInputZktEncVP6::PinInputZktEncVP6(FilterZktEncVP6* f) : EncoderInputPin(f, false), owner_(f) {
  encoder_log_.open("Vp6Encoder.txt", L"VP6", false);
}

void PinInputZktEncVP6::open_statistics() {
  int32_t kbps = 0;
  owner_->settings_interface()->get_TargetBitRate(&kbps);
  char name[96];
  std::snprintf(name, sizeof name, "Vp6DropStats_%dx%d_%d.txt", owner_->frame_width(), owner_->frame_height(), kbps);
  stats_log_.open(name, L"VP6 Stats", false);
  read_custom_ini(ini_folder_.empty() ? vtl::win::ProgramFolder() : ini_folder_, &log_duration_, &session_);
  stats_log_.print("Video size            =%dx%d", owner_->frame_width(), owner_->frame_height());
  stats_log_.print("Video bit rate(Kbits/s)=%d", kbps);
  stats_log_.print("\n\n");
  stats_log_.print("%8s %10s %8s %8s %8s %8s", "i_frames", "i_Bytes", "o_frames", "o_ Bytes", "dropped", "cpu");
  log_opened_ = true;
}

HRESULT PinInputZktEncVP6::encode(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  (void)sample->GetTime(&start, &stop);
  const LONG length = sample->GetActualDataLength();
  if (length < 1) return S_OK;
  bool earlier = false;
  {
    // The control thread's settings and a new run's reset meet the streaming thread here.
    MutexGuard g(owner_->mutex());
    earlier = start < owner_->last_input_start;
    if (!earlier) {
      owner_->last_input_start = start;
      if (owner_->drop_frame()) return S_OK;
    }
  }
  // A frame earlier than one already coded cannot follow it in the stream: it is lost, and goes
  // on empty so that it is counted among the dropped frames.
  if (earlier) {
    owner_->deliver_lost(start, stop);
    return S_OK;
  }

  ++interval_.frames;
  ++totals_.frames;
  interval_.in_bytes += static_cast<uint32_t>(length);
  totals_.in_bytes += static_cast<uint32_t>(length);
  bool closes_interval = false;
  if (static_cast<double>(start - last_line_time_) * 1e-7 >= log_duration_) {
    closes_interval = true;
    last_line_time_ = start;
  }
  if (!log_opened_) open_statistics();

  ComPtr<IMemInputPin> down;
  ComPtr<IMemAllocator> alloc;
  {
    MutexGuard g(owner_->mutex());
    PinOutputZktEncVP6& out = owner_->out_pin();
    if (!out.is_connected()) return S_OK;
    alloc = ComPtr<IMemAllocator>(out.allocator_in_use());
    down = ComPtr<IMemInputPin>(out.downstream());
    if (!alloc || !down) return VFW_E_NO_ALLOCATOR;
  }
  ComPtr<IMediaSample> out;
  HRESULT hr = alloc->GetBuffer(out.put(), nullptr, nullptr, 0);
  alloc = nullptr;
  if (FAILED(hr) || !out) return FAILED(hr) ? hr : E_FAIL;
  try {
    hr = owner_->Transform(sample, out.get());
  } catch (...) {
    // A fault inside the codec: a fresh codec instance with the same settings gets the
    // frame once more, and its answer counts.
    try {
      owner_->reopen_codec();
      hr = owner_->Transform(sample, out.get());
    } catch (...) {
      encoder_log_.print("Encoder fault on the retried frame");
      hr = E_FAIL;
    }
  }
  (void)out->GetTime(&start, &stop);
  if (FAILED(hr)) return hr;

  // The preview: only when nothing waits for the delivery thread, and never waiting for a
  // free buffer, so a slow renderer costs the encoder nothing but the preview of this frame.
  PinPreviewZktEncVP6& pv = owner_->preview_pin();
  ComPtr<IMemAllocator> palloc;
  {
    MutexGuard g(owner_->mutex());
    palloc = pv.delivery_allocator();
  }
  if (palloc && !pv.has_pending()) {
    if (ComPtr<IMediaSample> ps = pv.take_buffer(palloc.get(), out.get())) {
      if (SUCCEEDED(owner_->TransformPreview(sample, ps.get()))) (void)pv.hand_off(ps);
    }
  }
  palloc = nullptr;

  const LONG produced = out->GetActualDataLength();
  if (produced == 0) {
    ++interval_.dropped;
    ++totals_.dropped;
  } else {
    ++interval_.out_frames;
    ++totals_.out_frames;
  }
  interval_.out_bytes += static_cast<uint32_t>(std::max<LONG>(0, produced));
  totals_.out_bytes += static_cast<uint32_t>(std::max<LONG>(0, produced));
  if (!summary_written_) {
    if (closes_interval) {
      stats_log_.print("%8d %10d %8d %8d %8d %8d", static_cast<int>(interval_.frames),
                       static_cast<int>(interval_.in_bytes), static_cast<int>(interval_.frames - interval_.dropped),
                       static_cast<int>(interval_.out_bytes), static_cast<int>(interval_.dropped), cpu_.sample());
      interval_ = Counters{};
    }
    if (session_ != 0 && static_cast<double>(start) * 1e-7 >= session_) {
      stats_log_.print("\n\n");
      stats_log_.print("AvgInputBitrate(Bytes/Sec)   = %f", totals_.in_bytes / session_);
      stats_log_.print("AvgInputFps(Frames/Sec)      = %f", totals_.frames / session_);
      stats_log_.print("AvgOutputBitrate(Bytes/Sec)  = %f", totals_.out_bytes / session_);
      stats_log_.print("AvgOutputFps(Frames/Sec)     = %f", totals_.out_frames / session_);
      stats_log_.print("TotalFrameDropped            = %d", static_cast<int>(totals_.dropped));
      session_ = 0;
      summary_written_ = true;
    }
  }
  // A frame the codec dropped (the rate too low for the frame rate) goes downstream empty: the
  // multiplexer writes no tag for it and counts it among the dropped frames.
  return down->Receive(out.get());
}

// ===================================================================== output pins

PinOutputZktEncVP6::PinOutputZktEncVP6(FilterZktEncVP6* f) : EncoderOutputPin(f) {}

// A type given without a frame size only narrows the candidates the preview pin tries.
PinPreviewZktEncVP6::PinPreviewZktEncVP6(FilterZktEncVP6* f) : PreviewPin(f, {}) {}

}  // namespace vtl::vp6filter
