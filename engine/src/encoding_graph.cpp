// The complete graph of one session built on the capture graph: the sources, the audio chain
// with its encoder, the video chain with its encoder, the multiplexer "Mux" kept across
// sessions with its publishing settings, and the file output.
#include <string>

#include "audio_caps.h"
#include "aac/aac_encoder.h"
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/encoder_settings.h"
#include "engine/graph_helpers.h"
#include "engine/video_size.h"
#include "filterkit/factories.h"
#include "filterkit/interfaces.h"
#include "filterkit/media_type.h"
#include "h264/h264_interfaces.h"
#include "profile/config.h"
#include "profile/devices.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

// Compared as an exact name. If both devices bear it, the graph is rebuilt from nothing; as a
// sound device it is refused unless both names also pass is_dv_source.
constexpr wchar_t kAvcTapeDevice[] = L"Microsoft AV/C Tape Subunit Device";
// Frames an encoder may hold waiting: about a quarter second at 30 frames a second.
constexpr LONG kEncoderQueueFrames = 8;
// Blocks an audio encoder may hold waiting: a capture block is tens of milliseconds, so this is
// most of a second, longer than any stall a busy machine gives a coder that needs a few
// percent of a core.
constexpr LONG kAudioEncoderQueueBlocks = 32;

HRESULT CreateNamed(const char* function, ComPtr<IBaseFilter>& out) {
  return create_filter(function, nullptr, IID_IBaseFilter, out.put_void());
}

HRESULT CreateInproc(REFCLSID clsid, ComPtr<IBaseFilter>& out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, IID_IBaseFilter, out.put_void());
}

// A kept multiplexer can be used again only when it stands in no graph and still has its three
// pins; anything else (a teardown that could not remove it, a broken object) means a new one.
bool MuxReusable(IBaseFilter* mux) {
  FILTER_INFO info{};
  if (FAILED(mux->QueryFilterInfo(&info))) return false;
  ComPtr<IFilterGraph> graph;
  // QueryFilterInfo hands over a counted reference to the graph. Attaching it without another
  // AddRef lets the ComPtr release it on each way out.
  graph.attach(info.pGraph);
  if (graph) return false;
  for (const wchar_t* pin : {L"video", L"audio", L"stream"}) {
    // These are the pin names AddMultiplexer looks up afterwards, so a filter lacking one is
    // turned down here, where it can still be replaced.
    ComPtr<IPin> p;
    if (FAILED(mux->FindPin(pin, p.put())) || !p) return false;
  }
  return true;
}

// The encoding graph's DV splitters: behind a DV pair's camera or its sound device alone, behind
// the capture graph's DV camera, and behind a DV sound device beside another camera.
constexpr GraphBuilder::SplitterStep kPairCameraSplitter{L"SPLITTER", FailedCall::kCoCreateDvSplitterAsSource,
                                                         FailedCall::kCaptureGraphBuilderFindSplitterInOfSource,
                                                         FailedCall::kGraphBuilderConnectOutSourceSplitter};
constexpr GraphBuilder::SplitterStep kPairSoundSplitter{L"SPLITTER", FailedCall::kCoCreateDvSplitterAsSource,
                                                        FailedCall::kCaptureGraphBuilderFindSplitterInOfSource,
                                                        FailedCall::kGraphBuilderConnectPinSourceOutSplitter};
constexpr GraphBuilder::SplitterStep kCameraSplitter{L"dvSplit", FailedCall::kCoCreateDvSplitterAsDVSplitter,
                                                     FailedCall::kCaptureGraphBuilderFindSplitterInOfDVSplitter,
                                                     FailedCall::kGraphBuilderConnectOutSourceSplitter};
constexpr GraphBuilder::SplitterStep kSoundSplitter{L"SPLITTER", FailedCall::kCoCreateDvSplitterAsSplitter,
                                                    FailedCall::kCaptureGraphBuilderFindSplitterInOfSplitter,
                                                    FailedCall::kGraphBuilderConnectPinSourceOutSplitter};

// The filter's input is connected with planar YUV (the crop filter then refuses odd margins).
bool PlanarInput(IBaseFilter* filter) {
  // Needs the input to be connected already, since the type is read from the connection. A missing
  // or unconnected pin counts as not planar.
  ComPtr<IPin> in;
  AM_MEDIA_TYPE mt{};
  if (FAILED(filter->FindPin(L"Input", in.put())) || !in || FAILED(in->ConnectionMediaType(&mt))) return false;
  const bool planar = ::is_planar_yuv(mt.subtype);
  // ConnectionMediaType fills in a copy whose format block belongs to the caller, so it has to be
  // freed once the subtype has been read.
  vtl::dshow::FreeMediaType(mt);
  return planar;
}

}  // namespace

// With video enabled the video codec alone decides, so AAC sound beside VP6 video still goes to
// the File Writer. The audio codec counts only in a session without video. AddFileOutput chooses
// its branch by this answer.
bool DialogMain::IsZkmOutput() const {
  if (video_enabled()) return video_codec() == 1;
  return audio_enabled() && (audio_codec() == 2 || audio_codec() == 3);
}

double DialogMain::video_queue_limit() const { return 30.0; }
// With H.264 the audio limit is four times the video limit. AddMultiplexer passes both to the
// stream pin.
double DialogMain::audio_queue_limit() const { return video_codec() == 1 ? 120.0 : 30.0; }

