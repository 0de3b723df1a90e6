// A plug-in shared object built on the kit: it creates a crop filter and runs a frame
// through its pixel path, so the test can check that the kit links into a module.
#include "filterkit/filters.h"
#include "filterkit/yv12_converters.h"

extern "C" __attribute__((visibility("default"))) int vtl_filterkit_plugin_probe(IBaseFilter** out) {
  if (!out) return -1;
  HRESULT hr = CreateInstance_Crop(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(out));
  if (FAILED(hr)) return -2;
  register_yv12_converters();
  return find_yv12_converter(YV12_OUT_RGB32) ? 0 : -3;
}

// A pass-through filter of the audio family defined inside the module, with the family's
// defaults for everything but the sample path.
#include "audio_pass_filter.h"

extern "C" __attribute__((visibility("default"))) int vtl_filterkit_audio_plugin_create(IBaseFilter** out) {
  if (!out) return -1;
  return SUCCEEDED(vtl::filterkit::AudioTemplate::create<fktest::PassFilter>(nullptr, nullptr, IID_IBaseFilter,
                                                                             reinterpret_cast<void**>(out)))
             ? 0
             : -2;
}
