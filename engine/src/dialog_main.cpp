#include "engine/dialog_main.h"

#include <unistd.h>

#include <array>
#include <cwchar>
#include <fstream>
#include <ostream>

#include "engine/video_size.h"
#include "profile/config.h"
#include "profile/system.h"
#include "profile/profile_file.h"
#include "profile/xml.h"
#include "win/library.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

DialogMain* g_instance = nullptr;

constexpr wchar_t kInvalidMaxBufferSize[] =
    L"AutoAdjust: Invalid MaxBufferSize value specified in profile. MaxBufferSize value changed to default %d "
    L"Second.";

// The windowed program's H.264 level list, by position.
constexpr std::array<float, 16> kH264Levels{1.0f, 1.6f, 1.1f, 1.2f, 1.3f, 2.0f, 2.1f, 2.2f,
                                            3.0f, 3.1f, 3.2f, 4.0f, 4.1f, 4.2f, 5.0f, 5.1f};

std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"/\\");
  if (slash == std::wstring::npos) return {};
  std::wstring folder = path.substr(0, slash);
  while (!folder.empty() && (folder.back() == L'/' || folder.back() == L'\\')) folder.pop_back();
  return folder;
}

}  // namespace

DialogMain::DialogMain(LogSink* log, std::wostream* log_stream) : m_pLog(log), m_pLogStream(log_stream) {
  g_instance = this;
  if (m_pLog) vtl::win::Logger::Process().Add(m_pLog, LogSink::kLowest, LogSink::kHighest);
  if (m_pLogStream)
    vtl::win::Logger::Process().Add(&m_logText, vtl::win::LogLevel::kFileText, vtl::win::LogLevel::kFileText);
}

DialogMain::~DialogMain() {
  // The congestion controller polls the connections and the graph: it ends before them.
  m_autoAdjust.Stop();
  // The connection worker runs on this object: it is asked to end and joined before anything
  // it uses goes, and the session's sinks stop reaching it.
  EndConnectionWorker();
  ReleaseSessionSinks();
  if (m_hSessionStopped) CloseHandle(m_hSessionStopped);
  // The graph goes before the plug-ins: a timecode reader filter in it runs the plug-in's code.
  TeardownGraph();
  FreeModule(m_connPrimary.m_hAccessModule);
  FreeModule(m_connBackup.m_hAccessModule);
  FreeModule(m_hTimecodePlugin);
  // The session is over and the statistics block final: the last line goes to the log and its
  // echo only, not through a console its owner may already have taken down.
  m_pConsole = nullptr;
  if (m_bHeadless) {
    WriteLogLine(L"Closing Application.\n");
  } else if (!m_statistics.m_strStatus.empty()) {
    WriteLogFile(m_statistics.m_strStatus);
  }
  m_bLogOpen = false;
  if (m_pLogStream) vtl::win::Logger::Process().Remove(&m_logText);
  if (m_pLog) vtl::win::Logger::Process().Remove(m_pLog);
  if (g_instance == this) g_instance = nullptr;
}

DialogMain* DialogMain::GetInstance() { return g_instance; }

void DialogMain::FreeModule(HMODULE& module) {
  if (module) FreeLibrary(module);
  module = nullptr;
}

std::wstring DialogMain::GetProcessIdText() { return std::to_wstring(static_cast<int>(getpid())); }

// ---- reports and log ----

ReportContext DialogMain::report_context() {
  ReportContext ctx;
  ctx.log = m_pLog;
  ctx.presenter = CurrentMessagePresenter();
  ctx.h264_profile = h264_profile();
  ctx.h264_level = h264_level();
  return ctx;
}

void DialogMain::ReportError(HRESULT code) { engine::ReportError(report_context(), code); }

int DialogMain::ReportMessage(const std::wstring& title, const std::wstring& text, int style) {
  return engine::ReportMessage(report_context(), title, text, style);
}

void DialogMain::WriteLogLine(const std::wstring& text) {
  vtl::win::Log(vtl::win::LogLevel::kInfo, vtl::win::ToUtf8(text));
}

void DialogMain::WriteLogFile(const std::wstring& text) {
  vtl::win::Log(vtl::win::LogLevel::kDetail, vtl::win::ToUtf8(text));
}

