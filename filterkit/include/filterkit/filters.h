// The video processing filters of the kit; their control interfaces, identifiers and
// creation functions are in interfaces.h.
#pragma once

#include "filterkit/diagnostics.h"
#include "filterkit/interfaces.h"
#include "filterkit/scaler.h"
#include "filterkit/video_filter.h"

// IUnknown of a control interface goes to the filter.
#define VTL_FILTER_IUNKNOWN VTL_FORWARD_IUNKNOWN(VideoFilter)

namespace vtl::filterkit {

// The configured margins take part in type negotiation: a proposal passes through
// check_transform() together with the connected input type, so the same test decides at connection
// and at later type checks.
class FilterCrop : public VideoFilter, public ICrop {
 public:
  FilterCrop(LONG* module_counter, IUnknown* outer);
  VTL_FILTER_IUNKNOWN
  HRESULT get_crop(LONG* margins) override;
  HRESULT set_crop(LONG left, LONG top, LONG right, LONG bottom) override;

  const CLSID& class_id() const override { return CLSID_FilterCrop; }
  const GUID& property_page() const override { return CLSID_CropPropertyPage; }
  // control_iid() must be the id of the very interface control_interface() points to; a mismatch
  // would hand callers a pointer whose vtable has other methods.
  const IID& control_iid() const override { return IID_ICrop; }
  // The cast picks the ICrop base, so the IUnknown returned is the one at the head of that
  // interface and not one reached through VideoFilter.
  IUnknown* control_interface() override { return static_cast<ICrop*>(this); }
  void input_types(MediaTypeList* out) override;
  void output_proposal(MediaType* out) override;
  // Margins that leave no picture are refused at connection.
  bool proposal_acceptable(const MediaType& p) override { return check_transform(&input().connection_type(), &p); }
  bool check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) override;
  HRESULT transform(IMediaSample* in, IMediaSample* out) override;
  void* persist_block() override { return margins_; }
  // sizeof sees the array itself, so this is four LONGs of 4 bytes, 16 in all; were margins_
  // turned into a pointer, it would shrink to the pointer's size.
  ULONG persist_size() const override { return sizeof margins_; }

 private:
  // These bytes are the persisted block as they lie in memory, so a change of element type, count
  // or order changes the stored layout.
  LONG margins_[4] = {0, 0, 0, 0};
};

// A converter whose control interface picks the output subtype: IYUV12 and IYUV12Conversion
// carry the same four calls, answered here once. The subtype is the persisted setting.
template <class Control>
class SubtypeFilter : public VideoFilter, public Control {
 public:
  // The override keywords bind to Control, so a control interface used here has to declare these
  // four calls with exactly these signatures or the class does not compile.
  HRESULT get_input_subtype(GUID* sub) override;
  HRESULT get_media_types(MediaTypeList* list) override;
  HRESULT get_output_subtype(GUID* sub) override;
  HRESULT set_output_subtype(GUID sub) override;
  void* persist_block() override { return &subtype_; }
  ULONG persist_size() const override { return sizeof subtype_; }

 protected:
  // Protected, because only a concrete filter can supply the starting subtype; the GUID is copied,
  // so the argument need not outlive the call.
  SubtypeFilter(LONG* module_counter, IUnknown* outer, const GUID& initial)
      : VideoFilter(module_counter, outer), subtype_(initial) {}

  GUID subtype_;
};

// The member bodies are not in this header: each of these two instantiations has to be defined
// once in a source file, and a further control interface needs its own pair of declaration and
// definition, or linking fails.
extern template class SubtypeFilter<IYUV12>;
extern template class SubtypeFilter<IYUV12Conversion>;

class FilterYUV12 : public SubtypeFilter<IYUV12> {
 public:
  FilterYUV12(LONG* module_counter, IUnknown* outer);
  VTL_FILTER_IUNKNOWN

  const CLSID& class_id() const override { return CLSID_FilterYUV12; }
  const GUID& property_page() const override { return CLSID_YUV12PropertyPage; }
  const IID& control_iid() const override { return IID_IYUV12; }
  IUnknown* control_interface() override { return static_cast<IYUV12*>(this); }
  void input_types(MediaTypeList* out) override;
  void output_types(bool initial, MediaTypeList* out) override;
  void output_proposal(MediaType* out) override;
  bool check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) override;
  HRESULT transform(IMediaSample* in, IMediaSample* out) override;
  const TextLog& log() const { return log_; }

 private:
  TextLog log_;  // the input side's statistics log; never enabled
};

// Neither the output type list nor proposal_acceptable() is overridden here, so VideoFilter's own
// behaviour applies to both, whatever the mode is.
class FilterDeinterlace : public VideoFilter, public IDeinterlace {
 public:
  FilterDeinterlace(LONG* module_counter, IUnknown* outer);
  VTL_FILTER_IUNKNOWN
  HRESULT get_mode(LONG* mode) override;
  HRESULT set_mode(LONG mode) override;

