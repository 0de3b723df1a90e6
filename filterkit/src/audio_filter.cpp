/*
 * Gives audio filters their pins, connection steps, format negotiation and streaming start and
 * stop, plus common ground for encoders. The two pins lean on each other: a type is kept while the
 * opposite side still needs it and forgotten on both once neither does. Samples enter at
 * Inpin::Receive and pass an optional queue and then the processor, while stream events go on to
 * the output pin's peer. The filter's Win32 mutex guards connection state, and pins share the
 * filter's reference count. The output allocator is committed when streaming starts and
 * decommitted when it stops.
 */
#include "filterkit/audio_filter.h"

#include "dshow/pin_info.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace vtl::filterkit::AudioTemplate {

namespace {

// A task-memory deep copy of a type into raw storage; false when the block could not be copied.
bool copy_out(const AM_MEDIA_TYPE& src, AM_MEDIA_TYPE* dst) {
  *dst = src;
  // The assignment above also copied the source's pointers. They are cleared at once so that the
  // copy never shares a block it would later free.
  dst->pUnk = nullptr;
  dst->pbFormat = nullptr;
  if (src.cbFormat && src.pbFormat) {
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
    if (!dst->pbFormat) {
      std::memset(static_cast<void*>(dst), 0, sizeof *dst);
      return false;
    }
    std::memcpy(dst->pbFormat, src.pbFormat, src.cbFormat);
  } else {
    // A size without a block is brought to zero, so that size and pointer agree in the copy.
    dst->cbFormat = 0;
  }
  return true;
}
}  // namespace

bool is_wave_format_type(const AM_MEDIA_TYPE* mt) {
  return mt && mt->majortype == MEDIATYPE_Audio && mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat &&
         mt->cbFormat >= sizeof(WAVEFORMATEX);
}

// Copies instead of casting, so a short or unaligned block is fine. Fields beyond a short block
// read as zero: a 16-byte PCM block gives cbSize 0, and no block at all gives a zeroed structure.
WAVEFORMATEX read_wave_format(const AM_MEDIA_TYPE* mt) {
  WAVEFORMATEX w{};
  if (mt && mt->pbFormat && mt->cbFormat) std::memcpy(&w, mt->pbFormat, std::min<size_t>(mt->cbFormat, sizeof w));
  return w;
}

// Pooled samples may still carry values from an earlier use, so media time, type and preroll are
// cleared explicitly along with setting the new times and flags.
void stamp_output_sample(IMediaSample* sample, REFERENCE_TIME start, REFERENCE_TIME stop, bool discontinuity) {
  sample->SetTime(&start, &stop);
  sample->SetMediaTime(nullptr, nullptr);
  sample->SetMediaType(nullptr);
  sample->SetPreroll(FALSE);
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
}

// ===================================================================== MutexLock

void CheckedMutex::lock(HANDLE mutex) {
  DWORD dw = WaitForSingleObject(mutex, INFINITE);
  // Any other result fails the check, including WAIT_ABANDONED, which means that a thread ended
  // while owning the mutex. The owning thread may lock again without blocking, but then owes one
  // unlock for each lock.
  VTL_CHECK(dw == WAIT_OBJECT_0);
}
void CheckedMutex::unlock(HANDLE mutex) {
  BOOL b = ReleaseMutex(mutex);
  VTL_CHECK(b);
}
MutexLock::MutexLock(Filter* filter) : MutexLock(filter->mutex()) {}

// ===================================================================== enumerators

namespace {
struct TypeAccess {
  using Item = AM_MEDIA_TYPE*;
  static size_t count(Pin* p) { return static_cast<size_t>(p->media_type_count()); }
  // The pin's set is known by its size.
  static LONG version(Pin* p) { return p->media_type_count(); }
  // The caller receives both the structure and its format block in task memory. On failure just
  // the structure is freed, because get_media_type leaves no block behind when it returns false.
  static HRESULT fetch(Pin* p, size_t index, AM_MEDIA_TYPE** out) {
    auto* t = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!t) return E_OUTOFMEMORY;
    if (!p->get_media_type(static_cast<int32_t>(index), t)) {
      CoTaskMemFree(t);
      return E_OUTOFMEMORY;
    }
    *out = t;
    return S_OK;
  }
  static MutexLock lock(Pin* p) { return MutexLock(p->filter()); }
};
using TypeEnumerator = vtl::dshow::Enumerator<IEnumMediaTypes, IID_IEnumMediaTypes,
                                              vtl::dshow::OwnerItems<Pin, TypeAccess, true>, kEnumAnswers>;
}  // namespace

// ===================================================================== Pin

Pin::Pin(Filter* filter, const wchar_t* id, PIN_DIRECTION dir)
    : PinConnection(filter, id, dir), m_filter(filter), name_(id), m_allocator(*this) {}