// Sets the output format of the filter named "Audio Resample" by picking the first offered format
// with this rate and channel count. Both callers add that filter and connect its input before they
// come here.
HRESULT GraphBuilder::Resample(int rate) {
  ComPtr<IBaseFilter> resample;
  if (HRESULT hr = m_pGraphBuilder->FindFilterByName(L"Audio Resample", resample.put()); FAILED(hr)) return hr;
  ComPtr<IPin> out;
  if (FAILED(resample->FindPin(L"Out", out.put())) || !out) return E_FAIL;
  ComPtr<IAMStreamConfig> config;
  if (HRESULT hr = out->QueryInterface(IID_IAMStreamConfig, config.put_void()); FAILED(hr)) return hr;
  // Any choice but 1 asks for two channels, which includes choice 3, the one ChangeAACSettings
  // takes as parametric stereo.
  const WORD channels = settings_.audio_channels() == 1 ? 1 : 2;
  return SetFirstFittingCapability(config.get(), [&](const WAVEFORMATEX& wf) {
    return wf.nSamplesPerSec == static_cast<DWORD>(rate) && wf.nChannels == channels;
  });
}

// Puts the multiplexer into the graph and prepares its pins. It has to run before AttachTimecode,
// the two chains and the file output, since they all reach for m_pZktMuxFilter. The settings are
// written again for each graph, including when the filter is kept from the session before.
HRESULT GraphBuilder::AddMultiplexer() {
  if (m_pZktMuxFilter && !MuxReusable(m_pZktMuxFilter.get())) {
    WriteLogFile(L"The multiplexer kept from the last session cannot be used again; a new one is made.");
    // Dropping the reference is what makes the next test create a new filter.
    m_pZktMuxFilter = nullptr;
  }
  if (!m_pZktMuxFilter &&
      CheckFailed(CreateNamed("ZktMuxCreateInstance", m_pZktMuxFilter), FailedCall::kZktMuxCreateInstance))
    return kErrZktOutput;
  if (CheckFailed(m_pGraphBuilder->AddFilter(m_pZktMuxFilter.get(), L"Mux"),
                  FailedCall::kGraphBuilderAddFilterZktMuxFilter))
    return kErrZktOutput;

  // Ties each input pin to the failed-call names of its three steps, so one loop can serve both
  // pins and still report which step failed.
  struct InputPin {
    const wchar_t* name;
    FailedCall find, query, grow;
  };
  static constexpr InputPin kInputs[] = {
      {L"video", FailedCall::kZktMuxFilterFindVideoPin, FailedCall::kVideoPinQueryAllocatorConfig,
       FailedCall::kVideoAllocatorConfigSetAutoGrow},
      {L"audio", FailedCall::kZktMuxFilterFindAudioPin, FailedCall::kAudioPinQueryAllocatorConfig,
       FailedCall::kAudioAllocatorConfigSetAutoGrow},
  };
  for (const InputPin& in : kInputs) {
    ComPtr<IPin> pin;
    ComPtr<IAllocatorConfig> config;
    if (CheckFailed(m_pZktMuxFilter->FindPin(in.name, pin.put()), in.find)) return kErrZktOutput;
    if (CheckFailed(pin->QueryInterface(IID_IAllocatorConfig, config.put_void()), in.query)) return kErrZktOutput;
    // Set on both inputs while they are still unconnected, because the encoders are joined to them
    // later by the two chains.
    if (CheckFailed(config->SetAutoGrow(TRUE), in.grow)) return kErrZktOutput;
  }

  ComPtr<IPin> stream;
  ComPtr<IPlcConfig2> plc;
  if (CheckFailed(m_pZktMuxFilter->FindPin(L"stream", stream.put()), FailedCall::kZktMuxFilterFindStreamPin))
    return kErrZktOutput;
  if (CheckFailed(stream->QueryInterface(IID_IPlcConfig2, plc.put_void()), FailedCall::kPinMuxOutRealQueryInterface))
    return kErrZktOutput;
  host_.SetUpPublishing(plc.get());
  // The limits are written after SetUpPublishing, so they hold whatever that call may have put in
  // their place.
  plc->SetVideoQueueLimit(settings_.video_queue_limit());
  plc->SetAudioQueueLimit(settings_.audio_queue_limit());
  return 0;
}

// Puts a timecode reader in the camera's place when one can be loaded. The parameter is both input
// and output: on success the caller goes on with the reader and looks for output pins there. The
// multiplexer must be in place, since its stream pin receives the lookup function and the
// interval.
HRESULT GraphBuilder::AttachTimecode(ComPtr<IBaseFilter>& source) {
  ComPtr<IBaseFilter> reader;
  // Having no reader is not an error. The source stays as it was and the graph is built without
  // timecode.
  if (host_.LoadTimecodePlugin(source.get(), reader) < 0 || !reader) return 0;
  ComPtr<IPin> stream;
  ComPtr<IPlcConfig2> plc;
  if (CheckFailed(m_pZktMuxFilter->FindPin(L"stream", stream.put()), FailedCall::kZktMuxFilterFindOutPin))
    return kErrZktOutput;
  if (CheckFailed(stream->QueryInterface(IID_IPlcConfig2, plc.put_void()), FailedCall::kMuxOutPinQueryPlcConfig))
    return kErrZktOutput;
  plc->SetTimecodeSource(&DialogMain::LookupTimecode);
  // The first argument is used as a number of frames: 30 of them at 15 frames a second give
  // 20000000 units of 100 ns, two seconds.
  plc->SetTimecodeInterval(TimecodeInterval(settings_.timecode_frame_rate(), settings_.video_framerate()));
  // Replaced only after the multiplexer accepted the request for its interface, so an error return
  // leaves the caller's source untouched.
  source = reader;
  return 0;
}

