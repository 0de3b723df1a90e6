// Allocator, samples, enumerators, and the filter and pin bases.
#include "dshow/base.h"

#include "internal.h"
#include "dshow/pin_info.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>

namespace vtl::dshow {

namespace {
// Supplies the working parts of a filter: samples that return to their pool, pins that negotiate a
// type and an allocator, a filter that starts and stops its pins, and a source pin with its own
// thread. Connect picks a media type, TryConnect offers it to the peer, and CompleteConnect on an
// output pin settles the allocator. Data then runs from GetDeliveryBuffer through Deliver into the
// peer's Receive, which holds the filter's stream lock. Connection changes use the filter lock
// instead. Stopping marks the state and decommits allocators before it waits for the stream lock,
// so that blocked threads can leave.
constexpr REFERENCE_TIME kUnset = 0;

}  // namespace

// ---------------------------------------------------------------------------------------
// MediaSample

MediaSample::MediaSample(IMemAllocator* allocator, LONG size, LONG align, LONG prefix) : allocator_(allocator) {
  // An alignment of 0 would divide by zero below, so anything under 1 means no alignment.
  if (align < 1) align = 1;
  if (prefix < 0) prefix = 0;
  // Rounding up moves the start by at most align - 1 bytes, so the extra align bytes always cover
  // it and size_ bytes remain after data_.
  block_.resize(static_cast<size_t>(size) + align + prefix);
  uintptr_t base = reinterpret_cast<uintptr_t>(block_.data()) + prefix;
  // The prefix is skipped before rounding, so at least prefix bytes lie in front of data_. With
  // base 1003 and align 16 this is 1018 / 16 * 16 = 1008.
  uintptr_t aligned = (base + align - 1) / align * align;
  data_ = reinterpret_cast<BYTE*>(aligned);
  size_ = size;
  actual_ = size;
}

// data_ points into block_, which frees itself; only the attached media type needs an explicit
// release.
MediaSample::~MediaSample() { DeleteMediaType(type_); }

HRESULT MediaSample::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2)
    return GetInterface(static_cast<IMediaSample2*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG MediaSample::AddRef() { return ++refs_; }

// The last release hands the sample back to its allocator instead of deleting it. The count is
// copied to a local first, because once ReleaseBuffer has run another thread may already be using
// the sample.
ULONG MediaSample::Release() {
  ULONG n = --refs_;
  if (n == 0) allocator_->ReleaseBuffer(this);
  return n;
}

// Wipes what the previous user left, so a recycled sample carries no old times, flags or type. The
// data length goes back to the full capacity, not to 0, so a writer that fills less must call
// SetActualDataLength.
void MediaSample::ResetForUse() {
  flags_ = 0;
  actual_ = size_;
  media_time_valid_ = false;
  DeleteMediaType(type_);
  type_ = nullptr;
  start_ = stop_ = kUnset;
}

HRESULT MediaSample::GetPointer(BYTE** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = data_;
  return S_OK;
}
LONG MediaSample::GetSize() { return size_; }

// Success does not mean there was a stop time: with only a start set, a start of 500 yields an end
// of 501 and VFW_S_NO_STOP_TIME. Callers that need a real stop must check for that code.
HRESULT MediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (!start || !end) return E_POINTER;
  if (!(flags_ & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = start_;
  if (!(flags_ & AM_SAMPLE_STOPVALID)) {
    *end = start_ + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *end = stop_;
  return S_OK;
}

// Both valid bits are dropped first, so a null start leaves the sample untimed, and a null end
// leaves it with a start only, even if it had a stop before.
HRESULT MediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  flags_ &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
  if (!start) return S_OK;
  start_ = *start;
  flags_ |= AM_SAMPLE_TIMEVALID;
  if (end) {
    stop_ = *end;
    flags_ |= AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

HRESULT MediaSample::IsSyncPoint() { return (flags_ & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE; }
HRESULT MediaSample::SetSyncPoint(BOOL sync) {
  flags_ = sync ? (flags_ | AM_SAMPLE_SPLICEPOINT) : (flags_ & ~AM_SAMPLE_SPLICEPOINT);
  return S_OK;
}
HRESULT MediaSample::IsPreroll() { return (flags_ & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE; }
HRESULT MediaSample::SetPreroll(BOOL preroll) {
  flags_ = preroll ? (flags_ | AM_SAMPLE_PREROLL) : (flags_ & ~AM_SAMPLE_PREROLL);
  return S_OK;
}
LONG MediaSample::GetActualDataLength() { return actual_; }
HRESULT MediaSample::SetActualDataLength(LONG length) {
  // The full capacity is allowed, as is 0 for an empty sample; a refused length leaves the old one
  // in place.
  if (length < 0 || length > size_) return VFW_E_BUFFER_OVERFLOW;
  actual_ = length;
  return S_OK;
}

HRESULT MediaSample::GetMediaType(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  *mt = nullptr;
  if (!type_) return S_FALSE;
  *mt = CreateMediaType(type_);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

// The old type goes before the new one is copied, so running out of memory leaves the sample with
// no type and the changed flag clear, never with a flag that points at nothing.
HRESULT MediaSample::SetMediaType(AM_MEDIA_TYPE* mt) {
  DeleteMediaType(type_);
  type_ = nullptr;
  flags_ &= ~AM_SAMPLE_TYPECHANGED;
  if (!mt) return S_OK;
  type_ = CreateMediaType(mt);
  if (!type_) return E_OUTOFMEMORY;
  flags_ |= AM_SAMPLE_TYPECHANGED;
  return S_OK;
}

HRESULT MediaSample::IsDiscontinuity() { return (flags_ & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE; }
HRESULT MediaSample::SetDiscontinuity(BOOL d) {
  flags_ = d ? (flags_ | AM_SAMPLE_DATADISCONTINUITY) : (flags_ & ~AM_SAMPLE_DATADISCONTINUITY);
  return S_OK;
}

HRESULT MediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (!start || !end) return E_POINTER;
  if (!media_time_valid_) return VFW_E_MEDIA_TIME_NOT_SET;
  *start = media_start_;
  *end = media_stop_;
  return S_OK;
}

// A null start clears the media time and ignores end. With a start given, a null end is refused
// before anything is stored.
HRESULT MediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (!start) {
    media_time_valid_ = false;
    return S_OK;
  }
  if (!end) return E_POINTER;
  media_start_ = *start;
  media_stop_ = *end;
  media_time_valid_ = true;
  return S_OK;
}

HRESULT MediaSample::GetProperties(DWORD size, BYTE* out) {
  if (!out) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  // A caller with a shorter record gets just the leading bytes it has room for, and never more
  // than the 64 of the full one.
  p.cbData = std::min<DWORD>(size, sizeof(p));
  p.dwSampleFlags = flags_;
  p.lActual = actual_;
  p.tStart = start_;
  p.tStop = stop_;
  p.pMediaType = type_;
  p.pbBuffer = data_;
  p.cbBuffer = size_;
  std::memcpy(out, &p, p.cbData);
  return S_OK;
}

HRESULT MediaSample::SetProperties(DWORD size, const BYTE* in) {
  if (!in) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  // The record must reach at least through tStop, 32 bytes, because everything up to there is read
  // below. Longer input is cut to the known size, and nothing in the sample changes until the
  // length check has passed too.
  if (size < offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId)) return E_INVALIDARG;
  std::memcpy(&p, in, std::min<DWORD>(size, sizeof(p)));
  if (p.lActual < 0 || p.lActual > size_) return VFW_E_BUFFER_OVERFLOW;
  flags_ = p.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED;
  actual_ = p.lActual;
  start_ = p.tStart;
  stop_ = p.tStop;
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// MemAllocator

MemAllocator* MemAllocator::Create() { return new MemAllocator(); }

// A failed allocation of the object itself gives null instead of an exception.
MediaSample* PlatformSamples::make(IMemAllocator* pool, const ALLOCATOR_PROPERTIES& p) {
  return new (std::nothrow) MediaSample(pool, p.cbBuffer, p.cbAlign, p.cbPrefix);
}

// Tells a pool its own samples from foreign ones: the cast gives null for null or for another
// implementation, and the allocator comparison turns away samples that belong to a different pool.
MediaSample* PlatformSamples::own(IMediaSample* sample, IMemAllocator* pool) {
  auto* s = dynamic_cast<MediaSample*>(sample);
  return s && s->allocator() == pool ? s : nullptr;
}

// The order matters: ResetForUse clears the time flags, so it has to come before SetTime. The
// reference added last is the one the receiver gives up to send the sample back to the pool.
void PlatformSamples::hand_out(MediaSample* s, REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  s->ResetForUse();
  s->SetTime(start, stop);
  s->AddRef();
}

// ---------------------------------------------------------------------------------------
// Enumerators

void MediaTypeTraits::hold(AM_MEDIA_TYPE& mt) {
  // The record arrives as a plain copy that still shares the caller's format block. It is replaced
  // by a deep copy, or by an empty record on failure, so that drop never frees memory the caller
  // owns.
  AM_MEDIA_TYPE copy{};
  if (FAILED(CopyMediaType(&copy, &mt))) copy = AM_MEDIA_TYPE{};
  mt = copy;
}

void MediaTypeTraits::drop(AM_MEDIA_TYPE& mt) { FreeMediaType(mt); }

HRESULT MediaTypeTraits::make(const AM_MEDIA_TYPE& mt, AM_MEDIA_TYPE** out) {
  *out = CreateMediaType(&mt);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreatePinEnumerator(const std::vector<IPin*>& pins, IEnumPins** out) {
  return Enumerator<IEnumPins, IID_IEnumPins, CountedSnapshot<IPin>>::Create(out, pins);
}

HRESULT CreateMediaTypeEnumerator(const std::vector<AM_MEDIA_TYPE>& types, IEnumMediaTypes** out) {
  return Enumerator<IEnumMediaTypes, IID_IEnumMediaTypes, MediaTypeSnapshot>::Create(out, types);
}

// GUID_NULL in the pattern accepts anything in that field; a GUID_NULL in mt gets no such
// treatment, so the order of arguments matters. The format blocks are not compared.
bool MediaTypeMatches(const AM_MEDIA_TYPE& pattern, const AM_MEDIA_TYPE& mt) {
  if (pattern.majortype != GUID_NULL && pattern.majortype != mt.majortype) return false;
  if (pattern.subtype != GUID_NULL && pattern.subtype != mt.subtype) return false;
  if (pattern.formattype != GUID_NULL && pattern.formattype != mt.formattype) return false;
  return true;
}

HRESULT DeliverCopy(BaseOutputPin* pin, const BYTE* data, LONG size, REFERENCE_TIME start, REFERENCE_TIME stop,
                    bool discontinuity) {
  // An unconnected pin counts as success, so a filter can feed optional outputs without checking
  // each one.
  if (!pin->IsConnected()) return S_OK;
  ComPtr<IMediaSample> sample;
  HRESULT hr = pin->GetDeliveryBuffer(sample.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* out = nullptr;
  sample->GetPointer(&out);
  // The pool's buffers may be smaller than the data, since their size was settled at connection
  // time. Nothing is copied in that case, and the sample goes back to the pool when the pointer
  // leaves scope.
  if (!out || sample->GetSize() < size) return E_UNEXPECTED;
  std::memcpy(out, data, static_cast<size_t>(size));
  sample->SetActualDataLength(size);
  // Times are set here rather than passed to GetDeliveryBuffer, and each copy is marked as a sync
  // point, so this suits data whose samples can be decoded independently.
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
  return pin->Deliver(sample.get());
}

bool MatchesOwnType(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE& own) {
  if (!MediaTypeMatches(mt, own)) return false;
  // With no format type named there is no format block to compare. Otherwise the block must be
  // present and equal byte for byte to the pin's own.
  if (mt.formattype == GUID_NULL) return true;
  return mt.cbFormat == own.cbFormat && mt.pbFormat && std::memcmp(mt.pbFormat, own.pbFormat, own.cbFormat) == 0;
}

// A null subtype still counts as fully specified, since only the major type and format type are
// looked at.
bool MediaTypeFullySpecified(const AM_MEDIA_TYPE& mt) {
  return mt.majortype != GUID_NULL && mt.formattype != GUID_NULL;
}

bool MediaTypesEqual(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  if (a.majortype != b.majortype || a.subtype != b.subtype || a.formattype != b.formattype) return false;
  if (a.cbFormat != b.cbFormat) return false;
  // Stops at a length of 0, so null format pointers never reach memcmp.
  return a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0;
}

// ---------------------------------------------------------------------------------------
// BasePin

BasePin::BasePin(BaseFilter* filter, PIN_DIRECTION dir, std::wstring name)
    : PinConnection(filter, std::move(name), dir), filter_(filter) {}

BasePin::~BasePin() { ClearConnection(); }

// The record is zeroed after its block is freed, so clearing twice, as a disconnect followed by
// the destructor does, frees nothing a second time.
void BasePin::ClearConnection() {
  connected_ = nullptr;
  FreeMediaType(mt_);
  mt_ = AM_MEDIA_TYPE{};
}

HRESULT BasePin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  return QueryPinInterface(riid, ppv);
}

// End of the chain: a derived pin answers for its extra interfaces and passes the rest down to
// here, where the output pointer is cleared.
HRESULT BasePin::QueryPinInterface(REFIID, void** ppv) {
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// A pin has no count of its own. A reference on it keeps the whole filter alive, and it must not
// be deleted through its own Release.
ULONG BasePin::AddRef() { return filter_->AddRef(); }
ULONG BasePin::Release() { return filter_->Release(); }

// Offers no types. The result is a success code, so the loops that call this stop on anything
// other than S_OK.
HRESULT BasePin::GetMediaType(int, AM_MEDIA_TYPE*) { return VFW_S_NO_MORE_ITEMS; }
HRESULT BasePin::CompleteConnect(IPin*) { return S_OK; }
void BasePin::BreakConnect() {}

HRESULT BasePin::TryConnect(IPin* receiver, const AM_MEDIA_TYPE* mt) {
  // Any answer but S_OK is a refusal, S_FALSE included.
  if (CheckMediaType(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = CopyMediaType(&mt_, mt);
  if (FAILED(hr)) return hr;
  // The peer and type are recorded before the peer is called, so this pin already looks connected
  // if the peer asks it something from inside ReceiveConnection.
  connected_ = ComPtr<IPin>(receiver);
  hr = receiver->ReceiveConnection(this, mt);
  if (FAILED(hr)) {
    ClearConnection();
    return hr;
  }
  hr = CompleteConnect(receiver);
  if (FAILED(hr)) {
    // The peer has already accepted by now, so it must be told to disconnect, or it would stay
    // connected to a pin that is free again. BreakConnect runs before ClearConnection because it
    // may still need the peer and the type.
    receiver->Disconnect();
    BreakConnect();
    ClearConnection();
    return hr;
  }
  return S_OK;
}

HRESULT BasePin::Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) {
  if (!receiver) return E_POINTER;
  ScopedLock l(filter_->filter_lock());
  if (connected_) return VFW_E_ALREADY_CONNECTED;
  if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  PIN_DIRECTION d;
  if (FAILED(receiver->QueryDirection(&d)) || d == dir_) return VFW_E_INVALID_DIRECTION;
  // A complete type is the only one tried; its failure is returned as it is, with no fallback to
  // other types.
  if (mt && MediaTypeFullySpecified(*mt)) return TryConnect(receiver, mt);

  // Our own preferred types first (a format chosen through IAMStreamConfig wins), then the
  // receiver's; each must match the partial type given.
  HRESULT first_failure = S_OK;
  auto attempt = [&](const AM_MEDIA_TYPE& cand) -> bool {
    if (mt && !MediaTypeMatches(*mt, cand)) return false;
    HRESULT hr = TryConnect(receiver, &cand);
    if (SUCCEEDED(hr)) return true;
    // Only the first failure is kept. If the first candidate fails with VFW_E_NO_TRANSPORT and the
    // next is refused for its type, the caller still sees VFW_E_NO_TRANSPORT.
    if (first_failure == S_OK) first_failure = hr;
    return false;
  };
  for (int i = 0;; ++i) {
    AM_MEDIA_TYPE cand{};
    if (GetMediaType(i, &cand) != S_OK) {
      FreeMediaType(cand);
      break;
    }
    bool ok = attempt(cand);
    // TryConnect keeps its own copy of the type, so the candidate is freed whether or not it
    // connected.
    FreeMediaType(cand);
    if (ok) return S_OK;
  }
  ComPtr<IEnumMediaTypes> types;
  if (SUCCEEDED(receiver->EnumMediaTypes(types.put())) && types) {
    AM_MEDIA_TYPE* cand = nullptr;
    ULONG got = 0;
    while (types->Next(1, &cand, &got) == S_OK && got == 1) {
      // The receiver may list partial types, and those are skipped: a connection needs at least a
      // major type and a format type.
      bool ok = MediaTypeFullySpecified(*cand) && attempt(*cand);
      DeleteMediaType(cand);
      if (ok) return S_OK;
    }
  }
  return first_failure == S_OK || first_failure == VFW_E_TYPE_NOT_ACCEPTED ? VFW_E_NO_ACCEPTABLE_TYPES : first_failure;
}

HRESULT BasePin::accept_connection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  PIN_DIRECTION d;
  if (FAILED(connector->QueryDirection(&d)) || d == dir_) return VFW_E_INVALID_DIRECTION;
  if (CheckMediaType(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  // Stores a copy, since the connector keeps ownership of mt. The peer itself is not recorded
  // here.
  return CopyMediaType(&mt_, mt);
}

void BasePin::connection_undone() {
  BreakConnect();
  ClearConnection();
}

void BasePin::disconnected() {
  BreakConnect();
  ClearConnection();
}

HRESULT BasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  // Errors from CheckMediaType are folded into S_FALSE, so the caller learns only yes or no.
  return CheckMediaType(mt) == S_OK ? S_OK : S_FALSE;
}

HRESULT BasePin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  std::vector<AM_MEDIA_TYPE> types;
  for (int i = 0;; ++i) {
    AM_MEDIA_TYPE mt{};
    if (GetMediaType(i, &mt) != S_OK) {
      FreeMediaType(mt);
      break;
    }
    // A plain copy that hands the format block to the vector. The enumerator takes deep copies,
    // which is why every entry is freed below even when creating it succeeded.
    types.push_back(mt);
  }
  HRESULT hr = CreateMediaTypeEnumerator(types, out);
  for (auto& t : types) FreeMediaType(t);
  return hr;
}

HRESULT BasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
HRESULT BasePin::EndOfStream() { return S_OK; }
HRESULT BasePin::BeginFlush() { return S_OK; }
HRESULT BasePin::EndFlush() { return S_OK; }
HRESULT BasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

// ---------------------------------------------------------------------------------------
// BaseOutputPin

BaseOutputPin::~BaseOutputPin() { BaseOutputPin::BreakConnect(); }

HRESULT BaseOutputPin::CompleteConnect(IPin* peer) {
  ComPtr<IMemInputPin> in;
  HRESULT hr = peer->QueryInterface(IID_IMemInputPin, in.put_void());
  if (FAILED(hr)) return VFW_E_NO_TRANSPORT;
  ALLOCATOR_PROPERTIES req{0, 0, 0, 0};
  // A failing peer may have written part of the record, so it is reset to zeros. BaseInputPin
  // answers E_NOTIMPL, which makes this the usual path between pins of this kind, and
  // DecideBufferSize starts from nothing.
  if (FAILED(in->GetAllocatorRequirements(&req))) req = ALLOCATOR_PROPERTIES{0, 0, 0, 0};
  DecideBufferSize(&req);
  if (req.cbBuffer <= 0) req.cbBuffer = 1;

  ComPtr<IMemAllocator> alloc;
  ALLOCATOR_PROPERTIES actual{};
  bool ok = false;
  if (SUCCEEDED(in->GetAllocator(alloc.put())) && alloc) {
    // The peer's allocator is used only if it takes the properties, grants buffers at least as
    // large as asked and the peer agrees to it. If 4096 bytes are needed and it grants 2048, the
    // pool below takes its place.
    ok = SUCCEEDED(alloc->SetProperties(&req, &actual)) && actual.cbBuffer >= req.cbBuffer &&
         SUCCEEDED(in->NotifyAllocator(alloc.get(), FALSE));
  }
  if (!ok) {
    alloc.attach(MemAllocator::Create());
    hr = alloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    hr = in->NotifyAllocator(alloc.get(), FALSE);
    if (FAILED(hr)) return hr;
  }
  // The members are set only once everything has succeeded, so a failed attempt leaves no
  // half-made transport behind.
  input_ = std::move(in);
  allocator_ = std::move(alloc);
  return S_OK;
}

void BaseOutputPin::BreakConnect() {
  // Decommit comes before the reference is dropped, so a thread waiting in GetBuffer is let go.
  // The null test makes repeated calls harmless.
  if (allocator_) allocator_->Decommit();
  allocator_ = nullptr;
  input_ = nullptr;
}

// An unconnected pin has no allocator and succeeds, so it does not keep its filter from starting.
HRESULT BaseOutputPin::Active() { return allocator_ ? allocator_->Commit() : S_OK; }
void BaseOutputPin::Inactive() {
  if (allocator_) allocator_->Decommit();
}

HRESULT BaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                         DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  if (!allocator_) return VFW_E_NO_ALLOCATOR;
  return allocator_->GetBuffer(sample, start, stop, flags);
}

// Samples travel through the peer's IMemInputPin, while end of stream, flushes and segments go
// through its IPin. Only the first depends on CompleteConnect having finished.
HRESULT BaseOutputPin::Deliver(IMediaSample* sample) { return input_ ? input_->Receive(sample) : VFW_E_NOT_CONNECTED; }
HRESULT BaseOutputPin::DeliverEndOfStream() { return connected_ ? connected_->EndOfStream() : VFW_E_NOT_CONNECTED; }
HRESULT BaseOutputPin::DeliverBeginFlush() { return connected_ ? connected_->BeginFlush() : VFW_E_NOT_CONNECTED; }
HRESULT BaseOutputPin::DeliverEndFlush() { return connected_ ? connected_->EndFlush() : VFW_E_NOT_CONNECTED; }
HRESULT BaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return connected_ ? connected_->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}

// ---------------------------------------------------------------------------------------
// BaseInputPin

BaseInputPin::~BaseInputPin() { BaseInputPin::BreakConnect(); }

HRESULT BaseInputPin::QueryPinInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return BasePin::QueryPinInterface(riid, ppv);
}

void BaseInputPin::BreakConnect() { allocator_ = nullptr; }

HRESULT BaseInputPin::Active() {
  // Ends a flush that was still open when the filter stopped; otherwise Receive would keep
  // answering S_FALSE after a restart.
  flushing_ = false;
  return S_OK;
}
void BaseInputPin::Inactive() {
  if (allocator_) allocator_->Decommit();
}

HRESULT BaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  ScopedLock l(filter_->filter_lock());
  // The pool is made on first request and kept, so repeated calls offer the same one until
  // NotifyAllocator replaces it. The caller receives a reference of its own.
  if (!allocator_) allocator_.attach(MemAllocator::Create());
  *allocator = ComPtr<IMemAllocator>(allocator_).detach();
  return S_OK;
}

HRESULT BaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL read_only) {
  if (!allocator) return E_POINTER;
  ScopedLock l(filter_->filter_lock());
  allocator_ = ComPtr<IMemAllocator>(allocator);
  read_only_ = read_only != 0;
  return S_OK;
}

HRESULT BaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  return E_NOTIMPL;
}

// Holds the stream lock through OnReceive, which lets stopping and EndFlush wait for the sample in
// progress. During a flush the answer is S_FALSE, which a PushSourcePin takes as the signal to end
// its thread.
HRESULT BaseInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  ScopedLock l(filter_->stream_lock());
  if (filter_->state() == State_Stopped) return VFW_E_WRONG_STATE;
  if (flushing_) return S_FALSE;
  if (!connected_) return VFW_E_NOT_CONNECTED;
  return OnReceive(sample);
}

HRESULT BaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  // Each sample goes through the full Receive, so the state and flush checks are made again for
  // every one of them.
  return ReceiveEach(samples, count, processed, kPlainBatch, [this](IMediaSample* s) { return Receive(s); });
}

