// Starting a session: the checks of the settings, the output file's rotation, the encoding
// graph, the sinks on the multiplexer, the servers connected and published, the graph run.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <ctime>
#include <string>

#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "profile/options.h"
#include "win/output_file.h"
#include "win/paths.h"
#include "win/text.h"
#include "zktmux/url.h"
#include "zktmux/zkm_recovery.h"

namespace vtl::engine {
namespace {

constexpr wchar_t kExtensionWarning[] =
    L"The %ls extension is not supported by chosen audio/video codec, changing the file extension to supported %ls "
    L"extension.";

std::wstring Trim(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return {};
  const size_t last = text.find_last_not_of(L" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::wstring TrimRight(std::wstring text, const wchar_t* characters) {
  const size_t last = text.find_last_not_of(characters);
  text.erase(last == std::wstring::npos ? 0 : last + 1);
  return text;
}

// The extension of the file name (from its last "."), or empty.
std::wstring ExtensionOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"/\\");
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (std::towlower(text[text.size() - end.size() + i]) != std::towlower(end[i])) return false;
  return true;
}

std::wstring Format2(const wchar_t* format, const std::wstring& a, const std::wstring& b) {
  wchar_t text[2048];
  std::swprintf(text, std::size(text), format, a.c_str(), b.c_str());
  return text;
}

// The path with its extension replaced by `extension`.
std::wstring ReplaceExtension(const std::wstring& path, const std::wstring& extension) {
  const std::wstring old = ExtensionOf(path);
  return path.substr(0, path.size() - old.size()) + extension;
}

// A file path the session can write: none of the characters a file name cannot hold, and a
// folder that exists (or none: the current folder).
bool IsValidOutputPath(const std::wstring& path) {
  if (path.empty() || path.find_first_of(L"?*<>|") != std::wstring::npos) return false;
  const size_t slash = path.find_last_of(L'/');
  if (slash == path.size() - 1) return false;
  return slash == std::wstring::npos || slash == 0 || vtl::win::DirectoryExists(path.substr(0, slash));
}

bool ValidServerUrl(const std::wstring& url) {
  WideUrl parsed(url.c_str());
  const std::wstring scheme = parsed.scheme_length() ? parsed.scheme() : std::wstring();
  return (scheme == L"rtmp" || scheme == L"rtmpt") && parsed.host_part().length > 0 && parsed.path_length() > 0 &&
         url.find_first_of(L"&?%") == std::wstring::npos;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// The level's largest bit rate for an H.264 profile (66 or 77) in kbps; 0 when not listed.
int MaxH264BitRate(int profile, float level) {
  for (const H264ProfileBitRates& p : kH264ProfileBitRates)
    if (p.profile_idc == profile)
      for (const H264LevelBitRate& row : *p.rates)
        if (row.level == level) return row.max_kbps;
  return 0;
}

// The level's macroblock rate; 0 when not listed.
int H264MacroblockRate(float level) {
  for (const H264LevelLimit& row : kH264LevelLimits)
    if (row.level == level) return row.max_mbps;
  return 0;
}

}  // namespace

// A ZKM file whose session never finished it (the process was killed, crashed or lost its
// power) still has its journal beside it: it gets its index before this session writes, and
// before the rotation could move it away from its journal. Files another session is writing
// are left alone.
void DialogMain::RecoverUnfinishedFiles() {
  for (const auto& r : vtl::zktmux::zkm::RecoverUnfinishedZkmFiles(vtl::win::ToUtf8(m_strOutputFolder)))
    WriteLogLine(vtl::win::FromUtf8(r.message));
}

std::wstring DialogMain::OutputFileExtension() const { return IsZkmOutput() ? L".zkm" : L".zkt"; }

// Scheme and host compare without case, the rest exactly; a final "/" is no difference.
std::wstring NormalisedServerUrl(const std::wstring& url) {
  std::wstring text = TrimRight(url, L"/");
  WideUrl parsed(text.c_str());
  const WideUrl::Part& host = parsed.host_part();
  if (parsed.scheme_length() && host.length) {
    const size_t end = static_cast<size_t>(host.ptr - text.c_str()) + host.length;
    for (size_t i = 0; i < end && i < text.size(); ++i) text[i] = static_cast<wchar_t>(std::towlower(text[i]));
  }
  return text;
}

bool DialogMain::IsPrimaryUrl(const std::wstring& url) const {
  return NormalisedServerUrl(url) == NormalisedServerUrl(server_url());
}

MetadataSettings DialogMain::metadata_settings() const {
  MetadataSettings s;
  s.custom = m_profile.m_metadata;
  s.preset_name = preset_name();
  s.video_encoded = video_enabled();
  s.video_device_name = video_device_name();
  s.actual_frame_rate = m_ActualFrameRate;
  s.encoded_width = m_iEncodedWidth;
  s.encoded_height = m_iEncodedHeight;
  s.video_codec = video_codec();
  s.video_datarate = video_datarate();
  s.vp6_keyframe = vp6_keyframe_frequency();  // the interval the encoder is given
  s.h264_level = h264_level();
  s.h264_profile = h264_profile();
  s.audio_encoded = audio_enabled();
  s.audio_device_name = audio_device_name();
  s.audio_samplerate = audio_samplerate();
  s.audio_channels = audio_channels();
  s.audio_input_volume = audio_input_volume();
  s.audio_codec = audio_codec();
  s.audio_datarate = audio_datarate();
  return s;
}

void DialogMain::SetMuxMetadata(IUnknown* mux_pin) { engine::SetMuxMetadata(mux_pin, metadata_settings(), m_pLog); }

int DialogMain::SendOnMetaData(ServerConnection& conn) {
  const std::vector<uint8_t> body =
      BuildOnMetaDataBody(metadata_settings(), CreationDateText(std::time(nullptr)), m_pLog);
  if (conn.IsAttached() && !body.empty())
    conn.SendDataMessage("@setDataFrame", body.data(), static_cast<ULONG>(body.size()));
  return 0;
}

HRESULT DialogMain::AdviseSessionSinks() {
  if (!m_pGraphBuilder) return E_FAIL;
  ComPtr<IBaseFilter> mux;
  if (FAILED(m_pGraphBuilder->FindFilterByName(L"Mux", mux.put())) || !mux) return E_FAIL;
  struct Input {
    const wchar_t* name;
    ComPtr<AllocatorNotifySink>* sink;
    ComPtr<IConnectionPoint>* point;
    DWORD* cookie;
  };
  for (const Input& in : {Input{L"video", &m_pVideoAllocSink, &m_pVideoAllocPoint, &m_dwVideoAllocCookie},
                          Input{L"audio", &m_pAudioAllocSink, &m_pAudioAllocPoint, &m_dwAudioAllocCookie}}) {
    ComPtr<IPin> pin;
    ComPtr<IAllocatorConfig> config;
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(mux->FindPin(in.name, pin.put())) || !pin ||
        FAILED(pin->QueryInterface(IID_IAllocatorConfig, config.put_void())) ||
        FAILED(config->QueryInterface(IID_IConnectionPointContainer, container.put_void())) ||
        FAILED(container->FindConnectionPoint(IID_IAllocatorNotifySink, in.point->put())))
      continue;
    in.sink->attach(AllocatorNotifySink::Create());
    if (!*in.sink || FAILED((*in.point)->Advise(in.sink->get(), in.cookie))) *in.point = nullptr;
  }
  ComPtr<IPin> stream;
  ComPtr<IConnectionPointContainer> container;
  if (FAILED(mux->FindPin(L"stream", stream.put())) || !stream) return E_FAIL;
  stream->QueryInterface(IID_IZktMuxStatistics, m_pMuxStatistics.put_void());
  if (SUCCEEDED(stream->QueryInterface(IID_IConnectionPointContainer, container.put_void())) &&
      SUCCEEDED(container->FindConnectionPoint(IID_IZktMuxEvents, m_pSessionPoint.put()))) {
    m_pSessionSink.attach(SessionEventSink::Create(this, HasVideoSource()));
    if (FAILED(m_pSessionPoint->Advise(m_pSessionSink.get(), &m_dwSessionSinkCookie))) m_pSessionPoint = nullptr;
  }
  return S_OK;
}

