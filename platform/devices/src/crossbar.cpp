#include "crossbar.h"

#include <iterator>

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

}  // namespace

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
