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
    L"mux_outpin->QueryInterface(__uuidof(vtl::filterkit::KelvoZktSDK::IPlcConfig2), (void**)&mux_plcconfig)",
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
};
static_assert(kExpressions.size() == static_cast<size_t>(FailedCall::kCount));

}  // namespace

const wchar_t* FailedCallExpression(FailedCall call) {
  const auto i = static_cast<size_t>(call);
  return i < kExpressions.size() ? kExpressions[i] : L"";
}

}  // namespace vtl::engine
