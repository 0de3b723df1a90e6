// The MP3 encoder filter, its two pins and its place in the kit's table of creators.
#include "mp3_trans_filter.h"

#include "filterkit/factories.h"

#include <cstring>
#include <new>

#include "mp3enc_api.h"

using vtl::filterkit::AudioTemplate::is_wave_format_type;
using vtl::filterkit::AudioTemplate::read_wave_format;
namespace coded = vtl::filterkit::AudioTemplate::coded;

namespace vtl::mp3 {

namespace {

const GUID& Mp3Subtype() {
  static const GUID g = FourccGuid(WAVE_FORMAT_MPEGLAYER3);
  return g;
}

// An MPEGLAYER3WAVEFORMAT block: tag 0x55, at least 30 bytes, cbSize 12.
bool IsMp3Block(const AM_MEDIA_TYPE* mt) {
  const WAVEFORMATEX w = read_wave_format(mt);
  return mt->cbFormat >= sizeof(MPEGLAYER3WAVEFORMAT) && w.wFormatTag == WAVE_FORMAT_MPEGLAYER3 && w.cbSize == 12;
}

bool OneOrTwo(WORD channels) { return channels == 1 || channels == 2; }

void Mp3Type(MediaType* t, WORD channels, DWORD rate, DWORD bytes_per_second) {
  t->set(MEDIATYPE_Audio, Mp3Subtype(), FORMAT_WaveFormatEx, sizeof(MPEGLAYER3WAVEFORMAT), true);
  t->bFixedSizeSamples = TRUE;
  t->bTemporalCompression = FALSE;
  t->lSampleSize = 1;
  t->pUnk = nullptr;
  auto* m = reinterpret_cast<MPEGLAYER3WAVEFORMAT*>(t->pbFormat);
  if (!m) return;
  m->wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  m->wfx.nChannels = channels;
  m->wfx.nSamplesPerSec = rate;
  m->wfx.nAvgBytesPerSec = bytes_per_second;
  m->wfx.nBlockAlign = 1;
  m->wfx.wBitsPerSample = 0;
  m->wfx.cbSize = 12;
  m->wID = 1;
  m->fdwFlags = 2;
  m->nBlockSize = 1;
  m->nFramesPerBlock = 1;
  m->nCodecDelay = 1201;
}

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
  const int row = vtl::mp3::Mp3EncLookupConfig(channels, static_cast<int>(bit_rate));
  if (row < 0) return false;
  int rows = 0;
  const vtl::mp3::Mp3EncConfigRow* table = vtl::mp3::Mp3EncConfigTable(&rows);
  if (!table || row >= rows) return false;
  return vtl::mp3::Mp3EncChooseRate(table[row], static_cast<int>(rate), 0) == static_cast<int>(rate);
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

// --- PinInputMP3Trans --------------------------------------------------------------------------

PinInputMP3Trans::PinInputMP3Trans(FilterMP3Trans* filter)
    : vtl::filterkit::AudioTemplate::Inpin(filter), owner_(filter) {}

void PinInputMP3Trans::set_pcm(WORD channels, DWORD rate) {
  MediaType t;
  coded::pcm_type(&t, channels, rate, sizeof(WAVEFORMATEX));
  take_type(t, L"PCM");
}

HRESULT PinInputMP3Trans::negotiate(const AM_MEDIA_TYPE* mt) {
  if (!is_wave_format_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  const WAVEFORMATEX w = read_wave_format(mt);
  if (!coded::is_pcm16(mt, 2) || PinMP3Trans::bad_samplerate(w.nSamplesPerSec)) return VFW_E_TYPE_NOT_ACCEPTED;
  // A rate no bit rate can code without resampling (5512 Hz) would only fail at the first
  // sample; refuse it here instead.
  if (!PinMP3Trans::codable_rate(w.nChannels, w.nSamplesPerSec)) return VFW_E_TYPE_NOT_ACCEPTED;
  PinOutputMP3Trans& out = owner_->outpin();
  // The output was chosen first: the input must match its channels and rate.
  if (out.has_agreed_type() && other_side_fixed() &&
      (w.nChannels != out.wfx().nChannels || w.nSamplesPerSec != out.wfx().nSamplesPerSec))
    return VFW_E_TYPE_NOT_ACCEPTED;
  set_pcm(w.nChannels, w.nSamplesPerSec);
  if (!other_side_fixed()) out.set_mp3(w.nChannels, w.nSamplesPerSec, 0);
  owner_->reset_coder();
  return S_OK;
}

HRESULT PinInputMP3Trans::receive(IMediaSample* sample) {
  const HRESULT hr = owner_->Transform(sample);
  return hr >= 0 ? S_OK : hr;
}

// What the library still holds (its delay and the last partial frame) is coded and
// delivered before the end is passed on.
void PinInputMP3Trans::drain() { owner_->Flush(); }

// --- PinOutputMP3Trans -------------------------------------------------------------------------

PinOutputMP3Trans::PinOutputMP3Trans(FilterMP3Trans* filter)
    : vtl::filterkit::AudioTemplate::Outpin(filter), owner_(filter) {}

void PinOutputMP3Trans::set_mp3(WORD channels, DWORD rate, DWORD bytes_per_second) {
  MediaType t;
  Mp3Type(&t, channels, rate, bytes_per_second);
  take_type(t, L"MP3");
}

HRESULT PinOutputMP3Trans::connect_type(const AM_MEDIA_TYPE* mt) {
  if (!chooses_type()) {
    // The pin's own type is offered; a proposal only has to be compatible with it.
    if (!mt) return S_OK;
    if (!is_wave_format_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
    const WAVEFORMATEX w = read_wave_format(mt);
    const bool ok = (IsMp3Block(mt) || w.wFormatTag == coded::kTagFourccFFFF) && OneOrTwo(w.nChannels) &&
                    w.nSamplesPerSec == wfx().nSamplesPerSec;
    return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (!mt) return E_POINTER;
  if (!is_wave_format_type(mt) || mt->subtype != Mp3Subtype() || !IsMp3Block(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  const WAVEFORMATEX w = read_wave_format(mt);
  if (!OneOrTwo(w.nChannels) || PinMP3Trans::bad_samplerate(w.nSamplesPerSec)) return VFW_E_TYPE_NOT_ACCEPTED;
  set_mp3(w.nChannels, w.nSamplesPerSec, w.nAvgBytesPerSec);
  return S_OK;
}

void PinOutputMP3Trans::on_connected() {
  if (chooses_type()) owner_->inpin().set_pcm(wfx().nChannels, wfx().nSamplesPerSec);
}

// The bit rate is chosen for the input's channels and rate, so the input connects first.
HRESULT PinOutputMP3Trans::set_format_allowed() { return owner_->inpin().is_connected() ? S_OK : VFW_E_NOT_CONNECTED; }

bool PinOutputMP3Trans::set_format_accepts(const AM_MEDIA_TYPE* mt) {
  if (!(is_wave_format_type(mt) && mt->subtype == Mp3Subtype() && IsMp3Block(mt))) return false;
  const WAVEFORMATEX w = read_wave_format(mt);
  if (PinMP3Trans::bad_samplerate(w.nSamplesPerSec) || !OneOrTwo(w.nChannels)) return false;
  // The coder takes the input's channels and rate and cannot change them; a bit rate at
  // which the library would resample would stamp frames on the wrong clock.
  const WAVEFORMATEX& in = owner_->inpin().wfx();
  return w.nChannels == in.nChannels && w.nSamplesPerSec == in.nSamplesPerSec &&
         PinMP3Trans::codable(w.nChannels, w.nSamplesPerSec, w.nAvgBytesPerSec * 8);
}

void PinOutputMP3Trans::apply_format(const AM_MEDIA_TYPE& mt) {
  const WAVEFORMATEX w = read_wave_format(&mt);
  set_mp3(w.nChannels, w.nSamplesPerSec, w.nAvgBytesPerSec);
  owner_->reset_coder();
}

// The whole table is offered; SetFormat refuses the entries the library would not code at
// their own rate.
static const std::vector<Mp3Capability>& OfferedCapabilities() {
  static const std::vector<Mp3Capability> all = FullCapabilityList();
  return all;
}

int32_t PinOutputMP3Trans::capability_count() { return static_cast<int32_t>(OfferedCapabilities().size()); }

void PinOutputMP3Trans::capability(int32_t index, MediaType* type, AUDIO_STREAM_CONFIG_CAPS* caps) {
  const Mp3Capability& c = OfferedCapabilities()[static_cast<size_t>(index)];
  Mp3Type(type, c.channels, c.rate, c.bit_rate / 8);
  *caps = coded::stream_caps(2, 1, 8000, 48000);
}

// --- FilterMP3Trans ----------------------------------------------------------------------------

FilterMP3Trans::FilterMP3Trans(LONG* module_lock, IUnknown* outer)
    : coded::EncoderFilter(module_lock, outer,
                           {CLSID_AudioEncoderFilter, Mp3Subtype(), 2, &PinMP3Trans::bad_samplerate}),
      m_inpin(this),
      m_outpin(this) {
  set_pins({&m_inpin, &m_outpin});
  m_log.open("Mp3trans.txt", L"Mp3", false);
  m_queue_log.open("Mp3Queue.txt", L"Mp3Queue", false);
}

FilterMP3Trans::~FilterMP3Trans() { m_coder.reset(); }

HRESULT FilterMP3Trans::Create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::filterkit::AudioTemplate::create<FilterMP3Trans>(module_lock, outer, riid, ppv);
}

int32_t FilterMP3Trans::deliver(const uint8_t* frame, size_t length, REFERENCE_TIME start, REFERENCE_TIME stop,
                                bool discontinuity) {
  IMemAllocator* alloc = m_outpin.allocator_in_use();
  IMemInputPin* downstream = m_outpin.downstream();
  if (!alloc || !downstream) return VFW_E_NOT_CONNECTED;
  ComPtr<IMediaSample> out;
  HRESULT hr = alloc->GetBuffer(out.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  if (!out) return E_UNEXPECTED;
  BYTE* p = nullptr;
  // A buffer smaller than the frame would cut it; the frame is refused instead.
  if (FAILED(out->GetPointer(&p)) || !p || out->GetSize() < static_cast<LONG>(length)) return VFW_E_BUFFER_OVERFLOW;
  std::memcpy(p, frame, length);
  out->SetActualDataLength(static_cast<LONG>(length));
  vtl::filterkit::AudioTemplate::stamp_output_sample(out.get(), start, stop, discontinuity);
  return downstream->Receive(out.get());
}

HRESULT FilterMP3Trans::Transform(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  const WAVEFORMATEX& in = m_inpin.wfx();
  const WAVEFORMATEX& outf = m_outpin.wfx();
  // Without a downstream input, a bit rate, or matching formats nothing can be coded.
  if (!m_outpin.downstream()) return S_FALSE;
  if (outf.nAvgBytesPerSec == 0 || in.nChannels != outf.nChannels || in.nSamplesPerSec != outf.nSamplesPerSec)
    return S_FALSE;
  const bool discontinuity = sample->IsDiscontinuity() == S_OK;
  const LONG length = sample->GetActualDataLength();
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME SampleStartTime = 0, SampleStopTime = 0;
  sample->GetTime(&SampleStartTime, &SampleStopTime);
  if (SampleStopTime < SampleStartTime) return VFW_E_START_TIME_AFTER_END;
  if (length <= 0) return S_OK;
  if (!m_coder)
    m_coder = std::make_unique<vtl::mp3trans::Mp3Transform>(in.nSamplesPerSec, in.nChannels, outf.nAvgBytesPerSec * 8);
  // A whole number of sample frames goes to the library; a stray trailing byte is dropped.
  const size_t bytes = static_cast<size_t>(length) / in.nBlockAlign * in.nBlockAlign;
  return m_coder->Transform(reinterpret_cast<const int16_t*>(data), bytes, SampleStartTime, SampleStopTime,
                            discontinuity,
                            [this](const uint8_t* f, size_t n, vtl::mp3trans::RefTime s, vtl::mp3trans::RefTime e,
                                   bool d) { return deliver(f, n, s, e, d); });
}

HRESULT FilterMP3Trans::Flush() {
  if (!m_coder || !m_outpin.downstream()) return S_FALSE;
  return m_coder->Flush([this](const uint8_t* f, size_t n, vtl::mp3trans::RefTime s, vtl::mp3trans::RefTime e, bool d) {
    return deliver(f, n, s, e, d);
  });
}

}  // namespace vtl::mp3

HRESULT MP3TransCreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::mp3::FilterMP3Trans::Create(nullptr, outer, riid, ppv);
}

namespace {
const FilterFactoryRegistration kMp3TransFactory("MP3TransCreateInstance", CLSID_AudioEncoderFilter,
                                                 &MP3TransCreateInstance);
}  // namespace
