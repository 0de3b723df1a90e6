// The preview chains that branch off the capture and encoding graphs: the input and output
// video previews behind "Video Tee" and the audio meter behind "Audio Tee". Headless they end
// in null renderers, so the graph has the same shape without any window.
#include <functional>

#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "profile/devices.h"

namespace vtl::engine {
namespace {

constexpr DWORD kInprocServerOrHandler = CLSCTX_INPROC;  // server or handler
// SetupVideoPreview compares the configured device name with this one; on a match the source pin
// is looked for without a category.
constexpr wchar_t kAvcTapeDevice[] = L"Microsoft AV/C Tape Subunit Device";

HRESULT CreateByClass(REFCLSID clsid, IBaseFilter** out) {
  return CoCreateInstance(clsid, nullptr, kInprocServerOrHandler, IID_IBaseFilter, reinterpret_cast<void**>(out));
}

}  // namespace

// Creates a filter, adds it to the graph under `name` and leaves the reference in `out`, which is
// emptied first so that a failed creation cannot pass off a filter from an earlier call.
// CheckFailed gets the real HRESULT with the FailedCall that names the step, while the caller gets
// `code` instead. When AddFilter fails, `out` still holds a filter the graph does not have, so
// callers must go by the result and not by `out`.
HRESULT GraphBuilder::AddNewFilter(const std::function<HRESULT(IBaseFilter**)>& create, FailedCall create_call,
                                   const wchar_t* name, FailedCall add_call, HRESULT code, ComPtr<IBaseFilter>& out) {
  out = nullptr;
  if (CheckFailed(create(out.put()), create_call)) return code;
  if (CheckFailed(m_pGraphBuilder->AddFilter(out.get(), name), add_call)) return code;
  return S_OK;
}

// The names in the table are a contract with PreviewWindows, which finds these filters again with
// FindFilterByName; a name changed here alone would leave that preview without a picture or meter.
HRESULT GraphBuilder::AddPreviewRenderer(PreviewRenderer which, ComPtr<IBaseFilter>& out) {
  struct Calls {
    const wchar_t* name;
    FailedCall create_null, create_video, add;
  };
  static constexpr Calls kRenderers[] = {
      {L"Input Video Renderer", FailedCall::kCoCreateNullRendererAsVideoRenderer,
       FailedCall::kCoCreateVideoRendererAsVideoRenderer, FailedCall::kGraphBuilderAddFilterInputVideoRenderer},
      {L"Output Video Renderer", FailedCall::kCoCreateNullRendererAsVideoRenderer,
       FailedCall::kCoCreateVideoRendererAsVideoRenderer, FailedCall::kGraphBuilderAddFilterOutputVideoRenderer},
      {L"Meter Render", FailedCall::kCoCreateNullRendererAsMeterRenderer,
       FailedCall::kCoCreateVideoRendererAsMeterRenderer, FailedCall::kGraphBuilderAddFilterMeterRender},
      {L"Meter Render Right", FailedCall::kCoCreateNullRendererAsMeterRenderer2,
       FailedCall::kCoCreateVideoRendererAsMeterRenderer2, FailedCall::kGraphBuilderAddFilterMeterRenderRight},
  };
  // The enumerator's value is the row number, so the rows must stay in the order of
  // PreviewRenderer, and a new enumerator needs its row at the same place.
  const Calls& r = kRenderers[static_cast<int>(which)];
  const bool null = settings_.m_bHeadless;
  // The failed-call id follows the same choice as the class, so a report names the kind of
  // renderer that was really asked for.
  return AddNewFilter(
      [null](IBaseFilter** f) { return CreateByClass(null ? CLSID_NullRenderer : CLSID_VideoRenderer, f); },
      null ? r.create_null : r.create_video, r.name, r.add, kErrVideoPreview, out);
}

// Takes the result of a connection attempt that has already been made, since the argument is
// evaluated before the call. On failure the filter just added leaves the graph again, so no
// unconnected filter stays behind under its name, and the connection's own HRESULT is returned,
// not one of the kErr codes. Other success codes become S_OK.
HRESULT GraphBuilder::ConnectOrRemove(HRESULT connected, IBaseFilter* added, const wchar_t* line) {
  if (SUCCEEDED(connected)) return S_OK;
  m_pGraphBuilder->RemoveFilter(added);
  WriteLogLine(line);
  return connected;
}

HRESULT GraphBuilder::ConnectRenderer(IBaseFilter* upstream, IBaseFilter* renderer, const wchar_t* line) {
  HRESULT hr = connect_direct(m_pGraphBuilder.get(), upstream, renderer);
  // RenderStream may insert converters between the two filters, which the direct connection does
  // not try. If both ways fail, the result of this second one is returned.
  if (FAILED(hr)) hr = m_pCaptureGraphBuilder->RenderStream(nullptr, nullptr, upstream, nullptr, renderer);
  return ConnectOrRemove(hr, renderer, line);
}

// `category` and `fallback` describe the upstream pin and go straight to connect_with_category.
// Behind a tee the callers pass nullptr and true; directly behind the source they pass its pin
// category and the DV flag.
HRESULT GraphBuilder::AddYV12(IBaseFilter* upstream, const GUID* category, bool fallback, ComPtr<IBaseFilter>& out) {
  if (HRESULT hr = AddNewFilter(
          [](IBaseFilter** f) { return CreateInstance_YUV12(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f)); },
          FailedCall::kCreateInstanceYUV12, L"YV12", FailedCall::kGraphBuilderAddFilterYV12, kErrVideoPreview, out);
      FAILED(hr))
    return hr;
  return ConnectOrRemove(connect_with_category(m_pCaptureGraphBuilder.get(), upstream, out.get(), category, fallback),
                         out.get(), L"Error connecting YV12 filter.");
}

