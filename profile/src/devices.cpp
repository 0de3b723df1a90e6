/*
 * Offers device lists, lookup by position and device queries on top of one replaceable source.
 * Every query goes through source(), which picks the installed source or, when there is none, the
 * system's. Lists are built afresh on each call, so positions can shift when devices come or go.
 */
#include "profile/devices.h"

#include "profile/capture_probe.h"
#include "profile/system.h"

namespace {

CaptureDeviceSource* g_source = nullptr;

CaptureDeviceSource& source() { return g_source ? *g_source : default_capture_device_source(); }

}  // namespace

CaptureDeviceSource& default_capture_device_source() { return system_capture_device_source(); }

// Passing null restores the system source. The pointer is not owned: the object must outlive its
// installation, and the returned one lets a caller put the former source back.
CaptureDeviceSource* set_capture_device_source(CaptureDeviceSource* s) {
  CaptureDeviceSource* old = g_source;
  g_source = s;
  return old;
}

void list_video_devices(std::vector<std::wstring>& out) {
  out.clear();
  CaptureDeviceSource& src = source();
  std::wstring name;
  for (int32_t i = 0; SUCCEEDED(src.video_device_name_at(i, name)); ++i) {
    // Unnamed devices are left out, so list positions can differ from device indexes: names A,
    // empty, B give a list in which 1 is B. The first failure ends the loop.
    if (!name.empty()) out.push_back(name);
    name.clear();
  }
}

void list_audio_devices(std::vector<std::wstring>& out) {
  out.clear();
  CaptureDeviceSource& src = source();
  std::wstring name;
  for (int32_t i = 0; SUCCEEDED(src.audio_device_name_at(i, name)); ++i) {
    if (!name.empty()) out.push_back(name);
    name.clear();
  }
  // DV devices carry sound as well, so they follow the audio devices. With two audio devices and
  // one DV source, the DV source is at position 2.
  for (int32_t i = 0; SUCCEEDED(src.video_device_name_at(i, name)); ++i) {
    if (!name.empty() && (src.is_dv_source(name) || name == kDvTapeDeviceName)) out.push_back(name);
    name.clear();
  }
}

bool video_device_at(uint32_t index, std::wstring& name) {
  std::vector<std::wstring> list;
  list_video_devices(list);
  if (index >= list.size()) return false;
  name = list[index];
  return true;
}

bool audio_device_at(uint32_t index, std::wstring& name) {
  std::vector<std::wstring> list;
  list_audio_devices(list);
  if (index >= list.size()) return false;
  name = list[index];
  return true;
}

HRESULT probe_frame_sizes(const std::wstring& device, std::vector<FrameSize>& sizes) {
  // Collected separately, so a failed probe adds nothing to the caller's list.
  std::vector<FrameSize> found;
  HRESULT hr = source().probe_frame_sizes(device, found);
  if (FAILED(hr)) return E_FAIL;
  for (const auto& s : found) sizes.push_back(s);
  return S_OK;
}

bool is_dv_source(const std::wstring& device) { return source().is_dv_source(device); }

std::wstring device_from_profile_text(const std::wstring& text, bool video) {
  int32_t n;
  std::wstring name;
  // Text that parses as a number is taken as a list position and replaced by the name found there.
  // Other text, or a position past the end, is returned unchanged.
  if (!parse_unsigned(text, n)) return text;
  const bool found = video ? video_device_at(static_cast<uint32_t>(n), name)
                           : audio_device_at(static_cast<uint32_t>(n), name);
  return found ? name : text;
}

HRESULT dv_signal_standard(int32_t& standard) { return source().dv_signal_standard(standard); }
