/*
 * Runs a DirectShow transform filter with one input and one output pin: a sample arriving at the
 * input is converted into a buffer from the output pin's allocator and passed to the downstream
 * pin. The input has to be connected first, because output types are proposed and checked against
 * its connection type. When the input connects or disconnects, the filter is told and refreshes or
 * reconnects the output side. Connecting the output, reading the downstream state and converting a
 * picture share the filter's mutex; waiting for a buffer and delivering it happen outside it.
 */
#include "filterkit/video_filter.h"

#include "dshow/pin_info.h"

#include <cstring>
#include <cwchar>

namespace vtl::filterkit {

// YVU9 is tested ahead of the general planar rule because its chroma covers 4x4 blocks: 322x240
// passes the even-size rule but not this one, as 322 & 3 is 2. Packed formats share chroma across
// a pair of pixels, so only the width must be even. Other subtypes take any size.
bool video_size_fits(const GUID& sub, LONG width, LONG height) {
  if (is_packed_yuv(sub)) return (width & 1) == 0;
  if (sub == MEDIASUBTYPE_YVU9) return (width & 3) == 0 && (height & 3) == 0;
  if (is_planar_yuv(sub)) return (width & 1) == 0 && (height & 1) == 0;
  return true;
}

// ===================================================================== Pin

template <class X>
bool Pin<X>::check_media_type(const AM_MEDIA_TYPE* c) {
  if (!c || !has_video_header(c)) return false;
  LONG w = video_width(c), h = video_height(c);
  if (w <= 0 || h <= 0) return false;
  return listed(*c) && filter_->accepts_size(c->subtype, w, h);
}

// ===================================================================== output pin

template <class X>
PinOutput<X>::PinOutput(X* filter, const wchar_t* id) : Pin<X>(filter, id, PINDIR_OUTPUT) {}

template <class X>
PinOutput<X>::~PinOutput() = default;

template <class X>
HRESULT PinOutput<X>::QueryInterface(REFIID riid, void** ppv) {
  return vtl::dshow::AnswerInterface(static_cast<IPin*>(this), riid, ppv,
                                     {{IID_IUnknown, static_cast<IPin*>(this)},
                                      {IID_IPin, static_cast<IPin*>(this)},
                                      {IID_IMediaSeeking, static_cast<IMediaSeeking*>(this)}});
}

template <class X>
void PinOutput<X>::update_media_types(bool initial) {
  MediaTypeList list;
  filter_->output_types(initial, &list);
  this->set_media_types(std::move(list));
}

template <class X>
HRESULT PinOutput<X>::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  if (!receive_pin) return E_POINTER;
  return filter_->connect_output(receive_pin, mt);
}

template <class X>
void PinOutput<X>::negotiate_allocator(IMemInputPin* input) {
  // A zero biSizeImage is legal for uncompressed RGB: the image size then comes from the
  // picture's geometry, so the allocator is always sized and can be committed.
  LONG image = 0;
  if (const BITMAPINFOHEADER* b = bitmap_info_header(&mt_)) image = static_cast<LONG>(b->biSizeImage);
  if (image <= 0) image = video_sample_size(&mt_);
  if (image <= 0) image = 1;
  this->negotiate_allocator_for(input, image);
}

// Runs once the receiver has accepted the type. mt_ has to be stored before negotiate_allocator,
// which takes the buffer size from it, and connected_ before update_media_types, which then lists
// just the agreed type. discards_ is looked up once here so that Receive only tests a flag per
// sample.
template <class X>
void PinOutput<X>::complete_connection(IPin* receiver, IMemInputPin* input, const AM_MEDIA_TYPE* mt) {
  mt_ = *mt;
  downstream_ = ComPtr<IMemInputPin>(input);
  negotiate_allocator(input);
  this->connected_ = ComPtr<IPin>(receiver);
  discards_ = vtl::dshow::IsDiscardingPin(receiver);
  update_media_types(false);
}

template <class X>
HRESULT PinOutput<X>::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
  return E_UNEXPECTED;
}

template <class X>
void PinOutput<X>::disconnected() {
  downstream_ = nullptr;
  discards_ = false;
  this->set_allocator_in_use(nullptr);
  this->reset_connection_type();
  update_media_types(false);
}

// Refusals by list, size or transform are S_FALSE, not errors. With no input connected there is no
// pair of types to compare, so the list and size checks decide alone.
template <class X>
HRESULT PinOutput<X>::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!this->check_media_type(mt)) return S_FALSE;
  if (!filter_->input().is_connected()) return S_OK;
  if (!mt->pbFormat || mt->cbFormat == 0) return S_FALSE;
  return filter_->check_transform(&filter_->input().connection_type(), mt) ? S_OK : S_FALSE;
}

template <class X>
HRESULT PinOutput<X>::QueryInternalConnections(IPin** pins, ULONG* count) {
  return vtl::dshow::AnswerOnePin(&filter_->input(), pins, count);
}

template <class X>
IMediaSeeking* PinOutput<X>::upstream_seeking() {
  return filter_->input().upstream_seeking();
}

// ===================================================================== input pin

