/*
 * Fills in the media types, stream capabilities and pin category answers that device pins hand to
 * the graph. The functions keep no state: everything comes from the arguments. The two type
 * builders allocate the format block separately and set cbFormat and pbFormat last, so a failed
 * allocation returns a type with both still zero, which callers can detect by testing pbFormat.
 */
#include "filter_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vtl::devices {

AM_MEDIA_TYPE MakeVideoInfoType(const GUID& subtype, int width, int height, WORD bits, DWORD compression, DWORD image,
                                REFERENCE_TIME interval) {
  constexpr int64_t kUnits = 10000000;  // 100 ns units per second
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.formattype = FORMAT_VideoInfo;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = image;
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (!vih) return mt;
  std::memset(vih, 0, sizeof(*vih));
  vih->AvgTimePerFrame = interval;
  // Bytes per frame times 8, times frames per second, worked in 64 bits and capped to fit the
  // DWORD. For 614400 bytes every 333333 units that is 147456147 bits per second. `interval` is
  // the divisor and must not be zero.
  vih->dwBitRate = static_cast<DWORD>(std::min<int64_t>(0xFFFFFFFFll, int64_t(mt.lSampleSize) * 8 * kUnits / interval));
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = bits;
  vih->bmiHeader.biCompression = compression;
  vih->bmiHeader.biSizeImage = mt.lSampleSize;
  mt.cbFormat = sizeof(VIDEOINFOHEADER);
  mt.pbFormat = reinterpret_cast<BYTE*>(vih);
  return mt;
}

AM_MEDIA_TYPE MakePcmType(unsigned rate, WORD channels, WORD bits) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.bFixedSizeSamples = TRUE;
  // One sample is one block across all channels: 2 channels of 16 bits make 4 bytes.
  mt.lSampleSize = channels * bits / 8;
  auto* wf = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  if (!wf) return mt;
  *wf = WAVEFORMATEX{
      WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, static_cast<WORD>(channels * bits / 8), bits, 0};
  mt.cbFormat = sizeof(WAVEFORMATEX);
  mt.pbFormat = reinterpret_cast<BYTE*>(wf);
  return mt;
}

HRESULT GetPinCategory(const GUID& category, REFGUID set, DWORD id, void* data, DWORD size, DWORD* returned) {
  if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_NOTIMPL;
  if (!data && !returned) return E_POINTER;
  // The size is reported before the buffer is looked at, so a caller can pass null data to learn
  // how much room is needed, and also gets it when its buffer is too small.
  if (returned) *returned = sizeof(GUID);
  if (!data) return S_OK;
  if (size < sizeof(GUID)) return E_UNEXPECTED;
  std::memcpy(data, &category, sizeof(GUID));
  return S_OK;
}

HRESULT QueryPinCategorySupport(REFGUID set, DWORD id, DWORD* support) {
  if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_NOTIMPL;
  if (support) *support = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

VIDEO_STREAM_CONFIG_CAPS FixedSizeVideoCaps(LONG width, LONG height, LONG granularity, REFERENCE_TIME min_interval,
                                            REFERENCE_TIME max_interval, int64_t min_bps, int64_t max_bps) {
  VIDEO_STREAM_CONFIG_CAPS c{};
  c.guid = FORMAT_VideoInfo;
  c.InputSize = {width, height};
  // Equal minimum and maximum sizes state that this one size is all there is.
  c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = {width, height};
  c.CropGranularityX = c.CropGranularityY = c.OutputGranularityX = c.OutputGranularityY = granularity;
  c.CropAlignX = c.CropAlignY = 1;
  c.MinFrameInterval = min_interval;
  c.MaxFrameInterval = max_interval;
  // The capability fields are 32-bit, so higher rates are cut to INT32_MAX instead of wrapping to
  // negative.
  c.MinBitsPerSecond = static_cast<LONG>(std::min<int64_t>(INT32_MAX, min_bps));
  c.MaxBitsPerSecond = static_cast<LONG>(std::min<int64_t>(INT32_MAX, max_bps));
  return c;
}

}  // namespace vtl::devices
