// Lists the built-in devices with the system device enumerator. This archive is linked whole,
// so the registrations run in every program that links platform_devices. The enumerator lists
// devices in the order they were registered, and a profile naming a device the machine lacks
// gets the first of its kind: they are all registered here, in one source, so that order is
// this one whatever order the linker gives the archive's objects.
#include "devices/builtin.h"
#include "devices/dv.h"
#include "dshow/runtime.h"

namespace vtl::devices {
namespace {

using vtl::dshow::DeviceRegistration;

DeviceRegistration g_dv_camera(CLSID_VideoInputDeviceCategory, kDvCameraName,
                               [](IBaseFilter** f) { return CreateDvCamera(kDvCameraName, f); });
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