void DialogMain::AroundStatusBlock(const std::function<void()>& print) {
  m_statistics.AroundLogLine(m_bHeadless ? m_pConsole : nullptr, print, [&] {
    return !m_bStopRequested && (m_connPrimary.m_bReconnecting || m_connBackup.m_bReconnecting);
  });
}

bool DialogMain::OpenSessionLog() {
  if (log_level() < 1) {
    CloseLogFile();
    return true;
  }
  return OpenLogFile();
}

bool DialogMain::OpenLogFile() {
  if (m_bLogOpen) return true;
  // A new log is named in the log page's folder; headless in the profile's, else My Videos.
  std::wstring folder = !m_bHeadless && m_pPageLog ? m_pPageLog->m_strLogFolder : m_strDefaultFolder;
  if (m_bHeadless && !m_profile.m_strLogDirectory.empty()) {
    folder = m_profile.m_strLogDirectory;
    m_strDefaultFolder = folder;
  }
  std::wstring note;
  if (m_pLog && !m_pLog->OpenLogFile(folder, log_level(), note)) {
    if (!note.empty()) WriteLogLine(note);  // why the file could not be made (a symbolic link, ...)
    return false;
  }
  if (!note.empty()) {
    // Headless the settings summary prints it with the other warnings at session start.
    if (m_bHeadless) {
      m_profile.AddWarningString(note);
    } else {
      WriteLogLine(note);
    }
  }
  m_bLogOpen = (m_pLog && m_pLog->IsLogFileOpen()) || (m_pLogStream && m_pLogStream->good());
  return m_bLogOpen;
}

void DialogMain::CloseLogFile() {
  if (m_pLog) m_pLog->CloseLogFile();
  m_bLogOpen = false;
}

// ---- start-up ----

HRESULT DialogMain::InitWindowed(SessionWindow* window, std::wstring& warnings) {
  m_pWindow = window;
  const HRESULT hr = ReadStartupProfile(warnings, false);
  m_bHeadless = false;
  // The settings page reads the profile again and reports its own warnings; the console
  // reader's would be shown again, stale, in every session's summary.
  m_profile.m_strWarnings.clear();
  // The windowed program keeps these beside the profile (its dialogs edit them).
  m_guiReconnect = m_profile.m_bReconnect;
  m_guiReconnectAttempts = m_profile.m_iReconnectAttempts;
  m_guiReconnectInterval = m_profile.m_iReconnectInterval;
  m_iCrossbarVideoGui = m_profile.m_iCrossbarVideo;
  m_iCrossbarAudioGui = m_profile.m_iCrossbarAudio;
  return hr;
}

HRESULT DialogMain::InitHeadless(std::wstring& warnings) { return ReadStartupProfile(warnings); }

HRESULT DialogMain::ReadStartupProfile(std::wstring& warnings, bool report_log) {
  m_bHeadless = true;
  m_bVideoFormatApplied = false;
  m_pPageSettings = nullptr;
  m_pPageLog = nullptr;

  wchar_t folder[MAX_PATH] = {};
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_MYVIDEO | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder)))
    m_szMyVideos = folder;
  m_strDefaultFolder = m_szMyVideos;

  const std::wstring path = GetStartupProfilePath();
  // Read whole and within bounds: a folder, a FIFO, a device or a huge file is refused here.
  std::string bytes;
  int system_error = 0;
  const vtl::ProfileFileStatus status = vtl::ReadProfileFile(path, bytes, &system_error);
  if (status != vtl::ProfileFileStatus::kOk) {
    m_profile.m_iLogLevel = 1;
    if (!OpenSessionLog() && report_log) ReportError(kErrLogFile);
    warnings = vtl::ProfileFileErrorText(status, path, system_error);
    return E_FAIL;
  }

  HRESULT hr;
  {
    vtl::ByteSource source(bytes);
    vtl::XmlIStream in(&source);
    hr = m_profile.Read(in, warnings);
  }
  if (!OpenSessionLog() && report_log) ReportError(kErrLogFile);
  m_szAppFolder = vtl::win::ProgramFolder();
  if (FAILED(hr)) {
    m_profile.Reset();
    return hr;
  }
  // The windowed program's page reads the auto-adjust settings, the configuration file's among
  // them, when it opens this profile, and gives their warnings in its own order: read here,
  // the file would switch the controller on before the page and its warnings would be lost.
  if (report_log) {
    vtl::ByteSource source(bytes);
    vtl::XmlIStream in(&source);
    ReadAutoAdjustSection(in, warnings);
  }
  return hr;
}

