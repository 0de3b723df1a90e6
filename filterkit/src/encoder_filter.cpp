/*
 * Connects one video input to a coded output and a preview output, and moves samples between them.
 * The input pin gives each sample to the input queue, and the encoding step runs either behind
 * that queue or on the delivering thread. Preview pictures pass through a one-place slot to a
 * thread of their own, so a slow preview does not hold up encoding. Both outputs need a connected
 * input and must match its picture size, and they are disconnected when it goes. The filter mutex
 * guards connections and state, while the preview slot has its own lock; the preview thread must
 * be joined without the filter mutex.
 */
#include "filterkit/encoder_filter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace vtl::filterkit {

namespace {
// A string of nothing but white space makes both ends meet and gives an empty result. The unsigned
// char casts matter because isspace() is undefined for negative values.
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

bool SameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Returns false only if the file cannot be opened; a section that is absent still gives true, with
// no call to take. Sections repeated under one name are all read, until take returns false.
// Comments count only at the start of a line, so "Rate = 25 ; x" yields the key "Rate" and the
// value "25 ; x".
bool ReadIniSection(const std::string& path, const std::string& section,
                    const std::function<bool(const std::string& key, const std::string& value)>& take) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      // A header without a closing bracket also ends the current section, so the keys after it are
      // ignored.
      inside = close != std::string::npos && SameTextNoCase(trimmed(t.substr(1, close - 1)), section);
      continue;
    }
    // The first equals sign splits the line, so a value may contain more of them.
    const size_t eq = t.find('=');
    if (!inside || eq == std::string::npos) continue;
    if (!take(trimmed(t.substr(0, eq)), trimmed(t.substr(eq + 1)))) break;
  }
  return true;
}

// Sizes are nominal, at 12 bits a pixel: 640 x 480 gives 640 * 480 * 3 / 2 = 460800 bytes. The
// product is formed in 64 bits to avoid overflow on the way, and the height's sign, which only
// tells the row order, is dropped.
MediaType coded_video_type(const GUID& sub, LONG width, LONG height, REFERENCE_TIME avg) {
  MediaType t(sub, width, height, avg);
  if (BITMAPINFOHEADER* b = bitmap_info_header(&t)) {
    b->biBitCount = 12;
    b->biSizeImage = static_cast<DWORD>(static_cast<int64_t>(width) * std::abs(height) * 3 / 2);
    t.lSampleSize = b->biSizeImage;
  }
  t.bFixedSizeSamples = FALSE;
  t.bTemporalCompression = TRUE;
  return t;
}

// ===================================================================== input pin

EncoderInputPin::EncoderInputPin(EncoderFilter* f, bool forward_under_mutex)
    : PinInput<VideoFilter>(f), encoder_(f), forward_under_mutex_(forward_under_mutex) {}

HRESULT EncoderInputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  {
    MutexGuard g(encoder_->mutex());
    // An output's type was checked against the size of the input it was connected with, so a new
    // input is refused while either output is still connected.
    if (!is_connected() && encoder_->stopped() &&
        (encoder_->out_pin().is_connected() || encoder_->preview_pin().is_connected()))
      return E_UNEXPECTED;
  }
  return PinInput<VideoFilter>::ReceiveConnection(connector, mt);
}

HRESULT EncoderInputPin::Disconnect() {
  {
    MutexGuard g(encoder_->mutex());
    // Both early returns come before the thread is stopped, so a refused call leaves the preview
    // working.
    if (!encoder_->stopped()) return VFW_E_NOT_STOPPED;
    if (!is_connected()) return S_FALSE;
  }
  // The delivery thread may be handing a sample back to the preview pin's allocator, which
  // takes the filter mutex: it is stopped before the disconnect holds that mutex.
  encoder_->preview_pin().stop_delivery_thread();
  return PinInput<VideoFilter>::Disconnect();
}

