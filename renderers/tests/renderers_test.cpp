// The preview renderers in a real graph (the built-in camera, the platform's tee) drawing into
// windows of the window layer, read back through the null backend's pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "devices/builtin.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "filterkit/factories.h"
#include "renderers/video_renderers.h"
#include "vtl_testing/wait.h"

namespace {

using vtl::dshow_testing::FaultFile;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::RecordingSink;
using vtl::dshow_testing::TestGraph;

constexpr int kWidth = 320, kHeight = 240;

// The preview panel's pane: it hosts the renderer's window and, as its message drain,
// records the mouse input that reaches it.
class Pane : public CWnd {
 public:
  std::vector<MSG> input;
  LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
    if (message == WM_LBUTTONDOWN || message == WM_MOUSEMOVE) input.push_back(MSG{m_hWnd, message, w, l});
    return CWnd::WindowProc(message, w, l);
  }
};

struct Figures {
  int drawn = 0, dropped = 0;
};

Figures FiguresOf(IBaseFilter* renderer) {
  ComPtr<IQualProp> q;
  Figures f;
  if (FAILED(renderer->QueryInterface(IID_IQualProp, q.put_void()))) return {-1, -1};
  q->get_FramesDrawn(&f.drawn);
  q->get_FramesDroppedInRenderer(&f.dropped);
  return f;
}

// A picture of w x h pixels in a memory context, drawn by the caller.
struct MemoryPicture {
  CDC dc;
  CBitmap bitmap;
  CBitmap* old = nullptr;
  MemoryPicture(int w, int h) {
    dc.CreateCompatibleDC(nullptr);
    bitmap.CreateCompatibleBitmap(&dc, w, h);
    old = dc.SelectObject(&bitmap);
  }
  ~MemoryPicture() { dc.SelectObject(old); }
};

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtl::renderers::EnsureVideoRenderersRegistered();
    ASSERT_TRUE(top_.CreateEx(0, L"", L"Preview", WS_POPUP | WS_VISIBLE, CRect(0, 0, 720, 560), nullptr, 0));
    ASSERT_TRUE(pane_.Create(L"Static", L"", WS_CHILD | WS_VISIBLE, CRect(20, 10, 700, 540), &top_, 1054));
  }
  void TearDown() override {
    pane_.DestroyWindow();
    top_.DestroyWindow();
    vtl::afx::PumpMessages();
    EXPECT_EQ(vtl::afx::WindowCount(), 0u) << "a window outlived its test";
  }

  static ComPtr<IBaseFilter> NewRenderer(REFCLSID clsid) {
    ComPtr<IBaseFilter> r;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, r.put_void()), S_OK);
    return r;
  }
  // The camera at kWidth x kHeight in one subtype, ending after `frames` frames.
  static ComPtr<IBaseFilter> NewCamera(const char* subtype, int frames) {
    FaultFile faults(std::string("Test Pattern Camera: fixed_size=320x240 subtypes=") + subtype +
                     " eos_after_frames=" + std::to_string(frames) + "\n");
    ComPtr<IBaseFilter> camera;
    EXPECT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put()), S_OK);
    return camera;
  }
  // The camera (RGB32) straight into a renderer, both added to `graph`.
  static ComPtr<IBaseFilter> CameraInto(TestGraph& graph, REFCLSID clsid, int frames) {
    const bool mixing = clsid == CLSID_VideoMixingRenderer;
    ComPtr<IBaseFilter> camera = NewCamera("RGB32", frames), renderer = NewRenderer(clsid);
    if (!camera || !renderer || !graph.Add(camera.get(), L"SOURCE") ||
        !graph.Add(renderer.get(), mixing ? L"Input Video Renderer" : L"Output Video Renderer") ||
        !graph.Connect(camera.get(), L"Capture", renderer.get(), mixing ? L"VMR Input0" : L"Input")) {
      ADD_FAILURE() << "the camera could not be connected to the renderer";
      return {};
    }
    return renderer;
  }
  // Puts the renderer's window into the pane the way the preview panel does.
  HRESULT Embed(IBaseFilter* renderer, int x, int y, int w, int h) {
    ComPtr<IVideoWindow> window;
    HRESULT hr = renderer->QueryInterface(IID_IVideoWindow, window.put_void());
    if (SUCCEEDED(hr)) hr = window->put_Owner(reinterpret_cast<OAHWND>(pane_.GetSafeHwnd()));
    if (SUCCEEDED(hr)) hr = window->put_WindowStyle(WS_CHILD);
    if (SUCCEEDED(hr)) hr = window->SetWindowPosition(x, y, w, h);
    if (SUCCEEDED(hr)) hr = window->put_MessageDrain(reinterpret_cast<OAHWND>(pane_.GetSafeHwnd()));
    if (SUCCEEDED(hr)) hr = window->put_WindowState(SW_SHOW);
    return hr;
  }
  // Runs the window's thread until the renderer has drawn or dropped every frame.
  static bool PumpUntilAccounted(IBaseFilter* renderer, int frames) {
    return vtl::testing::WaitUntil([&] {
      vtl::afx::PumpMessages();
      const Figures f = FiguresOf(renderer);
      return f.drawn + f.dropped >= frames;
    });
  }
  // The pane's pixels in a rectangle of its client area, top row first.
  std::vector<uint32_t> Pixels(const CRect& r) const {
    std::vector<uint32_t> out;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) out.push_back(vtl::afx::WindowPixel(pane_.GetSafeHwnd(), x, y));
    return out;
  }
  // The camera's frame counter shown in a rectangle of the pane.
  long CounterShown(const CRect& r) const {
    const std::vector<uint32_t> top_down = Pixels(r);
    std::vector<uint32_t> bottom_up(top_down.size());
    for (int y = 0; y < r.Height(); ++y)
      std::copy_n(top_down.begin() + static_cast<long>(y) * r.Width(), r.Width(),
                  bottom_up.begin() + static_cast<long>(r.Height() - 1 - y) * r.Width());
    return vtl::devices::ReadFrameCounter(MEDIASUBTYPE_RGB32, reinterpret_cast<const BYTE*>(bottom_up.data()),
                                          r.Width(), r.Height());
  }

  CWnd top_;
  Pane pane_;
};