HRESULT BaseInputPin::EndOfStream() {
  ScopedLock l(filter_->stream_lock());
  if (filter_->state() == State_Stopped) return VFW_E_WRONG_STATE;
  if (flushing_) return S_FALSE;
  return OnEndOfStream();
}

HRESULT BaseInputPin::BeginFlush() {
  // Set without the stream lock: a streaming thread may hold it inside OnReceive, and waiting for
  // that thread would hold up the very flush meant to release it. Later samples are refused at
  // once.
  flushing_ = true;
  return OnBeginFlush();
}

HRESULT BaseInputPin::EndFlush() {
  // Waits for a Receive still in progress, so the flag is not cleared, nor OnEndFlush run, while
  // an old sample is being handled.
  ScopedLock l(filter_->stream_lock());
  flushing_ = false;
  return OnEndFlush();
}

HRESULT BaseInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return OnNewSegment(start, stop, rate);
}

// ---------------------------------------------------------------------------------------
// BaseFilter

HRESULT BaseFilter::QueryFilterInterface(REFIID, void** ppv) {
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT BaseFilter::stop_streaming() {
  // The state changes before the pins go inactive, so a streaming thread woken by a decommit and
  // coming back to Receive is refused.
  state_ = State_Stopped;
  for (int i = 0; i < GetPinCount(); ++i) GetPin(i)->Inactive();
  return S_OK;
}

void BaseFilter::stopped_unlocked() {
  // Runs before the wait, so a derived filter can release here whatever its streaming thread is
  // blocked on; released any later, the wait would not end.
  OnInactive();
  // Wait for a streaming thread that is inside Receive / EndOfStream of this filter.
  ScopedLock s(stream_lock_);
}

HRESULT BaseFilter::start_streaming() {
  HRESULT hr = S_OK;
  for (int i = 0; i < GetPinCount() && SUCCEEDED(hr); ++i) hr = GetPin(i)->Active();
  if (SUCCEEDED(hr)) hr = OnActive();
  if (FAILED(hr)) {
    // Every pin is made inactive, including those whose Active never ran, so Inactive must cope
    // with a pin that was not started.
    for (int i = 0; i < GetPinCount(); ++i) GetPin(i)->Inactive();
  }
  return hr;
}

bool BaseFilter::StreamTime(REFERENCE_TIME* t) {
  ScopedLock l(filter_lock_);
  if (!clock_ || state_ == State_Stopped) return false;
  REFERENCE_TIME now = 0;
  if (FAILED(clock_->GetTime(&now))) return false;
  *t = now - start_;
  return true;
}

void BaseFilter::joined_graph() {
  // Not counted: the graph holds the filter, and outlives our membership.
  ComPtr<IMediaEventSink> sink;
  // With no graph the local pointer stays null and so does sink_, after which NotifyEvent answers
  // E_UNEXPECTED.
  if (graph_) (void)graph_->QueryInterface(IID_IMediaEventSink, sink.put_void());
  sink_ = sink.get();
}

HRESULT BaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
  // No filter lock: streaming threads post events while another thread holds it.
  IMediaEventSink* sink = sink_.load();
  return sink ? sink->Notify(code, param1, param2) : E_UNEXPECTED;
}