void DialogMain::UnadviseSessionSinks() {
  if (m_pVideoAllocPoint) m_pVideoAllocPoint->Unadvise(std::exchange(m_dwVideoAllocCookie, 0));
  if (m_pAudioAllocPoint) m_pAudioAllocPoint->Unadvise(std::exchange(m_dwAudioAllocCookie, 0));
  if (m_pSessionPoint && m_dwSessionSinkCookie) m_pSessionPoint->Unadvise(std::exchange(m_dwSessionSinkCookie, 0));
  m_pVideoAllocPoint = nullptr;
  m_pAudioAllocPoint = nullptr;
  m_pSessionPoint = nullptr;
}

void DialogMain::ReleaseSessionSinks() {
  UnadviseSessionSinks();
  if (m_pSessionSink) m_pSessionSink->Disown();
  m_pMuxStatistics = nullptr;
  m_pVideoAllocSink = nullptr;
  m_pAudioAllocSink = nullptr;
  m_pSessionSink = nullptr;
}

HRESULT DialogMain::CheckWindowedVideoSettings() {
  const int kbps = video_datarate();
  if (kbps < 0) {
    ReportMessage(L"Invalid Bit Rate.", L"Please enter integer value.", kIconExclamation);
    return E_FAIL;
  }
  if (video_codec() == 1) {
    const VideoSize out = output_video_size();
    const int macroblocks = MacroblockCount(out.width, out.height);
    const float level = h264_level();
    if (macroblocks > 0) {
      const double highest = static_cast<double>(H264MacroblockRate(level)) / macroblocks;
      if (video_framerate() > highest) {
        const std::wstring text = vtl::win::FormatC(
            L"For the specified H.264 level and the frame size, the maximum possible \n\nframe rate is "
            L"%.2f.Please select a valid frame rate.",
            highest);
        ReportMessage(L"Invalid H.264 Encoder Setting", text, kIconExclamation);
        return E_FAIL;
      }
    }
    const int profile = h264_profile();
    if (profile == 78) return E_FAIL;
    if (FAILED(CheckH264BitRate(profile, level, kbps))) {
      ReportMessage(L"Invalid H.264 Encoder Setting",
                    L"The bit rate is not supported for the specified H.264 level.\n\nPlease enter a valid video bit "
                    L"rate (1-" +
                        std::to_wstring(MaxH264BitRate(profile, level)) + L").",
                    kIconExclamation);
      return E_FAIL;
    }
  } else if (kbps < 1 || kbps > 20000) {
    ReportMessage(L"Invalid Bit Rate.", L"Please enter a valid video bit rate (1-20000).", kIconExclamation);
    return E_FAIL;
  }
  return S_OK;
}