// Camera → tee → renderer, and the tee's other branch records what the camera delivered: the
// window shows the last frame, upright and at the window's size, whatever the subtype.
TEST_F(RendererTest, FramesOfTheCameraAppearInTheWindow) {
  struct Case {
    const char* subtype;
    GUID guid;
    CLSID renderer;
    int w, h;  // window size: the picture's, smaller or larger (the scaler)
  } cases[] = {
      {"RGB32", MEDIASUBTYPE_RGB32, CLSID_VideoRenderer, kWidth, kHeight},
      {"RGB24", MEDIASUBTYPE_RGB24, CLSID_VideoMixingRenderer, kWidth, kHeight},
      {"YV12", MEDIASUBTYPE_YV12, CLSID_VideoRenderer, kWidth, kHeight},
      {"I420", MEDIASUBTYPE_I420, CLSID_VideoMixingRenderer, kWidth, kHeight},
      {"RGB32", MEDIASUBTYPE_RGB32, CLSID_VideoRenderer, kWidth / 2, kHeight / 2},
      {"YV12", MEDIASUBTYPE_YV12, CLSID_VideoMixingRenderer, kWidth * 2, kHeight * 2},
  };
  constexpr int kFrames = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subtype) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<vtl::dshow_testing::Received> delivered;
    {
      TestGraph graph;
      ComPtr<IBaseFilter> camera = NewCamera(c.subtype, kFrames);
      ComPtr<IBaseFilter> tee;
      ASSERT_EQ(CoCreateInstance(CLSID_InfTee, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, tee.put_void()), S_OK);
      ComPtr<IBaseFilter> renderer = NewRenderer(c.renderer);
      auto* sink = new RecordingSink();
      ComPtr<IBaseFilter> recorder;
      recorder.attach(sink);
      ASSERT_TRUE(graph.Add(camera.get(), L"SOURCE"));
      ASSERT_TRUE(graph.Add(tee.get(), L"Video Tee"));
      ASSERT_TRUE(graph.Add(renderer.get(), L"Input Video Renderer"));
      ASSERT_TRUE(graph.Add(recorder.get(), L"Recorder"));
      ASSERT_TRUE(graph.Connect(camera.get(), L"Capture", tee.get(), L"Input"));
      ASSERT_TRUE(graph.Connect(tee.get(), L"Output1", recorder.get(), L"In"));
      ComPtr<IPin> renderer_in;
      ComPtr<IEnumPins> pins;
      ASSERT_EQ(renderer->EnumPins(pins.put()), S_OK);
      ASSERT_EQ(pins->Next(1, renderer_in.put(), nullptr), S_OK);
      ASSERT_TRUE(graph.Connect(PinNamed(tee.get(), L"Output2").get(), renderer_in.get()));
      ASSERT_EQ(Embed(renderer.get(), 2, 2, c.w, c.h), S_OK);
      ASSERT_TRUE(graph.Run());
      ASSERT_TRUE(PumpUntilAccounted(renderer.get(), kFrames));
      ASSERT_TRUE(graph.WaitForCompletion());
      vtl::afx::PumpMessages();
      const Figures f = FiguresOf(renderer.get());
      EXPECT_GE(f.drawn, 1);
      EXPECT_EQ(f.drawn + f.dropped, kFrames);
      delivered = sink->Take();
      ASSERT_EQ(delivered.size(), static_cast<size_t>(kFrames));
      const std::vector<BYTE>& last = delivered.back().data;
      const long expected = vtl::devices::ReadFrameCounter(c.guid, last.data(), kWidth, kHeight);
      ASSERT_GE(expected, kFrames - 1);
      EXPECT_EQ(CounterShown(CRect(2, 2, 2 + c.w, 2 + c.h)), expected);
      if (c.guid == MEDIASUBTYPE_RGB32 && c.w == kWidth) {
        // Unscaled RGB: every pixel is the camera's (its rows come bottom-up).
        const std::vector<uint32_t> shown = Pixels(CRect(2, 2, 2 + kWidth, 2 + kHeight));
        const auto* raw = reinterpret_cast<const uint32_t*>(last.data());
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y)
          for (int x = 0; x < kWidth; ++x)
            wrong += shown[static_cast<size_t>(y * kWidth + x)] != (raw[(kHeight - 1 - y) * kWidth + x] & 0xFFFFFFu);
        EXPECT_EQ(wrong, 0);
      }
      // Around the video window the pane is untouched.
      EXPECT_NE(vtl::afx::WindowPixel(pane_.GetSafeHwnd(), 2 + c.w + 4, 2), 0xFFFFFFFFu);
      EXPECT_NE(CounterShown(CRect(2 + c.w, 2, 2 + c.w + 40, 2 + 30)), expected);
    }
  }
}

