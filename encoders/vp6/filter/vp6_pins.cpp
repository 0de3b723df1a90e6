#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "filter/vp6_filter.h"
#include "win/paths.h"
#include "win/text.h"

using kelvocommon::DS::MutexGuard;

namespace vp6enc {

// ===================================================================== custom.ini

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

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
  std::ifstream in(narrow(path), std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      inside = close != std::string::npos && same_text(trim(t.substr(1, close - 1)), section);
      continue;
    }
    if (!inside) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos || !same_text(trim(t.substr(0, eq)), key)) continue;
    std::string v = trim(t.substr(eq + 1));
    if (v.size() > 1024) v.resize(1024);
    *value = v;
    return true;
  }
  return false;
}

void ReadCustomIni(const std::wstring& folder, double* log_duration, double* session) {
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

PinInputZktEncVP6::PinInputZktEncVP6(FilterZktEncVP6* f) : VideoInputPin(f), owner_(f) {
  encoder_log_.open("Vp6Encoder.txt", L"VP6", false);
}

HRESULT PinInputZktEncVP6::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  {
    MutexGuard g(owner_->mutex());
    if (!is_connected() && owner_->stopped() &&
        (owner_->out_pin().is_connected() || owner_->preview_pin().is_connected()))
      return E_UNEXPECTED;
  }
  return VideoInputPin::ReceiveConnection(connector, mt);
}

HRESULT PinInputZktEncVP6::Disconnect() {
  {
    MutexGuard g(owner_->mutex());
    if (!owner_->stopped()) return VFW_E_NOT_STOPPED;
    if (!is_connected()) return S_FALSE;
  }
  // The delivery thread may be handing a sample back to the preview pin's allocator, which
  // takes the filter mutex: it is stopped before the disconnect holds that mutex.
  owner_->preview_pin().stop_delivery_thread();
  return VideoInputPin::Disconnect();
}

HRESULT PinInputZktEncVP6::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  if (*count == 0) return S_FALSE;
  if (!pins) {
    *count = 0;
    return E_POINTER;
  }
  pins[0] = &owner_->out_pin();
  pins[0]->AddRef();
  *count = 1;
  return S_OK;
}

namespace {
template <class Fn>
HRESULT forward_both(FilterZktEncVP6* f, Fn fn) {
  IPin* peer = nullptr;
  IPin* preview = nullptr;
  {
    MutexGuard g(f->mutex());
    if (FAILED(f->out_pin().ConnectedTo(&peer)) || !peer) return VFW_E_NOT_CONNECTED;
    if (FAILED(f->preview_pin().ConnectedTo(&preview))) preview = nullptr;
  }
  HRESULT hr = fn(peer);
  peer->Release();
  if (FAILED(hr)) {
    if (preview) preview->Release();
    return hr;
  }
  if (preview) {
    hr = fn(preview);
    preview->Release();
  }
  return hr;
}
}  // namespace

HRESULT PinInputZktEncVP6::EndOfStream() {
  return forward_both(owner_, [](IPin* p) { return p->EndOfStream(); });
}
HRESULT PinInputZktEncVP6::BeginFlush() {
  return forward_both(owner_, [](IPin* p) { return p->BeginFlush(); });
}
HRESULT PinInputZktEncVP6::EndFlush() {
  return forward_both(owner_, [](IPin* p) { return p->EndFlush(); });
}
HRESULT PinInputZktEncVP6::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return forward_both(owner_, [&](IPin* p) { return p->NewSegment(start, stop, rate); });
}

void PinInputZktEncVP6::open_statistics() {
  int32_t kbps = 0;
  owner_->settings_interface()->get_TargetBitRate(&kbps);
  char name[96];
  std::snprintf(name, sizeof name, "Vp6DropStats_%dx%d_%d.txt", owner_->frame_width(), owner_->frame_height(), kbps);
  stats_log_.open(name, L"VP6 Stats", false);
  ReadCustomIni(ini_folder_.empty() ? win::ProgramFolder() : ini_folder_, &log_duration_, &session_);
  stats_log_.print("Video size            =%dx%d", owner_->frame_width(), owner_->frame_height());
  stats_log_.print("Video bit rate(Kbits/s)=%d", kbps);
  stats_log_.print("\n\n");
  stats_log_.print("%8s %10s %8s %8s %8s %8s", "i_frames", "i_Bytes", "o_frames", "o_ Bytes", "dropped", "cpu");
  log_opened_ = true;
}