// ---------------------------------------------------------------------------------------
// PushSourcePin

PushSourcePin::~PushSourcePin() { StopStreaming(); }

HRESULT PushSourcePin::StartStreaming() {
  // A thread that ended by itself stays joinable until joined, so StopStreaming has to run before
  // streaming can start again.
  if (thread_.joinable()) return S_OK;
  if (!IsConnected()) return S_OK;  // nothing to deliver to
  // Cleared before the thread exists, because ThreadMain tests stop_ first and would otherwise
  // leave at once on a restart.
  stop_ = false;
  end_ = false;
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void PushSourcePin::StopStreaming() {
  {
    ScopedLock l(sleep_m_);
    // Set under the mutex so that a thread about to sleep cannot miss it between its check and its
    // wait. This does not wake a thread waiting for a buffer; that takes a decommit, as in
    // BaseOutputPin::Inactive.
    stop_ = true;
  }
  sleep_cv_.notify_all();
  // A thread cannot join itself, so a call made from the streaming thread only raises the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PushSourcePin::RequestEndOfStream() {
  {
    ScopedLock l(sleep_m_);
    // Only cuts a sleep short. ThreadMain does not look at this flag, so FillBuffer has to return
    // S_FALSE for the end of stream to be sent.
    end_ = true;
  }
  sleep_cv_.notify_all();
}

bool PushSourcePin::SleepUntilStopped(uint32_t ms) {
  std::unique_lock<std::mutex> l(sleep_m_);
  // True means the full time passed, false that a stop or an end was requested, even before the
  // call. The predicate also absorbs spurious wakeups.
  return !sleep_cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return stop_.load() || end_.load(); });
}

