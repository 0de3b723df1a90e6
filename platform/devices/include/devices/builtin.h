// Built-in capture devices, so that every session runs on any machine without hardware:
//   "Test Pattern Camera"    video input: moving colour bars and a frame counter
//   "Test Tone Microphone"   audio input: a sine per channel (440 Hz, 880 Hz, ...)
//   "Test AV Capture"        listed in both categories under one name: one filter with a
//                            video and an audio capture pin
// They register with the system device enumerator when the program links platform_devices.
//
// Failure variants for tests: the environment variable VTL_DEVICE_FAULTS names a file of
// lines "<friendly name>: key=value ...", read each time a device filter is created:
//   missing=1             creating the device fails (VFW_E_NO_CAPTURE_HARDWARE)
//   lost_after_ms=N       after N ms of running, EC_DEVICE_LOST is posted and delivery ends
//   stall_after_ms=N stall_ms=M   delivery pauses for M ms after N ms; time goes on, so the
//                         samples of the stall are missing (as a real device drops them)
//   stall_after_frames=N stall_ms=M   the same stall, after N frames (video) or N buffers (audio)
//   eos_after_frames=N    end of stream after N frames (video) or N buffers (audio)
//   fixed_size=WxH        the camera offers and accepts only this size
//   rates=R1,R2,...       the microphone offers and accepts only these sample rates
//   signal=625            the DV camera delivers 625/50 instead of 525/60 (devices/dv.h)
// Device variants, in the same file:
//   crossbar=1            the camera sits behind a capture card's crossbar: the filter answers
//                         IAMCrossbar (layout below); routing a video input takes its audio along
//   subtypes=S1,S2,...    the camera offers and accepts only these subtypes (YUY2, UYVY, I420,
//                         YV12, RGB24, RGB32), the first being its initial format
//   grain=1               the camera's bars carry fresh noise in every frame, so that a video
//                         encoder spends its whole bit rate (the plain pattern compresses to little)
//   source_dialog=1       the camera brings its driver's own source dialog (IAMVfwCaptureDialogs,
//                         below), as an old capture card's driver does
//   inputs=N1,N2,...      the microphone's mixer inputs are input pins of these names, a selector
//                         with the first one enabled: enabling one disables the others and the
//                         sound takes the level of the enabled one (none enabled: silence).
//                         Without it the microphone has one "Master Volume" input.
//   mute=0                the microphone's inputs cannot be switched off (put_Enable(FALSE)
//                         answers E_NOTIMPL), as on a device without a mute
// Lines starting with '#' and blank lines are ignored; unknown keys are ignored.
#pragma once

#include <string>
#include <vector>

#include "dshow/dshow.h"

namespace vtl::devices {

inline constexpr wchar_t kCameraName[] = L"Test Pattern Camera";
inline constexpr wchar_t kMicrophoneName[] = L"Test Tone Microphone";
inline constexpr wchar_t kAvDeviceName[] = L"Test AV Capture";

struct DeviceFaults {
  bool missing = false;
  int lost_after_ms = -1;
  int stall_after_ms = -1;
  int stall_ms = 0;
  long stall_after_frames = -1;
  long eos_after = -1;  // frames or buffers
  int fixed_width = 0, fixed_height = 0;
  std::vector<unsigned> rates;  // empty: every usual rate
  int signal_lines = 525;       // DV camera: 525 or 625
  bool crossbar = false;
  bool grain = false;
  bool source_dialog = false;
  std::vector<GUID> subtypes;        // empty: every subtype the camera knows
  std::vector<std::wstring> inputs;  // empty: one "Master Volume" input
  bool mute_refused = false;
};

// The crossbar of a camera with crossbar=1. Outputs: 0 video decoder (PhysConn_Video_VideoDecoder),
// 1 audio decoder (PhysConn_Audio_AudioDecoder). Inputs, with the audio input each video input
// brings along: 0 tuner video (audio 3), 1 composite (audio 4), 2 S-Video (audio 4),
// 3 tuner audio, 4 line audio. At creation composite and line audio are routed.
enum CrossbarPins : LONG {
  kCrossbarVideoOut = 0,
  kCrossbarAudioOut = 1,
  kCrossbarTunerIn = 0,
  kCrossbarCompositeIn = 1,
  kCrossbarSVideoIn = 2,
  kCrossbarTunerAudioIn = 3,
  kCrossbarLineAudioIn = 4,
};

// The window of a device's own dialog, made by the window layer, which registers the class; a
// program without windows has none, and a device's dialog then cannot be shown.
VTL_DEFINE_GUID(IID_IDeviceDialogWindow, 0x5538759a, 0x6359, 0x44bf, 0xae, 0xcd, 0x7a, 0x86, 0x35, 0xa2, 0xaf, 0xb8);
VTL_DEFINE_GUID(CLSID_DeviceDialogWindow, 0x480d5430, 0xc32b, 0x492c, 0x8d, 0xfa, 0xc9, 0xc6, 0xec, 0xb2, 0xc5, 0x4d);
struct IDeviceDialogWindow : public IUnknown {
  // Shows the page of class `page` for `object` in a modal frame titled `title`, owned by
  // `owner`, until the user closes it. The page's changes reach the object as they are made.
  virtual HRESULT ShowModal(HWND owner, const wchar_t* title, IUnknown* object, REFCLSID page) = 0;
};
// The title of the camera's source dialog (source_dialog=1). The dialog shows the camera's
// controls; the camera shows it only while its graph is stopped (VFW_E_NOT_STOPPED otherwise),
// as a driver that owns the hardware during capture does.
inline constexpr wchar_t kSourceDialogTitle[] = L"Video Source";

// The faults configured for a device name (none when the variable or the file is absent).
DeviceFaults FaultsFor(const std::wstring& friendly_name);
// Parses the text of a fault file for one device name (exposed for tests).
DeviceFaults ParseFaults(const std::string& text, const std::wstring& friendly_name);

// Direct creation, bypassing the enumerator (one reference in *out).
HRESULT CreateTestPatternCamera(const std::wstring& name, IBaseFilter** out);
HRESULT CreateToneMicrophone(const std::wstring& name, IBaseFilter** out);
HRESULT CreateAvCaptureDevice(const std::wstring& name, IBaseFilter** out);

// Makes sure the registrations are linked in; returns the number of devices registered.
int EnsureBuiltInDevicesRegistered();

// Reads the frame number that the camera drew into a frame of the given subtype.
// Returns -1 when the counter cannot be read (too small a frame, unknown subtype).
long ReadFrameCounter(const GUID& subtype, const BYTE* data, int width, int height);

}  // namespace vtl::devices
