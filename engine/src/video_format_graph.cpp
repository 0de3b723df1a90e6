// The separate video-format graph: a fresh graph with only the video source (through the DV
// splitter and decoder for a DV camera) and the input preview, so that the capture format can
// be applied and watched before a session. The windowed program renders into the Video Mixing
// Renderer and sets its source rectangle; a controller without a window renders into a null
// renderer and has no rectangle to set.
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "filterkit/factories.h"
#include "profile/devices.h"

namespace vtl::engine {

// Builds the chain from the source towards the renderer, each filter being added before it is
// connected. Local pointers release their references on return; the filters live on because the
// graph holds its own.
HRESULT GraphBuilder::BuildVideoFormatGraph() {
  host_.TeardownGraph();
  if (!NewGraph(FailedCall::kCoCreateCaptureGraphBuilderNull)) return E_FAIL;

  ComPtr<IBaseFilter> source;
  // A source that cannot be created or added ends the build with 0, not an error, and leaves no
  // preview chain, so a result of 0 alone does not prove that a picture is shown.
  if (FAILED(filter_instance(CLSID_VideoInputDeviceCategory, settings_.video_device_name(), source.put())) ||
      FAILED(m_pGraphBuilder->AddFilter(source.get(), kVideoSourceName)))
    return 0;
  // The format is applied before anything is connected, so the connections below are negotiated
  // with it.
  if (!m_bDvVideoDevice && CheckFailed(SetVideoCaptureFormat(), FailedCall::kSetVideoCaptureFormat)) return E_FAIL;

  // Holds the last filter of the chain so far. Each optional stage connects to it and then takes
  // its place, so the later steps need not know which stages ran; with neither DV nor YV12, the
  // source feeds Input RGB directly.
  ComPtr<IBaseFilter> upstream = source;
  if (is_dv_source(settings_.video_device_name())) {
    ComPtr<IPin> out;
    if (CheckFailed(source->FindPin(L"1", out.put()), FailedCall::kFilterSourceFindPin)) return E_FAIL;
    ComPtr<IBaseFilter> splitter, decoder;
    constexpr SplitterStep step{L"dvSplit", FailedCall::kCoCreateDvSplitter,
                                FailedCall::kCaptureGraphBuilderFindPinFilterDVSplitter,
                                FailedCall::kGraphBuilderConnectOutSourceSplitter};
    if (AddDvSplitter(out.get(), step, splitter) < 0) return E_FAIL;
    if (AddDvDecoder(splitter.get(), FailedCall::kCoCreateDvDecoder, FailedCall::kConnectDirectDvSplitterDecoder,
                     E_FAIL, decoder) < 0)
      return E_FAIL;
    upstream = decoder;
  }

  if (m_bConvertToYV12) {
    ComPtr<IBaseFilter> yv12;
    if (HRESULT hr = AddNewFilter(
            [](IBaseFilter** f) { return CreateInstance_YUV12(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f)); },
            FailedCall::kCreateInstanceYUV12Null, L"YV12", FailedCall::kGraphBuilderAddFilterYV12, E_FAIL, yv12);
        FAILED(hr))
      return hr;
    // On failure the new filter is taken out of the graph again, so that it does not stay there
    // unconnected, and the caller gets the connection's own error code instead of E_FAIL.
    if (HRESULT hr = connect_with_category(m_pCaptureGraphBuilder.get(), upstream.get(), yv12.get(),
                                           &PIN_CATEGORY_CAPTURE, false);
        FAILED(hr)) {
      m_pGraphBuilder->RemoveFilter(yv12.get());
      return hr;
    }
    upstream = yv12;
  }

  ComPtr<IBaseFilter> rgb;
  if (HRESULT hr = AddNewFilter(
          [](IBaseFilter** f) {
            return CreateInstance_YUV12Conversion(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f));
          },
          FailedCall::kCreateInstanceYUV12ConversionNull, L"Input RGB", FailedCall::kGraphBuilderAddFilterInputRGB,
          kErrVideoPreview, rgb);
      FAILED(hr))
    return hr;
  // Handled like the YV12 stage: Input RGB is removed and the original code returned, while the
  // filters added earlier stay in the graph.
  if (HRESULT hr = connect_direct(m_pGraphBuilder.get(), upstream.get(), rgb.get()); FAILED(hr)) {
    m_pGraphBuilder->RemoveFilter(rgb.get());
    return hr;
  }

  ComPtr<IBaseFilter> renderer;
  if (settings_.m_bHeadless) {
    // Nothing to show: the preview ends in a null renderer, with the same connections.
    if (HRESULT hr = AddPreviewRenderer(PreviewRenderer::kInputVideo, renderer); FAILED(hr)) return E_FAIL;
    return CheckFailed(connect_direct(m_pGraphBuilder.get(), rgb.get(), renderer.get()),
                       FailedCall::kConnectDirectSourceRenderer)
               ? E_FAIL
               : 0;
  }
  // The order inside the condition matters: if creation fails, the short circuit keeps the empty
  // renderer pointer from reaching AddFilter.
  if (CheckFailed(
          CoCreateInstance(CLSID_VideoMixingRenderer, nullptr, CLSCTX_INPROC, IID_IBaseFilter, renderer.put_void()),
          FailedCall::kCoCreateInstanceVideoMixingRenderer) ||
      CheckFailed(m_pGraphBuilder->AddFilter(renderer.get(), L"Input Video Renderer"),
                  FailedCall::kGraphBuilderAddFilterFilterVideoMixingRenderer))
    return E_FAIL;
  ComPtr<IVMRFilterConfig> config;
  // The stream count shapes the renderer's input side, so it is set before Input RGB is connected
  // to it.
  if (CheckFailed(renderer->QueryInterface(IID_IVMRFilterConfig, config.put_void()),
                  FailedCall::kMixingRendererQueryFilterConfig) ||
      CheckFailed(config->SetNumberOfStreams(1), FailedCall::kVMRFilterConfigSetNumberOfStreams) ||
      CheckFailed(connect_direct(m_pGraphBuilder.get(), rgb.get(), renderer.get()),
                  FailedCall::kConnectDirectSourceRenderer))
    return E_FAIL;
  VideoSize size = settings_.video_size();
  // One bad dimension replaces both: 640 by 0 becomes 320 by 240, not 640 by 240.
  if (size.width <= 0 || size.height <= 0) size = {320, 240};
  ComPtr<IBasicVideo> basic;
  // The source rectangle refers to the incoming video, so it is set only after the renderer is
  // connected. It starts at the top left corner and spans the configured size.
  if (CheckFailed(renderer->QueryInterface(IID_IBasicVideo, basic.put_void()),
                  FailedCall::kMixingRendererQueryBasicVideo) ||
      CheckFailed(basic->SetSourcePosition(0, 0, size.width, size.height), FailedCall::kBasicVideoSetSourcePosition))
    return E_FAIL;
  return 0;
}

}  // namespace vtl::engine
