/*
 * Carries the settings page's requests to the capture controller: device lists, size probes, live
 * option changes, audio level and error reports. Many methods forward one call or copy fields.
 * Those with work of their own use the controller's filter graph and capture graph builder, so
 * their answers depend on the graph it holds at that moment; the size probe even replaces that
 * graph. ConnectOrDisconnect stands outside the class and drives the mux filter, the server
 * connections and the window's timers from the page's connect state.
 */
#include "gui/settings/controller_host.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "profile/capture_probe.h"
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
  // The source is asked for no count: the index runs until a call returns something other than
  // S_OK.
  for (uint32_t i = 0; default_capture_device_source().audio_device_name_at(static_cast<int32_t>(i), name) == S_OK; ++i)
    names.push_back(name);
  return names;
}

bool ControllerHost::IsDvSource(const std::wstring& device) { return is_dv_source(device); }

HRESULT ControllerHost::DvSignalStandard(int32_t& standard) { return dv_signal_standard(standard); }

namespace {

// GetFormat and IEnumMediaTypes::Next hand over ownership of the media type they return. This
// deleter lets a unique_ptr release it, on early returns too.
struct MediaTypeFree {
  void operator()(AM_MEDIA_TYPE* mt) const { vtl::dshow::DeleteMediaType(mt); }
};
using MediaTypeHolder = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeFree>;

// The frame size of a video-info type whose format block holds a whole header.
bool VideoInfoSize(const AM_MEDIA_TYPE* mt, std::pair<int, int>& size) {
  // VIDEOINFOHEADER is 88 bytes long, so a format block of 87 bytes or fewer would be read past
  // its end. The size is left untouched when the test fails.
  if (!mt || mt->formattype != FORMAT_VideoInfo || !mt->pbFormat || mt->cbFormat <= 87) return false;
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
  size = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
  return true;
}

}  // namespace

HRESULT ControllerHost::ProbeFrameSizes(const std::wstring& device, std::vector<std::pair<int, int>>& sizes) {
  // The probe runs in a graph of the controller's own, which the next capture graph replaces.
  c_.TeardownGraph();
  // The result is held so that the second teardown also runs after an early return that leaves a
  // half-built graph. The graph that existed before the probe is not restored here;
  // RebuildCaptureGraph is the call that builds one again.
  const HRESULT hr = ProbeInControllerGraph(device, sizes);
  c_.TeardownGraph();
  return hr;
}

