// The preview panel of the main window (template 244): the captured video (input pane), the
// video as it will be encoded (output pane) and the captured audio's two meter bars, each video
// pane with its zoom list, the audio mute box under the bars, and a horizontal scroll bar when
// the panes are wider than the panel. The controller's preview renderers are put into the panes
// through this panel (it is the controller's PreviewHost); on the input pane the user drags the
// crop rectangle while a capture graph runs and no session does.
#pragma once

#include <functional>

#include "afx/afxwin.h"
#include "engine/dialog_main.h"
#include "engine/preview_host.h"
#include "gui/controls/buttons.h"
#include "gui/controls/fields.h"
#include "gui/controls/scroll_bar.h"
#include "gui/main/preview_layout.h"
#include "gui/main/tab_controls.h"

namespace vtl::gui {

class DialogPreview;

// The input pane: hosts the input renderer's window (which hands it the mouse) and turns
// drags over the video into crop margins in input-video pixels, always even.
class WindowPreviewInput : public CStatic {
 public:
  DECLARE_DYNAMIC(WindowPreviewInput)
  void SetOwners(vtl::engine::DialogMain* controller, DialogPreview* preview);
  void SetCropEditing(bool on) { crop_editing_ = on; }
  bool IsCropEditing() const { return crop_editing_; }
  bool IsDragging() const { return drag_ != kDragNone; }
  // The input size less the margins this pane holds (those of the drag under way).
  void GetCroppedSize(int& width, int& height) const;

 protected:
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  DECLARE_MESSAGE_MAP()

 private:
  CSize VideoSize() const;
  int Zoom() const;
  CropMarginsPx ControllerMargins() const;
  void EndDrag();

  vtl::engine::DialogMain* controller_ = nullptr;
  DialogPreview* preview_ = nullptr;
  bool crop_editing_ = false;
  unsigned drag_ = kDragNone;
  CPoint start_;
  CropMarginsPx margins_;
};

// The panel's horizontal scroll bar, set like the platform's: a range 0 .. max of which `page`
// shows at once, so that its position stops at max - page + 1 and the thumb stands in the middle
// of the track at the middle of that run.
class PreviewScrollBar : public ScrollBar {
 public:
  static constexpr int kHeight = kThickness;
  void SetScrollRange(int max, int page, int pos) {
    range_max_ = max;
    SetRange(LastScrollPosition(max, page), page, pos);
  }
  int range_max() const { return range_max_; }

 private:
  int range_max_ = 0;
};

class DialogPreview : public DarkPanel, public vtl::engine::PreviewHost {
 public:
  enum : int {
    kInputPane = 1054,
    kInputLabel = 1107,
    kInputZoom = 1119,
    kOutputPane = 1056,
    kOutputLabel = 1109,
    kOutputZoom = 1121,
    kLeftMeter = 1133,
    kRightMeter = 1134,
    kMute = 1149
  };
  explicit DialogPreview(vtl::engine::DialogMain& controller);
  ~DialogPreview() override;
  DECLARE_DYNAMIC(DialogPreview)

  BOOL OnInitDialog() override;

  // The three switches, crop dragging and both zooms at once (a profile or the defaults).
  void SetPreviewState(bool show_input, bool show_output, bool show_audio, bool crop_editing, int input_zoom,
                       int output_zoom, bool relayout);
  void ShowInputVideo(bool on, bool relayout);
  void ShowOutputVideo(bool on, bool relayout);
  void ShowAudioMeters(bool on, bool relayout);
  void EnableCropEditing(bool on);
  // Lays the panes out; the controller's result of putting the renderers into them.
  int LayoutPanes();
  int GetInputZoom() const;
  int GetOutputZoom() const;
  bool IsCropDragging() const { return input_.IsDragging(); }
  bool IsMuteChecked() const;
  // Unmutes the audio input (silently) and unchecks the box; 0.
  int ResetMute();
  // While a crop drag is under way: the output pane at the cropped size, nothing else moved.
  void ResizeOutputPane();
  // Where the end of a crop drag shows the margins (the settings page's crop edits).
  void SetCropEditsHandler(std::function<void(const vtl::engine::CropValues&)> handler) {
    crop_edits_ = std::move(handler);
  }
  // Told after every layout (the window's test state follows the panes).
  void SetLayoutHandler(std::function<void()> handler) { laid_out_ = std::move(handler); }
  int scroll_pos() const { return scroll_.pos(); }
  CWnd& scroll_bar() { return scroll_; }
  bool scroll_shown() const { return scroll_shown_; }

  // PreviewHost: what the controller asks of the panel.
  HRESULT render_input(IBaseFilter* renderer) override;
  HRESULT render_output(IBaseFilter* renderer) override;
  HRESULT render_audio_left(IBaseFilter* renderer) override;
  HRESULT render_audio_right(IBaseFilter* renderer) override;
  // From any thread (the session's events come on the graph's and the network's threads): the
  // layout runs on the panel's own thread.
  void UpdateLayout() override;
  void LayoutFromStart() override;
  HRESULT DrawCropOverlay(IVMRMixerBitmap* mixer, int width, int height, bool crop_on,
                          const vtl::engine::CropValues& margins) override;
  bool output_preview_shown() const override { return show_output_; }
  bool session_running() const override { return controller_.m_bRunning; }
  void ShowCropMargins(const vtl::engine::CropValues& margins) override {
    if (crop_edits_) crop_edits_(margins);
  }

 protected:
  void OnHScroll(UINT code, UINT pos, CScrollBar* bar);
  void OnSize(UINT type, int cx, int cy);
  void OnZoomChanged();
  void OnBnClickedMute();
  void OnDestroy();
  LRESULT OnLayoutRequest(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  // Puts a renderer's window into a pane; a failure is remembered for the report of the layout
  // before a run (`kind`: the video or the audio previews).
  HRESULT Embed(IBaseFilter* renderer, CWnd& pane, int inset, CWnd& drain, int kind);
  static int ZoomOf(const CComboBox& list);
  void SelectZoom(CComboBox& list, int percent);

  vtl::engine::DialogMain& controller_;
  bool show_input_ = false, show_output_ = false, show_audio_ = false;
  bool scroll_shown_ = false;
  WindowPreviewInput input_;
  CStatic input_label_, output_pane_, output_label_, left_meter_, right_meter_;
  ComboBoxBorderless input_zoom_, output_zoom_;
  CheckBox mute_;
  PreviewScrollBar scroll_;
  std::function<void(const vtl::engine::CropValues&)> crop_edits_;
  std::function<void()> laid_out_;
  // The previews whose windows the last layout could not put into their panes.
  enum : int { kVideoPreviews = 1, kAudioPreviews = 2 };
  int unplaced_ = 0;
};

}  // namespace vtl::gui