HRESULT PinInputZktEncVP6::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  (void)sample->GetTime(&start, &stop);
  const LONG length = sample->GetActualDataLength();
  if (length < 1) return S_OK;
  {
    // The control thread's settings and a new run's reset meet the streaming thread here.
    MutexGuard g(owner_->mutex());
    if (start < owner_->last_input_start) return S_OK;
    owner_->last_input_start = start;
    if (owner_->drop_frame()) return S_OK;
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

  IMemInputPin* down = nullptr;
  IMemAllocator* alloc = nullptr;
  {
    MutexGuard g(owner_->mutex());
    PinOutputZktEncVP6& out = owner_->out_pin();
    if (!out.is_connected()) return S_OK;
    alloc = out.allocator_in_use();
    down = out.downstream();
    if (!alloc || !down) return VFW_E_NO_ALLOCATOR;
    alloc->AddRef();
    down->AddRef();
  }
  IMediaSample* out = nullptr;
  HRESULT hr = alloc->GetBuffer(&out, nullptr, nullptr, 0);
  alloc->Release();
  if (FAILED(hr) || !out) {
    down->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  try {
    hr = owner_->Transform(sample, out);
  } catch (...) {
    // A fault inside the codec: a fresh codec instance with the same settings gets the
    // frame once more, and its answer counts.
    try {
      owner_->reopen_codec();
      hr = owner_->Transform(sample, out);
    } catch (...) {
      encoder_log_.print("Encoder fault on the retried frame");
      hr = E_FAIL;
    }
  }
  (void)out->GetTime(&start, &stop);
  if (FAILED(hr)) {
    out->Release();
    down->Release();
    return hr;
  }

  // The preview: only when nothing waits for the delivery thread, and never waiting for a
  // free buffer, so a slow renderer costs the encoder nothing but the preview of this frame.
  PinPreviewZktEncVP6& pv = owner_->preview_pin();
  IMemAllocator* palloc = nullptr;
  {
    MutexGuard g(owner_->mutex());
    if (pv.is_connected() && pv.downstream() && pv.thread_running() && pv.allocator_in_use()) {
      palloc = pv.allocator_in_use();
      palloc->AddRef();
    }
  }
  if (palloc && !pv.has_pending()) {
    DWORD flags = AM_GBF_NOWAIT;
    if (out->IsDiscontinuity() == S_OK) flags |= AM_GBF_PREVFRAMESKIPPED;
    IMediaSample* ps = nullptr;
    if (SUCCEEDED(palloc->GetBuffer(&ps, nullptr, nullptr, flags)) && ps) {
      if (FAILED(owner_->TransformPreview(sample, ps)) || !pv.hand_off(ps)) ps->Release();
    }
  }
  if (palloc) palloc->Release();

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
  // A frame the codec skipped (rate too low for the frame rate) has no bytes: an empty video
  // tag is no frame a decoder can take, so nothing goes downstream for it.
  hr = produced > 0 ? down->Receive(out) : S_OK;
  out->Release();
  down->Release();
  return hr;
}

// ===================================================================== output pin

PinOutputZktEncVP6::PinOutputZktEncVP6(FilterZktEncVP6* f) : VideoOutputPin(f), owner_(f) {}

bool PinOutputZktEncVP6::pair_ok(const AM_MEDIA_TYPE* mt) {
  if (!mt || !mt->pbFormat || mt->cbFormat == 0) return false;
  PinInputZktEncVP6& in = owner_->in_pin();
  if (!in.is_connected() || in.QueryAccept(&in.connection_type()) != S_OK) return false;
  if (!check_media_type(mt)) return false;
  return video_width(mt) == video_width(&in.connection_type()) &&
         std::abs(video_height(mt)) == std::abs(video_height(&in.connection_type()));
}

HRESULT PinOutputZktEncVP6::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!check_media_type(mt)) return S_FALSE;
  if (!owner_->in_pin().is_connected()) return S_OK;
  return pair_ok(mt) ? S_OK : S_FALSE;
}