// With the window's thread busy the streaming thread goes on: the stream reaches its end,
// every frame but the newest is dropped and counted, and the window is told once.
TEST_F(RendererTest, BusyWindowThreadDropsFramesInsteadOfBlocking) {
  constexpr int kFrames = 20;
  TestGraph graph;
  ComPtr<IBaseFilter> renderer = CameraInto(graph, CLSID_VideoRenderer, kFrames);
  ASSERT_TRUE(renderer);
  ASSERT_EQ(Embed(renderer.get(), 0, 0, kWidth, kHeight), S_OK);
  vtl::afx::PumpMessages();
  // This thread is the window's: it handles nothing until the stream has ended.
  ASSERT_TRUE(graph.RunToCompletion());
  Figures f = FiguresOf(renderer.get());
  EXPECT_EQ(f.drawn, 0);
  EXPECT_EQ(f.dropped, kFrames - 1);
  EXPECT_EQ(vtl::afx::PumpMessages(), 1) << "one message for all the frames";
  f = FiguresOf(renderer.get());
  EXPECT_EQ(f.drawn, 1);
  EXPECT_EQ(f.dropped, kFrames - 1);
  EXPECT_GE(CounterShown(CRect(0, 0, kWidth, kHeight)), kFrames - 1);
}

// Frames with nowhere to go are dropped and counted; the stream is not failed for them.
TEST_F(RendererTest, FramesWithoutWindowAreDropped) {
  enum class Owner { kNone, kDestroyed, kReleased };
  for (Owner owner : {Owner::kNone, Owner::kDestroyed, Owner::kReleased}) {
    SCOPED_TRACE(static_cast<int>(owner));
    constexpr int kFrames = 5;
    TestGraph graph;
    ComPtr<IBaseFilter> renderer = CameraInto(graph, CLSID_VideoMixingRenderer, kFrames);
    ASSERT_TRUE(renderer);
    Pane own_pane;
    if (owner != Owner::kNone) {
      ASSERT_TRUE(own_pane.Create(L"Static", L"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 100, 100), &top_, 1056));
      ComPtr<IVideoWindow> window;
      ASSERT_EQ(renderer->QueryInterface(IID_IVideoWindow, window.put_void()), S_OK);
      ASSERT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(own_pane.GetSafeHwnd())), S_OK);
      if (owner == Owner::kDestroyed) own_pane.DestroyWindow();
      if (owner == Owner::kReleased) {
        ASSERT_EQ(window->put_Owner(0), S_OK);
      }
    }
    const size_t windows = vtl::afx::WindowCount();
    ASSERT_TRUE(graph.RunToCompletion());
    vtl::afx::PumpMessages();
    const Figures f = FiguresOf(renderer.get());
    EXPECT_EQ(f.drawn, 0);
    EXPECT_EQ(f.dropped, kFrames);
    EXPECT_EQ(vtl::afx::WindowCount(), windows);
  }
}

