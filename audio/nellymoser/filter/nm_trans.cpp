// The Nellymoser encoder filter, its two pins and the per-connection processors.
#include "nellymoser/nm_trans.h"

#include "filterkit/factories.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "dshow/pin_info.h"
#include "win/sync.h"

using vtl::nelly::nciIOBlock;

namespace NMTrans {

GUID FourccGuidOf(DWORD code);

namespace {

[[noreturn]] void AssertFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
  std::abort();
}
#define NM_ASSERT(e) ((e) ? (void)0 : AssertFailed(#e, __FILE__, __LINE__))

class MutexLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) { WaitForSingleObject(h_, 0xFFFFFFFF); }
  ~MutexLock() { ReleaseMutex(h_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE h_;
};

constexpr WORD kTagExtensible = 0xFFFE;
constexpr WORD kTagNellyFourcc = 0xFFFF;
const DWORD kPreferredRates[5] = {44100, 22050, 11025, 5512, 8000};

WAVEFORMATEX* Wfx(const AM_MEDIA_TYPE* mt) { return reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat); }

bool IsAudioWave(const AM_MEDIA_TYPE* mt) {
  return mt && mt->majortype == MEDIATYPE_Audio && mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat &&
         mt->cbFormat >= 18;
}

// An extensible Nellymoser block: at least 40 bytes, tag 0xFFFE, cbSize >= min_cb, sub-format NM.
bool IsNellyExtensible(const AM_MEDIA_TYPE* mt, WORD min_cb, bool exact_cb) {
  if (mt->cbFormat < 40) return false;
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt->pbFormat);
  if (x->Format.wFormatTag != kTagExtensible) return false;
  if (exact_cb ? x->Format.cbSize != min_cb : x->Format.cbSize < min_cb) return false;
  return x->SubFormat == MEDIASUBTYPE_NM;
}

bool IsNellyFourcc(const AM_MEDIA_TYPE* mt) {
  return mt->subtype == FourccGuidOf(kTagNellyFourcc) && Wfx(mt)->wFormatTag == kTagNellyFourcc;
}

void FillPcm(WAVEFORMATEXTENSIBLE* x, AM_MEDIA_TYPE* mt, DWORD rate) {
  std::memset(x, 0, sizeof *x);
  x->Format.wFormatTag = WAVE_FORMAT_PCM;
  x->Format.nChannels = 1;
  x->Format.nSamplesPerSec = rate;
  x->Format.nAvgBytesPerSec = rate * 2;
  x->Format.nBlockAlign = 2;
  x->Format.wBitsPerSample = 16;
  x->Format.cbSize = 0;
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_PCM;
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = 2;
  mt->formattype = FORMAT_WaveFormatEx;
  mt->pUnk = nullptr;
  mt->cbFormat = 40;
  mt->pbFormat = reinterpret_cast<BYTE*>(x);
}

void FillNelly(WAVEFORMATEXTENSIBLE* x, AM_MEDIA_TYPE* mt, DWORD rate) {
  std::memset(x, 0, sizeof *x);
  x->Format.wFormatTag = kTagExtensible;
  x->Format.nChannels = 1;
  x->Format.nSamplesPerSec = rate;
  x->Format.nAvgBytesPerSec = rate / 4;
  x->Format.nBlockAlign = 64;
  x->Format.wBitsPerSample = 0;
  x->Format.cbSize = 22;
  x->Samples.wSamplesPerBlock = 256;
  x->dwChannelMask = SPEAKER_FRONT_CENTER;
  x->SubFormat = MEDIASUBTYPE_NM;
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_NM;
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = 64;
  mt->formattype = FORMAT_WaveFormatEx;
  mt->pUnk = nullptr;
  mt->cbFormat = 40;
  mt->pbFormat = reinterpret_cast<BYTE*>(x);
}

// Task-memory copy of a record whose format block is `cb` bytes.
bool CopyOut(const AM_MEDIA_TYPE& src, AM_MEDIA_TYPE* dst) {
  *dst = src;
  dst->pbFormat = nullptr;
  if (src.cbFormat && src.pbFormat) {
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
    if (!dst->pbFormat) {
      std::memset(dst, 0, sizeof *dst);
      return false;
    }
    std::memcpy(dst->pbFormat, src.pbFormat, src.cbFormat);
  }
  return true;
}

AM_MEDIA_TYPE* NewTaskType(const AM_MEDIA_TYPE& src) {
  auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!p) return nullptr;
  if (!CopyOut(src, p)) {
    CoTaskMemFree(p);
    return nullptr;
  }
  return p;
}

HRESULT OnePage(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->cElems = 1;
  pages->pElems[0] = CLSID_AudioEncoderPropertyPage;
  return S_OK;
}

// --- enumerators ----------------------------------------------------------------------------

