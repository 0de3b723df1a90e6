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
#include "filterkit/audio_filter.h"

namespace {
VTL_DEFINE_GUID(CLSID_PluginPass, 0x5E0F3C21, 0x1B7A, 0x4C55, 0x9D, 0x31, 0x70, 0x6C, 0x75, 0x67, 0x69, 0x6E);

class PassIn : public AudioTemplate::Inpin {
 public:
  using AudioTemplate::Inpin::Inpin;
  HRESULT receive(IMediaSample* s) override {
    IMemInputPin* down = m_filter->output_pin()->downstream();
    return down ? down->Receive(s) : S_FALSE;
  }
  void on_connected() override {
    AudioTemplate::Outpin* out = m_filter->output_pin();
    if (!out->is_connected()) out->set_agreed_type(m_connection_mt);
  }
};

class PassFilter : public AudioTemplate::Filter {
 public:
  PassFilter(LONG* lock, IUnknown* outer) : AudioTemplate::Filter(lock, outer), in_(this), out_(this) {
    set_pins({&in_, &out_});
  }
  const CLSID& class_id() const override { return CLSID_PluginPass; }
  AudioTemplate::Inpin* input_pin() override { return &in_; }
  AudioTemplate::Outpin* output_pin() override { return &out_; }

 private:
  PassIn in_;
  AudioTemplate::Outpin out_;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) int vtl_filterkit_audio_plugin_create(IBaseFilter** out) {
  if (!out) return -1;
  return SUCCEEDED(AudioTemplate::create<PassFilter>(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(out)))
             ? 0
             : -2;
}
