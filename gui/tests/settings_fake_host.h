// A controller and a set of capture devices for the settings page's model: fixed answers, and a
// record of what the page asked for. It also answers the profile library's device questions,
// so the console program's reader sees the same devices.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/settings/settings_model.h"
#include "profile/devices.h"
#include "profile/options.h"

namespace vtl::gui::settings::fakes {

// Answers come from public fields that a test sets beforehand, and what the page asked for lands
// in other public fields that the test reads afterwards. Both interfaces draw on the same device
// names, sizes and DV settings, so they cannot disagree. Constructing the object installs it as
// the capture device source and destroying it puts the previous one back, so nested fakes must go
// in reverse order of their construction.
class FakeHost : public SettingsHost, public CaptureDeviceSource {
 public:
  FakeHost() { previous_ = set_capture_device_source(this); }
  ~FakeHost() override { set_capture_device_source(previous_); }
  // A copy would not be installed itself, yet its destructor would still reset the source, so
  // copying is ruled out.
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // ---- SettingsHost ----
  std::vector<std::wstring> VideoDeviceNames() override { return video; }
  std::vector<std::wstring> AudioDeviceNames() override { return audio; }
  bool IsDvSource(const std::wstring& d) override { return dv.count(d) != 0; }
  HRESULT DvSignalStandard(int32_t& s) override {
    s = dv_standard;
    return S_OK;
  }
  HRESULT ProbeFrameSizes(const std::wstring& d, std::vector<std::pair<int, int>>& out) override {
    // Counted before the lookup, so failed probes and those made through probe_frame_sizes count
    // too.
    ++probes;
    auto it = sizes.find(d);
    // A device without an entry in sizes fails, and out keeps what it held.
    if (it == sizes.end()) return -118;
    out = it->second;
    return 0;
  }
  HRESULT CheckH264FrameSize(float level, int w, int h) override {
    // The frame is measured in 16x16 macroblocks, with partial ones rounded up: 1920x1080 is 120 x
    // 68 = 8160, which must not exceed the level's max_fs. The level has to equal a table entry
    // exactly; one that is not listed fails.
    for (const H264LevelLimit& l : kH264LevelLimits)
      if (l.level == level) return ((w + 15) / 16) * ((h + 15) / 16) <= l.max_fs ? S_OK : E_FAIL;
    return E_FAIL;
  }
  bool HasVideoSource() override { return true; }
  bool HasFilterGraph() override { return graph; }
  bool PrimaryConnected() override { return primary_connected; }
  bool BackupConnected() override { return backup_connected; }
  bool TimecodeReaderAttached() override { return timecode_reader; }
  bool TimecodeBurnSupported() override { return burn_supported; }
  bool IsPreviewCropDragging() override { return dragging; }
  void RebuildCaptureGraph() override {
    ++rebuilds;
    stopped = false;  // a new graph runs
  }
  int ReportMessage(const std::wstring& title, const std::wstring& text, int) override {
    messages.emplace_back(title, text);
    // Every message is answered with 1, which is IDOK, whatever buttons were asked for.
    return 1;
  }
  void WriteLogLine(const std::wstring& text) override { log.push_back(text); }
  void SetDvVideoDevice(bool on) override { dv_video = on; }
  void RefreshPreviewLayout() override {}
  void EnablePreviewCropEditing(bool) override {}
  void ApplyLiveCrop(int l, int t, int r, int b) override { live_crop = {l, t, r, b}; }
  void SetAudioInputLevel(int percent) override { level = percent; }
  bool GetAudioInputLevel(int& percent) override {
    // A negative level stands for a device that has none to read; percent is then left alone.
    if (device_level < 0) return false;
    percent = device_level;
    return true;
  }
  void SetAutoAdjust(bool on) override { auto_adjust = on; }
  void ProfileAutoAdjust(bool drop, int buffer, std::wstring&) override {
    profile_auto_adjust = drop;
    profile_buffer = buffer;
  }
  void VideoSwitched(bool) override {}
  void AudioSwitched(bool) override {}
  void EnableStartButton(bool on) override { start_enabled = on; }
  void OptionsChanged(const ControllerOptions& o) override { options = o; }
  std::vector<ComPtr<IUnknown>> DeviceCompanions(IBaseFilter*) override { return companions; }
  HRESULT StopGraph() override {
    ++graph_stops;
    stopped = true;
    return S_OK;
  }
  bool CaptureFormatSize(IBaseFilter*, int& w, int& h) override {
    // With no size set the call fails and leaves w and h as they were.
    if (!dialog_size) return false;
    w = dialog_size->first;
    h = dialog_size->second;
    return true;
  }
  bool GraphStopped() override { return stopped; }
  void ReportError(HRESULT code) override { errors.push_back(code); }
  bool ReadCrossbarRoute(int& v, int& a) override {
    LONG video_input = 0, audio_input = 0;
    // Output pin 0 is read as video and pin 1 as audio. The results go through locals so that v
    // and a change only when both reads succeed.
    if (!crossbar || FAILED(crossbar->get_IsRoutedTo(0, &video_input)) ||
        FAILED(crossbar->get_IsRoutedTo(1, &audio_input)))
      return false;
    v = video_input;
    a = audio_input;
    return true;
  }