class PinEnum final : public IEnumPins {
 public:
  PinEnum(Filter* f, ULONG pos) : f_(f), pos_(pos) { f_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumPins) {
      *ppv = static_cast<IEnumPins*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    NM_ASSERT(refs_ > 0);
    const ULONG r = --refs_;
    if (r == 0) {
      f_->Release();
      delete this;
    }
    return r;
  }
  HRESULT Next(ULONG n, IPin** pins, ULONG* fetched) override {
    MutexLock lock(f_->mutex());
    if (pos_ >= 2 || n == 0 || !pins) {
      if (fetched) *fetched = 0;
      return pos_ >= 2 ? S_FALSE : n == 0 ? E_INVALIDARG : E_POINTER;
    }
    ULONG want = fetched ? n : 1;
    ULONG got = 0;
    while (got < want && pos_ < 2) {
      pins[got] = f_->pin_at(static_cast<int>(pos_++));
      pins[got]->AddRef();
      ++got;
    }
    for (ULONG i = got; i < n && fetched; ++i) pins[i] = nullptr;
    if (fetched) *fetched = got;
    return got < n ? S_FALSE : S_OK;
  }
  HRESULT Skip(ULONG n) override {
    MutexLock lock(f_->mutex());
    pos_ += n;
    return pos_ < 2 ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumPins** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) PinEnum(f_, pos_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~PinEnum() = default;
  Filter* f_;
  ULONG pos_;
  std::atomic<ULONG> refs_{1};
};

class TypeEnum final : public IEnumMediaTypes {
 public:
  TypeEnum(Pin* pin, Filter* f, ULONG pos, int count) : pin_(pin), f_(f), pos_(pos), count_(count) { f_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
      *ppv = static_cast<IEnumMediaTypes*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG r = --refs_;
    if (r == 0) {
      f_->Release();
      delete this;
    }
    return r;
  }
  HRESULT Next(ULONG n, AM_MEDIA_TYPE** types, ULONG* fetched) override {
    MutexLock lock(f_->mutex());
    if (count_ != pin_->type_count()) return VFW_E_ENUM_OUT_OF_SYNC;
    if (fetched) *fetched = 0;
    if (pos_ >= static_cast<ULONG>(count_)) return S_FALSE;
    if (n == 0) return E_INVALIDARG;
    if (!types) return E_POINTER;
    const ULONG want = fetched ? n : 1;
    ULONG got = 0;
    while (got < want && pos_ < static_cast<ULONG>(count_)) {
      AM_MEDIA_TYPE tmp;
      if (!pin_->type_at(static_cast<int>(pos_), &tmp)) break;
      auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
      if (!p) {
        CoTaskMemFree(tmp.pbFormat);
        break;
      }
      *p = tmp;
      types[got++] = p;
      ++pos_;
    }
    for (ULONG i = got; i < n && fetched; ++i) types[i] = nullptr;
    if (fetched) *fetched = got;
    if (got == 0) return E_OUTOFMEMORY;
    return got < n ? S_FALSE : S_OK;
  }
  HRESULT Skip(ULONG n) override {
    MutexLock lock(f_->mutex());
    if (count_ != pin_->type_count()) return VFW_E_ENUM_OUT_OF_SYNC;
    pos_ += n;
    return pos_ < static_cast<ULONG>(count_) ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    MutexLock lock(f_->mutex());
    pos_ = 0;
    count_ = pin_->type_count();
    return S_OK;
  }
  HRESULT Clone(IEnumMediaTypes** out) override {
    if (!out) return E_POINTER;
    MutexLock lock(f_->mutex());
    if (count_ != pin_->type_count()) return VFW_E_ENUM_OUT_OF_SYNC;
    *out = new (std::nothrow) TypeEnum(pin_, f_, pos_, count_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~TypeEnum() = default;
  Pin* pin_;
  Filter* f_;
  ULONG pos_;
  int count_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// --- Pin ---------------------------------------------------------------------------------------

bool Pin::bad_samplerate(DWORD rate) {
  return !(rate == 5512 || rate == 8000 || rate == 11025 || rate == 22050 || rate == 44100);
}

Pin::Pin(Filter* filter, const wchar_t* id, PIN_DIRECTION dir)
    : m_filter(filter), m_id(id), m_dir(dir), m_name(id), m_allocator(*this) {}

Pin::~Pin() {
  if (m_connected) m_connected->Release();
  if (m_memalloc) m_memalloc->Release();
}

ULONG Pin::AddRef() { return m_filter->AddRef(); }
ULONG Pin::Release() { return m_filter->Release(); }
HANDLE Pin::lock_handle() { return m_filter->mutex(); }

void Pin::set_pcm(DWORD rate) {
  FillPcm(&m_connection_wfx, &m_connection_mt, rate);
  m_name = L"PCM";
}
void Pin::set_nelly(DWORD rate) {
  FillNelly(&m_connection_wfx, &m_connection_mt, rate);
  m_name = L"Nellymoser";
}
void Pin::clear_type() {
  std::memset(&m_connection_mt, 0, sizeof m_connection_mt);
  std::memset(&m_connection_wfx, 0, sizeof m_connection_wfx);
  m_name = m_id;
}

int Pin::type_count() const { return has_format() ? 1 : 10; }

bool Pin::type_at(int i, AM_MEDIA_TYPE* out) const {
  if (has_format()) return i == 0 && CopyOut(m_connection_mt, out);
  if (i < 0 || i >= 10) return false;
  WAVEFORMATEXTENSIBLE x;
  AM_MEDIA_TYPE mt{};
  if (i < 5) {
    FillPcm(&x, &mt, kPreferredRates[i]);
    mt.cbFormat = 18;
  } else {
    FillNelly(&x, &mt, kPreferredRates[i - 5]);
  }
  return CopyOut(mt, out);
}

HRESULT Pin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  *pin = m_connected;
  if (!m_connected) return VFW_E_NOT_CONNECTED;
  m_connected->AddRef();
  return S_OK;
}

HRESULT Pin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (!has_format()) {
    std::memset(mt, 0, sizeof *mt);
    return VFW_E_NOT_CONNECTED;
  }
  return CopyOut(m_connection_mt, mt) ? S_OK : E_OUTOFMEMORY;
}

HRESULT Pin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  return vtl::dshow::FillPinInfo(info, m_filter, m_dir, m_name);
}

HRESULT Pin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

HRESULT Pin::QueryId(LPWSTR* id) { return vtl::dshow::CopyPinId(id, m_id); }

HRESULT Pin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  *out = new (std::nothrow) TypeEnum(this, m_filter, 0, type_count());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT Pin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!IsAudioWave(mt)) return S_FALSE;
  MutexLock lock(m_filter->mutex());
  const WAVEFORMATEX* w = Wfx(mt);
  const bool established =
      m_dir == PINDIR_OUTPUT ? m_filter->inpin().connected()
                             : (m_filter->outpin().connected() || m_filter->outpin().m_format_set);
  const bool fourcc_of_tag = mt->subtype == FourccGuidOf(w->wFormatTag);
  const bool nelly_ext = IsNellyExtensible(mt, 22, true);
  bool passes;
  if (established && has_format()) {
    const WORD cur = m_connection_wfx.Format.wFormatTag;
    const bool cur_nelly = cur == kTagNellyFourcc || (cur == kTagExtensible && m_connection_wfx.SubFormat == MEDIASUBTYPE_NM);
    passes = (fourcc_of_tag && (w->wFormatTag == 1 || w->wFormatTag == 0x55) && w->wFormatTag == cur) ||
             ((w->wFormatTag == kTagNellyFourcc || nelly_ext) && cur_nelly) ||
             (mt->subtype == MEDIASUBTYPE_NM && nelly_ext && cur == kTagExtensible);
    if (passes && w->nSamplesPerSec == m_connection_wfx.Format.nSamplesPerSec && w->nChannels == 1) return S_OK;
    return S_FALSE;
  }
  passes = (fourcc_of_tag && (w->wFormatTag == 1 || w->wFormatTag == 0x55 || w->wFormatTag == kTagNellyFourcc ||
                              nelly_ext)) ||
           (mt->subtype == MEDIASUBTYPE_NM && nelly_ext);
  if (passes && !bad_samplerate(w->nSamplesPerSec) && w->nChannels == 1) return S_OK;
  return S_FALSE;
}

