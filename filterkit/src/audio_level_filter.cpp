/*
 * Implements a DirectShow filter that takes PCM audio on one input pin and delivers a level meter
 * picture for each channel on an output pin of its own. Connecting the input creates the channel
 * pins, and disconnecting it drops them. While streaming, Receive() lets through at most about one
 * sample per second of stream time, meter() stores a level in each connected pin, and that pin's
 * worker thread draws and delivers the picture. The filter lock covers pins, connections and
 * settings; the streaming lock keeps metering apart from starting and stopping the workers.
 * Settings are kept by channel number in the filter, so they outlive the pins, which work from
 * copies.
 */
#include "filterkit/audio_level_filter.h"

#include "dshow/pin_info.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace vtl::filterkit {

namespace {

// These codes count as an ordinary refusal of one media type. Connect() tries the next candidate
// after them and does not report them as the reason for failing.
bool benign_failure(HRESULT hr) { return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED; }

}  // namespace

// ===================================================================== PinAudioLevel

PinAudioLevel::PinAudioLevel(FilterAudioLevel* filter, const std::wstring& id, PIN_DIRECTION dir)
    : KitPin(filter, id, dir), filter_(filter) {}

// ===================================================================== input pin

PinInputAudioLevel::PinInputAudioLevel(FilterAudioLevel* filter) : KitInputPin(filter, L"Input", PINDIR_INPUT) {
  build_media_types();
}

PinInputAudioLevel::~PinInputAudioLevel() = default;

// Once connected, the pin offers just the agreed type. Before that it offers a general PCM entry,
// and the real format arrives with the connection.
void PinInputAudioLevel::build_media_types() {
  MediaTypeList list;
  if (connected_) {
    list.push_back(mt_);
  } else {
    list.emplace_back(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, static_cast<ULONG>(sizeof(WAVEFORMATEX)),
                      true);
  }
  set_media_types(std::move(list));
}

bool PinInputAudioLevel::check_media_type(const AM_MEDIA_TYPE* c) {
  // The channel count and sample size come from the format block, so one must be there.
  return c && wave_format(c) && PinAudioLevel::check_media_type(c);
}

HRESULT PinInputAudioLevel::accept_connection(IPin*, const AM_MEDIA_TYPE* mt) {
  // Channel pins still present belong to an earlier connection, and their number came from its
  // format, so a new one is refused until they are dropped.
  if (filter_->channel_count() > 0) return E_UNEXPECTED;
  if (!check_media_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  std::lock_guard<std::mutex> t(type_m_);
  mt_ = *mt;
  return S_OK;
}

HRESULT PinInputAudioLevel::connection_made(IPin* connector) {
  // The upstream pin's seeking interface is kept for the channel pins, which reach it through
  // upstream_seeking(). A peer without one is still accepted.
  if (FAILED(connector->QueryInterface(IID_IMediaSeeking, seeking_.put_void()))) seeking_ = nullptr;
  build_media_types();
  // The pins are counted from the stored connection type, so accept_connection() must have saved
  // it before this runs.
  return filter_->build_channel_pins();
}

void PinInputAudioLevel::connection_undone() {
  seeking_ = nullptr;
  reset_connection_type();
  build_media_types();
}

void PinInputAudioLevel::disconnected() {
  connection_undone();
  // The channel pins depend on the audio format that has just gone, so they go with it. Clearing
  // last_metered_ below lets the next connection meter its first sample.
  filter_->drop_channel_pins();
  last_metered_.store(kUnset);
  set_allocator_in_use(nullptr);
}

// In DirectShow, E_NOTIMPL here means that every input pin is linked to every output pin, which
// fits a single input feeding all channels.
HRESULT PinInputAudioLevel::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT PinInputAudioLevel::pass_downstream(const std::function<HRESULT(IPin*)>& call) {
  if (!is_connected()) return VFW_E_NOT_CONNECTED;
  // Held across the calls so that the channel pins cannot be dropped while the loop uses them.
  // Unconnected pins are passed over, and with no peer at all the result is S_OK.
  MutexGuard g(filter_->lock());
  HRESULT hr = S_OK;
  for (int32_t i = 0; i < filter_->channel_count(); ++i) {
    ComPtr<IPin> peer;
    if (FAILED(filter_->channel_pin(i)->ConnectedTo(peer.put())) || !peer) continue;
    hr = call(peer.get());
  }
  return hr;
}

void PinInputAudioLevel::adopt_allocator(IMemAllocator* allocator) {
  MutexGuard g(filter_->lock());
  set_allocator_in_use(allocator);
}

HRESULT PinInputAudioLevel::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  // Without a time stamp neither the throttle nor the image's times mean anything: such a
  // sample is accepted and not metered.
  if (FAILED(sample->GetTime(&start, &stop))) return S_OK;
  const int64_t last = last_metered_.load();
  // Times are in units of 100 ns. After a sample metered at 20,000,000 (2.0 s), one at 29,000,000
  // is 0.9 s later and is accepted without metering, while one at 30,000,000 passes. Subtracting
  // as doubles avoids integer overflow.
  if (last != kUnset && (static_cast<double>(start) - static_cast<double>(last)) * 1e-7 < 1.0) return S_OK;
  last_metered_.store(start);
  if (filter_->stopped()) return VFW_E_WRONG_STATE;
  // Metering holds this lock so that start_streaming() and stop_streaming() cannot change the
  // workers underneath it.
  OS::ScopedLock l(filter_->streaming_lock());
  return filter_->meter(sample);
}