// The mixer bitmap: blended with its alpha, its key colour showing the video unchanged; a
// new bitmap shows at once on a still picture, and disabling it brings the picture back.
TEST_F(RendererTest, MixerBitmapShowsOverTheVideo) {
  TestGraph graph;
  ComPtr<IBaseFilter> camera = NewCamera("RGB32", 1);
  ComPtr<IBaseFilter> renderer = NewRenderer(CLSID_VideoMixingRenderer);
  ComPtr<IVMRFilterConfig> config;
  ASSERT_EQ(renderer->QueryInterface(IID_IVMRFilterConfig, config.put_void()), S_OK);
  ASSERT_EQ(config->SetNumberOfStreams(1), S_OK);
  ASSERT_TRUE(graph.Add(camera.get(), L"SOURCE"));
  ASSERT_TRUE(graph.Add(renderer.get(), L"Input Video Renderer"));
  ASSERT_TRUE(graph.Connect(camera.get(), L"Capture", renderer.get(), L"VMR Input0"));
  ASSERT_EQ(Embed(renderer.get(), 0, 0, kWidth, kHeight), S_OK);
  ASSERT_TRUE(graph.RunToCompletion());
  ASSERT_TRUE(PumpUntilAccounted(renderer.get(), 1));
  const CRect whole(0, 0, kWidth, kHeight);
  const std::vector<uint32_t> plain = Pixels(whole);
  ComPtr<IVMRMixerBitmap> mixer;
  ASSERT_EQ(renderer->QueryInterface(IID_IVMRMixerBitmap, mixer.put_void()), S_OK);

  auto blend = [](uint32_t over, uint32_t under, double alpha) {
    uint32_t out = 0;
    for (int shift : {0, 8, 16}) {
      const double v = alpha * ((over >> shift) & 0xFF) + (1 - alpha) * ((under >> shift) & 0xFF);
      out |= static_cast<uint32_t>(std::lround(v)) << shift;
    }
    return out;
  };
  auto near = [](uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 1) return false;
    return true;
  };
  // The crop overlay's two looks: all white but a black border (crop off), and black with a
  // white crop rectangle framed in black (crop on, margins 40, 20, 60, 30).
  struct Case {
    bool crop;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crop ? "crop on" : "crop off");
    const CRect crop = c.crop ? CRect(40, 20, kWidth - 60, kHeight - 30) : whole;
    {
      MemoryPicture picture(kWidth, kHeight);
      CBrush white(RGB(255, 255, 255));
      picture.dc.FillSolidRect(&whole, c.crop ? RGB(0, 0, 0) : RGB(255, 255, 255));
      CBrush* old = picture.dc.SelectObject(&white);
      picture.dc.Rectangle(&crop);  // the default black pen: a one-pixel border
      picture.dc.SelectObject(old);
      VMRALPHABITMAP params{};
      params.dwFlags = VMRBITMAP_HDC | VMRBITMAP_SRCCOLORKEY;
      params.hdc = picture.dc.GetSafeHdc();
      params.rSrc = whole;
      params.rDest = NORMALIZEDRECT{0.0f, 0.0f, 1.0f, 1.0f};
      params.fAlpha = 0.6f;
      params.clrSrcKey = RGB(255, 255, 255);
      ASSERT_EQ(mixer->SetAlphaBitmap(&params), S_OK);
    }  // the caller's bitmap is gone: the renderer keeps its copy
    vtl::afx::PumpMessages();
    const std::vector<uint32_t> shown = Pixels(whole);
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const size_t i = static_cast<size_t>(y * kWidth + x);
        const CRect inside(crop.left + 1, crop.top + 1, crop.right - 1, crop.bottom - 1);
        const uint32_t expected = inside.PtInRect(CPoint(x, y)) ? plain[i] : blend(0, plain[i], 0.6);
        wrong += !near(shown[i], expected);
      }
    EXPECT_EQ(wrong, 0);
  }
  // A solid bitmap without a key over the right half, fully opaque: exactly its colour there.
  {
    MemoryPicture picture(8, 8);
    picture.dc.FillSolidRect(0, 0, 8, 8, RGB(200, 30, 60));
    VMRALPHABITMAP params{};
    params.dwFlags = VMRBITMAP_HDC;
    params.hdc = picture.dc.GetSafeHdc();
    params.rSrc = CRect(0, 0, 8, 8);
    params.rDest = NORMALIZEDRECT{0.5f, 0.0f, 1.0f, 1.0f};
    params.fAlpha = 1.0f;
    ASSERT_EQ(mixer->SetAlphaBitmap(&params), S_OK);
    vtl::afx::PumpMessages();
    EXPECT_EQ(vtl::afx::WindowPixel(pane_.GetSafeHwnd(), kWidth - 1, kHeight / 2), 0xC81E3Cu);
    EXPECT_EQ(vtl::afx::WindowPixel(pane_.GetSafeHwnd(), kWidth / 2 - 1, kHeight / 2),
              plain[static_cast<size_t>(kHeight / 2 * kWidth + kWidth / 2 - 1)]);
  }
  VMRALPHABITMAP off{};
  off.dwFlags = VMRBITMAP_DISABLE;
  ASSERT_EQ(mixer->SetAlphaBitmap(&off), S_OK);
  vtl::afx::PumpMessages();
  EXPECT_EQ(Pixels(whole), plain);
  // Bitmaps the renderer cannot take, each refused with nothing changed.
  MemoryPicture picture(16, 16);
  VMRALPHABITMAP good{};
  good.dwFlags = VMRBITMAP_HDC;
  good.hdc = picture.dc.GetSafeHdc();
  good.rSrc = CRect(0, 0, 16, 16);
  good.rDest = NORMALIZEDRECT{0, 0, 1, 1};
  good.fAlpha = 0.5f;
  struct Bad {
    const char* what;
    void (*spoil)(VMRALPHABITMAP*);
  } bad[] = {
      {"no context", [](VMRALPHABITMAP* p) { p->hdc = nullptr; }},
      {"a surface, not a context", [](VMRALPHABITMAP* p) { p->dwFlags = VMRBITMAP_ENTIREDDS; }},
      {"alpha above 1", [](VMRALPHABITMAP* p) { p->fAlpha = 1.5f; }},
      {"alpha not a number", [](VMRALPHABITMAP* p) { p->fAlpha = std::nanf(""); }},
      {"part outside the bitmap", [](VMRALPHABITMAP* p) { p->rSrc = CRect(8, 8, 24, 24); }},
      {"empty part", [](VMRALPHABITMAP* p) { p->rSrc = CRect(4, 4, 4, 8); }},
      {"empty destination",
       [](VMRALPHABITMAP* p) {
         p->rDest = NORMALIZEDRECT{0.5f, 0, 0.5f, 1};
       }},
      {"destination not a number", [](VMRALPHABITMAP* p) { p->rDest.right = std::nanf(""); }},
      {"a part far larger than the bitmap", [](VMRALPHABITMAP* p) { p->rSrc = CRect(0, 0, 1 << 30, 1 << 30); }},
  };
  for (const Bad& b : bad) {
    VMRALPHABITMAP p = good;
    b.spoil(&p);
    EXPECT_EQ(mixer->SetAlphaBitmap(&p), E_INVALIDARG) << b.what;
  }
  EXPECT_EQ(mixer->SetAlphaBitmap(nullptr), E_POINTER);
  vtl::afx::PumpMessages();
  EXPECT_EQ(Pixels(whole), plain);
}

