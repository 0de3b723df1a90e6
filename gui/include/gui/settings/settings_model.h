// The model behind the settings page ("Encoding Options"): every setting of the windowed
// program with the rules that tie the page's controls together (what each list offers for the
// device, codec, format, rate and level chosen; what is enabled; crop and resize bounds), the
// presets, the output and connection checks, and the page's side of the profile file. It holds
// no window: the controls' state is a ControlTable, and what the page asks of the controller and
// the devices goes through SettingsHost, so the rules run in tests without a display. The page
// dialog binds its controls to the table and forwards its notifications to the handlers here.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/settings/controls.h"
#include "gui/settings/dialog_models.h"
#include "gui/settings/metadata_model.h"
#include "profile/presets.h"
#include "profile/windowed_profile.h"
#include "dshow/dshow.h"
#include "win/com.h"
#include "win/types.h"

class EncodingProfile;

namespace vtl::gui::settings {

class SettingsModel;

// Control ids of the page (template 135).
enum PageControl : int {
  kPresetList = 1096,
  kVideoDeviceList = 1000,
  kAudioDeviceList = 1002,
  kVideoSizeList = 1005,
  kFrameRateList = 1008,
  kAudioFormatList = 1013,
  kSampleRateList = 1014,
  kChannelsList = 1015,
  kAudioBitRateList = 1048,
  kVideoBitRateList = 1047,
  kOutputViewList = 1017,
  kVideoCodecList = 1172,
  kVolumeSlider = 1004,
  kVideoCheck = 1009,
  kAudioCheck = 1012,
  kStreamCheck = 1018,
  kFileCheck = 1032,
  kDeinterlaceCheck = 1007,
  kAutoAdjustCheck = 1222,
  kCropCheck = 1113,
  kResizeCheck = 1114,
  kTimecodeCheck = 1161,
  kBurnCheck = 1162,
  kKeepAspectCheck = 1112,
  kCropLeftEdit = 1031,
  kCropTopEdit = 1029,
  kCropRightEdit = 1027,
  kCropBottomEdit = 1025,
  kCropLeftSpin = 1030,
  kCropTopSpin = 1028,
  kCropRightSpin = 1026,
  kCropBottomSpin = 1024,
  kResizeWidthEdit = 1108,
  kResizeHeightEdit = 1111,
  kResizeWidthSpin = 1036,
  kResizeHeightSpin = 1037,
  kServerUrlEdit = 1019,
  kBackupUrlEdit = 1020,
  kStreamNameEdit = 1021,
  kOutputFileEdit = 1033,
  kVideoDeviceSettingsButton = 1001,
  kAudioDeviceSettingsButton = 1003,
  kVideoAdvancedButton = 1010,
  kTimecodeSettingsButton = 1158,
  kAutoAdjustSettingsButton = 1223,
  kConnectButton = 1016,
  kBrowseButton = 1034,
  kServerUrlLabel = 1093,
  kBackupUrlLabel = 1094,
  kStreamNameLabel = 1095,
  kTotalBitRateText = 1160,
};

enum CropSide { kLeft = 0, kTop = 1, kRight = 2, kBottom = 3 };

inline constexpr wchar_t kCustomPreset[] = L"Custom";
inline constexpr wchar_t kAvcTapeDevice[] = L"Microsoft AV/C Tape Subunit Device";
inline constexpr wchar_t kParametricStereo[] = L"Parametric Stereo";

// The controller's settings that the page's dialogs edit (list positions and numbers).
struct ControllerOptions {
  int vp6_keyframe = 4, vp6_quality = 2, vp6_noise_reduction = 0, vp6_datarate_window = 2, vp6_cpu_usage = 3;
  int h264_profile = 0, h264_level = 9;
  int timecode_line = 16, timecode_frame_rate = 15, timecode_row = 0, timecode_column = 0;
  int crossbar_video = 0, crossbar_audio = 0;
  int auto_adjust_max_buffer = 1;
  bool operator==(const ControllerOptions&) const = default;
};

// What the page asks of the controller, the devices and the main window.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;
  // Devices by enumeration position (friendly names, empty ones included as the platform
  // gives them); the audio list gets the DV video devices appended by the page.
  virtual std::vector<std::wstring> VideoDeviceNames() = 0;
  virtual std::vector<std::wstring> AudioDeviceNames() = 0;
  virtual bool IsDvSource(const std::wstring& device) = 0;
  // 0 for a 525-line/60 Hz signal, 1 for 625/50; a failure when it cannot be asked.
  virtual HRESULT DvSignalStandard(int32_t& standard) = 0;
  // The frame sizes an ordinary capture device accepts, in probe order; 0, -106 or -118.
  virtual HRESULT ProbeFrameSizes(const std::wstring& device, std::vector<std::pair<int, int>>& sizes) = 0;
  // S_OK when the H.264 level allows the frame.
  virtual HRESULT CheckH264FrameSize(float level, int width, int height) = 0;

