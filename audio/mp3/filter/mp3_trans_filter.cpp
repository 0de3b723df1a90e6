// The MP3 encoder filter, its two pins and its place in the kit's table of creators.
#include "mp3_trans_filter.h"

#include "filterkit/factories.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "dshow/pin_info.h"
#include "filterkit/media_type.h"
#include "mp3enc_api.h"
#include "win/sync.h"

namespace {

[[noreturn]] void AssertFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
  std::abort();
}
#define MP3_ASSERT(e) ((e) ? (void)0 : AssertFailed(#e, __FILE__, __LINE__))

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
constexpr WORD kTagFourccFFFF = 0xFFFF;
constexpr LONG kMinOutputBuffer = 2048;
const DWORD kPreferredRates[5] = {44100, 22050, 11025, 5512, 8000};

const GUID& Mp3Subtype() {
  static const GUID g = FourccGuid(WAVE_FORMAT_MPEGLAYER3);
  return g;
}

WAVEFORMATEX* Wfx(const AM_MEDIA_TYPE* mt) { return reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat); }

bool IsAudioWave(const AM_MEDIA_TYPE* mt) {
  return mt && mt->majortype == MEDIATYPE_Audio && mt->formattype == FORMAT_WaveFormatEx && mt->pbFormat &&
         mt->cbFormat >= 18;
}

bool IsNellyExtensible(const AM_MEDIA_TYPE* mt) {
  if (mt->cbFormat < 40) return false;
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt->pbFormat);
  return x->Format.wFormatTag == kTagExtensible && x->Format.cbSize == 22 && x->SubFormat == MEDIASUBTYPE_NM;
}

// An MPEGLAYER3WAVEFORMAT block: tag 0x55, at least 30 bytes, cbSize 12.
bool IsMp3Block(const AM_MEDIA_TYPE* mt) {
  return mt->cbFormat >= 30 && Wfx(mt)->wFormatTag == WAVE_FORMAT_MPEGLAYER3 && Wfx(mt)->cbSize == 12;
}

bool OneOrTwo(WORD channels) { return channels == 1 || channels == 2; }

void FillPcm(WAVEFORMATEXTENSIBLE* x, AM_MEDIA_TYPE* mt, WORD channels, DWORD rate) {
  std::memset(x, 0, sizeof *x);
  x->Format.wFormatTag = WAVE_FORMAT_PCM;
  x->Format.nChannels = channels;
  x->Format.nSamplesPerSec = rate;
  x->Format.nAvgBytesPerSec = rate * 2 * channels;
  x->Format.nBlockAlign = static_cast<WORD>(2 * channels);
  x->Format.wBitsPerSample = 16;
  x->Format.cbSize = 0;
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = MEDIASUBTYPE_PCM;
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = 2 * channels;
  mt->formattype = FORMAT_WaveFormatEx;
  mt->pUnk = nullptr;
  mt->cbFormat = 18;
  mt->pbFormat = reinterpret_cast<BYTE*>(x);
}

void FillMp3(WAVEFORMATEXTENSIBLE* x, AM_MEDIA_TYPE* mt, WORD channels, DWORD rate, DWORD bytes_per_second) {
  std::memset(x, 0, sizeof *x);
  MPEGLAYER3WAVEFORMAT m{};
  m.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  m.wfx.nChannels = channels;
  m.wfx.nSamplesPerSec = rate;
  m.wfx.nAvgBytesPerSec = bytes_per_second;
  m.wfx.nBlockAlign = 1;
  m.wfx.wBitsPerSample = 0;
  m.wfx.cbSize = 12;
  m.wID = 1;
  m.fdwFlags = 2;
  m.nBlockSize = 1;
  m.nFramesPerBlock = 1;
  m.nCodecDelay = 1201;
  std::memcpy(x, &m, sizeof m);
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = Mp3Subtype();
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = 1;
  mt->formattype = FORMAT_WaveFormatEx;
  mt->pUnk = nullptr;
  mt->cbFormat = sizeof(MPEGLAYER3WAVEFORMAT);
  mt->pbFormat = reinterpret_cast<BYTE*>(x);
}

