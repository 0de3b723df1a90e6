// The machine's own capture devices, listed by the system device enumerator beside the
// built-in ones:
//   video input: each V4L2 node "video<N>" with the capture capability in the device folder
//                ($VTL_V4L2_DIR, default /dev), named after its card ("USB Camera", and
//                "USB Camera #2" for a second one alike)
//   audio input: the ALSA "default" PCM and each card's capture device, named from the ALSA
//                hints (the ALSA configuration is the one $ALSA_CONFIG_PATH names, as ALSA reads it)
// The folder and the configuration are read when the program starts and again on
// RescanRealDevices. A device that cannot be created or started answers a failure code,
// and LastDeviceError says which device failed and why.
#pragma once

#include <string>
#include <vector>

#include "dshow/dshow.h"

namespace vtl::devices {

inline constexpr char kVideoDeviceFolderVariable[] = "VTL_V4L2_DIR";

struct RealDevice {
  CLSID category;     // CLSID_VideoInputDeviceCategory or CLSID_AudioInputDeviceCategory
  std::wstring name;  // friendly name, unique in its category
  std::string path;   // V4L2 node path or ALSA PCM name
};

// Scans the device folder and the ALSA hints (nothing is registered).
std::vector<RealDevice> ScanRealDevices();
// Replaces the registered real devices by a new scan; returns what is now registered.
std::vector<RealDevice> RescanRealDevices();

// Direct creation (one reference in *out). The name is the one failures are reported with.
HRESULT CreateV4l2Source(const std::wstring& name, const std::string& path, IBaseFilter** out);
HRESULT CreateAlsaSource(const std::wstring& name, const std::string& pcm, IBaseFilter** out);

// "<device name>: <what failed>: <reason>" of the most recent real-device failure in this
// process, empty when none.
std::wstring LastDeviceError();

}  // namespace vtl::devices