HRESULT PinInputAudioLevel::ReceiveCanBlock() {
  if (!is_connected()) return VFW_E_NOT_CONNECTED;
  MutexGuard g(filter_->lock());
  if (filter_->channel_count() == 0) return S_OK;
  for (int32_t i = 0; i < filter_->channel_count(); ++i) {
    IMemInputPin* down = filter_->channel_pin(i)->downstream();
    if (!down) continue;
    HRESULT hr = down->ReceiveCanBlock();
    // The first connected peer that does not promise to return at once settles the answer.
    // S_FALSE, meaning no blocking, needs the agreement of every connected peer.
    if (hr != S_FALSE) return hr;
  }
  return S_FALSE;
}

// ===================================================================== channel pin

PinOutputAudioLevel::PinOutputAudioLevel(FilterAudioLevel* filter, const std::wstring& id,
                                         const MeterSettings& settings)
    : PinAudioLevel(filter, id, PINDIR_OUTPUT),
      UpstreamSeeking(E_NOINTERFACE),
      alloc_mutex_(CreateMutexA(nullptr, FALSE, nullptr)),
      settings_(settings),
      scale_(settings.range) {
  build_media_types();
}

PinOutputAudioLevel::~PinOutputAudioLevel() {
  // The worker uses the allocator, the downstream pin and the settings, so it has to end before
  // any of them is taken apart.
  end_worker();
  // The allocator in use, when it was the pin's own, counted on the pin: it is released.
  if (allocator_in_use_.get() == &allocator_) allocator_in_use_.detach();
  // Buffers still free in the pin's own allocator go with it; it no longer needs a lock.
  (void)allocator_.Decommit();
  if (alloc_mutex_) CloseHandle(alloc_mutex_);
  alloc_mutex_ = nullptr;
}

// IUnknown is answered through the IPin base, so each query for it gives the same pointer, as COM
// identity requires.
HRESULT PinOutputAudioLevel::QueryInterface(REFIID riid, void** ppv) {
  return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                     {{IID_IUnknown, static_cast<IPin*>(this)},
                                      {IID_IPin, static_cast<IPin*>(this)},
                                      {IID_IMediaSeeking, static_cast<IMediaSeeking*>(this)}});
}

// An outside reference counts on the filter as well as on the pin, so a client that holds only a
// pin keeps the whole filter alive.
ULONG PinOutputAudioLevel::AddRef() {
  filter_->AddRef();
  return static_cast<ULONG>(refs_.fetch_add(1) + 1);
}

ULONG PinOutputAudioLevel::Release() {
  // Copied first because the member no longer exists once the pin has deleted itself.
  FilterAudioLevel* f = filter_;
  const LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;  // the filter had dropped the pin already
  f->Release();             // may destroy the filter, which may drop (and delete) this pin
  return static_cast<ULONG>(n);
}