Pin::~Pin() {
  // Let go while the pin's own allocator, which may be the one in use, is still whole.
  m_memalloc = nullptr;
}

// A pin has no lifetime of its own: a reference to it is a reference to the filter, so a peer
// holding the pin keeps the whole filter alive.
ULONG Pin::AddRef() { return m_filter->AddRef(); }
ULONG Pin::Release() { return m_filter->Release(); }
ULONG Pin::add_ref() { return AddRef(); }
ULONG Pin::release() { return Release(); }
HANDLE Pin::lock_handle() { return m_filter->mutex(); }

bool Pin::has_connection_type() {
  if (m_connection_mt.pbFormat) return true;
  VTL_CHECK_AS(m_connection_mt.cbFormat == 0, "src.cbFormat == 0");
  return false;
}

// The agreed type points at a block inside the pin, which the checks confirm. Callers therefore
// get a deep copy that they can free without touching the pin.
HRESULT Pin::copy_connection_type(AM_MEDIA_TYPE* mt) {
  VTL_CHECK_AS(m_connection_mt.pbFormat == m_connection_wfx.bytes, "src.pbFormat == (BYTE*)&m_connection_wfx");
  VTL_CHECK_AS(m_connection_mt.cbFormat == block_size_, "src.cbFormat == sizeof m_connection_wfx");
  return copy_out(m_connection_mt, mt) ? S_OK : E_OUTOFMEMORY;
}

HRESULT Pin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  MutexLock l(m_filter);
  return TypeEnumerator::Create(out, this);
}

HRESULT Pin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!is_wave_format_type(mt)) return S_FALSE;
  MutexLock l(m_filter);
  return accepts_type(mt) ? S_OK : S_FALSE;
}

int32_t Pin::preferred_type_count() { return m_filter->preferred_type_count(*this); }
void Pin::preferred_type(int32_t index, MediaType* out) { m_filter->preferred_type(*this, index, out); }
bool Pin::accepts_type(const AM_MEDIA_TYPE* mt) { return m_filter->accepts_type(*this, mt); }
const GUID* Pin::property_page() const { return m_filter->property_page(); }

// An output pin counts as fixed by a connected input, whereas an input pin counts as fixed by an
// output that is connected or has had its format set. Type acceptance and the forgetting of types
// on disconnect depend on this.
bool Pin::other_side_fixed() const {
  if (dir_ == PINDIR_OUTPUT) {
    const Inpin* in = m_filter->input_pin();
    return in && in->is_connected();
  }
  const Outpin* out = m_filter->output_pin();
  return out && (out->is_connected() || out->format_set());
}

// Once a type is agreed it is the single one on offer. The same number serves the enumerator as
// version, so going from ten preferred types to one shows up as a change.
int32_t Pin::media_type_count() { return has_agreed_type() ? 1 : preferred_type_count(); }

bool Pin::get_media_type(int32_t index, AM_MEDIA_TYPE* out) {
  if (has_agreed_type()) {
    VTL_CHECK_AS(m_connection_mt.pbFormat == m_connection_wfx.bytes,
                 "m_connection_mt.pbFormat == (BYTE*)&m_connection_wfx");
    VTL_CHECK_AS(m_connection_mt.cbFormat == block_size_, "m_connection_mt.cbFormat == sizeof m_connection_wfx");
    if (!VTL_CHECK_AS(index == 0, "i == 0")) return false;
    return copy_out(m_connection_mt, out);
  }
  if (!VTL_CHECK_AS(index < preferred_type_count(), "i < kPreferredMediaTypeCount")) return false;
  MediaType t;
  preferred_type(index, &t);
  return copy_out(t, out);
}

// Having no property page is a success with zero elements, not an error. Otherwise the array is
// task memory that the caller frees.
HRESULT Pin::get_pages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  const GUID* page = property_page();
  pages->cElems = 0;
  pages->pElems = nullptr;
  if (!page) return S_OK;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->pElems[0] = *page;
  pages->cElems = 1;
  return S_OK;
}

namespace {
// Copies at most `room` bytes of a type's block into the pin's block (the rest zeroed), so
// that a type whose block is the pin's own can be taken too; the number of bytes taken.
ULONG copy_block(const AM_MEDIA_TYPE& mt, Pin::FormatBlock& block, ULONG room) {
  const ULONG cb = mt.pbFormat ? std::min<ULONG>(mt.cbFormat, room) : 0;
  Pin::FormatBlock copy;
  std::memset(copy.bytes, 0, sizeof copy.bytes);
  if (cb) std::memcpy(copy.bytes, mt.pbFormat, cb);
  std::memcpy(block.bytes, copy.bytes, sizeof copy.bytes);
  return cb;
}
}  // namespace