// --- Inpin -------------------------------------------------------------------------------------

Inpin::Inpin(Filter* filter) : Pin(filter, L"Input", PINDIR_INPUT) {}
Inpin::~Inpin() {
  if (m_seek) m_seek->Release();
}

void Inpin::set_processor(processor_t* p) {
  if (p != m_processor.get()) m_processor.reset(p);
}

HRESULT Inpin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPin)
    *ppv = static_cast<IPin*>(this);
  else if (riid == IID_IMemInputPin)
    *ppv = static_cast<IMemInputPin*>(this);
  else if (riid == IID_ISpecifyPropertyPages)
    *ppv = static_cast<ISpecifyPropertyPages*>(this);
  else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT Inpin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (m_connected) return m_connected == connector ? E_NOTIMPL : VFW_E_ALREADY_CONNECTED;
  NM_ASSERT(!m_seek && !m_memalloc);
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (!IsAudioWave(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  const WAVEFORMATEX* w = Wfx(mt);
  Outpin& out = m_filter->outpin();
  if (out.connected() || out.m_format_set) {
    const DWORD rate = m_connection_wfx.Format.nSamplesPerSec;
    if (!out.is_pcm()) {
      // Output Nellymoser: the input must be PCM at the same rate.
      if (!(mt->subtype == MEDIASUBTYPE_PCM && w->wFormatTag == 1 && w->nChannels == 1 && w->wBitsPerSample == 16 &&
            w->nBlockAlign == 2 && w->nSamplesPerSec == rate))
        return VFW_E_TYPE_NOT_ACCEPTED;
      processor_t* p = new (std::nothrow) EncodeProcessor(this, rate);
      if (!p) return E_OUTOFMEMORY;
      set_processor(p);
    } else {
      const bool nelly = (w->wFormatTag == kTagNellyFourcc && IsNellyFourcc(mt)) ||
                         (mt->subtype == MEDIASUBTYPE_NM && IsNellyExtensible(mt, 22, false));
      if (!(nelly && w->nChannels == 1 && w->nSamplesPerSec == rate)) return VFW_E_TYPE_NOT_ACCEPTED;
      processor_t* p = new (std::nothrow) DecodeProcessor(this);
      if (!p) return E_OUTOFMEMORY;
      set_processor(p);
    }
  } else {
    const DWORD rate = w->nSamplesPerSec;
    if (bad_samplerate(rate) || w->nChannels != 1) return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt->subtype == MEDIASUBTYPE_PCM && w->wFormatTag == 1 && w->wBitsPerSample == 16 && w->nBlockAlign == 2) {
      processor_t* p = new (std::nothrow) EncodeProcessor(this, rate);
      if (!p) return E_OUTOFMEMORY;
      set_processor(p);
      set_pcm(rate);
      if (!out.connected()) out.set_nelly(rate);
    } else if ((mt->subtype == MEDIASUBTYPE_NM && IsNellyExtensible(mt, 22, true)) || IsNellyFourcc(mt)) {
      processor_t* p = new (std::nothrow) DecodeProcessor(this);
      if (!p) return E_OUTOFMEMORY;
      set_processor(p);
      set_nelly(rate);
      if (!out.connected()) out.set_pcm(rate);
    } else {
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
  }
  m_connected = connector;
  connector->AddRef();
  void* seek = nullptr;
  if (SUCCEEDED(connector->QueryInterface(IID_IMediaSeeking, &seek))) m_seek = static_cast<IMediaSeeking*>(seek);
  return S_OK;
}

HRESULT Inpin::Disconnect() {
  MutexLock lock(m_filter->mutex());
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  Outpin& out = m_filter->outpin();
  if (!out.connected() && !out.m_format_set) {
    clear_type();
    out.clear_type();
  }
  if (!m_connected) return S_FALSE;
  m_connected->Release();
  m_connected = nullptr;
  if (m_seek) m_seek->Release();
  m_seek = nullptr;
  if (m_memalloc) m_memalloc->Release();
  m_memalloc = nullptr;
  return S_OK;
}

HRESULT Inpin::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  if (*count == 0) return S_FALSE;
  if (!pins) {
    *count = 0;
    return E_POINTER;
  }
  pins[0] = &m_filter->outpin();
  pins[0]->AddRef();
  *count = 1;
  return S_OK;
}

