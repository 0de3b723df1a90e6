// The video input "video": accepts the VP6, screen, H.263 and AVC encoders' FOURCC types and
// keeps the codec id and size adjustment that every video tag carries.
#include <cstring>

#include "zktmuxpin.h"

namespace vtl::zktmux {

namespace {

// Decides which encoder output the video input takes and keeps the accepted format for the stream.
// QueryAccept and accept_connection both map the subtype's FOURCC to a codec id and run the same
// check on the VideoInfo block, but accept_connection alone stores anything. The output pin reads
// the stored codec id, size adjustment and format copy when a stream starts. The table gives the
// order in which the preferred types are offered.
constexpr uint32_t kVideoFourccs[InpinVideo::kPreferredMediaTypeCount] = {
    vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '1'), vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '2'),
    vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '3'), vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '4'),
    vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '5'), vtl::zktmux::zkt::MakeFourcc('V', 'P', '6', '0'),
    vtl::zktmux::zkt::MakeFourcc('V', 'P', '6', '1'), vtl::zktmux::zkt::MakeFourcc('V', 'P', '6', '2'),
    vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '7')};

// Checks the VideoInfo block against the FOURCC (0: any); returns the header or null.
const VIDEOINFOHEADER* CheckVideoFormat(const AM_MEDIA_TYPE* mt, uint32_t fourcc) {
  // The size is tested before the cast, so the header fields read below are known to lie inside
  // the block.
  if (mt->formattype != FORMAT_VideoInfo || !mt->pbFormat || mt->cbFormat < sizeof(VIDEOINFOHEADER)) return nullptr;
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
  const BITMAPINFOHEADER& h = vih->bmiHeader;
  // VIDEOINFOHEADER has 48 bytes ahead of bmiHeader, so the whole block is 48 + biSize: 88 bytes
  // for a plain header of 40. The upper bound keeps that sum within kFormatSize, which the copy in
  // accept_connection relies on.
  if (h.biSize < 40 || h.biSize > InpinVideo::kFormatSize - 48) return nullptr;
  if (mt->cbFormat < h.biSize + 48) return nullptr;
  if (h.biCompression != fourcc) return nullptr;
  return vih;
}

}  // namespace

InpinVideo::InpinVideo(ZktMuxFilter* filter)
    : Inpin(filter, L"video", L"ZKTx",
            {&Outpin::ReceiveVideo, &Outpin::EndOfStreamVideo, &Outpin::BeginFlushVideo, &Outpin::EndFlushVideo}) {
  for (int i = 0; i < kPreferredMediaTypeCount; ++i) {
    preferred_[i].set(MEDIATYPE_Video, FourccGuid(kVideoFourccs[i]), FORMAT_None, 0, false);
    preferred_[i].bFixedSizeSamples = FALSE;
    preferred_[i].bTemporalCompression = TRUE;
    preferred_[i].lSampleSize = 0;
  }
}

const AM_MEDIA_TYPE* InpinVideo::PreferredMediaType(int index) {
  return index >= 0 && index < kPreferredMediaTypeCount ? &preferred_[index] : nullptr;
}

// Checks come before the first write to the members, so a refused type leaves the earlier format
// intact. mt must not be null.
HRESULT InpinVideo::accept_connection(IPin*, const AM_MEDIA_TYPE* mt) {
  if (mt->majortype != MEDIATYPE_Video || !is_fourcc_guid(mt->subtype)) return VFW_E_TYPE_NOT_ACCEPTED;
  uint32_t fourcc = subtype_fourcc(mt->subtype);
  int codec = vtl::zktmux::zkt::VideoCodecIdFromFourcc(fourcc);
  if (codec == vtl::zktmux::zkt::kCodecNone) return VFW_E_TYPE_NOT_ACCEPTED;
  const VIDEOINFOHEADER* in = CheckVideoFormat(mt, fourcc);
  if (!in) return VFW_E_TYPE_NOT_ACCEPTED;
  const BITMAPINFOHEADER& h = in->bmiHeader;
  // SizeAdjustment works from the VP6 picture size, so both sides must be positive. A height of
  // -480 is refused for VP6 and accepted for the other codecs.
  if ((codec == vtl::zktmux::zkt::kCodecVp6 || codec == vtl::zktmux::zkt::kCodecVp6Alpha) &&
      (h.biWidth <= 0 || h.biHeight <= 0))
    return VFW_E_TYPE_NOT_ACCEPTED;
  // cbFormat below announces all of kFormatSize, whatever the length of the header. Without the
  // clearing, bytes of an earlier, longer format would show behind a short one.
  std::memset(vih_, 0, sizeof(vih_));
  std::memcpy(vih_, mt->pbFormat, h.biSize + 48);
  m_connection_mt = AM_MEDIA_TYPE{};
  m_connection_mt.majortype = MEDIATYPE_Video;
  m_connection_mt.subtype = mt->subtype;
  m_connection_mt.bFixedSizeSamples = FALSE;
  m_connection_mt.bTemporalCompression = TRUE;
  m_connection_mt.formattype = FORMAT_VideoInfo;
  m_connection_mt.cbFormat = kFormatSize;
  // Points into the pin itself, so the block must not be freed on its own.
  m_connection_mt.pbFormat = vih_;
  m_codec_id = codec;
  // Reset on each connection, or a change from VP6 to another codec would keep the old adjustment.
  m_size_adjustment = 0;
  if (codec == vtl::zktmux::zkt::kCodecVp6 || codec == vtl::zktmux::zkt::kCodecVp6Alpha)
    m_size_adjustment = vtl::zktmux::zkt::SizeAdjustment(h.biWidth, h.biHeight);
  m_name.clear();
  // Takes the lowest byte first, which is the order of a FOURCC's letters: VP62 gives the name
  // "VP62".
  for (int i = 0; i < 4; ++i) m_name.push_back(static_cast<wchar_t>((fourcc >> (8 * i)) & 0xFF));
  return S_OK;
}

HRESULT InpinVideo::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype != MEDIATYPE_Video) return S_FALSE;
  uint32_t fourcc = 0;
  bool need_size = false;
  if (mt->subtype != GUID_NULL && mt->subtype != MEDIASUBTYPE_None) {
    if (!is_fourcc_guid(mt->subtype)) return S_FALSE;
    fourcc = subtype_fourcc(mt->subtype);
    int codec = vtl::zktmux::zkt::VideoCodecIdFromFourcc(fourcc);
    if (codec == vtl::zktmux::zkt::kCodecNone) return S_FALSE;
    need_size = codec == vtl::zktmux::zkt::kCodecVp6 || codec == vtl::zktmux::zkt::kCodecVp6Alpha;
  }
  // As on the audio pin, a type without a format block is judged by its subtype alone.
  if (mt->formattype == GUID_NULL || mt->formattype == FORMAT_None) return S_OK;
  const VIDEOINFOHEADER* vih = CheckVideoFormat(mt, fourcc);
  if (!vih) return S_FALSE;
  if (need_size && (vih->bmiHeader.biWidth <= 0 || vih->bmiHeader.biHeight <= 0)) return S_FALSE;
  return S_OK;
}

HRESULT InpinVideo::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  ZktMuxFilter::lock_t l(filter_);
  // Answers without a connection too, unlike the audio pin, because nothing here depends on the
  // accepted format.
  props->cBuffers = buffer_count_;
  props->cbBuffer = 0;
  props->cbAlign = 1;
  props->cbPrefix = 2;
  return S_OK;
}

}  // namespace vtl::zktmux