template <class X>
PinInput<X>::PinInput(X* filter) : KitInputPin<Pin<X>>(filter, L"Input", PINDIR_INPUT) {}

template <class X>
PinInput<X>::~PinInput() = default;

template <class X>
void PinInput<X>::build_media_types() {
  MediaTypeList list;
  if (this->connected_)
    list.push_back(mt_);
  else
    filter_->input_types(&list);
  this->set_media_types(std::move(list));
}

// The input type is fixed while the output is connected, because the output's type was checked
// against it. mt_ is stored here so that build_media_types can list it once connected_ is set.
template <class X>
HRESULT PinInput<X>::accept_connection(IPin*, const AM_MEDIA_TYPE* mt) {
  if (filter_->output().is_connected()) return E_UNEXPECTED;
  if (!this->check_media_type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  mt_ = *mt;
  return S_OK;
}

template <class X>
HRESULT PinInput<X>::connection_made(IPin* connector) {
  if (FAILED(connector->QueryInterface(IID_IMediaSeeking, seeking_.put_void()))) seeking_ = nullptr;
  build_media_types();
  // The input list must be rebuilt before this call, since the filter copies it into the output's
  // list.
  filter_->on_input_connected();
  return S_OK;
}

template <class X>
void PinInput<X>::disconnected() {
  seeking_ = nullptr;
  this->set_allocator_in_use(nullptr);
  this->reset_connection_type();
  build_media_types();
  filter_->on_input_disconnected();
}

template <class X>
HRESULT PinInput<X>::QueryInternalConnections(IPin** pins, ULONG* count) {
  return vtl::dshow::AnswerOnePin(&filter_->output(), pins, count);
}

// The mutex stays held and the peer referenced while the call runs, so the callback must not wait
// for another thread that needs this mutex.
template <class X>
HRESULT PinInput<X>::pass_downstream(const std::function<HRESULT(IPin*)>& call) {
  MutexGuard g(filter_->mutex());
  ComPtr<IPin> peer;
  if (FAILED(filter_->output().ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
  return call(peer.get());
}

template <class X>
HRESULT PinInput<X>::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (filter_->skip_sample(sample)) return S_OK;
  ComPtr<IMemInputPin> down;
  ComPtr<IMemAllocator> alloc;
  {
    // The downstream pin and allocator are read under the mutex and held for the call, so
    // a concurrent disconnect cannot free them underneath the streaming thread.
    MutexGuard g(filter_->mutex());
    down = ComPtr<IMemInputPin>(filter_->output().downstream());
    alloc = ComPtr<IMemAllocator>(filter_->output().allocator_in_use());
    if (!down || !alloc) return S_FALSE;
    // A picture nobody will see is neither converted nor delivered: a headless session's
    // preview chains cost nothing.
    if (filter_->output().discards()) return S_OK;
  }
  ComPtr<IMediaSample> out;
  // GetBuffer can block until a buffer comes back, so the mutex is not held here; otherwise an
  // exhausted allocator would stall connecting and disconnecting.
  HRESULT hr = alloc->GetBuffer(out.put(), nullptr, nullptr, 0);
  if (SUCCEEDED(hr) && out) {
    {
      // The lock keeps the connection state steady during the conversion and is released before
      // delivery, because the downstream Receive may block as well.
      MutexGuard g(filter_->mutex());
      hr = filter_->transform(sample, out.get());
    }
    if (SUCCEEDED(hr)) hr = down->Receive(out.get());
  }
  return hr;
}

template <class X>
HRESULT PinInput<X>::ReceiveCanBlock() {
  MutexGuard g(filter_->mutex());
  IMemInputPin* down = filter_->output().downstream();
  return down ? down->ReceiveCanBlock() : S_OK;
}

// The transform filters' pins: their owner answers through VideoFilter's hooks.
template class Pin<VideoFilter>;
template class PinOutput<VideoFilter>;
template class PinInput<VideoFilter>;

// ===================================================================== filter

VideoFilter::VideoFilter(LONG* module_counter, IUnknown* outer)
    : BaseFilter(module_counter, outer), input_(this), output_(this), mutex_(CreateMutexA(nullptr, FALSE, nullptr)) {}

VideoFilter::~VideoFilter() {
  if (mutex_) CloseHandle(mutex_);
}

void VideoFilter::init_pins() {
  input_.build_media_types();
  output_.update_media_types(true);
}

HRESULT VideoFilter::query_filter_interface(REFIID riid, void** ppv) {
  IUnknown* p = nullptr;
  if (riid == IID_IPersistStream) {
    p = static_cast<IPersistStream*>(this);
  } else if (riid == IID_ISpecifyPropertyPages) {
    p = static_cast<ISpecifyPropertyPages*>(this);
  } else if (riid == control_iid()) {
    p = control_interface();
  }
  if (!p) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  p->AddRef();
  *ppv = p;
  return S_OK;
}

HRESULT VideoFilter::start_streaming() {
  if (IMemAllocator* a = output_.allocator_in_use()) (void)a->Commit();
  return S_OK;
}

HRESULT VideoFilter::stop_streaming() {
  // Decommit also makes a GetBuffer that is waiting in Receive return with an error, so the
  // streaming thread can leave.
  if (IMemAllocator* a = output_.allocator_in_use()) (void)a->Decommit();
  return S_OK;
}

BasePin* VideoFilter::get_pin(int32_t index) {
  if (index == 0) return &input_;
  if (index == 1) return &output_;
  return nullptr;
}

HRESULT VideoFilter::GetPages(CAUUID* pages) { return vtl::dshow::FillPages(pages, {property_page()}); }

HRESULT VideoFilter::IsDirty() {
  MutexGuard g(mutex_);
  return dirty_ ? S_OK : S_FALSE;
}

HRESULT VideoFilter::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  MutexGuard g(mutex_);
  ULONG read = 0;
  // persist_block is stored as raw bytes, so its size and layout are the stream format and a
  // change to either breaks saved settings.
  HRESULT hr = stream->Read(persist_block(), persist_size(), &read);
  dirty_ = true;
  return hr;
}

HRESULT VideoFilter::Save(IStream* stream, BOOL clear_dirty) {
  if (!stream) return E_POINTER;
  MutexGuard g(mutex_);
  ULONG written = 0;
  HRESULT hr = stream->Write(persist_block(), persist_size(), &written);
  if (SUCCEEDED(hr) && clear_dirty) dirty_ = false;
  return hr;
}

HRESULT VideoFilter::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  size->QuadPart = persist_size();
  return S_OK;
}