// Builds a graph with just the device's filter in it, finds its capture pin and collects frame
// sizes. A driver with its own format dialog yields its current size, another one is offered the
// candidate tables, and the pin's own types are read if the list is still empty. Sizes are
// appended, so the list must arrive empty for that last step to act as a fallback.
HRESULT ControllerHost::ProbeInControllerGraph(const std::wstring& device, std::vector<std::pair<int, int>>& sizes) {
  using vtl::engine::FailedCall;
  ComPtr<IBaseFilter> source;
  if (c_.CheckFailed(filter_instance(CLSID_VideoInputDeviceCategory, device, source.put()),
                     FailedCall::kFilterInstanceProbeVideoDevice))
    return vtl::engine::kErrVideoSource;
  // A failed creation shows up as a null m_pGraphBuilder, which the SetFiltergraph check below
  // turns into E_POINTER and so into the DirectShow error.
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, c_.m_pGraphBuilder.put_void());
  // The order inside the condition matters: the second check calls through m_pCaptureGraphBuilder,
  // which is there only if the first one passed.
  if (c_.CheckFailed(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ICaptureGraphBuilder2, c_.m_pCaptureGraphBuilder.put_void()),
                     FailedCall::kCoCreateProbeCaptureGraphBuilder) ||
      c_.CheckFailed(
          c_.m_pGraphBuilder ? c_.m_pCaptureGraphBuilder->SetFiltergraph(c_.m_pGraphBuilder.get()) : E_POINTER,
          FailedCall::kProbeCaptureGraphBuilderSetFiltergraph))
    return vtl::engine::kErrDirectShow;
  if (FAILED(c_.m_pGraphBuilder->AddFilter(source.get(), L"SOURCE"))) {
    c_.WriteLogLine(L"Error : Failed to add the specified video device");
    return vtl::engine::kErrVideoSource;
  }
  ComPtr<IPin> pin;
  ComPtr<IAMStreamConfig> config;
  AM_MEDIA_TYPE* raw = nullptr;
  // Each check uses what the one before it filled in: FindPin gives the pin, the pin gives the
  // config, and the config gives the format.
  if (c_.CheckFailed(c_.m_pCaptureGraphBuilder->FindPin(source.get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, nullptr,
                                                        FALSE, 0, pin.put()),
                     FailedCall::kProbeCaptureGraphBuilderFindCapturePin) ||
      c_.CheckFailed(pin->QueryInterface(IID_IAMStreamConfig, config.put_void()),
                     FailedCall::kPinCaptureQueryInterface) ||
      c_.CheckFailed(config->GetFormat(&raw), FailedCall::kStreamConfigGetFormat))
    return vtl::engine::kErrVideoSource;
  // Held to the end of the function, because the size trials below still read the subtype from it.
  const MediaTypeHolder current(raw);

  std::pair<int, int> size;
  if (HasFormatDialog(source.get())) {
    // The driver's own format dialog chooses the size: only the current one is known.
    ComPtr<IAMStreamConfig> filter_config;
    AM_MEDIA_TYPE* now = nullptr;
    if (SUCCEEDED(c_.m_pCaptureGraphBuilder->FindInterface(nullptr, nullptr, source.get(), IID_IAMStreamConfig,
                                                           filter_config.put_void())) &&
        SUCCEEDED(filter_config->GetFormat(&now))) {
      const MediaTypeHolder held(now);
      if (VideoInfoSize(now, size)) sizes.push_back(size);
    }
  } else {
    // A size enters the list only if the controller accepts it together with the subtype the pin
    // had at the start. The trials run through the ordinary sizes first and the HD ones after, and
    // the list keeps that order.
    auto offer = [&](const FrameSize& s) {
      if (SUCCEEDED(c_.SetVideoCaptureSubtype(current->subtype, s.first, s.second, 15.0)))
        sizes.emplace_back(s.first, s.second);
    };
    for (const FrameSize& s : kCaptureFrameSizes) offer(s);
    for (const FrameSize& s : kHdCaptureFrameSizes) offer(s);
  }
  if (sizes.empty()) {
    // A device that takes none of the candidates: the sizes of its own types.
    ComPtr<IEnumMediaTypes> types;
    AM_MEDIA_TYPE* t = nullptr;
    if (SUCCEEDED(pin->EnumMediaTypes(types.put())) && types)
      while (types->Next(1, &t, nullptr) == S_OK && t) {
        // Ownership moves into the holder and t becomes null, so each type is freed at the end of
        // its pass and a stale pointer can't be taken for a new type.
        const MediaTypeHolder held(std::exchange(t, nullptr));
        // Devices commonly offer one size under several subtypes: 640x480 in two pixel formats
        // should give one entry, not two.
        if (VideoInfoSize(held.get(), size) && std::find(sizes.begin(), sizes.end(), size) == sizes.end())
          sizes.push_back(size);
      }
  }
  // This is also returned with an empty list, so a caller has to look at the sizes as well as the
  // result.
  return 0;
}

