// Shows the built-in camera through the mixing renderer in a window of the FLTK backend, with
// a mixer bitmap over the right quarter of the picture. Once frames have been drawn it stops
// the graph (the last picture stays), prints points of the window's client area with the
// colours the renderer drew there ("x y rrggbb"), then "ready", and runs until Escape.
// Exit 0 after Escape; 1 when no frame was drawn in time or a call failed.
#include <cstdio>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx/fltk_backend.h"
#include "devices/builtin.h"
#include "dshow/dshow.h"
#include "renderers/video_renderers.h"
#include "vtl_testing/wait.h"
#include "win/com.h"

namespace {

constexpr int kWidth = 320, kHeight = 240;
constexpr int kPaneX = 30, kPaneY = 20, kVideoX = 2, kVideoY = 2;
constexpr COLORREF kOverlay = RGB(0x20, 0xC0, 0x40);

class ProbeWindow : public CWnd {
 public:
  LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
    if (message == WM_KEYDOWN && w == VK_ESCAPE) {
      DestroyWindow();
      return 0;
    }
    if (message == WM_DESTROY) ::PostQuitMessage(0);
    return CWnd::WindowProc(message, w, l);
  }
};

int Fail(const char* what, HRESULT hr = E_FAIL) {
  std::fprintf(stderr, "renderer_window_probe: %s (0x%08x)\n", what, static_cast<unsigned>(hr));
  return 1;
}

int Run() {
  ProbeWindow top;
  CWnd pane;
  if (!top.CreateEx(0, L"", L"Vantrel preview probe", WS_POPUP | WS_CAPTION, CRect(40, 40, 440, 340), nullptr, 0) ||
      !pane.Create(L"Static", L"", WS_CHILD | WS_VISIBLE, CRect(kPaneX, kPaneY, kPaneX + 330, kPaneY + 250), &top,
                   1054))
    return Fail("no window");
  top.ShowWindow(SW_SHOW);  // the backend shows a top-level window when it is made visible
  top.SetFocus();

  ComPtr<IGraphBuilder> graph;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void());
  if (FAILED(hr)) return Fail("no graph", hr);
  ComPtr<IBaseFilter> camera, renderer;
  if (FAILED(hr = vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put())))
    return Fail("no camera", hr);
  hr = CoCreateInstance(CLSID_VideoMixingRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void());
  if (FAILED(hr)) return Fail("no renderer", hr);
  ComPtr<IPin> out, in;
  graph->AddFilter(camera.get(), L"SOURCE");
  graph->AddFilter(renderer.get(), L"Input Video Renderer");
  camera->FindPin(L"Capture", out.put());
  renderer->FindPin(L"VMR Input0", in.put());
  if (!out || !in || FAILED(hr = graph->ConnectDirect(out.get(), in.get(), nullptr))) return Fail("no connection", hr);

  ComPtr<IVideoWindow> window;
  renderer->QueryInterface(IID_IVideoWindow, window.put_void());
  if (!window || FAILED(hr = window->put_Owner(reinterpret_cast<OAHWND>(pane.GetSafeHwnd()))) ||
      FAILED(hr = window->put_WindowStyle(WS_CHILD)) ||
      FAILED(hr = window->SetWindowPosition(kVideoX, kVideoY, kWidth, kHeight)) ||
      FAILED(hr = window->put_MessageDrain(reinterpret_cast<OAHWND>(pane.GetSafeHwnd()))) ||
      FAILED(hr = window->put_WindowState(SW_SHOW)))
    return Fail("the video window", hr);

  ComPtr<IMediaControl> control;
  graph->QueryInterface(IID_IMediaControl, control.put_void());
  ComPtr<IQualProp> figures;
  renderer->QueryInterface(IID_IQualProp, figures.put_void());
  if (!control || !figures || FAILED(hr = control->Run())) return Fail("the graph does not run", hr);
  int drawn = 0;
  const bool shown = vtl::testing::WaitUntil([&] {
    vtl::afx::PumpMessages();
    figures->get_FramesDrawn(&drawn);
    if (drawn >= 10) return true;
    vtl::afx::CurrentBackend().WaitForEvents(50);
    return false;
  });
  control->Stop();
  if (!shown) return Fail("no frames drawn");

  // The mixer bitmap over the right quarter, opaque and without a key: exactly its colour.
  {
    CDC dc;
    CBitmap bitmap;
    dc.CreateCompatibleDC(nullptr);
    bitmap.CreateCompatibleBitmap(&dc, 4, 4);
    CBitmap* old = dc.SelectObject(&bitmap);
    dc.FillSolidRect(0, 0, 4, 4, kOverlay);
    VMRALPHABITMAP params{};
    params.dwFlags = VMRBITMAP_HDC;
    params.hdc = dc.GetSafeHdc();
    params.rSrc = CRect(0, 0, 4, 4);
    params.rDest = NORMALIZEDRECT{0.75f, 0.0f, 1.0f, 1.0f};
    params.fAlpha = 1.0f;
    ComPtr<IVMRMixerBitmap> mixer;
    renderer->QueryInterface(IID_IVMRMixerBitmap, mixer.put_void());
    hr = mixer ? mixer->SetAlphaBitmap(&params) : E_NOINTERFACE;
    dc.SelectObject(old);
    if (FAILED(hr)) return Fail("the mixer bitmap", hr);
  }
  vtl::afx::PumpMessages();

  // Points of the picture (counter band, bars) and of the bitmap, in the top window's client area.
  const POINT points[] = {{8, 4},    {60, 4},    {150, 4},   {20, 60},  {70, 120}, {120, 180},
                          {170, 60}, {220, 200}, {250, 120}, {300, 30}, {310, 230}};
  for (const POINT& p : points) {
    const int x = kPaneX + kVideoX + p.x, y = kPaneY + kVideoY + p.y;
    std::printf("%d %d %06x\n", x, y, vtl::afx::WindowPixel(top.GetSafeHwnd(), x, y));
  }
  std::printf("overlay %d %d %06x\n", kPaneX + kVideoX + 300, kPaneY + kVideoY + 100,
              static_cast<unsigned>(vtl::afx::PixelOf(kOverlay)));
  std::printf("ready\n");
  std::fflush(stdout);

  MSG msg;
  while (::GetMessage(&msg, nullptr, 0, 0)) ::DispatchMessage(&msg);
  return 0;
}

}  // namespace

int main() {
  vtl::devices::EnsureBuiltInDevicesRegistered();
  vtl::renderers::EnsureVideoRenderersRegistered();
  CoInitialize(nullptr);
  int result;
  {
    vtl::afx::FltkBackend backend;
    vtl::afx::SetBackend(&backend);
    result = Run();
    vtl::afx::SetBackend(nullptr);
  }
  CoUninitialize();
  return result;
}
