// The engine's one way of reporting a problem: a title and a text. Headless the report is a
// log line beginning "Error: "; windowed it goes to the log file and a message box. Failures
// inside graph-building steps carry negative application codes (-102 to -136) that
// ReportError maps to their title and text.
#pragma once

#include <optional>
#include <string>

#include "engine/log_sink.h"
#include "win/types.h"

namespace vtl::engine {

// The application error codes: what a failed step returns and ReportError maps to its
// report. Named by the step that raises them; the report's title is the one of its row.
enum AppError : HRESULT {
  kErrVideoEncoder = -102,            // the video encoder filter or its settings
  kErrDvCamera = -104,                // the DV camera's source, decoder or display size
  kErrCameraSettings = -105,          // the camera's settings
  kErrDirectShow = -106,              // the graph's stream synchronisation
  kErrDvDevice = -107,                // the DV device's splitter and its connections
  kErrVideoPreview = -108,            // the video device's previews and renderers
  kErrNellymoser = -109,              // the Nellymoser encoder filter
  kErrMp3Output = -110,               // the MP3 encoder filter and its bit rate
  kErrZktOutput = -111,               // the multiplexer and its outputs
  kErrAudioResample = -112,           // the audio resampler
  kErrCrop = -113,                    // the crop filter (reported as a resampling problem)
  kErrResize = -114,                  // the resize filter
  kErrInputFormat = -115,             // an unsupported input format
  kErrVp6Encoder = -116,              // the VP6 encoder
  kErrOutputFile = -117,              // the file writer
  kErrVideoSource = -118,             // the video device, its format and preview (reported as -108)
  kErrAudioDevice = -119,             // the audio device, its format and its chain
  kErrBothDevices = -120,             // both capture devices
  kErrTimecode = -121,                // the timecode reader filter
  kErrNoDestination = -122,           // neither a server nor an output file
  kErrLogFile = -123,                 // the log file cannot be made
  kErrNoVideoDevice = -124,           // no video device selected
  kErrNoAudioDevice = -125,           // no audio device selected
  kErrVideoFormatUnsupported = -126,  // the video device's format
  kErrAudioFormatUnsupported = -127,  // the audio device's format
  kErrVideoSizeOrRate = -128,         // a frame size or rate the device refuses
  kErrH264SizeForLevel = -129,        // H.264: size and rate beyond the level
  kErrH264BitRate = -130,             // H.264: bit rate beyond the level (text from the settings)
  kErrH264Profile = -131,             // H.264: profile
  kErrH264Level = -132,               // H.264: level
  kErrNoAacEncoder = -133,            // no AAC encoder
  kErrAacSettings = -134,             // settings the AAC encoder refuses
  kErrDeviceVideoSizes = -135,        // the device's frame sizes
  kErrCaptureStopped = -136,          // capture stopped during the session
};

// Message-box styles used by the engine.
inline constexpr int kIconExclamation = 48;
inline constexpr int kIconInformation = 64;

struct ErrorEntry {
  const wchar_t* title;
  const wchar_t* text;
  int icon;
};

// The table entry of an application code; none for codes outside the table (and for -130,
// whose text depends on the H.264 settings).
std::optional<ErrorEntry> LookupError(HRESULT code);

// The windowed front end's side of a report: the taskbar button blinks, then the
// application's message box shows the report and is waited for.
class MessagePresenter {
 public:
  virtual ~MessagePresenter() = default;
  virtual void FlashTaskbarButton() = 0;
  virtual void ShowMessageBox(const std::wstring& title, const std::wstring& text, int style) = 0;
};

// The windowed program's presenter, set at its start (the console program sets none): every
// controller reports through it. Null clears it.
void SetMessagePresenter(MessagePresenter* presenter);
MessagePresenter* CurrentMessagePresenter();

// What a report needs of the controller: its log, its mode and (for -130) the session's
// H.264 profile_idc and level (1b stored as 1.6; -1 for an unusable choice).
struct ReportContext {
  LogSink* log = nullptr;
  MessagePresenter* presenter = nullptr;  // null headless
  int h264_profile = 66;
  float h264_level = -1.0f;
};

// Reports a message; returns 1.
int ReportMessage(const ReportContext& ctx, const std::wstring& title, const std::wstring& text, int style);

// Maps an application code (or an HRESULT) to its report. 0, 1 and E_FAIL report nothing.
void ReportError(const ReportContext& ctx, HRESULT code);

// The log-file line of a failed call: "Failed with error %x:" and the call's text.
std::wstring FailedCallText(HRESULT hr, const std::wstring& expression);
// Writes that line to the log file only.
void LogFailedCall(LogSink* log, HRESULT hr, const std::wstring& expression);

}  // namespace vtl::engine
