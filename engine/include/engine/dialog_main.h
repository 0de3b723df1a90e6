// The encoding controller: one object owning everything a session needs (the profile, the
// filter graph, the multiplexer kept across sessions, the congestion controller, the session
// log). Headless (console) every setting comes from the profile and every message goes to the
// session log; windowed the settings come from the settings page. The windowed side of the
// accessors answers here as a controller without a settings page: profile values, or the
// controller's own advanced-settings members where the windowed program keeps them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dshow/dshow.h"
#include "engine/auto_adjust.h"
#include "engine/errors.h"
#include "engine/failed_calls.h"
#include "engine/graph_builder.h"
#include "engine/log_page_choices.h"
#include "engine/log_sink.h"
#include "engine/preview_host.h"
#include "engine/preview_windows.h"
#include "engine/timecode_queue.h"
#include "engine/server_connection.h"
#include "engine/session_host.h"
#include "engine/session_sinks.h"
#include "engine/session_window.h"
#include "engine/statistics_report.h"
#include "engine/stream_metadata.h"
#include "filterkit/interfaces.h"
#include "profile/encoding_profile.h"
#include "win/com.h"
#include "win/log.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/types.h"
#include "zktmux/vtl_access.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {

struct VideoSize {
  int width = 0, height = 0;
  bool operator==(const VideoSize&) const = default;
};

struct CropValues {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const CropValues&) const = default;
};

inline constexpr wchar_t kProfileNotFoundWarning[] = L"The application cannot find the specified profile.";

struct SessionStart;  // one session start's own state (session_start.cpp)

class DialogMain {
 public:
  // `log` receives the session-log lines; `log_stream` is the session log file's stream (the
  // graph dump goes there). Both belong to the creator and must outlive the controller.
  DialogMain(LogSink* log, std::wostream* log_stream);
  ~DialogMain();
  DialogMain(const DialogMain&) = delete;
  DialogMain& operator=(const DialogMain&) = delete;

  // The process's controller, or null before construction and after destruction.
  static DialogMain* GetInstance();

  // Headless start-up: reads the start-up profile into m_profile (its warnings or error text
  // into `warnings`) and the profile's auto-adjust section. The read's HRESULT, or E_FAIL when
  // the profile cannot be opened.
  HRESULT InitHeadless(std::wstring& warnings);
  // Windowed start-up: the same profile read, with the session's state shown in `window`
  // (which outlives every session) and the application events posted to it. Until the
  // settings page holds them, the settings are the start-up profile's.
  HRESULT InitWindowed(SessionWindow* window, std::wstring& warnings);
  // The auto-adjust section below "encode"/"video" of a profile document.
  void ReadAutoAdjustSection(std::wistream& in, std::wstring& warnings);
  // The start-up profile into m_profile, the session log opened (in the headless mode: the
  // profile's log settings apply).
  // `report_log` (headless): an unopened session log is reported and the auto-adjust section read;
  // the window opens the log again as its page shows it and reports it there, once.
  HRESULT ReadStartupProfile(std::wstring& warnings, bool report_log = true);
  std::wstring GetStartupProfilePath();
  // Publishing: primary URL + "+" + stream name; else file output: the file's full path taken
  // relative to My Videos. False when there is none. Built from the settings on each call.
  bool GetSessionId(std::wstring& id) const;
  // The identifier's rule on the current settings, in either mode.
  bool SessionIdentifier(std::wstring& id) const;
  static std::wstring GetProcessIdText();
  static void FreeModule(HMODULE& module);

  void SetProfilePath(const std::wstring& path) { m_strProfilePath = path; }
  void SetPrimaryAuthentication(const std::wstring& text) { m_strPrimaryAuth = text; }
  void SetBackupAuthentication(const std::wstring& text) { m_strBackupAuth = text; }
  // The console's /l and /t; a log element or restart interval in the profile replaces them.
  void SetLogLevel(int level) { m_profile.m_iLogLevel = level; }
  void SetRestartInterval(int days, int hours, int minutes) {
    m_profile.m_iRestartDays = days;
    m_profile.m_iRestartHours = hours;
    m_profile.m_iRestartMinutes = minutes;
    m_profile.m_restartSeconds = int64_t{days} * 86400 + int64_t{hours} * 3600 + int64_t{minutes} * 60;
  }
  // The console's /error: the session start is refused with the stored launch key.
  void SetLaunchKeyChanged(const std::wstring& key) {
    m_bLaunchKeyChanged = true;
    m_strLaunchKey = key;
  }

