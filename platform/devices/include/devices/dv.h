// The DV camera stand-in and the DV splitter and video decoder it feeds.
//
//   "Microsoft DV Camera and VCR"  video input device: real DV25 frames (libavcodec's dvvideo
//       encoder) with 48 kHz stereo 16-bit audio inside them, 720x480 at 29.97 frames per
//       second (525/60) or 720x576 at 25 (625/50). Output pins "0" and "1" both carry
//       MEDIATYPE_Interleaved / dvsd / FORMAT_DvInfo; the format is fixed (SetFormat is
//       refused). The filter answers IAMExtTransport (the input signal, parameter 5036) and
//       IAMTimecodeReader (a timecode running with the frames delivered).
//       Variant key in the VTL_DEVICE_FAULTS file: "signal=625" for the 625/50 camera.
//   CLSID_DVSplitter       input "Input" (dvsd, interleaved or video); once it is connected,
//       "DVVidOut0" (MEDIATYPE_Video / dvsd) and "AudOut00" (PCM 48 kHz, 2 channels, 16 bits).
//   CLSID_DVVideoCodec     input "Input" (MEDIATYPE_Video / dvsd), output "Output" (YUY2) at
//       the size IIPDVDec chooses: full, half, quarter or DC.
// Both filters drop a frame they cannot read and count it (IAMDroppedFrames on the filter).
#pragma once

#include <string>

#include "dshow/dshow.h"

// The CineForm demuxer the engine asks for behind the AV/C tape device. No such filter is
// provided: creating it answers REGDB_E_CLASSNOTREG.
VTL_DEFINE_GUID(CLSID_CineFormDemuxer, 0x43B4E108, 0x3C98, 0x4BCF, 0x97, 0x94, 0xCA, 0x9D, 0x04, 0x15, 0x32, 0x5A);

namespace vtl::devices {

inline constexpr wchar_t kDvCameraName[] = L"Microsoft DV Camera and VCR";
// The engine compares device names with it; no device of that name is provided.
inline constexpr wchar_t kAvcTapeDeviceName[] = L"Microsoft AV/C Tape Subunit Device";

// The DV format block of FORMAT_DvInfo (32 bytes): the first audio and video AUX source and
// control packs of the stream, each as its four payload bytes.
struct DVINFO {
  DWORD dwDVAAuxSrc;
  DWORD dwDVAAuxCtl;
  DWORD dwDVAAuxSrc1;
  DWORD dwDVAAuxCtl1;
  DWORD dwDVVAuxSrc;
  DWORD dwDVVAuxCtl;
  DWORD dwDVReserved[2];
};
static_assert(sizeof(DVINFO) == 32);
// The 50/60 flag of the video AUX source pack: set for a 625/50 signal.
inline constexpr DWORD kDvVAuxSrc50Hz = 0x00200000;

// IAMExtTransport::GetTransportBasicParameters: the input signal and its values.
inline constexpr LONG ED_TRANSBASIC_INPUT_SIGNAL = 5036;
inline constexpr LONG ED_TRANSBASIC_SIGNAL_525_60_SD = 5038;
inline constexpr LONG ED_TRANSBASIC_SIGNAL_525_60_SDL = 5039;
inline constexpr LONG ED_TRANSBASIC_SIGNAL_625_50_SD = 5040;
inline constexpr LONG ED_TRANSBASIC_SIGNAL_625_50_SDL = 5041;
// TIMECODE::wFrameRate of the camera's timecode.
inline constexpr WORD ED_FORMAT_SMPTE_30 = 3110;
inline constexpr WORD ED_FORMAT_SMPTE_25 = 3112;
// TIMECODE_SAMPLE::dwFlags asking for the timecode.
inline constexpr DWORD ED_DEVCAP_TIMECODE_READ = 4121;

// The two DV25 systems.
struct DvSystem {
  int lines;  // 525 or 625
  int width, height;
  int frame_bytes;
  int rate_num, rate_den;     // frames per second as a fraction
  REFERENCE_TIME frame_time;  // AvgTimePerFrame
};
const DvSystem& DvSystemFor(int lines);  // 625 gives 625/50, anything else 525/60
// Audio samples per channel carried by frame n (48 kHz): 1600 then 4 x 1602 at 525/60, 1920 at 625/50.
int DvAudioSamplesInFrame(const DvSystem& system, long n);

// Direct creation (one reference in *out).
HRESULT CreateDvCamera(const std::wstring& name, IBaseFilter** out);
HRESULT CreateDvSplitter(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateDvVideoDecoder(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace vtl::devices