// Creates the splitter, adds it under the step's name and joins it behind the given pin. The step
// carries the name and the failed-call values, so the camera and sound cases share this code but
// are told apart in the log.
HRESULT GraphBuilder::AddDvSplitter(IPin* out, const SplitterStep& step, ComPtr<IBaseFilter>& splitter) {
  if (CheckFailed(CreateInproc(CLSID_DVSplitter, splitter), step.create)) return kErrDvDevice;
  m_pGraphBuilder->AddFilter(splitter.get(), step.name);
  ComPtr<IPin> in;
  if (CheckFailed(m_pCaptureGraphBuilder->FindPin(splitter.get(), PINDIR_INPUT, nullptr, nullptr, TRUE, 0, in.put()),
                  step.find))
    return kErrDvDevice;
  // Connect may put further filters between the two pins, unlike ConnectDirect. A null pin is not
  // passed on but becomes E_POINTER, so a device without the expected pin is treated like a
  // refused connection.
  const HRESULT connected = out ? m_pGraphBuilder->Connect(out, in.get()) : E_POINTER;
  if (step.connect_checked && CheckFailed(connected, step.connect)) return kErrDvDevice;
  return 0;
}

// The caller supplies the names for the create and connect failures, and the code to return when
// the connection fails; the remaining failures return kErrDvCamera.
HRESULT GraphBuilder::AddDvDecoder(IBaseFilter* splitter, FailedCall create_call, FailedCall connect_call,
                                   HRESULT connect_code, ComPtr<IBaseFilter>& decoder) {
  if (CheckFailed(CreateInproc(CLSID_DVVideoCodec, decoder), create_call)) return kErrDvCamera;
  if (CheckFailed(m_pGraphBuilder->AddFilter(decoder.get(), L"DV Video Decoder"),
                  FailedCall::kGraphBuilderAddFilterFilterDVDecoder))
    return kErrDvCamera;
  if (CheckFailed(connect_direct(m_pGraphBuilder.get(), splitter, decoder.get()), connect_call)) return connect_code;
  // The size is changed last, when the decoder stands in the graph and has its input connected.
  if (CheckFailed(ChangeDVSize(), FailedCall::kChangeDVSize)) return kErrDvCamera;
  return 0;
}

// "Audio Resample" behind a DV splitter, at the session's rate.
HRESULT GraphBuilder::AddDvResampler(IBaseFilter* splitter, FailedCall connect_call, ComPtr<IBaseFilter>& resample) {
  if (CheckFailed(filter_instance(CLSID_AudioCompressorCategory, L"PCM", resample.put()),
                  FailedCall::kFilterInstanceSourceResampler))
    return kErrAudioResample;
  if (CheckFailed(m_pGraphBuilder->AddFilter(resample.get(), L"Audio Resample"),
                  FailedCall::kGraphBuilderAddFilterFilterSourceAudio))
    return kErrAudioResample;
  // The input is connected before Resample is called to choose the output format. BuildAudioChain
  // later finds this filter by its name and does not make a second one.
  if (CheckFailed(connect_direct(m_pGraphBuilder.get(), splitter, resample.get()), connect_call)) return kErrDvDevice;
  if (CheckFailed(Resample(settings_.audio_samplerate()), FailedCall::kResample)) return kErrAudioResample;
  return 0;
}