// HasDialog answers S_FALSE for a dialog the driver lacks. SUCCEEDED would accept that, hence the
// comparison with S_OK. A null source gives false.
bool HasFormatDialog(IBaseFilter* source) {
  ComPtr<IAMVfwCaptureDialogs> dialogs;
  return source && SUCCEEDED(source->QueryInterface(IID_IAMVfwCaptureDialogs, dialogs.put_void())) && dialogs &&
         dialogs->HasDialog(VfwCaptureDialog_Format) == S_OK;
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

// Without a crop object the values are dropped here, not kept for a later graph.
void ControllerHost::ApplyLiveCrop(int left, int top, int right, int bottom) {
  if (c_.m_pCrop) c_.m_pCrop->set_crop(left, top, right, bottom);
}

void ControllerHost::SetAudioInputLevel(int percent) { c_.SetAudioInputLevel(percent); }
// Only S_OK counts as a level read; another success code, such as S_FALSE, gives false as well.
bool ControllerHost::GetAudioInputLevel(int& percent) { return c_.GetAudioInputLevel(&percent) == S_OK; }

// Switching on also selects drop-frame-only mode; switching off makes no call about that mode.
void ControllerHost::SetAutoAdjust(bool enabled) {
  c_.m_autoAdjust.SetEnabled(enabled);
  if (enabled) c_.m_autoAdjust.SetDropFrameOnly();
}

// With drop_frame the settings come from the profile, buffer limit included. ReadConfig runs only
// while auto-adjust is neither enabled nor in drop-frame-only mode, so a choice made earlier is
// not overwritten. A false drop_frame switches nothing off.
void ControllerHost::ProfileAutoAdjust(bool drop_frame, int max_buffer, std::wstring& warnings) {
  vtl::engine::AutoAdjustController& a = c_.m_autoAdjust;
  if (drop_frame) {
    a.SetEnabled(true);
    a.SetDropFrameOnly();
    a.SetMaxBufferSize(max_buffer);
  }
  if (!a.IsEnabled() && !a.IsDropFrameOnly()) a.ReadConfig(warnings);
}

// The counterpart of LoadOptions. The two field lists must stay in step: an option added only here
// would show its default when the page is loaded again, and one added only there would never reach
// the controller.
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

// The result is a copy, so edits to it reach the controller only when they are passed to
// OptionsChanged.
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

// Finds the crossbar and the TV tuner that go with a capture filter, crossbar first. Either can be
// absent, so callers can't tell by position which one an entry is. Without a filter or a graph
// builder the list is empty.
std::vector<ComPtr<IUnknown>> ControllerHost::DeviceCompanions(IBaseFilter* filter) {
  std::vector<ComPtr<IUnknown>> found;
  ICaptureGraphBuilder2* builder = c_.m_pCaptureGraphBuilder.get();
  if (!builder || !filter) return found;
  ComPtr<IAMCrossbar> crossbar;
  if (SUCCEEDED(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, IID_IAMCrossbar,
                                       crossbar.put_void())) &&
      crossbar)
    found.emplace_back(crossbar.get());
  ComPtr<IAMTVTuner> tuner;
  // A DV source delivers sound and picture interleaved in one stream, so that type is asked for
  // first and plain video second. The second result needs no test, because the pointer itself is
  // checked next.
  if (builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, filter, IID_IAMTVTuner, tuner.put_void()) !=
      S_OK)
    builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, IID_IAMTVTuner, tuner.put_void());
  if (tuner) found.emplace_back(tuner.get());
  return found;
}

// The arguments go both ways: their values seed the query, and they are overwritten only when it
// succeeds. On false the caller still has what it passed in.
bool ControllerHost::ReadCrossbarRoute(int& video, int& audio) {
  ComPtr<IBaseFilter> source;
  ComPtr<IAMCrossbar> crossbar;
  // The crossbar found here is not used further. The search only makes sure that the graph has a
  // filter named "SOURCE" with a crossbar before get_crossbar_route is called with the builder
  // alone.
  if (!c_.m_pGraphBuilder || !c_.m_pCaptureGraphBuilder ||
      FAILED(c_.m_pGraphBuilder->FindFilterByName(L"SOURCE", source.put())) || !source ||
      FAILED(c_.m_pCaptureGraphBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source.get(),
                                                      IID_IAMCrossbar, crossbar.put_void())) ||
      !crossbar)
    return false;
  LONG v = video, a = audio;
  if (FAILED(vtl::engine::get_crossbar_route(c_.m_pCaptureGraphBuilder.get(), &v, &a))) return false;
  video = v;
  audio = a;
  return true;
}

HRESULT ControllerHost::StopGraph() { return c_.StopGraph(); }

// Reads the format set at present, not the list of possible ones. It returns false and leaves
// width and height alone when there is no builder, no stream config, or no complete video-info
// header.
bool ControllerHost::CaptureFormatSize(IBaseFilter* source, int& width, int& height) {
  ComPtr<IAMStreamConfig> config;
  AM_MEDIA_TYPE* raw = nullptr;
  if (!c_.m_pCaptureGraphBuilder ||
      FAILED(
          c_.m_pCaptureGraphBuilder->FindInterface(nullptr, nullptr, source, IID_IAMStreamConfig, config.put_void())) ||
      !config || FAILED(config->GetFormat(&raw)))
    return false;
  const MediaTypeHolder held(raw);
  std::pair<int, int> size;
  if (!VideoInfoSize(raw, size)) return false;
  width = size.first;
  height = size.second;
  return true;
}

