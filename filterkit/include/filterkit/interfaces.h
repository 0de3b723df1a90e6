// The kit's filters as the engine and the settings pages see them: class ids, control
// interfaces with their ids, property pages and the creation functions. Nothing here
// depends on how the filters are built.
#pragma once

#include "dshow/dshow.h"
#include "filterkit/media_type.h"

// Video filters and the level meter: property page = CLSID + 1 and control interface =
// CLSID + 2 in the first field.
VTL_DEFINE_GUID(CLSID_FilterCrop, 0x7086804A, 0xC344, 0x11DA, 0x97, 0xA9, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_CropPropertyPage, 0x7086804B, 0xC344, 0x11DA, 0x97, 0xA9, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(IID_ICrop, 0x7086804C, 0xC344, 0x11DA, 0x97, 0xA9, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_FilterYUV12, 0xF2D86B56, 0xC675, 0x11DA, 0x97, 0xAD, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_YUV12PropertyPage, 0xF2D86B57, 0xC675, 0x11DA, 0x97, 0xAD, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(IID_IYUV12, 0xF2D86B58, 0xC675, 0x11DA, 0x97, 0xAD, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_FilterDeinterlace, 0x968AA340, 0xDF8A, 0x11DA, 0x97, 0xC2, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_DeinterlacePropertyPage, 0x968AA341, 0xDF8A, 0x11DA, 0x97, 0xC2, 0x00, 0x50, 0x8D, 0xEF, 0x94,
                0xA4);
VTL_DEFINE_GUID(IID_IDeinterlace, 0x968AA342, 0xDF8A, 0x11DA, 0x97, 0xC2, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_FilterResize, 0x52215114, 0xCE27, 0x11DA, 0x97, 0xB3, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_ResizePropertyPage, 0x52215115, 0xCE27, 0x11DA, 0x97, 0xB3, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(IID_IResize, 0x52215116, 0xCE27, 0x11DA, 0x97, 0xB3, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_FilterYUV12Conversion, 0x071AA724, 0xEC04, 0x11DA, 0x97, 0xD6, 0x00, 0x50, 0x8D, 0xEF, 0x94,
                0xA4);
VTL_DEFINE_GUID(CLSID_YUV12ConversionPropertyPage, 0x071AA725, 0xEC04, 0x11DA, 0x97, 0xD6, 0x00, 0x50, 0x8D, 0xEF, 0x94,
                0xA4);
VTL_DEFINE_GUID(IID_IYUV12Conversion, 0x071AA726, 0xEC04, 0x11DA, 0x97, 0xD6, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_FilterAudioLevel, 0x1AE41538, 0xFCA3, 0x11DA, 0x97, 0xE8, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_AudioLevelPropertyPage, 0x1AE41539, 0xFCA3, 0x11DA, 0x97, 0xE8, 0x00, 0x50, 0x8D, 0xEF, 0x94,
                0xA4);
VTL_DEFINE_GUID(IID_IAudioLevel, 0x1AE4153A, 0xFCA3, 0x11DA, 0x97, 0xE8, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);

// The sample-rate fixer; its pins list the page.
VTL_DEFINE_GUID(CLSID_FixSampleRate, 0xB283C84E, 0xBF89, 0x4E64, 0xA2, 0x6C, 0x97, 0x64, 0x9E, 0x89, 0xF2, 0x98);
VTL_DEFINE_GUID(IID_IFixSampleRate, 0xBC7BB02D, 0x26F7, 0x4E41, 0x99, 0x59, 0xC4, 0x89, 0x9D, 0x0C, 0x34, 0x01);
VTL_DEFINE_GUID(CLSID_FixSampleRatePinPage, 0xF9D8BA64, 0xF07A, 0x40FE, 0xA9, 0xDE, 0x5E, 0x4A, 0x5F, 0x7C, 0xC4, 0x9D);

// The video encoders' input queue (filterkit/frame_queue.h): with a depth above 0 a running
// encoder takes its frames from a queue of that many on a thread of its own, so the thread that
// delivers them never waits for the encoding; a frame that finds the queue full is lost and
// counted, and the multiplexer gets an empty sample in its place (a dropped frame). Set while
// the filter is stopped; 0 (the start) encodes on the delivering thread.
VTL_DEFINE_GUID(IID_IEncoderQueue, 0x3E5B0C71, 0x8D2A, 0x4F16, 0xB4, 0x0E, 0x71, 0x2C, 0x9A, 0x5D, 0x61, 0x0B);
struct IEncoderQueue : public IUnknown {
  virtual HRESULT set_queue_depth(LONG frames) = 0;
  virtual HRESULT get_queue_depth(LONG* frames) = 0;
  // Frames waiting now, and frames lost to a full queue since the filter last ran.
  virtual HRESULT get_queue_state(LONG* queued, LONG* lost) = 0;
};

struct ICrop : public IUnknown {
  virtual HRESULT get_crop(LONG* margins) = 0;  // left, top, right, bottom
  virtual HRESULT set_crop(LONG left, LONG top, LONG right, LONG bottom) = 0;
};

struct IYUV12 : public IUnknown {
  virtual HRESULT get_input_subtype(GUID* sub) = 0;
  virtual HRESULT get_media_types(MediaTypeList* list) = 0;
  virtual HRESULT get_output_subtype(GUID* sub) = 0;
  virtual HRESULT set_output_subtype(GUID sub) = 0;
};

struct IDeinterlace : public IUnknown {
  virtual HRESULT get_mode(LONG* mode) = 0;
  virtual HRESULT set_mode(LONG mode) = 0;
};

struct IResize : public IUnknown {
  virtual HRESULT get_input_size(LONG* width, LONG* height) = 0;
  virtual HRESULT get_size(LONG* width, LONG* height) = 0;
  virtual HRESULT set_size(LONG width, LONG height) = 0;
  virtual HRESULT get_flag(BYTE* flag) = 0;
  virtual HRESULT set_flag(LONG value) = 0;
};

struct IYUV12Conversion : public IUnknown {
  virtual HRESULT get_input_subtype(GUID* sub) = 0;
  virtual HRESULT get_media_types(MediaTypeList* list) = 0;
  virtual HRESULT get_output_subtype(GUID* sub) = 0;
  virtual HRESULT set_output_subtype(GUID sub) = 0;
};

// The look of each channel's meter. Getters answer S_FALSE with the defaults for a channel
// that has no stored settings; every out pointer may be null.
struct IAudioLevel : public IUnknown {
  virtual HRESULT get_range(LONG channel, float* range) = 0;
  virtual HRESULT get_option(LONG channel, DWORD* option) = 0;
  virtual HRESULT get_flags(LONG channel, DWORD* flags) = 0;
  virtual HRESULT get_thresholds(LONG channel, float* limit1, float* limit2) = 0;
  virtual HRESULT get_colors(LONG channel, COLORREF* background, COLORREF* color1, COLORREF* color2,
                             COLORREF* color3) = 0;
  virtual HRESULT get_segments(LONG channel, DWORD* length, COLORREF* gap_color) = 0;
  virtual HRESULT get_size(LONG channel, DWORD* width, DWORD* height) = 0;
  virtual HRESULT set_range(LONG channel, float range) = 0;
  virtual HRESULT set_option(LONG channel, DWORD option) = 0;
  virtual HRESULT set_flags(LONG channel, DWORD flags) = 0;
  virtual HRESULT set_thresholds(LONG channel, float limit1, float limit2) = 0;
  virtual HRESULT set_colors(LONG channel, COLORREF background, COLORREF color1, COLORREF color2, COLORREF color3) = 0;
  virtual HRESULT set_segments(LONG channel, DWORD length, COLORREF gap_color) = 0;
  virtual HRESULT set_size(LONG channel, DWORD width, DWORD height) = 0;
};

struct IFixSampleRate : public IUnknown {
  virtual HRESULT set_gap_duration(double seconds) = 0;
};

// Property page of the audio encoders' pins, and the Nellymoser sub-format: the kit's audio
// template builds the encoders' types and pages from them.
VTL_DEFINE_GUID(CLSID_AudioEncoderPropertyPage, 0xF9D8BA64, 0xF07A, 0x40FE, 0xA9, 0xDE, 0x5E, 0x4A, 0x5F, 0x7C, 0xC4,
                0x9D);
VTL_DEFINE_GUID(MEDIASUBTYPE_NM, 0xF5DD902B, 0x28A4, 0x4EAC, 0x90, 0x80, 0xCF, 0x6D, 0xF5, 0x17, 0xDB, 0x51);

// Creation functions (outer unknown, interface id, out pointer).
HRESULT CreateInstance_Crop(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateInstance_YUV12Conversion(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateInstance_Resize(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateInstance_YUV12(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateInstance_Deinterlace(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateInstance_AudioLevel(IUnknown* outer, REFIID riid, void** ppv);
HRESULT FixSampleRateCreateInstance(IUnknown* outer, REFIID riid, void** ppv);