void PushSourcePin::ThreadMain() {
  OnThreadStart();
  while (!stop_) {
    HRESULT hr = S_OK;
    bool filled = false;
    {
      ComPtr<IMediaSample> sample;
      hr = GetDeliveryBuffer(sample.put(), nullptr, nullptr, 0);
      if (FAILED(hr)) break;  // decommitted: the filter is stopping
      // S_OK means a sample to deliver, S_FALSE the end of the stream and a failure an error to
      // report; any other success code ends the thread without a word.
      hr = FillBuffer(sample.get());
      filled = hr == S_OK;
      if (filled) hr = Deliver(sample.get());
    }  // the sample is back with the allocator before anyone is told anything
    if (filled) {
      // The graph stops downstream filters first: one that has stopped refuses the sample
      // (wrong state, or its allocator no longer committed) while this source still runs. That
      // is this source's own stop on its way, not a fault to report.
      if (FAILED(hr)) {
        const bool downstream_stopped = hr == VFW_E_WRONG_STATE || hr == VFW_E_NOT_COMMITTED;
        if (!downstream_stopped && !stop_ && filter_->state() != State_Stopped)
          filter_->NotifyEvent(EC_ERRORABORT, hr, 0);
        break;
      }
      // No end of stream follows in this case, unlike an S_FALSE from FillBuffer.
      if (hr == S_FALSE) break;  // downstream wants no more
      continue;
    }
    if (hr == S_FALSE) {
      DeliverEndOfStream();
    } else if (FAILED(hr) && !stop_) {
      filter_->NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    break;
  }
  // All exits from the loop lead here, so OnThreadEnd pairs with OnThreadStart on the same thread.
  OnThreadEnd();
}

}  // namespace vtl::dshow