// Gives up the filter's own hold on the pin. It leaves the filter's count alone: a filter that
// counted references to itself through its pins could never reach zero. A pin that clients still
// hold lives on until their last Release().
void PinOutputAudioLevel::unhold() {
  if (refs_.fetch_sub(1) - 1 == 0) delete this;
}

void PinOutputAudioLevel::build_media_types() {
  MediaTypeList list;
  if (connected_) {
    list.push_back(mt_);
  } else {
    // An unconnected pin offers the meter size from its settings in four RGB layouts, and the
    // order of the list is the order in which Connect() tries them.
    MeterSettings s = settings();
    const LONG w = static_cast<LONG>(s.width), h = static_cast<LONG>(s.height);
    for (const GUID& sub : {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB555, MEDIASUBTYPE_RGB565})
      list.emplace_back(sub, w, h, 0);
  }
  set_media_types(std::move(list));
}

bool PinOutputAudioLevel::check_media_type(const AM_MEDIA_TYPE* c) {
  // Any size is accepted, but the picture must be described, or there is nothing to draw into.
  if (!c || !has_video_header(c) || video_width(c) <= 0 || video_height(c) == 0) return false;
  return PinAudioLevel::check_media_type(c);
}

// Makes one connection attempt. The peer and the type are stored before ReceiveConnection(), so a
// receiver that queries this pin during the call finds them, and both are taken back if it
// refuses. The type lock is released before calling out, so such a query cannot block on it.
HRESULT PinOutputAudioLevel::attempt(IPin* receiver, const AM_MEDIA_TYPE* mt) {
  if (!check_media_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  connected_ = ComPtr<IPin>(receiver);
  {
    std::lock_guard<std::mutex> t(type_m_);
    mt_ = *mt;
  }
  HRESULT hr = receiver->ReceiveConnection(static_cast<IPin*>(this), mt);
  if (FAILED(hr)) {
    reset_connection_type();
    connected_ = nullptr;
  }
  return hr;
}

void PinOutputAudioLevel::negotiate_allocator(IMemInputPin* input) {
  negotiate_allocator_for(input, video_sample_size(&mt_));
}

// A complete type gets a single attempt. With a partial type or none, the receiver's own types are
// tried first and then the pin's list, with a partial type acting as a filter on both. The filter
// must be stopped and its input connected.
HRESULT PinOutputAudioLevel::Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) {
  if (!receiver) return E_POINTER;
  MutexGuard g(filter_->lock());
  if (connected_) return VFW_E_ALREADY_CONNECTED;
  if (!filter_->stopped()) return VFW_E_NOT_STOPPED;
  if (!filter_->input().is_connected()) return E_UNEXPECTED;
  ComPtr<IMemInputPin> mem;
  HRESULT hr = receiver->QueryInterface(IID_IMemInputPin, mem.put_void());
  if (FAILED(hr)) return hr;
  if (!mem) return E_NOINTERFACE;

  if (mt && !is_partially_specified(mt)) {
    hr = attempt(receiver, mt);
  } else {
    const MediaType* pattern = nullptr;
    MediaType given;
    if (mt) {
      given = *mt;
      pattern = &given;
    }
    // Holds the latest failure that was more than a refusal of the type. It is returned if no
    // candidate succeeds; otherwise the caller gets VFW_E_NO_ACCEPTABLE_TYPES.
    HRESULT remembered = S_OK;
    bool done = false;
    auto try_one = [&](const AM_MEDIA_TYPE& candidate) {
      if (done || (pattern && !pattern->matches_partial(candidate))) return;
      HRESULT r = attempt(receiver, &candidate);
      if (SUCCEEDED(r)) {
        done = true;
      } else if (!benign_failure(r)) {
        remembered = r;
      }
    };
    ComPtr<IEnumMediaTypes> e;
    if (SUCCEEDED(receiver->EnumMediaTypes(e.put())) && e) {
      e->Reset();
      AM_MEDIA_TYPE* t = nullptr;
      ULONG got = 0;
      // Types are fetched one at a time, and each is freed here after its attempt because the
      // enumerator hands ownership to the caller.
      while (!done && e->Next(1, &t, &got) == S_OK && got == 1 && t) {
        try_one(*t);
        destroy_media_type(&t);
        t = nullptr;
      }
    }
    // The loop walks a copy, so rebuilding the list during an attempt cannot invalidate it.
    const MediaTypeList own = types_;
    for (const MediaType& candidate : own) try_one(candidate);
    hr = done ? S_OK : FAILED(remembered) ? remembered : VFW_E_NO_ACCEPTABLE_TYPES;
  }
  if (FAILED(hr)) return hr;
  // Stored only after a successful attempt, so a failed Connect() leaves no downstream pin behind.
  downstream_ = std::move(mem);
  negotiate_allocator(downstream_.get());
  // The pin's own allocator counts its references on the pin, so letting it go never frees it.
  build_media_types();  // NOLINT(clang-analyzer-cplusplus.NewDelete)
  return S_OK;
}

