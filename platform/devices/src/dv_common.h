// Media types and small helpers shared by the DV camera, splitter and decoder.
#pragma once

#include <cstring>

#include "devices/dv.h"
#include "dshow/base.h"
#include "filter_util.h"

namespace vtl::devices::dv {

constexpr REFERENCE_TIME kUnits = 10000000;
constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
constexpr int kAudioBlock = kAudioChannels * 2;  // bytes per sample frame
constexpr int kMaxAudioSamplesInFrame = 1920;

// MEDIATYPE_Interleaved / dvsd / FORMAT_DvInfo, as the camera's pins deliver it.
AM_MEDIA_TYPE InterleavedType(const DvSystem& system);
// MEDIATYPE_Video / dvsd / FORMAT_VideoInfo: the video half, as the splitter delivers it.
AM_MEDIA_TYPE VideoType(const DvSystem& system);
// PCM 48 kHz, 2 channels, 16 bits.
AM_MEDIA_TYPE AudioType();
// The DV system a dvsd type names (interleaved or video); false for another type.
bool SystemOfType(const AM_MEDIA_TYPE& mt, int* lines);
// The DV system a frame's header names, when the frame has that system's exact size.
bool SystemOfFrame(const BYTE* data, LONG size, int* lines);

// IAMDroppedFrames for a filter that drops the frames it cannot read.
class DroppedFrames : public IAMDroppedFrames {
 public:
  HRESULT GetNumDropped(LONG* n) override {
    if (!n) return E_POINTER;
    *n = dropped_.load();
    return S_OK;
  }
  HRESULT GetNumNotDropped(LONG* n) override {
    if (!n) return E_POINTER;
    *n = passed_.load();
    return S_OK;
  }
  HRESULT GetDroppedInfo(LONG, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetAverageFrameSize(LONG*) override { return E_NOTIMPL; }

 protected:
  std::atomic<LONG> dropped_{0};
  std::atomic<LONG> passed_{0};
};

}  // namespace vtl::devices::dv