  // The controller's state.
  virtual bool HasVideoSource() = 0;
  virtual bool HasFilterGraph() = 0;
  virtual bool PrimaryConnected() = 0;
  virtual bool BackupConnected() = 0;
  virtual bool TimecodeReaderAttached() = 0;
  virtual bool TimecodeBurnSupported() = 0;
  virtual bool IsPreviewCropDragging() = 0;

  // What the page does to the controller and the main window.
  virtual void RebuildCaptureGraph() = 0;  // built and its result reported
  virtual int ReportMessage(const std::wstring& title, const std::wstring& text, int style) = 0;
  virtual void WriteLogLine(const std::wstring& text) = 0;
  virtual void SetDvVideoDevice(bool dv) = 0;
  virtual void RefreshPreviewLayout() = 0;
  virtual void EnablePreviewCropEditing(bool on) = 0;
  // New margins for the crop filter of a running graph (none: nothing to do).
  virtual void ApplyLiveCrop(int left, int top, int right, int bottom) = 0;
  virtual void SetAudioInputLevel(int percent) = 0;
  // The level the audio device's enabled input has now (its property pages may have moved it);
  // false when there is no such input or no audio source to ask.
  virtual bool GetAudioInputLevel(int& percent) = 0;
  virtual void SetAutoAdjust(bool enabled) = 0;  // enabled: frame dropping only
  // A profile was read: with `drop_frame` it asks for frame dropping only with this largest
  // buffer; a controller left neither enabled nor dropping frames only reads its settings from
  // the configuration file, whose warnings are appended.
  virtual void ProfileAutoAdjust(bool drop_frame, int max_buffer, std::wstring& warnings) = 0;
  virtual void VideoSwitched(bool on) = 0;  // the preview boxes and panes follow
  virtual void AudioSwitched(bool on) = 0;
  virtual void EnableStartButton(bool on) = 0;
  // The options the page's dialogs and presets change, for the controller that keeps them.
  virtual void OptionsChanged(const ControllerOptions& options) = 0;
  // The page shows new settings (also just before each rebuild of the capture graph, which
  // reads the devices and the size from them): a controller whose session runs on what the
  // page shows takes them now.
  virtual void SettingsChanged(const SettingsModel& page) { (void)page; }
  // The objects beside a device's filter that publish settings pages of their own: the
  // crossbar feeding its video capture pin and a TV tuner (none without a graph).
  virtual std::vector<ComPtr<IUnknown>> DeviceCompanions(IBaseFilter* filter) {
    (void)filter;
    return {};
  }
  // The inputs the video source's crossbar routes to its video and audio decoders; false when
  // it has none.
  virtual bool ReadCrossbarRoute(int& video, int& audio) {
    (void)video, (void)audio;
    return false;
  }
  // Around a device's own format dialog: the graph stopped, the size the device delivers
  // afterwards (false when it cannot be read), whether the graph still runs (false when it is
  // known not to), and a code of the error table reported.
  virtual HRESULT StopGraph() { return S_OK; }
  virtual bool CaptureFormatSize(IBaseFilter* source, int& width, int& height) {
    (void)source, (void)width, (void)height;
    return false;
  }
  virtual bool GraphStopped() { return false; }
  virtual void ReportError(HRESULT code) { (void)code; }
};

// The H.264 profile_idc of a profile position (78 for any other) and the level of a position
// (-1 outside the list), as the controller answers them.
int H264ProfileIdc(int index);
float H264LevelAt(int index);

