#include "gui/settings/controller_host.h"

#include "engine/dialog_main.h"
#include "profile/devices.h"
#include "win/text.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::gui::settings {

using vtl::engine::DialogMain;

namespace {
constexpr int kIconInformation = 0x40;
}

std::vector<std::wstring> ControllerHost::VideoDeviceNames() {
  std::vector<std::wstring> names;
  list_video_devices(names);
  return names;
}

std::vector<std::wstring> ControllerHost::AudioDeviceNames() {
  // The audio category only: the page appends the DV video devices itself.
  std::vector<std::wstring> names;
  std::wstring name;
  for (uint32_t i = 0; default_capture_device_source().audio_device_name_at(static_cast<int32_t>(i), name) == S_OK; ++i)
    names.push_back(name);
  return names;
}

bool ControllerHost::IsDvSource(const std::wstring& device) { return is_dv_source(device); }

HRESULT ControllerHost::DvSignalStandard(int32_t& standard) { return dv_signal_standard(standard); }

HRESULT ControllerHost::ProbeFrameSizes(const std::wstring& device, std::vector<std::pair<int, int>>& sizes) {
  // The probe builds a graph of its own: the controller's goes first, as a new one comes.
  c_.TeardownGraph();
  std::vector<FrameSize> found;
  const HRESULT hr = probe_frame_sizes(device, found);
  if (FAILED(hr)) return -118;
  for (auto [w, h] : found) sizes.emplace_back(w, h);
  return 0;
}

HRESULT ControllerHost::CheckH264FrameSize(float level, int width, int height) {
  return DialogMain::CheckH264FrameSize(level, width, height);
}

bool ControllerHost::HasVideoSource() { return c_.HasVideoSource(); }
bool ControllerHost::HasFilterGraph() { return c_.m_pGraphBuilder.get() != nullptr; }
bool ControllerHost::PrimaryConnected() { return c_.m_bPrimaryConnected; }
bool ControllerHost::BackupConnected() { return c_.m_bBackupConnected; }
bool ControllerHost::TimecodeReaderAttached() { return c_.m_bTimecodeReaderAttached; }
bool ControllerHost::TimecodeBurnSupported() { return c_.m_bTimecodeBurnSupported; }

void ControllerHost::RebuildCaptureGraph() { c_.ReportError(c_.BuildCaptureGraph(true)); }

int ControllerHost::ReportMessage(const std::wstring& title, const std::wstring& text, int style) {
  return c_.ReportMessage(title, text, style);
}

void ControllerHost::WriteLogLine(const std::wstring& text) { c_.WriteLogLine(text); }

void ControllerHost::SetDvVideoDevice(bool dv) { c_.m_bDvVideoDevice = dv; }

void ControllerHost::ApplyLiveCrop(int left, int top, int right, int bottom) {
  if (c_.m_pCrop) c_.m_pCrop->set_crop(left, top, right, bottom);
}

void ControllerHost::SetAudioInputLevel(int percent) { c_.SetAudioInputLevel(percent); }
bool ControllerHost::GetAudioInputLevel(int& percent) { return c_.GetAudioInputLevel(&percent) == S_OK; }

void ControllerHost::SetAutoAdjust(bool enabled) {
  c_.m_autoAdjust.SetEnabled(enabled);
  if (enabled) c_.m_autoAdjust.SetDropFrameOnly();
}

void ControllerHost::ProfileAutoAdjust(bool drop_frame, int max_buffer, std::wstring& warnings) {
  vtl::engine::AutoAdjustController& a = c_.m_autoAdjust;
  if (drop_frame) {
    a.SetEnabled(true);
    a.SetDropFrameOnly();
    a.SetMaxBufferSize(max_buffer);
  }
  if (!a.IsEnabled() && !a.IsDropFrameOnly()) a.ReadConfig(warnings);
}

void ControllerHost::OptionsChanged(const ControllerOptions& o) {
  c_.m_guiVp6Keyframe = o.vp6_keyframe;
  c_.m_guiVp6Quality = o.vp6_quality;
  c_.m_guiVp6NoiseReduction = o.vp6_noise_reduction;
  c_.m_guiVp6DataRateWindow = o.vp6_datarate_window;
  c_.m_guiVp6CpuUsage = o.vp6_cpu_usage;
  c_.m_guiH264Profile = o.h264_profile;
  c_.m_guiH264Level = o.h264_level;
  c_.m_guiTimecodeLine = o.timecode_line;
  c_.m_guiTimecodeFrameRate = o.timecode_frame_rate;
  c_.m_guiTimecodeRow = o.timecode_row;
  c_.m_guiTimecodeColumn = o.timecode_column;
  c_.m_iCrossbarVideoGui = o.crossbar_video;
  c_.m_iCrossbarAudioGui = o.crossbar_audio;
  c_.m_autoAdjust.SetMaxBufferSize(o.auto_adjust_max_buffer);
}

void ControllerHost::SettingsChanged(const SettingsModel& page) { page.IntoSessionProfile(c_.m_profile); }