// A channel pin starts its connections itself through Connect() and does not accept one begun by
// the other side.
HRESULT PinOutputAudioLevel::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

void PinOutputAudioLevel::disconnected() {
  downstream_ = nullptr;
  reset_connection_type();
  build_media_types();
  set_allocator_in_use(nullptr);  // last: the pin's own allocator counts on the pin
}

HRESULT PinOutputAudioLevel::QueryInternalConnections(IPin** pins, ULONG* count) {
  return vtl::dshow::AnswerOnePin(&filter_->input(), pins, count);
}

IMediaSeeking* PinOutputAudioLevel::upstream_seeking() { return filter_->input().upstream_seeking(); }

void PinOutputAudioLevel::set_settings(const MeterSettings& s) {
  {
    // This scope has to end before build_media_types() runs, because that calls settings(), which
    // locks the same non-recursive mutex. The scale is renewed together with the settings so that
    // measure() uses the new range.
    std::lock_guard<std::mutex> l(settings_m_);
    settings_ = s;
    scale_ = MeterScale(s.range);
  }
  // An unconnected pin offers the new size at once; a connected one keeps its type.
  MutexGuard g(filter_->lock());
  if (!connected_) build_media_types();
}

MeterSettings PinOutputAudioLevel::settings() {
  std::lock_guard<std::mutex> l(settings_m_);
  return settings_;
}

// Runs on the streaming thread and leaves its results in atomics that the worker reads when it
// draws. Here first points at this channel's first sample and stride is the size of a whole frame.
// Sample sizes other than 8 and 16 bits count as silence.
void PinOutputAudioLevel::measure(int64_t frames, int bits, const uint8_t* first, int64_t stride, REFERENCE_TIME start,
                                  REFERENCE_TIME stop) {
  const float peak = bits == 8 ? peak_u8(frames, first, stride) : bits == 16 ? peak_s16(frames, first, stride) : 0.0f;
  MeterScale scale(0.0f);
  {
    std::lock_guard<std::mutex> l(settings_m_);
    scale = scale_;
  }
  level_.store(scale.level(peak));
  start_.store(start);
  stop_.store(stop);
}

// Returns once the worker has taken the request, not once the picture is delivered. If the worker
// is still busy with the previous picture, the caller waits for that to finish.
void PinOutputAudioLevel::request_image() { (void)call(kDraw); }

HRESULT PinOutputAudioLevel::start() {
  MutexGuard g(filter_->lock());
  if (!filter_->stopped()) return S_FALSE;
  if (!connected_) return S_OK;
  // The allocator is committed before the worker exists because GetBuffer() fails on one that is
  // not committed.
  if (allocator_in_use_) (void)allocator_in_use_->Commit();
  if (!create()) return E_FAIL;
  // kBegin must be the first request, since run() refuses all others until it has seen one.
  int32_t r = call(kBegin);
  if (r != 0) return r;
  return call(kStarted);
}

HRESULT PinOutputAudioLevel::stop() {
  MutexGuard g(filter_->lock());
  if (!connected_) return S_OK;
  // Decommitting first makes a worker that waits for a free buffer give up, so the wait for
  // the worker below cannot hang on a renderer that holds every buffer.
  if (allocator_in_use_) (void)allocator_in_use_->Decommit();
  if (running()) {
    // The worker handles one request at a time, so the answer to kStop also shows that a picture
    // in progress is done. kEnd then makes run() return.
    int32_t r = call(kStop);
    if (r != 0) return r;
    r = call(kEnd);
    if (r != 0) return r;
    close();
  }
  if (allocator_in_use_) (void)allocator_in_use_->Decommit();
  return S_OK;
}