// Stores the type with a fixed block length of wfx_size_, whatever length was given. If wfx_size_
// is 40, an 18-byte block is followed by 22 zero bytes and a 50-byte block is cut to 40. pbFormat
// is pointed at the pin's own block, so nothing of the caller's is kept.
void Pin::set_agreed_type(const AM_MEDIA_TYPE& mt) {
  const AM_MEDIA_TYPE given = mt;
  copy_block(given, m_connection_wfx, given.cbFormat ? wfx_size_ : 0);
  m_connection_mt = given;
  m_connection_mt.pUnk = nullptr;
  m_connection_mt.pbFormat = m_connection_wfx.bytes;
  m_connection_mt.cbFormat = wfx_size_;
  block_size_ = wfx_size_;
}

// Unlike set_agreed_type, this keeps the given block length up to block_room_, so codec data
// behind the basic structure survives. It also changes the pin's name, which forget_type puts back
// to the id.
void Pin::take_type(const AM_MEDIA_TYPE& mt, const wchar_t* name) {
  const AM_MEDIA_TYPE given = mt;
  const ULONG cb = copy_block(given, m_connection_wfx, block_room_);
  m_connection_mt = given;
  m_connection_mt.pUnk = nullptr;
  m_connection_mt.pbFormat = m_connection_wfx.bytes;
  m_connection_mt.cbFormat = cb;
  block_size_ = cb;
  name_ = name;
}

// Zeroing the structure also nulls pbFormat, the field has_connection_type looks at to tell
// whether a type is held.
void Pin::clear_agreed_type() {
  std::memset(static_cast<void*>(&m_connection_mt), 0, sizeof m_connection_mt);
  std::memset(m_connection_wfx.bytes, 0, sizeof m_connection_wfx.bytes);
}

void Pin::forget_type() {
  clear_agreed_type();
  name_ = id_;
}

// ===================================================================== Inpin

Inpin::Inpin(Filter* filter, const wchar_t* id) : Pin(filter, id, PINDIR_INPUT) {}

Inpin::~Inpin() { delete processor_; }

// The pin owns its processor and deletes the old one. Passing the current one again must do
// nothing, or the pin would keep a deleted object.
void Inpin::set_processor(processor_t* p) {
  if (p == processor_) return;
  delete processor_;
  processor_ = p;
}

// IUnknown is answered through the IPin base, so repeated queries give the same pointer, as COM
// identity requires.
HRESULT Inpin::QueryInterface(REFIID riid, void** ppv) {
  return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                     {{IID_IUnknown, static_cast<IPin*>(this)},
                                      {IID_IPin, static_cast<IPin*>(this)},
                                      {IID_IMemInputPin, static_cast<IMemInputPin*>(this)},
                                      {IID_ISpecifyPropertyPages, static_cast<ISpecifyPropertyPages*>(this)}});
}

// Connections are started from the output side; an input pin just receives them.
HRESULT Inpin::Connect(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

bool Inpin::accepts_connection_type(const AM_MEDIA_TYPE* mt) { return is_wave_format_type(mt); }

HRESULT Inpin::negotiate(const AM_MEDIA_TYPE* mt) {
  if (!accepts_connection_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  // The type is stored before on_connected runs, so whatever reacts to the connection can already
  // read it.
  set_agreed_type(*mt);
  on_connected();
  return S_OK;
}

HRESULT Inpin::accept_connection(IPin*, const AM_MEDIA_TYPE* mt) {
  VTL_CHECK_AS(!m_seek, "m_seek == 0");
  VTL_CHECK_AS(!m_memalloc, "m_memalloc == 0");
  return negotiate(mt);
}

HRESULT Inpin::connection_made(IPin* connector) {
  // Seeking support upstream is optional: without it m_seek stays null and the connection still
  // succeeds.
  if (FAILED(connector->QueryInterface(IID_IMediaSeeking, m_seek.put_void()))) m_seek = nullptr;
  return S_OK;
}

void Inpin::disconnecting() {
  Outpin* out = m_filter->output_pin();
  // With the output neither connected nor given a format, nothing needs the type any more, so both
  // pins drop it. Otherwise both keep it for the side that remains.
  if (out && !other_side_fixed()) {
    forget_type();
    out->forget_type();
  }
  if (!connected_) {
    VTL_CHECK_AS(!m_seek, "m_seek == 0");
    VTL_CHECK_AS(!m_memalloc, "m_memalloc == 0");
  }
}

void Inpin::disconnected() {
  m_seek = nullptr;
  m_memalloc = nullptr;
}

HRESULT Inpin::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  MutexLock l(m_filter);
  return vtl::dshow::AnswerOnePin(m_filter->output_pin(), pins, count);
}

namespace {
template <class Fn>
HRESULT pass_downstream(Filter* f, Fn fn) {
  auto pass = [&] {
    Outpin* out = f->output_pin();
    IPin* peer = out ? out->connected_pin() : nullptr;
    return peer ? fn(peer) : VFW_E_NOT_CONNECTED;
  };
  // With stream_calls_locked the mutex is held for the peer's whole call as well as for finding
  // the peer. Without it, neither step takes the mutex.
  if (!f->conventions().stream_calls_locked) return pass();
  MutexLock l(f);
  return pass();
}
}  // namespace

void Inpin::drain() {
  if (processor_) processor_->flush();
}

// The order matters: first the queue is drained into the processor, then the processor is flushed,
// and then the peer hears of the end. Any other order could send data downstream after its end of
// stream.
HRESULT Inpin::EndOfStream() {
  if (FrameQueue* q = m_filter->input_queue()) q->drain();
  drain();
  return pass_downstream(m_filter, [](IPin* p) { return p->EndOfStream(); });
}
HRESULT Inpin::BeginFlush() {
  // Queued samples are thrown away here, not drained, because a flush makes them stale.
  if (FrameQueue* q = m_filter->input_queue()) q->discard();
  return pass_downstream(m_filter, [](IPin* p) { return p->BeginFlush(); });
}
HRESULT Inpin::EndFlush() {
  return pass_downstream(m_filter, [](IPin* p) { return p->EndFlush(); });
}
HRESULT Inpin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return pass_downstream(m_filter, [&](IPin* p) { return p->NewSegment(start, stop, rate); });
}