// The source part: checked against the connected picture, and shown scaled to the window.
TEST_F(RendererTest, SourcePositionChoosesThePartShown) {
  TestGraph graph;
  ComPtr<IBaseFilter> camera = NewCamera("RGB32", 1);
  ComPtr<IBaseFilter> renderer = NewRenderer(CLSID_VideoRenderer);
  ComPtr<IBasicVideo> video;
  ASSERT_EQ(renderer->QueryInterface(IID_IBasicVideo, video.put_void()), S_OK);
  EXPECT_EQ(video->SetSourcePosition(0, 0, kWidth, kHeight), VFW_E_NOT_CONNECTED);
  ASSERT_TRUE(graph.Add(camera.get(), L"SOURCE"));
  ASSERT_TRUE(graph.Add(renderer.get(), L"Output Video Renderer"));
  ASSERT_TRUE(graph.Connect(camera.get(), L"Capture", renderer.get(), L"Input"));
  LONG w = 0, h = 0;
  ASSERT_EQ(video->GetVideoSize(&w, &h), S_OK);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  struct Bad {
    LONG l, t, w, h;
  } bad[] = {
      {-2, 0, 100, 100}, {0, 0, 0, 100}, {0, 0, kWidth + 2, kHeight}, {8, 0, kWidth - 6, kHeight}, {0, kHeight, 10, 1}};
  for (const Bad& b : bad) {
    EXPECT_EQ(video->SetSourcePosition(b.l, b.t, b.w, b.h), E_INVALIDARG);
  }
  // The cropped output before a session: margins 8, 0, 8, 0.
  ASSERT_EQ(video->SetSourcePosition(8, 0, 304, 240), S_OK);
  LONG l = 0, t = 0;
  ASSERT_EQ(video->GetSourcePosition(&l, &t, &w, &h), S_OK);
  EXPECT_EQ((std::vector<LONG>{l, t, w, h}), (std::vector<LONG>{8, 0, 304, 240}));

  ASSERT_EQ(Embed(renderer.get(), 0, 0, kWidth, kHeight), S_OK);
  ASSERT_EQ(video->SetDefaultSourcePosition(), S_OK);
  ASSERT_TRUE(graph.RunToCompletion());
  ASSERT_TRUE(PumpUntilAccounted(renderer.get(), 1));
  const std::vector<uint32_t> whole = Pixels(CRect(0, 0, kWidth, kHeight));
  // The right half in a window of its size: the same pixels, moved.
  ComPtr<IVideoWindow> window;
  ASSERT_EQ(renderer->QueryInterface(IID_IVideoWindow, window.put_void()), S_OK);
  ASSERT_EQ(window->SetWindowPosition(0, 0, kWidth / 2, kHeight), S_OK);
  ASSERT_EQ(video->SetSourcePosition(kWidth / 2, 0, kWidth / 2, kHeight), S_OK);
  vtl::afx::PumpMessages();
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth / 2; ++x)
      wrong += vtl::afx::WindowPixel(pane_.GetSafeHwnd(), x, y) !=
               whole[static_cast<size_t>(y * kWidth + x + kWidth / 2)];
  EXPECT_EQ(wrong, 0);
}

