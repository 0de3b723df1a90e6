// The infinite tee: one input "Input", outputs "Output1", "Output2", ... with always one
// unconnected output. Every sample goes unchanged (the same object, read-only) to every
// connected output.
#include <memory>

#include "dshow/base.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

// Fans one input stream out to a growing set of outputs without copying or converting samples.
// Stream calls arriving at the input pin go through the filter's loop over its connected outputs,
// which passes them on downstream. The input's media type binds both sides: outputs offer and
// accept just that type, and a new input type must suit the peers already connected. Completing an
// output connection hands the input's allocator downstream and then lets the filter adjust its
// list of outputs.
class InfTee;

class TeeInput final : public BaseInputPin {
 public:
  TeeInput(BaseFilter* f, InfTee* tee) : BaseInputPin(f, L"Input"), tee_(tee) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT CompleteConnect(IPin*) override;
  VTL_DECLARE_INPUT_PIN_STREAM_HOOKS;

 private:
  InfTee* tee_;
};

class TeeOutput final : public BaseOutputPin {
 public:
  TeeOutput(BaseFilter* f, InfTee* tee, std::wstring name) : BaseOutputPin(f, std::move(name)), tee_(tee) {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
  // Raises a zero count or size to 1 and leaves larger requests as they are.
  void DecideBufferSize(ALLOCATOR_PROPERTIES* props) override {
    if (props->cBuffers < 1) props->cBuffers = 1;
    if (props->cbBuffer < 1) props->cbBuffer = 1;
  }
  HRESULT CompleteConnect(IPin* peer) override;
  void BreakConnect() override;
  HRESULT Active() override { return S_OK; }  // samples come from the upstream allocator
  void Inactive() override {}

 private:
  InfTee* tee_;
};

class InfTee final : public BaseFilter {
 public:
  // The body runs after the members are initialised, so serial_ starts at 0 and the first pin is
  // "Output1".
  InfTee() : BaseFilter(CLSID_InfTee), input_(this, this) { AddOutput(); }
  ~InfTee() override = default;

  int GetPinCount() override { return 1 + static_cast<int>(outputs_.size()); }
  // Index 0 is the input and outputs follow from 1, so index 2 yields outputs_[1]. Out of range
  // gives null.
  BasePin* GetPin(int i) override {
    if (i == 0) return &input_;
    if (i > 0 && i <= static_cast<int>(outputs_.size())) return outputs_[i - 1].get();
    return nullptr;
  }

  TeeInput& input() { return input_; }

  // Keeps exactly one unconnected output at the end (filter lock held).
  void AdjustOutputs() {
    // Drops the last output only while the one before it is free too. With Output1 connected and
    // Output2 and Output3 free, Output3 is retired and Output2 stays; the next pin added is
    // Output4, since serial_ never goes back. A free output between connected ones is left alone.
    while (outputs_.size() > 1 && !outputs_.back()->IsConnected() && !outputs_[outputs_.size() - 2]->IsConnected())
      retired_.push_back(std::move(outputs_.back())), outputs_.pop_back();
    if (outputs_.empty() || outputs_.back()->IsConnected()) AddOutput();
  }

  // A failing output does not stop the others: if the first of three fails, the remaining two are
  // still called and the first failure is returned. Success codes other than S_OK are folded into
  // S_OK, which is also the answer when nothing is connected.
  template <class Fn>
  HRESULT ForEachConnected(Fn fn) {
    HRESULT result = S_OK;
    bool any = false;
    for (auto& o : outputs_) {
      if (!o->IsConnected()) continue;
      any = true;
      HRESULT hr = fn(*o);
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return any ? result : S_OK;
  }

 private:
  void AddOutput() {
    outputs_.push_back(std::make_unique<TeeOutput>(this, this, L"Output" + std::to_wstring(++serial_)));
  }

  TeeInput input_;
  std::vector<std::unique_ptr<TeeOutput>> outputs_;
  // Pins handed out once stay valid for the filter's life (their references are the filter's).
  std::vector<std::unique_ptr<TeeOutput>> retired_;
  int serial_ = 0;
};

HRESULT TeeInput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  // Any type, but once outputs are connected it must suit each of them.
  HRESULT hr = S_OK;
  // Starts at 1 because pin 0 is this input; the first refusal ends the search.
  for (int i = 1; i < tee_->GetPinCount() && hr == S_OK; ++i) {
    BasePin* o = tee_->GetPin(i);
    if (o->IsConnected() && o->peer()->QueryAccept(mt) != S_OK) hr = S_FALSE;
  }
  return hr;
}

HRESULT TeeInput::CompleteConnect(IPin*) { return S_OK; }

HRESULT TeeInput::OnReceive(IMediaSample* sample) {
  return tee_->ForEachConnected([&](TeeOutput& o) { return o.Deliver(sample); });
}
HRESULT TeeInput::OnEndOfStream() {
  return tee_->ForEachConnected([&](TeeOutput& o) { return o.DeliverEndOfStream(); });
}
HRESULT TeeInput::OnBeginFlush() {
  return tee_->ForEachConnected([&](TeeOutput& o) { return o.DeliverBeginFlush(); });
}
HRESULT TeeInput::OnEndFlush() {
  return tee_->ForEachConnected([&](TeeOutput& o) { return o.DeliverEndFlush(); });
}
HRESULT TeeInput::OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return tee_->ForEachConnected([&](TeeOutput& o) { return o.DeliverNewSegment(start, stop, rate); });
}

HRESULT TeeOutput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  TeeInput& in = tee_->input();
  if (!in.IsConnected()) return S_FALSE;
  // Samples pass through unconverted, so only the input's own type can be right here.
  return MediaTypesEqual(in.media_type(), *mt) ? S_OK : S_FALSE;
}

HRESULT TeeOutput::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
  TeeInput& in = tee_->input();
  if (index != 0 || !in.IsConnected()) return VFW_S_NO_MORE_ITEMS;
  // A deep copy: the caller has to free the format block.
  return CopyMediaType(mt, &in.media_type());
}

HRESULT TeeOutput::CompleteConnect(IPin* peer) {
  ComPtr<IMemInputPin> mem;
  if (FAILED(peer->QueryInterface(IID_IMemInputPin, mem.put_void()))) return VFW_E_NO_TRANSPORT;
  // Downstream reads the upstream buffers themselves; tell it so.
  IMemAllocator* upstream = tee_->input().allocator();
  ComPtr<IMemAllocator> alloc;
  if (upstream) {
    alloc = ComPtr<IMemAllocator>(upstream);
  } else {
    // With no allocator on the input yet, the peer still gets one to be notified of, with a single
    // one-byte buffer.
    alloc.attach(MemAllocator::Create());
    ALLOCATOR_PROPERTIES p{1, 1, 1, 0}, actual{};
    alloc->SetProperties(&p, &actual);
  }
  // TRUE marks the buffers read-only, because the same sample also goes to the other outputs and a
  // write in place would show up there.
  HRESULT hr = mem->NotifyAllocator(alloc.get(), TRUE);
  if (FAILED(hr)) return hr;
  // Stored only once the peer has accepted the allocator, so a failed attempt leaves this pin's
  // input_ unchanged. This is the output pin's downstream interface, not the filter's member of
  // the same name.
  input_ = std::move(mem);
  tee_->AdjustOutputs();
  return S_OK;
}

void TeeOutput::BreakConnect() { input_ = nullptr; }

}  // namespace

HRESULT CreateInfTee(IUnknown* outer, REFIID riid, void** ppv) { return CreatePlainObject<InfTee>(outer, riid, ppv); }

}  // namespace vtl::dshow
