// The VP6 encoder filter "VP62_ZK8 Compressor" as the engine and the settings pages see it:
// its class id, property pages, the settings and rate-control interface IVP62Zekt8E2 (also
// answered under a second id) and the creation function.
#pragma once

#include <cstdint>

#include "dshow/dshow.h"

// Declares ids, one abstract COM interface and a factory, with no code of its own. A client gets
// an object from ZktEncVP6CreateInstance or QueryInterface, then calls it through the vtable.
// Results come back through out pointers, while the HRESULT carries only success or failure.
// Declaration order is therefore a binary contract shared by the filter and its callers.
VTL_DEFINE_GUID(CLSID_FilterZktEncVP6, 0x347C9A14, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
// The page ids differ from the filter's class id only in the last byte of the first field: 14 is
// the filter, 15 and 16 the pages, 17 the interface alias. A new id in this run must not reuse one
// of these.
VTL_DEFINE_GUID(CLSID_ZktEncVP6PropertyPage1, 0x347C9A15, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94,
                0xA4);
VTL_DEFINE_GUID(CLSID_ZktEncVP6PropertyPage2, 0x347C9A16, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94,
                0xA4);
// Both interface ids stand for the same method table, so a change to the interface's layout
// affects clients asking by either id.
VTL_DEFINE_GUID(IID_IVP62Zekt8E2_Alias, 0x347C9A17, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(IID_IVP62Zekt8E2, 0xD1A4850C, 0xA15A, 0x491D, 0x9D, 0x4D, 0xA2, 0xBD, 0x42, 0xA8, 0x16, 0x43);

// The program's settings and rate-control interface of the VP6 encoder filter.
struct IVP62Zekt8E2 : public IUnknown {
  // IUnknown takes vtable slots 0 to 2, so this method is slot 3 and set_ForceKeyFrame slot 4.
  // Removing or moving a method, even a reserved one, would make already built callers reach the
  // wrong function.
  virtual HRESULT set_Reserved(int32_t a, int32_t b) = 0;
  virtual HRESULT set_ForceKeyFrame(int32_t value) = 0;
  // Flags here are one byte wide, unlike the int32_t switches further down such as
  // set_AutoKeyFrameEnabled.
  virtual HRESULT set_TopDown(uint8_t flag) = 0;
  virtual HRESULT set_AlphaEnabled(uint8_t flag) = 0;
  virtual HRESULT set_AlphaPercent(int32_t percent) = 0;
  virtual HRESULT set_TargetBitRate(int32_t kbps) = 0;
  virtual HRESULT set_Quality(int32_t v) = 0;
  virtual HRESULT set_KeyFrameDataTarget(int32_t v) = 0;
  virtual HRESULT set_AutoKeyFrameEnabled(int32_t v) = 0;
  virtual HRESULT set_AutoKeyFrameThreshold(int32_t v) = 0;
  virtual HRESULT set_MinimumDistanceToKeyFrame(int32_t v) = 0;
  virtual HRESULT set_ForceKeyFrameEvery(int32_t v) = 0;
  virtual HRESULT set_NoiseSensitivity(int32_t v) = 0;
  virtual HRESULT set_AllowDF(int32_t v) = 0;
  virtual HRESULT set_Speed(int32_t v) = 0;
  virtual HRESULT set_FixedQ(int32_t v) = 0;
  virtual HRESULT set_StartingBufferLevel(int32_t v) = 0;
  virtual HRESULT set_OptimalBufferLevel(int32_t v) = 0;
  virtual HRESULT set_DropFramesWaterMark(int32_t v) = 0;
  virtual HRESULT set_ErrorResilientMode(int32_t v) = 0;
  virtual HRESULT set_BestAllowedQ(int32_t v) = 0;
  virtual HRESULT set_UnderShootPct(int32_t v) = 0;
  virtual HRESULT set_MaxAllowedDatarate(int32_t v) = 0;
  virtual HRESULT set_MaximumBufferSize(int32_t v) = 0;
  virtual HRESULT set_TwoPassVBREnabled(int32_t v) = 0;
  virtual HRESULT set_TwoPassVBRBias(int32_t v) = 0;
  virtual HRESULT set_TwoPassVBRMaxSection(int32_t v) = 0;
  virtual HRESULT set_TwoPassVBRMinSection(int32_t v) = 0;
  virtual HRESULT set_Mode(int32_t v) = 0;
  virtual HRESULT set_EndUsage(int32_t v) = 0;
  virtual HRESULT set_Sharpness(int32_t v) = 0;
  // The encoder's setting of this name points at the per-frame statistics; the summary sits beside
  // it with .sst appended, for example pass.fpf and pass.fpf.sst.
  virtual HRESULT set_FirstPassFile(const char* name) = 0;
  virtual HRESULT set_DeleteFirstPassFiles(int32_t v) = 0;
  // Writes a single byte, so the caller must pass a uint8_t; the other three bytes of a four-byte
  // BOOL would keep their old contents.
  virtual HRESULT get_AlphaAvailable(uint8_t* out) = 0;
  virtual HRESULT get_AlphaEnabled(uint8_t* out) = 0;
  virtual HRESULT get_TopDown(uint8_t* out) = 0;
  virtual HRESULT get_TopDownAllowed(uint8_t* out) = 0;
  virtual HRESULT get_FrameCount(int32_t* out) = 0;
  virtual HRESULT get_AverageBitRate(double* out) = 0;
  virtual HRESULT get_AverageFrameRate(double* out) = 0;
  virtual HRESULT get_AlphaPercent(int32_t* out) = 0;
  virtual HRESULT get_TargetBitRate(int32_t* out) = 0;
  virtual HRESULT get_Quality(int32_t* out) = 0;
  virtual HRESULT get_KeyFrameDataTarget(int32_t* out) = 0;
  virtual HRESULT get_AutoKeyFrameEnabled(int32_t* out) = 0;
  virtual HRESULT get_AutoKeyFrameThreshold(int32_t* out) = 0;
  virtual HRESULT get_MinimumDistanceToKeyFrame(int32_t* out) = 0;
  virtual HRESULT get_ForceKeyFrameEvery(int32_t* out) = 0;
  virtual HRESULT get_NoiseSensitivity(int32_t* out) = 0;
  virtual HRESULT get_AllowDF(int32_t* out) = 0;
  virtual HRESULT get_Speed(int32_t* out) = 0;
  virtual HRESULT get_FixedQ(int32_t* out) = 0;
  virtual HRESULT get_StartingBufferLevel(int32_t* out) = 0;
  virtual HRESULT get_OptimalBufferLevel(int32_t* out) = 0;
  virtual HRESULT get_DropFramesWaterMark(int32_t* out) = 0;
  virtual HRESULT get_ErrorResilientMode(int32_t* out) = 0;
  virtual HRESULT get_BestAllowedQ(int32_t* out) = 0;
  virtual HRESULT get_UnderShootPct(int32_t* out) = 0;
  virtual HRESULT get_MaxAllowedDatarate(int32_t* out) = 0;
  virtual HRESULT get_MaximumBufferSize(int32_t* out) = 0;
  virtual HRESULT get_TwoPassVBREnabled(int32_t* out) = 0;
  virtual HRESULT get_TwoPassVBRBias(int32_t* out) = 0;
  virtual HRESULT get_TwoPassVBRMaxSection(int32_t* out) = 0;
  virtual HRESULT get_TwoPassVBRMinSection(int32_t* out) = 0;
  virtual HRESULT get_Mode(int32_t* out) = 0;
  virtual HRESULT get_EndUsage(int32_t* out) = 0;
  virtual HRESULT get_Sharpness(int32_t* out) = 0;
  // No buffer size is passed, so the caller alone keeps this minimum.
  virtual HRESULT get_FirstPassFile(char* buffer) = 0;  // at least 512 bytes
  virtual HRESULT get_DeleteFirstPassFiles(int32_t* out) = 0;
  virtual HRESULT get_EncoderValue(int32_t* out) = 0;
  virtual HRESULT get_LastFrameTime(int64_t* out) = 0;
  // Counted in milliseconds, so the frames it spans depend on the rate: 2000 covers 50 frames at
  // 25 frames per second. Moving it up among the other setters would shift every getter by one
  // slot.
  virtual HRESULT set_KeyFrameInterval(int32_t ms) = 0;
  virtual HRESULT get_KeyFrameInterval(int32_t* out) = 0;
  // Shares the kbps unit of set_TargetBitRate but adds a flag, and has its own slot, so the plain
  // setter keeps its signature.
  virtual HRESULT change_TargetBitRate(int32_t kbps, uint8_t now) = 0;
  virtual HRESULT set_FrameRatePercent(int32_t percent) = 0;
};

// By COM rules outer is null for a standalone object; with a non-null outer, riid must be
// IUnknown's id. On success the caller owns one reference in *ppv and must Release it.
HRESULT ZktEncVP6CreateInstance(IUnknown* outer, REFIID riid, void** ppv);