HRESULT EncoderInputPin::QueryInternalConnections(IPin** pins, ULONG* count) {
  return vtl::dshow::AnswerOnePin(&encoder_->out_pin(), pins, count);
}

// Makes the same call on the output's peer and then, if that succeeded, on the preview's peer. An
// unconnected output is an error, an unconnected preview is not. The peers are held by reference,
// so they stay alive during calls made without the mutex.
HRESULT EncoderInputPin::pass_downstream(const std::function<HRESULT(IPin*)>& call) {
  std::optional<MutexGuard> held;
  ComPtr<IPin> peer;
  ComPtr<IPin> preview;
  {
    MutexGuard g(encoder_->mutex());
    if (FAILED(encoder_->out_pin().ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
    if (FAILED(encoder_->preview_pin().ConnectedTo(preview.put()))) preview = nullptr;
    // Locks a second time while g still holds the mutex, so there is no gap when g is released. It
    // relies on the mutex being re-entrant.
    if (forward_under_mutex_) held.emplace(encoder_->mutex());
  }
  HRESULT hr = call(peer.get());
  if (SUCCEEDED(hr) && preview) hr = call(preview.get());
  return hr;
}

HRESULT EncoderInputPin::Receive(IMediaSample* sample) {
  // encode() goes along as the direct route for when no queue is running.
  return encoder_->input_queue().receive(sample, [this](IMediaSample* s) { return encode(s); });
}

HRESULT EncoderInputPin::EndOfStream() {
  // Samples still queued must be encoded before the encoder is told that the stream ends, and both
  // must happen before the end is passed on; otherwise the last pictures would arrive after it.
  encoder_->input_queue().drain();
  encoder_->before_end_of_stream();
  return PinInput<VideoFilter>::EndOfStream();
}

HRESULT EncoderInputPin::BeginFlush() {
  // Unlike the end of a stream, a flush throws waiting samples away, and does so before the flush
  // travels on.
  encoder_->input_queue().discard();
  return PinInput<VideoFilter>::BeginFlush();
}

// ===================================================================== output pin

EncoderOutputPin::EncoderOutputPin(EncoderFilter* f, const wchar_t* id) : PinOutput<VideoFilter>(f, id), encoder_(f) {}

// Tells whether a type can go with the current input, which must be connected and still accept its
// own type. Heights are compared without sign, so 640 x 480 matches 640 x -480.
bool EncoderOutputPin::pair_ok(const AM_MEDIA_TYPE* mt) {
  if (!mt || !mt->pbFormat || mt->cbFormat == 0) return false;
  EncoderInputPin& in = encoder_->in_pin();
  if (!in.is_connected() || in.QueryAccept(&in.connection_type()) != S_OK) return false;
  if (!check_media_type(mt)) return false;
  return video_width(mt) == video_width(&in.connection_type()) &&
         std::abs(video_height(mt)) == std::abs(video_height(&in.connection_type()));
}

HRESULT EncoderOutputPin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!check_media_type(mt)) return S_FALSE;
  // With no input there is no size to compare, so the pin's own check decides alone. Connecting
  // still fails then, since begin_connect() insists on an input.
  if (!encoder_->in_pin().is_connected()) return S_OK;
  return pair_ok(mt) ? S_OK : S_FALSE;
}

HRESULT EncoderOutputPin::QueryInternalConnections(IPin** pins, ULONG* count) {
  return vtl::dshow::AnswerOnePin(&encoder_->in_pin(), pins, count);
}

// Runs the checks shared by both Connect() methods, which call it with the filter mutex held. On
// success the caller owns the reference left in *mem.
HRESULT EncoderOutputPin::begin_connect(IPin* receive_pin, IMemInputPin** mem) {
  *mem = nullptr;
  if (is_connected()) return VFW_E_ALREADY_CONNECTED;
  if (!encoder_->stopped()) return VFW_E_NOT_STOPPED;
  if (!encoder_->in_pin().is_connected()) return E_UNEXPECTED;
  HRESULT hr = receive_pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(mem));
  if (FAILED(hr)) return hr;
  return *mem ? S_OK : E_NOINTERFACE;
}