// Preferred types 5-9: a 40-byte extensible block whose sub-format is the MP3 subtype.
void FillPreferredMp3(WAVEFORMATEXTENSIBLE* x, AM_MEDIA_TYPE* mt, DWORD rate) {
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
  x->SubFormat = Mp3Subtype();
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = Mp3Subtype();
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = 64;
  mt->formattype = FORMAT_WaveFormatEx;
  mt->pUnk = nullptr;
  mt->cbFormat = 40;
  mt->pbFormat = reinterpret_cast<BYTE*>(x);
}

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
  PinEnum(FilterMP3Trans* f, ULONG pos) : f_(f), pos_(pos) { f_->AddRef(); }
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
    MP3_ASSERT(refs_ > 0);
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
    const ULONG want = fetched ? n : 1;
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
  FilterMP3Trans* f_;
  ULONG pos_;
  std::atomic<ULONG> refs_{1};
};

class TypeEnum final : public IEnumMediaTypes {
 public:
  TypeEnum(PinMP3Trans* pin, FilterMP3Trans* f, ULONG pos, int count) : pin_(pin), f_(f), pos_(pos), count_(count) {
    f_->AddRef();
  }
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
  PinMP3Trans* pin_;
  FilterMP3Trans* f_;
  ULONG pos_;
  int count_;
  std::atomic<ULONG> refs_{1};
};

// Every (channels, bit rate, rate) the output pin was designed to offer, in offering order.
std::vector<Mp3Capability> FullCapabilityList() {
  std::vector<Mp3Capability> v;
  auto add = [&](WORD ch, std::initializer_list<DWORD> bit_rates, std::initializer_list<DWORD> rates) {
    for (DWORD b : bit_rates)
      for (DWORD r : rates) v.push_back({ch, b, r});
  };
  add(1, {8000}, {8000, 11025});
  add(1, {16000, 18000, 20000}, {11025, 12000, 16000});
  add(1, {24000, 32000}, {16000, 22050, 24000});
  add(1, {40000, 48000}, {22050, 24000, 32000});
  add(1, {56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000}, {32000, 44100, 48000});
  add(2, {16000, 18000, 20000}, {8000, 11025, 12000});
  add(2, {24000, 32000}, {11025, 12000, 16000});
  add(2, {40000, 48000}, {16000, 22050, 24000});
  add(2, {56000, 64000}, {22050, 24000});
  add(2, {80000}, {22050, 44100, 32000});
  add(2, {96000}, {32000, 44100});
  add(2, {112000, 128000, 160000, 192000, 224000, 256000, 320000}, {32000, 44100, 48000});
  return v;
}

}  // namespace

// --- PinMP3Trans -------------------------------------------------------------------------------

bool PinMP3Trans::bad_samplerate(DWORD rate) {
  return !(rate == 5512 || rate == 8000 || rate == 11025 || rate == 22050 || rate == 44100 || rate == 48000);
}

bool PinMP3Trans::codable(WORD channels, DWORD rate, DWORD bit_rate) {
  if (!OneOrTwo(channels) || bad_samplerate(rate)) return false;
  const int row = mp3::Mp3EncLookupConfig(channels, static_cast<int>(bit_rate));
  if (row < 0) return false;
  int rows = 0;
  const mp3::Mp3EncConfigRow* table = mp3::Mp3EncConfigTable(&rows);
  if (!table || row >= rows) return false;
  return mp3::Mp3EncChooseRate(table[row], static_cast<int>(rate), 0) == static_cast<int>(rate);
}

bool PinMP3Trans::codable_rate(WORD channels, DWORD rate) {
  for (const Mp3Capability& c : capabilities())
    if (c.channels == channels && c.rate == rate) return true;
  return false;
}

const std::vector<Mp3Capability>& PinMP3Trans::capabilities() {
  // Entries the filter would refuse (a rate the pins do not take, or one the library would
  // resample to another MPEG rate) are not offered.
  static const std::vector<Mp3Capability> offered = [] {
    std::vector<Mp3Capability> v;
    for (const Mp3Capability& c : FullCapabilityList())
      if (codable(c.channels, c.rate, c.bit_rate)) v.push_back(c);
    return v;
  }();
  return offered;
}