namespace {
// A session that ends sooner than this after its start counts as failing at once.
constexpr std::chrono::seconds kShortSession{10};
constexpr std::chrono::seconds kLongestRestartPause{60};
}  // namespace

HRESULT DialogMain::StartEncoding() {
  if (!m_bHeadless) {
    // The operator's start: restarts after capture problems count their pace from here.
    m_restartPause = std::chrono::seconds(0);
    return StartSession();
  }
  {
    std::lock_guard<std::mutex> g(m_loopLock);
    m_bLoopActive = true;
  }
  HRESULT hr;
  // A session stopped for a capture problem is followed by a new one, here: the next session
  // runs after the last one has returned, never inside it. One that fails again within its
  // first seconds waits before the next start, twice as long each time up to a minute, so a
  // device that keeps failing does not start (and rotate the output file) many times a second;
  // a session that ran longer starts the count again.
  m_restartPause = std::chrono::seconds(0);
  for (;;) {
    hr = StartSession();
    if (FAILED(hr)) break;
    RegisterSession();
    RunHeadlessLoop();
    if (!m_bRestartPending) break;
    if (const std::chrono::seconds pause = NextRestartPause(); pause.count() > 0) {
      // A stop from outside calls the restart off and wakes this wait.
      std::unique_lock<std::mutex> g(m_loopLock);
      m_loopChanged.wait_for(g, pause, [&] { return !m_bRestartPending; });
    }
    // The stop flag is cleared for the next session only while the restart still stands: a
    // stop from outside calls the restart off before it asks for the stop, so one that comes
    // while the flag is cleared is seen here, and one that comes after stops the next session.
    if (!m_bRestartPending) break;
    m_bStopRequested = false;
    if (!m_bRestartPending.exchange(false)) {
      m_bStopRequested = true;
      break;
    }
  }
  if (SUCCEEDED(hr) && FAILED(m_hrSessionFailure)) hr = m_hrSessionFailure;
  std::lock_guard<std::mutex> g(m_loopLock);
  m_bLoopActive = false;
  m_loopChanged.notify_all();
  return hr;
}

