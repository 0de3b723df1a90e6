// The audio input "audio": PCM, MP3, AAC and Nellymoser connections, with the flags byte that
// starts every audio tag and the format the interleaving needs.
#include <cstring>

#include "zktmuxpin.h"

namespace vtl::zktmux {

namespace {

// The format tag a subtype stands for; 0 for a wildcard, -1 for a refused subtype.
int ExpectedTag(const GUID& sub, bool allow_wildcard) {
  // QueryAccept allows the wildcard, while accept_connection does not: a real connection needs a
  // concrete subtype.
  if (allow_wildcard && (sub == GUID_NULL || sub == MEDIASUBTYPE_None)) return 0;
  if (sub == MEDIASUBTYPE_ZktNellymoser) return 0xFFFE;
  if (is_fourcc_guid(sub)) {
    DWORD code = sub.Data1;  // format tags are not printable FOURCCs
    // FourccGuid(0x55) carries 0x55 in Data1 and gives 85. 0xFFFF comes back as 65535, so it
    // cannot be mistaken for the refusal value -1.
    if (code == 1 || code == 0x55 || code == 0xFF || code == 0xFFFF) return static_cast<int>(code);
  }
  return -1;
}

}  // namespace

InpinAudio::InpinAudio(ZktMuxFilter* filter)
    : Inpin(filter, L"audio", L"audio",
            {&Outpin::ReceiveAudio, &Outpin::EndOfStreamAudio, &Outpin::BeginFlushAudio, &Outpin::EndFlushAudio}) {
  const GUID subs[kPreferredMediaTypeCount] = {FourccGuid(1), FourccGuid(0x55), MEDIASUBTYPE_ZktNellymoser,
                                               MEDIASUBTYPE_AAC};
  // The preferred types name a subtype but carry no format block. They tell upstream what to try,
  // in the order PCM, MP3, Nellymoser, AAC.
  for (int i = 0; i < kPreferredMediaTypeCount; ++i) {
    preferred_[i].set(MEDIATYPE_Audio, subs[i], FORMAT_None, 0, false);
    preferred_[i].bFixedSizeSamples = TRUE;
    preferred_[i].bTemporalCompression = FALSE;
    preferred_[i].lSampleSize = 0;
  }
}

const AM_MEDIA_TYPE* InpinAudio::PreferredMediaType(int index) {
  return index >= 0 && index < kPreferredMediaTypeCount ? &preferred_[index] : nullptr;
}

// The tag alone is not enough here: accept_connection writes MEDIASUBTYPE_AAC into SubFormat after
// copying an AAC format, and both must match.
bool InpinAudio::is_aac() const {
  return m_wfx.wFormatTag == WAVE_FORMAT_RAW_AAC1 && m_wfext.SubFormat == MEDIASUBTYPE_AAC;
}
bool InpinAudio::is_nellymoser() const {
  return m_wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE && m_wfext.SubFormat == MEDIASUBTYPE_ZktNellymoser;
}

// Works in two passes. The first checks the offered block and fills p, and the second builds the
// format that is kept. No member changes before the checks have passed, so a refused type leaves
// the pin as it was. mt must not be null.
HRESULT InpinAudio::accept_connection(IPin*, const AM_MEDIA_TYPE* mt) {
  if (mt->majortype != MEDIATYPE_Audio) return VFW_E_TYPE_NOT_ACCEPTED;
  int tag = ExpectedTag(mt->subtype, false);
  if (tag < 0) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX))
    return VFW_E_TYPE_NOT_ACCEPTED;
  WAVEFORMATEX wfx;
  // pbFormat is a plain byte pointer without a promise of alignment, so the header is copied out
  // instead of being read in place.
  std::memcpy(&wfx, mt->pbFormat, sizeof(wfx));
  // Subtype and block must name the same format: subtype 0x55 with wFormatTag 1 is refused.
  if (wfx.wFormatTag != tag) return VFW_E_TYPE_NOT_ACCEPTED;
  const bool aac_subtype = tag == 0xFF;
  vtl::zktmux::zkt::AudioParams p{vtl::zktmux::zkt::AudioCodec::Pcm, wfx.nSamplesPerSec, wfx.wBitsPerSample,
                                  wfx.nChannels};
  switch (tag) {
    case 1:
      if (wfx.cbSize != 0) return VFW_E_TYPE_NOT_ACCEPTED;
      break;
    case 0x55:
      // 30 is the 18-byte WAVEFORMATEX plus 12 extra bytes. With cbSize at most 12, the later copy
      // of 18 + cbSize bytes stays inside the block.
      if (wfx.cbSize > 12 || mt->cbFormat < 30) return VFW_E_TYPE_NOT_ACCEPTED;
      p.codec = vtl::zktmux::zkt::AudioCodec::Mp3;
      break;
    case 0xFF:
      // The kept format holds 40 bytes: a longer block would not fit.
      if (wfx.cbSize > sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) || mt->cbFormat < 18u + wfx.cbSize)
        return VFW_E_TYPE_NOT_ACCEPTED;
      p.codec = vtl::zktmux::zkt::AudioCodec::Aac;
      break;
    case 0xFFFF:
      if (wfx.cbSize != 0) return VFW_E_TYPE_NOT_ACCEPTED;
      p.codec = vtl::zktmux::zkt::AudioCodec::Nellymoser;
      break;
    default: {  // 0xFFFE
      // WAVEFORMATEXTENSIBLE is 40 bytes long, 22 more than WAVEFORMATEX. Its tag says no more
      // than "extensible", so the codec has to be read from SubFormat.
      if (wfx.cbSize != 22 || mt->cbFormat < sizeof(WAVEFORMATEXTENSIBLE)) return VFW_E_TYPE_NOT_ACCEPTED;
      WAVEFORMATEXTENSIBLE ext;
      std::memcpy(&ext, mt->pbFormat, sizeof(ext));
      if (ext.SubFormat != MEDIASUBTYPE_ZktNellymoser) return VFW_E_TYPE_NOT_ACCEPTED;
      p.codec = vtl::zktmux::zkt::AudioCodec::Nellymoser;
      break;
    }
  }
  // An empty result means that this mix of codec, rate, sample width and channels has no flags
  // byte, so no tag could be written for it.
  std::optional<BYTE> flags = vtl::zktmux::zkt::AudioFlags(p);
  if (!flags) return VFW_E_TYPE_NOT_ACCEPTED;

  // Starts from zeros, so that the bytes behind a shorter format are defined.
  WAVEFORMATEXTENSIBLE ext{};
  GUID sub;
  const wchar_t* name;
  ULONG cb;
  switch (p.codec) {
    case vtl::zktmux::zkt::AudioCodec::Pcm:
      // PCM takes the 16 bytes before cbSize and sets cbSize to 0, which makes the kept format 18
      // bytes long.
      std::memcpy(&ext, mt->pbFormat, 16);
      ext.Format.cbSize = 0;
      cb = 18;
      sub = FourccGuid(1);
      name = L"PCM";
      break;
    case vtl::zktmux::zkt::AudioCodec::Mp3:
      cb = 18u + wfx.cbSize;
      std::memcpy(&ext, mt->pbFormat, cb);
      sub = FourccGuid(0x55);
      name = L"MP3";
      break;
    case vtl::zktmux::zkt::AudioCodec::Aac:
      cb = 18u + wfx.cbSize;
      // The largest AAC block is 18 + 22 = 40 bytes, exactly the size of ext.
      std::memcpy(&ext, mt->pbFormat, cb);
      ext.SubFormat = MEDIASUBTYPE_AAC;
      sub = MEDIASUBTYPE_AAC;
      name = L"AAC";
      break;
    default:
      // Both Nellymoser forms, 0xFFFF and 0xFFFE, end up as one extensible mono format. Blocks of
      // 64 bytes for 256 samples make the byte rate a quarter of the sample rate: 22050 Hz gives
      // 5512.
      ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      ext.Format.nChannels = 1;
      ext.Format.nSamplesPerSec = wfx.nSamplesPerSec;
      ext.Format.nAvgBytesPerSec = wfx.nSamplesPerSec / 4;
      ext.Format.nBlockAlign = 64;
      ext.Format.wBitsPerSample = 0;
      ext.Format.cbSize = 22;
      ext.Samples.wValidBitsPerSample = 256;
      ext.dwChannelMask = SPEAKER_FRONT_CENTER;
      ext.SubFormat = MEDIASUBTYPE_ZktNellymoser;
      cb = 40;
      sub = MEDIASUBTYPE_ZktNellymoser;
      name = L"Nellymoser";
      m_frames_per_tag = vtl::zktmux::zkt::NellymoserFramesPerTag(wfx.nSamplesPerSec);
      break;
  }
  (void)aac_subtype;
  m_wfext = ext;
  m_audio_flags = *flags;
  m_connection_mt = AM_MEDIA_TYPE{};
  m_connection_mt.majortype = MEDIATYPE_Audio;
  m_connection_mt.subtype = sub;
  m_connection_mt.bFixedSizeSamples = TRUE;
  m_connection_mt.bTemporalCompression = FALSE;
  m_connection_mt.formattype = FORMAT_WaveFormatEx;
  m_connection_mt.cbFormat = cb;
  // The format block is a member of the pin, so it must not be freed like a block from the task
  // allocator.
  m_connection_mt.pbFormat = reinterpret_cast<BYTE*>(&m_wfext);
  m_name = name;
  return S_OK;
}

