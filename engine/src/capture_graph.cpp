// The controller's first graph: the capture sources (with the DV splitter and decoder for a
// DV camera), the previews, and the graph's clock settings. Three guarded sections (video,
// audio, graph streams): a failing section is reported and its filters removed, and the build
// goes on, so a session whose audio device is missing still has its video preview.
#include "devices/dv.h"
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "profile/devices.h"

namespace vtl::engine {
namespace {

// Builds a preview graph in which one variable, source, carries the current end of the video path:
// the device first, then a timecode reader, then the DV decoder. The sound path either branches
// off the same DV splitter, taps that source or opens a device of its own, so the video section
// has to run before the audio one. Filters are handed between sections by graph name as well as by
// pointer, which makes the names "dvSplit" and "DV Video Decoder" part of the contract. The graph
// is started once both paths and the clock settings have been attempted.
constexpr wchar_t kAvcTapeDevice[] = L"Microsoft AV/C Tape Subunit Device";

// The capture graph's DV splitter "dvSplit": behind the camera's output, whose connection is
// checked, or behind a DV sound device's, whose connection is not.
constexpr GraphBuilder::SplitterStep kCameraSplitter{L"dvSplit", FailedCall::kCoCreateDvSplitter,
                                                     FailedCall::kCaptureGraphBuilderFindPinFilterDVSplitter,
                                                     FailedCall::kGraphBuilderConnectOutSourceSplitter, true};
constexpr GraphBuilder::SplitterStep kSoundSplitter{L"dvSplit", FailedCall::kCoCreateDvSplitter,
                                                    FailedCall::kCaptureGraphBuilderFindPinFilterDVSplitter,
                                                    FailedCall::kGraphBuilderConnectPinSourceOutSplitter, false};

// Only creates the filter; the caller must still add it to the graph before connecting its pins.
HRESULT CreateInproc(REFCLSID clsid, ComPtr<IBaseFilter>& out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, IID_IBaseFilter, out.put_void());
}

}  // namespace

// Fills both graph members and ties them together; false means the failure has already gone
// through CheckFailed. The caller picks create_call so that a failed capture graph builder is
// recorded under its own step.
bool GraphBuilder::NewGraph(FailedCall create_call) {
  // A failure to make the filter graph shows as the failure of SetFiltergraph.
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, m_pGraphBuilder.put_void());
  if (CheckFailed(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                   m_pCaptureGraphBuilder.put_void()),
                  create_call))
    return false;
  // A null graph is turned into E_POINTER here, so the ignored result of the first
  // CoCreateInstance still ends in false.
  return !CheckFailed(m_pGraphBuilder ? m_pCaptureGraphBuilder->SetFiltergraph(m_pGraphBuilder.get()) : E_POINTER,
                      FailedCall::kCaptureGraphBuilderSetFiltergraph);
}