// Builds the graph from the sources outward. Encoders and multiplexer are added first and
// connected later, as the chains reach them. A negative return leaves behind what has been added
// so far; nothing is undone here.
HRESULT GraphBuilder::BuildEncodingGraph() {
  m_iGraphKind = 2;
  const std::wstring video_name = settings_.video_device_name();
  const std::wstring audio_name = settings_.audio_device_name();
  const bool video = settings_.video_enabled();
  const bool audio = settings_.audio_enabled();
  const bool both_dv = is_dv_source(video_name) && is_dv_source(audio_name);
  // Two tests on purpose: dv_pair decides whether the graph is started afresh, while both_dv
  // decides whether picture and sound are taken from one splitter.
  const bool dv_pair = both_dv || (video_name == kAvcTapeDevice && audio_name == kAvcTapeDevice);

  // 2. Sources: a DV pair starts from nothing; otherwise the capture sources stay.
  if (dv_pair) {
    host_.TeardownGraph();
    // The old graph must be torn down first, since NewGraph sets up the builders that the steps
    // below use.
    if (!NewGraph(FailedCall::kCoCreateCaptureGraphBuilder)) return kErrDirectShow;
  } else {
    if (!m_pGraphBuilder || !m_pCaptureGraphBuilder) return kErrDirectShow;
    // Clears away what a former build put behind the capture sources. The sources themselves stay
    // and are found again by name in step 8.
    RemoveFiltersDownstreamFromSources(m_pGraphBuilder.get());
  }

  // 3.
  const bool video_dv = is_dv_source(video_name);
  // The flag makes step 8 skip SetVideoCaptureFormat, and it makes BuildVideoChain convert to
  // YV12. The tape device sets it too, even where no splitter is put behind it.
  if (video_dv || video_name == kAvcTapeDevice) m_bDvVideoDevice = true;
  const bool to_file = settings_.save_to_file();
  // What the encoders are given, taken from the session's settings once.
  const VideoEncoderSettings video_settings = VideoEncoderSettingsOf(settings_);
  const AudioEncoderSettings audio_settings = AudioEncoderSettingsOf(settings_);

  // 4. The audio encoder.
  ComPtr<IBaseFilter> audio_encoder;
  if (audio) {
    // Codec 0 is MP3 and 1 is Nellymoser. Any other value takes the AAC encoder, where
    // ChangeAACSettings later tells 3 from 2.
    const int acodec = audio_settings.codec;
    if (acodec == 0) {
      if (CheckFailed(CreateNamed("MP3TransCreateInstance", audio_encoder), FailedCall::kMP3TransCreateInstance))
        return kErrMp3Output;
    } else if (acodec == 1) {
      if (CheckFailed(CreateNamed("ZktEncNMCreateInstance", audio_encoder), FailedCall::kZktEncNMCreateInstance))
        return kErrNellymoser;
    } else {
      if (CheckFailed(CoCreateInstance(CLSID_AACEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                       audio_encoder.put_void()),
                      FailedCall::kCoCreateInstanceAACEncoder))
        return kErrNoAacEncoder;
    }
    // The name matters: AudioBitRate and ChangeAACSettings find the encoder by it. The filter
    // stands unconnected until BuildAudioChain runs.
    if (CheckFailed(m_pGraphBuilder->AddFilter(audio_encoder.get(), L"Audio Encoder"),
                    FailedCall::kGraphBuilderAddFilterFilterAudioEncoder))
      return kErrMp3Output;
  }

  // 5-7. The multiplexer with its pins and publishing settings.
  if (HRESULT hr = AddMultiplexer(); hr < 0) return hr;

  // 8. Sources.
  ComPtr<IBaseFilter> source, video_head, audio_head;
  // Tells BuildAudioChain that its head is already a resampler, whose output pin is found by the
  // name "Out".
  bool dv_splitter = false;
  if (both_dv) {
    if (video) {
      ComPtr<IBaseFilter> device;
      // A failure here leaves source empty and is caught by the test below, which returns the
      // camera error.
      if (SUCCEEDED(filter_instance(CLSID_VideoInputDeviceCategory, video_name, device.put())) &&
          SUCCEEDED(m_pGraphBuilder->AddFilter(device.get(), kVideoSourceName))) {
        source = device;
        if (HRESULT hr = AttachTimecode(source); hr < 0) return hr;
      }
      ComPtr<IPin> out;
      // The pin may be called "Output" or "1". Missing the first name is no failure, and only a
      // miss on the second is passed to CheckFailed.
      if (!source || (FAILED(source->FindPin(L"Output", out.put())) &&
                      CheckFailed(source->FindPin(L"1", out.put()), FailedCall::kFilterSourceDVFindPin)))
        return kErrDvCamera;
      ComPtr<IBaseFilter> splitter;
      if (HRESULT hr = AddDvSplitter(out.get(), kPairCameraSplitter, splitter); hr < 0) return hr;
      // Picture and sound come out of the same splitter, so the audio part below takes it from
      // source and does not make another.
      source = splitter;
      video_head = splitter;
    }
    dv_splitter = true;
    if (audio) {
      // Without video no splitter exists yet, so one is made behind the sound device, which is
      // looked up in the video input category.
      if (!video) {
        ComPtr<IBaseFilter> device;
        ComPtr<IPin> out;
        // The results are not tested one by one: a missing device or pin leaves out null, which
        // AddDvSplitter turns into a failed connection.
        filter_instance(CLSID_VideoInputDeviceCategory, audio_name, device.put());
        if (device) {
          m_pGraphBuilder->AddFilter(device.get(), kAudioSourceName);
          device->FindPin(L"1", out.put());
        }
        if (HRESULT hr = AddDvSplitter(out.get(), kPairSoundSplitter, source); hr < 0) return hr;
      }
      if (HRESULT hr = AddDvResampler(source.get(), FailedCall::kConnectDirectSourceResampler, audio_head); hr < 0)
        return hr;
    }
  } else {
    // The capture graph's sound source is not even looked for when it is the tape device.
    if (audio && audio_name == kAvcTapeDevice) return kErrAudioFormatUnsupported;
    // The video switch is consulted only if no source is found: then a session with video fails,
    // and one without goes on to its sound.
    if (SUCCEEDED(m_pGraphBuilder->FindFilterByName(kVideoSourceName, source.put())) && source) {
      // For a DV device no capture format is set here. Its picture size is handled at the decoder
      // by ChangeDVSize.
      if (!m_bDvVideoDevice) {
        if (HRESULT hr = SetVideoCaptureFormat(); hr < 0) return hr;
      }
      if (settings_.timecode_enabled()) {
        // Done before the splitter is attached, so that a timecode reader sits between the camera
        // and the splitter and the pins below are searched on the reader.
        if (HRESULT hr = AttachTimecode(source); hr < 0) return hr;
      }
      if (video_dv) {
        ComPtr<IPin> out;
        if (FAILED(source->FindPin(L"Output", out.put())) &&
            CheckFailed(source->FindPin(L"1", out.put()), FailedCall::kFilterSourceFindPin))
          return kErrDvCamera;
        ComPtr<IBaseFilter> splitter;
        if (HRESULT hr = AddDvSplitter(out.get(), kCameraSplitter, splitter); hr < 0) return hr;
        source = splitter;
      }
      video_head = source;
    } else if (video) {
      WriteLogLine(L"Selected Camera not working properly.");
      return kErrVideoSource;
    }
    if (audio) {
      ComPtr<IBaseFilter> device;
      // Only a session with sound needs this source. It was put in by the capture graph and is not
      // created here.
      if (FAILED(m_pGraphBuilder->FindFilterByName(kAudioSourceName, device.put())) || !device) {
        WriteLogLine(L"Selected audio device not working properly.");
        return kErrAudioDevice;
      }
      if (is_dv_source(audio_name)) {
        ComPtr<IPin> out;
        ComPtr<IBaseFilter> splitter;
        device->FindPin(L"1", out.put());
        if (HRESULT hr = AddDvSplitter(out.get(), kSoundSplitter, splitter); hr < 0) return hr;
        // The resampler, not the device, becomes the head of the audio chain, so the format step
        // of the other branch is not needed.
        if (HRESULT hr = AddDvResampler(splitter.get(), FailedCall::kConnectDirectSplitterResampler, audio_head);
            hr < 0)
          return hr;
        dv_splitter = true;
      } else {
        audio_head = device;
        // A refused format is only logged, because BuildAudioChain puts a resampler behind the
        // device in any case.
        if (SetAudioCaptureFormat(device.get(), 16) < 0) WriteLogLine(L"Resample Required.");
      }
    }
  }

  // 9. The audio chain.
  if (audio_head) {
    // The encoder comes here unconnected and is joined to the multiplexer's input inside this
    // call.
    if (HRESULT hr = BuildAudioChain(audio_head.get(), dv_splitter, audio_encoder.get(), audio_settings); hr < 0)
      return hr;
  }

  // 10. Stream settings of the whole graph.
  ComPtr<IAMGraphStreams> streams;
  if (CheckFailed(m_pGraphBuilder->QueryInterface(IID_IAMGraphStreams, streams.put_void()),
                  FailedCall::kGraphBuilderQueryGraphStreams))
    return kErrDirectShow;
  if (CheckFailed(streams->SyncUsingStreamOffset(TRUE), FailedCall::kGraphStreamsSyncUsingStreamOffsetOne))
    return kErrDirectShow;
  // The latency is counted in units of 100 ns, so 1000000 is a tenth of a second.
  if (CheckFailed(streams->SetMaxGraphLatency(1000000), FailedCall::kGraphStreamsSetMaxGraphLatency))
    return kErrDirectShow;

  // 11. The video chain.
  if (video_head) {
    // The DV decoder is attached to source, while video_head is passed by value and moves on from
    // stage to stage inside the call.
    if (HRESULT hr = BuildVideoChain(source.get(), video_head, video_settings); hr < 0) return hr;
  }

  // 12. The file output.
  if (to_file) {
    // Comes last because the File Writer is joined behind the multiplexer, whose inputs the two
    // chains have connected by now.
    if (HRESULT hr = AddFileOutput(); hr < 0) return hr;
  }
  return 0;
}