HRESULT Inpin::EndOfStream() {
  // The samples still buffered are coded before the end is passed on, so the stream ends with
  // every input sample in a frame.
  if (m_processor) m_processor->flush();
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->EndOfStream() : VFW_E_NOT_CONNECTED;
}
HRESULT Inpin::BeginFlush() {
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->BeginFlush() : VFW_E_NOT_CONNECTED;
}
HRESULT Inpin::EndFlush() {
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->EndFlush() : VFW_E_NOT_CONNECTED;
}
HRESULT Inpin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}

HRESULT Inpin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  *allocator = &m_allocator;
  m_allocator.AddRef();
  return S_OK;
}
HRESULT Inpin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  allocator->AddRef();
  if (m_memalloc) m_memalloc->Release();
  m_memalloc = allocator;
  return S_OK;
}
HRESULT Inpin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  props->cBuffers = 1;
  props->cbBuffer = 1024;
  props->cbAlign = 2;
  props->cbPrefix = 0;
  return S_OK;
}
HRESULT Inpin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // No connection yet means no processor: nothing can be coded.
  if (!m_processor) return VFW_E_NOT_CONNECTED;
  // Preroll samples are not for output.
  if (sample->IsPreroll() == S_OK) return S_OK;
  return m_processor->process(sample);
}
HRESULT Inpin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (!processed) return E_POINTER;
  *processed = 0;
  if (!samples) return E_POINTER;
  for (LONG i = 0; i < count; ++i) {
    const HRESULT hr = Receive(samples[i]);
    if (hr != S_OK) return hr;
    ++*processed;
  }
  return S_OK;
}
HRESULT Inpin::ReceiveCanBlock() {
  MutexLock lock(m_filter->mutex());
  IMemInputPin* m = m_filter->outpin().m_meminput;
  return m ? m->ReceiveCanBlock() : S_OK;
}
HRESULT Inpin::GetPages(CAUUID* pages) { return OnePage(pages); }

// --- Outpin ------------------------------------------------------------------------------------

Outpin::Outpin(Filter* filter) : Pin(filter, L"Output", PINDIR_OUTPUT) {}
Outpin::~Outpin() {
  if (m_meminput) m_meminput->Release();
}

