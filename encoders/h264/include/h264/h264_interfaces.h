// The H.264 encoder filter "H264 Compressor" as the engine sees it: its class id, the
// settings interface IH264Compressor with its profile and level values, and the creation
// function. The filter lists no property pages.
#pragma once

#include <cstdint>

#include "dshow/dshow.h"

VTL_DEFINE_GUID(CLSID_ZktEncH264, 0x6C717A1C, 0x45A9, 0x11DC, 0x83, 0x14, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66);
VTL_DEFINE_GUID(IID_IH264Compressor, 0x0D4E08E2, 0x45A2, 0x11DC, 0x83, 0x14, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66);

enum H264Profiles : int32_t { kH264BaseProfile = 0, kH264MainProfile = 1 };
// Level number × 10; level 1b is 16.
enum H264Levels : int32_t {
  kH264Level1 = 10,
  kH264Level1b = 16,
  kH264Level11 = 11,
  kH264Level12 = 12,
  kH264Level13 = 13,
  kH264Level2 = 20,
  kH264Level21 = 21,
  kH264Level22 = 22,
  kH264Level3 = 30,
  kH264Level31 = 31,
  kH264Level32 = 32,
  kH264Level4 = 40,
  kH264Level41 = 41,
  kH264Level42 = 42,
  kH264Level5 = 50,
  kH264Level51 = 51,
};

struct IH264Compressor : public IUnknown {
  virtual HRESULT set_TargetBitRate(int32_t kbps) = 0;
  virtual HRESULT get_TargetBitRate(int32_t* kbps) = 0;
  virtual HRESULT change_TargetBitRate(int32_t kbps, int32_t flag) = 0;
  virtual HRESULT set_FrameRatePercent(int32_t percent) = 0;
  virtual HRESULT reserved5(int32_t) = 0;
  virtual HRESULT reserved6(int32_t) = 0;
  virtual HRESULT set_Profile(int32_t profile) = 0;
  virtual HRESULT get_Profile(int32_t* profile) = 0;
  virtual HRESULT set_Level(int32_t level) = 0;
  virtual HRESULT get_Level(int32_t* level) = 0;
  virtual HRESULT set_FrameRate(double fps) = 0;
  virtual HRESULT get_FrameRate(double* fps) = 0;
  virtual HRESULT GetDecoderConfig(uint8_t** record, uint32_t* length) = 0;
};

HRESULT ZktEncH264CreateInstance(IUnknown* outer, REFIID riid, void** ppv);