PinMP3Trans::PinMP3Trans(FilterMP3Trans* filter, const wchar_t* id, PIN_DIRECTION dir)
    : m_filter(filter), m_id(id), m_dir(dir), m_name(id), m_allocator(*this) {}

PinMP3Trans::~PinMP3Trans() {
  if (m_connected) m_connected->Release();
  if (m_memalloc) m_memalloc->Release();
}

ULONG PinMP3Trans::AddRef() { return m_filter->AddRef(); }
ULONG PinMP3Trans::Release() { return m_filter->Release(); }
HANDLE PinMP3Trans::lock_handle() { return m_filter->mutex(); }

void PinMP3Trans::set_pcm(WORD channels, DWORD rate) {
  FillPcm(&m_connection_wfx, &m_connection_mt, channels, rate);
  m_name = L"PCM";
}
void PinMP3Trans::set_mp3(WORD channels, DWORD rate, DWORD bytes_per_second) {
  FillMp3(&m_connection_wfx, &m_connection_mt, channels, rate, bytes_per_second);
  m_name = L"MP3";
}
void PinMP3Trans::clear_type() {
  std::memset(&m_connection_mt, 0, sizeof m_connection_mt);
  std::memset(&m_connection_wfx, 0, sizeof m_connection_wfx);
  m_name = m_id;
}

int PinMP3Trans::type_count() const { return has_format() ? 1 : 10; }

bool PinMP3Trans::type_at(int i, AM_MEDIA_TYPE* out) const {
  if (has_format()) return i == 0 && CopyOut(m_connection_mt, out);
  if (i < 0 || i >= 10) return false;
  WAVEFORMATEXTENSIBLE x;
  AM_MEDIA_TYPE mt{};
  if (i < 5)
    FillPcm(&x, &mt, 1, kPreferredRates[i]);
  else
    FillPreferredMp3(&x, &mt, kPreferredRates[i - 5]);
  return CopyOut(mt, out);
}

HRESULT PinMP3Trans::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  *pin = m_connected;
  if (!m_connected) return VFW_E_NOT_CONNECTED;
  m_connected->AddRef();
  return S_OK;
}

HRESULT PinMP3Trans::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (!has_format()) {
    std::memset(mt, 0, sizeof *mt);
    return VFW_E_NOT_CONNECTED;
  }
  return CopyOut(m_connection_mt, mt) ? S_OK : E_OUTOFMEMORY;
}

HRESULT PinMP3Trans::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  return vtl::dshow::FillPinInfo(info, m_filter, m_dir, m_name);
}

HRESULT PinMP3Trans::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

HRESULT PinMP3Trans::QueryId(LPWSTR* id) { return vtl::dshow::CopyPinId(id, m_id); }

HRESULT PinMP3Trans::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  *out = new (std::nothrow) TypeEnum(this, m_filter, 0, type_count());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT PinMP3Trans::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!IsAudioWave(mt)) return S_FALSE;
  MutexLock lock(m_filter->mutex());
  const WAVEFORMATEX* w = Wfx(mt);
  const bool established = m_dir == PINDIR_OUTPUT
                               ? m_filter->inpin().connected()
                               : (m_filter->outpin().connected() || m_filter->outpin().m_format_set);
  const bool fourcc_of_tag = mt->subtype == FourccGuid(w->wFormatTag);
  const bool nelly_ext = IsNellyExtensible(mt);
  if (established && has_format()) {
    const WORD cur = m_connection_wfx.Format.wFormatTag;
    const bool cur_nelly =
        cur == kTagFourccFFFF || (cur == kTagExtensible && m_connection_wfx.SubFormat == MEDIASUBTYPE_NM);
    const bool passes = (fourcc_of_tag && (w->wFormatTag == 1 || w->wFormatTag == 0x55) && w->wFormatTag == cur) ||
                        ((w->wFormatTag == kTagFourccFFFF || nelly_ext) && cur_nelly) ||
                        (mt->subtype == MEDIASUBTYPE_NM && nelly_ext && cur == kTagExtensible);
    return passes && w->nSamplesPerSec == m_connection_wfx.Format.nSamplesPerSec && OneOrTwo(w->nChannels) ? S_OK
                                                                                                           : S_FALSE;
  }
  const bool passes = (fourcc_of_tag && (w->wFormatTag == 1 || w->wFormatTag == 0x55 ||
                                         w->wFormatTag == kTagFourccFFFF || nelly_ext)) ||
                      (mt->subtype == MEDIASUBTYPE_NM && nelly_ext);
  return passes && !bad_samplerate(w->nSamplesPerSec) && OneOrTwo(w->nChannels) ? S_OK : S_FALSE;
}