HRESULT Inpin::GetAllocator(IMemAllocator** allocator) { return vtl::dshow::OfferAllocator(&m_allocator, allocator); }

HRESULT Inpin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  MutexLock l(m_filter);
  m_memalloc = ComPtr<IMemAllocator>(allocator);
  return S_OK;
}

HRESULT Inpin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  const LONG size = buffer_size();
  // With no size to ask for, E_NOTIMPL says that there are no requirements, and the upstream side
  // makes its own choice.
  if (size <= 0) return E_NOTIMPL;
  props->cBuffers = 1;
  props->cbBuffer = size;
  props->cbAlign = 2;
  props->cbPrefix = 0;
  return S_OK;
}

HRESULT Inpin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (!ready_to_receive()) return VFW_E_NOT_CONNECTED;
  // A preroll sample is not to be rendered: dropped, or refused so that upstream hears of it.
  if (m_filter->conventions().drop_preroll) {
    if (sample->IsPreroll() == S_OK) return S_OK;
  } else if (sample->IsPreroll() != S_FALSE) {
    return VFW_E_SAMPLE_REJECTED;
  }
  // A queue gets the sample together with the call that processes it. With no queue, the processor
  // runs directly on the delivering thread.
  if (FrameQueue* q = m_filter->input_queue())
    return q->receive(sample, [this](IMediaSample* s) { return receive(s); });
  return receive(sample);
}

// Without a processor the answer is S_FALSE, which tells the upstream filter to stop sending; it
// is not an error code.
HRESULT Inpin::receive(IMediaSample* sample) { return processor_ ? processor_->process(sample) : S_FALSE; }

HRESULT Inpin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  return vtl::dshow::ReceiveEach(samples, count, processed, {vtl::dshow::NullBatch::kRefused, false},
                                 [this](IMediaSample* s) { return Receive(s); });
}

HRESULT Inpin::ReceiveCanBlock() {
  MutexLock l(m_filter);
  Outpin* out = m_filter->output_pin();
  IMemInputPin* down = out ? out->downstream() : nullptr;
  // With nothing connected downstream the cautious answer S_OK is given, meaning that Receive may
  // block.
  return down ? down->ReceiveCanBlock() : S_OK;
}

// ===================================================================== Outpin

Outpin::Outpin(Filter* filter, const wchar_t* id) : Pin(filter, id, PINDIR_OUTPUT) {}

Outpin::~Outpin() = default;

HRESULT Outpin::QueryInterface(REFIID riid, void** ppv) {
  return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                     {{IID_IUnknown, static_cast<IPin*>(this)},
                                      {IID_IPin, static_cast<IPin*>(this)},
                                      {IID_IMediaSeeking, static_cast<IMediaSeeking*>(this)},
                                      {IID_ISpecifyPropertyPages, static_cast<ISpecifyPropertyPages*>(this)},
                                      {IID_IAMStreamConfig, static_cast<IAMStreamConfig*>(this)}});
}

// By default the output cannot choose a type itself: it connects only if one has already been
// agreed, for instance through the input pin.
HRESULT Outpin::connect_type(const AM_MEDIA_TYPE*) { return has_agreed_type() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }

HRESULT Outpin::Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) {
  if (!receiver) return E_POINTER;
  MutexLock l(m_filter);
  if (connected_) return VFW_E_ALREADY_CONNECTED;
  VTL_CHECK_AS(!m_meminput, "m_meminput == 0");
  VTL_CHECK_AS(!m_memalloc, "m_memalloc == 0");
  if (!m_filter->stopped()) return VFW_E_NOT_STOPPED;
  // Held in a local until the receiver has accepted, so that an earlier return leaves m_meminput
  // null, as the checks at the next attempt expect.
  ComPtr<IMemInputPin> meminput;
  HRESULT hr = receiver->QueryInterface(IID_IMemInputPin, meminput.put_void());
  if (FAILED(hr)) return hr;
  if (!VTL_CHECK_AS(meminput, "meminput != 0")) return E_NOINTERFACE;
  // Read before connect_type, which may itself settle the type. A type chosen during this call can
  // be forgotten after a refusal, while one that was there before must stay.
  const bool chosen_here = chooses_type();
  hr = connect_type(mt);
  if (FAILED(hr) || !has_agreed_type()) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
  hr = receiver->ReceiveConnection(this, &m_connection_mt);
  if (FAILED(hr)) {
    if (chosen_here && m_filter->conventions().forget_refused_offer) forget_type();
    return hr;
  }
  on_connected();
  m_meminput = meminput;
  // The receiver's allocator is preferred; the pin's own steps in when the receiver offers none.
  if (FAILED(meminput->GetAllocator(m_memalloc.put())) || !m_memalloc) m_memalloc = ComPtr<IMemAllocator>(&m_allocator);
  // A receiver without requirements leaves the -1 values, which the lines below replace. With a
  // minimum buffer size of 4096 the request becomes 1 buffer of 4096 bytes, alignment 2, prefix 0.
  ALLOCATOR_PROPERTIES p{-1, -1, -1, -1};
  (void)meminput->GetAllocatorRequirements(&p);
  if (p.cBuffers <= 0) p.cBuffers = 1;
  LONG smallest = std::max<LONG>(1, min_buffer_size());
  if (p.cbBuffer < smallest) p.cbBuffer = smallest;
  // Zero, negative and odd alignments become 2, so 1 turns into 2 while 16 is kept.
  if (p.cbAlign <= 0 || (p.cbAlign & 1)) p.cbAlign = 2;
  if (p.cbPrefix < 0) p.cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  hr = m_memalloc->SetProperties(&p, &actual);
  if (m_filter->conventions().allocator_must_succeed) {
    if (SUCCEEDED(hr)) hr = meminput->NotifyAllocator(m_memalloc.get(), FALSE);
    if (FAILED(hr)) {
      // The downstream side refused the buffers: the pin stays unconnected.
      m_memalloc = nullptr;
      m_meminput = nullptr;
      // The receiver had already accepted the connection, so it has to be told to let go, or it
      // would believe itself connected to a pin that is not.
      receiver->Disconnect();
      return hr;
    }
  } else {
    VTL_CHECK(SUCCEEDED(hr));
    (void)meminput->NotifyAllocator(m_memalloc.get(), FALSE);
  }
  // Set last, since connected_ is what marks the pin as connected; by now the type, the input
  // interface and the allocator are all in place.
  connected_ = ComPtr<IPin>(receiver);
  return S_OK;
}

HRESULT Outpin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

void Outpin::disconnecting() {
  m_memalloc = nullptr;
  m_meminput = nullptr;
  Inpin* in = m_filter->input_pin();
  // A format set through SetFormat outlives the connection, and so does a type that a connected
  // input still uses. Only when neither holds are both pins cleared.
  if (in && !in->is_connected() && !m_format_set) {
    forget_type();
    in->forget_type();
  }
}

HRESULT Outpin::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  MutexLock l(m_filter);
  return vtl::dshow::AnswerOnePin(m_filter->input_pin(), pins, count);
}

IMediaSeeking* Outpin::upstream_seeking() {
  Inpin* in = m_filter->input_pin();
  return in ? in->upstream_seeking() : nullptr;
}

HRESULT Outpin::SetFormat(AM_MEDIA_TYPE* mt) {
  MutexLock l(m_filter);
  if (!mt) {
    // A null type withdraws the fixed format but leaves the agreed type as it is; a later
    // disconnect may then forget it.
    m_format_set = false;
    return S_OK;
  }
  if (!m_filter->stopped()) return VFW_E_NOT_STOPPED;
  HRESULT hr = set_format_allowed();
  if (FAILED(hr)) return hr;
  if (!set_format_accepts(mt)) return VFW_E_INVALIDMEDIATYPE;
  if (connected_) {
    hr = connected_->QueryAccept(mt);
    // With peer_may_decline_format a mere S_FALSE from the peer is tolerated and only a failure
    // code refuses. Without it, anything but S_OK refuses.
    if (m_filter->conventions().peer_may_decline_format ? FAILED(hr) : hr != S_OK) return VFW_E_INVALIDMEDIATYPE;
  }
  apply_format(*mt);
  // Must come before Reconnect: the graph breaks the connection first, and disconnecting would
  // forget the new type if this flag were still false.
  m_format_set = true;
  if (connected_) {
    IFilterGraph* g = m_filter->graph();
    if (!VTL_CHECK(g)) return S_OK;
    (void)g->Reconnect(this);
  }
  return S_OK;
}