// The outcome of the Connect button's checks.
struct ServerCheck {
  bool ok = true;
  std::wstring title, text;
  int focus = 0;  // the edit to focus after a refusal
};

class SettingsModel {
 public:
  explicit SettingsModel(SettingsHost& host);

  ControlTable& controls() { return controls_; }
  const ControlTable& controls() const { return controls_; }
  ControllerOptions& options() { return options_; }
  // The metadata editor's items; `metadata_enabled` is whether its fields and buttons are enabled.
  MetadataListModel& metadata() { return metadata_; }
  bool metadata_enabled() const { return metadata_enabled_; }
  const PresetList& presets() const { return m_presets; }
  bool applying() const { return m_bApplyingSettings; }
  // How many times the page asked for the capture graph to be rebuilt.
  int rebuild_requests() const { return rebuilds_; }

  // ---- initialisation and data exchange ----
  // The page's initialisation without its window: presets (null: no presets.xml), output view,
  // device and bit-rate lists, spin and slider ranges.
  void Initialise(std::wistream* presets);
  // true: controls into the members; false: members into the controls. A crop or resize edit
  // that holds no number fails the pull (false) and leaves the members as they were.
  bool UpdateData(bool save);

  // ---- getters the controller reads ----
  void GetInputVideoSize(int& width, int& height) const;
  void GetOutputVideoSize(int& width, int& height) const;
  void GetCropValues(int& left, int& top, int& right, int& bottom) const;
  int GetAudioCodecIndex() const;
  int GetAudioChannelMode() const;
  bool IsVideoCodecH264() const;
  // ".zkm" when the multiplexer writes the file itself (H.264 video, or AAC audio alone).
  std::wstring OutputFileExtension() const;
  // What the page shows, as the session reads it, into the session's profile: the switches,
  // device selections, the numbers in the size, frame-rate, sample-rate and bit-rate texts, the
  // codec and format positions, channels, volume, crop and resize, servers, output file,
  // timecode switches and metadata items. A field is written only when its value differs, so
  // an unchanged page never touches what a running session reads.
  void IntoSessionProfile(EncodingProfile& p) const;

  // ---- enabling rules ----
  void EnableControls(bool enable);
  void EnableVideoControls(bool list, bool rest);
  void EnableAudioControls(bool list, bool rest);
  void EnableServerControls(bool enable);
  void EnableFileControls(bool enable);
  void EnableCropControls(bool enable);
  void EnableResizeControls(bool enable);
  void EnableTimecodeControls(bool enable);
  void EnableAutoAdjustSettings(bool enable);
  void UpdateDeinterlace(bool enable);

  // ---- nearest-value selection ----
  void SelectNearestValue(int list, const std::wstring& text);
  void SelectNearestFrameRate(int list, const std::wstring& text);
  void SelectNearestSize(const std::wstring& text);

  // ---- video ----
  void FillVideoDevices();
  void OnDropdownVideoDevice();
  void OnSelchangeVideoDevice();
  HRESULT ProbeVideoSizes();
  HRESULT FillVideoSizes();
  void OnSelchangeVideoSize();
  void FillFrameRates();
  void SyncFrameRate();
  void OnSelchangeFrameRate();
  void OnSelchangeVideoCodec();
  void FillVideoBitRates();
  void OnSelchangeVideoBitRate();
  void OnEditchangeVideoBitRate();
  // The H.264 dialog ended with OK with these positions.
  void ApplyH264Options(int profile, int level);
  void OnClickedVideo();

  // ---- crop, resize, deinterlace ----
  void OnChangeCrop(CropSide side);
  void UpdateCropSpinRanges();
  void ValidateCrop();
  void OnDeltaposCrop(CropSide side, int delta);
  // Leaving a crop edit: an odd margin is rounded up, and the crop filter of a running graph
  // takes the margins.
  void OnKillfocusCrop(CropSide side);
  void OnClickedCrop();
  // The crop rectangle dragged on the input preview: bounded and even as typed margins are,
  // then into the edits and the crop filter of a running graph.
  void SetCropRectangle(int left, int top, int right, int bottom);
  void OnClickedResize();
  // Typing in a resize edit (also the keep-aspect computation after a size or crop change):
  // capped at 2000, and with keep-aspect on the other side follows, rounded to even.
  void OnUpdateResize(bool width);
  void OnUpdateResizeWidth() { OnUpdateResize(true); }
  void OnUpdateResizeHeight() { OnUpdateResize(false); }
  void OnClickedKeepAspect() { OnUpdateResizeWidth(); }
  void OnDeltaposResize(bool width, int delta);
  void OnKillfocusResize(bool width);

