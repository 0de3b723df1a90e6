/*
 * Holds the figures of the two DV systems, 525 and 625 lines, and turns them into media types and
 * back. The camera builds its pin type from them, while the decoder reads the line count from a
 * type on connection and again from frame headers. The line count is the key throughout:
 * DvSystemFor maps it to a constant that lives as long as the program, so references to it may be
 * kept.
 */
#include "dv_common.h"
#include "filter_util.h"

#include <algorithm>

namespace vtl::devices {

namespace {
constexpr DvSystem k525{525, 720, 480, 120000, 30000, 1001, 333667};
constexpr DvSystem k625{625, 720, 576, 144000, 25, 1, 400000};
}  // namespace

const DvSystem& DvSystemFor(int lines) { return lines == 625 ? k625 : k525; }

// 48000 * 1001 / 30000 is 1601.6 samples a frame, so one frame of 1600 and four of 1602 keep sound
// level with picture; 48000 / 25 is exactly 1920.
int DvAudioSamplesInFrame(const DvSystem& system, long n) {
  if (system.lines == 625) return 1920;
  return n % 5 == 0 ? 1600 : 1602;  // 8008 samples in every 5 frames
}

namespace dv {

using namespace vtl::dshow;

AM_MEDIA_TYPE InterleavedType(const DvSystem& system) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Interleaved;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_DvInfo;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = static_cast<ULONG>(system.frame_bytes);
  auto* info = static_cast<DVINFO*>(CoTaskMemAlloc(sizeof(DVINFO)));
  // Without memory the type comes back with a null pbFormat, which SystemOfType refuses.
  if (!info) return mt;
  std::memset(info, 0, sizeof(*info));
  // Audio: 48 kHz, 16 bits, one stereo pair; video: the signal's 50/60 flag.
  info->dwDVAAuxSrc = system.lines == 625 ? 0x00E0D000 : 0x00C0D000;
  info->dwDVVAuxSrc = 0xFF000000 | (system.lines == 625 ? kDvVAuxSrc50Hz : 0);
  mt.cbFormat = sizeof(DVINFO);
  mt.pbFormat = reinterpret_cast<BYTE*>(info);
  return mt;
}

AM_MEDIA_TYPE VideoType(const DvSystem& system) {
  AM_MEDIA_TYPE mt = MakeVideoInfoType(MEDIASUBTYPE_dvsd, system.width, system.height, 24, MEDIASUBTYPE_dvsd.Data1,
                                       static_cast<DWORD>(system.frame_bytes), system.frame_time);
  // The bit rate from the exact frame rate, not the rounded frame time.
  if (mt.pbFormat)
    reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->dwBitRate =
        static_cast<DWORD>(int64_t{system.frame_bytes} * 8 * system.rate_num / system.rate_den);
  return mt;
}

AM_MEDIA_TYPE AudioType() { return MakePcmType(kAudioRate, kAudioChannels, kAudioBlock * 8 / kAudioChannels); }

bool SystemOfType(const AM_MEDIA_TYPE& mt, int* lines) {
  if (mt.subtype != MEDIASUBTYPE_dvsd || !mt.pbFormat) return false;
  if (mt.majortype == MEDIATYPE_Interleaved && mt.formattype == FORMAT_DvInfo && mt.cbFormat >= sizeof(DVINFO)) {
    DVINFO info;
    std::memcpy(&info, mt.pbFormat, sizeof(info));
    *lines = info.dwDVVAuxSrc & kDvVAuxSrc50Hz ? 625 : 525;
    return true;
  }
  if (mt.majortype == MEDIATYPE_Video && mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, mt.pbFormat, sizeof(vih));
    const LONG h = BitmapRows(vih.bmiHeader.biHeight);
    if (vih.bmiHeader.biWidth != 720 || (h != 480 && h != 576)) return false;
    *lines = h == 576 ? 625 : 525;
    return true;
  }
  return false;
}

bool SystemOfFrame(const BYTE* data, LONG size, int* lines) {
  // The first DIF block is the header section: its sequence byte carries the 50/60 flag (DSF).
  if (!data || size < 80 || (data[0] & 0xE0) != 0x00) return false;
  const int l = data[3] & 0x80 ? 625 : 525;
  // The flag and the size must agree: 120000 bytes flagged as 625 lines are refused, since that
  // system needs 144000.
  if (size != DvSystemFor(l).frame_bytes) return false;
  *lines = l;
  return true;
}

}  // namespace dv
}  // namespace vtl::devices
