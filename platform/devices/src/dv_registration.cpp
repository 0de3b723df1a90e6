// Lists the DV camera stand-in with the system device enumerator and registers the DV
// splitter, the DV video decoder and the AAC encoder with the class registry. Linked whole
// with the rest of the archive.
#include "devices/aac_encoder.h"
#include "devices/dv.h"
#include "dshow/runtime.h"

namespace vtl::devices {
namespace {

using vtl::dshow::DeviceRegistration;

DeviceRegistration g_dv_camera(CLSID_VideoInputDeviceCategory, kDvCameraName,
                               [](IBaseFilter** f) { return CreateDvCamera(kDvCameraName, f); });
CoClassRegistration g_dv_splitter(CLSID_DVSplitter, &CreateDvSplitter);
CoClassRegistration g_dv_decoder(CLSID_DVVideoCodec, &CreateDvVideoDecoder);
CoClassRegistration g_aac_encoder(CLSID_AACEncoder, &CreateAacEncoder);

}  // namespace
}  // namespace vtl::devices
