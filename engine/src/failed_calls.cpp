/*
 * Maps a FailedCall value to the source text of the call it stands for, so that a log line can
 * name the step that failed. The enum value is used directly as an index into one constant array
 * of wide strings, and the accessor at the end adds a bounds check. The strings are only text:
 * nothing here runs them, and the variables they mention need not exist in the program. There is
 * no mutable state, so lookups can run from several threads at once and in any order.
 */
#include "engine/failed_calls.h"

#include <array>
#include <cstddef>

namespace vtl::engine {
namespace {

// In the order of FailedCall.
constexpr std::array kExpressions{
    // FindPcmCapability
    L"pStreamConfig->GetStreamCaps(i, &pamt, (BYTE*)&scc)",
    // SetVideoCaptureSubtype
    L"m_pGraphBuilder->FindFilterByName(L\"SOURCE\", &pFilterCapture.p())",
    L"m_pCaptureGraphBuilder->FindInterface(0, 0, pFilterCapture, IID_IAMStreamConfig, pStreamConfig.ppv())",
    L"pStreamConfig->GetFormat(&prev_amtVideoCap)",
    L"pStreamConfig->GetFormat(&pamtVideoCap)",
    // SetVideoCaptureFormat
    L"pPinCapture->QueryInterface(IID_IAMStreamConfig, pStreamConfig.ppv())",
    // ChangeDVSize
    L"m_pGraphBuilder->FindFilterByName(L\"DV Video Decoder\", &pFilterDVDecoder.p())",
    L"m_pCaptureGraphBuilder->FindInterface(0, 0, pFilterDVDecoder, IID_IIPDVDec, pDVDec.ppv())",
    // AudioCapabilities
    L"pStreamConfig->GetNumberOfCapabilities(&piCount, &piSize)",
    // SetAudioCaptureFormat
    L"m_pCaptureGraphBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, pFilterCaptureAudio, "
    L"IID_IAMBufferNegotiation, pBufferNegotiation.ppv())",
    L"pBufferNegotiation->SuggestAllocatorProperties(&ap)",
    L"pStreamConfig->SetFormat(&amt)",
    // NewGraph
    L"m_pCaptureGraphBuilder->SetFiltergraph(m_pGraphBuilder)",
    // BuildCaptureGraph
    L"video_device_name().IsEmpty() ? E_FAIL : S_OK",
    L"pFilterSource->FindPin(L\"1\", &pOutSource.p())",
    L"SetupVideoPreview(pFilterSource)",
    L"m_pGraphBuilder->FindFilterByName(L\"dvSplit\", &pFilterSrcAudio.p())",
    L"filter_instance(CLSID_VideoInputDeviceCategory, audio_device_name(), pFilterAudio.p())",
    L"m_pGraphBuilder->AddFilter(pFilterAudio, L\"AUDIO SOURCE\")",
    L"m_pCaptureGraphBuilder->FindPin(pFilterAudio, PINDIR_OUTPUT, 0, 0, TRUE, 1, &pPinSourceOut.p())",
    L"filter_instance(CLSID_AudioCompressorCategory, L\"PCM\", pFilterSourceAudio.p())",
    L"m_pGraphBuilder->AddFilter(pFilterSourceAudio, L\"Audio Resample\")",
    L"connect_direct(m_pGraphBuilder, pFilterSrcAudio, pFilterSourceAudio)",
    L"m_pCaptureGraphBuilder->FindPin(pFilterSource, PINDIR_OUTPUT, 0, 0, TRUE, 0, &pPinSourceOut.p())",
    L"CoCreateInstance(CLSID_CineFormDemuxer, 0, CLSCTX_INPROC, IID_IBaseFilter, pFilterDVSplitter.ppv())",
    L"m_pCaptureGraphBuilder->FindPin(pFilterDVSplitter, PINDIR_INPUT, 0, 0, TRUE, 0, &pPinSplitterIn.p())",
    L"audio_device_name().IsEmpty() ? E_FAIL : S_OK",
    L"m_pGraphBuilder->QueryInterface(IID_IAMGraphStreams, pGraphStreams.ppv())",
    L"pGraphStreams->SyncUsingStreamOffset(TRUE)",
    L"pGraphStreams->SetMaxGraphLatency(1000000)",
    // ChangeVideoSettings
    L"m_pGraphBuilder->FindFilterByName(L\"H264 Compressor\", &pFilterH264.p())",
    L"pFilterH264->QueryInterface(__uuidof(IH264Compressor), pH264Interface.ppv())",
    L"pH264Interface->set_Profile(kH264BaseProfile)",
    L"pH264Interface->set_Profile(kH264MainProfile)",
    L"pH264Interface->set_TargetBitRate(iBitRateVideo)",
    L"pH264Interface->set_Level((H264Levels)intLevel)",
    L"pH264Interface->set_FrameRate(video_framerate())",
    L"m_pGraphBuilder->FindFilterByName(L\"VP62_ZK8 Compressor\", &pFilterVP62.p())",
    L"pFilterVP62->QueryInterface(__uuidof(IVP62Zekt8E2), pVP62Zekt8E.ppv())",
    // AddMultiplexer
    L"ZktMuxCreateInstance(0, IID_IBaseFilter, reinterpret_cast<void**>(&m_pZktMuxFilter))",
    L"m_pGraphBuilder->AddFilter(m_pZktMuxFilter, L\"Mux\")",
    L"m_pZktMuxFilter->FindPin(L\"stream\", &pPinMuxOutReal.p())",
    L"pPinMuxOutReal->QueryInterface(__uuidof(IPlcConfig2), pPlcConfig.ppv())",
    // AttachTimecode
    L"m_pZktMuxFilter->FindPin(L\"stream\", &mux_outpin.p())",
    L"mux_outpin->QueryInterface(__uuidof(KelvoZktSDK::IPlcConfig2), (void**)&mux_plcconfig)",
    // AddDvDecoder
    L"m_pGraphBuilder->AddFilter(pFilterDVDecoder, L\"DV Video Decoder\")",
    L"ChangeDVSize()",
    // AddDvResampler
    L"Resample(audio_samplerate())",
    // BuildEncodingGraph
    L"MP3TransCreateInstance(0, IID_IBaseFilter, pFilterAudioEncoder.ppv())",
    L"ZktEncNMCreateInstance(0, IID_IBaseFilter, pFilterAudioEncoder.ppv())",
    L"CoCreateInstance(CLSID_AACEncoder, 0, CLSCTX_INPROC_SERVER, IID_IBaseFilter, pFilterAudioEncoder.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterAudioEncoder, L\"Audio Encoder\")",
    L"pFilterSourceDV->FindPin(L\"1\", &pOutSource.p())",
    L"pGraphStreams->SyncUsingStreamOffset(1)",
    // AddFileOutput
    L"mux_outpin->QueryInterface(__uuidof(IZKMWriterConfig), pZKMWriter.ppv())",
    L"pZKMWriter->SetOutputFilename(file.GetBuffer())",
    L"CoCreateInstance(CLSID_FileWriter, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFileWriter.ppv())",
    L"m_pGraphBuilder->AddFilter(pFileWriter, L\"File Writer\")",
    L"pFileWriter->QueryInterface(IID_IFileSinkFilter2, pFileSink.ppv())",
    L"pFileSink->SetMode(AM_FILE_OVERWRITE)",
    L"pFileSink->SetFileName(file, 0)",
    // BuildAudioChain
    L"pFilterSourceAudio->FindPin(L\"Out\", &pPinSourceOut.p())",
    L"m_pCaptureGraphBuilder->FindPin(pFilterSourceAudio, PINDIR_OUTPUT, 0, &MEDIATYPE_Audio, 1, 0, "
    L"&pPinSourceOut.p())",
    L"filter_instance(CLSID_AudioCompressorCategory, L\"PCM\", pFilterResample.p())",
    L"m_pGraphBuilder->AddFilter(pFilterResample, L\"Audio Resample\")",
    L"m_pCaptureGraphBuilder->FindPin(pFilterResample, PINDIR_INPUT, 0, 0, 1, 0, &pPinResampleIn.p())",
    L"m_pGraphBuilder->ConnectDirect(pPinSourceOut, pPinResampleIn, 0)",
    L"FixSampleRateCreateInstance(0, IID_IBaseFilter, pFilterFiller.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterFiller, L\"Filler\")",
    L"m_pCaptureGraphBuilder->FindPin(pFilterFiller, PINDIR_INPUT, 0, 0, true, 0, &pPinFillerIn.p())",
    L"m_pCaptureGraphBuilder->FindPin(pFilterResample, PINDIR_OUTPUT, 0, 0, 1, 0, &pPinResampleOut.p())",
    L"m_pGraphBuilder->ConnectDirect(pPinResampleOut, pPinFillerIn, 0)",
    L"AudioBitRate(m_pCaptureGraphBuilder)",
    L"ChangeAACSettings(m_pCaptureGraphBuilder)",
    L"connect_direct(m_pGraphBuilder, pFilterAudioEncoder, m_pZktMuxFilter)",
    // BuildVideoChain
    L"SetupInputVideoPreview(pFilterVideo, pguidCategory)",
    L"m_pGraphBuilder->FindFilterByName(L\"Video Tee\", &pFilterVideo.p())",
    L"pFilterCrop->QueryInterface(IID_ICrop, (void**)&m_pCrop)",
    L"connect_with_category(m_pCaptureGraphBuilder, pFilterVideo, pFilterCrop, pguidCategory)",
    L"connect_with_category(m_pCaptureGraphBuilder, pFilterVideo, pFilterResize, pguidCategory)",
    L"pFilterResize->QueryInterface(IID_IResize, pResize.ppv())",
    L"pResize->set_size(resize_w, resize_h)",
    L"ZktEncH264CreateInstance(0, IID_IBaseFilter, pFilterH264.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterH264, L\"H264 Compressor\")",
    L"ZktEncVP6CreateInstance(0, IID_IBaseFilter, pFilterVP62.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterVP62, L\"VP62_ZK8 Compressor\")",
    L"ChangeVideoSettings()",
    L"m_pZktMuxFilter->QueryInterface(IID_IZktMetaData, pZktMetaData.ppv())",
    L"pZktMetaData->GetFramerate(&m_ActualFrameRate)",
    // AddMixingRenderer
    L"pFilterVideoMixingRenderer->QueryInterface(&pVMRFilterConfig.p())",
    L"pVMRFilterConfig->SetNumberOfStreams(1)",
    L"connect_direct(m_pGraphBuilder, pFilterRGB, pFilterVideoMixingRenderer)",
    // SetupVideoPreview
    L"SetupInputVideoPreview(pFilter, pguidCategory)",
    L"m_pGraphBuilder->FindFilterByName(L\"Video Tee\", &pFilterTee.p())",
    // SetupEncoderAudioTap
    L"m_pCaptureGraphBuilder->FindPin(pFilter, PINDIR_OUTPUT, 0, &MEDIATYPE_Audio, 1, 0, &pPinAudio.p())",
    L"connect_direct(m_pGraphBuilder, pFilterTee, pAudioEncoder)",
    // RenderInputPreview
    L"pVideoMixingRenderer->QueryInterface(IID_IBasicVideo, pBasicVideo.ppv())",
    L"pBasicVideo->SetSourcePosition(0, 0, w, h)",
    // RenderOutputPreview
    L"pVideoRenderer->QueryInterface(IID_IBasicVideo, pBasicVideo.ppv())",
    L"pBasicVideo->SetSourcePosition(m_pPageSettings->m_iCropLeft, m_pPageSettings->m_iCropTop, w, h)",
    // UpdateCropOverlay
    L"m_pGraphBuilder->FindFilterByName(L\"Input Video Renderer\", &pFilterVideoMixingRenderer.p())",
    L"pFilterVideoMixingRenderer->QueryInterface(IID_IVMRMixerBitmap, pMixerBitmap.ppv())",
    // BuildVideoFormatGraph
    L"SetVideoCaptureFormat()",
    L"connect_direct(m_pGraphBuilder, pFilterSource, pFilterVideoMixingRenderer)",
    L"CoCreateInstance(CLSID_VideoMixingRenderer, NULL, CLSCTX_INPROC, IID_IBaseFilter, "
    L"pFilterVideoMixingRenderer.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterVideoMixingRenderer, L\"Input Video Renderer\")",
    L"pFilterVideoMixingRenderer->QueryInterface(IID_IBasicVideo, pBasicVideo.ppv())",
    // NewGraph
    L"CoCreateInstance(CLSID_CaptureGraphBuilder2, 0, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2, "
    L"(void**)&m_pCaptureGraphBuilder)",
    L"CoCreateInstance(CLSID_CaptureGraphBuilder2, NULL, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2, "
    L"(void**)&m_pCaptureGraphBuilder)",
    // AddDvSplitter
    L"CoCreateInstance(CLSID_DVSplitter, 0, CLSCTX_INPROC, IID_IBaseFilter, pFilterDVSplitter.ppv())",
    L"CoCreateInstance(CLSID_DVSplitter, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterSource.ppv())",
    L"m_pCaptureGraphBuilder->FindPin(pFilterSource, PINDIR_INPUT, 0, 0, 1, 0, &pPinSplitterIn.p())",
    L"CoCreateInstance(CLSID_DVSplitter, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterDVSplitter.ppv())",
    L"m_pCaptureGraphBuilder->FindPin(pFilterDVSplitter, PINDIR_INPUT, 0, 0, 1, 0, &pPinSplitterIn.p())",
    L"CoCreateInstance(CLSID_DVSplitter, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterSplitter.ppv())",
    L"m_pCaptureGraphBuilder->FindPin(pFilterSplitter, PINDIR_INPUT, 0, 0, 1, 0, &pPinSplitterIn.p())",
    L"m_pGraphBuilder->Connect(pOutSource, pPinSplitterIn)",
    L"m_pGraphBuilder->Connect(pPinSourceOut, pPinSplitterIn)",
    // AddDvDecoder
    L"CoCreateInstance(CLSID_DVVideoCodec, NULL, CLSCTX_INPROC, IID_IBaseFilter, pFilterDVDecoder.ppv())",
    L"CoCreateInstance(CLSID_DVVideoCodec, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterDVDecoder.ppv())",
    L"connect_direct(m_pGraphBuilder, pFilterDVSplitter, pFilterDVDecoder)",
    L"connect_direct(m_pGraphBuilder, pFilterSource, pFilterDVDecoder)",
    // AddDvResampler
    L"connect_direct(m_pGraphBuilder, pFilterSource, pFilterSourceAudio)",
    L"connect_direct(m_pGraphBuilder, pFilterSplitter, pFilterSourceAudio)",
    // ChangeDVSize
    L"pDVDec->put_IPDisplay(DVRESOLUTION_DC)",
    L"pDVDec->put_IPDisplay(DVRESOLUTION_QUARTER)",
    L"pDVDec->put_IPDisplay(DVRESOLUTION_HALF)",
    L"pDVDec->put_IPDisplay(DVRESOLUTION_FULL)",
    // AudioCapabilities
    L"m_pCaptureGraphBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, pFilterCaptureAudio, "
    L"IID_IAMStreamConfig, pStreamConfig.ppv())",
    L"m_pCaptureGraphBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, pFilterAudio, "
    L"IID_IAMStreamConfig, pStreamConfig.ppv())",
    // AddMultiplexer
    L"m_pZktMuxFilter->FindPin(L\"video\", &pPinMuxOut.p())",
    L"pPinMuxOut->QueryInterface(__uuidof(IAllocatorConfig), pAllocatorConfig.ppv())",
    L"pAllocatorConfig->SetAutoGrow(true)",
    L"m_pZktMuxFilter->FindPin(L\"audio\", &pPinMuxOutAudio.p())",
    L"pPinMuxOutAudio->QueryInterface(__uuidof(IAllocatorConfig), pAllocatorConfigAudio.ppv())",
    L"pAllocatorConfigAudio->SetAutoGrow(true)",
    // AddPreviewRenderer
    L"CoCreateInstance(CLSID_NullRenderer, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterVideoRenderer.ppv())",
    L"CoCreateInstance(CLSID_VideoRenderer, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterVideoRenderer.ppv())",
    L"CoCreateInstance(CLSID_NullRenderer, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterRenderer.ppv())",
    L"CoCreateInstance(CLSID_VideoRenderer, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterRenderer.ppv())",
    L"CoCreateInstance(CLSID_NullRenderer, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterRenderer2.ppv())",
    L"CoCreateInstance(CLSID_VideoRenderer, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterRenderer2.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterVideoRenderer, L\"Input Video Renderer\")",
    L"m_pGraphBuilder->AddFilter(pFilterVideoRenderer, L\"Output Video Renderer\")",
    L"m_pGraphBuilder->AddFilter(pFilterRenderer, L\"Meter Render\")",
    L"m_pGraphBuilder->AddFilter(pFilterRenderer2, L\"Meter Render Right\")",
    // AddYV12
    L"CreateInstance_YUV12(0, IID_IBaseFilter, pFilterYUV12.ppv())",
    L"CreateInstance_YUV12(NULL, IID_IBaseFilter, pFilterYUV12.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterYUV12, L\"YV12\")",
    // AddRgb
    L"CreateInstance_YUV12Conversion(0, IID_IBaseFilter, pFilterRGB.ppv())",
    L"CreateInstance_YUV12Conversion(NULL, IID_IBaseFilter, pFilterRGB.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterRGB, L\"Input RGB\")",
    L"m_pGraphBuilder->AddFilter(pFilterRGB, L\"Output RGB\")",
    // AddMixingRenderer
    L"CoCreateInstance(CLSID_VideoMixingRenderer, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterVideoMixingRenderer.ppv())",
    // SetupInputVideoPreview
    L"CoCreateInstance(CLSID_InfTee, 0, (CLSCTX_INPROC_SERVER|CLSCTX_INPROC_HANDLER), IID_IBaseFilter, "
    L"pFilterTee.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterTee, L\"Video Tee\")",
    // SetupEncoderAudioTap
    L"m_pGraphBuilder->AddFilter(pFilterTee, L\"Audio Tee\")",
    L"CreateInstance_AudioLevel(0, IID_IBaseFilter, pFilterAudioMonitor.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterAudioMonitor, L\"Audio Monitor\")",
    // BuildVideoChain
    L"CreateInstance_Deinterlace(0, IID_IBaseFilter, pFilterDeinterlace.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterDeinterlace, L\"Deinterlace\")",
    L"CreateInstance_Crop(0, IID_IBaseFilter, pFilterCrop.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterCrop, L\"Crop\")",
    L"CreateInstance_Resize(0, IID_IBaseFilter, pFilterResize.ppv())",
    L"m_pGraphBuilder->AddFilter(pFilterResize, L\"Resize\")",
    L"connect_direct(m_pGraphBuilder, pFilterVideo, pFilterH264)",
    L"connect_direct(m_pGraphBuilder, pFilterH264, m_pZktMuxFilter)",
    L"m_pCaptureGraphBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, 0, pFilterH264, 0, pFilterVideoRenderer)",
    L"connect_direct(m_pGraphBuilder, pFilterVideo, pFilterVP62)",
    L"connect_direct(m_pGraphBuilder, pFilterVP62, m_pZktMuxFilter)",
    L"m_pCaptureGraphBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, 0, pFilterVP62, 0, pFilterVideoRenderer)",
    // The settings page's frame-size probe
    L"filter_instance(CLSID_VideoInputDeviceCategory, m_strDeviceVideo, pFilterSource.p())",
    L"CoCreateInstance(CLSID_CaptureGraphBuilder2, 0, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2, "
    L"(void**)&m_pApplication->m_pCaptureGraphBuilder)",
    L"m_pApplication->m_pCaptureGraphBuilder->SetFiltergraph(m_pApplication->m_pGraphBuilder)",
    L"m_pApplication->m_pCaptureGraphBuilder->FindPin(pFilterSource, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, 0, 0, 0, "
    L"&pPinCapture.p())",
};
// Ties the array to the enum at compile time, which requires FailedCall to count up from zero
// without gaps and kCount to come last. It catches an entry added on one side only, and also a
// missing comma, since adjacent literals then merge into one element and the size drops by one. It
// cannot catch two entries in the wrong order: the counts still agree, but the log would name the
// wrong call. Insert a new string at the same position as its enumerator, not merely under the
// heading with a fitting name, because several headings occur twice.
static_assert(kExpressions.size() == static_cast<size_t>(FailedCall::kCount));

}  // namespace

// The result is never null and points to a literal with static lifetime, so the caller may keep it
// and must not free it. It converts to std::wstring, so it can serve as the expression argument of
// LogFailedCall. Several texts differ only in a variable name, such as the CLSID_DVSplitter
// creations that end in pFilterSource, pFilterDVSplitter or pFilterSplitter; that name is what
// tells such steps apart in a log. Some entries are checks and not calls, for instance the test
// for an empty device name that yields E_FAIL.
const wchar_t* FailedCallExpression(FailedCall call) {
  // The position counts array elements, not source lines, as a long expression may span two
  // literals. Value 0 gives the GetStreamCaps text and values 1 to 4 give the four
  // SetVideoCaptureSubtype texts. Value 9 is the IAMBufferNegotiation lookup written across two
  // lines, and value 10 is SuggestAllocatorProperties right after it.
  const auto i = static_cast<size_t>(call);
  // The index is unsigned, so this one comparison covers both ends: a negative value cast into the
  // enum wraps to a huge index and fails the test as well. kCount equals the array size and is
  // therefore rejected too. Out of range values get an empty string instead of a null pointer,
  // which keeps the result valid for building a std::wstring.
  return i < kExpressions.size() ? kExpressions[i] : L"";
}

}  // namespace vtl::engine