// Returns a negative code only when the graph objects cannot be made or the graph does not run.
// Failures inside the three sections are passed to ReportError, if report is set, and the method
// can still return 0, so a caller cannot read 0 as "video and audio both work".
HRESULT GraphBuilder::BuildCaptureGraph(bool report) {
  m_iGraphKind = 1;
  const bool video = settings_.video_enabled();
  const bool audio = settings_.audio_enabled();
  const std::wstring video_name = settings_.video_device_name();
  const std::wstring audio_name = settings_.audio_device_name();
  const bool video_dv = is_dv_source(video_name);
  // A DV device delivers DV, never one of the capture formats: windowed, the flag follows the
  // device this graph opens (the window builds its first graph before any device is chosen).
  if (settings_.m_bHeadless) {
    // Headless the flag is only raised here, never cleared; the windowed branch assigns it both
    // ways because the user may switch from a DV device to another one.
    if (video_dv || video_name == kAvcTapeDevice) m_bDvVideoDevice = true;
  } else if (video) {
    m_bDvVideoDevice = video_dv || video_name == kAvcTapeDevice;
  }
  // Windowed, the capture format is tried first in a graph of its own: when it applies, the
  // input preview gets the mixing renderer that the crop rectangle is drawn on.
  if (settings_.m_bHeadless)
    m_bVideoFormatApplied = false;
  else if (video)
    m_bVideoFormatApplied = BuildVideoFormatGraph() == 0;
  // Must follow the format trial above and precede NewGraph, which fills the graph members anew.
  host_.TeardownGraph();

  if (!NewGraph(FailedCall::kCoCreateCaptureGraphBuilder)) return kErrDirectShow;

  // The audio section reads this too, so every step that puts a filter behind the device has to
  // move it on.
  ComPtr<IBaseFilter> source;  // the current video source: the device, the reader, the DV decoder
  // Set as the last step of the video section, so a device that opened but failed later gets no
  // preview.
  bool video_built = false;
  bool dv_failure_reported = false;

  // ---- video ----
  if (video) {
    // The lambda lets each failing step return its code and leave just this section, not the whole
    // build.
    const HRESULT code = [&]() -> HRESULT {
      if (CheckFailed(video_name.empty() ? E_FAIL : S_OK, FailedCall::kVideoDeviceNamed)) return kErrNoVideoDevice;
      if (FAILED(filter_instance(CLSID_VideoInputDeviceCategory, video_name, source.put())) ||
          FAILED(m_pGraphBuilder->AddFilter(source.get(), kVideoSourceName))) {
        // The audio section reuses source when both device names match and tests it for null, so a
        // filter that never joined the graph must not stay here.
        source = nullptr;
        return kErrVideoSource;
      }
      if (settings_.m_bHeadless) WriteLogLine(L"Selected video input device: " + video_name);
      // The tape device also raises m_bDvVideoDevice, hence its separate test: it gets a capture
      // format, while a DV camera skips this step.
      if (!m_bDvVideoDevice || video_name == kAvcTapeDevice) {
        if (HRESULT hr = SetVideoCaptureFormat(); hr < 0) return hr;
      }
      if (video_dv || video_name == kAvcTapeDevice) m_bConvertToYV12 = true;
      // The reader takes over only when the call succeeds and also yields a filter; otherwise the
      // device itself stays the source.
      if (ComPtr<IBaseFilter> reader; SUCCEEDED(host_.LoadTimecodePlugin(source.get(), reader)) && reader)
        source = reader;
      if (video_dv) {
        ComPtr<IPin> out;
        // Two pin names are tried, "Output" and then "1". Only the second lookup goes through
        // CheckFailed, so a camera that merely lacks the first name records no failure.
        if (FAILED(source->FindPin(L"Output", out.put())) &&
            CheckFailed(source->FindPin(L"1", out.put()), FailedCall::kFilterSourceFindPin))
          return kErrDvCamera;
        ComPtr<IBaseFilter> splitter, decoder;
        if (HRESULT hr = AddDvSplitter(out.get(), kCameraSplitter, splitter); hr < 0) return hr;
        if (HRESULT hr = AddDvDecoder(splitter.get(), FailedCall::kCoCreateDvDecoder,
                                      FailedCall::kConnectDirectDvSplitterDecoder, kErrVideoPreview, decoder);
            hr < 0)
          return hr;
        // The preview now connects to decoded video. The splitter stays reachable by its graph
        // name, which is how the DV audio branch finds it.
        source = decoder;
      }
      video_built = true;
      return 0;
    }();
    if (code < 0) {
      if (report) host_.ReportError(code);
      host_.RemoveVideoPreviewChain();
      // Remembered so that a DV camera supplying both picture and sound does not produce a second
      // message from the audio section.
      if (video_dv) dv_failure_reported = report;
    }
  }

  // ---- audio ----
  const auto video_preview = [&]() -> HRESULT {
    // Nothing to preview counts as success, so callers need not test video_built first.
    if (!video_built) return 0;
    return CheckFailed(SetupVideoPreview(source.get()), FailedCall::kSetupVideoPreview) ? kErrVideoSource : 0;
  };
  const bool audio_dv = audio && is_dv_source(audio_name);
  HRESULT audio_code = 0;
  if (audio && audio_dv) {
    audio_code = [&]() -> HRESULT {
      if (settings_.m_bHeadless) WriteLogLine(L"Selected audio input device: " + audio_name);
      ComPtr<IBaseFilter> upstream;
      // With a DV camera as video source the splitter already exists and is looked up by name.
      // Otherwise the device is opened here for its sound alone, from the video input category,
      // and gets its own splitter.
      if (video && video_dv) {
        if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"dvSplit", upstream.put()),
                        FailedCall::kGraphBuilderFindDvSplit))
          return kErrDvDevice;
      } else {
        ComPtr<IBaseFilter> device;
        ComPtr<IPin> out;
        if (CheckFailed(filter_instance(CLSID_VideoInputDeviceCategory, audio_name, device.put()),
                        FailedCall::kFilterInstanceAudioDevice))
          return kErrAudioDevice;
        if (CheckFailed(m_pGraphBuilder->AddFilter(device.get(), kAudioSourceName),
                        FailedCall::kGraphBuilderAddAudioSource))
          return kErrAudioDevice;
        // TRUE restricts the search to unconnected pins and the index counts from zero, so 1 asks
        // for the second free output pin.
        if (CheckFailed(
                m_pCaptureGraphBuilder->FindPin(device.get(), PINDIR_OUTPUT, nullptr, nullptr, TRUE, 1, out.put()),
                FailedCall::kCaptureGraphBuilderFindAudioPin))
          return kErrDvDevice;
        if (HRESULT hr = AddDvSplitter(out.get(), kSoundSplitter, upstream); hr < 0) return hr;
      }
      ComPtr<IBaseFilter> resample;
      // The resampler sits between the splitter's output and the audio preview, so it must be in
      // the graph before connect_direct joins the two.
      if (CheckFailed(filter_instance(CLSID_AudioCompressorCategory, L"PCM", resample.put()),
                      FailedCall::kFilterInstanceSourceResampler))
        return kErrAudioResample;
      if (CheckFailed(m_pGraphBuilder->AddFilter(resample.get(), L"Audio Resample"),
                      FailedCall::kGraphBuilderAddFilterFilterSourceAudio))
        return kErrAudioResample;
      if (CheckFailed(connect_direct(m_pGraphBuilder.get(), upstream.get(), resample.get()),
                      FailedCall::kConnectDirectDvAudio))
        return kErrDvDevice;
      if (SetupAudioPreview(resample.get()) < 0) return kErrAudioDevice;
      // In this branch the picture is connected after the sound. For a DV camera the decoder is
      // fetched from the graph by name rather than taken from source.
      if (video_built) {
        if (m_bDvVideoDevice && video_dv) {
          ComPtr<IBaseFilter> decoder;
          if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"DV Video Decoder", decoder.put()),
                          FailedCall::kGraphBuilderFindDvDecoder))
            return kErrDvCamera;
          m_bConvertToYV12 = true;
          SetupVideoPreview(decoder.get());
        } else {
          if (HRESULT hr = video_preview(); hr < 0) return hr;
        }
      }
      return 0;
    }();
  } else if (audio && audio_name == kAvcTapeDevice) {
    audio_code = [&]() -> HRESULT {
      if (settings_.m_bHeadless) WriteLogLine(L"Selected audio input device: " + audio_name);
      ComPtr<IPin> out, demux_in;
      ComPtr<IBaseFilter> demuxer;
      // No audio device is opened for the tape unit: its sound comes out of the video section's
      // source. Without one, E_POINTER stands in for the lookup and the section ends with
      // kErrAudioFormatUnsupported.
      if (CheckFailed(source ? m_pCaptureGraphBuilder->FindPin(source.get(), PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0,
                                                               out.put())
                             : E_POINTER,
                      FailedCall::kCaptureGraphBuilderFindPinFilterSource))
        return kErrAudioFormatUnsupported;
      if (CheckFailed(CreateInproc(CLSID_CineFormDemuxer, demuxer), FailedCall::kCoCreateCineFormDemuxer))
        return kErrAudioFormatUnsupported;
      // The demuxer takes the DV splitter's name, so a lookup of "dvSplit" finds it in this kind
      // of graph.
      m_pGraphBuilder->AddFilter(demuxer.get(), L"dvSplit");
      if (CheckFailed(
              m_pCaptureGraphBuilder->FindPin(demuxer.get(), PINDIR_INPUT, nullptr, nullptr, TRUE, 0, demux_in.put()),
              FailedCall::kCaptureGraphBuilderFindPinFilterDVSplitter))
        return kErrAudioFormatUnsupported;
      m_pGraphBuilder->Connect(out.get(), demux_in.get());
      if (video_built) {
        m_bConvertToYV12 = true;
        // The picture is taken from the demuxer, not from source, whose output pin was offered to
        // the demuxer above.
        SetupVideoPreview(demuxer.get());
      }
      return 0;
    }();
  } else {
    // The video preview first; its failure is reported on its own and the audio goes on.
    if (HRESULT hr = video_preview(); hr < 0) {
      if (report) host_.ReportError(hr);
      host_.RemoveVideoPreviewChain();
    }
    if (audio) {
      audio_code = [&]() -> HRESULT {
        if (CheckFailed(audio_name.empty() ? E_FAIL : S_OK, FailedCall::kAudioDeviceNamed)) return kErrNoAudioDevice;
        ComPtr<IBaseFilter> audio_source;
        // One device serving both picture and sound is opened once and its filter shared. DV names
        // never get here, so source is the device or its timecode reader, not a decoder.
        if (video && audio_name == video_name) {
          if (!source) return kErrAudioDevice;
          audio_source = source;
        } else {
          if (FAILED(filter_instance(CLSID_AudioInputDeviceCategory, audio_name, audio_source.put())) ||
              FAILED(m_pGraphBuilder->AddFilter(audio_source.get(), kAudioSourceName)))
            return kErrAudioDevice;
          if (settings_.m_bHeadless) WriteLogLine(L"Selected audio input device: " + audio_name);
        }
        SetAudioCaptureFormat(audio_source.get(), 16);
        if (!settings_.m_bHeadless) RemoveUnsupportedSampleRates(audio_source.get(), 16);
        if (SetupAudioPreview(audio_source.get()) < 0) return kErrAudioDevice;
        return 0;
      }();
    }
  }
  if (audio_code < 0) {
    // Example: a DV camera used for both fails in the video section and is reported; the audio
    // section then fails too, for want of "dvSplit", and stays silent. The audio source is removed
    // either way.
    if (report && !(audio_dv && dv_failure_reported)) host_.ReportError(audio_code);
    host_.RemoveAudioSource();
  }

  // ---- graph streams ----
  const HRESULT streams_code = [&]() -> HRESULT {
    ComPtr<IAMGraphStreams> streams;
    if (CheckFailed(m_pGraphBuilder->QueryInterface(IID_IAMGraphStreams, streams.put_void()),
                    FailedCall::kGraphBuilderQueryGraphStreams))
      return kErrDirectShow;
    if (CheckFailed(streams->SyncUsingStreamOffset(TRUE), FailedCall::kGraphStreamsSyncUsingStreamOffset))
      return kErrDirectShow;
    // The latency is in units of 100 ns, so 1000000 allows 100 ms.
    if (CheckFailed(streams->SetMaxGraphLatency(1000000), FailedCall::kGraphStreamsSetMaxGraphLatency))
      return kErrDirectShow;
    return 0;
  }();
  // Reported only: no filter is removed, and the graph is still run without the failed clock
  // setting.
  if (streams_code < 0 && report) host_.ReportError(streams_code);

  if (audio) SetAudioInputLevel(settings_.audio_input_volume());
  if (HRESULT hr = host_.RunGraph(); hr < 0) return hr;
  // The capture watchdog; headless there is no window and the session loop watches instead.
  if (SessionWindow* window = host_.window(); !settings_.m_bHeadless && window) window->SetSessionTimer(1, 2000);
  return 0;
}

}  // namespace vtl::engine
