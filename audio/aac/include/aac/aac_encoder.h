// The AAC encoder filter (CLSID_AACEncoder): PCM in ("In": 16 bits, 1 or 2 channels, 8 to
// 96 kHz), raw AAC access units out ("Out": MEDIATYPE_Audio / WAVE_FORMAT_RAW_AAC1, the
// AudioSpecificConfig after the WAVEFORMATEX), one access unit of 1024 samples per media
// sample. It encodes AAC-LC with libavcodec's native encoder, and HE-AAC with our own spectral
// band replication on that core at half the rate (AacStream): an access unit then covers 2048
// input samples and the AudioSpecificConfig signals SBR explicitly. Parametric stereo (HE-AAC
// v2) codes a mono core and SBR, the configuration announcing one channel, and carries the
// stereo image in the SBR payload. SBR serves input rates of 16 to 48 kHz: at another rate an
// HE-AAC session is encoded as AAC-LC, its AudioSpecificConfig says LC, and one line on the
// device log says so.
#pragma once

#include "dshow/dshow.h"

VTL_DEFINE_GUID(CLSID_AACEncoder, 0x34C7AD29, 0xA6FD, 0x48E1, 0x9A, 0xEF, 0xE7, 0xA7, 0x39, 0x79, 0x12, 0xB7);

// Parameters, each a VT_I4 value. Values other than the ones listed are refused (E_INVALIDARG).
// Output framing: 0 raw access units.
VTL_DEFINE_GUID(AACENC_PARAM_OUTPUT_FORMAT, 0xEEAE27E3, 0xD553, 0x4DB0, 0xA8, 0x3E, 0xE7, 0x28, 0x80, 0x33, 0xA0, 0xB7);
// Standard: 0 MPEG-4 audio.
VTL_DEFINE_GUID(AACENC_PARAM_MPEG_VERSION, 0xFD882E86, 0xDCC2, 0x4120, 0xA6, 0xEF, 0xE6, 0xE8, 0x5B, 0xC2, 0xD0, 0x59);
// Profile, numbered as in the ADTS header: 1 low complexity.
VTL_DEFINE_GUID(AACENC_PARAM_PROFILE, 0x49C7EB31, 0x2E21, 0x41EF, 0x92, 0xBE, 0x46, 0xC9, 0x10, 0x47, 0x45, 0xDE);
// Rate control: 0 constant bit rate.
VTL_DEFINE_GUID(AACENC_PARAM_VBR, 0x553936E3, 0xD553, 0x4DB0, 0xA8, 0x3E, 0xE7, 0x28, 0x80, 0x33, 0xA0, 0x01);
// Spectral band replication (HE-AAC): 0 or 1.
VTL_DEFINE_GUID(AACENC_PARAM_SBR, 0x553936E3, 0xD553, 0x4DB0, 0xA8, 0x3E, 0xE7, 0x28, 0x80, 0x33, 0xA0, 0x03);
// Parametric stereo: 0 or 1.
VTL_DEFINE_GUID(AACENC_PARAM_PS, 0x553936E3, 0xD553, 0x4DB0, 0xA8, 0x3E, 0xE7, 0x28, 0x80, 0x33, 0xA0, 0x08);
// Bit rate: an index into kAacBitRatesKbps.
VTL_DEFINE_GUID(AACENC_PARAM_BITRATE_INDEX, 0xBDD50372, 0x38E2, 0x4A26, 0xBA, 0x15, 0x48, 0x2B, 0x70, 0xEE, 0x13, 0x6C);

inline constexpr int kAacBitRatesKbps[28] = {6,  7,  8,  10,  12,  14,  16,  20,  24,  28,  32,  40,  48,  56,
                                             64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 1024};

// The filter's parameter interface. SetValue stores a parameter; Commit makes the stored set
// the one the next run encodes with (only while the filter is stopped).
VTL_DEFINE_GUID(IID_IAacEncoderSettings, 0x486F726E, 0x4D43, 0x49B9, 0x8A, 0x0C, 0xC2, 0x2A, 0x2B, 0x05, 0x24, 0xE8);
struct IAacEncoderSettings : public IUnknown {
  // S_OK for a parameter listed above, S_FALSE otherwise.
  virtual HRESULT IsSupported(const GUID* parameter) = 0;
  // S_OK when the parameter can be changed now (the filter is stopped), S_FALSE otherwise.
  virtual HRESULT IsModifiable(const GUID* parameter) = 0;
  virtual HRESULT GetDefaultValue(const GUID* parameter, VARIANT* value) = 0;
  // The stored (not necessarily committed) value.
  virtual HRESULT GetValue(const GUID* parameter, VARIANT* value) = 0;
  virtual HRESULT GetParameterRange(const GUID* parameter, VARIANT* minimum, VARIANT* maximum) = 0;
  virtual HRESULT SetValue(const GUID* parameter, VARIANT* value) = 0;
  virtual HRESULT SetAllDefaults() = 0;
  // The AudioSpecificConfig of the output: S_FALSE with nothing written before the input is
  // connected; E_INVALIDARG when it does not fit.
  virtual HRESULT GetAudioSpecificConfig(BYTE* buffer, ULONG size, ULONG* written) = 0;
  // The committed bit rate in bits per second.
  virtual HRESULT GetBitRate(LONG* bits_per_second) = 0;
  // The audio object type encoded: always 2 (AAC-LC).
  virtual HRESULT GetObjectType(LONG* object_type) = 0;
  // TRUE when the committed settings ask for SBR or parametric stereo and the input is encoded
  // as LC all the same.
  virtual HRESULT GetLcFallback(BOOL* fallback) = 0;
  // Completes a set of SetValue calls. The 16-byte block is reserved (zero).
  virtual HRESULT Commit(const BYTE* reserved16) = 0;
};

namespace vtl::aac {
HRESULT CreateAacEncoder(IUnknown* outer, REFIID riid, void** ppv);
}  // namespace vtl::aac
