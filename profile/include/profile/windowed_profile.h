// The windowed front end's side of the profile file: what its settings page, its controller, the
// auto-adjust switch, the log page and the preview panel hold, read from and written to the same
// document the console program reads. The page keeps most values as the texts its lists show,
// so this record does too; the advanced options and the timecode position are list positions,
// whose lists hold the option tables' names in index order.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

struct WindowedProfile {
  // ---- the settings page ----
  std::wstring preset_name, preset_description;
  bool video = false;
  std::wstring video_device;
  std::wstring video_size;  // "%dx%d"
  std::wstring frame_rate;
  std::wstring video_codec;  // the codec list's text: "H.264" or "VP6"
  std::wstring video_bitrate;
  bool audio = false;
  std::wstring audio_device;
  std::wstring sample_rate;
  int32_t channels = 0;  // list index: 0 mono, 1 stereo, 2 parametric stereo
  int32_t input_volume = 75;
  std::wstring audio_format;
  std::wstring audio_bitrate;
  bool timecode = false;
  int32_t timecode_burn = 0;  // check state
  bool crop = false;
  int32_t crop_left = 0, crop_top = 0, crop_right = 0, crop_bottom = 0;
  bool resize = false;
  int32_t keep_aspect = 0;  // check state
  int32_t resize_width = 0, resize_height = 0;
  bool deinterlace = false;
  bool auto_adjust = false;
  bool stream_to_server = false;
  std::wstring server_url, backup_url, stream_name;
  bool save_to_file = false;
  std::wstring output_file;
  // The page's metadata items in the editor's order: ascending by the key upper-cased with ASCII
  // rules, no two keys equal in that form.
  std::vector<std::pair<std::wstring, std::wstring>> metadata;

  // ---- the controller's own settings ----
  int32_t crossbar_video = 0, crossbar_audio = 0;
  int32_t timecode_line = 16, timecode_frame_rate = 15, timecode_row = 0, timecode_column = 0;
  int32_t vp6_keyframe = 4, vp6_quality = 2, vp6_noise_reduction = 0, vp6_datarate_window = 2, vp6_cpu_usage = 3;
  int32_t h264_profile = 0, h264_level = 9;  // list positions
  bool restart = false;
  int32_t restart_days = 0, restart_hours = 0, restart_minutes = 0;
  bool reconnect = false;
  int32_t reconnect_attempts = 0, reconnect_interval = 0;
  bool preview_input = false, preview_output = false, preview_audio = false;
  int32_t input_zoom = 100, output_zoom = 100;

  // ---- the auto-adjust controller, as the profile sets it ----
  // The profile asked for frame dropping only ("dropframe"), with this largest buffer (1..5).
  bool autoadjust_drop_frame = false;
  int32_t autoadjust_max_buffer = 0;
  // What the writer asks of the controller: enabled and in drop-frame-only mode.
  bool autoadjust_enabled = false, autoadjust_drop_frame_only = false;

  // ---- the log page ----
  bool save_log = false;
  std::wstring log_folder;

  bool operator==(const WindowedProfile&) const = default;
};

// The built-in values the page starts from (and falls back to): every switch named below takes
// `on`, the rest the fixed defaults. The controller's advanced options, timecode line, rate and
// position, restart settings and the auto-adjust state are not touched.
void SetWindowedDefaults(WindowedProfile& p, bool on, const std::wstring& default_log_folder);

// The one rule for an encode/video/format text, shared by both readers: "VP6" (ASCII letters in
// any case) is VP6, anything else H.264.
bool IsVp6FormatText(const std::wstring& text);
// The codec list's text for a profile's format text by that rule.
std::wstring CodecListText(const std::wstring& format_text);

// The list texts of the advanced dialogs, in index order (the option tables' names, so that the
// console program reads what the window writes).
const std::vector<std::wstring>& H264ProfileNames();
const std::vector<std::wstring>& H264LevelNames();
const std::vector<std::wstring>& TimecodeLineNames();
const std::vector<std::wstring>& TimecodeFrameRateNames();
const std::vector<std::wstring>& AutoAdjustBufferSizeNames();
// Position of `text` in `list` (whole text, ASCII letters in any case), or -1.
int32_t FindListText(const std::vector<std::wstring>& list, const std::wstring& text);
// The text at `index`, or empty outside the list.
std::wstring ListTextAt(const std::vector<std::wstring>& list, int32_t index);

// Reads a profile document into `p`. S_OK after a complete read; E_FAIL when the root is not
// "vantrel_profile" or the document is not well formed, with `p` untouched and `failure` set to
// the message text (title "Invalid Profile"). Warnings are appended to `warnings`.
// `default_log_folder` is the log folder the defaults restore. `config_warnings_at`, when
// given, receives the place in `warnings` where the configuration file's auto-adjust warnings
// belong (right after the "encode" section's own), or npos when the profile has no "encode",
// in which case the configuration file is not read for it.
HRESULT ReadProfileXml(std::wistream& in, WindowedProfile& p, std::wstring& warnings, std::wstring& failure,
                       const std::wstring& default_log_folder, size_t* config_warnings_at = nullptr);
// Writes the profile document of `p`; always 0.
int WriteProfileXml(std::wostream& out, const WindowedProfile& p);

inline constexpr wchar_t kInvalidProfileTitle[] = L"Invalid Profile";
inline constexpr wchar_t kNotAWindowedProfile[] = L"The file selected is not a valid Vantrel profile.";
inline constexpr wchar_t kNotWellFormedProfile[] = L"The profile selected is not a valid XML file.";
