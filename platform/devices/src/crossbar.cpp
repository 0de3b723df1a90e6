#include "crossbar.h"

#include <iterator>
#include <memory>
#include <vector>

namespace vtl::devices {
namespace {

struct PinInfo {
  LONG type;
  LONG related;  // the audio input a video input brings along; the other output for outputs
};
constexpr PinInfo kOutputs[] = {{PhysConn_Video_VideoDecoder, kCrossbarAudioOut},
                                {PhysConn_Audio_AudioDecoder, kCrossbarVideoOut}};
constexpr PinInfo kInputs[] = {{PhysConn_Video_Tuner, kCrossbarTunerAudioIn},
                               {PhysConn_Video_Composite, kCrossbarLineAudioIn},
                               {PhysConn_Video_SVideo, kCrossbarLineAudioIn},
                               {PhysConn_Audio_Tuner, kCrossbarTunerIn},
                               {PhysConn_Audio_Line, kCrossbarCompositeIn}};
constexpr LONG kOutputCount = static_cast<LONG>(std::size(kOutputs));
constexpr LONG kInputCount = static_cast<LONG>(std::size(kInputs));

bool IsAudio(LONG type) { return type >= PhysConn_Audio_Tuner; }

// The routing as two controls: the input routed to the video decoder (tuner, composite,
// S-Video) and the one routed to the audio decoder (tuner, line).
class CrossbarRouting final : public ControlAccess {
 public:
  explicit CrossbarRouting(IAMCrossbar* crossbar) : crossbar_(crossbar) {}
  std::vector<DeviceControl> List() override {
    return {{L"Video input", kCrossbarTunerIn, kCrossbarSVideoIn, 1, kCrossbarCompositeIn},
            {L"Audio input", kCrossbarTunerAudioIn, kCrossbarLineAudioIn, 1, kCrossbarLineAudioIn}};
  }
  HRESULT Get(size_t index, LONG* value) override { return crossbar_->get_IsRoutedTo(Output(index), value); }
  HRESULT Set(size_t index, LONG value) override { return crossbar_->Route(Output(index), value); }

 private:
  static LONG Output(size_t index) { return index == 0 ? kCrossbarVideoOut : kCrossbarAudioOut; }
  IAMCrossbar* crossbar_;
};

}  // namespace

Crossbar::Crossbar(IUnknown* owner)
    : owner_(owner), page_(static_cast<IAMCrossbar*>(this), std::make_unique<CrossbarRouting>(this)) {}

HRESULT Crossbar::get_PinCounts(LONG* outputs, LONG* inputs) {
  if (!outputs || !inputs) return E_POINTER;
  *outputs = kOutputCount;
  *inputs = kInputCount;
  return S_OK;
}

// An input goes to the output of its own kind; -1 (nothing) to any output.
HRESULT Crossbar::CanRoute(LONG output, LONG input) {
  if (output < 0 || output >= kOutputCount || input < -1 || input >= kInputCount) return E_INVALIDARG;
  if (input == -1) return S_OK;
  return IsAudio(kOutputs[output].type) == IsAudio(kInputs[input].type) ? S_OK : S_FALSE;
}

HRESULT Crossbar::Route(LONG output, LONG input) {
  const HRESULT can = CanRoute(output, input);
  if (can != S_OK) return FAILED(can) ? can : E_FAIL;
  std::lock_guard<std::mutex> l(m_);
  routed_[output] = input;
  // The card switches the sound with the picture: a video input brings its audio along.
  if (output == kCrossbarVideoOut && input >= 0) routed_[kCrossbarAudioOut] = kInputs[input].related;
  return S_OK;
}

HRESULT Crossbar::get_IsRoutedTo(LONG output, LONG* input) {
  if (!input) return E_POINTER;
  if (output < 0 || output >= kOutputCount) return E_INVALIDARG;
  std::lock_guard<std::mutex> l(m_);
  *input = routed_[output];
  return S_OK;
}

HRESULT Crossbar::get_CrossbarPinInfo(BOOL is_input, LONG index, LONG* related_index, LONG* physical_type) {
  if (!related_index || !physical_type) return E_POINTER;
  const PinInfo* pins = is_input ? kInputs : kOutputs;
  if (index < 0 || index >= (is_input ? kInputCount : kOutputCount)) return E_INVALIDARG;
  *related_index = pins[index].related;
  *physical_type = pins[index].type;
  return S_OK;
}

}  // namespace vtl::devices
