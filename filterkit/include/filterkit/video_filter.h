// The video filter family: abstract bases BaseFilter and BasePin, the pin enumerators,
// and the one-input/one-output transform template (filter, input pin, output pin) with
// connection, type and allocator negotiation, synchronous delivery inside Receive, state
// changes, persistence and property pages. Concrete filters supply the hooks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "dshow/dshow.h"
#include "dshow/method_lists.h"
#include "dshow/enumerator.h"
#include "dshow/filter_root.h"
#include "dshow/pin_info.h"
#include "dshow/scoped_lock.h"
#include "dshow/seeking.h"
#include "filterkit/allocator.h"
#include "filterkit/media_type.h"
#include "win/sync.h"

namespace vtl::filterkit {

// The kit's enumerators are the platform's enumerator walking the owner live: they hold the
// owner and notice when its set changes (its version moves): Next, Skip and Clone then answer
// VFW_E_ENUM_OUT_OF_SYNC until Reset. A non-zero Skip that reaches the end answers S_FALSE.
inline constexpr vtl::dshow::EnumAnswers kVersionedAnswers{
    vtl::dshow::ZeroCount::kOk, false, vtl::dshow::Unfilled::kLeft, vtl::dshow::SkipFalse::kReachesEnd};

// What the kit's filters answer on the root: a Win32 mutex as the filter lock, versioned pin
// enumerators that walk without it.
struct KitFamily : vtl::dshow::FamilyDefaults {
  using Mutex = HANDLE;
  using LockPolicy = vtl::dshow::LockPolicy<HANDLE>;
  static constexpr vtl::dshow::EnumAnswers kPinAnswers = kVersionedAnswers;
  static constexpr bool kVersionedPins = true;
};

// The kit's filters sit on the root.
using BaseFilter = vtl::dshow::FilterRoot<KitFamily>;

// The kit's pins: the root's pin and connection, with the connection type in a MediaType, a
// list of types, the allocator in use and one of their own. Their references are the
// filter's (a pin with a count of its own overrides AddRef and Release); the allocator is
// guarded by the filter lock unless the pin gives it another.
template <class Family>
class KitPin : public vtl::dshow::PinConnection<Family>, public KelvoZktSDK::Allocator::pin_t {
 public:
  KitPin(vtl::dshow::FilterRoot<Family>* owner, std::wstring id, PIN_DIRECTION dir)
      : vtl::dshow::PinConnection<Family>(owner, std::move(id), dir), allocator_(*this) {}
  ~KitPin() override {
    // The pin's own allocator in use holds a reference on the pin, so by now it is not in use.
    if (allocator_in_use_.get() == &allocator_) allocator_in_use_.detach();
  }

  ULONG AddRef() override { return this->owner_->AddRef(); }
  ULONG Release() override { return this->owner_->Release(); }
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    return check_media_type(mt) ? S_OK : S_FALSE;
  }
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;

  virtual int32_t media_type_count() { return static_cast<int32_t>(types_.size()); }
  virtual HRESULT get_media_type(int32_t index, MediaType* out) {
    if (!out) return E_POINTER;
    if (index < 0 || index >= static_cast<int32_t>(types_.size())) return S_FALSE;
    *out = types_[static_cast<size_t>(index)];
    return S_OK;
  }
  // The pin's rule for a candidate type (QueryAccept, connections).
  virtual bool check_media_type(const AM_MEDIA_TYPE* candidate) = 0;

  // pin_t
  ULONG add_ref() override { return AddRef(); }
  ULONG release() override { return Release(); }
  HANDLE lock_handle() override { return this->owner_->filter_mutex(); }

  const MediaType& connection_type() const { return mt_; }
  const MediaTypeList& media_types() const { return types_; }
  // Replaces the list; bumps the version when it changed.
  void set_media_types(MediaTypeList types) {
    bool same = types.size() == types_.size();
    for (size_t i = 0; same && i < types.size(); ++i) same = types[i] == types_[i];
    types_ = std::move(types);
    if (!same) ++this->version_;
  }
  KelvoZktSDK::Allocator& own_allocator() { return allocator_; }
  IMemAllocator* allocator_in_use() const { return allocator_in_use_.get(); }

