#include "filterkit/fix_sample_rate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vtl::filterkit::FixSampleRate {

using AudioTemplate::is_wave_format_type;
using AudioTemplate::read_wave_format;

namespace {

// The subtype names the block's format tag in the FOURCC form.
bool subtype_matches_tag(const AM_MEDIA_TYPE* mt, const WAVEFORMATEX& w) {
  return is_fourcc_guid(mt->subtype) && mt->subtype.Data1 == w.wFormatTag;
}

void pcm_type(MediaType* t, const WAVEFORMATEX& w, LONG sample_size, WORD extra) {
  t->set(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEXTENSIBLE), true);
  t->bFixedSizeSamples = TRUE;
  t->bTemporalCompression = FALSE;
  t->lSampleSize = static_cast<ULONG>(sample_size);
  WAVEFORMATEX* f = reinterpret_cast<WAVEFORMATEX*>(t->pbFormat);
  f->wFormatTag = WAVE_FORMAT_PCM;
  f->nChannels = w.nChannels;
  f->nSamplesPerSec = w.nSamplesPerSec;
  f->nAvgBytesPerSec = w.nAvgBytesPerSec;
  f->nBlockAlign = w.nBlockAlign;
  f->wBitsPerSample = w.wBitsPerSample;
  f->cbSize = extra;
}

// QueryAccept's rule of both pins: while the other side fixes the format, PCM at the agreed
// rate, and on the input (whose data passes unchanged) also the agreed layout; otherwise
// PCM, and on the input also the coded formats upstream may propose first.
bool accepts_pcm(const AudioTemplate::Pin& pin, const AM_MEDIA_TYPE* mt, bool input) {
  const WAVEFORMATEX w = read_wave_format(mt);
  if (!subtype_matches_tag(mt, w)) return false;
  if (pin.other_side_fixed()) {
    if (!pin.has_agreed_type()) return false;
    VTL_CHECK_AS(pin.agreed_type().pbFormat == reinterpret_cast<const BYTE*>(&pin.block()),
                 "m_connection_mt.pbFormat == (BYTE*)&wfx_");
    const WAVEFORMATEX& a = pin.wfx();
    const bool same_rate = w.wFormatTag == WAVE_FORMAT_PCM && a.wFormatTag == WAVE_FORMAT_PCM &&
                           w.nSamplesPerSec == a.nSamplesPerSec;
    return same_rate && (!input || (w.nChannels == a.nChannels && w.wBitsPerSample == a.wBitsPerSample));
  }
  return w.wFormatTag == WAVE_FORMAT_PCM ||
         (input && (w.wFormatTag == WAVE_FORMAT_MPEGLAYER3 || w.wFormatTag == 0xFFFF));
}

void preferred(MediaType* out) {
  out->set(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_None, 0, false);
  out->bFixedSizeSamples = TRUE;
  out->bTemporalCompression = FALSE;
  out->lSampleSize = 0;
}

}  // namespace

// ===================================================================== input pin

Inpin::Inpin(Filter* filter) : AudioTemplate::Inpin(filter), owner_(filter) {}

void Inpin::preferred_type(int32_t, MediaType* out) { preferred(out); }

bool Inpin::accepts_type(const AM_MEDIA_TYPE* mt) { return accepts_pcm(*this, mt, true); }

bool Inpin::accepts_connection_type(const AM_MEDIA_TYPE* mt) {
  if (!is_wave_format_type(mt) || mt->subtype != MEDIASUBTYPE_PCM) return false;
  // Once the output side is fixed, a different input layout would reach it unconverted.
  Outpin& out = owner_->outpin();
  if (out.is_connected() || out.format_set()) return QueryAccept(mt) == S_OK;
  return true;
}

void Inpin::on_connected() {
  name_ = L"In";
  Outpin& out = owner_->outpin();
  if (!out.is_connected()) out.derive_from_input();
}

void Inpin::derive_from_output() {
  if (is_connected()) return;
  Outpin& out = owner_->outpin();
  const AM_MEDIA_TYPE& mt_out = out.agreed_type();
  if (!mt_out.pbFormat) return;
  VTL_CHECK_AS(mt_out.cbFormat == out.wfx_size(), "mt_out.cbFormat == sizeof wfx_out");
  const WAVEFORMATEX& wfx_out = out.wfx();
  MediaType t;
  pcm_type(&t, wfx_out, wfx_out.nBlockAlign, 0);
  set_agreed_type(t);
  name_ = L"PCM";
}

LONG Inpin::two_seconds() const {
  const WAVEFORMATEX& w = wfx();
  uint64_t bytes = uint64_t(w.wBitsPerSample) * w.nChannels * w.nSamplesPerSec * 2 / 8;
  // An absurd format must not ask for gigabytes (nor wrap to a tiny size).
  return static_cast<LONG>(std::clamp<uint64_t>(bytes, 1, 64u << 20));
}