// --- PinInputMP3Trans --------------------------------------------------------------------------

PinInputMP3Trans::PinInputMP3Trans(FilterMP3Trans* filter) : PinMP3Trans(filter, L"Input", PINDIR_INPUT) {}
PinInputMP3Trans::~PinInputMP3Trans() {
  if (m_seek) m_seek->Release();
}

HRESULT PinInputMP3Trans::QueryInterface(REFIID riid, void** ppv) {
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

HRESULT PinInputMP3Trans::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (m_connected) return m_connected == connector ? E_NOTIMPL : VFW_E_ALREADY_CONNECTED;
  MP3_ASSERT(!m_seek && !m_memalloc);
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (!IsAudioWave(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  const WAVEFORMATEX* w = Wfx(mt);
  if (!(mt->subtype == MEDIASUBTYPE_PCM && w->wFormatTag == WAVE_FORMAT_PCM && OneOrTwo(w->nChannels) &&
        w->wBitsPerSample == 16 && w->nBlockAlign == 2 * w->nChannels && !bad_samplerate(w->nSamplesPerSec)))
    return VFW_E_TYPE_NOT_ACCEPTED;
  // A rate no bit rate can code without resampling (5512 Hz) would only fail at the first
  // sample; refuse it here instead.
  if (!codable_rate(w->nChannels, w->nSamplesPerSec)) return VFW_E_TYPE_NOT_ACCEPTED;
  PinOutputMP3Trans& out = m_filter->outpin();
  if (out.has_format() && (out.connected() || out.m_format_set)) {
    // The output was chosen first: the input must match its channels and rate.
    if (w->nChannels != out.format().nChannels || w->nSamplesPerSec != out.format().nSamplesPerSec)
      return VFW_E_TYPE_NOT_ACCEPTED;
  }
  set_pcm(w->nChannels, w->nSamplesPerSec);
  if (!out.connected() && !out.m_format_set) out.set_mp3(w->nChannels, w->nSamplesPerSec, 0);
  m_connected = connector;
  connector->AddRef();
  void* seek = nullptr;
  if (SUCCEEDED(connector->QueryInterface(IID_IMediaSeeking, &seek))) m_seek = static_cast<IMediaSeeking*>(seek);
  m_filter->reset_coder();
  return S_OK;
}

HRESULT PinInputMP3Trans::Disconnect() {
  MutexLock lock(m_filter->mutex());
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  PinOutputMP3Trans& out = m_filter->outpin();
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

HRESULT PinInputMP3Trans::QueryInternalConnections(IPin** pins, ULONG* count) {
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

HRESULT PinInputMP3Trans::EndOfStream() {
  // What the library still holds (its delay and the last partial frame) is coded and
  // delivered before the end is passed on.
  m_filter->Flush();
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->EndOfStream() : VFW_E_NOT_CONNECTED;
}
HRESULT PinInputMP3Trans::BeginFlush() {
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->BeginFlush() : VFW_E_NOT_CONNECTED;
}
HRESULT PinInputMP3Trans::EndFlush() {
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->EndFlush() : VFW_E_NOT_CONNECTED;
}
HRESULT PinInputMP3Trans::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  IPin* peer = m_filter->outpin().m_connected;
  return peer ? peer->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}

HRESULT PinInputMP3Trans::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  *allocator = &m_allocator;
  m_allocator.AddRef();
  return S_OK;
}
HRESULT PinInputMP3Trans::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  allocator->AddRef();
  if (m_memalloc) m_memalloc->Release();
  m_memalloc = allocator;
  return S_OK;
}
HRESULT PinInputMP3Trans::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  props->cBuffers = 1;
  props->cbBuffer = 4096;
  props->cbAlign = 2;
  props->cbPrefix = 0;
  return S_OK;
}
HRESULT PinInputMP3Trans::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (!has_format()) return VFW_E_NOT_CONNECTED;
  // Preroll samples are not for output.
  if (sample->IsPreroll() == S_OK) return S_OK;
  const HRESULT hr = m_filter->Transform(sample);
  return hr >= 0 ? S_OK : hr;
}
HRESULT PinInputMP3Trans::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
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
HRESULT PinInputMP3Trans::ReceiveCanBlock() {
  MutexLock lock(m_filter->mutex());
  IMemInputPin* m = m_filter->outpin().m_meminput;
  return m ? m->ReceiveCanBlock() : S_OK;
}
HRESULT PinInputMP3Trans::GetPages(CAUUID* pages) { return OnePage(pages); }

