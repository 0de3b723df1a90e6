// The crossbar of a camera behind a capture card: which physical connector feeds the card's
// video decoder and its audio decoder. It has no identity of its own: its IUnknown is the
// filter that owns it, so the capture graph builder finds it by asking the filter. Asked
// through its own pointer it publishes a settings page of its routing (as a card's crossbar
// does): the video input and the audio input, through the device controls' page.
#pragma once

#include <mutex>

#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "dshow/dshow.h"

namespace vtl::devices {

class Crossbar final : public IAMCrossbar {
 public:
  explicit Crossbar(IUnknown* owner);

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (page_.Answers(riid, ppv)) return S_OK;
    return owner_->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  HRESULT get_PinCounts(LONG* outputs, LONG* inputs) override;
  HRESULT CanRoute(LONG output, LONG input) override;
  HRESULT Route(LONG output, LONG input) override;
  HRESULT get_IsRoutedTo(LONG output, LONG* input) override;
  HRESULT get_CrossbarPinInfo(BOOL is_input, LONG index, LONG* related_index, LONG* physical_type) override;

 private:
  IUnknown* owner_;
  std::mutex m_;
  LONG routed_[2] = {kCrossbarCompositeIn, kCrossbarLineAudioIn};  // input per output, -1 for none
  DeviceControlsPart page_;
};

}  // namespace vtl::devices