// GetState waits up to 5000 ms for a pending change. If that runs out it returns a success code
// other than S_OK, which counts as not stopped. A paused graph reported with S_OK counts as
// stopped, since only State_Running is excluded. Without a graph the answer is false.
bool ControllerHost::GraphStopped() {
  ComPtr<IMediaControl> control;
  OAFilterState state = State_Stopped;
  return c_.m_pGraphBuilder && SUCCEEDED(c_.m_pGraphBuilder->QueryInterface(IID_IMediaControl, control.put_void())) &&
         control && control->GetState(5000, &state) == S_OK && state != State_Running;
}

void ControllerHost::ReportError(HRESULT code) { c_.ReportError(code); }

// Connects or disconnects the servers as the page's state asks. E_INVALIDARG means the URLs failed
// the page's check, and E_FAIL that the mux could not be prepared; both come before any connection
// is touched. After that the result is S_OK even if a server could not be reached, so success has
// to be read from the connected flags.
HRESULT ConnectOrDisconnect(DialogMain& c, SettingsModel& page) {
  const ServerCheck check = page.CheckServerUrls();
  if (!check.ok) return E_INVALIDARG;
  auto internal = [&](const wchar_t* text) {
    c.ReportMessage(L"Internal Problem", text, kIconInformation);
    return E_FAIL;
  };
  // The filter is created on first need and stays in the controller, so a later disconnect works
  // on the same filter as the connect did.
  if (!c.m_pZktMuxFilter && FAILED(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, c.m_pZktMuxFilter.put_void())))
    return internal(L"Failure to find mux filter.");
  ComPtr<IPin> pin;
  if (FAILED(c.m_pZktMuxFilter->FindPin(L"stream", pin.put())) || !pin) return internal(L"Failure to find mux outpin.");
  ComPtr<IPlcConfig2> config;
  if (FAILED(pin->QueryInterface(IID_IPlcConfig2, config.put_void())) || !config)
    return internal(L"Failure to find mux config interface.");

  const std::wstring& backup = page.m_strBackupServerUrl;
  if (page.ConnectWanted()) {
    // The mux gets the addresses of controller members here, and the disconnect branch withdraws
    // them with null pointers. Modules, logins and access host are all set before the first
    // ConnectServer call.
    config->SetAccessModules(&c.m_hAccessModulePrimary, &c.m_hAccessModuleBackup);
    if (!c.m_strPrimaryAuth.empty())
      c.m_connectionContainer.SetPrimaryAuth(vtl::win::ToUtf8(c.m_strPrimaryAuth).c_str());
    if (!c.m_strBackupAuth.empty()) c.m_connectionContainer.SetBackupAuth(vtl::win::ToUtf8(c.m_strBackupAuth).c_str());
    // A stored login for just one server is enough, although the container serves both.
    if (!c.m_strPrimaryAuth.empty() || !c.m_strBackupAuth.empty()) c.m_connectionContainer.SetUnattended(true);
    config->SetAccessHost(&c.m_connectionContainer);
    // A server that is already connected is skipped, so with the primary up and the backup down
    // another call tries only the backup. A message appears here only for E_FAIL and
    // E_ACCESSDENIED.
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
    // Each server is handled on its own: a failure at the primary does not keep the backup from
    // being disconnected. The flags are cleared only after the disconnect succeeded.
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
    disconnect(c.m_connBackup, c.m_bBackupConnected, c.m_bBackupReconnecting,
               L"Failure to disconnect to backup server.");
    DialogMain::FreeModule(c.m_hAccessModulePrimary);
    DialogMain::FreeModule(c.m_hAccessModuleBackup);
    config->SetAccessModules(nullptr, nullptr);
    config->SetAccessHost(nullptr);
  }
  // Outside a session the one-second timer watches a connection (its worker brings a closed
  // one back and the status follows it); without one the capture watchdog takes over again.
  const bool connected = c.m_bPrimaryConnected || c.m_bBackupConnected;
  if (c.m_pWindow && !c.m_bRunning) {
    // The other timer is killed first, so one of the two remains: timer 2 at 1000 ms with a
    // connection, timer 1 at 2000 ms without. One connected server is enough for the first case.
    // While a session runs, or without a window, the timers are left alone.
    c.m_pWindow->KillSessionTimer(connected ? 1 : 2);
    c.m_pWindow->SetSessionTimer(connected ? 2 : 1, connected ? 1000 : 2000);
  }
  // This also applies when a connect attempt has just failed. After a failed disconnect the flag
  // is still set, so the worker stays.
  if (!connected) c.EndConnectionWorker();
  c.UpdateStatus();
  page.UpdateConnectCaption();
  return S_OK;
}

}  // namespace vtl::gui::settings
