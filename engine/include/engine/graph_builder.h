// Graph building, a collaborator the controller (DialogMain) owns: the capture graph, the
// encoding graph and the video-format graph, the filter chains they share (the previews, the
// DV splitter, decoder and resampler, the conversions, the multiplexer with its inputs, the
// file output), the capture devices' formats and the encoders' settings.
//
// It keeps what a build decides (which graph stands, whether the capture format applied,
// whether frames are converted to YV12, whether the video device delivers DV, the encoded
// size, the multiplexer's frame rate), and reaches the controller only through GraphHost: the
// session's settings, the log and reports, the graph objects, and the controller's own steps
// a build calls (the graph's run and teardown, the timecode plug-in, the publishing set-up of
// the multiplexer, the main window). The controller's façade forwards its graph methods here
// and keeps the decisions under its own member names (references into this object).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dshow/dshow.h"
#include "engine/encoder_settings.h"
#include "engine/failed_calls.h"
#include "filterkit/interfaces.h"
#include "win/com.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {

class DialogMain;
class SessionWindow;

// The graph objects the controller holds and a build makes or fills: the filter graph, its
// capture graph builder, the multiplexer (kept across sessions) and the crop filter's control.
struct GraphObjects {
  ComPtr<IGraphBuilder>& graph;
  ComPtr<ICaptureGraphBuilder2>& capture;
  ComPtr<IBaseFilter>& mux;
  ComPtr<ICrop>& crop;
};

// What graph building needs of the controller.
class GraphHost {
 public:
  virtual ~GraphHost() = default;
  // The session's settings: the controller's accessors (either mode), read only.
  virtual const DialogMain& settings() const = 0;
  virtual GraphObjects objects() = 0;
  // The log: a failed call's line ("Failed with error %x:" and its text; true when `hr`
  // failed), a log line, a line for the log file only, and a report of an application code.
  virtual bool CheckFailed(HRESULT hr, FailedCall call) = 0;
  virtual void WriteLogLine(const std::wstring& text) = 0;
  virtual void WriteLogFile(const std::wstring& text) = 0;
  virtual void ReportError(HRESULT code) = 0;
  // The graph's run (without the dump) and teardown, and the removal of a failed section.
  virtual HRESULT RunGraph() = 0;
  virtual void TeardownGraph() = 0;
  virtual void RemoveVideoPreviewChain() = 0;
  virtual void RemoveAudioSource() = 0;
  // A timecode plug-in's reader behind the source: S_OK with the reader standing behind it.
  virtual HRESULT LoadTimecodePlugin(IBaseFilter* source, ComPtr<IBaseFilter>& reader) = 0;
  // The multiplexer's publishing set-up: the servers' access modules, their authentication
  // and the unattended mode of a headless session.
  virtual void SetUpPublishing(IPlcConfig2* plc) = 0;
  // The main window (its settings page's sample rates, the capture watchdog); null headless.
  virtual SessionWindow* window() = 0;
};

class GraphBuilder {
 public:
  explicit GraphBuilder(GraphHost* host);
  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;

  // ---- the three graphs (the controller's façade documents them) ----
  HRESULT BuildCaptureGraph(bool report);
  HRESULT BuildEncodingGraph();
  HRESULT BuildVideoFormatGraph();

  // ---- capture formats ----
  HRESULT SetVideoCaptureFormat();
  HRESULT SetVideoCaptureSubtype(const GUID& subtype, int width, int height, double rate);
  HRESULT ChangeDVSize();
  HRESULT SetAudioCaptureFormat(IBaseFilter* source, int bits);
  HRESULT FindVideoSource(IBaseFilter** out);
  HRESULT FindAudioSource(IBaseFilter** out);
  HRESULT SetAudioInputLevel(int percent);
  HRESULT GetAudioInputLevel(int* percent);
  HRESULT UnsupportedSampleRates(IBaseFilter* source, int bits, const std::vector<int>& rates,
                                 std::vector<int>& unsupported);
  HRESULT RemoveUnsupportedSampleRates(IBaseFilter* source, int bits);

  // ---- encoders' settings ----
  HRESULT Resample(int rate);
  HRESULT ChangeVideoSettings(const VideoEncoderSettings& video);
  HRESULT AudioBitRate(ICaptureGraphBuilder2* builder, const AudioEncoderSettings& audio);
  HRESULT ChangeAACSettings(ICaptureGraphBuilder2* builder, const AudioEncoderSettings& audio);

  // ---- what a build decides (the controller's names are references to these) ----
  bool m_bVideoFormatApplied = true;
  int m_iGraphKind = 0;  // 0 no graph, 1 capture graph, 2 encoding graph
  bool m_bDvVideoDevice = false;
  bool m_bConvertToYV12 = false;
  int m_iEncodedWidth = 0, m_iEncodedHeight = 0;
  double m_ActualFrameRate = 0.0;

  // A DV splitter added under `name` behind `out`: created (-107), its free input found
  // (-107) and joined with the graph's intelligent connection (-107 when checked), each step
  // logged by its failed call.
  struct SplitterStep {
    const wchar_t* name;
    FailedCall create, find, connect;
    bool connect_checked = true;
  };
  // The preview renderers a chain ends in.
  enum class PreviewRenderer { kInputVideo, kOutputVideo, kMeterLeft, kMeterRight };