// Ends the worker whatever state it is in. A worker that has not begun would refuse kEnd and never
// leave run(), so kBegin goes first: a fresh worker accepts it, and one already running answers
// with an error that is ignored. Decommitting beforehand frees a worker waiting for a buffer.
void PinOutputAudioLevel::end_worker() {
  if (!running()) return;
  if (allocator_in_use_) (void)allocator_in_use_->Decommit();
  (void)call(kBegin);  // answered (E_UNEXPECTED) by a worker that has begun already
  (void)call(kStop);
  (void)call(kEnd);
  close();
}

// Each request must be answered exactly once, because the caller waits for the reply. Before
// kBegin, other codes get E_UNEXPECTED and change nothing; afterwards the loop runs until kEnd.
int32_t PinOutputAudioLevel::run() {
  bool begun = false;
  for (;;) {
    const int32_t code = get_request();
    if (!begun) {
      begun = code == kBegin;
      reply(begun ? 0 : E_UNEXPECTED);
      continue;
    }
    switch (code) {
      case kStarted:
      case kStop: reply(0); break;
      case kDraw:
        reply(0);  // the streaming thread only waits until the request is taken
        draw_and_deliver();
        break;
      case kEnd: reply(0); return 0;
      case kBegin: reply(E_UNEXPECTED); break;
      default: reply(E_NOTIMPL); break;
    }
  }
}

void PinOutputAudioLevel::draw_and_deliver() {
  IMemAllocator* alloc = allocator_in_use_.get();
  IMemInputPin* down = downstream_.get();
  if (!alloc || !down) return;
  ComPtr<IMediaSample> s;
  // May wait until the renderer returns a buffer. Decommitting the allocator makes the call fail,
  // and the picture is then dropped, which lets the worker answer a stop request.
  if (FAILED(alloc->GetBuffer(s.put(), nullptr, nullptr, 0)) || !s) return;
  MediaType type;
  {
    std::lock_guard<std::mutex> t(type_m_);
    AM_MEDIA_TYPE* carried = nullptr;
    // S_OK means that the buffer carries a new type, which becomes the connection type from this
    // picture on. The caller owns the returned structure and must free it.
    if (s->GetMediaType(&carried) == S_OK && carried) {  // a format change from downstream
      mt_ = *carried;
      destroy_media_type(&carried);
    }
    // Drawing uses a copy, so the type lock is not held while the picture is painted and
    // delivered.
    type = mt_;
  }
  BYTE* p = nullptr;
  if (SUCCEEDED(s->GetPointer(&p)) && p) {
    const LONG size = s->GetSize();
    draw_meter(settings(), level_.load(), type, p, size);
    s->SetActualDataLength(size);
    REFERENCE_TIME start = start_.load(), stop = stop_.load();
    s->SetTime(&start, &stop);
    s->SetMediaTime(nullptr, nullptr);
    s->SetDiscontinuity(FALSE);
    s->SetPreroll(FALSE);
    // Each picture is complete in itself, so each one is marked as a point where decoding or
    // display may begin.
    s->SetSyncPoint(TRUE);
    (void)down->Receive(s.get());
  }
}

// ===================================================================== filter

FilterAudioLevel::FilterAudioLevel(LONG* module_counter, IUnknown* outer)
    : MeterRoot(module_counter, outer), input_(this) {}

FilterAudioLevel::~FilterAudioLevel() { drop_channel_pins(); }

HRESULT FilterAudioLevel::query_filter_interface(REFIID riid, void** ppv) {
  IUnknown* p = nullptr;
  if (riid == IID_IPersistStream) {
    p = static_cast<IPersistStream*>(this);
  } else if (riid == IID_ISpecifyPropertyPages) {
    p = static_cast<ISpecifyPropertyPages*>(this);
  } else if (riid == IID_IAudioLevel) {
    p = static_cast<IAudioLevel*>(this);
  }
  if (!p) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  p->AddRef();
  *ppv = p;
  return S_OK;
}

