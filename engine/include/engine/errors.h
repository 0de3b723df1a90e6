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