// Both previews use this, each with its own filter name and log line, because an input and an
// output converter can be in the graph together. Only a direct connection is tried, with no
// RenderStream as in ConnectRenderer.
HRESULT GraphBuilder::AddRgb(IBaseFilter* upstream, const wchar_t* name, FailedCall add_call, const wchar_t* line,
                             ComPtr<IBaseFilter>& out) {
  if (HRESULT hr = AddNewFilter(
          [](IBaseFilter** f) {
            return CreateInstance_YUV12Conversion(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f));
          },
          FailedCall::kCreateInstanceYUV12Conversion, name, add_call, kErrVideoPreview, out);
      FAILED(hr))
    return hr;
  return ConnectOrRemove(connect_direct(m_pGraphBuilder.get(), upstream, out.get()), out.get(), line);
}

HRESULT GraphBuilder::AddMixingRenderer(IBaseFilter* upstream) {
  // The windowed capture graph's input preview: the mixing renderer, so that the crop
  // rectangle can be drawn over the picture.
  ComPtr<IBaseFilter> renderer;
  // Carries the same name as the plain input renderer, so RenderInput and UpdateCropOverlay find
  // whichever of the two was built.
  if (HRESULT hr = AddNewFilter([](IBaseFilter** f) { return CreateByClass(CLSID_VideoMixingRenderer, f); },
                                FailedCall::kCoCreateMixingRenderer, L"Input Video Renderer",
                                FailedCall::kGraphBuilderAddFilterFilterVideoMixingRenderer, kErrVideoPreview,
                                renderer);
      FAILED(hr))
    return hr;
  // The stream count has to be set before the input pin is connected. Setting it, even to 1, puts
  // the renderer into mixing mode, which the IVMRMixerBitmap used by UpdateCropOverlay depends on.
  ComPtr<IVMRFilterConfig> config;
  if (CheckFailed(renderer->QueryInterface(IID_IVMRFilterConfig, config.put_void()),
                  FailedCall::kMixingRendererQueryFilterConfig) ||
      CheckFailed(config->SetNumberOfStreams(1), FailedCall::kVMRFilterConfigSetNumberOfStreams) ||
      CheckFailed(connect_direct(m_pGraphBuilder.get(), upstream, renderer.get()),
                  FailedCall::kConnectDirectRgbRenderer))
    return kErrVideoPreview;
  return 0;
}