  // Reports (the error table's texts) and log lines.
  ReportContext report_context();
  void ReportError(HRESULT code);
  int ReportMessage(const std::wstring& title, const std::wstring& text, int style);
  // A session-log line and a line for the log file only, through the process logger.
  void WriteLogLine(const std::wstring& text);
  void WriteLogFile(const std::wstring& text);
  // The console program's lines (its own notices) as session-log lines.
  void LogMessage(const std::wstring& text) { WriteLogLine(text); }
  // Headless, the echo of a log line on the console (`print`) goes where the statistics block
  // stood; the block comes back with the next update, or at once while a server connection
  // waits to be re-established.
  void AroundStatusBlock(const std::function<void()>& print);
  // The settings summary as log lines: the profile's warnings (when there are any), then the
  // video, audio, server and file blocks of what the session runs with.
  void LogSessionSettings();
  std::wstring SessionSettingsText() const;
  // Opens the session log (closes it when the log level is below 1); false when there is no
  // usable log stream.
  bool OpenSessionLog();
  bool OpenLogFile();
  void CloseLogFile();

  // ---- graph run, stop and teardown ----
  // 0 running; 1 not running after a 5000 ms wait; else the failure of Run or of the query.
  // With `dump`, a log level above 0 and an open session log, the profile and the graph dump
  // go to the session log first.
  HRESULT RunGraph(bool dump);
  HRESULT StopGraph();
  HRESULT StopGraphNow();
  // Ends the capture sources' streams while the graph runs and waits (a few seconds at most)
  // until the multiplexer has taken each connected input's end: the encoders' last frames
  // reach the file and the servers before the graph stops.
  void EndCaptureStreams();
  HRESULT RunGraphAndWait();
  // Stops the graph and removes every filter; the multiplexer object is kept. Always 0.
  HRESULT TeardownGraph();
  // "Video Tee" and "SOURCE" with everything downstream of them. Always 0.
  HRESULT RemoveVideoPreviewChain();
  // "AUDIO SOURCE" with everything downstream of it. Always 0.
  HRESULT RemoveAudioSource();

  // ---- graphs (each hands the call to the graph builder, m_graphs, engine/graph_builder.h) ----
  // ---- capture graph ----
  // A fresh graph with the capture sources and previews, run. 0, -106 when the capture graph
  // builder fails, or the run's failure; a failing section is reported (with `report`), its
  // filters removed, and the build goes on.
  HRESULT BuildCaptureGraph(bool report) {
    m_bTimecodeReaderAttached = false;
    m_bTimecodeBurnSupported = false;
    return m_graphs.BuildCaptureGraph(report);
  }
  // The timecode reader behind the source, when a plug-in attaches one: S_OK with the reader's
  // filter standing behind the source, else E_FAIL (and the build goes on without timecode).
  HRESULT LoadTimecodePlugin(IBaseFilter* source, ComPtr<IBaseFilter>& reader);
  // Frees the loaded plug-in, after taking out of the graph a reader filter it left there.
  void UnloadTimecodePlugin();
  // A frame's timecode from the reader's callback, into m_timecodeQueue.
  void PushTimecode(int64_t time, const char* text);