// A connected input already determines the type, so by default the output's format can be set only
// while the input is free.
HRESULT Outpin::set_format_allowed() {
  const Inpin* in = m_filter->input_pin();
  return in && in->is_connected() ? VFW_E_ALREADY_CONNECTED : S_OK;
}

HRESULT Outpin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  MutexLock l(m_filter);
  *mt = nullptr;
  Inpin* in = m_filter->input_pin();
  // A format can be reported if either pin is connected or if SetFormat has fixed one; otherwise
  // there is nothing to describe.
  if (!connected_ && !(in && in->is_connected()) && !m_format_set) return VFW_E_NOT_CONNECTED;
  if (!VTL_CHECK(m_connection_mt.pbFormat)) return VFW_E_NOT_CONNECTED;
  VTL_CHECK(m_connection_mt.cbFormat >= 18);
  auto* t = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!t) return E_OUTOFMEMORY;
  if (!copy_out(m_connection_mt, t)) {
    CoTaskMemFree(t);
    return E_OUTOFMEMORY;
  }
  *mt = t;
  return S_OK;
}

HRESULT Outpin::GetNumberOfCapabilities(int32_t* count, int32_t* size) {
  if (!count || !size) return E_POINTER;
  *count = capability_count();
  *size = *count ? sizeof(AUDIO_STREAM_CONFIG_CAPS) : 0;
  return S_OK;
}

HRESULT Outpin::GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (index < 0 || index >= capability_count()) return E_INVALIDARG;
  if (!mt || !caps) return E_POINTER;
  *mt = nullptr;
  MediaType t;
  AUDIO_STREAM_CONFIG_CAPS c{};
  capability(index, &t, &c);
  t.clone(mt);
  if (!*mt) return E_OUTOFMEMORY;
  // Written after the clone has succeeded, so running out of memory leaves the caller's caps
  // untouched.
  std::memcpy(caps, &c, sizeof c);
  return S_OK;
}

// ===================================================================== Filter

Filter::Filter(LONG* module_lock, IUnknown* outer, Conventions conventions)
    : FilterRoot(module_lock, outer), conventions_(conventions), m_hMutex(CreateMutexA(nullptr, FALSE, nullptr)) {
  VTL_CHECK(m_hMutex);
}

Filter::~Filter() {
  if (m_hMutex) {
    BOOL b = CloseHandle(m_hMutex);
    VTL_CHECK(b);
  }
  if (LONG* modules = module_counter()) VTL_CHECK_AS(*modules > 0, "*m_pLock > 0");
}

HRESULT Filter::new_pin_walk(IEnumPins** out) { return PinList::Create(out, this); }

// The processor is reset and on_run_start called before Commit, so no state from an earlier run
// remains once output buffers become available. An allocator that is already committed is
// accepted, as it may belong to the downstream filter.
HRESULT Filter::start_streaming() {
  if (Inpin* in = input_pin())
    if (processor_t* p = in->processor()) p->reset();
  on_run_start();
  if (Outpin* out = output_pin())
    if (IMemAllocator* a = out->allocator_in_use()) {
      HRESULT hr = a->Commit();
      VTL_CHECK_AS(SUCCEEDED(hr) || hr == VFW_E_ALREADY_COMMITTED, "SUCCEEDED(hr)");
    }
  return S_OK;
}

HRESULT Filter::stop_streaming() {
  if (Outpin* out = output_pin())
    if (IMemAllocator* a = out->allocator_in_use()) {
      // Decommit also makes a GetBuffer call that is waiting for a free buffer return with an
      // error.
      HRESULT hr = a->Decommit();
      VTL_CHECK(SUCCEEDED(hr));
    }
  return S_OK;
}

// ===================================================================== the encoders' common ground