// Builds one of two chains. With an applied format, or for a graph kind other than 1, it is
// source, tee, optional YV12, RGB, renderer. For kind 1 without an applied format it is source,
// optional YV12, RGB, tee, renderer. Both name the tee "Video Tee", which is how SetupVideoPreview
// finds it. `category` is used only for the connection that leaves the source itself.
HRESULT GraphBuilder::SetupInputVideoPreview(IBaseFilter* filter, const GUID* category) {
  const bool dv = is_dv_source(settings_.video_device_name());
  const auto create_tee = [](IBaseFilter** f) { return CreateByClass(CLSID_InfTee, f); };
  ComPtr<IBaseFilter> tee, yv12, rgb, renderer;
  const wchar_t* kRendererLine = L"Error connecting input preview renderer filter.";

  // This decides what the tee carries: here the source's own format, so each branch behind it
  // needs its own conversion; in the other layout RGB that is already converted. SetupVideoPreview
  // repeats the condition, and the two must change together.
  if (m_iGraphKind != 1 || m_bVideoFormatApplied) {
    if (HRESULT hr = AddNewFilter(create_tee, FailedCall::kCoCreateInfTee, L"Video Tee",
                                  FailedCall::kGraphBuilderAddFilterVideoTee, kErrDirectShow, tee);
        FAILED(hr))
      return hr;
    // The DV flag goes along as the fallback argument, so the category is treated differently for
    // a DV source than for other devices.
    if (HRESULT hr = connect_with_category(m_pCaptureGraphBuilder.get(), filter, tee.get(), category, dv); FAILED(hr)) {
      m_pGraphBuilder->RemoveFilter(tee.get());
      return hr;
    }
    // A borrowed pointer that moves down the chain; the ComPtr locals above keep each filter alive
    // until the function returns.
    IBaseFilter* upstream = tee.get();
    if (m_bConvertToYV12) {
      if (HRESULT hr = AddYV12(upstream, nullptr, true, yv12); FAILED(hr)) return hr;
      upstream = yv12.get();
    }
    if (HRESULT hr = AddRgb(upstream, L"Input RGB", FailedCall::kGraphBuilderAddFilterInputRGB,
                            L"Error connecting input preview RGB filter.", rgb);
        FAILED(hr))
      return hr;
    // For example, kind 1 in a window with an applied format gets the mixing renderer; kind 2 gets
    // the plain video renderer, and a headless run the null renderer through AddPreviewRenderer.
    if (!settings_.m_bHeadless && m_bVideoFormatApplied && m_iGraphKind != 2) return AddMixingRenderer(rgb.get());
    if (HRESULT hr = AddPreviewRenderer(PreviewRenderer::kInputVideo, renderer); FAILED(hr)) return hr;
    return ConnectRenderer(rgb.get(), renderer.get(), kRendererLine);
  }

  // The capture graph without an applied format: the input preview first, the tee behind it.
  IBaseFilter* upstream = filter;
  if (m_bConvertToYV12) {
    // Here the converter sits directly on the source, so the source's category and DV flag are
    // passed instead of the tee's nullptr and true.
    if (HRESULT hr = AddYV12(upstream, category, dv, yv12); FAILED(hr)) return hr;
    upstream = yv12.get();
  }
  if (HRESULT hr = AddRgb(upstream, L"Input RGB", FailedCall::kGraphBuilderAddFilterInputRGB,
                          L"Error connecting input preview RGB filter.", rgb);
      FAILED(hr))
    return hr;
  if (HRESULT hr = AddNewFilter(create_tee, FailedCall::kCoCreateInfTee, L"Video Tee",
                                FailedCall::kGraphBuilderAddFilterVideoTee, kErrDirectShow, tee);
      FAILED(hr))
    return hr;
  connect_direct(m_pGraphBuilder.get(), rgb.get(), tee.get());
  if (HRESULT hr = AddPreviewRenderer(PreviewRenderer::kInputVideo, renderer); FAILED(hr)) return hr;
  // The renderer hangs on the tee and not on the RGB filter, which leaves the tee free to feed the
  // output preview as well.
  return ConnectRenderer(tee.get(), renderer.get(), kRendererLine);
}

// Builds the input preview first, because that call creates the tee from which the output preview
// branches. Failures of the input part and of the tee lookup are returned as kErrVideoPreview; a
// failed connection in the output branch returns its own HRESULT.
HRESULT GraphBuilder::SetupVideoPreview(IBaseFilter* filter) {
  const GUID* category = settings_.video_device_name() == kAvcTapeDevice ? nullptr : &PIN_CATEGORY_CAPTURE;
  if (CheckFailed(SetupInputVideoPreview(filter, category), FailedCall::kSetupInputVideoPreviewOfTee))
    return kErrVideoPreview;
  ComPtr<IBaseFilter> tee;
  // SetupInputVideoPreview keeps the tee only in a local, so it is fetched back from the graph by
  // name.
  if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"Video Tee", tee.put()), FailedCall::kGraphBuilderFindPreviewTee))
    return kErrVideoPreview;
  const wchar_t* kRendererLine = L"Error connecting output preview renderer filter.";
  IBaseFilter* upstream = tee.get();
  ComPtr<IBaseFilter> yv12, rgb, renderer;
  // Same test as in SetupInputVideoPreview. When it is false the tee already delivers RGB, and the
  // output renderer is connected to it without a second converter.
  if (m_iGraphKind != 1 || m_bVideoFormatApplied) {
    if (m_bConvertToYV12) {
      if (HRESULT hr = AddYV12(upstream, nullptr, true, yv12); FAILED(hr)) return hr;
      upstream = yv12.get();
    }
    if (HRESULT hr = AddRgb(upstream, L"Output RGB", FailedCall::kGraphBuilderAddFilterOutputRGB,
                            L"Error connecting output preview RGB filter.", rgb);
        FAILED(hr))
      return hr;
    upstream = rgb.get();
  }
  if (HRESULT hr = AddPreviewRenderer(PreviewRenderer::kOutputVideo, renderer); FAILED(hr)) return hr;
  if (HRESULT hr = ConnectRenderer(upstream, renderer.get(), kRendererLine); FAILED(hr)) return hr;
  set_crossbar_route(m_pCaptureGraphBuilder.get(), settings_.video_crossbar_input(), settings_.audio_crossbar_input());
  return 0;
}