  // ---- encoding graph ----
  // The session's graph on top of the capture graph; 0 when ready to run, else the failing
  // step's code (or a value passed on from the capture format or the video chain).
  HRESULT BuildEncodingGraph() { return m_graphs.BuildEncodingGraph(); }
  // The multiplexer writes the file itself (ZKM): H.264 video, or AAC audio without video.
  bool IsZkmOutput() const;
  void RecoverUnfinishedFiles();
  double video_queue_limit() const;
  double audio_queue_limit() const;
  // The output rate of "Audio Resample" at the session's channel count.
  HRESULT Resample(int rate) { return m_graphs.Resample(rate); }
  // The encoders' parameters from the session's settings; stores the encoded size.
  HRESULT ChangeVideoSettings() { return m_graphs.ChangeVideoSettings(VideoEncoderSettingsOf(*this)); }
  // The MP3 encoder's output format at the session's audio bit rate.
  HRESULT AudioBitRate(ICaptureGraphBuilder2* builder) {
    return m_graphs.AudioBitRate(builder, AudioEncoderSettingsOf(*this));
  }
  // 16x16 macroblocks of a frame, partial ones counted.
  static int MacroblockCount(int width, int height);
  // S_OK when 0 < kbps <= the level's maximum for the profile (66 or 77); else E_FAIL.
  static HRESULT CheckH264BitRate(int profile, float level, int kbps);
  // S_OK when the level is listed and the frame has at most its macroblocks; else E_FAIL.
  static HRESULT CheckH264FrameSize(float level, int width, int height);
  // The windowed start's checks of the video bit rate (a whole number, within what VP6 or the
  // H.264 profile and level allow) and of the H.264 frame rate at the output size; each
  // refusal is reported. S_OK or E_FAIL.
  HRESULT CheckWindowedVideoSettings();
  // The AAC encoder's parameters and the multiplexer's AudioSpecificConfig; the first failure.
  HRESULT ChangeAACSettings(ICaptureGraphBuilder2* builder) {
    return m_graphs.ChangeAACSettings(builder, AudioEncoderSettingsOf(*this));
  }
  int AacBitrateIndex() const;
  // After a live H.264 bit-rate change: the compressor's new decoder configuration goes to the
  // multiplexer and again to every publishing server. Silent when anything is missing.
  void ApplyH264Settings();
  // The multiplexer's time-code question (its TimecodeCallback): the controller's timecode
  // queue answers; `text` receives at most kTimecodeTextSize bytes.
  static bool LookupTimecode(int64_t time, char* text);

  // ---- capture formats ----
  // The session's size and rate on "SOURCE" in the first pixel format the device takes (or its
  // own format adapted); -118, -126 or -128 on failure. Sets m_bConvertToYV12.
  HRESULT SetVideoCaptureFormat() { return m_graphs.SetVideoCaptureFormat(); }
  // One pixel format at a size and rate; E_FAIL (and the previous format back) when the device
  // reports another subtype or size.
  HRESULT SetVideoCaptureSubtype(const GUID& subtype, int width, int height, double rate) {
    return m_graphs.SetVideoCaptureSubtype(subtype, width, height, rate);
  }
  // The DV decoder's display resolution by the capture width; 0 or -104.
  HRESULT ChangeDVSize() { return m_graphs.ChangeDVSize(); }
  // The session's PCM format and a half-second buffer on the audio source; 0 or -119.
  HRESULT SetAudioCaptureFormat(IBaseFilter* source, int bits) { return m_graphs.SetAudioCaptureFormat(source, bits); }
  // "SOURCE" when one device gives video and audio, else "AUDIO SOURCE".
  HRESULT FindAudioSource(IBaseFilter** out) { return m_graphs.FindAudioSource(out); }
  // S_OK when an enabled mixer input took the level, S_FALSE when none, E_FAIL without source.
  HRESULT SetAudioInputLevel(int percent) { return m_graphs.SetAudioInputLevel(percent); }
  // The first enabled mixer input's level in percent (rounded); S_OK, or S_FALSE (and
  // `percent` unchanged) when there is no source or no enabled input.
  HRESULT GetAudioInputLevel(int* percent) { return m_graphs.GetAudioInputLevel(percent); }
  // Of `rates`, those the source cannot capture at the session's channel count and `bits`, in
  // order; 0, or -119 when the source's format interface cannot be read.
  HRESULT UnsupportedSampleRates(IBaseFilter* source, int bits, const std::vector<int>& rates,
                                 std::vector<int>& unsupported) {
    return m_graphs.UnsupportedSampleRates(source, bits, rates, unsupported);
  }
  // Thins the settings page's sample-rate list to what the source can capture; without a
  // settings page there is no list, and only the source's format interface is checked.
  HRESULT RemoveUnsupportedSampleRates(IBaseFilter* source, int bits) {
    return m_graphs.RemoveUnsupportedSampleRates(source, bits);
  }
  // A fresh graph with only the video source and the input preview (null renderer headless).
  HRESULT BuildVideoFormatGraph() { return m_graphs.BuildVideoFormatGraph(); }

