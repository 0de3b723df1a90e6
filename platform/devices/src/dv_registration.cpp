// Lists the DV camera stand-in with the system device enumerator and registers the DV
// splitter and the DV video decoder with the class registry. Linked whole
// with the rest of the archive.
#include "devices/dv.h"
#include "dshow/runtime.h"

namespace vtl::devices {
namespace {

using vtl::dshow::DeviceRegistration;

DeviceRegistration g_dv_camera(CLSID_VideoInputDeviceCategory, kDvCameraName,
                               [](IBaseFilter** f) { return CreateDvCamera(kDvCameraName, f); });
CoClassRegistration g_dv_splitter(CLSID_DVSplitter, &CreateDvSplitter);
CoClassRegistration g_dv_decoder(CLSID_DVVideoCodec, &CreateDvVideoDecoder);

}  // namespace
}  // namespace vtl::devices