// Nothing is recorded until the receiver has accepted the type, so after a refusal the preview pin
// can go on to its next candidate.
HRESULT EncoderOutputPin::finish_connect(IPin* receive_pin, IMemInputPin* mem, const AM_MEDIA_TYPE* mt,
                                         LONG min_buffers, LONG min_bytes) {
  HRESULT hr = receive_pin->ReceiveConnection(this, mt);
  if (FAILED(hr)) return hr;
  complete_connection(receive_pin, mem, mt);
  // The template asks for one buffer of the image size; an encoder keeps samples while it
  // works and may write more than the nominal image into one.
  if (IMemAllocator* a = allocator_in_use()) {
    ALLOCATOR_PROPERTIES p{};
    // Values are only ever raised: one buffer of 460800 bytes with minimums of 3 and 0 becomes
    // three buffers of the same size. The results are ignored, so the connection stands even if
    // the allocator refuses.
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

HRESULT EncoderOutputPin::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  MutexGuard g(encoder_->mutex());
  ComPtr<IMemInputPin> mem;
  HRESULT hr = begin_connect(receive_pin, mem.put());
  if (FAILED(hr)) return hr;
  MediaType proposal;
  // A type given by the caller is used or refused as it is; the encoder's own proposal serves only
  // when none is given.
  if (mt) {
    if (!pair_ok(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
    proposal = *mt;
  } else {
    encoder_->output_proposal(&proposal);
  }
  hr = finish_connect(receive_pin, mem.get(), &proposal, 2, encoder_->output_buffer_size());
  return FAILED(hr) ? hr : S_OK;
}

IMediaSeeking* EncoderOutputPin::upstream_seeking() { return encoder_->in_pin().upstream_seeking(); }

// ===================================================================== preview pin

PreviewPin::PreviewPin(EncoderFilter* f, PreviewRules rules) : EncoderOutputPin(f, L"Preview"), rules_(rules) {}

// Destroying a std::thread that is still joinable ends the program, so the thread has to be joined
// first.
PreviewPin::~PreviewPin() { stop_delivery_thread(); }

HRESULT PreviewPin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IKsPropertySet) {
    *ppv = static_cast<IKsPropertySet*>(this);
    AddRef();
    return S_OK;
  }
  return EncoderOutputPin::QueryInterface(riid, ppv);
}

HRESULT PreviewPin::Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) {
  if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  // The two rule sets differ in how they treat a missing or short buffer. With the size query
  // allowed, null data and size 0 succeed and report the 16 bytes of a GUID.
  if (rules_.category_size_query) {
    if (!data && size == 0) {
      if (returned) *returned = sizeof(GUID);
      return S_OK;
    }
    if (!data || size < sizeof(GUID)) return E_INVALIDARG;
  } else {
    if (!data) return E_POINTER;
    if (size < sizeof(GUID)) return E_UNEXPECTED;
  }
  std::memcpy(data, &PIN_CATEGORY_PREVIEW, sizeof(GUID));
  if (returned) *returned = sizeof(GUID);
  return S_OK;
}

HRESULT PreviewPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  if (!support) return rules_.null_support_fails ? E_POINTER : S_OK;
  *support = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

// Types take their size and frame time from the input, so the list has to be rebuilt whenever that
// connection changes. Without an input, types with no size are offered.
void PreviewPin::rebuild_types() {
  MediaTypeList list;
  EncoderInputPin& in = encoder_->in_pin();
  for (const GUID* sub : encoder_->preview_subtypes()) {
    if (in.is_connected()) {
      const AM_MEDIA_TYPE& t = in.connection_type();
      list.emplace_back(*sub, video_width(&t), std::abs(video_height(&t)), avg_time_per_frame(&t));
    } else {
      list.push_back(encoder_->unsized_type(*sub));
    }
  }
  set_media_types(std::move(list));
}