  // ---- preview windows, crop overlay and audio mute (windowed; the console has no panel) ----
  // Each hands the call to the preview windows (m_previews, engine/preview_windows.h).
  void RefreshPreviewLayout();
  HRESULT SetupPreviewRenderers();
  HRESULT RenderInputPreview();
  HRESULT RenderOutputPreview();
  HRESULT RenderAudioPreview();
  HRESULT UpdateCropOverlay();
  void SetCropRectangle(int left, int top, int right, int bottom);
  void UpdateCropEdits();
  HRESULT MuteAudioInput(bool mute, bool report);

  // True when `hr` failed, after writing "Failed with error %x:" and the call's text to the
  // log file.
  bool CheckFailed(HRESULT hr, const std::wstring& expression);
  bool CheckFailed(HRESULT hr, FailedCall call) { return CheckFailed(hr, FailedCallExpression(call)); }

  // ---- setting accessors (callable in both modes at any time) ----
  std::wstring preset_name() const;
  VideoSize video_size() const;
  VideoSize output_video_size() const;
  CropValues crop_values() const;
  int crop_right() const;
  int crop_bottom() const;
  bool video_enabled() const;
  bool audio_enabled() const;
  int audio_codec() const;
  int video_codec() const;
  int audio_channels() const;
  int audio_input_volume() const;
  int audio_samplerate() const;
  int audio_datarate() const;
  bool save_to_file() const;
  bool stream_to_server() const;
  std::wstring server_url() const;
  std::wstring backup_server_url() const;
  std::wstring stream_name() const;
  bool reconnect_enabled() const;
  int reconnect_attempts() const;
  int reconnect_interval() const;
  std::wstring video_device_name() const;
  std::wstring audio_device_name() const;
  bool deinterlace_enabled() const;
  bool crop_enabled() const;
  bool resize_enabled() const;
  VideoSize resize_size() const;
  int video_datarate() const;
  double video_framerate() const;
  int video_crossbar_input() const;
  int audio_crossbar_input() const;
  std::wstring output_file() const;
  // Headless the profile's; windowed the log page's save switch (1 without a log page).
  int log_level() const;
  // The open session log takes the log level now (the log page's switch changed).
  void LogLevelChanged();
  int vp6_keyframe_frequency() const;
  int vp6_quality() const;
  int vp6_noise_reduction() const;
  int vp6_datarate_window() const;
  int vp6_cpu_usage() const;
  int h264_profile() const;
  float h264_level() const;
  bool timecode_enabled() const;
  bool timecode_burn() const;
  int timecode_line() const;
  int timecode_frame_rate() const;
  int64_t restart_interval() const;