// With both pins connected the single agreed type is offered; otherwise the input's list, which
// itself shrinks to one type once the input is connected.
void VideoFilter::output_types(bool initial, MediaTypeList* out) {
  if (!initial && input_.is_connected() && output_.is_connected()) {
    out->push_back(output_.connection_type());
    return;
  }
  *out = input_.media_types();
}

HRESULT VideoFilter::connect_output(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
  MutexGuard g(mutex_);
  if (output_.is_connected()) return VFW_E_ALREADY_CONNECTED;
  if (!stopped()) return VFW_E_NOT_STOPPED;
  if (!input_.is_connected()) return E_UNEXPECTED;
  ComPtr<IMemInputPin> mem;
  // The transport interface is looked up before ReceiveConnection, so a pin without it is turned
  // away with nothing to undo on either side.
  HRESULT hr = receive_pin->QueryInterface(IID_IMemInputPin, mem.put_void());
  if (FAILED(hr)) return hr;
  if (!mem) return E_NOINTERFACE;
  MediaType proposal;
  if (mt) {
    if (!check_transform(&input_.connection_type(), mt)) return VFW_E_TYPE_NOT_ACCEPTED;
    proposal = *mt;
  } else {
    output_proposal(&proposal);
    if (!proposal_acceptable(proposal)) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  hr = receive_pin->ReceiveConnection(&output_, &proposal);
  // State is stored only after the receiver agrees, so a refusal leaves the output unconnected.
  if (SUCCEEDED(hr)) output_.complete_connection(receive_pin, mem.get(), &proposal);
  return FAILED(hr) ? hr : S_OK;
}

bool VideoFilter::accepts_size(const GUID& sub, LONG width, LONG height) { return video_size_fits(sub, width, height); }

void VideoFilter::on_input_connected() {
  if (!output_.is_connected()) output_.update_media_types(false);
}

// The output type was agreed for an input that is gone, so the graph is asked to reconnect both
// ends of the output link.
void VideoFilter::on_input_disconnected() {
  if (!output_.is_connected() || !graph_) return;
  ComPtr<IPin> peer;
  if (SUCCEEDED(output_.ConnectedTo(peer.put())) && peer) (void)graph_->Reconnect(peer.get());
  (void)graph_->Reconnect(&output_);
}

void VideoFilter::finish_output_sample(IMediaSample* in, IMediaSample* out, LONG length, Flags flags) {
  REFERENCE_TIME start = 0, stop = 0;
  // Buffers are reused, so a sample without a time has the old stamp cleared rather than left in
  // place.
  if (SUCCEEDED(in->GetTime(&start, &stop)))
    out->SetTime(&start, &stop);
  else
    out->SetTime(nullptr, nullptr);
  out->SetMediaTime(nullptr, nullptr);
  out->SetActualDataLength(length);
  out->SetDiscontinuity(in->IsDiscontinuity() == S_OK);
  const bool copy = flags == Flags::kCopyFromInput;
  // Without kCopyFromInput the result is marked as a sync point and not as preroll, whatever the
  // input says.
  out->SetPreroll(copy && in->IsPreroll() == S_OK);
  out->SetSyncPoint(!copy || in->IsSyncPoint() == S_OK);
}

void VideoFilter::adopt_output_sample_type(IMediaSample* out) {
  AM_MEDIA_TYPE* carried = nullptr;
  // A downstream filter can attach a new type to the buffer it hands out. GetMediaType answers
  // S_FALSE with no type when nothing changed, hence the test for S_OK; a returned type is a copy
  // that has to be freed here.
  if (out->GetMediaType(&carried) == S_OK && carried) {
    output_.connection_type_mut() = *carried;
    destroy_media_type(&carried);
  }
}

}  // namespace vtl::filterkit