HRESULT PreviewPin::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  MutexGuard g(encoder_->mutex());
  ComPtr<IMemInputPin> mem;
  HRESULT hr = begin_connect(receive_pin, mem.put());
  if (FAILED(hr)) return hr;
  if (mt && !(rules_.partial_type_filters && is_partially_specified(mt))) {
    // A complete type gets one attempt and no fallback. Three buffers let one picture be with the
    // receiver, one wait in the slot and one be filled.
    hr = pair_ok(mt) ? finish_connect(receive_pin, mem.get(), mt, 3, 0) : VFW_E_TYPE_NOT_ACCEPTED;
  } else {
    // The receiver's own types first, then ours; a partial type filters both.
    hr = VFW_E_NO_ACCEPTABLE_TYPES;
    std::vector<MediaType> candidates;
    ComPtr<IEnumMediaTypes> e;
    if (SUCCEEDED(receive_pin->EnumMediaTypes(e.put())) && e) {
      AM_MEDIA_TYPE* t = nullptr;
      ULONG got = 0;
      while (e->Next(1, &t, &got) == S_OK && got == 1 && t) {
        candidates.emplace_back(*t);
        // The enumerator allocates each type for its caller, so it is freed here once the
        // candidate list has its entry.
        destroy_media_type(&t);
      }
    }
    for (const MediaType& t : media_types()) candidates.push_back(t);
    for (const MediaType& t : candidates) {
      if (mt) {
        MediaType pattern(*mt);
        if (!pattern.matches_partial(t)) continue;
      }
      // Types that do not fit the input are dropped before the receiver is troubled with them; a
      // refusal by the receiver just moves on to the next one.
      if (!pair_ok(&t)) continue;
      if (SUCCEEDED(finish_connect(receive_pin, mem.get(), &t, 3, 0))) {
        hr = S_OK;
        break;
      }
    }
  }
  if (FAILED(hr)) return hr;
  rebuild_types();
  start_delivery_thread();
  return S_OK;
}

HRESULT PreviewPin::Disconnect() {
  {
    MutexGuard g(encoder_->mutex());
    // Checked before the thread is stopped, so a refused disconnect leaves the preview running.
    if (!encoder_->stopped()) return VFW_E_NOT_STOPPED;
  }
  // Joined without the filter mutex: handing a sample back to this pin's allocator takes it.
  stop_delivery_thread();
  MutexGuard g(encoder_->mutex());
  HRESULT hr = PinOutput<VideoFilter>::Disconnect();
  rebuild_types();
  return hr;
}

bool PreviewPin::thread_running() {
  std::lock_guard<std::mutex> l(m_);
  return running_;
}

bool PreviewPin::has_pending() {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<bool>(pending_);
}

// A null result means that no preview can be delivered at present.
ComPtr<IMemAllocator> PreviewPin::delivery_allocator() {
  if (!is_connected() || discards() || !downstream() || !thread_running()) return nullptr;
  return ComPtr<IMemAllocator>(allocator_in_use());
}

ComPtr<IMediaSample> PreviewPin::take_buffer(IMemAllocator* a, IMediaSample* coded) {
  // Without waiting, GetBuffer() fails at once when all buffers are in use, so the picture is
  // skipped instead of stalling the encoder.
  DWORD flags = AM_GBF_NOWAIT;
  if (coded->IsDiscontinuity() == S_OK) flags |= AM_GBF_PREVFRAMESKIPPED;
  ComPtr<IMediaSample> s;
  if (FAILED(a->GetBuffer(s.put(), nullptr, nullptr, flags))) return nullptr;
  return s;
}

// The slot holds one picture. If it is taken, or no thread runs, the result is false and the
// sample stays with the caller, so the older picture wins. On success the sample has been moved
// out of s.
bool PreviewPin::hand_off(ComPtr<IMediaSample>& s) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (pending_ || !running_) return false;
    pending_ = std::move(s);
    deliver_ = true;
  }
  cv_.notify_all();
  return true;
}