  // ---- CaptureDeviceSource ----
  HRESULT video_device_name_at(int32_t i, std::wstring& name) override {
    // The sign is tested first because a negative index would turn into a huge size_t. With two
    // names, 0 and 1 succeed and 2 fails.
    if (i < 0 || static_cast<size_t>(i) >= video.size()) return E_FAIL;
    name = video[static_cast<size_t>(i)];
    return S_OK;
  }
  HRESULT audio_device_name_at(int32_t i, std::wstring& name) override {
    if (i < 0 || static_cast<size_t>(i) >= audio.size()) return E_FAIL;
    name = audio[static_cast<size_t>(i)];
    return S_OK;
  }
  HRESULT probe_frame_sizes(const std::wstring& d, std::vector<FrameSize>& out) override {
    std::vector<std::pair<int, int>> s;
    // The caller sees E_FAIL for any failure, not the probe's own code.
    if (ProbeFrameSizes(d, s) != 0) return E_FAIL;
    // Sizes are added after whatever out already holds, whereas ProbeFrameSizes replaces its
    // contents.
    for (auto [w, h] : s) out.emplace_back(w, h);
    return S_OK;
  }
  bool is_dv_source(const std::wstring& d) override { return IsDvSource(d); }
  HRESULT dv_signal_standard(int32_t& s) override { return DvSignalStandard(s); }

  std::vector<std::wstring> video{L"Camera", L"Webcam"};
  std::vector<std::wstring> audio{L"Microphone"};
  // Keyed by device name; a name added to video needs an entry here too, or probing it fails.
  std::map<std::wstring, std::vector<std::pair<int, int>>> sizes{
      {L"Camera", {{160, 120}, {320, 240}, {352, 288}, {640, 480}, {720, 576}, {1280, 720}}},
      {L"Webcam", {{320, 240}, {640, 480}}},
  };
  std::set<std::wstring> dv;
  int32_t dv_standard = 1;
  bool graph = true, primary_connected = false, backup_connected = false, timecode_reader = true, burn_supported = true,
       dragging = false;

  int rebuilds = 0, probes = 0, graph_stops = 0;
  // Set by StopGraph and cleared by RebuildCaptureGraph, so a test can tell whether a stopped
  // graph was built again.
  bool stopped = false;
  std::optional<std::pair<int, int>> dialog_size;  // the size a device's own dialog leaves
  std::vector<HRESULT> errors;
  std::vector<ComPtr<IUnknown>> companions;  // beside the device's filter
  ComPtr<IAMCrossbar> crossbar;              // the video source's, read after the pages
  std::vector<std::pair<std::wstring, std::wstring>> messages;
  std::vector<std::wstring> log;
  // Left, top, right, bottom of the latest call; empty until the first one.
  std::vector<int> live_crop;
  // The last level the page set; -1 until it sets one.
  int level = -1;
  int device_level = -1;  // the device's own input level; -1: none to read
  bool auto_adjust = false, dv_video = false, start_enabled = false;
  ControllerOptions options;
  bool profile_auto_adjust = false;
  int profile_buffer = 0;

 private:
  // Not owned: it has to outlive this object, which hands it back on destruction.
  CaptureDeviceSource* previous_;
};

}  // namespace vtl::gui::settings::fakes