 protected:
  // True when an entry of the list matches the candidate partially.
  bool listed(const AM_MEDIA_TYPE& candidate) const {
    for (const MediaType& entry : types_)
      if (entry.matches_partial(candidate)) return true;
    return false;
  }
  void reset_connection_type() {
    std::lock_guard<std::mutex> t(type_m_);
    mt_ = MediaType(GUID_NULL, GUID_NULL, FORMAT_None, 0, false);
  }
  // Agrees on an allocator with the downstream memory pin after a connection: the pin's own
  // unless it offers one, sized for at least one buffer of `image` bytes and the pin's
  // requirements, and keeps it as the one in use.
  void negotiate_allocator_for(IMemInputPin* input, LONG image) {
    ComPtr<IMemAllocator> chosen;
    if (FAILED(input->GetAllocator(chosen.put())) || !chosen) chosen = ComPtr<IMemAllocator>(&allocator_);
    ALLOCATOR_PROPERTIES p{-1, -1, -1, -1};
    (void)input->GetAllocatorRequirements(&p);
    if (p.cBuffers < 1) p.cBuffers = 1;
    if (p.cbBuffer < image) p.cbBuffer = image;
    if (p.cbAlign < 1) p.cbAlign = 1;
    if (p.cbPrefix < 0) p.cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual{};
    (void)chosen->SetProperties(&p, &actual);
    (void)input->NotifyAllocator(chosen.get(), FALSE);
    set_allocator_in_use(chosen.get());
  }
  // The old allocator is let go after the new one is in place.
  void set_allocator_in_use(IMemAllocator* a) {
    ComPtr<IMemAllocator> old = std::move(allocator_in_use_);
    allocator_in_use_ = ComPtr<IMemAllocator>(a);
  }
  HRESULT copy_connection_type(AM_MEDIA_TYPE* mt) override {
    std::lock_guard<std::mutex> t(type_m_);
    copy_media_type(&mt_, mt, false);
    return S_OK;
  }

  MediaType mt_{GUID_NULL, GUID_NULL, FORMAT_None, 0, false};
  // Guards mt_ where a thread of the filter's own may change it while it is read (the level
  // meter's channel worker adopts a format change a sample announces).
  std::mutex type_m_;
  ComPtr<IMemAllocator> allocator_in_use_;
  MediaTypeList types_;
  KelvoZktSDK::Allocator allocator_;  // last: it calls back into the pin
};
using BasePin = KitPin<KitFamily>;

template <class Pin>
struct MediaTypeAccess {
  using Item = AM_MEDIA_TYPE*;
  static size_t count(Pin* owner) { return static_cast<size_t>(owner->media_type_count()); }
  static HRESULT fetch(Pin* owner, size_t index, AM_MEDIA_TYPE** type) {
    MediaType tmp(GUID_NULL, GUID_NULL, FORMAT_None, 0, false);
    if (owner->get_media_type(static_cast<int32_t>(index), &tmp) != S_OK) return S_FALSE;
    tmp.clone(type);
    return S_OK;
  }
};

template <class Family>
using MediaTypeEnumerator =
    vtl::dshow::Enumerator<IEnumMediaTypes, IID_IEnumMediaTypes,
                           vtl::dshow::OwnerItems<KitPin<Family>, MediaTypeAccess<KitPin<Family>>, true>,
                           kVersionedAnswers>;

template <class Family>
HRESULT KitPin<Family>::EnumMediaTypes(IEnumMediaTypes** out) {
  return MediaTypeEnumerator<Family>::Create(out, this);
}

// Scoped wait on a filter's mutex (unbounded), released at scope end.
using MutexGuard = vtl::dshow::ScopedLock<HANDLE>;