const CLSID& FilterAudioLevel::class_id() const { return CLSID_FilterAudioLevel; }

int32_t FilterAudioLevel::channel_count() {
  // Callers such as ReceiveCanBlock() already hold this lock when they get here, so it has to stay
  // recursive.
  MutexGuard g(lock());
  return static_cast<int32_t>(channels_.size());
}

PinOutputAudioLevel* FilterAudioLevel::channel_pin(int32_t i) {
  MutexGuard g(lock());
  if (i < 0 || i >= static_cast<int32_t>(channels_.size())) return nullptr;
  // The pointer comes without an added reference. It stays valid while the filter holds the pin,
  // so callers that go on using it keep the filter lock.
  return channels_[static_cast<size_t>(i)];
}

int32_t FilterAudioLevel::pin_count() { return 1 + channel_count(); }

// Index 0 is the input and channel n is at n + 1. An index outside the range gives null through
// the check in channel_pin().
PinAudioLevel* FilterAudioLevel::get_pin(int32_t index) {
  if (index == 0) return &input_;
  return channel_pin(index - 1);
}

// Carries on after a failure so that the remaining pins are stopped too, and reports the first
// error.
HRESULT FilterAudioLevel::stop_channel_pins(size_t count) {
  HRESULT first = S_OK;
  for (size_t i = 0; i < count && i < channels_.size(); ++i) {
    HRESULT hr = channels_[i]->stop();
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT FilterAudioLevel::stop_streaming() {
  // A streaming thread may be waiting, inside the streaming lock, for a worker that waits
  // for a free buffer: decommitting releases that worker before the lock is taken.
  for (PinOutputAudioLevel* p : channels_)
    if (IMemAllocator* a = p->allocator_in_use()) (void)a->Decommit();
  OS::ScopedLock s(streaming_);
  for (PinOutputAudioLevel* p : channels_) {
    HRESULT hr = p->stop();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT FilterAudioLevel::start_streaming() {
  // A new run meters from its first sample, whatever the time stamps of the last run were.
  input_.reset_metered_start();
  OS::ScopedLock s(streaming_);
  for (size_t i = 0; i < channels_.size(); ++i) {
    HRESULT hr = channels_[i]->start();
    // The count is i + 1 because the pin that failed may already have committed its allocator and
    // created its worker.
    if (FAILED(hr)) {
      (void)stop_channel_pins(i + 1);  // no worker is left running in a stopped filter
      return hr;
    }
  }
  return S_OK;
}

HRESULT FilterAudioLevel::GetPages(CAUUID* pages) {
  return vtl::dshow::FillPages(pages, {CLSID_AudioLevelPropertyPage});
}

HRESULT FilterAudioLevel::IsDirty() {
  MutexGuard g(lock());
  return dirty_ ? S_OK : S_FALSE;
}

HRESULT FilterAudioLevel::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  MutexGuard g(lock());
  uint8_t ignored[4];
  ULONG read = 0;
  HRESULT hr = stream->Read(ignored, sizeof ignored, &read);
  dirty_ = true;
  return hr;
}

HRESULT FilterAudioLevel::Save(IStream* stream, BOOL clear_dirty) {
  if (!stream) return E_POINTER;
  MutexGuard g(lock());
  const uint32_t entries = static_cast<uint32_t>(settings_.size());
  ULONG written = 0;
  HRESULT hr = stream->Write(&entries, sizeof entries, &written);
  // A failed write leaves the filter marked as changed, so a later save is still asked for.
  if (SUCCEEDED(hr) && clear_dirty) dirty_ = false;
  return hr;
}

HRESULT FilterAudioLevel::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  // Equals the 32-bit value that Save() writes and the four bytes that Load() consumes. The three
  // must change together, or data after this filter in the stream would be read from the wrong
  // place.
  size->QuadPart = 4;
  return S_OK;
}

// ----- IAudioLevel

template <class Fn>
HRESULT FilterAudioLevel::read_settings(LONG channel, Fn fn) {
  MutexGuard g(lock());
  // Looks the channel up without creating an entry. A channel that was never set reports the
  // defaults, with S_FALSE to tell the two cases apart.
  auto it = settings_.find(channel);
  if (it == settings_.end()) {
    fn(MeterSettings{});
    return S_FALSE;
  }
  fn(it->second);
  return S_OK;
}

// While the input is unconnected, any channel number is accepted and its values wait until
// build_channel_pins() looks them up. Once connected, the number must belong to an existing pin,
// which is given the new values at once.
template <class Fn>
HRESULT FilterAudioLevel::update_settings(LONG channel, Fn fn) {
  MutexGuard g(lock());
  const bool connected = input_.is_connected();
  if (connected && (channel < 0 || channel >= static_cast<LONG>(channels_.size()))) return E_INVALIDARG;
  MeterSettings& s = settings_[channel];  // created with the defaults when missing
  fn(s);
  if (connected) channels_[static_cast<size_t>(channel)]->set_settings(s);
  return S_OK;
}

namespace {
template <class T>
void put(T* out, T value) {
  if (out) *out = value;
}
}  // namespace

HRESULT FilterAudioLevel::get_range(LONG channel, float* range) {
  return read_settings(channel, [&](const MeterSettings& s) { put(range, s.range); });
}
HRESULT FilterAudioLevel::get_option(LONG channel, DWORD* option) {
  return read_settings(channel, [&](const MeterSettings& s) { put(option, s.option); });
}
HRESULT FilterAudioLevel::get_flags(LONG channel, DWORD* flags) {
  return read_settings(channel, [&](const MeterSettings& s) { put(flags, s.flags); });
}
HRESULT FilterAudioLevel::get_thresholds(LONG channel, float* limit1, float* limit2) {
  return read_settings(channel, [&](const MeterSettings& s) {
    put(limit1, s.limit1);
    put(limit2, s.limit2);
  });
}
HRESULT FilterAudioLevel::get_colors(LONG channel, COLORREF* background, COLORREF* c1, COLORREF* c2, COLORREF* c3) {
  return read_settings(channel, [&](const MeterSettings& s) {
    put(background, static_cast<COLORREF>(s.background));
    put(c1, static_cast<COLORREF>(s.color1));
    put(c2, static_cast<COLORREF>(s.color2));
    put(c3, static_cast<COLORREF>(s.color3));
  });
}
HRESULT FilterAudioLevel::get_segments(LONG channel, DWORD* length, COLORREF* gap_color) {
  return read_settings(channel, [&](const MeterSettings& s) {
    put(length, s.segment);
    put(gap_color, static_cast<COLORREF>(s.gap_color));
  });
}
HRESULT FilterAudioLevel::get_size(LONG channel, DWORD* width, DWORD* height) {
  return read_settings(channel, [&](const MeterSettings& s) {
    put(width, s.width);
    put(height, s.height);
  });
}
HRESULT FilterAudioLevel::set_range(LONG channel, float range) {
  return update_settings(channel, [&](MeterSettings& s) { s.range = range; });
}
HRESULT FilterAudioLevel::set_option(LONG channel, DWORD option) {
  return update_settings(channel, [&](MeterSettings& s) { s.option = option; });
}
// As the drawing code reads them, the low four bits give the number of zones, 0x10 selects a
// vertical bar and 0x20 alone a horizontal one, 0x40 reverses it, 0x80 blends the zone colours and
// 0x100 turns on segments.
HRESULT FilterAudioLevel::set_flags(LONG channel, DWORD flags) {
  return update_settings(channel, [&](MeterSettings& s) { s.flags = flags; });
}
HRESULT FilterAudioLevel::set_thresholds(LONG channel, float limit1, float limit2) {
  return update_settings(channel, [&](MeterSettings& s) {
    s.limit1 = limit1;
    s.limit2 = limit2;
  });
}
HRESULT FilterAudioLevel::set_colors(LONG channel, COLORREF background, COLORREF c1, COLORREF c2, COLORREF c3) {
  return update_settings(channel, [&](MeterSettings& s) {
    s.background = background;
    s.color1 = c1;
    s.color2 = c2;
    s.color3 = c3;
  });
}
// A length of 0 turns segments off even when their flag is set.
HRESULT FilterAudioLevel::set_segments(LONG channel, DWORD length, COLORREF gap_color) {
  return update_settings(channel, [&](MeterSettings& s) {
    s.segment = length;
    s.gap_color = gap_color;
  });
}
// When neither orientation flag is set, these values also decide the direction of the bar: it is
// vertical if height is at least width, even on a connected pin whose picture size stays as
// agreed.
HRESULT FilterAudioLevel::set_size(LONG channel, DWORD width, DWORD height) {
  return update_settings(channel, [&](MeterSettings& s) {
    s.width = width;
    s.height = height;
  });
}

// ----- channel pins and metering

HRESULT FilterAudioLevel::build_channel_pins() {
  MutexGuard g(lock());
  drop_channel_pins();
  const WAVEFORMATEX* w = wave_format(&input_.connection_type());
  const int channels = w ? w->nChannels : 0;
  // Pins gather in a local list, so running out of memory leaves the filter with no channel pins
  // instead of some of them. Releasing the filter's hold then deletes those already made.
  std::vector<PinOutputAudioLevel*> built;
  for (int i = 0; i < channels; ++i) {
    auto it = settings_.find(i);
    const MeterSettings s = it != settings_.end() ? it->second : MeterSettings{};
    auto* p = new (std::nothrow) PinOutputAudioLevel(this, L"Channel " + std::to_wstring(i), s);
    if (!p) {
      for (PinOutputAudioLevel* q : built) q->unhold();
      return E_OUTOFMEMORY;
    }
    p->hold();
    built.push_back(p);
  }
  channels_ = std::move(built);
  ++version_;
  return S_OK;
}

void FilterAudioLevel::drop_channel_pins() {
  MutexGuard g(lock());
  std::vector<PinOutputAudioLevel*> pins;
  // The list is emptied before any pin is disconnected, so calls that come back into the filter
  // meanwhile find no channel pins.
  pins.swap(channels_);
  for (PinOutputAudioLevel* p : pins) {
    ComPtr<IPin> peer;
    if (SUCCEEDED(p->ConnectedTo(peer.put())) && peer) {
      // DirectShow breaks a connection one end at a time, so both the peer and the pin have to be
      // disconnected.
      if (graph_) {
        (void)graph_->Disconnect(peer.get());
        (void)graph_->Disconnect(p);
      } else {  // outside a graph the pins are taken apart directly
        (void)peer->Disconnect();
        (void)p->Disconnect();
      }
    }
    p->unhold();
  }
  ++version_;
}

HRESULT FilterAudioLevel::meter(IMediaSample* sample) {
  // Checked again because the filter may have stopped while Receive() waited for the streaming
  // lock.
  if (stopped()) return VFW_E_WRONG_STATE;
  const WAVEFORMATEX* w = wave_format(&input_.connection_type());
  if (!w) return S_OK;
  const int n = w->nChannels, bits = w->wBitsPerSample;
  // For 16-bit stereo a sample is 2 bytes and a frame 4, so channel 1 starts at byte 2 and steps
  // by 4. A buffer of 4,410 bytes holds 1,102 frames, and the 2 bytes left over are ignored.
  const int64_t sample_bytes = bits / 8, frame_bytes = sample_bytes * n;
  // Formats below 8 bits per sample have no whole bytes to measure.
  if (frame_bytes <= 0) return S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  (void)sample->GetTime(&start, &stop);
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr) || !data) return FAILED(hr) ? hr : E_POINTER;
  int64_t length = sample->GetActualDataLength();
  const int64_t size = sample->GetSize();
  // The reported length is kept between 0 and the buffer size, so measuring cannot read past the
  // end.
  if (length > size) length = size;
  if (length < 0) length = 0;
  const int64_t frames = length / frame_bytes;
  for (int i = 0; i < n && i < static_cast<int>(channels_.size()); ++i) {
    PinOutputAudioLevel* p = channels_[static_cast<size_t>(i)];
    if (!p->is_connected()) continue;
    // The level is stored before the image is requested, so the worker finds this sample's values
    // when it draws.
    p->measure(frames, bits, data + i * sample_bytes, frame_bytes, start, stop);
    if (p->downstream()) p->request_image();
  }
  return S_OK;
}

}  // namespace vtl::filterkit

HRESULT CreateInstance_AudioLevel(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::filterkit::create_filter_instance<vtl::filterkit::FilterAudioLevel>(nullptr, outer, riid, ppv);
}