// Has two ways to write the file. In the first the multiplexer's stream pin is given the name and
// no filter is added; in the other a File Writer is placed behind the multiplexer.
HRESULT GraphBuilder::AddFileOutput() {
  // An empty setting is handed on as an empty name and is not resolved against the video folder.
  const std::wstring file = settings_.output_file().empty()
                                ? std::wstring()
                                : vtl::win::FullPath(settings_.output_file(), settings_.m_szMyVideos);
  if (settings_.IsZkmOutput()) {
    ComPtr<IPin> stream;
    ComPtr<IZKMWriterConfig> writer;
    if (CheckFailed(m_pZktMuxFilter->FindPin(L"stream", stream.put()), FailedCall::kZktMuxFilterFindOutPin))
      return kErrZktOutput;
    if (CheckFailed(stream->QueryInterface(IID_IZKMWriterConfig, writer.put_void()),
                    FailedCall::kMuxOutPinQueryZkmWriterConfig))
      return kErrZktOutput;
    if (CheckFailed(writer->SetOutputFilename(file.c_str()), FailedCall::kZKMWriterSetOutputFilename))
      return kErrZktOutput;
    return 0;
  }
  ComPtr<IBaseFilter> writer;
  ComPtr<IFileSinkFilter2> sink;
  if (CheckFailed(CreateInproc(CLSID_FileWriter, writer), FailedCall::kCoCreateInstanceFileWriter))
    return kErrOutputFile;
  if (CheckFailed(m_pGraphBuilder->AddFilter(writer.get(), L"File Writer"),
                  FailedCall::kGraphBuilderAddFilterFileWriter))
    return kErrOutputFile;
  if (CheckFailed(writer->QueryInterface(IID_IFileSinkFilter2, sink.put_void()), FailedCall::kFileWriterQueryInterface))
    return kErrOutputFile;
  // Overwrite mode makes the writer start a new file where one of that name exists, instead of
  // keeping the old contents.
  if (CheckFailed(sink->SetMode(AM_FILE_OVERWRITE), FailedCall::kFileSinkSetMode)) return kErrOutputFile;
  if (CheckFailed(sink->SetFileName(file.c_str(), nullptr), FailedCall::kFileSinkSetFileName)) return kErrOutputFile;
  if (FAILED(connect_direct(m_pGraphBuilder.get(), m_pZktMuxFilter.get(), writer.get()))) {
    // A writer that could not be joined is taken out again, so it does not stay in the graph
    // without an input.
    m_pGraphBuilder->RemoveFilter(writer.get());
    return kErrOutputFile;
  }
  return 0;
}

// ---- audio chain ----

