// The least encoder the template makes: the three pins, a coded type of the input's size, no
// settings. The input pin is the test's: the template's own (which encodes nothing) or one that
// does some work of its own.
#pragma once

#include <span>

#include "filterkit/encoder_filter.h"

namespace fktest {

template <class InputPin = vtl::filterkit::EncoderInputPin>
class MinimalEncoder : public vtl::filterkit::EncoderFilter {
 public:
  explicit MinimalEncoder(vtl::filterkit::PreviewRules rules = {})
      : EncoderFilter(nullptr, nullptr), in_(this, false), out_(this), preview_(this, rules) {
    init_encoder_pins();
  }
  const CLSID& class_id() const override { return GUID_NULL; }
  const GUID& property_page() const override { return GUID_NULL; }
  const IID& control_iid() const override { return GUID_NULL; }
  IUnknown* control_interface() override { return nullptr; }
  void output_proposal(MediaType* out) override {
    const AM_MEDIA_TYPE& t = in_.connection_type();
    *out =
        vtl::filterkit::coded_video_type(MEDIASUBTYPE_ZKT7, video_width(&t), video_height(&t), avg_time_per_frame(&t));
  }
  void* persist_block() override { return nullptr; }
  ULONG persist_size() const override { return 0; }
  vtl::filterkit::EncoderInputPin& in_pin() override { return in_; }
  vtl::filterkit::EncoderOutputPin& out_pin() override { return out_; }
  vtl::filterkit::PreviewPin& preview_pin() override { return preview_; }
  MediaType unsized_type(const GUID& sub) override {
    return MediaType(MEDIATYPE_Video, sub, FORMAT_VideoInfo, 0, false);
  }
  std::span<const GUID* const> input_subtypes() override { return kPictures; }
  std::span<const GUID* const> preview_subtypes() override { return kPictures; }
  void coded_types(MediaTypeList* out) override {
    MediaType t;
    output_proposal(&t);
    out->push_back(t);
  }
  HRESULT begin_streaming(REFERENCE_TIME) override { return S_OK; }
  void end_streaming() override {}

  InputPin in_;
  vtl::filterkit::EncoderOutputPin out_;
  vtl::filterkit::PreviewPin preview_;

 private:
  static constexpr const GUID* kPictures[] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32};
};

}  // namespace fktest
