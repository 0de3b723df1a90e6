// Which capture devices are attached and what a video capture device can deliver.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

using FrameSize = std::pair<int32_t, int32_t>;  // width, height

// Friendly names of the attached video capture devices, in enumeration order, empty names left out.
void list_video_devices(std::vector<std::wstring>& out);
// The attached audio capture devices, followed by the video devices that deliver DV (or are the
// AV/C tape device): their audio comes from the DV stream.
void list_audio_devices(std::vector<std::wstring>& out);
// The name at a position of a freshly built list; false with `name` untouched past the end.
bool video_device_at(uint32_t index, std::wstring& name);
bool audio_device_at(uint32_t index, std::wstring& name);
// Appends the frame sizes the named video device accepts. E_FAIL when the device cannot be
// opened or asked for its format; then the list is unchanged.
HRESULT probe_frame_sizes(const std::wstring& device, std::vector<FrameSize>& sizes);
bool is_dv_source(const std::wstring& device);
// A profile's device text: one that reads as a position (parse_unsigned; the empty text is
// position 0) names the device at that position of the video or audio list when there is one;
// any other text is the device's name as it stands.
std::wstring device_from_profile_text(const std::wstring& text, bool video);
// 0 for a 525-line/60 Hz input, 1 for 625/50; S_OK with `standard` untouched when no DV camera
// is attached.
HRESULT dv_signal_standard(int32_t& standard);

inline constexpr const wchar_t* kDvCameraDeviceName = L"Microsoft DV Camera and VCR";
inline constexpr const wchar_t* kDvTapeDeviceName = L"Microsoft AV/C Tape Subunit Device";

// Where the functions above get their answers. The default source asks the platform's device
// enumerator; tests install a source of their own. Not thread-safe: set it before use.
class CaptureDeviceSource {
 public:
  virtual ~CaptureDeviceSource() = default;
  // The name at an enumeration index of a category: S_OK, or a failure past the end.
  virtual HRESULT video_device_name_at(int32_t index, std::wstring& name) = 0;
  virtual HRESULT audio_device_name_at(int32_t index, std::wstring& name) = 0;
  virtual HRESULT probe_frame_sizes(const std::wstring& device, std::vector<FrameSize>& sizes) = 0;
  virtual bool is_dv_source(const std::wstring& device) = 0;
  virtual HRESULT dv_signal_standard(int32_t& standard) = 0;
};

// Installs `source` (null restores the default) and returns the previous one.
CaptureDeviceSource* set_capture_device_source(CaptureDeviceSource* source);
CaptureDeviceSource& default_capture_device_source();