LONG Inpin::buffer_size() {
  MutexLock l(owner_);
  return two_seconds();
}

HRESULT Inpin::ReceiveMultiple(IMediaSample**, LONG, LONG*) { return E_NOTIMPL; }

HRESULT Inpin::receive(IMediaSample* p) {
  ComPtr<IMemInputPin> down;
  ComPtr<IMemAllocator> alloc;
  WAVEFORMATEX w{};
  {
    // Held for the call, so that a disconnection cannot free them under the streaming thread.
    MutexLock l(owner_);
    down = ComPtr<IMemInputPin>(owner_->outpin().downstream());
    if (!down) return S_FALSE;
    alloc = ComPtr<IMemAllocator>(owner_->outpin().allocator_in_use());
    if (!VTL_CHECK_AS(alloc, "outpin.m_memalloc")) return E_UNEXPECTED;
    w = wfx();
  }

  const LONG frame = w.nChannels * w.wBitsPerSample / 8;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = p->GetTime(&start, &stop);
  if (FAILED(hr)) return hr;  // an untimed sample cannot be placed on the time line
  if (hr == VFW_S_NO_STOP_TIME) {
    // The sample ends where its data ends, not one unit after its start.
    const LONG len = p->GetActualDataLength();
    stop = start;
    if (frame > 0 && w.nSamplesPerSec > 0 && len > 0) {
      const LONG frames = len / frame;  // whole frames: a partial one at the end plays no time
      stop = start + static_cast<REFERENCE_TIME>(static_cast<double>(frames) / w.nSamplesPerSec * 1e7);
    }
  }
  if (start >= stop) return VFW_E_START_TIME_AFTER_END;
  BYTE* buf_in = nullptr;
  hr = p->GetPointer(&buf_in);
  if (!VTL_CHECK(SUCCEEDED(hr)) || !VTL_CHECK(buf_in)) return E_UNEXPECTED;
  bool discontinuity = p->IsDiscontinuity() == S_OK;

  if (expected_start < start) {
    const REFERENCE_TIME gap = start - expected_start;
    const double gap_duration = static_cast<double>(gap) * 1e-7;
    if (gap_duration >= gap_threshold.load()) {
      VTL_CHECK(gap_duration > 0);
      // A jump beyond the longest fill is a break in the time line: its first part is filled
      // all the same, and the sample goes on marked as a discontinuity.
      if (gap > kMaxFill) p->SetDiscontinuity(TRUE);
      {
        const double fill_duration = static_cast<double>(std::min(gap, kMaxFill)) * 1e-7;
        int64_t frames = static_cast<int64_t>(fill_duration * w.nSamplesPerSec);
        frames &= ~int64_t{1};
        if (frame <= 0) frames = 0;
        REFERENCE_TIME t = expected_start;
        const BYTE silence = w.wBitsPerSample == 8 ? 0x80 : 0x00;
        while (frames > 0) {
          ComPtr<IMediaSample> q;
          hr = alloc->GetBuffer(q.put(), nullptr, nullptr, 0);
          if (FAILED(hr)) return hr;
          if (!VTL_CHECK(q)) return E_UNEXPECTED;
          BYTE* buf_out = nullptr;
          hr = q->GetPointer(&buf_out);
          if (!VTL_CHECK(SUCCEEDED(hr)) || !VTL_CHECK(buf_out)) return E_UNEXPECTED;
          const int64_t written = std::min<int64_t>(frames * frame, q->GetSize()) / frame;
          if (written <= 0) break;  // a buffer smaller than one frame cannot carry the silence
          const LONG bytes = static_cast<LONG>(written * frame);
          std::memset(buf_out, silence, static_cast<size_t>(bytes));
          hr = q->SetActualDataLength(bytes);
          VTL_CHECK(SUCCEEDED(hr));
          frames -= written;
          REFERENCE_TIME qs = t;
          REFERENCE_TIME qe = t + static_cast<REFERENCE_TIME>(static_cast<double>(written) / w.nSamplesPerSec * 1e7);
          q->SetTime(&qs, &qe);
          q->SetMediaTime(nullptr, nullptr);
          q->SetMediaType(nullptr);
          q->SetPreroll(FALSE);
          q->SetSyncPoint(TRUE);
          q->SetDiscontinuity(discontinuity);
          (void)down->Receive(q.get());
          t = qe;
        }
      }
    }
  }
  (void)down->Receive(p);
  expected_start = stop;
  return S_OK;
}

// ===================================================================== output pin

Outpin::Outpin(Filter* filter) : AudioTemplate::Outpin(filter), owner_(filter) {}

void Outpin::preferred_type(int32_t, MediaType* out) { preferred(out); }

bool Outpin::accepts_type(const AM_MEDIA_TYPE* mt) { return accepts_pcm(*this, mt, false); }