HRESULT PinOutputZktEncVP6::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  if (*count == 0) return S_FALSE;
  if (!pins) {
    *count = 0;
    return E_POINTER;
  }
  pins[0] = &owner_->in_pin();
  pins[0]->AddRef();
  *count = 1;
  return S_OK;
}

HRESULT PinOutputZktEncVP6::finish_connect(IPin* receive_pin, IMemInputPin* mem, const AM_MEDIA_TYPE* mt,
                                           LONG min_buffers, LONG min_bytes) {
  HRESULT hr = receive_pin->ReceiveConnection(this, mt);
  if (FAILED(hr)) return hr;
  complete_connection(receive_pin, mem, mt);
  if (IMemAllocator* a = allocator_in_use()) {
    ALLOCATOR_PROPERTIES p{};
    if (SUCCEEDED(a->GetProperties(&p)) && (p.cBuffers < min_buffers || p.cbBuffer < min_bytes)) {
      p.cBuffers = std::max(p.cBuffers, min_buffers);
      p.cbBuffer = std::max(p.cbBuffer, min_bytes);
      if (p.cbAlign < 1) p.cbAlign = 1;
      ALLOCATOR_PROPERTIES actual{};
      (void)a->SetProperties(&p, &actual);
      (void)mem->NotifyAllocator(a, FALSE);
    }
  }
  return S_OK;
}

HRESULT PinOutputZktEncVP6::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  MutexGuard g(owner_->mutex());
  if (is_connected()) return VFW_E_ALREADY_CONNECTED;
  if (!owner_->stopped()) return VFW_E_NOT_STOPPED;
  if (!owner_->in_pin().is_connected()) return E_UNEXPECTED;
  IMemInputPin* mem = nullptr;
  HRESULT hr = receive_pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem));
  if (FAILED(hr)) return hr;
  if (!mem) return E_NOINTERFACE;
  MediaType proposal;
  if (mt) {
    if (!pair_ok(mt)) {
      mem->Release();
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    proposal = *mt;
  } else {
    owner_->output_proposal(&proposal);
  }
  // Buffers sized for what the codec may write into one, not for the nominal image size.
  hr = finish_connect(receive_pin, mem, &proposal, 2, owner_->output_buffer_size());
  mem->Release();
  return FAILED(hr) ? hr : S_OK;
}

IMediaSeeking* PinOutputZktEncVP6::upstream_seeking() { return owner_->in_pin().upstream_seeking(); }

// ===================================================================== preview pin

PinPreviewZktEncVP6::PinPreviewZktEncVP6(FilterZktEncVP6* f) : PinOutputZktEncVP6(f) { id_ = L"Preview"; }

PinPreviewZktEncVP6::~PinPreviewZktEncVP6() { stop_delivery_thread(); }

HRESULT PinPreviewZktEncVP6::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IKsPropertySet) {
    *ppv = static_cast<IKsPropertySet*>(this);
    AddRef();
    return S_OK;
  }
  return PinOutputZktEncVP6::QueryInterface(riid, ppv);
}

HRESULT PinPreviewZktEncVP6::Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) {
  if (set != AMPROPSETID_Pin) return static_cast<HRESULT>(0x80070492);
  if (id != AMPROPERTY_PIN_CATEGORY) return static_cast<HRESULT>(0x80070490);
  if (!data) return E_POINTER;
  if (size < sizeof(GUID)) return E_UNEXPECTED;
  std::memcpy(data, &PIN_CATEGORY_PREVIEW, sizeof(GUID));
  if (returned) *returned = sizeof(GUID);
  return S_OK;
}

HRESULT PinPreviewZktEncVP6::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  if (set != AMPROPSETID_Pin) return static_cast<HRESULT>(0x80070492);
  if (id != AMPROPERTY_PIN_CATEGORY) return static_cast<HRESULT>(0x80070490);
  if (!support) return E_POINTER;
  *support = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

