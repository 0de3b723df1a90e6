// The settings page ("Encoding Options", template 135) as a window: the look's controls bound to
// the windowless SettingsModel. Every notification runs the same way: the controls' state is
// read into the model's control table, the model's handler runs, and the table is written back
// to the controls (only what changed, so typing is not disturbed). Notifications that the
// write-back itself raises are ignored, so a handler never runs inside another.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "dshow/dshow.h"
#include "gui/controls/buttons.h"
#include "gui/controls/fields.h"
#include "gui/controls/static_lines.h"
#include "gui/dialogs/dialog_look.h"
#include "gui/settings/settings_dialogs.h"
#include "gui/settings/settings_model.h"

namespace vtl::gui::settings {

class CTabSettings : public SettingsDialog {
 public:
  static constexpr UINT kTemplate = 135;
  // `connect` runs the Connect button's action (connect or disconnect, decided by the
  // connection state); without it the button does nothing.
  CTabSettings(SettingsHost& host, CWnd* parent, std::function<void(SettingsModel&)> connect = {});
  ~CTabSettings() override;
  DECLARE_DYNAMIC(CTabSettings)

  SettingsModel& model() { return model_; }
  // The filter of that name in the controller's capture graph (the device settings buttons'
  // "SOURCE" and "AUDIO SOURCE"); none without a graph.
  std::function<ComPtr<IBaseFilter>(const std::wstring& name)> device_filter;
  // Runs the controller's graph again after a device's own dialog (the graph is stopped while
  // the driver owns the device); its failure code. Without it the graph stays stopped.
  std::function<HRESULT()> run_graph;
  DialogMetadata& metadata_editor() { return m_dialogMetadata; }

  // Reads the profile file into the page (File Open and the start-up profile). A file that
  // cannot be read leaves every setting as it was and is reported; the result is then a failure.
  HRESULT OpenProfile(const std::wstring& path, std::wstring& warnings, const std::wstring& default_log_folder);
  // The built-in settings, with every switch set to `on` and `log_folder` as the log folder
  // (the main window's defaults when the start-up profile cannot be read).
  void ApplyDefaults(bool on, const std::wstring& log_folder);
  // The main window's start once the page has its profile: the standard metadata items, and
  // video or audio switched off when no such device is attached (reported; the saved profile
  // keeps the user's switch).
  void StartUp();
  // Writes the page's profile to the file, replacing it only once it is whole; false on failure.
  bool SaveProfile(const std::wstring& path);
  // The controller's calls around a session.
  void EnableControls(bool enable);
  // A crop rectangle dragged on the input preview: the margins (even, bounded as typed ones
  // are) into the page and its crop edits.
  void ShowCropMargins(int left, int top, int right, int bottom);
  // After Start: the output file the session writes, when Start changed its name.
  void ShowOutputFileInUse(const std::wstring& path);
  // After the model changed from outside a notification: the table into the controls.
  void Refresh();
  // The controller's side (its capture graph and status): the rates the audio device cannot
  // capture leave the sample-rate list; the connection state shows on the Connect button, the
  // stream box and the URL edits; the audio device's property pages.
  void RemoveSampleRates(const std::vector<int>& rates);
  void ShowConnectionState(bool session_running);
  void ShowAudioDevicePages();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnClose() { CDialog::OnOK(); }
  void OnPaint();
  void OnHScroll(UINT code, UINT position, CScrollBar* bar);
  BOOL OnToolTipNeedText(UINT, NMHDR* header, LRESULT* result);