HRESULT Outpin::connect_type(const AM_MEDIA_TYPE* given) {
  Inpin& in = owner_->inpin();
  if (in.is_connected() || m_format_set) {
    if (given) {
      if (!is_wave_format_type(given) || !has_agreed_type()) return VFW_E_TYPE_NOT_ACCEPTED;
      const WAVEFORMATEX w = read_wave_format(given);
      if (w.wFormatTag != WAVE_FORMAT_PCM || w.nSamplesPerSec != wfx().nSamplesPerSec) return VFW_E_TYPE_NOT_ACCEPTED;
    } else if (in.is_connected()) {
      derive_from_input();
    }
    return has_agreed_type() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Nothing agreed yet: the caller's PCM type becomes the type offered.
  if (!given) return E_POINTER;
  if (!is_wave_format_type(given) || given->subtype != MEDIASUBTYPE_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
  if (read_wave_format(given).wFormatTag != WAVE_FORMAT_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
  set_agreed_type(*given);
  name_ = L"PCM";
  return S_OK;
}

LONG Outpin::min_buffer_size() { return owner_->inpin().two_seconds(); }

void Outpin::on_connected() { owner_->inpin().derive_from_output(); }

void Outpin::derive_from_input() {
  Inpin& in = owner_->inpin();
  const AM_MEDIA_TYPE& mt_in = in.agreed_type();
  if (!mt_in.pbFormat) return;
  VTL_CHECK_AS(mt_in.cbFormat == in.wfx_size(), "mt_in.cbFormat == sizeof wfx_in");
  set_agreed_type(mt_in);
  name_ = L"PCM";
}

bool Outpin::set_format_accepts(const AM_MEDIA_TYPE* mt) {
  if (!is_wave_format_type(mt) || mt->subtype != MEDIASUBTYPE_PCM) return false;
  const WAVEFORMATEX w = read_wave_format(mt);
  return w.wFormatTag == WAVE_FORMAT_PCM && w.cbSize == 0;
}

void Outpin::apply_format(const AM_MEDIA_TYPE& mt) {
  const WAVEFORMATEX w = read_wave_format(&mt);
  MediaType t;
  pcm_type(&t, w, static_cast<LONG>(mt.lSampleSize), w.cbSize);
  set_agreed_type(t);
  name_ = L"PCM";
  owner_->inpin().derive_from_output();
}

// A stereo 16-bit PCM format at 44100 Hz, then an open record of any audio type.
void Outpin::capability(int32_t index, MediaType* t, AUDIO_STREAM_CONFIG_CAPS* caps) {
  t->set(MEDIATYPE_Audio, index == 0 ? MEDIASUBTYPE_PCM : GUID_NULL, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEXTENSIBLE),
         true);
  t->bFixedSizeSamples = TRUE;
  t->bTemporalCompression = FALSE;
  t->lSampleSize = index == 0 ? 2 : 0;
  if (index == 0 && t->pbFormat)
    *reinterpret_cast<WAVEFORMATEX*>(t->pbFormat) = WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
  AUDIO_STREAM_CONFIG_CAPS& c = *caps;
  c = AUDIO_STREAM_CONFIG_CAPS{};
  c.guid = MEDIATYPE_Audio;
  c.MinimumChannels = 1;
  c.MaximumChannels = 12;
  c.ChannelsGranularity = 0;
  c.MinimumBitsPerSample = 0;
  c.MaximumBitsPerSample = 64;
  c.BitsPerSampleGranularity = 0;
  c.MinimumSampleFrequency = 0;
  c.MaximumSampleFrequency = 99944100;
  c.SampleFrequencyGranularity = 1;
}

// ===================================================================== filter

Filter::Filter(LONG* module_lock, IUnknown* outer)
    : AudioTemplate::Filter(module_lock, outer), m_inpin(this), m_outpin(this) {
  set_pins({&m_inpin, &m_outpin});
}

Filter::~Filter() = default;

HRESULT Filter::set_gap_duration(double seconds) {
  if (!(seconds > 0)) return S_FALSE;  // also refuses NaN
  m_inpin.gap_threshold.store(seconds);
  return S_OK;
}

HRESULT Filter::query_control_interface(REFIID riid, void** ppv) {
  if (riid == IID_IFixSampleRate) {
    *ppv = static_cast<IFixSampleRate*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// A restarted graph starts its time stamps again: forget where the last run ended, so
// that its gaps are found and filled.
void Filter::on_run_start() { m_inpin.expected_start = 0; }

}  // namespace vtl::filterkit::FixSampleRate

HRESULT FixSampleRateCreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv) *ppv = nullptr;
  return vtl::filterkit::AudioTemplate::create<vtl::filterkit::FixSampleRate::Filter>(nullptr, outer, riid, ppv);
}