// A session's start: its own state (the servers and stream name it checked, the output file
// it created and the one it moved aside, the multiplexer's stream pin) and the controller it
// starts. Each step below reads and writes this, and the first step that fails ends the start.
struct SessionStart {
  explicit SessionStart(DialogMain& owner) : dm(owner) {}
  DialogMain& dm;
  std::wstring primary_url, backup_url, stream;
  std::wstring full_path;  // the output file, a full path (empty without a file name)
  std::wstring created_file, moved_file;
  bool windowed = false;  // a window shows the session (from the encoding graph's step on)
  ComPtr<IPin> stream_pin;

  // Windowed, a start that fails once the capture graph has gone leaves that graph and its
  // previews behind, with the settings usable again.
  void BackToCapture(bool report) {
    if (!windowed) return;
    dm.m_iGraphKind = 1;
    const HRESULT rebuilt = dm.BuildCaptureGraph(false);
    if (report) dm.ReportError(rebuilt);
    dm.m_pWindow->SessionEnded();
  }

  // After a failed start: the file is this start's own (whatever was there before had been
  // moved aside), so it goes, and the old one comes back.
  void PutOutputFileBack() {
    if (created_file.empty()) return;
    const std::string created = vtl::win::ToUtf8(created_file);
    if (std::remove(created.c_str()) == 0) dm.WriteLogLine(L"Removed the unused output file " + created_file);
    if (!moved_file.empty() && std::rename(vtl::win::ToUtf8(moved_file).c_str(), created.c_str()) == 0)
      dm.WriteLogLine(L"Renaming existing file back from " + moved_file + L" to " + created_file);
  }
};

namespace {

// A fresh, unsignalled session-stopped event for the stop sequence to wait on.
HRESULT RenewSessionStoppedEvent(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (dm.m_hSessionStopped) CloseHandle(dm.m_hSessionStopped);
  dm.m_hSessionStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!dm.m_hSessionStopped && dm.m_pConsole)
    dm.m_pConsole->Print(L"CreateEvent failed (" + std::to_wstring(GetLastError()) + L")\n");
  return S_OK;
}

// Headless: the launch key still the registered one, somewhere to send the session, and the
// profile's file name with the extension the codecs need (a warning of the profile's).
HRESULT CheckHeadlessProfile(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.m_bHeadless) return S_OK;
  if (dm.m_bLaunchKeyChanged) {
    const std::wstring text =
        L"Error: Unable to Start Encoding at OS Launch because the Unique Identifier at the time of OS Launch "
        L"registration has been changed in profile. \nPlease unregister previous Unique Identifier [" +
        dm.m_strLaunchKey + L"] and re register with updated profile or change the Unique Identifier of profile to [" +
        dm.m_strLaunchKey + L"].";
    if (dm.m_pConsole) dm.m_pConsole->Print(L"\n");
    dm.WriteLogLine(text);
    return E_FAIL;
  }
  if (!dm.save_to_file() && !dm.stream_to_server()) {
    dm.ReportError(kErrNoDestination);
    return kErrNoDestination;
  }
  if (dm.save_to_file()) {
    const std::wstring path = Trim(dm.m_profile.m_strFilePath);
    const std::wstring extension = dm.OutputFileExtension();
    if (!EndsWithNoCase(path, extension)) {
      dm.m_profile.AddWarningString(Format2(kExtensionWarning, ExtensionOf(path), extension));
      dm.m_profile.m_strFilePath = ReplaceExtension(path, extension);
    }
  }
  return S_OK;
}

// Windowed: a session needs somewhere to go, as the console's does (the Start button stays
// disabled then, but the start does not rely on it).
HRESULT RefuseWithoutDestination(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (dm.m_bHeadless || dm.save_to_file() || dm.stream_to_server()) return S_OK;
  dm.ReportError(kErrNoDestination);
  return kErrNoDestination;
}

// Headless: the operator sees every correction and the settings the session runs with before
// it starts, then the capture graph is built.
HRESULT SummariseAndCapture(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.m_bHeadless) return S_OK;
  dm.LogSessionSettings();
  const HRESULT hr = dm.BuildCaptureGraph(true);
  if (hr < 0) dm.ReportError(hr);
  return hr < 0 ? hr : S_OK;
}

