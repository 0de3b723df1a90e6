// The windowed controller's preview windows, owned by the controller: the preview panel it
// shows its renderers in, the renderers put into the panel's panes, the crop rectangle drawn
// over the input preview, the output preview showing the cropped picture before a session,
// and the audio input's mute. The graph and the settings are the controller's; without a
// panel (the console program) these refuse or do nothing.
#pragma once

#include "dshow/dshow.h"
#include "engine/preview_host.h"

namespace vtl::engine {

class DialogMain;

class PreviewWindows {
 public:
  explicit PreviewWindows(DialogMain* owner) : owner_(*owner) {}
  PreviewWindows(const PreviewWindows&) = delete;
  PreviewWindows& operator=(const PreviewWindows&) = delete;

  // The panel lays its panes out again (keeping its scroll position); nothing headless.
  void RefreshLayout();
  // The same from the first scroll position, for a graph about to run.
  void LayoutFromStart();
  // Every preview renderer into its pane; the parts that cannot be shown are removed from the
  // graph so that a session still runs without them: 0, -118 (video), -119 (audio), -120
  // (both); E_FAIL headless.
  HRESULT SetupRenderers();
  // 1 without a graph, 0 when shown or when the renderer is not in the graph, -108 when its
  // source rectangle cannot be set.
  HRESULT RenderInput();
  HRESULT RenderOutput();
  HRESULT RenderAudio();
  // The crop rectangle over the input preview's mixing renderer (with an applied capture
  // format only); 0, -108 when the renderer cannot take it, E_FAIL headless.
  HRESULT UpdateCropOverlay();
  // The margins the input pane's drag gives: kept as the session's crop, overlay redrawn.
  void SetCropRectangle(int left, int top, int right, int bottom);
  // The margins into the settings page's crop edits (end of a drag).
  void UpdateCropEdits();
  // Mutes or unmutes the audio source's mixer input; with `report`, a device without one is
  // told (and E_FAIL); else 0.
  HRESULT MuteAudioInput(bool mute, bool report);

  PreviewHost* m_pHost = nullptr;  // the preview panel; null headless

 private:
  DialogMain& owner_;
};

}  // namespace vtl::engine
