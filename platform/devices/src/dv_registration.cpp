// Registers the DV splitter and the DV video decoder with the class registry (the DV camera
// stand-in is listed with the other built-in devices). Linked whole with the rest of the
// archive.
#include "devices/dv.h"
#include "dshow/runtime.h"

namespace vtl::devices {
namespace {

CoClassRegistration g_dv_splitter(CLSID_DVSplitter, &CreateDvSplitter);
CoClassRegistration g_dv_decoder(CLSID_DVVideoCodec, &CreateDvVideoDecoder);

}  // namespace
}  // namespace vtl::devices