  // ---- audio ----
  void FillAudioDevices();
  void OnDropdownAudioDevice();
  void OnSelchangeAudioDevice();
  void FillAudioFormats();
  void OnSelchangeAudioFormat();
  void OnSelchangeAudioSampleRate();
  void OnSelchangeAudioChannels();
  void OnSelchangeAudioBitRate();
  void UpdateTotalBitRate();
  void OnVolume(int position);
  // The audio device's property pages were closed: they may have moved the input level, which
  // the volume slider then shows (and the device is given again). A DV source has no level.
  void AudioDevicePagesClosed();
  // After the video device's pages: the crossbar's routing kept for the next graph, the sizes
  // probed again (a page may change what the device delivers) unless it is a DV source, and
  // the capture graph rebuilt.
  void VideoDevicePagesClosed();
  // The device's format dialog chose this size: it is the size list's only entry, selected.
  void ShowDialogSize(int width, int height);
  void OnClickedAudio();
  // The rates the audio device cannot capture leave the sample-rate list.
  void RemoveSampleRates(const std::vector<int>& rates);

  // ---- output, connection, presets, timecode, auto-adjust ----
  void OnSelchangeOutputView();
  void OnClickedStreamToServer();
  void OnClickedSaveToFile();
  // The file the save dialog chose: a file in `my_videos` keeps only its name; the extension
  // follows the output kind.
  void ApplyBrowsedOutputFile(const std::wstring& chosen, const std::wstring& my_videos);
  // The file a started session writes when it is not the one the page shows (Start gives the
  // path the extension the codecs need): the page shows, and so saves, the name in use.
  void ShowOutputFileInUse(const std::wstring& path);
  // Reads the server edits and checks the URLs (trailing "/" removed).
  ServerCheck CheckServerUrls();
  // The edit the last refused check sends the keyboard focus to (0 for none), taken once.
  int TakeRefusedFocus() { return std::exchange(refused_focus_, 0); }
  // What the Connect button does now: connect unless a server is connected (decided by the
  // connection state, whatever the caption reads).
  bool ConnectWanted();
  // The caption the status refresh gives the button.
  void UpdateConnectCaption();
  // The connection state as the controller's status shows it: while a server is connected (or
  // being connected again) the button reads "Disconnect" and the stream box and the two URL
  // edits are locked; otherwise "Connect", the box enabled outside a session and the edits
  // while it is checked.
  void ShowConnectionState(bool session_running);
  void OnSelchangePreset();
  void OnClickedTimecode();
  void OnClickedTimecodeBurn();
  void ApplyTimecodeOptions(int line, int frame_rate, int row, int column);
  // The VP6 dialog ended with OK with these positions (key frame, quality, noise reduction,
  // data-rate window, CPU usage).
  void ApplyVp6Options(int keyframe, int quality, int noise, int window, int cpu);
  void OnClickedAutoAdjust();
  // The string id of a control's tool tip: its own id, but the Connect button's while a server
  // is connected is 2000 (its Disconnect text). 0: no tip.
  int ToolTipId(int control);
  // The auto-adjust dialog ended with OK: the largest buffer in seconds.
  void ApplyAutoAdjustBuffer(int seconds);

  // The page's dialogs, opened with the controller's settings: the advanced button's (VP6 when
  // the codec list shows VP6, else H.264), the timecode and the auto-adjust settings. After the
  // dialog ended with OK (ListDialogModel::EndOk), End... takes its choice.
  ListDialogModel AdvancedDialog() const;
  void EndAdvancedDialog(const ListDialogModel& dialog);
  ListDialogModel TimecodeDialog();
  void EndTimecodeDialog(const ListDialogModel& dialog);
  ListDialogModel AutoAdjustDialog() const;
  void EndAutoAdjustDialog(const ListDialogModel& dialog);

