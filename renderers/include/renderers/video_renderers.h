// The preview renderers of the windowed program: "Video Renderer" (CLSID_VideoRenderer) and
// "Video Mixing Renderer" (CLSID_VideoMixingRenderer), filters of the media graph that show
// the video they receive in a window of the window layer (afx).
//
// Each renderer has one input pin taking uncompressed video (RGB32, RGB24, RGB565, RGB555,
// YV12, I420/IYUV) and answers:
//   IVideoWindow  put_Owner makes the video window a child of the owner (on the calling
//                 thread, which must be the owner's: windows live on their own thread);
//                 put_WindowStyle, SetWindowPosition, put_MessageDrain (mouse and key input
//                 of the video window is posted there unchanged), put_WindowState (SW_HIDE or
//                 shown), and what reads them back;
//   IBasicVideo   SetSourcePosition / GetSourcePosition (the part of the picture shown,
//                 scaled to the window with the filter kit's plane scaler), GetVideoSize;
//   IQualProp     the frames drawn and the frames dropped.
// The mixing renderer also answers IVMRFilterConfig (one stream) and IVMRMixerBitmap: a
// bitmap given as a device context, blended over the picture with its alpha, its pixels of
// the source colour key left out.
//
// The streaming thread never waits for the window: it copies a frame into a buffer and posts
// the window a message when none is outstanding; the window converts the frames it takes. A
// frame that the window has not taken when the next one comes, or that comes while there is
// no window, is dropped and counted. Samples are shown as they come (a live preview), not held for their time stamps.
//
// The classes are registered with CoCreateInstance when this library is linked (it is linked
// whole through the `platform_renderers` target); without it, creating them answers
// REGDB_E_CLASSNOTREG, which is what the console program, whose chains end in null
// renderers, never asks for.
#pragma once

#include "dshow/dshow.h"

VTL_DEFINE_GUID(IID_IQualProp, 0x1BD0ECB0, 0xF8E2, 0x11CE, 0xAA, 0xC6, 0x00, 0x20, 0xAF, 0x0B, 0x99, 0xA3);

// A renderer's playback figures.
struct IQualProp : public IUnknown {
  virtual HRESULT get_FramesDroppedInRenderer(int* frames) = 0;
  virtual HRESULT get_FramesDrawn(int* frames) = 0;
  virtual HRESULT get_AvgFrameRate(int* rate_x100) = 0;
  virtual HRESULT get_Jitter(int* jitter) = 0;
  virtual HRESULT get_AvgSyncOffset(int* offset) = 0;
  virtual HRESULT get_DevSyncOffset(int* offset) = 0;
};

namespace vtl::renderers {

HRESULT CreateVideoRenderer(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateVideoMixingRenderer(IUnknown* outer, REFIID riid, void** ppv);

// Makes sure the registrations are linked in; answers the number of classes registered (2).
int EnsureVideoRenderersRegistered();

}  // namespace vtl::renderers