 private:
  // ---- the chains ----
  // A fresh filter graph with its capture graph builder; false (logged) when the builder cannot
  // be made or given the graph; `create_call` names the builder's creation in the log.
  bool NewGraph(FailedCall create_call);
  // Creates a filter and adds it under `name`; `code` (and the failed-call line) on failure.
  HRESULT AddNewFilter(const std::function<HRESULT(IBaseFilter**)>& create, FailedCall create_call, const wchar_t* name,
                       FailedCall add_call, HRESULT code, ComPtr<IBaseFilter>& out);
  // A preview renderer: the null renderer headless, else the video renderer.
  HRESULT AddPreviewRenderer(PreviewRenderer which, ComPtr<IBaseFilter>& out);
  // The mixing renderer as "Input Video Renderer" behind `upstream` (windowed capture graph).
  HRESULT AddMixingRenderer(IBaseFilter* upstream);
  // A failed connection removes the filter just added and writes `line`; its HRESULT.
  HRESULT ConnectOrRemove(HRESULT connected, IBaseFilter* added, const wchar_t* line);
  // Direct, else through the capture graph builder's RenderStream.
  HRESULT ConnectRenderer(IBaseFilter* upstream, IBaseFilter* renderer, const wchar_t* line);
  HRESULT AddYV12(IBaseFilter* upstream, const GUID* category, bool fallback, ComPtr<IBaseFilter>& out);
  HRESULT AddRgb(IBaseFilter* upstream, const wchar_t* name, FailedCall add_call, const wchar_t* line,
                 ComPtr<IBaseFilter>& out);
  HRESULT SetupInputVideoPreview(IBaseFilter* filter, const GUID* category);
  HRESULT SetupVideoPreview(IBaseFilter* filter);
  HRESULT SetupAudioPreview(IBaseFilter* filter);
  // The audio preview with the tee's first branch going to the audio encoder (null: none).
  HRESULT SetupEncoderAudioTap(IBaseFilter* filter, IBaseFilter* encoder);
  HRESULT AddDvSplitter(IPin* out, const SplitterStep& step, ComPtr<IBaseFilter>& splitter);
  // The DV video decoder "DV Video Decoder" behind the splitter at the session's display size:
  // -104, or `connect_code` when the splitter does not connect to it.
  HRESULT AddDvDecoder(IBaseFilter* splitter, FailedCall create_call, FailedCall connect_call, HRESULT connect_code,
                       ComPtr<IBaseFilter>& decoder);
  HRESULT AddDvResampler(IBaseFilter* splitter, FailedCall connect_call, ComPtr<IBaseFilter>& resample);
  HRESULT AddMultiplexer();
  HRESULT AttachTimecode(ComPtr<IBaseFilter>& source);
  HRESULT AddFileOutput();
  HRESULT BuildAudioChain(IBaseFilter* head, bool dv_splitter, IBaseFilter* encoder, const AudioEncoderSettings& audio);
  HRESULT BuildVideoChain(IBaseFilter* source, ComPtr<IBaseFilter> video, const VideoEncoderSettings& settings);
  // The audio source's format interface and its capability count; 0 or -119 (the interface's
  // failure logged as `find_call`).
  HRESULT AudioCapabilities(IBaseFilter* source, FailedCall find_call, ComPtr<IAMStreamConfig>& config, int32_t* count,
                            int32_t* size);
  // The mixer of the audio source's first enabled input; null when there is none.
  ComPtr<IAMAudioInputMixer> EnabledMixerInput(IBaseFilter* source);

  // The controller's side, under the names the steps use.
  bool CheckFailed(HRESULT hr, FailedCall call) { return host_.CheckFailed(hr, call); }
  void WriteLogLine(const std::wstring& text) { host_.WriteLogLine(text); }
  void WriteLogFile(const std::wstring& text) { host_.WriteLogFile(text); }

  GraphHost& host_;
  const DialogMain& settings_;
  ComPtr<IGraphBuilder>& m_pGraphBuilder;
  ComPtr<ICaptureGraphBuilder2>& m_pCaptureGraphBuilder;
  ComPtr<IBaseFilter>& m_pZktMuxFilter;
  ComPtr<ICrop>& m_pCrop;
};

// The controller's answers to its graph builder.
class DialogMainGraphHost final : public GraphHost {
 public:
  explicit DialogMainGraphHost(DialogMain* owner) : m_pOwner(owner) {}
  const DialogMain& settings() const override;
  GraphObjects objects() override;
  bool CheckFailed(HRESULT hr, FailedCall call) override;
  void WriteLogLine(const std::wstring& text) override;
  void WriteLogFile(const std::wstring& text) override;
  void ReportError(HRESULT code) override;
  HRESULT RunGraph() override;
  void TeardownGraph() override;
  void RemoveVideoPreviewChain() override;
  void RemoveAudioSource() override;
  HRESULT LoadTimecodePlugin(IBaseFilter* source, ComPtr<IBaseFilter>& reader) override;
  void SetUpPublishing(IPlcConfig2* plc) override;
  SessionWindow* window() override;

 private:
  DialogMain* m_pOwner;
};

}  // namespace vtl::engine