ControllerOptions ControllerHost::LoadOptions() const {
  ControllerOptions o;
  o.vp6_keyframe = c_.m_guiVp6Keyframe;
  o.vp6_quality = c_.m_guiVp6Quality;
  o.vp6_noise_reduction = c_.m_guiVp6NoiseReduction;
  o.vp6_datarate_window = c_.m_guiVp6DataRateWindow;
  o.vp6_cpu_usage = c_.m_guiVp6CpuUsage;
  o.h264_profile = c_.m_guiH264Profile;
  o.h264_level = c_.m_guiH264Level;
  o.timecode_line = c_.m_guiTimecodeLine;
  o.timecode_frame_rate = c_.m_guiTimecodeFrameRate;
  o.timecode_row = c_.m_guiTimecodeRow;
  o.timecode_column = c_.m_guiTimecodeColumn;
  o.crossbar_video = c_.m_iCrossbarVideoGui;
  o.crossbar_audio = c_.m_iCrossbarAudioGui;
  o.auto_adjust_max_buffer = c_.m_autoAdjust.GetMaxBufferSize();
  return o;
}

HRESULT ConnectOrDisconnect(DialogMain& c, SettingsModel& page) {
  const ServerCheck check = page.CheckServerUrls();
  if (!check.ok) return E_INVALIDARG;
  auto internal = [&](const wchar_t* text) {
    c.ReportMessage(L"Internal Problem", text, kIconInformation);
    return E_FAIL;
  };
  if (!c.m_pZktMuxFilter &&
      FAILED(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, c.m_pZktMuxFilter.put_void())))
    return internal(L"Failure to find mux filter.");
  ComPtr<IPin> pin;
  if (FAILED(c.m_pZktMuxFilter->FindPin(L"stream", pin.put())) || !pin) return internal(L"Failure to find mux outpin.");
  ComPtr<IPlcConfig2> config;
  if (FAILED(pin->QueryInterface(IID_IPlcConfig2, config.put_void())) || !config)
    return internal(L"Failure to find mux config interface.");

  const std::wstring& backup = page.m_strBackupServerUrl;
  if (page.ConnectWanted()) {
    config->SetAccessModules(&c.m_hAccessModulePrimary, &c.m_hAccessModuleBackup);
    if (!c.m_strPrimaryAuth.empty()) c.m_connectionContainer.SetPrimaryAuth(vtl::win::ToUtf8(c.m_strPrimaryAuth).c_str());
    if (!c.m_strBackupAuth.empty()) c.m_connectionContainer.SetBackupAuth(vtl::win::ToUtf8(c.m_strBackupAuth).c_str());
    if (!c.m_strPrimaryAuth.empty() || !c.m_strBackupAuth.empty()) c.m_connectionContainer.SetUnattended(true);
    config->SetAccessHost(&c.m_connectionContainer);
    auto connect = [&](vtl::engine::ServerConnection& conn, std::atomic<bool>& connected, const std::wstring& url,
                       const wchar_t* text, const wchar_t* title) {
      if (connected) return;
      std::wstring failure;
      const HRESULT hr = c.ConnectServer(conn, pin.get(), url, failure);
      if (SUCCEEDED(hr)) {
        connected = true;
      } else if (hr == E_FAIL || hr == E_ACCESSDENIED) {
        c.WriteLogLine(text);
        c.ReportMessage(title, text, kIconInformation);
      }
    };
    connect(c.m_connPrimary, c.m_bPrimaryConnected, page.m_strServerUrl,
            L"Failure to connect to primary server. Please verify that your Server URL, application name is valid and "
            L"your internet connection is working and retry.",
            L"Problem with Primary Server");
    if (!backup.empty())
      connect(c.m_connBackup, c.m_bBackupConnected, backup,
              L"Failure to connect to backup server. Please verify that your Server URL, application name is valid and "
              L"your internet connection is working and retry.",
              L"Problem with Backup Server");
  } else {
    auto disconnect = [&](vtl::engine::ServerConnection& conn, std::atomic<bool>& connected,
                          std::atomic<bool>& reconnecting, const wchar_t* text) {
      if (!connected) return;
      if (FAILED(c.DisconnectServer(conn, true))) {
        c.WriteLogLine(text);
        c.ReportMessage(L"Server Problem", text, kIconInformation);
        return;  // the flag stays: the next click tries again
      }
      connected = false;
      reconnecting = false;
    };
    disconnect(c.m_connPrimary, c.m_bPrimaryConnected, c.m_bPrimaryReconnecting,
               L"Failure to disconnect to primary server.");
    // A backup connected before its URL was cleared is still a connection to end.
    disconnect(c.m_connBackup, c.m_bBackupConnected, c.m_bBackupReconnecting, L"Failure to disconnect to backup server.");
    DialogMain::FreeModule(c.m_hAccessModulePrimary);
    DialogMain::FreeModule(c.m_hAccessModuleBackup);
    config->SetAccessModules(nullptr, nullptr);
    config->SetAccessHost(nullptr);
    if (!c.m_bPrimaryConnected && !c.m_bBackupConnected) c.EndConnectionWorker();
  }
  c.UpdateStatus();
  page.UpdateConnectCaption();
  return S_OK;
}

}  // namespace vtl::gui::settings