// Windowed: the summary too, before the settings are checked. It names the file the session
// writes: the page's name with the extension the codecs need, which the page itself gets (and
// the operator hears of) once the checks come to the file name.
HRESULT SummariseWindowedSettings(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (dm.m_bHeadless) return S_OK;
  const std::wstring typed = dm.m_profile.m_strFilePath;
  if (dm.save_to_file()) {
    const std::wstring path = Trim(typed), extension = dm.OutputFileExtension();
    if (!EndsWithNoCase(path, extension)) dm.m_profile.m_strFilePath = ReplaceExtension(path, extension);
  }
  dm.LogSessionSettings();
  dm.m_profile.m_strFilePath = typed;
  return S_OK;
}

HRESULT CheckVideoSettings(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.video_enabled()) return S_OK;
  if (!dm.m_bHeadless && !is_video_acceleration_ok()) {
    dm.ReportMessage(kAccelerationWarningTitle, kAccelerationWarningText, kIconExclamation);
    return E_FAIL;
  }
  if (dm.video_device_name().empty()) {
    dm.ReportError(kErrNoVideoDevice);
    return E_FAIL;
  }
  const VideoSize size = dm.video_size();
  if (size.width == 0 || size.height == 0) {
    dm.ReportMessage(L"Invalid Video Size.", L"Please select a valid size.", kIconExclamation);
    return E_FAIL;
  }
  // The page's bit-rate text is typed by the user: the page gives -1 for one that is not a
  // whole number, and the codec and level bound the rest, before any encoder sees it.
  if (!dm.m_bHeadless && FAILED(dm.CheckWindowedVideoSettings())) return E_FAIL;
  return S_OK;
}

HRESULT CheckCropAndResize(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (dm.crop_enabled()) {
    const CropValues c = dm.crop_values();
    if (c.top < 0 || c.bottom < 0 || c.left < 0 || c.right < 0) {
      dm.ReportMessage(L"Invalid Crop Value", L"Please enter positive value.", kIconExclamation);
      return E_FAIL;
    }
  }
  if (dm.resize_enabled()) {
    const VideoSize r = dm.resize_size();
    if (r.width < 0 || r.height < 0) {
      dm.ReportMessage(L"Invalid Resize Value", L"Please enter positive value.", kIconExclamation);
      return E_FAIL;
    }
  }
  return S_OK;
}

HRESULT CheckAudioDevice(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (dm.audio_enabled() && dm.audio_device_name().empty()) {
    dm.ReportError(kErrNoAudioDevice);
    return E_FAIL;
  }
  return S_OK;
}

// The output file name: one a file can have, in a folder that exists, with the extension the
// codecs need (the change is told).
HRESULT CheckOutputFileName(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.save_to_file()) return S_OK;
  const std::wstring path = Trim(dm.output_file());
  if (!IsValidOutputPath(path)) {
    dm.ReportMessage(L"Invalid output file name.",
                     L"Filename should be valid and the directory you are trying to store the file into must already "
                     L"exist.",
                     kIconExclamation);
    return E_FAIL;
  }
  const std::wstring extension = dm.OutputFileExtension();
  dm.m_profile.m_strFilePath = path;
  if (!EndsWithNoCase(path, extension)) {
    const std::wstring text = Format2(kExtensionWarning, ExtensionOf(path), extension);
    dm.WriteLogLine(text);
    if (!dm.m_bHeadless) dm.ReportMessage(L"Changing the file extension", text, kIconInformation);
    dm.m_profile.m_strFilePath = ReplaceExtension(path, extension);
  }
  return S_OK;
}

// The servers' URLs and the stream name, trimmed as they are used, each checked.
HRESULT CheckServers(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.stream_to_server()) return S_OK;
  if (dm.server_url().empty() || dm.stream_name().empty()) {
    dm.ReportMessage(L"Invalid Palomir specification.", L"Palomir URL and Stream name, both must be provided.",
                     kIconExclamation);
    return E_FAIL;
  }
  s.primary_url = TrimRight(dm.server_url(), L"/");
  s.backup_url = TrimRight(dm.backup_server_url(), L"/");
  s.stream = TrimRight(dm.stream_name(), L" \t");
  if (!ValidServerUrl(s.primary_url)) {
    dm.ReportMessage(L"Invalid Primary PLM URL",
                     L"Please enter Primary URL in rtmp[t]://hostname:[portno]/applicationpath format. Special "
                     L"characters in URL are not allowed.",
                     kIconExclamation);
    return E_FAIL;
  }
  if (!s.backup_url.empty() && !ValidServerUrl(s.backup_url)) {
    dm.ReportMessage(L"Invalid Backup PLM URL",
                     L"Please enter Backup URL in rtmp[t]://hostname:[portno]/applicationpath format. Special "
                     L"characters in URL are not allowed.",
                     kIconExclamation);
    return E_FAIL;
  }
  if (EqualNoCase(s.primary_url, s.backup_url)) {
    dm.ReportMessage(L"Invalid PLM URL's", L"Primary and backup Palomir URL's are the same.", kIconExclamation);
    return E_FAIL;
  }
  if (s.stream.empty()) {
    dm.ReportMessage(L"Invalid PLM Stream name", L"Stream name can not be left blank. Please enter valid stream name.",
                     kIconExclamation);
    return E_FAIL;
  }
  if (s.stream.find_first_of(L"&?%") != std::wstring::npos) {
    dm.ReportMessage(L"Invalid PLM Stream name",
                     L"Special characters in Stream name are not allowed. Please enter valid stream name.",
                     kIconExclamation);
    return E_FAIL;
  }
  return S_OK;
}