HRESULT GraphBuilder::BuildAudioChain(IBaseFilter* head, bool dv_splitter, IBaseFilter* encoder,
                                      const AudioEncoderSettings& audio) {
  // Codecs 2 and 3 share the AAC path. Codec 1 is neither, so it passes the settings calls below
  // without a change.
  const bool mp3 = audio.codec == 0, aac = audio.codec >= 2;
  ComPtr<IPin> head_out;
  // For a DV source the head is the resampler itself. Otherwise the first unconnected audio output
  // of the capture device is taken.
  if (dv_splitter) {
    if (CheckFailed(head->FindPin(L"Out", head_out.put()), FailedCall::kFilterSourceAudioFindPin))
      return kErrAudioDevice;
  } else if (CheckFailed(m_pCaptureGraphBuilder->FindPin(head, PINDIR_OUTPUT, nullptr, &MEDIATYPE_Audio, TRUE, 0,
                                                         head_out.put()),
                         FailedCall::kCaptureGraphBuilderFindPinFilterSourceAudio)) {
    return kErrAudioDevice;
  }

  ComPtr<IBaseFilter> resample;
  // A resampler found here is the one AddDvResampler has already connected and set, so the whole
  // block is skipped; making another would break the one-resampler chain that Resample relies on
  // when it searches by name.
  if (FAILED(m_pGraphBuilder->FindFilterByName(L"Audio Resample", resample.put())) || !resample) {
    if (CheckFailed(filter_instance(CLSID_AudioCompressorCategory, L"PCM", resample.put()),
                    FailedCall::kFilterInstanceResampler))
      return kErrAudioResample;
    if (CheckFailed(m_pGraphBuilder->AddFilter(resample.get(), L"Audio Resample"),
                    FailedCall::kGraphBuilderAddFilterFilterResample))
      return kErrAudioResample;
    ComPtr<IPin> in;
    if (CheckFailed(m_pCaptureGraphBuilder->FindPin(resample.get(), PINDIR_INPUT, nullptr, nullptr, TRUE, 0, in.put()),
                    FailedCall::kCaptureGraphBuilderFindResampleInPin))
      return kErrAudioDevice;
    // ConnectDirect allows no filter in between, so the device and the resampler must agree on a
    // format themselves.
    if (CheckFailed(m_pGraphBuilder->ConnectDirect(head_out.get(), in.get(), nullptr),
                    FailedCall::kGraphBuilderConnectSourceResampler))
      return kErrAudioDevice;
    // Follows the connection, as in AddDvResampler, and brings the sound to the session's rate and
    // channels before the filler sees it.
    if (CheckFailed(Resample(settings_.audio_samplerate()), FailedCall::kResample)) return kErrAudioResample;
  }

  ComPtr<IBaseFilter> filler;
  if (CheckFailed(create_filter("FixSampleRateCreateInstance", nullptr, IID_IBaseFilter, filler.put_void()),
                  FailedCall::kFixSampleRateCreateInstance))
    return kErrAudioDevice;
  if (CheckFailed(m_pGraphBuilder->AddFilter(filler.get(), L"Filler"), FailedCall::kGraphBuilderAddFilterFilterFiller))
    return kErrAudioDevice;
  // The setting is optional. If it cannot be read, or the filter lacks the interface, the filler
  // keeps its own gap duration.
  if (double seconds = 0; read_filler_interval(seconds)) {
    ComPtr<IFixSampleRate> fix;
    if (SUCCEEDED(filler->QueryInterface(IID_IFixSampleRate, fix.put_void())) && fix) fix->set_gap_duration(seconds);
  }
  ComPtr<IPin> filler_in, resample_out;
  if (CheckFailed(
          m_pCaptureGraphBuilder->FindPin(filler.get(), PINDIR_INPUT, nullptr, nullptr, TRUE, 0, filler_in.put()),
          FailedCall::kCaptureGraphBuilderFindPinFilterFiller))
    return kErrAudioDevice;
  if (CheckFailed(
          m_pCaptureGraphBuilder->FindPin(resample.get(), PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, resample_out.put()),
          FailedCall::kCaptureGraphBuilderFindResampleOutPin))
    return kErrAudioDevice;
  // The filler stands behind the resampler, so it receives sound already at the session's rate.
  if (CheckFailed(m_pGraphBuilder->ConnectDirect(resample_out.get(), filler_in.get(), nullptr),
                  FailedCall::kGraphBuilderConnectResamplerFiller))
    return kErrAudioDevice;

  // Comes before the codec settings, because AudioBitRate keeps the sample rate it reads from the
  // encoder's current format.
  SetupEncoderAudioTap(filler.get(), encoder);
  if (mp3 && CheckFailed(AudioBitRate(m_pCaptureGraphBuilder.get(), audio), FailedCall::kAudioBitRate))
    return kErrMp3Output;
  if (aac && CheckFailed(ChangeAACSettings(m_pCaptureGraphBuilder.get(), audio), FailedCall::kChangeAACSettings))
    return kErrAacSettings;
  // The encoder is joined to the multiplexer only after its settings are made, so this connection
  // is negotiated with the chosen format.
  if (CheckFailed(connect_direct(m_pGraphBuilder.get(), encoder, m_pZktMuxFilter.get()),
                  FailedCall::kConnectDirectAudioEncoder))
    return kErrAudioDevice;
  // The audio encoder too codes on a thread of its own: a block it loses to a full queue is
  // coded as silence and counted among the audio drops.
  if (ComPtr<IEncoderQueue> queue; SUCCEEDED(encoder->QueryInterface(IID_IEncoderQueue, queue.put_void())))
    (void)queue->set_queue_depth(kAudioEncoderQueueBlocks);
  return 0;
}