HRESULT Outpin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPin)
    *ppv = static_cast<IPin*>(this);
  else if (riid == IID_IMediaSeeking)
    *ppv = static_cast<IMediaSeeking*>(this);
  else if (riid == IID_ISpecifyPropertyPages)
    *ppv = static_cast<ISpecifyPropertyPages*>(this);
  else if (riid == IID_IAMStreamConfig)
    *ppv = static_cast<IAMStreamConfig*>(this);
  else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT Outpin::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (m_connected) return VFW_E_ALREADY_CONNECTED;
  NM_ASSERT(!m_meminput && !m_memalloc);
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  void* mi = nullptr;
  HRESULT hr = receive_pin->QueryInterface(IID_IMemInputPin, &mi);
  if (FAILED(hr)) return hr;
  IMemInputPin* meminput = static_cast<IMemInputPin*>(mi);
  Inpin& in = m_filter->inpin();
  const bool chosen_here = !(in.connected() || m_format_set);
  auto refuse = [&](HRESULT r) {
    meminput->Release();
    return r;
  };
  if (!chosen_here) {
    if (mt) {
      if (!IsAudioWave(mt)) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
      const WAVEFORMATEX* w = Wfx(mt);
      const DWORD rate = m_connection_wfx.Format.nSamplesPerSec;
      bool ok;
      if (in.is_pcm())
        ok = (IsNellyExtensible(mt, 22, true) || w->wFormatTag == kTagNellyFourcc) && w->nChannels == 1 &&
             w->nSamplesPerSec == rate;
      else
        ok = w->wFormatTag == 1 && w->nChannels == 1 && w->nSamplesPerSec == rate && w->nBlockAlign == 2 &&
             w->wBitsPerSample == 16;
      if (!ok) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
    }
  } else {
    if (!mt) return refuse(E_POINTER);
    if (!IsAudioWave(mt)) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
    const WAVEFORMATEX* w = Wfx(mt);
    if (w->nChannels != 1 || bad_samplerate(w->nSamplesPerSec)) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
    if (mt->subtype == MEDIASUBTYPE_PCM && w->wFormatTag == 1 && w->nBlockAlign == 2 && w->wBitsPerSample == 16)
      set_pcm(w->nSamplesPerSec);
    else if ((mt->subtype == MEDIASUBTYPE_NM && IsNellyExtensible(mt, 22, true)) || IsNellyFourcc(mt))
      set_nelly(w->nSamplesPerSec);
    else
      return refuse(VFW_E_TYPE_NOT_ACCEPTED);
  }
  hr = receive_pin->ReceiveConnection(this, &m_connection_mt);
  if (FAILED(hr)) {
    if (chosen_here) clear_type();
    return refuse(hr);
  }
  if (chosen_here && !in.connected()) {
    if (is_pcm())
      in.set_nelly(m_connection_wfx.Format.nSamplesPerSec);
    else
      in.set_pcm(m_connection_wfx.Format.nSamplesPerSec);
  }
  m_meminput = meminput;
  IMemAllocator* alloc = nullptr;
  if (FAILED(meminput->GetAllocator(&alloc)) || !alloc) {
    alloc = &m_allocator;
    alloc->AddRef();
  }
  m_memalloc = alloc;
  ALLOCATOR_PROPERTIES req{-1, -1, -1, -1}, actual{};
  meminput->GetAllocatorRequirements(&req);
  if (req.cBuffers < 1) req.cBuffers = 1;
  if (req.cbBuffer < 1024) req.cbBuffer = 1024;
  if (req.cbAlign <= 0 || (req.cbAlign & 1)) req.cbAlign = 2;
  if (req.cbPrefix < 0) req.cbPrefix = 0;
  hr = alloc->SetProperties(&req, &actual);
  if (SUCCEEDED(hr)) hr = meminput->NotifyAllocator(alloc, FALSE);
  if (FAILED(hr)) {
    // The downstream side refused the buffers: leave the pin unconnected.
    m_memalloc->Release();
    m_memalloc = nullptr;
    m_meminput->Release();
    m_meminput = nullptr;
    receive_pin->Disconnect();
    return hr;
  }
  m_connected = receive_pin;
  receive_pin->AddRef();
  return S_OK;
}

HRESULT Outpin::Disconnect() {
  MutexLock lock(m_filter->mutex());
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (m_memalloc) m_memalloc->Release();
  m_memalloc = nullptr;
  if (m_meminput) m_meminput->Release();
  m_meminput = nullptr;
  Inpin& in = m_filter->inpin();
  if (!in.connected() && !m_format_set) {
    clear_type();
    in.clear_type();
  }
  if (!m_connected) return S_FALSE;
  m_connected->Release();
  m_connected = nullptr;
  return S_OK;
}

HRESULT Outpin::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  if (*count == 0) return S_FALSE;
  if (!pins) {
    *count = 0;
    return E_POINTER;
  }
  pins[0] = &m_filter->inpin();
  pins[0]->AddRef();
  *count = 1;
  return S_OK;
}

IMediaSeeking* Outpin::upstream_seeking() { return m_filter->inpin().m_seek; }

HRESULT Outpin::GetPages(CAUUID* pages) { return OnePage(pages); }

HRESULT Outpin::SetFormat(AM_MEDIA_TYPE* mt) {
  MutexLock lock(m_filter->mutex());
  if (!mt) {
    m_format_set = false;
    return S_OK;
  }
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  Inpin& in = m_filter->inpin();
  if (in.connected()) return VFW_E_ALREADY_CONNECTED;
  if (!(mt->majortype == MEDIATYPE_Audio && mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat && mt->cbFormat > 17))
    return VFW_E_INVALIDMEDIATYPE;
  const WAVEFORMATEX* w = Wfx(mt);
  const bool pcm = mt->subtype == MEDIASUBTYPE_PCM && w->wFormatTag == 1 && w->cbSize == 0 && w->wBitsPerSample == 16;
  const bool nelly = mt->subtype == MEDIASUBTYPE_NM && IsNellyExtensible(mt, 22, true);
  if (!(pcm || nelly) || w->nChannels != 1 || bad_samplerate(w->nSamplesPerSec)) return VFW_E_INVALIDMEDIATYPE;
  if (m_connected && FAILED(m_connected->QueryAccept(mt))) return VFW_E_INVALIDMEDIATYPE;
  const DWORD rate = w->nSamplesPerSec;
  if (pcm) {
    set_pcm(rate);
    in.set_nelly(rate);
  } else {
    set_nelly(rate);
    in.set_pcm(rate);
  }
  m_format_set = true;
  if (m_connected) {
    NM_ASSERT(m_filter->graph() != nullptr);
    m_filter->graph()->Reconnect(this);
  }
  return S_OK;
}

HRESULT Outpin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (!connected() && !m_filter->inpin().connected() && !m_format_set) return VFW_E_NOT_CONNECTED;
  *mt = NewTaskType(m_connection_mt);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT Outpin::GetNumberOfCapabilities(int32_t* count, int32_t* size) {
  if (!count || !size) return E_POINTER;
  *count = 2;
  *size = sizeof(AUDIO_STREAM_CONFIG_CAPS);
  return S_OK;
}