void DialogMain::ReadAutoAdjustSection(std::wistream& in, std::wstring& warnings) {
  XmlDocument doc;
  read_xml_document(in, doc);
  const XmlElement* encode = doc.root().find_child(L"encode");
  if (!encode) return;
  const XmlElement* video = encode->find_child(L"video");
  if (!video) return;

  const XmlElement* autoadjust = video->find_child(L"autoadjust");
  if (autoadjust && autoadjust->find_child(L"dropframe")) {
    int limit = 0;
    if (const XmlElement* max = autoadjust->find_child(L"maxbuffersize")) {
      limit = vtl::text_to_int(max->text()).value;
      if (limit < 1 || limit > 5) {
        limit = 1;
        // Appended, so the profile reader's warnings before it are kept.
        wchar_t text[256];
        std::swprintf(text, std::size(text), kInvalidMaxBufferSize, 1);
        warnings += text;
      }
    }
    m_autoAdjust.SetEnabled(true);
    m_autoAdjust.SetDropFrameOnly();
    m_autoAdjust.SetMaxBufferSize(limit);
  }
  if (!m_autoAdjust.IsEnabled() && !m_autoAdjust.IsDropFrameOnly()) {
    std::wstring config_warnings;
    m_autoAdjust.ReadConfig(config_warnings);
    if (!config_warnings.empty()) warnings += config_warnings;
  }
}

std::wstring DialogMain::GetStartupProfilePath() {
  std::wstring path = m_strProfilePath;
  if (path.empty()) {
    startup_profile_path(path, true);
    m_strProfileFolder = FolderOf(path);
  }
  return path;
}

bool DialogMain::GetSessionId(std::wstring& id) const { return m_bHeadless && SessionIdentifier(id); }

bool DialogMain::SessionIdentifier(std::wstring& id) const {
  if (m_profile.m_bStreamToServer) {
    if (m_profile.m_strServerUrl.empty() || m_profile.m_strStreamName.empty()) return false;
    id = m_profile.m_strServerUrl + L"+" + m_profile.m_strStreamName;
    return true;
  }
  if (m_profile.m_bSaveToFile) {
    if (m_profile.m_strFilePath.empty()) return false;
    id = vtl::win::FullPath(m_profile.m_strFilePath, m_szMyVideos);
    return true;
  }
  return false;
}

// ---- accessors ----

std::wstring DialogMain::preset_name() const { return m_profile.m_strName; }

VideoSize DialogMain::video_size() const {
  VideoSize s;
  m_profile.GetFrameSize(s.width, s.height);
  return s;
}

VideoSize DialogMain::output_video_size() const {
  // The size the encoder receives: the crop step evens its margins before cropping.
  const VideoSize capture = video_size();
  const CropValues c = crop_values();
  const VideoSize resize = resize_size();
  FrameSize s = EncodedVideoSize({capture.width, capture.height}, crop_enabled(), {c.left, c.top, c.right, c.bottom},
                                 resize_enabled(), {resize.width, resize.height});
  return {s.width, s.height};
}

CropValues DialogMain::crop_values() const {
  return {m_profile.m_iCropLeft, m_profile.m_iCropTop, m_profile.m_iCropRight, m_profile.m_iCropBottom};
}
int DialogMain::crop_right() const { return m_profile.m_iCropRight; }
int DialogMain::crop_bottom() const { return m_profile.m_iCropBottom; }
bool DialogMain::video_enabled() const { return m_profile.m_bEncodeVideo; }
bool DialogMain::audio_enabled() const { return m_profile.m_bEncodeAudio; }

int DialogMain::audio_codec() const {
  const int v = m_profile.m_iAudioFormat;
  return v >= 0 && v <= 3 ? v : 0;
}

int DialogMain::video_codec() const {
  const int v = m_profile.m_iVideoFormat;
  return v >= 0 && v <= 1 ? v : 0;
}

int DialogMain::audio_channels() const {
  const int v = m_profile.m_iChannels;
  return v >= 1 && v <= 3 ? v : 1;
}