namespace coded {

namespace {
const DWORD kPreferredRates[5] = {44100, 22050, 11025, 5512, 8000};

WAVEFORMATEX* block_of(MediaType* t) { return reinterpret_cast<WAVEFORMATEX*>(t->pbFormat); }

void audio_type(MediaType* t, const GUID& subtype, ULONG cb, ULONG sample_size) {
  // Allocating the block can fail, so callers test pbFormat before filling it in.
  t->set(MEDIATYPE_Audio, subtype, FORMAT_WaveFormatEx, cb, true);
  t->bFixedSizeSamples = TRUE;
  t->bTemporalCompression = FALSE;
  t->lSampleSize = sample_size;
  t->pUnk = nullptr;
}
}  // namespace

void pcm_type(MediaType* out, WORD channels, DWORD rate, ULONG cb) {
  // The block is never smaller than WAVEFORMATEX, while a larger cb leaves extra room behind it.
  // Stereo at 44100 Hz gives a sample size and block align of 4 and 176400 bytes per second.
  audio_type(out, MEDIASUBTYPE_PCM, std::max<ULONG>(cb, sizeof(WAVEFORMATEX)), 2u * channels);
  WAVEFORMATEX* w = block_of(out);
  if (!w) return;
  w->wFormatTag = WAVE_FORMAT_PCM;
  w->nChannels = channels;
  w->nSamplesPerSec = rate;
  w->nAvgBytesPerSec = rate * 2 * channels;
  w->nBlockAlign = static_cast<WORD>(2 * channels);
  w->wBitsPerSample = 16;
  w->cbSize = 0;
}

void block_type(MediaType* out, const GUID& subtype, DWORD rate) {
  audio_type(out, subtype, sizeof(WAVEFORMATEXTENSIBLE), 64);
  auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(out->pbFormat);
  if (!x) return;
  x->Format.wFormatTag = kTagExtensible;
  x->Format.nChannels = 1;
  x->Format.nSamplesPerSec = rate;
  // Each block holds 256 samples in 64 bytes, a quarter byte per sample: 44100 Hz gives 11025
  // bytes per second, and 22050 Hz gives 5512 after integer division.
  x->Format.nAvgBytesPerSec = rate / 4;
  x->Format.nBlockAlign = 64;
  x->Format.wBitsPerSample = 0;
  // The extensible structure has 22 bytes beyond the 18 of WAVEFORMATEX.
  x->Format.cbSize = 22;
  x->Samples.wSamplesPerBlock = 256;
  x->dwChannelMask = SPEAKER_FRONT_CENTER;
  x->SubFormat = subtype;
}

bool is_nelly_extensible(const AM_MEDIA_TYPE* mt, WORD cb, bool exact) {
  // The length test comes first, because the cast below reads fields up to the end of the
  // extensible structure.
  if (mt->cbFormat < sizeof(WAVEFORMATEXTENSIBLE)) return false;
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt->pbFormat);
  if (x->Format.wFormatTag != kTagExtensible) return false;
  // An exact match demands this very extension size, while the loose one also lets longer
  // extensions through.
  if (exact ? x->Format.cbSize != cb : x->Format.cbSize < cb) return false;
  return x->SubFormat == MEDIASUBTYPE_NM;
}

bool is_nelly_fourcc(const AM_MEDIA_TYPE* mt) {
  return mt->subtype == FourccGuid(kTagFourccFFFF) && read_wave_format(mt).wFormatTag == kTagFourccFFFF;
}

// A short or missing block reads as zeros and fails the channel test. Block align must fit the
// channel count, so stereo needs 4.
bool is_pcm16(const AM_MEDIA_TYPE* mt, WORD max_channels) {
  const WAVEFORMATEX w = read_wave_format(mt);
  return mt->subtype == MEDIASUBTYPE_PCM && w.wFormatTag == WAVE_FORMAT_PCM && w.nChannels >= 1 &&
         w.nChannels <= max_channels && w.wBitsPerSample == 16 && w.nBlockAlign == 2 * w.nChannels;
}

AUDIO_STREAM_CONFIG_CAPS stream_caps(WORD max_channels, WORD channel_step, DWORD min_rate, DWORD max_rate) {
  AUDIO_STREAM_CONFIG_CAPS c{};
  c.guid = MEDIATYPE_Audio;
  c.MinimumChannels = 1;
  c.MaximumChannels = max_channels;
  c.ChannelsGranularity = channel_step;
  c.MinimumBitsPerSample = c.MaximumBitsPerSample = 16;
  c.BitsPerSampleGranularity = 0;
  c.MinimumSampleFrequency = min_rate;
  c.MaximumSampleFrequency = max_rate;
  c.SampleFrequencyGranularity = 1;
  return c;
}

EncoderFilter::EncoderFilter(LONG* module_lock, IUnknown* outer, const Codec& codec)
    : Filter(module_lock, outer, kConventions), codec_(codec) {}

const CLSID& EncoderFilter::class_id() const { return codec_.clsid; }