// The input side of a kit pin (`Base` is a KitPin): IPin and IMemInputPin on one object. It
// never connects of its own accord; it offers its own allocator upstream and keeps the one
// chosen as the allocator in use; it has no requirements of its own; it passes end of stream,
// flushes and segments to the pins downstream through the family's `pass_downstream`, and
// takes a batch as each of its samples in turn.
template <class Base>
class KitInputPin : public Base, public IMemInputPin {
 public:
  using Base::Base;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                       {{IID_IUnknown, static_cast<IPin*>(this)},
                                        {IID_IPin, static_cast<IPin*>(this)},
                                        {IID_IMemInputPin, static_cast<IMemInputPin*>(this)}});
  }
  ULONG AddRef() override { return Base::AddRef(); }
  ULONG Release() override { return Base::Release(); }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT EndOfStream() override {
    return pass_downstream([](IPin* p) { return p->EndOfStream(); });
  }
  HRESULT BeginFlush() override {
    return pass_downstream([](IPin* p) { return p->BeginFlush(); });
  }
  HRESULT EndFlush() override {
    return pass_downstream([](IPin* p) { return p->EndFlush(); });
  }
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    return pass_downstream([&](IPin* p) { return p->NewSegment(start, stop, rate); });
  }

  HRESULT GetAllocator(IMemAllocator** allocator) override {
    return vtl::dshow::OfferAllocator(&this->allocator_, allocator);
  }
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL) override {
    if (!allocator) return E_POINTER;
    adopt_allocator(allocator);
    return S_OK;
  }
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override {
    if (!props) return E_POINTER;
    return E_NOTIMPL;
  }
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override {
    return vtl::dshow::ReceiveEach(samples, count, processed, vtl::dshow::kPlainBatch,
                                   [this](IMediaSample* s) { return this->Receive(s); });
  }

 protected:
  // Hands a stream call to the pins downstream; the answer is the call's.
  virtual HRESULT pass_downstream(const std::function<HRESULT(IPin*)>& call) = 0;
  // Keeps the allocator the upstream pin chose (default: without taking a lock).
  virtual void adopt_allocator(IMemAllocator* allocator) { this->set_allocator_in_use(allocator); }
};

class VideoFilter;

// The template base pin of filter X (X offers the family's hooks): the part both of its pins
// share.
template <class X>
class Pin : public BasePin {
 public:
  Pin(X* filter, const wchar_t* id, PIN_DIRECTION dir) : BasePin(filter, id, dir), filter_(filter) {}

  // Accepts a candidate that partially matches a listed type and carries a complete video
  // header with a usable size for its subtype.
  bool check_media_type(const AM_MEDIA_TYPE* candidate) override;

  MediaType& connection_type_mut() { return mt_; }

 protected:
  X* filter_;
};

// The output pin of filter X. IMediaSeeking is forwarded to the upstream pin's seeking
// interface.
template <class X>
class PinOutput : public Pin<X>, public vtl::dshow::UpstreamSeeking {
 public:
  explicit PinOutput(X* filter, const wchar_t* id = L"Output");
  ~PinOutput() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return Pin<X>::AddRef(); }
  ULONG Release() override { return Pin<X>::Release(); }
  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  VTL_OUTPUT_PIN_STREAM_CONTROL;

  // Rebuilds the output type list through the filter's hook.
  void update_media_types(bool initial);
  IMemInputPin* downstream() const { return downstream_.get(); }
  // The template's allocator negotiation with the downstream pin, after a connection.
  void negotiate_allocator(IMemInputPin* input);
  // Stores a successful connection (type, downstream memory pin, connected pin).
  void complete_connection(IPin* receiver, IMemInputPin* input, const AM_MEDIA_TYPE* mt);
  // Connected to a null renderer: nothing ever looks at what this pin delivers.
  bool discards() const { return discards_; }

 protected:
  using Pin<X>::filter_;
  using Pin<X>::mt_;
  IMediaSeeking* upstream_seeking() override;
  // Drops the downstream pin and the allocator and rebuilds the type list.
  void disconnected() override;

 private:
  ComPtr<IMemInputPin> downstream_;
  bool discards_ = false;
};

// The input pin of filter X.
template <class X>
class PinInput : public KitInputPin<Pin<X>> {
 public:
  explicit PinInput(X* filter);
  ~PinInput() override;

  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveCanBlock() override;

  // Rebuilds the input list: the connection type while connected, else the filter's list.
  void build_media_types();
  IMediaSeeking* upstream_seeking() const { return seeking_.get(); }

 protected:
  using Pin<X>::filter_;
  using Pin<X>::mt_;
  // A connection: refused while the output is connected; the type checked and kept, the
  // upstream seeking taken, the lists rebuilt. A disconnection undoes it and asks the filter
  // to reconnect its output.
  HRESULT accept_connection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT connection_made(IPin* connector) override;
  void disconnected() override;
  // The output pin's peer, looked up and called under the filter mutex.
  HRESULT pass_downstream(const std::function<HRESULT(IPin*)>& call) override;

 private:
  ComPtr<IMediaSeeking> seeking_;
};

// The transform filter of the family. Derived filters implement the hooks and call
// init_pins() at the end of their constructor.
class VideoFilter : public BaseFilter, public ISpecifyPropertyPages, public IPersistStream {
 public:
  VideoFilter(LONG* module_counter, IUnknown* outer);
  ~VideoFilter() override;

