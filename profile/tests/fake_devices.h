// A device source with fixed answers, installed for the life of the object.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "profile/devices.h"

// Tests change the public tables below to steer the answers. The lookups read them at call time,
// so a change made after construction still counts.
class FakeDevices : public CaptureDeviceSource {
 public:
  // Keeps the source it replaces so that the destructor can put it back. Nested objects must
  // therefore end in the reverse order of their construction.
  FakeDevices() { previous_ = set_capture_device_source(this); }
  ~FakeDevices() override { set_capture_device_source(previous_); }

  HRESULT video_device_name_at(int32_t i, std::wstring& name) override {
    // The sign test comes first, because a negative index cast to size_t would turn into a huge
    // one. An index equal to the size fails too, and name is left as it was.
    if (i < 0 || static_cast<size_t>(i) >= video.size()) return E_FAIL;
    name = video[static_cast<size_t>(i)];
    return S_OK;
  }
  HRESULT audio_device_name_at(int32_t i, std::wstring& name) override {
    if (i < 0 || static_cast<size_t>(i) >= audio.size()) return E_FAIL;
    name = audio[static_cast<size_t>(i)];
    return S_OK;
  }
  HRESULT probe_frame_sizes(const std::wstring& device, std::vector<FrameSize>& out) override {
    // Counted before the lookup, so a probe that fails is counted as well.
    ++probes;
    auto it = sizes.find(device);
    if (it == sizes.end()) return E_FAIL;
    // Appends to the caller's vector and keeps what it already holds.
    out.insert(out.end(), it->second.begin(), it->second.end());
    return S_OK;
  }
  bool is_dv_source(const std::wstring& device) override { return dv.count(device) != 0; }
  HRESULT dv_signal_standard(int32_t& standard) override {
    if (FAILED(dv_result)) return dv_result;
    if (dv_standard >= 0) standard = dv_standard;
    return S_OK;
  }

  std::vector<std::wstring> video{L"Cam A", L"Cam B", L"Cam C"};  // Cam C offers no frame size
  std::vector<std::wstring> audio{L"Mic"};
  std::map<std::wstring, std::vector<FrameSize>> sizes{{L"Cam A", {{320, 240}, {640, 480}, {720, 576}, {1280, 720}}},
                                                       {L"Cam B", {{640, 480}}}};
  std::set<std::wstring> dv;
  HRESULT dv_result = S_OK;
  int32_t dv_standard = -1;  // -1: the camera is absent and the standard stays untouched
  int probes = 0;

 private:
  CaptureDeviceSource* previous_;
};