HRESULT EncoderFilter::Run(REFERENCE_TIME start) {
  MutexLock l(this);
  // The base class runs first, and the queue is started only if that succeeded and the input has
  // an agreed type to size its buffers by.
  const HRESULT hr = Filter::Run(start);
  Inpin* in = input_pin();
  if (FAILED(hr) || !in || !in->has_agreed_type()) return hr;
  // Buffers for the largest block the upstream allocator hands out.
  LONG bytes = in->buffer_size();
  ALLOCATOR_PROPERTIES props{};
  if (IMemAllocator* up = in->upstream_allocator(); up && SUCCEEDED(up->GetProperties(&props)))
    bytes = std::max(bytes, props.cbBuffer);
  queue_.set_silence_for_lost(true);
  // Without a queue (none asked for, or no memory for it) the coder works on the delivering
  // thread.
  (void)queue_.start(
      bytes, 0, [in](IMediaSample* s) { return in->receive(s); },
      [this](REFERENCE_TIME t0, REFERENCE_TIME t1) {
        // Both pointers are fetched under the mutex but used after it is released, so a delivery
        // that blocks does not hold up other threads that need the filter.
        ComPtr<IMemAllocator> alloc;
        ComPtr<IMemInputPin> down;
        {
          MutexLock g(this);
          if (Outpin* out = output_pin()) {
            alloc = ComPtr<IMemAllocator>(out->allocator_in_use());
            down = ComPtr<IMemInputPin>(out->downstream());
          }
        }
        DeliverEmptySample(alloc.get(), down.get(), t0, t1);
      });
  return hr;
}

HRESULT EncoderFilter::Stop() {
  // Stopped first, so a coder waiting for an output buffer is woken by the decommit and the
  // thread can end.
  const HRESULT hr = Filter::Stop();
  // Called without the filter's mutex, because the callback given to start takes that mutex
  // itself; holding it while the thread finishes could deadlock.
  queue_.stop();
  return hr;
}

HRESULT EncoderFilter::query_filter_interface(REFIID riid, void** ppv) {
  if (riid == IID_IEncoderQueue) {
    if (!ppv) return E_POINTER;
    queue_part_.AddRef();
    *ppv = static_cast<IEncoderQueue*>(&queue_part_);
    return S_OK;
  }
  return Filter::query_filter_interface(riid, ppv);
}

void EncoderFilter::preferred_type(const Pin&, int32_t index, MediaType* out) {
  // Indexes 0 to 4 are mono PCM and 5 to 9 the coded type at the same rates, so 7 is the coded
  // type at 11025 Hz. Both pins offer the same list.
  if (index < 5)
    pcm_type(out, 1, kPreferredRates[index], sizeof(WAVEFORMATEX));
  else
    block_type(out, codec_.subtype, kPreferredRates[index - 5]);
}

bool EncoderFilter::accepts_type(const Pin& pin, const AM_MEDIA_TYPE* mt) {
  const WAVEFORMATEX w = read_wave_format(mt);
  const bool channels_ok = w.nChannels >= 1 && w.nChannels <= codec_.max_channels;
  const bool fourcc_of_tag = mt->subtype == FourccGuid(w.wFormatTag);
  const bool nelly_ext = is_nelly_extensible(mt);
  const WORD tag = w.wFormatTag;
  // While the other side is fixed, a new type has to belong to the same format family as the one
  // held.
  if (pin.other_side_fixed() && pin.has_agreed_type()) {
    const WAVEFORMATEXTENSIBLE& cur = pin.block();
    const WORD cur_tag = cur.Format.wFormatTag;
    const bool cur_nelly = cur_tag == kTagFourccFFFF || (cur_tag == kTagExtensible && cur.SubFormat == MEDIASUBTYPE_NM);
    const bool passes =
        (fourcc_of_tag && (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_MPEGLAYER3) && tag == cur_tag) ||
        ((tag == kTagFourccFFFF || nelly_ext) && cur_nelly) ||
        (mt->subtype == MEDIASUBTYPE_NM && nelly_ext && cur_tag == kTagExtensible);
    // The rate must equal the held one, so 22050 is refused when 44100 is held. Channels are only
    // checked against the codec's range, not against the held count.
    return passes && w.nSamplesPerSec == cur.Format.nSamplesPerSec && channels_ok;
  }
  // With nothing fixed, any supported family may pass: either the subtype is the GUID built from
  // the format tag, or it is MEDIASUBTYPE_NM with a matching extensible block.
  const bool passes = (fourcc_of_tag && (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_MPEGLAYER3 ||
                                         tag == kTagFourccFFFF || nelly_ext)) ||
                      (mt->subtype == MEDIASUBTYPE_NM && nelly_ext);
  // The codec's own rate test is applied here, where there is no held rate to compare with.
  return passes && !codec_.bad_rate(w.nSamplesPerSec) && channels_ok;
}

}  // namespace coded

}  // namespace vtl::filterkit::AudioTemplate
