// A pass-through filter on the bare audio template: the family's defaults for everything
// but the sample path, with the conventions the caller chooses. Used by the plug-in module
// and by the template's own tests.
#pragma once

#include "filterkit/audio_filter.h"

namespace fktest {

VTL_DEFINE_GUID(CLSID_AudioPass, 0x5E0F3C21, 0x1B7A, 0x4C55, 0x9D, 0x31, 0x70, 0x6C, 0x75, 0x67, 0x69, 0x6E);

class PassIn : public vtl::filterkit::AudioTemplate::Inpin {
 public:
  using vtl::filterkit::AudioTemplate::Inpin::Inpin;
  HRESULT receive(IMediaSample* s) override {
    IMemInputPin* down = m_filter->output_pin()->downstream();
    return down ? down->Receive(s) : S_FALSE;
  }
  void on_connected() override {
    vtl::filterkit::AudioTemplate::Outpin* out = m_filter->output_pin();
    if (!out->is_connected()) out->set_agreed_type(m_connection_mt);
  }
};

class PassOut : public vtl::filterkit::AudioTemplate::Outpin {
 public:
  using vtl::filterkit::AudioTemplate::Outpin::Outpin;
  // Before the input connects the caller's type is taken.
  HRESULT connect_type(const AM_MEDIA_TYPE* given) override {
    if (chooses_type() && given) take_type(*given, L"PCM");
    return has_agreed_type() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
};

class PassFilter : public vtl::filterkit::AudioTemplate::Filter {
 public:
  PassFilter(LONG* lock, IUnknown* outer, vtl::filterkit::AudioTemplate::Conventions c = {})
      : vtl::filterkit::AudioTemplate::Filter(lock, outer, c), in_(this), out_(this) {
    set_pins({&in_, &out_});
  }
  const CLSID& class_id() const override { return CLSID_AudioPass; }
  vtl::filterkit::AudioTemplate::Inpin* input_pin() override { return &in_; }
  vtl::filterkit::AudioTemplate::Outpin* output_pin() override { return &out_; }

  PassIn in_;
  PassOut out_;
};

}  // namespace fktest