// The window interface: ownership, placement and the message drain; what the Parts never
// call answers E_NOTIMPL; the plain renderer has no mixer.
TEST_F(RendererTest, VideoWindowPlacementAndDrain) {
  ComPtr<IBaseFilter> renderer = NewRenderer(CLSID_VideoRenderer);
  ComPtr<IVideoWindow> window;
  ASSERT_EQ(renderer->QueryInterface(IID_IVideoWindow, window.put_void()), S_OK);
  ComPtr<IUnknown> none;
  EXPECT_EQ(renderer->QueryInterface(IID_IVMRMixerBitmap, none.put_void()), E_NOINTERFACE);
  EXPECT_EQ(renderer->QueryInterface(IID_IVMRFilterConfig, none.put_void()), E_NOINTERFACE);
  EXPECT_EQ(window->put_Owner(reinterpret_cast<OAHWND>(reinterpret_cast<HWND>(uintptr_t{0x7777}))), E_INVALIDARG);
  EXPECT_EQ(window->put_WindowStyle(WS_CHILD | WS_DISABLED), E_INVALIDARG);
  EXPECT_EQ(window->SetWindowPosition(0, 0, -1, 10), E_INVALIDARG);
  EXPECT_EQ(window->put_FullScreenMode(OATRUE), E_NOTIMPL);

  const size_t before = vtl::afx::WindowCount();
  ASSERT_EQ(Embed(renderer.get(), 10, 20, 100, 80), S_OK);
  EXPECT_EQ(vtl::afx::WindowCount(), before + 1);
  OAHWND owner = 0;
  ASSERT_EQ(window->get_Owner(&owner), S_OK);
  EXPECT_EQ(reinterpret_cast<HWND>(owner), pane_.GetSafeHwnd());
  HWND video = vtl::afx::WindowFromPoint(top_.GetSafeHwnd(), CPoint(20 + 10 + 50, 10 + 20 + 40));
  ASSERT_NE(video, pane_.GetSafeHwnd());
  CRect r;
  CWnd::FromHandle(video)->GetWindowRect(&r);
  pane_.ScreenToClient(&r);
  EXPECT_EQ(r, CRect(10, 20, 110, 100));
  EXPECT_TRUE(::IsWindowVisible(video));

  // Mouse input over the video goes to the drain in the video window's coordinates.
  vtl::afx::InputMouse(video, WM_LBUTTONDOWN, CPoint(5, 6));
  vtl::afx::PumpMessages();
  ASSERT_EQ(pane_.input.size(), 1u);
  EXPECT_EQ(pane_.input[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(pane_.input[0].lParam, MAKELPARAM(5, 6));

  ASSERT_EQ(window->put_WindowState(SW_HIDE), S_OK);
  EXPECT_FALSE(::IsWindowVisible(video));
  ASSERT_EQ(window->SetWindowPosition(0, 0, 50, 40), S_OK);
  CWnd::FromHandle(video)->GetWindowRect(&r);
  pane_.ScreenToClient(&r);
  EXPECT_EQ(r, CRect(0, 0, 50, 40));

  // A window reaching past its owner draws only inside it.
  const uint32_t beside = vtl::afx::WindowPixel(top_.GetSafeHwnd(), 710, 500);
  ASSERT_EQ(window->SetWindowPosition(600, 450, kWidth, kHeight), S_OK);
  ASSERT_EQ(window->put_WindowState(SW_SHOW), S_OK);
  vtl::afx::PumpMessages();
  EXPECT_EQ(vtl::afx::WindowPixel(pane_.GetSafeHwnd(), 670, 500), 0u) << "no picture yet: black";
  EXPECT_EQ(vtl::afx::WindowPixel(top_.GetSafeHwnd(), 710, 500), beside);

  // Leaving the owner takes the window away; releasing the renderer leaves no window.
  ASSERT_EQ(window->put_Owner(0), S_OK);
  EXPECT_FALSE(::IsWindow(video));
  ASSERT_EQ(Embed(renderer.get(), 0, 0, 10, 10), S_OK);
  EXPECT_EQ(vtl::afx::WindowCount(), before + 1);
  window = nullptr;
  renderer = nullptr;
  EXPECT_EQ(vtl::afx::WindowCount(), before);
}

// Leaving the owner from another thread only asks the old window to close (no thread waits
// for the window's); a window made meanwhile for a new owner keeps receiving the frames.
TEST_F(RendererTest, OwnerLeftFromAnotherThreadKeepsTheNewWindow) {
  TestGraph graph;
  ComPtr<IBaseFilter> renderer = CameraInto(graph, CLSID_VideoRenderer, 1);
  ASSERT_TRUE(renderer);
  ASSERT_EQ(Embed(renderer.get(), 0, 0, kWidth, kHeight), S_OK);
  const size_t with_window = vtl::afx::WindowCount();
  ComPtr<IVideoWindow> window;
  ASSERT_EQ(renderer->QueryInterface(IID_IVideoWindow, window.put_void()), S_OK);
  HRESULT left = E_FAIL;
  std::thread([&] { left = window->put_Owner(0); }).join();
  ASSERT_EQ(left, S_OK);
  ASSERT_EQ(Embed(renderer.get(), 0, 0, kWidth, kHeight), S_OK);
  vtl::afx::PumpMessages();  // the old window closes now
  EXPECT_EQ(vtl::afx::WindowCount(), with_window);
  ASSERT_TRUE(graph.RunToCompletion());
  ASSERT_TRUE(PumpUntilAccounted(renderer.get(), 1));
  EXPECT_EQ(FiguresOf(renderer.get()).drawn, 1);
}

// The level meter's picture of a channel ("Meter Render"): the kit's meter filter feeds the
// plain renderer, which shows it.
TEST_F(RendererTest, LevelMeterPictureIsShown) {
  TestGraph graph;
  ComPtr<IBaseFilter> microphone, meter;
  ASSERT_EQ(vtl::devices::CreateToneMicrophone(vtl::devices::kMicrophoneName, microphone.put()), S_OK);
  ASSERT_EQ(create_filter("CreateInstance_AudioLevel", nullptr, IID_IBaseFilter, meter.put_void()), S_OK);
  ComPtr<IBaseFilter> renderer = NewRenderer(CLSID_VideoRenderer);
  ASSERT_TRUE(graph.Add(microphone.get(), L"AUDIO SOURCE"));
  ASSERT_TRUE(graph.Add(meter.get(), L"Audio Monitor"));
  ASSERT_TRUE(graph.Add(renderer.get(), L"Meter Render"));
  ASSERT_TRUE(graph.Connect(microphone.get(), L"Capture", meter.get(), L"Input"));
  ASSERT_TRUE(graph.Connect(meter.get(), L"Channel 0", renderer.get(), L"Input"));
  ComPtr<IBasicVideo> video;
  ASSERT_EQ(renderer->QueryInterface(IID_IBasicVideo, video.put_void()), S_OK);
  LONG w = 0, h = 0;
  ASSERT_EQ(video->GetVideoSize(&w, &h), S_OK);
  ASSERT_EQ(Embed(renderer.get(), 0, 0, w, h), S_OK);
  ASSERT_TRUE(graph.Run());
  EXPECT_TRUE(PumpUntilAccounted(renderer.get(), 3));
  EXPECT_EQ(graph.Stop(), S_OK);
  vtl::afx::PumpMessages();
  EXPECT_GE(FiguresOf(renderer.get()).drawn, 1);
  const std::vector<uint32_t> shown = Pixels(CRect(0, 0, w, h));
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](uint32_t p) { return p != 0; })) << "only black";
}

