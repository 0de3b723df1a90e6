// The settings page's host on the real controller: devices from the platform's enumerator, the
// controller's graph and connection state, its reports and log, the live crop filter and the
// auto-adjust switch. What belongs to the main window (preview boxes and panes, the Start
// button) goes to callbacks the window sets.
#pragma once

#include <functional>

#include "gui/settings/settings_model.h"

namespace vtl::engine {
class DialogMain;
}

namespace vtl::gui::settings {

class ControllerHost : public SettingsHost {
 public:
  explicit ControllerHost(vtl::engine::DialogMain& controller) : c_(controller) {}

  std::vector<std::wstring> VideoDeviceNames() override;
  std::vector<std::wstring> AudioDeviceNames() override;
  bool IsDvSource(const std::wstring& device) override;
  HRESULT DvSignalStandard(int32_t& standard) override;
  HRESULT ProbeFrameSizes(const std::wstring& device, std::vector<std::pair<int, int>>& sizes) override;
  HRESULT CheckH264FrameSize(float level, int width, int height) override;
  bool HasVideoSource() override;
  bool HasFilterGraph() override;
  bool PrimaryConnected() override;
  bool BackupConnected() override;
  bool TimecodeReaderAttached() override;
  bool TimecodeBurnSupported() override;
  bool IsPreviewCropDragging() override { return crop_dragging && crop_dragging(); }
  void RebuildCaptureGraph() override;
  int ReportMessage(const std::wstring& title, const std::wstring& text, int style) override;
  void WriteLogLine(const std::wstring& text) override;
  void SetDvVideoDevice(bool dv) override;
  void RefreshPreviewLayout() override {
    if (refresh_preview) refresh_preview();
  }
  void EnablePreviewCropEditing(bool on) override {
    if (crop_editing) crop_editing(on);
  }
  // The crop filter of the running graph takes the margins at once.
  void ApplyLiveCrop(int left, int top, int right, int bottom) override;
  void SetAudioInputLevel(int percent) override;
  bool GetAudioInputLevel(int& percent) override;
  // On: the controller drops frames only (the page's switch); off: no auto-adjust.
  void SetAutoAdjust(bool enabled) override;
  void ProfileAutoAdjust(bool drop_frame, int max_buffer, std::wstring& warnings) override;
  void VideoSwitched(bool on) override {
    if (video_switched) video_switched(on);
  }
  void AudioSwitched(bool on) override {
    if (audio_switched) audio_switched(on);
  }
  void EnableStartButton(bool on) override {
    if (start_button) start_button(on);
  }
  // Into the controller's own members, which its accessors answer.
  void OptionsChanged(const ControllerOptions& options) override;
  // The page's settings into the controller's profile, which its accessors answer.
  void SettingsChanged(const SettingsModel& page) override;
  // The controller's members as the page's options (at the page's start).
  ControllerOptions LoadOptions() const;
  // Found through the controller's capture graph builder.
  std::vector<ComPtr<IUnknown>> DeviceCompanions(IBaseFilter* filter) override;
  bool ReadCrossbarRoute(int& video, int& audio) override;
  HRESULT StopGraph() override;
  bool CaptureFormatSize(IBaseFilter* source, int& width, int& height) override;
  bool GraphStopped() override;
  void ReportError(HRESULT code) override;

  std::function<bool()> crop_dragging;
  std::function<void()> refresh_preview;
  std::function<void(bool)> crop_editing, video_switched, audio_switched, start_button;

 private:
  // The frame sizes the device takes, tried in the controller's graph ("SOURCE" and its
  // capture graph builder); each failing step is logged. 0, kErrDirectShow or kErrVideoSource.
  HRESULT ProbeInControllerGraph(const std::wstring& device, std::vector<std::pair<int, int>>& sizes);

  vtl::engine::DialogMain& c_;
};

// The device brings its own dialog for its capture format (a driver's); false for a device
// without one, or that cannot say.
bool HasFormatDialog(IBaseFilter* source);

// The Connect button: the URLs are checked; then, as the connection state decides (never the
// caption), the multiplexer's publishing pin is connected to the primary and backup servers or
// disconnected from them, and the button's caption follows. S_OK, or the check's or the
// multiplexer's failure (reported).
HRESULT ConnectOrDisconnect(vtl::engine::DialogMain& controller, SettingsModel& page);

}  // namespace vtl::gui::settings
