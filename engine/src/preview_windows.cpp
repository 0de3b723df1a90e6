// The windowed controller's preview windows: the preview renderers put into the panel's panes,
// the crop rectangle drawn over the input preview, the output preview showing the cropped
// picture before a session, and the audio input's mute. Without a panel (the console program)
// these refuse or do nothing.
#include <string>

#include "engine/dialog_main.h"
#include "engine/errors.h"

namespace vtl::engine {
namespace {

VideoSize CaptureSizeOr320x240(const DialogMain& c) {
  VideoSize s = c.video_size();
  if (s.width <= 0) s.width = 320;
  if (s.height <= 0) s.height = 240;
  return s;
}

std::wstring Hex(HRESULT hr) {
  wchar_t text[16];
  swprintf(text, 16, L"%x", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

void DialogMain::RefreshPreviewLayout() {
  if (!m_bHeadless && m_pPreviewHost) m_pPreviewHost->UpdateLayout();
}

HRESULT DialogMain::SetupPreviewRenderers() {
  if (m_bHeadless || !m_pPreviewHost) return E_FAIL;
  // Both video previews are tried even when the first fails: each one shown is worth showing.
  bool video_failed = false;
  if (video_enabled()) {
    const bool input_failed = RenderInputPreview() < 0;
    const bool output_failed = RenderOutputPreview() < 0;
    video_failed = input_failed || output_failed;
  }
  const bool audio_failed = audio_enabled() && RenderAudioPreview() < 0;
  if (video_failed) RemoveVideoPreviewChain();
  if (audio_failed) RemoveAudioSource();
  if (video_failed && audio_failed) return kErrBothDevices;
  if (video_failed) return kErrVideoSource;
  if (audio_failed) return kErrAudioDevice;
  return 0;
}

HRESULT DialogMain::RenderInputPreview() {
  if (!m_pGraphBuilder) return 1;
  ComPtr<IBaseFilter> renderer;
  if (FAILED(m_pGraphBuilder->FindFilterByName(L"Input Video Renderer", renderer.put())) || !renderer) return 0;
  const VideoSize size = CaptureSizeOr320x240(*this);
  ComPtr<IBasicVideo> basic;
  if (CheckFailed(renderer->QueryInterface(IID_IBasicVideo, basic.put_void()),
                  FailedCall::kVideoMixingRendererQueryInterface) ||
      CheckFailed(basic->SetSourcePosition(0, 0, size.width, size.height), FailedCall::kBasicVideoSetSourcePosition))
    return kErrVideoPreview;
  if (m_iGraphKind == 1) UpdateCropOverlay();
  if (m_pPreviewHost)
    if (HRESULT hr = m_pPreviewHost->render_input(renderer.get()); FAILED(hr))
      WriteLogLine(L"Failed with error " + Hex(hr) + L":m_dialogPreview.render_input(pVideoMixingRenderer)");
  return 0;
}

HRESULT DialogMain::RenderOutputPreview() {
  if (!m_pGraphBuilder) return 1;
  ComPtr<IBaseFilter> renderer;
  if (FAILED(m_pGraphBuilder->FindFilterByName(L"Output Video Renderer", renderer.put())) || !renderer) return 0;
  ComPtr<IBasicVideo> basic;
  if (CheckFailed(renderer->QueryInterface(IID_IBasicVideo, basic.put_void()),
                  FailedCall::kVideoRendererQueryInterface))
    return kErrVideoPreview;
  // Before a session the output preview shows the input as the crop will cut it; during one
  // it shows what the encoder gets.
  if (!(m_pPreviewHost && m_pPreviewHost->session_running())) {
    VideoSize size = CaptureSizeOr320x240(*this);
    if (crop_enabled()) {
      const CropValues c = crop_values();
      size.width -= c.left + c.right;
      size.height -= c.top + c.bottom;
      if (CheckFailed(basic->SetSourcePosition(c.left, c.top, size.width, size.height),
                      FailedCall::kBasicVideoSetCroppedSourcePosition))
        return kErrVideoPreview;
    } else if (CheckFailed(basic->SetSourcePosition(0, 0, size.width, size.height),
                           FailedCall::kBasicVideoSetSourcePosition)) {
      return kErrVideoPreview;
    }
  }
  if (m_pPreviewHost)
    if (HRESULT hr = m_pPreviewHost->render_output(renderer.get()); FAILED(hr))
      WriteLogLine(L"Failed with error " + Hex(hr) + L":m_dialogPreview.render_output(pVideoRenderer)");
  return 0;
}

HRESULT DialogMain::RenderAudioPreview() {
  if (!m_pGraphBuilder) return 1;
  ComPtr<IBaseFilter> left;
  if (FAILED(m_pGraphBuilder->FindFilterByName(L"Meter Render", left.put())) || !left) return 0;
  if (m_pPreviewHost && FAILED(m_pPreviewHost->render_audio_left(left.get())))
    WriteLogLine(L"Error : Failed to render audio preview for the left channel");
  if (audio_channels() != 1) {
    ComPtr<IBaseFilter> right;
    if (SUCCEEDED(m_pGraphBuilder->FindFilterByName(L"Meter Render Right", right.put())) && right && m_pPreviewHost)
      if (HRESULT hr = m_pPreviewHost->render_audio_right(right.get()); FAILED(hr))
        WriteLogLine(L"Failed with error " + Hex(hr) + L":m_dialogPreview.render_audio_right(pVideoRenderer)");
  }
  return 0;
}

HRESULT DialogMain::UpdateCropOverlay() {
  if (!m_bVideoFormatApplied) return 0;
  if (m_bHeadless || !m_pPreviewHost || !m_pGraphBuilder) return E_FAIL;
  ComPtr<IBaseFilter> renderer;
  if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"Input Video Renderer", renderer.put()),
                  FailedCall::kGraphBuilderFindInputRenderer))
    return kErrVideoPreview;
  ComPtr<IVMRMixerBitmap> mixer;
  if (CheckFailed(renderer->QueryInterface(IID_IVMRMixerBitmap, mixer.put_void()),
                  FailedCall::kMixingRendererQueryMixerBitmap))
    return kErrVideoPreview;
  const VideoSize size = CaptureSizeOr320x240(*this);
  m_pPreviewHost->DrawCropOverlay(mixer.get(), size.width, size.height, crop_enabled(), crop_values());
  if (m_pPreviewHost->output_preview_shown()) RenderOutputPreview();
  return 0;
}

void DialogMain::SetCropRectangle(int left, int top, int right, int bottom) {
  m_profile.m_iCropLeft = left;
  m_profile.m_iCropTop = top;
  m_profile.m_iCropRight = right;
  m_profile.m_iCropBottom = bottom;
  UpdateCropOverlay();
}

void DialogMain::UpdateCropEdits() {
  if (m_pPreviewHost) m_pPreviewHost->ShowCropMargins(crop_values());
}

HRESULT DialogMain::MuteAudioInput(bool mute, bool report) {
  if (!m_pGraphBuilder) return 0;
  ComPtr<IBaseFilter> source;
  if (FAILED(FindAudioSource(source.put())) || !source) return E_FAIL;
  bool error = false;
  ComPtr<IEnumPins> pins;
  if (FAILED(source->EnumPins(pins.put())) || !pins) error = true;
  for (ComPtr<IPin> pin; !error && pins->Next(1, pin.put(), nullptr) == S_OK && pin;) {
    PIN_DIRECTION dir{};
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_INPUT) continue;
    ComPtr<IAMAudioInputMixer> mixer;
    if (FAILED(pin->QueryInterface(IID_IAMAudioInputMixer, mixer.put_void())) || !mixer) continue;
    BOOL enabled = FALSE;
    if (FAILED(mixer->get_Enable(&enabled))) {
      error = true;
      break;
    }
    if ((enabled != FALSE) == mute) {
      if (FAILED(mixer->put_Enable(mute ? FALSE : TRUE))) error = true;
      break;
    }
  }
  if (error && report) {
    ReportMessage(L"Mute functionality not supported by device",
                  L"This device does not support mute functionality, please use Device property page",
                  kIconInformation);
    // The device's own pages may still offer a way to silence it.
    if (!m_bHeadless && m_pWindow) m_pWindow->ShowAudioDevicePages();
    return E_FAIL;
  }
  return 0;
}

}  // namespace vtl::engine
