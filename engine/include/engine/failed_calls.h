// The calls of the graph-building steps whose failure is logged, each with the text the log
// line "Failed with error %x:" names it by: one table, keyed by the call and grouped by the
// step that makes it. The texts are the log's own (a maintainer's names for the calls) and
// stay as they are when the code making the call changes its variables.
#pragma once

#include <cstdint>

namespace vtl::engine {

// Gives each logged call of the graph-building code a small number that stands in for its text. A
// step hands the HRESULT and the key to CheckFailed, which GraphBuilder forwards to its GraphHost;
// FailedCallExpression supplies the text for a key. Helpers that serve several callers, such as
// NewGraph, AddRgb and AddDvDecoder, take the key as an argument, so the log tells their callers
// apart. Values are implicit and count up from 0, so inserting or moving a name shifts those after
// it. Some steps, NewGraph and AddMultiplexer among them, have two groups here.
enum class FailedCall : uint16_t {
  // FindPcmCapability
  kStreamConfigGetStreamCaps,
  // SetVideoCaptureSubtype
  kGraphBuilderFindSource,
  kCaptureGraphBuilderFindInterface,
  kStreamConfigGetPreviousFormat,
  kStreamConfigGetFormat,
  // SetVideoCaptureFormat
  kPinCaptureQueryInterface,
  // ChangeDVSize
  kGraphBuilderFindDvDecoder,
  kCaptureGraphBuilderFindDvDecoderInterface,
  // AudioCapabilities
  kStreamConfigGetNumberOfCapabilities,
  // SetAudioCaptureFormat
  kCaptureGraphBuilderFindBufferNegotiation,
  // A DirectShow buffer suggestion has to reach the pin before it is connected, so this call
  // belongs ahead of joining the audio chain.
  kBufferNegotiationSuggestAllocatorProperties,
  kStreamConfigSetFormat,
  // NewGraph
  kCaptureGraphBuilderSetFiltergraph,
  // BuildCaptureGraph
  kVideoDeviceNamed,
  kFilterSourceFindPin,
  kSetupVideoPreview,
  kGraphBuilderFindDvSplit,
  kFilterInstanceAudioDevice,
  kGraphBuilderAddAudioSource,
  kCaptureGraphBuilderFindAudioPin,
  kFilterInstanceSourceResampler,
  kGraphBuilderAddFilterFilterSourceAudio,
  kConnectDirectDvAudio,
  kCaptureGraphBuilderFindPinFilterSource,
  kCoCreateCineFormDemuxer,
  kCaptureGraphBuilderFindPinFilterDVSplitter,
  kAudioDeviceNamed,
  kGraphBuilderQueryGraphStreams,
  // The graph must first yield its IAMGraphStreams interface, the entry above, before this setting
  // and the latency limit below can be made.
  kGraphStreamsSyncUsingStreamOffset,
  kGraphStreamsSetMaxGraphLatency,
  // ChangeVideoSettings
  kGraphBuilderFindH264Compressor,
  kFilterH264QueryInterface,
  kH264SetBaseProfile,
  // The profile decides between this entry and the one above: profile_idc 66 is Baseline, 77 is
  // Main. The settings refuse 78, so it has no entry.
  kH264SetMainProfile,
  kH264InterfaceSetTargetBitRate,
  kH264InterfaceSetLevel,
  kH264InterfaceSetFrameRate,
  kGraphBuilderFindVp6Compressor,
  kFilterVP62QueryInterface,
  // AddMultiplexer
  kZktMuxCreateInstance,
  kGraphBuilderAddFilterZktMuxFilter,
  kZktMuxFilterFindStreamPin,
  kPinMuxOutRealQueryInterface,
  // AttachTimecode
  kZktMuxFilterFindOutPin,
  kMuxOutPinQueryPlcConfig,
  // AddDvDecoder
  kGraphBuilderAddFilterFilterDVDecoder,
  // Names a whole step, not a single interface call. ChangeDVSize has entries of its own, so one
  // failure can leave an inner line and this one.
  kChangeDVSize,
  // AddDvResampler
  kResample,
  // BuildEncodingGraph
  kMP3TransCreateInstance,
  kZktEncNMCreateInstance,
  kCoCreateInstanceAACEncoder,
  kGraphBuilderAddFilterFilterAudioEncoder,
  kFilterSourceDVFindPin,
  kGraphStreamsSyncUsingStreamOffsetOne,
  // AddFileOutput
  kMuxOutPinQueryZkmWriterConfig,
  kZKMWriterSetOutputFilename,
  kCoCreateInstanceFileWriter,
  kGraphBuilderAddFilterFileWriter,
  kFileWriterQueryInterface,
  kFileSinkSetMode,
  kFileSinkSetFileName,
  // BuildAudioChain
  kFilterSourceAudioFindPin,
  kCaptureGraphBuilderFindPinFilterSourceAudio,
  kFilterInstanceResampler,
  kGraphBuilderAddFilterFilterResample,
  kCaptureGraphBuilderFindResampleInPin,
  kGraphBuilderConnectSourceResampler,
  kFixSampleRateCreateInstance,
  kGraphBuilderAddFilterFilterFiller,
  kCaptureGraphBuilderFindPinFilterFiller,
  kCaptureGraphBuilderFindResampleOutPin,
  kGraphBuilderConnectResamplerFiller,
  kAudioBitRate,
  // Like kAudioBitRate above, this is one of the builder's own methods, not a COM call.
  kChangeAACSettings,
  kConnectDirectAudioEncoder,
  // BuildVideoChain
  kSetupInputVideoPreview,
  kGraphBuilderFindVideoTee,
  kFilterCropQueryInterface,
  kConnectWithCategoryCrop,
  kConnectWithCategoryResize,
  kFilterResizeQueryInterface,
  kResizeSetSize,
  kZktEncH264CreateInstance,
  kGraphBuilderAddFilterFilterH264,
  kZktEncVP6CreateInstance,
  kGraphBuilderAddFilterFilterVP62,
  // The inner calls of this step are listed under ChangeVideoSettings; look there for the encoder
  // setting that failed.
  kChangeVideoSettings,
  kZktMuxFilterQueryMetaData,
  kZktMetaDataGetFramerate,
  // AddMixingRenderer
  kMixingRendererQueryFilterConfig,
  kVMRFilterConfigSetNumberOfStreams,
  kConnectDirectRgbRenderer,
  // SetupVideoPreview
  kSetupInputVideoPreviewOfTee,
  kGraphBuilderFindPreviewTee,
  // SetupEncoderAudioTap
  kCaptureGraphBuilderFindTeeAudioPin,
  kConnectDirectTeeAudioEncoder,
  // RenderInputPreview
  kVideoMixingRendererQueryInterface,
  kBasicVideoSetSourcePosition,
  // RenderOutputPreview
  kVideoRendererQueryInterface,
  kBasicVideoSetCroppedSourcePosition,
  // UpdateCropOverlay
  kGraphBuilderFindInputRenderer,
  kMixingRendererQueryMixerBitmap,
  // BuildVideoFormatGraph
  kSetVideoCaptureFormat,
  kConnectDirectSourceRenderer,
  kCoCreateInstanceVideoMixingRenderer,
  kGraphBuilderAddFilterFilterVideoMixingRenderer,
  kMixingRendererQueryBasicVideo,
  // NewGraph
  kCoCreateCaptureGraphBuilder,
  // NewGraph receives its creation key as `create_call`, which is why one operation has two names.
  kCoCreateCaptureGraphBuilderNull,
  // AddDvSplitter
  kCoCreateDvSplitter,
  // The splitter keys are handed over in a SplitterStep, which combines a creation, a find and a
  // connect key. Keep the three from the same caller, or the log will point to the wrong place.
  kCoCreateDvSplitterAsSource,
  kCaptureGraphBuilderFindSplitterInOfSource,
  kCoCreateDvSplitterAsDVSplitter,
  kCaptureGraphBuilderFindSplitterInOfDVSplitter,
  kCoCreateDvSplitterAsSplitter,
  kCaptureGraphBuilderFindSplitterInOfSplitter,
  kGraphBuilderConnectOutSourceSplitter,
  kGraphBuilderConnectPinSourceOutSplitter,
  // AddDvDecoder
  kCoCreateDvDecoder,
  kCoCreateDvDecoderInprocServer,
  kConnectDirectDvSplitterDecoder,
  // AddDvDecoder takes its connection key together with the error code to return, so the two must
  // be chosen as a pair.
  kConnectDirectSourceDvDecoder,
  // AddDvResampler
  kConnectDirectSourceResampler,
  kConnectDirectSplitterResampler,
  // ChangeDVSize
  kDvDecPutIPDisplayDc,
  kDvDecPutIPDisplayQuarter,
  kDvDecPutIPDisplayHalf,
  // One key per decoder display size. For NTSC, full is 720x480, half 360x240 and quarter 180x120.
  kDvDecPutIPDisplayFull,
  // AudioCapabilities
  kCaptureGraphBuilderFindStreamConfigOfCaptureAudio,
  kCaptureGraphBuilderFindStreamConfigOfAudio,
  // AddMultiplexer
  kZktMuxFilterFindVideoPin,
  kVideoPinQueryAllocatorConfig,
  kVideoAllocatorConfigSetAutoGrow,
  kZktMuxFilterFindAudioPin,
  kAudioPinQueryAllocatorConfig,
  kAudioAllocatorConfigSetAutoGrow,
  // AddPreviewRenderer
  kCoCreateNullRendererAsVideoRenderer,
  // Creation keys come in pairs because a headless session gets the null renderer and a windowed
  // one the video renderer.
  kCoCreateVideoRendererAsVideoRenderer,
  kCoCreateNullRendererAsMeterRenderer,
  kCoCreateVideoRendererAsMeterRenderer,
  kCoCreateNullRendererAsMeterRenderer2,
  kCoCreateVideoRendererAsMeterRenderer2,
  kGraphBuilderAddFilterInputVideoRenderer,
  kGraphBuilderAddFilterOutputVideoRenderer,
  kGraphBuilderAddFilterMeterRender,
  kGraphBuilderAddFilterMeterRenderRight,
  // AddYV12
  kCreateInstanceYUV12,
  kCreateInstanceYUV12Null,
  kGraphBuilderAddFilterYV12,
  // AddRgb
  kCreateInstanceYUV12Conversion,
  kCreateInstanceYUV12ConversionNull,
  kGraphBuilderAddFilterInputRGB,
  // Passed to AddRgb as `add_call`, separating the output conversion from the input one.
  kGraphBuilderAddFilterOutputRGB,
  // AddMixingRenderer
  kCoCreateMixingRenderer,
  // SetupInputVideoPreview
  kCoCreateInfTee,
  kGraphBuilderAddFilterVideoTee,
  // SetupEncoderAudioTap
  kGraphBuilderAddFilterAudioTee,
  kCreateInstanceAudioLevel,
  kGraphBuilderAddFilterAudioMonitor,
  // BuildVideoChain
  kCreateInstanceDeinterlace,
  kGraphBuilderAddFilterDeinterlace,
  kCreateInstanceCrop,
  kGraphBuilderAddFilterCrop,
  kCreateInstanceResize,
  kGraphBuilderAddFilterResize,
  kConnectDirectVideoH264,
  kConnectDirectH264Mux,
  kRenderPreviewStreamH264,
  // These three mirror the H.264 entries above: codec 0 uses this set, codec 1 the other.
  kConnectDirectVideoVP62,
  kConnectDirectVP62Mux,
  kRenderPreviewStreamVP62,
  // The settings page's frame-size probe
  kFilterInstanceProbeVideoDevice,
  kCoCreateProbeCaptureGraphBuilder,
  kProbeCaptureGraphBuilderSetFiltergraph,
  kProbeCaptureGraphBuilderFindCapturePin,
  // Not a call: being last, it equals the number of keys, whose valid range is 0 to kCount - 1.
  // New keys go before it.
  kCount,
};

// The text of the call in the log line.
const wchar_t* FailedCallExpression(FailedCall call);

}  // namespace vtl::engine