HRESULT PinPreviewZktEncVP6::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  MutexGuard g(owner_->mutex());
  if (is_connected()) return VFW_E_ALREADY_CONNECTED;
  if (!owner_->stopped()) return VFW_E_NOT_STOPPED;
  if (!owner_->in_pin().is_connected()) return E_UNEXPECTED;
  IMemInputPin* mem = nullptr;
  HRESULT hr = receive_pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem));
  if (FAILED(hr)) return hr;
  if (!mem) return E_NOINTERFACE;
  if (mt && !is_partially_specified(mt)) {
    hr = pair_ok(mt) ? finish_connect(receive_pin, mem, mt, 3, 0) : VFW_E_TYPE_NOT_ACCEPTED;
  } else {
    // The receiver's own types first, then ours; a partial type filters both.
    hr = VFW_E_NO_ACCEPTABLE_TYPES;
    std::vector<MediaType> candidates;
    IEnumMediaTypes* e = nullptr;
    if (SUCCEEDED(receive_pin->EnumMediaTypes(&e)) && e) {
      AM_MEDIA_TYPE* t = nullptr;
      ULONG got = 0;
      while (e->Next(1, &t, &got) == S_OK && got == 1 && t) {
        candidates.emplace_back(*t);
        destroy_media_type(&t);
      }
      e->Release();
    }
    for (const MediaType& t : media_types()) candidates.push_back(t);
    for (const MediaType& t : candidates) {
      if (mt) {
        MediaType pattern(*mt);
        if (!pattern.matches_partial(t)) continue;
      }
      if (!pair_ok(&t)) continue;
      if (SUCCEEDED(finish_connect(receive_pin, mem, &t, 3, 0))) {
        hr = S_OK;
        break;
      }
    }
  }
  mem->Release();
  if (FAILED(hr)) return hr;
  owner_->rebuild_preview_types();
  start_delivery_thread();
  return S_OK;
}

HRESULT PinPreviewZktEncVP6::Disconnect() {
  {
    MutexGuard g(owner_->mutex());
    if (!owner_->stopped()) return VFW_E_NOT_STOPPED;
  }
  // Joined without the filter mutex: handing a sample back to this pin's allocator takes it.
  stop_delivery_thread();
  MutexGuard g(owner_->mutex());
  HRESULT hr = VideoOutputPin::Disconnect();
  owner_->rebuild_preview_types();
  return hr;
}

bool PinPreviewZktEncVP6::thread_running() {
  std::lock_guard<std::mutex> l(m_);
  return running_;
}

bool PinPreviewZktEncVP6::has_pending() {
  std::lock_guard<std::mutex> l(m_);
  return pending_ != nullptr;
}

bool PinPreviewZktEncVP6::hand_off(IMediaSample* s) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (pending_ || !running_) return false;
    pending_ = s;
    deliver_ = true;
  }
  cv_.notify_all();
  return true;
}

void PinPreviewZktEncVP6::start_delivery_thread() {
  std::lock_guard<std::mutex> l(m_);
  if (running_ || !downstream()) return;
  receiver_ = downstream();
  receiver_->AddRef();
  quit_ = false;
  deliver_ = false;
  running_ = true;
  try {
    thread_ = std::thread([this] { delivery_thread(); });
  } catch (...) {
    // Without a thread the pin simply delivers no preview.
    running_ = false;
    receiver_->Release();
    receiver_ = nullptr;
  }
}

void PinPreviewZktEncVP6::stop_delivery_thread() {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!running_) return;
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  IMediaSample* left = nullptr;
  IMemInputPin* receiver = nullptr;
  {
    std::lock_guard<std::mutex> l(m_);
    running_ = false;
    left = pending_;
    pending_ = nullptr;
    receiver = receiver_;
    receiver_ = nullptr;
  }
  // A picture still waiting is given back rather than delivered after the stop.
  if (left) left->Release();
  if (receiver) receiver->Release();
}

void PinPreviewZktEncVP6::delivery_thread() {
  IMemInputPin* receiver = nullptr;
  {
    std::lock_guard<std::mutex> l(m_);
    receiver = receiver_;
  }
  for (;;) {
    IMediaSample* s = nullptr;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [&] { return quit_ || deliver_; });
      if (quit_) return;
      deliver_ = false;
      s = pending_;
      pending_ = nullptr;
    }
    if (s) {
      (void)receiver->Receive(s);
      s->Release();
    }
  }
}

}  // namespace vp6enc