HRESULT Outpin::GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (index != 0 && index != 1) return E_INVALIDARG;
  if (!mt || !caps) return E_POINTER;
  WAVEFORMATEXTENSIBLE x;
  AM_MEDIA_TYPE t{};
  if (index == 0)
    FillPcm(&x, &t, 44100);
  else
    FillNelly(&x, &t, 44100);
  *mt = NewTaskType(t);
  if (!*mt) return E_OUTOFMEMORY;
  AUDIO_STREAM_CONFIG_CAPS c{};
  c.guid = MEDIATYPE_Audio;
  c.MinimumChannels = c.MaximumChannels = 1;
  c.ChannelsGranularity = 0;
  c.MinimumBitsPerSample = c.MaximumBitsPerSample = 16;
  c.BitsPerSampleGranularity = 0;
  c.MinimumSampleFrequency = 5512;
  c.MaximumSampleFrequency = 44100;
  c.SampleFrequencyGranularity = 1;
  std::memcpy(caps, &c, sizeof c);
  return S_OK;
}

// --- Filter ------------------------------------------------------------------------------------

Filter::Filter(LONG* module_lock, IUnknown* outer)
    : m_inpin(this), m_outpin(this), m_pLock(module_lock), m_outer(nullptr), m_hMutex(CreateMutexW(nullptr, FALSE, nullptr)) {
  NM_ASSERT(m_hMutex != nullptr);
  m_nondelegating.owner = this;
  m_outer = outer ? outer : static_cast<IUnknown*>(&m_nondelegating);
  if (m_pLock) __atomic_add_fetch(m_pLock, 1, __ATOMIC_SEQ_CST);
}

Filter::~Filter() {
  NM_ASSERT(CloseHandle(m_hMutex));
  if (m_pLock) {
    NM_ASSERT(*m_pLock > 0);
    __atomic_sub_fetch(m_pLock, 1, __ATOMIC_SEQ_CST);
  }
  if (m_clock) m_clock->Release();
}

HRESULT Filter::Create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (outer && riid != IID_IUnknown) {
    *ppv = nullptr;
    return E_INVALIDARG;
  }
  Filter* f = new (std::nothrow) Filter(module_lock, outer);
  if (!f) {
    *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = f->m_nondelegating.QueryInterface(riid, ppv);
  f->m_nondelegating.Release();
  return hr;
}

HRESULT Filter::Nondelegating::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown)
    *ppv = static_cast<IUnknown*>(this);
  else if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    *ppv = static_cast<IBaseFilter*>(owner);
  else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  static_cast<IUnknown*>(*ppv)->AddRef();
  return S_OK;
}
ULONG Filter::Nondelegating::AddRef() { return ++m_refcount; }
ULONG Filter::Nondelegating::Release() {
  NM_ASSERT(m_refcount > 0);
  const ULONG r = --m_refcount;
  if (r == 0) delete owner;
  return r;
}

HRESULT Filter::QueryInterface(REFIID riid, void** ppv) { return m_outer->QueryInterface(riid, ppv); }
ULONG Filter::AddRef() { return m_outer->AddRef(); }
ULONG Filter::Release() { return m_outer->Release(); }

HRESULT Filter::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_AudioEncoderFilter;
  return S_OK;
}

HRESULT Filter::start_streaming() {
  if (processor_t* p = m_inpin.processor()) p->reset();
  if (m_outpin.m_memalloc) NM_ASSERT(SUCCEEDED(m_outpin.m_memalloc->Commit()));
  return S_OK;
}

HRESULT Filter::Stop() {
  MutexLock lock(m_hMutex);
  if (m_state != State_Stopped && m_outpin.m_memalloc) NM_ASSERT(SUCCEEDED(m_outpin.m_memalloc->Decommit()));
  m_state = State_Stopped;
  return S_OK;
}
HRESULT Filter::Pause() {
  MutexLock lock(m_hMutex);
  if (m_state == State_Stopped) start_streaming();
  m_state = State_Paused;
  return S_OK;
}
HRESULT Filter::Run(REFERENCE_TIME start) {
  MutexLock lock(m_hMutex);
  if (m_state == State_Running) return S_OK;
  if (m_state == State_Stopped) start_streaming();
  m_start = start;
  m_state = State_Running;
  return S_OK;
}
HRESULT Filter::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  MutexLock lock(m_hMutex);
  *state = m_state;
  return S_OK;
}
HRESULT Filter::SetSyncSource(IReferenceClock* clock) {
  MutexLock lock(m_hMutex);
  if (clock) clock->AddRef();
  if (m_clock) m_clock->Release();
  m_clock = clock;
  return S_OK;
}
HRESULT Filter::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  MutexLock lock(m_hMutex);
  *clock = m_clock;
  if (m_clock) m_clock->AddRef();
  return S_OK;
}
HRESULT Filter::EnumPins(IEnumPins** out) {
  if (!out) return E_POINTER;
  MutexLock lock(m_hMutex);
  *out = new (std::nothrow) PinEnum(this, 0);
  return *out ? S_OK : E_OUTOFMEMORY;
}
HRESULT Filter::FindPin(LPCWSTR id, IPin** out) {
  if (!id || !out) return E_POINTER;
  MutexLock lock(m_hMutex);
  for (int i = 0; i < 2; ++i) {
    Pin* p = i == 0 ? static_cast<Pin*>(&m_inpin) : static_cast<Pin*>(&m_outpin);
    if (p->m_id == id) {
      *out = pin_at(i);
      (*out)->AddRef();
      return S_OK;
    }
  }
  *out = nullptr;
  return VFW_E_NOT_FOUND;
}
HRESULT Filter::QueryFilterInfo(FILTER_INFO* info) {
  if (!info) return E_POINTER;
  MutexLock lock(m_hMutex);
  // Names longer than the field are cut and always terminated.
  return vtl::dshow::FillFilterInfo(info, m_name, m_graph);
}
HRESULT Filter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  MutexLock lock(m_hMutex);
  m_graph = graph;
  m_name = name ? name : L"";
  return S_OK;
}