  // Video.
  void OnCbnSelchangeVideoDevice();
  void OnCbnDropdownVideoDevice();
  void OnCbnSelchangeVideoSize();
  // A device with its own format dialog (a driver's) chooses its size there, when the user
  // agrees; the size list then holds that one size.
  void OnCbnDropdownVideoSize();
  void OnCbnSelchangeFrameRate();
  void OnCbnSelchangeVideoBitRate();
  void OnCbnEditchangeVideoBitRate();
  void OnCbnSelchangeVideoCodec();
  void OnBnClickedVideo();
  void OnBnClickedVideoAdvanced();
  void OnBnClickedVideoDeviceSettings();
  void OnBnClickedAudioDeviceSettings();
  // Crop, resize, deinterlace.
  void OnEnChangeCropLeft() { Crop(&SettingsModel::OnChangeCrop, kLeft); }
  void OnEnChangeCropTop() { Crop(&SettingsModel::OnChangeCrop, kTop); }
  void OnEnChangeCropRight() { Crop(&SettingsModel::OnChangeCrop, kRight); }
  void OnEnChangeCropBottom() { Crop(&SettingsModel::OnChangeCrop, kBottom); }
  void OnEnKillfocusCropLeft() { Crop(&SettingsModel::OnKillfocusCrop, kLeft); }
  void OnEnKillfocusCropTop() { Crop(&SettingsModel::OnKillfocusCrop, kTop); }
  void OnEnKillfocusCropRight() { Crop(&SettingsModel::OnKillfocusCrop, kRight); }
  void OnEnKillfocusCropBottom() { Crop(&SettingsModel::OnKillfocusCrop, kBottom); }
  void OnEnChangeResizeWidth() {}
  void OnEnChangeResizeHeight() {}
  void OnEnUpdateResizeWidth();
  void OnEnUpdateResizeHeight();
  void OnEnKillfocusResizeWidth();
  void OnEnKillfocusResizeHeight();
  void OnDeltaposCropLeft(NMHDR* header, LRESULT* result) { CropSpin(kLeft, header, result); }
  void OnDeltaposCropTop(NMHDR* header, LRESULT* result) { CropSpin(kTop, header, result); }
  void OnDeltaposCropRight(NMHDR* header, LRESULT* result) { CropSpin(kRight, header, result); }
  void OnDeltaposCropBottom(NMHDR* header, LRESULT* result) { CropSpin(kBottom, header, result); }
  void OnDeltaposResizeWidth(NMHDR* header, LRESULT* result) { ResizeSpin(true, header, result); }
  void OnDeltaposResizeHeight(NMHDR* header, LRESULT* result) { ResizeSpin(false, header, result); }
  void OnBnClickedCrop();
  void OnBnClickedResize();
  void OnBnClickedKeepAspect();
  void OnBnClickedDeinterlace();
  // Audio.
  void OnCbnSelchangeAudioDevice();
  void OnCbnDropdownAudioDevice();
  void OnCbnSelchangeAudioFormat();
  void OnCbnSelchangeAudioSampleRate();
  void OnCbnSelchangeAudioChannels();
  void OnCbnSelchangeAudioBitRate();
  void OnBnClickedAudio();
  // Output, connection, presets, timecode, auto-adjust.
  void OnBnClickedStreamToServer();
  void OnBnClickedSaveToFile();
  void OnBnClickedBrowseOutputFile();
  void OnBnClickedConnect();
  void OnBnClickedTimecode();
  void OnBnClickedTimecodeBurn();
  void OnBnClickedTimecodeSettings();
  void OnBnClickedAutoAdjust();
  void OnBnClickedAutoAdjustSettings();
  void OnCbnSelchangePreset();
  void OnCbnSelchangeOutputView();
  void OnEnChangeText() {
    Run([] {});
  }
  DECLARE_MESSAGE_MAP()

 private:
  // Controls into the table, the handler, the table into the controls.
  void Run(const std::function<void()>& handler);
  void Pull();
  void Push();
  void Crop(void (SettingsModel::*handler)(CropSide), CropSide side);
  void CropSpin(CropSide side, NMHDR* header, LRESULT* result);
  void ResizeSpin(bool width, NMHDR* header, LRESULT* result);
  // The device settings buttons: the device's filter and the pages it publishes; without a
  // filter or without pages the user is told so. A device whose driver brings its own source
  // dialog shows that instead, with the graph stopped around it. True when pages were shown
  // (the device may deliver other sizes now).
  bool ShowDevicePropertyPages(bool video);
  // For the tests that drive the page from outside (they cannot look inside the process): with
  // VTL_GUI_TEST_STATE set, the visible controls' places in the top-level window, their state
  // and text go to that path + ".page" whenever they changed.
  void WriteControlMap();

  SettingsHost* m_pApplication;  // the controller, never null
  SettingsModel model_;
  std::function<void(SettingsModel&)> connect_;
  DialogMetadata m_dialogMetadata;
  bool pushing_ = false;
  int running_ = 0;  // handlers running
  bool initialised_ = false;
  std::map<int, std::unique_ptr<CComboBoxRounded>> lists_;
  std::map<int, std::unique_ptr<CheckBox>> checks_;
  std::map<int, std::unique_ptr<CEditRounded>> edits_;
  std::map<int, std::unique_ptr<CSpinControl>> spins_;
  std::map<int, std::unique_ptr<BitmapButton>> bitmap_buttons_;
  Button connect_button_, browse_button_;
  VolumeSlider volume_;
  // What each list last showed, so a list is refilled only when its items changed.
  std::map<int, std::vector<std::wstring>> shown_items_;
  std::string control_map_;
};

}  // namespace vtl::gui::settings