int DialogMain::audio_input_volume() const { return m_profile.m_iInputVolume; }
int DialogMain::audio_samplerate() const { return m_profile.GetSampleRate(); }
int DialogMain::audio_datarate() const { return m_profile.m_iAudioDataRate; }
bool DialogMain::save_to_file() const { return m_profile.m_bSaveToFile; }
bool DialogMain::stream_to_server() const { return m_profile.m_bStreamToServer; }
std::wstring DialogMain::server_url() const { return m_profile.m_strServerUrl; }
std::wstring DialogMain::backup_server_url() const { return m_profile.m_strBackupUrl; }
std::wstring DialogMain::stream_name() const { return m_profile.m_strStreamName; }
bool DialogMain::reconnect_enabled() const { return m_bHeadless ? m_profile.m_bReconnect : m_guiReconnect; }
int DialogMain::reconnect_attempts() const {
  return m_bHeadless ? m_profile.m_iReconnectAttempts : m_guiReconnectAttempts;
}
int DialogMain::reconnect_interval() const {
  return m_bHeadless ? m_profile.m_iReconnectInterval : m_guiReconnectInterval;
}
std::wstring DialogMain::video_device_name() const { return m_profile.m_strDeviceVideo; }
std::wstring DialogMain::audio_device_name() const { return m_profile.m_strDeviceAudio; }
bool DialogMain::deinterlace_enabled() const { return m_profile.m_bDeinterlace; }
bool DialogMain::crop_enabled() const { return m_profile.m_bCrop; }
bool DialogMain::resize_enabled() const { return m_profile.m_bResize; }
VideoSize DialogMain::resize_size() const { return {m_profile.m_iResizeWidth, m_profile.m_iResizeHeight}; }
int DialogMain::video_datarate() const { return m_profile.m_iVideoDataRate; }
double DialogMain::video_framerate() const { return m_profile.m_dFrameRate; }
int DialogMain::video_crossbar_input() const { return m_bHeadless ? m_profile.m_iCrossbarVideo : m_iCrossbarVideoGui; }
int DialogMain::audio_crossbar_input() const { return m_bHeadless ? m_profile.m_iCrossbarAudio : m_iCrossbarAudioGui; }
std::wstring DialogMain::output_file() const { return m_profile.m_strFilePath; }
int DialogMain::log_level() const {
  if (m_bHeadless) return m_profile.m_iLogLevel;
  return m_pPageLog ? m_pPageLog->m_bSaveLog : 1;
}

void DialogMain::LogLevelChanged() {
  if (m_pLog) m_pLog->SetLogLevel(log_level());
}

int DialogMain::vp6_keyframe_frequency() const {
  return m_bHeadless ? m_profile.m_vp6Options.keyframe() : m_guiVp6Keyframe;
}
int DialogMain::vp6_quality() const { return m_bHeadless ? m_profile.m_vp6Options.quality() : m_guiVp6Quality; }
int DialogMain::vp6_noise_reduction() const {
  return m_bHeadless ? m_profile.m_vp6Options.noise_reduction() : m_guiVp6NoiseReduction;
}
int DialogMain::vp6_datarate_window() const {
  return m_bHeadless ? m_profile.m_vp6Options.datarate_window() : m_guiVp6DataRateWindow;
}
int DialogMain::vp6_cpu_usage() const { return m_bHeadless ? m_profile.m_vp6Options.cpu_usage() : m_guiVp6CpuUsage; }

int DialogMain::h264_profile() const {
  if (m_bHeadless) return m_profile.m_h264Settings.profile();
  return m_guiH264Profile == 0 ? 66 : m_guiH264Profile == 1 ? 77 : 78;
}

float DialogMain::h264_level() const {
  if (m_bHeadless) return m_profile.m_h264Settings.level();
  // A position outside the list is no usable level.
  return m_guiH264Level >= 0 && m_guiH264Level < static_cast<int>(kH264Levels.size()) ? kH264Levels[m_guiH264Level]
                                                                                      : -1.0f;
}

bool DialogMain::timecode_enabled() const { return m_profile.m_bTimecode; }
bool DialogMain::timecode_burn() const { return m_profile.m_bBurnTimecode; }
int DialogMain::timecode_line() const { return m_bHeadless ? m_profile.m_iVerticalLineNo : m_guiTimecodeLine; }
int DialogMain::timecode_frame_rate() const {
  return m_bHeadless ? m_profile.m_iTimecodeFrameRate : m_guiTimecodeFrameRate;
}
int64_t DialogMain::restart_interval() const { return m_profile.m_restartSeconds; }

}  // namespace vtl::engine
