// The multiplexer filter: COM identity, state machine, pin table, metadata answers and the
// seeking forwarded to the filters upstream.
#include "win/check.h"
#include <cstring>
#include <new>

#include "win/sync.h"
#include "zktmuxpin.h"

namespace vtl::zktmux {

// The nested interface objects get their back pointer first, as they reach the filter only through
// it. The unique_ptr members own the pins, while pins_ holds plain pointers in a fixed order:
// video, audio, output. The mutex is created without a name and not owned by the calling thread.
ZktMuxFilter::ZktMuxFilter(LONG* module_lock, IUnknown* outer) : FilterRoot(module_lock, outer) {
  meta_.f = pages_.f = seeking_.f = this;
  video_ = std::make_unique<InpinVideo>(this);
  audio_ = std::make_unique<InpinAudio>(this);
  stream_ = std::make_unique<Outpin>(this);
  pins_[0] = video_.get();
  pins_[1] = audio_.get();
  pins_[2] = stream_.get();
  m_hMutex = CreateMutexW(nullptr, FALSE, nullptr);
}

ZktMuxFilter::~ZktMuxFilter() {
  // The pins go first: the output pin closes its server connections, whose threads take the
  // filter mutex until they end.
  stream_.reset();
  audio_.reset();
  video_.reset();
  // Closed last, because the pins may still use the mutex while they are being destroyed.
  CloseHandle(m_hMutex);
}

HRESULT ZktMuxFilter::CreateInstance(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // COM aggregation rule: an outer object must ask for IUnknown first, since it needs the inner
  // object's own, non-delegating one.
  if (outer && riid != IID_IUnknown) {
    *ppv = nullptr;
    return E_INVALIDARG;
  }
  auto* f = new (std::nothrow) ZktMuxFilter(module_lock, outer);
  if (!f) return E_OUTOFMEMORY;
  const ComPtr<IUnknown> inner(f->nondelegating(), false);  // the filter is made with one reference
  // On success this adds the caller's reference, and the local one is dropped on return. If the
  // interface is not supported, dropping the local reference leaves none, so the new filter is
  // released without further cleanup here.
  return inner->QueryInterface(riid, ppv);
}

// Hands out the nested objects for property pages, metadata and seeking. Each pointer is given out
// with a reference already added, which the caller must release.
HRESULT ZktMuxFilter::query_filter_interface(REFIID riid, void** ppv) {
  IUnknown* p = nullptr;
  if (riid == IID_ISpecifyPropertyPages) {
    p = &pages_;
  } else if (riid == IID_IZktMetaData) {
    p = &meta_;
  } else if (riid == IID_IMediaSeeking) {
    p = &seeking_;
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  p->AddRef();
  *ppv = p;
  return S_OK;
}

HRESULT ZktMuxFilter::new_pin_walk(IEnumPins** out) { return ZktPinEnum::Create(out, this); }

HRESULT ZktMuxFilter::stop_streaming() {
  // The inputs' allocators go first: an encoder waiting for a buffer wakes and fails
  // instead of waiting for samples this stop is about to release. Its filter commits the
  // allocator again when the graph leaves the stopped state.
  video_->Inactive();
  audio_->Inactive();
  // The stream ends whenever it started, also when no sample ever arrived: the reserved
  // metadata is finished and the engine gets the session's last event.
  if (stream_->stream_begun()) stream_->StreamEnd();
  return S_OK;
}

HRESULT ZktMuxFilter::start_streaming() {
  stream_->StreamStart();
  return S_OK;
}

// --- IZktMetaData --------------------------------------------------------------------------

HRESULT ZktMuxFilter::Meta::GetDuration(double* v) {
  if (!v) return E_POINTER;
  *v = f->stream_->duration();
  // A negative duration means that none is known. The value is stored either way, so the caller
  // must look at S_FALSE before using it.
  return *v >= 0 ? S_OK : S_FALSE;
}

namespace {
// The video header of the connection, or null when the pin is unconnected, the header is smaller
// than the 40 bytes of a BITMAPINFOHEADER, or the width is not positive. The pointer refers to the
// pin's own format data and is meant for immediate use.
const BITMAPINFOHEADER* ConnectedHeader(InpinVideo& pin) {
  if (!pin.connected()) return nullptr;
  const BITMAPINFOHEADER& h = pin.vih()->bmiHeader;
  return h.biSize >= 40 && h.biWidth > 0 ? &h : nullptr;
}
}  // namespace

// The metadata getters share one convention: E_POINTER for a null argument, and S_FALSE where the
// value is not available. Here that comes with a width of 0.
HRESULT ZktMuxFilter::Meta::GetWidth(double* v) {
  if (!v) return E_POINTER;
  const BITMAPINFOHEADER* h = ConnectedHeader(*f->video_);
  *v = h ? h->biWidth : 0;
  return h ? S_OK : S_FALSE;
}

HRESULT ZktMuxFilter::Meta::GetHeight(double* v) {
  if (!v) return E_POINTER;
  // Bitmap heights can be negative for top-down images. Such a height is reported as 0 with
  // S_FALSE, like a missing one, although GetWidth still answers for the same connection.
  const BITMAPINFOHEADER* h = ConnectedHeader(*f->video_);
  *v = h && h->biHeight > 0 ? h->biHeight : 0;
  return *v > 0 ? S_OK : S_FALSE;
}

HRESULT ZktMuxFilter::Meta::GetFramerate(double* v) {
  if (!v) return E_POINTER;
  *v = 0;
  // The connection is tested first because the format is only looked at on a connected pin; the
  // second test keeps the division below from using zero. A frame time of 333667 gives about
  // 29.97.
  if (!f->video_->connected() || f->video_->vih()->AvgTimePerFrame <= 0) return S_FALSE;
  *v = 10000000.0 / static_cast<double>(f->video_->vih()->AvgTimePerFrame);
  return S_OK;
}

// Returns a new string that the caller frees with SysFreeString. With no creation date yet, the
// result is S_FALSE and a null string.
HRESULT ZktMuxFilter::Meta::GetCreationDate(BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  const std::string& s = f->stream_->creation_date();
  if (s.empty()) return S_FALSE;
  std::wstring w;
  // Each byte goes through unsigned char, so values from 0x80 up become the characters U+0080 to
  // U+00FF instead of being sign-extended.
  for (char c : s) w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  *text = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT ZktMuxFilter::Pages::GetPages(CAUUID* pages) {
  return vtl::dshow::FillPages(pages, {CLSID_ZktMuxPropertyPage});
}

// --- IMediaSeeking ------------------------------------------------------------------------

ComPtr<IMediaSeeking> ZktMuxFilter::Seeking::Upstream(Inpin& pin) {
  // Asks the output pin connected to this input for its seeking interface. An unconnected input
  // and a peer without seeking both give null, so callers can't tell the two apart from this
  // result.
  ComPtr<IMediaSeeking> s;
  ComPtr<IPin> up;
  if (pin.ConnectedTo(up.put()) != S_OK || !up) return s;
  if (FAILED(up->QueryInterface(IID_IMediaSeeking, s.put_void()))) s = nullptr;
  return s;
}

// Video is preferred; audio answers when the video input is unconnected or its peer can't seek.
ComPtr<IMediaSeeking> ZktMuxFilter::Seeking::First() {
  ComPtr<IMediaSeeking> s = Upstream(*f->video_);
  if (!s) s = Upstream(*f->audio_);
  return s;
}

// The lock is held for the whole upstream call. It is declared before the pointer, so the upstream
// reference is released while the filter is still locked. With no seekable input the answer is
// E_FAIL.
#define ZKTMUX_FORWARD(call)         \
  lock_t l(f);                       \
  ComPtr<IMediaSeeking> s = First(); \
  return s ? s->call : E_FAIL;

// These calls go to a single upstream filter, the one First picks, and return its answer
// unchanged. SetTimeFormat and SetPositions are written out below because they have to deal with
// both inputs.
HRESULT ZktMuxFilter::Seeking::GetCapabilities(DWORD* caps){
    ZKTMUX_FORWARD(GetCapabilities(caps))} HRESULT ZktMuxFilter::Seeking::CheckCapabilities(DWORD* caps){
    ZKTMUX_FORWARD(CheckCapabilities(caps))} HRESULT ZktMuxFilter::Seeking::IsFormatSupported(const GUID* format){
    ZKTMUX_FORWARD(IsFormatSupported(format))} HRESULT ZktMuxFilter::Seeking::QueryPreferredFormat(GUID* format){
    ZKTMUX_FORWARD(QueryPreferredFormat(format))} HRESULT ZktMuxFilter::Seeking::GetTimeFormat(GUID* format){
    ZKTMUX_FORWARD(GetTimeFormat(format))} HRESULT ZktMuxFilter::Seeking::IsUsingTimeFormat(const GUID* format){
    ZKTMUX_FORWARD(IsUsingTimeFormat(format))} HRESULT ZktMuxFilter::Seeking::GetDuration(LONGLONG* d){
    ZKTMUX_FORWARD(GetDuration(d))} HRESULT ZktMuxFilter::Seeking::GetStopPosition(LONGLONG* stop){
    ZKTMUX_FORWARD(GetStopPosition(stop))} HRESULT ZktMuxFilter::Seeking::GetCurrentPosition(LONGLONG* cur){
    ZKTMUX_FORWARD(GetCurrentPosition(cur))} HRESULT ZktMuxFilter::Seeking::ConvertTimeFormat(LONGLONG* target,
                                                                                              const GUID* tf,
                                                                                              LONGLONG source,
                                                                                              const GUID* sf){
    ZKTMUX_FORWARD(ConvertTimeFormat(target, tf, source,
                                     sf))} HRESULT ZktMuxFilter::Seeking::GetPositions(LONGLONG* cur, LONGLONG* stop){
    ZKTMUX_FORWARD(GetPositions(cur, stop))} HRESULT ZktMuxFilter::Seeking::GetAvailable(LONGLONG* e, LONGLONG* la){
    ZKTMUX_FORWARD(GetAvailable(e, la))} HRESULT ZktMuxFilter::Seeking::SetRate(double rate){
    ZKTMUX_FORWARD(SetRate(rate))} HRESULT ZktMuxFilter::Seeking::GetRate(double* rate){
    ZKTMUX_FORWARD(GetRate(rate))} HRESULT ZktMuxFilter::Seeking::GetPreroll(LONGLONG* p){ZKTMUX_FORWARD(GetPreroll(p))}
#undef ZKTMUX_FORWARD

// Both branches must use the same time format, since SetPositions passes the positions returned by
// video on to audio. An input without upstream seeking is skipped, so with none at all the result
// is S_OK. Video comes first, and a failure there leaves audio untouched.
HRESULT ZktMuxFilter::Seeking::SetTimeFormat(const GUID* format) {
  lock_t l(f);
  for (Inpin* pin : {static_cast<Inpin*>(f->video_.get()), static_cast<Inpin*>(f->audio_.get())}) {
    if (ComPtr<IMediaSeeking> s = Upstream(*pin)) {
      HRESULT hr = s->SetTimeFormat(format);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

// Moves both upstream branches, and only while the filter is stopped. Video goes first and decides
// the position; audio is then sent to the place video reports. Without a video connection the
// request passes to audio with the caller's own pointers.
HRESULT ZktMuxFilter::Seeking::SetPositions(LONGLONG* current, DWORD current_flags, LONGLONG* stop, DWORD stop_flags) {
  lock_t l(f);
  if (!f->stopped()) return VFW_E_WRONG_STATE;
  if (!f->video_->connected()) {
    ComPtr<IMediaSeeking> a = f->audio_->connected() ? Upstream(*f->audio_) : nullptr;
    return a ? a->SetPositions(current, current_flags, stop, stop_flags) : E_FAIL;
  }
  ComPtr<IMediaSeeking> v = Upstream(*f->video_);
  if (!v) return E_FAIL;
  // Local copies are used because either pointer may be null and because the caller's values must
  // change only on request.
  LONGLONG cur = current ? *current : 0, st = stop ? *stop : 0;
  // The return flag is added so that video writes back where it really landed. If 50000000 was
  // asked for and video reports 48000000, audio below is sent to 48000000 and both start together.
  HRESULT hr = v->SetPositions(&cur, current_flags | AM_SEEKING_ReturnTime, &st, stop_flags | AM_SEEKING_ReturnTime);
  if (FAILED(hr)) return hr;
  // The adjusted positions reach the caller only where its own flags asked for them; the added
  // flag stays internal.
  if (current && (current_flags & AM_SEEKING_ReturnTime)) *current = cur;
  if (stop && (stop_flags & AM_SEEKING_ReturnTime)) *stop = st;
  if (!f->audio_->connected()) return S_OK;
  ComPtr<IMediaSeeking> a = Upstream(*f->audio_);
  if (!a) return E_FAIL;
  // Audio gets the caller's original flags, without the added return flag, and its result becomes
  // the result of the whole call.
  return a->SetPositions(&cur, current_flags, &st, stop_flags);
}

}  // namespace vtl::zktmux

HRESULT ZktMuxCreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  // Cleared up front, so an early failure such as a refused aggregation or lack of memory leaves a
  // null pointer. A null ppv itself is turned down by CreateInstance.
  if (ppv) *ppv = nullptr;
  return vtl::zktmux::ZktMuxFilter::CreateInstance(nullptr, outer, riid, ppv);
}
