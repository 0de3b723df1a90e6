/*
 * Turns an HRESULT into a message for the user and lines for the log. ReportError filters the
 * code, then takes the text either from a fixed table or, for the H.264 bit rate, from a message
 * built with the settings in the context. Both paths end in ReportMessage, which shows a message
 * box if the context carries a presenter and otherwise only logs. The process-wide presenter
 * pointer is separate state: the reporting functions here read the presenter from their context,
 * not from that pointer. The last two functions format a failed call for the detail log and show
 * nothing to the user.
 */
#include "engine/errors.h"

#include <atomic>

#include <array>
#include <cstdio>

#include "profile/options.h"

namespace vtl::engine {
namespace {

// Pairs a code with the title, text and icon shown for it. Rows are built at compile time, so the
// entry can hold only constant data such as pointers to literals.
struct Row {
  HRESULT code;
  ErrorEntry entry;
};

// Titles and texts used in more than one place are named once, so an edit here changes each
// message that uses them. This title, for example, serves both kErrVideoPreview and
// kErrVideoSource.
constexpr wchar_t kVideoDeviceTitle[] = L"Problem with video capture device.";
constexpr wchar_t kDeviceInUseText[] = L"Please verify that it is working correctly and is not already in use.";
constexpr wchar_t kResampleTitle[] = L"Problem resampling audio output.";
constexpr wchar_t kResampleText[] = L"Please try using a different sample rate.";
// Used by table rows and also by ReportBitRateOverLevel, so the H.264 setting messages share one
// title whether their text is fixed or computed.
constexpr wchar_t kH264Title[] = L"Invalid H.264 Encoder Setting";
constexpr wchar_t kAacTitle[] = L"Problem with AAC Encoder";
// Icon styles for the rows below. The chosen value travels through ErrorEntry::icon to the style
// argument of ReportMessage and on to the message box.
constexpr int E = kIconExclamation;
constexpr int I = kIconInformation;

// LookupError scans this from the top and stops at the first match, so the order of rows matters
// only if two codes have the same value; the later row would then never be reached. The array
// length is deduced from the rows, so a new message needs no count to be updated. kErrH264BitRate
// has no row because its text depends on the profile and level in use.
constexpr std::array kErrorTable{
    Row{kErrVideoEncoder, {L"Video encoder crash.", L"Problem with video encoder.", I}},
    Row{kErrDvCamera,
        {L"Problem with your DV camera.",
         L"Please verify that your DV camera is turned on, plugged in and is working properly.", I}},
    Row{kErrCameraSettings,
        {L"Problem configuring your camera settings.", L"Please verify that your input device is working properly.",
         I}},
    Row{kErrDirectShow,
        {L"Problem using DirectShow.", L"Please verify that you have DirectShow 9 or a newer variant installed.", I}},
    Row{kErrDvDevice,
        {L"Problem with DV Device.",
         L"Please verify that your DV Device is working properly and is not already in use.", I}},
    Row{kErrVideoPreview, {kVideoDeviceTitle, kDeviceInUseText, E}},
    Row{kErrNellymoser, {L"Problem with NellyMoser audio codec.", L"", I}},
    Row{kErrMp3Output, {L"Problem with MP3 audio output.", L"", I}},
    Row{kErrZktOutput, {L"Problem producing ZKT formatted output.", L"", I}},
    Row{kErrAudioResample, {kResampleTitle, kResampleText, I}},
    Row{kErrCrop, {kResampleTitle, kResampleText, I}},
    Row{kErrResize, {L"Invalid or disallowed resize settings.", L"Try small changes to your crop settings", I}},
    Row{kErrInputFormat,
        {L"Invalid input format.", L"Your capture device uses an unsupported format. Please try a different source.",
         I}},
    Row{kErrVp6Encoder, {L"Problem with VP6 encoder.", L"", I}},
    Row{kErrOutputFile,
        {L"Problem writing output file",
         L"Could not create output file. Please check that the path is valid and the file is not in use by any "
         L"other application.",
         I}},
    Row{kErrVideoSource, {kVideoDeviceTitle, kDeviceInUseText, E}},
    Row{kErrAudioDevice, {L"Problem with audio capture device.", kDeviceInUseText, E}},
    Row{kErrBothDevices,
        {L"Problem with video or audio capture device.",
         L"Please verify that both video and audio devices are working correctly and are not already in use.", E}},
    Row{kErrTimecode,
        {L"Problem with timecode filter",
         L"There is some problem with your source filter or the timecode reader filter", E}},
    Row{kErrNoDestination,
        {L"Unable to start encoding",
         L"Please provide PLM Url/stream name to publish or provide output file name to encode in XML profile.", I}},
    Row{kErrLogFile,
        {L"Problem writing log file",
         L"Could not create log file. Please check that the path is valid and path specified has write "
         L"permissions.",
         I}},
    Row{kErrNoVideoDevice,
        {L"Video capture device not selected", L"Please select video capture device connected to your system.", I}},
    Row{kErrNoAudioDevice,
        {L"Audio capture device not selected", L"Please select audio capture device connected to your system.", I}},
    Row{kErrVideoFormatUnsupported,
        {L"Video format not supported",
         L"Video format provided by video capture device is not supported by this application.", I}},
    Row{kErrAudioFormatUnsupported,
        {L"Audio format not supported",
         L"Audio format provided by audio capture device is not supported by this application.", I}},
    Row{kErrVideoSizeOrRate,
        {L"Video size or frame rate not supported",
         L"Either selected video size or framerate is not supported by device.\n\nPlease change video size or "
         L"framerate value.",
         I}},
    Row{kErrH264SizeForLevel,
        {kH264Title, L"This combination of video size and framerate is not supported for the specified H.264 level",
         I}},
    Row{kErrH264Profile, {kH264Title, L"The specified H.264 profile is not supported", I}},
    Row{kErrH264Level, {kH264Title, L"The specified H.264 level is not supported", I}},
    Row{kErrNoAacEncoder, {kAacTitle, L"AAC Encoder does not exist", I}},
    Row{kErrAacSettings, {kAacTitle, L"These settings are not supported by the AAC encoder", I}},
    Row{kErrDeviceVideoSizes,
        {L"Unexpected problem encountered", L"Video sizes provided by the device not supported.", I}},
    Row{kErrCaptureStopped,
        {L"Problem capturing audio/video data",
         L"Encoding and streaming to server is stopped due to a problem in capturing audio/video data. Either the "
         L"capture device is removed or there is an error in encoding. Please check the connection to capture "
         L"device and start the encoding process again.",
         E}},
};

// The maximum bit rate (kbit/s) of a level in the H.264 bit-rate table of a profile.
std::optional<int> MaxBitRate(int profile, float level) {
  for (const H264ProfileBitRates& p : kH264ProfileBitRates) {
    // Only the first entry with this profile is searched. Its rates pointer is dereferenced
    // without a check, so each profile in the table must point to a rate list.
    if (p.profile_idc != profile) continue;
    // The level is compared as an exact float, so the caller must pass the same value the table
    // holds. A level computed with a rounding difference would find no row, even if it prints the
    // same.
    for (const H264LevelBitRate& row : *p.rates)
      if (row.level == level) return row.max_kbps;
    // The profile was found but has no such level. The search ends here, so a second entry for the
    // same profile would not be consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

// Builds the bit rate message from the profile and level in the context. The upper limit is quoted
// only when it can be looked up for that pair.
void ReportBitRateOverLevel(const ReportContext& ctx) {
  // These two values are handled ahead of the lookup and get a message without a number. Either
  // one is enough: with level -1.0f the general text is used whatever the profile.
  if (ctx.h264_profile == 78 || ctx.h264_level == -1.0f) {
    ReportMessage(ctx, kH264Title, L"The bit rate is not supported for the specified H.264 level", kIconInformation);
    return;
  }
  std::optional<int> max = MaxBitRate(ctx.h264_profile, ctx.h264_level);
  // Without a table row there is no limit to put in the text, so the function returns with no
  // message box and no log line.
  if (!max) return;
  // The fixed wording takes a little over 100 characters, so the buffer holds it with any int in
  // place of %d. Longer wording needs this size checked again, because swprintf fails with a
  // negative result when the text does not fit, and that result is not tested here.
  wchar_t text[200];
  // std::size gives the capacity in wide characters, which is the unit swprintf expects; sizeof
  // would give bytes and overstate it. With a maximum of 768 the last line ends in "(1-768).".
  std::swprintf(text, std::size(text),
                L"The bit rate is not supported for the specified H.264 level.\n\nPlease enter a valid video bit "
                L"rate (1-%d).",
                *max);
  ReportMessage(ctx, kH264Title, text, kIconInformation);
}

}  // namespace

namespace {
// Atomic so that one thread can replace the pointer while another reads it. This covers the
// pointer alone, not the object behind it, which must stay alive for as long as a reader may still
// use it.
std::atomic<MessagePresenter*> g_presenter{nullptr};
}  // namespace

// Stores the pointer without taking ownership: the previous presenter is not deleted or notified.
// Passing null clears the setting.
void SetMessagePresenter(MessagePresenter* presenter) { g_presenter.store(presenter); }
MessagePresenter* CurrentMessagePresenter() { return g_presenter.load(); }

// Gives back a copy of the row's entry, or nullopt for a code without a row, which ReportError
// turns into its unknown error message. kErrH264BitRate also yields nullopt here, since its text
// is not in the table.
std::optional<ErrorEntry> LookupError(HRESULT code) {
  for (const Row& r : kErrorTable)
    if (r.code == code) return r.entry;
  return std::nullopt;
}

// Returns 1 on both paths, so the result does not tell a caller whether a box was shown or how the
// user answered it.
int ReportMessage(const ReportContext& ctx, const std::wstring& title, const std::wstring& text, int style) {
  // With nobody to show the message to, the log is the only output, so the line goes out at the
  // info level with an "Error: " prefix. When a box is shown, the same title and text are logged
  // at the detail level without the prefix.
  if (!ctx.presenter) {
    vtl::win::WriteTo(ctx.log, vtl::win::LogLevel::kInfo, L"Error: " + title + L" : " + text);
    return 1;
  }
  // Logged before the presenter is called, so the record exists by the time the box appears.
  vtl::win::WriteTo(ctx.log, vtl::win::LogLevel::kDetail, title + L" : " + text);
  ctx.presenter->FlashTaskbarButton();
  ctx.presenter->ShowMessageBox(title, text, style);
  return 1;
}

// The checks run from special to general: codes that stay silent, the one code with a computed
// text, the table, and last the fallback for everything else.
void ReportError(const ReportContext& ctx, HRESULT code) {
  // The two success codes have nothing to report. E_FAIL is also dropped here, with neither a box
  // nor a log line, so a caller that wants the user to see a message must pass a more specific
  // code.
  if (code == S_OK || code == S_FALSE || code == E_FAIL) return;
  // Must be caught before the table lookup; with no row of its own, this code would otherwise end
  // up as an unknown error.
  if (code == kErrH264BitRate) {
    ReportBitRateOverLevel(ctx);
    return;
  }
  if (std::optional<ErrorEntry> e = LookupError(code)) {
    ReportMessage(ctx, e->title, e->text, e->icon);
    return;
  }
  constexpr wchar_t kUnknownText[] = L"Device may be already in use or not working.";
  // The user sees only the general text. The number itself goes to the log line below, so that is
  // where to look for the cause.
  ReportMessage(ctx, L"Unknown Error Occurred.", kUnknownText, kIconInformation);
  wchar_t line[64];
  // The cast matches %x, which takes an unsigned int, while HRESULT is a signed long that is
  // negative for failures. A code of 0x80070005 without a row gives "Error code = 0x80070005. "
  // followed by the same text as in the message. Eight hex digits are the most that can appear, so
  // 64 characters are ample.
  std::swprintf(line, std::size(line), L"Error code = 0x%x. ", static_cast<unsigned>(code));
  vtl::win::WriteTo(ctx.log, vtl::win::LogLevel::kInfo, std::wstring(line) + kUnknownText);
}

// Puts the code in hex, without a 0x prefix, directly before the expression. For 0x80004005 and
// "ChangeDVSize()" the result is "Failed with error 80004005:ChangeDVSize()", with no space after
// the colon.
std::wstring FailedCallText(HRESULT hr, const std::wstring& expression) {
  // Holds only the prefix, at most 27 characters and the terminator. The expression has no length
  // limit because it is appended as a std::wstring and not formatted into this buffer.
  wchar_t head[40];
  std::swprintf(head, std::size(head), L"Failed with error %x:", static_cast<unsigned>(hr));
  return head + expression;
}

// Writes one detail line whatever the value of hr, success codes included, so the test for failure
// belongs to the caller. ReportError is not involved, which means that even E_FAIL is recorded
// when it comes through here.
void LogFailedCall(LogSink* log, HRESULT hr, const std::wstring& expression) {
  vtl::win::WriteTo(log, vtl::win::LogLevel::kDetail, FailedCallText(hr, expression));
}

}  // namespace vtl::engine