  // One IUnknown for every interface of the filter: the root's delegating one.
  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT GetClassID(CLSID* clsid) override { return BaseFilter::GetClassID(clsid); }
  HRESULT query_filter_interface(REFIID riid, void** ppv) override;
  HANDLE filter_mutex() override { return mutex_; }

  HRESULT GetPages(CAUUID* pages) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;

  int32_t pin_count() override { return 2; }
  BasePin* get_pin(int32_t index) override;

  // ----- hooks (besides the root's class_id)
  virtual const GUID& property_page() const = 0;
  // The control interface: its IID and the interface pointer for it.
  virtual const IID& control_iid() const = 0;
  virtual IUnknown* control_interface() = 0;
  // Input list while unconnected.
  virtual void input_types(MediaTypeList* out) = 0;
  // Output list; the default is the crop/deinterlace rule (output connection type while both
  // pins are connected, else the input pin's current list).
  virtual void output_types(bool initial, MediaTypeList* out);
  // The type the output pin proposes when Connect gets none.
  virtual void output_proposal(MediaType* out) = 0;
  // Whether the filter can stream with its own proposal (default: the downstream pin decides).
  virtual bool proposal_acceptable(const MediaType&) { return true; }
  virtual bool check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) = 0;
  virtual HRESULT transform(IMediaSample* in, IMediaSample* out) = 0;
  // The persisted settings block.
  virtual void* persist_block() = 0;
  virtual ULONG persist_size() const = 0;
  // Leaving and entering the stopped state (default: commit / decommit the output allocator).
  HRESULT start_streaming() override;
  HRESULT stop_streaming() override;
  // The output pin's Connect (default: the template's single-proposal algorithm).
  virtual HRESULT connect_output(IPin* receive_pin, const AM_MEDIA_TYPE* mt);
  // Called by the input pin after it disconnected (default: ask the graph to reconnect
  // the output pin when it is connected).
  virtual void on_input_disconnected();
  virtual void on_input_connected();
  // The size rule both pins apply to candidate types (default: video_size_fits).
  virtual bool accepts_size(const GUID& sub, LONG width, LONG height);
  // Samples the input pin drops without processing (default: none).
  virtual bool skip_sample(IMediaSample*) { return false; }

  PinInput<VideoFilter>& input() { return input_; }
  PinOutput<VideoFilter>& output() { return output_; }
  HANDLE mutex() const { return mutex_; }
  void set_dirty(bool d) { dirty_ = d; }
  bool dirty() const { return dirty_; }

  // Shared by the filters: copies times and flags from the input to the output sample
  // (media times cleared, data length set). Every output frame is a sync point and no
  // preroll, unless the filter keeps the input's preroll and sync flags (the deinterlacer's
  // frames stand for their input's).
  enum class Flags { kFreshFrame, kCopyFromInput };
  static void finish_output_sample(IMediaSample* in, IMediaSample* out, LONG length, Flags flags = Flags::kFreshFrame);
  // Adopts a media type carried by the output sample as the output connection type.
  void adopt_output_sample_type(IMediaSample* out);

 protected:
  void init_pins();  // builds both type lists; called by derived constructors

 private:
  PinInput<VideoFilter> input_;
  PinOutput<VideoFilter> output_;
  HANDLE mutex_;
  bool dirty_ = false;
};

// The family's transform filters answer their pins' calls through VideoFilter's hooks.
extern template class Pin<VideoFilter>;
extern template class PinOutput<VideoFilter>;
extern template class PinInput<VideoFilter>;

// Size rule of the family for a candidate subtype: packed 4:2:2 needs an even width, YVU9
// multiples of 4, the other planar formats even width and height.
bool video_size_fits(const GUID& sub, LONG width, LONG height);

// The static factory behind every creation function (aggregation rule, one reference on
// the requested interface, nothing left behind on failure).
template <class F>
HRESULT create_filter_instance(LONG* module_counter, IUnknown* outer, REFIID riid, void** ppv) {
  if (outer && riid != IID_IUnknown) {
    if (ppv) *ppv = nullptr;
    return E_INVALIDARG;
  }
  F* f = new (std::nothrow) F(module_counter, outer);
  if (!f) return E_OUTOFMEMORY;
  ComPtr<IUnknown> own(f->nondelegating(), false);  // the new object's first reference
  return own->QueryInterface(riid, ppv);
}

}  // namespace vtl::filterkit