// The output file's full path and folder (where the disk space is watched); files an earlier
// session left unfinished there get their index first.
HRESULT PrepareOutputFolder(SessionStart& s) {
  DialogMain& dm = s.dm;
  s.full_path = dm.output_file().empty() ? std::wstring() : vtl::win::FullPath(dm.output_file(), dm.m_szMyVideos);
  const size_t slash = s.full_path.find_last_of(L'/');
  dm.m_strOutputFolder = slash == std::wstring::npos ? s.full_path : s.full_path.substr(0, slash == 0 ? 1 : slash);
  dm.m_bDiskFull = false;
  if (dm.save_to_file()) dm.RecoverUnfinishedFiles();
  return S_OK;
}

// Windowed, a session started again after a capture problem finds the last session's graph,
// stopped, with its file writer still holding the output file: the writer goes first, so that
// the file can be checked and moved aside (the capture graph is not rebuilt in between).
HRESULT ReleaseLastSessionFile(SessionStart& s) {
  DialogMain& dm = s.dm;
  ComPtr<IBaseFilter> writer;
  if (dm.m_bHeadless || !dm.save_to_file() || !dm.m_pGraphBuilder ||
      FAILED(dm.m_pGraphBuilder->FindFilterByName(L"File Writer", writer.put())) || !writer)
    return S_OK;
  writer->Stop();
  ComPtr<IPin> in, peer;
  if (SUCCEEDED(writer->FindPin(L"in", in.put())) && in) {
    if (SUCCEEDED(in->ConnectedTo(peer.put())) && peer) dm.m_pGraphBuilder->Disconnect(peer.get());
    dm.m_pGraphBuilder->Disconnect(in.get());
  }
  dm.m_pGraphBuilder->RemoveFilter(writer.get());
  return S_OK;
}

// A name of blanks only would be written as a hidden file ".zkt" in the folder; a symbolic
// link under the name (planted in a shared folder) would redirect the recording; a file that
// another session is writing is never moved aside, as a file in use cannot be.
HRESULT RefuseUnsafeOutputFile(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.save_to_file()) return S_OK;
  const std::wstring& full = s.full_path;
  const size_t slash = full.find_last_of(L'/');
  std::wstring title = L"Invalid output file", refusal;
  const std::wstring name = full.substr(slash == std::wstring::npos ? 0 : slash + 1);
  struct stat st {};
  if (name.substr(0, name.size() - ExtensionOf(name).size()).find_first_not_of(L" \t") == std::wstring::npos) {
    refusal = L"The output file name is blank. Please enter a valid file name.";
  } else if (::lstat(vtl::win::ToUtf8(full).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    refusal = L"The output file '" + full +
              L"' is a symbolic link, which is not followed. Remove it or choose another file name.";
  } else if (vtl::win::FileBeingWritten(vtl::win::ToUtf8(full))) {
    title = L"Problem renaming existing file";
    refusal = L"Unable to rename existing file '" + full +
              L"'. Close any program that might be using the file and try again.";
  }
  if (refusal.empty()) return S_OK;
  dm.WriteLogLine(refusal);
  dm.ReportMessage(title, refusal, kIconExclamation);
  return E_FAIL;
}