void PreviewPin::start_delivery_thread() {
  // Held until the thread object is stored. The new thread locks m_ first as well, so it sees the
  // receiver set below.
  std::lock_guard<std::mutex> l(m_);
  if (running_ || !downstream()) return;
  receiver_ = ComPtr<IMemInputPin>(downstream());
  quit_ = false;
  deliver_ = false;
  running_ = true;
  try {
    thread_ = std::thread([this] { delivery_thread(); });
  } catch (...) {
    // Without a thread the pin simply delivers no preview.
    running_ = false;
    receiver_ = nullptr;
  }
}

// Does nothing if no thread runs. It must not be called from the delivery thread, which cannot
// join itself.
void PreviewPin::stop_delivery_thread() {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!running_) return;
    quit_ = true;
  }
  cv_.notify_all();
  // Joined without m_, which the thread needs in order to wake and see quit_. Since running_ stays
  // true until afterwards, a picture may still enter the slot meanwhile; it is collected below.
  if (thread_.joinable()) thread_.join();
  ComPtr<IMediaSample> left;
  ComPtr<IMemInputPin> receiver;
  {
    std::lock_guard<std::mutex> l(m_);
    running_ = false;
    left = std::move(pending_);
    receiver = std::move(receiver_);
  }
  // A picture still waiting is given back (outside the lock) rather than delivered after
  // the stop.
  left = nullptr;
}

void PreviewPin::delivery_thread() {
  IMemInputPin* receiver = nullptr;  // the pin's reference outlives the thread
  {
    std::lock_guard<std::mutex> l(m_);
    receiver = receiver_.get();
  }
  for (;;) {
    ComPtr<IMediaSample> s;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [&] { return quit_ || deliver_; });
      // Tested before the slot, so a stop takes precedence over a waiting picture.
      if (quit_) return;
      deliver_ = false;
      s = std::move(pending_);
    }
    // m_ is free during this call, so hand_off() can fill the slot again while the receiver is
    // busy.
    if (s) (void)receiver->Receive(s.get());
  }
}

// ===================================================================== filter

void EncoderFilter::init_encoder_pins() {
  in_pin().build_media_types();
  out_pin().update_media_types(true);
  preview_pin().rebuild_types();
}

BasePin* EncoderFilter::get_pin(int32_t index) {
  switch (index) {
    case 0: return &in_pin();
    case 1: return &out_pin();
    case 2: return &preview_pin();
    default: return nullptr;
  }
}

void EncoderFilter::input_types(MediaTypeList* out) {
  for (const GUID* sub : input_subtypes()) out->push_back(unsized_type(*sub));
}

void EncoderFilter::output_types(bool, MediaTypeList* out) {
  // Once connected, the output offers only the type that was agreed.
  if (out_pin().is_connected()) {
    out->push_back(out_pin().connection_type());
    return;
  }
  coded_types(out);
}

bool EncoderFilter::check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) {
  return in && out && video_width(in) == video_width(out) && std::abs(video_height(in)) == std::abs(video_height(out));
}

void EncoderFilter::on_input_connected() {
  out_pin().update_media_types(false);
  preview_pin().rebuild_types();
}

// Takes both outputs down with the input, because their types were matched to its size. Each end
// is disconnected separately, as disconnecting one pin does not inform its peer, and the type
// lists are renewed last.
void EncoderFilter::on_input_disconnected() {
  for (EncoderOutputPin* p : {&out_pin(), static_cast<EncoderOutputPin*>(&preview_pin())}) {
    ComPtr<IPin> peer;
    if (SUCCEEDED(p->ConnectedTo(peer.put())) && peer) {
      if (graph()) {
        (void)graph()->Disconnect(peer.get());
        (void)graph()->Disconnect(p);
      } else {
        (void)peer->Disconnect();
        (void)p->Disconnect();
      }
    }
  }
  out_pin().update_media_types(false);
  preview_pin().rebuild_types();
}