// --- PinOutputMP3Trans -------------------------------------------------------------------------

PinOutputMP3Trans::PinOutputMP3Trans(FilterMP3Trans* filter) : PinMP3Trans(filter, L"Output", PINDIR_OUTPUT) {}
PinOutputMP3Trans::~PinOutputMP3Trans() {
  if (m_meminput) m_meminput->Release();
}

HRESULT PinOutputMP3Trans::QueryInterface(REFIID riid, void** ppv) {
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

HRESULT PinOutputMP3Trans::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (m_connected) return VFW_E_ALREADY_CONNECTED;
  MP3_ASSERT(!m_meminput && !m_memalloc);
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  void* mi = nullptr;
  HRESULT hr = receive_pin->QueryInterface(IID_IMemInputPin, &mi);
  if (FAILED(hr)) return hr;
  IMemInputPin* meminput = static_cast<IMemInputPin*>(mi);
  PinInputMP3Trans& in = m_filter->inpin();
  const bool chosen_here = !(in.connected() || m_format_set);
  auto refuse = [&](HRESULT r) {
    meminput->Release();
    return r;
  };
  if (!chosen_here) {
    if (mt) {
      if (!IsAudioWave(mt)) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
      const WAVEFORMATEX* w = Wfx(mt);
      const bool ok = (IsMp3Block(mt) || w->wFormatTag == kTagFourccFFFF) && OneOrTwo(w->nChannels) &&
                      w->nSamplesPerSec == m_connection_wfx.Format.nSamplesPerSec;
      if (!ok) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
    }
  } else {
    if (!mt) return refuse(E_POINTER);
    if (!IsAudioWave(mt) || mt->subtype != Mp3Subtype() || !IsMp3Block(mt)) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
    const WAVEFORMATEX* w = Wfx(mt);
    if (!OneOrTwo(w->nChannels) || bad_samplerate(w->nSamplesPerSec)) return refuse(VFW_E_TYPE_NOT_ACCEPTED);
    set_mp3(w->nChannels, w->nSamplesPerSec, w->nAvgBytesPerSec);
  }
  hr = receive_pin->ReceiveConnection(this, &m_connection_mt);
  if (FAILED(hr)) {
    if (chosen_here) clear_type();
    return refuse(hr);
  }
  if (chosen_here && !in.connected()) in.set_pcm(m_connection_wfx.Format.nChannels, m_connection_wfx.Format.nSamplesPerSec);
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
  if (req.cbBuffer < kMinOutputBuffer) req.cbBuffer = kMinOutputBuffer;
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

HRESULT PinOutputMP3Trans::Disconnect() {
  MutexLock lock(m_filter->mutex());
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  if (m_memalloc) m_memalloc->Release();
  m_memalloc = nullptr;
  if (m_meminput) m_meminput->Release();
  m_meminput = nullptr;
  PinInputMP3Trans& in = m_filter->inpin();
  if (!in.connected() && !m_format_set) {
    clear_type();
    in.clear_type();
  }
  if (!m_connected) return S_FALSE;
  m_connected->Release();
  m_connected = nullptr;
  return S_OK;
}

HRESULT PinOutputMP3Trans::QueryInternalConnections(IPin** pins, ULONG* count) {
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

IMediaSeeking* PinOutputMP3Trans::upstream_seeking() { return m_filter->inpin().m_seek; }

HRESULT PinOutputMP3Trans::GetPages(CAUUID* pages) { return OnePage(pages); }

HRESULT PinOutputMP3Trans::SetFormat(AM_MEDIA_TYPE* mt) {
  MutexLock lock(m_filter->mutex());
  if (!mt) {
    m_format_set = false;
    return S_OK;
  }
  if (m_filter->state() != State_Stopped) return VFW_E_NOT_STOPPED;
  PinInputMP3Trans& in = m_filter->inpin();
  if (!in.connected()) return VFW_E_NOT_CONNECTED;
  if (!(IsAudioWave(mt) && mt->subtype == Mp3Subtype() && IsMp3Block(mt))) return VFW_E_INVALIDMEDIATYPE;
  const WAVEFORMATEX* w = Wfx(mt);
  if (bad_samplerate(w->nSamplesPerSec) || !OneOrTwo(w->nChannels)) return VFW_E_INVALIDMEDIATYPE;
  // The coder takes the input's channels and rate and cannot change them; a bit rate at
  // which the library would resample would stamp frames on the wrong clock.
  if (w->nChannels != in.format().nChannels || w->nSamplesPerSec != in.format().nSamplesPerSec ||
      !codable(w->nChannels, w->nSamplesPerSec, w->nAvgBytesPerSec * 8))
    return VFW_E_INVALIDMEDIATYPE;
  if (m_connected && FAILED(m_connected->QueryAccept(mt))) return VFW_E_INVALIDMEDIATYPE;
  set_mp3(w->nChannels, w->nSamplesPerSec, w->nAvgBytesPerSec);
  m_format_set = true;
  m_filter->reset_coder();
  if (m_connected) {
    MP3_ASSERT(m_filter->graph() != nullptr);
    m_filter->graph()->Reconnect(this);
  }
  return S_OK;
}

HRESULT PinOutputMP3Trans::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  MutexLock lock(m_filter->mutex());
  if (!connected() && !m_filter->inpin().connected() && !m_format_set) return VFW_E_NOT_CONNECTED;
  *mt = NewTaskType(m_connection_mt);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT PinOutputMP3Trans::GetNumberOfCapabilities(int32_t* count, int32_t* size) {
  if (!count || !size) return E_POINTER;
  *count = static_cast<int32_t>(capabilities().size());
  *size = sizeof(AUDIO_STREAM_CONFIG_CAPS);
  return S_OK;
}

HRESULT PinOutputMP3Trans::GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  const auto& table = capabilities();
  if (index < 0 || static_cast<size_t>(index) >= table.size()) return E_INVALIDARG;
  if (!mt || !caps) return E_POINTER;
  const Mp3Capability& c = table[static_cast<size_t>(index)];
  WAVEFORMATEXTENSIBLE x;
  AM_MEDIA_TYPE t{};
  FillMp3(&x, &t, c.channels, c.rate, c.bit_rate / 8);
  *mt = NewTaskType(t);
  if (!*mt) return E_OUTOFMEMORY;
  AUDIO_STREAM_CONFIG_CAPS k{};
  k.guid = MEDIATYPE_Audio;
  k.MinimumChannels = 1;
  k.MaximumChannels = 2;
  k.ChannelsGranularity = 1;
  k.MinimumBitsPerSample = k.MaximumBitsPerSample = 16;
  k.BitsPerSampleGranularity = 0;
  k.MinimumSampleFrequency = 8000;
  k.MaximumSampleFrequency = 48000;
  k.SampleFrequencyGranularity = 1;
  std::memcpy(caps, &k, sizeof k);
  return S_OK;
}

// --- FilterMP3Trans ----------------------------------------------------------------------------

FilterMP3Trans::FilterMP3Trans(LONG* module_lock, IUnknown* outer)
    : m_inpin(this),
      m_outpin(this),
      m_pLock(module_lock),
      m_outer(nullptr),
      m_hMutex(CreateMutexW(nullptr, FALSE, nullptr)) {
  MP3_ASSERT(m_hMutex != nullptr);
  m_nondelegating.owner = this;
  m_outer = outer ? outer : static_cast<IUnknown*>(&m_nondelegating);
  if (m_pLock) __atomic_add_fetch(m_pLock, 1, __ATOMIC_SEQ_CST);
}

FilterMP3Trans::~FilterMP3Trans() {
  MP3_ASSERT(CloseHandle(m_hMutex));
  if (m_pLock) {
    MP3_ASSERT(*m_pLock > 0);
    __atomic_sub_fetch(m_pLock, 1, __ATOMIC_SEQ_CST);
  }
  m_coder.reset();
  if (m_clock) m_clock->Release();
}

HRESULT FilterMP3Trans::Create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (outer && riid != IID_IUnknown) {
    *ppv = nullptr;
    return E_INVALIDARG;
  }
  FilterMP3Trans* f = new (std::nothrow) FilterMP3Trans(module_lock, outer);
  if (!f) {
    *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = f->m_nondelegating.QueryInterface(riid, ppv);
  f->m_nondelegating.Release();
  return hr;
}

HRESULT FilterMP3Trans::Nondelegating::QueryInterface(REFIID riid, void** ppv) {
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
ULONG FilterMP3Trans::Nondelegating::AddRef() { return ++m_refcount; }
ULONG FilterMP3Trans::Nondelegating::Release() {
  MP3_ASSERT(m_refcount > 0);
  const ULONG r = --m_refcount;
  if (r == 0) delete owner;
  return r;
}

HRESULT FilterMP3Trans::QueryInterface(REFIID riid, void** ppv) { return m_outer->QueryInterface(riid, ppv); }
ULONG FilterMP3Trans::AddRef() { return m_outer->AddRef(); }
ULONG FilterMP3Trans::Release() { return m_outer->Release(); }

HRESULT FilterMP3Trans::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_AudioEncoderFilter;
  return S_OK;
}

HRESULT FilterMP3Trans::Stop() {
  MutexLock lock(m_hMutex);
  if (m_state != State_Stopped && m_outpin.m_memalloc) MP3_ASSERT(SUCCEEDED(m_outpin.m_memalloc->Decommit()));
  m_state = State_Stopped;
  return S_OK;
}
HRESULT FilterMP3Trans::Pause() {
  MutexLock lock(m_hMutex);
  if (m_state == State_Stopped && m_outpin.m_memalloc) MP3_ASSERT(SUCCEEDED(m_outpin.m_memalloc->Commit()));
  m_state = State_Paused;
  return S_OK;
}
HRESULT FilterMP3Trans::Run(REFERENCE_TIME start) {
  MutexLock lock(m_hMutex);
  if (m_state == State_Running) return S_OK;
  if (m_state == State_Stopped && m_outpin.m_memalloc) MP3_ASSERT(SUCCEEDED(m_outpin.m_memalloc->Commit()));
  m_start = start;
  m_state = State_Running;
  return S_OK;
}
HRESULT FilterMP3Trans::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  MutexLock lock(m_hMutex);
  *state = m_state;
  return S_OK;
}
HRESULT FilterMP3Trans::SetSyncSource(IReferenceClock* clock) {
  MutexLock lock(m_hMutex);
  if (clock) clock->AddRef();
  if (m_clock) m_clock->Release();
  m_clock = clock;
  return S_OK;
}
HRESULT FilterMP3Trans::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  MutexLock lock(m_hMutex);
  *clock = m_clock;
  if (m_clock) m_clock->AddRef();
  return S_OK;
}
HRESULT FilterMP3Trans::EnumPins(IEnumPins** out) {
  if (!out) return E_POINTER;
  MutexLock lock(m_hMutex);
  *out = new (std::nothrow) PinEnum(this, 0);
  return *out ? S_OK : E_OUTOFMEMORY;
}
HRESULT FilterMP3Trans::FindPin(LPCWSTR id, IPin** out) {
  if (!id || !out) return E_POINTER;
  MutexLock lock(m_hMutex);
  for (int i = 0; i < 2; ++i) {
    PinMP3Trans* p = i == 0 ? static_cast<PinMP3Trans*>(&m_inpin) : static_cast<PinMP3Trans*>(&m_outpin);
    if (p->m_id == id) {
      *out = pin_at(i);
      (*out)->AddRef();
      return S_OK;
    }
  }
  *out = nullptr;
  return VFW_E_NOT_FOUND;
}
HRESULT FilterMP3Trans::QueryFilterInfo(FILTER_INFO* info) {
  if (!info) return E_POINTER;
  MutexLock lock(m_hMutex);
  // Names longer than the field are cut and always terminated.
  return vtl::dshow::FillFilterInfo(info, m_name, m_graph);
}
HRESULT FilterMP3Trans::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  MutexLock lock(m_hMutex);
  m_graph = graph;
  m_name = name ? name : L"";
  return S_OK;
}

