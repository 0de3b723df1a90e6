// The Nellymoser encoder filter, its two pins and the per-connection processors.
#include "nellymoser/nm_trans.h"

#include "filterkit/factories.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using vtl::filterkit::AudioTemplate::is_wave_format_type;
using vtl::filterkit::AudioTemplate::read_wave_format;
namespace coded = vtl::filterkit::AudioTemplate::coded;

namespace vtl::nelly::NMTrans {

namespace {

// A pin without an agreed type counts as not PCM.
bool is_pcm(const vtl::filterkit::AudioTemplate::Pin& pin) {
  return pin.has_agreed_type() && pin.wfx().wFormatTag == WAVE_FORMAT_PCM;
}

// The filter's two formats, both mono in a 40-byte block: PCM, or Nellymoser.
void set_format(vtl::filterkit::AudioTemplate::Pin& pin, bool pcm, DWORD rate) {
  MediaType t;
  if (pcm)
    coded::pcm_type(&t, 1, rate, sizeof(WAVEFORMATEXTENSIBLE));
  else
    coded::block_type(&t, MEDIASUBTYPE_NM, rate);
  pin.take_type(t, pcm ? L"PCM" : L"Nellymoser");
}

// A Nellymoser proposal that chooses the format: the exact extensible block or the FOURCC form.
bool is_nelly_proposal(const AM_MEDIA_TYPE* mt) {
  return (mt->subtype == MEDIASUBTYPE_NM && coded::is_nelly_extensible(mt)) || coded::is_nelly_fourcc(mt);
}

}  // namespace

// --- Pin ---------------------------------------------------------------------------------------

bool Pin::bad_samplerate(DWORD rate) {
  return !(rate == 5512 || rate == 8000 || rate == 11025 || rate == 22050 || rate == 44100);
}

// --- Inpin -------------------------------------------------------------------------------------

Inpin::Inpin(Filter* filter) : vtl::filterkit::AudioTemplate::Inpin(filter), owner_(filter) {}

// Picks the direction from the proposed input type: PCM in gets an EncodeProcessor, Nellymoser in
// a DecodeProcessor. Each refusal returns before set_processor, so a rejected proposal leaves the
// current processor and both formats alone.
HRESULT Inpin::negotiate(const AM_MEDIA_TYPE* mt) {
  if (!is_wave_format_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  const WAVEFORMATEX w = read_wave_format(mt);
  Outpin& out = owner_->outpin();
  // A fixed output decides: the input must complement it at the pin's current rate.
  // Otherwise the proposal chooses, at a rate the codec takes.
  const bool fixed = other_side_fixed();
  const DWORD rate = fixed ? wfx().nSamplesPerSec : w.nSamplesPerSec;
  bool pcm;
  if (fixed) {
    // One side is PCM and the other Nellymoser, so the input is PCM exactly when the output is
    // not.
    pcm = !is_pcm(out);
    const bool ok = pcm ? coded::is_pcm16(mt, 1)
                        : coded::is_nelly_fourcc(mt) ||
                              (mt->subtype == MEDIASUBTYPE_NM && coded::is_nelly_extensible(mt, 22, false));
    if (!ok || w.nChannels != 1 || w.nSamplesPerSec != rate) return VFW_E_TYPE_NOT_ACCEPTED;
  } else {
    // The rate has to be checked before the processor is built, since EncodeProcessor asserts it
    // and derives its frame duration from it.
    if (NMTrans::Pin::bad_samplerate(rate) || w.nChannels != 1) return VFW_E_TYPE_NOT_ACCEPTED;
    pcm = coded::is_pcm16(mt, 1);
    if (!pcm && !is_nelly_proposal(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The cast gives both arms of the conditional one pointer type; nothrow turns an allocation
  // failure into the null tested below.
  processor_t* p = pcm ? static_cast<processor_t*>(new (std::nothrow) EncodeProcessor(this, rate))
                       : new (std::nothrow) DecodeProcessor(this);
  if (!p) return E_OUTOFMEMORY;
  set_processor(p);
  // With a free output both pins follow the proposal: PCM at 22050 Hz in sets Nellymoser at 22050
  // Hz out. A fixed output keeps both formats as they are.
  if (!fixed) {
    set_format(*this, pcm, rate);
    set_format(out, !pcm, rate);
  }
  return S_OK;
}

// --- Outpin ------------------------------------------------------------------------------------

Outpin::Outpin(Filter* filter) : vtl::filterkit::AudioTemplate::Outpin(filter), owner_(filter) {}

// Works in two modes. When the input side has settled the type, this only judges the proposal and
// changes nothing. When this pin chooses, it stores the accepted format here, and on_connected
// later gives the input its counterpart.
HRESULT Outpin::connect_type(const AM_MEDIA_TYPE* mt) {
  const WAVEFORMATEX w = read_wave_format(mt);
  if (!chooses_type()) {
    // The pin's own type is offered; a proposal only has to complement the input's.
    if (!mt) return S_OK;
    if (!is_wave_format_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
    const bool ok = is_pcm(owner_->inpin())
                        ? coded::is_nelly_extensible(mt) || w.wFormatTag == coded::kTagFourccFFFF
                        : w.wFormatTag == WAVE_FORMAT_PCM && w.nBlockAlign == 2 && w.wBitsPerSample == 16;
    return ok && w.nChannels == 1 && w.nSamplesPerSec == wfx().nSamplesPerSec ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (!mt) return E_POINTER;
  if (!is_wave_format_type(mt) || w.nChannels != 1 || NMTrans::Pin::bad_samplerate(w.nSamplesPerSec))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const bool pcm = coded::is_pcm16(mt, 1);
  if (!pcm && !is_nelly_proposal(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  set_format(*this, pcm, w.nSamplesPerSec);
  return S_OK;
}

// Completes connect_type's choice by giving the input the opposite format at the same rate; when
// the input led, negotiate has already set both pins.
void Outpin::on_connected() {
  if (chooses_type()) set_format(owner_->inpin(), !is_pcm(*this), wfx().nSamplesPerSec);
}

// Judges a format without storing it; apply_format does the storing. PCM must be the plain form
// with no extra bytes (cbSize 0), Nellymoser the extensible one.
bool Outpin::set_format_accepts(const AM_MEDIA_TYPE* mt) {
  if (!is_wave_format_type(mt)) return false;
  const WAVEFORMATEX w = read_wave_format(mt);
  const bool pcm = mt->subtype == MEDIASUBTYPE_PCM && w.wFormatTag == WAVE_FORMAT_PCM && w.cbSize == 0 &&
                   w.wBitsPerSample == 16;
  const bool nelly = mt->subtype == MEDIASUBTYPE_NM && coded::is_nelly_extensible(mt);
  return (pcm || nelly) && w.nChannels == 1 && !NMTrans::Pin::bad_samplerate(w.nSamplesPerSec);
}

// Takes the type as already checked: whatever is not PCM is set as Nellymoser, and the rate is
// used unchecked. Both pins change together so that they stay complementary.
void Outpin::apply_format(const AM_MEDIA_TYPE& mt) {
  const bool pcm = mt.subtype == MEDIASUBTYPE_PCM;
  const DWORD rate = read_wave_format(&mt).nSamplesPerSec;
  set_format(*this, pcm, rate);
  set_format(owner_->inpin(), !pcm, rate);
}

// Index 0 is PCM and any other index gives Nellymoser, both described at 44100 Hz.
void Outpin::capability(int32_t index, MediaType* type, AUDIO_STREAM_CONFIG_CAPS* caps) {
  if (index == 0)
    coded::pcm_type(type, 1, 44100, sizeof(WAVEFORMATEXTENSIBLE));
  else
    coded::block_type(type, MEDIASUBTYPE_NM, 44100);
  *caps = coded::stream_caps(1, 0, 5512, 44100);
}

// --- Filter ------------------------------------------------------------------------------------

Filter::Filter(LONG* module_lock, IUnknown* outer)
    : coded::EncoderFilter(module_lock, outer, {CLSID_AudioEncoderFilter, MEDIASUBTYPE_NM, 1, &Pin::bad_samplerate}),
      m_inpin(this),
      m_outpin(this) {
  set_pins({&m_inpin, &m_outpin});
}

HRESULT Filter::Create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::filterkit::AudioTemplate::create<Filter>(module_lock, outer, riid, ppv);
}

// --- processors -----------------------------------------------------------------------------

EncodeProcessor::EncodeProcessor(Inpin* pin, DWORD rate)
    : m_pin(pin),
      m_frame_duration(static_cast<REFERENCE_TIME>(256.0 / rate * 10000000.0)),
      m_rate(static_cast<double>(rate)) {
  // The frame duration set above is in 100 ns units and cut to a whole number: 256 samples at
  // 22050 Hz last 116099.77, stored as 116099.
  VTL_CHECK(!NMTrans::Pin::bad_samplerate(rate));
  m_log.open("NMtrans.txt", L"NellyMoser", false);
  m_times_log.open("NMSampleTime.txt", L"NMTimes", false);
  // Without a coder the processor refuses every sample (see deliver) instead of coding.
  if (!VTL_CHECK(vtl::nelly::nciEncoderCreate(&m_enc) == vtl::nelly::NCI_NO_ERROR)) m_enc = nullptr;
}

EncodeProcessor::~EncodeProcessor() {
  if (m_enc) VTL_CHECK(vtl::nelly::nciEncoderFree(&m_enc) == vtl::nelly::NCI_NO_ERROR);
}

// Drops pending samples without coding them. Clearing both times as well matters, because
// process() accepts a sample that starts before time 0 only in this state.
void EncodeProcessor::reset() {
  m_len = 0;
  m_start_time = m_stop_time = kNoTime;
}

// Codes one frame into an output sample and delivers it.
HRESULT EncodeProcessor::deliver(const int16_t* pcm, REFERENCE_TIME start, REFERENCE_TIME stop, bool* discontinuity,
                                 bool* got_buffer) {
  Outpin& out = m_pin->filter()->outpin();
  // This failure and a failed GetBuffer leave *got_buffer false, which tells process() that its
  // pending samples were not used up.
  if (!m_enc) return E_OUTOFMEMORY;
  ComPtr<IMediaSample> s;
  HRESULT hr = out.allocator_in_use()->GetBuffer(s.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  *got_buffer = true;
  BYTE* buf = nullptr;
  // A frame is 64 bytes: a smaller buffer would be written past its end.
  if (!VTL_CHECK(SUCCEEDED(s->GetPointer(&buf)) && buf && s->GetSize() >= 64)) return VFW_E_BUFFER_OVERFLOW;
  nciIOBlock io;
  io.pPCMBuffer = const_cast<int16_t*>(pcm);
  io.wSamplesInPCMBuffer = 256;
  io.pBitstreamBuffer = buf;
  // The length field has 16 bits, so the size is capped: 70000 would otherwise wrap to 4464.
  io.wBitstreamLength = static_cast<uint16_t>(s->GetSize() > 0xFFFF ? 0xFFFF : s->GetSize());
  if (!VTL_CHECK((vtl::nelly::nciEncode(m_enc, &io) & 0xFFFF) == vtl::nelly::NCI_NO_ERROR)) return E_FAIL;
  s->SetActualDataLength(64);
  // The flag is cleared after the first stamped frame, so one discontinuous input sample marks one
  // output frame, not each frame cut from it.
  vtl::filterkit::AudioTemplate::stamp_output_sample(s.get(), start, stop, *discontinuity);
  *discontinuity = false;
  return out.downstream()->Receive(s.get());
}

// Cuts the incoming PCM into 256-sample frames. Samples left from earlier calls are completed
// first, then whole frames are coded straight from the input, and the remainder, always under 256,
// waits in m_buf with its times for the next call or flush().
HRESULT EncodeProcessor::process(IMediaSample* sample) {
  if (!sample) {
    VTL_CHECK(sample != nullptr);
    return E_POINTER;
  }
  Outpin& out = m_pin->filter()->outpin();
  if (!out.downstream()) return S_FALSE;
  const LONG L = sample->GetActualDataLength();
  // Empty and odd-length samples carry no whole 16-bit values to code; refused unchanged.
  if (L <= 0) return S_OK;
  if (L & 1) return VFW_E_INVALIDMEDIATYPE;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  // Comparing with S_OK also refuses the success code for a sample that has a start time but no
  // stop time.
  if (sample->GetTime(&start, &stop) != S_OK) return VFW_E_SAMPLE_REJECTED;  // frames need times
  if (start >= stop) return VFW_E_START_TIME_AFTER_END;
  const int16_t* pcm = reinterpret_cast<const int16_t*>(data);
  LONG n = L / 2;
  // A start before time 0 is allowed only while nothing is pending and no times are set, as after
  // construction, reset() or a flush() that coded a tail.
  if (start < 0) {
    if (m_len != 0 || m_start_time != kNoTime || m_stop_time != kNoTime) return VFW_E_SAMPLE_REJECTED;
    // Rounds up so that no sample from before time 0 survives: a start of -10000 (1 ms) at 22050
    // Hz is 22.05 samples, so 23 are skipped and the rest starts at 0.
    const LONG d = static_cast<LONG>(std::ceil(-static_cast<double>(start) * 1e-7 * m_rate));
    if (d >= n || stop <= 0) return S_OK;  // wholly before time 0: nothing to code
    pcm += d;
    n -= d;
    start = 0;
  }
  // Still short of a frame, so the samples are only stored. The pending start time stays with the
  // first of them, while the stop time moves on with each addition.
  if (m_len + n < 256) {
    std::memcpy(m_buf + m_len, pcm, static_cast<size_t>(n) * 2);
    m_len += n;
    if (m_start_time == kNoTime) {
      m_start_time = start;
      m_stop_time = stop;
    } else {
      VTL_CHECK(m_start_time <= start);
      m_stop_time = stop;
    }
    return S_OK;
  }
  bool discontinuity = sample->IsDiscontinuity() == S_OK;
  bool got_buffer = false;
  REFERENCE_TIME cur = start;
  if (m_len > 0) {
    // The pending part and this sample's head must make exactly one frame.
    if (!VTL_CHECK(m_len < 256 && m_start_time != kNoTime)) return E_UNEXPECTED;
    // Cannot exceed n, because the test above ensured m_len + n >= 256. With 100 pending and 500
    // new, 156 are taken and 344 remain: the frame ends one frame duration after its start, or at
    // stop if that is earlier. With under 256 left over, the end is counted back from stop
    // instead, 50 samples at 22050 Hz being 22675 units.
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
    // Cleared before hr is tested: once an output buffer was obtained, the pending samples count
    // as used even if coding or delivery failed, so they are not sent twice.
    m_len = 0;
    pcm += take;
    n -= take;
    cur = fstop;
    if (FAILED(hr)) return hr;
  }
  const REFERENCE_TIME s0 = cur;
  const LONG M = n;
  // Time per sample comes from the sample's own time span, not the nominal rate. Each stop is
  // computed from s0, so rounding does not build up: 600 samples over 272108 units give T = 453.51
  // and stops at s0 + 116099 and s0 + 232198, with 88 samples left.
  const double T = M > 0 ? static_cast<double>(stop - s0) / M : 0.0;
  LONG k = 0;
  while (n >= 256) {
    k += 256;
    n -= 256;
    // The last frame takes stop itself when nothing remains, so the output ends exactly where the
    // input does; the other stops are capped there.
    const REFERENCE_TIME fstop = n == 0 ? stop
                                        : std::min(static_cast<REFERENCE_TIME>(static_cast<double>(s0) + k * T), stop);
    const HRESULT hr = deliver(pcm, cur, fstop, &discontinuity, &got_buffer);
    pcm += 256;
    // A failure gives up the rest of this sample too; nothing of it is kept for the next call.
    if (FAILED(hr)) {
      m_len = 0;
      return hr;
    }
    cur = fstop;
  }
  // Here n is below 256 and earlier pending samples are already used up, so the remainder can
  // overwrite m_buf from its start.
  std::memcpy(m_buf, pcm, static_cast<size_t>(n) * 2);
  m_len = n;
  // The remainder starts where the last delivered frame stopped, which keeps the output times
  // joined across calls.
  m_start_time = cur;
  m_stop_time = stop;
  return S_OK;
}

// Codes the pending tail as one last frame filled up with zeros: 100 samples get 156 zeros. With
// nothing pending, or no connection to deliver to, it succeeds and leaves the state unchanged.
HRESULT EncodeProcessor::flush() {
  Outpin& out = m_pin->filter()->outpin();
  if (m_len == 0 || !out.downstream() || !out.allocator_in_use()) return S_OK;
  int16_t frame[256] = {};
  std::memcpy(frame, m_buf, static_cast<size_t>(m_len) * 2);
  bool discontinuity = false, got_buffer = false;
  // Capping in process() can leave the tail with equal start and stop times; one extra unit keeps
  // the interval from being empty.
  const REFERENCE_TIME start = m_start_time, stop = m_stop_time > m_start_time ? m_stop_time : m_start_time + 1;
  const HRESULT hr = deliver(frame, start, stop, &discontinuity, &got_buffer);
  // Cleared whatever deliver returned, so a repeated flush() does not code the same tail again.
  m_len = 0;
  m_start_time = m_stop_time = kNoTime;
  return hr;
}

// As in the encoder, a failed creation leaves a null handle, and process() then refuses each
// sample.
DecodeProcessor::DecodeProcessor(Inpin* pin) : m_pin(pin) {
  if (!VTL_CHECK(vtl::nelly::nciDecoderCreate(&m_dec) == vtl::nelly::NCI_NO_ERROR)) m_dec = nullptr;
}
DecodeProcessor::~DecodeProcessor() {
  if (m_dec) VTL_CHECK(vtl::nelly::nciDecoderFree(&m_dec) == vtl::nelly::NCI_NO_ERROR);
}

// Decodes each 64-byte frame into its own 512-byte output sample. Unlike the encoder it carries no
// input over between calls, so a sample must hold whole frames: 192 bytes make 3, while 100 are
// refused.
HRESULT DecodeProcessor::process(IMediaSample* sample) {
  Outpin& out = m_pin->filter()->outpin();
  if (!out.downstream()) return S_FALSE;
  if (!m_dec) return E_OUTOFMEMORY;
  REFERENCE_TIME start = 0, stop = 0;
  if (sample->GetTime(&start, &stop) != S_OK || start < 0 || stop <= start) return VFW_E_SAMPLE_REJECTED;
  const LONG L = sample->GetActualDataLength();
  if (L <= 0 || L % vtl::nelly::nciMAX_PACKET_BYTES_ACFR16) return VFW_E_SAMPLE_REJECTED;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  bool discontinuity = sample->IsDiscontinuity() == S_OK;
  const LONG n = L / 64;
  // The time span is shared evenly among the frames, and each stop is computed from start: 348299
  // units over 3 frames give stops at 116099, 232199 and, taken directly from stop, 348299.
  const double T = static_cast<double>(stop - start) / n;
  REFERENCE_TIME cur = start;
  for (LONG k = 1; k <= n; ++k) {
    ComPtr<IMediaSample> s;
    HRESULT hr = out.allocator_in_use()->GetBuffer(s.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* buf = nullptr;
    // 256 samples of 16 bits: a smaller buffer would be written past its end.
    if (!VTL_CHECK(SUCCEEDED(s->GetPointer(&buf)) && buf && s->GetSize() >= 512)) return VFW_E_BUFFER_OVERFLOW;
    nciIOBlock io;
    io.pPCMBuffer = reinterpret_cast<int16_t*>(buf);
    io.pBitstreamBuffer = data + 64 * (k - 1);
    io.wBitstreamLength = 64;
    if (!VTL_CHECK((vtl::nelly::nciDecode(m_dec, &io) & 0xFFFF) == vtl::nelly::NCI_NO_ERROR)) return E_FAIL;
    s->SetActualDataLength(512);
    REFERENCE_TIME fstop = k == n ? stop : static_cast<REFERENCE_TIME>(static_cast<double>(start) + k * T);
    vtl::filterkit::AudioTemplate::stamp_output_sample(s.get(), cur, fstop, discontinuity);
    discontinuity = false;
    hr = out.downstream()->Receive(s.get());
    s = nullptr;
    // The first failure downstream ends the call, and the remaining frames of this sample are not
    // decoded.
    if (FAILED(hr)) return hr;
    cur = fstop;
  }
  return S_OK;
}

}  // namespace vtl::nelly::NMTrans

// The entry point registered below under its own name; it passes no module lock counter.
HRESULT ZktEncNMCreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::nelly::NMTrans::Filter::Create(nullptr, outer, riid, ppv);
}

namespace {
// Both audio encoder filters report the same class identifier, so the table finds each by
// its creator's name, never by that identifier.
const FilterFactoryRegistration kNellymoserFactory("ZktEncNMCreateInstance", CLSID_AudioEncoderFilter,
                                                   &ZktEncNMCreateInstance);
}  // namespace