HRESULT EncoderFilter::start_streaming() {
  // An allocator hands out samples only once it is committed.
  if (IMemAllocator* a = out_pin().allocator_in_use()) (void)a->Commit();
  if (preview_pin().is_connected())
    if (IMemAllocator* a = preview_pin().allocator_in_use()) (void)a->Commit();
  return S_OK;
}

HRESULT EncoderFilter::stop_streaming() {
  // The encoder finishes while the allocators are still committed; decommitting makes further
  // buffer requests fail.
  end_streaming();
  if (out_pin().is_connected())
    if (IMemAllocator* a = out_pin().allocator_in_use()) (void)a->Decommit();
  if (preview_pin().is_connected())
    if (IMemAllocator* a = preview_pin().allocator_in_use()) (void)a->Decommit();
  return S_OK;
}

HRESULT EncoderFilter::Pause() {
  MutexGuard g(mutex());
  // Streaming begins only on leaving the stopped state, so a pause from running does not begin it
  // again. If it fails, the base class is not called.
  if (stopped()) {
    HRESULT hr = begin_streaming(0);
    if (FAILED(hr)) return hr;
  }
  return VideoFilter::Pause();
}

HRESULT EncoderFilter::Run(REFERENCE_TIME start) {
  MutexGuard g(mutex());
  if (stopped()) {
    HRESULT hr = begin_streaming(start);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = VideoFilter::Run(start);
  if (FAILED(hr) || !in_pin().is_connected()) return hr;
  const AM_MEDIA_TYPE& in = in_pin().connection_type();
  // The larger of the two declared sizes is used, since either may be too small: 1 and 460800 give
  // 460800.
  LONG bytes = static_cast<LONG>(in.lSampleSize);
  if (const BITMAPINFOHEADER* b = bitmap_info_header(&in)) bytes = std::max(bytes, static_cast<LONG>(b->biSizeImage));
  // Without a queue of its own (none asked for, or no memory for it) the encoder works on
  // the delivering thread, as before. The encoders only read their input, so the queue may
  // keep the upstream's samples instead of copying whole frames.
  (void)queue_.start(
      bytes, avg_time_per_frame(&in), [this](IMediaSample* s) { return in_pin().encode(s); },
      [this](REFERENCE_TIME t0, REFERENCE_TIME t1) { deliver_lost(t0, t1); }, in_pin().allocator_in_use());
  return hr;
}

HRESULT EncoderFilter::Stop() {
  // Done without the filter mutex, because deliver_lost() locks it and could otherwise block
  // against this stop.
  queue_.stop();
  return VideoFilter::Stop();
}

HRESULT EncoderFilter::nondelegating_query_interface(REFIID riid, void** ppv) {
  if (riid == IID_IEncoderQueue) {
    if (!ppv) return E_POINTER;
    queue_part_.AddRef();
    *ppv = &queue_part_;
    return S_OK;
  }
  return VideoFilter::nondelegating_query_interface(riid, ppv);
}

// Passes a lost time span downstream as an empty sample. The mutex covers only the taking of
// references, which keep both objects alive, so a slow receiver does not hold up the filter.
void EncoderFilter::deliver_lost(REFERENCE_TIME start, REFERENCE_TIME stop) {
  ComPtr<IMemAllocator> alloc;
  ComPtr<IMemInputPin> down;
  {
    MutexGuard g(mutex());
    if (!out_pin().is_connected()) return;
    alloc = ComPtr<IMemAllocator>(out_pin().allocator_in_use());
    down = ComPtr<IMemInputPin>(out_pin().downstream());
  }
  DeliverEmptySample(alloc.get(), down.get(), start, stop);
}

}  // namespace vtl::filterkit