  // ---- members (public: the session, graph and front-end steps reach them directly) ----
  bool m_bLaunchKeyChanged = false;
  std::wstring m_strLaunchKey;
  void* m_pPageSettings = nullptr;  // the settings page; null headless
  // The log page, whose choices the controller reads; null headless and while the main window
  // has no pages.
  const LogPageChoices* m_pPageLog = nullptr;
  // The preview windows; their panel (null headless) under the controller's name, which the
  // panel sets.
  PreviewWindows m_previews{this};
  PreviewHost*& m_pPreviewHost = m_previews.m_pHost;
  std::wstring m_strDefaultFolder;
  bool m_bHeadless = false;
  SessionWindow* m_pWindow = nullptr;         // the main window; null headless
  std::atomic<bool> m_bStopRequested{false};  // written by other threads (restart thread, sinks)
  std::atomic<bool> m_bRestartPending{false};
  // The pace of restarts after capture problems: when the last session started, the pause before
  // the next start (doubling while sessions keep failing at once) and, windowed, when it is due.
  std::chrono::steady_clock::time_point m_sessionStartedAt{}, m_restartDue{};
  std::chrono::seconds m_restartPause{0};
  EncodingProfile m_profile;
  std::wstring m_strProfilePath;
  std::wstring m_strPrimaryAuth, m_strBackupAuth;
  ComPtr<IGraphBuilder> m_pGraphBuilder;
  ComPtr<ICaptureGraphBuilder2> m_pCaptureGraphBuilder;
  ComPtr<IZktMuxStatistics> m_pMuxStatistics;
  ComPtr<IBaseFilter> m_pZktMuxFilter;
  ComPtr<ICrop> m_pCrop;
  VtlConnectionContainer m_connectionContainer;
  // Graph building (engine/graph_builder.h), through the controller's answers; what a build
  // decides under the controller's names, for the session steps and the front ends.
  DialogMainGraphHost m_graphHost{this};
  GraphBuilder m_graphs{&m_graphHost};
  bool& m_bVideoFormatApplied = m_graphs.m_bVideoFormatApplied;
  int& m_iGraphKind = m_graphs.m_iGraphKind;  // 0 no graph, 1 capture graph, 2 encoding graph
  bool& m_bDvVideoDevice = m_graphs.m_bDvVideoDevice;
  bool& m_bConvertToYV12 = m_graphs.m_bConvertToYV12;
  int& m_iEncodedWidth = m_graphs.m_iEncodedWidth;
  int& m_iEncodedHeight = m_graphs.m_iEncodedHeight;
  double& m_ActualFrameRate = m_graphs.m_ActualFrameRate;
  int m_iCrossbarVideoGui = 0, m_iCrossbarAudioGui = 0;
  std::wstring m_szAppFolder;
  std::wstring m_strProfileFolder;
  std::wstring m_szMyVideos;
  std::wstring m_strOutputFolder;
  std::atomic<bool> m_bDiskFull{false};  // read by the session sink on the multiplexer's thread
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bWritingFile{false};
  // A failure that ends the session (its file could not be written, a device was lost, no output
  // is left; set also on the connection worker): StartEncoding answers it.
  std::atomic<HRESULT> m_hrSessionFailure{S_OK};
  int m_guiVp6Keyframe = 4, m_guiH264Profile = 0, m_guiH264Level = 9, m_guiVp6Quality = 2, m_guiVp6NoiseReduction = 0,
      m_guiVp6DataRateWindow = 2, m_guiVp6CpuUsage = 3;
  // The session log: one of the process logger's sinks while the controller lives, so the
  // lines of the devices and filters (a gap in the capture, a lost device) reach it as the
  // controller's own do.
  LogSink* m_pLog = nullptr;
  // A stream of the front end's for the log file's text (the graph dump), or null; a sink of
  // the logger's file-text level while the controller lives.
  std::wostream* m_pLogStream = nullptr;
  vtl::win::LogFunction m_logText{
      [this](vtl::win::LogLevel, std::string_view text) { *m_pLogStream << vtl::win::FromUtf8(text) << std::flush; }};
  bool m_bLogOpen = false;
  bool m_guiRestart = false;
  int m_guiRestartDays = 0, m_guiRestartHours = 0, m_guiRestartMinutes = 0;
  bool m_guiReconnect = false;
  int m_guiReconnectAttempts = 0, m_guiReconnectInterval = 0;
  int m_guiTimecodeLine = 16, m_guiTimecodeFrameRate = 15, m_guiTimecodeRow = 0, m_guiTimecodeColumn = 0;
  bool m_bTimecodeReaderAttached = false, m_bTimecodeBurnSupported = false;
  HMODULE m_hTimecodePlugin = nullptr;
  TimecodeQueue m_timecodeQueue;

