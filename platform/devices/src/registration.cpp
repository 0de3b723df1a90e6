// Lists the built-in devices with the system device enumerator. This archive is linked whole,
// so the registrations run in every program that links platform_devices.
#include "devices/builtin.h"
#include "dshow/runtime.h"

namespace vtl::devices {
namespace {

using vtl::dshow::DeviceRegistration;

DeviceRegistration g_camera(CLSID_VideoInputDeviceCategory, kCameraName,
                            [](IBaseFilter** f) { return CreateTestPatternCamera(kCameraName, f); });
DeviceRegistration g_microphone(CLSID_AudioInputDeviceCategory, kMicrophoneName,
                                [](IBaseFilter** f) { return CreateToneMicrophone(kMicrophoneName, f); });
DeviceRegistration g_av_video(CLSID_VideoInputDeviceCategory, kAvDeviceName,
                              [](IBaseFilter** f) { return CreateAvCaptureDevice(kAvDeviceName, f); });
DeviceRegistration g_av_audio(CLSID_AudioInputDeviceCategory, kAvDeviceName,
                              [](IBaseFilter** f) { return CreateAvCaptureDevice(kAvDeviceName, f); });

}  // namespace

int EnsureBuiltInDevicesRegistered() {
  return (g_camera.cookie() != 0) + (g_microphone.cookie() != 0) + (g_av_video.cookie() != 0) +
         (g_av_audio.cookie() != 0);
}

}  // namespace vtl::devices
