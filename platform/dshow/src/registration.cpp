// Registers the platform's classes with the COM class registry and the "PCM" converter
// with the audio compressor category of the device enumerator.
#include "dshow/runtime.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

const CoClassRegistration kClasses[] = {
    {CLSID_FilterGraph, &CreateFilterGraph},
    {CLSID_SystemClock, &CreateSystemClock},
    {CLSID_CaptureGraphBuilder2, &CreateCaptureGraphBuilder},
    {CLSID_SystemDeviceEnum, &CreateSystemDeviceEnum},
    {CLSID_InfTee, &CreateInfTee},
    {CLSID_NullRenderer, &CreateNullRenderer},
    {CLSID_FileWriter, &CreateFileWriter},
    {CLSID_ACMWrapper, &CreatePcmConverter},
};

const DeviceRegistration kPcm(CLSID_AudioCompressorCategory, L"PCM", [](IBaseFilter** filter) {
  return CreatePcmConverter(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
});

}  // namespace
}  // namespace vtl::dshow