  // ---- the profile file ----
  // The page's (and the options') part of a profile, from the members and the controls.
  void StoreInto(WindowedProfile& p) const;
  // Fills the page from a profile read (the controller's device selection: every list refilled
  // in order, the profile's choices kept where the device offers them), with `m_bApplyingSettings`
  // set throughout. Video or audio switched off for a missing device is remembered, so the
  // profile saved at the end keeps the user's own switch (see ProfileToSave).
  void ApplyProfile(const WindowedProfile& p);
  // File Open: reads the document; on failure the page keeps every setting, the message is
  // reported and the result is the failure. Warnings are appended.
  HRESULT OpenProfile(std::wistream& in, std::wstring& warnings, const std::wstring& default_log_folder);
  // The message of a profile that could not be read (title "Invalid Profile").
  void ReportInvalidProfile(const std::wstring& text);
  // The start-up steps that switch video or audio off when no such device is attached.
  void SwitchOffMissingDevices();
  // What the start-up profile is written from: the page, except a switch the program turned
  // off for a missing device, which keeps the profile's own value.
  WindowedProfile ProfileToSave() const;
  // The preview boxes and the panes' zooms as the main window shows them, for the profiles
  // written from now on (the start-up profile on close, File Save). A zoom of 0 (no selection)
  // keeps the one the page had.
  void SetPreviewSettings(bool input, bool output, bool audio, int input_zoom, int output_zoom);
  // The log page's save switch and folder, likewise: a profile read brings the page its values
  // in ProfileToSave, and the page's choices go into every profile written afterwards.
  void SetLogSettings(bool save_log, const std::wstring& folder);

  // ---- members exchanged with the controls ----
  std::wstring m_strPreset, m_strDeviceVideo, m_strVideoSize, m_strFrameRate;
  int m_bCrop = 0;
  int m_iCropLeft = 0, m_iCropTop = 0, m_iCropRight = 0, m_iCropBottom = 0;
  int m_bResize = 0, m_bTimecode = 0, m_bTimecodeBurn = 0, m_bKeepAspect = 0;
  int m_iResizeWidth = 0, m_iResizeHeight = 0;
  int m_bAutoAdjust = 0, m_bDeinterlace = 0;
  std::wstring m_strVideoBitRate;
  int m_bVideo = 1;
  std::wstring m_strDeviceAudio, m_strSampleRate;
  int m_iChannels = 0;
  int m_iVolume = 75;
  int m_bAudio = 1;
  std::wstring m_strAudioFormat, m_strAudioBitRate;
  int m_bStreamToServer = 1;
  std::wstring m_strServerUrl, m_strBackupServerUrl, m_strStreamName;
  int m_bSaveToFile = 1;
  std::wstring m_strOutputFile;
  std::wstring m_strVideoCodec;
  std::wstring m_strDescription;  // the preset description a profile carries

  std::vector<std::pair<int, int>> m_probedSizes;
  bool m_bInitialised = false;
  bool m_bApplyingSettings = false;
  bool m_bAspectBusy = false;
  bool m_bMetadataShown = false;

 private:
  void MarkCustom();
  void Rebuild();
  void OptionsChanged() { host_.OptionsChanged(options_); }
  int CropBound(CropSide side, int width, int height) const;
  int& CropMember(CropSide side);
  void SetEditInt(int id, int value);
  int EditInt(int id) const;
  void ExchangeInt(int id, int& member, bool save);
  void FillSizesForH264Level();
  void KeepAspect(bool from_width);
  bool VideoDeviceSelected() const { return controls_.list(kVideoDeviceList).selection >= 0; }
  bool AudioDeviceSelected() const { return controls_.list(kAudioDeviceList).selection >= 0; }

  SettingsHost& host_;
  ControlTable controls_;
  ControllerOptions options_;
  MetadataListModel metadata_;
  bool metadata_enabled_ = true;
  int refused_focus_ = 0;
  PresetList m_presets;
  int rebuilds_ = 0;
  // The profile's own switches when the start turned them off for a missing device.
  std::optional<bool> saved_video_, saved_audio_;
  // Profile parts the page only carries through (the controller's restart, reconnection,
  // preview and log settings, and the auto-adjust controller's state).
  WindowedProfile carried_;
};

}  // namespace vtl::gui::settings