// The same audio chain without an encoder on the tee: a null `encoder` skips that connection.
HRESULT GraphBuilder::SetupAudioPreview(IBaseFilter* filter) { return SetupEncoderAudioTap(filter, nullptr); }

// Splits the filter's audio through "Audio Tee" into the encoder, if there is one, and "Audio
// Monitor", which feeds one or two meter renderers. The TRUE and 0 given to FindPin ask for the
// first audio output pin that is not connected yet, so this must run before anything else takes
// that pin.
HRESULT GraphBuilder::SetupEncoderAudioTap(IBaseFilter* filter, IBaseFilter* encoder) {
  ComPtr<IPin> audio;
  if (CheckFailed(
          m_pCaptureGraphBuilder->FindPin(filter, PINDIR_OUTPUT, nullptr, &MEDIATYPE_Audio, TRUE, 0, audio.put()),
          FailedCall::kCaptureGraphBuilderFindTeeAudioPin))
    return kErrVideoPreview;
  ComPtr<IBaseFilter> tee, meter, left, right;
  if (HRESULT hr = AddNewFilter([](IBaseFilter** f) { return CreateByClass(CLSID_InfTee, f); },
                                FailedCall::kCoCreateInfTee, L"Audio Tee", FailedCall::kGraphBuilderAddFilterAudioTee,
                                kErrVideoPreview, tee);
      FAILED(hr))
    return hr;
  if (HRESULT hr = ConnectOrRemove(connect_pin_direct(m_pGraphBuilder.get(), audio.get(), tee.get()), tee.get(),
                                   L"Error connecting audio preview tee filter.");
      FAILED(hr))
    return hr;
  // The encoder is connected before the meter filters are created, and its failure is the one
  // reported as kErrAudioDevice, which separates a broken encoding path from a broken meter.
  if (encoder &&
      CheckFailed(connect_direct(m_pGraphBuilder.get(), tee.get(), encoder), FailedCall::kConnectDirectTeeAudioEncoder))
    return kErrAudioDevice;

  if (HRESULT hr = AddNewFilter(
          [](IBaseFilter** f) {
            return CreateInstance_AudioLevel(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f));
          },
          FailedCall::kCreateInstanceAudioLevel, L"Audio Monitor", FailedCall::kGraphBuilderAddFilterAudioMonitor,
          kErrVideoPreview, meter);
      FAILED(hr))
    return hr;
  if (HRESULT hr = ConnectOrRemove(connect_direct(m_pGraphBuilder.get(), tee.get(), meter.get()), meter.get(),
                                   L"Error connecting audio monitor filter.");
      FAILED(hr))
    return hr;

  ComPtr<IAudioLevel> level;
  // The interface is optional: if the query fails, `level` stays empty, `look` does nothing and
  // the meter is still connected with its own settings.
  meter->QueryInterface(IID_IAudioLevel, level.put_void());
  // Gives a channel its meter settings, the same for both: channel 0 is left or mono, channel 1 is
  // right.
  const auto look = [&](LONG channel) {
    if (!level) return;
    level->set_flags(channel, 0x103);
    level->set_colors(channel, 0x4A4A4A, 0xB41C, 0xC88C, 0xE6BE);
    level->set_segments(channel, 4, 0x2D2D2D);
  };
  look(0);
  if (HRESULT hr = AddPreviewRenderer(PreviewRenderer::kMeterLeft, left); FAILED(hr)) return hr;
  if (HRESULT hr =
          ConnectRenderer(meter.get(), left.get(), L"Error connecting audio level meter renderer (left/mono) filter.");
      FAILED(hr))
    return hr;
  // Any channel count other than 1 gets the second meter: 1 builds only "Meter Render", 2 adds
  // "Meter Render Right". RenderAudio makes the same test when it looks for the right renderer.
  if (settings_.audio_channels() != 1) {
    look(1);
    if (HRESULT hr = AddPreviewRenderer(PreviewRenderer::kMeterRight, right); FAILED(hr)) return hr;
    if (HRESULT hr =
            ConnectRenderer(meter.get(), right.get(), L"Error connecting audio level meter renderer (right) filter.");
        FAILED(hr))
      return hr;
  }
  return 0;
}

}  // namespace vtl::engine
