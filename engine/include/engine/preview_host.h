// What the windowed controller needs of the preview panel around it: the panes its preview
// renderers are put into, the crop overlay's picture, and the state of the window's controls
// the previews follow. The console program has none: its chains end in null renderers.
#pragma once

#include "dshow/dshow.h"

namespace vtl::engine {

struct CropValues;

class PreviewHost {
 public:
  virtual ~PreviewHost() = default;
  // Put a renderer's video window into a pane; the first failing platform result, else S_OK.
  virtual HRESULT render_input(IBaseFilter* renderer) = 0;
  virtual HRESULT render_output(IBaseFilter* renderer) = 0;
  virtual HRESULT render_audio_left(IBaseFilter* renderer) = 0;
  virtual HRESULT render_audio_right(IBaseFilter* renderer) = 0;
  // Lays the panes out again (which puts the renderers into them again), once the window's
  // queue gets to it: callable from the session's event handlers.
  virtual void UpdateLayout() = 0;
  // The same from the first scroll position, for a graph about to run: the previews that cannot
  // be placed (the controller's SetupPreviewRenderers: -118, -119, -120) are reported.
  virtual void LayoutFromStart() = 0;
  // Draws the crop overlay at the capture size (crop off: transparent but for a one-pixel
  // border) and hands it to the mixing renderer's bitmap; the platform's result.
  virtual HRESULT DrawCropOverlay(IVMRMixerBitmap* mixer, int width, int height, bool crop_on,
                                  const CropValues& margins) = 0;
  // The output preview box of the main window is checked.
  virtual bool output_preview_shown() const = 0;
  // A session runs (the output preview then shows what the encoder gets, not the crop).
  virtual bool session_running() const = 0;
  // The margins go to the settings page's crop edits (nothing when there are none).
  virtual void ShowCropMargins(const CropValues& margins) = 0;
};

}  // namespace vtl::engine