  const CLSID& class_id() const override { return CLSID_FilterDeinterlace; }
  const GUID& property_page() const override { return CLSID_DeinterlacePropertyPage; }
  const IID& control_iid() const override { return IID_IDeinterlace; }
  IUnknown* control_interface() override { return static_cast<IDeinterlace*>(this); }
  void input_types(MediaTypeList* out) override;
  void output_proposal(MediaType* out) override;
  bool check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) override;
  HRESULT transform(IMediaSample* in, IMediaSample* out) override;
  void* persist_block() override { return &mode_; }
  // Exactly one LONG is persisted, so another setting added beside mode_ is not stored unless the
  // block and its size grow together.
  ULONG persist_size() const override { return sizeof mode_; }
  const TextLog& log() const { return log_; }

 private:
  LONG mode_ = 0;
  TextLog log_;  // the input side's statistics log; never enabled
};

// Unlike the other filters here, this one builds working objects for a streaming run:
// start_streaming() creates the scalers from the connected sizes, transform() runs between that
// and stop_streaming(), and a size set in between does not by itself rebuild them.
class FilterResize : public VideoFilter, public IResize {
 public:
  FilterResize(LONG* module_counter, IUnknown* outer);
  ~FilterResize() override;
  VTL_FILTER_IUNKNOWN
  HRESULT get_input_size(LONG* width, LONG* height) override;
  HRESULT get_size(LONG* width, LONG* height) override;
  HRESULT set_size(LONG width, LONG height) override;
  HRESULT get_flag(BYTE* flag) override;
  HRESULT set_flag(LONG value) override;
  // Load and Save are overridden as a pair because there is no single memory block to hand out;
  // both must agree on field order and on the length persist_size() reports.
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;

  const CLSID& class_id() const override { return CLSID_FilterResize; }
  const GUID& property_page() const override { return CLSID_ResizePropertyPage; }
  const IID& control_iid() const override { return IID_IResize; }
  IUnknown* control_interface() override { return static_cast<IResize*>(this); }
  void input_types(MediaTypeList* out) override;
  void output_types(bool initial, MediaTypeList* out) override;
  void output_proposal(MediaType* out) override;
  // A configured size the subtype cannot carry is refused at connection.
  bool proposal_acceptable(const MediaType& p) override { return check_transform(&input().connection_type(), &p); }
  bool check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) override;
  HRESULT transform(IMediaSample* in, IMediaSample* out) override;
  void* persist_block() override { return nullptr; }
  // The length matches the two sizes and the flag written without padding: 4 + 4 + 1 = 9. A struct
  // of the same fields would normally occupy 12, so sizeof on one would not give this number.
  ULONG persist_size() const override { return 9; }
  // Leaving the stopped state creates the scalers.
  HRESULT start_streaming() override { return create_scalers(); }
  HRESULT stop_streaming() override;

 private:
  // Commits the output allocator and creates the luma and chroma scalers for the connected
  // sizes (a scaler that cannot be created stays null, and its planes are not written).
  HRESULT create_scalers();
  // Returns nothing, so a caller gets its answer through the two pointers alone and has no failure
  // to test for.
  void target_size(LONG* w, LONG* h);
  LONG width_ = 0, height_ = 0;
  BYTE flag_ = 0;
  // Null outside a run and possibly also during one, each independently of the other, so test each
  // pointer before use.
  PpScaler* luma_ = nullptr;
  PpScaler* chroma_ = nullptr;
};

// Besides the subtype setting it shares with FilterYUV12, this filter takes over the output
// connection and follows the input's connecting and disconnecting.
class FilterYUV12Conversion : public SubtypeFilter<IYUV12Conversion> {
 public:
  FilterYUV12Conversion(LONG* module_counter, IUnknown* outer);
  VTL_FILTER_IUNKNOWN

  const CLSID& class_id() const override { return CLSID_FilterYUV12Conversion; }
  const GUID& property_page() const override { return CLSID_YUV12ConversionPropertyPage; }
  const IID& control_iid() const override { return IID_IYUV12Conversion; }
  IUnknown* control_interface() override { return static_cast<IYUV12Conversion*>(this); }
  void input_types(MediaTypeList* out) override;
  void output_types(bool initial, MediaTypeList* out) override;
  void output_proposal(MediaType* out) override;
  bool check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) override;
  HRESULT transform(IMediaSample* in, IMediaSample* out) override;
  HRESULT connect_output(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  void on_input_connected() override;
  void on_input_disconnected() override;
  // All three arguments are ignored, so this hook turns no size away, not even zero or a negative
  // height; limits have to come from other checks such as check_transform().
  bool accepts_size(const GUID&, LONG, LONG) override { return true; }
  // The length is signed, hence the comparison with zero or less: a sample of 0 bytes is skipped,
  // one of 1 byte is not.
  bool skip_sample(IMediaSample* s) override { return s->GetActualDataLength() <= 0; }
  // Frames whose output type had no converter (left as the buffer held them).
  LONG unconverted_frames() const { return unconverted_; }

 private:
  HRESULT try_connect(IPin* receiver, IMemInputPin* mem, const AM_MEDIA_TYPE* candidate);
  // Works on plain buffers and byte counts, so the caller has to obtain pointers and lengths from
  // the samples first.
  HRESULT transform_(const BYTE* in, LONG in_size, BYTE* out, LONG out_size, bool swap, bool flip);
  // Belongs to the filter object and is not part of the persisted block, which holds the subtype
  // alone.
  LONG unconverted_ = 0;
};

}  // namespace vtl::filterkit