HRESULT InpinAudio::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype != MEDIATYPE_Audio) return S_FALSE;
  int tag = ExpectedTag(mt->subtype, true);
  if (tag < 0) return S_FALSE;
  // Without a format block the subtype alone decides. The full check then falls to
  // accept_connection.
  if (mt->formattype == GUID_NULL || mt->formattype == FORMAT_None) return S_OK;
  if (mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat || mt->cbFormat < 18) return S_FALSE;
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, mt->pbFormat, sizeof(wfx));
  if (wfx.wFormatTag != tag) return S_FALSE;
  if (tag == 0xFF) {
    // AAC is answered here, ahead of the rate list below, so 48000 Hz passes for AAC and is
    // refused for the other formats.
    bool ok = (wfx.wBitsPerSample == 8 || wfx.wBitsPerSample == 16 || wfx.wBitsPerSample == 0) &&
              (wfx.nChannels == 1 || wfx.nChannels == 2) && wfx.cbSize <= 22 && mt->cbFormat >= 18u + wfx.cbSize;
    return ok ? S_OK : S_FALSE;
  }
  const bool nelly = tag == 0xFFFF || tag == 0xFFFE;
  if ((tag == 1 || tag == 0xFFFF) && wfx.cbSize != 0) return S_FALSE;
  if (tag == 0xFFFE && (mt->cbFormat < 40 || wfx.cbSize != 22)) return S_FALSE;
  if (tag == 0x55 && (mt->cbFormat < 30 || wfx.cbSize != 12)) return S_FALSE;
  // A width of 0 bits is let through for Nellymoser, as for AAC above. PCM and MP3 have to state 8
  // or 16.
  if (!(wfx.wBitsPerSample == 8 || wfx.wBitsPerSample == 16 || (nelly && wfx.wBitsPerSample == 0))) return S_FALSE;
  if (!(wfx.nChannels == 1 || (wfx.nChannels == 2 && !nelly))) return S_FALSE;
  DWORD r = wfx.nSamplesPerSec;
  if (!(r == 5512 || r == 11025 || r == 22050 || r == 44100 || (r == 8000 && nelly))) return S_FALSE;
  return S_OK;
}

HRESULT InpinAudio::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  if (!connected_) return VFW_E_NOT_CONNECTED;
  props->cBuffers = buffer_count_;
  // A PCM sample can stay queued while partly written and hold its buffer meanwhile. A count of 2
  // therefore becomes 3, and a count of 8 stays.
  if (m_wfx.wFormatTag == WAVE_FORMAT_PCM && props->cBuffers <= 2) props->cBuffers = 3;
  props->cbBuffer = 0;
  props->cbAlign = 1;
  props->cbPrefix = 1;
  return S_OK;
}

}  // namespace vtl::zktmux