// An existing file of the name moves aside to the first free name with ".n" before the
// extension that ends the path (earlier in the path the same letters may name a folder).
HRESULT RotateExistingFile(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.save_to_file()) return S_OK;
  const std::wstring& full = s.full_path;
  if (vtl::win::FileExists(full)) {
    const std::wstring extension = dm.OutputFileExtension();
    const size_t at = full.size() >= extension.size() &&
                              full.compare(full.size() - extension.size(), extension.size(), extension) == 0
                          ? full.size() - extension.size()
                          : full.size();
    std::wstring moved;
    for (int n = 0;; ++n) {
      moved = full.substr(0, at) + L"." + std::to_wstring(n) + full.substr(at);
      if (!vtl::win::FileExists(moved) && !vtl::win::DirectoryExists(moved)) break;
    }
    if (std::rename(vtl::win::ToUtf8(full).c_str(), vtl::win::ToUtf8(moved).c_str()) != 0) {
      const std::wstring text = L"Unable to rename existing file '" + full +
                                L"'. Close any program that might be using the file and try again.";
      dm.WriteLogLine(text);
      dm.ReportMessage(L"Problem renaming existing file", text, kIconExclamation);
      return E_FAIL;
    }
    dm.WriteLogLine(L"Renaming existing file from " + full + L" to " + moved);
    s.moved_file = moved;
  }
  s.created_file = full;
  return S_OK;
}

// The capture graph makes way for the encoding graph; the window shows the session starting.
HRESULT BuildSessionGraph(SessionStart& s) {
  DialogMain& dm = s.dm;
  s.windowed = !dm.m_bHeadless && dm.m_pWindow;
  dm.StopGraphNow();
  if (s.windowed) dm.m_pWindow->SessionStarting();
  const HRESULT hr = dm.BuildEncodingGraph();
  if (hr < 0 || hr == 1) {
    dm.ReportError(hr);
    s.BackToCapture(false);
    return hr < 0 ? hr : E_FAIL;
  }
  return S_OK;
}

// The controller's sinks on the multiplexer's pins, and the stream's metadata.
HRESULT AdviseSinksAndMetadata(SessionStart& s) {
  DialogMain& dm = s.dm;
  dm.AdviseSessionSinks();
  if (dm.m_pZktMuxFilter) dm.m_pZktMuxFilter->FindPin(L"stream", s.stream_pin.put());
  dm.SetMuxMetadata(s.stream_pin.get());
  return S_OK;
}

// A server not yet connected (an earlier session of the process may have left it so) is
// connected; a failure closes it again and is reported when the server refused or failed.
HRESULT ConnectOne(SessionStart& s, ServerConnection& conn, const std::wstring& url, const wchar_t* which,
                   const wchar_t* title) {
  DialogMain& dm = s.dm;
  if (conn.m_bConnected) return S_OK;
  std::wstring failure;
  const HRESULT hr = dm.ConnectServer(conn, s.stream_pin.get(), url, failure);
  if (FAILED(hr)) {
    dm.DisconnectServer(conn, true);
    conn.m_bConnected = false;
    if (hr == E_FAIL || hr == E_ACCESSDENIED)
      dm.ReportMessage(title,
                       L"Failure to connect to " + std::wstring(which) +
                           L" server. Please verify that your Server URL, application name is valid and your "
                           L"internet connection is working and retry.",
                       kIconExclamation);
  }
  return hr;
}

// The primary server, and the backup when there is one; the start fails when neither connects.
HRESULT ConnectServers(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.stream_to_server()) return S_OK;
  const bool have_backup = !s.backup_url.empty();
  const HRESULT primary = ConnectOne(s, dm.m_connPrimary, s.primary_url, L"primary", L"Problem with Primary Server");
  const HRESULT backup =
      have_backup ? ConnectOne(s, dm.m_connBackup, s.backup_url, L"backup", L"Problem with Backup Server") : S_OK;
  if (SUCCEEDED(primary) || (have_backup && SUCCEEDED(backup))) return S_OK;
  if (s.windowed) {
    dm.m_pWindow->KillSessionTimer(2);
    dm.EndConnectionWorker();
  }
  dm.UnadviseSessionSinks();
  s.BackToCapture(true);
  return E_FAIL;
}