  // ---- session: start, run loop and stop, events, server connections, statistics ----
  // Headless: runs sessions until one ends without a pending restart (a restart after a
  // capture problem starts the next session in this loop, never nested); windowed: starts one
  // session. S_OK when a session ran; a refusal or failure code otherwise (reported here).
  HRESULT StartEncoding();
  // One session's start (the checks, the graph, the servers, the run); S_OK when it runs. A
  // start that fails removes the output file it created and puts back the one it moved aside.
  HRESULT StartSession();
  // The start's steps in order over the start's own state; the first that fails ends them.
  HRESULT StartSessionSteps(SessionStart& start);
  // The pause before a restart after a capture problem (0 after a session that ran a while);
  // logged when there is one.
  std::chrono::seconds NextRestartPause();
  // Windowed: the pending restart starts now; a refused one leaves the window stopped.
  void RestartWindowedSession();
  // Windowed: the window back in its stopped state, on the capture graph and its previews.
  void EndWindowedSession();
  std::wstring OutputFileExtension() const;
  // The headless one-second loop of one session; it ends with the session stopped. 0.
  HRESULT RunHeadlessLoop();
  void OnTimer(int timer);
  // The windowed capture watchdog: a removed device stops the session, a returned one
  // rebuilds the capture graph. Nothing headless or without a graph.
  void CheckCapture();
  // Free space below 64 million bytes: file output stops (and, without publishing, the session).
  void StopFileOutputForDiskFull();
  // The multiplexer could not write the output file (its graph event): file output has ended;
  // without publishing the session stops and fails with `hr`.
  void OnFileOutputFailed(HRESULT hr);
  void StopEncoding();
  // From any thread: the main loop stops the running session at once (every stop goes
  // through the loop, so the stop sequence runs once and on the main thread).
  void RequestStop();
  // From any thread, for a stop asked for from outside the session (the operator's stop signal,
  // RequestStopAndWait): RequestStop, and a restart after a capture problem that has not begun
  // is called off, so that the stop ends the session. (A request in the table of running
  // sessions calls it off in StopEncoding, which removes the session's entry.)
  void RequestStopFromOutside();
  // Asks the headless session to stop and waits until StartEncoding has returned, at most
  // timeout_ms; true when it has (or no session was running).
  bool RequestStopAndWait(DWORD timeout_ms = INFINITE);
  void RegisterSession();
  void UnregisterSession();
  bool IsStopRequested();
  bool HasVideoSource();
  // Connects the session's sinks on the multiplexer, or removes them again.
  HRESULT AdviseSessionSinks();
  void UnadviseSessionSinks();
  void ReleaseSessionSinks();
  // The metadata object of the session, to the multiplexer and to one server.
  MetadataSettings metadata_settings() const;
  void SetMuxMetadata(IUnknown* mux_pin);
  int SendOnMetaData(ServerConnection& conn);

  // Application events: headless the handler runs at once on the raising thread.
  enum AppEvent {
    WM_CONNECTION_CLOSED = 0,
    WM_LOG_LINE = 1,
    WM_PUBLISH_STARTED = 2,
    WM_ENCODING_STARTED = 3,
    WM_SESSION_STOPPED = 4,
    WM_CAPTURE_ERROR = 5,
    WM_BAD_STREAM_NAME = 6,
    WM_CONNECTION_REJECTED = 7,
    WM_STOP_ENCODING = 8,
  };
  void PostEvent(int event, uintptr_t wparam, intptr_t lparam);
  // Runs the handler of an event; windowed, the window calls it for each posted event.
  void DispatchEvent(int event, uintptr_t wparam);
  int OnConnectionClosed(DWORD key);
  int OnPublishStarted();
  int OnEncodingStarted();
  int OnSessionStopped();
  int OnCaptureError();
  int OnBadStreamName();
  int OnConnectionRejected(DWORD key);
  int OnStopEncoding();
  // A status sink heard that the server ended publishing on its own.
  void MarkPublishAborted(DWORD key);

  // Server connections (never called with m_csConnections held: they wait for the server).
  // The connection the multiplexer's key names; null for 0 or a key no connection holds.
  ServerConnection* ConnectionByKey(DWORD key);
  const ServerConnection* ConnectionByKey(DWORD key) const;
  // Some server publishes or waits for reconnection (or, with `count_rejected`, is rejected
  // and not yet handled), or the file is written: the session has something left to do.
  bool SomethingLeft(bool count_rejected) const;
  // Nothing is left (SomethingLeft answered false, under m_csConnections): a running session
  // whose stop nobody had asked for yet has lost every output it was started for and fails.
  // Whichever thread sees it first says so: the worker that gave the last server up, or the
  // main loop's tick that stops the session, which may run between the two.
  void FailWhenNothingLeft();
  std::wstring GetConnectionName(DWORD key) const;
  // The server whose last closed connection had `key` ("Primary", "Backup"); empty when none.
  // Statuses of a connection closed for a new try keep coming for a moment after the close.
  std::wstring ClosedConnectionName(DWORD key) const;
  bool IsReconnecting(DWORD key) const;
  void SetReconnecting(DWORD key, bool flag);
  bool IsPrimaryUrl(const std::wstring& url) const;
  HRESULT ConnectServer(ServerConnection& conn, IUnknown* stream_pin, const std::wstring& url, std::wstring& failure);
  HRESULT Connect(ServerConnection& conn, const std::wstring& url, std::wstring& failure);
  HRESULT PublishStream(ServerConnection& conn, const std::wstring& url, const std::wstring& stream,
                        std::wstring& failure);
  void SendReleaseStream(ServerConnection& conn, const std::wstring& stream);
  void SendPLPublish(ServerConnection& conn, const std::wstring& stream);
  HRESULT UnpublishStream(ServerConnection& conn);
  HRESULT DisconnectServer(ServerConnection& conn, bool release);
  HRESULT OnPublishAborted(ServerConnection& conn);
  // The connection worker's one-second work.
  void CheckConnections();
  void StartConnectionWorker();
  // The worker's loop: the one-second work until it is asked to end.
  DWORD WorkerThreadProc(vtl::win::StoppableThread& self);
  // Asks the worker to end and joins it (never while it holds m_csConnections).
  void EndConnectionWorker();

