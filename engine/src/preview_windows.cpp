// The windowed controller's preview windows (engine/preview_windows.h), and the controller's
// side of them.
#include <string>

#include "engine/preview_windows.h"

#include "engine/dialog_main.h"
#include "engine/errors.h"

namespace vtl::engine {
namespace {

// Each dimension falls back by itself: an unset size of 0x0 gives 320x240, while 640x0 gives
// 640x240.
VideoSize CaptureSizeOr320x240(const DialogMain& c) {
  VideoSize s = c.video_size();
  if (s.width <= 0) s.width = 320;
  if (s.height <= 0) s.height = 240;
  return s;
}

// The cast keeps a failure code from being taken as a negative number; E_FAIL comes out as
// 80004005. At most eight digits are written, so 16 characters are enough.
std::wstring Hex(HRESULT hr) {
  wchar_t text[16];
  swprintf(text, 16, L"%x", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

void PreviewWindows::RefreshLayout() {
  if (!owner_.m_bHeadless && m_pHost) m_pHost->UpdateLayout();
}

void PreviewWindows::LayoutFromStart() {
  if (!owner_.m_bHeadless && m_pHost) m_pHost->LayoutFromStart();
}

// Hands each enabled preview to the host window and turns the results into one code for the
// session. Only a negative result counts as a failure: the Render methods return 1 without a graph
// and 0 when their renderer is not in it, and neither takes a chain down.
HRESULT PreviewWindows::SetupRenderers() {
  if (owner_.m_bHeadless || !m_pHost) return E_FAIL;
  // Both video previews are tried even when the first fails: each one shown is worth showing.
  bool video_failed = false;
  if (owner_.video_enabled()) {
    const bool input_failed = RenderInput() < 0;
    const bool output_failed = RenderOutput() < 0;
    video_failed = input_failed || output_failed;
  }
  const bool audio_failed = owner_.audio_enabled() && RenderAudio() < 0;
  // Removal waits until all the previews have been tried, because RenderOutput and RenderAudio
  // still look up their filters in the graph.
  if (video_failed) owner_.RemoveVideoPreviewChain();
  if (audio_failed) owner_.RemoveAudioSource();
  if (video_failed && audio_failed) return kErrBothDevices;
  if (video_failed) return kErrVideoSource;
  if (audio_failed) return kErrAudioDevice;
  return 0;
}

// Sets the renderer's source rectangle to the whole capture picture and gives the renderer to the
// host. A host that cannot show it is only logged and the result stays 0; kErrVideoPreview is kept
// for a renderer that refuses the calls made here.
HRESULT PreviewWindows::RenderInput() {
  if (!owner_.m_pGraphBuilder) return 1;
  ComPtr<IBaseFilter> renderer;
  if (FAILED(owner_.m_pGraphBuilder->FindFilterByName(L"Input Video Renderer", renderer.put())) || !renderer) return 0;
  const VideoSize size = CaptureSizeOr320x240(owner_);
  ComPtr<IBasicVideo> basic;
  // The order within the condition matters: `basic` is used only after the query for it has
  // succeeded.
  if (owner_.CheckFailed(renderer->QueryInterface(IID_IBasicVideo, basic.put_void()),
                         FailedCall::kVideoMixingRendererQueryInterface) ||
      owner_.CheckFailed(basic->SetSourcePosition(0, 0, size.width, size.height),
                         FailedCall::kBasicVideoSetSourcePosition))
    return kErrVideoPreview;
  // The overlay is brought up to date before the host shows the picture. Its result does not
  // affect this preview.
  if (owner_.m_iGraphKind == 1) UpdateCropOverlay();
  if (m_pHost)
    if (HRESULT hr = m_pHost->render_input(renderer.get()); FAILED(hr))
      owner_.WriteLogLine(L"Failed with error " + Hex(hr) + L":m_dialogPreview.render_input(pVideoMixingRenderer)");
  return 0;
}

// Like RenderInput, but the source rectangle depends on the crop. UpdateCropOverlay calls this
// again after a crop change, so it must stay repeatable on a renderer that is already shown.
HRESULT PreviewWindows::RenderOutput() {
  if (!owner_.m_pGraphBuilder) return 1;
  ComPtr<IBaseFilter> renderer;
  if (FAILED(owner_.m_pGraphBuilder->FindFilterByName(L"Output Video Renderer", renderer.put())) || !renderer) return 0;
  ComPtr<IBasicVideo> basic;
  if (owner_.CheckFailed(renderer->QueryInterface(IID_IBasicVideo, basic.put_void()),
                         FailedCall::kVideoRendererQueryInterface))
    return kErrVideoPreview;
  // Before a session the output preview shows the input as the crop will cut it; during one
  // it shows what the encoder gets.
  if (!(m_pHost && m_pHost->session_running())) {
    VideoSize size = CaptureSizeOr320x240(owner_);
    if (owner_.crop_enabled()) {
      // The crop values are margins, not corner coordinates. With 1920x1080 and left 10, top 20,
      // right 30, bottom 40, the rectangle starts at (10, 20) and measures 1880x1020.
      const CropValues c = owner_.crop_values();
      size.width -= c.left + c.right;
      size.height -= c.top + c.bottom;
      if (owner_.CheckFailed(basic->SetSourcePosition(c.left, c.top, size.width, size.height),
                             FailedCall::kBasicVideoSetCroppedSourcePosition))
        return kErrVideoPreview;
    } else if (owner_.CheckFailed(basic->SetSourcePosition(0, 0, size.width, size.height),
                                  FailedCall::kBasicVideoSetSourcePosition)) {
      return kErrVideoPreview;
    }
  }
  if (m_pHost)
    if (HRESULT hr = m_pHost->render_output(renderer.get()); FAILED(hr))
      owner_.WriteLogLine(L"Failed with error " + Hex(hr) + L":m_dialogPreview.render_output(pVideoRenderer)");
  return 0;
}

// Host failures go to the log only, so the result is 1 without a graph and 0 otherwise.
HRESULT PreviewWindows::RenderAudio() {
  if (!owner_.m_pGraphBuilder) return 1;
  ComPtr<IBaseFilter> left;
  if (FAILED(owner_.m_pGraphBuilder->FindFilterByName(L"Meter Render", left.put())) || !left) return 0;
  if (m_pHost && FAILED(m_pHost->render_audio_left(left.get())))
    owner_.WriteLogLine(L"Error : Failed to render audio preview for the left channel");
  // Matches the test in SetupEncoderAudioTap, which adds the right renderer only when the channel
  // count is not 1.
  if (owner_.audio_channels() != 1) {
    ComPtr<IBaseFilter> right;
    if (SUCCEEDED(owner_.m_pGraphBuilder->FindFilterByName(L"Meter Render Right", right.put())) && right && m_pHost)
      if (HRESULT hr = m_pHost->render_audio_right(right.get()); FAILED(hr))
        owner_.WriteLogLine(L"Failed with error " + Hex(hr) + L":m_dialogPreview.render_audio_right(pVideoRenderer)");
  }
  return 0;
}

// Without an applied format there is nothing to draw on, since the input preview then ends in a
// plain renderer, and the call succeeds at once. That test comes before the headless one, so a
// headless caller gets E_FAIL only when a format is applied.
HRESULT PreviewWindows::UpdateCropOverlay() {
  if (!owner_.m_bVideoFormatApplied) return 0;
  if (owner_.m_bHeadless || !m_pHost || !owner_.m_pGraphBuilder) return E_FAIL;
  ComPtr<IBaseFilter> renderer;
  if (owner_.CheckFailed(owner_.m_pGraphBuilder->FindFilterByName(L"Input Video Renderer", renderer.put()),
                         FailedCall::kGraphBuilderFindInputRenderer))
    return kErrVideoPreview;
  ComPtr<IVMRMixerBitmap> mixer;
  if (owner_.CheckFailed(renderer->QueryInterface(IID_IVMRMixerBitmap, mixer.put_void()),
                         FailedCall::kMixingRendererQueryMixerBitmap))
    return kErrVideoPreview;
  const VideoSize size = CaptureSizeOr320x240(owner_);
  m_pHost->DrawCropOverlay(mixer.get(), size.width, size.height, owner_.crop_enabled(), owner_.crop_values());
  // The output preview shows the cropped picture before a session, so its source rectangle has to
  // follow the new margins too.
  if (m_pHost->output_preview_shown()) RenderOutput();
  return 0;
}

// All four margins are stored before the redraw, so the overlay is drawn once for the complete
// rectangle and not for a half-changed one.
void PreviewWindows::SetCropRectangle(int left, int top, int right, int bottom) {
  owner_.m_profile.m_iCropLeft = left;
  owner_.m_profile.m_iCropTop = top;
  owner_.m_profile.m_iCropRight = right;
  owner_.m_profile.m_iCropBottom = bottom;
  UpdateCropOverlay();
}

void PreviewWindows::UpdateCropEdits() {
  if (m_pHost) m_pHost->ShowCropMargins(owner_.crop_values());
}

// Switches one input pin of the audio source, the first whose mixer state is the opposite of what
// is wanted. Without a graph, or when no pin needs a change, the result is 0.
HRESULT PreviewWindows::MuteAudioInput(bool mute, bool report) {
  if (!owner_.m_pGraphBuilder) return 0;
  ComPtr<IBaseFilter> source;
  if (FAILED(owner_.FindAudioSource(source.put())) || !source) return E_FAIL;
  bool error = false;
  ComPtr<IEnumPins> pins;
  if (FAILED(source->EnumPins(pins.put())) || !pins) error = true;
  for (ComPtr<IPin> pin; !error && pins->Next(1, pin.put(), nullptr) == S_OK && pin;) {
    PIN_DIRECTION dir{};
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_INPUT) continue;
    ComPtr<IAMAudioInputMixer> mixer;
    // Pins without a mixer interface are passed over and do not count as an error.
    if (FAILED(pin->QueryInterface(IID_IAMAudioInputMixer, mixer.put_void())) || !mixer) continue;
    BOOL enabled = FALSE;
    if (FAILED(mixer->get_Enable(&enabled))) {
      error = true;
      break;
    }
    // True for a pin that is on when muting, or off when unmuting. Muting pins that are off, on,
    // on switches off the second and stops there.
    if ((enabled != FALSE) == mute) {
      if (FAILED(mixer->put_Enable(mute ? FALSE : TRUE))) error = true;
      break;
    }
  }
  // Only with `report` does an error reach the user and the caller; without it the result is 0
  // even then.
  if (error && report) {
    owner_.ReportMessage(L"Mute functionality not supported by device",
                         L"This device does not support mute functionality, please use Device property page",
                         kIconInformation);
    // The device's own pages may still offer a way to silence it.
    if (!owner_.m_bHeadless && owner_.m_pWindow) owner_.m_pWindow->ShowAudioDevicePages();
    return E_FAIL;
  }
  return 0;
}

// ---- the controller's side ----

void DialogMain::RefreshPreviewLayout() { m_previews.RefreshLayout(); }
// The controller's methods only forward to m_previews, which reads the session's state back
// through its owner reference.
HRESULT DialogMain::SetupPreviewRenderers() { return m_previews.SetupRenderers(); }
HRESULT DialogMain::RenderInputPreview() { return m_previews.RenderInput(); }
HRESULT DialogMain::RenderOutputPreview() { return m_previews.RenderOutput(); }
HRESULT DialogMain::RenderAudioPreview() { return m_previews.RenderAudio(); }
HRESULT DialogMain::UpdateCropOverlay() { return m_previews.UpdateCropOverlay(); }
void DialogMain::SetCropRectangle(int left, int top, int right, int bottom) {
  m_previews.SetCropRectangle(left, top, right, bottom);
}
void DialogMain::UpdateCropEdits() { m_previews.UpdateCropEdits(); }
HRESULT DialogMain::MuteAudioInput(bool mute, bool report) { return m_previews.MuteAudioInput(mute, report); }

}  // namespace vtl::engine