// Publishing on each connected server; without a file, a session no server takes fails.
HRESULT PublishStreams(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (!dm.stream_to_server()) return S_OK;
  auto publish = [&](ServerConnection& conn, const std::wstring& url) {
    if (conn.GetState() != ServerConnection::kConnected) return false;
    conn.m_bConnected = true;
    std::wstring failure;
    if (SUCCEEDED(dm.PublishStream(conn, url, s.stream, failure))) return true;
    dm.WriteLogLine(std::wstring(conn.name()) + L" - Unable to stream. Network problem at server.");
    return false;
  };
  const bool primary_published = publish(dm.m_connPrimary, s.primary_url);
  const bool backup_published = !s.backup_url.empty() && publish(dm.m_connBackup, s.backup_url);
  if (dm.save_to_file() || primary_published || backup_published) return S_OK;
  s.BackToCapture(true);
  dm.UpdateStatus();
  dm.UnadviseSessionSinks();
  return E_FAIL;
}

HRESULT StartAutoAdjust(SessionStart& s) {
  s.dm.m_autoAdjust.Start();
  return S_OK;
}

// The encoding graph runs; a graph that fails to run undoes what the start set up.
HRESULT RunSessionGraph(SessionStart& s) {
  DialogMain& dm = s.dm;
  dm.m_iGraphKind = 2;
  const HRESULT hr = dm.RunGraph(true);
  if (hr >= 0) {
    // Still changing to running after the wait (a device slow to start): the session goes on,
    // and the log says so.
    if (hr == 1) dm.WriteLogLine(L"The encoding graph did not reach the running state.");
    return S_OK;
  }
  dm.StopGraphNow();
  dm.m_autoAdjust.Stop();
  for (ServerConnection* conn : {&dm.m_connPrimary, &dm.m_connBackup})
    if (conn->GetState() == ServerConnection::kPublishing) dm.UnpublishStream(*conn);
  dm.UnadviseSessionSinks();
  dm.ReportError(hr);
  dm.UpdateStatus();
  s.BackToCapture(true);
  return hr;
}

// The session runs: writing from the start (the stop test of the first tick must not find a
// file session that has nothing to do because its first sample is still on its way), and the
// window's one-second timer in place of the capture watchdog.
HRESULT MarkSessionRunning(SessionStart& s) {
  DialogMain& dm = s.dm;
  if (dm.save_to_file()) dm.m_bWritingFile = true;
  dm.m_bRunning = true;
  if (s.windowed) {
    dm.m_pWindow->KillSessionTimer(1);
    dm.m_pWindow->SetSessionTimer(2, 1000);
    dm.m_pWindow->SessionRunning();
  }
  dm.UpdateStatus();
  return S_OK;
}

// The steps of a start, in order; each decides for itself whether the session's settings
// concern it.
constexpr HRESULT (*kStartSteps[])(SessionStart&) = {
    RenewSessionStoppedEvent,
    CheckHeadlessProfile,
    RefuseWithoutDestination,
    SummariseAndCapture,
    SummariseWindowedSettings,
    CheckVideoSettings,
    CheckCropAndResize,
    CheckAudioDevice,
    CheckOutputFileName,
    CheckServers,
    PrepareOutputFolder,
    ReleaseLastSessionFile,
    RefuseUnsafeOutputFile,
    RotateExistingFile,
    BuildSessionGraph,
    AdviseSinksAndMetadata,
    ConnectServers,
    PublishStreams,
    StartAutoAdjust,
    RunSessionGraph,
    MarkSessionRunning,
};

}  // namespace

std::chrono::seconds DialogMain::NextRestartPause() {
  if (std::chrono::steady_clock::now() - m_sessionStartedAt >= kShortSession) {
    m_restartPause = std::chrono::seconds(0);
    return m_restartPause;
  }
  m_restartPause = m_restartPause.count() == 0 ? std::chrono::seconds(1)
                                               : std::min(m_restartPause * 2, kLongestRestartPause);
  WriteLogLine(L"The session ended within its first seconds. Starting again in " +
               std::to_wstring(m_restartPause.count()) + (m_restartPause.count() == 1 ? L" second." : L" seconds."));
  return m_restartPause;
}

HRESULT DialogMain::StartSession() {
  m_sessionStartedAt = std::chrono::steady_clock::now();
  SessionStart start(*this);
  const HRESULT hr = StartSessionSteps(start);
  if (FAILED(hr)) start.PutOutputFileBack();
  return hr;
}

HRESULT DialogMain::StartSessionSteps(SessionStart& start) {
  m_hrSessionFailure = S_OK;
  for (auto step : kStartSteps)
    if (const HRESULT hr = step(start); FAILED(hr)) return hr;
  return S_OK;
}

}  // namespace vtl::engine