// --- processors -----------------------------------------------------------------------------

EncodeProcessor::EncodeProcessor(Inpin* pin, DWORD rate)
    : m_pin(pin),
      m_frame_duration(static_cast<REFERENCE_TIME>(256.0 / rate * 10000000.0)),
      m_rate(static_cast<double>(rate)) {
  NM_ASSERT(!Pin::bad_samplerate(rate));
  NM_ASSERT(vtl::nelly::nciEncoderCreate(&m_enc) == vtl::nelly::NCI_NO_ERROR);
}

EncodeProcessor::~EncodeProcessor() { NM_ASSERT(vtl::nelly::nciEncoderFree(&m_enc) == vtl::nelly::NCI_NO_ERROR); }

void EncodeProcessor::reset() {
  m_len = 0;
  m_start_time = m_stop_time = -1;
}

// Codes one frame into an output sample and delivers it.
HRESULT EncodeProcessor::deliver(const int16_t* pcm, REFERENCE_TIME start, REFERENCE_TIME stop, bool* discontinuity,
                                 bool* got_buffer) {
  Outpin& out = m_pin->filter()->outpin();
  IMediaSample* s = nullptr;
  HRESULT hr = out.allocator()->GetBuffer(&s, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  *got_buffer = true;
  BYTE* buf = nullptr;
  NM_ASSERT(SUCCEEDED(s->GetPointer(&buf)) && buf && s->GetSize() >= 64);
  nciIOBlock io;
  io.pPCMBuffer = const_cast<int16_t*>(pcm);
  io.wSamplesInPCMBuffer = 256;
  io.pBitstreamBuffer = buf;
  io.wBitstreamLength = static_cast<uint16_t>(s->GetSize() > 0xFFFF ? 0xFFFF : s->GetSize());
  NM_ASSERT((vtl::nelly::nciEncode(m_enc, &io) & 0xFFFF) == vtl::nelly::NCI_NO_ERROR);
  s->SetActualDataLength(64);
  s->SetTime(&start, &stop);
  s->SetMediaTime(nullptr, nullptr);
  s->SetMediaType(nullptr);
  s->SetPreroll(FALSE);
  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(*discontinuity ? TRUE : FALSE);
  *discontinuity = false;
  hr = out.meminput()->Receive(s);
  s->Release();
  return hr;
}

HRESULT EncodeProcessor::process(IMediaSample* sample) {
  NM_ASSERT(sample != nullptr);
  Outpin& out = m_pin->filter()->outpin();
  if (!out.meminput()) return S_FALSE;
  const LONG L = sample->GetActualDataLength();
  // Empty and odd-length samples carry no whole 16-bit values to code; refused unchanged.
  if (L <= 0) return S_OK;
  if (L & 1) return VFW_E_INVALIDMEDIATYPE;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  if (sample->GetTime(&start, &stop) != S_OK) return VFW_E_SAMPLE_REJECTED;  // frames need times
  if (start >= stop) return VFW_E_START_TIME_AFTER_END;
  const int16_t* pcm = reinterpret_cast<const int16_t*>(data);
  LONG n = L / 2;
  if (start < 0) {
    if (m_len != 0 || m_start_time >= 0 || m_stop_time >= 0) return VFW_E_SAMPLE_REJECTED;
    const LONG d = static_cast<LONG>(std::ceil(-static_cast<double>(start) * 1e-7 * m_rate));
    if (d >= n || stop <= 0) return S_OK;  // wholly before time 0: nothing to code
    pcm += d;
    n -= d;
    start = 0;
  }
  if (m_len + n < 256) {
    std::memcpy(m_buf + m_len, pcm, static_cast<size_t>(n) * 2);
    m_len += n;
    if (m_start_time < 0) {
      m_start_time = start;
      m_stop_time = stop;
    } else {
      NM_ASSERT(m_start_time <= start);
      m_stop_time = stop;
    }
    return S_OK;
  }
  bool discontinuity = sample->IsDiscontinuity() == S_OK;
  bool got_buffer = false;
  REFERENCE_TIME cur = start;
  if (m_len > 0) {
    NM_ASSERT(m_len < 256 && m_start_time >= 0);
    const int take = 256 - m_len;
    int16_t frame[256];
    std::memcpy(frame, m_buf, static_cast<size_t>(m_len) * 2);
    std::memcpy(frame + m_len, pcm, static_cast<size_t>(take) * 2);
    const LONG r = n - take;
    REFERENCE_TIME fstop;
    if (r == 0)
      fstop = stop;
    else if (r >= 256)
      fstop = std::min(m_start_time + m_frame_duration, stop);
    else
      fstop = stop - static_cast<REFERENCE_TIME>(r / m_rate * 10000000.0);
    const HRESULT hr = deliver(frame, m_start_time, fstop, &discontinuity, &got_buffer);
    if (!got_buffer) return hr;  // nothing taken: the buffer stays as it was
    m_len = 0;
    pcm += take;
    n -= take;
    cur = fstop;
    if (FAILED(hr)) return hr;
  }
  const REFERENCE_TIME s0 = cur;
  const LONG M = n;
  const double T = M > 0 ? static_cast<double>(stop - s0) / M : 0.0;
  LONG k = 0;
  while (n >= 256) {
    k += 256;
    n -= 256;
    const REFERENCE_TIME fstop =
        n == 0 ? stop : std::min(static_cast<REFERENCE_TIME>(static_cast<double>(s0) + k * T), stop);
    const HRESULT hr = deliver(pcm, cur, fstop, &discontinuity, &got_buffer);
    pcm += 256;
    if (FAILED(hr)) {
      m_len = 0;
      return hr;
    }
    cur = fstop;
  }
  std::memcpy(m_buf, pcm, static_cast<size_t>(n) * 2);
  m_len = n;
  m_start_time = cur;
  m_stop_time = stop;
  return S_OK;
}

HRESULT EncodeProcessor::flush() {
  Outpin& out = m_pin->filter()->outpin();
  if (m_len == 0 || !out.meminput() || !out.allocator()) return S_OK;
  int16_t frame[256] = {};
  std::memcpy(frame, m_buf, static_cast<size_t>(m_len) * 2);
  bool discontinuity = false, got_buffer = false;
  const REFERENCE_TIME start = m_start_time, stop = m_stop_time > m_start_time ? m_stop_time : m_start_time + 1;
  const HRESULT hr = deliver(frame, start, stop, &discontinuity, &got_buffer);
  m_len = 0;
  m_start_time = m_stop_time = -1;
  return hr;
}

DecodeProcessor::DecodeProcessor(Inpin* pin) : m_pin(pin) {
  NM_ASSERT(vtl::nelly::nciDecoderCreate(&m_dec) == vtl::nelly::NCI_NO_ERROR);
}
DecodeProcessor::~DecodeProcessor() { NM_ASSERT(vtl::nelly::nciDecoderFree(&m_dec) == vtl::nelly::NCI_NO_ERROR); }

HRESULT DecodeProcessor::process(IMediaSample* sample) {
  Outpin& out = m_pin->filter()->outpin();
  if (!out.meminput()) return S_FALSE;
  REFERENCE_TIME start = 0, stop = 0;
  if (sample->GetTime(&start, &stop) != S_OK || start < 0 || stop <= start) return VFW_E_SAMPLE_REJECTED;
  const LONG L = sample->GetActualDataLength();
  if (L <= 0 || L % vtl::nelly::nciMAX_PACKET_BYTES_ACFR16) return VFW_E_SAMPLE_REJECTED;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  bool discontinuity = sample->IsDiscontinuity() == S_OK;
  const LONG n = L / 64;
  const double T = static_cast<double>(stop - start) / n;
  REFERENCE_TIME cur = start;
  for (LONG k = 1; k <= n; ++k) {
    IMediaSample* s = nullptr;
    HRESULT hr = out.allocator()->GetBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* buf = nullptr;
    NM_ASSERT(SUCCEEDED(s->GetPointer(&buf)) && buf && s->GetSize() >= 512);
    nciIOBlock io;
    io.pPCMBuffer = reinterpret_cast<int16_t*>(buf);
    io.pBitstreamBuffer = data + 64 * (k - 1);
    io.wBitstreamLength = 64;
    NM_ASSERT((vtl::nelly::nciDecode(m_dec, &io) & 0xFFFF) == vtl::nelly::NCI_NO_ERROR);
    s->SetActualDataLength(512);
    REFERENCE_TIME fstop = k == n ? stop : static_cast<REFERENCE_TIME>(static_cast<double>(start) + k * T);
    s->SetTime(&cur, &fstop);
    s->SetMediaTime(nullptr, nullptr);
    s->SetMediaType(nullptr);
    s->SetPreroll(FALSE);
    s->SetSyncPoint(TRUE);
    s->SetDiscontinuity(discontinuity ? TRUE : FALSE);
    discontinuity = false;
    hr = out.meminput()->Receive(s);
    s->Release();
    if (FAILED(hr)) return hr;
    cur = fstop;
  }
  return S_OK;
}

GUID FourccGuidOf(DWORD code) {
  GUID g = MEDIASUBTYPE_PCM;
  g.Data1 = code;
  return g;
}

}  // namespace NMTrans

HRESULT ZktEncNMCreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return NMTrans::Filter::Create(nullptr, outer, riid, ppv);
}

namespace {
// Both audio encoder filters report the same class identifier, so the table finds each by
// its creator's name, never by that identifier.
const FilterFactoryRegistration kNellymoserFactory("ZktEncNMCreateInstance", CLSID_AudioEncoderFilter,
                                                   &ZktEncNMCreateInstance);
}  // namespace