int32_t FilterMP3Trans::deliver(const uint8_t* frame, size_t length, REFERENCE_TIME start, REFERENCE_TIME stop,
                                bool discontinuity) {
  IMemAllocator* alloc = m_outpin.m_memalloc;
  IMemInputPin* downstream = m_outpin.m_meminput;
  if (!alloc || !downstream) return VFW_E_NOT_CONNECTED;
  IMediaSample* out = nullptr;
  HRESULT hr = alloc->GetBuffer(&out, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  if (!out) return E_UNEXPECTED;
  BYTE* p = nullptr;
  if (FAILED(out->GetPointer(&p)) || !p || out->GetSize() < static_cast<LONG>(length)) {
    // A buffer smaller than the frame would cut it; the frame is refused instead.
    out->Release();
    return VFW_E_BUFFER_OVERFLOW;
  }
  std::memcpy(p, frame, length);
  out->SetActualDataLength(static_cast<LONG>(length));
  out->SetTime(&start, &stop);
  out->SetMediaTime(nullptr, nullptr);
  out->SetMediaType(nullptr);
  out->SetPreroll(FALSE);
  out->SetSyncPoint(TRUE);
  out->SetDiscontinuity(discontinuity ? TRUE : FALSE);
  hr = downstream->Receive(out);
  out->Release();
  return hr;
}

HRESULT FilterMP3Trans::Transform(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  const WAVEFORMATEX& in = m_inpin.format();
  const WAVEFORMATEX& outf = m_outpin.format();
  // Without a downstream input, a bit rate, or matching formats nothing can be coded.
  if (!m_outpin.m_meminput) return S_FALSE;
  if (outf.nAvgBytesPerSec == 0 || in.nChannels != outf.nChannels || in.nSamplesPerSec != outf.nSamplesPerSec)
    return S_FALSE;
  const bool discontinuity = sample->IsDiscontinuity() == S_OK;
  const LONG length = sample->GetActualDataLength();
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  if (stop < start) return VFW_E_START_TIME_AFTER_END;
  if (length <= 0) return S_OK;
  if (!m_coder)
    m_coder = std::make_unique<vtl::mp3trans::Mp3Transform>(in.nSamplesPerSec, in.nChannels, outf.nAvgBytesPerSec * 8);
  // A whole number of sample frames goes to the library; a stray trailing byte is dropped.
  const size_t bytes = static_cast<size_t>(length) / in.nBlockAlign * in.nBlockAlign;
  return m_coder->Transform(
      reinterpret_cast<const int16_t*>(data), bytes, start, stop, discontinuity,
      [this](const uint8_t* f, size_t n, vtl::mp3trans::RefTime s, vtl::mp3trans::RefTime e, bool d) {
        return deliver(f, n, s, e, d);
      });
}

HRESULT FilterMP3Trans::Flush() {
  if (!m_coder || !m_outpin.m_meminput) return S_FALSE;
  return m_coder->Flush([this](const uint8_t* f, size_t n, vtl::mp3trans::RefTime s, vtl::mp3trans::RefTime e,
                               bool d) { return deliver(f, n, s, e, d); });
}

HRESULT MP3TransCreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return FilterMP3Trans::Create(nullptr, outer, riid, ppv);
}

namespace {
const FilterFactoryRegistration kMp3TransFactory("MP3TransCreateInstance", CLSID_AudioEncoderFilter,
                                                 &MP3TransCreateInstance);
}  // namespace