// ---- video chain ----

HRESULT GraphBuilder::BuildVideoChain(IBaseFilter* source, ComPtr<IBaseFilter> video,
                                      const VideoEncoderSettings& settings) {
  // The variable video names the filter the next stage is joined behind. Each stage that is added
  // puts itself there: decoder, tee, deinterlacer, YV12 converter, crop, resize. The encoder then
  // takes whatever stands there, so a stage that is switched off needs no special handling.
  const int codec = settings.codec;
  const GUID* category = &PIN_CATEGORY_CAPTURE;
  // A camera is tapped at its capture pin. A DV device is searched without a category and always
  // gets the YV12 conversion, but the decoder is added only if its name passes is_dv_source.
  if (m_bDvVideoDevice) {
    if (is_dv_source(settings_.video_device_name())) {
      ComPtr<IBaseFilter> decoder;
      if (HRESULT hr = AddDvDecoder(source, FailedCall::kCoCreateDvDecoderInprocServer,
                                    FailedCall::kConnectDirectSourceDvDecoder, kErrDvCamera, decoder);
          hr < 0)
        return hr;
      video = decoder;
    }
    category = nullptr;
    m_bConvertToYV12 = true;
  }

  if (CheckFailed(SetupInputVideoPreview(video.get(), category), FailedCall::kSetupInputVideoPreview))
    return kErrVideoPreview;
  // The chain goes on from the tee and no longer from the camera, so the preview step before it
  // must have left a filter of this name in the graph.
  if (CheckFailed(m_pGraphBuilder->FindFilterByName(L"Video Tee", video.put()), FailedCall::kGraphBuilderFindVideoTee))
    return kErrVideoPreview;
  // The capture category applied to the camera's own pin. From the tee onwards the filters are
  // joined without one.
  category = nullptr;

  if (settings_.deinterlace_enabled()) {
    ComPtr<IBaseFilter> deinterlace;
    if (HRESULT hr = AddNewFilter(
            [](IBaseFilter** f) {
              return CreateInstance_Deinterlace(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f));
            },
            FailedCall::kCreateInstanceDeinterlace, L"Deinterlace", FailedCall::kGraphBuilderAddFilterDeinterlace,
            kErrVideoPreview, deinterlace);
        hr < 0)
      return hr;
    // The one optional stage whose connection may fail: the filter is removed and video still
    // points to the tee, so the next stage is joined there. A failed crop or resize ends the
    // build.
    if (FAILED(connect_with_category(m_pCaptureGraphBuilder.get(), video.get(), deinterlace.get(), category))) {
      m_pGraphBuilder->RemoveFilter(deinterlace.get());
      WriteLogLine(L"Error connecting Deinterlace filter. Proceeding without Deinterlace filter.");
    } else {
      video = deinterlace;
    }
  }

  // Placed ahead of the crop filter, so PlanarInput sees the converted format when it decides
  // about the margins.
  if (m_bConvertToYV12) {
    ComPtr<IBaseFilter> yv12;
    if (HRESULT hr = AddYV12(video.get(), category, true, yv12); FAILED(hr)) return hr;
    video = yv12;
  }

  if (settings_.crop_enabled()) {
    ComPtr<IBaseFilter> crop;
    if (HRESULT hr = AddNewFilter(
            [](IBaseFilter** f) { return CreateInstance_Crop(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f)); },
            FailedCall::kCreateInstanceCrop, L"Crop", FailedCall::kGraphBuilderAddFilterCrop, kErrCrop, crop);
        hr < 0)
      return hr;
    // The interface is kept in a member, so the margins stay within reach after this call has
    // ended.
    if (CheckFailed(crop->QueryInterface(IID_ICrop, m_pCrop.put_void()), FailedCall::kFilterCropQueryInterface))
      return kErrCrop;
    if (CheckFailed(connect_with_category(m_pCaptureGraphBuilder.get(), video.get(), crop.get(), category),
                    FailedCall::kConnectWithCategoryCrop))
      return kErrCrop;
    video = crop;
    // Margins go in after the input connection and before the output one: the filter refuses
    // new margins while its output is connected.
    const CropValues c = settings_.crop_values();
    // The second adjustment depends on the type of the input connection, which is another reason
    // to connect the crop filter before setting it.
    CropMargins m = EvenCropMargins({c.left, c.top, c.right, c.bottom});
    if (PlanarInput(crop.get())) m = PlanarCropMargins(m);
    m_pCrop->set_crop(m.left, m.top, m.right, m.bottom);
  }

  if (settings_.resize_enabled()) {
    ComPtr<IBaseFilter> resize;
    if (HRESULT hr = AddNewFilter(
            [](IBaseFilter** f) {
              return CreateInstance_Resize(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f));
            },
            FailedCall::kCreateInstanceResize, L"Resize", FailedCall::kGraphBuilderAddFilterResize, kErrResize, resize);
        hr < 0)
      return hr;
    // Resizing comes after cropping, so the session's size is that of the finished picture and the
    // margins are counted in pixels before scaling.
    if (CheckFailed(connect_with_category(m_pCaptureGraphBuilder.get(), video.get(), resize.get(), category),
                    FailedCall::kConnectWithCategoryResize))
      return kErrResize;
    video = resize;
    ComPtr<IResize> control;
    if (CheckFailed(resize->QueryInterface(IID_IResize, control.put_void()), FailedCall::kFilterResizeQueryInterface))
      return kErrResize;
    const VideoSize size = settings_.resize_size();
    // Set before the encoder is connected behind this filter, so that connection is made with the
    // new size.
    if (CheckFailed(control->set_size(size.width, size.height), FailedCall::kResizeSetSize)) return kErrResize;
  }

  ComPtr<IBaseFilter> encoder;
  // The encoder's connections as the failed-call lines name them.
  const FailedCall connect_in = codec == 1 ? FailedCall::kConnectDirectVideoH264 : FailedCall::kConnectDirectVideoVP62;
  const FailedCall connect_out = codec == 1 ? FailedCall::kConnectDirectH264Mux : FailedCall::kConnectDirectVP62Mux;
  const FailedCall render_preview = codec == 1 ? FailedCall::kRenderPreviewStreamH264
                                               : FailedCall::kRenderPreviewStreamVP62;
  if (codec == 1) {
    if (CheckFailed(CreateNamed("ZktEncH264CreateInstance", encoder), FailedCall::kZktEncH264CreateInstance))
      return kErrVideoEncoder;
    if (CheckFailed(m_pGraphBuilder->AddFilter(encoder.get(), L"H264 Compressor"),
                    FailedCall::kGraphBuilderAddFilterFilterH264))
      return kErrVideoEncoder;
    // The code is returned as it comes, since the H.264 branch tells profile, level and bit rate
    // apart. The VP6 branch below gives one code for any failure.
    if (HRESULT hr = ChangeVideoSettings(settings); hr < 0) return hr;
  } else {
    if (CheckFailed(CreateNamed("ZktEncVP6CreateInstance", encoder), FailedCall::kZktEncVP6CreateInstance))
      return kErrVideoEncoder;
    if (CheckFailed(m_pGraphBuilder->AddFilter(encoder.get(), L"VP62_ZK8 Compressor"),
                    FailedCall::kGraphBuilderAddFilterFilterVP62))
      return kErrVideoEncoder;
    if (CheckFailed(ChangeVideoSettings(settings), FailedCall::kChangeVideoSettings)) return kErrVideoEncoder;
  }
  // The encoder is set up while both its pins are free, then joined to the last stage and after
  // that to the multiplexer.
  if (CheckFailed(connect_direct(m_pGraphBuilder.get(), video.get(), encoder.get()), connect_in))
    return kErrVideoEncoder;
  if (CheckFailed(connect_direct(m_pGraphBuilder.get(), encoder.get(), m_pZktMuxFilter.get()), connect_out))
    return kErrVideoEncoder;
  // The encoder takes its frames from a queue on a thread of its own, so the capture thread
  // never waits for it (a slow key frame is caught up on the next frames' time); a frame that
  // finds the queue full is lost there and counted among the dropped frames.
  if (ComPtr<IEncoderQueue> queue; SUCCEEDED(encoder->QueryInterface(IID_IEncoderQueue, queue.put_void())))
    (void)queue->set_queue_depth(kEncoderQueueFrames);
  // The multiplexer needs the decoder record to describe H.264 video, so it is passed on once the
  // encoder is connected. Not getting a record does not stop the build. ApplyH264Settings repeats
  // the step and also has the record sent.
  if (codec == 1) {
    ComPtr<IPin> stream;
    ComPtr<IZktAvcConfig> avc;
    ComPtr<IH264Compressor> h264;
    if (HRESULT hr = m_pZktMuxFilter->FindPin(L"stream", stream.put()); FAILED(hr)) return hr;
    if (HRESULT hr = stream->QueryInterface(IID_IZktAvcConfig, avc.put_void()); FAILED(hr)) return hr;
    if (HRESULT hr = encoder->QueryInterface(IID_IH264Compressor, h264.put_void()); FAILED(hr)) return hr;
    uint8_t* record = nullptr;
    uint32_t length = 0;
    // The record is the caller's (task memory); the multiplexer keeps its own copy.
    if (SUCCEEDED(h264->GetDecoderConfig(&record, &length)) && record) avc->SetAvcDecoderConfig(record, length);
    CoTaskMemFree(record);
  }

  ComPtr<IZktMetaData> meta;
  if (CheckFailed(m_pZktMuxFilter->QueryInterface(IID_IZktMetaData, meta.put_void()),
                  FailedCall::kZktMuxFilterQueryMetaData))
    return kErrZktOutput;
  // Asked after the encoder has been joined to the multiplexer, as the answer comes from the
  // multiplexer and not from the session's setting.
  if (CheckFailed(meta->GetFramerate(&m_ActualFrameRate), FailedCall::kZktMetaDataGetFramerate)) return kErrZktOutput;

  ComPtr<IBaseFilter> renderer;
  if (HRESULT hr = AddPreviewRenderer(PreviewRenderer::kOutputVideo, renderer); hr < 0) return hr;
  // This preview hangs on the encoder, not on the tee. A direct connection is tried first and then
  // the encoder's preview pin through RenderStream; only if both fail is the build given up, and
  // only the second failure is passed to CheckFailed.
  if (FAILED(connect_direct(m_pGraphBuilder.get(), encoder.get(), renderer.get())) &&
      CheckFailed(
          m_pCaptureGraphBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, encoder.get(), nullptr, renderer.get()),
          render_preview))
    return kErrVideoPreview;
  return 0;
}

}  // namespace vtl::engine