  // Statistics block and status text.
  void ReportStatistics(bool final_report);
  void UpdateStatus();
  std::wstring StatusText();

  HANDLE m_hSessionStopped = nullptr;
  SessionRegistry* m_sessionTable = nullptr;  // the console's session table; none: not registered
  StatusConsole* m_pConsole = nullptr;        // the console's screen; none: the block is only kept
  ComPtr<AllocatorNotifySink> m_pVideoAllocSink, m_pAudioAllocSink;
  ComPtr<SessionEventSink> m_pSessionSink;
  ComPtr<IConnectionPoint> m_pVideoAllocPoint, m_pAudioAllocPoint, m_pSessionPoint;
  DWORD m_dwVideoAllocCookie = 0, m_dwAudioAllocCookie = 0;
  DWORD m_dwSessionSinkCookie = 0;
  CallResultHandler m_callResultHandler;
  // The statistics block and the status text; the block and its height under the controller's
  // names, for the front ends.
  StatisticsReport m_statistics;
  std::wstring& m_strStatus = m_statistics.m_strStatus;
  int& m_nStatusLines = m_statistics.m_nStatusLines;
  // The two publishing servers, each with its record (flags, plug-in, reconnection tries).
  ServerConnection m_connPrimary{this, L"Primary"}, m_connBackup{this, L"Backup"};
  // The records' flags and plug-ins under the controller's names, for the front ends.
  std::atomic<bool>& m_bPrimaryConnected = m_connPrimary.m_bConnected;
  std::atomic<bool>& m_bBackupConnected = m_connBackup.m_bConnected;
  std::atomic<bool>& m_bPrimaryReconnecting = m_connPrimary.m_bReconnecting;
  std::atomic<bool>& m_bBackupReconnecting = m_connBackup.m_bReconnecting;
  std::atomic<bool>& m_bPrimaryRejected = m_connPrimary.m_bRejected;
  std::atomic<bool>& m_bBackupRejected = m_connBackup.m_bRejected;
  std::atomic<bool>& m_bPrimaryPublishAborted = m_connPrimary.m_bPublishAborted;
  std::atomic<bool>& m_bBackupPublishAborted = m_connBackup.m_bPublishAborted;
  HMODULE& m_hAccessModulePrimary = m_connPrimary.m_hAccessModule;
  HMODULE& m_hAccessModuleBackup = m_connBackup.m_hAccessModule;
  // A reconnection attempt is under way (either server).
  std::atomic<bool> m_bReconnectBusy{false};
  // Guards the decisions on the connection flags shared by the main thread, the worker and the
  // sinks. It lives as long as the controller and is never held across a call to the server.
  std::recursive_mutex m_csConnections;
  vtl::win::StoppableThread m_hWorkerThread;
  // StartEncoding's headless run, for RequestStopAndWait.
  std::mutex m_loopLock;
  std::condition_variable m_loopChanged;
  bool m_bLoopActive = false;
  bool m_bLoopWake = false;

  // The congestion controller, last: it goes first, so its polling thread has ended before the
  // connections and the graph it measures go.
  DialogMainAdjustHost m_autoAdjustHost{this};
  AutoAdjustController m_autoAdjust{&m_autoAdjustHost};
};

}  // namespace vtl::engine