// The renderers are classes of the platform, made by their ids as the engine makes them.
TEST_F(RendererTest, CreatedByClassIdWithTheirPins) {
  struct Case {
    CLSID clsid;
    const wchar_t* pin;
  } cases[] = {{CLSID_VideoRenderer, L"Input"}, {CLSID_VideoMixingRenderer, L"VMR Input0"}};
  for (const Case& c : cases) {
    ComPtr<IBaseFilter> r = NewRenderer(c.clsid);
    ASSERT_TRUE(r);
    CLSID id{};
    ASSERT_EQ(r->GetClassID(&id), S_OK);
    EXPECT_EQ(id, c.clsid);
    EXPECT_TRUE(PinNamed(r.get(), c.pin));
  }
  ComPtr<IVMRFilterConfig> config;
  ASSERT_EQ(NewRenderer(CLSID_VideoMixingRenderer)->QueryInterface(IID_IVMRFilterConfig, config.put_void()), S_OK);
  EXPECT_EQ(config->SetNumberOfStreams(0), E_INVALIDARG);
  EXPECT_EQ(config->SetNumberOfStreams(1), S_OK);
  DWORD streams = 0;
  EXPECT_EQ(config->GetNumberOfStreams(&streams), S_OK);
  EXPECT_EQ(streams, 1u);
}

}  // namespace
